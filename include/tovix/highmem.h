// Mappings of pages that may lie in high memory.
//
// kmap: a long-lived mapping in one of LAST_PKMAP shared slots of the
// pkmap window, with a use count per slot; it may sleep until a slot is
// free, and must be paired with kunmap (never from interrupt context).
// Released slots are unmapped lazily, all together with one TLB flush.
//
// kmap_atomic: a short mapping in this CPU's next fixmap slot, in any
// context; it disables preemption and page faults until the matching
// kunmap_atomic, and the unmaps must come in the reverse order of the maps.
//
// A low-memory page needs neither: both return its permanent address.
#pragma once

#include <tovix/compiler.h>
#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/x86/pgtable.h>
#ifndef TOVIX_HOST
#include <tovix/uaccess.h>
#endif

extern "C" {

// High pages handed to the page allocator.
extern unsigned long totalhigh_pages;

// The persistent window (the base follows the fixmap layout, pgtable.h).
extern pte_t *pkmap_page_table;
// The atomic slots: the entry of slot FIX_KMAP_BEGIN; slot FIX_KMAP_BEGIN +
// i lies i entries below it.  Their protection, masked when used.
extern pte_t *kmap_pte;
extern pgprot_t kmap_prot;

// Points kmap_pte at the atomic slots' entries (once their page table
// exists, paging_init).
void kmap_init(void);

// The page-to-address hash of mapped high pages.
void page_address_init(void);
// Records (or, with null, forgets) a high page's address.
void set_page_address(struct page *page, void *virtual_);
void *kmap_high(struct page *page);
void kunmap_high(struct page *page);
// Unmaps every released slot (before changing page attributes).
void kmap_flush_unused(void);
struct page *kmap_to_page(void *vaddr);
unsigned long nr_free_highpages(void);

void *kmap(struct page *page);
void kunmap(struct page *page);
// Always through a slot, with no empty-slot check.
void *kmap_atomic_pfn(unsigned long pfn);
void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
void iounmap_atomic(void *kvaddr);
struct page *kmap_atomic_to_page(void *ptr);

#ifdef TOVIX_HOST
// The host tests stand in their own mappings.
void *kmap_atomic(struct page *page);
void __kunmap_atomic(void *kvaddr);
#else
// The slot halves of the atomic forms: a high page into this CPU's next
// slot (page faults already disabled), and the release of the top slot.
void *kmap_atomic_high_prot(struct page *page, pgprot_t prot);
void kunmap_atomic_top_slot(void);
#endif

} // extern "C"

#ifndef TOVIX_HOST
// Low memory, nearly every page clear and copy, needs no slot: the
// address is a sum and only the page-fault count changes, so that case
// stays inline and the slot work out of line.
static inline void *kmap_atomic_prot(struct page *page, pgprot_t prot)
{
    pagefault_disable();
    if (likely(!PageHighMem(page)))
        return lowmem_page_address(page);
    return kmap_atomic_high_prot(page, prot);
}

static inline void *kmap_atomic(struct page *page) { return kmap_atomic_prot(page, kmap_prot); }

// Releases this CPU's most recent atomic slot, whatever address is passed;
// an address outside the slots (a low page's own) releases none.
static inline void __kunmap_atomic(void *kvaddr)
{
    unsigned long vaddr = (unsigned long)kvaddr & PAGE_MASK;
    if (unlikely(vaddr >= __fix_to_virt(FIX_KMAP_END) && vaddr <= __fix_to_virt(FIX_KMAP_BEGIN)))
        kunmap_atomic_top_slot();
    pagefault_enable();
}
#endif

#define kunmap_atomic(addr) __kunmap_atomic(addr)

// The atomic mappings this CPU holds (the depth of its slot stack).
DECLARE_PER_CPU(int, __kmap_atomic_idx);

static inline void clear_highpage(struct page *page)
{
    void *kaddr = kmap_atomic(page);
    memset(kaddr, 0, PAGE_SIZE);
    kunmap_atomic(kaddr);
}

static inline void copy_highpage(struct page *to, struct page *from)
{
    char *vfrom = (char *)kmap_atomic(from);
    char *vto = (char *)kmap_atomic(to);
    memcpy(vto, vfrom, PAGE_SIZE);
    kunmap_atomic(vto);
    kunmap_atomic(vfrom);
}
