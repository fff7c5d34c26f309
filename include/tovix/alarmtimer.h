// Alarm timers: high-resolution timers on the realtime or boot-time clock
// that, once a real-time clock able to wake the machine is known, also
// wake it from suspend.  Offered to programs as clocks 8 and 9.
#pragma once

#include <tovix/hrtimer.h>
#include <tovix/timerqueue.h>

enum alarmtimer_type {
    ALARM_REALTIME,
    ALARM_BOOTTIME,
    ALARM_NUMTYPE,
};

enum alarmtimer_restart {
    ALARMTIMER_NORESTART,
    ALARMTIMER_RESTART,
};

#define ALARMTIMER_STATE_INACTIVE 0x00
#define ALARMTIMER_STATE_ENQUEUED 0x01

struct alarm {
    struct timerqueue_node node; // node.expires: the absolute expiry on the base clock
    struct hrtimer timer;
    enum alarmtimer_restart (*function)(struct alarm *, ktime_t now);
    enum alarmtimer_type type;
    int state;
    void *data; // the sleeping task, for sleeps
};

extern "C" {
void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
                enum alarmtimer_restart (*function)(struct alarm *, ktime_t));
int alarm_start(struct alarm *alarm, ktime_t start);
int alarm_start_relative(struct alarm *alarm, ktime_t start);
void alarm_restart(struct alarm *alarm);
int alarm_try_to_cancel(struct alarm *alarm);
int alarm_cancel(struct alarm *alarm);
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval);
u64 alarm_forward_now(struct alarm *alarm, ktime_t interval);
ktime_t alarm_expires_remaining(const struct alarm *alarm);
}
