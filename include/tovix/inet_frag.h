// Fragments: the protocol-independent reassembly queue engine, and the
// IPv4 users of it (reassembly, fragmentation, forwarding, datagram connect,
// the IPv4 offload callbacks).
//
// The engine keeps queues of fragments in one hash table shared by every
// namespace (`inet_frags`, one per protocol), accounts their memory per
// namespace (`netns_frags`) against a high and a low threshold, evicts the
// oldest queues first, expires each queue on its own timer and re-keys the
// hash periodically.  The protocol supplies key, hash, match and lifecycle
// callbacks; the engine owns the queues as objects.
//
// References on a queue: one while it is hashed, one while its timer is
// pending, one per caller that found it.  Lock order: `inet_frags.lock`
// (read) -> bucket `chain_lock` -> `netns_frags.lru_lock`; a queue's own
// `lock` is never taken while a bucket lock is held.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/percpu_counter.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct sk_buff;
struct net;
struct net_device;
struct sock;
struct sockaddr;
struct inet_peer;
struct packet_offload;
struct net_offload;

// Per-namespace state of one engine instance.
struct netns_frags {
    int nqueues;               // queues on lru_list
    struct list_head lru_list; // oldest first
    spinlock_t lru_lock;
    struct percpu_counter mem; // bytes charged: queue sizes + fragment truesizes
    int timeout;               // queue lifetime, ticks
    int high_thresh;           // eviction starts above this
    int low_thresh;            // and brings memory down to this
};

// `last_in` flags.
constexpr u8 INET_FRAG_LAST_IN = 0x01;
constexpr u8 INET_FRAG_FIRST_IN = 0x02;
constexpr u8 INET_FRAG_COMPLETE = 0x04; // no longer hashed nor listed

// The head of every protocol's queue object.
struct inet_frag_queue {
    spinlock_t lock; // protects the fragment list
    struct timer_list timer;
    struct list_head lru_list;
    struct hlist_node list;
    atomic_t refcnt;
    struct sk_buff *fragments;
    struct sk_buff *fragments_tail;
    s64 stamp;
    int len;  // total datagram length, once the last fragment came
    int meat; // bytes received
    u8 last_in;
    u16 max_size;
    struct netns_frags *net;
};

constexpr unsigned int INETFRAGS_HASHSZ = 1024;
// A bucket holding more queues than this refuses new ones.
constexpr unsigned int INETFRAGS_MAXDEPTH = 128;

struct inet_frag_bucket {
    struct hlist_head chain;
    spinlock_t chain_lock;
};

struct inet_frags {
    struct inet_frag_bucket hash[INETFRAGS_HASHSZ];
    rwlock_t lock; // readers: lookups, inserts, removals; writer: re-keying
    int secret_interval; // ticks
    struct timer_list secret_timer;
    u32 rnd;
    int qsize;

    unsigned int (*hashfn)(const struct inet_frag_queue *q);
    bool (*match)(const struct inet_frag_queue *q, const void *key);
    void (*constructor)(struct inet_frag_queue *q, const void *key);
    void (*destructor)(struct inet_frag_queue *q);
    void (*skb_free)(struct sk_buff *skb);
    void (*frag_expire)(unsigned long data);
};

// Approximate shared total of a namespace's bytes: cheap, may lag by a
// batch per CPU.
constexpr s32 INET_FRAG_MEM_BATCH = 130000;

extern "C" {
void inet_frags_init(struct inet_frags *f);
void inet_frags_fini(struct inet_frags *f);
int inet_frags_init_net(struct netns_frags *nf);
void inet_frags_exit_net(struct netns_frags *nf, struct inet_frags *f);
// Called with f->lock held for reading; releases it.  A queue with a
// reference, nullptr (no memory) or ERR_PTR(-ENOBUFS) (chain too long).
struct inet_frag_queue *inet_frag_find(struct netns_frags *nf, struct inet_frags *f, void *key,
                                       unsigned int hash);
// The queue lock is held by the caller.
void inet_frag_kill(struct inet_frag_queue *q, struct inet_frags *f);
void inet_frag_destroy(struct inet_frag_queue *q, struct inet_frags *f, int *work);
int inet_frag_evictor(struct netns_frags *nf, struct inet_frags *f, bool force);
void inet_frag_maybe_warn_overflow(struct inet_frag_queue *q, const char *prefix);
// Rebuilding a datagram in its head buffer (the queue lock is held): a
// head that carries a fragment list of its own moves it to an empty
// buffer behind it (0 or -ENOMEM), then the fragments behind the head
// are merged into it or chained on its list, their memory leaving the
// namespace's charge.
int inet_frag_reasm_split(struct inet_frag_queue *q, struct sk_buff *head);
void inet_frag_reasm_join(struct inet_frag_queue *q, struct sk_buff *head);
}

static inline void inet_frag_put(struct inet_frag_queue *q, struct inet_frags *f)
{
    if (atomic_dec_and_test(&q->refcnt))
        inet_frag_destroy(q, f, nullptr);
}

static inline int frag_mem_limit(struct netns_frags *nf) { return (int)percpu_counter_read(&nf->mem); }
static inline void add_frag_mem_limit(struct inet_frag_queue *q, int i)
{
    percpu_counter_add_batch(&q->net->mem, i, INET_FRAG_MEM_BATCH);
}
static inline void sub_frag_mem_limit(struct inet_frag_queue *q, int i)
{
    percpu_counter_add_batch(&q->net->mem, -i, INET_FRAG_MEM_BATCH);
}
static inline void init_frag_mem_limit(struct netns_frags *nf) { percpu_counter_init(&nf->mem, 0); }
static inline int sum_frag_mem_limit(struct netns_frags *nf)
{
    s64 res = percpu_counter_sum_positive(&nf->mem);
    return (int)res;
}

// ---- IPv4 reassembly

// The reassembly users (`ip_defrag_users`) are in <tovix/ip.h>.

// Reassembly defaults.
constexpr int IPFRAG_HIGH_THRESH = 4 * 1024 * 1024;
constexpr int IPFRAG_LOW_THRESH = 3 * 1024 * 1024;
constexpr int IPFRAG_MAX_DIST = 64;

// Engine ECN codepoint bits: 1 << (tos & 3).
constexpr u8 IPFRAG_ECN_NOT_ECT = 0x01;
constexpr u8 IPFRAG_ECN_ECT_1 = 0x02;
constexpr u8 IPFRAG_ECN_ECT_0 = 0x04;
constexpr u8 IPFRAG_ECN_CE = 0x08;
// 0xff in the table: the set may not be combined.
extern const u8 ip_frag_ecn_table[16];

static inline u8 ip4_frag_ecn(u8 tos) { return (u8)(1 << (tos & 3)); }

extern "C" {
// The IPv4 instance of the engine.
extern struct inet_frags ip4_frags;

// Registers the IPv4 reassembly engine and its per-namespace state.
void ipfrag_init(void);

// 0: skb is now the whole datagram.  Non-zero (-EINPROGRESS when queued):
// skb was consumed.
int ip_defrag(struct sk_buff *skb, u32 user);
// For callers that see every packet: the (possibly reassembled) packet, or
// nullptr when it was consumed.
struct sk_buff *ip_check_defrag(struct sk_buff *skb, u32 user);
// The namespace's reassembly queues and the bytes they hold.
int ip_frag_nqueues(struct net *net);
int ip_frag_mem(struct net *net);

// ---- IPv4 fragmentation

// Consumes skb.  0, the first error of output, -EMSGSIZE or -ENOMEM.
int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from);

// ---- IPv4 forwarding

extern const u8 ip_tos2prio[16];
int ip_forward(struct sk_buff *skb);

// ---- datagram connect

int ip4_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
void ip4_datagram_release_cb(struct sock *sk);

// ---- IPv4 segmentation and receive offload

struct sk_buff *inet_gso_segment(struct sk_buff *skb, u64 features);
int inet_gso_send_check(struct sk_buff *skb);
struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int inet_gro_complete(struct sk_buff *skb, int nhoff);
// Registers ip_packet_offload (0x0800) and the IP-in-IP entry.
void ipv4_offload_init(void);
}

static inline int rt_tos2priority(u8 tos) { return ip_tos2prio[(tos & 0x1e) >> 1]; }
