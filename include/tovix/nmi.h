// The lockup detectors: telling them that a long busy stretch is
// deliberate (a slow console, a stack dump, panic's countdown), and their
// settings.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct ctl_table;
struct perf_event;
struct perf_sample_data;
struct pt_regs;

extern "C" {
void touch_nmi_watchdog(void);
void touch_softlockup_watchdog(void);
// Also resynchronises the scheduler clock at the next sampling-timer run
// (after a long stop of this CPU's clock).
void touch_softlockup_watchdog_sync(void);
void touch_all_softlockup_watchdogs(void);

// Started by PID 1 before the other CPUs come up.
void lockup_detector_init(void);

// The hard-lockup check run by the cycle counter's overflow (NMI context).
void watchdog_overflow_callback(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs);

extern int watchdog_user_enabled;
extern int watchdog_thresh;
extern int watchdog_running;
extern unsigned int softlockup_panic;
extern int sysctl_softlockup_all_cpu_backtrace;
extern int hardlockup_panic;
int proc_dowatchdog(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Hung tasks: "khungtaskd" reports tasks in uninterruptible sleep that
// were not scheduled for a whole interval.
extern int sysctl_hung_task_check_count;
extern unsigned long sysctl_hung_task_timeout_secs;
extern int sysctl_hung_task_warnings;
extern unsigned int sysctl_hung_task_panic;
int proc_dohung_task_timeout_secs(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos);
// The next expiry of the detector's sleep skips its check.
void reset_hung_task_detector(void);
}
