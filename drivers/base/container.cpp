// The container subsystem: devices that group others (made from the
// firmware's container objects) and go offline as a whole.  A container
// may refuse going offline through its own callback.
#include <tovix/container.h>
#include <tovix/device.h>
#include <tovix/init.h>
#include <tovix/printk.h>

#include "base.h"

// Bus records name only the callbacks they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int trivial_online(struct device *) { return 0; }

int container_offline(struct device *dev)
{
    struct container_dev *cdev = to_container_dev(dev);
    return cdev->offline ? cdev->offline(cdev) : 0;
}

} // namespace

extern "C" {

struct bus_type container_subsys = {
    .name = "container",
    .dev_name = "container",
    .online = trivial_online,
    .offline = container_offline,
};

void __init container_dev_init(void)
{
    int ret = subsys_system_register(&container_subsys, nullptr);
    if (ret)
        pr_err("%s() failed: %d\n", __func__, ret);
}

} // extern "C"
