// Stand-ins for services the workqueue layer calls before they are built:
// the timer wheel (delayed work, the pools' idle and mayday timers) and
// RCU-sched callbacks (freeing unbound pools and pwqs).  Each is weak, so
// the real one replaces it at link time, and answers "nothing": a timer
// that is never armed never fires and was never pending; a record handed
// to call_rcu_sched is left allocated.
#include <tovix/not_built.h>
#include <tovix/rcupdate.h>
#include <tovix/timer.h>

extern "C" {

__attribute__((weak)) void init_timer_key(struct timer_list *timer, unsigned int, const char *, void *)
{
    NOT_BUILT("init_timer_key (timer wheel)");
    timer->entry.next = nullptr;
}

__attribute__((weak)) int mod_timer(struct timer_list *, unsigned long)
{
    NOT_BUILT("mod_timer (timer wheel; the timer never fires)");
    return 0;
}

__attribute__((weak)) void add_timer(struct timer_list *) { NOT_BUILT("add_timer (timer wheel; the timer never fires)"); }

__attribute__((weak)) void add_timer_on(struct timer_list *, int)
{
    NOT_BUILT("add_timer_on (timer wheel; the timer never fires)");
}

__attribute__((weak)) int del_timer(struct timer_list *) { return 0; }

__attribute__((weak)) int del_timer_sync(struct timer_list *) { return 0; }

__attribute__((weak)) void call_rcu_sched(struct callback_head *, void (*)(struct callback_head *))
{
    NOT_BUILT("call_rcu_sched (the record stays allocated)");
}

} // extern "C"
