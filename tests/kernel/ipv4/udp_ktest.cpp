// UDP and UDP-Lite inside the kernel, in the initial namespace with lo up:
// the port tables (explicit binds that share a port over distinct
// addresses, long chains searched through the address-and-port chains,
// automatic binding over a narrow port range, lookup scores, reuse-port
// spreading) and crafted datagrams handed to the receive path as IPv4
// local delivery does (checksum rules, length checks, UDP-Lite coverage,
// one multicast datagram to 70 sockets bound with SO_REUSEADDR).
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/gfp.h>
#include <initializer_list>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/udp.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>

namespace {

struct net *net0() { return &init_net; }

constexpr u32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr u16 be16(u16 v) { return __builtin_bswap16(v); }

constexpr u32 LOCAL1 = 0x7F000001; // 127.0.0.1, host order
constexpr u32 PEER = 0x7F000002;   // 127.0.0.2
constexpr u32 GROUP = 0xEF010203;  // 239.1.2.3

void lo_up()
{
    rtnl_lock();
    struct net_device *lo = net0()->loopback_dev;
    if (!(lo->flags & IFF_UP))
        dev_open(lo);
    rtnl_unlock();
}

// A kernel UDP (or UDP-Lite) socket, released at scope end.
struct ksock {
    struct socket *sock = nullptr;
    explicit ksock(int proto = IPPROTO_UDP) { sock_create_kern(AF_INET, SOCK_DGRAM, proto, &sock); }
    ~ksock()
    {
        if (sock)
            sock_release(sock);
    }
    ksock(const ksock &) = delete;
    ksock &operator=(const ksock &) = delete;
    struct sock *sk() const { return sock ? sock->sk : nullptr; }
    static struct sockaddr_in sin_of(u32 addr, u16 port)
    {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = be32(addr);
        sin.sin_port = be16(port);
        return sin;
    }
    int bind(u32 addr, u16 port)
    {
        struct sockaddr_in sin = sin_of(addr, port);
        return kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    }
    int connect(u32 addr, u16 port)
    {
        struct sockaddr_in sin = sin_of(addr, port);
        return sock->ops->connect(sock, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin), 0);
    }
    u16 port() const { return inet_sk(sock->sk)->inet_num; }
    unsigned queued() const { return skb_queue_len(&sock->sk->sk_receive_queue); }
};

unsigned long udp_mib(int field, bool lite = false)
{
    return snmp_fold_field(lite ? net0()->mib.udplite_statistics : net0()->mib.udp_statistics, field);
}

struct sock *lookup(u32 saddr, u16 sport, u32 daddr, u16 dport, struct udp_table *table = &udp_table)
{
    return __udp4_lib_lookup(net0(), be32(saddr), be16(sport), be32(daddr), be16(dport), 0, table);
}

// The socket a lookup finds, without keeping the reference.
struct sock *found(u32 saddr, u16 sport, u32 daddr, u16 dport, struct udp_table *table = &udp_table)
{
    struct sock *sk = lookup(saddr, sport, daddr, dport, table);
    if (sk)
        sock_put(sk);
    return sk;
}

// ---- crafted datagrams

struct dgram {
    u32 saddr = PEER, daddr = LOCAL1;
    u16 sport = 4000, dport = 0;
    int proto = IPPROTO_UDP;
    unsigned payload = 20;   // bytes after the UDP header
    int len_field = -1;      // -1: the true length (UDP), the coverage (UDP-Lite)
    int csum = 1;            // 1 good, 0 field zero, -1 wrong
    unsigned cover = 0;      // UDP-Lite: bytes the sum covers (0: all)
    unsigned extra = 0;      // bytes past the UDP length (padding)
};

unsigned char pattern_byte(unsigned i) { return (unsigned char)(i * 29 + 5); }

// Builds the datagram as local delivery hands it over: data at the UDP
// header, the network header before it, the route to the destination.
struct sk_buff *build(const dgram &d)
{
    const unsigned ulen = 8 + d.payload;
    const unsigned total = 20 + ulen + d.extra;
    struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    u8 *p = static_cast<u8 *>(skb_put(skb, total));
    memset(p, 0, total);
    struct iphdr *iph = reinterpret_cast<struct iphdr *>(p);
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 64;
    iph->protocol = (u8)d.proto;
    iph->tot_len = be16((u16)total);
    iph->saddr = be32(d.saddr);
    iph->daddr = be32(d.daddr);
    ip_send_check(iph);
    struct udphdr *uh = reinterpret_cast<struct udphdr *>(p + 20);
    uh->source = be16(d.sport);
    uh->dest = be16(d.dport);
    for (unsigned i = 0; i < d.payload + d.extra; i++)
        p[28 + i] = pattern_byte(i);
    const bool lite = d.proto == IPPROTO_UDPLITE;
    unsigned field = lite ? d.cover : ulen;
    if (d.len_field >= 0)
        field = (unsigned)d.len_field;
    uh->len = be16((u16)field);
    if (d.csum != 0) {
        const unsigned covered = lite && d.cover ? d.cover : ulen;
        __wsum sum = csum_partial(uh, (int)covered, 0);
        __sum16 c = csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)ulen, (unsigned short)d.proto, sum);
        if (c == 0)
            c = (__sum16)0xFFFF;
        if (d.csum < 0)
            c = (__sum16)(c ^ 0x0101);
        uh->check = c;
    }
    skb_reset_network_header(skb);
    skb_pull(skb, 20);
    skb_reset_transport_header(skb);
    // What the IP layer leaves: the datagram as long as the IP header says.
    skb->dev = net0()->loopback_dev;
    skb->protocol = be16(0x0800);
    skb->pkt_type = PACKET_HOST;
    skb->ip_summed = CHECKSUM_NONE;
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = iph->daddr;
    if ((d.daddr & 0xF0000000) == 0xE0000000) {
        fl4.flowi4_oif = net0()->loopback_dev->ifindex;
        skb->pkt_type = PACKET_MULTICAST;
    }
    struct rtable *rt = ip_route_output_key(net0(), &fl4);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return nullptr;
    }
    skb_dst_set(skb, &rt->dst);
    return skb;
}

int deliver(struct sk_buff *skb)
{
    local_bh_disable();
    rcu_read_lock();
    const int ret = ip_hdr(skb)->protocol == IPPROTO_UDPLITE ? udplite_rcv(skb) : udp_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
    return ret;
}

// ---- tables

// Both tables are a power of two in size, at least 256 and at least what
// "uhash_entries=" asked for (a run sets 1000; a value below 256 is 256).
void table_size_follows_the_boot_option(ktest *t)
{
    const unsigned long want = uhash_entries > UDP_HTABLE_SIZE_MIN ? uhash_entries : UDP_HTABLE_SIZE_MIN;
    for (struct udp_table *table : {&udp_table, &udplite_table}) {
        const unsigned long slots = (unsigned long)table->mask + 1;
        KT_EXPECT_EQ(t, slots & (slots - 1), 0);
        KT_EXPECT_EQ(t, 1UL << table->log, slots);
        KT_EXPECT(t, slots >= want && slots < 2 * want);
        KT_EXPECT(t, table->hash2 == table->hash + slots);
    }
    if (ktest_cmdline_has("uhash_entries"))
        KT_EXPECT_EQ(t, uhash_entries, 1000);
}

void ports_shared_over_addresses(ktest *t)
{
    lo_up();
    // Twelve sockets on one port with distinct local addresses: the
    // primary chain grows past the short limit.
    constexpr int N = 12;
    constexpr u16 P = 40001;
    ksock s[N];
    for (int i = 0; i < N; i++) {
        KT_EXPECT(t, s[i].sk() != nullptr);
        KT_EXPECT_EQ(t, s[i].bind(LOCAL1 + (u32)i, P), 0);
    }
    // Each address is found through the address-and-port chains.
    for (int i = 0; i < N; i++)
        KT_EXPECT(t, found(PEER, 1234, LOCAL1 + (u32)i, P) == s[i].sk());
    KT_EXPECT(t, found(PEER, 1234, LOCAL1 + N, P) == nullptr);

    // A wildcard bind overlaps every one of them; one of the addresses
    // again too.
    ksock w, again;
    KT_EXPECT_EQ(t, w.bind(0, P), -EADDRINUSE);
    KT_EXPECT_EQ(t, again.bind(LOCAL1 + 3, P), -EADDRINUSE);

    // SO_REUSEADDR on both sides lets a wildcard socket share a port; the
    // exact local address still wins the lookup, the wildcard takes the
    // rest.
    constexpr u16 Q = 40002;
    ksock a, b;
    a.sk()->sk_reuse = 1;
    b.sk()->sk_reuse = 1;
    KT_EXPECT_EQ(t, a.bind(LOCAL1, Q), 0);
    KT_EXPECT_EQ(t, b.bind(0, Q), 0);
    KT_EXPECT(t, found(PEER, 1, LOCAL1, Q) == a.sk());
    KT_EXPECT(t, found(PEER, 1, LOCAL1 + 1, Q) == b.sk());

    // A connected socket outranks both for its own peer only.
    ksock c;
    c.sk()->sk_reuse = 1;
    KT_EXPECT_EQ(t, c.bind(LOCAL1, Q), 0);
    KT_EXPECT_EQ(t, c.connect(PEER, 777), 0);
    KT_EXPECT(t, found(PEER, 777, LOCAL1, Q) == c.sk());
    KT_EXPECT(t, found(PEER, 778, LOCAL1, Q) != c.sk());

    // Gone from both chains when released.
    struct sock *gone = s[5].sk();
    sock_release(s[5].sock);
    s[5].sock = nullptr;
    KT_EXPECT(t, found(PEER, 1234, LOCAL1 + 5, P) == nullptr);
    KT_EXPECT(t, gone != nullptr);
    ksock reuse;
    KT_EXPECT_EQ(t, reuse.bind(LOCAL1 + 5, P), 0);
    KT_EXPECT(t, found(PEER, 1234, LOCAL1 + 5, P) == reuse.sk());
}

void automatic_ports_from_the_range(ktest *t)
{
    lo_up();
    struct net *net = net0();
    const int old_low = net->ipv4.ip_local_ports.range[0], old_high = net->ipv4.ip_local_ports.range[1];
    auto set_range = [&](int low, int high) {
        write_seqlock(&net->ipv4.ip_local_ports.lock);
        net->ipv4.ip_local_ports.range[0] = low;
        net->ipv4.ip_local_ports.range[1] = high;
        write_sequnlock(&net->ipv4.ip_local_ports.lock);
    };

    // Eight ports: eight sockets take each once, a ninth finds none after
    // visiting every slot.
    constexpr int LOW = 45000, N = 8;
    set_range(LOW, LOW + N - 1);
    ksock s[N + 1];
    bool seen[N] = {};
    for (int i = 0; i < N; i++) {
        KT_EXPECT_EQ(t, s[i].sk()->sk_prot->get_port(s[i].sk(), 0), 0);
        const int p = s[i].port();
        KT_EXPECT(t, p >= LOW && p < LOW + N);
        if (p >= LOW && p < LOW + N) {
            KT_EXPECT(t, !seen[p - LOW]);
            seen[p - LOW] = true;
        }
    }
    KT_EXPECT_EQ(t, s[N].sk()->sk_prot->get_port(s[N].sk(), 0), 1);
    KT_EXPECT_EQ(t, s[N].port(), 0);

    // A port whose only holder shares it (both SO_REUSEADDR) is free.
    set_range(45100, 45100);
    ksock x, y;
    x.sk()->sk_reuse = 1;
    y.sk()->sk_reuse = 1;
    KT_EXPECT_EQ(t, x.bind(0, 45100), 0);
    KT_EXPECT_EQ(t, y.sk()->sk_prot->get_port(y.sk(), 0), 0);
    KT_EXPECT_EQ(t, y.port(), 45100);
    set_range(old_low, old_high);

    // Disconnect gives back a port that connect chose, not one bind fixed.
    ksock chosen, fixed;
    KT_EXPECT_EQ(t, chosen.connect(LOCAL1, 9), 0);
    const u16 port = chosen.port();
    KT_EXPECT(t, port != 0);
    KT_EXPECT(t, found(LOCAL1, 9, LOCAL1, port) == chosen.sk());
    KT_EXPECT_EQ(t, fixed.bind(LOCAL1, 45200), 0);
    KT_EXPECT_EQ(t, fixed.connect(LOCAL1, 9), 0);
    struct sockaddr unspec;
    memset(&unspec, 0, sizeof(unspec));
    unspec.sa_family = AF_UNSPEC;
    ksock *both[] = {&chosen, &fixed};
    for (ksock *k : both)
        KT_EXPECT_EQ(t, k->sock->ops->connect(k->sock, &unspec, sizeof(unspec), 0), 0);
    KT_EXPECT_EQ(t, chosen.port(), 0);
    KT_EXPECT_EQ(t, inet_sk(chosen.sk())->inet_sport, 0);
    KT_EXPECT(t, found(LOCAL1, 9, LOCAL1, port) == nullptr);
    KT_EXPECT_EQ(t, fixed.port(), 45200);
    KT_EXPECT(t, found(LOCAL1, 9, LOCAL1, 45200) == fixed.sk());
}

void reuseport_spreads_flows(ktest *t)
{
    lo_up();
    constexpr u16 P = 40003;
    ksock a, b;
    a.sk()->sk_reuseport = 1;
    b.sk()->sk_reuseport = 1;
    KT_EXPECT_EQ(t, a.bind(LOCAL1, P), 0);
    KT_EXPECT_EQ(t, b.bind(LOCAL1, P), 0);
    int hits_a = 0, hits_b = 0;
    for (u16 sport = 1000; sport < 1064; sport++) {
        struct sock *first = found(PEER, sport, LOCAL1, P);
        // One flow always meets the same socket.
        for (int i = 0; i < 4; i++)
            KT_EXPECT(t, found(PEER, sport, LOCAL1, P) == first);
        hits_a += first == a.sk();
        hits_b += first == b.sk();
    }
    KT_EXPECT_EQ(t, hits_a + hits_b, 64);
    KT_EXPECT(t, hits_a > 0 && hits_b > 0);
}

// ---- receive path

constexpr u16 CSUM_PORT = 40004;

void checksum_and_length_rules(ktest *t)
{
    lo_up();
    ksock s;
    KT_EXPECT_EQ(t, s.bind(LOCAL1, CSUM_PORT), 0);
    struct row {
        const char *what;
        dgram d;
        bool delivered;
        unsigned delivered_len; // UDP bytes queued
        int csumerrors, inerrors, noports;
    };
    auto mk = [](unsigned payload, int csum, int len_field = -1, unsigned extra = 0, u16 port = CSUM_PORT) {
        dgram d;
        d.dport = port;
        d.payload = payload;
        d.csum = csum;
        d.len_field = len_field;
        d.extra = extra;
        return d;
    };
    const row rows[] = {
        {"good sum", mk(20, 1), true, 28, 0, 0, 0},
        {"zero sum: no checksum", mk(20, 0), true, 28, 0, 0, 0},
        {"bad short sum dropped on arrival", mk(20, -1), false, 0, 1, 1, 0},
        {"length 7", mk(20, 1, 7), false, 0, 0, 1, 0},
        {"length beyond the packet", mk(20, 1, 29), false, 0, 0, 1, 0},
        {"padding trimmed", mk(20, 1, -1, 12), true, 28, 0, 0, 0},
        {"bad long sum caught before it is read", mk(200, -1), false, 0, 1, 1, 0},
        {"good long sum", mk(200, 1), true, 208, 0, 0, 0},
        {"no socket, bad sum: no port-unreachable", mk(20, -1, -1, 0, 40099), false, 0, 1, 1, 0},
        {"no socket, good sum", mk(20, 1, -1, 0, 40099), false, 0, 0, 0, 1},
    };
    for (const auto &r : rows) {
        const unsigned long cs0 = udp_mib(UDP_MIB_CSUMERRORS), in0 = udp_mib(UDP_MIB_INERRORS),
                           np0 = udp_mib(UDP_MIB_NOPORTS);
        struct sk_buff *skb = build(r.d);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        deliver(skb);
        // Long datagrams are checked when the queue is first looked at.
        const int first = first_packet_length(s.sk());
        struct sk_buff *q = skb_dequeue(&s.sk()->sk_receive_queue);
        if ((q != nullptr) != r.delivered)
            ktest_fail(t, __FILE__, __LINE__, "%s: delivered %d", r.what, q != nullptr);
        KT_EXPECT_EQ(t, first, q ? (int)q->len : 0);
        if (q) {
            KT_EXPECT_EQ(t, q->len, r.delivered_len);
            KT_EXPECT_EQ(t, be16(udp_hdr(q)->dest), CSUM_PORT);
            skb_free_datagram(s.sk(), q);
        }
        KT_EXPECT_EQ(t, udp_mib(UDP_MIB_CSUMERRORS) - cs0, (unsigned long)r.csumerrors);
        KT_EXPECT_EQ(t, udp_mib(UDP_MIB_INERRORS) - in0, (unsigned long)r.inerrors);
        KT_EXPECT_EQ(t, udp_mib(UDP_MIB_NOPORTS) - np0, (unsigned long)r.noports);
    }
}

void udplite_coverage(ktest *t)
{
    lo_up();
    constexpr u16 P = 40005;
    ksock s(IPPROTO_UDPLITE);
    KT_EXPECT(t, s.sk() != nullptr);
    KT_EXPECT_EQ(t, s.bind(LOCAL1, P), 0);
    // UDP's table does not know a UDP-Lite socket.
    KT_EXPECT(t, found(PEER, 1, LOCAL1, P) == nullptr);
    KT_EXPECT(t, found(PEER, 1, LOCAL1, P, &udplite_table) == s.sk());
    struct row {
        const char *what;
        unsigned cover;  // header field
        int csum;
        bool corrupt_tail; // change a byte past the coverage after summing
        bool delivered;
        u8 partial;
        u16 cscov;
    };
    static const row rows[] = {
        {"coverage 0 is full", 0, 1, false, true, 0, 108},
        {"coverage 4 is an error", 4, 1, false, false, 0, 0},
        {"coverage equal to the length is full", 108, 1, false, true, 0, 108},
        {"coverage 20 is partial", 20, 1, false, true, 1, 20},
        {"bytes past the coverage are not checked", 20, 1, true, true, 1, 20},
        {"zero checksum is an error", 20, 0, false, false, 0, 0},
        {"wrong sum over the coverage", 20, -1, false, false, 0, 0},
    };
    for (const auto &r : rows) {
        dgram d;
        d.proto = IPPROTO_UDPLITE;
        d.dport = P;
        d.payload = 100;
        d.cover = r.cover;
        d.csum = r.csum;
        struct sk_buff *skb = build(d);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        if (r.corrupt_tail)
            skb->data[60] ^= 0xFF;
        const unsigned long cs0 = udp_mib(UDP_MIB_CSUMERRORS, true);
        deliver(skb);
        // A partly covered sum is checked when the queue is looked at.
        first_packet_length(s.sk());
        struct sk_buff *q = skb_dequeue(&s.sk()->sk_receive_queue);
        if ((q != nullptr) != r.delivered)
            ktest_fail(t, __FILE__, __LINE__, "%s: delivered %d", r.what, q != nullptr);
        if (q) {
            KT_EXPECT_EQ(t, UDP_SKB_CB(q)->partial_cov, r.partial);
            KT_EXPECT_EQ(t, UDP_SKB_CB(q)->cscov, r.cscov);
            skb_free_datagram(s.sk(), q);
        } else
            KT_EXPECT_EQ(t, udp_mib(UDP_MIB_CSUMERRORS, true) - cs0, 1);
    }

    // A receiver that wants at least 40 covered bytes drops 20; one that
    // wants full coverage drops every partial one.
    static const int wants[] = {40, 0};
    for (int want : wants) {
        udp_sk(s.sk())->pcrlen = (u16)want;
        udp_sk(s.sk())->pcflag |= UDPLITE_RECV_CC;
        dgram d;
        d.proto = IPPROTO_UDPLITE;
        d.dport = P;
        d.payload = 100;
        d.cover = 20;
        const unsigned long in0 = udp_mib(UDP_MIB_INERRORS, true);
        struct sk_buff *skb = build(d);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        deliver(skb);
        KT_EXPECT_EQ(t, s.queued(), 0);
        KT_EXPECT_EQ(t, udp_mib(UDP_MIB_INERRORS, true) - in0, 1);
    }
}

void multicast_reaches_every_reuseaddr_socket(ktest *t)
{
    lo_up();
    // More than one batch of collected sockets: 64 under the lock, then 6.
    constexpr int N = 70;
    constexpr u16 P = 40006;
    ksock socks[N];
    for (auto &k : socks) {
        KT_EXPECT(t, k.sk() != nullptr);
        k.sk()->sk_reuse = 1;
        KT_EXPECT_EQ(t, k.bind(0, P), 0);
    }
    // One bound to another port and one connected elsewhere stay out.
    ksock other, conn;
    other.sk()->sk_reuse = 1;
    KT_EXPECT_EQ(t, other.bind(0, P + 1), 0);
    conn.sk()->sk_reuse = 1;
    KT_EXPECT_EQ(t, conn.bind(0, P), 0);
    KT_EXPECT_EQ(t, conn.connect(LOCAL1, 9), 0);

    dgram d;
    d.daddr = GROUP;
    d.dport = P;
    d.payload = 33;
    struct sk_buff *skb = build(d);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT(t, skb_rtable(skb)->rt_flags & RTCF_MULTICAST);
        deliver(skb);
    }
    int got = 0;
    for (auto &k : socks) {
        struct sk_buff *q = skb_dequeue(&k.sk()->sk_receive_queue);
        if (q) {
            got++;
            KT_EXPECT_EQ(t, q->len, 41);
            KT_EXPECT_EQ(t, q->data[8], pattern_byte(0));
            skb_free_datagram(k.sk(), q);
        }
        KT_EXPECT_EQ(t, k.queued(), 0);
    }
    KT_EXPECT_EQ(t, got, N);
    KT_EXPECT_EQ(t, other.queued(), 0);
    KT_EXPECT_EQ(t, conn.queued(), 0);
}

} // namespace

KTEST_SUITE(udp, KTEST_CASE(table_size_follows_the_boot_option), KTEST_CASE(ports_shared_over_addresses), KTEST_CASE(automatic_ports_from_the_range),
            KTEST_CASE(reuseport_spreads_flows), KTEST_CASE(checksum_and_length_rules), KTEST_CASE(udplite_coverage),
            KTEST_CASE(multicast_reaches_every_reuseaddr_socket));
