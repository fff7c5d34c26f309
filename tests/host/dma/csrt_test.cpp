// The CSRT walk that gives a DMA controller its request lines: which group
// matches a controller's window and interrupt, and that a group the table
// cannot hold ends the walk with a warning instead of a loop or a read past
// the table.  Each table lives in a buffer of exactly its own size, so a
// read beyond it is caught by the address sanitiser.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"
#include "../../../tools/aml/aml_builder.h"

#include <tovix/dma/csrt.h>
#include <tovix/errno.h>

// Named: the host tests are compiled in batches that share one unit.
namespace csrt_walk_test {

constexpr uint32_t WINDOW = 0x0E180000;
constexpr uint32_t GSI = 21;
const char *const BAD_GROUP = "error in parsing resource group";

aml::csrt_group dma_group(uint32_t base, uint32_t gsi, uint16_t line, uint16_t signals, uint16_t device_id = 0x9C60,
                          aml::bytes descriptors = {})
{
    aml::csrt_dma_shared s;
    s.mmio_base_low = base;
    s.gsi_interrupt = gsi;
    s.base_request_line = line;
    s.num_handshake_signals = signals;
    s.num_channels = 8;
    aml::csrt_group g{aml::csrt_vendor("INTL")};
    g.device_id = device_id;
    g.revision = 3;
    g.shared_info = aml::csrt_shared_info(s);
    g.descriptors = std::move(descriptors);
    return g;
}

struct walk {
    int ret;
    csrt_match match;
    bool warned;
};

// The walk over a heap copy of exactly `table`'s bytes.
walk run(const aml::bytes &table, uint64_t mem = WINDOW, uint32_t irq = GSI)
{
    host_printk_log().clear();
    std::vector<uint8_t> exact(table.begin(), table.end());
    walk w{};
    w.ret = csrt_find_group(nullptr, exact.data(), exact.size(), mem, irq, &w.match);
    w.warned = host_printk_logged(BAD_GROUP);
    return w;
}

struct match_case {
    const char *what;
    std::vector<aml::csrt_group> groups;
    uint64_t mem;
    uint32_t irq;
    bool matched;
    uint16_t base, end;
    uint16_t device_id;
};

TEST(CsrtWalk, MatchesWindowAndInterrupt)
{
    // Descriptors of different lengths: the walk must step by each group's
    // own length, not by a fixed size.
    const aml::bytes two_desc = aml::cat({aml::csrt_descriptor(3, 0, 0), aml::csrt_descriptor(3, 1, 1, {1, 2, 3, 4})});
    const match_case cases[] = {
        {"the only group", {dma_group(WINDOW, GSI, 16, 8)}, WINDOW, GSI, true, 16, 23, 0x9C60},
        {"second group, first with descriptors",
         {dma_group(0x0E190000, GSI, 0, 16, 0x1111, two_desc), dma_group(WINDOW, GSI, 32, 4, 0x2222)},
         WINDOW, GSI, true, 32, 35, 0x2222},
        {"first of two matches", {dma_group(WINDOW, GSI, 8, 2, 0x1111, two_desc), dma_group(0, 0, 64, 8)},
         WINDOW, GSI, true, 8, 9, 0x1111},
        {"window right, interrupt wrong", {dma_group(WINDOW, GSI + 1, 16, 8)}, WINDOW, GSI, false, 0, 0, 0},
        {"interrupt right, window wrong", {dma_group(WINDOW + 0x1000, GSI, 16, 8)}, WINDOW, GSI, false, 0, 0, 0},
        {"a controller without window or interrupt never matches", {dma_group(0, 0, 16, 8)}, 0, 0, false, 0, 0,
         0},
        {"a matching group without lines gives no range", {dma_group(WINDOW, GSI, 0, 0)}, WINDOW, GSI, true, 0, 0,
         0x9C60},
        {"a later match without lines keeps the earlier range",
         {dma_group(WINDOW, GSI, 16, 8, 0x1111), dma_group(WINDOW, GSI, 0, 0, 0x2222)}, WINDOW, GSI, true, 16, 23,
         0x2222},
    };
    for (const auto &c : cases) {
        walk w = run(aml::csrt(c.groups), c.mem, c.irq);
        EXPECT_EQ(w.ret, 0) << c.what;
        EXPECT_FALSE(w.warned) << c.what;
        EXPECT_EQ(w.match.matched, c.matched) << c.what;
        EXPECT_EQ(w.match.base_request_line, c.base) << c.what;
        EXPECT_EQ(w.match.end_request_line, c.end) << c.what;
        if (c.matched) {
            EXPECT_EQ(w.match.device_id, c.device_id) << c.what;
            EXPECT_EQ(w.match.revision, 3) << c.what;
            EXPECT_EQ(w.match.vendor_id, aml::csrt_vendor("INTL")) << c.what;
        }
    }
}

// A table whose last group's length or bytes the table cannot hold.
struct bad_case {
    const char *what;
    aml::bytes table;
    bool matched_before; // a good matching group precedes the bad one
};

// The table with its header's length set to the bytes it really has.
aml::bytes retable(aml::bytes body)
{
    return aml::table("CSRT", 0, body, "TOVIXCSR");
}

aml::bytes group_bytes(aml::csrt_group g) { return aml::csrt_group_bytes(g); }

TEST(CsrtWalk, BadGroupEndsTheWalk)
{
    auto zero_len = dma_group(WINDOW, GSI, 16, 8);
    zero_len.length = 0;
    auto short_info = dma_group(WINDOW, GSI, 16, 8);
    short_info.shared_info_length = 20;
    auto too_short = dma_group(WINDOW, GSI, 16, 8);
    too_short.length = 30; // less than the header and its shared information

    // A group whose length runs one byte past the table, the table ending
    // inside the group's shared information.
    aml::bytes truncated = group_bytes(dma_group(WINDOW, GSI, 16, 8));
    truncated.resize(24 + 27);
    for (int i = 0; i < 4; i++)
        truncated[i] = (uint8_t)((24 + 28) >> (8 * i));
    // A good group, then one whose length is one past the table's end.
    aml::bytes past_end = group_bytes(dma_group(0x0E190000, 9, 4, 4));
    past_end[0] = (uint8_t)(past_end.size() + 1);

    const aml::bytes good = group_bytes(dma_group(WINDOW, GSI, 16, 8));
    const bad_case cases[] = {
        {"length 0", aml::csrt({zero_len}), false},
        {"length 0 after a good group", retable(aml::cat({good, group_bytes(zero_len)})), true},
        {"length one past the table, inside the shared information", retable(truncated), false},
        {"length one past the table after a good group", retable(aml::cat({good, past_end})), true},
        {"shared information of 20 bytes", aml::csrt({short_info}), false},
        {"length shorter than header and shared information", retable(aml::cat({good, group_bytes(too_short)})),
         true},
        {"bytes left over, fewer than a group header", retable(aml::cat({good, aml::bytes(10, 0xFF)})), true},
    };
    for (const auto &c : cases) {
        walk w = run(c.table);
        EXPECT_EQ(w.ret, -EINVAL) << c.what;
        EXPECT_TRUE(w.warned) << c.what;
        EXPECT_EQ(w.match.matched, c.matched_before) << c.what;
        if (c.matched_before) {
            EXPECT_EQ(w.match.base_request_line, 16) << c.what;
            EXPECT_EQ(w.match.end_request_line, 23) << c.what;
        }
    }

    // A matching group behind a bad one is never reached.
    walk w = run(retable(aml::cat({group_bytes(short_info), group_bytes(dma_group(WINDOW, GSI, 40, 2))})));
    EXPECT_EQ(w.ret, -EINVAL);
    EXPECT_FALSE(w.match.matched);
}

TEST(CsrtWalk, TablesWithoutGroups)
{
    walk w = run(aml::csrt({}));
    EXPECT_EQ(w.ret, 0);
    EXPECT_FALSE(w.match.matched);
    EXPECT_FALSE(w.warned);
    aml::bytes header_only = aml::csrt({});
    header_only.resize(20);
    w = run(header_only);
    EXPECT_EQ(w.ret, 0);
    EXPECT_FALSE(w.match.matched);
}

} // namespace csrt_walk_test
