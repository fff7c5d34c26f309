// The "sysfs" filesystem type and the hierarchy behind it.  A mount is
// tagged with the network namespace of the task that makes it: mounts
// from one namespace share a super block, and directories of tagged
// classes ("net") show only that namespace's entries.
#include <tovix/capability.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/mount.h>
#include <uapi/tovix/mount.h>

#include "sysfs.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long SYSFS_MAGIC = 0x62656572;

struct dentry *sysfs_mount(struct file_system_type *fs_type, int flags, const char *, void *)
{
    if (!(flags & MOUNT_KERNMOUNT)) {
        if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
        if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
    }

    void *ns = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    bool new_sb = false;
    struct dentry *root = kernfs_mount_ns(fs_type, flags, sysfs_root, SYSFS_MAGIC, &new_sb, ns);
    // The super block keeps the tag it was made with; others give theirs back.
    if (IS_ERR(root) || !new_sb)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
    return root;
}

void sysfs_kill_sb(struct super_block *sb)
{
    void *ns = const_cast<void *>(kernfs_super_ns(sb));
    kernfs_kill_sb(sb);
    kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
}

struct file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FST_USERNS_MOUNT,
    .mount = sysfs_mount,
    .kill_sb = sysfs_kill_sb,
};

} // namespace

extern "C" {

struct kernfs_root *sysfs_root;
struct kernfs_node *sysfs_root_kn;

int __init sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return static_cast<int>(PTR_ERR(sysfs_root));
    sysfs_root_kn = sysfs_root->kn;

    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        return err;
    }
    return 0;
}

} // extern "C"
