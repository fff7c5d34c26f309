// IPv6 multicast routing: the kernel side of a routing daemon.
//
// A daemon claims a table through MRT6_INIT on its raw ICMPv6 socket,
// declares multicast interfaces (MIFs) and installs forwarding entries;
// packets of flows without an entry wait on a short unresolved queue
// while the daemon is asked through a message queued on its socket.  A
// namespace may hold several tables; policy rules of family 129 pick a
// flow's.  What IPv4 multicast routing does the same way lives in
// mroute_base.h.
//
// Locks: the RTNL serialises configuration; `mrt_lock` (readers:
// forwarding in soft-interrupt context, /proc, dumps) guards the MIF
// slots, `maxvif`, the register MIF and the resolved hash lines of every
// table, so an entry found under it stays until it is dropped;
// `mfc_unres_lock` the unresolved lists.  Nothing takes `mrt_lock` while
// holding `mfc_unres_lock` except the read side for a resolved entry's
// message, and writers never take `mfc_unres_lock` inside `mrt_lock`.
#include <tovix/mroute6.h>

#include <tovix/addrconf_msg.h>
#include <tovix/capability.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fib_rules.h>
#include <tovix/flow.h>
#include <tovix/fs.h>
#include <tovix/if_inet6.h>
#include <tovix/inet_sock.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/jiffies.h>
#include <tovix/mroute_base.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rawv6.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/rwlock.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/rtnetlink.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

DEFINE_RWLOCK(mrt_lock);
DEFINE_SPINLOCK(mfc_unres_lock);
struct kmem_cache *mrt_cachep;

constexpr unsigned int PIM6_HDRLEN = 8; // the PIM register header
constexpr u8 PIM6_V2_REGISTER = 0x21;   // version 2, type 1
constexpr u32 PIM6_NULL_REGISTER = 0x40000000; // host order of the flags word
constexpr unsigned int PIM6REG_MTU = 1500 - sizeof(struct ipv6hdr) - PIM6_HDRLEN;

// The tables of each namespace live on net->ipv6.mr6_tables, made with
// its default table at namespace set-up; before that the head is zero.
struct list_head *mr6_tables_of(struct net *net)
{
    struct list_head *tables = &net->ipv6.mr6_tables;
    return READ_ONCE(tables->next) ? tables : nullptr;
}

inline bool mif_exists(const struct mr6_table *mrt, int mifi) { return mrt->vif6_table[mifi].dev != nullptr; }

inline bool is_any_or_multicast(const struct in6_addr *a) { return ipv6_addr_any(a) || ipv6_addr_is_multicast(a); }

u32 mfc6_hash(const struct in6_addr *mcastgrp, const struct in6_addr *origin)
{
    u32 h = 0;
    for (int i = 0; i < 4; i++)
        h ^= mcastgrp->s6_addr32[i] ^ origin->s6_addr32[i];
    return h & (MFC6_LINES - 1);
}

struct mr6_table *ip6mr_get_table(struct net *net, u32 id)
{
    struct list_head *tables = mr6_tables_of(net);
    if (!tables)
        return nullptr;
    struct mr6_table *mrt;
    list_for_each_entry_rcu(mrt, tables, list)
        if (mrt->id == id)
            return mrt;
    return nullptr;
}

// The table a socket's calls work on (0: the default).
struct mr6_table *sk_table(struct sock *sk)
{
    u32 id = raw6_sk(sk)->ip6mr_table;
    return ip6mr_get_table(sock_net(sk), id ? id : RT6_TABLE_MROUTE_DEFAULT);
}

inline struct sock *daemon_of(struct mr6_table *mrt) { return READ_ONCE(mrt->mroute6_sk); }

// ---- policy rules of family 129

struct ip6mr_rule {
    struct fib_rule common;
};

int ip6mr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    return mr_rule_decide(rule, arg, ip6mr_get_table(rule->fr_net, rule->table));
}

struct nla_policy ip6mr_rule_policy[FRA_MAX + 1];

struct fib_rules_ops ip6mr_rules_ops_template = {
    .family = RTNL_FAMILY_IP6MR,
    .rule_size = sizeof(struct ip6mr_rule),
    .addr_size = sizeof(struct in6_addr),
    .action = ip6mr_rule_action,
    .match = mr_rule_match,
    .configure = mr_rule_configure,
    .compare = mr_rule_compare,
    .fill = mr_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlgroup = RTNLGRP_IPV6_RULE,
    .policy = ip6mr_rule_policy,
};

int ip6mr_fib_lookup(struct net *net, struct flowi6 *flp6, struct mr6_table **mrt)
{
    void *table = nullptr;
    int err = mr_rules_lookup(READ_ONCE(net->ipv6.mr6_rules_ops), flowi6_to_flowi(flp6), &table);
    if (err < 0)
        return err;
    *mrt = static_cast<struct mr6_table *>(table);
    return 0;
}

// The table of a received packet: its device is the input interface.
int ip6mr_rcv_table(struct net *net, struct sk_buff *skb, struct mr6_table **mrt)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_iif = skb->dev->ifindex;
    fl6.flowi6_mark = skb->mark;
    fl6.daddr = ipv6_hdr(skb)->daddr;
    fl6.saddr = ipv6_hdr(skb)->saddr;
    return ip6mr_fib_lookup(net, &fl6, mrt);
}

// The table of what this host sends out of `dev`.
int ip6mr_xmit_table(struct net *net, struct net_device *dev, struct sk_buff *skb, struct mr6_table **mrt)
{
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = dev->ifindex;
    fl6.flowi6_iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
    fl6.flowi6_mark = skb->mark;
    return ip6mr_fib_lookup(net, &fl6, mrt);
}

void ipmr_expire_process(unsigned long arg);

struct mr6_table *ip6mr_new_table(struct net *net, u32 id)
{
    struct mr6_table *mrt = ip6mr_get_table(net, id);
    if (mrt)
        return mrt;
    struct list_head *tables = mr6_tables_of(net);
    if (!tables)
        return nullptr;
    mrt = (struct mr6_table *)kzalloc(sizeof(*mrt), GFP_KERNEL_CTX);
    if (!mrt)
        return nullptr;
    mrt->net = net;
    mrt->id = id;
    for (int i = 0; i < MFC6_LINES; i++)
        INIT_LIST_HEAD(&mrt->mfc6_cache_array[i]);
    INIT_LIST_HEAD(&mrt->mfc6_unres_queue);
    setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, (unsigned long)mrt);
    mrt->mroute_reg_vif_num = -1;
    list_add_tail_rcu(&mrt->list, tables);
    return mrt;
}

// ---- cache entries

struct mfc6_cache *ip6mr_cache_alloc(void)
{
    struct mfc6_cache *c = (struct mfc6_cache *)kmem_cache_zalloc(mrt_cachep, GFP_KERNEL_CTX);
    if (c) {
        c->mfc_un.res.minvif = MAXMIFS;
        // A new entry may report its first wrong-interface arrival at once.
        c->mfc_un.res.last_assert = jiffies - MFC6_ASSERT_THRESH - 1;
    }
    return c;
}

struct mfc6_cache *ip6mr_cache_alloc_unres(void)
{
    struct mfc6_cache *c = (struct mfc6_cache *)kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC_CTX);
    if (c) {
        skb_queue_head_init(&c->mfc_un.unres.unresolved);
        c->mfc_un.unres.expires = jiffies + MFC6_UNRES_LIFE;
    }
    return c;
}

inline void ip6mr_cache_free(struct mfc6_cache *c) { kmem_cache_free(mrt_cachep, c); }

inline bool same_flow(const struct mfc6_cache *c, const struct in6_addr *origin, const struct in6_addr *grp)
{
    return ipv6_addr_equal(&c->mf6c_origin, origin) && ipv6_addr_equal(&c->mf6c_mcastgrp, grp);
}

// Lookups: under mrt_lock.
struct mfc6_cache *ip6mr_cache_find(struct mr6_table *mrt, const struct in6_addr *origin,
                                    const struct in6_addr *mcastgrp)
{
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, origin)], list)
        if (same_flow(c, origin, mcastgrp))
            return c;
    return nullptr;
}

// The (*,*) entry that has MIF `mifi` among its outputs.
struct mfc6_cache *ip6mr_cache_find_any_parent(struct mr6_table *mrt, mifi_t mifi)
{
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[0], list)
        if (ipv6_addr_any(&c->mf6c_origin) && ipv6_addr_any(&c->mf6c_mcastgrp) && c->mfc_un.res.ttls[mifi] < 255)
            return c;
    return nullptr;
}

// A (*,G) entry usable from MIF `mifi`, or the (*,*) one.
struct mfc6_cache *ip6mr_cache_find_any(struct mr6_table *mrt, const struct in6_addr *mcastgrp, mifi_t mifi)
{
    if (!ipv6_addr_any(mcastgrp)) {
        const struct in6_addr any = {};
        struct mfc6_cache *c;
        list_for_each_entry(c, &mrt->mfc6_cache_array[mfc6_hash(mcastgrp, &any)], list) {
            if (!same_flow(c, &any, mcastgrp))
                continue;
            if (c->mfc_un.res.ttls[mifi] < 255)
                return c;
            // a (*,*) entry that forwards towards this entry's upstream
            struct mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, c->mf6c_parent);
            if (proxy && proxy->mfc_un.res.ttls[mifi] < 255)
                return c;
        }
    }
    return ip6mr_cache_find_any_parent(mrt, mifi);
}

// ---- messages to the daemon

// Types 1 and 2: the packet's IPv6 header, then the message; type 3: the
// message, then the whole packet.  Under mrt_lock (read), which keeps the
// daemon's socket.
int ip6mr_cache_report(struct mr6_table *mrt, struct sk_buff *pkt, mifi_t mifi, int assert)
{
    struct sk_buff *skb;
    struct mrt6msg *msg;
    if (assert == MRT6MSG_WHOLEPKT) {
        skb = skb_realloc_headroom(pkt, sizeof(struct ipv6hdr));
        if (!skb)
            return -ENOBUFS;
        skb_push(skb, sizeof(*msg));
        skb_reset_network_header(skb);
        skb_reset_transport_header(skb);
        msg = (struct mrt6msg *)skb->data;
        const struct ipv6hdr *inner = (const struct ipv6hdr *)(skb->data + sizeof(*msg));
        msg->im6_mbz = 0;
        msg->im6_msgtype = MRT6MSG_WHOLEPKT;
        msg->im6_mif = (unsigned short)mrt->mroute_reg_vif_num;
        msg->im6_pad = 0;
        msg->im6_src = inner->saddr;
        msg->im6_dst = inner->daddr;
    } else {
        skb = alloc_skb(sizeof(struct ipv6hdr) + sizeof(*msg), GFP_ATOMIC_CTX);
        if (!skb)
            return -ENOBUFS;
        const struct ipv6hdr *h = ipv6_hdr(pkt);
        skb_reset_network_header(skb);
        memcpy(skb_put(skb, sizeof(struct ipv6hdr)), h, sizeof(struct ipv6hdr));
        skb_set_transport_header(skb, (int)sizeof(struct ipv6hdr));
        msg = (struct mrt6msg *)skb_put(skb, sizeof(*msg));
        msg->im6_mbz = 0;
        msg->im6_msgtype = (unsigned char)assert;
        msg->im6_mif = mifi;
        msg->im6_pad = 0;
        msg->im6_src = h->saddr;
        msg->im6_dst = h->daddr;
        if (skb_dst(pkt))
            skb_dst_set(skb, dst_clone(skb_dst(pkt)));
    }
    skb->ip_summed = CHECKSUM_UNNECESSARY;

    struct sock *sk = daemon_of(mrt);
    if (!sk) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = sock_queue_rcv_skb(sk, skb);
    if (ret < 0) {
        if (__printk_ratelimit(__func__))
            pr_warn("mroute6: pending queue full, dropping entries\n");
        kfree_skb(skb);
    }
    return ret;
}

// ---- route messages (family 129)

// The route attributes of a resolved entry; -ENOENT for an unresolved
// one.  Under mrt_lock (read).
int __ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c, struct rtmsg *rtm)
{
    if (c->mf6c_parent >= MAXMIFS)
        return -ENOENT;
    return mr_fill_route_attrs(skb, mrt->vif6_table, c->mf6c_parent, c->mfc_un.res, rtm);
}

int ip6mr_fill_mroute(struct mr6_table *mrt, struct sk_buff *skb, u32 portid, u32 seq, struct mfc6_cache *c,
                      int cmd, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = RTNL_FAMILY_IP6MR;
    rtm->rtm_dst_len = 128;
    rtm->rtm_src_len = 128;
    rtm->rtm_tos = 0;
    rtm->rtm_table = (u8)mrt->id;
    if (nla_put_u32(skb, RTA_TABLE, mrt->id))
        goto nla_put_failure;
    rtm->rtm_type = RTN_MULTICAST;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = (c->mfc_flags & MFC6_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    rtm->rtm_flags = 0;
    if (nla_put(skb, RTA_SRC, 16, &c->mf6c_origin) || nla_put(skb, RTA_DST, 16, &c->mf6c_mcastgrp))
        goto nla_put_failure;
    // an unresolved entry still yields a message, without route attributes
    if (__ip6mr_fill_mroute(mrt, skb, c, rtm) < 0 && c->mf6c_parent < MAXMIFS)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

// An unresolved entry's message needs no MIF, so it is built without
// `mrt_lock`: the expiry pass sends it under `mfc_unres_lock`.
void mr6_netlink_event(struct mr6_table *mrt, struct mfc6_cache *mfc, int cmd)
{
    const bool unres = mfc->mf6c_parent >= MAXMIFS;
    size_t len = unres ? 76 : 116 + 8 * (size_t)mrt->maxvif;
    mr_netlink_notify(mrt->net, len, RTNLGRP_IPV6_MROUTE, [&](struct sk_buff *skb) {
        if (!unres)
            read_lock_bh(&mrt_lock);
        int err = ip6mr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
        if (!unres)
            read_unlock_bh(&mrt_lock);
        return err;
    });
}

// ---- unresolved entries

// A pending route request is the requester's message behind a pseudo
// IPv6 header of version 0; the port to answer travels in the control
// block, which nothing else uses while the request waits.
struct mr6_pending_cb {
    u32 portid;
};
static_assert(sizeof(struct mr6_pending_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

inline struct mr6_pending_cb *pending_cb(struct sk_buff *skb) { return (struct mr6_pending_cb *)skb->cb; }
inline bool ip6mr_is_request(struct sk_buff *skb) { return ipv6_hdr(skb)->version == 0; }

// Frees what an unresolved entry held: requests get -ETIMEDOUT, packets go.
void ip6mr_destroy_unres(struct mr6_table *mrt, struct mfc6_cache *c)
{
    atomic_dec(&mrt->cache_resolve_queue_len);
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&c->mfc_un.unres.unresolved)) != nullptr) {
        if (ip6mr_is_request(skb)) {
            u32 portid = pending_cb(skb)->portid;
            skb_pull(skb, sizeof(struct ipv6hdr));
            mr_query_fail(mrt->net, skb, portid, -ETIMEDOUT);
        } else {
            kfree_skb(skb);
        }
    }
    ip6mr_cache_free(c);
}

// Under mfc_unres_lock.
void ipmr_do_expire_process(struct mr6_table *mrt)
{
    unsigned long expires = mr_expire_pass<struct mfc6_cache>(&mrt->mfc6_unres_queue, MFC6_UNRES_LIFE,
                                                              [mrt](struct mfc6_cache *c) {
                                                                  mr6_netlink_event(mrt, c, RTM_DELROUTE);
                                                                  ip6mr_destroy_unres(mrt, c);
                                                              });
    if (!list_empty(&mrt->mfc6_unres_queue))
        mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

void ipmr_expire_process(unsigned long arg)
{
    struct mr6_table *mrt = (struct mr6_table *)arg;
    if (!spin_trylock(&mfc_unres_lock)) {
        mod_timer(&mrt->ipmr_expire_timer, jiffies + 1);
        return;
    }
    if (!list_empty(&mrt->mfc6_unres_queue))
        ipmr_do_expire_process(mrt);
    spin_unlock(&mfc_unres_lock);
}

// Queues a packet (or a pending request) on its flow's unresolved entry,
// asking the daemon when the entry is new.  Consumes `skb`.  Under
// mrt_lock (read).
int ip6mr_cache_unresolved(struct mr6_table *mrt, mifi_t mifi, struct sk_buff *skb)
{
    const struct ipv6hdr *h = ipv6_hdr(skb);
    bool found = false;
    int err;
    struct mfc6_cache *c;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
        if (same_flow(c, &h->saddr, &h->daddr)) {
            found = true;
            break;
        }
    }
    if (!found) {
        if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC6_UNRES_MAX ||
            (c = ip6mr_cache_alloc_unres()) == nullptr) {
            spin_unlock_bh(&mfc_unres_lock);
            kfree_skb(skb);
            return -ENOBUFS;
        }
        c->mf6c_parent = MF6C_PARENT_UNRESOLVED;
        c->mf6c_origin = h->saddr;
        c->mf6c_mcastgrp = h->daddr;
        err = ip6mr_cache_report(mrt, skb, mifi, MRT6MSG_NOCACHE);
        if (err < 0) {
            spin_unlock_bh(&mfc_unres_lock);
            ip6mr_cache_free(c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_add(&c->list, &mrt->mfc6_unres_queue);
        mr6_netlink_event(mrt, c, RTM_NEWROUTE);
        ipmr_do_expire_process(mrt);
    }
    if (c->mfc_un.unres.unresolved.qlen >= (u32)MFC6_UNRES_QLEN) {
        kfree_skb(skb);
        err = -ENOBUFS;
    } else {
        // the packet outlives the receive path that lent it its route
        skb_dst_force(skb);
        skb_queue_tail(&c->mfc_un.unres.unresolved, skb);
        err = 0;
    }
    spin_unlock_bh(&mfc_unres_lock);
    return err;
}

// ---- forwarding

// After the forward hook: count and hand to the route's output.
int ip6mr_forward2_finish(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net *net = dev_net(dst->dev);
    IP6_INC_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP6_ADD_STATS_BH(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTOCTETS, skb->len);
    return dst_output(skb);
}

void ip6mr_forward2(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, int mifi)
{
    struct mif_device *vif = &mrt->vif6_table[mifi];
    if (!vif->dev)
        goto out_free;
    if (vif->flags & MIFF_REGISTER) {
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        vif->dev->stats.tx_bytes += skb->len;
        vif->dev->stats.tx_packets++;
        ip6mr_cache_report(mrt, skb, (mifi_t)mifi, MRT6MSG_WHOLEPKT);
        goto out_free;
    }
    {
        struct flowi6 fl6 = {};
        fl6.flowi6_oif = vif->link;
        fl6.daddr = ipv6_hdr(skb)->daddr;
        struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
        if (dst->error) {
            dst_release(dst);
            goto out_free;
        }
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);
        struct net_device *dev = vif->dev;
        skb->dev = dev;
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        // room for the link-layer header, in whole 16-byte units as output wants
        const unsigned int ll = ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
        if (skb_cow(skb, sizeof(struct ipv6hdr) + ll))
            goto out_free;
        ipv6_hdr(skb)->hop_limit--;
        IP6CB(skb)->flags |= IP6SKB_FORWARDED;
        ZK_HOOK(ZKPROTO_IPV6, ZK_INET_FORWARD, skb, dev, dev, ip6mr_forward2_finish);
        return;
    }
out_free:
    kfree_skb(skb);
}

inline int ip6mr_find_vif(struct mr6_table *mrt, struct net_device *dev)
{
    return mr_find_vif(mrt->vif6_table, mrt->maxvif, dev);
}

// Sends the packet along entry `c`; consumes it.  Under mrt_lock (read).
void ip6_mr_forward(struct net *net, struct mr6_table *mrt, struct sk_buff *skb, struct mfc6_cache *c)
{
    int true_vifi = ip6mr_find_vif(mrt, skb->dev);
    int psend = -1;
    int vif = c->mf6c_parent;
    const bool any_origin = ipv6_addr_any(&c->mf6c_origin);
    c->mfc_un.res.pkt++;
    c->mfc_un.res.bytes += skb->len;

    if (any_origin && true_vifi >= 0) {
        // a (*,*) entry forwarding towards this entry's upstream that also
        // takes this MIF: the packet passes without the interface check
        struct mfc6_cache *proxy = ip6mr_cache_find_any_parent(mrt, (mifi_t)vif);
        if (proxy && proxy->mfc_un.res.ttls[true_vifi] < 255)
            goto forward;
    }
    if (mrt->vif6_table[vif].dev != skb->dev) {
        c->mfc_un.res.wrong_if++;
        if (true_vifi >= 0 && mrt->mroute_do_assert &&
            (mrt->mroute_do_pim || c->mfc_un.res.ttls[true_vifi] < 255) &&
            time_after(jiffies, c->mfc_un.res.last_assert + MFC6_ASSERT_THRESH)) {
            c->mfc_un.res.last_assert = jiffies;
            ip6mr_cache_report(mrt, skb, (mifi_t)true_vifi, MRT6MSG_WRONGMIF);
        }
        goto dont_forward;
    }
forward:
    mrt->vif6_table[vif].pkt_in++;
    mrt->vif6_table[vif].bytes_in += skb->len;

    if (any_origin && ipv6_addr_any(&c->mf6c_mcastgrp)) {
        // (*,*): only towards the upstream
        if (true_vifi >= 0 && true_vifi != vif && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[vif]) {
            psend = vif;
            goto last_forward;
        }
        goto dont_forward;
    }
    for (int ct = c->mfc_un.res.maxvif - 1; ct >= c->mfc_un.res.minvif; ct--) {
        if ((!any_origin || ct != true_vifi) && ipv6_hdr(skb)->hop_limit > c->mfc_un.res.ttls[ct]) {
            if (psend != -1) {
                struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
                if (skb2)
                    ip6mr_forward2(net, mrt, skb2, psend);
            }
            psend = ct;
        }
    }
last_forward:
    if (psend != -1) {
        ip6mr_forward2(net, mrt, skb, psend);
        return;
    }
dont_forward:
    kfree_skb(skb);
}

// ---- entries

// Replays what an unresolved entry held now that `c` resolves its flow:
// pending requests get their answer, packets are forwarded.
void ip6mr_cache_resolve(struct net *net, struct mr6_table *mrt, struct mfc6_cache *uc, struct mfc6_cache *c)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) != nullptr) {
        if (ip6mr_is_request(skb)) {
            u32 portid = pending_cb(skb)->portid;
            struct nlmsghdr *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct ipv6hdr));
            read_lock_bh(&mrt_lock);
            int err = __ip6mr_fill_mroute(mrt, skb, c, (struct rtmsg *)nlmsg_data(nlh));
            read_unlock_bh(&mrt_lock);
            if (err > 0) {
                nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8 *)nlh);
                mr_query_reply(net, skb, portid);
            } else {
                mr_query_fail(net, skb, portid, -EMSGSIZE);
            }
            continue;
        }
        read_lock_bh(&mrt_lock);
        ip6_mr_forward(net, mrt, skb, c);
        read_unlock_bh(&mrt_lock);
    }
}

inline bool parent_matches(const struct mfc6_cache *c, int parent) { return parent == -1 || parent == c->mf6c_parent; }

// Under the RTNL.
int ip6mr_mfc_delete(struct mr6_table *mrt, const struct mf6cctl *mfc, int parent)
{
    const struct in6_addr *origin = &mfc->mf6cc_origin.sin6_addr, *grp = &mfc->mf6cc_mcastgrp.sin6_addr;
    struct mfc6_cache *c, *next;
    list_for_each_entry_safe(c, next, &mrt->mfc6_cache_array[mfc6_hash(grp, origin)], list) {
        if (same_flow(c, origin, grp) && parent_matches(c, parent)) {
            write_lock_bh(&mrt_lock);
            list_del(&c->list);
            write_unlock_bh(&mrt_lock);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_cache_free(c);
            return 0;
        }
    }
    return -ENOENT;
}

void ttls_of(const struct mf6cctl *mfc, unsigned char *ttls)
{
    memset(ttls, 255, MAXMIFS);
    for (unsigned int i = 0; i < MAXMIFS; i++)
        if (IF_ISSET(i, &mfc->mf6cc_ifset))
            ttls[i] = 1;
}

// Under the RTNL.
int ip6mr_mfc_add(struct net *net, struct mr6_table *mrt, const struct mf6cctl *mfc, int mrtsock, int parent)
{
    if (mfc->mf6cc_parent >= MAXMIFS)
        return -ENFILE;
    unsigned char ttls[MAXMIFS];
    ttls_of(mfc, ttls);
    const struct in6_addr *origin = &mfc->mf6cc_origin.sin6_addr, *grp = &mfc->mf6cc_mcastgrp.sin6_addr;
    const u32 line = mfc6_hash(grp, origin);
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
        if (same_flow(c, origin, grp) && parent_matches(c, parent)) {
            write_lock_bh(&mrt_lock);
            c->mf6c_parent = mfc->mf6cc_parent;
            mr_update_thresholds(c->mfc_un.res, mrt->vif6_table, mrt->maxvif, ttls, MAXMIFS);
            if (!mrtsock)
                c->mfc_flags |= MFC6_STATIC;
            write_unlock_bh(&mrt_lock);
            mr6_netlink_event(mrt, c, RTM_NEWROUTE);
            return 0;
        }
    }
    if (!is_any_or_multicast(grp))
        return -EINVAL;
    c = ip6mr_cache_alloc();
    if (!c)
        return -ENOMEM;
    c->mf6c_origin = *origin;
    c->mf6c_mcastgrp = *grp;
    c->mf6c_parent = mfc->mf6cc_parent;
    if (!mrtsock)
        c->mfc_flags |= MFC6_STATIC;
    write_lock_bh(&mrt_lock);
    mr_update_thresholds(c->mfc_un.res, mrt->vif6_table, mrt->maxvif, ttls, MAXMIFS);
    list_add(&c->list, &mrt->mfc6_cache_array[line]);
    write_unlock_bh(&mrt_lock);

    // an unresolved entry of the same flow gives up what it held
    struct mfc6_cache *uc;
    bool found = false;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(uc, &mrt->mfc6_unres_queue, list) {
        if (same_flow(uc, origin, grp)) {
            list_del(&uc->list);
            atomic_dec(&mrt->cache_resolve_queue_len);
            found = true;
            break;
        }
    }
    if (list_empty(&mrt->mfc6_unres_queue))
        del_timer(&mrt->ipmr_expire_timer);
    spin_unlock_bh(&mfc_unres_lock);
    if (found) {
        ip6mr_cache_resolve(net, mrt, uc, c);
        ip6mr_cache_free(uc);
    }
    mr6_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
}

// ---- MIFs

// A device's count of MIFs on it, announced as it changes.
void mif6_netconf_changed(struct net_device *dev, int delta)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return;
    idev->cnf.mc_forwarding += delta;
    inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &idev->cnf);
}

// The namespace's count of daemons, announced as it changes.
void mr6_all_netconf_changed(struct net *net)
{
    inet6_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
}

// Under the RTNL.  Register devices are unregistered on `head` when
// given, else at once.
int mif6_delete(struct mr6_table *mrt, int vifi, struct list_head *head)
{
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    struct mif_device *v = &mrt->vif6_table[vifi];
    write_lock_bh(&mrt_lock);
    struct net_device *dev = v->dev;
    v->dev = nullptr;
    if (!dev) {
        write_unlock_bh(&mrt_lock);
        return -EADDRNOTAVAIL;
    }
    if (vifi == mrt->mroute_reg_vif_num)
        mrt->mroute_reg_vif_num = -1;
    if (vifi + 1 == mrt->maxvif)
        mrt->maxvif = mr_maxvif_below(mrt->vif6_table, vifi);
    write_unlock_bh(&mrt_lock);

    dev_set_allmulti(dev, -1);
    mif6_netconf_changed(dev, -1);
    // (a register device that is going already needs no second push)
    if ((v->flags & MIFF_REGISTER) && dev->reg_state == NETREG_REGISTERED)
        unregister_netdevice_queue(dev, head);
    dev_put(dev);
    return 0;
}

// ---- the register device

// What this host sends out of the register device goes up whole to the
// daemon of the table the rules give for it.
netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct mr6_table *mrt;
    int err = ip6mr_xmit_table(dev_net(dev), dev, skb, &mrt);
    if (err < 0) {
        kfree_skb(skb);
        return (netdev_tx_t)err;
    }
    read_lock(&mrt_lock);
    dev->stats.tx_bytes += skb->len;
    dev->stats.tx_packets++;
    ip6mr_cache_report(mrt, skb, (mifi_t)mrt->mroute_reg_vif_num, MRT6MSG_WHOLEPKT);
    read_unlock(&mrt_lock);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops reg_vif_netdev_ops = {
    .ndo_start_xmit = reg_vif_xmit,
};

void reg_vif_setup(struct net_device *dev)
{
    dev->type = ARPHRD_PIM6REG;
    dev->mtu = PIM6REG_MTU;
    dev->flags = IFF_NOARP;
    dev->netdev_ops = &reg_vif_netdev_ops;
    dev->destructor = free_netdev;
    dev->features |= netif_f(NETIF_F_NETNS_LOCAL_BIT);
}

// Under the RTNL: a registered, open register device with a reference
// for its MIF, or none (and then no device is left behind).
struct net_device *ip6mr_reg_vif(struct net *net, struct mr6_table *mrt)
{
    char name[IFNAMSIZ];
    if (mrt->id == RT6_TABLE_MROUTE_DEFAULT)
        strcpy(name, "pim6reg");
    else
        snprintf(name, sizeof(name), "pim6reg%u", mrt->id);
    struct net_device *dev = alloc_netdev(0, name, reg_vif_setup);
    if (!dev)
        return nullptr;
    dev_net_set(dev, net);
    if (register_netdevice(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    dev->iflink = 0;
    if (dev_open(dev)) {
        unregister_netdevice_queue(dev, nullptr);
        // the unregistration completes when the RTNL is released
        rtnl_unlock();
        rtnl_lock();
        return nullptr;
    }
    dev_hold(dev);
    return dev;
}

// Under the RTNL.
int mif6_add(struct net *net, struct mr6_table *mrt, const struct mif6ctl *vifc, int mrtsock)
{
    int vifi = vifc->mif6c_mifi;
    struct mif_device *v = &mrt->vif6_table[vifi];
    struct net_device *dev;
    int err;
    if (mif_exists(mrt, vifi))
        return -EADDRINUSE;
    switch (vifc->mif6c_flags) {
    case MIFF_REGISTER:
        if (mrt->mroute_reg_vif_num >= 0)
            return -EADDRINUSE;
        dev = ip6mr_reg_vif(net, mrt);
        if (!dev)
            return -ENOBUFS;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            unregister_netdevice_queue(dev, nullptr);
            dev_put(dev);
            return err;
        }
        break;
    case 0:
        dev = dev_get_by_index(net, vifc->mif6c_pifi);
        if (!dev)
            return -EADDRNOTAVAIL;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            dev_put(dev);
            return err;
        }
        break;
    default:
        return -EINVAL;
    }
    mif6_netconf_changed(dev, 1);

    v->rate_limit = vifc->vifc_rate_limit;
    v->flags = vifc->mif6c_flags;
    if (!mrtsock)
        v->flags |= MIFF_STATIC;
    v->threshold = vifc->vifc_threshold;
    v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
    v->link = (v->flags & MIFF_REGISTER) ? dev->iflink : dev->ifindex;

    write_lock_bh(&mrt_lock);
    v->dev = dev;
    if (v->flags & MIFF_REGISTER)
        mrt->mroute_reg_vif_num = vifi;
    if (vifi + 1 > mrt->maxvif)
        mrt->maxvif = vifi + 1;
    write_unlock_bh(&mrt_lock);
    return 0;
}

// ---- tables going away

// Removes what the daemon made; with `all`, the static part too.  Under
// the RTNL.
void mroute_clean_tables(struct mr6_table *mrt, bool all)
{
    LIST_HEAD(list);
    for (int i = 0; i < mrt->maxvif; i++) {
        if (!all && (mrt->vif6_table[i].flags & MIFF_STATIC))
            continue;
        mif6_delete(mrt, i, &list);
    }
    unregister_netdevice_many(&list);

    for (int i = 0; i < MFC6_LINES; i++) {
        struct mfc6_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc6_cache_array[i], list) {
            if (!all && (c->mfc_flags & MFC6_STATIC))
                continue;
            write_lock_bh(&mrt_lock);
            list_del(&c->list);
            write_unlock_bh(&mrt_lock);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_cache_free(c);
        }
    }
    if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
        spin_lock_bh(&mfc_unres_lock);
        struct mfc6_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc6_unres_queue, list) {
            list_del(&c->list);
            mr6_netlink_event(mrt, c, RTM_DELROUTE);
            ip6mr_destroy_unres(mrt, c);
        }
        spin_unlock_bh(&mfc_unres_lock);
    }
}

} // namespace

// ---- the daemon's interface

namespace {

// Whether `sk` runs a table.  Nothing makes a closing socket a daemon, so
// the answer holds without the RTNL: the control sockets every namespace
// keeps close without taking it.
bool is_daemon(struct net *net, struct sock *sk)
{
    struct list_head *tables = mr6_tables_of(net);
    if (!tables)
        return false;
    bool found = false;
    struct mr6_table *mrt;
    rcu_read_lock();
    list_for_each_entry_rcu(mrt, tables, list)
        found = found || daemon_of(mrt) == sk;
    rcu_read_unlock();
    return found;
}

} // namespace

extern "C" int ip6mr_sk_done(struct sock *sk)
{
    struct net *net = sock_net(sk);
    int err = -EACCES;
    if (!is_daemon(net, sk))
        return err;
    rtnl_lock();
    struct list_head *tables = mr6_tables_of(net);
    struct mr6_table *mrt;
    if (tables) {
        list_for_each_entry(mrt, tables, list) {
            if (sk != daemon_of(mrt))
                continue;
            write_lock_bh(&mrt_lock);
            WRITE_ONCE(mrt->mroute6_sk, nullptr);
            net->ipv6.devconf_all->mc_forwarding--;
            write_unlock_bh(&mrt_lock);
            mr6_all_netconf_changed(net);
            mroute_clean_tables(mrt, false);
            err = 0;
            break;
        }
    }
    rtnl_unlock();
    return err;
}

extern "C" int ip6_mroute_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    struct mr6_table *mrt = sk_table(sk);
    if (!mrt)
        return -ENOENT;
    if (optname != MRT6_INIT && sk != daemon_of(mrt) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EACCES;
    int ret, v, parent;
    switch (optname) {
    case MRT6_INIT:
        if (sk->sk_type != SOCK_RAW || inet_sk(sk)->inet_num != IPPROTO_ICMPV6)
            return -EOPNOTSUPP;
        if (optlen < sizeof(int))
            return -EINVAL;
        rtnl_lock();
        write_lock_bh(&mrt_lock);
        if (daemon_of(mrt)) {
            ret = -EADDRINUSE;
        } else {
            WRITE_ONCE(mrt->mroute6_sk, sk);
            net->ipv6.devconf_all->mc_forwarding++;
            ret = 0;
        }
        write_unlock_bh(&mrt_lock);
        if (ret == 0)
            mr6_all_netconf_changed(net);
        rtnl_unlock();
        return ret;
    case MRT6_DONE:
        return ip6mr_sk_done(sk);
    case MRT6_ADD_MIF: {
        struct mif6ctl vif;
        if (optlen < sizeof(vif))
            return -EINVAL;
        if (copy_from_user(&vif, optval, sizeof(vif)))
            return -EFAULT;
        if (vif.mif6c_mifi >= MAXMIFS)
            return -ENFILE;
        rtnl_lock();
        ret = mif6_add(net, mrt, &vif, sk == daemon_of(mrt));
        rtnl_unlock();
        return ret;
    }
    case MRT6_DEL_MIF: {
        mifi_t mifi;
        if (optlen < sizeof(mifi))
            return -EINVAL;
        if (copy_from_user(&mifi, optval, sizeof(mifi)))
            return -EFAULT;
        rtnl_lock();
        ret = mif6_delete(mrt, mifi, nullptr);
        rtnl_unlock();
        return ret;
    }
    case MRT6_ADD_MFC:
    case MRT6_DEL_MFC:
    case MRT6_ADD_MFC_PROXY:
    case MRT6_DEL_MFC_PROXY: {
        struct mf6cctl mfc;
        if (optlen < sizeof(mfc))
            return -EINVAL;
        if (copy_from_user(&mfc, optval, sizeof(mfc)))
            return -EFAULT;
        parent = (optname == MRT6_ADD_MFC_PROXY || optname == MRT6_DEL_MFC_PROXY) ? mfc.mf6cc_parent : -1;
        rtnl_lock();
        if (optname == MRT6_DEL_MFC || optname == MRT6_DEL_MFC_PROXY)
            ret = ip6mr_mfc_delete(mrt, &mfc, parent);
        else
            ret = ip6mr_mfc_add(net, mrt, &mfc, sk == daemon_of(mrt), parent);
        rtnl_unlock();
        return ret;
    }
    case MRT6_ASSERT:
        if (optlen != sizeof(v))
            return -EINVAL;
        if (get_user(v, (int *)optval))
            return -EFAULT;
        mrt->mroute_do_assert = v != 0;
        return 0;
    case MRT6_PIM:
        if (optlen != sizeof(v))
            return -EINVAL;
        if (get_user(v, (int *)optval))
            return -EFAULT;
        rtnl_lock();
        if ((v != 0) != mrt->mroute_do_pim) {
            mrt->mroute_do_pim = v != 0;
            mrt->mroute_do_assert = v != 0;
        }
        rtnl_unlock();
        return 0;
    case MRT6_TABLE: {
        u32 uv;
        if (optlen != sizeof(u32))
            return -EINVAL;
        if (get_user(uv, (u32 *)optval))
            return -EFAULT;
        if (uv >= MR6_TABLE_ID_LIMIT)
            return -EINVAL;
        if (sk == daemon_of(mrt))
            return -EBUSY;
        rtnl_lock();
        ret = ip6mr_new_table(net, uv) ? 0 : -ENOMEM;
        raw6_sk(sk)->ip6mr_table = uv;
        rtnl_unlock();
        return ret;
    }
    default:
        return -ENOPROTOOPT;
    }
}

extern "C" int ip6_mroute_getsockopt(struct sock *sk, int optname, char *optval, int *optlen)
{
    struct mr6_table *mrt = sk_table(sk);
    if (!mrt)
        return -ENOENT;
    int val;
    switch (optname) {
    case MRT6_VERSION:
        val = MRT6_VERSION_VALUE;
        break;
    case MRT6_PIM:
        val = mrt->mroute_do_pim;
        break;
    case MRT6_ASSERT:
        val = mrt->mroute_do_assert;
        break;
    default:
        return -ENOPROTOOPT;
    }
    int olr;
    if (get_user(olr, optlen))
        return -EFAULT;
    if (olr < 0)
        return -EINVAL;
    int len = olr < (int)sizeof(int) ? olr : (int)sizeof(int);
    if (put_user(len, optlen))
        return -EFAULT;
    if (copy_to_user(optval, &val, (unsigned long)len))
        return -EFAULT;
    return 0;
}

extern "C" int ip6mr_ioctl(struct sock *sk, int cmd, void *arg)
{
    struct mr6_table *mrt = sk_table(sk);
    if (!mrt)
        return -ENOENT;
    switch (cmd) {
    case SIOCGETMIFCNT_IN6: {
        struct sioc_mif_req6 vr;
        if (copy_from_user(&vr, arg, sizeof(vr)))
            return -EFAULT;
        if (vr.mifi >= mrt->maxvif)
            return -EINVAL;
        read_lock_bh(&mrt_lock);
        const struct mif_device *vif = &mrt->vif6_table[vr.mifi];
        if (!mif_exists(mrt, vr.mifi)) {
            read_unlock_bh(&mrt_lock);
            return -EADDRNOTAVAIL;
        }
        vr.icount = vif->pkt_in;
        vr.ocount = vif->pkt_out;
        vr.ibytes = vif->bytes_in;
        vr.obytes = vif->bytes_out;
        read_unlock_bh(&mrt_lock);
        if (copy_to_user(arg, &vr, sizeof(vr)))
            return -EFAULT;
        return 0;
    }
    case SIOCGETSGCNT_IN6: {
        struct sioc_sg_req6 sr;
        if (copy_from_user(&sr, arg, sizeof(sr)))
            return -EFAULT;
        read_lock_bh(&mrt_lock);
        struct mfc6_cache *c = ip6mr_cache_find(mrt, &sr.src.sin6_addr, &sr.grp.sin6_addr);
        if (!c) {
            read_unlock_bh(&mrt_lock);
            return -EADDRNOTAVAIL;
        }
        sr.pktcnt = c->mfc_un.res.pkt;
        sr.bytecnt = c->mfc_un.res.bytes;
        sr.wrong_if = c->mfc_un.res.wrong_if;
        read_unlock_bh(&mrt_lock);
        if (copy_to_user(arg, &sr, sizeof(sr)))
            return -EFAULT;
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// ---- receive

extern "C" int ip6_mr_input(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    struct mr6_table *mrt;
    int err = ip6mr_rcv_table(net, skb, &mrt);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    read_lock(&mrt_lock);
    struct mfc6_cache *cache = ip6mr_cache_find(mrt, &ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr);
    int vif = ip6mr_find_vif(mrt, skb->dev);
    if (!cache && vif >= 0)
        cache = ip6mr_cache_find_any(mrt, &ipv6_hdr(skb)->daddr, (mifi_t)vif);
    if (!cache) {
        if (vif >= 0) {
            err = ip6mr_cache_unresolved(mrt, (mifi_t)vif, skb);
            read_unlock(&mrt_lock);
            return err;
        }
        read_unlock(&mrt_lock);
        kfree_skb(skb);
        return -ENODEV;
    }
    ip6_mr_forward(net, mrt, skb, cache);
    read_unlock(&mrt_lock);
    return 0;
}

extern "C" struct sock *mroute6_socket(struct net *net, struct sk_buff *skb)
{
    if (!mr6_tables_of(net) || !skb->dev)
        return nullptr;
    struct mr6_table *mrt;
    if (ip6mr_xmit_table(net, skb->dev, skb, &mrt) < 0)
        return nullptr;
    return daemon_of(mrt);
}

// A PIM register: the 8-byte register header, then the packet the far
// router sends towards the group, decapsulated onto the register device.
extern "C" int pim6_rcv(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, PIM6_HDRLEN + sizeof(struct ipv6hdr)))
        goto drop;
    {
        const u8 *pim = skb_transport_header(skb);
        u32 flags = (u32)pim[4] << 24 | (u32)pim[5] << 16 | (u32)pim[6] << 8 | pim[7];
        if (pim[0] != PIM6_V2_REGISTER || (flags & PIM6_NULL_REGISTER))
            goto drop;
        // Routers sum the register header alone; some sum the whole message.
        const struct ipv6hdr *outer = ipv6_hdr(skb);
        if (csum_ipv6_magic(&outer->saddr, &outer->daddr, PIM6_HDRLEN, IPPROTO_PIM,
                            csum_partial(pim, PIM6_HDRLEN, 0)) != 0 &&
            csum_ipv6_magic(&outer->saddr, &outer->daddr, skb->len, IPPROTO_PIM,
                            skb_checksum(skb, 0, (int)skb->len, 0)) != 0)
            goto drop;
        const struct ipv6hdr *encap = (const struct ipv6hdr *)(pim + PIM6_HDRLEN);
        if (!ipv6_addr_is_multicast(&encap->daddr) || encap->payload_len == 0 ||
            ntohs(encap->payload_len) + PIM6_HDRLEN > skb->len)
            goto drop;
        struct mr6_table *mrt;
        struct flowi6 fl6 = {};
        fl6.flowi6_iif = skb->dev->ifindex;
        fl6.flowi6_mark = skb->mark;
        if (ip6mr_fib_lookup(dev_net(skb->dev), &fl6, &mrt) < 0)
            goto drop;
        struct net_device *reg_dev = nullptr;
        read_lock(&mrt_lock);
        if (mrt->mroute_reg_vif_num >= 0)
            reg_dev = mrt->vif6_table[mrt->mroute_reg_vif_num].dev;
        if (reg_dev)
            dev_hold(reg_dev);
        read_unlock(&mrt_lock);
        if (!reg_dev)
            goto drop;
        skb->mac_header = skb->network_header;
        skb_pull(skb, (unsigned int)((const u8 *)encap - skb->data));
        skb_reset_network_header(skb);
        skb->protocol = htons(ETH_P_IPV6);
        skb->ip_summed = CHECKSUM_NONE;
        // the inner packet starts afresh on the register device
        reg_dev->stats.rx_bytes += skb->len;
        reg_dev->stats.rx_packets++;
        skb_dst_drop(skb);
        skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(reg_dev)));
        skb->dev = reg_dev;
        skb->pkt_type = PACKET_HOST;
        netif_rx(skb);
        dev_put(reg_dev);
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

namespace {

const struct inet6_protocol pim6_protocol = {
    .early_demux = nullptr,
    .handler = pim6_rcv,
    .err_handler = nullptr,
    .flags = 0,
};

} // namespace

extern "C" int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid)
{
    struct mr6_table *mrt = ip6mr_get_table(net, RT6_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    struct rt6_info *rt = dst_rt6_info(skb_dst(skb));
    read_lock_bh(&mrt_lock);
    struct mfc6_cache *cache = ip6mr_cache_find(mrt, &rt->rt6i_src.addr, &rt->rt6i_dst.addr);
    int vif = skb->dev ? ip6mr_find_vif(mrt, skb->dev) : -1;
    if (!cache && vif >= 0)
        cache = ip6mr_cache_find_any(mrt, &rt->rt6i_dst.addr, (mifi_t)vif);
    if (cache) {
        if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
            cache->mfc_flags |= MFC6_NOTIFY;
        int err = __ip6mr_fill_mroute(mrt, skb, cache, rtm);
        read_unlock_bh(&mrt_lock);
        return err;
    }
    int err;
    if (nowait) {
        err = -EAGAIN;
    } else if (vif < 0) {
        err = -ENODEV;
    } else {
        // The request waits with the flow's packets: a copy of the reply
        // so far behind a pseudo header that names the flow (all the
        // message to the daemon copies), with room for the route's
        // attributes once it resolves.
        struct sk_buff *req = skb_copy_expand(skb, (int)sizeof(struct ipv6hdr) + skb_headroom(skb), 512,
                                              GFP_ATOMIC_CTX);
        if (!req) {
            err = -ENOMEM;
        } else {
            skb_dst_drop(req);
            pending_cb(req)->portid = portid;
            skb_push(req, sizeof(struct ipv6hdr));
            skb_reset_network_header(req);
            struct ipv6hdr *iph = ipv6_hdr(req);
            memset(iph, 0, sizeof(*iph));
            iph->nexthdr = NEXTHDR_NONE;
            iph->saddr = rt->rt6i_src.addr;
            iph->daddr = rt->rt6i_dst.addr;
            err = ip6mr_cache_unresolved(mrt, (mifi_t)vif, req);
        }
    }
    read_unlock_bh(&mrt_lock);
    return err;
}

namespace {

// Every table, its 64 lines, then its unresolved queue; the cursor is
// (table, line, entry) in args 0..2.
int ip6mr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    struct list_head *tables = mr6_tables_of(net);
    if (!tables)
        return 0;
    unsigned int s_t = (unsigned int)cb->args[0];
    unsigned int s_h = (unsigned int)cb->args[1];
    unsigned int s_e = (unsigned int)cb->args[2];
    unsigned int t = 0, h = 0, e = 0;
    const u32 portid = NETLINK_CB(cb->skb).portid, seq = cb->nlh->nlmsg_seq;
    struct mr6_table *mrt;
    read_lock_bh(&mrt_lock);
    list_for_each_entry_rcu(mrt, tables, list) {
        if (t < s_t)
            goto next_table;
        if (t > s_t)
            s_h = 0;
        for (h = s_h; h < MFC6_LINES; h++) {
            struct mfc6_cache *mfc;
            list_for_each_entry(mfc, &mrt->mfc6_cache_array[h], list) {
                if (e >= s_e && ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0)
                    goto done;
                e++;
            }
            e = s_e = 0;
        }
        spin_lock_bh(&mfc_unres_lock);
        {
            struct mfc6_cache *mfc;
            list_for_each_entry(mfc, &mrt->mfc6_unres_queue, list) {
                if (e >= s_e && ip6mr_fill_mroute(mrt, skb, portid, seq, mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0) {
                    spin_unlock_bh(&mfc_unres_lock);
                    goto done;
                }
                e++;
            }
        }
        spin_unlock_bh(&mfc_unres_lock);
        e = s_e = 0;
        s_h = 0;
    next_table:
        t++;
    }
done:
    read_unlock_bh(&mrt_lock);
    cb->args[2] = e;
    cb->args[1] = h;
    cb->args[0] = t;
    return (int)skb->len;
}

// ---- /proc/net/ip6_mr_vif and ip6_mr_cache (table 254)

struct ip6mr_vif_iter {
    struct seq_net_private p;
    struct mr6_table *mrt;
    int ct;
};

struct mif_device *ip6mr_vif_seq_idx(struct ip6mr_vif_iter *iter, loff_t pos)
{
    return mr_vif_seq_idx(iter->mrt->vif6_table, iter->mrt->maxvif, &iter->ct, pos);
}

void *ip6mr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct ip6mr_vif_iter *iter = (struct ip6mr_vif_iter *)seq->private_data;
    read_lock_bh(&mrt_lock);
    iter->mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_MROUTE_DEFAULT);
    if (!iter->mrt)
        return nullptr;
    return *pos ? (void *)ip6mr_vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

void *ip6mr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct ip6mr_vif_iter *iter = (struct ip6mr_vif_iter *)seq->private_data;
    struct mr6_table *mrt = iter->mrt;
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ip6mr_vif_seq_idx(iter, 0);
    return mr_vif_seq_next(mrt->vif6_table, mrt->maxvif, &iter->ct);
}

void ip6mr_vif_seq_stop(struct seq_file *, void *) { read_unlock_bh(&mrt_lock); }

int ip6mr_vif_seq_show(struct seq_file *seq, void *v)
{
    struct ip6mr_vif_iter *iter = (struct ip6mr_vif_iter *)seq->private_data;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n");
        return 0;
    }
    const struct mif_device *vif = (const struct mif_device *)v;
    const char *name = vif->dev && vif->dev->name[0] ? vif->dev->name : "none";
    seq_printf(seq, "%2td %-10s %8ld %7ld  %8ld %7ld %05X\n", vif - iter->mrt->vif6_table, name,
               (long)vif->bytes_in, (long)vif->pkt_in, (long)vif->bytes_out, (long)vif->pkt_out, vif->flags);
    return 0;
}

const struct seq_operations ip6mr_vif_seq_ops = {
    .start = ip6mr_vif_seq_start,
    .stop = ip6mr_vif_seq_stop,
    .next = ip6mr_vif_seq_next,
    .show = ip6mr_vif_seq_show,
};

int ip6mr_vif_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ip6mr_vif_seq_ops, sizeof(struct ip6mr_vif_iter));
}

const struct file_operations ip6mr_vif_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6mr_vif_open,
    .release = seq_release_net,
};

// The cache file walks by index: resolved lines first, then the
// unresolved queue; each show copies its entry under the locks.
struct ip6mr_mfc_iter {
    struct seq_net_private p;
    struct mr6_table *mrt;
};

bool ip6mr_mfc_find(struct mr6_table *mrt, loff_t pos, struct mfc6_cache *out, bool *unres)
{
    read_lock_bh(&mrt_lock);
    for (int line = 0; line < MFC6_LINES; line++) {
        struct mfc6_cache *c;
        list_for_each_entry(c, &mrt->mfc6_cache_array[line], list) {
            if (pos-- == 0) {
                memcpy(out, c, sizeof(*out));
                // the outputs as they are now, for MIFs still bound
                for (int n = 0; n < MAXMIFS; n++)
                    if (!mif_exists(mrt, n))
                        out->mfc_un.res.ttls[n] = 255;
                *unres = false;
                read_unlock_bh(&mrt_lock);
                return true;
            }
        }
    }
    read_unlock_bh(&mrt_lock);
    spin_lock_bh(&mfc_unres_lock);
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list) {
        if (pos-- == 0) {
            out->mf6c_mcastgrp = c->mf6c_mcastgrp;
            out->mf6c_origin = c->mf6c_origin;
            out->mf6c_parent = c->mf6c_parent;
            *unres = true;
            spin_unlock_bh(&mfc_unres_lock);
            return true;
        }
    }
    spin_unlock_bh(&mfc_unres_lock);
    return false;
}

void *ip6mr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct ip6mr_mfc_iter *it = (struct ip6mr_mfc_iter *)seq->private_data;
    it->mrt = ip6mr_get_table(seq_file_net(seq), RT6_TABLE_MROUTE_DEFAULT);
    if (!it->mrt)
        return nullptr;
    if (!*pos)
        return SEQ_START_TOKEN;
    struct mfc6_cache tmp;
    bool unres;
    return ip6mr_mfc_find(it->mrt, *pos - 1, &tmp, &unres) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void *ip6mr_mfc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    struct ip6mr_mfc_iter *it = (struct ip6mr_mfc_iter *)seq->private_data;
    ++*pos;
    struct mfc6_cache tmp;
    bool unres;
    return ip6mr_mfc_find(it->mrt, *pos - 1, &tmp, &unres) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void ip6mr_mfc_seq_stop(struct seq_file *, void *) {}

int ip6mr_mfc_seq_show(struct seq_file *seq, void *v)
{
    struct ip6mr_mfc_iter *it = (struct ip6mr_mfc_iter *)seq->private_data;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Group                            Origin                           Iif      Pkts  Bytes     "
                      "Wrong  Oifs\n");
        return 0;
    }
    struct mfc6_cache c;
    bool unres;
    if (!ip6mr_mfc_find(it->mrt, (loff_t)(uintptr_t)v - 2, &c, &unres))
        return 0;
    seq_printf(seq, "%pI6 %pI6 %-3hd", &c.mf6c_mcastgrp, &c.mf6c_origin, (short)c.mf6c_parent);
    if (!unres) {
        seq_printf(seq, " %8lu %8lu %8lu", (unsigned long)c.mfc_un.res.pkt, (unsigned long)c.mfc_un.res.bytes,
                   (unsigned long)c.mfc_un.res.wrong_if);
        for (int n = c.mfc_un.res.minvif; n < c.mfc_un.res.maxvif; n++)
            if (c.mfc_un.res.ttls[n] < 255)
                seq_printf(seq, " %2d:%-3d", n, c.mfc_un.res.ttls[n]);
    } else {
        seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
    }
    seq_putc(seq, '\n');
    return 0;
}

const struct seq_operations ip6mr_mfc_seq_ops = {
    .start = ip6mr_mfc_seq_start,
    .stop = ip6mr_mfc_seq_stop,
    .next = ip6mr_mfc_seq_next,
    .show = ip6mr_mfc_seq_show,
};

int ip6mr_mfc_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ip6mr_mfc_seq_ops, sizeof(struct ip6mr_mfc_iter));
}

const struct file_operations ip6mr_mfc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ip6mr_mfc_open,
    .release = seq_release_net,
};

// ---- namespaces and devices

void ip6mr_free_tables(struct net *net)
{
    rtnl_lock();
    struct mr6_table *mrt, *next;
    list_for_each_entry_safe(mrt, next, &net->ipv6.mr6_tables, list) {
        list_del(&mrt->list);
        del_timer_sync(&mrt->ipmr_expire_timer);
        mroute_clean_tables(mrt, true);
        kfree(mrt);
    }
    rtnl_unlock();
}

int ip6mr_net_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&ip6mr_rules_ops_template, net);
    if (IS_ERR(ops))
        return (int)PTR_ERR(ops);
    INIT_LIST_HEAD(&net->ipv6.mr6_tables);
    rtnl_lock();
    struct mr6_table *mrt = ip6mr_new_table(net, RT6_TABLE_MROUTE_DEFAULT);
    rtnl_unlock();
    if (!mrt) {
        fib_rules_unregister(ops);
        return -ENOMEM;
    }
    int err = fib_default_rule_add(ops, 0x7FFF, RT6_TABLE_MROUTE_DEFAULT, 0);
    if (err < 0) {
        ip6mr_free_tables(net);
        fib_rules_unregister(ops);
        return err;
    }
    WRITE_ONCE(net->ipv6.mr6_rules_ops, ops);
    if (!proc_create("ip6_mr_vif", 0444, net->proc_net, &ip6mr_vif_fops))
        goto proc_fail;
    if (!proc_create("ip6_mr_cache", 0444, net->proc_net, &ip6mr_mfc_fops)) {
        remove_proc_entry("ip6_mr_vif", net->proc_net);
        goto proc_fail;
    }
    return 0;
proc_fail:
    WRITE_ONCE(net->ipv6.mr6_rules_ops, nullptr);
    ip6mr_free_tables(net);
    fib_rules_unregister(ops);
    return -ENOMEM;
}

void ip6mr_net_exit(struct net *net)
{
    remove_proc_entry("ip6_mr_cache", net->proc_net);
    remove_proc_entry("ip6_mr_vif", net->proc_net);
    struct fib_rules_ops *ops = net->ipv6.mr6_rules_ops;
    WRITE_ONCE(net->ipv6.mr6_rules_ops, nullptr);
    ip6mr_free_tables(net);
    if (ops)
        fib_rules_unregister(ops);
}

struct pernet_operations ip6mr_net_ops = {
    .init = ip6mr_net_init,
    .exit = ip6mr_net_exit,
};

int ip6mr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_EVT_UNREGISTER)
        return NOTIFY_DONE;
    struct list_head *tables = mr6_tables_of(dev_net(dev));
    if (!tables)
        return NOTIFY_DONE;
    LIST_HEAD(list);
    struct mr6_table *mrt;
    list_for_each_entry(mrt, tables, list) {
        for (int ct = 0; ct < mrt->maxvif; ct++)
            if (mrt->vif6_table[ct].dev == dev)
                mif6_delete(mrt, ct, &list);
    }
    unregister_netdevice_many(&list);
    return NOTIFY_DONE;
}

struct notifier_block ip6_mr_notifier = {
    .notifier_call = ip6mr_device_event,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" int ip6_mr_init(void)
{
    fib_rule_policy_generic(ip6mr_rule_policy);
    mrt_cachep = kmem_cache_create("ip6_mrt_cache", sizeof(struct mfc6_cache), 0, SLAB_ALIGN_CACHELINE, nullptr);
    if (!mrt_cachep)
        return -ENOMEM;
    int err = register_pernet_subsys(&ip6mr_net_ops);
    if (err)
        goto fail_cache;
    err = register_netdevice_notifier(&ip6_mr_notifier);
    if (err)
        goto fail_pernet;
    if (inet6_add_protocol(&pim6_protocol, IPPROTO_PIM) < 0) {
        pr_err("%s: can't add PIM protocol\n", "ip6_mr_init");
        err = -EAGAIN;
        goto fail_notifier;
    }
    rtnl_register(RTNL_FAMILY_IP6MR, RTM_GETROUTE, nullptr, ip6mr_rtm_dumproute, nullptr);
    return 0;
fail_notifier:
    unregister_netdevice_notifier(&ip6_mr_notifier);
fail_pernet:
    unregister_pernet_subsys(&ip6mr_net_ops);
fail_cache:
    kmem_cache_destroy(mrt_cachep);
    return err;
}

extern "C" void ip6_mr_cleanup(void)
{
    unregister_netdevice_notifier(&ip6_mr_notifier);
    unregister_pernet_subsys(&ip6mr_net_ops);
    kmem_cache_destroy(mrt_cachep);
}
