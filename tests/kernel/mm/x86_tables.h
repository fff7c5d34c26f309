// For the x86 memory tests: the kernel page tables as the tests need
// them, whether or not setup_arch has run its memory steps in this image.
//
// The kernel's middle-level table is the one startup_32 built; setup_arch
// points swapper_pg_dir at it, installs the boot-time ioremap table and
// (paging_init) points kmap_pte at the atomic slots.  Where that has not
// happened, the tests do the same, and nothing more.
#pragma once

#include <tovix/highmem.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/pgtable.h>

// False when the permanent fixmap slots have no page table: "reservetop"
// moved them off startup_32's, and paging_init has not run.
static inline bool ktest_kernel_tables(void)
{
    if (!pgd_present(swapper_pg_dir[KERNEL_PGD_BOUNDARY]))
        swapper_pg_dir[KERNEL_PGD_BOUNDARY] = initial_page_table[KERNEL_PGD_BOUNDARY];
    unsigned long bt = __fix_to_virt(FIX_BTMAP_BEGIN);
    if (!pmd_present(*pmd_offset(pgd_offset_k(bt), bt)))
        early_ioremap_init();
    unsigned long fix = __fix_to_virt(FIX_HOLE);
    if (!pmd_present(*pmd_offset(pgd_offset_k(fix), fix)))
        return false;
    if (!kmap_pte)
        kmap_init();
    return true;
}

// The kernel entry of a page (its middle-level table must exist).
static inline pte_t *ktest_kernel_pte(unsigned long vaddr)
{
    return pte_offset_kernel(pmd_offset(pgd_offset_k(vaddr), vaddr), vaddr);
}

// The entry that maps a directly mapped address: a 2 MiB page's
// middle-level entry, or the page's own.
static inline pte_t *ktest_entry(unsigned long vaddr)
{
    pmd_t *pmd = pmd_offset(pgd_offset_k(vaddr), vaddr);
    if (pmd_large(*pmd))
        return (pte_t *)pmd;
    return pte_offset_kernel(pmd, vaddr);
}
