// The pipeline's clock data as a co-kernel sees it: the frequencies and
// the timer IRQ of oflux_get_sysinfo, the emulated counter widening a
// narrow clock source across its wraps, and the PIT channel-2 emulation,
// whose back-to-back reads must never jump.  Then the pipeline timers:
// the PIT registered as one, selected for CPU 0, taken over by tcok, whose
// emulation keeps this kernel's tick going, and given back.  Every case
// that takes the PIT gives it back ticking at HZ, and checks that it does.
// Where the local APIC timer is the tick device ("noapictimer" not given)
// its pipeline timer comes first, and tcok takes that instead.
#include <initializer_list>

#include "cokernel_tcok.h"

#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/clocksource.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/math64.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/tsc.h>
#include <tovix/tick.h>

namespace {

void sysinfo_reports_the_clocks(ktest *t)
{
    oflux_sysinfo info{};
    KT_EXPECT_EQ(t, oflux_get_sysinfo(&info), 0);
    KT_EXPECT_EQ(t, info.sys_cpu_freq, (u64)cpu_khz * 1000);
    KT_EXPECT(t, info.sys_cpu_freq != 0);
    // The counter is the co-kernel's clock on a processor that has one.
    KT_EXPECT_EQ(t, info.sys_hrclock_freq, info.sys_cpu_freq);
    KT_EXPECT_EQ(t, info.sys_hrtimer_freq, __oflux_hrtimer_freq);
    KT_EXPECT_EQ(t, info.sys_hrtimer_irq, per_cpu(oflux_percpu, 0).hrtimer_irq);
}

// A fake clock source the emulated counter reads.
u64 fake_value;
u64 fake_read(struct clocksource *) { return fake_value; }

// Saves and restores the emulated counter's global state.
struct cs_state_guard {
    u64 (*read)(struct clocksource *) = __oflux_cs_read;
    u64 mask = __oflux_cs_mask, last = __oflux_cs_last_tsc;
    u16 counter2 = __oflux_last_8253_counter2;
    ~cs_state_guard()
    {
        __oflux_cs_read = read;
        __oflux_cs_mask = mask;
        __oflux_cs_last_tsc = last;
        __oflux_last_8253_counter2 = counter2;
    }
};

void emulated_counter_widens_across_wraps(ktest *t)
{
    cs_state_guard guard;
    __oflux_cs_read = fake_read;
    const struct {
        u64 mask, last, raw, want;
    } cases[] = {
        // 64 bits: the source as it is.
        {~0ull, 5, 0x123456789abcull, 0x123456789abcull},
        // 32 bits: a low word that went back carries into the high word.
        {0xffffffffull, 0x00000003fffffff0ull, 0x10, 0x0000000400000010ull},
        {0xffffffffull, 0x0000000300000010ull, 0x20, 0x0000000300000020ull},
        // 24 bits (the PM timer's width): a wrap adds 2^24 above the mask.
        {0xffffffull, 0x0000000501fffff0ull, 0x000010, 0x0000000502000010ull},
        {0xffffffull, 0x0000000501000010ull, 0x000020, 0x0000000501000020ull},
        // Bits of the source above the mask are ignored.
        {0xffffffull, 0x0000000501000010ull, 0xff000020ull, 0x0000000501000020ull},
    };
    for (const auto &c : cases) {
        __oflux_cs_mask = c.mask;
        __oflux_cs_last_tsc = c.last;
        fake_value = c.raw;
        u64 got = __oflux_get_cs_tsc();
        if (got != c.want || __oflux_cs_last_tsc != c.want)
            ktest_fail(t, __FILE__, __LINE__, "mask %llx last %llx raw %llx: %llx, want %llx",
                       (unsigned long long)c.mask, (unsigned long long)c.last, (unsigned long long)c.raw,
                       (unsigned long long)got, (unsigned long long)c.want);
    }
}

// Channel 2 free-running from 0xFFFF (mode 2), gate on, speaker off.
void start_pit_channel2()
{
    outb((u8)((inb(0x61) & ~0x02) | 0x01), 0x61);
    outb(0xb4, 0x43);
    outb(0xff, 0x42);
    outb(0xff, 0x42);
}

// Reads closer together than one PIT tick see the same count: no time may
// be added for them.  Across 100 ms of reading the emulation advances by
// about as many PIT ticks as the TSC says went by.  The emulation widens
// the 16-bit channel by the step since its last read, which holds while
// reads come within a wrap of the channel (55 ms): a step across a longer
// stall of the emulator by its host rightly loses whole wraps, so only
// steps that took less than a millisecond of TSC time are counted.
void emulated_8253_reads_never_jump(ktest *t)
{
    // The measurement runs on the TSC: without its rate (a calibration
    // that failed on a loaded host) there is nothing to compare against.
    if (!tsc_khz) {
        ktest_fail(t, __FILE__, __LINE__, "the TSC rate is unknown");
        return;
    }
    cs_state_guard guard;
    start_pit_channel2();
    const u64 short_step = tsc_khz, wanted = (u64)tsc_khz * 100, limit = (u64)tsc_khz * 10000;
    u64 biggest = 0, pit_ticks = 0, cycles = 0;
    int reads = 0;
    // Each read between two TSC reads: a step counts when both of its
    // reads lie within a millisecond, and its time is that between the
    // middles of their brackets.
    unsigned long flags = hard_local_irq_save();
    __oflux_get_8253_tsc(); // take the current count as the start
    u64 before = rdtsc();
    u64 prev = __oflux_get_8253_tsc();
    u64 after = rdtsc();
    const u64 c_start = before;
    while (cycles < wanted && after - c_start < limit) {
        u64 b = rdtsc();
        u64 v = __oflux_get_8253_tsc();
        u64 a = rdtsc();
        if (a - before < short_step) {
            if (v - prev > biggest)
                biggest = v - prev;
            pit_ticks += v - prev;
            cycles += (a + b) / 2 - (after + before) / 2;
            reads++;
        }
        prev = v;
        before = b;
        after = a;
    }
    hard_local_irq_restore(flags);
    u64 want = cycles * 1193182ull / ((u64)tsc_khz * 1000);
    if (cycles < wanted)
        ktest_fail(t, __FILE__, __LINE__, "only %llu ms of reads without a stall in 10 s",
                   (unsigned long long)(cycles / tsc_khz));
    // A millisecond is some 1200 PIT ticks: a step far beyond is a jump.
    if (biggest >= 0x8000)
        ktest_fail(t, __FILE__, __LINE__, "a step of %llu PIT ticks in %d reads", (unsigned long long)biggest, reads);
    if (pit_ticks * 10 < want * 9 || pit_ticks * 10 > want * 11)
        ktest_fail(t, __FILE__, __LINE__, "%llu PIT ticks over %llu expected", (unsigned long long)pit_ticks,
                   (unsigned long long)want);
}

extern "C" struct clock_event_device i8253_clockevent;

struct oflux_timer *pit_timer() { return i8253_clockevent.oflux_timer; }

// The local APIC timer's pipeline timer outranks the PIT's: the cases
// written for the PIT as CPU 0's only timer leave it to the lapic case.
bool lapic_itimer_registered() { return per_cpu(lapic_events, 0).oflux_timer != nullptr; }

struct cpumask cpu0_mask()
{
    struct cpumask m{};
    cpumask_set_cpu(0, &m);
    return m;
}

// Jiffies over ms milliseconds of TSC time, with the root stage open.
unsigned long jiffies_over_ms(unsigned int ms)
{
    unsigned long j0 = jiffies;
    u64 c0 = rdtsc();
    while (rdtsc() - c0 < (u64)tsc_khz * ms)
        cpu_relax();
    return jiffies - j0;
}

// CPU 0's timer interrupts: the local APIC timer's where it is CPU 0's
// pipeline timer, else IRQ 0's (the PIT, as CPU 0's tick device or as the
// broadcast that stands in for the local timers).
unsigned int timer_interrupts(bool pit) { return pit ? kstat_irqs(0) : per_cpu(irq_stat, 0).apic_timer_irqs; }

// Jiffies and the timer's interrupts read together: with the root stage
// stalled the tick waits in the log, so neither moves between the reads.
void read_tick(bool pit, unsigned long *j, unsigned int *irqs)
{
    unsigned long flags;
    local_irq_save(flags);
    *j = jiffies;
    *irqs = timer_interrupts(pit);
    local_irq_restore(flags);
}

// Channel 0 as the periodic tick programs it: a rate generator (mode 2,
// low then high byte) whose count runs down from a jiffy's worth of PIT
// ticks to the bottom.  The count is the emulator's clock and no stall of
// the emulator changes it; the samples are taken until 12 ms (three
// periods) of them came without a stall, within 10 s.
void expect_pit_rate_generator(ktest *t, int line)
{
    const u64 short_step = tsc_khz, wanted = (u64)tsc_khz * 12, limit = (u64)tsc_khz * 10000;
    unsigned int top = 0, bottom = 0xffff;
    u64 sampled = 0;
    unsigned long flags = hard_local_irq_save();
    arch_spin_lock(&i8253_lock.arch_lock);
    outb(0xe2, PIT_MODE); // read-back: channel 0's status alone
    unsigned int status = inb(PIT_CH0);
    u64 c_prev = rdtsc();
    const u64 c_start = c_prev;
    while (sampled < wanted && c_prev - c_start < limit) {
        outb(0x00, PIT_MODE); // latch channel 0's count
        unsigned int count = inb(PIT_CH0);
        count |= (unsigned int)inb(PIT_CH0) << 8;
        u64 c = rdtsc();
        if (c - c_prev < short_step) {
            sampled += c - c_prev;
            top = count > top ? count : top;
            bottom = count < bottom ? count : bottom;
        }
        c_prev = c;
    }
    arch_spin_unlock(&i8253_lock.arch_lock);
    hard_local_irq_restore(flags);
    // Mode 2 reads as 2 or as 6, its other encoding.
    if (((status >> 1) & 3) != 2 || ((status >> 4) & 3) != 3)
        ktest_fail(t, __FILE__, line, "channel 0's status %#x: not a rate generator", status);
    if (sampled < wanted || top > PIT_LATCH || top < PIT_LATCH - PIT_LATCH / 50 || bottom > PIT_LATCH / 50)
        ktest_fail(t, __FILE__, line, "channel 0 counts from %u down to %u over %llu ms of samples", top, bottom,
                   (unsigned long long)(sampled / tsc_khz));
}

// The tick runs at HZ.  A descheduled emulator may lose ticks (and deliver
// some of them late, in a burst), never gain them: over half a second more
// than HZ's share is always a fault.  How many it loses says only how busy
// the host is, so the rest is checked on what no stall changes: the timer
// keeps interrupting CPU 0, and where it is the PIT, each of its
// interrupts is one jiffy and the PIT counts at HZ.
void expect_tick_at_hz(ktest *t, int line)
{
    const unsigned long due = HZ / 2;
    const bool pit = !lapic_itimer_registered();
    unsigned long j0, j1;
    unsigned int irqs0, irqs1;
    read_tick(pit, &j0, &irqs0);
    unsigned long n = jiffies_over_ms(500);
    if (n > due + 2)
        ktest_fail(t, __FILE__, line, "%lu jiffies in 500 ms", n);
    // A few interrupts at least, within a generous 10 s.
    u64 c0 = rdtsc();
    do {
        cpu_relax();
        read_tick(pit, &j1, &irqs1);
    } while (irqs1 - irqs0 < 3 && rdtsc() - c0 < (u64)tsc_khz * 10000);
    if (irqs1 - irqs0 < 3)
        ktest_fail(t, __FILE__, line, "%u timer interrupts in 10 s", irqs1 - irqs0);
    if (!pit)
        return;
    if (j1 - j0 != irqs1 - irqs0)
        ktest_fail(t, __FILE__, line, "%lu jiffies for %u interrupts of the PIT", j1 - j0, irqs1 - irqs0);
    expect_pit_rate_generator(t, line);
}

void pit_is_a_pipeline_timer(ktest *t)
{
    struct oflux_timer *it = pit_timer();
    KT_EXPECT(t, it != nullptr);
    if (!it)
        return;
    KT_EXPECT_EQ(t, it->irq, 0);
    KT_EXPECT(t, it->host_timer == &i8253_clockevent);
    KT_EXPECT_STREQ(t, it->name, "pit");
    KT_EXPECT_EQ(t, it->min_delay_ticks, 1u);
    // The device's programming, on the device, serves as the timer's.
    KT_EXPECT(t, it->set != nullptr);
    KT_EXPECT(t, it->timer_set == &i8253_clockevent);
    KT_EXPECT(t, it->request != nullptr && it->release != nullptr);
    KT_EXPECT(t, cpumask_test_cpu(0, it->cpumask));
    KT_EXPECT_EQ(t, it->freq,
                 (unsigned long)((1000000000ull * i8253_clockevent.mult) >> i8253_clockevent.shift));
    // mult/shift round: within 0.1 % of the PIT's rate.
    KT_EXPECT(t, it->freq > 1192000 && it->freq < 1194400);
    KT_EXPECT_EQ(t, i8253_clockevent.oflux_stolen, 0u);
}

// Selecting CPU 0 installs the PIT with the TSC as the clock it converts
// from; releasing it puts the PIT back ticking at HZ.
void select_installs_the_pit(ktest *t)
{
    if (lapic_itimer_registered())
        return;
    struct oflux_timer *it = pit_timer();
    struct cpumask m = cpu0_mask();
    KT_EXPECT_EQ(t, oflux_select_timers(&m), 0);
    KT_EXPECT(t, per_cpu(oflux_percpu, 0).hrtimer_irq == 0);
    KT_EXPECT_EQ(t, __oflux_hrtimer_freq, it->freq);
    KT_EXPECT_STREQ(t, oflux_timer_name(), "pit");

    u64 clock = (u64)cpu_khz * 1000;
    u32 hrclock = __oflux_hrclock_units(clock);
    u64 f = it->freq;
    if (clock >> 32)
        do_div(f, 1000);
    u64 frac = (f << 32) + hrclock - 1;
    do_div(frac, hrclock);
    KT_EXPECT_EQ(t, it->c2t_integ, 0u);
    KT_EXPECT_EQ(t, it->c2t_frac, (unsigned int)frac);

    oflux_sysinfo info{};
    KT_EXPECT_EQ(t, oflux_get_sysinfo(&info), 0);
    KT_EXPECT_EQ(t, info.sys_hrtimer_irq, 0);
    KT_EXPECT_EQ(t, info.sys_hrtimer_freq, it->freq);
    KT_EXPECT_EQ(t, info.sys_cpu_freq, clock);

    // A second, a tick, and the shortest of a PIT tick, in PIT ticks.
    KT_EXPECT_EQ(t, oflux_timer_ns2ticks(it, 1000000000ull), it->freq);
    KT_EXPECT_EQ(t, oflux_timer_ns2ticks(it, 4000000ull), it->freq * 4 / 1000);
    KT_EXPECT_EQ(t, oflux_timer_ns2ticks(it, 800ull), 0u);

    oflux_timers_release();
    KT_EXPECT_EQ(t, per_cpu(oflux_percpu, 0).hrtimer_irq, -1);
    KT_EXPECT_EQ(t, __oflux_hrtimer_freq, 0ul);
    KT_EXPECT(t, oflux_timer_name() == nullptr);
    KT_EXPECT_EQ(t, i8253_clockevent.mode, CLOCK_EVT_MODE_PERIODIC);
    expect_tick_at_hz(t, __LINE__);
}

// CPU 0's only timer shut down: -19, and CPU 0 keeps no timer from before.
void select_fails_with_only_a_shut_down_timer(ktest *t)
{
    if (lapic_itimer_registered())
        return;
    struct cpumask m = cpu0_mask();
    ktest_capture_begin();
    unsigned long flags = hard_local_irq_save();
    enum clock_event_mode mode = i8253_clockevent.mode;
    int irq = per_cpu(oflux_percpu, 0).hrtimer_irq;
    // As a selection left over from before would have them.
    per_cpu(oflux_percpu, 0).hrtimer_irq = 0;
    __oflux_hrtimer_freq = 1;
    i8253_clockevent.mode = CLOCK_EVT_MODE_SHUTDOWN;
    int ret = oflux_select_timers(&m);
    i8253_clockevent.mode = mode;
    int irq_after = per_cpu(oflux_percpu, 0).hrtimer_irq;
    unsigned long freq_after = __oflux_hrtimer_freq;
    per_cpu(oflux_percpu, 0).hrtimer_irq = irq;
    hard_local_irq_restore(flags);
    const char *log = ktest_capture_end();

    KT_EXPECT_EQ(t, ret, -19);
    KT_EXPECT_EQ(t, irq_after, -1);
    KT_EXPECT_EQ(t, freq_after, 0ul);
    KT_EXPECT(t, oflux_timer_name() == nullptr);
    KT_EXPECT(t, strstr(log, "Oflux: could not find timer for cpu #0\n") != nullptr);
    expect_tick_at_hz(t, __LINE__);
}

// tcok takes the PIT: IRQ 0 goes to its tick handler, the device reads
// mult 1, shift 0, stolen, and this kernel's tick goes on through tcok's
// emulation, the PIT programmed one shot per tick in TSC cycles scaled to
// PIT ticks.  Stopping puts the device's own values back.
void cokernel_takes_the_pit(ktest *t)
{
    if (lapic_itimer_registered())
        return;
    struct clock_event_device *dev = &i8253_clockevent;
    struct oflux_timer *it = pit_timer();
    u32 mult = dev->mult, shift = dev->shift;
    auto set_mode = dev->set_mode;
    auto set_next_event = dev->set_next_event;
    struct cpumask m = cpu0_mask();

    tcok::start();
    KT_EXPECT_EQ(t, oflux_select_timers(&m), 0);
    KT_EXPECT_EQ(t, tcok::timer_start(0), CLOCK_EVT_MODE_PERIODIC);
    KT_EXPECT(t, tcok::domain.irqs[0].handler != nullptr);
    KT_EXPECT_EQ(t, dev->mult, 1u);
    KT_EXPECT_EQ(t, dev->shift, 0u);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 1u);
    KT_EXPECT(t, dev->set_mode != set_mode && dev->set_next_event != set_next_event);
    KT_EXPECT_EQ(t, it->real_mult, mult);
    KT_EXPECT_EQ(t, it->real_shift, shift);

    // The emulator may lose ticks and shots when its host stalls it, never
    // gain them: each shot is programmed from the moment the last one was
    // handled, so a stall delays the chain.  What stays exact is the
    // shortest gap between shots: never under 90 % of a tick (a scaling
    // that fires early), and about one tick whenever two shots in a row
    // were not stalled (a scaling that fires late makes every gap long).
    int shots0 = tcok::timer.shots, passed0 = tcok::timer.passed_on;
    unsigned long ticks = jiffies_over_ms(200);
    int shots = tcok::timer.shots - shots0;
    int passed = tcok::timer.passed_on - passed0;
    u64 tick_cycles = (u64)tsc_khz * (1000 / HZ);
    // Two shots in a row that no stall delayed may take a while to come on
    // a loaded host: more shots can only lower the shortest gap.
    for (int more = 0; more < 10 && tcok::timer.min_interval > tick_cycles * 3 / 2; more++)
        jiffies_over_ms(200);
    KT_EXPECT(t, tcok::timer.min_interval >= tick_cycles * 9 / 10);
    KT_EXPECT(t, tcok::timer.min_interval <= tick_cycles * 3 / 2);
    KT_EXPECT(t, shots >= 5 && shots <= HZ / 5 + 2);
    KT_EXPECT(t, passed >= shots - 1);
    KT_EXPECT(t, ticks >= 5 && ticks <= (unsigned long)passed + 1);

    // This kernel's programming reaches the emulation in nanoseconds.  The
    // emulator's clock follows the host's: a host stall (retranslating
    // code the first time it runs) between the two clock reads can push
    // the expiry into the past; such an attempt is -ETIME and is repeated.
    int calls = 0, programmed = -ETIME;
    for (int attempt = 0; attempt < 5 && programmed == -ETIME; attempt++) {
        unsigned long flags = hard_local_irq_save();
        ktime_t next = dev->next_event;
        calls = tcok::timer.emutick_calls;
        programmed = clockevents_program_event(dev, ktime_get() + 2000000, false);
        dev->next_event = next;
        hard_local_irq_restore(flags);
    }
    KT_EXPECT_EQ(t, programmed, 0);
    KT_EXPECT_EQ(t, tcok::timer.emutick_calls, calls + 1);
    KT_EXPECT(t, tcok::timer.last_emutick > 1500000 && tcok::timer.last_emutick <= 2000000);

    tcok::timer_stop(0);
    KT_EXPECT_EQ(t, dev->mult, mult);
    KT_EXPECT_EQ(t, dev->shift, shift);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 0u);
    KT_EXPECT(t, dev->set_mode == set_mode && dev->set_next_event == set_next_event);
    KT_EXPECT(t, it->real_set_mode == nullptr && it->real_set_next_event == nullptr);
    KT_EXPECT(t, tcok::domain.irqs[0].handler == nullptr);
    oflux_timers_release();
    tcok::stop();
    KT_EXPECT_EQ(t, dev->mode, CLOCK_EVT_MODE_PERIODIC);
    expect_tick_at_hz(t, __LINE__);
}

// The head domain holding IRQ 0 already: the start takes the device all
// the same, and the stop frees the line.
void start_goes_on_when_head_holds_the_irq(ktest *t)
{
    if (lapic_itimer_registered())
        return;
    struct clock_event_device *dev = &i8253_clockevent;
    struct cpumask m = cpu0_mask();
    tcok::start();
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::PASS_ON), 0);
    KT_EXPECT_EQ(t, oflux_select_timers(&m), 0);
    KT_EXPECT_EQ(t, tcok::timer_start(0), CLOCK_EVT_MODE_PERIODIC);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 1u);
    KT_EXPECT_EQ(t, dev->mult, 1u);
    tcok::timer_stop(0);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 0u);
    KT_EXPECT(t, tcok::domain.irqs[0].handler == nullptr);
    oflux_timers_release();
    tcok::stop();
    expect_tick_at_hz(t, __LINE__);
}

// With the local APIC timer as the boot CPU's tick device, its pipeline
// timer outranks the PIT: tcok takes it, its tick handler gets the
// timer's vector (0xEF), each shot acknowledged at the local APIC through
// lapic_itimer_ack (without it no second shot would come), and this
// kernel's one-shot tick keeps HZ through tcok's emulation.  Giving it
// back puts the device's own programming back, and the tick goes on.
void cokernel_takes_the_lapic_timer(ktest *t)
{
    struct clock_event_device *dev = &per_cpu(lapic_events, 0);
    if (per_cpu(tick_cpu_device, 0).evtdev != dev || !dev->oflux_timer)
        return;
    struct oflux_timer *it = dev->oflux_timer;
    KT_EXPECT(t, it->ack == lapic_itimer_ack);
    u32 mult = dev->mult, shift = dev->shift;
    auto set_mode = dev->set_mode;
    auto set_next_event = dev->set_next_event;
    enum clock_event_mode mode = dev->mode;
    struct cpumask m = cpu0_mask();

    tcok::start();
    KT_EXPECT_EQ(t, oflux_select_timers(&m), 0);
    KT_EXPECT_STREQ(t, oflux_timer_name(), "lapic");
    KT_EXPECT_EQ(t, per_cpu(oflux_percpu, 0).hrtimer_irq, (int)OFLUX_APIC_TIMER_IRQ);
    KT_EXPECT_EQ(t, tcok::timer_start(0), (int)mode);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 1u);
    KT_EXPECT(t, dev->set_next_event != set_next_event);

    unsigned long ticks = jiffies_over_ms(200);
    int shots = tcok::timer.shots;
    KT_EXPECT_EQ(t, tcok::timer.last_irq, (unsigned int)oflux_apic_vector_irq(0xef));
    KT_EXPECT(t, shots >= 5);
    KT_EXPECT(t, tcok::timer.passed_on >= 5);
    // Under the counted clock the busy CPU's tick is exact; elsewhere a
    // stalled emulator may only lose ticks.
    KT_EXPECT(t, ticks <= HZ / 5 + 2);
    if (ktest_cmdline_has("ktest.icount"))
        KT_EXPECT(t, ticks >= HZ / 5 - 2);
    else
        KT_EXPECT(t, ticks >= 5);

    tcok::timer_stop(0);
    KT_EXPECT_EQ(t, dev->mult, mult);
    KT_EXPECT_EQ(t, dev->shift, shift);
    KT_EXPECT_EQ(t, dev->oflux_stolen, 0u);
    KT_EXPECT(t, dev->set_mode == set_mode && dev->set_next_event == set_next_event);
    KT_EXPECT(t, tcok::domain.irqs[OFLUX_APIC_TIMER_IRQ].handler == nullptr);
    oflux_timers_release();
    tcok::stop();
    KT_EXPECT_EQ(t, dev->mode, mode);
    // The device's own interrupts drive the tick again.
    expect_tick_at_hz(t, __LINE__);
}

// Every timekeeping update hands the co-kernel the host's clock as kernel
// event 6.
void hostrt_goes_out_as_kernel_event_6(ktest *t)
{
    struct clocksource cs{};
    cs.cycle_last = 0x1122334455667788ull;
    cs.mask = 0xffffffffull;
    struct timekeeper tk{};
    tk.clock = &cs;
    tk.mult = 0x00a00000;
    tk.shift = 8;
    tk.xtime_sec = 1400000000;
    tk.xtime_nsec = 123456789ull << 8 | 0xff;
    tk.wall_to_monotonic = {-1399999000, 5000};

    tcok::start();
    // Take what the co-kernel saw before interrupts come back: the next tick's
    // own timekeeping update hands it the real clock over ours.
    unsigned long flags = hard_local_irq_save();
    oflux_update_hostrt(&tk);
    const oflux_hostrt_data d = tcok::seen.hostrt;
    const auto last_kevent = tcok::seen.last_kevent;
    hard_local_irq_restore(flags);
    KT_EXPECT_EQ(t, last_kevent, OFLUX_KEVT_HOSTRT);
    KT_EXPECT_EQ(t, d.live, 1);
    KT_EXPECT_EQ(t, d.wall_time_sec, 1400000000);
    KT_EXPECT_EQ(t, d.wall_time_nsec, 123456789u);
    KT_EXPECT_EQ(t, d.wall_to_monotonic.tv_sec, -1399999000);
    KT_EXPECT_EQ(t, d.wall_to_monotonic.tv_nsec, 5000);
    KT_EXPECT_EQ(t, d.cycle_last, 0x1122334455667788ull);
    KT_EXPECT_EQ(t, d.mask, 0xffffffffull);
    KT_EXPECT_EQ(t, d.mult, 0x00a00000u);
    KT_EXPECT_EQ(t, d.shift, 8u);
    tcok::stop();
}

// Waits for n ticks with interrupts on.
void wait_ticks(unsigned long n)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    unsigned long j = READ_ONCE(jiffies);
    while (READ_ONCE(jiffies) - j < n)
        cpu_relax();
    arch_local_irq_restore(flags);
}

// The co-kernel reads the TSC itself: the host clock is its business only
// while timekeeping runs on that counter, never on "pit". The TSC may already
// keep time (its refined calibration registers it) or have been withdrawn by
// the watchdog when ticks ran late; the case takes it off and puts it back.
void hostrt_only_while_the_tsc_keeps_time(ktest *t)
{
    if (!tsc_khz || (clocksource_tsc.flags & CS_FLAG_UNSTABLE))
        return;
    const struct clocksource saved = clocksource_tsc;
    const bool was_registered = clocksource_tsc.list.next && !list_empty(&clocksource_tsc.list);
    tcok::start();
    if (was_registered)
        KT_EXPECT_EQ(t, clocksource_unregister(&clocksource_tsc), 0);
    if (strcmp(curr_clocksource->name, "pit") == 0) {
        memset(&tcok::seen.hostrt, 0, sizeof(tcok::seen.hostrt));
        wait_ticks(3);
        KT_EXPECT_EQ(t, tcok::seen.hostrt.live, 0);

        KT_EXPECT_EQ(t, clocksource_register_khz(&clocksource_tsc, tsc_khz), 0);
        KT_EXPECT(t, curr_clocksource == &clocksource_tsc);
        wait_ticks(3);
        KT_EXPECT_EQ(t, tcok::seen.hostrt.live, 1);
        KT_EXPECT_EQ(t, tcok::seen.hostrt.mask, clocksource_tsc.mask);
        KT_EXPECT(t, tcok::seen.hostrt.cycle_last != 0);

        KT_EXPECT_EQ(t, clocksource_unregister(&clocksource_tsc), 0);
        KT_EXPECT_EQ(t, strcmp(curr_clocksource->name, "pit"), 0);
        memset(&tcok::seen.hostrt, 0, sizeof(tcok::seen.hostrt));
        wait_ticks(3);
        KT_EXPECT_EQ(t, tcok::seen.hostrt.live, 0);
    }
    tcok::stop();
    clocksource_tsc = saved;
    if (was_registered) {
        INIT_LIST_HEAD(&clocksource_tsc.list);
        INIT_LIST_HEAD(&clocksource_tsc.wd_list);
        KT_EXPECT_EQ(t, clocksource_register_khz(&clocksource_tsc, tsc_khz), 0);
    }
}

} // namespace

KTEST_SUITE(cokernel_timer, KTEST_CASE(sysinfo_reports_the_clocks), KTEST_CASE(emulated_counter_widens_across_wraps),
            KTEST_CASE(emulated_8253_reads_never_jump), KTEST_CASE(pit_is_a_pipeline_timer),
            KTEST_CASE(select_installs_the_pit), KTEST_CASE(select_fails_with_only_a_shut_down_timer),
            KTEST_CASE(cokernel_takes_the_pit), KTEST_CASE(start_goes_on_when_head_holds_the_irq),
            KTEST_CASE(cokernel_takes_the_lapic_timer),
            KTEST_CASE(hostrt_goes_out_as_kernel_event_6), KTEST_CASE(hostrt_only_while_the_tsc_keeps_time));
