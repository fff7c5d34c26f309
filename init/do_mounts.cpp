// The root device and how to mount it: the boot options that choose them,
// and rootfs, the in-memory filesystem at the root of the initial mount
// namespace.  Mounting a root device waits for the block layer; until then
// these options only record what was asked.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/ramfs.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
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
