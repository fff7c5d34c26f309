// The packet-hook framework: protocol code calls it at fixed points of the
// packet path and modules register hooks there to inspect, change, drop,
// steal or queue packets.  Only the switchboard lives here: per-family,
// per-point hook lists sorted by priority, the traversal, one queue
// handler with reinjection, the per-family support tables, the loggers
// and the socket-option ranges.  No filter or logger is part of the system.
//
// Hook lists are walked under RCU in any context (often the receive
// softirq) and never sleep between hooks; writers hold the hook mutex and
// unregistration waits for a network grace period, so the caller may free
// the hook afterwards.  Every list has a static switch counting its hooks:
// ZK_HOOK tests it inline and skips the framework while it is off.
#pragma once

#include <climits>

#include <tovix/byteorder.h>
#include <tovix/compiler.h>
#include <tovix/jump_label.h>
#include <tovix/list.h>
#include <tovix/netns_zarkle.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/zarkle.h>

#ifndef __user
#define __user
#endif

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct module;
struct flowi;
struct dst_entry;
struct in6_addr;
struct zk_hook_ops;
struct zk_queue_entry;
struct zk_conntrack;
struct zk_loginfo;

typedef int (*zk_okfn_t)(struct sk_buff *skb);
typedef unsigned int zk_hookfn(const struct zk_hook_ops *ops, struct sk_buff *skb,
                               const struct net_device *in, const struct net_device *out,
                               int (*okfn)(struct sk_buff *));

// A registered hook; owned by the registering code.
struct zk_hook_ops {
    struct list_head list;
    zk_hookfn *hook;
    struct module *owner; // kept alive while a packet it queued is outstanding
    void *priv;
    u8 pf;
    unsigned int hooknum;
    int priority; // lower runs first
};
static_assert(sizeof(struct zk_hook_ops) == 32);
static_assert(__builtin_offsetof(struct zk_hook_ops, hook) == 8);
static_assert(__builtin_offsetof(struct zk_hook_ops, owner) == 12);
static_assert(__builtin_offsetof(struct zk_hook_ops, priv) == 16);
static_assert(__builtin_offsetof(struct zk_hook_ops, pf) == 20);
static_assert(__builtin_offsetof(struct zk_hook_ops, hooknum) == 24);
static_assert(__builtin_offsetof(struct zk_hook_ops, priority) == 28);

static_assert(sizeof(((struct netns_zk *)nullptr)->zk_loggers) / sizeof(void *) == ZKPROTO_NUMPROTO);

// Per-family support table; IPv4 and IPv6 install theirs.
struct zk_afinfo {
    unsigned short family;
    __sum16 (*checksum)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol);
    __sum16 (*checksum_partial)(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                unsigned int len, u8 protocol);
    int (*route)(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
    void (*saveroute)(const struct sk_buff *skb, struct zk_queue_entry *entry);
    int (*reroute)(struct sk_buff *skb, const struct zk_queue_entry *entry);
    int route_key_size; // bytes of routing state kept behind a queued packet's entry
};

// One queued packet; route_key_size bytes of routing state follow it.
struct zk_queue_entry {
    struct list_head list; // the handler's
    struct sk_buff *skb;
    unsigned int id; // the handler's
    struct zk_hook_ops *elem; // the hook that queued it
    u8 pf;
    u16 size; // including the routing area
    unsigned int hook;
    struct net_device *indev;
    struct net_device *outdev;
    int (*okfn)(struct sk_buff *);
};
static_assert(sizeof(struct zk_queue_entry) == 40);

static inline void *zk_queue_entry_reroute(struct zk_queue_entry *entry) { return entry + 1; }
static inline const void *zk_queue_entry_reroute(const struct zk_queue_entry *entry)
{
    return entry + 1;
}

struct zk_queue_handler {
    int (*outfn)(struct zk_queue_entry *entry, unsigned int queuenum);
};

typedef void zk_logfn(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
                      const struct net_device *in, const struct net_device *out,
                      const struct zk_loginfo *li, const char *prefix);

// What a logging caller asks of the logger; the logger interprets it.
struct zk_loginfo {
    u8 type;
    union {
        struct {
            u32 copy_len;
            u16 group;
            u16 qthreshold;
        } ulog;
        struct {
            u8 level;
            u8 logflags;
        } log;
    } u;
};

struct zk_logger {
    struct module *me;
    zk_logfn *logfn;
    const char *name;
    struct list_head list[ZKPROTO_NUMPROTO];
};

// Longest logger name in the selection files.
constexpr int ZK_LOGGER_NAME_LEN = 64;
// The prefix zk_log_packet hands a logger.
constexpr int ZK_LOG_PREFIXLEN = 128;

// A range of socket options a module answers for one family ([min, max)).
struct zk_sockopt_ops {
    struct list_head list;
    u8 pf;
    int set_optmin;
    int set_optmax;
    int (*set)(struct sock *sk, int optval, void __user *user, unsigned int len);
    int get_optmin;
    int get_optmax;
    int (*get)(struct sock *sk, int optval, void __user *user, int *len);
    struct module *owner;
};

// The IPv6 operations outside code may use; published while IPv6 is up.
struct zk_ipv6_ops {
    int (*chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev,
                    int strict);
};

extern "C" {

extern struct list_head zk_hooks[ZKPROTO_NUMPROTO][ZK_MAX_HOOKS];
extern struct static_key zk_hooks_needed[ZKPROTO_NUMPROTO][ZK_MAX_HOOKS];
extern const struct zk_afinfo *zk_afinfo[ZKPROTO_NUMPROTO];
extern const struct zk_ipv6_ops *zk_ipv6_ops;
// Filled by outside code; the framework only stores them.
extern void (*ip_ct_attach)(struct sk_buff *nskb, const struct sk_buff *skb);
extern void (*zk_ct_destroy)(struct zk_conntrack *ct);
extern void (*zk_nat_decode_session_hook)(struct sk_buff *skb, struct flowi *fl);

int zk_register_hook(struct zk_hook_ops *ops);
void zk_unregister_hook(struct zk_hook_ops *ops);
int zk_register_hooks(struct zk_hook_ops *ops, unsigned int n);
void zk_unregister_hooks(struct zk_hook_ops *ops, unsigned int n);

// Runs the hooks of [pf][hook] with priority >= hook_thresh: 1 when the
// caller continues with okfn(skb); 0 when the packet was taken; a
// negative error when it was dropped and freed.
int zk_hook_slow(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *indev,
                 struct net_device *outdev, int (*okfn)(struct sk_buff *), int hook_thresh);

int zk_register_afinfo(const struct zk_afinfo *afinfo);
void zk_unregister_afinfo(const struct zk_afinfo *afinfo);
static inline const struct zk_afinfo *zk_get_afinfo(unsigned short family)
{
    return rcu_dereference_raw(zk_afinfo[family]);
}

void zk_register_queue_handler(const struct zk_queue_handler *qh);
void zk_unregister_queue_handler(void);
// The handler's answer for a queued packet; frees the entry.
void zk_reinject(struct zk_queue_entry *entry, unsigned int verdict);
bool zk_queue_entry_get_refs(struct zk_queue_entry *entry);
void zk_queue_entry_release_refs(struct zk_queue_entry *entry);

int zk_register_sockopt(struct zk_sockopt_ops *reg);
void zk_unregister_sockopt(struct zk_sockopt_ops *reg);
// Options no protocol table knows: -ENOPROTOOPT when no range covers them.
int zk_setsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, unsigned int len);
int zk_getsockopt(struct sock *sk, u8 pf, int optval, char __user *opt, int *len);

int zk_log_register(u8 pf, struct zk_logger *logger);
void zk_log_unregister(struct zk_logger *logger);
void zk_log_set(struct net *net, u8 pf, const struct zk_logger *logger);
void zk_log_unset(struct net *net, const struct zk_logger *logger);
int zk_log_bind_pf(struct net *net, u8 pf, const struct zk_logger *logger);
void zk_log_unbind_pf(struct net *net, u8 pf);
__attribute__((format(printf, 8, 9))) void
zk_log_packet(struct net *net, u8 pf, unsigned int hooknum, const struct sk_buff *skb,
              const struct net_device *in, const struct net_device *out,
              const struct zk_loginfo *li, const char *fmt, ...);

void zk_ct_attach(struct sk_buff *nskb, const struct sk_buff *skb);
void zk_conntrack_destroy(struct zk_conntrack *ct);

// 1 when the first len bytes of the packet are private and linear (made so
// if needed), 0 when len exceeds the packet or the pull failed.
int skb_make_writable(struct sk_buff *skb, unsigned int writable_len);

// Boot: empties the lists, registers the per-namespace proc and logger files.
int zarkle_init(void);

// The IPv6 family table and ip6_route_me_harder (net/ipv6/zarkle.cpp).
int ip6_route_me_harder(struct sk_buff *skb);
int ipv6_zarkle_init(void);
void ipv6_zarkle_fini(void);
// The IPv4 family table (net/zarkle/zarkle_ipv4.cpp).
int ipv4_zarkle_init(void);

} // extern "C"

// Reference drops of a packet's tracking entry and bridge record (the
// socket-buffer code's; the last tracking reference destroys the entry).
void zk_conntrack_put_ref(struct zk_conntrack *ct);
void zk_bridge_put_ref(struct zk_bridge_info *nf);

// The packet's connection-tracking and bridge state go, with their references.
static inline void zk_reset(struct sk_buff *skb)
{
    if (skb->zkct) {
        zk_conntrack_put_ref(skb->zkct);
        skb->zkct = nullptr;
    }
    if (skb->zk_bridge) {
        zk_bridge_put_ref(skb->zk_bridge);
        skb->zk_bridge = nullptr;
    }
}

// The inline gate: true while any hook is registered at [pf][hook].  pf and
// hook must be constants so the site is a patched no-op.
static __always_inline bool zk_hooks_active(u8 pf, unsigned int hook)
{
    return static_key_false(&zk_hooks_needed[pf][hook]);
}

// Hooks of the point with priority >= thresh, or 1 at once with none.
static __always_inline int zk_hook_thresh(u8 pf, unsigned int hook, struct sk_buff *skb,
                                          struct net_device *indev, struct net_device *outdev,
                                          int (*okfn)(struct sk_buff *), int thresh)
{
    if (zk_hooks_active(pf, hook))
        return zk_hook_slow(pf, hook, skb, indev, outdev, okfn, thresh);
    return 1;
}

static __always_inline int zk_hook(u8 pf, unsigned int hook, struct sk_buff *skb,
                                   struct net_device *indev, struct net_device *outdev,
                                   int (*okfn)(struct sk_buff *))
{
    return zk_hook_thresh(pf, hook, skb, indev, outdev, okfn, INT_MIN);
}

// Runs the point's hooks and, when they accept, the continuation; the
// result is the continuation's or the hooks' (0 taken, < 0 dropped).
static __always_inline int ZK_HOOK(u8 pf, unsigned int hook, struct sk_buff *skb,
                                   struct net_device *indev, struct net_device *outdev,
                                   int (*okfn)(struct sk_buff *))
{
    int ret = zk_hook(pf, hook, skb, indev, outdev, okfn);
    if (ret == 1)
        ret = okfn(skb);
    return ret;
}

// The same, with the hooks skipped (continuation called at once) while cond is false.
static __always_inline int ZK_HOOK_COND(u8 pf, unsigned int hook, struct sk_buff *skb,
                                        struct net_device *indev, struct net_device *outdev,
                                        int (*okfn)(struct sk_buff *), bool cond)
{
    int ret = 1;
    if (cond)
        ret = zk_hook(pf, hook, skb, indev, outdev, okfn);
    if (ret == 1)
        ret = okfn(skb);
    return ret;
}
