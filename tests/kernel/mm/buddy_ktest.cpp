// The buddy lists of the live zones: every order allocated and freed
// leaves the free lists as they were; compound pages, split pages, zeroed
// pages (high ones through the temporary mapping) and the largest order.
#include <initializer_list>

#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>

#include "mm_ktest_util.h"

namespace {

void every_order_merges_back(ktest *t)
{
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        // Another CPU may take or give pages between the two snapshots:
        // a block that does not merge back differs every time, so a few
        // tries tell the two apart.
        bool merged = false;
        for (int attempt = 0; attempt < 5 && !merged; attempt++) {
            free_snapshot before, after;
            take_free_snapshot(&before);
            struct page *p = alloc_pages(GFP_KERNEL_CTX, order);
            KT_EXPECT(t, p != nullptr);
            if (!p)
                break;
            KT_EXPECT_EQ(t, page_to_pfn(p) & ((1UL << order) - 1), 0);
            KT_EXPECT_EQ(t, page_count(p), 1);
            KT_EXPECT(t, !PageHighMem(p));
            // The pages are really ours: write all of them.
            memset(lowmem_page_address(p), 0x5a, PAGE_SIZE << order);
            __free_pages(p, order);
            take_free_snapshot(&after);
            merged = same_snapshot(&before, &after);
        }
        if (!merged)
            ktest_fail(t, __FILE__, __LINE__, "order %u did not merge back", order);
    }
}

// One round of the case below: whether the free lists came back as they
// were.
bool many_blocks_round(ktest *t)
{
    free_snapshot before, after;
    take_free_snapshot(&before);
    struct page *held[64];
    for (int i = 0; i < 64; i++) {
        held[i] = alloc_pages(GFP_KERNEL_CTX, (unsigned int)(i % 4));
        KT_EXPECT(t, held[i] != nullptr);
    }
    // No two blocks overlap.
    for (int i = 0; i < 64; i++)
        for (int j = i + 1; j < 64; j++) {
            if (!held[i] || !held[j])
                continue;
            unsigned long a = page_to_pfn(held[i]), b = page_to_pfn(held[j]);
            KT_EXPECT(t, a + (1UL << (i % 4)) <= b || b + (1UL << (j % 4)) <= a);
        }
    for (int i = 63; i >= 0; i -= 2)
        if (held[i])
            __free_pages(held[i], (unsigned int)(i % 4));
    for (int i = 0; i < 64; i += 2)
        if (held[i])
            __free_pages(held[i], (unsigned int)(i % 4));
    take_free_snapshot(&after);
    return same_snapshot(&before, &after);
}

// Another CPU may take or give pages between the two snapshots, as in the
// case above: a block left unmerged differs in every round.
bool rounds_come_back(ktest *t, bool (*round)(ktest *))
{
    for (int attempt = 0; attempt < 5 && !t->failures; attempt++)
        if (round(t))
            return true;
    return false;
}

void many_blocks_at_once(ktest *t) { KT_EXPECT(t, rounds_come_back(t, many_blocks_round)); }

void largest_order_and_beyond(ktest *t)
{
    struct page *p = alloc_pages(GFP_KERNEL_CTX, MAX_ORDER - 1);
    KT_EXPECT(t, p != nullptr);
    if (p)
        __free_pages(p, MAX_ORDER - 1);
    ktest_capture_begin();
    KT_EXPECT(t, alloc_pages(GFP_KERNEL_CTX | GFP_QUIET, MAX_ORDER) == nullptr);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, !strstr(log, "page allocation failure"));
}

bool compound_and_split_round(ktest *t)
{
    free_snapshot before, after;
    take_free_snapshot(&before);
    struct page *head = alloc_pages(GFP_KERNEL_CTX | GFP_COMPOUND, 3);
    KT_EXPECT(t, head != nullptr);
    if (head) {
        KT_EXPECT(t, PageHead(head));
        KT_EXPECT_EQ(t, compound_order(head), 3);
        for (int i = 1; i < 8; i++)
            KT_EXPECT(t, PageTail(head + i) && compound_head(head + i) == head);
        put_page(head + 5);
    }
    unsigned long addr = __get_free_pages(GFP_KERNEL_CTX, 2);
    KT_EXPECT(t, addr != 0);
    if (addr) {
        split_page(virt_to_page((void *)addr), 2);
        for (int i = 3; i >= 0; i--)
            free_page(addr + (unsigned long)i * PAGE_SIZE);
    }
    void *exact = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL_CTX);
    KT_EXPECT(t, exact != nullptr);
    if (exact)
        free_pages_exact(exact, 5 * PAGE_SIZE);
    take_free_snapshot(&after);
    return same_snapshot(&before, &after);
}

void compound_and_split_pages(ktest *t) { KT_EXPECT(t, rounds_come_back(t, compound_and_split_round)); }

bool all_zero(const unsigned char *p)
{
    for (int i = 0; i < PAGE_SIZE; i++)
        if (p[i])
            return false;
    return true;
}

void zeroed_pages(ktest *t)
{
    // Dirty a page, give it back, ask for it zeroed.
    for (gfp_t zone_bits : {(gfp_t)0, GFP_ZONE_HIGHMEM}) {
        struct page *p = alloc_page(GFP_KERNEL_CTX | zone_bits);
        KT_EXPECT(t, p != nullptr);
        if (!p)
            continue;
        unsigned char *v = (unsigned char *)kmap_atomic(p);
        memset(v, 0xa5, PAGE_SIZE);
        kunmap_atomic(v);
        __free_page(p);
        struct page *q = alloc_page(GFP_KERNEL_CTX | zone_bits | GFP_ZEROED);
        KT_EXPECT(t, q == p); // the hot end hands the same page back
        if (!q)
            continue;
        v = (unsigned char *)kmap_atomic(q);
        KT_EXPECT(t, all_zero(v));
        kunmap_atomic(v);
        __free_page(q);
    }
}

} // namespace

KTEST_SUITE(buddy, KTEST_CASE(every_order_merges_back), KTEST_CASE(many_blocks_at_once),
            KTEST_CASE(largest_order_and_beyond), KTEST_CASE(compound_and_split_pages), KTEST_CASE(zeroed_pages));
