// current_is_single_threaded.  The address space's user count answers
// most calls at once; a space with more users than the group has threads
// is shared with another process (CLONE_VM without CLONE_THREAD, vfork)
// or held by somebody looking at it (a /proc reader, a tracer), and only
// a walk of every process can tell those apart.
#include <tovix/export.h>
#include <tovix/mm_types.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/single_threaded.h>

extern "C" {

bool current_is_single_threaded(void)
{
    struct task_struct *task = current;
    struct mm_struct *mm = task->mm;
    if (atomic_read(&task->signal->live) != 1)
        return false;
    // A kernel thread has no space for anybody to share.
    if (!mm || atomic_read(&mm->mm_users) == 1)
        return true;

    bool shared = false;
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p) {
        if ((p->flags & PF_KTHREAD) || p == task->group_leader)
            continue;
        // The group's threads share one space: its first thread with a
        // space speaks for the group.
        struct task_struct *t = p;
        do {
            struct mm_struct *tmm = READ_ONCE(t->mm);
            if (tmm) {
                shared = tmm == mm;
                break;
            }
        } while ((t = next_thread(t)) != p);
        if (shared)
            break;
    }
    rcu_read_unlock();
    return !shared;
}
EXPORT_SYMBOL(current_is_single_threaded);

} // extern "C"
