// Page-table entries with physical address extension: three levels, every
// entry 64 bits.
//
//   top (page-directory-pointer table, pgd_t)  4 entries    1 GiB each
//   middle (page directory, pmd_t)             512 entries  2 MiB each
//   last (page table, pte_t)                   512 entries  4 KiB each
//
// The upper level is folded into the top one.  Another CPU may walk an
// entry while it changes, so a live entry is written either whole (a
// compare-exchange) or high word first and low word (holding the present
// bit) last, and cleared low word first: no walker ever sees a present
// entry with half an address.
#pragma once

#include <tovix/types.h>

typedef u64 pteval_t;
typedef u64 pmdval_t;
typedef u64 pgdval_t;
typedef u64 pgprotval_t;

typedef union {
    struct {
        u32 pte_low;
        u32 pte_high;
    };
    pteval_t pte;
} pte_t;

typedef struct {
    pmdval_t pmd;
} pmd_t;

typedef struct {
    pgdval_t pgd;
} pgd_t;

typedef struct {
    pgprotval_t pgprot;
} pgprot_t;

static_assert(sizeof(pte_t) == 8 && sizeof(pmd_t) == 8 && sizeof(pgd_t) == 8);

// Entry bits.
#define _PAGE_PRESENT 0x001ull
#define _PAGE_RW 0x002ull
#define _PAGE_USER 0x004ull
#define _PAGE_PWT 0x008ull
#define _PAGE_PCD 0x010ull
#define _PAGE_ACCESSED 0x020ull
#define _PAGE_DIRTY 0x040ull
#define _PAGE_PSE 0x080ull       // middle level: a 2 MiB page
#define _PAGE_PAT 0x080ull       // last level
#define _PAGE_GLOBAL 0x100ull
#define _PAGE_PROTNONE 0x100ull  // not present, user: "none" protection, still counts as present
#define _PAGE_SPECIAL 0x200ull
#define _PAGE_FILE 0x040ull      // not present: a file entry
#define _PAGE_PAT_LARGE 0x1000ull
#define _PAGE_NX (1ull << 63)

// Frame address bits 12-43.
#define PTE_PFN_MASK 0x00000ffffffff000ull
#define PTE_FLAGS_MASK (~PTE_PFN_MASK)

// What "present" means at each level.
#define _PMD_PRESENT_MASK (_PAGE_PRESENT | _PAGE_PSE | _PAGE_PROTNONE)
#define _PTE_PRESENT_MASK (_PAGE_PRESENT | _PAGE_PROTNONE)

// Middle-level entries of kernel and user page tables.
#define _KERNPG_TABLE (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY)
#define _PAGE_TABLE (_KERNPG_TABLE | _PAGE_USER)
static_assert(_KERNPG_TABLE == 0x63 && _PAGE_TABLE == 0x67);

// Kernel mappings: read-write and not executable, or executable.  Every
// present protection is ANDed with __supported_pte_mask when it is used,
// which drops NX and the global bit on processors without them.
#define __PAGE_KERNEL_EXEC (_PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL)
#define __PAGE_KERNEL (__PAGE_KERNEL_EXEC | _PAGE_NX)
#define __PAGE_KERNEL_RO (__PAGE_KERNEL & ~_PAGE_RW)
#define __PAGE_KERNEL_LARGE (__PAGE_KERNEL | _PAGE_PSE)
#define __PAGE_KERNEL_LARGE_EXEC (__PAGE_KERNEL_EXEC | _PAGE_PSE)
static_assert(__PAGE_KERNEL_EXEC == 0x163);

static constexpr pgprot_t __pgprot(pgprotval_t v) { return pgprot_t{v}; }
static constexpr pgprotval_t pgprot_val(pgprot_t p) { return p.pgprot; }
static constexpr pte_t __pte(pteval_t v) { return pte_t{.pte = v}; }
static constexpr pteval_t pte_val(pte_t p) { return p.pte; }
static constexpr pmd_t __pmd(pmdval_t v) { return pmd_t{v}; }
static constexpr pmdval_t pmd_val(pmd_t p) { return p.pmd; }
static constexpr pgd_t __pgd(pgdval_t v) { return pgd_t{v}; }
static constexpr pgdval_t pgd_val(pgd_t p) { return p.pgd; }

#define PAGE_KERNEL __pgprot(__PAGE_KERNEL)
#define PAGE_KERNEL_EXEC __pgprot(__PAGE_KERNEL_EXEC)
#define PAGE_KERNEL_RO __pgprot(__PAGE_KERNEL_RO)
#define PAGE_KERNEL_LARGE __pgprot(__PAGE_KERNEL_LARGE)
#define PAGE_KERNEL_LARGE_EXEC __pgprot(__PAGE_KERNEL_LARGE_EXEC)

extern "C" {
// ANDed into the protection of every present entry the kernel makes.
extern pteval_t __supported_pte_mask;
}

// A protection as it may be written on this processor.
static inline pgprot_t massage_pgprot(pgprot_t p)
{
    pgprotval_t v = pgprot_val(p);
    if (v & _PAGE_PRESENT)
        v &= __supported_pte_mask;
    return __pgprot(v);
}
