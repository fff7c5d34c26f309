// Tag-bitmap layout, fair sharing, the run histogram and the map from
// processors to hardware queues.
#include <gtest/gtest.h>

#include <tovix/blk-mq-calc.h>

#include <memory>
#include <vector>

namespace {

TEST(BlkMqCalc, BitmapShapes)
{
    struct {
        unsigned int depth, bits_per_word, map_nr, wake_cnt;
    } cases[] = {
        {128, 5, 4, 8},  // four full words
        {31, 2, 8, 7},   // four tags per word, the last word short
        {1, 5, 1, 1},    // one word of one tag
        {0, 5, 0, 1},    // no reserved tags: no words
        {62, 3, 8, 8},   // 62 normal tags of a 64-tag space with 2 reserved
        {4, 0, 4, 1},    // at least four words from four tags up
        {3, 5, 1, 1},    // below four tags everything fits in one word
        {10240, 5, 320, 8},
    };
    for (auto &c : cases) {
        blk_mq_bt_shape s = blk_mq_bt_shape_of(c.depth);
        EXPECT_EQ(s.bits_per_word, c.bits_per_word) << c.depth;
        EXPECT_EQ(s.map_nr, c.map_nr) << c.depth;
        EXPECT_EQ(s.wake_cnt, c.wake_cnt) << c.depth;
    }
}

TEST(BlkMqCalc, FairShareNeverBelowFour)
{
    EXPECT_EQ(blk_mq_fair_share(4, 4), 4u);
    EXPECT_EQ(blk_mq_fair_share(64, 3), 22u);
    EXPECT_EQ(blk_mq_fair_share(64, 2), 32u);
    EXPECT_EQ(blk_mq_fair_share(64, 1), 64u);
    EXPECT_EQ(blk_mq_fair_share(10, 100), 4u);
}

TEST(BlkMqCalc, DispatchHistogramBuckets)
{
    struct {
        unsigned long n;
        int bucket;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 2}, {4, 3}, {5, 3}, {7, 3}, {8, 4}, {256, 9}, {511, 9}, {512, -1}};
    for (auto &c : cases)
        EXPECT_EQ(blk_mq_dispatch_bucket(c.n), c.bucket) << c.n;
}

TEST(BlkMqCalc, WordSearch)
{
    EXPECT_EQ(blk_mq_word_next_zero(0, 8, 0), 0);
    EXPECT_EQ(blk_mq_word_next_zero(0x0f, 8, 0), 4);
    EXPECT_EQ(blk_mq_word_next_zero(0x0f, 8, 6), 6);
    EXPECT_EQ(blk_mq_word_next_zero(0xff, 8, 0), -1);
    // Bits beyond the word's depth never count as free.
    EXPECT_EQ(blk_mq_word_next_zero(0x07, 3, 0), -1);
    EXPECT_EQ(blk_mq_word_next_zero(0, 3, 3), -1);
}

std::vector<unsigned int> map_of(std::vector<bool> online, std::vector<unsigned int> first, unsigned int nr_hw)
{
    std::vector<unsigned int> map(online.size(), 99);
    std::unique_ptr<bool[]> on(new bool[online.size()]);
    for (size_t i = 0; i < online.size(); i++)
        on[i] = online[i];
    blk_mq_compute_map(map.data(), (unsigned int)online.size(), on.get(), first.data(), nr_hw);
    return map;
}

TEST(BlkMqCalc, ProcessorMap)
{
    // Four processors without siblings.
    std::vector<unsigned int> solo = {0, 1, 2, 3};
    std::vector<bool> all4(4, true);
    EXPECT_EQ(map_of(all4, solo, 2), (std::vector<unsigned int>{0, 0, 1, 1}));
    EXPECT_EQ(map_of(all4, solo, 3), (std::vector<unsigned int>{0, 0, 1, 1}));
    EXPECT_EQ(map_of(all4, solo, 8), (std::vector<unsigned int>{0, 1, 2, 3}));
    EXPECT_EQ(map_of(all4, solo, 1), (std::vector<unsigned int>{0, 0, 0, 0}));

    // Four cores of two threads (siblings 0-4, 1-5, 2-6, 3-7).
    std::vector<unsigned int> pairs = {0, 1, 2, 3, 0, 1, 2, 3};
    std::vector<bool> all8(8, true);
    EXPECT_EQ(map_of(all8, pairs, 2), (std::vector<unsigned int>{0, 0, 1, 1, 0, 0, 1, 1}));

    // An offline processor maps to queue 0 and does not count.
    std::vector<bool> one_off = {true, false, true, true};
    EXPECT_EQ(map_of(one_off, solo, 2), (std::vector<unsigned int>{0, 0, 0, 1}));
    EXPECT_EQ(map_of(one_off, solo, 3), (std::vector<unsigned int>{0, 0, 1, 2}));
}

} // namespace
