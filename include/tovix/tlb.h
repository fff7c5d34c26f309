// Batched TLB flushing for page-table teardown: pages unmapped from user
// space are collected in a gather and freed only after the TLBs that may
// still reach them are flushed.
#pragma once

#include <tovix/mm_types.h>

struct page;

extern "C" {

struct mmu_gather_batch {
    struct mmu_gather_batch *next;
    unsigned int nr;
    unsigned int max;
    struct page *pages[0]; // the first batch's storage is the gather's __pages
};

// The first batch lives in the gather; extra ones are single pages
// allocated without waiting, at most MAX_GATHER_BATCH_COUNT of them.
#define MMU_GATHER_BUNDLE 8
#define MAX_GATHER_BATCH ((PAGE_SIZE - sizeof(struct mmu_gather_batch)) / sizeof(void *))
#define MAX_GATHER_BATCH_COUNT 9

struct mmu_gather {
    struct mm_struct *mm;
    unsigned long start, end;
    unsigned int need_flush : 1;     // entries cleared since the last flush
    unsigned int fullmm : 1;         // the whole space is torn down
    unsigned int need_flush_all : 1; // flush the whole space, not the range
    struct mmu_gather_batch *active;
    struct mmu_gather_batch local;
    struct page *__pages[MMU_GATHER_BUNDLE];
    unsigned int batch_count;
};
static_assert(__builtin_offsetof(struct mmu_gather, __pages) ==
              __builtin_offsetof(struct mmu_gather, local) + __builtin_offsetof(struct mmu_gather_batch, pages));

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start, unsigned long end);
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
void tlb_flush_mmu_free(struct mmu_gather *tlb);
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
// Queues a page; the room left, 0 when the caller must flush now.
int __tlb_remove_page(struct mmu_gather *tlb, struct page *page);

} // extern "C"

static inline void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
    if (!__tlb_remove_page(tlb, page))
        tlb_flush_mmu(tlb);
}
// An entry was cleared at address: the range to flush grows.
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, pte_t *, unsigned long address)
{
    tlb->need_flush = 1;
    if (address < tlb->start)
        tlb->start = address;
    if (address + PAGE_SIZE > tlb->end)
        tlb->end = address + PAGE_SIZE;
}
