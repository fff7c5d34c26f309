// Until the sysfs file system exists, the objects of the device model live
// only in memory: every call that would make or remove a directory, file
// or link lands in one place, which reports once and answers success.
#include <tovix/not_built.h>
#include <tovix/sysfs.h>

namespace {

int sysfs_absent()
{
    NOT_BUILT("sysfs (directories, attribute files and links of kernel objects)");
    return 0;
}

} // namespace

extern "C" {

int sysfs_create_dir_ns(struct kobject *, const void *) { return sysfs_absent(); }
void sysfs_remove_dir(struct kobject *) { sysfs_absent(); }
int sysfs_rename_dir_ns(struct kobject *, const char *, const void *) { return sysfs_absent(); }
int sysfs_move_dir_ns(struct kobject *, struct kobject *, const void *) { return sysfs_absent(); }
int sysfs_create_file_ns(struct kobject *, const struct attribute *, const void *) { return sysfs_absent(); }
int sysfs_create_files(struct kobject *, const struct attribute **) { return sysfs_absent(); }
void sysfs_remove_file_ns(struct kobject *, const struct attribute *, const void *) { sysfs_absent(); }
bool sysfs_remove_file_self(struct kobject *, const struct attribute *)
{
    // Nothing was there to remove, so the caller is not the one who did.
    sysfs_absent();
    return false;
}
void sysfs_remove_files(struct kobject *, const struct attribute **) { sysfs_absent(); }
int sysfs_create_bin_file(struct kobject *, const struct bin_attribute *) { return sysfs_absent(); }
void sysfs_remove_bin_file(struct kobject *, const struct bin_attribute *) { sysfs_absent(); }
int sysfs_create_link(struct kobject *, struct kobject *, const char *) { return sysfs_absent(); }
int sysfs_create_link_nowarn(struct kobject *, struct kobject *, const char *) { return sysfs_absent(); }
void sysfs_remove_link(struct kobject *, const char *) { sysfs_absent(); }
int sysfs_rename_link_ns(struct kobject *, struct kobject *, const char *, const char *, const void *)
{
    return sysfs_absent();
}
void sysfs_delete_link(struct kobject *, struct kobject *, const char *) { sysfs_absent(); }
int sysfs_create_group(struct kobject *, const struct attribute_group *) { return sysfs_absent(); }
int sysfs_create_groups(struct kobject *, const struct attribute_group **) { return sysfs_absent(); }
void sysfs_remove_group(struct kobject *, const struct attribute_group *) { sysfs_absent(); }
void sysfs_remove_groups(struct kobject *, const struct attribute_group **) { sysfs_absent(); }
int sysfs_add_file_to_group(struct kobject *, const struct attribute *, const char *) { return sysfs_absent(); }
void sysfs_remove_file_from_group(struct kobject *, const struct attribute *, const char *) { sysfs_absent(); }
void sysfs_notify(struct kobject *, const char *, const char *) { sysfs_absent(); }
void sysfs_enable_ns(struct kernfs_node *) { sysfs_absent(); }

} // extern "C"
