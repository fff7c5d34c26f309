// Host stand-ins for the clocks: the scheduler clock that stamps log
// records (a value the tests set) and the battery-backed clock.
#include <tovix/timekeeping.h>
#include <tovix/types.h>

void host_set_local_clock(u64 ns);

namespace {
u64 g_clock;
}

void host_set_local_clock(u64 ns) { g_clock = ns; }

extern "C" u64 local_clock(void) { return g_clock; }

// No battery-backed clock on the host: timekeeping starts at 0.
extern "C" void read_persistent_clock(struct timespec *ts)
{
    ts->tv_sec = 0;
    ts->tv_nsec = 0;
}

// No user-mode time page on the host.
extern "C" void update_vsyscall(struct timekeeper *) {}
extern "C" void update_vsyscall_tz(void) {}

// The clock-source watchdog's timer, work item and thread: the host runs
// none of them, and its clock-source tests never arm the watchdog.
#include <tovix/kthread.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

extern "C" {
struct workqueue_struct *system_wq;
void init_timer_key(struct timer_list *, unsigned int, const char *, void *) {}
void add_timer_on(struct timer_list *, int) {}
int del_timer(struct timer_list *) { return 0; }
bool queue_work_on(int, struct workqueue_struct *, struct work_struct *) { return false; }
struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char *, ...) { return nullptr; }
}

// No timers and no tick on the host: a set clock has nobody to tell, and
// the tick never runs one-shot.
extern "C" {
void clock_was_set(void) {}
void clock_was_set_delayed(void) {}
void tick_clock_notify(void) {}
int tick_oneshot_mode_active(void) { return 0; }
}

// Nothing on the host suspends: the clock devices and the sleep histogram
// that timekeeping's suspend and resume reach have nothing to do.
extern "C" {
int clockevents_notify(unsigned long, void *) { return 0; }
void clockevents_suspend(void) {}
void clockevents_resume(void) {}
void hrtimers_resume(void) {}
void tk_debug_account_sleep_time(struct timespec *) {}
}
