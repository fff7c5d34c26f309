// TCP segmentation (GSO) and receive merging (GRO) over IPv4.  The IPv4
// callbacks hand over with the buffer's data at the TCP header; these cut
// a super-packet into MSS-sized segments with consecutive sequence
// numbers, or merge consecutive in-order segments of one flow into one.
// Each runs on one buffer in transmit or receive-softirq context.
#include <tovix/atomic.h>
#include <tovix/checksum.h>
#include <tovix/compiler.h>
#include <tovix/err.h>
#include <tovix/inet_offload.h>
#include <tovix/errno.h>
#include <tovix/inet_frag.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <uapi/tovix/in.h>

#include "offload_internal.h"

using namespace offload;

extern "C" {
// The transmit path's send-memory release of TCP's small-queue
// accounting; absent until TCP's output path exists.
void tcp_wfree(struct sk_buff *skb) __weak;
}

namespace {

constexpr unsigned int TCP_GSO_ALLOWED = SKB_GSO_TCPV4 | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                                         SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT |
                                         SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_MPLS;

// The pseudo-header seed a device (or gso_make_checksum) completes.
void tcp_v4_seed_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
    struct tcphdr *th = offload_tcp_hdr(skb);
    th->check = (__sum16)~csum_tcpudp_magic(saddr, daddr, (unsigned short)skb->len, IPPROTO_TCP, 0);
    skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
    skb->csum_offset = 16; // offset of `check` in the TCP header
}

} // namespace

extern "C" {

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    unsigned int sum_truesize = 0;
    struct tcphdr *th;
    unsigned int thlen;
    unsigned int seq;
    __be32 delta;
    unsigned int oldlen;
    unsigned int mss;
    struct sk_buff *gso_skb = skb;
    __sum16 newcheck;
    bool ooo_okay, copy_destructor;

    if (!pskb_may_pull(skb, sizeof(*th)))
        goto out;
    th = offload_tcp_hdr(skb);
    thlen = th->doff * 4u;
    if (thlen < sizeof(*th))
        goto out;
    if (!pskb_may_pull(skb, thlen))
        goto out;

    oldlen = (u16)~skb->len;
    __skb_pull(skb, thlen);

    mss = skb_shinfo(skb)->gso_size;
    // A segment size of 0 would loop for ever below the device layer.
    if (unlikely(mss == 0 || skb->len <= mss))
        goto out;

    if (gso_device_takes_as_is(skb, features)) {
        unsigned int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~TCP_GSO_ALLOWED) || !(type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))))
            goto out;
        skb_shinfo(skb)->gso_segs = div_round_up_u16(skb->len, mss);
        segs = nullptr;
        goto out;
    }

    copy_destructor = tcp_wfree && gso_skb->destructor == tcp_wfree;
    ooo_okay = gso_skb->ooo_okay;
    // Only the first segment may take another transmit queue.
    skb->ooo_okay = 0;

    segs = skb_segment(skb, features);
    if (IS_ERR(segs))
        goto out;

    segs->ooo_okay = ooo_okay;

    delta = htonl(oldlen + (thlen + mss));

    skb = segs;
    th = offload_tcp_hdr(skb);
    seq = ntohl(th->seq);

    newcheck = (__sum16)~csum_fold((__wsum)((u32)th->check + (u32)delta));

    while (skb->next) {
        th->fin = th->psh = 0;
        th->check = newcheck;

        if (skb->ip_summed != CHECKSUM_PARTIAL)
            th->check = gso_make_checksum(skb, ~(__wsum)th->check);

        seq += mss;
        if (copy_destructor) {
            skb->destructor = gso_skb->destructor;
            skb->sk = gso_skb->sk;
            sum_truesize += skb->truesize;
        }
        skb = skb->next;
        th = offload_tcp_hdr(skb);

        th->seq = htonl(seq);
        th->cwr = 0;
    }

    // The last segment carries the socket reference and destructor, so the
    // small-queue accounting completes when it is freed; what the segments
    // weigh beyond the original is charged to the socket meanwhile.
    if (copy_destructor) {
        struct sock *sk = skb->sk;
        void (*destructor)(struct sk_buff *) = skb->destructor;
        skb->sk = gso_skb->sk;
        skb->destructor = gso_skb->destructor;
        gso_skb->sk = sk;
        gso_skb->destructor = destructor;
        (void)atomic_add_return((int)(sum_truesize - gso_skb->truesize), &skb->sk->sk_wmem_alloc);
    }

    delta = htonl(oldlen + (unsigned int)(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
    th->check = (__sum16)~csum_fold((__wsum)((u32)th->check + (u32)delta));
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        th->check = gso_make_checksum(skb, ~(__wsum)th->check);
out:
    return segs;
}

int tcp_v4_gso_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        return -EINVAL;
    const struct iphdr *iph = ip_hdr(skb);
    struct tcphdr *th = offload_tcp_hdr(skb);
    th->check = 0;
    skb->ip_summed = CHECKSUM_PARTIAL;
    tcp_v4_seed_check(skb, iph->saddr, iph->daddr);
    return 0;
}

struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct sk_buff *p;
    struct tcphdr *th, *th2;
    unsigned int len, thlen, hlen, off, i;
    __be32 flags;
    unsigned int mss = 1;
    int flush = 1;

    off = skb_gro_offset(skb);
    hlen = off + sizeof(*th);
    th = static_cast<struct tcphdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!th))
        goto out;

    thlen = th->doff * 4u;
    if (thlen < sizeof(*th))
        goto out;

    hlen = off + thlen;
    th = static_cast<struct tcphdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!th))
        goto out;

    skb_gro_pull(skb, thlen);

    len = skb_gro_len(skb);
    flags = offload_tcp_flag_word(th);

    for (; (p = *head); head = &p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        th2 = offload_tcp_hdr(p);
        if (*reinterpret_cast<u32 *>(&th->source) ^ *reinterpret_cast<u32 *>(&th2->source)) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        goto found;
    }
    goto out_check_final;

found:
    // Any difference in the data offset, the flags other than CWR, FIN and
    // PSH, or the window ends the merge, as do differing acknowledgments
    // or option bytes, a gap in sequence, or a segment longer than the
    // held segment size.
    flush = NAPI_GRO_CB(p)->flush | NAPI_GRO_CB(p)->flush_id;
    flush |= (flags & TCP_FLAG_CWR) != 0;
    flush |= ((flags ^ offload_tcp_flag_word(th2)) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH)) != 0;
    flush |= th->ack_seq ^ th2->ack_seq ? 1 : 0;
    // Options are compared only between headers of one length (a
    // different length has flushed already), so that the held header is
    // never read past its end.
    for (i = sizeof(*th); th->doff == th2->doff && i < thlen; i += 4)
        flush |= *reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(th) + i) ^
                         *reinterpret_cast<u32 *>(reinterpret_cast<u8 *>(th2) + i)
                     ? 1
                     : 0;

    mss = skb_shinfo(p)->gso_size;

    flush |= (len - 1) >= mss;
    flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq) ? 1 : 0;

    if (flush || skb_gro_receive(head, skb)) {
        mss = 1;
        goto out_check_final;
    }

    p = *head;
    th2 = offload_tcp_hdr(p);
    offload_tcp_flag_word(th2) |= flags & (TCP_FLAG_FIN | TCP_FLAG_PSH);

out_check_final:
    flush = len < mss;
    flush |= (flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN)) != 0;

    if (p && (!NAPI_GRO_CB(skb)->same_flow || flush))
        pp = head;

out:
    NAPI_GRO_CB(skb)->flush |= (u16)(flush != 0);
    return pp;
}

int tcp_gro_complete(struct sk_buff *skb)
{
    struct tcphdr *th = offload_tcp_hdr(skb);

    skb->csum_start = (u16)(reinterpret_cast<unsigned char *>(th) - skb->head);
    skb->csum_offset = 16;
    skb->ip_summed = CHECKSUM_PARTIAL;

    skb_shinfo(skb)->gso_segs = NAPI_GRO_CB(skb)->count;

    if (th->cwr)
        skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;

    return 0;
}

struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    if (!NAPI_GRO_CB(skb)->flush) {
        const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb_gro_network_header(skb));
        unsigned int off = skb_gro_offset(skb);
        unsigned int plen = skb_gro_len(skb);
        bool ok = false;
        __wsum sum = 0;

        switch (skb->ip_summed) {
        case CHECKSUM_NONE:
        case CHECKSUM_COMPLETE:
            if (skb->ip_summed == CHECKSUM_NONE)
                sum = skb_checksum(skb, (int)off, (int)plen, 0);
            else
                sum = NAPI_GRO_CB(skb)->csum;
            if (!csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)plen, IPPROTO_TCP, sum)) {
                skb->ip_summed = CHECKSUM_UNNECESSARY;
                ok = true;
            }
            break;
        default:
            ok = true; // verified by the device
            break;
        }
        if (!ok) {
            NAPI_GRO_CB(skb)->flush = 1;
            return nullptr;
        }
    }
    return tcp_gro_receive(head, skb);
}

int tcp4_gro_complete(struct sk_buff *skb, int thoff)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct tcphdr *th = reinterpret_cast<struct tcphdr *>(skb->data + thoff);

    skb_set_transport_header(skb, thoff);
    th->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(skb->len - (unsigned int)thoff),
                                            IPPROTO_TCP, 0);
    skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4;
    return tcp_gro_complete(skb);
}

} // extern "C"

namespace {

const struct net_offload tcpv4_offload = {
    .callbacks =
        {
            .gso_segment = tcp_gso_segment,
            .gso_send_check = tcp_v4_gso_send_check,
            .gro_receive = tcp4_gro_receive,
            .gro_complete = tcp4_gro_complete,
        },
    .flags = 0,
};

} // namespace

extern "C" int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }

namespace {

// The IPv4 transports join the offload table, then the IPv4 header's own
// records (the EtherType entry and IP-in-IP) make the chain reachable.
int __init ipv4_transport_offload_init(void)
{
    if (udpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
    if (tcpv4_offload_init() < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
    ipv4_offload_init();
    return 0;
}

} // namespace

fs_initcall(ipv4_transport_offload_init);
