// The PIT as a clock source and as the emulated TSC's counter: the
// channel-0 read never goes back, even across the reload that comes
// before the tick that accounts it; outside periodic mode it reads
// jiffies only; channel 2 runs free from 0xfffe.
#include <tovix/clockchips.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

namespace {

void channel0_read_never_goes_back(ktest *t)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    u64 prev = i8253_read(nullptr);
    unsigned int backs = 0;
    for (int i = 0; i < 20000; i++) {
        u64 now = i8253_read(nullptr);
        if (now < prev)
            backs++;
        prev = now;
    }
    KT_EXPECT_EQ(t, backs, 0u);

    // The same with the root stage stalled: the counter reloads while the
    // tick waits in the log.
    local_irq_disable();
    prev = i8253_read(nullptr);
    for (int i = 0; i < 20000; i++) {
        u64 now = i8253_read(nullptr);
        if (now < prev)
            backs++;
        prev = now;
    }
    arch_local_irq_restore(flags);
    KT_EXPECT_EQ(t, backs, 0u);
}

// With channel 0 in one-shot mode its count says nothing: the clock
// source holds still until jiffies move.
void oneshot_channel0_reads_jiffies_only(ktest *t)
{
    unsigned long hard = hard_local_irq_save();
    i8253_clockevent.set_mode(CLOCK_EVT_MODE_ONESHOT, &i8253_clockevent);
    unsigned long j = jiffies;
    u64 a = i8253_read(nullptr);
    for (int i = 0; i < 1000; i++)
        cpu_relax();
    u64 b = i8253_read(nullptr);
    bool same_jiffy = jiffies == j;
    // Back to the tick's own setting.
    i8253_clockevent.set_mode(CLOCK_EVT_MODE_PERIODIC, &i8253_clockevent);
    hard_local_irq_restore(hard);
    if (same_jiffy)
        KT_EXPECT_EQ(t, a, b);
    KT_EXPECT(t, b >= a);
}

// Channel 2 as the emulated TSC's counter: a rate generator from 0xfffe
// with its gate on and the speaker off.
void channel2_runs_free(ktest *t)
{
    u8 port61 = inb(0x61);
    oflux_setup_8253_tsc();
    KT_EXPECT_EQ(t, inb(0x61) & 3, 1);
    unsigned int seen_max = 0, changes = 0, last = 0x10000;
    unsigned long hard = hard_local_irq_save();
    for (int i = 0; i < 5000; i++) {
        outb(0xd8, PIT_MODE); // read-back: latch channel 2's count
        unsigned int c = inb(PIT_CH2);
        c |= inb(PIT_CH2) << 8;
        if (c > seen_max)
            seen_max = c;
        if (c != last)
            changes++;
        last = c;
    }
    hard_local_irq_restore(hard);
    outb(port61, 0x61);
    KT_EXPECT(t, seen_max <= 0xfffe);
    KT_EXPECT(t, changes > 100);
}

} // namespace

KTEST_SUITE(pit, KTEST_CASE(channel0_read_never_goes_back), KTEST_CASE(oneshot_channel0_reads_jiffies_only),
            KTEST_CASE(channel2_runs_free));
