// The flow cache: per namespace and per processor, the result of an
// expensive lookup keyed by a flow key, its family and a direction.  The
// cache stores an opaque object that carries its own operations and asks
// a caller-supplied resolver on a miss or when the object has gone stale.
//
// Invalidation is a generation bump (`flow_cache_genid` of the namespace):
// every entry resolved under an older generation is re-resolved at its
// next use and removed by the next shrink or flush.
//
// Each processor touches only its own table, with bottom halves off; a
// flush runs each processor's tasklet and waits for all of them.
// Entries and their objects are freed by a work item, never in the
// packet path.
#pragma once

#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/flow.h>
#include <tovix/interrupt.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct net;

struct flow_cache_ops;

// Embedded in every object the cache may hold.
struct flow_cache_object {
    const struct flow_cache_ops *ops;
};

struct flow_cache_ops {
    // The object with a new reference for the caller, or NULL when it is
    // no longer usable.
    struct flow_cache_object *(*get)(struct flow_cache_object *flo);
    // Non-zero while the object is still usable.
    int (*check)(struct flow_cache_object *flo);
    // Drops the reference the cache holds.
    void (*delete_)(struct flow_cache_object *flo);
};

// The resolver: gets the entry's previous object (owns it from then on)
// and returns a new object carrying two references (the cache's and the
// caller's), NULL, or an error pointer.
typedef struct flow_cache_object *(*flow_resolve_t)(struct net *net, const struct flowi *key, u16 family,
                                                     u8 dir, struct flow_cache_object *oldobj, void *ctx);

struct flow_cache_entry {
    union {
        struct hlist_node hlist;
        struct list_head gc_list;
    } u;
    struct net *net;
    u16 family;
    u8 dir;
    u32 genid;
    struct flowi key;
    struct flow_cache_object *object; // NULL: a cached negative answer
};

struct flow_cache_percpu {
    struct hlist_head *hash_table;
    int hash_count;
    u32 hash_rnd;
    int hash_rnd_recalc; // draw a new seed before the next lookup
    struct tasklet_struct flush_tasklet;
};

struct flow_flush_info {
    struct flow_cache *cache;
    atomic_t cpuleft;
    struct completion completion;
};

struct flow_cache {
    u32 hash_shift;
    struct flow_cache_percpu *percpu; // one per possible processor
    struct notifier_block hotcpu_notifier;
    int low_watermark;
    int high_watermark;
    struct timer_list rnd_timer;
};

constexpr u32 FLOW_HASH_SHIFT = 10;
constexpr unsigned long FLOW_RESEED_PERIOD = 150000; // jiffies: 10 minutes

extern "C" {

// The cached (held) object, NULL, or an error pointer.
struct flow_cache_object *flow_cache_lookup(struct net *net, const struct flowi *key, u16 family, u8 dir,
                                            flow_resolve_t resolver, void *ctx);
// Removes every stale entry on every online processor; may sleep.
void flow_cache_flush(struct net *net);
// Queues flow_cache_flush(net) on the system work queue.
void flow_cache_flush_deferred(struct net *net);
// Per-namespace set-up (0 or -ENOMEM) and tear-down.
int flow_cache_init(struct net *net);
void flow_cache_fini(struct net *net);

// Key size in 32-bit words of a family (0: never cached).
size_t flow_key_size(u16 family);
// The chain index of a key on a processor seeded with `rnd`.
unsigned int flow_hash_code(u32 rnd, const struct flowi *key, size_t keysize, u32 hash_shift);

// The entries cached on one processor's table (for the tests).
int flow_cache_percpu_count(struct net *net, int cpu);
// Re-seeding as the timer does it: every processor empties its table and
// draws a new seed at its next lookup.
void flow_cache_force_reseed(struct net *net);

} // extern "C"
