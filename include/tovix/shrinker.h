// Caches that give memory back under pressure register a shrinker: reclaim
// asks how much could go (`count_objects`) and then asks for it in batches
// (`scan_objects`).
#pragma once

#include <tovix/atomic.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/nodemask.h>
#include <tovix/types.h>

struct shrink_control {
    gfp_t gfp_mask;
    unsigned long nr_to_scan;
    nodemask_t nodes_to_scan;
    int nid;
};

// scan_objects: cannot make progress now.
constexpr unsigned long SHRINK_STOP = ~0UL;
constexpr int DEFAULT_SEEKS = 2;
constexpr unsigned long SHRINKER_NUMA_AWARE = 1;

struct shrinker {
    unsigned long (*count_objects)(struct shrinker *, struct shrink_control *sc);
    unsigned long (*scan_objects)(struct shrinker *, struct shrink_control *sc);
    int seeks;
    long batch; // 0: 128
    unsigned long flags;
    struct list_head list;
    atomic_long_t *nr_deferred; // one per node
};

extern "C" {
// ---- mm/shrinker.cpp
// -ENOMEM when the deferred-work array cannot be had.
int register_shrinker(struct shrinker *shrinker);
void unregister_shrinker(struct shrinker *shrinker);
}
