// The CMOS real-time clock: index port 0x70, data port 0x71.  Register
// access goes through rtc_cmos_read/rtc_cmos_write, which publish the
// register being touched in `cmos_lock` so that code running ahead of
// the root domain can tell; multi-register sequences also hold `rtc_lock`.
#pragma once

#include <tovix/spinlock.h>
#include <tovix/types.h>

#define RTC_PORT(x) (0x70 + (x))

#define RTC_SECONDS 0
#define RTC_MINUTES 2
#define RTC_HOURS 4
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_FREQ_SELECT 10
#define RTC_CONTROL 11

#define RTC_UIP 0x80     // register 10: update in progress
#define RTC_DIV_RESET2 0x70 // register 10: divider chain reset
#define RTC_SET 0x80     // register 11: updates halted
#define RTC_DM_BINARY 0x04 // register 11: binary, not BCD

struct timespec;

extern "C" {

extern volatile unsigned long cmos_lock;
extern spinlock_t rtc_lock;

unsigned char rtc_cmos_read(unsigned char addr);
void rtc_cmos_write(unsigned char val, unsigned char addr);

} // extern "C"
