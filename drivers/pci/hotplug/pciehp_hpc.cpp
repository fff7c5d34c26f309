// The controller side of PCI Express hot plug: commands to Slot Control
// with their completion protocol, the interrupt path that turns Slot Status
// bits into queued events, the polling timer that stands in for it, the
// indicator and power operations, and the link check after power-on.
//
// `ctrl_lock` serialises commands; the interrupt path reads and clears Slot
// Status without it, and meets a command only through `cmd_busy`, which it
// clears (and wakes `queue`) when the controller reports completion.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/time.h>
#include "pciehp.h"

namespace {

// Checked at once, then up to 100 times every 10 ms.
int pcie_poll_cmd(struct controller *ctrl)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    u16 slot_status;
    for (int i = 0;; i++) {
        pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
        if (slot_status & PCI_EXP_SLTSTA_CC) {
            pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
            return 1;
        }
        if (i == 100)
            return 0;
        msleep(10);
    }
}

void pcie_wait_cmd(struct controller *ctrl, bool poll)
{
    unsigned int msecs = pciehp_poll_mode ? 2500 : 1000;
    int rc;

    if (poll) {
        rc = pcie_poll_cmd(ctrl);
    } else {
        // The interrupt path clears cmd_busy when the completion arrives.
        unsigned long deadline = jiffies + msecs_to_jiffies(msecs);
        wait_queue_t wait = {0, current, autoremove_wake_function, LIST_HEAD_INIT(wait.task_list)};
        for (;;) {
            prepare_to_wait(&ctrl->queue, &wait, (int)TASK_UNINTERRUPTIBLE);
            if (!READ_ONCE(ctrl->cmd_busy) || time_after_eq(jiffies, deadline))
                break;
            schedule_timeout((long)(deadline - jiffies));
        }
        finish_wait(&ctrl->queue, &wait);
        rc = !READ_ONCE(ctrl->cmd_busy);
    }
    if (!rc)
        ctrl_dbg(ctrl, "Command not completed in 1000 msec\n");
}

void pcie_write_cmd(struct controller *ctrl, u16 cmd, u16 mask)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    u16 slot_status, slot_ctrl;

    mutex_lock(&ctrl->ctrl_lock);

    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
    if (slot_status & PCI_EXP_SLTSTA_CC) {
        pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_CC);
        if (!ctrl->no_cmd_complete) {
            ctrl_dbg(ctrl, "CMD_COMPLETED not clear after 1 sec\n");
        } else if (!NO_CMD_CMPL(ctrl)) {
            // The assumption came only from the missing power controller,
            // indicators and interlock: this controller does complete.
            ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Need to wait for command completed event\n");
            ctrl->no_cmd_complete = 0;
        } else {
            ctrl_dbg(ctrl, "Unexpected CMD_COMPLETED. Maybe the controller is broken\n");
        }
    }

    pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &slot_ctrl);
    slot_ctrl &= (u16)~mask;
    slot_ctrl |= (u16)(cmd & mask);
    WRITE_ONCE(ctrl->cmd_busy, 1);
    __sync_synchronize();
    pcie_capability_write_word(pdev, PCI_EXP_SLTCTL, slot_ctrl);

    if (!ctrl->no_cmd_complete) {
        bool poll = !((slot_ctrl & PCI_EXP_SLTCTL_HPIE) && (slot_ctrl & PCI_EXP_SLTCTL_CCIE));
        pcie_wait_cmd(ctrl, poll);
    }
    mutex_unlock(&ctrl->ctrl_lock);
}

bool check_link_active(struct controller *ctrl)
{
    u16 lnk_status;
    pcie_capability_read_word(ctrl_dev(ctrl), PCI_EXP_LNKSTA, &lnk_status);
    bool ret = !!(lnk_status & PCI_EXP_LNKSTA_DLLLA);
    if (ret)
        ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
    return ret;
}

void pcie_wait_link_active(struct controller *ctrl)
{
    int timeout = 1000;
    if (check_link_active(ctrl))
        return;
    while (timeout > 0) {
        msleep(10);
        timeout -= 10;
        if (check_link_active(ctrl))
            return;
    }
    ctrl_dbg(ctrl, "Data Link Layer Link Active not %s in 1000 msec\n", "set");
}

bool pci_bus_check_dev(struct pci_bus *bus, int devfn)
{
    u32 l;
    int count = 0;
    int delay = 1000, step = 20;
    bool found = false;
    do {
        found = pci_bus_read_dev_vendor_id(bus, devfn, &l, 0);
        count++;
        if (found)
            break;
        msleep((unsigned int)step);
        delay -= step;
    } while (delay > 0);
    if (count > 1 && pciehp_debug)
        printk(KERN_DEBUG "pci %04x:%02x:%02x.%d id reading try %d times with interval %d ms to get %08x\n",
               pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), count, step, l);
    return found;
}

// Seconds outside 1..60 poll every 2 s.
int poll_seconds(int sec) { return (sec <= 0 || sec > 60) ? 2 : sec; }

void int_poll_timeout(unsigned long data)
{
    auto *ctrl = reinterpret_cast<struct controller *>(data);
    pcie_isr(0, ctrl);
    if (!pciehp_poll_time)
        pciehp_poll_time = 2;
    mod_timer(&ctrl->poll_timer, jiffies + (unsigned long)poll_seconds(pciehp_poll_time) * HZ);
}

void start_int_poll_timer(struct controller *ctrl, int sec)
{
    setup_timer(&ctrl->poll_timer, int_poll_timeout, reinterpret_cast<unsigned long>(ctrl));
    mod_timer(&ctrl->poll_timer, jiffies + (unsigned long)poll_seconds(sec) * HZ);
}

int pciehp_request_irq(struct controller *ctrl)
{
    int retval, irq = ctrl->pcie->irq;
    if (pciehp_poll_mode) {
        start_int_poll_timer(ctrl, 10);
        return 0;
    }
    retval = request_irq((unsigned int)irq, pcie_isr, IRQ_REQ_SHARED, "pciehp", ctrl);
    if (retval)
        ctrl_err(ctrl, "Cannot get irq %d for the hotplug controller\n", irq);
    return retval;
}

void pciehp_free_irq(struct controller *ctrl)
{
    if (pciehp_poll_mode)
        del_timer_sync(&ctrl->poll_timer);
    else
        free_irq((unsigned int)ctrl->pcie->irq, ctrl);
}

void pcie_disable_notification(struct controller *ctrl)
{
    u16 mask = PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE | PCI_EXP_SLTCTL_PFDE |
               PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_DLLSCE;
    pcie_write_cmd(ctrl, 0, mask);
}

int pcie_init_slot(struct controller *ctrl)
{
    auto *slot = static_cast<struct slot *>(kzalloc(sizeof(struct slot), GFP_KERNEL_CTX));
    if (!slot)
        return -ENOMEM;
    slot->wq = alloc_workqueue("pciehp-%u", 0, 0, PSN(ctrl));
    if (!slot->wq) {
        kfree(slot);
        return -ENOMEM;
    }
    slot->ctrl = ctrl;
    mutex_init(&slot->lock);
    mutex_init(&slot->hotplug_lock);
    INIT_DELAYED_WORK(&slot->work, pciehp_queue_pushbutton_work);
    ctrl->slot = slot;
    return 0;
}

void pcie_cleanup_slot(struct controller *ctrl)
{
    struct slot *slot = ctrl->slot;
    cancel_delayed_work(&slot->work);
    destroy_workqueue(slot->wq);
    kfree(slot);
}

void dbg_ctrl(struct controller *ctrl)
{
    struct pci_dev *pdev = ctrl->pcie->port;
    u16 reg16;
    if (!pciehp_debug)
        return;
    ctrl_info(ctrl, "Hotplug Controller:\n");
    ctrl_info(ctrl, "  Seg/Bus/Dev/Func/IRQ : %s IRQ %d\n", pci_name(pdev), pdev->irq);
    ctrl_info(ctrl, "  Vendor ID            : 0x%04x\n", pdev->vendor);
    ctrl_info(ctrl, "  Device ID            : 0x%04x\n", pdev->device);
    ctrl_info(ctrl, "  Subsystem ID         : 0x%04x\n", pdev->subsystem_device);
    ctrl_info(ctrl, "  Subsystem Vendor ID  : 0x%04x\n", pdev->subsystem_vendor);
    ctrl_info(ctrl, "  PCIe Cap offset      : 0x%02x\n", pci_pcie_cap(pdev));
    for (int i = 0; i < DEVICE_COUNT_RESOURCE; i++) {
        if (!pci_resource_len(pdev, i))
            continue;
        ctrl_info(ctrl, "  PCI resource [%d]     : %pR\n", i, &pdev->resource[i]);
    }
    ctrl_info(ctrl, "Slot Capabilities      : 0x%08x\n", ctrl->slot_cap);
    ctrl_info(ctrl, "  Physical Slot Number : %d\n", PSN(ctrl));
    ctrl_info(ctrl, "  Attention Button     : %3s\n", ATTN_BUTTN(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  Power Controller     : %3s\n", POWER_CTRL(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  MRL Sensor           : %3s\n", MRL_SENS(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  Attention Indicator  : %3s\n", ATTN_LED(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  Power Indicator      : %3s\n", PWR_LED(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  Hot-Plug Surprise    : %3s\n", HP_SUPR_RM(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  EMI Present          : %3s\n", EMI(ctrl) ? "yes" : "no");
    ctrl_info(ctrl, "  Command Completed    : %3s\n", NO_CMD_CMPL(ctrl) ? "no" : "yes");
    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &reg16);
    ctrl_info(ctrl, "Slot Status            : 0x%04x\n", reg16);
    pcie_capability_read_word(pdev, PCI_EXP_SLTCTL, &reg16);
    ctrl_info(ctrl, "Slot Control           : 0x%04x\n", reg16);
}

#define FLAG(x, y) (((x) & (y)) ? '+' : '-')

} // namespace

extern "C" {

bool pciehp_check_link_active(struct controller *ctrl) { return check_link_active(ctrl); }

int pciehp_check_link_status(struct controller *ctrl)
{
    struct pci_dev *pdev = ctrl_dev(ctrl);
    bool found;
    u16 lnk_status;

    // The link of a port that reports it is waited for; otherwise the
    // card gets the full second.
    if (ctrl->link_active_reporting)
        pcie_wait_link_active(ctrl);
    else
        msleep(1000);

    // The card's own start-up after the link comes up.
    msleep(100);
    found = pci_bus_check_dev(ctrl->pcie->port->subordinate, PCI_DEVFN(0, 0));

    pcie_capability_read_word(pdev, PCI_EXP_LNKSTA, &lnk_status);
    ctrl_dbg(ctrl, "%s: lnk_status = %x\n", __func__, lnk_status);
    if ((lnk_status & PCI_EXP_LNKSTA_LT) || !(lnk_status & PCI_EXP_LNKSTA_NLW)) {
        ctrl_err(ctrl, "Link Training Error occurs\n");
        return -1;
    }

    pcie_update_link_speed(ctrl->pcie->port->subordinate, lnk_status);
    if (!found)
        return -1;
    return 0;
}

int pciehp_get_attention_status(struct slot *slot, u8 *status)
{
    u16 slot_ctrl;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
    ctrl_dbg(slot->ctrl, "%s: SLOTCTRL %x, value read %x\n", __func__, pci_pcie_cap(ctrl_dev(slot->ctrl)) + PCI_EXP_SLTCTL,
             slot_ctrl);
    switch (slot_ctrl & PCI_EXP_SLTCTL_AIC) {
    case PCI_EXP_SLTCTL_ATTN_IND_ON:
        *status = 1;
        break;
    case PCI_EXP_SLTCTL_ATTN_IND_BLINK:
        *status = 2;
        break;
    case PCI_EXP_SLTCTL_ATTN_IND_OFF:
        *status = 0;
        break;
    default:
        *status = 0xFF;
        break;
    }
    return 0;
}

int pciehp_get_power_status(struct slot *slot, u8 *status)
{
    u16 slot_ctrl;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTCTL, &slot_ctrl);
    *status = (slot_ctrl & PCI_EXP_SLTCTL_PCC) ? 0 : 1;
    return 0;
}

int pciehp_get_latch_status(struct slot *slot, u8 *status)
{
    u16 slot_status;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTSTA, &slot_status);
    *status = !!(slot_status & PCI_EXP_SLTSTA_MRLSS);
    return 0;
}

int pciehp_get_adapter_status(struct slot *slot, u8 *status)
{
    u16 slot_status;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTSTA, &slot_status);
    *status = !!(slot_status & PCI_EXP_SLTSTA_PDS);
    return 0;
}

int pciehp_query_power_fault(struct slot *slot)
{
    u16 slot_status;
    pcie_capability_read_word(ctrl_dev(slot->ctrl), PCI_EXP_SLTSTA, &slot_status);
    return !!(slot_status & PCI_EXP_SLTSTA_PFD);
}

int pciehp_set_attention_status(struct slot *slot, u8 value)
{
    struct controller *ctrl = slot->ctrl;
    u16 slot_cmd;
    if (!ATTN_LED(ctrl))
        return 0;
    switch (value) {
    case 0:
        slot_cmd = PCI_EXP_SLTCTL_ATTN_IND_OFF;
        break;
    case 1:
        slot_cmd = PCI_EXP_SLTCTL_ATTN_IND_ON;
        break;
    case 2:
        slot_cmd = PCI_EXP_SLTCTL_ATTN_IND_BLINK;
        break;
    default:
        return 0;
    }
    pcie_write_cmd(ctrl, slot_cmd, PCI_EXP_SLTCTL_AIC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(ctrl_dev(ctrl)) + PCI_EXP_SLTCTL, slot_cmd);
    return 0;
}

void pciehp_green_led_on(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    if (!PWR_LED(ctrl))
        return;
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_IND_ON, PCI_EXP_SLTCTL_PIC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(ctrl_dev(ctrl)) + PCI_EXP_SLTCTL,
             PCI_EXP_SLTCTL_PWR_IND_ON);
}

void pciehp_green_led_off(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    if (!PWR_LED(ctrl))
        return;
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_IND_OFF, PCI_EXP_SLTCTL_PIC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(ctrl_dev(ctrl)) + PCI_EXP_SLTCTL,
             PCI_EXP_SLTCTL_PWR_IND_OFF);
}

void pciehp_green_led_blink(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    if (!PWR_LED(ctrl))
        return;
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_IND_BLINK, PCI_EXP_SLTCTL_PIC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(ctrl_dev(ctrl)) + PCI_EXP_SLTCTL,
             PCI_EXP_SLTCTL_PWR_IND_BLINK);
}

int pciehp_power_on_slot(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    u16 slot_status;

    // A power fault left over from before would read as a new one.
    pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &slot_status);
    if (slot_status & PCI_EXP_SLTSTA_PFD)
        pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, PCI_EXP_SLTSTA_PFD);
    ctrl->power_fault_detected = 0;

    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_ON, PCI_EXP_SLTCTL_PCC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(pdev) + PCI_EXP_SLTCTL,
             PCI_EXP_SLTCTL_PWR_ON);

    u16 lnk_ctrl;
    pcie_capability_read_word(pdev, PCI_EXP_LNKCTL, &lnk_ctrl);
    lnk_ctrl &= (u16)~PCI_EXP_LNKCTL_LD;
    pcie_capability_write_word(pdev, PCI_EXP_LNKCTL, lnk_ctrl);
    ctrl_dbg(ctrl, "%s: lnk_ctrl = %x\n", __func__, lnk_ctrl);
    return 0;
}

void pciehp_power_off_slot(struct slot *slot)
{
    struct controller *ctrl = slot->ctrl;
    pcie_write_cmd(ctrl, PCI_EXP_SLTCTL_PWR_OFF, PCI_EXP_SLTCTL_PCC);
    ctrl_dbg(ctrl, "%s: SLOTCTRL %x write cmd %x\n", __func__, pci_pcie_cap(ctrl_dev(ctrl)) + PCI_EXP_SLTCTL,
             PCI_EXP_SLTCTL_PWR_OFF);
}

irqreturn_t pcie_isr(int irq, void *dev_id)
{
    auto *ctrl = static_cast<struct controller *>(dev_id);
    struct pci_dev *pdev = ctrl_dev(ctrl);
    struct pci_bus *subordinate = pdev->subordinate;
    struct pci_dev *dev;
    struct slot *slot = ctrl->slot;
    u16 detected, intr_loc;
    (void)irq;

    // Bits may be set again while the ones seen are cleared: collect
    // until a read shows nothing new.
    intr_loc = 0;
    do {
        pcie_capability_read_word(pdev, PCI_EXP_SLTSTA, &detected);
        detected &= (PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC | PCI_EXP_SLTSTA_PDC |
                     PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_DLLSC);
        detected &= (u16)~intr_loc;
        intr_loc |= detected;
        if (!intr_loc)
            return IRQ_NONE;
        if (detected)
            pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, intr_loc);
    } while (detected);

    ctrl_dbg(ctrl, "%s: intr_loc %x\n", __func__, intr_loc);

    if (intr_loc & PCI_EXP_SLTSTA_CC) {
        WRITE_ONCE(ctrl->cmd_busy, 0);
        __sync_synchronize();
        wake_up(&ctrl->queue);
    }

    if (subordinate) {
        list_for_each_entry(dev, &subordinate->devices, bus_list) {
            if (dev->ignore_hotplug) {
                ctrl_dbg(ctrl, "ignoring hotplug event %#06x (%s requested no hotplug)\n", intr_loc, pci_name(dev));
                return IRQ_HANDLED;
            }
        }
    }

    if (!(intr_loc & (u16)~PCI_EXP_SLTSTA_CC))
        return IRQ_HANDLED;

    if (intr_loc & PCI_EXP_SLTSTA_MRLSC)
        pciehp_handle_switch_change(slot);
    if (intr_loc & PCI_EXP_SLTSTA_ABP)
        pciehp_handle_attention_button(slot);
    if (intr_loc & PCI_EXP_SLTSTA_PDC)
        pciehp_handle_presence_change(slot);
    if ((intr_loc & PCI_EXP_SLTSTA_PFD) && !ctrl->power_fault_detected) {
        ctrl->power_fault_detected = 1;
        pciehp_handle_power_fault(slot);
    }
    if (intr_loc & PCI_EXP_SLTSTA_DLLSC)
        pciehp_handle_linkstate_change(slot);
    return IRQ_HANDLED;
}

void pcie_enable_notification(struct controller *ctrl)
{
    u16 cmd, mask;

    cmd = PCI_EXP_SLTCTL_DLLSCE;
    if (ATTN_BUTTN(ctrl))
        cmd |= PCI_EXP_SLTCTL_ABPE;
    else
        cmd |= PCI_EXP_SLTCTL_PDCE;
    if (MRL_SENS(ctrl))
        cmd |= PCI_EXP_SLTCTL_MRLSCE;
    if (!pciehp_poll_mode)
        cmd |= PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE;

    mask = (PCI_EXP_SLTCTL_PDCE | PCI_EXP_SLTCTL_ABPE | PCI_EXP_SLTCTL_MRLSCE | PCI_EXP_SLTCTL_PFDE |
            PCI_EXP_SLTCTL_HPIE | PCI_EXP_SLTCTL_CCIE | PCI_EXP_SLTCTL_DLLSCE);
    pcie_write_cmd(ctrl, cmd, mask);
}

int pciehp_reset_slot(struct slot *slot, int probe)
{
    struct controller *ctrl = slot->ctrl;
    struct pci_dev *pdev = ctrl_dev(ctrl);
    u16 stat_mask = 0, ctrl_mask = 0;

    if (probe)
        return 0;

    if (!ATTN_BUTTN(ctrl)) {
        ctrl_mask |= PCI_EXP_SLTCTL_PDCE;
        stat_mask |= PCI_EXP_SLTSTA_PDC;
    }
    ctrl_mask |= PCI_EXP_SLTCTL_DLLSCE;
    stat_mask |= PCI_EXP_SLTSTA_DLLSC;

    pcie_write_cmd(ctrl, 0, ctrl_mask);
    if (pciehp_poll_mode)
        del_timer_sync(&ctrl->poll_timer);

    pci_reset_bridge_secondary_bus(ctrl->pcie->port);

    pcie_capability_write_word(pdev, PCI_EXP_SLTSTA, stat_mask);
    pcie_write_cmd(ctrl, ctrl_mask, ctrl_mask);
    if (pciehp_poll_mode)
        ctrl->poll_timer.function(ctrl->poll_timer.data);
    return 0;
}

void pcie_shutdown_notification(struct controller *ctrl)
{
    if (ctrl->notification_enabled) {
        pcie_disable_notification(ctrl);
        pciehp_free_irq(ctrl);
        ctrl->notification_enabled = 0;
    }
}

int pcie_init_notification(struct controller *ctrl)
{
    if (pciehp_request_irq(ctrl))
        return -1;
    pcie_enable_notification(ctrl);
    ctrl->notification_enabled = 1;
    return 0;
}

void pciehp_release_ctrl(struct controller *ctrl)
{
    pcie_shutdown_notification(ctrl);
    pcie_cleanup_slot(ctrl);
    kfree(ctrl);
}

struct controller *pcie_init(struct pcie_device *dev)
{
    struct controller *ctrl;
    u32 slot_cap, link_cap;
    struct pci_dev *pdev = dev->port;

    ctrl = static_cast<struct controller *>(kzalloc(sizeof(*ctrl), GFP_KERNEL_CTX));
    if (!ctrl) {
        dev_err(&dev->device, "%s: Out of memory\n", __func__);
        goto abort;
    }
    ctrl->pcie = dev;
    pcie_capability_read_dword(pdev, PCI_EXP_SLTCAP, &slot_cap);
    ctrl->slot_cap = slot_cap;
    mutex_init(&ctrl->ctrl_lock);
    init_waitqueue_head(&ctrl->queue);
    dbg_ctrl(ctrl);

    // A controller without a power controller, indicators or interlock
    // has nothing a command could wait for.
    if (NO_CMD_CMPL(ctrl) ||
        !(POWER_CTRL(ctrl) | ATTN_LED(ctrl) | PWR_LED(ctrl) | EMI(ctrl)))
        ctrl->no_cmd_complete = 1;

    pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &link_cap);
    if (link_cap & PCI_EXP_LNKCAP_DLLLARC) {
        ctrl_dbg(ctrl, "Link Active Reporting supported\n");
        ctrl->link_active_reporting = 1;
    }

    // Nothing pending, nothing notified until the slot is registered.
    pcie_capability_write_word(pdev, PCI_EXP_SLTSTA,
                               PCI_EXP_SLTSTA_ABP | PCI_EXP_SLTSTA_PFD | PCI_EXP_SLTSTA_MRLSC | PCI_EXP_SLTSTA_PDC |
                                   PCI_EXP_SLTSTA_CC | PCI_EXP_SLTSTA_DLLSC);
    pcie_disable_notification(ctrl);

    ctrl_info(ctrl, "Slot #%d AttnBtn%c AttnInd%c PwrInd%c PwrCtrl%c MRL%c Interlock%c NoCompl%c LLActRep%c\n",
              (slot_cap & PCI_EXP_SLTCAP_PSN) >> 19, FLAG(slot_cap, PCI_EXP_SLTCAP_ABP),
              FLAG(slot_cap, PCI_EXP_SLTCAP_AIP), FLAG(slot_cap, PCI_EXP_SLTCAP_PIP),
              FLAG(slot_cap, PCI_EXP_SLTCAP_PCP), FLAG(slot_cap, PCI_EXP_SLTCAP_MRLSP),
              FLAG(slot_cap, PCI_EXP_SLTCAP_EIP), FLAG(slot_cap, PCI_EXP_SLTCAP_NCCS),
              FLAG(link_cap, PCI_EXP_LNKCAP_DLLLARC));

    if (pcie_init_slot(ctrl))
        goto abort_ctrl;
    return ctrl;

abort_ctrl:
    kfree(ctrl);
abort:
    return nullptr;
}

} // extern "C"
