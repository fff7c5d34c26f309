// The clocks behind the POSIX clock calls, by id.  Ids 0 to 15 select a
// registered clock (a slot counts as registered when it can report its
// resolution); negative ids select a CPU-time clock or a clock behind a
// character device.  A clock's operations are one `k_clock` record; an
// empty slot means the clock cannot do that (set, adjust, sleep, time).
#pragma once

#include <tovix/hrtimer.h>
#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct k_itimer;
struct itimerspec;
struct restart_block;
struct timespec;
struct timex;

constexpr clockid_t CLOCK_PROCESS_CPUTIME_ID = 2;
constexpr clockid_t CLOCK_THREAD_CPUTIME_ID = 3;
constexpr clockid_t CLOCK_MONOTONIC_RAW = 4;
constexpr clockid_t CLOCK_REALTIME_COARSE = 5;
constexpr clockid_t CLOCK_MONOTONIC_COARSE = 6;
constexpr clockid_t MAX_CLOCKS = 16;

// clock_nanosleep and timer_settime: the time is absolute.
constexpr int TIMER_ABSTIME = 0x01;

struct k_clock {
    int (*clock_getres)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_set)(const clockid_t which_clock, const struct timespec *tp);
    int (*clock_get)(const clockid_t which_clock, struct timespec *tp);
    int (*clock_adj)(const clockid_t which_clock, struct timex *tx);
    int (*timer_create)(struct k_itimer *timer);
    int (*nsleep)(const clockid_t which_clock, int flags, struct timespec *rqtp, struct timespec __user *rmtp);
    // A restart-block function, hence its result type.
    long (*nsleep_restart)(struct restart_block *restart_block);
    int (*timer_set)(struct k_itimer *timr, int flags, struct itimerspec *new_setting,
                     struct itimerspec *old_setting);
    int (*timer_del)(struct k_itimer *timr);
    void (*timer_get)(struct k_itimer *timr, struct itimerspec *cur_setting);
};

extern "C" {
// Copies the record into the clock's slot; refused (with a warning) for
// ids of 16 and above and for records that cannot read or time the clock.
void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);

long clock_nanosleep_restart(struct restart_block *restart_block);

long sys_clock_settime(clockid_t which_clock, const struct timespec __user *tp);
long sys_clock_gettime(clockid_t which_clock, struct timespec __user *tp);
long sys_clock_getres(clockid_t which_clock, struct timespec __user *tp);
long sys_clock_adjtime(clockid_t which_clock, struct timex __user *utx);
long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp);
}
