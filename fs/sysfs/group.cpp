// Attribute groups: sets of attributes an object shows together, in its
// own directory or in a named subdirectory, each attribute filtered by
// the group's is_visible; created, updated, merged and removed as one.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/printk.h>
#include <uapi/tovix/stat.h>

#include "sysfs.h"

namespace {

void remove_files(struct kernfs_node *parent, const struct attribute_group *grp)
{
    if (grp->attrs)
        for (struct attribute *const *attr = grp->attrs; *attr; attr++)
            kernfs_remove_by_name(parent, (*attr)->name);
    if (grp->bin_attrs)
        for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
            kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
}

int create_files(struct kernfs_node *parent, struct kobject *kobj, const struct attribute_group *grp, bool update)
{
    int error = 0;

    if (grp->attrs) {
        int i = 0;
        for (struct attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            // An update re-creates every file: the visibility may have changed.
            if (update)
                kernfs_remove_by_name(parent, (*attr)->name);
            if (grp->is_visible) {
                umode_t visible = grp->is_visible(kobj, *attr, i);
                if (!visible)
                    continue;
                mode = static_cast<umode_t>(mode | visible);
            }
            error = sysfs_add_file_mode_ns(parent, *attr, false, mode, nullptr);
        }
        if (error) {
            remove_files(parent, grp);
            return error;
        }
    }

    if (grp->bin_attrs) {
        for (struct bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++) {
            if (update)
                kernfs_remove_by_name(parent, (*bin_attr)->attr.name);
            error = sysfs_add_file_mode_ns(parent, &(*bin_attr)->attr, true, (*bin_attr)->attr.mode, nullptr);
            if (error)
                break;
        }
        if (error)
            remove_files(parent, grp);
    }
    return error;
}

int internal_create_group(struct kobject *kobj, bool update, const struct attribute_group *grp)
{
    struct kernfs_node *kn;

    BUG_ON(!kobj || (!update && !kobj->sd));

    // An update of an object never added has nowhere to go.
    if (unlikely(update && !kobj->sd))
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        WARN(1, "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobject_name(kobj),
             grp->name ? grp->name : "");
        return -EINVAL;
    }
    if (grp->name && update) {
        // An update works in the directory the group already has.
        kn = kernfs_find_and_get(kobj->sd, grp->name);
        if (!kn) {
            pr_warn("sysfs: cannot update unknown group %s/%s\n", kobject_name(kobj), grp->name);
            return -EINVAL;
        }
    } else if (grp->name) {
        kn = kernfs_create_dir(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, kobj);
        if (IS_ERR(kn)) {
            if (PTR_ERR(kn) == -EEXIST)
                sysfs_warn_dup(kobj->sd, grp->name);
            return static_cast<int>(PTR_ERR(kn));
        }
        kernfs_get(kn);
    } else {
        kn = kobj->sd;
        kernfs_get(kn);
    }
    int error = create_files(kn, kobj, grp, update);
    if (error && grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
    return error;
}

} // namespace

extern "C" {

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, false, grp);
}

int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return 0;
    for (int i = 0; groups[i]; i++) {
        int error = sysfs_create_group(kobj, groups[i]);
        if (error) {
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            return error;
        }
    }
    return 0;
}

int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
    return internal_create_group(kobj, true, grp);
}

void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kobj->sd;
    struct kernfs_node *kn;

    if (grp->name) {
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn) {
            WARN(!kn, KERN_WARNING "sysfs group %p not found for kobject '%s'\n", grp, kobject_name(kobj));
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }

    remove_files(kn, grp);
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;

    int error = 0;
    struct attribute *const *attr;
    int i;
    for (i = 0, attr = grp->attrs; *attr && !error; (++i, ++attr))
        error = sysfs_add_file(parent, *attr, false);
    if (error) {
        // attr stands one past the failed entry: that one and all before.
        while (--i >= 0)
            kernfs_remove_by_name(parent, (*--attr)->name);
    }
    kernfs_put(parent);
    return error;
}

void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (parent) {
        for (struct attribute *const *attr = grp->attrs; *attr; ++attr)
            kernfs_remove_by_name(parent, (*attr)->name);
        kernfs_put(parent);
    }
}

int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name)
{
    struct kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        kernfs_remove_by_name(parent, link_name);
        kernfs_put(parent);
    }
}

} // extern "C"
