// TLB maintenance.
//
// Local primitives: invlpg of one page, a CR3 reload for every non-global
// translation, and __flush_tlb_all, which also drops global ones (toggling
// CR4.PGE with the root stage stalled).  The flush_tlb_* calls flush on
// every CPU that may hold the translations, through cross-CPU calls that
// wait; a CPU that only borrows an address space (lazy state) leaves it
// instead of flushing page by page.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

struct mm_struct;
struct vm_area_struct;

#define TLBSTATE_OK 1   // the running task uses active_mm
#define TLBSTATE_LAZY 2 // a kernel thread borrows it

struct tlb_state {
    struct mm_struct *active_mm;
    int state;
};
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);
// Flush requests this CPU has received.
DECLARE_PER_CPU(unsigned int, irq_tlb_count);

// A flush request: flush_end all ones is the whole space, 0 the single
// page at flush_start, else [flush_start, flush_end).
struct flush_tlb_info {
    struct mm_struct *flush_mm;
    unsigned long flush_start;
    unsigned long flush_end;
};

#define TLB_FLUSH_ALL (~0UL)

// Flushes that reclaim puts off over a run of pages: each entry it removes
// is flushed on this CPU at once, and the other CPUs that may still cache
// one are sent a single request for the whole run (tlb_batch_flush), which
// must come before any page of the run is freed or its contents written
// out.  The addresses are kept while they are few and of one address
// space, so that the request can name them rather than flush everything.
constexpr unsigned int TLB_BATCH_PAGES = 32;
struct tlb_batch {
    struct cpumask cpus;  // other CPUs still to flush
    struct mm_struct *mm; // the address space of every entry, or null for several
    bool dirty;           // some entry removed was dirty
    unsigned int nr;      // addresses kept; past TLB_BATCH_PAGES: too many
    unsigned long total_vm; // the space's size when last added to (it may be gone by the flush)
    unsigned long addr[TLB_BATCH_PAGES];
};

extern "C" {
// This CPU, global translations included.
void __flush_tlb_all(void);
void flush_tlb_all(void);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
                        unsigned long vmflag);
void flush_tlb_page(struct vm_area_struct *vma, unsigned long addr);
void flush_tlb_current_task(void);
void native_flush_tlb_others(const struct cpumask *cpumask, struct mm_struct *mm, unsigned long start,
                             unsigned long end);
// Drops a lazy CPU out of its borrowed address space.
void leave_mm(int cpu);
// A flush request (struct flush_tlb_info) as each target CPU runs it.
void flush_tlb_func(void *info);
// The entry at addr of vma was removed: flushed here now, on the other
// CPUs of its address space by the next tlb_batch_flush.
void tlb_batch_add(struct tlb_batch *b, struct vm_area_struct *vma, unsigned long addr, bool dirty);
// Sends the batch's request and waits for every target; empties it.
void tlb_batch_flush(struct tlb_batch *b);
}

#ifndef TOVIX_HOST
// This CPU's non-global translations.
static inline void __flush_tlb(void)
{
    unsigned long cr3;
    __asm__ __volatile__("mov %%cr3, %0\n\tmov %0, %%cr3" : "=r"(cr3)::"memory");
}
// One page of this CPU, global or not.
static inline void __flush_tlb_one(unsigned long addr)
{
    __asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}
#endif
