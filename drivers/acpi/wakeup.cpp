// Arming the wake-up devices for a system sleep state: their wake-up
// power and their GPEs in the wake mask, and the reverse on resume.  The
// wake-up list is walked under acpi_device_lock.
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit_hw.h>
#include <tovix/init.h>

#include "internal.h"

namespace {

// The device model keeps no wake-up settings yet (see
// acpi_mark_wakeup_capable): no device is set to wake the system.
bool device_may_wakeup(struct acpi_device *) { return false; }

bool selected(struct acpi_device *dev, u8 sleep_state)
{
    return dev->wakeup.flags.valid && sleep_state <= dev->wakeup.sleep_state &&
           (device_may_wakeup(dev) || dev->wakeup.prepare_count);
}

} // namespace

extern "C" {

void acpi_enable_wakeup_devices(u8 sleep_state)
{
    struct acpi_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &acpi_wakeup_device_list, wakeup_list) {
        if (!selected(dev, sleep_state))
            continue;
        if (device_may_wakeup(dev))
            acpi_enable_wakeup_device_power(dev, sleep_state);
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number,
                               ACPI_GPE_ENABLE);
    }
}

void acpi_disable_wakeup_devices(u8 sleep_state)
{
    struct acpi_device *dev, *tmp;
    list_for_each_entry_safe(dev, tmp, &acpi_wakeup_device_list, wakeup_list) {
        if (!selected(dev, sleep_state))
            continue;
        acpi_set_gpe_wake_mask(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number,
                               ACPI_GPE_DISABLE);
        if (device_may_wakeup(dev))
            acpi_disable_wakeup_device_power(dev);
    }
}

int __init acpi_wakeup_device_init(void)
{
    mutex_lock(&acpi_device_lock);
    struct acpi_device *dev;
    list_for_each_entry(dev, &acpi_wakeup_device_list, wakeup_list) {
        if (!dev->wakeup.flags.valid || !device_may_wakeup(dev))
            continue;
        acpi_enable_gpe(dev->wakeup.gpe_device, (u32)dev->wakeup.gpe_number);
    }
    mutex_unlock(&acpi_device_lock);
    return 0;
}

} // extern "C"
