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
// Named on first registration: the record has more slots than a
// designated initialiser here should spell out.
struct bus_type edac_subsys = {};
}

namespace {
atomic_t edac_subsys_valid = ATOMIC_INIT(0);
}

extern "C" {
struct bus_type *edac_get_sysfs_subsys(void)
{
    if (atomic_read(&edac_subsys_valid) == 0) {
        edac_subsys.name = "edac";
        edac_subsys.dev_name = "edac";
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
