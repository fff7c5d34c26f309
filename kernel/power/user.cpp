// The snapshot device, "/dev/snapshot": a program runs hibernation itself.
// A read-only opener freezes the system, has the kernel make the image and
// reads it out; a write-only opener (at the next boot) writes an image in
// and asks the kernel to jump into it.  One opener at a time, and never
// beside an in-kernel hibernation or resume: they share one token.
//
// Requests only try the system-sleep lock: the caller may itself be what
// holds up a transition that holds it.  Release undoes whatever the opener
// left behind, so a program that dies leaves a running system.
#include <tovix/hibernation.h>
#include <tovix/capability.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kernel.h>
#include <tovix/miscdevice.h>
#include <tovix/mutex.h>
#include <tovix/pm.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/swap.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/suspend_ioctls.h>

#include "power.h"
#include "swap.h"

extern "C" long sys_sync(void);

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Swap types a slot may be taken from.
constexpr int MAX_SWAP_TYPE = 29;

struct snapshot_data {
    struct snapshot_handle handle;
    int swap;
    int mode; // 0: read-only (hibernating), 1: write-only (restoring)
    bool frozen;
    bool ready;
    bool platform_support;
    bool free_bitmaps;
};

struct snapshot_data snapshot_state;

int snapshot_open(struct inode *, struct file *filp)
{
    struct snapshot_data *data = &snapshot_state;
    int error;

    if (!hibernation_available())
        return -EPERM;

    lock_system_sleep();
    if (!hibernate_acquire()) {
        error = -EBUSY;
        goto unlock;
    }
    if ((filp->f_flags & O_ACCMODE) == O_RDWR) {
        hibernate_release();
        error = -ENOSYS;
        goto unlock;
    }
    filp->private_data = data;
    memset(&data->handle, 0, sizeof(data->handle));
    if ((filp->f_flags & O_ACCMODE) == O_RDONLY) {
        // Hibernating: slots come from the resume area, if one is set.
        data->swap = swsusp_resume_device ? swap_type_of(swsusp_resume_device, 0, nullptr) : -1;
        data->mode = 0;
        data->free_bitmaps = false;
        error = pm_notifier_call_chain(PM_HIBERNATION_PREPARE);
        if (error)
            pm_notifier_call_chain(PM_POST_HIBERNATION);
    } else {
        // Restoring: the devices the image will use must have probed.
        wait_for_device_probe();
        data->swap = -1;
        data->mode = 1;
        error = pm_notifier_call_chain(PM_RESTORE_PREPARE);
        if (!error) {
            error = create_basic_memory_bitmaps();
            data->free_bitmaps = !error;
        }
        if (error)
            pm_notifier_call_chain(PM_POST_RESTORE);
    }
    if (error)
        hibernate_release();

    data->frozen = false;
    data->ready = false;
    data->platform_support = false;

unlock:
    unlock_system_sleep();
    return error;
}

int snapshot_release(struct inode *, struct file *filp)
{
    auto *data = static_cast<struct snapshot_data *>(filp->private_data);

    lock_system_sleep();
    swsusp_free();
    free_all_swap_pages(data->swap);
    if (data->frozen) {
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        thaw_processes();
    } else if (data->free_bitmaps) {
        free_basic_memory_bitmaps();
    }
    pm_notifier_call_chain(data->mode == 0 ? PM_POST_HIBERNATION : PM_POST_RESTORE);
    hibernate_release();
    unlock_system_sleep();
    return 0;
}

ssize_t snapshot_read(struct file *filp, char __user *buf, size_t count, loff_t *offp)
{
    auto *data = static_cast<struct snapshot_data *>(filp->private_data);
    ssize_t res;
    loff_t pg_offp = *offp & (PAGE_SIZE - 1);

    lock_system_sleep();
    if (!data->ready) {
        res = -ENODATA;
        goto unlock;
    }
    if (!pg_offp) {
        res = snapshot_read_next(&data->handle);
        if (res <= 0)
            goto unlock;
    }
    if (count > PAGE_SIZE - pg_offp)
        count = PAGE_SIZE - pg_offp;
    if (copy_to_user(buf, static_cast<char *>(data_of(data->handle)) + pg_offp, count)) {
        res = -EFAULT;
        goto unlock;
    }
    res = count;
    *offp += count;

unlock:
    unlock_system_sleep();
    return res;
}

ssize_t snapshot_write(struct file *filp, const char __user *buf, size_t count, loff_t *offp)
{
    auto *data = static_cast<struct snapshot_data *>(filp->private_data);
    ssize_t res;
    loff_t pg_offp = *offp & (PAGE_SIZE - 1);

    lock_system_sleep();
    if (!pg_offp) {
        res = snapshot_write_next(&data->handle);
        if (res <= 0)
            goto unlock;
    }
    if (count > PAGE_SIZE - pg_offp)
        count = PAGE_SIZE - pg_offp;
    if (copy_from_user(static_cast<char *>(data_of(data->handle)) + pg_offp, buf, count)) {
        res = -EFAULT;
        goto unlock;
    }
    res = count;
    *offp += count;

unlock:
    unlock_system_sleep();
    return res;
}

long snapshot_ioctl_locked(struct snapshot_data *data, unsigned int cmd, unsigned long arg)
{
    long error = 0;

    switch (cmd) {
    case SNAP_FREEZE:
        if (data->frozen)
            break;
        printk("Syncing filesystems ... ");
        sys_sync();
        printk(KERN_CONT "done.\n");
        error = freeze_processes();
        if (error)
            break;
        error = create_basic_memory_bitmaps();
        if (error)
            thaw_processes();
        else
            data->frozen = true;
        break;

    case SNAP_UNFREEZE:
        if (!data->frozen || data->ready)
            break;
        pm_restore_gfp_mask();
        free_basic_memory_bitmaps();
        data->free_bitmaps = false;
        thaw_processes();
        data->frozen = false;
        break;

    case SNAP_CREATE_IMAGE: {
        if (data->mode != 0 || !data->frozen || data->ready) {
            error = -EPERM;
            break;
        }
        pm_restore_gfp_mask();
        error = hibernation_snapshot(data->platform_support);
        if (!error) {
            int __user *out = reinterpret_cast<int __user *>(arg);
            int value = in_suspend;
            error = copy_to_user(out, &value, sizeof(value)) ? -EFAULT : 0;
            if (!freezer_test_done && !error)
                data->ready = true;
            freezer_test_done = false;
        }
        break;
    }

    case SNAP_ATOMIC_RESTORE:
        snapshot_write_finalize(&data->handle);
        if (data->mode != 1 || !data->frozen || !snapshot_image_loaded(&data->handle)) {
            error = -EPERM;
            break;
        }
        error = hibernation_restore(data->platform_support);
        break;

    case SNAP_FREE:
        swsusp_free();
        memset(&data->handle, 0, sizeof(data->handle));
        data->ready = false;
        // A following image creation must be able to preallocate.
        thaw_kernel_threads();
        break;

    case SNAP_PREF_IMAGE_SIZE:
        image_size = arg;
        break;

    case SNAP_GET_IMAGE_SIZE: {
        if (!data->ready) {
            error = -ENODATA;
            break;
        }
        u64 size = (u64)snapshot_get_image_size() << PAGE_SHIFT;
        if (copy_to_user(reinterpret_cast<void __user *>(arg), &size, sizeof(size)))
            error = -EFAULT;
        break;
    }

    case SNAP_AVAIL_SWAP_SIZE: {
        u64 size = data->swap >= 0 && data->swap < MAX_SWAP_TYPE ? (u64)count_swap_pages(data->swap, 1) : 0;
        size <<= PAGE_SHIFT;
        if (copy_to_user(reinterpret_cast<void __user *>(arg), &size, sizeof(size)))
            error = -EFAULT;
        break;
    }

    case SNAP_ALLOC_SWAP_PAGE: {
        if (data->swap < 0 || data->swap >= MAX_SWAP_TYPE) {
            error = -ENODEV;
            break;
        }
        sector_t offset = alloc_swapdev_block(data->swap);
        if (!offset) {
            error = -ENOSPC;
            break;
        }
        u64 bytes = (u64)offset << PAGE_SHIFT;
        if (copy_to_user(reinterpret_cast<void __user *>(arg), &bytes, sizeof(bytes)))
            error = -EFAULT;
        break;
    }

    case SNAP_FREE_SWAP_PAGES:
        if (data->swap < 0 || data->swap >= MAX_SWAP_TYPE) {
            error = -ENODEV;
            break;
        }
        free_all_swap_pages(data->swap);
        break;

    case SNAP_S2RAM:
        if (!data->frozen) {
            error = -EPERM;
            break;
        }
        error = suspend_devices_and_enter(PM_SUSPEND_MEM);
        data->ready = false;
        break;

    case SNAP_PLATFORM_SUPPORT:
        data->platform_support = arg != 0;
        break;

    case SNAP_POWER_OFF:
        if (data->platform_support)
            error = hibernation_platform_enter();
        break;

    case SNAP_SET_SWAP_AREA: {
        if (swsusp_swap_in_use()) {
            error = -EPERM;
            break;
        }
        struct resume_swap_area swap_area;
        if (copy_from_user(&swap_area, reinterpret_cast<const void __user *>(arg), sizeof(swap_area))) {
            error = -EFAULT;
            break;
        }
        dev_t swdev = new_decode_dev(swap_area.dev);
        if (swdev) {
            data->swap = swap_type_of(swdev, swap_area.offset, nullptr);
            if (data->swap < 0)
                error = -ENODEV;
        } else {
            data->swap = -1;
            error = -EINVAL;
        }
        break;
    }

    default:
        error = -ENOTTY;
    }
    return error;
}

long snapshot_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    auto *data = static_cast<struct snapshot_data *>(filp->private_data);

    if (((cmd >> 8) & 0xff) != SNAPSHOT_IOC_MAGIC || (cmd & 0xff) > SNAPSHOT_IOC_MAXNR)
        return -ENOTTY;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (!mutex_trylock(&pm_mutex))
        return -EBUSY;
    lock_device_hotplug();
    long error = snapshot_ioctl_locked(data, cmd, arg);
    unlock_device_hotplug();
    mutex_unlock(&pm_mutex);
    return error;
}

constinit const struct file_operations snapshot_fops = {
    .llseek = no_llseek,
    .read = snapshot_read,
    .write = snapshot_write,
    .unlocked_ioctl = snapshot_ioctl,
    .open = snapshot_open,
    .release = snapshot_release,
};

struct miscdevice snapshot_device = {SNAPSHOT_MINOR, "snapshot", &snapshot_fops, {}, nullptr, nullptr, nullptr, 0};

} // namespace

static int __init snapshot_device_init(void) { return misc_register(&snapshot_device); }
device_initcall(snapshot_device_init);
