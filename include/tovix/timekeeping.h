// Timekeeping: the wall, monotonic, boot, TAI and raw clocks, advanced from
// the current clock source at each tick.  Readers are lock-free retry loops
// on `timekeeper_seq` and never block; writers hold `timekeeper_lock` with
// interrupts disabled.  The tick takes `jiffies_lock` and releases it
// before timekeeping takes its own.
#pragma once

#include <tovix/ktime.h>
#include <tovix/seqlock.h>
#include <tovix/time.h>
#include <tovix/types.h>

struct clocksource;
struct timex;
struct notifier_block;

struct timekeeper {
    struct clocksource *clock;
    u32 mult;
    u32 shift;
    u64 cycle_interval;
    u64 cycle_last;
    u64 xtime_interval;
    s64 xtime_remainder;
    u32 raw_interval;
    u64 xtime_sec;
    u64 xtime_nsec;
    s64 ntp_error;
    u32 ntp_error_shift;
    struct timespec wall_to_monotonic;
    ktime_t offs_real;
    struct timespec total_sleep_time;
    ktime_t offs_boot;
    struct timespec raw_time;
    s32 tai_offset;
    ktime_t offs_tai;
};

// Actions of a publish.
#define TK_CLEAR_NTP (1 << 0)
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

extern "C" {
extern int timekeeping_suspended;
extern bool persistent_clock_exist;

void timekeeping_init(void);

void getnstimeofday(struct timespec *ts);
int __getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
void ktime_get_ts(struct timespec *ts);
void get_monotonic_boottime(struct timespec *ts);
ktime_t ktime_get_boottime(void);
void timekeeping_clocktai(struct timespec *ts);
ktime_t ktime_get_clocktai(void);
void getrawmonotonic(struct timespec *ts);

// The wall clock as of the last tick or setting, kept whole for the coarse
// readers (file time stamps take it on every write): an inline retry loop
// of two loads, no shift.  Written with the timekeeper it mirrors.
extern seqcount_t timekeeper_seq;
extern struct timespec xtime_coarse;
static inline struct timespec current_kernel_time(void)
{
    struct timespec now;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&timekeeper_seq);
        now = xtime_coarse;
    } while (read_seqcount_retry(&timekeeper_seq, seq));
    return now;
}
struct timespec __current_kernel_time(void);
unsigned long get_seconds(void);
struct timespec get_monotonic_coarse(void);
ktime_t ktime_get_monotonic_offset(void);
void monotonic_to_bootbased(struct timespec *ts);
void getboottime(struct timespec *ts);
void get_xtime_and_monotonic_and_sleep_offset(struct timespec *xtim, struct timespec *wtom,
                                              struct timespec *sleep);
ktime_t ktime_get_update_offsets(ktime_t *offs_real, ktime_t *offs_boot, ktime_t *offs_tai);
s32 timekeeping_get_tai_offset(void);
int timekeeping_valid_for_hres(void);
u64 timekeeping_max_deferment(void);

int do_settimeofday(const struct timespec *tv);
int timekeeping_inject_offset(struct timespec *ts);
// The system-core suspend and resume of timekeeping: the clocks stand
// still in between, and the resume adds the time slept to wall and boot
// time.
int timekeeping_suspend(void);
void timekeeping_resume(void);
// Adds a sleep measured elsewhere (a real-time clock that knew it); does
// nothing when the persistent clock measures sleeps itself.
void timekeeping_inject_sleeptime(struct timespec *delta);
// Counts one sleep of `t` in the sleep-length histogram: bin i holds the
// sleeps of whole seconds s with floor(log2(s)) + 1 == i (bin 0: under a
// second).
void tk_debug_account_sleep_time(struct timespec *t);
constexpr unsigned int NUM_BINS = 32;
extern unsigned int sleep_time_bin[NUM_BINS];
void timekeeping_set_tai_offset(s32 tai_offset);
int timekeeping_notify(struct clocksource *clock);
int do_adjtimex(struct timex *txc);
// adjtimex once the request has passed its checks: applies it under the
// timekeeper lock and returns the clock state.
int __timekeeping_adjtimex(struct timex *txc);
void xtime_update(unsigned long ticks);
void do_timer(unsigned long ticks);
void update_wall_time(void);
int pvclock_gtod_register_notifier(struct notifier_block *nb);
int pvclock_gtod_unregister_notifier(struct notifier_block *nb);

// Platform hooks: the battery-backed clock, the boot instant, and the
// user-mode time page that every publish refreshes.
void read_persistent_clock(struct timespec *ts);
void read_boot_clock(struct timespec *ts);
void update_vsyscall(struct timekeeper *tk);
}
