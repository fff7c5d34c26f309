// The per-CPU chunk's area map: where allocations land, what happens to
// the bytes alignment and tails leave over, merging on free, the hints the
// scans rely on, map growth and slots; and a long random run checked
// against the map's invariants after every step.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "../../mm/percpu-internal.h"

namespace {

constexpr int kUnit = 32768;

// A chunk of one unit with room for a long map.
class PcpuMap : public ::testing::Test {
protected:
    void SetUp() override
    {
        pcpu_unit_size = kUnit;
        pcpu_nr_slots = pcpu_slots_for_unit_size(kUnit);
        map_.assign(4096, 0);
        chunk_.map = map_.data();
        chunk_.map_alloc = (int)map_.size();
        chunk_.map[0] = 0;
        chunk_.map[1] = kUnit | 1;
        chunk_.map_used = 1;
        chunk_.first_free = 0;
        chunk_.free_size = kUnit;
        chunk_.contig_hint = kUnit;
    }

    std::vector<int> entries() const { return {map_.begin(), map_.begin() + chunk_.map_used + 1}; }

    // Free bytes by walking the map; the largest free block; and the
    // invariants every map keeps.
    void check_invariants(const char *when)
    {
        SCOPED_TRACE(when);
        ASSERT_EQ(chunk_.map[0] & ~1, 0);
        ASSERT_EQ(chunk_.map[chunk_.map_used], kUnit | 1);
        int free_bytes = 0, largest = 0;
        for (int i = 0; i < chunk_.map_used; i++) {
            int start = chunk_.map[i] & ~1, end = chunk_.map[i + 1] & ~1;
            ASSERT_LT(start, end) << "entry " << i;
            if (!(chunk_.map[i] & 1)) {
                free_bytes += end - start;
                largest = std::max(largest, end - start);
                ASSERT_GE(i, chunk_.first_free) << "a free block before first_free";
                if (i + 1 < chunk_.map_used)
                    ASSERT_TRUE(chunk_.map[i + 1] & 1) << "two free blocks side by side at " << i;
            }
        }
        ASSERT_EQ(free_bytes, chunk_.free_size);
        ASSERT_GE(chunk_.contig_hint, largest);
    }

    std::vector<int> map_;
    // The record without its populated bits, which the map never reads.
    alignas(pcpu_chunk) unsigned char storage_[sizeof(pcpu_chunk) + 8 * sizeof(bitmap_word)]{};
    pcpu_chunk &chunk_ = *reinterpret_cast<pcpu_chunk *>(storage_);
};

TEST_F(PcpuMap, FirstAllocationsPackFromTheStart)
{
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 2, 2), 0);
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 8, 4), 4); // 2 bytes at 2 are too few to split off
    EXPECT_EQ(entries(), (std::vector<int>{0 | 1, 4 | 1, 12, kUnit | 1}));
    // The 2 bytes at 2 went to the block before: counted neither free nor
    // used by the second allocation.
    EXPECT_EQ(chunk_.free_size, kUnit - 4 - 8);
    EXPECT_EQ(chunk_.first_free, 2);
    check_invariants("after two allocations");
}

// A head of at least 4 bytes after a block in use stays a free block of its
// own; the allocation starts at the aligned offset.
TEST_F(PcpuMap, AlignmentHeadBecomesAFreeBlock)
{
    ASSERT_EQ(pcpu_map_alloc_area(&chunk_, 2, 2), 0);
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 16, 16), 16);
    EXPECT_EQ(entries(), (std::vector<int>{0 | 1, 2, 16 | 1, 32, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit - 2 - 16);
    EXPECT_EQ(chunk_.first_free, 1);
    check_invariants("head split");
    // The head is found by the next request that fits it.
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 14, 2), 2);
    EXPECT_EQ(chunk_.first_free, 2);
    check_invariants("head reused");
}

// A head too small to stand alone after a block in use is lost to that
// block: neither free nor part of the allocation until the block is freed.
TEST_F(PcpuMap, SmallHeadIsLostToTheBlockBefore)
{
    int a = pcpu_map_alloc_area(&chunk_, 2, 2);
    int b = pcpu_map_alloc_area(&chunk_, 2, 2);
    int c = pcpu_map_alloc_area(&chunk_, 2, 2);
    ASSERT_EQ(c, 4);
    pcpu_map_free_area(&chunk_, b); // a 2-byte hole at 2
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 4, 8), 8);
    EXPECT_EQ(entries(), (std::vector<int>{0 | 1, 2, 4 | 1, 8 | 1, 12, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit - 10);
    EXPECT_EQ(chunk_.first_free, 1);
    check_invariants("head lost");
    // Freeing the block before returns the lost bytes with it.
    pcpu_map_free_area(&chunk_, c);
    EXPECT_EQ(entries(), (std::vector<int>{0 | 1, 2, 8 | 1, 12, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit - 6);
    pcpu_map_free_area(&chunk_, a);
    pcpu_map_free_area(&chunk_, 8);
    EXPECT_EQ(entries(), (std::vector<int>{0, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit);
}

// A tail below 4 bytes stays with the allocation, so the block is used
// whole and no sliver is left in the map.
TEST_F(PcpuMap, SmallTailStaysWithTheAllocation)
{
    int a = pcpu_map_alloc_area(&chunk_, 10, 2);
    int b = pcpu_map_alloc_area(&chunk_, 4, 2);
    ASSERT_EQ(a, 0);
    ASSERT_EQ(b, 10);
    pcpu_map_free_area(&chunk_, a);
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 8, 2), 0); // 2 bytes over: taken along
    EXPECT_EQ(entries(), (std::vector<int>{0 | 1, 10 | 1, 14, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit - 14);
    check_invariants("tail kept");
    // Freeing gives back all ten bytes.
    pcpu_map_free_area(&chunk_, 0);
    EXPECT_EQ(chunk_.free_size, kUnit - 4);
}

TEST_F(PcpuMap, FreeMergesBothNeighboursBackToOneBlock)
{
    int a = pcpu_map_alloc_area(&chunk_, 100, 4);
    int b = pcpu_map_alloc_area(&chunk_, 200, 4);
    int c = pcpu_map_alloc_area(&chunk_, 300, 4);
    pcpu_map_free_area(&chunk_, a);
    pcpu_map_free_area(&chunk_, c); // merges with the tail
    check_invariants("a and c freed");
    EXPECT_EQ(chunk_.map_used, 3);
    pcpu_map_free_area(&chunk_, b); // merges with both
    EXPECT_EQ(entries(), (std::vector<int>{0, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit);
    EXPECT_EQ(chunk_.contig_hint, kUnit);
    EXPECT_EQ(chunk_.first_free, 0);
}

// A request that fits nowhere leaves contig_hint at the largest free block
// the scan saw, so the next request of that size skips the chunk.
TEST_F(PcpuMap, FailedScanMakesContigHintExact)
{
    std::vector<int> offs;
    for (int i = 0; i < 8; i++)
        offs.push_back(pcpu_map_alloc_area(&chunk_, 4096, 2));
    ASSERT_EQ(chunk_.free_size, 0);
    pcpu_map_free_area(&chunk_, offs[1]);
    pcpu_map_free_area(&chunk_, offs[5]);
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 4098, 2), -1);
    EXPECT_EQ(chunk_.contig_hint, 4096);
    EXPECT_EQ(chunk_.first_free, 1);
    EXPECT_EQ(pcpu_map_alloc_area(&chunk_, 4096, 4096), 4096);
    check_invariants("refilled");
}

TEST_F(PcpuMap, GrowthWantsTwoSpareEntriesAndTheSentinel)
{
    struct {
        int alloc, used, want;
    } cases[] = {
        {16, 13, 0}, {16, 14, 32}, {16, 1, 0}, {32, 29, 0}, {32, 30, 64}, {128, 126, 256}, {16, 100, 128},
    };
    for (auto c : cases) {
        chunk_.map_alloc = c.alloc;
        chunk_.map_used = c.used;
        EXPECT_EQ(pcpu_need_to_extend(&chunk_), c.want) << c.alloc << "/" << c.used;
    }
}

TEST_F(PcpuMap, SlotsByFreeBytes)
{
    EXPECT_EQ(pcpu_nr_slots, 15); // fls(32768) = 16: slots 1..13, slot 0 and the empty slot
    struct {
        int size, slot;
    } cases[] = {{2, 1}, {4, 1}, {31, 2}, {32, 3}, {63, 3}, {64, 4}, {32767, 12}, {kUnit, 14}};
    for (auto c : cases)
        EXPECT_EQ(pcpu_size_to_slot(c.size), c.slot) << c.size;

    chunk_.free_size = 100;
    chunk_.contig_hint = 2; // free bytes, but no block that can hold anything
    EXPECT_EQ(pcpu_chunk_slot(&chunk_), 0);
    chunk_.contig_hint = 100;
    EXPECT_EQ(pcpu_chunk_slot(&chunk_), pcpu_size_to_slot(100));
    chunk_.free_size = chunk_.contig_hint = kUnit;
    EXPECT_EQ(pcpu_chunk_slot(&chunk_), pcpu_nr_slots - 1);
}

// Random allocations and frees; after every step the map holds its
// invariants, no two allocations overlap, each is aligned, and freeing
// everything gives back one free block.
TEST_F(PcpuMap, RandomRunKeepsTheInvariants)
{
    std::mt19937 rng(12345);
    std::map<int, int> live; // offset -> size asked
    for (int step = 0; step < 20000; step++) {
        if (live.empty() || rng() % 3) {
            int size = 2 * (1 + (int)(rng() % 200));
            int align = 2 << (rng() % 7);
            int off = pcpu_map_alloc_area(&chunk_, size, align);
            if (off < 0)
                continue;
            ASSERT_EQ(off % align, 0);
            auto next = live.lower_bound(off);
            if (next != live.end())
                ASSERT_LE(off + size, next->first);
            if (next != live.begin())
                ASSERT_LE(std::prev(next)->first + std::prev(next)->second, off);
            live[off] = size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            pcpu_map_free_area(&chunk_, it->first);
            live.erase(it);
        }
        ASSERT_LT(chunk_.map_used + 3, chunk_.map_alloc);
        check_invariants("random step");
        if (HasFatalFailure())
            return;
    }
    while (!live.empty()) {
        pcpu_map_free_area(&chunk_, live.begin()->first);
        live.erase(live.begin());
    }
    EXPECT_EQ(entries(), (std::vector<int>{0, kUnit | 1}));
    EXPECT_EQ(chunk_.free_size, kUnit);
}

} // namespace
