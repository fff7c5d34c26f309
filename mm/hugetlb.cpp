// Huge-page pools, reservations and subpools, and the mapping of huge
// pages: the pool records and their movement to and from the page
// allocator, the /proc and /sys controls, the boot options, the
// reservation maps of files and private mappings, and the faults,
// copies, fork copies and teardown of hugetlb areas.
//
// Every pool counter and list is under hugetlb_lock, which is never held
// across the page allocator: surplus pages are counted before they are
// allocated, and loops that allocate recheck their conditions after each
// page.  Huge entries are middle-level page-table entries with the page
// size bit; they are changed under the address space's page_table_lock.
// With PAE every user middle-level table is allocated with the page
// directory, so a table is never shared between address spaces.
#include <tovix/hugetlb.h>

#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/pageblock-flags.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mman.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/jhash.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/mutex.h>
#include <tovix/nodemask.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swapops.h>
#include <tovix/sysctl.h>
#include <tovix/sysfs.h>
#include <tovix/tlb.h>
#include <tovix/vmstat.h>
#include <tovix/x86/tlbflush.h>

extern "C" {

struct hstate hstates[HUGE_MAX_HSTATE];
unsigned int hugetlb_max_hstate;
unsigned int default_hstate_idx;
DEFINE_SPINLOCK(hugetlb_lock);
int hugepages_treat_as_movable;
int sysctl_hugetlb_shm_group;

} // extern "C"

namespace {

// Boot-time settings.
unsigned long default_hstate_size;
unsigned long default_hstate_max_huge_pages;
struct hstate *parsed_hstate;
LIST_HEAD(huge_boot_pages);

// Faults of one huge page are serialised by its hashed mutex.
struct mutex *htlb_fault_mutex_table;
unsigned int num_fault_mutexes;

constexpr unsigned int HPAGE_ORDER = PMD_SHIFT - PAGE_SHIFT;

struct kobject *hugepages_kobj;
struct kobject *hstate_kobjs[HUGE_MAX_HSTATE];

inline gfp_t htlb_alloc_mask()
{
    return hugepages_treat_as_movable ? GFP_HIGHUSER_MOVABLE_CTX : GFP_HIGHUSER_CTX;
}

inline gfp_t pool_gfp(int nid)
{
    gfp_t gfp = htlb_alloc_mask() | GFP_COMPOUND | GFP_RETRY_HARD | GFP_QUIET;
    if (nid != NUMA_NO_NODE)
        gfp |= GFP_LOCAL_NODE_ONLY;
    return gfp;
}

inline unsigned long persistent_huge_pages(const struct hstate *h)
{
    return h->nr_huge_pages - h->surplus_huge_pages;
}

void enqueue_huge_page(struct hstate *h, struct page *page)
{
    int nid = 0;
    list_move(&page->lru, &h->hugepage_freelists[nid]);
    h->free_huge_pages++;
    h->free_huge_pages_node[nid]++;
}

void update_and_free_page(struct hstate *h, struct page *page)
{
    if (hstate_is_gigantic(h))
        return;
    h->nr_huge_pages--;
    h->nr_huge_pages_node[0]--;
    constexpr unsigned long clear = 1UL << PG_locked | 1UL << PG_error | 1UL << PG_referenced | 1UL << PG_dirty |
                                    1UL << PG_active | 1UL << PG_private | 1UL << PG_writeback;
    for (unsigned long i = 0; i < pages_per_huge_page(h); i++)
        page[i].flags &= ~clear;
    set_compound_page_dtor(page, free_compound_page);
    set_page_count(page, 1);
    __free_pages(page, huge_page_order(h));
}

void prep_new_huge_page(struct hstate *h, struct page *page)
{
    INIT_LIST_HEAD(&page->lru);
    set_compound_page_dtor(page, free_huge_page);
    spin_lock(&hugetlb_lock);
    h->nr_huge_pages++;
    h->nr_huge_pages_node[0]++;
    spin_unlock(&hugetlb_lock);
    put_page(page); // the destructor puts it on the free list
}

// Surplus pages become persistent (delta -1) or persistent ones surplus
// (delta +1).  Under hugetlb_lock.
bool adjust_pool_surplus(struct hstate *h, int delta)
{
    if (delta < 0) {
        if (!h->surplus_huge_pages_node[0])
            return false;
    } else if (h->surplus_huge_pages_node[0] >= h->nr_huge_pages_node[0]) {
        return false;
    }
    h->surplus_huge_pages += delta;
    h->surplus_huge_pages_node[0] += delta;
    return true;
}

// Frees free pages in low memory first, which the kernel needs most.
// Under hugetlb_lock.
void try_to_free_low(struct hstate *h, unsigned long count)
{
    if (hstate_is_gigantic(h))
        return;
    struct page *page, *next;
    list_for_each_entry_safe(page, next, &h->hugepage_freelists[0], lru)
    {
        if (count >= h->nr_huge_pages)
            return;
        if (PageHighMem(page))
            continue;
        list_del(&page->lru);
        h->free_huge_pages--;
        h->free_huge_pages_node[0]--;
        update_and_free_page(h, page);
    }
}

void hugetlb_lock_relax()
{
    if (spin_is_contended(&hugetlb_lock) || need_resched()) {
        spin_unlock(&hugetlb_lock);
        cond_resched();
        spin_lock(&hugetlb_lock);
    }
}

// Gives back reservations and the surplus pages they held.  Under hugetlb_lock.
void return_unused_surplus_pages(struct hstate *h, unsigned long unused_resv_pages)
{
    h->resv_huge_pages -= unused_resv_pages;
    if (hstate_is_gigantic(h))
        return;
    unsigned long nr_pages = unused_resv_pages < h->surplus_huge_pages ? unused_resv_pages : h->surplus_huge_pages;
    while (nr_pages--) {
        if (!free_pool_huge_page(h, nullptr, true))
            break;
        hugetlb_lock_relax();
    }
}

// Makes room for delta more reservations, growing the pool by surplus
// pages when the free pages do not cover them.  Under hugetlb_lock.
int gather_surplus_pages(struct hstate *h, long delta)
{
    long needed = (long)h->resv_huge_pages + delta - (long)h->free_huge_pages;
    if (needed <= 0) {
        h->resv_huge_pages += delta;
        return 0;
    }
    LIST_HEAD(surplus_list);
    long allocated = 0;
    int ret = 0;
    for (;;) {
        spin_unlock(&hugetlb_lock);
        bool failed = false;
        for (long i = 0; i < needed; i++) {
            struct page *page = alloc_buddy_huge_page(h, NUMA_NO_NODE);
            if (!page) {
                failed = true;
                break;
            }
            list_add(&page->lru, &surplus_list);
        }
        allocated += needed;
        spin_lock(&hugetlb_lock);
        if (failed) {
            // Count what was really obtained.
            allocated = 0;
            struct page *p;
            list_for_each_entry(p, &surplus_list, lru) allocated++;
        }
        needed = ((long)h->resv_huge_pages + delta) - ((long)h->free_huge_pages + allocated);
        if (needed > 0 && !failed)
            continue;
        if (needed > 0) {
            ret = -ENOMEM;
            goto free;
        }
        break;
    }
    needed += allocated;
    h->resv_huge_pages += delta;
    {
        struct page *page, *tmp;
        list_for_each_entry_safe(page, tmp, &surplus_list, lru)
        {
            if ((needed--) <= 0)
                break;
            // Dropping the allocation reference queues it as free.
            put_page_testzero(page);
            enqueue_huge_page(h, page);
        }
    }
free:
    spin_unlock(&hugetlb_lock);
    {
        struct page *page, *tmp;
        list_for_each_entry_safe(page, tmp, &surplus_list, lru)
        {
            if (page_count(page) == 0)
                continue; // queued as free above
            list_del_init(&page->lru);
            put_page(page);
        }
    }
    spin_lock(&hugetlb_lock);
    return ret;
}

// The free pages of the nodes this task may use (its own node mask: the
// caller holds hugetlb_lock, so the cpuset itself is not consulted).
unsigned long cpuset_mems_nr(const unsigned int *array)
{
    unsigned long nr = 0;
    for (int node = 0; node < MAX_NUMNODES; node++)
        if (test_bit((unsigned)node, current->mems_allowed.bits))
            nr += array[node];
    return nr;
}

int hugetlb_acct_memory(struct hstate *h, long delta)
{
    int ret = -ENOMEM;
    spin_lock(&hugetlb_lock);
    if (delta > 0) {
        if (gather_surplus_pages(h, delta) < 0)
            goto out;
        if (delta > (long)cpuset_mems_nr(h->free_huge_pages_node)) {
            return_unused_surplus_pages(h, (unsigned long)delta);
            goto out;
        }
    }
    ret = 0;
    if (delta < 0)
        return_unused_surplus_pages(h, (unsigned long)-delta);
out:
    spin_unlock(&hugetlb_lock);
    return ret;
}

// ---- Subpools

void unlock_or_release_subpool(struct hugepage_subpool *spool)
{
    bool free = spool->count == 0 && spool->used_hpages == 0;
    spin_unlock(&spool->lock);
    if (free)
        kfree(spool);
}

// ---- Reservation state of a mapping

inline unsigned long get_vma_private_data(struct vm_area_struct *vma)
{
    return (unsigned long)vma->vm_private_data;
}
inline void set_vma_private_data(struct vm_area_struct *vma, unsigned long value)
{
    vma->vm_private_data = (void *)value;
}
inline bool is_vma_resv_set(struct vm_area_struct *vma, unsigned long flag)
{
    return (get_vma_private_data(vma) & flag) != 0;
}
inline void set_vma_resv_flags(struct vm_area_struct *vma, unsigned long flags)
{
    set_vma_private_data(vma, get_vma_private_data(vma) | flags);
}
inline struct resv_map *inode_resv_map(struct inode *inode)
{
    return static_cast<struct resv_map *>(inode->i_mapping->private_data);
}
struct resv_map *vma_resv_map(struct vm_area_struct *vma)
{
    if (vma->vm_flags & VMA_MAY_SHARE)
        return inode_resv_map(vma->vm_file->f_mapping->host);
    return (struct resv_map *)(get_vma_private_data(vma) & ~HUGE_RESV_MASK);
}
inline void set_vma_resv_map(struct vm_area_struct *vma, struct resv_map *map)
{
    set_vma_private_data(vma, (get_vma_private_data(vma) & HUGE_RESV_MASK) | (unsigned long)map);
}
inline struct hugepage_subpool *subpool_vma(struct vm_area_struct *vma)
{
    return subpool_inode(file_inode(vma->vm_file));
}

inline pgoff_t vma_hugecache_offset(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
    return ((address - vma->vm_start) >> huge_page_shift(h)) + (vma->vm_pgoff >> huge_page_order(h));
}

void vma_commit_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
    struct resv_map *resv = vma_resv_map(vma);
    if (!resv)
        return;
    long idx = (long)vma_hugecache_offset(h, vma, addr);
    region_add(resv, idx, idx + 1);
}

struct page *dequeue_huge_page_vma(struct hstate *h, struct vm_area_struct *vma, int avoid_reserve, long chg)
{
    // A mapping without a reserve may not take pages others were promised.
    if (!vma_has_reserves(vma, chg) && h->free_huge_pages - h->resv_huge_pages == 0)
        return nullptr;
    if (avoid_reserve && h->free_huge_pages - h->resv_huge_pages == 0)
        return nullptr;
    struct page *page = dequeue_huge_page_node(h, 0);
    if (page && !avoid_reserve && vma_has_reserves(vma, chg)) {
        SetPagePrivate(page);
        h->resv_huge_pages--;
    }
    return page;
}

// ---- Page tables

inline spinlock_t *huge_pte_lockptr(struct mm_struct *mm) { return &mm->page_table_lock; }

inline pte_t huge_ptep_get(pte_t *ptep) { return *ptep; }

inline bool huge_pte_none(pte_t pte) { return pte_none(pte); }

inline pte_t pte_mkhuge(pte_t pte) { return pte_set_flags(pte, _PAGE_PSE); }

pte_t make_huge_pte(struct vm_area_struct *vma, struct page *page, int writable)
{
    pte_t entry = pfn_pte(page_to_pfn(page), vma->vm_page_prot);
    if (writable)
        entry = pte_mkwrite(pte_mkdirty(entry));
    else
        entry = pte_wrprotect(entry);
    return pte_mkhuge(pte_mkyoung(entry));
}

void set_huge_ptep_writable(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    pte_t entry = pte_mkwrite(pte_mkdirty(*ptep));
    if (ptep_set_access_flags(vma, address, ptep, entry, 1))
        flush_tlb_page(vma, address);
}

inline void huge_ptep_clear_flush(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep)
{
    pte_clear(ptep);
    flush_tlb_mm_range(vma->vm_mm, addr, addr + PMD_SIZE, VMA_HUGE_POOL);
}

u32 fault_mutex_hash(struct hstate *h, struct mm_struct *mm, struct vm_area_struct *vma,
                     struct address_space *mapping, pgoff_t idx, unsigned long address)
{
    u32 key[2];
    if (vma->vm_flags & VMA_SHARED) {
        key[0] = (u32)(unsigned long)mapping;
        key[1] = (u32)idx;
    } else {
        key[0] = (u32)(unsigned long)mm;
        key[1] = (u32)(address >> huge_page_shift(h));
    }
    return jhash2(key, 2, 0) & (num_fault_mutexes - 1);
}

void copy_huge_page_contents(struct page *dst, struct page *src, unsigned long nr)
{
    for (unsigned long i = 0; i < nr; i++) {
        cond_resched();
        copy_highpage(dst + i, src + i);
    }
}

void clear_huge_page(struct page *page, unsigned long nr)
{
    for (unsigned long i = 0; i < nr; i++) {
        cond_resched();
        clear_highpage(page + i);
    }
}

inline void lock_huge_page(struct page *page)
{
    if (!trylock_page(page))
        __lock_page(page);
}

// Takes the page away from every other private mapping of the file that
// does not own a reservation: the owner could not copy it.
void unmap_ref_private(struct mm_struct *, struct vm_area_struct *vma, struct page *page, unsigned long address)
{
    struct hstate *h = hstate_vma(vma);
    address &= huge_page_mask(h);
    pgoff_t pgoff = ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff;
    struct address_space *mapping = file_inode(vma->vm_file)->i_mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    for (struct vm_area_struct *iter = vma_interval_tree_iter_first(&mapping->i_mmap, pgoff, pgoff); iter;
         iter = vma_interval_tree_iter_next(iter, pgoff, pgoff)) {
        if (iter == vma)
            continue;
        if (is_vma_resv_set(iter, HUGE_RESV_OWNER))
            continue;
        if (!is_vma_resv_set(iter, HUGE_RESV_UNMAPPED)) {
            unsigned long a = iter->vm_start + ((pgoff - iter->vm_pgoff) << PAGE_SHIFT);
            unmap_hugepage_range(iter, a, a + huge_page_size(h), page);
        }
    }
    mutex_unlock(&mapping->i_mmap_mutex);
}

// Called with ptl held; returns with it held.
int hugetlb_cow(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t pte,
                struct page *pagecache_page, spinlock_t *ptl)
{
    struct hstate *h = hstate_vma(vma);
    int outside_reserve = 0;
    struct page *old_page = pte_page(pte);
retry_avoidcopy:
    if (page_mapcount(old_page) == 1 && PageAnon(old_page)) {
        page_move_anon_rmap(old_page, vma, address);
        set_huge_ptep_writable(vma, address, ptep);
        return 0;
    }
    if (is_vma_resv_set(vma, HUGE_RESV_OWNER) && old_page != pagecache_page)
        outside_reserve = 1;

    get_page(old_page);
    spin_unlock(ptl);
    struct page *new_page = alloc_huge_page(vma, address, outside_reserve);
    if (IS_ERR(new_page)) {
        long err = PTR_ERR(new_page);
        put_page(old_page);
        if (outside_reserve) {
            BUG_ON(huge_pte_none(pte));
            unmap_ref_private(mm, vma, old_page, address);
            BUG_ON(huge_pte_none(pte));
            spin_lock(ptl);
            ptep = huge_pte_offset(mm, address & huge_page_mask(h));
            if (likely(ptep && pte_same(huge_ptep_get(ptep), pte)))
                goto retry_avoidcopy;
            return 0; // someone else changed the entry: the fault repeats
        }
        spin_lock(ptl);
        return err == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
    }

    if (unlikely(anon_vma_prepare(vma))) {
        put_page(new_page);
        put_page(old_page);
        spin_lock(ptl);
        return FAULT_RES_OOM;
    }
    copy_huge_page_contents(new_page, old_page, pages_per_huge_page(h));
    __SetPageUptodate(new_page);

    unsigned long haddr = address & huge_page_mask(h);
    spin_lock(ptl);
    ptep = huge_pte_offset(mm, haddr);
    if (likely(ptep && pte_same(huge_ptep_get(ptep), pte))) {
        ClearPagePrivate(new_page);
        huge_ptep_clear_flush(vma, haddr, ptep);
        set_pte_at(mm, haddr, ptep, make_huge_pte(vma, new_page, 1));
        page_remove_rmap(old_page);
        hugepage_add_new_anon_rmap(new_page, vma, haddr);
        new_page = old_page; // the reference below drops the old one
    }
    spin_unlock(ptl);
    put_page(new_page);
    put_page(old_page);
    spin_lock(ptl);
    return 0;
}

struct page *hugetlbfs_pagecache_page(struct hstate *h, struct vm_area_struct *vma, unsigned long address)
{
    struct address_space *mapping = vma->vm_file->f_mapping;
    return find_lock_page(mapping, vma_hugecache_offset(h, vma, address));
}

int hugetlb_no_page(struct mm_struct *mm, struct vm_area_struct *vma, struct address_space *mapping, pgoff_t idx,
                    unsigned long address, pte_t *ptep, unsigned int flags)
{
    struct hstate *h = hstate_vma(vma);
    int ret = FAULT_RES_SIGBUS;
    bool anon_rmap = false;
    struct page *page;
    spinlock_t *ptl;
    unsigned long size;

    if (is_vma_resv_set(vma, HUGE_RESV_UNMAPPED)) {
        pr_warn("PID %d killed due to inadequate hugepage pool\n", current->pid);
        return ret;
    }
retry:
    page = find_lock_page(mapping, idx);
    if (!page) {
        size = (unsigned long)(i_size_read(mapping->host) >> huge_page_shift(h));
        if (idx >= size)
            return ret;
        page = alloc_huge_page(vma, address, 0);
        if (IS_ERR(page)) {
            return PTR_ERR(page) == -ENOMEM ? FAULT_RES_OOM : FAULT_RES_SIGBUS;
        }
        clear_huge_page(page, pages_per_huge_page(h));
        __SetPageUptodate(page);
        if (vma->vm_flags & VMA_SHARED) {
            __SetPageLocked(page);
            int err = add_to_page_cache_locked(page, mapping, idx, GFP_KERNEL_CTX);
            if (err) {
                __ClearPageLocked(page);
                put_page(page);
                if (err == -EEXIST)
                    goto retry;
                return ret;
            }
            ClearPagePrivate(page);
            struct inode *inode = mapping->host;
            spin_lock(&inode->i_lock);
            inode->i_blocks += blocks_per_huge_page(h);
            spin_unlock(&inode->i_lock);
        } else {
            lock_huge_page(page);
            if (unlikely(anon_vma_prepare(vma))) {
                ret = FAULT_RES_OOM;
                goto backout_unlocked;
            }
            anon_rmap = true;
        }
    } else if (unlikely(PageHWPoison(page))) {
        ret = FAULT_RES_POISON_HUGE | fault_res_set_hindex(hstate_index(h));
        goto backout_unlocked;
    }

    if ((flags & FLT_WRITE) && !(vma->vm_flags & VMA_SHARED)) {
        if (vma_needs_reservation(h, vma, address) < 0) {
            ret = FAULT_RES_OOM;
            goto backout_unlocked;
        }
    }

    ptl = huge_pte_lockptr(mm);
    spin_lock(ptl);
    size = (unsigned long)(i_size_read(mapping->host) >> huge_page_shift(h));
    if (idx >= size)
        goto backout;
    ret = 0;
    if (!huge_pte_none(huge_ptep_get(ptep)))
        goto backout;
    if (anon_rmap) {
        ClearPagePrivate(page);
        hugepage_add_new_anon_rmap(page, vma, address);
    } else {
        page_dup_rmap(page);
    }
    set_pte_at(mm, address, ptep,
               make_huge_pte(vma, page, (vma->vm_flags & VMA_WRITE) && (vma->vm_flags & VMA_SHARED)));
    if ((flags & FLT_WRITE) && !(vma->vm_flags & VMA_SHARED))
        ret = hugetlb_cow(mm, vma, address, ptep, huge_ptep_get(ptep), page, ptl);
    spin_unlock(ptl);
    unlock_page(page);
    return ret;

backout:
    spin_unlock(ptl);
backout_unlocked:
    unlock_page(page);
    put_page(page);
    return ret;
}

inline unsigned long hugetlb_size_kb(const struct hstate *h) { return huge_page_size(h) / 1024; }

// ---- sysfs

struct hstate *kobj_to_hstate(struct kobject *kobj)
{
    for (unsigned int i = 0; i < HUGE_MAX_HSTATE; i++)
        if (hstate_kobjs[i] == kobj)
            return &hstates[i];
    BUG();
    return nullptr;
}

ssize_t nr_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_huge_pages);
}

ssize_t nr_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t len)
{
    unsigned long count;
    int err = kstrtoul(buf, 10, &count);
    if (err)
        return err;
    struct hstate *h = kobj_to_hstate(kobj);
    if (hstate_is_gigantic(h))
        return -EINVAL;
    h->max_huge_pages = set_max_huge_pages(h, count, nullptr);
    return (ssize_t)len;
}

ssize_t nr_overcommit_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->nr_overcommit_huge_pages);
}

ssize_t nr_overcommit_hugepages_store(struct kobject *kobj, struct kobj_attribute *, const char *buf, size_t count)
{
    struct hstate *h = kobj_to_hstate(kobj);
    if (hstate_is_gigantic(h))
        return -EINVAL;
    unsigned long input;
    int err = kstrtoul(buf, 10, &input);
    if (err)
        return err;
    spin_lock(&hugetlb_lock);
    h->nr_overcommit_huge_pages = input;
    spin_unlock(&hugetlb_lock);
    return (ssize_t)count;
}

ssize_t free_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->free_huge_pages);
}
ssize_t resv_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->resv_huge_pages);
}
ssize_t surplus_hugepages_show(struct kobject *kobj, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", kobj_to_hstate(kobj)->surplus_huge_pages);
}

struct kobj_attribute nr_hugepages_attr = {{"nr_hugepages", 0644}, nr_hugepages_show, nr_hugepages_store};
struct kobj_attribute nr_overcommit_hugepages_attr = {
    {"nr_overcommit_hugepages", 0644}, nr_overcommit_hugepages_show, nr_overcommit_hugepages_store};
struct kobj_attribute free_hugepages_attr = {{"free_hugepages", 0444}, free_hugepages_show, nullptr};
struct kobj_attribute resv_hugepages_attr = {{"resv_hugepages", 0444}, resv_hugepages_show, nullptr};
struct kobj_attribute surplus_hugepages_attr = {{"surplus_hugepages", 0444}, surplus_hugepages_show, nullptr};

struct attribute *hstate_attrs[] = {
    &nr_hugepages_attr.attr,         &nr_overcommit_hugepages_attr.attr, &free_hugepages_attr.attr,
    &resv_hugepages_attr.attr,       &surplus_hugepages_attr.attr,       nullptr,
};

struct attribute_group hstate_attr_group = {
    .name = nullptr,
    .is_visible = nullptr,
    .attrs = hstate_attrs,
    .bin_attrs = nullptr,
};

void hugetlb_sysfs_init()
{
    hugepages_kobj = kobject_create_and_add("hugepages", mm_kobj);
    if (!hugepages_kobj)
        return;
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        hstate_kobjs[i] = kobject_create_and_add(h->name, hugepages_kobj);
        if (!hstate_kobjs[i] || sysfs_create_group(hstate_kobjs[i], &hstate_attr_group)) {
            if (hstate_kobjs[i])
                kobject_put(hstate_kobjs[i]);
            hstate_kobjs[i] = nullptr;
            pr_err("Hugetlb: Unable to add hstate %s", h->name);
        }
    }
}

// ---- Boot

void hugetlb_add_hstate(unsigned int order)
{
    if (size_to_hstate(PAGE_SIZE << order)) {
        pr_warn("hugepagesz= specified twice, ignoring\n");
        return;
    }
    BUG_ON(hugetlb_max_hstate >= HUGE_MAX_HSTATE);
    BUG_ON(order == 0);
    struct hstate *h = &hstates[hugetlb_max_hstate++];
    memset(h, 0, sizeof(*h));
    h->order = order;
    h->mask = ~((1UL << (order + PAGE_SHIFT)) - 1);
    INIT_LIST_HEAD(&h->hugepage_activelist);
    for (int i = 0; i < HSTATE_NODES; i++)
        INIT_LIST_HEAD(&h->hugepage_freelists[i]);
    h->next_nid_to_alloc = 0;
    h->next_nid_to_free = 0;
    snprintf(h->name, sizeof(h->name), "hugepages-%lukB", huge_page_size(h) / 1024);
    parsed_hstate = h;
}

int __init hugetlb_nrpages_setup(char *s)
{
    static unsigned long *last_mhp;
    unsigned long *mhp;
    if (!hugetlb_max_hstate)
        mhp = &default_hstate_max_huge_pages;
    else
        mhp = &parsed_hstate->max_huge_pages;
    if (mhp == last_mhp) {
        pr_warn("hugepages= specified twice without interleaving hugepagesz=, ignoring\n");
        return 1;
    }
    char *end;
    unsigned long v = simple_strtoul(s, &end, 10);
    *mhp = end == s ? 0 : v;
    last_mhp = mhp;
    return 1;
}
__setup("hugepages=", hugetlb_nrpages_setup);

int __init hugetlb_default_setup(char *s)
{
    default_hstate_size = (unsigned long)memparse(s, &s);
    return 1;
}
__setup("default_hugepagesz=", hugetlb_default_setup);

// The only size this processor maps at the middle level.
int __init hugetlb_pagesize_setup(char *s)
{
    unsigned long long size = memparse(s, &s);
    if (size == PMD_SIZE) {
        hugetlb_add_hstate(HPAGE_ORDER);
        return 1;
    }
    pr_err("hugepagesz: Unsupported page size %llu M\n", size >> 20);
    return 0;
}
__setup("hugepagesz=", hugetlb_pagesize_setup);

void hugetlb_hstate_alloc_pages(struct hstate *h)
{
    unsigned long i;
    for (i = 0; i < h->max_huge_pages; i++) {
        if (!alloc_fresh_huge_page(h, nullptr))
            break;
    }
    h->max_huge_pages = i;
}

void report_hugepages()
{
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        unsigned long size = huge_page_size(h);
        char buf[32];
        if (size >= (1UL << 30))
            snprintf(buf, sizeof(buf), "%lu GB", size >> 30);
        else if (size >= (1UL << 20))
            snprintf(buf, sizeof(buf), "%lu MB", size >> 20);
        else
            snprintf(buf, sizeof(buf), "%lu KB", size >> 10);
        pr_info("HugeTLB registered %s page size, pre-allocated %ld pages\n", buf, (long)h->max_huge_pages);
    }
}

int __init hugetlb_init(void)
{
    if (!size_to_hstate(default_hstate_size)) {
        default_hstate_size = PMD_SIZE;
        if (!size_to_hstate(default_hstate_size))
            hugetlb_add_hstate(HPAGE_ORDER);
    }
    default_hstate_idx = hstate_index(size_to_hstate(default_hstate_size));
    if (default_hstate_max_huge_pages)
        default_hstate()->max_huge_pages = default_hstate_max_huge_pages;
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        if (!hstate_is_gigantic(&hstates[i]))
            hugetlb_hstate_alloc_pages(&hstates[i]);
    // Gigantic pools cannot be created here, so no boot page waits.
    report_hugepages();
    hugetlb_sysfs_init();

    unsigned int want = 8 * num_possible_cpus();
    num_fault_mutexes = want <= 1 ? 1 : 1U << (32 - __builtin_clz(want - 1));
    htlb_fault_mutex_table =
        static_cast<struct mutex *>(kmalloc(sizeof(struct mutex) * num_fault_mutexes, GFP_KERNEL_CTX));
    BUG_ON(!htlb_fault_mutex_table);
    for (unsigned int i = 0; i < num_fault_mutexes; i++)
        mutex_init(&htlb_fault_mutex_table[i]);
    return 0;
}
device_initcall(hugetlb_init);

} // namespace

extern "C" {

struct kobject *mm_kobj;

// ---- Pool records

int PageHuge(struct page *page)
{
    if (!PageCompound(page))
        return 0;
    page = compound_head(page);
    return get_compound_page_dtor(page) == free_huge_page;
}

int PageHeadHuge(struct page *page)
{
    if (!PageHead(page))
        return 0;
    return get_compound_page_dtor(page) == free_huge_page;
}

pgoff_t __basepage_index(struct page *page)
{
    struct page *page_head = compound_head(page);
    if (!PageHuge(page_head))
        return page->index; // swap-cache pages keep their offset there
    pgoff_t index = page_head->index;
    unsigned long compound_idx = (unsigned long)(page - page_head);
    return (index << compound_order(page_head)) + compound_idx;
}

struct hstate *size_to_hstate(unsigned long size)
{
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        if (huge_page_size(&hstates[i]) == size)
            return &hstates[i];
    return nullptr;
}

unsigned long hugetlb_total_pages(void)
{
    unsigned long nr_total_pages = 0;
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        nr_total_pages += hstates[i].nr_huge_pages * pages_per_huge_page(&hstates[i]);
    return nr_total_pages;
}

int alloc_fresh_huge_page(struct hstate *h, const nodemask_t *)
{
    if (hstate_is_gigantic(h))
        return 0;
    h->next_nid_to_alloc = 0;
    struct page *page = alloc_pages_node(0, pool_gfp(0), huge_page_order(h));
    if (page) {
        prep_new_huge_page(h, page);
        count_vm_event(HTLB_BUDDY_PGALLOC);
        return 1;
    }
    count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
    return 0;
}

struct page *alloc_buddy_huge_page(struct hstate *h, int nid)
{
    if (hstate_is_gigantic(h))
        return nullptr;
    spin_lock(&hugetlb_lock);
    if (h->surplus_huge_pages >= h->nr_overcommit_huge_pages) {
        spin_unlock(&hugetlb_lock);
        return nullptr;
    }
    h->nr_huge_pages++;
    h->surplus_huge_pages++;
    spin_unlock(&hugetlb_lock);

    struct page *page = alloc_pages_node(nid == NUMA_NO_NODE ? 0 : nid, pool_gfp(nid), huge_page_order(h));

    spin_lock(&hugetlb_lock);
    if (page) {
        INIT_LIST_HEAD(&page->lru);
        set_compound_page_dtor(page, free_huge_page);
        h->nr_huge_pages_node[0]++;
        h->surplus_huge_pages_node[0]++;
        __count_vm_event(HTLB_BUDDY_PGALLOC);
    } else {
        h->nr_huge_pages--;
        h->surplus_huge_pages--;
        __count_vm_event(HTLB_BUDDY_PGALLOC_FAIL);
    }
    spin_unlock(&hugetlb_lock);
    return page;
}

struct page *dequeue_huge_page_node(struct hstate *h, int nid)
{
    struct page *page;
    list_for_each_entry(page, &h->hugepage_freelists[nid], lru)
    {
        if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
            continue;
        list_move(&page->lru, &h->hugepage_activelist);
        set_page_count(page, 1);
        h->free_huge_pages--;
        h->free_huge_pages_node[nid]--;
        return page;
    }
    return nullptr;
}

void free_huge_page(struct page *page)
{
    struct hstate *h = page_hstate(page);
    auto *spool = (struct hugepage_subpool *)page_private(page);
    set_page_private(page, 0);
    page->mapping = nullptr;
    BUG_ON(page_count(page));
    BUG_ON(page_mapcount(page));
    bool restore_reserve = PagePrivate(page);
    ClearPagePrivate(page);

    spin_lock(&hugetlb_lock);
    if (restore_reserve)
        h->resv_huge_pages++;
    if (h->surplus_huge_pages_node[0]) {
        list_del(&page->lru);
        update_and_free_page(h, page);
        h->surplus_huge_pages--;
        h->surplus_huge_pages_node[0]--;
    } else {
        enqueue_huge_page(h, page);
    }
    spin_unlock(&hugetlb_lock);
    hugepage_subpool_put_pages(spool, 1);
}

int free_pool_huge_page(struct hstate *h, const nodemask_t *, bool acct_surplus)
{
    h->next_nid_to_free = 0;
    if (acct_surplus && !h->surplus_huge_pages_node[0])
        return 0;
    if (list_empty(&h->hugepage_freelists[0]))
        return 0;
    struct page *page = list_entry(h->hugepage_freelists[0].next, struct page, lru);
    list_del(&page->lru);
    h->free_huge_pages--;
    h->free_huge_pages_node[0]--;
    if (acct_surplus) {
        h->surplus_huge_pages--;
        h->surplus_huge_pages_node[0]--;
    }
    update_and_free_page(h, page);
    return 1;
}

unsigned long set_max_huge_pages(struct hstate *h, unsigned long count, const nodemask_t *nodes)
{
    if (hstate_is_gigantic(h))
        return h->max_huge_pages;

    spin_lock(&hugetlb_lock);
    while (h->surplus_huge_pages && count > persistent_huge_pages(h)) {
        if (!adjust_pool_surplus(h, -1))
            break;
    }
    while (count > persistent_huge_pages(h)) {
        spin_unlock(&hugetlb_lock);
        int ret = alloc_fresh_huge_page(h, nodes);
        spin_lock(&hugetlb_lock);
        if (!ret)
            goto out;
        if (signal_pending(current))
            goto out;
    }
    {
        unsigned long min_count = h->resv_huge_pages + h->nr_huge_pages - h->free_huge_pages;
        if (min_count < count)
            min_count = count;
        try_to_free_low(h, min_count);
        while (min_count < persistent_huge_pages(h)) {
            if (!free_pool_huge_page(h, nodes, false))
                break;
            hugetlb_lock_relax();
        }
    }
    while (count < persistent_huge_pages(h)) {
        if (!adjust_pool_surplus(h, 1))
            break;
    }
out:
    unsigned long ret = persistent_huge_pages(h);
    spin_unlock(&hugetlb_lock);
    return ret;
}

// A one-node system has no other node to move a huge page to.
struct page *alloc_huge_page_node(struct hstate *, int) { return nullptr; }

void dissolve_free_huge_pages(unsigned long start_pfn, unsigned long end_pfn)
{
    if (!hugetlb_max_hstate)
        return;
    unsigned int order = 8 * sizeof(void *);
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++)
        if (huge_page_order(&hstates[i]) < order)
            order = huge_page_order(&hstates[i]);
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += 1UL << order) {
        struct page *page = pfn_to_page(pfn);
        spin_lock(&hugetlb_lock);
        if (PageHuge(page)) {
            struct page *head = compound_head(page);
            if (!page_count(head)) {
                struct hstate *h = page_hstate(head);
                list_del(&head->lru);
                h->free_huge_pages--;
                h->free_huge_pages_node[0]--;
                update_and_free_page(h, head);
            }
        }
        spin_unlock(&hugetlb_lock);
    }
}

bool isolate_huge_page(struct page *page, struct list_head *list)
{
    if (!atomic_inc_not_zero(&page->_count))
        return false;
    spin_lock(&hugetlb_lock);
    list_move_tail(&page->lru, list);
    spin_unlock(&hugetlb_lock);
    return true;
}

void putback_active_hugepage(struct page *page)
{
    spin_lock(&hugetlb_lock);
    list_move_tail(&page->lru, &page_hstate(page)->hugepage_activelist);
    spin_unlock(&hugetlb_lock);
    put_page(page);
}

bool is_hugepage_active(struct page *page)
{
    return PageHuge(page) && PageHead(page) && !PageHWPoison(page) && page_count(page) > 0;
}

int dequeue_hwpoisoned_huge_page(struct page *hpage)
{
    struct hstate *h = page_hstate(hpage);
    int ret = -EBUSY;
    spin_lock(&hugetlb_lock);
    if (!page_count(hpage)) {
        list_del_init(&hpage->lru);
        set_page_count(hpage, 1);
        h->free_huge_pages--;
        h->free_huge_pages_node[0]--;
        ret = 0;
    }
    spin_unlock(&hugetlb_lock);
    return ret;
}

void hugetlb_report_meminfo(struct seq_file *m)
{
    if (!hugetlb_max_hstate)
        return;
    struct hstate *h = default_hstate();
    seq_printf(m,
               "HugePages_Total:   %5lu\n"
               "HugePages_Free:    %5lu\n"
               "HugePages_Rsvd:    %5lu\n"
               "HugePages_Surp:    %5lu\n"
               "Hugepagesize:   %8lu kB\n",
               h->nr_huge_pages, h->free_huge_pages, h->resv_huge_pages, h->surplus_huge_pages,
               hugetlb_size_kb(h));
}

int hugetlb_report_node_meminfo(int nid, char *buf)
{
    if (!hugetlb_max_hstate)
        return 0;
    struct hstate *h = default_hstate();
    return sprintf(buf,
                   "Node %d HugePages_Total: %5u\n"
                   "Node %d HugePages_Free:  %5u\n"
                   "Node %d HugePages_Surp:  %5u\n",
                   nid, h->nr_huge_pages_node[nid], nid, h->free_huge_pages_node[nid], nid,
                   h->surplus_huge_pages_node[nid]);
}

void hugetlb_show_meminfo(void)
{
    for (unsigned int i = 0; i < hugetlb_max_hstate; i++) {
        struct hstate *h = &hstates[i];
        pr_info("Node %d hugepages_total=%u hugepages_free=%u hugepages_surp=%u hugepages_size=%lukB\n", 0,
                h->nr_huge_pages_node[0], h->free_huge_pages_node[0], h->surplus_huge_pages_node[0],
                hugetlb_size_kb(h));
    }
}

int hugetlb_sysctl_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length, loff_t *ppos)
{
    struct hstate *h = default_hstate();
    unsigned long tmp = h->max_huge_pages;
    if (write && hstate_is_gigantic(h))
        return -EINVAL;
    struct ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(unsigned long);
    int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (write)
        h->max_huge_pages = set_max_huge_pages(h, tmp, nullptr);
    return 0;
}

int hugetlb_overcommit_handler(struct ctl_table *table, int write, void __user *buffer, size_t *length,
                               loff_t *ppos)
{
    struct hstate *h = default_hstate();
    unsigned long tmp = h->nr_overcommit_huge_pages;
    if (write && hstate_is_gigantic(h))
        return -EINVAL;
    struct ctl_table t = *table;
    t.data = &tmp;
    t.maxlen = sizeof(unsigned long);
    int ret = proc_doulongvec_minmax(&t, write, buffer, length, ppos);
    if (ret)
        return ret;
    if (write) {
        spin_lock(&hugetlb_lock);
        h->nr_overcommit_huge_pages = tmp;
        spin_unlock(&hugetlb_lock);
    }
    return 0;
}

// ---- Reservation maps

struct resv_map *resv_map_alloc(void)
{
    auto *resv_map = static_cast<struct resv_map *>(kmalloc(sizeof(struct resv_map), GFP_KERNEL_CTX));
    if (!resv_map)
        return nullptr;
    kref_init(&resv_map->refs);
    spin_lock_init(&resv_map->lock);
    INIT_LIST_HEAD(&resv_map->regions);
    return resv_map;
}

void resv_map_release(struct kref *ref)
{
    struct resv_map *resv_map = container_of(ref, struct resv_map, refs);
    region_truncate(resv_map, 0);
    kfree(resv_map);
}

long region_add(struct resv_map *resv, long f, long t)
{
    struct list_head *head = &resv->regions;
    struct file_region *rg, *nrg, *trg;
    spin_lock(&resv->lock);
    list_for_each_entry(rg, head, link) if (f <= rg->to) break;
    // region_chg left a region here for us.
    if (f > rg->from)
        f = rg->from;
    nrg = rg;
    list_for_each_entry_safe(rg, trg, rg->link.prev, link)
    {
        if (&rg->link == head)
            break;
        if (rg->from > t)
            break;
        if (rg->to > t)
            t = rg->to;
        if (rg != nrg) {
            list_del(&rg->link);
            kfree(rg);
        }
    }
    nrg->from = f;
    nrg->to = t;
    spin_unlock(&resv->lock);
    return 0;
}

long region_chg(struct resv_map *resv, long f, long t)
{
    struct list_head *head = &resv->regions;
    struct file_region *rg, *nrg = nullptr;
    long chg = 0;
retry:
    spin_lock(&resv->lock);
    list_for_each_entry(rg, head, link) if (f <= rg->to) break;

    if (&rg->link == head || t < rg->from) {
        if (!nrg) {
            spin_unlock(&resv->lock);
            nrg = static_cast<struct file_region *>(kmalloc(sizeof(*nrg), GFP_KERNEL_CTX));
            if (!nrg)
                return -ENOMEM;
            nrg->from = f;
            nrg->to = f;
            INIT_LIST_HEAD(&nrg->link);
            goto retry;
        }
        list_add(&nrg->link, rg->link.prev);
        chg = t - f;
        goto out_nrg;
    }
    if (f > rg->from)
        f = rg->from;
    chg = t - f;
    list_for_each_entry(rg, rg->link.prev, link)
    {
        if (&rg->link == head)
            break;
        if (rg->from > t)
            goto out;
        if (rg->to > t) {
            chg += rg->to - t;
            t = rg->to;
        }
        chg -= rg->to - rg->from;
    }
out:
    spin_unlock(&resv->lock);
    kfree(nrg); // not needed after all
    return chg;
out_nrg:
    spin_unlock(&resv->lock);
    return chg;
}

long region_truncate(struct resv_map *resv, long end)
{
    struct list_head *head = &resv->regions;
    struct file_region *rg, *trg;
    long chg = 0;
    spin_lock(&resv->lock);
    list_for_each_entry(rg, head, link) if (end <= rg->to) break;
    if (&rg->link == head)
        goto out;
    if (end > rg->from) {
        chg = rg->to - end;
        rg->to = end;
        rg = list_entry(rg->link.next, struct file_region, link);
    }
    list_for_each_entry_safe(rg, trg, rg->link.prev, link)
    {
        if (&rg->link == head)
            break;
        chg += rg->to - rg->from;
        list_del(&rg->link);
        kfree(rg);
    }
out:
    spin_unlock(&resv->lock);
    return chg;
}

long region_count(struct resv_map *resv, long f, long t)
{
    long chg = 0;
    struct file_region *rg;
    spin_lock(&resv->lock);
    list_for_each_entry(rg, &resv->regions, link)
    {
        if (rg->to <= f)
            continue;
        if (rg->from >= t)
            break;
        long seg_from = f > rg->from ? f : rg->from;
        long seg_to = t < rg->to ? t : rg->to;
        chg += seg_to - seg_from;
    }
    spin_unlock(&resv->lock);
    return chg;
}

// ---- Subpools

struct hugepage_subpool *hugepage_new_subpool(long nr_blocks)
{
    auto *spool = static_cast<struct hugepage_subpool *>(kmalloc(sizeof(struct hugepage_subpool), GFP_KERNEL_CTX));
    if (!spool)
        return nullptr;
    spin_lock_init(&spool->lock);
    spool->count = 1;
    spool->max_hpages = nr_blocks;
    spool->used_hpages = 0;
    return spool;
}

void hugepage_put_subpool(struct hugepage_subpool *spool)
{
    spin_lock(&spool->lock);
    BUG_ON(!spool->count);
    spool->count--;
    unlock_or_release_subpool(spool);
}

int hugepage_subpool_get_pages(struct hugepage_subpool *spool, long delta)
{
    if (!spool)
        return 0;
    int ret = 0;
    spin_lock(&spool->lock);
    if (spool->used_hpages + delta <= spool->max_hpages)
        spool->used_hpages += delta;
    else
        ret = -ENOMEM;
    spin_unlock(&spool->lock);
    return ret;
}

void hugepage_subpool_put_pages(struct hugepage_subpool *spool, long delta)
{
    if (!spool)
        return;
    spin_lock(&spool->lock);
    spool->used_hpages -= delta;
    unlock_or_release_subpool(spool);
}

// ---- Reservations of mappings

pgoff_t linear_hugepage_index(struct vm_area_struct *vma, unsigned long address)
{
    return vma_hugecache_offset(hstate_vma(vma), vma, address);
}

unsigned long vma_kernel_pagesize(struct vm_area_struct *vma)
{
    if (!is_vm_hugetlb_page(vma))
        return PAGE_SIZE;
    return huge_page_size(hstate_vma(vma));
}

unsigned long vma_mmu_pagesize(struct vm_area_struct *vma) { return vma_kernel_pagesize(vma); }

void reset_vma_resv_huge_pages(struct vm_area_struct *vma)
{
    if (!(vma->vm_flags & VMA_MAY_SHARE))
        vma->vm_private_data = nullptr;
}

int vma_has_reserves(struct vm_area_struct *vma, long chg)
{
    if (vma->vm_flags & VMA_NO_CHARGE) {
        // Only a shared page another mapping reserved counts as reserved.
        return (vma->vm_flags & VMA_MAY_SHARE) && chg == 0;
    }
    if (vma->vm_flags & VMA_MAY_SHARE)
        return 1;
    return is_vma_resv_set(vma, HUGE_RESV_OWNER);
}

long vma_needs_reservation(struct hstate *h, struct vm_area_struct *vma, unsigned long addr)
{
    struct resv_map *resv = vma_resv_map(vma);
    if (!resv)
        return 1;
    pgoff_t idx = vma_hugecache_offset(h, vma, addr);
    long chg = region_chg(resv, (long)idx, (long)idx + 1);
    if (vma->vm_flags & VMA_MAY_SHARE)
        return chg;
    return chg < 0 ? chg : 0;
}

struct page *alloc_huge_page(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
    struct hugepage_subpool *spool = subpool_vma(vma);
    struct hstate *h = hstate_vma(vma);
    long chg = vma_needs_reservation(h, vma, addr);
    if (chg < 0)
        return static_cast<struct page *>(ERR_PTR(-ENOMEM));
    if (chg || avoid_reserve)
        if (hugepage_subpool_get_pages(spool, 1))
            return static_cast<struct page *>(ERR_PTR(-ENOSPC));

    spin_lock(&hugetlb_lock);
    struct page *page = dequeue_huge_page_vma(h, vma, avoid_reserve, chg);
    if (!page) {
        spin_unlock(&hugetlb_lock);
        page = alloc_buddy_huge_page(h, NUMA_NO_NODE);
        if (!page) {
            if (chg || avoid_reserve)
                hugepage_subpool_put_pages(spool, 1);
            return static_cast<struct page *>(ERR_PTR(-ENOSPC));
        }
        spin_lock(&hugetlb_lock);
        list_move(&page->lru, &h->hugepage_activelist);
    }
    spin_unlock(&hugetlb_lock);
    set_page_private(page, (unsigned long)spool);
    vma_commit_reservation(h, vma, addr);
    return page;
}

struct page *alloc_huge_page_noerr(struct vm_area_struct *vma, unsigned long addr, int avoid_reserve)
{
    struct page *page = alloc_huge_page(vma, addr, avoid_reserve);
    return IS_ERR(page) ? nullptr : page;
}

int hugetlb_reserve_pages(struct inode *inode, long from, long to, struct vm_area_struct *vma,
                          unsigned long vm_flags)
{
    struct hstate *h = hstate_inode(inode);
    struct hugepage_subpool *spool = subpool_inode(inode);
    struct resv_map *resv_map = nullptr;
    long chg;
    int ret;

    if (vm_flags & VMA_NO_CHARGE)
        return 0;
    if (!vma || (vma->vm_flags & VMA_MAY_SHARE)) {
        resv_map = inode_resv_map(inode);
        chg = region_chg(resv_map, from, to);
    } else {
        resv_map = resv_map_alloc();
        if (!resv_map)
            return -ENOMEM;
        chg = to - from;
        set_vma_resv_map(vma, resv_map);
        set_vma_resv_flags(vma, HUGE_RESV_OWNER);
    }
    if (chg < 0) {
        ret = (int)chg;
        goto out_err;
    }
    if (hugepage_subpool_get_pages(spool, chg)) {
        ret = -ENOSPC;
        goto out_err;
    }
    ret = hugetlb_acct_memory(h, chg);
    if (ret < 0) {
        hugepage_subpool_put_pages(spool, chg);
        goto out_err;
    }
    if (!vma || (vma->vm_flags & VMA_MAY_SHARE))
        region_add(resv_map, from, to);
    return 0;
out_err:
    if (vma && !(vma->vm_flags & VMA_MAY_SHARE)) {
        kref_put(&resv_map->refs, resv_map_release);
        set_vma_private_data(vma, 0);
    }
    return ret;
}

void hugetlb_unreserve_pages(struct inode *inode, long offset, long freed)
{
    struct hstate *h = hstate_inode(inode);
    struct resv_map *resv_map = inode_resv_map(inode);
    long chg = 0;
    if (resv_map)
        chg = region_truncate(resv_map, offset);
    spin_lock(&inode->i_lock);
    inode->i_blocks -= (u64)(blocks_per_huge_page(h) * (unsigned long)freed);
    spin_unlock(&inode->i_lock);
    hugepage_subpool_put_pages(subpool_inode(inode), chg - freed);
    hugetlb_acct_memory(h, -(chg - freed));
}

} // extern "C"

namespace {

void hugetlb_vm_op_open(struct vm_area_struct *vma)
{
    struct resv_map *resv = vma_resv_map(vma);
    // A split or moved private mapping shares its creator's map.
    if (resv && is_vma_resv_set(vma, HUGE_RESV_OWNER))
        kref_get(&resv->refs);
}

void hugetlb_vm_op_close(struct vm_area_struct *vma)
{
    struct resv_map *resv = vma_resv_map(vma);
    if (!resv || !is_vma_resv_set(vma, HUGE_RESV_OWNER) || (vma->vm_flags & VMA_MAY_SHARE))
        return;
    struct hstate *h = hstate_vma(vma);
    long start = (long)vma_hugecache_offset(h, vma, vma->vm_start);
    long end = (long)vma_hugecache_offset(h, vma, vma->vm_end);
    long reserve = (end - start) - region_count(resv, start, end);
    kref_put(&resv->refs, resv_map_release);
    if (reserve) {
        hugetlb_acct_memory(h, -reserve);
        hugepage_subpool_put_pages(subpool_vma(vma), reserve);
    }
}

// Faults of hugetlb areas go to hugetlb_fault, never here.
int hugetlb_vm_op_fault(struct vm_area_struct *, struct vm_fault *)
{
    BUG();
    return 0;
}

} // namespace

extern "C" {

const struct vm_operations_struct hugetlb_vm_ops = {
    .open = hugetlb_vm_op_open,
    .close = hugetlb_vm_op_close,
    .fault = hugetlb_vm_op_fault,
    .map_pages = nullptr,
    .page_mkwrite = nullptr,
    .access = nullptr,
    .name = nullptr,
    .remap_pages = nullptr,
};

// ---- Page tables of huge pages

pte_t *huge_pte_offset(struct mm_struct *mm, unsigned long addr)
{
    pgd_t *pgd = pgd_offset(mm, addr);
    if (!pgd_present(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pud_offset(pgd, addr), addr);
    return reinterpret_cast<pte_t *>(pmd);
}

pte_t *huge_pte_alloc(struct mm_struct *mm, unsigned long addr, unsigned long sz)
{
    BUG_ON(sz != PMD_SIZE);
    pgd_t *pgd = pgd_offset(mm, addr);
    // Every user middle-level table exists from the start under PAE, so
    // there is never an empty upper entry to share a table through.
    pmd_t *pmd = pmd_alloc(mm, pud_offset(pgd, addr), addr);
    if (!pmd)
        return nullptr;
    pte_t *pte = reinterpret_cast<pte_t *>(pmd);
    BUG_ON(!pte_none(*pte) && !pmd_large(*pmd));
    return pte;
}

int huge_pmd_unshare(struct mm_struct *mm, unsigned long *, pte_t *ptep)
{
    (void)mm;
    struct page *page = virt_to_page(ptep);
    BUG_ON(page_count(page) == 0);
    // Tables are never shared here: the count is always 1.
    return 0;
}

bool is_hugetlb_entry_migration(pte_t pte)
{
    if (huge_pte_none(pte) || pte_present(pte))
        return false;
    swp_entry_t swp = pte_to_swp_entry(pte);
    return non_swap_entry(swp) && is_migration_entry(swp);
}

bool is_hugetlb_entry_hwpoisoned(pte_t pte)
{
    if (huge_pte_none(pte) || pte_present(pte))
        return false;
    swp_entry_t swp = pte_to_swp_entry(pte);
    return non_swap_entry(swp) && is_hwpoison_entry(swp);
}

struct page *follow_huge_pmd(struct mm_struct *, unsigned long address, pmd_t *pmd, int)
{
    struct page *page = pfn_to_page(pmd_pfn(*pmd));
    return page + ((address & ~PMD_MASK) >> PAGE_SHIFT);
}

unsigned long hugetlb_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
                                        unsigned long pgoff, unsigned long flags)
{
    struct hstate *h = hstate_file(file);
    struct mm_struct *mm = current->mm;
    if (len & ~huge_page_mask(h))
        return -EINVAL;
    if (len > TASK_SIZE)
        return -ENOMEM;
    if (flags & MAP_FIXED) {
        if (addr & ~huge_page_mask(h))
            return -EINVAL;
        return addr;
    }
    if (addr) {
        addr = ALIGN(addr, huge_page_size(h));
        struct vm_area_struct *vma = find_vma(mm, addr);
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
            return addr;
    }
    (void)pgoff;
    vm_unmapped_area_info info{};
    info.flags = VM_UNMAPPED_AREA_TOPDOWN;
    info.length = len;
    info.low_limit = PAGE_SIZE;
    info.high_limit = mm->mmap_base;
    info.align_mask = PAGE_MASK & ~huge_page_mask(h);
    info.align_offset = 0;
    addr = unmapped_area_topdown(&info);
    if (addr & ~PAGE_MASK) {
        info.flags = 0;
        info.low_limit = LEGACY_MMAP_BASE;
        info.high_limit = TASK_SIZE;
        addr = unmapped_area(&info);
    }
    return addr;
}

int hugetlb_fault(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    struct hstate *h = hstate_vma(vma);
    struct page *page = nullptr;
    struct page *pagecache_page = nullptr;
    int ret = 0;
    address &= huge_page_mask(h);

    pte_t *ptep = huge_pte_offset(mm, address);
    if (ptep) {
        pte_t entry = huge_ptep_get(ptep);
        if (unlikely(is_hugetlb_entry_migration(entry))) {
            // The migration puts a present entry back; the access faults again.
            return 0;
        }
        if (unlikely(is_hugetlb_entry_hwpoisoned(entry)))
            return FAULT_RES_POISON_HUGE | fault_res_set_hindex(hstate_index(h));
    }
    ptep = huge_pte_alloc(mm, address, huge_page_size(h));
    if (!ptep)
        return FAULT_RES_OOM;

    struct address_space *mapping = vma->vm_file->f_mapping;
    pgoff_t idx = vma_hugecache_offset(h, vma, address);
    u32 hash = fault_mutex_hash(h, mm, vma, mapping, idx, address);
    mutex_lock(&htlb_fault_mutex_table[hash]);

    pte_t entry = huge_ptep_get(ptep);
    spinlock_t *ptl;
    if (huge_pte_none(entry)) {
        ret = hugetlb_no_page(mm, vma, mapping, idx, address, ptep, flags);
        goto out_mutex;
    }
    ret = 0;
    if ((flags & FLT_WRITE) && !pte_write(entry)) {
        if (vma_needs_reservation(h, vma, address) < 0) {
            ret = FAULT_RES_OOM;
            goto out_mutex;
        }
        if (!(vma->vm_flags & VMA_MAY_SHARE))
            pagecache_page = hugetlbfs_pagecache_page(h, vma, address);
    }
    if (!pte_present(entry))
        goto out_pagecache;
    page = pte_page(entry);
    if (page != pagecache_page) {
        get_page(page);
        lock_huge_page(page);
    }

    ptl = huge_pte_lockptr(mm);
    spin_lock(ptl);
    if (unlikely(!pte_same(entry, huge_ptep_get(ptep))))
        goto out_ptl;
    if (flags & FLT_WRITE) {
        if (!pte_write(entry)) {
            ret = hugetlb_cow(mm, vma, address, ptep, entry, pagecache_page, ptl);
            goto out_ptl;
        }
        entry = pte_mkdirty(entry);
    }
    entry = pte_mkyoung(entry);
    ptep_set_access_flags(vma, address, ptep, entry, flags & FLT_WRITE);
out_ptl:
    spin_unlock(ptl);
    if (page != pagecache_page) {
        unlock_page(page);
        put_page(page);
    }
out_pagecache:
    if (pagecache_page) {
        unlock_page(pagecache_page);
        put_page(pagecache_page);
    }
out_mutex:
    mutex_unlock(&htlb_fault_mutex_table[hash]);
    return ret;
}

int copy_hugetlb_page_range(struct mm_struct *dst, struct mm_struct *src, struct vm_area_struct *vma)
{
    struct hstate *h = hstate_vma(vma);
    unsigned long sz = huge_page_size(h);
    bool cow = (vma->vm_flags & (VMA_SHARED | VMA_MAY_WRITE)) == VMA_MAY_WRITE;
    int ret = 0;
    for (unsigned long addr = vma->vm_start; addr < vma->vm_end; addr += sz) {
        pte_t *src_pte = huge_pte_offset(src, addr);
        if (!src_pte)
            continue;
        pte_t *dst_pte = huge_pte_alloc(dst, addr, sz);
        if (!dst_pte) {
            ret = -ENOMEM;
            break;
        }
        if (dst_pte == src_pte)
            continue; // a shared table
        spinlock_t *dst_ptl = huge_pte_lockptr(dst);
        spinlock_t *src_ptl = huge_pte_lockptr(src);
        spin_lock(dst_ptl);
        spin_lock(src_ptl);
        pte_t entry = huge_ptep_get(src_pte);
        if (huge_pte_none(entry)) {
            // nothing
        } else if (unlikely(is_hugetlb_entry_migration(entry) || is_hugetlb_entry_hwpoisoned(entry))) {
            swp_entry_t swp = pte_to_swp_entry(entry);
            if (is_write_migration_entry(swp) && cow) {
                make_migration_entry_read(&swp);
                entry = swp_entry_to_pte(swp);
                set_pte_at(src, addr, src_pte, entry);
            }
            set_pte_at(dst, addr, dst_pte, entry);
        } else {
            if (cow)
                ptep_set_wrprotect(src, addr, src_pte);
            entry = huge_ptep_get(src_pte);
            struct page *ptepage = pte_page(entry);
            get_page(ptepage);
            page_dup_rmap(ptepage);
            set_pte_at(dst, addr, dst_pte, entry);
        }
        spin_unlock(src_ptl);
        spin_unlock(dst_ptl);
    }
    if (cow)
        flush_tlb_mm_range(src, vma->vm_start, vma->vm_end, VMA_HUGE_POOL);
    return ret;
}

void __unmap_hugepage_range(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                            unsigned long end, struct page *ref_page)
{
    struct mm_struct *mm = vma->vm_mm;
    struct hstate *h = hstate_vma(vma);
    unsigned long sz = huge_page_size(h);
    BUG_ON(start & ~huge_page_mask(h));
    BUG_ON(end & ~huge_page_mask(h));
    spinlock_t *ptl = huge_pte_lockptr(mm);
    unsigned long address = start;
again:
    for (; address < end; address += sz) {
        pte_t *ptep = huge_pte_offset(mm, address);
        if (!ptep)
            continue;
        spin_lock(ptl);
        if (huge_pmd_unshare(mm, &address, ptep)) {
            spin_unlock(ptl);
            continue;
        }
        pte_t pte = huge_ptep_get(ptep);
        if (huge_pte_none(pte)) {
            spin_unlock(ptl);
            continue;
        }
        if (unlikely(!pte_present(pte))) {
            // A poisoned page's entry goes; its page is already gone.
            pte_clear(ptep);
            spin_unlock(ptl);
            continue;
        }
        struct page *page = pte_page(pte);
        if (ref_page) {
            if (page != ref_page) {
                spin_unlock(ptl);
                continue;
            }
            // This mapping loses the page; a later fault here is refused.
            set_vma_resv_flags(vma, HUGE_RESV_UNMAPPED);
        }
        pte = ptep_get_and_clear(mm, address, ptep);
        tlb->need_flush = 1;
        if (address < tlb->start)
            tlb->start = address;
        if (address + sz > tlb->end)
            tlb->end = address + sz;
        if (pte_dirty(pte))
            set_page_dirty(page);
        page_remove_rmap(page);
        int force_flush = !__tlb_remove_page(tlb, page);
        spin_unlock(ptl);
        if (force_flush) {
            address += sz;
            tlb_flush_mmu(tlb);
            goto again;
        }
        if (ref_page)
            break;
    }
    flush_tlb_mm_range(mm, start, end, VMA_HUGE_POOL);
}

void __unmap_hugepage_range_final(struct mmu_gather *tlb, struct vm_area_struct *vma, unsigned long start,
                                  unsigned long end, struct page *ref_page)
{
    __unmap_hugepage_range(tlb, vma, start, end, ref_page);
    // No later table-sharing search may pick this area's tables.
    vma->vm_flags &= ~VMA_MAY_SHARE;
}

void unmap_hugepage_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
                          struct page *ref_page)
{
    struct mmu_gather tlb;
    tlb_gather_mmu(&tlb, vma->vm_mm, start, end);
    __unmap_hugepage_range(&tlb, vma, start, end, ref_page);
    tlb_finish_mmu(&tlb, start, end);
}

unsigned long hugetlb_change_protection(struct vm_area_struct *vma, unsigned long address, unsigned long end,
                                        pgprot_t newprot)
{
    struct mm_struct *mm = vma->vm_mm;
    struct hstate *h = hstate_vma(vma);
    unsigned long start = address;
    unsigned long pages = 0;
    struct address_space *mapping = vma->vm_file->f_mapping;
    mutex_lock(&mapping->i_mmap_mutex);
    spinlock_t *ptl = huge_pte_lockptr(mm);
    for (; address < end; address += huge_page_size(h)) {
        pte_t *ptep = huge_pte_offset(mm, address);
        if (!ptep)
            continue;
        spin_lock(ptl);
        if (huge_pmd_unshare(mm, &address, ptep)) {
            pages++;
            spin_unlock(ptl);
            continue;
        }
        pte_t pte = huge_ptep_get(ptep);
        if (!huge_pte_none(pte) && pte_present(pte)) {
            pte = ptep_get_and_clear(mm, address, ptep);
            pte = pte_mkhuge(pte_modify(pte, newprot));
            set_pte_at(mm, address, ptep, pte);
            pages++;
        }
        spin_unlock(ptl);
    }
    // Stale translations must be gone before the mutex lets the tables change.
    flush_tlb_mm_range(mm, start, end, VMA_HUGE_POOL);
    mutex_unlock(&mapping->i_mmap_mutex);
    return pages << huge_page_order(h);
}

long follow_hugetlb_page(struct mm_struct *mm, struct vm_area_struct *vma, struct page **pages,
                         struct vm_area_struct **vmas, unsigned long *position, unsigned long *nr_pages, long i,
                         unsigned int flags)
{
    unsigned long pfn_offset;
    unsigned long vaddr = *position;
    unsigned long remainder = *nr_pages;
    struct hstate *h = hstate_vma(vma);
    long start_i = i;
    spinlock_t *ptl = huge_pte_lockptr(mm);

    while (vaddr < vma->vm_end && remainder) {
        pte_t *pte = huge_pte_offset(mm, vaddr & huge_page_mask(h));
        bool absent = !pte || huge_pte_none(huge_ptep_get(pte));
        if (pte)
            spin_lock(ptl);
        if (pte)
            absent = huge_pte_none(huge_ptep_get(pte));
        if (absent && (flags & GUP_DUMP)) {
            struct page *pc = find_get_page(vma->vm_file->f_mapping, vma_hugecache_offset(h, vma, vaddr));
            if (!pc) {
                if (pte)
                    spin_unlock(ptl);
                remainder = 0;
                break;
            }
            put_page(pc);
        }
        if (absent || !pte_present(huge_ptep_get(pte)) ||
            ((flags & GUP_WRITE) && !pte_write(huge_ptep_get(pte)))) {
            if (pte)
                spin_unlock(ptl);
            int ret = hugetlb_fault(mm, vma, vaddr, (flags & GUP_WRITE) ? FLT_WRITE : 0);
            if (!(ret & FAULT_RES_ERROR))
                continue;
            remainder = 0;
            break;
        }
        pfn_offset = (vaddr & ~huge_page_mask(h)) >> PAGE_SHIFT;
        struct page *page = pte_page(huge_ptep_get(pte));
    same_page:
        if (pages) {
            pages[i] = page + pfn_offset;
            get_page(page);
        }
        if (vmas)
            vmas[i] = vma;
        vaddr += PAGE_SIZE;
        ++pfn_offset;
        --remainder;
        ++i;
        if (vaddr < vma->vm_end && remainder && pfn_offset < pages_per_huge_page(h))
            goto same_page;
        spin_unlock(ptl);
    }
    *nr_pages = remainder;
    *position = vaddr;
    (void)start_i;
    return i ? i : -EFAULT;
}

} // extern "C"

// /sys/kernel/mm: the directory memory-management subsystems hang their
// settings under.
namespace {
int __init mm_sysfs_init(void)
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_sysfs_init);
} // namespace
