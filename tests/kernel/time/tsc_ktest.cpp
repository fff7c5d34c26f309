// The time-stamp counter after boot: what the calibration left behind
// (under the default boot and under "notsc" or a calibration forced to 0),
// the scale behind sched_clock against the counter itself, a change of
// scale that must not make sched_clock jump, and the two-copy hand-over
// between a writer and the readers.
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/sched_clock.h>
#include <tovix/string.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

extern "C" {
extern int __use_tsc;
extern void (*delay_fn)(unsigned long loops);
void delay_tsc(unsigned long loops);
}
DECLARE_PER_CPU(struct cyc2ns, cyc2ns);

namespace {

// The tick-count clock sched_clock falls back to.
u64 jiffies_clock() { return (READ_ONCE(jiffies_64) - INITIAL_JIFFIES) * (1000000000ull / HZ); }

// Without the TSC sched_clock is the jiffies clock; a tick may land between
// the two reads, so the pair is taken again until none did.
bool sched_clock_runs_on_jiffies()
{
    for (int i = 0; i < 100; i++) {
        u64 before = jiffies_clock();
        u64 s = sched_clock();
        if (jiffies_clock() == before)
            return s == before;
    }
    return false;
}

// What the boot options asked for determines what the calibration must
// have left: the three boots share this one case.
void boot_state_matches_the_options(ktest *t)
{
    // A host too busy to give the calibration steady PIT readings leaves
    // the same state as a processor that cannot be calibrated; the boots
    // that check the calibration itself run alone.
    if (ktest_cmdline_has("ktest.tsc_nocal") || (!tsc_khz && tsc_unstable)) {
        // No frequency: marked unstable and nothing else.
        KT_EXPECT_EQ(t, tsc_khz, 0);
        KT_EXPECT_EQ(t, cpu_khz, 0);
        KT_EXPECT_EQ(t, tsc_unstable, 1);
        KT_EXPECT_EQ(t, __use_tsc, 0);
        KT_EXPECT_EQ(t, lpj_fine, 0);
        KT_EXPECT(t, delay_fn != delay_tsc);
        KT_EXPECT_EQ(t, per_cpu(cyc2ns, 0).data[0].cyc2ns_mul, 0);
        KT_EXPECT_EQ(t, per_cpu(cyc2ns, 0).data[1].cyc2ns_mul, 0);
        KT_EXPECT(t, sched_clock_runs_on_jiffies());
        return;
    }
    // A believable frequency for an emulated processor: 100 MHz - 20 GHz.
    KT_EXPECT(t, tsc_khz > 100000 && tsc_khz < 20000000);
    // Equal at boot; the refinement a second later may move tsc_khz by
    // up to 1 % (the scale and the delays keep the boot value).
    u32 diff = cpu_khz > tsc_khz ? cpu_khz - tsc_khz : tsc_khz - cpu_khz;
    KT_EXPECT(t, diff <= cpu_khz / 100);
    // The scale exists either way, for rescaling and resume.
    u32 mul = (u32)((1000000ul << CYC2NS_SCALE_FACTOR) / cpu_khz);
    KT_EXPECT_EQ(t, per_cpu(cyc2ns, 0).head->cyc2ns_mul, mul);
    KT_EXPECT_EQ(t, per_cpu(cyc2ns, 0).head->cyc2ns_shift, CYC2NS_SCALE_FACTOR);
    if (ktest_cmdline_has("notsc")) {
        KT_EXPECT_EQ(t, tsc_disabled, 1);
        KT_EXPECT_EQ(t, __use_tsc, 0);
        KT_EXPECT_EQ(t, lpj_fine, 0);
        KT_EXPECT(t, delay_fn != delay_tsc);
        KT_EXPECT(t, sched_clock_runs_on_jiffies());
        return;
    }
    KT_EXPECT_EQ(t, tsc_disabled, 0);
    KT_EXPECT_EQ(t, __use_tsc, 1);
    KT_EXPECT_EQ(t, lpj_fine, (unsigned long)cpu_khz * 1000 / HZ);
    KT_EXPECT(t, delay_fn == delay_tsc);
    // Counters that may drift apart are unstable from the start: several
    // possible CPUs without a constant-rate or reliable counter, on a
    // vendor not known to keep them in step.
    bool in_step = boot_cpu_has(X86_FEATURE_CONSTANT_TSC) || tsc_clocksource_reliable ||
                   boot_cpu_data.x86_vendor == X86_VENDOR_INTEL;
    KT_EXPECT_EQ(t, tsc_unstable, (!in_step && num_possible_cpus() > 1) ? 1 : 0);
}

// sched_clock advances with the counter at the calibrated rate: over
// 50 ms of counter ticks it moves 50 ms, to within the rounding of the
// multiplier (1 part in a few hundred).
void sched_clock_runs_at_the_counters_rate(ktest *t)
{
    if (!__use_tsc)
        return;
    u64 span = (u64)tsc_khz * 50; // 50 ms of ticks
    u64 c0 = rdtsc();
    u64 s0 = sched_clock();
    while (rdtsc() - c0 < span)
        cpu_relax();
    u64 s1 = sched_clock();
    u64 c1 = rdtsc();
    u64 elapsed = s1 - s0;
    u64 bound = (c1 - c0) * 1000000ull / tsc_khz;
    KT_EXPECT(t, elapsed >= 49 * 1000000ull);
    KT_EXPECT(t, elapsed <= bound + 1000000ull);
}

// A new scale continues sched_clock where the old one left it: doubling
// the frequency halves the rate from now on but moves no value.  Every
// span is bracketed by counter reads, so a stall of the emulator between
// two reads widens the bounds instead of failing the case.
void rescaling_does_not_jump(ktest *t)
{
    if (!__use_tsc)
        return;
    // Nanoseconds of counter ticks at a frequency, rounded up and down.
    auto ns_at = [](u64 cycles, u64 khz) { return cycles * 1000000ull / khz; };
    // The multiplier is rounded down to a whole number near 500 / GHz:
    // a scaled span may come out up to 1% short.
    auto slack = [](u64 ns) { return ns / 100 + 1000; };

    unsigned long flags;
    local_irq_save(flags);
    u64 c0 = rdtsc();
    u64 before = sched_clock();
    set_cyc2ns_scale(tsc_khz * 2ul, 0);
    u64 after = sched_clock();
    u64 c1 = rdtsc();
    while (rdtsc() - c1 < (u64)tsc_khz * 10)
        cpu_relax();
    u64 c2 = rdtsc();
    u64 later = sched_clock();
    u64 c3 = rdtsc();
    set_cyc2ns_scale(tsc_khz, 0);
    u64 back = sched_clock();
    u64 c4 = rdtsc();
    local_irq_restore(flags);

    KT_EXPECT(t, after >= before && after - before <= ns_at(c1 - c0, tsc_khz) + 1000);
    // Between after and later the new scale ran at half the rate.
    u64 lo = ns_at(c2 - c1, 2ull * tsc_khz), hi = ns_at(c3 - c0, 2ull * tsc_khz);
    if (later - after + slack(lo) < lo || later - after > hi + 1000)
        ktest_fail(t, __FILE__, __LINE__, "%llu ns at the doubled frequency, want %llu..%llu",
                   (unsigned long long)(later - after), (unsigned long long)lo, (unsigned long long)hi);
    KT_EXPECT(t, back >= later && back - later <= ns_at(c4 - c2, tsc_khz) + 1000);
}

// A writer publishes the idle copy as head; the copy the readers held
// stays the tail until the last reader of the new head leaves.  (A real
// rescale reads sched_clock again on its way out, which completes the
// hand-over at once, so the writer's half is played here by hand.)
void readers_hand_the_old_copy_back(ktest *t)
{
    if (!__use_tsc)
        return;
    unsigned long flags = hard_local_irq_save();
    struct cyc2ns *c = this_cpu_ptr(&cyc2ns);
    sched_clock();
    struct cyc2ns_data *old_head = c->head;
    KT_EXPECT(t, c->head == c->tail);

    struct cyc2ns_data *idle = old_head == &c->data[0] ? &c->data[1] : &c->data[0];
    *idle = *old_head;
    idle->__count = 0;
    WRITE_ONCE(c->head, idle);

    struct cyc2ns_data *r1 = cyc2ns_read_begin();
    struct cyc2ns_data *r2 = cyc2ns_read_begin();
    KT_EXPECT(t, r1 == idle && r2 == idle);
    KT_EXPECT_EQ(t, idle->__count, 2);
    cyc2ns_read_end(r2);
    KT_EXPECT(t, c->tail == old_head);
    cyc2ns_read_end(r1);
    KT_EXPECT(t, c->tail == idle);
    KT_EXPECT_EQ(t, idle->__count, 0);
    // With head and tail together a reader counts nothing.
    struct cyc2ns_data *r3 = cyc2ns_read_begin();
    KT_EXPECT_EQ(t, r3->__count, 0);
    cyc2ns_read_end(r3);
    hard_local_irq_restore(flags);
}

void unsynchronized_answers(ktest *t)
{
    if (tsc_unstable) {
        KT_EXPECT_EQ(t, unsynchronized_tsc(), 1);
        return;
    }
    // One possible CPU, or an Intel or constant-rate counter: in step.
    if (num_possible_cpus() == 1 || boot_cpu_data.x86_vendor == X86_VENDOR_INTEL ||
        boot_cpu_has(X86_FEATURE_CONSTANT_TSC))
        KT_EXPECT_EQ(t, unsynchronized_tsc(), 0);
    KT_EXPECT_EQ(t, recalibrate_cpu_khz(), -19);
}

} // namespace

KTEST_SUITE(tsc, KTEST_CASE(boot_state_matches_the_options), KTEST_CASE(sched_clock_runs_at_the_counters_rate),
            KTEST_CASE(rescaling_does_not_jump), KTEST_CASE(readers_hand_the_old_copy_back),
            KTEST_CASE(unsynchronized_answers));
