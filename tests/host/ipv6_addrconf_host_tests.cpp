// Address configuration's arithmetic on the host: interface identifiers
// by hardware type (a table of devices and the identifiers they must
// give), the ISATAP identifier's universal bit over the IPv4 ranges, the
// random identifier's redraw over scripted draws, and the lifetime sums of
// the verify work and of prefix refreshes.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/addrconf_calc.h>
#include <tovix/string.h>

namespace {

using bytes = std::vector<u8>;

bytes ifid(unsigned short type, const bytes &addr, unsigned short dev_id = 0, bool isatap = false,
           const bytes &perm = {}, int *ret = nullptr)
{
    struct ipv6_ifid_hw hw = {};
    hw.type = type;
    hw.addr = addr.data();
    hw.addr_len = (unsigned int)addr.size();
    hw.perm_addr = perm.empty() ? addr.data() : perm.data();
    hw.dev_id = dev_id;
    hw.isatap = isatap;
    u8 eui[8] = {0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};
    int r = ipv6_ifid_of(eui, &hw);
    if (ret)
        *ret = r;
    return r == 0 ? bytes(eui, eui + 8) : bytes();
}

u32 v4(u8 a, u8 b, u8 c, u8 d)
{
    u8 n[4] = {a, b, c, d};
    u32 v;
    memcpy(&v, n, 4);
    return v;
}

const bytes MAC = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

TEST(InterfaceIdentifier, ByHardwareType)
{
    bytes ib(20);
    for (int i = 0; i < 20; i++)
        ib[i] = (u8)(0xa0 + i);
    const bytes eight = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
    bytes sixteen(16, 0x5a);
    sixteen[0] = 0x03;
    const struct {
        const char *what;
        unsigned short type;
        bytes addr;
        unsigned short dev_id;
        bool isatap;
        bytes want; // empty: no identifier
    } rows[] = {
        {"Ethernet", 1, MAC, 0, false, {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
        {"Ethernet, dev_id 1", 1, MAC, 1, false, {0x00, 0x11, 0x22, 0x00, 0x01, 0x33, 0x44, 0x55}},
        {"Ethernet, universal bit already set", 1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 0, false,
         {0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
        {"FDDI", 774, MAC, 0, false, {0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}},
        {"Ethernet, 5-byte address", 1, {1, 2, 3, 4, 5}, 0, false, {}},
        {"ARCnet", 7, {0x42}, 0, false, {0, 0, 0, 0, 0, 0, 0, 0x42}},
        {"ARCnet, 2 bytes", 7, {0x42, 0x43}, 0, false, {}},
        {"InfiniBand", 32, ib, 0, false, {0xae, 0xad, 0xae, 0xaf, 0xb0, 0xb1, 0xb2, 0xb3}},
        {"802.15.4", 804, eight, 0, false, {0x12, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87}},
        {"6LoWPAN", 825, eight, 0, false, {0x12, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87}},
        {"IEEE 1394", 24, sixteen, 0, false, {0x01, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a}},
        {"IPv6-in-IPv4 without ISATAP", 776, {203, 0, 113, 7}, 0, false, {}},
        {"ISATAP", 776, {203, 0, 113, 7}, 0, true, {0x02, 0x00, 0x5e, 0xfe, 203, 0, 113, 7}},
        {"GRE", 778, {203, 0, 113, 7}, 0, false, {0x02, 0x00, 0x5e, 0xfe, 203, 0, 113, 7}},
        {"GRE without an IPv4 address", 778, {0, 0, 0, 0}, 0, false, {}},
        {"loopback", 772, MAC, 0, false, {}},
        {"no hardware", 0xfffe, {}, 0, false, {}},
    };
    for (const auto &r : rows) {
        int ret = 0;
        bytes got = ifid(r.type, r.addr, r.dev_id, r.isatap, {}, &ret);
        EXPECT_EQ(got, r.want) << r.what;
        EXPECT_EQ(ret, r.want.empty() ? -1 : 0) << r.what;
    }
}

// An IPv6 tunnel takes its identifier from the address it was made with.
TEST(InterfaceIdentifier, TunnelUsesThePermanentAddress)
{
    const bytes now = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    EXPECT_EQ(ifid(769, now, 0, false, MAC), (bytes{0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}));
}

TEST(InterfaceIdentifier, IsatapUniversalBitFollowsTheRange)
{
    const struct {
        u32 addr;
        u8 byte0;
    } rows[] = {
        {v4(0, 1, 2, 3), 0x00},       {v4(10, 1, 2, 3), 0x00},     {v4(127, 0, 0, 1), 0x00},
        {v4(169, 254, 9, 9), 0x00},   {v4(169, 253, 9, 9), 0x02},  {v4(172, 16, 0, 1), 0x00},
        {v4(172, 31, 255, 1), 0x00},  {v4(172, 32, 0, 1), 0x02},   {v4(192, 0, 2, 1), 0x00},
        {v4(192, 0, 3, 1), 0x02},     {v4(192, 88, 99, 1), 0x00},  {v4(192, 168, 1, 1), 0x00},
        {v4(198, 18, 0, 1), 0x00},    {v4(198, 19, 255, 1), 0x00}, {v4(198, 20, 0, 1), 0x02},
        {v4(224, 0, 0, 1), 0x00},     {v4(239, 9, 9, 9), 0x00},    {v4(240, 0, 0, 1), 0x02},
        {v4(255, 255, 255, 255), 0x00}, {v4(8, 8, 8, 8), 0x02},
    };
    for (const auto &r : rows) {
        u8 eui[8] = {};
        ASSERT_EQ(__ipv6_isatap_ifid(eui, r.addr), 0);
        EXPECT_EQ(eui[0], r.byte0) << std::hex << r.addr;
        EXPECT_EQ(eui[1], 0);
        EXPECT_EQ(eui[2], 0x5e);
        EXPECT_EQ(eui[3], 0xfe);
        EXPECT_EQ(memcmp(eui + 4, &r.addr, 4), 0);
    }
    u8 eui[8] = {};
    EXPECT_EQ(__ipv6_isatap_ifid(eui, 0), -1);
}

// Scripted random bytes: each draw takes the next 8.
std::deque<bytes> script;
int draws;
void scripted(void *buf, int n)
{
    ASSERT_EQ(n, 8);
    ASSERT_FALSE(script.empty());
    memcpy(buf, script.front().data(), 8);
    script.pop_front();
    draws++;
}

TEST(RandomIdentifier, ReservedValuesAreDrawnAgain)
{
    const bytes good = {0x3c, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    const struct {
        const char *what;
        bytes first;
        int draws;
    } rows[] = {
        {"a plain value", good, 1},
        {"subnet anycast fdff:ffff:ffff:ff80 after clearing 0x02", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x80},
         2},
        {"subnet anycast, last byte ff", {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 2},
        {"just below the anycast range", {0xfd, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, 1},
        {"ISATAP-shaped", {0x02, 0x00, 0x5e, 0xfe, 1, 2, 3, 4}, 2},
        {"all zero after clearing 0x02", {0x02, 0, 0, 0, 0, 0, 0, 0}, 2},
    };
    for (const auto &r : rows) {
        script = {r.first, good};
        draws = 0;
        u8 id[8];
        ipv6_rndid_draw(id, scripted);
        EXPECT_EQ(draws, r.draws) << r.what;
        EXPECT_EQ(id[0] & 0x02, 0) << r.what;
        EXPECT_FALSE(ipv6_rndid_reserved(id)) << r.what;
    }
    // Bit 0x02 is cleared on the value kept.
    script = {{0xfe, 1, 2, 3, 4, 5, 6, 7}};
    draws = 0;
    u8 id[8];
    ipv6_rndid_draw(id, scripted);
    EXPECT_EQ(id[0], 0xfc);
}

TEST(Lifetimes, FixupClampsFiniteValues)
{
    EXPECT_EQ(addrconf_lifetime_fixup(0xffffffffu), 0xffffffffu);
    EXPECT_EQ(addrconf_lifetime_fixup(0xfffffffeu), 8589934u);
    EXPECT_EQ(addrconf_lifetime_fixup(8589935u), 8589934u);
    EXPECT_EQ(addrconf_lifetime_fixup(8589934u), 8589934u);
    EXPECT_EQ(addrconf_lifetime_fixup(7200u), 7200u);
    // The clamped value's ticks fit a signed 32-bit count.
    EXPECT_LE((uint64_t)ADDRCONF_LIFETIME_MAX * ADDRCONF_HZ, 0x7fffffffull);
}

TEST(Lifetimes, AgeHasFiveTicksOfSlack)
{
    EXPECT_EQ(addrconf_age(1000, 1000), 0u);
    EXPECT_EQ(addrconf_age(1244, 1000), 0u);
    EXPECT_EQ(addrconf_age(1245, 1000), 1u);
    // Across the wrap of the tick counter.
    EXPECT_EQ(addrconf_age(10, (unsigned long)-240), 1u);
}

TEST(Lifetimes, TwoHourRule)
{
    const struct {
        u32 advertised, stored, want;
    } rows[] = {
        {600, 10000, 7200}, {600, 3000, 3000}, {20000, 10000, 20000}, {0, 5000, 5000}, {7200, 7200, 7200},
    };
    for (const auto &r : rows)
        EXPECT_EQ(addrconf_refresh_valid(r.advertised, r.stored), r.want) << r.advertised << " " << r.stored;
}

TEST(Lifetimes, VerifyWorkRearm)
{
    const unsigned long now = 1000 * ADDRCONF_HZ + 17;
    const struct {
        const char *what;
        unsigned long next, want;
    } rows[] = {
        {"due within the second: a second ahead", now + 3, now + ADDRCONF_HZ},
        {"due now: a second ahead", now, now + ADDRCONF_HZ},
        {"a whole second 40 ticks later", 2000 * ADDRCONF_HZ - 40, 2000 * ADDRCONF_HZ},
        {"a whole second 61 ticks later", 2000 * ADDRCONF_HZ - 61, 2000 * ADDRCONF_HZ},
        {"62 ticks is too far: as due", 2000 * ADDRCONF_HZ - 62, 2000 * ADDRCONF_HZ - 62},
        {"already whole", 2000 * ADDRCONF_HZ, 2000 * ADDRCONF_HZ},
    };
    for (const auto &r : rows)
        EXPECT_EQ(addrconf_verify_due(now, r.next), r.want) << r.what;
    // Never less than a second, also where the tick counter wraps.
    const unsigned long near_wrap = (unsigned long)-100;
    EXPECT_EQ(addrconf_verify_due(near_wrap, near_wrap + 5), near_wrap + ADDRCONF_HZ);
}

} // namespace
