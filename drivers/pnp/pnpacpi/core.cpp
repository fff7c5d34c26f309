// PnP over ACPI: namespace devices with PnP hardware ids become PnP
// devices.  Their current resources come from _CRS, their options from
// _PRS; _SRS programs them, _DIS disables them, and power management goes
// through the ACPI device object.  Enumeration runs once in the init
// thread; the protocol operations run under the device's lock.
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pnp.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/bug.h>
#include <tovix/slab.h>

#include "pnpacpi.h"

namespace {

int num;
int pnpacpi_disabled;

int __init pnpacpi_setup(char *str)
{
    if (str == nullptr)
        return 1;
    if (!strncmp(str, "off", 3))
        pnpacpi_disabled = 1;
    return 1;
}

// Three upper-case letters, four upper-case hexadecimal digits.
bool ispnpidacpi(const char *id)
{
    if (strlen(id) != 7)
        return false;
    for (int i = 0; i < 3; i++) {
        if (id[i] < 'A' || id[i] > 'Z')
            return false;
    }
    for (int i = 3; i < 7; i++) {
        char c = id[i];
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

struct acpi_device *pnpacpi_companion(struct pnp_dev *dev, const char *who)
{
    struct acpi_device *acpi_dev = ACPI_COMPANION(&dev->dev);
    if (!acpi_dev)
        dev_dbg(&dev->dev, "ACPI device not found in %s!\n", who);
    (void)who;
    return acpi_dev;
}

int pnpacpi_get_resources(struct pnp_dev *dev)
{
    dev_dbg(&dev->dev, "get resources\n");
    return pnpacpi_parse_allocated_resource(dev);
}

int pnpacpi_set_resources(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = pnpacpi_companion(dev, "pnpacpi_set_resources");
    if (!acpi_dev)
        return -ENODEV;

    if (acpi_dev != dev->data) {
        pr_warn("pnpacpi: companion of %s differs from its record\n", dev_name(&dev->dev));
        dump_stack();
        dev->data = acpi_dev;
    }

    acpi_handle handle = acpi_dev->handle;
    int ret = 0;
    if (acpi_has_method(handle, "_SRS")) {
        struct acpi_buffer buffer;
        ret = pnpacpi_build_resource_template(dev, &buffer);
        if (ret)
            return ret;
        ret = pnpacpi_encode_resources(dev, &buffer);
        if (!ret) {
            acpi_status status = acpi_set_current_resources(handle, &buffer);
            if (ACPI_FAILURE(status))
                ret = -EIO;
        }
        kfree(buffer.pointer);
    }
    if (!ret && acpi_bus_power_manageable(handle))
        ret = acpi_bus_set_power(handle, ACPI_STATE_D0);
    return ret;
}

int pnpacpi_disable_resources(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = pnpacpi_companion(dev, "pnpacpi_disable_resources");
    if (!acpi_dev)
        return 0;

    dev_dbg(&dev->dev, "disable resources\n");
    if (acpi_bus_power_manageable(acpi_dev->handle))
        acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D3_COLD);

    acpi_status status = acpi_evaluate_object(acpi_dev->handle, "_DIS", nullptr, nullptr);
    return ACPI_FAILURE(status) && status != AE_NOT_FOUND ? -ENODEV : 0;
}

bool pnpacpi_can_wakeup(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = pnpacpi_companion(dev, "pnpacpi_can_wakeup");
    if (!acpi_dev)
        return false;
    return acpi_bus_can_wakeup(acpi_dev->handle);
}

// No wake-up policy per device exists yet: a device never "may wake".
bool pnp_may_wakeup(struct pnp_dev *) { return false; }

int pnpacpi_suspend(struct pnp_dev *dev, pm_message_t state)
{
    struct acpi_device *acpi_dev = pnpacpi_companion(dev, "pnpacpi_suspend");
    if (!acpi_dev)
        return 0;

    int error = 0;
    if (pnpacpi_can_wakeup(dev)) {
        error = acpi_pm_device_sleep_wake(&dev->dev, pnp_may_wakeup(dev));
        if (error)
            return error;
    }
    if (acpi_bus_power_manageable(acpi_dev->handle)) {
        int power_state = acpi_pm_device_sleep_state(&dev->dev, nullptr, ACPI_STATE_D3_COLD);
        if (power_state < 0)
            power_state = (state.event == PM_EVENT_ON) ? ACPI_STATE_D0 : ACPI_STATE_D3_COLD;
        error = acpi_bus_set_power(acpi_dev->handle, power_state);
    }
    return error;
}

int pnpacpi_resume(struct pnp_dev *dev)
{
    struct acpi_device *acpi_dev = pnpacpi_companion(dev, "pnpacpi_resume");
    if (!acpi_dev)
        return -ENODEV;

    int error = 0;
    if (pnp_may_wakeup(dev))
        acpi_pm_device_sleep_wake(&dev->dev, false);
    if (acpi_bus_power_manageable(acpi_dev->handle))
        error = acpi_bus_set_power(acpi_dev->handle, ACPI_STATE_D0);
    return error;
}

int __init pnpacpi_add_device(struct acpi_device *device)
{
    // Only devices with a PnP identity, not yet bound to a physical
    // device, with current resources and present.
    if (!acpi_is_pnp_device(device) || device->physical_node_count)
        return 0;
    if (!acpi_has_method(device->handle, "_CRS"))
        return 0;

    const char *pnpid = nullptr;
    struct acpi_hardware_id *id;
    list_for_each_entry(id, &device->pnp.ids, list)
    {
        if (ispnpidacpi(id->id)) {
            pnpid = id->id;
            break;
        }
    }
    if (!pnpid)
        return 0;
    if (!device->status.present)
        return 0;

    struct pnp_dev *dev = pnp_alloc_dev(&pnpacpi_protocol, num, pnpid);
    if (!dev)
        return -ENOMEM;

    dev->data = device;
    dev->active = device->status.enabled;
    if (acpi_has_method(device->handle, "_SRS")) {
        dev->capabilities |= PNP_CONFIGURABLE;
    }
    dev->capabilities |= PNP_READ;
    if (device->flags.dynamic_status && (dev->capabilities & PNP_CONFIGURABLE))
        dev->capabilities |= PNP_WRITE;
    if (device->flags.removable)
        dev->capabilities |= PNP_REMOVABLE;
    if (acpi_has_method(device->handle, "_DIS"))
        dev->capabilities |= PNP_DISABLE;

    if (strlen(acpi_device_name(device)))
        strncpy(dev->name, acpi_device_name(device), sizeof(dev->name));
    else
        strncpy(dev->name, acpi_device_bid(device), sizeof(dev->name));
    dev->name[sizeof(dev->name) - 1] = '\0';

    if (dev->active)
        pnpacpi_parse_allocated_resource(dev);
    if (dev->capabilities & PNP_CONFIGURABLE)
        pnpacpi_parse_resource_option_data(dev);

    list_for_each_entry(id, &device->pnp.ids, list)
    {
        if (!strcmp(id->id, pnpid))
            continue;
        if (!ispnpidacpi(id->id))
            continue;
        pnp_add_id(dev, id->id);
    }

    // A disabled device has no current resources.
    if (!dev->active)
        pnp_init_resources(dev);

    int error = pnp_add_device(dev);
    if (error) {
        put_device(&dev->dev);
        return error;
    }
    num++;
    return 0;
}

acpi_status __init pnpacpi_add_device_handler(acpi_handle handle, u32, void *, void **)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return AE_CTRL_DEPTH;
    pnpacpi_add_device(device);
    return AE_OK;
}

int acpi_pnp_match(struct device *dev, void *_pnp)
{
    struct acpi_device *acpi = to_acpi_device(dev);
    struct pnp_dev *pnp = static_cast<struct pnp_dev *>(_pnp);
    // true means it matched
    return pnp->data == acpi;
}

struct acpi_device *acpi_pnp_find_companion(struct device *dev)
{
    dev = bus_find_device(&acpi_bus_type, nullptr, to_pnp_dev(dev), acpi_pnp_match);
    if (!dev)
        return nullptr;
    put_device(dev);
    return to_acpi_device(dev);
}

bool acpi_pnp_bus_match(struct device *dev) { return dev->bus == &pnp_bus_type; }

struct acpi_bus_type acpi_pnp_bus = {
    .list = LIST_HEAD_INIT(acpi_pnp_bus.list),
    .name = "PNP",
    .match = acpi_pnp_bus_match,
    .find_companion = acpi_pnp_find_companion,
    .setup = nullptr,
    .cleanup = nullptr,
};

int __init pnpacpi_init(void)
{
    if (acpi_disabled || pnpacpi_disabled) {
        pr_info("pnp: PnP ACPI: disabled\n");
        return 0;
    }
    pr_info("pnp: PnP ACPI init\n");
    pnp_register_protocol(&pnpacpi_protocol);
    register_acpi_bus_type(&acpi_pnp_bus);
    acpi_get_devices(nullptr, pnpacpi_add_device_handler, nullptr, nullptr);
    pr_info("pnp: PnP ACPI: found %d devices\n", num);
    unregister_acpi_bus_type(&acpi_pnp_bus);
    pnp_platform_devices = 1;
    return 0;
}

} // namespace

int pnpacpi_is_disabled(void) { return pnpacpi_disabled; }

struct pnp_protocol pnpacpi_protocol = {
    .protocol_list = LIST_HEAD_INIT(pnpacpi_protocol.protocol_list),
    .name = "Plug and Play ACPI",
    .get = pnpacpi_get_resources,
    .set = pnpacpi_set_resources,
    .disable = pnpacpi_disable_resources,
    .can_wakeup = pnpacpi_can_wakeup,
    .suspend = pnpacpi_suspend,
    .resume = pnpacpi_resume,
    .number = 0,
    .dev = {},
    .cards = LIST_HEAD_INIT(pnpacpi_protocol.cards),
    .devices = LIST_HEAD_INIT(pnpacpi_protocol.devices),
};

fs_initcall(pnpacpi_init);
__setup("pnpacpi=", pnpacpi_setup);
