// The kernel-side half of the error-detection stub: the boot option and
// the reference-counted "edac" system subsystem that drivers place their
// sysfs directories under.
#include <tovix/atomic.h>
#include <tovix/device.h>
#include <tovix/edac.h>
#include <tovix/init.h>
#include <tovix/printk.h>

early_param("edac_report", edac_report_setup);

extern "C" {
struct bus_type edac_subsys = {
    .name = "edac",
    .dev_name = "edac",
};
}

namespace {
atomic_t edac_subsys_valid = ATOMIC_INIT(0);
}

extern "C" {
struct bus_type *edac_get_sysfs_subsys(void)
{
    if (atomic_read(&edac_subsys_valid) == 0) {
        if (subsys_system_register(&edac_subsys, nullptr)) {
            pr_err("Error registering toplevel EDAC sysfs dir\n");
            return nullptr;
        }
    }
    atomic_inc(&edac_subsys_valid);
    return &edac_subsys;
}

void edac_put_sysfs_subsys(void)
{
    if (atomic_dec_and_test(&edac_subsys_valid))
        bus_unregister(&edac_subsys);
}
}
