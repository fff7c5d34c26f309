// Delay accounting: the per-task record of waits for block I/O, swap-in
// and direct reclaim, and its share of a task statistics record.  The
// wait paths take two clock reads and one short locked update each; they
// never allocate.
#include <tovix/delayacct.h>

#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <uapi/tovix/taskstats.h>

namespace {

struct kmem_cache *delayacct_cache;

int __init delayacct_setup_disable(char *)
{
    delayacct_on = 0;
    return 1;
}
__setup("nodelayacct", delayacct_setup_disable);

// Closes the wait that began at *start: a duration that came out negative
// (the clock went back) is not counted.
void delayacct_end(struct timespec *start, struct timespec *end, u64 *total, u32 *count)
{
    ktime_get_ts(end);
    s64 ns = timespec_to_ns(end) - timespec_to_ns(start);
    if (ns < 0)
        return;
    struct task_delay_info *d = current->delays;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    *total += (u64)ns;
    (*count)++;
    spin_unlock_irqrestore(&d->lock, flags);
}

// A CPU total: a sum that came out below the old total (as signed
// numbers) overflowed and reads 0 from then on.
inline void add_cpu_total(u64 *total, u64 add)
{
    s64 sum = (s64)(*total + add);
    *total = sum < (s64)*total ? 0 : (u64)sum;
}

// A delay total: the same rule, unsigned.
inline void add_delay_total(u64 *total, u64 add)
{
    u64 sum = *total + add;
    *total = sum < *total ? 0 : sum;
}

} // namespace

extern "C" {

int delayacct_on = 1;

void __init delayacct_init(void)
{
    delayacct_cache = kmem_cache_create("task_delay_info", sizeof(struct task_delay_info), 4,
                                        SLAB_PANIC_ON_FAILURE, nullptr);
    delayacct_tsk_init(&init_task);
}

void __delayacct_tsk_init(struct task_struct *tsk)
{
    auto *d = static_cast<task_delay_info *>(kmem_cache_zalloc(delayacct_cache, GFP_KERNEL_CTX));
    if (d)
        spin_lock_init(&d->lock);
    tsk->delays = d;
}

void __delayacct_tsk_free(struct task_struct *tsk)
{
    kmem_cache_free(delayacct_cache, tsk->delays);
    tsk->delays = nullptr;
}

void __delayacct_blkio_start(void) { ktime_get_ts(&current->delays->blkio_start); }

void __delayacct_blkio_end(void)
{
    struct task_delay_info *d = current->delays;
    if (d->flags & DELAYACCT_PF_SWAPIN)
        delayacct_end(&d->blkio_start, &d->blkio_end, &d->swapin_delay, &d->swapin_count);
    else
        delayacct_end(&d->blkio_start, &d->blkio_end, &d->blkio_delay, &d->blkio_count);
}

void __delayacct_freepages_start(void) { ktime_get_ts(&current->delays->freepages_start); }

void __delayacct_freepages_end(void)
{
    struct task_delay_info *d = current->delays;
    delayacct_end(&d->freepages_start, &d->freepages_end, &d->freepages_delay, &d->freepages_count);
}

int __delayacct_add_tsk(struct taskstats *d, struct task_struct *tsk)
{
    constexpr u64 kNsPerTick = NSEC_PER_SEC / HZ;
    add_cpu_total(&d->cpu_run_real_total, (u64)(tsk->utime + tsk->stime) * kNsPerTick);
    add_cpu_total(&d->cpu_scaled_run_real_total, (u64)(tsk->utimescaled + tsk->stimescaled) * kNsPerTick);

    // The scheduler's figures move under us: a snapshot is good enough.
    d->cpu_count += READ_ONCE(tsk->sched_info.pcount);
    add_cpu_total(&d->cpu_delay_total, READ_ONCE(tsk->sched_info.run_delay));
    add_cpu_total(&d->cpu_run_virtual_total, READ_ONCE(tsk->se.sum_exec_runtime));

    struct task_delay_info *td = tsk->delays;
    unsigned long flags;
    spin_lock_irqsave(&td->lock, flags);
    add_delay_total(&d->blkio_delay_total, td->blkio_delay);
    add_delay_total(&d->swapin_delay_total, td->swapin_delay);
    add_delay_total(&d->freepages_delay_total, td->freepages_delay);
    d->blkio_count += td->blkio_count;
    d->swapin_count += td->swapin_count;
    d->freepages_count += td->freepages_count;
    spin_unlock_irqrestore(&td->lock, flags);
    return 0;
}

u64 __delayacct_blkio_ticks(struct task_struct *tsk)
{
    struct task_delay_info *d = tsk->delays;
    unsigned long flags;
    spin_lock_irqsave(&d->lock, flags);
    u64 ns = d->blkio_delay + d->swapin_delay;
    spin_unlock_irqrestore(&d->lock, flags);
    return nsec_to_clock_t(ns);
}

} // extern "C"
