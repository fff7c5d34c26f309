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

#include <tovix/mm.h>
#include <tovix/string.h>
#include <tovix/x86/pgtable.h>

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
void *kmap_atomic(struct page *page);
void *kmap_atomic_prot(struct page *page, pgprot_t prot);
// Always through a slot, with no empty-slot check.
void *kmap_atomic_pfn(unsigned long pfn);
void *kmap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);
// Releases this CPU's most recent atomic slot, whatever address is passed.
void __kunmap_atomic(void *kvaddr);
void iounmap_atomic(void *kvaddr);
struct page *kmap_atomic_to_page(void *ptr);

} // extern "C"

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
