// IPv4 fragmentation: cutting a datagram longer than its path MTU into
// fragments and handing each to the output function.
//
// A datagram built by the corked path arrives with its later parts on
// its fragment list, already cut to fragment size: those only get headers
// (fast path).  Anything else is copied part by part into new buffers
// (slow path).  Runs in the caller's context, process or softirq; the
// counters are per CPU.
#include <tovix/errno.h>
#include <tovix/icmp.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>

namespace {

// The MTU the output path fragments to: the device's for sockets that
// ignore path MTUs and for forwarded packets when the namespace does not
// use them for forwarding; the route's otherwise.
unsigned int ip_skb_dst_mtu(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct sock *sk = skb->sk;
    unsigned int dev_mtu = dst->dev->mtu < 65535u ? dst->dev->mtu : 65535u;

    if (sk && inet_sk(sk)->pmtudisc >= IP_PMTUDISC_PROBE)
        return dev_mtu;
    if ((IPCB(skb)->flags & IPSKB_FORWARDED) && !dev_net(dst->dev)->ipv4.sysctl_ip_fwd_use_pmtu &&
        !dst_metric_locked(dst, RTAX_MTU))
        return dev_mtu;
    return dst_mtu(dst);
}

// Packet-filter state references share one convention: the count is the
// record's first word.
template <typename T> void zk_ref(T *rec)
{
    if (rec)
        atomic_inc(reinterpret_cast<atomic_t *>(rec));
}

} // namespace

void ip_copy_metadata(struct sk_buff *to, struct sk_buff *from)
{
    to->pkt_type = from->pkt_type;
    to->priority = from->priority;
    to->protocol = from->protocol;
    skb_dst_drop(to);
    if (skb_dst(from))
        skb_dst_set(to, dst_clone(skb_dst(from)));
    to->dev = from->dev;
    to->mark = from->mark;

    IPCB(to)->flags = IPCB(from)->flags;
    to->tc_index = from->tc_index;

    // `to` is new: it holds no filter state of its own yet.
    to->zkct = from->zkct;
    zk_ref(to->zkct);
    to->zkctinfo = from->zkctinfo;
    to->zk_bridge = from->zk_bridge;
    zk_ref(to->zk_bridge);
    to->zk_trace = from->zk_trace;
    to->ipvs_property = from->ipvs_property;
    to->secmark = from->secmark;
}

int ip_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *))
{
    struct rtable *rt = skb_rtable(skb);
    struct net_device *dev = rt->dst.dev;
    struct net *net = dev_net(dev);
    struct iphdr *iph = ip_hdr(skb);
    struct sk_buff *skb2;
    unsigned int mtu, hlen, left, len, ll_rs;
    int ptr, offset, err = 0;
    __be16 not_last_frag;

    mtu = ip_skb_dst_mtu(skb);
    if (((iph->frag_off & htons(IP_DF)) && !skb->ignore_df) ||
        (IPCB(skb)->frag_max_size && IPCB(skb)->frag_max_size > mtu)) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        kfree_skb(skb);
        return -EMSGSIZE;
    }

    hlen = iph->ihl * 4u;
    // No room for even 8 bytes of data after the header: nothing can be
    // cut to fit, and the loop below would never advance.
    if (mtu < hlen + 8) {
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        kfree_skb(skb);
        return -EMSGSIZE;
    }
    mtu -= hlen;
    IPCB(skb)->flags |= IPSKB_FRAG_COMPLETE;

    if (skb_has_frag_list(skb)) {
        struct sk_buff *frag;
        unsigned int first_len = skb_pagelen(skb);

        if (first_len - hlen > mtu || ((first_len - hlen) & 7) || ip_is_fragment(iph) || skb_cloned(skb))
            goto slow_path;

        skb_walk_frags(skb, frag) {
            if (frag->len > mtu || ((frag->len & 7) && frag->next) || skb_headroom(frag) < hlen)
                goto slow_path_clean;
            if (skb_shared(frag))
                goto slow_path_clean;

            // Each part is charged to the datagram's socket on its own
            // from now on.
            if (skb->sk) {
                frag->sk = skb->sk;
                frag->destructor = sock_wfree;
            }
            skb->truesize -= frag->truesize;
        }

        offset = 0;
        frag = skb_shinfo(skb)->frag_list;
        skb_frag_list_init(skb);
        skb->data_len = first_len - skb_headlen(skb);
        skb->len = first_len;
        iph->tot_len = htons((u16)first_len);
        iph->frag_off = htons(IP_MF);
        ip_send_check(iph);

        for (;;) {
            if (frag) {
                frag->ip_summed = SKB_CSUM_NONE;
                skb_reset_transport_header(frag);
                __skb_push(frag, hlen);
                skb_reset_network_header(frag);
                memcpy(skb_network_header(frag), iph, hlen);
                iph = ip_hdr(frag);
                iph->tot_len = htons((u16)frag->len);
                ip_copy_metadata(frag, skb);
                if (offset == 0)
                    ip_options_fragment(frag);
                offset += (int)(skb->len - hlen);
                iph->frag_off = htons((u16)(offset >> 3));
                if (frag->next)
                    iph->frag_off |= htons(IP_MF);
                ip_send_check(iph);
            }

            err = output(skb);
            if (!err)
                IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
            if (err || !frag)
                break;

            skb = frag;
            frag = skb->next;
            skb->next = nullptr;
        }

        if (err == 0) {
            IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
            return 0;
        }

        while (frag) {
            skb = frag->next;
            kfree_skb(frag);
            frag = skb;
        }
        IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
        return err;

    slow_path_clean:
        ip_frag_list_unclaim(skb, frag);
    }

slow_path:
    // The copies below carry no room for a device-computed sum.
    if (skb->ip_summed == SKB_CSUM_PARTIAL && (err = skb_checksum_help(skb)))
        goto fail;
    iph = ip_hdr(skb);

    left = skb->len - hlen;
    ptr = (int)hlen;
    ll_rs = ((unsigned int)(dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;

    // A fragment may be fragmented again: its fragments continue from its
    // own offset and keep its MF bit.
    offset = (ntohs(iph->frag_off) & IP_OFFSET) << 3;
    not_last_frag = iph->frag_off & htons(IP_MF);

    while (left > 0) {
        len = left;
        if (len > mtu)
            len = mtu;
        if (len < left)
            len &= ~7u;

        skb2 = alloc_skb(len + hlen + ll_rs, GFP_ATOMIC_CTX);
        if (!skb2) {
            if (net_msg_warn)
                pr_info("IP: frag: no memory for new fragment!\n");
            err = -ENOMEM;
            goto fail;
        }

        ip_copy_metadata(skb2, skb);
        skb_reserve(skb2, (int)ll_rs);
        skb_put(skb2, len + hlen);
        skb_reset_network_header(skb2);
        skb2->transport_header = (u16)(skb2->network_header + hlen);

        if (skb->sk)
            skb_set_owner_w(skb2, skb->sk);

        memcpy(skb_network_header(skb2), skb_network_header(skb), hlen);
        err = skb_copy_bits(skb, ptr, skb_transport_header(skb2), (int)len);
        if (err) {
            kfree_skb(skb2);
            goto fail;
        }
        left -= len;

        iph = ip_hdr(skb2);
        iph->frag_off = htons((u16)(offset >> 3));

        // Later copies of the header carry only the options that are
        // copied into every fragment.
        if (offset == 0)
            ip_options_fragment(skb);

        if (left > 0 || not_last_frag)
            iph->frag_off |= htons(IP_MF);
        ptr += (int)len;
        offset += (int)len;

        iph->tot_len = htons((u16)(len + hlen));
        ip_send_check(iph);

        err = output(skb2);
        if (err)
            goto fail;

        IP_INC_STATS(net, IPSTATS_MIB_FRAGCREATES);
    }
    consume_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGOKS);
    return 0;

fail:
    kfree_skb(skb);
    IP_INC_STATS(net, IPSTATS_MIB_FRAGFAILS);
    return err;
}
