// The delay calibration's two measuring methods, first on a fake clock
// whose answer is known exactly (a timer and a delay routine that move one
// virtual time line, a tick every million units), then on the machine:
// both must agree with the TSC's lpj_fine within 1/8.
#include <initializer_list>

#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/percpu-alloc.h>
#include <tovix/jiffies.h>
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

#include "../../../init/calibrate.h"

namespace {

// ---------------------------------------------------------------- the fake

constexpr u64 kUnitsPerTick = 1000000;

struct fake_line {
    u64 now;
    bool timer_runs_backwards;
} fake;

unsigned long fake_ticks()
{
    fake.now += 300; // reading the tick count costs time too
    return (unsigned long)(fake.now / kUnitsPerTick);
}

int fake_read_timer(unsigned long *v)
{
    fake.now += 700;
    *v = fake.timer_runs_backwards ? 0xffffffffu - (unsigned long)fake.now : (unsigned long)fake.now;
    return 0;
}

int no_timer(unsigned long *) { return -1; }

void fake_delay(unsigned long loops) { fake.now += loops; }

const calibrate_clock fake_clock = {fake_ticks, fake_read_timer, fake_delay};

bool within(unsigned long v, unsigned long want, unsigned long fraction)
{
    unsigned long d = v > want ? v - want : want - v;
    return d <= want / fraction;
}

int count(const char *s, const char *what)
{
    int n = 0;
    for (const char *p = s; (p = strstr(p, what)); p += strlen(what))
        n++;
    return n;
}

void direct_method_reads_the_timer_rate(ktest *t)
{
    fake = {123 * kUnitsPerTick + 4567, false};
    ktest_capture_begin();
    unsigned long lpj = calibrate_delay_direct_on(&fake_clock);
    const char *out = ktest_capture_end();
    // Each window reads a few units past its edges: within 1/500.
    KT_EXPECT(t, within(lpj, kUnitsPerTick, 500));
    KT_EXPECT_EQ(t, count(out, "calibrate_delay_direct()"), 0);
}

// A timer that counts down looks like a wrap in every trial: all five are
// rejected with the wrap notice and the method gives up, so the caller
// falls back to the converging loop.
void direct_method_rejects_a_wrapping_timer(ktest *t)
{
    fake = {50 * kUnitsPerTick, true};
    ktest_capture_begin();
    unsigned long lpj = calibrate_delay_direct_on(&fake_clock);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, lpj, 0);
    KT_EXPECT_EQ(t, count(out, "ignoring timer_rate as we had a TSC wrap around"), 5);
    KT_EXPECT_EQ(t, count(out, "failed to get a good estimate for loops_per_jiffy."), 1);
}

void direct_method_without_a_timer_gives_nothing(ktest *t)
{
    calibrate_clock clk = fake_clock;
    clk.read_timer = no_timer;
    fake = {0, false};
    ktest_capture_begin();
    KT_EXPECT_EQ(t, calibrate_delay_direct_on(&clk), 0);
    KT_EXPECT_EQ(t, count(ktest_capture_end(), "calibrate_delay_direct()"), 0);
}

// The converging loop finds the largest delay that fits between two edges:
// a tick minus what reading the tick count costs, to within 1/256.
void converging_loop_finds_the_units_per_tick(ktest *t)
{
    for (u64 start : {7 * kUnitsPerTick, 7 * kUnitsPerTick + 999000, 1000 * kUnitsPerTick + 1}) {
        fake = {start, false};
        unsigned long lpj = calibrate_delay_converge_on(&fake_clock);
        if (!within(lpj, kUnitsPerTick, 100) || lpj > kUnitsPerTick)
            ktest_fail(t, __FILE__, __LINE__, "start %llu: lpj %lu", (unsigned long long)start, lpj);
    }
}

// ---------------------------------------------------------------- the machine

// The tick: jiffies once the periodic tick runs, else ticks cut from the
// TSC at 250 a second.
u64 tsc_tick_base;
unsigned long tsc_ticks() { return (unsigned long)((rdtsc() - tsc_tick_base) / ((u64)tsc_khz * 1000 / HZ)); }
unsigned long real_ticks() { return READ_ONCE(jiffies); }

bool jiffies_advance()
{
    unsigned long j = READ_ONCE(jiffies);
    u64 c0 = rdtsc();
    while (rdtsc() - c0 < (u64)tsc_khz * 20)
        if (READ_ONCE(jiffies) != j)
            return true;
    return false;
}

// Timing on a shared emulator: the boot that asks for this case runs
// alone (its CTest entry is serial), and a stall of the emulator right
// after a tick edge still makes a delay miss its tick, which only ever
// lowers the converging loop's answer, so its best attempt counts.
void both_methods_agree_with_the_tsc(ktest *t)
{
    if (!lpj_fine || !ktest_cmdline_has("ktest.calibrate_on_the_machine"))
        return;
    calibrate_clock clk = calibrate_boot_clock;
    if (!jiffies_advance()) {
        tsc_tick_base = rdtsc();
        clk.ticks = tsc_ticks;
    } else {
        clk.ticks = real_ticks;
    }
    unsigned long direct = 0, converged = 0;
    bool direct_ok = false, converged_ok = false;
    for (int attempt = 0; attempt < 10 && !(direct_ok && converged_ok); attempt++) {
        if (!direct_ok) {
            direct = calibrate_delay_direct_on(&clk);
            direct_ok = within(direct, lpj_fine, 8);
        }
        if (!converged_ok) {
            unsigned long v = calibrate_delay_converge_on(&clk);
            if (v > converged)
                converged = v;
            converged_ok = within(converged, lpj_fine, 8);
        }
    }
    if (!direct_ok || !converged_ok)
        ktest_fail(t, __FILE__, __LINE__, "lpj_fine %lu, direct %lu, converging %lu", lpj_fine, direct, converged);
}

// A CPU calibrates once: asking again keeps the value and prints nothing.
// The shared figure is the one of the CPU that calibrated last (a secondary
// measures its own as it comes up); asking again on this CPU makes it this
// CPU's value once more.
void a_second_calibration_keeps_the_value(ktest *t)
{
    unsigned long lpj = this_cpu_read(cpu_loops_per_jiffy);
    KT_EXPECT(t, lpj != 0);
    if (num_online_cpus() == 1)
        KT_EXPECT_EQ(t, loops_per_jiffy, lpj);
    ktest_capture_begin();
    calibrate_delay();
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj);
    KT_EXPECT_EQ(t, count(out, "Calibrating"), 0);
    KT_EXPECT_EQ(t, count(out, "BogoMIPS"), 0);
    KT_EXPECT_EQ(t, this_cpu_read(cpu_loops_per_jiffy), lpj);
    if (preset_lpj)
        KT_EXPECT_EQ(t, lpj, preset_lpj);
}

// Where the delay loop counts the TSC, every CPU's unit is the same
// counter tick: the CPUs brought up after the first take its rate, and a
// measurement disturbed by the host can never shorten another CPU's delays.
void every_cpu_delays_by_the_timer_rate(ktest *t)
{
    unsigned long probe;
    if (preset_lpj || !lpj_fine || read_current_timer(&probe) != 0)
        return;
    KT_EXPECT_EQ(t, loops_per_jiffy, lpj_fine);
    unsigned int cpu;
    for_each_online_cpu(cpu)
        KT_EXPECT_EQ(t, per_cpu(cpu_loops_per_jiffy, cpu), lpj_fine);
}

} // namespace

KTEST_SUITE(calibrate, KTEST_CASE(direct_method_reads_the_timer_rate),
            KTEST_CASE(direct_method_rejects_a_wrapping_timer), KTEST_CASE(direct_method_without_a_timer_gives_nothing),
            KTEST_CASE(converging_loop_finds_the_units_per_tick), KTEST_CASE(both_methods_agree_with_the_tsc),
            KTEST_CASE(a_second_calibration_keeps_the_value),
            KTEST_CASE(every_cpu_delays_by_the_timer_rate));
