// I/O APIC routing as the hardware sees it: the redirection entry's
// layout read back through the registers, one pin set up and set up again,
// its affinity, disable/enable on its mask bit; the device-vector search
// and assignment, and the vector table a CPU coming online builds.
//
// The pin used is 23 of the first I/O APIC: no board device of QEMU's pc
// or q35 drives it before PCI routing exists, so it is ours to program.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/timer.h>
#include <tovix/percpu.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>

namespace {

constexpr int test_apic = 0;
constexpr int test_pin = 23;
constexpr unsigned int test_irq = 23;

bool have_ioapic(ktest *t)
{
    KT_EXPECT(t, nr_ioapics >= 1);
    return nr_ioapics >= 1 && ioapics[0].nr_registers > test_pin;
}

u32 raw_low(int pin) { return io_apic_read(test_apic, 0x10 + 2 * pin); }
u32 raw_high(int pin) { return io_apic_read(test_apic, 0x11 + 2 * pin); }

// Writes through the structure must land on the bits the I/O APIC
// defines, and read back the same (every entry here is masked).
void entry_layout_matches_the_registers(ktest *t)
{
    if (!have_ioapic(t))
        return;
    struct IO_APIC_route_entry saved = ioapic_read_entry(test_apic, test_pin);
    const struct {
        u8 vector, delivery, dest_mode, polarity, trigger, dest;
        u32 low, high;
    } cases[] = {
        {0x5a, 0, 1, 1, 1, 0x03, 0x5au | 1u << 11 | 1u << 13 | 1u << 15 | 1u << 16, 0x03000000u},
        {0xa5, 1, 0, 0, 0, 0xf0, 0xa5u | 1u << 8 | 1u << 16, 0xf0000000u},
        {0x31, 7, 0, 1, 0, 0x01, 0x31u | 7u << 8 | 1u << 13 | 1u << 16, 0x01000000u},
    };
    for (const auto &c : cases) {
        struct IO_APIC_route_entry e;
        memset(&e, 0, sizeof(e));
        e.vector = c.vector;
        e.delivery_mode = c.delivery;
        e.dest_mode = c.dest_mode;
        e.polarity = c.polarity;
        e.trigger = c.trigger;
        e.mask = 1;
        e.dest = c.dest;
        ioapic_write_entry(test_apic, test_pin, e);
        KT_EXPECT_EQ(t, raw_low(test_pin) & 0x1ffffu & ~(1u << 12 | 1u << 14), c.low);
        KT_EXPECT_EQ(t, raw_high(test_pin) & 0xff000000u, c.high);
        struct IO_APIC_route_entry back = ioapic_read_entry(test_apic, test_pin);
        KT_EXPECT_EQ(t, back.vector, c.vector);
        KT_EXPECT_EQ(t, back.delivery_mode, c.delivery);
        KT_EXPECT_EQ(t, back.trigger, c.trigger);
        KT_EXPECT_EQ(t, back.dest, c.dest);
    }
    // Clearing leaves the pin masked, edge, with nothing in it.
    clear_IO_APIC_pin(test_apic, test_pin);
    KT_EXPECT_EQ(t, raw_low(test_pin), 0x10000u);
    KT_EXPECT_EQ(t, raw_high(test_pin), 0u);
    saved.mask = 1;
    ioapic_write_entry(test_apic, test_pin, saved);
}

struct vector_case {
    int vector, offset, limit;
    int want_vector, want_offset;
};

void device_vector_steps(ktest *t)
{
    const vector_case cases[] = {
        // From the start: 16 apart from 0x21.
        {0x21, 1, 0xee, 0x31, 1},
        {0x31, 1, 0xee, 0x41, 1},
        // Below the first system vector: the next offset, from 0x20.
        {0xe1, 1, 0xee, 0x22, 2},
        {0xde, 14, 0xee, 0x2f, 15},
        // The last offset wraps to 0x20 itself.
        {0xef, 15, 0xf0, 0x20, 0},
        // A lower first system vector (more system gates) wraps earlier.
        {0xc1, 1, 0xd0, 0x22, 2},
    };
    for (const auto &c : cases) {
        int v = c.vector, o = c.offset;
        device_vector_step(&v, &o, c.limit);
        KT_EXPECT_EQ(t, v, c.want_vector);
        KT_EXPECT_EQ(t, o, c.want_offset);
    }
}

bool vector_free(int v) { return !test_bit(v, used_vectors) && per_cpu(vector_irq, 0)[v] == VECTOR_UNDEFINED; }

// IRQ numbers without descriptors: what their vectors deliver goes
// nowhere, and the test never raises them.
constexpr int fake_irq_a = 2000;
constexpr int fake_irq_b = 2001;

void assignment_installs_and_releases(ktest *t)
{
    struct irq_cfg a{}, b{};
    KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_a, &a, cpumask_of(0)), 0);
    int va = a.vector;
    KT_EXPECT(t, va > FIRST_EXTERNAL_VECTOR && va < first_system_vector);
    KT_EXPECT(t, !test_bit(va, used_vectors));
    KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[va], fake_irq_a);
    KT_EXPECT(t, cpumask_test_cpu(0, &a.domain));

    // The next one is 16 further when that vector is free.
    bool next_free = va + 16 < first_system_vector && vector_free(va + 16);
    KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_b, &b, cpumask_of(0)), 0);
    if (next_free)
        KT_EXPECT_EQ(t, b.vector, va + 16);
    KT_EXPECT(t, b.vector != va);

    // The same CPUs again: nothing changes, no move starts.
    KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_a, &a, cpumask_of(0)), 0);
    KT_EXPECT_EQ(t, a.vector, va);
    KT_EXPECT_EQ(t, a.move_in_progress, 0);

    // The vector is installed on the CPUs the driver shares it among.
    cpumask share;
    apic->vector_allocation_domain(0, &share, cpumask_of(0));
    KT_EXPECT(t, cpumask_equal(&a.domain, &share));

    // A domain that shrinks by an offline CPU only: no move to finish.
    // (A driver that shares every vector among all CPUs never shrinks.)
    unsigned int extra = cpumask_next_zero(-1, &share);
    if (extra < NR_CPUS && !cpu_online(extra)) {
        cpumask_set_cpu(extra, &a.domain);
        KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_a, &a, cpumask_of(0)), 0);
        KT_EXPECT_EQ(t, a.vector, va);
        KT_EXPECT(t, cpumask_equal(&a.domain, &share));
        KT_EXPECT(t, cpumask_test_cpu(extra, &a.old_domain));
        KT_EXPECT_EQ(t, a.move_in_progress, 0);
    }

    // A move in flight refuses another.
    a.move_in_progress = 1;
    KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_a, &a, cpumask_of(0)), -EBUSY);
    a.move_in_progress = 0;
    // No online CPU in the mask: nothing to give.
    if (!cpu_online(2))
        KT_EXPECT_EQ(t, assign_irq_vector(fake_irq_a, &a, cpumask_of(2)), -ENOSPC);

    clear_irq_vector(fake_irq_a, &a);
    clear_irq_vector(fake_irq_b, &b);
    KT_EXPECT_EQ(t, a.vector, 0);
    KT_EXPECT(t, cpumask_empty(&a.domain));
    KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[va], VECTOR_UNDEFINED);
}

// Rebuilding CPU 0's table: the move clean-up vector and the system
// vectors come back whatever they held, the legacy IRQs keep theirs, an
// entry naming an IRQ without configuration goes.
void setup_vector_irq_rebuilds_the_table(ktest *t)
{
    static vector_irq_t before;

    int stale = -1;
    for (int v = FIRST_EXTERNAL_VECTOR; v < first_system_vector && stale < 0; v++)
        if (vector_free(v))
            stale = v;
    KT_EXPECT(t, stale > 0);

    unsigned long flags = hard_local_irq_save();
    lock_vector_lock();
    int(&table)[NR_VECTORS] = per_cpu(vector_irq, 0);
    memcpy(before, table, sizeof(before));
    table[IRQ_MOVE_CLEANUP_VECTOR] = VECTOR_UNDEFINED;
    table[LOCAL_TIMER_VECTOR] = VECTOR_UNDEFINED;
    table[SPURIOUS_APIC_VECTOR] = 5;
    table[stale] = fake_irq_b;
    __setup_vector_irq(0);
    static vector_irq_t after;
    memcpy(after, table, sizeof(after));
    memcpy(table, before, sizeof(before));
    unlock_vector_lock();
    hard_local_irq_restore(flags);

    int differ = 0;
    for (int v = 0; v < NR_VECTORS; v++) {
        int want = v == stale ? VECTOR_UNDEFINED : before[v];
        if (after[v] != want) {
            ktest_fail(t, __FILE__, __LINE__, "vector 0x%x: %d, want %d", v, after[v], want);
            differ++;
        }
    }
    KT_EXPECT_EQ(t, differ, 0);
    KT_EXPECT_EQ(t, after[IRQ_MOVE_CLEANUP_VECTOR], IRQ_MOVE_CLEANUP_IRQ);
    KT_EXPECT_EQ(t, after[LOCAL_TIMER_VECTOR], LOCAL_TIMER_VECTOR + SYSTEM_VECTOR_IRQ_OFFSET);
    for (int irq = 0; irq < nr_legacy_irqs(); irq++)
        KT_EXPECT_EQ(t, after[irq_cfg(irq)->vector], irq);
}

unsigned int pin23_hits;
irqreturn_t pin23_handler(int, void *)
{
    pin23_hits++;
    return IRQ_HANDLED;
}

void set_up_attr(struct io_apic_irq_attr *attr, int trigger, int polarity)
{
    set_io_apic_irq_attr(attr, test_apic, test_pin, trigger, polarity);
}

// A pin set up once: vector, destination and chip as routing chose them;
// again the same way is accepted, another way refused.  Then affinity and
// disable/enable, each read back from the entry.
void pin_set_up_once(ktest *t)
{
    if (!have_ioapic(t))
        return;
    if (test_bit(test_pin, ioapics[test_apic].pin_programmed) || irq_cfg(test_irq)) {
        ktest_fail(t, __FILE__, __LINE__, "pin %d already in use", test_pin);
        return;
    }

    struct io_apic_irq_attr attr;
    set_up_attr(&attr, IOAPIC_LEVEL, 1);
    KT_EXPECT_EQ(t, io_apic_setup_irq_pin_once(test_irq, 0, &attr), 0);
    struct irq_cfg *cfg = irq_cfg(test_irq);
    KT_EXPECT(t, cfg != nullptr);
    if (!cfg)
        return;
    KT_EXPECT(t, cfg->irq_2_pin && cfg->irq_2_pin->apic == test_apic && cfg->irq_2_pin->pin == test_pin);
    KT_EXPECT(t, cfg->vector != 0);

    struct IO_APIC_route_entry e = ioapic_read_entry(test_apic, test_pin);
    unsigned int dest = 0;
    apic->cpu_mask_to_apicid_and(&cfg->domain, apic->target_cpus(), &dest);
    KT_EXPECT_EQ(t, e.vector, cfg->vector);
    KT_EXPECT_EQ(t, e.trigger, 1);
    KT_EXPECT_EQ(t, e.polarity, 1);
    KT_EXPECT_EQ(t, e.mask, 1); // level: masked until started
    KT_EXPECT_EQ(t, e.dest, dest);
    KT_EXPECT_EQ(t, e.dest_mode, apic->irq_dest_mode);
    KT_EXPECT_EQ(t, e.delivery_mode, apic->irq_delivery_mode);
    struct irq_desc *desc = irq_to_desc(test_irq);
    KT_EXPECT_STREQ(t, desc->irq_data.chip->name, "IO-APIC");
    KT_EXPECT_STREQ(t, desc->name, "fasteoi");
    KT_EXPECT(t, irqd_is_level_type(&desc->irq_data));

    const struct {
        int trigger, polarity, want;
    } again[] = {{IOAPIC_LEVEL, 1, 0}, {IOAPIC_LEVEL, 0, -EBUSY}, {IOAPIC_EDGE, 1, -EBUSY}};
    for (const auto &c : again) {
        set_up_attr(&attr, c.trigger, c.polarity);
        KT_EXPECT_EQ(t, io_apic_setup_irq_pin_once(test_irq, 0, &attr), c.want);
    }
    KT_EXPECT_EQ(t, ioapic_read_entry(test_apic, test_pin).vector, cfg->vector);

    // Affinity: CPUs that are all offline are refused, CPU 0 rewrites the
    // destination and vector.
    struct irq_data *data = irq_get_irq_data(test_irq);
    for (unsigned int cpu = 1; cpu < NR_CPUS; cpu++)
        if (!cpu_online(cpu))
            KT_EXPECT_EQ(t, native_ioapic_set_affinity(data, cpumask_of(cpu), false), -EINVAL);
    KT_EXPECT_EQ(t, native_ioapic_set_affinity(data, cpumask_of(0), false), IRQ_SET_MASK_OK_NOCOPY);
    e = ioapic_read_entry(test_apic, test_pin);
    KT_EXPECT_EQ(t, e.vector, cfg->vector);
    apic->cpu_mask_to_apicid_and(cpumask_of(0), &cfg->domain, &dest);
    KT_EXPECT_EQ(t, e.dest, dest);

    // Started by the first handler, masked again by the last one's
    // removal.  Nothing drives the line, so the handler never runs.
    KT_EXPECT_EQ(t, request_irq(test_irq, pin23_handler, 0, "ioapic-ktest", &pin23_hits), 0);
    KT_EXPECT_EQ(t, ioapic_read_entry(test_apic, test_pin).mask, 0);
    free_irq(test_irq, &pin23_hits);
    KT_EXPECT_EQ(t, ioapic_read_entry(test_apic, test_pin).mask, 1);
    KT_EXPECT_EQ(t, pin23_hits, 0u);

    // The pipeline finds the routed IRQ's vector.
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector((int)test_irq), cfg->vector);

    // A vector left behind by a move: the clean-up vector, sent to this
    // CPU, forgets it and keeps the current one.
    if (apic != &apic_noop) {
        int stale = -1;
        for (int v = FIRST_EXTERNAL_VECTOR + 1; v < first_system_vector && stale < 0; v++)
            if (vector_free(v))
                stale = v;
        per_cpu(vector_irq, 0)[stale] = (int)test_irq;
        apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
        unsigned long end = jiffies + 10 * HZ;
        while (per_cpu(vector_irq, 0)[stale] != VECTOR_UNDEFINED && !time_after(jiffies, end))
            msleep(1);
        KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[stale], VECTOR_UNDEFINED);
        KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[cfg->vector], (int)test_irq);
    }

    // Give the pin back.
    clear_IO_APIC_pin(test_apic, test_pin);
    clear_irq_vector((int)test_irq, cfg);
    clear_bit(test_pin, ioapics[test_apic].pin_programmed);
}

// A dynamically allocated IRQ gets a configuration and a vector of its own
// on the driver's CPUs, and gives both back when freed.
void dynamic_irq_gets_a_vector(ktest *t)
{
    unsigned int irq = irq_alloc_hwirqs(1, 0);
    KT_EXPECT(t, irq >= (unsigned int)nr_irqs_gsi);
    if (!irq)
        return;
    struct irq_cfg *cfg = irq_cfg(irq);
    KT_EXPECT(t, cfg != nullptr);
    if (!cfg)
        return;
    int vector = cfg->vector;
    KT_EXPECT(t, vector > FIRST_EXTERNAL_VECTOR && vector < first_system_vector);
    KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[vector], (int)irq);
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector((int)irq), vector);
    irq_free_hwirqs(irq, 1);
    KT_EXPECT_EQ(t, per_cpu(vector_irq, 0)[vector], VECTOR_UNDEFINED);
    KT_EXPECT(t, irq_cfg(irq) == nullptr);
}

// The PCI route as the tables give it: an INT entry on a PCI bus for
// slot/pin, the exact pin preferred over a slot-only match.
void pci_lookup_prefers_the_exact_pin(ktest *t)
{
    if (!have_ioapic(t))
        return;
    int saved = mp_irq_entries;
    // A PCI bus number the tables do not mark ISA.
    int bus = 0;
    while (bus < MAX_MP_BUSSES && test_bit(bus, mp_bus_not_pci))
        bus++;
    struct mpc_intsrc slot_only = {MP_INTSRC, mp_INT, MP_IRQTRIG_LEVEL | MP_IRQPOL_ACTIVE_LOW, (u8)bus,
                                   (u8)(5 << 2 | 1), (u8)mpc_ioapic_id(0), 20};
    struct mpc_intsrc exact = slot_only;
    exact.srcbusirq = 5 << 2 | 2;
    exact.dstirq = 21;
    exact.irqflag = MP_IRQTRIG_EDGE | MP_IRQPOL_ACTIVE_HIGH;
    mp_save_irq(&slot_only);
    mp_save_irq(&exact);

    struct io_apic_irq_attr attr{};
    KT_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(bus, 5, 2, &attr), 21);
    KT_EXPECT_EQ(t, attr.ioapic_pin, 21);
    KT_EXPECT_EQ(t, attr.trigger, 0);
    KT_EXPECT_EQ(t, attr.polarity, 0);
    // Pin 3 has no entry: the first slot match stands in.
    KT_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(bus, 5, 3, &attr), 20);
    KT_EXPECT_EQ(t, attr.trigger, 1);
    KT_EXPECT_EQ(t, attr.polarity, 1);
    KT_EXPECT_EQ(t, IO_APIC_get_PCI_irq_vector(bus, 6, 0, &attr), -1);

    mp_irq_entries = saved;
}

} // namespace

KTEST_SUITE(ioapic, KTEST_CASE(entry_layout_matches_the_registers), KTEST_CASE(device_vector_steps),
            KTEST_CASE(assignment_installs_and_releases), KTEST_CASE(setup_vector_irq_rebuilds_the_table),
            KTEST_CASE(pin_set_up_once), KTEST_CASE(dynamic_irq_gets_a_vector),
            KTEST_CASE(pci_lookup_prefers_the_exact_pin));
