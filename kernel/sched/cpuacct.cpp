// The "cpuacct" controller: per control group and per CPU, the run time
// the scheduling classes charge to its tasks (ns) and the tick categories
// CPU-time accounting charges (ticks).  A charge goes to the task's group
// and every ancestor, so a parent's figures include its children's.
//
// The counters are 64-bit, which this processor cannot read or write in
// one step: another CPU's counter is touched only under that CPU's
// run-queue lock, the lock its charges are made under.
#include "sched.h"

#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kernel_stat.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/time.h>

namespace {

struct cpuacct {
    struct cgroup_subsys_state css;
    u64 *cpuusage;                   // per-CPU, ns
    struct kernel_cpustat *cpustat;  // per-CPU, ticks
};

DEFINE_PER_CPU(u64, root_cpuacct_cpuusage);

// The root's categories are the system's own counters.
struct cpuacct root_cpuacct = {
    .css = {},
    .cpuusage = &root_cpuacct_cpuusage,
    .cpustat = &kernel_cpustat,
};

inline struct cpuacct *css_ca(struct cgroup_subsys_state *css) { return container_of(css, struct cpuacct, css); }

inline struct cpuacct *task_ca(struct task_struct *tsk) { return css_ca(task_css(tsk, cpuacct_cgrp_id)); }

inline struct cpuacct *parent_ca(struct cpuacct *ca) { return ca->css.parent ? css_ca(ca->css.parent) : nullptr; }

struct cgroup_subsys_state *cpuacct_css_alloc(struct cgroup_subsys_state *parent_css)
{
    if (!parent_css)
        return &root_cpuacct.css;
    auto *ca = (struct cpuacct *)kzalloc(sizeof(struct cpuacct), GFP_KERNEL_CTX);
    if (!ca)
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    ca->cpuusage = alloc_percpu(u64);
    ca->cpustat = alloc_percpu(struct kernel_cpustat);
    if (!ca->cpuusage || !ca->cpustat) {
        free_percpu(ca->cpustat);
        free_percpu(ca->cpuusage);
        kfree(ca);
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    }
    return &ca->css;
}

void cpuacct_css_free(struct cgroup_subsys_state *css)
{
    struct cpuacct *ca = css_ca(css);
    free_percpu(ca->cpustat);
    free_percpu(ca->cpuusage);
    kfree(ca);
}

u64 cpuacct_cpuusage_read(struct cpuacct *ca, unsigned int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    u64 data = *per_cpu_ptr(ca->cpuusage, cpu);
    raw_spin_unlock_irqrestore(&rq->lock, flags);
    return data;
}

void cpuacct_cpuusage_write(struct cpuacct *ca, unsigned int cpu, u64 val)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    *per_cpu_ptr(ca->cpuusage, cpu) = val;
    raw_spin_unlock_irqrestore(&rq->lock, flags);
}

struct cgroup_subsys_state *seq_css(struct seq_file *sf)
{
    return of_css(static_cast<struct kernfs_open_file *>(sf->private_data));
}

u64 cpuusage_read(struct cgroup_subsys_state *css, struct cftype *)
{
    struct cpuacct *ca = css_ca(css);
    u64 total = 0;
    unsigned int i;
    for_each_present_cpu(i)
        total += cpuacct_cpuusage_read(ca, i);
    return total;
}

int cpuusage_write(struct cgroup_subsys_state *css, struct cftype *, u64 val)
{
    // Only a reset is meaningful: a running total cannot be set.
    if (val)
        return -EINVAL;
    struct cpuacct *ca = css_ca(css);
    unsigned int i;
    for_each_present_cpu(i)
        cpuacct_cpuusage_write(ca, i, 0);
    return 0;
}

int cpuacct_percpu_seq_show(struct seq_file *m, void *)
{
    struct cpuacct *ca = css_ca(seq_css(m));
    unsigned int i;
    for_each_present_cpu(i)
        seq_printf(m, "%llu ", (unsigned long long)cpuacct_cpuusage_read(ca, i));
    seq_printf(m, "\n");
    return 0;
}

int cpuacct_stats_show(struct seq_file *sf, void *)
{
    struct cpuacct *ca = css_ca(seq_css(sf));
    u64 user = 0, system = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const struct kernel_cpustat *kcpustat = per_cpu_ptr(ca->cpustat, cpu);
        user += kcpustat->cpustat[CPUTIME_USER] + kcpustat->cpustat[CPUTIME_NICE];
        system += kcpustat->cpustat[CPUTIME_SYSTEM] + kcpustat->cpustat[CPUTIME_IRQ] +
                  kcpustat->cpustat[CPUTIME_SOFTIRQ];
    }
    seq_printf(sf, "%s %lld\n", "user", (long long)jiffies_64_to_clock_t(user));
    seq_printf(sf, "%s %lld\n", "system", (long long)jiffies_64_to_clock_t(system));
    return 0;
}

constinit struct cftype cpuacct_files[] = {
    sched_cftype("usage", cpuusage_read, cpuusage_write),
    sched_cftype("usage_percpu", nullptr, nullptr, cpuacct_percpu_seq_show),
    sched_cftype("stat", nullptr, nullptr, cpuacct_stats_show),
    {},
};

} // namespace

extern "C" {

// The classes call this with p's run-queue lock held, on p's CPU.
void cpuacct_charge(struct task_struct *tsk, u64 cputime)
{
    unsigned int cpu = task_cpu(tsk);
    rcu_read_lock();
    for (struct cpuacct *ca = task_ca(tsk); ca; ca = parent_ca(ca))
        *per_cpu_ptr(ca->cpuusage, cpu) += cputime;
    rcu_read_unlock();
}

// From the tick on this CPU: the root's categories are the system's
// counters, already charged by the caller.
void cpuacct_account_field(struct task_struct *p, int index, u64 val)
{
    rcu_read_lock();
    for (struct cpuacct *ca = task_ca(p); ca != &root_cpuacct; ca = parent_ca(ca))
        this_cpu_ptr(ca->cpustat)->cpustat[index] += val;
    rcu_read_unlock();
}

constinit struct cgroup_subsys cpuacct_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = cpuacct_css_alloc;
    ss.css_free = cpuacct_css_free;
    ss.early_init = 1;
    ss.base_cftypes = cpuacct_files;
    return ss;
}();

} // extern "C"
