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

} // extern "C"
