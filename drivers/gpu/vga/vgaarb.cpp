// The VGA arbiter: the list of VGA-class PCI devices, who owns and who has
// locked the legacy VGA ranges, the moves of that decoding between devices,
// the default (boot) device, and /dev/vga_arbiter's text protocol.
//
// vga_lock (interrupts off) guards the device list, ownership, locks and
// counts, and is held over the PCI configuration writes that move the
// decoding; nothing under it sleeps.  vga_user_lock guards the list of open
// files and is taken before vga_lock.  Waiters sleep on the one
// vga_wait_queue and are all woken whenever a lock bit clears or a device
// leaves.
#include <tovix/vgaarb.h>

#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/miscdevice.h>
#include <tovix/notifier.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/pci_regs.h>
#include <tovix/poll.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/x86/setup.h>
#include <tovix/export.h>
#include <uapi/tovix/poll.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

struct vga_device {
    struct list_head list;
    struct pci_dev *pdev;
    unsigned int decodes;
    unsigned int owns;
    unsigned int locks;
    unsigned int io_lock_cnt;
    unsigned int mem_lock_cnt;
    unsigned int io_norm_cnt;
    unsigned int mem_norm_cnt;
    bool bridge_has_one_vga;
    void *cookie;
    void (*irq_set_state)(void *cookie, bool state);
    unsigned int (*set_vga_decode)(void *cookie, bool single);
    // Counts up whenever a decode change drops the card's locks: a file's
    // counts taken before then are void, and its close must not release
    // locks others took since.
    unsigned int lock_epoch;
};

constexpr int MAX_USER_CARDS = 16;

// One card a file has used, with the locks the file holds on it.  A used
// slot holds a PCI reference, so the pointer cannot name another device
// later.
struct vga_arb_user_card {
    struct pci_dev *pdev;
    unsigned int mem_cnt;
    unsigned int io_cnt;
    unsigned int epoch; // the card's lock_epoch when the counts were taken
};

struct vga_arb_private {
    struct list_head list;
    struct pci_dev *target; // holds a PCI reference
    struct vga_arb_user_card cards[MAX_USER_CARDS];
    spinlock_t lock;
};

LIST_HEAD(vga_list);
struct pci_dev *vga_default;
int vga_count;
int vga_decode_count;
bool vga_arbiter_used;
DEFINE_SPINLOCK(vga_lock);
DECLARE_WAIT_QUEUE_HEAD(vga_wait_queue);

LIST_HEAD(vga_user_list);
DEFINE_SPINLOCK(vga_user_lock);

class vga_lock_scope {
public:
    vga_lock_scope() : flags_(_raw_spin_lock_irqsave(&vga_lock.rlock)) {}
    ~vga_lock_scope() { _raw_spin_unlock_irqrestore(&vga_lock.rlock, flags_); }
    vga_lock_scope(const vga_lock_scope &) = delete;
    vga_lock_scope &operator=(const vga_lock_scope &) = delete;

private:
    unsigned long flags_;
};

const char *vga_iostate_to_str(unsigned int iostate)
{
    iostate &= VGA_RSRC_LEGACY_MASK;
    switch (iostate) {
    case VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM:
        return "io+mem";
    case VGA_RSRC_LEGACY_IO:
        return "io";
    case VGA_RSRC_LEGACY_MEM:
        return "mem";
    }
    return "none";
}

// The protocol's resource words.  User space never locks I/O and memory
// apart: "io" and "mem" both mean both.
bool vga_str_to_iostate(const char *buf, unsigned int *io_state)
{
    if (strncmp(buf, "none", 4) == 0) {
        *io_state = VGA_RSRC_NONE;
        return true;
    }
    if (strncmp(buf, "io+mem", 6) == 0 || strncmp(buf, "io", 2) == 0 || strncmp(buf, "mem", 3) == 0) {
        *io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
        return true;
    }
    return false;
}

// vga_lock held.
struct vga_device *vgadev_find(struct pci_dev *pdev)
{
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list) if (pdev == vgadev->pdev) return vgadev;
    return nullptr;
}

void vga_irq_set_state(struct vga_device *vgadev, bool state)
{
    if (vgadev->irq_set_state)
        vgadev->irq_set_state(vgadev->cookie, state);
}

// vga_lock held.  Takes the wanted resources away from every other device
// that owns them and routes them to vgadev; the device that holds a
// conflicting lock, or null once vgadev has them.
struct vga_device *__vga_tryget(struct vga_device *vgadev, unsigned int rsrc)
{
    unsigned int wants, legacy_wants, match;
    struct vga_device *conflict;
    unsigned int pci_bits;
    u32 flags = 0;

    if ((rsrc & VGA_RSRC_NORMAL_IO) && (vgadev->decodes & VGA_RSRC_LEGACY_IO))
        rsrc |= VGA_RSRC_LEGACY_IO;
    if ((rsrc & VGA_RSRC_NORMAL_MEM) && (vgadev->decodes & VGA_RSRC_LEGACY_MEM))
        rsrc |= VGA_RSRC_LEGACY_MEM;

    wants = rsrc & ~vgadev->owns;
    if (!wants)
        goto lock_them;

    legacy_wants = wants & VGA_RSRC_LEGACY_MASK;
    if (!legacy_wants)
        goto enable_them;

    list_for_each_entry(conflict, &vga_list, list) {
        unsigned int lwants = legacy_wants;
        bool change_bridge = false;

        if (vgadev == conflict)
            continue;
        // A bridge forwards the legacy ranges with one bit for both.
        if (vgadev->pdev->bus != conflict->pdev->bus) {
            change_bridge = true;
            lwants = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
        }
        if (conflict->locks & lwants)
            return conflict;

        match = lwants & conflict->owns;
        if (!match)
            continue;
        WARN_ON(conflict->owns & ~conflict->decodes);

        flags = 0;
        pci_bits = 0;
        if (!conflict->bridge_has_one_vga) {
            vga_irq_set_state(conflict, false);
            flags |= PCI_VGA_STATE_CHANGE_DECODES;
            if (match & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
                pci_bits |= PCI_COMMAND_MEMORY;
            if (match & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
                pci_bits |= PCI_COMMAND_IO;
        }
        if (change_bridge)
            flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
        pci_set_vga_state(conflict->pdev, false, pci_bits, flags);
        conflict->owns &= ~match;
        if (match & VGA_RSRC_LEGACY_MEM)
            conflict->owns &= ~VGA_RSRC_NORMAL_MEM;
        if (match & VGA_RSRC_LEGACY_IO)
            conflict->owns &= ~VGA_RSRC_NORMAL_IO;
    }

enable_them:
    flags = 0;
    pci_bits = 0;
    if (!vgadev->bridge_has_one_vga) {
        flags |= PCI_VGA_STATE_CHANGE_DECODES;
        if (wants & (VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_MEM))
            pci_bits |= PCI_COMMAND_MEMORY;
        if (wants & (VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_IO))
            pci_bits |= PCI_COMMAND_IO;
    }
    if (wants & VGA_RSRC_LEGACY_MASK)
        flags |= PCI_VGA_STATE_CHANGE_BRIDGE;
    pci_set_vga_state(vgadev->pdev, true, pci_bits, flags);
    if (!vgadev->bridge_has_one_vga)
        vga_irq_set_state(vgadev, true);
    vgadev->owns |= wants & vgadev->decodes;

lock_them:
    vgadev->locks |= rsrc & VGA_RSRC_LEGACY_MASK;
    if (rsrc & VGA_RSRC_LEGACY_IO)
        vgadev->io_lock_cnt++;
    if (rsrc & VGA_RSRC_LEGACY_MEM)
        vgadev->mem_lock_cnt++;
    if (rsrc & VGA_RSRC_NORMAL_IO)
        vgadev->io_norm_cnt++;
    if (rsrc & VGA_RSRC_NORMAL_MEM)
        vgadev->mem_norm_cnt++;
    return nullptr;
}

// vga_lock held.
void __vga_put(struct vga_device *vgadev, unsigned int rsrc)
{
    unsigned int old_locks = vgadev->locks;

    if ((rsrc & VGA_RSRC_NORMAL_IO) && vgadev->io_norm_cnt > 0) {
        vgadev->io_norm_cnt--;
        if (vgadev->decodes & VGA_RSRC_LEGACY_IO)
            rsrc |= VGA_RSRC_LEGACY_IO;
    }
    if ((rsrc & VGA_RSRC_NORMAL_MEM) && vgadev->mem_norm_cnt > 0) {
        vgadev->mem_norm_cnt--;
        if (vgadev->decodes & VGA_RSRC_LEGACY_MEM)
            rsrc |= VGA_RSRC_LEGACY_MEM;
    }
    if ((rsrc & VGA_RSRC_LEGACY_IO) && vgadev->io_lock_cnt > 0)
        vgadev->io_lock_cnt--;
    if ((rsrc & VGA_RSRC_LEGACY_MEM) && vgadev->mem_lock_cnt > 0)
        vgadev->mem_lock_cnt--;
    if (vgadev->io_lock_cnt == 0)
        vgadev->locks &= ~VGA_RSRC_LEGACY_IO;
    if (vgadev->mem_lock_cnt == 0)
        vgadev->locks &= ~VGA_RSRC_LEGACY_MEM;
    if (old_locks != vgadev->locks)
        wake_up_all(&vga_wait_queue);
}

// vga_lock held.
void vga_update_device_decodes(struct vga_device *vgadev, unsigned int new_decodes)
{
    unsigned int old_decodes = vgadev->decodes;
    unsigned int decodes_removed = old_decodes & ~new_decodes;
    unsigned int decodes_unlocked = vgadev->locks & decodes_removed;

    vgadev->owns &= ~decodes_removed;
    vgadev->decodes = new_decodes;

    pr_info("vgaarb: device changed decodes: PCI:%s,olddecodes=%s,decodes=%s:owns=%s\n", pci_name(vgadev->pdev),
            vga_iostate_to_str(old_decodes), vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns));

    if (decodes_unlocked) {
        vgadev->lock_epoch++;
        if (decodes_unlocked & VGA_RSRC_LEGACY_IO)
            vgadev->io_lock_cnt = 0;
        if (decodes_unlocked & VGA_RSRC_LEGACY_MEM)
            vgadev->mem_lock_cnt = 0;
        __vga_put(vgadev, decodes_unlocked);
    }

    if ((old_decodes & VGA_RSRC_LEGACY_MASK) && !(new_decodes & VGA_RSRC_LEGACY_MASK))
        vga_decode_count--;
    if (!(old_decodes & VGA_RSRC_LEGACY_MASK) && (new_decodes & VGA_RSRC_LEGACY_MASK))
        vga_decode_count++;
    pr_debug("vgaarb: decoding count now is: %d\n", vga_decode_count);
}

// Gives the drivers that registered a decode hook the chance to stop
// decoding the legacy ranges once somebody arbitrates them.
void vga_arbiter_notify_clients()
{
    if (!vga_arbiter_used)
        return;
    vga_lock_scope guard;
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list) {
        bool single = vga_count <= 1;
        if (vgadev->set_vga_decode) {
            unsigned int new_decodes = vgadev->set_vga_decode(vgadev->cookie, single);
            vga_update_device_decodes(vgadev, new_decodes);
        }
    }
}

void vga_check_first_use()
{
    if (!vga_arbiter_used) {
        vga_arbiter_used = true;
        vga_arbiter_notify_clients();
    }
}

// The wait of vga_get in `state`; the queue entry is in place before each
// try, so a release between the try and the sleep still wakes it.
int vga_get_state(struct pci_dev *pdev, unsigned int rsrc, long state, unsigned int *epoch = nullptr)
{
    vga_check_first_use();
    if (!pdev)
        pdev = vga_default_device();
    if (!pdev)
        return 0;

    wait_queue_t wait = {0, get_current(), default_wake_function, LIST_HEAD_INIT(wait.task_list)};
    int rc = 0;
    for (;;) {
        prepare_to_wait(&vga_wait_queue, &wait, static_cast<int>(state));
        struct vga_device *conflict;
        {
            vga_lock_scope guard;
            struct vga_device *vgadev = vgadev_find(pdev);
            if (!vgadev) {
                rc = -ENODEV;
                break;
            }
            conflict = __vga_tryget(vgadev, rsrc);
            if (!conflict && epoch)
                *epoch = vgadev->lock_epoch;
        }
        if (!conflict)
            break;
        if (signal_pending_state(state, current)) {
            rc = -EINTR;
            break;
        }
        schedule();
    }
    finish_wait(&vga_wait_queue, &wait);
    return rc;
}

int vga_tryget_epoch(struct pci_dev *pdev, unsigned int rsrc, unsigned int *epoch)
{
    vga_check_first_use();
    if (!pdev)
        pdev = vga_default_device();
    if (!pdev)
        return 0;
    vga_lock_scope guard;
    struct vga_device *vgadev = vgadev_find(pdev);
    if (!vgadev)
        return -ENODEV;
    if (__vga_tryget(vgadev, rsrc))
        return -EBUSY;
    if (epoch)
        *epoch = vgadev->lock_epoch;
    return 0;
}

// A file's release of locks it counted in `epoch`: false, releasing
// nothing, when the card dropped its locks since (or left the list).
bool vga_put_epoch(struct pci_dev *pdev, unsigned int rsrc, unsigned int epoch)
{
    vga_lock_scope guard;
    struct vga_device *vgadev = vgadev_find(pdev);
    if (!vgadev || vgadev->lock_epoch != epoch)
        return false;
    __vga_put(vgadev, rsrc);
    return true;
}

// Whether any bridge above the device has its VGA forwarding off.
bool vga_bridges_block(struct pci_dev *pdev)
{
    for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (!bridge)
            continue;
        u16 ctl;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &ctl);
        if (!(ctl & PCI_BRIDGE_CTL_VGA))
            return true;
    }
    return false;
}

// vga_lock held.  Whether the new device and the listed ones can be told
// apart by their bridges' VGA forwarding alone.
void vga_arbiter_check_bridge_sharing(struct vga_device *vgadev)
{
    vgadev->bridge_has_one_vga = true;
    if (list_empty(&vga_list))
        return;
    for (struct pci_bus *new_bus = vgadev->pdev->bus; new_bus; new_bus = new_bus->parent) {
        struct pci_dev *new_bridge = new_bus->self;
        struct vga_device *other;
        list_for_each_entry(other, &vga_list, list) {
            struct pci_bus *bus = other->pdev->bus;
            if (bus->self == new_bridge)
                other->bridge_has_one_vga = false;
            for (; bus; bus = bus->parent) {
                if (bus->self && bus->self == vgadev->pdev->bus->self)
                    vgadev->bridge_has_one_vga = false;
            }
        }
    }
}

struct pci_dev *vga_set_default_locked(struct pci_dev *pdev);

bool vga_arbiter_add_pci_device(struct pci_dev *pdev)
{
    if ((pdev->class_ >> 8) != PCI_CLASS_DISPLAY_VGA)
        return false;

    auto *vgadev = static_cast<struct vga_device *>(kzalloc(sizeof(struct vga_device), GFP_KERNEL_CTX));
    if (!vgadev) {
        pr_err("vgaarb: failed to allocate pci device\n");
        return false;
    }
    INIT_LIST_HEAD(&vgadev->list);

    struct pci_dev *old_default = nullptr;
    bool added = false;
    {
        vga_lock_scope guard;
        if (!vgadev_find(pdev)) {
            vgadev->pdev = pdev;
            vgadev->decodes = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM | VGA_RSRC_NORMAL_IO | VGA_RSRC_NORMAL_MEM;
            vga_decode_count++;

            u16 cmd;
            pci_read_config_word(pdev, PCI_COMMAND, &cmd);
            if (cmd & PCI_COMMAND_IO)
                vgadev->owns |= VGA_RSRC_LEGACY_IO;
            if (cmd & PCI_COMMAND_MEMORY)
                vgadev->owns |= VGA_RSRC_LEGACY_MEM;
            if (vga_bridges_block(pdev))
                vgadev->owns = 0;
            // The firmware may leave several cards decoding; the ranges
            // count as the first one's, so that the next lock on another
            // card takes them from it and two locks never coexist.
            struct vga_device *other;
            list_for_each_entry(other, &vga_list, list) vgadev->owns &= ~(other->owns & VGA_RSRC_LEGACY_MASK);

            if (!vga_default && (vgadev->owns & VGA_RSRC_LEGACY_MASK) == VGA_RSRC_LEGACY_MASK) {
                pr_info("vgaarb: setting as boot device: PCI:%s\n", pci_name(pdev));
                old_default = vga_set_default_locked(pdev);
            }

            vga_arbiter_check_bridge_sharing(vgadev);
            list_add(&vgadev->list, &vga_list);
            vga_count++;
            pr_info("vgaarb: device added: PCI:%s,decodes=%s,owns=%s,locks=%s\n", pci_name(pdev),
                    vga_iostate_to_str(vgadev->decodes), vga_iostate_to_str(vgadev->owns),
                    vga_iostate_to_str(vgadev->locks));
            added = true;
        }
    }
    pci_dev_put(old_default);
    if (!added)
        kfree(vgadev);
    return added;
}

bool vga_arbiter_del_pci_device(struct pci_dev *pdev)
{
    struct vga_device *vgadev;
    struct pci_dev *old_default = nullptr;
    {
        vga_lock_scope guard;
        vgadev = vgadev_find(pdev);
        if (!vgadev)
            return false;
        if (vga_default == pdev)
            old_default = vga_set_default_locked(nullptr);
        if (vgadev->decodes & VGA_RSRC_LEGACY_MASK)
            vga_decode_count--;
        list_del(&vgadev->list);
        vga_count--;
        wake_up_all(&vga_wait_queue);
    }
    pci_dev_put(old_default);
    kfree(vgadev);
    return true;
}

// vga_lock held: the new default takes its reference here; the old one's
// is returned for the caller to drop once the lock is gone.
struct pci_dev *vga_set_default_locked(struct pci_dev *pdev)
{
    struct pci_dev *old = vga_default;
    if (old == pdev)
        return nullptr;
    vga_default = pci_dev_get(pdev);
    return old;
}

// ---- /dev/vga_arbiter

// The file's target with a reference of its own for the caller, or null.
struct pci_dev *priv_target(struct vga_arb_private *priv)
{
    unsigned long flags;
    spin_lock_irqsave(&priv->lock, flags);
    struct pci_dev *pdev = pci_dev_get(priv->target);
    spin_unlock_irqrestore(&priv->lock, flags);
    return pdev;
}

// Counts a lock of `io_state` on pdev in its slot of the file; false when
// the card has no slot there.
bool priv_count_lock(struct vga_arb_private *priv, struct pci_dev *pdev, unsigned int io_state,
                     unsigned int epoch)
{
    unsigned long flags;
    bool found = false;
    spin_lock_irqsave(&priv->lock, flags);
    for (auto &uc : priv->cards) {
        if (uc.pdev == pdev) {
            if (uc.epoch != epoch) {
                uc.io_cnt = uc.mem_cnt = 0;
                uc.epoch = epoch;
            }
            if (io_state & VGA_RSRC_LEGACY_IO)
                uc.io_cnt++;
            if (io_state & VGA_RSRC_LEGACY_MEM)
                uc.mem_cnt++;
            found = true;
            break;
        }
    }
    spin_unlock_irqrestore(&priv->lock, flags);
    return found;
}

bool priv_has_slot(struct vga_arb_private *priv, struct pci_dev *pdev)
{
    unsigned long flags;
    bool found = false;
    spin_lock_irqsave(&priv->lock, flags);
    for (auto &uc : priv->cards)
        found |= uc.pdev == pdev;
    spin_unlock_irqrestore(&priv->lock, flags);
    return found;
}

ssize_t vga_arb_read(struct file *file, char *buf, size_t count, loff_t *)
{
    auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
    char lbuf[128];
    int len;

    struct pci_dev *pdev = priv_target(priv);
    {
        vga_lock_scope guard;
        struct vga_device *vgadev = pdev ? vgadev_find(pdev) : nullptr;
        if (!vgadev)
            len = snprintf(lbuf, sizeof(lbuf), "invalid");
        else
            len = snprintf(lbuf, sizeof(lbuf), "count:%d,PCI:%s,decodes=%s,owns=%s,locks=%s(%u:%u)\n",
                           vga_decode_count, pci_name(pdev), vga_iostate_to_str(vgadev->decodes),
                           vga_iostate_to_str(vgadev->owns), vga_iostate_to_str(vgadev->locks),
                           vgadev->io_lock_cnt, vgadev->mem_lock_cnt);
    }
    pci_dev_put(pdev);
    if (len < 0)
        return len;
    size_t n = static_cast<size_t>(len) < count ? static_cast<size_t>(len) : count;
    if (copy_to_user(buf, lbuf, n))
        return -EFAULT;
    return static_cast<ssize_t>(n);
}

// "lock ": the wait ends on the resources, on the target's removal, or on
// a fatal signal, so a file that waits crosswise with another can still be
// killed.
ssize_t vga_arb_cmd_lock(struct vga_arb_private *priv, const char *arg, bool wait)
{
    unsigned int io_state;
    if (!vga_str_to_iostate(arg, &io_state))
        return -EPROTO;
    if (wait && io_state == VGA_RSRC_NONE)
        return -EPROTO;
    struct pci_dev *pdev = priv_target(priv);
    if (!pdev)
        return -ENODEV;
    ssize_t rc = 0;
    unsigned int epoch = 0;
    // A lock the file could not count would outlive its close.
    if (!priv_has_slot(priv, pdev))
        rc = -ENOMEM;
    else if (wait)
        rc = vga_get_state(pdev, io_state, TASK_KILLABLE, &epoch);
    else
        rc = vga_tryget_epoch(pdev, io_state, &epoch);
    if (rc == 0 && !priv_count_lock(priv, pdev, io_state, epoch)) {
        vga_put(pdev, io_state);
        rc = -ENOMEM;
    }
    pci_dev_put(pdev);
    return rc;
}

ssize_t vga_arb_cmd_unlock(struct vga_arb_private *priv, const char *arg)
{
    unsigned int io_state;
    if (strncmp(arg, "all", 3) == 0)
        io_state = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;
    else if (!vga_str_to_iostate(arg, &io_state))
        return -EPROTO;
    struct pci_dev *pdev = priv_target(priv);
    if (!pdev)
        return -ENODEV;

    ssize_t rc = -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&priv->lock, flags);
    for (auto &uc : priv->cards) {
        if (uc.pdev != pdev)
            continue;
        if ((io_state & VGA_RSRC_LEGACY_IO) && uc.io_cnt == 0)
            break;
        if ((io_state & VGA_RSRC_LEGACY_MEM) && uc.mem_cnt == 0)
            break;
        // Counts from before the card dropped its locks hold nothing.
        if (io_state && !vga_put_epoch(pdev, io_state, uc.epoch)) {
            uc.io_cnt = uc.mem_cnt = 0;
            break;
        }
        if (io_state & VGA_RSRC_LEGACY_IO)
            uc.io_cnt--;
        if (io_state & VGA_RSRC_LEGACY_MEM)
            uc.mem_cnt--;
        rc = 0;
        break;
    }
    spin_unlock_irqrestore(&priv->lock, flags);
    pci_dev_put(pdev);
    return rc;
}

ssize_t vga_arb_cmd_target(struct vga_arb_private *priv, const char *arg)
{
    struct pci_dev *pdev;
    if (strncmp(arg, "default", 7) == 0) {
        vga_lock_scope guard;
        pdev = pci_dev_get(vga_default);
    } else {
        unsigned int domain, bus, devfn_dev, func;
        if (sscanf(arg, "PCI:%x:%x:%x.%x", &domain, &bus, &devfn_dev, &func) != 4)
            return -EPROTO;
        unsigned int devfn = PCI_DEVFN(devfn_dev, func);
        pdev = pci_get_domain_bus_and_slot(static_cast<int>(domain), bus, devfn);
        if (!pdev) {
            pr_err("vgaarb: invalid PCI address %x:%x:%x\n", domain, bus, devfn);
            return -ENODEV;
        }
    }
    bool listed;
    {
        vga_lock_scope guard;
        listed = pdev && vgadev_find(pdev);
    }
    if (!listed) {
        pr_err("vgaarb: this pci device is not a vga device\n");
        pci_dev_put(pdev);
        return -ENODEV;
    }

    ssize_t rc = 0;
    struct pci_dev *old_target;
    unsigned long flags;
    spin_lock_irqsave(&priv->lock, flags);
    old_target = priv->target;
    priv->target = pdev; // our reference passes to the file
    struct vga_arb_user_card *free_slot = nullptr;
    bool found = false;
    for (auto &uc : priv->cards) {
        if (uc.pdev == pdev) {
            found = true;
            break;
        }
        if (!uc.pdev && !free_slot)
            free_slot = &uc;
    }
    if (!found) {
        if (free_slot) {
            free_slot->pdev = pci_dev_get(pdev);
            free_slot->io_cnt = 0;
            free_slot->mem_cnt = 0;
        } else {
            rc = -ENOMEM;
        }
    }
    spin_unlock_irqrestore(&priv->lock, flags);
    pci_dev_put(old_target);
    if (rc == -ENOMEM)
        pr_err("vgaarb: maximum user cards (%d) number reached!\n", MAX_USER_CARDS);
    return rc;
}

ssize_t vga_arb_cmd_decodes(struct vga_arb_private *priv, const char *arg)
{
    unsigned int io_state;
    if (!vga_str_to_iostate(arg, &io_state))
        return -EPROTO;
    struct pci_dev *pdev = priv_target(priv);
    if (!pdev)
        return -ENODEV;
    {
        vga_lock_scope guard;
        struct vga_device *vgadev = vgadev_find(pdev);
        // A kernel driver that decides its device's decoding wins.
        if (vgadev && !vgadev->set_vga_decode)
            vga_update_device_decodes(vgadev, io_state & VGA_RSRC_LEGACY_MASK);
    }
    pci_dev_put(pdev);
    return 0;
}

ssize_t vga_arb_write(struct file *file, const char *buf, size_t count, loff_t *)
{
    auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
    if (count >= SIZE_MAX / 2)
        return -ENOMEM;
    auto *kbuf = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL_CTX));
    if (!kbuf)
        return -ENOMEM;
    if (copy_from_user(kbuf, buf, count)) {
        kfree(kbuf);
        return -EFAULT;
    }
    kbuf[count] = '\0';

    ssize_t rc;
    if (strncmp(kbuf, "lock ", 5) == 0)
        rc = vga_arb_cmd_lock(priv, kbuf + 5, true);
    else if (strncmp(kbuf, "unlock ", 7) == 0)
        rc = vga_arb_cmd_unlock(priv, kbuf + 7);
    else if (strncmp(kbuf, "trylock ", 8) == 0)
        rc = vga_arb_cmd_lock(priv, kbuf + 8, false);
    else if (strncmp(kbuf, "target ", 7) == 0)
        rc = vga_arb_cmd_target(priv, kbuf + 7);
    else if (strncmp(kbuf, "decodes ", 8) == 0)
        rc = vga_arb_cmd_decodes(priv, kbuf + 8);
    else
        rc = -EPROTO;
    kfree(kbuf);
    return rc == 0 ? static_cast<ssize_t>(count) : rc;
}

unsigned int vga_arb_fpoll(struct file *file, poll_table *wait)
{
    poll_wait(file, &vga_wait_queue, wait);
    return POLLIN;
}

int vga_arb_open(struct inode *, struct file *file)
{
    auto *priv = static_cast<struct vga_arb_private *>(kzalloc(sizeof(struct vga_arb_private), GFP_KERNEL_CTX));
    if (!priv)
        return -ENOMEM;
    spin_lock_init(&priv->lock);
    INIT_LIST_HEAD(&priv->list);
    file->private_data = priv;

    {
        vga_lock_scope guard;
        priv->target = pci_dev_get(vga_default);
    }
    priv->cards[0].pdev = pci_dev_get(priv->target);

    unsigned long flags;
    spin_lock_irqsave(&vga_user_lock, flags);
    list_add(&priv->list, &vga_user_list);
    spin_unlock_irqrestore(&vga_user_lock, flags);
    return 0;
}

int vga_arb_release(struct inode *, struct file *file)
{
    auto *priv = static_cast<struct vga_arb_private *>(file->private_data);
    unsigned long flags;
    spin_lock_irqsave(&vga_user_lock, flags);
    list_del(&priv->list);
    for (auto &uc : priv->cards) {
        if (!uc.pdev)
            continue;
        for (; uc.io_cnt; uc.io_cnt--)
            vga_put_epoch(uc.pdev, VGA_RSRC_LEGACY_IO, uc.epoch);
        for (; uc.mem_cnt; uc.mem_cnt--)
            vga_put_epoch(uc.pdev, VGA_RSRC_LEGACY_MEM, uc.epoch);
    }
    spin_unlock_irqrestore(&vga_user_lock, flags);
    for (auto &uc : priv->cards)
        pci_dev_put(uc.pdev);
    pci_dev_put(priv->target);
    kfree(priv);
    return 0;
}

constinit const struct file_operations vga_arb_device_fops = {
    .llseek = noop_llseek,
    .read = vga_arb_read,
    .write = vga_arb_write,
    .poll = vga_arb_fpoll,
    .open = vga_arb_open,
    .release = vga_arb_release,
};

struct miscdevice vga_arb_device = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "vga_arbiter",
    .fops = &vga_arb_device_fops,
};

int pci_notify(struct notifier_block *, unsigned long action, void *data)
{
    struct pci_dev *pdev = to_pci_dev(static_cast<struct device *>(data));
    bool changed = false;
    if (action == BUS_NOTIFY_ADD_DEVICE)
        changed = vga_arbiter_add_pci_device(pdev);
    else if (action == BUS_NOTIFY_DEL_DEVICE)
        changed = vga_arbiter_del_pci_device(pdev);
    if (changed)
        vga_arbiter_notify_clients();
    return 0;
}

struct notifier_block pci_notifier = {
    .notifier_call = pci_notify,
};

int vga_arb_device_init()
{
    int rc = misc_register(&vga_arb_device);
    if (rc < 0)
        pr_err("vgaarb: error %d registering device\n", rc);

    bus_register_notifier(&pci_bus_type, &pci_notifier);

    struct pci_dev *pdev = nullptr;
    while ((pdev = pci_get_subsys(PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, pdev)) != nullptr)
        vga_arbiter_add_pci_device(pdev);

    pr_info("vgaarb: loaded\n");

    // The device whose memory holds the firmware's frame buffer is the
    // one the firmware drew on.
    struct vga_device *vgadev;
    list_for_each_entry(vgadev, &vga_list, list) {
        struct pci_dev *dev = vgadev->pdev;
        u64 base = screen_info.lfb_base;
        u64 size = screen_info.lfb_size;
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            const struct resource &r = dev->resource[i];
            if (!(r.flags & IORESOURCE_MEM) || !r.start || !r.end)
                continue;
            if (base < r.start || base + size >= r.end)
                continue;
            struct pci_dev *cur = vga_default_device();
            if (!cur)
                pr_info("vgaarb: setting as boot device: PCI:%s\n", pci_name(dev));
            else if (cur != dev)
                pr_info("vgaarb: overriding boot device: PCI:%s\n", pci_name(dev));
            vga_set_default_device(dev);
        }
        if (vgadev->bridge_has_one_vga)
            pr_info("vgaarb: bridge control possible %s\n", pci_name(dev));
        else
            pr_info("vgaarb: no bridge control possible %s\n", pci_name(dev));
    }
    return 0;
}

} // namespace

subsys_initcall(vga_arb_device_init);

extern "C" {

int vga_get(struct pci_dev *pdev, unsigned int rsrc, int interruptible)
{
    return vga_get_state(pdev, rsrc, interruptible ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
}

int vga_tryget(struct pci_dev *pdev, unsigned int rsrc) { return vga_tryget_epoch(pdev, rsrc, nullptr); }

void vga_put(struct pci_dev *pdev, unsigned int rsrc)
{
    if (!pdev)
        pdev = vga_default_device();
    if (!pdev)
        return;
    vga_lock_scope guard;
    struct vga_device *vgadev = vgadev_find(pdev);
    if (vgadev)
        __vga_put(vgadev, rsrc);
}

void vga_set_legacy_decoding(struct pci_dev *pdev, unsigned int decodes)
{
    vga_lock_scope guard;
    struct vga_device *vgadev = vgadev_find(pdev);
    if (vgadev)
        vga_update_device_decodes(vgadev, decodes & VGA_RSRC_LEGACY_MASK);
}

int vga_client_register(struct pci_dev *pdev, void *cookie, void (*irq_set_state)(void *cookie, bool state),
                        unsigned int (*set_vga_decode)(void *cookie, bool single))
{
    vga_lock_scope guard;
    struct vga_device *vgadev = vgadev_find(pdev);
    if (!vgadev)
        return -ENODEV;
    vgadev->irq_set_state = irq_set_state;
    vgadev->set_vga_decode = set_vga_decode;
    vgadev->cookie = cookie;
    return 0;
}

struct pci_dev *vga_default_device(void) { return READ_ONCE(vga_default); }

void vga_set_default_device(struct pci_dev *pdev)
{
    struct pci_dev *old;
    {
        vga_lock_scope guard;
        old = vga_set_default_locked(pdev);
    }
    pci_dev_put(old);
}

EXPORT_SYMBOL(vga_get);
EXPORT_SYMBOL(vga_tryget);
EXPORT_SYMBOL(vga_put);
EXPORT_SYMBOL(vga_set_legacy_decoding);
EXPORT_SYMBOL(vga_client_register);
EXPORT_SYMBOL(vga_default_device);
EXPORT_SYMBOL(vga_set_default_device);

} // extern "C"
