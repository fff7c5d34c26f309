// The memory controller's event arithmetic on the kernel's own code: the
// pressure level of a reclaim window, and the usage-threshold walk that
// signals each crossing once.
#include <gtest/gtest.h>

#include <vector>

#include <tovix/memcg_threshold.h>
#include <tovix/vmpressure.h>

namespace {

struct LevelRow {
    unsigned long scanned, reclaimed, pressure;
    vmpressure_levels level;
};

TEST(vmpressure_calc_level, window_ratio_gives_the_level)
{
    const LevelRow rows[] = {
        {512, 512, 0, VMPRESSURE_LOW},        // everything came back
        {512, 0, 100, VMPRESSURE_CRITICAL},   // nothing came back
        {512, 200, 60, VMPRESSURE_MEDIUM},    // just at the medium mark
        {512, 204, 60, VMPRESSURE_MEDIUM},    // the last reclaim count still medium
        {512, 205, 59, VMPRESSURE_LOW},       // one more page back: low
        {512, 25, 95, VMPRESSURE_CRITICAL},   // the last count still critical
        {512, 26, 94, VMPRESSURE_MEDIUM},     // one more: medium
        {512, 600, 0, VMPRESSURE_LOW},        // more freed than scanned
        {0, 0, 0, VMPRESSURE_LOW},            // nothing scanned
        // A window that piled up long before its evaluation ran: the
        // products pass 32 bits, the level must not wrap.
        {3000000000UL, 1000000000UL, 66, VMPRESSURE_MEDIUM},
        {4000000000UL, 1000000000UL, 75, VMPRESSURE_MEDIUM},
        {3000000000UL, 10, 99, VMPRESSURE_CRITICAL},
    };
    for (const LevelRow &r : rows) {
        SCOPED_TRACE(testing::Message() << r.scanned << "/" << r.reclaimed);
        EXPECT_EQ(vmpressure_percent(r.scanned, r.reclaimed), r.pressure);
        EXPECT_EQ(vmpressure_level(vmpressure_percent(r.scanned, r.reclaimed)), r.level);
    }
}

struct Entry {
    int id;
    u64 threshold;
};

// Runs a series of usage checks and returns the ids signalled at each.
struct Walk {
    std::vector<Entry> entries;
    int current;
    std::vector<int> check(u64 usage)
    {
        std::vector<int> hit;
        current = memcg_threshold_walk(entries.data(), entries.size(), current, usage,
                                       [&](Entry &e) { hit.push_back(e.id); });
        return hit;
    }
};

TEST(memcg_threshold_walk, each_crossing_signalled_once)
{
    Walk w{{{1, 4096}, {2, 8192}, {3, 16384}}, -1};
    w.current = memcg_threshold_current(w.entries.data(), 3, 0);
    EXPECT_EQ(w.current, -1);
    EXPECT_EQ(w.check(4095), std::vector<int>{});
    EXPECT_EQ(w.check(4096), std::vector<int>{1}); // equal counts as crossed
    EXPECT_EQ(w.check(4096), std::vector<int>{});  // no new crossing
    EXPECT_EQ(w.check(20000), (std::vector<int>{2, 3}));
    EXPECT_EQ(w.check(20000), std::vector<int>{});
    EXPECT_EQ(w.check(8192), std::vector<int>{3}); // down: only 3 is left behind
    EXPECT_EQ(w.check(0), (std::vector<int>{2, 1}));
    EXPECT_EQ(w.check(0), std::vector<int>{});
    EXPECT_EQ(w.current, -1);
}

TEST(memcg_threshold_walk, registration_above_usage_is_not_signalled)
{
    // A threshold registered while usage is already above it counts as
    // reached: nothing at registration, one signal when usage drops.
    Walk w{{{1, 4096}}, 0};
    w.current = memcg_threshold_current(w.entries.data(), 1, 10000);
    EXPECT_EQ(w.current, 0);
    EXPECT_EQ(w.check(10000), std::vector<int>{});
    EXPECT_EQ(w.check(100), std::vector<int>{1});
    EXPECT_EQ(w.check(50), std::vector<int>{});
    // Equal thresholds (two eventfds at one value) are both signalled.
    Walk e{{{1, 0}, {2, 8192}, {3, 8192}}, 0};
    e.current = memcg_threshold_current(e.entries.data(), 3, 0);
    EXPECT_EQ(e.current, 0); // a threshold of 0 is reached at once
    EXPECT_EQ(e.check(8192), (std::vector<int>{2, 3}));
    EXPECT_EQ(e.check(8191), (std::vector<int>{3, 2}));
}

} // namespace
