// For the x86 memory tests: the kernel page tables that start-up built
// (setup_arch points swapper_pg_dir at the kernel's middle-level table,
// installs the boot-time ioremap table; paging_init gives the fixmap its
// tables and points kmap_pte at the atomic slots).  The tests use them as
// they are; a missing piece fails the test that needs it.
#pragma once

#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/pgtable.h>

static inline bool ktest_kernel_tables(ktest *t)
{
    bool kernel = pgd_present(swapper_pg_dir[KERNEL_PGD_BOUNDARY]);
    KT_EXPECT(t, kernel);
    if (!kernel)
        return false;
    unsigned long bt = __fix_to_virt(FIX_BTMAP_BEGIN), fix = __fix_to_virt(FIX_HOLE);
    bool btmap = pmd_present(*pmd_offset(pgd_offset_k(bt), bt));
    bool fixmap = pmd_present(*pmd_offset(pgd_offset_k(fix), fix));
    KT_EXPECT(t, btmap);
    KT_EXPECT(t, fixmap);
    KT_EXPECT(t, kmap_pte != nullptr);
    return btmap && fixmap && kmap_pte;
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
