// Saving a function's configuration and writing it back, and resetting
// functions and secondary buses.  A reset hides the function from drivers
// and user space while it runs: user configuration access is blocked and
// the device lock held, taken top-down and released bottom-up.
//
// Everything here sleeps; callers are in process context.
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>



namespace {

// The PCI Express control words kept across a reset, in save order.
constexpr int pcie_saved_regs[] = {
    PCI_EXP_DEVCTL, PCI_EXP_LNKCTL, PCI_EXP_SLTCTL, PCI_EXP_RTCTL, PCI_EXP_DEVCTL2, PCI_EXP_LNKCTL2, PCI_EXP_SLTCTL2,
};
constexpr int PCI_EXP_SAVE_REGS = sizeof(pcie_saved_regs) / sizeof(pcie_saved_regs[0]);

struct pci_cap_saved_state *find_saved_cap(struct pci_dev *pci_dev, u16 cap, bool extended)
{
    struct pci_cap_saved_state *tmp;
    hlist_for_each_entry(tmp, &pci_dev->saved_cap_space, next)
    {
        if (tmp->cap.cap_extended == extended && tmp->cap.cap_nr == cap)
            return tmp;
    }
    return nullptr;
}

int save_pcie_state(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return 0;
    struct pci_cap_saved_state *save_state = find_saved_cap(dev, PCI_CAP_ID_EXP, false);
    if (!save_state) {
        dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcie_state");
        return -ENOMEM;
    }
    u16 *cap = reinterpret_cast<u16 *>(&save_state->cap.data[0]);
    for (int i = 0; i < PCI_EXP_SAVE_REGS; i++)
        pcie_capability_read_word(dev, pcie_saved_regs[i], &cap[i]);
    return 0;
}

void restore_pcie_state(struct pci_dev *dev)
{
    struct pci_cap_saved_state *save_state = find_saved_cap(dev, PCI_CAP_ID_EXP, false);
    if (!save_state)
        return;
    u16 *cap = reinterpret_cast<u16 *>(&save_state->cap.data[0]);
    for (int i = 0; i < PCI_EXP_SAVE_REGS; i++)
        pcie_capability_write_word(dev, pcie_saved_regs[i], cap[i]);
}

int save_pcix_state(struct pci_dev *dev)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!pos)
        return 0;
    struct pci_cap_saved_state *save_state = find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
    if (!save_state) {
        dev_err(&dev->dev, "buffer not found in %s\n", "pci_save_pcix_state");
        return -ENOMEM;
    }
    pci_read_config_word(dev, pos + PCI_X_CMD, reinterpret_cast<u16 *>(&save_state->cap.data[0]));
    return 0;
}

void restore_pcix_state(struct pci_dev *dev)
{
    struct pci_cap_saved_state *save_state = find_saved_cap(dev, PCI_CAP_ID_PCIX, false);
    int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
    if (!save_state || !pos)
        return;
    pci_write_config_word(dev, pos + PCI_X_CMD, *reinterpret_cast<u16 *>(&save_state->cap.data[0]));
}

void restore_config_dword(struct pci_dev *pdev, int offset, u32 saved_val, int retry)
{
    u32 val;

    pci_read_config_dword(pdev, offset, &val);
    if (val == saved_val)
        return;
    for (;;) {
        dev_dbg(&pdev->dev, "restoring config space at %#x (was %#x, writing %#x)\n", offset, val, saved_val);
        pci_write_config_dword(pdev, offset, saved_val);
        if (retry-- <= 0)
            return;
        pci_read_config_dword(pdev, offset, &val);
        if (val == saved_val)
            return;
        mdelay(1);
    }
}

void restore_config_space_range(struct pci_dev *pdev, int start, int end, int retry)
{
    for (int index = end; index >= start; index--)
        restore_config_dword(pdev, 4 * index, pdev->saved_config_space[index], retry);
}

void restore_config_space(struct pci_dev *pdev)
{
    if (pdev->hdr_type == PCI_HEADER_TYPE_NORMAL) {
        restore_config_space_range(pdev, 10, 15, 0);
        // The BARs go back before the command register turns decoding on.
        restore_config_space_range(pdev, 4, 9, 10);
        restore_config_space_range(pdev, 0, 3, 0);
    } else {
        restore_config_space_range(pdev, 0, 15, 0);
    }
}

int add_cap_save_buffer(struct pci_dev *dev, u16 cap, bool extended, unsigned int size)
{
    int pos = extended ? pci_find_ext_capability(dev, cap) : pci_find_capability(dev, cap);
    if (!pos)
        return 0;
    struct pci_cap_saved_state *save_state = static_cast<struct pci_cap_saved_state *>(
        kzalloc(sizeof(*save_state) + size, GFP_KERNEL_CTX));
    if (!save_state)
        return -ENOMEM;
    save_state->cap.cap_nr = cap;
    save_state->cap.cap_extended = extended;
    save_state->cap.size = size;
    hlist_add_head(&save_state->next, &dev->saved_cap_space);
    return 0;
}

} // namespace

extern "C" {

struct pci_cap_saved_state *pci_find_saved_cap(struct pci_dev *dev, char cap)
{
    return find_saved_cap(dev, cap, false);
}

struct pci_cap_saved_state *pci_find_saved_ext_cap(struct pci_dev *dev, u16 cap)
{
    return find_saved_cap(dev, cap, true);
}

int pci_add_cap_save_buffer(struct pci_dev *dev, char cap, unsigned int size)
{
    return add_cap_save_buffer(dev, cap, false, size);
}

int pci_add_ext_cap_save_buffer(struct pci_dev *dev, u16 cap, unsigned int size)
{
    return add_cap_save_buffer(dev, cap, true, size);
}

void pci_allocate_cap_save_buffers(struct pci_dev *dev)
{
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_EXP, PCI_EXP_SAVE_REGS * sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI Express save buffer\n");
    if (pci_add_cap_save_buffer(dev, PCI_CAP_ID_PCIX, sizeof(u16)))
        dev_err(&dev->dev, "unable to preallocate PCI-X save buffer\n");
    pci_allocate_vc_save_buffers(dev);
}

void pci_free_cap_save_buffers(struct pci_dev *dev)
{
    struct pci_cap_saved_state *tmp;
    struct hlist_node *n;
    hlist_for_each_entry_safe(tmp, n, &dev->saved_cap_space, next)
    {
        hlist_del(&tmp->next);
        kfree(tmp);
    }
}

int pci_save_state(struct pci_dev *dev)
{
    for (int i = 0; i < 16; i++)
        pci_read_config_dword(dev, i * 4, &dev->saved_config_space[i]);
    dev->state_saved = true;
    int i = save_pcie_state(dev);
    if (i != 0)
        return i;
    i = save_pcix_state(dev);
    if (i != 0)
        return i;
    return pci_save_vc_state(dev);
}
EXPORT_SYMBOL(pci_save_state);

void pci_restore_state(struct pci_dev *dev)
{
    if (!dev->state_saved)
        return;
    restore_pcie_state(dev);
    pci_restore_ats_state(dev);
    pci_restore_vc_state(dev);
    restore_config_space(dev);
    restore_pcix_state(dev);
    pci_restore_iov_state(dev);
    dev->state_saved = false;
}
EXPORT_SYMBOL(pci_restore_state);

struct pci_saved_state *pci_store_saved_state(struct pci_dev *dev)
{
    struct pci_saved_state *state;
    struct pci_cap_saved_state *tmp;
    struct pci_cap_saved_data *cap;
    size_t size;

    if (!dev->state_saved)
        return nullptr;

    size = sizeof(*state) + sizeof(struct pci_cap_saved_data);
    hlist_for_each_entry(tmp, &dev->saved_cap_space, next) size += sizeof(struct pci_cap_saved_data) + tmp->cap.size;

    state = static_cast<struct pci_saved_state *>(kzalloc(size, GFP_KERNEL_CTX));
    if (!state)
        return nullptr;

    memcpy(state->config_space, dev->saved_config_space, sizeof(state->config_space));
    cap = state->cap;
    hlist_for_each_entry(tmp, &dev->saved_cap_space, next)
    {
        size_t len = sizeof(struct pci_cap_saved_data) + tmp->cap.size;
        memcpy(cap, &tmp->cap, len);
        cap = reinterpret_cast<struct pci_cap_saved_data *>(reinterpret_cast<u8 *>(cap) + len);
    }
    // The zeroed record after the last one ends the sequence.
    return state;
}

int pci_load_saved_state(struct pci_dev *dev, struct pci_saved_state *state)
{
    struct pci_cap_saved_data *cap;

    dev->state_saved = false;
    if (!state)
        return 0;

    memcpy(dev->saved_config_space, state->config_space, sizeof(state->config_space));
    cap = state->cap;
    while (cap->size) {
        struct pci_cap_saved_state *tmp = find_saved_cap(dev, cap->cap_nr, cap->cap_extended);
        if (!tmp || tmp->cap.size != cap->size)
            return -EINVAL;
        memcpy(tmp->cap.data, cap->data, tmp->cap.size);
        cap = reinterpret_cast<struct pci_cap_saved_data *>(reinterpret_cast<u8 *>(cap) +
                                                            sizeof(struct pci_cap_saved_data) + cap->size);
    }
    dev->state_saved = true;
    return 0;
}

int pci_load_and_free_saved_state(struct pci_dev *dev, struct pci_saved_state **state)
{
    int ret = pci_load_saved_state(dev, *state);
    kfree(*state);
    *state = nullptr;
    return ret;
}

// ---- waiting for outstanding transactions

} // extern "C"

extern "C" bool pci_wait_for_pending(struct pci_dev *dev, int pos, u16 mask)
{
    for (int i = 0; i < 4; i++) {
        u16 status;
        if (i)
            msleep((1 << (i - 1)) * 100);
        pci_read_config_word(dev, pos, &status);
        if (!(status & mask))
            return true;
    }
    return false;
}


extern "C" bool pci_wait_for_pending_transaction(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev))
        return true;
    return pci_wait_for_pending(dev, pci_pcie_cap(dev) + PCI_EXP_DEVSTA, PCI_EXP_DEVSTA_TRPND);
}

// ---- reset methods, tried in order

namespace {

int pcie_flr(struct pci_dev *dev, int probe)
{
    u32 cap;
    pcie_capability_read_dword(dev, PCI_EXP_DEVCAP, &cap);
    if (!(cap & PCI_EXP_DEVCAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    if (!pci_wait_for_pending_transaction(dev))
        dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
    msleep(100);
    return 0;
}

int pci_af_flr(struct pci_dev *dev, int probe)
{
    int pos = pci_find_capability(dev, PCI_CAP_ID_AF);
    u8 cap;
    if (!pos)
        return -ENOTTY;
    pci_read_config_byte(dev, pos + PCI_AF_CAP, &cap);
    if (!(cap & PCI_AF_CAP_TP) || !(cap & PCI_AF_CAP_FLR))
        return -ENOTTY;
    if (probe)
        return 0;
    // The pending bit sits in the status byte, one above the control byte.
    if (!pci_wait_for_pending(dev, pos + PCI_AF_CTRL, PCI_AF_STATUS_TP << 8))
        dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
    pci_write_config_byte(dev, pos + PCI_AF_CTRL, PCI_AF_CTRL_FLR);
    msleep(100);
    return 0;
}

unsigned int pm_d3_delay(struct pci_dev *dev)
{
    return dev->d3_delay > pci_pm_d3_delay ? dev->d3_delay : pci_pm_d3_delay;
}

int pci_pm_reset(struct pci_dev *dev, int probe)
{
    u16 csr;
    if (!dev->pm_cap)
        return -ENOTTY;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &csr);
    if (csr & PCI_PM_CTRL_NO_SOFT_RESET)
        return -ENOTTY;
    if (probe)
        return 0;
    if (dev->current_state != PCI_D0)
        return -EINVAL;

    csr &= ~PCI_PM_CTRL_STATE_MASK;
    csr |= PCI_D3hot;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    msleep(pm_d3_delay(dev));

    csr &= ~PCI_PM_CTRL_STATE_MASK;
    csr |= PCI_D0;
    pci_write_config_word(dev, dev->pm_cap + PCI_PM_CTRL, csr);
    msleep(pm_d3_delay(dev));
    return 0;
}

int pci_parent_bus_reset(struct pci_dev *dev, int probe)
{
    struct pci_dev *pdev;

    if (pci_is_root_bus(dev->bus) || dev->subordinate || !dev->bus->self)
        return -ENOTTY;
    // Resetting the bus would take the other functions on it down too.
    list_for_each_entry(pdev, &dev->bus->devices, bus_list)
    {
        if (pdev != dev)
            return -ENOTTY;
    }
    if (probe)
        return 0;
    pci_reset_bridge_secondary_bus(dev->bus->self);
    return 0;
}

int __pci_dev_reset(struct pci_dev *dev, int probe)
{
    int rc;
    rc = pci_dev_specific_reset(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pcie_flr(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pci_af_flr(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    rc = pci_pm_reset(dev, probe);
    if (rc != -ENOTTY)
        return rc;
    // A physical slot's reset goes through its hot-plug driver; none here
    // can reset one yet, so it never applies.
    return pci_parent_bus_reset(dev, probe);
}

void pci_dev_lock(struct pci_dev *dev)
{
    pci_cfg_access_lock(dev);
    device_lock(&dev->dev);
}

int pci_dev_trylock(struct pci_dev *dev)
{
    if (pci_cfg_access_trylock(dev)) {
        if (device_trylock(&dev->dev))
            return 1;
        pci_cfg_access_unlock(dev);
    }
    return 0;
}

void pci_dev_unlock(struct pci_dev *dev)
{
    device_unlock(&dev->dev);
    pci_cfg_access_unlock(dev);
}

void reset_notify(struct pci_dev *dev, bool prepare)
{
    const struct pci_error_handlers *err_handler = dev->driver ? dev->driver->err_handler : nullptr;
    if (err_handler && err_handler->reset_notify)
        err_handler->reset_notify(dev, prepare);
}

void pci_dev_save_and_disable(struct pci_dev *dev)
{
    reset_notify(dev, true);
    // The configuration is only readable in D0.
    pci_set_power_state(dev, PCI_D0);
    pci_save_state(dev);
    // Decoding and bus mastering off, INTx masked: the function stops DMA
    // and interrupts before it is reset.
    pci_write_config_word(dev, PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
}

void pci_dev_restore(struct pci_dev *dev)
{
    pci_restore_state(dev);
    reset_notify(dev, false);
}

} // namespace

extern "C" {

void pci_reset_bridge_secondary_bus(struct pci_dev *dev)
{
    u16 ctrl;
    pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctrl);
    ctrl |= PCI_BRIDGE_CTL_BUS_RESET;
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
    // The reset must be held at least 1 ms.
    msleep(2);
    ctrl &= ~PCI_BRIDGE_CTL_BUS_RESET;
    pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctrl);
    // Devices get a second before they must answer configuration cycles.
    msleep(1000);
}

int __pci_reset_function(struct pci_dev *dev)
{
    pci_dev_lock(dev);
    int ret = __pci_dev_reset(dev, 0);
    pci_dev_unlock(dev);
    return ret;
}

int __pci_reset_function_locked(struct pci_dev *dev) { return __pci_dev_reset(dev, 0); }

int pci_probe_reset_function(struct pci_dev *dev) { return __pci_dev_reset(dev, 1); }

int pci_reset_function(struct pci_dev *dev)
{
    int rc = __pci_dev_reset(dev, 1);
    if (rc)
        return rc;
    pci_dev_save_and_disable(dev);
    pci_dev_lock(dev);
    rc = __pci_dev_reset(dev, 0);
    pci_dev_unlock(dev);
    pci_dev_restore(dev);
    return rc;
}

int pci_try_reset_function(struct pci_dev *dev)
{
    int rc = __pci_dev_reset(dev, 1);
    if (rc)
        return rc;
    pci_dev_save_and_disable(dev);
    if (pci_dev_trylock(dev)) {
        rc = __pci_dev_reset(dev, 0);
        pci_dev_unlock(dev);
    } else {
        rc = -EAGAIN;
    }
    pci_dev_restore(dev);
    return rc;
}

} // extern "C"

// ---- whole buses

namespace {

void pci_bus_save_and_disable(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        pci_dev_save_and_disable(dev);
        if (dev->subordinate)
            pci_bus_save_and_disable(dev->subordinate);
    }
}

void pci_bus_restore(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        pci_dev_restore(dev);
        if (dev->subordinate)
            pci_bus_restore(dev->subordinate);
    }
}

void pci_bus_lock(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        pci_dev_lock(dev);
        if (dev->subordinate)
            pci_bus_lock(dev->subordinate);
    }
}

void pci_bus_unlock(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
}

// On failure everything taken so far is released again, innermost first.
int pci_bus_trylock(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list)
    {
        if (!pci_dev_trylock(dev))
            goto unlock;
        if (dev->subordinate) {
            if (!pci_bus_trylock(dev->subordinate)) {
                pci_dev_unlock(dev);
                goto unlock;
            }
        }
    }
    return 1;

unlock:
    list_for_each_entry_continue_reverse(dev, &bus->devices, bus_list)
    {
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
    return 0;
}

int pci_bus_reset(struct pci_bus *bus, int probe)
{
    if (pci_is_root_bus(bus) || !bus->self)
        return -ENOTTY;
    if (probe)
        return 0;
    pci_bus_lock(bus);
    pci_reset_bridge_secondary_bus(bus->self);
    pci_bus_unlock(bus);
    return 0;
}

} // namespace

extern "C" {

int pci_probe_reset_bus(struct pci_bus *bus) { return pci_bus_reset(bus, 1); }

int pci_reset_bus(struct pci_bus *bus)
{
    int rc = pci_bus_reset(bus, 1);
    if (rc)
        return rc;
    pci_bus_save_and_disable(bus);
    rc = pci_bus_reset(bus, 0);
    pci_bus_restore(bus);
    return rc;
}

int pci_try_reset_bus(struct pci_bus *bus)
{
    int rc = pci_bus_reset(bus, 1);
    if (rc)
        return rc;
    pci_bus_save_and_disable(bus);
    if (pci_bus_trylock(bus)) {
            pci_reset_bridge_secondary_bus(bus->self);
        pci_bus_unlock(bus);
    } else {
        rc = -EAGAIN;
    }
    pci_bus_restore(bus);
    return rc;
}

} // extern "C"

// ---- slots: the functions of a bus that belong to one slot, and
// everything below them; the reset itself is the hot-plug driver's

namespace {

bool in_slot(struct pci_dev *dev, struct pci_slot *slot) { return dev->slot && dev->slot == slot; }

void pci_slot_save_and_disable(struct pci_slot *slot)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        pci_dev_save_and_disable(dev);
        if (dev->subordinate)
            pci_bus_save_and_disable(dev->subordinate);
    }
}

void pci_slot_restore(struct pci_slot *slot)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        pci_dev_restore(dev);
        if (dev->subordinate)
            pci_bus_restore(dev->subordinate);
    }
}

void pci_slot_lock(struct pci_slot *slot)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        pci_dev_lock(dev);
        if (dev->subordinate)
            pci_bus_lock(dev->subordinate);
    }
}

void pci_slot_unlock(struct pci_slot *slot)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
}

// On failure everything taken so far is released again, innermost first.
int pci_slot_trylock(struct pci_slot *slot)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        if (!pci_dev_trylock(dev))
            goto unlock;
        if (dev->subordinate && !pci_bus_trylock(dev->subordinate)) {
            pci_dev_unlock(dev);
            goto unlock;
        }
    }
    return 1;

unlock:
    list_for_each_entry_continue_reverse(dev, &slot->bus->devices, bus_list) {
        if (!in_slot(dev, slot))
            continue;
        if (dev->subordinate)
            pci_bus_unlock(dev->subordinate);
        pci_dev_unlock(dev);
    }
    return 0;
}

int pci_reset_hotplug_slot(struct hotplug_slot *hotplug, int probe)
{
    int rc = -ENOTTY;
    if (!hotplug || !hotplug->ops || !try_module_get(hotplug->ops->owner))
        return rc;
    if (hotplug->ops->reset_slot)
        rc = hotplug->ops->reset_slot(hotplug, probe);
    module_put(hotplug->ops->owner);
    return rc;
}

int pci_slot_reset(struct pci_slot *slot, int probe)
{
    if (!slot)
        return -ENOTTY;
    if (probe)
        return pci_reset_hotplug_slot(slot->hotplug, 1);
    pci_slot_lock(slot);
    int rc = pci_reset_hotplug_slot(slot->hotplug, 0);
    pci_slot_unlock(slot);
    return rc;
}

} // namespace

extern "C" {

int pci_probe_reset_slot(struct pci_slot *slot) { return pci_slot_reset(slot, 1); }

int pci_reset_slot(struct pci_slot *slot)
{
    int rc = pci_slot_reset(slot, 1);
    if (rc)
        return rc;
    pci_slot_save_and_disable(slot);
    rc = pci_slot_reset(slot, 0);
    pci_slot_restore(slot);
    return rc;
}

int pci_try_reset_slot(struct pci_slot *slot)
{
    int rc = pci_slot_reset(slot, 1);
    if (rc)
        return rc;
    pci_slot_save_and_disable(slot);
    if (pci_slot_trylock(slot)) {
        rc = pci_reset_hotplug_slot(slot->hotplug, 0);
        pci_slot_unlock(slot);
    } else {
        rc = -EAGAIN;
    }
    pci_slot_restore(slot);
    return rc;
}

// There is no fundamental-reset control on this platform.
int pci_set_pcie_reset_state(struct pci_dev *, enum pcie_reset_state) { return -EINVAL; }

} // extern "C"
