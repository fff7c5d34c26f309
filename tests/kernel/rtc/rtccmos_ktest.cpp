// The CMOS clock bound as rtc0: its two-digit years, the alarm fields'
// wildcards, the NVRAM file's refusals and the clock registers hidden in
// it, the boards whose alarm must stay still, and an alarm interrupt
// arriving (from the HPET's emulation, or from IRQ 8 under -no-hpet).
// It rewrites the clock's date and NVRAM, so it has boots of its own
// (cmake/dev_rtccmos_tests.cmake); each case puts back what it changed.
#include "../capture.h"

#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/mc146818rtc.h>
#include <tovix/rtc.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/timer.h>

namespace {

u8 reg(u8 index)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    u8 v = rtc_cmos_read(index);
    spin_unlock_irqrestore(&rtc_lock, flags);
    return v;
}

void set_reg(u8 index, u8 v)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc_lock, flags);
    rtc_cmos_write(v, index);
    spin_unlock_irqrestore(&rtc_lock, flags);
}

struct rtc_device *rtc0(ktest *t)
{
    KT_EXPECT(t, cmos_rtc.dev != nullptr && cmos_rtc.rtc != nullptr);
    if (!cmos_rtc.rtc)
        return nullptr;
    KT_EXPECT_EQ(t, cmos_rtc.rtc->id, 0);
    return cmos_rtc.rtc;
}

// QEMU's board: the FADT names the century register and no alarm
// registers beyond the time of day.
void the_board_is_what_the_firmware_says(ktest *t)
{
    if (!rtc0(t))
        return;
    KT_EXPECT_EQ(t, cmos_rtc.century, 0x32);
    KT_EXPECT_EQ(t, cmos_rtc.day_alrm, 0);
    KT_EXPECT_EQ(t, cmos_rtc.mon_alrm, 0);
    KT_EXPECT_EQ(t, cmos_rtc.irq, 8);
    KT_EXPECT(t, cmos_rtc.wake_on != nullptr && cmos_rtc.wake_off != nullptr);
    KT_EXPECT_EQ(t, (long)cmos_nvram_attr.size, 242L);
    KT_EXPECT_STREQ(t, cmos_rtc.iomem->name, "rtc0");
    // Register A: 32.768 kHz base, 1024 Hz periodic rate.
    KT_EXPECT_EQ(t, reg(RTC_FREQ_SELECT) & 0x7f, 0x26);
    KT_EXPECT_EQ(t, cmos_rtc.rtc->irq_freq, 1024);
    KT_EXPECT(t, reg(RTC_CONTROL) & RTC_24H);
}

// The year register holds two BCD digits: 70-99 are 1970-1999, 00-69 are
// 2000-2069, and nothing later can be written.
void years_live_in_two_digits(ktest *t)
{
    struct rtc_device *rtc = rtc0(t);
    if (!rtc)
        return;
    struct rtc_time saved;
    KT_EXPECT_EQ(t, rtc_read_time(rtc, &saved), 0);

    const struct {
        int year, mon, mday; // tm_year, tm_mon
        int expect;
        u8 reg_year, reg_mon; // what the registers then hold
    } rows[] = {
        {169, 11, 31, 0, 0x69, 0x12}, // 2069-12-31: the last year that fits
        {170, 0, 1, -EINVAL, 0, 0},   // 2070-01-01
        {255, 0, 1, -EINVAL, 0, 0},
        {70, 0, 1, 0, 0x70, 0x01},    // 1970
        {99, 5, 15, 0, 0x99, 0x06},
        {100, 1, 29, 0, 0x00, 0x02},  // 2000
        {130, 0, 1, 0, 0x30, 0x01},
    };
    for (const auto &row : rows) {
        // Noon keeps the date from rolling over while it is checked.
        struct rtc_time tm = {0, 0, 12, row.mday, row.mon, row.year, 0, 0, 0};
        // A refused year leaves the registers as they were.
        u8 before = reg(RTC_YEAR);
        KT_EXPECT_EQ(t, rtc_set_time(rtc, &tm), row.expect);
        if (row.expect) {
            KT_EXPECT_EQ(t, reg(RTC_YEAR), before);
            continue;
        }
        KT_EXPECT_EQ(t, reg(RTC_YEAR), row.reg_year);
        KT_EXPECT_EQ(t, reg(RTC_MONTH), row.reg_mon);
        struct rtc_time back;
        KT_EXPECT_EQ(t, rtc_read_time(rtc, &back), 0);
        KT_EXPECT_EQ(t, back.tm_year, row.year);
        KT_EXPECT_EQ(t, back.tm_mon, row.mon);
        KT_EXPECT_EQ(t, back.tm_mday, row.mday);
        KT_EXPECT_EQ(t, back.tm_hour, 12);
    }

    // The raw registers the firmware may leave: 69 and 70 straddle the
    // century.
    const struct {
        u8 reg_year;
        int tm_year;
    } raw[] = {{0x69, 169}, {0x70, 70}, {0x00, 100}, {0x99, 99}};
    for (const auto &r : raw) {
        set_reg(RTC_YEAR, r.reg_year);
        struct rtc_time back;
        KT_EXPECT_EQ(t, cmos_rtc_ops.read_time(cmos_rtc.dev, &back), 0);
        KT_EXPECT_EQ(t, back.tm_year, r.tm_year);
        KT_EXPECT_EQ(t, back.tm_wday, 0);
        KT_EXPECT_EQ(t, back.tm_yday, 0);
    }
    KT_EXPECT_EQ(t, rtc_set_time(rtc, &saved), 0);
}

// Firmware may leave anything in the alarm registers: a value that is not
// BCD below its field's limit is a wildcard, read as -1 and written as 0xff.
void alarm_fields_and_their_wildcards(ktest *t)
{
    if (!rtc0(t))
        return;
    struct device *dev = cmos_rtc.dev;
    const u8 save[3] = {reg(RTC_SECONDS_ALARM), reg(RTC_MINUTES_ALARM), reg(RTC_HOURS_ALARM)};
    const u8 save_b = reg(RTC_CONTROL);

    const struct {
        u8 sec, min, hour;
        int tm_sec, tm_min, tm_hour;
    } reads[] = {
        {0x30, 0x15, 0xff, 30, 15, -1}, // the hours byte firmware sets
        {0x59, 0x59, 0x23, 59, 59, 23},
        {0x60, 0x5a, 0x24, -1, -1, -1}, // at the limit; not BCD
        {0x00, 0x00, 0x00, 0, 0, 0},
        {0xff, 0xff, 0x1f, -1, -1, -1},
    };
    for (const auto &r : reads) {
        set_reg(RTC_SECONDS_ALARM, r.sec);
        set_reg(RTC_MINUTES_ALARM, r.min);
        set_reg(RTC_HOURS_ALARM, r.hour);
        struct rtc_wkalrm a;
        KT_EXPECT_EQ(t, cmos_rtc_ops.read_alarm(dev, &a), 0);
        KT_EXPECT_EQ(t, a.time.tm_sec, r.tm_sec);
        KT_EXPECT_EQ(t, a.time.tm_min, r.tm_min);
        KT_EXPECT_EQ(t, a.time.tm_hour, r.tm_hour);
        // No day or month alarm register on this board; no year ever.
        KT_EXPECT_EQ(t, a.time.tm_mday, -1);
        KT_EXPECT_EQ(t, a.time.tm_mon, -1);
        KT_EXPECT_EQ(t, a.time.tm_year, -1);
        KT_EXPECT_EQ(t, a.enabled, (save_b & RTC_AIE) ? 1 : 0);
        KT_EXPECT_EQ(t, a.pending, 0);
    }

    const struct {
        int tm_sec, tm_min, tm_hour;
        u8 sec, min, hour;
    } writes[] = {
        {5, 4, 3, 0x05, 0x04, 0x03},
        {59, 59, 23, 0x59, 0x59, 0x23},
        {60, -1, 24, 0xff, 0xff, 0xff},
        {-1, 0, -1, 0xff, 0x00, 0xff},
    };
    for (const auto &w : writes) {
        struct rtc_wkalrm a = {};
        a.time = {w.tm_sec, w.tm_min, w.tm_hour, 1, 0, -1, 0, 0, 0};
        a.enabled = 0;
        KT_EXPECT_EQ(t, cmos_rtc_ops.set_alarm(dev, &a), 0);
        KT_EXPECT_EQ(t, reg(RTC_SECONDS_ALARM), w.sec);
        KT_EXPECT_EQ(t, reg(RTC_MINUTES_ALARM), w.min);
        KT_EXPECT_EQ(t, reg(RTC_HOURS_ALARM), w.hour);
        KT_EXPECT_EQ(t, reg(RTC_CONTROL) & RTC_AIE, 0);
    }

    // A board with day and month alarm registers (two spare NVRAM bytes
    // stand in): day 0 and out-of-range values are wildcards too; the
    // month register is 1-12 against the record's 0-11.
    const u8 day_idx = 0x40, mon_idx = 0x41;
    const u8 save_day = reg(day_idx), save_mon = reg(mon_idx);
    cmos_rtc.day_alrm = day_idx;
    cmos_rtc.mon_alrm = mon_idx;
    const struct {
        u8 day, mon;
        int tm_mday, tm_mon;
    } dm[] = {
        {0x31, 0x12, 31, 11}, {0xc5, 0x01, 5, 0}, // only the day's low 6 bits count
        {0x00, 0x00, -1, -1}, {0x32, 0x13, -1, -1}, {0x1a, 0xff, -1, -1},
    };
    for (const auto &r : dm) {
        set_reg(day_idx, r.day);
        set_reg(mon_idx, r.mon);
        struct rtc_wkalrm a;
        KT_EXPECT_EQ(t, cmos_rtc_ops.read_alarm(dev, &a), 0);
        KT_EXPECT_EQ(t, a.time.tm_mday, r.tm_mday);
        KT_EXPECT_EQ(t, a.time.tm_mon, r.tm_mon);
    }
    struct rtc_wkalrm a = {};
    a.time = {0, 0, 0, 31, 11, -1, 0, 0, 0};
    KT_EXPECT_EQ(t, cmos_rtc_ops.set_alarm(dev, &a), 0);
    KT_EXPECT_EQ(t, reg(day_idx), 0x31);
    KT_EXPECT_EQ(t, reg(mon_idx), 0x12);
    a.time.tm_mday = 32;
    a.time.tm_mon = 12;
    KT_EXPECT_EQ(t, cmos_rtc_ops.set_alarm(dev, &a), 0);
    KT_EXPECT_EQ(t, reg(day_idx), 0xff);
    KT_EXPECT_EQ(t, reg(mon_idx), 0xff);
    cmos_rtc.day_alrm = cmos_rtc.mon_alrm = 0;
    set_reg(day_idx, save_day);
    set_reg(mon_idx, save_mon);

    // Without an interrupt there are no alarms.
    int irq = cmos_rtc.irq;
    cmos_rtc.irq = -1;
    KT_EXPECT_EQ(t, cmos_rtc_ops.read_alarm(dev, &a), -EIO);
    KT_EXPECT_EQ(t, cmos_rtc_ops.set_alarm(dev, &a), -EIO);
    KT_EXPECT_EQ(t, cmos_rtc_ops.alarm_irq_enable(dev, 1), -EINVAL);
    cmos_rtc.irq = irq;

    set_reg(RTC_SECONDS_ALARM, save[0]);
    set_reg(RTC_MINUTES_ALARM, save[1]);
    set_reg(RTC_HOURS_ALARM, save[2]);
}

ssize_t nv_read(char *buf, loff_t off, size_t count)
{
    return cmos_nvram_attr.read(nullptr, &cmos_rtc.dev->kobj, &cmos_nvram_attr, buf, off, count);
}

ssize_t nv_write(char *buf, loff_t off, size_t count)
{
    return cmos_nvram_attr.write(nullptr, &cmos_rtc.dev->kobj, &cmos_nvram_attr, buf, off, count);
}

// NVRAM offset N is CMOS index N + 14; the century register sits among
// the bytes and a write there is skipped but counted.
void nvram_keeps_the_clock_registers(ktest *t)
{
    if (!rtc0(t))
        return;
    const loff_t century_off = cmos_rtc.century - NVRAM_OFFSET_BASE; // 36
    char saved[4], pattern[4] = {0x11, 0x22, 0x33, 0x44}, back[4];
    KT_EXPECT_EQ(t, nv_read(saved, century_off - 1, 4), 4);
    const u8 century = reg(cmos_rtc.century);
    KT_EXPECT_EQ(t, (u8)saved[1], century);

    KT_EXPECT_EQ(t, nv_write(pattern, century_off - 1, 4), 4);
    KT_EXPECT_EQ(t, reg(cmos_rtc.century), century);
    KT_EXPECT_EQ(t, reg(cmos_rtc.century - 1), 0x11);
    KT_EXPECT_EQ(t, reg(cmos_rtc.century + 1), 0x33);
    KT_EXPECT_EQ(t, reg(cmos_rtc.century + 2), 0x44);
    KT_EXPECT_EQ(t, nv_read(back, century_off - 1, 4), 4);
    KT_EXPECT_EQ(t, (u8)back[1], century);
    // Put back what was there (the century byte is skipped anyway).
    KT_EXPECT_EQ(t, nv_write(saved, century_off - 1, 4), 4);
    KT_EXPECT_EQ(t, reg(cmos_rtc.century - 1), (u8)saved[0]);

    // Offset 0 is index 14, the first byte after register D.
    char b;
    KT_EXPECT_EQ(t, nv_read(&b, 0, 1), 1);
    KT_EXPECT_EQ(t, (u8)b, reg(14));

    // Ends and refusals.
    char buf[16];
    const struct {
        bool write;
        loff_t off;
        size_t count;
        ssize_t expect;
    } rows[] = {
        {false, 242, 1, 0},      {false, 1000, 4, 0}, {false, -1, 1, -EINVAL}, {false, 238, 16, 4},
        {true, 242, 1, -EFBIG},  {true, -1, 1, -EINVAL}, {true, 1000, 4, -EFBIG},
    };
    for (const auto &r : rows) {
        memset(buf, 0xff, sizeof(buf));
        KT_EXPECT_EQ(t, r.write ? nv_write(buf, r.off, r.count) : nv_read(buf, r.off, r.count), r.expect);
    }
    // The second bank (indexes 128 and up) is reached through its own
    // ports, which this board lacks: its bytes read all ones.
    KT_EXPECT_EQ(t, nv_read(&b, 128 + 0x40 - NVRAM_OFFSET_BASE, 1), 1);
    KT_EXPECT_EQ(t, (u8)b, 0xff);
    // The count is cut at the end: the last two bytes only.
    KT_EXPECT_EQ(t, nv_write(buf, 240, 8), 2);
}

// The boards whose firmware misbehaves with RTC alarms, told apart by their
// DMI vendor and product strings.
void quirk_boards_keep_the_alarm_still(ktest *t)
{
    if (!rtc0(t))
        return;
    const char *vendor = dmi_ident[DMI_SYS_VENDOR], *product = dmi_ident[DMI_PRODUCT_NAME];
    const bool quirk = alarm_disable_quirk;
    KT_EXPECT(t, !quirk); // QEMU's board is none of them

    const struct {
        const char *vendor, *product;
        bool quirky;
    } rows[] = {
        {"TOSHIBA", "4852570", true},
        {"Gigabyte Technology Co., Ltd.", "GA-990XA-UD3", true},
        {"TOSHIBA", "Satellite L300", true},
        {"TOSHIBA", "Satellite Pro", false},
        {"Gigabyte Technology Co., Ltd.", "4852570", false},
        {"QEMU", "Standard PC (i440FX + PIIX, 1996)", false},
    };
    const u8 save_b = reg(RTC_CONTROL);
    for (const auto &r : rows) {
        dmi_ident[DMI_SYS_VENDOR] = r.vendor;
        dmi_ident[DMI_PRODUCT_NAME] = r.product;
        alarm_disable_quirk = false;
        ktest_util::capture cap;
        cmos_check_quirks();
        const char *log = cap.finish();
        KT_EXPECT_EQ(t, alarm_disable_quirk, r.quirky);
        KT_EXPECT_EQ(t, strstr(log, "rtc-cmos: BIOS has alarm-disable quirk. ") != nullptr, r.quirky);
        KT_EXPECT_EQ(t, strstr(log, "RTC alarms disabled\n") != nullptr, r.quirky);

        // Enabling the alarm: 0 either way, register B moves only on a
        // sound board.
        set_reg(RTC_CONTROL, save_b & ~RTC_AIE);
        KT_EXPECT_EQ(t, cmos_rtc_ops.alarm_irq_enable(cmos_rtc.dev, 1), 0);
        KT_EXPECT_EQ(t, reg(RTC_CONTROL) & RTC_AIE, r.quirky ? 0 : RTC_AIE);
        KT_EXPECT_EQ(t, cmos_rtc_ops.alarm_irq_enable(cmos_rtc.dev, 0), 0);
        KT_EXPECT_EQ(t, reg(RTC_CONTROL) & RTC_AIE, 0);
    }
    dmi_ident[DMI_SYS_VENDOR] = vendor;
    dmi_ident[DMI_PRODUCT_NAME] = product;
    alarm_disable_quirk = quirk;
    set_reg(RTC_CONTROL, save_b);
}

unsigned long events(struct rtc_device *rtc)
{
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_lock, flags);
    unsigned long v = rtc->irq_data;
    spin_unlock_irqrestore(&rtc->irq_lock, flags);
    return v;
}

// An alarm two seconds ahead reaches the class as one alarm event, and
// the hardware alarm is one-shot.
void an_alarm_interrupt_arrives(ktest *t)
{
    struct rtc_device *rtc = rtc0(t);
    if (!rtc)
        return;
    struct rtc_time now;
    KT_EXPECT_EQ(t, rtc_read_time(rtc, &now), 0);
    unsigned long secs;
    KT_EXPECT_EQ(t, rtc_tm_to_time(&now, &secs), 0);
    struct rtc_wkalrm a = {};
    rtc_time_to_tm(secs + 2, &a.time);
    a.enabled = 1;
    {
        unsigned long flags;
        spin_lock_irqsave(&rtc->irq_lock, flags);
        rtc->irq_data = 0;
        spin_unlock_irqrestore(&rtc->irq_lock, flags);
    }
    KT_EXPECT_EQ(t, rtc_set_alarm(rtc, &a), 0);
    KT_EXPECT(t, reg(RTC_CONTROL) & RTC_AIE);
    // Wait for the event; the bound only means "hung".
    for (int i = 0; i < 600 && !(events(rtc) & RTC_AF); i++)
        msleep(100);
    unsigned long ev = events(rtc);
    KT_EXPECT_EQ(t, ev & 0xff, (unsigned long)(RTC_IRQF | RTC_AF));
    KT_EXPECT_EQ(t, ev >> 8, 1UL);
    KT_EXPECT_EQ(t, reg(RTC_CONTROL) & RTC_AIE, 0);
    unsigned long flags;
    spin_lock_irqsave(&rtc->irq_lock, flags);
    rtc->irq_data = 0;
    spin_unlock_irqrestore(&rtc->irq_lock, flags);
}

} // namespace

KTEST_SUITE(dev_rtccmos, KTEST_CASE(the_board_is_what_the_firmware_says), KTEST_CASE(years_live_in_two_digits),
            KTEST_CASE(alarm_fields_and_their_wildcards), KTEST_CASE(nvram_keeps_the_clock_registers),
            KTEST_CASE(quirk_boards_keep_the_alarm_still), KTEST_CASE(an_alarm_interrupt_arrives));
