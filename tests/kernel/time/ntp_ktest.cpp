// NTP on the machine: adjtimex reports in the target's 32-bit longs, and
// an inserted leap second, set through adjtimex, seen on the running
// clocks: 23:59:59 twice, TAI - UTC one more, monotonic time running on.
#include <tovix/clocksource.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/timex.h>

#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

void reset_ntp()
{
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_MICRO;
    __timekeeping_adjtimex(&tx);
}

void test_frequency_reads_back_in_32_bits(ktest *t)
{
    ensure_clocksources_booted();
    struct timex tx = {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 600L << 16;
    __timekeeping_adjtimex(&tx);
    KT_EXPECT_EQ(t, tx.freq, 32768000);
    KT_EXPECT_EQ(t, tx.tolerance, 32768000);
    tx.modes = ADJ_FREQUENCY;
    tx.freq = -(500L << 16);
    __timekeeping_adjtimex(&tx);
    KT_EXPECT_EQ(t, tx.freq, -32768000);

    tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1000000;
    __timekeeping_adjtimex(&tx);
    tx.modes = ADJ_OFFSET_SS_READ;
    __timekeeping_adjtimex(&tx);
    KT_EXPECT_EQ(t, tx.offset, 1000000);
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 0;
    __timekeeping_adjtimex(&tx);
    reset_ntp();
}

void test_inserted_leap_second(ktest *t)
{
    ensure_clocksources_booted();
    static struct clocksource cs = make_tsc_clocksource("ktest-leap", 400);
    clocksource_register_khz(&cs, measure_tsc_khz());
    KT_EXPECT(t, curr_clocksource == &cs);

    struct timespec saved;
    getnstimeofday(&saved);
    const long midnight = 86400L * 16000;
    struct timespec start = {midnight - 2, 900000000};
    do_settimeofday(&start);
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_PLL | STA_INS;
    tx.maxerror = 0;
    KT_EXPECT_EQ(t, __timekeeping_adjtimex(&tx), TIME_OK);
    s32 tai0 = timekeeping_get_tai_offset();

    // Walk 2.4 s of wall time in 4 ms ticks, noting each second shown.
    ktest_capture_begin();
    int at_m2 = 0, at_m1 = 0, at_m0 = 0, other = 0;
    ktime_t prev = ktime_get();
    ktime_t mono0 = prev;
    bool back = false;
    for (int i = 0; i < 600; i++) {
        tsc_wait_ns(4000000);
        update_wall_time();
        long s = (long)get_seconds();
        if (s == midnight - 2)
            at_m2++;
        else if (s == midnight - 1)
            at_m1++;
        else if (s == midnight)
            at_m0++;
        else
            other++;
        ktime_t now = ktime_get();
        back |= now < prev;
        prev = now;
    }
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !back);
    KT_EXPECT(t, prev - mono0 > 2300000000LL);
    KT_EXPECT(t, log && strstr(log, "Clock: inserting leap second 23:59:60 UTC"));
    KT_EXPECT_EQ(t, timekeeping_get_tai_offset(), tai0 + 1);
    // The wall clock is now a second behind the counter: 0.3 s past
    // midnight after 2.4 s from 23:59:58.9.
    struct timespec now;
    getnstimeofday(&now);
    KT_EXPECT_EQ(t, now.tv_sec, midnight);
    // Ticks seen in each second: 0.1 s of 23:59:58, then 23:59:59 twice
    // over (2 s, 500 ticks), then 00:00:00; nothing else.
    if (at_m2 < 10 || at_m2 > 30 || at_m1 < 430 || at_m1 > 510 || at_m0 < 20 || other)
        ktest_fail(t, __FILE__, __LINE__, "ticks per second: %d %d %d, other %d", at_m2, at_m1, at_m0, other);

    tx = {};
    tx.modes = ADJ_STATUS;
    __timekeeping_adjtimex(&tx);
    reset_ntp();
    do_settimeofday(&saved);
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
}

} // namespace

KTEST_SUITE(ntp, KTEST_CASE(test_frequency_reads_back_in_32_bits), KTEST_CASE(test_inserted_leap_second));
