// The root domain's C entry for external interrupts and the x86 interrupt
// statistics.
//
// do_IRQ is reached only through the pipeline's replay (__oflux_do_IRQ),
// on the CPU's tick_regs with the vector in orig_ax: the interrupt was
// acknowledged at its controller when it arrived, so nothing here sends an
// acknowledge of its own.
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/delay.h>
#include <tovix/percpu-alloc.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/smp.h>

DEFINE_PER_CPU(struct pt_regs *, irq_regs);

// handle_irq for a descriptor already looked up (irq_32.cpp).
extern "C" void handle_irq_desc_on_stack(unsigned int irq, struct irq_desc *desc, struct pt_regs *regs);

extern "C" {

atomic_t irq_err_count;
atomic_t irq_mis_count;
void (*x86_platform_ipi_callback)(void);

unsigned int do_IRQ(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    unsigned int vector = ~regs->orig_ax & 0xff;
    int *entry = &(*this_cpu_ptr(&vector_irq))[vector];
    int irq = *entry;
    // One lookup serves the affinity move and the flow handler.
    struct irq_desc *desc = irq >= 0 ? irq_to_desc((unsigned int)irq) : nullptr;

    // A pending affinity change is carried out here: the controller was
    // already acknowledged when the interrupt arrived.
    if (desc && irq < OFLUX_NR_XIRQS) {
        struct irq_chip *chip = irq_desc_get_chip(desc);
        if (chip && chip->irq_move)
            chip->irq_move(irq_desc_get_irq_data(desc));
    }

    irq_enter();
    if (desc) {
        handle_irq_desc_on_stack((unsigned int)irq, desc, regs);
    } else {
        if (irq == VECTOR_RETRIGGERED)
            *entry = VECTOR_UNDEFINED;
        else if (printk_ratelimit())
            printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n", "do_IRQ", raw_smp_processor_id(),
                   vector, irq);
    }
    irq_exit();

    set_irq_regs(old_regs);
    return 1;
}

// The platform IPI, and the posted-interrupt IPI of virtual machines.  The
// pipeline acknowledged both at the local APIC when they arrived.
void smp_x86_platform_ipi(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    inc_irq_stat(x86_platform_ipis);
    if (x86_platform_ipi_callback)
        x86_platform_ipi_callback();
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_trace_x86_platform_ipi(struct pt_regs *regs) { smp_x86_platform_ipi(regs); }

void smp_hvq_posted_intr_ipi(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    inc_irq_stat(hvq_posted_intr_ipis);
    irq_exit();
    set_irq_regs(old_regs);
}

// Without a local APIC in use there is no end of interrupt to send: the
// controller that raised it was acknowledged through its own chip.
void ack_bad_irq(unsigned int irq)
{
    if (printk_ratelimit())
        printk(KERN_ERR "unexpected IRQ trap at vector %02x\n", irq);
    if (apic != &apic_noop)
        apic->write(APIC_EOI, 0);
}

// Machine checks add their counts once the machine-check code exists.
u64 arch_irq_stat_cpu(unsigned int cpu)
{
    const irq_cpustat_t *s = &per_cpu(irq_stat, cpu);
    u64 sum = s->__nmi_count;
    sum += s->apic_timer_irqs;
    sum += s->irq_spurious_count;
    sum += s->apic_perf_irqs;
    sum += s->apic_irq_work_irqs;
    sum += s->icr_read_retry_count;
    if (x86_platform_ipi_callback)
        sum += s->x86_platform_ipis;
    sum += s->irq_resched_count;
    sum += s->irq_call_count;
    sum += s->irq_thermal_count;
    sum += s->irq_threshold_count;
    return sum;
}

u64 arch_irq_stat(void) { return (u64)atomic_read(&irq_err_count); }

// The summary rows of /proc/interrupts: one per kind of architecture
// event, with its count on each online CPU.
int arch_show_interrupts(struct seq_file *p, int prec)
{
    struct row {
        const char *label;
        unsigned int (*count)(const irq_cpustat_t *s);
        const char *what;
    };
    // Machine checks are not handled yet, so none is ever counted: their
    // rows read 0.
    static const row rows[] = {
        {"NMI", [](const irq_cpustat_t *s) { return s->__nmi_count; }, "  Non-maskable interrupts\n"},
        {"LOC", [](const irq_cpustat_t *s) { return s->apic_timer_irqs; }, "  Local timer interrupts\n"},
        {"SPU", [](const irq_cpustat_t *s) { return s->irq_spurious_count; }, "  Spurious interrupts\n"},
        {"PMI", [](const irq_cpustat_t *s) { return s->apic_perf_irqs; }, "  Performance monitoring interrupts\n"},
        {"IWI", [](const irq_cpustat_t *s) { return s->apic_irq_work_irqs; }, "  IRQ work interrupts\n"},
        {"RTR", [](const irq_cpustat_t *s) { return s->icr_read_retry_count; }, "  APIC ICR read retries\n"},
        {"PLT", [](const irq_cpustat_t *s) { return s->x86_platform_ipis; }, "  Platform interrupts\n"},
        {"RES", [](const irq_cpustat_t *s) { return s->irq_resched_count; }, "  Rescheduling interrupts\n"},
        {"CAL", [](const irq_cpustat_t *s) { return s->irq_call_count - s->irq_tlb_count; },
         "  Function call interrupts\n"},
        {"TLB", [](const irq_cpustat_t *s) { return s->irq_tlb_count; }, "  TLB shootdowns\n"},
        {"TRM", [](const irq_cpustat_t *s) { return s->irq_thermal_count; }, "  Thermal event interrupts\n"},
        {"THR", [](const irq_cpustat_t *s) { return s->irq_threshold_count; }, "  Threshold APIC interrupts\n"},
        {"MCE", [](const irq_cpustat_t *) { return 0u; }, "  Machine check exceptions\n"},
        {"MCP", [](const irq_cpustat_t *) { return 0u; }, "  Machine check polls\n"},
        {"THR", [](const irq_cpustat_t *s) { return s->irq_hv_callback_count; },
         "  Hypervisor callback interrupts\n"},
    };
    int j;
    for (const row &r : rows) {
        // The platform row only when a platform handler exists.
        if (r.label[0] == 'P' && r.label[1] == 'L' && !x86_platform_ipi_callback)
            continue;
        seq_printf(p, "%*s: ", prec, r.label);
        for_each_online_cpu(j)
            seq_printf(p, "%10u ", r.count(&per_cpu(irq_stat, j)));
        seq_puts(p, r.what);
    }
    seq_printf(p, "%*s: %10u\n", prec, "ERR", atomic_read(&irq_err_count));
    seq_printf(p, "%*s: %10u\n", prec, "MIS", atomic_read(&irq_mis_count));
    return 0;
}

// ---- A CPU going offline: its device IRQs move to the CPUs that stay.
//
// Both run on the CPU being taken down, with every other CPU held by the
// stop-machine step.  Only device vectors take part: the system vectors
// (and 0x20) are in used_vectors, and the pipeline needs their entries
// until this CPU is dead; bring-up rebuilds the table anyway.

namespace {

bool device_vector(unsigned int vector) { return !test_bit(vector, used_vectors); }

// An IRQ this CPU receives that no CPU left could receive for it.
bool irq_must_leave(struct irq_desc *desc, unsigned int me, const struct cpumask *online_new)
{
    struct irq_data *data = irq_desc_get_irq_data(desc);
    if (!desc->action || irqd_is_per_cpu(data))
        return false;
    struct cpumask affinity_new;
    cpumask_copy(&affinity_new, &data->affinity);
    cpumask_clear_cpu(me, &affinity_new);
    return cpumask_empty(&affinity_new) || !cpumask_subset(&affinity_new, online_new);
}

// Device IRQs that arrived here before their move and wait in this CPU's
// root log would be replayed here through a vector table that no longer
// holds them: the interrupt would be lost, and a level line the pipeline
// holds masked until its handler ran would stay masked.  They go to the
// log of an online CPU that has their vector, which is told to look.
// Hardware interrupts off, this CPU's device vectors already cleared.
// Every IRQ of map with an online CPU to go to: take(irq) claims it from
// this CPU, give(target, irq) hands it over.  Answers the CPUs given any.
extern "C++" template <typename Take, typename Give>
void hand_over_map(const u32 *map, struct cpumask *kick, Take take, Give give)
{
    for (unsigned int w = 0; w < OFLUX_NR_XIRQS / 32; w++) {
        u32 word = __atomic_load_n(&map[w], __ATOMIC_SEQ_CST);
        while (word) {
            unsigned int irq = w * 32 + (unsigned int)__builtin_ctz(word);
            word &= word - 1;
            struct irq_cfg *cfg = irq_cfg(irq);
            if (!cfg || !cfg->vector)
                continue;
            unsigned int target = cpumask_first_and(&cfg->domain, cpu_online_mask);
            if (target >= nr_cpu_ids || !take(irq))
                continue;
            give(&per_cpu(oflux_percpu, target).root, irq);
            cpumask_set_cpu(target, kick);
        }
    }
}

void hand_over_logged_irqs(void)
{
    struct oflux_percpu_domain_data *mine = __oflux_this_cpu_root_context();
    struct cpumask kick;
    cpumask_clear(&kick);
    hand_over_map(
        mine->irqpend_lomap, &kick, [mine](unsigned int irq) { return oflux_log_clear(mine, irq); },
        [](struct oflux_percpu_domain_data *to, unsigned int irq) { oflux_log_mark(to, irq); });
    // Copies held back while the IRQ is locked would be given back to
    // this CPU's log at the unlock, and never replayed: they are held on
    // the target instead, by the arrival's own rule.
    hand_over_map(
        mine->irqheld_map, &kick, [mine](unsigned int irq) { return oflux_held_test_and_clear(mine, irq); },
        [](struct oflux_percpu_domain_data *to, unsigned int irq) {
            oflux_log_or_hold(to, &oflux_root.irqs[irq].control, irq);
        });
    unsigned int cpu;
    for_each_cpu(cpu, &kick)
        smp_ops.smp_send_reschedule((int)cpu);
}

} // namespace

int check_irq_vectors_for_cpu_disable(void)
{
    unsigned int me = raw_smp_processor_id();
    struct cpumask online_new;
    cpumask_copy(&online_new, cpu_online_mask);
    cpumask_clear_cpu(me, &online_new);

    unsigned int this_count = 0;
    for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        if (!device_vector(vector))
            continue;
        int irq = this_cpu_read(vector_irq[vector]);
        if (irq < 0 || irq >= OFLUX_NR_XIRQS)
            continue;
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (desc && irq_must_leave(desc, me, &online_new))
            this_count++;
    }

    unsigned int count = 0;
    unsigned int cpu;
    for_each_cpu(cpu, &online_new) {
        for (int vector = FIRST_EXTERNAL_VECTOR; vector < first_system_vector; vector++) {
            if (device_vector((unsigned int)vector) && per_cpu(vector_irq, cpu)[vector] < 0)
                count++;
        }
    }
    if (count < this_count) {
        pr_warn("CPU %d disable failed: CPU has %u vectors assigned and there are only %u available.\n", (int)me,
                this_count, count);
        return -ERANGE;
    }
    return 0;
}

#ifdef CONFIG_KTEST
void (*fixup_irqs_masked_hook)(unsigned int irq);
#endif

// Called after this CPU left cpu_online_mask.
//
// An edge-triggered line masked at its I/O APIC loses every edge that
// comes while it is masked: the controller does not latch them, and a
// device that holds its line up until served then never interrupts again.
// So an edge line whose move only changes its destination (its vector is
// already installed where it goes) moves unmasked, in the one register
// write that holds the destination; one whose vector changes must be
// masked across the two writes, and is raised once on its new CPU after
// the unmask, since whether an edge came meanwhile cannot be known.  Its
// handler, like any edge line's, tells a call with nothing to do.
void fixup_irqs(void)
{
    static int warned;
    // Serialised: every other CPU is held by the stop-machine step.
    static DECLARE_BITMAP(masked_edge, OFLUX_NR_XIRQS);
    for (int irq = 0; irq < nr_irqs && irq < OFLUX_NR_XIRQS; irq++) {
        if (irq == 2)
            continue; // the cascade
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (!desc)
            continue;
        bool break_affinity = false, set_affinity = true;

        raw_spin_lock(&desc->lock);
        struct irq_data *data = irq_desc_get_irq_data(desc);
        const struct cpumask *affinity = &data->affinity;
        if (!desc->action || irqd_is_per_cpu(data) || cpumask_subset(affinity, cpu_online_mask)) {
            raw_spin_unlock(&desc->lock);
            continue;
        }
        // A move still waiting for its first interrupt on the new vector
        // would never finish if that interrupt was meant for us.
        irq_force_complete_move(irq);
        if (!cpumask_intersects(affinity, cpu_online_mask)) {
            break_affinity = true;
            affinity = cpu_online_mask;
        }
        struct irq_chip *chip = data->chip;
        bool edge = !irqd_is_level_type(data);
        bool mask = !irqd_can_move_in_process_context(data) && chip && chip->irq_mask &&
                    !(edge && irq_move_keeps_vector(irq, affinity));
        // Masked already by its owner: no edge is expected to get through.
        bool lost_edges = mask && edge && !irqd_irq_masked(data) && !irqd_irq_disabled(data);
        if (mask)
            chip->irq_mask(data);
        if (chip && chip->irq_set_affinity) {
            int ret = chip->irq_set_affinity(data, affinity, true);
            if (ret == -ENOSPC)
                pr_crit("IRQ %d set affinity failed because there are no available vectors.  "
                        "The device assigned to this IRQ is unstable.\n",
                        irq);
        } else if (!warned++) {
            set_affinity = false;
        }
#ifdef CONFIG_KTEST
        if (fixup_irqs_masked_hook)
            fixup_irqs_masked_hook((unsigned int)irq);
#endif
        if (mask && !irqd_irq_masked(data) && chip->irq_unmask)
            chip->irq_unmask(data);
        if (lost_edges && chip->irq_retrigger)
            set_bit(irq, masked_edge);
        raw_spin_unlock(&desc->lock);

        if (break_affinity && set_affinity)
            pr_notice("Broke affinity for irq %i\n", irq);
        else if (!set_affinity)
            pr_notice("Cannot set affinity for irq %i\n", irq);
    }

    // Interrupts already on their way here land in the IRR meanwhile.
    mdelay(1);

    // Hard interrupts off from here: whatever arrives now stays in the
    // IRR, where the walk below finds it.
    unsigned long hflags = hard_local_irq_save();
    for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        if (!device_vector(vector))
            continue;
        int irq = this_cpu_read(vector_irq[vector]);
        if (irq <= VECTOR_UNDEFINED)
            continue;
        u32 irr = apic_read(APIC_IRR + (vector / 32) * 0x10);
        if ((irr & (1u << (vector % 32))) && irq < OFLUX_NR_XIRQS) {
            struct irq_desc *desc = irq_to_desc((unsigned int)irq);
            if (desc) {
                struct irq_data *data = irq_desc_get_irq_data(desc);
                struct irq_chip *chip = data->chip;
                raw_spin_lock(&desc->lock);
                // Raised again on its new CPU; the copy that reaches us
                // finds the vector marked and is dropped.  That raise also
                // stands for an edge its masked move may have lost.
                if (chip && chip->irq_retrigger) {
                    chip->irq_retrigger(data);
                    this_cpu_write(vector_irq[vector], VECTOR_RETRIGGERED);
                    clear_bit(irq, masked_edge);
                }
                raw_spin_unlock(&desc->lock);
            }
        }
        if (this_cpu_read(vector_irq[vector]) != VECTOR_RETRIGGERED)
            this_cpu_write(vector_irq[vector], VECTOR_UNDEFINED);
    }
    // The edges a masked move may have lost, raised once on the new CPU.
    for (unsigned int irq = 0; irq < OFLUX_NR_XIRQS; irq++) {
        if (!test_and_clear_bit(irq, masked_edge))
            continue;
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        struct irq_data *data = irq_desc_get_irq_data(desc);
        raw_spin_lock(&desc->lock);
        if (data->chip && data->chip->irq_retrigger)
            data->chip->irq_retrigger(data);
        raw_spin_unlock(&desc->lock);
    }
    hand_over_logged_irqs();
    hard_local_irq_restore(hflags);
}

} // extern "C"
