// sysfs is not built yet.  Every call through which an object would show
// itself there answers success and creates nothing, as on a kernel
// without sysfs: objects stay reachable through their owners, and nothing
// reads /sys before it exists.  One marker serves all of them.
#include <tovix/not_built.h>
#include <tovix/sysfs.h>

namespace {

int no_sysfs()
{
    NOT_BUILT("sysfs (kernel objects are not shown under /sys)");
    return 0;
}

} // namespace

int sysfs_create_dir_ns(struct kobject *, const void *) { return no_sysfs(); }
void sysfs_remove_dir(struct kobject *) { no_sysfs(); }
int sysfs_rename_dir_ns(struct kobject *, const char *, const void *) { return no_sysfs(); }
int sysfs_move_dir_ns(struct kobject *, struct kobject *, const void *) { return no_sysfs(); }
int sysfs_create_file_ns(struct kobject *, const struct attribute *, const void *) { return no_sysfs(); }
int sysfs_create_files(struct kobject *, const struct attribute **) { return no_sysfs(); }
void sysfs_remove_file_ns(struct kobject *, const struct attribute *, const void *) { no_sysfs(); }
// Nothing was created, so nothing is removed and the caller's own file
// is not the one going away.
bool sysfs_remove_file_self(struct kobject *, const struct attribute *)
{
    no_sysfs();
    return false;
}
void sysfs_remove_files(struct kobject *, const struct attribute **) { no_sysfs(); }
int sysfs_create_bin_file(struct kobject *, const struct bin_attribute *) { return no_sysfs(); }
void sysfs_remove_bin_file(struct kobject *, const struct bin_attribute *) { no_sysfs(); }
int sysfs_create_link(struct kobject *, struct kobject *, const char *) { return no_sysfs(); }
int sysfs_create_link_nowarn(struct kobject *, struct kobject *, const char *) { return no_sysfs(); }
void sysfs_remove_link(struct kobject *, const char *) { no_sysfs(); }
int sysfs_rename_link_ns(struct kobject *, struct kobject *, const char *, const char *, const void *)
{
    return no_sysfs();
}
int sysfs_create_group(struct kobject *, const struct attribute_group *) { return no_sysfs(); }
int sysfs_create_groups(struct kobject *, const struct attribute_group **) { return no_sysfs(); }
void sysfs_remove_group(struct kobject *, const struct attribute_group *) { no_sysfs(); }
void sysfs_remove_groups(struct kobject *, const struct attribute_group **) { no_sysfs(); }
void sysfs_notify(struct kobject *, const char *, const char *) { no_sysfs(); }
