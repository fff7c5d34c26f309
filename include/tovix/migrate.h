// Page migration: moving an in-use page's contents and every user of it
// (page-table entries, the page-cache or swap-cache slot) to another
// physical page.  While a page moves, its mappings hold migration entries
// and the old page stays locked; a fault on such an entry waits for the
// lock.
//
// Results of moving one page: 0 moved; MIGRATEPAGE_BALLOON_SUCCESS a
// balloon page moved (the driver's migratepage listed the target and
// cleared the old page's mapping, leaving its lru link to the caller, who
// frees it); -EAGAIN try
// again in a later pass; -ENOMEM no target page (the whole call ends);
// any other negative value a permanent failure for this page.
#pragma once

#include <tovix/fs.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/x86/pgtable.h>

enum migrate_reason {
    MR_COMPACTION = 0,
    MR_MEMORY_FAILURE = 1,
    MR_MEMORY_HOTPLUG = 2,
    MR_SYSCALL = 3,
    MR_MEMPOLICY_MBIND = 4,
    MR_NUMA_MISPLACED = 5,
    MR_CMA = 6,
};

constexpr int MIGRATEPAGE_SUCCESS = 0;
constexpr int MIGRATEPAGE_BALLOON_SUCCESS = 1;

// Passes made over a list while pages ask for another try; from pass 3 on
// the moves are forced (they wait for page locks where the mode allows).
constexpr int MIGRATE_PASSES = 10;

typedef struct page *new_page_t(struct page *page, unsigned long private_, int **result);
typedef void free_page_t(struct page *page, unsigned long private_);

struct buffer_head;

extern "C" {

// Moves every page of `from` (isolated from the LRU, counted in
// NR_ISOLATED_*): the number not moved, or -ENOMEM with the unmoved pages
// still on `from` for the caller to put back.
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
                  unsigned long private_, enum migrate_mode mode, int reason);
// The generic migratepage operation (no private data, not under writeback).
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page, enum migrate_mode mode);
// The same for pages with buffer heads.
int buffer_migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
                        enum migrate_mode mode);
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page,
                              struct buffer_head *head, enum migrate_mode mode, int extra_count);
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage, struct page *page);
void migrate_page_copy(struct page *newpage, struct page *page);
// Replaces old's migration entries by mappings of new.
void remove_migration_ptes(struct page *old, struct page *newpage);
// Puts isolated pages back where they came from (LRU, balloon, pool).
void putback_movable_pages(struct list_head *l);
// Drain the LRU add lists of every CPU / of this CPU; both 0.
int migrate_prep(void);
int migrate_prep_local(void);

// A fault met a migration entry: wait (without mmap_sem's help) until the
// page it names is unlocked, then let the fault retry.
void __migration_entry_wait(struct mm_struct *mm, pte_t *ptep, spinlock_t *ptl);
void migration_entry_wait(struct mm_struct *mm, pmd_t *pmd, unsigned long address);
void migration_entry_wait_huge(struct vm_area_struct *vma, struct mm_struct *mm, pte_t *pte);

} // extern "C"
