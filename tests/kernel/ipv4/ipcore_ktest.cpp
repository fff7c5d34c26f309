// IPv4 receive on the loopback device of the initial namespace: the order
// of the header checks and the counters each failure moves (a frame for
// another host moves none, a short or malformed header one header error,
// a bad checksum two counters, a short datagram only the truncation
// counter, an aggregate its ECN counter by segment count), and the
// protocol table's registration rules.  Packets are handed to ip_rcv
// directly, as the device layer does, with bottom halves held off.
#include <tovix/gfp.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/preempt.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/err.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/string.h>

namespace {

struct net *net0() { return &init_net; }

// A datagram of `len` bytes (header included) from 127.0.0.2 to 127.0.0.1
// with a good checksum; `hdr` adjusts the header before the checksum.
struct sk_buff *datagram(unsigned int len, unsigned int buflen, void (*hdr)(struct iphdr *) = nullptr)
{
    struct sk_buff *skb = alloc_skb(buflen + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = (u8 *)skb_put(skb, buflen);
    memset(p, 0xA5, buflen);
    skb_reset_network_header(skb);
    struct iphdr *iph = (struct iphdr *)p;
    if (buflen >= sizeof(struct iphdr)) {
        memset(iph, 0, sizeof(*iph));
        iph->version = 4;
        iph->ihl = 5;
        iph->tot_len = cpu_to_be16((u16)len);
        iph->ttl = 64;
        iph->protocol = 253;
        iph->saddr = cpu_to_be32(0x7F000002);
        iph->daddr = cpu_to_be32(0x7F000001);
        if (hdr)
            hdr(iph);
        ip_send_check(iph);
    }
    skb->dev = net0()->loopback_dev;
    skb->protocol = cpu_to_be16(0x0800);
    skb->pkt_type = PACKET_HOST;
    return skb;
}

// Attaches the output route to 127.0.0.1, as lo hands a packet up.
bool attach_local_route(struct sk_buff *skb)
{
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = cpu_to_be32(0x7F000001);
    struct rtable *rt = ip_route_output_key(net0(), &fl4);
    if (IS_ERR(rt))
        return false;
    skb_dst_set(skb, &rt->dst);
    return true;
}

int receive(struct sk_buff *skb)
{
    struct net_device *dev = net0()->loopback_dev;
    local_bh_disable();
    rcu_read_lock();
    int ret = ip_rcv(skb, dev, &ip_packet_type, dev);
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

// The IP counters this suite watches, read before and after a packet.
struct counters {
    u64 v[__IPSTATS_MIB_MAX];
    void read()
    {
        for (int i = 1; i < __IPSTATS_MIB_MAX; i++)
            v[i] = ip_stats_fold(net0(), i);
    }
};

struct hdr_case {
    const char *what;
    unsigned int tot_len;
    unsigned int buflen;
    void (*hdr)(struct iphdr *);
    u8 pkt_type;
    int hdr_errors, csum_errors, truncated, inpkts;
};

void ihl4(struct iphdr *iph) { iph->ihl = 4; }
void version6(struct iphdr *iph) { iph->version = 6; }
void ihl6(struct iphdr *iph) { iph->ihl = 6; }

void header_checks_table(ktest *t)
{
    const hdr_case cases[] = {
        {"frame for another host", 40, 40, nullptr, PACKET_OTHERHOST, 0, 0, 0, 0},
        {"19 bytes", 19, 19, nullptr, PACKET_HOST, 1, 0, 0, 1},
        {"IHL 4", 40, 40, ihl4, PACKET_HOST, 1, 0, 0, 1},
        {"version 6", 40, 40, version6, PACKET_HOST, 1, 0, 0, 1},
        {"IHL 6 in 20 bytes", 20, 20, ihl6, PACKET_HOST, 1, 0, 0, 1},
        {"total length past the buffer", 60, 40, nullptr, PACKET_HOST, 0, 0, 1, 1},
        {"total length below the header", 16, 40, nullptr, PACKET_HOST, 1, 0, 0, 1},
    };
    for (const hdr_case &c : cases) {
        struct sk_buff *skb = datagram(c.tot_len, c.buflen, c.hdr);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        skb->pkt_type = c.pkt_type;
        counters before, after;
        before.read();
        int ret = receive(skb);
        after.read();
        KT_EXPECT_EQ(t, ret, RX_RESULT_DROP);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INPKTS] - before.v[IPSTATS_MIB_INPKTS], c.inpkts);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INHDRERRORS] - before.v[IPSTATS_MIB_INHDRERRORS], c.hdr_errors);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_CSUMERRORS] - before.v[IPSTATS_MIB_CSUMERRORS], c.csum_errors);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INTRUNCATEDPKTS] - before.v[IPSTATS_MIB_INTRUNCATEDPKTS], c.truncated);
        if (c.pkt_type == PACKET_OTHERHOST)
            KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INOCTETS] - before.v[IPSTATS_MIB_INOCTETS], 0);
    }
}

// A bad checksum counts a checksum error and a header error; an aggregate
// standing for five segments moves its ECN counter by five, the packet
// counter by one.
void bad_checksum_and_ecn_by_segments(ktest *t)
{
    struct sk_buff *skb = datagram(40, 40, [](struct iphdr *iph) { iph->tos = 0x02; });
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    ip_hdr(skb)->check ^= 0x0101;
    skb_shinfo(skb)->gso_segs = 5;
    counters before, after;
    before.read();
    KT_EXPECT_EQ(t, receive(skb), RX_RESULT_DROP);
    after.read();
    KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INPKTS] - before.v[IPSTATS_MIB_INPKTS], 1);
    KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INOCTETS] - before.v[IPSTATS_MIB_INOCTETS], 40);
    KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_ECT0PKTS] - before.v[IPSTATS_MIB_ECT0PKTS], 5);
    KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_CSUMERRORS] - before.v[IPSTATS_MIB_CSUMERRORS], 1);
    KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INHDRERRORS] - before.v[IPSTATS_MIB_INHDRERRORS], 1);
}

int never_called(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 0;
}

const struct net_protocol proto_a = {nullptr, never_called, nullptr, 0, 1, 0};
const struct net_protocol proto_b = {nullptr, never_called, nullptr, 0, 1, 0};
const struct net_protocol proto_not_netns = {nullptr, never_called, nullptr, 0, 0, 0};

void protocol_table_rules(ktest *t)
{
    constexpr unsigned char slot = 252;
    KT_EXPECT(t, inet_protos[slot] == nullptr);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_not_netns, slot), -EINVAL);
    KT_EXPECT(t, inet_protos[slot] == nullptr);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_a, slot), 0);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_b, slot), -1);
    KT_EXPECT(t, inet_protos[slot] == &proto_a);
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_b, slot), -1);
    KT_EXPECT(t, inet_protos[slot] == &proto_a);
    KT_EXPECT_EQ(t, inet_del_protocol(&proto_a, slot), 0);
    KT_EXPECT(t, inet_protos[slot] == nullptr);
}

// Local delivery: padding past the total length is trimmed before the
// handler sees the payload, and a handler answering -n hands the packet
// to protocol n (decapsulation), which counts one delivery.
int seen_len = -1;
int seen_outer = 0;
int inner_handler(struct sk_buff *skb)
{
    seen_len = (int)skb->len;
    kfree_skb(skb);
    return 0;
}
int outer_handler(struct sk_buff *)
{
    seen_outer++;
    return -250;
}
const struct net_protocol proto_inner = {nullptr, inner_handler, nullptr, 0, 1, 0};
const struct net_protocol proto_outer = {nullptr, outer_handler, nullptr, 0, 1, 0};

void local_delivery_trims_and_redelivers(ktest *t)
{
    // Local routes to 127.0.0.1 exist once lo is up (the boot program
    // brings it up later; the suite runs before it).  As over lo, the
    // packet carries the route it was sent with: a loopback source is
    // martian on input.
    rtnl_lock();
    struct net_device *lo = net0()->loopback_dev;
    if (!(lo->flags & IFF_UP))
        KT_EXPECT_EQ(t, dev_open(lo), 0);
    rtnl_unlock();

    KT_EXPECT_EQ(t, inet_add_protocol(&proto_inner, 250), 0);
    KT_EXPECT_EQ(t, inet_add_protocol(&proto_outer, 251), 0);

    struct sk_buff *skb = datagram(40, 60, [](struct iphdr *iph) { iph->protocol = 250; });
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT(t, attach_local_route(skb));
        counters before, after;
        before.read();
        receive(skb);
        after.read();
        KT_EXPECT_EQ(t, seen_len, 20);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INDELIVERS] - before.v[IPSTATS_MIB_INDELIVERS], 1);
    }

    seen_len = -1;
    skb = datagram(48, 48, [](struct iphdr *iph) { iph->protocol = 251; });
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT(t, attach_local_route(skb));
        counters before, after;
        before.read();
        receive(skb);
        after.read();
        KT_EXPECT_EQ(t, seen_outer, 1);
        KT_EXPECT_EQ(t, seen_len, 28);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INDELIVERS] - before.v[IPSTATS_MIB_INDELIVERS], 1);
        KT_EXPECT_EQ(t, after.v[IPSTATS_MIB_INUNKNOWNPROTOS] - before.v[IPSTATS_MIB_INUNKNOWNPROTOS], 0);
    }

    inet_del_protocol(&proto_outer, 251);
    inet_del_protocol(&proto_inner, 250);
}

} // namespace

KTEST_SUITE(ipcore, KTEST_CASE(header_checks_table), KTEST_CASE(bad_checksum_and_ecn_by_segments),
            KTEST_CASE(protocol_table_rules), KTEST_CASE(local_delivery_trims_and_redelivers));
