// The generic pool allocator on the host: where first fit and best fit put
// a request in a given bitmap, how requests round to granules and pick
// chunks (newest first, skipped on their free count, each searched from
// its first bit), the physical side, and the fatal misuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/device.h>
#include <tovix/genalloc.h>

namespace {

// '1' a taken bit, '0' a free one; anything else is spacing for the eye.
std::vector<bitmap_word> map_of(const std::string &pattern, unsigned long *nbits)
{
    std::vector<bitmap_word> map(8, 0);
    unsigned long n = 0;
    for (char c : pattern) {
        if (c != '0' && c != '1')
            continue;
        if (c == '1')
            map[n / 32] |= (bitmap_word)1 << (n % 32);
        n++;
    }
    *nbits = n;
    return map;
}

struct fit_row {
    const char *map;
    unsigned long start;
    unsigned int nr;
    long first; // -1: no run
    long best;
};

TEST(GenPoolFit, FirstAndBestFitPlaceRequests)
{
    const fit_row rows[] = {
        // Free runs of 8, 3 and 4 bits.
        {"1111 00000000 1 000 1 0000 111", 0, 3, 4, 13},
        {"1111 00000000 1 000 1 0000 111", 0, 4, 4, 17},
        {"1111 00000000 1 000 1 0000 111", 0, 5, 4, 4},
        {"1111 00000000 1 000 1 0000 111", 0, 8, 4, 4},
        {"1111 00000000 1 000 1 0000 111", 0, 9, -1, -1},
        // From a start inside the first run, and past it.
        {"1111 00000000 1 000 1 0000 111", 6, 3, 6, 13},
        {"1111 00000000 1 000 1 0000 111", 13, 4, 17, 17},
        // Equal runs: the first, exact or not.
        {"1 000 11 000 1", 0, 3, 1, 1},
        {"00000 1 00000 1 0000000", 0, 3, 0, 0},
        {"0000 1 00 1 00", 0, 2, 0, 5},
        {"00 1 00000 1 000", 0, 3, 3, 9},
        // A run that reaches the end of the map.
        {"111 000 1 00", 0, 2, 3, 7},
        // Nothing free, and a request of the whole free map.
        {"1111 1111", 0, 1, -1, -1},
        {"0000 0000", 0, 8, 0, 0},
        // Runs across a word boundary: 30 taken, 6 free, 1 taken, 5 free.
        {"111111111111111111111111111111 000000 1 00000", 0, 5, 30, 37},
        {"111111111111111111111111111111 000000 1 00000", 0, 6, 30, 30},
    };
    for (const fit_row &row : rows) {
        SCOPED_TRACE(std::string(row.map) + " start " + std::to_string(row.start) + " nr " + std::to_string(row.nr));
        unsigned long nbits;
        std::vector<bitmap_word> map = map_of(row.map, &nbits);
        const unsigned long first = gen_pool_first_fit(map.data(), nbits, row.start, row.nr, nullptr);
        const unsigned long best = gen_pool_best_fit(map.data(), nbits, row.start, row.nr, nullptr);
        if (row.first < 0)
            EXPECT_GE(first, nbits);
        else
            EXPECT_EQ(first, (unsigned long)row.first);
        if (row.best < 0)
            EXPECT_GE(best, nbits);
        else
            EXPECT_EQ(best, (unsigned long)row.best);
    }
}

// Every search the pool makes: which chunk's map, from which bit.
struct search {
    const bitmap_word *map;
    unsigned long start;
};
std::vector<search> searches;

unsigned long recording_first_fit(bitmap_word *map, unsigned long size, unsigned long start, unsigned int nr,
                                  void *data)
{
    searches.push_back({map, start});
    return gen_pool_first_fit(map, size, start, nr, data);
}

// A pool over host buffers, one per chunk, each given a made-up physical
// address.
class GenPool : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pool_)
            gen_pool_destroy(pool_);
        searches.clear();
    }
    void make(int order) { pool_ = gen_pool_create(order, -1); ASSERT_NE(pool_, nullptr); }
    // Adds a chunk of size bytes; its start address.
    unsigned long add(size_t size, phys_addr_t phys)
    {
        buffers_.emplace_back(size);
        const unsigned long virt = reinterpret_cast<unsigned long>(buffers_.back().data());
        EXPECT_EQ(gen_pool_add_virt(pool_, virt, phys, size, -1), 0);
        return virt;
    }
    const bitmap_word *map_at(unsigned long virt)
    {
        struct gen_pool_chunk *chunk;
        list_for_each_entry(chunk, &pool_->chunks, next_chunk)
        {
            if (chunk->start_addr == virt)
                return chunk->bits;
        }
        return nullptr;
    }

    struct gen_pool *pool_ = nullptr;
    std::vector<std::vector<unsigned char>> buffers_;
};

// With 32-byte granules a request takes whole granules, and only them.
TEST_F(GenPool, RequestsRoundUpToWholeGranules)
{
    make(5);
    const unsigned long a = add(1024, 0x100000);
    EXPECT_EQ(gen_pool_size(pool_), 1024u);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u);
    const unsigned long x = gen_pool_alloc(pool_, 33);
    EXPECT_EQ(x, a);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u - 64);
    const unsigned long y = gen_pool_alloc(pool_, 1);
    EXPECT_EQ(y, a + 64);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u - 96);
    EXPECT_EQ(gen_pool_alloc(pool_, 0), 0u);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u - 96);

    // Freed granules are found again from the start.
    gen_pool_free(pool_, x, 33);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u - 32);
    EXPECT_EQ(gen_pool_alloc(pool_, 64), a);
    gen_pool_free(pool_, a, 64);
    gen_pool_free(pool_, y, 1);
    EXPECT_EQ(gen_pool_avail(pool_), 1024u);
    // The whole chunk, then nothing more.
    EXPECT_EQ(gen_pool_alloc(pool_, 1024), a);
    EXPECT_EQ(gen_pool_alloc(pool_, 1), 0u);
    gen_pool_free(pool_, a, 1024);
}

// The newest chunk serves first; a chunk whose free count is below the
// request is not searched at all; a chunk searched in vain leaves the next
// one to be searched from its first bit.
TEST_F(GenPool, ChunksAreTriedNewestFirstEachFromItsStart)
{
    make(5);
    const unsigned long a = add(256, 0x10000);
    const unsigned long b = add(128, 0x20000);
    gen_pool_set_algo(pool_, recording_first_fit, nullptr);

    EXPECT_EQ(gen_pool_alloc(pool_, 32), b);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].map, map_at(b));
    EXPECT_EQ(searches[0].start, 0u);

    // Bigger than every chunk's free count: no search, no memory.
    searches.clear();
    EXPECT_EQ(gen_pool_alloc(pool_, 257), 0u);
    EXPECT_TRUE(searches.empty());
    // Bigger than b's free count only: a alone is searched.
    EXPECT_EQ(gen_pool_alloc(pool_, 128), a);
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].map, map_at(a));

    // b holds 64 free bytes in two separate granules: searched, no run;
    // then a from its first bit.
    EXPECT_EQ(gen_pool_alloc(pool_, 96), b + 32);
    gen_pool_free(pool_, b, 32);
    gen_pool_free(pool_, b + 64, 32);
    EXPECT_EQ(gen_pool_avail(pool_), 128u + 64);
    searches.clear();
    EXPECT_EQ(gen_pool_alloc(pool_, 64), a + 128);
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[0].map, map_at(b));
    EXPECT_EQ(searches[1].map, map_at(a));
    EXPECT_EQ(searches[1].start, 0u);

    gen_pool_free(pool_, a + 128, 64);
    gen_pool_free(pool_, a, 128);
    gen_pool_free(pool_, b + 32, 32);
    gen_pool_free(pool_, b + 96, 32);
    EXPECT_EQ(gen_pool_avail(pool_), 384u);
}

// Best fit installed on a pool, and first fit back with NULL.
TEST_F(GenPool, BestFitTakesTheSmallestHole)
{
    make(3);
    const unsigned long a = add(16 * 8, 0);
    // Holes of 4 granules at 0 and of 2 at 6: take all, free those.
    ASSERT_EQ(gen_pool_alloc(pool_, 16 * 8), a);
    gen_pool_free(pool_, a, 4 * 8);
    gen_pool_free(pool_, a + 6 * 8, 2 * 8);
    gen_pool_set_algo(pool_, gen_pool_best_fit, nullptr);
    EXPECT_EQ(gen_pool_alloc(pool_, 8), a + 6 * 8);
    gen_pool_free(pool_, a + 6 * 8, 8);
    gen_pool_set_algo(pool_, nullptr, nullptr);
    EXPECT_EQ(pool_->algo, gen_pool_first_fit);
    EXPECT_EQ(gen_pool_alloc(pool_, 8), a);
    gen_pool_free(pool_, a, 8);
    gen_pool_free(pool_, a + 4 * 8, 2 * 8);
    gen_pool_free(pool_, a + 8 * 8, 8 * 8);
    EXPECT_EQ(gen_pool_avail(pool_), 16u * 8);
}

TEST_F(GenPool, PhysicalAddressesFollowTheChunk)
{
    make(4);
    const unsigned long a = add(4096, 0x1'2345'6000ull);
    EXPECT_EQ(gen_pool_virt_to_phys(pool_, a), 0x1'2345'6000ull);
    EXPECT_EQ(gen_pool_virt_to_phys(pool_, a + 4095), 0x1'2345'6fffull);
    EXPECT_EQ(gen_pool_virt_to_phys(pool_, a + 4096), ~(phys_addr_t)0);
    EXPECT_EQ(gen_pool_virt_to_phys(pool_, a - 1), ~(phys_addr_t)0);

    phys_addr_t dma = 0;
    gen_pool_alloc(pool_, 16);
    void *p = gen_pool_dma_alloc(pool_, 20, &dma);
    EXPECT_EQ(reinterpret_cast<unsigned long>(p), a + 16);
    EXPECT_EQ(dma, 0x1'2345'6010ull);
    EXPECT_NE(gen_pool_dma_alloc(pool_, 16, nullptr), nullptr);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, &dma), nullptr);
    EXPECT_EQ(gen_pool_dma_alloc(pool_, 8192, &dma), nullptr);
    gen_pool_free(pool_, a, 16 * 4);
}

void count_chunk(struct gen_pool *, struct gen_pool_chunk *chunk, void *data)
{
    *static_cast<size_t *>(data) += chunk->end_addr - chunk->start_addr + 1;
}

TEST_F(GenPool, EveryChunkIsVisitedAndCounted)
{
    make(3);
    add(64, 0);
    add(128, 0);
    add(256, 0);
    size_t seen = 0;
    gen_pool_for_each_chunk(pool_, count_chunk, &seen);
    EXPECT_EQ(seen, 448u);
    EXPECT_EQ(gen_pool_size(pool_), 448u);
    const unsigned long x = gen_pool_alloc(pool_, 200);
    EXPECT_EQ(gen_pool_avail(pool_), 248u);
    gen_pool_free(pool_, x, 200);
}

// Freeing what was never allocated, outside any chunk, past a chunk's
// end, or destroying a pool with memory still out stops the system.
TEST_F(GenPool, MisuseIsFatal)
{
    make(5);
    const unsigned long a = add(256, 0);
    EXPECT_DEATH(gen_pool_free(pool_, a, 32), "");
    EXPECT_DEATH(gen_pool_free(pool_, a + 256, 32), "");
    const unsigned long x = gen_pool_alloc(pool_, 256);
    EXPECT_DEATH(gen_pool_free(pool_, x + 224, 64), "");
    EXPECT_DEATH(gen_pool_destroy(pool_), "");
    gen_pool_free(pool_, x, 256);
}

// A managed pool belongs to its device and goes with its resources.
TEST(GenPoolDevm, PoolGoesWithTheDevice)
{
    struct device dev {};
    EXPECT_EQ(dev_get_gen_pool(&dev), nullptr);
    struct gen_pool *pool = devm_gen_pool_create(&dev, 4, -1);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(dev_get_gen_pool(&dev), pool);
    EXPECT_EQ(pool->min_alloc_order, 4);
    EXPECT_EQ(devres_release_all(&dev), 1);
    EXPECT_EQ(dev_get_gen_pool(&dev), nullptr);
}

} // namespace
