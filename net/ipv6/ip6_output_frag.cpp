// IPv6 corked datagrams and fragmentation.
//
// Datagram senders append data to a cork (`ip6_append_data`): a queue of
// buffers on the socket's write queue, already cut at fragment boundaries
// of the path MTU, or, for UDP on a device with fragmentation offload, one
// aggregate the device (or software segmentation) cuts later.  Which of the
// two a datagram is gets decided once, at its first append; later appends
// follow the kind of the queue's tail whatever the device offers by then,
// so an ordinary buffer never holds more than a fragment's worth and the
// gap moved into the next one always fits it.
//
// `ip6_push_pending_frames` joins the queue into one packet with a fragment
// list and sends it; `ip6_fragment` later only adds headers to that list
// (fast path) or copies (slow path) when its geometry does not fit.
//
// The cork routines run under the sender's socket lock; `ip6_fragment`
// runs in the output path's context, process or softirq.
#include "frag6_util.h"

#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/icmpv6.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jhash.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/route.h>
#include <tovix/sch_generic.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>

namespace {

// The socket's IPv6 part when the buffer belongs to an IPv6 socket.
struct ipv6_pinfo *skb_owner_pinfo(const struct sk_buff *skb)
{
    return (skb->sk && skb->sk->sk_family == AF_INET6) ? inet6_sk(skb->sk) : nullptr;
}

// The MTU the output path cuts to: the device's for sockets that probe
// the path themselves, the route's otherwise.
unsigned int ip6_skb_dst_mtu(const struct sk_buff *skb)
{
    struct ipv6_pinfo *np = skb_owner_pinfo(skb);
    return (np && np->pmtudisc >= IPV6_PMTUDISC_PROBE) ? skb_dst(skb)->dev->mtu : dst_mtu(skb_dst(skb));
}

// Whether the socket lets the stack fragment its datagrams locally.
bool ip6_sk_ignore_df(const struct sock *sk)
{
    int pmtudisc = inet6_sk(sk)->pmtudisc;
    return pmtudisc < IPV6_PMTUDISC_DO || pmtudisc == IPV6_PMTUDISC_OMIT;
}

struct ipv6_opt_hdr *ip6_opt_dup(const struct ipv6_opt_hdr *src, gfp_t gfp)
{
    return src ? static_cast<struct ipv6_opt_hdr *>(kmemdup(src, (size_t)((src->hdrlen + 1) * 8), gfp)) : nullptr;
}

struct ipv6_rt_hdr *ip6_rthdr_dup(const struct ipv6_rt_hdr *src, gfp_t gfp)
{
    return src ? static_cast<struct ipv6_rt_hdr *>(kmemdup(src, (size_t)((src->hdrlen + 1) * 8), gfp)) : nullptr;
}

void ip6_cork_release(struct inet_sock *inet, struct ipv6_pinfo *np)
{
    struct ipv6_txoptions *opt = np->cork.opt;
    if (opt) {
        kfree(opt->dst0opt);
        kfree(opt->dst1opt);
        kfree(opt->hopopt);
        kfree(opt->srcrt);
        kfree(opt);
        np->cork.opt = nullptr;
    }
    if (inet->cork.base.dst) {
        dst_release(inet->cork.base.dst);
        inet->cork.base.dst = nullptr;
        inet->cork.base.flags &= ~IPCORK_ALLFRAG;
    }
    memset(&inet->cork.fl, 0, sizeof(inet->cork.fl));
}

// The first append of a datagram: the cork takes the route, the flow, a
// private copy of the options and the MTU it cuts with.
int ip6_setup_cork(struct sock *sk, struct ipv6_txoptions *opt, int hlimit, int tclass, struct flowi6 *fl6,
                   struct rt6_info *rt)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_cork *cork = &inet->cork.base;

    if (opt) {
        if (WARN_ON(np->cork.opt))
            return -EINVAL;
        auto *copy = static_cast<struct ipv6_txoptions *>(kzalloc((size_t)opt->tot_len, sk->sk_allocation));
        if (!copy)
            return -ENOBUFS;
        np->cork.opt = copy;
        copy->tot_len = opt->tot_len;
        copy->opt_flen = opt->opt_flen;
        copy->opt_nflen = opt->opt_nflen;
        // A partial copy stays for the release.
        copy->dst0opt = ip6_opt_dup(opt->dst0opt, sk->sk_allocation);
        if (opt->dst0opt && !copy->dst0opt)
            return -ENOBUFS;
        copy->dst1opt = ip6_opt_dup(opt->dst1opt, sk->sk_allocation);
        if (opt->dst1opt && !copy->dst1opt)
            return -ENOBUFS;
        copy->hopopt = ip6_opt_dup(opt->hopopt, sk->sk_allocation);
        if (opt->hopopt && !copy->hopopt)
            return -ENOBUFS;
        copy->srcrt = ip6_rthdr_dup(opt->srcrt, sk->sk_allocation);
        if (opt->srcrt && !copy->srcrt)
            return -ENOBUFS;
    }

    dst_hold(&rt->dst);
    cork->dst = &rt->dst;
    inet->cork.fl.u.ip6 = *fl6;
    np->cork.hop_limit = (u8)hlimit;
    np->cork.tclass = (u8)tclass;

    unsigned int mtu;
    if (rt->dst.flags & DST_XFRM_TUNNEL)
        mtu = np->pmtudisc >= IPV6_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(&rt->dst);
    else
        mtu = np->pmtudisc >= IPV6_PMTUDISC_PROBE ? rt->dst.dev->mtu : dst_mtu(rt->dst.path);
    if (np->frag_size && np->frag_size < mtu)
        mtu = np->frag_size;
    cork->fragsize = mtu;
    if (dst_allfrag(rt->dst.path))
        cork->flags |= IPCORK_ALLFRAG;
    cork->length = 0;
    return 0;
}

// The MTU of the next new buffer: the first of a datagram leaves room
// for the route's extra headers, later ones do not.
void ip6_append_data_mtu(int *mtu, int *maxfraglen, int fragheaderlen, struct sk_buff *skb, struct rt6_info *rt,
                         int orig_mtu)
{
    if (rt->dst.flags & DST_XFRM_TUNNEL)
        return;
    *mtu = skb ? orig_mtu : orig_mtu - rt->dst.header_len;
    *maxfraglen = ((*mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);
}

// The whole datagram as one aggregate the device cuts: the first append
// makes the header buffer, later ones only add pages.
int ip6_ufo_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int hh_len,
                        int fragheaderlen, int transhdrlen, int mtu, unsigned int flags, struct rt6_info *rt)
{
    struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
    int err;

    if (!skb) {
        skb = sock_alloc_send_skb(sk, (unsigned long)(hh_len + fragheaderlen + transhdrlen + 20),
                                  (flags & MSG_DONTWAIT), &err);
        if (!skb)
            return err;
        skb_reserve(skb, hh_len);
        skb_put(skb, (unsigned int)(fragheaderlen + transhdrlen));
        skb_reset_network_header(skb);
        skb->transport_header = (u16)(skb->network_header + fragheaderlen);
        skb->protocol = htons(ETH_P_IPV6);
        skb->csum = 0;
        __skb_queue_tail(&sk->sk_write_queue, skb);

        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_shinfo(skb)->gso_size = (u16)((mtu - fragheaderlen - (int)sizeof(struct frag_hdr)) & ~7);
        skb_shinfo(skb)->gso_type = SKB_GSO_UDP;
        struct frag_hdr fhdr;
        ipv6_select_ident(&fhdr, rt);
        skb_shinfo(skb)->ip6_frag_id = fhdr.identification;
    }
    return skb_append_datato_frags(sk, skb, getfrag, from, length - transhdrlen);
}

// Packet-filter state references share one convention: the count is the
// record's first word.
template <typename T> void zk_ref(T *rec)
{
    if (rec)
        atomic_inc(reinterpret_cast<atomic_t *>(rec));
}

void ip6_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    skb_dst_set(to, dst_clone(skb_dst(from)));
    to->dev = from->dev;
    to->mark = from->mark;
    to->tc_index = from->tc_index;

    // `to` is new: it holds no filter state of its own yet.
    to->zkct = from->zkct;
    zk_ref(to->zkct);
    to->zkctinfo = from->zkctinfo;
    to->zk_bridge = from->zk_bridge;
    zk_ref(to->zk_bridge);
    to->zk_trace = from->zk_trace;
    to->secmark = from->secmark;
}

} // namespace

int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, int hlimit,
                    int tclass, struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
                    unsigned int flags, int dontfrag)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct inet_cork *cork = &inet->cork.base;
    struct sk_buff *skb, *skb_prev = nullptr;
    int exthdrlen = 0, dst_exthdrlen = 0;
    int offset = 0;
    u8 tx_flags = 0;
    int err;

    if (flags & MSG_PROBE)
        return 0;

    if (skb_queue_empty(&sk->sk_write_queue)) {
        err = ip6_setup_cork(sk, opt, hlimit, tclass, fl6, rt);
        if (err)
            return err;
        opt = np->cork.opt;
        exthdrlen = opt ? opt->opt_flen : 0;
        length += exthdrlen;
        transhdrlen += exthdrlen;
        dst_exthdrlen = rt->dst.header_len - rt->rt6i_nfheader_len;
    } else {
        // A continuation: everything comes from the cork.
        rt = dst_rt6_info(cork->dst);
        fl6 = &inet->cork.fl.u.ip6;
        opt = np->cork.opt;
        transhdrlen = 0;
    }
    int mtu = (int)cork->fragsize;
    const int orig_mtu = mtu;

    struct net_device *dev = rt->dst.dev;
    const int hh_len = (int)ip6_ll_reserved_space(dev);
    const int fragheaderlen = (int)sizeof(struct ipv6hdr) + rt->rt6i_nfheader_len + (opt ? opt->opt_nflen : 0);
    int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - (int)sizeof(struct frag_hdr);

    if (mtu <= (int)sizeof(struct ipv6hdr) + IPV6_MAXPLEN) {
        int headersize = (int)sizeof(struct ipv6hdr) + (opt ? opt->opt_flen + opt->opt_nflen : 0) +
                         ((cork->flags & IPCORK_ALLFRAG) ? (int)sizeof(struct frag_hdr) : 0) + rt->rt6i_nfheader_len;
        int maxnonfragsize = ip6_sk_ignore_df(sk) ? (int)sizeof(struct ipv6hdr) + IPV6_MAXPLEN : mtu;

        if (cork->length + length > mtu - headersize && dontfrag &&
            (sk->sk_protocol == IPPROTO_UDP || sk->sk_protocol == IPPROTO_RAW)) {
            ipv6_local_rxpmtu(sk, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
            goto emsgsize;
        }
        // Headers that leave no room for 8 bytes of data in a fragment
        // cannot be fragmented: such a datagram goes whole or not at all.
        if (maxfraglen - fragheaderlen < 8 && cork->length + length > mtu - headersize)
            goto emsgsize;
        if (cork->length + length > maxnonfragsize - headersize) {
        emsgsize:
            ipv6_local_error(sk, EMSGSIZE, fl6, (u32)(mtu - headersize + (int)sizeof(struct ipv6hdr)));
            return -EMSGSIZE;
        }
    }

    if (sk->sk_type == SOCK_DGRAM)
        sock_tx_timestamp(sk, &tx_flags);

    cork->length += length;

    skb = skb_peek_tail(&sk->sk_write_queue);
    {
        // The kind of the datagram, chosen at its first append only.
        bool ufo = skb ? skb_is_gso(skb)
                       : (length > mtu && sk->sk_protocol == IPPROTO_UDP &&
                          (dev->features & netif_f(NETIF_F_UFO_BIT)));
        if (ufo) {
            err = ip6_ufo_append_data(sk, getfrag, from, length, hh_len, fragheaderlen, transhdrlen, mtu, flags, rt);
            if (err)
                goto error;
            return 0;
        }
    }

    while (length > 0) {
        // Up to the MTU while the datagram may still go unfragmented,
        // else up to a fragment's worth.
        auto limit = [&]() { return (cork->length <= mtu && !(cork->flags & IPCORK_ALLFRAG)) ? mtu : maxfraglen; };
        int copy = 0;
        if (skb) {
            copy = limit() - (int)skb->len;
            if (copy < length)
                copy = maxfraglen - (int)skb->len;
        }

        if (!skb || copy <= 0) {
            int fraggap = skb ? (int)skb->len - maxfraglen : 0;
            if (fraggap < 0)
                fraggap = 0;
            if (!skb || !skb_prev)
                ip6_append_data_mtu(&mtu, &maxfraglen, fragheaderlen, skb, rt, orig_mtu);
            skb_prev = skb;

            int datalen = length + fraggap;
            if (datalen > limit() - fragheaderlen)
                datalen = maxfraglen - fragheaderlen - rt->dst.trailer_len;
            int alloclen;
            if ((flags & MSG_MORE) && !(dev->features & netif_f(NETIF_F_SG_BIT)))
                alloclen = mtu;
            else
                alloclen = datalen + fragheaderlen;
            alloclen += dst_exthdrlen;
            if (datalen != length + fraggap)
                datalen += rt->dst.trailer_len; // not the last buffer
            alloclen += rt->dst.trailer_len;
            int fraglen = datalen + fragheaderlen;
            alloclen += (int)sizeof(struct frag_hdr);

            if (transhdrlen) {
                skb = sock_alloc_send_skb(sk, (unsigned long)(alloclen + hh_len), (flags & MSG_DONTWAIT), &err);
            } else {
                skb = nullptr;
                if (atomic_read(&sk->sk_wmem_alloc) <= 2 * sk->sk_sndbuf)
                    skb = sock_wmalloc(sk, (unsigned long)(alloclen + hh_len), 1, sk->sk_allocation);
                if (!skb)
                    err = -ENOBUFS;
                else
                    tx_flags = 0; // stamps go on the first buffer only
            }
            if (!skb)
                goto error;

            skb->protocol = htons(ETH_P_IPV6);
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = 0;
            skb_reserve(skb, hh_len + (int)sizeof(struct frag_hdr) + dst_exthdrlen);
            if (sk->sk_type == SOCK_DGRAM)
                skb_shinfo(skb)->tx_flags = tx_flags;

            char *data = (char *)skb_put(skb, (unsigned int)fraglen);
            skb_set_network_header(skb, exthdrlen);
            data += fragheaderlen;
            skb->transport_header = (u16)(skb->network_header + fragheaderlen);
            if (fraggap) {
                // The bytes past the 8-byte boundary move to this fragment.
                skb->csum = skb_copy_and_csum_bits(skb_prev, maxfraglen, (u8 *)data + transhdrlen, fraggap, 0);
                skb_prev->csum = csum_sub(skb_prev->csum, skb->csum);
                data += fraggap;
                pskb_trim(skb_prev, (unsigned int)maxfraglen);
            }
            copy = datalen - transhdrlen - fraggap;
            if (copy < 0) {
                err = -EINVAL;
                kfree_skb(skb);
                goto error;
            }
            if (copy > 0 && getfrag(from, data + transhdrlen, offset, copy, fraggap, skb) < 0) {
                err = -EFAULT;
                kfree_skb(skb);
                goto error;
            }

            offset += copy;
            length -= datalen - fraggap;
            transhdrlen = 0;
            exthdrlen = 0;
            dst_exthdrlen = 0;

            __skb_queue_tail(&sk->sk_write_queue, skb);
            continue;
        }

        if (copy > length)
            copy = length;
        copy = ip_append_to_tail(sk, skb, &sk->sk_frag, (dev->features & netif_f(NETIF_F_SG_BIT)) != 0, getfrag, from,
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
    IP6_INC_STATS(sock_net(sk), rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    return err;
}

int ip6_push_pending_frames(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    struct ipv6_txoptions *opt = np->cork.opt;
    struct rt6_info *rt = dst_rt6_info(inet->cork.base.dst);
    struct flowi6 *fl6 = &inet->cork.fl.u.ip6;
    u8 proto = fl6->flowi6_proto;
    int err = 0;

    struct sk_buff *skb = __skb_dequeue(&sk->sk_write_queue);
    if (!skb)
        goto out;
    {
        struct sk_buff **tail_skb = &skb_shinfo(skb)->frag_list;

        // Room the route's extra headers asked for is not part of the datagram.
        if (skb->data < skb_network_header(skb))
            __skb_pull(skb, (unsigned int)skb_network_offset(skb));
        struct sk_buff *tmp_skb;
        while ((tmp_skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
            __skb_pull(tmp_skb, skb_network_header_len(skb));
            *tail_skb = tmp_skb;
            tail_skb = &tmp_skb->next;
            skb->len += tmp_skb->len;
            skb->data_len += tmp_skb->len;
            skb->truesize += tmp_skb->truesize;
            tmp_skb->destructor = nullptr;
            tmp_skb->sk = nullptr;
        }

        skb->ignore_df = ip6_sk_ignore_df(sk);

        struct in6_addr final = fl6->daddr;
        struct in6_addr *final_dst = &final;
        __skb_pull(skb, skb_network_header_len(skb));
        if (opt && opt->opt_flen)
            ipv6_push_frag_opts(skb, opt, &proto);
        if (opt && opt->opt_nflen)
            ipv6_push_nfrag_opts(skb, opt, &proto, &final_dst);

        skb_push(skb, sizeof(struct ipv6hdr));
        skb_reset_network_header(skb);
        struct ipv6hdr *hdr = ipv6_hdr(skb);
        ip6_flow_hdr(hdr, np->cork.tclass, fl6->flowlabel & htonl(IPV6_FLOWINFO_FLOWLABEL));
        hdr->hop_limit = np->cork.hop_limit;
        hdr->nexthdr = proto;
        hdr->saddr = fl6->saddr;
        hdr->daddr = *final_dst;

        skb->priority = sk->sk_priority;
        skb->mark = sk->sk_mark;
        skb_dst_set(skb, dst_clone(&rt->dst));

        IP6_UPD_PO_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTPKTS, IPSTATS_MIB_OUTOCTETS, skb->len);
        if (proto == IPPROTO_ICMPV6) {
            struct inet6_dev *idev = pkt_idev(skb);
            ICMP6MSGOUT_INC_STATS(net, idev, skb_transport_header(skb)[0]);
            ICMP6_INC_STATS(net, idev, ICMP6_MIB_OUTMSGS);
        }

        err = ip6_local_out(skb);
        if (err > 0)
            err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
        if (err)
            IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
    }
out:
    ip6_cork_release(inet, np);
    return err;
}

void ip6_flush_pending_frames(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    struct sk_buff *skb;

    while ((skb = __skb_dequeue_tail(&sk->sk_write_queue)) != nullptr) {
        // Queued parts carry no route of their own yet: the cork's counts.
        struct dst_entry *dst = skb_dst(skb) ? skb_dst(skb) : inet->cork.base.dst;
        if (dst)
            IP6_INC_STATS(sock_net(sk), dst_rt6_info(dst)->rt6i_idev, IPSTATS_MIB_OUTDISCARDS);
        kfree_skb(skb);
    }
    ip6_cork_release(inet, inet6_sk(sk));
}

void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt)
{
    static u32 ip6_idents_hashrnd;
    net_get_random_once(&ip6_idents_hashrnd, sizeof(ip6_idents_hashrnd));

    u32 hash = __ipv6_addr_jhash(&rt->rt6i_dst.addr, ip6_idents_hashrnd);
    hash = __ipv6_addr_jhash(&rt->rt6i_src.addr, hash);
    fhdr->identification = htonl(ip_idents_reserve(hash, 1));
}

int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
    struct rt6_info *rt = dst_rt6_info(skb_dst(skb));
    struct ipv6_pinfo *np = skb_owner_pinfo(skb);
    struct net *net = dev_net(rt->dst.dev);
    struct sk_buff *frag;
    struct frag_hdr *fh;
    u8 *prevhdr, nexthdr;
    __be32 frag_id = 0;
    bool have_id = false;
    int offset = 0, err = 0;

    int hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (hlen < 0) {
        err = hlen;
        goto fail;
    }
    nexthdr = *prevhdr;

    {
        unsigned int mtu = ip6_skb_dst_mtu(skb);
        if ((!skb->ignore_df && skb->len > mtu) || (IP6CB(skb)->frag_max_size && IP6CB(skb)->frag_max_size > mtu)) {
            if (skb->sk && dst_allfrag(skb_dst(skb)))
                sk_nocaps_add(skb->sk, NETIF_F_GSO_MASK);
            skb->dev = skb_dst(skb)->dev;
            icmpv6_send(skb, ICMPV6_PKT_TOOBIG, 0, mtu);
            IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGFAILS);
            kfree_skb(skb);
            return -EMSGSIZE;
        }
        if (np && np->frag_size && np->frag_size < mtu)
            mtu = np->frag_size;
        // No room for 8 bytes of data after the unfragmentable part and a
        // fragment header: nothing can be cut to fit.
        if ((int)mtu < hlen + (int)sizeof(struct frag_hdr) + 8) {
            err = -EMSGSIZE;
            goto fail;
        }
        mtu -= (unsigned int)hlen + sizeof(struct frag_hdr);

        if (skb_has_frag_list(skb)) {
            unsigned int first_len = skb_pagelen(skb);

            if (first_len - (unsigned int)hlen > mtu || ((first_len - (unsigned int)hlen) & 7) || skb_cloned(skb))
                goto slow_path;

            skb_walk_frags(skb, frag) {
                if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < (unsigned int)hlen)
                    goto slow_path_clean;
                if (skb_shared(frag))
                    goto slow_path_clean;
                // Each part is charged to the datagram's socket on its
                // own from now on.
                if (skb->sk) {
                    frag->sk = skb->sk;
                    frag->destructor = sock_wfree;
                }
                skb->truesize -= frag->truesize;
            }

            {
                // The unfragmentable headers every fragment repeats, the
                // last of them now naming the fragment header.
                *prevhdr = NEXTHDR_FRAGMENT;
                auto *tmp_hdr = static_cast<u8 *>(kmemdup(skb_network_header(skb), (size_t)hlen, GFP_ATOMIC_CTX));
                if (!tmp_hdr) {
                    *prevhdr = nexthdr;
                    frag = nullptr;
                    goto slow_path_clean;
                }

                frag = skb_shinfo(skb)->frag_list;
                skb_frag_list_init(skb);

                __skb_pull(skb, (unsigned int)hlen);
                fh = reinterpret_cast<struct frag_hdr *>(__skb_push(skb, sizeof(struct frag_hdr)));
                __skb_push(skb, (unsigned int)hlen);
                skb_reset_network_header(skb);
                memcpy(skb_network_header(skb), tmp_hdr, (size_t)hlen);

                ipv6_select_ident(fh, rt);
                fh->nexthdr = nexthdr;
                fh->reserved = 0;
                fh->frag_off = htons(IP6_MF);
                frag_id = fh->identification;

                first_len = skb_pagelen(skb);
                skb->data_len = first_len - skb_headlen(skb);
                skb->len = first_len;
                ipv6_hdr(skb)->payload_len = htons((u16)(first_len - sizeof(struct ipv6hdr)));

                dst_hold(&rt->dst);

                for (;;) {
                    // The next part gets its headers before this one goes:
                    // it copies this one's metadata.
                    if (frag) {
                        frag->ip_summed = SKB_CSUM_NONE;
                        skb_reset_transport_header(frag);
                        fh = reinterpret_cast<struct frag_hdr *>(__skb_push(frag, sizeof(struct frag_hdr)));
                        __skb_push(frag, (unsigned int)hlen);
                        skb_reset_network_header(frag);
                        memcpy(skb_network_header(frag), tmp_hdr, (size_t)hlen);
                        offset += (int)(skb->len - (unsigned int)hlen - sizeof(struct frag_hdr));
                        fh->nexthdr = nexthdr;
                        fh->reserved = 0;
                        fh->frag_off = htons((u16)offset);
                        if (frag->next)
                            fh->frag_off |= htons(IP6_MF);
                        fh->identification = frag_id;
                        ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6hdr)));
                        ip6_copy_metadata(frag, skb);
                    }

                    err = output(skb);
                    if (!err)
                        IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGCREATES);
                    if (err || !frag)
                        break;

                    skb = frag;
                    frag = skb->next;
                    skb->next = nullptr;
                }

                kfree(tmp_hdr);

                if (err == 0) {
                    IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGOKS);
                    ip6_rt_put(rt);
                    return 0;
                }

                while (frag) {
                    skb = frag->next;
                    kfree_skb(frag);
                    frag = skb;
                }
                IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGFAILS);
                ip6_rt_put(rt);
                return err;
            }

        slow_path_clean:
            ip_frag_list_unclaim(skb, frag);
        }

    slow_path:
        // The copies below carry no room for a device-computed sum.
        if (skb->ip_summed == CHECKSUM_PARTIAL && (err = skb_checksum_help(skb)) != 0)
            goto fail;

        {
            unsigned int left = skb->len - (unsigned int)hlen - (unsigned int)skb_network_offset(skb);
            int ptr = skb_network_offset(skb) + hlen;
            *prevhdr = NEXTHDR_FRAGMENT;
            int hroom = (int)ip6_ll_reserved_space(rt->dst.dev);
            int troom = rt->dst.dev->needed_tailroom;

            while (left > 0) {
                unsigned int len = left;
                if (len > mtu)
                    len = mtu;
                if (len < left)
                    len &= ~7u;

                frag = alloc_skb(len + (unsigned int)hlen + sizeof(struct frag_hdr) + (unsigned int)(hroom + troom),
                                 GFP_ATOMIC_CTX);
                if (!frag) {
                    if (net_msg_warn)
                        pr_info("IPv6: frag: no memory for new fragment!\n");
                    err = -ENOMEM;
                    goto fail;
                }

                ip6_copy_metadata(frag, skb);
                skb_reserve(frag, hroom);
                skb_put(frag, len + (unsigned int)hlen + sizeof(struct frag_hdr));
                skb_reset_network_header(frag);
                fh = reinterpret_cast<struct frag_hdr *>(skb_network_header(frag) + hlen);
                frag->transport_header = (u16)(frag->network_header + hlen + sizeof(struct frag_hdr));

                if (skb->sk)
                    skb_set_owner_w(frag, skb->sk);

                memcpy(skb_network_header(frag), skb_network_header(skb), (size_t)hlen);

                fh->nexthdr = nexthdr;
                fh->reserved = 0;
                if (!have_id) {
                    ipv6_select_ident(fh, rt);
                    frag_id = fh->identification;
                    have_id = true;
                } else {
                    fh->identification = frag_id;
                }

                err = skb_copy_bits(skb, ptr, skb_transport_header(frag), (int)len);
                if (err) {
                    kfree_skb(frag);
                    goto fail;
                }
                left -= len;

                fh->frag_off = htons((u16)offset);
                if (left > 0)
                    fh->frag_off |= htons(IP6_MF);
                ipv6_hdr(frag)->payload_len = htons((u16)(frag->len - sizeof(struct ipv6hdr)));

                ptr += (int)len;
                offset += (int)len;

                err = output(frag);
                if (err)
                    goto fail;

                IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGCREATES);
            }
        }
    }
    IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGOKS);
    consume_skb(skb);
    return 0;

fail:
    IP6_INC_STATS(net, rt->rt6i_idev, IPSTATS_MIB_FRAGFAILS);
    kfree_skb(skb);
    return err;
}
