// Line speeds in the control flags: reading the output and input speed
// fields (table codes, the extension codes, "other speed"), and encoding speeds
// back: 2% tolerance against the table, none on a record already on
// "other speed", input kept implicit unless it was asked for, B0 forcing
// the input speed to 0.
#include <gtest/gtest.h>

#include <cstdint>

#include "host_support.h"

#include <tovix/tty_termios.h>

namespace tty_baudrate_testing {

namespace {

constexpr tcflag_t kOtherBits = CS8 | CREAD | HUPCL; // must survive every encoding

ktermios with_cflag(tcflag_t cflag, speed_t ispeed = 0, speed_t ospeed = 0)
{
    ktermios t{};
    t.c_cflag = cflag | kOtherBits;
    t.c_ispeed = ispeed;
    t.c_ospeed = ospeed;
    return t;
}

tcflag_t out_code(const ktermios &t) { return t.c_cflag & CBAUD; }
tcflag_t in_code(const ktermios &t) { return (t.c_cflag >> IBSHIFT) & CBAUD; }

} // namespace

TEST(TtyBaudRate, ReadsEveryTableCodeBothWays)
{
    struct {
        tcflag_t code;
        speed_t speed;
    } const table[] = {
        {B0, 0},           {B50, 50},           {B134, 134},         {B9600, 9600},       {B38400, 38400},
        {B57600, 57600},   {B115200, 115200},   {B460800, 460800},   {B921600, 921600},   {B4000000, 4000000},
    };
    for (const auto &row : table) {
        ktermios t = with_cflag(row.code);
        EXPECT_EQ(tty_termios_baud_rate(&t), row.speed) << std::hex << row.code;
        // An empty input field means "as the output".
        EXPECT_EQ(tty_termios_input_baud_rate(&t), row.speed) << std::hex << row.code;
        ktermios split = with_cflag(B300 | (row.code << IBSHIFT));
        if (row.code != B0) {
            EXPECT_EQ(tty_termios_input_baud_rate(&split), row.speed) << std::hex << row.code;
        }
        EXPECT_EQ(tty_termios_baud_rate(&split), 300u);
    }
}

TEST(TtyBaudRate, OtherSpeedComesFromTheSpeedWords)
{
    ktermios t = with_cflag(BOTHER | (BOTHER << IBSHIFT), 31250, 250000);
    EXPECT_EQ(tty_termios_baud_rate(&t), 250000u);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 31250u);
}

TEST(TtyBaudRate, OtherSpeedIsKeptExactlyWhenReEncoded)
{
    // The record is on "other speed": no tolerance, and 250000 matches no
    // table entry, so the code stays BOTHER.
    ktermios t = with_cflag(BOTHER, 0, 250000);
    tty_termios_encode_baud_rate(&t, 250000, 250000);
    EXPECT_EQ(out_code(t), (tcflag_t)BOTHER);
    EXPECT_EQ(t.c_ospeed, 250000u);
    EXPECT_EQ(tty_termios_baud_rate(&t), 250000u);
    EXPECT_EQ(t.c_cflag & kOtherBits, kOtherBits);
}

TEST(TtyBaudRate, InputCodeOnlyWhenInputWasGiven)
{
    ktermios implicit = with_cflag(B9600);
    tty_termios_encode_baud_rate(&implicit, 115200, 115200);
    EXPECT_EQ(out_code(implicit), (tcflag_t)B115200);
    EXPECT_EQ(in_code(implicit), 0u);
    EXPECT_EQ(implicit.c_ispeed, 115200u);
    EXPECT_EQ(implicit.c_ospeed, 115200u);

    ktermios explicit_in = with_cflag(B9600 | (B9600 << IBSHIFT));
    tty_termios_encode_baud_rate(&explicit_in, 115200, 115200);
    EXPECT_EQ(out_code(explicit_in), (tcflag_t)B115200);
    EXPECT_EQ(in_code(explicit_in), (tcflag_t)B115200);
    EXPECT_EQ(explicit_in.c_cflag & kOtherBits, kOtherBits);
}

TEST(TtyBaudRate, ZeroOutputSpeedHangsUpBothWays)
{
    ktermios t = with_cflag(B9600 | (B4800 << IBSHIFT), 4800, 9600);
    tty_termios_encode_baud_rate(&t, 4800, 0);
    EXPECT_EQ(t.c_ispeed, 0u);
    EXPECT_EQ(t.c_ospeed, 0u);
    EXPECT_EQ(out_code(t), (tcflag_t)B0);
    EXPECT_EQ(tty_termios_baud_rate(&t), 0u);
}

TEST(TtyBaudRate, TwoPercentSnapsToTheTable)
{
    struct {
        speed_t asked;
        tcflag_t code;
    } const cases[] = {
        {9600, B9600},       {9700, B9600},      {9500, B9600},       {115200, B115200},
        {113000, B115200},   {117500, B115200},  {50, B50},           {4000000, B4000000},
        // 3% off names no entry: kept as "other speed".
        {9900, BOTHER},      {250000, BOTHER},   {110000, BOTHER},
    };
    for (const auto &c : cases) {
        ktermios t = with_cflag(B38400);
        tty_termios_encode_baud_rate(&t, c.asked, c.asked);
        EXPECT_EQ(out_code(t), c.code) << c.asked;
        EXPECT_EQ(t.c_ospeed, c.asked) << c.asked;
        // Input equal to output and not asked for separately: no input code.
        EXPECT_EQ(in_code(t), 0u) << c.asked;
        EXPECT_EQ(t.c_cflag & kOtherBits, kOtherBits) << c.asked;
    }
}

TEST(TtyBaudRate, DifferentInputSpeedGetsItsOwnCode)
{
    ktermios t = with_cflag(B38400);
    tty_termios_encode_baud_rate(&t, 1200, 9600);
    EXPECT_EQ(out_code(t), (tcflag_t)B9600);
    EXPECT_EQ(in_code(t), (tcflag_t)B1200);
    EXPECT_EQ(tty_termios_input_baud_rate(&t), 1200u);

    ktermios odd = with_cflag(B38400);
    tty_termios_encode_baud_rate(&odd, 31250, 9600);
    EXPECT_EQ(out_code(odd), (tcflag_t)B9600);
    EXPECT_EQ(in_code(odd), (tcflag_t)BOTHER);
    EXPECT_EQ(tty_termios_input_baud_rate(&odd), 31250u);
}

} // namespace tty_baudrate_testing
