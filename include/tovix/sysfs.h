// Attributes: the files a kernel object shows in sysfs.  The records are
// what objects declare; the filesystem that would show them comes later,
// and until then every call below succeeds without creating anything, as
// on a kernel built without sysfs.
#pragma once

#include <tovix/types.h>

struct kobject;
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
// ---- fs/sysfs_not_built.cpp: each answers 0 (or does nothing) and creates nothing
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
}

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}
