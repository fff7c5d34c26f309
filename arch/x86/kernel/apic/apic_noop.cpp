// The no-op APIC driver: in force once detection found no usable local
// APIC (or "nolapic" turned it off).  It sends no IPI,
// reads every register as 0 and writes none; using a register on a CPU
// that has a working APIC is a one-time warning, since it means the
// caller expected one.
#include <tovix/bug.h>
#include <tovix/printk.h>
#include <tovix/cpumask.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>

extern "C" {

physid_mask_t phys_cpu_present_map;
int x86_bios_cpu_apicid[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID,
                                    BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
int disable_apic;

void physid_set_mask_of_physid(int physid, physid_mask_t *map)
{
    *map = physid_mask_t{};
    physid_set(physid, *map);
}

} // extern "C"

namespace {

bool apic_in_use() { return boot_cpu_has(X86_FEATURE_APIC) && !disable_apic; }

void noop_init_apic_ldr(void) {}
void noop_send_IPI_mask(const struct cpumask *, int) {}
void noop_send_IPI_mask_allbutself(const struct cpumask *, int) {}
void noop_send_IPI_allbutself(int) {}
void noop_send_IPI_all(int) {}
void noop_send_IPI_self(int) {}
void noop_apic_wait_icr_idle(void) {}
void noop_apic_icr_write(u32, u32) {}
u32 noop_safe_apic_wait_icr_idle(void) { return 0; }
u64 noop_apic_icr_read(void) { return 0; }
int noop_phys_pkg_id(int, int) { return 0; }
unsigned int noop_get_apic_id(unsigned long) { return 0; }
int noop_probe(void) { return 0; }
int noop_apic_id_valid(int apicid) { return apicid <= 254; }

// The boot CPU's APIC, the only one this driver knows.
int noop_apic_id_registered(void) { return physid_isset(0, phys_cpu_present_map); }

const cpumask cpu0_mask = {{1u}};

const struct cpumask *noop_target_cpus(void) { return &cpu0_mask; }

unsigned long noop_check_apicid_used(physid_mask_t *map, int apicid) { return physid_isset(apicid, *map); }

unsigned long noop_check_apicid_present(int apicid) { return physid_isset(apicid, phys_cpu_present_map); }

int noop_check_phys_apicid_present(int phys_apicid) { return physid_isset(phys_apicid, phys_cpu_present_map); }

void noop_vector_allocation_domain(int cpu, struct cpumask *retmask, const struct cpumask *)
{
    if (cpu != 0)
        pr_warn("APIC: Vector allocated for non-BSP cpu\n");
    cpumask_clear(retmask);
    cpumask_set_cpu((unsigned int)cpu, retmask);
}

void noop_ioapic_phys_id_map(physid_mask_t *phys_map, physid_mask_t *retmap) { *retmap = *phys_map; }

int noop_cpu_present_to_apicid(int mps_cpu)
{
    if (mps_cpu >= 0 && (unsigned int)mps_cpu < nr_cpu_ids && cpu_present((unsigned int)mps_cpu))
        return x86_bios_cpu_apicid[mps_cpu];
    return BAD_APICID;
}

void noop_apicid_to_cpu_present(int phys_apicid, physid_mask_t *retmap)
{
    physid_set_mask_of_physid(phys_apicid, retmap);
}

// The flat driver's destination: the online CPUs of both masks as a
// logical bit mask.
int noop_cpu_mask_to_apicid_and(const struct cpumask *cpumask, const struct cpumask *andmask, unsigned int *apicid)
{
    unsigned long bits = cpumask_bits(cpumask)[0] & cpumask_bits(andmask)[0] & cpumask_bits(cpu_online_mask)[0];
    *apicid = (unsigned int)(bits & 0xff);
    return 0;
}

int noop_wakeup_secondary_cpu(int, unsigned long) { return -1; }

u32 noop_apic_read(u32)
{
    WARN_ON_ONCE(apic_in_use());
    return 0;
}

void noop_apic_write(u32, u32) { WARN_ON_ONCE(apic_in_use()); }

int noop_x86_32_early_logical_apicid(int) { return BAD_APICID; }

} // namespace

extern "C" {

struct apic apic_noop = {
    .name = "noop",
    .probe = noop_probe,
    .acpi_madt_oem_check = nullptr,
    .apic_id_valid = noop_apic_id_valid,
    .apic_id_registered = noop_apic_id_registered,
    .irq_delivery_mode = 1,
    .irq_dest_mode = 1,
    .target_cpus = noop_target_cpus,
    .disable_esr = 0,
    .dest_logical = 0x800,
    .check_apicid_used = noop_check_apicid_used,
    .check_apicid_present = noop_check_apicid_present,
    .vector_allocation_domain = noop_vector_allocation_domain,
    .init_apic_ldr = noop_init_apic_ldr,
    .ioapic_phys_id_map = noop_ioapic_phys_id_map,
    .setup_apic_routing = nullptr,
    .multi_timer_check = nullptr,
    .cpu_present_to_apicid = noop_cpu_present_to_apicid,
    .apicid_to_cpu_present = noop_apicid_to_cpu_present,
    .setup_portio_remap = nullptr,
    .check_phys_apicid_present = noop_check_phys_apicid_present,
    .enable_apic_mode = nullptr,
    .phys_pkg_id = noop_phys_pkg_id,
    .mps_oem_check = nullptr,
    .get_apic_id = noop_get_apic_id,
    .set_apic_id = nullptr,
    .apic_id_mask = 0x0f000000,
    .cpu_mask_to_apicid_and = noop_cpu_mask_to_apicid_and,
    .send_IPI_mask = noop_send_IPI_mask,
    .send_IPI_mask_allbutself = noop_send_IPI_mask_allbutself,
    .send_IPI_allbutself = noop_send_IPI_allbutself,
    .send_IPI_all = noop_send_IPI_all,
    .send_IPI_self = noop_send_IPI_self,
    .wakeup_secondary_cpu = noop_wakeup_secondary_cpu,
    .trampoline_phys_low = 0x467,
    .trampoline_phys_high = 0x469,
    .wait_for_init_deassert = false,
    .smp_callin_clear_local_apic = nullptr,
    .inquire_remote_apic = nullptr,
    .read = noop_apic_read,
    .write = noop_apic_write,
    .eoi_write = noop_apic_write,
    .icr_read = noop_apic_icr_read,
    .icr_write = noop_apic_icr_write,
    .wait_icr_idle = noop_apic_wait_icr_idle,
    .safe_wait_icr_idle = noop_safe_apic_wait_icr_idle,
    .x86_32_early_logical_apicid = noop_x86_32_early_logical_apicid,
    .x86_32_numa_cpu_node = nullptr,
};

struct apic *apic = &apic_default;

} // extern "C"
