// The legacy 8259 pair on the machine's own chips: the legacy IRQs bound
// to it, masking through the cache with the pipeline's lock mirrored, the
// acknowledge paths (the timer's fast one, the spurious check), the no-op
// record, and the no-op APIC driver in force.
#include <tovix/atomic.h>
#include <tovix/delay.h>
#include <tovix/jiffies.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>

#include "irq_ktest_util.h"

#include <tovix/x86/hw_irq.h>

using namespace irqtest;

namespace {

bool root_locked(unsigned int irq) { return oflux_root.irqs[irq].control & OFLUX_LOCK_FLAG; }

// How a legacy line's descriptor is bound: to the 8259 in PIC mode, to
// the I/O APIC once the boot switched to it.
struct line_binding {
    struct irq_chip *chip;
    irq_flow_handler_t handle;
    const char *name;
    oflux_irq_ackfn_t ack, end, root_ack;
    unsigned int state, depth;

    static line_binding of(unsigned int irq)
    {
        struct irq_desc *d = irq_to_desc(irq);
        return {d->irq_data.chip, d->handle_irq, d->name, d->oflux_ack, d->oflux_end,
                oflux_root.irqs[irq].ackfn, d->irq_data.state_use_accessors, d->depth};
    }
    void put_back(unsigned int irq) const
    {
        struct irq_desc *d = irq_to_desc(irq);
        d->irq_data.chip = chip;
        d->handle_irq = handle;
        d->name = name;
        d->oflux_ack = ack;
        d->oflux_end = end;
        __atomic_store_n(&oflux_root.irqs[irq].ackfn, root_ack, __ATOMIC_RELEASE);
        d->irq_data.state_use_accessors = state;
        d->depth = depth;
    }
    bool operator==(const line_binding &) const = default;
};

// The chips as start-up leaves them once the interrupt set-up has run,
// with the legacy lines bound to the 8259, hardware interrupts off for the
// case, and every mask, pipeline lock and binding that a case changed put
// back.  A boot that routed the lines through the I/O APIC has them bound
// to the 8259 here for the case only: an interrupt that came in on such a
// binding would be taken for a spurious 8259 one and never be ended at the
// local APIC, which then holds back every interrupt of its priority for
// good.  So the task priority holds every APIC-delivered interrupt back
// meanwhile (a case may let interrupts in, setting up a line does), and
// they come once the lines are bound back.
class pic_env {
public:
    pic_env()
    {
        hard_ = hard_local_irq_save();
        io_apic_irqs_ = io_apic_irqs;
        for (unsigned int irq = 0; irq < 16; irq++)
            lines_[irq] = line_binding::of(irq);
        if (irq_to_desc(0)->irq_data.chip != legacy_pic->chip) {
            rebound_ = true;
            tpr_ = apic_read(APIC_TASKPRI);
            apic_write(APIC_TASKPRI, 0xff);
            init_ISA_irqs();
        }
        cache_ = cached_irq_mask;
        for (unsigned int irq = 0; irq < 16; irq++)
            if (root_locked(irq))
                lock_ |= 1u << irq;
    }
    ~pic_env()
    {
        for (unsigned int irq = 0; irq < 16; irq++) {
            bool masked = cache_ & (1u << irq);
            if (masked)
                mask_8259A_irq(irq);
            else
                unmask_8259A_irq(irq);
            if (!(lock_ & (1u << irq)))
                __oflux_unlock_irq(irq);
            lines_[irq].put_back(irq);
        }
        io_apic_irqs = io_apic_irqs_;
        if (rebound_)
            apic_write(APIC_TASKPRI, tpr_);
        hard_local_irq_restore(hard_);
    }
private:
    unsigned long hard_;
    bool rebound_ = false;
    u32 tpr_ = 0;
    unsigned int cache_;
    unsigned int lock_ = 0;
    unsigned long io_apic_irqs_;
    line_binding lines_[16];
};

void legacy_irqs_are_on_the_8259(ktest *t)
{
    pic_env env;
    KT_EXPECT(t, legacy_pic == &default_legacy_pic);
    KT_EXPECT_EQ(t, nr_legacy_irqs(), 16);
    for (unsigned int irq = 0; irq < 16; irq++) {
        struct irq_desc *d = irq_to_desc(irq);
        KT_EXPECT(t, d->irq_data.chip == &i8259A_chip);
        KT_EXPECT(t, d->handle_irq == handle_level_irq);
        KT_EXPECT(t, d->oflux_ack == __oflux_ack_level_irq);
        KT_EXPECT(t, oflux_root.irqs[irq].ackfn == __oflux_ack_level_irq);
        KT_EXPECT(t, d->oflux_end == __oflux_end_level_irq);
    }
    KT_EXPECT(t, i8259A_chip.irq_mask_ack == mask_and_ack_8259A);
    KT_EXPECT_STREQ(t, i8259A_chip.name, "XT-PIC");
}

void masking_goes_through_the_cache(ktest *t)
{
    pic_env env;
    struct {
        unsigned int irq;
        u16 port;
        u8 bit;
    } cases[] = {{3, 0x21, 1u << 3}, {12, 0xa1, 1u << 4}};
    for (auto &c : cases) {
        unmask_8259A_irq(c.irq);
        KT_EXPECT(t, !(cached_irq_mask & (1u << c.irq)));
        KT_EXPECT(t, !(inb(c.port) & c.bit));
        KT_EXPECT(t, !root_locked(c.irq));
        mask_8259A_irq(c.irq);
        KT_EXPECT(t, cached_irq_mask & (1u << c.irq));
        KT_EXPECT(t, inb(c.port) & c.bit);
        // Masked from the root domain: held back in the pipeline too.
        KT_EXPECT(t, root_locked(c.irq));
        __oflux_unlock_irq(c.irq);
    }

    // Unmasking a line that is not masked writes nothing and leaves the
    // pipeline's lock alone.
    unmask_8259A_irq(4);
    outb(0xff, 0x21);
    __oflux_lock_irq(4);
    unmask_8259A_irq(4);
    KT_EXPECT_EQ(t, inb(0x21), 0xff);
    KT_EXPECT(t, root_locked(4));
    __oflux_unlock_irq(4);
    mask_8259A_irq(4);
    __oflux_unlock_irq(4);

    // All masked in hardware, then exactly the cache again.
    unmask_8259A_irq(5);
    unmask_8259A_irq(9);
    unsigned int cache = cached_irq_mask;
    mask_8259A();
    KT_EXPECT_EQ(t, inb(0x21), 0xff);
    KT_EXPECT_EQ(t, inb(0xa1), 0xff);
    KT_EXPECT_EQ(t, cached_irq_mask, cache);
    unmask_8259A();
    KT_EXPECT_EQ(t, inb(0x21), cache & 0xff);
    KT_EXPECT_EQ(t, inb(0xa1), (cache >> 8) & 0xff);
}

void acknowledge_paths(ktest *t)
{
    pic_env env;
    struct irq_data *d0 = &irq_to_desc(0)->irq_data;

    // A real interrupt is masked in the cache and the chip.
    unmask_8259A_irq(5);
    int errs = atomic_read(&irq_err_count);
    mask_and_ack_8259A(&irq_to_desc(5)->irq_data);
    KT_EXPECT(t, cached_irq_mask & (1u << 5));
    KT_EXPECT(t, inb(0x21) & (1u << 5));
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs);

    // The timer is only given its EOI and stays unmasked.
    unmask_8259A_irq(0);
    mask_and_ack_8259A(d0);
    KT_EXPECT(t, !(cached_irq_mask & 1u));
    KT_EXPECT(t, !(inb(0x21) & 1u));
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs);

    // A masked line that arrives without being in service is spurious:
    // counted every time, reported once.
    capture cap;
    mask_8259A_irq(7);
    mask_and_ack_8259A(&irq_to_desc(7)->irq_data);
    mask_and_ack_8259A(&irq_to_desc(7)->irq_data);
    // The timer too, once it is masked: the check, not the fast path.
    mask_8259A_irq(0);
    mask_and_ack_8259A(d0);
    const char *out = cap.finish();
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs + 3);
    const char *first = strstr(out, "spurious 8259A interrupt: IRQ7.");
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, first && !strstr(first + 1, "spurious 8259A interrupt: IRQ7."));
    KT_EXPECT(t, contains(out, "spurious 8259A interrupt: IRQ0."));
}

// The timer's edges latch in the request register even while it is
// masked, and irq_pending reads that register.
void pending_reads_the_request_register(ktest *t)
{
    pic_env env;
    mask_8259A_irq(0);
    bool seen = false;
    for (int i = 0; i < 300 && !seen; i++) {
        seen = legacy_pic->irq_pending(0) != 0;
        if (!seen)
            udelay(1000);
    }
    KT_EXPECT(t, seen);
}

void null_pic_does_nothing(ktest *t)
{
    pic_env env;
    unsigned int cache = cached_irq_mask;
    u8 master = inb(0x21), slave = inb(0xa1);
    struct legacy_pic *p = &null_legacy_pic;
    KT_EXPECT_EQ(t, p->nr_legacy_irqs, 0);
    KT_EXPECT(t, p->chip == &dummy_irq_chip);
    for (unsigned int irq = 0; irq < 16; irq++) {
        KT_EXPECT_EQ(t, p->irq_pending(irq), 0);
        p->mask(irq);
        p->unmask(irq);
        p->make_irq(irq);
    }
    p->mask_all();
    p->restore_mask();
    p->init(0);
    KT_EXPECT_EQ(t, cached_irq_mask, cache);
    KT_EXPECT_EQ(t, inb(0x21), master);
    KT_EXPECT_EQ(t, inb(0xa1), slave);
    KT_EXPECT(t, irq_to_desc(3)->irq_data.chip == &i8259A_chip);
}

// The cascade action: installing it starts IRQ 2, which unmasks the
// slave's input on the master.
void cascade_unmasks_the_slave_input(ktest *t)
{
    pic_env env;
    struct irq_desc *d = irq_to_desc(2);
    bool installed_here = false;
    if (!d->action) {
        KT_EXPECT_EQ(t, setup_irq(2, &irq2), 0);
        installed_here = true;
    }
    KT_EXPECT(t, d->action == &irq2);
    KT_EXPECT_EQ(t, irq2.irq, 2u);
    KT_EXPECT(t, !(cached_irq_mask & (1u << 2)));
    KT_EXPECT(t, !(inb(0x21) & (1u << 2)));
    if (installed_here) {
        remove_irq(2, &irq2);
        KT_EXPECT(t, d->action == nullptr);
        KT_EXPECT(t, cached_irq_mask & (1u << 2));
    }
}

void make_irq_moves_a_line_back(ktest *t)
{
    pic_env env;
    irq_set_chip_and_handler_name(11, &dummy_irq_chip, handle_edge_irq, "edge");
    io_apic_irqs |= 1ul << 11;
    unsigned int depth = irq_to_desc(11)->depth;
    legacy_pic->make_irq(11);
    struct irq_desc *d = irq_to_desc(11);
    KT_EXPECT(t, d->irq_data.chip == &i8259A_chip);
    KT_EXPECT(t, d->handle_irq == handle_level_irq);
    KT_EXPECT_STREQ(t, d->name, "XT-PIC");
    KT_EXPECT(t, !(io_apic_irqs & (1ul << 11)));
    KT_EXPECT_EQ(t, d->depth, depth);
}

// No vector in service at the local APIC: outside a handler, one that is
// was never ended and holds back every vector at or below its priority.
bool none_in_service()
{
    for (u32 reg = APIC_ISR; reg < APIC_ISR + 0x80; reg += 0x10)
        if (apic_read(reg))
            return false;
    return true;
}

// A case leaves the legacy lines bound as it found them, whichever chip
// the boot put them on (the binding moves to the 8259 inside), and the
// interrupts that came in meanwhile are handled on their own binding
// afterwards: the tick goes on.
void lines_bound_as_found_afterwards(ktest *t)
{
    unsigned long flags = hard_local_irq_save();
    line_binding before[16];
    for (unsigned int irq = 0; irq < 16; irq++)
        before[irq] = line_binding::of(irq);
    bool routed_elsewhere = before[0].chip != legacy_pic->chip;
    unsigned long routed = io_apic_irqs;
    {
        pic_env env;
        KT_EXPECT(t, irq_to_desc(0)->irq_data.chip == &i8259A_chip);
        io_apic_irqs |= 1ul << 11;
        legacy_pic->make_irq(11);
        // Interrupts let in for a few ticks' time, as setting up a line
        // may do.
        hard_local_irq_enable();
        for (int i = 0; i < 50; i++)
            udelay(1000);
        hard_local_irq_disable();
    }
    bool moved[16];
    for (unsigned int irq = 0; irq < 16; irq++) {
        moved[irq] = !(line_binding::of(irq) == before[irq]);
        // Put back here all the same, so that a failure does not stop the
        // timer for the suites after this one.
        before[irq].put_back(irq);
    }
    unsigned long routed_after = io_apic_irqs;
    io_apic_irqs = routed;
    hard_local_irq_restore(flags);
    for (unsigned int irq = 0; irq < 16; irq++)
        if (moved[irq])
            ktest_fail(t, __FILE__, __LINE__, "IRQ %u not bound back to %s", irq,
                       before[irq].chip->name);
    KT_EXPECT_EQ(t, routed_after, routed);

    if (routed_elsewhere)
        KT_EXPECT(t, none_in_service());
    // A generous bound: the tick comes every few milliseconds.
    unsigned long irqs = arch_local_save_flags();
    local_irq_enable();
    unsigned long start = jiffies;
    for (int i = 0; i < 5000 && jiffies == start; i++)
        udelay(1000);
    KT_EXPECT(t, jiffies != start);
    arch_local_irq_restore(irqs);
}

void noop_apic_driver_slots(ktest *t)
{
    // The driver in force without a usable local APIC; looked at directly,
    // since this machine has one.
    struct apic *const apic = &apic_noop;
    KT_EXPECT_STREQ(t, apic->name, "noop");
    KT_EXPECT_EQ(t, apic->probe(), 0);
    KT_EXPECT_EQ(t, apic->wakeup_secondary_cpu(1, 0), -1);
    KT_EXPECT_EQ(t, apic->x86_32_early_logical_apicid(0), (int)BAD_APICID);
    KT_EXPECT_EQ(t, cpumask_bits(apic->target_cpus())[0], 1u);
    KT_EXPECT_EQ(t, apic->get_apic_id(0xff000000ul), 0u);
    KT_EXPECT_EQ(t, apic->safe_wait_icr_idle(), 0u);
    KT_EXPECT_EQ(t, apic->icr_read(), 0ull);
    struct cpumask all;
    cpumask_setall(&all);
    apic->send_IPI_mask(&all, 0xfd);
    apic->send_IPI_allbutself(0xfd);

    struct cpumask dom;
    capture cap;
    apic->vector_allocation_domain(0, &dom, &all);
    KT_EXPECT_EQ(t, cpumask_bits(&dom)[0], 1u);
    KT_EXPECT(t, !contains(cap.finish(), "non-BSP"));
    capture cap1;
    apic->vector_allocation_domain(1, &dom, &all);
    KT_EXPECT_EQ(t, cpumask_bits(&dom)[0], 2u);
    KT_EXPECT(t, contains(cap1.finish(), "APIC: Vector allocated for non-BSP cpu"));

    // Registers read as zero; this CPU has an APIC the driver ignores,
    // which is worth a warning once.
    capture cap2;
    KT_EXPECT_EQ(t, apic->read(0x20), 0u);
    apic->write(0xb0, 0);
    KT_EXPECT_EQ(t, contains(cap2.finish(), "WARNING:"), boot_cpu_has(X86_FEATURE_APIC));
}

} // namespace

KTEST_SUITE(i8259,
            // First, while the lines are still where the boot put them.
            KTEST_CASE(lines_bound_as_found_afterwards),
            KTEST_CASE(legacy_irqs_are_on_the_8259),
            KTEST_CASE(masking_goes_through_the_cache),
            KTEST_CASE(acknowledge_paths),
            KTEST_CASE(pending_reads_the_request_register),
            KTEST_CASE(null_pic_does_nothing),
            KTEST_CASE(cascade_unmasks_the_slave_input),
            KTEST_CASE(make_irq_moves_a_line_back),
            KTEST_CASE(noop_apic_driver_slots));
