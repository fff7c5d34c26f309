// Task work: the lock-free list of callbacks a task runs itself.
//
// Adders push at the head with a compare-and-exchange and never block;
// the owner takes the whole list at once.  A canceller walks the list
// under the task's `pi_lock` and unlinks with a compare-and-exchange on
// the link it found, so the runner, which never walks a list it has not
// taken, waits only for that lock to be free before running what it took:
// after that no canceller still holds a pointer into it.
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/task_work.h>
#include <tovix/x86/thread_info.h>

extern "C" {
void kick_process(struct task_struct *p); // the scheduler's
}

namespace {

// Never run: its address alone marks a task that takes no more work.
void work_exited_func(struct callback_head *) {}

struct callback_head *load_head(struct callback_head **pprev)
{
    return __atomic_load_n(pprev, __ATOMIC_ACQUIRE);
}

bool swap_head(struct callback_head **pprev, struct callback_head **expected, struct callback_head *desired)
{
    return __atomic_compare_exchange_n(pprev, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_ACQUIRE);
}

} // namespace

extern "C" {

struct callback_head work_exited = {.next = nullptr, .func = work_exited_func};

int task_work_add(struct task_struct *task, struct callback_head *work, bool notify)
{
    struct callback_head *head = load_head(&task->task_works);
    do {
        if (unlikely(head == &work_exited))
            return -ESRCH;
        work->next = head;
    } while (!swap_head(&task->task_works, &head, work));

    if (notify) {
        u32 old = __atomic_fetch_or(&task_thread_info(task)->flags, 1u << TIF_NOTIFY_RESUME, __ATOMIC_SEQ_CST);
        // Already set: the task will look at its works anyway.
        if (!(old & (1u << TIF_NOTIFY_RESUME)))
            kick_process(task);
    }
    return 0;
}

struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func)
{
    struct callback_head **pprev = &task->task_works;
    struct callback_head *work;
    unsigned long flags;

    raw_spin_lock_irqsave(&task->pi_lock, flags);
    while ((work = load_head(pprev))) {
        if (work == &work_exited)
            break;
        if (work->func != func) {
            pprev = &work->next;
            continue;
        }
        // An adder may have pushed in front meanwhile: look again from here.
        if (swap_head(pprev, &work, work->next))
            break;
    }
    raw_spin_unlock_irqrestore(&task->pi_lock, flags);
    return work == &work_exited ? nullptr : work;
}

void task_work_run(void)
{
    struct task_struct *task = current;

    for (;;) {
        struct callback_head *work = load_head(&task->task_works);
        struct callback_head *head;
        do {
            // An exiting task that finds nothing closes the list for good.
            head = !work && (task->flags & PF_EXITING) ? &work_exited : nullptr;
        } while (!swap_head(&task->task_works, &work, head));
        if (!work)
            break;

        // A cancel that started before the list was taken may still be
        // looking at it.
        while (raw_spin_is_locked(&task->pi_lock))
            arch_cpu_relax();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);

        // Newest first on the list: run them in the order they came.
        struct callback_head *prev = nullptr;
        do {
            struct callback_head *next = work->next;
            work->next = prev;
            prev = work;
            work = next;
        } while (work);

        work = prev;
        do {
            struct callback_head *next = work->next;
            work->func(work);
            work = next;
            cond_resched();
        } while (work);
    }
}

} // extern "C"
