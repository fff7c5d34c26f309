// The kernel's page tables and virtual address layout.
//
//   0x00000000 - 0xBFFFFFFF   user space (top-level entries 0-2)
//   0xC0000000 - high_memory  low memory, mapped at its physical address
//                             plus 0xC0000000
//   VMALLOC_START - END       8 MiB above high_memory, up to two pages
//                             below the pkmap window
//   PKMAP_BASE                LAST_PKMAP pages (2 MiB) on a 2 MiB boundary,
//                             (FIXADDR_TOP - 0x602000) rounded down
//   FIXADDR_BOOT_START - TOP  the fixmap (fixmap.h)
//
// The kernel's top-level entry 3 names one middle-level table, shared by
// every page directory: a kernel mapping made in init_mm's tables is seen
// by every address space at once.  How much memory is low memory is chosen
// at boot from this layout and the room kept for vmalloc
// (__VMALLOC_RESERVE, "vmalloc=").
#pragma once

#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>

struct mm_struct;

#define PTRS_PER_PGD 4
#define PGDIR_SHIFT 30
#define PGDIR_SIZE (1UL << PGDIR_SHIFT)
#define PMD_SHIFT 21
#define PMD_SIZE (1UL << PMD_SHIFT)
#define PMD_MASK (~(PMD_SIZE - 1))
#define KERNEL_PGD_BOUNDARY (__PAGE_OFFSET >> PGDIR_SHIFT)

#define VMALLOC_OFFSET (8UL << 20)
#define LAST_PKMAP 512
#define LAST_PKMAP_MASK (LAST_PKMAP - 1)
#define PKMAP_BASE ((FIXADDR_TOP - 0x602000UL) & PMD_MASK)
#define PKMAP_NR(virt) (((virt) - PKMAP_BASE) >> PAGE_SHIFT)
#define PKMAP_ADDR(nr) (PKMAP_BASE + ((unsigned long)(nr) << PAGE_SHIFT))
#define VMALLOC_START ((unsigned long)high_memory + VMALLOC_OFFSET)
#define VMALLOC_END (PKMAP_BASE - 2 * PAGE_SIZE)
// The most memory that can be low memory.
#define MAXMEM (VMALLOC_END - PAGE_OFFSET - __VMALLOC_RESERVE)

extern "C" {

extern void *high_memory;
// Address room kept for vmalloc when low memory is sized: 128 MiB, or
// the "vmalloc=" size plus VMALLOC_OFFSET.
extern unsigned int __VMALLOC_RESERVE;

// The kernel's page directory (init_mm.pgd) and the boot tables of
// startup_32: its directory, its middle-level table and the page table
// of the top 2 MiB.
extern pgd_t swapper_pg_dir[];
extern pgd_t initial_page_table[];
extern pmd_t initial_pg_pmd[];
extern pte_t initial_pg_fixmap[];
extern char empty_zero_page[];

// "noexec=": 1 turns NX off.
extern int disable_nx;
// Sets or clears NX in __supported_pte_mask from the boot CPU and disable_nx.
void x86_configure_nx(void);
// The NX line of the boot log.
void x86_report_nx(void);

// ---- The direct mapping of low memory

// Frame ranges mapped so far (sorted, merged) and their bounds.
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;
extern unsigned long min_pfn_mapped;
// Bit 2: 2 MiB pages allowed; bit 3: 1 GiB pages allowed.
extern int page_size_mask;
// Nonzero once the page allocator serves page tables.
extern int after_bootmem;
// The page-table buffer of the brk area (frames) and whether it may be used.
extern unsigned long pgt_buf_start, pgt_buf_end, pgt_buf_top;
extern int can_use_brk_pgt;

// Maps [start, end) directly; returns the last frame mapped.
unsigned long init_memory_mapping(unsigned long start, unsigned long end);
void init_mem_mapping(void);
// Zeroed pages for page tables: from the brk buffer or memblock before the
// page allocator runs, from it afterwards.
void *alloc_low_pages(unsigned int num);
bool pfn_range_is_mapped(unsigned long start_pfn, unsigned long end_pfn);
void early_alloc_pgt_buf(void);
// Low memory: max_low_pfn from MAXMEM, the rest high memory.
void find_low_pfn_range(void);
void initmem_init(void);
// The zone limits: DMA up to frame 4096, Normal up to max_low_pfn,
// HighMem up to max_pfn.
void zone_sizes_init(void);
// The fixmap and pkmap tables, kmap_pte, then the zones.
void paging_init(void);
void native_pagetable_init(void);
// Frees the pages of [begin, end) after filling them with 0xCC.
void free_init_pages(const char *what, unsigned long begin, unsigned long end);
void free_initmem(void);

// ---- Kernel page tables

// Guards pgd_list and every change of kernel top-level entries.
extern spinlock_t pgd_lock;
// Page directories that need kernel entries copied in: always empty here,
// since every directory shares the kernel's middle-level table.
extern struct list_head pgd_list;
// Makes the kernel entries of [start, end) present in every page directory.
void __oflux_pin_range_globally(unsigned long start, unsigned long end);
void vmalloc_sync_all(void);

// A zeroed page table for the kernel, or null.
pte_t *pte_alloc_one_kernel(struct mm_struct *mm, unsigned long address);
void pte_free_kernel(struct mm_struct *mm, pte_t *pte);
// Installs a kernel page table in a middle-level entry.
void pmd_populate_kernel(struct mm_struct *mm, pmd_t *pmd, pte_t *pte);
// Writes a middle-level entry in one 64-bit store.
void set_pmd(pmd_t *pmdp, pmd_t pmd);
// A 2 MiB page at vaddr (both aligned, else a warning and nothing).
void set_pmd_pfn(unsigned long vaddr, unsigned long pfn, pgprot_t flags);

} // extern "C"

static inline unsigned long pgd_index(unsigned long addr) { return (addr >> PGDIR_SHIFT) & (PTRS_PER_PGD - 1); }
static inline unsigned long pmd_index(unsigned long addr) { return (addr >> PMD_SHIFT) & (PTRS_PER_PMD - 1); }
static inline unsigned long pte_index(unsigned long addr) { return (addr >> PAGE_SHIFT) & (PTRS_PER_PTE - 1); }

// ---- Entries

static inline bool pte_none(pte_t pte) { return pte.pte == 0; }
static inline bool pte_present(pte_t pte) { return (pte.pte & _PTE_PRESENT_MASK) != 0; }
static inline unsigned long pte_pfn(pte_t pte) { return (unsigned long)((pte.pte & PTE_PFN_MASK) >> PAGE_SHIFT); }
static inline pte_t pfn_pte(unsigned long pfn, pgprot_t prot)
{
    return __pte(((pteval_t)pfn << PAGE_SHIFT) | pgprot_val(massage_pgprot(prot)));
}
static inline bool pmd_none(pmd_t pmd) { return pmd.pmd == 0; }
static inline bool pmd_present(pmd_t pmd) { return (pmd.pmd & _PMD_PRESENT_MASK) != 0; }
static inline bool pmd_large(pmd_t pmd) { return (pmd.pmd & _PAGE_PSE) != 0; }
static inline unsigned long pmd_pfn(pmd_t pmd) { return (unsigned long)((pmd.pmd & PTE_PFN_MASK) >> PAGE_SHIFT); }
static inline bool pgd_present(pgd_t pgd) { return (pgd.pgd & _PAGE_PRESENT) != 0; }

// Replaces a 64-bit entry in one locked store (a compare-exchange loop):
// no walker on another CPU sees half an old and half a new entry.
static inline void set_64bit(volatile u64 *ptr, u64 value)
{
    u64 old = *ptr;
    for (;;) {
        u64 seen = __sync_val_compare_and_swap(ptr, old, value);
        if (seen == old)
            return;
        old = seen;
    }
}

// Writes a possibly live entry: high word first, the present bit last.
static inline void set_pte(pte_t *ptep, pte_t pte)
{
    WRITE_ONCE(ptep->pte_high, pte.pte_high);
    barrier();
    WRITE_ONCE(ptep->pte_low, pte.pte_low);
}
// Clears a possibly live entry: the present bit first.
static inline void pte_clear(pte_t *ptep)
{
    WRITE_ONCE(ptep->pte_low, 0u);
    barrier();
    WRITE_ONCE(ptep->pte_high, 0u);
}

// ---- Walks of the kernel's tables (low-memory tables only)

static inline pgd_t *pgd_offset_pgd(pgd_t *pgd, unsigned long addr) { return pgd + pgd_index(addr); }
static inline pgd_t *pgd_offset_k(unsigned long addr) { return pgd_offset_pgd(swapper_pg_dir, addr); }
static inline pmd_t *pmd_offset(pgd_t *pgd, unsigned long addr)
{
    return (pmd_t *)__va((unsigned long)(pgd->pgd & PTE_PFN_MASK)) + pmd_index(addr);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmd, unsigned long addr)
{
    return (pte_t *)__va((unsigned long)(pmd->pmd & PTE_PFN_MASK)) + pte_index(addr);
}

// ---- User page tables: entries and their bits
//
// A user page table may live in high memory: pte_offset_map maps it for
// the duration (kmap_atomic), pte_unmap lets it go.  Each page-table page
// has its own lock in its page record (`ptl`); middle-level tables are
// installed under mm->page_table_lock.

struct page;
struct vm_area_struct;
struct mmu_gather;

#define PTRS_PER_PMD 512
#define PTRS_PER_PTE 512
#define USER_PTRS_PER_PGD (TASK_SIZE / PGDIR_SIZE)
#define FIRST_USER_ADDRESS 0UL
#ifndef TASK_SIZE
#define TASK_SIZE PAGE_OFFSET
#endif

static inline bool pte_same(pte_t a, pte_t b) { return a.pte == b.pte; }
static inline bool pte_write(pte_t pte) { return pte.pte & _PAGE_RW; }
static inline bool pte_dirty(pte_t pte) { return pte.pte & _PAGE_DIRTY; }
static inline bool pte_young(pte_t pte) { return pte.pte & _PAGE_ACCESSED; }
static inline bool pte_special(pte_t pte) { return pte.pte & _PAGE_SPECIAL; }
// A not-present entry that holds a file page offset (nonlinear areas).
static inline bool pte_file(pte_t pte) { return pte.pte & _PAGE_FILE; }
static inline pte_t pte_set_flags(pte_t pte, pteval_t set) { return __pte(pte.pte | set); }
static inline pte_t pte_clear_flags(pte_t pte, pteval_t clear) { return __pte(pte.pte & ~clear); }
static inline pte_t pte_mkwrite(pte_t pte) { return pte_set_flags(pte, _PAGE_RW); }
static inline pte_t pte_wrprotect(pte_t pte) { return pte_clear_flags(pte, _PAGE_RW); }
static inline pte_t pte_mkdirty(pte_t pte) { return pte_set_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkclean(pte_t pte) { return pte_clear_flags(pte, _PAGE_DIRTY); }
static inline pte_t pte_mkyoung(pte_t pte) { return pte_set_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkold(pte_t pte) { return pte_clear_flags(pte, _PAGE_ACCESSED); }
static inline pte_t pte_mkspecial(pte_t pte) { return pte_set_flags(pte, _PAGE_SPECIAL); }
// What a protection change keeps of an entry: the frame and the cache,
// accessed, dirty and special bits.
#define _PAGE_CHG_MASK (PTE_PFN_MASK | _PAGE_PCD | _PAGE_PWT | _PAGE_SPECIAL | _PAGE_ACCESSED | _PAGE_DIRTY)
static inline pte_t pte_modify(pte_t pte, pgprot_t newprot)
{
    return __pte((pte.pte & _PAGE_CHG_MASK) | (pgprot_val(massage_pgprot(newprot)) & ~_PAGE_CHG_MASK));
}
static inline pgprot_t pgprot_modify(pgprot_t oldprot, pgprot_t newprot)
{
    return __pgprot((pgprot_val(oldprot) & _PAGE_CHG_MASK) | (pgprot_val(newprot) & ~_PAGE_CHG_MASK));
}
static inline pgprot_t pte_pgprot(pte_t pte) { return __pgprot(pte.pte & PTE_FLAGS_MASK); }

// A file entry keeps the page offset in the high word, _PAGE_FILE in the low.
static inline unsigned long pte_to_pgoff(pte_t pte) { return pte.pte_high; }
static inline pte_t pgoff_to_pte(unsigned long off) { return __pte(((pteval_t)off << 32) | _PAGE_FILE); }

static inline bool pgd_none(pgd_t pgd) { return pgd.pgd == 0; }
// The emulator marks a loaded directory's top-level entries accessed
// (bit 5) although the processor never does: that bit is no fault.
static inline bool pgd_bad(pgd_t pgd)
{
    return (pgd.pgd & ~(PTE_PFN_MASK | _PAGE_PRESENT | _PAGE_ACCESSED)) != 0;
}
static inline bool pmd_bad(pmd_t pmd) { return (pmd.pmd & ~(PTE_PFN_MASK | _PAGE_USER)) != _KERNPG_TABLE; }
static inline void pmd_clear(pmd_t *pmd) { set_64bit(&pmd->pmd, 0); }
static inline void pgd_clear(pgd_t *pgd) { set_64bit(&pgd->pgd, 0); }

// End of the range's part inside the 2 MiB (or 1 GiB) span of addr,
// overflow-safe at the top of the address space.
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
    return boundary - 1 < end - 1 ? boundary : end;
}

// Swaps an entry for empty in one locked exchange: the dirty and
// accessed bits another CPU may set meanwhile are not lost.
static inline pte_t ptep_get_and_clear(struct mm_struct *, unsigned long, pte_t *ptep)
{
    return __pte(__sync_lock_test_and_set(&ptep->pte, 0ull));
}
static inline pte_t ptep_get_and_clear_full(struct mm_struct *mm, unsigned long addr, pte_t *ptep, int full)
{
    if (full) {
        // Nobody else uses the space any more: a plain read and clear.
        pte_t pte = *ptep;
        pte_clear(ptep);
        return pte;
    }
    return ptep_get_and_clear(mm, addr, ptep);
}
static inline void ptep_set_wrprotect(struct mm_struct *, unsigned long, pte_t *ptep)
{
    __sync_fetch_and_and(&ptep->pte_low, ~(u32)_PAGE_RW);
}
static inline void set_pte_at(struct mm_struct *, unsigned long, pte_t *ptep, pte_t pte) { set_pte(ptep, pte); }
static inline void pte_clear_at(struct mm_struct *, unsigned long, pte_t *ptep) { pte_clear(ptep); }

extern "C" {
// The allocation flags of user page tables ("userpte=nohigh" drops high memory).
extern gfp_t __userpte_alloc_gfp;
// Page directories of user address spaces: the kernel entry copied from
// swapper_pg_dir, three zeroed user middle-level tables.  Null on failure.
pgd_t *pgd_alloc(struct mm_struct *mm);
void pgd_free(struct mm_struct *mm, pgd_t *pgd);
void pud_populate(struct mm_struct *mm, pgd_t *pud, pmd_t *pmd);
// A page for a user page table (may be high memory), counted in the zone's
// page-table statistics and with its lock initialised; null on failure.
struct page *pte_alloc_one(struct mm_struct *mm, unsigned long address);
void pte_free(struct mm_struct *mm, struct page *pte_page);
void pmd_populate(struct mm_struct *mm, pmd_t *pmd, struct page *pte_page);
// Page-table pages handed to a TLB gather (freed after the flush).
void ___pte_free_tlb(struct mmu_gather *tlb, struct page *pte);
void ___pmd_free_tlb(struct mmu_gather *tlb, pmd_t *pmd);
struct mm_struct *pgd_page_get_mm(struct page *page);
// Stores entry when it differs and dirty is set; 1 if it differed.  No
// flush: a stale stricter entry only faults again, spuriously.
int ptep_set_access_flags(struct vm_area_struct *vma, unsigned long address, pte_t *ptep, pte_t entry, int dirty);
int ptep_test_and_clear_young(struct vm_area_struct *vma, unsigned long addr, pte_t *ptep);
int ptep_clear_flush_young(struct vm_area_struct *vma, unsigned long address, pte_t *ptep);
// The slow halves of pte_offset_map and pte_unmap: a page table in high
// memory goes through this CPU's next atomic slot (kmap_atomic, page
// faults disabled until the unmap).
pte_t *pte_offset_map_high(pmd_t *pmd, unsigned long address);
void pte_unmap_high(pte_t *pte);
// The end of low memory (frames), bootmem.h.
extern unsigned long max_low_pfn;
}

// Maps a page table for a short walk.  Every fault and every walk maps
// and unmaps one, and nearly all of them live in low memory, which is
// always mapped: that case is an address sum inline, with nothing to
// undo, and only a table in high memory (a frame at or above
// max_low_pfn, the Normal zone's end) takes a slot out of line.
static inline pte_t *pte_offset_map(pmd_t *pmd, unsigned long address)
{
    unsigned long pfn = pmd_pfn(*pmd);
    if (__builtin_expect(pfn < max_low_pfn, 1))
        return (pte_t *)__va((unsigned long)pfn << PAGE_SHIFT) + pte_index(address);
    return pte_offset_map_high(pmd, address);
}

// Releases what pte_offset_map took: only a high table's slot, whose
// addresses are the fixmap's atomic slots, far above low memory.
static inline void pte_unmap(pte_t *pte)
{
    if (__builtin_expect((unsigned long)pte >= __fix_to_virt(FIX_KMAP_END), 0))
        pte_unmap_high(pte);
}
