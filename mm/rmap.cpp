// The reverse map: anon_vma links through area creation, fork, split and
// exit; per-page map counts and owners; and the walks from one page to
// every user mapping of it.
//
// Lock order: mmap_sem -> a file mapping's i_mmap_mutex -> the anon_vma
// root's rwsem -> page_table_lock / page-table locks.  An anon_vma is
// found from a page without any lock (under RCU): its cache frees slab
// pages only after a grace period, so the memory stays an anon_vma while
// a reader holds RCU, and a reference is taken only when the count is not
// already zero.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/memcontrol.h>
#include <tovix/ksm.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/rcupdate.h>
#include <tovix/rmap.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>
#include <tovix/x86/tlbflush.h>

namespace {

struct kmem_cache *anon_vma_cachep;
struct kmem_cache *anon_vma_chain_cachep;

void anon_vma_ctor(void *data)
{
    struct anon_vma *anon_vma = (struct anon_vma *)data;
    init_rwsem(&anon_vma->rwsem);
    atomic_set(&anon_vma->refcount, 0);
    anon_vma->rb_root = RB_ROOT;
}

struct anon_vma *anon_vma_alloc()
{
    struct anon_vma *anon_vma = (struct anon_vma *)kmem_cache_alloc(anon_vma_cachep, GFP_KERNEL_CTX);
    if (anon_vma) {
        atomic_set(&anon_vma->refcount, 1);
        // A new tree's root is itself; a fork sets the parent's root.
        anon_vma->root = anon_vma;
    }
    return anon_vma;
}

void anon_vma_free(struct anon_vma *anon_vma)
{
    // A walker that found this anon_vma through a stale page pointer may
    // hold the root's lock (page_lock_anon_vma_read's try): let it go
    // before the memory can be reused.  Taking the lock as a barrier is
    // enough; it cannot be taken again through this anon_vma.
    if (anon_vma->root->rwsem.count != RWSEM_UNLOCKED_VALUE) {
        anon_vma_lock_write(anon_vma);
        anon_vma_unlock_write(anon_vma);
    }
    kmem_cache_free(anon_vma_cachep, anon_vma);
}

struct anon_vma_chain *anon_vma_chain_alloc(gfp_t gfp)
{
    return (struct anon_vma_chain *)kmem_cache_alloc(anon_vma_chain_cachep, gfp);
}

void anon_vma_chain_free(struct anon_vma_chain *avc) { kmem_cache_free(anon_vma_chain_cachep, avc); }

void anon_vma_chain_link(struct vm_area_struct *vma, struct anon_vma_chain *avc, struct anon_vma *anon_vma)
{
    avc->vma = vma;
    avc->anon_vma = anon_vma;
    list_add(&avc->same_vma, &vma->anon_vma_chain);
    anon_vma_interval_tree_insert(avc, &anon_vma->rb_root);
}

// Every chain of one area shares a root: switching roots while walking
// an area's chains drops the previous root's lock.
struct anon_vma *lock_anon_vma_root(struct anon_vma *root, struct anon_vma *anon_vma)
{
    struct anon_vma *new_root = anon_vma->root;
    if (new_root != root) {
        if (WARN_ON_ONCE(root))
            up_write(&root->rwsem);
        root = new_root;
        down_write(&root->rwsem);
    }
    return root;
}

void unlock_anon_vma_root(struct anon_vma *root)
{
    if (root)
        up_write(&root->rwsem);
}

struct anon_vma *page_anon_vma(struct page *page)
{
    unsigned long mapping = (unsigned long)page->mapping;
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (struct anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

unsigned long linear_page_index(struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
}

// The page's owner on its first anonymous mapping: the area's own
// anon_vma when the page is the area's alone, else the fork tree's root
// (found from every area of the tree).
void __page_set_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
    struct anon_vma *anon_vma = vma->anon_vma;
    BUG_ON(!anon_vma);
    if (PageAnon(page))
        return;
    if (!exclusive)
        anon_vma = anon_vma->root;
    page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
    page->index = linear_page_index(vma, address);
}

int rmap_walk_anon(struct page *page, struct rmap_walk_control *rwc)
{
    struct anon_vma *anon_vma;
    if (rwc->anon_lock) {
        anon_vma = rwc->anon_lock(page);
    } else {
        anon_vma = page_anon_vma(page);
        if (anon_vma)
            anon_vma_lock_read(anon_vma);
    }
    if (!anon_vma)
        return RMAP_WALK_AGAIN;
    int ret = RMAP_WALK_AGAIN;
    unsigned long pgoff = page->index;
    for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, pgoff, pgoff); avc;
         avc = anon_vma_interval_tree_iter_next(avc, pgoff, pgoff)) {
        struct vm_area_struct *vma = avc->vma;
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
        if (ret != RMAP_WALK_AGAIN)
            break;
        if (rwc->done && rwc->done(page))
            break;
    }
    anon_vma_unlock_read(anon_vma);
    return ret;
}

int rmap_walk_file(struct page *page, struct rmap_walk_control *rwc)
{
    struct address_space *mapping = page->mapping;
    // The page lock keeps `mapping` from changing under the walk.
    WARN_ON_ONCE(!PageLocked(page));
    if (!mapping)
        return RMAP_WALK_AGAIN;
    int ret = RMAP_WALK_AGAIN;
    unsigned long pgoff = page->index;
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *vma = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); vma;
         vma = vma_interval_tree_iter_next(vma, pgoff, pgoff)) {
        if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
            continue;
        ret = rwc->rmap_one(page, vma, vma_address(page, vma), rwc->arg);
        if (ret != RMAP_WALK_AGAIN)
            goto done;
        if (rwc->done && rwc->done(page))
            goto done;
    }
    if (rwc->file_nonlinear && !list_empty(&mapping->i_mmap_nonlinear))
        ret = rwc->file_nonlinear(page, mapping, rwc->arg);
done:
    mutex_unlock(&mapping->i_mmap_mutex);
    return ret;
}

int page_mkclean_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, mm, address, &ptl, 1);
    if (!pte)
        return RMAP_WALK_AGAIN;
    bool cleaned = false;
    if (pte_dirty(*pte) || pte_write(*pte)) {
        // Cleared and flushed before the clean copy goes in: a write on
        // another CPU either lands before (and its dirty bit is seen
        // here) or faults on the write-protected entry.
        pte_t entry = ptep_get_and_clear(mm, address, pte);
        flush_tlb_page(vma, address);
        entry = pte_mkclean(pte_wrprotect(entry));
        set_pte_at(mm, address, pte, entry);
        cleaned = true;
    }
    pte_unmap(pte);
    spin_unlock(ptl);
    if (cleaned) {
        mmu_notifier_invalidate_page(mm, address);
        (*(int *)arg)++;
    }
    return RMAP_WALK_AGAIN;
}

bool invalid_mkclean_vma(struct vm_area_struct *vma, void *) { return !(vma->vm_flags & VMA_SHARED); }

// The anon_vma an anonymous, mapped page names, or null.  Under
// rcu_read_lock; nothing is pinned yet.
struct anon_vma *mapped_anon_vma(struct page *page)
{
    unsigned long anon_mapping = (unsigned long)READ_ONCE(page->mapping);
    if ((anon_mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    if (!page_mapped(page))
        return nullptr;
    return (struct anon_vma *)(anon_mapping - PAGE_MAPPING_ANON);
}

// Takes a reference on the anon_vma mapped_anon_vma found and ends the
// RCU read section: the anon_vma, or null when it was already going or
// the page was unmapped meanwhile (the anon_vma may be about to go; the
// reference just taken is given back, and the last one frees it).
struct anon_vma *pin_anon_vma_rcu_unlock(struct page *page, struct anon_vma *anon_vma)
{
    if (!atomic_inc_not_zero(&anon_vma->refcount)) {
        rcu_read_unlock();
        return nullptr;
    }
    bool unmapped = !page_mapped(page);
    rcu_read_unlock();
    if (unmapped) {
        put_anon_vma(anon_vma);
        return nullptr;
    }
    return anon_vma;
}

} // namespace

extern "C" {

void anon_vma_init(void)
{
    anon_vma_cachep = kmem_cache_create("anon_vma", sizeof(struct anon_vma), 0,
                                        SLAB_RCU_FREE_PAGES | SLAB_PANIC_ON_FAILURE, anon_vma_ctor);
    anon_vma_chain_cachep =
        kmem_cache_create("anon_vma_chain", sizeof(struct anon_vma_chain), 0, SLAB_PANIC_ON_FAILURE, nullptr);
}

int anon_vma_prepare(struct vm_area_struct *vma)
{
    if (vma->anon_vma)
        return 0;
    struct mm_struct *mm = vma->vm_mm;
    struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL_CTX);
    if (!avc)
        return -ENOMEM;
    struct anon_vma *anon_vma = find_mergeable_anon_vma(vma);
    struct anon_vma *allocated = nullptr;
    if (!anon_vma) {
        anon_vma = anon_vma_alloc();
        if (!anon_vma) {
            anon_vma_chain_free(avc);
            return -ENOMEM;
        }
        allocated = anon_vma;
    }
    anon_vma_lock_write(anon_vma);
    spin_lock(&mm->page_table_lock);
    // Another fault of this area may have won the race (mmap_sem is only
    // held for reading).
    if (!vma->anon_vma) {
        vma->anon_vma = anon_vma;
        anon_vma_chain_link(vma, avc, anon_vma);
        allocated = nullptr;
        avc = nullptr;
    }
    spin_unlock(&mm->page_table_lock);
    anon_vma_unlock_write(anon_vma);
    if (allocated)
        put_anon_vma(allocated);
    if (avc)
        anon_vma_chain_free(avc);
    return 0;
}

int anon_vma_clone(struct vm_area_struct *dst, struct vm_area_struct *src)
{
    struct anon_vma *root = nullptr;
    struct anon_vma_chain *pavc;
    // Oldest first, so dst's list (newest first) keeps src's order.
    list_for_each_entry_reverse(pavc, &src->anon_vma_chain, same_vma)
    {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_NOWAIT_CTX | GFP_QUIET);
        if (unlikely(!avc)) {
            unlock_anon_vma_root(root);
            root = nullptr;
            avc = anon_vma_chain_alloc(GFP_KERNEL_CTX);
            if (!avc) {
                unlink_anon_vmas(dst);
                return -ENOMEM;
            }
        }
        root = lock_anon_vma_root(root, pavc->anon_vma);
        anon_vma_chain_link(dst, avc, pavc->anon_vma);
    }
    unlock_anon_vma_root(root);
    return 0;
}

int anon_vma_fork(struct vm_area_struct *vma, struct vm_area_struct *pvma)
{
    if (!pvma->anon_vma)
        return 0;
    // The child first sees every anon_vma of the parent: the pages it
    // shares copy-on-write are found from it too.
    if (anon_vma_clone(vma, pvma))
        return -ENOMEM;
    struct anon_vma *anon_vma = anon_vma_alloc();
    if (!anon_vma)
        goto out_error;
    {
        struct anon_vma_chain *avc = anon_vma_chain_alloc(GFP_KERNEL_CTX);
        if (!avc) {
            put_anon_vma(anon_vma);
            goto out_error;
        }
        // The child's own anon_vma, for its copy-on-write copies, joins
        // the parent's tree.
        anon_vma->root = pvma->anon_vma->root;
        get_anon_vma(anon_vma->root);
        vma->anon_vma = anon_vma;
        anon_vma_lock_write(anon_vma);
        anon_vma_chain_link(vma, avc, anon_vma);
        anon_vma_unlock_write(anon_vma);
    }
    return 0;
out_error:
    unlink_anon_vmas(vma);
    return -ENOMEM;
}

void unlink_anon_vmas(struct vm_area_struct *vma)
{
    struct anon_vma_chain *avc, *next;
    struct anon_vma *root = nullptr;
    // Under the root lock: off every tree; a chain whose anon_vma keeps
    // other chains goes at once, the others wait for the unlocked pass.
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        struct anon_vma *anon_vma = avc->anon_vma;
        root = lock_anon_vma_root(root, anon_vma);
        anon_vma_interval_tree_remove(avc, &anon_vma->rb_root);
        if (RB_EMPTY_ROOT(&anon_vma->rb_root))
            continue;
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
    unlock_anon_vma_root(root);
    // Without the lock (freeing may take it): newest first, so the root
    // of the tree is put last.
    list_for_each_entry_safe(avc, next, &vma->anon_vma_chain, same_vma)
    {
        struct anon_vma *anon_vma = avc->anon_vma;
        put_anon_vma(anon_vma);
        list_del(&avc->same_vma);
        anon_vma_chain_free(avc);
    }
}

void __put_anon_vma(struct anon_vma *anon_vma)
{
    struct anon_vma *root = anon_vma->root;
    anon_vma_free(anon_vma);
    if (root != anon_vma && atomic_dec_and_test(&root->refcount))
        anon_vma_free(root);
}

struct anon_vma *page_get_anon_vma(struct page *page)
{
    rcu_read_lock();
    struct anon_vma *anon_vma = mapped_anon_vma(page);
    if (!anon_vma) {
        rcu_read_unlock();
        return nullptr;
    }
    return pin_anon_vma_rcu_unlock(page, anon_vma);
}

struct anon_vma *page_lock_anon_vma_read(struct page *page)
{
    rcu_read_lock();
    struct anon_vma *anon_vma = mapped_anon_vma(page);
    if (!anon_vma)
        goto out;
    {
        struct anon_vma *root_anon_vma = READ_ONCE(anon_vma->root);
        if (down_read_trylock(&root_anon_vma->rwsem)) {
            // Still mapped: the anon_vma cannot be freed while its lock
            // is held (freeing passes through the lock).
            if (!page_mapped(page)) {
                up_read(&root_anon_vma->rwsem);
                anon_vma = nullptr;
            }
            goto out;
        }
    }
    // Sleeping for the lock needs a reference that outlives RCU.
    anon_vma = pin_anon_vma_rcu_unlock(page, anon_vma);
    if (!anon_vma)
        return nullptr;
    anon_vma_lock_read(anon_vma);
    if (atomic_dec_and_test(&anon_vma->refcount)) {
        // The last reference was ours: everyone else let go meanwhile.
        anon_vma_unlock_read(anon_vma);
        __put_anon_vma(anon_vma);
        anon_vma = nullptr;
    }
    return anon_vma;
out:
    rcu_read_unlock();
    return anon_vma;
}

void page_unlock_anon_vma_read(struct anon_vma *anon_vma) { anon_vma_unlock_read(anon_vma); }

void page_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    SetPageSwapBacked(page);
    atomic_set(&page->_mapcount, 0);
    // The page-table lock is held: no interrupt-safe update needed.
    __mod_zone_page_state(page_zone(page), NR_ANON_PAGES, 1);
    __page_set_anon_rmap(page, vma, address, 1);
    if ((vma->vm_flags & (VMA_LOCKED | VMA_SPECIAL_MASK)) == VMA_LOCKED) {
        if (!TestSetPageMlocked(page)) {
            mod_zone_page_state(page_zone(page), NR_MLOCK, 1);
            count_vm_event(UNEVICTABLE_PGMLOCKED);
        }
        add_page_to_unevictable_list(page);
    } else {
        SetPageActive(page);
        lru_cache_add(page);
    }
}

void do_page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address, int exclusive)
{
    bool first = atomic_add_return(1, &page->_mapcount) == 0;
    if (first)
        inc_zone_page_state(page, NR_ANON_PAGES);
    if (PageKsm(page))
        return;
    if (first)
        __page_set_anon_rmap(page, vma, address, exclusive);
}

void page_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    do_page_add_anon_rmap(page, vma, address, 0);
}

void page_move_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long)
{
    struct anon_vma *anon_vma = vma->anon_vma;
    WARN_ON_ONCE(!PageLocked(page) || !anon_vma);
    page->mapping = (struct address_space *)((unsigned long)anon_vma + PAGE_MAPPING_ANON);
}

void page_add_file_rmap(struct page *page)
{
    bool locked;
    unsigned long flags;
    mem_cgroup_begin_update_page_stat(page, &locked, &flags);
    if (atomic_add_return(1, &page->_mapcount) == 0) {
        inc_zone_page_state(page, NR_FILE_MAPPED);
        mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED, 1);
    }
    mem_cgroup_end_update_page_stat(page, &locked, &flags);
}

void page_remove_rmap(struct page *page)
{
    bool anon = PageAnon(page);
    bool locked = false;
    unsigned long flags = 0;
    if (!anon)
        mem_cgroup_begin_update_page_stat(page, &locked, &flags);
    if (atomic_add_return(-1, &page->_mapcount) >= 0)
        goto out;
    if (anon) {
        mem_cgroup_uncharge_page(page);
        dec_zone_page_state(page, NR_ANON_PAGES);
    } else {
        dec_zone_page_state(page, NR_FILE_MAPPED);
        mem_cgroup_update_page_stat(page, MEM_CGROUP_STAT_FILE_MAPPED, -1);
    }
    if (unlikely(PageMlocked(page)))
        clear_page_mlock(page);
    // `mapping` and `index` stay: a later swap-in or walk still needs them.
out:
    if (!anon)
        mem_cgroup_end_update_page_stat(page, &locked, &flags);
}

void hugepage_add_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    if (atomic_add_return(1, &page->_mapcount) == 0)
        __page_set_anon_rmap(page, vma, address, 0);
}

void hugepage_add_new_anon_rmap(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    atomic_set(&page->_mapcount, 0);
    __page_set_anon_rmap(page, vma, address, 1);
}

unsigned long vma_address(struct page *page, struct vm_area_struct *vma)
{
    unsigned long pgoff = page->index;
    return vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
}

unsigned long page_address_in_vma(struct page *page, struct vm_area_struct *vma)
{
    if (PageAnon(page)) {
        if (PageKsm(page))
            return (unsigned long)-EFAULT;
        struct anon_vma *page__anon_vma = page_anon_vma(page);
        if (!vma->anon_vma || !page__anon_vma || vma->anon_vma->root != page__anon_vma->root)
            return (unsigned long)-EFAULT;
    } else if (page->mapping && !(vma->vm_flags & VMA_NONLINEAR)) {
        if (!vma->vm_file || vma->vm_file->f_mapping != page->mapping)
            return (unsigned long)-EFAULT;
    } else {
        return (unsigned long)-EFAULT;
    }
    unsigned long address = vma_address(page, vma);
    if (address < vma->vm_start || address >= vma->vm_end)
        return (unsigned long)-EFAULT;
    return address;
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
    pgd_t *pgd = pgd_offset(mm, address);
    if (!pgd_present(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, address), address);
    // A huge middle entry maps no page table to look into.
    if (!pmd_present(*pmd) || pmd_large(*pmd))
        return nullptr;
    return pmd;
}

pte_t *__page_check_address(struct page *page, struct mm_struct *mm, unsigned long address, spinlock_t **ptlp,
                            int sync)
{
    pmd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return nullptr;
    pte_t *pte = pte_offset_map(pmd, address);
    if (!pte)
        return nullptr;
    // Without sync a quick miss is good enough for the caller.
    if (!sync && !pte_present(*pte)) {
        pte_unmap(pte);
        return nullptr;
    }
    spinlock_t *ptl = pte_lockptr(mm, pmd);
    spin_lock(ptl);
    if (pte_present(*pte) && page_to_pfn(page) == pte_pfn(*pte)) {
        *ptlp = ptl;
        return pte;
    }
    pte_unmap(pte);
    spin_unlock(ptl);
    return nullptr;
}

int page_mapped_in_vma(struct page *page, struct vm_area_struct *vma)
{
    unsigned long address = vma_address(page, vma);
    if (address < vma->vm_start || address >= vma->vm_end)
        return 0;
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 1);
    if (!pte)
        return 0;
    pte_unmap(pte);
    spin_unlock(ptl);
    return 1;
}

} // extern "C"

namespace {

void update_hiwater_rss(struct mm_struct *mm)
{
    unsigned long rss = get_mm_rss(mm);
    if (mm->hiwater_rss < rss)
        mm->hiwater_rss = rss;
}

// The reclaimer's batch of put-off flushes, if it keeps one.
struct tlb_batch *reclaim_batch()
{
    struct reclaim_state *rs = current->reclaim_state;
    return rs ? rs->tlb : nullptr;
}

// Tests and clears the accessed bit; a set one is flushed from the TLBs
// so that the next access sets it again and the next look sees it (a
// reclaimer's batch sends it with the run's other flushes).
int clear_young_flush(struct vm_area_struct *vma, unsigned long address, pte_t *pte)
{
    int young = ptep_test_and_clear_young(vma, address, pte);
    if (young) {
        if (struct tlb_batch *b = reclaim_batch())
            tlb_batch_add(b, vma, address, false);
        else
            flush_tlb_page(vma, address);
    }
    return young;
}

int page_referenced_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *pra = static_cast<struct page_referenced_arg *>(arg);
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, vma->vm_mm, address, &ptl, 0);
    if (!pte)
        return RMAP_WALK_AGAIN;
    if (vma->vm_flags & VMA_LOCKED) {
        // Locked in memory: reclaim moves it to the unevictable list and
        // needs no more than this.
        pte_unmap(pte);
        spin_unlock(ptl);
        pra->vm_flags |= VMA_LOCKED;
        return RMAP_WALK_FAIL; // stop the walk
    }
    int referenced = 0;
    if (clear_young_flush(vma, address, pte) | mmu_notifier_clear_flush_young(vma->vm_mm, address)) {
        // A sequential reader touches each page once: no reason to keep it.
        if (!(vma->vm_flags & VMA_SEQ_HINT))
            referenced++;
    }
    pte_unmap(pte);
    spin_unlock(ptl);
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags;
    }
    if (--pra->mapcount == 0)
        return RMAP_WALK_DONE; // every mapping seen
    return RMAP_WALK_AGAIN;
}

int page_not_mapped(struct page *page) { return !page_mapped(page); }

// Exec's temporary stack is being moved: its entries would be found under
// neither the old nor the new address.
bool invalid_migration_vma(struct vm_area_struct *vma, void *) { return is_vma_temporary_stack(vma); }

int try_to_unmap_one(struct page *page, struct vm_area_struct *vma, unsigned long address, void *arg)
{
    struct mm_struct *mm = vma->vm_mm;
    const unsigned long flags = (unsigned long)arg;
    int ret = RMAP_WALK_AGAIN;
    spinlock_t *ptl;
    pte_t *pte = __page_check_address(page, mm, address, &ptl, 0);
    if (!pte)
        return ret;

    if (!(flags & TTU_IGNORE_MLOCK)) {
        if (vma->vm_flags & VMA_LOCKED)
            goto out_mlock;
        if (flags & TTU_MUNLOCK)
            goto out_unmap;
    }
    if (!(flags & TTU_IGNORE_ACCESS)) {
        // Used since the last look, by the processor or through a
        // secondary MMU (both bits are cleared): keep it, and its other
        // mappings too.
        if (clear_young_flush(vma, address, pte) | mmu_notifier_clear_flush_young(mm, address)) {
            ret = RMAP_WALK_FAIL;
            goto out_unmap;
        }
    }

    {
        // A reclaimer flushes the other CPUs once for its run of pages,
        // before any of them is freed or written out.
        struct tlb_batch *batch = reclaim_batch();
        pte_t pteval = batch ? ptep_clear_batched(vma, address, pte, batch) : ptep_clear_flush(vma, address, pte);
        if (pte_dirty(pteval))
            set_page_dirty(page);
        update_hiwater_rss(mm);

        if (PageHWPoison(page) && !(flags & TTU_IGNORE_HWPOISON)) {
            // A later access gets the poison signal instead of bad data.
            if (!PageCompound(page))
                dec_mm_counter(mm, PageAnon(page) ? MM_ANONPAGES : MM_FILEPAGES);
            set_pte_at(mm, address, pte, swp_entry_to_pte(make_hwpoison_entry(page)));
        } else if (PageAnon(page)) {
            swp_entry_t entry = {page_private(page)};
            if (PageSwapCache(page)) {
                if (swap_duplicate(entry) < 0) {
                    set_pte_at(mm, address, pte, pteval);
                    ret = RMAP_WALK_FAIL;
                    goto out_unmap;
                }
                // swapoff finds the space's entries through this list.
                if (list_empty(&mm->mmlist)) {
                    spin_lock(&mmlist_lock);
                    if (list_empty(&mm->mmlist))
                        list_add(&mm->mmlist, &init_mm.mmlist);
                    spin_unlock(&mmlist_lock);
                }
                dec_mm_counter(mm, MM_ANONPAGES);
                inc_mm_counter(mm, MM_SWAPENTS);
            } else if (flags & TTU_MIGRATION) {
                entry = make_migration_entry(page, pte_write(pteval));
            } else {
                // Nowhere to keep the contents: the mapping must stay.
                set_pte_at(mm, address, pte, pteval);
                ret = RMAP_WALK_FAIL;
                goto out_unmap;
            }
            set_pte_at(mm, address, pte, swp_entry_to_pte(entry));
        } else if (flags & TTU_MIGRATION) {
            set_pte_at(mm, address, pte, swp_entry_to_pte(make_migration_entry(page, pte_write(pteval))));
        } else {
            dec_mm_counter(mm, MM_FILEPAGES);
        }
        page_remove_rmap(page);
        put_page(page);
    }

out_unmap:
    pte_unmap(pte);
    spin_unlock(ptl);
    if (ret != RMAP_WALK_FAIL && !(flags & TTU_MUNLOCK))
        mmu_notifier_invalidate_page(mm, address);
    return ret;

out_mlock:
    pte_unmap(pte);
    spin_unlock(ptl);
    // The page-table lock is gone: recheck the area under mmap_sem, but
    // never wait for it (its holder may be waiting for this page).
    if (down_read_trylock(&mm->mmap_sem)) {
        if (vma->vm_flags & VMA_LOCKED) {
            mlock_vma_page(page);
            ret = RMAP_WALK_LOCKED;
        }
        up_read(&mm->mmap_sem);
    }
    return ret;
}

// Nonlinear areas map file pages at any address: they are scanned in
// clusters, each area keeping its scan position in vm_private_data.
constexpr unsigned long CLUSTER_SIZE = 32 * PAGE_SIZE;
constexpr unsigned long CLUSTER_MASK = ~(CLUSTER_SIZE - 1);

int try_to_unmap_cluster(unsigned long cursor, long *mapcount, struct vm_area_struct *vma, struct page *check_page)
{
    struct mm_struct *mm = vma->vm_mm;
    int ret = RMAP_WALK_AGAIN;
    unsigned long address = (vma->vm_start + cursor) & CLUSTER_MASK;
    unsigned long end = address + CLUSTER_SIZE;
    if (address < vma->vm_start)
        address = vma->vm_start;
    if (end > vma->vm_end)
        end = vma->vm_end;
    pmd_t *pmd = mm_find_pmd(mm, address);
    if (!pmd)
        return ret;

    bool locked_vma = false;
    if (down_read_trylock(&mm->mmap_sem)) {
        locked_vma = (vma->vm_flags & VMA_LOCKED) != 0;
        if (!locked_vma)
            up_read(&mm->mmap_sem);
    }
    spinlock_t *ptl;
    pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
    update_hiwater_rss(mm);
    for (; address < end; pte++, address += PAGE_SIZE) {
        if (!pte_present(*pte))
            continue;
        struct page *page = vm_normal_page(vma, address, *pte);
        if (!page || PageAnon(page))
            continue;
        if (locked_vma) {
            if (page == check_page) {
                mlock_vma_page(page);
                ret = RMAP_WALK_LOCKED;
            } else if (trylock_page(page)) {
                mlock_vma_page(page);
                unlock_page(page);
            }
            continue;
        }
        if (clear_young_flush(vma, address, pte))
            continue;
        pte_t pteval = ptep_clear_flush(vma, address, pte);
        // The entry must remember which file page was here.
        if (page->index != linear_page_index(vma, address))
            set_pte_at(mm, address, pte, pgoff_to_pte(page->index));
        if (pte_dirty(pteval))
            set_page_dirty(page);
        page_remove_rmap(page);
        put_page(page);
        dec_mm_counter(mm, MM_FILEPAGES);
        (*mapcount)--;
    }
    pte_unmap_unlock(pte - 1, ptl);
    if (locked_vma)
        up_read(&mm->mmap_sem);
    return ret;
}

int try_to_unmap_nonlinear(struct page *page, struct address_space *mapping, void *)
{
    struct vm_area_struct *vma;
    int ret = RMAP_WALK_AGAIN;
    unsigned long max_nl_cursor = 0, max_nl_size = 0;
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
        unsigned long cursor = (unsigned long)vma->vm_private_data;
        if (cursor > max_nl_cursor)
            max_nl_cursor = cursor;
        unsigned long size = vma->vm_end - vma->vm_start;
        if (size > max_nl_size)
            max_nl_size = size;
    }
    if (max_nl_size == 0)
        return RMAP_WALK_FAIL;
    // Counts entries removed, whatever page they mapped: a bound on the
    // work, not an exact account of this page.
    long mapcount = page_mapcount(page);
    if (!mapcount)
        return ret;

    max_nl_size = (max_nl_size + CLUSTER_SIZE - 1) & CLUSTER_MASK;
    if (max_nl_cursor == 0)
        max_nl_cursor = CLUSTER_SIZE;
    do {
        list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) {
            unsigned long cursor = (unsigned long)vma->vm_private_data;
            while (cursor < max_nl_cursor && cursor < vma->vm_end - vma->vm_start) {
                if (try_to_unmap_cluster(cursor, &mapcount, vma, page) == RMAP_WALK_LOCKED)
                    ret = RMAP_WALK_LOCKED;
                cursor += CLUSTER_SIZE;
                vma->vm_private_data = (void *)cursor;
                if (mapcount <= 0)
                    return ret;
            }
            vma->vm_private_data = (void *)max_nl_cursor;
        }
        max_nl_cursor += CLUSTER_SIZE;
    } while (max_nl_cursor <= max_nl_size);

    // Every area scanned whole: start from the beginning next time.
    list_for_each_entry(vma, &mapping->i_mmap_nonlinear, shared.nonlinear) vma->vm_private_data = nullptr;
    return ret;
}

} // namespace

extern "C" {

int page_referenced(struct page *page, int is_locked, struct mem_cgroup *memcg, unsigned long *vm_flags)
{
    *vm_flags = 0;
    if (!page_mapped(page) || !page->mapping)
        return 0;
    // Without memory control groups no area is outside the one cgroup.
    (void)memcg;
    struct page_referenced_arg pra = {};
    pra.mapcount = page_mapcount(page);
    pra.memcg = memcg;
    bool we_locked = false;
    if (!is_locked && (!PageAnon(page) || PageKsm(page))) {
        we_locked = trylock_page(page);
        // Somebody is working on it: count it as used.
        if (!we_locked)
            return 1;
    }
    struct rmap_walk_control rwc = {
        .arg = &pra,
        .rmap_one = page_referenced_one,
        .done = nullptr,
        .file_nonlinear = nullptr,
        .anon_lock = page_lock_anon_vma_read,
        .invalid_vma = nullptr,
    };
    rmap_walk(page, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        unlock_page(page);
    return pra.referenced;
}

int try_to_unmap(struct page *page, enum ttu_flags flags)
{
    struct rmap_walk_control rwc = {
        .arg = (void *)(unsigned long)flags,
        .rmap_one = try_to_unmap_one,
        .done = page_not_mapped,
        .file_nonlinear = try_to_unmap_nonlinear,
        .anon_lock = page_lock_anon_vma_read,
        .invalid_vma = nullptr,
    };
    if ((flags & TTU_MIGRATION) && !PageKsm(page) && PageAnon(page))
        rwc.invalid_vma = invalid_migration_vma;
    int ret = rmap_walk(page, &rwc);
    if (ret != RMAP_WALK_LOCKED && !page_mapped(page))
        ret = RMAP_WALK_DONE;
    return ret;
}

int try_to_munlock(struct page *page)
{
    BUG_ON(!PageLocked(page) || PageLRU(page));
    struct rmap_walk_control rwc = {
        .arg = (void *)(unsigned long)TTU_MUNLOCK,
        .rmap_one = try_to_unmap_one,
        .done = page_not_mapped,
        .file_nonlinear = nullptr,
        .anon_lock = page_lock_anon_vma_read,
        .invalid_vma = nullptr,
    };
    return rmap_walk(page, &rwc);
}

int rmap_walk(struct page *page, struct rmap_walk_control *rwc)
{
    if (unlikely(PageKsm(page)))
        return rmap_walk_ksm(page, rwc);
    if (PageAnon(page))
        return rmap_walk_anon(page, rwc);
    return rmap_walk_file(page, rwc);
}

int page_mkclean(struct page *page)
{
    WARN_ON_ONCE(!PageLocked(page));
    int cleaned = 0;
    if (page_mapped(page) && page_mapping(page)) {
        struct rmap_walk_control rwc = {
            .arg = &cleaned,
            .rmap_one = page_mkclean_one,
            .done = nullptr,
            .file_nonlinear = nullptr,
            .anon_lock = nullptr,
            .invalid_vma = invalid_mkclean_vma,
        };
        rmap_walk(page, &rwc);
    }
    return cleaned;
}

bool is_vma_temporary_stack(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VMA_GROWS_DOWN))
        return false;
    return (vma->vm_flags & (VMA_SEQ_HINT | VMA_RANDOM_HINT)) == (VMA_SEQ_HINT | VMA_RANDOM_HINT);
}

} // extern "C"
