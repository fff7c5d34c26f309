// Stand-ins for what other parts of the sleep code provide, so that this
// branch links and its tests reach the wakeup code through its real
// callers' paths.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/suspend.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

extern "C" {
// (freeze_wake: kernel/power/suspend.cpp on the h-pmcore branch)
// (wakeup_sysfs_add/remove: drivers/base/power/sysfs.cpp on h-pmdev)
}

// (/sys/power/wakeup_count: kernel/power/main.cpp on the h-pmcore branch)
