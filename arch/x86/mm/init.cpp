// The kernel's direct mapping of low memory, built at start-up.
//
// startup_32 maps the image and a little beyond it with page tables from
// the brk area.  init_mem_mapping then maps every memory range up to the
// end of low memory, with 2 MiB pages where the processor allows them.
// Page tables it needs come first from a small buffer in the brk area,
// then from memory mapped by an earlier step: the ranges are mapped from
// the top down, each step lending its free pages to the next.  After the
// page allocator runs, page tables come from it.
//
// Start-up code, on the boot CPU only: no locking.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/initrd.h>
#include <tovix/kernel.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/e820.h>
#include <tovix/x86/pgtable.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/tlbflush.h>
#include <tovix/x86/microcode.h>

#include "mm_internal.h"

// Pages of the brk buffer for the first page tables.  With 2 MiB pages
// only the 4 KiB ends of each memory range and the fixmap and pkmap
// windows need tables.
#define INIT_PGT_BUF_PAGES 8
#define __stringify_1(x) #x
#define __stringify(x) __stringify_1(x)
__asm__(".pushsection .brk_reservation, \"aw\", @nobits\n\t"
        ".balign 4096\n\t"
        ".space " __stringify(INIT_PGT_BUF_PAGES) " * 4096\n\t"
        ".popsection");

#define ISA_END_ADDRESS 0x100000ul

extern "C" {

unsigned long max_low_pfn_mapped;
unsigned long min_pfn_mapped;
int page_size_mask;
int after_bootmem;
unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
int can_use_brk_pgt = 1;

} // extern "C"

namespace {

// The frame ranges mapped so far.
pfn_range pfn_mapped[E820_X_MAX];
int nr_pfn_mapped;

template <typename T> T min_of(T a, T b) { return a < b ? a : b; }
template <typename T> T max_of(T a, T b) { return a > b ? a : b; }

void add_pfn_range_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
    int nr = add_pfn_range(pfn_mapped, nr_pfn_mapped, (int)ARRAY_SIZE(pfn_mapped), start_pfn, end_pfn);
    if (!WARN_ON(nr < 0))
        nr_pfn_mapped = nr;
    max_pfn_mapped = max_of(max_pfn_mapped, end_pfn);
    max_low_pfn_mapped = max_of(max_low_pfn_mapped, end_pfn);
}

bool range_is_memory(unsigned long start, unsigned long size)
{
    return memblock_is_region_memory(start, size);
}

void set_in_cr4(unsigned long mask)
{
    mmu_cr4_features |= mask;
    write_cr4(read_cr4() | mask);
}

// What the direct mapping may use: 2 MiB pages with PSE, global entries
// with PGE.
void probe_page_size_mask()
{
    if (boot_cpu_has(X86_FEATURE_PSE)) {
        page_size_mask |= 1 << PG_LEVEL_2M;
        set_in_cr4(X86_CR4_PSE);
    }
    if (boot_cpu_has(X86_FEATURE_PGE)) {
        set_in_cr4(X86_CR4_PGE);
        __supported_pte_mask |= _PAGE_GLOBAL;
    }
}

// Maps the memory ranges of memblock inside [start, end); returns the
// bytes mapped.
unsigned long init_range_memory_mapping(unsigned long start, unsigned long end)
{
    unsigned long start_pfn, end_pfn, mapped = 0;
    int i;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
    {
        unsigned long s = max_of(PFN_PHYS(start_pfn), (phys_addr_t)start);
        unsigned long e = min_of(PFN_PHYS(end_pfn), (phys_addr_t)end);
        if (s >= e)
            continue;
        // Tables from the brk buffer only while it is not inside the
        // range being mapped.
        can_use_brk_pgt = max_of(s, pgt_buf_end << PAGE_SHIFT) >= min_of(e, pgt_buf_top << PAGE_SHIFT);
        init_memory_mapping(s, e);
        can_use_brk_pgt = 1;
        mapped += e - s;
    }
    return mapped;
}

// Top down in growing steps: the first step's tables come from the brk
// buffer, every later one's from memory mapped before it.  A step of n
// bytes mapped with 4 KiB pages needs n / 512 bytes of tables.
void memory_map_top_down(unsigned long map_start, unsigned long map_end)
{
    unsigned long step = PMD_SIZE;
    unsigned long mapped = 0;
    unsigned long last_start = map_end;
    min_pfn_mapped = map_end >> PAGE_SHIFT;
    while (last_start > map_start) {
        unsigned long start = last_start > step ? ALIGN_DOWN(last_start - 1, step) : map_start;
        if (start < map_start)
            start = map_start;
        unsigned long added = init_range_memory_mapping(start, last_start);
        last_start = start;
        min_pfn_mapped = last_start >> PAGE_SHIFT;
        if (added > mapped && step < map_end)
            step <<= 6;
        mapped += added;
    }
}

} // namespace

extern "C" {

void __init early_alloc_pgt_buf(void)
{
    unsigned long base = __pa(extend_brk(INIT_PGT_BUF_PAGES * PAGE_SIZE, PAGE_SIZE));
    pgt_buf_start = base >> PAGE_SHIFT;
    pgt_buf_end = pgt_buf_start;
    pgt_buf_top = pgt_buf_start + INIT_PGT_BUF_PAGES;
}

void *alloc_low_pages(unsigned int num)
{
    if (after_bootmem) {
        unsigned int order = 0;
        while ((1u << order) < num)
            order++;
        return (void *)__get_free_pages(GFP_ATOMIC_CTX | GFP_ZEROED, order);
    }

    unsigned long pfn;
    if (!can_use_brk_pgt || pgt_buf_end + num > pgt_buf_top) {
        if (min_pfn_mapped >= max_pfn_mapped)
            panic("alloc_low_pages: ran out of memory");
        phys_addr_t ret = memblock_find_in_range(PFN_PHYS(min_pfn_mapped), PFN_PHYS(max_pfn_mapped),
                                                 (phys_addr_t)num * PAGE_SIZE, PAGE_SIZE);
        if (!ret)
            panic("alloc_low_pages: can not alloc memory");
        memblock_reserve(ret, (phys_addr_t)num * PAGE_SIZE);
        pfn = (unsigned long)(ret >> PAGE_SHIFT);
    } else {
        pfn = pgt_buf_end;
        pgt_buf_end += num;
        printk(KERN_DEBUG "BRK [%#010lx, %#010lx] PGTABLE\n", pfn << PAGE_SHIFT, (pgt_buf_end << PAGE_SHIFT) - 1);
    }
    void *addr = __va(pfn << PAGE_SHIFT);
    memset(addr, 0, (size_t)num * PAGE_SIZE);
    return addr;
}

bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn)
{
    for (int i = 0; i < nr_pfn_mapped; i++)
        if (start_pfn >= pfn_mapped[i].start && end_pfn <= pfn_mapped[i].end)
            return true;
    return false;
}

unsigned long init_memory_mapping(unsigned long start, unsigned long end)
{
    pr_info("init_memory_mapping: [mem %#010lx-%#010lx]\n", start, end - 1);

    map_range mr[NR_RANGE_MR];
    int nr_range = split_mem_range(mr, start, end, page_size_mask);
    if (!after_bootmem)
        adjust_range_page_size_mask(mr, nr_range, page_size_mask, max_low_pfn, range_is_memory);
    for (int i = 0; i < nr_range; i++)
        printk(KERN_DEBUG " [mem %#010lx-%#010lx] page %s\n", mr[i].start, mr[i].end - 1,
               page_size_string(&mr[i]));

    unsigned long ret = 0;
    for (int i = 0; i < nr_range; i++)
        ret = kernel_physical_mapping_init(mr[i].start, mr[i].end, mr[i].page_size_mask);
    add_pfn_range_mapped(start >> PAGE_SHIFT, ret >> PAGE_SHIFT);
    return ret >> PAGE_SHIFT;
}

void __init init_mem_mapping(void)
{
    probe_page_size_mask();

    unsigned long end = max_low_pfn << PAGE_SHIFT;
    // The ISA range is mapped whatever holes it has.
    init_memory_mapping(0, ISA_END_ADDRESS);
    memory_map_top_down(ISA_END_ADDRESS, end);

    write_cr3(__pa(swapper_pg_dir));
    __flush_tlb_all();
    direct_pages_count_init();
}

void free_init_pages(const char *what, unsigned long begin, unsigned long end)
{
    unsigned long begin_aligned = PAGE_ALIGN(begin);
    unsigned long end_aligned = end & PAGE_MASK;
    if (WARN_ONCE(begin_aligned != begin || end_aligned != end,
                  "free_init_pages: %s [%#lx-%#lx) is not page aligned\n", what, begin, end)) {
        begin = begin_aligned;
        end = end_aligned;
    }
    if (begin >= end)
        return;
    // The freed pages become ordinary data pages again: never executed,
    // always writable.
    set_memory_nx(begin, (int)((end - begin) >> PAGE_SHIFT));
    set_memory_rw(begin, (int)((end - begin) >> PAGE_SHIFT));
    free_reserved_area((void *)begin, (void *)end, 0xcc, what);
}

void free_initmem(void)
{
    free_init_pages("unused kernel", (unsigned long)__init_begin, (unsigned long)__init_end);
}

// The early microcode loader keeps its images out of the archive first,
// then the whole RAM disk goes.  Its last page is whole: the area was
// reserved in pages.
void free_initrd_mem(unsigned long start, unsigned long end)
{
    save_microcode_in_initrd();
    free_init_pages("initrd", start, PAGE_ALIGN(end));
}

} // extern "C"
