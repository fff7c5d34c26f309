// IPv6 fragmentation and reassembly on two test Ethernet devices (the
// IPv6 fixture): datagrams a kernel raw socket sends to B's peer leave
// B cut into fragments whose data is a multiple of 8 (1448 bytes on a
// 1500-byte link) with one identification; an unfragmentable part too
// large for the route is refused, one that fits is repeated in every
// fragment and no fragment exceeds the MTU; and an echo request whose
// fragments arrive on A from every CPU at once is reassembled whole.
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_sock.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>

#include "ip6_fixture.h"

namespace {

using namespace ip6fx;

constexpr int TEST_PROTO = 253; // experimental: nothing on the peer cares

u8 pattern(unsigned int i) { return (u8)(i * 13 + (i >> 7)); }

struct raw_socket {
    struct socket *s = nullptr;
    ~raw_socket()
    {
        if (s)
            sock_release(s);
    }
};

// Sends `len` pattern bytes to `to` through the kernel raw socket.
int raw_send(struct socket *s, const struct in6_addr &to, unsigned int len)
{
    static u8 buf[4096];
    for (unsigned int i = 0; i < len; i++)
        buf[i] = pattern(i);
    struct sockaddr_in6 sin6 = {};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = to;
    struct msghdr msg = {};
    msg.msg_name = &sin6;
    msg.msg_namelen = sizeof(sin6);
    struct kvec vec = {buf, len};
    return kernel_sendmsg(s, &msg, &vec, 1, len);
}

const struct frag_hdr *frag_of(const struct sk_buff *frame)
{
    const struct ipv6hdr *h = ip6_of(frame);
    return h->nexthdr == NEXTHDR_FRAGMENT ? reinterpret_cast<const struct frag_hdr *>(h + 1) : nullptr;
}

struct split_case {
    unsigned int len;
    unsigned int pieces[4]; // data bytes per fragment; 0 ends; {len} alone: unfragmented
};

const split_case split_cases[] = {
    {3000, {1448, 1448, 104}},
    {1452, {1452}},     // 1492 bytes with the header: fits the 1500-byte link
    {1461, {1448, 13}}, // one byte past it: two fragments
    {2896, {1448, 1448}},
};

void datagrams_leave_as_1448_byte_fragments(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    raw_socket r;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, TEST_PROTO, &r.s) == 0);
    for (const split_case &c : split_cases) {
        drain(p.b);
        KT_EXPECT_EQ(t, raw_send(r.s, B_PEER, c.len), (int)c.len);
        unsigned int npieces = 0;
        while (npieces < 4 && c.pieces[npieces])
            npieces++;
        unsigned int offset = 0;
        __be32 id = 0;
        for (unsigned int i = 0; i < npieces; i++) {
            struct sk_buff *frame = next_sent6(p.b);
            if (!frame) {
                ktest_fail(t, __FILE__, __LINE__, "%u bytes: fragment %u missing", c.len, i);
                break;
            }
            const struct ipv6hdr *h = ip6_of(frame);
            const struct frag_hdr *fh = frag_of(frame);
            const u8 *data;
            if (npieces == 1) {
                KT_EXPECT(t, fh == nullptr);
                KT_EXPECT_EQ(t, h->nexthdr, TEST_PROTO);
                data = reinterpret_cast<const u8 *>(h + 1);
            } else {
                KT_EXPECT(t, fh != nullptr);
                if (!fh) {
                    kfree_skb(frame);
                    break;
                }
                u16 fo = ntohs(fh->frag_off);
                KT_EXPECT_EQ(t, fh->nexthdr, TEST_PROTO);
                KT_EXPECT_EQ(t, fo & IP6_OFFSET, offset);
                KT_EXPECT_EQ(t, (fo & IP6_OFFSET) % 8, 0u);
                KT_EXPECT_EQ(t, !!(fo & IP6_MF), i + 1 < npieces);
                if (i == 0)
                    id = fh->identification;
                KT_EXPECT(t, fh->identification == id);
                data = reinterpret_cast<const u8 *>(fh + 1);
            }
            unsigned int hdrs = (unsigned int)(data - reinterpret_cast<const u8 *>(h));
            KT_EXPECT_EQ(t, ntohs(h->payload_len) + 40u, hdrs + c.pieces[i]);
            KT_EXPECT_EQ(t, frame->len, ETH_HLEN + hdrs + c.pieces[i]);
            bool same = true;
            for (unsigned int k = 0; k < c.pieces[i] && same; k++)
                same = data[k] == pattern(offset + k);
            KT_EXPECT(t, same);
            offset += c.pieces[i];
            kfree_skb(frame);
        }
        KT_EXPECT_EQ(t, sent_count(p.b), 0u);
    }
}

// ---- an unfragmentable part against a 1280-byte route

// A hop-by-hop header of `len` bytes (a multiple of 8) of skippable options.
struct ipv6_opt_hdr *hop_header(unsigned int len)
{
    auto *h = static_cast<u8 *>(kzalloc(len, GFP_KERNEL_CTX));
    if (!h)
        return nullptr;
    h[1] = (u8)(len / 8 - 1);
    for (unsigned int off = 2; off < len;) {
        unsigned int room = len - off;
        unsigned int optlen = room > 257 ? 257 : room; // type and length bytes included
        if (optlen == 1) {
            h[off++] = IPV6_TLV_PAD1;
            continue;
        }
        h[off] = 0x1e; // unknown, to be skipped
        h[off + 1] = (u8)(optlen - 2);
        off += optlen;
    }
    return reinterpret_cast<struct ipv6_opt_hdr *>(h);
}

int getfrag_pattern(void *, char *to, int offset, int len, int, struct sk_buff *)
{
    for (int i = 0; i < len; i++)
        to[i] = (char)pattern((unsigned int)(offset + i));
    return 0;
}

struct hop_case {
    unsigned int hoplen;
    unsigned int datalen;
    int result; // of the append
};

const hop_case hop_cases[] = {
    {2040, 100, -EMSGSIZE},  // the headers alone pass the MTU
    {1232, 100, -EMSGSIZE},  // no room left for 8 bytes of data
    {1000, 2000, 0},         // fits: the header goes into every fragment
};

void hop_by_hop_larger_than_the_route(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    rtnl_lock();
    int mtu_err = dev_set_mtu(p.b, 1280);
    rtnl_unlock();
    REQUIRE(t, mtu_err == 0);
    raw_socket r;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, TEST_PROTO, &r.s) == 0);
    struct sock *sk = r.s->sk;

    for (const hop_case &c : hop_cases) {
        drain(p.b);
        struct ipv6_opt_hdr *hop = hop_header(c.hoplen);
        REQUIRE(t, hop != nullptr);
        hop->nexthdr = 0;
        struct ipv6_txoptions opt = {};
        opt.tot_len = sizeof(opt);
        opt.hopopt = hop;
        opt.opt_nflen = (u16)c.hoplen;

        struct flowi6 fl6 = {};
        fl6.flowi6_proto = TEST_PROTO;
        fl6.daddr = B_PEER;
        fl6.saddr = B_ADDR;
        struct dst_entry *dst = ip6_route_output(dev_net(p.b), sk, &fl6);
        KT_EXPECT(t, dst && !dst->error && dst->dev == p.b);
        if (!dst || dst->error) {
            dst_release(dst);
            kfree(hop);
            continue;
        }

        lock_sock(sk);
        int err = ip6_append_data(sk, getfrag_pattern, nullptr, (int)c.datalen, 0, 64, 0, &opt, &fl6,
                                  dst_rt6_info(dst), 0, 0);
        KT_EXPECT_EQ(t, err, c.result);
        if (err)
            ip6_flush_pending_frames(sk);
        else
            KT_EXPECT_EQ(t, ip6_push_pending_frames(sk), 0);
        release_sock(sk);
        dst_release(dst);
        kfree(hop);

        if (err) {
            KT_EXPECT_EQ(t, sent_count(p.b), 0u);
            continue;
        }
        unsigned int got = 0;
        struct sk_buff *frame;
        while ((frame = testeth_sent(p.b)) != nullptr) {
            const struct ipv6hdr *h = ip6_of(frame);
            KT_EXPECT(t, frame->len - ETH_HLEN <= 1280u);
            KT_EXPECT_EQ(t, h->nexthdr, NEXTHDR_HOP);
            const u8 *after_hop = reinterpret_cast<const u8 *>(h + 1) + c.hoplen;
            const auto *fh = reinterpret_cast<const struct frag_hdr *>(after_hop);
            KT_EXPECT_EQ(t, reinterpret_cast<const u8 *>(h + 1)[0], NEXTHDR_FRAGMENT);
            KT_EXPECT_EQ(t, ntohs(fh->frag_off) & IP6_OFFSET, got);
            got += frame->len - ETH_HLEN - 40 - c.hoplen - 8;
            kfree_skb(frame);
        }
        KT_EXPECT_EQ(t, got, c.datalen);
    }
    rtnl_lock();
    dev_set_mtu(p.b, 1500);
    rtnl_unlock();
}

// ---- fragments of one datagram received on every CPU at once

constexpr unsigned int ECHO_LEN = 1400; // ICMPv6 bytes: the reply fits the 1500-byte link
constexpr unsigned int PIECE = 176; // eight pieces

u8 g_echo[ECHO_LEN];

struct spread {
    ip6_pair *p;
    unsigned int first, step, npieces;
    u32 id;
    atomic_t *left;
    struct completion *done;
};

// The fragment holding echo bytes [i * PIECE, ...) as A's peer sends it.
struct sk_buff *echo_fragment(ip6_pair &p, unsigned int i, unsigned int npieces, u32 id)
{
    unsigned int off = i * PIECE;
    unsigned int len = i + 1 < npieces ? PIECE : ECHO_LEN - off;
    ip6_fields f;
    f.nexthdr = NEXTHDR_FRAGMENT;
    f.saddr = A_PEER;
    f.daddr = A_ADDR;
    u8 *body;
    struct sk_buff *skb = ip6_frame(p.a, A_PEER_MAC, f, 8 + len, &body);
    if (!skb)
        return nullptr;
    auto *fh = reinterpret_cast<struct frag_hdr *>(body);
    fh->nexthdr = NEXTHDR_ICMP;
    fh->frag_off = htons((u16)(off | (i + 1 < npieces ? IP6_MF : 0)));
    fh->identification = htonl(id);
    memcpy(body + 8, g_echo + off, len);
    return skb;
}

int inject_some(void *arg)
{
    auto *s = static_cast<struct spread *>(arg);
    for (unsigned int i = s->first; i < s->npieces; i += s->step) {
        struct sk_buff *skb = echo_fragment(*s->p, i, s->npieces, s->id);
        if (skb)
            inject(s->p->a, skb);
    }
    if (atomic_dec_and_test(s->left))
        complete(s->done);
    return 0;
}

void fragments_received_on_every_cpu(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    const unsigned int npieces = (ECHO_LEN + PIECE - 1) / PIECE;
    const unsigned int ncpu = num_online_cpus();
    for (u32 round = 0; round < 8; round++) {
        // An echo request from A's peer; its checksum covers every piece.
        memset(g_echo, 0, sizeof(g_echo));
        g_echo[0] = ICMPV6_ECHO_REQUEST;
        g_echo[5] = (u8)round;
        for (unsigned int i = 8; i < ECHO_LEN; i++)
            g_echo[i] = pattern(i + round);
        __wsum sum = csum_partial(g_echo, ECHO_LEN, 0);
        auto *ck = reinterpret_cast<__sum16 *>(g_echo + 2);
        *ck = csum_ipv6_magic(&A_PEER, &A_ADDR, ECHO_LEN, NEXTHDR_ICMP, sum);

        drain(p.a);
        atomic_t left;
        atomic_set(&left, 1);
        struct completion done;
        init_completion(&done);
        struct spread parts[8];
        unsigned int cpu, n = 0;
        for_each_online_cpu(cpu)
        {
            if (n == 8)
                break;
            parts[n] = {&p, n, ncpu < 8 ? ncpu : 8, npieces, 0xabc000u + round, &left, &done};
            struct task_struct *k = kthread_create(inject_some, &parts[n], "frag6_rx%u", cpu);
            KT_EXPECT(t, !IS_ERR(k));
            if (IS_ERR(k))
                continue;
            kthread_bind(k, cpu);
            atomic_inc(&left);
            wake_up_process(k);
            n++;
        }
        if (atomic_dec_and_test(&left))
            complete(&done);
        wait_for_completion(&done);

        // The reply carries every byte of the request.
        struct sk_buff *frame = next_sent6(p.a);
        KT_EXPECT(t, frame != nullptr);
        if (!frame)
            continue;
        const struct ipv6hdr *h = ip6_of(frame);
        const u8 *icmp = reinterpret_cast<const u8 *>(h + 1);
        KT_EXPECT_EQ(t, h->nexthdr, NEXTHDR_ICMP);
        KT_EXPECT_EQ(t, ntohs(h->payload_len), ECHO_LEN);
        KT_EXPECT_EQ(t, icmp[0], ICMPV6_ECHO_REPLY);
        KT_EXPECT(t, frame->len >= ETH_HLEN + 40 + ECHO_LEN && !memcmp(icmp + 8, g_echo + 8, ECHO_LEN - 8));
        kfree_skb(frame);
    }
}

} // namespace

KTEST_SUITE(frag6, KTEST_CASE(datagrams_leave_as_1448_byte_fragments), KTEST_CASE(hop_by_hop_larger_than_the_route),
            KTEST_CASE(fragments_received_on_every_cpu));
