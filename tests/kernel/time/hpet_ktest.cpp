// The HPET as the machine's tick: the checks that refuse a block, run on
// memory laid out like one; a next event too close to program; the tick
// it delivers on IRQ 0; and timer 1's stand-in for the CMOS clock's
// interrupts, driven the way the RTC driver would.
//
// The counts of interrupts and of lost RTC periods are exact only under
// the counted instruction clock ("ktest.icount"); elsewhere only bounds a
// stalled emulator cannot break are checked.
#include <tovix/clockchips.h>
#include <tovix/clocksource.h>
#include <tovix/errno.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kernel_stat.h>
#include <tovix/ktest.h>
#include <tovix/ktime.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

#include "../capture.h"

namespace {

bool counted_clock() { return ktest_cmdline_has("ktest.icount"); }

// The cases on the live device need a machine with one (the boot that
// runs this suite alone checks that it registered).
bool live_hpet()
{
    if (is_hpet_enabled())
        return true;
    printk(KERN_INFO "ktest: no HPET in legacy use on this machine\n");
    return false;
}

// ---------------------------------------------------------------- the block

// 1 KiB laid out like the registers; a counter that never moves.
struct fake_block {
    u32 regs[256];
    fake_block(u32 cfg, u32 period)
    {
        memset(regs, 0, sizeof(regs));
        regs[HPET_ID / 4] = 0x8086A201;
        regs[HPET_PERIOD / 4] = period;
        regs[HPET_CFG / 4] = cfg;
        regs[HPET_COUNTER / 4] = 0x1234;
    }
    void *base() { return regs; }
};

void block_checks_refuse_what_cannot_tick(ktest *t)
{
    static const struct {
        u32 cfg, period;
        int usable;
        const char *says;
    } cases[] = {
        {0xFFFFFFFF, 10000000, 0, "HPET config register value = 0xFFFFFFFF. Disabling HPET"},
        {0, 0x5F5E101, 0, nullptr}, // 100.000001 ns
        {0, 0, 0, nullptr},
        {0, 0x5F5E100, 1, nullptr}, // exactly 100 ns
        {0, 10000000, 1, nullptr},  // 10 ns, the emulator's
    };
    for (const auto &c : cases) {
        fake_block b(c.cfg, c.period);
        u32 period = 0xdead;
        ktest_util::capture cap;
        int usable = hpet_check_config(b.base(), &period);
        const char *log = cap.finish();
        KT_EXPECT_EQ(t, usable, c.usable);
        KT_EXPECT_EQ(t, period, c.usable ? c.period : 0xdeadu);
        if (c.says)
            KT_EXPECT(t, strstr(log, c.says) != nullptr);
    }
}

// A counter that reads the same after its restart is a dead block.
void stopped_counter_is_refused(ktest *t)
{
    fake_block b(0, 10000000);
    ktest_util::capture cap;
    KT_EXPECT_EQ(t, hpet_check_counting(b.base()), 0);
    KT_EXPECT(t, strstr(cap.finish(), "HPET counter not counting. HPET disabled") != nullptr);
    // The restart zeroed both counter words and left it enabled.
    KT_EXPECT_EQ(t, b.regs[HPET_COUNTER / 4], 0u);
    KT_EXPECT_EQ(t, b.regs[HPET_COUNTER / 4 + 1], 0u);
    KT_EXPECT_EQ(t, b.regs[HPET_CFG / 4] & HPET_CFG_ENABLE, (u32)HPET_CFG_ENABLE);
}

// ---------------------------------------------------------------- timer 0

void the_hpet_ticks(ktest *t)
{
    if (!live_hpet())
        return;
    KT_EXPECT(t, global_clock_event == &hpet_clockevent);
    KT_EXPECT(t, tick_get_device(0)->evtdev == &hpet_clockevent);
    KT_EXPECT_EQ(t, hpet_freq, 100000000ul);
    KT_EXPECT_EQ(t, hpet_readl(HPET_CFG) & (HPET_CFG_ENABLE | HPET_CFG_LEGACY),
                 (u32)(HPET_CFG_ENABLE | HPET_CFG_LEGACY));
    // The PIT no longer ticks.
    KT_EXPECT(t, i8253_clockevent.mode == CLOCK_EVT_MODE_UNUSED);
}

// 100 ticks (1 us) is closer than the 128 the comparator needs; a second
// is not.  The device's own expiry is given back afterwards.
void next_event_too_close_is_late(ktest *t)
{
    if (!live_hpet())
        return;
    unsigned long flags = hard_local_irq_save();
    int close = hpet_legacy_next_event(100, &hpet_clockevent);
    int far = hpet_legacy_next_event(100000000, &hpet_clockevent);
    if (hpet_clockevent.mode == CLOCK_EVT_MODE_ONESHOT)
        clockevents_program_event(&hpet_clockevent, hpet_clockevent.next_event, true);
    hard_local_irq_restore(flags);
    KT_EXPECT_EQ(t, close, -ETIME);
    KT_EXPECT_EQ(t, far, 0);
}

// A busy second takes one tick every 4 ms on IRQ 0, whether the tick is
// the device's period or a high-resolution timer.
void irq0_ticks_250_times_a_second(ktest *t)
{
    if (!live_hpet())
        return;
    ktime_t end = ktime_get() + NSEC_PER_SEC;
    unsigned int before = kstat_irqs(0);
    unsigned long j = jiffies;
    while (ktime_get() < end)
        cpu_relax();
    unsigned int n = kstat_irqs(0) - before;
    unsigned long ticks = jiffies - j;
    printk(KERN_INFO "ktest: IRQ 0 over a busy second: %u, jiffies %lu\n", n, ticks);
    KT_EXPECT(t, n > 0);
    KT_EXPECT(t, n <= 275);
    if (counted_clock()) {
        KT_EXPECT(t, n >= 245);
        KT_EXPECT(t, ticks >= 248 && ticks <= 252);
    }
}

// The HPET is the watchdog's reference; the TSC, refined against it,
// takes over as timekeeping's clock once the watchdog trusts it.  A TSC
// found unsynchronized across CPUs at boot never does: the HPET stays.
void tsc_takes_over_from_the_hpet(ktest *t)
{
    if (!live_hpet())
        return;
    KT_EXPECT(t, clocksource_watchdog_reference() == &clocksource_hpet);
    if (check_tsc_unstable()) {
        msleep(2000);
        KT_EXPECT(t, curr_clocksource == &clocksource_hpet);
    } else {
        for (int i = 0; i < 100 && strcmp(curr_clocksource->name, "tsc"); i++)
            msleep(100);
        KT_EXPECT_STREQ(t, curr_clocksource->name, "tsc");
    }
    KT_EXPECT(t, timekeeping_valid_for_hres());
}

// ---------------------------------------------------------------- timer 1

struct rtc_calls {
    int n;
    int last_flags;
    void *last_cookie;
} calls;

void rtc_stand_in(int flags, void *cookie)
{
    calls.n++;
    calls.last_flags = flags;
    calls.last_cookie = cookie;
}

struct rtc_emulation {
    bool ok;
    rtc_emulation() { ok = hpet_register_irq_handler(rtc_stand_in) == 0; }
    ~rtc_emulation()
    {
        hpet_mask_rtc_irq_bit(RTC_PIE | RTC_AIE | RTC_UIE);
        hpet_unregister_irq_handler(rtc_stand_in);
    }
};

u64 abs_diff(u64 a, u64 b) { return a > b ? a - b : b - a; }

// Up to 64 Hz timer 1 runs at 64 Hz and reports every limit-th period;
// above it, it steps at the asked rate.
void periodic_rates_program_timer1(ktest *t)
{
    if (!live_hpet())
        return;
    rtc_emulation emu;
    KT_EXPECT(t, emu.ok);
    KT_EXPECT_EQ(t, hpet_register_irq_handler(rtc_stand_in), -EBUSY);

    KT_EXPECT_EQ(t, hpet_set_periodic_freq(2), 1);
    KT_EXPECT_EQ(t, hpet_pie_limit, 32ul);
    unsigned long flags = hard_local_irq_save();
    u32 before = hpet_readl(HPET_COUNTER);
    KT_EXPECT_EQ(t, hpet_set_rtc_irq_bit(RTC_PIE), 1);
    u32 cmp = hpet_readl(HPET_T1_CMP);
    hard_local_irq_restore(flags);
    // 1/64 s of 100 MHz ticks.
    KT_EXPECT(t, abs_diff(hpet_default_delta, 1562500) <= 1);
    KT_EXPECT(t, cmp - before >= hpet_default_delta && cmp - before < hpet_default_delta + 100000);
    KT_EXPECT_EQ(t, (unsigned long)cmp, hpet_t1_cmp);
    u32 cfg = hpet_readl(HPET_T1_CFG);
    KT_EXPECT_EQ(t, cfg & (HPET_TN_ENABLE | HPET_TN_32BIT | HPET_TN_PERIODIC), (u32)(HPET_TN_ENABLE | HPET_TN_32BIT));

    KT_EXPECT_EQ(t, hpet_set_periodic_freq(1024), 1);
    KT_EXPECT_EQ(t, hpet_pie_limit, 0ul);
    KT_EXPECT(t, abs_diff(hpet_pie_delta, 97656) <= 1);

    // The last kind off stops timer 1.
    hpet_mask_rtc_irq_bit(RTC_PIE);
    KT_EXPECT_EQ(t, hpet_readl(HPET_T1_CFG) & HPET_TN_ENABLE, 0u);
}

// An interrupt served 4.5 periods after timer 1 was armed finds three
// periods nobody saw, reports them, and still hands the driver its
// periodic interrupt.
void missed_periods_are_reported(ktest *t)
{
    if (!live_hpet())
        return;
    rtc_emulation emu;
    KT_EXPECT(t, emu.ok);
    calls = {};
    hpet_set_periodic_freq(64);
    hpet_pie_count = 0;

    ktest_util::capture cap;
    unsigned long flags = hard_local_irq_save();
    u32 start = hpet_readl(HPET_COUNTER);
    hpet_set_rtc_irq_bit(RTC_PIE);
    u32 wait = (u32)(hpet_default_delta * 9 / 2);
    while (hpet_readl(HPET_COUNTER) - start < wait)
        cpu_relax();
    int handled = hpet_rtc_interrupt(8, &calls);
    u32 ahead = (u32)hpet_t1_cmp - hpet_readl(HPET_COUNTER);
    hard_local_irq_restore(flags);
    const char *log = cap.finish();

    KT_EXPECT_EQ(t, handled, 1);
    // The comparator lies ahead again, by less than a period.
    KT_EXPECT(t, (s32)ahead > 0 && ahead <= hpet_default_delta);
    KT_EXPECT_EQ(t, calls.n, 1);
    KT_EXPECT_EQ(t, calls.last_flags, RTC_PIE | 0x180);
    KT_EXPECT(t, calls.last_cookie == &calls);
    KT_EXPECT_EQ(t, hpet_pie_count, 0ul);
    if (counted_clock())
        KT_EXPECT(t, strstr(log, "hpet1: lost 3 rtc interrupts") != nullptr);
    else
        KT_EXPECT(t, strstr(log, "hpet1: lost ") != nullptr);
}

} // namespace

KTEST_SUITE(hpet, KTEST_CASE(block_checks_refuse_what_cannot_tick), KTEST_CASE(stopped_counter_is_refused),
            KTEST_CASE(the_hpet_ticks), KTEST_CASE(next_event_too_close_is_late),
            KTEST_CASE(irq0_ticks_250_times_a_second), KTEST_CASE(periodic_rates_program_timer1),
            KTEST_CASE(missed_periods_are_reported), KTEST_CASE(tsc_takes_over_from_the_hpet));
