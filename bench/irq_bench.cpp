// Interrupt latency through the pipeline, run in the kernel by
// "ktest=bench_irq" (`make bench` boots the test image under -icount
// shift=0, where the time-stamp counter counts guest instructions).
//
// Method.  When an interrupt is raised cannot be read, so the interrupted
// code is a loop that stores the counter's low word at every turn, and the
// handler reads the counter and subtracts the last stored value.  That
// difference holds the path from the vector stub to the handler plus the
// part of a turn the loop ran after its store; each figure is the
// difference less one whole turn (timed by running the same loop a known
// number of turns with no interrupt), so it is off by less than a turn.
// The PIT raises IRQ 0 at TICK_HZ; the first interrupt of a run is dropped
// (it may have waited at the 8259 before the loop began), the next NSAMPLES
// give the minimum and the median.
//
// With the root stage stalled an IRQ for the root domain is only logged.
// The loop then also looks at the root log every turn and, when the IRQ is
// there, unstalls at once and stalls again: the figure runs from the stub,
// through the logging entry and its return, the loop's noticing (under a
// turn) and the unstall, to the handler's run in the unstall's replay.  The
// part from the unstall to the handler is printed on its own as well.
//
// Floor: there is no vector stub that only returns, so the floor is an
// iret to self (push the flags, CS and a return address, iret), timed
// between two counter reads less two bare reads.  The virtual stall pairs
// are set beside a loop calling an empty function, as in mm_bench.cpp.
//
// Nothing here passes or fails on the numbers; a case fails only when its
// interrupts do not come.
#include "bench_profile.h"

#include <tovix/clockchips.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/tick.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

#include <tovix/x86/apic_timer.h>
#include <tovix/x86/i8259.h>

#include "../tests/kernel/irq/pc_clocks.h"
#include "../tests/kernel/oflux/cokernel_tcok.h"

namespace {

constexpr unsigned int NSAMPLES = 64;
constexpr unsigned int PIT_HZ = 1193182;
constexpr unsigned int TICK_HZ = 300;
constexpr unsigned long CALIBRATION_TURNS = 4096;
// Several times the turns NSAMPLES + 1 ticks take under -icount.
constexpr unsigned long MAX_TURNS = 1ul << 28;
constexpr unsigned int PAIR_ROUNDS = 4096;

__always_inline u32 tsc_low() { return (u32)rdtsc(); }

// Stored by the interrupted loop, read by the handlers.
volatile u32 stamp, unstall_stamp;
volatile unsigned int nsamples;
// Index 0 is the dropped first interrupt.
u32 latency[NSAMPLES + 1], replay[NSAMPLES + 1];

__always_inline void take_sample(u32 now)
{
    unsigned int i = nsamples;
    if (i > NSAMPLES)
        return;
    latency[i] = now - stamp;
    replay[i] = now - unstall_stamp;
    nsamples = i + 1;
}

irqreturn_t root_handler(int, void *)
{
    take_sample(tsc_low());
    return IRQ_HANDLED;
}

// IRQ 0 at whichever chip carries it.  At the 8259 the mask register is
// written whole, every other line masked, as the chip's own unmask would
// bring back the lines the kernel uses; the I/O APIC masks per pin.
void irq0_unmask()
{
    struct irq_data *d = irq_get_irq_data(0);
    if (d->chip == &i8259A_chip)
        outb(0xfe, 0x21);
    else
        d->chip->irq_unmask(d);
}

void irq0_mask()
{
    struct irq_data *d = irq_get_irq_data(0);
    if (d->chip == &i8259A_chip)
        outb(0xff, 0x21);
    else
        d->chip->irq_mask(d);
}

void head_handler(unsigned int, void *)
{
    take_sample(tsc_low());
    // The early acknowledge masked the line; the head domain ends it while
    // it still wants samples, so the line stays masked after the last.
    if (nsamples <= NSAMPLES)
        irq0_unmask();
}

// The interrupted code; both return the turns left, 0 when the samples did
// not all come.
noinline unsigned long spin(unsigned long turns)
{
    while (nsamples <= NSAMPLES && --turns)
        stamp = tsc_low();
    return turns;
}

// With the root stage stalled: unstalls as soon as an IRQ waits in its log.
// A reading is stored only when the log was still empty after it, so the
// stored one always comes from before the interrupt.
noinline unsigned long spin_unstalling(unsigned long turns)
{
    const struct oflux_percpu_domain_data *root = __oflux_this_cpu_root_context();
    while (nsamples <= NSAMPLES && --turns) {
        u32 now = tsc_low();
        if (!oflux_log_pending(root)) {
            stamp = now;
            continue;
        }
        unstall_stamp = tsc_low();
        local_irq_enable();
        local_irq_disable();
    }
    return turns;
}

// Counter ticks per turn of a loop, with every line masked at the 8259.
unsigned long turn_cost(unsigned long (*loop)(unsigned long))
{
    nsamples = 0;
    u32 start = tsc_low();
    loop(CALIBRATION_TURNS);
    return (tsc_low() - start) / CALIBRATION_TURNS;
}

unsigned long iret_floor()
{
    unsigned long best = ~0ul;
    for (int i = 0; i < 16; i++) {
        u32 b0, b1, t0, t1;
        __asm__ __volatile__("rdtsc; movl %%eax, %%ecx; rdtsc" : "=a"(b1), "=c"(b0) : : "edx");
        __asm__ __volatile__("rdtsc; movl %%eax, %%ecx; pushfl; pushl %%cs; pushl $1f; iret; 1: rdtsc"
                             : "=a"(t1), "=c"(t0)
                             :
                             : "edx", "memory");
        unsigned long d = (t1 - t0) - (b1 - b0);
        if (d < best)
            best = d;
    }
    return best;
}

// Channel 0 as a rate generator at hz.
void pit_periodic(unsigned int hz)
{
    unsigned int latch = (PIT_HZ + hz / 2) / hz;
    outb(0x34, 0x43);
    outb(latch & 0xff, 0x40);
    outb(latch >> 8, 0x40);
}

// IRQ 0 borrowed from the kernel's tick, every 8259 line masked (through
// the driver) and the stall and interrupt states kept for the case's run;
// all put back at the end, the tick last.
class irq_env {
public:
    irq_env()
    {
        hard_flags_ = hard_local_irq_save();
        legacy_pic->mask_all();
        root_stalled_ = oflux_test_root();
    }
    ~irq_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        legacy_pic->restore_mask();
        hard_local_irq_restore(hard_flags_);
    }
    irq_env(const irq_env &) = delete;
    irq_env &operator=(const irq_env &) = delete;

private:
    pctest::borrowed_tick tick_; // first in, last out
    unsigned long hard_flags_, root_stalled_;
};

void sort_u32(u32 *a, unsigned int n)
{
    for (unsigned int i = 1; i < n; i++)
        for (unsigned int j = i; j > 0 && a[j - 1] > a[j]; j--) {
            u32 x = a[j];
            a[j] = a[j - 1];
            a[j - 1] = x;
        }
}

// The line for people, then the median for tools/bench-table.py.
void report_samples(const char *what, const char *key, u32 *samples, unsigned long less, unsigned long floor)
{
    u32 *s = samples + 1;
    sort_u32(s, NSAMPLES);
    pr_info("bench: %-40s min %6ld median %6ld, floor %lu\n", what, (long)(s[0] - less),
            (long)(s[NSAMPLES / 2] - less), floor);
    pr_info("bench-data: %s %ld %lu\n", key, (long)(s[NSAMPLES / 2] - less), floor);
}

// Lets IRQ 0 through while loop runs until the samples are in; then prints
// the stub-to-handler figure (and the unstall-to-handler one after a
// stalled run).  A profile of key covers the whole loop: the loop's own
// turns as well as the NSAMPLES + 1 interrupts.
void pit_irq0_start()
{
    pit_periodic(TICK_HZ);
    irq0_unmask();
}

void measure(ktest *t, const char *what, const char *key, unsigned long (*loop)(unsigned long),
             unsigned long floor, void (*start)() = pit_irq0_start, void (*stop)() = irq0_mask)
{
    unsigned long turn = turn_cost(loop);
    bool profiled = bench_profiling(key);
    if (profiled)
        pr_info("bench-profile: %s %u operations\n", key, NSAMPLES + 1);
    nsamples = 0;
    start();
    if (profiled)
        bench_profile_begin();
    unsigned long left = loop(MAX_TURNS);
    if (profiled)
        bench_profile_end();
    stop();
    KT_EXPECT(t, left != 0);
    if (!left)
        return;
    pr_info("bench: %-40s %6lu per turn\n", "  the interrupted loop", turn);
    report_samples(what, key, latency, turn, floor);
    if (loop == spin_unstalling)
        report_samples("  of it, unstall to handler", "irq_root_unstall", replay, 0, floor);
}

// 1. The root domain's handler, through the replay of the root log.
void irq_to_root_handler(ktest *t)
{
    irq_env env;
    static int dev;
    int err = request_irq(0, root_handler, 0, "bench-pit", &dev);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    unsigned long floor = iret_floor();
    local_irq_enable();
    measure(t, "IRQ 0 stub to root handler", "irq_root", spin, floor);
    local_irq_disable();
    measure(t, "IRQ 0 stub to root handler, stalled", "irq_root_stalled", spin_unstalling, floor);
    free_irq(0, &dev);
}

// 2. A head domain's handler, run by the co-kernel's dispatch at once; the
// root stage's stall does not hold it back.
void irq_to_head_handler(ktest *t)
{
    irq_env env;
    local_irq_enable();
    tcok::start();
    int err = oflux_request_irq(&tcok::domain, 0, head_handler, nullptr, nullptr);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        unsigned long floor = iret_floor();
        measure(t, "IRQ 0 stub to head handler", "irq_head", spin, floor);
        local_irq_disable();
        measure(t, "IRQ 0 stub to head handler, root stalled", "irq_head_stalled", spin, floor);
    }
    tcok::stop();
}

noinline void empty_op() { __asm__ __volatile__("" ::: "memory"); }

template <typename Op> unsigned long per_op(Op op, const char *key = nullptr)
{
    for (unsigned int i = 0; i < 64; i++)
        op();
    bool profiled = key && bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, PAIR_ROUNDS);
        bench_profile_begin();
    }
    u32 start = tsc_low();
    for (unsigned int i = 0; i < PAIR_ROUNDS; i++)
        op();
    u32 ticks = tsc_low() - start;
    if (profiled)
        bench_profile_end();
    return ticks / PAIR_ROUNDS;
}

void report_pair(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-40s %6lu per pair, floor %lu, ratio %lu.%02lu\n", what, ticks, floor, hundredths / 100,
            hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", key, ticks, floor);
}

// 3. The root domain's virtual masking with nothing logged: every line is
// masked at the 8259, so the unstall finds the log empty.
void virtual_stall_pairs(ktest *t)
{
    irq_env env;
    local_irq_enable();
    unsigned long floor = per_op(empty_op);
    report_pair("local_irq_disable+local_irq_enable", "irq_disable_enable", per_op([] {
                    local_irq_disable();
                    local_irq_enable();
                }, "irq_disable_enable"),
                floor);
    report_pair("local_irq_save+local_irq_restore", "irq_save_restore", per_op([] {
                    unsigned long flags;
                    local_irq_save(flags);
                    local_irq_restore(flags);
                }, "irq_save_restore"),
                floor);
    KT_EXPECT(t, !irqs_disabled());
}

// The boot CPU's local APIC timer when it is the tick device (nullptr
// otherwise: no local APIC, or "noapictimer").
struct clock_event_device *lapic_tick()
{
    struct clock_event_device *levt = &per_cpu(lapic_events, 0);
    if (per_cpu(tick_cpu_device, 0).evtdev != levt || (levt->features & CE_FEAT_DUMMY))
        return nullptr;
    return levt;
}

void report_op(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    pr_info("bench: %-40s %6lu per call, floor %lu\n", what, ticks, floor);
    pr_info("bench-data: %s %lu %lu\n", key, ticks, floor);
}

// 4. The pipeline's early acknowledge of IRQ 0 as every interrupt of the
// line gets it: a specific EOI at the 8259, or the local APIC's EOI for an
// edge pin of the I/O APIC.  Hardware interrupts stay off and nothing is
// in service, so an acknowledge finds nothing to end.
void irq0_acknowledge(ktest *t)
{
    irq_env env;
    static int dev;
    int err = request_irq(0, root_handler, 0, "bench-pit", &dev);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    irq0_mask();
    unsigned long floor = per_op(empty_op);
    static struct irq_desc *desc;
    desc = irq_to_desc(0);
    KT_EXPECT(t, desc->oflux_ack != nullptr);
    report_op(desc->irq_data.chip == &i8259A_chip ? "IRQ 0 acknowledge (8259)" : "IRQ 0 acknowledge (I/O APIC)",
              "irq_ack", per_op([] { desc->oflux_ack(0, desc); }, "irq_ack"), floor);
    // The timer vector's acknowledge, as the pipeline calls it for a
    // co-kernel that owns the timer.
    if (lapic_tick())
        report_op("local APIC EOI (timer vector)", "lapic_eoi", per_op([] { lapic_itimer_ack(); }, "lapic_eoi"),
                  floor);
    free_irq(0, &dev);
}

// 5. The local APIC timer's vector to the tick layer's handler: the
// timer runs periodic at HZ on its own rate, its device's handler taking
// the samples in the tick handler's place, then goes back to one-shot
// with the tick's next event.
void timer_sample(struct clock_event_device *) { take_sample(tsc_low()); }

void lapic_periodic() { lapic_tick()->set_mode(CLOCK_EVT_MODE_PERIODIC, lapic_tick()); }

void lapic_oneshot() { lapic_tick()->set_mode(CLOCK_EVT_MODE_ONESHOT, lapic_tick()); }

void apic_timer_to_tick_handler(ktest *t)
{
    struct clock_event_device *levt = lapic_tick();
    if (!levt) {
        pr_info("bench: %-40s no APIC timer tick\n", "APIC timer vector to tick handler");
        return;
    }
    unsigned long hard_flags = hard_local_irq_save();
    unsigned long root_stalled = oflux_test_root();
    void (*tick_handler)(struct clock_event_device *) = levt->event_handler;
    levt->set_mode(CLOCK_EVT_MODE_SHUTDOWN, levt);
    levt->event_handler = timer_sample;
    __oflux_restore_root_nosync(X86_EFLAGS_IF_BIT);
    hard_local_irq_enable();
    unsigned long floor = iret_floor();
    measure(t, "APIC timer vector to tick handler", "lapic_timer", spin, floor, lapic_periodic, lapic_oneshot);
    hard_local_irq_disable();
    levt->event_handler = tick_handler;
    KT_EXPECT_EQ(t, clockevents_program_event(levt, levt->next_event, true), 0);
    __oflux_restore_root_nosync(root_stalled ? 0 : X86_EFLAGS_IF_BIT);
    hard_local_irq_restore(hard_flags);
}

} // namespace

KTEST_SUITE(bench_irq, KTEST_CASE(irq_to_root_handler), KTEST_CASE(irq_to_head_handler),
            KTEST_CASE(virtual_stall_pairs), KTEST_CASE(irq0_acknowledge), KTEST_CASE(apic_timer_to_tick_handler));
