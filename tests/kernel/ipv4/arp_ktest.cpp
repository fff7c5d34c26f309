// ARP on the wire: frames handed to a test Ethernet device carrying IPv4
// addresses go through the real receive path (NAPI, the packet-type
// handler, the ARP rules); what the stack answers is read from the
// device's capture of transmitted frames.  Requests for our addresses and
// their learning, resolution of a queued packet, unsolicited frames under
// arp_accept and the lock time, proxy ARP with its delay queue,
// gratuitous announcements and malformed frames.
//
// Every case builds its devices and destroys them at its end, which also
// takes their neighbour entries and proxy queue with them.
#include <tovix/arp.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/ip.h>

#include "eth_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace ethfx;

namespace {

// One ARP packet as a host on the link would send it.
struct arp_msg {
    u16 op = ARPOP_REQUEST;
    mac sha = host_mac(1);
    __be32 sip = 0;
    mac tha = {};
    __be32 tip = 0;
    const u8 *eth_dst = BCAST; // nullptr: the receiving device's address
    u16 hrd = ARPHRD_ETHER;
    u16 pro = ETH_P_IP;
    u8 hln = ETH_ALEN;
    u8 pln = 4;
    unsigned int len = 28; // bytes of ARP after the Ethernet header
    bool exact = false;    // no padding to the Ethernet minimum
};

struct sk_buff *arp_frame(struct net_device *dev, const arp_msg &m)
{
    u8 body[28];
    body[0] = (u8)(m.hrd >> 8);
    body[1] = (u8)m.hrd;
    body[2] = (u8)(m.pro >> 8);
    body[3] = (u8)m.pro;
    body[4] = m.hln;
    body[5] = m.pln;
    body[6] = (u8)(m.op >> 8);
    body[7] = (u8)m.op;
    memcpy(body + 8, m.sha.a, ETH_ALEN);
    memcpy(body + 14, &m.sip, 4);
    memcpy(body + 18, m.tha.a, ETH_ALEN);
    memcpy(body + 24, &m.tip, 4);
    u8 *p;
    struct sk_buff *skb =
        eth_frame(dev, m.eth_dst ? m.eth_dst : dev->dev_addr, m.sha.a, ETH_P_ARP, m.len, &p, m.exact);
    if (skb)
        memcpy(p, body, m.len < sizeof(body) ? m.len : sizeof(body));
    return skb;
}

bool hear(ktest *t, struct net_device *dev, const arp_msg &m)
{
    struct sk_buff *skb = arp_frame(dev, m);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return false;
    bool done = receive(dev, skb);
    KT_EXPECT(t, done);
    return done;
}

// `dev` hears host `ip` (at host_mac(n)) ask for `tip`: the host is then
// known (STALE) and whatever `dev` answered is dropped.  The request.
arp_msg learn_host(ktest *t, struct net_device *dev, __be32 ip, u8 n, __be32 tip)
{
    arp_msg ask;
    ask.sha = host_mac(n);
    ask.sip = ip;
    ask.tip = tip;
    hear(t, dev, ask);
    KT_EXPECT_EQ(t, neigh_state(dev, ip), NUD_STALE);
    drain(dev);
    return ask;
}

// A transmitted ARP frame, taken apart.
struct arp_view {
    unsigned int len; // bytes after the Ethernet header
    u8 eth_dst[ETH_ALEN], eth_src[ETH_ALEN];
    u16 hrd, pro, op;
    u8 hln, pln;
    u8 sha[ETH_ALEN], tha[ETH_ALEN];
    __be32 sip, tip;
};

bool parse(struct sk_buff *skb, arp_view *v)
{
    if (!skb || skb->len < ETH_HLEN + 28)
        return false;
    const u8 *f = skb->data;
    v->len = skb->len - ETH_HLEN;
    memcpy(v->eth_dst, f, ETH_ALEN);
    memcpy(v->eth_src, f + 6, ETH_ALEN);
    const u8 *a = f + ETH_HLEN;
    v->hrd = (u16)(a[0] << 8 | a[1]);
    v->pro = (u16)(a[2] << 8 | a[3]);
    v->hln = a[4];
    v->pln = a[5];
    v->op = (u16)(a[6] << 8 | a[7]);
    memcpy(v->sha, a + 8, ETH_ALEN);
    memcpy(&v->sip, a + 14, 4);
    memcpy(v->tha, a + 18, ETH_ALEN);
    memcpy(&v->tip, a + 24, 4);
    return true;
}

// Waits for the next ARP frame `dev` sends.
bool next_arp(ktest *t, struct net_device *dev, arp_view *v)
{
    struct sk_buff *skb = next_sent(dev, ETH_P_ARP);
    bool ok = parse(skb, v);
    KT_EXPECT(t, ok);
    kfree_skb(skb);
    return ok;
}

// The ARP frames sent so far (the capture is emptied).
unsigned int arp_sent(struct net_device *dev)
{
    unsigned int n = 0;
    struct sk_buff *skb;
    while ((skb = testeth_sent(dev)) != nullptr) {
        n += skb->len >= ETH_HLEN && skb->data[12] == 0x08 && skb->data[13] == 0x06;
        kfree_skb(skb);
    }
    return n;
}

// A reply from `dev` telling the requester `m` that `ip` is at `ha`.
void expect_reply(ktest *t, struct net_device *dev, const arp_msg &m, __be32 ip, const u8 *ha)
{
    arp_view v;
    if (!next_arp(t, dev, &v))
        return;
    KT_EXPECT_EQ(t, v.len, 28u);
    KT_EXPECT(t, !memcmp(v.eth_dst, m.sha.a, ETH_ALEN));
    KT_EXPECT(t, !memcmp(v.eth_src, dev->dev_addr, ETH_ALEN));
    KT_EXPECT_EQ(t, v.hrd, ARPHRD_ETHER);
    KT_EXPECT_EQ(t, v.pro, ETH_P_IP);
    KT_EXPECT_EQ(t, v.hln, ETH_ALEN);
    KT_EXPECT_EQ(t, v.pln, 4);
    KT_EXPECT_EQ(t, v.op, ARPOP_REPLY);
    KT_EXPECT(t, !memcmp(v.sha, ha, ETH_ALEN));
    KT_EXPECT_EQ(t, v.sip, ip);
    KT_EXPECT(t, !memcmp(v.tha, m.sha.a, ETH_ALEN));
    KT_EXPECT_EQ(t, v.tip, m.sip);
}

// A datagram of this host to `daddr` (from `saddr`, or the address the
// route picks; out of `dev` by name when `bind`), sent through its output
// route
// (which must leave by `dev`) and the neighbour behind it.
void send_local(ktest *t, struct net_device *dev, __be32 daddr, u16 id, __be32 saddr = 0, bool bind = false)
{
    struct flowi4 fl4 = {};
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    if (bind)
        fl4.flowi4_oif = dev->ifindex;
    struct rtable *rt = ip_route_output_key(&init_net, &fl4);
    KT_EXPECT(t, !IS_ERR(rt));
    if (IS_ERR(rt))
        return;
    KT_EXPECT(t, rt->dst.dev == dev);
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb) {
        ip_rt_put(rt);
        return;
    }
    skb_reserve(skb, 128);
    skb_reset_network_header(skb);
    u8 *p = (u8 *)skb_put(skb, sizeof(struct iphdr) + 32);
    memset(p, 0, sizeof(struct iphdr) + 32);
    // The output path fills in the length and the checksum.
    put_iphdr(p, {.tot_len = 0, .id = id, .protocol = 253, .saddr = fl4.saddr, .daddr = daddr});
    skb->protocol = htons(ETH_P_IP);
    skb_dst_set(skb, &rt->dst);
    KT_EXPECT_EQ(t, ip_local_out(skb), 0);
}

// Lets the clock move past the last update, for rules that compare with
// it ("more than the lock time ago").
void let_a_tick_pass()
{
    unsigned long start = jiffies;
    wait_for([&] { return time_after(jiffies, start + 1); });
}

struct fixture : ab_devices {
    bool setup(ktest *t, bool two = false) { return open(t, two); }
    struct in_device *ia() { return in_dev_of(a); }
};

// A request for our address is answered with our hardware address in a
// 28-byte reply and the requester is learned (STALE: heard, not
// confirmed).  A duplicate-address probe (sender 0.0.0.0) is answered
// but teaches nothing; a request for another host teaches nothing either.
void request_for_our_address(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    arp_msg m;
    m.sha = host_mac(10);
    m.sip = ip4(192, 0, 2, 10);
    m.tip = A_ADDR;
    KT_EXPECT_EQ(t, neigh_state(f.a, m.sip), NUD_NONE);
    hear(t, f.a, m);
    expect_reply(t, f.a, m, A_ADDR, f.a->dev_addr);
    u8 ha[ETH_ALEN];
    KT_EXPECT_EQ(t, neigh_state(f.a, m.sip, ha), NUD_STALE);
    KT_EXPECT(t, !memcmp(ha, m.sha.a, ETH_ALEN));

    // Asked again by unicast: the same answer.
    m.eth_dst = nullptr;
    hear(t, f.a, m);
    expect_reply(t, f.a, m, A_ADDR, f.a->dev_addr);

    arp_msg probe;
    probe.sha = host_mac(11);
    probe.sip = 0;
    probe.tip = A_ADDR;
    hear(t, f.a, probe);
    expect_reply(t, f.a, probe, A_ADDR, f.a->dev_addr);
    KT_EXPECT_EQ(t, neigh_state(f.a, 0), NUD_NONE);

    arp_msg other;
    other.sha = host_mac(12);
    other.sip = ip4(192, 0, 2, 12);
    other.tip = ip4(192, 0, 2, 77);
    hear(t, f.a, other);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
    KT_EXPECT_EQ(t, neigh_state(f.a, other.sip), NUD_NONE);
}

// arp_ignore decides which local addresses a device answers for: its own
// or any (0), only its own (1), its own from a sender in that subnet (2),
// any of global scope (3), none (8).  The larger of "all" and the device
// value counts; here the device's is set.
void arp_ignore_levels(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    const __be32 on_link = ip4(192, 0, 2, 20);
    const __be32 off_link = ip4(203, 0, 113, 9);
    struct {
        int level;
        __be32 tip, sip;
        bool answered;
    } rows[] = {
        {0, A_ADDR, on_link, true},   {0, B_ADDR, on_link, true},   {0, A_ADDR, off_link, true},
        {1, A_ADDR, on_link, true},   {1, B_ADDR, on_link, false},  {1, A_ADDR, off_link, true},
        {2, A_ADDR, on_link, true},   {2, B_ADDR, on_link, false},  {2, A_ADDR, off_link, false},
        {3, A_ADDR, on_link, true},   {3, B_ADDR, on_link, true},   {8, A_ADDR, on_link, false},
    };
    struct in_device *ia = f.ia();
    u8 n = 30;
    for (auto &r : rows) {
        IN_DEV_CONF_SET(ia, ARP_IGNORE, r.level);
        arp_msg m;
        m.sha = host_mac(n++);
        m.sip = r.sip;
        m.tip = r.tip;
        hear(t, f.a, m);
        if (r.answered) {
            expect_reply(t, f.a, m, r.tip, f.a->dev_addr);
        } else {
            unsigned int sent = arp_sent(f.a);
            if (sent)
                ktest_fail(t, __FILE__, __LINE__, "level %d answered for %pI4 from %pI4", r.level, &r.tip, &r.sip);
        }
    }
}

// A datagram to an unknown neighbour waits while a broadcast request goes
// out; the reply makes the entry REACHABLE and sends the datagram to the
// address it named.
void reply_resolves_queued_packet(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    const __be32 peer = ip4(192, 0, 2, 20);
    send_local(t, f.a, peer, 0x4242);

    arp_view v;
    if (next_arp(t, f.a, &v)) {
        KT_EXPECT(t, !memcmp(v.eth_dst, BCAST, ETH_ALEN));
        KT_EXPECT_EQ(t, v.op, ARPOP_REQUEST);
        KT_EXPECT(t, !memcmp(v.sha, f.a->dev_addr, ETH_ALEN));
        KT_EXPECT_EQ(t, v.sip, A_ADDR);
        const u8 zero[ETH_ALEN] = {};
        KT_EXPECT(t, !memcmp(v.tha, zero, ETH_ALEN));
        KT_EXPECT_EQ(t, v.tip, peer);
    }
    KT_EXPECT_EQ(t, neigh_state(f.a, peer), NUD_INCOMPLETE);

    arp_msg r;
    r.op = ARPOP_REPLY;
    r.sha = host_mac(20);
    r.sip = peer;
    memcpy(r.tha.a, f.a->dev_addr, ETH_ALEN);
    r.tip = A_ADDR;
    r.eth_dst = nullptr;
    hear(t, f.a, r);
    u8 ha[ETH_ALEN];
    KT_EXPECT_EQ(t, neigh_state(f.a, peer, ha), NUD_REACHABLE);
    KT_EXPECT(t, !memcmp(ha, r.sha.a, ETH_ALEN));
    struct sk_buff *out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out != nullptr);
    if (out) {
        KT_EXPECT(t, !memcmp(out->data, r.sha.a, ETH_ALEN));
        KT_EXPECT(t, !memcmp(out->data + ETH_ALEN, f.a->dev_addr, ETH_ALEN));
        const auto *sent = (const struct iphdr *)(out->data + ETH_HLEN);
        KT_EXPECT_EQ(t, sent->daddr, peer);
        KT_EXPECT_EQ(t, sent->id, htons(0x4242));
        kfree_skb(out);
    }
}

// A STALE entry still carries traffic: the first datagram leaves at once
// for the address it has and the entry waits in DELAY; unconfirmed after
// the delay it turns PROBE and asks the host itself (a unicast request);
// the reply makes it REACHABLE.
void stale_entry_probes_by_unicast(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    struct in_device *ia = f.ia();
    const __be32 peer = ip4(192, 0, 2, 90);
    arp_msg ask = learn_host(t, f.a, peer, 90, A_ADDR);

    // The delay ends at the next tick; a second probe would take 1000 s.
    NEIGH_VAR_SET(ia->arp_parms, DELAY_PROBE_TIME, 1);
    NEIGH_VAR_SET(ia->arp_parms, RETRANS_TIME, 1000 * HZ);
    send_local(t, f.a, peer, 0x5151);
    struct sk_buff *out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out != nullptr);
    if (out) {
        KT_EXPECT(t, !memcmp(out->data, ask.sha.a, ETH_ALEN));
        kfree_skb(out);
    }
    arp_view v;
    if (next_arp(t, f.a, &v)) {
        KT_EXPECT(t, !memcmp(v.eth_dst, ask.sha.a, ETH_ALEN));
        KT_EXPECT_EQ(t, v.op, ARPOP_REQUEST);
        KT_EXPECT(t, !memcmp(v.sha, f.a->dev_addr, ETH_ALEN));
        KT_EXPECT_EQ(t, v.sip, A_ADDR);
        KT_EXPECT_EQ(t, v.tip, peer);
    }
    KT_EXPECT_EQ(t, neigh_state(f.a, peer), NUD_PROBE);

    arp_msg r;
    r.op = ARPOP_REPLY;
    r.sha = ask.sha;
    r.sip = peer;
    memcpy(r.tha.a, f.a->dev_addr, ETH_ALEN);
    r.tip = A_ADDR;
    r.eth_dst = nullptr;
    hear(t, f.a, r);
    KT_EXPECT_EQ(t, neigh_state(f.a, peer), NUD_REACHABLE);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// The source address of a request for a queued datagram, by arp_announce
// on the device it leaves: the datagram's own local source (0), only if
// it lies in a subnet of the device with the target (1), never (2); the
// device's own address otherwise.
void arp_announce_levels(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    struct {
        int level;
        __be32 sip;
    } rows[] = {{0, A_ADDR}, {1, B_ADDR}, {2, B_ADDR}};
    struct in_device *ib = in_dev_of(f.b);
    u8 n = 20;
    for (auto &r : rows) {
        IN_DEV_CONF_SET(ib, ARP_ANNOUNCE, r.level);
        const __be32 target = ip4(198, 51, 100, n++);
        send_local(t, f.b, target, n, A_ADDR);
        // Earlier rows' entries ask again every second: pass their
        // requests by.
        arp_view v;
        bool found = false;
        while (!found && next_arp(t, f.b, &v))
            found = v.tip == target;
        if (found) {
            if (v.sip != r.sip)
                ktest_fail(t, __FILE__, __LINE__, "arp_announce %d: source %pI4, expected %pI4", r.level, &v.sip,
                           &r.sip);
        }
    }
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// An ARP request of the administrative interface, issued as from user
// space.
int arp_request(unsigned int cmd, struct arpreq *r)
{
    return from_user_space([&] { return arp_ioctl(&init_net, cmd, r); });
}

struct arpreq make_arpreq(__be32 ip, const char *dev, int flags, const u8 *ha = nullptr)
{
    struct arpreq r;
    memset(&r, 0, sizeof(r));
    set_sin(&r.arp_pa, ip);
    if (ha) {
        r.arp_ha.sa_family = ARPHRD_ETHER;
        memcpy(r.arp_ha.sa_data, ha, ETH_ALEN);
    }
    r.arp_flags = flags;
    if (dev)
        strlcpy(r.arp_dev, dev, sizeof(r.arp_dev));
    return r;
}

// Set, get and delete through the administrative requests: a permanent
// entry that then sends without asking, its flags and address read back,
// deletion to FAILED; a published address answered by proxy; and the
// refusals.
void administrative_requests(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    const __be32 host = ip4(192, 0, 2, 95);
    const mac ha = host_mac(95);
    struct arpreq r = make_arpreq(host, f.a->name, ATF_PERM | ATF_COM, ha.a);
    KT_EXPECT_EQ(t, arp_request(SIOCSARP, &r), 0);
    KT_EXPECT_EQ(t, neigh_state(f.a, host), NUD_PERMANENT);
    send_local(t, f.a, host, 0x9595);
    struct sk_buff *out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out && !memcmp(out->data, ha.a, ETH_ALEN));
    kfree_skb(out);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);

    struct arpreq g = make_arpreq(host, f.a->name, 0);
    KT_EXPECT_EQ(t, arp_request(SIOCGARP, &g), 0);
    KT_EXPECT_EQ(t, g.arp_flags, ATF_PERM | ATF_COM);
    KT_EXPECT_EQ(t, g.arp_ha.sa_family, ARPHRD_ETHER);
    KT_EXPECT(t, !memcmp(g.arp_ha.sa_data, ha.a, ETH_ALEN));
    KT_EXPECT_STREQ(t, g.arp_dev, f.a->name);

    // Without a device name the route finds it.
    struct arpreq d = make_arpreq(host, nullptr, 0);
    KT_EXPECT_EQ(t, arp_request(SIOCDARP, &d), 0);
    KT_EXPECT_EQ(t, neigh_state(f.a, host), NUD_FAILED);
    KT_EXPECT_EQ(t, arp_request(SIOCGARP, &g), 0);
    KT_EXPECT_EQ(t, g.arp_flags, 0);

    // Refusals.
    struct arpreq nodev = make_arpreq(host, nullptr, 0);
    KT_EXPECT_EQ(t, arp_request(SIOCGARP, &nodev), -ENODEV);
    struct arpreq unknown = make_arpreq(ip4(192, 0, 2, 96), f.a->name, 0);
    KT_EXPECT_EQ(t, arp_request(SIOCGARP, &unknown), -ENXIO);
    KT_EXPECT_EQ(t, arp_request(SIOCDARP, &unknown), -ENXIO);
    struct arpreq family = make_arpreq(host, f.a->name, 0);
    family.arp_pa.sa_family = 10;
    KT_EXPECT_EQ(t, arp_request(SIOCGARP, &family), -EPFNOSUPPORT);
    struct arpreq mask_only = make_arpreq(host, f.a->name, ATF_NETMASK);
    KT_EXPECT_EQ(t, arp_request(SIOCSARP, &mask_only), -EINVAL);
    struct arpreq wrong_type = make_arpreq(host, f.a->name, ATF_COM, ha.a);
    wrong_type.arp_ha.sa_family = 24;
    KT_EXPECT_EQ(t, arp_request(SIOCSARP, &wrong_type), -EINVAL);
    KT_EXPECT_EQ(t, arp_request(0x8950, &g), -EINVAL);

    // A published address (a proxy entry on A) is answered with A's
    // address once A forwards; deleting it silences A again.
    IN_DEV_CONF_SET(f.ia(), FORWARDING, 1);
    NEIGH_VAR_SET(f.ia()->arp_parms, PROXY_DELAY, 0);
    const __be32 published = ip4(198, 51, 100, 95);
    struct arpreq p = make_arpreq(published, f.a->name, ATF_PUBL);
    KT_EXPECT_EQ(t, arp_request(SIOCSARP, &p), 0);
    arp_msg m;
    m.sha = host_mac(97);
    m.sip = ip4(192, 0, 2, 97);
    m.tip = published;
    hear(t, f.a, m);
    expect_reply(t, f.a, m, published, f.a->dev_addr);
    KT_EXPECT_EQ(t, arp_request(SIOCDARP, &p), 0);
    hear(t, f.a, m);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
    KT_EXPECT_EQ(t, arp_request(SIOCDARP, &p), -ENOENT);
}

// Frames nobody asked for: with arp_accept off they create no entry; on,
// a gratuitous request or a reply creates one, REACHABLE only for a reply
// addressed to this host; a sender that is not a unicast address never
// gets one.
void unsolicited_frames_follow_arp_accept(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    enum kind { GRATUITOUS, REPLY_TO_US, REPLY_BROADCAST };
    struct {
        int accept;
        kind k;
        __be32 sip;
        u8 state;
    } rows[] = {
        {0, GRATUITOUS, ip4(192, 0, 2, 40), NUD_NONE},
        {0, REPLY_TO_US, ip4(192, 0, 2, 41), NUD_NONE},
        {0, REPLY_BROADCAST, ip4(192, 0, 2, 42), NUD_NONE},
        {1, GRATUITOUS, ip4(192, 0, 2, 43), NUD_STALE},
        {1, REPLY_TO_US, ip4(192, 0, 2, 44), NUD_REACHABLE},
        {1, REPLY_BROADCAST, ip4(192, 0, 2, 45), NUD_STALE},
        {1, GRATUITOUS, ip4(192, 0, 2, 255), NUD_NONE},
        {1, REPLY_TO_US, ip4(224, 0, 0, 9), NUD_NONE},
    };
    struct in_device *ia = f.ia();
    u8 n = 40;
    for (auto &r : rows) {
        IN_DEV_CONF_SET(ia, ARP_ACCEPT, r.accept);
        arp_msg m;
        m.sha = host_mac(n++);
        m.sip = r.sip;
        if (r.k == GRATUITOUS) {
            m.tip = r.sip;
        } else {
            m.op = ARPOP_REPLY;
            m.tip = A_ADDR;
            memcpy(m.tha.a, f.a->dev_addr, ETH_ALEN);
            m.eth_dst = r.k == REPLY_TO_US ? nullptr : BCAST;
        }
        hear(t, f.a, m);
        u8 ha[ETH_ALEN] = {};
        u8 state = neigh_state(f.a, r.sip, ha);
        if (state != r.state)
            ktest_fail(t, __FILE__, __LINE__, "arp_accept %d, kind %d, %pI4: state %#x, expected %#x", r.accept,
                       (int)r.k, &r.sip, state, r.state);
        if (state != NUD_NONE)
            KT_EXPECT(t, !memcmp(ha, m.sha.a, ETH_ALEN));
    }
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// An entry already there follows what it hears whatever arp_accept says:
// a gratuitous request moves it to the new address; of two replies
// within the lock time the first stays in force.
void existing_entry_updates_and_lock_time(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    struct in_device *ia = f.ia();
    IN_DEV_CONF_SET(ia, ARP_ACCEPT, 0);
    const __be32 host = ip4(192, 0, 2, 50);
    learn_host(t, f.a, host, 50, A_ADDR);

    // The lock time counts from the last update: none while it is 0.
    NEIGH_VAR_SET(ia->arp_parms, LOCKTIME, 0);
    let_a_tick_pass();
    arp_msg grat;
    grat.sha = host_mac(51);
    grat.sip = host;
    grat.tip = host;
    hear(t, f.a, grat);
    u8 ha[ETH_ALEN];
    KT_EXPECT_EQ(t, neigh_state(f.a, host, ha), NUD_STALE);
    KT_EXPECT(t, !memcmp(ha, grat.sha.a, ETH_ALEN));

    arp_msg first;
    first.op = ARPOP_REPLY;
    first.sha = host_mac(52);
    first.sip = host;
    memcpy(first.tha.a, f.a->dev_addr, ETH_ALEN);
    first.tip = A_ADDR;
    first.eth_dst = nullptr;
    let_a_tick_pass();
    hear(t, f.a, first);
    KT_EXPECT_EQ(t, neigh_state(f.a, host, ha), NUD_REACHABLE);
    KT_EXPECT(t, !memcmp(ha, first.sha.a, ETH_ALEN));

    // A lock time no run can outlast: the second reply is ignored.
    NEIGH_VAR_SET(ia->arp_parms, LOCKTIME, 1000 * HZ);
    arp_msg second = first;
    second.sha = host_mac(53);
    hear(t, f.a, second);
    KT_EXPECT_EQ(t, neigh_state(f.a, host, ha), NUD_REACHABLE);
    KT_EXPECT(t, !memcmp(ha, first.sha.a, ETH_ALEN));
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);

    // Datagrams follow the address the entry holds, also once the link
    // header is cached: the first one fills the cache, a later update
    // must rewrite it.
    send_local(t, f.a, host, 0x5301);
    struct sk_buff *out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out && !memcmp(out->data, first.sha.a, ETH_ALEN));
    kfree_skb(out);
    send_local(t, f.a, host, 0x5302);
    out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out && !memcmp(out->data, first.sha.a, ETH_ALEN));
    kfree_skb(out);
    NEIGH_VAR_SET(ia->arp_parms, LOCKTIME, 0);
    let_a_tick_pass();
    arp_msg third = first;
    third.sha = host_mac(54);
    hear(t, f.a, third);
    KT_EXPECT_EQ(t, neigh_state(f.a, host, ha), NUD_REACHABLE);
    KT_EXPECT(t, !memcmp(ha, third.sha.a, ETH_ALEN));
    send_local(t, f.a, host, 0x5303);
    out = next_sent(f.a, ETH_P_IP);
    KT_EXPECT(t, out && !memcmp(out->data, third.sha.a, ETH_ALEN));
    kfree_skb(out);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// Broadcast and multicast next hops are never asked for: their entries
// are NOARP and the frames go to the broadcast address and to 01:00:5e
// with the group's low 23 bits.
void group_next_hops_need_no_resolution(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    struct {
        __be32 daddr;
        u8 mac[ETH_ALEN];
    } rows[] = {
        {ip4(192, 0, 2, 255), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {ip4(239, 129, 2, 3), {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}},
    };
    for (auto &r : rows) {
        send_local(t, f.a, r.daddr, 0x6000, A_ADDR, true);
        struct sk_buff *out = next_sent(f.a, ETH_P_IP);
        KT_EXPECT(t, out != nullptr);
        if (out) {
            if (memcmp(out->data, r.mac, ETH_ALEN))
                ktest_fail(t, __FILE__, __LINE__, "%pI4 sent to %pM", &r.daddr, out->data);
            kfree_skb(out);
        }
        KT_EXPECT_EQ(t, neigh_state(f.a, r.daddr), NUD_NOARP);
    }
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// Proxy ARP answers, with A's own address, for hosts that A routes
// through another device: with proxy_arp and forwarding on A, or for a
// published proxy entry; never for a host on A's own link, never with
// forwarding off; the medium ids keep two devices of one medium silent.
void proxy_answers(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    struct in_device *ia = f.ia();
    struct in_device *ib = in_dev_of(f.b);
    NEIGH_VAR_SET(ia->arp_parms, PROXY_DELAY, 0);
    const __be32 published = ip4(198, 51, 100, 8);
    rtnl_lock();
    KT_EXPECT(t, pneigh_lookup(&arp_tbl, &init_net, &published, f.a, 1) != nullptr);
    rtnl_unlock();
    // The private-VLAN rule answers for hosts of A's own link, whom the
    // link does not let talk to each other directly.
    struct {
        int forwarding, proxy_arp, medium_a, medium_b, pvlan;
        __be32 tip;
        bool answered;
    } rows[] = {
        {1, 0, 0, 0, 0, ip4(198, 51, 100, 7), false},
        {1, 1, 0, 0, 0, ip4(198, 51, 100, 7), true},
        {0, 1, 0, 0, 0, ip4(198, 51, 100, 7), false},
        {1, 1, 0, 0, 0, ip4(192, 0, 2, 60), false},
        {1, 0, 0, 0, 0, published, true},
        {0, 0, 0, 0, 0, published, false},
        {1, 1, 1, 1, 0, ip4(198, 51, 100, 7), false},
        {1, 1, 1, 2, 0, ip4(198, 51, 100, 7), true},
        {1, 1, -1, 2, 0, ip4(198, 51, 100, 7), false},
        {1, 0, 0, 0, 1, ip4(192, 0, 2, 60), true},
        {0, 0, 0, 0, 1, ip4(192, 0, 2, 60), false},
    };
    u8 n = 60;
    for (auto &r : rows) {
        IN_DEV_CONF_SET(ia, FORWARDING, r.forwarding);
        IN_DEV_CONF_SET(ia, PROXY_ARP, r.proxy_arp);
        IN_DEV_CONF_SET(ia, MEDIUM_ID, r.medium_a);
        IN_DEV_CONF_SET(ib, MEDIUM_ID, r.medium_b);
        IN_DEV_CONF_SET(ia, PROXY_ARP_PVLAN, r.pvlan);
        arp_msg m;
        m.sha = host_mac(n++);
        m.sip = ip4(192, 0, 2, n);
        m.tip = r.tip;
        hear(t, f.a, m);
        if (r.answered) {
            expect_reply(t, f.a, m, r.tip, f.a->dev_addr);
            // Answering learned the requester.
            KT_EXPECT_EQ(t, neigh_state(f.a, m.sip), NUD_STALE);
        } else if (arp_sent(f.a)) {
            ktest_fail(t, __FILE__, __LINE__, "row fwd %d proxy %d medium %d/%d pvlan %d answered for %pI4",
                       r.forwarding, r.proxy_arp, r.medium_a, r.medium_b, r.pvlan, &r.tip);
        }
    }
    KT_EXPECT_EQ(t, arp_sent(f.b), 0u);
    rtnl_lock();
    KT_EXPECT_EQ(t, pneigh_delete(&arp_tbl, &init_net, &published, f.a), 0);
    rtnl_unlock();
}

// With a proxy delay a broadcast request waits on the proxy queue; a
// request sent to A's own address is answered at once; the queued one,
// once due, is processed again and answered (not queued a second time).
void proxy_delay_queues_broadcast_requests(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    struct in_device *ia = f.ia();
    IN_DEV_CONF_SET(ia, FORWARDING, 1);
    IN_DEV_CONF_SET(ia, PROXY_ARP, 1);
    NEIGH_VAR_SET(ia->arp_parms, PROXY_DELAY, 1000 * HZ);
    const __be32 target = ip4(198, 51, 100, 9);

    arp_msg queued;
    queued.sha = host_mac(80);
    queued.sip = ip4(192, 0, 2, 80);
    queued.tip = target;
    hear(t, f.a, queued);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
    KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 1u);
    KT_EXPECT(t, timer_pending(&arp_tbl.proxy_timer));

    arp_msg direct;
    direct.sha = host_mac(81);
    direct.sip = ip4(192, 0, 2, 81);
    direct.tip = target;
    direct.eth_dst = nullptr;
    hear(t, f.a, direct);
    expect_reply(t, f.a, direct, target, f.a->dev_addr);
    KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 1u);

    // Make the queued request due now rather than in 1000 s.
    spin_lock_bh(&arp_tbl.proxy_queue.lock);
    struct sk_buff *skb = skb_peek(&arp_tbl.proxy_queue);
    if (skb)
        NEIGH_CB(skb)->sched_next = jiffies;
    spin_unlock_bh(&arp_tbl.proxy_queue.lock);
    mod_timer(&arp_tbl.proxy_timer, jiffies);
    expect_reply(t, f.a, queued, target, f.a->dev_addr);
    KT_EXPECT(t, wait_for([] { return skb_queue_len(&arp_tbl.proxy_queue) == 0; }));
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);

    // One left waiting holds its device: destroying the device must
    // still complete (the queue lets the device go).
    queued.sha = host_mac(82);
    queued.sip = ip4(192, 0, 2, 82);
    hear(t, f.a, queued);
    KT_EXPECT_EQ(t, skb_queue_len(&arp_tbl.proxy_queue), 1u);
}

// Gratuitous requests (sender and target both the address, broadcast)
// announce every address of a device: on a peer notification, and when
// the device comes up with arp_notify set; not without it.
void gratuitous_announcements(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return;
    const __be32 second = ip4(192, 0, 2, 2);
    KT_EXPECT_EQ(t, add_alias(f.a, 1, second), 0);
    drain(f.a);
    auto expect_announcements = [&](const char *when) {
        const __be32 want[2] = {A_ADDR, second};
        for (__be32 addr : want) {
            arp_view v;
            if (!next_arp(t, f.a, &v)) {
                ktest_fail(t, __FILE__, __LINE__, "%s: no announcement of %pI4", when, &addr);
                return;
            }
            KT_EXPECT(t, !memcmp(v.eth_dst, BCAST, ETH_ALEN));
            KT_EXPECT(t, !memcmp(v.eth_src, f.a->dev_addr, ETH_ALEN));
            KT_EXPECT_EQ(t, v.op, ARPOP_REQUEST);
            KT_EXPECT(t, !memcmp(v.sha, f.a->dev_addr, ETH_ALEN));
            KT_EXPECT_EQ(t, v.sip, addr);
            KT_EXPECT_EQ(t, v.tip, addr);
        }
    };

    netdev_notify_peers(f.a); // takes the RTNL itself
    expect_announcements("peer notification");
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);

    auto bounce = [&] {
        rtnl_lock();
        dev_close(f.a);
        int err = dev_open(f.a);
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
    };
    bounce();
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
    IN_DEV_CONF_SET(f.ia(), ARP_NOTIFY, 1);
    bounce();
    expect_announcements("up with arp_notify");
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
}

// Malformed and misdirected frames are dropped without a reply and teach
// nothing; the well-formed request the rows start from is answered (so
// is one naming IEEE 802 hardware, which shares Ethernet's format).
// Senders that are not unicast hosts count as martian sources; a request
// that arp_filter refuses counts as such.
void malformed_frames_dropped(ktest *t)
{
    fixture f;
    if (!f.setup(t, true))
        return;
    enum fault { NONE, SHORT, HLN, PLN, HRD, HRD_802, PRO, OPCODE, MC_SENDER, BC_SENDER, LO_SENDER, MC_TARGET,
                 LO_TARGET, OTHER_HOST, MC_SHA, BC_SHA, MC_SHA_REPLY };
    const fault rows[] = {NONE,      SHORT,     HLN,       PLN,        HRD,    HRD_802, PRO,   OPCODE,      MC_SENDER,
                          BC_SENDER, LO_SENDER, MC_TARGET, LO_TARGET, OTHER_HOST, MC_SHA, BC_SHA, MC_SHA_REPLY};
    auto martians = [] {
        unsigned long sum = 0;
        int cpu;
        for_each_possible_cpu(cpu) sum += rt_cache_stat_cpu(cpu)->in_martian_src;
        return sum;
    };
    u8 n = 100;
    for (fault r : rows) {
        arp_msg m;
        m.sha = host_mac(n);
        m.sip = ip4(192, 0, 2, n++);
        m.tip = A_ADDR;
        const u8 elsewhere[ETH_ALEN] = {0x02, 0x00, 0x5e, 0x10, 0x01, 0x01};
        switch (r) {
        case NONE: break;
        case SHORT: m.len = 20; m.exact = true; break;
        case HLN: m.hln = 4; break;
        case PLN: m.pln = 16; break;
        case HRD: m.hrd = 32; break;
        case HRD_802: m.hrd = 6; break;
        case PRO: m.pro = 0x86dd; break;
        case OPCODE: m.op = 3; break;
        case MC_SENDER: m.sip = ip4(224, 0, 0, 9); break;
        case BC_SENDER: m.sip = ip4(255, 255, 255, 255); break;
        case LO_SENDER: m.sip = ip4(127, 0, 0, 1); break;
        case MC_TARGET: m.tip = ip4(224, 0, 0, 1); break;
        case LO_TARGET: m.tip = ip4(127, 0, 0, 1); break;
        case OTHER_HOST: m.eth_dst = elsewhere; break;
        // A station never has a group address: believing one would send
        // the host's traffic to the whole link.
        case MC_SHA: m.sha = mac{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}}; break;
        case BC_SHA: m.sha = mac{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}; break;
        case MC_SHA_REPLY:
            m.sha = mac{{0x03, 0x00, 0x5e, 0x00, 0x00, 0x02}};
            m.op = ARPOP_REPLY;
            m.eth_dst = nullptr;
            break;
        }
        unsigned long martian_before = martians();
        hear(t, f.a, m);
        bool answered = arp_sent(f.a) != 0;
        bool want = r == NONE || r == HRD_802;
        if (answered != want)
            ktest_fail(t, __FILE__, __LINE__, "row %d: %s", (int)r, want ? "no reply" : "answered");
        u8 state = neigh_state(f.a, m.sip);
        if (state != (want ? NUD_STALE : NUD_NONE))
            ktest_fail(t, __FILE__, __LINE__, "row %d: sender entry state %#x", (int)r, state);
        if (r == MC_SENDER || r == BC_SENDER || r == LO_SENDER)
            KT_EXPECT(t, martians() > martian_before);
    }
    // Not even an entry that already exists takes a group address.
    NEIGH_VAR_SET(f.ia()->arp_parms, LOCKTIME, 0);
    const __be32 known = ip4(192, 0, 2, 99);
    arp_msg ask = learn_host(t, f.a, known, 99, A_ADDR);
    let_a_tick_pass();
    arp_msg grat;
    grat.sha = mac{{0x01, 0x00, 0x5e, 0x00, 0x00, 0x63}};
    grat.sip = known;
    grat.tip = known;
    hear(t, f.a, grat);
    u8 ha[ETH_ALEN];
    neigh_state(f.a, known, ha);
    KT_EXPECT(t, !memcmp(ha, ask.sha.a, ETH_ALEN));

    // arp_filter: the answer to a sender routed through B would not leave
    // by A, so A stays silent and counts the refusal.
    IN_DEV_CONF_SET(f.ia(), ARPFILTER, 1);
    auto filtered = [] { return snmp_fold_field(init_net.mib.net_statistics, TOVIX_MIB_ARPFILTER); };
    unsigned long before = filtered();
    arp_msg m;
    m.sha = host_mac(120);
    m.sip = ip4(198, 51, 100, 120);
    m.tip = A_ADDR;
    hear(t, f.a, m);
    KT_EXPECT_EQ(t, arp_sent(f.a), 0u);
    KT_EXPECT_EQ(t, filtered(), before + 1);
    m.sip = ip4(192, 0, 2, 121);
    hear(t, f.a, m);
    expect_reply(t, f.a, m, A_ADDR, f.a->dev_addr);
    KT_EXPECT_EQ(t, filtered(), before + 1);
}

} // namespace

KTEST_SUITE(arp, KTEST_CASE(request_for_our_address), KTEST_CASE(arp_ignore_levels),
            KTEST_CASE(reply_resolves_queued_packet), KTEST_CASE(stale_entry_probes_by_unicast),
            KTEST_CASE(arp_announce_levels), KTEST_CASE(administrative_requests),
            KTEST_CASE(unsolicited_frames_follow_arp_accept),
            KTEST_CASE(existing_entry_updates_and_lock_time),
            KTEST_CASE(group_next_hops_need_no_resolution), KTEST_CASE(proxy_answers),
            KTEST_CASE(proxy_delay_queues_broadcast_requests), KTEST_CASE(gratuitous_announcements),
            KTEST_CASE(malformed_frames_dropped));
