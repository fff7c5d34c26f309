// NTP on the machine: adjtimex reports in the target's 32-bit longs, and
// an inserted leap second, set through adjtimex, seen on the running
// clocks: 23:59:59 twice, TAI - UTC one more, monotonic time running on.
#include <tovix/capability.h>
#include <tovix/clocksource.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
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

    // Walk wall time in 4 ms steps until 00:00:00 has been seen a while.
    // The emulator may stall between steps, so what is checked is what
    // stays exact across a stall: the wall clock against the monotonic
    // one at the first update showing 23:59:59 and the first showing
    // 00:00:00, which must be exactly a second further apart.
    ktest_capture_begin();
    struct timespec first_m1 = {}, first_m0 = {};
    ktime_t mono_m1 = 0, mono_m0 = 0;
    bool back = false, repeated = false, other = false;
    long last_sec = midnight - 2, last_nsec = 0;
    ktime_t prev = ktime_get();
    ktime_t mono0 = prev;
    int after_midnight = 0;
    for (int i = 0; i < 2000 && after_midnight < 25; i++) {
        tsc_wait_ns(4000000);
        update_wall_time();
        // The times of the last update: a fine read may run past the
        // second that the next update will repeat.
        struct timespec w = current_kernel_time();
        struct timespec m = get_monotonic_coarse();
        ktime_t now = ktime_get();
        if (w.tv_sec == midnight - 1 && !mono_m1) {
            first_m1 = w;
            mono_m1 = timespec_to_ns(&m);
        } else if (w.tv_sec == midnight && !mono_m0) {
            first_m0 = w;
            mono_m0 = timespec_to_ns(&m);
        }
        if (w.tv_sec == midnight - 1 && last_sec == midnight - 1 && w.tv_nsec < last_nsec)
            repeated = true;
        if (w.tv_sec < midnight - 2 || w.tv_sec > midnight + 1 || w.tv_sec < last_sec)
            other = true;
        after_midnight += w.tv_sec >= midnight;
        last_sec = w.tv_sec;
        last_nsec = w.tv_nsec;
        back |= now < prev;
        prev = now;
    }
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !back);
    KT_EXPECT(t, prev - mono0 > 2000000000LL);
    KT_EXPECT(t, log && strstr(log, "Clock: inserting leap second 23:59:60 UTC"));
    KT_EXPECT_EQ(t, timekeeping_get_tai_offset(), tai0 + 1);
    KT_EXPECT(t, repeated);
    KT_EXPECT(t, !other);
    KT_EXPECT(t, mono_m1 && mono_m0);
    s64 wall_span = timespec_to_ns(&first_m0) - timespec_to_ns(&first_m1);
    s64 mono_span = mono_m0 - mono_m1;
    if (mono_span - wall_span != 1000000000LL)
        ktest_fail(t, __FILE__, __LINE__, "23:59:59 to 00:00:00: %lld ns of wall time, %lld ns of monotonic time",
                   wall_span, mono_span);

    tx = {};
    tx.modes = ADJ_STATUS;
    __timekeeping_adjtimex(&tx);
    reset_ntp();
    do_settimeofday(&saved);
    KT_EXPECT_EQ(t, clocksource_unregister(&cs), 0);
}

// adjtimex as callers reach it: permission and range checks come before any
// change, and a refused request leaves the clock as it was.
void test_adjtimex_checks_requests_first(ktest *t)
{
    ensure_clocksources_booted();
    struct timex tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = STA_UNSYNC;
    KT_EXPECT_EQ(t, do_adjtimex(&tx), TIME_ERROR);

    struct cred *plain = prepare_creds();
    cap_lower(plain->cap_effective, CAP_SYS_TIME);
    struct {
        bool privileged;
        unsigned int modes;
        long tick;
        long usec;
        int result;
    } cases[] = {
        {false, 0, 0, 0, TIME_ERROR},
        {false, ADJ_FREQUENCY, 0, 0, -EPERM},
        {false, ADJ_OFFSET_SS_READ, 0, 0, TIME_ERROR},
        {false, ADJ_OFFSET_SINGLESHOT, 0, 0, -EPERM},
        {false, ADJ_SETOFFSET, 0, 0, -EPERM},
        {true, ADJ_ADJTIME, 0, 0, -EINVAL},
        {true, ADJ_TICK, 8999, 0, -EINVAL},
        {true, ADJ_TICK, 11001, 0, -EINVAL},
        {true, ADJ_SETOFFSET, 0, 1000000, -EINVAL},
        {true, ADJ_SETOFFSET, 0, -1, -EINVAL},
        {true, ADJ_SETOFFSET | ADJ_NANO, 0, 1000000000, -EINVAL},
        // 4295000 µs wraps to 32704 ns in 32 bits.
        {true, ADJ_SETOFFSET, 0, 4295000, -EINVAL},
    };
    for (auto &c : cases) {
        const struct cred *saved = c.privileged ? nullptr : override_creds(plain);
        tx = {};
        tx.modes = c.modes;
        tx.tick = c.tick;
        tx.time.tv_usec = c.usec;
        int got = do_adjtimex(&tx);
        if (saved)
            revert_creds(saved);
        if (got != c.result)
            ktest_fail(t, __FILE__, __LINE__, "modes %#x tick %ld usec %ld: %d, want %d", c.modes, c.tick, c.usec,
                       got, c.result);
    }
    put_cred(plain);
    tx = {};
    do_adjtimex(&tx);
    KT_EXPECT_EQ(t, tx.tick, 10000);
    KT_EXPECT_EQ(t, tx.freq, 0);

    // A set offset moves the wall clock and back.
    struct timespec before, after;
    getnstimeofday(&before);
    tx = {};
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_sec = 5;
    KT_EXPECT_EQ(t, do_adjtimex(&tx), TIME_ERROR);
    getnstimeofday(&after);
    s64 moved = timespec_to_ns(&after) - timespec_to_ns(&before);
    KT_EXPECT(t, moved >= 5000000000LL && moved < 5500000000LL);
    tx.modes = ADJ_SETOFFSET;
    tx.time.tv_sec = -5;
    tx.time.tv_usec = 0;
    KT_EXPECT_EQ(t, do_adjtimex(&tx), TIME_ERROR);
    reset_ntp();
}

} // namespace

KTEST_SUITE(ntp, KTEST_CASE(test_frequency_reads_back_in_32_bits), KTEST_CASE(test_inserted_leap_second),
            KTEST_CASE(test_adjtimex_checks_requests_first));
