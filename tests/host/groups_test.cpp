// Group lists: the shell sort over lists of every size (including lists
// that span several 1024-entry blocks), unsigned order, and the binary
// search that reads the sorted list back.
#include <gtest/gtest.h>

#include <set>
#include <cstdlib>
#include <random>
#include <vector>

#include <tovix/group_info.h>

namespace {

// A list laid out as the kernel lays out a long one: one block per 1024
// groups, built here without the page allocator.
struct list_fixture {
    explicit list_fixture(const std::vector<u32> &gids)
    {
        int n = (int)gids.size();
        int nblocks = n ? (n + NGROUPS_PER_BLOCK - 1) / NGROUPS_PER_BLOCK : 1;
        gi = static_cast<struct group_info *>(std::calloc(1, sizeof(*gi) + nblocks * sizeof(kgid_t *)));
        gi->ngroups = n;
        gi->nblocks = nblocks;
        atomic_set(&gi->usage, 1);
        for (int b = 0; b < nblocks; b++)
            gi->blocks[b] = static_cast<kgid_t *>(std::calloc(NGROUPS_PER_BLOCK, sizeof(kgid_t)));
        for (int i = 0; i < n; i++)
            GROUP_AT(gi, i) = KGIDT_INIT(gids[i]);
    }
    ~list_fixture()
    {
        for (int b = 0; b < gi->nblocks; b++)
            std::free(gi->blocks[b]);
        std::free(gi);
    }
    std::vector<u32> contents() const
    {
        std::vector<u32> v;
        for (int i = 0; i < gi->ngroups; i++)
            v.push_back(__kgid_val(GROUP_AT(gi, i)));
        return v;
    }
    struct group_info *gi;
};

TEST(Groups, SortsEverySizeInUnsignedOrder)
{
    std::mt19937 rng(7);
    for (int n : {0, 1, 2, 3, 4, 5, 13, 14, 32, 33, 40, 41, 1023, 1024, 1025, 2500}) {
        std::vector<u32> gids(n);
        for (u32 &g : gids)
            g = rng() % 4 == 0 ? 0x80000000u + rng() % 100 : rng() % 5000; // duplicates and high bits
        list_fixture l(gids);
        groups_sort(l.gi);
        std::multiset<u32> ordered(gids.begin(), gids.end());
        std::vector<u32> want(ordered.begin(), ordered.end());
        EXPECT_EQ(l.contents(), want) << n << " groups";

        for (u32 g : gids)
            EXPECT_EQ(groups_search(l.gi, KGIDT_INIT(g)), 1) << g;
        for (u32 g : {5000u, 0x7fffffffu, 0x80000064u, 0xffffffffu})
            EXPECT_EQ(groups_search(l.gi, KGIDT_INIT(g)), 0) << g;
    }
}

TEST(Groups, SearchEdges)
{
    list_fixture l({0, 1, 0xfffffffeu});
    EXPECT_EQ(groups_search(l.gi, KGIDT_INIT(0)), 1);
    EXPECT_EQ(groups_search(l.gi, KGIDT_INIT(0xfffffffeu)), 1);
    EXPECT_EQ(groups_search(l.gi, KGIDT_INIT(2)), 0);
    EXPECT_EQ(groups_search(nullptr, KGIDT_INIT(0)), 0);
    list_fixture empty({});
    EXPECT_EQ(groups_search(empty.gi, KGIDT_INIT(0)), 0);
}

} // namespace
