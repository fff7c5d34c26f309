// Sending inter-processor interrupts.  Every sender masks interrupts in
// hardware, not just the root stage: the co-kernel's head domain sends
// IPIs too, and a sequence must not be split by one of its own.  Vector
// NMI_VECTOR sends an NMI, which waits for the ICR with a bound and never
// goes through a shortcut.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/x86/processor.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/ipi.h>

extern "C" {
int no_broadcast = 1;
}

namespace {

inline unsigned int __prepare_ICR(unsigned int shortcut, int vector, unsigned int dest)
{
    unsigned int icr = shortcut | dest;
    if (vector == NMI_VECTOR)
        icr |= APIC_DM_NMI;
    else
        icr |= APIC_DM_FIXED | (unsigned int)vector;
    return icr;
}

// The wait on the mapped register, not through the driver: this is the
// hot path of every IPI, so the register is read in place, with no call.
// An unmapped page reads as idle, as native_apic_mem_read answers.
__always_inline void __xapic_wait_icr_idle()
{
    if (unlikely(!lapic_mapped))
        return;
    const volatile u32 *icr = reinterpret_cast<const volatile u32 *>(fix_to_virt(FIX_APIC_BASE) + APIC_ICR);
    while (*icr & APIC_ICR_BUSY)
        cpu_relax();
}

// One IPI to one destination, hardware interrupts masked by the caller:
// wait for the ICR, the destination in the high word, then the low word,
// whose write sends.
__always_inline void send_dest_field(unsigned int mask, int vector, unsigned int dest)
{
    if (unlikely(vector == NMI_VECTOR))
        safe_apic_wait_icr_idle();
    else
        __xapic_wait_icr_idle();
    unsigned int low = __prepare_ICR(0, vector, dest);
    // The driver's register access is the mapped page's (the page being
    // mapped, as the wait found): the two stores in place, with no call
    // through it.  Any other access keeps its own routine.
    if (likely(apic->write == native_apic_mem_write && lapic_mapped)) {
        volatile u32 *page = reinterpret_cast<volatile u32 *>(fix_to_virt(FIX_APIC_BASE));
        page[APIC_ICR2 / 4] = SET_APIC_DEST_FIELD(mask);
        page[APIC_ICR / 4] = low;
        return;
    }
    apic_write(APIC_ICR2, SET_APIC_DEST_FIELD(mask));
    apic_write(APIC_ICR, low);
}

// One IPI per CPU of the mask, each addressed by its entry in `ids` (the
// physical or the logical APIC-ID map), the whole sequence with hardware
// interrupts masked.
void send_IPI_sequence(const struct cpumask *mask, int vector, bool skip_self, const int *ids, unsigned int dest)
{
    // A mask is one word: walked bit by bit in place.
    static_assert(sizeof(struct cpumask) == sizeof(bitmap_word), "a CPU mask is one word");
    bitmap_word left = __atomic_load_n(&cpumask_bits(mask)[0], __ATOMIC_RELAXED) & (((bitmap_word)1 << NR_CPUS) - 1);
    if (skip_self)
        left &= ~((bitmap_word)1 << raw_smp_processor_id());
    unsigned long flags = hard_local_irq_save();
    for (; left; left &= left - 1)
        send_dest_field((unsigned int)ids[__builtin_ctzl(left)], vector, dest);
    hard_local_irq_restore(flags);
}

} // namespace

extern "C" {

void __default_send_IPI_shortcut(unsigned int shortcut, int vector, unsigned int dest)
{
    if (vector == NMI_VECTOR)
        safe_apic_wait_icr_idle();
    else
        __xapic_wait_icr_idle();
    apic_write(APIC_ICR, __prepare_ICR(shortcut, vector, dest));
}

// One IPI to the destination in `mask` (an APIC ID or a logical mask).
void __default_send_IPI_dest_field(unsigned int mask, int vector, unsigned int dest)
{
    send_dest_field(mask, vector, dest);
}

void default_send_IPI_mask_sequence_phys(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, false, x86_cpu_to_apicid, APIC_DEST_PHYSICAL);
}

void default_send_IPI_mask_allbutself_phys(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, true, x86_cpu_to_apicid, APIC_DEST_PHYSICAL);
}

void default_send_IPI_mask_sequence_logical(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, false, x86_cpu_to_logical_apicid, (unsigned int)apic->dest_logical);
}

void default_send_IPI_mask_allbutself_logical(const struct cpumask *mask, int vector)
{
    send_IPI_sequence(mask, vector, true, x86_cpu_to_logical_apicid, (unsigned int)apic->dest_logical);
}

// Flat mode: the mask's low byte is the logical destination, one IPI for
// all of them.
void default_send_IPI_mask_logical(const struct cpumask *cpumask, int vector)
{
    unsigned long mask = cpumask_bits(cpumask)[0];
    if (!mask)
        return;
    WARN_ON(mask & ~cpumask_bits(cpu_online_mask)[0]);
    unsigned long flags = hard_local_irq_save();
    send_dest_field((unsigned int)mask, vector, (unsigned int)apic->dest_logical);
    hard_local_irq_restore(flags);
}

// The out-of-line parts of __send_IPI_single (ipi.h), and the same send
// as a call.
void default_send_IPI_single_slow(int cpu, int vector)
{
    apic->send_IPI_mask(cpumask_of((unsigned int)cpu), vector);
}

void default_send_IPI_to_offline(int cpu) { WARN(1, "IPI to offline CPU %d\n", cpu); }

void default_send_IPI_single(int cpu, int vector)
{
    if (unlikely(vector == NMI_VECTOR))
        default_send_IPI_single_slow(cpu, vector);
    else
        __send_IPI_single(cpu, vector);
}

void default_send_IPI_allbutself(int vector)
{
    // Fewer than two online CPUs: at most one bit in the online word.
    bitmap_word online = __atomic_load_n(&cpumask_bits(cpu_online_mask)[0], __ATOMIC_RELAXED);
    if (!(online & (online - 1)))
        return;
    if (no_broadcast || vector == NMI_VECTOR) {
        apic->send_IPI_mask_allbutself(cpu_online_mask, vector);
    } else {
        unsigned long flags = hard_local_irq_save();
        __default_send_IPI_shortcut(APIC_DEST_ALLBUT, vector, (unsigned int)apic->dest_logical);
        hard_local_irq_restore(flags);
    }
}

void default_send_IPI_all(int vector)
{
    if (no_broadcast || vector == NMI_VECTOR) {
        apic->send_IPI_mask(cpu_online_mask, vector);
    } else {
        unsigned long flags = hard_local_irq_save();
        __default_send_IPI_shortcut(APIC_DEST_ALLINC, vector, (unsigned int)apic->dest_logical);
        hard_local_irq_restore(flags);
    }
}

void default_send_IPI_self(int vector)
{
    unsigned long flags = hard_local_irq_save();
    __default_send_IPI_shortcut(APIC_DEST_SELF, vector, (unsigned int)apic->dest_logical);
    hard_local_irq_restore(flags);
}

} // extern "C"

namespace {

int __init print_ipi_mode()
{
    pr_info("Using IPI %s mode\n", no_broadcast ? "No-Shortcut" : "Shortcut");
    return 0;
}

int __init no_ipi_broadcast(char *str)
{
    int v;
    if (!str || kstrtoint(str, 0, &v))
        return -EINVAL;
    no_broadcast = v;
    pr_info("Using %s mode\n", no_broadcast ? "No IPI Broadcast" : "IPI Broadcast");
    return 1;
}

} // namespace
late_initcall(print_ipi_mode);
__setup("no_ipi_broadcast=", no_ipi_broadcast);
