// Neighbour tables: the protocol-neutral engine that maps a next hop's
// protocol address on a device to its link-layer address and keeps that
// mapping's reachability state.  A protocol (ARP for IPv4) supplies a
// static `neigh_table` and its `neigh_ops`; the engine owns entries, the
// hash with growth, garbage collection, the state machine and its
// timers, the queue of packets waiting for resolution, the output
// functions, per-device parameters with their sysctls, proxy entries
// and the delayed proxy queue.
//
// Locking: the hash and the parameter and proxy lists change under the
// table's `lock` held for writing with bottom halves off; lookups and
// output run under RCU-bh without it.  Table lock before entry lock.
// An entry's state, queue, timer and probe count change under its own
// `lock`, released around solicit, error_report and re-sends.  `ha` is
// read under `ha_lock`, the cached header under `hh.hh_lock`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitmap.h>
#include <tovix/compiler.h>
#include <tovix/dst.h>
#include <tovix/jiffies.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/seq_file_net.h>
#include <tovix/seqlock.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/neighbour.h>

struct net;
struct seq_file;
struct ctl_table;
struct ctl_table_header;
struct neighbour;
struct neigh_table;

// ---- states

constexpr u8 NUD_IN_TIMER = NUD_INCOMPLETE | NUD_REACHABLE | NUD_DELAY | NUD_PROBE;
constexpr u8 NUD_VALID = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE | NUD_PROBE | NUD_STALE | NUD_DELAY;
constexpr u8 NUD_CONNECTED = NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE;

// `flags` of an entry and `ndm_flags`.
constexpr u8 NTF_ROUTER_FLAG = NTF_ROUTER;

// neigh_update flags.
constexpr u32 NEIGH_UPDATE_F_OVERRIDE = 0x00000001;
constexpr u32 NEIGH_UPDATE_F_WEAK_OVERRIDE = 0x00000002;
constexpr u32 NEIGH_UPDATE_F_OVERRIDE_ISROUTER = 0x00000004;
constexpr u32 NEIGH_UPDATE_F_ISROUTER = 0x40000000;
constexpr u32 NEIGH_UPDATE_F_ADMIN = 0x80000000;

// ---- parameters

enum {
    NEIGH_VAR_MCAST_PROBES,
    NEIGH_VAR_UCAST_PROBES,
    NEIGH_VAR_APP_PROBES,
    NEIGH_VAR_RETRANS_TIME,
    NEIGH_VAR_BASE_REACHABLE_TIME,
    NEIGH_VAR_DELAY_PROBE_TIME,
    NEIGH_VAR_GC_STALETIME,
    NEIGH_VAR_QUEUE_LEN_BYTES,
    NEIGH_VAR_PROXY_QLEN,
    NEIGH_VAR_ANYCAST_DELAY,
    NEIGH_VAR_PROXY_DELAY,
    NEIGH_VAR_LOCKTIME,
#define NEIGH_VAR_DATA_MAX (NEIGH_VAR_LOCKTIME + 1)
    // Sysctl-only views of the values above and of the table itself.
    NEIGH_VAR_QUEUE_LEN,
    NEIGH_VAR_RETRANS_TIME_MS,
    NEIGH_VAR_BASE_REACHABLE_TIME_MS,
    NEIGH_VAR_GC_INTERVAL,
    NEIGH_VAR_GC_THRESH1,
    NEIGH_VAR_GC_THRESH2,
    NEIGH_VAR_GC_THRESH3,
    NEIGH_VAR_MAX
};

// The true size of one full Ethernet frame buffer: the unit of "unres_qlen".
constexpr int SKB_TRUESIZE_ETH_FRAME = 1898;

struct neigh_parms {
    struct net *net;
    struct net_device *dev;
    struct neigh_parms *next;
    int (*neigh_setup)(struct neighbour *n);
    void (*neigh_cleanup)(struct neighbour *n);
    struct neigh_table *tbl;
    struct ctl_table_header *sysctl_table;
    int dead;
    atomic_t refcnt;
    struct callback_head callback_head;
    int reachable_time;
    int data[NEIGH_VAR_DATA_MAX];
    bitmap_word data_state[BITS_TO_LONGS(NEIGH_VAR_DATA_MAX)];
};

#define NEIGH_VAR(p, attr) ((p)->data[NEIGH_VAR_##attr])
#define NEIGH_VAR_PTR(p, attr) (&((p)->data[NEIGH_VAR_##attr]))

static inline void neigh_var_set(struct neigh_parms *p, int index, int val)
{
    set_bit(index, p->data_state);
    p->data[index] = val;
}
#define NEIGH_VAR_SET(p, attr, val) neigh_var_set(p, NEIGH_VAR_##attr, val)

// Every value of a set counts as unwritten: later writes to the defaults
// flow into it.
static inline void neigh_parms_data_state_cleanall(struct neigh_parms *p)
{
    bitmap_zero(p->data_state, NEIGH_VAR_DATA_MAX);
}

// ---- statistics

struct neigh_statistics {
    unsigned long allocs;
    unsigned long destroys;
    unsigned long hash_grows;
    unsigned long res_failed;
    unsigned long lookups;
    unsigned long hits;
    unsigned long rcv_probes_mcast;
    unsigned long rcv_probes_ucast;
    unsigned long periodic_gc_runs;
    unsigned long forced_gc_runs;
    unsigned long unres_discards;
};

#define NEIGH_CACHE_STAT_INC(tbl, field) (per_cpu_ptr((tbl)->stats, (unsigned int)raw_smp_processor_id())->field++)

// ---- entries

// Cached link-layer header, right-aligned to a 16-byte boundary at the
// end of `hh_data`.
constexpr unsigned int HH_DATA_MOD = 16;
constexpr unsigned int HH_DATA_OFF(unsigned int len) { return HH_DATA_MOD - (((len) - 1) & (HH_DATA_MOD - 1)) - 1; }
constexpr unsigned int HH_DATA_ALIGN(unsigned int len) { return ((len) + (HH_DATA_MOD - 1)) & ~(HH_DATA_MOD - 1); }

struct hh_cache {
    u16 hh_len;
    u16 __pad;
    seqlock_t hh_lock;
#define HH_DATA_BYTES 128
    unsigned long hh_data[HH_DATA_BYTES / sizeof(unsigned long)];
};

constexpr unsigned int MAX_ADDR_LEN_NEIGH = 32;

struct neigh_ops {
    int family;
    void (*solicit)(struct neighbour *n, struct sk_buff *skb);
    void (*error_report)(struct neighbour *n, struct sk_buff *skb);
    int (*output)(struct neighbour *n, struct sk_buff *skb);
    int (*connected_output)(struct neighbour *n, struct sk_buff *skb);
};

struct neighbour {
    struct neighbour *next;
    struct neigh_table *tbl;
    struct neigh_parms *parms;
    unsigned long confirmed;
    unsigned long updated;
    rwlock_t lock;
    atomic_t refcnt;
    struct sk_buff_head arp_queue;
    unsigned int arp_queue_len_bytes;
    struct timer_list timer;
    unsigned long used;
    atomic_t probes;
    u8 flags;
    u8 nud_state;
    u8 type;
    u8 dead;
    seqlock_t ha_lock;
    unsigned char ha[MAX_ADDR_LEN_NEIGH];
    struct hh_cache hh;
    int (*output)(struct neighbour *n, struct sk_buff *skb);
    const struct neigh_ops *ops;
    struct callback_head rcu;
    struct net_device *dev;
    u8 primary_key[0];
};

// A proxy entry: an address this host answers for.
struct pneigh_entry {
    struct pneigh_entry *next;
    struct net *net;
    struct net_device *dev;
    u8 flags;
    u8 key[0];
};

constexpr int PNEIGH_HASHMASK = 0xF;

struct neigh_hash_table {
    struct neighbour **hash_buckets;
    unsigned int hash_shift;
    u32 hash_rnd[4];
    struct callback_head rcu;
};

struct neigh_table {
    struct neigh_table *next;
    int family;
    int entry_size;
    int key_len;
    u32 (*hash)(const void *pkey, const struct net_device *dev, u32 *hash_rnd);
    int (*constructor)(struct neighbour *n);
    int (*pconstructor)(struct pneigh_entry *n);
    void (*pdestructor)(struct pneigh_entry *n);
    void (*proxy_redo)(struct sk_buff *skb);
    const char *id;
    struct neigh_parms parms;
    int gc_interval;
    int gc_thresh1;
    int gc_thresh2;
    int gc_thresh3;
    unsigned long last_flush;
    struct delayed_work gc_work;
    struct timer_list proxy_timer;
    struct sk_buff_head proxy_queue;
    atomic_t entries;
    rwlock_t lock;
    unsigned long last_rand;
    struct neigh_statistics *stats;
    struct neigh_hash_table *nht;
    struct pneigh_entry **phash_buckets;
};

// The control block of a packet on a proxy queue or on its way into ARP.
struct neighbour_cb {
    unsigned long sched_next;
    unsigned int flags;
};
constexpr unsigned int LOCALLY_ENQUEUED = 0x1;
#define NEIGH_CB(skb) ((struct neighbour_cb *)(skb)->cb)
static_assert(sizeof(struct neighbour_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline void *neighbour_priv(const struct neighbour *n) { return (char *)n + n->tbl->entry_size; }

// ---- the engine

extern "C" {

void neigh_table_init(struct neigh_table *tbl);
int neigh_table_clear(struct neigh_table *tbl);
struct neighbour *neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev);
struct neighbour *neigh_lookup_nodev(struct neigh_table *tbl, struct net *net, const void *pkey);
struct neighbour *__neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev, bool want_ref);
void neigh_destroy(struct neighbour *neigh);
int __neigh_event_send(struct neighbour *neigh, struct sk_buff *skb);
int neigh_update(struct neighbour *neigh, const u8 *lladdr, u8 new_state, u32 flags);
void __neigh_set_probe_once(struct neighbour *neigh);
void neigh_changeaddr(struct neigh_table *tbl, struct net_device *dev);
int neigh_ifdown(struct neigh_table *tbl, struct net_device *dev);
int neigh_resolve_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_connected_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_compat_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_direct_output(struct neighbour *neigh, struct sk_buff *skb);
int neigh_blackhole(struct neighbour *neigh, struct sk_buff *skb);
struct neighbour *neigh_event_ns(struct neigh_table *tbl, u8 *lladdr, void *saddr, struct net_device *dev);
unsigned long neigh_rand_reach_time(unsigned long base);
void neigh_for_each(struct neigh_table *tbl, void (*cb)(struct neighbour *, void *), void *cookie);
void __neigh_for_each_release(struct neigh_table *tbl, int (*cb)(struct neighbour *));
// Sends through the cached header when it is filled, else through `output`.
int neigh_hh_output_slow(struct neighbour *n, struct sk_buff *skb);

// Parameters, sysctls, proxy entries and the proxy queue.
struct neigh_parms *neigh_parms_alloc(struct net_device *dev, struct neigh_table *tbl);
void neigh_parms_release(struct neigh_table *tbl, struct neigh_parms *parms);
void neigh_parms_destroy(struct neigh_parms *parms);
int neigh_sysctl_register(struct net_device *dev, struct neigh_parms *p, proc_handler *handler);
void neigh_sysctl_unregister(struct neigh_parms *p);
int neigh_proc_dointvec(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int neigh_proc_dointvec_ms_jiffies(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                   loff_t *ppos);
struct pneigh_entry *pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                   struct net_device *dev, int creat);
struct pneigh_entry *__pneigh_lookup(struct neigh_table *tbl, struct net *net, const void *key,
                                     struct net_device *dev);
int pneigh_delete(struct neigh_table *tbl, struct net *net, const void *key, struct net_device *dev);
// Frees every proxy entry of `net` (its exit).
void pneigh_net_flush(struct neigh_table *tbl, struct net *net);
void pneigh_enqueue(struct neigh_table *tbl, struct neigh_parms *p, struct sk_buff *skb);

// The registered tables, newest first; walked under the list's read lock.
struct neigh_table *neigh_table_first(void);
void neigh_tables_read_lock(void);
void neigh_tables_read_unlock(void);
// /proc/net/stat/<id> of a table.
bool neigh_stat_proc_create(struct neigh_table *tbl);
void neigh_stat_proc_remove(struct neigh_table *tbl);

// Messages and listings.
void __neigh_notify(struct neighbour *n, int type, int flags);
void neigh_app_ns(struct neighbour *n);
// The table of `family`, or NULL.
struct neigh_table *neigh_find_table(int family);
// Fills one RTM_NEWNEIGH/RTM_DELNEIGH message for `n`.
int neigh_fill_info(struct sk_buff *skb, struct neighbour *n, u32 pid, u32 seq, int type, unsigned int flags);

} // extern "C"

// ---- sequence-file iteration for protocol listings

constexpr unsigned int NEIGH_SEQ_NEIGH_ONLY = 0x00000001;
constexpr unsigned int NEIGH_SEQ_IS_PNEIGH = 0x00000002;
constexpr unsigned int NEIGH_SEQ_SKIP_NOARP = 0x00000004;

struct neigh_seq_state {
    struct seq_net_private p;
    struct neigh_table *tbl;
    struct neigh_hash_table *nht;
    void *(*neigh_sub_iter)(struct neigh_seq_state *state, struct neighbour *n, loff_t *pos);
    unsigned int bucket;
    unsigned int flags;
};

extern "C" {
void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int flags);
void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void neigh_seq_stop(struct seq_file *seq, void *v);
} // extern "C"

// ---- references and the fast paths

static inline void neigh_hold(struct neighbour *n) { atomic_inc(&n->refcnt); }

static inline void neigh_release(struct neighbour *n)
{
    if (atomic_dec_and_test(&n->refcnt))
        neigh_destroy(n);
}

static inline struct neighbour *neigh_clone(struct neighbour *n)
{
    if (n)
        neigh_hold(n);
    return n;
}

static inline void neigh_parms_put(struct neigh_parms *p)
{
    if (atomic_dec_and_test(&p->refcnt))
        neigh_parms_destroy(p);
}

static inline struct neigh_parms *neigh_parms_clone(struct neigh_parms *p)
{
    atomic_inc(&p->refcnt);
    return p;
}

static inline struct neighbour *neigh_create(struct neigh_table *tbl, const void *pkey, struct net_device *dev)
{
    return __neigh_create(tbl, pkey, dev, true);
}

// Marks the entry used and starts resolution when it is needed: 0 when
// the caller may transmit now, 1 when the packet was queued or dropped.
static inline int neigh_event_send(struct neighbour *neigh, struct sk_buff *skb)
{
    unsigned long now = jiffies;
    if (neigh->used != now)
        neigh->used = now;
    if (!(neigh->nud_state & (NUD_CONNECTED | NUD_DELAY | NUD_PROBE)))
        return __neigh_event_send(neigh, skb);
    return 0;
}

// An upper layer saw the peer answer: the entry counts as confirmed now.
static inline void neigh_confirm(struct neighbour *n)
{
    if (n)
        n->confirmed = jiffies;
}

static inline int neigh_hh_output(const struct hh_cache *hh, struct sk_buff *skb)
{
    unsigned int seq;
    unsigned int hh_len;
    do {
        seq = read_seqbegin(&hh->hh_lock);
        hh_len = hh->hh_len;
        if (likely(hh_len <= HH_DATA_MOD)) {
            memcpy(skb->data - HH_DATA_MOD, hh->hh_data, HH_DATA_MOD);
        } else {
            unsigned int hh_alen = HH_DATA_ALIGN(hh_len);
            memcpy(skb->data - hh_alen, hh->hh_data, hh_alen);
        }
    } while (read_seqretry(&hh->hh_lock, seq));
    skb_push(skb, hh_len);
    return dev_queue_xmit(skb);
}

// The output step of the IPv4 and IPv6 paths: a pending confirmation on
// the route stamps the entry; a connected entry with a cached header
// copies it, anything else goes through `output`.
static inline int dst_neigh_output(struct dst_entry *dst, struct neighbour *n, struct sk_buff *skb)
{
    if (dst->pending_confirm) {
        unsigned long now = jiffies;
        dst->pending_confirm = 0;
        if (n->confirmed != now)
            n->confirmed = now;
    }
    const struct hh_cache *hh = &n->hh;
    if ((n->nud_state & NUD_CONNECTED) && hh->hh_len)
        return neigh_hh_output(hh, skb);
    return n->output(n, skb);
}

// Copies the entry's link-layer address consistently.
static inline void neigh_ha_snapshot(char *dst, const struct neighbour *n, const struct net_device *dev)
{
    unsigned int seq;
    do {
        seq = read_seqbegin(&n->ha_lock);
        memcpy(dst, n->ha, dev->addr_len);
    } while (read_seqretry(&n->ha_lock, seq));
}

static inline struct neighbour *__neigh_lookup(struct neigh_table *tbl, const void *pkey, struct net_device *dev,
                                               int creat)
{
    struct neighbour *n = neigh_lookup(tbl, pkey, dev);
    if (n || !creat)
        return n;
    n = neigh_create(tbl, pkey, dev);
    return IS_ERR(n) ? nullptr : n;
}

static inline struct neighbour *__neigh_lookup_errno(struct neigh_table *tbl, const void *pkey,
                                                     struct net_device *dev)
{
    struct neighbour *n = neigh_lookup(tbl, pkey, dev);
    if (n)
        return n;
    return neigh_create(tbl, pkey, dev);
}

// Bucket of a key in a hash of `nht`'s size: the top bits of the hash.
static inline u32 neigh_bucket(const struct neigh_hash_table *nht, u32 hash_val)
{
    return hash_val >> (32 - nht->hash_shift);
}
