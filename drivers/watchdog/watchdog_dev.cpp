// The watchdog device files: the per-device character devices of the
// "watchdog" number range and the misc node (minor 130) of the first
// watchdog, and the operations behind both.
//
// Each wrapper below takes the device's mutex around its call into the
// driver and answers -ENODEV once the device is unregistered, so a file
// opened before unregistration can still be used and closed safely.  The
// status bits that decide single open and magic close are atomic and
// read outside the mutex.
#include <tovix/bitops.h>
#include <tovix/cdev.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/miscdevice.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/uaccess.h>
#include <tovix/watchdog.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The device behind the misc node, if any (set and cleared under the
// misc registry's own ordering: before the node exists, after it is gone).
struct watchdog_device *old_wdd;

inline volatile bitmap_word *status_bits(struct watchdog_device *wdd)
{
    static_assert(sizeof(wdd->status) == sizeof(bitmap_word));
    return reinterpret_cast<volatile bitmap_word *>(&wdd->status);
}
inline bool status_test(struct watchdog_device *wdd, int bit) { return test_bit(bit, status_bits(wdd)); }
inline void status_set(struct watchdog_device *wdd, int bit) { set_bit(bit, status_bits(wdd)); }
inline void status_clear(struct watchdog_device *wdd, int bit) { clear_bit(bit, status_bits(wdd)); }

// Holds the device's mutex for the scope of one call into its driver.
class wdd_guard {
public:
    explicit wdd_guard(struct watchdog_device *wdd) : wdd_(wdd) { mutex_lock(&wdd->lock); }
    ~wdd_guard() { mutex_unlock(&wdd_->lock); }
    wdd_guard(const wdd_guard &) = delete;
    wdd_guard &operator=(const wdd_guard &) = delete;
    bool gone() const { return status_test(wdd_, WDOG_UNREGISTERED); }

private:
    struct watchdog_device *wdd_;
};

int watchdog_start(struct watchdog_device *wdd)
{
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    if (watchdog_active(wdd))
        return 0;
    int err = wdd->ops->start(wdd);
    if (err == 0)
        status_set(wdd, WDOG_ACTIVE);
    return err;
}

int watchdog_stop(struct watchdog_device *wdd)
{
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    if (!watchdog_active(wdd))
        return 0;
    if (status_test(wdd, WDOG_NO_WAY_OUT)) {
        pr_info("watchdog: watchdog%d: nowayout prevents watchdog being stopped!\n", wdd->id);
        return -EBUSY;
    }
    int err = wdd->ops->stop(wdd);
    if (err == 0)
        status_clear(wdd, WDOG_ACTIVE);
    return err;
}

int watchdog_ping(struct watchdog_device *wdd)
{
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    if (!watchdog_active(wdd))
        return 0;
    if (wdd->ops->ping)
        return wdd->ops->ping(wdd);
    return wdd->ops->start(wdd);
}

int watchdog_get_status(struct watchdog_device *wdd, unsigned int *status)
{
    *status = 0;
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    if (wdd->ops->status)
        *status = wdd->ops->status(wdd);
    return 0;
}

int watchdog_set_timeout(struct watchdog_device *wdd, unsigned int timeout)
{
    if (!wdd->ops->set_timeout || !(wdd->info->options & WDIOF_SETTIMEOUT))
        return -EOPNOTSUPP;
    if (watchdog_timeout_invalid(wdd, timeout))
        return -EINVAL;
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    return wdd->ops->set_timeout(wdd, timeout);
}

int watchdog_get_timeleft(struct watchdog_device *wdd, unsigned int *timeleft)
{
    *timeleft = 0;
    if (!wdd->ops->get_timeleft)
        return -EOPNOTSUPP;
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    *timeleft = wdd->ops->get_timeleft(wdd);
    return 0;
}

long watchdog_ioctl_op(struct watchdog_device *wdd, unsigned int cmd, unsigned long arg)
{
    if (!wdd->ops->ioctl)
        return -ENOIOCTLCMD;
    wdd_guard g(wdd);
    if (g.gone())
        return -ENODEV;
    return wdd->ops->ioctl(wdd, cmd, arg);
}

// A single write may carry the magic 'V' anywhere; a later write without
// it takes the permission back.
ssize_t watchdog_write(struct file *file, const char __user *data, size_t len, loff_t *)
{
    auto *wdd = static_cast<struct watchdog_device *>(file->private_data);
    if (len == 0)
        return 0;
    status_clear(wdd, WDOG_ALLOW_RELEASE);
    for (size_t i = 0; i < len; i++) {
        char c;
        if (get_user(c, data + i))
            return -EFAULT;
        if (c == 'V')
            status_set(wdd, WDOG_ALLOW_RELEASE);
    }
    watchdog_ping(wdd);
    return (ssize_t)len;
}

long watchdog_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    auto *wdd = static_cast<struct watchdog_device *>(file->private_data);
    void __user *argp = reinterpret_cast<void __user *>(arg);
    auto *p = static_cast<unsigned int __user *>(argp);
    unsigned int val;
    int err;

    long r = watchdog_ioctl_op(wdd, cmd, arg);
    if (r != -ENOIOCTLCMD)
        return r;

    switch (cmd) {
    case WDIOC_GETSUPPORT:
        return copy_to_user(argp, wdd->info, sizeof(struct watchdog_info)) ? -EFAULT : 0;
    case WDIOC_GETSTATUS:
        err = watchdog_get_status(wdd, &val);
        if (err)
            return err;
        return put_user(val, p);
    case WDIOC_GETBOOTSTATUS:
        return put_user(wdd->bootstatus, p);
    case WDIOC_SETOPTIONS:
        if (get_user(val, p))
            return -EFAULT;
        if (val & WDIOS_DISABLECARD) {
            err = watchdog_stop(wdd);
            if (err < 0)
                return err;
        }
        if (val & WDIOS_ENABLECARD) {
            err = watchdog_start(wdd);
            if (err < 0)
                return err;
        }
        return 0;
    case WDIOC_KEEPALIVE:
        if (!(wdd->info->options & WDIOF_KEEPALIVEPING))
            return -EOPNOTSUPP;
        return watchdog_ping(wdd);
    case WDIOC_SETTIMEOUT:
        if (get_user(val, p))
            return -EFAULT;
        err = watchdog_set_timeout(wdd, val);
        if (err < 0)
            return err;
        // A new time-out counts from now.
        watchdog_ping(wdd);
        [[fallthrough]];
    case WDIOC_GETTIMEOUT:
        if (wdd->timeout == 0)
            return -EOPNOTSUPP;
        return put_user(wdd->timeout, p);
    case WDIOC_GETTIMELEFT:
        err = watchdog_get_timeleft(wdd, &val);
        if (err)
            return err;
        return put_user(val, p);
    default:
        return -ENOTTY;
    }
}

int watchdog_open(struct inode *inode, struct file *file)
{
    struct watchdog_device *wdd;
    if (imajor(inode) == MISC_MAJOR)
        wdd = old_wdd;
    else
        wdd = container_of(inode->i_cdev, struct watchdog_device, cdev);
    if (!wdd)
        return -ENODEV;

    if (test_and_set_bit(WDOG_DEV_OPEN, status_bits(wdd)))
        return -EBUSY;

    int err = -EBUSY;
    if (!try_module_get(wdd->ops->owner))
        goto out_clear;
    err = watchdog_start(wdd);
    if (err < 0)
        goto out_mod;
    file->private_data = wdd;
    if (wdd->ops->ref)
        wdd->ops->ref(wdd);
    return nonseekable_open(inode, file);

out_mod:
    module_put(wdd->ops->owner);
out_clear:
    status_clear(wdd, WDOG_DEV_OPEN);
    return err;
}

int watchdog_release(struct inode *, struct file *file)
{
    auto *wdd = static_cast<struct watchdog_device *>(file->private_data);
    int err = -EBUSY;

    // Stop only after the magic character, or for a driver that cannot
    // tell a deliberate close from a crashed daemon.
    if (!watchdog_active(wdd))
        err = 0;
    else if (test_and_clear_bit(WDOG_ALLOW_RELEASE, status_bits(wdd)) ||
             !(wdd->info->options & WDIOF_MAGICCLOSE))
        err = watchdog_stop(wdd);

    if (err < 0) {
        if (!status_test(wdd, WDOG_UNREGISTERED))
            pr_crit("watchdog: watchdog%d: watchdog did not stop!\n", wdd->id);
        watchdog_ping(wdd);
    }

    struct module *owner = wdd->ops->owner;
    void (*unref)(struct watchdog_device *) = wdd->ops->unref;
    status_clear(wdd, WDOG_DEV_OPEN);
    // The device may be freed by unref; touch nothing of it afterwards.
    if (unref)
        unref(wdd);
    module_put(owner);
    return 0;
}

struct miscdevice watchdog_miscdev = {
    .minor = WATCHDOG_MINOR,
    .name = "watchdog",
    .fops = &watchdog_fops,
};

} // namespace

extern "C" {

dev_t watchdog_devt;

constinit const struct file_operations watchdog_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .write = watchdog_write,
    .unlocked_ioctl = watchdog_ioctl,
    .open = watchdog_open,
    .release = watchdog_release,
};

int watchdog_dev_register(struct watchdog_device *wdd)
{
    int err;
    if (wdd->id == 0) {
        old_wdd = wdd;
        watchdog_miscdev.parent = wdd->parent;
        err = misc_register(&watchdog_miscdev);
        if (err != 0) {
            pr_err("watchdog: %s: cannot register miscdev on minor=%d (err=%d).\n",
                   (const char *)wdd->info->identity, WATCHDOG_MINOR, err);
            if (err == -EBUSY)
                pr_err("watchdog: %s: a legacy watchdog module is probably present.\n",
                       (const char *)wdd->info->identity);
            old_wdd = nullptr;
            return err;
        }
    }

    cdev_init(&wdd->cdev, &watchdog_fops);
    wdd->cdev.owner = wdd->ops->owner;
    dev_t devno = MKDEV(MAJOR(watchdog_devt), wdd->id);
    err = cdev_add(&wdd->cdev, devno, 1);
    if (err) {
        pr_err("watchdog: watchdog%d unable to add device %d:%d\n", wdd->id, MAJOR(watchdog_devt), wdd->id);
        if (wdd->id == 0) {
            misc_deregister(&watchdog_miscdev);
            old_wdd = nullptr;
        }
    }
    return err;
}

int watchdog_dev_unregister(struct watchdog_device *wdd)
{
    {
        wdd_guard g(wdd);
        status_set(wdd, WDOG_UNREGISTERED);
    }
    cdev_del(&wdd->cdev);
    if (wdd->id == 0) {
        misc_deregister(&watchdog_miscdev);
        old_wdd = nullptr;
    }
    return 0;
}

int watchdog_dev_init(void)
{
    int err = alloc_chrdev_region(&watchdog_devt, 0, MAX_DOGS, "watchdog");
    if (err < 0)
        pr_err("watchdog: watchdog: unable to allocate char dev region\n");
    return err;
}

void watchdog_dev_exit(void) { unregister_chrdev_region(watchdog_devt, MAX_DOGS); }

} // extern "C"
