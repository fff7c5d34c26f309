// Page migration.  One page moves in three steps: every mapping becomes a
// migration entry (the reverse map's unmap), the cache slot switches to
// the target while the old page's count is frozen at zero (so lock-free
// cache lookups retry), and the data and flags are copied; then the
// migration entries become mappings of the target.  The old page stays
// locked from the first step to the last, which is what faulting tasks
// wait on.
//
// Lock order as everywhere in the VM: page lock -> mapping tree_lock
// (interrupts off); the reverse-map walks take the anon_vma / i_mmap
// locks and then page-table locks.
#include <climits>

#include <tovix/balloon_compaction.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/hugetlb.h>
#include <tovix/migrate.h>
#include <tovix/ksm.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmstat.h>
#include <tovix/writeback.h>

#include "internal.h"

// Task flag: this task may write to swap although it is not reclaiming.
constexpr unsigned int TSK_SWAPWRITE = 0x00800000;

namespace {

// Private data of either kind (buffers, or a filesystem's second word).
inline bool page_has_private(const struct page *page) { return PagePrivate(page) || PagePrivate2(page); }

// A merged page (same-page merging) carries both mapping flags.
inline void dec_isolated(struct page *page)
{
    dec_zone_page_state(page, (enum zone_stat_item)(NR_ISOLATED_ANON + page_is_file_cache(page)));
}

// The slot index of a cache page: its offset in the file, or its swap
// offset in the swap cache.
inline u32 cache_index(struct page *page)
{
    if (PageSwapCache(page))
        return (u32)swp_offset(swp_entry_t{page_private(page)});
    return (u32)page->index;
}

} // namespace

extern "C" {

int migrate_prep(void)
{
    lru_add_drain_all();
    return 0;
}

int migrate_prep_local(void)
{
    lru_add_drain();
    return 0;
}

void putback_movable_pages(struct list_head *l)
{
    struct page *page, *page2;
    list_for_each_entry_safe(page, page2, l, lru)
    {
        if (unlikely(PageHuge(page))) {
            putback_active_hugepage(page);
            continue;
        }
        list_del(&page->lru);
        dec_isolated(page);
        if (unlikely(isolated_balloon_page(page)))
            balloon_page_putback(page);
        else
            putback_lru_page(page);
    }
}

} // extern "C"

// ---- Restoring mappings

namespace {

// One area: if the entry at the page's address there is a migration
// entry for old, map new instead.
int remove_migration_pte(struct page *newpage, struct vm_area_struct *vma, unsigned long addr, void *old_)
{
    struct page *old = (struct page *)old_;
    struct mm_struct *mm = vma->vm_mm;
    pmd_t *pmd = mm_find_pmd(mm, addr);
    if (!pmd)
        return RMAP_WALK_AGAIN;
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    pte_t pte = *ptep;
    if (!is_swap_pte(pte))
        goto unlock;
    {
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (!is_migration_entry(entry) || migration_entry_to_page(entry) != old)
            goto unlock;
        get_page(newpage);
        pte = pte_mkold(mk_pte(newpage, vma->vm_page_prot));
        if (is_write_migration_entry(entry) && (vma->vm_flags & VMA_WRITE))
            pte = pte_mkwrite(pte);
        set_pte_at(mm, addr, ptep, pte);
        if (PageAnon(newpage))
            page_add_anon_rmap(newpage, vma, addr);
        else
            page_add_file_rmap(newpage);
    }
unlock:
    pte_unmap_unlock(ptep, ptl);
    return RMAP_WALK_AGAIN;
}

} // namespace

extern "C" {

void remove_migration_ptes(struct page *old, struct page *newpage)
{
    struct rmap_walk_control rwc = {};
    rwc.rmap_one = remove_migration_pte;
    rwc.arg = old;
    rmap_walk(newpage, &rwc);
}

void __migration_entry_wait(struct mm_struct *, pte_t *ptep, spinlock_t *ptl)
{
    spin_lock(ptl);
    pte_t pte = *ptep;
    if (!is_swap_pte(pte))
        goto out;
    {
        swp_entry_t entry = pte_to_swp_entry(pte);
        if (!is_migration_entry(entry))
            goto out;
        struct page *page = migration_entry_to_page(entry);
        // A count of 0: the move is finishing; the fault simply retries.
        if (!atomic_inc_not_zero(&page->_count))
            goto out;
        pte_unmap_unlock(ptep, ptl);
        wait_on_page_locked(page);
        put_page(page);
        return;
    }
out:
    pte_unmap_unlock(ptep, ptl);
}

void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address)
{
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    pte_t *ptep = pte_offset_map(pmd, address);
    __migration_entry_wait(mm, ptep, ptl);
}

void migration_entry_wait_huge(struct vm_area_struct *, struct mm_struct *mm, pte_t *pte)
{
    // Huge entries are guarded by the address space's page_table_lock.
    __migration_entry_wait(mm, pte, &mm->page_table_lock);
}

// ---- Switching the cache slot

int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
                              struct buffer_head *head, enum migrate_mode mode, int extra_count)
{
    if (!mapping) {
        // An anonymous page outside the swap cache: only the isolation's
        // reference may remain.
        if (page_count(page) != 1 + extra_count)
            return -EAGAIN;
        return MIGRATEPAGE_SUCCESS;
    }
    spin_lock_irq(&mapping->tree_lock);
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, cache_index(page));
    int expected_count = 2 + extra_count + (page_has_private(page) ? 1 : 0);
    if (page_count(page) != expected_count || !pslot || *pslot != page) {
        spin_unlock_irq(&mapping->tree_lock);
        return -EAGAIN;
    }
    // From here lock-free lookups see a count of 0 and retry.
    if (atomic_cmpxchg(&page->_count, expected_count, 0) != expected_count) {
        spin_unlock_irq(&mapping->tree_lock);
        return -EAGAIN;
    }
    // Asynchronous moves never wait for buffer locks.
    if (mode == MIGRATE_ASYNC && head) {
        struct buffer_head *bh = head;
        struct buffer_head *failed = nullptr;
        do {
            get_bh(bh);
            if (!trylock_buffer(bh)) {
                put_bh(bh);
                failed = bh;
                break;
            }
            bh = bh->b_this_page;
        } while (bh != head);
        if (failed) {
            for (bh = head; bh != failed; bh = bh->b_this_page) {
                unlock_buffer(bh);
                put_bh(bh);
            }
            set_page_count(page, expected_count);
            spin_unlock_irq(&mapping->tree_lock);
            return -EAGAIN;
        }
    }
    get_page(newpage); // the cache's reference
    if (PageSwapCache(page)) {
        SetPageSwapCache(newpage);
        set_page_private(newpage, page_private(page));
    }
    rcu_assign_pointer(*pslot, (void *)newpage);
    // The old page keeps the references of everyone but the cache.
    set_page_count(page, expected_count - 1);

    // The slot moved between zones: the counts follow it.
    __dec_zone_page_state(page, NR_FILE_PAGES);
    __inc_zone_page_state(newpage, NR_FILE_PAGES);
    if (!PageSwapCache(page) && PageSwapBacked(page)) {
        __dec_zone_page_state(page, NR_SHMEM);
        __inc_zone_page_state(newpage, NR_SHMEM);
    }
    spin_unlock_irq(&mapping->tree_lock);
    return MIGRATEPAGE_SUCCESS;
}

int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page)
{
    if (!mapping) {
        if (page_count(page) != 1)
            return -EAGAIN;
        return MIGRATEPAGE_SUCCESS;
    }
    spin_lock_irq(&mapping->tree_lock);
    void **pslot = radix_tree_lookup_slot(&mapping->page_tree, (u32)page->index);
    int expected_count = 2 + (page_has_private(page) ? 1 : 0);
    if (page_count(page) != expected_count || !pslot || *pslot != page ||
        atomic_cmpxchg(&page->_count, expected_count, 0) != expected_count) {
        spin_unlock_irq(&mapping->tree_lock);
        return -EAGAIN;
    }
    get_page(newpage);
    rcu_assign_pointer(*pslot, (void *)newpage);
    set_page_count(page, expected_count - 1);
    spin_unlock_irq(&mapping->tree_lock);
    return MIGRATEPAGE_SUCCESS;
}

// ---- Copying

void migrate_page_copy(struct page *newpage, struct page *page)
{
    if (PageHead(page)) {
        unsigned long nr = 1UL << compound_order(page);
        for (unsigned long i = 0; i < nr; i++) {
            cond_resched();
            // Beyond one buddy block the page structs need not be
            // contiguous: go by frame number.
            struct page *dst = nr > MAX_ORDER_NR_PAGES ? pfn_to_page(page_to_pfn(newpage) + i) : newpage + i;
            struct page *src = nr > MAX_ORDER_NR_PAGES ? pfn_to_page(page_to_pfn(page) + i) : page + i;
            copy_highpage(dst, src);
        }
    } else {
        copy_highpage(newpage, page);
    }

    if (PageError(page))
        SetPageError(newpage);
    if (PageReferenced(page))
        SetPageReferenced(newpage);
    if (PageUptodate(page))
        SetPageUptodate(newpage);
    if (TestClearPageActive(page)) {
        SetPageActive(newpage);
    } else if (TestClearPageUnevictable(page)) {
        SetPageUnevictable(newpage);
    }
    if (PageChecked(page))
        SetPageChecked(newpage);
    if (PageMappedToDisk(page))
        SetPageMappedToDisk(newpage);

    if (PageDirty(page)) {
        clear_page_dirty_for_io(page);
        // Swap-backed pages keep their dirt in the flag alone; file pages
        // go through the accounting again on the new page.
        if (PageSwapBacked(page))
            SetPageDirty(newpage);
        else
            __set_page_dirty_nobuffers(newpage);
    }

    if (TestClearPageMlocked(page)) {
        unsigned long flags;
        local_irq_save(flags);
        __dec_zone_page_state(page, NR_MLOCK);
        SetPageMlocked(newpage);
        __inc_zone_page_state(newpage, NR_MLOCK);
        local_irq_restore(flags);
    }

    ksm_migrate_page(newpage, page);
    ClearPageSwapCache(page);
    ClearPagePrivate(page);
    set_page_private(page, 0);

    if (PageWriteback(newpage))
        end_page_writeback(newpage);
}

int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode)
{
    BUG_ON(PageWriteback(page));
    int rc = migrate_page_move_mapping(mapping, newpage, page, nullptr, mode, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    migrate_page_copy(newpage, page);
    return MIGRATEPAGE_SUCCESS;
}

} // extern "C"

namespace {

// Synchronous modes lock every buffer; the asynchronous one only tries,
// and gives back what it took on the first miss.
bool buffer_migrate_lock_buffers(struct buffer_head *head, enum migrate_mode mode)
{
    struct buffer_head *bh = head;
    if (mode != MIGRATE_ASYNC) {
        do {
            get_bh(bh);
            lock_buffer(bh);
            bh = bh->b_this_page;
        } while (bh != head);
        return true;
    }
    do {
        get_bh(bh);
        if (!trylock_buffer(bh)) {
            put_bh(bh);
            for (struct buffer_head *b = head; b != bh; b = b->b_this_page) {
                unlock_buffer(b);
                put_bh(b);
            }
            return false;
        }
        bh = bh->b_this_page;
    } while (bh != head);
    return true;
}

} // namespace

extern "C" {

int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                        enum migrate_mode mode)
{
    if (!page_has_buffers(page))
        return migrate_page(mapping, newpage, page, mode);
    struct buffer_head *head = page_buffers(page);
    int rc = migrate_page_move_mapping(mapping, newpage, page, head, mode, 0);
    if (rc != MIGRATEPAGE_SUCCESS)
        return rc;
    // The asynchronous switch already holds the buffers locked.
    if (mode != MIGRATE_ASYNC)
        BUG_ON(!buffer_migrate_lock_buffers(head, mode));

    ClearPagePrivate(page);
    set_page_private(newpage, page_private(page));
    set_page_private(page, 0);
    put_page(page);
    get_page(newpage);

    struct buffer_head *bh = head;
    do {
        set_bh_page(bh, newpage, (unsigned long)bh_offset(bh));
        bh = bh->b_this_page;
    } while (bh != head);
    SetPagePrivate(newpage);

    migrate_page_copy(newpage, page);

    bh = head;
    do {
        unlock_buffer(bh);
        put_bh(bh);
        bh = bh->b_this_page;
    } while (bh != head);
    return MIGRATEPAGE_SUCCESS;
}

} // extern "C"

// ---- Moving one page

namespace {

// A dirty page of a mapping without migratepage, in synchronous mode:
// written out, and the move tried again later.
int writeout(struct address_space *mapping, struct page *page)
{
    if (!mapping->a_ops->writepage)
        return -EINVAL;
    if (!clear_page_dirty_for_io(page))
        return -EAGAIN; // someone else is cleaning it
    // The page goes to disk from its old place: put its mappings back.
    remove_migration_ptes(page, page);
    struct writeback_control wbc = {};
    wbc.sync_mode = WB_SYNC_NONE;
    wbc.nr_to_write = 1;
    wbc.range_start = 0;
    wbc.range_end = LLONG_MAX;
    wbc.for_reclaim = 1;
    int rc = mapping->a_ops->writepage(page, &wbc);
    if (rc != AOP_WRITEPAGE_ACTIVATE)
        lock_page(page); // writepage unlocked it
    return rc < 0 ? -EIO : -EAGAIN;
}

int fallback_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                          enum migrate_mode mode)
{
    if (PageDirty(page)) {
        if (mode != MIGRATE_SYNC)
            return -EBUSY;
        return writeout(mapping, page);
    }
    if (page_has_private(page) && !try_to_release_page(page, GFP_KERNEL_CTX))
        return -EAGAIN;
    return migrate_page(mapping, newpage, page, mode);
}

int move_to_new_page(struct page *newpage, struct page *page, int remap_swapcache, enum migrate_mode mode)
{
    // Nobody else can know the target yet.
    BUG_ON(!trylock_page(newpage));
    newpage->index = page->index;
    newpage->mapping = page->mapping;
    if (PageSwapBacked(page))
        SetPageSwapBacked(newpage);

    struct address_space *mapping = page_mapping(page);
    int rc;
    if (!mapping)
        rc = migrate_page(mapping, newpage, page, mode);
    else if (mapping->a_ops->migratepage)
        rc = mapping->a_ops->migratepage(mapping, newpage, page, mode);
    else
        rc = fallback_migrate_page(mapping, newpage, page, mode);

    if (rc != MIGRATEPAGE_SUCCESS) {
        newpage->mapping = nullptr;
    } else {
        if (remap_swapcache)
            remove_migration_ptes(page, newpage);
        page->mapping = nullptr;
    }
    unlock_page(newpage);
    return rc;
}

int __unmap_and_move(struct page *page, struct page *newpage, int force, enum migrate_mode mode)
{
    int rc = -EAGAIN;
    int remap_swapcache = 1;
    struct anon_vma *anon_vma = nullptr;
    struct mem_cgroup *memcg = nullptr;

    if (!trylock_page(page)) {
        if (!force || mode == MIGRATE_ASYNC)
            return rc;
        // Direct compaction runs in the allocation context: waiting for a
        // page lock there can wait on the allocation itself.
        if (current->flags & TSK_MEMALLOC)
            return rc;
        lock_page(page);
    }

    // The new page takes the old one's group charge for the move.
    mem_cgroup_prepare_migration(page, newpage, &memcg);

    if (PageWriteback(page)) {
        if (mode != MIGRATE_SYNC) {
            rc = -EBUSY;
            goto out_unlock;
        }
        if (!force)
            goto out_unlock;
        wait_on_page_writeback(page);
    }

    if (PageAnon(page) && !PageKsm(page)) {
        anon_vma = page_get_anon_vma(page);
        if (!anon_vma) {
            // Unmapped meanwhile and no longer tied to an anon_vma: only a
            // swap-cache page can still move, with nothing to remap.
            if (PageSwapCache(page))
                remap_swapcache = 0;
            else
                goto out_unlock;
        }
    }

    if (unlikely(isolated_balloon_page(page))) {
        rc = balloon_page_migrate(newpage, page, mode);
        goto out_unlock;
    }

    if (!page->mapping) {
        // Left over after truncation: try to drop its buffers, never move.
        if (page_has_private(page)) {
            try_to_release_page(page, GFP_KERNEL_CTX);
            goto out_drop_anon;
        }
    } else {
        try_to_unmap(page, (enum ttu_flags)(TTU_MIGRATION | TTU_IGNORE_MLOCK | TTU_IGNORE_ACCESS));
    }

    if (!page_mapped(page))
        rc = move_to_new_page(newpage, page, remap_swapcache, mode);

    if (rc && remap_swapcache)
        remove_migration_ptes(page, page);
out_drop_anon:
    if (anon_vma)
        put_anon_vma(anon_vma);
out_unlock:
    mem_cgroup_end_migration(memcg, page, newpage, rc == MIGRATEPAGE_SUCCESS);
    unlock_page(page);
    return rc;
}

int unmap_and_move(new_page_t get_new_page, free_page_t put_new_page, unsigned long private_, struct page *page,
                   int force, enum migrate_mode mode)
{
    int *result = nullptr;
    struct page *newpage = get_new_page(page, private_, &result);
    if (!newpage)
        return -ENOMEM;

    int rc = MIGRATEPAGE_SUCCESS;
    if (page_count(page) == 1) {
        // Freed while isolated: nothing left to move.
        goto out;
    }
    rc = __unmap_and_move(page, newpage, force, mode);
    if (unlikely(rc == MIGRATEPAGE_BALLOON_SUCCESS)) {
        // The driver listed the target in its balloon; the old page leaves
        // with both its references (the list's and the isolation's).
        dec_isolated(page);
        list_del(&page->lru);
        page->mapping = nullptr;
        put_page(page);
        __free_page(page);
        if (result)
            *result = 0;
        return MIGRATEPAGE_SUCCESS;
    }
out:
    if (rc != -EAGAIN) {
        list_del(&page->lru);
        dec_isolated(page);
        putback_lru_page(page);
    }
    if (rc != MIGRATEPAGE_SUCCESS && put_new_page) {
        ClearPageSwapBacked(newpage);
        put_new_page(newpage, private_);
    } else {
        putback_lru_page(newpage);
    }
    if (result)
        *result = rc ? rc : 0; // node 0
    return rc;
}

} // namespace

extern "C" {

int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
                  unsigned long private_, enum migrate_mode mode, int)
{
    int retry = 1;
    int nr_failed = 0;
    int nr_succeeded = 0;
    int rc = 0;
    const bool swapwrite = current->flags & TSK_SWAPWRITE;
    if (!swapwrite)
        current->flags |= TSK_SWAPWRITE;

    for (int pass = 0; pass < MIGRATE_PASSES && retry; pass++) {
        retry = 0;
        struct page *page, *page2;
        list_for_each_entry_safe(page, page2, from, lru)
        {
            cond_resched();
            if (PageHuge(page)) {
                // Huge pages do not move in this build.
                putback_active_hugepage(page);
                nr_failed++;
                continue;
            }
            rc = unmap_and_move(get_new_page, put_new_page, private_, page, pass > 2, mode);
            switch (rc) {
            case -ENOMEM:
                goto out;
            case -EAGAIN:
                retry++;
                break;
            case MIGRATEPAGE_SUCCESS:
                nr_succeeded++;
                break;
            default:
                nr_failed++;
                break;
            }
        }
    }
    rc = nr_failed + retry;
out:
    if (nr_succeeded)
        count_vm_events(PGMIGRATE_SUCCESS, nr_succeeded);
    if (nr_failed)
        count_vm_events(PGMIGRATE_FAIL, nr_failed);
    if (!swapwrite)
        current->flags &= ~TSK_SWAPWRITE;
    return rc;
}

} // extern "C"
