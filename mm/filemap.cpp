// The page cache: a file's pages in its mapping's radix tree, their
// lookups, insertion and removal, the page lock and the waits on page
// bits, write-out and its error state; then the generic read, write and
// fault paths that file systems put in their operation tables.
//
// Lookups take no lock: they read a slot under RCU and take a reference
// only if the page's count is not zero, then check that the slot still
// holds the page.  Every change of the tree, its tags and the counts is
// made under tree_lock with interrupts off (writeback completion takes it
// from interrupts), and insertion and removal hold the page lock.
//
// Page waiters sleep on the hashed queues of the page's zone and key their
// entries by (flags word, bit), so wake_bit_function wakes only the
// waiters of that page and bit; every sleep is an I/O wait.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/list_lru.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/mmzone.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/pagewalk.h>
#include <tovix/pagevec.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/rmap.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/signal.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/wait.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/resource.h>

namespace {

int sleep_on_page(void *)
{
    io_schedule();
    return 0;
}

int sleep_on_page_killable(void *word)
{
    sleep_on_page(word);
    return fatal_signal_pending(current) ? -EINTR : 0;
}


} // namespace

extern "C" {

wait_queue_head_t *page_waitqueue(struct page *page)
{
    const struct zone *zone = page_zone(page);
    u32 h = ((u32)(unsigned long)page * 0x9e370001u) >> (32 - zone->wait_table_bits);
    return &zone->wait_table[h];
}

void wake_up_page(struct page *page, int bit) { __wake_up_bit(page_waitqueue(page), &page->flags, bit); }

void wait_on_page_bit(struct page *page, int bit_nr)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, bit_nr);
    if (test_bit(bit_nr, __page_flags_word(page)))
        __wait_on_bit(page_waitqueue(page), &q, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int wait_on_page_bit_killable(struct page *page, int bit_nr)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, bit_nr);
    if (!test_bit(bit_nr, __page_flags_word(page)))
        return 0;
    return __wait_on_bit(page_waitqueue(page), &q, sleep_on_page_killable, TASK_KILLABLE);
}

void __lock_page(struct page *page)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, PG_locked);
    __wait_on_bit_lock(page_waitqueue(page), &q, sleep_on_page, TASK_UNINTERRUPTIBLE);
}

int __lock_page_killable(struct page *page)
{
    struct wait_bit_queue q;
    init_wait_bit_queue(&q, &page->flags, PG_locked);
    return __wait_on_bit_lock(page_waitqueue(page), &q, sleep_on_page_killable, TASK_KILLABLE);
}

void unlock_page(struct page *page)
{
    // Release: what the holder wrote is seen by the next holder; the full
    // barrier of the locked clear also orders it before the queue check.
    clear_bit(PG_locked, __page_flags_word(page));
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_page(page, PG_locked);
}

// A fault must not sleep on a page lock while it holds mmap_sem when the
// caller can retry: the lock holder may itself need mmap_sem (for
// writing), so the semaphore is let go first.
int __lock_page_or_retry(struct page *page, struct mm_struct *mm, unsigned int flags)
{
    if (flags & FLT_ALLOW_RETRY) {
        if (flags & FLT_RETRY_NOWAIT)
            return 0;
        up_read(&mm->mmap_sem);
        if (flags & FLT_KILLABLE)
            wait_on_page_bit_killable(page, PG_locked);
        else
            wait_on_page_locked(page);
        return 0;
    }
    if (flags & FLT_KILLABLE) {
        if (__lock_page_killable(page)) {
            up_read(&mm->mmap_sem);
            return 0;
        }
    } else {
        __lock_page(page);
    }
    return 1;
}

} // extern "C"

// ===========================================================================
// Lookups, insertion and removal
// ===========================================================================

namespace {

// A node's count: pages in bits 0-6, shadow entries from bit 7 up.
constexpr unsigned int NODE_SHADOW_SHIFT = 7;
constexpr unsigned int NODE_PAGES_MASK = (1u << NODE_SHADOW_SHIFT) - 1;

inline bool entry_is_exceptional(const void *entry) { return ((unsigned long)entry & 2) != 0; }
// Bit 0: a node moved while we read: repeat the lookup.
inline bool entry_is_retry(const void *entry) { return ((unsigned long)entry & 1) != 0; }

template <typename T> inline T lesser(T a, T b) { return a < b ? a : b; }

// A reference on a page found under RCU, unless it is being freed.
inline bool page_cache_get_speculative(struct page *page) { return atomic_inc_not_zero(&page->_count); }

void workingset_node_pages_inc(struct radix_tree_node *node) { node->count++; }
void workingset_node_pages_dec(struct radix_tree_node *node) { node->count--; }
void workingset_node_shadows_inc(struct radix_tree_node *node) { node->count += 1u << NODE_SHADOW_SHIFT; }
void workingset_node_shadows_dec(struct radix_tree_node *node) { node->count -= 1u << NODE_SHADOW_SHIFT; }
unsigned int workingset_node_pages(const struct radix_tree_node *node) { return node->count & NODE_PAGES_MASK; }

// The slot for `page` at `index`, created; a shadow entry there is handed
// back through shadowp and replaced.  tree_lock held.
int page_cache_tree_insert(struct address_space *mapping, struct page *page, void **shadowp)
{
    struct radix_tree_node *node;
    void **slot;
    int error = __radix_tree_create(&mapping->page_tree, (u32)page->index, &node, &slot);
    if (error)
        return error;
    if (*slot) {
        void *p = *slot; // tree_lock held: no RCU needed
        if (!entry_is_exceptional(p))
            return -EEXIST;
        if (shadowp)
            *shadowp = p;
        mapping->nrshadows--;
        if (node)
            workingset_node_shadows_dec(node);
    }
    rcu_assign_pointer(*slot, (void *)page);
    mapping->nrpages++;
    if (node) {
        workingset_node_pages_inc(node);
        // A node that holds a page again is no shadow-only node.
        if (!list_empty(&node->private_list))
            list_lru_del(&workingset_shadow_nodes, &node->private_list);
    }
    return 0;
}

// Empties (or stores `shadow` in) the page's slot.  tree_lock held.
void page_cache_tree_delete(struct address_space *mapping, struct page *page, void *shadow)
{
    struct radix_tree_node *node;
    void **slot;
    __radix_tree_lookup(&mapping->page_tree, (u32)page->index, &node, &slot);
    if (shadow) {
        mapping->nrshadows++;
        // Shadow entries are only stored by reclaim, with a barrier
        // against a lookup that then sees the page count drop.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
    }
    mapping->nrpages--;
    if (!node) {
        // Held by the root itself: its tags go with it.
        mapping->page_tree.gfp_mask &= GFP_BITS_MASK;
        rcu_assign_pointer(*slot, shadow);
        return;
    }
    unsigned int offset = (unsigned int)page->index & RADIX_TREE_MAP_MASK;
    for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
        if (test_bit((int)offset, (const volatile bitmap_word *)node->tags[tag]))
            radix_tree_tag_clear(&mapping->page_tree, (u32)page->index, tag);
    rcu_assign_pointer(*slot, shadow);
    workingset_node_pages_dec(node);
    if (shadow)
        workingset_node_shadows_inc(node);
    else if (__radix_tree_delete_node(&mapping->page_tree, node))
        return;
    // A node left with shadow entries only is reclaim's to collect.
    if (!workingset_node_pages(node) && list_empty(&node->private_list)) {
        node->private_data = mapping;
        list_lru_add(&workingset_shadow_nodes, &node->private_list);
    }
}

int __add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask,
                               void **shadowp)
{
    BUG_ON(!PageLocked(page));
    BUG_ON(PageSwapBacked(page));
    int error = mem_cgroup_charge_file(page, current->mm, gfp_mask & GFP_RECLAIM_MASK);
    if (error)
        return error;
    error = radix_tree_maybe_preload(gfp_mask & ~GFP_ZONE_HIGHMEM);
    if (error) {
        mem_cgroup_uncharge_cache_page(page);
        return error;
    }
    get_page(page);
    page->mapping = mapping;
    page->index = offset;

    spin_lock_irq(&mapping->tree_lock);
    error = page_cache_tree_insert(mapping, page, shadowp);
    radix_tree_preload_end();
    if (error) {
        spin_unlock_irq(&mapping->tree_lock);
        page->mapping = nullptr;
        mem_cgroup_uncharge_cache_page(page);
        put_page(page);
        return error;
    }
    __inc_zone_page_state(page, NR_FILE_PAGES);
    spin_unlock_irq(&mapping->tree_lock);
    return 0;
}

// The size of a file in pages, rounded up.
inline pgoff_t size_in_pages(struct inode *inode)
{
    return (pgoff_t)((i_size_read(inode) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Reads a slot and takes a speculative reference on the page in it. A
// page can be freed and reused between the read and the get, so the slot
// is read again and the get retried until both agree. Empty, retry and
// exceptional entries come back as they are, without a reference: what
// each means depends on the caller's walk.
struct page *slot_get_page(void **slot)
{
    for (;;) {
        struct page *page = (struct page *)rcu_dereference_raw(*slot);
        if (!page || entry_is_retry(page) || entry_is_exceptional(page))
            return page;
        if (!page_cache_get_speculative(page))
            continue;
        if (page == rcu_dereference_raw(*slot))
            return page;
        put_page(page);
    }
}

} // namespace

extern "C" {

void __delete_from_page_cache(struct page *page, void *shadow)
{
    struct address_space *mapping = page->mapping;
    page_cache_tree_delete(mapping, page, shadow);
    page->mapping = nullptr;
    __dec_zone_page_state(page, NR_FILE_PAGES);
    if (PageSwapBacked(page))
        __dec_zone_page_state(page, NR_SHMEM);
    BUG_ON(page_mapped(page)); // the page tables still map a page that leaves the cache
    // A dirty page can still be removed here (a failed write, or the
    // owner threw it away): keep the dirty counts exact.
    if (PageDirty(page) && mapping_cap_account_dirty(mapping)) {
        dec_zone_page_state(page, NR_FILE_DIRTY);
        dec_bdi_stat(mapping->backing_dev_info, BDI_RECLAIMABLE);
    }
}

void delete_from_page_cache(struct page *page)
{
    struct address_space *mapping = page->mapping;
    BUG_ON(!PageLocked(page));
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(page, nullptr);
    spin_unlock_irq(&mapping->tree_lock);
    mem_cgroup_uncharge_cache_page(page);
    if (freepage)
        freepage(page);
    put_page(page);
}

int replace_page_cache_page(struct page *old, struct page *new_page, gfp_t gfp_mask)
{
    BUG_ON(!PageLocked(old));
    BUG_ON(!PageLocked(new_page));
    BUG_ON(new_page->mapping);
    int error = radix_tree_preload(gfp_mask & ~GFP_ZONE_HIGHMEM);
    if (error)
        return error;
    struct address_space *mapping = old->mapping;
    void (*freepage)(struct page *) = mapping->a_ops->freepage;
    get_page(new_page);
    new_page->mapping = mapping;
    new_page->index = old->index;
    spin_lock_irq(&mapping->tree_lock);
    __delete_from_page_cache(old, nullptr);
    error = page_cache_tree_insert(mapping, new_page, nullptr);
    BUG_ON(error); // the slot old just left cannot be taken
    __inc_zone_page_state(new_page, NR_FILE_PAGES);
    if (PageSwapBacked(new_page))
        __inc_zone_page_state(new_page, NR_SHMEM);
    spin_unlock_irq(&mapping->tree_lock);
    radix_tree_preload_end();
    mem_cgroup_replace_page_cache(old, new_page);
    if (freepage)
        freepage(old);
    put_page(old);
    return 0;
}

int add_to_page_cache_locked(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
    return __add_to_page_cache_locked(page, mapping, offset, gfp_mask, nullptr);
}

int add_to_page_cache_lru(struct page *page, struct address_space *mapping, pgoff_t offset, gfp_t gfp_mask)
{
    void *shadow = nullptr;
    __SetPageLocked(page); // nobody else can see the page yet
    int ret = __add_to_page_cache_locked(page, mapping, offset, gfp_mask, &shadow);
    if (ret) {
        __ClearPageLocked(page);
        return ret;
    }
    // Evicted recently enough to be part of the working set: straight
    // back to the active list.
    if (shadow && workingset_refault(shadow)) {
        SetPageActive(page);
        workingset_activation(page);
    } else {
        ClearPageActive(page);
    }
    lru_cache_add(page);
    return 0;
}

int try_to_release_page(struct page *page, gfp_t gfp_mask)
{
    struct address_space *const mapping = page->mapping;
    BUG_ON(!PageLocked(page));
    if (PageWriteback(page))
        return 0;
    if (mapping && mapping->a_ops->releasepage)
        return mapping->a_ops->releasepage(page, gfp_mask);
    return try_to_free_buffers(page);
}

void *find_get_entry(struct address_space *mapping, pgoff_t offset)
{
    void **pagep;
    struct page *page;
    rcu_read_lock();
repeat:
    page = nullptr;
    pagep = radix_tree_lookup_slot(&mapping->page_tree, (u32)offset);
    if (pagep) {
        page = (struct page *)rcu_dereference_raw(*pagep);
        if (!page)
            goto out;
        if (entry_is_exceptional(page))
            goto out;
        if (entry_is_retry(page))
            goto repeat;
        if (!page_cache_get_speculative(page))
            goto repeat;
        // It may have been freed and reused since we read the slot.
        if (page != rcu_dereference_raw(*pagep)) {
            put_page(page);
            goto repeat;
        }
    }
out:
    rcu_read_unlock();
    return page;
}

void *find_lock_entry(struct address_space *mapping, pgoff_t offset)
{
    struct page *page;
repeat:
    page = (struct page *)find_get_entry(mapping, offset);
    if (page && !entry_is_exceptional(page)) {
        lock_page(page);
        if (page->mapping != mapping) { // truncated meanwhile
            unlock_page(page);
            put_page(page);
            goto repeat;
        }
        BUG_ON(page->index != offset);
    }
    return page;
}

struct page *pagecache_get_page(struct address_space *mapping, pgoff_t offset, int fgp_flags, gfp_t cache_gfp_mask,
                                gfp_t radix_gfp_mask)
{
    struct page *page;
repeat:
    page = (struct page *)find_get_entry(mapping, offset);
    if (entry_is_exceptional(page))
        page = nullptr;
    if (!page)
        goto no_page;
    if (fgp_flags & PCG_LOCK) {
        if (fgp_flags & PCG_NOWAIT) {
            if (!trylock_page(page)) {
                put_page(page);
                return nullptr;
            }
        } else {
            lock_page(page);
        }
        if (page->mapping != mapping) {
            unlock_page(page);
            put_page(page);
            goto repeat;
        }
        BUG_ON(page->index != offset);
    }
    if (page && (fgp_flags & PCG_ACCESSED))
        mark_page_accessed(page);

no_page:
    if (!page && (fgp_flags & PCG_CREATE)) {
        if ((fgp_flags & PCG_WRITE) && mapping_cap_account_dirty(mapping))
            cache_gfp_mask |= GFP_FOR_WRITE;
        if (fgp_flags & PCG_NOFS) {
            cache_gfp_mask &= ~GFP_MAY_FS;
            radix_gfp_mask &= ~GFP_MAY_FS;
        }
        page = alloc_pages(cache_gfp_mask, 0);
        if (!page)
            return nullptr;
        // A created page is always handed out locked.
        fgp_flags |= PCG_LOCK;
        if (fgp_flags & PCG_ACCESSED)
            init_page_accessed(page);
        int err = add_to_page_cache_lru(page, mapping, offset, radix_gfp_mask);
        if (err) {
            put_page(page);
            page = nullptr;
            if (err == -EEXIST)
                goto repeat;
        }
    }
    return page;
}

unsigned find_get_entries(struct address_space *mapping, pgoff_t start, unsigned int nr_entries,
                          struct page **entries, pgoff_t *indices)
{
    void **slot;
    unsigned int ret = 0;
    struct radix_tree_iter iter;
    if (!nr_entries)
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (u32)start) {
        struct page *page = slot_get_page(slot);
        if (!page)
            continue;
        if (entry_is_retry(page))
            goto restart;
        indices[ret] = iter.index;
        entries[ret] = page;
        if (++ret == nr_entries)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages(struct address_space *mapping, pgoff_t start, unsigned int nr_pages, struct page **pages)
{
    void **slot;
    unsigned int ret = 0;
    struct radix_tree_iter iter;
    if (!nr_pages)
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (u32)start) {
        struct page *page = slot_get_page(slot);
        if (!page)
            continue;
        if (entry_is_retry(page))
            goto restart;
        if (entry_is_exceptional(page))
            continue;
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages_contig(struct address_space *mapping, pgoff_t index, unsigned int nr_pages,
                               struct page **pages)
{
    void **slot;
    unsigned int ret = 0;
    struct radix_tree_iter iter;
    if (!nr_pages)
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_contig(slot, &mapping->page_tree, &iter, (u32)index) {
        struct page *page = slot_get_page(slot);
        if (!page)
            break;
        if (entry_is_retry(page))
            goto restart;
        if (entry_is_exceptional(page))
            break;
        // Truncated, or moved on, since the slot was read.
        if (page->mapping == nullptr || page->index != iter.index) {
            put_page(page);
            break;
        }
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    return ret;
}

unsigned find_get_pages_tag(struct address_space *mapping, pgoff_t *index, int tag, unsigned int nr_pages,
                            struct page **pages)
{
    void **slot;
    unsigned int ret = 0;
    struct radix_tree_iter iter;
    if (!nr_pages)
        return 0;
    rcu_read_lock();
restart:
    radix_tree_for_each_tagged(slot, &mapping->page_tree, &iter, (u32)*index, (unsigned int)tag) {
        struct page *page = slot_get_page(slot);
        if (!page)
            continue;
        if (entry_is_retry(page))
            goto restart;
        if (entry_is_exceptional(page))
            continue; // a tagged shadow entry cannot be: skip it
        pages[ret] = page;
        if (++ret == nr_pages)
            break;
    }
    rcu_read_unlock();
    if (ret)
        *index = pages[ret - 1]->index + 1;
    return ret;
}

pgoff_t page_cache_next_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        void *page = radix_tree_lookup(&mapping->page_tree, (u32)index);
        if (!page || entry_is_exceptional(page))
            break;
        index++;
        if (index == 0)
            break;
    }
    return index;
}

pgoff_t page_cache_prev_hole(struct address_space *mapping, pgoff_t index, unsigned long max_scan)
{
    for (unsigned long i = 0; i < max_scan; i++) {
        void *page = radix_tree_lookup(&mapping->page_tree, (u32)index);
        if (!page || entry_is_exceptional(page))
            break;
        index--;
        if (index == ~(pgoff_t)0)
            break;
    }
    return index;
}

void add_page_wait_queue(struct page *page, wait_queue_t *waiter)
{
    add_wait_queue(page_waitqueue(page), waiter);
}

void end_page_writeback(struct page *page)
{
    // Reclaim wanted this page while it was being written: now that the
    // write is done, move it to where reclaim looks next.
    if (TestClearPageReclaim(page))
        rotate_reclaimable_page(page);
    if (!test_clear_page_writeback(page))
        BUG();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    wake_up_page(page, PG_writeback);
}

void page_endio(struct page *page, int rw, int err)
{
    if (rw == READ) {
        if (!err) {
            SetPageUptodate(page);
        } else {
            ClearPageUptodate(page);
            SetPageError(page);
        }
        unlock_page(page);
    } else {
        if (err) {
            SetPageError(page);
            if (page->mapping)
                mapping_set_error(page->mapping, err);
        }
        end_page_writeback(page);
    }
}

// ---- Write-out and wait

int filemap_check_errors(struct address_space *mapping)
{
    int ret = 0;
    volatile bitmap_word *flags = (volatile bitmap_word *)&mapping->flags;
    // Test first: most mappings have no error, and a plain read does not
    // take the cache line away from other CPUs.
    if (test_bit(AS_ENOSPC, flags) && test_and_clear_bit(AS_ENOSPC, flags))
        ret = -ENOSPC;
    if (test_bit(AS_EIO, flags) && test_and_clear_bit(AS_EIO, flags))
        ret = -EIO;
    return ret;
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    if (!mapping_cap_writeback_dirty(mapping))
        return 0;
    struct writeback_control wbc = {};
    wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
    wbc.nr_to_write = LONG_MAX;
    wbc.range_start = start;
    wbc.range_end = end;
    return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_ALL);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

int filemap_flush(struct address_space *mapping)
{
    return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX, WB_SYNC_NONE);
}

int filemap_fdatawait_range(struct address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    pgoff_t index = (pgoff_t)(start_byte >> PAGE_SHIFT);
    pgoff_t end = (pgoff_t)(end_byte >> PAGE_SHIFT);
    int ret = 0;
    if (end_byte < start_byte)
        goto out;
    struct pagevec pvec;
    pagevec_init(&pvec, 0);
    while (index <= end) {
        unsigned nr = pagevec_lookup_tag(&pvec, mapping, &index, PCTAG_WRITEBACK,
                                         (unsigned)lesser<pgoff_t>(end - index, PAGEVEC_SIZE - 1) + 1);
        if (!nr)
            break;
        for (unsigned i = 0; i < nr; i++) {
            struct page *page = pvec.pages[i];
            if (page->index > end) // past the range
                continue;
            wait_on_page_writeback(page);
            if (TestClearPageError(page))
                ret = -EIO;
        }
        pagevec_release(&pvec);
        cond_resched();
    }
out:
    // Always consume the mapping's error bits.
    int ret2 = filemap_check_errors(mapping);
    return ret ? ret : ret2;
}

int filemap_fdatawait(struct address_space *mapping)
{
    loff_t i_size = i_size_read(mapping->host);
    if (i_size == 0)
        return 0;
    return filemap_fdatawait_range(mapping, 0, i_size - 1);
}

int filemap_write_and_wait(struct address_space *mapping)
{
    return filemap_write_and_wait_range(mapping, 0, LLONG_MAX);
}

int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    int err = 0;
    if (mapping->nrpages) {
        err = __filemap_fdatawrite_range(mapping, lstart, lend, WB_SYNC_ALL);
        // A write-out that hit an I/O error is not waited for: what it
        // started is not worth the wait, the error is already known.
        if (err != -EIO) {
            int err2 = filemap_fdatawait_range(mapping, lstart, lend);
            if (!err)
                err = err2;
        }
    } else {
        err = filemap_check_errors(mapping);
    }
    return err;
}

int pagecache_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                          unsigned flags, struct page **pagep, void **fsdata)
{
    return mapping->a_ops->write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

int pagecache_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len,
                        unsigned copied, struct page *page, void *fsdata)
{
    return mapping->a_ops->write_end(file, mapping, pos, len, copied, page, fsdata);
}

} // extern "C"

// ===========================================================================
// Reading, writing and faulting through the cache
// ===========================================================================

namespace {

// Read-around stops after this many misses of mapped access in a row
// (random access), until hits bring the count down; the count saturates.
constexpr unsigned int MMAP_LOTSAMISS = 100;
constexpr unsigned int MMAP_LOTSAMISS_CAP = 1000;

// After a read error the file's window shrinks: readahead over a bad
// area would only meet more errors.
void shrink_readahead_size_eio(struct file_ra_state *ra) { ra->ra_pages /= 4; }

inline struct page *page_cache_alloc_cold(struct address_space *mapping)
{
    return alloc_pages(mapping_gfp_mask(mapping) | GFP_CACHE_COLD, 0);
}

// The buffered read loop: copies from the cache into `iter`, reading the
// pages that are not up to date; `written` counts what a direct read
// already delivered.
ssize_t do_generic_file_read(struct file *filp, loff_t *ppos, struct iov_iter *iter, ssize_t written)
{
    struct address_space *mapping = filp->f_mapping;
    struct inode *inode = mapping->host;
    struct file_ra_state *ra = &filp->f_ra;
    pgoff_t index = (pgoff_t)(*ppos >> PAGE_SHIFT);
    pgoff_t prev_index = (pgoff_t)(ra->prev_pos >> PAGE_SHIFT);
    unsigned int prev_offset = (unsigned int)(ra->prev_pos & (PAGE_SIZE - 1));
    pgoff_t last_index = (pgoff_t)((*ppos + (loff_t)iov_iter_count(iter) + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long offset = (unsigned long)(*ppos & (PAGE_SIZE - 1));
    int error = 0;

    for (;;) {
        struct page *page;
        pgoff_t end_index;
        loff_t isize;
        unsigned long nr, ret;

        cond_resched();
        // A large read (of a sparse file, say) is no reason to outlive a kill.
        if (fatal_signal_pending(current)) {
            error = -EINTR;
            goto out;
        }
    find_page:
        page = find_get_page(mapping, index);
        if (!page) {
            page_cache_sync_readahead(mapping, ra, filp, index, last_index - index);
            page = find_get_page(mapping, index);
            if (!page)
                goto no_cached_page;
        }
        if (PageReadahead(page))
            page_cache_async_readahead(mapping, ra, filp, page, index, last_index - index);
        if (!PageUptodate(page)) {
            if (inode->i_blkbits == PAGE_SHIFT || !mapping->a_ops->is_partially_uptodate)
                goto page_not_up_to_date;
            if (!trylock_page(page))
                goto page_not_up_to_date;
            if (!page->mapping)
                goto page_not_up_to_date_locked;
            if (!mapping->a_ops->is_partially_uptodate(page, offset, iov_iter_count(iter)))
                goto page_not_up_to_date_locked;
            unlock_page(page);
        }
    page_ok:
        // The size is read after the page: a truncation that raced with
        // us has either removed the page or left it within the size.
        isize = i_size_read(inode);
        end_index = (pgoff_t)((isize - 1) >> PAGE_SHIFT);
        if (!isize || index > end_index) {
            put_page(page);
            goto out;
        }
        nr = PAGE_SIZE;
        if (index == end_index) {
            nr = (unsigned long)((isize - 1) & (PAGE_SIZE - 1)) + 1;
            if (nr <= offset) {
                put_page(page);
                goto out;
            }
        }
        nr -= offset;
        // A reader that reads one page in pieces marks it accessed once.
        if (prev_index != index || offset != prev_offset)
            mark_page_accessed(page);
        prev_index = index;
        ret = copy_page_to_iter(page, offset, nr, iter);
        offset += ret;
        index += offset >> PAGE_SHIFT;
        offset &= PAGE_SIZE - 1;
        prev_offset = (unsigned int)offset;
        put_page(page);
        written += (ssize_t)ret;
        if (!iov_iter_count(iter))
            goto out;
        if (ret < nr) {
            error = -EFAULT;
            goto out;
        }
        continue;

    page_not_up_to_date:
        error = lock_page_killable(page);
        if (error)
            goto readpage_error;
    page_not_up_to_date_locked:
        if (!page->mapping) { // truncated while we waited
            unlock_page(page);
            put_page(page);
            continue;
        }
        if (PageUptodate(page)) {
            unlock_page(page);
            goto page_ok;
        }
    readpage:
        ClearPageError(page);
        error = mapping->a_ops->readpage(filp, page);
        if (error) {
            if (error == AOP_TRUNCATED_PAGE) {
                put_page(page);
                error = 0;
                goto find_page;
            }
            goto readpage_error;
        }
        if (!PageUptodate(page)) {
            error = lock_page_killable(page); // read completion unlocks it
            if (error)
                goto readpage_error;
            if (!PageUptodate(page)) {
                if (!page->mapping) {
                    unlock_page(page);
                    put_page(page);
                    goto find_page;
                }
                unlock_page(page);
                shrink_readahead_size_eio(ra);
                error = -EIO;
                goto readpage_error;
            }
            unlock_page(page);
        }
        goto page_ok;

    readpage_error:
        put_page(page);
        goto out;

    no_cached_page:
        page = page_cache_alloc_cold(mapping);
        if (!page) {
            error = -ENOMEM;
            goto out;
        }
        error = add_to_page_cache_lru(page, mapping, index, GFP_KERNEL_CTX);
        if (error) {
            put_page(page);
            if (error == -EEXIST) {
                error = 0;
                goto find_page;
            }
            goto out;
        }
        goto readpage;
    }

out:
    ra->prev_pos = ((loff_t)prev_index << PAGE_SHIFT) | prev_offset;
    *ppos = ((loff_t)index << PAGE_SHIFT) + (loff_t)offset;
    file_accessed(filp);
    return written ? written : error;
}

// ---- mmap read-around

void do_sync_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                            pgoff_t offset)
{
    struct address_space *mapping = file->f_mapping;
    if (vma->vm_flags & VMA_RANDOM_HINT)
        return;
    if (!ra->ra_pages)
        return;
    if (vma->vm_flags & VMA_SEQ_HINT) {
        page_cache_sync_readahead(mapping, ra, file, offset, ra->ra_pages);
        return;
    }
    if (ra->mmap_miss < MMAP_LOTSAMISS_CAP)
        ra->mmap_miss++;
    // Misses pile up only under random access: then reading around the
    // fault reads what will not be used.
    if (ra->mmap_miss > MMAP_LOTSAMISS)
        return;
    unsigned int ra_pages = (unsigned int)max_sane_readahead(ra->ra_pages);
    ra->start = offset > ra_pages / 2 ? offset - ra_pages / 2 : 0;
    ra->size = ra_pages;
    ra->async_size = ra_pages / 4;
    ra_submit(ra, mapping, file);
}

void do_async_mmap_readahead(struct vm_area_struct *vma, struct file_ra_state *ra, struct file *file,
                             struct page *page, pgoff_t offset)
{
    if (vma->vm_flags & VMA_RANDOM_HINT)
        return;
    if (ra->mmap_miss > 0)
        ra->mmap_miss--;
    if (PageReadahead(page))
        page_cache_async_readahead(file->f_mapping, ra, file, page, offset, ra->ra_pages);
}

// Reads one page of a fault into the cache: 0 (also when another task
// was first), or the error.
int page_cache_read(struct file *file, pgoff_t offset)
{
    struct address_space *mapping = file->f_mapping;
    int ret;
    do {
        struct page *page = page_cache_alloc_cold(mapping);
        if (!page)
            return -ENOMEM;
        ret = add_to_page_cache_lru(page, mapping, offset, GFP_KERNEL_CTX);
        if (ret == 0)
            ret = mapping->a_ops->readpage(file, page);
        else if (ret == -EEXIST)
            ret = 0;
        put_page(page);
    } while (ret == AOP_TRUNCATED_PAGE);
    return ret;
}

struct page *wait_on_page_read(struct page *page)
{
    if (!IS_ERR(page)) {
        wait_on_page_locked(page);
        if (!PageUptodate(page)) {
            put_page(page);
            page = (struct page *)ERR_PTR(-EIO);
        }
    }
    return page;
}

struct page *__read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                               void *data, gfp_t gfp)
{
    struct page *page;
    int err;
repeat:
    page = find_get_page(mapping, index);
    if (!page) {
        page = alloc_pages(gfp | GFP_CACHE_COLD, 0);
        if (!page)
            return (struct page *)ERR_PTR(-ENOMEM);
        err = add_to_page_cache_lru(page, mapping, index, gfp);
        if (err) {
            put_page(page);
            if (err == -EEXIST)
                goto repeat;
            return (struct page *)ERR_PTR(err);
        }
        err = filler(data, page);
        if (err < 0) {
            put_page(page);
            page = (struct page *)ERR_PTR(err);
        } else {
            page = wait_on_page_read(page);
        }
    }
    return page;
}

struct page *do_read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                                void *data, gfp_t gfp)
{
    struct page *page;
    int err;
retry:
    page = __read_cache_page(mapping, index, filler, data, gfp);
    if (IS_ERR(page))
        return page;
    if (PageUptodate(page))
        goto out;
    lock_page(page);
    if (!page->mapping) {
        unlock_page(page);
        put_page(page);
        goto retry;
    }
    if (PageUptodate(page)) {
        unlock_page(page);
        goto out;
    }
    err = filler(data, page);
    if (err < 0) {
        put_page(page);
        return (struct page *)ERR_PTR(err);
    }
    page = wait_on_page_read(page);
    if (IS_ERR(page))
        return page;
out:
    mark_page_accessed(page);
    return page;
}

int readpage_filler(void *data, struct page *page)
{
    return page->mapping->a_ops->readpage((struct file *)data, page);
}

} // namespace

extern "C" {

ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    struct file *file = iocb->ki_filp;
    ssize_t retval = 0;
    loff_t *ppos = &iocb->ki_pos;
    loff_t pos = *ppos;

    if (file->f_flags & O_DIRECT) {
        struct address_space *mapping = file->f_mapping;
        struct inode *inode = mapping->host;
        size_t count = iov_iter_count(iter);
        if (!count)
            goto out; // no access-time update
        loff_t size = i_size_read(inode);
        retval = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)count - 1);
        if (!retval) {
            struct iov_iter data = *iter;
            retval = mapping->a_ops->direct_IO(READ, iocb, &data, pos);
        }
        if (retval > 0) {
            *ppos = pos + retval;
            iov_iter_advance(iter, (size_t)retval);
        }
        // Done unless a short direct read left bytes the cache can give
        // (a hole, or a file system that reads some ranges only that way).
        if (retval < 0 || !iov_iter_count(iter) || *ppos >= size) {
            file_accessed(file);
            goto out;
        }
    }
    retval = do_generic_file_read(file, ppos, iter, retval);
out:
    return retval;
}

ssize_t generic_perform_write(struct file *file, struct iov_iter *i, loff_t pos)
{
    struct address_space *mapping = file->f_mapping;
    const struct address_space_operations *a_ops = mapping->a_ops;
    long status = 0;
    ssize_t written = 0;
    unsigned int flags = 0;

    // Data from kernel memory cannot fault: the copy is never short.
    if (get_fs().seg == KERNEL_DS.seg)
        flags |= AOP_BEGIN_UNINTERRUPTIBLE;

    do {
        struct page *page;
        unsigned long offset = (unsigned long)(pos & (PAGE_SIZE - 1));
        unsigned long bytes = lesser<unsigned long>(PAGE_SIZE - offset, iov_iter_count(i));
        size_t copied;
        void *fsdata;

    again:
        // Fault the source in first: the copy below runs with faults off
        // while the page is locked, and a fault on this very page (a
        // mapping of the file as the source) would deadlock.
        if (iov_iter_fault_in_readable(i, bytes)) {
            status = -EFAULT;
            break;
        }
        status = a_ops->write_begin(file, mapping, pos, (unsigned)bytes, flags, &page, &fsdata);
        if (status < 0)
            break;
        pagefault_disable();
        copied = iov_iter_copy_from_user_atomic(page, i, offset, bytes);
        pagefault_enable();
        status = a_ops->write_end(file, mapping, pos, (unsigned)bytes, (unsigned)copied, page, fsdata);
        if (status < 0)
            break;
        copied = (size_t)status;
        cond_resched();
        iov_iter_advance(i, copied);
        if (copied == 0) {
            // The source went away under us; retry with what one segment
            // holds, so the next fault-in covers exactly the copy.  A
            // killed writer stops here too, or it could retry for ever.
            if (fatal_signal_pending(current)) {
                status = -EINTR;
                break;
            }
            bytes = lesser<unsigned long>(PAGE_SIZE - offset, iov_iter_single_seg_count(i));
            goto again;
        }
        pos += (loff_t)copied;
        written += (ssize_t)copied;
        balance_dirty_pages_ratelimited(mapping);
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
    } while (iov_iter_count(i));

    return written ? written : status;
}

int generic_write_checks(struct file *file, loff_t *pos, size_t *count, int isblk)
{
    struct inode *inode = file->f_mapping->host;
    unsigned long limit = rlimit(RLIMIT_FSIZE);

    if (*pos < 0)
        return -EINVAL;
    if (!isblk) {
        if (file->f_flags & O_APPEND)
            *pos = i_size_read(inode);
        if (limit != RLIM_INFINITY) {
            if (*pos >= (loff_t)limit) {
                send_sig(SIGXFSZ, current, 0);
                return -EFBIG;
            }
            if (*count > (size_t)((loff_t)limit - *pos))
                *count = (size_t)((loff_t)limit - *pos);
        }
    }
    if (*pos + (loff_t)*count > MAX_NON_LFS && !(file->f_flags & O_LARGEFILE)) {
        if (*pos >= MAX_NON_LFS)
            return -EFBIG;
        if (*count > (size_t)(MAX_NON_LFS - *pos))
            *count = (size_t)(MAX_NON_LFS - *pos);
    }
    if (!isblk) {
        loff_t maxbytes = inode->i_sb->s_maxbytes;
        if (*pos >= maxbytes) {
            if (*count || *pos > maxbytes)
                return -EFBIG;
            // A zero-length write at exactly the limit is no error.
        }
        if (*pos + (loff_t)*count > maxbytes)
            *count = (size_t)(maxbytes - *pos);
    } else {
        // A device has no holes to grow into: a write stops at its end.
        loff_t isize = i_size_read(inode);
        if (*pos >= isize) {
            if (*count || *pos > isize)
                return -ENOSPC;
        }
        if (*pos + (loff_t)*count > isize)
            *count = (size_t)(isize - *pos);
    }
    return 0;
}

ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from, loff_t pos)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    ssize_t written;
    size_t write_len = iov_iter_count(from);
    pgoff_t end = (pgoff_t)((pos + (loff_t)write_len - 1) >> PAGE_SHIFT);

    written = filemap_write_and_wait_range(mapping, pos, pos + (loff_t)write_len - 1);
    if (written)
        goto out;
    // Drop the cached copy of the range, so that later reads see what
    // goes to the device; a page that will not go makes the caller take
    // the buffered way for all of it.
    if (mapping->nrpages) {
        written = invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), end);
        if (written) {
            if (written == -EBUSY)
                return 0;
            goto out;
        }
    }
    {
        struct iov_iter data = *from;
        written = mapping->a_ops->direct_IO(WRITE, iocb, &data, pos);
    }
    // Readahead or a fault may have brought pages in meanwhile.
    if (mapping->nrpages)
        invalidate_inode_pages2_range(mapping, (pgoff_t)(pos >> PAGE_SHIFT), end);
    if (written > 0) {
        pos += written;
        iov_iter_advance(from, (size_t)written);
        if (pos > i_size_read(inode) && !S_ISBLK(inode->i_mode)) {
            i_size_write(inode, pos);
            mark_inode_dirty(inode);
        }
        iocb->ki_pos = pos;
    }
out:
    return written;
}

ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct address_space *mapping = file->f_mapping;
    struct inode *inode = mapping->host;
    loff_t pos = iocb->ki_pos;
    ssize_t written = 0;
    ssize_t err;
    ssize_t status;
    size_t count = iov_iter_count(from);

    err = generic_write_checks(file, &pos, &count, S_ISBLK(inode->i_mode));
    if (err)
        goto out;
    if (count == 0)
        goto out;
    if (iov_iter_count(from) > count) // the checks shortened it
        from->count = count;

    err = file_remove_suid(file);
    if (err)
        goto out;
    err = file_update_time(file);
    if (err)
        goto out;

    if (file->f_flags & O_DIRECT) {
        written = generic_file_direct_write(iocb, from, pos);
        if (written < 0 || !iov_iter_count(from))
            goto out;
        pos += written;
        status = generic_perform_write(file, from, pos);
        if (status < 0) {
            err = status;
            goto out;
        }
        // The buffered part goes to the device now and leaves the cache,
        // as a direct write would have done with it.
        loff_t endbyte = pos + status - 1;
        err = filemap_write_and_wait_range(mapping, pos, endbyte);
        if (err == 0) {
            iocb->ki_pos = endbyte + 1;
            written += status;
            invalidate_mapping_pages(mapping, (pgoff_t)(pos >> PAGE_SHIFT), (pgoff_t)(endbyte >> PAGE_SHIFT));
        }
        // Otherwise only the direct bytes are reported.
    } else {
        written = generic_perform_write(file, from, pos);
        if (written > 0)
            iocb->ki_pos = pos + written;
    }
out:
    return written ? written : err;
}

ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *inode = file->f_mapping->host;
    ssize_t ret;

    mutex_lock(&inode->i_mutex);
    ret = __generic_file_write_iter(iocb, from);
    mutex_unlock(&inode->i_mutex);

    bool sync = (file->f_flags & O_DSYNC) || (inode->i_sb->s_flags & MOUNT_SYNCHRONOUS) ||
                (inode->i_flags & IFL_SYNC);
    if (ret > 0 && sync) {
        int err = vfs_fsync_range(file, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                  (file->f_flags & __O_SYNC) ? 0 : 1);
        if (err < 0)
            ret = err;
    }
    return ret;
}

// ---- Memory mapping

int filemap_fault(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    int error;
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    struct file_ra_state *ra = &file->f_ra;
    struct inode *inode = mapping->host;
    pgoff_t offset = vmf->pgoff;
    struct page *page;
    pgoff_t size;
    int ret = 0;

    size = size_in_pages(inode);
    if (offset >= size)
        return FAULT_RES_SIGBUS;

    page = find_get_page(mapping, offset);
    if (page && !(vmf->flags & FLT_TRIED)) {
        do_async_mmap_readahead(vma, ra, file, page, offset);
    } else if (!page) {
        do_sync_mmap_readahead(vma, ra, file, offset);
        count_vm_event(PGMAJFAULT);
        mem_cgroup_count_vm_event(vma->vm_mm, PGMAJFAULT);
        ret = FAULT_RES_MAJOR;
    retry_find:
        page = find_get_page(mapping, offset);
        if (!page)
            goto no_cached_page;
    }

    if (!lock_page_or_retry(page, vma->vm_mm, vmf->flags)) {
        put_page(page);
        return ret | FAULT_RES_RETRY;
    }
    if (page->mapping != mapping) { // truncated meanwhile
        unlock_page(page);
        put_page(page);
        goto retry_find;
    }
    BUG_ON(page->index != offset);

    if (!PageUptodate(page))
        goto page_not_uptodate;

    // The size again, now that the page is locked: a truncation that ran
    // meanwhile has either taken the page or left it inside the file.
    size = size_in_pages(inode);
    if (offset >= size) {
        unlock_page(page);
        put_page(page);
        return FAULT_RES_SIGBUS;
    }
    vmf->page = page;
    return ret | FAULT_RES_LOCKED;

no_cached_page:
    error = page_cache_read(file, offset);
    if (error >= 0)
        goto retry_find;
    if (error == -ENOMEM)
        return FAULT_RES_OOM;
    return FAULT_RES_SIGBUS;

page_not_uptodate:
    // One synchronous read; a page that still is not up to date after it
    // is an I/O error.
    ClearPageError(page);
    error = mapping->a_ops->readpage(file, page);
    if (!error) {
        wait_on_page_locked(page);
        if (!PageUptodate(page))
            error = -EIO;
    }
    put_page(page);
    if (!error || error == AOP_TRUNCATED_PAGE)
        goto retry_find;
    shrink_readahead_size_eio(ra);
    return FAULT_RES_SIGBUS;
}

void filemap_map_pages(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct radix_tree_iter iter;
    void **slot;
    struct file *file = vma->vm_file;
    struct address_space *mapping = file->f_mapping;
    loff_t size;
    struct page *page;
    unsigned long address = (unsigned long)vmf->virtual_address;
    unsigned long addr;
    pte_t *pte;

    rcu_read_lock();
    radix_tree_for_each_slot(slot, &mapping->page_tree, &iter, (u32)vmf->pgoff) {
        if (iter.index > vmf->max_pgoff)
            break;
        page = slot_get_page(slot);
        if (!page)
            goto next;
        if (entry_is_retry(page))
            break;
        if (entry_is_exceptional(page))
            goto next;
        if (!PageUptodate(page) || PageReadahead(page) || PageHWPoison(page))
            goto skip;
        if (!trylock_page(page))
            goto skip;
        if (page->mapping != mapping || !PageUptodate(page))
            goto unlock;
        size = (i_size_read(mapping->host) + PAGE_SIZE - 1) >> PAGE_SHIFT;
        if (page->index >= (pgoff_t)size)
            goto unlock;
        pte = vmf->pte + (page->index - vmf->pgoff);
        if (!pte_none(*pte))
            goto unlock;
        if (file->f_ra.mmap_miss > 0)
            file->f_ra.mmap_miss--;
        addr = address + (page->index - vmf->pgoff) * PAGE_SIZE;
        do_set_pte(vma, addr, page, pte, false, false);
        unlock_page(page); // the reference stays with the mapping
        goto next;
    unlock:
        unlock_page(page);
    skip:
        put_page(page);
    next:
        if (iter.index == vmf->max_pgoff)
            break;
    }
    rcu_read_unlock();
}

int filemap_page_mkwrite(struct vm_area_struct *vma, struct vm_fault *vmf)
{
    struct page *page = vmf->page;
    struct inode *inode = file_inode(vma->vm_file);
    int ret = FAULT_RES_LOCKED;

    sb_start_pagefault(inode->i_sb);
    vma_file_update_time(vma);
    lock_page(page);
    if (page->mapping != inode->i_mapping) {
        unlock_page(page);
        ret = FAULT_RES_NOPAGE;
        goto out;
    }
    // Dirty it now, under the lock: a write-out between here and the
    // caller's own dirtying would otherwise leave a writable clean page.
    set_page_dirty(page);
    wait_for_stable_page(page);
out:
    sb_end_pagefault(inode->i_sb);
    return ret;
}

// Binds each page of [addr, addr + size) to file offset pgoff onwards: a
// mapped page leaves (its dirty bit kept in the page), and a non-present
// file entry holding the offset takes its place until a fault maps it.
int generic_file_remap_pages(struct vm_area_struct *vma, unsigned long addr, unsigned long size,
                             unsigned long pgoff)
{
    struct mm_struct *mm = vma->vm_mm;
    for (unsigned long end = addr + size; addr < end; addr += PAGE_SIZE, pgoff++) {
        spinlock_t *ptl;
        pte_t *pte = __get_locked_pte(mm, addr, &ptl);
        if (!pte)
            return -ENOMEM;
        pte_t old = *pte;
        if (pte_present(old)) {
            old = ptep_clear_flush(vma, addr, pte);
            struct page *page = vm_normal_page(vma, addr, old);
            if (page) {
                if (pte_dirty(old))
                    set_page_dirty(page);
                // The high-water mark must see the page before it goes.
                if (mm->hiwater_rss < get_mm_rss(mm))
                    mm->hiwater_rss = get_mm_rss(mm);
                dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
                page_remove_rmap(page);
                put_page(page);
            }
        } else if (!pte_none(old) && !pte_file(old)) {
            swp_entry_t entry = pte_to_swp_entry(old);
            if (is_migration_entry(entry)) {
                struct page *page = migration_entry_to_page(entry);
                dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
            } else {
                // A shared file area holds no anonymous page, so no slot
                // of a swap area can be named here.
                print_bad_pte(vma, addr, old, nullptr);
            }
            pte_clear_at(mm, addr, pte);
        }
        set_pte_at(mm, addr, pte, pgoff_to_pte(pgoff));
        pte_unmap_unlock(pte, ptl);
    }
    return 0;
}

const struct vm_operations_struct generic_file_vm_ops = {
    .open = nullptr,
    .close = nullptr,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
    .access = nullptr,
    .name = nullptr,
    .remap_pages = generic_file_remap_pages,
};

int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    struct address_space *mapping = file->f_mapping;
    if (!mapping->a_ops->readpage)
        return -ENOEXEC;
    file_accessed(file);
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma)
{
    if ((vma->vm_flags & VMA_SHARED) && (vma->vm_flags & VMA_MAY_WRITE))
        return -EINVAL;
    return generic_file_mmap(file, vma);
}

struct page *read_cache_page(struct address_space *mapping, pgoff_t index, int (*filler)(void *, struct page *),
                             void *data)
{
    return do_read_cache_page(mapping, index, filler, data, mapping_gfp_mask(mapping));
}

struct page *read_cache_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp)
{
    return do_read_cache_page(mapping, index, readpage_filler, nullptr, gfp);
}

struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
    int fgp_flags = PCG_LOCK | PCG_ACCESSED | PCG_WRITE | PCG_CREATE;
    if (flags & AOP_BEGIN_NOFS)
        fgp_flags |= PCG_NOFS;
    struct page *page = pagecache_get_page(mapping, index, fgp_flags, mapping_gfp_mask(mapping), GFP_KERNEL_CTX);
    if (page)
        wait_for_stable_page(page);
    return page;
}

} // extern "C"
