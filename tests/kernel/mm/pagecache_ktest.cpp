// The page cache's index: insertion and removal with their counts, what
// the lookups make of shadow entries, tagged and contiguous walks, the
// hole scans, and the mapping's write-error state.
#include "pagecache_fixture.h"

#include <tovix/errno.h>
#include <tovix/mmzone.h>
#include <tovix/pagevec.h>
#include <tovix/swap.h>
#include <tovix/uio.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

namespace {

// A zone counter summed exactly over all zones.
long zone_sum(enum zone_stat_item item)
{
    long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        sum += (long)zone_page_state_snapshot(zone, item);
    return sum;
}

void insert_lookup_remove(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 16 * PAGE_SIZE);
    if (!f)
        return;
    long file_pages = zone_sum(NR_FILE_PAGES);
    struct page *a = pc_add_page(f, 0, true), *b = pc_add_page(f, 1, true), *c = pc_add_page(f, 5, true);
    KT_EXPECT(t, a && b && c);
    if (!a || !b || !c)
        goto out;
    // The LRU add batch holds a reference of its own until drained.
    lru_add_drain();
    KT_EXPECT_EQ(t, f->mapping->nrpages, 3);
    KT_EXPECT_EQ(t, zone_sum(NR_FILE_PAGES) - file_pages, 3);
    KT_EXPECT(t, b->mapping == f->mapping && b->index == 1);
    // The caller's reference, the cache's.
    KT_EXPECT_EQ(t, page_count(b), 2);
    {
        struct page *found = find_get_page(f->mapping, 1);
        KT_EXPECT(t, found == b);
        KT_EXPECT_EQ(t, page_count(b), 3);
        if (found)
            put_page(found);
        KT_EXPECT(t, find_get_page(f->mapping, 2) == nullptr);
    }
    {
        // A second page at a taken index: refused, and left untouched.
        struct page *dup = alloc_page(GFP_KERNEL_CTX);
        KT_EXPECT(t, dup != nullptr);
        if (dup) {
            KT_EXPECT_EQ(t, add_to_page_cache_lru(dup, f->mapping, 1, GFP_KERNEL_CTX), -EEXIST);
            KT_EXPECT(t, dup->mapping == nullptr);
            KT_EXPECT(t, !PageLocked(dup));
            KT_EXPECT_EQ(t, page_count(dup), 1);
            put_page(dup);
        }
        KT_EXPECT_EQ(t, f->mapping->nrpages, 3);
    }
    lock_page(b);
    delete_from_page_cache(b);
    unlock_page(b);
    KT_EXPECT(t, b->mapping == nullptr);
    KT_EXPECT_EQ(t, page_count(b), 1);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 2);
    KT_EXPECT(t, find_get_page(f->mapping, 1) == nullptr);
    KT_EXPECT_EQ(t, zone_sum(NR_FILE_PAGES) - file_pages, 2);
    put_page(b);
    put_page(a);
    put_page(c);
out:
    pc_file_free(f);
    KT_EXPECT_EQ(t, zone_sum(NR_FILE_PAGES), file_pages);
}

// A shadow entry is an entry for some lookups and a hole for others; a
// creating lookup replaces it, and hands back a locked page even when
// the caller did not ask for the lock.
void shadow_entries(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 16 * PAGE_SIZE);
    if (!f)
        return;
    struct page *p2 = pc_add_page(f, 2, true), *p4 = pc_add_page(f, 4, true);
    void *shadow = pc_shadow(77);
    pc_store_shadow(f, 3, shadow);
    KT_EXPECT_EQ(t, f->mapping->nrshadows, 1);
    if (!p2 || !p4)
        goto out;

    {
        void *e = find_get_entry(f->mapping, 3);
        KT_EXPECT(t, e == shadow);
        KT_EXPECT(t, find_get_page(f->mapping, 3) == nullptr);

        struct page *entries[8];
        pgoff_t indices[8];
        unsigned n = find_get_entries(f->mapping, 0, 8, entries, indices);
        KT_EXPECT_EQ(t, n, 3);
        if (n == 3) {
            KT_EXPECT(t, entries[0] == p2 && indices[0] == 2);
            KT_EXPECT(t, (void *)entries[1] == shadow && indices[1] == 3);
            KT_EXPECT(t, entries[2] == p4 && indices[2] == 4);
            put_page(entries[0]);
            put_page(entries[2]);
        }

        struct page *pages[8];
        n = find_get_pages(f->mapping, 0, 8, pages);
        KT_EXPECT_EQ(t, n, 2);
        for (unsigned i = 0; i < n; i++)
            put_page(pages[i]);
        // The run from 2 ends at the shadow entry.
        n = find_get_pages_contig(f->mapping, 2, 8, pages);
        KT_EXPECT_EQ(t, n, 1);
        for (unsigned i = 0; i < n; i++)
            put_page(pages[i]);
        // A hole for the scans, too.
        KT_EXPECT_EQ(t, page_cache_next_hole(f->mapping, 2, 10), 3);
    }
    {
        struct page *created = pagecache_get_page(f->mapping, 3, PCG_CREATE | PCG_ACCESSED,
                                                  mapping_gfp_mask(f->mapping), GFP_KERNEL_CTX);
        KT_EXPECT(t, created != nullptr);
        if (created) {
            KT_EXPECT(t, PageLocked(created));
            KT_EXPECT(t, created->mapping == f->mapping && created->index == 3);
            KT_EXPECT(t, find_get_entry(f->mapping, 3) == created);
            put_page(created); // find_get_entry's
            unlock_page(created);
            put_page(created);
        }
        KT_EXPECT_EQ(t, f->mapping->nrshadows, 0);
        KT_EXPECT_EQ(t, f->mapping->nrpages, 3);
    }
out:
    if (p2)
        put_page(p2);
    if (p4)
        put_page(p4);
    pc_file_free(f);
}

// Truncation drops a shadow entry in its range.
void shadow_entry_truncated(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 16 * PAGE_SIZE);
    if (!f)
        return;
    pc_store_shadow(f, 9, pc_shadow(5));
    pc_store_shadow(f, 1, pc_shadow(6));
    truncate_inode_pages(f->mapping, 8 * PAGE_SIZE);
    KT_EXPECT_EQ(t, f->mapping->nrshadows, 1);
    KT_EXPECT(t, find_get_entry(f->mapping, 9) == nullptr);
    KT_EXPECT(t, find_get_entry(f->mapping, 1) == pc_shadow(6));
    truncate_inode_pages(f->mapping, 0);
    KT_EXPECT_EQ(t, f->mapping->nrshadows, 0);
    pc_file_free(f);
}

void tagged_walk(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 16 * PAGE_SIZE);
    if (!f)
        return;
    struct page *pages[8] = {};
    for (unsigned i = 0; i < 8; i++)
        pages[i] = pc_add_page(f, i, true);
    for (unsigned i : {1u, 3u, 6u})
        if (pages[i])
            set_page_dirty(pages[i]);
    KT_EXPECT(t, mapping_tagged(f->mapping, PCTAG_DIRTY));
    KT_EXPECT(t, !mapping_tagged(f->mapping, PCTAG_WRITEBACK));

    struct page *found[4];
    pgoff_t index = 0;
    unsigned n = find_get_pages_tag(f->mapping, &index, PCTAG_DIRTY, 2, found);
    KT_EXPECT_EQ(t, n, 2);
    if (n == 2)
        KT_EXPECT(t, found[0] == pages[1] && found[1] == pages[3]);
    KT_EXPECT_EQ(t, index, 4);
    for (unsigned i = 0; i < n; i++)
        put_page(found[i]);
    n = find_get_pages_tag(f->mapping, &index, PCTAG_DIRTY, 4, found);
    KT_EXPECT_EQ(t, n, 1);
    if (n == 1)
        KT_EXPECT(t, found[0] == pages[6]);
    KT_EXPECT_EQ(t, index, 7);
    for (unsigned i = 0; i < n; i++)
        put_page(found[i]);
    n = find_get_pages_tag(f->mapping, &index, PCTAG_DIRTY, 4, found);
    KT_EXPECT_EQ(t, n, 0);
    KT_EXPECT_EQ(t, index, 7); // untouched when nothing was found

    for (unsigned i = 0; i < 8; i++)
        if (pages[i])
            put_page(pages[i]);
    pc_file_free(f);
}

// The hole scans: where they stop, and how they wrap.
void hole_scans(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, PC_MAX_BYTES);
    if (!f)
        return;
    struct page *held[8];
    unsigned nheld = 0;
    for (unsigned long i : {0ul, 1ul, 10ul, 11ul, 12ul, 13ul, 14ul, 0xfffffffful})
        if (struct page *p = pc_add_page(f, i, true))
            held[nheld++] = p;
    KT_EXPECT_EQ(t, nheld, 8);
    struct Case {
        bool next;
        pgoff_t index;
        unsigned long max_scan;
        pgoff_t expect;
    } cases[] = {
        {true, 10, 100, 15},        // the first empty slot
        {true, 10, 3, 13},          // the scan stopped before finding one
        {true, 15, 100, 15},        // already a hole
        {false, 14, 100, 9},        // backwards
        {false, 1, 100, ~0ul},      // ran past index 0: wrapped
        {true, 0xfffffffful, 5, 0}, // ran past the last index: wrapped
    };
    for (const Case &c : cases) {
        pgoff_t got = c.next ? page_cache_next_hole(f->mapping, c.index, c.max_scan)
                             : page_cache_prev_hole(f->mapping, c.index, c.max_scan);
        KT_EXPECT_EQ(t, got, c.expect);
    }
    // No file reaches the last index (sizes stop at 2^31 pages), so the
    // truncation of the file would not find that page: drop it here.
    for (unsigned i = 0; i < nheld; i++) {
        if (held[i]->index == 0xfffffffful) {
            lock_page(held[i]);
            delete_from_page_cache(held[i]);
            unlock_page(held[i]);
        }
        put_page(held[i]);
    }
    pc_file_free(f);
}

// An asynchronous write error waits in the mapping for whoever collects
// it; the wait functions always collect, even with nothing to wait on.
void write_error_state(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 0);
    if (!f)
        return;
    struct address_space *m = f->mapping;
    struct Case {
        int set[2];
        int expect;
    } cases[] = {{{0, 0}, 0}, {{-EIO, 0}, -EIO}, {{-ENOSPC, 0}, -ENOSPC}, {{-ENOSPC, -EIO}, -EIO},
                 {{-EIO, -ENOSPC}, -EIO}, {{-EINVAL, 0}, -EIO}};
    for (const Case &c : cases) {
        mapping_set_error(m, c.set[0]);
        mapping_set_error(m, c.set[1]);
        KT_EXPECT_EQ(t, filemap_check_errors(m), c.expect);
        KT_EXPECT(t, !(m->flags & ((1ul << AS_EIO) | (1ul << AS_ENOSPC))));
    }
    // No pages: write_and_wait still reports and clears.
    mapping_set_error(m, -ENOSPC);
    KT_EXPECT_EQ(t, filemap_write_and_wait(m), -ENOSPC);
    KT_EXPECT_EQ(t, filemap_check_errors(m), 0);
    // An empty file: fdatawait returns at once and leaves the error.
    mapping_set_error(m, -EIO);
    KT_EXPECT_EQ(t, filemap_fdatawait(m), 0);
    KT_EXPECT_EQ(t, filemap_check_errors(m), -EIO);
    // With a size, the wait collects it; an end before the start only
    // checks.
    i_size_write(&f->inode, 3 * PAGE_SIZE);
    mapping_set_error(m, -EIO);
    KT_EXPECT_EQ(t, filemap_fdatawait_range(m, 10, 5), -EIO);
    KT_EXPECT_EQ(t, filemap_fdatawait(m), 0);
    pc_file_free(f);
}

// A page replaced in place: same index and count, the old page leaves
// with its reference; the simple read completion records errors.
void replace_and_read_completion(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 4 * PAGE_SIZE);
    if (!f)
        return;
    struct page *old = pc_add_page(f, 2, true);
    struct page *repl = alloc_page(GFP_KERNEL_CTX);
    if (!old || !repl) {
        KT_EXPECT(t, false);
        goto out;
    }
    lru_add_drain();
    lock_page(old);
    __SetPageLocked(repl);
    KT_EXPECT_EQ(t, replace_page_cache_page(old, repl, GFP_KERNEL_CTX), 0);
    KT_EXPECT(t, old->mapping == nullptr);
    KT_EXPECT_EQ(t, page_count(old), 1); // only ours
    KT_EXPECT(t, repl->mapping == f->mapping && repl->index == 2);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 1);
    {
        struct page *found = find_get_page(f->mapping, 2);
        KT_EXPECT(t, found == repl);
        if (found)
            put_page(found);
    }
    unlock_page(old);

    // Read completion: success makes the page up to date, an error marks
    // it; either way it is unlocked.
    page_endio(repl, READ, -EIO);
    KT_EXPECT(t, !PageLocked(repl) && !PageUptodate(repl) && PageError(repl));
    lock_page(repl);
    ClearPageError(repl);
    page_endio(repl, READ, 0);
    KT_EXPECT(t, !PageLocked(repl) && PageUptodate(repl) && !PageError(repl));
out:
    if (old)
        put_page(old);
    if (repl)
        put_page(repl);
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(pagecache, KTEST_CASE(insert_lookup_remove), KTEST_CASE(shadow_entries),
            KTEST_CASE(shadow_entry_truncated), KTEST_CASE(tagged_walk), KTEST_CASE(hole_scans),
            KTEST_CASE(write_error_state), KTEST_CASE(replace_and_read_completion));
