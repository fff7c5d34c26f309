// The scheduler's side of the pipeline's domain migration: a task leaving
// the root scheduler for the head domain, and coming back.  Both are
// exported for the co-kernel.
#include "../sched/sched.h"

#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>

extern "C" {

int __oflux_migrate_head(void)
{
    struct task_struct *p = current;
    preempt_disable(); // dropped by the schedule loop
    this_cpu_write(oflux_percpu.task_hijacked, p);
    set_current_state(TASK_INTERRUPTIBLE | TASK_HEAD_MIGRATING);
    // Pending block I/O is submitted first, as schedule() does.
    if (p->state && !p->pi_blocked_on)
        blk_schedule_flush_plug(p);
    if (__schedule())
        return 0;
    // Kept in root by a wake-up: only a signal may do that.
    BUG_ON(!signal_pending(p));
    return -ERESTARTSYS;
}

void __oflux_reenter_root(void)
{
    struct rq *rq = this_rq();
    struct task_struct *prev = this_cpu_read(oflux_percpu.rqlock_owner);
    BUG_ON(!prev);
    __atomic_fetch_and(&task_thread_info(current)->oflux_flags, ~(1u << TIP_HEAD), __ATOMIC_SEQ_CST);
    finish_task_switch(rq, prev);
    post_schedule(rq);
    sched_preempt_enable_no_resched();
}

} // extern "C"
