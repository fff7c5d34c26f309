// The configuration-space side of the CompactPCI hot-swap engine: the Hot
// Swap Control/Status register of a slot's function 0, and bringing a
// slot's functions in and out of the PCI core.
//
// INS and EXT clear when written with a one, so every write of the
// register leaves out the event bits it does not mean to clear: turning
// the LED on must not swallow an extraction request the board raised in
// the meantime.
#include <tovix/errno.h>
#include <tovix/pci.h>

#include "cpci_hotplug.h"

namespace {

constexpr u16 HS_EVENTS = HS_CSR_INS | HS_CSR_EXT;

// The register's offset, or 0 when the function has no Hot Swap capability.
int hs_csr_pos(struct slot *slot)
{
    int cap = pci_bus_find_capability(slot->bus, slot->devfn, PCI_CAP_ID_CHSWP);
    return cap ? cap + 2 : 0;
}

bool read_csr(struct slot *slot, int *pos, u16 *csr)
{
    *pos = hs_csr_pos(slot);
    if (!*pos)
        return false;
    return pci_bus_read_config_word(slot->bus, slot->devfn, *pos, csr) == PCIBIOS_SUCCESSFUL;
}

bool write_csr(struct slot *slot, int pos, u16 csr)
{
    return pci_bus_write_config_word(slot->bus, slot->devfn, pos, csr) == PCIBIOS_SUCCESSFUL;
}

} // namespace

u8 cpci_get_attention_status(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return 0;
    return (csr & HS_CSR_LOO) ? 1 : 0;
}

int cpci_set_attention_status(struct slot *slot, int status)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return 0;
    csr &= (u16)~HS_EVENTS;
    if (status)
        csr |= HS_CSR_LOO;
    else
        csr &= (u16)~HS_CSR_LOO;
    return write_csr(slot, pos, csr) ? 1 : 0;
}

u16 cpci_get_hs_csr(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return 0xffff;
    return csr;
}

int cpci_check_and_clear_ins(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr) || csr == 0xffff || !(csr & HS_CSR_INS))
        return 0;
    write_csr(slot, pos, (u16)(csr & ~HS_CSR_EXT));
    return 1;
}

int cpci_check_ext(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr) || csr == 0xffff)
        return 0;
    return (csr & HS_CSR_EXT) ? 1 : 0;
}

int cpci_clear_ext(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return -ENODEV;
    if ((csr & HS_CSR_EXT) && !write_csr(slot, pos, (u16)(csr & ~HS_CSR_INS)))
        return -ENODEV;
    return 0;
}

int cpci_led_on(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return -ENODEV;
    if (!(csr & HS_CSR_LOO)) {
        if (!write_csr(slot, pos, (u16)((csr & ~HS_EVENTS) | HS_CSR_LOO))) {
            cpci_err("%s: Could not set LOO for slot %s\n", cpci_slot_name(slot));
            return -ENODEV;
        }
    }
    return 0;
}

int cpci_led_off(struct slot *slot)
{
    int pos;
    u16 csr;
    if (!read_csr(slot, &pos, &csr))
        return -ENODEV;
    if (csr & HS_CSR_LOO) {
        if (!write_csr(slot, pos, (u16)(csr & ~(HS_EVENTS | HS_CSR_LOO)))) {
            cpci_err("%s: Could not clear LOO for slot %s\n", cpci_slot_name(slot));
            return -ENODEV;
        }
    }
    return 0;
}

int cpci_configure_slot(struct slot *slot)
{
    int ret = 0;
    pci_lock_rescan_remove();
    if (!slot->dev) {
        slot->dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
        if (!slot->dev) {
            pci_scan_slot(slot->bus, (int)PCI_DEVFN(slot->number, 0));
            slot->dev = pci_get_slot(slot->bus, PCI_DEVFN(slot->number, 0));
        }
        if (!slot->dev) {
            cpci_err("%s: Could not find PCI device for slot %02x\n", slot->number);
            ret = -ENODEV;
            goto out;
        }
    }
    {
        struct pci_bus *parent = slot->dev->bus;
        struct pci_dev *dev;
        list_for_each_entry(dev, &parent->devices, bus_list) {
            if (PCI_SLOT(dev->devfn) != slot->number)
                continue;
            if (pci_is_bridge(dev))
                pci_hp_add_bridge(dev);
        }
        // A root bus has no bridge above it whose windows could be sized.
        if (parent->self)
            pci_assign_unassigned_bridge_resources(parent->self);
        else
            pci_assign_unassigned_bus_resources(parent);
        pci_bus_add_devices(parent);
    }
out:
    pci_unlock_rescan_remove();
    return ret;
}

int cpci_unconfigure_slot(struct slot *slot)
{
    if (!slot->dev) {
        cpci_err("%s: No device for slot %02x\n\n", slot->number);
        return -ENODEV;
    }
    pci_lock_rescan_remove();
    for (unsigned int i = 0; i < 8; i++) {
        struct pci_dev *dev = pci_get_slot(slot->bus, PCI_DEVFN(PCI_SLOT(slot->devfn), i));
        if (dev) {
            pci_stop_and_remove_bus_device(dev);
            pci_dev_put(dev);
        }
    }
    pci_dev_put(slot->dev);
    slot->dev = nullptr;
    pci_unlock_rescan_remove();
    return 0;
}
