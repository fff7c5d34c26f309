// The root device and how to mount it: the boot options that choose them,
// and rootfs, the in-memory filesystem at the root of the initial mount
// namespace.  Mounting a root device waits for the block layer; until then
// these options only record what was asked.  name_to_dev_t turns a device
// name of "root=" or "resume=" into its number.
#include <tovix/ctype.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/hibernation.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/ramfs.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mount.h>

extern "C" {

char saved_root_name[64];
int root_wait;
int root_delay;
char *root_fs_names;
char *root_mount_data;
int root_mountflags = MS_RDONLY | MS_SILENT;

} // extern "C"

namespace {

// "ro", "rw" and "rootwait" take no value: given one, the option is not
// theirs and goes on to the first program.
int readonly(char *str)
{
    if (*str)
        return 0;
    root_mountflags |= MS_RDONLY;
    return 1;
}

int readwrite(char *str)
{
    if (*str)
        return 0;
    root_mountflags &= ~MS_RDONLY;
    return 1;
}

int root_dev_setup(char *line)
{
    strlcpy(saved_root_name, line, sizeof(saved_root_name));
    return 1;
}

int rootwait_setup(char *str)
{
    if (*str)
        return 0;
    root_wait = 1;
    return 1;
}

int root_data_setup(char *str)
{
    root_mount_data = str;
    return 1;
}

int fs_names_setup(char *str)
{
    root_fs_names = str;
    return 1;
}

int root_delay_setup(char *str)
{
    root_delay = (int)simple_strtoul(str, nullptr, 10);
    return 1;
}

// rootfs is tmpfs unless a root device was named, or a "rootfstype=" list
// without tmpfs; then it is ramfs.
bool is_tmpfs;

// rootfs is mounted once, for the initial namespace; a second request
// finds no such device.  It is not a kernel mount: tmpfs applies the limits
// of a user's mount.
struct dentry *rootfs_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    static bool once;
    if (__atomic_exchange_n(&once, true, __ATOMIC_SEQ_CST))
        return static_cast<struct dentry *>(ERR_PTR(-ENODEV));
    return mount_nodev(fs_type, flags, data, is_tmpfs ? shmem_fill_super : ramfs_fill_super);
}

struct file_system_type rootfs_fs_type = {
    .name = "rootfs",
    .fs_flags = 0,
    .mount = rootfs_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

} // namespace

extern "C" int __init init_rootfs(void)
{
    int err = register_filesystem(&rootfs_fs_type);
    if (err)
        return err;
    if (!saved_root_name[0] && (!root_fs_names || strstr(root_fs_names, "tmpfs"))) {
        err = shmem_init();
        is_tmpfs = true;
    } else {
        err = init_ramfs_fs();
    }
    if (err)
        unregister_filesystem(&rootfs_fs_type);
    return err;
}

__setup("ro", readonly);
__setup("rw", readwrite);
__setup("root=", root_dev_setup);
__setup("rootwait", rootwait_setup);
__setup("rootflags=", root_data_setup);
__setup("rootfstype=", fs_names_setup);
__setup("rootdelay=", root_delay_setup);

// ---- Device names: "root=" and "resume=" name a block device this way.

namespace {

struct uuid_match {
    const char *uuid;
    size_t len;
};

// Partitions here carry no partition UUID of their own (no partition
// table reader records one): nothing matches, and the name resolves to 0.
int match_dev_by_uuid(struct device *, const void *)
{
    return 0;
}

// "PARTUUID=<uuid>[/PARTNROFF=<n>]": the partition with that UUID, or the
// one <n> partitions after it on the same disk.
dev_t devt_from_partuuid(const char *uuid_str)
{
    struct uuid_match cmp = {uuid_str, 0};
    int offset = 0;
    bool clear_root_wait = false;
    const char *slash = strchr(uuid_str, '/');
    if (slash) {
        char c = 0;
        if (sscanf(slash + 1, "PARTNROFF=%d%c", &offset, &c) != 1) {
            clear_root_wait = true;
            goto done;
        }
        cmp.len = slash - uuid_str;
    } else {
        cmp.len = strlen(uuid_str);
    }
    if (!cmp.len) {
        clear_root_wait = true;
        goto done;
    }
    {
        struct device *dev = class_find_device(&block_class, nullptr, &cmp, match_dev_by_uuid);
        if (!dev)
            return 0;
        dev_t res = dev->devt;
        if (offset) {
            struct hd_struct *part = dev_to_part(dev);
            struct hd_struct *other = disk_get_part(dev_to_disk(dev), part->partno + offset);
            res = other ? part_devt(other) : 0;
        }
        put_device(dev);
        return res;
    }
done:
    pr_err("VFS: PARTUUID= is invalid.\nExpected PARTUUID=<valid-uuid-id>[/PARTNROFF=%%d]\n");
    if (clear_root_wait && root_wait) {
        pr_err("Disabling rootwait; root= is invalid.\n");
        root_wait = 0;
    }
    return 0;
}

} // namespace

extern "C" dev_t name_to_dev_t(const char *name)
{
    char s[32];
    char *p;
    dev_t res = 0;
    int part;

    if (!strncmp(name, "PARTUUID=", 9))
        return devt_from_partuuid(name + 9);

    if (strncmp(name, "/dev/", 5)) {
        unsigned int maj, min;
        char dummy;
        if (sscanf(name, "%u:%u%c", &maj, &min, &dummy) == 2) {
            res = MKDEV(maj, min);
            if (maj != MAJOR(res) || min != MINOR(res))
                return 0;
        } else {
            char *end;
            unsigned long v = simple_strtoul(name, &end, 16);
            if (*end || end == name)
                return 0;
            res = new_decode_dev((u32)v);
        }
        return res;
    }
    name += 5;
    if (!strcmp(name, "nfs"))
        return MKDEV(0, 255);
    if (!strcmp(name, "ram"))
        return MKDEV(1, 0);

    if (strlen(name) > 31)
        return 0;
    strcpy(s, name);
    for (p = s; *p; p++)
        if (*p == '/')
            *p = '!';
    res = blk_lookup_devt(s, 0);
    if (res)
        return res;

    // The trailing digits name a partition of the disk before them.
    while (p > s && isdigit((unsigned char)p[-1]))
        p--;
    if (p == s || !*p || *p == '0')
        return 0;
    part = (int)simple_strtoul(p, nullptr, 10);
    *p = '\0';
    res = blk_lookup_devt(s, part);
    if (res)
        return res;

    // "disk1p2": the "p" that separates a disk name ending in a digit.
    if (p < s + 2 || !isdigit((unsigned char)p[-2]) || p[-1] != 'p')
        return 0;
    p[-1] = '\0';
    return blk_lookup_devt(s, part);
}
