// The mevolo core's driver list, I/O range bookkeeping and its one device
// file, /dev/mevolo0 (the requests are described in <uapi/tovix/mevolo.h>).
//
// One device, one mutex: attach, detach, instructions and command tests
// run one at a time.  A driver in use holds a reference on its module, so
// neither it nor this core can be unloaded under an attached device.
#include <tovix/mevolo.h>

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/miscdevice.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

DEFINE_MUTEX(mevolo_lock);                  // the driver list and the device
struct mevolo_driver *mevolo_drivers;
struct mevolo_device mevolo_dev0;
struct miscdevice mevolo_misc;

struct mevolo_lock_guard {
    mevolo_lock_guard() { mutex_lock(&mevolo_lock); }
    ~mevolo_lock_guard() { mutex_unlock(&mevolo_lock); }
    mevolo_lock_guard(const mevolo_lock_guard &) = delete;
    mevolo_lock_guard &operator=(const mevolo_lock_guard &) = delete;
};

void mevolo_release_all(struct mevolo_device *dev)
{
    // Whatever the driver left reserved goes back with the device.
    while (dev->n_regions > 0) {
        int i = dev->n_regions - 1;
        release_region(dev->region_start[i], dev->region_len[i]);
        dev->n_regions = i;
    }
}

void mevolo_do_detach(struct mevolo_device *dev)
{
    if (dev->driver && dev->driver->detach)
        dev->driver->detach(dev);
    mevolo_release_all(dev);
    mevolo_free_subdevices(dev);
    if (dev->driver)
        module_put(dev->driver->module);
    dev->driver = nullptr;
    dev->board_name = nullptr;
    dev->attached = 0;
}

long mevolo_devconfig_ioctl(struct mevolo_device *dev, void __user *arg)
{
    struct mevolo_devconfig cfg;
    if (copy_from_user(&cfg, arg, sizeof(cfg)))
        return -EFAULT;
    cfg.board_name[MEVOLO_NAMELEN - 1] = '\0';
    if (dev->attached)
        return -EBUSY;

    struct mevolo_driver *drv = mevolo_drivers;
    while (drv && strcmp(drv->driver_name, cfg.board_name) != 0)
        drv = drv->next;
    if (!drv)
        return -ENODEV;
    if (!try_module_get(drv->module))
        return -ENODEV;

    dev->driver = drv;
    dev->board_name = drv->driver_name;
    dev->class_dev = mevolo_misc.this_device;
    int ret = drv->attach(dev, &cfg);
    if (ret < 0) {
        mevolo_do_detach(dev);
        return ret;
    }
    dev->attached = 1;
    return 0;
}

struct mevolo_subdevice *mevolo_subdev(struct mevolo_device *dev, u32 index)
{
    if (!dev->attached || index >= u32(dev->n_subdevices))
        return nullptr;
    return &dev->subdevices[index];
}

long mevolo_insn_ioctl(struct mevolo_device *dev, void __user *arg)
{
    struct mevolo_insn insn;
    if (copy_from_user(&insn, arg, sizeof(insn)))
        return -EFAULT;
    struct mevolo_subdevice *s = mevolo_subdev(dev, insn.subdev);
    if (!s)
        return -EINVAL;
    if (s->type == MEVOLO_SUBD_UNUSED)
        return -EIO;
    if (insn.n > MEVOLO_INSN_MAXDATA)
        return -EINVAL;

    long ret;
    switch (insn.insn) {
    case MEVOLO_INSN_BITS:
        if (insn.n < 2 || !s->insn_bits)
            return -EINVAL;
        ret = s->insn_bits(dev, s, &insn, insn.data);
        break;
    case MEVOLO_INSN_CONFIG:
        if (insn.n < 1 || !s->insn_config)
            return -EINVAL;
        ret = s->insn_config(dev, s, &insn, insn.data);
        break;
    default:
        return -EINVAL;
    }
    if (ret >= 0 && copy_to_user(arg, &insn, sizeof(insn)))
        return -EFAULT;
    return ret;
}

long mevolo_cmdtest_ioctl(struct mevolo_device *dev, void __user *arg)
{
    struct mevolo_cmd cmd;
    if (copy_from_user(&cmd, arg, sizeof(cmd)))
        return -EFAULT;
    struct mevolo_subdevice *s = mevolo_subdev(dev, cmd.subdev);
    if (!s)
        return -EINVAL;
    if (!s->do_cmdtest)
        return -EIO;
    if (cmd.chanlist_len > u32(s->len_chanlist))
        return -EINVAL;
    long ret = s->do_cmdtest(dev, s, &cmd);
    if (ret >= 0 && copy_to_user(arg, &cmd, sizeof(cmd)))
        return -EFAULT;
    return ret;
}

long mevolo_subdinfo_ioctl(struct mevolo_device *dev, void __user *arg)
{
    struct mevolo_subdinfo info;
    if (copy_from_user(&info, arg, sizeof(info)))
        return -EFAULT;
    struct mevolo_subdevice *s = mevolo_subdev(dev, info.subdev);
    if (!s)
        return -EINVAL;
    info.type = u32(s->type);
    info.subdev_flags = u32(s->subdev_flags);
    info.n_chan = u32(s->n_chan);
    info.maxdata = s->maxdata;
    info.len_chanlist = u32(s->len_chanlist);
    info.io_bits = s->io_bits;
    info.state = s->state;
    return copy_to_user(arg, &info, sizeof(info)) ? -EFAULT : 0;
}

long mevolo_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
    mevolo_lock_guard g;
    struct mevolo_device *dev = &mevolo_dev0;
    void __user *uarg = reinterpret_cast<void __user *>(arg);
    switch (cmd) {
    case MEVOLO_DEVCONFIG:
        return mevolo_devconfig_ioctl(dev, uarg);
    case MEVOLO_DETACH:
        if (!dev->attached)
            return -ENODEV;
        mevolo_do_detach(dev);
        return 0;
    case MEVOLO_INSN:
        return mevolo_insn_ioctl(dev, uarg);
    case MEVOLO_CMDTEST:
        return mevolo_cmdtest_ioctl(dev, uarg);
    case MEVOLO_SUBDINFO:
        return mevolo_subdinfo_ioctl(dev, uarg);
    default:
        return -ENOTTY;
    }
}

ssize_t mevolo_read(struct file *, char __user *buf, size_t count, loff_t *)
{
    constexpr int batch = 16;
    struct mevolo_sample recs[batch];
    if (count < sizeof(struct mevolo_sample))
        return -EINVAL;

    mevolo_lock_guard g;
    size_t done = 0;
    while (count - done >= sizeof(struct mevolo_sample)) {
        int want = int((count - done) / sizeof(struct mevolo_sample));
        int n = mevolo_take_samples(&mevolo_dev0, recs, want < batch ? want : batch);
        if (n == 0)
            break;
        if (copy_to_user(buf + done, recs, n * sizeof(struct mevolo_sample)))
            return done ? ssize_t(done) : -EFAULT;
        done += n * sizeof(struct mevolo_sample);
    }
    return ssize_t(done);
}

// The misc layer hands this table out without taking a reference on its
// owner, yet the file's release drops one: so the table names no owner,
// and open and release hold the module themselves.
int mevolo_open(struct inode *, struct file *) { return try_module_get(THIS_MODULE) ? 0 : -ENODEV; }

int mevolo_release(struct inode *, struct file *)
{
    module_put(THIS_MODULE);
    return 0;
}

struct file_operations mevolo_fops;

} // namespace

int mevolo_driver_register(struct mevolo_driver *driver)
{
    mevolo_lock_guard g;
    for (struct mevolo_driver *d = mevolo_drivers; d; d = d->next)
        if (d == driver || strcmp(d->driver_name, driver->driver_name) == 0)
            return -EBUSY;
    driver->next = mevolo_drivers;
    mevolo_drivers = driver;
    return 0;
}
EXPORT_SYMBOL(mevolo_driver_register);

void mevolo_driver_unregister(struct mevolo_driver *driver)
{
    mevolo_lock_guard g;
    // An attached device holds the driver's module, so it cannot be here.
    if (mevolo_dev0.driver == driver)
        mevolo_do_detach(&mevolo_dev0);
    for (struct mevolo_driver **p = &mevolo_drivers; *p; p = &(*p)->next) {
        if (*p == driver) {
            *p = driver->next;
            break;
        }
    }
}
EXPORT_SYMBOL(mevolo_driver_unregister);

int __mevolo_request_region(struct mevolo_device *dev, unsigned long start, unsigned long len)
{
    if (!start)
        return -EINVAL;
    if (dev->n_regions >= MEVOLO_MAX_REGIONS)
        return -ENOMEM;
    if (!request_region(start, len, dev->board_name ? dev->board_name : "mevolo"))
        return -EIO;
    dev->region_start[dev->n_regions] = start;
    dev->region_len[dev->n_regions] = len;
    dev->n_regions++;
    return 0;
}
EXPORT_SYMBOL(__mevolo_request_region);

void mevolo_release_region(struct mevolo_device *dev, unsigned long start, unsigned long len)
{
    for (int i = 0; i < dev->n_regions; i++) {
        if (dev->region_start[i] == start && dev->region_len[i] == len) {
            release_region(start, len);
            dev->n_regions--;
            dev->region_start[i] = dev->region_start[dev->n_regions];
            dev->region_len[i] = dev->region_len[dev->n_regions];
            return;
        }
    }
    // Never release a range another owner holds.
    pr_warn("mevolo: %s released %#lx-%#lx it does not hold\n", dev->board_name, start, start + len - 1);
}
EXPORT_SYMBOL(mevolo_release_region);

static int __init mevolo_init(void)
{
    mevolo_fops.open = mevolo_open;
    mevolo_fops.release = mevolo_release;
    mevolo_fops.llseek = noop_llseek;
    mevolo_fops.read = mevolo_read;
    mevolo_fops.unlocked_ioctl = mevolo_ioctl;
    mevolo_misc.minor = MISC_DYNAMIC_MINOR;
    mevolo_misc.name = "mevolo0";
    mevolo_misc.fops = &mevolo_fops;
    return misc_register(&mevolo_misc);
}

static void mevolo_exit(void)
{
    misc_deregister(&mevolo_misc);
}

module_init(mevolo_init);
module_exit(mevolo_exit);

MODULE_INFO(description, "The least mevolo data-acquisition core");
