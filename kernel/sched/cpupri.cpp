// The priority maps that find a CPU to push a real-time or deadline task
// to.  With one CPU online no task ever moves, so the maps are not built:
// set-up succeeds and updates record nothing.
#include "sched.h"

#include <tovix/not_built.h>

extern "C" {

int cpupri_init(struct cpupri *) { return 0; }
void cpupri_cleanup(struct cpupri *) {}
void cpupri_set(struct cpupri *, int, int) { NOT_BUILT("real-time priority map"); }

int cpudl_init(struct cpudl *) { return 0; }
void cpudl_cleanup(struct cpudl *) {}
void cpudl_set(struct cpudl *, int, u64, int) { NOT_BUILT("deadline CPU heap"); }

} // extern "C"
