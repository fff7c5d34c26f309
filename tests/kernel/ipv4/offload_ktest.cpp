// Segmentation and receive merging of TCP, UDP and GRE over IPv4, on
// packets built by hand: super-packets cut through the device layer's
// software segmentation (sequence numbers, flags, checksums, IP ids and
// fragment offsets of every piece), bad input refused, and runs of
// received segments fed through the IPv4 receive-merging callbacks the
// way a NAPI poll does, with each reason that ends a merge.
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/gre.h>
#include <tovix/inet_frag.h>
#include <tovix/inet_offload.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>

#include "eth_fixture.h"

namespace {

using ethfx::ip4_fields;
using ethfx::put_iphdr;

constexpr __be32 SRC = htonl(0x0a000001); // 10.0.0.1
constexpr __be32 DST = htonl(0x0a000002); // 10.0.0.2
constexpr unsigned int MAC = ETH_HLEN;
constexpr unsigned int HEADROOM = 64;

constexpr u8 F_FIN = 0x01, F_SYN = 0x02, F_RST = 0x04, F_PSH = 0x08, F_ACK = 0x10, F_URG = 0x20, F_CWR = 0x80;

constexpr netdev_features_t feat(int bit) { return netif_f(bit); }

// The payload byte at a sequence number: any misplaced byte shows.
u8 seq_byte(u32 seq) { return (u8)(seq ^ (seq >> 8) ^ 0x5a); }

struct tcp_shape {
    u32 seq = 1000;
    u32 ack = 7000;
    u8 flags = F_ACK;
    u16 window = 512;
    u16 sport = 4000, dport = 80;
    u16 ipid = 100;
    int optlen = 0;   // 0 or 12 (NOP, NOP, timestamps)
    u32 tsval = 1;
    int payload = 100;
    bool bad_csum = false;
    __be32 saddr = SRC;
};

// The TCP header, options and payload at `at`; returns their length.
unsigned int put_tcp(u8 *at, const tcp_shape &s)
{
    unsigned int thlen = 20u + (unsigned int)s.optlen;
    memset(at, 0, thlen);
    *reinterpret_cast<__be16 *>(at) = htons(s.sport);
    *reinterpret_cast<__be16 *>(at + 2) = htons(s.dport);
    *reinterpret_cast<__be32 *>(at + 4) = htonl(s.seq);
    *reinterpret_cast<__be32 *>(at + 8) = htonl(s.ack);
    at[12] = (u8)((thlen / 4) << 4);
    at[13] = s.flags;
    *reinterpret_cast<__be16 *>(at + 14) = htons(s.window);
    if (s.optlen == 12) {
        at[20] = 1;
        at[21] = 1;
        at[22] = 8;
        at[23] = 10;
        *reinterpret_cast<__be32 *>(at + 24) = htonl(s.tsval);
        *reinterpret_cast<__be32 *>(at + 28) = htonl(77);
    }
    for (int i = 0; i < s.payload; i++)
        at[thlen + (unsigned int)i] = seq_byte(s.seq + (u32)i);
    return thlen + (unsigned int)s.payload;
}

void set_tcp_check(u8 *tcp, unsigned int len, __be32 saddr, __be32 daddr, bool bad)
{
    *reinterpret_cast<__sum16 *>(tcp + 16) = 0;
    __sum16 c = csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_TCP, csum_partial(tcp, (int)len, 0));
    if (bad)
        c = (__sum16)(c ^ 0x0101);
    *reinterpret_cast<__sum16 *>(tcp + 16) = c;
}

void put_ip(u8 *at, unsigned int tot_len, u16 id, u8 proto, __be32 saddr = SRC, __be32 daddr = DST)
{
    struct iphdr *iph =
        put_iphdr(at, ip4_fields{.tot_len = tot_len, .id = id, .protocol = proto, .saddr = saddr, .daddr = daddr});
    ip_send_check(iph);
}

void put_eth(u8 *at)
{
    static const u8 eth[MAC] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    memcpy(at, eth, MAC);
}

// A linear buffer holding `len` bytes of `frame`, data at the link header.
struct sk_buff *frame_skb(const u8 *frame, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(HEADROOM + len + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)HEADROOM);
    memcpy(skb_put(skb, len), frame, len);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, (int)MAC);
    skb->protocol = htons(ETH_P_IP);
    skb->dev = init_net.loopback_dev;
    memset(skb->cb, 0, sizeof(skb->cb));
    return skb;
}

u8 *frame_buf() { return static_cast<u8 *>(kmalloc(70000, GFP_KERNEL_CTX)); }

// Segments `skb`; on failure reports it under `name`, frees `skb` and gives
// null.
struct sk_buff *segment_or_fail(ktest *t, const char *name, struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = __skb_gso_segment(skb, features, false);
    if (IS_ERR_OR_NULL(segs)) {
        ktest_fail(t, __FILE__, __LINE__, "%s: segmentation gave %ld", name, PTR_ERR(segs));
        kfree_skb(skb);
        return nullptr;
    }
    return segs;
}

// A super-packet of `gso_size`-byte segments whose checksums the sender
// vouches for.
void set_gso(struct sk_buff *skb, unsigned int gso_size, unsigned int gso_type)
{
    skb_shinfo(skb)->gso_size = (u16)gso_size;
    skb_shinfo(skb)->gso_type = (u16)gso_type;
    skb->ip_summed = CHECKSUM_UNNECESSARY;
}

// Whether a TCP segment of `len` bytes from SRC to DST sums right.
bool tcp_sum_ok(const u8 *th, unsigned int len)
{
    return csum_tcpudp_magic(SRC, DST, (unsigned short)len, IPPROTO_TCP, csum_partial(th, (int)len, 0)) == 0;
}

// ---- TCP segmentation

// A TCP super-packet: link, IPv4 and TCP headers and `s.payload` bytes,
// to be cut into `mss`-byte segments.
// With `paged` the payload lies in a page fragment, as a sender's
// scatter-gather write leaves it, and only the headers are linear.
struct sk_buff *tcp_super(const tcp_shape &s, unsigned int mss, unsigned int gso_type, bool paged = false)
{
    u8 *f = frame_buf();
    if (!f)
        return nullptr;
    put_eth(f);
    unsigned int tl = put_tcp(f + MAC + 20, s);
    put_ip(f + MAC, 20 + tl, s.ipid, IPPROTO_TCP);
    unsigned int hl = MAC + 20 + tl - (unsigned int)s.payload;
    struct sk_buff *skb = frame_skb(f, paged ? hl : MAC + 20 + tl);
    if (skb && paged) {
        struct page *page = s.payload <= (int)PAGE_SIZE - 100 ? alloc_page(GFP_KERNEL_CTX) : nullptr;
        if (!page) {
            kfree_skb(skb);
            skb = nullptr;
        } else {
            // At an odd offset: the fragment's bytes are summed from there.
            memcpy(static_cast<u8 *>(page_address(page)) + 37, f + hl, (size_t)s.payload);
            skb_fill_page_desc(skb, 0, page, 37, s.payload);
            skb->len += (unsigned int)s.payload;
            skb->data_len += (unsigned int)s.payload;
            skb->truesize += PAGE_SIZE;
        }
    }
    kfree(f);
    if (!skb)
        return nullptr;
    skb_set_transport_header(skb, (int)MAC + 20);
    // Not yet prepared for a device: segmentation seeds the checksum.
    set_gso(skb, mss, gso_type);
    return skb;
}

// Checks a TCP segment's checksum as a receiver would, completing it first
// the way a device does when it was left to the device.
bool tcp_segment_sums(struct sk_buff *s, const struct iphdr *iph)
{
    unsigned int off = (unsigned int)(skb_transport_header(s) - s->data);
    unsigned int len = s->len - off;
    u8 *buf = static_cast<u8 *>(kmalloc(len, GFP_KERNEL_CTX));
    if (!buf || skb_copy_bits(s, (int)off, buf, (int)len)) {
        kfree(buf);
        return false;
    }
    if (s->ip_summed == CHECKSUM_PARTIAL) {
        if (s->csum_start != (u16)(skb_transport_header(s) - s->head) || s->csum_offset != 16) {
            kfree(buf);
            return false;
        }
        *reinterpret_cast<__sum16 *>(buf + 16) = csum_fold(csum_partial(buf, (int)len, 0));
    }
    bool ok = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)len, IPPROTO_TCP,
                                csum_partial(buf, (int)len, 0)) == 0;
    kfree(buf);
    return ok;
}

// Whether the segment's payload holds the bytes of its sequence range.
bool payload_matches(struct sk_buff *s, unsigned int off, u32 seq)
{
    for (unsigned int i = off; i < s->len; i++) {
        u8 b;
        if (skb_copy_bits(s, (int)i, &b, 1) || b != seq_byte(seq + (i - off)))
            return false;
    }
    return true;
}

void tcp_segmentation(ktest *t)
{
    struct seg_case {
        const char *name;
        int payload;
        unsigned int mss;
        u8 flags;
        int optlen;
        netdev_features_t features;
        bool paged = false;
    };
    const netdev_features_t dev_csum = feat(NETIF_F_SG_BIT) | feat(NETIF_F_HW_CSUM_BIT);
    const seg_case cases[] = {
        {"short last segment, software checksums", 340, 100, F_ACK | F_PSH | F_FIN | F_CWR, 0, 0},
        {"exact multiple, device checksums", 4 * 536, 536, F_ACK | F_PSH, 0, dev_csum},
        {"timestamps option copied to every segment", 1000, 300, F_ACK | F_CWR, 12, 0},
        {"two segments, device checksums", 101, 100, F_ACK | F_FIN, 12, dev_csum},
        {"paged payload shared by the segments", 1400, 536, F_ACK | F_PSH, 12, dev_csum, true},
        {"paged payload copied, software checksums", 1400, 536, F_ACK | F_PSH | F_CWR, 0, 0, true},
    };
    for (const seg_case &c : cases) {
        tcp_shape s;
        s.flags = c.flags;
        s.optlen = c.optlen;
        s.payload = c.payload;
        s.seq = 0xfffffe00; // the sequence space wraps inside the run
        s.ipid = 0xfffe;
        struct sk_buff *skb = tcp_super(s, c.mss, SKB_GSO_TCPV4, c.paged);
        if (!skb) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no memory", c.name);
            continue;
        }
        struct sk_buff *segs = segment_or_fail(t, c.name, skb, c.features);
        if (!segs)
            continue;
        int want = (c.payload + (int)c.mss - 1) / (int)c.mss;
        int n = 0;
        unsigned int thlen = 20u + (unsigned int)c.optlen;
        for (struct sk_buff *x = segs; x; x = x->next, n++) {
            bool last = !x->next;
            const struct iphdr *iph = ip_hdr(x);
            const u8 *th = skb_transport_header(x);
            unsigned int plen = last ? (unsigned int)c.payload - (unsigned int)n * c.mss : c.mss;
            u32 seq = s.seq + (u32)n * c.mss;
            u8 want_flags = c.flags;
            if (!last)
                want_flags &= (u8)~(F_FIN | F_PSH);
            if (n > 0)
                want_flags &= (u8)~F_CWR;
            if (ntohl(*reinterpret_cast<const __be32 *>(th + 4)) != seq || th[13] != want_flags ||
                x->len != MAC + 20 + thlen + plen || ntohs(iph->tot_len) != 20 + thlen + plen ||
                ntohs(iph->id) != (u16)(s.ipid + n) || ip_fast_csum(iph, 5) != 0 ||
                (c.optlen && memcmp(th + 20, "\x01\x01\x08\x0a", 4) != 0))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: seq %u flags %#x len %u id %u", c.name, n,
                           ntohl(*reinterpret_cast<const __be32 *>(th + 4)), th[13], x->len, ntohs(iph->id));
            if (!tcp_segment_sums(x, iph))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: TCP checksum", c.name, n);
            if (!payload_matches(x, MAC + 20 + thlen, seq))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: payload", c.name, n);
        }
        KT_EXPECT_EQ(t, n, want);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

// What segmentation must refuse, and the untrusted-source shortcut that
// only counts segments for a device that re-checks them.
void tcp_segmentation_refusals(ktest *t)
{
    const netdev_features_t tso = feat(NETIF_F_TSO_BIT) | feat(NETIF_F_SG_BIT) | feat(NETIF_F_HW_CSUM_BIT);
    struct bad_case {
        const char *name;
        int payload;
        unsigned int mss;
        unsigned int gso_type;
        u8 doff;       // 0: as built
        int truncate;  // bytes cut from the packet's end
        netdev_features_t features;
        long want;     // error, or 0 for "nothing to do" with `segs` counted
        u16 want_segs;
    };
    const bad_case cases[] = {
        {"header longer than the packet", 10, 4, SKB_GSO_TCPV4, 15, 0, 0, -EINVAL, 0},
        {"data offset below 5", 300, 100, SKB_GSO_TCPV4, 4, 0, 0, -EINVAL, 0},
        {"segment size 0", 300, 0, SKB_GSO_TCPV4, 0, 0, 0, -EINVAL, 0},
        {"payload no larger than one segment", 100, 100, SKB_GSO_TCPV4, 0, 0, 0, -EINVAL, 0},
        {"unknown type bit", 300, 100, SKB_GSO_TCPV4 | SKB_GSO_FCOE, 0, 0, 0, -EINVAL, 0},
        {"untrusted, device can take it: counted only", 1001, 100, SKB_GSO_TCPV4 | SKB_GSO_DODGY, 0, 0, tso, 0,
         11},
        {"untrusted with a UDP type bit", 1001, 100, SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY, 0, 0,
         tso | feat(NETIF_F_UFO_BIT), -EINVAL, 0},
        {"untrusted without a TCP type bit", 1001, 100, SKB_GSO_TCP_ECN | SKB_GSO_DODGY, 0, 0,
         tso | feat(NETIF_F_TSO_ECN_BIT), -EINVAL, 0},
    };
    for (const bad_case &c : cases) {
        tcp_shape s;
        s.payload = c.payload;
        struct sk_buff *skb = tcp_super(s, c.mss, c.gso_type);
        if (!skb) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no memory", c.name);
            continue;
        }
        if (c.doff)
            skb_transport_header(skb)[12] = (u8)(c.doff << 4);
        struct sk_buff *segs = __skb_gso_segment(skb, c.features, false);
        if (c.want) {
            KT_EXPECT_EQ(t, IS_ERR(segs) ? PTR_ERR(segs) : 0L, c.want);
            if (!IS_ERR_OR_NULL(segs))
                kfree_skb_list(segs);
        } else {
            if (segs) {
                ktest_fail(t, __FILE__, __LINE__, "%s: %ld", c.name, PTR_ERR(segs));
                if (!IS_ERR(segs))
                    kfree_skb_list(segs);
            }
            KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, c.want_segs);
        }
        // Whatever happened, the packet is back at its link header.
        KT_EXPECT(t, skb->data == skb_mac_header(skb));
        kfree_skb(skb);
    }
}

// ---- UDP fragmentation offload

struct sk_buff *udp_super(int payload, unsigned int gso_size, unsigned int gso_type)
{
    u8 *f = frame_buf();
    if (!f)
        return nullptr;
    put_eth(f);
    u8 *uh = f + MAC + 20;
    unsigned int ulen = 8u + (unsigned int)payload;
    *reinterpret_cast<__be16 *>(uh) = htons(5000);
    *reinterpret_cast<__be16 *>(uh + 2) = htons(6000);
    *reinterpret_cast<__be16 *>(uh + 4) = htons((u16)ulen);
    *reinterpret_cast<__be16 *>(uh + 6) = 0;
    for (int i = 0; i < payload; i++)
        uh[8 + i] = seq_byte((u32)i);
    put_ip(f + MAC, 20 + ulen, 300, IPPROTO_UDP);
    struct sk_buff *skb = frame_skb(f, MAC + 20 + ulen);
    kfree(f);
    if (!skb)
        return nullptr;
    skb_set_transport_header(skb, (int)MAC + 20);
    set_gso(skb, gso_size, gso_type);
    return skb;
}

void udp_fragmentation(ktest *t)
{
    struct ufo_case {
        const char *name;
        int payload;
        unsigned int gso_size;
        int frags;
        unsigned int step; // bytes of datagram per fragment
    };
    const ufo_case cases[] = {
        {"3000 bytes in 1480-byte pieces", 3000, 1480, 3, 1480},
        {"a segment size off the 8-byte grid is cut at 1000", 2500, 1001, 3, 1000},
        {"one byte over a single fragment", 1473, 1480, 2, 1480},
    };
    for (const ufo_case &c : cases) {
        struct sk_buff *skb = udp_super(c.payload, c.gso_size, SKB_GSO_UDP);
        if (!skb) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no memory", c.name);
            continue;
        }
        struct sk_buff *segs = segment_or_fail(t, c.name, skb, 0);
        if (!segs)
            continue;
        // Reassemble by the offsets the fragments claim.
        unsigned int dlen = 8u + (unsigned int)c.payload;
        u8 *dgram = static_cast<u8 *>(kzalloc(dlen + 2048, GFP_KERNEL_CTX));
        unsigned int covered = 0;
        int n = 0;
        for (struct sk_buff *x = segs; x; x = x->next, n++) {
            const struct iphdr *iph = ip_hdr(x);
            u16 fo = ntohs(iph->frag_off);
            unsigned int off = (fo & IP_OFFSET) * 8u;
            unsigned int len = ntohs(iph->tot_len) - 20u;
            bool last = !x->next;
            if (off != covered || !!(fo & IP_MF) == last || ntohs(iph->id) != 300 || ip_fast_csum(iph, 5) != 0 ||
                (!last && len != c.step) || x->len != MAC + 20 + len || off + len > dlen)
                ktest_fail(t, __FILE__, __LINE__, "%s: fragment %d: off %u len %u mf %d", c.name, n, off, len,
                           !!(fo & IP_MF));
            else if (dgram)
                skb_copy_bits(x, (int)(MAC + 20), dgram + off, (int)len);
            covered = off + len;
        }
        KT_EXPECT_EQ(t, n, c.frags);
        KT_EXPECT_EQ(t, covered, dlen);
        if (dgram && covered == dlen) {
            // One checksum, in the first fragment, over the whole datagram.
            KT_EXPECT(t, *reinterpret_cast<__sum16 *>(dgram + 6) != 0);
            KT_EXPECT_EQ(t, csum_tcpudp_magic(SRC, DST, (unsigned short)dlen, IPPROTO_UDP, csum_partial(dgram, (int)dlen, 0)),
                         0);
            KT_EXPECT(t, dgram[8 + c.payload - 1] == seq_byte((u32)c.payload - 1));
        }
        kfree(dgram);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }

    // Untrusted packets a device re-checks are only counted; a type bit
    // UDP never carries is refused.
    const netdev_features_t ufo = feat(NETIF_F_UFO_BIT) | feat(NETIF_F_TSO_BIT) | feat(NETIF_F_SG_BIT);
    struct sk_buff *skb = udp_super(3000, 1480, SKB_GSO_UDP | SKB_GSO_DODGY);
    if (skb) {
        KT_EXPECT(t, __skb_gso_segment(skb, ufo, false) == nullptr);
        KT_EXPECT_EQ(t, skb_shinfo(skb)->gso_segs, 3);
        kfree_skb(skb);
    }
    skb = udp_super(3000, 1480, SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCPV4);
    if (skb) {
        KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, ufo, false)), -EINVAL);
        kfree_skb(skb);
    }
    skb = udp_super(3000, 0, SKB_GSO_UDP);
    if (skb) {
        KT_EXPECT_EQ(t, PTR_ERR(__skb_gso_segment(skb, 0, false)), -EINVAL);
        kfree_skb(skb);
    }
}

// ---- UDP tunnel segmentation

// Outer link, IPv4 and UDP headers with an 8-byte tunnel header, then an
// inner Ethernet frame carrying an IPv4/TCP super-packet.
void udp_tunnel_segmentation(ktest *t)
{
    constexpr unsigned int UDP_OFF = MAC + 20, TNL = 16, INNER_MAC = UDP_OFF + TNL;
    struct tnl_case {
        const char *name;
        bool csum;
    };
    const tnl_case cases[] = {
        {"without outer checksum", false},
        {"with outer checksum", true},
    };
    for (const tnl_case &c : cases) {
        tcp_shape s;
        s.payload = 250;
        s.flags = F_ACK | F_FIN;
        u8 *f = frame_buf();
        if (!f)
            continue;
        put_eth(f);
        put_eth(f + INNER_MAC);
        u8 *inner = f + INNER_MAC + MAC;
        unsigned int tl = put_tcp(inner + 20, s);
        put_ip(inner, 20 + tl, s.ipid, IPPROTO_TCP);
        unsigned int ulen = TNL + MAC + 20 + tl;
        u8 *uh = f + UDP_OFF;
        *reinterpret_cast<__be16 *>(uh) = htons(40000);
        *reinterpret_cast<__be16 *>(uh + 2) = htons(4789);
        *reinterpret_cast<__be16 *>(uh + 4) = htons((u16)ulen);
        // With a checksum the tunnel left the pseudo-header seed in it.
        *reinterpret_cast<__sum16 *>(uh + 6) =
            c.csum ? (__sum16)~csum_tcpudp_magic(SRC, DST, (unsigned short)ulen, IPPROTO_UDP, 0) : 0;
        memset(uh + 8, 0, 8);
        uh[8] = 0x08;
        put_ip(f + MAC, 20 + ulen, 900, IPPROTO_UDP);
        struct sk_buff *skb = frame_skb(f, UDP_OFF + ulen);
        kfree(f);
        if (!skb)
            continue;
        skb_set_transport_header(skb, (int)UDP_OFF);
        skb->encapsulation = 1;
        skb->inner_mac_header = (u16)(skb->mac_header + INNER_MAC);
        skb->inner_network_header = (u16)(skb->inner_mac_header + MAC);
        skb->inner_transport_header = (u16)(skb->inner_network_header + 20);
        set_gso(skb, 100, SKB_GSO_TCPV4 | (c.csum ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL));

        struct sk_buff *segs = segment_or_fail(t, c.name, skb, 0);
        if (!segs)
            continue;
        int n = 0;
        for (struct sk_buff *x = segs; x; x = x->next, n++) {
            bool last = !x->next;
            unsigned int plen = last ? 50 : 100;
            u8 *d = x->data;
            const struct iphdr *outer = reinterpret_cast<const struct iphdr *>(d + MAC);
            u8 *u = d + UDP_OFF;
            const struct iphdr *in = reinterpret_cast<const struct iphdr *>(d + INNER_MAC + MAC);
            u8 *th = d + INNER_MAC + MAC + 20;
            unsigned int seg_ulen = TNL + MAC + 40 + plen;
            if (x->len != UDP_OFF + seg_ulen || ntohs(outer->tot_len) != 20 + seg_ulen || ip_fast_csum(outer, 5) ||
                ntohs(outer->id) != (u16)(900 + n) || (ntohs(outer->frag_off) & (IP_MF | IP_OFFSET)) ||
                ntohs(*reinterpret_cast<const __be16 *>(u + 4)) != seg_ulen || ntohs(in->tot_len) != 40 + plen ||
                ip_fast_csum(in, 5) || ntohs(in->id) != (u16)(s.ipid + n) ||
                ntohl(*reinterpret_cast<const __be32 *>(th + 4)) != s.seq + (u32)n * 100 ||
                th[13] != (last ? F_ACK | F_FIN : F_ACK) || !x->encapsulation || x->protocol != htons(ETH_P_IP))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: len %u", c.name, n, x->len);
            if (!tcp_sum_ok(th, 20 + plen))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: inner TCP checksum", c.name, n);
            __sum16 uc = *reinterpret_cast<const __sum16 *>(u + 6);
            if (c.csum ? (uc == 0 || csum_tcpudp_magic(SRC, DST, (unsigned short)seg_ulen, IPPROTO_UDP,
                                                       csum_partial(u, (int)seg_ulen, 0)) != 0)
                       : uc != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: UDP checksum %#x", c.name, n, uc);
        }
        KT_EXPECT_EQ(t, n, 3);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }
}

// ---- GRE segmentation

constexpr unsigned int OUTER = MAC + 20; // the GRE header's offset

// Outer link and IPv4 headers, GRE (with a checksum word and a key as
// `flags` says), then an inner IPv4/TCP super-packet.
unsigned int put_gre_frame(u8 *f, __be16 flags, u32 key, const tcp_shape &s, bool with_csum_word_value = false,
                           u16 outer_id = 900)
{
    put_eth(f);
    u8 *g = f + OUTER;
    unsigned int ghl = gre_hdr_len(flags);
    memset(g, 0, ghl);
    *reinterpret_cast<__be16 *>(g) = flags;
    *reinterpret_cast<__be16 *>(g + 2) = htons(ETH_P_IP);
    unsigned int kpos = 4 + ((flags & GRE_CSUM) ? 4 : 0);
    if (flags & GRE_KEY)
        *reinterpret_cast<__be32 *>(g + kpos) = htonl(key);
    u8 *inner = g + ghl;
    unsigned int tl = put_tcp(inner + 20, s);
    set_tcp_check(inner + 20, tl, s.saddr, DST, s.bad_csum);
    put_ip(inner, 20 + tl, s.ipid, IPPROTO_TCP, s.saddr);
    unsigned int glen = ghl + 20 + tl;
    if (with_csum_word_value && (flags & GRE_CSUM))
        *reinterpret_cast<__sum16 *>(g + 4) = csum_fold(csum_partial(g, (int)glen, 0));
    put_ip(f + MAC, 20 + glen, outer_id, IPPROTO_GRE);
    return MAC + 20 + glen;
}

void gre_segmentation(ktest *t)
{
    struct gre_case {
        const char *name;
        __be16 flags;
        unsigned int gso_type;
    };
    const gre_case cases[] = {
        {"plain", 0, SKB_GSO_TCPV4 | SKB_GSO_GRE},
        {"with key", GRE_KEY, SKB_GSO_TCPV4 | SKB_GSO_GRE},
        {"with checksum and key", (__be16)(GRE_CSUM | GRE_KEY), SKB_GSO_TCPV4 | SKB_GSO_GRE_CSUM},
    };
    for (const gre_case &c : cases) {
        tcp_shape s;
        s.payload = 250;
        s.flags = F_ACK | F_PSH;
        u8 *f = frame_buf();
        if (!f)
            continue;
        unsigned int len = put_gre_frame(f, c.flags, 0xabcd, s);
        struct sk_buff *skb = frame_skb(f, len);
        kfree(f);
        if (!skb)
            continue;
        unsigned int ghl = gre_hdr_len(c.flags);
        skb_set_transport_header(skb, (int)OUTER);
        skb->encapsulation = 1;
        skb->inner_network_header = (u16)(skb->transport_header + ghl);
        skb->inner_transport_header = (u16)(skb->inner_network_header + 20);
        skb->inner_mac_header = skb->inner_network_header;
        set_gso(skb, 100, c.gso_type);

        struct sk_buff *segs = segment_or_fail(t, c.name, skb, 0);
        if (!segs)
            continue;
        int n = 0;
        for (struct sk_buff *x = segs; x; x = x->next, n++) {
            bool last = !x->next;
            unsigned int plen = last ? 50 : 100;
            u8 *d = x->data;
            const struct iphdr *outer = reinterpret_cast<const struct iphdr *>(d + MAC);
            u8 *g = d + OUTER;
            const struct iphdr *inner = reinterpret_cast<const struct iphdr *>(g + ghl);
            u8 *th = g + ghl + 20;
            if (x->len != OUTER + ghl + 40 + plen || ntohs(outer->tot_len) != x->len - MAC ||
                ip_fast_csum(outer, 5) != 0 || ntohs(outer->id) != (u16)(900 + n) ||
                ntohs(inner->tot_len) != 40 + plen || ip_fast_csum(inner, 5) != 0 ||
                ntohs(inner->id) != (u16)(s.ipid + n) || memcmp(g, &c.flags, 2) != 0 ||
                ntohl(*reinterpret_cast<const __be32 *>(th + 4)) != s.seq + (u32)n * 100 ||
                th[13] != (last ? F_ACK | F_PSH : F_ACK) || !x->encapsulation)
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: len %u", c.name, n, x->len);
            if (!tcp_sum_ok(th, 20 + plen))
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: inner TCP checksum", c.name, n);
            if ((c.flags & GRE_CSUM) && csum_fold(csum_partial(g, (int)(x->len - OUTER), 0)) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: GRE checksum", c.name, n);
            if ((c.flags & GRE_KEY) && ntohl(*reinterpret_cast<const __be32 *>(g + ghl - 4)) != 0xabcd)
                ktest_fail(t, __FILE__, __LINE__, "%s: segment %d: key", c.name, n);
        }
        KT_EXPECT_EQ(t, n, 3);
        kfree_skb_list(segs);
        kfree_skb(skb);
    }

    // Refused: a packet not marked as encapsulated, a header shorter than
    // the base, a checksum flag with no room for the checksum word (it
    // would be written over the inner header), and a UDP-tunnel type bit.
    struct bad_case {
        const char *name;
        bool encap;
        int ghl;
        unsigned int gso_type;
        __be16 flags = 0;
    };
    const bad_case bad[] = {
        {"not encapsulated", false, 4, SKB_GSO_TCPV4 | SKB_GSO_GRE},
        {"header of 2 bytes", true, 2, SKB_GSO_TCPV4 | SKB_GSO_GRE},
        {"checksum flag in a 4-byte header", true, 4, SKB_GSO_TCPV4 | SKB_GSO_GRE_CSUM, GRE_CSUM},
        {"UDP tunnel type bit", true, 4, SKB_GSO_TCPV4 | SKB_GSO_GRE | SKB_GSO_UDP_TUNNEL},
    };
    for (const bad_case &c : bad) {
        tcp_shape s;
        s.payload = 250;
        u8 *f = frame_buf();
        if (!f)
            continue;
        unsigned int len = put_gre_frame(f, 0, 0, s);
        memcpy(f + OUTER, &c.flags, 2);
        struct sk_buff *skb = frame_skb(f, len);
        kfree(f);
        if (!skb)
            continue;
        skb_set_transport_header(skb, (int)OUTER);
        skb->encapsulation = c.encap;
        skb->inner_network_header = (u16)(skb->transport_header + c.ghl);
        skb->inner_mac_header = skb->inner_network_header;
        set_gso(skb, 100, c.gso_type);
        struct sk_buff *segs = __skb_gso_segment(skb, 0, false);
        if (!IS_ERR(segs)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: accepted", c.name);
            kfree_skb_list(segs);
        }
        KT_EXPECT(t, skb->data == skb_mac_header(skb));
        kfree_skb(skb);
    }
}

// ---- Receive merging

// Feeds received frames through the IPv4 receive-merging callbacks the
// way a NAPI poll does, and records what would climb the stack: each
// completed merge or unmerged frame, in order.
struct gro_rig {
    struct sk_buff *held = nullptr;
    int nheld = 0;
    struct sk_buff *out[64];
    int nout = 0;

    void deliver(struct sk_buff *skb)
    {
        if (nout < 64)
            out[nout++] = skb;
        else
            kfree_skb(skb);
    }

    void complete(struct sk_buff *skb)
    {
        if (NAPI_GRO_CB_count(skb) == 1)
            skb_shinfo(skb)->gso_size = 0;
        else if (inet_gro_complete(skb, 0))
            skb->mark = 0xdead; // completion failed: seen by the checks
        deliver(skb);
    }

    static u16 NAPI_GRO_CB_count(struct sk_buff *skb) { return reinterpret_cast<napi_gro_cb *>(skb->cb)->count; }
    static napi_gro_cb *cb(struct sk_buff *skb) { return reinterpret_cast<napi_gro_cb *>(skb->cb); }

    void feed(struct sk_buff *skb)
    {
        // The link header is gone and the data start at IPv4 by now.
        __skb_pull(skb, MAC);
        skb_reset_network_header(skb);
        for (struct sk_buff *p = held; p; p = p->next) {
            cb(p)->flush = 0;
            cb(p)->same_flow = !memcmp(skb_mac_header(p), skb_mac_header(skb), MAC);
        }
        napi_gro_cb *c = cb(skb);
        memset(c, 0, sizeof(*c));
        c->csum = skb->csum;
        rcu_read_lock();
        struct sk_buff **pp = inet_gro_receive(&held, skb);
        rcu_read_unlock();
        if (pp) {
            struct sk_buff *done = *pp;
            *pp = done->next;
            done->next = nullptr;
            nheld--;
            complete(done);
        }
        if (c->same_flow) {
            // Merged: what is left of the buffer goes unless the held
            // packet took all of it.
            if (c->free)
                kfree_skb_partial(skb, c->free == 2);
            return;
        }
        if (c->flush) {
            deliver(skb);
            return;
        }
        c->count = 1;
        c->last = skb;
        skb_shinfo(skb)->gso_size = (u16)(skb->len - (unsigned int)c->data_offset);
        skb->next = held;
        held = skb;
        nheld++;
    }

    void flush_all()
    {
        // Oldest first.
        while (held) {
            struct sk_buff **pp = &held;
            while ((*pp)->next)
                pp = &(*pp)->next;
            struct sk_buff *p = *pp;
            *pp = nullptr;
            nheld--;
            complete(p);
        }
    }

    ~gro_rig()
    {
        flush_all();
        for (int i = 0; i < nout; i++)
            kfree_skb(out[i]);
    }
};

// A received TCP segment over IPv4 as a driver hands it up.
struct sk_buff *tcp_frame(const tcp_shape &s)
{
    u8 *f = static_cast<u8 *>(kmalloc(MAC + 20 + 40 + 1500, GFP_KERNEL_CTX));
    if (!f)
        return nullptr;
    put_eth(f);
    unsigned int tl = put_tcp(f + MAC + 20, s);
    set_tcp_check(f + MAC + 20, tl, s.saddr, DST, s.bad_csum);
    put_ip(f + MAC, 20 + tl, s.ipid, IPPROTO_TCP, s.saddr);
    struct sk_buff *skb = frame_skb(f, MAC + 20 + tl);
    kfree(f);
    if (skb)
        skb->ip_summed = CHECKSUM_NONE;
    return skb;
}

// What came out: the first sequence number and the merged count of each
// packet, in delivery order.
struct delivered {
    u32 seq_off; // from the run's first sequence number
    u16 count;
};

u32 tcp_seq_of(struct sk_buff *skb, unsigned int nhoff)
{
    const u8 *iph = skb->data + nhoff;
    const u8 *th = iph + (iph[0] & 15) * 4;
    return ntohl(*reinterpret_cast<const __be32 *>(th + 4));
}

// A merged TCP packet as the stack gets it: one IPv4 header over the whole
// length, a TCP checksum left to complete over it, the segment count and
// size recorded, and the payload in sequence order.
void check_merged_tcp(ktest *t, const char *name, struct sk_buff *skb, unsigned int nhoff, u32 seq, u16 count,
                      unsigned int mss, u8 want_flags)
{
    const struct iphdr *iph = reinterpret_cast<const struct iphdr *>(skb->data + nhoff);
    unsigned int thoff = nhoff + 20;
    const u8 *th = skb->data + thoff;
    unsigned int tlen = skb->len - thoff;
    unsigned int thlen = (th[12] >> 4) * 4u;
    if (skb->mark == 0xdead || ntohs(iph->tot_len) != skb->len - nhoff || ip_fast_csum(iph, 5) != 0 ||
        skb->ip_summed != CHECKSUM_PARTIAL || skb->csum_start != (u16)(th - skb->head) || skb->csum_offset != 16 ||
        skb_shinfo(skb)->gso_segs != count || skb_shinfo(skb)->gso_size != mss ||
        !(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) ||
        *reinterpret_cast<const __sum16 *>(th + 16) !=
            (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)tlen, IPPROTO_TCP, 0) ||
        (th[13] & (F_PSH | F_FIN)) != (want_flags & (F_PSH | F_FIN)))
        ktest_fail(t, __FILE__, __LINE__, "%s: merged packet: len %u segs %u size %u flags %#x", name, skb->len,
                   skb_shinfo(skb)->gso_segs, skb_shinfo(skb)->gso_size, th[13]);
    if (!payload_matches(skb, thoff + thlen, seq))
        ktest_fail(t, __FILE__, __LINE__, "%s: merged payload out of order", name);
}

void tcp_receive_merging(ktest *t)
{
    // Segment i of a run: changes from the plain in-order segment.
    struct seg {
        int payload = 100;
        u8 flags = F_ACK;
        int seq_skip = 0; // bytes skipped before this segment
        u16 window = 512;
        u32 ack_add = 0;
        int optlen = 0;
        u32 tsval = 1;
        u16 sport = 4000;
        u16 id_skip = 0;
        bool bad_csum = false;
    };
    struct run_case {
        const char *name;
        int nsegs;
        seg segs[6];
        int nout;
        delivered out[6];
        u8 merged_flags; // PSH/FIN the first delivered packet must carry
    };
    // The tables are static: they would take half the kernel stack.
    auto S = [](auto f) {
        seg s;
        f(s);
        return s;
    };
    static const seg plain;
    static const seg psh = S([](seg &s) { s.flags = F_ACK | F_PSH; });
    static const seg fin = S([](seg &s) { s.flags = F_ACK | F_FIN; });
    static const seg cwr = S([](seg &s) { s.flags = F_ACK | F_CWR; });
    static const seg rst = S([](seg &s) { s.flags = F_ACK | F_RST; });
    static const seg urg = S([](seg &s) { s.flags = F_ACK | F_URG; });
    static const seg win = S([](seg &s) { s.window = 1024; });
    static const seg ack = S([](seg &s) { s.ack_add = 100; });
    static const seg gap = S([](seg &s) { s.seq_skip = 100; });
    static const seg ts1 = S([](seg &s) { s.optlen = 12; });
    static const seg ts2 = S([](seg &s) {
        s.optlen = 12;
        s.tsval = 2;
    });
    static const seg other = S([](seg &s) { s.sport = 4001; });
    static const seg shorter = S([](seg &s) { s.payload = 60; });
    static const seg longer = S([](seg &s) { s.payload = 150; });
    static const seg idjump = S([](seg &s) { s.id_skip = 5; });
    static const seg badsum = S([](seg &s) { s.bad_csum = true; });

    static const run_case cases[] = {
        {"in-order segments merge", 4, {plain, plain, plain, plain}, 1, {{0, 4}}, F_ACK},
        {"PSH merges and ends the merge", 4, {plain, plain, psh, plain}, 2, {{0, 3}, {300, 1}}, F_PSH},
        {"FIN merges and ends the merge", 3, {plain, fin, plain}, 2, {{0, 2}, {200, 1}}, F_FIN},
        {"CWR starts a new packet", 3, {plain, cwr, plain}, 2, {{0, 1}, {100, 2}}, 0},
        {"RST is never merged", 3, {plain, rst, plain}, 3, {{0, 1}, {100, 1}, {200, 1}}, 0},
        {"URG is never merged", 2, {plain, urg}, 2, {{0, 1}, {100, 1}}, 0},
        {"a different window", 3, {plain, win, win}, 2, {{0, 1}, {100, 2}}, 0},
        {"a different acknowledgment", 3, {plain, ack, ack}, 2, {{0, 1}, {100, 2}}, 0},
        {"equal options merge", 3, {ts1, ts1, ts1}, 1, {{0, 3}}, 0},
        {"differing option bytes", 3, {ts1, ts2, ts2}, 2, {{0, 1}, {100, 2}}, 0},
        {"a sequence gap", 3, {plain, gap, plain}, 2, {{0, 1}, {200, 2}}, 0},
        {"another flow is held beside", 3, {plain, other, plain}, 2, {{0, 2}, {0, 1}}, 0},
        {"a shorter segment ends the merge", 3, {plain, shorter, plain}, 2, {{0, 2}, {160, 1}}, 0},
        {"a longer segment is not merged", 2, {shorter, longer}, 2, {{0, 1}, {60, 1}}, 0},
        {"IP ids not consecutive", 3, {plain, idjump, plain}, 2, {{0, 1}, {100, 2}}, 0},
        {"a bad checksum passes unmerged", 3, {plain, badsum, plain}, 3, {{100, 1}, {0, 1}, {200, 1}}, 0},
    };
    for (const run_case &c : cases) {
        gro_rig rig;
        // Sequence numbers and IP ids run per flow (source port).
        u32 seqs[2] = {5000, 5000};
        u16 ids[2] = {40, 40};
        for (int i = 0; i < c.nsegs; i++) {
            const seg &g = c.segs[i];
            u32 &seq = seqs[g.sport - 4000];
            u16 &id = ids[g.sport - 4000];
            seq += (u32)g.seq_skip;
            id = (u16)(id + g.id_skip);
            tcp_shape s;
            s.seq = seq;
            s.ack = 7000 + g.ack_add;
            s.flags = g.flags;
            s.window = g.window;
            s.optlen = g.optlen;
            s.tsval = g.tsval;
            s.sport = g.sport;
            s.ipid = id;
            s.payload = g.payload;
            s.bad_csum = g.bad_csum;
            struct sk_buff *skb = tcp_frame(s);
            if (!skb)
                break;
            rig.feed(skb);
            seq += (u32)g.payload;
            id++;
        }
        rig.flush_all();
        KT_EXPECT_EQ(t, rig.nout, c.nout);
        for (int i = 0; i < rig.nout && i < c.nout; i++) {
            struct sk_buff *skb = rig.out[i];
            u16 count = gro_rig::NAPI_GRO_CB_count(skb);
            if (count == 0)
                count = 1; // passed unmerged
            u32 off = tcp_seq_of(skb, 0) - 5000;
            if (off != c.out[i].seq_off || count != c.out[i].count)
                ktest_fail(t, __FILE__, __LINE__, "%s: packet %d: offset %u count %u, want %u and %u", c.name, i,
                           off, count, c.out[i].seq_off, c.out[i].count);
            else if (count > 1)
                check_merged_tcp(t, c.name, skb, 0, 5000 + off, count,
                                 (unsigned int)c.segs[0].payload, i == 0 ? c.merged_flags : 0);
        }
    }

    // A device that sums the whole frame: a sum that matches lets the
    // segments merge, one that does not passes each segment on unmerged.
    struct sum_case {
        const char *name;
        bool device_sum_wrong;
        int nout;
    };
    const sum_case sums[] = {
        {"device sums agree", false, 1},
        {"device sums disagree", true, 3},
    };
    for (const sum_case &c : sums) {
        gro_rig rig;
        for (int i = 0; i < 3; i++) {
            tcp_shape s;
            s.seq = 5000 + (u32)i * 100;
            s.ipid = (u16)(40 + i);
            struct sk_buff *skb = tcp_frame(s);
            if (!skb)
                break;
            skb->ip_summed = CHECKSUM_COMPLETE;
            skb->csum = csum_partial(skb->data + MAC, (int)(skb->len - MAC), 0);
            if (c.device_sum_wrong)
                skb->csum = csum_add(skb->csum, 0x100);
            rig.feed(skb);
        }
        rig.flush_all();
        if (rig.nout != c.nout)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d packets, want %d", c.name, rig.nout, c.nout);
        else if (c.nout == 1)
            check_merged_tcp(t, c.name, rig.out[0], 0, 5000, 3, 100, 0);
    }

    // CWR on the first segment of a merge marks the result for ECN.
    {
        gro_rig rig;
        for (int i = 0; i < 3; i++) {
            tcp_shape s;
            s.seq = 5000 + (u32)i * 100;
            s.ipid = (u16)(40 + i);
            s.flags = i == 0 ? F_ACK | F_CWR : F_ACK;
            struct sk_buff *skb = tcp_frame(s);
            if (skb)
                rig.feed(skb);
        }
        rig.flush_all();
        KT_EXPECT_EQ(t, rig.nout, 1);
        if (rig.nout == 1) {
            KT_EXPECT_EQ(t, gro_rig::NAPI_GRO_CB_count(rig.out[0]), 3);
            KT_EXPECT(t, skb_shinfo(rig.out[0])->gso_type & SKB_GSO_TCP_ECN);
        }
    }

    // A merge stops short of 64 KiB: 1400-byte segments, 46 fit.
    {
        gro_rig rig;
        for (int i = 0; i < 48; i++) {
            tcp_shape s;
            s.seq = 5000 + (u32)i * 1400;
            s.ipid = (u16)(40 + i);
            s.payload = 1400;
            struct sk_buff *skb = tcp_frame(s);
            if (skb)
                rig.feed(skb);
        }
        rig.flush_all();
        KT_EXPECT_EQ(t, rig.nout, 2);
        if (rig.nout == 2) {
            KT_EXPECT_EQ(t, gro_rig::NAPI_GRO_CB_count(rig.out[0]), 46);
            KT_EXPECT(t, rig.out[0]->len < 65536);
            check_merged_tcp(t, "64 KiB limit", rig.out[0], 0, 5000, 46, 1400, 0);
            KT_EXPECT_EQ(t, gro_rig::NAPI_GRO_CB_count(rig.out[1]), 2);
        }
    }
}

// GRE-encapsulated TCP: merged through the GRE callbacks into the inner
// IPv4 and TCP ones, with the flags and key deciding the flow.
void gre_receive_merging(ktest *t)
{
    struct gre_run {
        const char *name;
        __be16 flags;
        u32 keys[3];
        bool bad_gre_csum;
        int nout;
        u16 counts[3];
    };
    const gre_run cases[] = {
        {"plain GRE merges", 0, {0, 0, 0}, false, 1, {3}},
        {"equal keys merge", GRE_KEY, {7, 7, 7}, false, 1, {3}},
        {"a different key is another flow", GRE_KEY, {7, 8, 7}, false, 2, {2, 1}},
        {"checksum and equal keys merge", (__be16)(GRE_CSUM | GRE_KEY), {7, 7, 7}, false, 1, {3}},
        // Keys whose 16-bit halves sum alike give equal checksum words (the
        // inner packets of one length sum alike): only the key tells the
        // tunnels apart.
        {"checksum and different keys", (__be16)(GRE_CSUM | GRE_KEY), {0x00010002, 0x00020001, 0x00010002}, false,
         2, {2, 1}},
        {"a bad GRE checksum passes unmerged", GRE_CSUM, {0, 0, 0}, true, 3, {1, 1, 1}},
        {"sequence numbers are never merged", GRE_SEQ, {0, 0, 0}, false, 3, {1, 1, 1}},
    };
    for (const gre_run &c : cases) {
        gro_rig rig;
        // Each key is its own tunnel with its own inner stream.
        int sent[2] = {0, 0};
        for (int i = 0; i < 3; i++) {
            int &k = sent[c.keys[i] != c.keys[0]];
            tcp_shape s;
            s.seq = 5000 + (u32)k * 100;
            s.ipid = (u16)(40 + k);
            u8 *f = frame_buf();
            if (!f)
                break;
            unsigned int len = put_gre_frame(f, c.flags, c.keys[i], s, true, (u16)(900 + k));
            k++;
            if (c.bad_gre_csum)
                f[OUTER + 4] ^= 0x40;
            struct sk_buff *skb = frame_skb(f, len);
            kfree(f);
            if (!skb)
                break;
            skb->ip_summed = CHECKSUM_NONE;
            rig.feed(skb);
        }
        rig.flush_all();
        KT_EXPECT_EQ(t, rig.nout, c.nout);
        for (int i = 0; i < rig.nout && i < c.nout; i++) {
            struct sk_buff *skb = rig.out[i];
            u16 count = gro_rig::NAPI_GRO_CB_count(skb);
            if (count == 0)
                count = 1;
            if (count != c.counts[i]) {
                ktest_fail(t, __FILE__, __LINE__, "%s: packet %d: count %u, want %u", c.name, i, count,
                           c.counts[i]);
                continue;
            }
            if (count > 1) {
                unsigned int ghl = gre_hdr_len(c.flags);
                const struct iphdr *o = reinterpret_cast<const struct iphdr *>(skb->data);
                KT_EXPECT_EQ(t, ntohs(o->tot_len), skb->len);
                KT_EXPECT_EQ(t, ip_fast_csum(o, 5), 0);
                KT_EXPECT(t, skb->encapsulation);
                KT_EXPECT(t, skb_shinfo(skb)->gso_type & SKB_GSO_GRE);
                check_merged_tcp(t, c.name, skb, 20 + ghl, 5000, count, 100, 0);
            }
        }
    }
}

// ---- UDP tunnel ports

int tunnel_calls, newer_calls;
struct sk_buff **tunnel_gro_receive(struct sk_buff **, struct sk_buff *skb)
{
    tunnel_calls++;
    reinterpret_cast<napi_gro_cb *>(skb->cb)->flush = 1;
    return nullptr;
}
struct sk_buff **newer_gro_receive(struct sk_buff **, struct sk_buff *skb)
{
    newer_calls++;
    reinterpret_cast<napi_gro_cb *>(skb->cb)->flush = 1;
    return nullptr;
}

void udp_tunnel_ports(ktest *t)
{
    struct udp_offload uo = {};
    uo.port = htons(4789);
    uo.callbacks.gro_receive = tunnel_gro_receive;
    struct udp_offload stranger = {};
    stranger.port = htons(9);
    // A second claim on the same port: the newest wins while it lasts.
    struct udp_offload newer = {};
    newer.port = htons(4789);
    newer.callbacks.gro_receive = newer_gro_receive;

    // A UDP frame with a complete device sum, to `dport`.
    auto frame = [](u16 dport) {
        u8 f[MAC + 20 + 8 + 64];
        put_eth(f);
        u8 *uh = f + MAC + 20;
        *reinterpret_cast<__be16 *>(uh) = htons(1234);
        *reinterpret_cast<__be16 *>(uh + 2) = htons(dport);
        *reinterpret_cast<__be16 *>(uh + 4) = htons(8 + 64);
        *reinterpret_cast<__be16 *>(uh + 6) = 0;
        memset(uh + 8, 0x33, 64);
        put_ip(f + MAC, 20 + 8 + 64, 1, IPPROTO_UDP);
        struct sk_buff *skb = frame_skb(f, sizeof(f));
        if (skb) {
            skb->ip_summed = CHECKSUM_COMPLETE;
            skb->csum = csum_partial(f + MAC, 20 + 8 + 64, 0);
        }
        return skb;
    };

    struct step {
        const char *name;
        int action; // 0 feed, 1 add, 2 delete, 3 delete the unregistered, 4 add newer, 5 delete newer
        u16 dport;
        int calls_after;
        int newer_after;
    };
    const step steps[] = {
        {"no tunnel port: not offered", 0, 4789, 0, 0},
        {"claimed", 1, 0, 0, 0},
        {"to the claimed port", 0, 4789, 1, 0},
        {"to another port", 0, 4790, 1, 0},
        {"deleting a stranger changes nothing", 3, 0, 1, 0},
        {"still claimed", 0, 4789, 2, 0},
        {"claimed again", 4, 0, 2, 0},
        {"the newer claim answers", 0, 4789, 2, 1},
        {"the newer claim released", 5, 0, 2, 1},
        {"the older claim answers again", 0, 4789, 3, 1},
        {"released", 2, 0, 3, 1},
        {"after release", 0, 4789, 3, 1},
    };
    tunnel_calls = newer_calls = 0;
    for (const step &s : steps) {
        if (s.action == 1 || s.action == 4) {
            KT_EXPECT_EQ(t, udp_add_offload(s.action == 1 ? &uo : &newer), 0);
        } else if (s.action == 2 || s.action == 5) {
            udp_del_offload(s.action == 2 ? &uo : &newer);
            synchronize_rcu();
        } else if (s.action == 3) {
            udp_del_offload(&stranger);
        } else {
            gro_rig rig;
            struct sk_buff *skb = frame(s.dport);
            if (skb)
                rig.feed(skb);
            rig.flush_all();
            KT_EXPECT_EQ(t, rig.nout, 1);
        }
        if (tunnel_calls != s.calls_after || newer_calls != s.newer_after)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d and %d tunnel calls, want %d and %d", s.name, tunnel_calls,
                       newer_calls, s.calls_after, s.newer_after);
    }
}

// The records are in the table from start-up.
void registered_at_boot(ktest *t)
{
    rcu_read_lock();
    const struct net_offload *tcp = rcu_dereference(inet_offloads[IPPROTO_TCP]);
    const struct net_offload *udp = rcu_dereference(inet_offloads[IPPROTO_UDP]);
    const struct net_offload *gre = rcu_dereference(inet_offloads[IPPROTO_GRE]);
    KT_EXPECT(t, tcp && tcp->callbacks.gso_segment == tcp_gso_segment &&
                     tcp->callbacks.gro_complete == tcp4_gro_complete);
    KT_EXPECT(t, udp && udp->callbacks.gso_segment == udp4_ufo_fragment &&
                     udp->callbacks.gro_receive == udp_gro_receive);
    KT_EXPECT(t, gre && gre->callbacks.gro_receive == gre_gro_receive);
    KT_EXPECT(t, gro_find_receive_by_type(htons(ETH_P_IP)) != nullptr);
    rcu_read_unlock();
}

} // namespace

KTEST_SUITE(offload, KTEST_CASE(registered_at_boot), KTEST_CASE(tcp_segmentation),
            KTEST_CASE(tcp_segmentation_refusals), KTEST_CASE(udp_fragmentation), KTEST_CASE(udp_tunnel_segmentation),
            KTEST_CASE(gre_segmentation),
            KTEST_CASE(tcp_receive_merging), KTEST_CASE(gre_receive_merging), KTEST_CASE(udp_tunnel_ports));
