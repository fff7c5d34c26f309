// The out-of-memory killer: when neither reclaim nor compaction can find a
// page, one process is chosen by how much memory killing it gives back and
// is killed, and it may use the reserves on its way out.
#pragma once

#include <tovix/gfp.h>
#include <tovix/nodemask.h>
#include <tovix/types.h>

struct task_struct;
struct zonelist;
struct notifier_block;
struct mem_cgroup;

// Bounds of a process's oom_score_adj; the lowest means "never kill".
constexpr int OOM_SCORE_ADJ_MIN = -1000;
constexpr int OOM_SCORE_ADJ_MAX = 1000;
// The legacy oom_adj scale.
constexpr int OOM_DISABLE = -17;
constexpr int OOM_ADJUST_MIN = -16;
constexpr int OOM_ADJUST_MAX = 15;

// Bit 0 of the signal record's oom_flags: this process is where the
// demand comes from, and is chosen before any other.
constexpr unsigned int OOM_FLAG_ORIGIN = 1;

enum oom_constraint {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_CPUSET = 1,
    CONSTRAINT_MEMORY_POLICY = 2,
    CONSTRAINT_MEMCG = 3,
};

enum oom_scan_t {
    OOM_SCAN_OK = 0,       // score it
    OOM_SCAN_CONTINUE = 1, // skip it
    OOM_SCAN_ABORT = 2,    // a kill is already in progress
    OOM_SCAN_SELECT = 3,   // choose it outright
};

extern "C" {

extern int sysctl_panic_on_oom;
extern int sysctl_oom_kill_allocating_task;
extern int sysctl_oom_dump_tasks;
extern bool oom_killer_disabled;

// The score without the task: resident, swapped and page-table pages,
// whether the owner administers the system, its adjustment and the pages
// the score is relative to.  0 only for adj -1000; otherwise at least 1.
unsigned long oom_badness_points(unsigned long rss, unsigned long swapents, unsigned long ptes, bool admin,
                                 int adj, unsigned long totalpages);
unsigned long oom_badness(struct task_struct *p, struct mem_cgroup *memcg, const nodemask_t *nodemask,
                          unsigned long totalpages);
enum oom_scan_t oom_scan_process_thread(struct task_struct *task, unsigned long totalpages,
                                        const nodemask_t *nodemask, bool force_kill);
void oom_kill_process(struct task_struct *p, gfp_t gfp_mask, int order, unsigned int points,
                      unsigned long totalpages, struct mem_cgroup *memcg, nodemask_t *nodemask,
                      const char *message);
struct task_struct *find_lock_task_mm(struct task_struct *p);

bool try_set_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);
void clear_zonelist_oom(struct zonelist *zonelist, gfp_t gfp_mask);

void out_of_memory(struct zonelist *zonelist, gfp_t gfp_mask, int order, nodemask_t *nodemask, bool force_kill);
// The same, for a caller whose last look at the free lists came after it
// read `oom_release_generation()`: a victim that has given its memory back
// since then makes the killer stand down instead of choosing again.
void out_of_memory_since(unsigned int release_gen, struct zonelist *zonelist, gfp_t gfp_mask, int order,
                         nodemask_t *nodemask, bool force_kill);
unsigned int oom_release_generation(void);
void pagefault_out_of_memory(void);

int register_oom_notifier(struct notifier_block *nb);
int unregister_oom_notifier(struct notifier_block *nb);

// Panics when "panic_on_oom" asks for it: 2 always, 1 for an OOM no
// cpuset, policy or memory cgroup constrains.
void check_panic_on_oom(enum oom_constraint constraint, gfp_t gfp_mask, int order, const nodemask_t *nodemask);

// The memory-die flag of a task chosen by a kill.
void mark_tsk_oom_victim(struct task_struct *tsk);
bool tsk_is_oom_victim(struct task_struct *tsk);
// A victim that has let go of its memory drops the flag through here.
void exit_oom_victim(struct task_struct *tsk);

} // extern "C"
