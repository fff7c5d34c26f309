// The rate estimator's smoothing step over a table of counter series, and
// the layout of the statistics records.
#include <gtest/gtest.h>

#include <tovix/gen_estimator_calc.h>
#include <uapi/tovix/gen_stats.h>

#include <cstddef>
#include <vector>

namespace {

struct est_case {
    const char *name;
    int idx;
    unsigned int ewma_log;
    u64 seed_bps, seed_pps;          // the rates a replaced estimator reached
    u64 start_bytes;
    u32 start_packets;
    u64 bytes_step;                  // added to the counters before each sample
    u32 packets_step;
    std::vector<u64> bps, pps;       // after each sample
};

TEST(GenEstimator, SampleTable)
{
    const est_case cases[] = {
        // One-second sampling, no smoothing: the rate of the interval.
        {"steady_1s", 2, 0, 0, 0, 0, 0, 1000, 10, {1000, 1000}, {10, 10}},
        // A quarter second: four times the per-sample count.
        {"quarter_second", 0, 0, 0, 0, 0, 0, 1000, 10, {4000, 4000}, {40, 40}},
        // Eight seconds: an eighth.
        {"eight_seconds", 5, 0, 0, 0, 0, 0, 8000, 80, {1000, 1000}, {10, 10}},
        // Weight 1/2: half the way each sample.
        {"halves", 2, 1, 0, 0, 0, 0, 1000, 16, {500, 750, 875}, {8, 12, 14}},
        // A replacement seeded with the rate it continues.
        {"seeded", 2, 3, 1000, 10, 5000, 50, 1000, 10, {1000, 1000}, {10, 10}},
        // Counters that wrap between samples still give the difference.
        {"wrapping", 2, 0, 0, 0, ~0ULL - 499, 0xfffffff0u, 1000, 32, {1000}, {32}},
        // Weights as wide as the averages leave them where they were.
        {"wide_weight_32", 2, 32, 2000, 0, 0, 0, 1000, 10, {2000, 2000}, {0, 0}},
        {"wide_weight_255", 2, 255, 2000, 7, 0, 0, 1000, 10, {2000, 2000}, {7, 7}},
        // Above 2^32 bytes per second.
        {"fast", 2, 0, 0, 0, 0, 0, 5ULL << 32, 0, {5ULL << 32}, {0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gen_estimator_avg e{};
        e.last_bytes = c.start_bytes;
        e.last_packets = c.start_packets;
        e.avbps = c.seed_bps << 5;
        e.avpps = (u32)(c.seed_pps << 10);
        u64 bytes = c.start_bytes;
        u32 packets = c.start_packets;
        for (size_t i = 0; i < c.bps.size(); i++) {
            bytes += c.bytes_step;
            packets += c.packets_step;
            u64 bps, pps;
            gen_estimator_sample(&e, c.idx, c.ewma_log, bytes, packets, &bps, &pps);
            EXPECT_EQ(bps, c.bps[i]) << "sample " << i;
            EXPECT_EQ(pps, c.pps[i]) << "sample " << i;
        }
    }
}

TEST(GenStats, RecordLayout)
{
    EXPECT_EQ(sizeof(gnet_stats_basic), 12u);
    EXPECT_EQ(offsetof(gnet_stats_basic, packets), 8u);
    EXPECT_EQ(sizeof(gnet_stats_rate_est64), 16u);
    EXPECT_EQ(sizeof(tc_stats), 36u);
    EXPECT_EQ(offsetof(tc_stats, bps), 20u);
    EXPECT_EQ(offsetof(tc_stats, backlog), 32u);
}

} // namespace
