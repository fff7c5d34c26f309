// Stand-ins for the system-sleep core's registration calls until that
// core is merged; nothing here enters a sleep.
#include <tovix/errno.h>
#include <tovix/hibernation.h>
#include <tovix/suspend.h>

struct device;

extern "C" {
void suspend_set_ops(const struct platform_suspend_ops *) {} // SCAFFOLD
void freeze_set_ops(const struct platform_freeze_ops *) {} // SCAFFOLD
int pm_suspend(suspend_state_t) { return -ENOSYS; } // SCAFFOLD
void pm_wakeup_event(struct device *, unsigned int) {} // SCAFFOLD
}
