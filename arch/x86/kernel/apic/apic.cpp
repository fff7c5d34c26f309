// The local APIC as the firmware tables describe it: its physical base,
// mapped so that the boot CPU's own ID and version can be read, and the
// registration of every processor the tables list, by APIC ID.
//
// Programming the local APIC (bring-up, PIC and virtual-wire modes, its
// interrupts) belongs with the APIC drivers and is not built; until then
// the registers are read here straight from the mapped page, whichever
// driver is in force.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/pgtable_types.h>

extern "C" {

unsigned long mp_lapic_addr;
unsigned long apic_phys;
int boot_cpu_physical_apicid = -1;
int apic_version[MAX_LOCAL_APIC];
unsigned int max_physical_apicid;
unsigned int disabled_cpu_apicid = BAD_APICID;
int apic_verbosity;
int x2apic_mode;
int x86_cpu_to_apicid[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID,
                                  BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
int x86_cpu_to_logical_apicid[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID,
                                          BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};

} // extern "C"

static_assert(NR_CPUS == 8, "the APIC-ID maps' initialisers list every CPU");

namespace {

// Set once register_lapic_address mapped the page.
bool lapic_mapped;

unsigned long lapic_base() { return fix_to_virt(FIX_APIC_BASE); }

int __init apic_set_verbosity(char *arg)
{
    if (!arg)
        return -EINVAL;
    if (strcmp("debug", arg) == 0) {
        apic_verbosity = APIC_DEBUG;
    } else if (strcmp("verbose", arg) == 0) {
        apic_verbosity = APIC_VERBOSE;
    } else {
        pr_warn("APIC Verbosity level %s not recognised use apic=verbose or apic=debug\n", arg);
        return -EINVAL;
    }
    return 0;
}

int __init apic_set_disabled_cpu_apicid(char *arg)
{
    unsigned int id;
    if (!arg || kstrtouint(arg, 0, &id))
        return -EINVAL;
    disabled_cpu_apicid = id;
    return 0;
}

} // namespace
early_param("apic", apic_set_verbosity);
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);

extern "C" {

u32 native_apic_mem_read(u32 reg)
{
    if (!lapic_mapped)
        return 0;
    return *reinterpret_cast<const volatile u32 *>(lapic_base() + reg);
}

// An xAPIC (version 0x14 and up) has an 8-bit ID, older ones 4 bits.
unsigned int read_apic_id(void)
{
    u32 id = native_apic_mem_read(APIC_ID);
    u32 ver = GET_APIC_VERSION(native_apic_mem_read(APIC_LVR));
    return ver >= 0x14 ? (id >> 24) & 0xff : (id >> 24) & 0x0f;
}

void register_lapic_address(unsigned long address)
{
    mp_lapic_addr = address;
    if (!x2apic_mode) {
        // Device registers: never cached.
        native_set_fixmap(FIX_APIC_BASE, address, __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));
        lapic_mapped = true;
        apic_printk(APIC_VERBOSE, "mapped APIC to %16lx (%16lx)\n", lapic_base(), address);
    }
    if (boot_cpu_physical_apicid == -1) {
        boot_cpu_physical_apicid = (int)read_apic_id();
        apic_version[boot_cpu_physical_apicid] = (int)GET_APIC_VERSION(native_apic_mem_read(APIC_LVR));
    }
}

int generic_processor_info(int apicid, int version)
{
    int cpu;
    bool boot_cpu_detected = boot_cpu_physical_apicid >= 0 && physid_isset(boot_cpu_physical_apicid,
                                                                            phys_cpu_present_map);

    if (disabled_cpu_apicid != BAD_APICID && (int)disabled_cpu_apicid != (int)read_apic_id() &&
        (int)disabled_cpu_apicid == apicid) {
        pr_warn("APIC: Disabling requested cpu. Processor %d/0x%x ignored.\n",
                (int)(num_processors + disabled_cpus), apicid);
        disabled_cpus++;
        return -ENODEV;
    }

    // Keep a slot for the boot CPU should it come late in the table.
    if (!boot_cpu_detected && num_processors >= nr_cpu_ids - 1 && apicid != boot_cpu_physical_apicid) {
        int thiscpu = (int)(nr_cpu_ids + disabled_cpus - 1);
        pr_warn("ACPI: NR_CPUS/possible_cpus limit of %i almost reached. Keeping one slot for boot cpu."
                "  Processor %d/0x%x ignored.\n",
                (int)nr_cpu_ids, thiscpu, apicid);
        disabled_cpus++;
        return -ENODEV;
    }

    if (num_processors >= nr_cpu_ids) {
        int thiscpu = (int)(nr_cpu_ids + disabled_cpus);
        pr_warn("ACPI: NR_CPUS/possible_cpus limit of %i reached.  Processor %d/0x%x ignored.\n",
                (int)nr_cpu_ids, thiscpu, apicid);
        disabled_cpus++;
        return -EINVAL;
    }

    num_processors++;
    if (apicid == boot_cpu_physical_apicid) {
        cpu = 0;
    } else {
        // CPU 0 stays the boot CPU's even before its entry is seen.
        cpu = (int)cpumask_next_zero(0, cpu_present_mask);
    }

    if (version == 0) {
        pr_warn("BIOS bug: APIC version is 0 for CPU %d/0x%x, fixing up to 0x10\n", cpu, apicid);
        version = 0x10;
    }
    apic_version[apicid] = version;
    if (boot_cpu_physical_apicid >= 0 && version != apic_version[boot_cpu_physical_apicid])
        pr_warn("BIOS bug: APIC version mismatch, boot CPU: %x, CPU %d: version %x\n",
                apic_version[boot_cpu_physical_apicid], cpu, version);

    physid_set(apicid, phys_cpu_present_map);
    if ((unsigned int)apicid > max_physical_apicid)
        max_physical_apicid = (unsigned int)apicid;
    x86_cpu_to_apicid[cpu] = apicid;
    x86_bios_cpu_apicid[cpu] = apicid;
    x86_cpu_to_logical_apicid[cpu] = apic->x86_32_early_logical_apicid(cpu);

    set_cpu_possible((unsigned int)cpu, true);
    set_cpu_present((unsigned int)cpu, true);
    return cpu;
}

} // extern "C"
