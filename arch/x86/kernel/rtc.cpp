// The CMOS real-time clock: serialised register access and the persistent
// clock that timekeeping reads at boot and NTP writes back.  The clock is
// BCD and 24-hour; without the ACPI FADT there is no century register, so
// years are 2000 + the year register.
#include <tovix/bcd.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/bug.h>
#include <tovix/x86/io.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/time.h>
#include <tovix/x86/x86_init.h>

#include <tovix/time.h>
#include <tovix/timekeeping.h>

extern "C" {

volatile unsigned long cmos_lock;
DEFINE_SPINLOCK(rtc_lock);
}

namespace {

// Take `cmos_lock` for register `addr`, publishing which CPU holds it.
void lock_cmos(unsigned char addr)
{
    unsigned long val = ((unsigned long)(raw_smp_processor_id() + 1) << 8) | addr;
    for (;;) {
        while (cmos_lock)
            __asm__ __volatile__("pause" ::: "memory");
        if (__sync_bool_compare_and_swap(&cmos_lock, 0ul, val))
            return;
    }
}

void unlock_cmos(void) { __atomic_store_n(&cmos_lock, 0ul, __ATOMIC_RELEASE); }

// Seconds since 1970 to a UTC date; years before 1970 never occur here.
struct rtc_date {
    unsigned int year, mon, day, hour, min, sec; // mon 1-12
};

bool is_leap(unsigned int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

rtc_date seconds_to_date(unsigned long secs)
{
    static constexpr unsigned char mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    rtc_date d;
    unsigned long days = secs / 86400, rem = secs % 86400;
    d.hour = rem / 3600;
    d.min = rem % 3600 / 60;
    d.sec = rem % 60;
    d.year = 1970;
    while (days >= (is_leap(d.year) ? 366u : 365u))
        days -= is_leap(d.year++) ? 366 : 365;
    d.mon = 1;
    for (int m = 0; m < 12; m++) {
        unsigned int len = mdays[m] + (m == 1 && is_leap(d.year));
        if (days < len)
            break;
        days -= len;
        d.mon++;
    }
    d.day = days + 1;
    return d;
}

} // namespace

extern "C" {

unsigned char rtc_cmos_read(unsigned char addr)
{
    unsigned long flags = arch_local_irq_save();
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    unsigned char val = inb(RTC_PORT(1));
    unlock_cmos();
    arch_local_irq_restore(flags);
    return val;
}

void rtc_cmos_write(unsigned char val, unsigned char addr)
{
    unsigned long flags = arch_local_irq_save();
    lock_cmos(addr);
    outb(addr, RTC_PORT(0));
    outb(val, RTC_PORT(1));
    unlock_cmos();
    arch_local_irq_restore(flags);
}

void mach_get_cmos_time(struct timespec *now)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    // The clock updates once a second; the registers are torn meanwhile.
    while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
        __asm__ __volatile__("pause" ::: "memory");
    unsigned int sec = rtc_cmos_read(RTC_SECONDS);
    unsigned int min = rtc_cmos_read(RTC_MINUTES);
    unsigned int hour = rtc_cmos_read(RTC_HOURS);
    unsigned int day = rtc_cmos_read(RTC_DAY_OF_MONTH);
    unsigned int mon = rtc_cmos_read(RTC_MONTH);
    unsigned int year = rtc_cmos_read(RTC_YEAR);
    // The century register is named by the ACPI FADT, which is not read yet.
    unsigned char control = rtc_cmos_read(RTC_CONTROL);
    spin_unlock_irqrestore(&rtc_lock, flags);

    WARN_ONCE(control & RTC_DM_BINARY, "CMOS clock in binary mode\n");
    sec = _bcd2bin(sec);
    min = _bcd2bin(min);
    hour = _bcd2bin(hour);
    day = _bcd2bin(day);
    mon = _bcd2bin(mon);
    year = _bcd2bin(year) + 2000;
    now->tv_sec = (long)mktime(year, mon, day, hour, min, sec);
    now->tv_nsec = 0;
}

int mach_set_rtc_mmss(const struct timespec *now)
{
    unsigned long nowtime = (unsigned long)now->tv_sec;
    rtc_date d = seconds_to_date(nowtime);
    // The year register holds two digits: 2000-2069 is all it can say
    // without a century register.
    if (d.year - 1900 > 169) {
        pr_err("%s: RTC write failed with error %d\n", __func__, -EINVAL);
        return -EINVAL;
    }

    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    unsigned char save_control = rtc_cmos_read(RTC_CONTROL);
    rtc_cmos_write(save_control | RTC_SET, RTC_CONTROL);
    unsigned char save_freq_select = rtc_cmos_read(RTC_FREQ_SELECT);
    rtc_cmos_write(save_freq_select | RTC_DIV_RESET2, RTC_FREQ_SELECT);
    rtc_cmos_write(_bin2bcd(d.year % 100), RTC_YEAR);
    rtc_cmos_write(_bin2bcd(d.mon), RTC_MONTH);
    rtc_cmos_write(_bin2bcd(d.day), RTC_DAY_OF_MONTH);
    rtc_cmos_write(_bin2bcd(d.hour), RTC_HOURS);
    rtc_cmos_write(_bin2bcd(d.min), RTC_MINUTES);
    rtc_cmos_write(_bin2bcd(d.sec), RTC_SECONDS);
    rtc_cmos_write(save_control, RTC_CONTROL);
    rtc_cmos_write(save_freq_select, RTC_FREQ_SELECT);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return 0;
}

void read_persistent_clock(struct timespec *ts) { x86_platform.get_wallclock(ts); }

int update_persistent_clock(struct timespec now) { return x86_platform.set_wallclock(&now); }

} // extern "C"
