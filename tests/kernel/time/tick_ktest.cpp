// The periodic tick as booted: the PIT is the boot CPU's tick device (or,
// with more CPUs, the broadcast device that ticks for all of them), it
// ticks 250 times a second through IRQ 0, the boot CPU has the jiffies
// duty; the choice of a tick device among candidates; the emulated
// periodic tick on a one-shot-only device.
#include <tovix/clockchips.h>
#include <tovix/interrupt.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/seqlock.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/timer.h>

extern "C" {
extern seqlock_t jiffies_lock;
ktime_t ktime_get(void);
}

namespace {

constexpr cpumask kCpu0 = {{1u << 0}};
constexpr cpumask kCpu1 = {{1u << 1}};
constexpr cpumask kCpu01 = {{3u}};

ktime_t next_period(void)
{
    ktime_t v;
    unsigned int seq;
    do {
        seq = read_seqbegin(&jiffies_lock);
        v = tick_next_period;
    } while (read_seqretry(&jiffies_lock, seq));
    return v;
}

void pit_is_the_boot_tick(ktest *t)
{
    struct tick_device *td = tick_get_device(0);
    if (num_possible_cpus() == 1) {
        KT_EXPECT(t, td->evtdev == &i8253_clockevent);
        KT_EXPECT(t, i8253_clockevent.event_handler == tick_handle_periodic);
        KT_EXPECT(t, !tick_is_broadcast_device(&i8253_clockevent));
    } else {
        // With more CPUs and no local APIC timer the PIT ticks for all of
        // them as the broadcast device; each CPU's own tick device is its
        // local APIC's placeholder, in the broadcast mask.
        KT_EXPECT(t, tick_is_broadcast_device(&i8253_clockevent));
        KT_EXPECT(t, i8253_clockevent.event_handler != nullptr &&
                         i8253_clockevent.event_handler != tick_handle_periodic);
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            struct clock_event_device *d = tick_get_device(cpu)->evtdev;
            KT_EXPECT(t, d && (d->features & CE_FEAT_DUMMY));
            KT_EXPECT(t, cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
        }
    }
    KT_EXPECT_EQ(t, td->mode, TICKDEV_MODE_PERIODIC);
    KT_EXPECT(t, global_clock_event == &i8253_clockevent);
    KT_EXPECT_EQ(t, i8253_clockevent.mode, CLOCK_EVT_MODE_PERIODIC);
    KT_EXPECT_EQ(t, tick_do_timer_cpu, 0);
    KT_EXPECT_EQ(t, tick_period, 4000000ll);
    KT_EXPECT_EQ(t, i8253_clockevent.features, (unsigned)(CE_FEAT_PERIODIC | CE_FEAT_ONESHOT));
    KT_EXPECT_EQ(t, i8253_clockevent.min_delta_ticks, 0xful);
    KT_EXPECT_EQ(t, i8253_clockevent.max_delta_ticks, 0x7ffful);
    KT_EXPECT_EQ(t, i8253_clockevent.irq, 0);

    struct irq_desc *desc = irq_to_desc(0);
    KT_EXPECT(t, desc && desc->action == &irq0);
    KT_EXPECT_STREQ(t, irq0.name, "timer");
    KT_EXPECT_EQ(t, irq0.flags, 0x15a00u);
}

// One CMOS second, edge to edge, measured in ticks and in IRQ 0's
// interrupts.
void cmos_second(unsigned int *ticks, unsigned int *irqs)
{
    unsigned char s0 = rtc_cmos_read(RTC_SECONDS);
    unsigned long spins = 0;
    while (rtc_cmos_read(RTC_SECONDS) == s0 && ++spins < 200000000ul)
        cpu_relax();
    ktime_t start = next_period();
    unsigned int irqs0 = kstat_irqs(0);
    unsigned char s1 = rtc_cmos_read(RTC_SECONDS);
    while (rtc_cmos_read(RTC_SECONDS) == s1 && ++spins < 400000000ul)
        cpu_relax();
    *ticks = (unsigned int)((next_period() - start) / tick_period);
    *irqs = kstat_irqs(0) - irqs0;
}

// The emulator loses ticks when its host holds it back (the PIT's edges
// that come meanwhile merge into one), never gains them: no more than the
// rate and a fiftieth.  How many it loses says only how busy the host is;
// what no stall changes is that each of IRQ 0's interrupts is one tick
// (one more or less where a read of the two falls between them).  The
// reload value, which sets the rate, is checked exactly below.
void tick_runs_at_250_hz(ktest *t)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    unsigned int ticks, irqs;
    cmos_second(&ticks, &irqs);
    if (ticks > 255 || ticks + 1 < irqs || irqs + 1 < ticks)
        ktest_fail(t, __FILE__, __LINE__, "%u ticks for %u interrupts in one second of the CMOS clock", ticks,
                   irqs);
    // And it ticks at all: a few ticks within ten seconds, however long
    // the host held the emulator back.
    unsigned int seen = ticks;
    for (int second = 1; second < 10 && seen < 3; second++) {
        cmos_second(&ticks, &irqs);
        seen += ticks;
    }
    arch_local_irq_restore(flags);
    KT_EXPECT(t, seen >= 3);
}

// Channel 0's current count (it counts down from the reload value).
unsigned int pit_count(void)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&i8253_lock);
    outb(0x00, PIT_MODE);
    unsigned int c = inb(PIT_CH0);
    c |= inb(PIT_CH0) << 8;
    __oflux_spin_unlock_irqrestore(&i8253_lock, flags);
    return c;
}

// With the root stage stalled the tick is held back, and delivered when
// the stage is unstalled.
void stalled_root_holds_the_tick(ktest *t)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_disable();
    ktime_t before = next_period();
    // Eight reloads of channel 0: whole periods have passed.  A host that
    // stalls the emulator may hide the top of one period's count from the
    // polling, hardly of all eight.
    unsigned int reloads = 0, last = pit_count(), max_count = 0;
    for (unsigned long spins = 0; reloads < 8 && spins < 400000000ul; spins++) {
        unsigned int c = pit_count();
        if (c > last)
            reloads++;
        if (c > max_count)
            max_count = c;
        last = c;
    }
    KT_EXPECT_EQ(t, reloads, 8u);
    // The reload value is one jiffy of PIT ticks.
    KT_EXPECT(t, max_count <= PIT_LATCH && max_count > PIT_LATCH * 3 / 4);
    KT_EXPECT_EQ(t, next_period(), before);
    local_irq_enable();
    for (unsigned long spins = 0; spins < 100000000ul && next_period() == before; spins++)
        cpu_relax();
    KT_EXPECT(t, next_period() > before);
    arch_local_irq_restore(flags);
}

struct clock_event_device make_candidate(const char *name, unsigned int features, int rating, const cpumask *mask)
{
    struct clock_event_device dev;
    memset(&dev, 0, sizeof(dev));
    dev.name = name;
    dev.features = features;
    dev.rating = rating;
    dev.cpumask = mask;
    dev.irq = -1;
    return dev;
}

void choosing_a_tick_device(ktest *t)
{
    struct clock_event_device cur = make_candidate("cur", CE_FEAT_PERIODIC | CE_FEAT_ONESHOT, 100, &kCpu0);
    const struct {
        const char *name;
        unsigned int features;
        int rating;
        const cpumask *mask;
        bool with_current, taken;
    } cases[] = {
        {"first", CE_FEAT_PERIODIC, 0, &kCpu0, false, true},
        {"better", CE_FEAT_ONESHOT, 150, &kCpu0, true, true},
        {"equal", CE_FEAT_ONESHOT, 100, &kCpu0, true, false},
        {"worse", CE_FEAT_ONESHOT, 50, &kCpu0, true, false},
        {"no-oneshot", CE_FEAT_PERIODIC, 300, &kCpu0, true, false},
        {"other-cpu", CE_FEAT_ONESHOT, 300, &kCpu1, true, false},
        {"shared-over-own", CE_FEAT_ONESHOT, 300, &kCpu01, true, false},
        {"shared-first", CE_FEAT_ONESHOT, 0, &kCpu01, false, true},
    };
    for (const auto &c : cases) {
        struct clock_event_device dev = make_candidate(c.name, c.features, c.rating, c.mask);
        bool got = tick_check_replacement(c.with_current ? &cur : nullptr, &dev);
        if (got != c.taken)
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", c.name, got ? "taken" : "refused");
    }
}

unsigned long programmed[8];
unsigned int nprogrammed;
int emul_next_event(unsigned long delta, struct clock_event_device *)
{
    if (nprogrammed < ARRAY_SIZE(programmed))
        programmed[nprogrammed] = delta;
    nprogrammed++;
    return 0;
}
enum clock_event_mode emul_mode;
void emul_set_mode(enum clock_event_mode mode, struct clock_event_device *) { emul_mode = mode; }

// A device without a periodic mode gets its periods programmed one by
// one, starting from the next tick.
void one_shot_device_emulates_the_period(ktest *t)
{
    struct clock_event_device dev = make_candidate("ktest-emul", CE_FEAT_ONESHOT | CE_FEAT_PERCPU, 1, &kCpu0);
    dev.set_next_event = emul_next_event;
    dev.set_mode = emul_set_mode;
    dev.mult = 1;
    dev.min_delta_ns = 1000;
    dev.max_delta_ns = 1000000000;
    nprogrammed = 0;

    unsigned long flags = arch_local_irq_save();
    ktime_t next = next_period();
    tick_setup_periodic(&dev, 0);
    arch_local_irq_restore(flags);

    KT_EXPECT(t, dev.event_handler == tick_handle_periodic);
    KT_EXPECT_EQ(t, dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, emul_mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, nprogrammed, 1u);
    // The next tick, or (had it passed meanwhile) one of the following.
    KT_EXPECT(t, dev.next_event >= next && (dev.next_event - next) % tick_period == 0);
    KT_EXPECT(t, programmed[0] <= dev.max_delta_ns);
}

// A device that the per-CPU tick does not take and that cannot serve as
// broadcast device stays unused on the list; the PIT keeps ticking.
void lower_rated_percpu_device_is_left_unused(ktest *t)
{
    static struct clock_event_device dev;
    // The PIT alone; with more CPUs, the local APIC's placeholder that the
    // PIT's broadcast serves.
    struct clock_event_device *ticking = tick_get_device(0)->evtdev;
    if (num_possible_cpus() == 1)
        KT_EXPECT(t, ticking == &i8253_clockevent);
    dev = make_candidate("ktest-spare", CE_FEAT_ONESHOT | CE_FEAT_PERCPU, i8253_clockevent.rating, &kCpu0);
    dev.set_next_event = emul_next_event;
    dev.set_mode = emul_set_mode;
    clockevents_register_device(&dev);
    KT_EXPECT_EQ(t, dev.mode, CLOCK_EVT_MODE_UNUSED);
    KT_EXPECT(t, tick_get_device(0)->evtdev == ticking);
    KT_EXPECT(t, !tick_is_broadcast_device(&dev));
}

} // namespace

KTEST_SUITE(tick, KTEST_CASE(pit_is_the_boot_tick), KTEST_CASE(tick_runs_at_250_hz),
            KTEST_CASE(stalled_root_holds_the_tick), KTEST_CASE(choosing_a_tick_device),
            KTEST_CASE(one_shot_device_emulates_the_period), KTEST_CASE(lower_rated_percpu_device_is_left_unused));
