// Advanced error reporting: the helpers drivers call, the recovery
// protocol that asks every driver below a failing link how to go on, and
// the road by which errors already logged by firmware arrive.
//
// Recovery walks the functions below the link under `pci_bus_sem` (read)
// and calls each driver under its device lock, so a driver's probe or
// remove never runs during its callback.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

#include "../portdrv.h"
#include "aerdrv.h"

extern "C" {

bool pcie_aer_disable;

void pci_no_aer(void) { pcie_aer_disable = true; }

// Native reporting needs the Root Port's error interrupt as a message;
// this system signals none, so only the firmware road exists.
bool pci_aer_available(void) { return false; }

int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
    if (pcie_aer_get_firmware_first(dev))
        return -EIO;
    if (!pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
        return -EIO;
    return pcie_capability_set_word(dev, PCI_EXP_DEVCTL,
                                    PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE |
                                        PCI_EXP_DEVCTL_URRE);
}

int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
    if (pcie_aer_get_firmware_first(dev))
        return -EIO;
    return pcie_capability_clear_word(dev, PCI_EXP_DEVCTL,
                                      PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE |
                                          PCI_EXP_DEVCTL_URRE);
}

int pci_cleanup_aer_uncorrect_error_status(struct pci_dev *dev)
{
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return -EIO;
    u32 status = 0;
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
    if (status)
        pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
    return 0;
}

pci_ers_result_t merge_result(pci_ers_result_t orig, pci_ers_result_t new_)
{
    if (new_ == PCI_ERS_RESULT_NO_AER_DRIVER)
        return PCI_ERS_RESULT_NO_AER_DRIVER;
    if (new_ == PCI_ERS_RESULT_NONE)
        return orig;
    switch (orig) {
    case PCI_ERS_RESULT_CAN_RECOVER:
    case PCI_ERS_RESULT_RECOVERED:
        return new_;
    case PCI_ERS_RESULT_DISCONNECT:
        return new_ == PCI_ERS_RESULT_NEED_RESET ? PCI_ERS_RESULT_NEED_RESET : PCI_ERS_RESULT_DISCONNECT;
    default:
        return orig;
    }
}

} // extern "C"

namespace {

struct aer_broadcast_data {
    pci_channel_state_t state;
    pci_ers_result_t result;
};

const struct pci_error_handlers *driver_err_handler(struct pci_dev *dev)
{
    return dev->driver ? dev->driver->err_handler : nullptr;
}

int report_error_detected(struct pci_dev *dev, void *data)
{
    struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;
    pci_ers_result_t vote;

    device_lock(&dev->dev);
    dev->error_state = result_data->state;
    const struct pci_error_handlers *err_handler = driver_err_handler(dev);
    if (!err_handler || !err_handler->error_detected) {
        if (result_data->state == pci_channel_io_frozen && dev->hdr_type != PCI_HEADER_TYPE_BRIDGE)
            dev_dbg(&dev->dev, "device has %s\n", dev->driver ? "no AER-aware driver" : "no driver");
        // One function nobody can recover keeps its whole subtree from
        // recovery; a bridge speaks only for what lies below it.
        vote = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? PCI_ERS_RESULT_NONE : PCI_ERS_RESULT_NO_AER_DRIVER;
    } else {
        vote = err_handler->error_detected(dev, result_data->state);
    }
    result_data->result = merge_result(result_data->result, vote);
    device_unlock(&dev->dev);
    return 0;
}

int report_mmio_enabled(struct pci_dev *dev, void *data)
{
    struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;
    device_lock(&dev->dev);
    const struct pci_error_handlers *err_handler = driver_err_handler(dev);
    if (err_handler && err_handler->mmio_enabled)
        result_data->result = merge_result(result_data->result, err_handler->mmio_enabled(dev));
    device_unlock(&dev->dev);
    return 0;
}

int report_slot_reset(struct pci_dev *dev, void *data)
{
    struct aer_broadcast_data *result_data = (struct aer_broadcast_data *)data;
    device_lock(&dev->dev);
    const struct pci_error_handlers *err_handler = driver_err_handler(dev);
    if (err_handler && err_handler->slot_reset)
        result_data->result = merge_result(result_data->result, err_handler->slot_reset(dev));
    device_unlock(&dev->dev);
    return 0;
}

int report_resume(struct pci_dev *dev, void *)
{
    device_lock(&dev->dev);
    dev->error_state = pci_channel_io_normal;
    const struct pci_error_handlers *err_handler = driver_err_handler(dev);
    if (err_handler && err_handler->resume)
        err_handler->resume(dev);
    device_unlock(&dev->dev);
    return 0;
}

pci_ers_result_t broadcast_error_message(struct pci_dev *dev, pci_channel_state_t state, const char *error_mesg,
                                         int (*cb)(struct pci_dev *, void *))
{
    struct aer_broadcast_data result_data;

    dev_dbg(&dev->dev, "broadcast %s message\n", error_mesg);
    result_data.state = state;
    result_data.result = cb == report_error_detected ? PCI_ERS_RESULT_CAN_RECOVER : PCI_ERS_RESULT_RECOVERED;

    if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
        // The error concerns the bridge's secondary link: everything below.
        if (cb == report_error_detected)
            dev->error_state = state;
        if (dev->subordinate)
            pci_walk_bus(dev->subordinate, cb, &result_data);
        if (cb == report_resume) {
            pci_cleanup_aer_uncorrect_error_status(dev);
            dev->error_state = pci_channel_io_normal;
        }
    } else {
        // An endpoint's error concerns the link above it: its whole bus.
        pci_walk_bus(dev->bus, cb, &result_data);
    }
    return result_data.result;
}

struct find_aer_service_data {
    struct pcie_port_service_driver *aer_driver;
};

int find_aer_service_iter(struct device *device, void *data)
{
    struct find_aer_service_data *result = (struct find_aer_service_data *)data;
    if (device->bus == &pcie_port_bus_type && device->driver) {
        struct pcie_port_service_driver *service_driver = to_service_driver(device->driver);
        if (service_driver->service == PCIE_PORT_SERVICE_AER) {
            result->aer_driver = service_driver;
            return 1;
        }
    }
    return 0;
}

struct pcie_port_service_driver *find_aer_service(struct pci_dev *dev)
{
    struct find_aer_service_data result = {nullptr};
    device_for_each_child(&dev->dev, &result, find_aer_service_iter);
    return result.aer_driver;
}

pci_ers_result_t default_reset_link(struct pci_dev *dev)
{
    pci_reset_bridge_secondary_bus(dev);
    dev_dbg(&dev->dev, "downstream link has been reset\n");
    return PCI_ERS_RESULT_RECOVERED;
}

pci_ers_result_t reset_link(struct pci_dev *dev)
{
    struct pci_dev *udev = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? dev : dev->bus->self;
    pci_ers_result_t status;

    // A function on a root bus has no link above it to reset.
    if (!udev) {
        dev_dbg(&dev->dev, "no link-reset support at upstream device %s\n", "(root bus)");
        return PCI_ERS_RESULT_DISCONNECT;
    }
    struct pcie_port_service_driver *driver = find_aer_service(udev);
    if (driver && driver->reset_link) {
        status = driver->reset_link(udev);
    } else if (pci_is_pcie(udev) && (pci_pcie_type(udev) == PCI_EXP_TYPE_ROOT_PORT ||
                                     pci_pcie_type(udev) == PCI_EXP_TYPE_DOWNSTREAM)) {
        status = default_reset_link(udev);
    } else {
        dev_dbg(&dev->dev, "no link-reset support at upstream device %s\n", pci_name(udev));
        return PCI_ERS_RESULT_DISCONNECT;
    }
    if (status != PCI_ERS_RESULT_RECOVERED) {
        dev_dbg(&dev->dev, "link reset at upstream device %s failed\n", pci_name(udev));
        return PCI_ERS_RESULT_DISCONNECT;
    }
    return status;
}

} // namespace

extern "C" {

void do_recovery(struct pci_dev *dev, int severity)
{
    pci_channel_state_t state = severity == AER_FATAL ? pci_channel_io_frozen : pci_channel_io_normal;
    pci_ers_result_t status = broadcast_error_message(dev, state, "error_detected", report_error_detected);

    if (severity == AER_FATAL && reset_link(dev) != PCI_ERS_RESULT_RECOVERED)
        goto failed;
    if (status == PCI_ERS_RESULT_CAN_RECOVER)
        status = broadcast_error_message(dev, state, "mmio_enabled", report_mmio_enabled);
    if (status == PCI_ERS_RESULT_NEED_RESET)
        status = broadcast_error_message(dev, state, "slot_reset", report_slot_reset);
    if (status != PCI_ERS_RESULT_RECOVERED)
        goto failed;
    broadcast_error_message(dev, state, "resume", report_resume);
    dev_info(&dev->dev, "AER: Device recovery successful\n");
    return;
failed:
    dev_info(&dev->dev, "AER: Device recovery failed\n");
}

} // extern "C"

// ---- finding the functions that recorded an error (native reports)

namespace {

struct find_source_data {
    struct aer_err_info *e_info;
    bool nosourceid;
};

bool is_error_source(struct pci_dev *dev, struct aer_err_info *e_info, bool nosourceid)
{
    // The source ID names the function directly, unless the Root Port saw
    // several errors; a bus number of 0 makes the ID unusable.
    if (!nosourceid && (PCI_BUS_NUM(e_info->id) != 0)) {
        if (PCI_DEVID(dev->bus->number, dev->devfn) == e_info->id)
            return true;
        if (!e_info->multi_error_valid)
            return false;
    }
    if (!pci_is_enabled(dev))
        return false;
    u16 reg16 = 0;
    pcie_capability_read_word(dev, PCI_EXP_DEVCTL, &reg16);
    if (!(reg16 & (PCI_EXP_DEVCTL_CERE | PCI_EXP_DEVCTL_NFERE | PCI_EXP_DEVCTL_FERE | PCI_EXP_DEVCTL_URRE)))
        return false;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    if (!pos)
        return false;
    u32 status = 0, mask = 0;
    if (e_info->severity == AER_CORRECTABLE) {
        pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &status);
        pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &mask);
    } else {
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &mask);
    }
    return (status & ~mask) != 0;
}

int find_device_iter(struct pci_dev *dev, void *data)
{
    struct find_source_data *d = (struct find_source_data *)data;
    struct aer_err_info *e_info = d->e_info;
    if (!is_error_source(dev, e_info, d->nosourceid))
        return 0;
    if (e_info->error_dev_num >= AER_MAX_MULTI_ERR_DEVICES)
        return 1;
    e_info->dev[e_info->error_dev_num++] = dev;
    return e_info->multi_error_valid ? 0 : 1;
}

void handle_error_source(struct pci_dev *dev, struct aer_err_info *info)
{
    if (info->severity == AER_CORRECTABLE) {
        int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
        if (pos)
            pci_write_config_dword(dev, pos + PCI_ERR_COR_STATUS, info->status);
    } else {
        do_recovery(dev, info->severity);
    }
}

} // namespace

extern "C" {

bool find_source_device(struct pci_dev *parent, struct aer_err_info *e_info, bool nosourceid)
{
    struct find_source_data data = {e_info, nosourceid};
    e_info->error_dev_num = 0;
    int stop = find_device_iter(parent, &data);
    if (!stop && parent->subordinate)
        pci_walk_bus(parent->subordinate, find_device_iter, &data);
    if (!e_info->error_dev_num) {
        dev_dbg(&parent->dev, "can't find device of ID%04x\n", e_info->id);
        return false;
    }
    return true;
}

int get_device_error_info(struct pci_dev *dev, struct aer_err_info *info)
{
    info->status = 0;
    info->tlp_header_valid = 0;
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    // Without the capability there is nothing to read, but still a report.
    if (!pos)
        return 1;
    if (info->severity == AER_CORRECTABLE) {
        pci_read_config_dword(dev, pos + PCI_ERR_COR_STATUS, &info->status);
        pci_read_config_dword(dev, pos + PCI_ERR_COR_MASK, &info->mask);
        if (!(info->status & ~info->mask))
            return 0;
    } else if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || info->severity == AER_NONFATAL) {
        // A fatal error leaves an endpoint's registers unreadable; the
        // link above it still answers.
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &info->status);
        pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_MASK, &info->mask);
        if (!(info->status & ~info->mask))
            return 0;
        u32 cap = 0;
        pci_read_config_dword(dev, pos + PCI_ERR_CAP, &cap);
        info->first_error = PCI_ERR_CAP_FEP(cap);
        if (info->status & AER_LOG_TLP_MASKS) {
            info->tlp_header_valid = 1;
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG, &info->tlp.dw0);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 4, &info->tlp.dw1);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 8, &info->tlp.dw2);
            pci_read_config_dword(dev, pos + PCI_ERR_HEADER_LOG + 12, &info->tlp.dw3);
        }
    }
    return 1;
}

void aer_process_err_devices(struct aer_err_info *e_info)
{
    // Report every source first: recovery may reset them all.
    for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++) {
        if (get_device_error_info(e_info->dev[i], e_info))
            aer_print_error(e_info->dev[i], e_info);
    }
    for (int i = 0; i < e_info->error_dev_num && e_info->dev[i]; i++) {
        if (get_device_error_info(e_info->dev[i], e_info))
            handle_error_source(e_info->dev[i], e_info);
    }
}

} // extern "C"

// ---- the firmware road

namespace {

constexpr unsigned int AER_RECOVER_RING_SIZE = 16;

struct aer_recover_entry {
    u8 bus;
    u8 devfn;
    u16 domain;
    int severity;
    struct aer_capability_regs *regs;
};

// Producers may run in interrupt context on any CPU; the one work item
// consumes.  Both sides take the lock only to move an entry.
struct aer_recover_entry aer_recover_ring[AER_RECOVER_RING_SIZE];
unsigned int aer_recover_head; // next to take
unsigned int aer_recover_count;
DEFINE_SPINLOCK(aer_recover_ring_lock);

bool aer_recover_take(struct aer_recover_entry *entry)
{
    unsigned long flags;
    bool got = false;
    spin_lock_irqsave(&aer_recover_ring_lock, flags);
    if (aer_recover_count) {
        *entry = aer_recover_ring[aer_recover_head];
        aer_recover_head = (aer_recover_head + 1) % AER_RECOVER_RING_SIZE;
        aer_recover_count--;
        got = true;
    }
    spin_unlock_irqrestore(&aer_recover_ring_lock, flags);
    return got;
}

void aer_recover_work_func(struct work_struct *)
{
    struct aer_recover_entry entry;
    while (aer_recover_take(&entry)) {
        struct pci_dev *pdev = pci_get_domain_bus_and_slot(entry.domain, entry.bus, entry.devfn);
        if (!pdev) {
            pr_err("AER recover: Can not find pci_dev for %04x:%02x:%02x:%x\n", entry.domain, entry.bus,
                   PCI_SLOT(entry.devfn), PCI_FUNC(entry.devfn));
            continue;
        }
        cper_print_aer(pdev, entry.severity, entry.regs);
        do_recovery(pdev, entry.severity);
        pci_dev_put(pdev);
    }
}

DECLARE_WORK(aer_recover_work, aer_recover_work_func);

} // namespace

extern "C" {

void aer_recover_queue(int domain, unsigned int bus, unsigned int devfn, int severity,
                       struct aer_capability_regs *aer_regs)
{
    unsigned long flags;
    bool queued = false;

    spin_lock_irqsave(&aer_recover_ring_lock, flags);
    if (aer_recover_count < AER_RECOVER_RING_SIZE) {
        struct aer_recover_entry *entry =
            &aer_recover_ring[(aer_recover_head + aer_recover_count) % AER_RECOVER_RING_SIZE];
        entry->bus = (u8)bus;
        entry->devfn = (u8)devfn;
        entry->domain = (u16)domain;
        entry->severity = severity;
        entry->regs = aer_regs;
        aer_recover_count++;
        queued = true;
    }
    spin_unlock_irqrestore(&aer_recover_ring_lock, flags);

    if (queued)
        schedule_work(&aer_recover_work);
    else
        pr_err("AER recover: Buffer overflow when recovering AER for %04x:%02x:%02x:%x\n", domain, bus,
               PCI_SLOT(devfn), PCI_FUNC(devfn));
}

int cper_severity_to_aer(int cper_severity)
{
    switch (cper_severity) {
    case 0: // recoverable
        return AER_NONFATAL;
    case 1: // fatal
        return AER_FATAL;
    default:
        return AER_CORRECTABLE;
    }
}

} // extern "C"
