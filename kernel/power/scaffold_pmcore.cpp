// Stand-ins for the neighbours of system sleep until they are merged.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/suspend.h>

#include "power.h"

extern "C" {



bool hibernation_available(void) { return false; } // SCAFFOLD
int hibernate(void) { return -EPERM; } // SCAFFOLD


} // extern "C"
