// The PCI hot-plug core: a controller driver describes each slot it drives
// by a `hotplug_slot` and registers it; the core binds it to the bus's
// `pci_slot` and gives that slot's directory the control files "power",
// "attention", "latch", "adapter" and "test", which call the driver.
#pragma once

#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/pci.h>
#include <tovix/sysfs.h>
#include <tovix/types.h>

struct module;
struct hotplug_slot;

// A file of a slot's directory: the slot's sysfs operations call these.
struct pci_slot_attribute {
    struct attribute attr;
    ssize_t (*show)(struct pci_slot *slot, char *buf);
    ssize_t (*store)(struct pci_slot *slot, const char *buf, size_t count);
};
#define to_pci_slot(s) container_of(s, struct pci_slot, kobj)
#define to_pci_slot_attr(s) container_of(s, struct pci_slot_attribute, attr)

struct hotplug_slot_ops {
    struct module *owner;
    const char *mod_name;
    int (*enable_slot)(struct hotplug_slot *slot);
    int (*disable_slot)(struct hotplug_slot *slot);
    int (*set_attention_status)(struct hotplug_slot *slot, u8 value);
    int (*hardware_test)(struct hotplug_slot *slot, u32 value);
    int (*get_power_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_attention_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_latch_status)(struct hotplug_slot *slot, u8 *value);
    int (*get_adapter_status)(struct hotplug_slot *slot, u8 *value);
    int (*reset_slot)(struct hotplug_slot *slot, int probe);
};

// The cached status of a slot: 0 or 1 each (attention may hold other
// indicator values).
struct hotplug_slot_info {
    u8 power_status;
    u8 attention_status;
    u8 latch_status;
    u8 adapter_status;
};

struct hotplug_slot {
    struct hotplug_slot_ops *ops;
    struct hotplug_slot_info *info;
    void (*release)(struct hotplug_slot *slot);
    void *private_; // the driver's slot record ("private" is a keyword here)
    struct list_head slot_list;
    struct pci_slot *pci_slot;
};

static inline const char *hotplug_slot_name(const struct hotplug_slot *slot)
{
    return pci_slot_name(slot->pci_slot);
}

// Firmware hot-plug parameters (_HPX/_HPP records).
struct hpp_type0 {
    u32 revision;
    u8 cache_line_size;
    u8 latency_timer;
    u8 enable_serr;
    u8 enable_perr;
};

struct hpp_type1 {
    u32 revision;
    u8 max_mem_read;
    u8 avg_max_split;
    u16 tot_max_split;
};

struct hpp_type2 {
    u32 revision;
    u32 unc_err_mask_and;
    u32 unc_err_mask_or;
    u32 unc_err_sever_and;
    u32 unc_err_sever_or;
    u32 cor_err_mask_and;
    u32 cor_err_mask_or;
    u32 adv_err_cap_and;
    u32 adv_err_cap_or;
    u16 pci_exp_devctl_and;
    u16 pci_exp_devctl_or;
    u16 pci_exp_lnkctl_and;
    u16 pci_exp_lnkctl_or;
    u32 sec_unc_err_sever_and;
    u32 sec_unc_err_sever_or;
    u32 sec_unc_err_mask_and;
    u32 sec_unc_err_mask_or;
};

struct hotplug_params {
    struct hpp_type0 *t0;
    struct hpp_type1 *t1;
    struct hpp_type2 *t2;
    struct hpp_type0 type0_data;
    struct hpp_type1 type1_data;
    struct hpp_type2 type2_data;
};

// Flags of acpi_get_hp_hw_control_from_firmware.
#define OSC_SHPC_NATIVE_HP_CONTROL 0x2

extern "C" {

int __pci_hp_register(struct hotplug_slot *slot, struct pci_bus *pbus, int devnr, const char *name,
                      struct module *owner, const char *mod_name);
int pci_hp_deregister(struct hotplug_slot *slot);
int pci_hp_change_slot_info(struct hotplug_slot *slot, struct hotplug_slot_info *info);
void pci_configure_slot(struct pci_dev *dev);
int pci_get_hp_params(struct pci_dev *dev, struct hotplug_params *hpp);
int pci_hp_add_bridge(struct pci_dev *dev);
int acpi_get_hp_hw_control_from_firmware(struct pci_dev *pdev, u32 flags);
bool acpi_pci_check_ejectable(struct pci_bus *pbus, void *handle);
bool acpi_pci_detect_ejectable(void *handle);

extern bool pci_hotplug_debug;

} // extern "C"

