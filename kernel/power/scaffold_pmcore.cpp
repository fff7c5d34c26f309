// Stand-ins for the neighbours of system sleep until they are merged.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/suspend.h>

#include "power.h"

extern "C" {


bool events_check_enabled; // SCAFFOLD
bool pm_wakeup_pending(void) { return events_check_enabled && pm_wakeup_active_count() != 0; } // SCAFFOLD
bool pm_get_wakeup_count(unsigned int *count, bool) { *count = 0; return pm_wakeup_active_count() == 0; } // SCAFFOLD
bool pm_save_wakeup_count(unsigned int count) { events_check_enabled = count == 0 && pm_wakeup_active_count() == 0; return events_check_enabled; } // SCAFFOLD
void pm_print_active_wakeup_sources(void) {} // SCAFFOLD
void __pm_wakeup_event(struct wakeup_source *ws, unsigned int) { __pm_stay_awake(ws); freeze_wake(); __pm_relax(ws); } // SCAFFOLD



} // extern "C"
