// sysfs links between objects' directories.  A link holds a kernfs
// reference on its target's node, so it may outlive the target's
// directory (and then resolves to a removed node).
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/spinlock.h>

#include "sysfs.h"

namespace {

int sysfs_do_create_link_sd(struct kernfs_node *parent, struct kobject *target_kobj, const char *name, bool warn)
{
    struct kernfs_node *kn, *target = nullptr;

    BUG_ON(!name || !parent);

    // The target's directory may be going away: take it under the lock
    // that sysfs_remove_dir clears it under.
    spin_lock(&sysfs_symlink_target_lock);
    if (target_kobj->sd) {
        target = target_kobj->sd;
        kernfs_get(target);
    }
    spin_unlock(&sysfs_symlink_target_lock);

    if (!target)
        return -ENOENT;

    kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);

    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return static_cast<int>(PTR_ERR(kn));
}

int sysfs_do_create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

} // namespace

extern "C" {

int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(struct kobject *kobj, struct kobject *targ, const char *name)
{
    const void *ns = nullptr;

    // The target's sd may be cleared at any time; read it under the lock.
    spin_lock(&sysfs_symlink_target_lock);
    if (targ->sd && kobj->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    kernfs_remove_by_name_ns(kobj->sd, name, ns);
}

void sysfs_remove_link(struct kobject *kobj, const char *name)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    kernfs_remove_by_name(parent, name);
}

int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *targ, const char *old, const char *new_name,
                         const void *new_ns)
{
    struct kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    struct kernfs_node *kn;
    const void *old_ns = nullptr;
    int result;

    if (targ->sd && parent && kernfs_ns_enabled(parent))
        old_ns = targ->sd->ns;

    result = -ENOENT;
    kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        goto out;

    result = -EINVAL;
    if (kernfs_type(kn) != KERNFS_LINK)
        goto out;
    if (static_cast<struct kobject *>(kn->symlink.target_kn->priv) != targ)
        goto out;

    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
    kernfs_put(kn);
    return result;
}

} // extern "C"
