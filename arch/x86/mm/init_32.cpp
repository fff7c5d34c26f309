// Memory set-up of the 32-bit kernel: how much memory is low memory (has
// a permanent mapping at 0xC0000000) and how much is high, the page
// tables of the direct mapping and of the fixmap and pkmap windows, the
// zones, and the hand-over of boot memory to the page allocator.
//
// Low memory ends where the layout of pgtable.h leaves room for the
// vmalloc area (__VMALLOC_RESERVE, "vmalloc="), below the pkmap window
// and the fixmap; every frame above it is high memory.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/extable.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/tlbflush.h>

#include "mm_internal.h"

extern "C" {

void *high_memory;
unsigned int __VMALLOC_RESERVE = 128 << 20;

} // extern "C"

namespace {

bool overlaps_kernel_text(unsigned long start, unsigned long end)
{
    // Text, read-only data and start-up code: everything below __init_end.
    return start < (unsigned long)__init_end && end > (unsigned long)_text;
}

// The page table under a middle-level entry, made when there is none;
// a 2 MiB page there is broken up into the same mapping page by page.
pte_t *one_page_table_init(pmd_t *pmd)
{
    if (pmd_present(*pmd) && !pmd_large(*pmd))
        return (pte_t *)__va(pmd_val(*pmd) & PTE_PFN_MASK);

    pte_t *table = (pte_t *)alloc_low_pages(1);
    if (pmd_large(*pmd)) {
        unsigned long pfn = pmd_pfn(*pmd);
        pteval_t flags = pmd_val(*pmd) & PTE_FLAGS_MASK & ~(_PAGE_PSE | _PAGE_PAT_LARGE);
        for (unsigned int i = 0; i < PTRS_PER_PTE; i++)
            table[i] = __pte(((pteval_t)(pfn + i) << PAGE_SHIFT) | flags);
    }
    set_pmd(pmd, __pmd(__pa(table) | _KERNPG_TABLE));
    return table;
}

pte_t *kernel_pte(unsigned long vaddr)
{
    pmd_t *pmd = pmd_offset(pgd_offset_k(vaddr), vaddr);
    return pte_offset_kernel(pmd, vaddr);
}

// The permanent-kmap window: its page table, shared by every CPU.
void permanent_kmaps_init()
{
    unsigned long vaddr = PKMAP_BASE;
    page_table_range_init(vaddr, vaddr + PAGE_SIZE * LAST_PKMAP);
    pkmap_page_table = kernel_pte(vaddr);
}

void pagetable_init()
{
    // Every fixmap slot, the boot-time ioremap windows and the
    // write-protect test page included.
    page_table_range_init(__fix_to_virt(__end_of_fixed_addresses - 1), FIXADDR_TOP + PAGE_SIZE);
    permanent_kmaps_init();
}

// Frees every free frame above low memory to the page allocator.
void add_highpages()
{
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr)
    {
        unsigned long s = PFN_UP(start), e = PFN_DOWN(end);
        if (s < max_low_pfn)
            s = max_low_pfn;
        if (e > max_pfn)
            e = max_pfn;
        for (unsigned long pfn = s; pfn < e; pfn++)
            if (pfn_valid(pfn))
                free_highmem_page(pfn_to_page(pfn));
    }
}

// Reads one byte of a read-only page and writes it back: 1 when the
// write faulted, 0 when it went through.
int do_test_wp_bit(unsigned long addr)
{
    int faulted;
    __asm__ __volatile__("   movb (%1), %%al\n"
                         "1: movb %%al, (%1)\n"
                         "   xorl %0, %0\n"
                         "2:\n"
                         ".pushsection .fixup, \"ax\"\n"
                         "3: movl $1, %0\n"
                         "   jmp 2b\n"
                         ".popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "=&r"(faulted)
                         : "r"(addr)
                         : "eax", "memory");
    return faulted;
}

void test_wp_bit()
{
    pr_info("Checking if this processor honours the WP bit even in supervisor mode...");
    // Any page will do; this one is never written through this mapping.
    __native_set_fixmap(FIX_WP_TEST, pfn_pte(__pa(swapper_pg_dir) >> PAGE_SHIFT, PAGE_KERNEL_RO));
    boot_cpu_data.wp_works_ok = (char)do_test_wp_bit(fix_to_virt(FIX_WP_TEST));
    clear_fixmap(FIX_WP_TEST);
    if (!boot_cpu_data.wp_works_ok) {
        pr_cont("No.\n");
        panic("Tovix doesn't support CPUs with broken WP.");
    }
    pr_cont("Ok.\n");
}

void print_layout()
{
    pr_info("virtual kernel memory layout:\n"
            "    fixmap  : 0x%08lx - 0x%08lx   (%4ld kB)\n"
            "    pkmap   : 0x%08lx - 0x%08lx   (%4ld kB)\n"
            "    vmalloc : 0x%08lx - 0x%08lx   (%4ld MB)\n"
            "    lowmem  : 0x%08lx - 0x%08lx   (%4ld MB)\n"
            "      .init : 0x%08lx - 0x%08lx   (%4ld kB)\n"
            "      .data : 0x%08lx - 0x%08lx   (%4ld kB)\n"
            "      .text : 0x%08lx - 0x%08lx   (%4ld kB)\n",
            FIXADDR_START, FIXADDR_TOP, (long)((FIXADDR_TOP - FIXADDR_START) >> 10), //
            PKMAP_BASE, PKMAP_BASE + LAST_PKMAP * PAGE_SIZE, (long)((LAST_PKMAP * PAGE_SIZE) >> 10),
            VMALLOC_START, VMALLOC_END, (long)((VMALLOC_END - VMALLOC_START) >> 20), //
            PAGE_OFFSET, (unsigned long)high_memory, (long)(((unsigned long)high_memory - PAGE_OFFSET) >> 20),
            (unsigned long)__init_begin, (unsigned long)__init_end,
            (long)(((unsigned long)__init_end - (unsigned long)__init_begin) >> 10), //
            (unsigned long)_etext, (unsigned long)_edata, (long)(((unsigned long)_edata - (unsigned long)_etext) >> 10),
            (unsigned long)_text, (unsigned long)_etext, (long)(((unsigned long)_etext - (unsigned long)_text) >> 10));
}

// "vmalloc=size": room for that much vmalloc space (plus the gap below
// it) when low memory is sized.
int parse_vmalloc(char *arg)
{
    if (!arg)
        return -EINVAL;
    __VMALLOC_RESERVE = (unsigned int)memparse(arg, &arg) + VMALLOC_OFFSET;
    return 0;
}

} // namespace

early_param("vmalloc", parse_vmalloc);

extern "C" {

unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end, unsigned long mask)
{
    bool use_pse = mask & (1u << PG_LEVEL_2M);
    unsigned long pfn = start >> PAGE_SHIFT, end_pfn = end >> PAGE_SHIFT;
    // A large page maps its whole block, wherever in it the range starts.
    if (use_pse)
        pfn &= ~(unsigned long)(PTRS_PER_PTE - 1);

    while (pfn < end_pfn) {
        unsigned long vaddr = PAGE_OFFSET + (pfn << PAGE_SHIFT);
        pgd_t *pgd = pgd_offset_k(vaddr);
        BUG_ON(!pgd_present(*pgd));
        pmd_t *pmd = pmd_offset(pgd, vaddr);
        if (use_pse) {
            pgprot_t prot = overlaps_kernel_text(vaddr, vaddr + PMD_SIZE) ? PAGE_KERNEL_LARGE_EXEC : PAGE_KERNEL_LARGE;
            set_pmd(pmd, __pmd(((pmdval_t)pfn << PAGE_SHIFT) | pgprot_val(massage_pgprot(prot))));
            pfn += PTRS_PER_PTE;
            continue;
        }
        pte_t *table = one_page_table_init(pmd);
        for (unsigned long idx = pte_index(vaddr); idx < PTRS_PER_PTE && pfn < end_pfn; idx++, pfn++) {
            unsigned long addr = PAGE_OFFSET + (pfn << PAGE_SHIFT);
            pgprot_t prot = overlaps_kernel_text(addr, addr + PAGE_SIZE) ? PAGE_KERNEL_EXEC : PAGE_KERNEL;
            set_pte(&table[idx], pfn_pte(pfn, prot));
        }
    }
    return end;
}

void page_table_range_init(unsigned long start, unsigned long end)
{
    // end may be 0 (the top of the address space); count in blocks.
    unsigned long first = start >> PMD_SHIFT, last = (end - 1) >> PMD_SHIFT;
    for (unsigned long n = first; n <= last; n++) {
        unsigned long vaddr = n << PMD_SHIFT;
        pgd_t *pgd = pgd_offset_k(vaddr);
        BUG_ON(!pgd_present(*pgd));
        one_page_table_init(pmd_offset(pgd, vaddr));
    }
}

void __init find_low_pfn_range(void)
{
    unsigned long maxmem_pfn = PFN_DOWN(MAXMEM);
    max_low_pfn = max_pfn <= maxmem_pfn ? max_pfn : maxmem_pfn;
}

void __init initmem_init(void)
{
    high_memory = (char *)__va((max_low_pfn << PAGE_SHIFT) - 1) + 1;
    memblock_set_node(0, ~(phys_addr_t)0, &memblock.memory, 0);
}

void __init zone_sizes_init(void)
{
    unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
    max_zone_pfns[ZONE_DMA] = MAX_DMA_PFN < max_low_pfn ? MAX_DMA_PFN : max_low_pfn;
    max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
    max_zone_pfns[ZONE_HIGHMEM] = max_pfn;
    free_area_init_nodes(max_zone_pfns);
}

void kmap_init(void)
{
    kmap_pte = kernel_pte(__fix_to_virt(FIX_KMAP_BEGIN));
    kmap_prot = PAGE_KERNEL;
}

void __init paging_init(void)
{
    pagetable_init();
    __flush_tlb_all();
    kmap_init();
    zone_sizes_init();
}

void __init native_pagetable_init(void)
{
    // The boot mapping may reach past the end of low memory (little RAM,
    // "mem="): nothing may stay mapped there.
    for (unsigned long pfn = max_low_pfn; pfn < ((0ul - PAGE_OFFSET) >> PAGE_SHIFT); pfn++) {
        unsigned long va = PAGE_OFFSET + (pfn << PAGE_SHIFT);
        pmd_t *pmd = pmd_offset(pgd_offset_k(va), va);
        if (!pmd_present(*pmd))
            break;
        BUG_ON(pmd_large(*pmd));
        pte_t *pte = pte_offset_kernel(pmd, va);
        if (!pte_present(*pte))
            break;
        pte_clear(pte);
    }
    paging_init();
}

void mem_init(void)
{
    // Every page counted once: the managed counts start from zero before
    // the first page, high or low, reaches the allocator.
    reset_all_zones_managed_pages();
    add_highpages();
    free_all_bootmem();
    after_bootmem = 1;
    mem_init_print_info(nullptr);
    print_layout();

    BUG_ON(PKMAP_BASE + LAST_PKMAP * PAGE_SIZE > FIXADDR_BOOT_START);
    BUG_ON(VMALLOC_END > PKMAP_BASE);
    BUG_ON(VMALLOC_START >= VMALLOC_END);
    BUG_ON((unsigned long)high_memory > VMALLOC_START);

    if (boot_cpu_data.wp_works_ok < 0)
        test_wp_bit();
}

} // extern "C"
