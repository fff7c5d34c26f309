// Memory pools over the real allocators: slab, kmalloc and page pools
// keep their reserve when the allocator fails, refill it from frees, and
// give everything back when destroyed.
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mempool.h>
#include <tovix/mm.h>
#include <tovix/slab.h>

namespace {

// A slab cache allocator the test can turn off.
bool refuse;
void *maybe_alloc_slab(gfp_t gfp, void *data) { return refuse ? nullptr : mempool_alloc_slab(gfp, data); }

void slab_pool_keeps_its_reserve(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-pool", 100, 0, 0, nullptr);
    if (!c) {
        KT_EXPECT(t, c);
        return;
    }
    refuse = false;
    mempool_t *pool = mempool_create(4, maybe_alloc_slab, mempool_free_slab, c);
    KT_EXPECT(t, pool && pool->curr_nr == 4);
    if (!pool) {
        kmem_cache_destroy(c);
        return;
    }
    void *fresh = mempool_alloc(pool, GFP_KERNEL_CTX);
    KT_EXPECT(t, fresh && pool->curr_nr == 4);

    refuse = true;
    void *got[4];
    for (void *&p : got) {
        p = mempool_alloc(pool, GFP_KERNEL_CTX);
        KT_EXPECT(t, p);
    }
    KT_EXPECT_EQ(t, pool->curr_nr, 0);
    // Nothing left and no sleeping allowed: null, not a wait.
    KT_EXPECT(t, !mempool_alloc(pool, GFP_KERNEL_CTX & ~GFP_MAY_WAIT));
    KT_EXPECT(t, !mempool_alloc(pool, GFP_ATOMIC_CTX));

    for (void *p : got)
        mempool_free(p, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 4);
    // A full reserve sends the element back to its cache.
    mempool_free(fresh, pool);
    KT_EXPECT_EQ(t, pool->curr_nr, 4);

    refuse = false;
    KT_EXPECT_EQ(t, mempool_resize(pool, 1, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, pool->curr_nr, 1);
    KT_EXPECT_EQ(t, mempool_resize(pool, 6, GFP_KERNEL_CTX), 0);
    KT_EXPECT_EQ(t, pool->curr_nr, 6);
    mempool_destroy(pool);
    // Every element went back: the cache has none in use.
    KT_EXPECT_EQ(t, kmem_cache_shrink(c), 0);
    kmem_cache_destroy(c);
}

void kmalloc_and_page_pools(ktest *t)
{
    mempool_t *kp = mempool_create_kmalloc_pool(3, 700);
    KT_EXPECT(t, kp && kp->curr_nr == 3);
    if (kp) {
        void *e = mempool_alloc(kp, GFP_KERNEL_CTX);
        KT_EXPECT(t, e && ksize(e) == 1024);
        mempool_free(e, kp);
        mempool_destroy(kp);
    }
    mempool_t *pp = mempool_create_page_pool(2, 1);
    KT_EXPECT(t, pp && pp->curr_nr == 2);
    if (pp) {
        auto *page = (struct page *)mempool_alloc(pp, GFP_KERNEL_CTX);
        KT_EXPECT(t, page && page_count(page) == 1);
        mempool_free(page, pp);
        mempool_destroy(pp);
    }
}

} // namespace

KTEST_SUITE(mempool, KTEST_CASE(slab_pool_keeps_its_reserve), KTEST_CASE(kmalloc_and_page_pools));
