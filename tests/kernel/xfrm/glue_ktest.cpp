// IPsec glue of both families, in the initial namespace with lo up:
// the ESP/AH/IPcomp handler chains (order, refusals, the protocol entry
// that lives exactly as long as the chain has a handler, packets nobody
// takes), UDP encapsulation on crafted datagrams handed to UDP's receive
// (keep-alives, IKE, both encapsulation types), the flow keys decoded
// from IPv4 and IPv6 packets, the IPv6 template and state order, the
// don't-fragment check before a tunnel, the Mobile IPv6 types and the
// Mobility Header filter over raw protocol-135 sockets, and the audit
// records read back as a log reader sees them.
//
// Packets are delivered synchronously through the receive functions; the
// raw-socket cases rely only on loopback keeping the order of packets.
#include <initializer_list>

#include <tovix/audit.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <tovix/icmp.h>
#include <tovix/inet_sock.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/jiffies.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/protocol.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/udp.h>
#include <tovix/uidgid.h>
#include <tovix/uio.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/audit.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/udp.h>

#include "ipsec_records.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr u16 be16(u16 v) { return __builtin_bswap16(v); }

constexpr u32 LOCAL = 0x7F000001; // 127.0.0.1
constexpr u32 PEER = 0x7F000002;  // 127.0.0.2

void lo_up()
{
    rtnl_lock();
    struct net_device *lo = init_net.loopback_dev;
    if (!(lo->flags & IFF_UP))
        dev_open(lo);
    rtnl_unlock();
}

// ---- crafted packets

// Set by the destructor of packets whose freeing a case watches.
int freed_count;
void count_free(struct sk_buff *) { freed_count++; }

// An IPv4 packet from PEER to LOCAL with `l4` behind the header, data at
// the transport header, routed to LOCAL as local delivery leaves it.
struct sk_buff *ip4_packet(u8 proto, const u8 *l4, unsigned len, u16 frag_off = 0, bool route = true)
{
    const unsigned total = 20 + len;
    struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, total));
    memset(p, 0, 20);
    auto *iph = reinterpret_cast<struct iphdr *>(p);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->tos = 0x10;
    iph->protocol = proto;
    iph->tot_len = be16((u16)total);
    iph->frag_off = be16(frag_off);
    iph->saddr = be32(PEER);
    iph->daddr = be32(LOCAL);
    ip_send_check(iph);
    memcpy(p + 20, l4, len);
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->skb_iif = init_net.loopback_dev->ifindex;
    skb->protocol = be16(0x0800);
    skb->pkt_type = PACKET_HOST;
    skb->ip_summed = CHECKSUM_NONE;
    if (route) {
        struct flowi4 fl4 = {};
        fl4.daddr = iph->daddr;
        struct rtable *rt = ip_route_output_key(&init_net, &fl4);
        if (IS_ERR(rt)) {
            kfree_skb(skb);
            return nullptr;
        }
        skb_dst_set(skb, &rt->dst);
    }
    return skb;
}

// An IPv6 packet ::1 -> ::1 whose headers after the fixed one are `rest`
// (first next header `nexthdr`), data at the header behind the fixed one.
struct sk_buff *ip6_packet(u8 nexthdr, const u8 *rest, unsigned len)
{
    struct sk_buff *skb = alloc_skb(40 + len + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, 40 + len));
    memset(p, 0, 40);
    auto *h = reinterpret_cast<struct ipv6hdr *>(p);
    h->version = 6;
    h->flow_lbl[0] = 0x0a;
    h->flow_lbl[1] = 0xbc;
    h->flow_lbl[2] = 0xde;
    h->payload_len = be16((u16)len);
    h->nexthdr = nexthdr;
    h->hop_limit = 64;
    h->saddr.s6_addr[15] = 1;
    h->daddr.s6_addr[15] = 1;
    memcpy(p + 40, rest, len);
    skb_reset_network_header(skb);
    skb_pull(skb, 40);
    skb_reset_transport_header(skb);
    skb->dev = init_net.loopback_dev;
    skb->skb_iif = init_net.loopback_dev->ifindex;
    skb->protocol = be16(0x86DD);
    IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
    return skb;
}

unsigned long icmp_out(int type)
{
    return (unsigned long)atomic_long_read(&init_net.mib.icmpmsg_statistics->mibs[256 + type]);
}

// ---- handler chains

// What the test handlers saw, in order.
char seen[64];
void saw(const char *what)
{
    const size_t n = strlen(seen);
    snprintf(seen + n, sizeof(seen) - n, "%s%s", n ? "," : "", what);
}

// A handler declines with -EINVAL or takes the packet (and frees it).
int answer_of(const char *name, bool takes, struct sk_buff *skb)
{
    saw(name);
    if (!takes)
        return -EINVAL;
    kfree_skb(skb);
    return 0;
}

bool h10_takes, h20_takes;
int h10_rcv(struct sk_buff *skb) { return answer_of("10", h10_takes, skb); }
int h20_rcv(struct sk_buff *skb) { return answer_of("20", h20_takes, skb); }
int h10_cb(struct sk_buff *, int err) { return saw("cb10"), err ? 1 : 0; }
int h20_cb(struct sk_buff *, int err) { return saw("cb20"), err ? -5 : 1; }
int h10_err4(struct sk_buff *, u32) { return saw("err10"), 0; }
int h20_err4(struct sk_buff *, u32) { return saw("err20"), 1; }
int h10_err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return saw("err10"), 0; }
int h20_err6(struct sk_buff *, struct inet6_skb_parm *, u8, u8, int, __be32) { return saw("err20"), 1; }
int encap_rcv(struct sk_buff *skb, int, __be32, int) { return answer_of("encap", true, skb); }

// The chain operations of one family, so one table of steps serves both.
struct family_chain {
    const char *name;
    int (*reg)(void *h, unsigned char proto);
    int (*dereg)(void *h, unsigned char proto);
    bool (*installed)(unsigned char proto);
    // Hands a packet of `proto` to the network protocol entry.
    int (*deliver)(unsigned char proto, struct sk_buff *skb);
    void (*error)(unsigned char proto, struct sk_buff *skb);
    struct sk_buff *(*packet)(unsigned char proto);
    unsigned long (*unreach_sent)();
    void *h10, *h20, *h20b;
};

struct xfrm4_protocol p4_10 = {h10_rcv, encap_rcv, h10_cb, h10_err4, nullptr, 10};
struct xfrm4_protocol p4_20 = {h20_rcv, encap_rcv, h20_cb, h20_err4, nullptr, 20};
struct xfrm4_protocol p4_20b = {h20_rcv, encap_rcv, h20_cb, h20_err4, nullptr, 20};
struct xfrm6_protocol p6_10 = {h10_rcv, h10_cb, h10_err6, nullptr, 10};
struct xfrm6_protocol p6_20 = {h20_rcv, h20_cb, h20_err6, nullptr, 20};
struct xfrm6_protocol p6_20b = {h20_rcv, h20_cb, h20_err6, nullptr, 20};

const u8 esp_bytes[16] = {0, 0, 0x12, 0x34, 0, 0, 0, 1, 0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4};

int deliver4(unsigned char proto, struct sk_buff *skb)
{
    local_bh_disable();
    rcu_read_lock();
    const struct net_protocol *p = rcu_dereference(inet_protos[proto]);
    const int ret = p ? p->handler(skb) : -1000;
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

int deliver6(unsigned char proto, struct sk_buff *skb)
{
    local_bh_disable();
    rcu_read_lock();
    const struct inet6_protocol *p = rcu_dereference(inet6_protos[proto]);
    const int ret = p ? p->handler(skb) : -1000;
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

const family_chain chains[] = {
    {"IPv4", [](void *h, unsigned char p) { return xfrm4_protocol_register(static_cast<struct xfrm4_protocol *>(h), p); },
     [](void *h, unsigned char p) { return xfrm4_protocol_deregister(static_cast<struct xfrm4_protocol *>(h), p); },
     [](unsigned char p) { return __atomic_load_n(&inet_protos[p], __ATOMIC_RELAXED) != nullptr; }, deliver4,
     [](unsigned char p, struct sk_buff *skb) {
         rcu_read_lock();
         inet_protos[p]->err_handler(skb, 0);
         rcu_read_unlock();
     },
     [](unsigned char p) { return ip4_packet(p, esp_bytes, sizeof(esp_bytes)); },
     [] { return icmp_out(ICMP_DEST_UNREACH); }, &p4_10, &p4_20, &p4_20b},
    {"IPv6", [](void *h, unsigned char p) { return xfrm6_protocol_register(static_cast<struct xfrm6_protocol *>(h), p); },
     [](void *h, unsigned char p) { return xfrm6_protocol_deregister(static_cast<struct xfrm6_protocol *>(h), p); },
     [](unsigned char p) { return __atomic_load_n(&inet6_protos[p], __ATOMIC_RELAXED) != nullptr; }, deliver6,
     [](unsigned char p, struct sk_buff *skb) {
         rcu_read_lock();
         inet6_protos[p]->err_handler(skb, IP6CB(skb), 1, 4, 0, 0);
         rcu_read_unlock();
     },
     [](unsigned char p) { return ip6_packet(p, esp_bytes, sizeof(esp_bytes)); },
     [] {
         return (unsigned long)atomic_long_read(&init_net.ipv6.icmpv6msg_statistics->mibs[256 + ICMPV6_DEST_UNREACH]);
     },
     &p6_10, &p6_20, &p6_20b},
};

// Two handlers are asked in descending priority, a third of an equal
// priority is refused, the protocol entry exists only while the chain has
// a handler, and a packet every handler declines is answered with port
// unreachable and freed; errors and input callbacks stop at the first
// handler that takes them.
void handler_chains(ktest *t)
{
    lo_up();
    for (const family_chain &c : chains) {
        for (unsigned char proto : {IPPROTO_ESP, IPPROTO_AH, IPPROTO_COMP}) {
            if (c.installed(proto)) {
                ktest_fail(t, __FILE__, __LINE__, "%s %u: a handler is registered already", c.name, proto);
                continue;
            }
            KT_EXPECT_EQ(t, c.reg(c.h10, IPPROTO_UDP), -EINVAL);
            KT_EXPECT_EQ(t, c.reg(c.h10, proto), 0);
            KT_EXPECT(t, c.installed(proto));
            KT_EXPECT_EQ(t, c.reg(c.h20, proto), 0);
            KT_EXPECT_EQ(t, c.reg(c.h20b, proto), -EEXIST);

            // The 20 declines, the 10 takes it.
            seen[0] = '\0';
            h20_takes = false;
            h10_takes = true;
            KT_EXPECT_EQ(t, c.deliver(proto, c.packet(proto)), 0);
            KT_EXPECT_STREQ(t, seen, "20,10");

            // Nobody takes it: port unreachable, and the packet is gone.
            seen[0] = '\0';
            h10_takes = false;
            const unsigned long unreach = c.unreach_sent();
            struct sk_buff *skb = c.packet(proto);
            freed_count = 0;
            skb->destructor = count_free;
            KT_EXPECT_EQ(t, c.deliver(proto, skb), 0);
            // The error may come back to this host's own handlers at once.
            KT_EXPECT(t, !strncmp(seen, "20,10", 5) && (!seen[5] || seen[5] == ','));
            KT_EXPECT_EQ(t, freed_count, 1);
            KT_EXPECT_EQ(t, c.unreach_sent(), unreach + 1);

            // Errors: the 20 does not take it (non-zero), the 10 does.
            seen[0] = '\0';
            skb = c.packet(proto);
            c.error(proto, skb);
            kfree_skb(skb);
            KT_EXPECT_STREQ(t, seen, "err20,err10");

            // Input callbacks: the first answer <= 0 ends the walk.
            seen[0] = '\0';
            skb = c.packet(proto);
            const int family = c.h10 == &p4_10 ? AF_INET : AF_INET6;
            KT_EXPECT_EQ(t, xfrm_rcv_cb(skb, family, proto, 0), 0);
            KT_EXPECT_STREQ(t, seen, "cb20,cb10");
            seen[0] = '\0';
            KT_EXPECT_EQ(t, xfrm_rcv_cb(skb, family, proto, -1), -5);
            KT_EXPECT_STREQ(t, seen, "cb20");
            KT_EXPECT_EQ(t, xfrm_rcv_cb(skb, family, IPPROTO_UDP, -1), 0);
            kfree_skb(skb);

            KT_EXPECT_EQ(t, c.dereg(c.h20, proto), 0);
            KT_EXPECT_EQ(t, c.dereg(c.h20, proto), -ENOENT);
            KT_EXPECT(t, c.installed(proto));
            KT_EXPECT_EQ(t, c.dereg(c.h10, proto), 0);
            KT_EXPECT(t, !c.installed(proto));
            // With the entry gone the protocol is unknown to the network layer.
            skb = c.packet(proto);
            KT_EXPECT_EQ(t, c.deliver(proto, skb), -1000);
            kfree_skb(skb);
        }
    }
}

// ---- UDP encapsulation

// What the ESP handler of the encapsulation case saw of its packet.
struct encap_seen {
    int calls;
    int nexthdr, encap_type;
    u8 first[4];
    u16 tot_len;
} esp_in_udp;

int esp_in_udp_rcv(struct sk_buff *skb, int nexthdr, __be32, int encap_type)
{
    esp_in_udp.calls++;
    esp_in_udp.nexthdr = nexthdr;
    esp_in_udp.encap_type = encap_type;
    memcpy(esp_in_udp.first, skb_transport_header(skb), 4);
    esp_in_udp.tot_len = be16(ip_hdr(skb)->tot_len);
    kfree_skb(skb);
    return 0;
}

struct xfrm4_protocol esp_in_udp_handler = {nullptr, esp_in_udp_rcv, nullptr, nullptr, nullptr, 1};

struct sk_buff *udp_packet(u16 dport, const u8 *payload, unsigned len)
{
    u8 buf[64] = {};
    auto *uh = reinterpret_cast<struct udphdr *>(buf);
    uh->source = be16(4500);
    uh->dest = be16(dport);
    uh->len = be16((u16)(8 + len));
    uh->check = 0; // IPv4 allows no checksum
    memcpy(buf + 8, payload, len);
    return ip4_packet(IPPROTO_UDP, buf, 8 + len);
}

// A keep-alive byte is consumed silently; IKE (a zero first word on a
// type-2 socket, anything but the zero marker on a type-1 socket) stays
// with the socket; ESP loses the UDP header (and the marker) and reaches
// the ESP chain with the socket's encapsulation type and a shorter total
// length.
void udp_encapsulation(ktest *t)
{
    lo_up();
    KT_EXPECT_EQ(t, xfrm4_protocol_register(&esp_in_udp_handler, IPPROTO_ESP), 0);

    static const u8 keepalive[] = {0xff};
    static const u8 ike[] = {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    static const u8 esp[] = {0, 0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    static const u8 marked_esp[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 9, 1, 2, 3, 4, 5, 6, 7, 8};
    static const u8 short_esp[] = {0, 0, 0x12, 0x34, 0, 0, 0, 9};
    struct row {
        const char *what;
        int type;
        const u8 *payload;
        unsigned len;
        bool to_socket, to_esp;
        unsigned stripped;
    } rows[] = {
        {"keep-alive, type 2", UDP_ENCAP_ESPINUDP, keepalive, sizeof(keepalive), false, false, 0},
        {"keep-alive, type 1", UDP_ENCAP_ESPINUDP_NON_IKE, keepalive, sizeof(keepalive), false, false, 0},
        {"IKE, type 2", UDP_ENCAP_ESPINUDP, ike, sizeof(ike), true, false, 0},
        {"ESP, type 2", UDP_ENCAP_ESPINUDP, esp, sizeof(esp), false, true, 8},
        {"8 bytes, type 2", UDP_ENCAP_ESPINUDP, short_esp, sizeof(short_esp), true, false, 0},
        {"marked ESP, type 1", UDP_ENCAP_ESPINUDP_NON_IKE, marked_esp, sizeof(marked_esp), false, true, 16},
        {"no marker, type 1", UDP_ENCAP_ESPINUDP_NON_IKE, esp, sizeof(esp), true, false, 0},
    };
    for (const row &r : rows) {
        struct socket *sock = nullptr;
        if (sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock)) {
            ktest_fail(t, __FILE__, __LINE__, "no UDP socket");
            break;
        }
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = be32(LOCAL);
        sin.sin_port = be16(4500);
        int type = r.type;
        KT_EXPECT_EQ(t, kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
        KT_EXPECT_EQ(t, kernel_setsockopt(sock, SOL_UDP, UDP_ENCAP, reinterpret_cast<char *>(&type), sizeof(type)),
                     0);

        memset(&esp_in_udp, 0, sizeof(esp_in_udp));
        struct sk_buff *skb = udp_packet(4500, r.payload, r.len);
        local_bh_disable();
        rcu_read_lock();
        udp_rcv(skb);
        rcu_read_unlock();
        local_bh_enable();

        const unsigned queued = skb_queue_len(&sock->sk->sk_receive_queue);
        if (queued != (r.to_socket ? 1u : 0u) || esp_in_udp.calls != (r.to_esp ? 1 : 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: %u queued, %d to ESP", r.what, queued, esp_in_udp.calls);
        if (r.to_esp) {
            KT_EXPECT_EQ(t, esp_in_udp.nexthdr, IPPROTO_ESP);
            KT_EXPECT_EQ(t, esp_in_udp.encap_type, r.type);
            KT_EXPECT(t, !memcmp(esp_in_udp.first, esp, 4));
            KT_EXPECT_EQ(t, esp_in_udp.tot_len, 20 + 8 + r.len - r.stripped);
        }
        sock_release(sock);
    }
    KT_EXPECT_EQ(t, xfrm4_protocol_deregister(&esp_in_udp_handler, IPPROTO_ESP), 0);
}

// ---- flow keys

struct flow_row {
    const char *what;
    u8 proto;
    u8 l4[12];
    unsigned len;
    u16 frag_off;
    int reverse;
    u16 sport, dport; // host order; for ICMP type and code
    u32 spi;          // host order
};

void decode4(ktest *t, const flow_row &r)
{
    struct sk_buff *skb = ip4_packet(r.proto, r.l4, r.len, r.frag_off, false);
    struct flowi fl;
    memset(&fl, 0xa5, sizeof(fl));
    KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, AF_INET, r.reverse), 0);
    const struct flowi4 &f = fl.u.ip4;
    const u32 want_src = r.reverse ? LOCAL : PEER, want_dst = r.reverse ? PEER : LOCAL;
    if (f.flowi4_proto != r.proto || f.saddr != be32(want_src) || f.daddr != be32(want_dst) || f.flowi4_tos != 0x10)
        ktest_fail(t, __FILE__, __LINE__, "%s: proto %u %pI4 -> %pI4 tos %x", r.what, f.flowi4_proto, &f.saddr,
                   &f.daddr, f.flowi4_tos);
    if (r.spi) {
        if (be32(f.uli.spi) != r.spi)
            ktest_fail(t, __FILE__, __LINE__, "%s: spi %x, want %x", r.what, be32(f.uli.spi), r.spi);
    } else if (be16(f.uli.ports.sport) != r.sport || be16(f.uli.ports.dport) != r.dport) {
        ktest_fail(t, __FILE__, __LINE__, "%s: ports %u/%u, want %u/%u", r.what, be16(f.uli.ports.sport),
                   be16(f.uli.ports.dport), r.sport, r.dport);
    }
    KT_EXPECT_EQ(t, f.flowi4_oif, r.reverse ? init_net.loopback_dev->ifindex : 0);
    kfree_skb(skb);
}

// Ports by protocol (swapped when reversed), ICMP type and code, SPIs at
// the offsets of ESP, AH and IPcomp, the GRE key behind an optional
// checksum, and a fragment that keeps only addresses and protocol.
void ipv4_flow_keys(ktest *t)
{
    const flow_row rows[] = {
        {"TCP", IPPROTO_TCP, {0x04, 0xd2, 0x00, 0x50}, 12, 0, 0, 1234, 80, 0},
        {"TCP reversed", IPPROTO_TCP, {0x04, 0xd2, 0x00, 0x50}, 12, 0, 1, 80, 1234, 0},
        {"UDP fragment", IPPROTO_UDP, {0x04, 0xd2, 0x00, 0x50}, 12, 0x2000, 0, 0, 0, 0},
        {"UDP later fragment", IPPROTO_UDP, {0x04, 0xd2, 0x00, 0x50}, 12, 0x0010, 0, 0, 0, 0},
        {"SCTP", IPPROTO_SCTP, {0x00, 0x07, 0x00, 0x09}, 12, 0, 0, 7, 9, 0},
        // Type and code take the place of the destination port.
        {"ICMP", IPPROTO_ICMP, {3, 4}, 8, 0, 0, 0, 0x0304, 0},
        {"ESP", IPPROTO_ESP, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}, 8, 0, 0, 0, 0, 0x11223344},
        {"AH", IPPROTO_AH, {50, 4, 0, 0, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 1}, 12, 0, 0, 0, 0, 0x55667788},
        {"IPcomp", IPPROTO_COMP, {4, 0, 0x12, 0x34}, 4, 0, 0, 0, 0, 0x1234},
        {"GRE key", IPPROTO_GRE, {0x20, 0, 0x08, 0, 0xde, 0xad, 0xbe, 0xef}, 8, 0, 0, 0, 0, 0xdeadbeef},
        {"GRE key after checksum", IPPROTO_GRE, {0xa0, 0, 0x08, 0, 0x12, 0x34, 0, 0, 0xca, 0xfe, 0xba, 0xbe}, 12, 0,
         0, 0, 0, 0xcafebabe},
        {"GRE without key", IPPROTO_GRE, {0x00, 0, 0x08, 0, 0xde, 0xad, 0xbe, 0xef}, 8, 0, 0, 0, 0, 0},
        {"truncated TCP", IPPROTO_TCP, {0x04, 0xd2}, 2, 0, 0, 0, 0, 0},
    };
    for (const flow_row &r : rows)
        decode4(t, r);
}

// ESP, AH and IPcomp carry no SPI over IPv6; the walk passes extension
// headers, and behind a fragment header only the protocol is kept.
void ipv6_flow_keys(ktest *t)
{
    struct row {
        const char *what;
        u8 nexthdr;
        u8 rest[24];
        unsigned len;
        u8 proto;
        u16 sport, dport; // or ICMPv6 type<<8|code, or MH type in sport
        bool mh;
    } rows[] = {
        {"ESP", IPPROTO_ESP, {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1}, 8, IPPROTO_ESP, 0, 0, false},
        {"AH", IPPROTO_AH, {59, 4, 0, 0, 0x55, 0x66, 0x77, 0x88, 0, 0, 0, 1}, 12, IPPROTO_AH, 0, 0, false},
        {"IPcomp", IPPROTO_COMP, {4, 0, 0x12, 0x34}, 4, IPPROTO_COMP, 0, 0, false},
        {"UDP behind hop-by-hop", NEXTHDR_HOP, {IPPROTO_UDP, 0, 1, 4, 0, 0, 0, 0, 0x04, 0xd2, 0x00, 0x35}, 16,
         IPPROTO_UDP, 1234, 53, false},
        {"UDP behind a fragment header", NEXTHDR_FRAGMENT, {IPPROTO_UDP, 0, 0, 1, 0, 0, 0, 7, 0x04, 0xd2, 0x00, 0x35},
         16, IPPROTO_UDP, 0, 0, false},
        {"ICMPv6", IPPROTO_ICMPV6, {128, 0, 0, 0}, 8, IPPROTO_ICMPV6, 0x8000, 0, false},
        {"Mobility Header", IPPROTO_MH, {59, 1, 5, 0, 0, 0, 0, 0}, 8, IPPROTO_MH, 5, 0, true},
        {"MH behind a fragment header", NEXTHDR_FRAGMENT, {IPPROTO_MH, 0, 0, 1, 0, 0, 0, 7, 59, 1, 5, 0, 0, 0, 0, 0},
         16, IPPROTO_MH, 0, 0, true},
    };
    for (const row &r : rows) {
        struct sk_buff *skb = ip6_packet(r.nexthdr, r.rest, r.len);
        struct flowi fl;
        memset(&fl, 0xa5, sizeof(fl));
        KT_EXPECT_EQ(t, __xfrm_decode_session(skb, &fl, AF_INET6, 0), 0);
        const struct flowi6 &f = fl.u.ip6;
        bool ok = f.flowi6_proto == r.proto && f.saddr.s6_addr[15] == 1 && f.daddr.s6_addr[15] == 1;
        if (r.mh)
            ok = ok && f.uli.mht.type == r.sport;
        else if (r.proto == IPPROTO_ICMPV6)
            ok = ok && f.uli.icmpt.type == (r.sport >> 8) && f.uli.icmpt.code == (r.sport & 0xff);
        else
            ok = ok && be16(f.uli.ports.sport) == r.sport && be16(f.uli.ports.dport) == r.dport;
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "%s: proto %u uli %08x", r.what, f.flowi6_proto, be32(f.uli.spi));
        kfree_skb(skb);
    }
}

// ---- IPv6 order of templates and states

// Templates: transport, route optimisation and in-trigger, tunnel and
// BEET, in their given order within a class; states: AH in transport
// mode after the other transport states, before tunnels.
void ipv6_template_and_state_order(ktest *t)
{
    struct xfrm_tmpl tmpl[6] = {};
    const u8 modes[6] = {XFRM_MODE_TUNNEL, XFRM_MODE_TRANSPORT, XFRM_MODE_ROUTEOPTIMIZATION, XFRM_MODE_BEET,
                         XFRM_MODE_TRANSPORT, XFRM_MODE_IN_TRIGGER};
    struct xfrm_tmpl *src[6], *dst[6] = {};
    for (int i = 0; i < 6; i++) {
        tmpl[i].mode = modes[i];
        src[i] = &tmpl[i];
    }
    KT_EXPECT_EQ(t, xfrm_tmpl_sort(dst, src, 6, AF_INET6, &init_net), 0);
    const int want_t[6] = {1, 4, 2, 5, 0, 3};
    for (int i = 0; i < 6; i++)
        if (dst[i] != &tmpl[want_t[i]])
            ktest_fail(t, __FILE__, __LINE__, "template %d is #%d", i, dst[i] ? (int)(dst[i] - tmpl) : -1);
    for (int i = 0; i < 6; i++)
        KT_EXPECT(t, src[i] == nullptr);

    // IPv4 keeps the given order.
    for (int i = 0; i < 6; i++)
        src[i] = &tmpl[i];
    KT_EXPECT_EQ(t, xfrm_tmpl_sort(dst, src, 6, AF_INET, &init_net), 0);
    for (int i = 0; i < 6; i++)
        KT_EXPECT(t, dst[i] == &tmpl[i]);

    static struct xfrm_state st[5];
    const u8 smodes[5] = {XFRM_MODE_TUNNEL, XFRM_MODE_TRANSPORT, XFRM_MODE_TRANSPORT, XFRM_MODE_ROUTEOPTIMIZATION,
                          XFRM_MODE_TRANSPORT};
    const u8 sprotos[5] = {IPPROTO_ESP, IPPROTO_AH, IPPROTO_ESP, 60, IPPROTO_COMP};
    struct xfrm_state *ssrc[5], *sdst[5] = {};
    for (int i = 0; i < 5; i++) {
        st[i].props.mode = smodes[i];
        st[i].id.proto = sprotos[i];
        ssrc[i] = &st[i];
    }
    KT_EXPECT_EQ(t, xfrm_state_sort(sdst, ssrc, 5, AF_INET6), 0);
    const int want_s[5] = {2, 4, 3, 1, 0};
    for (int i = 0; i < 5; i++)
        if (sdst[i] != &st[want_s[i]])
            ktest_fail(t, __FILE__, __LINE__, "state %d is #%d", i, sdst[i] ? (int)(sdst[i] - st) : -1);
}

// ---- don't fragment before a tunnel

// A packet with DF that exceeds the route MTU before tunnelling: ICMP 3/4
// with the MTU when nobody local sent it, a local error on the sender's
// socket otherwise; without DF, or once marked for the tunnel size, it
// goes on with its protocol recorded.
void df_through_tunnel(ktest *t)
{
    lo_up();
    static u8 payload[1200];
    struct row {
        const char *what;
        u16 frag_off;
        bool tunnel_size, own_socket;
        int ret;
    } rows[] = {
        {"DF, forwarded", 0x4000, false, false, -EMSGSIZE},
        {"DF, local sender", 0x4000, false, true, -EMSGSIZE},
        {"no DF", 0, false, false, 0},
        {"DF, tunnel size", 0x4000, true, false, 0},
    };
    for (const row &r : rows) {
        struct sk_buff *skb = ip4_packet(IPPROTO_UDP, payload, sizeof(payload), r.frag_off);
        // The packet leaves on a route of its own whose path MTU is 1000.
        skb_dst_drop(skb);
        struct rtable *rt = rt_dst_alloc(init_net.loopback_dev, false, false, false);
        KT_EXPECT(t, rt != nullptr);
        if (!rt) {
            kfree_skb(skb);
            continue;
        }
        rt->rt_pmtu = 1000;
        rt->dst.expires = jiffies + 3600 * HZ;
        skb_dst_set(skb, &rt->dst);
        __skb_push(skb, 20);
        struct iphdr *iph = ip_hdr(skb);
        iph->saddr = be32(LOCAL);
        iph->daddr = be32(PEER);
        ip_send_check(iph);
        const u32 mtu = dst_mtu(&rt->dst);
        KT_EXPECT(t, skb->len > mtu);
        if (r.tunnel_size)
            IPCB(skb)->flags |= IPSKB_XFRM_TUNNEL_SIZE;

        struct socket *sock = nullptr;
        if (r.own_socket) {
            KT_EXPECT_EQ(t, sock_create_kern(AF_INET, SOCK_DGRAM, IPPROTO_UDP, &sock), 0);
            int one = 1;
            kernel_setsockopt(sock, SOL_IP, IP_RECVERR, reinterpret_cast<char *>(&one), sizeof(one));
            skb->sk = sock->sk;
        }
        const unsigned long frag_needed = icmp_out(ICMP_DEST_UNREACH);
        KT_EXPECT_EQ(t, xfrm4_extract_output(nullptr, skb), r.ret);
        if (r.ret == 0)
            KT_EXPECT_EQ(t, XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_UDP);
        if (r.ret && !r.own_socket)
            KT_EXPECT_EQ(t, icmp_out(ICMP_DEST_UNREACH), frag_needed + 1);
        if (r.own_socket) {
            struct sk_buff *err = skb_dequeue(&sock->sk->sk_error_queue);
            KT_EXPECT(t, err != nullptr);
            if (err) {
                const struct sock_exterr_skb *serr = SKB_EXT_ERR(err);
                KT_EXPECT_EQ(t, serr->ee.ee_errno, EMSGSIZE);
                KT_EXPECT_EQ(t, serr->ee.ee_info, mtu);
                kfree_skb(err);
            }
            skb->sk = nullptr;
        }
        kfree_skb(skb);
        if (sock)
            sock_release(sock);
    }
}

// Over IPv6 the size check before a tunnel never uses less than 1280
// bytes, whatever the route says: a packet up to 1280 bytes goes on, a
// longer one without a sender is answered with packet too big carrying
// 1280.
void ipv6_mtu_floor(ktest *t)
{
    lo_up();
    static u8 payload[1400];
    struct row {
        unsigned len;
        int ret;
    } rows[] = {{1200 - 40, 0}, {1280 - 40, 0}, {1300 - 40, -EMSGSIZE}};
    for (const row &r : rows) {
        struct flowi6 fl6 = {};
        fl6.daddr.s6_addr[15] = 1;
        struct dst_entry *dst = icmp6_dst_alloc(init_net.loopback_dev, &fl6);
        KT_EXPECT(t, !IS_ERR(dst));
        if (IS_ERR(dst))
            continue;
        dst_metric_set(dst, RTAX_MTU, 1000);
        struct sk_buff *skb = ip6_packet(IPPROTO_UDP, payload, r.len);
        __skb_push(skb, 40);
        skb_dst_set(skb, dst);
        const unsigned long too_big =
            (unsigned long)atomic_long_read(&init_net.ipv6.icmpv6msg_statistics->mibs[256 + ICMPV6_PKT_TOOBIG]);
        KT_EXPECT_EQ(t, xfrm6_extract_output(nullptr, skb), r.ret);
        const unsigned long sent =
            (unsigned long)atomic_long_read(&init_net.ipv6.icmpv6msg_statistics->mibs[256 + ICMPV6_PKT_TOOBIG]);
        KT_EXPECT_EQ(t, sent, too_big + (r.ret ? 1 : 0));
        if (!r.ret)
            KT_EXPECT_EQ(t, XFRM_MODE_SKB_CB(skb)->protocol, IPPROTO_UDP);
        kfree_skb(skb);
    }
}

// ---- a protected datagram over lo

extern "C" int xfrm_test_type_init(void);
extern "C" void xfrm_test_type_exit(void);
extern "C" int xfrm_test_mode_init(void);
extern "C" void xfrm_test_mode_exit(void);
const struct in6_addr kLoop = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

// Policies both ways and one state covering loopback traffic of `family`
// (it is both the sending and the receiving state), ESP in `mode`.
struct lo_ipsec {
    struct xfrm_policy *pol[2] = {};
    struct xfrm_state *x = nullptr;
    int family;

    lo_ipsec(int fam, u8 mode, const xfrm_address_t &lo) : family(fam)
    {
        for (int dir : {XFRM_POLICY_IN, XFRM_POLICY_OUT}) {
            struct xfrm_policy *xp = xfrm_policy_alloc(&init_net, GFP_KERNEL_CTX);
            if (!xp)
                return;
            xp->selector.family = (u16)fam;
            xp->selector.proto = IPPROTO_UDP;
            xp->family = (u16)fam;
            xp->action = XFRM_POLICY_ALLOW;
            xp->type = XFRM_POLICY_TYPE_MAIN;
            xp->lft.soft_byte_limit = xp->lft.hard_byte_limit = XFRM_INF;
            xp->lft.soft_packet_limit = xp->lft.hard_packet_limit = XFRM_INF;
            struct xfrm_tmpl *t = &xp->xfrm_vec[0];
            t->id.proto = IPPROTO_ESP;
            t->id.daddr = lo;
            t->saddr = lo;
            t->mode = mode;
            t->reqid = 7;
            t->encap_family = (u16)fam;
            t->aalgos = t->ealgos = t->calgos = ~0u;
            xp->xfrm_nr = 1;
            if (xfrm_policy_insert(dir, xp, 0)) {
                xfrm_policy_destroy(xp);
                return;
            }
            pol[dir] = xp;
        }
        x = xfrm_state_alloc(&init_net);
        if (!x)
            return;
        x->id.daddr = lo;
        x->id.spi = htonl(0x4242);
        x->id.proto = IPPROTO_ESP;
        x->props.saddr = lo;
        x->props.family = (u16)fam;
        x->props.mode = mode;
        x->props.reqid = 7;
        x->props.replay_window = 32;
        x->sel.family = mode == XFRM_MODE_TUNNEL ? 0 : (u16)fam;
        x->aalg = static_cast<struct xfrm_algo_auth *>(kzalloc(sizeof(struct xfrm_algo_auth) + 16, GFP_KERNEL_CTX));
        if (x->aalg) {
            strcpy(x->aalg->alg_name, "hmac(sha1)");
            x->aalg->alg_key_len = 128;
            memcpy(x->aalg->alg_key, "0123456789abcdef", 16);
        }
        if (!x->aalg || xfrm_init_state(x) || xfrm_state_add(x)) {
            x->km.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            x = nullptr;
        }
    }
    ~lo_ipsec()
    {
        if (x) {
            xfrm_state_delete(x);
            xfrm_state_put(x);
        }
        for (int dir : {XFRM_POLICY_IN, XFRM_POLICY_OUT}) {
            if (!pol[dir])
                continue;
            int err = 0;
            struct xfrm_policy *xp =
                xfrm_policy_byid(&init_net, 0, XFRM_POLICY_TYPE_MAIN, dir, pol[dir]->index, 1, &err);
            if (xp)
                xfrm_pol_put(xp);
        }
        xfrm_garbage_collect(&init_net);
    }
    bool ok() const { return pol[0] && pol[1] && x; }
};

// IPv4 keeps lo out of IPsec ("disable_xfrm" and "disable_policy" are on
// for loopback devices) and routes no re-injected 127/8 packet
// ("route_localnet" off); the case turns all three round for its run.
struct lo4_ipsec_allowed {
    int noxfrm, nopolicy, localnet;
    lo4_ipsec_allowed()
    {
        struct in_device *in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
        noxfrm = IN_DEV_CONF_GET(in_dev, NOXFRM);
        nopolicy = IN_DEV_CONF_GET(in_dev, NOPOLICY);
        localnet = IN_DEV_CONF_GET(in_dev, ROUTE_LOCALNET);
        set(0, 0, 1);
    }
    ~lo4_ipsec_allowed() { set(noxfrm, nopolicy, localnet); }
    static void set(int x, int p, int l)
    {
        struct in_device *in_dev = __in_dev_get_rtnl(init_net.loopback_dev);
        IN_DEV_CONF_SET(in_dev, NOXFRM, x);
        IN_DEV_CONF_SET(in_dev, NOPOLICY, p);
        IN_DEV_CONF_SET(in_dev, ROUTE_LOCALNET, l);
        rt_cache_flush(&init_net);
    }
};

// A UDP datagram to a socket on lo under ESP policies, in transport and
// tunnel mode over both families: the receiver gets it unchanged, having
// gone out through the family's glue (the bundle, the size check, the
// transform) and in through the ESP chain, the input loop and the
// family's finish; the one state counted it once each way.
void esp_over_lo(ktest *t)
{
    lo_up();
    lo4_ipsec_allowed allowed;
    KT_EXPECT_EQ(t, xfrm_test_type_init(), 0);
    KT_EXPECT_EQ(t, xfrm_test_mode_init(), 0);
    struct row {
        const char *what;
        int family;
        u8 mode;
    } rows[] = {{"IPv4 transport", AF_INET, XFRM_MODE_TRANSPORT},
                {"IPv4 tunnel", AF_INET, XFRM_MODE_TUNNEL},
                {"IPv6 transport", AF_INET6, XFRM_MODE_TRANSPORT},
                {"IPv6 tunnel", AF_INET6, XFRM_MODE_TUNNEL}};
    for (const row &r : rows) {
        xfrm_address_t lo = {};
        if (r.family == AF_INET)
            lo.a4 = be32(LOCAL);
        else
            lo.in6 = kLoop;
        lo_ipsec sa(r.family, r.mode, lo);
        if (!sa.ok()) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no policies or state", r.what);
            continue;
        }
        struct socket *rx = nullptr, *tx = nullptr;
        KT_EXPECT_EQ(t, sock_create_kern(r.family, SOCK_DGRAM, IPPROTO_UDP, &rx), 0);
        KT_EXPECT_EQ(t, sock_create_kern(r.family, SOCK_DGRAM, IPPROTO_UDP, &tx), 0);
        if (!rx || !tx) {
            if (rx)
                sock_release(rx);
            if (tx)
                sock_release(tx);
            continue;
        }
        struct sockaddr_in6 a6 = {};
        struct sockaddr_in a4 = {};
        struct sockaddr *addr;
        int alen;
        if (r.family == AF_INET) {
            a4.sin_family = AF_INET;
            a4.sin_addr.s_addr = be32(LOCAL);
            a4.sin_port = be16(5555);
            addr = reinterpret_cast<struct sockaddr *>(&a4);
            alen = sizeof(a4);
        } else {
            a6.sin6_family = AF_INET6;
            a6.sin6_addr = kLoop;
            a6.sin6_port = be16(5555);
            addr = reinterpret_cast<struct sockaddr *>(&a6);
            alen = sizeof(a6);
        }
        KT_EXPECT_EQ(t, kernel_bind(rx, addr, alen), 0);

        static const char text[] = "under ESP over loopback";
        struct msghdr msg = {};
        msg.msg_name = addr;
        msg.msg_namelen = alen;
        struct kvec vec = {const_cast<char *>(text), sizeof(text)};
        KT_EXPECT_EQ(t, kernel_sendmsg(tx, &msg, &vec, 1, sizeof(text)), (int)sizeof(text));

        // Blocks until the datagram came through (loopback delivers it).
        char buf[64] = {};
        struct msghdr in = {};
        struct kvec iv = {buf, sizeof(buf)};
        const int n = kernel_recvmsg(rx, &in, &iv, 1, sizeof(buf), 0);
        if (n != (int)sizeof(text) || memcmp(buf, text, sizeof(text)))
            ktest_fail(t, __FILE__, __LINE__, "%s: received %d bytes", r.what, n);
        KT_EXPECT_EQ(t, sa.x->curlft.packets, 2);
        KT_EXPECT_EQ(t, sa.x->replay.oseq, 1);
        KT_EXPECT_EQ(t, sa.x->replay.seq, 1);
        sock_release(tx);
        sock_release(rx);
    }
    xfrm_test_mode_exit();
    xfrm_test_type_exit();
}

// ---- Mobile IPv6

// A route-optimisation state of either type takes no SPI and no other
// mode, and then reserves its 24-byte header.
void mip6_state_init(ktest *t)
{
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(AF_INET6);
    KT_EXPECT(t, afinfo != nullptr);
    if (!afinfo)
        return;
    const struct xfrm_type *types[2] = {afinfo->type_map[NEXTHDR_DEST], afinfo->type_map[NEXTHDR_ROUTING]};
    xfrm_state_put_afinfo(afinfo);
    for (const struct xfrm_type *type : types) {
        KT_EXPECT(t, type != nullptr);
        if (!type)
            continue;
        struct row {
            u32 spi;
            u8 mode;
            int ret;
        } rows[] = {{be32(1), XFRM_MODE_ROUTEOPTIMIZATION, -EINVAL},
                    {0, XFRM_MODE_TRANSPORT, -EINVAL},
                    {0, XFRM_MODE_TUNNEL, -EINVAL},
                    {0, XFRM_MODE_ROUTEOPTIMIZATION, 0}};
        for (const row &r : rows) {
            static struct xfrm_state x;
            memset(&x, 0, sizeof(x));
            x.id.spi = r.spi;
            x.props.mode = r.mode;
            KT_EXPECT_EQ(t, type->init_state(&x), r.ret);
            if (!r.ret)
                KT_EXPECT_EQ(t, x.props.header_len, 24);
        }
    }
}

// A raw IPv6 socket of `proto` on ::1, released at scope end.
struct raw6 {
    struct socket *sock = nullptr;
    explicit raw6(int proto)
    {
        if (sock_create_kern(AF_INET6, SOCK_RAW, proto, &sock))
            sock = nullptr;
    }
    ~raw6()
    {
        if (sock)
            sock_release(sock);
    }
    raw6(const raw6 &) = delete;
    raw6 &operator=(const raw6 &) = delete;
    static struct sockaddr_in6 loopback()
    {
        struct sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_addr.s6_addr[15] = 1;
        return a;
    }
    int send(const u8 *buf, unsigned len)
    {
        struct sockaddr_in6 to = loopback();
        struct msghdr msg = {};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        struct kvec vec = {const_cast<u8 *>(buf), len};
        return kernel_sendmsg(sock, &msg, &vec, 1, len);
    }
    // Blocks for the next packet; its length.
    int recv(u8 *buf, unsigned size)
    {
        struct msghdr msg = {};
        struct kvec vec = {buf, size};
        return kernel_recvmsg(sock, &msg, &vec, 1, size, 0);
    }
};

// Mobility Header messages to a raw protocol-135 socket: a Binding Update
// with header length 0 and one with a payload protocol other than 59 are
// refused with parameter problems pointing at byte 1 and byte 0 of the
// header (40 and 41 counting the fixed IPv6 header); a well-formed one is
// delivered.  Loopback keeps the order, so the good message arriving
// shows the bad ones were judged first.
void mobility_header_filter(ktest *t)
{
    lo_up();
    raw6 mh(IPPROTO_MH), sender(IPPROTO_MH), icmp(IPPROTO_ICMPV6);
    KT_EXPECT(t, mh.sock && sender.sock && icmp.sock);
    if (!mh.sock || !sender.sock || !icmp.sock)
        return;
    struct sockaddr_in6 lo = raw6::loopback();
    KT_EXPECT_EQ(t, kernel_bind(mh.sock, reinterpret_cast<struct sockaddr *>(&lo), sizeof(lo)), 0);

    // payload proto, header length, type, reserved, checksum, then data.
    const u8 bu_short[8] = {59, 0, 5, 0, 0, 0, 0, 0};
    const u8 bu_proto[16] = {6, 1, 5, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    const u8 bu_good[16] = {59, 1, 5, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0};
    struct row {
        const u8 *msg;
        unsigned len;
        int pointer;
    } rows[] = {{bu_short, sizeof(bu_short), 41}, {bu_proto, sizeof(bu_proto), 40}};
    for (const row &r : rows)
        KT_EXPECT_EQ(t, sender.send(r.msg, r.len), (int)r.len);
    KT_EXPECT_EQ(t, sender.send(bu_good, sizeof(bu_good)), (int)sizeof(bu_good));

    u8 buf[256];
    const int n = mh.recv(buf, sizeof(buf));
    KT_EXPECT_EQ(t, n, (int)sizeof(bu_good));
    if (n == (int)sizeof(bu_good))
        KT_EXPECT_EQ(t, buf[9], 2);

    for (const row &r : rows) {
        // Parameter problems for other senders' traffic may pass too: look
        // for ours, the one quoting a Mobility Header.
        bool found = false;
        while (!found) {
            const int m = icmp.recv(buf, sizeof(buf));
            if (m < 8 + 40 + 3)
                break;
            if (buf[0] != ICMPV6_PARAMPROB || buf[8 + 6] != IPPROTO_MH)
                continue;
            found = true;
            KT_EXPECT_EQ(t, buf[1], ICMPV6_HDR_FIELD);
            KT_EXPECT_EQ(t, (int)be32(*reinterpret_cast<const u32 *>(buf + 4)), r.pointer);
            KT_EXPECT(t, !memcmp(buf + 8 + 40, r.msg, 3));
        }
        KT_EXPECT(t, found);
    }
}

// ---- Mobile IPv6 addresses through route-optimisation states

constexpr struct in6_addr in6_last(u8 last, u8 first = 0x20)
{
    return {{{first, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}}};
}
const struct in6_addr kHome = in6_last(0x0e), kCareOf = in6_last(0xca), kOther = in6_last(0x99);

// A valid route-optimisation state of the home-address option type.
struct xfrm_state *ro_state(const struct in6_addr &daddr, const struct in6_addr &saddr,
                            const struct in6_addr &coaddr, u8 flags)
{
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr.in6 = daddr;
    x->id.proto = NEXTHDR_DEST;
    x->props.saddr.in6 = saddr;
    x->props.family = AF_INET6;
    x->props.mode = XFRM_MODE_ROUTEOPTIMIZATION;
    x->props.flags = flags;
    x->sel.family = AF_INET6;
    x->coaddr = static_cast<xfrm_address_t *>(kzalloc(sizeof(xfrm_address_t), GFP_KERNEL_CTX));
    if (x->coaddr)
        x->coaddr->in6 = coaddr;
    if (!x->coaddr || xfrm_init_state(x) || xfrm_state_add(x)) {
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

// From `src` to ::1 with a destination options header that holds the
// home-address option (PadN, then the option) and no next header.
struct sk_buff *hao_packet(const struct in6_addr &src, const struct in6_addr &home)
{
    u8 dst[24] = {NEXTHDR_NONE, 2, IPV6_TLV_PADN, 2, 0, 0, IPV6_TLV_HAO, 16};
    memcpy(dst + 8, &home, 16);
    struct sk_buff *skb = ip6_packet(NEXTHDR_DEST, dst, sizeof(dst));
    if (skb)
        ipv6_hdr(skb)->saddr = src;
    return skb;
}

// The home-address option counts when a state for (destination, home
// address) accepts the packet's care-of source: then source and home
// address swap places and the state counts the packet.  A state for
// another care-of address refuses it, and the wildcard pairs (any source,
// any address) take only states marked for wildcard receive.
void mip6_home_address(ktest *t)
{
    lo_up();
    KT_EXPECT_EQ(t, xfrm_test_mode_init(), 0);
    const struct in6_addr any = {};
    struct row {
        const char *what;
        struct in6_addr daddr, saddr, coaddr;
        u8 flags;
        bool accepted;
    } rows[] = {
        {"exact pair", kLoop, kHome, kCareOf, 0, true},
        {"other care-of address", kLoop, kHome, kOther, 0, false},
        {"any care-of address", kLoop, kHome, any, 0, true},
        {"any source, not wildcard", kLoop, any, kCareOf, 0, false},
        {"any source, wildcard", kLoop, any, kCareOf, XFRM_STATE_WILDRECV, true},
        {"any address, not wildcard", any, any, kCareOf, 0, false},
        {"any address, wildcard", any, any, kCareOf, XFRM_STATE_WILDRECV, true},
    };
    for (const row &r : rows) {
        struct xfrm_state *x = ro_state(r.daddr, r.saddr, r.coaddr, r.flags);
        if (!x) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no state", r.what);
            continue;
        }
        struct sk_buff *skb = hao_packet(kCareOf, kHome);
        freed_count = 0;
        skb->destructor = count_free;
        skb_get(skb); // kept for a look after a refusal
        const int ret = deliver6(NEXTHDR_DEST, skb);
        if ((ret > 0) != r.accepted)
            ktest_fail(t, __FILE__, __LINE__, "%s: handler answered %d", r.what, ret);
        if (r.accepted) {
            const struct in6_addr *src = &ipv6_hdr(skb)->saddr;
            struct in6_addr in_option;
            memcpy(&in_option, skb_network_header(skb) + 40 + 8, 16);
            KT_EXPECT(t, ipv6_addr_equal(src, &kHome) && ipv6_addr_equal(&in_option, &kCareOf));
            KT_EXPECT_EQ(t, x->curlft.packets, 1);
            KT_EXPECT(t, skb->sp && skb->sp->len == 1 && skb->sp->xvec[0] == x);
            kfree_skb(skb);
        } else {
            KT_EXPECT_EQ(t, x->curlft.packets, 0);
        }
        kfree_skb(skb);
        KT_EXPECT_EQ(t, freed_count, 1);
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
    xfrm_test_mode_exit();
}

// Key-manager reports of binding errors, counted.
int reports;
int count_report(struct net *, u8 proto, struct xfrm_selector *sel, xfrm_address_t *addr)
{
    if (proto == NEXTHDR_DEST && sel->family == AF_INET6 && sel->prefixlen_s == 128 && addr &&
        ipv6_addr_equal(&addr->in6, &kHome))
        reports++;
    return 0;
}
int no_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *) { return -EINVAL; }

// A packet refused by policy is reported once per distinct packet, never
// for the Mobility Header's own signalling.
void mip6_binding_error_reports(ktest *t)
{
    struct xfrm_mgr km = {};
    km.id = "glue-test";
    km.acquire = no_acquire;
    km.report = count_report;
    KT_EXPECT_EQ(t, xfrm_register_km(&km), 0);
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(AF_INET6);
    const struct xfrm_type *type = afinfo ? afinfo->type_map[NEXTHDR_DEST] : nullptr;
    if (afinfo)
        xfrm_state_put_afinfo(afinfo);
    KT_EXPECT(t, type && type->reject);
    if (type && type->reject) {
        static struct xfrm_state x;
        memset(&x, 0, sizeof(x));
        x.xs_net = &init_net;
        struct sk_buff *skb = hao_packet(kCareOf, kHome);
        IP6CB(skb)->dsthao = 40;
        skb->tstamp = 12345;
        struct flowi fl = {};
        fl.u.ip6.flowi6_proto = IPPROTO_UDP;
        reports = 0;
        type->reject(&x, skb, &fl);
        type->reject(&x, skb, &fl);
        KT_EXPECT_EQ(t, reports, 1);
        skb->tstamp = 12346;
        type->reject(&x, skb, &fl);
        KT_EXPECT_EQ(t, reports, 2);
        // Binding updates and their kin are the protocol's own business.
        skb->tstamp = 12347;
        fl.u.ip6.flowi6_proto = IPPROTO_MH;
        fl.u.ip6.fl6_mh_type = 5;
        type->reject(&x, skb, &fl);
        KT_EXPECT_EQ(t, reports, 2);
        kfree_skb(skb);
    }
    xfrm_unregister_km(&km);
}

// ---- audit records


// Each record type with its fields: user info first (the task's login
// uid and session), host prefixes left out of policy records, a state's
// addresses and SPI in both bases, packet addresses (and the IPv6 flow
// label), sequence numbers, and an ICV failure on a packet too short for
// its SPI without one.  With auditing off nothing is written.
void audit_records(ktest *t)
{
    ipsec_records r(t);
    if (!r.ok())
        return;
    const u32 was_enabled = audit_enabled;
    audit_enabled = 1;

    char user[64];
    snprintf(user, sizeof(user), " auid=%u ses=%u", from_kuid(&init_user_ns, audit_get_loginuid(current)),
             audit_get_sessionid(current));

    static struct xfrm_policy pol4, pol6;
    memset(&pol4, 0, sizeof(pol4));
    pol4.selector.family = AF_INET;
    pol4.selector.saddr.a4 = be32(0x0a000001);
    pol4.selector.daddr.a4 = be32(0x0a000002);
    pol4.selector.prefixlen_s = 32;
    pol4.selector.prefixlen_d = 32;
    memset(&pol6, 0, sizeof(pol6));
    pol6.selector.family = AF_INET6;
    pol6.selector.saddr.in6.s6_addr[0] = 0x20;
    pol6.selector.saddr.in6.s6_addr[15] = 1;
    pol6.selector.daddr.in6.s6_addr[0] = 0x20;
    pol6.selector.prefixlen_s = 64;
    pol6.selector.prefixlen_d = 128;

    static struct xfrm_state x4, x6;
    memset(&x4, 0, sizeof(x4));
    x4.props.family = AF_INET;
    x4.props.saddr.a4 = be32(PEER);
    x4.id.daddr.a4 = be32(LOCAL);
    x4.id.spi = be32(0x1234);
    memset(&x6, 0, sizeof(x6));
    x6.props.family = AF_INET6;
    x6.id.spi = be32(300);

    const u8 esp[8] = {0, 0, 0x12, 0x34, 0, 0, 0, 7};
    struct sk_buff *p4 = ip4_packet(IPPROTO_ESP, esp, sizeof(esp), 0, false);
    struct sk_buff *p4_short = ip4_packet(IPPROTO_ESP, esp, 4, 0, false);
    struct sk_buff *p6 = ip6_packet(IPPROTO_ESP, esp, sizeof(esp));

    struct row {
        const char *what;
        void (*write)(struct sk_buff *p4, struct sk_buff *p4s, struct sk_buff *p6);
        bool user;      // user info between the operation and the rest
        const char *op; // "op=..." up to the user info
        const char *rest;
    } rows[] = {
        {"policy add, host prefixes", [](struct sk_buff *, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_policy_add(&pol4, 1, true);
         }, true, "op=SPD-add", " res=1 src=10.0.0.1 dst=10.0.0.2"},
        {"policy delete, IPv6 prefix", [](struct sk_buff *, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_policy_delete(&pol6, 0, true);
         }, true, "op=SPD-delete", " res=0 src=2000:0000:0000:0000:0000:0000:0000:0001 src_prefixlen=64 dst=2000:0000:0000:0000:0000:0000:0000:0000"},
        {"state add", [](struct sk_buff *, struct sk_buff *, struct sk_buff *) { xfrm_audit_state_add(&x4, 1, true); },
         true, "op=SAD-add", " src=127.0.0.2 dst=127.0.0.1 spi=4660(0x1234) res=1"},
        {"state delete by a timer", [](struct sk_buff *, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_state_delete(&x6, 1, false);
         }, false, "op=SAD-delete auid=4294967295 ses=4294967295", " src=0000:0000:0000:0000:0000:0000:0000:0000 dst=0000:0000:0000:0000:0000:0000:0000:0000 spi=300(0x12c) res=1"},
        {"replay overflow", [](struct sk_buff *a, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_state_replay_overflow(&x4, a);
         }, false, "op=SA-replay-overflow", " src=127.0.0.2 dst=127.0.0.1 spi=4660(0x1234)"},
        {"replayed packet", [](struct sk_buff *a, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_state_replay(&x4, a, be32(7));
         }, false, "op=SA-replayed-pkt", " src=127.0.0.2 dst=127.0.0.1 spi=4660(0x1234) seqno=7"},
        {"not found", [](struct sk_buff *, struct sk_buff *, struct sk_buff *c) {
             xfrm_audit_state_notfound_simple(c, AF_INET6);
         }, false, "op=SA-notfound", " src=0000:0000:0000:0000:0000:0000:0000:0001 dst=0000:0000:0000:0000:0000:0000:0000:0001 flowlbl=0xabcde"},
        {"not found with SPI", [](struct sk_buff *a, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_state_notfound(a, AF_INET, be32(0x1234), be32(7));
         }, false, "op=SA-notfound", " src=127.0.0.2 dst=127.0.0.1 spi=4660(0x1234) seqno=7"},
        {"ICV failure", [](struct sk_buff *a, struct sk_buff *, struct sk_buff *) {
             xfrm_audit_state_icvfail(&x4, a, IPPROTO_ESP);
         }, false, "op=SA-icv-failure", " src=127.0.0.2 dst=127.0.0.1 spi=4660(0x1234) seqno=7"},
        {"ICV failure, short packet", [](struct sk_buff *, struct sk_buff *b, struct sk_buff *) {
             xfrm_audit_state_icvfail(&x4, b, IPPROTO_ESP);
         }, false, "op=SA-icv-failure", " src=127.0.0.2 dst=127.0.0.1"},
    };
    while (r.next()) {
    }
    for (const row &row : rows) {
        row.write(p4, p4_short, p6);
        const char *got = r.next();
        char want[256];
        snprintf(want, sizeof(want), "%s%s", row.op, row.user ? user : "");
        // The task's security context may follow the user info.
        const size_t head = strlen(want), tail = strlen(row.rest);
        const size_t n = got ? strlen(got) : 0;
        if (!got || strncmp(got, want, head) || n < head + tail || strcmp(got + n - tail, row.rest))
            ktest_fail(t, __FILE__, __LINE__, "%s: got \"%s\", want \"%s...%s\"", row.what, got ? got : "(none)", want,
                       row.rest);
    }

    audit_enabled = 0;
    xfrm_audit_state_add(&x4, 1, true);
    xfrm_audit_state_icvfail(&x4, p4, IPPROTO_ESP);
    const char *extra = r.next();
    if (extra)
        ktest_fail(t, __FILE__, __LINE__, "with auditing off: \"%s\"", extra);
    audit_enabled = was_enabled;

    kfree_skb(p4);
    kfree_skb(p4_short);
    kfree_skb(p6);
}

} // namespace

KTEST_SUITE(xfrm_glue, KTEST_CASE(handler_chains), KTEST_CASE(udp_encapsulation), KTEST_CASE(ipv4_flow_keys),
            KTEST_CASE(ipv6_flow_keys), KTEST_CASE(ipv6_template_and_state_order), KTEST_CASE(df_through_tunnel),
            KTEST_CASE(ipv6_mtu_floor), KTEST_CASE(esp_over_lo),
            KTEST_CASE(mip6_state_init), KTEST_CASE(mobility_header_filter),
            KTEST_CASE(mip6_home_address), KTEST_CASE(mip6_binding_error_reports), KTEST_CASE(audit_records));
