// Hex digits, hex strings, hardware addresses and hex dumps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "host_support.h"

#include <tovix/hexdump.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>

namespace {

TEST(HexToBin, EveryByte)
{
    for (int c = 0; c < 256; c++) {
        int want = -1;
        if (c >= '0' && c <= '9')
            want = c - '0';
        else if (c >= 'a' && c <= 'f')
            want = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            want = c - 'A' + 10;
        EXPECT_EQ(hex_to_bin((char)c), want) << "byte " << c;
    }
}

TEST(Hex2Bin, ConvertsAndStopsAtTheFirstBadDigit)
{
    uint8_t out[4] = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(hex2bin(out, "DEADbeef", 4), 0);
    EXPECT_EQ(out[0], 0xde);
    EXPECT_EQ(out[3], 0xef);

    uint8_t one = 0x77;
    EXPECT_EQ(hex2bin(&one, "0g", 1), -1);
    EXPECT_EQ(one, 0x77);

    uint8_t two[2] = {0x11, 0x22};
    EXPECT_EQ(hex2bin(two, "ab0z", 2), -1);
    EXPECT_EQ(two[0], 0xab); // written before the bad digit
    EXPECT_EQ(two[1], 0x22);

    // A short string ends at its NUL, never past it.
    EXPECT_EQ(hex2bin(two, "a", 1), -1);
    EXPECT_EQ(hex2bin(two, "", 0), 0);
}

TEST(MacPton, FormAndNoPartialWrite)
{
    const uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
    struct {
        const char *text;
        bool ok;
    } cases[] = {
        {"00:1A:2b:3c:4d:5e", true},
        {"00:1a:2b:3c:4d:5e:ff", true}, // nothing after 17 characters is looked at
        {"00:1a:2b:3c:4d:5ez", true},
        {"00-1a-2b-3c-4d-5e", false},
        {"00:1a:2b:3c:4d:5", false},
        {"00:1a:2b:3c:4d:5g", false},
        {"0:01a:2b:3c:4d:5e", false},
        {"00:1a:2b:3c:4d", false},
        {"", false},
    };
    for (const auto &c : cases) {
        uint8_t mac[6];
        memcpy(mac, untouched, 6);
        EXPECT_EQ(mac_pton(c.text, mac), c.ok) << c.text;
        if (c.ok) {
            const uint8_t want[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
            EXPECT_EQ(memcmp(mac, want, 6), 0) << c.text;
        } else {
            EXPECT_EQ(memcmp(mac, untouched, 6), 0) << c.text;
        }
    }
}

std::string dump(const std::vector<uint8_t> &bytes, int rowsize, int groupsize, bool ascii,
                 size_t len = SIZE_MAX)
{
    char line[200];
    memset(line, 'Z', sizeof(line));
    hex_dump_to_buffer(bytes.data(), len == SIZE_MAX ? bytes.size() : len, rowsize, groupsize, line,
                       sizeof(line), ascii);
    return line;
}

std::vector<uint8_t> iota(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (uint8_t)(first + i);
    return v;
}

const std::vector<uint8_t> ABCD = {0x41, 0x42, 0x43, 0x44};

TEST(HexDump, GroupLayouts)
{
    // The text column sits at (digits + 1) * groups + 2 for groups, and at
    // 3 * rowsize + 2 for single bytes whatever the length.
    EXPECT_EQ(dump(ABCD, 16, 4, true), "44434241  ABCD");
    EXPECT_EQ(dump(ABCD, 16, 2, true), "4241 4443  ABCD");
    EXPECT_EQ(dump(ABCD, 16, 1, true), "41 42 43 44" + std::string(38, ' ') + "ABCD");
    EXPECT_EQ(dump(ABCD, 32, 1, true), "41 42 43 44" + std::string(86, ' ') + "ABCD");
    EXPECT_EQ(dump(ABCD, 16, 4, false), "44434241");
    EXPECT_EQ(dump(ABCD, 16, 1, false), "41 42 43 44");

    EXPECT_EQ(dump(iota(16), 16, 8, true),
              "0706050403020100 0f0e0d0c0b0a0908  ................");
    EXPECT_EQ(dump(iota(16, 0x61), 16, 4, false), "64636261 68676665 6c6b6a69 706f6e6d");
    EXPECT_EQ(dump(iota(16, 0x30), 16, 1, true),
              "30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?");
}

TEST(HexDump, ThirtyTwoByteRows)
{
    std::vector<uint8_t> v = iota(32, 0x40);
    std::string one = dump(v, 32, 1, true);
    ASSERT_EQ(one.size(), 32u * 3 - 1 + 2 + 32);
    EXPECT_EQ(one.substr(0, 8), "40 41 42");
    EXPECT_EQ(one.substr(93, 6), "5f  @A");
    EXPECT_EQ(one.substr(97), "@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_");

    std::string four = dump(v, 32, 4, true);
    EXPECT_EQ(four.substr(0, 18), "43424140 47464544 ");
    EXPECT_EQ(four.size(), 8u * 9 - 1 + 2 + 32);
    EXPECT_EQ(four.substr(71, 4), "  @A");

    // Any other row size means 16: only one row of 16 is dumped.
    EXPECT_EQ(dump(v, 20, 1, false), dump(v, 16, 1, false, 16));
    EXPECT_EQ(dump(v, 0, 4, false), dump(v, 16, 4, false, 16));
    EXPECT_EQ(dump(v, 16, 1, false).size(), 16u * 3 - 1);
}

// No row mixes group sizes, and a group size that is not 1, 2, 4 or 8
// (0 included, which must not divide by zero) shows single bytes.
TEST(HexDump, GroupSizeFallsBackToBytes)
{
    const std::string bytes = dump(ABCD, 16, 1, true);
    for (int g : {0, 3, 5, 16, -1, -4, 1 << 30})
        EXPECT_EQ(dump(ABCD, 16, g, true), bytes) << "group size " << g;
    EXPECT_EQ(dump(ABCD, 16, 8, true), bytes);
    EXPECT_EQ(dump(iota(6), 16, 4, false), "00 01 02 03 04 05");
    EXPECT_EQ(dump(iota(6), 16, 2, false), "0100 0302 0504");
    EXPECT_EQ(dump(iota(12), 16, 8, false), "00 01 02 03 04 05 06 07 08 09 0a 0b");
}

TEST(HexDump, AsciiColumnClasses)
{
    std::vector<uint8_t> v = {' ', '~', 0x7f, 0x80, 0xa0, 0xff, '\n', 0, 'z', '!'};
    std::string s = dump(v, 16, 1, true);
    EXPECT_EQ(s.substr(49), " ~......z!");
    EXPECT_EQ(dump({}, 16, 1, true), "");
    EXPECT_EQ(dump(ABCD, 16, 4, true, 0), "");
}

// Whatever the buffer length, nothing is written past it and the text is
// terminated inside it.
TEST(HexDump, NeverWritesPastTheLineBuffer)
{
    std::vector<uint8_t> v = iota(32, 0x20);
    for (int rowsize : {16, 32}) {
        for (int group : {1, 2, 4, 8}) {
            for (bool ascii : {false, true}) {
                for (size_t linelen = 0; linelen < 140; linelen++) {
                    std::vector<char> buf(linelen + 16, 'Z');
                    hex_dump_to_buffer(v.data(), v.size(), rowsize, group, buf.data(), linelen, ascii);
                    for (size_t i = linelen; i < buf.size(); i++)
                        ASSERT_EQ(buf[i], 'Z') << rowsize << "/" << group << "/" << ascii << " len " << linelen;
                    if (linelen) {
                        ASSERT_LT(strnlen(buf.data(), linelen), linelen);
                    }
                }
            }
        }
    }
}

TEST(PrintHexDump, RowsAndPrefixes)
{
    std::vector<uint8_t> v = iota(20, 0x41);
    std::string row0 = dump(v, 16, 1, true, 16);
    std::vector<uint8_t> tail(v.begin() + 16, v.end());
    std::string row1 = dump(tail, 16, 1, true);

    host_printk_log().clear();
    print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, v.data(), v.size(), true);
    EXPECT_EQ(host_printk_log(), KERN_WARNING "ll header: 00000000: " + row0 + "\n" KERN_WARNING
                                             "ll header: 00000010: " + row1 + "\n");

    host_printk_log().clear();
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 16, 1, v.data(), v.size(), true);
    EXPECT_EQ(host_printk_log(), KERN_INFO + row0 + "\n" KERN_INFO + row1 + "\n");

    // Any other row size means 16 here too; a 32-byte row is one line.
    host_printk_log().clear();
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 7, 1, v.data(), v.size(), false);
    EXPECT_EQ(host_printk_log(), KERN_INFO + dump(v, 16, 1, false, 16) + "\n" KERN_INFO +
                                     dump(tail, 16, 1, false) + "\n");
    host_printk_log().clear();
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_NONE, 32, 4, v.data(), v.size(), false);
    EXPECT_EQ(host_printk_log(), KERN_INFO + dump(v, 32, 4, false) + "\n");

    host_printk_log().clear();
    print_hex_dump(KERN_INFO, "p: ", DUMP_PREFIX_ADDRESS, 16, 1, v.data(), v.size(), false);
    const std::string &log = host_printk_log();
    EXPECT_NE(log.find(": " + dump(tail, 16, 1, false) + "\n"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

    host_printk_log().clear();
    print_hex_dump(KERN_INFO, "", DUMP_PREFIX_OFFSET, 16, 1, v.data(), 0, true);
    EXPECT_EQ(host_printk_log(), "");
}

} // namespace
