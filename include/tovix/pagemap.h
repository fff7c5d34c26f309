// The page lock and waits on page bits.
//
// PG_locked serialises a page's I/O, its insertion in and removal from a
// mapping, and the fault paths' installs of file pages.  No page has a
// queue of its own: waiters sleep on one of the zone's hashed queues,
// keyed by (flags word, bit), so a wake-up of one page's bit wakes only
// that page's waiters.  A caller that sleeps on a page bit must hold a
// reference to the page.  Page locks come before page-table locks.
#pragma once

#include <tovix/mm_types.h>
#include <tovix/page-flags.h>
#include <tovix/wait.h>

struct mm_struct;

extern "C" {
// The hashed queue a page's waiters sleep on.
wait_queue_head_t *page_waitqueue(struct page *page);
// Sleeps uninterruptibly until the lock is taken.
void __lock_page(struct page *page);
// Sleeps until the lock is taken or a fatal signal is pending (-EINTR).
int __lock_page_killable(struct page *page);
// The fault paths' lock: 1 with the page locked; 0 without it, and then
// (except with FLT_RETRY_NOWAIT) mmap_sem has been released for reading.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags);
// Clears PG_locked with release ordering and wakes the bit-0 waiters.
void unlock_page(struct page *page);
// Sleep while the bit is set (an I/O wait); the killable form -EINTR.
void wait_on_page_bit(struct page *page, int bit_nr);
int wait_on_page_bit_killable(struct page *page, int bit_nr);
void wake_up_page(struct page *page, int bit);
}

// One locked test-and-set: 1 when the lock was taken.
static inline int trylock_page(struct page *page) { return !TestSetPageLocked(page); }

static inline void lock_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}

static inline int lock_page_killable(struct page *page)
{
    if (!trylock_page(page))
        return __lock_page_killable(page);
    return 0;
}

static inline int lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    return trylock_page(page) || __lock_page_or_retry(page, mm, flags);
}

static inline void wait_on_page_locked(struct page *page)
{
    if (PageLocked(page))
        wait_on_page_bit(page, PG_locked);
}

// ---- The page cache: a mapping's pages by index.

#include <tovix/backing-dev.h>
#include <tovix/fs.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>

struct file;
struct file_ra_state;
struct kiocb;
struct iov_iter;
struct vm_area_struct;
struct vm_fault;

// Tags of the cache's tree.
constexpr unsigned int PCTAG_DIRTY = 0;
constexpr unsigned int PCTAG_WRITEBACK = 1;
constexpr unsigned int PCTAG_TOWRITE = 2;

// pagecache_get_page flags.
constexpr int PCG_ACCESSED = 1;
constexpr int PCG_LOCK = 2;
constexpr int PCG_CREATE = 4;
constexpr int PCG_WRITE = 8;
constexpr int PCG_NOFS = 16;
constexpr int PCG_NOWAIT = 32;

constexpr unsigned long MAPPING_GFP_MASK = 0x1ffffff;

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping)
{
    return (gfp_t)(mapping->flags & MAPPING_GFP_MASK);
}
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask)
{
    m->flags = (m->flags & ~MAPPING_GFP_MASK) | (mask & MAPPING_GFP_MASK);
}
static inline void mapping_set_unevictable(struct address_space *mapping)
{
    __atomic_fetch_or(&mapping->flags, 1UL << AS_UNEVICTABLE, __ATOMIC_RELAXED);
}
static inline bool mapping_unevictable(const struct address_space *mapping)
{
    return mapping && (mapping->flags & (1UL << AS_UNEVICTABLE));
}
static inline void mapping_set_exiting(struct address_space *mapping)
{
    __atomic_fetch_or(&mapping->flags, 1UL << AS_EXITING, __ATOMIC_RELAXED);
}
static inline bool mapping_exiting(const struct address_space *mapping)
{
    return mapping->flags & (1UL << AS_EXITING);
}
static inline void mapping_set_error(struct address_space *mapping, int error)
{
    if (error)
        __atomic_fetch_or(&mapping->flags, 1UL << (error == -ENOSPC ? AS_ENOSPC : AS_EIO),
                          __ATOMIC_RELAXED);
}

extern "C" {
// ---- mm/filemap.cpp
void *find_get_entry(struct address_space *mapping, pgoff_t offset);
void *find_lock_entry(struct address_space *mapping, pgoff_t offset);
struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t cache_gfp_mask,
                                gfp_t radix_gfp_mask);
unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
                          struct page **entries, pgoff_t *indices);
unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages, struct page **pages);
unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t start, unsigned int nr_pages,
                               struct page **pages);
unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
                            struct page **pages);
pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan);
struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags);
int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask);
int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask);
void __delete_from_page_cache(struct page *page, void *shadow);
void delete_from_page_cache(struct page *page);
int replace_page_cache_page(struct page *old, struct page *newpage, gfp_t gfp_mask);
int try_to_release_page(struct page *page, gfp_t gfp_mask);
void add_page_wait_queue(struct page *page, wait_queue_t *waiter);
void end_page_writeback(struct page *page);
void page_endio(struct page *page, int rw, int err);
int filemap_check_errors(struct address_space *mapping);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_flush(struct address_space *mapping);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
int filemap_fdatawait(struct address_space *mapping);
int filemap_write_and_wait(struct address_space *mapping);
int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend);
int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata);
int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata);
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos);
int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk);
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos);
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
// The area operations generic_file_mmap installs: faults served from the page cache.
extern const struct vm_operations_struct generic_file_vm_ops;
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);
int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf);
void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf);
int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf);
int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
                             unsigned long pgoff);
struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                             void *data);
struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp_mask);

// ---- mm/truncate.cpp
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
void truncate_inode_pages_final(struct address_space *mapping);
int truncate_inode_page(struct address_space *mapping, struct page *page);
int generic_error_remove_page(struct address_space *mapping, struct page *page);
void truncate_pagecache(struct inode *inode, loff_t newsize);
void truncate_setsize(struct inode *inode, loff_t newsize);
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_page(struct page *page);
int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end);
int invalidate_inode_pages2(struct address_space *mapping);
void cancel_dirty_page(struct page *page, unsigned int account_size);

void clear_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry);

// ---- mm/readahead.cpp
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
unsigned long max_sane_readahead(unsigned long nr);
void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
                               pgoff_t index, unsigned long req_size);
void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *file,
                                struct page *page, pgoff_t index, unsigned long req_size);
// Reads the window ra describes (start, size, async_size).
unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *file);
// ---- readahead on request (readahead(2), fadvise) and its helpers
struct list_head;
int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                               unsigned long nr_to_read);
unsigned long __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                                        unsigned long nr_to_read, unsigned long lookahead_size);
int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                     int (*filler)(void *, struct page *), void *data);
long sys_readahead(int fd, loff_t offset, size_t count);
long sys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice);
long sys_fadvise64(int fd, loff_t offset, size_t len, int advice);
}

// Where a page sits in its mapping (a swap-cache page: its swap entry).
static inline pgoff_t page_index(const struct page *page)
{
    return PageSwapCache(page) ? (pgoff_t)page->private_ : page->index;
}
// The readahead mark of a page-cache page is PG_reclaim (which on a page
// under writeback means that reclaim wants it instead).
static inline bool PageReadahead(const struct page *page) { return PageReclaim(page); }
static inline void SetPageReadahead(struct page *page) { SetPageReclaim(page); }
static inline void ClearPageReadahead(struct page *page) { ClearPageReclaim(page); }
static inline void wait_on_page_writeback(struct page *page)
{
    if (PageWriteback(page))
        wait_on_page_bit(page, PG_writeback);
}
static inline bool mapping_cap_writeback_dirty(const struct address_space *mapping)
{
    return bdi_cap_writeback_dirty(mapping->backing_dev_info);
}
static inline bool mapping_cap_account_dirty(const struct address_space *mapping)
{
    return bdi_cap_account_dirty(mapping->backing_dev_info);
}

static inline struct page *find_get_page(struct address_space *mapping, pgoff_t offset)
{
    return pagecache_get_page(mapping, offset, 0, 0, 0);
}
static inline struct page *find_lock_page(struct address_space *mapping, pgoff_t offset)
{
    return pagecache_get_page(mapping, offset, PCG_LOCK, 0, 0);
}
static inline struct page *find_or_create_page(struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
    return pagecache_get_page(mapping, offset, PCG_LOCK | PCG_ACCESSED | PCG_CREATE, gfp_mask,
                              gfp_mask & 0x1ffffff);
}
static inline struct page *read_mapping_page(struct address_space *mapping, pgoff_t index, void *data)
{
    return read_cache_page(mapping, index, (int (*)(void *, struct page *))mapping->a_ops->readpage, data);
}
