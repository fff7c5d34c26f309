// Stand-ins for the interfaces of the core, run-time PM, wake-up sources
// and device QoS that the device sleep phases and the power/ directory
// call, until their owners' code is merged.
#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/pm.h>
#include <tovix/pm_qos.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/string.h>
#include <tovix/suspend.h>

extern "C" {

// (run-time PM: drivers/base/power/runtime.cpp on the h-pmrpm branch)

// (wake-up sources: drivers/base/power/wakeup.cpp on the h-pmwake branch)

// (device QoS: drivers/base/power/qos.cpp on the h-pmrpm branch)

} // extern "C"
