// IPv4 multicast routing: the kernel side of a routing daemon.
//
// A daemon claims a table through MRT_INIT on its raw IGMP socket,
// declares virtual interfaces and installs forwarding entries; packets of
// flows without an entry wait on a short unresolved queue while the
// daemon is asked through an upcall queued on its socket.  A namespace
// may hold several tables; policy rules of family 128 pick a flow's.
//
// Locks: the RTNL serialises configuration; `mrt_lock` (readers:
// forwarding, /proc) guards the vif slots, `maxvif`, thresholds and the
// register vif; `mfc_unres_lock` the unresolved queues.  Resolved lines
// are RCU lists, their entries freed after a grace period.
#include <tovix/mroute.h>
#include <tovix/mroute_base.h>

#include <tovix/capability.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fib_rules.h>
#include <tovix/flow.h>
#include <tovix/igmp.h>
#include <tovix/inet_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ip_tunnels.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/protocol.h>
#include <tovix/raw.h>
#include <tovix/rculist.h>
#include <tovix/route.h>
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
#include <tovix/fs.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/rtnetlink.h>

// Operation tables name only the operations they have.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

DEFINE_RWLOCK(mrt_lock);
DEFINE_SPINLOCK(mfc_unres_lock);
struct kmem_cache *mrt_cachep;

// The tables of each namespace live on net->ipv4.mr_tables, made with
// its default table at namespace set-up; before that the list head is
// still zero.
struct list_head *mr_tables_of(struct net *net)
{
    struct list_head *tables = &net->ipv4.mr_tables;
    return READ_ONCE(tables->next) ? tables : nullptr;
}

// Connection-tracking and bridge state do not travel to the daemon.
inline void nf_reset_mroute(struct sk_buff *skb)
{
    skb->zkct = nullptr;
    skb->zk_bridge = nullptr;
}

inline bool is_multicast(__be32 addr) { return (ntohl(addr) & 0xF0000000U) == 0xE0000000U; }
inline bool vif_exists(struct mr_table *mrt, int vifi) { return mrt->vif_table[vifi].dev != nullptr; }

// The hash line of (group, origin): each address read as the
// little-endian integer of its network-order bytes.
inline u32 mfc_hash(__be32 mcastgrp, __be32 origin)
{
    return (u32)(mcastgrp ^ (origin >> 2)) % MFC_LINES;
}

struct mr_table *ipmr_get_table(struct net *net, u32 id)
{
    struct list_head *tables = mr_tables_of(net);
    if (!tables)
        return nullptr;
    struct mr_table *mrt;
    list_for_each_entry_rcu(mrt, tables, list)
        if (mrt->id == id)
            return mrt;
    return nullptr;
}

// ---- policy rules of the multicast family
//
// Rules only choose a table: every rule matches (the framework still
// checks the interfaces and the mark), and a rule naming a missing table
// passes the flow on to the next.  Tables go only with their namespace,
// so the table found needs no reference.

struct ipmr_rule {
    struct fib_rule common;
};

int ipmr_rule_action(struct fib_rule *rule, struct flowi *, int, struct fib_lookup_arg *arg)
{
    return mr_rule_decide(rule, arg, ipmr_get_table(rule->fr_net, rule->table));
}

struct nla_policy ipmr_rule_policy[FRA_MAX + 1];

struct fib_rules_ops ipmr_rules_ops_template = {
    .family = RTNL_FAMILY_IPMR,
    .rule_size = sizeof(struct ipmr_rule),
    .addr_size = sizeof(u32),
    .action = ipmr_rule_action,
    .match = mr_rule_match,
    .configure = mr_rule_configure,
    .compare = mr_rule_compare,
    .fill = mr_rule_fill,
    .default_pref = fib_default_rule_pref,
    .nlgroup = RTNLGRP_IPV4_RULE,
    .policy = ipmr_rule_policy,
};

// The table a flow uses, or the error of the rule that refused it
// (-ESRCH when no rule decides).
int ipmr_fib_lookup(struct net *net, struct flowi4 *flp4, struct mr_table **mrt)
{
    void *table = nullptr;
    int err = mr_rules_lookup(READ_ONCE(net->ipv4.mr_rules_ops), flowi4_to_flowi(flp4), &table);
    if (err < 0)
        return err;
    *mrt = static_cast<struct mr_table *>(table);
    return 0;
}

// The table of a received packet: keyed by its addresses, tos and mark,
// and by its device as input, or for what this host sends, as output.
int ipmr_rt_fib_lookup(struct net *net, struct sk_buff *skb, struct mr_table **mrt)
{
    struct flowi4 fl4 = {};
    fl4.daddr = ip_hdr(skb)->daddr;
    fl4.saddr = ip_hdr(skb)->saddr;
    fl4.flowi4_tos = RT_TOS(ip_hdr(skb)->tos);
    fl4.flowi4_mark = skb->mark;
    if (rt_is_output_route(skb_rtable(skb))) {
        fl4.flowi4_iif = LOOPBACK_IFINDEX;
        fl4.flowi4_oif = skb->dev->ifindex;
    } else {
        fl4.flowi4_iif = skb->dev->ifindex;
    }
    return ipmr_fib_lookup(net, &fl4, mrt);
}

void ipmr_expire_process(unsigned long arg);

struct mr_table *ipmr_new_table(struct net *net, u32 id)
{
    struct mr_table *mrt = ipmr_get_table(net, id);
    if (mrt)
        return mrt;
    struct list_head *tables = mr_tables_of(net);
    if (!tables)
        return nullptr;
    mrt = (struct mr_table *)kzalloc(sizeof(*mrt), GFP_KERNEL_CTX);
    if (!mrt)
        return nullptr;
    mrt->net = net;
    mrt->id = id;
    for (int i = 0; i < MFC_LINES; i++)
        INIT_LIST_HEAD(&mrt->mfc_cache_array[i]);
    INIT_LIST_HEAD(&mrt->mfc_unres_queue);
    setup_timer(&mrt->ipmr_expire_timer, ipmr_expire_process, (unsigned long)mrt);
    mrt->mroute_reg_vif_num = -1;
    list_add_tail_rcu(&mrt->list, tables);
    return mrt;
}

// ---- cache entries

struct mfc_cache *ipmr_cache_alloc(void)
{
    struct mfc_cache *c = (struct mfc_cache *)kmem_cache_zalloc(mrt_cachep, GFP_KERNEL_CTX);
    if (c) {
        c->mfc_un.res.minvif = MAXVIFS;
        // A new entry may report its first wrong-interface arrival at once:
        // jiffies start at a value that makes 0 look like the future.
        c->mfc_un.res.last_assert = jiffies - MFC_ASSERT_THRESH - 1;
    }
    return c;
}

struct mfc_cache *ipmr_cache_alloc_unres(void)
{
    struct mfc_cache *c = (struct mfc_cache *)kmem_cache_zalloc(mrt_cachep, GFP_ATOMIC_CTX);
    if (c) {
        skb_queue_head_init(&c->mfc_un.unres.unresolved);
        c->mfc_un.unres.expires = jiffies + MFC_UNRES_LIFE;
    }
    return c;
}

void ipmr_cache_free_rcu(struct callback_head *head)
{
    struct mfc_cache *c = container_of(head, struct mfc_cache, rcu);
    kmem_cache_free(mrt_cachep, c);
}

void ipmr_cache_free(struct mfc_cache *c) { call_rcu(&c->rcu, ipmr_cache_free_rcu); }

struct mfc_cache *ipmr_cache_find(struct mr_table *mrt, __be32 origin, __be32 mcastgrp)
{
    struct mfc_cache *c;
    list_for_each_entry_rcu(c, &mrt->mfc_cache_array[mfc_hash(mcastgrp, origin)], list)
        if (c->mfc_origin == origin && c->mfc_mcastgrp == mcastgrp)
            return c;
    return nullptr;
}

// A (*,G) entry usable from vif `vifi`, or the (*,*) entry.
struct mfc_cache *ipmr_cache_find_any(struct mr_table *mrt, __be32 mcastgrp, int vifi)
{
    struct mfc_cache *c, *proxy;
    if (mcastgrp == 0)
        goto skip;
    list_for_each_entry_rcu(c, &mrt->mfc_cache_array[mfc_hash(mcastgrp, 0)], list) {
        if (c->mfc_origin == 0 && c->mfc_mcastgrp == mcastgrp) {
            if (c->mfc_un.res.ttls[vifi] < 255)
                return c;
            proxy = ipmr_cache_find(mrt, 0, 0);
            if (proxy && proxy->mfc_un.res.ttls[c->mfc_parent] < 255)
                return c;
        }
    }
skip:
    c = ipmr_cache_find(mrt, 0, 0);
    if (c && c->mfc_un.res.ttls[vifi] < 255)
        return c;
    return nullptr;
}

// ---- upcalls

int ipmr_cache_report(struct mr_table *mrt, struct sk_buff *pkt, int vifi, int assert)
{
    const int ihl = ip_hdrlen(pkt);
    struct sk_buff *skb;
    if (assert == IGMPMSG_WHOLEPKT)
        skb = skb_realloc_headroom(pkt, sizeof(struct iphdr));
    else
        skb = alloc_skb(128, GFP_ATOMIC_CTX);
    if (!skb)
        return -ENOBUFS;

    struct igmpmsg *msg;
    if (assert == IGMPMSG_WHOLEPKT) {
        // a copy of the packet's header, marked as an upcall, in front of it
        skb_push(skb, sizeof(struct iphdr));
        skb_reset_transport_header(skb);
        skb_reset_network_header(skb);
        memcpy(skb->data, pkt->data, sizeof(struct iphdr));
        msg = (struct igmpmsg *)skb_network_header(skb);
        msg->im_msgtype = IGMPMSG_WHOLEPKT;
        msg->im_mbz = 0;
        msg->im_vif = (unsigned char)mrt->mroute_reg_vif_num;
        ip_hdr(skb)->ihl = sizeof(struct iphdr) >> 2;
        ip_hdr(skb)->tot_len = htons((u16)(ntohs(ip_hdr(pkt)->tot_len) + sizeof(struct iphdr)));
    } else {
        // the packet's header with its options, then an IGMP header
        skb_set_network_header(skb, (int)skb->len);
        skb_put(skb, (unsigned int)ihl);
        skb_copy_to_linear_data(skb, pkt->data, (unsigned int)ihl);
        ip_hdr(skb)->protocol = 0;
        msg = (struct igmpmsg *)skb_network_header(skb);
        msg->im_vif = (unsigned char)vifi;
        skb_dst_set(skb, dst_clone(skb_dst(pkt)));
        struct igmphdr *igmp = (struct igmphdr *)skb_put(skb, sizeof(struct igmphdr));
        igmp->type = (u8)assert;
        msg->im_msgtype = (unsigned char)assert;
        igmp->code = 0;
        igmp->csum = 0;
        igmp->group = 0;
        ip_hdr(skb)->tot_len = htons((u16)skb->len);
        skb->transport_header = skb->network_header;
    }

    rcu_read_lock();
    struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
    if (!mroute_sk) {
        rcu_read_unlock();
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = sock_queue_rcv_skb(mroute_sk, skb);
    rcu_read_unlock();
    if (ret < 0) {
        if (__printk_ratelimit(__func__))
            pr_warn("mroute: pending queue full, dropping entries\n");
        kfree_skb(skb);
    }
    return ret;
}

// ---- route messages (family 128)

// The route attributes of a resolved entry; -ENOENT for an unresolved
// one, -EMSGSIZE when they do not fit.  Under mrt_lock (read).
int __ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, struct mfc_cache *c, struct rtmsg *rtm)
{
    if (c->mfc_parent >= MAXVIFS)
        return -ENOENT;
    return mr_fill_route_attrs(skb, mrt->vif_table, c->mfc_parent, c->mfc_un.res, rtm);
}

int ipmr_fill_mroute(struct mr_table *mrt, struct sk_buff *skb, u32 portid, u32 seq,
                     struct mfc_cache *c, int cmd, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, cmd, sizeof(struct rtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct rtmsg *rtm = (struct rtmsg *)nlmsg_data(nlh);
    rtm->rtm_family = RTNL_FAMILY_IPMR;
    rtm->rtm_dst_len = 32;
    rtm->rtm_src_len = 32;
    rtm->rtm_tos = 0;
    rtm->rtm_table = (u8)mrt->id;
    if (nla_put_u32(skb, RTA_TABLE, mrt->id))
        goto nla_put_failure;
    rtm->rtm_type = RTN_MULTICAST;
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = (c->mfc_flags & MFC_STATIC) ? RTPROT_STATIC : RTPROT_MROUTED;
    rtm->rtm_flags = 0;
    if (nla_put(skb, RTA_SRC, 4, &c->mfc_origin) || nla_put(skb, RTA_DST, 4, &c->mfc_mcastgrp))
        goto nla_put_failure;
    // an unresolved entry still yields a message, without route attributes
    if (__ipmr_fill_mroute(mrt, skb, c, rtm) < 0 && c->mfc_parent < MAXVIFS)
        goto nla_put_failure;
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void mroute_netlink_event(struct mr_table *mrt, struct mfc_cache *mfc, int cmd)
{
    size_t len = mfc->mfc_parent >= MAXVIFS ? 52 : 92 + 8 * (size_t)mrt->maxvif;
    mr_netlink_notify(mrt->net, len, RTNLGRP_IPV4_MROUTE, [&](struct sk_buff *skb) {
        read_lock(&mrt_lock);
        int err = ipmr_fill_mroute(mrt, skb, 0, 0, mfc, cmd, 0);
        read_unlock(&mrt_lock);
        return err;
    });
}

// ---- unresolved entries

// A route query held on an unresolved entry is the rtnetlink reply it
// started, behind a fake IP header of version 0.
inline bool ipmr_is_query(struct sk_buff *skb) { return ip_hdr(skb)->version == 0; }

// The port that asked, from the held query's own header.
inline u32 ipmr_query_port(struct sk_buff *skb) { return ((const struct nlmsghdr *)skb->data)->nlmsg_pid; }

// Frees what an unresolved entry held: queries get -ETIMEDOUT, packets go.
void ipmr_destroy_unres(struct mr_table *mrt, struct mfc_cache *c)
{
    atomic_dec(&mrt->cache_resolve_queue_len);
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&c->mfc_un.unres.unresolved)) != nullptr) {
        if (ipmr_is_query(skb)) {
            skb_pull(skb, sizeof(struct iphdr));
            mr_query_fail(mrt->net, skb, ipmr_query_port(skb), -ETIMEDOUT);
        } else {
            kfree_skb(skb);
        }
    }
    ipmr_cache_free(c);
}

void ipmr_do_expire_process(struct mr_table *mrt)
{
    unsigned long expires = mr_expire_pass<struct mfc_cache>(&mrt->mfc_unres_queue, MFC_UNRES_LIFE,
                                                             [mrt](struct mfc_cache *c) {
                                                                 mroute_netlink_event(mrt, c, RTM_DELROUTE);
                                                                 ipmr_destroy_unres(mrt, c);
                                                             });
    if (!list_empty(&mrt->mfc_unres_queue))
        mod_timer(&mrt->ipmr_expire_timer, jiffies + expires);
}

void ipmr_expire_process(unsigned long arg)
{
    struct mr_table *mrt = (struct mr_table *)arg;
    if (!spin_trylock(&mfc_unres_lock)) {
        mod_timer(&mrt->ipmr_expire_timer, jiffies + HZ / 10);
        return;
    }
    if (!list_empty(&mrt->mfc_unres_queue))
        ipmr_do_expire_process(mrt);
    spin_unlock(&mfc_unres_lock);
}

int ipmr_cache_unresolved(struct mr_table *mrt, int vifi, struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);
    bool found = false;
    int err;
    struct mfc_cache *c;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
        if (c->mfc_mcastgrp == iph->daddr && c->mfc_origin == iph->saddr) {
            found = true;
            break;
        }
    }
    if (!found) {
        if (atomic_read(&mrt->cache_resolve_queue_len) >= MFC_UNRES_MAX ||
            (c = ipmr_cache_alloc_unres()) == nullptr) {
            spin_unlock_bh(&mfc_unres_lock);
            kfree_skb(skb);
            return -ENOBUFS;
        }
        c->mfc_parent = MFC_PARENT_UNRESOLVED;
        c->mfc_origin = iph->saddr;
        c->mfc_mcastgrp = iph->daddr;
        err = ipmr_cache_report(mrt, skb, vifi, IGMPMSG_NOCACHE);
        if (err < 0) {
            spin_unlock_bh(&mfc_unres_lock);
            ipmr_cache_free(c);
            kfree_skb(skb);
            return err;
        }
        atomic_inc(&mrt->cache_resolve_queue_len);
        list_add(&c->list, &mrt->mfc_unres_queue);
        mroute_netlink_event(mrt, c, RTM_NEWROUTE);
        if (atomic_read(&mrt->cache_resolve_queue_len) == 1)
            mod_timer(&mrt->ipmr_expire_timer, c->mfc_un.unres.expires);
    }
    if (c->mfc_un.unres.unresolved.qlen >= MFC_UNRES_QLEN) {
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
int ipmr_forward_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS_BH(net, IPSTATS_MIB_OUTOCTETS, skb->len);
    if (unlikely(IPCB(skb)->opt.optlen))
        ip_forward_options(skb);
    return dst_output(skb);
}

void ipmr_queue_xmit(struct net *net, struct mr_table *mrt, struct sk_buff *skb, int vifi)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct vif_device *vif = &mrt->vif_table[vifi];
    if (!vif->dev)
        goto out_free;
    if (vif->flags & VIFF_REGISTER) {
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        vif->dev->stats.tx_bytes += skb->len;
        vif->dev->stats.tx_packets++;
        ipmr_cache_report(mrt, skb, vifi, IGMPMSG_WHOLEPKT);
        goto out_free;
    }
    {
        struct flowi4 fl4;
        struct rtable *rt;
        if (vif->flags & VIFF_TUNNEL)
            rt = ip_route_output_ports(net, &fl4, nullptr, vif->remote, vif->local, 0, 0,
                                       IPPROTO_IPIP, RT_TOS(iph->tos), vif->link);
        else
            rt = ip_route_output_ports(net, &fl4, nullptr, iph->daddr, 0, 0, 0, IPPROTO_IPIP,
                                       RT_TOS(iph->tos), vif->link);
        if (IS_ERR(rt))
            goto out_free;
        struct net_device *dev = rt->dst.dev;
        unsigned int encap = (vif->flags & VIFF_TUNNEL) ? sizeof(struct iphdr) : 0;
        if (skb->len + encap > dst_mtu(&rt->dst) && (ntohs(iph->frag_off) & IP_DF)) {
            // no ICMP for multicast: count and drop
            IP_INC_STATS_BH(net, IPSTATS_MIB_FRAGFAILS);
            ip_rt_put(rt);
            goto out_free;
        }
        encap += (unsigned int)(((dev->hard_header_len + dev->needed_headroom) & ~15) + 16) + rt->dst.header_len;
        if (skb_cow(skb, encap)) {
            ip_rt_put(rt);
            goto out_free;
        }
        vif->pkt_out++;
        vif->bytes_out += skb->len;
        skb_dst_drop(skb);
        skb_dst_set(skb, &rt->dst);
        ip_decrease_ttl(ip_hdr(skb));
        if (vif->flags & VIFF_TUNNEL) {
            // IP in IP towards the tunnel's far end
            const struct iphdr *old = ip_hdr(skb);
            u8 tos = old->tos, ttl = old->ttl;
            skb_push(skb, sizeof(struct iphdr));
            skb->transport_header = skb->network_header;
            skb_reset_network_header(skb);
            struct iphdr *nh = ip_hdr(skb);
            nh->version = 4;
            nh->ihl = 5;
            nh->tos = tos;
            nh->tot_len = htons((u16)skb->len);
            nh->frag_off = 0;
            nh->ttl = ttl;
            nh->protocol = IPPROTO_IPIP;
            nh->saddr = vif->local;
            nh->daddr = vif->remote;
            ip_select_ident(skb, nullptr);
            ip_send_check(nh);
            memset(IPCB(skb), 0, sizeof(*IPCB(skb)));
            vif->dev->stats.tx_packets++;
            vif->dev->stats.tx_bytes += skb->len;
        }
        IPCB(skb)->flags |= IPSKB_FORWARDED;
        ZK_HOOK(ZKPROTO_IPV4, ZK_INET_FORWARD, skb, skb->dev, vif->dev, ipmr_forward_finish);
        return;
    }
out_free:
    kfree_skb(skb);
}

inline int ipmr_find_vif(struct mr_table *mrt, struct net_device *dev)
{
    return mr_find_vif(mrt->vif_table, mrt->maxvif, dev);
}

// Under mrt_lock (read).
void ip_mr_forward(struct net *net, struct mr_table *mrt, struct sk_buff *skb,
                   struct mfc_cache *cache, int local)
{
    int true_vifi = ipmr_find_vif(mrt, skb->dev);
    int psend = -1;
    int vif = cache->mfc_parent;
    cache->mfc_un.res.pkt++;
    cache->mfc_un.res.bytes += skb->len;

    if (cache->mfc_origin == 0 && true_vifi >= 0) {
        struct mfc_cache *cache_proxy = ipmr_cache_find_any(mrt, 0, vif);
        if (cache_proxy && cache_proxy->mfc_un.res.ttls[true_vifi] < 255)
            goto forward;
    }
    // wrong interface: drop, and maybe tell the daemon (for asserts)
    if (mrt->vif_table[vif].dev != skb->dev) {
        if (rt_is_output_route(skb_rtable(skb)))
            goto dont_forward;
        cache->mfc_un.res.wrong_if++;
        if (true_vifi >= 0 && mrt->mroute_do_assert &&
            (mrt->mroute_do_pim || cache->mfc_un.res.ttls[true_vifi] < 255) &&
            time_after(jiffies, cache->mfc_un.res.last_assert + MFC_ASSERT_THRESH)) {
            cache->mfc_un.res.last_assert = jiffies;
            ipmr_cache_report(mrt, skb, true_vifi, IGMPMSG_WRONGVIF);
        }
        goto dont_forward;
    }
forward:
    mrt->vif_table[vif].pkt_in++;
    mrt->vif_table[vif].bytes_in += skb->len;

    if (cache->mfc_origin == 0 && cache->mfc_mcastgrp == 0) {
        // (*,*): only towards the parent vif
        if (true_vifi >= 0 && true_vifi != cache->mfc_parent &&
            ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[cache->mfc_parent]) {
            psend = cache->mfc_parent;
            goto last_forward;
        }
        goto dont_forward;
    }
    for (int ct = cache->mfc_un.res.maxvif - 1; ct >= cache->mfc_un.res.minvif; ct--) {
        if ((cache->mfc_origin != 0 || ct != true_vifi) &&
            ip_hdr(skb)->ttl > cache->mfc_un.res.ttls[ct]) {
            if (psend != -1) {
                struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
                if (skb2)
                    ipmr_queue_xmit(net, mrt, skb2, psend);
            }
            psend = ct;
        }
    }
last_forward:
    if (psend != -1) {
        if (local) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
            if (skb2)
                ipmr_queue_xmit(net, mrt, skb2, psend);
        } else {
            ipmr_queue_xmit(net, mrt, skb, psend);
            return;
        }
    }
dont_forward:
    if (!local)
        kfree_skb(skb);
}

// ---- thresholds and entries

// Under mrt_lock (write).
inline void ipmr_update_thresholds(struct mr_table *mrt, struct mfc_cache *cache, const unsigned char *ttls)
{
    mr_update_thresholds(cache->mfc_un.res, mrt->vif_table, mrt->maxvif, ttls, MAXVIFS);
}

// Replays what an unresolved entry held now that `c` resolves its flow:
// route queries get their answer, packets are forwarded.
void ipmr_cache_resolve(struct net *net, struct mr_table *mrt, struct mfc_cache *uc, struct mfc_cache *c)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&uc->mfc_un.unres.unresolved)) != nullptr) {
        if (ipmr_is_query(skb)) {
            struct nlmsghdr *nlh = (struct nlmsghdr *)skb_pull(skb, sizeof(struct iphdr));
            read_lock_bh(&mrt_lock);
            int err = __ipmr_fill_mroute(mrt, skb, c, (struct rtmsg *)nlmsg_data(nlh));
            read_unlock_bh(&mrt_lock);
            if (err > 0) {
                nlh->nlmsg_len = (u32)(skb_tail_pointer(skb) - (u8 *)nlh);
                mr_query_reply(net, skb, ipmr_query_port(skb));
            } else {
                mr_query_fail(net, skb, ipmr_query_port(skb), -EMSGSIZE);
            }
            continue;
        }
        read_lock(&mrt_lock);
        ip_mr_forward(net, mrt, skb, c, 0);
        read_unlock(&mrt_lock);
    }
}

int ipmr_mfc_delete(struct mr_table *mrt, struct mfcctl *mfc, int parent)
{
    int line = (int)mfc_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
    struct mfc_cache *c, *next;
    list_for_each_entry_safe(c, next, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == mfc->mfcc_origin && c->mfc_mcastgrp == mfc->mfcc_mcastgrp &&
            (parent == -1 || parent == c->mfc_parent)) {
            list_del_rcu(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_cache_free(c);
            return 0;
        }
    }
    return -ENOENT;
}

int ipmr_mfc_add(struct net *net, struct mr_table *mrt, struct mfcctl *mfc, int mrtsock, int parent)
{
    if (mfc->mfcc_parent >= MAXVIFS)
        return -ENFILE;
    int line = (int)mfc_hash(mfc->mfcc_mcastgrp, mfc->mfcc_origin);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_cache_array[line], list) {
        if (c->mfc_origin == mfc->mfcc_origin && c->mfc_mcastgrp == mfc->mfcc_mcastgrp &&
            (parent == -1 || parent == c->mfc_parent)) {
            write_lock_bh(&mrt_lock);
            c->mfc_parent = mfc->mfcc_parent;
            ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
            if (!mrtsock)
                c->mfc_flags |= MFC_STATIC;
            write_unlock_bh(&mrt_lock);
            mroute_netlink_event(mrt, c, RTM_NEWROUTE);
            return 0;
        }
    }
    if (mfc->mfcc_mcastgrp != 0 && !is_multicast(mfc->mfcc_mcastgrp))
        return -EINVAL;
    c = ipmr_cache_alloc();
    if (!c)
        return -ENOMEM;
    c->mfc_origin = mfc->mfcc_origin;
    c->mfc_mcastgrp = mfc->mfcc_mcastgrp;
    c->mfc_parent = mfc->mfcc_parent;
    ipmr_update_thresholds(mrt, c, mfc->mfcc_ttls);
    if (!mrtsock)
        c->mfc_flags |= MFC_STATIC;
    list_add_rcu(&c->list, &mrt->mfc_cache_array[line]);

    // an unresolved entry of the same flow gives up its packets
    struct mfc_cache *uc;
    bool found = false;
    spin_lock_bh(&mfc_unres_lock);
    list_for_each_entry(uc, &mrt->mfc_unres_queue, list) {
        if (uc->mfc_origin == c->mfc_origin && uc->mfc_mcastgrp == c->mfc_mcastgrp) {
            list_del(&uc->list);
            atomic_dec(&mrt->cache_resolve_queue_len);
            found = true;
            break;
        }
    }
    if (list_empty(&mrt->mfc_unres_queue))
        del_timer(&mrt->ipmr_expire_timer);
    spin_unlock_bh(&mfc_unres_lock);
    if (found) {
        ipmr_cache_resolve(net, mrt, uc, c);
        ipmr_cache_free(uc);
    }
    mroute_netlink_event(mrt, c, RTM_NEWROUTE);
    return 0;
}

// ---- vifs

struct net_device *ipmr_reg_vif(struct net *net, struct mr_table *mrt);

int vif_delete(struct mr_table *mrt, int vifi, int notify, struct list_head *head)
{
    if (vifi < 0 || vifi >= mrt->maxvif)
        return -EADDRNOTAVAIL;
    struct vif_device *v = &mrt->vif_table[vifi];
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
        mrt->maxvif = mr_maxvif_below(mrt->vif_table, vifi);
    write_unlock_bh(&mrt_lock);

    dev_set_allmulti(dev, -1);
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (in_dev) {
        IN_DEV_CONF_SET(in_dev, MC_FORWARDING, IN_DEV_CONF_GET(in_dev, MC_FORWARDING) - 1);
        inet_netconf_notify_devconf(dev_net(dev), NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
        ip_rt_multicast_event(in_dev);
    }
    if ((v->flags & (VIFF_TUNNEL | VIFF_REGISTER)) && !notify)
        unregister_netdevice_queue(dev, head);
    dev_put(dev);
    return 0;
}

int vif_add(struct net *net, struct mr_table *mrt, struct vifctl *vifc, int mrtsock)
{
    int vifi = vifc->vifc_vifi;
    struct vif_device *v = &mrt->vif_table[vifi];
    struct net_device *dev;
    int err;
    if (vif_exists(mrt, vifi))
        return -EADDRINUSE;
    switch (vifc->vifc_flags) {
    case VIFF_REGISTER:
        if (mrt->mroute_reg_vif_num >= 0)
            return -EADDRINUSE;
        dev = ipmr_reg_vif(net, mrt);
        if (!dev)
            return -ENOBUFS;
        err = dev_set_allmulti(dev, 1);
        if (err) {
            unregister_netdevice_queue(dev, nullptr);
            dev_put(dev);
            return err;
        }
        break;
    case VIFF_TUNNEL:
        // the tunnel driver is a module outside the tree: without its
        // "tunl0" there is no device to make the tunnel with
        return -ENOBUFS;
    case VIFF_USE_IFINDEX:
    case 0:
        if (vifc->vifc_flags == VIFF_USE_IFINDEX) {
            dev = dev_get_by_index(net, vifc->vifc_lcl_ifindex);
            if (dev && !__in_dev_get_rtnl(dev)) {
                dev_put(dev);
                return -EADDRNOTAVAIL;
            }
        } else {
            dev = __ip_dev_find(net, vifc->vifc_lcl_addr, true);
        }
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
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev) {
        dev_put(dev);
        return -EADDRNOTAVAIL;
    }
    IN_DEV_CONF_SET(in_dev, MC_FORWARDING, IN_DEV_CONF_GET(in_dev, MC_FORWARDING) + 1);
    inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, dev->ifindex, &in_dev->cnf);
    ip_rt_multicast_event(in_dev);

    v->rate_limit = vifc->vifc_rate_limit;
    v->local = vifc->vifc_lcl_addr;
    v->remote = vifc->vifc_rmt_addr;
    v->flags = vifc->vifc_flags;
    if (!mrtsock)
        v->flags |= VIFF_STATIC;
    v->threshold = vifc->vifc_threshold;
    v->bytes_in = v->bytes_out = v->pkt_in = v->pkt_out = 0;
    v->link = dev->ifindex;
    if (v->flags & (VIFF_TUNNEL | VIFF_REGISTER))
        v->link = dev->iflink;

    write_lock_bh(&mrt_lock);
    v->dev = dev;
    if (v->flags & VIFF_REGISTER)
        mrt->mroute_reg_vif_num = vifi;
    if (vifi + 1 > mrt->maxvif)
        mrt->maxvif = vifi + 1;
    write_unlock_bh(&mrt_lock);
    return 0;
}

// ---- the register pseudo-device

// What this host sends out of the register device goes up whole to the
// daemon of the table the rules give for it.
netdev_tx_t reg_vif_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct flowi4 fl4 = {};
    fl4.flowi4_oif = dev->ifindex;
    fl4.flowi4_iif = skb->skb_iif ? skb->skb_iif : LOOPBACK_IFINDEX;
    fl4.flowi4_mark = skb->mark;
    struct mr_table *mrt;
    int err = ipmr_fib_lookup(dev_net(dev), &fl4, &mrt);
    if (err < 0) {
        kfree_skb(skb);
        return (netdev_tx_t)err;
    }
    read_lock(&mrt_lock);
    dev->stats.tx_bytes += skb->len;
    dev->stats.tx_packets++;
    ipmr_cache_report(mrt, skb, mrt->mroute_reg_vif_num, IGMPMSG_WHOLEPKT);
    read_unlock(&mrt_lock);
    kfree_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops reg_vif_netdev_ops = {
    .ndo_start_xmit = reg_vif_xmit,
};

constexpr unsigned short ARPHRD_PIMREG_TYPE = 779;

void reg_vif_setup(struct net_device *dev)
{
    dev->type = ARPHRD_PIMREG_TYPE;
    dev->mtu = 1500 - sizeof(struct iphdr) - 8;
    dev->flags = IFF_NOARP;
    dev->netdev_ops = &reg_vif_netdev_ops;
    dev->destructor = free_netdev;
    dev->features |= netif_f(NETIF_F_NETNS_LOCAL_BIT);
}

struct net_device *ipmr_reg_vif(struct net *net, struct mr_table *mrt)
{
    char name[IFNAMSIZ];
    if (mrt->id == RT_TABLE_MROUTE_DEFAULT)
        strcpy(name, "pimreg");
    else
        snprintf(name, sizeof(name), "pimreg%u", mrt->id);
    struct net_device *dev = alloc_netdev(0, name, reg_vif_setup);
    if (!dev)
        return nullptr;
    dev_net_set(dev, net);
    if (register_netdevice(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    dev->iflink = 0;
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (!in_dev) {
        rcu_read_unlock();
        goto failure;
    }
    ipv4_devconf_setall(in_dev);
    IN_DEV_CONF_SET(in_dev, RP_FILTER, 0);
    rcu_read_unlock();
    if (dev_open(dev))
        goto failure;
    dev_hold(dev);
    return dev;
failure:
    unregister_netdevice_queue(dev, nullptr);
    return nullptr;
}

// ---- tables going away

// Removes what the daemon made; with `all`, the static part too.
void mroute_clean_tables(struct mr_table *mrt, bool all)
{
    LIST_HEAD(list);
    for (int i = 0; i < mrt->maxvif; i++) {
        if (!all && (mrt->vif_table[i].flags & VIFF_STATIC))
            continue;
        vif_delete(mrt, i, 0, &list);
    }
    unregister_netdevice_many(&list);

    for (int i = 0; i < MFC_LINES; i++) {
        struct mfc_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc_cache_array[i], list) {
            if (!all && (c->mfc_flags & MFC_STATIC))
                continue;
            list_del_rcu(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_cache_free(c);
        }
    }
    if (atomic_read(&mrt->cache_resolve_queue_len) != 0) {
        spin_lock_bh(&mfc_unres_lock);
        struct mfc_cache *c, *next;
        list_for_each_entry_safe(c, next, &mrt->mfc_unres_queue, list) {
            list_del(&c->list);
            mroute_netlink_event(mrt, c, RTM_DELROUTE);
            ipmr_destroy_unres(mrt, c);
        }
        spin_unlock_bh(&mfc_unres_lock);
    }
}

// The daemon's socket is going: every table it ran loses what it made.
void mrtsock_destruct(struct sock *sk)
{
    struct net *net = sock_net(sk);
    rtnl_lock();
    struct list_head *tables = mr_tables_of(net);
    struct mr_table *mrt;
    if (tables) {
        list_for_each_entry(mrt, tables, list) {
            if (sk == rcu_dereference(mrt->mroute_sk)) {
                IPV4_DEVCONF_ALL(net, MC_FORWARDING)--;
                inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                            net->ipv4.devconf_all);
                RCU_INIT_POINTER(mrt->mroute_sk, nullptr);
                mroute_clean_tables(mrt, false);
            }
        }
    }
    rtnl_unlock();
}

} // namespace

// ---- the daemon's interface

extern "C" int ip_mroute_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen)
{
    struct net *net = sock_net(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (sk->sk_type != SOCK_RAW || inet->inet_num != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    struct mr_table *mrt = ipmr_get_table(net, inet->mr_table_id ? inet->mr_table_id
                                                                 : RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    if (optname != MRT_INIT) {
        if (sk != rcu_dereference(mrt->mroute_sk) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EACCES;
    }
    int ret, v, parent;
    struct vifctl vif;
    struct mfcctl mfc;
    switch (optname) {
    case MRT_INIT:
        if (optlen != sizeof(int))
            return -EINVAL;
        rtnl_lock();
        if (rcu_dereference(mrt->mroute_sk)) {
            rtnl_unlock();
            return -EADDRINUSE;
        }
        ret = ip_ra_control(sk, 1, mrtsock_destruct);
        if (ret == 0) {
            rcu_assign_pointer(mrt->mroute_sk, sk);
            IPV4_DEVCONF_ALL(net, MC_FORWARDING)++;
            inet_netconf_notify_devconf(net, NETCONFA_MC_FORWARDING, NETCONFA_IFINDEX_ALL,
                                        net->ipv4.devconf_all);
        }
        rtnl_unlock();
        return ret;
    case MRT_DONE:
        if (sk != rcu_dereference(mrt->mroute_sk))
            return -EACCES;
        return ip_ra_control(sk, 0, nullptr);
    case MRT_ADD_VIF:
    case MRT_DEL_VIF:
        if (optlen != sizeof(vif))
            return -EINVAL;
        if (copy_from_user(&vif, optval, sizeof(vif)))
            return -EFAULT;
        if (vif.vifc_vifi >= MAXVIFS)
            return -ENFILE;
        rtnl_lock();
        if (optname == MRT_ADD_VIF)
            ret = vif_add(net, mrt, &vif, sk == rcu_dereference(mrt->mroute_sk));
        else
            ret = vif_delete(mrt, vif.vifc_vifi, 0, nullptr);
        rtnl_unlock();
        return ret;
    case MRT_ADD_MFC:
    case MRT_DEL_MFC:
    case MRT_ADD_MFC_PROXY:
    case MRT_DEL_MFC_PROXY:
        if (optlen != sizeof(mfc))
            return -EINVAL;
        if (copy_from_user(&mfc, optval, sizeof(mfc)))
            return -EFAULT;
        parent = (optname == MRT_ADD_MFC_PROXY || optname == MRT_DEL_MFC_PROXY) ? mfc.mfcc_parent : -1;
        rtnl_lock();
        if (optname == MRT_DEL_MFC || optname == MRT_DEL_MFC_PROXY)
            ret = ipmr_mfc_delete(mrt, &mfc, parent);
        else
            ret = ipmr_mfc_add(net, mrt, &mfc, sk == rcu_dereference(mrt->mroute_sk), parent);
        rtnl_unlock();
        return ret;
    case MRT_ASSERT:
        if (optlen != sizeof(v))
            return -EINVAL;
        if (get_user(v, (int *)optval))
            return -EFAULT;
        mrt->mroute_do_assert = v != 0;
        return 0;
    case MRT_PIM:
        if (optlen != sizeof(v))
            return -EINVAL;
        if (get_user(v, (int *)optval))
            return -EFAULT;
        v = !!v;
        rtnl_lock();
        if (v != mrt->mroute_do_pim) {
            mrt->mroute_do_pim = v;
            mrt->mroute_do_assert = v;
        }
        rtnl_unlock();
        return 0;
    case MRT_TABLE: {
        u32 uv;
        if (optlen != sizeof(u32))
            return -EINVAL;
        if (get_user(uv, (u32 *)optval))
            return -EFAULT;
        // 0 is the unselected state; the id lives in a signed field
        if (uv >= 1000000000)
            return -EINVAL;
        rtnl_lock();
        ret = 0;
        if (sk == rcu_dereference(mrt->mroute_sk)) {
            ret = -EBUSY;
        } else if (!ipmr_new_table(net, uv)) {
            ret = -ENOMEM;
        } else {
            inet->mr_table_id = uv;
        }
        rtnl_unlock();
        return ret;
    }
    default:
        return -ENOPROTOOPT;
    }
}

extern "C" int ip_mroute_getsockopt(struct sock *sk, int optname, char *optval, int *optlen)
{
    struct net *net = sock_net(sk);
    struct inet_sock *inet = inet_sk(sk);
    if (sk->sk_type != SOCK_RAW || inet->inet_num != IPPROTO_IGMP)
        return -EOPNOTSUPP;
    struct mr_table *mrt = ipmr_get_table(net, inet->mr_table_id ? inet->mr_table_id
                                                                 : RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    if (optname != MRT_VERSION && optname != MRT_PIM && optname != MRT_ASSERT)
        return -ENOPROTOOPT;
    int olr;
    if (get_user(olr, optlen))
        return -EFAULT;
    unsigned int len = (unsigned int)olr < sizeof(int) ? (unsigned int)olr : sizeof(int);
    if (put_user((int)len, optlen))
        return -EFAULT;
    int val;
    if (optname == MRT_VERSION)
        val = MRT_VERSION_VALUE;
    else if (optname == MRT_PIM)
        val = mrt->mroute_do_pim;
    else
        val = mrt->mroute_do_assert;
    if (copy_to_user(optval, &val, len))
        return -EFAULT;
    return 0;
}

extern "C" int ipmr_ioctl(struct sock *sk, int cmd, void *arg)
{
    struct net *net = sock_net(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct mr_table *mrt = ipmr_get_table(net, inet->mr_table_id ? inet->mr_table_id
                                                                 : RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    switch (cmd) {
    case SIOCGETVIFCNT: {
        struct sioc_vif_req vr;
        if (copy_from_user(&vr, arg, sizeof(vr)))
            return -EFAULT;
        if (vr.vifi >= mrt->maxvif)
            return -EINVAL;
        read_lock(&mrt_lock);
        struct vif_device *vif = &mrt->vif_table[vr.vifi];
        if (!vif_exists(mrt, vr.vifi)) {
            read_unlock(&mrt_lock);
            return -EADDRNOTAVAIL;
        }
        vr.icount = vif->pkt_in;
        vr.ocount = vif->pkt_out;
        vr.ibytes = vif->bytes_in;
        vr.obytes = vif->bytes_out;
        read_unlock(&mrt_lock);
        if (copy_to_user(arg, &vr, sizeof(vr)))
            return -EFAULT;
        return 0;
    }
    case SIOCGETSGCNT: {
        struct sioc_sg_req sr;
        if (copy_from_user(&sr, arg, sizeof(sr)))
            return -EFAULT;
        rcu_read_lock();
        struct mfc_cache *c = ipmr_cache_find(mrt, sr.src, sr.grp);
        if (!c) {
            rcu_read_unlock();
            return -EADDRNOTAVAIL;
        }
        sr.pktcnt = c->mfc_un.res.pkt;
        sr.bytecnt = c->mfc_un.res.bytes;
        sr.wrong_if = c->mfc_un.res.wrong_if;
        rcu_read_unlock();
        if (copy_to_user(arg, &sr, sizeof(sr)))
            return -EFAULT;
        return 0;
    }
    default:
        return -ENOIOCTLCMD;
    }
}

// ---- receive

extern "C" int ip_mr_input(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    int local = skb_rtable(skb)->rt_flags & RTCF_LOCAL;
    // a packet this host already forwarded comes back only for local delivery
    if (IPCB(skb)->flags & IPSKB_FORWARDED)
        goto dont_forward;
    {
        struct mr_table *mrt;
        int err = ipmr_rt_fib_lookup(net, skb, &mrt);
        if (err < 0) {
            kfree_skb(skb);
            return err;
        }
        if (!local) {
            if (IPCB(skb)->opt.router_alert) {
                if (ip_call_ra_chain(skb))
                    return 0;
            } else if (ip_hdr(skb)->protocol == IPPROTO_IGMP) {
                // IGMP goes to the daemon, and nowhere else
                struct sock *mroute_sk = rcu_dereference(mrt->mroute_sk);
                if (mroute_sk) {
                    nf_reset_mroute(skb);
                    raw_rcv_skb(mroute_sk, skb);
                    return 0;
                }
            }
        }
        struct mfc_cache *cache = ipmr_cache_find(mrt, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr);
        if (!cache) {
            int vif = ipmr_find_vif(mrt, skb->dev);
            if (vif >= 0)
                cache = ipmr_cache_find_any(mrt, ip_hdr(skb)->daddr, vif);
        }
        if (!cache) {
            if (local) {
                struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
                ip_local_deliver(skb);
                if (!skb2)
                    return -ENOBUFS;
                skb = skb2;
            }
            read_lock(&mrt_lock);
            int vif = ipmr_find_vif(mrt, skb->dev);
            if (vif >= 0) {
                int err2 = ipmr_cache_unresolved(mrt, vif, skb);
                read_unlock(&mrt_lock);
                return err2;
            }
            read_unlock(&mrt_lock);
            kfree_skb(skb);
            return -ENODEV;
        }
        read_lock(&mrt_lock);
        ip_mr_forward(net, mrt, skb, cache, local);
        read_unlock(&mrt_lock);
        if (local)
            return ip_local_deliver(skb);
        return 0;
    }
dont_forward:
    if (local)
        return ip_local_deliver(skb);
    kfree_skb(skb);
    return 0;
}

// PIM registers, versions 1 and 2: decapsulation through the register vif.
namespace {

// Decapsulates a register message (PIM header of `pimlen` bytes at the
// transport header, then the packet) onto the register vif's device.
// True when refused: the caller drops the packet.
bool __pim_rcv(struct mr_table *mrt, struct sk_buff *skb, unsigned int pimlen)
{
    struct iphdr *encap = (struct iphdr *)(skb_transport_header(skb) + pimlen);
    if (!is_multicast(encap->daddr) || encap->tot_len == 0 ||
        ntohs(encap->tot_len) + pimlen > skb->len)
        return true;
    struct net_device *reg_dev = nullptr;
    read_lock(&mrt_lock);
    if (mrt->mroute_reg_vif_num >= 0)
        reg_dev = mrt->vif_table[mrt->mroute_reg_vif_num].dev;
    if (reg_dev)
        dev_hold(reg_dev);
    read_unlock(&mrt_lock);
    if (!reg_dev)
        return true;
    skb->mac_header = skb->network_header;
    skb_pull(skb, (unsigned int)((u8 *)encap - skb->data));
    skb_reset_network_header(skb);
    skb->protocol = htons(ETH_P_IP);
    skb->ip_summed = CHECKSUM_NONE;
    // the inner packet starts afresh on the register device
    reg_dev->stats.rx_bytes += skb->len;
    reg_dev->stats.rx_packets++;
    if (!skb->l4_hash)
        skb_clear_hash(skb);
    skb->queue_mapping = 0;
    skb_scrub_packet(skb, !net_eq(dev_net(skb->dev), dev_net(reg_dev)));
    skb->dev = reg_dev;
    skb->pkt_type = PACKET_HOST;
    netif_rx(skb);
    dev_put(reg_dev);
    return false;
}

} // namespace

// A PIM version 2 register (IP protocol 103): the register header, then
// the packet the far router sends towards the group.
extern "C" int pim_rcv(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    if (!pskb_may_pull(skb, sizeof(struct pimreghdr) + sizeof(struct iphdr)))
        goto drop;
    {
        struct pimreghdr *pim = (struct pimreghdr *)skb_transport_header(skb);
        // Routers sum the register header alone; some sum the whole message.
        if (pim->type != PIM_V2_REGISTER || (pim->flags & htonl(PIM_NULL_REGISTER)) ||
            (csum_fold(csum_partial(pim, sizeof(*pim), 0)) != 0 &&
             csum_fold(skb_checksum(skb, 0, (int)skb->len, 0)) != 0))
            goto drop;
        struct mr_table *mrt;
        if (ipmr_rt_fib_lookup(net, skb, &mrt) < 0 || __pim_rcv(mrt, skb, sizeof(*pim)))
            goto drop;
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

namespace {

const struct net_protocol pim_protocol = {
    .early_demux = nullptr,
    .handler = pim_rcv,
    .err_handler = nullptr,
    .no_policy = 0,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 0,
};

} // namespace

extern "C" int pim_rcv_v1(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);
    if (!pskb_may_pull(skb, sizeof(struct igmphdr) + sizeof(struct iphdr)))
        goto drop;
    {
        struct igmphdr *pim = (struct igmphdr *)skb_transport_header(skb);
        struct mr_table *mrt;
        if (ipmr_rt_fib_lookup(net, skb, &mrt) < 0 || !mrt->mroute_do_pim || pim->group != htonl(0x10000000) || pim->code != 1)
            goto drop;
        if (__pim_rcv(mrt, skb, sizeof(*pim)))
            goto drop;
        return 0;
    }
drop:
    kfree_skb(skb);
    return 0;
}

extern "C" int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
                              struct rtmsg *rtm, int nowait)
{
    struct mr_table *mrt = ipmr_get_table(net, RT_TABLE_MROUTE_DEFAULT);
    if (!mrt)
        return -ENOENT;
    rcu_read_lock();
    struct mfc_cache *cache = ipmr_cache_find(mrt, saddr, daddr);
    if (!cache && skb->dev) {
        int vif = ipmr_find_vif(mrt, skb->dev);
        if (vif >= 0)
            cache = ipmr_cache_find_any(mrt, daddr, vif);
    }
    if (!cache) {
        if (nowait) {
            rcu_read_unlock();
            return -EAGAIN;
        }
        // The query waits with the flow's packets for the daemon: a clone
        // of the reply under construction, marked by a fake IP header of
        // version 0 that carries the flow's addresses (and nothing else:
        // the upcall copies it to the daemon).
        read_lock(&mrt_lock);
        int vif = skb->dev ? ipmr_find_vif(mrt, skb->dev) : -1;
        if (vif < 0) {
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            return -ENODEV;
        }
        struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
        if (!skb2) {
            read_unlock(&mrt_lock);
            rcu_read_unlock();
            return -ENOMEM;
        }
        skb_push(skb2, sizeof(struct iphdr));
        skb_reset_network_header(skb2);
        struct iphdr *iph = ip_hdr(skb2);
        memset(iph, 0, sizeof(*iph));
        iph->ihl = sizeof(struct iphdr) >> 2;
        iph->saddr = saddr;
        iph->daddr = daddr;
        iph->version = 0;
        int err = ipmr_cache_unresolved(mrt, vif, skb2);
        read_unlock(&mrt_lock);
        rcu_read_unlock();
        return err;
    }
    read_lock(&mrt_lock);
    if (!nowait && (rtm->rtm_flags & RTM_F_NOTIFY))
        cache->mfc_flags |= MFC_NOTIFY;
    int err = __ipmr_fill_mroute(mrt, skb, cache, rtm);
    read_unlock(&mrt_lock);
    rcu_read_unlock();
    return err;
}

namespace {

// Every table, its 64 lines, then its unresolved queue; the cursor is
// (table, line, entry) in args 0..2.
int ipmr_rtm_dumproute(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    struct list_head *tables = mr_tables_of(net);
    if (!tables)
        return 0;
    unsigned int s_t = (unsigned int)cb->args[0];
    unsigned int s_h = (unsigned int)cb->args[1];
    unsigned int s_e = (unsigned int)cb->args[2];
    unsigned int t = 0, h = 0, e = 0;
    struct mr_table *mrt;
    rcu_read_lock();
    list_for_each_entry_rcu(mrt, tables, list) {
        if (t < s_t)
            goto next_table;
        if (t > s_t)
            s_h = 0;
        for (h = s_h; h < MFC_LINES; h++) {
            struct mfc_cache *mfc;
            list_for_each_entry_rcu(mfc, &mrt->mfc_cache_array[h], list) {
                if (e < s_e)
                    goto next_entry;
                if (ipmr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                     mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0)
                    goto done;
            next_entry:
                e++;
            }
            e = s_e = 0;
        }
        spin_lock_bh(&mfc_unres_lock);
        {
            struct mfc_cache *mfc;
            list_for_each_entry(mfc, &mrt->mfc_unres_queue, list) {
                if (e < s_e)
                    goto next_entry2;
                if (ipmr_fill_mroute(mrt, skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                     mfc, RTM_NEWROUTE, NLM_F_MULTI) < 0) {
                    spin_unlock_bh(&mfc_unres_lock);
                    goto done;
                }
            next_entry2:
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
    rcu_read_unlock();
    cb->args[2] = e;
    cb->args[1] = h;
    cb->args[0] = t;
    return (int)skb->len;
}

} // namespace

// ---- /proc/net/ip_mr_vif and ip_mr_cache (the default table)

namespace {

struct ipmr_vif_iter {
    struct seq_net_private p;
    struct mr_table *mrt;
    int ct;
};

struct vif_device *ipmr_vif_seq_idx(struct ipmr_vif_iter *iter, loff_t pos)
{
    return mr_vif_seq_idx(iter->mrt->vif_table, iter->mrt->maxvif, &iter->ct, pos);
}

void *ipmr_vif_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_data;
    read_lock(&mrt_lock);
    iter->mrt = ipmr_get_table(seq_file_net(seq), RT_TABLE_MROUTE_DEFAULT);
    if (!iter->mrt)
        return nullptr;
    return *pos ? (void *)ipmr_vif_seq_idx(iter, *pos - 1) : SEQ_START_TOKEN;
}

void *ipmr_vif_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_data;
    struct mr_table *mrt = iter->mrt;
    ++*pos;
    if (v == SEQ_START_TOKEN)
        return ipmr_vif_seq_idx(iter, 0);
    return mr_vif_seq_next(mrt->vif_table, mrt->maxvif, &iter->ct);
}

void ipmr_vif_seq_stop(struct seq_file *, void *) { read_unlock(&mrt_lock); }

int ipmr_vif_seq_show(struct seq_file *seq, void *v)
{
    struct ipmr_vif_iter *iter = (struct ipmr_vif_iter *)seq->private_data;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags Local    Remote\n");
        return 0;
    }
    const struct vif_device *vif = (const struct vif_device *)v;
    const char *name = vif->dev ? vif->dev->name : "none";
    seq_printf(seq, "%2d %-10s %8ld %7ld  %8ld %7ld %05X %08X %08X\n",
               (int)(vif - iter->mrt->vif_table), name, (long)vif->bytes_in, (long)vif->pkt_in,
               (long)vif->bytes_out, (long)vif->pkt_out, vif->flags, (unsigned int)vif->local,
               (unsigned int)vif->remote);
    return 0;
}

const struct seq_operations ipmr_vif_seq_ops = {
    .start = ipmr_vif_seq_start,
    .stop = ipmr_vif_seq_stop,
    .next = ipmr_vif_seq_next,
    .show = ipmr_vif_seq_show,
};

int ipmr_vif_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ipmr_vif_seq_ops, sizeof(struct ipmr_vif_iter));
}

const struct file_operations ipmr_vif_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_vif_open,
    .release = seq_release_net,
};

// The cache file walks by index: resolved lines first, then the
// unresolved queue; each show finds its entry again under the locks.
struct ipmr_mfc_iter {
    struct seq_net_private p;
    struct mr_table *mrt;
};

// Copies the pos-th entry (0-based) so it can be printed without locks.
bool ipmr_mfc_find(struct mr_table *mrt, loff_t pos, struct mfc_cache *out, bool *unres)
{
    rcu_read_lock();
    for (int line = 0; line < MFC_LINES; line++) {
        struct mfc_cache *c;
        list_for_each_entry_rcu(c, &mrt->mfc_cache_array[line], list) {
            if (pos-- == 0) {
                memcpy(out, c, sizeof(*out));
                *unres = false;
                rcu_read_unlock();
                return true;
            }
        }
    }
    rcu_read_unlock();
    spin_lock_bh(&mfc_unres_lock);
    struct mfc_cache *c;
    list_for_each_entry(c, &mrt->mfc_unres_queue, list) {
        if (pos-- == 0) {
            out->mfc_mcastgrp = c->mfc_mcastgrp;
            out->mfc_origin = c->mfc_origin;
            out->mfc_parent = c->mfc_parent;
            *unres = true;
            spin_unlock_bh(&mfc_unres_lock);
            return true;
        }
    }
    spin_unlock_bh(&mfc_unres_lock);
    return false;
}

void *ipmr_mfc_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_data;
    it->mrt = ipmr_get_table(seq_file_net(seq), RT_TABLE_MROUTE_DEFAULT);
    if (!it->mrt)
        return nullptr;
    if (!*pos)
        return SEQ_START_TOKEN;
    struct mfc_cache tmp;
    bool unres;
    return ipmr_mfc_find(it->mrt, *pos - 1, &tmp, &unres) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void *ipmr_mfc_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_data;
    ++*pos;
    struct mfc_cache tmp;
    bool unres;
    return ipmr_mfc_find(it->mrt, *pos - 1, &tmp, &unres) ? (void *)(uintptr_t)(*pos + 1) : nullptr;
}

void ipmr_mfc_seq_stop(struct seq_file *, void *) {}

int ipmr_mfc_seq_show(struct seq_file *seq, void *v)
{
    struct ipmr_mfc_iter *it = (struct ipmr_mfc_iter *)seq->private_data;
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "Group    Origin   Iif     Pkts    Bytes    Wrong Oifs\n");
        return 0;
    }
    struct mfc_cache c;
    bool unres;
    if (!ipmr_mfc_find(it->mrt, (loff_t)(uintptr_t)v - 2, &c, &unres))
        return 0;
    // the parent as a signed 16-bit value: 65535 (unresolved) shows as -1
    seq_printf(seq, "%08X %08X %-3d", (unsigned int)c.mfc_mcastgrp, (unsigned int)c.mfc_origin,
               (int)(short)c.mfc_parent);
    if (!unres) {
        seq_printf(seq, " %8lu %8lu %8lu", c.mfc_un.res.pkt, c.mfc_un.res.bytes,
                   c.mfc_un.res.wrong_if);
        read_lock(&mrt_lock);
        for (int n = c.mfc_un.res.minvif; n < c.mfc_un.res.maxvif; n++) {
            if (vif_exists(it->mrt, n) && c.mfc_un.res.ttls[n] < 255)
                seq_printf(seq, " %2d:%-3d", n, c.mfc_un.res.ttls[n]);
        }
        read_unlock(&mrt_lock);
    } else {
        seq_printf(seq, " %8lu %8lu %8lu", 0UL, 0UL, 0UL);
    }
    seq_putc(seq, '\n');
    return 0;
}

const struct seq_operations ipmr_mfc_seq_ops = {
    .start = ipmr_mfc_seq_start,
    .stop = ipmr_mfc_seq_stop,
    .next = ipmr_mfc_seq_next,
    .show = ipmr_mfc_seq_show,
};

int ipmr_mfc_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ipmr_mfc_seq_ops, sizeof(struct ipmr_mfc_iter));
}

const struct file_operations ipmr_mfc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipmr_mfc_open,
    .release = seq_release_net,
};

// ---- namespaces and devices

int ipmr_net_init(struct net *net)
{
    struct fib_rules_ops *ops = fib_rules_register(&ipmr_rules_ops_template, net);
    if (IS_ERR(ops))
        return -ENOMEM;
    INIT_LIST_HEAD(&net->ipv4.mr_tables);
    rtnl_lock();
    struct mr_table *mrt = ipmr_new_table(net, RT_TABLE_MROUTE_DEFAULT);
    rtnl_unlock();
    if (!mrt || fib_default_rule_add(ops, 0x7FFF, RT_TABLE_MROUTE_DEFAULT, 0) < 0)
        goto fail;
    rcu_assign_pointer(net->ipv4.mr_rules_ops, ops);
    if (!proc_create("ip_mr_vif", 0444, net->proc_net, &ipmr_vif_fops))
        goto fail;
    if (!proc_create("ip_mr_cache", 0444, net->proc_net, &ipmr_mfc_fops)) {
        remove_proc_entry("ip_mr_vif", net->proc_net);
        goto fail;
    }
    return 0;
fail:
    RCU_INIT_POINTER(net->ipv4.mr_rules_ops, nullptr);
    fib_rules_unregister(ops);
    rtnl_lock();
    if (mrt) {
        list_del(&mrt->list);
        kfree(mrt);
    }
    rtnl_unlock();
    return -ENOMEM;
}

void ipmr_net_exit(struct net *net)
{
    remove_proc_entry("ip_mr_cache", net->proc_net);
    remove_proc_entry("ip_mr_vif", net->proc_net);
    rtnl_lock();
    struct fib_rules_ops *ops = net->ipv4.mr_rules_ops;
    RCU_INIT_POINTER(net->ipv4.mr_rules_ops, nullptr);
    struct mr_table *mrt, *next;
    list_for_each_entry_safe(mrt, next, &net->ipv4.mr_tables, list) {
        list_del(&mrt->list);
        del_timer_sync(&mrt->ipmr_expire_timer);
        mroute_clean_tables(mrt, true);
        kfree(mrt);
    }
    rtnl_unlock();
    if (ops)
        fib_rules_unregister(ops);
}

struct pernet_operations ipmr_net_ops = {
    .init = ipmr_net_init,
    .exit = ipmr_net_exit,
};

int ipmr_device_event(struct notifier_block *, unsigned long event, void *ptr)
{
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    if (event != NETDEV_EVT_UNREGISTER)
        return NOTIFY_DONE;
    struct list_head *tables = mr_tables_of(dev_net(dev));
    if (!tables)
        return NOTIFY_DONE;
    struct mr_table *mrt;
    list_for_each_entry(mrt, tables, list) {
        for (int ct = 0; ct < mrt->maxvif; ct++)
            if (mrt->vif_table[ct].dev == dev)
                vif_delete(mrt, ct, 1, nullptr);
    }
    return NOTIFY_DONE;
}

struct notifier_block ip_mr_notifier = {
    .notifier_call = ipmr_device_event,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" int ip_mr_init(void)
{
    fib_rule_policy_generic(ipmr_rule_policy);
    mrt_cachep = kmem_cache_create("ip_mrt_cache", sizeof(struct mfc_cache), 0, SLAB_ALIGN_CACHELINE,
                                   nullptr);
    if (!mrt_cachep)
        return -ENOMEM;
    int err = register_pernet_subsys(&ipmr_net_ops);
    if (err)
        goto fail_cache;
    err = register_netdevice_notifier(&ip_mr_notifier);
    if (err)
        goto fail_pernet;
    if (inet_add_protocol(&pim_protocol, IPPROTO_PIM) < 0) {
        pr_err("%s: can't add PIM protocol\n", __func__);
        err = -EAGAIN;
        goto fail_notifier;
    }
    rtnl_register(RTNL_FAMILY_IPMR, RTM_GETROUTE, nullptr, ipmr_rtm_dumproute, nullptr);
    return 0;
fail_notifier:
    unregister_netdevice_notifier(&ip_mr_notifier);
fail_pernet:
    unregister_pernet_subsys(&ipmr_net_ops);
fail_cache:
    kmem_cache_destroy(mrt_cachep);
    return err;
}
