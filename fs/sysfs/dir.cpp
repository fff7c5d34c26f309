// sysfs directories: one per kernel object, made, removed, renamed and
// moved with the object; and the duplicate-name warning every sysfs
// creation shares.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <uapi/tovix/limits.h>
#include <uapi/tovix/stat.h>

#include "sysfs.h"

extern "C" {

DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name)
{
    char *buf = static_cast<char *>(kzalloc(PATH_MAX, GFP_KERNEL_CTX));
    char *path = nullptr;
    if (buf)
        path = kernfs_path(parent, buf, PATH_MAX);
    WARN(1, KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", path ? path : "", name);
    kfree(buf);
}

int sysfs_create_dir_ns(struct kobject *kobj, const void *ns)
{
    BUG_ON(!kobj);

    struct kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;

    struct kernfs_node *kn = kernfs_create_dir_ns(parent, kobject_name(kobj), S_IRWXU | S_IRUGO | S_IXUGO, kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobject_name(kobj));
        return static_cast<int>(PTR_ERR(kn));
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(struct kobject *kobj)
{
    struct kernfs_node *kn = kobj->sd;

    // Links made from now on must not find the directory going away.
    spin_lock(&sysfs_symlink_target_lock);
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);

    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns)
{
    struct kernfs_node *parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns)
{
    struct kernfs_node *kn = kobj->sd;
    struct kernfs_node *new_parent =
        new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

void sysfs_enable_ns(struct kernfs_node *kn) { kernfs_enable_ns(kn); }

} // extern "C"
