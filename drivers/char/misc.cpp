// The misc registry: single character devices as minors of major 10.
//
// misc_mtx guards the list, the dynamic-minor bitmap and every open of the
// major; nothing here takes it from atomic context.  The list holds the
// newest registration first, so an open finds it before an older device
// of the same minor (possible only for minors of 64 and above, whose
// fixed registrations are checked against the list alone).
//
// Bit i of misc_minors stands for dynamic minor 63 - i.  A bit is set only
// by a dynamic registration, and a dynamic registration passes over
// minors that a fixed registration already holds, so a set bit always
// belongs to exactly one registered device.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kmod.h>
#include <tovix/miscdevice.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int DYNAMIC_MINORS = 64;

LIST_HEAD(misc_list);
DEFINE_MUTEX(misc_mtx);
DECLARE_BITMAP(misc_minors, DYNAMIC_MINORS);

struct class_ *misc_class;

class misc_mtx_guard {
public:
    misc_mtx_guard() { mutex_lock(&misc_mtx); }
    ~misc_mtx_guard() { mutex_unlock(&misc_mtx); }
    misc_mtx_guard(const misc_mtx_guard &) = delete;
    misc_mtx_guard &operator=(const misc_mtx_guard &) = delete;
};

// Caller holds misc_mtx.
struct miscdevice *find_minor(int minor)
{
    struct miscdevice *c;
    list_for_each_entry(c, &misc_list, list) {
        if (c->minor == minor)
            return c;
    }
    return nullptr;
}

// The bit of a dynamic minor, or -1 for a minor outside the dynamic range.
int dynamic_bit(int minor) { return minor >= 0 && minor < DYNAMIC_MINORS ? DYNAMIC_MINORS - 1 - minor : -1; }

// Caller holds misc_mtx.  The lowest clear bit whose minor nobody holds.
int take_dynamic_minor(void)
{
    for (int i = 0; i < DYNAMIC_MINORS; i++) {
        int minor = DYNAMIC_MINORS - 1 - i;
        if (test_bit((unsigned long)i, misc_minors) || find_minor(minor))
            continue;
        set_bit((unsigned long)i, misc_minors);
        return minor;
    }
    return -EBUSY;
}

// Caller holds misc_mtx.  The device with this minor whose operations
// were handed out, or null.
struct miscdevice *find_openable(int minor)
{
    struct miscdevice *c = find_minor(minor);
    return c && c->fops ? c : nullptr;
}

int misc_open(struct inode *inode, struct file *file)
{
    int minor = (int)iminor(inode);
    misc_mtx_guard guard;

    struct miscdevice *c = find_openable(minor);
    if (!c) {
        mutex_unlock(&misc_mtx);
        request_module("char-major-%d-%d", MISC_MAJOR, minor);
        mutex_lock(&misc_mtx);
        c = find_openable(minor);
        if (!c)
            return -ENODEV;
    }

    // A module's table stays pinned while the file is open: the close (or
    // the open's failure path) drops the owner's reference taken here.
    if (!try_module_get(c->fops->owner))
        return -ENODEV;
    module_put(file->f_op->owner);
    file->f_op = c->fops;
    if (file->f_op->open) {
        file->private_data = c;
        return file->f_op->open(inode, file);
    }
    return 0;
}

constinit const struct file_operations misc_fops = {
    .llseek = noop_llseek,
    .open = misc_open,
};

char *misc_devnode(struct device *dev, umode_t *mode)
{
    auto *c = static_cast<struct miscdevice *>(dev_get_drvdata(dev));
    if (mode && c->mode)
        *mode = c->mode;
    if (c->nodename)
        return kstrdup(c->nodename, GFP_KERNEL_CTX);
    return nullptr;
}

// ---- the /proc/misc listing: the mutex is held from start to stop.

void *misc_seq_start(struct seq_file *, loff_t *pos)
{
    mutex_lock(&misc_mtx);
    return seq_list_start(&misc_list, *pos);
}

void *misc_seq_next(struct seq_file *, void *v, loff_t *pos) { return seq_list_next(v, &misc_list, pos); }

void misc_seq_stop(struct seq_file *, void *) { mutex_unlock(&misc_mtx); }

int misc_seq_show(struct seq_file *seq, void *v)
{
    const struct miscdevice *p = list_entry(static_cast<struct list_head *>(v), struct miscdevice, list);
    seq_printf(seq, "%3i %s\n", p->minor, p->name ? p->name : "");
    return 0;
}

int misc_seq_open(struct inode *, struct file *file) { return seq_open(file, &misc_seq_ops); }

const struct file_operations misc_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = misc_seq_open,
    .release = seq_release,
};

} // namespace

extern "C" {

constinit const struct seq_operations misc_seq_ops = {
    .start = misc_seq_start,
    .stop = misc_seq_stop,
    .next = misc_seq_next,
    .show = misc_seq_show,
};

int misc_register(struct miscdevice *misc)
{
    bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;

    INIT_LIST_HEAD(&misc->list);
    misc_mtx_guard guard;

    if (dynamic) {
        int minor = take_dynamic_minor();
        if (minor < 0)
            return minor;
        misc->minor = minor;
    } else if (find_minor(misc->minor)) {
        return -EBUSY;
    }

    misc->this_device = device_create(misc_class, misc->parent, MKDEV(MISC_MAJOR, (unsigned int)misc->minor), misc,
                                      "%s", misc->name);
    if (IS_ERR(misc->this_device)) {
        int err = (int)PTR_ERR(misc->this_device);
        misc->this_device = nullptr;
        if (dynamic) {
            clear_bit((unsigned long)dynamic_bit(misc->minor), misc_minors);
            misc->minor = MISC_DYNAMIC_MINOR;
        }
        return err;
    }

    list_add(&misc->list, &misc_list);
    return 0;
}
EXPORT_SYMBOL(misc_register);

// A device that got its minor dynamically asks for a dynamic one again if
// it is registered anew.
int misc_deregister(struct miscdevice *misc)
{
    if (WARN_ON(list_empty(&misc->list)))
        return -EINVAL;

    misc_mtx_guard guard;
    list_del_init(&misc->list);
    device_destroy(misc_class, MKDEV(MISC_MAJOR, (unsigned int)misc->minor));
    int i = dynamic_bit(misc->minor);
    if (i >= 0 && test_and_clear_bit((unsigned long)i, misc_minors))
        misc->minor = MISC_DYNAMIC_MINOR;
    return 0;
}
EXPORT_SYMBOL(misc_deregister);

} // extern "C"

namespace {

__init int misc_init(void)
{
    struct proc_dir_entry *proc = proc_create("misc", 0, nullptr, &misc_proc_fops);
    int err;

    misc_class = class_create(nullptr, "misc");
    if (IS_ERR(misc_class)) {
        err = (int)PTR_ERR(misc_class);
        misc_class = nullptr;
        goto fail_remove;
    }
    if (__register_chrdev(MISC_MAJOR, 0, 256, "misc", &misc_fops)) {
        pr_err("unable to get major %d for misc devices\n", MISC_MAJOR);
        class_destroy(misc_class);
        misc_class = nullptr;
        err = -EIO;
        goto fail_remove;
    }
    misc_class->devnode = misc_devnode;
    return 0;

fail_remove:
    if (proc)
        remove_proc_entry("misc", nullptr);
    return err;
}
subsys_initcall(misc_init);

} // namespace
