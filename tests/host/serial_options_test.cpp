// The serial core's rate choice, divisors and time-outs, and the console
// and early-console option parsers.
#include <gtest/gtest.h>

#include <cstring>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/serial_core.h>
#include <tovix/string.h>

namespace {

ktermios settings_at(unsigned int cbaud)
{
    ktermios t;
    memset(&t, 0, sizeof(t));
    t.c_cflag = cbaud | CS8 | CREAD | CLOCAL;
    t.c_ispeed = t.c_ospeed = tty_termios_baud_rate(&t);
    return t;
}

uart_port port_with(upf_t flags, unsigned int uartclk = 1843200)
{
    uart_port p;
    memset(&p, 0, sizeof(p));
    p.flags = flags;
    p.uartclk = uartclk;
    return p;
}

TEST(SerialBaud, NeverZeroOverAliasesBoundsAndOldSettings)
{
    const unsigned int codes[] = {B0,     B50,    B300,    B1200,   B9600,   B19200,
                                  B38400, B57600, B115200, B230400, B460800, B921600};
    const upf_t aliases[] = {0, UPF_SPD_HI, UPF_SPD_VHI, UPF_SPD_SHI, UPF_SPD_WARP, UPF_SPD_CUST};
    // (min, max) as the 8250 computes them for base rates of 115200,
    // 9600 (lowered by SERIAL_SET_INFO) and a narrow made-up window.
    const struct {
        unsigned int min, max;
    } bounds[] = {{1, 115200}, {0, 9600}, {1200, 4800}, {57600, 57600}};
    const int olds[] = {-1, B0, B9600, B115200, B921600};

    for (unsigned int code : codes)
        for (upf_t alias : aliases)
            for (auto b : bounds)
                for (int oldcode : olds) {
                    uart_port port = port_with(alias);
                    ktermios t = settings_at(code);
                    ktermios old = oldcode < 0 ? ktermios{} : settings_at((unsigned int)oldcode);
                    unsigned int baud =
                        uart_get_baud_rate(&port, &t, oldcode < 0 ? nullptr : &old, b.min, b.max);
                    SCOPED_TRACE(testing::Message() << "code " << code << " alias " << alias << " bounds "
                                                    << b.min << ".." << b.max << " old " << oldcode);
                    ASSERT_NE(baud, 0u);
                    EXPECT_GE(baud, b.min);
                    EXPECT_LE(baud, b.max);
                    // A hang-up (B0 asked for, or fallen back on from the
                    // old settings) keeps B0 in the settings; otherwise they
                    // name the rate chosen (or 38400 standing for the alias).
                    unsigned int kept = tty_termios_baud_rate(&t);
                    if (code == B0) {
                        EXPECT_EQ(t.c_cflag & CBAUD, 0u);
                    } else if (kept != 0 || oldcode != B0) {
                        EXPECT_TRUE(kept == baud || (kept == 38400 && (baud == 38400 || alias != 0)))
                            << "settings say " << kept << ", line runs at " << baud;
                    }
                }
}

TEST(SerialBaud, EdgeCases)
{
    uart_port port = port_with(0);

    // Below the minimum without old settings: min + 1 is stored and used.
    ktermios t = settings_at(B300);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 1000, 115200), 1001u);
    EXPECT_EQ(t.c_ospeed, 1001u);
    // Above the maximum: max - 1.
    t = settings_at(B921600);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 1, 100000), 99999u);
    EXPECT_EQ(t.c_ospeed, 99999u);
    // Within 2 % of a standard rate the encoding snaps to its code.
    t = settings_at(B300);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 1200, 115200), 1200u);
    EXPECT_EQ(t.c_cflag & CBAUD, (unsigned int)B1200);
    // Out of range with old settings: the old rate.
    t = settings_at(B921600);
    ktermios old = settings_at(B19200);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 1, 115200), 19200u);
    EXPECT_EQ(t.c_cflag & CBAUD, (unsigned int)B19200);
    // B0: 9600 on the line, the settings keep their zero speed.
    t = settings_at(B0);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 1, 115200), 9600u);
    EXPECT_EQ(t.c_cflag & CBAUD, 0u);
    // The base rate lowered to 9600: neither 115200 nor the old 38400 fit
    // and the clipped 9599 comes too late; the line runs at 9600.
    t = settings_at(B115200);
    old = settings_at(B38400);
    EXPECT_EQ(uart_get_baud_rate(&port, &t, &old, 9600 / 65535, 9600), 9600u);
    EXPECT_EQ(tty_termios_baud_rate(&t), 9600u);
}

TEST(SerialBaud, SpeedAliasesStandFor38400)
{
    const struct {
        upf_t flags;
        unsigned int baud;
    } cases[] = {{0, 38400},
                 {UPF_SPD_HI, 57600},
                 {UPF_SPD_VHI, 115200},
                 {UPF_SPD_SHI, 230400},
                 {UPF_SPD_WARP, 460800},
                 {UPF_SPD_CUST, 38400}};
    for (auto c : cases) {
        uart_port port = port_with(c.flags);
        ktermios t = settings_at(B38400);
        EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 1, 921600), c.baud) << c.flags;
    }
}

TEST(SerialBaud, Divisors)
{
    uart_port port = port_with(0);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
    EXPECT_EQ(uart_get_divisor(&port, 38400), 3u);
    // Rounded, not truncated: 1843200 / (16 * 7000) = 16.46.
    EXPECT_EQ(uart_get_divisor(&port, 7000), 16u);
    EXPECT_EQ(uart_get_divisor(&port, 7300), 16u); // 15.78
    // The custom divisor answers 38400 under the custom alias only.
    port.custom_divisor = 77;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 3u);
    port.flags = UPF_SPD_CUST;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 77u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    port.uartclk = 14745600;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 77u);
}

TEST(SerialBaud, DrainTimeout)
{
    uart_port port = port_with(0);
    port.fifosize = 16;
    const struct {
        unsigned int cflag, baud, timeout;
    } cases[] = {
        {CS8, 9600, 250 * 10 * 16 / 9600 + 5},
        {CS8 | CSTOPB | PARENB, 9600, 250 * 12 * 16 / 9600 + 5},
        {CS5, 300, 250 * 7 * 16 / 300 + 5},
        {CS7 | PARENB, 115200, 5},
    };
    for (auto c : cases) {
        uart_update_timeout(&port, c.cflag, c.baud);
        EXPECT_EQ(port.timeout, c.timeout) << c.cflag << " at " << c.baud;
    }
}

TEST(SerialOptions, ConsoleOptionText)
{
    int baud = 1, parity = 'x', bits = 1, flow = 'x';
    uart_parse_options("115200n8r", &baud, &parity, &bits, &flow);
    EXPECT_EQ(baud, 115200);
    EXPECT_EQ(parity, 'n');
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(flow, 'r');

    baud = 9600, parity = 'n', bits = 8, flow = 'n';
    uart_parse_options("19200", &baud, &parity, &bits, &flow);
    EXPECT_EQ(baud, 19200);
    EXPECT_EQ(parity, 'n');
    EXPECT_EQ(bits, 8);
    EXPECT_EQ(flow, 'n');

    uart_parse_options("4800e7", &baud, &parity, &bits, &flow);
    EXPECT_EQ(baud, 4800);
    EXPECT_EQ(parity, 'e');
    EXPECT_EQ(bits, 7);
    EXPECT_EQ(flow, 'n');
}

TEST(SerialOptions, ConsoleSettings)
{
    const unsigned int base = CREAD | HUPCL | CLOCAL;
    const struct {
        int baud, parity, bits, flow;
        unsigned int cflag;
    } cases[] = {
        {9600, 'n', 8, 'n', base | B9600 | CS8}, // 0xcbd, the lines' default
        {115200, 'n', 8, 'n', base | B115200 | CS8},
        {300, 'n', 8, 'n', base | B38400 | CS8},      // below the table: its last entry
        {1000000, 'n', 8, 'n', base | B921600 | CS8}, // above: its first
        {19000, 'n', 8, 'n', base | B9600 | CS8},     // the first rate not above it
        {9600, 'o', 7, 'n', base | B9600 | CS7 | PARENB | PARODD},
        {9600, 'E', 8, 'r', base | B9600 | CS8 | PARENB | CRTSCTS},
        {9600, 'x', 5, 'x', base | B9600 | CS8},
    };
    for (auto c : cases)
        EXPECT_EQ(uart_options_cflag(c.baud, c.parity, c.bits, c.flow), c.cflag) << c.baud << " " << (char)c.parity;
    EXPECT_EQ(uart_options_cflag(9600, 'n', 8, 'n'), 0xcbdu);
}

class EarlyconOptions : public ::testing::Test {
protected:
    void SetUp() override { memset(&dev, 0, sizeof(dev)); }
    int parse(const char *text)
    {
        strncpy(buf, text, sizeof(buf) - 1);
        return earlycon_parse_options(&dev, buf);
    }
    earlycon_device dev;
    char buf[128] = {};
};

TEST_F(EarlyconOptions, PortIo)
{
    ASSERT_EQ(parse("io,0x3f8,115200n8"), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_PORT);
    EXPECT_EQ(dev.port.iobase, 0x3f8u);
    EXPECT_EQ(dev.port.mapbase, 0u);
    EXPECT_EQ(dev.port.uartclk, 1843200u);
    EXPECT_EQ(dev.baud, 115200u);
    EXPECT_STREQ(dev.options, "115200n8");
}

TEST_F(EarlyconOptions, MemoryKinds)
{
    ASSERT_EQ(parse("mmio32,0xfe001000"), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_MEM32);
    EXPECT_EQ(dev.port.regshift, 2);
    EXPECT_EQ(dev.port.mapbase, 0xfe001000ull);
    EXPECT_EQ(dev.baud, 0u); // the firmware's rate is kept
    EXPECT_STREQ(dev.options, "");

    SetUp();
    ASSERT_EQ(parse("mmio,0xfe002000,9600"), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_MEM);
    EXPECT_EQ(dev.port.regshift, 0);
    EXPECT_EQ(dev.port.mapbase, 0xfe002000ull);
    EXPECT_EQ(dev.baud, 9600u);

    SetUp();
    ASSERT_EQ(parse("0xfe003000,57600n8 quiet"), 0);
    EXPECT_EQ(dev.port.iotype, UPIO_MEM);
    EXPECT_EQ(dev.port.mapbase, 0xfe003000ull);
    EXPECT_STREQ(dev.options, "57600n8"); // up to the first blank
}

TEST_F(EarlyconOptions, Refusals)
{
    EXPECT_EQ(earlycon_parse_options(&dev, nullptr), -ENODEV);
    EXPECT_EQ(parse("ttyS0,9600"), -EINVAL);
    EXPECT_EQ(parse("mmio64,0x1000"), -EINVAL);
    // Octal and decimal addresses are numbers too.
    SetUp();
    ASSERT_EQ(parse("io,01770"), 0);
    EXPECT_EQ(dev.port.iobase, 01770u);
    // Long options are cut to the record's 15 characters.
    SetUp();
    ASSERT_EQ(parse("io,1016,115200n8r-and-then-some"), 0);
    EXPECT_EQ(dev.port.iobase, 1016u);
    EXPECT_STREQ(dev.options, "115200n8r-and-t");
}

} // namespace
