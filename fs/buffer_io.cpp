// Page I/O through buffers: whole-page reads and writeback, the
// write_begin/write_end pairs, truncation and invalidation of a page's
// buffers, and bmap through a block-mapping callback.
//
// The page lock serialises all of this on one page except the completions,
// which run in interrupt context and serialise among themselves with the
// BH_Uptodate_Lock bit of the page's first buffer (interrupts off), so that
// exactly one completion sees the last outstanding buffer and ends the page.
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/writeback.h>

#include "buffer_internal.h"

namespace {

template <typename F> void for_each_bh(struct buffer_head *head, F f)
{
    struct buffer_head *bh = head;
    do {
        struct buffer_head *next = bh->b_this_page;
        f(bh);
        bh = next;
    } while (bh != head);
}

// Holds the first buffer's BH_Uptodate_Lock with interrupts off.
class page_uptodate_lock {
public:
    explicit page_uptodate_lock(struct buffer_head *first) : first_(first)
    {
        local_irq_save(flags_);
        while (test_and_set_bit_lock(BH_Uptodate_Lock, bh_state_word(first_)))
            while (test_bit(BH_Uptodate_Lock, bh_state_word(first_)))
                arch_cpu_relax();
    }
    void release()
    {
        if (first_) {
            clear_bit_unlock(BH_Uptodate_Lock, bh_state_word(first_));
            local_irq_restore(flags_);
            first_ = nullptr;
        }
    }
    ~page_uptodate_lock() { release(); }
    page_uptodate_lock(const page_uptodate_lock &) = delete;
    page_uptodate_lock &operator=(const page_uptodate_lock &) = delete;

private:
    struct buffer_head *first_;
    unsigned long flags_;
};

void end_buffer_async_read(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_read(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        clear_buffer_uptodate(bh);
        buffer_io_error(bh);
        SetPageError(page);
    }
    struct buffer_head *first = page_buffers(page);
    page_uptodate_lock guard(first);
    clear_buffer_async_read(bh);
    unlock_buffer(bh);
    bool page_uptodate = true;
    struct buffer_head *tmp = bh;
    do {
        if (!buffer_uptodate(tmp))
            page_uptodate = false;
        if (buffer_async_read(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            return;
        }
        tmp = tmp->b_this_page;
    } while (tmp != bh);
    guard.release();
    if (page_uptodate && !PageError(page))
        SetPageUptodate(page);
    unlock_page(page);
}

void mark_buffer_async_read(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_read;
    set_buffer_async_read(bh);
}

bool set_page_writeback_once(struct page *page) { return __test_set_page_writeback(page, false); }

// Writes a page's dirty buffers, mapping what is unmapped first.
int __block_write_full_page(struct inode *inode, struct page *page, get_block_t *get_block,
                            struct writeback_control *wbc, bh_end_io_t *handler)
{
    int err = 0;
    int write_op = wbc->sync_mode == WB_SYNC_ALL ? WRITE_SYNC : WRITE;
    unsigned int blkbits = inode->i_blkbits;
    struct buffer_head *head = create_page_buffers(page, inode, (1u << BH_Dirty) | (1u << BH_Uptodate));
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - blkbits);
    sector_t last_block = (sector_t)((i_size_read(inode) - 1) >> blkbits);
    struct buffer_head *bh = head;
    do {
        if (block > last_block) {
            // The part past end of file was zeroed by the caller.
            clear_buffer_dirty(bh);
            set_buffer_uptodate(bh);
        } else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
            WARN_ON(bh->b_size != (1u << blkbits));
            err = get_block(inode, block, bh, 1);
            if (err)
                break;
            clear_buffer_delay(bh);
            if (buffer_new(bh)) {
                clear_buffer_new(bh);
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
            }
        }
        bh = bh->b_this_page;
        block++;
    } while (bh != head);

    if (!err) {
        do {
            if (!buffer_mapped(bh))
                continue;
            if (wbc->sync_mode != WB_SYNC_NONE) {
                lock_buffer(bh);
            } else if (!trylock_buffer(bh)) {
                redirty_page_for_writepage(wbc, page);
                continue;
            }
            if (test_clear_buffer_dirty(bh)) {
                bh->b_end_io = handler;
                set_buffer_async_write(bh);
            } else {
                unlock_buffer(bh);
            }
        } while ((bh = bh->b_this_page) != head);
    } else {
        // Recovery: write what is mapped and dirty, forget the rest.
        bh = head;
        do {
            if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
                lock_buffer(bh);
                bh->b_end_io = handler;
                set_buffer_async_write(bh);
            } else {
                clear_buffer_dirty(bh);
            }
        } while ((bh = bh->b_this_page) != head);
        SetPageError(page);
        BUG_ON(PageWriteback(page));
        mapping_set_error(page->mapping, err);
    }

    BUG_ON(PageWriteback(page));
    set_page_writeback_once(page);
    int nr_underway = 0;
    do {
        struct buffer_head *next = bh->b_this_page;
        if (buffer_async_write(bh)) {
            clear_buffer_dirty(bh);
            submit_bh(write_op, bh);
            nr_underway++;
        }
        bh = next;
    } while (bh != head);
    unlock_page(page);
    if (nr_underway == 0)
        end_page_writeback(page);
    return err;
}

// Zeroes the parts of a new buffer that a copy of [from, to) will not cover.
void zero_new_parts(struct page *page, unsigned block_start, unsigned block_end, unsigned from, unsigned to)
{
    if (block_end > to)
        zero_page_range_of(page, to, block_end);
    if (block_start < from)
        zero_page_range_of(page, block_start, from);
}

int __block_commit_write(struct page *page, unsigned from, unsigned to)
{
    bool partial = false;
    unsigned block_start = 0;
    struct buffer_head *head = page_buffers(page);
    unsigned blocksize = (unsigned)head->b_size;
    for_each_bh(head, [&](struct buffer_head *bh) {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (!buffer_uptodate(bh))
                partial = true;
        } else {
            set_buffer_uptodate(bh);
            mark_buffer_dirty(bh);
        }
        clear_buffer_new(bh);
        block_start = block_end;
    });
    if (!partial)
        SetPageUptodate(page);
    return 0;
}

} // namespace

extern "C" {

int block_read_full_page(struct page *page, get_block_t *get_block)
{
    struct inode *inode = page->mapping->host;
    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned int blkbits = inode->i_blkbits;
    unsigned blocksize = 1u << blkbits;
    sector_t iblock = (sector_t)page->index << (PAGE_SHIFT - blkbits);
    sector_t lblock = (sector_t)((i_size_read(inode) + blocksize - 1) >> blkbits);
    struct buffer_head *arr[MAX_BUF_PER_PAGE];
    int nr = 0, i = 0;
    bool fully_mapped = true;
    struct buffer_head *bh = head;
    do {
        if (buffer_uptodate(bh))
            continue;
        if (!buffer_mapped(bh)) {
            int err = 0;
            fully_mapped = false;
            if (iblock < lblock) {
                WARN_ON(bh->b_size != blocksize);
                err = get_block(inode, iblock, bh, 0);
                if (err)
                    SetPageError(page);
            }
            if (!buffer_mapped(bh)) {
                zero_page_range_of(page, i * blocksize, (i + 1) * blocksize);
                if (!err)
                    set_buffer_uptodate(bh);
                continue;
            }
            if (buffer_uptodate(bh))
                continue;
        }
        arr[nr++] = bh;
    } while (i++, iblock++, (bh = bh->b_this_page) != head);

    if (fully_mapped)
        SetPageMappedToDisk(page);
    if (!nr) {
        if (!PageError(page))
            SetPageUptodate(page);
        unlock_page(page);
        return 0;
    }
    for (i = 0; i < nr; i++) {
        lock_buffer(arr[i]);
        mark_buffer_async_read(arr[i]);
    }
    for (i = 0; i < nr; i++) {
        if (buffer_uptodate(arr[i]))
            end_buffer_async_read(arr[i], 1);
        else
            submit_bh(READ, arr[i]);
    }
    return 0;
}

int block_is_partially_uptodate(struct page *page, unsigned long from, unsigned long count)
{
    if (!page_has_buffers(page))
        return 0;
    struct buffer_head *head = page_buffers(page);
    unsigned blocksize = (unsigned)head->b_size;
    unsigned long to = from + (count < PAGE_SIZE - from ? count : PAGE_SIZE - from);
    if (from < blocksize && to > PAGE_SIZE - blocksize)
        return 0;
    unsigned long block_start = 0;
    struct buffer_head *bh = head;
    do {
        unsigned long block_end = block_start + blocksize;
        if (block_end > from && block_start < to) {
            if (!buffer_uptodate(bh))
                return 0;
            if (block_end >= to)
                break;
        }
        block_start = block_end;
        bh = bh->b_this_page;
    } while (bh != head);
    return 1;
}

void mark_buffer_async_write(struct buffer_head *bh)
{
    bh->b_end_io = end_buffer_async_write;
    set_buffer_async_write(bh);
}

void end_buffer_async_write(struct buffer_head *bh, int uptodate)
{
    BUG_ON(!buffer_async_write(bh));
    struct page *page = bh->b_page;
    if (uptodate) {
        set_buffer_uptodate(bh);
    } else {
        buffer_lost_write(bh);
        if (page->mapping)
            set_bit(AS_EIO, (volatile bitmap_word *)&page->mapping->flags);
        set_buffer_write_io_error(bh);
        clear_buffer_uptodate(bh);
        SetPageError(page);
    }
    struct buffer_head *first = page_buffers(page);
    page_uptodate_lock guard(first);
    clear_buffer_async_write(bh);
    unlock_buffer(bh);
    for (struct buffer_head *tmp = bh->b_this_page; tmp != bh; tmp = tmp->b_this_page) {
        if (buffer_async_write(tmp)) {
            BUG_ON(!buffer_locked(tmp));
            return;
        }
    }
    guard.release();
    end_page_writeback(page);
}

int block_write_full_page(struct page *page, get_block_t *get_block, struct writeback_control *wbc)
{
    struct inode *inode = page->mapping->host;
    loff_t i_size = i_size_read(inode);
    pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
    if (page->index < end_index)
        return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
    unsigned offset = (unsigned)(i_size & (PAGE_SIZE - 1));
    if (page->index >= end_index + 1 || !offset) {
        // Wholly past end of file: truncation is on its way.
        void (*invalidate)(struct page *, unsigned int, unsigned int) = page->mapping->a_ops->invalidatepage;
        if (!invalidate)
            invalidate = block_invalidatepage;
        if (page_has_buffers(page))
            invalidate(page, 0, PAGE_SIZE);
        unlock_page(page);
        return 0;
    }
    zero_page_range_of(page, offset, PAGE_SIZE);
    return __block_write_full_page(inode, page, get_block, wbc, end_buffer_async_write);
}

void buffer_check_dirty_writeback(struct page *page, bool *dirty, bool *writeback)
{
    *dirty = false;
    *writeback = false;
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    if (PageWriteback(page))
        *writeback = true;
    for_each_bh(page_buffers(page), [&](struct buffer_head *bh) {
        if (buffer_locked(bh))
            *writeback = true;
        if (buffer_dirty(bh))
            *dirty = true;
    });
}

void page_zero_new_buffers(struct page *page, unsigned from, unsigned to)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    unsigned block_start = 0;
    struct buffer_head *head = page_buffers(page);
    for_each_bh(head, [&](struct buffer_head *bh) {
        unsigned block_end = block_start + (unsigned)bh->b_size;
        if (buffer_new(bh) && block_end > from && block_start < to) {
            if (!PageUptodate(page)) {
                unsigned start = block_start > from ? block_start : from;
                unsigned end = block_end < to ? block_end : to;
                zero_page_range_of(page, start, end);
                set_buffer_uptodate(bh);
            }
            clear_buffer_new(bh);
            mark_buffer_dirty(bh);
        }
        block_start = block_end;
    });
}

int __block_write_begin(struct page *page, loff_t pos, unsigned len, get_block_t *get_block)
{
    unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
    unsigned to = from + len;
    struct inode *inode = page->mapping->host;
    BUG_ON(!PageLocked(page));
    BUG_ON(from > PAGE_SIZE);
    BUG_ON(to > PAGE_SIZE);
    BUG_ON(from > to);
    struct buffer_head *head = create_page_buffers(page, inode, 0);
    unsigned blocksize = (unsigned)head->b_size;
    unsigned bbits = inode->i_blkbits;
    sector_t block = (sector_t)page->index << (PAGE_SHIFT - bbits);
    struct buffer_head *wait[2];
    int nwait = 0;
    int err = 0;
    unsigned block_start = 0;
    struct buffer_head *bh = head;
    do {
        unsigned block_end = block_start + blocksize;
        if (block_end <= from || block_start >= to) {
            if (PageUptodate(page) && !buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        clear_buffer_new(bh);
        if (!buffer_mapped(bh)) {
            WARN_ON(bh->b_size != blocksize);
            err = get_block(inode, block, bh, 1);
            if (err)
                break;
            if (buffer_new(bh)) {
                unmap_underlying_metadata(bh->b_bdev, bh->b_blocknr);
                if (PageUptodate(page)) {
                    clear_buffer_new(bh);
                    set_buffer_uptodate(bh);
                    mark_buffer_dirty(bh);
                    continue;
                }
                zero_new_parts(page, block_start, block_end, from, to);
                continue;
            }
        }
        if (PageUptodate(page)) {
            if (!buffer_uptodate(bh))
                set_buffer_uptodate(bh);
            continue;
        }
        if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
            (block_start < from || block_end > to)) {
            ll_rw_block(READ, 1, &bh);
            wait[nwait++] = bh;
        }
    } while (block++, block_start += blocksize, (bh = bh->b_this_page) != head);

    for (int i = 0; i < nwait; i++) {
        wait_on_buffer(wait[i]);
        if (!buffer_uptodate(wait[i]))
            err = -EIO;
    }
    if (err)
        page_zero_new_buffers(page, from, to);
    return err;
}

int block_write_begin(struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                      struct page **pagep, get_block_t *get_block)
{
    struct page *page = grab_cache_page_write_begin(mapping, (pgoff_t)(pos >> PAGE_SHIFT), flags);
    if (!page)
        return -ENOMEM;
    int status = __block_write_begin(page, pos, len, get_block);
    if (status) {
        unlock_page(page);
        put_page(page);
        page = nullptr;
    }
    *pagep = page;
    return status;
}

int block_commit_write(struct page *page, unsigned from, unsigned to)
{
    __block_commit_write(page, from, to);
    return 0;
}

int block_write_end(struct file *, struct address_space *, loff_t pos, unsigned len, unsigned copied,
                    struct page *page, void *)
{
    unsigned start = (unsigned)(pos & (PAGE_SIZE - 1));
    if (copied < len) {
        // A short copy into a page that was not read whole cannot be kept.
        if (!PageUptodate(page))
            copied = 0;
        page_zero_new_buffers(page, start + copied, start + len);
    }
    __block_commit_write(page, start, start + copied);
    return (int)copied;
}

int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                      struct page *page, void *fsdata)
{
    struct inode *inode = mapping->host;
    copied = (unsigned)block_write_end(file, mapping, pos, len, copied, page, fsdata);
    bool size_changed = false;
    if (pos + copied > inode->i_size) {
        i_size_write(inode, pos + copied);
        size_changed = true;
    }
    unlock_page(page);
    put_page(page);
    if (size_changed)
        mark_inode_dirty(inode);
    return (int)copied;
}

int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                     struct page **pagep, void **fsdata, get_block_t *get_block, loff_t *bytes)
{
    struct inode *inode = mapping->host;
    unsigned blocksize = 1u << inode->i_blkbits;
    pgoff_t index = (pgoff_t)(pos >> PAGE_SHIFT);
    const struct address_space_operations *aops = mapping->a_ops;
    auto raise = [&]() {
        *bytes |= (loff_t)(blocksize - 1);
        (*bytes)++;
    };
    // Zero [zerofrom, to) of the page holding `at` through the mapping's own pair.
    auto zero_range = [&](loff_t at, unsigned zerofrom, unsigned to) -> int {
        struct page *page;
        void *fsd;
        unsigned l = to - zerofrom;
        int err = aops->write_begin(file, mapping, at, l, AOP_BEGIN_UNINTERRUPTIBLE, &page, &fsd);
        if (err)
            return err;
        zero_page_range_of(page, zerofrom, to);
        err = aops->write_end(file, mapping, at, l, l, page, fsd);
        if (err < 0)
            return err;
        BUG_ON((unsigned)err != l);
        balance_dirty_pages_ratelimited(mapping);
        return 0;
    };

    unsigned zerofrom = 0;
    pgoff_t curidx;
    while (index > (curidx = (pgoff_t)(*bytes >> PAGE_SHIFT))) {
        zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
        loff_t curpos = *bytes;
        if (zerofrom & (blocksize - 1))
            raise();
        int err = zero_range(curpos, zerofrom, PAGE_SIZE);
        if (err)
            return err;
        // The page is zeroed up to its end now.
        if (*bytes < (loff_t)(curidx + 1) << PAGE_SHIFT)
            *bytes = (loff_t)(curidx + 1) << PAGE_SHIFT;
    }
    if (index == curidx) {
        zerofrom = (unsigned)(*bytes & (PAGE_SIZE - 1));
        unsigned off = (unsigned)(pos & (PAGE_SIZE - 1));
        if (zerofrom < off) {
            loff_t curpos = *bytes;
            if (zerofrom & (blocksize - 1))
                raise();
            int err = zero_range(curpos, zerofrom, off);
            if (err)
                return err;
        }
    }
    if (pos + len > *bytes && (*bytes & (blocksize - 1)))
        raise();
    *fsdata = nullptr;
    return block_write_begin(mapping, pos, len, flags, pagep, get_block);
}

int generic_cont_expand_simple(struct inode *inode, loff_t size)
{
    struct address_space *mapping = inode->i_mapping;
    int err = inode_newsize_ok(inode, size);
    if (err)
        return err;
    struct page *page;
    void *fsdata;
    err = mapping->a_ops->write_begin(nullptr, mapping, size, 0, AOP_BEGIN_UNINTERRUPTIBLE | AOP_BEGIN_CONT_EXPAND,
                                      &page, &fsdata);
    if (err)
        return err;
    err = mapping->a_ops->write_end(nullptr, mapping, size, 0, 0, page, fsdata);
    BUG_ON(err > 0);
    return err < 0 ? err : 0;
}

int __block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    lock_page(page);
    loff_t size = i_size_read(inode);
    if (page->mapping != inode->i_mapping || ((loff_t)page->index << PAGE_SHIFT) > size) {
        unlock_page(page);
        return -EFAULT;
    }
    unsigned end = ((pgoff_t)(size >> PAGE_SHIFT) == page->index) ? (unsigned)(size & (PAGE_SIZE - 1)) : PAGE_SIZE;
    int ret = __block_write_begin(page, 0, end, get_block);
    if (!ret)
        ret = block_commit_write(page, 0, end);
    if (ret < 0) {
        unlock_page(page);
        return ret;
    }
    set_page_dirty(page);
    wait_for_stable_page(page);
    return 0;
}

int block_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf, get_block_t *get_block)
{
    struct super_block *sb = file_inode(vma->vm_file)->i_sb;
    sb_start_pagefault(sb);
    file_update_time(vma->vm_file);
    int ret = __block_page_mkwrite(vma, vmf, get_block);
    sb_end_pagefault(sb);
    switch (ret) {
    case 0:
        return FAULT_RES_LOCKED;
    case -EFAULT:
        return FAULT_RES_NOPAGE;
    case -ENOMEM:
        return FAULT_RES_OOM;
    case -EAGAIN:
        return FAULT_RES_RETRY;
    default:
        return FAULT_RES_SIGBUS;
    }
}

int block_truncate_page(struct address_space *mapping, loff_t from, get_block_t *get_block)
{
    pgoff_t index = (pgoff_t)(from >> PAGE_SHIFT);
    unsigned offset = (unsigned)(from & (PAGE_SIZE - 1));
    struct inode *inode = mapping->host;
    unsigned blocksize = 1u << inode->i_blkbits;
    unsigned length = offset & (blocksize - 1);
    if (!length)
        return 0;
    length = blocksize - length;
    sector_t iblock = (sector_t)index << (PAGE_SHIFT - inode->i_blkbits);

    struct page *page = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
    if (!page)
        return -ENOMEM;
    int err = 0;
    if (!page_has_buffers(page))
        create_empty_buffers(page, blocksize, 0);
    struct buffer_head *bh = page_buffers(page);
    unsigned pos = blocksize;
    while (offset >= pos) {
        bh = bh->b_this_page;
        iblock++;
        pos += blocksize;
    }
    if (!buffer_mapped(bh)) {
        WARN_ON(bh->b_size != blocksize);
        err = get_block(inode, iblock, bh, 0);
        if (err || !buffer_mapped(bh))
            goto unlock; // an error, or a hole: nothing to zero
    }
    if (PageUptodate(page))
        set_buffer_uptodate(bh);
    if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
        err = -EIO;
        ll_rw_block(READ, 1, &bh);
        wait_on_buffer(bh);
        if (!buffer_uptodate(bh))
            goto unlock;
    }
    zero_page_range_of(page, offset, offset + length);
    mark_buffer_dirty(bh);
    err = 0;
unlock:
    unlock_page(page);
    put_page(page);
    return err;
}

void block_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    BUG_ON(!PageLocked(page));
    if (!page_has_buffers(page))
        return;
    unsigned int stop = length + offset;
    BUG_ON(stop > PAGE_SIZE || stop < length);
    struct buffer_head *head = page_buffers(page);
    struct buffer_head *bh = head;
    unsigned int curr_off = 0;
    do {
        unsigned int next_off = curr_off + (unsigned)bh->b_size;
        struct buffer_head *next = bh->b_this_page;
        if (next_off > stop)
            break;
        if (offset <= curr_off) {
            lock_buffer(bh);
            clear_buffer_dirty(bh);
            bh->b_bdev = nullptr;
            constexpr unsigned long drop = (1ul << BH_Mapped) | (1ul << BH_Req) | (1ul << BH_New) |
                                           (1ul << BH_Delay) | (1ul << BH_Unwritten);
            unsigned long old = __atomic_load_n(&bh->b_state, __ATOMIC_RELAXED);
            while (!__atomic_compare_exchange_n(&bh->b_state, &old, old & ~drop, false, __ATOMIC_SEQ_CST,
                                                __ATOMIC_RELAXED)) {
            }
            unlock_buffer(bh);
        }
        curr_off = next_off;
        bh = next;
    } while (bh != head);
    if (offset == 0 && curr_off == PAGE_SIZE)
        try_to_release_page(page, 0);
}

sector_t generic_block_bmap(struct address_space *mapping, sector_t block, get_block_t *get_block)
{
    struct buffer_head tmp = {};
    struct inode *inode = mapping->host;
    tmp.b_size = 1u << inode->i_blkbits;
    INIT_LIST_HEAD(&tmp.b_assoc_buffers);
    get_block(inode, block, &tmp, 0);
    return buffer_mapped(&tmp) ? tmp.b_blocknr : 0;
}

} // extern "C"
