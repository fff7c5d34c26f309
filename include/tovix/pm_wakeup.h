// Wakeup sources: named reasons for the system to stay awake.  A source is
// active from __pm_stay_awake until __pm_relax; while any is active a
// suspend would have to wait.  There is no suspend yet, so nothing blocks
// on them today: the counts are kept for whoever reads them.  Every call
// accepts NULL, so a caller without a source needs no test.
#pragma once

#include <tovix/list.h>
#include <tovix/spinlock.h>

struct wakeup_source {
    const char *name;
    struct list_head entry; // in the registry, under its lock
    spinlock_t lock;        // the flag and the counts
    bool active;
    unsigned long active_count; // inactive -> active transitions
    unsigned long relax_count;  // active -> inactive transitions
    unsigned long event_count;  // __pm_stay_awake calls
};

extern "C" {
// NULL when no memory is left.
struct wakeup_source *wakeup_source_register(const char *name);
void wakeup_source_unregister(struct wakeup_source *ws);
void __pm_stay_awake(struct wakeup_source *ws);
void __pm_relax(struct wakeup_source *ws);
// How many registered sources are active now.
unsigned int pm_wakeup_active_count(void);
}

// Declared here for hibernation until the wakeup-source owner's header
// replaces this one.
extern "C" {
extern bool events_check_enabled;
bool pm_wakeup_pending(void);
}
