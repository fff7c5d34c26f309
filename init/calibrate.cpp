// Delay-loop calibration: how many delay units one tick takes, for the
// busy-wait delays.  The value comes, in this order of preference, from an
// earlier calibration of the same CPU, "lpj=", the TSC's frequency, another
// CPU of the package, a direct reading of the delay timer across tick
// edges, or running the delay routine itself across tick edges.  The two
// measuring methods wait for ticks: they need the periodic tick running.
#include <tovix/delay.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/x86/tsc.h>

#include "calibrate.h"

extern "C" {
unsigned long preset_lpj;
unsigned long lpj_fine;
}

DEFINE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

namespace {

int lpj_setup(char *str)
{
    preset_lpj = simple_strtoul(str, nullptr, 0);
    return 1;
}

unsigned long boot_ticks() { return READ_ONCE(jiffies); }

constexpr int kDirectTrials = 5;
// Each direct trial measures across this many ticks (HZ / 100).
constexpr unsigned long kDirectTicks = HZ / 100;
// The converging loop's unit and its precision: it stops refining once
// the step is below 1/256 of the value.
constexpr unsigned long kConvergeUnit = 1ul << 12;
constexpr int kConvergePrecision = 8;

// Waits for the next tick edge and returns the new tick count.
unsigned long wait_tick_edge(const calibrate_clock *clk)
{
    unsigned long t = clk->ticks();
    while (clk->ticks() == t)
        ;
    return clk->ticks();
}

} // namespace

__setup("lpj=", lpj_setup);

extern "C" {

const struct calibrate_clock calibrate_boot_clock = {boot_ticks, read_current_timer, __delay};

unsigned long calibrate_delay_direct_on(const struct calibrate_clock *clk)
{
    unsigned long probe;
    if (clk->read_timer(&probe) < 0)
        return 0;

    unsigned long measured[kDirectTrials];
    u64 good_sum = 0;
    unsigned int good_count = 0;
    int max = -1, min = -1;

    for (int i = 0; i < kDirectTrials; i++) {
        // A: the timer two reads before the first edge, B just before it,
        // C just after it; D just before the closing edge, E after it.
        unsigned long a = 0, b, c, d = 0, e;
        clk->read_timer(&b);
        unsigned long start = clk->ticks();
        while (time_before_eq(clk->ticks(), start + 1)) {
            a = b;
            clk->read_timer(&b);
        }
        clk->read_timer(&c);
        e = c;
        while (time_before_eq(clk->ticks(), start + 1 + kDirectTicks)) {
            d = e;
            clk->read_timer(&e);
        }
        clk->read_timer(&e);

        unsigned long rate_max = (e - a) / kDirectTicks;
        unsigned long rate_min = (d - c) / kDirectTicks;
        if (b >= e)
            pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around start=%lu >=post_end=%lu\n",
                      b, e);
        if (b < e && a && d && rate_max - rate_min < rate_max >> 3) {
            good_count++;
            good_sum += rate_max;
            measured[i] = rate_max;
            if (max < 0 || rate_max > measured[max])
                max = i;
            if (min < 0 || rate_max < measured[min])
                min = i;
        } else {
            measured[i] = 0;
        }
    }

    // Drop the outlier farther from the mean until the rest agree within
    // 1/8 of their mean.
    while (good_count > 1) {
        u64 sum = good_sum;
        do_div(sum, good_count);
        unsigned long estimate = (unsigned long)sum;
        if (measured[max] - measured[min] < estimate >> 3)
            return estimate;

        if (measured[max] - estimate < estimate - measured[min]) {
            pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", min, measured[min]);
            measured[min] = 0;
            min = max;
        } else {
            pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", max, measured[max]);
            measured[max] = 0;
            max = min;
        }
        good_sum = 0;
        good_count = 0;
        for (int i = 0; i < kDirectTrials; i++) {
            if (!measured[i])
                continue;
            good_count++;
            good_sum += measured[i];
            if (measured[i] < measured[min])
                min = i;
            if (measured[i] > measured[max])
                max = i;
        }
    }

    pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
              "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
    return 0;
}

unsigned long calibrate_delay_converge_on(const struct calibrate_clock *clk)
{
    // Coarse: how many units fit in one tick, in bands of growing size
    // (band b runs 2^b calls of b units each), so the last band's size
    // bounds the error.
    unsigned long trials = 0;
    int band = 0, trial_in_band = 0;
    unsigned long ticks = wait_tick_edge(clk);
    do {
        if (++trial_in_band == (1 << band)) {
            ++band;
            trial_in_band = 0;
        }
        clk->delay(kConvergeUnit * band);
        trials += band;
    } while (ticks == clk->ticks());
    // The last band straddled the edge: it does not count.
    trials -= band;
    unsigned long step_base = kConvergeUnit * band;
    unsigned long lpj_base = kConvergeUnit * trials;

    for (;;) {
        // Fine: a binary search upwards from the coarse value.
        unsigned long lpj = lpj_base;
        unsigned long step = step_base;
        unsigned long limit = lpj >> kConvergePrecision;
        while (step > limit) {
            lpj += step;
            ticks = wait_tick_edge(clk);
            clk->delay(lpj);
            if (clk->ticks() != ticks)
                lpj -= step;
            step >>= 1;
        }
        // Every step was kept: the coarse value was too low by more than
        // the search could reach.  Search again above it, wider.
        if (lpj + step * 2 != lpj_base + step_base * 2)
            return lpj;
        lpj_base = lpj;
        step_base <<= 2;
    }
}

void calibrate_delay(void)
{
    static bool printed;
    int cpu = raw_smp_processor_id();
    unsigned long lpj;
    unsigned long timer_probe;

    if (per_cpu(cpu_loops_per_jiffy, cpu)) {
        lpj = per_cpu(cpu_loops_per_jiffy, cpu);
        if (!printed)
            pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
    } else if (preset_lpj) {
        lpj = preset_lpj;
        if (!printed)
            pr_info("Calibrating delay loop (skipped) preset value.. ");
    } else if (!printed && lpj_fine) {
        lpj = lpj_fine;
        pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
    } else if ((lpj = calibrate_delay_is_known())) {
        // Another CPU of this package measured it.
    } else if (printed && lpj_fine && read_current_timer(&timer_probe) == 0) {
        // The delay loop counts the time-stamp counter, whose rate the
        // timer calibration already gave.  Measuring it again against the
        // boot CPU's tick is at the mercy of that CPU's progress: a
        // virtual CPU held back by its host makes the figure worthless,
        // and with it every delay of the system.
        lpj = lpj_fine;
    } else if ((lpj = calibrate_delay_direct_on(&calibrate_boot_clock))) {
        if (!printed)
            pr_info("Calibrating delay using timer specific routine.. ");
    } else {
        if (!printed)
            pr_info("Calibrating delay loop... ");
        lpj = calibrate_delay_converge_on(&calibrate_boot_clock);
    }
    per_cpu(cpu_loops_per_jiffy, cpu) = lpj;
    if (!printed)
        pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);
    loops_per_jiffy = lpj;
    printed = true;
}

} // extern "C"
