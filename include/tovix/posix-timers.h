// The clocks behind the POSIX clock calls, by id.  Ids 0 to 15 select a
// registered clock (a slot counts as registered when it can report its
// resolution); negative ids select a CPU-time clock or a clock behind a
// character device.  A clock's operations are one `k_clock` record; an
// empty slot means the clock cannot do that (set, adjust, sleep, time).
#pragma once

#include <tovix/alarmtimer.h>
#include <tovix/hrtimer.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/sigevent.h>

#ifndef __user
#define __user
#endif

struct itimerspec;
struct pid;
struct sigqueue;
struct signal_struct;
struct siginfo;
struct task_struct;
struct task_cputime;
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

// The CPU-time part of a timer: `expires` is an absolute sample of its
// clock (jiffies, or ns for the scheduler kind), 0 while disarmed.
struct cpu_timer_list {
    struct list_head entry;
    unsigned long long expires, incr;
    struct task_struct *task; // the thread, or the process leader (counted)
    int firing;               // 1 on a tick's firing list, -1 reset while there
};

// Notification kinds of a timer (it_sigev_notify): SIGEV_* of
// <uapi/tovix/sigevent.h>.

// si_code of a timer's signal inside the kernel; programs see -2.
constexpr int SI_TIMER_KERNEL = 0x1fffe;

// One POSIX timer of a process.
struct k_itimer {
    struct list_head list;    // in signal_struct.posix_timers
    struct hlist_node t_hash; // in the global id hash
    spinlock_t it_lock;       // taken with interrupts disabled
    clockid_t it_clock;
    int it_id;
    int it_overrun;          // since the last delivery; -1 after arming or delivery
    int it_overrun_last;     // reported with the last delivered signal
    int it_requeue_pending;  // bit 0: signal queued, awaiting re-arm; the rest a generation
    int it_sigev_notify;     // SIGEV_*
    struct signal_struct *it_signal; // null once deleted
    struct pid *it_pid;      // whom to signal (counted)
    struct sigqueue *sigq;   // preallocated signal
    union {
        struct {
            struct hrtimer timer;
            ktime_t interval;
        } real;
        struct cpu_timer_list cpu;
        struct {
            struct alarm alarmtimer;
            ktime_t interval;
        } alarm;
        struct rcu_head rcu;
    } it;
};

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
// Sends the timer's signal with `si_private` in its private word; 1 when
// it was not queued because it is ignored (the timer must re-arm itself).
int posix_timer_event(struct k_itimer *timr, int si_private);
// The signal code's hook for a dequeued timer signal with a private word.
void do_schedule_next_timer(struct siginfo *info);
// Deletes every timer of an exiting (or exec'ing) process.
void exit_itimers(struct signal_struct *sig);

// CPU-time clocks and timers.
void run_posix_cpu_timers(struct task_struct *task);
void posix_cpu_timer_schedule(struct k_itimer *timer);
void posix_cpu_timers_exit(struct task_struct *task);
void posix_cpu_timers_exit_group(struct task_struct *task);
void thread_group_cputimer(struct task_struct *tsk, struct task_cputime *times);
// ITIMER_PROF (0) and ITIMER_VIRTUAL (1); the caller holds siglock.
void set_process_cpu_timer(struct task_struct *task, unsigned int clock_idx, unsigned long long *newval,
                           unsigned long long *oldval);
// update_rlimit_cpu: include/tovix/sys.h
extern struct k_clock clock_posix_cpu;
extern struct k_clock clock_posix_dynamic;

// Copies the record into the clock's slot; refused (with a warning) for
// ids of 16 and above and for records that cannot read or time the clock.
void posix_timers_register_clock(const clockid_t clock_id, struct k_clock *new_clock);

long clock_nanosleep_restart(struct restart_block *restart_block);

long sys_timer_create(clockid_t which_clock, struct sigevent __user *timer_event_spec, int __user *created_timer_id);
long sys_timer_settime(int timer_id, int flags, const struct itimerspec __user *new_setting,
                       struct itimerspec __user *old_setting);
long sys_timer_gettime(int timer_id, struct itimerspec __user *setting);
long sys_timer_getoverrun(int timer_id);
long sys_timer_delete(int timer_id);
long sys_clock_settime(clockid_t which_clock, const struct timespec __user *tp);
long sys_clock_gettime(clockid_t which_clock, struct timespec __user *tp);
long sys_clock_getres(clockid_t which_clock, struct timespec __user *tp);
long sys_clock_adjtime(clockid_t which_clock, struct timex __user *utx);
long sys_clock_nanosleep(clockid_t which_clock, int flags, const struct timespec __user *rqtp,
                         struct timespec __user *rmtp);
}
