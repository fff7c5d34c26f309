// The AGP 3.5 isochronous split over register values: the order masters
// are served in, the payload size and bandwidth check, every master's
// transactions and request-queue slots (whose sum must be the bridge's
// queue), the refusals, and the non-isochronous share.
#include <gtest/gtest.h>

#include <vector>

#include "../../../drivers/char/agp/mode_calc.h"

namespace {

TEST(AgpIsochOrder, AscendingAndStable)
{
    struct {
        std::vector<u32> maxbw;
        std::vector<unsigned int> order;
    } rows[] = {
        {{5, 3, 5, 1}, {3, 1, 0, 2}}, // the two 5s keep their order
        {{1, 2, 3}, {0, 1, 2}},
        {{9, 9, 9}, {0, 1, 2}},
        {{7}, {0}},
    };
    for (const auto &r : rows) {
        std::vector<agp_isoch_master> m;
        for (u32 bw : r.maxbw)
            m.push_back({bw, 0, 0, 0});
        std::vector<unsigned int> order(m.size(), 99);
        agp_isoch_order(m.data(), (unsigned int)m.size(), order.data());
        EXPECT_EQ(r.order, order);
    }
}

TEST(AgpIsochPayload, LargestCodeOrBandwidthRefused)
{
    agp_isoch_master two[] = {{10, 0, 1, 0}, {20, 0, 2, 0}};
    u32 y = 99;
    agp_isoch_target t{30, 16, 0, 32};
    EXPECT_EQ(AGP_ISOCH_OK, agp_isoch_payload(&t, two, 2, &y));
    EXPECT_EQ(2u, y); // a master's code above the bridge's
    t.y = 3;
    EXPECT_EQ(AGP_ISOCH_OK, agp_isoch_payload(&t, two, 2, &y));
    EXPECT_EQ(3u, y); // the bridge's above the masters'

    // One master alone asking more than the bridge has.
    agp_isoch_master one[] = {{41, 0, 0, 0}};
    agp_isoch_target small{40, 16, 0, 32};
    y = 99;
    EXPECT_EQ(AGP_ISOCH_NO_BANDWIDTH, agp_isoch_payload(&small, one, 1, &y));
    EXPECT_EQ(99u, y);
    one[0].maxbw = 40; // exactly the bridge's: accepted
    EXPECT_EQ(AGP_ISOCH_OK, agp_isoch_payload(&small, one, 1, &y));
}

struct split_row {
    const char *what;
    agp_isoch_target target; // y as the payload pass chose it
    std::vector<u32> maxbw;  // sorted
    int result;
    std::vector<u32> n, rq;
};

TEST(AgpIsochSplit, Table)
{
    const split_row rows[] = {
        // y = 3: 16 transactions take 64 slots, 16 are left to share.
        {"64 isochronous slots of 80", {60, 16, 3, 80}, {16, 24}, AGP_ISOCH_OK, {4, 12}, {24, 56}},
        {"64 isochronous slots of the whole queue", {60, 16, 3, 64}, {16, 24}, AGP_ISOCH_OK, {4, 12}, {16, 48}},
        // y = 1 and 0: one slot per transaction.
        {"y = 1, one master", {20, 8, 1, 32}, {8}, AGP_ISOCH_OK, {8}, {32}},
        {"y = 0, three masters, remainder last", {40, 12, 0, 32}, {1, 2, 4}, AGP_ISOCH_OK, {1, 2, 9},
         {1 + 6, 2 + 6, 4 + 6 + 2 + 5}},
        {"transactions above the bridge's", {60, 4, 1, 32}, {16}, AGP_ISOCH_NO_TRANSACTIONS, {}, {}},
        {"isochronous slots above the queue", {60, 16, 3, 32}, {16}, AGP_ISOCH_NO_SLOTS, {}, {}},
    };
    for (const split_row &r : rows) {
        std::vector<agp_isoch_master> m;
        for (u32 bw : r.maxbw)
            m.push_back({bw, 0xEE, 0xEE, 0xEE});
        EXPECT_EQ(r.result, agp_isoch_split(&r.target, m.data(), (unsigned int)m.size())) << r.what;
        if (r.result != AGP_ISOCH_OK)
            continue;
        u32 sum_rq = 0, sum_n = 0;
        for (size_t i = 0; i < m.size(); i++) {
            EXPECT_EQ(r.target.y, m[i].y) << r.what << " master " << i;
            EXPECT_EQ(r.n[i], m[i].n) << r.what << " master " << i;
            EXPECT_EQ(r.rq[i], m[i].rq) << r.what << " master " << i;
            sum_rq += m[i].rq;
            sum_n += m[i].n;
        }
        // Nothing of the bridge is left unused or given twice.
        EXPECT_EQ(r.target.rq, sum_rq) << r.what;
        EXPECT_EQ(r.target.n, sum_n) << r.what;
    }
}

TEST(AgpIsochFallback, SharesTheQueue)
{
    struct {
        u32 rq;
        unsigned int count;
        std::vector<u32> shares;
    } rows[] = {
        {32, 3, {10, 10, 12}},
        {32, 1, {32}},
        {255, 4, {63, 63, 63, 66}},
        {2, 3, {0, 0, 2}},
    };
    for (const auto &r : rows) {
        std::vector<u32> got;
        for (unsigned int i = 0; i < r.count; i++)
            got.push_back(agp_isoch_fallback_rq(r.rq, r.count, i));
        EXPECT_EQ(r.shares, got) << r.rq << " over " << r.count;
    }
    EXPECT_EQ(0u, agp_isoch_fallback_rq(32, 0, 0));
}

} // namespace
