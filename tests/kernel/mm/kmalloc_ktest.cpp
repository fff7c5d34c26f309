// kmalloc on the live allocator: every size class at its edges, the
// largest request and the one past it, the zero-size marker, the DMA
// twins, the build-time class choice, and the resizing and clearing
// helpers.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

namespace {

struct kmem_cache *cache_of(const void *obj) { return compound_head(virt_to_page(obj))->slab_cache; }

// Keeps the compiler from choosing the class at build time.
volatile size_t runtime_size;
size_t at_runtime(size_t n)
{
    runtime_size = n;
    return runtime_size;
}

// Each request lands in the smallest class that holds it, named for its
// size, and all of that class's bytes are usable.
void every_class(ktest *t)
{
    struct {
        size_t size, klass;
    } rows[] = {
        {1, 32},        {32, 32},       {33, 64},       {64, 64},         {65, 96},         {96, 96},
        {97, 128},      {128, 128},     {129, 192},     {192, 192},       {193, 256},       {256, 256},
        {257, 512},     {1000, 1024},   {1025, 2048},   {4096, 4096},     {4097, 8192},     {65537, 131072},
        {1 << 20, 1 << 20}, {(1 << 20) + 1, 2 << 20}, {4 << 20, 4 << 20},
    };
    char name[24];
    for (auto &r : rows) {
        auto *p = (unsigned char *)kmalloc(at_runtime(r.size), GFP_KERNEL_CTX);
        KT_EXPECT(t, p);
        if (!p)
            continue;
        KT_EXPECT_EQ(t, ksize(p), r.klass);
        snprintf(name, sizeof(name), "kmalloc-%u", (unsigned int)r.klass);
        KT_EXPECT_STREQ(t, cache_of(p)->name, name);
        p[0] = 1;
        p[r.klass - 1] = 2;
        kfree(p);
    }
}

// 4 MiB + 1 fails, with a one-time warning unless the caller asked for
// quiet; the zero-size marker is accepted everywhere.
void limits_and_zero_size(ktest *t)
{
    KT_EXPECT(t, !kmalloc(at_runtime(KMALLOC_MAX_SIZE + 1), GFP_KERNEL_CTX | GFP_QUIET));
    KT_EXPECT(t, !kmalloc_slab(KMALLOC_MAX_SIZE + 1, GFP_QUIET));
    KT_EXPECT(t, kmalloc(at_runtime(0), GFP_KERNEL_CTX) == ZERO_SIZE_PTR);
    KT_EXPECT(t, kmalloc(0, GFP_KERNEL_CTX) == ZERO_SIZE_PTR);
    KT_EXPECT(t, kzalloc(0, GFP_KERNEL_CTX) == ZERO_SIZE_PTR);
    KT_EXPECT_EQ(t, ksize(ZERO_SIZE_PTR), 0);
    kfree(ZERO_SIZE_PTR);
    kfree(nullptr);
    kzfree(ZERO_SIZE_PTR);
    kzfree(nullptr);
}

// A size known when the caller is built takes the class directly; the
// result is the same class as through __kmalloc.
void build_time_class(ktest *t)
{
    void *a = kmalloc(64, GFP_KERNEL_CTX);
    void *b = __kmalloc(64, GFP_KERNEL_CTX);
    void *c = kmalloc(100, GFP_KERNEL_CTX);
    KT_EXPECT(t, a && b && c);
    KT_EXPECT(t, cache_of(a) == kmalloc_caches[6] && cache_of(b) == kmalloc_caches[6]);
    KT_EXPECT(t, cache_of(c) == kmalloc_caches[7]);
    void *d = kmalloc(100, GFP_KERNEL_CTX | GFP_ZONE_DMA);
    KT_EXPECT(t, d && cache_of(d) == kmalloc_dma_caches[7]);
    kfree(a);
    kfree(b);
    kfree(c);
    kfree(d);
}

// The DMA twins take their pages from the DMA zone.
void dma_classes(ktest *t)
{
    for (size_t size : {32u, 96u, 192u, 2048u, 65536u}) {
        void *p = kmalloc(at_runtime(size), GFP_KERNEL_CTX | GFP_ZONE_DMA);
        KT_EXPECT(t, p);
        if (!p)
            continue;
        KT_EXPECT_EQ(t, page_zonenum(virt_to_page(p)), ZONE_DMA);
        KT_EXPECT(t, !strncmp(cache_of(p)->name, "dma-kmalloc-", 12));
        kfree(p);
    }
}

void zeroed(ktest *t)
{
    auto *p = (unsigned char *)kmalloc(200, GFP_KERNEL_CTX);
    memset(p, 0xee, 256);
    kfree(p);
    auto *q = (unsigned char *)kzalloc(at_runtime(200), GFP_KERNEL_CTX);
    KT_EXPECT(t, q == p);
    unsigned int nonzero = 0;
    for (int i = 0; i < 256; i++)
        nonzero += q[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0);
    kfree(q);
}

// krealloc keeps an object that is large enough, moves one that is not
// (contents along), frees on 0, and leaves the old one on failure.
void krealloc_rules(ktest *t)
{
    auto *p = (char *)kmalloc(100, GFP_KERNEL_CTX);
    strcpy(p, "contents");
    KT_EXPECT(t, krealloc(p, 128, GFP_KERNEL_CTX) == p);
    KT_EXPECT(t, __krealloc(p, 50, GFP_KERNEL_CTX) == p);
    auto *q = (char *)krealloc(p, 129, GFP_KERNEL_CTX);
    KT_EXPECT(t, q && q != p);
    KT_EXPECT_STREQ(t, q, "contents");
    KT_EXPECT_EQ(t, ksize(q), 192);
    // __krealloc leaves the old object to the caller.
    auto *r = (char *)__krealloc(q, 300, GFP_KERNEL_CTX);
    KT_EXPECT(t, r && r != q);
    KT_EXPECT_STREQ(t, r, "contents");
    KT_EXPECT_STREQ(t, q, "contents");
    kfree(r);
    KT_EXPECT(t, !krealloc(q, KMALLOC_MAX_SIZE + 1, GFP_KERNEL_CTX | GFP_QUIET));
    KT_EXPECT_STREQ(t, q, "contents");
    KT_EXPECT(t, krealloc(q, 0, GFP_KERNEL_CTX) == ZERO_SIZE_PTR);
    auto *s = (char *)krealloc(nullptr, 10, GFP_KERNEL_CTX);
    KT_EXPECT(t, s && ksize(s) == 32);
    KT_EXPECT(t, __krealloc(s, 0, GFP_KERNEL_CTX) == ZERO_SIZE_PTR);
    kfree(s);
}

// kzfree clears the whole usable size: the object comes back from this
// CPU's stack with zeros where it held data.
void kzfree_clears(ktest *t)
{
    auto *p = (unsigned char *)kmalloc(at_runtime(40), GFP_KERNEL_CTX);
    memset(p, 0xab, ksize(p));
    kzfree(p);
    auto *q = (unsigned char *)kmalloc(at_runtime(40), GFP_KERNEL_CTX);
    KT_EXPECT(t, q == p);
    unsigned int nonzero = 0;
    for (size_t i = 0; i < 64; i++)
        nonzero += q[i] != 0;
    KT_EXPECT_EQ(t, nonzero, 0);
    kfree(q);
}

// Copies of "user" buffers (kernel buffers with the limit raised).
void user_copies(ktest *t)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    static const char text[] = "user text";
    auto *p = (char *)memdup_user(text, sizeof(text));
    KT_EXPECT(t, !IS_ERR(p) && !strcmp(p, "user text") && ksize(p) == 32);
    if (!IS_ERR(p))
        kfree(p);
    KT_EXPECT_EQ(t, PTR_ERR(memdup_user((void *)0xfffff000ul, 16)), -EFAULT);

    // n counts the terminator: 9 characters fit 10, not 9.
    char *s = strndup_user(text, 10);
    KT_EXPECT(t, !IS_ERR(s) && !strcmp(s, "user text"));
    if (!IS_ERR(s))
        kfree(s);
    KT_EXPECT_EQ(t, PTR_ERR(strndup_user(text, 9)), -EINVAL);
    KT_EXPECT_EQ(t, PTR_ERR(strndup_user((const char *)0xfffff000ul, 10)), -EFAULT);
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, PTR_ERR(memdup_user(text, sizeof(text))), -EFAULT);
    set_fs(old);
}

// kmalloc_order hands out compound pages by address.
void order_pages(ktest *t)
{
    void *p = kmalloc_order(3 * PAGE_SIZE, GFP_KERNEL_CTX, 2);
    KT_EXPECT(t, p);
    if (!p)
        return;
    struct page *page = virt_to_page(p);
    KT_EXPECT(t, PageHead(page) && compound_order(page) == 2);
    free_kmem_pages((unsigned long)p, 2);
}

} // namespace

KTEST_SUITE(kmalloc, KTEST_CASE(every_class), KTEST_CASE(limits_and_zero_size), KTEST_CASE(build_time_class),
            KTEST_CASE(dma_classes), KTEST_CASE(zeroed), KTEST_CASE(krealloc_rules), KTEST_CASE(kzfree_clears),
            KTEST_CASE(user_copies), KTEST_CASE(order_pages));
