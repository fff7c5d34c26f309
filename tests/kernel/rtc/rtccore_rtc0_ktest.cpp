// What the class does with "rtc0": the NTP write-back's rounding, the
// start-up setting of the system clock, and the alarm timers' use of the
// first wake-capable clock at suspend.  The test clock must be rtc0 and
// the first wake-capable clock, so the suite has a boot without the CMOS
// clock (see cmake/dev_rtccore_tests.cmake); it also changes the system
// time and keeps the alarm timers' clock for good.
#include "trtc.h"

#include "../capture.h"

#include <tovix/alarmtimer.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/platform_device.h>
#include <tovix/pm.h>
#include <tovix/string.h>
#include <tovix/suspend.h>
#include <tovix/timekeeping.h>

// The alarm timers' chosen clock (kernel/time/alarmtimer.cpp).
extern "C" struct rtc_device *alarmtimer_get_rtcdev(void);


namespace {

constexpr unsigned long NOON = trtc_secs(2030, 1, 1, 12, 0, 0);

void ntp_write_rounds_to_the_nearest_second(ktest *t)
{
    KT_EXPECT(t, rtc_class_open("rtc0") == nullptr);
    struct timespec now = {(long)NOON, 0};
    KT_EXPECT_EQ(t, rtc_set_ntp_time(now), -ENODEV); // no rtc0 yet

    const struct {
        enum trtc_kind kind;
        long nsec;
        int expect;
        unsigned long written;
    } rows[] = {
        {TRTC_FULL, 0, 0, NOON},
        {TRTC_FULL, 499999999, 0, NOON},
        {TRTC_FULL, 500000000, 0, NOON + 1},
        {TRTC_FULL, 999999999, 0, NOON + 1},
        {TRTC_MMSS_ONLY, 500000000, 0, NOON + 1},
        {TRTC_READ_ONLY, 0, -ENODEV, 0},
    };
    for (const auto &row : rows) {
        struct trtc *c = trtc_create(row.kind, 0);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            continue;
        KT_EXPECT_EQ(t, c->rtc->id, 0);
        now.tv_nsec = row.nsec;
        KT_EXPECT_EQ(t, rtc_set_ntp_time(now), row.expect);
        KT_EXPECT_EQ(t, c->secs, row.expect ? 0 : row.written);
        trtc_destroy(c);
    }
}

void hctosys_sets_the_middle_of_the_second(ktest *t)
{
    const struct {
        const char *what;
        int read_error, bogus_year;
        int expect;
        const char *log;
    } rows[] = {
        {"unreadable", -EIO, 0, -EIO, "hctosys: unable to read the hardware clock\n"},
        {"before 1970", 0, 69, -EINVAL, "hctosys: invalid date/time\n"},
        {"good", 0, 0, 0, "setting system clock to 2030-01-01 12:00:00 UTC (1893499200)\n"},
    };
    {
        ktest_util::capture cap;
        KT_EXPECT_EQ(t, rtc_hctosys(), -ENODEV);
        KT_EXPECT(t, strstr(cap.finish(), "unable to open rtc device (rtc0)\n") != nullptr);
        KT_EXPECT_EQ(t, rtc_hctosys_ret, -ENODEV);
    }
    for (const auto &row : rows) {
        struct trtc *c = trtc_create(TRTC_FULL, NOON);
        KT_EXPECT(t, c != nullptr);
        if (!c)
            continue;
        c->read_error = row.read_error;
        c->bogus_year = row.bogus_year;
        ktest_util::capture cap;
        int err = rtc_hctosys();
        const char *log = cap.finish();
        struct timespec after;
        getnstimeofday(&after);
        if (err != row.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", row.what, err, row.expect);
        KT_EXPECT_EQ(t, rtc_hctosys_ret, row.expect);
        if (!strstr(log, row.log))
            ktest_fail(t, __FILE__, __LINE__, "%s: no \"%s\" in \"%s\"", row.what, row.log, log);
        if (!row.expect) {
            // Set to 12:00:00.5, and running on from there (an hour is
            // only the bound that means "hung").
            s64 ns = timespec_to_ns(&after) - ((s64)NOON * 1000000000LL + 500000000LL);
            KT_EXPECT(t, ns >= 0);
            KT_EXPECT(t, ns < 3600LL * 1000000000LL);
        }
        trtc_destroy(c);
    }
}

// The time slept so far, as timekeeping keeps it.
ktime_t boot_offset(void)
{
    ktime_t real, boot, tai;
    ktime_get_update_offsets(&real, &boot, &tai);
    return boot;
}

// The class's own sleep accounting on rtc0, for a machine whose
// timekeeping has no battery-backed clock of its own (this one has: the
// case switches that off while it runs).
void sleep_time_is_measured_on_rtc0(ktest *t)
{
    struct trtc *c = trtc_create(TRTC_FULL, NOON);
    KT_EXPECT(t, c != nullptr);
    if (!c)
        return;
    KT_EXPECT_EQ(t, c->rtc->id, 0);
    const struct dev_pm_ops *pm = rtc_class->pm;
    KT_EXPECT(t, pm && pm->suspend && pm->resume);
    if (!pm || !pm->suspend || !pm->resume) {
        trtc_destroy(c);
        return;
    }
    bool had_persistent = persistent_clock_exist;
    persistent_clock_exist = false;
    struct device *dev = &c->rtc->dev;

    const struct {
        const char *what;
        long rtc_step;  // how far the clock moves while "asleep"
        int bogus_year; // the clock reads this year on resume
        int hctosys_ret;
        bool injected;
    } rows[] = {
        {"slept", 100, 0, 0, true},
        {"time travel", -100, 0, -ENODEV, false},
        {"bogus", 100, 69, -ENODEV, false},
    };
    for (const auto &row : rows) {
        c->secs = NOON + 1000;
        c->bogus_year = 0;
        rtc_hctosys_ret = 12345;
        ktime_t offset = boot_offset();
        KT_EXPECT_EQ(t, pm->suspend(dev), 0);
        c->secs = (unsigned long)((long)c->secs + row.rtc_step);
        c->bogus_year = row.bogus_year;
        KT_EXPECT_EQ(t, pm->resume(dev), 0);
        ktime_t injected = ktime_sub(boot_offset(), offset);
        if (rtc_hctosys_ret != row.hctosys_ret)
            ktest_fail(t, __FILE__, __LINE__, "%s: hctosys %d, expected %d", row.what, rtc_hctosys_ret,
                       row.hctosys_ret);
        if (row.injected) {
            // 100 s of clock less the little the system clock ran meanwhile.
            KT_EXPECT(t, injected <= ktime_set(100, 0));
            KT_EXPECT(t, injected > ktime_set(50, 0));
        } else {
            KT_EXPECT_EQ(t, injected, 0);
        }
    }
    c->bogus_year = 0;

    // Clocks other than rtc0 are not measured.
    struct trtc *other = trtc_create(TRTC_FULL, NOON);
    if (other) {
        rtc_hctosys_ret = 12345;
        KT_EXPECT_EQ(t, pm->resume(&other->rtc->dev), 0);
        KT_EXPECT_EQ(t, rtc_hctosys_ret, 12345);
        trtc_destroy(other);
    }
    persistent_clock_exist = had_persistent;
    // With timekeeping's own clock the class leaves sleep alone.
    if (had_persistent) {
        rtc_hctosys_ret = 12345;
        KT_EXPECT_EQ(t, pm->resume(dev), 0);
        KT_EXPECT_EQ(t, rtc_hctosys_ret, 12345);
    }
    rtc_hctosys_ret = 0;
    trtc_destroy(c);
}

struct counted_alarm {
    struct alarm alarm;
    int fired;
};

enum alarmtimer_restart count_alarm(struct alarm *a, ktime_t)
{
    container_of(a, counted_alarm, alarm)->fired++;
    return ALARMTIMER_NORESTART;
}

// The alarm timers' suspend callback, as the power-management core calls it.
int alarmtimer_suspend_now(struct device *dev) { return dev->driver->pm->suspend(dev); }

void alarm_timers_program_the_wake_clock_at_suspend(ktest *t)
{
    // The first clock that holds an alarm and may wake the machine is the
    // alarm timers' for good; one that cannot wake is passed over.
    struct trtc *sleepy = trtc_create(TRTC_FULL, NOON);
    KT_EXPECT(t, sleepy && alarmtimer_get_rtcdev() == nullptr);
    struct trtc *c = trtc_create(TRTC_FULL, NOON, true);
    KT_EXPECT(t, c != nullptr);
    trtc_destroy(sleepy);
    if (!c)
        return;
    KT_EXPECT(t, alarmtimer_get_rtcdev() == c->rtc);
    struct trtc *second = trtc_create(TRTC_FULL, NOON, true);
    KT_EXPECT(t, alarmtimer_get_rtcdev() == c->rtc);
    trtc_destroy(second);

    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "alarmtimer");
    KT_EXPECT(t, dev && dev->driver && dev->driver->pm && dev->driver->pm->suspend);
    if (!dev || !dev->driver || !dev->driver->pm || !dev->driver->pm->suspend)
        return;

    // No alarm timer: nothing to program.
    KT_EXPECT_EQ(t, alarmtimer_suspend_now(dev), 0);
    KT_EXPECT_EQ(t, c->set_alarm_calls, 0);

    // An alarm 60 s ahead: the clock's alarm goes 60 s past the clock's
    // own time (less whatever passed since the start, never more).
    counted_alarm far = {};
    alarm_init(&far.alarm, ALARM_REALTIME, count_alarm);
    alarm_start(&far.alarm, ktime_add(ktime_get_real(), ktime_set(60, 0)));
    for (int round = 0; round < 2; round++) {
        KT_EXPECT_EQ(t, alarmtimer_suspend_now(dev), 0);
        KT_EXPECT(t, c->hw_alarm.enabled);
        unsigned long alarm = trtc_alarm_secs(c);
        KT_EXPECT(t, alarm <= NOON + 60);
        KT_EXPECT(t, alarm > NOON + 2);
        // The alarm timers own one queued timer, re-armed each time.
        struct timerqueue_node *next = timerqueue_getnext(&c->rtc->timerqueue);
        KT_EXPECT(t, next && !timerqueue_iterate_next(next));
    }

    // One due within 2 s refuses the suspend and leaves the clock alone.
    // Should the host stall the test until that alarm has fired, the try
    // does not count and is made again.
    counted_alarm near = {};
    alarm_init(&near.alarm, ALARM_BOOTTIME, count_alarm);
    bool tried = false;
    for (int attempt = 0; attempt < 10 && !tried; attempt++) {
        near.fired = 0;
        alarm_start(&near.alarm, ktime_add(ktime_get_boottime(), ktime_set(1, 500000000)));
        int calls = c->set_alarm_calls;
        int err = alarmtimer_suspend_now(dev);
        alarm_cancel(&near.alarm);
        if (near.fired)
            continue;
        tried = true;
        KT_EXPECT_EQ(t, err, -EBUSY);
        KT_EXPECT_EQ(t, c->set_alarm_calls, calls);
    }
    KT_EXPECT(t, tried);

    // The same through the whole sleep path: "mem" is refused with the
    // callback's -EBUSY.  The test level stops a suspend that was not
    // refused (the alarm fired first on a stalled host) once the devices
    // are down, so the machine never really sleeps here; that try is made
    // again.
    int level = pm_test_level;
    pm_test_level = TEST_DEVICES;
    tried = false;
    for (int attempt = 0; attempt < 5 && !tried; attempt++) {
        near.fired = 0;
        alarm_start(&near.alarm, ktime_add(ktime_get_boottime(), ktime_set(1, 500000000)));
        int calls = c->set_alarm_calls;
        int err = pm_suspend(PM_SUSPEND_MEM);
        alarm_cancel(&near.alarm);
        if (near.fired && err != -EBUSY)
            continue;
        tried = true;
        KT_EXPECT_EQ(t, err, -EBUSY);
        KT_EXPECT_EQ(t, c->set_alarm_calls, calls);
    }
    KT_EXPECT(t, tried);
    pm_test_level = level;

    // A device whose time cannot be read cannot be programmed: the suspend
    // is refused with its error.
    c->read_error = -EIO;
    KT_EXPECT_EQ(t, alarmtimer_suspend_now(dev), -EIO);
    c->read_error = 0;
    alarm_cancel(&far.alarm);
    KT_EXPECT_EQ(t, far.fired, 0);
    put_device(dev);
    // The clock stays registered: the alarm timers keep it.
}

} // namespace

KTEST_SUITE(dev_rtccore, KTEST_CASE(ntp_write_rounds_to_the_nearest_second),
            KTEST_CASE(hctosys_sets_the_middle_of_the_second), KTEST_CASE(sleep_time_is_measured_on_rtc0),
            KTEST_CASE(alarm_timers_program_the_wake_clock_at_suspend));
