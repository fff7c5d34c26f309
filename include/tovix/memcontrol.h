// The memory controller as the VM calls it.  Booted without
// "cgroup_enable=memory" the controller stays disabled
// (memory_cgrp_subsys.disabled): every charge succeeds without counting,
// nothing is uncharged, a page's lruvec is its zone's own and a fault never
// ends in a group's out-of-memory.  Enabled, every user page is charged to
// the group of the address space that brought it in.
#pragma once

#include <tovix/gfp.h>
#include <tovix/mmzone.h>
struct swp_entry_t; // tovix/swap.h includes this header

struct mem_cgroup;
struct mm_struct;
struct page;
struct task_struct;
struct zone;
struct lruvec;

// Page statistics kept per group.
enum mem_cgroup_stat_index {
    MEM_CGROUP_STAT_CACHE,
    MEM_CGROUP_STAT_RSS,
    MEM_CGROUP_STAT_RSS_HUGE,
    MEM_CGROUP_STAT_FILE_MAPPED,
    MEM_CGROUP_STAT_WRITEBACK,
    MEM_CGROUP_STAT_SWAP,
    MEM_CGROUP_STAT_NSTATS,
};

// A shared position of group reclaim's hierarchy walk: reclaimers of one
// zone at one priority continue each other's round.
struct mem_cgroup_reclaim_cookie {
    struct zone *zone;
    int priority;
    unsigned int generation;
};

extern "C" {

// The controller's record, slot 3 of the control-group table.
struct cgroup_subsys;
extern struct cgroup_subsys memory_cgrp_subsys;
bool mem_cgroup_disabled(void);

int mem_cgroup_charge_anon(struct page *page, struct mm_struct *mm, gfp_t gfp_mask);
int mem_cgroup_charge_file(struct page *page, struct mm_struct *mm, gfp_t gfp_mask);
int mem_cgroup_try_charge_swapin(struct mm_struct *mm, struct page *page, gfp_t mask, struct mem_cgroup **memcgp);
void mem_cgroup_commit_charge_swapin(struct page *page, struct mem_cgroup *memcg);
void mem_cgroup_cancel_charge_swapin(struct mem_cgroup *memcg);
void mem_cgroup_uncharge_page(struct page *page);
void mem_cgroup_uncharge_cache_page(struct page *page);
void mem_cgroup_uncharge_start(void);
void mem_cgroup_uncharge_end(void);
// A swap-cache page leaves the cache; with swapout the slot records the group.
void mem_cgroup_uncharge_swapcache(struct page *page, swp_entry_t ent, bool swapout);
// A swap slot is freed: its record's memory+swap charge goes back.
void mem_cgroup_uncharge_swap(swp_entry_t ent);
// Page migration keeps the charge with whichever side survives.
void mem_cgroup_prepare_migration(struct page *page, struct page *newpage, struct mem_cgroup **memcgp);
void mem_cgroup_end_migration(struct mem_cgroup *memcg, struct page *oldpage, struct page *newpage,
                              bool migration_ok);
void mem_cgroup_replace_page_cache(struct page *oldpage, struct page *newpage);

struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);
unsigned long mem_cgroup_get_lru_size(struct lruvec *lruvec, enum lru_list lru);
unsigned long mem_cgroup_nr_lru_pages(struct mem_cgroup *memcg, unsigned int lru_mask);
int mem_cgroup_inactive_anon_is_low(struct lruvec *lruvec);
// The ratio rule alone, on page counts.
int mem_cgroup_inactive_anon_ratio_low(unsigned long inactive, unsigned long active);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
int mem_cgroup_select_victim_node(struct mem_cgroup *memcg);
// The group that the lruvec belongs to (null when disabled).
struct mem_cgroup *mem_cgroup_from_lruvec(struct lruvec *lruvec);

void mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void mem_cgroup_end_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val);
void mem_cgroup_count_vm_event(struct mm_struct *mm, int idx);
void __mem_cgroup_count_vm_event(struct mm_struct *mm, int idx);

// The fault path's group out-of-memory bracket and its end-of-fault step.
void mem_cgroup_oom_enable(void);
void mem_cgroup_oom_disable(void);
bool mem_cgroup_oom_synchronize(bool handle);
void mem_cgroup_print_oom_info(struct mem_cgroup *memcg, struct task_struct *p);

struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page);
bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg);
struct mem_cgroup *parent_mem_cgroup(struct mem_cgroup *memcg);
// Reference handling of groups handed out by the functions above.
void mem_cgroup_put(struct mem_cgroup *memcg);

// Pre-order walk of root's subtree (root first; null root: the root
// group), continuing from prev; null at the end.  With a cookie the
// position is shared by the reclaimers of the cookie's zone and priority.
struct mem_cgroup *mem_cgroup_iter(struct mem_cgroup *root, struct mem_cgroup *prev,
                                   struct mem_cgroup_reclaim_cookie *reclaim);
void mem_cgroup_iter_break(struct mem_cgroup *root, struct mem_cgroup *prev);

// Soft-limit reclaim of global reclaim: pages reclaimed from the groups
// furthest over their soft limit in this zone (nothing for order > 0).
unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
                                            unsigned long *total_scanned);

// Group reclaim (mm/vmscan.cpp).
unsigned long try_to_free_mem_cgroup_pages(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap);
unsigned long mem_cgroup_shrink_node_zone(struct mem_cgroup *memcg, gfp_t gfp_mask, bool noswap,
                                          struct zone *zone, unsigned long *nr_scanned);

// "swapaccount=1" and the controller enabled.
extern int do_swap_account;

} // extern "C"
