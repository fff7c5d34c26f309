// PCI and the ACPI namespace: each PCI function finds its namespace object
// (its companion), PCI power management goes through the companion's
// methods, wake notifications resume devices, buses gain their ACPI slots
// and hot-plug slots as they are added, and firmware labels (a _DSM name or
// an SMBIOS on-board record) appear as sysfs files of each function.
//
// Companions are found while a device is added, under the device-model
// locks; notifications arrive on the ACPI notify queue and only resume
// devices.
#include <tovix/acpi_bus.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/nls.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pm_runtime.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pci.h>

extern "C" {
// ACPI hot plug of PCI slots (hotplug/acpiphp_glue.cpp).
void acpiphp_enumerate_slots(struct pci_bus *bus);
void acpiphp_remove_slots(struct pci_bus *bus);
void acpiphp_init(void);
// The ACPI glue's mark of a device able to wake the system.
void acpi_mark_wakeup_capable(struct device *dev, bool capable);
}

namespace {

// ---- wake notifications --------------------------------------------------

void pci_acpi_wake_bus(acpi_handle, u32 event, void *context)
{
    auto *pci_bus = static_cast<struct pci_bus *>(context);
    if (event == ACPI_NOTIFY_DEVICE_WAKE && pci_bus)
        pci_pme_wakeup_bus(pci_bus);
}

void pci_acpi_wake_dev(acpi_handle, u32 event, void *context)
{
    auto *pci_dev = static_cast<struct pci_dev *>(context);
    if (event != ACPI_NOTIFY_DEVICE_WAKE || !pci_dev)
        return;
    pci_dev->pme_poll = false;
    if (pci_dev->current_state == PCI_D3cold) {
        pm_wakeup_event(&pci_dev->dev, 100);
        pm_runtime_resume(&pci_dev->dev);
        return;
    }
    // Clear PME Status if set.
    if (pci_dev->pme_support)
        pci_check_pme_status(pci_dev);
    pm_wakeup_event(&pci_dev->dev, 100);
    pm_runtime_resume(&pci_dev->dev);
    if (pci_dev->subordinate)
        pci_pme_wakeup_bus(pci_dev->subordinate);
}

// ---- platform power management --------------------------------------------

bool acpi_pci_power_manageable(struct pci_dev *dev)
{
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    return handle ? acpi_bus_power_manageable(handle) : false;
}

int acpi_pci_set_power_state(struct pci_dev *dev, pci_power_t state)
{
    // PCI D0-D3cold to ACPI states: D3hot asks for D3cold.
    static const u8 state_conv[] = {ACPI_STATE_D0, ACPI_STATE_D1, ACPI_STATE_D2, ACPI_STATE_D3_COLD,
                                    ACPI_STATE_D3_COLD};
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    // Ejectable devices are the hot-plug driver's to power.
    if (!handle || acpi_has_method(handle, "_EJ0"))
        return -ENODEV;
    if (state < PCI_D0 || state > PCI_D3cold)
        return -EINVAL;
    int error = acpi_bus_set_power(handle, state_conv[state]);
    if (!error)
        dev_dbg(&dev->dev, "power state changed by ACPI to %s\n", acpi_power_state_string(state_conv[state]));
    return error;
}

pci_power_t acpi_pci_choose_state(struct pci_dev *pdev)
{
    int d_max = pdev->no_d3cold ? ACPI_STATE_D3_HOT : ACPI_STATE_D3_COLD;
    int acpi_state = acpi_pm_device_sleep_state(&pdev->dev, nullptr, d_max);
    if (acpi_state < 0 || acpi_state > (int)ACPI_STATE_D3_COLD)
        return PCI_POWER_ERROR;
    return (pci_power_t)acpi_state;
}

bool acpi_pci_can_wakeup(struct pci_dev *dev)
{
    acpi_handle handle = ACPI_HANDLE(&dev->dev);
    return handle && acpi_bus_can_wakeup(handle);
}

struct pci_dev *bridge_above(struct pci_dev *dev)
{
    return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self;
}

int acpi_pci_sleep_wake(struct pci_dev *dev, bool enable)
{
    if (acpi_pci_can_wakeup(dev))
        return acpi_pm_device_sleep_wake(&dev->dev, enable);
    // Arm the nearest bridge above that can wake the system.
    struct pci_dev *bridge = dev;
    while ((bridge = bridge_above(bridge)) != nullptr)
        if (acpi_pci_can_wakeup(bridge) && !acpi_pm_device_sleep_wake(&bridge->dev, enable))
            return 0;
    struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    if (host)
        acpi_pm_device_sleep_wake(&host->dev, enable);
    return 0;
}

int acpi_pci_run_wake(struct pci_dev *dev, bool enable)
{
    // PME by interrupt needs no firmware help, unless the device may lose
    // power altogether.
    if (dev->pme_interrupt && !dev->runtime_d3cold)
        return 0;
    if (!acpi_pm_device_run_wake(&dev->dev, enable))
        return 0;
    struct pci_dev *bridge = dev;
    while ((bridge = bridge_above(bridge)) != nullptr) {
        if (bridge->pme_interrupt)
            return 0;
        if (!acpi_pm_device_run_wake(&bridge->dev, enable))
            return 0;
    }
    struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
    if (host)
        acpi_pm_device_run_wake(&host->dev, enable);
    return 0;
}

constinit const struct pci_platform_pm_ops acpi_pci_platform_pm = {
    .is_manageable = acpi_pci_power_manageable,
    .set_state = acpi_pci_set_power_state,
    .choose_state = acpi_pci_choose_state,
    .sleep_wake = acpi_pci_sleep_wake,
    .run_wake = acpi_pci_run_wake,
};

// ---- companions --------------------------------------------------------------

bool pci_acpi_bus_match(struct device *dev) { return dev->bus == &pci_bus_type; }

struct acpi_device *acpi_pci_find_companion(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct device *parent = dev->parent;
    struct acpi_device *parent_adev = parent ? ACPI_COMPANION(parent) : nullptr;
    if (!parent_adev)
        return nullptr;
    bool check_children = pci_is_bridge(pci_dev);
    u64 addr = ((u64)PCI_SLOT(pci_dev->devfn) << 16) | PCI_FUNC(pci_dev->devfn);
    return acpi_find_child_device(parent_adev, addr, check_children);
}

void pci_acpi_setup(struct device *dev)
{
    struct pci_dev *pci_dev = to_pci_dev(dev);
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return;
    pci_acpi_add_pm_notifier(adev, pci_dev);
    if (!adev->wakeup.flags.valid)
        return;
    acpi_mark_wakeup_capable(dev, true);
    acpi_pci_sleep_wake(pci_dev, false);
}

void pci_acpi_cleanup(struct device *dev)
{
    struct acpi_device *adev = ACPI_COMPANION(dev);
    if (!adev)
        return;
    pci_acpi_remove_pm_notifier(adev);
    if (adev->wakeup.flags.valid)
        acpi_mark_wakeup_capable(dev, false);
}

struct acpi_bus_type acpi_pci_bus = {
    .list = LIST_HEAD_INIT(acpi_pci_bus.list),
    .name = "PCI",
    .match = pci_acpi_bus_match,
    .find_companion = acpi_pci_find_companion,
    .setup = pci_acpi_setup,
    .cleanup = pci_acpi_cleanup,
};

// ---- firmware labels ----------------------------------------------------------

// e5c937d0-3553-4d7a-9117-ea4d19c3434d, in the byte order _DSM takes.
constexpr u8 device_label_dsm_uuid[16] = {0xD0, 0x37, 0xC9, 0xE5, 0x53, 0x35, 0x7A, 0x4D,
                                          0x91, 0x17, 0xEA, 0x4D, 0x19, 0xC3, 0x43, 0x4D};
constexpr int DEVICE_LABEL_DSM = 0x07;
constexpr int LABEL_REVISION = 0x2;
constexpr size_t LABEL_MAX = 4095; // bytes of text, the newline after

bool device_has_dsm(struct device *dev)
{
    acpi_handle handle = ACPI_HANDLE(dev);
    return handle && acpi_check_dsm(handle, device_label_dsm_uuid, LABEL_REVISION, 1ull << DEVICE_LABEL_DSM);
}

enum acpi_attr_enum { ACPI_ATTR_LABEL_SHOW, ACPI_ATTR_INDEX_SHOW };

ssize_t dsm_get_label(struct device *dev, char *buf, enum acpi_attr_enum attr)
{
    acpi_handle handle = ACPI_HANDLE(dev);
    if (!handle)
        return -1;
    union acpi_object *obj = acpi_evaluate_dsm(handle, device_label_dsm_uuid, LABEL_REVISION,
                                               DEVICE_LABEL_DSM, nullptr);
    if (!obj)
        return -1;
    ssize_t len = -1;
    union acpi_object *tmp = obj->package.elements;
    if (obj->type == ACPI_TYPE_PACKAGE && obj->package.count == 2 && tmp[0].type == ACPI_TYPE_INTEGER &&
        (tmp[1].type == ACPI_TYPE_STRING || tmp[1].type == ACPI_TYPE_BUFFER)) {
        if (attr == ACPI_ATTR_INDEX_SHOW) {
            len = scnprintf(buf, PAGE_SIZE, "%llu\n", (unsigned long long)tmp[0].integer.value);
        } else if (tmp[1].type == ACPI_TYPE_STRING) {
            len = scnprintf(buf, PAGE_SIZE, "%s\n", tmp[1].string.pointer);
        } else {
            // The label is UTF-16 little-endian, up to its first zero unit.
            int n = utf16s_to_utf8s(reinterpret_cast<const char16_t *>(tmp[1].buffer.pointer),
                                    static_cast<int>(tmp[1].buffer.length / 2), UTF16_LITTLE_ENDIAN,
                                    reinterpret_cast<u8 *>(buf), LABEL_MAX);
            buf[n] = '\n';
            len = (ssize_t)n + 1;
        }
    }
    ACPI_FREE(obj);
    return len;
}

ssize_t acpilabel_show(struct device *dev, struct device_attribute *, char *buf)
{
    return dsm_get_label(dev, buf, ACPI_ATTR_LABEL_SHOW);
}

ssize_t acpiindex_show(struct device *dev, struct device_attribute *, char *buf)
{
    return dsm_get_label(dev, buf, ACPI_ATTR_INDEX_SHOW);
}

struct device_attribute acpi_attr_label = {.attr = {.name = "label", .mode = 0444}, .show = acpilabel_show,
                                           .store = nullptr};
struct device_attribute acpi_attr_index = {.attr = {.name = "acpi_index", .mode = 0444},
                                           .show = acpiindex_show, .store = nullptr};

struct attribute *acpi_attributes[] = {&acpi_attr_label.attr, &acpi_attr_index.attr, nullptr};

umode_t acpi_index_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
    struct device *dev = container_of(kobj, struct device, kobj);
    return device_has_dsm(dev) ? attr->mode : 0;
}

const struct attribute_group acpi_attr_group = {
    .name = nullptr, .is_visible = acpi_index_string_exist, .attrs = acpi_attributes, .bin_attrs = nullptr};

// SMBIOS on-board device records.
enum smbios_attr_enum { SMBIOS_ATTR_LABEL_SHOW, SMBIOS_ATTR_INSTANCE_SHOW };

size_t find_smbios_instance_string(struct pci_dev *pdev, char *buf, enum smbios_attr_enum attribute)
{
    const struct dmi_device *dmi = nullptr;
    while ((dmi = dmi_find_device(DMI_DEV_TYPE_DEV_ONBOARD, nullptr, dmi)) != nullptr) {
        auto *donboard = static_cast<const struct dmi_dev_onboard *>(dmi->device_data);
        if (donboard && donboard->bus == pdev->bus->number && donboard->devfn == (int)pdev->devfn) {
            if (buf) {
                if (attribute == SMBIOS_ATTR_INSTANCE_SHOW)
                    return (size_t)scnprintf(buf, PAGE_SIZE, "%d\n", donboard->instance);
                return (size_t)scnprintf(buf, PAGE_SIZE, "%s\n", dmi->name);
            }
            return strlen(dmi->name);
        }
    }
    return 0;
}

umode_t smbios_instance_string_exist(struct kobject *kobj, struct attribute *attr, int)
{
    struct device *dev = container_of(kobj, struct device, kobj);
    return find_smbios_instance_string(to_pci_dev(dev), nullptr, SMBIOS_ATTR_LABEL_SHOW) ? attr->mode : 0;
}

ssize_t smbioslabel_show(struct device *dev, struct device_attribute *, char *buf)
{
    return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_LABEL_SHOW);
}

ssize_t smbiosinstance_show(struct device *dev, struct device_attribute *, char *buf)
{
    return (ssize_t)find_smbios_instance_string(to_pci_dev(dev), buf, SMBIOS_ATTR_INSTANCE_SHOW);
}

struct device_attribute smbios_attr_label = {.attr = {.name = "label", .mode = 0444}, .show = smbioslabel_show,
                                             .store = nullptr};
struct device_attribute smbios_attr_instance = {.attr = {.name = "index", .mode = 0444},
                                                .show = smbiosinstance_show, .store = nullptr};

struct attribute *smbios_attributes[] = {&smbios_attr_label.attr, &smbios_attr_instance.attr, nullptr};

const struct attribute_group smbios_attr_group = {
    .name = nullptr, .is_visible = smbios_instance_string_exist, .attrs = smbios_attributes, .bin_attrs = nullptr};

// IA-PC boot architecture flags of the FADT.
constexpr u16 FADT_NO_MSI = 0x0008;
constexpr u16 FADT_NO_ASPM = 0x0010;

} // namespace

extern "C" {

phys_addr_t acpi_pci_root_get_mcfg_addr(acpi_handle handle)
{
    unsigned long long mcfg_addr;
    if (!handle)
        return 0;
    if (ACPI_FAILURE(acpi_evaluate_integer(handle, "_CBA", nullptr, &mcfg_addr)))
        return 0;
    return (phys_addr_t)mcfg_addr;
}

acpi_status pci_acpi_add_bus_pm_notifier(struct acpi_device *dev, struct pci_bus *pci_bus)
{
    return acpi_add_pm_notifier(dev, pci_acpi_wake_bus, pci_bus);
}

acpi_status pci_acpi_remove_bus_pm_notifier(struct acpi_device *dev)
{
    return acpi_remove_pm_notifier(dev, pci_acpi_wake_bus);
}

acpi_status pci_acpi_add_pm_notifier(struct acpi_device *dev, struct pci_dev *pci_dev)
{
    return acpi_add_pm_notifier(dev, pci_acpi_wake_dev, pci_dev);
}

acpi_status pci_acpi_remove_pm_notifier(struct acpi_device *dev)
{
    return acpi_remove_pm_notifier(dev, pci_acpi_wake_dev);
}

void acpi_pci_add_bus(struct pci_bus *bus)
{
    if (acpi_pci_disabled || !bus->bridge)
        return;
    acpi_pci_slot_enumerate(bus);
    acpiphp_enumerate_slots(bus);
}

void acpi_pci_remove_bus(struct pci_bus *bus)
{
    if (acpi_pci_disabled || !bus->bridge)
        return;
    acpiphp_remove_slots(bus);
    acpi_pci_slot_remove(bus);
}

int pci_create_firmware_label_files(struct pci_dev *pdev)
{
    if (device_has_dsm(&pdev->dev))
        return sysfs_create_group(&pdev->dev.kobj, &acpi_attr_group);
    if (find_smbios_instance_string(pdev, nullptr, SMBIOS_ATTR_LABEL_SHOW))
        return sysfs_create_group(&pdev->dev.kobj, &smbios_attr_group);
    return 0;
}

void pci_remove_firmware_label_files(struct pci_dev *pdev)
{
    if (device_has_dsm(&pdev->dev))
        sysfs_remove_group(&pdev->dev.kobj, &acpi_attr_group);
    else if (find_smbios_instance_string(pdev, nullptr, SMBIOS_ATTR_LABEL_SHOW))
        sysfs_remove_group(&pdev->dev.kobj, &smbios_attr_group);
}

} // extern "C"

namespace {

int __init acpi_pci_init(void)
{
    if (acpi_gbl_FADT.boot_flags & FADT_NO_MSI)
        pr_info("ACPI FADT declares the system doesn't support MSI, so disable it\n");
    if (acpi_gbl_FADT.boot_flags & FADT_NO_ASPM) {
        pr_info("ACPI FADT declares the system doesn't support PCIe ASPM, so disable it\n");
        pcie_no_aspm();
    }
    if (register_acpi_bus_type(&acpi_pci_bus))
        return 0;
    pci_set_platform_pm(&acpi_pci_platform_pm);
    acpi_pci_slot_init();
    acpiphp_init();
    return 0;
}

} // namespace

arch_initcall(acpi_pci_init);
