// Empty class tables until the classes are built; the boot task names the
// fair class from its first instruction.
#include "sched.h"

extern "C" {
extern const struct sched_class fair_sched_class;
__attribute__((weak)) extern const struct sched_class fair_sched_class = {};
}
