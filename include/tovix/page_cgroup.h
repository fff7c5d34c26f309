// Who owns what: one `page_cgroup` per page frame (an array per node,
// allocated at boot beside the page array), and with swap accounting one
// 16-bit group identifier per swap slot of every active area, so that a
// swap-in is charged to the group that swapped the page out and a freed
// slot returns that group's memory+swap charge.
#pragma once

#include <tovix/bitops.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/types.h>

struct mem_cgroup;
struct page;
struct pglist_data;

struct page_cgroup {
    // Bits of flags (scoped: the page cache's lookup flags share the names).
    enum {
        PCG_LOCK,      // bit spinlock of the record
        PCG_USED,      // the page is charged to mem_cgroup
        PCG_MIGRATION, // the old side of a migration in progress
    };
    bitmap_word flags;
    struct mem_cgroup *mem_cgroup; // stays set after uncharge until reuse
};

struct swap_cgroup {
    unsigned short id;
};
#define SC_PER_PAGE (PAGE_SIZE / sizeof(struct swap_cgroup))

// One per possible swap area.
struct swap_cgroup_ctrl {
    struct page **map;
    unsigned long length;
    spinlock_t lock;
};

extern "C" {

struct page_cgroup *lookup_page_cgroup(struct page *page);
void pgdat_page_cgroup_init(struct pglist_data *pgdat);
void page_cgroup_init_flatmem(void);
// Bytes of page_cgroup arrays allocated at boot.
extern unsigned long page_cgroup_total_usage;

int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
unsigned short swap_cgroup_record(swp_entry_t ent, unsigned short id);
unsigned short swap_cgroup_cmpxchg(swp_entry_t ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swp_entry_t ent);
struct swap_cgroup *lookup_swap_cgroup(swp_entry_t ent, struct swap_cgroup_ctrl **ctrlp);

} // extern "C"

static inline bool PageCgroupUsed(const struct page_cgroup *pc) { return test_bit(page_cgroup::PCG_USED, &pc->flags); }
static inline void SetPageCgroupUsed(struct page_cgroup *pc) { set_bit(page_cgroup::PCG_USED, &pc->flags); }
static inline void ClearPageCgroupUsed(struct page_cgroup *pc) { clear_bit(page_cgroup::PCG_USED, &pc->flags); }
static inline bool PageCgroupMigration(const struct page_cgroup *pc) { return test_bit(page_cgroup::PCG_MIGRATION, &pc->flags); }
static inline void SetPageCgroupMigration(struct page_cgroup *pc) { set_bit(page_cgroup::PCG_MIGRATION, &pc->flags); }
static inline void ClearPageCgroupMigration(struct page_cgroup *pc) { clear_bit(page_cgroup::PCG_MIGRATION, &pc->flags); }
void lock_page_cgroup(struct page_cgroup *pc);
void unlock_page_cgroup(struct page_cgroup *pc);
