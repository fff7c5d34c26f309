// Start-up of the device model: devtmpfs, the devices, bus, class and
// firmware directories, the platform bus, the CPU subsystem and the
// containers, before the initcalls register anything on them.
#include <tovix/init.h>

#include "base.h"

extern "C" void __init driver_init(void)
{
    // The core directories first: everything else hangs below them.
    devtmpfs_init();
    devices_init();
    buses_init();
    classes_init();
    firmware_init();
    platform_bus_init();
    cpu_dev_init();
    container_dev_init();
}
