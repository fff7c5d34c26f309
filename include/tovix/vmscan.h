// Page reclaim: the direct reclaim of an allocating task, the per-node
// background thread, the shrinkers of caches outside the page LRU, and the
// arithmetic that decides how much of each list a pass scans.
#pragma once

#include <tovix/gfp.h>
#include <tovix/mmzone.h>
#include <tovix/nodemask.h>
#include <tovix/shrinker.h>
#include <tovix/types.h>

struct mem_cgroup;
struct tlb_batch;
struct address_space;
struct page;
struct list_head;

// Task flags reclaim reads or sets (the process code owns the word).
constexpr unsigned int TSK_KSWAPD = 0x40000;        // the background reclaim thread
constexpr unsigned int TSK_LESS_THROTTLE = 0x100000; // writes back for others
constexpr unsigned int TSK_SWAPWRITE = 0x800000;     // may write to congested devices

// Slab pages given back while a task reclaims are credited to its run.
// While it walks a list of pages, the reverse-map walks put the flushes
// of other CPUs off into its batch (null: they flush at once).
struct reclaim_state {
    unsigned long reclaimed_slab;
    struct tlb_batch *tlb;
};

// One reclaim run, on the reclaimer's stack.
struct scan_control {
    unsigned long nr_scanned;    // this priority pass
    unsigned long nr_reclaimed;  // the whole run
    unsigned long nr_to_reclaim; // goal
    unsigned long hibernation_mode;
    gfp_t gfp_mask;
    int may_writepage;
    int may_unmap;
    int may_swap;
    int order;
    int priority; // lists are scanned size >> priority per pass
    int swappiness;
    struct mem_cgroup *target_mem_cgroup; // null: global reclaim
    nodemask_t *nodemask;
};

// Reclaim's batch, starting priority and congestion wait.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int DEF_PRIORITY = 12;
constexpr long RECLAIM_CONGESTION_WAIT = 25; // a tenth of a second

// How a pass splits its scanning between anonymous and file pages.
enum scan_balance {
    SCAN_EQUAL = 0,
    SCAN_FRACT = 1,
    SCAN_ANON = 2,
    SCAN_FILE = 3,
};

// Everything get_scan_count's decision depends on, so that the rule can
// be computed (and checked) apart from the zone it is taken from.
struct scan_count_input {
    unsigned long size[4];          // the four evictable lists
    int priority;
    int swappiness;
    bool may_swap;
    long free_swap;
    bool memcg;                     // reclaim for a memory cgroup
    bool force_scan;                // scan small lists at all
    bool file_low;                  // global: file + free <= high watermark
    unsigned long recent_scanned[2]; // in/out: halved when stale
    unsigned long recent_rotated[2];
};

extern "C" {

// ---- mm/vmscan.cpp

// Direct reclaim for an allocation: pages freed, or 1 when the caller
// should not give up yet (see the notes at the definition).
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
// Hibernation's image shrink.
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
void shrink_zone(struct zone *zone, struct scan_control *sc);
void shrink_lruvec(struct lruvec *lruvec, struct scan_control *sc);
unsigned long shrink_page_list(struct list_head *page_list, struct zone *zone, struct scan_control *sc,
                               int ttu_flags, unsigned long *ret_nr_dirty, unsigned long *ret_nr_unqueued_dirty,
                               unsigned long *ret_nr_congested, unsigned long *ret_nr_writeback,
                               unsigned long *ret_nr_immediate, bool force_reclaim);
unsigned long reclaim_clean_pages_from_list(struct zone *zone, struct list_head *page_list);
// Objects the shrinkers freed; 1 when the list was busy.
unsigned long shrink_slab(struct shrink_control *shrinkctl, unsigned long nr_pages_scanned,
                          unsigned long lru_pages);
unsigned long shrink_slab_node(struct shrink_control *shrinkctl, struct shrinker *shrinker,
                               unsigned long nr_pages_scanned, unsigned long lru_pages);
// The scan-target arithmetic of shrink_slab_node: the new work for a
// cache of `freeable` objects given the deferred work `nr`.
long shrink_slab_total(long nr, unsigned long nr_pages_scanned, unsigned long lru_pages, int seeks,
                       unsigned long freeable, long *delta_out);
// Fills nr[0..3]; the balance chosen is returned.
enum scan_balance get_scan_count_calc(struct scan_count_input *in, unsigned long nr[4]);
// Removes a locked page from its mapping: 1 with only the caller's
// reference left, 0 when it is busy or dirty.
int remove_mapping(struct address_space *mapping, struct page *page);
unsigned long zone_reclaimable_pages(struct zone *zone);
bool zone_reclaimable(struct zone *zone);
bool zone_balanced(struct zone *zone, int order, unsigned long balance_gap, int classzone_idx);
bool pgdat_balanced(pg_data_t *pgdat, int order, int classzone_idx);
bool pfmemalloc_watermark_ok(pg_data_t *pgdat);

// ---- the background thread
int kswapd_run(int nid);
void kswapd_stop(int nid);
void wake_all_kswapds(unsigned int order, struct zonelist *zonelist, enum zone_type high_zoneidx,
                      enum zone_type classzone_idx);
// Balancing runs the thread has started (for observers).
extern unsigned long kswapd_runs;

// ---- compaction's answers as reclaim reads them (mm/compaction.cpp)
enum {
    COMPACTION_SKIPPED = 0,
    COMPACTION_CONTINUE = 1,
    COMPACTION_PARTIAL = 2,
    COMPACTION_COMPLETE = 3,
};
unsigned long compaction_suitable(struct zone *zone, int order);
void compact_pgdat(pg_data_t *pgdat, int order);
void reset_isolation_suitable(pg_data_t *pgdat);

// ---- mm/workingset.cpp
void *workingset_eviction(struct address_space *mapping, struct page *page);
bool workingset_refault(void *shadow);
void workingset_activation(struct page *page);
// Page-cache tree nodes that hold only shadow entries.
extern struct list_lru workingset_shadow_nodes;
unsigned long count_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);
unsigned long scan_shadow_nodes(struct shrinker *shrinker, struct shrink_control *sc);

} // extern "C"
