// The test clock: a real-time clock of ours in memory, registered through
// the RTC class like any driver, with knobs for the hardware it lacks.
// Its time stands still unless a test moves it, so every expiry and every
// alarm comparison is exact.
#pragma once

#include <tovix/rtc.h>

struct platform_device;

// Which slots the clock's operations table fills.
enum trtc_kind {
    TRTC_FULL,      // time, alarm, alarm interrupt enable
    TRTC_NO_ALARM,  // time only: no read_alarm, set_alarm, alarm_irq_enable
    TRTC_MMSS_ONLY, // read_time and set_mmss, no set_time
    TRTC_READ_ONLY, // read_time only
};

struct trtc {
    struct platform_device *pdev;
    struct rtc_device *rtc;
    enum trtc_kind kind;
    // The hardware.
    unsigned long secs;   // the clock's time, seconds since 1970
    int read_error;       // non-zero: read_time fails with it
    int bogus_year;       // non-zero: read_time reports this tm_year instead
    struct rtc_wkalrm hw_alarm; // as set_alarm left it (or preset for registration)
    bool alarm_irq;       // the alarm interrupt's enable bit
    // What the class asked of it.
    int set_time_calls;
    int set_mmss_calls;
    int set_alarm_calls;
    int alarm_irq_calls;
    unsigned long last_mmss;
};

// Registers a clock; `wake` makes its parent device able to wake the
// machine.  `hw_alarm`, if given, is what the hardware holds at
// registration.  NULL on failure.
struct trtc *trtc_create(enum trtc_kind kind, unsigned long secs, bool wake = false,
                         const struct rtc_wkalrm *hw_alarm = nullptr);
// Registration's result when it failed (trtc_create gave NULL).
int trtc_last_error(void);
// Unregisters the clock (if still registered) and frees the test state.
void trtc_destroy(struct trtc *t);
// Only unregisters: the state stays for the test to inspect.
void trtc_unregister(struct trtc *t);
// Moves the clock and raises its interrupt; returns once the class's queue
// work has run.
void trtc_fire(struct trtc *t, unsigned long secs);
// The seconds of the hardware alarm.
unsigned long trtc_alarm_secs(const struct trtc *t);
// Seconds since 1970 of Y-M-D h:m:s (month 1-12), by the Gregorian day
// count, for writing expected times as dates.
constexpr unsigned long trtc_secs(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour,
                                  unsigned int min, unsigned int sec)
{
    if (mon <= 2) {
        mon += 12;
        year -= 1;
    }
    unsigned long days = year * 365 + year / 4 - year / 100 + year / 400 + (153 * (mon - 3) + 2) / 5 + day - 1 - 719468;
    return ((days * 24 + hour) * 60 + min) * 60 + sec;
}
static_assert(trtc_secs(1970, 1, 1, 0, 0, 0) == 0);
static_assert(trtc_secs(2000, 2, 29, 0, 0, 0) == 951782400);
static_assert(trtc_secs(2038, 1, 19, 3, 14, 8) == 2147483648ul);
