// Generic walks over a user range's page tables, with a callback per
// level, and the insertion of single kernel pages into user areas.
#pragma once

#include <tovix/mm.h>

struct mm_walk;

// Each callback may be null.  A non-zero result stops the walk and is
// returned by walk_page_range.
struct mm_walk {
    int (*pgd_entry)(pgd_t *pgd, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
    int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
    // A range with no page table below it.
    int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
    // One huge page of a huge-page area (only where a huge entry exists).
    int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
                         struct mm_walk *walk);
    struct mm_struct *mm;
    void *private_data;
};

extern "C" {

// Walks [addr, end) of walk->mm; the caller holds its mmap_sem.  Page
// tables are mapped, not locked: a callback that changes entries takes
// the table's lock itself.  0, -EINVAL (no mm) or a callback's result.
int walk_page_range(unsigned long addr, unsigned long end, struct mm_walk *walk);

// The entry of addr, its table mapped and locked (*ptl), tables allocated
// on the way down; null when out of memory.
pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);

// Maps one kernel page at addr of a user area (a driver's mmap): 0,
// -EFAULT outside the area, -EINVAL for a free or anonymous page, -ENOMEM,
// or -EBUSY when the entry is taken.  The caller holds mmap_sem.
int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page);

// One raw frame at addr (a fault handler's): vm_insert_pfn for a
// raw-frame area that is not copy-on-write or a mixed area given a frame
// without a page record, vm_insert_mixed for any frame of a mixed area.
// 0, -EFAULT outside the area, -EINVAL (the frame's memory type, or an
// area of the wrong kind), -ENOMEM, or -EBUSY when the entry is taken.
int vm_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
int vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn);
// Maps [start, start + len) of physical memory over the whole area,
// vm_pgoff pages into the range: 0, -EINVAL when the area is longer than
// what is left of the range, or remap_pfn_range's error.
int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len);

// fn(entry, page-table page, addr, data) on every entry of [addr, addr +
// size) of mm (size non-zero), tables allocated on the way; a user
// space's tables are locked around each run of calls, init_mm's are not.
// 0, the first non-zero result of fn, or -ENOMEM.
typedef int (*pte_fn_t)(pte_t *pte, struct page *table, unsigned long addr, void *data);
int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

} // extern "C"
