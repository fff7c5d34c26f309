// Writing kernel page-table entries: fixmap slots, single kernel pages,
// 2 MiB pages, and the page tables the kernel installs for itself.  The
// tables walked here are init_mm's (swapper_pg_dir); its kernel entry
// names the middle-level table that every address space shares.
//
// Also the tables of user address spaces: page directories with their
// three user middle-level tables made up front, page-table pages (which
// may live in high memory), their release through a TLB gather, and the
// accessed/dirty updates of entries that need no TLB flush.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/highmem.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tlb.h>
#include <tovix/vmstat.h>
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


// ---- User address spaces

// User page tables may live in high memory unless "userpte=nohigh".
gfp_t __userpte_alloc_gfp = GFP_KERNEL_CTX | GFP_ZEROED | GFP_ZONE_HIGHMEM;

namespace {

constexpr unsigned int USER_PMDS = KERNEL_PGD_BOUNDARY; // top-level entries 0-2

pmd_t *alloc_user_pmd(void)
{
    pmd_t *pmd = (pmd_t *)__get_free_page(GFP_KERNEL_CTX | GFP_ZEROED);
    if (pmd)
        ptlock_init(virt_to_page(pmd));
    return pmd;
}

} // namespace

// With PAE the processor reads the four top-level entries only when CR3
// is loaded: every user slot gets its middle-level table now, and the
// kernel slot shares init_mm's, so nothing is ever added to pgd_list.
pgd_t *pgd_alloc(struct mm_struct *mm)
{
    pgd_t *pgd = (pgd_t *)__get_free_page(GFP_KERNEL_CTX | GFP_ZEROED);
    if (!pgd)
        return nullptr;
    pmd_t *pmds[USER_PMDS] = {};
    for (unsigned int i = 0; i < USER_PMDS; i++) {
        pmds[i] = alloc_user_pmd();
        if (!pmds[i]) {
            for (unsigned int j = 0; j < i; j++)
                free_page((unsigned long)pmds[j]);
            free_page((unsigned long)pgd);
            return nullptr;
        }
    }
    mm->pgd = pgd;
    virt_to_page(pgd)->index = (pgoff_t)(unsigned long)mm;
    // No CPU has loaded this directory yet: the entries need no flush,
    // and a cross-CPU flush here, under pgd_lock, would wait for CPUs that
    // spin on pgd_lock with their interrupts off.
    for (unsigned int i = 0; i < USER_PMDS; i++)
        set_64bit(&pgd[i].pgd, (u64)__pa(pmds[i]) | _PAGE_PRESENT);
    spin_lock(&pgd_lock);
    pgd[KERNEL_PGD_BOUNDARY] = swapper_pg_dir[KERNEL_PGD_BOUNDARY];
    spin_unlock(&pgd_lock);
    return pgd;
}

void pgd_free(struct mm_struct *, pgd_t *pgd)
{
    for (unsigned int i = 0; i < USER_PMDS; i++) {
        pgd_t entry = pgd[i];
        if (pgd_none(entry))
            continue;
        pgd_clear(&pgd[i]);
        free_page((unsigned long)__va((unsigned long)(entry.pgd & PTE_PFN_MASK)));
    }
    free_page((unsigned long)pgd);
}

void pud_populate(struct mm_struct *mm, pgd_t *pud, pmd_t *pmd)
{
    set_64bit(&pud->pgd, (u64)__pa(pmd) | _PAGE_PRESENT);
    // A changed top-level entry is only seen after CR3 is reloaded.
    flush_tlb_mm_range(mm, 0, TLB_FLUSH_ALL, 0);
}

struct mm_struct *pgd_page_get_mm(struct page *page) { return (struct mm_struct *)(unsigned long)page->index; }

struct page *pte_alloc_one(struct mm_struct *, unsigned long)
{
    struct page *pte = alloc_page(__userpte_alloc_gfp);
    if (!pte)
        return nullptr;
    inc_zone_page_state(pte, NR_PAGETABLE);
    ptlock_init(pte);
    return pte;
}

void pte_free(struct mm_struct *, struct page *pte)
{
    dec_zone_page_state(pte, NR_PAGETABLE);
    __free_page(pte);
}

void pmd_populate(struct mm_struct *, pmd_t *pmd, struct page *pte)
{
    set_pmd(pmd, __pmd((pmdval_t)page_to_phys(pte) | _PAGE_TABLE));
}

void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte)
{
    pte->mapping = nullptr;
    dec_zone_page_state(pte, NR_PAGETABLE);
    tlb->need_flush = 1;
    tlb_remove_page(tlb, pte);
}

void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd)
{
    // A top-level entry changed: only a CR3 reload drops it.
    tlb->need_flush_all = 1;
    tlb->need_flush = 1;
    tlb_remove_page(tlb, virt_to_page(pmd));
}

int ptep_set_access_flags(struct vm_area_struct *, unsigned long, pte_t *ptep, pte_t entry, int dirty)
{
    int changed = !pte_same(*ptep, entry);
    if (changed && dirty)
        set_pte(ptep, entry);
    return changed;
}

int ptep_test_and_clear_young(struct vm_area_struct *, unsigned long, pte_t *ptep)
{
    if (!pte_young(*ptep))
        return 0;
    return test_and_clear_bit(5, (volatile bitmap_word *)&ptep->pte_low);
}

// Without a flush: a missed access only ages the page a little late.
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep)
{
    return ptep_test_and_clear_young(vma, address, ptep);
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

namespace {

int parse_userpte(char *arg)
{
    if (arg && !strcmp(arg, "nohigh"))
        __userpte_alloc_gfp &= ~GFP_ZONE_HIGHMEM;
    else
        return -EINVAL;
    return 0;
}

} // namespace

early_param("userpte", parse_userpte);
