// The pipeline's clock data as a co-kernel sees it: the frequencies and
// the timer IRQ of oflux_get_sysinfo, the emulated counter widening a
// narrow clock source across its wraps, and the PIT channel-2 emulation,
// whose back-to-back reads must never jump.
#include <initializer_list>

#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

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
// be added for them.  Across 100 ms of counter time (two wraps of the channel) the emulation advances
// by about 100 ms of PIT ticks.
void emulated_8253_reads_never_jump(ktest *t)
{
    cs_state_guard guard;
    start_pit_channel2();
    unsigned long flags = hard_local_irq_save();
    __oflux_get_8253_tsc(); // take the current count as the start
    u64 prev = __oflux_get_8253_tsc();
    u64 first = prev, biggest = 0;
    int reads = 0;
    u64 c0 = rdtsc();
    while (rdtsc() - c0 < (u64)tsc_khz * 100) {
        u64 v = __oflux_get_8253_tsc();
        u64 step = v - prev;
        if (step > biggest)
            biggest = step;
        prev = v;
        reads++;
    }
    u64 c1 = rdtsc();
    hard_local_irq_restore(flags);

    // A stall of the emulator may hold a read back for a few milliseconds,
    // never for a whole wrap of the channel (55 ms).
    if (biggest >= 0x8000)
        ktest_fail(t, __FILE__, __LINE__, "a step of %llu PIT ticks in %d reads", (unsigned long long)biggest, reads);
    u64 pit_ticks = prev - first;
    u64 want = (c1 - c0) * 1193182ull / ((u64)tsc_khz * 1000);
    if (pit_ticks * 10 < want * 9 || pit_ticks * 10 > want * 11)
        ktest_fail(t, __FILE__, __LINE__, "%llu PIT ticks over %llu expected", (unsigned long long)pit_ticks,
                   (unsigned long long)want);
}

} // namespace

KTEST_SUITE(cokernel_timer, KTEST_CASE(sysinfo_reports_the_clocks), KTEST_CASE(emulated_counter_widens_across_wraps),
            KTEST_CASE(emulated_8253_reads_never_jump));
