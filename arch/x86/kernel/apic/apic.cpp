// The local APIC: its detection and mapping, the registration of every
// processor the firmware tables list, each CPU's bring-up, the boot CPU's
// PIC, virtual-wire and APIC modes, its spurious and error interrupts,
// suspend and resume, and shutdown.  Register access goes through the
// driver in force, so that the no-op driver silences all of it when no
// APIC is usable.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/syscore_ops.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/pgtable_types.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#include <tovix/x86/x86_init.h>

extern "C" {

unsigned long mp_lapic_addr;
unsigned long apic_phys;
int boot_cpu_physical_apicid = -1;
int apic_version[MAX_LOCAL_APIC];
unsigned int max_physical_apicid;
unsigned int disabled_cpu_apicid = BAD_APICID;
int apic_verbosity;
int x2apic_mode;
int force_enable_local_apic;
int enabled_via_apicbase;
int cpu0_logical_apicid;
struct apic_pm_state_t apic_pm_state;
int x86_cpu_to_apicid[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID,
                                  BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};
int x86_cpu_to_logical_apicid[NR_CPUS] = {BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID,
                                          BAD_APICID, BAD_APICID, BAD_APICID, BAD_APICID};

} // extern "C"

static_assert(NR_CPUS == 8, "the APIC-ID maps' initialisers list every CPU");

extern "C" {
// Set once register_lapic_address mapped the page.
bool lapic_mapped;
}

namespace {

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

int __init setup_disableapic(char *)
{
    disable_apic = 1;
    setup_clear_cpu_cap(X86_FEATURE_APIC);
    return 0;
}

int __init parse_lapic(char *arg)
{
    if (arg && strcmp(arg, "notscdeadline") == 0)
        setup_clear_cpu_cap(X86_FEATURE_TSC_DEADLINE_TIMER);
    else if (!arg)
        force_enable_local_apic = 1;
    return 0;
}

} // namespace
early_param("apic", apic_set_verbosity);
early_param("disable_cpu_apicid", apic_set_disabled_cpu_apicid);
early_param("disableapic", setup_disableapic);
__setup_param("nolapic", setup_nolapic, setup_disableapic, 1);
early_param("lapic", parse_lapic);

extern "C" {

// Until the page is mapped (or on a machine with no APIC at all) reads
// answer 0 and writes go nowhere, so that the default driver may be in
// force from the start.
u32 native_apic_mem_read(u32 reg)
{
    if (unlikely(!lapic_mapped))
        return 0;
    return *reinterpret_cast<const volatile u32 *>(lapic_base() + reg);
}

void native_apic_mem_write(u32 reg, u32 v)
{
    if (unlikely(!lapic_mapped))
        return;
    *reinterpret_cast<volatile u32 *>(lapic_base() + reg) = v;
}

// The pair must not be split by another ICR write of root-domain code on
// this CPU: the high word would be overwritten before the low one sends.
void native_apic_icr_write(u32 low, u32 id)
{
    unsigned long flags;
    local_irq_save(flags);
    apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(id));
    apic_write(APIC_ICR, low);
    local_irq_restore(flags);
}

u64 native_apic_icr_read(void)
{
    u32 icr2 = apic_read(APIC_ICR2);
    u32 icr1 = apic_read(APIC_ICR);
    return ((u64)icr2 << 32) | icr1;
}

void native_apic_wait_icr_idle(void)
{
    while (apic_read(APIC_ICR) & APIC_ICR_BUSY)
        cpu_relax();
}

// Bounded: an NMI may have to be sent from a CPU whose previous IPI never
// left (a crash path), and must not hang there.
u32 native_safe_apic_wait_icr_idle(void)
{
    u32 send_status;
    int timeout = 0;
    do {
        send_status = apic_read(APIC_ICR) & APIC_ICR_BUSY;
        if (!send_status)
            break;
        inc_irq_stat(icr_read_retry_count);
        udelay(100);
    } while (timeout++ < 1000);
    return send_status;
}

// An xAPIC (version 0x14 and up) has an 8-bit ID, older ones 4 bits.
unsigned int read_apic_id(void)
{
    u32 id = native_apic_mem_read(APIC_ID);
    u32 ver = GET_APIC_VERSION(native_apic_mem_read(APIC_LVR));
    return ver >= 0x14 ? (id >> 24) & 0xff : (id >> 24) & 0x0f;
}

unsigned int hard_smp_processor_id(void) { return apic->get_apic_id(apic_read(APIC_ID)); }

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


// ------------------------------------------------------------ queries


namespace {

u32 lapic_get_version() { return GET_APIC_VERSION(apic_read(APIC_LVR)); }
bool lapic_is_integrated() { return APIC_INTEGRATED(lapic_get_version()); }

} // namespace

int lapic_get_maxlvt(void)
{
    u32 v = apic_read(APIC_LVR);
    // The external 82489DX has no version bits and two LVT entries.
    return APIC_INTEGRATED(GET_APIC_VERSION(v)) ? (int)GET_APIC_MAXLVT(v) : 2;
}

int modern_apic(void)
{
    if (boot_cpu_data.x86_vendor == X86_VENDOR_AMD && boot_cpu_data.x86 >= 0xf)
        return 1;
    return lapic_get_version() >= 0x14;
}

int get_physical_broadcast(void) { return modern_apic() ? 0xff : 0xf; }

int setup_profiling_timer(unsigned int) { return -EINVAL; }

// The CPU number from the hardware: the per-CPU number may be the thing
// that is broken when this is asked.
int safe_smp_processor_id(void)
{
    if (!boot_cpu_has(X86_FEATURE_APIC))
        return 0;
    int apicid = (int)hard_smp_processor_id();
    if (apicid == (int)BAD_APICID)
        return 0;
    for (int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (cpu_possible((unsigned int)cpu) && x86_cpu_to_apicid[cpu] == apicid)
            return cpu;
    }
    return 0;
}

void default_init_apic_ldr(void)
{
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    apic_write(APIC_DFR, APIC_DFR_FLAT);
    u32 val = apic_read(APIC_LDR) & ~APIC_LDR_MASK;
    val |= SET_APIC_LOGICAL_ID(1u << cpu);
    apic_write(APIC_LDR, val);
}

int default_cpu_mask_to_apicid_and(const struct cpumask *mask, const struct cpumask *andmask, unsigned int *apicid)
{
    unsigned int cpu;
    for_each_cpu_and(cpu, mask, andmask) {
        if (cpumask_test_cpu(cpu, cpu_online_mask)) {
            *apicid = (unsigned int)x86_cpu_to_apicid[cpu];
            return 0;
        }
    }
    return -EINVAL;
}

int flat_cpu_mask_to_apicid_and(const struct cpumask *mask, const struct cpumask *andmask, unsigned int *apicid)
{
    unsigned long bits = cpumask_bits(mask)[0] & cpumask_bits(andmask)[0] & cpumask_bits(cpu_online_mask)[0];
    *apicid = (unsigned int)(bits & 0xff);
    return 0;
}

// Only worth it at debug verbosity, when a secondary CPU did not answer.
void default_inquire_remote_apic(int apicid)
{
    if (apic_verbosity >= APIC_DEBUG)
        __inquire_remote_apic(apicid);
}

void __inquire_remote_apic(int apicid)
{
    static const struct {
        unsigned int reg;
        const char *name;
    } regs[] = {{APIC_ID, "ID"}, {APIC_LVR, "VERSION"}, {APIC_SPIV, "SPIV"}};

    pr_info("Inquiring remote APIC 0x%x...\n", apicid);
    // The remote-read delivery mode belongs to the 82489DX and the first
    // integrated APICs; on an xAPIC it is reserved.
    if (APIC_XAPIC(GET_APIC_VERSION(apic_read(APIC_LVR)))) {
        pr_info("... APIC 0x%x: this APIC has no remote read\n", apicid);
        return;
    }
    for (const auto &r : regs) {
        if (safe_apic_wait_icr_idle()) {
            pr_info("... APIC 0x%x %s: the previous IPI is still being sent\n", apicid, r.name);
            continue;
        }
        apic_icr_write(APIC_DM_REMRD | (r.reg >> 4), (u32)apicid);
        u32 status;
        int timeout = 0;
        do {
            status = apic_read(APIC_ICR) & APIC_ICR_RR_MASK;
            if (status != APIC_ICR_RR_INPROG)
                break;
            udelay(100);
        } while (timeout++ < 1000);
        if (status == APIC_ICR_RR_VALID)
            pr_info("... APIC 0x%x %s: %08x\n", apicid, r.name, apic_read(APIC_RRR));
        else
            pr_info("... APIC 0x%x %s: failed\n", apicid, r.name);
    }
}

void apic_set_eoi_write(void (*eoi_write)(u32 reg, u32 v))
{
    for (int i = 0; i < nr_apic_drivers; i++) {
        struct apic *drv = apic_drivers[i];
        WARN_ONCE(drv->eoi_write == eoi_write, "%s already used\n", drv->name);
        drv->eoi_write = eoi_write;
    }
}

// ------------------------------------------------------------ detection

namespace {

void apic_pm_activate() { apic_pm_state.active = 1; }

int __init apic_verify()
{
    // CPUID leaf 1, EDX bit 9: the APIC is there and enabled.
    u32 eax = 1, ebx, ecx = 0, edx;
    __asm__ __volatile__("cpuid" : "+a"(eax), "=b"(ebx), "+c"(ecx), "=d"(edx));
    if (!(edx & (1u << 9))) {
        pr_warn("Could not enable APIC!\n");
        return -1;
    }
    set_cpu_cap(&boot_cpu_data, X86_FEATURE_APIC);
    mp_lapic_addr = APIC_DEFAULT_PHYS_BASE;
    if (boot_cpu_data.x86 >= 6) {
        u64 base = rdmsrl(MSR_IA32_APICBASE);
        if (base & MSR_IA32_APICBASE_ENABLE)
            mp_lapic_addr = (unsigned long)(base & MSR_IA32_APICBASE_BASE);
    }
    pr_info("Found and enabled local APIC!\n");
    return 0;
}

int __init apic_force_enable(unsigned long addr)
{
    if (boot_cpu_data.x86 >= 6) {
        u64 base = rdmsrl(MSR_IA32_APICBASE);
        if (!(base & MSR_IA32_APICBASE_ENABLE)) {
            pr_info("Local APIC disabled by BIOS -- reenabling.\n");
            base &= ~(u64)MSR_IA32_APICBASE_BASE;
            base |= MSR_IA32_APICBASE_ENABLE | addr;
            wrmsrl(MSR_IA32_APICBASE, base);
            enabled_via_apicbase = 1;
        }
    }
    return apic_verify();
}

bool __init vendor_has_lapic()
{
    const cpuinfo_x86 &c = boot_cpu_data;
    switch (c.x86_vendor) {
    case X86_VENDOR_AMD:
        return (c.x86 == 6 && c.x86_model > 1) || c.x86 >= 15;
    case X86_VENDOR_INTEL:
        return c.x86 == 6 || c.x86 == 15 || (c.x86 == 5 && boot_cpu_has(X86_FEATURE_APIC));
    default:
        return false;
    }
}

int __init detect_init_APIC()
{
    if (disable_apic || !vendor_has_lapic()) {
        pr_info("No local APIC present or hardware disabled\n");
        return -1;
    }
    if (!boot_cpu_has(X86_FEATURE_APIC)) {
        if (!force_enable_local_apic) {
            pr_info("Local APIC disabled by BIOS -- you can enable it with \"lapic\"\n");
            return -1;
        }
        if (apic_force_enable(APIC_DEFAULT_PHYS_BASE))
            return -1;
    } else if (apic_verify()) {
        return -1;
    }
    apic_pm_activate();
    return 0;
}

void __init apic_disable()
{
    pr_info("APIC: switched to apic NOOP\n");
    apic = &apic_noop;
}

} // namespace

// The firmware tables normally registered the APIC already; without
// them, or when the APIC must not be used, detection decides.  A table
// listing processors does not make an APIC usable that the command line
// turned off, so "nolapic" detects (and falls back) too.
void __init init_apic_mappings(void)
{
    if ((!smp_found_config || disable_apic) && detect_init_APIC()) {
        pr_info("APIC: disable apic facility\n");
        apic_disable();
    } else {
        apic_phys = mp_lapic_addr;
        // The ACPI or MP path mapped the page when it found the tables.
        if (!acpi_lapic && !smp_found_config)
            register_lapic_address(apic_phys);
        else if (!lapic_mapped)
            register_lapic_address(apic_phys);
    }

    unsigned int new_apicid = read_apic_id();
    if (apic != &apic_noop && boot_cpu_physical_apicid != (int)new_apicid) {
        boot_cpu_physical_apicid = (int)new_apicid;
        apic_version[new_apicid] = (int)GET_APIC_VERSION(apic_read(APIC_LVR));
    }
}

// ------------------------------------------------------------ bring-up

void clear_local_APIC(void)
{
    if (!apic_phys)
        return;
    int maxlvt = lapic_get_maxlvt();
    u32 v;

    // Masking an entry whose vector is 0 may raise an error: point the
    // error entry somewhere harmless first.
    if (maxlvt >= 3)
        apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
    v = apic_read(APIC_LVTT);
    apic_write(APIC_LVTT, v | APIC_LVT_MASKED);
    v = apic_read(APIC_LVT0);
    apic_write(APIC_LVT0, v | APIC_LVT_MASKED);
    v = apic_read(APIC_LVT1);
    apic_write(APIC_LVT1, v | APIC_LVT_MASKED);
    if (maxlvt >= 4) {
        v = apic_read(APIC_LVTPC);
        apic_write(APIC_LVTPC, v | APIC_LVT_MASKED);
    }
    if (maxlvt >= 5) {
        v = apic_read(APIC_LVTTHMR);
        apic_write(APIC_LVTTHMR, v | APIC_LVT_MASKED);
    }
    if (maxlvt >= 6) {
        v = apic_read(APIC_LVTCMCI);
        if (!(v & APIC_LVT_MASKED))
            apic_write(APIC_LVTCMCI, v | APIC_LVT_MASKED);
    }

    apic_write(APIC_LVTT, APIC_LVT_MASKED);
    apic_write(APIC_LVT0, APIC_LVT_MASKED);
    apic_write(APIC_LVT1, APIC_LVT_MASKED);
    if (maxlvt >= 3)
        apic_write(APIC_LVTERR, APIC_LVT_MASKED);
    if (maxlvt >= 4)
        apic_write(APIC_LVTPC, APIC_LVT_MASKED);

    if (lapic_is_integrated()) {
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
    }
}

void disable_local_APIC(void)
{
    if (!apic_phys)
        return;
    clear_local_APIC();
    u32 value = apic_read(APIC_SPIV);
    apic_write(APIC_SPIV, value & ~APIC_SPIV_APIC_ENABLED);
    if (enabled_via_apicbase) {
        u64 base = rdmsrl(MSR_IA32_APICBASE);
        wrmsrl(MSR_IA32_APICBASE, base & ~(u64)MSR_IA32_APICBASE_ENABLE);
    }
}

void lapic_shutdown(void)
{
    if (!boot_cpu_has(X86_FEATURE_APIC) && !smp_found_config)
        return;
    if (disable_apic)
        return;
    unsigned long flags = hard_local_irq_save();
    if (enabled_via_apicbase)
        disable_local_APIC();
    else
        clear_local_APIC();
    hard_local_irq_restore(flags);
}

void sync_Arb_IDs(void)
{
    if (modern_apic() || boot_cpu_data.x86_vendor == X86_VENDOR_AMD)
        return;
    apic_wait_icr_idle();
    apic_printk(APIC_DEBUG, KERN_INFO "Synchronizing Arb IDs.\n");
    apic_write(APIC_ICR, APIC_DEST_ALLINC | APIC_INT_LEVELTRIG | APIC_DM_INIT);
}

int verify_local_APIC(void)
{
    u32 reg0 = apic_read(APIC_LVR);
    apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg0);
    apic_write(APIC_LVR, reg0 ^ 0x00ff00ffu);
    u32 reg1 = apic_read(APIC_LVR);
    apic_printk(APIC_DEBUG, "Getting VERSION: %x\n", reg1);

    // The version register is read-only.
    if (reg1 != reg0)
        return 0;
    reg1 = GET_APIC_VERSION(reg0);
    if (reg1 == 0x00 || reg1 == 0xff)
        return 0;
    reg1 = (u32)lapic_get_maxlvt();
    if (reg1 < 0x02 || reg1 == 0xff)
        return 0;

    // The ID register is writable in its ID bits.
    reg0 = apic_read(APIC_ID);
    apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg0);
    apic_write(APIC_ID, reg0 ^ (u32)apic->apic_id_mask);
    reg1 = apic_read(APIC_ID);
    apic_printk(APIC_DEBUG, "Getting ID: %x\n", reg1);
    apic_write(APIC_ID, reg0);
    if (reg1 != (reg0 ^ (u32)apic->apic_id_mask))
        return 0;

    apic_printk(APIC_DEBUG, "Getting LVT0: %x\n", apic_read(APIC_LVT0));
    apic_printk(APIC_DEBUG, "Getting LVT1: %x\n", apic_read(APIC_LVT1));
    return 1;
}

void init_bsp_APIC(void)
{
    if (smp_found_config || !boot_cpu_has(X86_FEATURE_APIC))
        return;
    clear_local_APIC();

    u32 value = apic_read(APIC_SPIV);
    value &= ~APIC_VECTOR_MASK;
    value |= APIC_SPIV_APIC_ENABLED;
    // Intel's family 15 wants focus checking; the rest do better without.
    if (boot_cpu_data.x86_vendor == X86_VENDOR_INTEL && boot_cpu_data.x86 == 15)
        value &= ~APIC_SPIV_FOCUS_DISABLED;
    else
        value |= APIC_SPIV_FOCUS_DISABLED;
    value |= SPURIOUS_APIC_VECTOR;
    apic_write(APIC_SPIV, value);

    apic_write(APIC_LVT0, APIC_DM_EXTINT);
    value = APIC_DM_NMI;
    if (!lapic_is_integrated())
        value |= APIC_LVT_LEVEL_TRIGGER;
    apic_write(APIC_LVT1, value);
}

namespace {

// Interrupts left in service or requested by whoever ran before us
// (firmware, an earlier kernel) would block lower priorities for good.
void drain_stale_interrupts()
{
    const bool has_tsc = boot_cpu_has(X86_FEATURE_TSC);
    unsigned long long max_loops = has_tsc ? (unsigned long long)cpu_khz << 10 : cpu_khz;
    unsigned long long start = has_tsc ? rdtsc() : 0;
    unsigned long long used = 0;
    int acked = 0;
    unsigned int queued;

    if (!max_loops)
        max_loops = 1ull << 20;
    do {
        queued = 0;
        for (int i = 7; i >= 0; i--)
            queued |= apic_read(APIC_IRR + (u32)i * 0x10);
        for (int i = 7; i >= 0; i--) {
            u32 value = apic_read(APIC_ISR + (u32)i * 0x10);
            for (int j = 31; j >= 0; j--) {
                if (value & (1u << j)) {
                    apic_eoi();
                    acked++;
                }
            }
        }
        if (acked > 256) {
            pr_err("LAPIC pending interrupts after %d EOI\n", acked);
            break;
        }
        used = has_tsc ? rdtsc() - start : used + 1;
    } while (queued && used < max_loops);
    WARN_ON(used >= max_loops);
}

} // namespace

void setup_local_APIC(void)
{
    unsigned int cpu = (unsigned int)raw_smp_processor_id();

    if (disable_apic) {
        disable_ioapic_support();
        return;
    }

    // The 82489DX's ESR is useless; some drivers want it left alone.
    if (lapic_is_integrated() && apic->disable_esr) {
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
        apic_write(APIC_ESR, 0);
    }

    // Performance counters' LVT belongs to the performance events, which
    // program it when they exist.

    // This CPU's APIC must have been registered: set-up goes on only
    // with a known ID.
    BUG_ON(!apic->apic_id_registered());

    apic->init_apic_ldr();
    int logical = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
    WARN_ON(x86_cpu_to_logical_apicid[cpu] != (int)BAD_APICID && x86_cpu_to_logical_apicid[cpu] != logical);
    x86_cpu_to_logical_apicid[cpu] = logical;

    // Accept every priority.
    u32 value = apic_read(APIC_TASKPRI);
    apic_write(APIC_TASKPRI, value & ~APIC_TPRI_MASK);

    drain_stale_interrupts();

    value = apic_read(APIC_SPIV);
    value &= ~(APIC_VECTOR_MASK | APIC_SPIV_FOCUS_DISABLED);
    value |= APIC_SPIV_APIC_ENABLED | SPURIOUS_APIC_VECTOR;
    apic_write(APIC_SPIV, value);

    // LINT0 carries the 8259 on the boot CPU while it is in charge (the
    // firmware left it unmasked, or the table asked for PIC mode); the
    // others never take it.
    value = apic_read(APIC_LVT0) & APIC_LVT_MASKED;
    if (!cpu && (pic_mode || !value)) {
        value = APIC_DM_EXTINT;
        apic_printk(APIC_VERBOSE, "enabled ExtINT on CPU#%d\n", cpu);
    } else {
        value = APIC_DM_EXTINT | APIC_LVT_MASKED;
        apic_printk(APIC_VERBOSE, "masked ExtINT on CPU#%d\n", cpu);
    }
    apic_write(APIC_LVT0, value);

    // LINT1 is the NMI line, taken on the boot CPU only.
    value = cpu ? (APIC_DM_NMI | APIC_LVT_MASKED) : APIC_DM_NMI;
    if (!lapic_is_integrated())
        value |= APIC_LVT_LEVEL_TRIGGER;
    apic_write(APIC_LVT1, value);
    // Corrected machine-check interrupts are rechecked by the machine-check
    // code once it exists.
}

void end_local_APIC_setup(void)
{
    if (!lapic_is_integrated()) {
        pr_info("No ESR for 82489DX.\n");
    } else if (apic->disable_esr) {
        pr_info("Leaving ESR disabled.\n");
    } else {
        int maxlvt = lapic_get_maxlvt();
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        u32 oldvalue = apic_read(APIC_ESR);
        apic_write(APIC_LVTERR, ERROR_APIC_VECTOR);
        if (maxlvt > 3)
            apic_write(APIC_ESR, 0);
        u32 value = apic_read(APIC_ESR);
        if (value != oldvalue)
            apic_printk(APIC_VERBOSE, "ESR value before enabling vector: 0x%08x  after: 0x%08x\n", oldvalue,
                        value);
    }

    unsigned long flags;
    local_irq_save(flags);
    u32 value = apic_read(APIC_LVTT);
    apic_write(APIC_LVTT, value | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
    local_irq_restore(flags);
    apic_pm_activate();
}

void bsp_end_local_APIC_setup(void) { end_local_APIC_setup(); }

// ------------------------------------------------------------ boot CPU modes

namespace {

// The IMCR (ports 0x22/0x23) routes the 8259 to the processor directly
// (PIC mode) or through the APIC.
void imcr_set(u8 through_apic)
{
    outb(0x70, 0x22);
    outb(through_apic, 0x23);
}

} // namespace

void connect_bsp_APIC(void)
{
    if (pic_mode) {
        clear_local_APIC();
        apic_printk(APIC_VERBOSE, "leaving PIC mode, enabling APIC mode.\n");
        imcr_set(0x01);
    }
    if (apic->enable_apic_mode)
        apic->enable_apic_mode();
}

void disconnect_bsp_APIC(int virt_wire_setup)
{
    if (pic_mode) {
        apic_printk(APIC_VERBOSE, "disabling APIC mode, entering PIC mode.\n");
        imcr_set(0x00);
        return;
    }

    // Virtual wire: the 8259 through LINT0, the APIC left enabled.
    u32 value = apic_read(APIC_SPIV);
    value &= ~APIC_VECTOR_MASK;
    value |= APIC_SPIV_APIC_ENABLED | 0xf;
    apic_write(APIC_SPIV, value);

    const u32 keep = ~(APIC_MODE_MASK | APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR |
                       APIC_LVT_LEVEL_TRIGGER | APIC_LVT_MASKED);
    if (!virt_wire_setup) {
        value = apic_read(APIC_LVT0);
        value &= keep;
        value |= APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR;
        value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_EXTINT);
        apic_write(APIC_LVT0, value);
    } else {
        apic_write(APIC_LVT0, APIC_LVT_MASKED);
    }

    value = apic_read(APIC_LVT1);
    value &= keep;
    value |= APIC_SEND_PENDING | APIC_INPUT_POLARITY | APIC_LVT_REMOTE_IRR;
    value = SET_APIC_DELIVERY_MODE(value, APIC_MODE_NMI);
    apic_write(APIC_LVT1, value);
}

int __init APIC_init_uniprocessor(void)
{
    if (disable_apic) {
        pr_info("Apic disabled\n");
        return -1;
    }
    if (!smp_found_config && !boot_cpu_has(X86_FEATURE_APIC)) {
        disable_apic = 1;
        return -1;
    }
    if (!boot_cpu_has(X86_FEATURE_APIC) && boot_cpu_physical_apicid >= 0 &&
        APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
        pr_err("BIOS bug, local APIC 0x%x not detected!...\n", boot_cpu_physical_apicid);
        return -1;
    }

    default_setup_apic_routing();
    verify_local_APIC();
    connect_bsp_APIC();

    physid_set_mask_of_physid(boot_cpu_physical_apicid, &phys_cpu_present_map);
    setup_local_APIC();
    if (!skip_ioapic_setup && nr_ioapics)
        enable_IO_APIC();
    bsp_end_local_APIC_setup();
    if (smp_found_config && !skip_ioapic_setup && nr_ioapics)
        setup_IO_APIC();
    else
        nr_ioapics = 0;
    x86_init.timers.setup_percpu_clockev();
    return 0;
}

// ------------------------------------------------------------ interrupts

namespace {

const char *const error_interrupt_reason[8] = {
    "Send CS error",        "Receive CS error",   "Send accept error",     "Receive accept error",
    "Redirectable IPI",     "Send illegal vector", "Received illegal vector", "Illegal register address",
};

} // namespace

// The pipeline did not acknowledge this vector: a spurious interrupt is
// normally not in service, and an EOI then would end someone else's.
void smp_spurious_interrupt(struct pt_regs *)
{
    irq_enter();
    u32 v = apic_read(APIC_ISR + ((SPURIOUS_APIC_VECTOR & ~0x1fu) >> 1));
    if (v & (1u << (SPURIOUS_APIC_VECTOR & 0x1f)))
        apic_eoi();
    inc_irq_stat(irq_spurious_count);
    pr_info("spurious APIC interrupt on CPU#%d, should never happen.\n", raw_smp_processor_id());
    irq_exit();
}

void smp_error_interrupt(struct pt_regs *)
{
    irq_enter();
    if (lapic_is_integrated() && lapic_get_maxlvt() > 3)
        apic_write(APIC_ESR, 0);
    u32 v = apic_read(APIC_ESR);
    atomic_inc(&irq_err_count);

    apic_printk(APIC_DEBUG, KERN_DEBUG "APIC error on CPU%d: %02x", raw_smp_processor_id(), v);
    v &= 0xff;
    for (int i = 0; v; i++, v >>= 1) {
        if (v & 1)
            apic_printk(APIC_DEBUG, KERN_CONT " : %s", error_interrupt_reason[i]);
    }
    apic_printk(APIC_DEBUG, KERN_CONT "\n");
    irq_exit();
}

void smp_trace_spurious_interrupt(struct pt_regs *regs) { smp_spurious_interrupt(regs); }
void smp_trace_error_interrupt(struct pt_regs *regs) { smp_error_interrupt(regs); }

// ------------------------------------------------------------ extended LVT

namespace {

atomic_t eilvt_offsets[APIC_EILVT_NR_MAX];

bool eilvt_entry_is_changeable(unsigned int old_v, unsigned int new_v)
{
    return (old_v & APIC_EILVT_MASKED) || (new_v == APIC_EILVT_MASKED) ||
           ((new_v & ~APIC_EILVT_MASKED) == old_v);
}

unsigned int reserve_eilvt_offset(int offset, unsigned int new_v)
{
    if (offset >= APIC_EILVT_NR_MAX)
        return ~0u;
    unsigned int rsvd = (unsigned int)atomic_read(&eilvt_offsets[offset]);
    unsigned int vector;
    do {
        // 0: never reserved.  A masked reservation gives way to anything.
        vector = rsvd & ~APIC_EILVT_MASKED;
        if (vector && !eilvt_entry_is_changeable(rsvd, new_v))
            return rsvd;
        unsigned int seen = (unsigned int)atomic_cmpxchg(&eilvt_offsets[offset], (int)rsvd, (int)new_v);
        if (seen == rsvd)
            break;
        rsvd = seen;
    } while (true);

    rsvd = new_v & ~APIC_EILVT_MASKED;
    if (rsvd && rsvd != vector)
        pr_info("LVT offset %d assigned for vector 0x%02x\n", offset, rsvd);
    return new_v;
}

} // namespace

int setup_APIC_eilvt(u8 offset, u8 vector, u8 msg_type, u8 mask)
{
    u32 reg = APIC_EILVTn(offset);
    unsigned int new_v = ((unsigned int)mask << 16) | ((unsigned int)msg_type << 8) | vector;

    unsigned int rsvd = reserve_eilvt_offset(offset, new_v);
    if (rsvd != new_v) {
        pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is "
               "already in use for vector 0x%x on another cpu\n",
               raw_smp_processor_id(), (unsigned long)reg, offset, new_v, rsvd);
        return -EINVAL;
    }
    unsigned int old_v = apic_read(reg);
    if (!eilvt_entry_is_changeable(old_v, new_v)) {
        pr_err("[Firmware Bug]: cpu %d, try to use APIC%lX (LVT offset %d) for vector 0x%x, but the register is "
               "already in use for vector 0x%x on this cpu\n",
               raw_smp_processor_id(), (unsigned long)reg, offset, new_v, old_v);
        return -EBUSY;
    }
    apic_write(reg, new_v);
    return 0;
}

// ------------------------------------------------------------ suspend

int lapic_suspend(void)
{
    if (!apic_pm_state.active)
        return 0;
    int maxlvt = lapic_get_maxlvt();

    apic_pm_state.apic_id = apic_read(APIC_ID);
    apic_pm_state.apic_taskpri = apic_read(APIC_TASKPRI);
    apic_pm_state.apic_ldr = apic_read(APIC_LDR);
    apic_pm_state.apic_dfr = apic_read(APIC_DFR);
    apic_pm_state.apic_spiv = apic_read(APIC_SPIV);
    apic_pm_state.apic_lvtt = apic_read(APIC_LVTT);
    if (maxlvt >= 4)
        apic_pm_state.apic_lvtpc = apic_read(APIC_LVTPC);
    apic_pm_state.apic_lvt0 = apic_read(APIC_LVT0);
    apic_pm_state.apic_lvt1 = apic_read(APIC_LVT1);
    apic_pm_state.apic_lvterr = apic_read(APIC_LVTERR);
    apic_pm_state.apic_tmict = apic_read(APIC_TMICT);
    apic_pm_state.apic_tdcr = apic_read(APIC_TDCR);
    if (maxlvt >= 5)
        apic_pm_state.apic_thmr = apic_read(APIC_LVTTHMR);

    unsigned long flags;
    local_irq_save(flags);
    disable_local_APIC();
    local_irq_restore(flags);
    return 0;
}

void lapic_resume(void)
{
    if (!apic_pm_state.active)
        return;
    unsigned long flags = hard_local_irq_save();

    // Nothing may arrive through a half-restored APIC.
    if (nr_ioapics)
        mask_ioapic_entries();
    legacy_pic->mask_all();

    if (boot_cpu_data.x86 >= 6) {
        u64 base = rdmsrl(MSR_IA32_APICBASE);
        base &= ~(u64)MSR_IA32_APICBASE_BASE;
        base |= MSR_IA32_APICBASE_ENABLE | mp_lapic_addr;
        wrmsrl(MSR_IA32_APICBASE, base);
    }

    int maxlvt = lapic_get_maxlvt();
    apic_write(APIC_LVTERR, ERROR_APIC_VECTOR | APIC_LVT_MASKED);
    apic_write(APIC_ID, apic_pm_state.apic_id);
    apic_write(APIC_DFR, apic_pm_state.apic_dfr);
    apic_write(APIC_LDR, apic_pm_state.apic_ldr);
    apic_write(APIC_TASKPRI, apic_pm_state.apic_taskpri);
    apic_write(APIC_SPIV, apic_pm_state.apic_spiv);
    apic_write(APIC_LVT0, apic_pm_state.apic_lvt0);
    apic_write(APIC_LVT1, apic_pm_state.apic_lvt1);
    if (maxlvt >= 5)
        apic_write(APIC_LVTTHMR, apic_pm_state.apic_thmr);
    if (maxlvt >= 4)
        apic_write(APIC_LVTPC, apic_pm_state.apic_lvtpc);
    apic_write(APIC_LVTT, apic_pm_state.apic_lvtt);
    apic_write(APIC_TDCR, apic_pm_state.apic_tdcr);
    apic_write(APIC_TMICT, apic_pm_state.apic_tmict);
    apic_write(APIC_ESR, 0);
    apic_read(APIC_ESR);
    apic_write(APIC_LVTERR, apic_pm_state.apic_lvterr);
    apic_write(APIC_ESR, 0);
    apic_read(APIC_ESR);

    hard_local_irq_restore(flags);
}

} // extern "C"

extern "C" {
struct syscore_ops lapic_syscore_ops = {
    .node = {},
    .suspend = lapic_suspend,
    .resume = lapic_resume,
    .shutdown = nullptr,
};
}

namespace {

struct resource lapic_resource = {
    .start = 0,
    .end = 0,
    .name = "Local APIC",
    .flags = IORESOURCE_MEM | IORESOURCE_BUSY,
    .parent = nullptr,
    .sibling = nullptr,
    .child = nullptr,
};

int __init init_lapic_sysfs()
{
    if (boot_cpu_has(X86_FEATURE_APIC))
        register_syscore_ops(&lapic_syscore_ops);
    return 0;
}

int __init lapic_insert_resource()
{
    if (!apic_phys)
        return -1;
    lapic_resource.start = apic_phys;
    lapic_resource.end = apic_phys + 4096 - 1;
    insert_resource(&iomem_resource, &lapic_resource);
    return 0;
}

} // namespace
core_initcall(init_lapic_sysfs);
late_initcall(lapic_insert_resource);
