// Which CPUs can ever exist, the boot CPU's move onto its per-CPU area and
// its switch to the local APIC and the I/O APICs, then every other CPU's
// life: woken by INIT/STARTUP through the real-mode trampoline, met in the
// callout/callin handshake, its TSC checked against ours, its place in the
// topology maps recorded; and on the way down its maps cleared, its
// interrupts moved and the dead loop it waits in.
//
// The boot CPU and a starting CPU meet only through cpu_callout_mask,
// cpu_callin_mask, init_deasserted and the TSC check's counters, each
// polled with barriers; a CPU is marked online under vector_lock so that
// vector allocation never sees it half up.
#include <tovix/atomic.h>
#include <tovix/bug.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/timer.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/nmi.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/alternative.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/realmode.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/x86/topology.h>
#include <tovix/x86/tsc.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/percpu-alloc.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/stackprotector.h>
#include <tovix/x86/x86_init.h>
#include <tovix/x86/mtrr.h>

extern "C" {
int setup_possible_cpus = -1;
unsigned int setup_max_cpus = NR_CPUS;
int total_cpus;
struct cpumask cpu_callout_mask, cpu_callin_mask;

// Processors the firmware tables registered (generic_processor_info),
// and those they listed disabled or that registration refused.
unsigned int num_processors;
unsigned int disabled_cpus;
}

DEFINE_PER_CPU(int, cpu_state);
DEFINE_PER_CPU(struct cpumask, cpu_sibling_map);
DEFINE_PER_CPU(struct cpumask, cpu_core_map);
DEFINE_PER_CPU(struct cpumask, cpu_llc_shared_map);
constinit DEFINE_PER_CPU(u16, cpu_llc_id) = CPU_LLC_ID_NONE;

namespace {
// The end of a start attempt, decided once by whichever side gets there
// first: the new CPU reporting in, or the boot CPU giving up on it.  A CPU
// that a busy host held back past the boot CPU's patience must not come
// online behind its back.
enum : int { BOOT_WAITING = 0, BOOT_ARRIVED = 1, BOOT_ABANDONED = 2 };
DEFINE_PER_CPU(int, boot_handshake);
} // namespace

extern "C" {
struct cpumask cpu_sibling_setup_mask;
// The boot CPU has de-asserted INIT: a woken CPU may go on.
atomic_t init_deasserted;
// CPU 0 is being restarted after it was taken offline.
int enable_start_cpu0;

// What head_32.S gives a starting CPU: its stack, its GDT, its first C code.
extern unsigned long stack_start;
extern unsigned long initial_code;
extern struct desc_ptr early_gdt_descr;

__noreturn void start_secondary(void *unused);
void start_cpu0(void);
}

namespace {

int __init _setup_possible_cpus(char *str)
{
    int n;
    if (!str || kstrtoint(str, 0, &n) || n < 0)
        return -EINVAL;
    setup_possible_cpus = n;
    return 0;
}

} // namespace
early_param("possible_cpus", _setup_possible_cpus);

extern "C" {

// CPUs that are not there may be hot-added later, up to the number the
// option or the firmware allows: they are possible, so every per-CPU
// structure exists for them from the start.
void __init prefill_possible_map(void)
{
    int possible;
    if (!num_processors)
        num_processors = 1;

    int i = setup_max_cpus ? (int)setup_max_cpus : 1;
    if (setup_possible_cpus == -1) {
        possible = (int)num_processors;
        if (setup_max_cpus)
            possible += (int)disabled_cpus;
    } else {
        possible = setup_possible_cpus;
    }
    int registered = (int)(num_processors + disabled_cpus);
    total_cpus = possible > registered ? possible : registered;

    if (possible > (int)nr_cpu_ids) {
        pr_warn("smpboot: %d Processors exceeds NR_CPUS limit of %d\n", possible, (int)nr_cpu_ids);
        possible = (int)nr_cpu_ids;
    }
    if (!setup_max_cpus && possible > i) {
        pr_warn("smpboot: %d Processors exceeds max_cpus limit of %u\n", possible, setup_max_cpus);
        possible = i;
    }

    int hotplug = possible - (int)num_processors;
    pr_info("smpboot: Allowing %d CPUs, %d hotplug CPUs\n", possible, hotplug > 0 ? hotplug : 0);

    for (i = 0; i < possible; i++)
        set_cpu_possible((unsigned int)i, true);
    for (; i < NR_CPUS; i++)
        set_cpu_possible((unsigned int)i, false);
    nr_cpu_ids = (unsigned int)possible;
}

// The boot CPU runs on its own per-CPU area and GDT from here, and counts
// as called out and online.
void __init native_smp_prepare_boot_cpu(void)
{
    int me = raw_smp_processor_id();
    switch_to_new_gdt(me);
    cpumask_set_cpu((unsigned int)me, &cpu_callout_mask);
    per_cpu(cpu_state, (unsigned int)me) = CPU_ONLINE;
}

namespace {

// No I/O APIC routing: every legacy IRQ stays with the 8259.
void __init smpboot_clear_io_apic()
{
    io_apic_irqs = 0;
    nr_ioapics = 0;
}

// The boot CPU alone, possible and present; its APIC the only one.
void __init disable_smp()
{
    for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++) {
        set_cpu_present(cpu, false);
        set_cpu_possible(cpu, false);
    }
    set_cpu_present(0, true);
    set_cpu_possible(0, true);
    io_apic_irqs = 0;
    if (smp_found_config)
        physid_set_mask_of_physid(boot_cpu_physical_apicid, &phys_cpu_present_map);
    else
        physid_set_mask_of_physid(0, &phys_cpu_present_map);
}

// The firmware and the hardware must agree before the APIC is trusted;
// every failure leaves the machine on CPU 0 (and maybe the 8259) alone.
int __init smp_sanity_check(unsigned max_cpus)
{
    preempt_disable();
    int hard_id = (int)hard_smp_processor_id();
    if (!physid_isset(hard_id, phys_cpu_present_map)) {
        pr_warn("smpboot: weird, boot CPU (#%d) not listed by the BIOS\n", hard_id);
        physid_set(hard_id, phys_cpu_present_map);
    }

    if (!smp_found_config && !acpi_lapic) {
        preempt_enable();
        pr_notice("smpboot: SMP motherboard not detected\n");
        disable_smp();
        if (APIC_init_uniprocessor())
            pr_notice("smpboot: Local APIC not detected. Using dummy APIC emulation.\n");
        return -1;
    }

    if (!apic->check_phys_apicid_present(boot_cpu_physical_apicid)) {
        pr_notice("smpboot: weird, boot CPU (#%d) not listed by the BIOS\n", boot_cpu_physical_apicid);
        physid_set(hard_id, phys_cpu_present_map);
    }
    preempt_enable();

    if (boot_cpu_physical_apicid >= 0 && APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]) &&
        !boot_cpu_has(X86_FEATURE_APIC)) {
        if (!disable_apic) {
            pr_err("smpboot: BIOS bug, local APIC #%d not detected!...\n", boot_cpu_physical_apicid);
            pr_err("smpboot: ... forcing use of dummy APIC emulation (tell your hw vendor)\n");
        }
        smpboot_clear_io_apic();
        disable_ioapic_support();
        return -1;
    }

    verify_local_APIC();

    // One CPU asked for ("nosmp", "maxcpus=0"): the others stay down, but
    // the boot CPU keeps its APIC timer and the I/O APIC's routing, the
    // same set-up as any other boot.
    if (!max_cpus)
        pr_info("smpboot: SMP mode deactivated\n");
    return 0;
}

} // namespace

// The boot CPU leaves the 8259 for its local APIC (and, with an I/O APIC,
// for the I/O APIC's routing), then starts its APIC timer.
void __init native_smp_prepare_cpus(unsigned max_cpus)
{
    preempt_disable();
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(cpu_info, cpu).cpu_index = (u16)nr_cpu_ids;
    smp_store_boot_cpu_info();
    cpumask_clear(&cpu_callin_mask);
    cpumask_set_cpu(0, &cpu_callin_mask);
    for_each_possible_cpu(cpu) {
        cpumask_clear(&per_cpu(cpu_sibling_map, cpu));
        cpumask_clear(&per_cpu(cpu_core_map, cpu));
        cpumask_clear(&per_cpu(cpu_llc_shared_map, cpu));
    }
    set_cpu_sibling_map(0);
    preempt_enable();

    if (smp_sanity_check(max_cpus) < 0) {
        pr_info("smpboot: SMP disabled\n");
        disable_smp();
        return;
    }

    default_setup_apic_routing();
    if ((int)read_apic_id() != boot_cpu_physical_apicid)
        panic("Boot APIC ID in local APIC unexpected (%d vs %d)", (int)read_apic_id(), boot_cpu_physical_apicid);

    connect_bsp_APIC();
    unsigned long flags;
    local_irq_save(flags);
    setup_local_APIC();
    local_irq_restore(flags);
    cpu0_logical_apicid = (int)GET_APIC_LOGICAL_ID(apic_read(APIC_LDR));
    if (!skip_ioapic_setup && nr_ioapics)
        enable_IO_APIC();
    bsp_end_local_APIC_setup();
    if (apic->setup_portio_remap)
        apic->setup_portio_remap();
    if (!skip_ioapic_setup && nr_ioapics)
        setup_IO_APIC();
    else
        nr_ioapics = 0;

    pr_info("smpboot: CPU%d: ", 0);
    print_cpu_info(&boot_cpu_data);
    x86_init.timers.setup_percpu_clockev();
    set_mtrr_aps_delayed_init();
}

} // extern "C"

// ---- CPU information and topology

namespace {

struct cpuinfo_x86 &cpu_data(unsigned int cpu) { return per_cpu(cpu_info, cpu); }

void link_mask(struct cpumask *(*map)(unsigned int), unsigned int a, unsigned int b)
{
    cpumask_set_cpu(a, map(b));
    cpumask_set_cpu(b, map(a));
}

struct cpumask *sibling_of(unsigned int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
struct cpumask *core_of(unsigned int cpu) { return &per_cpu(cpu_core_map, cpu); }
struct cpumask *llc_of(unsigned int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }

// Two hardware threads of one core.
bool match_smt(unsigned int a, unsigned int b)
{
    const struct cpuinfo_x86 &c = cpu_data(a), &o = cpu_data(b);
    if (c.phys_proc_id != o.phys_proc_id)
        return false;
    if (boot_cpu_has(X86_FEATURE_TOPOEXT))
        return per_cpu(cpu_llc_id, a) == per_cpu(cpu_llc_id, b) && c.compute_unit_id == o.compute_unit_id;
    return c.cpu_core_id == o.cpu_core_id;
}

bool match_llc(unsigned int a, unsigned int b)
{
    u16 id = per_cpu(cpu_llc_id, a);
    return id != CPU_LLC_ID_NONE && id == per_cpu(cpu_llc_id, b);
}

} // namespace

extern "C" {

void __init smp_store_boot_cpu_info(void)
{
    struct cpuinfo_x86 &c = cpu_data(0);
    c = boot_cpu_data;
    c.cpu_index = 0;
}

// A secondary starts from the boot CPU's record, then looks at itself.
void smp_store_cpu_info(int id)
{
    struct cpuinfo_x86 &c = cpu_data((unsigned int)id);
    c = boot_cpu_data;
    c.cpu_index = (u16)id;
    if (id)
        identify_secondary_cpu(&c);
}

void set_cpu_sibling_map(int cpu_)
{
    const unsigned int cpu = (unsigned int)cpu_;
    const bool has_smt = smp_num_siblings > 1;
    const bool has_mp = has_smt || boot_cpu_data.x86_max_cores > 1;
    struct cpuinfo_x86 &c = cpu_data(cpu);

    cpumask_set_cpu(cpu, &cpu_sibling_setup_mask);
    if (!has_mp) {
        cpumask_set_cpu(cpu, sibling_of(cpu));
        cpumask_set_cpu(cpu, llc_of(cpu));
        cpumask_set_cpu(cpu, core_of(cpu));
        c.booted_cores = 1;
        return;
    }

    unsigned int i;
    for_each_cpu(i, &cpu_sibling_setup_mask) {
        if (i == cpu || (has_smt && match_smt(cpu, i)))
            link_mask(sibling_of, cpu, i);
        if (i == cpu || match_llc(cpu, i))
            link_mask(llc_of, cpu, i);
    }

    // Cores of the package: a CPU that starts a new core raises the count
    // of everyone in its package; one that joins a core takes the count.
    for_each_cpu(i, &cpu_sibling_setup_mask) {
        struct cpuinfo_x86 &o = cpu_data(i);
        if (i != cpu && c.phys_proc_id != o.phys_proc_id)
            continue;
        link_mask(core_of, cpu, i);
        if (cpumask_weight(sibling_of(cpu)) == 1) {
            if (cpumask_first(sibling_of(i)) == i)
                c.booted_cores++;
            if (i != cpu)
                o.booted_cores++;
        } else if (i != cpu && !c.booted_cores) {
            c.booted_cores = o.booted_cores;
        }
    }
}

// Out of every map of its package, siblings and cache sharers.
void remove_siblinginfo(int cpu_)
{
    const unsigned int cpu = (unsigned int)cpu_;
    struct cpuinfo_x86 &c = cpu_data(cpu);
    unsigned int sibling;
    for_each_cpu(sibling, core_of(cpu)) {
        cpumask_clear_cpu(cpu, core_of(sibling));
        // The last thread of its core: the package has one core fewer.
        if (cpumask_weight(sibling_of(cpu)) == 1)
            cpu_data(sibling).booted_cores--;
    }
    for_each_cpu(sibling, sibling_of(cpu))
        cpumask_clear_cpu(cpu, sibling_of(sibling));
    for_each_cpu(sibling, llc_of(cpu))
        cpumask_clear_cpu(cpu, llc_of(sibling));
    cpumask_clear(llc_of(cpu));
    cpumask_clear(sibling_of(cpu));
    cpumask_clear(core_of(cpu));
    c.phys_proc_id = 0;
    c.cpu_core_id = 0;
    cpumask_clear_cpu(cpu, &cpu_sibling_setup_mask);
}

} // extern "C"

// ---- Waking a CPU

namespace {

// The firmware restarts a CPU through 40:67 when the CMOS shutdown code
// says "warm reset".
void smpboot_setup_warm_reset_vector(unsigned long start_eip)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    rtc_cmos_write(0xa, 0xf);
    spin_unlock_irqrestore(&rtc_lock, flags);
    __flush_tlb();
    *static_cast<volatile u16 *>(__va(apic->trampoline_phys_high)) = (u16)(start_eip >> 4);
    *static_cast<volatile u16 *>(__va(apic->trampoline_phys_low)) = (u16)(start_eip & 0xf);
}

void smpboot_restore_warm_reset_vector()
{
    __flush_tlb();
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    rtc_cmos_write(0, 0xf);
    spin_unlock_irqrestore(&rtc_lock, flags);
    *static_cast<volatile u32 *>(__va(apic->trampoline_phys_low)) = 0;
}

int num_digits(int val)
{
    int d = 1;
    while (val >= 10) {
        val /= 10;
        d++;
    }
    return d;
}

// At boot the CPUs share one line ("#1 #2 #3" under the boot CPU's
// place); later each gets its own.
void announce_cpu(unsigned int cpu, int apicid)
{
    static int current_node = -1;
    const int node = 0;
    const int width = num_digits((int)num_possible_cpus()) + 1;
    const int node_width = num_digits(1) + 1;

    if (system_state != SYSTEM_BOOTING) {
        pr_info("smpboot: Booting Node %d Processor %u APIC 0x%x\n", node, cpu, apicid);
        return;
    }
    if (node != current_node) {
        if (current_node > -1)
            pr_cont("\n");
        current_node = node;
        pr_info("x86: Booting SMP configuration:\n");
        pr_info(".... node %*s#%d, CPUs:  ", node_width - num_digits(node), " ", node);
        // The boot CPU's place.
        pr_cont("%*s", width + 1, " ");
    }
    pr_cont("%*s#%u", width - num_digits((int)cpu), " ", cpu);
}

int wakeup_cpu0_nmi(unsigned int, struct pt_regs *)
{
    int cpu = raw_smp_processor_id();
    if (cpu == 0 && !cpu_online(cpu) && enable_start_cpu0)
        return NMI_HANDLED;
    return NMI_DONE;
}

// Clears the error register where there is one to clear, and reads it.
u32 read_esr(int maxlvt)
{
    if (maxlvt > 3)
        apic_write(APIC_ESR, 0);
    return apic_read(APIC_ESR);
}

} // namespace

extern "C" {

int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long)
{
    int maxlvt = lapic_get_maxlvt();
    apic_icr_write(APIC_DM_NMI | (u32)apic->dest_logical, (u32)apicid);
    u32 send_status = safe_apic_wait_icr_idle();
    udelay(200);
    u32 accept_status = 0;
    if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid]))
        accept_status = read_esr(maxlvt) & 0xEF;
    if (send_status)
        pr_err("smpboot: APIC never delivered???\n");
    if (accept_status)
        pr_err("smpboot: APIC delivery error (%lx)\n", (unsigned long)accept_status);
    return (int)(send_status | accept_status);
}

int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip)
{
    int maxlvt = lapic_get_maxlvt();
    bool integrated = APIC_INTEGRATED(apic_version[phys_apicid]);
    if (integrated)
        read_esr(maxlvt);

    printk(KERN_DEBUG "smpboot: Asserting INIT\n");
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_INT_ASSERT | APIC_DM_INIT, (u32)phys_apicid);
    printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
    u32 send_status = safe_apic_wait_icr_idle();
    mdelay(10);

    printk(KERN_DEBUG "smpboot: Deasserting INIT\n");
    apic_icr_write(APIC_INT_LEVELTRIG | APIC_DM_INIT, (u32)phys_apicid);
    printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
    send_status = safe_apic_wait_icr_idle();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    atomic_set(&init_deasserted, 1);

    // An 82489DX takes no STARTUP: INIT alone sends it through the
    // warm-reset vector.
    int num_starts = integrated ? 2 : 0;
    printk(KERN_DEBUG "smpboot: #startup loops: %d\n", num_starts);
    u32 accept_status = 0;
    for (int j = 1; j <= num_starts; j++) {
        printk(KERN_DEBUG "smpboot: Sending STARTUP #%d\n", j);
        read_esr(maxlvt);
        printk(KERN_DEBUG "smpboot: After apic_write\n");
        apic_icr_write(APIC_DM_STARTUP | (u32)(start_eip >> 12), (u32)phys_apicid);
        udelay(300);
        printk(KERN_DEBUG "smpboot: Startup point 1\n");
        printk(KERN_DEBUG "smpboot: Waiting for send to finish...\n");
        send_status = safe_apic_wait_icr_idle();
        udelay(200);
        accept_status = read_esr(maxlvt) & 0xEF;
        if (send_status || accept_status)
            break;
    }
    printk(KERN_DEBUG "smpboot: After Startup\n");
    if (send_status)
        pr_err("smpboot: APIC never delivered???\n");
    if (accept_status)
        pr_err("smpboot: APIC delivery error (%lx)\n", (unsigned long)accept_status);
    return (int)(send_status | accept_status);
}

} // extern "C"

namespace {

// CPU 0 back from the dead is woken by NMI (it waits in its dead loop for
// one); every other CPU by INIT/STARTUP.
int wakeup_cpu_via_init_nmi(unsigned int cpu, unsigned long start_ip, int apicid, bool *nmi_registered)
{
    if (cpu)
        return wakeup_secondary_cpu_via_init(apicid, start_ip);

    preempt_disable();
    int err = register_nmi_handler(NMI_LOCAL, wakeup_cpu0_nmi, 0, "wake_cpu0");
    int boot_error;
    if (!err) {
        *nmi_registered = true;
        enable_start_cpu0 = 1;
        int id = apic->dest_logical == APIC_DEST_LOGICAL ? cpu0_logical_apicid : apicid;
        boot_error = wakeup_secondary_cpu_via_nmi(id, start_ip);
    } else {
        boot_error = err;
    }
    preempt_enable();
    return boot_error;
}

// 0, or nonzero when the CPU never answered.
int do_boot_cpu(int apicid, unsigned int cpu, struct task_struct *idle)
{
    // No base memory for the trampoline: nothing can start a CPU.
    if (!real_mode_header)
        return 1;
    const unsigned long start_ip = real_mode_header->trampoline_start;
    bool nmi_registered = false;

    // The idle task's stack as if it had been switched out at its top,
    // and the CPU's own words that point at it.
    idle->thread.sp = (unsigned long)idle->stack + THREAD_SIZE - sizeof(struct pt_regs);
    per_cpu(current_task, cpu) = idle;
    irq_ctx_init((int)cpu);
    early_gdt_descr.address = (unsigned long)per_cpu(gdt_page, cpu).gdt;
    initial_code = (unsigned long)start_secondary;
    stack_start = idle->thread.sp;
    per_cpu(kernel_stack, cpu) = (unsigned long)idle->stack + THREAD_SIZE - KERNEL_STACK_OFFSET;

    announce_cpu(cpu, apicid);

    atomic_set(&init_deasserted, 0);
    smpboot_setup_warm_reset_vector(start_ip);
    if (APIC_INTEGRATED(apic_version[boot_cpu_physical_apicid])) {
        apic_write(APIC_ESR, 0);
        apic_read(APIC_ESR);
    }

    per_cpu(boot_handshake, cpu) = BOOT_WAITING;
    int boot_error;
    if (apic->wakeup_secondary_cpu)
        boot_error = apic->wakeup_secondary_cpu(apicid, start_ip);
    else
        boot_error = wakeup_cpu_via_init_nmi(cpu, start_ip, apicid, &nmi_registered);

    if (!boot_error) {
        cpumask_set_cpu(cpu, &cpu_callout_mask);
        // Up to 5 s, counted in ticks: the delay loop's calibration is
        // only as good as the last CPU's, which a busy host can spoil.
        unsigned long timeout = jiffies + 5 * HZ;
        while (time_before(jiffies, timeout)) {
            if (cpumask_test_cpu(cpu, &cpu_callin_mask))
                break;
            udelay(100);
            schedule();
        }
        // Too late for the CPU to report in unless it already claimed the
        // attempt; then it is about to, whatever the host's pace.
        if (!cpumask_test_cpu(cpu, &cpu_callin_mask) &&
            __sync_val_compare_and_swap(&per_cpu(boot_handshake, cpu), BOOT_WAITING, BOOT_ABANDONED) ==
                BOOT_ARRIVED) {
            while (!cpumask_test_cpu(cpu, &cpu_callin_mask))
                cpu_relax();
        }
        if (cpumask_test_cpu(cpu, &cpu_callin_mask)) {
            print_cpu_msr(&cpu_data(cpu));
        } else {
            boot_error = 1;
            if (READ_ONCE(*real_mode_trampoline_status()) == 0xA5A5A5A5)
                pr_err("smpboot: CPU%u: Stuck ??\n", cpu);
            else
                pr_err("smpboot: CPU%u: Not responding\n", cpu);
            if (apic->inquire_remote_apic)
                apic->inquire_remote_apic(apicid);
        }
    }

    if (boot_error) {
        cpumask_clear_cpu(cpu, &cpu_callout_mask);
        cpumask_clear_cpu(cpu, &cpu_initialized_mask);
    }
    WRITE_ONCE(*real_mode_trampoline_status(), 0u);
    smpboot_restore_warm_reset_vector();
    if (nmi_registered)
        unregister_nmi_handler(NMI_LOCAL, "wake_cpu0");
    return boot_error;
}

// The new CPU's half of the handshake: wait to be called out, set up the
// local APIC and this CPU's records, then report in.
void smp_callin()
{
    const int cpuid = raw_smp_processor_id();
    const int phys_id = (int)read_apic_id();

    if (apic->wait_for_init_deassert && cpuid)
        while (!atomic_read(&init_deasserted))
            cpu_relax();

    if (cpumask_test_cpu((unsigned int)cpuid, &cpu_callin_mask))
        panic("%s: phys CPU#%d, CPU#%d already present??\n", "smp_callin", phys_id, cpuid);

    unsigned long timeout = jiffies + 2 * HZ;
    bool called_out = false;
    while (time_before(jiffies, timeout)) {
        if (cpumask_test_cpu((unsigned int)cpuid, &cpu_callout_mask)) {
            called_out = true;
            break;
        }
        cpu_relax();
    }
    if (!called_out)
        panic("%s: CPU%d started up but did not get a callout!\n", "smp_callin", cpuid);

    if (apic->smp_callin_clear_local_apic)
        apic->smp_callin_clear_local_apic();
    setup_local_APIC();
    end_local_APIC_setup();

    lock_vector_lock();
    __setup_vector_irq(cpuid);
    unlock_vector_lock();

    // The delay loop everyone uses keeps the boot CPU's calibration; this
    // CPU's own goes into its record.
    smp_store_cpu_info(cpuid);
    unsigned long boot_lpj = loops_per_jiffy;
    calibrate_delay();
    cpu_data((unsigned int)cpuid).loops_per_jiffy = loops_per_jiffy;
    loops_per_jiffy = boot_lpj;

    // The boot CPU gave up waiting: stay out of everything, until the
    // next INIT.
    if (__sync_val_compare_and_swap(&per_cpu(boot_handshake, (unsigned int)cpuid), BOOT_WAITING, BOOT_ARRIVED) != BOOT_WAITING) {
        hard_local_irq_disable();
        for (;;)
            __asm__ __volatile__("hlt" ::: "memory");
    }

    set_cpu_sibling_map(cpuid);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    notify_cpu_starting((unsigned int)cpuid);
    cpumask_set_cpu((unsigned int)cpuid, &cpu_callin_mask);
}

} // namespace

extern "C" {

// The first C code of a secondary CPU, on its idle task's stack.  The
// canary is replaced on the way, so nothing here may check it.
__noreturn __no_stack_protector void start_secondary(void *)
{
    cpu_init();
    preempt_disable();
    smp_callin();

    enable_start_cpu0 = 0;

    // The boot page table has done its job; global entries from it go too.
    {
        unsigned long flags;
        local_irq_save(flags);
        write_cr3(__pa(swapper_pg_dir));
        __flush_tlb_all();
        local_irq_restore(flags);
    }

    check_tsc_sync_target();

    lock_vector_lock();
    // The state first: the boot CPU's cpu_up returns once it sees the
    // online bit, and its caller must find this CPU's state online too.
    this_cpu_write(cpu_state, CPU_ONLINE);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    set_cpu_online((unsigned int)raw_smp_processor_id(), true);
    x86_platform.nmi_init();
    unlock_vector_lock();

    local_irq_enable();

    boot_init_stack_canary();

    x86_cpuinit.setup_percpu_clockev();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    cpu_startup_entry(CPU_ONLINE);
}

int native_cpu_up(unsigned int cpu, struct task_struct *tidle)
{
    WARN_ON(irqs_disabled());

    int apicid = apic->cpu_present_to_apicid((int)cpu);
    if (apicid == (int)BAD_APICID || !physid_isset(apicid, phys_cpu_present_map) || !apic->apic_id_valid(apicid)) {
        pr_err("smpboot: %s: bad cpu %d\n", "native_cpu_up", (int)cpu);
        return -EINVAL;
    }
    // Already called in: it is running, whatever anyone thinks.
    if (cpumask_test_cpu(cpu, &cpu_callin_mask))
        return -ENOSYS;

    mtrr_save_state();
    per_cpu(cpu_state, cpu) = CPU_UP_PREPARE;
    per_cpu(fpu_owner_task, cpu) = nullptr;
    alternatives_enable_smp();

    int err = do_boot_cpu(apicid, cpu, tidle);
    if (err) {
        pr_err("smpboot: do_boot_cpu failed(%d) to wakeup CPU#%u\n", err, cpu);
        return -EIO;
    }

    // Both sides of the TSC check run with interrupts off: the root stage
    // stalled, and the processor's own flag too.
    unsigned long flags;
    local_irq_save(flags);
    unsigned long hflags = hard_local_irq_save();
    check_tsc_sync_source((int)cpu);
    hard_local_irq_restore(hflags);
    local_irq_restore(flags);

    while (!cpu_online(cpu)) {
        cpu_relax();
        touch_nmi_watchdog();
    }
    return 0;
}

void smp_announce(void)
{
    pr_info("x86: Booted up %d node%s, %d CPUs\n", 1, "", (int)num_online_cpus());
}

void native_smp_cpus_done(unsigned)
{
    unsigned long bogosum = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        bogosum += cpu_data(cpu).loops_per_jiffy;
    pr_info("smpboot: Total of %d processors activated (%lu.%02lu BogoMIPS)\n", (int)num_online_cpus(),
            bogosum / (500000 / HZ), (bogosum / (5000 / HZ)) % 100);
    setup_ioapic_dest();
    mtrr_aps_init();
}

} // extern "C"

// ---- Taking a CPU down

extern "C" {

// Around bringing the non-boot CPUs back after suspend: their range
// registers are set up together at the end.
void arch_enable_nonboot_cpus_begin(void) { set_mtrr_aps_delayed_init(); }
void arch_enable_nonboot_cpus_end(void) { mtrr_aps_init(); }

// The I/O APIC follows the CPUs: without SMP it stays off.
void arch_disable_smp_support(void) { disable_ioapic_support(); }

void remove_cpu_from_maps(int cpu)
{
    set_cpu_online((unsigned int)cpu, false);
    cpumask_clear_cpu((unsigned int)cpu, &cpu_callout_mask);
    cpumask_clear_cpu((unsigned int)cpu, &cpu_callin_mask);
    cpumask_clear_cpu((unsigned int)cpu, &cpu_initialized_mask);
}

// On the dying CPU, every other CPU stopped: out of the maps, then its
// interrupts go elsewhere.
void cpu_disable_common(void)
{
    int cpu = raw_smp_processor_id();
    remove_siblinginfo(cpu);
    lock_vector_lock();
    remove_cpu_from_maps(cpu);
    unlock_vector_lock();
    fixup_irqs();
}

int native_cpu_disable(void)
{
    int ret = check_irq_vectors_for_cpu_disable();
    if (ret)
        return ret;
    clear_local_APIC();
    cpu_disable_common();
    return 0;
}

// On another CPU: the dying CPU says it is dead from its dead loop.
void native_cpu_die(unsigned int cpu)
{
    for (int i = 0; i < 10; i++) {
        if (READ_ONCE(per_cpu(cpu_state, cpu)) == CPU_DEAD) {
            if (system_state == SYSTEM_RUNNING)
                pr_info("smpboot: CPU %u is now offline\n", cpu);
            return;
        }
        msleep(100);
    }
    pr_err("smpboot: CPU %u didn't die...\n", cpu);
}

// The dying CPU's last steps in its idle task: off any user address space,
// marked dead, the root stage stalled for good.
void play_dead_common(void)
{
    // The idle task lets go of whatever address space it borrowed; its
    // next start (cpu_init) takes init_mm again.
    struct task_struct *idle = current;
    struct mm_struct *mm = idle->active_mm;
    if (mm != &init_mm)
        switch_mm(mm, &init_mm, idle);
    idle->active_mm = &init_mm;
    mmdrop(mm);
    amd_e400_remove_cpu(raw_smp_processor_id());
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    this_cpu_write(cpu_state, CPU_DEAD);
    local_irq_disable();
    // Only INIT, STARTUP and NMI may reach a dead CPU.
    hard_local_irq_disable();
}

} // extern "C"

namespace {

inline void wbinvd() { __asm__ __volatile__("wbinvd" ::: "memory"); }

// CPU 0 is restarted from its dead loop, not woken through the trampoline.
void maybe_start_cpu0()
{
    if (raw_smp_processor_id() == 0 && READ_ONCE(enable_start_cpu0))
        start_cpu0();
}

// The deepest C-state MWAIT offers, as its hint; false when MWAIT cannot
// be used for this.
bool mwait_hint(u32 *hint)
{
    u32 eax, ebx, ecx, edx;
    if (boot_cpu_data.cpuid_level < 5 || !boot_cpu_has(X86_FEATURE_CLFLUSH))
        return false;
    cpuid(1, &eax, &ebx, &ecx, &edx);
    if (!(ecx & (1u << 3))) // MONITOR/MWAIT
        return false;
    cpuid(5, &eax, &ebx, &ecx, &edx);
    if (!(ecx & 1)) {
        *hint = 0;
        return true;
    }
    u32 highest_cstate = 0, highest_subcstate = 0;
    edx >>= 4;
    for (u32 i = 0; i < 7 && edx; i++, edx >>= 4) {
        if (edx & 0xf) {
            highest_cstate = i;
            highest_subcstate = edx & 0xf;
        }
    }
    *hint = highest_subcstate ? (highest_cstate << 4) | (highest_subcstate - 1) : 0;
    return true;
}

__noreturn void mwait_play_dead(u32 hint)
{
    volatile void *mwait_ptr = &current_thread_info()->flags;
    wbinvd();
    for (;;) {
        __asm__ __volatile__("clflush %0" ::"m"(*(volatile char *)mwait_ptr) : "memory");
        __asm__ __volatile__("monitor" ::"a"(mwait_ptr), "c"(0), "d"(0));
        __asm__ __volatile__("mfence" ::: "memory");
        __asm__ __volatile__("mwait" ::"a"(hint), "c"(0));
        maybe_start_cpu0();
    }
}

__noreturn void hlt_play_dead()
{
    for (;;) {
        if (boot_cpu_data.x86 >= 4)
            wbinvd();
        __asm__ __volatile__("hlt" ::: "memory");
        maybe_start_cpu0();
    }
}

} // namespace

extern "C" void native_play_dead(void)
{
    play_dead_common();
    u32 hint;
    if (mwait_hint(&hint))
        mwait_play_dead(hint);
    hlt_play_dead();
}
