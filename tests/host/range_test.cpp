// Range arithmetic over a caller's array: appending, merging, cutting,
// packing and sorting, with 64-bit addresses that no 32-bit shortcut may
// fold together.
#include <gtest/gtest.h>

#include <tovix/printk.h>
#include <tovix/range.h>

#include <ostream>
#include <vector>

#include "host_support.h"

bool operator==(const range &a, const range &b) { return a.start == b.start && a.end == b.end; }
std::ostream &operator<<(std::ostream &os, const range &r)
{
    if (r.end == 0)
        return os << "empty";
    return os << "[0x" << std::hex << r.start << ", 0x" << r.end << ")" << std::dec;
}

namespace {

constexpr u64 G = 1ull << 30;
constexpr range E = {0, 0}; // an empty slot

using ranges = std::vector<range>;

// One call of an adding operation: the array before, the count in use,
// the range added, and what must come of it.
struct add_row {
    const char *what;
    ranges in;
    int nr;
    u64 start, end;
    int want_nr;
    ranges want;
};

void check_adds(int (*add)(range *, int, int, u64, u64), const std::vector<add_row> &rows)
{
    for (auto &c : rows) {
        ranges r = c.in;
        EXPECT_EQ(add(r.data(), (int)r.size(), c.nr, c.start, c.end), c.want_nr) << c.what;
        EXPECT_EQ(r, c.want) << c.what;
    }
}

TEST(Range, AddAppendsUnlessEmptyOrFull)
{
    check_adds(add_range, {
        {"to an empty array", {E, E}, 0, 10, 20, 1, {{10, 20}, E}},
        {"after the last", {{0, 5}, E}, 1, 10, 20, 2, {{0, 5}, {10, 20}}},
        {"overlap is not its business", {{0, 15}, E}, 1, 10, 20, 2, {{0, 15}, {10, 20}}},
        {"an empty range", {E, E}, 0, 20, 20, 0, {E, E}},
        {"a reversed range", {E, E}, 0, 20, 10, 0, {E, E}},
        {"a full array", {{0, 5}, {6, 7}}, 2, 10, 20, 2, {{0, 5}, {6, 7}}},
        {"above 4 GiB", {{4 * G, 5 * G}, E}, 1, 8 * G, 9 * G, 2, {{4 * G, 5 * G}, {8 * G, 9 * G}}},
    });
}

TEST(Range, AddWithMergeTakesEveryOverlappingOrTouchingEntry)
{
    check_adds(add_range_with_merge, {
        {"touching the lower, the upper moves down", {{0, 10}, {30, 40}, E}, 2, 10, 20, 2, {{30, 40}, {0, 20}, E}},
        {"bridges two", {{0, 10}, {20, 30}, E}, 2, 10, 20, 1, {{0, 30}, E, E}},
        {"bridges three out of order", {{40, 50}, {0, 10}, {20, 30}, {60, 70}}, 4, 5, 45, 2,
         {{60, 70}, {0, 50}, E, E}},
        {"inside one", {{0, 100}, E}, 1, 10, 20, 1, {{0, 100}, E}},
        {"covers one", {{10, 20}, E}, 1, 0, 100, 1, {{0, 100}, E}},
        {"disjoint", {{0, 10}, E}, 1, 20, 30, 2, {{0, 10}, {20, 30}}},
        {"empty range", {{0, 10}, E}, 1, 10, 10, 1, {{0, 10}, E}},
        {"an empty slot in use is skipped", {{0, 10}, E, {30, 40}, E}, 3, 40, 50, 3, {{0, 10}, E, {30, 50}, E}},
        {"full, but the merge frees a slot", {{0, 10}, {30, 40}}, 2, 10, 20, 2, {{30, 40}, {0, 20}}},
        {"full and disjoint: dropped", {{0, 10}, {30, 40}}, 2, 50, 60, 2, {{0, 10}, {30, 40}}},
        {"touching above 4 GiB", {{4 * G, 5 * G}, E}, 1, 5 * G, 6 * G, 1, {{4 * G, 6 * G}, E}},
        // 4 GiB apart: the same low 32 bits, and yet far from each other.
        {"4 GiB apart", {{0, 4096}, E}, 1, 4 * G, 4 * G + 4096, 2, {{0, 4096}, {4 * G, 4 * G + 4096}}},
        {"4 GiB apart, the other way", {{4 * G + 16, 4 * G + 32}, E}, 1, 0, 20, 2,
         {{4 * G + 16, 4 * G + 32}, {0, 20}}},
    });
}

TEST(Range, SubtractCutsEverySlot)
{
    struct {
        const char *what;
        ranges in;
        u64 start, end;
        ranges want;
    } cases[] = {
        {"splits into a free slot", {{0, 10}, E}, 5, 8, {{0, 5}, {8, 10}}},
        {"the first free slot, from slot 0", {E, {0, 10}, E}, 5, 8, {{8, 10}, {0, 5}, E}},
        {"covers", {{0, 10}, {20, 30}}, 0, 10, {E, {20, 30}}},
        {"covers with room", {{2, 8}}, 0, 10, {E}},
        {"the head", {{5, 10}}, 0, 7, {{7, 10}}},
        {"the head, from the start", {{5, 10}}, 5, 7, {{7, 10}}},
        {"the tail", {{0, 10}}, 5, 20, {{0, 5}}},
        {"the tail, to the end", {{0, 10}}, 5, 10, {{0, 5}}},
        {"touching below", {{10, 20}}, 0, 10, {{10, 20}}},
        {"touching above", {{10, 20}}, 20, 30, {{10, 20}}},
        {"across two", {{0, 10}, {20, 30}}, 5, 25, {{0, 5}, {25, 30}}},
        {"an empty range", {{0, 10}, E}, 5, 5, {{0, 10}, E}},
        {"a reversed range", {{0, 10}, E}, 8, 5, {{0, 10}, E}},
        {"above 4 GiB", {{0, 8 * G}, E}, 4 * G, 4 * G + 4096, {{0, 4 * G}, {4 * G + 4096, 8 * G}}},
        {"4 GiB above the entry", {{0, 4096}, E}, 4 * G, 4 * G + 4096, {{0, 4096}, E}},
    };
    for (auto &c : cases) {
        ranges r = c.in;
        host_printk_log().clear();
        subtract_range(r.data(), (int)r.size(), c.start, c.end);
        EXPECT_EQ(r, c.want) << c.what;
        EXPECT_FALSE(host_printk_logged("run out of slot")) << c.what;
    }
}

TEST(Range, SubtractFromAFullArrayKeepsTheLowerPartAndSaysSo)
{
    ranges r = {{0, 10}, {20, 30}};
    host_printk_log().clear();
    subtract_range(r.data(), (int)r.size(), 5, 8);
    EXPECT_EQ(r, (ranges{{0, 5}, {20, 30}}));
    EXPECT_EQ(host_printk_log(), KERN_ERR "subtract_range: run out of slot in ranges\n");
}

TEST(Range, CleanSortPacksAndSortsByTheWholeStart)
{
    struct {
        const char *what;
        ranges in;
        int want_nr;
        ranges want;
    } cases[] = {
        {"a hole in the middle", {{20, 30}, E, {0, 10}}, 2, {{0, 10}, {20, 30}, E}},
        {"all empty", {E, E, E}, 0, {E, E, E}},
        {"nothing to pack", {{20, 30}, {0, 10}}, 2, {{0, 10}, {20, 30}}},
        {"holes first", {E, {5, 6}, E, {1, 2}}, 2, {{1, 2}, {5, 6}, E, E}},
        {"holes last", {{5, 6}, {1, 2}, E, E}, 2, {{1, 2}, {5, 6}, E, E}},
        {"starting at 0 is no hole", {E, {0, 1}}, 1, {{0, 1}, E}},
        // Starts exactly 4 GiB apart are equal in their low 32 bits; 4 GiB
        // and a little apart differ there with the wrong sign.
        {"4 GiB apart, low first", {{16, 32}, {4 * G + 16, 4 * G + 32}}, 2, {{16, 32}, {4 * G + 16, 4 * G + 32}}},
        {"4 GiB apart, high first", {{4 * G + 16, 4 * G + 32}, {16, 32}}, 2, {{16, 32}, {4 * G + 16, 4 * G + 32}}},
        {"4 GiB and more apart",
         {{4 * G + 0x10, 4 * G + 0x18}, E, {0x20, 0x28}, {8 * G, 8 * G + 8}, {0x18, 0x20}, {4 * G, 4 * G + 8}},
         5,
         {{0x18, 0x20}, {0x20, 0x28}, {4 * G, 4 * G + 8}, {4 * G + 0x10, 4 * G + 0x18}, {8 * G, 8 * G + 8}, E}},
    };
    for (auto &c : cases) {
        ranges r = c.in;
        EXPECT_EQ(clean_sort_range(r.data(), (int)r.size()), c.want_nr) << c.what;
        EXPECT_EQ(r, c.want) << c.what;
    }
}

TEST(Range, SortTouchesOnlyTheEntriesInUse)
{
    ranges r = {{8 * G, 9 * G}, {4 * G + 1, 5 * G}, {1, 2}, {4 * G, 4 * G + 1}, {0, 1}};
    sort_range(r.data(), 4);
    EXPECT_EQ(r, (ranges{{1, 2}, {4 * G, 4 * G + 1}, {4 * G + 1, 5 * G}, {8 * G, 9 * G}, {0, 1}}));
    sort_range(r.data(), 0);
    EXPECT_EQ(r[0], (range{1, 2}));
}

} // namespace
