// Wakeup sources (interface used by the sleep phases and the power/
// directory; the owner's copy replaces this one).
#pragma once

#include <tovix/ktime.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct device;

struct wakeup_source {
    const char *name;
    struct list_head entry;
    spinlock_t lock;
    struct timer_list timer;
    unsigned long timer_expires;
    ktime_t total_time;
    ktime_t max_time;
    ktime_t last_time;
    ktime_t start_prevent_time;
    ktime_t prevent_sleep_time;
    unsigned long event_count;
    unsigned long active_count;
    unsigned long relax_count;
    unsigned long expire_count;
    unsigned long wakeup_count;
    bool active : 1;
    bool autosleep_enabled : 1;
};

extern "C" {
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
void pm_wakeup_event(struct device *dev, unsigned int msec);
unsigned int pm_wakeup_active_count(void);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_set_wakeup_capable(struct device *dev, bool capable);
int device_set_wakeup_enable(struct device *dev, bool enable);
bool pm_wakeup_pending(void);
}
