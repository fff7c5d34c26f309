// Jiffy timers: one wheel per CPU, run from the TIMER soft interrupt.
//
// A timer is inactive (`entry.next` NULL) or pending in exactly one list of
// one CPU's wheel; while its callback runs it is inactive and is its base's
// `running_timer`, which is how the _sync deletions see a running
// callback.  Every operation may be called from any context, except the
// sleeps (process context) and del_timer_sync on a timer that is not
// irq-safe (not from hard-interrupt context).
//
// Tick values are the target's 32-bit word: `expires` and the wheel's
// counters are u32, so that the wrap happens at 2^32 on the host too, and
// every comparison of two tick values goes through time_after & co.
#pragma once

#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct tvec_base;

extern "C" {

struct timer_list {
    // entry.next NULL: not pending.  A detach that clears pending leaves
    // TIMER_ENTRY_POISON in entry.prev.
    struct list_head entry;
    u32 expires;
    // The owning wheel, with TIMER_DEFERRABLE and TIMER_IRQSAFE in the low
    // bits; the pointer part is 0 while the timer moves between CPUs.
    struct tvec_base *base;
    void (*function)(unsigned long);
    unsigned long data;
    int slack; // -1: automatic (about 0.4 % of the distance)
    int start_pid;
    void *start_site;
    char start_comm[16];
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct timer_list) == 52);
static_assert(offsetof(struct timer_list, expires) == 8);
static_assert(offsetof(struct timer_list, function) == 16);
static_assert(offsetof(struct timer_list, slack) == 24);
#endif

// Flag bits kept in the low bits of `base`.
constexpr unsigned long TIMER_DEFERRABLE = 0x1; // never wakes an idle CPU
constexpr unsigned long TIMER_IRQSAFE = 0x2;    // callback runs with interrupts off
constexpr unsigned long TIMER_FLAG_MASK = 0x3;
constexpr unsigned long TIMER_ENTRY_POISON = 0x200200;

// Wheel geometry: a 256-slot root level and four 64-slot levels.
constexpr int TVN_BITS = 6;
constexpr int TVR_BITS = 8;
constexpr int TVN_SIZE = 1 << TVN_BITS;
constexpr int TVR_SIZE = 1 << TVR_BITS;
constexpr u32 TVN_MASK = TVN_SIZE - 1;
constexpr u32 TVR_MASK = TVR_SIZE - 1;
// The longest distance a next-event search reports.
constexpr u32 NEXT_TIMER_MAX_DELTA = (1u << 30) - 1;

struct tvec {
    struct list_head vec[TVN_SIZE];
};

struct tvec_root {
    struct list_head vec[TVR_SIZE];
};

struct tvec_base {
    spinlock_t lock;
    struct timer_list *running_timer;
    u32 timer_jiffies;
    u32 next_timer; // earliest non-deferrable expiry, while active_timers
    unsigned long active_timers;
    unsigned long all_timers;
    struct tvec_root tv1;
    struct tvec tv2;
    struct tvec tv3;
    struct tvec tv4;
    struct tvec tv5;
} __attribute__((aligned(4)));

void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name, void *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
int del_timer(struct timer_list *timer);
// -1 while the callback runs (nothing done), else as del_timer.
int try_to_del_timer_sync(struct timer_list *timer);
// On return the timer is neither pending nor running anywhere, unless its
// callback re-arms it.
int del_timer_sync(struct timer_list *timer);
void set_timer_slack(struct timer_list *timer, int slack_hz);
void __timer_stats_timer_set_start_info(struct timer_list *timer, void *addr);

// Timer statistics (/proc/timer_stats): whether collection runs, and one
// expiry counted against its (timer, start site, function, pid) key.
extern int timer_stats_active;
void timer_stats_update_stats(void *timer, pid_t pid, void *startf, void *timerf, char *comm, u32 timer_flag);
void init_timer_stats(void);

// Rounding to whole seconds, so that timers far away bunch on one tick;
// each CPU is skewed by 3 jiffies so they do not all wake together.
unsigned long __round_jiffies(unsigned long j, int cpu);
unsigned long __round_jiffies_relative(unsigned long j, int cpu);
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long __round_jiffies_up(unsigned long j, int cpu);
unsigned long __round_jiffies_up_relative(unsigned long j, int cpu);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);

// Sleeps (process context).  schedule_timeout: the caller set its state;
// returns the jiffies left, 0 when the time elapsed.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);

// The tick side: interrupts disabled.
struct pt_regs;
void update_process_times(int user_tick);
void update_root_process_times(struct pt_regs *regs);
void run_local_timers(void);
// The jiffy at which this CPU next needs a tick.
unsigned long get_next_timer_interrupt(unsigned long now);

void init_timers(void);

} // extern "C"

static inline void init_timer(struct timer_list *timer) { init_timer_key(timer, 0, nullptr, nullptr); }
static inline void init_timer_deferrable(struct timer_list *timer)
{
    init_timer_key(timer, TIMER_DEFERRABLE, nullptr, nullptr);
}
static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
    init_timer(timer);
    timer->function = function;
    timer->data = data;
}
static inline void setup_deferrable_timer(struct timer_list *timer, void (*function)(unsigned long),
                                          unsigned long data)
{
    init_timer_deferrable(timer);
    timer->function = function;
    timer->data = data;
}
static inline bool timer_pending(const struct timer_list *timer) { return timer->entry.next != nullptr; }

// Initialises a timer that lives on the stack (the names differ only for
// a debugging layer this kernel does not have).
static inline void setup_timer_on_stack(struct timer_list *timer, void (*function)(unsigned long),
                                        unsigned long data)
{
    setup_timer(timer, function, data);
}
static inline void destroy_timer_on_stack(struct timer_list *) {}
