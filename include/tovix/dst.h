// Destination cache entries: a cached routing decision that packets and
// sockets share.  Protocols put a `dst_entry` at the start of their own
// route records and give each family a `dst_ops` table.
//
// Lifetime: `__refcnt` counts holders.  A protocol that drops an entry
// from its tables frees it with dst_free: destroyed at once when nobody
// holds it, otherwise marked dead (`obsolete` 2) and pushed on the
// garbage list, which the collection work walks until the last holder
// is gone.  Entries flagged DST_NOCACHE skip the list and are destroyed
// a grace period after their count reaches 0.
//
// Metrics: `_metrics` points at RTAX_MAX u32 values with flag bits in
// its low bits; a read-only block is shared and copied before the first
// write (dst_metrics_write_ptr), the swap done by compare-and-exchange
// so concurrent writers keep exactly one copy.
//
// Lock order: dst_gc_mutex, then the garbage lock (bottom halves off).
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/jiffies.h>
#include <tovix/percpu_counter.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct net_device;
struct sock;
struct neighbour;
struct kmem_cache;
struct xfrm_state;
struct notifier_block;

// Route metrics; slot n - 1 of the block holds metric n.
enum {
    RTAX_UNSPEC,
    RTAX_LOCK,
    RTAX_MTU,
    RTAX_WINDOW,
    RTAX_RTT,
    RTAX_RTTVAR,
    RTAX_SSTHRESH,
    RTAX_CWND,
    RTAX_ADVMSS,
    RTAX_REORDERING,
    RTAX_HOPLIMIT,
    RTAX_INITCWND,
    RTAX_FEATURES,
    RTAX_RTO_MIN,
    RTAX_INITRWND,
    RTAX_QUICKACK,
    __RTAX_MAX
};
constexpr int RTAX_MAX = __RTAX_MAX - 1;

// `flags`
constexpr u16 DST_HOST = 0x0001;
constexpr u16 DST_NOXFRM = 0x0002;
constexpr u16 DST_NOPOLICY = 0x0004;
constexpr u16 DST_NOHASH = 0x0008;
constexpr u16 DST_NOCACHE = 0x0010;
constexpr u16 DST_NOCOUNT = 0x0020;
constexpr u16 DST_NOPEER = 0x0040;
constexpr u16 DST_FAKE_RTABLE = 0x0080;
constexpr u16 DST_XFRM_TUNNEL = 0x0100;
constexpr u16 DST_XFRM_QUEUE = 0x0200;

// `obsolete`
constexpr short DST_OBSOLETE_NONE = 0;
constexpr short DST_OBSOLETE_DEAD = 2;
constexpr short DST_OBSOLETE_FORCE_CHK = -1;
constexpr short DST_OBSOLETE_KILL = -2;

// Low bits of `_metrics`.
constexpr unsigned long DST_METRICS_READ_ONLY = 0x1UL;
constexpr unsigned long DST_METRICS_FLAGS = 0x3UL;

struct dst_entry;

struct dst_ops {
    unsigned short family;
    __be16 protocol;
    unsigned int gc_thresh;

    int (*gc)(struct dst_ops *ops);
    struct dst_entry *(*check)(struct dst_entry *dst, __u32 cookie);
    unsigned int (*default_advmss)(const struct dst_entry *dst);
    unsigned int (*mtu)(const struct dst_entry *dst);
    u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
    void (*destroy)(struct dst_entry *dst);
    void (*ifdown)(struct dst_entry *dst, struct net_device *dev, int how);
    struct dst_entry *(*negative_advice)(struct dst_entry *dst);
    void (*link_failure)(struct sk_buff *skb);
    void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu);
    void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
    int (*local_out)(struct sk_buff *skb);
    struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

    struct kmem_cache *kmem_cachep;

    struct percpu_counter pcpuc_entries;
};

struct dst_entry {
    struct callback_head callback_head;
    struct dst_entry *child;
    struct net_device *dev;
    struct dst_ops *ops;
    unsigned long _metrics;
    unsigned long expires;
    struct dst_entry *path;
    struct dst_entry *from;
    struct xfrm_state *xfrm;
    int (*input)(struct sk_buff *skb);
    int (*output)(struct sock *sk, struct sk_buff *skb);

    unsigned short flags;
    unsigned short pending_confirm;
    short error;
    short obsolete;
    unsigned short header_len;
    unsigned short trailer_len;
    __u32 tclassid;

    atomic_t __refcnt;
    int __use;
    unsigned long lastuse;
    // The garbage lists link through `next`; protocols chain their own
    // records through the same word.
    union {
        struct dst_entry *next;
        void *rt_next;
        void *rt6_next;
        void *dn_next;
    };
};

extern "C" {

extern const u32 dst_default_metrics[RTAX_MAX];

void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete,
                unsigned short flags);
void __dst_free(struct dst_entry *dst);
struct dst_entry *dst_destroy(struct dst_entry *dst);
void dst_release(struct dst_entry *dst);

u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);

void __skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst, bool force);

int dst_discard(struct sk_buff *skb);
int dst_discard_sk(struct sock *sk, struct sk_buff *skb);

// The collection state, visible for the device notifier's callers and
// the tests that watch the interval back off.
struct dst_garbage_state {
    spinlock_t lock;
    struct dst_entry *list; // newest first
    unsigned long timer_inc;
    unsigned long timer_expires;
};
extern struct dst_garbage_state dst_garbage;
extern struct delayed_work dst_gc_work;
void dst_gc_task(struct work_struct *work);

} // extern "C"

// Collection intervals in ticks: 0.1 s, 0.5 s, 120 s.
constexpr unsigned long DST_GC_MIN = HZ / 10;
constexpr unsigned long DST_GC_INC = HZ / 2;
constexpr unsigned long DST_GC_MAX = 120 * HZ;

// ---- references

static inline void dst_hold(struct dst_entry *dst) { atomic_inc(&dst->__refcnt); }

static inline void dst_use(struct dst_entry *dst, unsigned long time)
{
    dst_hold(dst);
    dst->__use++;
    dst->lastuse = time;
}

static inline void dst_use_noref(struct dst_entry *dst, unsigned long time)
{
    dst->__use++;
    dst->lastuse = time;
}

static inline struct dst_entry *dst_clone(struct dst_entry *dst)
{
    if (dst)
        dst_hold(dst);
    return dst;
}

// A protocol removing an entry from its tables: destroyed at once when
// nobody holds it, otherwise left to the collection work.
static inline void dst_free(struct dst_entry *dst)
{
    if (dst->obsolete > 0)
        return;
    if (!atomic_read(&dst->__refcnt)) {
        dst = dst_destroy(dst);
        if (!dst)
            return;
    }
    __dst_free(dst);
}

// ---- the family's entry counter

static inline int dst_entries_init(struct dst_ops *ops) { return percpu_counter_init(&ops->pcpuc_entries, 0); }
static inline void dst_entries_destroy(struct dst_ops *ops) { percpu_counter_destroy(&ops->pcpuc_entries); }

static inline int dst_entries_get_fast(struct dst_ops *ops)
{
    s64 v = percpu_counter_read(&ops->pcpuc_entries);
    return v > 0 ? (int)v : 0;
}

static inline int dst_entries_get_slow(struct dst_ops *ops)
{
    s64 v = __percpu_counter_sum(&ops->pcpuc_entries);
    return v > 0 ? (int)v : 0;
}

static inline void dst_entries_add(struct dst_ops *ops, int val) { percpu_counter_add(&ops->pcpuc_entries, val); }

// ---- metrics

static inline u32 *dst_metrics_block(unsigned long word) { return (u32 *)(word & ~DST_METRICS_FLAGS); }

static inline u32 *dst_metrics_ptr(const struct dst_entry *dst)
{
    return dst_metrics_block(__atomic_load_n(&dst->_metrics, __ATOMIC_ACQUIRE));
}

static inline bool dst_metrics_read_only(const struct dst_entry *dst)
{
    return __atomic_load_n(&dst->_metrics, __ATOMIC_ACQUIRE) & DST_METRICS_READ_ONLY;
}

// NULL when the block is shared and no writable copy could be made: the
// caller skips its write.
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
    unsigned long p = __atomic_load_n(&dst->_metrics, __ATOMIC_ACQUIRE);
    if (p & DST_METRICS_READ_ONLY)
        return dst->ops->cow_metrics(dst, p);
    return dst_metrics_block(p);
}

static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src_metrics, bool read_only)
{
    __atomic_store_n(&dst->_metrics, (unsigned long)src_metrics | (read_only ? DST_METRICS_READ_ONLY : 0),
                     __ATOMIC_RELEASE);
}

static inline void dst_destroy_metrics_generic(struct dst_entry *dst)
{
    unsigned long val = __atomic_load_n(&dst->_metrics, __ATOMIC_ACQUIRE);
    if (!(val & DST_METRICS_READ_ONLY))
        __dst_destroy_metrics_generic(dst, val);
}

static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
static inline u32 dst_metric(const struct dst_entry *dst, int metric) { return dst_metric_raw(dst, metric); }

static inline void dst_metric_set(struct dst_entry *dst, int metric, u32 val)
{
    u32 *p = dst_metrics_write_ptr(dst);
    if (p)
        p[metric - 1] = val;
}

static inline bool dst_metric_locked(const struct dst_entry *dst, int metric)
{
    return dst_metric(dst, RTAX_LOCK) & (1u << metric);
}

static inline u32 dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

// Bits of the RTAX_FEATURES metric.
constexpr u32 RTAX_FEATURE_ALLFRAG = 0x8; // every packet carries a fragment header (path MTU below the minimum)

static inline bool dst_allfrag(const struct dst_entry *dst)
{
    return (dst_metric(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG) != 0;
}

// ---- packets

// Attaches without a reference; the caller holds the RCU read lock for
// as long as the packet may use it.  A not-cached entry could vanish
// under the packet, so unless `force` it is attached with a reference.
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst) { __skb_dst_set_noref(skb, dst, false); }
static inline void skb_dst_set_noref_force(struct sk_buff *skb, struct dst_entry *dst)
{
    __skb_dst_set_noref(skb, dst, true);
}

static inline int dst_input(struct sk_buff *skb) { return skb_dst(skb)->input(skb); }
static inline int dst_output_sk(struct sock *sk, struct sk_buff *skb) { return skb_dst(skb)->output(sk, skb); }
static inline int dst_output(struct sk_buff *skb) { return dst_output_sk(skb->sk, skb); }

static inline struct dst_entry *dst_check(struct dst_entry *dst, u32 cookie)
{
    if (dst->obsolete)
        dst = dst->ops->check(dst, cookie);
    return dst;
}
