// Mapping pages that may lie in high memory, the x86 half: kmap and
// kunmap choose between the permanent address of a low page and a pkmap
// slot (mm/highmem.cpp); the atomic forms use this CPU's fixmap slots.
//
// Each CPU has KM_TYPE_NR atomic slots used as a stack: the n-th nested
// mapping on CPU c takes fixmap slot FIX_KMAP_BEGIN + n + KM_TYPE_NR * c,
// whose entry lies that many entries below kmap_pte (fixmap addresses
// grow downward).  Taking and releasing a slot needs no lock, so atomic
// mappings work in any context, the head domain's included.
#include <tovix/bug.h>
#include <tovix/highmem.h>
#include <tovix/preempt.h>
#include <tovix/uaccess.h>
#include <tovix/x86/tlbflush.h>

extern "C" {
pte_t *kmap_pte;
pgprot_t kmap_prot = PAGE_KERNEL;
}

// Atomic mappings this CPU holds.
DEFINE_PER_CPU(int, __kmap_atomic_idx);

namespace {

int kmap_atomic_idx_push()
{
    int idx = this_cpu_read(__kmap_atomic_idx);
    BUG_ON(idx >= KM_TYPE_NR);
    this_cpu_write(__kmap_atomic_idx, idx + 1);
    return idx;
}

// The slot of this CPU's nesting level `type`.
unsigned int slot_index(int type) { return (unsigned int)type + KM_TYPE_NR * raw_smp_processor_id(); }

} // namespace

extern "C" {

void *kmap(struct page *page)
{
    if (!PageHighMem(page))
        return page_address(page);
    return kmap_high(page);
}

void kunmap(struct page *page)
{
    BUG_ON(in_interrupt());
    if (!PageHighMem(page))
        return;
    kunmap_high(page);
}

void *kmap_atomic_high_prot(struct page *page, pgprot_t prot)
{
    unsigned int idx = slot_index(kmap_atomic_idx_push());
    // A slot left mapped means an unmap was missed.
    BUG_ON(!pte_none(*(kmap_pte - idx)));
    // The unmap invalidated the slot: no flush needed here.
    set_pte(kmap_pte - idx, pfn_pte(page_to_pfn(page), prot));
    return (void *)__fix_to_virt(FIX_KMAP_BEGIN + idx);
}

void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot)
{
    pagefault_disable();
    unsigned int idx = slot_index(kmap_atomic_idx_push());
    set_pte(kmap_pte - idx, pfn_pte(pfn, prot));
    return (void *)__fix_to_virt(FIX_KMAP_BEGIN + idx);
}

void *kmap_atomic_pfn(unsigned long pfn) { return kmap_atomic_prot_pfn(pfn, kmap_prot); }

void kunmap_atomic_top_slot(void)
{
    // Always the top of this CPU's stack, whatever address was passed.
    int type = this_cpu_read(__kmap_atomic_idx) - 1;
    BUG_ON(type < 0);
    unsigned int idx = slot_index(type);
    pte_clear(kmap_pte - idx);
    __flush_tlb_one(__fix_to_virt(FIX_KMAP_BEGIN + idx));
    this_cpu_write(__kmap_atomic_idx, type);
}

void iounmap_atomic(void *kvaddr) { __kunmap_atomic(kvaddr); }

pte_t *pte_offset_map_high(pmd_t *pmd, unsigned long address)
{
    return (pte_t *)kmap_atomic(pmd_page(*pmd)) + pte_index(address);
}

void pte_unmap_high(pte_t *pte) { kunmap_atomic(pte); }

struct page *kmap_atomic_to_page(void *ptr)
{
    unsigned long vaddr = (unsigned long)ptr;
    if (vaddr < FIXADDR_START)
        return virt_to_page(ptr);
    BUG_ON(vaddr >= FIXADDR_TOP);
    unsigned long idx = virt_to_fix(vaddr);
    pte_t *pte = kmap_pte - (idx - FIX_KMAP_BEGIN);
    return pfn_to_page(pte_pfn(*pte));
}

} // extern "C"
