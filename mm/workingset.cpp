// Working-set detection: telling a page that is read again soon after
// reclaim dropped it (a refault) from one read for the first time.
//
// Every zone keeps an ageing clock, `inactive_age`, advanced by each
// eviction of a page-cache page and each activation of a file page.  An
// evicted page leaves a shadow entry in its slot of the page-cache tree
// recording the clock at eviction.  When the page comes back, the clock's
// advance since then is how many pages left or were promoted meanwhile:
// had the inactive list been that much longer, the page would still be
// cached.  If the active file list is at least that large, the page
// belongs to the working set and goes straight to the active list.
//
// Shadow entries cost tree nodes; nodes holding only shadows are listed in
// `workingset_shadow_nodes` and a shrinker frees them beyond a sixteenth
// of the node's pages.
#include <tovix/bug.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/list_lru.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/radix-tree.h>
#include <tovix/sched.h>
#include <tovix/shrinker.h>
#include <tovix/spinlock.h>
#include <tovix/vmscan.h>
#include <tovix/vmstat.h>

namespace {

// Shadow entry: exceptional-entry mark in bits 0-1, zone index in 2-3,
// the eviction clock from bit 4 up (28 bits kept; distances wrap there).
constexpr unsigned long SHADOW_EXCEPTIONAL = 2;
constexpr unsigned int SHADOW_ZONE_SHIFT = 2;
constexpr unsigned long SHADOW_ZONE_MASK = 3;
constexpr unsigned int SHADOW_EVICTION_SHIFT = 4;
constexpr unsigned long EVICTION_MASK = ~0UL >> SHADOW_EVICTION_SHIFT;

// A tree node's count: pages in bits 0-6, shadow entries from bit 7 (the
// page cache's packing).
constexpr unsigned int NODE_SHADOW_SHIFT = 7;
constexpr unsigned int NODE_PAGES_MASK = (1u << NODE_SHADOW_SHIFT) - 1;

void *pack_shadow(unsigned long eviction, struct zone *zone)
{
    unsigned long entry = (eviction << SHADOW_EVICTION_SHIFT) | ((unsigned long)zone_idx(zone) << SHADOW_ZONE_SHIFT) |
                          SHADOW_EXCEPTIONAL;
    return (void *)entry;
}

void unpack_shadow(void *shadow, struct zone **zone, unsigned long *eviction)
{
    unsigned long entry = (unsigned long)shadow;
    int zid = (int)((entry >> SHADOW_ZONE_SHIFT) & SHADOW_ZONE_MASK);
    *zone = NODE_DATA(0)->node_zones + zid;
    *eviction = entry >> SHADOW_EVICTION_SHIFT;
}

enum lru_status shadow_lru_isolate(struct list_head *item, spinlock_t *lru_lock, void *)
{
    struct radix_tree_node *node = container_of(item, struct radix_tree_node, private_list);
    struct address_space *mapping = (struct address_space *)node->private_data;
    enum lru_status ret;

    // The page cache takes tree_lock before the list lock; here the order
    // is reversed, so only try it.
    if (!spin_trylock(&mapping->tree_lock)) {
        spin_unlock(lru_lock);
        ret = LRU_RETRY;
        goto out;
    }
    list_del_init(item);
    spin_unlock(lru_lock);

    BUG_ON(node->count & NODE_PAGES_MASK);
    for (unsigned int i = 0; i < RADIX_TREE_MAP_SIZE; i++) {
        if (node->slots[i]) {
            BUG_ON(!((unsigned long)node->slots[i] & SHADOW_EXCEPTIONAL));
            node->slots[i] = nullptr;
            node->count -= 1u << NODE_SHADOW_SHIFT;
            BUG_ON(!mapping->nrshadows);
            mapping->nrshadows--;
        }
    }
    BUG_ON(node->count);
    inc_zone_state(page_zone(virt_to_page(node)), WORKINGSET_NODERECLAIM);
    if (!__radix_tree_delete_node(&mapping->page_tree, node))
        BUG();
    spin_unlock(&mapping->tree_lock);
    ret = LRU_REMOVED_RETRY;
out:
    local_irq_enable();
    cond_resched();
    local_irq_disable();
    spin_lock(lru_lock);
    return ret;
}

struct shrinker workingset_shadow_shrinker = {
    .count_objects = count_shadow_nodes,
    .scan_objects = scan_shadow_nodes,
    .seeks = DEFAULT_SEEKS,
    .batch = 0,
    .flags = SHRINKER_NUMA_AWARE,
    .list = {nullptr, nullptr},
    .nr_deferred = nullptr,
};

int workingset_init()
{
    int ret = list_lru_init_key(&workingset_shadow_nodes, nullptr);
    if (ret)
        return ret;
    ret = register_shrinker(&workingset_shadow_shrinker);
    if (ret)
        list_lru_destroy(&workingset_shadow_nodes);
    return ret;
}

} // namespace

extern "C" {

struct list_lru workingset_shadow_nodes;

void *workingset_eviction(struct address_space *, struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long eviction = (unsigned long)atomic_long_add_return(1, &zone->inactive_age);
    return pack_shadow(eviction, zone);
}

bool workingset_refault(void *shadow)
{
    struct zone *zone;
    unsigned long eviction;
    unpack_shadow(shadow, &zone, &eviction);
    unsigned long refault = (unsigned long)atomic_long_read(&zone->inactive_age);
    unsigned long active_file = zone_page_state(zone, NR_ACTIVE_FILE);
    // Both clocks wrap at the width the entry keeps.
    unsigned long refault_distance = (refault - eviction) & EVICTION_MASK;
    inc_zone_state(zone, WORKINGSET_REFAULT);
    if (refault_distance <= active_file) {
        inc_zone_state(zone, WORKINGSET_ACTIVATE);
        return true;
    }
    return false;
}

void workingset_activation(struct page *page) { atomic_long_inc(&page_zone(page)->inactive_age); }

unsigned long count_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
    local_irq_disable();
    unsigned long shadow_nodes = list_lru_count_node(&workingset_shadow_nodes, sc->nid);
    local_irq_enable();
    // A sixteenth of the node's pages is room enough for the shadows of
    // a working set that fits in memory.
    unsigned long max_nodes = NODE_DATA(sc->nid)->node_present_pages >> 4;
    if (shadow_nodes <= max_nodes)
        return 0;
    return shadow_nodes - max_nodes;
}

unsigned long scan_shadow_nodes(struct shrinker *, struct shrink_control *sc)
{
    // The list is shared with the page cache, which uses it under
    // tree_lock with interrupts off.
    local_irq_disable();
    unsigned long ret =
        list_lru_walk_node(&workingset_shadow_nodes, sc->nid, shadow_lru_isolate, nullptr, &sc->nr_to_scan);
    local_irq_enable();
    return ret;
}

} // extern "C"

device_initcall(workingset_init);
