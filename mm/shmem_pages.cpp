// tmpfs data: how a file's page is found or made within the instance's
// limits, and the read, write, fault, truncation, hole-punch, preallocation
// and data/hole seeking paths built on that one lookup.
//
// A tmpfs file's pages live only in its page cache.  The counts follow
// them lazily: `alloced` and `i_blocks` grow when a page is made and are
// brought back into line with what the cache still holds by
// shmem_recalc_inode (under info->lock), so code that drops pages from
// the cache (truncation, error removal) need not tell tmpfs page by page.
//
// There are no swap areas: no swap entry is ever stored in a file's tree,
// swap-out keeps every page in memory, and the paths that would bring a
// page back from swap are holes.  The memory controller is disabled, so
// its charges always succeed.
//
// Locks: i_mutex serialises writers, size changes, punches and
// preallocations; reads and faults take only the page lock and check the
// size again once they hold the page.  inode->i_lock guards the published
// shmem_falloc (i_private); info->lock the counts.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/memcontrol.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/pagevec.h>
#include <tovix/percpu_counter.h>
#include <tovix/radix-tree.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/shmem_fs.h>
#include <tovix/signal.h>
#include <tovix/splice.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>

#include "shmem_internal.h"

extern "C" int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index,
                                       void *expected);

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// i_blocks counts 512-byte units.
constexpr unsigned long BLOCKS_PER_PAGE = PAGE_SIZE / 512;

template <typename T> inline T lesser(T a, T b) { return a < b ? a : b; }

// Bit 1 marks an exceptional entry: in a tmpfs tree, a swap entry.
inline bool entry_is_exceptional(const void *entry) { return ((unsigned long)entry & 2) != 0; }

inline loff_t page_start(pgoff_t index) { return (loff_t)index << PAGE_SHIFT; }

// With VMA_NO_CHARGE the file was not accounted for its whole size at
// creation, so each page it gets is accounted on its own.
inline int shmem_acct_block(unsigned long flags)
{
    if (!(flags & VMA_NO_CHARGE))
        return 0;
    return security_vm_enough_memory_mm(current->mm, 1);
}

inline void shmem_unacct_blocks(unsigned long flags, long pages)
{
    if (flags & VMA_NO_CHARGE)
        vm_unacct_memory(pages);
}

void zero_page_range(struct page *page, unsigned int start, unsigned int end)
{
    if (start >= end)
        return;
    char *kaddr = (char *)kmap_atomic(page);
    memset(kaddr + start, 0, end - start);
    kunmap_atomic(kaddr);
}

// The page the zero-filled mapping of a hole reads from; never freed, so
// a read copies from it without a reference.
inline struct page *zero_page(void) { return pfn_to_page(zero_pfn); }

// Replaces the entry `expected` at `index` by `replacement`: -ENOENT when
// the slot is gone or holds something else.  tree_lock held.
int shmem_radix_tree_replace(struct address_space *mapping, pgoff_t index, void *expected, void *replacement)
{
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, (u32)index);
    if (!pslot)
        return -ENOENT;
    if (*pslot != expected) // tree_lock held: no RCU needed
        return -ENOENT;
    if (replacement)
        rcu_assign_pointer(*pslot, replacement);
    else
        radix_tree_delete(&mapping->page_tree, (u32)index);
    return 0;
}

// Whether the tree still holds the swap entry at index.
bool shmem_confirm_swap(struct address_space *mapping, pgoff_t index, void *swap)
{
    rcu_read_lock();
    void *item = find_get_entry(mapping, index);
    rcu_read_unlock();
    return item == swap;
}

// Frees the swap entry at index if the tree still holds it there: 0, or
// -ENOENT when it changed meanwhile.
int shmem_free_swap(struct address_space *mapping, pgoff_t index, void *radswap)
{
    spin_lock_irq(&mapping->tree_lock);
    int error = shmem_radix_tree_replace(mapping, index, radswap, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    if (!error)
        free_swap_and_cache(radix_to_swp_entry(radswap));
    return error;
}

// The swapped-in page lies in a zone the mapping may not use.
inline bool shmem_should_replace_page(struct page *page, gfp_t gfp)
{
    return page_zonenum(page) > gfp_zone(gfp);
}

// Copies a swap-cache page into one the mapping may use and puts the
// copy in the swap cache's slot.  *pagep locked on entry and return.
int shmem_replace_page(struct page **pagep, gfp_t gfp, struct shmem_inode_info *, pgoff_t)
{
    struct page *oldpage = *pagep;
    pgoff_t swap_index = page_private(oldpage);
    struct address_space *swap_mapping = page_mapping(oldpage);

    gfp &= ~GFP_CONSTRAINT_MASK;
    struct page *newpage = alloc_page(gfp);
    if (!newpage)
        return -ENOMEM;
    get_page(newpage); // the swap cache's reference
    copy_highpage(newpage, oldpage);
    __SetPageLocked(newpage);
    SetPageUptodate(newpage);
    SetPageSwapBacked(newpage);
    set_page_private(newpage, swap_index);
    SetPageSwapCache(newpage);

    spin_lock_irq(&swap_mapping->tree_lock);
    int error = shmem_radix_tree_replace(swap_mapping, swap_index, oldpage, newpage);
    if (!error) {
        __inc_zone_page_state(newpage, NR_FILE_PAGES);
        __dec_zone_page_state(oldpage, NR_FILE_PAGES);
    }
    spin_unlock_irq(&swap_mapping->tree_lock);

    if (unlikely(error)) {
        // Lost a race: the new page is the one that goes.
        oldpage = newpage;
    } else {
        lru_cache_add_anon(newpage);
        *pagep = newpage;
    }
    ClearPageSwapCache(oldpage);
    set_page_private(oldpage, 0);
    unlock_page(oldpage);
    put_page(oldpage);
    put_page(oldpage);
    return error;
}

// Takes a page out of its file's tree in favour of its swap entry.
void shmem_delete_from_page_cache(struct page *page, void *radswap)
{
    struct address_space *mapping = page->mapping;
    spin_lock_irq(&mapping->tree_lock);
    int error = shmem_radix_tree_replace(mapping, page->index, page, radswap);
    page->mapping = nullptr;
    mapping->nrpages--;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    __dec_zone_page_state(page, NR_SHMEM);
    spin_unlock_irq(&mapping->tree_lock);
    put_page(page);
    BUG_ON(error);
}

// Looks for the swap entry in one inode's tree and, found, puts the page
// in its place.  -EAGAIN when this inode has no such entry.
int shmem_unuse_inode(struct shmem_inode_info *info, swp_entry_t swap, struct page **pagep)
{
    struct address_space *mapping = info->vfs_inode.i_mapping;
    void *radswap = swp_to_radix_entry(swap);
    u32 found = radix_tree_locate_item(&mapping->page_tree, radswap);
    if (found == ~0u)
        return -EAGAIN;
    pgoff_t index = found;

    // The next search starts where this one found its entry.
    if (shmem_swaplist.next != &info->swaplist)
        list_move_tail(&shmem_swaplist, &info->swaplist);

    int error = 0;
    gfp_t gfp = mapping_gfp_mask(mapping);
    if (shmem_should_replace_page(*pagep, gfp)) {
        mutex_unlock(&shmem_swaplist_mutex);
        error = shmem_replace_page(pagep, gfp, info, index);
        mutex_lock(&shmem_swaplist_mutex);
        // Nobody holds the entry any more: the inode may be gone.
        if (!page_swapcount(*pagep))
            error = -ENOENT;
    }
    if (!error)
        error = shmem_add_to_page_cache(*pagep, mapping, index, radswap);
    if (error != -ENOMEM) {
        delete_from_swap_cache(*pagep);
        set_page_dirty(*pagep);
        if (!error) {
            spin_lock(&info->lock);
            info->swapped--;
            spin_unlock(&info->lock);
            swap_free(swap);
        }
    }
    return error;
}

} // namespace

extern "C" {

LIST_HEAD(shmem_swaplist);
DEFINE_MUTEX(shmem_swaplist_mutex);

// ---------------------------------------------------------------------------
// Counting and the cache
// ---------------------------------------------------------------------------

// Gives back what left the cache uncounted.  info->lock held.
void shmem_recalc_inode(struct inode *inode)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    long freed = (long)info->alloced - (long)info->swapped - (long)inode->i_mapping->nrpages;
    if (freed > 0) {
        struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
        if (sbinfo->max_blocks)
            percpu_counter_add(&sbinfo->used_blocks, -freed);
        info->alloced -= (unsigned long)freed;
        inode->i_blocks -= (u64)freed * BLOCKS_PER_PAGE;
        shmem_unacct_blocks(info->flags, freed);
    }
}

int shmem_add_to_page_cache(struct page *page, struct address_space *mapping, pgoff_t index, void *expected)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(!PageSwapBacked(page));
    get_page(page);
    page->mapping = mapping;
    page->index = index;

    spin_lock_irq(&mapping->tree_lock);
    int error;
    if (!expected)
        error = radix_tree_insert(&mapping->page_tree, (u32)index, page);
    else
        error = shmem_radix_tree_replace(mapping, index, expected, page);
    if (!error) {
        mapping->nrpages++;
        __inc_zone_page_state(page, NR_FILE_PAGES);
        __inc_zone_page_state(page, NR_SHMEM);
        spin_unlock_irq(&mapping->tree_lock);
    } else {
        page->mapping = nullptr;
        spin_unlock_irq(&mapping->tree_lock);
        put_page(page);
    }
    return error;
}

int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, gfp_t gfp,
                      int *fault_type)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_sb_info *sbinfo;
    struct page *page;
    void *swap;
    int error;
    bool retried_nospc = false;
    bool alloced;

    if (index > SHMEM_MAX_INDEX)
        return -EFBIG;
repeat:
    swap = nullptr;
    alloced = false;
    page = (struct page *)find_lock_entry(mapping, index);
    if (entry_is_exceptional(page)) {
        swap = page;
        page = nullptr;
    }

    if (sgp != SGP_WRITE && sgp != SGP_FALLOC && page_start(index) >= i_size_read(inode)) {
        error = -EINVAL;
        goto failed;
    }

    if (page && sgp == SGP_WRITE)
        mark_page_accessed(page);

    // A preallocated page holds nothing yet: a plain read sees a hole,
    // anyone else gets it cleared.
    if (page && !PageUptodate(page)) {
        if (sgp != SGP_READ)
            goto clear;
        unlock_page(page);
        put_page(page);
        page = nullptr;
    }
    if (page || (sgp == SGP_READ && !swap)) {
        *pagep = page;
        return 0;
    }

    if (swap) {
        // Back from swap: the swap cache may still have the page.
        swp_entry_t entry = radix_to_swp_entry(swap);
        page = lookup_swap_cache(entry);
        if (!page) {
            if (fault_type)
                *fault_type |= FAULT_RES_MAJOR;
            page = swapin_readahead(entry, gfp, nullptr, 0);
            if (!page) {
                error = -ENOMEM;
                goto failed;
            }
        }
        lock_page(page);
        if (!PageSwapCache(page) || page_private(page) != entry.val || !shmem_confirm_swap(mapping, index, swap)) {
            error = -EEXIST; // try again
            goto failed;
        }
        if (!PageUptodate(page)) {
            error = -EIO;
            goto failed;
        }
        wait_on_page_writeback(page);
        if (shmem_should_replace_page(page, gfp)) {
            error = shmem_replace_page(&page, gfp, info, index);
            if (error)
                goto failed;
        }
        error = mem_cgroup_charge_file(page, current->mm, gfp & GFP_RECLAIM_MASK);
        if (!error) {
            error = shmem_add_to_page_cache(page, mapping, index, swap);
            // Truncation may have freed the entry since it was confirmed
            // (it only try-locks the page): the cache's copy goes too.
            if (error)
                delete_from_swap_cache(page);
        }
        if (error)
            goto failed;

        spin_lock(&info->lock);
        info->swapped--;
        shmem_recalc_inode(inode);
        spin_unlock(&info->lock);
        if (sgp == SGP_WRITE)
            mark_page_accessed(page);
        delete_from_swap_cache(page);
        set_page_dirty(page);
        swap_free(entry);
        goto clear;
    }

    // A hole: account the page, against the block limit too.
    if (shmem_acct_block(info->flags)) {
        error = -ENOSPC;
        goto failed;
    }
    sbinfo = SHMEM_SB(inode->i_sb);
    if (sbinfo->max_blocks) {
        if (percpu_counter_compare(&sbinfo->used_blocks, (s64)sbinfo->max_blocks) >= 0) {
            error = -ENOSPC;
            goto unacct;
        }
        percpu_counter_inc(&sbinfo->used_blocks);
    }

    page = alloc_page(gfp);
    if (!page) {
        error = -ENOMEM;
        goto decused;
    }
    __SetPageSwapBacked(page);
    __SetPageLocked(page);
    if (sgp == SGP_WRITE)
        init_page_accessed(page);

    error = mem_cgroup_charge_file(page, current->mm, gfp & GFP_RECLAIM_MASK);
    if (error)
        goto decused;
    error = radix_tree_maybe_preload(gfp & GFP_RECLAIM_MASK);
    if (!error) {
        error = shmem_add_to_page_cache(page, mapping, index, nullptr);
        radix_tree_preload_end();
    }
    if (error) {
        mem_cgroup_uncharge_cache_page(page);
        goto decused;
    }
    lru_cache_add_anon(page);

    spin_lock(&info->lock);
    info->alloced++;
    inode->i_blocks += BLOCKS_PER_PAGE;
    shmem_recalc_inode(inode);
    spin_unlock(&info->lock);
    alloced = true;

    // Preallocation leaves a new page not up to date: that marks it as
    // one this preallocation may take back.
    if (sgp == SGP_FALLOC)
        sgp = SGP_WRITE;
clear:
    // A writer fills the page itself and makes it up to date in write_end.
    if (sgp != SGP_WRITE && !PageUptodate(page)) {
        clear_highpage(page);
        SetPageUptodate(page);
    }
    if (sgp == SGP_DIRTY)
        set_page_dirty(page);

    // The size may have shrunk while the page was being made.
    if (sgp != SGP_WRITE && sgp != SGP_FALLOC && page_start(index) >= i_size_read(inode)) {
        error = -EINVAL;
        if (alloced)
            goto trunc;
        goto failed;
    }
    *pagep = page;
    return 0;

trunc:
    ClearPageDirty(page);
    delete_from_page_cache(page);
    spin_lock(&info->lock);
    info->alloced--;
    inode->i_blocks -= BLOCKS_PER_PAGE;
    spin_unlock(&info->lock);
decused:
    sbinfo = SHMEM_SB(inode->i_sb);
    if (sbinfo->max_blocks)
        percpu_counter_add(&sbinfo->used_blocks, -1);
unacct:
    shmem_unacct_blocks(info->flags, 1);
failed:
    if (swap && error != -EINVAL && !shmem_confirm_swap(mapping, index, swap))
        error = -EEXIST;
    if (page) {
        unlock_page(page);
        put_page(page);
    }
    // Pages truncation took away may not be counted yet: count them and
    // try once more before giving up.
    if (error == -ENOSPC && !retried_nospc) {
        retried_nospc = true;
        spin_lock(&info->lock);
        shmem_recalc_inode(inode);
        spin_unlock(&info->lock);
        goto repeat;
    }
    if (error == -EEXIST) // lost a race for the slot
        goto repeat;
    return error;
}

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp, int *fault_type)
{
    return shmem_getpage_gfp(inode, index, pagep, sgp, mapping_gfp_mask(inode->i_mapping), fault_type);
}

struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    BUG_ON(mapping->a_ops != &shmem_aops);
    struct page *page;
    int error = shmem_getpage_gfp(mapping->host, index, &page, SGP_CACHE, gfp, nullptr);
    if (error)
        return (struct page *)ERR_PTR(error);
    unlock_page(page);
    return page;
}

int shmem_unuse(unsigned long swapval, struct page *page)
{
    swp_entry_t swap{swapval};
    struct shmem_inode_info *info, *next;
    int error = 0;

    // Left the swap cache meanwhile: the caller tries again.
    if (!PageSwapCache(page) || page_private(page) != swap.val)
        goto out;
    error = mem_cgroup_charge_file(page, current->mm, GFP_KERNEL_CTX);
    if (error)
        goto out;

    error = -EAGAIN;
    mutex_lock(&shmem_swaplist_mutex);
    list_for_each_entry_safe(info, next, &shmem_swaplist, swaplist)
    {
        if (info->swapped)
            error = shmem_unuse_inode(info, swap, &page);
        else
            list_del_init(&info->swaplist);
        cond_resched();
        if (error != -EAGAIN)
            break;
    }
    mutex_unlock(&shmem_swaplist_mutex);
    // Found or not, only a failed allocation is an error.
    if (error != -ENOMEM)
        error = 0;
out:
    unlock_page(page);
    put_page(page);
    return error;
}

// ---------------------------------------------------------------------------
// Page-cache operations
// ---------------------------------------------------------------------------

int shmem_writepage(struct page *page, struct writeback_control *wbc)
{
    BUG_ON(!PageLocked(page));
    struct address_space *mapping = page->mapping;
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t index = page->index;

    if (info->flags & VMA_LOCKED)
        goto redirty;
    if (!total_swap_pages)
        goto redirty;
    // Flushers never come here (the device has no writeback); only
    // reclaim may move a page to swap.
    if (!wbc->for_reclaim) {
        WARN_ON_ONCE(1);
        goto redirty;
    }

    // A preallocated page that its preallocation is still making: keep
    // it, and let the preallocation know reclaim wanted it.
    if (!PageUptodate(page)) {
        if (inode->i_private) {
            spin_lock(&inode->i_lock);
            struct shmem_falloc *falloc = (struct shmem_falloc *)inode->i_private;
            if (falloc && !falloc->waitq && index >= falloc->start && index < falloc->next)
                falloc->nr_unswapped++;
            else
                falloc = nullptr;
            spin_unlock(&inode->i_lock);
            if (falloc)
                goto redirty;
        }
        clear_highpage(page);
        SetPageUptodate(page);
    }

    {
        swp_entry_t swap = get_swap_page();
        if (!swap.val)
            goto redirty;
        // On the list before the entry exists, so swapoff never prunes
        // an inode that is about to own swap.
        mutex_lock(&shmem_swaplist_mutex);
        if (list_empty(&info->swaplist))
            list_add_tail(&info->swaplist, &shmem_swaplist);
        if (add_to_swap_cache(page, swap, GFP_ATOMIC_CTX) == 0) {
            swap_shmem_alloc(swap);
            shmem_delete_from_page_cache(page, swp_to_radix_entry(swap));
            spin_lock(&info->lock);
            info->swapped++;
            shmem_recalc_inode(inode);
            spin_unlock(&info->lock);
            mutex_unlock(&shmem_swaplist_mutex);
            BUG_ON(page_mapped(page));
            swap_writepage(page, wbc);
            return 0;
        }
        mutex_unlock(&shmem_swaplist_mutex);
        swapcache_free(swap, nullptr);
    }

redirty:
    set_page_dirty(page);
    if (wbc->for_reclaim)
        return AOP_WRITEPAGE_ACTIVATE; // still locked
    unlock_page(page);
    return 0;
}

int shmem_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned,
                      struct page **pagep, void **)
{
    struct inode *inode = mapping->host;
    struct shmem_inode_info *info = SHMEM_I(inode);
    if (info->seals & (F_SEAL_WRITE | F_SEAL_GROW)) {
        if (info->seals & F_SEAL_WRITE)
            return -EPERM;
        if (pos + (loff_t)len > inode->i_size)
            return -EPERM;
    }
    return shmem_getpage(inode, (pgoff_t)(pos >> PAGE_SHIFT), pagep, SGP_WRITE, nullptr);
}

int shmem_write_end(struct file *, struct address_space *mapping, loff_t pos, unsigned, unsigned copied,
                    struct page *page, void *)
{
    struct inode *inode = mapping->host;
    if (pos + (loff_t)copied > inode->i_size)
        i_size_write(inode, pos + (loff_t)copied);
    if (!PageUptodate(page)) {
        // A new page: what the copy did not cover must read as zeros.
        if (copied < PAGE_SIZE) {
            unsigned int from = (unsigned int)(pos & (PAGE_SIZE - 1));
            zero_page_range(page, 0, from);
            zero_page_range(page, from + copied, PAGE_SIZE);
        }
        SetPageUptodate(page);
    }
    set_page_dirty(page);
    unlock_page(page);
    put_page(page);
    return (int)copied;
}

const struct address_space_operations shmem_aops = {
    .writepage = shmem_writepage,
    .set_page_dirty = __set_page_dirty_no_writeback,
    .write_begin = shmem_write_begin,
    .write_end = shmem_write_end,
    .migratepage = migrate_page,
    .error_remove_page = generic_error_remove_page,
};

// ---------------------------------------------------------------------------
// Reading and faults
// ---------------------------------------------------------------------------

ssize_t shmem_file_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file_inode(file);
    loff_t *ppos = &iocb->ki_pos;
    pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));
    ssize_t retval = 0;
    int error = 0;
    // A read into kernel memory (a loop device, a kernel reader) wants
    // the pages themselves: holes are filled and dirtied.
    enum sgp_type sgp = get_fs().seg == KERNEL_DS.seg ? SGP_DIRTY : SGP_READ;

    for (;;) {
        struct page *page = nullptr;
        loff_t i_size = i_size_read(inode);
        pgoff_t end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
        unsigned long nr;

        if (index > end_index)
            break;
        if (index == end_index) {
            nr = (unsigned long)(i_size & (PAGE_SIZE - 1));
            if (nr <= offset)
                break;
        }

        error = shmem_getpage(inode, index, &page, sgp, nullptr);
        if (error) {
            if (error == -EINVAL) // truncated past us: the end
                error = 0;
            break;
        }
        if (page)
            unlock_page(page);

        // The size again, now that the page is ours.
        nr = PAGE_SIZE;
        i_size = i_size_read(inode);
        end_index = (pgoff_t)(i_size >> PAGE_SHIFT);
        if (index == end_index) {
            nr = (unsigned long)(i_size & (PAGE_SIZE - 1));
            if (nr <= offset) {
                if (page)
                    put_page(page);
                break;
            }
        }
        nr -= offset;

        unsigned long ret;
        if (page) {
            // Read from its start: count it as a use once, not per piece.
            if (!offset)
                mark_page_accessed(page);
            ret = copy_page_to_iter(page, offset, nr, to);
            put_page(page);
        } else {
            ret = copy_page_to_iter(zero_page(), offset, nr, to);
        }
        retval += (ssize_t)ret;
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;

        if (!iov_iter_count(to))
            break;
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        cond_resched();
        // Holes cost no memory to read, so only the count bounds the loop.
        if (fatal_signal_pending(current)) {
            error = -EINTR;
            break;
        }
    }

    *ppos = page_start(index) + (loff_t)offset;
    file_accessed(file);
    return retval ? retval : error;
}

// The file's pages go into the pipe by reference; holes are allocated,
// since a slot needs a page of its own.
ssize_t shmem_file_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                               unsigned int flags)
{
    struct inode *inode = file_inode(in);
    loff_t isize = i_size_read(inode);
    if (unlikely(*ppos >= isize))
        return 0;
    if (unlikely((loff_t)len > isize - *ppos))
        len = (size_t)(isize - *ppos);

    struct page *pages[PIPE_DEF_BUFFERS];
    struct partial_page partial[PIPE_DEF_BUFFERS];
    struct splice_pipe_desc spd = {
        .pages = pages,
        .partial = partial,
        .nr_pages = 0,
        .nr_pages_max = PIPE_DEF_BUFFERS,
        .flags = flags,
        .ops = &page_cache_pipe_buf_ops,
        .spd_release = spd_release_page,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
    unsigned int loff = (unsigned int)(*ppos & (PAGE_SIZE - 1));
    int error = 0;
    while (len && (unsigned int)spd.nr_pages < spd.nr_pages_max) {
        struct page *page;
        error = shmem_getpage(inode, index, &page, SGP_CACHE, nullptr);
        if (error) {
            if (error == -EINVAL) // truncated past us: the end
                error = 0;
            break;
        }
        unlock_page(page);

        // The size again, now that the page is ours.
        isize = i_size_read(inode);
        pgoff_t end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
        unsigned int this_len = len < PAGE_SIZE - loff ? (unsigned int)len : (unsigned int)(PAGE_SIZE - loff);
        if (unlikely(!isize || index > end_index)) {
            put_page(page);
            break;
        }
        if (index == end_index) {
            unsigned int plen = (unsigned int)((isize - 1) & (PAGE_SIZE - 1)) + 1;
            if (plen <= loff) {
                put_page(page);
                break;
            }
            if (this_len > plen - loff)
                this_len = plen - loff;
            len = this_len;
        }
        spd.pages[spd.nr_pages] = page;
        spd.partial[spd.nr_pages].offset = loff;
        spd.partial[spd.nr_pages].len = this_len;
        spd.partial[spd.nr_pages].private_ = 0;
        spd.nr_pages++;
        len -= this_len;
        loff = 0;
        index++;
    }

    ssize_t ret = error;
    if (spd.nr_pages)
        ret = splice_to_pipe(pipe, &spd);
    splice_shrink_spd(&spd);
    if (ret > 0) {
        *ppos += ret;
        file_accessed(in);
    }
    return ret;
}

int shmem_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct inode *inode = file_inode(vma->vm_file);
    int ret = FAULT_RES_LOCKED;

    // A hole punch in progress over this index: faulting the page in
    // would refill the hole faster than the punch empties it.  Wait for
    // the punch to end instead, and let the fault be tried again.
    if (inode->i_private) {
        spin_lock(&inode->i_lock);
        struct shmem_falloc *falloc = (struct shmem_falloc *)inode->i_private;
        if (falloc && falloc->waitq && vmf->pgoff >= falloc->start && vmf->pgoff < falloc->next) {
            wait_queue_head_t *waitq = falloc->waitq;
            wait_queue_t wait;
            wait.flags = 0;
            wait.private_ = current;
            wait.func = autoremove_wake_function;
            INIT_LIST_HEAD(&wait.task_list);
            ret = FAULT_RES_NOPAGE;
            if ((vmf->flags & FLT_ALLOW_RETRY) && !(vmf->flags & FLT_RETRY_NOWAIT)) {
                up_read(&vma->vm_mm->mmap_sem);
                ret = FAULT_RES_RETRY;
            }
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            spin_unlock(&inode->i_lock);
            schedule();
            // The queue lives on the puncher's stack: leave it under
            // i_lock, which the puncher takes to wake us before it returns.
            spin_lock(&inode->i_lock);
            finish_wait(waitq, &wait);
            spin_unlock(&inode->i_lock);
            return ret;
        }
        spin_unlock(&inode->i_lock);
    }

    int error = shmem_getpage(inode, (pgoff_t)vmf->pgoff, &vmf->page, SGP_CACHE, &ret);
    if (error)
        return error == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
    if (ret & FAULT_RES_MAJOR) {
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
    }
    return ret;
}

const struct vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
    .remap_pages = generic_file_remap_pages,
};

int shmem_mmap(struct file *file, struct vm_area_struct *vma)
{
    file_accessed(file);
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

// ---------------------------------------------------------------------------
// Truncation, hole punching and preallocation
// ---------------------------------------------------------------------------

void shmem_undo_range(struct inode *inode, loff_t lstart, loff_t lend, bool unfalloc)
{
    struct address_space *mapping = inode->i_mapping;
    struct shmem_inode_info *info = SHMEM_I(inode);
    pgoff_t start = (pgoff_t)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    pgoff_t end = (pgoff_t)((lend + 1) >> PAGE_SHIFT);
    unsigned int partial_start = (unsigned int)(lstart & (PAGE_SIZE - 1));
    unsigned int partial_end = (unsigned int)((lend + 1) & (PAGE_SIZE - 1));
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    long nr_swaps_freed = 0;
    pgoff_t index;

    if (lend == -1)
        end = ~(pgoff_t)0; // to the end of the file

    // First pass: what can go without waiting.
    pagevec_init(&pvec, 0);
    index = start;
    while (index < end) {
        pvec.nr = find_get_entries(mapping, index, (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE),
                                   pvec.pages, indices);
        if (!pvec.nr)
            break;
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (entry_is_exceptional(page)) {
                if (unfalloc)
                    continue;
                nr_swaps_freed += !shmem_free_swap(mapping, index, page);
                continue;
            }
            if (!trylock_page(page))
                continue;
            if (!unfalloc || !PageUptodate(page)) {
                if (page->mapping == mapping) {
                    BUG_ON(PageWriteback(page));
                    truncate_inode_page(mapping, page);
                }
            }
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        cond_resched();
        index++;
    }

    // Partial pages at the ends: only their covered bytes go.  SGP_READ
    // leaves a hole a hole.
    if (partial_start) {
        struct page *page = nullptr;
        shmem_getpage(inode, start - 1, &page, SGP_READ, nullptr);
        if (page) {
            unsigned int top = PAGE_SIZE;
            if (start > end) {
                // The whole range lies inside this one page.
                top = partial_end;
                partial_end = 0;
            }
            zero_page_range(page, partial_start, top);
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
    }
    if (partial_end) {
        struct page *page = nullptr;
        shmem_getpage(inode, end, &page, SGP_READ, nullptr);
        if (page) {
            zero_page_range(page, 0, partial_end);
            set_page_dirty(page);
            unlock_page(page);
            put_page(page);
        }
    }
    if (start >= end)
        return;

    // Second pass: everything that is left, waiting for page locks.
    index = start;
    while (index < end) {
        cond_resched();
        pvec.nr = find_get_entries(mapping, index, (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE),
                                   pvec.pages, indices);
        if (!pvec.nr) {
            // All gone, or a punch (which need not chase pages faulted in
            // behind it): done.  A truncation to the end looks again from
            // the start; taking back preallocated pages never does, since
            // the up-to-date pages it leaves would be found forever.
            if (index == start || end != ~(pgoff_t)0 || unfalloc)
                break;
            index = start;
            continue;
        }
        mem_cgroup_uncharge_start();
        for (unsigned i = 0; i < pagevec_count(&pvec); i++) {
            struct page *page = pvec.pages[i];
            index = indices[i];
            if (index >= end)
                break;
            if (entry_is_exceptional(page)) {
                if (unfalloc)
                    continue;
                if (shmem_free_swap(mapping, index, page)) {
                    index--; // turned back into a page: look again
                    break;
                }
                nr_swaps_freed++;
                continue;
            }
            lock_page(page);
            if (!unfalloc || !PageUptodate(page)) {
                if (page->mapping == mapping) {
                    BUG_ON(PageWriteback(page));
                    truncate_inode_page(mapping, page);
                } else {
                    unlock_page(page); // turned into a swap entry: look again
                    index--;
                    break;
                }
            }
            unlock_page(page);
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        mem_cgroup_uncharge_end();
        index++;
    }

    spin_lock(&info->lock);
    info->swapped -= (unsigned long)nr_swaps_freed;
    shmem_recalc_inode(inode);
    spin_unlock(&info->lock);
}

void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend)
{
    shmem_undo_range(inode, lstart, lend, false);
    inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
}

int shmem_setattr_size(struct inode *inode, loff_t newsize)
{
    struct shmem_inode_info *info = SHMEM_I(inode);
    loff_t oldsize = inode->i_size;

    if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) || (newsize > oldsize && (info->seals & F_SEAL_GROW)))
        return -EPERM;
    if (newsize != oldsize) {
        i_size_write(inode, newsize);
        inode->i_ctime = inode->i_mtime = current_fs_time(inode->i_sb);
    }
    if (newsize < oldsize) {
        loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        // Private copies go too: a private page past the end would let a
        // process read what the file no longer has.  The second unmap
        // takes what faulted in while the cache was being emptied.
        unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        shmem_truncate_range(inode, newsize, (loff_t)-1);
        unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
    }
    return 0;
}

long shmem_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);
    struct shmem_sb_info *sbinfo = SHMEM_SB(inode->i_sb);
    struct shmem_inode_info *info = SHMEM_I(inode);
    struct shmem_falloc shmem_falloc;
    pgoff_t start, index, end;
    int error;

    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;

    mutex_lock(&inode->i_mutex);

    if (mode & FALLOC_FL_PUNCH_HOLE) {
        struct address_space *mapping = file->f_mapping;
        loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
        wait_queue_head_t waitq;

        if (info->seals & F_SEAL_WRITE) {
            error = -EPERM;
            goto out;
        }
        init_waitqueue_head(&waitq);
        shmem_falloc.waitq = &waitq;
        shmem_falloc.start = (pgoff_t)(unmap_start >> PAGE_SHIFT);
        shmem_falloc.next = (pgoff_t)((unmap_end + 1) >> PAGE_SHIFT);
        shmem_falloc.nr_falloced = 0;
        shmem_falloc.nr_unswapped = 0;
        spin_lock(&inode->i_lock);
        inode->i_private = &shmem_falloc;
        spin_unlock(&inode->i_lock);

        // Only shared mappings lose the whole pages: private copies are
        // the processes' own.
        if (unmap_end > unmap_start)
            unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(inode, offset, offset + len - 1);

        spin_lock(&inode->i_lock);
        inode->i_private = nullptr;
        wake_up_all(&waitq);
        spin_unlock(&inode->i_lock);
        error = 0;
        goto out;
    }

    error = inode_newsize_ok(inode, offset + len);
    if (error)
        goto out;
    if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
        error = -EPERM;
        goto out;
    }

    start = (pgoff_t)(offset >> PAGE_SHIFT);
    end = (pgoff_t)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
    // More than the whole instance can hold: refuse before allocating.
    if (sbinfo->max_blocks && end - start > sbinfo->max_blocks) {
        error = -ENOSPC;
        goto out;
    }

    shmem_falloc.waitq = nullptr;
    shmem_falloc.start = start;
    shmem_falloc.next = start;
    shmem_falloc.nr_falloced = 0;
    shmem_falloc.nr_unswapped = 0;
    spin_lock(&inode->i_lock);
    inode->i_private = &shmem_falloc;
    spin_unlock(&inode->i_lock);

    for (index = start; index < end; index++) {
        struct page *page;
        if (signal_pending(current))
            error = -EINTR;
        else if (shmem_falloc.nr_unswapped > shmem_falloc.nr_falloced)
            error = -ENOMEM;
        else
            error = shmem_getpage(inode, index, &page, SGP_FALLOC, nullptr);
        if (error) {
            // Take back the pages this call added (still not up to date)
            // before the failing index; with none added the range is
            // empty, and must not become "to the end of the file".
            if (index > start)
                shmem_undo_range(inode, page_start(start), page_start(index) - 1, true);
            goto undone;
        }
        shmem_falloc.next++;
        // Left not up to date: a read sees a hole, and a failure later in
        // this call knows the page as one of its own.
        if (!PageUptodate(page))
            shmem_falloc.nr_falloced++;
        // Dirty, so that reclaim would keep it rather than drop it.
        set_page_dirty(page);
        unlock_page(page);
        put_page(page);
        cond_resched();
    }

    if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
        i_size_write(inode, offset + len);
    inode->i_ctime = current_fs_time(inode->i_sb);
undone:
    spin_lock(&inode->i_lock);
    inode->i_private = nullptr;
    spin_unlock(&inode->i_lock);
out:
    mutex_unlock(&inode->i_mutex);
    return error;
}

// ---------------------------------------------------------------------------
// Seeking for data and holes
// ---------------------------------------------------------------------------

} // extern "C"

namespace {

// The first index from `index` that is data (SEEK_DATA) or a hole
// (SEEK_HOLE), scanning up to `end`.  A preallocated page that was never
// written is a hole.  The first lookup asks for one entry: the position
// is often already where the caller wants it.
pgoff_t shmem_seek_hole_data(struct address_space *mapping, pgoff_t index, pgoff_t end, int whence)
{
    struct pagevec pvec;
    pgoff_t indices[PAGEVEC_SIZE];
    bool done = false;

    pagevec_init(&pvec, 0);
    pvec.nr = 1;
    while (!done) {
        pvec.nr = find_get_entries(mapping, index, (unsigned)pvec.nr, pvec.pages, indices);
        if (!pvec.nr) {
            if (whence == SEEK_DATA)
                index = end;
            break;
        }
        for (unsigned i = 0; i < pagevec_count(&pvec); i++, index++) {
            if (index < indices[i]) {
                if (whence == SEEK_HOLE) {
                    done = true;
                    break;
                }
                index = indices[i];
            }
            struct page *page = pvec.pages[i];
            if (page && !entry_is_exceptional(page) && !PageUptodate(page))
                page = nullptr;
            if (index >= end || (page && whence == SEEK_DATA) || (!page && whence == SEEK_HOLE)) {
                done = true;
                break;
            }
        }
        pagevec_remove_exceptionals(&pvec);
        pagevec_release(&pvec);
        pvec.nr = PAGEVEC_SIZE;
        cond_resched();
    }
    return index;
}

} // namespace

extern "C" {

loff_t shmem_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;

    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, SHMEM_MAX_BYTES, i_size_read(inode));

    mutex_lock(&inode->i_mutex);
    // i_mutex held: the size cannot change under us.
    if (offset < 0) {
        offset = -EINVAL;
    } else if (offset >= inode->i_size) {
        offset = -ENXIO;
    } else {
        pgoff_t start = (pgoff_t)(offset >> PAGE_SHIFT);
        pgoff_t end = (pgoff_t)((inode->i_size + PAGE_SIZE - 1) >> PAGE_SHIFT);
        loff_t new_offset = page_start(shmem_seek_hole_data(mapping, start, end, whence));
        if (new_offset > offset) {
            if (new_offset < inode->i_size)
                offset = new_offset;
            else if (whence == SEEK_DATA)
                offset = -ENXIO;
            else
                offset = inode->i_size;
        }
    }
    if (offset >= 0)
        offset = vfs_setpos(file, offset, SHMEM_MAX_BYTES);
    mutex_unlock(&inode->i_mutex);
    return offset;
}

} // extern "C"
