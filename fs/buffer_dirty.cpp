// Dirty buffers and the lists of metadata buffers associated with an inode.
//
// An inode's list (private_list of its mapping) holds device buffers and is
// guarded by the device mapping's private_lock, named by the inode mapping's
// private_data.  The sync drops that lock around every write and wait; the
// full barriers after each removal pair with the unlocked b_assoc_map test in
// mark_buffer_dirty_inode, so a buffer dirtied meanwhile is either seen dirty
// by the sync or listed again by its dirtier.
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/sched_task.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/writeback.h>

#include "buffer_internal.h"

namespace {

struct buffer_head *bh_of_assoc(struct list_head *l) { return container_of(l, struct buffer_head, b_assoc_buffers); }

// Account the page dirtied, tag it and mark its inode's pages dirty.
void set_page_dirty_accounted(struct page *page, struct address_space *mapping, bool warn)
{
    unsigned long flags;
    spin_lock_irqsave(&mapping->tree_lock, flags);
    if (page->mapping) {
        WARN_ON_ONCE(warn && !PageUptodate(page));
        account_page_dirtied(page, mapping);
        radix_tree_tag_set(&mapping->page_tree, page_index(page), PCTAG_DIRTY);
    }
    spin_unlock_irqrestore(&mapping->tree_lock, flags);
    __mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
}

int osync_buffers_list(spinlock_t *lock, struct list_head *list)
{
    int err = 0;
    spin_lock(lock);
repeat:
    for (struct list_head *p = list->prev; p != list; p = p->prev) {
        struct buffer_head *bh = bh_of_assoc(p);
        if (buffer_locked(bh)) {
            get_bh(bh);
            spin_unlock(lock);
            wait_on_buffer(bh);
            if (!buffer_uptodate(bh))
                err = -EIO;
            brelse(bh);
            spin_lock(lock);
            goto repeat;
        }
    }
    spin_unlock(lock);
    return err;
}

int fsync_buffers_list(spinlock_t *lock, struct list_head *list)
{
    LIST_HEAD(tmp);
    struct blk_plug plug;
    int err = 0;

    blk_start_plug(&plug);
    spin_lock(lock);
    while (!list_empty(list)) {
        struct buffer_head *bh = bh_of_assoc(list->next);
        struct address_space *mapping = bh->b_assoc_map;
        remove_assoc_queue(bh);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (buffer_dirty(bh) || buffer_locked(bh)) {
            list_add(&bh->b_assoc_buffers, &tmp);
            bh->b_assoc_map = mapping;
            if (buffer_dirty(bh)) {
                get_bh(bh);
                spin_unlock(lock);
                write_dirty_buffer(bh, WRITE_SYNC);
                brelse(bh);
                spin_lock(lock);
            }
        }
    }
    spin_unlock(lock);
    blk_finish_plug(&plug);
    spin_lock(lock);

    while (!list_empty(&tmp)) {
        struct buffer_head *bh = bh_of_assoc(tmp.prev);
        get_bh(bh);
        struct address_space *mapping = bh->b_assoc_map;
        remove_assoc_queue(bh);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (buffer_dirty(bh)) {
            // Dirtied again while we wrote it: back on its inode's list.
            list_add(&bh->b_assoc_buffers, &mapping->private_list);
            bh->b_assoc_map = mapping;
        }
        spin_unlock(lock);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            err = -EIO;
        brelse(bh);
        spin_lock(lock);
    }
    spin_unlock(lock);
    int err2 = osync_buffers_list(lock, list);
    return err ? err : err2;
}

int bdflush_warnings;

} // namespace

void remove_assoc_queue(struct buffer_head *bh)
{
    list_del_init(&bh->b_assoc_buffers);
    WARN_ON(!bh->b_assoc_map);
    if (bh->b_assoc_map && buffer_write_io_error(bh))
        set_bit(AS_EIO, (volatile bitmap_word *)&bh->b_assoc_map->flags);
    bh->b_assoc_map = nullptr;
}

extern "C" {

void mark_buffer_dirty(struct buffer_head *bh)
{
    WARN_ON_ONCE(!buffer_uptodate(bh));
    if (buffer_dirty(bh)) {
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (buffer_dirty(bh))
            return;
    }
    if (!test_set_buffer_dirty(bh)) {
        struct page *page = bh->b_page;
        if (!TestSetPageDirty(page)) {
            struct address_space *mapping = page->mapping;
            if (mapping)
                set_page_dirty_accounted(page, mapping, false);
        }
    }
}

int __set_page_dirty_buffers(struct page *page)
{
    struct address_space *mapping = page->mapping;
    if (!mapping)
        return !TestSetPageDirty(page);
    spin_lock(&mapping->private_lock);
    if (page_has_buffers(page)) {
        struct buffer_head *head = page_buffers(page);
        struct buffer_head *bh = head;
        do {
            set_buffer_dirty(bh);
            bh = bh->b_this_page;
        } while (bh != head);
    }
    bool newly_dirty = !TestSetPageDirty(page);
    spin_unlock(&mapping->private_lock);
    if (newly_dirty)
        set_page_dirty_accounted(page, mapping, true);
    return newly_dirty;
}

void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode)
{
    struct address_space *mapping = inode->i_mapping;
    struct address_space *buffer_mapping = bh->b_page->mapping;
    mark_buffer_dirty(bh);
    if (!mapping->private_data)
        mapping->private_data = buffer_mapping;
    else
        BUG_ON(mapping->private_data != buffer_mapping);
    if (!bh->b_assoc_map) {
        spin_lock(&buffer_mapping->private_lock);
        list_move_tail(&bh->b_assoc_buffers, &mapping->private_list);
        bh->b_assoc_map = mapping;
        spin_unlock(&buffer_mapping->private_lock);
    }
}

int inode_has_buffers(struct inode *inode) { return !list_empty(&inode->i_data.private_list); }

int sync_mapping_buffers(struct address_space *mapping)
{
    auto *buffer_mapping = (struct address_space *)mapping->private_data;
    if (!buffer_mapping || list_empty(&mapping->private_list))
        return 0;
    return fsync_buffers_list(&buffer_mapping->private_lock, &mapping->private_list);
}

void invalidate_inode_buffers(struct inode *inode)
{
    if (!inode_has_buffers(inode))
        return;
    struct address_space *mapping = &inode->i_data;
    struct list_head *list = &mapping->private_list;
    auto *buffer_mapping = (struct address_space *)mapping->private_data;
    spin_lock(&buffer_mapping->private_lock);
    while (!list_empty(list))
        remove_assoc_queue(bh_of_assoc(list->next));
    spin_unlock(&buffer_mapping->private_lock);
}

int remove_inode_buffers(struct inode *inode)
{
    int ret = 1;
    if (inode_has_buffers(inode)) {
        struct address_space *mapping = &inode->i_data;
        struct list_head *list = &mapping->private_list;
        auto *buffer_mapping = (struct address_space *)mapping->private_data;
        spin_lock(&buffer_mapping->private_lock);
        while (!list_empty(list)) {
            struct buffer_head *bh = bh_of_assoc(list->next);
            if (buffer_dirty(bh)) {
                ret = 0;
                break;
            }
            remove_assoc_queue(bh);
        }
        spin_unlock(&buffer_mapping->private_lock);
    }
    return ret;
}

long sys_bdflush(int func, long data)
{
    (void)data;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (__atomic_fetch_add(&bdflush_warnings, 1, __ATOMIC_RELAXED) < 5) {
        printk(KERN_INFO "warning: process `%s' used the obsolete bdflush system call\n", current->comm);
        printk(KERN_INFO "Fix your initscripts?\n");
    }
    if (func == 1)
        do_exit(0);
    return 0;
}

} // extern "C"
