// Start-up of the device model: devtmpfs, the devices, bus, class and
// firmware directories and the platform bus, before the initcalls register
// anything on them.  The CPU subsystem and containers are not built; each
// answers success so that start-up goes on without them.
#include <tovix/init.h>
#include <tovix/not_built.h>

#include "base.h"

namespace {

int __init cpu_dev_init(void)
{
    NOT_BUILT("cpu_dev_init (the cpu subsystem)");
    return 0;
}

int __init container_dev_init(void)
{
    NOT_BUILT("container_dev_init (the container subsystem)");
    return 0;
}

} // namespace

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
