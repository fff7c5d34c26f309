// The hardware error device (PNP0C33): firmware reports hardware errors
// by notifying it, and every notification is passed on to the listeners
// (the error-source driver).  One such device is served.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/notifier.h>

#include "internal.h"

namespace {

acpi_handle hed_handle;
BLOCKING_NOTIFIER_HEAD(acpi_hed_notify_list);

const struct acpi_device_id acpi_hed_ids[] = {
    {"PNP0C33", 0},
    {"", 0},
};

// Whatever the event, the listeners look for errors themselves.
void acpi_hed_notify(struct acpi_device *, u32)
{
    blocking_notifier_call_chain(&acpi_hed_notify_list, 0, nullptr);
}

int acpi_hed_add(struct acpi_device *adev)
{
    if (hed_handle)
        return -EINVAL;
    hed_handle = adev->handle;
    return 0;
}

int acpi_hed_remove(struct acpi_device *)
{
    hed_handle = nullptr;
    return 0;
}

struct acpi_driver acpi_hed_driver = {
    .name = "hardware_error_device",
    .class_ = "hardware_error",
    .ids = acpi_hed_ids,
    .flags = 0,
    .ops = {.add = acpi_hed_add, .remove = acpi_hed_remove, .notify = acpi_hed_notify},
    .drv = {},
    .owner = nullptr,
};

int __init acpi_hed_driver_init(void)
{
    return acpi_bus_register_driver(&acpi_hed_driver);
}
device_initcall(acpi_hed_driver_init);

} // namespace

extern "C" {

int register_acpi_hed_notifier(struct notifier_block *nb)
{
    return blocking_notifier_chain_register(&acpi_hed_notify_list, nb);
}

void unregister_acpi_hed_notifier(struct notifier_block *nb)
{
    blocking_notifier_chain_unregister(&acpi_hed_notify_list, nb);
}

} // extern "C"
