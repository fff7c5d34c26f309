// Cpusets: the controller that confines each group's tasks to a set of
// CPUs and a set of memory nodes, keeps their affinity and node masks in
// step with it, decides how the scheduler splits the CPUs into balancing
// domains, and follows CPU hotplug.  There is one memory node, so the node
// logic is whole but degenerate.
//
// The scheduler, the page allocator, the OOM report and /proc call the
// operations below.  Callers that may run before the first cpuset besides
// the root exists test cpusets_enabled() first: until then every node is
// every task's.
//
// Locks, outermost first: cgroup_mutex (attach, file writes), cpuset_mutex
// (every configuration change, attach, hotplug processing), callback_mutex
// (around every change of a cpuset's masks or flags; readers that must not
// take cpuset_mutex take it), a task's alloc_lock.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/types.h>

struct seq_file;
struct task_struct;

// The direct-reclaim pressure meter: a decaying event rate with a
// half-life of about ten seconds, in thousandths of events per second.
// Integer arithmetic only.
struct fmeter {
    int cnt;          // events since the last update, times 1000, at most 1000000
    int val;          // the decaying rate
    long long time;   // whole seconds of the last update
    spinlock_t lock;
};

// The meter's arithmetic takes the time (whole seconds) from its caller,
// so that it reads the same in the kernel and on the host.
extern "C" {
void fmeter_init(struct fmeter *fmp);
// Brings the meter up to `now`: each elapsed second multiplies the rate
// by 0.933 (at most 99 steps), then the pending events add 0.067 each.
// The caller holds fmp->lock.
void fmeter_update(struct fmeter *fmp, long long now);
// One event at `now`; the rate at `now`.  Both take fmp->lock.
void fmeter_markevent(struct fmeter *fmp, long long now);
int fmeter_getrate(struct fmeter *fmp, long long now);
}

#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/jump_label.h>
#include <tovix/nodemask.h>

extern "C" {
extern struct static_key cpusets_enabled_key;
extern int cpuset_memory_pressure_enabled;

int cpuset_init(void);
void cpuset_init_smp(void);
void cpuset_update_active_cpus(bool cpu_online);
void rebuild_sched_domains(void);

void cpuset_cpus_allowed(struct task_struct *p, struct cpumask *mask);
void cpuset_cpus_allowed_fallback(struct task_struct *p);

nodemask_t cpuset_mems_allowed(struct task_struct *p);
void cpuset_init_current_mems_allowed(void);
int cpuset_nodemask_valid_mems_allowed(nodemask_t *nodemask);
int cpuset_mems_allowed_intersects(const struct task_struct *tsk1, const struct task_struct *tsk2);
int __cpuset_node_allowed_softwall(int node, gfp_t gfp_mask);
int __cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask);
int cpuset_mem_spread_node(void);
int cpuset_slab_spread_node(void);
void __cpuset_memory_pressure_bump(void);
void cpuset_print_task_mems_allowed(struct task_struct *p);
int current_cpuset_is_being_rebound(void);

int proc_cpuset_show(struct seq_file *m, void *v);
void cpuset_task_status_allowed(struct seq_file *m, struct task_struct *task);
}

// Whether any cpuset besides the root exists: until one does, the
// allocation paths skip every cpuset test.
static inline bool cpusets_enabled(void) { return static_key_false(&cpusets_enabled_key); }

static inline int cpuset_node_allowed_softwall(int node, gfp_t gfp_mask)
{
    return !cpusets_enabled() || __cpuset_node_allowed_softwall(node, gfp_mask);
}
static inline int cpuset_node_allowed_hardwall(int node, gfp_t gfp_mask)
{
    return !cpusets_enabled() || __cpuset_node_allowed_hardwall(node, gfp_mask);
}

// Counts one direct-reclaim event while the meter is switched on.
static inline void cpuset_memory_pressure_bump(void)
{
    if (cpuset_memory_pressure_enabled)
        __cpuset_memory_pressure_bump();
}
