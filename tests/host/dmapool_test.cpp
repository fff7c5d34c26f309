// DMA pools over a stand-in coherent allocator: block sizes, alignment and
// boundaries for a table of pools, reuse of freed blocks, refused frees,
// destruction with blocks still out, and managed pools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "host_support.h"

#include <tovix/dma-mapping.h>
#include <tovix/dmapool.h>
#include <tovix/list.h>

namespace dmapool_testing {

namespace {

// Units as the page allocator would give them: aligned to their order's
// size, at bus addresses with the same alignment.
struct unit {
    void *vaddr;
    size_t size;
    dma_addr_t dma;
    struct device *dev;
};
std::map<void *, unit> g_units;
std::vector<void *> g_freed;
dma_addr_t g_next_bus;
bool g_alloc_fails;

size_t order_bytes(size_t size)
{
    size_t n = 4096;
    while (n < size)
        n <<= 1;
    return n;
}

void *fake_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t, struct dma_attrs *)
{
    if (g_alloc_fails)
        return nullptr;
    size_t bytes = order_bytes(size);
    void *p = std::aligned_alloc(bytes, bytes);
    memset(p, 0xcc, bytes);
    g_next_bus = (g_next_bus + bytes - 1) / bytes * bytes;
    g_units[p] = {p, size, g_next_bus, dev};
    *handle = g_next_bus;
    g_next_bus += bytes + 4096; // a gap, so no unit touches the next
    return p;
}

void fake_free(struct device *, size_t size, void *vaddr, dma_addr_t dma, struct dma_attrs *)
{
    auto it = g_units.find(vaddr);
    ASSERT_NE(it, g_units.end());
    EXPECT_EQ(it->second.size, size);
    EXPECT_EQ(it->second.dma, dma);
    g_units.erase(it);
    g_freed.push_back(vaddr);
    std::free(vaddr);
}

class DmaPoolTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ops_ = nommu_dma_ops;
        ops_.alloc = fake_alloc;
        ops_.free = fake_free;
        saved_ = dma_ops;
        dma_ops = &ops_;
        g_units.clear();
        g_freed.clear();
        g_next_bus = 0x10000000;
        g_alloc_fails = false;
        dev_.init_name = "pooldev";
        mask_ = DMA_BIT_MASK(32);
        dev_.dma_mask = &mask_;
        dev_.coherent_dma_mask = mask_;
        INIT_LIST_HEAD(&dev_.dma_pools);
        host_printk_log().clear();
    }
    void TearDown() override
    {
        dma_ops = saved_;
        for (auto &[p, u] : g_units)
            std::free(p);
        g_units.clear();
    }
    const unit &unit_of(dma_addr_t dma)
    {
        for (auto &[p, u] : g_units)
            if (dma >= u.dma && dma < u.dma + u.size)
                return u;
        static unit none{};
        ADD_FAILURE() << "block outside every unit";
        return none;
    }
    struct dma_map_ops ops_;
    struct dma_map_ops *saved_ = nullptr;
    struct device dev_ {};
    u64 mask_ = 0;
};

struct pool_case {
    size_t size, align, boundary;
    size_t block;      // the block size the pool uses
    size_t unit;       // bytes of one unit
    unsigned per_unit; // blocks in one unit
};

TEST_F(DmaPoolTest, BlocksRespectSizeAlignmentAndBoundary)
{
    const pool_case cases[] = {
        {64, 0, 256, 64, 4096, 64},       // four per 256-byte stretch
        {64, 64, 0, 64, 4096, 64},
        {3, 0, 0, 4, 4096, 1024},         // below 4 becomes 4
        {5000, 0, 0, 5000, 5000, 1},      // units of the block size
        {5000, 0, 8192, 5000, 5000, 1},
        {48, 16, 0, 48, 4096, 85},
        {100, 64, 256, 128, 4096, 32},    // rounded up to the alignment
        {96, 32, 256, 96, 4096, 32},      // two per stretch: a third would cross
        {1000, 8, 1024, 1000, 4096, 4},
        {3000, 0, 8192, 3000, 4096, 1},   // a boundary beyond the unit
        {2048, 2048, 2048, 2048, 4096, 2},
        {4096, 4096, 4096, 4096, 4096, 1},
        {40, 8, 64, 40, 4096, 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align << " boundary " << c.boundary);
        struct dma_pool *pool = dma_pool_create("test", &dev_, c.size, c.align, c.boundary);
        ASSERT_NE(pool, nullptr);
        size_t align = c.align ? c.align : 1;
        size_t boundary = c.boundary ? c.boundary : c.unit;
        const unsigned n = 3 * c.per_unit;
        std::vector<std::pair<char *, dma_addr_t>> blocks;
        for (unsigned i = 0; i < n; i++) {
            dma_addr_t dma = 0;
            char *p = static_cast<char *>(dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma));
            ASSERT_NE(p, nullptr);
            blocks.push_back({p, dma});
            const unit &u = unit_of(dma);
            EXPECT_EQ(u.size, c.unit);
            EXPECT_EQ(p - static_cast<char *>(u.vaddr), static_cast<long>(dma - u.dma)) << "addresses disagree";
            EXPECT_LE(dma - u.dma + c.block, c.unit) << "block past its unit";
            EXPECT_EQ(dma % align, 0u);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u);
            // A given boundary holds for bus addresses (units are aligned to
            // their size); without one, the unit is the only limit.
            dma_addr_t at = c.boundary ? dma : dma - u.dma;
            EXPECT_EQ(at / boundary, (at + c.block - 1) / boundary) << "block crosses a boundary at " << dma;
        }
        EXPECT_EQ(g_units.size(), 3u) << "blocks per unit";
        // No two blocks overlap.
        std::stable_sort(blocks.begin(), blocks.end(), [](auto &a, auto &b) { return a.second < b.second; });
        for (size_t i = 1; i < blocks.size(); i++)
            EXPECT_GE(blocks[i].second, blocks[i - 1].second + c.block);
        // The whole block is usable: writing it touches no neighbour.
        for (auto &[p, dma] : blocks)
            memset(p, static_cast<int>(dma & 0xff), c.block);
        for (auto &[p, dma] : blocks)
            EXPECT_EQ(static_cast<unsigned char>(p[c.block - 1]), dma & 0xff);
        for (auto &[p, dma] : blocks)
            dma_pool_free(pool, p, dma);
        dma_pool_destroy(pool);
        EXPECT_TRUE(g_units.empty());
        EXPECT_EQ(host_printk_text(), "");
    }
}

TEST_F(DmaPoolTest, BadParametersCreateNothing)
{
    struct bad {
        size_t size, align, boundary;
    } const cases[] = {
        {64, 0, 100},  // boundary not a power of two
        {64, 0, 32},   // boundary below the block size
        {100, 64, 64}, // below the block size once aligned
        {64, 3, 0},    // alignment not a power of two
        {0, 0, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(dma_pool_create("bad", &dev_, c.size, c.align, c.boundary), nullptr)
            << c.size << " " << c.align << " " << c.boundary;
    EXPECT_TRUE(list_empty(&dev_.dma_pools));
}

TEST_F(DmaPoolTest, FreedBlocksComeBackFirstAndUnitsStay)
{
    struct dma_pool *pool = dma_pool_create("reuse", &dev_, 512, 0, 0);
    ASSERT_NE(pool, nullptr);
    std::vector<std::pair<void *, dma_addr_t>> b(8);
    for (auto &[p, dma] : b)
        p = dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma);
    EXPECT_EQ(g_units.size(), 1u);
    dma_pool_free(pool, b[2].first, b[2].second);
    dma_pool_free(pool, b[5].first, b[5].second);
    dma_addr_t dma;
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma), b[5].first);
    EXPECT_EQ(dma, b[5].second);
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma), b[2].first);
    EXPECT_EQ(dma, b[2].second);
    // The unit is full: the next block comes from a new one, and the
    // allocator's failure gives null without spoiling the pool.
    g_alloc_fails = true;
    EXPECT_EQ(dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma), nullptr);
    g_alloc_fails = false;
    void *extra = dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma);
    ASSERT_NE(extra, nullptr);
    EXPECT_EQ(g_units.size(), 2u);
    // An emptied unit is kept for later blocks.
    dma_pool_free(pool, extra, dma);
    for (auto &[p, d] : b)
        dma_pool_free(pool, p, d);
    EXPECT_TRUE(g_freed.empty());
    for (int i = 0; i < 16; i++)
        b.push_back({dma_pool_alloc(pool, GFP_KERNEL_CTX, &dma), dma});
    EXPECT_EQ(g_units.size(), 2u);
    for (size_t i = 8; i < b.size(); i++)
        dma_pool_free(pool, b[i].first, b[i].second);
    dma_pool_destroy(pool);
    EXPECT_EQ(g_freed.size(), 2u);
}

TEST_F(DmaPoolTest, ForeignFreesAreRefusedAndChangeNothing)
{
    struct dma_pool *pool = dma_pool_create("strict", &dev_, 64, 0, 0);
    dma_addr_t d1, d2;
    void *b1 = dma_pool_alloc(pool, GFP_KERNEL_CTX, &d1);
    void *b2 = dma_pool_alloc(pool, GFP_KERNEL_CTX, &d2);
    ASSERT_NE(b2, nullptr);

    dma_pool_free(pool, b1, 0x1234);
    EXPECT_TRUE(host_printk_logged("pooldev: dma_pool_free strict, ")) << host_printk_text();
    EXPECT_TRUE(host_printk_logged("/1234 (bad dma)")) << host_printk_text();
    // A kernel address that is not the bus address's block.
    host_printk_log().clear();
    dma_pool_free(pool, b1, d2);
    EXPECT_TRUE(host_printk_logged("(bad vaddr)")) << host_printk_text();

    // Neither free handed anything back.
    dma_addr_t d3;
    void *b3 = dma_pool_alloc(pool, GFP_KERNEL_CTX, &d3);
    EXPECT_NE(b3, b1);
    EXPECT_NE(b3, b2);
    EXPECT_EQ(d3, d2 + 64);
    for (auto [p, d] : {std::pair{b1, d1}, {b2, d2}, {b3, d3}})
        dma_pool_free(pool, p, d);
    dma_pool_destroy(pool);

    // Without a device the message goes to the log all the same.
    host_printk_log().clear();
    struct dma_pool *anon = dma_pool_create("anon", nullptr, 64, 0, 0);
    dma_addr_t d;
    void *p = dma_pool_alloc(anon, GFP_KERNEL_CTX, &d);
    ASSERT_NE(p, nullptr);
    dma_pool_free(anon, p, d + 0x100000);
    EXPECT_TRUE(host_printk_logged("dma_pool_free anon, ")) << host_printk_text();
    dma_pool_free(anon, p, d);
    dma_pool_destroy(anon);
}

TEST_F(DmaPoolTest, DestroyKeepsUnitsWithBlocksOut)
{
    struct dma_pool *pool = dma_pool_create("busy", &dev_, 2048, 0, 0);
    dma_addr_t d[3];
    void *b[3];
    for (int i = 0; i < 3; i++)
        b[i] = dma_pool_alloc(pool, GFP_KERNEL_CTX, &d[i]);
    ASSERT_EQ(g_units.size(), 2u);
    dma_pool_free(pool, b[2], d[2]); // the second unit is now empty
    const unit held = unit_of(d[0]);
    dma_pool_destroy(pool);
    EXPECT_TRUE(host_printk_logged("pooldev: dma_pool_destroy busy, ")) << host_printk_text();
    EXPECT_TRUE(host_printk_logged(" busy\n"));
    EXPECT_EQ(g_freed.size(), 1u) << "only the idle unit is freed";
    ASSERT_EQ(g_units.count(held.vaddr), 1u) << "the busy unit's memory stays";
    // Still usable by whoever holds the blocks.
    memset(b[0], 1, 2048);
    memset(b[1], 2, 2048);
    EXPECT_TRUE(list_empty(&dev_.dma_pools));
}

TEST_F(DmaPoolTest, ManagedPoolsGoWithTheDevice)
{
    struct dma_pool *a = dmam_pool_create("a", &dev_, 32, 0, 0);
    struct dma_pool *b = dmam_pool_create("b", &dev_, 64, 0, 0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(dmam_pool_create("c", &dev_, 64, 0, 100), nullptr);
    dma_addr_t d;
    void *p = dma_pool_alloc(a, GFP_KERNEL_CTX, &d);
    dma_pool_free(a, p, d);
    ASSERT_NE(dma_pool_alloc(b, GFP_KERNEL_CTX, &d), nullptr);
    dmam_pool_destroy(a);
    EXPECT_EQ(g_freed.size(), 1u);
    EXPECT_EQ(devres_release_all(&dev_), 1);
    EXPECT_TRUE(host_printk_logged("dma_pool_destroy b, ")) << "b had a block out";
    EXPECT_TRUE(list_empty(&dev_.dma_pools));
}

} // namespace

} // namespace dmapool_testing
