// The vmalloc area: ranges of kernel address space, the pages mapped into
// them, lazy TLB purging of freed ranges, the per-CPU vmap blocks of
// vm_map_ram, and the congruent range groups of the per-CPU allocator.
//
// vmap_area_lock (a plain spinlock: nothing here runs in hard-interrupt
// context but vfree, which defers) guards the range tree, the address-
// ordered list and the search cache.  Freed ranges are unmapped at once but
// stay in the tree, marked lazily freed, until a purge has flushed the TLBs
// over all of them; only then can they be handed out again.
//
// Range and block records go back to kmalloc only after an RCU grace
// period: the purge and vm_unmap_aliases walk the lists under
// rcu_read_lock() without vmap_area_lock.
#include <tovix/bitmap.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kernel.h>
#include <tovix/list.h>
#include <tovix/llist.h>
#include <tovix/mm.h>
#include <tovix/mm_types.h>
#include <tovix/pagewalk.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rbtree.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/tlbflush.h>

// Every area in address order; crash-dump readers find it by its symbol.
LIST_HEAD(vmap_area_list);

namespace {

// ------------------------------------------------------------------ state

DEFINE_SPINLOCK(vmap_area_lock);
rb_root vmap_area_root = RB_ROOT;

// The search cache: where the last search ended and with what.
rb_node *free_vmap_cache;
unsigned long cached_hole_size;
unsigned long cached_vstart;
unsigned long cached_align;

unsigned long vmap_area_pcpu_hole;

atomic_t vmap_lazy_nr;
DEFINE_SPINLOCK(purge_lock);

bool vmap_initialized;

// Areas registered before vmalloc_init.
struct vm_struct *vmlist;
unsigned long vm_init_off;

inline void atomic_add(int i, atomic_t *v) { (void)atomic_add_return(i, v); }
inline void atomic_sub(int i, atomic_t *v) { (void)atomic_sub_return(i, v); }
inline unsigned long umax(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline unsigned long umin(unsigned long a, unsigned long b) { return a < b ? a : b; }

// ------------------------------------------------------- page tables

void vunmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end)
{
    pte_t *pte = pte_offset_kernel(pmd, addr);
    do {
        pte_t old = *pte;
        WARN_ON(!pte_none(old) && !pte_present(old));
        pte_clear(pte);
    } while (pte++, addr += PAGE_SIZE, addr != end);
}

// Page-table pages stay: only the entries go.  Nothing is flushed.
void vunmap_page_range(unsigned long addr, unsigned long end)
{
    BUG_ON(addr >= end);
    do {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 > end - 1)
            next = end;
        pgd_t *pgd = pgd_offset_k(addr);
        if (pgd_present(*pgd)) {
            pmd_t *pmd = pmd_offset(pgd, addr);
            if (pmd_present(*pmd) && !pmd_large(*pmd))
                vunmap_pte_range(pmd, addr, next);
            else if (!pmd_none(*pmd) && !pmd_present(*pmd))
                set_pmd(pmd, pmd_t{0}); // a corrupt entry
        }
        addr = next;
    } while (addr != end);
}

int vmap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, pgprot_t prot, struct page **pages,
                   int *nr)
{
    if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, addr))
        return -ENOMEM;
    pte_t *pte = pte_offset_kernel(pmd, addr);
    do {
        struct page *page = pages[*nr];
        if (WARN_ON(!pte_none(*pte)))
            return -EBUSY;
        if (WARN_ON(!page))
            return -ENOMEM;
        set_pte(pte, pfn_pte(page_to_pfn(page), prot));
        (*nr)++;
    } while (pte++, addr += PAGE_SIZE, addr != end);
    return 0;
}

} // namespace

extern "C" {

// Maps pages[] over [start, end), then makes the range present in every
// page directory: the co-kernel must never fault on it.
int vmap_page_range_noflush(unsigned long start, unsigned long end, pgprot_t prot, struct page **pages)
{
    BUG_ON(start >= end);
    unsigned long addr = start;
    int nr = 0;
    do {
        unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
        if (next - 1 > end - 1)
            next = end;
        pmd_t *pmd = pmd_offset(pgd_offset_k(addr), addr);
        int err = vmap_pte_range(pmd, addr, next, prot, pages, &nr);
        if (err)
            return err == -EBUSY ? -ENOMEM : err;
        addr = next;
    } while (addr != end);
    __oflux_pin_range_globally(start, end);
    return nr;
}

int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot, struct page **pages)
{
    return vmap_page_range_noflush(addr, addr + size, prot, pages);
}

void unmap_kernel_range_noflush(unsigned long addr, unsigned long size) { vunmap_page_range(addr, addr + size); }

void unmap_kernel_range(unsigned long addr, unsigned long size)
{
    unsigned long end = addr + size;
    vunmap_page_range(addr, end);
    flush_tlb_kernel_range(addr, end);
}

int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page ***pages)
{
    unsigned long addr = (unsigned long)area->addr;
    unsigned long end = addr + area->size - PAGE_SIZE;
    int err = vmap_page_range_noflush(addr, end, prot, *pages);
    if (err > 0) {
        *pages += err;
        err = 0;
    }
    return err;
}

bool is_vmalloc_or_module_addr(const void *x) { return is_vmalloc_addr(x); }

struct page *vmalloc_to_page(const void *vmalloc_addr)
{
    unsigned long addr = (unsigned long)vmalloc_addr;
    pgd_t *pgd = pgd_offset_k(addr);
    if (!pgd_present(*pgd))
        return nullptr;
    pmd_t *pmd = pmd_offset(pgd, addr);
    if (!pmd_present(*pmd) || pmd_large(*pmd))
        return nullptr;
    pte_t pte = *pte_offset_kernel(pmd, addr);
    if (!pte_present(pte))
        return nullptr;
    return pfn_to_page(pte_pfn(pte));
}

unsigned long vmalloc_to_pfn(const void *vmalloc_addr) { return page_to_pfn(vmalloc_to_page(vmalloc_addr)); }

} // extern "C"

// -------------------------------------------------------------- ranges

namespace {

struct vmap_area *__find_vmap_area(unsigned long addr)
{
    rb_node *n = vmap_area_root.rb_node;
    while (n) {
        struct vmap_area *va = rb_entry(n, struct vmap_area, rb_node);
        if (addr < va->va_start)
            n = n->rb_left;
        else if (addr >= va->va_end)
            n = n->rb_right;
        else
            return va;
    }
    return nullptr;
}

void __insert_vmap_area(struct vmap_area *va)
{
    rb_node **p = &vmap_area_root.rb_node;
    rb_node *parent = nullptr;
    while (*p) {
        parent = *p;
        struct vmap_area *tmp = rb_entry(parent, struct vmap_area, rb_node);
        if (va->va_start < tmp->va_end)
            p = &(*p)->rb_left;
        else if (va->va_end > tmp->va_start)
            p = &(*p)->rb_right;
        else
            BUG();
    }
    rb_link_node(&va->rb_node, parent, p);
    rb_insert_color(&va->rb_node, &vmap_area_root);

    // The list follows the tree: right after the predecessor.
    rb_node *tmp = rb_prev(&va->rb_node);
    if (tmp)
        list_add_rcu(&va->list, &rb_entry(tmp, struct vmap_area, rb_node)->list);
    else
        list_add_rcu(&va->list, &vmap_area_list);
}

void drop_search_cache()
{
    cached_hole_size = 0;
    free_vmap_cache = nullptr;
}

DEFINE_RATELIMIT_STATE(vmap_fail_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
                                  unsigned long vend, int, gfp_t gfp_mask)
{
    BUG_ON(!size);
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(align & (align - 1));

    auto *va = (struct vmap_area *)kmalloc(sizeof(struct vmap_area), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!va))
        return (struct vmap_area *)ERR_PTR(-ENOMEM);

    bool purged = false;
    unsigned long addr;
    rb_node *n;
    struct vmap_area *first;

retry:
    spin_lock(&vmap_area_lock);
    // A search with a smaller size, a lower start or a smaller alignment
    // than the cached one could fit below where that one ended.
    if (!free_vmap_cache || size < cached_hole_size || vstart < cached_vstart || align < cached_align)
        drop_search_cache();
    cached_vstart = vstart;
    cached_align = align;

    if (free_vmap_cache) {
        first = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
        addr = ALIGN(first->va_end, align);
        if (addr < vstart) {
            drop_search_cache();
            goto nocache;
        }
        if (addr + size < addr)
            goto overflow;
    } else {
    nocache:
        addr = ALIGN(vstart, align);
        if (addr + size < addr)
            goto overflow;

        n = vmap_area_root.rb_node;
        first = nullptr;
        while (n) {
            struct vmap_area *tmp = rb_entry(n, struct vmap_area, rb_node);
            if (tmp->va_end >= addr) {
                first = tmp;
                if (tmp->va_start <= addr)
                    break;
                n = n->rb_left;
            } else {
                n = n->rb_right;
            }
        }
        if (!first)
            goto found;
    }

    // Walk up the list for a hole that fits.
    while (addr + size > first->va_start && addr + size <= vend) {
        if (addr + cached_hole_size < first->va_start)
            cached_hole_size = first->va_start - addr;
        addr = ALIGN(first->va_end, align);
        if (addr + size < addr)
            goto overflow;
        if (list_is_last(&first->list, &vmap_area_list))
            goto found;
        first = list_next_entry(first, list);
    }

found:
    if (addr + size > vend)
        goto overflow;

    va->va_start = addr;
    va->va_end = addr + size;
    va->flags = 0;
    va->vm = nullptr;
    __insert_vmap_area(va);
    free_vmap_cache = &va->rb_node;
    spin_unlock(&vmap_area_lock);

    BUG_ON(va->va_start & (align - 1));
    BUG_ON(va->va_start < vstart);
    BUG_ON(va->va_end > vend);
    return va;

overflow:
    spin_unlock(&vmap_area_lock);
    if (!purged) {
        purge_vmap_area_lazy();
        purged = true;
        goto retry;
    }
    if (!(gfp_mask & GFP_QUIET) && ___ratelimit(&vmap_fail_rs, "alloc_vmap_area"))
        pr_warn("vmap allocation for size %lu failed: use vmalloc=<size> to increase size.\n", size);
    kfree(va);
    return (struct vmap_area *)ERR_PTR(-EBUSY);
}

void __free_vmap_area(struct vmap_area *va)
{
    BUG_ON(RB_EMPTY_NODE(&va->rb_node));

    if (free_vmap_cache) {
        if (va->va_end < cached_vstart) {
            free_vmap_cache = nullptr;
        } else {
            struct vmap_area *cache = rb_entry(free_vmap_cache, struct vmap_area, rb_node);
            if (va->va_start <= cache->va_start) {
                // cached_hole_size may now understate the holes below:
                // a search or two walks further than it needs.
                free_vmap_cache = rb_prev(&va->rb_node);
            }
        }
    }
    rb_erase(&va->rb_node, &vmap_area_root);
    RB_CLEAR_NODE(&va->rb_node);
    list_del_rcu(&va->list);

    // The per-CPU group search starts below the highest freed range.
    if (va->va_end > VMALLOC_START && va->va_end <= VMALLOC_END)
        vmap_area_pcpu_hole = umax(vmap_area_pcpu_hole, va->va_end);

    kfree_rcu(va, rcu_head);
}

void unmap_vmap_area(struct vmap_area *va) { vunmap_page_range(va->va_start, va->va_end); }

// 32 MiB of lazily freed ranges per doubling of the online CPUs.
unsigned long lazy_max_pages()
{
    unsigned int log = (unsigned int)fls((int)num_online_cpus());
    return log * (32UL * 1024 * 1024 / PAGE_SIZE);
}

void vb_purge_fragmented_blocks_allcpus();

// Flushes the TLBs over every lazily freed range (and [*start, *end)),
// then lets the ranges go.  Without sync or force_flush it does nothing
// if another purge is running.
void __purge_vmap_area_lazy(unsigned long *start, unsigned long *end, int sync, int force_flush)
{
    LIST_HEAD(valist);
    struct vmap_area *va, *n_va;
    int nr = 0;

    if (!sync && !force_flush) {
        if (!spin_trylock(&purge_lock))
            return;
    } else {
        spin_lock(&purge_lock);
    }

    if (sync)
        vb_purge_fragmented_blocks_allcpus();

    rcu_read_lock();
    list_for_each_entry_rcu(va, &vmap_area_list, list) {
        if (va->flags & VA_LAZY_FREE) {
            if (va->va_start < *start)
                *start = va->va_start;
            if (va->va_end > *end)
                *end = va->va_end;
            nr += (int)((va->va_end - va->va_start) >> PAGE_SHIFT);
            list_add_tail(&va->purge_list, &valist);
            va->flags |= VA_LAZY_FREEING;
            va->flags &= ~VA_LAZY_FREE;
        }
    }
    rcu_read_unlock();

    if (nr)
        atomic_sub(nr, &vmap_lazy_nr);
    if (nr || force_flush)
        flush_tlb_kernel_range(*start, *end);

    if (nr) {
        spin_lock(&vmap_area_lock);
        list_for_each_entry_safe(va, n_va, &valist, purge_list)
            __free_vmap_area(va);
        spin_unlock(&vmap_area_lock);
    }
    spin_unlock(&purge_lock);
}

void try_purge_vmap_area_lazy()
{
    unsigned long start = ~0UL, end = 0;
    __purge_vmap_area_lazy(&start, &end, 0, 0);
}

void free_vmap_area_noflush(struct vmap_area *va)
{
    va->flags |= VA_LAZY_FREE;
    atomic_add((int)((va->va_end - va->va_start) >> PAGE_SHIFT), &vmap_lazy_nr);
    if (unlikely((unsigned long)atomic_read(&vmap_lazy_nr) > lazy_max_pages()))
        try_purge_vmap_area_lazy();
}

struct vmap_area *find_vmap_area(unsigned long addr)
{
    spin_lock(&vmap_area_lock);
    struct vmap_area *va = __find_vmap_area(addr);
    spin_unlock(&vmap_area_lock);
    return va;
}

} // namespace

extern "C" {

void purge_vmap_area_lazy(void)
{
    unsigned long start = ~0UL, end = 0;
    __purge_vmap_area_lazy(&start, &end, 1, 0);
}

void set_iounmap_nonlazy(void) { atomic_set(&vmap_lazy_nr, (int)lazy_max_pages() + 1); }

} // extern "C"

// --------------------------------------------------------- descriptors

namespace {

void setup_vmalloc_vm(struct vm_struct *vm, struct vmap_area *va, unsigned long flags, const void *caller)
{
    spin_lock(&vmap_area_lock);
    vm->flags = flags;
    vm->addr = (void *)va->va_start;
    vm->size = va->va_end - va->va_start;
    vm->caller = caller;
    va->vm = vm;
    va->flags |= VA_HAS_VM;
    spin_unlock(&vmap_area_lock);
}

struct vm_struct *__get_vm_area_node(unsigned long size, unsigned long align, unsigned long flags,
                                     unsigned long start, unsigned long end, int node, gfp_t gfp_mask,
                                     const void *caller)
{
    BUG_ON(in_interrupt());
    if (flags & VM_AREA_IOREMAP) {
        int shift = fls((int)size);
        if (shift < PAGE_SHIFT)
            shift = PAGE_SHIFT;
        if (shift > 19)
            shift = 19;
        align = 1UL << shift;
    }

    size = PAGE_ALIGN(size);
    if (unlikely(!size))
        return nullptr;

    auto *area = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!area))
        return nullptr;

    // One guard page after every area.
    struct vmap_area *va = alloc_vmap_area(size + PAGE_SIZE, align, start, end, node, gfp_mask);
    if (IS_ERR(va)) {
        kfree(area);
        return nullptr;
    }
    setup_vmalloc_vm(area, va, flags, caller);
    return area;
}

} // namespace

extern "C" {

struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start, unsigned long end)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL_CTX,
                              __builtin_return_address(0));
}

struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
                                       unsigned long end, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, start, end, NUMA_NO_NODE, GFP_KERNEL_CTX, caller);
}

struct vm_struct *get_vm_area(unsigned long size, unsigned long flags)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL_CTX,
                              __builtin_return_address(0));
}

struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller)
{
    return __get_vm_area_node(size, 1, flags, VMALLOC_START, VMALLOC_END, NUMA_NO_NODE, GFP_KERNEL_CTX,
                              caller);
}

struct vm_struct *find_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (va && (va->flags & VA_HAS_VM))
        return va->vm;
    return nullptr;
}

struct vm_struct *remove_vm_area(const void *addr)
{
    struct vmap_area *va = find_vmap_area((unsigned long)addr);
    if (!va || !(va->flags & VA_HAS_VM))
        return nullptr;

    spin_lock(&vmap_area_lock);
    struct vm_struct *vm = va->vm;
    va->vm = nullptr;
    va->flags &= ~VA_HAS_VM;
    spin_unlock(&vmap_area_lock);

    unmap_vmap_area(va);
    free_vmap_area_noflush(va);
    vm->size -= PAGE_SIZE;
    return vm;
}

} // extern "C"

// ---------------------------------------------------------------- frees

namespace {

void __vunmap(const void *addr, bool deallocate_pages)
{
    if (!addr)
        return;
    if (WARN(!IS_ALIGNED((unsigned long)(addr), PAGE_SIZE), "Trying to vfree() bad address (%p)\n", addr))
        return;

    struct vm_struct *area = remove_vm_area(addr);
    if (unlikely(!area)) {
        WARN(1, KERN_ERR "Trying to vfree() nonexistent vm area (%p)\n", addr);
        return;
    }

    if (deallocate_pages) {
        for (unsigned int i = 0; i < area->nr_pages; i++) {
            struct page *page = area->pages[i];
            BUG_ON(!page);
            __free_page(page);
        }
        if (area->flags & VM_AREA_VPAGES)
            vfree(area->pages);
        else
            kfree(area->pages);
    }
    kfree(area);
}

// Unmapping sleeps, so a free from interrupt context waits on this
// CPU's list for a kworker; the area's own first word is the link.
struct vfree_deferred {
    struct llist_head list;
    struct work_struct wq;
};
DEFINE_PER_CPU(struct vfree_deferred, vfree_deferred);

void free_work(struct work_struct *w)
{
    struct vfree_deferred *p = container_of(w, struct vfree_deferred, wq);
    struct llist_node *llnode = llist_del_all(&p->list);
    while (llnode) {
        void *addr = llnode;
        llnode = llist_next(llnode);
        __vunmap(addr, true);
    }
}

} // namespace

extern "C" {

void vfree(const void *addr)
{
    BUG_ON(in_nmi());
    if (!addr)
        return;
    if (unlikely(in_interrupt())) {
        struct vfree_deferred *p = this_cpu_ptr(&vfree_deferred);
        // Interrupt context before the workqueues exist (the first
        // initcalls) has nothing to free; the area would leak.
        if (llist_add((struct llist_node *)addr, &p->list) && !WARN_ON_ONCE(!system_wq))
            schedule_work(&p->wq);
        return;
    }
    __vunmap(addr, true);
}

void vunmap(const void *addr)
{
    BUG_ON(in_interrupt());
    if (addr)
        __vunmap(addr, false);
}

void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot)
{
    if (count > totalram_pages)
        return nullptr;
    struct vm_struct *area = get_vm_area_caller((unsigned long)count << PAGE_SHIFT, flags,
                                                __builtin_return_address(0));
    if (!area)
        return nullptr;
    if (map_vm_area(area, prot, &pages)) {
        vunmap(area->addr);
        return nullptr;
    }
    return area->addr;
}

} // extern "C"

// ---------------------------------------------------------------- vmalloc

namespace {

void *__vmalloc_area_node(struct vm_struct *area, gfp_t gfp_mask, pgprot_t prot, int node)
{
    const gfp_t nested_gfp = (gfp_mask & GFP_RECLAIM_MASK) | GFP_ZEROED;
    const gfp_t alloc_mask = gfp_mask | GFP_QUIET;
    unsigned int nr_pages = (unsigned int)((area->size - PAGE_SIZE) >> PAGE_SHIFT);
    unsigned long array_size = nr_pages * sizeof(struct page *);
    struct page **pages;

    area->nr_pages = nr_pages;
    if (array_size > PAGE_SIZE) {
        pages = (struct page **)__vmalloc_node(array_size, 1, nested_gfp | GFP_ZONE_HIGHMEM, PAGE_KERNEL, node,
                                               area->caller);
        area->flags |= VM_AREA_VPAGES;
    } else {
        pages = (struct page **)kmalloc(array_size, nested_gfp);
    }
    area->pages = pages;
    if (!area->pages) {
        remove_vm_area(area->addr);
        kfree(area);
        return nullptr;
    }

    for (unsigned int i = 0; i < area->nr_pages; i++) {
        struct page *page = alloc_page(alloc_mask);
        if (unlikely(!page)) {
            // What was obtained is freed with the area.
            area->nr_pages = i;
            goto fail;
        }
        area->pages[i] = page;
    }

    if (map_vm_area(area, prot, &pages))
        goto fail;
    return area->addr;

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure, allocated %ld of %ld bytes\n",
                      (long)area->nr_pages * PAGE_SIZE, (long)area->size);
    vfree(area->addr);
    return nullptr;
}

} // namespace

extern "C" {

void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start, unsigned long end,
                           gfp_t gfp_mask, pgprot_t prot, int node, const void *caller)
{
    const unsigned long real_size = size;
    struct vm_struct *area;

    size = PAGE_ALIGN(size);
    if (!size || (size >> PAGE_SHIFT) > totalram_pages)
        goto fail;

    area = __get_vm_area_node(size, align, VM_AREA_ALLOC, start, end, node, gfp_mask, caller);
    if (!area)
        goto fail;
    return __vmalloc_area_node(area, gfp_mask, prot, node);

fail:
    warn_alloc_failed(gfp_mask, 0, "vmalloc: allocation failure: %lu bytes\n", real_size);
    return nullptr;
}

void *__vmalloc_node(unsigned long size, unsigned long align, gfp_t gfp_mask, pgprot_t prot, int node,
                     const void *caller)
{
    return __vmalloc_node_range(size, align, VMALLOC_START, VMALLOC_END, gfp_mask, prot, node, caller);
}

void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot)
{
    return __vmalloc_node(size, 1, gfp_mask, prot, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vzalloc(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_ZEROED, PAGE_KERNEL, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vmalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM, PAGE_KERNEL, node,
                          __builtin_return_address(0));
}

void *vzalloc_node(unsigned long size, int node)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_ZEROED, PAGE_KERNEL, node,
                          __builtin_return_address(0));
}

void *vmalloc_user(unsigned long size)
{
    void *ret = __vmalloc_node(size, PAGE_SIZE, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_ZEROED, PAGE_KERNEL,
                               NUMA_NO_NODE, __builtin_return_address(0));
    if (ret) {
        struct vm_struct *area = find_vm_area(ret);
        area->flags |= VM_AREA_USERMAP;
    }
    return ret;
}

void *vmalloc_exec(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM, PAGE_KERNEL_EXEC, NUMA_NO_NODE,
                          __builtin_return_address(0));
}

void *vmalloc_32(unsigned long size)
{
    return __vmalloc_node(size, 1, GFP_KERNEL_CTX, PAGE_KERNEL, NUMA_NO_NODE, __builtin_return_address(0));
}

void *vmalloc_32_user(unsigned long size)
{
    void *ret = __vmalloc_node(size, 1, GFP_KERNEL_CTX | GFP_ZEROED, PAGE_KERNEL, NUMA_NO_NODE,
                               __builtin_return_address(0));
    if (ret) {
        struct vm_struct *area = find_vm_area(ret);
        area->flags |= VM_AREA_USERMAP;
    }
    return ret;
}

struct vm_struct *alloc_vm_area(size_t size, pte_t **ptes)
{
    struct vm_struct *area = get_vm_area_caller(size, VM_AREA_IOREMAP, __builtin_return_address(0));
    if (!area)
        return nullptr;
    // Build the page tables: map nothing, note where each entry is.
    unsigned long addr = (unsigned long)area->addr;
    for (unsigned long a = addr; a < addr + size; a += PAGE_SIZE) {
        pmd_t *pmd = pmd_offset(pgd_offset_k(a), a);
        if (pmd_none(*pmd) && __pte_alloc_kernel(pmd, a)) {
            free_vm_area(area);
            return nullptr;
        }
        if (ptes)
            *ptes++ = pte_offset_kernel(pmd, a);
    }
    __oflux_pin_range_globally(addr, addr + size);
    return area;
}

void free_vm_area(struct vm_struct *area)
{
    struct vm_struct *ret = remove_vm_area(area->addr);
    BUG_ON(ret != area);
    kfree(area);
}

int remap_vmalloc_range_partial(struct vm_area_struct *vma, unsigned long uaddr, void *kaddr, unsigned long size)
{
    size = PAGE_ALIGN(size);
    if (!IS_ALIGNED((unsigned long)(uaddr), PAGE_SIZE) || !IS_ALIGNED((unsigned long)(kaddr), PAGE_SIZE))
        return -EINVAL;
    struct vm_struct *area = find_vm_area(kaddr);
    if (!area || !(area->flags & VM_AREA_USERMAP))
        return -EINVAL;
    if ((char *)kaddr + size > (char *)area->addr + area->size - PAGE_SIZE)
        return -EINVAL;
    for (unsigned long done = 0; done < size; done += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page((char *)kaddr + done));
        if (ret)
            return ret;
    }
    vma->vm_flags |= VMA_NO_EXPAND | VMA_NO_DUMP;
    return 0;
}

// The whole area, from addr + pgoff pages on.
int remap_vmalloc_range(struct vm_area_struct *vma, void *addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, (char *)addr + (pgoff << PAGE_SHIFT),
                                       vma->vm_end - vma->vm_start);
}

} // extern "C"

// ------------------------------------------------------------ vread/vwrite

namespace {

// Copies between a buffer and one area page by page.  Reading, unmapped
// pages read as zeros; writing, they are skipped.
void vmap_copy_area(char *buf, char *addr, unsigned long count, bool write)
{
    while (count) {
        unsigned long offset = (unsigned long)addr & ~PAGE_MASK;
        unsigned long length = umin(PAGE_SIZE - offset, count);
        struct page *p = vmalloc_to_page(addr);
        if (p) {
            char *map = (char *)kmap_atomic(p);
            if (write)
                memcpy(map + offset, buf, length);
            else
                memcpy(buf, map + offset, length);
            kunmap_atomic(map);
        } else if (!write) {
            memset(buf, 0, length);
        }
        addr += length;
        buf += length;
        count -= length;
    }
}

// Walks the areas from `addr` for `count` bytes, copying what lies in
// ordinary areas.  Reading, the holes between areas and I/O areas read as
// zeros; writing, they are skipped.  Returns the end of the buffer walked
// and whether anything was copied into an area.
char *vmap_copy(char *buf, char *addr, unsigned long count, bool write, bool *copied)
{
    struct vmap_area *va;

    *copied = false;
    spin_lock(&vmap_area_lock);
    list_for_each_entry(va, &vmap_area_list, list) {
        if (!count)
            break;
        if (!(va->flags & VA_HAS_VM))
            continue;
        struct vm_struct *vm = va->vm;
        char *vaddr = (char *)vm->addr;
        char *vend = vaddr + vm->size - PAGE_SIZE;
        if (addr >= vend)
            continue;
        if (addr < vaddr) {
            unsigned long gap = umin((unsigned long)(vaddr - addr), count);
            if (!write)
                memset(buf, 0, gap);
            buf += gap;
            addr += gap;
            count -= gap;
            if (!count)
                break;
        }
        unsigned long n = umin((unsigned long)(vend - addr), count);
        if (!(vm->flags & VM_AREA_IOREMAP)) {
            vmap_copy_area(buf, addr, n, write);
            *copied = true;
        } else if (!write) {
            memset(buf, 0, n);
        }
        buf += n;
        addr += n;
        count -= n;
    }
    spin_unlock(&vmap_area_lock);
    return buf;
}

} // namespace

extern "C" {

long vread(char *buf, char *addr, unsigned long count)
{
    unsigned long buflen = count;
    bool copied;

    // No wrap past the top of the address space.
    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;

    char *end = vmap_copy(buf, addr, count, false, &copied);
    if (end == buf)
        return 0;
    if (end != buf + buflen)
        memset(end, 0, buflen - (unsigned long)(end - buf));
    return (long)buflen;
}

long vwrite(char *buf, char *addr, unsigned long count)
{
    bool copied;

    if ((unsigned long)addr + count < count)
        count = -(unsigned long)addr;
    vmap_copy(buf, addr, count, true, &copied);
    return copied ? (long)count : 0;
}

void get_vmalloc_info(struct vmalloc_info *vmi)
{
    unsigned long prev_end = VMALLOC_START;
    struct vmap_area *va;

    vmi->used = 0;
    vmi->largest_chunk = 0;

    spin_lock(&vmap_area_lock);
    if (list_empty(&vmap_area_list)) {
        vmi->largest_chunk = VMALLOC_END - VMALLOC_START;
        goto out;
    }
    list_for_each_entry(va, &vmap_area_list, list) {
        // Ranges outside the vmalloc area (modules, say) do not count.
        if (va->va_start < VMALLOC_START)
            continue;
        if (va->va_end > VMALLOC_END)
            break;
        // Lazily freed ranges are as good as free.
        if (va->flags & (VA_LAZY_FREE | VA_LAZY_FREEING))
            continue;
        vmi->used += va->va_end - va->va_start;
        if (va->va_start - prev_end > vmi->largest_chunk)
            vmi->largest_chunk = va->va_start - prev_end;
        prev_end = va->va_end;
    }
    if (VMALLOC_END - prev_end > vmi->largest_chunk)
        vmi->largest_chunk = VMALLOC_END - prev_end;
out:
    spin_unlock(&vmap_area_lock);
}

} // extern "C"

// ------------------------------------------------------------ vmap blocks

namespace {

constexpr unsigned long VMAP_BLOCK_SIZE = 1UL << 20;
constexpr unsigned long VMAP_BBMAP_BITS = VMAP_BLOCK_SIZE / PAGE_SIZE; // 256
constexpr unsigned int VMAP_MAX_ALLOC = 32;

struct vmap_block {
    spinlock_t lock;
    struct vmap_area *va;
    unsigned long free;  // never handed out yet
    unsigned long dirty; // handed out and freed again
    DECLARE_BITMAP(dirty_map, VMAP_BBMAP_BITS);
    struct list_head free_list;
    struct callback_head rcu_head;
    struct list_head purge;
    // The block index: live blocks by index, under vmap_block_tree_lock.
    rb_node tree_node;
    unsigned long index;
};

struct vmap_block_queue {
    spinlock_t lock;
    struct list_head free;
};

DEFINE_PER_CPU(struct vmap_block_queue, vmap_block_queue);

DEFINE_SPINLOCK(vmap_block_tree_lock);
rb_root vmap_block_tree = RB_ROOT;

unsigned long addr_to_vb_idx(unsigned long addr)
{
    addr -= VMALLOC_START & ~(VMAP_BLOCK_SIZE - 1);
    return addr / VMAP_BLOCK_SIZE;
}

struct vmap_block *vb_tree_lookup(unsigned long index)
{
    spin_lock(&vmap_block_tree_lock);
    rb_node *n = vmap_block_tree.rb_node;
    struct vmap_block *found = nullptr;
    while (n) {
        struct vmap_block *vb = rb_entry(n, struct vmap_block, tree_node);
        if (index < vb->index) {
            n = n->rb_left;
        } else if (index > vb->index) {
            n = n->rb_right;
        } else {
            found = vb;
            break;
        }
    }
    spin_unlock(&vmap_block_tree_lock);
    return found;
}

void vb_tree_insert(struct vmap_block *vb)
{
    spin_lock(&vmap_block_tree_lock);
    rb_node **p = &vmap_block_tree.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct vmap_block *tmp = rb_entry(parent, struct vmap_block, tree_node);
        BUG_ON(vb->index == tmp->index);
        p = vb->index < tmp->index ? &parent->rb_left : &parent->rb_right;
    }
    rb_link_node(&vb->tree_node, parent, p);
    rb_insert_color(&vb->tree_node, &vmap_block_tree);
    spin_unlock(&vmap_block_tree_lock);
}

struct vmap_block *new_vmap_block(gfp_t gfp_mask)
{
    auto *vb = (struct vmap_block *)kmalloc(sizeof(struct vmap_block), gfp_mask & GFP_RECLAIM_MASK);
    if (unlikely(!vb))
        return (struct vmap_block *)ERR_PTR(-ENOMEM);

    struct vmap_area *va = alloc_vmap_area(VMAP_BLOCK_SIZE, VMAP_BLOCK_SIZE, VMALLOC_START, VMALLOC_END,
                                           NUMA_NO_NODE, gfp_mask);
    if (IS_ERR(va)) {
        kfree(vb);
        return (struct vmap_block *)va;
    }

    spin_lock_init(&vb->lock);
    vb->va = va;
    vb->free = VMAP_BBMAP_BITS;
    vb->dirty = 0;
    bitmap_zero(vb->dirty_map, VMAP_BBMAP_BITS);
    INIT_LIST_HEAD(&vb->free_list);
    vb->index = addr_to_vb_idx(va->va_start);
    vb_tree_insert(vb);

    preempt_disable();
    struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
    spin_lock(&vbq->lock);
    list_add_tail_rcu(&vb->free_list, &vbq->free);
    spin_unlock(&vbq->lock);
    preempt_enable();
    return vb;
}

void free_vmap_block(struct vmap_block *vb)
{
    spin_lock(&vmap_block_tree_lock);
    BUG_ON(RB_EMPTY_NODE(&vb->tree_node));
    rb_erase(&vb->tree_node, &vmap_block_tree);
    RB_CLEAR_NODE(&vb->tree_node);
    spin_unlock(&vmap_block_tree_lock);

    free_vmap_area_noflush(vb->va);
    kfree_rcu(vb, rcu_head);
}

// Retires the blocks of this CPU's queue that hold nothing in use but
// still have unused pages: they would never be freed otherwise.
void purge_fragmented_blocks(unsigned int cpu)
{
    LIST_HEAD(purge);
    struct vmap_block *vb, *n_vb;
    struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);

    rcu_read_lock();
    list_for_each_entry_rcu(vb, &vbq->free, free_list) {
        if (!(vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS))
            continue;
        spin_lock(&vb->lock);
        if (vb->free + vb->dirty == VMAP_BBMAP_BITS && vb->dirty != VMAP_BBMAP_BITS) {
            vb->free = 0;
            vb->dirty = VMAP_BBMAP_BITS;
            bitmap_fill(vb->dirty_map, VMAP_BBMAP_BITS);
            spin_lock(&vbq->lock);
            list_del_rcu(&vb->free_list);
            spin_unlock(&vbq->lock);
            spin_unlock(&vb->lock);
            list_add_tail(&vb->purge, &purge);
        } else {
            spin_unlock(&vb->lock);
        }
    }
    rcu_read_unlock();

    list_for_each_entry_safe(vb, n_vb, &purge, purge) {
        list_del(&vb->purge);
        free_vmap_block(vb);
    }
}

void vb_purge_fragmented_blocks_allcpus()
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        purge_fragmented_blocks(cpu);
}

int order_of_pages(unsigned int count)
{
    int order = 0;
    while ((1U << order) < count)
        order++;
    return order;
}

void *vb_alloc(unsigned long size, gfp_t gfp_mask)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    if (WARN_ON(size == 0))
        return nullptr;
    const int order = order_of_pages((unsigned int)(size >> PAGE_SHIFT));

    for (;;) {
        unsigned long addr = 0;
        struct vmap_block *vb;

        rcu_read_lock();
        preempt_disable();
        struct vmap_block_queue *vbq = this_cpu_ptr(&vmap_block_queue);
        list_for_each_entry_rcu(vb, &vbq->free, free_list) {
            spin_lock(&vb->lock);
            if (vb->free < 1UL << order) {
                spin_unlock(&vb->lock);
                continue;
            }
            unsigned long i = VMAP_BBMAP_BITS - vb->free;
            addr = vb->va->va_start + (i << PAGE_SHIFT);
            vb->free -= 1UL << order;
            if (vb->free == 0) {
                spin_lock(&vbq->lock);
                list_del_rcu(&vb->free_list);
                spin_unlock(&vbq->lock);
            }
            spin_unlock(&vb->lock);
            break;
        }
        preempt_enable();
        rcu_read_unlock();

        if (addr)
            return (void *)addr;
        vb = new_vmap_block(gfp_mask);
        if (IS_ERR(vb))
            return vb;
    }
}

void vb_free(const void *addr, unsigned long size)
{
    BUG_ON(size & ~PAGE_MASK);
    BUG_ON(size > PAGE_SIZE * VMAP_MAX_ALLOC);
    const int order = order_of_pages((unsigned int)(size >> PAGE_SHIFT));
    unsigned long offset = (unsigned long)addr & (VMAP_BLOCK_SIZE - 1);

    struct vmap_block *vb = vb_tree_lookup(addr_to_vb_idx((unsigned long)addr));
    BUG_ON(!vb);

    vunmap_page_range((unsigned long)addr, (unsigned long)addr + size);

    spin_lock(&vb->lock);
    unsigned int first = (unsigned int)(offset >> PAGE_SHIFT);
    for (unsigned int i = first; i < first + (1U << order); i++)
        BUG_ON(__test_and_set_bit(i, vb->dirty_map));
    vb->dirty += 1UL << order;
    if (vb->dirty == VMAP_BBMAP_BITS) {
        BUG_ON(vb->free);
        spin_unlock(&vb->lock);
        free_vmap_block(vb);
    } else {
        spin_unlock(&vb->lock);
    }
}

} // namespace

extern "C" {

void vm_unmap_aliases(void)
{
    unsigned long start = ~0UL, end = 0;
    int flush = 0;
    unsigned int cpu;

    if (unlikely(!vmap_initialized))
        return;

    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
        struct vmap_block *vb;
        rcu_read_lock();
        list_for_each_entry_rcu(vb, &vbq->free, free_list) {
            spin_lock(&vb->lock);
            unsigned long i = find_first_bit(vb->dirty_map, VMAP_BBMAP_BITS);
            if (i < VMAP_BBMAP_BITS) {
                unsigned long j = find_last_bit(vb->dirty_map, VMAP_BBMAP_BITS) + 1;
                unsigned long s = vb->va->va_start + (i << PAGE_SHIFT);
                unsigned long e = vb->va->va_start + (j << PAGE_SHIFT);
                flush = 1;
                start = umin(start, s);
                end = umax(end, e);
            }
            spin_unlock(&vb->lock);
        }
        rcu_read_unlock();
    }
    __purge_vmap_area_lazy(&start, &end, 1, flush);
}

void vm_unmap_ram(const void *mem, unsigned int count)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr = (unsigned long)mem;

    BUG_ON(!addr);
    BUG_ON(addr < VMALLOC_START);
    BUG_ON(addr > VMALLOC_END);
    BUG_ON(addr & (PAGE_SIZE - 1));

    if (likely(count <= VMAP_MAX_ALLOC)) {
        vb_free(mem, size);
        return;
    }
    struct vmap_area *va = find_vmap_area(addr);
    BUG_ON(!va);
    unmap_vmap_area(va);
    free_vmap_area_noflush(va);
}

void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot)
{
    unsigned long size = (unsigned long)count << PAGE_SHIFT;
    unsigned long addr;
    void *mem;

    if (likely(count <= VMAP_MAX_ALLOC)) {
        mem = vb_alloc(size, GFP_KERNEL_CTX);
        if (!mem || IS_ERR(mem))
            return nullptr;
        addr = (unsigned long)mem;
    } else {
        struct vmap_area *va = alloc_vmap_area(size, PAGE_SIZE, VMALLOC_START, VMALLOC_END, node, GFP_KERNEL_CTX);
        if (IS_ERR(va))
            return nullptr;
        addr = va->va_start;
        mem = (void *)addr;
    }
    if (vmap_page_range_noflush(addr, addr + size, prot, pages) < 0) {
        vm_unmap_ram(mem, count);
        return nullptr;
    }
    return mem;
}

} // extern "C"

// ---------------------------------------------------- per-CPU area groups

namespace {

struct vmap_area *node_to_va(rb_node *n) { return n ? rb_entry(n, struct vmap_area, rb_node) : nullptr; }

// The areas around end: next ends above it, prev at or below it.  False
// with an empty tree.
bool pvm_find_next_prev(unsigned long end, struct vmap_area **pnext, struct vmap_area **pprev)
{
    rb_node *n = vmap_area_root.rb_node;
    struct vmap_area *va = nullptr;
    while (n) {
        va = rb_entry(n, struct vmap_area, rb_node);
        if (end < va->va_end)
            n = n->rb_left;
        else if (end > va->va_end)
            n = n->rb_right;
        else
            break;
    }
    if (!va)
        return false;
    if (va->va_end > end) {
        *pnext = va;
        *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
    } else {
        *pprev = va;
        *pnext = node_to_va(rb_next(&(*pprev)->rb_node));
    }
    return true;
}

// The highest aligned end below next that no earlier area overlaps;
// next and prev step down past the areas that end above it.
unsigned long pvm_determine_end(struct vmap_area **pnext, struct vmap_area **pprev, unsigned long align)
{
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    unsigned long addr = *pnext ? umin((*pnext)->va_start & ~(align - 1), vmalloc_end) : vmalloc_end;
    while (*pprev && (*pprev)->va_end > addr) {
        *pnext = *pprev;
        *pprev = node_to_va(rb_prev(&(*pnext)->rb_node));
    }
    return addr;
}

} // namespace

extern "C" {

struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms, size_t align)
{
    const unsigned long vmalloc_start = ALIGN(VMALLOC_START, align);
    const unsigned long vmalloc_end = VMALLOC_END & ~(align - 1);
    struct vmap_area **vas, *prev = nullptr, *next = nullptr;
    struct vm_struct **vms;
    int area, area2, last_area, term_area;
    unsigned long base, start, end, last_end;
    bool purged = false;

    BUG_ON(!align || (align & ~PAGE_MASK) || (align & (align - 1)));
    for (last_area = 0, area = 0; area < nr_vms; area++) {
        start = offsets[area];
        end = start + sizes[area];
        BUG_ON(offsets[area] & (align - 1));
        BUG_ON(sizes[area] & (align - 1));
        if (start > offsets[last_area])
            last_area = area;
        for (area2 = 0; area2 < nr_vms; area2++) {
            unsigned long start2 = offsets[area2];
            unsigned long end2 = start2 + sizes[area2];
            if (area2 == area)
                continue;
            BUG_ON(start2 >= start && start2 < end);
            BUG_ON(end2 <= end && end2 > start);
        }
    }
    last_end = offsets[last_area] + sizes[last_area];

    if (vmalloc_end - vmalloc_start < last_end) {
        WARN_ON(true);
        return nullptr;
    }

    vms = (struct vm_struct **)kzalloc((size_t)nr_vms * sizeof(vms[0]), GFP_KERNEL_CTX);
    vas = (struct vmap_area **)kzalloc((size_t)nr_vms * sizeof(vas[0]), GFP_KERNEL_CTX);
    if (!vas || !vms)
        goto err_free2;

    for (area = 0; area < nr_vms; area++) {
        vas[area] = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_KERNEL_CTX);
        vms[area] = (struct vm_struct *)kzalloc(sizeof(struct vm_struct), GFP_KERNEL_CTX);
        if (!vas[area] || !vms[area])
            goto err_free;
    }
retry:
    spin_lock(&vmap_area_lock);

    // Top down, starting with the highest area.
    area = term_area = last_area;
    start = offsets[area];
    end = start + sizes[area];

    if (!pvm_find_next_prev(vmap_area_pcpu_hole, &next, &prev)) {
        base = vmalloc_end - last_end;
        goto found;
    }
    base = pvm_determine_end(&next, &prev, align) - end;

    for (;;) {
        BUG_ON(next && next->va_end <= base + end);
        BUG_ON(prev && prev->va_end > base + end);

        // base may have wrapped below zero: compare with last_end added.
        if (base + last_end < vmalloc_start + last_end) {
            spin_unlock(&vmap_area_lock);
            if (!purged) {
                purge_vmap_area_lazy();
                purged = true;
                goto retry;
            }
            goto err_free;
        }

        if (next && next->va_start < base + end) {
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        if (prev && prev->va_end > base + start) {
            next = prev;
            prev = node_to_va(rb_prev(&next->rb_node));
            base = pvm_determine_end(&next, &prev, align) - end;
            term_area = area;
            continue;
        }

        // This one fits: on to the one below it, until all have.
        area = (area + nr_vms - 1) % nr_vms;
        if (area == term_area)
            break;
        start = offsets[area];
        end = start + sizes[area];
        pvm_find_next_prev(base + end, &next, &prev);
    }
found:
    for (area = 0; area < nr_vms; area++) {
        struct vmap_area *va = vas[area];
        va->va_start = base + offsets[area];
        va->va_end = va->va_start + sizes[area];
        __insert_vmap_area(va);
    }
    vmap_area_pcpu_hole = base + offsets[last_area];
    spin_unlock(&vmap_area_lock);

    for (area = 0; area < nr_vms; area++)
        setup_vmalloc_vm(vms[area], vas[area], VM_AREA_ALLOC, (const void *)pcpu_get_vm_areas);

    kfree(vas);
    return vms;

err_free:
    for (area = 0; area < nr_vms; area++) {
        kfree(vas[area]);
        kfree(vms[area]);
    }
err_free2:
    kfree(vas);
    kfree(vms);
    return nullptr;
}

void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms)
{
    for (int i = 0; i < nr_vms; i++)
        free_vm_area(vms[i]);
    kfree(vms);
}

// ------------------------------------------------------------------ boot

void __init vm_area_add_early(struct vm_struct *vm)
{
    struct vm_struct *tmp, **p;
    BUG_ON(vmap_initialized);
    for (p = &vmlist; (tmp = *p) != nullptr; p = &tmp->next) {
        if (tmp->addr >= vm->addr) {
            BUG_ON((char *)tmp->addr < (char *)vm->addr + vm->size);
            break;
        }
        BUG_ON((char *)tmp->addr + tmp->size > (char *)vm->addr);
    }
    vm->next = *p;
    *p = vm;
}

void __init vm_area_register_early(struct vm_struct *vm, size_t align)
{
    unsigned long addr = ALIGN(VMALLOC_START + vm_init_off, align);
    vm_init_off = PFN_ALIGN(addr + vm->size) - VMALLOC_START;
    vm->addr = (void *)addr;
    vm_area_add_early(vm);
}

void __init vmalloc_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct vmap_block_queue *vbq = &per_cpu(vmap_block_queue, cpu);
        spin_lock_init(&vbq->lock);
        INIT_LIST_HEAD(&vbq->free);
        struct vfree_deferred *p = &per_cpu(vfree_deferred, cpu);
        init_llist_head(&p->list);
        INIT_WORK(&p->wq, free_work);
    }

    // The areas placed before the tree existed.
    for (struct vm_struct *tmp = vmlist; tmp; tmp = tmp->next) {
        auto *va = (struct vmap_area *)kzalloc(sizeof(struct vmap_area), GFP_NOWAIT_CTX);
        BUG_ON(!va);
        va->flags = VA_HAS_VM;
        va->va_start = (unsigned long)tmp->addr;
        va->va_end = va->va_start + tmp->size;
        va->vm = tmp;
        __insert_vmap_area(va);
    }

    vmap_area_pcpu_hole = VMALLOC_END;
    vmap_initialized = true;
}

} // extern "C"
