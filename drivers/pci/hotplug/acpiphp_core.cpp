// ACPI PCI hot plug: the slots' operations towards the hot-plug core, their
// registration, and the optional attention-indicator provider.
#define MODULE_PARAM_PREFIX "acpiphp."
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "acpiphp.h"

namespace {

#define MY_NAME "acpiphp"

// The provider; its owner is pinned for each call.
struct acpiphp_attention_info *attention_info;
DEFINE_SPINLOCK(attention_lock);

struct slot *to_slot(struct hotplug_slot *hs) { return static_cast<struct slot *>(hs->private_); }

int enable_slot(struct hotplug_slot *hs) { return acpiphp_enable_slot(to_slot(hs)->acpi_slot); }

int disable_slot(struct hotplug_slot *hs) { return acpiphp_disable_slot(to_slot(hs)->acpi_slot); }

// The provider with a reference on its owner, or none: a provider whose
// owner is going away is forgotten.
struct acpiphp_attention_info *get_attention_provider(void)
{
    spin_lock(&attention_lock);
    struct acpiphp_attention_info *info = attention_info;
    if (info && !try_module_get(info->owner)) {
        attention_info = nullptr;
        info = nullptr;
    }
    spin_unlock(&attention_lock);
    return info;
}

int set_attention_status(struct hotplug_slot *hs, u8 status)
{
    struct acpiphp_attention_info *info = get_attention_provider();
    if (!info)
        return -ENODEV;
    int retval = info->set_attn(hs, status);
    module_put(info->owner);
    return retval;
}

int get_attention_status(struct hotplug_slot *hs, u8 *value)
{
    struct acpiphp_attention_info *info = get_attention_provider();
    if (!info)
        return -EINVAL;
    int retval = info->get_attn(hs, value);
    module_put(info->owner);
    return retval;
}

int get_power_status(struct hotplug_slot *hs, u8 *value)
{
    *value = acpiphp_get_power_status(to_slot(hs)->acpi_slot);
    return 0;
}

int get_latch_status(struct hotplug_slot *hs, u8 *value)
{
    *value = acpiphp_get_latch_status(to_slot(hs)->acpi_slot);
    return 0;
}

int get_adapter_status(struct hotplug_slot *hs, u8 *value)
{
    *value = acpiphp_get_adapter_status(to_slot(hs)->acpi_slot);
    return 0;
}

struct hotplug_slot_ops acpi_hotplug_slot_ops = {
    .owner = nullptr,
    .mod_name = nullptr,
    .enable_slot = enable_slot,
    .disable_slot = disable_slot,
    .set_attention_status = set_attention_status,
    .hardware_test = nullptr,
    .get_power_status = get_power_status,
    .get_attention_status = get_attention_status,
    .get_latch_status = get_latch_status,
    .get_adapter_status = get_adapter_status,
    .reset_slot = nullptr,
};

void release_slot(struct hotplug_slot *hs)
{
    struct slot *slot = to_slot(hs);
    kfree(slot->hotplug_slot);
    kfree(slot);
}

} // namespace

extern "C" {

bool acpiphp_disabled;
module_param_named(disable, acpiphp_disabled, bool, 0444);

int acpiphp_register_attention(struct acpiphp_attention_info *info)
{
    int retval = -EINVAL;
    spin_lock(&attention_lock);
    if (info && info->owner && info->set_attn && info->get_attn && !attention_info) {
        attention_info = info;
        retval = 0;
    }
    spin_unlock(&attention_lock);
    return retval;
}

int acpiphp_unregister_attention(struct acpiphp_attention_info *info)
{
    int retval = -EINVAL;
    spin_lock(&attention_lock);
    if (info && attention_info == info) {
        attention_info = nullptr;
        retval = 0;
    }
    spin_unlock(&attention_lock);
    return retval;
}

int acpiphp_register_hotplug_slot(struct acpiphp_slot *acpiphp_slot, unsigned int sun)
{
    struct slot *slot = static_cast<struct slot *>(kzalloc(sizeof(*slot), GFP_KERNEL_CTX));
    if (!slot)
        return -ENOMEM;
    slot->hotplug_slot =
        static_cast<struct hotplug_slot *>(kzalloc(sizeof(*slot->hotplug_slot), GFP_KERNEL_CTX));
    if (!slot->hotplug_slot) {
        kfree(slot);
        return -ENOMEM;
    }
    slot->hotplug_slot->info = &slot->info;
    slot->hotplug_slot->private_ = slot;
    slot->hotplug_slot->release = release_slot;
    slot->hotplug_slot->ops = &acpi_hotplug_slot_ops;
    slot->acpi_slot = acpiphp_slot;
    slot->info.power_status = acpiphp_get_power_status(acpiphp_slot);
    slot->info.attention_status = 0;
    slot->info.latch_status = acpiphp_get_latch_status(acpiphp_slot);
    slot->info.adapter_status = acpiphp_get_adapter_status(acpiphp_slot);
    acpiphp_slot->slot = slot;
    slot->sun = sun;

    char name[16];
    snprintf(name, sizeof(name), "%u", sun);
    int retval = __pci_hp_register(slot->hotplug_slot, acpiphp_slot->bus, acpiphp_slot->device,
                                   name, nullptr, MY_NAME);
    if (retval == -EBUSY)
        goto error;
    if (retval) {
        pr_err(MY_NAME ": pci_hp_register failed with error %d\n", retval);
        goto error;
    }
    pr_info(MY_NAME ": Slot [%s] registered\n", slot_name(slot));
    return 0;

error:
    acpiphp_slot->slot = nullptr;
    kfree(slot->hotplug_slot);
    kfree(slot);
    return retval;
}

void acpiphp_unregister_hotplug_slot(struct acpiphp_slot *acpiphp_slot)
{
    struct slot *slot = acpiphp_slot->slot;
    pr_info(MY_NAME ": Slot [%s] unregistered\n", slot_name(slot));
    int retval = pci_hp_deregister(slot->hotplug_slot);
    if (retval)
        pr_err(MY_NAME ": pci_hp_deregister failed with error %d\n", retval);
}

} // extern "C"
