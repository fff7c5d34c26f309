// Dirtying page-cache pages and their writeback state: the counts of the
// zones and the device move once per change and only on devices that
// count, the tags follow the page, and the inode learns of it.
#include "pagecache_fixture.h"

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/kthread.h>
#include <tovix/mmzone.h>
#include <tovix/percpu_counter.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

namespace {

long zone_sum(enum zone_stat_item item)
{
    long sum = 0;
    struct zone *zone;
    for_each_populated_zone(zone)
        sum += (long)zone_page_state_snapshot(zone, item);
    return sum;
}

// The counts a dirtying or writeback step may move.
struct counts {
    long file_dirty, dirtied, writeback, written;
    s64 reclaimable, bdi_dirtied, bdi_writeback, bdi_written;
};

counts read_counts(pc_file *f)
{
    counts c;
    c.file_dirty = zone_sum(NR_FILE_DIRTY);
    c.dirtied = zone_sum(NR_DIRTIED);
    c.writeback = zone_sum(NR_WRITEBACK);
    c.written = zone_sum(NR_WRITTEN);
    c.reclaimable = percpu_counter_sum(&f->bdi.bdi_stat[BDI_RECLAIMABLE]);
    c.bdi_dirtied = percpu_counter_sum(&f->bdi.bdi_stat[BDI_DIRTIED]);
    c.bdi_writeback = percpu_counter_sum(&f->bdi.bdi_stat[BDI_WRITEBACK]);
    c.bdi_written = percpu_counter_sum(&f->bdi.bdi_stat[BDI_WRITTEN]);
    return c;
}

#define EXPECT_MOVED(t, before, after, field, by) KT_EXPECT_EQ(t, (after).field - (before).field, by)

bool tagged(pc_file *f, unsigned long index, unsigned int tag)
{
    spin_lock_irq(&f->mapping->tree_lock);
    bool ret = radix_tree_tag_get(&f->mapping->page_tree, (u32)index, tag);
    spin_unlock_irq(&f->mapping->tree_lock);
    return ret;
}

// Dirty, dirty again, clean for I/O, clean again, dirty and drop: on a
// counting device and on one that does not count.
void dirtying_counts(ktest *t)
{
    for (unsigned int caps : {0u, BDICAP_NO_DIRTY_ACCOUNT}) {
        const long one = caps ? 0 : 1;
        pc_file *f = pc_file_new(t, caps, 4 * PAGE_SIZE);
        if (!f)
            return;
        struct page *page = pc_read_page(f, 2);
        KT_EXPECT(t, page != nullptr);
        if (!page) {
            pc_file_free(f);
            return;
        }
        counts c0 = read_counts(f);
        KT_EXPECT_EQ(t, set_page_dirty(page), 1);
        counts c1 = read_counts(f);
        KT_EXPECT(t, PageDirty(page));
        KT_EXPECT(t, tagged(f, 2, PCTAG_DIRTY));
        KT_EXPECT(t, f->inode.i_state & IST_DIRTY_PAGES);
        KT_EXPECT_EQ(t, atomic_read(&f->dirty_inodes), 0); // pages are no metadata
        EXPECT_MOVED(t, c0, c1, file_dirty, one);
        EXPECT_MOVED(t, c0, c1, dirtied, one);
        EXPECT_MOVED(t, c0, c1, reclaimable, one);
        EXPECT_MOVED(t, c0, c1, bdi_dirtied, one);

        KT_EXPECT_EQ(t, set_page_dirty(page), 0);
        counts c2 = read_counts(f);
        EXPECT_MOVED(t, c1, c2, file_dirty, 0);
        EXPECT_MOVED(t, c1, c2, dirtied, 0);
        EXPECT_MOVED(t, c1, c2, reclaimable, 0);

        lock_page(page);
        KT_EXPECT_EQ(t, clear_page_dirty_for_io(page), 1);
        KT_EXPECT_EQ(t, clear_page_dirty_for_io(page), 0);
        unlock_page(page);
        counts c3 = read_counts(f);
        KT_EXPECT(t, !PageDirty(page));
        KT_EXPECT(t, tagged(f, 2, PCTAG_DIRTY)); // left for writeback to clear
        EXPECT_MOVED(t, c2, c3, file_dirty, -one);
        EXPECT_MOVED(t, c2, c3, reclaimable, -one);
        EXPECT_MOVED(t, c2, c3, dirtied, 0);

        // A dirty page leaving the cache takes its dirty count with it.
        set_page_dirty(page);
        lock_page(page);
        delete_from_page_cache(page);
        unlock_page(page);
        counts c4 = read_counts(f);
        EXPECT_MOVED(t, c3, c4, file_dirty, 0);
        EXPECT_MOVED(t, c3, c4, reclaimable, 0);
        EXPECT_MOVED(t, c3, c4, dirtied, one);
        KT_EXPECT(t, !tagged(f, 2, PCTAG_DIRTY));
        put_page(page);
        pc_file_free(f);
    }
}

// A writepage that cannot write now redirties the page: the dirtied
// count does not move overall, the skipped count does.
void redirty_keeps_dirtied(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, PAGE_SIZE);
    if (!f)
        return;
    struct page *page = pc_read_page(f, 0);
    if (page) {
        counts c0 = read_counts(f);
        set_page_dirty(page);
        lock_page(page);
        clear_page_dirty_for_io(page);
        struct writeback_control wbc = {};
        KT_EXPECT_EQ(t, redirty_page_for_writepage(&wbc, page), 1);
        unlock_page(page);
        counts c1 = read_counts(f);
        KT_EXPECT_EQ(t, wbc.pages_skipped, 1);
        KT_EXPECT(t, PageDirty(page));
        EXPECT_MOVED(t, c0, c1, dirtied, 1);
        EXPECT_MOVED(t, c0, c1, bdi_dirtied, 1);
        EXPECT_MOVED(t, c0, c1, file_dirty, 1);
        put_page(page);
    }
    pc_file_free(f);
}

// The ramfs kind of dirtying: only the bit.
void no_writeback_dirtying(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, PAGE_SIZE);
    if (!f)
        return;
    f->aops.set_page_dirty = __set_page_dirty_no_writeback;
    struct page *page = pc_read_page(f, 0);
    if (page) {
        counts c0 = read_counts(f);
        KT_EXPECT_EQ(t, set_page_dirty(page), 1);
        KT_EXPECT_EQ(t, set_page_dirty(page), 0);
        counts c1 = read_counts(f);
        KT_EXPECT(t, PageDirty(page));
        KT_EXPECT(t, !tagged(f, 0, PCTAG_DIRTY));
        KT_EXPECT(t, !(f->inode.i_state & IST_DIRTY));
        EXPECT_MOVED(t, c0, c1, file_dirty, 0);
        EXPECT_MOVED(t, c0, c1, dirtied, 0);
        put_page(page);
    }
    // A page with no mapping: the bit, once.
    struct page *loose = alloc_page(GFP_KERNEL_CTX);
    if (loose) {
        KT_EXPECT_EQ(t, set_page_dirty(loose), 1);
        KT_EXPECT_EQ(t, set_page_dirty(loose), 0);
        ClearPageDirty(loose);
        put_page(loose);
    }
    pc_file_free(f);
}

struct ender {
    struct page *page;
    bool error;
    bool ended;
};

int end_writeback_later(void *arg)
{
    ender *e = (ender *)arg;
    msleep(30);
    if (e->error)
        SetPageError(e->page);
    e->ended = true;
    end_page_writeback(e->page);
    return 0;
}

// Under writeback and back: tags and counts, on devices that count
// writeback and one that does not; the waiters of fdatawait wake with
// the end and collect the page's error.
void writeback_state(ktest *t)
{
    for (unsigned int caps : {0u, BDICAP_NO_WRITEBACK_ACCOUNT}) {
        const long one = (caps & BDICAP_NO_WRITEBACK_ACCOUNT) ? 0 : 1;
        pc_file *f = pc_file_new(t, caps, PAGE_SIZE);
        if (!f)
            return;
        struct page *page = pc_read_page(f, 0);
        if (!page) {
            KT_EXPECT(t, false);
            pc_file_free(f);
            return;
        }
        set_page_dirty(page);
        counts c0 = read_counts(f);
        lock_page(page);
        clear_page_dirty_for_io(page);
        KT_EXPECT_EQ(t, __test_set_page_writeback(page, false), 0);
        KT_EXPECT_EQ(t, __test_set_page_writeback(page, false), 1);
        unlock_page(page);
        counts c1 = read_counts(f);
        KT_EXPECT(t, PageWriteback(page));
        KT_EXPECT(t, tagged(f, 0, PCTAG_WRITEBACK));
        KT_EXPECT(t, !tagged(f, 0, PCTAG_DIRTY)); // clean now: the tag goes
        EXPECT_MOVED(t, c0, c1, writeback, 1);
        EXPECT_MOVED(t, c0, c1, bdi_writeback, one);

        ender e = {page, caps != 0, false};
        struct task_struct *k = kthread_run(end_writeback_later, &e, "pc_wb");
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k)) {
            end_page_writeback(page);
            e.ended = true;
        }
        int ret = filemap_fdatawait_range(f->mapping, 0, PAGE_SIZE - 1);
        KT_EXPECT(t, e.ended);
        KT_EXPECT_EQ(t, ret, caps ? -EIO : 0);
        KT_EXPECT(t, !PageError(page)); // consumed
        counts c2 = read_counts(f);
        KT_EXPECT(t, !PageWriteback(page));
        KT_EXPECT(t, !tagged(f, 0, PCTAG_WRITEBACK));
        EXPECT_MOVED(t, c0, c2, writeback, 0);
        EXPECT_MOVED(t, c0, c2, bdi_writeback, 0);
        EXPECT_MOVED(t, c1, c2, written, 1);
        EXPECT_MOVED(t, c1, c2, bdi_written, one);
        // The device's share of recent write-outs counted the page too.
        KT_EXPECT_EQ(t, percpu_counter_sum(&f->bdi.completions.events), one);
        put_page(page);
        pc_file_free(f);
    }
}

// The file system hears of every metadata dirtying, not of page
// dirtying; the state bits only grow.
void mark_inode_dirty_kinds(ktest *t)
{
    pc_file *f = pc_file_new(t, BDICAP_NO_ACCT_AND_WRITEBACK, 0);
    if (!f)
        return;
    struct Case {
        int flags;
        int calls;
        unsigned long state;
    } cases[] = {
        {(int)IST_DIRTY_PAGES, 0, IST_DIRTY_PAGES},
        {(int)IST_DIRTY_SYNC, 1, IST_DIRTY_PAGES | IST_DIRTY_SYNC},
        {(int)IST_DIRTY_SYNC, 2, IST_DIRTY_PAGES | IST_DIRTY_SYNC},
        {(int)IST_DIRTY, 3, IST_DIRTY},
    };
    for (const Case &c : cases) {
        __mark_inode_dirty(&f->inode, c.flags);
        KT_EXPECT_EQ(t, atomic_read(&f->dirty_inodes), c.calls);
        KT_EXPECT_EQ(t, f->inode.i_state, c.state);
    }
    KT_EXPECT_EQ(t, f->last_dirty_flags, (int)IST_DIRTY);
    pc_file_free(f);
}

// Writing one inode on request: the metadata goes to the file system
// when it was dirty; a mapping that still holds dirty pages keeps the
// inode's pages bit (nothing writes them yet).
void write_inode_now_clears_what_it_wrote(ktest *t)
{
    for (unsigned int caps : {0u, BDICAP_NO_ACCT_AND_WRITEBACK}) {
        pc_file *f = pc_file_new(t, caps, PAGE_SIZE);
        if (!f)
            return;
        KT_EXPECT_EQ(t, write_inode_now(&f->inode, 1), 0); // clean: nothing to do
        KT_EXPECT_EQ(t, atomic_read(&f->write_inodes), 0);
        struct page *page = pc_read_page(f, 0);
        if (page) {
            set_page_dirty(page);
            mark_inode_dirty_sync(&f->inode);
            KT_EXPECT_EQ(t, write_inode_now(&f->inode, 1), 0);
            KT_EXPECT_EQ(t, atomic_read(&f->write_inodes), 1);
            KT_EXPECT_EQ(t, f->inode.i_state, IST_DIRTY_PAGES);
            KT_EXPECT(t, PageDirty(page));
            // Only the pages bit: no metadata to write.
            KT_EXPECT_EQ(t, sync_inode_metadata(&f->inode, 1), 0);
            KT_EXPECT_EQ(t, atomic_read(&f->write_inodes), 1);
            put_page(page);
        }
        pc_file_free(f);
    }
}

// The to-write snapshot: only pages dirty in the range when it is taken;
// going under writeback clears it unless the writer keeps it.
void towrite_snapshot(ktest *t)
{
    pc_file *f = pc_file_new(t, 0, 8 * PAGE_SIZE);
    if (!f)
        return;
    struct page *pages[8] = {};
    for (unsigned i = 0; i < 8; i++)
        pages[i] = pc_read_page(f, i);
    for (unsigned i : {1u, 3u, 5u})
        if (pages[i])
            set_page_dirty(pages[i]);
    tag_pages_for_writeback(f->mapping, 0, 4);
    if (pages[6])
        set_page_dirty(pages[6]); // dirtied after the snapshot
    for (unsigned i = 0; i < 8; i++)
        KT_EXPECT_EQ(t, tagged(f, i, PCTAG_TOWRITE), i == 1 || i == 3);
    for (unsigned i : {1u, 3u}) {
        struct page *page = pages[i];
        if (!page)
            continue;
        lock_page(page);
        clear_page_dirty_for_io(page);
        __test_set_page_writeback(page, i == 3);
        unlock_page(page);
        KT_EXPECT_EQ(t, tagged(f, i, PCTAG_TOWRITE), i == 3);
        end_page_writeback(page);
    }
    for (unsigned i = 0; i < 8; i++)
        if (pages[i])
            put_page(pages[i]);
    pc_file_free(f);
}

} // namespace

KTEST_SUITE(dirty, KTEST_CASE(dirtying_counts), KTEST_CASE(redirty_keeps_dirtied), KTEST_CASE(no_writeback_dirtying),
            KTEST_CASE(writeback_state), KTEST_CASE(mark_inode_dirty_kinds),
            KTEST_CASE(write_inode_now_clears_what_it_wrote), KTEST_CASE(towrite_snapshot));
