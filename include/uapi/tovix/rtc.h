// The real-time clock's user interface: the records /dev/rtcN exchanges,
// its ioctl commands and the event word a read returns.  Every layout here
// is part of the user ABI (fixed widths, 32-bit user pointers).
#pragma once

#include <tovix/types.h>

// Broken-down calendar time, UTC by convention of the callers: nine 32-bit
// signed fields in this order.  Fields a clock's alarm hardware cannot
// match may read as -1.
struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday; // 1-31
    int tm_mon;  // 0-11
    int tm_year; // years since 1900
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};
static_assert(sizeof(struct rtc_time) == 36);

// A wake alarm: whether it is armed, whether it has fired unseen, and when.
struct rtc_wkalrm {
    u8 enabled;
    u8 pending;
    struct rtc_time time; // aligned to 4 bytes
};
static_assert(sizeof(struct rtc_wkalrm) == 40);
static_assert(__builtin_offsetof(struct rtc_wkalrm, pending) == 1);
static_assert(__builtin_offsetof(struct rtc_wkalrm, time) == 4);

// The event word a read of /dev/rtcN returns (32 bits): flags in the low
// byte, the number of events since the last read from bit 8 up.
constexpr unsigned int RTC_EVENT_ANY = 0x80;
constexpr unsigned int RTC_EVENT_PERIODIC = 0x40;
constexpr unsigned int RTC_EVENT_ALARM = 0x20;
constexpr unsigned int RTC_EVENT_UPDATE = 0x10;
constexpr unsigned int RTC_EVENT_FLAGS = 0xff;
constexpr unsigned int RTC_EVENT_COUNT_SHIFT = 8;

// ioctl commands of /dev/rtcN (type 'p').  Every other command goes to the
// clock driver's own ioctl, or gives -ENOTTY.
constexpr unsigned int RTC_REQ_ALARM_ON = 0x7001;    // alarm events on
constexpr unsigned int RTC_REQ_ALARM_OFF = 0x7002;   // alarm events off
constexpr unsigned int RTC_REQ_UPDATE_ON = 0x7003;   // once-per-second events on
constexpr unsigned int RTC_REQ_UPDATE_OFF = 0x7004;  // once-per-second events off
constexpr unsigned int RTC_REQ_PERIODIC_ON = 0x7005; // periodic events on
constexpr unsigned int RTC_REQ_PERIODIC_OFF = 0x7006;
constexpr unsigned int RTC_REQ_SET_ALARM_TIME = 0x40247007;  // struct rtc_time in: time of day, within 24 h
constexpr unsigned int RTC_REQ_READ_ALARM_TIME = 0x80247008; // struct rtc_time out
constexpr unsigned int RTC_REQ_READ_TIME = 0x80247009;       // struct rtc_time out
constexpr unsigned int RTC_REQ_SET_TIME = 0x4024700a;        // struct rtc_time in; CAP_SYS_TIME
constexpr unsigned int RTC_REQ_READ_FREQ = 0x8004700b;       // u32 out: periodic frequency in Hz
constexpr unsigned int RTC_REQ_SET_FREQ = 0x4004700c;        // frequency by value
constexpr unsigned int RTC_REQ_SET_EPOCH = 0x4004700e;       // by value, to the driver; CAP_SYS_TIME
constexpr unsigned int RTC_REQ_SET_WAKE_ALARM = 0x4028700f;  // struct rtc_wkalrm in
constexpr unsigned int RTC_REQ_READ_WAKE_ALARM = 0x80287010; // struct rtc_wkalrm out

// The periodic frequency range, and the highest frequency an unprivileged
// user may pick until max_user_freq is changed.
constexpr int RTC_FREQ_MIN = 1;
constexpr int RTC_FREQ_MAX = 8192;
constexpr int RTC_DEFAULT_MAX_USER_FREQ = 64;
