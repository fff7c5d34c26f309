// Start-up of the device model: the devices, bus and class directories
// and the platform bus, before the initcalls register anything on them.
// The device file system that makes /dev nodes and the firmware directory
// are not built; each answers success so that start-up goes on without
// them.
#include <tovix/init.h>
#include <tovix/not_built.h>

#include "base.h"

extern "C" {

int devtmpfs_create_node(struct device *)
{
    NOT_BUILT("devtmpfs (device nodes made by the kernel)");
    return 0;
}

int devtmpfs_delete_node(struct device *)
{
    NOT_BUILT("devtmpfs (device nodes made by the kernel)");
    return 0;
}

} // extern "C"

namespace {

int __init devtmpfs_init(void)
{
    NOT_BUILT("devtmpfs_init");
    return 0;
}

int __init firmware_init(void)
{
    NOT_BUILT("firmware_init (/sys/firmware)");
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
