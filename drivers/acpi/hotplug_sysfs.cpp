// /sys/firmware/acpi/hotplug: "force_remove", and one directory per scan
// handler's hot-plug profile with its "enabled" switch.  The profiles'
// state changes under acpi_scan_lock (acpi_scan_hotplug_enabled); the
// forced-removal switch under the device-hotplug lock that hot removal
// also holds.
#include <tovix/acpi_bus.h>
#include <tovix/errno.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/page.h>

#include "internal.h"

namespace {

struct kobject *hotplug_kobj;

struct acpi_hotplug_profile *to_acpi_hotplug_profile(struct kobject *kobj)
{
    return container_of(kobj, struct acpi_hotplug_profile, kobj);
}

ssize_t hotplug_enabled_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (int)to_acpi_hotplug_profile(kobj)->enabled);
}

ssize_t hotplug_enabled_store(struct kobject *kobj, struct kobj_attribute *, const char *buf,
                              size_t size)
{
    unsigned int val;
    if (kstrtouint(buf, 10, &val) || val > 1)
        return -EINVAL;
    acpi_scan_hotplug_enabled(to_acpi_hotplug_profile(kobj), val);
    return (ssize_t)size;
}

struct kobj_attribute hotplug_enabled_attr = {{"enabled", 0644}, hotplug_enabled_show,
                                              hotplug_enabled_store};
struct attribute *hotplug_profile_attrs[] = {&hotplug_enabled_attr.attr, nullptr};

// Profiles live in their scan handlers, which are never freed.
void hotplug_profile_release(struct kobject *) {}

struct kobj_type acpi_hotplug_profile_ktype = {
    .release = hotplug_profile_release,
    .sysfs_ops = &kobj_sysfs_ops,
    .default_attrs = hotplug_profile_attrs,
    .child_ns_type = nullptr,
    .namespace_ = nullptr,
};

ssize_t force_remove_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return snprintf(buf, PAGE_SIZE, "%d\n", (int)!!acpi_force_hot_remove);
}

ssize_t force_remove_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t size)
{
    bool val;
    if (strtobool(buf, &val))
        return -EINVAL;
    lock_device_hotplug();
    acpi_force_hot_remove = val;
    unlock_device_hotplug();
    return (ssize_t)size;
}

struct kobj_attribute force_remove_attr = {{"force_remove", 0644}, force_remove_show,
                                           force_remove_store};

// "hotplug" appears with the first profile (the processors' at start-up).
struct kobject *hotplug_dir(void)
{
    if (hotplug_kobj || !acpi_kobj)
        return hotplug_kobj;
    hotplug_kobj = kobject_create_and_add("hotplug", acpi_kobj);
    if (hotplug_kobj && sysfs_create_file(hotplug_kobj, &force_remove_attr.attr))
        pr_err("ACPI: Unable to create %s\n", "hotplug/force_remove");
    return hotplug_kobj;
}

} // namespace

extern "C" void acpi_sysfs_add_hotplug_profile(struct acpi_hotplug_profile *hotplug,
                                               const char *name)
{
    struct kobject *dir = hotplug_dir();
    if (!dir || kobject_init_and_add(&hotplug->kobj, &acpi_hotplug_profile_ktype, dir, "%s", name)) {
        pr_err("ACPI: Unable to add hotplug profile '%s'\n", name);
        return;
    }
    kobject_uevent(&hotplug->kobj, KOBJ_ADD);
}
