// Device memory: mappings of physical ranges into the kernel's vmalloc
// area with an explicit caching mode (ioremap and its family), and the
// register accessors drivers use on them.
//
// Every mapping reserves its caching mode in the memory-type record
// (x86/pat.h) first; a range that conflicts, or ordinary RAM in use, is
// refused with a null pointer.  The legacy ISA window (0xA0000-0xFFFFF)
// is handed out through the direct mapping without any reservation.
// The ioremap family sleeps: process context only.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pgtable_types.h>

#ifndef __iomem
#define __iomem
#endif

extern "C" {

// Uncached-minus: what the memory-type range registers say, else uncached.
void __iomem *ioremap_nocache(resource_size_t phys, unsigned long size);
// Write-back (granted uncached-minus unless the range registers say
// write-back).
void __iomem *ioremap_cache(resource_size_t phys, unsigned long size);
// Write-combining with PAT; uncached-minus without.
void __iomem *ioremap_wc(resource_size_t phys, unsigned long size);
// The cache bits (0x18) of prot choose the type.
void __iomem *ioremap_prot(resource_size_t phys, unsigned long size, unsigned long prot);
// Null and direct-mapping addresses are ignored; an unknown address logs.
void iounmap(volatile void __iomem *addr);

// Maps [addr, end) of kernel virtual space (empty tables there) to the
// frames from phys_addr on; 0 or -ENOMEM.  Outside interrupt context the
// range is then pinned into every page directory, however far the walk got.
int ioremap_page_range(unsigned long addr, unsigned long end, u64 phys_addr, pgprot_t prot);
// Test image: the walk's next page-table allocation fails.
extern bool ioremap_fail_next_table;

// Sets the caching mode (a cache type of x86/pat.h) of kernel pages.
int ioremap_change_attr(unsigned long vaddr, unsigned long size, unsigned long type);

// A kernel pointer to the page holding phys for /dev/mem; release it with
// unxlate_dev_mem_ptr.
void *xlate_dev_mem_ptr(phys_addr_t phys);
void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr);

// Write-combining reservations for atomic I/O mappings.
int iomap_create_wc(resource_size_t base, unsigned long size, pgprot_t *prot);
void iomap_free(resource_size_t base, unsigned long size);
void *iomap_atomic_prot_pfn(unsigned long pfn, pgprot_t prot);

// Whether a kernel virtual address is in the direct mapping of a frame
// with a page record.
bool __virt_addr_valid(unsigned long addr);

} // extern "C"

static inline void __iomem *ioremap(resource_size_t phys, unsigned long size) { return ioremap_nocache(phys, size); }

// Register accessors: one access each, never merged or reordered by the
// compiler.
static inline u8 readb(const volatile void __iomem *a) { return *(const volatile u8 *)a; }
static inline u16 readw(const volatile void __iomem *a) { return *(const volatile u16 *)a; }
static inline u32 readl(const volatile void __iomem *a) { return *(const volatile u32 *)a; }
static inline void writeb(u8 v, volatile void __iomem *a) { *(volatile u8 *)a = v; }
static inline void writew(u16 v, volatile void __iomem *a) { *(volatile u16 *)a = v; }
static inline void writel(u32 v, volatile void __iomem *a) { *(volatile u32 *)a = v; }
#define readb_relaxed readb
#define readw_relaxed readw
#define readl_relaxed readl
#define writeb_relaxed writeb
#define writew_relaxed writew
#define writel_relaxed writel

static inline void memcpy_fromio(void *to, const volatile void __iomem *from, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((u8 *)to)[i] = ((const volatile u8 *)from)[i];
}
static inline void memcpy_toio(volatile void __iomem *to, const void *from, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((volatile u8 *)to)[i] = ((const u8 *)from)[i];
}
static inline void memset_io(volatile void __iomem *to, int c, size_t n)
{
    for (size_t i = 0; i < n; i++)
        ((volatile u8 *)to)[i] = (u8)c;
}
