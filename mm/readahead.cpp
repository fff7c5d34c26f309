// Readahead: each open file's window, the on-demand algorithm that grows
// it while access looks sequential, and the submission of a window's
// pages under one block plug.  Readahead never reports errors: a page
// that cannot be allocated ends the window early, and a page whose read
// fails is read again by the reader that wants it.
//
// The window fields are updated without a lock: readers of one open file
// racing on them only make readahead less efficient.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/pagemap.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/writeback.h>
#include <uapi/tovix/stat.h>

namespace {

// No window is ever larger (2 MiB).
constexpr unsigned long MAX_SANE_READAHEAD_PAGES = 512;

inline unsigned long lesser(unsigned long a, unsigned long b) { return a < b ? a : b; }

// A shadow entry (left by reclaim) stands for an empty slot.
inline bool entry_is_exceptional(const void *entry) { return ((unsigned long)entry & 2) != 0; }

inline struct page *lru_to_page(struct list_head *head) { return list_entry(head->prev, struct page, lru); }

// A page that never made it into the cache: whatever the file system
// hung on it goes, then the page.
void read_cache_pages_invalidate_page(struct address_space *mapping, struct page *page)
{
    if (PagePrivate(page) || PagePrivate2(page)) {
        // Nobody else can see the page: the lock is ours at once.
        if (!trylock_page(page))
            BUG();
        page->mapping = mapping;
        void (*invalidatepage)(struct page *, unsigned int, unsigned int) = mapping->a_ops->invalidatepage;
        if (!invalidatepage)
            invalidatepage = block_invalidatepage;
        invalidatepage(page, 0, PAGE_SIZE);
        page->mapping = nullptr;
        unlock_page(page);
    }
    put_page(page);
}

void read_cache_pages_invalidate_pages(struct address_space *mapping, struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = lru_to_page(pages);
        list_del(&victim->lru);
        read_cache_pages_invalidate_page(mapping, victim);
    }
}

void put_pages_list(struct list_head *pages)
{
    while (!list_empty(pages)) {
        struct page *victim = lru_to_page(pages);
        list_del(&victim->lru);
        put_page(victim);
    }
}

int read_pages(struct address_space *mapping, struct file *filp, struct list_head *pages, unsigned nr_pages)
{
    struct blk_plug plug;
    blk_start_plug(&plug);
    if (mapping->a_ops->readpages) {
        mapping->a_ops->readpages(filp, mapping, pages, nr_pages);
        // What the file system left on the list is ours to drop.
        put_pages_list(pages);
    } else {
        for (unsigned i = 0; i < nr_pages; i++) {
            struct page *page = lru_to_page(pages);
            list_del(&page->lru);
            if (!add_to_page_cache_lru(page, mapping, page->index, GFP_KERNEL_CTX))
                mapping->a_ops->readpage(filp, page);
            put_page(page);
        }
    }
    blk_finish_plug(&plug);
    return 0;
}

// Window sizes, with max = the file's maximum window.
unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
    unsigned long newsize = size <= 1 ? 1 : 1UL << (32 - __builtin_clzl(size - 1));
    if (newsize <= max / 32)
        newsize *= 4;
    else if (newsize <= max / 4)
        newsize *= 2;
    else
        newsize = max;
    return newsize;
}

unsigned long get_next_ra_size(struct file_ra_state *ra, unsigned long max)
{
    unsigned long cur = ra->size;
    unsigned long newsize = cur < max / 16 ? 4 * cur : 2 * cur;
    return lesser(newsize, max);
}

// Cached pages just before `offset`, scanning back at most `max`.
pgoff_t count_history_pages(struct address_space *mapping, pgoff_t offset, unsigned long max)
{
    rcu_read_lock();
    pgoff_t head = page_cache_prev_hole(mapping, offset - 1, max);
    rcu_read_unlock();
    return offset - 1 - head;
}

// Context readahead: a stream whose state was lost (interleaved readers
// of one file) shows as cached pages just before the miss.
bool try_context_readahead(struct address_space *mapping, struct file_ra_state *ra, pgoff_t offset,
                           unsigned long req_size, unsigned long max)
{
    pgoff_t size = count_history_pages(mapping, offset, max);
    // Not more than the request: random read, most likely.
    if (size <= req_size)
        return false;
    // Reaching back to the start of the file: a long stream.
    if (size >= offset)
        size *= 2;
    ra->start = offset;
    ra->size = (unsigned int)lesser(size + req_size, max);
    ra->async_size = 1;
    return true;
}

unsigned long ondemand_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                 bool hit_readahead_marker, pgoff_t offset, unsigned long req_size)
{
    unsigned long max = max_sane_readahead(ra->ra_pages);

    if (!offset)
        goto initial_readahead;

    // The expected next access of a sequential stream: push the window on.
    if (offset == ra->start + ra->size - ra->async_size || offset == ra->start + ra->size) {
        ra->start += ra->size;
        ra->size = (unsigned int)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    // A mark without matching state: find where the stream's cached data
    // ends and go on from there.
    if (hit_readahead_marker) {
        rcu_read_lock();
        pgoff_t start = page_cache_next_hole(mapping, offset + 1, max);
        rcu_read_unlock();
        if (!start || start - offset > max)
            return 0;
        ra->start = start;
        ra->size = (unsigned int)(start - offset); // old async_size
        ra->size += (unsigned int)req_size;
        ra->size = (unsigned int)get_next_ra_size(ra, max);
        ra->async_size = ra->size;
        goto readit;
    }

    if (req_size > max)
        goto initial_readahead;

    // A sequential cache miss: the same page as the last read or the next.
    if ((unsigned long)(offset - (unsigned long)(ra->prev_pos >> PAGE_SHIFT)) <= 1UL)
        goto initial_readahead;

    if (try_context_readahead(mapping, ra, offset, req_size, max))
        goto readit;

    // A small random read: exactly what was asked, window left alone.
    return __do_page_cache_readahead(mapping, filp, offset, req_size, 0);

initial_readahead:
    ra->start = offset;
    ra->size = (unsigned int)get_init_ra_size(req_size, max);
    ra->async_size = ra->size > req_size ? ra->size - (unsigned int)req_size : ra->size;

readit:
    // The reader would hit its own new window's mark at once: read the
    // next window along now.
    if (offset == ra->start && ra->size == ra->async_size) {
        ra->async_size = (unsigned int)get_next_ra_size(ra, max);
        ra->size += ra->async_size;
    }
    return ra_submit(ra, mapping, filp);
}

} // namespace

extern "C" {

void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping)
{
    ra->ra_pages = (unsigned int)mapping->backing_dev_info->ra_pages;
    ra->prev_pos = -1;
}

unsigned long max_sane_readahead(unsigned long nr) { return lesser(nr, MAX_SANE_READAHEAD_PAGES); }

int read_cache_pages(struct address_space *mapping, struct list_head *pages,
                     int (*filler)(void *, struct page *), void *data)
{
    int ret = 0;
    while (!list_empty(pages)) {
        struct page *page = lru_to_page(pages);
        list_del(&page->lru);
        if (add_to_page_cache_lru(page, mapping, page->index, mapping_gfp_mask(mapping) & GFP_KERNEL_CTX)) {
            read_cache_pages_invalidate_page(mapping, page);
            continue;
        }
        put_page(page);
        ret = filler(data, page);
        if (ret) {
            read_cache_pages_invalidate_pages(mapping, pages);
            break;
        }
        current->ioac.read_bytes += PAGE_SIZE;
    }
    return ret;
}

unsigned long __do_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                                        unsigned long nr_to_read, unsigned long lookahead_size)
{
    struct inode *inode = mapping->host;
    LIST_HEAD(page_pool);
    unsigned long ret = 0;
    loff_t isize = i_size_read(inode);
    if (isize == 0)
        return 0;
    pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);

    // Every page first, then one I/O batch.
    for (unsigned long page_idx = 0; page_idx < nr_to_read; page_idx++) {
        pgoff_t page_offset = offset + page_idx;
        if (page_offset > end_index)
            break;
        rcu_read_lock();
        void *entry = radix_tree_lookup(&mapping->page_tree, (u32)page_offset);
        rcu_read_unlock();
        if (entry && !entry_is_exceptional(entry))
            continue;
        struct page *page =
            alloc_pages(mapping_gfp_mask(mapping) | GFP_CACHE_COLD | GFP_FAIL_FAST | GFP_QUIET, 0);
        if (!page)
            break;
        page->index = page_offset;
        list_add(&page->lru, &page_pool);
        if (page_idx == nr_to_read - lookahead_size)
            SetPageReadahead(page);
        ret++;
    }
    // I/O errors are not ours to report: the reader retries the page.
    if (ret)
        read_pages(mapping, filp, &page_pool, (unsigned)ret);
    return ret;
}

int force_page_cache_readahead(struct address_space *mapping, struct file *filp, pgoff_t offset,
                               unsigned long nr_to_read)
{
    if (!mapping->a_ops->readpage && !mapping->a_ops->readpages)
        return -EINVAL;
    nr_to_read = max_sane_readahead(nr_to_read);
    while (nr_to_read) {
        constexpr unsigned long CHUNK = (2UL * 1024 * 1024) / PAGE_SIZE;
        unsigned long this_chunk = lesser(nr_to_read, CHUNK);
        long err = (long)__do_page_cache_readahead(mapping, filp, offset, this_chunk, 0);
        if (err < 0)
            return (int)err;
        offset += this_chunk;
        nr_to_read -= this_chunk;
    }
    return 0;
}

unsigned long ra_submit(struct file_ra_state *ra, struct address_space *mapping, struct file *filp)
{
    return __do_page_cache_readahead(mapping, filp, ra->start, ra->size, ra->async_size);
}

void page_cache_sync_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                               pgoff_t offset, unsigned long req_size)
{
    if (!ra->ra_pages)
        return; // readahead is off for this file
    if (filp && (filp->f_mode & FM_RANDOM)) {
        force_page_cache_readahead(mapping, filp, offset, req_size);
        return;
    }
    ondemand_readahead(mapping, ra, filp, false, offset, req_size);
}

void page_cache_async_readahead(struct address_space *mapping, struct file_ra_state *ra, struct file *filp,
                                struct page *page, pgoff_t offset, unsigned long req_size)
{
    if (!ra->ra_pages)
        return;
    // Under write-out the bit means that reclaim wants the page.
    if (PageWriteback(page))
        return;
    ClearPageReadahead(page);
    if (bdi_read_congested(mapping->backing_dev_info))
        return;
    ondemand_readahead(mapping, ra, filp, true, offset, req_size);
}

long sys_readahead(int fd, loff_t offset, size_t count)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    long ret = -EBADF;
    if (f.file->f_mode & FM_READ) {
        struct address_space *mapping = f.file->f_mapping;
        ret = -EINVAL;
        if (mapping && mapping->a_ops) {
            pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
            pgoff_t end = (pgoff_t)((offset + (loff_t)count - 1) >> PAGE_SHIFT);
            unsigned long len = end - start + 1;
            ret = force_page_cache_readahead(mapping, f.file, start, len);
        }
    }
    fdput(f);
    return ret;
}

} // extern "C"
