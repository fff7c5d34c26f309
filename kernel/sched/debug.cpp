// The scheduler's state as text: /proc/sched_debug (clocks, tunables, and
// per online CPU its run queue, fair and real-time queues and tasks), one
// task's statistics for /proc/PID/sched, and the same dump to the log for
// the SysRq key.  Every line goes through one printer: to the seq_file
// when there is one, else to the kernel log.
#include "sched.h"

#include <tovix/cgroup.h>
#include <tovix/cpumask.h>
#include <tovix/debugfs.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/math64.h>
#include <tovix/vsprintf.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernfs.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/sched_clock.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/seq_file.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/utsname.h>
#include <tovix/version.h>
#include <tovix/x86/tsc.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
int autogroup_path(struct task_group *tg, char *buf, int buflen);
}

namespace {

DEFINE_SPINLOCK(sched_debug_lock);
char group_path[4096];

__printf(2, 3) void SEQ(struct seq_file *m, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (m)
        seq_vprintf(m, fmt, args);
    else
        vprintk(fmt, args);
    va_end(args);
}

// Nanoseconds as milliseconds with six decimals.
long long nsec_high(unsigned long long nsec)
{
    if ((long long)nsec < 0) {
        unsigned long long n = -nsec;
        do_div(n, 1000000);
        return -(long long)n;
    }
    do_div(nsec, 1000000);
    return (long long)nsec;
}

long nsec_low(unsigned long long nsec)
{
    if ((long long)nsec < 0)
        nsec = -nsec;
    return (long)do_div(nsec, 1000000);
}

#define SPLIT_NS(x) nsec_high(x), nsec_low(x)

// An autogroup's name, or the group's path in the "cpu" hierarchy (the
// root group, and any group without a control group, is "/").
const char *task_group_path(struct task_group *tg)
{
    if (autogroup_path(tg, group_path, sizeof(group_path)))
        return group_path;
    if (tg->css.cgroup) {
        if (const char *path = kernfs_path(tg->css.cgroup->kn, group_path, sizeof(group_path)))
            return path;
    }
    strcpy(group_path, "/");
    return group_path;
}

void print_cfs_group_stats(struct seq_file *m, int cpu, struct task_group *tg)
{
    struct sched_entity *se = tg->se[cpu];
    if (!se) {
        struct sched_avg *avg = &cpu_rq(cpu)->avg;
        SEQ(m, "  .%-30s: %lld\n", "avg->runnable_avg_sum", (long long)avg->runnable_avg_sum);
        SEQ(m, "  .%-30s: %lld\n", "avg->runnable_avg_period", (long long)avg->runnable_avg_period);
        return;
    }
    SEQ(m, "  .%-30s: %lld.%06ld\n", "se->exec_start", SPLIT_NS(se->exec_start));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "se->vruntime", SPLIT_NS(se->vruntime));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "se->sum_exec_runtime", SPLIT_NS(se->sum_exec_runtime));
    SEQ(m, "  .%-30s: %lld\n", "se->load.weight", (long long)se->load.weight);
    SEQ(m, "  .%-30s: %lld\n", "se->avg.runnable_avg_sum", (long long)se->avg.runnable_avg_sum);
    SEQ(m, "  .%-30s: %lld\n", "se->avg.runnable_avg_period", (long long)se->avg.runnable_avg_period);
    SEQ(m, "  .%-30s: %lld\n", "se->avg.load_avg_contrib", (long long)se->avg.load_avg_contrib);
    SEQ(m, "  .%-30s: %lld\n", "se->avg.decay_count", (long long)se->avg.decay_count);
}

} // namespace

extern "C" void print_cfs_rq(struct seq_file *m, int cpu, struct cfs_rq *cfs_rq)
{
    SEQ(m, "\ncfs_rq[%d]:%s\n", cpu, task_group_path(cfs_rq->tg));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "exec_clock", SPLIT_NS(cfs_rq->exec_clock));

    struct rq *rq = cpu_rq(cpu);
    u64 MIN_vruntime = (u64)-1, max_vruntime = (u64)-1, min_vruntime;
    unsigned long flags;
    raw_spin_lock_irqsave(&rq->lock, flags);
    if (cfs_rq->rb_leftmost)
        MIN_vruntime = rb_entry(cfs_rq->rb_leftmost, struct sched_entity, run_node)->vruntime;
    struct rb_node *last = rb_last(&cfs_rq->tasks_timeline);
    if (last)
        max_vruntime = rb_entry(last, struct sched_entity, run_node)->vruntime;
    min_vruntime = cfs_rq->min_vruntime;
    u64 rq0_min_vruntime = cpu_rq(0)->cfs.min_vruntime;
    raw_spin_unlock_irqrestore(&rq->lock, flags);

    SEQ(m, "  .%-30s: %lld.%06ld\n", "MIN_vruntime", SPLIT_NS(MIN_vruntime));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "min_vruntime", SPLIT_NS(min_vruntime));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "max_vruntime", SPLIT_NS(max_vruntime));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "spread", SPLIT_NS(max_vruntime - MIN_vruntime));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "spread0", SPLIT_NS(min_vruntime - rq0_min_vruntime));
    SEQ(m, "  .%-30s: %d\n", "nr_spread_over", cfs_rq->nr_spread_over);
    SEQ(m, "  .%-30s: %d\n", "nr_running", cfs_rq->nr_running);
    SEQ(m, "  .%-30s: %ld\n", "load", (long)cfs_rq->load.weight);
    SEQ(m, "  .%-30s: %ld\n", "runnable_load_avg", (long)cfs_rq->runnable_load_avg);
    SEQ(m, "  .%-30s: %ld\n", "blocked_load_avg", (long)cfs_rq->blocked_load_avg);
    SEQ(m, "  .%-30s: %ld\n", "tg_load_contrib", cfs_rq->tg_load_contrib);
    SEQ(m, "  .%-30s: %d\n", "tg_runnable_contrib", (int)cfs_rq->tg_runnable_contrib);
    SEQ(m, "  .%-30s: %ld\n", "tg_load_avg", atomic_long_read(&cfs_rq->tg->load_avg));
    SEQ(m, "  .%-30s: %d\n", "tg->runnable_avg", atomic_read(&cfs_rq->tg->runnable_avg));
    print_cfs_group_stats(m, cpu, cfs_rq->tg);
}

extern "C" void print_rt_rq(struct seq_file *m, int cpu, struct rt_rq *rt_rq)
{
    SEQ(m, "\nrt_rq[%d]:\n", cpu);
    SEQ(m, "  .%-30s: %lld\n", "rt_nr_running", (long long)rt_rq->rt_nr_running);
    SEQ(m, "  .%-30s: %lld\n", "rt_throttled", (long long)rt_rq->rt_throttled);
    SEQ(m, "  .%-30s: %lld.%06ld\n", "rt_time", SPLIT_NS(rt_rq->rt_time));
    SEQ(m, "  .%-30s: %lld.%06ld\n", "rt_runtime", SPLIT_NS(rt_rq->rt_runtime));
}

namespace {

void print_task(struct seq_file *m, struct rq *rq, struct task_struct *p)
{
    SEQ(m, "%c", rq->curr == p ? 'R' : ' ');
    SEQ(m, "%15s %5d %9lld.%06ld %9lld %5d ", p->comm, p->pid, SPLIT_NS(p->se.vruntime),
        (long long)(p->nvcsw + p->nivcsw), p->prio);
    // No per-task scheduler statistics are kept.
    SEQ(m, "%15lld %15lld %15lld.%06ld %15lld.%06ld %15lld.%06ld", 0LL, 0LL, 0LL, 0L, 0LL, 0L, 0LL, 0L);
    SEQ(m, " %s", task_group_path(p->sched_task_group ? p->sched_task_group : &root_task_group));
    SEQ(m, "\n");
}

void print_rq(struct seq_file *m, struct rq *rq, int rq_cpu)
{
    SEQ(m, "\nrunnable tasks:\n"
           "            task   PID         tree-key  switches  prio     exec-runtime         sum-exec        sum-sleep\n"
           "------------------------------------------------------------------------------------------------------"
           "----\n");
    unsigned long flags;
    rcu_read_lock();
    read_lock_irqsave(&tasklist_lock, flags);
    struct task_struct *g, *p;
    for_each_process(g) {
        for_each_thread(g->signal, p) {
            if ((int)task_cpu(p) == rq_cpu)
                print_task(m, rq, p);
        }
    }
    read_unlock_irqrestore(&tasklist_lock, flags);
    rcu_read_unlock();
}

void print_cpu(struct seq_file *m, int cpu)
{
    struct rq *rq = cpu_rq(cpu);
    unsigned int freq = cpu_khz ? cpu_khz : 1;
    SEQ(m, "cpu#%d, %u.%03u MHz\n", cpu, freq / 1000, freq % 1000);
    SEQ(m, "  .%-30s: %ld\n", "nr_running", (long)rq->nr_running);
    SEQ(m, "  .%-30s: %lu\n", "load", rq->load.weight);
    SEQ(m, "  .%-30s: %lld\n", "nr_switches", (long long)rq->nr_switches);
    SEQ(m, "  .%-30s: %ld\n", "nr_load_updates", (long)rq->nr_load_updates);
    SEQ(m, "  .%-30s: %ld\n", "nr_uninterruptible", (long)rq->nr_uninterruptible);
    SEQ(m, "  .%-30s: %lld.%06ld\n", "next_balance", SPLIT_NS((u64)rq->next_balance));
    SEQ(m, "  .%-30s: %ld\n", "curr->pid", (long)rq->curr->pid);
    SEQ(m, "  .%-30s: %lld.%06ld\n", "clock", SPLIT_NS(rq->clock));
    for (int i = 0; i < 5; i++) {
        char name[16];
        snprintf(name, sizeof(name), "cpu_load[%d]", i);
        SEQ(m, "  .%-30s: %ld\n", name, (long)rq->cpu_load[i]);
    }

    unsigned long flags;
    spin_lock_irqsave(&sched_debug_lock, flags);
    rcu_read_lock();
    struct cfs_rq *cfs_rq;
    list_for_each_entry_rcu(cfs_rq, &rq->leaf_cfs_rq_list, leaf_cfs_rq_list)
        print_cfs_rq(m, cpu, cfs_rq);
    print_rt_rq(m, cpu, &rq->rt);
    rcu_read_unlock();
    print_rq(m, rq, cpu);
    spin_unlock_irqrestore(&sched_debug_lock, flags);
    SEQ(m, "\n");
}

const char *const sched_tunable_scaling_names[] = {"none", "logaritmic", "linear"};

void sched_debug_header(struct seq_file *m)
{
    unsigned long flags = arch_local_irq_save();
    u64 ktime = (u64)ktime_get();
    u64 sched_clk = sched_clock();
    u64 cpu_clk = local_clock();
    arch_local_irq_restore(flags);

    const char *version = init_uts_ns.name.version;
    SEQ(m, "Sched Debug Version: v0.11, %s %.*s\n", tovix_release, (int)strcspn(version, " "), version);
    SEQ(m, "%-40s: %lld.%06ld\n", "ktime", SPLIT_NS(ktime));
    SEQ(m, "%-40s: %lld.%06ld\n", "sched_clk", SPLIT_NS(sched_clk));
    SEQ(m, "%-40s: %lld.%06ld\n", "cpu_clk", SPLIT_NS(cpu_clk));
    SEQ(m, "%-40s: %lld\n", "jiffies", (long long)jiffies);
    SEQ(m, "%-40s: %lld\n", "sched_clock_stable()", (long long)sched_clock_stable());
    SEQ(m, "\n");
    SEQ(m, "sysctl_sched\n");
    SEQ(m, "  .%-40s: %lld.%06ld\n", "sysctl_sched_latency", SPLIT_NS(sysctl_sched_latency));
    SEQ(m, "  .%-40s: %lld.%06ld\n", "sysctl_sched_min_granularity", SPLIT_NS(sysctl_sched_min_granularity));
    SEQ(m, "  .%-40s: %lld.%06ld\n", "sysctl_sched_wakeup_granularity", SPLIT_NS(sysctl_sched_wakeup_granularity));
    SEQ(m, "  .%-40s: %lld\n", "sysctl_sched_child_runs_first", (long long)sysctl_sched_child_runs_first);
    SEQ(m, "  .%-40s: %lld\n", "sysctl_sched_features", (long long)sysctl_sched_features);
    unsigned int scaling = sysctl_sched_tunable_scaling;
    SEQ(m, "  .%-40s: %d (%s)\n", "sysctl_sched_tunable_scaling", (int)scaling,
        scaling < 3 ? sched_tunable_scaling_names[scaling] : "?");
    SEQ(m, "\n");
}

// Element 1 is the header, element cpu + 2 that CPU; the position is the
// next CPU to look at, plus one.
void *sched_debug_start(struct seq_file *, loff_t *offset)
{
    unsigned long n = (unsigned long)*offset;
    if (n == 0)
        return (void *)1;
    n--;
    if (n > 0)
        n = cpumask_next((int)n - 1, cpu_online_mask);
    else
        n = cpumask_first(cpu_online_mask);
    *offset = (loff_t)n + 1;
    if (n < nr_cpu_ids)
        return (void *)(unsigned long)(n + 2);
    return nullptr;
}

void *sched_debug_next(struct seq_file *file, void *, loff_t *offset)
{
    (*offset)++;
    return sched_debug_start(file, offset);
}

void sched_debug_stop(struct seq_file *, void *) {}

int sched_debug_show(struct seq_file *m, void *v)
{
    unsigned long cpu = (unsigned long)v;
    if (cpu != 1)
        print_cpu(m, (int)cpu - 2);
    else
        sched_debug_header(m);
    return 0;
}

const struct seq_operations sched_debug_sops = {
    .start = sched_debug_start,
    .stop = sched_debug_stop,
    .next = sched_debug_next,
    .show = sched_debug_show,
};

int sched_debug_open(struct inode *, struct file *filp) { return seq_open(filp, &sched_debug_sops); }

const struct file_operations sched_debug_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = sched_debug_open,
    .release = seq_release,
};

int __init init_sched_debug_procfs(void)
{
    if (!proc_create("sched_debug", 0444, nullptr, &sched_debug_fops))
        return -ENOMEM;
    return 0;
}

} // namespace

__initcall(init_sched_debug_procfs);

extern "C" {

void sysrq_sched_debug_show(void)
{
    sched_debug_header(nullptr);
    int cpu;
    for_each_online_cpu(cpu)
        print_cpu(nullptr, cpu);
}

void proc_sched_show_task(struct task_struct *p, struct seq_file *m)
{
    unsigned long nr_threads = 1;
    unsigned long flags;
    if (lock_task_sighand(p, &flags)) {
        nr_threads = (unsigned long)p->signal->nr_threads;
        unlock_task_sighand(p, &flags);
    }
    SEQ(m, "%s (%d, #threads: %d)\n", p->comm, p->pid, (int)nr_threads);
    SEQ(m, "---------------------------------------------------------"
           "----------\n");
    SEQ(m, "%-45s:%14lld.%06ld\n", "se.exec_start", SPLIT_NS(p->se.exec_start));
    SEQ(m, "%-45s:%14lld.%06ld\n", "se.vruntime", SPLIT_NS(p->se.vruntime));
    SEQ(m, "%-45s:%14lld.%06ld\n", "se.sum_exec_runtime", SPLIT_NS(p->se.sum_exec_runtime));
    SEQ(m, "%-45s:%21lld\n", "nr_switches", (long long)(p->nvcsw + p->nivcsw));
    SEQ(m, "%-45s:%21lld\n", "nr_voluntary_switches", (long long)p->nvcsw);
    SEQ(m, "%-45s:%21lld\n", "nr_involuntary_switches", (long long)p->nivcsw);
    SEQ(m, "%-45s:%21lld\n", "se.load.weight", (long long)p->se.load.weight);
    SEQ(m, "%-45s:%21lld\n", "se.avg.runnable_avg_sum", (long long)p->se.avg.runnable_avg_sum);
    SEQ(m, "%-45s:%21lld\n", "se.avg.runnable_avg_period", (long long)p->se.avg.runnable_avg_period);
    SEQ(m, "%-45s:%21lld\n", "se.avg.load_avg_contrib", (long long)p->se.avg.load_avg_contrib);
    SEQ(m, "%-45s:%21lld\n", "se.avg.decay_count", (long long)p->se.avg.decay_count);
    SEQ(m, "%-45s:%21lld\n", "policy", (long long)p->policy);
    SEQ(m, "%-45s:%21lld\n", "prio", (long long)p->prio);
    preempt_disable();
    int this_cpu = raw_smp_processor_id();
    u64 t0 = cpu_clock(this_cpu);
    u64 t1 = cpu_clock(this_cpu);
    preempt_enable();
    SEQ(m, "%-45s:%21lld\n", "clock-delta", (long long)(t1 - t0));
}

// Writing the file resets nothing: no per-task statistics are kept.
void proc_sched_set_task(struct task_struct *) {}

} // extern "C"

// debugfs "sched_features": every feature by name, "NO_" before those that
// are off; a write of one name (or NO_name) switches it.
namespace {

int sched_feat_show(struct seq_file *m, void *)
{
    unsigned int features = READ_ONCE(sysctl_sched_features);
    for (int i = 0; i < __SCHED_FEAT_NR; i++) {
        if (!(features & (1u << i)))
            seq_puts(m, "NO_");
        seq_printf(m, "%s ", sched_feat_names[i]);
    }
    seq_puts(m, "\n");
    return 0;
}

ssize_t sched_feat_write(struct file *, const char __user *ubuf, size_t cnt, loff_t *ppos)
{
    char buf[64];
    if (cnt > 63)
        cnt = 63;
    if (copy_from_user(buf, ubuf, cnt))
        return -EFAULT;
    buf[cnt] = '\0';
    int ret = sched_feat_set(strim(buf));
    if (ret)
        return ret;
    *ppos += cnt;
    return static_cast<ssize_t>(cnt);
}

int sched_feat_open(struct inode *, struct file *filp) { return single_open(filp, sched_feat_show, nullptr); }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations sched_feat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = sched_feat_write,
    .open = sched_feat_open,
    .release = single_release,
};
#pragma GCC diagnostic pop

int sched_init_debug(void)
{
    debugfs_create_file("sched_features", 0644, nullptr, nullptr, &sched_feat_fops);
    return 0;
}

} // namespace

late_initcall(sched_init_debug);
