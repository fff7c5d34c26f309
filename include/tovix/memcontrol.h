// The memory controller as the VM calls it.  The controller holds its
// control-group slot with a bare css and stays disabled
// (memory_cgrp_subsys.disabled): every charge succeeds without counting,
// nothing is uncharged, a page's lruvec is its zone's own, and a fault
// never ends in a group's out-of-memory.
#pragma once

#include <tovix/gfp.h>
#include <tovix/mmzone.h>

struct mem_cgroup;
struct mm_struct;
struct page;
struct task_struct;

extern "C" {

// The controller's record, slot 3 of the control-group table; while its
// `disabled` is set every operation below takes its disabled answer.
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
struct lruvec *mem_cgroup_zone_lruvec(struct zone *zone, struct mem_cgroup *memcg);
struct lruvec *mem_cgroup_page_lruvec(struct page *page, struct zone *zone);
void mem_cgroup_update_lru_size(struct lruvec *lruvec, enum lru_list lru, int nr_pages);
int mem_cgroup_swappiness(struct mem_cgroup *memcg);
// Page statistics kept per group (mapped file pages): nothing when disabled.
enum mem_cgroup_stat_index {
    MEM_CGROUP_STAT_CACHE,
    MEM_CGROUP_STAT_RSS,
    MEM_CGROUP_STAT_RSS_HUGE,
    MEM_CGROUP_STAT_FILE_MAPPED,
    MEM_CGROUP_STAT_WRITEBACK,
    MEM_CGROUP_STAT_SWAP,
    MEM_CGROUP_STAT_NSTATS,
};
void mem_cgroup_begin_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void mem_cgroup_end_update_page_stat(struct page *page, bool *locked, unsigned long *flags);
void mem_cgroup_update_page_stat(struct page *page, enum mem_cgroup_stat_index idx, int val);
void mem_cgroup_count_vm_event(struct mm_struct *mm, int idx);
// The fault path's group out-of-memory bracket and its end-of-fault step.
void mem_cgroup_oom_enable(void);
void mem_cgroup_oom_disable(void);
bool mem_cgroup_oom_synchronize(bool wait);
struct mem_cgroup *try_get_mem_cgroup_from_page(struct page *page);
bool task_in_mem_cgroup(struct task_struct *task, const struct mem_cgroup *memcg);

} // extern "C"
