// Timekeeping and conversions on the 32-bit target: the widths that only
// the target shows, readers that never go back (also with the root stage
// stalled across updates), and settings refused at the 32-bit limit.
#include <tovix/clocksource.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

void test_conversions_in_32_bits(ktest *t)
{
    struct timespec ts;
    struct {
        const char *what;
        unsigned long got, want;
    } cases[] = {
        // x * 250 passes 2^32 long before the limit.
        {"clock_t_to_jiffies 64-bit", clock_t_to_jiffies(1717986899UL), 4294967247UL},
        {"clock_t_to_jiffies limit", clock_t_to_jiffies(1717986900UL), 0xffffffffUL},
        {"clock_t_to_jiffies 20000000", clock_t_to_jiffies(20000000UL), 50000000UL},
        {"jiffies_to_clock_t 64-bit", (unsigned long)jiffies_to_clock_t(0xffffffffUL), 1717986918UL},
        {"usecs at the wrap", usecs_to_jiffies(0xffffe0c1u), MAX_JIFFY_OFFSET},
        {"usecs below the wrap", usecs_to_jiffies(0xffffe0c0u), 1073740UL},
        {"msecs negative", msecs_to_jiffies(0x80000000u), MAX_JIFFY_OFFSET},
        {"timespec 1 ns", (ts = {0, 1}, timespec_to_jiffies(&ts)), 1},
        {"timespec limit", (ts = {4294967, 0}, timespec_to_jiffies(&ts)), 1073741750UL},
        {"timespec largest time_t", (ts = {0x7fffffff, 999999999}, timespec_to_jiffies(&ts)), 1073741750UL},
        {"mktime 2000", mktime(2000, 1, 1, 0, 0, 0), 946684800UL},
        {"mktime last 32-bit second", mktime(2038, 1, 19, 3, 14, 7), 0x7fffffffUL},
        {"nsecs_to_jiffies low word", nsecs_to_jiffies(4000000ULL << 32), 0},
    };
    for (const auto &c : cases)
        if (c.got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %lu != %lu", c.what, c.got, c.want);

    struct timespec sum = timespec_add_safe({0x7ffffffe, 600000000}, {1, 600000000});
    KT_EXPECT_EQ(t, sum.tv_sec, 0x7fffffff);
    struct timespec n = ns_to_timespec(-1);
    KT_EXPECT_EQ(t, n.tv_sec, -1);
    KT_EXPECT_EQ(t, n.tv_nsec, 999999999);
    struct tm tm;
    time_to_tm(0x7fffffff, 0, &tm);
    KT_EXPECT_EQ(t, tm.tm_year, 138);
    KT_EXPECT_EQ(t, tm.tm_mon, 0);
    KT_EXPECT_EQ(t, tm.tm_mday, 19);
    KT_EXPECT_EQ(t, tm.tm_hour, 3);
    KT_EXPECT_EQ(t, tm.tm_wday, 2);
}

void test_settime_limits(ktest *t)
{
    ensure_clocksources_booted();
    struct timespec saved;
    getnstimeofday(&saved);
    struct timespec bad[] = {{0x7fffffff, 0}, {-1, 0}, {0, 1000000000}, {0, -1}};
    for (auto &ts : bad)
        if (do_settimeofday(&ts) != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "do_settimeofday {%ld, %ld} accepted", ts.tv_sec, ts.tv_nsec);
    struct timespec now;
    getnstimeofday(&now);
    KT_EXPECT_EQ(t, now.tv_sec, saved.tv_sec);

    // The last second before the limit is fine.
    ktime_t mono = ktime_get();
    struct timespec edge = {0x7ffffffe, 0};
    KT_EXPECT_EQ(t, do_settimeofday(&edge), 0);
    getnstimeofday(&now);
    KT_EXPECT_EQ(t, now.tv_sec, 0x7ffffffe);
    // Decades of wall time, and the monotonic clock moved by only what
    // the calls took (however long a stalled emulator made that).
    KT_EXPECT(t, ktime_get() - mono < 60LL * NSEC_PER_SEC);
    // Injecting past the limit is refused and changes nothing.
    struct timespec one = {1, 0};
    KT_EXPECT_EQ(t, timekeeping_inject_offset(&one), -EINVAL);
    getnstimeofday(&now);
    KT_EXPECT_EQ(t, now.tv_sec, 0x7ffffffe);
    KT_EXPECT_EQ(t, do_settimeofday(&saved), 0);

    // time() and gettimeofday() from kernel buffers.
    long secs = 0;
    KT_EXPECT_EQ(t, sys_time((time_t *)&secs), secs);
    KT_EXPECT(t, secs >= saved.tv_sec);
}

void test_readers_never_go_back(ktest *t)
{
    ensure_clocksources_booted();
    static struct clocksource cs = make_tsc_clocksource("ktest-mono", 400);
    clocksource_register_khz(&cs, measure_tsc_khz());
    KT_EXPECT(t, curr_clocksource == &cs);

    ktime_t prev = ktime_get();
    struct timespec raw_prev;
    getrawmonotonic(&raw_prev);
    s64 raw_prev_ns = timespec_to_ns(&raw_prev);
    int back = 0;
    for (int i = 0; i < 100; i++) {
        // Every other round the root stage stays stalled across the
        // update, as when the tick arrives over a stalled root.
        unsigned long flags = 0;
        if (i & 1)
            local_irq_save(flags);
        tsc_wait_ns(4000000);
        update_wall_time();
        for (int k = 0; k < 20; k++) {
            ktime_t now = ktime_get();
            struct timespec raw;
            getrawmonotonic(&raw);
            s64 raw_ns = timespec_to_ns(&raw);
            if (now < prev || raw_ns < raw_prev_ns)
                back++;
            prev = now;
            raw_prev_ns = raw_ns;
        }
        if (i & 1)
            local_irq_restore(flags);
    }
    KT_EXPECT_EQ(t, back, 0);
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
}

} // namespace

// "ktest.rtc_2014": the machine's CMOS clock started at 2014-05-06
// 07:08:09 UTC (1399360089); the wall clock read from it at start-up is
// that instant plus no more than the boot's length.  First in the suite:
// the cases after it set the clock.
void test_wall_clock_starts_from_the_cmos(ktest *t)
{
    if (!ktest_cmdline_has("ktest.rtc_2014"))
        return;
    constexpr long kBootInstant = 1399360089;
    struct timespec now;
    getnstimeofday(&now);
    KT_EXPECT(t, now.tv_sec >= kBootInstant);
    KT_EXPECT(t, now.tv_sec < kBootInstant + 120);
}

KTEST_SUITE(timekeeping, KTEST_CASE(test_wall_clock_starts_from_the_cmos), KTEST_CASE(test_conversions_in_32_bits), KTEST_CASE(test_settime_limits),
            KTEST_CASE(test_readers_never_go_back));
