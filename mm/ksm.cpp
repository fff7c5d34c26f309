// Same-page merging: the scanner thread "ksmd", its two content trees, the
// merge itself, and the points where the VM meets merged pages (advice,
// fork and teardown, reverse-map walks, swap-in, migration), with the
// control files in /sys/kernel/mm/ksm.
//
// The stable tree holds one node per merged page, ordered by contents; the
// unstable tree holds the candidates seen in the current full scan and is
// simply forgotten when the next one starts (its items stay allocated and
// are recognised as stale by the scan number in their low address bits).
// Pages are compared with only a reference held; they are changed only
// under their lock, taken by try-lock, and under the page-table lock, so a
// page that is busy or written while it is examined is left for a later
// scan.  Tree updates happen only in ksmd or under ksm_thread_mutex.
#include <climits>

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/kstrtox.h>
#include <tovix/ksm.h>
#include <tovix/ksm_checksum.h>
#include <tovix/kthread.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/mmu_notifier.h>
#include <tovix/mutex.h>
#include <tovix/oom.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/rmap.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/swapops.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>
#include <tovix/x86/processor.h>

namespace {

constexpr unsigned long KSM_RUN_STOP = 0;
constexpr unsigned long KSM_RUN_MERGE = 1;
constexpr unsigned long KSM_RUN_UNMERGE = 2;

// Low bits of rmap_item.address.
constexpr unsigned long SEQNR_MASK = 0x0ff;
constexpr unsigned long UNSTABLE_FLAG = 0x100;
constexpr unsigned long STABLE_FLAG = 0x200;

struct stable_node {
    union {
        struct rb_node node; // in the stable tree
        struct {             // on migrate_nodes
            struct list_head *head;
            struct list_head list;
        };
    };
    struct hlist_head hlist; // the rmap_items mapping this page
    unsigned long kpfn;
};

struct rmap_item {
    struct rmap_item *rmap_list; // next of the same space, by address
    struct anon_vma *anon_vma;   // while stable, with a reference
    struct mm_struct *mm;
    unsigned long address; // page address | flags | scan number
    unsigned int oldchecksum;
    union {
        struct rb_node node; // in the unstable tree
        struct {             // while stable
            struct stable_node *head;
            struct hlist_node hlist;
        };
    };
};

struct mm_slot {
    struct hlist_node link;     // in mm_slots_hash
    struct list_head mm_list;   // in the scan list
    struct rmap_item *rmap_list; // first item
    struct mm_struct *mm;
};

struct ksm_scan {
    struct mm_slot *mm_slot;
    unsigned long address;
    struct rmap_item **rmap_list;
    unsigned long seqnr;
};

struct rb_root root_stable_tree = RB_ROOT;
struct rb_root root_unstable_tree = RB_ROOT;
// Merged pages whose node left the stable tree to be placed again; this
// build moves no node there (one memory node), but the walks honour it.
LIST_HEAD(migrate_nodes);

constexpr unsigned int MM_SLOTS_HASH_BITS = 10;
struct hlist_head mm_slots_hash[1u << MM_SLOTS_HASH_BITS];

struct mm_slot ksm_mm_head = {
    .link = {nullptr, nullptr},
    .mm_list = LIST_HEAD_INIT(ksm_mm_head.mm_list),
    .rmap_list = nullptr,
    .mm = nullptr,
};
struct ksm_scan ksm_scan = {
    .mm_slot = &ksm_mm_head,
    .address = 0,
    .rmap_list = nullptr,
    .seqnr = 0,
};

struct kmem_cache *rmap_item_cache;
struct kmem_cache *stable_node_cache;
struct kmem_cache *mm_slot_cache;

unsigned int ksm_thread_pages_to_scan = 100;
unsigned int ksm_thread_sleep_millisecs = 20;
unsigned long ksm_run = KSM_RUN_STOP;

DECLARE_WAIT_QUEUE_HEAD(ksm_thread_wait);
DEFINE_MUTEX(ksm_thread_mutex);
DEFINE_SPINLOCK(ksm_mmlist_lock);

// ---- Allocation of the three records

int ksm_slab_init()
{
    rmap_item_cache = kmem_cache_create("ksm_rmap_item", sizeof(rmap_item), alignof(rmap_item), 0, nullptr);
    stable_node_cache = kmem_cache_create("ksm_stable_node", sizeof(stable_node), alignof(stable_node), 0, nullptr);
    mm_slot_cache = kmem_cache_create("ksm_mm_slot", sizeof(mm_slot), alignof(mm_slot), 0, nullptr);
    if (rmap_item_cache && stable_node_cache && mm_slot_cache)
        return 0;
    if (mm_slot_cache)
        kmem_cache_destroy(mm_slot_cache);
    if (stable_node_cache)
        kmem_cache_destroy(stable_node_cache);
    if (rmap_item_cache)
        kmem_cache_destroy(rmap_item_cache);
    return -ENOMEM;
}

void ksm_slab_free()
{
    kmem_cache_destroy(mm_slot_cache);
    kmem_cache_destroy(stable_node_cache);
    kmem_cache_destroy(rmap_item_cache);
}

rmap_item *alloc_rmap_item()
{
    auto *item = (rmap_item *)kmem_cache_zalloc(rmap_item_cache, GFP_KERNEL_CTX);
    if (item)
        ksm_rmap_items++;
    return item;
}

void free_rmap_item(rmap_item *item)
{
    ksm_rmap_items--;
    item->mm = nullptr; // a stale pointer would look alive
    kmem_cache_free(rmap_item_cache, item);
}

stable_node *alloc_stable_node() { return (stable_node *)kmem_cache_alloc(stable_node_cache, GFP_KERNEL_CTX); }
void free_stable_node(stable_node *node) { kmem_cache_free(stable_node_cache, node); }
mm_slot *alloc_mm_slot() { return (mm_slot *)kmem_cache_zalloc(mm_slot_cache, GFP_KERNEL_CTX); }
void free_mm_slot(mm_slot *slot) { kmem_cache_free(mm_slot_cache, slot); }

struct hlist_head *mm_slot_bucket(struct mm_struct *mm)
{
    return &mm_slots_hash[((u32)(unsigned long)mm * 0x9e370001u) >> (32 - MM_SLOTS_HASH_BITS)];
}

// Under ksm_mmlist_lock.
mm_slot *get_mm_slot(struct mm_struct *mm)
{
    mm_slot *slot;
    hlist_for_each_entry(slot, mm_slot_bucket(mm), link)
        if (slot->mm == mm)
            return slot;
    return nullptr;
}

// Unhashes and unlinks a slot whose space is no longer scanned; the
// caller frees it.  Under ksm_mmlist_lock.
void unlink_mm_slot(mm_slot *slot)
{
    hlist_del(&slot->link);
    list_del(&slot->mm_list);
}

// The space no longer has a slot: its flag and ksm's reference go.
void forget_mm_slot(mm_slot *slot, struct mm_struct *mm)
{
    free_mm_slot(slot);
    clear_bit(ASPACE_MERGEABLE, (volatile bitmap_word *)&mm->flags);
    mmdrop(mm);
}

mm_slot *next_slot(mm_slot *slot) { return list_entry(slot->mm_list.next, struct mm_slot, mm_list); }

// An exiting space: its pages are going, nothing in it is worth merging.
inline bool ksm_test_exit(struct mm_struct *mm) { return atomic_read(&mm->mm_users) == 0; }

// ---- Merged pages and their nodes

inline stable_node *page_stable_node(struct page *page)
{
    return PageKsm(page) ? (stable_node *)((unsigned long)page->mapping & ~(unsigned long)PAGE_MAPPING_FLAGS)
                         : nullptr;
}

inline void set_page_stable_node(struct page *page, stable_node *node)
{
    page->mapping = (struct address_space *)((unsigned long)node | PAGE_MAPPING_ANON | PAGE_MAPPING_KSM);
}

inline bool on_migrate_list(const stable_node *node) { return node->head == &migrate_nodes; }

int memcmp_pages(struct page *page1, struct page *page2)
{
    char *addr1 = (char *)kmap_atomic(page1);
    char *addr2 = (char *)kmap_atomic(page2);
    int ret = memcmp(addr1, addr2, PAGE_SIZE);
    kunmap_atomic(addr2);
    kunmap_atomic(addr1);
    return ret;
}

inline bool pages_identical(struct page *page1, struct page *page2) { return !memcmp_pages(page1, page2); }

u32 calc_checksum(struct page *page)
{
    void *addr = kmap_atomic(page);
    u32 checksum = ksm_page_checksum(addr);
    kunmap_atomic(addr);
    return checksum;
}

void remove_node_from_stable_tree(stable_node *node)
{
    rmap_item *item;
    hlist_for_each_entry(item, &node->hlist, hlist) {
        if (item->hlist.next)
            ksm_pages_sharing--;
        else
            ksm_pages_shared--;
        put_anon_vma(item->anon_vma);
        item->address &= PAGE_MASK;
        cond_resched();
    }
    if (on_migrate_list(node))
        list_del(&node->list);
    else
        rb_erase(&node->node, &root_stable_tree);
    free_stable_node(node);
}

// The node's page with a reference (and locked when asked), or null when
// the page is no longer the node's: the node is then stale and removed.
// The page may be freed and reused at any moment, so its `mapping` is
// checked again after every step that could race with that.
struct page *get_ksm_page(stable_node *node, bool lock_it)
{
    void *expected = (void *)((unsigned long)node | PAGE_MAPPING_ANON | PAGE_MAPPING_KSM);
    for (;;) {
        unsigned long kpfn = READ_ONCE(node->kpfn);
        struct page *page = pfn_to_page(kpfn);
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (READ_ONCE(page->mapping) == expected) {
            bool got = true;
            // A page being freed from the swap cache drops to zero only
            // after leaving it: wait for one or the other.
            while (!atomic_inc_not_zero(&page->_count)) {
                if (!PageSwapCache(page)) {
                    got = false;
                    break;
                }
                cpu_relax();
            }
            if (got) {
                if (READ_ONCE(page->mapping) == expected) {
                    if (!lock_it)
                        return page;
                    lock_page(page);
                    if (READ_ONCE(page->mapping) == expected)
                        return page;
                    unlock_page(page);
                }
                put_page(page);
            }
        }
        // Migration may have moved the node to another page meanwhile.
        __atomic_thread_fence(__ATOMIC_ACQUIRE);
        if (READ_ONCE(node->kpfn) != kpfn)
            continue;
        remove_node_from_stable_tree(node);
        return nullptr;
    }
}

// Takes an item out of whichever tree holds it.
void remove_rmap_item_from_tree(rmap_item *item)
{
    if (item->address & STABLE_FLAG) {
        stable_node *node = item->head;
        struct page *page = get_ksm_page(node, true);
        if (!page)
            goto out; // the node went, and with it this item's flags
        hlist_del(&item->hlist);
        unlock_page(page);
        put_page(page);
        if (!hlist_empty(&node->hlist))
            ksm_pages_sharing--;
        else
            ksm_pages_shared--;
        put_anon_vma(item->anon_vma);
        item->address &= PAGE_MASK;
    } else if (item->address & UNSTABLE_FLAG) {
        // An item of an earlier scan sits in a tree already forgotten.
        unsigned char age = (unsigned char)(ksm_scan.seqnr - item->address);
        BUG_ON(age > 1);
        if (!age)
            rb_erase(&item->node, &root_unstable_tree);
        ksm_pages_unshared--;
        item->address &= PAGE_MASK;
    }
out:
    cond_resched();
}

void remove_trailing_rmap_items(mm_slot *, rmap_item **rmap_list)
{
    while (*rmap_list) {
        rmap_item *item = *rmap_list;
        *rmap_list = item->rmap_list;
        remove_rmap_item_from_tree(item);
        free_rmap_item(item);
    }
}

// ---- Breaking merged mappings

// The page at addr with a reference, waiting out a migration of it; null
// where nothing is mapped.
struct page *follow_mapped_page(struct vm_area_struct *vma, unsigned long addr)
{
    for (;;) {
        unsigned int mask;
        struct page *page = follow_page_mask(vma, addr, GUP_GET, &mask);
        if (!IS_ERR_OR_NULL(page))
            return page;
        pmd_t *pmd = mm_find_pmd(vma->vm_mm, addr);
        if (!pmd)
            return nullptr;
        pte_t *ptep = pte_offset_map(pmd, addr);
        pte_t pte = *ptep;
        pte_unmap(ptep);
        if (pte_none(pte) || pte_present(pte) || !is_migration_entry(pte_to_swp_entry(pte)))
            return nullptr;
        migration_entry_wait(vma->vm_mm, pmd, addr);
    }
}

// Gives the mapping at addr its own copy if it maps a merged page, by the
// write fault a user write would take.  mmap_sem is held.
int break_ksm(struct vm_area_struct *vma, unsigned long addr)
{
    int ret = 0;
    do {
        cond_resched();
        struct page *page = follow_mapped_page(vma, addr);
        if (!page)
            break;
        if (PageKsm(page))
            ret = handle_mm_fault(vma->vm_mm, vma, addr, FLT_WRITE);
        else
            ret = FAULT_RES_WRITE;
        put_page(page);
    } while (!(ret & (FAULT_RES_WRITE | FAULT_RES_SIGBUS | FAULT_RES_OOM)));
    return (ret & FAULT_RES_OOM) ? -ENOMEM : 0;
}

int unmerge_ksm_pages(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
    int err = 0;
    for (unsigned long addr = start; addr < end && !err; addr += PAGE_SIZE) {
        if (ksm_test_exit(vma->vm_mm))
            break;
        if (signal_pending(current))
            err = -ERESTARTSYS;
        else
            err = break_ksm(vma, addr);
    }
    return err;
}

struct vm_area_struct *find_mergeable_vma(struct mm_struct *mm, unsigned long addr)
{
    if (ksm_test_exit(mm))
        return nullptr;
    struct vm_area_struct *vma = find_vma(mm, addr);
    if (!vma || vma->vm_start > addr)
        return nullptr;
    if (!(vma->vm_flags & VMA_MERGEABLE) || !vma->anon_vma)
        return nullptr;
    return vma;
}

void break_cow(rmap_item *item)
{
    struct mm_struct *mm = item->mm;
    unsigned long addr = item->address & PAGE_MASK;
    // The item is in no tree now: its anon_vma reference is ours to drop.
    put_anon_vma(item->anon_vma);
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_mergeable_vma(mm, addr);
    if (vma)
        break_ksm(vma, addr);
    up_read(&mm->mmap_sem);
}

// The anonymous page an unstable item stands for, with a reference.
struct page *get_mergeable_page(rmap_item *item)
{
    struct mm_struct *mm = item->mm;
    unsigned long addr = item->address & PAGE_MASK;
    struct page *page = nullptr;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_mergeable_vma(mm, addr);
    if (vma) {
        unsigned int mask;
        page = follow_page_mask(vma, addr, GUP_GET, &mask);
        if (IS_ERR_OR_NULL(page)) {
            page = nullptr;
        } else if (!PageAnon(page)) {
            put_page(page);
            page = nullptr;
        }
    }
    up_read(&mm->mmap_sem);
    return page;
}

// ---- Merging one mapping

inline void set_pte_at_notify(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pte)
{
    mmu_notifier_change_pte(mm, addr, pte);
    set_pte_at(mm, addr, ptep, pte);
}

// Makes the page's mapping in vma read-only and clean, so that nobody can
// change the page behind the comparison; refuses a page someone besides
// its mappings holds (direct I/O may be writing into it).  *orig_pte is
// the entry left in place.  The page is locked.
int write_protect_page(struct vm_area_struct *vma, struct page *page, pte_t *orig_pte)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long addr = page_address_in_vma(page, vma);
    if (addr == (unsigned long)-EFAULT)
        return -EFAULT;
    int err = -EFAULT;
    mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
    spinlock_t *ptl;
    pte_t *ptep = __page_check_address(page, mm, addr, &ptl, 0);
    if (ptep) {
        bool keep = true;
        if (pte_write(*ptep) || pte_dirty(*ptep)) {
            int swapped = PageSwapCache(page) ? 1 : 0;
            pte_t entry = ptep_clear_flush(vma, addr, ptep);
            // With the entry gone no new user can appear through it: the
            // count is now exact.
            if (page_mapcount(page) + 1 + swapped != page_count(page)) {
                set_pte_at(mm, addr, ptep, entry);
                keep = false;
            } else {
                if (pte_dirty(entry))
                    set_page_dirty(page);
                set_pte_at_notify(mm, addr, ptep, pte_mkclean(pte_wrprotect(entry)));
            }
        }
        if (keep) {
            *orig_pte = *ptep;
            err = 0;
        }
        pte_unmap_unlock(ptep, ptl);
    }
    mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
    return err;
}

// Points the mapping of page in vma at kpage instead, if the entry is
// still orig_pte.  Both pages are locked.
int replace_page(struct vm_area_struct *vma, struct page *page, struct page *kpage, pte_t orig_pte)
{
    struct mm_struct *mm = vma->vm_mm;
    unsigned long addr = page_address_in_vma(page, vma);
    if (addr == (unsigned long)-EFAULT)
        return -EFAULT;
    pmd_t *pmd = mm_find_pmd(mm, addr);
    if (!pmd)
        return -EFAULT;
    int err = -EFAULT;
    mmu_notifier_invalidate_range_start(mm, addr, addr + PAGE_SIZE);
    spinlock_t *ptl;
    pte_t *ptep = pte_offset_map_lock(mm, pmd, addr, &ptl);
    if (pte_same(*ptep, orig_pte)) {
        get_page(kpage);
        page_add_anon_rmap(kpage, vma, addr);
        ptep_clear_flush(vma, addr, ptep);
        set_pte_at_notify(mm, addr, ptep, pte_wrprotect(mk_pte(kpage, vma->vm_page_prot)));
        page_remove_rmap(page);
        if (!page_mapped(page))
            try_to_free_swap(page);
        put_page(page);
        err = 0;
    }
    pte_unmap_unlock(ptep, ptl);
    mmu_notifier_invalidate_range_end(mm, addr, addr + PAGE_SIZE);
    return err;
}

// Merges page (mapped in vma) into kpage, or, without kpage, makes page a
// merged page with no node yet.
int try_to_merge_one_page(struct vm_area_struct *vma, struct page *page, struct page *kpage)
{
    if (page == kpage) // a merged page forked into this space
        return 0;
    if (!(vma->vm_flags & VMA_MERGEABLE) || !PageAnon(page))
        return -EFAULT;
    // A locked page is someone's business now: leave it for a later scan.
    if (!trylock_page(page))
        return -EFAULT;
    int err = -EFAULT;
    pte_t orig_pte = __pte(0);
    if (write_protect_page(vma, page, &orig_pte) == 0) {
        if (!kpage) {
            set_page_stable_node(page, nullptr);
            mark_page_accessed(page);
            err = 0;
        } else if (pages_identical(page, kpage)) {
            err = replace_page(vma, page, kpage, orig_pte);
        }
    }
    if ((vma->vm_flags & VMA_LOCKED) && kpage && !err) {
        munlock_vma_page(page);
        if (!PageMlocked(kpage)) {
            unlock_page(page);
            lock_page(kpage);
            mlock_vma_page(kpage);
            page = kpage; // unlocked below
        }
    }
    unlock_page(page);
    return err;
}

int try_to_merge_with_ksm_page(rmap_item *item, struct page *page, struct page *kpage)
{
    struct mm_struct *mm = item->mm;
    int err = -EFAULT;
    down_read(&mm->mmap_sem);
    struct vm_area_struct *vma = find_mergeable_vma(mm, item->address & PAGE_MASK);
    if (vma) {
        err = try_to_merge_one_page(vma, page, kpage);
        if (!err) {
            // Out of the unstable tree; the anon_vma keeps the area's
            // reverse map reachable from the item.
            remove_rmap_item_from_tree(item);
            item->anon_vma = vma->anon_vma;
            get_anon_vma(vma->anon_vma);
        }
    }
    up_read(&mm->mmap_sem);
    return err;
}

// Two mappings of equal pages become one merged page (page's): that page,
// or null when either step failed (the first is undone).
struct page *try_to_merge_two_pages(rmap_item *item, struct page *page, rmap_item *tree_item,
                                    struct page *tree_page)
{
    int err = try_to_merge_with_ksm_page(item, page, nullptr);
    if (!err) {
        err = try_to_merge_with_ksm_page(tree_item, tree_page, page);
        if (err)
            break_cow(item);
    }
    return err ? nullptr : page;
}

// ---- The trees

// Descends the stable tree by page's contents: the node of equal
// contents, or null at the leaf, with *linkp and *parentp where page would
// go.  A node whose page vanished on the way is removed and ends the
// descent (*gone).
stable_node *stable_tree_descend(struct page *page, struct rb_node ***linkp, struct rb_node **parentp, bool *gone)
{
    struct rb_node **link = &root_stable_tree.rb_node;
    struct rb_node *parent = nullptr;
    *gone = false;
    while (*link) {
        cond_resched();
        stable_node *node = rb_entry(*link, struct stable_node, node);
        struct page *tree_page = get_ksm_page(node, false);
        if (!tree_page) {
            *gone = true;
            return nullptr;
        }
        int ret = memcmp_pages(page, tree_page);
        put_page(tree_page);
        parent = *link;
        if (ret < 0)
            link = &parent->rb_left;
        else if (ret > 0)
            link = &parent->rb_right;
        else
            return node;
    }
    *linkp = link;
    *parentp = parent;
    return nullptr;
}

// The merged page equal to page, with a reference, or null.
struct page *stable_tree_search(struct page *page)
{
    stable_node *page_node = page_stable_node(page);
    if (page_node && !on_migrate_list(page_node)) {
        get_page(page);
        return page;
    }
    struct rb_node **link = nullptr;
    struct rb_node *parent = nullptr;
    for (;;) {
        bool gone;
        stable_node *node = stable_tree_descend(page, &link, &parent, &gone);
        if (gone)
            return nullptr;
        if (!node)
            break;
        // Taking the lock once makes a migration of the page see the
        // raised count (or finish first).
        struct page *tree_page = get_ksm_page(node, true);
        if (tree_page) {
            unlock_page(tree_page);
            return tree_page;
        }
        if (!page_node)
            return nullptr;
        // The equal node went: search again for the page's own node.
    }
    if (!page_node)
        return nullptr;
    list_del(&page_node->list);
    rb_link_node(&page_node->node, parent, link);
    rb_insert_color(&page_node->node, &root_stable_tree);
    get_page(page);
    return page;
}

// A new node for the freshly merged kpage (locked), or null when it
// cannot be placed (a node's page vanished, or an equal page was merged
// meanwhile).
stable_node *stable_tree_insert(struct page *kpage)
{
    struct rb_node **link = nullptr;
    struct rb_node *parent = nullptr;
    bool gone;
    if (stable_tree_descend(kpage, &link, &parent, &gone) || gone)
        return nullptr;
    stable_node *node = alloc_stable_node();
    if (!node)
        return nullptr;
    INIT_HLIST_HEAD(&node->hlist);
    node->kpfn = page_to_pfn(kpage);
    set_page_stable_node(kpage, node);
    rb_link_node(&node->node, parent, link);
    rb_insert_color(&node->node, &root_stable_tree);
    return node;
}

// The unstable item with contents equal to page (its page in *tree_pagep,
// with a reference), or null after inserting item itself.
rmap_item *unstable_tree_search_insert(rmap_item *item, struct page *page, struct page **tree_pagep)
{
    struct rb_node **link = &root_unstable_tree.rb_node;
    struct rb_node *parent = nullptr;
    while (*link) {
        cond_resched();
        rmap_item *tree_item = rb_entry(*link, struct rmap_item, node);
        struct page *tree_page = get_mergeable_page(tree_item);
        if (!tree_page)
            return nullptr;
        // The same page reached twice (a fork's other mapping): nothing
        // to merge, and no place to insert.
        if (page == tree_page) {
            put_page(tree_page);
            return nullptr;
        }
        int ret = memcmp_pages(page, tree_page);
        parent = *link;
        if (ret < 0) {
            put_page(tree_page);
            link = &parent->rb_left;
        } else if (ret > 0) {
            put_page(tree_page);
            link = &parent->rb_right;
        } else {
            *tree_pagep = tree_page;
            return tree_item;
        }
    }
    item->address |= UNSTABLE_FLAG | (ksm_scan.seqnr & SEQNR_MASK);
    rb_link_node(&item->node, parent, link);
    rb_insert_color(&item->node, &root_unstable_tree);
    ksm_pages_unshared++;
    return nullptr;
}

void stable_tree_append(rmap_item *item, stable_node *node)
{
    item->head = node;
    item->address |= STABLE_FLAG;
    hlist_add_head(&item->hlist, &node->hlist);
    if (item->hlist.next)
        ksm_pages_sharing++;
    else
        ksm_pages_shared++;
}

// One scanned page (referenced) and its item.
void cmp_and_merge_page(struct page *page, rmap_item *item)
{
    stable_node *node = page_stable_node(page);
    bool item_is_stable = item->address & STABLE_FLAG;
    if (node && !on_migrate_list(node) && item_is_stable && item->head == node)
        return;

    struct page *kpage = stable_tree_search(page);
    if (kpage == page && item_is_stable && item->head == node) {
        put_page(kpage);
        return;
    }
    remove_rmap_item_from_tree(item);

    if (kpage) {
        if (!try_to_merge_with_ksm_page(item, page, kpage)) {
            lock_page(kpage);
            stable_tree_append(item, page_stable_node(kpage));
            unlock_page(kpage);
        }
        put_page(kpage);
        return;
    }

    // Only a page that stayed the same since the last scan is a candidate.
    u32 checksum = calc_checksum(page);
    if (item->oldchecksum != checksum) {
        item->oldchecksum = checksum;
        return;
    }

    struct page *tree_page;
    rmap_item *tree_item = unstable_tree_search_insert(item, page, &tree_page);
    if (!tree_item)
        return;
    kpage = try_to_merge_two_pages(item, page, tree_item, tree_page);
    put_page(tree_page);
    if (!kpage)
        return;
    lock_page(kpage);
    node = stable_tree_insert(kpage);
    if (node) {
        stable_tree_append(tree_item, node);
        stable_tree_append(item, node);
    }
    unlock_page(kpage);
    // No node: the page stays unplaced, so both mappings go back to
    // private copies rather than keep a merged page nobody can find.
    if (!node) {
        break_cow(tree_item);
        break_cow(item);
    }
}

// ---- The scan

// The item for addr on the slot's list from *rmap_list on: reused, or a
// new one linked in there; items of lower addresses are gone from the
// areas and are freed.
rmap_item *get_next_rmap_item(mm_slot *slot, rmap_item **rmap_list, unsigned long addr)
{
    while (*rmap_list) {
        rmap_item *item = *rmap_list;
        if ((item->address & PAGE_MASK) == addr)
            return item;
        if (item->address > addr)
            break;
        *rmap_list = item->rmap_list;
        remove_rmap_item_from_tree(item);
        free_rmap_item(item);
    }
    rmap_item *item = alloc_rmap_item();
    if (item) {
        item->mm = slot->mm;
        item->address = addr;
        item->rmap_list = *rmap_list;
        *rmap_list = item;
    }
    return item;
}

// The next anonymous page of a mergeable area (referenced, in *page) with
// its item, or null at the end of a full scan or with nothing to scan.
rmap_item *scan_get_next_rmap_item(struct page **page)
{
    if (list_empty(&ksm_mm_head.mm_list))
        return nullptr;
    mm_slot *slot = ksm_scan.mm_slot;
    if (slot == &ksm_mm_head) {
        // Pages still in per-CPU add batches hold an extra reference that
        // write_protect_page would take for another user.
        lru_add_drain_all();
        root_unstable_tree = RB_ROOT;
        spin_lock(&ksm_mmlist_lock);
        slot = next_slot(slot);
        ksm_scan.mm_slot = slot;
        spin_unlock(&ksm_mmlist_lock);
        if (slot == &ksm_mm_head)
            return nullptr;
        ksm_scan.address = 0;
        ksm_scan.rmap_list = &slot->rmap_list;
    }

    for (;;) {
        struct mm_struct *mm = slot->mm;
        down_read(&mm->mmap_sem);
        struct vm_area_struct *vma = ksm_test_exit(mm) ? nullptr : find_vma(mm, ksm_scan.address);
        for (; vma; vma = vma->vm_next) {
            if (!(vma->vm_flags & VMA_MERGEABLE))
                continue;
            if (ksm_scan.address < vma->vm_start)
                ksm_scan.address = vma->vm_start;
            if (!vma->anon_vma)
                ksm_scan.address = vma->vm_end;
            while (ksm_scan.address < vma->vm_end) {
                if (ksm_test_exit(mm))
                    break;
                unsigned int mask;
                *page = follow_page_mask(vma, ksm_scan.address, GUP_GET, &mask);
                if (IS_ERR_OR_NULL(*page)) {
                    ksm_scan.address += PAGE_SIZE;
                    cond_resched();
                    continue;
                }
                if (PageAnon(*page)) {
                    rmap_item *item = get_next_rmap_item(slot, ksm_scan.rmap_list, ksm_scan.address);
                    if (item) {
                        ksm_scan.rmap_list = &item->rmap_list;
                        ksm_scan.address += PAGE_SIZE;
                    } else {
                        put_page(*page);
                    }
                    up_read(&mm->mmap_sem);
                    return item;
                }
                put_page(*page);
                ksm_scan.address += PAGE_SIZE;
                cond_resched();
            }
        }

        if (ksm_test_exit(mm)) {
            ksm_scan.address = 0;
            ksm_scan.rmap_list = &slot->rmap_list;
        }
        // Items past the last page seen stand for pages that are gone.
        remove_trailing_rmap_items(slot, ksm_scan.rmap_list);

        spin_lock(&ksm_mmlist_lock);
        ksm_scan.mm_slot = next_slot(slot);
        if (ksm_scan.address == 0) {
            // No mergeable area left, or the space exits: drop the slot.
            // mmap_sem stays held until the slot is unlinked so that an
            // exiting space waits for us in __ksm_exit.
            unlink_mm_slot(slot);
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
            forget_mm_slot(slot, mm);
        } else {
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
        }

        slot = ksm_scan.mm_slot;
        if (slot == &ksm_mm_head)
            break;
        ksm_scan.address = 0;
        ksm_scan.rmap_list = &slot->rmap_list;
    }
    ksm_scan.seqnr++;
    return nullptr;
}

// Up to scan_npages pages of work.  Under ksm_thread_mutex.
void ksm_do_scan(unsigned int scan_npages)
{
    while (scan_npages-- && likely(!freezing(current))) {
        cond_resched();
        struct page *page;
        rmap_item *item = scan_get_next_rmap_item(&page);
        if (!item)
            return;
        cmp_and_merge_page(page, item);
        put_page(page);
    }
}

bool ksmd_should_run() { return (ksm_run & KSM_RUN_MERGE) && !list_empty(&ksm_mm_head.mm_list); }

int ksm_scan_thread(void *)
{
    set_freezable();
    set_user_nice(current, 5);
    while (!kthread_should_stop()) {
        mutex_lock(&ksm_thread_mutex);
        if (ksmd_should_run())
            ksm_do_scan(ksm_thread_pages_to_scan);
        mutex_unlock(&ksm_thread_mutex);
        try_to_freeze();
        if (ksmd_should_run())
            schedule_timeout_interruptible(msecs_to_jiffies(ksm_thread_sleep_millisecs));
        else
            wait_event_freezable(ksm_thread_wait, ksmd_should_run() || kthread_should_stop());
    }
    return 0;
}

// ---- Unmerging everything ("run" 2)

// A merged page nobody maps any more loses its node; a mapped one is busy.
int remove_stable_node(stable_node *node)
{
    struct page *page = get_ksm_page(node, true);
    if (!page)
        return 0; // the node went with its page
    int err;
    if (WARN_ON_ONCE(page_mapped(page))) {
        err = -EBUSY;
    } else {
        // Whoever still holds the page (the swap cache) sees a merged page
        // without a node, which nothing walks.
        set_page_stable_node(page, nullptr);
        remove_node_from_stable_tree(node);
        err = 0;
    }
    unlock_page(page);
    put_page(page);
    return err;
}

int remove_all_stable_nodes()
{
    int err = 0;
    while (root_stable_tree.rb_node) {
        stable_node *node = rb_entry(root_stable_tree.rb_node, struct stable_node, node);
        if (remove_stable_node(node)) {
            err = -EBUSY;
            break;
        }
        cond_resched();
    }
    stable_node *node, *next;
    list_for_each_entry_safe(node, next, &migrate_nodes, list) {
        if (remove_stable_node(node))
            err = -EBUSY;
        cond_resched();
    }
    return err;
}

int unmerge_and_remove_all_rmap_items()
{
    spin_lock(&ksm_mmlist_lock);
    ksm_scan.mm_slot = next_slot(&ksm_mm_head);
    spin_unlock(&ksm_mmlist_lock);

    for (mm_slot *slot = ksm_scan.mm_slot; slot != &ksm_mm_head; slot = ksm_scan.mm_slot) {
        struct mm_struct *mm = slot->mm;
        down_read(&mm->mmap_sem);
        for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
            if (ksm_test_exit(mm))
                break;
            if (!(vma->vm_flags & VMA_MERGEABLE) || !vma->anon_vma)
                continue;
            int err = unmerge_ksm_pages(vma, vma->vm_start, vma->vm_end);
            if (err) {
                up_read(&mm->mmap_sem);
                spin_lock(&ksm_mmlist_lock);
                ksm_scan.mm_slot = &ksm_mm_head;
                spin_unlock(&ksm_mmlist_lock);
                return err;
            }
        }
        remove_trailing_rmap_items(slot, &slot->rmap_list);

        spin_lock(&ksm_mmlist_lock);
        ksm_scan.mm_slot = next_slot(slot);
        if (ksm_test_exit(mm)) {
            unlink_mm_slot(slot);
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
            forget_mm_slot(slot, mm);
        } else {
            spin_unlock(&ksm_mmlist_lock);
            up_read(&mm->mmap_sem);
        }
    }
    // Busy nodes (a page mapped again by a racing fork) stay for later.
    remove_all_stable_nodes();
    ksm_scan.seqnr = 0;
    return 0;
}

// ---- /sys/kernel/mm/ksm

// The two 32-bit tunables: decimal in, "%u\n" out.
ssize_t store_tunable(unsigned int *tunable, const char *buf, size_t count)
{
    unsigned long v;
    if (kstrtoul(buf, 10, &v) || v > UINT_MAX)
        return -EINVAL;
    *tunable = (unsigned int)v;
    return (ssize_t)count;
}

ssize_t sleep_millisecs_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", ksm_thread_sleep_millisecs);
}

ssize_t sleep_millisecs_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    return store_tunable(&ksm_thread_sleep_millisecs, buf, count);
}

ssize_t pages_to_scan_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", ksm_thread_pages_to_scan);
}

ssize_t pages_to_scan_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    return store_tunable(&ksm_thread_pages_to_scan, buf, count);
}

ssize_t run_show(struct kobject *, struct kobj_attribute *, char *buf) { return sprintf(buf, "%lu\n", ksm_run); }

ssize_t run_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
    unsigned long flags;
    if (kstrtoul(buf, 10, &flags) || flags > KSM_RUN_UNMERGE)
        return -EINVAL;
    ssize_t ret = (ssize_t)count;
    mutex_lock(&ksm_thread_mutex);
    if (ksm_run != flags) {
        ksm_run = flags;
        if (flags & KSM_RUN_UNMERGE) {
            // Every copy the unmerge makes is this writer's demand: the
            // OOM killer picks it first rather than a bystander.
            current->signal->oom_flags |= OOM_FLAG_ORIGIN;
            int err = unmerge_and_remove_all_rmap_items();
            current->signal->oom_flags &= ~OOM_FLAG_ORIGIN;
            if (err) {
                ksm_run = KSM_RUN_STOP;
                ret = err;
            }
        }
    }
    mutex_unlock(&ksm_thread_mutex);
    if (flags & KSM_RUN_MERGE)
        wake_up(&ksm_thread_wait);
    return ret;
}

ssize_t pages_shared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_shared);
}

ssize_t pages_sharing_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_sharing);
}

ssize_t pages_unshared_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_pages_unshared);
}

ssize_t pages_volatile_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    // The counters are read without the mutex: a racing scan may make the
    // difference negative for a moment.
    long volatile_pages = (long)(ksm_rmap_items - ksm_pages_shared - ksm_pages_sharing - ksm_pages_unshared);
    if (volatile_pages < 0)
        volatile_pages = 0;
    return sprintf(buf, "%ld\n", volatile_pages);
}

ssize_t full_scans_show(struct kobject *, struct kobj_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", ksm_scan.seqnr);
}

struct kobj_attribute sleep_millisecs_attr = {{"sleep_millisecs", 0644}, sleep_millisecs_show, sleep_millisecs_store};
struct kobj_attribute pages_to_scan_attr = {{"pages_to_scan", 0644}, pages_to_scan_show, pages_to_scan_store};
struct kobj_attribute run_attr = {{"run", 0644}, run_show, run_store};
struct kobj_attribute pages_shared_attr = {{"pages_shared", 0444}, pages_shared_show, nullptr};
struct kobj_attribute pages_sharing_attr = {{"pages_sharing", 0444}, pages_sharing_show, nullptr};
struct kobj_attribute pages_unshared_attr = {{"pages_unshared", 0444}, pages_unshared_show, nullptr};
struct kobj_attribute pages_volatile_attr = {{"pages_volatile", 0444}, pages_volatile_show, nullptr};
struct kobj_attribute full_scans_attr = {{"full_scans", 0444}, full_scans_show, nullptr};

struct attribute *ksm_attrs[] = {
    &sleep_millisecs_attr.attr, &pages_to_scan_attr.attr,   &run_attr.attr,
    &pages_shared_attr.attr,    &pages_sharing_attr.attr,   &pages_unshared_attr.attr,
    &pages_volatile_attr.attr,  &full_scans_attr.attr,      nullptr,
};

struct attribute_group ksm_attr_group = {
    .name = "ksm",
    .is_visible = nullptr,
    .attrs = ksm_attrs,
    .bin_attrs = nullptr,
};

struct task_struct *ksm_thread;

int ksm_init()
{
    int err = ksm_slab_init();
    if (err)
        return err;
    ksm_thread = kthread_run(ksm_scan_thread, nullptr, "ksmd");
    if (IS_ERR(ksm_thread)) {
        pr_err("ksm: creating kthread failed\n");
        err = (int)PTR_ERR(ksm_thread);
        goto out_free;
    }
    err = sysfs_create_group(mm_kobj, &ksm_attr_group);
    if (err) {
        pr_err("ksm: register sysfs failed\n");
        kthread_stop(ksm_thread);
        goto out_free;
    }
    return 0;
out_free:
    ksm_slab_free();
    return err;
}

} // namespace

subsys_initcall(ksm_init);

extern "C" {

unsigned long ksm_pages_shared;
unsigned long ksm_pages_sharing;
unsigned long ksm_pages_unshared;
unsigned long ksm_rmap_items;

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
                unsigned long *vm_flags)
{
    struct mm_struct *mm = vma->vm_mm;
    if (!ksm_advice_changes(*vm_flags, advice))
        return 0;
    switch (advice) {
    case KSM_MADV_MERGEABLE:
        if (!mm_is_mergeable(mm)) {
            int err = __ksm_enter(mm);
            if (err)
                return err;
        }
        *vm_flags |= VMA_MERGEABLE;
        break;
    case KSM_MADV_UNMERGEABLE:
        if (vma->anon_vma) {
            int err = unmerge_ksm_pages(vma, start, end);
            if (err)
                return err;
        }
        *vm_flags &= ~VMA_MERGEABLE;
        break;
    }
    return 0;
}

int __ksm_enter(struct mm_struct *mm)
{
    mm_slot *slot = alloc_mm_slot();
    if (!slot)
        return -ENOMEM;
    // Read without the lock: a wake-up too many costs nothing.
    bool needs_wakeup = list_empty(&ksm_mm_head.mm_list);
    spin_lock(&ksm_mmlist_lock);
    slot->mm = mm;
    hlist_add_head(&slot->link, mm_slot_bucket(mm));
    // Behind the cursor: a fork that is about to exec is not scanned at
    // once.  While unmerging, at the end, so the unmerge never meets it.
    if (ksm_run & KSM_RUN_UNMERGE)
        list_add_tail(&slot->mm_list, &ksm_mm_head.mm_list);
    else
        list_add_tail(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
    spin_unlock(&ksm_mmlist_lock);
    set_bit(ASPACE_MERGEABLE, (volatile bitmap_word *)&mm->flags);
    atomic_inc(&mm->mm_count);
    if (needs_wakeup)
        wake_up(&ksm_thread_wait);
    return 0;
}

void __ksm_exit(struct mm_struct *mm)
{
    bool easy_to_free = false;
    spin_lock(&ksm_mmlist_lock);
    mm_slot *slot = get_mm_slot(mm);
    if (slot && ksm_scan.mm_slot != slot) {
        if (!slot->rmap_list) {
            unlink_mm_slot(slot);
            easy_to_free = true;
        } else {
            // ksmd frees the items and the slot on its next step.
            list_move(&slot->mm_list, &ksm_scan.mm_slot->mm_list);
        }
    }
    spin_unlock(&ksm_mmlist_lock);
    if (easy_to_free) {
        forget_mm_slot(slot, mm);
    } else if (slot) {
        // ksmd may be inside this space: let it get out before the areas
        // are torn down.
        down_write(&mm->mmap_sem);
        up_write(&mm->mmap_sem);
    }
}

struct page *ksm_might_need_to_copy(struct page *page, struct vm_area_struct *vma, unsigned long address)
{
    unsigned long mapping = (unsigned long)page->mapping;
    struct anon_vma *anon_vma = (mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_ANON
                                    ? (struct anon_vma *)(mapping - PAGE_MAPPING_ANON)
                                    : nullptr;
    if (PageKsm(page)) {
        if (page_stable_node(page) && !(ksm_run & KSM_RUN_UNMERGE))
            return page; // no need to copy it
    } else if (!anon_vma) {
        return page; // not anonymous: nobody else's
    } else if (anon_vma->root == vma->anon_vma->root &&
               page->index == ((address - vma->vm_start) >> PAGE_SHIFT) + vma->vm_pgoff) {
        return page; // still this area's own page
    }
    if (!PageUptodate(page))
        return page; // the caller reports the read error

    struct page *new_page = alloc_page(GFP_HIGHUSER_MOVABLE_CTX);
    if (new_page) {
        copy_highpage(new_page, page);
        SetPageDirty(new_page);
        __SetPageUptodate(new_page);
        __SetPageLocked(new_page);
    }
    return new_page;
}

int rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc)
{
    int ret = RMAP_WALK_AGAIN;
    // The page lock keeps the node's list from changing under the walk.
    BUG_ON(!PageKsm(page) || !PageLocked(page));
    stable_node *node = page_stable_node(page);
    if (!node)
        return ret;
    // Twice over the items: the areas of each item's own space first,
    // then those of other spaces, which are forks made after the merge.
    for (int search_new_forks = 0; search_new_forks < 2; search_new_forks++) {
        rmap_item *item;
        hlist_for_each_entry(item, &node->hlist, hlist) {
            struct anon_vma *anon_vma = item->anon_vma;
            unsigned long addr = item->address & PAGE_MASK;
            anon_vma_lock_read(anon_vma);
            for (struct anon_vma_chain *avc = anon_vma_interval_tree_iter_first(&anon_vma->rb_root, 0, ~0UL);
                 avc; avc = anon_vma_interval_tree_iter_next(avc, 0, ~0UL)) {
                struct vm_area_struct *vma = avc->vma;
                if (addr < vma->vm_start || addr >= vma->vm_end)
                    continue;
                if ((item->mm == vma->vm_mm) == (search_new_forks != 0))
                    continue;
                if (rwc->invalid_vma && rwc->invalid_vma(vma, rwc->arg))
                    continue;
                ret = rwc->rmap_one(page, vma, addr, rwc->arg);
                if (ret != RMAP_WALK_AGAIN || (rwc->done && rwc->done(page))) {
                    anon_vma_unlock_read(anon_vma);
                    return ret;
                }
            }
            anon_vma_unlock_read(anon_vma);
        }
    }
    return ret;
}

void ksm_migrate_page(struct page *newpage, struct page *oldpage)
{
    BUG_ON(!PageLocked(oldpage) || !PageLocked(newpage));
    stable_node *node = page_stable_node(newpage);
    if (node) {
        node->kpfn = page_to_pfn(newpage);
        // get_ksm_page reads kpfn before the old page's mapping: seeing
        // the old page no longer the node's, it finds kpfn moved.
        __atomic_thread_fence(__ATOMIC_RELEASE);
        set_page_stable_node(oldpage, nullptr);
    }
}

bool ksm_scan_batch(unsigned int pages)
{
    mutex_lock(&ksm_thread_mutex);
    bool any = !list_empty(&ksm_mm_head.mm_list);
    ksm_do_scan(pages);
    mutex_unlock(&ksm_thread_mutex);
    return any;
}

unsigned long ksm_full_scans(void) { return READ_ONCE(ksm_scan.seqnr); }

} // extern "C"
