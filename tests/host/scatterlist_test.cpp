// Scatterlists: chained tables (sizes, links, the end mark, freeing after a
// failed allocation), runs of pages, the page walk and the mapping walk,
// and copies between lists and buffers, over a small fake frame array.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <vector>

#include "host_support.h"
#include "mm_host.h"

#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/scatterlist.h>
#include <tovix/slab.h>

namespace scatterlist_testing {

namespace {

constexpr unsigned FRAMES = 64;

// Frames 0..FRAMES-1 with contents in host_frame(); mem_map points here
// while a test runs.
class SgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = mem_map;
        pages_ = static_cast<struct page *>(std::calloc(FRAMES, sizeof(struct page)));
        mem_map = pages_;
        host_printk_log().clear();
    }
    void TearDown() override
    {
        mem_map = saved_;
        std::free(pages_);
        host_mm_free_all();
        EXPECT_EQ(host_kmap_depth(), 0);
    }
    struct page *pg(unsigned pfn) { return &pages_[pfn]; }
    unsigned char *bytes(unsigned pfn) { return host_frame(pfn); }

    struct page *pages_ = nullptr;
    struct page *saved_ = nullptr;
};

// An array allocator that records every array and can be told to fail.
struct array_log {
    std::map<struct scatterlist *, unsigned> live;
    std::vector<unsigned> sizes;
    int fail_at = -1; // the n-th allocation (0-based) fails
};
array_log *g_arrays;

struct scatterlist *log_alloc(unsigned nents, gfp_t)
{
    if (g_arrays->fail_at == static_cast<int>(g_arrays->sizes.size()))
        return nullptr;
    auto *sg = static_cast<struct scatterlist *>(std::malloc(nents * sizeof(struct scatterlist)));
    memset(sg, 0x5a, nents * sizeof(struct scatterlist)); // the table must initialise it
    g_arrays->live[sg] = nents;
    g_arrays->sizes.push_back(nents);
    return sg;
}

void log_free(struct scatterlist *sg, unsigned nents)
{
    auto it = g_arrays->live.find(sg);
    ASSERT_NE(it, g_arrays->live.end()) << "freed an array never handed out";
    EXPECT_EQ(it->second, nents) << "freed with another size";
    g_arrays->live.erase(it);
    std::free(sg);
}

struct chain_case {
    unsigned nents, max_ents;
    std::vector<unsigned> arrays;
};

TEST_F(SgTest, ChainedTablesHaveTheRightArraysLinksAndEnd)
{
    const chain_case cases[] = {
        {1, 170, {1}},
        {170, 170, {170}},
        {171, 170, {170, 2}},
        {339, 170, {170, 170}},
        {340, 170, {170, 170, 2}},
        {10, 4, {4, 4, 4}}, // 3 + 3 + 4 usable
        {7, 2, {2, 2, 2, 2, 2, 2}},
    };
    for (const auto &c : cases) {
        array_log log;
        g_arrays = &log;
        struct sg_table t;
        ASSERT_EQ(__sg_alloc_table(&t, c.nents, c.max_ents, GFP_KERNEL_CTX, log_alloc), 0) << c.nents;
        EXPECT_EQ(log.sizes, c.arrays) << c.nents << "/" << c.max_ents;
        EXPECT_EQ(t.nents, c.nents);
        EXPECT_EQ(t.orig_nents, c.nents);

        // Walking with sg_next visits nents plain entries, every one inside
        // an array that was handed out, and stops after the marked one.
        unsigned n = 0;
        struct scatterlist *last = nullptr;
        for (struct scatterlist *sg = t.sgl; sg; sg = sg_next(sg)) {
            EXPECT_FALSE(sg_is_chain(sg));
            EXPECT_EQ(sg->length, 0u);
            last = sg;
            ASSERT_LE(++n, c.nents) << "walk runs past the end";
        }
        EXPECT_EQ(n, c.nents);
        EXPECT_TRUE(sg_is_last(last));
        EXPECT_EQ(sg_nents(t.sgl), static_cast<int>(c.nents));
        EXPECT_EQ(sg_last(t.sgl, c.nents), last);

        __sg_free_table(&t, c.max_ents, log_free);
        EXPECT_TRUE(log.live.empty()) << c.nents;
        EXPECT_EQ(t.sgl, nullptr);
    }
    EXPECT_EQ(sg_nents(nullptr), 0);
}

TEST_F(SgTest, NextOfTheEntryBeforeALinkIsTheNextArraysFirst)
{
    array_log log;
    g_arrays = &log;
    struct sg_table t;
    ASSERT_EQ(__sg_alloc_table(&t, 171, 170, GFP_KERNEL_CTX, log_alloc), 0);
    struct scatterlist *first = t.sgl;
    EXPECT_TRUE(sg_is_chain(&first[169]));
    EXPECT_EQ(first[169].offset, 0u);
    EXPECT_EQ(first[169].length, 0u);
    struct scatterlist *second = sg_chain_ptr(&first[169]);
    EXPECT_EQ(sg_next(&first[168]), &second[0]);
    EXPECT_EQ(sg_next(&second[0]), &second[1]);
    EXPECT_EQ(sg_next(&second[1]), nullptr);
    __sg_free_table(&t, 170, log_free);
    EXPECT_TRUE(log.live.empty());
}

TEST_F(SgTest, FailedAllocationFreesEverythingAllocatedSoFar)
{
    for (int fail_at = 0; fail_at < 3; fail_at++) {
        array_log log;
        log.fail_at = fail_at;
        g_arrays = &log;
        struct sg_table t;
        EXPECT_EQ(__sg_alloc_table(&t, 400, 170, GFP_KERNEL_CTX, log_alloc), -ENOMEM);
        EXPECT_EQ(log.sizes.size(), static_cast<size_t>(fail_at));
        __sg_free_table(&t, 170, log_free);
        EXPECT_TRUE(log.live.empty()) << "failing allocation " << fail_at;
    }
    struct sg_table t;
    EXPECT_EQ(__sg_alloc_table(&t, 0, 170, GFP_KERNEL_CTX, log_alloc), -EINVAL);
    EXPECT_EQ(sg_alloc_table(&t, 0, GFP_KERNEL_CTX), -EINVAL);
    EXPECT_EQ(t.sgl, nullptr);
}

struct runs_case {
    std::vector<unsigned> pfns;
    unsigned long offset, size;
    std::vector<std::pair<unsigned, unsigned>> entries; // first pfn, length
    unsigned first_offset;
};

TEST_F(SgTest, TableFromPagesTakesOneEntryPerRun)
{
    const runs_case cases[] = {
        {{3, 4, 5, 9}, 0, 4 * 4096, {{3, 3 * 4096}, {9, 4096}}, 0},
        {{3, 4, 5, 9}, 100, 4 * 4096 - 100, {{3, 3 * 4096 - 100}, {9, 4096}}, 100},
        {{3, 4, 5, 9}, 100, 3 * 4096 - 100 + 10, {{3, 3 * 4096 - 100}, {9, 10}}, 100},
        {{7}, 10, 20, {{7, 20}}, 10},
        {{1, 3, 2, 3}, 0, 4 * 4096, {{1, 4096}, {3, 4096}, {2, 2 * 4096}}, 0},
        // Less than the pages hold: the runs after the size are empty, never
        // longer than what is left.
        {{3, 4, 9, 12}, 0, 4096 + 50, {{3, 4096 + 50}, {9, 0}, {12, 0}}, 0},
    };
    for (const auto &c : cases) {
        std::vector<struct page *> pages;
        for (unsigned p : c.pfns)
            pages.push_back(pg(p));
        struct sg_table t;
        ASSERT_EQ(sg_alloc_table_from_pages(&t, pages.data(), pages.size(), c.offset, c.size, GFP_KERNEL_CTX), 0);
        ASSERT_EQ(t.orig_nents, c.entries.size());
        unsigned i = 0;
        unsigned long total = 0;
        for (struct scatterlist *sg : sg_entries{t.sgl, t.orig_nents}) {
            EXPECT_EQ(page_to_pfn(sg_page(sg)), c.entries[i].first) << i;
            EXPECT_EQ(sg->length, c.entries[i].second) << i;
            EXPECT_EQ(sg->offset, i ? 0u : c.first_offset) << i;
            total += sg->length;
            i++;
        }
        EXPECT_EQ(total, c.size);
        sg_free_table(&t);
    }
    struct sg_table t;
    EXPECT_EQ(sg_alloc_table_from_pages(&t, nullptr, 0, 0, 0, GFP_KERNEL_CTX), -EINVAL);
}

// A fixed list: [pfn 2, offset 100, 5000 bytes] [pfn 10, offset 0, 4096]
// [pfn 20, offset 4000, 200] in a chained table of arrays of 2.
class SgWalkTest : public SgTest {
protected:
    void SetUp() override
    {
        SgTest::SetUp();
        g_arrays = &log_;
        ASSERT_EQ(__sg_alloc_table(&t_, 3, 2, GFP_KERNEL_CTX, log_alloc), 0);
        struct scatterlist *sg = t_.sgl;
        sg_set_page(sg, pg(2), 5000, 100);
        sg = sg_next(sg);
        sg_set_page(sg, pg(10), 4096, 0);
        sg = sg_next(sg);
        sg_set_page(sg, pg(20), 200, 4000);
    }
    void TearDown() override
    {
        __sg_free_table(&t_, 2, log_free);
        SgTest::TearDown();
    }
    array_log log_;
    struct sg_table t_;
    static constexpr unsigned TOTAL = 5000 + 4096 + 200;
    // Byte i of the list lives here.
    unsigned char *at(unsigned i)
    {
        if (i < 5000)
            return bytes(2 + (100 + i) / 4096) + (100 + i) % 4096;
        i -= 5000;
        if (i < 4096)
            return bytes(10) + i;
        i -= 4096;
        return bytes(20 + (4000 + i) / 4096) + (4000 + i) % 4096;
    }
};

TEST_F(SgWalkTest, PageWalkVisitsEveryTouchedPage)
{
    struct sg_page_iter it;
    std::vector<unsigned long> seen;
    __sg_page_iter_start(&it, t_.sgl, 3, 0);
    while (__sg_page_iter_next(&it))
        seen.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(seen, (std::vector<unsigned long>{2, 3, 10, 20, 21}));

    // Starting a page in; and a walk limited to the first entry.
    seen.clear();
    __sg_page_iter_start(&it, t_.sgl, 3, 1);
    while (__sg_page_iter_next(&it))
        seen.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(seen, (std::vector<unsigned long>{3, 10, 20, 21}));
    seen.clear();
    __sg_page_iter_start(&it, t_.sgl, 1, 0);
    while (__sg_page_iter_next(&it))
        seen.push_back(page_to_pfn(sg_page_iter_page(&it)));
    EXPECT_EQ(seen, (std::vector<unsigned long>{2, 3}));
}

TEST_F(SgWalkTest, MappingWalkGivesChunksWithinPages)
{
    struct sg_mapping_iter m;
    struct chunk {
        unsigned long pfn;
        size_t length;
        unsigned in_page;
        bool operator==(const chunk &) const = default;
    };
    std::vector<chunk> chunks;
    sg_miter_start(&m, t_.sgl, 3, SG_MITER_FROM_SG);
    while (sg_miter_next(&m)) {
        unsigned in_page = static_cast<unsigned>(static_cast<unsigned char *>(m.addr) - bytes(page_to_pfn(m.page)));
        chunks.push_back({page_to_pfn(m.page), m.length, in_page});
        EXPECT_EQ(m.consumed, m.length);
    }
    sg_miter_stop(&m);
    const std::vector<chunk> want = {
        {2, 3996, 100}, {3, 1004, 0}, {10, 4096, 0}, {20, 96, 4000}, {21, 104, 0},
    };
    EXPECT_EQ(chunks, want);
}

TEST_F(SgWalkTest, ConsumingLessRevisitsTheRestOfThePage)
{
    struct sg_mapping_iter m;
    sg_miter_start(&m, t_.sgl, 3, SG_MITER_FROM_SG);
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.length, 3996u);
    m.consumed = 1000;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.length, 2996u);
    EXPECT_EQ(m.addr, bytes(2) + 1100);
    // Claiming more than was given warns and takes only what it was given.
    m.consumed = 5000;
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_TRUE(host_printk_logged("WARNING"));
    EXPECT_EQ(page_to_pfn(m.page), 3u);
    EXPECT_EQ(m.length, 1004u);
    sg_miter_stop(&m);

    // Skipping lands inside a page; past the end it fails.
    sg_miter_start(&m, t_.sgl, 3, SG_MITER_FROM_SG);
    EXPECT_TRUE(sg_miter_skip(&m, 5000 + 4096 + 10));
    ASSERT_TRUE(sg_miter_next(&m));
    EXPECT_EQ(m.addr, bytes(20) + 4010);
    EXPECT_EQ(m.length, 86u);
    sg_miter_stop(&m);
    sg_miter_start(&m, t_.sgl, 3, SG_MITER_FROM_SG);
    EXPECT_FALSE(sg_miter_skip(&m, TOTAL + 1));
    sg_miter_stop(&m);
}

TEST_F(SgWalkTest, CopiesLandWhereTheListSays)
{
    std::vector<unsigned char> in(TOTAL), out(TOTAL + 50, 0xee);
    std::iota(in.begin(), in.end(), 7);
    EXPECT_EQ(sg_copy_from_buffer(t_.sgl, 3, in.data(), in.size()), TOTAL);
    for (unsigned i = 0; i < TOTAL; i++)
        ASSERT_EQ(*at(i), in[i]) << "byte " << i;
    // The bytes around the entries are untouched.
    EXPECT_EQ(bytes(2)[99], 0xa5);
    EXPECT_EQ(bytes(20)[3999], 0xa5);
    EXPECT_EQ(bytes(21)[104], 0xa5);

    // A longer buffer gets the list's bytes only.
    EXPECT_EQ(sg_copy_to_buffer(t_.sgl, 3, out.data(), out.size()), TOTAL);
    EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin()));
    EXPECT_EQ(out[TOTAL], 0xee);

    struct pcase {
        off_t skip;
        size_t len, copied;
    } const pcases[] = {
        {0, 10, 10}, {3995, 3, 3}, {3995, 4000, 4000}, {5000 + 4095, 2, 2},
        {TOTAL - 5, 100, 5}, {TOTAL, 10, 0}, {TOTAL + 1, 10, 0}, {TOTAL + 100000, 10, 0},
    };
    for (const auto &c : pcases) {
        std::vector<unsigned char> buf(c.len, 0);
        EXPECT_EQ(sg_pcopy_to_buffer(t_.sgl, 3, buf.data(), c.len, c.skip), c.copied) << c.skip;
        for (size_t i = 0; i < c.copied; i++)
            ASSERT_EQ(buf[i], in[c.skip + i]) << c.skip << "+" << i;
    }
    std::vector<unsigned char> patch(300, 0x11);
    EXPECT_EQ(sg_pcopy_from_buffer(t_.sgl, 3, patch.data(), patch.size(), 4900), 300u);
    EXPECT_EQ(*at(4899), in[4899]);
    for (unsigned i = 4900; i < 5200; i++)
        ASSERT_EQ(*at(i), 0x11) << i;
    EXPECT_EQ(*at(5200), in[5200]);
    EXPECT_FALSE(host_printk_logged("WARNING"));
}

// A copy counts its entries, not the list: nents 1 stops after the first.
TEST_F(SgWalkTest, CopyStopsAfterNents)
{
    std::vector<unsigned char> buf(TOTAL);
    EXPECT_EQ(sg_copy_to_buffer(t_.sgl, 1, buf.data(), buf.size()), 5000u);
    EXPECT_EQ(sg_copy_to_buffer(t_.sgl, 2, buf.data(), buf.size()), 5000u + 4096u);
}

} // namespace

} // namespace scatterlist_testing
