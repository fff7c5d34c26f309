// How the direct mapping cuts a physical range into pieces by page size,
// and when a 4 KiB piece may still take a large page at start-up.
#include <gtest/gtest.h>

#include <vector>

#include "../../arch/x86/mm/mm_internal.h"

namespace {

constexpr unsigned long K = 1024, M = 1024 * K;
constexpr unsigned int k2M = 1u << PG_LEVEL_2M;
constexpr unsigned int k1G = 1u << PG_LEVEL_1G;

struct piece {
    unsigned long start, end;
    const char *size;
    bool operator==(const piece &o) const
    {
        return start == o.start && end == o.end && std::string(size) == o.size;
    }
};

std::ostream &operator<<(std::ostream &os, const piece &p)
{
    return os << "[" << std::hex << p.start << "-" << p.end << ") " << p.size;
}

std::vector<piece> split(unsigned long start, unsigned long end, unsigned int mask)
{
    map_range mr[NR_RANGE_MR];
    int n = split_mem_range(mr, start, end, mask);
    std::vector<piece> out;
    for (int i = 0; i < n; i++)
        out.push_back({mr[i].start, mr[i].end, page_size_string(&mr[i])});
    return out;
}

TEST(InitRange, Split)
{
    struct {
        unsigned long start, end;
        unsigned int mask;
        std::vector<piece> want;
    } cases[] = {
        // From 0 the first 2 MiB always take 4 KiB pages.
        {0, 896 * M, k2M, {{0, 2 * M, "4k"}, {2 * M, 896 * M, "2M"}}},
        {0, 1 * M, k2M, {{0, 1 * M, "4k"}}},
        {0, 2 * M, k2M, {{0, 2 * M, "4k"}}},
        // Unaligned at both ends: head, middle, tail.
        {1 * M, 64 * M - 128 * K, k2M, {{1 * M, 2 * M, "4k"}, {2 * M, 62 * M, "2M"}, {62 * M, 64 * M - 128 * K, "4k"}}},
        // Aligned: only the middle.
        {4 * M, 8 * M, k2M, {{4 * M, 8 * M, "2M"}}},
        // Inside one 2 MiB block: a single 4 KiB piece.
        {3 * M, 3 * M + 8 * K, k2M, {{3 * M, 3 * M + 8 * K, "4k"}}},
        // Less than one whole block between the ends.
        {1 * M, 3 * M, k2M, {{1 * M, 3 * M, "4k"}}},
        // Without large pages the pieces merge into one.
        {1 * M, 64 * M - 128 * K, 0, {{1 * M, 64 * M - 128 * K, "4k"}}},
        {0, 896 * M, 0, {{0, 896 * M, "4k"}}},
        // An empty range gives nothing.
        {8 * M, 8 * M, k2M, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.start, c.end, c.mask), c.want) << std::hex << c.start << "-" << c.end;
}

// The memory of the test: [0, 0x9f000) and [1 MiB, 64 MiB - 128 KiB).
bool is_memory(unsigned long start, unsigned long size)
{
    unsigned long end = start + size;
    return (end <= 0x9f000) || (start >= 1 * M && end <= 64 * M - 128 * K);
}

TEST(InitRange, LargePageWidening)
{
    constexpr unsigned long max_low_pfn = (64 * M - 128 * K) >> 12;
    struct {
        map_range in;
        unsigned int mask;
        unsigned int want;
    } cases[] = {
        // The block around the piece is all memory: it takes a large page.
        {{4 * M + 4 * K, 4 * M + 8 * K, 0}, k2M, k2M},
        // Not when the processor has no large pages.
        {{4 * M + 4 * K, 4 * M + 8 * K, 0}, 0, 0},
        // The block holds a hole (the first 2 MiB here).
        {{1 * M, 2 * M, 0}, k2M, 0},
        // The block reaches past the end of low memory.
        {{62 * M, 64 * M - 128 * K, 0}, k2M, 0},
        // A piece that has the bit keeps it.
        {{2 * M, 62 * M, k2M}, k2M, k2M},
        // 1 GiB blocks: never all memory here.
        {{4 * M + 4 * K, 4 * M + 8 * K, 0}, k2M | k1G, k2M},
    };
    for (auto &c : cases) {
        map_range mr = c.in;
        adjust_range_page_size_mask(&mr, 1, c.mask, max_low_pfn, is_memory);
        EXPECT_EQ(mr.page_size_mask, c.want) << std::hex << c.in.start << "-" << c.in.end;
        EXPECT_EQ(mr.start, c.in.start);
        EXPECT_EQ(mr.end, c.in.end);
    }
}

} // namespace

namespace {

std::vector<std::pair<unsigned long, unsigned long>> ranges_after(
    std::initializer_list<std::pair<unsigned long, unsigned long>> adds, int max = 8)
{
    pfn_range r[8];
    int nr = 0;
    for (auto [s, e] : adds) {
        int n = add_pfn_range(r, nr, max, s, e);
        if (n < 0)
            return {{~0ul, ~0ul}};
        nr = n;
    }
    std::vector<std::pair<unsigned long, unsigned long>> out;
    for (int i = 0; i < nr; i++)
        out.push_back({r[i].start, r[i].end});
    return out;
}

using R = std::vector<std::pair<unsigned long, unsigned long>>;

TEST(InitRange, MappedFrameRanges)
{
    // Kept in order whatever order they come in.
    EXPECT_EQ(ranges_after({{300, 400}, {0, 100}, {150, 200}}), (R{{0, 100}, {150, 200}, {300, 400}}));
    // Touching ranges merge, overlapping ones too.
    EXPECT_EQ(ranges_after({{0, 100}, {100, 200}}), (R{{0, 200}}));
    EXPECT_EQ(ranges_after({{0, 100}, {50, 150}}), (R{{0, 150}}));
    // One range swallowing several, with the rest moved down behind it.
    EXPECT_EQ(ranges_after({{0, 10}, {20, 30}, {40, 50}, {60, 70}, {80, 90}, {15, 65}}),
              (R{{0, 10}, {15, 70}, {80, 90}}));
    // A range inside another changes nothing.
    EXPECT_EQ(ranges_after({{0, 100}, {10, 20}}), (R{{0, 100}}));
    // Full: a new range is refused, a merging one still fits.
    EXPECT_EQ(ranges_after({{0, 10}, {20, 30}, {40, 50}}, 2), (R{{~0ul, ~0ul}}));
    EXPECT_EQ(ranges_after({{0, 10}, {20, 30}, {10, 20}}, 2), (R{{0, 30}}));
}

} // namespace
