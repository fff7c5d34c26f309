// Taking pages out of a file's cache: truncation removes every page of a
// range and waits for locks and writeback to do it; invalidation removes
// only what can go without waiting or losing data, and says how much.
// Both also drop the shadow entries reclaim left in the range.
//
// Callers serialise truncation against faults and writes with the inode's
// i_mutex and the size; the first pass only try-locks pages, the second
// sleeps on them and must leave nothing behind.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/list_lru.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

namespace {

template <typename T> inline T lesser(T a, T b) { return a < b ? a : b; }

inline bool entry_is_exceptional(const void *entry) { return ((unsigned long)entry & 2) != 0; }

constexpr unsigned int NODE_SHADOW_SHIFT = 7;

void do_invalidatepage(struct page *page, unsigned int offset, unsigned int length)
{
    void (*invalidatepage)(struct page *, unsigned int, unsigned int) = page->mapping->a_ops->invalidatepage;
    if (!invalidatepage)
        invalidatepage = block_invalidatepage;
    invalidatepage(page, offset, length);
}

inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

void zero_page_range(struct page *page, unsigned int start, unsigned int end)
{
    char *kaddr = (char *)kmap_atomic(page);
    memset(kaddr + start, 0, end - start);
    kunmap_atomic(kaddr);
}

// Removes a page that can be removed without waiting: 1 if it went.
int invalidate_complete_page(struct address_space *mapping, struct page *page)
{
    if (page->mapping != mapping)
        return 0;
    if (page_has_private(page) && !try_to_release_page(page, 0))
        return 0;
    return remove_mapping(mapping, page);
}

// The removal of invalidate_inode_pages2_range: also under tree_lock,
// and only a page that stayed clean.
int invalidate_complete_page2(struct address_space *mapping, struct page *page)
{
    if (page->mapping != mapping)
        return 0;
    if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL_CTX))
        return 0;
    spin_lock_irq(&mapping->tree_lock);
    if (PageDirty(page)) {
        spin_unlock_irq(&mapping->tree_lock);
        return 0;
    }
    BUG_ON(page_has_private(page));
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    mem_cgroup_uncharge_cache_page(page);
    if (mapping->a_ops->freepage)
        mapping->a_ops->freepage(page);
    put_page(page); // the cache's reference
    return 1;
}

int do_launder_page(struct address_space *mapping, struct page *page)
{
    if (!PageDirty(page))
        return 0;
    if (page->mapping != mapping || mapping->a_ops->launder_page == nullptr)
        return 0;
    return mapping->a_ops->launder_page(page);
}

// Fills pvec with entries from index up to end inclusive. The count is
// clamped before the +1, so an end of ~0 cannot wrap it to zero.
unsigned lookup_entries_through(struct pagevec *pvec, struct address_space *mapping, pgoff_t index,
                                pgoff_t end, pgoff_t *indices)
{
    return pagevec_lookup_entries(pvec, mapping, index, (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1,
                                  indices);
}

} // namespace

extern "C" {

void clear_exceptional_entry(struct address_space *mapping, pgoff_t index, void *entry)
{
    // tmpfs keeps swap entries in its tree: they are its own business.
    if (shmem_mapping(mapping))
        return;
    struct radix_tree_node *node;
    void **slot;
    spin_lock_irq(&mapping->tree_lock);
    if (!__radix_tree_lookup(&mapping->page_tree, (u32)index, &node, &slot))
        goto unlock;
    if (*slot != entry) // replaced meanwhile
        goto unlock;
    rcu_assign_pointer(*slot, nullptr);
    mapping->nrshadows--;
    if (!node)
        goto unlock;
    node->count -= 1u << NODE_SHADOW_SHIFT;
    if (!(node->count >> NODE_SHADOW_SHIFT) && !list_empty(&node->private_list))
        list_lru_del(&workingset_shadow_nodes, &node->private_list);
    __radix_tree_delete_node(&mapping->page_tree, node);
unlock:
    spin_unlock_irq(&mapping->tree_lock);
}

void cancel_dirty_page(struct page *page, unsigned int account_size)
{
    if (TestClearPageDirty(page)) {
        struct address_space *mapping = page->mapping;
        if (mapping && mapping_cap_account_dirty(mapping)) {
            dec_zone_page_state(page, NR_FILE_DIRTY);
            dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
            (void)account_size; // the task's cancelled-write bytes: no I/O accounting yet
        }
    }
}

int truncate_inode_page(struct address_space *mapping, struct page *page)
{
    if (page_mapped(page))
        unmap_mapping_range(mapping, (loff_t)page->index << PAGE_SHIFT, PAGE_SIZE, 0);
    if (page->mapping != mapping)
        return -EIO;
    if (page_has_private(page))
        do_invalidatepage(page, 0, PAGE_SIZE);
    cancel_dirty_page(page, PAGE_SIZE);
    ClearPageMappedToDisk(page);
    delete_from_page_cache(page);
    return 0;
}

int generic_error_remove_page(struct address_space *mapping, struct page *page)
{
    if (!mapping)
        return -EINVAL;
    // Only a regular file's pages can be dropped: a directory's cannot
    // be read back as they were.
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_page(mapping, page);
}

int invalidate_inode_page(struct page *page)
{
    struct address_space *mapping = page_mapping(page);
    if (!mapping)
        return 0;
    if (PageDirty(page) || PageWriteback(page))
        return 0;
    if (page_mapped(page))
        return 0;
    return invalidate_complete_page(mapping, page);
}

void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    pgoff_t start, end, index;
    unsigned int partial_start, partial_end;
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];

    if (mapping->nrpages == 0 && mapping->nrshadows == 0)
        return;

    partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
    partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
    start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // end is exclusive; -1 means: to the end of the file.
    if (lend == -1)
        end = ~(pgoff_t)0;
    else
        end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);

    pagevec_init(&pvec, 0);
    index = start;
    while (index < end &&
           pagevec_lookup_entries(&pvec, mapping, index, (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE),
                                  indices)) {
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (entry_is_exceptional(page)) {
                clear_exceptional_entry(mapping, index, page);
                continue;
            }
            if (!trylock_page(page))
                continue;
            WARN_ON(page->index != index);
            if (PageWriteback(page)) {
                unlock_page(page);
                continue;
            }
            truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        index++;
    }

    if (partial_start) {
        struct page *page = find_lock_page(mapping, start - 1);
        if (page) {
            unsigned int top = PAGE_SIZE;
            if (start > end) {
                // The whole range lies inside this one page.
                top = partial_end;
                partial_end = 0;
            }
            wait_on_page_writeback(page);
            zero_page_range(page, partial_start, top);
            if (page_has_private(page))
                do_invalidatepage(page, partial_start, top - partial_start);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        struct page *page = find_lock_page(mapping, end);
        if (page) {
            wait_on_page_writeback(page);
            zero_page_range(page, 0, partial_end);
            if (page_has_private(page))
                do_invalidatepage(page, 0, partial_end);
            unlock_page(page);
            put_page(page);
        }
    }
    // With the range inside one page, start is one past end: the partial
    // page was all there was to do.
    if (start >= end)
        return;

    index = start;
    for (;;) {
        cond_resched();
        if (!pagevec_lookup_entries(&pvec, mapping, index, (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE),
                                    indices)) {
            if (index == start) // nothing left anywhere: done
                break;
            index = start; // from the start again: a page may have come back
            continue;
        }
        if (index == start && indices[0] >= end) {
            pagevec_remove_exceptionals(&pvec);
            pagevec_release(&pvec);
            break;
        }
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (entry_is_exceptional(page)) {
                clear_exceptional_entry(mapping, index, page);
                continue;
            }
            lock_page(page);
            WARN_ON(page->index != index);
            wait_on_page_writeback(page);
            truncate_inode_page(mapping, page);
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        index++;
    }
}

void truncate_inode_pages(struct address_space *mapping, loff_t lstart)
{
    truncate_inode_pages_range(mapping, lstart, (loff_t)-1);
}

void truncate_inode_pages_final(struct address_space *mapping)
{
    mapping_set_exiting(mapping);
    // Reclaim tests the flag under tree_lock before it leaves a shadow
    // entry: one pass through the lock lets any such removal finish.
    unsigned long nrpages = mapping->nrpages;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    unsigned long nrshadows = mapping->nrshadows;
    if (nrpages || nrshadows) {
        spin_lock_irq(&mapping->tree_lock);
        spin_unlock_irq(&mapping->tree_lock);
        truncate_inode_pages(mapping, 0);
    }
}

unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct pagevec pvec;
    pgoff_t index = start;
    unsigned long count = 0;

    pagevec_init(&pvec, 0);
    while (index <= end && lookup_entries_through(&pvec, mapping, index, end, indices)) {
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (entry_is_exceptional(page)) {
                clear_exceptional_entry(mapping, index, page);
                continue;
            }
            if (!trylock_page(page))
                continue;
            WARN_ON(page->index != index);
            int ret = invalidate_inode_page(page);
            unlock_page(page);
            // Not removable now: at least let reclaim find it sooner.
            if (!ret)
                deactivate_page(page);
            count += (unsigned long)ret;
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        index++;
        if (index == 0) // wrapped past the last index
            break;
    }
    return count;
}

int invalidate_inode_pages2_range(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    pgoff_t indices[PAGEVEC_SIZE];
    struct pagevec pvec;
    pgoff_t index = start;
    int ret = 0;
    bool did_range_unmap = false;

    pagevec_init(&pvec, 0);
    while (index <= end && lookup_entries_through(&pvec, mapping, index, end, indices)) {
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index > end)
                break;
            if (entry_is_exceptional(page)) {
                clear_exceptional_entry(mapping, index, page);
                continue;
            }
            lock_page(page);
            WARN_ON(page->index != index);
            if (page->mapping != mapping) {
                unlock_page(page);
                continue;
            }
            wait_on_page_writeback(page);
            if (page_mapped(page)) {
                if (!did_range_unmap) {
                    // Unmap the rest of the range in one go: cheaper than
                    // page by page when a whole area maps it.
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT,
                                        (loff_t)(1 + end - index) << PAGE_SHIFT, 0);
                    did_range_unmap = true;
                } else {
                    unmap_mapping_range(mapping, (loff_t)index << PAGE_SHIFT, PAGE_SIZE, 0);
                }
            }
            BUG_ON(page_mapped(page));
            int ret2 = do_launder_page(mapping, page);
            if (ret2 == 0) {
                if (!invalidate_complete_page2(mapping, page))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        index++;
        if (index == 0)
            break;
    }
    return ret;
}

int invalidate_inode_pages2(struct address_space *mapping)
{
    return invalidate_inode_pages2_range(mapping, 0, ~(pgoff_t)0);
}

void truncate_pagecache(struct inode *inode, loff_t newsize)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    // Private copies go too (even_cows): a private page past the new end
    // would let a process read data the file no longer has.  The second
    // unmap catches pages faulted in while the cache was truncated.
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(struct inode *inode, loff_t newsize)
{
    i_size_write(inode, newsize);
    truncate_pagecache(inode, newsize);
}

void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    struct address_space *mapping = inode->i_mapping;
    loff_t unmap_start = (lstart + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
    loff_t unmap_end = ((lend + 1) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
    // Only whole pages leave the mappings: a partial page keeps its
    // mapping and only has its bytes zeroed.
    if (unmap_end > unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

} // extern "C"
