// Attributes: the files a kernel object shows in sysfs, and the calls that
// make and remove an object's directory, files, groups and links.  An
// object's directory is a kernfs node (kobj->sd); an attribute file's node
// keeps the attribute, and its parent directory the object.  Callers
// serialise creation and removal for one object; show and store run under
// the file's active reference, so an attribute that removes its own object
// must do so through sysfs_remove_file_self.
#pragma once

#include <tovix/types.h>

struct kobject;
struct kernfs_node;
struct file;
struct vm_area_struct;

struct attribute {
    const char *name;
    umode_t mode;
};

struct attribute_group {
    const char *name; // subdirectory, or null for the object's own directory
    umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};

struct bin_attribute {
    struct attribute attr;
    size_t size;
    void *priv;
    ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                    size_t count);
    ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                     size_t count);
    int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

extern "C" {
// ---- fs/sysfs/
extern struct kernfs_node *sysfs_root_kn;
int sysfs_init(void);
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute **attr);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attr);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns);
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
void sysfs_delete_link(struct kobject *dir, struct kobject *targ, const char *name);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_enable_ns(struct kernfs_node *kn);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
}

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
