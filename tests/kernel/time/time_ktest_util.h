// Helpers of the time suites: the TSC's rate measured against PIT channel
// 2 (no calibration of the kernel's is assumed), a test clock source that
// reads the TSC, and the level-5 clock source start-up for images whose
// initcalls do not run it.
#pragma once

#include <tovix/clocksource.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

namespace time_ktest {

// kHz of the TSC over 65535 PIT cycles (about 55 ms), channel 2 gated on
// and its speaker off; port 0x61 bit 5 shows the count reaching zero.  A
// host that stops the emulator inside one window skews that window either
// way (before the first reading: short; before the end is seen: long), so
// the figure is the median of five windows, each with interrupts off.
inline u32 tsc_khz_window()
{
    unsigned long flags;
    local_irq_save(flags);
    u8 gate = inb(0x61);
    outb((u8)((gate & ~0x02) | 0x01), 0x61);
    outb(0xb0, 0x43); // channel 2, low then high byte, mode 0
    outb(0xff, 0x42);
    outb(0xff, 0x42);
    u64 t0 = rdtsc();
    while (!(inb(0x61) & 0x20))
        ;
    u64 t1 = rdtsc();
    outb(gate, 0x61);
    local_irq_restore(flags);
    return (u32)((t1 - t0) * 1193182ULL / 65535 / 1000);
}

inline u32 measure_tsc_khz()
{
    static u32 khz;
    if (khz)
        return khz;
    u32 w[5];
    for (u32 &v : w)
        v = tsc_khz_window();
    for (int i = 1; i < 5; i++)
        for (int j = i; j > 0 && w[j - 1] > w[j]; j--) {
            u32 x = w[j];
            w[j] = w[j - 1];
            w[j - 1] = x;
        }
    khz = w[2];
    return khz;
}

inline u64 tsc_read(struct clocksource *) { return rdtsc(); }

// Busy-waits for ns of TSC time.
inline void tsc_wait_ns(u64 ns)
{
    u64 end = rdtsc() + ns * measure_tsc_khz() / 1000000;
    while (rdtsc() < end)
        ;
}

// The level-5 step: picks the best registered clock source.  Run once, in
// images where nothing ran it before the suites.
inline void ensure_clocksources_booted()
{
    if (curr_clocksource)
        return;
    init_jiffies_clocksource();
    clocksource_done_booting();
}

inline struct clocksource make_tsc_clocksource(const char *name, int rating)
{
    struct clocksource cs = {};
    cs.read = tsc_read;
    cs.mask = ~0ULL;
    cs.name = name;
    cs.rating = rating;
    cs.flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY;
    return cs;
}

// Lets `n` ticks go by with interrupts on.
inline void spin_jiffies(u32 n)
{
    u32 start = (u32)jiffies;
    while ((u32)jiffies - start < n)
        cpu_relax();
}

} // namespace time_ktest
