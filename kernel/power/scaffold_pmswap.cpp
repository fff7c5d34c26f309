// Stand-ins for what hibernation control and the snapshot provide, so
// that the image writer links on its own.
#include "power.h"
#include "swap.h"

#include <tovix/errno.h>
#include <tovix/printk.h>

extern "C" {




} // extern "C"
