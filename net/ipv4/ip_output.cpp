// IPv4 output: headers for connected sockets and connection replies, the
// local-out step (length and checksum), the route output operations for
// unicast and for multicast/broadcast (with local loopback), the MTU
// decision that hands oversized datagrams to fragmentation, the neighbour
// hand-off, and stateless replies through a per-CPU sending socket.
//
// Local output and post-routing pass the packet-hook points, skipped
// inline while no hook is registered.  Counters are per-CPU and safe in
// any context.
#include <tovix/arp.h>
#include <tovix/err.h>
#include <tovix/export.h>
#include <tovix/icmp.h>
#include <tovix/ip.h>
#include <tovix/neighbour.h>
#include <tovix/net.h>
#include <tovix/net_utils.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/timekeeping.h>
#include <tovix/uio.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/rtnetlink.h>

int sysctl_ip_default_ttl = 64;
EXPORT_SYMBOL(sysctl_ip_default_ttl);

namespace {

constexpr unsigned int IP_MAX_MTU = 0xFFFF;

// Link-layer room a device wants in front of the network header.
unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

int ip_select_ttl(const struct inet_sock *inet, const struct dst_entry *dst)
{
    if (inet->uc_ttl >= 0)
        return inet->uc_ttl;
    u32 hoplimit = dst_metric(dst, RTAX_HOPLIMIT);
    return hoplimit ? (int)hoplimit : sysctl_ip_default_ttl;
}

// Whether a multicast datagram of `sk` is looped back to local listeners.
bool sk_mc_loop(const struct sock *sk)
{
    if (!sk)
        return true;
    if (sk->sk_family == AF_INET)
        return inet_sk(sk)->mc_loop;
    WARN_ON(1);
    return true;
}

int ip_finish_output2(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct rtable *rt = (struct rtable *)dst;
    struct net_device *dev = dst->dev;
    unsigned int hh_len = ll_reserved_space(dev);

    if (rt->rt_type == RTN_MULTICAST)
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTMCASTPKTS, IPSTATS_MIB_OUTMCASTOCTETS, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTBCASTPKTS, IPSTATS_MIB_OUTBCASTOCTETS, skb->len);

    if (skb_headroom(skb) < hh_len && dev->header_ops) {
        struct sk_buff *skb2 = skb_realloc_headroom(skb, hh_len);
        if (!skb2) {
            kfree_skb(skb);
            return -ENOMEM;
        }
        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);
        consume_skb(skb);
        skb = skb2;
    }

    local_bh_disable();
    rcu_read_lock();
    __be32 nexthop = rt_nexthop(rt, ip_hdr(skb)->daddr);
    struct neighbour *neigh = __ipv4_neigh_lookup_noref(dev, (u32)nexthop);
    if (!neigh)
        neigh = __neigh_create(&arp_tbl, &nexthop, dev, false);
    if (!IS_ERR_OR_NULL(neigh)) {
        int res = dst_neigh_output(dst, neigh, skb);
        rcu_read_unlock();
        local_bh_enable();
        return res;
    }
    rcu_read_unlock();
    local_bh_enable();

    pr_debug("%s: No header cache and no neighbour!\n", "ip_finish_output2");
    kfree_skb(skb);
    return -EINVAL;
}

// The MTU a buffer is held to.
unsigned int ip_skb_dst_mtu(const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    const struct sock *sk = skb->sk;
    if (sk && sk->sk_family == AF_INET && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
        return dst->dev->mtu < IP_MAX_MTU ? dst->dev->mtu : IP_MAX_MTU;
    bool forwarding = IPCB(skb)->flags & IPSKB_FORWARDED;
    if (dev_net(dst->dev)->ipv4.sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU) || !forwarding)
        return dst_mtu(dst);
    return dst->dev->mtu < IP_MAX_MTU ? dst->dev->mtu : IP_MAX_MTU;
}

// An aggregate: only a forwarded one whose segments exceed the MTU is
// cut here, into segments that are then fragmented.
int ip_finish_output_gso(struct sk_buff *skb, unsigned int mtu)
{
    unsigned int seglen = skb_gso_transport_seglen(skb) + (unsigned int)(skb_transport_header(skb) - skb_network_header(skb));
    if (!(IPCB(skb)->flags & IPSKB_FORWARDED) || seglen <= mtu)
        return ip_finish_output2(skb);

    netdev_features_t features = netif_skb_features(skb);
    struct sk_buff *segs = __skb_gso_segment(skb, features & ~NETIF_F_GSO_MASK, true);
    if (IS_ERR_OR_NULL(segs)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    consume_skb(skb);

    int ret = 0;
    while (segs) {
        struct sk_buff *nskb = segs->next;
        segs->next = nullptr;
        int err = ip_fragment(segs, ip_finish_output2);
        if (err && ret == 0)
            ret = err;
        segs = nskb;
    }
    return ret;
}

// Inlined where the packet-hook gate lets the packet straight through;
// the hooks' continuation is the out-of-line copy.
__always_inline int ip_finish_output(struct sk_buff *skb)
{
    if (skb_dst(skb)->xfrm) {
        IPCB(skb)->flags |= IPSKB_REROUTED;
        return dst_output(skb);
    }
    unsigned int mtu = ip_skb_dst_mtu(skb);
    if (skb_is_gso(skb))
        return ip_finish_output_gso(skb, mtu);
    if (skb->len > mtu)
        return ip_fragment(skb, ip_finish_output2);
    return ip_finish_output2(skb);
}

// Counting and device setting common to both output operations.
struct net_device *ip_output_begin(struct sk_buff *skb)
{
    struct net_device *dev = skb_dst(skb)->dev;
    IP_UPD_PO_STATS(dev_net(dev), IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
    skb->dev = dev;
    skb->protocol = cpu_to_be16(ETH_P_IP);
    return dev;
}

void ip_mc_loop_copy(struct sk_buff *skb)
{
    struct sk_buff *newskb = skb_clone(skb, GFP_ATOMIC_CTX);
    if (!newskb)
        return;
    // The copy waits in the receive backlog after this RCU section ends:
    // a borrowed route must become its own reference first.
    skb_dst_force(newskb);
    ZK_HOOK(ZKPROTO_IPV4, ZK_INET_POST_ROUTING, newskb, nullptr, newskb->dev, dev_loopback_xmit);
}

} // namespace

void ip_send_check(struct iphdr *iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}
EXPORT_SYMBOL(ip_send_check);

namespace {

// __ip_local_out's body, inlined into the sending path: the hook gate's
// slow call would otherwise keep the compiler from inlining it there.
__always_inline int ip_local_out_head(struct sk_buff *skb)
{
    struct iphdr *iph = ip_hdr(skb);
    iph->tot_len = cpu_to_be16((u16)skb->len);
    ip_send_check(iph);
    return zk_hook(ZKPROTO_IPV4, ZK_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

} // namespace

int __ip_local_out(struct sk_buff *skb) { return ip_local_out_head(skb); }

int ip_local_out_sk(struct sock *sk, struct sk_buff *skb)
{
    int err = ip_local_out_head(skb);
    if (err == 1)
        err = dst_output_sk(sk, skb);
    return err;
}

int ip_output(struct sock *, struct sk_buff *skb)
{
    struct net_device *dev = ip_output_begin(skb);
    return ZK_HOOK_COND(ZKPROTO_IPV4, ZK_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_mc_output(struct sock *sk, struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    struct net_device *dev = ip_output_begin(skb);

    if (rt->rt_flags & RTCF_MULTICAST) {
        if (sk_mc_loop(sk) && ((rt->rt_flags & RTCF_LOCAL) || !(IPCB(skb)->flags & IPSKB_FORWARDED)))
            ip_mc_loop_copy(skb);
        // A TTL of 0 never leaves the host.
        if (ip_hdr(skb)->ttl == 0) {
            kfree_skb(skb);
            return 0;
        }
    }
    if (rt->rt_flags & RTCF_BROADCAST)
        ip_mc_loop_copy(skb);

    return ZK_HOOK_COND(ZKPROTO_IPV4, ZK_INET_POST_ROUTING, skb, nullptr, dev, ip_finish_output,
                        !(IPCB(skb)->flags & IPSKB_REROUTED));
}

int ip_queue_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct flowi4 *fl4 = reinterpret_cast<struct flowi4 *>(fl);
    struct rtable *rt;
    int res;

    rcu_read_lock();
    struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    rt = skb_rtable(skb);
    if (!rt) {
        rt = (struct rtable *)__sk_dst_check(sk, 0);
        if (!rt) {
            __be32 daddr = inet->inet_daddr;
            if (inet_opt && inet_opt->opt.srr)
                daddr = inet_opt->opt.faddr;
            u8 tos = (u8)((inet->tos & IPTOS_TOS_MASK) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
            flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark, tos, RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol,
                               inet_sk_flowi_flags(sk), daddr, inet->inet_saddr, inet->inet_dport, inet->inet_sport);
            security_sk_classify_flow(sk, flowi4_to_flowi(fl4));
            rt = ip_route_output_flow(net, fl4, sk);
            if (IS_ERR(rt))
                goto no_route;
            sk_setup_caps(sk, &rt->dst);
        }
        skb_dst_set_noref(skb, &rt->dst);
    }

    {
        if (inet_opt && inet_opt->opt.is_strictroute && rt->rt_uses_gateway)
            goto no_route;

        unsigned int optlen = inet_opt ? inet_opt->opt.optlen : 0;
        skb_push(skb, sizeof(struct iphdr) + optlen);
        skb_reset_network_header(skb);
        struct iphdr *iph = ip_hdr(skb);
        iph->version = 4;
        iph->ihl = 5;
        iph->tos = inet->tos;
        if (ip_dont_fragment(sk, &rt->dst) && !skb->ignore_df)
            iph->frag_off = cpu_to_be16(IP_DF);
        else
            iph->frag_off = 0;
        iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = fl4->saddr;
        iph->daddr = fl4->daddr;
        if (optlen) {
            iph->ihl = (unsigned char)(iph->ihl + optlen / 4);
            ip_options_build(skb, &inet_opt->opt, inet->inet_daddr, rt, 0);
        }
        int segs = skb_shinfo(skb)->gso_segs;
        ip_select_ident_segs(skb, sk, segs ? segs : 1);

        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        res = ip_local_out_sk(skb->sk, skb);
        rcu_read_unlock();
        return res;
    }

no_route:
    rcu_read_unlock();
    IP_INC_STATS(net, IPSTATS_MIB_OUTNOROUTES);
    kfree_skb(skb);
    return -EHOSTUNREACH;
}

int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr, struct ip_options_rcu *opt)
{
    struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt = skb_rtable(skb);
    unsigned int optlen = opt ? opt->opt.optlen : 0;

    skb_push(skb, sizeof(struct iphdr) + optlen);
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tos = inet->tos;
    iph->frag_off = ip_dont_fragment(sk, &rt->dst) ? cpu_to_be16(IP_DF) : 0;
    iph->ttl = (u8)ip_select_ttl(inet, &rt->dst);
    iph->daddr = (opt && opt->opt.srr) ? opt->opt.faddr : daddr;
    iph->saddr = saddr;
    iph->protocol = (u8)sk->sk_protocol;
    ip_select_ident(skb, sk);
    if (optlen) {
        iph->ihl = (unsigned char)(iph->ihl + optlen / 4);
        ip_options_build(skb, &opt->opt, daddr, rt, 0);
    }
    skb->priority = sk->sk_priority;
    skb->mark = sk->sk_mark;
    return ip_local_out_sk(skb->sk, skb);
}

__be32 inet_current_timestamp(void)
{
    struct timespec ts;
    getnstimeofday(&ts);
    u32 secs = (u32)(ts.tv_sec % 86400);
    u32 msecs = (u32)(ts.tv_nsec / 1000000);
    return cpu_to_be32(secs * 1000 + msecs);
}

// ---- corked datagrams
//
// Data is appended to the socket's write queue already cut into buffers
// that each become one fragment; pushing turns the queue into one buffer
// with the later pieces on its fragment list.  The caller holds the socket
// lock (or uses a per-CPU sending socket with preemption off).

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    struct iovec *iov = (struct iovec *)from;
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        if (memcpy_fromiovecend((unsigned char *)to, iov, offset, len) < 0)
            return -EFAULT;
    } else {
        __wsum csum = 0;
        if (csum_partial_copy_fromiovecend((unsigned char *)to, iov, offset, (unsigned int)len, &csum) < 0)
            return -EFAULT;
        skb->csum = csum_block_add(skb->csum, csum, odd);
    }
    return 0;
}

namespace {

struct ip_options *cork_opt(struct inet_cork *cork)
{
    return (cork->flags & IPCORK_OPT) ? cork->opt : nullptr;
}

int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc, struct rtable **rtp)
{
    struct ip_options_rcu *opt = ipc->opt;
    if (opt) {
        if (!cork->opt) {
            cork->opt = (struct ip_options *)kmalloc(sizeof(struct ip_options) + MAX_IPOPTLEN, sk->sk_allocation);
            if (!cork->opt)
                return -ENOBUFS;
        }
        memcpy(cork->opt, &opt->opt, sizeof(struct ip_options) + opt->opt.optlen);
        cork->flags |= IPCORK_OPT;
        cork->addr = ipc->addr;
    }
    struct rtable *rt = *rtp;
    if (!rt)
        return -EFAULT;
    *rtp = nullptr; // the cork takes the caller's reference
    cork->fragsize = ip_sk_use_pmtu(sk) ? dst_mtu(&rt->dst) : rt->dst.dev->mtu;
    cork->dst = &rt->dst;
    cork->length = 0;
    cork->ttl = ipc->ttl;
    cork->tos = ipc->tos;
    cork->priority = ipc->priority;
    cork->tx_flags = ipc->tx_flags;
    return 0;
}

// The whole datagram as one aggregate the device cuts (UDP fragmentation
// offload): the first call makes the header buffer, later ones extend it.
int ip_ufo_append_data(struct sock *sk, struct sk_buff_head *queue, ip_getfrag_t getfrag, void *from, int length,
                       int hh_len, int fragheaderlen, int transhdrlen, int maxfraglen, unsigned int flags)
{
    struct sk_buff *skb = skb_peek_tail(queue);
    int err;

    // Only the datagram's first append makes the aggregate; later ones
    // find it at the tail.  An ordinary buffer is never turned into one.
    if (!skb) {
        skb = sock_alloc_send_skb(sk, hh_len + fragheaderlen + transhdrlen + 20, (flags & MSG_DONTWAIT), &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, fragheaderlen + transhdrlen);
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + fragheaderlen);
        skb->csum = 0;
        __skb_queue_tail(queue, skb);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_shinfo(skb)->gso_size = (u16)(maxfraglen - fragheaderlen);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
    }
    return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork,
                     struct page_frag *pfrag, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                     unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sk_buff *skb = skb_peek_tail(queue);
    struct ip_options *opt = cork_opt(cork);
    struct rtable *rt = (struct rtable *)cork->dst;
    struct net_device *dev = rt->dst.dev;
    int offset = 0;
    int err;

    int exthdrlen = !skb ? rt->dst.header_len : 0;
    int mtu = (int)cork->fragsize;
    int hh_len = (int)ll_reserved_space(dev);
    int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;

    if (cork->length + length > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
        return -EMSGSIZE;
    }

    // The device checksums only a datagram that fits in its first buffer.
    u8 csummode = CHECKSUM_NONE;
    if (transhdrlen && length + fragheaderlen <= mtu && (dev->features & (netif_f(NETIF_F_IP_CSUM_BIT) | netif_f(NETIF_F_HW_CSUM_BIT))) &&
        !exthdrlen)
        csummode = CHECKSUM_PARTIAL;

    cork->length += length;

    // One aggregate for the whole datagram, or ordinary fragments: never
    // both, and chosen once, at the datagram's first append.  Later
    // appends follow the kind of the queue's tail whatever the device
    // offers by then: an aggregate stays one (software segmentation cuts
    // it when the device dropped UFO meanwhile), and an ordinary queue
    // keeps growing ordinarily, so a buffer is never extended past
    // maxfraglen and the gap moved into the next fragment always fits it.
    bool ufo = skb ? skb_is_gso(skb)
                   : (length > mtu && sk->sk_type == SOCK_DGRAM && sk->sk_protocol == IPPROTO_UDP &&
                      (dev->features & netif_f(NETIF_F_UFO_BIT)) && !rt->dst.header_len);
    if (ufo) {
        err = ip_ufo_append_data(sk, queue, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, maxfraglen,
                                 flags);
        if (err)
            goto error;
        return 0;
    }

    while (length > 0) {
        int copy = 0;
        if (skb) {
            copy = mtu - (int)skb->len;
            if (copy < length)
                copy = maxfraglen - (int)skb->len;
        }
        if (!skb || copy <= 0) {
            struct sk_buff *skb_prev = skb;
            int fraggap = skb_prev ? (int)skb_prev->len - maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            int datalen = length + fraggap;
            if (datalen > mtu - fragheaderlen)
                datalen = maxfraglen - fragheaderlen;
            int fraglen = datalen + fragheaderlen;

            int alloclen = ((flags & MSG_MORE) && !(dev->features & netif_f(NETIF_F_SG_BIT))) ? mtu : fraglen;
            alloclen += exthdrlen;
            if (datalen == length + fraggap)
                alloclen += rt->dst.trailer_len; // the last buffer

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len + 15), (flags & MSG_DONTWAIT), &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len + 15), 1, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
                else
                    cork->tx_flags = 0; // stamps go on the first buffer only
            }
            if (!skb) {
                skb = skb_prev;
                goto error;
            }

            skb->ip_summed = csummode;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_shinfo(skb)->tx_flags = cork->tx_flags;
            char *data = (char *)skb_put(skb, (unsigned int)(fraglen + exthdrlen));
            skb_set_network_header(skb, exthdrlen);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            data += fragheaderlen + exthdrlen;

            if (fraggap) {
                // The bytes past the 8-byte boundary move to this fragment.
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen, fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(skb_prev, (unsigned int)maxfraglen);
            }

            copy = datalen - transhdrlen - fraggap;
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                skb = skb_prev;
                goto error;
            }

            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            csummode = CHECKSUM_NONE;

            __skb_queue_tail(queue, skb);
            continue;
        }

        if (copy > length)
            copy = length;
        copy = ip_append_to_tail(sk, skb, pfrag, (dev->features & netif_f(NETIF_F_SG_BIT)) != 0, getfrag, from,
                                 offset, copy);
        if (copy < 0) {
            err = copy;
            goto error;
        }
        offset += copy;
        length -= copy;
    }
    return 0;

error:
    cork->length -= length;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}

void ip_cork_release(struct inet_cork *cork)
{
    cork->flags &= ~IPCORK_OPT;
    kfree(cork->opt);
    cork->opt = nullptr;
    dst_release(cork->dst);
    cork->dst = nullptr;
}

void __ip_flush_pending_frames(struct sock *sk, struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct sk_buff *skb;
    while ((skb = __skb_dequeue_tail(queue)) != nullptr)
        kfree_skb(skb);
    ip_cork_release(cork);
    (void)sk;
}

} // namespace

int ip_append_to_tail(struct sock *sk, struct sk_buff *skb, struct page_frag *pfrag, bool sg, ip_getfrag_t getfrag,
                      void *from, int offset, int copy)
{
    if (!sg) {
        unsigned int off = skb->len;
        if (getfrag(from, (char *)skb_put(skb, (unsigned int)copy), offset, copy, (int)off, skb) < 0) {
            __skb_trim(skb, off);
            return -EFAULT;
        }
        return copy;
    }
    int i = skb_shinfo(skb)->nr_frags;
    if (!sk_page_frag_refill(sk, pfrag))
        return -ENOMEM;
    skb_frag_t *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
    if (!last || last->page.p != pfrag->page || last->page_offset + last->size != pfrag->offset) {
        if (i == (int)MAX_SKB_FRAGS)
            return -EMSGSIZE;
        __skb_fill_page_desc(skb, i, pfrag->page, pfrag->offset, 0);
        skb_shinfo(skb)->nr_frags = (u8)++i;
        get_page(pfrag->page);
    }
    int room = pfrag->size - pfrag->offset;
    if (copy > room)
        copy = room;
    if (getfrag(from, (char *)page_address(pfrag->page) + pfrag->offset, offset, copy, (int)skb->len, skb) < 0)
        return -EFAULT;
    pfrag->offset = (u16)(pfrag->offset + copy);
    skb_frag_size_add(&skb_shinfo(skb)->frags[i - 1], copy);
    skb->len += copy;
    skb->data_len += copy;
    skb->truesize += copy;
    atomic_add_return(copy, &sk->sk_wmem_alloc);
    return copy;
}

int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length, int transhdrlen,
                   struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue)) {
        int err = ip_setup_cork(sk, &inet->cork.base, ipc, rtp);
        if (err)
            return err;
    } else {
        transhdrlen = 0; // a continuation: the header was reserved by the first call
    }
    return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork.base, &sk->sk_frag, getfrag, from, length,
                            transhdrlen, flags);
}

ssize_t ip_append_page(struct sock *sk, struct flowi4 *fl4, struct page *page, int offset, size_t size, int flags)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_cork *cork = &inet->cork.base;
    int err;

    if (inet->hdrincl)
        return -EPERM;
    if (flags & MSG_PROBE)
        return 0;
    if (skb_queue_empty(&sk->sk_write_queue))
        return -EINVAL;

    struct rtable *rt = (struct rtable *)cork->dst;
    struct ip_options *opt = cork_opt(cork);
    if (!(rt->dst.dev->features & netif_f(NETIF_F_SG_BIT)))
        return -EOPNOTSUPP;

    int hh_len = (int)ll_reserved_space(rt->dst.dev);
    int mtu = (int)cork->fragsize;
    int fragheaderlen = (int)sizeof(struct iphdr) + (opt ? opt->optlen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
    int maxnonfragsize = ip_sk_ignore_df(sk) ? 0xFFFF : mtu;

    if (cork->length + (int)size > maxnonfragsize - fragheaderlen) {
        ip_local_error(sk, EMSGSIZE, fl4->daddr, inet->inet_dport, (u32)(mtu - (opt ? opt->optlen : 0)));
        return -EMSGSIZE;
    }

    struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
    if (!skb)
        return -EINVAL;

    // Pages extend the datagram in the kind its first append chose: an
    // ordinary buffer is never turned into an aggregate.
    cork->length += (int)size;

    while (size > 0) {
        int len;
        if (skb_is_gso(skb)) {
            len = (int)size;
        } else {
            len = mtu - (int)skb->len;
            if (len < (int)size)
                len = maxfraglen - (int)skb->len;
        }
        if (len <= 0) {
            struct sk_buff *skb_prev = skb;
            int fraggap = (int)skb_prev->len - maxfraglen;
            if (fraggap < 0)
                fraggap = 0;
            int alloclen = fragheaderlen + hh_len + fraggap + 15;
            skb = sock_wmalloc(sk, (unsigned long)alloclen, 1, sk->sk_allocation);
            if (!skb) {
                err = -ENOBUFS;
                goto error;
            }
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, hh_len);
            skb_put(skb, (unsigned int)(fragheaderlen + fraggap));
            skb_reset_network_header(skb);
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            if (fraggap) {
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, skb_transport_header(skb), fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                pskb_trim(skb_prev, (unsigned int)maxfraglen);
            }
            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }

        if (len > (int)size)
            len = (int)size;

        int i = skb_shinfo(skb)->nr_frags;
        skb_frag_t *last = i ? &skb_shinfo(skb)->frags[i - 1] : nullptr;
        if (last && last->page.p == page && last->page_offset + last->size == offset) {
            skb_frag_size_add(last, len);
        } else if (i < (int)MAX_SKB_FRAGS) {
            get_page(page);
            __skb_fill_page_desc(skb, i, page, offset, len);
            skb_shinfo(skb)->nr_frags = (u8)(i + 1);
        } else {
            err = -EMSGSIZE;
            goto error;
        }

        if (skb->ip_summed == CHECKSUM_NONE) {
            __wsum csum = csum_partial((char *)page_address(page) + offset, len, 0);
            skb->csum = csum_block_add(skb->csum, csum, (int)skb->len);
        }

        skb->len += len;
        skb->data_len += len;
        skb->truesize += len;
        atomic_add_return(len, &sk->sk_wmem_alloc);
        offset += len;
        size -= (size_t)len;
    }
    return 0;

error:
    cork->length -= (int)size;
    IP_INC_STATS(sock_net(sk), IPSTATS_MIB_OUTDISCARDS);
    return err;
}

struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue, struct inet_cork *cork)
{
    struct inet_sock *inet = inet_sk(sk);
    struct net *net = sock_net(sk);
    struct ip_options *opt = nullptr;
    struct rtable *rt = (struct rtable *)cork->dst;

    struct sk_buff *skb = __skb_dequeue(queue);
    if (!skb)
        goto out;
    {
        struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;

        // Room the IPsec headers asked for is not part of the datagram.
        if (skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        struct sk_buff *tmp_skb;
        while ((tmp_skb = __skb_dequeue(queue)) != nullptr) {
            __skb_pull(tmp_skb, skb_network_header_len(skb));
            *tail_skb = tmp_skb;
            tail_skb = &tmp_skb->next;
            skb->len += tmp_skb->len;
            skb->data_len += tmp_skb->len;
            skb->truesize += tmp_skb->truesize;
            tmp_skb->destructor = nullptr;
            tmp_skb->sk = nullptr;
        }

        skb->ignore_df = ip_sk_ignore_df(sk);

        __be16 df = 0;
        if (inet->pmtudisc == IP_PMTUDISC_DO || inet->pmtudisc == IP_PMTUDISC_PROBE ||
            (skb->len <= dst_mtu(&rt->dst) && ip_dont_fragment(sk, &rt->dst)))
            df = cpu_to_be16(IP_DF);

        if (cork->flags & IPCORK_OPT)
            opt = cork->opt;

        int ttl;
        if (cork->ttl != 0)
            ttl = cork->ttl;
        else if (rt->rt_type == RTN_MULTICAST)
            ttl = inet->mc_ttl;
        else
            ttl = ip_select_ttl(inet, &rt->dst);

        struct iphdr *iph = ip_hdr(skb);
        iph->version = 4;
        iph->ihl = 5;
        iph->tos = (cork->tos != -1) ? (u8)cork->tos : inet->tos;
        iph->frag_off = df;
        iph->ttl = (u8)ttl;
        iph->protocol = (u8)sk->sk_protocol;
        iph->saddr = fl4->saddr;
        iph->daddr = fl4->daddr;
        ip_select_ident(skb, sk);

        if (opt) {
            iph->ihl = (unsigned char)(iph->ihl + opt->optlen / 4);
            ip_options_build(skb, opt, cork->addr, rt, 0);
        }

        skb->priority = (cork->tos != -1) ? (u32)cork->priority : sk->sk_priority;
        skb->mark = sk->sk_mark;
        // The cork's route reference moves to the buffer.
        cork->dst = nullptr;
        skb_dst_set(skb, &rt->dst);

        if (iph->protocol == IPPROTO_ICMP)
            icmp_out_count(net, ((struct icmphdr *)skb_transport_header(skb))->type);
    }
out:
    ip_cork_release(cork);
    return skb;
}

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
    int err = ip_local_out(skb);
    if (err) {
        if (err > 0)
            err = err == XMIT_RESULT_CONGESTED ? 0 : -ENOBUFS;
        if (err)
            IP_INC_STATS(net, IPSTATS_MIB_OUTDISCARDS);
    }
    return err;
}

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
    struct sk_buff *skb = ip_finish_skb(sk, fl4);
    if (!skb)
        return 0;
    return ip_send_skb(sock_net(sk), skb);
}

void ip_flush_pending_frames(struct sock *sk)
{
    __ip_flush_pending_frames(sk, &sk->sk_write_queue, &inet_sk(sk)->cork.base);
}

struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t getfrag, void *from, int length,
                            int transhdrlen, struct ipcm_cookie *ipc, struct rtable **rtp, unsigned int flags)
{
    if (flags & MSG_PROBE)
        return nullptr;

    struct inet_cork cork;
    struct sk_buff_head queue;
    __skb_queue_head_init(&queue);
    memset(&cork, 0, sizeof(cork));
    cork.tos = -1;

    int err = ip_setup_cork(sk, &cork, ipc, rtp);
    if (err) {
        ip_cork_release(&cork);
        return (struct sk_buff *)ERR_PTR(err);
    }
    err = __ip_append_data(sk, fl4, &queue, &cork, &sk->sk_frag, getfrag, from, length, transhdrlen, flags);
    if (err) {
        __ip_flush_pending_frames(sk, &queue, &cork);
        return (struct sk_buff *)ERR_PTR(err);
    }
    return __ip_make_skb(sk, fl4, &queue, &cork);
}

// ---- stateless replies
//
// One sending socket per CPU owns the reply while it is built; the
// finished datagram is detached from it before it is sent, so the socket
// never holds more than its own unit of write memory.

namespace {

DEFINE_PER_CPU(struct inet_sock, unicast_sock);

void unicast_sock_init(struct inet_sock *inet)
{
    struct sock *sk = &inet->sk;
    memset(inet, 0, sizeof(*inet));
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    atomic_set(&sk->sk_wmem_alloc, 1);
    sk->sk_allocation = GFP_ATOMIC_CTX;
    sk->sk_family = AF_INET;
    skb_queue_head_init(&sk->sk_write_queue);
    inet->uc_ttl = -1;
    inet->pmtudisc = IP_PMTUDISC_WANT;
    inet->cork.base.tos = -1;
}

int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
    const char *src = (const char *)dptr + offset;
    memcpy(to, src, len);
    __wsum csum = csum_partial(to, len, 0);
    skb->csum = csum_block_add(skb->csum, csum, odd);
    return 0;
}

} // namespace

void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr, __be32 saddr,
                           const struct ip_reply_arg *arg, unsigned int len)
{
    struct ip_options_data replyopts;
    if (ip_options_echo(&replyopts.opt.opt, skb))
        return;

    struct ipcm_cookie ipc;
    memset(&ipc, 0, sizeof(ipc));
    ipc.addr = daddr;
    ipc.tos = -1;
    if (replyopts.opt.opt.optlen) {
        ipc.opt = &replyopts.opt;
        if (replyopts.opt.opt.srr)
            daddr = replyopts.opt.opt.faddr;
    }

    const struct iphdr *iph = ip_hdr(skb);
    const __be16 *ports = (const __be16 *)skb_transport_header(skb);
    struct flowi4 fl4;
    flowi4_init_output(&fl4, arg->bound_dev_if, net->ipv4.sysctl_fwmark_reflect ? skb->mark : 0,
                       (u8)(arg->tos & IPTOS_TOS_MASK), RT_SCOPE_UNIVERSE, iph->protocol,
                       (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0, daddr, saddr, ports[0],
                       ports[1]);
    security_skb_classify_flow(skb, flowi4_to_flowi(&fl4));
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return;

    preempt_disable();
    struct inet_sock *inet = this_cpu_ptr(&unicast_sock);
    struct sock *sk = &inet->sk;
    if (!atomic_read(&sk->sk_wmem_alloc))
        unicast_sock_init(inet);
    inet->tos = arg->tos;
    sk->sk_priority = skb->priority;
    sk->sk_protocol = ip_hdr(skb)->protocol;
    sk->sk_bound_dev_if = arg->bound_dev_if;
    sock_net_set(sk, net);
    skb_queue_head_init(&sk->sk_write_queue);
    sk->sk_sndbuf = (int)sysctl_wmem_default;

    ip_append_data(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, (int)len, 0, &ipc, &rt, MSG_DONTWAIT);
    struct sk_buff *nskb = skb_peek(&sk->sk_write_queue);
    if (nskb) {
        if (arg->csumoffset >= 0) {
            __sum16 *field = (__sum16 *)skb_transport_header(nskb) + arg->csumoffset;
            *field = csum_fold(csum_add(nskb->csum, arg->csum));
        }
        nskb->ip_summed = CHECKSUM_NONE;
        skb_orphan(nskb);
        skb_set_queue_mapping(nskb, skb_get_queue_mapping(skb));
        ip_push_pending_frames(sk, &fl4);
    } else {
        // Nothing queued: the cork still holds the route.
        ip_flush_pending_frames(sk);
    }
    preempt_enable();

    if (rt)
        ip_rt_put(rt);
}

void ip_init(void)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) unicast_sock_init(per_cpu_ptr(&unicast_sock, cpu));
    ip_rt_init();
}
