// TCP over IPv6 through the real paths: hand-made segments from a peer
// host on a test Ethernet device reach real IPv6 TCP sockets, and what
// the stack sends back is read from the device's capture.  Resets for
// closed ports, a passive open through close, TIME-WAIT and a new SYN
// restarting on the listener, the minimum hop count, SYN cookies forced
// on, signatures over the IPv6 pseudo-header, and ICMPv6 errors quoting
// our segments to an established, a listening and a connecting socket.
#include <tovix/checksum.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/errno.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/tcp_ipv6.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "ip6_fixture.h"

namespace {

using namespace ip6fx;

constexpr u16 PEER_PORT = 40001;
constexpr u32 PEER_ISN = 1000000;

unsigned long net_mib(struct net *net, int field) { return snmp_fold_field(net->mib.net_statistics, field); }
unsigned long tcp_mib(struct net *net, int field) { return snmp_fold_field(net->mib.tcp_statistics, field); }

struct out_seg {
    u8 flags = 0;
    u8 hop_limit = 64;
    const u8 *opts = nullptr;
    unsigned int optlen = 0; // a multiple of 4
    unsigned int len = 0;    // payload bytes
};

// A segment from [A_PEER]:PEER_PORT to [A_ADDR]:port, with a correct
// checksum, handed to device A.
bool peer_sends(ip6_pair &p, u16 port, u32 seq, u32 ack, const out_seg &s)
{
    const unsigned int thlen = sizeof(struct tcphdr) + s.optlen;
    ip6_fields f;
    f.nexthdr = IPPROTO_TCP;
    f.hop_limit = s.hop_limit;
    f.saddr = A_PEER;
    f.daddr = A_ADDR;
    u8 *body = nullptr;
    struct sk_buff *skb = ip6_frame(p.a, A_PEER_MAC, f, thlen + s.len, &body);
    if (!skb)
        return false;
    struct tcphdr *th = reinterpret_cast<struct tcphdr *>(body);
    th->source = htons(PEER_PORT);
    th->dest = htons(port);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff = (u16)(thlen / 4);
    body[13] = s.flags;
    th->window = htons(29200);
    if (s.optlen)
        memcpy(body + sizeof(struct tcphdr), s.opts, s.optlen);
    for (unsigned int i = 0; i < s.len; i++)
        body[thlen + i] = (u8)('a' + i % 26);
    th->check = csum_ipv6_magic(&A_PEER, &A_ADDR, thlen + s.len, IPPROTO_TCP,
                                csum_partial(body, (int)(thlen + s.len), 0));
    return inject(p.a, skb);
}

struct in_seg {
    bool got = false;
    bool csum_ok = false;
    u8 flags = 0;
    u32 seq = 0, ack = 0;
    u16 window = 0;
    unsigned int optlen = 0, len = 0;
    u8 opts[40] = {};
    struct in6_addr saddr{}, daddr{};
    u16 sport = 0, dport = 0;
};

in_seg parse(struct sk_buff *frame)
{
    in_seg r;
    if (!frame)
        return r;
    const struct ipv6hdr *h = ip6_of(frame);
    if (h->nexthdr != IPPROTO_TCP) {
        kfree_skb(frame);
        return r;
    }
    const u8 *t8 = reinterpret_cast<const u8 *>(h + 1);
    const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(t8);
    const unsigned int tcplen = ntohs(h->payload_len);
    r.got = true;
    r.csum_ok = csum_ipv6_magic(&h->saddr, &h->daddr, tcplen, IPPROTO_TCP, csum_partial(t8, (int)tcplen, 0)) == 0;
    r.flags = t8[13];
    r.seq = ntohl(th->seq);
    r.ack = ntohl(th->ack_seq);
    r.window = ntohs(th->window);
    r.optlen = th->doff * 4u - sizeof(struct tcphdr);
    if (r.optlen <= sizeof(r.opts))
        memcpy(r.opts, t8 + sizeof(struct tcphdr), r.optlen);
    r.len = tcplen - th->doff * 4u;
    r.saddr = h->saddr;
    r.daddr = h->daddr;
    r.sport = ntohs(th->source);
    r.dport = ntohs(th->dest);
    kfree_skb(frame);
    return r;
}

// The next TCP segment device A sent (waiting for it).
in_seg next_tcp(ip6_pair &p) { return parse(next_sent6(p.a)); }

// Whether the option kind is in the segment's options.
const u8 *find_opt(const in_seg &s, u8 kind)
{
    for (unsigned int i = 0; i < s.optlen && i < sizeof(s.opts);) {
        if (s.opts[i] == TCPOPT_EOL)
            return nullptr;
        if (s.opts[i] == TCPOPT_NOP) {
            i++;
            continue;
        }
        if (s.opts[i] == kind)
            return &s.opts[i];
        if (i + 1 >= s.optlen || s.opts[i + 1] < 2)
            return nullptr;
        i += s.opts[i + 1];
    }
    return nullptr;
}

u16 mss_of(const in_seg &s)
{
    const u8 *o = find_opt(s, TCPOPT_MSS);
    return o ? (u16)(o[2] << 8 | o[3]) : 0;
}

// A listening IPv6 TCP socket on [::]:port (or nullptr, the case failed).
struct socket *listener(ktest *t, u16 port)
{
    struct socket *sock = nullptr;
    int err = sock_create_kern(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &sock);
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return nullptr;
    struct sockaddr_in6 sin6;
    memset(&sin6, 0, sizeof(sin6));
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = htons(port);
    err = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&sin6), sizeof(sin6));
    if (!err)
        err = kernel_listen(sock, 8);
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        sock_release(sock);
        return nullptr;
    }
    return sock;
}

// The connection's socket in the tables (full or TIME-WAIT), referenced.
struct sock *table_sock(u16 port)
{
    rcu_read_lock();
    struct sock *sk =
        __inet6_lookup_established(&init_net, &tcp_hashinfo, &A_PEER, htons(PEER_PORT), &A_ADDR, port, 0);
    rcu_read_unlock();
    return sk;
}

int table_state(u16 port)
{
    struct sock *sk = table_sock(port);
    if (!sk)
        return TCP_CLOSE;
    const int state = sk->sk_state == TCP_TIME_WAIT ? inet_twsk(sk)->tw_substate : sk->sk_state;
    sock_gen_put(sk);
    return state;
}

void kill_time_wait(u16 port)
{
    struct sock *sk = table_sock(port);
    if (!sk)
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
    sock_gen_put(sk);
}

// ---- resets for ports nobody listens on

void resets_for_closed_ports(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct net *net = dev_net(p.a);
    struct row {
        const char *what;
        u8 flags;
        u32 ack;
        unsigned int len;
        bool reply;
        u8 reply_flags;
        u32 reply_seq, reply_ack; // the ack relative to the segment's seq
    };
    constexpr u32 SEQ = 5000;
    // Without ACK the reset acknowledges exactly the segment's sequence
    // space: SYN and FIN count one each.
    const row rows[] = {
        {"SYN", TCPHDR_SYN, 0, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1},
        {"SYN and FIN", TCPHDR_SYN | TCPHDR_FIN, 0, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 2},
        {"data without ACK", TCPHDR_PSH, 0, 10, true, TCPHDR_RST | TCPHDR_ACK, 0, 10},
        {"FIN and data without ACK", TCPHDR_FIN, 0, 7, true, TCPHDR_RST | TCPHDR_ACK, 0, 8},
        {"ACK", TCPHDR_ACK, 777777, 0, true, TCPHDR_RST, 777777, 0},
        {"ACK with data", TCPHDR_ACK | TCPHDR_PSH, 31337, 5, true, TCPHDR_RST, 31337, 0},
        {"RST", TCPHDR_RST, 0, 0, false, 0, 0, 0},
        {"RST and ACK", TCPHDR_RST | TCPHDR_ACK, 9, 0, false, 0, 0, 0},
    };
    for (const row &r : rows) {
        drain(p.a);
        const unsigned long rsts = tcp_mib(net, TCP_MIB_OUTRSTS);
        out_seg s;
        s.flags = r.flags;
        s.len = r.len;
        REQUIRE(t, peer_sends(p, 9, SEQ, r.ack, s));
        if (!r.reply) {
            if (sent_count(p.a) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: answered", r.what);
            continue;
        }
        const in_seg got = next_tcp(p);
        if (!got.got) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no reset", r.what);
            continue;
        }
        KT_EXPECT(t, got.csum_ok);
        if (got.flags != r.reply_flags || got.seq != r.reply_seq ||
            got.ack != (r.reply_flags & TCPHDR_ACK ? SEQ + r.reply_ack : 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: flags %x seq %u ack %u", r.what, got.flags, got.seq, got.ack);
        KT_EXPECT(t, same_addr(got.saddr, A_ADDR) && same_addr(got.daddr, A_PEER));
        KT_EXPECT_EQ(t, got.sport, 9);
        KT_EXPECT_EQ(t, got.dport, PEER_PORT);
        KT_EXPECT_EQ(t, tcp_mib(net, TCP_MIB_OUTRSTS), rsts + 1);
    }
}

// ---- a passive open through close, TIME-WAIT and a restart

void open_close_and_time_wait_restart(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    constexpr u16 PORT = 8601;
    struct socket *ls = listener(t, PORT);
    REQUIRE(t, ls != nullptr);
    drain(p.a);

    out_seg syn;
    syn.flags = TCPHDR_SYN;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN, 0, syn));
    const in_seg synack = next_tcp(p);
    KT_EXPECT(t, synack.got && synack.csum_ok);
    KT_EXPECT_EQ(t, synack.flags, TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT_EQ(t, synack.ack, PEER_ISN + 1);
    // 1500 less the two headers
    KT_EXPECT_EQ(t, mss_of(synack), 1440);
    KT_EXPECT_EQ(t, table_state(PORT), TCP_CLOSE); // a request, not a socket yet

    const u32 our = synack.seq + 1;
    out_seg ack;
    ack.flags = TCPHDR_ACK;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN + 1, our, ack));
    KT_EXPECT_EQ(t, table_state(PORT), TCP_ESTABLISHED);

    struct socket *child = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(ls, &child, O_NONBLOCK), 0);
    REQUIRE(t, child != nullptr);
    {
        struct sockaddr_in6 peer;
        int len = sizeof(peer);
        KT_EXPECT_EQ(t, kernel_getpeername(child, reinterpret_cast<struct sockaddr *>(&peer), &len), 0);
        KT_EXPECT(t, same_addr(peer.sin6_addr, A_PEER));
        KT_EXPECT_EQ(t, ntohs(peer.sin6_port), PEER_PORT);
        KT_EXPECT(t, inet_csk(child->sk)->icsk_af_ops == &ipv6_specific);
    }

    // We close first: FIN-WAIT-1, FIN-WAIT-2 on the peer's ACK, TIME-WAIT
    // on its FIN (answered with an ACK).
    drain(p.a);
    KT_EXPECT_EQ(t, kernel_sock_shutdown(child, SHUT_WR), 0);
    const in_seg fin = next_tcp(p);
    KT_EXPECT(t, fin.got && (fin.flags & TCPHDR_FIN));
    KT_EXPECT_EQ(t, fin.seq, our);
    KT_EXPECT_EQ(t, table_state(PORT), TCP_FIN_WAIT1);
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN + 1, our + 1, ack));
    KT_EXPECT_EQ(t, table_state(PORT), TCP_FIN_WAIT2);
    sock_release(child);
    drain(p.a);
    out_seg peer_fin;
    peer_fin.flags = TCPHDR_FIN | TCPHDR_ACK;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN + 1, our + 1, peer_fin));
    const in_seg last_ack = next_tcp(p);
    KT_EXPECT(t, last_ack.got);
    KT_EXPECT_EQ(t, last_ack.flags, TCPHDR_ACK);
    KT_EXPECT_EQ(t, last_ack.ack, PEER_ISN + 2);
    KT_EXPECT_EQ(t, table_state(PORT), TCP_TIME_WAIT);

    // A new SYN above the old sequence space: the listener takes it over
    // from the TIME-WAIT entry.
    drain(p.a);
    const u32 isn2 = PEER_ISN + 2 + 100000;
    REQUIRE(t, peer_sends(p, PORT, isn2, 0, syn));
    const in_seg synack2 = next_tcp(p);
    KT_EXPECT(t, synack2.got);
    KT_EXPECT_EQ(t, synack2.flags, TCPHDR_SYN | TCPHDR_ACK);
    KT_EXPECT_EQ(t, synack2.ack, isn2 + 1);
    KT_EXPECT_EQ(t, table_state(PORT), TCP_CLOSE);

    // A reset ends the request; the listener goes with its socket.
    out_seg rst;
    rst.flags = TCPHDR_RST;
    peer_sends(p, PORT, isn2 + 1, 0, rst);
    kill_time_wait(PORT);
    sock_release(ls);
}

// ---- the minimum hop count

void min_hopcount_drops(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct net *net = dev_net(p.a);
    constexpr u16 PORT = 8602;
    struct socket *ls = listener(t, PORT);
    REQUIRE(t, ls != nullptr);
    inet6_sk(ls->sk)->min_hopcount = 200;
    struct row {
        u8 hop_limit;
        bool answered;
    };
    const row rows[] = {{64, false}, {199, false}, {200, true}, {255, true}};
    u32 isn = PEER_ISN;
    for (const row &r : rows) {
        drain(p.a);
        const unsigned long drops = net_mib(net, TOVIX_MIB_TCPMINTTLDROP);
        out_seg syn;
        syn.flags = TCPHDR_SYN;
        syn.hop_limit = r.hop_limit;
        REQUIRE(t, peer_sends(p, PORT, isn, 0, syn));
        if (r.answered) {
            const in_seg got = next_tcp(p);
            KT_EXPECT(t, got.got && got.flags == (TCPHDR_SYN | TCPHDR_ACK));
            KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_TCPMINTTLDROP), drops);
            out_seg rst;
            rst.flags = TCPHDR_RST;
            rst.hop_limit = 255;
            peer_sends(p, PORT, isn + 1, 0, rst);
        } else {
            if (sent_count(p.a) != 0)
                ktest_fail(t, __FILE__, __LINE__, "hop limit %u answered", r.hop_limit);
            KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_TCPMINTTLDROP), drops + 1);
        }
        isn += 1000;
    }
    sock_release(ls);
}

// ---- ICMPv6 errors about connections

// An ICMPv6 error from the peer quoting a segment we sent from local
// `port` to the peer's port with sequence `seq`: the offending IPv6 header
// and the TCP header, checksummed.
bool peer_reports(ip6_pair &p, u8 type, u8 code, u32 info, u16 port, u32 seq, u8 hop_limit = 64)
{
    constexpr unsigned int QUOTE = sizeof(struct ipv6hdr) + sizeof(struct tcphdr);
    constexpr unsigned int LEN = 8 + QUOTE;
    ip6_fields f;
    f.nexthdr = IPPROTO_ICMPV6;
    f.hop_limit = hop_limit;
    f.saddr = A_PEER;
    f.daddr = A_ADDR;
    u8 *body = nullptr;
    struct sk_buff *skb = ip6_frame(p.a, A_PEER_MAC, f, LEN, &body);
    if (!skb)
        return false;
    body[0] = type;
    body[1] = code;
    const __be32 word = htonl(info);
    memcpy(body + 4, &word, 4);
    auto *in = reinterpret_cast<struct ipv6hdr *>(body + 8);
    body[8] = 0x60;
    in->payload_len = htons(sizeof(struct tcphdr));
    in->nexthdr = IPPROTO_TCP;
    in->hop_limit = 64;
    in->saddr = A_ADDR;
    in->daddr = A_PEER;
    auto *th = reinterpret_cast<struct tcphdr *>(body + 8 + sizeof(struct ipv6hdr));
    th->source = htons(port);
    th->dest = htons(PEER_PORT);
    th->seq = htonl(seq);
    th->doff = 5;
    body[8 + sizeof(struct ipv6hdr) + 13] = TCPHDR_ACK;
    const __sum16 sum = csum_ipv6_magic(&A_PEER, &A_ADDR, LEN, IPPROTO_ICMPV6, csum_partial(body, (int)LEN, 0));
    memcpy(body + 2, &sum, 2);
    return inject(p.a, skb);
}

// A reported error: what the socket shows after it.
struct icmp_row {
    const char *what;
    u8 type, code;
    u32 info;
    int seq_off;    // from the first unacknowledged byte
    u8 hop_limit;
    int state;      // afterwards
    int err;        // sk_err afterwards
    int soft;       // sk_err_soft afterwards
    int oow;        // out-of-window count added
    u32 pmtu;       // icsk_pmtu_cookie afterwards
};

bool check_row(ktest *t, struct net *net, ip6_pair &p, struct sock *sk, u16 port, const icmp_row &r)
{
    const unsigned long oow = net_mib(net, TOVIX_MIB_OUTOFWINDOWICMPS);
    if (!peer_reports(p, r.type, r.code, r.info, port, tcp_sk(sk)->snd_una + (u32)r.seq_off, r.hop_limit))
        return false;
    const int state = sk->sk_state;
    if (state != r.state || sk->sk_err != r.err || sk->sk_err_soft != r.soft ||
        net_mib(net, TOVIX_MIB_OUTOFWINDOWICMPS) != oow + (unsigned long)r.oow ||
        inet_csk(sk)->icsk_pmtu_cookie != r.pmtu) {
        ktest_fail(t, __FILE__, __LINE__, "%s: state %d err %d soft %d pmtu %u", r.what, state, sk->sk_err,
                   sk->sk_err_soft, inet_csk(sk)->icsk_pmtu_cookie);
        return false;
    }
    return true;
}

void icmp_errors_to_connections(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct net *net = dev_net(p.a);

    // An established connection with 1400 bytes of ours in flight.
    constexpr u16 PORT = 8611;
    struct socket *ls = listener(t, PORT);
    REQUIRE(t, ls != nullptr);
    drain(p.a);
    // Without the option an IPv6 peer is held to 1220 bytes.
    const u8 mss1440[] = {TCPOPT_MSS, 4, 1440 >> 8, 1440 & 0xff};
    out_seg syn;
    syn.flags = TCPHDR_SYN;
    syn.opts = mss1440;
    syn.optlen = sizeof(mss1440);
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN, 0, syn));
    const in_seg synack = next_tcp(p);
    REQUIRE(t, synack.got && synack.flags == (TCPHDR_SYN | TCPHDR_ACK));
    const u32 our = synack.seq + 1;
    out_seg ack;
    ack.flags = TCPHDR_ACK;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN + 1, our, ack));
    struct socket *child = nullptr;
    KT_EXPECT_EQ(t, kernel_accept(ls, &child, O_NONBLOCK), 0);
    REQUIRE(t, child != nullptr);
    struct sock *sk = child->sk;
    static char data[1400];
    memset(data, 'd', sizeof(data));
    struct kvec v = {data, sizeof(data)};
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    msg.msg_flags = MSG_DONTWAIT;
    KT_EXPECT_EQ(t, kernel_sendmsg(child, &msg, &v, 1, sizeof(data)), (int)sizeof(data));
    const in_seg first = next_tcp(p);
    if (!first.got || first.seq != our || first.len != sizeof(data))
        ktest_fail(t, __FILE__, __LINE__, "first: got %d flags %x seq %u (not %u) len %u", first.got, first.flags,
                   first.seq, our, first.len);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pmtu_cookie, 1500u);

    const icmp_row established[] = {
        {"too big, out of window", ICMPV6_PKT_TOOBIG, 0, 1280, 5000, 64, TCP_ESTABLISHED, 0, 0, 1, 1500},
        {"too big, under the minimum hop count", ICMPV6_PKT_TOOBIG, 0, 1280, 0, 9, TCP_ESTABLISHED, 0, 0, 0, 1500},
        {"too big", ICMPV6_PKT_TOOBIG, 0, 1280, 0, 64, TCP_ESTABLISHED, 0, 0, 0, 1280},
        {"port unreachable: a soft error", ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 0, 64, TCP_ESTABLISHED, 0,
         ECONNREFUSED, 0, 1280},
    };
    inet6_sk(sk)->min_hopcount = 10;
    for (const icmp_row &r : established)
        check_row(t, net, p, sk, PORT, r);
    inet6_sk(sk)->min_hopcount = 0;
    // The smaller path resends what was in flight in segments that fit
    // (past any resend of the whole that a timer made meanwhile).
    in_seg again = next_tcp(p);
    for (int i = 0; i < 8 && again.got && again.len == sizeof(data); i++)
        again = next_tcp(p);
    if (!again.got || again.seq != our || again.len != 1280 - 60)
        ktest_fail(t, __FILE__, __LINE__, "again: got %d flags %x seq %u (not %u) len %u", again.got, again.flags,
                   again.seq, our, again.len);
    KT_EXPECT_EQ(t, tcp_sk(sk)->mss_cache, 1220u);
    // With error reports on, the same error is the connection's.
    inet6_sk(sk)->recverr = 1;
    const icmp_row reported = {"port unreachable, reported", ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 0, 64,
                               TCP_ESTABLISHED, ECONNREFUSED, ECONNREFUSED, 0, 1280};
    check_row(t, net, p, sk, PORT, reported);
    sock_release(child);
    out_seg rst;
    rst.flags = TCPHDR_RST;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN + 1, 0, rst));
    KT_EXPECT_EQ(t, table_state(PORT), TCP_CLOSE);

    // A request on the listener: only its own initial sequence number
    // drops it.
    drain(p.a);
    const u32 isn2 = PEER_ISN + 500000;
    REQUIRE(t, peer_sends(p, PORT, isn2, 0, syn));
    const in_seg synack2 = next_tcp(p);
    REQUIRE(t, synack2.got && synack2.flags == (TCPHDR_SYN | TCPHDR_ACK));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(ls->sk), 1);
    const unsigned long oow = net_mib(net, TOVIX_MIB_OUTOFWINDOWICMPS);
    const unsigned long drops = net_mib(net, TOVIX_MIB_LISTENDROPS);
    REQUIRE(t, peer_reports(p, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0, PORT, synack2.seq + 1));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(ls->sk), 1);
    KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_OUTOFWINDOWICMPS), oow + 1);
    // A listener takes no path MTU.
    REQUIRE(t, peer_reports(p, ICMPV6_PKT_TOOBIG, 0, 1280, PORT, synack2.seq));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(ls->sk), 1);
    REQUIRE(t, peer_reports(p, ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0, PORT, synack2.seq));
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(ls->sk), 0);
    KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_LISTENDROPS), drops + 1);
    sock_release(ls);

    // A connecting socket: the path MTU is taken, an error out of the
    // window ignored, and one in it ends the attempt.
    struct socket *c = nullptr;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_STREAM, IPPROTO_TCP, &c) == 0);
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(PEER_PORT);
    to.sin6_addr = A_PEER;
    drain(p.a);
    KT_EXPECT_EQ(t, kernel_connect(c, reinterpret_cast<struct sockaddr *>(&to), sizeof(to), O_NONBLOCK),
                 -EINPROGRESS);
    const in_seg csyn = next_tcp(p);
    KT_EXPECT(t, csyn.got && csyn.flags == TCPHDR_SYN);
    const u16 cport = ntohs(inet_sk(c->sk)->inet_sport);
    const icmp_row connecting[] = {
        {"too big while connecting", ICMPV6_PKT_TOOBIG, 0, 1280, 0, 64, TCP_SYN_SENT, 0, 0, 0, 1280},
        {"unreachable, out of window", ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0, 10, 64, TCP_SYN_SENT, 0, 0, 1,
         1280},
        {"unreachable", ICMPV6_DEST_UNREACH, ICMPV6_ADDR_UNREACH, 0, 0, 64, TCP_CLOSE, EHOSTUNREACH, 0, 0, 1280},
    };
    for (const icmp_row &r : connecting)
        check_row(t, net, p, c->sk, cport, r);
    sock_release(c);

    // About no connection at all: an input error of ICMPv6.
    struct inet6_dev *idev = idev_of(p.a);
    REQUIRE(t, idev != nullptr);
    const long in_errors = atomic_long_read(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_INERRORS]);
    REQUIRE(t, peer_reports(p, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0, 8699, 1));
    KT_EXPECT_EQ(t, atomic_long_read(&idev->stats.icmpv6dev->mibs[ICMP6_MIB_INERRORS]), in_errors + 1);
}

// ---- SYN cookies forced on

void syn_cookies_always(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct net *net = dev_net(p.a);
    constexpr u16 PORT = 8603;
    const int saved = sysctl_tcp_syncookies;
    sysctl_tcp_syncookies = 2;
    struct socket *ls = listener(t, PORT);
    if (!ls) {
        sysctl_tcp_syncookies = saved;
        return;
    }
    struct row {
        const char *what;
        u16 offered;
        u16 clamp;
    };
    const row rows[] = {{"MSS 1419", 1419, 1220}, {"MSS 1440", 1440, 1440}, {"MSS 9000", 9000, 8940}};
    u32 isn = PEER_ISN;
    for (const row &r : rows) {
        drain(p.a);
        const unsigned long drops = net_mib(net, TOVIX_MIB_LISTENDROPS);
        const unsigned long sent = net_mib(net, TOVIX_MIB_SYNCOOKIESSENT);
        const unsigned long recv = net_mib(net, TOVIX_MIB_SYNCOOKIESRECV);
        const unsigned long failed = net_mib(net, TOVIX_MIB_SYNCOOKIESFAILED);
        // MSS, window scale and SACK permitted, no timestamps
        const u8 opts[] = {TCPOPT_MSS, 4, (u8)(r.offered >> 8), (u8)r.offered, TCPOPT_NOP, TCPOPT_WINDOW, 3, 7,
                           TCPOPT_NOP, TCPOPT_NOP, TCPOPT_SACK_PERM, 2};
        out_seg syn;
        syn.flags = TCPHDR_SYN;
        syn.opts = opts;
        syn.optlen = sizeof(opts);
        REQUIRE(t, peer_sends(p, PORT, isn, 0, syn));
        const in_seg synack = next_tcp(p);
        KT_EXPECT(t, synack.got && synack.flags == (TCPHDR_SYN | TCPHDR_ACK));
        // Nothing of the options survives a cookie without timestamps.
        KT_EXPECT(t, find_opt(synack, TCPOPT_WINDOW) == nullptr);
        KT_EXPECT(t, find_opt(synack, TCPOPT_SACK_PERM) == nullptr);
        KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(ls->sk), 0);
        KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_LISTENDROPS), drops + 1);
        KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_SYNCOOKIESSENT), sent + 1);

        // A forged cookie is refused (and reset); the true one makes the child.
        drain(p.a);
        out_seg ack;
        ack.flags = TCPHDR_ACK;
        REQUIRE(t, peer_sends(p, PORT, isn + 1, synack.seq + 1 + 0x10000, ack));
        KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_SYNCOOKIESFAILED), failed + 1);
        const in_seg rst = next_tcp(p);
        KT_EXPECT(t, rst.got && (rst.flags & TCPHDR_RST));
        KT_EXPECT_EQ(t, table_state(PORT), TCP_CLOSE);

        REQUIRE(t, peer_sends(p, PORT, isn + 1, synack.seq + 1, ack));
        KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_SYNCOOKIESRECV), recv + 1);
        KT_EXPECT_EQ(t, table_state(PORT), TCP_ESTABLISHED);
        struct socket *child = nullptr;
        KT_EXPECT_EQ(t, kernel_accept(ls, &child, O_NONBLOCK), 0);
        if (child) {
            if (tcp_sk(child->sk)->rx_opt.mss_clamp != r.clamp)
                ktest_fail(t, __FILE__, __LINE__, "%s: clamp %u", r.what, tcp_sk(child->sk)->rx_opt.mss_clamp);
            KT_EXPECT_EQ(t, tcp_sk(child->sk)->rx_opt.snd_wscale, 0);
            KT_EXPECT(t, !tcp_sk(child->sk)->rx_opt.sack_ok);
            out_seg rst_seg;
            rst_seg.flags = TCPHDR_RST;
            peer_sends(p, PORT, isn + 1, 0, rst_seg);
            sock_release(child);
        }
        isn += 100000;
    }
    sock_release(ls);
    sysctl_tcp_syncookies = saved;
}

// ---- signatures over the IPv6 pseudo-header

// The digest of bytes laid end to end, through TCP's own MD5 transform.
bool digest_of(const u8 *bytes, unsigned int len, u8 out[16])
{
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (!hp)
        return false;
    const bool ok = !crypto_hash_init(&hp->md5_desc) && !tcp_md5_hash_buf(hp, bytes, len) &&
                    !crypto_hash_final(&hp->md5_desc, out);
    tcp_put_md5sig_pool();
    return ok;
}

void md5_over_the_ipv6_pseudo_header(ktest *t)
{
    REQUIRE(t, tcp_alloc_md5sig_pool());
    static const u8 payload[] = "Hello, BGP peer over IPv6!";
    const unsigned int plen = sizeof(payload) - 1;
    const unsigned int thlen = 20 + 20; // the header and the signature option
    struct tcp_md5sig_key key;
    memset(&key, 0, sizeof(key));
    key.family = AF_INET6;
    key.keylen = 10;
    memcpy(key.key, "secret-key", 10);

    // The segment as received: IPv6 header, TCP header with the option
    // (its digest bytes and the checksum are not signed), payload.
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    REQUIRE(t, skb != nullptr);
    skb_reserve(skb, 32);
    u8 *p6 = (u8 *)skb_put(skb, sizeof(struct ipv6hdr) + thlen + plen);
    memset(p6, 0, sizeof(struct ipv6hdr) + thlen + plen);
    skb_reset_network_header(skb);
    struct ipv6hdr *h = reinterpret_cast<struct ipv6hdr *>(p6);
    p6[0] = 0x60;
    h->payload_len = htons((u16)(thlen + plen));
    h->nexthdr = IPPROTO_TCP;
    h->hop_limit = 64;
    h->saddr = A_PEER;
    h->daddr = A_ADDR;
    skb_pull(skb, sizeof(struct ipv6hdr));
    skb_reset_transport_header(skb);
    u8 *t8 = skb->data;
    const u8 hdr[20] = {0x9c, 0x41, 0x00, 0xb3, 0x00, 0x01, 0xe2, 0x40, 0x00, 0x00, 0x00, 0x00,
                        (u8)((thlen / 4) << 4), TCPHDR_SYN, 0x72, 0x10, 0xbe, 0xef, 0x00, 0x00};
    memcpy(t8, hdr, sizeof(hdr));
    const u8 opt[4] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG};
    memcpy(t8 + 20, opt, 4);
    memset(t8 + 24, 0x5a, 16);
    memcpy(t8 + thlen, payload, plen);

    // What RFC 2385 signs over IPv6: source, destination, the TCP length
    // as 32 bits, three zero bytes and next header 6; then the header
    // without options and with a zero checksum; the payload; the key.
    u8 ref[40 + 20 + sizeof(payload) + 10];
    unsigned int n = 0;
    memcpy(ref + n, &A_PEER, 16);
    memcpy(ref + n + 16, &A_ADDR, 16);
    const u8 len_next[8] = {0, 0, 0, (u8)(thlen + plen), 0, 0, 0, IPPROTO_TCP};
    memcpy(ref + n + 32, len_next, 8);
    n += 40;
    memcpy(ref + n, hdr, 20);
    ref[n + 16] = ref[n + 17] = 0;
    n += 20;
    memcpy(ref + n, payload, plen);
    n += plen;
    memcpy(ref + n, key.key, key.keylen);
    n += key.keylen;
    u8 want[16];
    REQUIRE(t, digest_of(ref, n, want));

    u8 got[16];
    KT_EXPECT_EQ(t, tcp_v6_md5_hash_skb(reinterpret_cast<char *>(got), &key, nullptr, nullptr, skb), 0);
    KT_EXPECT(t, memcmp(got, want, 16) == 0);
    // The direction counts: with the addresses swapped it is another digest.
    memcpy(ref, &A_ADDR, 16);
    memcpy(ref + 16, &A_PEER, 16);
    u8 swapped[16];
    REQUIRE(t, digest_of(ref, n, swapped));
    KT_EXPECT(t, memcmp(got, swapped, 16) != 0);
    kfree_skb(skb);
}

// A listener keyed for the peer: signed SYNs are answered (and the answer
// verifies with the key), unsigned or wrongly signed ones are dropped.
void md5_keyed_listener(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    REQUIRE(t, tcp_alloc_md5sig_pool());
    struct net *net = dev_net(p.a);
    constexpr u16 PORT = 8604;
    struct socket *ls = listener(t, PORT);
    REQUIRE(t, ls != nullptr);
    struct tcp_md5sig cmd;
    memset(&cmd, 0, sizeof(cmd));
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&cmd.tcpm_addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = A_PEER;
    cmd.tcpm_keylen = 81;
    KT_EXPECT_EQ(t, kernel_setsockopt(ls, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&cmd), sizeof(cmd)),
                 -EINVAL);
    cmd.tcpm_keylen = 10;
    memcpy(cmd.tcpm_key, "secret-key", 10);
    KT_EXPECT_EQ(t, kernel_setsockopt(ls, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&cmd), sizeof(cmd)), 0);
    KT_EXPECT_EQ(t, kernel_setsockopt(ls, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&cmd), 215), -EINVAL);

    const unsigned long notfound = net_mib(net, TOVIX_MIB_TCPMD5NOTFOUND);
    drain(p.a);
    out_seg syn;
    syn.flags = TCPHDR_SYN;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN, 0, syn));
    KT_EXPECT_EQ(t, sent_count(p.a), 0u);
    KT_EXPECT_EQ(t, net_mib(net, TOVIX_MIB_TCPMD5NOTFOUND), notfound + 1);

    // A signature that does not verify: dropped, not answered.
    u8 opts[20] = {TCPOPT_NOP, TCPOPT_NOP, TCPOPT_MD5SIG, TCPOLEN_MD5SIG};
    memset(opts + 4, 0x33, 16);
    syn.opts = opts;
    syn.optlen = sizeof(opts);
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN, 0, syn));
    KT_EXPECT_EQ(t, sent_count(p.a), 0u);

    // Deleting the key (length 0) lets unsigned SYNs in again.
    cmd.tcpm_keylen = 0;
    KT_EXPECT_EQ(t, kernel_setsockopt(ls, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<char *>(&cmd), sizeof(cmd)), 0);
    syn.opts = nullptr;
    syn.optlen = 0;
    REQUIRE(t, peer_sends(p, PORT, PEER_ISN, 0, syn));
    const in_seg synack = next_tcp(p);
    KT_EXPECT(t, synack.got && synack.flags == (TCPHDR_SYN | TCPHDR_ACK));
    out_seg rst;
    rst.flags = TCPHDR_RST;
    peer_sends(p, PORT, PEER_ISN + 1, 0, rst);
    sock_release(ls);
}

} // namespace

KTEST_SUITE(tcp6, KTEST_CASE(resets_for_closed_ports), KTEST_CASE(open_close_and_time_wait_restart),
            KTEST_CASE(min_hopcount_drops), KTEST_CASE(syn_cookies_always), KTEST_CASE(md5_over_the_ipv6_pseudo_header),
            KTEST_CASE(md5_keyed_listener), KTEST_CASE(icmp_errors_to_connections));
