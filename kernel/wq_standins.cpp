// Stand-ins for services the workqueue layer calls before they are built:
// RCU-sched callbacks, which free unbound pools and pwqs once no queueing
// path can still see them.  Weak, so the real one replaces it at link
// time; it answers "nothing": the record is left allocated.
#include <tovix/not_built.h>
#include <tovix/rcupdate.h>

extern "C" {

__attribute__((weak)) void call_rcu_sched(struct callback_head *, void (*)(struct callback_head *))
{
    NOT_BUILT("call_rcu_sched (the record stays allocated)");
}

} // extern "C"
