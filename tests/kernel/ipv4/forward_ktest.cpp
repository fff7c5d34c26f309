// Forwarding between two test Ethernet devices: A (192.0.2.1/24) and B
// (198.51.100.1/24), forwarding on for "all" and both devices, permanent
// neighbour entries for the hosts the frames come from and go to.  IPv4
// frames handed to A's ring take the real path (NAPI, IPv4 receive, input
// routing, forwarding, output, the neighbour) and what leaves either
// device is read from its capture: the forwarded datagram with its TTL,
// checksum and link address, time exceeded, redirects, fragmentation
// needed and fragments, and the counters that follow each.
//
// Each case uses its own sending host, so that per-host ICMP rate limits
// never meet a second message; every case destroys its devices (and with
// them their routes and neighbour entries).
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/ktest.h>
#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/route.h>

#include "eth_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace ethfx;

namespace {

constexpr __be32 FAR_HOST = ip4(198, 51, 100, 20); // on B's link
constexpr mac FAR_MAC = host_mac(200);
constexpr unsigned int PROTO = 253; // an experimental protocol: nothing here handles it

// One's-complement sum of `len` bytes, folded and inverted: 0 for a
// region whose checksum field is right.
u16 csum_of(const u8 *p, unsigned int len)
{
    u32 s = 0;
    for (unsigned int i = 0; i + 1 < len; i += 2)
        s += (u32)(p[i] << 8 | p[i + 1]);
    if (len & 1)
        s += (u32)(p[len - 1] << 8);
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)~s;
}

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

struct datagram {
    __be32 saddr;
    __be32 daddr = FAR_HOST;
    u8 ttl = 64;
    bool df = false;
    unsigned int payload = 100;
    u16 id = 0x1234;
    u8 tos = 0;
    const u8 *eth_dst = nullptr; // none: A's own address
    unsigned int optlen = 0;     // header options, a multiple of 4
    u8 opts[12] = {};
};

struct counters {
    u64 forwarded, hdr_errors, addr_errors, frag_fails, frag_oks, frag_creates;
    unsigned long icmp_out, out_type[256];
};

void read_counters(counters *c)
{
    struct net *net = &init_net;
    c->forwarded = ip_stats_fold(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    c->hdr_errors = ip_stats_fold(net, IPSTATS_MIB_INHDRERRORS);
    c->addr_errors = ip_stats_fold(net, IPSTATS_MIB_INADDRERRORS);
    c->frag_fails = ip_stats_fold(net, IPSTATS_MIB_FRAGFAILS);
    c->frag_oks = ip_stats_fold(net, IPSTATS_MIB_FRAGOKS);
    c->frag_creates = ip_stats_fold(net, IPSTATS_MIB_FRAGCREATES);
    c->icmp_out = snmp_fold_field(net->mib.icmp_statistics, ICMP_MIB_OUTMSGS);
    for (int i = 0; i < 256; i++)
        c->out_type[i] = (unsigned long)atomic_long_read(&net->mib.icmpmsg_statistics->mibs[256 + i]);
}

struct fixture : ab_devices {
    int all_forwarding = 0;
    int all_send_redirects = 0;
    bool saved = false;

    bool setup(ktest *t, bool forwarding)
    {
        struct net *net = &init_net;
        all_forwarding = IPV4_DEVCONF_ALL(net, FORWARDING);
        all_send_redirects = IPV4_DEVCONF_ALL(net, SEND_REDIRECTS);
        saved = true;
        if (!open(t, true))
            return false;
        IPV4_DEVCONF_ALL(net, FORWARDING) = forwarding;
        IN_DEV_CONF_SET(in_dev_of(a), FORWARDING, forwarding);
        IN_DEV_CONF_SET(in_dev_of(b), FORWARDING, forwarding);
        rt_cache_flush(net);
        KT_EXPECT_EQ(t, put_neigh(b, FAR_HOST, FAR_MAC), 0);
        drain(a);
        drain(b);
        return true;
    }

    ~fixture()
    {
        close();
        if (saved) {
            IPV4_DEVCONF_ALL(&init_net, FORWARDING) = all_forwarding;
            IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = all_send_redirects;
        }
    }

    // A host on A's link that sends: `n` picks its address and MAC; its
    // neighbour entry lets the answers leave without resolution.
    __be32 sender(ktest *t, u8 n)
    {
        __be32 ip = ip4(192, 0, 2, n);
        KT_EXPECT_EQ(t, put_neigh(a, ip, host_mac(n)), 0);
        return ip;
    }

    // Hands `d` to A as sent by the host whose address ends in `n`.
    void send(ktest *t, u8 n, const datagram &d)
    {
        u8 *p;
        mac src = host_mac(n);
        const unsigned int hl = 20 + d.optlen;
        struct sk_buff *skb = eth_frame(a, d.eth_dst ? d.eth_dst : a->dev_addr, src.a, ETH_P_IP, hl + d.payload, &p);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        struct iphdr *iph = put_iphdr(p, {.ihl = hl / 4,
                                          .tos = d.tos,
                                          .tot_len = hl + d.payload,
                                          .id = d.id,
                                          .frag_off = (u16)(d.df ? IP_DF : 0),
                                          .ttl = d.ttl,
                                          .protocol = PROTO,
                                          .saddr = d.saddr,
                                          .daddr = d.daddr});
        memcpy(p + 20, d.opts, d.optlen);
        iph->check = htons(csum_of(p, hl));
        for (unsigned int i = 0; i < d.payload; i++)
            p[hl + i] = pattern(i);
        KT_EXPECT(t, receive(a, skb));
    }
};

// The forwarded form of `d` as it left `dev` for `to`: same addresses and
// payload, TTL one less, a header checksum that verifies; with the
// queueing priority its TOS gives, when `priority` is not negative; its
// options copied to `recorded` when given.
void expect_forwarded(ktest *t, struct net_device *dev, const mac &to, const datagram &d, int priority = -1,
                      u8 *recorded = nullptr)
{
    struct sk_buff *skb = next_sent(dev, ETH_P_IP);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    const u8 *f = skb->data;
    KT_EXPECT(t, !memcmp(f, to.a, ETH_ALEN));
    KT_EXPECT(t, !memcmp(f + ETH_ALEN, dev->dev_addr, ETH_ALEN));
    const unsigned int hl = 20 + d.optlen;
    KT_EXPECT_EQ(t, skb->len, ETH_HLEN + hl + d.payload);
    const auto *iph = (const struct iphdr *)(f + ETH_HLEN);
    KT_EXPECT_EQ(t, iph->ihl * 4u, hl);
    KT_EXPECT_EQ(t, iph->ttl, d.ttl - 1);
    KT_EXPECT_EQ(t, csum_of((const u8 *)iph, hl), 0);
    KT_EXPECT_EQ(t, iph->saddr, d.saddr);
    KT_EXPECT_EQ(t, iph->daddr, d.daddr);
    KT_EXPECT_EQ(t, ntohs(iph->tot_len), hl + d.payload);
    bool same = true;
    for (unsigned int i = 0; i < d.payload && ETH_HLEN + hl + i < skb->len; i++)
        same &= f[ETH_HLEN + hl + i] == pattern(i);
    KT_EXPECT(t, same);
    if (recorded && skb->len >= ETH_HLEN + hl)
        memcpy(recorded, f + ETH_HLEN + 20, d.optlen);
    if (priority >= 0)
        KT_EXPECT_EQ(t, skb->priority, (u32)priority);
    kfree_skb(skb);
}

// The ICMP error A sent back to the host `n` about `d`: from A's address,
// a checksum that verifies, and the offending header and 8 bytes quoted.
// Returns the ICMP header for the caller's further checks.
bool expect_icmp(ktest *t, struct net_device *a, u8 n, const datagram &d, u8 type, u8 code, struct icmphdr *out)
{
    struct sk_buff *skb = next_sent(a, ETH_P_IP);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return false;
    const u8 *f = skb->data;
    mac to = host_mac(n);
    KT_EXPECT(t, !memcmp(f, to.a, ETH_ALEN));
    KT_EXPECT(t, !memcmp(f + ETH_ALEN, a->dev_addr, ETH_ALEN));
    const auto *iph = (const struct iphdr *)(f + ETH_HLEN);
    bool ok = skb->len >= ETH_HLEN + 20 + 8 + 28;
    KT_EXPECT(t, ok);
    if (ok) {
        unsigned int ip_len = ntohs(iph->tot_len);
        KT_EXPECT_EQ(t, csum_of((const u8 *)iph, 20), 0);
        KT_EXPECT_EQ(t, iph->protocol, 1);
        KT_EXPECT_EQ(t, iph->saddr, A_ADDR);
        KT_EXPECT_EQ(t, iph->daddr, d.saddr);
        const u8 *icmp = (const u8 *)iph + 20;
        KT_EXPECT_EQ(t, csum_of(icmp, ip_len - 20), 0);
        memcpy(out, icmp, sizeof(*out));
        KT_EXPECT_EQ(t, out->type, type);
        KT_EXPECT_EQ(t, out->code, code);
        const auto *quoted = (const struct iphdr *)(icmp + 8);
        KT_EXPECT_EQ(t, quoted->saddr, d.saddr);
        KT_EXPECT_EQ(t, quoted->daddr, d.daddr);
        KT_EXPECT_EQ(t, quoted->id, htons(d.id));
        KT_EXPECT_EQ(t, icmp[8 + 20], pattern(0));
    }
    kfree_skb(skb);
    return ok;
}

// A datagram for a host on B's link leaves B for that host's address with
// TTL one less and a checksum that still verifies; a TTL of 2 leaves as 1.
// TOS sets the queueing priority (low delay: interactive).  Nothing goes
// back out of A; each one counts as forwarded.
void forwards_between_devices(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    datagram d;
    d.saddr = f.sender(t, 10);
    counters before, after;
    read_counters(&before);
    f.send(t, 10, d);
    expect_forwarded(t, f.b, FAR_MAC, d);
    d.ttl = 2;
    d.id++;
    d.payload = 1000;
    d.tos = 0x10;
    f.send(t, 10, d);
    expect_forwarded(t, f.b, FAR_MAC, d, 6);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 2u);
    KT_EXPECT_EQ(t, after.icmp_out - before.icmp_out, 0u);
    KT_EXPECT_EQ(t, sent_count(f.a), 0u);
}

// TTL 1 or 0 cannot be forwarded: time exceeded in transit goes back out
// of A to the sender, nothing out of B; header errors and the ICMP out
// counters rise.
void ttl_expiry_draws_time_exceeded(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    const u8 ttls[] = {1, 0};
    u8 n = 20;
    for (u8 ttl : ttls) {
        datagram d;
        d.saddr = f.sender(t, n);
        d.ttl = ttl;
        counters before, after;
        read_counters(&before);
        f.send(t, n, d);
        struct icmphdr h;
        expect_icmp(t, f.a, n, d, ICMP_TIME_EXCEEDED, 0, &h);
        read_counters(&after);
        KT_EXPECT_EQ(t, after.hdr_errors - before.hdr_errors, 1u);
        KT_EXPECT_EQ(t, after.icmp_out - before.icmp_out, 1u);
        KT_EXPECT_EQ(t, after.out_type[ICMP_TIME_EXCEEDED] - before.out_type[ICMP_TIME_EXCEEDED], 1u);
        KT_EXPECT_EQ(t, after.forwarded, before.forwarded);
        n++;
    }
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
}

int route_ioctl(unsigned int cmd, __be32 dst, int prefix, __be32 gw)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));
    set_sin(&rt.rt_dst, dst);
    set_sin(&rt.rt_genmask, inet_make_mask(prefix));
    set_sin(&rt.rt_gateway, gw);
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    return from_user_space([&] { return ip_rt_ioctl(&init_net, cmd, &rt); });
}

// A datagram that leaves by the link it came in on, from a sender on that
// link, is forwarded there and the sender is told of the better first
// hop with a host redirect: the gateway of the route, or the destination
// itself when it is on the link.  With send_redirects off (all and the
// device) it is only forwarded.
void same_link_draws_redirect(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    const __be32 gw = ip4(192, 0, 2, 254);
    const mac gw_mac = host_mac(254);
    const __be32 neighbour = ip4(192, 0, 2, 30);
    const mac neighbour_mac = host_mac(30);
    KT_EXPECT_EQ(t, put_neigh(f.a, gw, gw_mac), 0);
    KT_EXPECT_EQ(t, put_neigh(f.a, neighbour, neighbour_mac), 0);
    KT_EXPECT_EQ(t, route_ioctl(SIOCADDRT, ip4(203, 0, 113, 0), 24, gw), 0);
    struct {
        bool redirects;
        __be32 daddr;
        __be32 better;
        const mac *next;
    } rows[] = {
        {true, ip4(203, 0, 113, 5), gw, &gw_mac},
        {true, neighbour, neighbour, &neighbour_mac},
        {false, ip4(203, 0, 113, 6), gw, &gw_mac},
        {false, neighbour, neighbour, &neighbour_mac},
    };
    u8 n = 40;
    for (auto &r : rows) {
        IPV4_DEVCONF_ALL(&init_net, SEND_REDIRECTS) = r.redirects;
        IN_DEV_CONF_SET(in_dev_of(f.a), SEND_REDIRECTS, r.redirects);
        datagram d;
        d.saddr = f.sender(t, n);
        d.daddr = r.daddr;
        counters before, after;
        read_counters(&before);
        f.send(t, n, d);
        // The redirect (when sent) goes first, then the datagram, both out
        // of A.
        if (r.redirects) {
            struct icmphdr h;
            if (expect_icmp(t, f.a, n, d, ICMP_REDIRECT, ICMP_REDIR_HOST, &h))
                KT_EXPECT_EQ(t, h.un.gateway, r.better);
        }
        expect_forwarded(t, f.a, *r.next, d);
        read_counters(&after);
        KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
        KT_EXPECT_EQ(t, after.out_type[ICMP_REDIRECT] - before.out_type[ICMP_REDIRECT], r.redirects ? 1u : 0u);
        KT_EXPECT_EQ(t, sent_count(f.a), 0u);
        n++;
    }
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
    KT_EXPECT_EQ(t, route_ioctl(SIOCDELRT, ip4(203, 0, 113, 0), 24, gw), 0);
}

// B's MTU lowered to 1000: a 1400-byte datagram with DF draws
// fragmentation needed carrying 1000 and is not forwarded; without DF it
// leaves B in fragments that together carry it whole.
void mtu_fragmentation_needed_and_fragments(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    rtnl_lock();
    int err = dev_set_mtu(f.b, 1000);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);

    datagram d;
    d.saddr = f.sender(t, 50);
    d.payload = 1380;
    d.df = true;
    counters before, after;
    read_counters(&before);
    f.send(t, 50, d);
    struct icmphdr h;
    if (expect_icmp(t, f.a, 50, d, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, &h))
        KT_EXPECT_EQ(t, ntohs(h.un.frag.mtu), 1000);
    read_counters(&after);
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
    KT_EXPECT_EQ(t, after.frag_fails - before.frag_fails, 1u);
    KT_EXPECT_EQ(t, after.out_type[ICMP_DEST_UNREACH] - before.out_type[ICMP_DEST_UNREACH], 1u);
    KT_EXPECT_EQ(t, after.forwarded, before.forwarded);

    d.df = false;
    d.id++;
    read_counters(&before);
    f.send(t, 50, d);
    static u8 whole[1380];
    memset(whole, 0, sizeof(whole));
    unsigned int covered = 0, frames = 0;
    bool last_seen = false;
    while (!last_seen && frames < 4) {
        struct sk_buff *skb = next_sent(f.b, ETH_P_IP);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        frames++;
        KT_EXPECT(t, !memcmp(skb->data, FAR_MAC.a, ETH_ALEN));
        const auto *iph = (const struct iphdr *)(skb->data + ETH_HLEN);
        unsigned int len = ntohs(iph->tot_len);
        u16 frag = ntohs(iph->frag_off);
        unsigned int offset = (frag & IP_OFFSET) * 8u;
        KT_EXPECT(t, len <= 1000);
        KT_EXPECT_EQ(t, csum_of((const u8 *)iph, 20), 0);
        KT_EXPECT_EQ(t, iph->ttl, 63);
        KT_EXPECT_EQ(t, iph->id, htons(d.id));
        last_seen = !(frag & IP_MF);
        if (!last_seen)
            KT_EXPECT_EQ(t, (len - 20) % 8, 0u);
        if (offset + len - 20 <= sizeof(whole) && skb->len >= ETH_HLEN + len) {
            memcpy(whole + offset, skb->data + ETH_HLEN + 20, len - 20);
            covered += len - 20;
        }
        kfree_skb(skb);
    }
    KT_EXPECT(t, last_seen);
    KT_EXPECT_EQ(t, frames, 2u);
    KT_EXPECT_EQ(t, covered, 1380u);
    bool same = true;
    for (unsigned int i = 0; i < sizeof(whole); i++)
        same &= whole[i] == pattern(i);
    KT_EXPECT(t, same);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
    KT_EXPECT_EQ(t, after.frag_oks - before.frag_oks, 1u);
    KT_EXPECT_EQ(t, after.frag_creates - before.frag_creates, 2u);
    KT_EXPECT_EQ(t, sent_count(f.a), 0u);
}

// A next hop on B that never answers: B broadcasts its requests (from
// B's own address, the datagram's source not being ours), the entry
// fails after the broadcast budget and the queued datagram is reported
// to its sender as host unreachable, out of A.
void unresolved_next_hop_draws_host_unreachable(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    // Probes as fast as the engine allows.
    NEIGH_VAR_SET(in_dev_of(f.b)->arp_parms, RETRANS_TIME, 1);
    datagram d;
    d.saddr = f.sender(t, 70);
    d.daddr = ip4(198, 51, 100, 77);
    counters before, after;
    read_counters(&before);
    f.send(t, 70, d);
    for (int i = 0; i < 3; i++) {
        struct sk_buff *skb = next_sent(f.b, ETH_P_ARP);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        const u8 *a = skb->data + ETH_HLEN;
        KT_EXPECT(t, !memcmp(skb->data, BCAST, ETH_ALEN));
        KT_EXPECT_EQ(t, a[7], 1); // request
        __be32 sip, tip;
        memcpy(&sip, a + 14, 4);
        memcpy(&tip, a + 24, 4);
        KT_EXPECT_EQ(t, sip, B_ADDR);
        KT_EXPECT_EQ(t, tip, d.daddr);
        kfree_skb(skb);
    }
    struct icmphdr h;
    expect_icmp(t, f.a, 70, d, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, &h);
    KT_EXPECT_EQ(t, neigh_state(f.b, d.daddr), NUD_FAILED);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
    KT_EXPECT_EQ(t, after.out_type[ICMP_DEST_UNREACH] - before.out_type[ICMP_DEST_UNREACH], 1u);
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
}

// Forwarding on and no route for the destination: network unreachable
// goes back out of A, counted as a datagram without a route.
void no_route_draws_net_unreachable(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    datagram d;
    d.saddr = f.sender(t, 80);
    d.daddr = ip4(203, 0, 113, 80);
    counters before, after;
    read_counters(&before);
    u64 no_routes = ip_stats_fold(&init_net, IPSTATS_MIB_INNOROUTES);
    f.send(t, 80, d);
    struct icmphdr h;
    expect_icmp(t, f.a, 80, d, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, &h);
    read_counters(&after);
    KT_EXPECT_EQ(t, ip_stats_fold(&init_net, IPSTATS_MIB_INNOROUTES) - no_routes, 1u);
    KT_EXPECT_EQ(t, after.forwarded, before.forwarded);
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
}

// Only a unicast datagram sent to A's own link address is forwarded: not
// one for another station's address, not one that came as a link
// broadcast, not a directed or limited broadcast (those are delivered
// here).
void only_unicast_for_this_host_is_forwarded(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    const u8 elsewhere[ETH_ALEN] = {0x02, 0x00, 0x5e, 0x10, 0x01, 0x02};
    struct {
        const u8 *eth_dst;
        __be32 daddr;
    } rows[] = {
        {elsewhere, FAR_HOST},
        {BCAST, FAR_HOST},
        {nullptr, ip4(198, 51, 100, 255)},
        {nullptr, ip4(255, 255, 255, 255)},
    };
    u8 n = 90;
    for (auto &r : rows) {
        datagram d;
        d.saddr = f.sender(t, n);
        d.daddr = r.daddr;
        d.eth_dst = r.eth_dst;
        counters before, after;
        read_counters(&before);
        f.send(t, n, d);
        read_counters(&after);
        if (after.forwarded != before.forwarded || sent_count(f.b))
            ktest_fail(t, __FILE__, __LINE__, "row %u forwarded", n - 90u);
        n++;
    }
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
}

// A record-route option on a forwarded datagram gets the address of the
// device it leaves by in its next free slot, the pointer moves on and
// the header checksum covers the change.
void record_route_records_the_outgoing_address(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    datagram d;
    d.saddr = f.sender(t, 85);
    d.optlen = 12;
    const u8 rr[12] = {7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}; // two slots, then end of list
    memcpy(d.opts, rr, sizeof(rr));
    f.send(t, 85, d);
    u8 got[12] = {};
    expect_forwarded(t, f.b, FAR_MAC, d, -1, got);
    KT_EXPECT_EQ(t, got[0], 7);
    KT_EXPECT_EQ(t, got[1], 11);
    KT_EXPECT_EQ(t, got[2], 8);
    __be32 slot1, slot2;
    memcpy(&slot1, got + 3, 4);
    memcpy(&slot2, got + 7, 4);
    KT_EXPECT_EQ(t, slot1, B_ADDR);
    KT_EXPECT_EQ(t, slot2, 0u);
}

// A tap on A that keeps what A receives (it shares the buffer the stack
// is given).
struct rx_tap {
    struct packet_type pt;
    struct sk_buff_head frames;
};

int rx_tap_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
    rx_tap *tap = container_of(pt, rx_tap, pt);
    if (skb->pkt_type != PKT_TYPE_OUTGOING && skb->protocol == htons(ETH_P_IP))
        skb_queue_tail(&tap->frames, skb);
    else
        kfree_skb(skb);
    return 0;
}

// Forwarding rewrites the header of its own copy: a tap that holds the
// received buffer still sees the datagram as it arrived.
void forwarding_leaves_shared_buffers_alone(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    static rx_tap tap;
    memset(&tap, 0, sizeof(tap));
    skb_queue_head_init(&tap.frames);
    tap.pt.type = htons(ETH_P_ALL);
    tap.pt.dev = f.a;
    tap.pt.func = rx_tap_rcv;
    dev_add_pack(&tap.pt);
    datagram d;
    d.saddr = f.sender(t, 87);
    f.send(t, 87, d);
    expect_forwarded(t, f.b, FAR_MAC, d);
    dev_remove_pack(&tap.pt);
    struct sk_buff *seen = skb_dequeue(&tap.frames);
    KT_EXPECT(t, seen != nullptr);
    if (seen) {
        const auto *iph = (const struct iphdr *)seen->data;
        KT_EXPECT_EQ(t, iph->ttl, d.ttl);
        KT_EXPECT_EQ(t, csum_of(seen->data, 20), 0);
        kfree_skb(seen);
    }
    skb_queue_purge(&tap.frames);
}

// Forwarding off: the datagram goes nowhere, draws no ICMP and counts as
// an address error on input.
void forwarding_off_drops(ktest *t)
{
    fixture f;
    if (!f.setup(t, false))
        return;
    datagram d;
    d.saddr = f.sender(t, 60);
    counters before, after;
    read_counters(&before);
    f.send(t, 60, d);
    read_counters(&after);
    KT_EXPECT_EQ(t, sent_count(f.b), 0u);
    KT_EXPECT_EQ(t, sent_count(f.a), 0u);
    KT_EXPECT_EQ(t, after.forwarded, before.forwarded);
    KT_EXPECT_EQ(t, after.addr_errors - before.addr_errors, 1u);
    KT_EXPECT_EQ(t, after.icmp_out, before.icmp_out);
}

} // namespace

KTEST_SUITE(ipfwd, KTEST_CASE(forwards_between_devices), KTEST_CASE(ttl_expiry_draws_time_exceeded),
            KTEST_CASE(same_link_draws_redirect), KTEST_CASE(mtu_fragmentation_needed_and_fragments),
            KTEST_CASE(unresolved_next_hop_draws_host_unreachable), KTEST_CASE(no_route_draws_net_unreachable),
            KTEST_CASE(only_unicast_for_this_host_is_forwarded),
            KTEST_CASE(record_route_records_the_outgoing_address),
            KTEST_CASE(forwarding_leaves_shared_buffers_alone),             KTEST_CASE(forwarding_off_drops));
