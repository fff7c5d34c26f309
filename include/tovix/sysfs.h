// The file system that shows kernel objects as directories, their
// attributes as files and their relations as links.  It is not built yet:
// every call below goes through one marker, answers success and creates
// nothing, as a kernel without that file system does.  Until it exists no
// directory is made, so two siblings of one name are not refused either.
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

struct bin_attribute;

struct attribute_group {
    const char *name;
    umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int n);
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};

struct bin_attribute {
    struct attribute attr;
    size_t size;
    void *private_;
    ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                    size_t count);
    ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                     size_t count);
    int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

extern "C" {
// ---- fs/sysfs_not_built.cpp: each answers 0 and makes nothing.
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
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name,
                         const char *new_name, const void *new_ns);
void sysfs_delete_link(struct kobject *dir, struct kobject *targ, const char *name);
int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
void sysfs_enable_ns(struct kernfs_node *kn);
}

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}
static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
                                    const char *new_name)
{
    return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}
