// The big-SMP APIC driver: physical destinations, one CPU per IPI and
// fixed delivery, for machines whose CPUs a flat logical mask cannot name
// (more than 8 possible) or that are known to need it.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/x86/processor.h>
#include <tovix/dmi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/io_apic.h>

extern "C" {
int def_to_bigsmp;
int dmi_bigsmp;
}

namespace {

int bigsmp_apic_id_valid(int apicid) { return apicid <= 254; }

int bigsmp_apic_id_registered(void) { return 1; }

const struct cpumask *bigsmp_target_cpus(void) { return cpu_online_mask; }

unsigned long bigsmp_check_apicid_used(physid_mask_t *, int) { return 0; }

unsigned long bigsmp_check_apicid_present(int) { return 1; }

int bigsmp_check_phys_apicid_present(int) { return 1; }

void default_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *)
{
    cpumask_clear(retmask);
    cpumask_set_cpu((unsigned int)cpu, retmask);
}

// The logical ID is the CPU's firmware APIC ID: destinations are physical.
void bigsmp_init_apic_ldr(void)
{
    int cpu = raw_smp_processor_id();
    apic_write(APIC_DFR, APIC_DFR_FLAT);
    u32 val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
    val |= SET_APIC_LOGICAL_ID((u32)x86_bios_cpu_apicid[cpu]);
    apic_write(APIC_LDR, val);
}

void bigsmp_ioapic_phys_id_map(physid_mask_t *, physid_mask_t *retmap)
{
    physids_clear(*retmap);
    retmap->mask[0] = 0xff;
}

void bigsmp_setup_apic_routing(void)
{
    pr_info("Enabling APIC mode:  Physflat.  Using %d I/O APICs\n", nr_ioapics);
}

int bigsmp_cpu_present_to_apicid(int mps_cpu)
{
    if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids)
        return x86_bios_cpu_apicid[mps_cpu];
    return BAD_APICID;
}

void bigsmp_apicid_to_cpu_present(int phys_apicid, physid_mask_t *retmap)
{
    physid_set_mask_of_physid(phys_apicid, retmap);
}

int bigsmp_phys_pkg_id(int cpuid_apic, int index_msb) { return cpuid_apic >> index_msb; }

unsigned int bigsmp_get_apic_id(unsigned long x) { return (unsigned int)(x >> 24) & 0xff; }

void bigsmp_send_IPI_mask(const struct cpumask *mask, int vector)
{
    default_send_IPI_mask_sequence_phys(mask, vector);
}

void bigsmp_send_IPI_allbutself(int vector) { default_send_IPI_mask_allbutself_phys(cpu_online_mask, vector); }

void bigsmp_send_IPI_all(int vector) { bigsmp_send_IPI_mask(cpu_online_mask, vector); }

int bigsmp_x86_32_early_logical_apicid(int cpu) { return x86_bios_cpu_apicid[cpu]; }

int hp_ht_bigsmp(const struct dmi_system_id *d)
{
    pr_notice("%s detected: force use of apic=bigsmp\n", d->ident);
    dmi_bigsmp = 1;
    return 0;
}

const struct dmi_system_id bigsmp_dmi_table[] = {
    {hp_ht_bigsmp, "HP ProLiant DL760 G2",
     {DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P44-")}, nullptr},
    {hp_ht_bigsmp, "HP ProLiant DL740",
     {DMI_MATCH(DMI_BIOS_VENDOR, "HP"), DMI_MATCH(DMI_BIOS_VERSION, "P47-")}, nullptr},
    {},
};

} // namespace

extern "C" {

int probe_bigsmp(void)
{
    if (def_to_bigsmp)
        dmi_bigsmp = 1;
    else
        dmi_check_system(bigsmp_dmi_table);
    return dmi_bigsmp;
}

struct apic apic_bigsmp = {
    .name = "bigsmp",
    .probe = probe_bigsmp,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = bigsmp_apic_id_valid,
    .apic_id_registered = bigsmp_apic_id_registered,
    .irq_delivery_mode = 0,
    .irq_dest_mode = 0,
    .target_cpus = bigsmp_target_cpus,
    .disable_esr = 1,
    .dest_logical = 0,
    .check_apicid_used = bigsmp_check_apicid_used,
    .check_apicid_present = bigsmp_check_apicid_present,
    .vector_allocation_domain = default_vector_allocation_domain,
    .init_apic_ldr = bigsmp_init_apic_ldr,
    .ioapic_phys_id_map = bigsmp_ioapic_phys_id_map,
    .setup_apic_routing = bigsmp_setup_apic_routing,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = bigsmp_cpu_present_to_apicid,
    .apicid_to_cpu_present = bigsmp_apicid_to_cpu_present,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = bigsmp_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = bigsmp_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = bigsmp_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0xff000000,
    .cpu_mask_to_apicid_and = default_cpu_mask_to_apicid_and,
    .send_IPI_mask = bigsmp_send_IPI_mask,
    .send_IPI_mask_allbutself = nullptr,
    .send_IPI_allbutself = bigsmp_send_IPI_allbutself,
    .send_IPI_all = bigsmp_send_IPI_all,
    .send_IPI_self = default_send_IPI_self,
    .wakeup_secondary_cpu = nullptr,
    .trampoline_phys_low = 0x467,
    .trampoline_phys_high = 0x469,
    .wait_for_init_deassert = true,
    .smp_callin_clear_local_apic = nullptr,
    .inquire_remote_apic = default_inquire_remote_apic,
    .read = native_apic_mem_read,
    .write = native_apic_mem_write,
    .eoi_write = native_apic_mem_write,
    .icr_read = native_apic_icr_read,
    .icr_write = native_apic_icr_write,
    .wait_icr_idle = native_apic_wait_icr_idle,
    .safe_wait_icr_idle = native_safe_apic_wait_icr_idle,
    .x86_32_early_logical_apicid = bigsmp_x86_32_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

} // extern "C"
