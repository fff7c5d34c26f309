// Inode write-back against the counting "wbtest" file system: the
// per-device flusher and its registration, the order of the dirty list,
// periodic, background and requested write-out, sync of one superblock,
// the walk over a mapping's dirty pages, and errors on their way to fsync.
//
// Waits are generous polls; nothing here asserts how fast the emulator
// runs.  A "nothing was written" check only ever follows a state in which
// the kernel must not write at all.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/completion.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/writeback.h>

#include "wbfs.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned int AN_HOUR_CS = 360000;

// The write-back tunables a case changes, restored at its end; and the
// device's guaranteed share, which keeps its few dirty pages below its
// background threshold (so only what a case asks for is written).
struct tunables {
    unsigned int interval = dirty_writeback_interval;
    unsigned int expire = dirty_expire_interval;
    unsigned long bg_bytes = dirty_background_bytes;
    ~tunables()
    {
        dirty_writeback_interval = interval;
        dirty_expire_interval = expire;
        dirty_background_bytes = bg_bytes;
    }
};

// One device, one mounted instance, a few files on it.
struct bench {
    wbfs_dev dev;
    struct super_block *sb = nullptr;
    struct inode *files[4] = {};
    bool ok = false;

    bench(ktest *t, int nfiles, bool quiet_background = true)
    {
        if (wbfs_dev_init(t, &dev))
            return;
        if (quiet_background)
            bdi_set_min_ratio(&dev.bdi, 50);
        sb = wbfs_mount(t, &dev);
        if (!sb)
            return;
        for (int i = 0; i < nfiles; i++) {
            files[i] = wbfs_new_file(sb, 100 + (unsigned long)i);
            if (!files[i]) {
                ktest_fail(t, __FILE__, __LINE__, "no memory for a file");
                return;
            }
        }
        ok = true;
    }
    ~bench()
    {
        for (struct inode *f : files)
            wbfs_put_file(f);
        wbfs_umount(sb);
        bdi_set_min_ratio(&dev.bdi, 0);
        if (dev.bdi.name)
            wbfs_dev_exit(&dev);
    }
};

bool written_nonzero(void *arg) { return atomic_read(&wbfs_of(static_cast<struct inode *>(arg))->written) > 0; }

bool on_list(struct list_head *list, struct inode *inode)
{
    struct list_head *pos;
    list_for_each(pos, list) {
        if (pos == &inode->i_wb_list)
            return true;
    }
    return false;
}

void sync_sb(struct super_block *sb)
{
    down_read(&sb->s_umount);
    sync_inodes_sb(sb);
    up_read(&sb->s_umount);
}

// The flusher is the device's work on the "writeback" workqueue;
// unregistering stops it and sends the device's superblocks to the
// default device.
void flusher_lifecycle(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS; // only requested work runs
    bench b(t, 1);
    if (!b.ok)
        return;
    struct inode *f = b.files[0];
    KT_EXPECT(t, b.dev.bdi.dev != nullptr);
    if (b.dev.bdi.dev)
        KT_EXPECT_STREQ(t, dev_name(b.dev.bdi.dev), b.dev.name);

    wbfs_dirty(f, 0);
    wakeup_flusher_threads(0, WB_REASON_SYNC);
    KT_EXPECT(t, wbfs_wait_for(written_nonzero, f));
    // Written by the device's work, not by the thread that asked.
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(f)->by_worker), atomic_read(&wbfs_of(f)->written));

    sync_sb(b.sb);
    KT_EXPECT(t, !bdi_has_dirty_io(&b.dev.bdi));
    bdi_unregister(&b.dev.bdi);
    KT_EXPECT(t, !(b.dev.bdi.state & (1ul << BDI_registered)) && b.dev.bdi.dev == nullptr);
    KT_EXPECT(t, !delayed_work_pending(&b.dev.bdi.wb.dwork));
    KT_EXPECT(t, b.sb->s_bdi == &default_backing_dev_info);
    // Work for an unregistered device is dropped, never run.
    bdi_start_writeback(&b.dev.bdi, 16, WB_REASON_SYNC);
    bdi_start_background_writeback(&b.dev.bdi);
    KT_EXPECT(t, !delayed_work_pending(&b.dev.bdi.wb.dwork));
    KT_EXPECT(t, list_empty(&b.dev.bdi.work_list));
}

// b_dirty is ordered by the time of first dirtying: a newly dirty inode
// goes to the head, a dirty one keeps its place; an inode under
// write-out or not hashed only gets the bits.
void dirty_list_order(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    bench b(t, 3);
    if (!b.ok)
        return;
    struct inode *a = b.files[0], *c = b.files[1], *busy = b.files[2];
    struct bdi_writeback *wb = &b.dev.bdi.wb;

    KT_EXPECT(t, !delayed_work_pending(&wb->dwork));
    wbfs_dirty(a, 0);
    // The device's first dirty inode starts the flusher's clock.
    KT_EXPECT(t, delayed_work_pending(&wb->dwork));
    unsigned long a_when = a->dirtied_when;
    wbfs_dirty(c, 0);
    spin_lock(&wb->list_lock);
    KT_EXPECT(t, wb->b_dirty.next == &c->i_wb_list && wb->b_dirty.prev == &a->i_wb_list);
    spin_unlock(&wb->list_lock);
    wbfs_dirty(a, 1);
    __mark_inode_dirty(a, IST_DIRTY_SYNC);
    spin_lock(&wb->list_lock);
    KT_EXPECT(t, wb->b_dirty.next == &c->i_wb_list && wb->b_dirty.prev == &a->i_wb_list);
    spin_unlock(&wb->list_lock);
    KT_EXPECT_EQ(t, a->dirtied_when, a_when);

    // Under write-out: the writer places it afterwards.
    spin_lock(&busy->i_lock);
    busy->i_state |= IST_SYNC;
    spin_unlock(&busy->i_lock);
    wbfs_dirty(busy, 0);
    KT_EXPECT(t, busy->i_state & IST_DIRTY_PAGES);
    spin_lock(&wb->list_lock);
    KT_EXPECT(t, !on_list(&wb->b_dirty, busy));
    spin_unlock(&wb->list_lock);
    // write_inode_now without waiting leaves a busy inode alone.
    KT_EXPECT_EQ(t, write_inode_now(busy, 0), 0);
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(busy)->written), 0);
    spin_lock(&busy->i_lock);
    busy->i_state &= ~(unsigned long)IST_SYNC;
    spin_unlock(&busy->i_lock);
    wake_up_bit(&busy->i_state, 7);
    KT_EXPECT_EQ(t, write_inode_now(busy, 1), 0);
    KT_EXPECT(t, !wbfs_page_dirty(busy, 0) && !(busy->i_state & IST_DIRTY));
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(busy)->written), 1);

    sync_sb(b.sb);
    KT_EXPECT(t, !wbfs_page_dirty(a, 0) && !wbfs_page_dirty(a, 1) && !wbfs_page_dirty(c, 0));
    KT_EXPECT(t, !bdi_has_dirty_io(&b.dev.bdi));
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(a)->write_inodes), 1); // the metadata dirtying
}

struct waiter_arg {
    struct inode *inode;
    struct completion done;
    int ret;
};

int write_now_waiting(void *p)
{
    auto *w = static_cast<waiter_arg *>(p);
    w->ret = write_inode_now(w->inode, 1);
    complete(&w->done);
    return 0;
}

// write_inode_now(inode, 1) on an inode under write-out waits for the
// writer to finish, then writes what is dirty.
void write_inode_now_waits_for_writer(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    bench b(t, 1);
    if (!b.ok)
        return;
    struct inode *f = b.files[0];
    wbfs_dirty(f, 3);
    spin_lock(&f->i_lock);
    f->i_state |= IST_SYNC;
    spin_unlock(&f->i_lock);
    waiter_arg w = {f, {}, -1};
    init_completion(&w.done);
    struct task_struct *k = kthread_run(write_now_waiting, &w, "wb_waiter");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    msleep(200);
    // It cannot have finished: the writer still holds the inode.
    KT_EXPECT(t, !try_wait_for_completion(&w.done));
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(f)->written), 0);
    spin_lock(&f->i_lock);
    f->i_state &= ~(unsigned long)IST_SYNC;
    spin_unlock(&f->i_lock);
    wake_up_bit(&f->i_state, 7);
    wait_for_completion(&w.done);
    KT_EXPECT_EQ(t, w.ret, 0);
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(f)->written), 1);
    KT_EXPECT(t, !wbfs_page_dirty(f, 3));
}

// Periodic write-out takes only inodes older than the expiry interval,
// and none at all while the interval is 0; a requested pass takes them
// regardless.
void periodic_writeback(ktest *t)
{
    tunables saved;
    bench b(t, 2);
    if (!b.ok)
        return;
    struct inode *young = b.files[0], *idle = b.files[1];

    dirty_writeback_interval = 10;   // every 100 ms
    dirty_expire_interval = AN_HOUR_CS; // nothing is old enough
    wbfs_dirty(young, 0);
    msleep(1000);
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(young)->written), 0);
    KT_EXPECT(t, wbfs_page_dirty(young, 0));
    // Now everything is old: the next periodic pass writes it.
    dirty_expire_interval = 0;
    KT_EXPECT(t, wbfs_wait_for(written_nonzero, young));
    KT_EXPECT(t, wbfs_wait_for([](void *p) { return !bdi_has_dirty_io(static_cast<struct backing_dev_info *>(p)); },
                               &b.dev.bdi));

    // No periodic write-out at all, however old the data.  The pass that
    // wrote `young` may still be in its loop, and would take `idle` too:
    // it ends first.
    dirty_writeback_interval = 0;
    flush_delayed_work(&b.dev.bdi.wb.dwork);
    wbfs_dirty(idle, 5);
    msleep(1000);
    KT_EXPECT_EQ(t, atomic_read(&wbfs_of(idle)->written), 0);
    KT_EXPECT(t, !delayed_work_pending(&b.dev.bdi.wb.dwork));
    wakeup_flusher_threads(0, WB_REASON_SYNC);
    KT_EXPECT(t, wbfs_wait_for(written_nonzero, idle));
}

// Over the background threshold the flusher writes without being asked
// for any amount.
void background_writeback(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    dirty_expire_interval = AN_HOUR_CS;
    bench b(t, 1, false);
    if (!b.ok)
        return;
    struct inode *f = b.files[0];
    // Enough pages that the counters' per-CPU slack cannot hide them.
    for (unsigned long i = 0; i < 64; i++)
        wbfs_dirty(f, i);
    dirty_background_bytes = PAGE_SIZE; // one dirty page is too many
    bdi_start_background_writeback(&b.dev.bdi);
    KT_EXPECT(t, wbfs_wait_for(written_nonzero, f));
    dirty_background_bytes = saved.bg_bytes;
    sync_sb(b.sb);
}

// sync_inodes_sb writes every dirty inode of its superblock and returns
// only when their write-out has ended, and write-out that was running
// before it started; another superblock on the same device is untouched.
void sync_one_superblock(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    bench b(t, 2);
    if (!b.ok)
        return;
    struct super_block *other = wbfs_mount(t, &b.dev);
    struct inode *foreign = other ? wbfs_new_file(other, 200) : nullptr;
    if (!foreign) {
        wbfs_umount(other);
        KT_EXPECT(t, foreign != nullptr);
        return;
    }
    struct inode *f = b.files[0], *clean = b.files[1];
    for (unsigned long i = 0; i < 4; i++) {
        wbfs_dirty(f, i);
        wbfs_dirty(foreign, i);
    }
    wbfs_of(f)->hold = true;
    // A clean inode with a page under write-out from before the sync.
    wbfs_dirty(clean, 9);
    KT_EXPECT_EQ(t, write_inode_now(clean, 1), 0);
    wbfs_hold_writeback(clean, 9);

    struct task_struct *releaser = kthread_run(
        [](void *) -> int {
            // Ends the held write-outs, later than sync would without
            // waiting.
            while (!kthread_should_stop()) {
                msleep(200);
                wbfs_release_held();
            }
            return 0;
        },
        nullptr, "wb_release");
    KT_EXPECT(t, !IS_ERR(releaser));
    if (!IS_ERR(releaser)) {
        sync_sb(b.sb);
        for (unsigned long i = 0; i < 4; i++) {
            KT_EXPECT(t, !wbfs_page_dirty(f, i) && !wbfs_page_writeback(f, i));
            KT_EXPECT(t, wbfs_page_dirty(foreign, i));
        }
        KT_EXPECT(t, !wbfs_page_writeback(clean, 9));
        KT_EXPECT_EQ(t, atomic_read(&wbfs_of(f)->written), 4);
        KT_EXPECT_EQ(t, atomic_read(&wbfs_of(foreign)->written), 0);
        kthread_stop(releaser);
    }
    wbfs_of(f)->hold = false;
    wbfs_release_held();
    sync_sb(other);
    KT_EXPECT(t, !wbfs_page_dirty(foreign, 0));
    wbfs_put_file(foreign);
    wbfs_umount(other);
}

// ---- write_cache_pages over one mapping

struct walk_log {
    unsigned long index[32];
    int n;
    long fail_index;         // -EIO for this page
    long activate_index;     // AOP_WRITEPAGE_ACTIVATE for this page
    struct inode *redirty;   // dirtied (page 20) by the first write
};

int log_writepage(struct page *page, struct writeback_control *wbc, void *data)
{
    auto *log = static_cast<walk_log *>(data);
    if ((long)page->index == log->fail_index) {
        unlock_page(page);
        return -EIO;
    }
    if ((long)page->index == log->activate_index) {
        // Still locked: write_cache_pages unlocks it.
        redirty_page_for_writepage(wbc, page);
        return AOP_WRITEPAGE_ACTIVATE;
    }
    if (log->n < 32)
        log->index[log->n++] = page->index;
    __test_set_page_writeback(page, false);
    unlock_page(page);
    end_page_writeback(page);
    if (log->redirty) {
        wbfs_dirty(log->redirty, 20);
        log->redirty = nullptr;
    }
    return 0;
}

void write_cache_pages_cases(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    bench b(t, 1);
    if (!b.ok)
        return;
    struct inode *f = b.files[0];
    struct address_space *m = f->i_mapping;
    constexpr loff_t ALL = LLONG_MAX;
    const loff_t P = PAGE_SIZE;
    struct Case {
        const char *what;
        enum writeback_sync_modes mode;
        long nr_to_write;
        loff_t start, end;
        bool cyclic;
        unsigned long writeback_index;
        long fail, activate;
        bool redirty;
        int ret;
        int n;
        unsigned long first, last;
        long next_index; // writeback_index afterwards (-1: unchanged)
    } cases[] = {
        {"range", WB_SYNC_NONE, LONG_MAX, 2 * P, 5 * P + 1, false, 0, -1, -1, false, 0, 4, 2, 5, -1},
        {"count", WB_SYNC_NONE, 3, 0, ALL, false, 0, -1, -1, false, 0, 3, 0, 2, -1},
        {"whole", WB_SYNC_NONE, LONG_MAX, 0, ALL, false, 7, -1, -1, false, 0, 10, 0, 9, 9},
        {"cyclic", WB_SYNC_NONE, LONG_MAX, 0, 0, true, 6, -1, -1, false, 0, 10, 6, 5, 5},
        {"cyclic from 0", WB_SYNC_NONE, 4, 0, 0, true, 0, -1, -1, false, 0, 4, 0, 3, 3},
        {"integrity", WB_SYNC_ALL, 1, 0, ALL, false, 0, -1, -1, true, 0, 10, 0, 9, -1},
        {"activate", WB_SYNC_NONE, LONG_MAX, 0, ALL, false, 0, -1, 3, false, 0, 9, 0, 9, 9},
        {"error", WB_SYNC_NONE, LONG_MAX, 0, 0, true, 0, 4, -1, false, -EIO, 4, 0, 3, 5},
    };
    for (const Case &c : cases) {
        for (unsigned long i = 0; i < 10; i++)
            wbfs_dirty(f, i);
        m->writeback_index = c.writeback_index;
        walk_log log = {};
        log.fail_index = c.fail;
        log.activate_index = c.activate;
        log.redirty = c.redirty ? f : nullptr;
        struct writeback_control wbc = {};
        wbc.sync_mode = c.mode;
        wbc.nr_to_write = c.nr_to_write;
        wbc.range_start = c.start;
        wbc.range_end = c.end;
        wbc.range_cyclic = c.cyclic;
        int ret = write_cache_pages(m, &wbc, log_writepage, &log);
        if (ret != c.ret || log.n != c.n || (log.n && (log.index[0] != c.first || log.index[log.n - 1] != c.last)))
            ktest_fail(t, __FILE__, __LINE__, "%s: ret %d, %d pages from %lu to %lu", c.what, ret, log.n,
                       log.n ? log.index[0] : 0, log.n ? log.index[log.n - 1] : 0);
        if (c.next_index >= 0 && m->writeback_index != (unsigned long)c.next_index)
            ktest_fail(t, __FILE__, __LINE__, "%s: writeback_index %lu", c.what, m->writeback_index);
        if (c.redirty) // dirtied after the tagging: left for the next walk
            KT_EXPECT(t, wbfs_page_dirty(f, 20));
        // Clean up for the next case.
        struct writeback_control all = {};
        all.sync_mode = WB_SYNC_ALL;
        all.nr_to_write = LONG_MAX;
        all.range_end = ALL;
        walk_log rest = {};
        rest.fail_index = rest.activate_index = -1;
        write_cache_pages(m, &all, log_writepage, &rest);
    }
    write_inode_now(f, 1);
}

// A failed page write reaches fsync once; write_one_page reports a
// write-out that ended with an error.
void errors_reach_fsync(ktest *t)
{
    tunables saved;
    dirty_writeback_interval = AN_HOUR_CS;
    bench b(t, 1);
    if (!b.ok)
        return;
    struct inode *f = b.files[0];
    struct file_operations fops = {};
    fops.fsync = generic_file_fsync;
    struct file file = {};
    file.f_inode = f;
    file.f_mapping = f->i_mapping;
    file.f_op = &fops;

    for (unsigned long i = 0; i < 6; i++)
        wbfs_dirty(f, i);
    wbfs_of(f)->fail_index = 3;
    KT_EXPECT_EQ(t, vfs_fsync_range(&file, 0, LLONG_MAX, 0), -EIO);
    wbfs_of(f)->fail_index = -1;
    KT_EXPECT(t, wbfs_page_dirty(f, 4)); // the walk stopped at the failure
    // The next call writes the rest and collects the error the mapping
    // recorded; after that it is gone.
    KT_EXPECT_EQ(t, vfs_fsync(&file, 1), -EIO);
    KT_EXPECT(t, !wbfs_page_dirty(f, 4) && !wbfs_page_dirty(f, 5));
    KT_EXPECT_EQ(t, vfs_fsync(&file, 1), 0);

    // One page, waited for.
    wbfs_dirty(f, 7);
    struct page *page = find_lock_page(f->i_mapping, 7);
    KT_EXPECT(t, page != nullptr);
    if (page) {
        wbfs_of(f)->set_error = true;
        KT_EXPECT_EQ(t, write_one_page(page, 1), -EIO);
        wbfs_of(f)->set_error = false;
        ClearPageError(page);
        lock_page(page);
        KT_EXPECT_EQ(t, write_one_page(page, 1), 0); // clean: just unlocked
        KT_EXPECT(t, !PageLocked(page));
        put_page(page);
    }
    filemap_check_errors(f->i_mapping);
}

} // namespace

KTEST_SUITE(writeback, KTEST_CASE(flusher_lifecycle), KTEST_CASE(dirty_list_order),
            KTEST_CASE(write_inode_now_waits_for_writer), KTEST_CASE(periodic_writeback),
            KTEST_CASE(background_writeback), KTEST_CASE(sync_one_superblock), KTEST_CASE(write_cache_pages_cases),
            KTEST_CASE(errors_reach_fsync));
