// Writing kernel page-table entries: fixmap slots, single kernel pages,
// 2 MiB pages, and the page tables the kernel installs for itself.  The
// tables walked here are init_mm's (swapper_pg_dir); its kernel entry
// names the middle-level table that every address space shares.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/printk.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/tlbflush.h>

extern "C" {

unsigned long __FIXADDR_TOP = 0xfffff000;
int fixmaps_set;

void set_pte_vaddr(unsigned long vaddr, pte_t pteval)
{
    pgd_t *pgd = pgd_offset_k(vaddr);
    BUG_ON(!pgd_present(*pgd));
    pmd_t *pmd = pmd_offset(pgd, vaddr);
    BUG_ON(!pmd_present(*pmd) || pmd_large(*pmd));
    pte_t *pte = pte_offset_kernel(pmd, vaddr);
    if (pte_val(pteval))
        set_pte(pte, pteval);
    else
        pte_clear(pte);
    // Fixmap entries may be global: invlpg drops those too.
    __flush_tlb_one(vaddr);
}

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
    BUG_ON(idx >= __end_of_fixed_addresses);
    set_pte_vaddr(__fix_to_virt(idx), pte);
    fixmaps_set++;
}

void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
    __native_set_fixmap(idx, pfn_pte((unsigned long)(phys >> PAGE_SHIFT), flags));
}

void reserve_top_address(unsigned long reserve)
{
    // The slots' addresses are already in use once any was written.
    BUG_ON(fixmaps_set > 0);
    __FIXADDR_TOP = (-reserve & PMD_MASK) - PAGE_SIZE;
    pr_info("Reserving virtual address space above 0x%08lx (rounded to 0x%08lx)\n", -reserve,
            __FIXADDR_TOP + PAGE_SIZE);
}

void set_pmd(pmd_t *pmdp, pmd_t pmd)
{
    set_64bit(&pmdp->pmd, pmd.pmd);
}

void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags)
{
    if (vaddr & (PMD_SIZE - 1)) {
        pr_warn("set_pmd_pfn: vaddr misaligned\n");
        return;
    }
    if (pfn & (PTRS_PER_PTE - 1)) {
        pr_warn("set_pmd_pfn: pfn misaligned\n");
        return;
    }
    pgd_t *pgd = pgd_offset_k(vaddr);
    if (!pgd_present(*pgd)) {
        BUG();
        return;
    }
    pmd_t *pmd = pmd_offset(pgd, vaddr);
    pgprotval_t prot = pgprot_val(massage_pgprot(flags)) | _PAGE_PSE;
    set_pmd(pmd, __pmd(((pmdval_t)pfn << PAGE_SHIFT) | prot));
    __flush_tlb_one(vaddr);
}

pte_t *pte_alloc_one_kernel(struct mm_struct *, unsigned long)
{
    // Kernel page tables never come from high memory.
    return (pte_t *)__get_free_page(GFP_KERNEL_CTX | GFP_ZEROED);
}

void pte_free_kernel(struct mm_struct *, pte_t *pte)
{
    BUG_ON((unsigned long)pte & (PAGE_SIZE - 1));
    free_page((unsigned long)pte);
}

void pmd_populate_kernel(struct mm_struct *, pmd_t *pmd, pte_t *pte)
{
    set_pmd(pmd, __pmd(__pa(pte) | _KERNPG_TABLE));
}

} // extern "C"

namespace {

// "reservetop=size": keeps the top of the address space free (for a
// hypervisor); the boot-time ioremap table follows the fixmap down.
int parse_reservetop(char *arg)
{
    if (!arg)
        return -EINVAL;
    unsigned long address = (unsigned long)memparse(arg, &arg);
    reserve_top_address(address);
    early_ioremap_init();
    return 0;
}

} // namespace

early_param("reservetop", parse_reservetop);
