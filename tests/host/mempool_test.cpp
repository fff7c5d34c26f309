// Memory pools against an element allocator the test controls: the
// reserve is filled at creation, used only when the allocator fails,
// refilled by frees before anything goes back, and resized both ways.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/mempool.h>

namespace {

// The element allocator: heap blocks, every call's flags recorded, and a
// switch that makes it fail.
struct elements {
    bool failing = false;
    int fail_after = -1; // succeed this many more times, then fail
    int refusals = 0;    // fail this many calls first
    std::vector<gfp_t> flags_seen;
    std::set<void *> live;
    int freed = 0;
};
elements *g_el;

void *el_alloc(gfp_t gfp, void *data)
{
    auto *e = static_cast<elements *>(data);
    e->flags_seen.push_back(gfp);
    if (e->refusals > 0) {
        e->refusals--;
        return nullptr;
    }
    if (e->fail_after == 0 || e->failing)
        return nullptr;
    if (e->fail_after > 0)
        e->fail_after--;
    void *p = std::malloc(16);
    e->live.insert(p);
    return p;
}

void el_free(void *p, void *data)
{
    auto *e = static_cast<elements *>(data);
    ASSERT_EQ(e->live.erase(p), 1u) << "freed an element the allocator never gave";
    e->freed++;
    std::free(p);
}

class Mempool : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_el = &el_;
        saved_mask_ = gfp_allowed_mask;
        gfp_allowed_mask = GFP_BITS_MASK;
        host_fail_allocs_after(-1);
    }
    void TearDown() override
    {
        gfp_allowed_mask = saved_mask_;
        host_fail_allocs_after(-1);
        for (void *p : el_.live)
            std::free(p);
    }
    mempool_t *make(int min_nr) { return mempool_create(min_nr, el_alloc, el_free, &el_); }

    elements el_;
    gfp_t saved_mask_ = 0;
};

TEST_F(Mempool, CreateFillsTheReserve)
{
    mempool_t *pool = make(4);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->curr_nr, 4);
    EXPECT_EQ(el_.live.size(), 4u);
    // Filled with the creator's flags, unchanged.
    for (gfp_t f : el_.flags_seen)
        EXPECT_EQ(f, GFP_KERNEL_CTX);
    mempool_destroy(pool);
    EXPECT_TRUE(el_.live.empty());
}

TEST_F(Mempool, CreateGivesBackWhatItTookOnFailure)
{
    el_.fail_after = 3;
    EXPECT_EQ(make(5), nullptr);
    EXPECT_TRUE(el_.live.empty());
    EXPECT_EQ(el_.freed, 3);

    // The record or the array itself unavailable.
    el_.fail_after = -1;
    host_fail_allocs_after(0);
    EXPECT_EQ(make(2), nullptr);
    host_fail_allocs_after(1);
    EXPECT_EQ(make(2), nullptr);
    EXPECT_TRUE(el_.live.empty());
}

// While the allocator works the reserve is not touched; its first try
// neither sleeps nor starts I/O and never dips into the system reserves.
TEST_F(Mempool, AllocatorFirst)
{
    mempool_t *pool = make(2);
    ASSERT_NE(pool, nullptr);
    el_.flags_seen.clear();
    void *p = mempool_alloc(pool, GFP_KERNEL_CTX);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pool->curr_nr, 2);
    ASSERT_EQ(el_.flags_seen.size(), 1u);
    gfp_t f = el_.flags_seen[0];
    EXPECT_FALSE(f & (GFP_MAY_WAIT | GFP_MAY_IO));
    EXPECT_TRUE(f & GFP_MAY_FS);
    EXPECT_EQ(f & (GFP_NO_RESERVES | GFP_FAIL_FAST | GFP_QUIET), GFP_NO_RESERVES | GFP_FAIL_FAST | GFP_QUIET);
    // A full reserve sends frees to the allocator.
    mempool_free(p, pool);
    EXPECT_EQ(el_.freed, 1);
    EXPECT_EQ(pool->curr_nr, 2);
    mempool_destroy(pool);
}

// With the allocator failing, exactly min_nr allocations come from the
// reserve (last in, first out); the next fails for a caller that may not
// sleep.  Each attempt retries the allocator once with the full flags.
TEST_F(Mempool, ReserveThenNull)
{
    mempool_t *pool = make(3);
    ASSERT_NE(pool, nullptr);
    std::vector<void *> reserve(pool->elements, pool->elements + 3);
    el_.failing = true;

    std::vector<void *> got;
    for (int i = 0; i < 3; i++) {
        void *p = mempool_alloc(pool, GFP_ATOMIC_CTX);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, reserve[2 - i]);
        got.push_back(p);
    }
    EXPECT_EQ(pool->curr_nr, 0);
    el_.flags_seen.clear();
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC_CTX), nullptr);
    // The reduced try equals the full one here (nothing to drop), so one
    // call; a sleeping caller's gets the reduced and then the full flags.
    EXPECT_EQ(el_.flags_seen.size(), 1u);

    // Frees refill the reserve first, even with the allocator back.
    el_.failing = false;
    for (void *p : got)
        mempool_free(p, pool);
    EXPECT_EQ(pool->curr_nr, 3);
    EXPECT_EQ(el_.freed, 0);
    mempool_free(nullptr, pool);
    EXPECT_EQ(pool->curr_nr, 3);
    mempool_destroy(pool);
    EXPECT_EQ(el_.freed, 3);
}

// A caller that could sleep but runs while start-up forbids sleeping gets
// null rather than a wait nothing would end.
TEST_F(Mempool, NoWaitWhileSleepingIsForbidden)
{
    mempool_t *pool = make(1);
    ASSERT_NE(pool, nullptr);
    el_.failing = true;
    gfp_allowed_mask = GFP_BOOT_MASK;
    void *p = mempool_alloc(pool, GFP_KERNEL_CTX);
    ASSERT_NE(p, nullptr);
    el_.flags_seen.clear();
    EXPECT_EQ(mempool_alloc(pool, GFP_KERNEL_CTX), nullptr);
    ASSERT_EQ(el_.flags_seen.size(), 2u);
    EXPECT_FALSE(el_.flags_seen[0] & GFP_MAY_WAIT);
    EXPECT_TRUE(el_.flags_seen[1] & GFP_MAY_WAIT);
    mempool_free(p, pool);
    mempool_destroy(pool);
}

// A caller that may sleep does not give up on an empty pool: after each
// wait (here its time-out passes at once: nobody else runs) it asks the
// allocator again with its full flags, until an element comes.
TEST_F(Mempool, SleepingCallerRetriesAfterEachWait)
{
    mempool_t *pool = make(1);
    ASSERT_NE(pool, nullptr);
    el_.failing = true;
    void *reserve = mempool_alloc(pool, GFP_KERNEL_CTX);
    ASSERT_NE(reserve, nullptr);
    el_.failing = false;
    el_.refusals = 4;
    el_.flags_seen.clear();
    void *p = mempool_alloc(pool, GFP_KERNEL_CTX);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, reserve);
    // The reduced try, the full one, then one full try after each of the
    // three waits.
    ASSERT_EQ(el_.flags_seen.size(), 5u);
    EXPECT_FALSE(el_.flags_seen[0] & GFP_MAY_WAIT);
    for (size_t i = 1; i < el_.flags_seen.size(); i++)
        EXPECT_EQ(el_.flags_seen[i] & (GFP_MAY_WAIT | GFP_MAY_IO), GFP_MAY_WAIT | GFP_MAY_IO);
    mempool_free(reserve, pool);
    mempool_free(p, pool);
    mempool_destroy(pool);
}

TEST_F(Mempool, ResizeDownFreesAtOnce)
{
    mempool_t *pool = make(5);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mempool_resize(pool, 2, GFP_KERNEL_CTX), 0);
    EXPECT_EQ(pool->min_nr, 2);
    EXPECT_EQ(pool->curr_nr, 2);
    EXPECT_EQ(el_.freed, 3);
    EXPECT_EQ(el_.live.size(), 2u);

    // With elements out, shrinking keeps what is there up to the new size.
    void *a = mempool_alloc(pool, GFP_KERNEL_CTX); // from the allocator
    el_.failing = true;
    void *b = mempool_alloc(pool, GFP_KERNEL_CTX); // from the reserve
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool->curr_nr, 1);
    EXPECT_EQ(mempool_resize(pool, 1, GFP_KERNEL_CTX), 0);
    EXPECT_EQ(pool->curr_nr, 1);
    mempool_free(a, pool);
    mempool_free(b, pool);
    EXPECT_EQ(pool->curr_nr, 1);
    mempool_destroy(pool);
    EXPECT_TRUE(el_.live.empty());
}

TEST_F(Mempool, ResizeUpTopsUp)
{
    mempool_t *pool = make(2);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(mempool_resize(pool, 6, GFP_KERNEL_CTX), 0);
    EXPECT_EQ(pool->min_nr, 6);
    EXPECT_EQ(pool->curr_nr, 6);

    // An allocator that gives out stops the top-up quietly.
    el_.fail_after = 1;
    EXPECT_EQ(mempool_resize(pool, 9, GFP_KERNEL_CTX), 0);
    EXPECT_EQ(pool->min_nr, 9);
    EXPECT_EQ(pool->curr_nr, 7);

    // No new array: the pool stays as it was.
    host_fail_allocs_after(0);
    EXPECT_EQ(mempool_resize(pool, 12, GFP_KERNEL_CTX), -ENOMEM);
    EXPECT_EQ(pool->min_nr, 9);
    EXPECT_EQ(pool->curr_nr, 7);
    host_fail_allocs_after(-1);
    mempool_destroy(pool);
    EXPECT_TRUE(el_.live.empty());
}

// The ready-made kmalloc pair: pool data is the element size.
TEST_F(Mempool, KmallocPool)
{
    mempool_t *pool = mempool_create_kmalloc_pool(2, 40);
    ASSERT_NE(pool, nullptr);
    host_fail_allocs_after(0);
    void *a = mempool_alloc(pool, GFP_ATOMIC_CTX);
    void *b = mempool_alloc(pool, GFP_ATOMIC_CTX);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC_CTX), nullptr);
    host_fail_allocs_after(-1);
    mempool_free(a, pool);
    mempool_free(b, pool);
    mempool_destroy(pool);
}

} // namespace
