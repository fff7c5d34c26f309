// Inode write-back, least form: an inode's dirty state bits, the file
// system's dirty_inode call, and writing one inode on request (its pages
// through do_writepages, then its metadata through write_inode).  Putting
// a dirty inode on its device's list and the flusher that writes it back
// wait for a device that writes: devices that never write back (ramfs,
// pseudo file systems) need neither.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/fs.h>
#include <tovix/list.h>
#include <uapi/tovix/stat.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>

namespace {

constexpr int IST_SYNC_BIT = 7;
static_assert((1u << IST_SYNC_BIT) == IST_SYNC);

// The device an inode's data lives on: its superblock's, except for a
// block device's inode, whose mapping names the device itself.
struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
    struct super_block *sb = inode->i_sb;
    if (S_ISBLK(inode->i_mode) || !sb->s_bdi)
        return inode->i_mapping->backing_dev_info;
    return sb->s_bdi;
}

int sleep_on_inode(void *)
{
    io_schedule();
    return 0;
}

// Writes one inode: its pages as far as wbc asks, then its metadata when
// that was dirty.  IST_SYNC marks it busy meanwhile, so that a second
// writer (or eviction) waits.
int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
    struct address_space *mapping = inode->i_mapping;
    spin_lock(&inode->i_lock);
    if (wbc->sync_mode == WB_SYNC_ALL) {
        while (inode->i_state & IST_SYNC) {
            spin_unlock(&inode->i_lock);
            out_of_line_wait_on_bit(&inode->i_state, IST_SYNC_BIT, sleep_on_inode, TASK_UNINTERRUPTIBLE);
            spin_lock(&inode->i_lock);
        }
    } else if (inode->i_state & IST_SYNC) {
        spin_unlock(&inode->i_lock);
        return 0; // somebody else is at it
    }
    if (!(inode->i_state & IST_DIRTY)) {
        spin_unlock(&inode->i_lock);
        return 0;
    }
    inode->i_state |= IST_SYNC;
    spin_unlock(&inode->i_lock);

    int ret = do_writepages(mapping, wbc);
    if (wbc->sync_mode == WB_SYNC_ALL) {
        int err = filemap_fdatawait(mapping);
        if (!ret)
            ret = err;
    }

    spin_lock(&inode->i_lock);
    unsigned long dirty = inode->i_state & IST_DIRTY;
    inode->i_state &= ~IST_DIRTY;
    // Pairs with __mark_inode_dirty's barrier: a page dirtied after the
    // clear either is seen tagged here or dirties the inode again there.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (mapping_tagged(mapping, PCTAG_DIRTY))
        inode->i_state |= IST_DIRTY_PAGES;
    spin_unlock(&inode->i_lock);

    if ((dirty & ~(unsigned long)IST_DIRTY_PAGES) && inode->i_sb->s_op->write_inode) {
        int err = inode->i_sb->s_op->write_inode(inode, wbc);
        if (!ret)
            ret = err;
    }

    spin_lock(&inode->i_lock);
    inode->i_state &= ~IST_SYNC;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_bit(&inode->i_state, IST_SYNC_BIT);
    spin_unlock(&inode->i_lock);
    return ret;
}

} // namespace

extern "C" {

int write_inode_now(struct inode *inode, int sync)
{
    struct writeback_control wbc = {};
    wbc.nr_to_write = LONG_MAX;
    wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    // A device that never writes back has no pages to write; the inode
    // itself still goes to its file system.
    if (!bdi_cap_writeback_dirty(inode->i_mapping->backing_dev_info))
        wbc.nr_to_write = 0;
    return writeback_single_inode(inode, &wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
    struct writeback_control wbc = {};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    wbc.nr_to_write = 0; // metadata only
    return writeback_single_inode(inode, &wbc);
}

void inode_wait_for_writeback(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    while (inode->i_state & IST_SYNC) {
        spin_unlock(&inode->i_lock);
        out_of_line_wait_on_bit(&inode->i_state, IST_SYNC_BIT, sleep_on_inode, TASK_UNINTERRUPTIBLE);
        spin_lock(&inode->i_lock);
    }
    spin_unlock(&inode->i_lock);
}

void __mark_inode_dirty(struct inode *inode, int flags)
{
    struct super_block *sb = inode->i_sb;

    // The file system hears of every metadata dirtying, even a repeated
    // one: it may keep its own dirty record (a journal) up to date.
    if (flags & (IST_DIRTY_SYNC | IST_DIRTY_DATASYNC)) {
        if (sb->s_op->dirty_inode)
            sb->s_op->dirty_inode(inode, flags);
    }
    // Pairs with the barrier of a writer that clears the bits: either it
    // sees our data, or we see the bits cleared and set them again.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (((int)inode->i_state & flags) == flags)
        return;

    spin_lock(&inode->i_lock);
    if (((int)inode->i_state & flags) != flags) {
        unsigned long was_dirty = inode->i_state & IST_DIRTY;
        inode->i_state |= (unsigned long)flags;
        // Under write-back now: the writer requeues it when it is done.
        if (inode->i_state & IST_SYNC)
            goto out;
        // Not hashed yet (being created) or on its way out: nothing to
        // queue.  A block device's inode is never hashed but is queued.
        if (!S_ISBLK(inode->i_mode) && hlist_unhashed(&inode->i_hash))
            goto out;
        if (inode->i_state & IST_FREEING)
            goto out;
        if (!was_dirty && bdi_cap_writeback_dirty(inode_to_bdi(inode)))
            NOT_BUILT("__mark_inode_dirty: queueing on the device's dirty list (the flusher)");
    }
out:
    spin_unlock(&inode->i_lock);
}

void bdi_writeback_workfn(struct work_struct *)
{
    NOT_BUILT("bdi_writeback_workfn (the flusher)");
}

} // extern "C"
