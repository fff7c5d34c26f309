// User-return notifiers: a per-CPU list of callbacks that run just before
// this CPU next returns to user space.  The current task carries the flag
// that sends the return path here; a context switch hands the flag on to
// the next task (the list belongs to the CPU, not the task).
#include <tovix/module.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/user-return-notifier.h>
#include <tovix/x86/thread_info.h>

namespace {

DEFINE_PER_CPU(struct hlist_head, return_notifier_list);

} // namespace

extern "C" {

void user_return_notifier_register(struct user_return_notifier *urn)
{
    set_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
    hlist_add_head(&urn->link, this_cpu_ptr(&return_notifier_list));
}
EXPORT_SYMBOL(user_return_notifier_register);

void user_return_notifier_unregister(struct user_return_notifier *urn)
{
    hlist_del(&urn->link);
    if (hlist_empty(this_cpu_ptr(&return_notifier_list)))
        clear_tsk_thread_flag(current, TIF_USER_RETURN_NOTIFY);
}
EXPORT_SYMBOL(user_return_notifier_unregister);

void fire_user_return_notifiers(void)
{
    struct user_return_notifier *urn;
    struct hlist_node *tmp;

    preempt_disable();
    // The next entry is taken before the call: a callback may unregister
    // itself.
    hlist_for_each_entry_safe (urn, tmp, this_cpu_ptr(&return_notifier_list), link)
        urn->on_user_return(urn);
    preempt_enable();
}

} // extern "C"
