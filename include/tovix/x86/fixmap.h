// Fixed-address mappings: page slots at compile-time indices, counted
// downward from FIXADDR_TOP (slot i at FIXADDR_TOP - i pages).  The first
// __end_of_permanent_fixed_addresses slots are permanent; the boot-time
// ioremap slots (early_ioremap.h) fill exactly one page table, the one of
// middle-directory entry 510.
//
// FIXADDR_TOP is a variable so that "reservetop" can lower it before any
// slot is set; the pkmap window and the vmalloc area are placed below it
// at boot (pgtable.h).
#pragma once

#include <tovix/cpumask.h>
#include <tovix/x86/page.h>
#include <tovix/x86/pgtable_types.h>

// Atomic kmap slots per CPU.
#define KM_TYPE_NR 20

enum fixed_addresses : unsigned int {
    FIX_HOLE,               // guard slot, never mapped
    FIX_DBGP_BASE,
    FIX_EARLYCON_MEM_BASE,
    FIX_APIC_BASE,
    FIX_IO_APIC_BASE_0,
    FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 64 - 1,
    FIX_RO_IDT,
    FIX_KMAP_BEGIN,
    FIX_KMAP_END = FIX_KMAP_BEGIN + KM_TYPE_NR * NR_CPUS - 1,
    FIX_PCIE_MCFG,
    FIX_TEXT_POKE1,
    FIX_TEXT_POKE0,
    __end_of_permanent_fixed_addresses,
    FIX_BTMAP_END = 512,
    FIX_BTMAP_BEGIN = FIX_BTMAP_END + 512 - 1,
    FIX_WP_TEST,
    __end_of_fixed_addresses,
};
static_assert(FIX_RO_IDT == 68 && FIX_KMAP_BEGIN == 69 && FIX_KMAP_END == 228);
static_assert(FIX_PCIE_MCFG == 229 && FIX_TEXT_POKE0 == 231 && __end_of_permanent_fixed_addresses == 232);
static_assert(FIX_BTMAP_BEGIN == 1023 && FIX_WP_TEST == 1024 && __end_of_fixed_addresses == 1025);

extern "C" {
// Initially 0xFFFFF000.
extern unsigned long __FIXADDR_TOP;
// Fixmap entries written so far; "reservetop" is refused once any exist.
extern int fixmaps_set;

// Writes slot idx's entry (BUG for idx >= __end_of_fixed_addresses).
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
// Maps phys at slot idx; a present prot is masked with __supported_pte_mask.
void native_set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags);
// Writes (0: clears) the kernel entry of vaddr and flushes that page; the
// tables must exist.
void set_pte_vaddr(unsigned long vaddr, pte_t pte);
// "reservetop": lowers FIXADDR_TOP below the top `reserve` bytes.
void reserve_top_address(unsigned long reserve);
}

#define FIXADDR_TOP ((unsigned long)__FIXADDR_TOP)
#define FIXADDR_SIZE ((unsigned long)__end_of_permanent_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_BOOT_SIZE ((unsigned long)__end_of_fixed_addresses << PAGE_SHIFT)
#define FIXADDR_START (FIXADDR_TOP - FIXADDR_SIZE)
#define FIXADDR_BOOT_START (FIXADDR_TOP - FIXADDR_BOOT_SIZE)

#define __fix_to_virt(x) (FIXADDR_TOP - ((unsigned long)(x) << PAGE_SHIFT))
#define __virt_to_fix(x) ((FIXADDR_TOP - ((x) & PAGE_MASK)) >> PAGE_SHIFT)

static inline unsigned long fix_to_virt(enum fixed_addresses idx) { return __fix_to_virt(idx); }
static inline unsigned long virt_to_fix(unsigned long vaddr) { return __virt_to_fix(vaddr); }

static inline void set_fixmap(enum fixed_addresses idx, phys_addr_t phys)
{
    native_set_fixmap(idx, phys, PAGE_KERNEL);
}
static inline void clear_fixmap(enum fixed_addresses idx) { native_set_fixmap(idx, 0, __pgprot(0)); }
