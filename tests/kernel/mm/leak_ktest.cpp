// No page goes missing: after a workload over the buddy lists, the
// per-CPU lists, slab caches, kmalloc, high memory and memory pools,
// emptying the per-CPU lists and shrinking every cache brings the free
// page count back to where it started.
#include <initializer_list>

#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mempool.h>
#include <tovix/mm.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/string.h>
#include <tovix/vmstat.h>

#include "../../../mm/slab.h"
#include "mm_ktest_util.h"

namespace {

void buddy_and_pcp(ktest *t)
{
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        struct page *p = alloc_pages(GFP_KERNEL_CTX, order);
        KT_EXPECT(t, p);
        if (p)
            __free_pages(p, order);
    }
    static struct page *pages[300];
    for (struct page *&p : pages)
        p = alloc_page(GFP_KERNEL_CTX);
    for (struct page *p : pages)
        if (p)
            __free_page(p);
}

void slab_and_kmalloc(ktest *t)
{
    for (size_t size : {24u, 512u, 3000u}) {
        struct kmem_cache *c = kmem_cache_create("ktest-leak", size, 0, 0, nullptr);
        KT_EXPECT(t, c);
        if (!c)
            continue;
        static void *objs[500];
        for (void *&o : objs)
            o = kmem_cache_alloc(c, GFP_KERNEL_CTX);
        for (void *o : objs)
            kmem_cache_free(c, o);
        kmem_cache_destroy(c);
    }
    for (int i = 0; i <= KMALLOC_SHIFT_HIGH; i++) {
        if (!kmalloc_caches[i])
            continue;
        size_t size = slab_layout::class_size(i);
        void *a = kmalloc(size, GFP_KERNEL_CTX);
        void *b = kmalloc(size, GFP_KERNEL_CTX | GFP_ZONE_DMA);
        KT_EXPECT(t, a);
        kfree(a);
        kfree(b);
    }
    static void *small[1000];
    for (void *&o : small)
        o = kmalloc(64, GFP_KERNEL_CTX);
    for (void *o : small)
        kfree(o);
}

void high_memory_pages(ktest *t)
{
    static struct page *pages[64];
    for (struct page *&p : pages) {
        p = alloc_page(GFP_HIGHUSER_CTX);
        KT_EXPECT(t, p);
        if (!p)
            continue;
        auto *a = (char *)kmap(p);
        a[0] = 1;
        kunmap(p);
        auto *b = (char *)kmap_atomic(p);
        KT_EXPECT_EQ(t, b[0], 1);
        __kunmap_atomic(b);
    }
    for (struct page *p : pages)
        if (p)
            __free_page(p);
}

void memory_pools(ktest *t)
{
    struct kmem_cache *c = kmem_cache_create("ktest-leak-pool", 200, 0, 0, nullptr);
    mempool_t *sp = c ? mempool_create_slab_pool(8, c) : nullptr;
    mempool_t *kp = mempool_create_kmalloc_pool(8, 3000);
    mempool_t *pp = mempool_create_page_pool(4, 2);
    KT_EXPECT(t, sp && kp && pp);
    for (mempool_t *pool : {sp, kp, pp}) {
        if (!pool)
            continue;
        void *e[12];
        for (void *&x : e)
            x = mempool_alloc(pool, GFP_KERNEL_CTX);
        for (void *x : e)
            mempool_free(x, pool);
        mempool_resize(pool, 2, GFP_KERNEL_CTX);
        mempool_destroy(pool);
    }
    if (c)
        kmem_cache_destroy(c);
}

// Each workload gives back every page it took.  A thread another CPU
// starts meanwhile (a worker that stays) keeps the pages of its task: a
// window in which anybody forked is measured again; a leak shows in every
// attempt.
void expect_pages_back(ktest *t, void (*workload)(ktest *))
{
    unsigned long start = 0, end = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        unsigned long forks = READ_ONCE(total_forks);
        start = settled_free_pages();
        workload(t);
        end = settled_free_pages();
        if (end == start || READ_ONCE(total_forks) == forks)
            break;
    }
    KT_EXPECT_EQ(t, end, start);
}

void free_pages_come_back(ktest *t)
{
    expect_pages_back(t, buddy_and_pcp);
    expect_pages_back(t, slab_and_kmalloc);
    expect_pages_back(t, high_memory_pages);
    expect_pages_back(t, memory_pools);
}

} // namespace

KTEST_SUITE(mmleak, KTEST_CASE(free_pages_come_back));
