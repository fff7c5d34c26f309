// Temporary mappings for start-up code that must read physical memory
// before the direct mapping covers it (the loader's setup_data chain, a
// RAM disk being moved) or before any other mapping call exists.
//
// The boot-time ioremap slots of the fixmap have their own page table,
// bm_pte, installed in the shared kernel middle-level table at whichever
// entry the slots fall in (510 with the default fixmap top).  The slots
// are handed out as FIX_BTMAPS_SLOTS windows of NR_FIX_BTMAPS pages; each
// mapping takes one window and is released by its address and size.
// Only the boot CPU maps here, during start-up: no locking.
#include <tovix/bug.h>
#include <tovix/mm_types.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/early_ioremap.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tlbflush.h>

namespace {

__section(".bss..page_aligned") __aligned(PAGE_SIZE) pte_t bm_pte[PTRS_PER_PTE];
// The middle-level entry bm_pte is installed in.
pmd_t *bm_pmd;

void *prev_map[FIX_BTMAPS_SLOTS];
unsigned long prev_size[FIX_BTMAPS_SLOTS];
unsigned long slot_virt[FIX_BTMAPS_SLOTS];

// The middle-level entry of addr in the loaded page directory: the boot
// one or swapper_pg_dir, which share the kernel's middle-level table.
pmd_t *early_ioremap_pmd(unsigned long addr)
{
    pgd_t *base = (pgd_t *)__va(read_cr3() & ~0x1ful);
    return pmd_offset(pgd_offset_pgd(base, addr), addr);
}

pte_t *early_ioremap_pte(unsigned long addr) { return &bm_pte[pte_index(addr)]; }

void *__early_ioremap(phys_addr_t phys_addr, unsigned long size, pgprot_t prot)
{
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (!prev_map[i]) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "early_ioremap(%08llx, %08lx): every window is in use\n", (unsigned long long)phys_addr,
             size))
        return nullptr;

    phys_addr_t last_addr = phys_addr + size - 1;
    if (WARN(!size || last_addr < phys_addr, "early_ioremap(%08llx, %08lx): empty or wrapping range\n",
             (unsigned long long)phys_addr, size))
        return nullptr;

    unsigned long offset = (unsigned long)(phys_addr & ~(phys_addr_t)PAGE_MASK);
    phys_addr_t first = phys_addr & (phys_addr_t)PAGE_MASK;
    unsigned long nrpages = (unsigned long)((last_addr - first) >> PAGE_SHIFT) + 1;
    if (WARN(nrpages > NR_FIX_BTMAPS, "early_ioremap(%08llx, %08lx): more than %d pages\n",
             (unsigned long long)phys_addr, size, NR_FIX_BTMAPS))
        return nullptr;

    unsigned long vaddr = slot_virt[slot];
    for (unsigned long i = 0; i < nrpages; i++, vaddr += PAGE_SIZE) {
        set_pte(early_ioremap_pte(vaddr), __pte(((first + ((phys_addr_t)i << PAGE_SHIFT)) & PTE_PFN_MASK) |
                                                pgprot_val(massage_pgprot(prot))));
        __flush_tlb_one(vaddr);
    }
    prev_size[slot] = size;
    prev_map[slot] = (void *)(slot_virt[slot] + offset);
    return prev_map[slot];
}

} // namespace

extern "C" {

void early_ioremap_init(void)
{
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);

    pmd_t *pmd = early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_BEGIN));
    // The windows fill exactly the one page table.
    BUG_ON(pmd != early_ioremap_pmd(__fix_to_virt(FIX_BTMAP_END)));
    // "reservetop" moved the fixmap: the table leaves its old place.
    if (bm_pmd && bm_pmd != pmd)
        set_pmd(bm_pmd, __pmd(0));
    memset(bm_pte, 0, sizeof(bm_pte));
    pmd_populate_kernel(&init_mm, pmd, bm_pte);
    bm_pmd = pmd;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++)
        prev_map[i] = nullptr;
}

void *early_ioremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, __pgprot(__PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT));
}

void *early_memremap(phys_addr_t phys_addr, unsigned long size)
{
    return __early_ioremap(phys_addr, size, PAGE_KERNEL);
}

void early_iounmap(void *addr, unsigned long size)
{
    int slot = -1;
    for (int i = 0; i < FIX_BTMAPS_SLOTS; i++) {
        if (prev_map[i] == addr) {
            slot = i;
            break;
        }
    }
    if (WARN(slot < 0, "early_iounmap(%p, %08lx): no such mapping\n", addr, size))
        return;
    if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx): mapped with size %08lx\n", addr, size,
             prev_size[slot]))
        return;

    unsigned long vaddr = slot_virt[slot];
    unsigned long end = (unsigned long)addr + size;
    for (; vaddr < end; vaddr += PAGE_SIZE) {
        pte_clear(early_ioremap_pte(vaddr));
        __flush_tlb_one(vaddr);
    }
    prev_map[slot] = nullptr;
}

} // extern "C"
