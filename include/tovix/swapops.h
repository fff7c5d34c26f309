// Swap entries and the non-swap entries that share their encoding
// (migration and poisoned-page entries), in a 32-bit value, in a PAE
// page-table entry and in a page-cache tree slot.
#pragma once

#include <tovix/mm.h>
#include <tovix/swap.h>
#include <tovix/x86/pgtable.h>

constexpr unsigned SWP_TYPE_SHIFT = 25;
constexpr unsigned long SWP_OFFSET_MASK = (1UL << SWP_TYPE_SHIFT) - 1;
// Types 29-31 are not swap areas: 29 a poisoned page, 30 and 31 a page
// being migrated (read-only and writable mapping).  Their offset is the
// old page's frame number.
constexpr unsigned SWP_HWPOISON = 29;
constexpr unsigned SWP_MIGRATION_READ = 30;
constexpr unsigned SWP_MIGRATION_WRITE = 31;
constexpr unsigned MAX_SWAPFILES = SWP_HWPOISON;

static inline swp_entry_t swp_entry(unsigned long type, unsigned long offset)
{
    return swp_entry_t{(type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK)};
}
static inline unsigned swp_type(swp_entry_t entry) { return (unsigned)(entry.val >> SWP_TYPE_SHIFT); }
static inline unsigned long swp_offset(swp_entry_t entry) { return entry.val & SWP_OFFSET_MASK; }
// An entry that names no swap area: migration or poison.
static inline bool non_swap_entry(swp_entry_t entry) { return swp_type(entry) >= MAX_SWAPFILES; }

// ---- In a page-table entry: low word 0 (not present, not a file entry,
// not "none" protection), high word = type | offset << 5.

static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
    u32 high = (u32)(pte.pte >> 32);
    return swp_entry(high & 0x1f, high >> 5);
}
static inline pte_t swp_entry_to_pte(swp_entry_t entry)
{
    u32 high = (u32)swp_type(entry) | (u32)(swp_offset(entry) << 5);
    return __pte((pteval_t)high << 32);
}
static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte) && !pte_file(pte); }

// ---- In a page-cache or tmpfs tree slot: an exceptional entry (bit 1),
// the value shifted left by 2.

constexpr unsigned long SWP_RADIX_EXCEPTIONAL = 2;
static inline void *swp_to_radix_entry(swp_entry_t entry)
{
    return (void *)((entry.val << 2) | SWP_RADIX_EXCEPTIONAL);
}
static inline swp_entry_t radix_to_swp_entry(const void *arg) { return swp_entry_t{(unsigned long)arg >> 2}; }

// ---- Migration entries

static inline swp_entry_t make_migration_entry(struct page *page, int write)
{
    return swp_entry(write ? SWP_MIGRATION_WRITE : SWP_MIGRATION_READ, page_to_pfn(page));
}
static inline bool is_migration_entry(swp_entry_t entry)
{
    return swp_type(entry) == SWP_MIGRATION_READ || swp_type(entry) == SWP_MIGRATION_WRITE;
}
static inline bool is_write_migration_entry(swp_entry_t entry) { return swp_type(entry) == SWP_MIGRATION_WRITE; }
static inline void make_migration_entry_read(swp_entry_t *entry)
{
    *entry = swp_entry(SWP_MIGRATION_READ, swp_offset(*entry));
}
static inline struct page *migration_entry_to_page(swp_entry_t entry) { return pfn_to_page(swp_offset(entry)); }

// ---- Poisoned-page entries

static inline swp_entry_t make_hwpoison_entry(struct page *page) { return swp_entry(SWP_HWPOISON, page_to_pfn(page)); }
static inline bool is_hwpoison_entry(swp_entry_t entry) { return swp_type(entry) == SWP_HWPOISON; }
