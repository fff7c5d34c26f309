// Choosing the APIC driver: the command line first ("apic=<name>"), then
// the first driver of the list that fits the machine; bigsmp once more
// when the routing is chosen, since only then is the number of possible
// CPUs known.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/x86_init.h>

extern "C" {

struct apic *const apic_drivers[] = {&apic_bigsmp, &apic_default};
const int nr_apic_drivers = sizeof(apic_drivers) / sizeof(apic_drivers[0]);
int cmdline_apic;

} // extern "C"

namespace {

// A name that is no driver is left to the verbosity option, which reads
// the same "apic=".
int __init parse_apic(char *arg)
{
    if (!arg || !*arg)
        return -EINVAL;
    for (int i = 0; i < nr_apic_drivers; i++) {
        if (strcmp(apic_drivers[i]->name, arg) == 0) {
            apic = apic_drivers[i];
            cmdline_apic = 1;
            return 0;
        }
    }
    return 0;
}

} // namespace
early_param("apic", parse_apic);

extern "C" {

void generic_bigsmp_probe(void)
{
    if (!probe_bigsmp())
        return;
    apic = &apic_bigsmp;
    // Physical destinations: each CPU's logical ID is its APIC ID.
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (x86_cpu_to_logical_apicid[cpu] == (int)BAD_APICID)
            continue;
        x86_cpu_to_logical_apicid[cpu] = apic_bigsmp.x86_32_early_logical_apicid((int)cpu);
    }
    pr_info("Overriding APIC driver with %s\n", apic_bigsmp.name);
}

void __init generic_apic_probe(void)
{
    if (!cmdline_apic) {
        int i;
        for (i = 0; i < nr_apic_drivers; i++) {
            if (apic_drivers[i]->probe()) {
                apic = apic_drivers[i];
                break;
            }
        }
        if (i == nr_apic_drivers)
            panic("Didn't find an APIC driver");
    }
    pr_info("Using APIC driver %s\n", apic->name);
}

// The firmware tables may name a driver; none of ours asks.
int __init generic_mps_oem_check(struct mpc_table *mpc, char *oem, char *productid)
{
    for (int i = 0; i < nr_apic_drivers; i++) {
        struct apic *drv = apic_drivers[i];
        if (!drv->mps_oem_check || !drv->mps_oem_check(mpc, oem, productid))
            continue;
        if (!cmdline_apic) {
            apic = drv;
            pr_info("Switched to APIC driver `%s'.\n", apic->name);
        }
        return 1;
    }
    return 0;
}

int __init default_acpi_madt_oem_check(char *oem_id, char *oem_table_id)
{
    for (int i = 0; i < nr_apic_drivers; i++) {
        struct apic *drv = apic_drivers[i];
        if (!drv->acpi_madt_oem_check || !drv->acpi_madt_oem_check(oem_id, oem_table_id))
            continue;
        if (!cmdline_apic) {
            apic = drv;
            pr_info("Switched to APIC driver `%s'.\n", apic->name);
        }
        return 1;
    }
    return 0;
}

void default_setup_apic_routing(void)
{
    // A flat logical mask names 8 CPUs at most.
    if (num_possible_cpus() > 8) {
        switch (boot_cpu_data.x86_vendor) {
        case X86_VENDOR_INTEL:
            if (!APIC_XAPIC(apic_version[boot_cpu_physical_apicid])) {
                def_to_bigsmp = 0;
                break;
            }
            [[fallthrough]];
        case X86_VENDOR_AMD:
            def_to_bigsmp = 1;
            break;
        default:
            break;
        }
    }
    if (!cmdline_apic && apic == &apic_default)
        generic_bigsmp_probe();
    if (apic->setup_apic_routing)
        apic->setup_apic_routing();
    if (x86_platform.apic_post_init)
        x86_platform.apic_post_init();
}

} // extern "C"
