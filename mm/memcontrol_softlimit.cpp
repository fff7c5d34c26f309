// Soft limits: global reclaim first takes pages from the groups furthest
// over their soft limit.  Each zone keeps its groups' records in a tree
// ordered by the excess they had when inserted; a record is taken off the
// tree while reclaimed from, so that concurrent reclaimers pick different
// groups, and put back with its new excess.
#include <tovix/kernel.h>
#include <tovix/memcontrol.h>
#include <tovix/mm.h>
#include <tovix/slab.h>

#include "memcontrol_internal.h"

extern "C" {
struct mem_cgroup_tree soft_limit_tree;
}

namespace {

struct mem_cgroup_tree_per_zone *soft_limit_tree_node_zone(int nid, int zid)
{
    return &soft_limit_tree.rb_tree_per_node[nid]->rb_tree_per_zone[zid];
}

struct mem_cgroup_tree_per_zone *soft_limit_tree_from_page(struct page *page)
{
    return soft_limit_tree_node_zone(0, (int)page_zonenum(page));
}

void __mem_cgroup_insert_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz,
                                  unsigned long long new_usage_in_excess)
{
    if (mz->on_tree)
        return;
    mz->usage_in_excess = new_usage_in_excess;
    if (!mz->usage_in_excess)
        return;
    struct rb_node **p = &mctz->rb_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct mem_cgroup_per_zone *mz_node = rb_entry(parent, struct mem_cgroup_per_zone, tree_node);
        // Equal excesses go right: every group over by the same amount stays reachable.
        if (mz->usage_in_excess < mz_node->usage_in_excess)
            p = &(*p)->rb_left;
        else
            p = &(*p)->rb_right;
    }
    rb_link_node(&mz->tree_node, parent, p);
    rb_insert_color(&mz->tree_node, &mctz->rb_root);
    mz->on_tree = true;
}

void __mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz)
{
    if (!mz->on_tree)
        return;
    rb_erase(&mz->tree_node, &mctz->rb_root);
    mz->on_tree = false;
}

void mem_cgroup_remove_exceeded(struct mem_cgroup_per_zone *mz, struct mem_cgroup_tree_per_zone *mctz)
{
    unsigned long flags;
    spin_lock_irqsave(&mctz->lock, flags);
    __mem_cgroup_remove_exceeded(mz, mctz);
    spin_unlock_irqrestore(&mctz->lock, flags);
}

struct mem_cgroup_per_zone *__mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
    struct mem_cgroup_per_zone *mz;
    for (;;) {
        struct rb_node *rightmost = rb_last(&mctz->rb_root);
        if (!rightmost)
            return nullptr;
        mz = rb_entry(rightmost, struct mem_cgroup_per_zone, tree_node);
        // Whoever puts it back puts it where its new excess belongs.
        __mem_cgroup_remove_exceeded(mz, mctz);
        if (!res_counter_soft_limit_excess(&mz->memcg->res) || !css_tryget(&mz->memcg->css))
            continue;
        return mz;
    }
}

struct mem_cgroup_per_zone *mem_cgroup_largest_soft_limit_node(struct mem_cgroup_tree_per_zone *mctz)
{
    unsigned long flags;
    spin_lock_irqsave(&mctz->lock, flags);
    struct mem_cgroup_per_zone *mz = __mem_cgroup_largest_soft_limit_node(mctz);
    spin_unlock_irqrestore(&mctz->lock, flags);
    return mz;
}

unsigned long mem_cgroup_soft_reclaim(struct mem_cgroup *root_memcg, struct zone *zone, gfp_t gfp_mask,
                                      unsigned long *total_scanned)
{
    struct mem_cgroup *victim = nullptr;
    unsigned long total = 0;
    int loop = 0;
    struct mem_cgroup_reclaim_cookie reclaim = {zone, 0, 0};
    unsigned long excess = (unsigned long)(res_counter_soft_limit_excess(&root_memcg->res) >> PAGE_SHIFT);

    for (;;) {
        victim = mem_cgroup_iter(root_memcg, victim, &reclaim);
        if (!victim) {
            loop++;
            if (loop >= 2) {
                // Nothing reclaimable in the whole subtree: give up.
                if (!total)
                    break;
                if (total >= (excess >> 2) || loop > MEM_CGROUP_MAX_RECLAIM_LOOPS)
                    break;
            }
            continue;
        }
        if (!mem_cgroup_reclaimable(victim, false))
            continue;
        unsigned long nr_scanned = 0;
        total += mem_cgroup_shrink_node_zone(victim, gfp_mask, false, zone, &nr_scanned);
        *total_scanned += nr_scanned;
        if (!res_counter_soft_limit_excess(&root_memcg->res))
            break;
    }
    mem_cgroup_iter_break(root_memcg, victim);
    return total;
}

} // namespace

extern "C" {

void memcg_soft_limit_tree_init(void)
{
    for (int node = 0; node < MAX_NUMNODES; node++) {
        auto *rtpn =
            static_cast<struct mem_cgroup_tree_per_node *>(kzalloc(sizeof(struct mem_cgroup_tree_per_node), GFP_KERNEL_CTX));
        BUG_ON(!rtpn);
        soft_limit_tree.rb_tree_per_node[node] = rtpn;
        for (int zone = 0; zone < MAX_NR_ZONES; zone++) {
            struct mem_cgroup_tree_per_zone *rtpz = &rtpn->rb_tree_per_zone[zone];
            rtpz->rb_root = RB_ROOT;
            spin_lock_init(&rtpz->lock);
        }
    }
}

void mem_cgroup_update_tree(struct mem_cgroup *memcg, struct page *page)
{
    struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_from_page(page);
    // Every ancestor's excess changed with this group's usage.
    for (; memcg; memcg = parent_mem_cgroup(memcg)) {
        struct mem_cgroup_per_zone *mz = page_cgroup_zoneinfo(memcg, page);
        unsigned long long excess = res_counter_soft_limit_excess(&memcg->res);
        if (excess || mz->on_tree) {
            unsigned long flags;
            spin_lock_irqsave(&mctz->lock, flags);
            if (mz->on_tree)
                __mem_cgroup_remove_exceeded(mz, mctz);
            __mem_cgroup_insert_exceeded(mz, mctz, excess);
            spin_unlock_irqrestore(&mctz->lock, flags);
        }
    }
}

void mem_cgroup_remove_from_trees(struct mem_cgroup *memcg)
{
    if (!soft_limit_tree.rb_tree_per_node[0])
        return;
    for (int node = 0; node < MAX_NUMNODES; node++)
        for (int zone = 0; zone < MAX_NR_ZONES; zone++)
            mem_cgroup_remove_exceeded(mem_cgroup_zoneinfo(memcg, node, zone), soft_limit_tree_node_zone(node, zone));
}

unsigned long mem_cgroup_soft_limit_reclaim(struct zone *zone, int order, gfp_t gfp_mask,
                                            unsigned long *total_scanned)
{
    if (order > 0 || mem_cgroup_disabled() || !soft_limit_tree.rb_tree_per_node[0])
        return 0;
    struct mem_cgroup_tree_per_zone *mctz = soft_limit_tree_node_zone(0, (int)zone_idx(zone));
    struct mem_cgroup_per_zone *mz, *next_mz = nullptr;
    unsigned long nr_reclaimed = 0;
    int loop = 0;
    do {
        mz = next_mz ? next_mz : mem_cgroup_largest_soft_limit_node(mctz);
        next_mz = nullptr;
        if (!mz)
            break;
        unsigned long nr_scanned = 0;
        unsigned long reclaimed = mem_cgroup_soft_reclaim(mz->memcg, zone, gfp_mask, &nr_scanned);
        nr_reclaimed += reclaimed;
        *total_scanned += nr_scanned;
        unsigned long flags;
        spin_lock_irqsave(&mctz->lock, flags);
        // Nothing came from this group: try the next one in this call.
        if (!reclaimed) {
            do {
                next_mz = __mem_cgroup_largest_soft_limit_node(mctz);
                if (next_mz == mz)
                    css_put(&next_mz->memcg->css);
                else
                    break;
            } while (true);
        }
        __mem_cgroup_remove_exceeded(mz, mctz);
        __mem_cgroup_insert_exceeded(mz, mctz, res_counter_soft_limit_excess(&mz->memcg->res));
        spin_unlock_irqrestore(&mctz->lock, flags);
        css_put(&mz->memcg->css);
        loop++;
        if (!nr_reclaimed && (!next_mz || loop > MEM_CGROUP_MAX_SOFT_LIMIT_RECLAIM_LOOPS))
            break;
    } while (!nr_reclaimed);
    // The candidate picked for a round that did not come was taken off the
    // tree: put it back, or it would stay hidden from soft-limit reclaim
    // until its group's next tree update (which an idle group never has).
    if (next_mz) {
        unsigned long flags;
        spin_lock_irqsave(&mctz->lock, flags);
        __mem_cgroup_insert_exceeded(next_mz, mctz, res_counter_soft_limit_excess(&next_mz->memcg->res));
        spin_unlock_irqrestore(&mctz->lock, flags);
        css_put(&next_mz->memcg->css);
    }
    return nr_reclaimed;
}

} // extern "C"
