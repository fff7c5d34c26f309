// The clock source registry on the machine: a better counter takes over
// with time continuous and gives way again when unregistered, equal
// ratings keep their order, the watchdog's reference cannot go, the
// boot options, and which counters the pipeline publishes for the
// co-kernel.
#include <tovix/clocksource.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/mutex.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>

#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

bool has(const char *log, const char *text) { return log && strstr(log, text); }

// Once a test counter is gone (or demoted), the choice is the one before
// it, or the TSC if its refined calibration registered it meanwhile (a
// work item one second after boot), or the next best if the watchdog found
// the previous one unstable under a loaded host.
void expect_handed_back(ktest *t, const struct clocksource *prev, const struct clocksource *gone)
{
    KT_EXPECT(t, curr_clocksource != gone);
    KT_EXPECT(t, curr_clocksource == prev || !strcmp(curr_clocksource->name, "tsc") ||
                     (prev->flags & CS_FLAG_UNSTABLE));
}

// Nanoseconds of TSC counts, with room for the rate measurement's error
// (1%) and for clocks that move by whole ticks (the jiffies ones).
u64 tsc_ns(u64 cycles) { return cycles * 1000000 / measure_tsc_khz(); }
u64 at_most(u64 cycles) { return tsc_ns(cycles) * 101 / 100 + 2 * TICK_NSEC; }
u64 at_least(u64 cycles) { return tsc_ns(cycles) * 99 / 100; }

void test_better_counter_takes_over(ktest *t)
{
    ensure_clocksources_booted();
    struct clocksource *prev = curr_clocksource;
    KT_EXPECT(t, prev != nullptr);
    static struct clocksource cs = make_tsc_clocksource("ktest-tsc", 400);

    // The emulator may stall for any time between two readings (a busy
    // host): the TSC, which runs on meanwhile, tells how long it was.
    u64 t0 = rdtsc();
    ktime_t before = ktime_get();
    ktest_capture_begin();
    KT_EXPECT_EQ(t, clocksource_register_khz(&cs, measure_tsc_khz()), 0);
    const char *log = ktest_capture_end();
    ktime_t after = ktime_get();
    u64 t1 = rdtsc();
    KT_EXPECT(t, has(log, "Switched to clocksource ktest-tsc"));
    KT_EXPECT(t, curr_clocksource == &cs);
    // No jump at the switch: what passed is the time the switch took.
    KT_EXPECT(t, after >= before);
    KT_EXPECT(t, (u64)(after - before) <= at_most(t1 - t0));

    // Time now runs on the TSC: the span between two readings is the
    // TSC's, bracketed by its counts inside and outside the readings.
    u64 c0 = rdtsc();
    ktime_t a = ktime_get();
    u64 c1 = rdtsc();
    tsc_wait_ns(20000000);
    u64 c2 = rdtsc();
    ktime_t b = ktime_get();
    u64 c3 = rdtsc();
    // Unless the watchdog took it off meanwhile: a stalled emulator makes
    // its checks see a skew, as a bad counter would.
    if (curr_clocksource == &cs) {
        KT_EXPECT(t, (u64)(b - a) >= at_least(c2 - c1) && (u64)(b - a) <= at_most(c3 - c0));
        KT_EXPECT(t, (u64)(b - a) >= 18000000);
    } else {
        KT_EXPECT(t, cs.flags & CS_FLAG_UNSTABLE);
    }

    t0 = rdtsc();
    before = ktime_get();
    ktest_capture_begin();
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
    log = ktest_capture_end();
    after = ktime_get();
    t1 = rdtsc();
    KT_EXPECT(t, has(log, "Switched to clocksource "));
    expect_handed_back(t, prev, &cs);
    KT_EXPECT(t, after >= before);
    KT_EXPECT(t, (u64)(after - before) <= at_most(t1 - t0));
    // Unregistering what is not listed is harmless.
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
}

void test_equal_ratings_keep_order(ktest *t)
{
    ensure_clocksources_booted();
    struct clocksource *prev = curr_clocksource;
    // Above the TSC's 300: it is registered a second after boot.
    static struct clocksource first = make_tsc_clocksource("ktest-first", 350);
    static struct clocksource second = make_tsc_clocksource("ktest-second", 350);
    clocksource_register_khz(&first, measure_tsc_khz());
    clocksource_register_khz(&second, measure_tsc_khz());
    KT_EXPECT(t, curr_clocksource == &first);

    // The current one going hands over to the next best, its equal.
    KT_EXPECT_EQ(t, clocksource_unregister(&first), 0);
    KT_EXPECT(t, curr_clocksource == &second);
    // A rating change re-sorts and reselects.
    clocksource_register_khz(&first, measure_tsc_khz());
    KT_EXPECT(t, curr_clocksource == &second);
    clocksource_change_rating(&first, 351);
    KT_EXPECT(t, curr_clocksource == &first);
    clocksource_change_rating(&first, 0);
    KT_EXPECT(t, curr_clocksource == &second);

    KT_EXPECT_EQ(t, clocksource_unregister(&second), 0);
    KT_EXPECT_EQ(t, clocksource_unregister(&first), 0);
    expect_handed_back(t, prev, &first);
}

void test_watchdog_reference_stays(ktest *t)
{
    ensure_clocksources_booted();
    struct clocksource *ref = clocksource_watchdog_reference();
    KT_EXPECT(t, ref != nullptr);
    if (!ref)
        return;
    KT_EXPECT(t, !(ref->flags & CS_FLAG_MUST_VERIFY));
    KT_EXPECT_EQ(t, clocksource_unregister(ref), -EBUSY);
    KT_EXPECT(t, clocksource_watchdog_reference() == ref);
}

void test_boot_override(ktest *t)
{
    ensure_clocksources_booted();
    // Booted with "clocksource=jiffies" or "clock=jiffies": the override
    // wins over better counters, also over one registered later.
    if (!ktest_cmdline_has("clocksource=jiffies") && !ktest_cmdline_has("clock=jiffies"))
        return;
    KT_EXPECT_STREQ(t, curr_clocksource->name, "jiffies");
    static struct clocksource cs = make_tsc_clocksource("ktest-better", 400);
    clocksource_register_khz(&cs, measure_tsc_khz());
    KT_EXPECT_STREQ(t, curr_clocksource->name, "jiffies");
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
}

// Linked into a list, and consistently so.
bool linked(const struct list_head *l)
{
    return l->next && l->next != l && l->next->prev == l && l->prev->next == l;
}

void test_unstable_demoted_at_level5(ktest *t)
{
    ensure_clocksources_booted();
    struct clocksource *prev = curr_clocksource;
    static struct clocksource cs = make_tsc_clocksource("ktest-unstable", 450);
    clocksource_register_khz(&cs, measure_tsc_khz());
    KT_EXPECT(t, curr_clocksource == &cs);
    clocksource_mark_unstable(&cs);
    KT_EXPECT(t, cs.flags & CS_FLAG_UNSTABLE);
    KT_EXPECT(t, !(cs.flags & CS_FLAG_VALID_FOR_HRES));
    // One found unstable before it ever registered only loses its rating.
    static struct clocksource orphan = make_tsc_clocksource("ktest-orphan", 500);
    clocksource_mark_unstable(&orphan);
    // The level-5 step demotes what was found unstable before choosing.
    clocksource_done_booting();
    KT_EXPECT_EQ(t, cs.rating, 0);
    KT_EXPECT_EQ(t, orphan.rating, 0);
    KT_EXPECT(t, !linked(&orphan.wd_list));
    expect_handed_back(t, prev, &cs);
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
    KT_EXPECT(t, !linked(&cs.wd_list));
}

void test_unstable_before_registration(ktest *t)
{
    ensure_clocksources_booted();
    // The TSC may be found unstable before it registers.
    // The watchdog thread takes unstable ones off the list whenever it
    // runs, on any CPU: holding the registry's mutex keeps it waiting
    // until the checks right after marking are done.
    static struct clocksource early = make_tsc_clocksource("ktest-early", 0);
    mutex_lock(&clocksource_mutex);
    clocksource_mark_unstable(&early);
    bool listed = linked(&early.wd_list);
    mutex_unlock(&clocksource_mutex);
    KT_EXPECT(t, listed);
    clocksource_register_khz(&early, measure_tsc_khz());
    // Listed once, not added over itself (or already taken off again by
    // the watchdog thread on a loaded host): its links are consistent.
    KT_EXPECT(t, early.wd_list.next->prev == &early.wd_list && early.wd_list.prev->next == &early.wd_list);
    KT_EXPECT_EQ(t, clocksource_unregister(&early), 0);
    KT_EXPECT(t, !linked(&early.wd_list));

    // Marked unstable but never registered: unregistering unlists it.
    static struct clocksource never = make_tsc_clocksource("ktest-never", 0);
    clocksource_mark_unstable(&never);
    KT_EXPECT_EQ(t, clocksource_unregister(&never), 0);
    KT_EXPECT(t, !linked(&never.wd_list));

    // Not must-verify, marked unstable once registered: unregistering
    // takes it off the watchdog's list as well.
    static struct clocksource plain = make_tsc_clocksource("ktest-plain", 0);
    plain.flags = CS_FLAG_CONTINUOUS;
    clocksource_register_khz(&plain, measure_tsc_khz());
    KT_EXPECT(t, clocksource_watchdog_reference() != &plain);
    mutex_lock(&clocksource_mutex);
    clocksource_mark_unstable(&plain);
    listed = linked(&plain.wd_list);
    mutex_unlock(&clocksource_mutex);
    KT_EXPECT(t, listed);
    KT_EXPECT_EQ(t, clocksource_unregister(&plain), 0);
    KT_EXPECT(t, !linked(&plain.wd_list));
}

// ---- The pipeline's choice.

struct pipeline_state {
    struct clocksource *cs = __oflux_cs;
    u64 (*read)(struct clocksource *) = __oflux_cs_read;
    u64 mask = __oflux_cs_mask;
    u64 freq = __oflux_cs_freq;
    u32 lat = __oflux_cs_lat;
    u64 last_tsc = __oflux_cs_last_tsc;

    static void clear()
    {
        unsigned long flags = hard_local_irq_save();
        __oflux_cs = nullptr;
        __oflux_cs_lat = 0xffffffff;
        __oflux_cs_last_tsc = 0;
        hard_local_irq_restore(flags);
    }
    void restore() const
    {
        unsigned long flags = hard_local_irq_save();
        __oflux_cs = cs;
        __oflux_cs_read = read;
        __oflux_cs_mask = mask;
        __oflux_cs_freq = freq;
        __oflux_cs_lat = lat;
        __oflux_cs_last_tsc = last_tsc;
        hard_local_irq_restore(flags);
    }
};

u64 tsc24_read(struct clocksource *) { return rdtsc() & 0xffffff; }
u64 fake_oflux_read(struct clocksource *) { return rdtsc(); }

struct publish_case {
    const char *name;
    u64 mask;
    unsigned long flags;
    u32 ns_per_cycle; // the rate: 1 is 1 GHz
    bool oflux_read;
    bool counter_in_use;
    bool published;
    u64 mask_published;
};

void test_pipeline_publishes_suitable_counters(ktest *t)
{
    const publish_case cases[] = {
        {"24-bit continuous", 0xffffff, CS_FLAG_CONTINUOUS, 1, false, false, true, 0xffffff},
        {"64-bit continuous", ~0ULL, CS_FLAG_CONTINUOUS, 1, false, false, true, ~0ULL},
        {"holes in the mask", 0xfffffff0, CS_FLAG_CONTINUOUS, 1, false, false, false, 0},
        {"33-bit mask", 0x1ffffffffULL, CS_FLAG_CONTINUOUS, 1, false, false, false, 0},
        {"not continuous", 0xffffffff, 0, 1, false, false, false, 0},
        {"500 kHz", 0xffffffff, CS_FLAG_CONTINUOUS, 2000, false, false, false, 0},
        {"own reader, any flags", 0xffff, 0, 1, true, false, true, ~0ULL},
        {"co-kernel clock running", 0xffffff, CS_FLAG_CONTINUOUS, 1, false, true, false, 0},
    };
    pipeline_state saved;
    for (const auto &c : cases) {
        static struct clocksource cs;
        cs = {};
        cs.read = tsc24_read;
        cs.mask = c.mask;
        cs.flags = c.flags | CS_FLAG_MUST_VERIFY;
        cs.name = "ktest-pipeline";
        cs.rating = 0;
        cs.shift = 20;
        cs.mult = c.ns_per_cycle << 20;
        cs.oflux_read = c.oflux_read ? fake_oflux_read : nullptr;
        pipeline_state::clear();
        if (c.counter_in_use)
            __oflux_cs_last_tsc = 1;
        clocksource_register(&cs);
        bool published = __oflux_cs == &cs;
        if (published != c.published)
            ktest_fail(t, __FILE__, __LINE__, "%s: published %d", c.name, published);
        if (published) {
            KT_EXPECT_EQ(t, __oflux_cs_mask, c.mask_published);
            KT_EXPECT_EQ(t, __oflux_cs_freq, 1000000000ULL / c.ns_per_cycle);
            KT_EXPECT(t, __oflux_cs_read == (c.oflux_read ? fake_oflux_read : tsc24_read));
            KT_EXPECT(t, __oflux_cs_lat < 0xffffffff);
        }
        // The measurement leaves the co-kernel's counter as it was.
        KT_EXPECT_EQ(t, __oflux_cs_last_tsc, c.counter_in_use ? 1 : 0);
        clocksource_unregister(&cs);
    }
    saved.restore();

    // The jiffies clocks are far below 1 MHz: never published.
    KT_EXPECT(t, __oflux_cs != clocksource_default_clock());
}

void test_slower_counter_does_not_replace(ktest *t)
{
    pipeline_state saved;
    pipeline_state::clear();
    static struct clocksource fast, slow;
    fast = {};
    fast.read = tsc24_read;
    fast.mask = 0xffffff;
    fast.flags = CS_FLAG_CONTINUOUS | CS_FLAG_MUST_VERIFY;
    fast.name = "ktest-fast";
    fast.shift = 20;
    fast.mult = 1 << 20;
    clocksource_register(&fast);
    KT_EXPECT(t, __oflux_cs == &fast);
    // Pretend the published one reads in no time: nothing slower wins.
    __oflux_cs_lat = 0;
    slow = fast;
    slow.name = "ktest-slow";
    clocksource_register(&slow);
    KT_EXPECT(t, __oflux_cs == &fast);
    clocksource_unregister(&slow);
    clocksource_unregister(&fast);
    saved.restore();
}

} // namespace

KTEST_SUITE(clocksource, KTEST_CASE(test_better_counter_takes_over), KTEST_CASE(test_equal_ratings_keep_order),
            KTEST_CASE(test_watchdog_reference_stays), KTEST_CASE(test_pipeline_publishes_suitable_counters),
            KTEST_CASE(test_slower_counter_does_not_replace), KTEST_CASE(test_unstable_demoted_at_level5),
            KTEST_CASE(test_unstable_before_registration));
// Booted with an override, better counters must not take over: apart.
KTEST_SUITE(clocksource_override, KTEST_CASE(test_boot_override));
