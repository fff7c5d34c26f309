// Stand-ins for what other parts of the sleep code provide, so that this
// branch links and its tests reach the wakeup code through its real
// callers' paths.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/pm.h>
#include <tovix/pm_wakeup.h>
#include <tovix/suspend.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

extern "C" {
void freeze_wake(void) {}                            // SCAFFOLD
// (wakeup_sysfs_add/remove: drivers/base/power/sysfs.cpp on h-pmdev)
}

namespace {
ssize_t scaffold_wakeup_count_show(struct kobject *, struct kobj_attribute *, char *buf) // SCAFFOLD
{                                                                                         // SCAFFOLD
    unsigned int val;                                                                     // SCAFFOLD
    return pm_get_wakeup_count(&val, true) ? sprintf(buf, "%u\n", val) : -EINTR;          // SCAFFOLD
}                                                                                         // SCAFFOLD
ssize_t scaffold_wakeup_count_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t n) // SCAFFOLD
{                                                                                         // SCAFFOLD
    unsigned int val;                                                                     // SCAFFOLD
    if (sscanf(buf, "%u", &val) != 1)                                                     // SCAFFOLD
        return -EINVAL;                                                                   // SCAFFOLD
    if (pm_save_wakeup_count(val))                                                        // SCAFFOLD
        return (ssize_t)n;                                                                // SCAFFOLD
    pm_print_active_wakeup_sources();                                                     // SCAFFOLD
    return -EINVAL;                                                                       // SCAFFOLD
}                                                                                         // SCAFFOLD
struct kobj_attribute scaffold_wakeup_count_attr = {{"wakeup_count", 0644}, scaffold_wakeup_count_show, scaffold_wakeup_count_store}; // SCAFFOLD
int __init scaffold_power_kobj_init(void)                                                 // SCAFFOLD
{                                                                                         // SCAFFOLD
    struct kobject *kobj = kobject_create_and_add("power", nullptr);                      // SCAFFOLD
    return kobj ? sysfs_create_file(kobj, &scaffold_wakeup_count_attr.attr) : -ENOMEM;    // SCAFFOLD
}                                                                                         // SCAFFOLD
} // namespace
late_initcall(scaffold_power_kobj_init); // SCAFFOLD
