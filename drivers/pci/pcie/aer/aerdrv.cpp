// The native error-reporting service of Root Ports: the port's error
// interrupt queues {Root Error Status, Error Source Identification} pairs
// in a ring, and a work item finds the functions that recorded each error,
// reports them and runs recovery.  It needs the Root Port's error message
// interrupt, which this system does not signal, so it never registers.
//
// `e_lock` serialises the interrupt handler with the ring reads of the
// bottom half; `rpc_mutex` keeps one bottom half at a time; remove waits
// for the bottom half until the ring is drained.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/moduleparam.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pcieport.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

#include "aerdrv.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "aerdriver."

namespace {

constexpr int AER_ERROR_SOURCES_MAX = 100;

constexpr u32 ROOT_PORT_INTR_ON_MESG_MASK =
    PCI_ERR_ROOT_CMD_COR_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN | PCI_ERR_ROOT_CMD_FATAL_EN;
constexpr u16 SYSTEM_ERROR_INTR_ON_MESG_MASK = PCI_EXP_RTCTL_SECEE | PCI_EXP_RTCTL_SENFEE | PCI_EXP_RTCTL_SEFEE;

bool forceload;
bool nosourceid;

struct aer_err_source {
    unsigned int status;
    unsigned int id;
};

struct aer_rpc {
    struct pcie_device *rpd;
    struct work_struct dpc_handler;
    struct aer_err_source e_sources[AER_ERROR_SOURCES_MAX];
    unsigned short prod_idx;
    unsigned short cons_idx;
    int isr;
    spinlock_t e_lock;
    struct mutex rpc_mutex;
    wait_queue_head_t wait_release;
};

int set_device_error_reporting(struct pci_dev *dev, void *data)
{
    bool enable = *(bool *)data;
    int type = pci_pcie_type(dev);
    if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM) {
        if (enable)
            pci_enable_pcie_error_reporting(dev);
        else
            pci_disable_pcie_error_reporting(dev);
    }
    return 0;
}

void set_downstream_devices_error_reporting(struct pci_dev *dev, bool enable)
{
    set_device_error_reporting(dev, &enable);
    if (dev->subordinate)
        pci_walk_bus(dev->subordinate, set_device_error_reporting, &enable);
}

void aer_enable_rootport(struct aer_rpc *rpc)
{
    struct pci_dev *pdev = rpc->rpd->port;
    int aer_pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
    u16 reg16 = 0;
    u32 reg32 = 0;

    pcie_capability_read_word(pdev, PCI_EXP_DEVSTA, &reg16);
    pcie_capability_write_word(pdev, PCI_EXP_DEVSTA, reg16);
    // Errors are taken as interrupts, not as system errors.
    pcie_capability_clear_word(pdev, PCI_EXP_RTCTL, SYSTEM_ERROR_INTR_ON_MESG_MASK);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_STATUS, reg32);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_COR_STATUS, reg32);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, &reg32);
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_UNCOR_STATUS, reg32);
    set_downstream_devices_error_reporting(pdev, true);
    pci_read_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 |= ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(pdev, aer_pos + PCI_ERR_ROOT_COMMAND, reg32);
}

void aer_disable_rootport(struct aer_rpc *rpc)
{
    struct pci_dev *pdev = rpc->rpd->port;
    int pos = pci_find_ext_capability(pdev, PCI_EXT_CAP_ID_ERR);
    u32 reg32 = 0;

    set_downstream_devices_error_reporting(pdev, false);
    pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 &= ~ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_COMMAND, reg32);
    pci_read_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(pdev, pos + PCI_ERR_ROOT_STATUS, reg32);
}

bool get_e_source(struct aer_rpc *rpc, struct aer_err_source *e_src)
{
    unsigned long flags;
    bool got = false;
    spin_lock_irqsave(&rpc->e_lock, flags);
    if (rpc->prod_idx != rpc->cons_idx) {
        *e_src = rpc->e_sources[rpc->cons_idx];
        rpc->cons_idx = (unsigned short)((rpc->cons_idx + 1) % AER_ERROR_SOURCES_MAX);
        got = true;
    }
    spin_unlock_irqrestore(&rpc->e_lock, flags);
    return got;
}

void aer_isr_one_error(struct pcie_device *p_device, struct aer_err_source *e_src)
{
    struct aer_err_info *e_info = (struct aer_err_info *)kzalloc(sizeof(*e_info), GFP_KERNEL_CTX);
    if (!e_info) {
        dev_dbg(&p_device->port->dev, "Can't allocate mem when processing AER errors\n");
        return;
    }
    if (e_src->status & PCI_ERR_ROOT_COR_RCV) {
        e_info->id = e_src->id & 0xffff;
        e_info->severity = AER_CORRECTABLE;
        e_info->multi_error_valid = !!(e_src->status & PCI_ERR_ROOT_MULTI_COR_RCV);
        aer_print_port_info(p_device->port, e_info);
        if (find_source_device(p_device->port, e_info, nosourceid))
            aer_process_err_devices(e_info);
    }
    if (e_src->status & PCI_ERR_ROOT_UNCOR_RCV) {
        e_info->id = e_src->id >> 16;
        e_info->severity = (e_src->status & PCI_ERR_ROOT_FATAL_RCV) ? AER_FATAL : AER_NONFATAL;
        e_info->multi_error_valid = !!(e_src->status & PCI_ERR_ROOT_MULTI_UNCOR_RCV);
        aer_print_port_info(p_device->port, e_info);
        if (find_source_device(p_device->port, e_info, nosourceid))
            aer_process_err_devices(e_info);
    }
    kfree(e_info);
}

void aer_isr(struct work_struct *work)
{
    struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
    struct aer_err_source e_src;

    mutex_lock(&rpc->rpc_mutex);
    while (get_e_source(rpc, &e_src))
        aer_isr_one_error(rpc->rpd, &e_src);
    mutex_unlock(&rpc->rpc_mutex);
    wake_up(&rpc->wait_release);
}

irqreturn_t aer_irq_handler(int irq, void *context);

void aer_remove(struct pcie_device *dev)
{
    struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(dev);
    if (!rpc)
        return;
    if (rpc->isr)
        free_irq((unsigned int)dev->irq, dev);
    // No producer is left; the bottom half drains the ring.
    while (READ_ONCE(rpc->prod_idx) != READ_ONCE(rpc->cons_idx))
        flush_work(&rpc->dpc_handler);
    flush_work(&rpc->dpc_handler);
    aer_disable_rootport(rpc);
    kfree(rpc);
    set_service_data(dev, nullptr);
}

int aer_probe(struct pcie_device *dev)
{
    if (forceload) {
        dev_dbg(&dev->device, "aerdrv forceload requested.\n");
        dev->port->__aer_firmware_first_valid = 1;
        dev->port->__aer_firmware_first = 0;
    }
    struct aer_rpc *rpc = (struct aer_rpc *)kzalloc(sizeof(*rpc), GFP_KERNEL_CTX);
    if (!rpc) {
        dev_dbg(&dev->device, "alloc rpc failed\n");
        return -ENOMEM;
    }
    spin_lock_init(&rpc->e_lock);
    rpc->rpd = dev;
    INIT_WORK(&rpc->dpc_handler, aer_isr);
    mutex_init(&rpc->rpc_mutex);
    init_waitqueue_head(&rpc->wait_release);
    set_service_data(dev, rpc);

    int status = request_irq((unsigned int)dev->irq, aer_irq_handler, IRQ_REQ_SHARED, "aerdrv", dev);
    if (status) {
        dev_dbg(&dev->device, "request IRQ failed\n");
        aer_remove(dev);
        return status;
    }
    rpc->isr = 1;
    aer_enable_rootport(rpc);
    return 0;
}

pci_ers_result_t aer_root_reset(struct pci_dev *dev)
{
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    u32 reg32 = 0;

    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 &= ~ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32);
    pci_reset_bridge_secondary_bus(dev);
    dev_dbg(&dev->dev, "Root Port link has been reset\n");
    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, &reg32);
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_STATUS, reg32);
    pci_read_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, &reg32);
    reg32 |= ROOT_PORT_INTR_ON_MESG_MASK;
    pci_write_config_dword(dev, pos + PCI_ERR_ROOT_COMMAND, reg32);
    return PCI_ERS_RESULT_RECOVERED;
}

pci_ers_result_t aer_error_detected(struct pci_dev *, pci_channel_state_t) { return PCI_ERS_RESULT_CAN_RECOVER; }

void aer_error_resume(struct pci_dev *dev)
{
    u16 reg16 = 0;
    u32 status = 0, mask = 0;
    pcie_capability_read_word(dev, PCI_EXP_DEVSTA, &reg16);
    pcie_capability_write_word(dev, PCI_EXP_DEVSTA, reg16);
    int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR);
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, &status);
    pci_read_config_dword(dev, pos + PCI_ERR_UNCOR_SEVER, &mask);
    if (dev->error_state == pci_channel_io_normal)
        status &= ~mask; // the non-fatal ones
    else
        status &= mask; // the fatal ones
    pci_write_config_dword(dev, pos + PCI_ERR_UNCOR_STATUS, status);
}

constexpr struct pci_error_handlers aer_error_handlers = [] {
    struct pci_error_handlers h{};
    h.error_detected = aer_error_detected;
    h.resume = aer_error_resume;
    return h;
}();

constinit struct pcie_port_service_driver aerdriver = [] {
    struct pcie_port_service_driver d{};
    d.name = "aer";
    d.port_type = PCI_EXP_TYPE_ROOT_PORT;
    d.service = PCIE_PORT_SERVICE_AER;
    d.probe = aer_probe;
    d.remove = aer_remove;
    d.err_handler = &aer_error_handlers;
    d.reset_link = aer_root_reset;
    return d;
}();

int __init aer_service_init(void)
{
    if (!pci_aer_available() || aer_acpi_firmware_first())
        return -ENXIO;
    return pcie_port_service_register(&aerdriver);
}

irqreturn_t aer_irq_handler(int irq, void *context) { return aer_irq(irq, context); }

} // namespace

module_param(forceload, bool, 0);
module_param(nosourceid, bool, 0);

extern "C" {

irqreturn_t aer_irq(int, void *context)
{
    struct pcie_device *pdev = (struct pcie_device *)context;
    struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(pdev);
    int pos = pci_find_ext_capability(pdev->port, PCI_EXT_CAP_ID_ERR);
    unsigned long flags;
    u32 status = 0, id = 0;

    spin_lock_irqsave(&rpc->e_lock, flags);
    pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, &status);
    if (!(status & (PCI_ERR_ROOT_UNCOR_RCV | PCI_ERR_ROOT_COR_RCV))) {
        spin_unlock_irqrestore(&rpc->e_lock, flags);
        return IRQ_NONE;
    }
    pci_read_config_dword(pdev->port, pos + PCI_ERR_ROOT_ERR_SRC, &id);
    pci_write_config_dword(pdev->port, pos + PCI_ERR_ROOT_STATUS, status);

    // The ring keeps one slot free; a full ring drops the error.
    int next_prod_idx = rpc->prod_idx + 1;
    if (next_prod_idx == AER_ERROR_SOURCES_MAX)
        next_prod_idx = 0;
    if (next_prod_idx != rpc->cons_idx) {
        rpc->e_sources[rpc->prod_idx].status = status;
        rpc->e_sources[rpc->prod_idx].id = id;
        rpc->prod_idx = (unsigned short)next_prod_idx;
    }
    spin_unlock_irqrestore(&rpc->e_lock, flags);
    schedule_work(&rpc->dpc_handler);
    return IRQ_HANDLED;
}

} // extern "C"

device_initcall(aer_service_init);
