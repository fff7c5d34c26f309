// Stand-ins for registration and reporting calls of other parts of the
// sleep code until they are merged; nothing here enters a sleep.
#include <tovix/hibernation.h>

struct device;

extern "C" {
void hibernation_set_ops(const struct platform_hibernation_ops *) {} // SCAFFOLD
}

#include <tovix/device.h>
#include <tovix/pm_wakeup.h>

extern "C" {
}
