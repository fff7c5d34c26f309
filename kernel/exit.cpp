// Task exit and the parent's wake-up.
#include <tovix/sched_task.h>
#include <tovix/wait.h>

extern "C" {

// Wakes the waiters for children of `parent`'s group; the child is the key,
// so a waiter asking for another child sleeps on.
void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
    __wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}

} // extern "C"
