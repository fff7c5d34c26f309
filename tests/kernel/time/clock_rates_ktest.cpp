// The clocks against each other on the running system: the tick and
// timekeeping keep pace with the TSC, and no reader ever sees time go back
// while real ticks arrive, also ticks held back by a stalled root stage.
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched_clock.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#include <tovix/x86/vgtod.h>

#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

struct rates {
    unsigned long ticks; // jiffies over the interval
    s64 ns;              // ktime_get over the interval
};

rates measure_over_tsc_ns(u64 ns)
{
    u64 cycles = ns * measure_tsc_khz() / 1000000;
    unsigned long j0 = READ_ONCE(jiffies);
    ktime_t k0 = ktime_get();
    u64 t0 = rdtsc();
    while (rdtsc() - t0 < cycles)
        cpu_relax();
    return {READ_ONCE(jiffies) - j0, ktime_get() - k0};
}

// 2 s of TSC time: 500 jiffies and 2e9 ns, each within 2 %.  An emulator
// descheduled by its host loses ticks (never gains them), so the best of
// three attempts counts; the boot that asks for this runs alone.
void tick_and_timekeeping_keep_pace_with_the_tsc(ktest *t)
{
    if (!ktest_cmdline_has("ktest.clock_rates"))
        return;
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    rates best = {};
    bool ok = false;
    for (int attempt = 0; attempt < 3 && !ok; attempt++) {
        rates r = measure_over_tsc_ns(2000000000ULL);
        ok = r.ticks >= 490 && r.ticks <= 510 && r.ns >= 1960000000LL && r.ns <= 2040000000LL;
        if (attempt == 0 || ok)
            best = r;
    }
    arch_local_irq_restore(flags);
    if (!ok)
        ktest_fail(t, __FILE__, __LINE__, "over 2 s of TSC time: %lu jiffies, %lld ns of ktime_get", best.ticks,
                   best.ns);
}

// 100 real ticks; across every other one the root stage stays stalled for
// about a tick and a half, so that tick is replayed late.  Monotonic, raw
// and local clocks are read all along.
void readers_never_go_back_across_real_ticks(ktest *t)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    ktime_t mono_prev = ktime_get();
    struct timespec raw;
    getrawmonotonic(&raw);
    s64 raw_prev = timespec_to_ns(&raw);
    u64 local_prev = local_clock();
    int back_mono = 0, back_raw = 0, back_local = 0;
    unsigned long start = READ_ONCE(jiffies), held = 0;
    u64 deadline = rdtsc() + 5ULL * measure_tsc_khz() * 1000; // 5 s at most

    auto check = [&] {
        ktime_t m = ktime_get();
        getrawmonotonic(&raw);
        s64 r = timespec_to_ns(&raw);
        u64 l = local_clock();
        back_mono += m < mono_prev;
        back_raw += r < raw_prev;
        back_local += l < local_prev;
        mono_prev = m;
        raw_prev = r;
        local_prev = l;
    };

    while (READ_ONCE(jiffies) - start < 100 && rdtsc() < deadline) {
        unsigned long j = READ_ONCE(jiffies);
        if (j & 1) {
            unsigned long f;
            local_irq_save(f);
            u64 end = rdtsc() + 6ULL * measure_tsc_khz();
            while (rdtsc() < end)
                check();
            held += READ_ONCE(jiffies) == j;
            local_irq_restore(f);
        }
        while (READ_ONCE(jiffies) == j && rdtsc() < deadline)
            check();
        check();
    }
    unsigned long ticks = READ_ONCE(jiffies) - start;
    arch_local_irq_restore(flags);
    KT_EXPECT(t, ticks >= 100);
    KT_EXPECT(t, held > 0);
    KT_EXPECT_EQ(t, back_mono, 0);
    KT_EXPECT_EQ(t, back_raw, 0);
    KT_EXPECT_EQ(t, back_local, 0);
}

// The user-mode copy after a tick: even sequence, the coarse times equal
// the kernel's, the fine ones the same instant in shifted nanoseconds.
void user_mode_time_data_follows_the_tick(ktest *t)
{
    unsigned long flags = arch_local_save_flags();
    local_irq_enable();
    unsigned long j = READ_ONCE(jiffies);
    while (READ_ONCE(jiffies) == j)
        cpu_relax();
    local_irq_disable();
    const struct vsyscall_gtod_data *v = &vsyscall_gtod_data;
    struct timespec wall = current_kernel_time();
    struct timespec mono = get_monotonic_coarse();
    KT_EXPECT_EQ(t, v->seq & 1, 0u);
    KT_EXPECT_EQ(t, (long)v->wall_time_coarse_sec, wall.tv_sec);
    KT_EXPECT_EQ(t, (long)v->wall_time_coarse_nsec, wall.tv_nsec);
    KT_EXPECT_EQ(t, (long)v->monotonic_time_coarse_sec, mono.tv_sec);
    KT_EXPECT_EQ(t, (long)v->monotonic_time_coarse_nsec, mono.tv_nsec);
    KT_EXPECT_EQ(t, v->wall_time_sec, v->wall_time_coarse_sec);
    KT_EXPECT_EQ(t, (u32)(v->wall_time_snsec >> v->shift), v->wall_time_coarse_nsec);
    KT_EXPECT(t, v->monotonic_time_snsec < ((u64)NSEC_PER_SEC << v->shift));
    KT_EXPECT_EQ(t, v->monotonic_time_sec, v->monotonic_time_coarse_sec);
    KT_EXPECT_EQ(t, (u32)(v->monotonic_time_snsec >> v->shift), v->monotonic_time_coarse_nsec);
    arch_local_irq_restore(flags);
    // The clock source's own mode: none for the PIT, the TSC's once the
    // refinement made it current a second after boot.  A switch names the
    // new source before the timekeeper takes it up on every CPU, so one
    // under way (the watchdog's, on a loaded host) is waited out.
    unsigned long until = jiffies + 10 * HZ;
    while (READ_ONCE(v->vclock_mode) != READ_ONCE(curr_clocksource)->archdata.vclock_mode &&
           time_before(jiffies, until))
        msleep(1);
    KT_EXPECT_EQ(t, v->vclock_mode, curr_clocksource->archdata.vclock_mode);
}

} // namespace

KTEST_SUITE(clock_rates, KTEST_CASE(tick_and_timekeeping_keep_pace_with_the_tsc),
            KTEST_CASE(readers_never_go_back_across_real_ticks), KTEST_CASE(user_mode_time_data_follows_the_tick));
