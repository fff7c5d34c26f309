// The %p extensions: a table per converter with widths and flags, the
// measured length (size 0, NULL buffer) of every case against the stored
// text, and long outputs cut at every buffer size under AddressSanitizer.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/ioport.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr char kSentinel = '\x7e';

// Ours, without the format attribute: the host's checker does not know
// the extension letters.
int kformat(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

// Formats once into a NULL buffer of size 0 and once into a large one; the
// two lengths must agree, the text must end in a NUL with nothing written
// after it, and the text is returned.
std::string F(const char *fmt, ...)
{
    va_list ap, measure;
    va_start(ap, fmt);
    va_copy(measure, ap);
    const int measured = kformat(nullptr, 0, fmt, measure);
    va_end(measure);

    std::vector<char> buf(4096, kSentinel);
    const int len = kformat(buf.data(), buf.size(), fmt, ap);
    va_end(ap);

    if (len < 0 || static_cast<size_t>(len) + 2 > buf.size()) {
        ADD_FAILURE() << "length " << len << " for \"" << fmt << "\"";
        return {};
    }
    EXPECT_EQ(measured, len) << "measured length of \"" << fmt << "\"";
    EXPECT_EQ(buf[len], '\0') << "no NUL after \"" << fmt << "\"";
    EXPECT_EQ(buf[len + 1], kSentinel) << "written past the NUL by \"" << fmt << "\"";
    return std::string(buf.data(), static_cast<size_t>(len));
}

// Cuts the output at every buffer size from 0 to one past the full text,
// each time in a heap buffer of exactly that size so that AddressSanitizer
// sees any write past it; the result is always the full length and the
// stored text the longest prefix that fits, with its NUL.
void expect_cut_at_every_size(const std::function<int(char *, size_t)> &call,
                              const std::string &full)
{
    for (size_t size = 0; size <= full.size() + 1; ++size) {
        std::unique_ptr<char[]> buf(new char[size]);
        ASSERT_EQ(call(buf.get(), size), static_cast<int>(full.size())) << "size " << size;
        if (size == 0)
            continue;
        const size_t kept = std::min(size - 1, full.size());
        ASSERT_EQ(std::string(buf.get(), kept), full.substr(0, kept)) << "size " << size;
        ASSERT_EQ(buf[kept], '\0') << "size " << size;
    }
}

int call_format(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = kformat(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

void *const kAddr = reinterpret_cast<void *>(0xc0001234u);

const uint8_t kBytes64[64] = {
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f,
    0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb, 0xdc, 0xed, 0xfe, 0xff,
    0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87, 0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f,
    0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x80,
};

// The first n bytes of kBytes64 the way "%*ph" prints them.
std::string hex_dump(int n, char sep)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += digits[kBytes64[i] >> 4];
        s += digits[kBytes64[i] & 0xf];
        if (sep && i != n - 1)
            s += sep;
    }
    return s;
}

struct Case {
    const char *fmt;
    const void *arg;
    const char *expected;
};

void run_cases(const Case *begin, const Case *end)
{
    for (const Case *c = begin; c != end; ++c)
        EXPECT_EQ(F(c->fmt, c->arg), c->expected) << "format \"" << c->fmt << "\"";
}

template <size_t N> void run_cases(const Case (&cases)[N]) { run_cases(cases, cases + N); }

// ------------------------------------------------------------ dispatcher

TEST(VsprintfPointerExt, NullPrintsNullForEveryExtensionButK)
{
    const char *const formats[] = {"%pM",  "%pI4", "%pI6c", "%pISpc", "%pU",  "%pR", "%ph",
                                   "%pV",  "%pa",  "%pNF",  "%pS",    "%pd2", "%pD", "%pxyz"};
    for (const char *fmt : formats) {
        EXPECT_EQ(F(fmt, nullptr), "  (null)") << fmt;
        std::string wide = std::string("%10") + (fmt + 1);
        EXPECT_EQ(F(wide.c_str(), nullptr), "    (null)") << wide;
        std::string left = std::string("%-") + (fmt + 1) + "|";
        EXPECT_EQ(F(left.c_str(), nullptr), "(null)  |") << left;
    }
    EXPECT_EQ(F("%pK", nullptr), "00000000");
}

TEST(VsprintfPointerExt, UnbuiltAndUnknownExtensionsPrintTheBarePointer)
{
    // Path names wait for the directory cache; "I" and "N" need a known
    // second letter.
    const char *const formats[] = {"%pd", "%pd3", "%pD", "%pD4", "%pI", "%pI5", "%piX", "%pN", "%pNx"};
    for (const char *fmt : formats) {
        EXPECT_EQ(F(fmt, kAddr), "c0001234") << fmt;
        std::string alt = std::string("%#12") + (fmt + 1) + "|";
        EXPECT_EQ(F(alt.c_str(), kAddr), "  0xc0001234|") << alt;
    }
}

// The host program carries no symbol table: every code address is one that
// no symbol covers, which prints as the address itself (a return address
// as the byte before it); the kernel suite checks real symbols.
TEST(VsprintfPointerExt, SymbolsWithoutATableAreAddresses)
{
    for (const char *fmt : {"%pS", "%ps", "%pF", "%pf"})
        EXPECT_EQ(F(fmt, kAddr), "0xc0001234") << fmt;
    EXPECT_EQ(F("%pB", kAddr), "0xc0001233");
    EXPECT_EQ(F("%14pS|", kAddr), "    0xc0001234|");
    EXPECT_EQ(F("%-12ps|", kAddr), "0xc0001234  |");
}

TEST(VsprintfPointerExt, HolesAreReportedInOneLine)
{
    host_printk_log().clear();
    vsprintf_report_holes();
    const std::string log = host_printk_log();
    EXPECT_EQ(log.rfind("\0014not built: %pK", 0), 0u) << log;
    EXPECT_EQ(log.find("extensions d D"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// ------------------------------------------------------------ %pK

class VsprintfRestrictedPointer : public ::testing::Test {
protected:
    void TearDown() override
    {
        kptr_restrict = 0;
        __preempt_count = 0;
    }
};

TEST_F(VsprintfRestrictedPointer, RestrictLevelsAndContexts)
{
    struct KCase {
        int restrict_level;
        unsigned int preempt_count;
        const char *fmt;
        const void *ptr;
        const char *expected;
    };
    const KCase cases[] = {
        {0, 0, "%pK", kAddr, "c0001234"},
        {0, 0, "%#pK", kAddr, "0xc0001234"},
        {0, 0, "%pK", nullptr, "00000000"},
        // Level 0 never looks at the context.
        {0, 0x10000, "%pK", kAddr, "c0001234"},
        // No reader is privileged yet, so level 1 hides like level 2.
        {1, 0, "%pK", kAddr, "00000000"},
        {2, 0, "%pK", kAddr, "00000000"},
        {2, 0, "%#pK", kAddr, "0x00000000"},
        // A caller's width turns off the zero fill, as for %p.
        {-1, 0, "%12pK", kAddr, "           0"},
        // Hard interrupt, NMI and serving a soft interrupt cannot tell who reads.
        {1, 0x10000, "%pK", kAddr, "pK-error"},
        {1, 0x100000, "%pK", kAddr, "pK-error"},
        {2, 0x100, "%pK", kAddr, "pK-error"},
        {1, 0x10000, "%#pK", kAddr, "  pK-error"},
        {1, 0x10000, "%12pK", kAddr, "    pK-error"},
        {1, 0x10000, "%-10pK|", kAddr, "pK-error  |"},
        {1, 0x10000, "%.3pK", kAddr, "     pK-"},
        {1, 0x10000, "%pK", nullptr, "pK-error"},
        // Bottom halves merely disabled, or preemption off, is task context.
        {2, 0x200, "%pK", kAddr, "00000000"},
        {2, 0x80000001, "%pK", kAddr, "00000000"},
    };
    for (const KCase &c : cases) {
        kptr_restrict = c.restrict_level;
        __preempt_count = static_cast<int>(c.preempt_count);
        EXPECT_EQ(F(c.fmt, c.ptr), c.expected)
            << c.fmt << " restrict " << c.restrict_level << " count " << std::hex << c.preempt_count;
    }
}

// ------------------------------------------------------------ %ph

TEST(VsprintfHexString, SeparatorsAndByteCounts)
{
    struct HCase {
        const char *fmt;
        int width;
        std::string expected;
    };
    const HCase cases[] = {
        {"%*ph", 3, "00 01 02"},
        {"%*phC", 3, "00:01:02"},
        {"%*phD", 3, "00-01-02"},
        {"%*phN", 3, "000102"},
        {"%*phX", 3, "00 01 02"},
        {"[%*ph]", 0, "[]"},
        {"[%*ph]", 1, "[00]"},
        // A negative width from '*' is a left-justified count of bytes.
        {"%*ph|", -3, "00 01 02|"},
        {"%*phC", 20, hex_dump(20, ':').c_str()},
    };
    for (const HCase &c : cases)
        EXPECT_EQ(F(c.fmt, c.width, kBytes64), c.expected) << c.fmt << " width " << c.width;

    EXPECT_EQ(F("%ph", kBytes64 + 16), "10");
    EXPECT_EQ(F("%2phN", kBytes64 + 16), "1021");
    EXPECT_EQ(F("%5phD", kBytes64 + 16), "10-21-32-43-54");
    // The count stops at 64 bytes.
    EXPECT_EQ(F("%*ph", 100, kBytes64), hex_dump(64, ' '));
    EXPECT_EQ(F("%*phN", 64, kBytes64), hex_dump(64, 0));
    EXPECT_EQ(F("%*ph", 65, kBytes64).size(), 64u * 3 - 1);
}

TEST(VsprintfHexString, SmallPointersPrintNull)
{
    EXPECT_EQ(F("%*ph", 3, reinterpret_cast<void *>(16)), "(null)");
    EXPECT_EQ(F("%*ph", 10, reinterpret_cast<void *>(1)), "    (null)");
    EXPECT_EQ(F("%ph", reinterpret_cast<void *>(8)), "(null)");
    // NULL meets the dispatcher first, which pads to the pointer width.
    EXPECT_EQ(F("%ph", nullptr), "  (null)");
}

TEST(VsprintfHexString, MeasuringCountsTheWholeDump)
{
    // The length of a dump that does not fit is the whole dump's, so a
    // caller sizing its buffer from it gets every byte.
    const std::string full = hex_dump(64, ' ');
    EXPECT_EQ(call_format(nullptr, 0, "%*ph", 64, kBytes64), 191);
    char small[5];
    EXPECT_EQ(call_format(small, sizeof(small), "%*ph!", 64, kBytes64), 192);
    EXPECT_STREQ(small, "00 0");

    char *p = kasprintf(GFP_KERNEL_CTX, "<%*ph>", 64, static_cast<const void *>(kBytes64));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), "<" + full + ">");
    kfree(p);

    expect_cut_at_every_size(
        [](char *b, size_t n) { return call_format(b, n, "%*ph", 64, kBytes64); }, full);
    expect_cut_at_every_size(
        [](char *b, size_t n) { return call_format(b, n, "x%*phC-y", 64, kBytes64); },
        "x" + hex_dump(64, ':') + "-y");
}

// ------------------------------------------------------------ MAC

TEST(VsprintfMac, OrdersSeparatorsAndSpec)
{
    static const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0xaa, 0xbf};
    const Case cases[] = {
        {"%pM", mac, "00:11:22:33:aa:bf"},
        {"%pMR", mac, "bf:aa:33:22:11:00"},
        {"%pMF", mac, "00-11-22-33-aa-bf"},
        {"%pm", mac, "00112233aabf"},
        {"%pmR", mac, "bfaa33221100"},
        {"%pMx", mac, "00:11:22:33:aa:bf"},
        {"%20pM|", mac, "   00:11:22:33:aa:bf|"},
        {"%-20pm|", mac, "00112233aabf        |"},
        {"%.8pM", mac, "00:11:22"},
        {"%4pM", mac, "00:11:22:33:aa:bf"},
        {"%020pM", mac, "   00:11:22:33:aa:bf"},
    };
    run_cases(cases);
}

// ------------------------------------------------------------ IPv4 and IPv6

TEST(VsprintfIp4, DigitsAndByteOrder)
{
    static const uint8_t net[4] = {0xc0, 0xa8, 0x00, 0x01};
    static const uint32_t host = 0xc0a80001; // held in host (little-endian) order
    static const uint8_t zero[4] = {0, 0, 0, 0};
    static const uint8_t ones[4] = {255, 255, 255, 255};
    static const uint8_t mixed[4] = {10, 0, 99, 100};
    const Case cases[] = {
        {"%pI4", net, "192.168.0.1"},
        {"%pi4", net, "192.168.000.001"},
        {"%pI4n", net, "192.168.0.1"},
        {"%pI4b", net, "192.168.0.1"},
        {"%pI4h", &host, "192.168.0.1"},
        {"%pI4l", &host, "192.168.0.1"},
        {"%pi4h", &host, "192.168.000.001"},
        {"%pI4h", net, "1.0.168.192"},
        {"%pI4", zero, "0.0.0.0"},
        {"%pi4", zero, "000.000.000.000"},
        {"%pI4", ones, "255.255.255.255"},
        {"%pI4", mixed, "10.0.99.100"},
        {"%pi4", mixed, "010.000.099.100"},
        {"%16pI4|", net, "     192.168.0.1|"},
        {"%-16pI4|", net, "192.168.0.1     |"},
        {"%.7pI4|", net, "192.168|"},
        {"%pI4:%pI4", net, "192.168.0.1:192.168.0.1"},
    };
    for (const Case &c : cases) {
        if (strcmp(c.fmt, "%pI4:%pI4") == 0)
            EXPECT_EQ(F(c.fmt, c.arg, c.arg), c.expected);
        else
            EXPECT_EQ(F(c.fmt, c.arg), c.expected) << c.fmt;
    }
}

struct Ip6 {
    uint8_t b[16];
};

Ip6 ip6(std::initializer_list<uint16_t> words)
{
    Ip6 a{};
    int i = 0;
    for (uint16_t w : words) {
        a.b[2 * i] = static_cast<uint8_t>(w >> 8);
        a.b[2 * i + 1] = static_cast<uint8_t>(w);
        ++i;
    }
    return a;
}

TEST(VsprintfIp6, FullAndBareForms)
{
    const Ip6 a = ip6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(F("%pI6", a.b), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(F("%pi6", a.b), "20010db8000000000000000000000001");
    EXPECT_EQ(F("%pi6c", a.b), "20010db8000000000000000000000001");
    EXPECT_EQ(F("%pI6x", a.b), "2001:0db8:0000:0000:0000:0000:0000:0001");
    EXPECT_EQ(F("%45pI6|", a.b), "      2001:0db8:0000:0000:0000:0000:0000:0001|");
    EXPECT_EQ(F("%.9pI6|", a.b), "2001:0db8|");
    // An IPv4-mapped address is not special outside the compressed form.
    const Ip6 m = ip6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304});
    EXPECT_EQ(F("%pI6", m.b), "0000:0000:0000:0000:0000:ffff:0102:0304");
}

TEST(VsprintfIp6, CompressedForm)
{
    struct CCase {
        Ip6 addr;
        const char *expected;
    };
    const CCase cases[] = {
        {ip6({0, 0, 0, 0, 0, 0, 0, 0}), "::"},
        {ip6({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
        {ip6({0, 0, 0, 0, 0, 0, 0, 2}), "::2"},
        {ip6({1, 0, 0, 0, 0, 0, 0, 0}), "1::"},
        {ip6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}), "2001:db8::1"},
        // The first of two equally long runs; a later, longer run wins.
        {ip6({0x2001, 0x0db8, 0, 0, 1, 0, 0, 1}), "2001:db8::1:0:0:1"},
        {ip6({0, 0, 1, 0, 0, 1, 0, 0}), "::1:0:0:1:0:0"},
        {ip6({1, 0, 0, 1, 0, 0, 0, 1}), "1:0:0:1::1"},
        // A single zero word stays.
        {ip6({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}), "2001:db8:0:1:1:1:1:1"},
        {ip6({0, 1, 2, 3, 4, 5, 6, 7}), "0:1:2:3:4:5:6:7"},
        {ip6({1, 2, 3, 4, 5, 6, 7, 0}), "1:2:3:4:5:6:7:0"},
        {ip6({0xfe80, 0, 0, 0, 0x0204, 0x61ff, 0xfe9d, 0xf156}), "fe80::204:61ff:fe9d:f156"},
        {ip6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        // IPv4 inside: mapped and ISATAP (both interface-ID spellings).
        {ip6({0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}), "::ffff:1.2.3.4"},
        {ip6({0, 0, 0, 0, 0, 0xffff, 0, 0}), "::ffff:0.0.0.0"},
        {ip6({0xfe80, 0, 0, 0, 0, 0x5efe, 0xc000, 0x0201}), "fe80::5efe:192.0.2.1"},
        {ip6({0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc000, 0x0201}), "fe80::200:5efe:192.0.2.1"},
        {ip6({0x2001, 0xdb8, 1, 2, 0, 0x5efe, 0x0a00, 0x0001}), "2001:db8:1:2:0:5efe:10.0.0.1"},
        {ip6({0xffff, 0xffff, 0xffff, 0xffff, 0x0200, 0x5efe, 0xffff, 0xffff}),
         "ffff:ffff:ffff:ffff:200:5efe:255.255.255.255"},
        // Not mapped: the word before ffff is not zero.
        {ip6({0, 0, 0, 0, 1, 0xffff, 0x0102, 0x0304}), "::1:ffff:102:304"},
    };
    for (const CCase &c : cases)
        EXPECT_EQ(F("%pI6c", c.addr.b), c.expected);
    const Ip6 lo = ip6({0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(F("%6pI6c|", lo.b), "   ::1|");
    EXPECT_EQ(F("%-6pI6c|", lo.b), "::1   |");
}

TEST(VsprintfIp6, CutAtEverySize)
{
    static const Ip6 a = ip6({0x2001, 0xdb8, 0x85a3, 0, 0, 0x8a2e, 0x370, 0x7334});
    static const Ip6 m = ip6({0xffff, 0xffff, 0xffff, 0xffff, 0x0200, 0x5efe, 0xffff, 0xffff});
    expect_cut_at_every_size([](char *b, size_t n) { return call_format(b, n, "%pI6", a.b); },
                             "2001:0db8:85a3:0000:0000:8a2e:0370:7334");
    expect_cut_at_every_size([](char *b, size_t n) { return call_format(b, n, "%pI6c", m.b); },
                             "ffff:ffff:ffff:ffff:200:5efe:255.255.255.255");
    expect_cut_at_every_size([](char *b, size_t n) { return call_format(b, n, "%50pI6c|", a.b); },
                             std::string(50 - 28, ' ') + "2001:db8:85a3::8a2e:370:7334|");
}

// ------------------------------------------------------------ socket addresses

// The IPv4 and IPv6 socket address records, written field by field in the
// layouts of the socket interface.
struct Sin {
    alignas(4) uint8_t raw[16];
};
struct Sin6 {
    alignas(4) uint8_t raw[28];
};

Sin sin4(uint16_t family, uint16_t port, std::initializer_list<uint8_t> addr)
{
    Sin s{};
    memcpy(s.raw, &family, 2); // host order
    s.raw[2] = static_cast<uint8_t>(port >> 8);
    s.raw[3] = static_cast<uint8_t>(port);
    int i = 4;
    for (uint8_t b : addr)
        s.raw[i++] = b;
    return s;
}

Sin6 sin6(uint16_t port, uint32_t flowinfo, const Ip6 &addr, uint32_t scope)
{
    Sin6 s{};
    const uint16_t family = 10;
    memcpy(s.raw, &family, 2);
    s.raw[2] = static_cast<uint8_t>(port >> 8);
    s.raw[3] = static_cast<uint8_t>(port);
    for (int i = 0; i < 4; ++i)
        s.raw[4 + i] = static_cast<uint8_t>(flowinfo >> (24 - 8 * i));
    memcpy(s.raw + 8, addr.b, 16);
    memcpy(s.raw + 24, &scope, 4); // host order
    return s;
}

TEST(VsprintfSockaddr, Ipv6)
{
    static const Sin6 s = sin6(80, 0x12345678, ip6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 3);
    // Only the low 28 bits of the flow word are the flow: 0x02345678.
    const Case cases[] = {
        {"%pISpc", s.raw, "[fe80::1]:80"},
        {"%pISc", s.raw, "fe80::1"},
        {"%pIS", s.raw, "fe80:0000:0000:0000:0000:0000:0000:0001"},
        {"%pISp", s.raw, "[fe80:0000:0000:0000:0000:0000:0000:0001]:80"},
        {"%piS", s.raw, "fe800000000000000000000000000001"},
        {"%piSpc", s.raw, "[fe800000000000000000000000000001]:80"},
        {"%pISpfsc", s.raw, "[fe80::1]:80/36984440%3"},
        {"%pIScsfp", s.raw, "[fe80::1]:80/36984440%3"},
        {"%pISfc", s.raw, "[fe80::1]/36984440"},
        {"%pISsc", s.raw, "[fe80::1]%3"},
        // The caller's spec applies once, to the whole address; the
        // port, flow and scope inside it are plain decimal.
        {"%20pISpc|", s.raw, "        [fe80::1]:80|"},
        {"%-20pISpc|", s.raw, "[fe80::1]:80        |"},
        {"%020pISpc|", s.raw, "        [fe80::1]:80|"},
        {"%+30pISpfsc|", s.raw, "       [fe80::1]:80/36984440%3|"},
        {"%.10pISpc|", s.raw, "[fe80::1]:|"},
        {"%5pISpsc|", s.raw, "[fe80::1]:80%3|"},
    };
    run_cases(cases);

    static const Sin6 big = sin6(65535, 0xffffffff, ip6({0, 0, 0, 0, 0, 0xffff, 0x0a00, 1}),
                                 4294967295u);
    EXPECT_EQ(F("%pISpfsc", big.raw), "[::ffff:10.0.0.1]:65535/268435455%4294967295");
    static const Sin6 zero = sin6(0, 0, ip6({}), 0);
    EXPECT_EQ(F("%pISpfsc", zero.raw), "[::]:0/0%0");
}

TEST(VsprintfSockaddr, Ipv4AndOtherFamilies)
{
    static const Sin s = sin4(2, 8080, {10, 0, 0, 1});
    static const Sin reversed = sin4(2, 443, {1, 0, 0, 10});
    static const Sin unix_family = sin4(1, 0, {});
    const Case cases[] = {
        {"%pISp", s.raw, "10.0.0.1:8080"},
        {"%pIS", s.raw, "10.0.0.1"},
        {"%piSp", s.raw, "010.000.000.001:8080"},
        {"%pISpn", s.raw, "10.0.0.1:8080"},
        {"%pISph", reversed.raw, "10.0.0.1:443"},
        // The last order letter wins.
        {"%pISphn", reversed.raw, "1.0.0.10:443"},
        {"%pISpnl", reversed.raw, "10.0.0.1:443"},
        // Flow, scope and compression mean nothing for IPv4.
        {"%pISpfsc", s.raw, "10.0.0.1:8080"},
        {"%16pISp|", s.raw, "   10.0.0.1:8080|"},
        {"%-16pISp|", s.raw, "10.0.0.1:8080   |"},
        {"%.9pISp|", s.raw, "10.0.0.1:|"},
        {"%pIS", unix_family.raw, "(invalid address)"},
        {"%pISpc", unix_family.raw, "(invalid address)"},
        {"%20pIS|", unix_family.raw, "   (invalid address)|"},
        {"%.8pIS|", unix_family.raw, "(invalid|"},
    };
    run_cases(cases);
}

TEST(VsprintfSockaddr, CutAtEverySize)
{
    static const Sin6 s = sin6(65535, 0x0fffffff,
                               ip6({0x2001, 0xdb8, 0x85a3, 0, 0, 0x8a2e, 0x370, 0x7334}), 4000000000u);
    static const Sin s4 = sin4(2, 65535, {255, 255, 255, 255});
    expect_cut_at_every_size(
        [](char *b, size_t n) { return call_format(b, n, "%pISpfsc", s.raw); },
        "[2001:db8:85a3::8a2e:370:7334]:65535/268435455%4000000000");
    expect_cut_at_every_size(
        [](char *b, size_t n) { return call_format(b, n, "%piSpfs", s.raw); },
        "[20010db885a3000000008a2e03707334]:65535/268435455%4000000000");
    expect_cut_at_every_size(
        [](char *b, size_t n) { return call_format(b, n, "<%70pISpsc>", s.raw); },
        "<" + std::string(70 - 47, ' ') + "[2001:db8:85a3::8a2e:370:7334]:65535%4000000000>");
    expect_cut_at_every_size([](char *b, size_t n) { return call_format(b, n, "%piSp", s4.raw); },
                             "255.255.255.255:65535");
}

// ------------------------------------------------------------ UUID

TEST(VsprintfUuid, ByteOrdersAndCase)
{
    static const uint8_t u[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                  0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
    const Case cases[] = {
        {"%pUb", u, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {"%pU", u, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {"%pUx", u, "00010203-0405-0607-0809-0a0b0c0d0e0f"},
        {"%pUB", u, "00010203-0405-0607-0809-0A0B0C0D0E0F"},
        {"%pUl", u, "03020100-0504-0706-0809-0a0b0c0d0e0f"},
        {"%pUL", u, "03020100-0504-0706-0809-0A0B0C0D0E0F"},
        {"%40pU|", u, "    00010203-0405-0607-0809-0a0b0c0d0e0f|"},
        {"%-40pUL|", u, "03020100-0504-0706-0809-0A0B0C0D0E0F    |"},
        {"%.8pUl", u, "03020100"},
    };
    run_cases(cases);
}

// ------------------------------------------------------------ resources

resource make_resource(resource_size_t start, resource_size_t end, unsigned long flags)
{
    resource r{};
    r.start = start;
    r.end = end;
    r.flags = flags;
    return r;
}

TEST(VsprintfResource, DecodedAndRaw)
{
    static const resource hpet = make_resource(0xfed00000, 0xfed003ff, IORESOURCE_MEM | IORESOURCE_PREFETCH);
    static const resource kbd = make_resource(0x60, 0x60, IORESOURCE_IO);
    static const resource com1 = make_resource(0x3f8, 0x3ff, IORESOURCE_IO | IORESOURCE_BUSY);
    static const resource unset = make_resource(0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET);
    static const resource irq = make_resource(9, 9, IORESOURCE_IRQ);
    static const resource dma = make_resource(1, 3, IORESOURCE_DMA);
    static const resource bus = make_resource(0, 0xff, IORESOURCE_BUS);
    static const resource untyped = make_resource(0x1000, 0x1fff, 0);
    static const resource unset_untyped = make_resource(0x1000, 0x1fff, IORESOURCE_UNSET | IORESOURCE_WINDOW);
    static const resource high = make_resource(
        0x100000000ull, 0x1ffffffffull,
        IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH | IORESOURCE_WINDOW | IORESOURCE_DISABLED);
    static const resource big_irq = make_resource(0, 0xffffffffffffffffull, IORESOURCE_IRQ);
    // The first type bit wins.
    static const resource io_and_mem = make_resource(0x10, 0x1f, IORESOURCE_IO | IORESOURCE_MEM);

    const Case cases[] = {
        {"%pR", &hpet, "[mem 0xfed00000-0xfed003ff pref]"},
        {"%pr", &hpet, "[mem 0xfed00000-0xfed003ff flags 0x2200]"},
        {"%pR", &kbd, "[io  0x0060]"},
        {"%pR", &com1, "[io  0x03f8-0x03ff]"},
        {"%pr", &com1, "[io  0x03f8-0x03ff flags 0x80000100]"},
        {"%pR", &unset, "[mem size 0x00001000]"},
        {"%pr", &unset, "[mem 0x00000000-0x00000fff flags 0x20000200]"},
        {"%pR", &irq, "[irq 9]"},
        {"%pR", &dma, "[dma 1-3]"},
        {"%pR", &bus, "[bus 00-ff]"},
        // A resource of no known type is never decoded.
        {"%pR", &untyped, "[??? 0x00001000-0x00001fff flags 0x0]"},
        {"%pR", &unset_untyped, "[??? 0x00001000-0x00001fff flags 0x20200000]"},
        {"%pR", &high, "[mem 0x100000000-0x1ffffffff 64bit pref window disabled]"},
        {"%pR", &big_irq, "[irq 0-18446744073709551615]"},
        {"%pR", &io_and_mem, "[io  0x0010-0x001f]"},
        {"%36pR|", &hpet, "    [mem 0xfed00000-0xfed003ff pref]|"},
        {"%-15pR|", &kbd, "[io  0x0060]   |"},
        {"%.4pR|", &hpet, "[mem|"},
    };
    run_cases(cases);
    expect_cut_at_every_size([](char *b, size_t n) { return call_format(b, n, "%pR", &high); },
                             "[mem 0x100000000-0x1ffffffff 64bit pref window disabled]");
}

// ------------------------------------------------------------ %pa and %pNF

TEST(VsprintfAddressValue, AlwaysSixteenDigits)
{
    static const phys_addr_t low = 0x12345678;
    static const phys_addr_t high = 0x123456789abcdef0ull;
    static const dma_addr_t bus = 0xfffff000;
    const Case cases[] = {
        {"%pa", &low, "0x0000000012345678"},
        {"%pap", &low, "0x0000000012345678"},
        {"%pa", &high, "0x123456789abcdef0"},
        {"%pad", &bus, "0x00000000fffff000"},
        // The caller's spec is ignored.
        {"%5pa", &low, "0x0000000012345678"},
        {"%30pa|", &low, "0x0000000012345678|"},
        {"%-30pa|", &low, "0x0000000012345678|"},
        {"%.2pa", &low, "0x0000000012345678"},
    };
    run_cases(cases);
}

TEST(VsprintfNetdevFeatures, DefaultWidthAndCallerSpec)
{
    static const uint64_t features = 0x1234;
    static const uint64_t all = ~0ull;
    const Case cases[] = {
        {"%pNF", &features, "0x0000000000001234"},
        {"%pNF", &all, "0xffffffffffffffff"},
        {"%8pNF", &features, "0x001234"},
        {"%2pNF", &features, "0x1234"},
        {"%-10pNF|", &features, "0x1234    |"},
        {"%pNFx", &features, "0x0000000000001234"},
    };
    run_cases(cases);
}

// ------------------------------------------------------------ %pV

std::string nested(const char *outer, const char *inner, ...)
{
    va_list ap;
    va_start(ap, inner);
    va_format vaf = {inner, &ap};
    std::string r = F(outer, &vaf);
    va_end(ap);
    return r;
}

int nested_into(char *buf, size_t size, const char *outer, const char *inner, ...)
{
    va_list ap;
    va_start(ap, inner);
    va_format vaf = {inner, &ap};
    int n = call_format(buf, size, outer, &vaf);
    va_end(ap);
    return n;
}

TEST(VsprintfNested, FormatsWithItsOwnArguments)
{
    EXPECT_EQ(nested("<%pV>", "%d-%s", 5, "abc"), "<5-abc>");
    EXPECT_EQ(nested("%pV", ""), "");
    // The outer spec does not reach into the nested text.
    EXPECT_EQ(nested("%20pV|", "%s", "x"), "x|");
    static const uint8_t ip[4] = {127, 0, 0, 1};
    EXPECT_EQ(nested("dev %pV: up", "%s %pI4", "lo", ip), "dev lo 127.0.0.1: up");
}

TEST(VsprintfNested, CountsTheWholeNestedTextPastTheEnd)
{
    char buf[8];
    memset(buf, kSentinel, sizeof(buf));
    EXPECT_EQ(nested_into(buf, 5, "ab%pV|", "%s", "cdefgh"), 9);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(buf[5], kSentinel);
    EXPECT_EQ(nested_into(nullptr, 0, "ab%pV|", "%s", "cdefgh"), 9);
    // Starting past the end, with no room at all.
    EXPECT_EQ(nested_into(buf, 2, "abcd%pV|", "%d", 123456), 11);
    EXPECT_STREQ(buf, "a");

    expect_cut_at_every_size(
        [](char *b, size_t n) { return nested_into(b, n, "[%pV]", "%08x %s %5d", 0xbeefu, "mid", -42); },
        "[0000beef mid   -42]");
}

TEST(VsprintfNested, NestsInsideItself)
{
    // A wrapper of a wrapper: the inner record is itself an argument.
    struct Inner {
        static std::string outer(const char *fmt, ...)
        {
            va_list ap;
            va_start(ap, fmt);
            va_format vaf = {fmt, &ap};
            std::string r = nested("{%pV}", "(%pV)", &vaf);
            va_end(ap);
            return r;
        }
    };
    EXPECT_EQ(Inner::outer("%s=%u", "n", 7u), "{(n=7)}");
}

// ------------------------------------------------------------ mixed

TEST(VsprintfPointerExt, ManyExtensionsInOneFormatCutAtEverySize)
{
    static const Sin6 s = sin6(80, 0, ip6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2);
    static const uint8_t mac[6] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
    static const phys_addr_t pa = 0xfee00000;
    const std::string full =
        "a [fe80::1]:80%2|0100efbeadde|00:01:02:03 0x00000000fee00000 0xc0001234 z";
    EXPECT_EQ(F("a %pISpsc|%pmR|%4phC %pa %pS z", s.raw, mac, kBytes64, &pa, kAddr), full);
    expect_cut_at_every_size(
        [](char *b, size_t n) {
            return call_format(b, n, "a %pISpsc|%pmR|%4phC %pa %pS z", s.raw, mac, kBytes64, &pa,
                               kAddr);
        },
        full);
}

} // namespace
