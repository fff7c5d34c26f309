// /proc/devices: the character and block device majors in use.
#include <tovix/cdev.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/not_built.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Positions: 0-254 the character majors of hash slots 0-254, then
// 255-509 the block majors of the same slots.
constexpr loff_t CHRDEV_MAJOR_HASH_SIZE = 255;
constexpr loff_t BLKDEV_MAJOR_HASH_SIZE = 255;

int devinfo_show(struct seq_file *f, void *v)
{
    loff_t i = *static_cast<loff_t *>(v);

    if (i < CHRDEV_MAJOR_HASH_SIZE) {
        if (i == 0)
            seq_puts(f, "Character devices:\n");
        chrdev_show(f, static_cast<off_t>(i));
    } else {
        i -= CHRDEV_MAJOR_HASH_SIZE;
        if (i == 0)
            seq_puts(f, "\nBlock devices:\n");
        blkdev_show(f, static_cast<off_t>(i));
    }
    return 0;
}

void *devinfo_start(struct seq_file *, loff_t *pos)
{
    if (*pos < CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE)
        return pos;
    return nullptr;
}

void *devinfo_next(struct seq_file *, void *, loff_t *pos)
{
    (*pos)++;
    if (*pos >= CHRDEV_MAJOR_HASH_SIZE + BLKDEV_MAJOR_HASH_SIZE)
        return nullptr;
    return pos;
}

void devinfo_stop(struct seq_file *, void *) {}

const struct seq_operations devinfo_ops = {
    .start = devinfo_start,
    .stop = devinfo_stop,
    .next = devinfo_next,
    .show = devinfo_show,
};

int devinfo_open(struct inode *, struct file *filp) { return seq_open(filp, &devinfo_ops); }

const struct file_operations proc_devinfo_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = devinfo_open,
    .release = seq_release,
};

int __init proc_devices_init(void)
{
    proc_create("devices", 0, nullptr, &proc_devinfo_operations);
    return 0;
}

} // namespace

fs_initcall(proc_devices_init);
