// IPsec states (security associations) and what binds to them: the
// per-namespace state database, the key-manager interface, the anti-replay
// operations, the registries of transform types, encapsulation modes and
// per-family state operations, and the input and output loops that run a
// packet through its states.
//
// Locking, outermost first: a state's own `lock`, then the namespace's
// `xfrm_state_lock` (bottom halves off).  Never the other way round.  The
// lock of a state covers its validity, replay, lifetime and counters only;
// no transform runs under it.  Key managers, family records and the input
// callbacks are read under RCU and unregistering waits for readers.
//
// Lookups return a held state (drop it with xfrm_state_put) or NULL;
// mutations return 0 or a negative errno.  A state is freed by the
// namespace's garbage work after its last reference, never in the caller.
#pragma once

#include <tovix/atomic.h>
#include <tovix/hrtimer.h>
#include <tovix/interrupt.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/xfrm.h>

struct flowi;
struct module;
struct net;
struct sk_buff;
struct sock;
struct xfrm_policy;
struct xfrm_sec_ctx;
struct xfrm_migrate;
struct xfrm_kmaddress;
struct ip_tunnel;
struct ip6_tnl;

// ---- life cycle (km.state)
enum {
    XFRM_STATE_VOID = 0,
    XFRM_STATE_ACQ = 1,
    XFRM_STATE_VALID = 2,
    XFRM_STATE_ERROR = 3,
    XFRM_STATE_EXPIRED = 4,
    XFRM_STATE_DEAD = 5
};

// Bits of props.flags the framework reads.
constexpr u8 XFRM_STATE_NOPMTUDISC = 4;
constexpr u8 XFRM_STATE_WILDRECV = 8;
constexpr u8 XFRM_STATE_ESN = 128;

// Bits of xflags.
constexpr u32 XFRM_TIME_DEFER = 1;
constexpr u32 XFRM_SOFT_EXPIRE = 2;

// Key-manager event numbers.
constexpr int XFRM_MSG_ACQUIRE = 23;
constexpr int XFRM_MSG_EXPIRE = 24;
constexpr int XFRM_MSG_POLEXPIRE = 27;
constexpr int XFRM_MSG_NEWAE = 30;
// Replay notification events.
constexpr int XFRM_REPLAY_UPDATE = 16;
constexpr int XFRM_REPLAY_TIMEOUT = 32;
// The key-manager netlink group that asks for asynchronous events.
constexpr unsigned int XFRMNLGRP_AEVENTS = 5;

// Transform type flags.
constexpr u8 XFRM_TYPE_NON_FRAGMENT = 1;
constexpr u8 XFRM_TYPE_REPLAY_PROT = 2;
constexpr u8 XFRM_TYPE_LOCAL_COADDR = 4;
constexpr u8 XFRM_TYPE_REMOTE_COADDR = 8;
// Mode flags.
constexpr int XFRM_MODE_FLAG_TUNNEL = 1;

constexpr unsigned int XFRM_STATE_HASHMAX = 1048576;

constexpr int XFRM_MAX_DEPTH = 6; // templates of a policy, states of a packet
constexpr int NPROTO_XFRM = 41;   // slots of the family registries

// "Any IPsec protocol" for flush and walks.
constexpr u8 IPSEC_PROTO_ANY_STATE = 255;

// ---- algorithm records: owned copies, key bytes follow the header
struct xfrm_algo {
    char alg_name[64];
    unsigned int alg_key_len; // bits
    char alg_key[];
};
struct xfrm_algo_auth {
    char alg_name[64];
    unsigned int alg_key_len; // bits
    unsigned int alg_trunc_len;
    char alg_key[];
};
struct xfrm_algo_aead {
    char alg_name[64];
    unsigned int alg_key_len; // bits
    unsigned int alg_icv_len;
    char alg_key[];
};
static_assert(sizeof(struct xfrm_algo) == 68);
static_assert(sizeof(struct xfrm_algo_auth) == 72);
static_assert(sizeof(struct xfrm_algo_aead) == 72);

// The addresses a walk is limited to.
struct xfrm_address_filter {
    xfrm_address_t saddr;
    xfrm_address_t daddr;
    u16 family;
    u8 splen;
    u8 dplen;
};

// A state's place on the namespace's list; as a cursor `state` is DEAD.
struct xfrm_state_walk {
    struct list_head all;
    u8 state;
    u8 dying;
    u8 proto;
    u32 seq;
    struct xfrm_address_filter *filter;
};

struct xfrm_state;

// Anti-replay operations; all run under the state's lock.
struct xfrm_replay {
    void (*advance)(struct xfrm_state *x, __be32 net_seq);
    int (*check)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
    int (*recheck)(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq);
    void (*notify)(struct xfrm_state *x, int event);
    int (*overflow)(struct xfrm_state *x, struct sk_buff *skb);
};

// A transform type: one per protocol and family.
struct xfrm_type {
    const char *description;
    struct module *owner;
    u8 proto;
    u8 flags;
    int (*init_state)(struct xfrm_state *x);
    void (*destructor)(struct xfrm_state *x);
    int (*input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output)(struct xfrm_state *x, struct sk_buff *skb);
    int (*reject)(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl);
    int (*hdr_offset)(struct xfrm_state *x, struct sk_buff *skb, u8 **prevhdr);
    u32 (*get_mtu)(struct xfrm_state *x, int size);
};

struct xfrm_state_afinfo;

// An encapsulation mode: one per number and family.
struct xfrm_mode {
    int (*input2)(struct xfrm_state *x, struct sk_buff *skb);
    int (*input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output2)(struct xfrm_state *x, struct sk_buff *skb);
    int (*output)(struct xfrm_state *x, struct sk_buff *skb);
    struct xfrm_state_afinfo *afinfo; // set at registration
    struct module *owner;
    unsigned int encap;
    int flags;
};

// Per-family state operations.
struct xfrm_state_afinfo {
    unsigned int family;
    unsigned int proto;
    __be16 eth_proto;
    struct module *owner;
    const struct xfrm_type *type_map[256];
    struct xfrm_mode *mode_map[XFRM_MODE_MAX];
    int (*init_flags)(struct xfrm_state *x);
    void (*init_tempsel)(struct xfrm_selector *sel, const struct flowi *fl);
    void (*init_temprop)(struct xfrm_state *x, const struct xfrm_tmpl *tmpl, const xfrm_address_t *daddr,
                         const xfrm_address_t *saddr);
    int (*tmpl_sort)(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n);
    int (*state_sort)(struct xfrm_state **dst, struct xfrm_state **src, int n);
    int (*output)(struct sock *sk, struct sk_buff *skb);
    int (*output_finish)(struct sk_buff *skb);
    int (*extract_input)(struct xfrm_state *x, struct sk_buff *skb);
    int (*extract_output)(struct xfrm_state *x, struct sk_buff *skb);
    int (*transport_finish)(struct sk_buff *skb, int async);
    void (*local_error)(struct sk_buff *skb, u32 mtu);
};

// The lifetime timer: a high-resolution timer whose work runs as a tasklet.
struct xfrm_state_timer {
    struct hrtimer timer;
    struct tasklet_struct tasklet;
};

// One security association.
struct xfrm_state {
    struct net *xs_net;
    union {
        struct hlist_node gclist;
        struct hlist_node bydst;
    };
    struct hlist_node bysrc;
    struct hlist_node byspi;

    atomic_t refcnt;
    spinlock_t lock;

    struct xfrm_id id;
    struct xfrm_selector sel;
    struct xfrm_mark mark;
    u32 tfcpad;
    u32 genid;

    struct xfrm_state_walk km;

    struct {
        u32 reqid;
        u8 mode;
        u8 replay_window;
        u8 aalgo, ealgo, calgo;
        u8 flags;
        u16 family;
        xfrm_address_t saddr;
        int header_len;
        int trailer_len;
        u32 extra_flags;
    } props;

    struct xfrm_lifetime_cfg lft;

    struct xfrm_algo_auth *aalg;
    struct xfrm_algo *ealg;
    struct xfrm_algo *calg;
    struct xfrm_algo_aead *aead;

    struct xfrm_encap_tmpl *encap;
    xfrm_address_t *coaddr;

    struct xfrm_state *tunnel;
    atomic_t tunnel_users;

    struct xfrm_replay_state replay;
    struct xfrm_replay_state_esn *replay_esn;
    struct xfrm_replay_state preplay;
    struct xfrm_replay_state_esn *preplay_esn;
    const struct xfrm_replay *repl;

    u32 xflags;
    u32 replay_maxage; // jiffies
    u32 replay_maxdiff;
    struct timer_list rtimer;

    struct xfrm_stats stats;
    struct xfrm_lifetime_cur curlft;
    struct xfrm_state_timer mtimer;
    long saved_tmo;
    unsigned long lastused;

    const struct xfrm_type *type;
    struct xfrm_mode *inner_mode;
    struct xfrm_mode *inner_mode_iaf;
    struct xfrm_mode *outer_mode;

    struct xfrm_sec_ctx *security;
    void *data;
};

// Notification to key managers.
struct km_event {
    union {
        u32 hard;
        u32 proto;
        u32 byid;
        u32 aevent;
        u32 type;
    } data;
    u32 seq;
    u32 portid;
    u32 event;
    struct net *net;
};

// A key manager.  Every slot but `acquire` may be NULL.
struct xfrm_mgr {
    struct list_head list;
    const char *id;
    int (*notify)(struct xfrm_state *x, const struct km_event *c);
    int (*acquire)(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *xp);
    struct xfrm_policy *(*compile_policy)(struct sock *sk, int opt, u8 *data, int len, int *dir);
    int (*new_mapping)(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
    int (*notify_policy)(struct xfrm_policy *x, int dir, const struct km_event *c);
    int (*report)(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
    int (*migrate)(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m, int num_bundles,
                   const struct xfrm_kmaddress *k);
    bool (*is_alive)(const struct km_event *c);
};

struct xfrmk_sadinfo {
    u32 sadhcnt;
    u32 sadhmcnt;
    u32 sadcnt;
};

// Per-family input callbacks (the handler chains' completion).
struct xfrm_input_afinfo {
    unsigned int family;
    struct module *owner;
    int (*callback)(struct sk_buff *skb, u8 protocol, int err);
};

// ---- packet control blocks of the input and output loops
struct xfrm_tunnel_skb_cb {
    union {
        struct inet_skb_parm h4;
        struct inet6_skb_parm h6;
    } header;
    union {
        struct ip_tunnel *ip4;
        struct ip6_tnl *ip6;
    } tunnel;
};
struct xfrm_skb_cb {
    struct xfrm_tunnel_skb_cb header;
    union {
        struct {
            __u32 low;
            __u32 hi;
        } output;
        struct {
            __be32 low;
            __be32 hi;
        } input;
    } seq;
};
struct xfrm_mode_skb_cb {
    struct xfrm_tunnel_skb_cb header;
    __be16 id;
    __be16 frag_off;
    u8 ihl;
    u8 tos;
    u8 ttl;
    u8 protocol;
    u8 optlen;
    u8 flow_lbl[3];
};
struct xfrm_spi_skb_cb {
    struct xfrm_tunnel_skb_cb header;
    unsigned int daddroff;
    unsigned int family;
};
static_assert(sizeof(struct xfrm_skb_cb) <= 48);
static_assert(sizeof(struct xfrm_mode_skb_cb) <= 48);
static_assert(sizeof(struct xfrm_spi_skb_cb) <= 48);
#define XFRM_SKB_CB(skb) ((struct xfrm_skb_cb *)&((skb)->cb[0]))
#define XFRM_MODE_SKB_CB(skb) ((struct xfrm_mode_skb_cb *)&((skb)->cb[0]))
#define XFRM_SPI_SKB_CB(skb) ((struct xfrm_spi_skb_cb *)&((skb)->cb[0]))
#define XFRM_TUNNEL_SKB_CB(skb) ((struct xfrm_tunnel_skb_cb *)&((skb)->cb[0]))

extern "C" {

// ---- state database
int xfrm_state_init(struct net *net);
void xfrm_state_fini(struct net *net);
struct xfrm_state *xfrm_state_alloc(struct net *net);
// Drops the last-reference path; call through xfrm_state_put.
void __xfrm_state_destroy(struct xfrm_state *x);
int xfrm_state_add(struct xfrm_state *x);
void xfrm_state_insert(struct xfrm_state *x);
int xfrm_state_update(struct xfrm_state *x);
int xfrm_state_delete(struct xfrm_state *x);
int __xfrm_state_delete(struct xfrm_state *x); // the state's lock held
void xfrm_state_delete_tunnel(struct xfrm_state *x);
int xfrm_state_flush(struct net *net, u8 proto, bool task_valid);
struct xfrm_state *xfrm_state_lookup(struct net *net, u32 mark, const xfrm_address_t *daddr, __be32 spi, u8 proto,
                                     unsigned short family);
struct xfrm_state *xfrm_state_lookup_byaddr(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                            const xfrm_address_t *saddr, u8 proto, unsigned short family);
struct xfrm_state *xfrm_state_lookup_byspi(struct net *net, __be32 spi, unsigned short family);
struct xfrm_state *xfrm_stateonly_find(struct net *net, u32 mark, const xfrm_address_t *daddr,
                                       const xfrm_address_t *saddr, unsigned short family, u8 mode, u8 proto,
                                       u32 reqid);
// Resolves one template of an output policy: a held state, or NULL with
// *err = -EAGAIN (acquire running), -ESRCH (no key manager), -EEXIST, -ENOMEM.
struct xfrm_state *xfrm_state_find(const xfrm_address_t *daddr, const xfrm_address_t *saddr, const struct flowi *fl,
                                   struct xfrm_tmpl *tmpl, struct xfrm_policy *pol, int *err,
                                   unsigned short family);
struct xfrm_state *xfrm_find_acq(struct net *net, const struct xfrm_mark *mark, u8 mode, u32 reqid, u8 proto,
                                 const xfrm_address_t *daddr, const xfrm_address_t *saddr, int create,
                                 unsigned short family);
struct xfrm_state *xfrm_find_acq_byseq(struct net *net, u32 mark, u32 seq);
u32 xfrm_get_acqseq(void);
int verify_spi_info(u8 proto, u32 min, u32 max);
int xfrm_alloc_spi(struct xfrm_state *x, u32 low, u32 high);
int xfrm_state_check_expire(struct xfrm_state *x);
u32 xfrm_state_mtu(struct xfrm_state *x, int mtu);
void xfrm_sad_getinfo(struct net *net, struct xfrmk_sadinfo *si);
void xfrm_state_walk_init(struct xfrm_state_walk *walk, u8 proto, struct xfrm_address_filter *filter);
int xfrm_state_walk(struct net *net, struct xfrm_state_walk *walk,
                    int (*func)(struct xfrm_state *, int, void *), void *data);
void xfrm_state_walk_done(struct xfrm_state_walk *walk, struct net *net);
struct xfrm_state *xfrm_migrate_state_find(struct xfrm_migrate *m, struct net *net);
struct xfrm_state *xfrm_state_migrate(struct xfrm_state *x, struct xfrm_migrate *m);
// Exposed for the tests and the key manager: the three table hashes.
unsigned int __xfrm_dst_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr, u32 reqid,
                             unsigned short family, unsigned int hmask);
unsigned int __xfrm_src_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr, unsigned short family,
                             unsigned int hmask);
unsigned int __xfrm_spi_hash(const xfrm_address_t *daddr, __be32 spi, u8 proto, unsigned short family,
                             unsigned int hmask);

// ---- key managers
int xfrm_register_km(struct xfrm_mgr *km);
int xfrm_unregister_km(struct xfrm_mgr *km);
void km_state_notify(struct xfrm_state *x, const struct km_event *c);
void km_state_expired(struct xfrm_state *x, int hard, u32 portid);
void km_policy_notify(struct xfrm_policy *xp, int dir, const struct km_event *c);
void km_policy_expired(struct xfrm_policy *pol, int dir, int hard, u32 portid);
int km_query(struct xfrm_state *x, struct xfrm_tmpl *t, struct xfrm_policy *pol);
int km_new_mapping(struct xfrm_state *x, xfrm_address_t *ipaddr, __be16 sport);
int km_report(struct net *net, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr);
int km_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, const struct xfrm_migrate *m, int num_bundles,
               const struct xfrm_kmaddress *k);
bool km_is_alive(const struct km_event *c);
// Asks each key manager's compile_policy in registration order (socket
// options): the first policy compiled, with *dir; an ERR_PTR otherwise
// (-EINVAL with no key manager or when none understood the data).
struct xfrm_policy *km_compile_policy(struct sock *sk, int opt, u8 *data, int len, int *dir);

// ---- anti-replay
int xfrm_init_replay(struct xfrm_state *x);
__be32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq);
// Whether the namespace's key-manager socket listens for asynchronous events.
bool xfrm_aevent_is_on(struct net *net);
void xfrm_replay_timer_handler(unsigned long data);

// ---- registries and state initialisation
int xfrm_state_register_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_state_unregister_afinfo(struct xfrm_state_afinfo *afinfo);
struct xfrm_state_afinfo *xfrm_state_get_afinfo(unsigned int family);
void xfrm_state_put_afinfo(struct xfrm_state_afinfo *afinfo);
int xfrm_register_type(const struct xfrm_type *type, unsigned short family);
int xfrm_unregister_type(const struct xfrm_type *type, unsigned short family);
int xfrm_register_mode(struct xfrm_mode *mode, int family);
int xfrm_unregister_mode(struct xfrm_mode *mode, int family);
int xfrm_init_state(struct xfrm_state *x);
int __xfrm_init_state(struct xfrm_state *x, bool init_replay);
int xfrm_tmpl_sort(struct xfrm_tmpl **dst, struct xfrm_tmpl **src, int n, unsigned short family, struct net *net);
int xfrm_state_sort(struct xfrm_state **dst, struct xfrm_state **src, int n, unsigned short family);

// ---- input
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type);
int xfrm_input_resume(struct sk_buff *skb, int nexthdr);
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq);
int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb);
int xfrm_rcv_cb(struct sk_buff *skb, unsigned int family, u8 protocol, int err);
int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo);
int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo);

// ---- output
int xfrm_output(struct sk_buff *skb);
int xfrm_output_resume(struct sk_buff *skb, int err);
int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb);
void xfrm_local_error(struct sk_buff *skb, int mtu);

} // extern "C"

// ---- small helpers
static inline struct net *xs_net(struct xfrm_state *x) { return x->xs_net; }
static inline void xfrm_state_hold(struct xfrm_state *x) { atomic_inc(&x->refcnt); }
static inline void xfrm_state_put(struct xfrm_state *x)
{
    if (atomic_dec_and_test(&x->refcnt))
        __xfrm_state_destroy(x);
}
static inline bool xfrm_state_kern(const struct xfrm_state *x)
{
    return atomic_read(&x->tunnel_users) != 0;
}
// Whether a mark matches: (m AND mark) = v.
static inline bool xfrm_mark_match(const struct xfrm_mark *m, u32 mark) { return (mark & m->m) == m->v; }
static inline u32 xfrm_replay_state_esn_len(const struct xfrm_replay_state_esn *r)
{
    return sizeof(*r) + r->bmp_len * sizeof(u32);
}
static inline bool xfrm_id_proto_match(u8 proto, u8 userproto)
{
    return proto && (userproto == proto ||
                     (userproto == IPSEC_PROTO_ANY_STATE && (proto == 50 || proto == 51 || proto == 108)));
}
