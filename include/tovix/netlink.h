// Netlink sockets, kernel side: the kernel sockets that serve a protocol,
// unicast and multicast delivery to user sockets, the request loop with
// its acknowledgements, and multipart dumps paced by the reader.
//
// Contract:
// - Every sending function consumes the buffer it is given, whatever it
//   answers.
// - A protocol's input function (cfg.input) runs synchronously in the
//   sender's context, process context, with no netlink lock held.  It
//   usually hands the buffer to netlink_rcv_skb with its per-message
//   handler.  A handler answers 0 (acknowledged when the requester asked
//   for it), a negative errno (answered with an error message), or
//   -EINTR after starting a dump or answering on its own (nothing sent).
// - A dump's `dump` function runs under the requester's cb_mutex (the
//   protocol's mutex when the kernel socket was created with one), in
//   whichever task drives the dump: the original sender, then the
//   reader's recvmsg.  It answers the bytes it wrote, 0 when finished,
//   or a negative errno that ends the dump.
// - netlink_has_listeners may be called from any context.
#pragma once

#include <tovix/compiler.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/nlattr.h>
#include <tovix/scm.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/netlink.h>

struct file;
struct module;
struct mutex;
struct net;
struct net_device;
struct notifier_block;
struct sock;
struct user_namespace;

// ---- the control block of every netlink buffer

// Bits of netlink_skb_parms.flags.
constexpr u32 NETLINK_SKB_MMAPED = 0x1;
constexpr u32 NETLINK_SKB_TX = 0x2;
constexpr u32 NETLINK_SKB_DELIVERED = 0x4;
constexpr u32 NETLINK_SKB_DST = 0x8; // the sender named an explicit destination

struct netlink_skb_parms {
    struct scm_creds creds; // the sender's pid, uid, gid
    u32 portid;             // the sender's port
    u32 dst_group;
    u32 flags;
    struct sock *sk;        // the sending socket, on delivery to a kernel socket
};
static_assert(sizeof(struct netlink_skb_parms) <= sizeof(((struct sk_buff *)nullptr)->cb));

static inline struct netlink_skb_parms &NETLINK_CB(struct sk_buff *skb)
{
    return *reinterpret_cast<struct netlink_skb_parms *>(skb->cb);
}
static inline const struct netlink_skb_parms &NETLINK_CB(const struct sk_buff *skb)
{
    return *reinterpret_cast<const struct netlink_skb_parms *>(skb->cb);
}

// ---- kernel sockets

// Flags of a protocol (netlink_kernel_cfg.flags).
constexpr unsigned int NL_CFG_F_NONROOT_RECV = 0x1; // unprivileged sockets may join groups
constexpr unsigned int NL_CFG_F_NONROOT_SEND = 0x2; // and send to groups and other ports

struct netlink_kernel_cfg {
    unsigned int groups; // multicast groups; at least 32 are kept
    unsigned int flags;  // NL_CFG_F_*
    void (*input)(struct sk_buff *skb);
    struct mutex *cb_mutex; // shared by the protocol's dumps, or none (per socket)
    // Called when a socket joins / leaves `group` (numbered from 1, through
    // bind's bitmap and the membership options alike); a non-zero answer
    // refuses the join.
    int (*bind)(int group);
    void (*unbind)(int group);
    // Whether a socket belongs to namespace net (default: sock_net equals).
    bool (*compare)(struct net *net, struct sock *sk);
};

// Event of netlink_chain: a bound socket is released.
constexpr unsigned long NETLINK_URELEASE = 1;
struct netlink_notify {
    struct net *net;
    u32 portid;
    int protocol;
};

// ---- dumps

struct netlink_callback {
    struct sk_buff *skb;          // the request, referenced while the dump runs
    const struct nlmsghdr *nlh;   // the request header inside it
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;        // pinned while the dump runs
    u16 family;
    u16 min_dump_alloc;           // least buffer the protocol needs per part
    unsigned int prev_seq, seq;   // consistency tokens kept by the protocol
    long args[6];                 // the protocol's cursor, zero at start
};

struct netlink_dump_control {
    int (*dump)(struct sk_buff *skb, struct netlink_callback *cb);
    int (*done)(struct netlink_callback *cb);
    void *data;
    struct module *module;
    u16 min_dump_alloc;
};

// ---- taps (monitoring devices of type 824)
struct netlink_tap {
    struct net_device *dev;
    struct module *module;
    struct list_head list;
};

extern "C" {

// Creates the kernel socket of protocol `unit` in net; nullptr on failure.
struct sock *__netlink_kernel_create(struct net *net, int unit, struct module *module,
                                     struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
int __netlink_change_ngroups(struct sock *sk, unsigned int groups);
int netlink_change_ngroups(struct sock *sk, unsigned int groups);
void __netlink_clear_multicast_users(struct sock *sk, unsigned int group);
void netlink_clear_multicast_users(struct sock *sk, unsigned int group);
// The exclusive side of the protocol table (writers of hashes, groups).
void netlink_table_grab(void);
void netlink_table_ungrab(void);

// ---- delivery
// A buffer of `size` for a message to dst_portid.
struct sk_buff *netlink_alloc_skb(struct sock *ssk, unsigned int size, u32 dst_portid, gfp_t gfp_mask);
// Bytes delivered, or -ECONNREFUSED / -EAGAIN / -ERESTARTSYS / -EINTR.
int netlink_unicast(struct sock *ssk, struct sk_buff *skb, u32 portid, int nonblock);
// 0, -ESRCH (nobody took it) or -ENOBUFS; portid is excluded.
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
// The same; a socket for which filter answers non-zero is passed over.
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
                               void *filter_data);
int netlink_has_listeners(struct sock *sk, unsigned int group);
// Stores `code` as the socket error of group's sockets; answers how many
// were skipped because they asked for no ENOBUFS reports.
int netlink_set_err(struct sock *ssk, u32 portid, u32 group, int code);

// ---- requests, acknowledgements, dumps, notifications
int netlink_rcv_skb(struct sk_buff *skb, int (*cb)(struct sk_buff *skb, struct nlmsghdr *nlh));
void netlink_ack(struct sk_buff *in_skb, struct nlmsghdr *nlh, int err);
// -EINTR once the dump has started (the request loop then stays silent).
int __netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                         struct netlink_dump_control *control);
int nlmsg_notify(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group, int report, gfp_t flags);

// ---- queued notifications of other subsystems (message queues)
// The netlink socket behind an open file, referenced; ERR_PTR(-ENOTSOCK /
// -EINVAL ...) otherwise.
struct sock *netlink_getsockbyfilp(struct file *filp);
// 0 when skb is charged to sk; 1 after waiting for room (sk released,
// skb kept: look the socket up again); or a negative errno (skb freed,
// sk released).
int netlink_attachskb(struct sock *sk, struct sk_buff *skb, long *timeo, struct sock *ssk);
void netlink_detachskb(struct sock *sk, struct sk_buff *skb);
// Queues an attached buffer; answers its length and drops sk.
int netlink_sendskb(struct sock *sk, struct sk_buff *skb);

// ---- permissions of a request's sender
bool __netlink_ns_capable(const struct netlink_skb_parms *nsp, struct user_namespace *ns, int cap);
bool netlink_ns_capable(const struct sk_buff *skb, struct user_namespace *ns, int cap);
bool netlink_capable(const struct sk_buff *skb, int cap);
bool netlink_net_capable(const struct sk_buff *skb, int cap);

// ---- taps and the release notifier
int netlink_add_tap(struct netlink_tap *nt);
int netlink_remove_tap(struct netlink_tap *nt);
int netlink_register_notifier(struct notifier_block *nb);
int netlink_unregister_notifier(struct notifier_block *nb);

} // extern "C"

static inline struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg)
{
    return __netlink_kernel_create(net, unit, nullptr, cfg);
}

static inline int netlink_dump_start(struct sock *ssk, struct sk_buff *skb, const struct nlmsghdr *nlh,
                                     struct netlink_dump_control *control)
{
    return __netlink_dump_start(ssk, skb, nlh, control);
}

// For a dump's every message: flags it NLM_F_DUMP_INTR when the protocol's
// consistency token (cb->seq) moved since the previous message.
static inline void nl_dump_check_consistent(struct netlink_callback *cb, struct nlmsghdr *nlh)
{
    if (cb->prev_seq && cb->seq != cb->prev_seq)
        nlh->nlmsg_flags |= NLM_F_DUMP_INTR;
    cb->prev_seq = cb->seq;
}

// A reply to one port, never blocking; positive lengths count as 0.
static inline int nlmsg_unicast(struct sock *sk, struct sk_buff *skb, u32 portid)
{
    int err = netlink_unicast(sk, skb, portid, 1 /* MSG_DONTWAIT */);
    return err > 0 ? 0 : err;
}

static inline int nlmsg_multicast(struct sock *sk, struct sk_buff *skb, u32 portid, unsigned int group,
                                  gfp_t flags)
{
    NETLINK_CB(skb).dst_group = group;
    int err = netlink_broadcast(sk, skb, portid, group, flags);
    return err > 0 ? 0 : err;
}
