// The per-task freezer: the freezing decision, the refrigerator each task
// enters by itself, and the requests and thaws sent to it.  The loops that
// freeze the whole system or a cgroup live with their owners; they raise a
// condition here, count it in system_freezing_cnt, and call freeze_task and
// __thaw_task per task.
//
// freezer_lock is taken with interrupts off and only around flag tests and
// wake-ups: the task's own signal lock nests inside it, nothing else.
#include <tovix/freezer.h>

#include <tovix/kthread.h>
#include <tovix/printk.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>

extern "C" {

atomic_t system_freezing_cnt = ATOMIC_INIT(0);
bool pm_freezing;
bool pm_nosig_freezing;
DEFINE_SPINLOCK(freezer_lock);

} // extern "C"

namespace {

// Sends a user task to its way out of the kernel, where signal delivery
// freezes it: the pending flag without a signal.  A task being released
// has no signal state left and nothing to be woken for.
void fake_signal_wake_up(struct task_struct *p)
{
    unsigned long flags;
    if (lock_task_sighand(p, &flags)) {
        signal_wake_up(p, false);
        unlock_task_sighand(p, &flags);
    }
}

} // namespace

extern "C" {

bool freezing_slow_path(struct task_struct *p)
{
    if (p->flags & (PF_NOFREEZE | PF_SUSPEND_TASK))
        return false;
    // An OOM victim must be able to die and give its memory back: the OOM
    // killer thaws it, and it must not freeze again on its way out.
    if (test_tsk_thread_flag(p, TIF_MEMDIE))
        return false;
    if (pm_nosig_freezing || cgroup_freezing(p))
        return true;
    return pm_freezing && !(p->flags & PF_KTHREAD);
}

bool __refrigerator(bool check_kthr_stop)
{
    struct task_struct *tsk = current;
    long save = tsk->state;
    bool was_frozen = false;

    pr_debug("%s entered refrigerator\n", tsk->comm);
    for (;;) {
        // The state comes first: a thaw that finds the mark set wakes a
        // task that may not have reached schedule() yet.
        set_current_state(TASK_UNINTERRUPTIBLE);
        spin_lock_irq(&freezer_lock);
        tsk->flags |= PF_FROZEN;
        if (!freezing(tsk) || (check_kthr_stop && kthread_should_stop()))
            tsk->flags &= ~PF_FROZEN;
        spin_unlock_irq(&freezer_lock);
        if (!(tsk->flags & PF_FROZEN))
            break;
        was_frozen = true;
        schedule();
    }
    pr_debug("%s left refrigerator\n", tsk->comm);
    set_current_state(save);
    return was_frozen;
}

bool set_freezable(void)
{
    spin_lock_irq(&freezer_lock);
    current->flags &= ~PF_NOFREEZE;
    spin_unlock_irq(&freezer_lock);
    return try_to_freeze();
}

bool freeze_task(struct task_struct *p)
{
    // The freezer's condition is visible before the skip mark is read;
    // pairs with freezer_count().
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (freezer_should_skip(p))
        return false;

    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (!freezing(p) || frozen(p)) {
        spin_unlock_irqrestore(&freezer_lock, flags);
        return false;
    }
    if (!(p->flags & PF_KTHREAD))
        fake_signal_wake_up(p);
    else
        wake_up_state(p, TASK_INTERRUPTIBLE);
    spin_unlock_irqrestore(&freezer_lock, flags);
    return true;
}

void __thaw_task(struct task_struct *p)
{
    unsigned long flags;
    spin_lock_irqsave(&freezer_lock, flags);
    if (frozen(p))
        wake_up_process(p);
    spin_unlock_irqrestore(&freezer_lock, flags);
}

} // extern "C"
