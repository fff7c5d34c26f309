// The two-buddy pool on its own pools: where the buddies land, when pages
// come and go, and eviction through an owner whose evict the case steers
// (succeeding by freeing the handle, or failing).
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/zbud.h>

namespace {

// The owner: every evict call recorded; it frees the handle (success)
// unless told to fail.
struct owner {
    unsigned long calls[16];
    unsigned n;
    bool fail;
};
owner own;

int evict(struct zbud_pool *pool, unsigned long handle)
{
    if (own.n < 16)
        own.calls[own.n] = handle;
    own.n++;
    if (own.fail)
        return -EBUSY;
    zbud_free(pool, handle);
    return 0;
}

struct zbud_ops owner_ops = {.evict = evict};

unsigned long page_of(unsigned long handle) { return handle & ~(PAGE_SIZE - 1); }

// Sizes at the edges of the chunk arithmetic, and where the two buddies
// of a page sit: the first behind the header, the last ending at the
// page's end; a page's last free chunk still takes a 64-byte object.
void placement(ktest *t)
{
    struct zbud_pool *pool = zbud_create_pool(GFP_KERNEL_CTX, nullptr);
    KT_EXPECT(t, pool);
    if (!pool)
        return;
    const struct {
        size_t size;
        gfp_t gfp;
        int expect;
    } rows[] = {
        {0, GFP_KERNEL_CTX, -EINVAL},
        {64, GFP_HIGHUSER_CTX, -EINVAL},
        {3969, GFP_KERNEL_CTX, -ENOSPC},
        {4096, GFP_KERNEL_CTX, -ENOSPC},
    };
    unsigned long h = 0;
    for (auto &r : rows)
        KT_EXPECT_EQ(t, zbud_alloc(pool, r.size, r.gfp, &h), r.expect);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 0u);

    // 3968 bytes fill all but one chunk; a 64-byte object takes that one.
    unsigned long big = 0, small = 0, next = 0;
    KT_EXPECT_EQ(t, zbud_alloc(pool, 3968, GFP_KERNEL_CTX, &big), 0);
    KT_EXPECT_EQ(t, page_of(big) + 64, big);
    KT_EXPECT_EQ(t, zbud_alloc(pool, 64, GFP_KERNEL_CTX, &small), 0);
    KT_EXPECT_EQ(t, page_of(small), page_of(big));
    KT_EXPECT_EQ(t, small, page_of(big) + PAGE_SIZE - 64);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 1u);
    // The objects are whole and apart.
    memset(zbud_map(pool, big), 0xa5, 3968);
    memset(zbud_map(pool, small), 0x5a, 64);
    KT_EXPECT_EQ(t, ((u8 *)zbud_map(pool, big))[3967], 0xa5);
    KT_EXPECT_EQ(t, ((u8 *)zbud_map(pool, small))[0], 0x5a);
    // A full page takes nothing more: one byte needs a new page.
    KT_EXPECT_EQ(t, zbud_alloc(pool, 1, GFP_KERNEL_CTX, &next), 0);
    KT_EXPECT(t, page_of(next) != page_of(big));
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 2u);

    // Two one-chunk objects share a page; freeing a page's only object
    // gives the page back at once.
    unsigned long last = 0;
    KT_EXPECT_EQ(t, zbud_alloc(pool, 1, GFP_KERNEL_CTX, &last), 0);
    KT_EXPECT_EQ(t, last, page_of(next) + PAGE_SIZE - 64);
    zbud_free(pool, next);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 2u);
    zbud_free(pool, last);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 1u);
    // The freed last buddy's room is found first-fit again.
    KT_EXPECT_EQ(t, zbud_alloc(pool, 64, GFP_KERNEL_CTX, &next), 0);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 2u);
    zbud_free(pool, next);
    zbud_free(pool, small);
    zbud_free(pool, big);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 0u);
    zbud_destroy_pool(pool);
}

// Eviction: refusals first, then an owner that frees takes the least
// recently filled page; one that fails leaves the page at the LRU front
// (the next try takes the next least recent page) and is not asked for
// the failed page's second buddy.
void reclaim(ktest *t)
{
    struct zbud_pool *bare = zbud_create_pool(GFP_KERNEL_CTX, nullptr);
    struct zbud_pool *pool = zbud_create_pool(GFP_KERNEL_CTX, &owner_ops);
    KT_EXPECT(t, bare && pool);
    if (!bare || !pool)
        return;
    unsigned long a1 = 0, a2 = 0, b1 = 0, c1 = 0;
    own = owner{};
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 8), -EINVAL); // empty
    KT_EXPECT_EQ(t, zbud_alloc(bare, 100, GFP_KERNEL_CTX, &a1), 0);
    KT_EXPECT_EQ(t, zbud_reclaim_page(bare, 8), -EINVAL); // no evict
    zbud_free(bare, a1);

    // Page A (two buddies) filled first, then B, then C.
    KT_EXPECT_EQ(t, zbud_alloc(pool, 2000, GFP_KERNEL_CTX, &a1), 0);
    KT_EXPECT_EQ(t, zbud_alloc(pool, 1900, GFP_KERNEL_CTX, &a2), 0);
    KT_EXPECT_EQ(t, page_of(a1), page_of(a2));
    KT_EXPECT_EQ(t, zbud_alloc(pool, 3000, GFP_KERNEL_CTX, &b1), 0);
    KT_EXPECT_EQ(t, zbud_alloc(pool, 3000, GFP_KERNEL_CTX, &c1), 0);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 3u);
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 0), -EINVAL);
    KT_EXPECT_EQ(t, own.n, 0u);

    // Failing on every page, two tries: A's first buddy only, then B.
    own.fail = true;
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 2), -EAGAIN);
    KT_EXPECT_EQ(t, own.n, 2u);
    KT_EXPECT_EQ(t, own.calls[0], a1);
    KT_EXPECT_EQ(t, own.calls[1], b1);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 3u);

    // A and B went to the front in that order: C is now least recent.
    own = owner{};
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 1), 0);
    KT_EXPECT_EQ(t, own.n, 1u);
    KT_EXPECT_EQ(t, own.calls[0], c1);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 2u);
    // Then A, both of its buddies.
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 1), 0);
    KT_EXPECT_EQ(t, own.n, 3u);
    KT_EXPECT_EQ(t, own.calls[1], a1);
    KT_EXPECT_EQ(t, own.calls[2], a2);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 1u);

    // A half-used page takes a last buddy first-fit; evicting it asks
    // for both, each freed by the owner while the page is under reclaim.
    KT_EXPECT_EQ(t, zbud_alloc(pool, 200, GFP_KERNEL_CTX, &a1), 0);
    KT_EXPECT_EQ(t, page_of(a1), page_of(b1));
    KT_EXPECT_EQ(t, zbud_reclaim_page(pool, 1), 0);
    KT_EXPECT_EQ(t, own.n, 5u);
    KT_EXPECT_EQ(t, zbud_get_pool_size(pool), 0u);
    zbud_destroy_pool(pool);
    zbud_destroy_pool(bare);
}

} // namespace

KTEST_SUITE(zbud, KTEST_CASE(placement), KTEST_CASE(reclaim));
