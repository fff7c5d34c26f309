// Page attributes of kernel mappings after they exist: writable or
// read-only, executable or not, present or not, and the caching mode.
// A change keeps 2 MiB pages where the whole large page can take it and
// splits them where it cannot; the direct-mapping alias of every page of
// a vmalloc or ioremap mapping follows its caching mode.
//
// Every call may sleep and must run with (root-domain) interrupts
// enabled: the TLB flush is a synchronous call on every CPU.  All take a
// page-aligned kernel address (or an array) and a page count, and return
// 0 or a negative error number.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/pgtable_types.h>

struct page;
struct seq_file;

// What a lookup found (the same numbers as the start-up mapping's masks).
#define PG_LEVEL_NONE 0
#define PG_LEVEL_4K 1
#define PG_LEVEL_2M 2
#define PG_LEVEL_1G 3
#define PG_LEVEL_NUM 4

extern "C" {

int set_memory_rw(unsigned long addr, int numpages);
int set_memory_ro(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);

// The underscored forms change the mapping only; the others reserve (or
// free) the memory type of the physical range too.
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);

int set_memory_array_uc(unsigned long *addr, int addrinarray);
int set_memory_array_wc(unsigned long *addr, int addrinarray);
int set_memory_array_wb(unsigned long *addr, int addrinarray);

int set_pages_array_uc(struct page **pages, int addrinarray);
int set_pages_array_wc(struct page **pages, int addrinarray);
int set_pages_array_wb(struct page **pages, int addrinarray);

int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);
int set_pages_x(struct page *page, int numpages);
int set_pages_nx(struct page *page, int numpages);
int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);

// The entry mapping address and its level; null when none.
pte_t *lookup_address(unsigned long address, unsigned int *level);
pte_t *lookup_address_in_pgd(pgd_t *pgd, unsigned long address, unsigned int *level);
u64 slow_virt_to_phys(void *address);

void clflush_cache_range(void *addr, unsigned int size);

// Pages of each size mapping the direct mapping (/proc/meminfo's
// DirectMap lines).
extern unsigned long direct_pages_count[PG_LEVEL_NUM];
void update_page_count(int level, unsigned long pages);
void arch_report_meminfo(struct seq_file *m);

// Set while PCI BIOS calls may run: the BIOS area stays executable.
extern int pcibios_enabled;

} // extern "C"
