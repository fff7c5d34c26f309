// The CMOS clock: register access leaves `cmos_lock` free, a date past
// 2069 is refused (two BCD digits of year, no century register) without
// touching the clock, and a write lands as BCD in the date registers.
// Each case that writes puts the clock back where it found it.
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/x86/mc146818rtc.h>
#include <tovix/x86/time.h>

namespace {

struct ktest_timespec {
    long tv_sec;
    long tv_nsec;
};

constexpr unsigned char kRegs[] = {RTC_SECONDS, RTC_MINUTES, RTC_HOURS, RTC_DAY_OF_MONTH, RTC_MONTH, RTC_YEAR};

struct cmos_date {
    unsigned char r[sizeof(kRegs)];
};

cmos_date read_date(void)
{
    cmos_date d;
    while (rtc_cmos_read(RTC_FREQ_SELECT) & RTC_UIP)
        ;
    for (unsigned i = 0; i < sizeof(kRegs); i++)
        d.r[i] = rtc_cmos_read(kRegs[i]);
    return d;
}

void write_date(const cmos_date &d)
{
    unsigned char control = rtc_cmos_read(RTC_CONTROL);
    rtc_cmos_write(control | RTC_SET, RTC_CONTROL);
    for (unsigned i = 0; i < sizeof(kRegs); i++)
        rtc_cmos_write(d.r[i], kRegs[i]);
    rtc_cmos_write(control, RTC_CONTROL);
}

int set_clock(long secs)
{
    ktest_timespec ts = {secs, 0};
    return mach_set_rtc_mmss(reinterpret_cast<const struct timespec *>(&ts));
}

void registers_are_bcd_and_lock_is_free(ktest *t)
{
    cmos_date d = read_date();
    for (unsigned i = 0; i < sizeof(kRegs); i++) {
        KT_EXPECT(t, (d.r[i] & 0x0f) <= 9);
        KT_EXPECT(t, (d.r[i] >> 4) <= 9);
    }
    KT_EXPECT_EQ(t, rtc_cmos_read(RTC_CONTROL) & RTC_DM_BINARY, 0);
    KT_EXPECT_EQ(t, cmos_lock, 0ul);
}

void year_2070_is_refused(ktest *t)
{
    cmos_date before = read_date();
    ktest_capture_begin();
    // 2070-01-01 00:00:00 UTC, past a 32-bit long: the seconds are unsigned.
    int rc = set_clock((long)3155760000UL);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, rc, -EINVAL);
    KT_EXPECT(t, strstr(log, "mach_set_rtc_mmss: RTC write failed with error -22\n"));
    cmos_date after = read_date();
    KT_EXPECT_EQ(t, after.r[5], before.r[5]); // the year register untouched

    // 2069-12-31 23:59:00, the last year the registers can hold.
    KT_EXPECT_EQ(t, set_clock((long)3155759940UL), 0);
    cmos_date d = read_date();
    KT_EXPECT_EQ(t, d.r[5], 0x69);
    KT_EXPECT_EQ(t, d.r[4], 0x12);
    KT_EXPECT_EQ(t, d.r[3], 0x31);
    write_date(before);
}

void write_lands_in_the_registers(ktest *t)
{
    cmos_date before = read_date();
    const struct {
        long secs;
        cmos_date want; // s, m, h, day, month, year
    } cases[] = {
        {1399360089L, {{0x09, 0x08, 0x07, 0x06, 0x05, 0x14}}}, // 2014-05-06 07:08:09
        {951782400L, {{0x00, 0x00, 0x00, 0x29, 0x02, 0x00}}},  // 2000-02-29, a leap day
        {1767225570L, {{0x30, 0x59, 0x23, 0x31, 0x12, 0x25}}}, // 2025-12-31 23:59:30
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, set_clock(c.secs), 0);
        cmos_date got = read_date();
        // The clock runs on: the seconds may have moved, nothing else.
        KT_EXPECT(t, got.r[0] >= c.want.r[0] && got.r[0] <= c.want.r[0] + 3);
        for (unsigned i = 1; i < sizeof(kRegs); i++)
            if (got.r[i] != c.want.r[i])
                ktest_fail(t, __FILE__, __LINE__, "%ld: register %u reads %#x, not %#x", c.secs, kRegs[i],
                           got.r[i], c.want.r[i]);
    }
    write_date(before);
}

} // namespace

KTEST_SUITE(rtc, KTEST_CASE(registers_are_bcd_and_lock_is_free), KTEST_CASE(year_2070_is_refused),
            KTEST_CASE(write_lands_in_the_registers));
