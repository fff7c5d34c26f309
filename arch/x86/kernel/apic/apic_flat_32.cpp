// The default APIC driver: flat logical destinations, one bit per CPU,
// so at most 8 CPUs; device interrupts go to the lowest-priority CPU of
// their logical mask.
#include <tovix/cpumask.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/io_apic.h>

namespace {

int probe_default(void) { return 1; }

int default_apic_id_valid(int apicid) { return apicid <= 254; }

int default_apic_id_registered(void) { return physid_isset((int)read_apic_id(), phys_cpu_present_map); }

const struct cpumask *default_target_cpus(void) { return cpu_online_mask; }

unsigned long default_check_apicid_used(physid_mask_t *map, int apicid) { return physid_isset(apicid, *map); }

unsigned long default_check_apicid_present(int bit) { return physid_isset(bit, phys_cpu_present_map); }

int default_check_phys_apicid_present(int phys_apicid)
{
    return physid_isset(phys_apicid, phys_cpu_present_map);
}

// Logical flat mode names up to 8 CPUs in one destination, so a vector
// serves all of them at once.
void flat_vector_allocation_domain(int, struct cpumask *retmask, const struct cpumask *)
{
    cpumask_clear(retmask);
    cpumask_bits(retmask)[0] = 0xff;
}

void default_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap) { *retmap = *phys_map; }

void setup_apic_flat_routing(void) { pr_info("Enabling APIC mode:  Flat.  Using %d I/O APICs\n", nr_ioapics); }

int default_cpu_present_to_apicid(int mps_cpu)
{
    if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present((unsigned int)mps_cpu))
        return x86_bios_cpu_apicid[mps_cpu];
    return BAD_APICID;
}

void default_apicid_to_cpu_present(int phys_apicid, physid_mask_t *retmap)
{
    physid_set_mask_of_physid(phys_apicid, retmap);
}

int default_phys_pkg_id(int cpuid_apic, int index_msb) { return cpuid_apic >> index_msb; }

unsigned int default_get_apic_id(unsigned long x)
{
    unsigned int ver = GET_APIC_VERSION(apic_read(APIC_LVR));
    if (APIC_XAPIC(ver) || boot_cpu_has(X86_FEATURE_EXTD_APICID))
        return (unsigned int)(x >> 24) & 0xff;
    return (unsigned int)(x >> 24) & 0x0f;
}

int default_x86_32_early_logical_apicid(int cpu) { return 1 << cpu; }

} // namespace

extern "C" {

struct apic apic_default = {
    .name = "default",
    .probe = probe_default,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = default_apic_id_valid,
    .apic_id_registered = default_apic_id_registered,
    .irq_delivery_mode = 1,
    .irq_dest_mode = 1,
    .target_cpus = default_target_cpus,
    .disable_esr = 0,
    .dest_logical = APIC_DEST_LOGICAL,
    .check_apicid_used = default_check_apicid_used,
    .check_apicid_present = default_check_apicid_present,
    .vector_allocation_domain = flat_vector_allocation_domain,
    .init_apic_ldr = default_init_apic_ldr,
    .ioapic_phys_id_map = default_ioapic_phys_id_map,
    .setup_apic_routing = setup_apic_flat_routing,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = default_cpu_present_to_apicid,
    .apicid_to_cpu_present = default_apicid_to_cpu_present,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = default_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = default_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = default_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0x0f000000,
    .cpu_mask_to_apicid_and = flat_cpu_mask_to_apicid_and,
    .send_IPI_mask = default_send_IPI_mask_logical,
    .send_IPI_mask_allbutself = default_send_IPI_mask_allbutself_logical,
    .send_IPI_allbutself = default_send_IPI_allbutself,
    .send_IPI_all = default_send_IPI_all,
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
    .x86_32_early_logical_apicid = default_x86_32_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

} // extern "C"
