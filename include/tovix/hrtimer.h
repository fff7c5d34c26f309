// High-resolution timers: nanosecond expiries on one of four clocks, one
// time-ordered queue per clock and CPU.
//
// A timer has a soft expiry (the earliest it may run) and a hard one (the
// latest, its queue key); the gap is its slack.  A CPU starts in
// low-resolution mode, where the tick runs due timers at jiffy
// granularity; high-resolution mode (a one-shot clock event device
// programmed to the earliest hard expiry) is one-way per CPU.  One raw
// spinlock per CPU guards its four queues and is taken with interrupts
// disabled; callbacks run without it.
#pragma once

#include <tovix/ktime.h>
#include <tovix/percpu.h>
#include <tovix/spinlock_types.h>
#include <tovix/timerqueue.h>
#include <tovix/types.h>

struct task_struct;
struct restart_block;
struct timespec;
struct clock_event_device;

using clockid_t = int;

constexpr clockid_t CLOCK_REALTIME = 0;
constexpr clockid_t CLOCK_MONOTONIC = 1;
constexpr clockid_t CLOCK_BOOTTIME = 7;
constexpr clockid_t CLOCK_TAI = 11;

extern "C" {

enum hrtimer_mode {
    HRTIMER_MODE_ABS = 0x0,
    HRTIMER_MODE_REL = 0x1,
    HRTIMER_MODE_PINNED = 0x2,
    HRTIMER_MODE_ABS_PINNED = 0x2,
    HRTIMER_MODE_REL_PINNED = 0x3,
};

enum hrtimer_restart {
    HRTIMER_NORESTART,
    HRTIMER_RESTART,
};

// `state` bits; a timer may be enqueued while its callback still runs.
constexpr unsigned long HRTIMER_STATE_INACTIVE = 0x00;
constexpr unsigned long HRTIMER_STATE_ENQUEUED = 0x01;
constexpr unsigned long HRTIMER_STATE_CALLBACK = 0x02;
constexpr unsigned long HRTIMER_STATE_MIGRATE = 0x04;

struct hrtimer_clock_base;
struct hrtimer_cpu_base;

struct hrtimer {
    struct timerqueue_node node; // node.expires: the hard expiry
    ktime_t _softexpires;
    enum hrtimer_restart (*function)(struct hrtimer *);
    struct hrtimer_clock_base *base; // NULL while moving between CPUs
    unsigned long state;
    int start_pid;
    void *start_site;
    char start_comm[16];
};

struct hrtimer_sleeper {
    struct hrtimer timer;
    struct task_struct *task; // cleared when the timer fires
};

enum hrtimer_base_type {
    HRTIMER_BASE_MONOTONIC,
    HRTIMER_BASE_REALTIME,
    HRTIMER_BASE_BOOTTIME,
    HRTIMER_BASE_TAI,
    HRTIMER_MAX_CLOCK_BASES,
};

struct hrtimer_clock_base {
    struct hrtimer_cpu_base *cpu_base;
    int index;
    clockid_t clockid;
    struct timerqueue_head active;
    ktime_t resolution;
    ktime_t (*get_time)(void);
    ktime_t softirq_time; // the clock, read once per tick in low resolution
    ktime_t offset;       // this clock minus the monotonic one
};

struct hrtimer_cpu_base {
    raw_spinlock_t lock;
    unsigned int active_bases; // bit i: queue i is not empty
    unsigned int clock_was_set;
    ktime_t expires_next; // what the device is programmed for; KTIME_MAX: nothing
    int hres_active;
    int hang_detected;
    unsigned long nr_events;
    unsigned long nr_retries;
    unsigned long nr_hangs;
    ktime_t max_hang_time;
    struct hrtimer_clock_base clock_base[HRTIMER_MAX_CLOCK_BASES];
};
DECLARE_PER_CPU(struct hrtimer_cpu_base, hrtimer_bases);

// One jiffy: the resolution of every base in low-resolution mode.
constexpr ktime_t LOW_RES_NSEC = 4000000;
constexpr ktime_t KTIME_LOW_RES = LOW_RES_NSEC;
constexpr ktime_t KTIME_HIGH_RES = 1;

void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode mode);
// 1 when the timer was active and was removed first, else 0.
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                           const enum hrtimer_mode mode);
int __hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long delta_ns,
                             const enum hrtimer_mode mode, int wakeup);
// 1 removed, 0 was not active, -1 its callback runs (nothing done).
int hrtimer_try_to_cancel(struct hrtimer *timer);
int hrtimer_cancel(struct hrtimer *timer);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
int hrtimer_get_res(const clockid_t which_clock, struct timespec *tp);
// Moves the expiry past `now` in whole intervals; the number added.
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_next_event(void);

void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer);

void hrtimer_interrupt(struct clock_event_device *dev);
void hrtimer_run_queues(void);
void hrtimer_run_pending(void);
void hrtimer_peek_ahead_timers(void);

void clock_was_set(void);
void clock_was_set_delayed(void);
void hrtimers_resume(void);

long hrtimer_nanosleep(struct timespec *rqtp, struct timespec *rmtp, const enum hrtimer_mode mode,
                       const clockid_t clockid);
long hrtimer_nanosleep_restart(struct restart_block *restart);
long sys_nanosleep(struct timespec *rqtp, struct timespec *rmtp);

// Sleep in the state the caller set: 0 when the time elapsed, -EINTR when
// woken earlier.  *expires 0: no sleep; expires NULL: sleep until woken.
int schedule_hrtimeout_range_clock(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode,
                                   int clock);
int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);

// Saturates at KTIME_SEC_MAX-ish 2,147,483,647 s instead of wrapping.
ktime_t ktime_add_safe(const ktime_t lhs, const ktime_t rhs);
u64 ktime_divns(const ktime_t kt, s64 div);

void hrtimers_init(void);

} // extern "C"

static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->node.expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time)
{
    timer->node.expires = time;
    timer->_softexpires = time;
}
static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, unsigned long delta)
{
    timer->_softexpires = time;
    timer->node.expires = ktime_add_safe(time, (ktime_t)delta);
}
static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
    timer->node.expires = (ktime_t)((u64)timer->node.expires + ns);
    timer->_softexpires = (ktime_t)((u64)timer->_softexpires + ns);
}
static inline int hrtimer_active(const struct hrtimer *timer) { return timer->state != HRTIMER_STATE_INACTIVE; }
static inline int hrtimer_is_queued(const struct hrtimer *timer)
{
    return (timer->state & HRTIMER_STATE_ENQUEUED) != 0;
}
static inline int hrtimer_callback_running(const struct hrtimer *timer)
{
    return (timer->state & HRTIMER_STATE_CALLBACK) != 0;
}
static inline int hrtimer_start_expires(struct hrtimer *timer, enum hrtimer_mode mode)
{
    ktime_t soft = hrtimer_get_softexpires(timer);
    return hrtimer_start_range_ns(timer, soft, (unsigned long)(hrtimer_get_expires(timer) - soft), mode);
}
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
    return hrtimer_forward(timer, timer->base->get_time(), interval);
}
