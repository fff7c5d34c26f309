// Stand-ins for the system-sleep core's registration calls until that
// core is merged; nothing here enters a sleep.
#include <tovix/errno.h>
#include <tovix/hibernation.h>
#include <tovix/suspend.h>

struct device;

extern "C" {
}
