// PCI host bridges of the namespace ("PNP0A03", and "PNP0A08" through its
// compatible ID) become root buses: segment and bus range from _SEG, _CRS
// and _BBN, the _OSC negotiation of what the OS supports and controls,
// then the architecture's root scan and the devices' addition.
//
// osc_lock serialises every _OSC evaluation and the two _OSC sets of every
// root.  Attach and detach run under the ACPI scan lock; adding and
// removing PCI devices takes the PCI rescan lock inside it.
#include <tovix/acpi/apei.h>
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/pci.h>
#include <tovix/acpi/kit_rs.h>

#include "internal.h"

namespace {

DEFINE_MUTEX(osc_lock);

char pci_osc_uuid_str[] = "33DB4D5B-1FF7-401C-9657-7441C03DD766";

const char *const pci_osc_support_bit[] = {"ExtendedConfig", "ASPM", "ClockPM", "Segments", "MSI"};
const char *const pci_osc_control_bit[] = {"PCIeHotplug", "SHPCHotplug", "PME", "AER", "PCIeCapability"};

// Names of the set bits of `word`, blank-separated, in an 80-byte buffer.
void decode_osc_bits(acpi_handle handle, const char *msg, u32 word, const char *const *table)
{
    char buf[80];
    int len = 0;
    for (unsigned i = 0; i < 5; i++)
        if (word & (1u << i))
            len += scnprintf(buf + len, sizeof(buf) - len, " %s", table[i]);
    buf[len] = '\0';
    acpi_handle_printk(KERN_INFO, handle, "_OSC: %s [%s]\n", msg, len ? buf + 1 : "");
}

void decode_osc_support(struct acpi_pci_root *root, const char *msg, u32 word)
{
    decode_osc_bits(root->device->handle, msg, word, pci_osc_support_bit);
}

void decode_osc_control(struct acpi_pci_root *root, const char *msg, u32 word)
{
    decode_osc_bits(root->device->handle, msg, word, pci_osc_control_bit);
}

// One _OSC call; *control gets the third dword of the answer.
acpi_status acpi_pci_run_osc(acpi_handle handle, const u32 *capbuf, u32 *retval)
{
    u32 buf[3] = {capbuf[0], capbuf[1], capbuf[2]};
    struct acpi_osc_context context = {pci_osc_uuid_str, 1, {sizeof(buf), buf}, {0, nullptr}};
    acpi_status status = acpi_run_osc(handle, &context);
    if (ACPI_SUCCESS(status)) {
        if (context.ret.length >= 3 * sizeof(u32))
            *retval = static_cast<const u32 *>(context.ret.pointer)[OSC_CONTROL_DWORD];
        else
            status = AE_ERROR;
        kfree(context.ret.pointer);
    }
    return status;
}

// Caller holds osc_lock.
acpi_status acpi_pci_query_osc(struct acpi_pci_root *root, u32 support, u32 *control)
{
    support &= OSC_PCI_SUPPORT_MASKS;
    support |= root->osc_support_set;
    u32 capbuf[3] = {OSC_QUERY_ENABLE, support, (*control & OSC_PCI_CONTROL_MASKS) | root->osc_control_set};
    u32 result;
    acpi_status status = acpi_pci_run_osc(root->device->handle, capbuf, &result);
    if (ACPI_SUCCESS(status)) {
        root->osc_support_set = support;
        *control = result;
    }
    return status;
}

acpi_status acpi_pci_osc_support(struct acpi_pci_root *root, u32 flags)
{
    mutex_lock(&osc_lock);
    u32 dummy = 0;
    acpi_status status = acpi_pci_query_osc(root, flags, &dummy);
    mutex_unlock(&osc_lock);
    return status;
}

// The bus-number range of the bridge's _CRS.
acpi_status get_root_bridge_busnr_callback(struct acpi_resource *resource, void *data)
{
    auto *res = static_cast<struct resource *>(data);
    struct acpi_resource_address64 address;
    if (resource->type != ACPI_RESOURCE_TYPE_ADDRESS16 && resource->type != ACPI_RESOURCE_TYPE_ADDRESS32 &&
        resource->type != ACPI_RESOURCE_TYPE_ADDRESS64)
        return AE_OK;
    if (ACPI_FAILURE(acpi_resource_to_address64(resource, &address)))
        return AE_OK;
    if (address.address_length > 0 && address.resource_type == ACPI_BUS_NUMBER_RANGE) {
        res->start = address.minimum;
        res->end = address.minimum + address.address_length - 1;
        return AE_CTRL_TERMINATE;
    }
    return AE_OK;
}

acpi_status try_get_root_bridge_busnr(acpi_handle handle, struct resource *res)
{
    res->start = ~(resource_size_t)0;
    res->end = ~(resource_size_t)0;
    res->flags = IORESOURCE_BUS;
    acpi_status status = acpi_walk_resources(handle, "_CRS", get_root_bridge_busnr_callback, res);
    if (ACPI_FAILURE(status))
        return status;
    if (res->start == ~(resource_size_t)0)
        return AE_ERROR;
    return AE_OK;
}

// _OSC at attach.  Sets *no_aspm when ASPM must be turned off after the scan.
void negotiate_os_control(struct acpi_pci_root *root, bool *no_aspm)
{
    u32 support = OSC_PCI_SEGMENT_GROUPS_SUPPORT;
    if (pci_ext_cfg_avail())
        support |= OSC_PCI_EXT_CONFIG_SUPPORT;
    if (pcie_aspm_support_enabled())
        support |= OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT;
    // MSI support is not claimed: the system has none.
    decode_osc_support(root, "OS supports", support);
    acpi_status status = acpi_pci_osc_support(root, support);
    if (ACPI_FAILURE(status)) {
        acpi_handle_printk(KERN_INFO, root->device->handle, "_OSC failed (%s); disabling ASPM\n",
                           acpi_format_exception(status));
        *no_aspm = true;
        return;
    }
    if (pcie_ports_disabled) {
        acpi_handle_printk(KERN_INFO, root->device->handle,
                           "PCIe port services disabled; not requesting _OSC control\n");
        return;
    }
    constexpr u32 required = OSC_PCI_EXT_CONFIG_SUPPORT | OSC_PCI_ASPM_SUPPORT | OSC_PCI_CLOCK_PM_SUPPORT |
                             OSC_PCI_MSI_SUPPORT;
    if ((support & required) != required) {
        decode_osc_support(root, "not requesting OS control; OS requires", required);
        return;
    }
}

int acpi_pci_root_add(struct acpi_device *device, const struct acpi_device_id *)
{
    acpi_handle handle = device->handle;
    auto *root = static_cast<struct acpi_pci_root *>(kzalloc(sizeof(struct acpi_pci_root), GFP_KERNEL_CTX));
    if (!root)
        return -ENOMEM;

    int result = 0;
    bool no_aspm = false;
    unsigned long long segment = 0, bus;
    acpi_status status = acpi_evaluate_integer(handle, "_SEG", nullptr, &segment);
    if (ACPI_FAILURE(status) && status != AE_NOT_FOUND) {
        dev_err(&device->dev, "can't evaluate _SEG\n");
        result = -ENODEV;
        goto end;
    }

    root->secondary.flags = IORESOURCE_BUS;
    status = try_get_root_bridge_busnr(handle, &root->secondary);
    if (ACPI_FAILURE(status)) {
        // No range in _CRS: from _BBN to the last bus.
        root->secondary.end = 0xFF;
        dev_warn(&device->dev, "[Firmware Bug]: no secondary bus range in _CRS\n");
        status = acpi_evaluate_integer(handle, "_BBN", nullptr, &bus);
        if (ACPI_SUCCESS(status)) {
            root->secondary.start = bus;
        } else if (status == AE_NOT_FOUND) {
            root->secondary.start = 0;
        } else {
            dev_err(&device->dev, "can't evaluate _BBN\n");
            result = -ENODEV;
            goto end;
        }
    }

    root->device = device;
    root->segment = (u16)(segment & 0xFFFF);
    strlcpy(acpi_device_name(device), "PCI Root Bridge", sizeof(acpi_device_name(device)));
    strlcpy(acpi_device_class(device), "pci_bridge", sizeof(acpi_device_class(device)));
    device->driver_data = root;
    pr_info("ACPI: %s [%s] (domain %04x %pR)\n", acpi_device_name(device), acpi_device_bid(device),
            root->segment, &root->secondary);

    root->mcfg_addr = acpi_pci_root_get_mcfg_addr(handle);
    negotiate_os_control(root, &no_aspm);

    root->bus = pci_acpi_scan_root(root);
    if (!root->bus) {
        dev_err(&device->dev, "Bus %04x:%02x not present in PCI namespace\n", root->segment,
                (unsigned int)root->secondary.start);
        device->driver_data = nullptr;
        result = -ENODEV;
        goto end;
    }
    // Only now: ASPM state set up at boot must stay valid during the scan.
    if (no_aspm)
        pcie_no_aspm();

    pci_acpi_add_bus_pm_notifier(device, root->bus);

    if (system_state != SYSTEM_BOOTING) {
        pcibios_resource_survey_bus(root->bus);
        pci_assign_unassigned_root_bus_resources(root->bus);
    }
    pci_lock_rescan_remove();
    pci_bus_add_devices(root->bus);
    pci_unlock_rescan_remove();
    return 1;

end:
    kfree(root);
    return result;
}

void acpi_pci_root_remove(struct acpi_device *device)
{
    auto *root = static_cast<struct acpi_pci_root *>(acpi_driver_data(device));
    pci_lock_rescan_remove();
    pci_stop_root_bus(root->bus);
    pci_acpi_remove_bus_pm_notifier(device);
    pci_remove_root_bus(root->bus);
    pci_unlock_rescan_remove();
    device->driver_data = nullptr;
    kfree(root);
}

int acpi_pci_root_scan_dependent(struct acpi_device *adev)
{
    // A bus check on the root: its firmware-managed slots may have gained
    // or lost cards.
    acpiphp_check_host_bridge(adev);
    return 0;
}

const struct acpi_device_id root_device_ids[] = {
    {"PNP0A03", 0},
    {"", 0},
};

struct acpi_scan_handler pci_root_handler = {
    .ids = root_device_ids,
    .list_node = LIST_HEAD_INIT(pci_root_handler.list_node),
    .match = nullptr,
    .attach = acpi_pci_root_add,
    .detach = acpi_pci_root_remove,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {.kobj = {},
                .scan_dependent = acpi_pci_root_scan_dependent,
                .notify_online = nullptr,
                .enabled = true,
                .demand_offline = false},
};

int acpi_pci_root_ignore(struct acpi_device *, const struct acpi_device_id *) { return 1; }

struct acpi_scan_handler pci_root_ignored_handler = {
    .ids = root_device_ids,
    .list_node = LIST_HEAD_INIT(pci_root_ignored_handler.list_node),
    .match = nullptr,
    .attach = acpi_pci_root_ignore,
    .detach = nullptr,
    .bind = nullptr,
    .unbind = nullptr,
    .hotplug = {},
};

// An object below a root remembered while walking up to it.
struct acpi_handle_node {
    struct list_head node;
    acpi_handle handle;
};

} // namespace

extern "C" {

bool acpi_is_root_bridge(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device))
        return false;
    return acpi_match_device_ids(device, root_device_ids) == 0;
}

struct acpi_pci_root *acpi_pci_find_root(acpi_handle handle)
{
    struct acpi_device *device;
    if (acpi_bus_get_device(handle, &device) || acpi_match_device_ids(device, root_device_ids))
        return nullptr;
    return static_cast<struct acpi_pci_root *>(acpi_driver_data(device));
}

acpi_status acpi_pci_osc_control_set(acpi_handle handle, u32 *mask, u32 req)
{
    if (!mask)
        return AE_BAD_PARAMETER;
    u32 ctrl = *mask & OSC_PCI_CONTROL_MASKS;
    if ((ctrl & req) != req)
        return AE_TYPE;
    struct acpi_pci_root *root = acpi_pci_find_root(handle);
    if (!root)
        return AE_NOT_EXIST;

    acpi_status status = AE_OK;
    mutex_lock(&osc_lock);
    *mask = ctrl | root->osc_control_set;
    if ((root->osc_control_set & ctrl) == ctrl)
        goto out;
    // Ask until the firmware's answer stops shrinking.
    while (*mask) {
        status = acpi_pci_query_osc(root, root->osc_support_set, mask);
        if (ACPI_FAILURE(status))
            goto out;
        if (ctrl == *mask)
            break;
        decode_osc_control(root, "platform does not support", ctrl & ~(*mask));
        ctrl = *mask;
    }
    if ((ctrl & req) != req) {
        decode_osc_control(root, "not requesting control; platform does not support", req & ~ctrl);
        status = AE_SUPPORT;
        goto out;
    }
    {
        u32 capbuf[3] = {0, root->osc_support_set, ctrl};
        u32 granted;
        status = acpi_pci_run_osc(handle, capbuf, &granted);
        if (ACPI_SUCCESS(status))
            root->osc_control_set = granted;
    }
out:
    mutex_unlock(&osc_lock);
    return status;
}

struct pci_dev *acpi_get_pci_dev(acpi_handle handle)
{
    LIST_HEAD(device_list);
    struct pci_dev *pdev = nullptr;
    struct acpi_handle_node *node, *tmp;
    acpi_handle phandle = handle;
    struct acpi_pci_root *root;

    // Newest first: the list runs from just below the root down to handle.
    while (!acpi_is_root_bridge(phandle)) {
        node = static_cast<struct acpi_handle_node *>(kzalloc(sizeof(*node), GFP_KERNEL_CTX));
        if (!node)
            goto out;
        node->handle = phandle;
        list_add(&node->node, &device_list);
        acpi_handle parent;
        if (ACPI_FAILURE(acpi_get_parent(phandle, &parent)) || parent == ACPI_ROOT_OBJECT || !parent)
            goto out;
        phandle = parent;
    }
    root = acpi_pci_find_root(phandle);
    if (!root || !root->bus)
        goto out;
    {
        struct pci_bus *pbus = root->bus;
        list_for_each_entry(node, &device_list, node) {
            unsigned long long adr;
            if (ACPI_FAILURE(acpi_evaluate_integer(node->handle, "_ADR", nullptr, &adr)))
                break;
            unsigned int devfn = PCI_DEVFN((adr >> 16) & 0x1f, adr & 0x7);
            struct pci_dev *dev = pci_get_slot(pbus, devfn);
            if (!dev)
                break;
            if (node->handle == handle) {
                pdev = dev; // the caller's reference
                break;
            }
            pbus = dev->subordinate;
            pci_dev_put(dev);
            if (!pbus) {
                dev_dbg(&dev->dev, "Not a PCI-to-PCI bridge\n");
                break;
            }
        }
    }
out:
    list_for_each_entry_safe(node, tmp, &device_list, node) kfree(node);
    return pdev;
}

void acpi_pci_root_init(void)
{
    acpi_hest_init();
    if (acpi_pci_disabled) {
        // The legacy scan owns the buses; the host bridge objects are only
        // kept from becoming platform devices, whose copies of the bridge
        // windows would make every BAR below them conflict.
        acpi_scan_add_handler(&pci_root_ignored_handler);
        return;
    }
    pci_acpi_crs_quirks();
    acpi_scan_add_handler_with_hotplug(&pci_root_handler, "pci_root");
}

} // extern "C"
