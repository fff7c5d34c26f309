// Wakeup sources: named reasons for the system to stay awake.  A driver
// activates its source while it handles an event that should keep the
// system up (or that woke it) and deactivates it when done, by hand or
// through a timeout.  Every activation and deactivation is folded into one
// shared counter, so a suspend can ask in one step whether anything was
// reported or is still running since user space last looked
// (/sys/power/wakeup_count).  Every call taking a source or a device
// accepts NULL, and a device without a source is no error.
//
// Reporting and deactivating may run in interrupt context; create,
// register, remove, unregister, destroy and drop may sleep.
#pragma once

#include <tovix/ktime.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct device;

struct wakeup_source {
    const char *name;
    struct list_head entry;       // in wakeup_sources, newest first
    spinlock_t lock;              // everything below
    struct timer_list timer;      // ends a timed event
    unsigned long timer_expires;  // jiffies; 0 when the timer is not armed
    ktime_t total_time;           // time active, all activations
    ktime_t max_time;             // the longest single activation
    ktime_t last_time;            // the last activation or deactivation
    ktime_t start_prevent_time;   // only while autosleep_enabled
    ktime_t prevent_sleep_time;
    unsigned long event_count;    // events reported
    unsigned long active_count;   // activations
    unsigned long relax_count;    // deactivations
    unsigned long expire_count;   // deactivations by the timer
    unsigned long wakeup_count;   // events reported while the check was armed
    bool active : 1;
    bool autosleep_enabled : 1;
};

extern "C" {

// The wakeup check is armed: user space wrote back a current count.
extern bool events_check_enabled;

// Zeroes a caller's record and names it (the name is not copied).
void wakeup_source_prepare(struct wakeup_source *ws, const char *name);
// NULL when no memory is left.
struct wakeup_source *wakeup_source_create(const char *name);
void wakeup_source_destroy(struct wakeup_source *ws);
void wakeup_source_add(struct wakeup_source *ws);
void wakeup_source_remove(struct wakeup_source *ws);
// Create and add; NULL when no memory is left.
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
// Waits for a running timer function, cancels the timer, relaxes.
void wakeup_source_drop(struct wakeup_source *ws);

void __pm_stay_awake(struct wakeup_source *ws);
void pm_stay_awake(struct device *dev);
void __pm_relax(struct wakeup_source *ws);
void pm_relax(struct device *dev);
// An event that ends by itself after msec milliseconds (0: at once).
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int msec);
void pm_wakeup_event(struct device *dev, unsigned int msec);

// How many registered sources are active now.
unsigned int pm_wakeup_active_count(void);

// Per-device wake-up: capability, and a source of its own while enabled.
bool device_can_wakeup(struct device *dev);
bool device_may_wakeup(struct device *dev);
void device_set_wakeup_capable(struct device *dev, bool capable);
int device_wakeup_enable(struct device *dev);
int device_wakeup_disable(struct device *dev);
int device_set_wakeup_enable(struct device *dev, bool enable);
int device_init_wakeup(struct device *dev, bool enable);

// The suspend-side check: true when an event was reported or is still in
// progress since the count was saved (and the check then disarms).
bool pm_wakeup_pending(void);
// The two halves of /sys/power/wakeup_count.  get: optionally waits
// (interruptibly) until no event is in progress, stores the registered
// count, and says whether none is in progress.  save: arms the check when
// `count` is current and nothing is in progress; says whether it armed.
bool pm_get_wakeup_count(unsigned int *count, bool block);
bool pm_save_wakeup_count(unsigned int count);
void pm_print_active_wakeup_sources(void);

} // extern "C"
