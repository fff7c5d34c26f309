// NTP arithmetic: the tick length from the user tick and the frequency,
// the daemon's frequency and phase, the old adjtime slew and the
// leap-second machine.  NTP state is global: each test starts from
// ntp_clear and a known status.
#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/time.h>
#include <tovix/timex.h>

namespace {

constexpr u64 BASE_TICK = (u64)4000000 << 32; // 4 ms in scaled ns

int adjtimex(struct timex *tx, long now = 1000)
{
    struct timespec ts = {now, 0};
    s32 tai = 0;
    return __do_adjtimex(tx, &ts, &tai);
}

class Ntp : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct timex tx = {};
        tx.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_TICK | ADJ_TIMECONST | ADJ_MICRO;
        tx.status = 0;
        tx.freq = 0;
        tx.tick = 10000;
        tx.constant = -2; // back to the start value 2 in micro mode
        adjtimex(&tx);
        ntp_clear();
        // Run out any leap state left by an earlier test.
        for (int i = 0; i < 3; i++)
            second_overflow(1);
    }
};

TEST_F(Ntp, ClearGivesTheNominalTick)
{
    EXPECT_EQ(ntp_tick_length(), BASE_TICK);
    EXPECT_EQ(tick_nsec, 4000000u);
    struct timex tx = {};
    // Unsynchronised: the state reads 5 for an unprivileged read.
    EXPECT_EQ(adjtimex(&tx), TIME_ERROR);
    EXPECT_EQ(tx.tolerance, 32768000);
    EXPECT_EQ(tx.tick, 10000);
    EXPECT_EQ(tx.maxerror, 16000000);
}

TEST_F(Ntp, FrequencyIsClampedAndReadBack)
{
    struct timex tx = {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 600L << 16; // 600 ppm
    adjtimex(&tx);
    EXPECT_EQ(tx.freq, 32768000); // held at 500 ppm
    // 500 ppm longer: 4 ms + 2 µs per tick, exactly.
    EXPECT_EQ(ntp_tick_length(), BASE_TICK + ((u64)2000 << 32));

    tx.modes = ADJ_FREQUENCY;
    tx.freq = -(100L << 16);
    adjtimex(&tx);
    EXPECT_EQ(tx.freq, -(100L << 16));
    EXPECT_EQ(ntp_tick_length(), BASE_TICK - ((u64)400 << 32));
}

TEST_F(Ntp, TickLengthFollowsUserTick)
{
    struct timex tx = {};
    tx.modes = ADJ_TICK;
    tx.tick = 10001; // 1 µs longer user tick: 100 µs more per second
    adjtimex(&tx);
    EXPECT_EQ(ntp_tick_length(), BASE_TICK + ((u64)400 << 32));
    EXPECT_EQ(tick_nsec, 4000400u);
}

TEST_F(Ntp, AdjtimeSlewsHalfAMillisecondPerSecond)
{
    struct timex tx = {};
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = 1000000; // 1 s
    adjtimex(&tx);
    EXPECT_EQ(tx.offset, 0); // the previous amount

    for (int s = 0; s < 1999; s++) {
        second_overflow(1000 + s);
        // 500 µs per second over 250 ticks: 2 µs more each.
        ASSERT_EQ(ntp_tick_length(), BASE_TICK + ((u64)2000 << 32)) << s;
    }
    tx.modes = ADJ_OFFSET_SS_READ;
    adjtimex(&tx);
    EXPECT_EQ(tx.offset, 500);
    second_overflow(3000);
    EXPECT_EQ(ntp_tick_length(), BASE_TICK + ((u64)2000 << 32));
    second_overflow(3001);
    EXPECT_EQ(ntp_tick_length(), BASE_TICK);
    adjtimex(&tx);
    EXPECT_EQ(tx.offset, 0);

    // A remainder below one second's slew goes in whole.
    tx.modes = ADJ_OFFSET_SINGLESHOT;
    tx.offset = -250;
    adjtimex(&tx);
    second_overflow(3002);
    EXPECT_EQ(ntp_tick_length(), BASE_TICK - ((u64)1000 << 32));
}

TEST_F(Ntp, PhaseOffsetDrainsWithTheTimeConstant)
{
    struct timex tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = STA_PLL;
    adjtimex(&tx, 5000);
    tx.modes = ADJ_OFFSET | ADJ_TIMECONST;
    tx.constant = -4; // 0 after the micro-mode +4
    tx.offset = 1000; // µs
    adjtimex(&tx, 5000);
    EXPECT_EQ(tx.offset, 1000);
    // With time constant 0, a quarter of the remainder per second.
    second_overflow(5001);
    tx.modes = 0;
    adjtimex(&tx, 5001);
    EXPECT_EQ(tx.offset, 750);
    EXPECT_EQ(ntp_tick_length(), BASE_TICK + ((u64)1000 << 32)); // 250 µs over 250 ticks

    // Nanosecond mode reports ns.
    tx.modes = ADJ_NANO;
    adjtimex(&tx, 5001);
    EXPECT_EQ(tx.offset, 750000);
    EXPECT_TRUE(tx.status & STA_NANO);
}

TEST_F(Ntp, InsertedLeapSecond)
{
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_PLL | STA_INS;
    tx.maxerror = 0;
    EXPECT_EQ(adjtimex(&tx), TIME_OK); // synchronised now
    const u64 midnight = 86400ULL * 16000;

    EXPECT_EQ(second_overflow(midnight - 2), 0);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_INS);
    host_printk_log().clear();
    EXPECT_EQ(second_overflow(midnight - 1), 0);
    EXPECT_EQ(second_overflow(midnight), -1);
    EXPECT_NE(host_printk_log().find("Clock: inserting leap second 23:59:60 UTC"), std::string::npos);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_OOP);
    EXPECT_EQ(second_overflow(midnight), 0);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_WAIT);
    // Waits until the daemon clears the bit.
    EXPECT_EQ(second_overflow(midnight + 1), 0);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_WAIT);
    tx = {};
    tx.modes = ADJ_STATUS;
    tx.status = STA_PLL;
    adjtimex(&tx);
    second_overflow(midnight + 2);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_OK);
}

TEST_F(Ntp, DeletedLeapSecond)
{
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_PLL | STA_DEL;
    tx.maxerror = 0;
    adjtimex(&tx);
    const u64 midnight = 86400ULL * 16001;
    EXPECT_EQ(second_overflow(midnight - 3), 0);
    EXPECT_EQ(second_overflow(midnight - 2), 0);
    EXPECT_EQ(second_overflow(midnight - 1), 1);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_WAIT);
}

TEST_F(Ntp, MaxErrorGrowsUntilUnsynchronised)
{
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_PLL;
    tx.maxerror = 16000000 - 1000;
    EXPECT_EQ(adjtimex(&tx), TIME_OK);
    second_overflow(10);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_OK);
    EXPECT_EQ(tx.maxerror, 16000000 - 500);
    second_overflow(11);
    second_overflow(12);
    EXPECT_EQ(adjtimex(&(tx = {})), TIME_ERROR);
    EXPECT_EQ(tx.maxerror, 16000000);
}

} // namespace
