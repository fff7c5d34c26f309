// Taking pages out of the cache: truncation inside one page zeroes only
// that span; from a page boundary it removes everything after; a page
// under writeback is waited for; invalidation leaves what it may not
// take and counts what it took.
#include "pagecache_fixture.h"

#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/swap.h>
#include <tovix/delay.h>
#include <tovix/writeback.h>
#include <uapi/tovix/stat.h>

namespace {

// A file whose pages 0..n-1 are all cached and up to date.
pc_file *cached_file(ktest *t, unsigned int n, unsigned int caps = BDICAP_NO_ACCT_AND_WRITEBACK)
{
    pc_file *f = pc_file_new(t, caps, (loff_t)n * PAGE_SIZE);
    if (!f)
        return nullptr;
    for (unsigned int i = 0; i < n; i++) {
        struct page *p = pc_read_page(f, i);
        if (!p) {
            ktest_fail(t, __FILE__, __LINE__, "page %u not read", i);
            pc_file_free(f);
            return nullptr;
        }
        put_page(p);
    }
    return f;
}

// Ranges inside one page, across a boundary and to the end: which pages
// stay and which bytes of the partial pages read as zeros.
void truncate_ranges(ktest *t)
{
    struct Case {
        loff_t lstart, lend;
        unsigned long pages_left;      // bit i: page i still cached
        loff_t zero_from, zero_to;     // bytes of the file now zero ([from, to))
    } cases[] = {
        {100, 199, 0xf, 100, 200},                               // inside one page
        {PAGE_SIZE, -1, 0x1, 0, 0},                              // from a boundary: nothing zeroed
        {PAGE_SIZE + 10, -1, 0x3, PAGE_SIZE + 10, 2 * PAGE_SIZE}, // partial first page
        {100, 3 * PAGE_SIZE - 1, 0x9, 100, 3 * PAGE_SIZE},       // punch: pages 1, 2 go
        {100, 2 * PAGE_SIZE + 49, 0xd, 100, 2 * PAGE_SIZE + 50}, // both ends partial
        {0, -1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        pc_file *f = cached_file(t, 4);
        if (!f)
            return;
        truncate_inode_pages_range(f->mapping, c.lstart, c.lend);
        unsigned long left = 0;
        for (unsigned long i = 0; i < 4; i++) {
            struct page *p = find_get_page(f->mapping, i);
            if (!p)
                continue;
            left |= 1ul << i;
            // The zeroed span within this page; the rest is the device's.
            loff_t base = (loff_t)i * PAGE_SIZE;
            loff_t zf = c.zero_from > base ? c.zero_from : base;
            loff_t zt = c.zero_to < base + (loff_t)PAGE_SIZE ? c.zero_to : base + (loff_t)PAGE_SIZE;
            unsigned int from = zt > zf ? (unsigned int)(zf - base) : 0;
            unsigned int to = zt > zf ? (unsigned int)(zt - base) : 0;
            bool ok = pc_page_is_pattern(p, 0, from) && pc_page_holds(p, from, to, 0) &&
                      pc_page_is_pattern(p, to, PAGE_SIZE);
            if (!ok)
                ktest_fail(t, __FILE__, __LINE__, "range %lld..%lld: page %lu has wrong bytes", c.lstart,
                           c.lend, i);
            put_page(p);
        }
        KT_EXPECT_EQ(t, left, c.pages_left);
        KT_EXPECT_EQ(t, f->mapping->nrpages, (unsigned long)__builtin_popcountl(c.pages_left));
        pc_file_free(f);
    }
}

struct writeback_ender {
    struct page *page;
    bool ended;
};

int end_writeback_later(void *arg)
{
    writeback_ender *w = (writeback_ender *)arg;
    msleep(50);
    w->ended = true;
    end_page_writeback(w->page);
    return 0;
}

// The first pass leaves a page under writeback; the second waits for it
// and removes it once the write is done.
void truncate_waits_for_writeback(ktest *t)
{
    pc_file *f = cached_file(t, 2);
    if (!f)
        return;
    struct page *page = find_lock_page(f->mapping, 1);
    KT_EXPECT(t, page != nullptr);
    if (!page) {
        pc_file_free(f);
        return;
    }
    KT_EXPECT_EQ(t, __test_set_page_writeback(page, false), 0);
    unlock_page(page);
    writeback_ender w = {page, false};
    struct task_struct *k = kthread_run(end_writeback_later, &w, "pc_wb_end");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        end_page_writeback(page);
        w.ended = true;
    }
    truncate_inode_pages(f->mapping, 0);
    KT_EXPECT(t, w.ended);
    KT_EXPECT(t, !PageWriteback(page));
    KT_EXPECT(t, page->mapping == nullptr);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 0);
    put_page(page);
    pc_file_free(f);
}

// Invalidation takes only clean, idle, unmapped, unlocked pages.
void invalidate_leaves_busy_pages(ktest *t)
{
    pc_file *f = cached_file(t, 5, 0);
    if (!f)
        return;
    struct page *dirty = find_get_page(f->mapping, 0);
    struct page *locked = find_get_page(f->mapping, 1);
    struct page *wb = find_get_page(f->mapping, 2);
    if (!dirty || !locked || !wb) {
        KT_EXPECT(t, false);
        pc_file_free(f);
        return;
    }
    set_page_dirty(dirty);
    lock_page(locked);
    lock_page(wb);
    __test_set_page_writeback(wb, false);
    unlock_page(wb);
    // A page still in this CPU's LRU add batch is held by it: drain first,
    // as the callers that want pages gone do.
    lru_add_drain();
    KT_EXPECT_EQ(t, invalidate_mapping_pages(f->mapping, 0, ~0ul), 2);
    KT_EXPECT(t, dirty->mapping == f->mapping);
    KT_EXPECT(t, locked->mapping == f->mapping);
    KT_EXPECT(t, wb->mapping == f->mapping);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 3);
    KT_EXPECT(t, find_get_page(f->mapping, 3) == nullptr);

    // The forced kind: a dirty page with no laundering is -EBUSY, the
    // others go.
    unlock_page(locked);
    end_page_writeback(wb);
    KT_EXPECT_EQ(t, invalidate_inode_pages2(f->mapping), -EBUSY);
    KT_EXPECT(t, dirty->mapping == f->mapping);
    KT_EXPECT(t, locked->mapping == nullptr && wb->mapping == nullptr);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 1);
    put_page(dirty);
    put_page(locked);
    put_page(wb);
    pc_file_free(f);
}

void error_remove_page(ktest *t)
{
    pc_file *f = cached_file(t, 1);
    if (!f)
        return;
    struct page *page = find_lock_page(f->mapping, 0);
    if (page) {
        KT_EXPECT_EQ(t, generic_error_remove_page(nullptr, page), -EINVAL);
        f->inode.i_mode = S_IFDIR | 0755;
        KT_EXPECT_EQ(t, generic_error_remove_page(f->mapping, page), -EIO);
        KT_EXPECT(t, page->mapping == f->mapping);
        f->inode.i_mode = S_IFREG | 0644;
        KT_EXPECT_EQ(t, generic_error_remove_page(f->mapping, page), 0);
        KT_EXPECT(t, page->mapping == nullptr);
        unlock_page(page);
        put_page(page);
    }
    pc_file_free(f);
}

// truncate_setsize: the size first, then the cache; a later read sees
// zeros up to the old end of the partial page.
void setsize_shrinks_and_zeroes(ktest *t)
{
    pc_file *f = cached_file(t, 3);
    if (!f)
        return;
    truncate_setsize(&f->inode, PAGE_SIZE + 10);
    KT_EXPECT_EQ(t, i_size_read(&f->inode), PAGE_SIZE + 10);
    KT_EXPECT_EQ(t, f->mapping->nrpages, 2);
    struct page *p = find_get_page(f->mapping, 1);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        KT_EXPECT(t, pc_page_is_pattern(p, 0, 10));
        KT_EXPECT(t, pc_page_holds(p, 10, PAGE_SIZE, 0));
        put_page(p);
    }
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(truncate, KTEST_CASE(truncate_ranges), KTEST_CASE(truncate_waits_for_writeback),
            KTEST_CASE(invalidate_leaves_busy_pages), KTEST_CASE(error_remove_page),
            KTEST_CASE(setsize_shrinks_and_zeroes));
