// Task creation: the task list and its lock.
#include <tovix/rwlock.h>
#include <tovix/sched.h>

extern "C" {
// Guards the task list and the parent/child links.
DEFINE_RWLOCK(tasklist_lock);
}
