// Configuration-space policy: locking, alignment, error codes, blocking of
// user access during resets, the PCI Express register-presence rules and the
// VPD handshake.  How a register is physically reached is the mechanism's
// business (arch/x86/pci); this file never touches hardware itself.
//
// Lock order: `pci_lock` (interrupts off) outside the mechanism's
// `pci_config_lock`.  Kernel accessors ignore `block_cfg_access`; only the
// user accessors sleep on it.
#include <tovix/export.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/delay.h>
#include <tovix/wait.h>
#include <tovix/bug.h>

extern "C" {
DEFINE_RAW_SPINLOCK(pci_lock);
}

namespace {

DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

constexpr bool misaligned(int pos, int len) { return (len == 2 && (pos & 1)) || (len == 4 && (pos & 3)); }

int bus_read(struct pci_bus *bus, unsigned int devfn, int pos, int len, u32 *out)
{
    if (misaligned(pos, len))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 data = 0;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_lock, flags);
    int res = bus->ops->read(bus, devfn, pos, len, &data);
    *out = data;
    raw_spin_unlock_irqrestore(&pci_lock, flags);
    return res;
}

int bus_write(struct pci_bus *bus, unsigned int devfn, int pos, int len, u32 value)
{
    if (misaligned(pos, len))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_lock, flags);
    int res = bus->ops->write(bus, devfn, pos, len, value);
    raw_spin_unlock_irqrestore(&pci_lock, flags);
    return res;
}

// Entered and left with pci_lock held and interrupts off.
void pci_wait_cfg(struct pci_dev *dev)
{
    wait_queue_t wait = {};
    wait.private_ = current;
    wait.func = default_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    add_wait_queue(&pci_cfg_wait, &wait);
    do {
        set_current_state(TASK_UNINTERRUPTIBLE);
        raw_spin_unlock_irq(&pci_lock);
        schedule();
        raw_spin_lock_irq(&pci_lock);
    } while (dev->block_cfg_access);
    __set_current_state(TASK_RUNNING);
    remove_wait_queue(&pci_cfg_wait, &wait);
}

int user_read(struct pci_dev *dev, int pos, int len, u32 *out)
{
    if (misaligned(pos, len))
        return -EINVAL;
    u32 data = ~0u;
    raw_spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    int ret = dev->bus->ops->read(dev->bus, dev->devfn, pos, len, &data);
    raw_spin_unlock_irq(&pci_lock);
    *out = data;
    return pcibios_err_to_errno(ret);
}

int user_write(struct pci_dev *dev, int pos, int len, u32 value)
{
    if (misaligned(pos, len))
        return -EINVAL;
    raw_spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    int ret = dev->bus->ops->write(dev->bus, dev->devfn, pos, len, value);
    raw_spin_unlock_irq(&pci_lock);
    return pcibios_err_to_errno(ret);
}

// ---- PCI Express register presence

int pcie_cap_version(const struct pci_dev *dev) { return pcie_caps_reg(dev) & PCI_EXP_FLAGS_VERS; }

bool pcie_cap_has_lnkctl(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ENDPOINT || type == PCI_EXP_TYPE_LEG_END || type == PCI_EXP_TYPE_ROOT_PORT ||
           type == PCI_EXP_TYPE_UPSTREAM || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCI_BRIDGE ||
           type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

bool pcie_downstream_port(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM;
}

bool pcie_cap_has_sltctl(const struct pci_dev *dev)
{
    return pcie_downstream_port(dev) && (pcie_caps_reg(dev) & PCI_EXP_FLAGS_SLOT);
}

bool pcie_cap_has_rtctl(const struct pci_dev *dev)
{
    int type = pci_pcie_type(dev);
    return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

bool pcie_capability_reg_implemented(struct pci_dev *dev, int pos)
{
    if (!pci_is_pcie(dev))
        return false;
    switch (pos) {
    case PCI_EXP_FLAGS:
    case PCI_EXP_DEVCAP:
    case PCI_EXP_DEVCTL:
    case PCI_EXP_DEVSTA:
        return true;
    case PCI_EXP_LNKCAP:
    case PCI_EXP_LNKCTL:
    case PCI_EXP_LNKSTA:
        return pcie_cap_has_lnkctl(dev);
    case PCI_EXP_SLTCAP:
    case PCI_EXP_SLTCTL:
    case PCI_EXP_SLTSTA:
        return pcie_cap_has_sltctl(dev);
    case PCI_EXP_RTCTL:
    case PCI_EXP_RTCAP:
    case PCI_EXP_RTSTA:
        return pcie_cap_has_rtctl(dev);
    case PCI_EXP_DEVCAP2:
    case PCI_EXP_DEVCTL2:
    case PCI_EXP_LNKCAP2:
    case PCI_EXP_LNKCTL2:
    case PCI_EXP_LNKSTA2:
        return pcie_cap_version(dev) > 1;
    default:
        return false;
    }
}

// ---- VPD through the PCI 2.2 capability

struct pci_vpd_pci22 {
    struct pci_vpd base;
    struct mutex lock;
    u16 flag;
    bool busy;
    u8 cap;
};

pci_vpd_pci22 *to_vpd22(struct pci_dev *dev) { return container_of(dev->vpd, struct pci_vpd_pci22, base); }

int pci_vpd_pci22_wait(struct pci_dev *dev)
{
    pci_vpd_pci22 *vpd = to_vpd22(dev);
    if (!vpd->busy)
        return 0;
    unsigned long timeout = jiffies + HZ / 20 + 2;
    for (;;) {
        u16 status;
        int ret = pci_user_read_config_word(dev, vpd->cap + PCI_VPD_ADDR, &status);
        if (ret < 0)
            return ret;
        if ((status & PCI_VPD_ADDR_F) == vpd->flag) {
            vpd->busy = false;
            return 0;
        }
        if (time_after(jiffies, timeout)) {
            dev_dbg(&dev->dev, "vpd r/w failed.  This is likely a firmware bug on this device.  Contact the card "
                               "vendor for a firmware update\n");
            return -ETIMEDOUT;
        }
        if (fatal_signal_pending(current))
            return -EINTR;
        if (!cond_resched())
            udelay(10);
    }
}

ssize_t pci_vpd_pci22_read(struct pci_dev *dev, loff_t pos, size_t count, void *arg)
{
    pci_vpd_pci22 *vpd = to_vpd22(dev);
    loff_t end = pos + (loff_t)count;
    u8 *buf = static_cast<u8 *>(arg);
    if (pos < 0 || pos > vpd->base.len || end > vpd->base.len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = pci_vpd_pci22_wait(dev);
    while (ret >= 0 && pos < end) {
        unsigned int skip = pos & 3;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos & ~3));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = PCI_VPD_ADDR_F;
        ret = pci_vpd_pci22_wait(dev);
        if (ret < 0)
            break;
        u32 val;
        ret = pci_user_read_config_dword(dev, vpd->cap + PCI_VPD_DATA, &val);
        if (ret < 0)
            break;
        for (unsigned int i = 0; i < 4; i++, val >>= 8) {
            if (i >= skip) {
                *buf++ = (u8)val;
                if (++pos == end)
                    break;
            }
        }
    }
    mutex_unlock(&vpd->lock);
    return ret < 0 ? ret : (ssize_t)count;
}

ssize_t pci_vpd_pci22_write(struct pci_dev *dev, loff_t pos, size_t count, const void *arg)
{
    pci_vpd_pci22 *vpd = to_vpd22(dev);
    const u8 *buf = static_cast<const u8 *>(arg);
    loff_t end = pos + (loff_t)count;
    if (pos < 0 || (pos & 3) || (count & 3) || end > vpd->base.len)
        return -EINVAL;
    if (mutex_lock_killable(&vpd->lock))
        return -EINTR;
    int ret = pci_vpd_pci22_wait(dev);
    while (ret >= 0 && pos < end) {
        u32 val = (u32)buf[0] | (u32)buf[1] << 8 | (u32)buf[2] << 16 | (u32)buf[3] << 24;
        buf += 4;
        ret = pci_user_write_config_dword(dev, vpd->cap + PCI_VPD_DATA, val);
        if (ret < 0)
            break;
        ret = pci_user_write_config_word(dev, vpd->cap + PCI_VPD_ADDR, (u16)(pos | PCI_VPD_ADDR_F));
        if (ret < 0)
            break;
        vpd->busy = true;
        vpd->flag = 0;
        ret = pci_vpd_pci22_wait(dev);
        if (ret < 0)
            break;
        pos += 4;
    }
    mutex_unlock(&vpd->lock);
    return ret < 0 ? ret : (ssize_t)count;
}

void pci_vpd_pci22_release(struct pci_dev *dev) { kfree(to_vpd22(dev)); }

constinit const struct pci_vpd_ops pci_vpd_pci22_ops = {
    .read = pci_vpd_pci22_read,
    .write = pci_vpd_pci22_write,
    .release = pci_vpd_pci22_release,
};

} // namespace

extern "C" {

int pcibios_err_to_errno(int err)
{
    static constexpr int table[] = {-ENOENT, -ERANGE, -ENOTTY, -ERANGE, -ERANGE, -ENODEV, -EFAULT, -EIO, -ENOSPC};
    if (err <= PCIBIOS_SUCCESSFUL)
        return err;
    if (err >= 0x81 && err <= 0x89)
        return table[err - 0x81];
    return -ERANGE;
}

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 *value)
{
    u32 data;
    int res = bus_read(bus, devfn, pos, 1, &data);
    *value = (u8)data;
    return res;
}
EXPORT_SYMBOL(pci_bus_read_config_byte);

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 *value)
{
    if (misaligned(pos, 2))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    u32 data;
    int res = bus_read(bus, devfn, pos, 2, &data);
    *value = (u16)data;
    return res;
}
EXPORT_SYMBOL(pci_bus_read_config_word);

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 *value)
{
    if (misaligned(pos, 4))
        return PCIBIOS_BAD_REGISTER_NUMBER;
    return bus_read(bus, devfn, pos, 4, value);
}
EXPORT_SYMBOL(pci_bus_read_config_dword);

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int pos, u8 value)
{
    return bus_write(bus, devfn, pos, 1, value);
}
EXPORT_SYMBOL(pci_bus_write_config_byte);

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int pos, u16 value)
{
    return bus_write(bus, devfn, pos, 2, value);
}
EXPORT_SYMBOL(pci_bus_write_config_word);

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int pos, u32 value)
{
    return bus_write(bus, devfn, pos, 4, value);
}
EXPORT_SYMBOL(pci_bus_write_config_dword);

struct pci_ops *pci_bus_set_ops(struct pci_bus *bus, struct pci_ops *ops)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_lock, flags);
    struct pci_ops *old = bus->ops;
    bus->ops = ops;
    raw_spin_unlock_irqrestore(&pci_lock, flags);
    return old;
}

int pci_user_read_config_byte(struct pci_dev *dev, int pos, u8 *val)
{
    u32 data;
    int ret = user_read(dev, pos, 1, &data);
    *val = (u8)data;
    return ret;
}

int pci_user_read_config_word(struct pci_dev *dev, int pos, u16 *val)
{
    if (misaligned(pos, 2))
        return -EINVAL;
    u32 data;
    int ret = user_read(dev, pos, 2, &data);
    *val = (u16)data;
    return ret;
}

int pci_user_read_config_dword(struct pci_dev *dev, int pos, u32 *val) { return user_read(dev, pos, 4, val); }
int pci_user_write_config_byte(struct pci_dev *dev, int pos, u8 val) { return user_write(dev, pos, 1, val); }
int pci_user_write_config_word(struct pci_dev *dev, int pos, u16 val) { return user_write(dev, pos, 2, val); }
int pci_user_write_config_dword(struct pci_dev *dev, int pos, u32 val) { return user_write(dev, pos, 4, val); }

void pci_cfg_access_lock(struct pci_dev *dev)
{
    raw_spin_lock_irq(&pci_lock);
    if (dev->block_cfg_access)
        pci_wait_cfg(dev);
    dev->block_cfg_access = 1;
    raw_spin_unlock_irq(&pci_lock);
}

bool pci_cfg_access_trylock(struct pci_dev *dev)
{
    unsigned long flags;
    bool locked = true;
    raw_spin_lock_irqsave(&pci_lock, flags);
    if (dev->block_cfg_access)
        locked = false;
    else
        dev->block_cfg_access = 1;
    raw_spin_unlock_irqrestore(&pci_lock, flags);
    return locked;
}

void pci_cfg_access_unlock(struct pci_dev *dev)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&pci_lock, flags);
    // An unlock of an unblocked device is a caller's bug; say so, then go on.
    WARN_ON(!dev->block_cfg_access);
    dev->block_cfg_access = 0;
    wake_up_all(&pci_cfg_wait);
    raw_spin_unlock_irqrestore(&pci_lock, flags);
}

int pcie_capability_read_word(struct pci_dev *dev, int pos, u16 *val)
{
    *val = 0;
    if (pos & 1)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    // A Downstream Port without slot registers still has a device behind it
    // as far as callers are concerned: report presence.
    if (pci_is_pcie(dev) && pos == PCI_EXP_SLTSTA && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM)
        *val = PCI_EXP_SLTSTA_PDS;
    return 0;
}

int pcie_capability_read_dword(struct pci_dev *dev, int pos, u32 *val)
{
    *val = 0;
    if (pos & 3)
        return -EINVAL;
    if (pcie_capability_reg_implemented(dev, pos)) {
        int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
        if (ret)
            *val = 0;
        return ret;
    }
    // The Slot Control/Status pair of a slotless Downstream Port: presence in
    // the Status half, as the word read gives.
    if (pci_is_pcie(dev) && pos == PCI_EXP_SLTCTL && pci_pcie_type(dev) == PCI_EXP_TYPE_DOWNSTREAM)
        *val = PCI_EXP_SLTSTA_PDS << 16;
    return 0;
}

int pcie_capability_write_word(struct pci_dev *dev, int pos, u16 val)
{
    if (pos & 1)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_write_dword(struct pci_dev *dev, int pos, u32 val)
{
    if (pos & 3)
        return -EINVAL;
    if (!pcie_capability_reg_implemented(dev, pos))
        return 0;
    return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}

int pcie_capability_clear_and_set_word(struct pci_dev *dev, int pos, u16 clear, u16 set)
{
    u16 val;
    int ret = pcie_capability_read_word(dev, pos, &val);
    if (!ret) {
        val &= ~clear;
        val |= set;
        ret = pcie_capability_write_word(dev, pos, val);
    }
    return ret;
}

int pcie_capability_clear_and_set_dword(struct pci_dev *dev, int pos, u32 clear, u32 set)
{
    u32 val;
    int ret = pcie_capability_read_dword(dev, pos, &val);
    if (!ret) {
        val &= ~clear;
        val |= set;
        ret = pcie_capability_write_dword(dev, pos, val);
    }
    return ret;
}

ssize_t pci_read_vpd(struct pci_dev *dev, loff_t pos, size_t count, void *buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->read(dev, pos, count, buf);
}

ssize_t pci_write_vpd(struct pci_dev *dev, loff_t pos, size_t count, const void *buf)
{
    if (!dev->vpd || !dev->vpd->ops)
        return -ENODEV;
    return dev->vpd->ops->write(dev, pos, count, buf);
}

int pci_vpd_pci22_init(struct pci_dev *dev)
{
    u8 cap = pci_find_capability(dev, PCI_CAP_ID_VPD);
    if (!cap)
        return -ENODEV;
    auto *vpd = static_cast<pci_vpd_pci22 *>(kzalloc(sizeof(pci_vpd_pci22), GFP_ATOMIC_CTX));
    if (!vpd)
        return -ENOMEM;
    vpd->base.len = PCI_VPD_ADDR_MASK + 1;
    vpd->base.ops = &pci_vpd_pci22_ops;
    mutex_init(&vpd->lock);
    vpd->cap = cap;
    vpd->busy = false;
    dev->vpd = &vpd->base;
    return 0;
}

} // extern "C"
