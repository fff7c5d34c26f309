// ICMPv6 error sending and the flow-label table, in the kernel.
//
// Errors are asked for about crafted packets that arrived on device A of
// the two-device fixture (sender A's peer host); what A then transmits is
// the answer.  Output to a permanent neighbour leaves within the sending
// call, so "nothing sent" is read right after it.  The rate limit is read
// from the token bucket of the destination's peer record: a fresh record
// starts full, so the first error's cost is exact whatever the clock did.
//
// Flow labels are leased by kernel raw sockets through the manager
// option; the 6-second linger is checked by running the collection with
// a clock value given to it, not by waiting.
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/icmpv6.h>
#include <tovix/inetpeer.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

#include "../fs/path_ops.h"
#include "ip6_fixture.h"

namespace {

using namespace ip6fx;

constexpr struct in6_addr ALL_NODES = in6(0xff02, 0, 0, 0, 0, 0, 0, 1);
// Room for the link-layer header in front of a crafted packet.
constexpr unsigned int HEADROOM = 128;
constexpr struct in6_addr FAR_HOST = in6(0x2001, 0xdb8, 3, 0, 0, 0, 0, 5); // a /128 route via A's peer

// A packet as if it had arrived on `dev` from `saddr` to `daddr`:
// `nexthdr` and `payload` bytes (a counting pattern, or `body` when
// given) after the fixed header.
struct sk_buff *arrived(struct net_device *dev, const struct in6_addr &saddr, const struct in6_addr &daddr,
                        u8 nexthdr, unsigned int payload, const u8 *body = nullptr, u8 pkt_type = PACKET_HOST)
{
    struct sk_buff *skb = alloc_skb(HEADROOM + sizeof(struct ipv6hdr) + payload, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, HEADROOM);
    skb_reset_network_header(skb);
    auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
    memset(h, 0, sizeof(*h));
    h->version = 6;
    h->payload_len = htons((u16)payload);
    h->nexthdr = nexthdr;
    h->hop_limit = 64;
    h->saddr = saddr;
    h->daddr = daddr;
    u8 *p = static_cast<u8 *>(skb_put(skb, payload));
    for (unsigned int i = 0; i < payload; i++)
        p[i] = body ? body[i] : (u8)(i * 7 + 3);
    skb_set_transport_header(skb, sizeof(struct ipv6hdr));
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6_HOST);
    skb->pkt_type = pkt_type;
    return skb;
}

// The ICMPv6 message in a sent frame, or none.
const struct icmp6hdr *icmp6_in(const struct sk_buff *frame)
{
    if (!frame || frame->len < ETH_HLEN + sizeof(struct ipv6hdr) + sizeof(struct icmp6hdr) ||
        ip6_of(frame)->nexthdr != IPPROTO_ICMPV6)
        return nullptr;
    return reinterpret_cast<const struct icmp6hdr *>(frame->data + ETH_HLEN + sizeof(struct ipv6hdr));
}

// ---- which packets may draw an error

struct eligibility_case {
    const char *name;
    struct in6_addr saddr;
    struct in6_addr daddr;
    u8 pkt_type;
    u8 nexthdr;
    u8 first_bytes[2]; // the first payload bytes (the ICMPv6 type when 58); the rest is a pattern
    u8 type, code;
    u32 info;
    bool sent;
};

const eligibility_case eligibility_cases[] = {
    {"unicast_unreachable", A_PEER, A_ADDR, PACKET_HOST, 253, {0, 0}, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0,
     true},
    {"group_unreachable", A_PEER, ALL_NODES, PACKET_MULTICAST, 253, {0, 0}, ICMPV6_DEST_UNREACH, 4, 0, false},
    {"group_packet_too_big", A_PEER, ALL_NODES, PACKET_MULTICAST, 253, {0, 0}, ICMPV6_PKT_TOOBIG, 0, 1280, true},
    // Parameter problem code 2 pointing at an option type byte: only
    // 10xxxxxx asks for an error to a group.
    {"group_option_10xxxxxx", A_PEER, ALL_NODES, PACKET_MULTICAST, 60, {0x00, 0x80}, ICMPV6_PARAMPROB,
     ICMPV6_UNK_OPTION, 42, true},
    {"group_option_11xxxxxx", A_PEER, ALL_NODES, PACKET_MULTICAST, 60, {0x00, 0xC0}, ICMPV6_PARAMPROB,
     ICMPV6_UNK_OPTION, 42, false},
    {"group_option_00xxxxxx", A_PEER, ALL_NODES, PACKET_MULTICAST, 60, {0x00, 0x07}, ICMPV6_PARAMPROB,
     ICMPV6_UNK_OPTION, 42, false},
    {"group_header_field", A_PEER, ALL_NODES, PACKET_MULTICAST, 60, {0x00, 0x80}, ICMPV6_PARAMPROB,
     ICMPV6_HDR_FIELD, 42, false},
    {"other_host_at_link_layer", A_PEER, A_ADDR, PACKET_OTHERHOST, 253, {0, 0}, ICMPV6_DEST_UNREACH, 4, 0, false},
    // Never an error about an error; about an echo request, yes.
    {"about_an_error", A_PEER, A_ADDR, PACKET_HOST, 58, {ICMPV6_DEST_UNREACH, 0}, ICMPV6_PARAMPROB, 0, 40, false},
    {"about_a_too_big", A_PEER, A_ADDR, PACKET_HOST, 58, {ICMPV6_PKT_TOOBIG, 0}, ICMPV6_TIME_EXCEED, 0, 0, false},
    {"about_an_echo_request", A_PEER, A_ADDR, PACKET_HOST, 58, {ICMPV6_ECHO_REQUEST, 0}, ICMPV6_PARAMPROB, 0, 40,
     true},
    {"from_a_group", ALL_NODES, A_ADDR, PACKET_HOST, 253, {0, 0}, ICMPV6_DEST_UNREACH, 4, 0, false},
    {"from_unspecified", in6(0), A_ADDR, PACKET_HOST, 253, {0, 0}, ICMPV6_DEST_UNREACH, 4, 0, false},
};

void errors_only_where_allowed(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    // Buckets other suites filled must not refuse these errors.
    inetpeer_invalidate_tree(dev_net(p.a)->ipv6.peers);
    for (const eligibility_case &c : eligibility_cases) {
        u8 body[64];
        for (unsigned int i = 0; i < sizeof(body); i++)
            body[i] = (u8)(i + 1);
        body[0] = c.first_bytes[0];
        body[1] = c.first_bytes[1];
        // An options header of 8 bytes: next header 59, length 0, then
        // the option type at byte 42 of the packet (the pointer).
        if (c.nexthdr == 60) {
            body[0] = 59;
            body[1] = 0;
            body[2] = c.first_bytes[1];
        }
        drain(p.a);
        struct sk_buff *skb = arrived(p.a, c.saddr, c.daddr, c.nexthdr, sizeof(body), body, c.pkt_type);
        REQUIRE(t, skb != nullptr);
        const u32 info = c.info;
        icmpv6_send(skb, c.type, c.code, info);
        kfree_skb(skb);
        struct sk_buff *frame = c.sent ? next_sent6(p.a) : nullptr;
        const struct icmp6hdr *ih = icmp6_in(frame);
        const bool went = c.sent ? ih != nullptr : sent_count(p.a) != 0;
        if (went != c.sent)
            ktest_fail(t, __FILE__, __LINE__, "%s: sent %d, expected %d", c.name, went, c.sent);
        if (ih) {
            KT_EXPECT_EQ(t, ih->icmp6_type, c.type);
            KT_EXPECT_EQ(t, ih->icmp6_code, c.code);
            KT_EXPECT_EQ(t, ntohl(ih->icmp6_pointer), info);
            KT_EXPECT(t, same_addr(ip6_of(frame)->daddr, c.saddr));
            // To our own address: from it; to a group: a source routing chose.
            if (!ipv6_addr_is_multicast(&c.daddr))
                KT_EXPECT(t, same_addr(ip6_of(frame)->saddr, c.daddr));
            else
                KT_EXPECT(t, !ipv6_addr_is_multicast(&ip6_of(frame)->saddr));
        }
        kfree_skb(frame);
    }
}

// An error quoting a 2000-byte packet carries exactly its first 1232
// bytes, with a checksum that holds.
void error_quotes_1232_bytes(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    drain(p.a);
    constexpr unsigned int PAYLOAD = 2000 - sizeof(struct ipv6hdr);
    struct sk_buff *skb = arrived(p.a, A_PEER, A_ADDR, 253, PAYLOAD);
    REQUIRE(t, skb != nullptr);
    icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, 6);
    struct sk_buff *frame = next_sent6(p.a);
    const struct icmp6hdr *ih = icmp6_in(frame);
    REQUIRE(t, ih != nullptr);
    const struct ipv6hdr *h = ip6_of(frame);
    KT_EXPECT_EQ(t, ntohs(h->payload_len), 8u + ICMPV6_QUOTE_MAX);
    KT_EXPECT_EQ(t, frame->len, ETH_HLEN + 1280u);
    KT_EXPECT(t, memcmp(reinterpret_cast<const u8 *>(ih + 1), skb_network_header(skb), ICMPV6_QUOTE_MAX) == 0);
    const __wsum sum = csum_partial(ih, 8 + ICMPV6_QUOTE_MAX, 0);
    KT_EXPECT_EQ(t, csum_ipv6_magic(&h->saddr, &h->daddr, 8 + ICMPV6_QUOTE_MAX, IPPROTO_ICMPV6, sum), 0);
    kfree_skb(frame);
    kfree_skb(skb);
}

// The sender others reach through icmpv6_send is IPv6's, and stays.
void the_sender_is_registered_once(ktest *t)
{
    KT_EXPECT_EQ(t, inet6_register_icmp_sender(icmp6_send), -EBUSY);
    KT_EXPECT_EQ(t, inet6_register_icmp_sender(icmpv6_send), -EBUSY);
    KT_EXPECT_EQ(t, inet6_unregister_icmp_sender(icmpv6_send), -EINVAL);
}

// ---- the rate limit

struct inet_peer *peer_of(struct net *net, const struct in6_addr &addr)
{
    struct inetpeer_addr a = {};
    for (int i = 0; i < 4; i++)
        a.addr[i] = addr.s6_addr32[i];
    a.family = AF_INET6;
    return net->ipv6.peers ? inet_getpeer(net->ipv6.peers, &a, 0) : nullptr;
}

// Errors sent to `to` among `n` asked for, of `type`.
unsigned int send_errors(ip6_pair &p, const struct in6_addr &to, u8 type, unsigned int n)
{
    drain(p.a);
    for (unsigned int i = 0; i < n; i++) {
        struct sk_buff *skb = arrived(p.a, to, A_ADDR, 253, 32);
        if (!skb)
            break;
        icmpv6_send(skb, type, type == ICMPV6_PKT_TOOBIG ? 0 : ICMPV6_PORT_UNREACH, 1280);
        kfree_skb(skb);
    }
    const unsigned int sent = sent_count(p.a);
    drain(p.a);
    return sent;
}

// A destination behind a /64 may draw four times the errors of one
// behind a /128: each error spends a quarter of the interval.  Packet
// too big is never limited.
void rate_limit_per_prefix(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct net *net = dev_net(p.a);
    REQUIRE(t, add_route6(p.a, FAR_HOST, 128, &A_PEER) == 0);
    const int tmo = net->ipv6.icmpv6_time;
    REQUIRE(t, tmo == HZ);

    struct row {
        const char *name;
        struct in6_addr to;
        struct in6_addr key; // the route's destination: the peer record's address
        int interval;
    } rows[] = {
        {"host_route", FAR_HOST, FAR_HOST, tmo},
        {"prefix_64", A_PEER, A_PREFIX, tmo >> 2},
    };
    inetpeer_invalidate_tree(net->ipv6.peers);
    for (const row &r : rows) {
        KT_EXPECT(t, peer_of(net, r.key) == nullptr);
        const unsigned long before = jiffies;
        const unsigned int sent = send_errors(p, r.to, ICMPV6_DEST_UNREACH, 12);
        const unsigned long elapsed = jiffies - before;
        struct inet_peer *peer = peer_of(net, r.key);
        if (!peer) {
            ktest_fail(t, __FILE__, __LINE__, "%s: no peer record", r.name);
            continue;
        }
        // The burst is six intervals; the clock may have refilled a few.
        if (sent < 6 || sent > 6 + elapsed / (unsigned long)r.interval + 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: %u sent in %lu ticks", r.name, sent, elapsed);
        inet_putpeer(peer);
    }
    // The cost of one error, read on fresh records.
    inetpeer_invalidate_tree(net->ipv6.peers);
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, send_errors(p, r.to, ICMPV6_DEST_UNREACH, 1), 1u);
        struct inet_peer *peer = peer_of(net, r.key);
        REQUIRE(t, peer != nullptr);
        KT_EXPECT_EQ(t, (int)peer->rate_tokens, 5 * r.interval);
        inet_putpeer(peer);
    }
    // The bucket of the host route is empty now; path-MTU messages pass.
    KT_EXPECT_EQ(t, send_errors(p, FAR_HOST, ICMPV6_PKT_TOOBIG, 20), 20u);
}

// ---- kernel raw sockets

// An ICMPv6 raw socket's send: the kernel writes the checksum at offset
// 2; a message too short to hold the field is refused, nothing sent.
void raw_socket_sends_with_checksum(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct socket *s = nullptr;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s) == 0);
    u8 msg[24] = {ICMPV6_ECHO_REQUEST, 0, 0, 0, 0x12, 0x34, 0, 1};
    for (unsigned int i = 8; i < sizeof(msg); i++)
        msg[i] = (u8)i;
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    to.sin6_family = AF_INET6;
    to.sin6_addr = A_PEER;
    struct row {
        size_t len;
        int result;
    } rows[] = {{sizeof(msg), (int)sizeof(msg)}, {1, -EINVAL}};
    for (const row &r : rows) {
        drain(p.a);
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &to;
        mh.msg_namelen = sizeof(to);
        struct kvec iov = {msg, r.len};
        KT_EXPECT_EQ(t, kernel_sendmsg(s, &mh, &iov, 1, r.len), r.result);
        if (r.result < 0) {
            KT_EXPECT_EQ(t, sent_count(p.a), 0u);
            continue;
        }
        struct sk_buff *frame = next_sent6(p.a);
        const struct icmp6hdr *ih = icmp6_in(frame);
        KT_EXPECT(t, ih != nullptr);
        if (ih) {
            const struct ipv6hdr *h = ip6_of(frame);
            KT_EXPECT(t, same_addr(h->daddr, A_PEER));
            KT_EXPECT_EQ(t, ntohs(h->payload_len), r.len);
            KT_EXPECT(t, memcmp(reinterpret_cast<const u8 *>(ih) + 4, msg + 4, r.len - 4) == 0);
            const __wsum sum = csum_partial(ih, (int)r.len, 0);
            KT_EXPECT_EQ(t, csum_ipv6_magic(&h->saddr, &h->daddr, (u32)r.len, IPPROTO_ICMPV6, sum), 0);
        }
        kfree_skb(frame);
    }
    sock_release(s);
}

// ---- flow labels

struct label_sockets {
    struct socket *s[2] = {};
    ~label_sockets()
    {
        for (struct socket *x : s)
            if (x)
                sock_release(x);
    }
    bool open(ktest *t)
    {
        for (struct socket *&x : s) {
            const int err = sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &x);
            if (err) {
                ktest_fail(t, __FILE__, __LINE__, "raw IPv6 socket: %d", err);
                return false;
            }
        }
        return true;
    }
};

int label_req(struct socket *s, u8 action, u32 label, u8 share, u16 flags, u16 linger = 0,
              const struct in6_addr &dst = A_PEER, int optlen = sizeof(struct in6_flowlabel_req),
              u32 *label_out = nullptr)
{
    struct {
        struct in6_flowlabel_req r;
        u8 options[16];
    } req;
    memset(&req, 0, sizeof(req));
    req.r.flr_dst = dst;
    req.r.flr_label = htonl(label);
    req.r.flr_action = action;
    req.r.flr_share = share;
    req.r.flr_flags = flags;
    req.r.flr_linger = linger;
    req.r.flr_expires = linger;
    const int err = ipv6_flowlabel_opt(s->sk, reinterpret_cast<char *>(&req), optlen);
    if (label_out)
        *label_out = ntohl(req.r.flr_label);
    return err;
}

// /proc/net/ip6_flowlabel's line of `label` ("Users" and "Linger"
// columns), from a private mount of proc; false when it is not listed.
char g_text[8192];
bool label_line(u32 label, int *users, int *linger)
{
    const char *dir = "/icmp6_ktest_proc";
    path_ops::kernel_ds_scope ds;
    if (path_ops::do_mkdir(dir) != 0)
        return false;
    long n = -1;
    if (path_ops::do_mount("proc", dir, "proc", 0) == 0) {
        long fd = path_ops::do_open("/icmp6_ktest_proc/net/ip6_flowlabel", O_RDONLY);
        if (fd >= 0) {
            n = 0;
            for (long r; n < (long)sizeof(g_text) - 1 &&
                         (r = sys_read((unsigned int)fd, g_text + n, sizeof(g_text) - 1 - n)) > 0;)
                n += r;
            path_ops::do_close(fd);
        }
        path_ops::settle();
        path_ops::do_umount(dir);
    }
    path_ops::do_rmdir(dir);
    if (n < 0)
        return false;
    g_text[n] = '\0';
    char want[8];
    snprintf(want, sizeof(want), "%05X ", label);
    for (char *line = g_text; *line;) {
        char *end = strchr(line, '\n');
        if (!strncmp(line, want, 6)) {
            int share = 0, owner = 0;
            unsigned int l = 0;
            return sscanf(line, "%x %d %d %d %d", &l, &share, &owner, users, linger) == 5;
        }
        if (!end)
            break;
        line = end + 1;
    }
    return false;
}

void flow_label_leases(ktest *t)
{
    label_sockets k;
    if (!k.open(t))
        return;
    struct socket *s0 = k.s[0], *s1 = k.s[1];

    // A fresh label: non-zero, chosen by the kernel, exclusive.
    u32 excl = 0;
    REQUIRE(t, label_req(s0, IPV6_FL_A_GET, 0, IPV6_FL_S_EXCL, IPV6_FL_F_CREATE, 1, A_PEER,
                         sizeof(struct in6_flowlabel_req), &excl) == 0);
    KT_EXPECT(t, excl != 0 && excl <= IPV6_FLOWLABEL_MASK_HOST);
    // A shared one that the other socket joins.
    const u32 shared = 0x12345;
    KT_EXPECT_EQ(t, label_req(s0, IPV6_FL_A_GET, shared, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, 10), 0);

    struct req_case {
        const char *name;
        struct socket *s;
        u8 action;
        u32 label;
        u8 share;
        u16 flags;
        struct in6_addr dst;
        int optlen;
        int err;
    } reqs[] = {
        {"join_exclusive", s1, IPV6_FL_A_GET, excl, IPV6_FL_S_EXCL, 0, A_PEER, 32, -EPERM},
        {"exclusive_flag_on_existing", s1, IPV6_FL_A_GET, shared, IPV6_FL_S_ANY, IPV6_FL_F_EXCL, A_PEER, 32,
         -EEXIST},
        {"other_mode", s1, IPV6_FL_A_GET, shared, IPV6_FL_S_USER, 0, A_PEER, 32, -EPERM},
        {"join_shared", s1, IPV6_FL_A_GET, shared, IPV6_FL_S_ANY, 0, A_PEER, 32, 0},
        {"absent_without_create", s1, IPV6_FL_A_GET, 0x777, IPV6_FL_S_ANY, 0, A_PEER, 32, -ENOENT},
        {"unspecified_destination", s1, IPV6_FL_A_GET, 0x778, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, in6(0), 32,
         -EINVAL},
        {"mapped_destination", s1, IPV6_FL_A_GET, 0x779, IPV6_FL_S_ANY, IPV6_FL_F_CREATE,
         in6(0, 0, 0, 0, 0, 0xffff, 0x7f00, 1), 32, -EINVAL},
        {"beyond_20_bits", s1, IPV6_FL_A_GET, 0x100000, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, A_PEER, 32, -EINVAL},
        {"bad_mode", s1, IPV6_FL_A_GET, 0x77a, 7, IPV6_FL_F_CREATE, A_PEER, 32, -EINVAL},
        {"short_record", s1, IPV6_FL_A_GET, 0x77b, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, A_PEER, 31, -EINVAL},
        // Option bytes that hold no well-formed control message.
        {"malformed_option_bytes", s1, IPV6_FL_A_GET, 0x77c, IPV6_FL_S_ANY, IPV6_FL_F_CREATE, A_PEER, 48,
         -EINVAL},
        {"put_not_held", s1, IPV6_FL_A_PUT, excl, 0, 0, A_PEER, 32, -ESRCH},
        {"renew_not_held", s1, IPV6_FL_A_RENEW, excl, IPV6_FL_S_EXCL, 0, A_PEER, 32, -ESRCH},
        {"unknown_action", s1, 7, shared, 0, 0, A_PEER, 32, -EINVAL},
    };
    for (const req_case &c : reqs) {
        const int err = label_req(c.s, c.action, c.label, c.share, c.flags, 0, c.dst, c.optlen);
        if (err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.name, err, c.err);
    }

    // The lookup senders make: only a label the socket holds.
    struct ip6_flowlabel *fl = fl6_sock_lookup(s1->sk, htonl(shared));
    KT_EXPECT(t, fl != nullptr);
    fl6_sock_release(fl);
    KT_EXPECT(t, fl6_sock_lookup(s1->sk, htonl(excl)) == nullptr);

    int users = -1, linger = -1;
    KT_EXPECT(t, label_line(shared, &users, &linger));
    KT_EXPECT_EQ(t, users, 2);
    KT_EXPECT_EQ(t, linger, 10);
    // A linger of one second is stored as six.
    KT_EXPECT(t, label_line(excl, &users, &linger));
    KT_EXPECT_EQ(t, users, 1);
    KT_EXPECT_EQ(t, linger, 6);

    // Put by its last holder, the label lingers six seconds with no users.
    const unsigned long before_put = jiffies;
    KT_EXPECT_EQ(t, label_req(s0, IPV6_FL_A_PUT, excl, 0, 0), 0);
    const unsigned long after_put = jiffies;
    KT_EXPECT_EQ(t, label_req(s0, IPV6_FL_A_PUT, excl, 0, 0), -ESRCH);
    KT_EXPECT(t, label_line(excl, &users, &linger));
    KT_EXPECT_EQ(t, users, 0);
    ip6_fl_gc_run(before_put + FL_MIN_LINGER * HZ - 1);
    KT_EXPECT(t, label_line(excl, &users, &linger));
    ip6_fl_gc_run(after_put + FL_MIN_LINGER * HZ);
    KT_EXPECT(t, !label_line(excl, &users, &linger));
    // Closing a socket releases its leases: the shared label loses a user.
    sock_release(k.s[1]);
    k.s[1] = nullptr;
    KT_EXPECT(t, label_line(shared, &users, &linger));
    KT_EXPECT_EQ(t, users, 1);
}

} // namespace

KTEST_SUITE(icmp6, KTEST_CASE(errors_only_where_allowed), KTEST_CASE(error_quotes_1232_bytes),
            KTEST_CASE(the_sender_is_registered_once),
            KTEST_CASE(rate_limit_per_prefix),
            KTEST_CASE(raw_socket_sends_with_checksum), KTEST_CASE(flow_label_leases));
