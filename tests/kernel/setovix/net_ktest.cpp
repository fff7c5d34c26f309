// SETovix network labels and packet controls, with the test policy's
// network rules (policy/setovix/test/net.tp): the interface, node and port
// label caches (bucket eviction, a missing interface, the flush on a
// policy reset, an interface going down), crafted IPv4 and IPv6 packets
// through the socket receive check and the forward and post-routing hooks,
// IPsec labels on policies, states and security paths, and the tun and
// packet-marking hooks, which nothing in the system calls.
//
// Refusals need enforcing mode and the packet checks need mark or peer
// labels in use: each case sets what it needs for its own duration and
// puts it back.  The case's task acts with a test domain's credentials
// where the subject matters.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/gfp.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/workqueue.h>
#include <tovix/xfrm_policy.h>
#include <tovix/xfrm_state.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>
#include <uapi/tovix/xfrm.h>

#include "../../../security/setovix/include/classmap.h"
#include "../../../security/setovix/include/hooks_net.h"
#include "../../../security/setovix/include/netif.h"
#include "../../../security/setovix/include/netnode.h"
#include "../../../security/setovix/include/netport.h"
#include "../../../security/setovix/include/objsec.h"
#include "../../../security/setovix/include/security.h"
#include "../../../security/setovix/include/setovix.h"
#include "../../../security/setovix/include/xfrm.h"
#include "../net/testeth.h"
#include "stx_ktest.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u32 be32(u32 v) { return __builtin_bswap32(v); }
constexpr u16 be16(u16 v) { return __builtin_bswap16(v); }

constexpr u32 LOOPBACK = 0x7F000001; // 127.0.0.1
constexpr u32 BAD_NODE = 0x0A4D0001; // 10.77.0.1, net_bad_node_t
constexpr unsigned int REFUSED = ZK_DROP_ERR(ECONNREFUSED);
constexpr const char *PEER_CTX = "system_u:object_r:net_peer_t";   // IPsec labels
constexpr const char *PEER2_CTX = "system_u:object_r:net_peer2_t";

u32 sid_of(const char *context)
{
    u32 sid = 0;
    if (security_context_to_sid(context, (u32)strlen(context), &sid, GFP_KERNEL_CTX))
        return 0;
    return sid;
}

u32 ok_sid() { return sid_of("system_u:system_r:net_ok_t"); }
u32 deny_sid() { return sid_of("system_u:system_r:net_deny_t"); }

// The test policy in force: false (the case skipped) for an image built
// without the policy compiler; a failed load fails the case.
bool have_policy(ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        pr_info("setovix_net: no test policy in the image, case skipped\n");
        return false;
    }
    if (rc)
        ktest_fail(t, __FILE__, __LINE__, "test policy not loaded: %d", rc);
    else if (!ok_sid() || !deny_sid())
        ktest_fail(t, __FILE__, __LINE__, "the test policy lacks net_ok_t or net_deny_t");
    return rc == 0 && ok_sid() && deny_sid();
}

// Enforcing mode and the network capabilities for one case.
struct net_mode {
    int enforcing = setovix_enforcing;
    int netpeer = setovix_policycap_netpeer;
    int alwaysnetwork = setovix_policycap_alwaysnetwork;
    net_mode(int peer, int always)
    {
        setovix_enforcing = 1;
        setovix_policycap_netpeer = peer;
        setovix_policycap_alwaysnetwork = always;
    }
    ~net_mode()
    {
        setovix_policycap_alwaysnetwork = alwaysnetwork;
        setovix_policycap_netpeer = netpeer;
        setovix_enforcing = enforcing;
    }
};

// The case's task acts as `sid`.
struct act_as {
    struct cred *cred = prepare_creds();
    const struct cred *old = nullptr;
    explicit act_as(u32 sid)
    {
        if (!cred)
            return;
        static_cast<struct task_security_struct *>(cred->security)->sid = sid;
        old = override_creds(cred);
    }
    ~act_as()
    {
        if (!cred)
            return;
        revert_creds(old);
        put_cred(cred);
    }
};

// A kernel socket standing for a user one: its SID is set by hand.
struct test_sock {
    struct socket *sock = nullptr;
    test_sock(int family, int type, u32 sid, int state = 0)
    {
        if (sock_create_kern(family, type, 0, &sock)) {
            sock = nullptr;
            return;
        }
        sksec()->sid = sid;
        if (state)
            sock->sk->sk_state = (unsigned char)state;
    }
    ~test_sock()
    {
        if (!sock)
            return;
        sock->sk->sk_state = TCP_CLOSE;
        sock_release(sock);
    }
    struct sock *sk() const { return sock->sk; }
    struct sk_security_struct *sksec() const { return static_cast<struct sk_security_struct *>(sock->sk->sk_security); }
};

struct packet_desc {
    u16 family;   // AF_INET or AF_INET6
    u32 saddr;    // IPv4, host order; IPv6: the last word of 2001:db8:77:: or ::1
    u32 daddr;
    u8 protocol;
    int ihl;      // IPv4 header length field
    u16 frag;     // IPv4 fragment offset (8-byte units); IPv6: a fragment header with it
    bool mapped;  // IPv6 socket, IPv4 packet
};

void ipv6_addr(struct in6_addr *a, u32 word)
{
    memset(a, 0, sizeof(*a));
    if (word == 1) { // ::1
        a->s6_addr[15] = 1;
        return;
    }
    a->s6_addr[0] = 0x20; // 2001:db8:77::word
    a->s6_addr[1] = 0x01;
    a->s6_addr[2] = 0x0d;
    a->s6_addr[3] = 0xb8;
    a->s6_addr[5] = 0x77;
    u32 w = be32(word);
    memcpy(&a->s6_addr[12], &w, 4);
}

// A packet with its network header set, ports 1234 -> 4321 behind it.
struct sk_buff *make_packet(const packet_desc &p, int ifindex)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    u8 proto = p.protocol;
    if (p.family == AF_INET) {
        auto *ih = reinterpret_cast<struct iphdr *>(skb_put(skb, sizeof(struct iphdr)));
        memset(ih, 0, sizeof(*ih));
        ih->version = 4;
        ih->ihl = (unsigned char)p.ihl;
        ih->ttl = 64;
        ih->protocol = proto;
        ih->frag_off = be16(p.frag);
        ih->saddr = be32(p.saddr);
        ih->daddr = be32(p.daddr);
        skb->protocol = be16(ETH_P_IP);
    } else {
        auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
        memset(ip6, 0, sizeof(*ip6));
        ip6->version = 6;
        ip6->hop_limit = 64;
        ipv6_addr(&ip6->saddr, p.saddr);
        ipv6_addr(&ip6->daddr, p.daddr);
        ip6->nexthdr = proto;
        if (p.frag) {
            ip6->nexthdr = NEXTHDR_FRAGMENT;
            auto *fh = reinterpret_cast<struct frag_hdr *>(skb_put(skb, sizeof(struct frag_hdr)));
            memset(fh, 0, sizeof(*fh));
            fh->nexthdr = proto;
            fh->frag_off = be16((u16)(p.frag << 3));
        }
        skb->protocol = be16(ETH_P_IPV6);
    }
    u8 *th = static_cast<u8 *>(skb_put(skb, 20));
    memset(th, 0, 20);
    u16 sport = be16(1234), dport = be16(4321);
    memcpy(th, &sport, 2);
    memcpy(th + 2, &dport, 2);
    skb->skb_iif = ifindex;
    return skb;
}

void free_packet(struct sk_buff *skb)
{
    skb->sk = nullptr;
    kfree_skb(skb);
}

struct net_device *lo() { return init_net.loopback_dev; }

// ---- test interfaces: the test Ethernet device, named and up

struct net_device *test_dev_create(const char *name)
{
    struct net_device *dev = testeth_create_in(&init_net, name, 0);
    if (!dev)
        return nullptr;
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        testeth_destroy(dev);
        return nullptr;
    }
    return dev;
}

// ---- label caches

// The embedded test policy loaded once more, as a reload through
// setovixfs would.
extern "C" {
extern const unsigned char setovix_test_policy_start[] __attribute__((weak));
extern const unsigned char setovix_test_policy_end[] __attribute__((weak));
}

int reload_policy()
{
    const unsigned char *start = setovix_test_policy_start, *end = setovix_test_policy_end;
    __asm__("" : "+r"(start), "+r"(end));
    size_t len = (size_t)(end - start);
    void *copy = vmalloc(len);
    if (!copy)
        return -ENOMEM;
    memcpy(copy, start, len);
    int rc = security_load_policy(copy, len);
    vfree(copy);
    return rc;
}

// Ports whose low bytes agree share a bucket of 16: the 17th evicts the
// first; every answer is the server's.
void port_cache_bucket_limit(ktest *t)
{
    if (!have_policy(t))
        return;
    avc_ss_reset(avc_policy_seqno());
    for (unsigned int i = 0; i < 17; i++) {
        u16 port = (u16)(1 + 256 * i); // 1, 257, ... 4097 (net_port_t)
        u32 sid = 0, expect = 0;
        KT_EXPECT_EQ(t, stx_netport_sid(IPPROTO_UDP, port, &sid), 0);
        KT_EXPECT_EQ(t, security_port_sid(IPPROTO_UDP, port, &expect), 0);
        KT_EXPECT_EQ(t, sid, expect);
        KT_EXPECT_EQ(t, stx_netport_bucket_size(port), (int)(i < 16 ? i + 1 : 16));
    }
    u32 labelled = 0;
    KT_EXPECT_EQ(t, stx_netport_sid(IPPROTO_UDP, 4097, &labelled), 0);
    KT_EXPECT_EQ(t, labelled, sid_of("system_u:object_r:net_port_t"));
    KT_EXPECT(t, !stx_netport_cached(IPPROTO_UDP, 1));
    KT_EXPECT(t, stx_netport_cached(IPPROTO_UDP, 257));
    KT_EXPECT(t, stx_netport_cached(IPPROTO_UDP, 4097));
    // The protocol is part of the key.
    KT_EXPECT(t, !stx_netport_cached(IPPROTO_TCP, 257));
}

// Same rule for nodes: IPv4 addresses by their first octet, IPv6 ones by
// byte 12.
void node_cache_bucket_limit(ktest *t)
{
    if (!have_policy(t))
        return;
    avc_ss_reset(avc_policy_seqno());
    u32 first = 0;
    for (unsigned int i = 0; i < 17; i++) {
        __be32 addr = be32(0x0A4D0000u | (i + 1)); // 10.77.0.i+1: bucket 10
        u32 sid = 0;
        KT_EXPECT_EQ(t, stx_netnode_sid(&addr, AF_INET, &sid), 0);
        KT_EXPECT_EQ(t, sid, sid_of("system_u:object_r:net_bad_node_t"));
        if (i == 0)
            first = addr;
    }
    KT_EXPECT_EQ(t, stx_netnode_bucket_size(&first, AF_INET), 16u);
    KT_EXPECT(t, !stx_netnode_cached(&first, AF_INET));
    struct in6_addr a6;
    ipv6_addr(&a6, 0x0A000005);
    u32 sid6 = 0;
    KT_EXPECT_EQ(t, stx_netnode_sid(&a6, AF_INET6, &sid6), 0);
    KT_EXPECT_EQ(t, sid6, sid_of("system_u:object_r:net_bad_node_t"));
    // Byte 12 of the IPv6 address is 10, but the family keeps them apart.
    KT_EXPECT(t, stx_netnode_cached(&a6, AF_INET6));
    KT_EXPECT_EQ(t, stx_netnode_bucket_size(&a6, AF_INET6), 16u);
}

// A missing interface is refused and logged; one going down loses only
// its own entry; a policy load empties all three caches.
void netif_cache_down_and_flush(ktest *t)
{
    if (!have_policy(t))
        return;
    struct net_device *bad = test_dev_create("stxbad0");
    struct net_device *other = test_dev_create("stxnet%d");
    KT_EXPECT(t, bad && other);
    if (!bad || !other) {
        if (bad)
            testeth_destroy(bad);
        if (other)
            testeth_destroy(other);
        return;
    }
    u32 sid = 0;
    ktest_capture_begin();
    int rc = stx_netif_sid(0x7ffffff0, &sid);
    const char *log = ktest_capture_end();
    KT_EXPECT_EQ(t, rc, -ENOENT);
    KT_EXPECT(t, log && strstr(log, "SETovix: failure in stx_netif_sid_slow(), invalid network interface (2147483632)"));

    KT_EXPECT_EQ(t, stx_netif_sid(bad->ifindex, &sid), 0);
    KT_EXPECT_EQ(t, sid, sid_of("system_u:object_r:net_bad_if_t"));
    KT_EXPECT_EQ(t, stx_netif_sid(other->ifindex, &sid), 0);
    KT_EXPECT_EQ(t, sid, sid_of("system_u:object_r:netif_t")); // the initial SID netif
    KT_EXPECT_EQ(t, stx_netif_sid(lo()->ifindex, &sid), 0);
    KT_EXPECT(t, stx_netif_cached(bad->ifindex) && stx_netif_cached(other->ifindex));

    rtnl_lock();
    dev_close(bad);
    rtnl_unlock();
    KT_EXPECT(t, !stx_netif_cached(bad->ifindex));
    KT_EXPECT(t, stx_netif_cached(other->ifindex));
    KT_EXPECT(t, stx_netif_cached(lo()->ifindex));

    __be32 addr = be32(LOOPBACK);
    KT_EXPECT_EQ(t, stx_netnode_sid(&addr, AF_INET, &sid), 0);
    KT_EXPECT_EQ(t, stx_netport_sid(IPPROTO_TCP, 4097, &sid), 0);
    int before = stx_netif_count();
    KT_EXPECT(t, before >= 2);
    u32 seqno = avc_policy_seqno();
    KT_EXPECT_EQ(t, reload_policy(), 0);
    KT_EXPECT(t, avc_policy_seqno() > seqno);
    KT_EXPECT_EQ(t, stx_netif_count(), 0);
    KT_EXPECT(t, !stx_netif_cached(other->ifindex));
    KT_EXPECT(t, !stx_netnode_cached(&addr, AF_INET));
    KT_EXPECT(t, !stx_netport_cached(IPPROTO_TCP, 4097));
    // And the next lookups ask the server again.
    KT_EXPECT_EQ(t, stx_netport_sid(IPPROTO_TCP, 4097, &sid), 0);
    KT_EXPECT_EQ(t, sid, sid_of("system_u:object_r:net_port_t"));
    KT_EXPECT(t, stx_netport_cached(IPPROTO_TCP, 4097));
    testeth_destroy(bad);
    testeth_destroy(other);
}

// ---- packets

// Delivery to a socket under always_check_network: the peer of a plain
// packet is unlabeled_t, which may not come from net_bad_node_t; a socket
// of a domain without peer:recv refuses everything; an IPv4 packet on an
// IPv6 socket is parsed as IPv4.
void sock_rcv_skb_checks(ktest *t)
{
    if (!have_policy(t))
        return;
    struct case_row {
        const char *what;
        bool ok_domain;
        packet_desc p;
        int expect;
    } cases[] = {
        {"v4 from lo", true, {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 5, 0, false}, 0},
        {"v4 from a refused node", true, {AF_INET, BAD_NODE, LOOPBACK, IPPROTO_UDP, 5, 0, false}, -EACCES},
        {"v4 header length 4", true, {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 4, 0, false}, -EINVAL},
        {"v4 to a domain without peer:recv", false, {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 5, 0, false}, -EACCES},
        {"v6 from ::1", true, {AF_INET6, 1, 1, IPPROTO_UDP, 0, 0, false}, 0},
        {"v6 from a refused node", true, {AF_INET6, 9, 1, IPPROTO_UDP, 0, 0, false}, -EACCES},
        {"mapped v4 from lo", true, {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 5, 0, true}, 0},
        {"mapped v4 from a refused node", true, {AF_INET, BAD_NODE, LOOPBACK, IPPROTO_UDP, 5, 0, true}, -EACCES},
    };
    net_mode mode(1, 1);
    for (const case_row &c : cases) {
        int family = c.p.mapped || c.p.family == AF_INET6 ? AF_INET6 : AF_INET;
        test_sock s(family, SOCK_DGRAM, c.ok_domain ? ok_sid() : deny_sid());
        struct sk_buff *skb = make_packet(c.p, lo()->ifindex);
        KT_EXPECT(t, s.sock && skb);
        if (!s.sock || !skb) {
            if (skb)
                free_packet(skb);
            continue;
        }
        int rc = security_sock_rcv_skb(s.sk(), skb);
        if (rc != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, rc, c.expect);
        free_packet(skb);
    }
    // Without mark or peer labels in use nothing is parsed or checked.
    setovix_policycap_alwaysnetwork = 0;
    if (!setovix_xfrm_enabled() && !atomic_read(&setovix_secmark_refcount)) {
        test_sock s(AF_INET, SOCK_DGRAM, deny_sid());
        struct sk_buff *skb = make_packet({AF_INET, BAD_NODE, LOOPBACK, IPPROTO_UDP, 4, 0, false}, lo()->ifindex);
        KT_EXPECT(t, s.sock && skb);
        if (s.sock && skb)
            KT_EXPECT_EQ(t, security_sock_rcv_skb(s.sk(), skb), 0);
        if (skb)
            free_packet(skb);
    }
}

// Forwarding: a bad IPv4 header length is dropped, a refused source node
// is dropped, and a later TCP fragment is checked without ports (the
// denial's record names no source port).
void forward_checks(ktest *t)
{
    if (!have_policy(t))
        return;
    struct case_row {
        const char *what;
        packet_desc p;
        unsigned int verdict;
        bool ports_in_record; // for a refusal
    } cases[] = {
        {"v4 from lo", {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_TCP, 5, 0, false}, ZK_ACCEPT, false},
        {"v4 header length 4", {AF_INET, LOOPBACK, LOOPBACK, IPPROTO_TCP, 4, 0, false}, ZK_DROP, false},
        {"v4 first fragment, refused node", {AF_INET, BAD_NODE, LOOPBACK, IPPROTO_TCP, 5, 0, false}, ZK_DROP, true},
        {"v4 later fragment, refused node", {AF_INET, BAD_NODE, LOOPBACK, IPPROTO_TCP, 5, 185, false}, ZK_DROP, false},
        {"v6 from ::1", {AF_INET6, 1, 1, IPPROTO_UDP, 0, 0, false}, ZK_ACCEPT, false},
        {"v6 refused node", {AF_INET6, 9, 1, IPPROTO_TCP, 0, 0, false}, ZK_DROP, true},
        {"v6 later fragment, refused node", {AF_INET6, 9, 1, IPPROTO_TCP, 0, 185, false}, ZK_DROP, false},
    };
    net_mode mode(1, 1);
    stx_unlimited_log every_record;
    for (const case_row &c : cases) {
        struct sk_buff *skb = make_packet(c.p, lo()->ifindex);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        ktest_capture_begin();
        unsigned int verdict = c.p.family == AF_INET ? setovix_ipv4_forward(nullptr, skb, lo(), nullptr, nullptr)
                                                     : setovix_ipv6_forward(nullptr, skb, lo(), nullptr, nullptr);
        const char *log = ktest_capture_end();
        if (verdict != c.verdict)
            ktest_fail(t, __FILE__, __LINE__, "%s: verdict %#x, expected %#x", c.what, verdict, c.verdict);
        if (c.verdict == ZK_DROP && c.p.ihl != 4) {
            const char *rec = log ? strstr(log, "avc:  denied  { recvfrom }") : nullptr;
            if (!rec)
                ktest_fail(t, __FILE__, __LINE__, "%s: no node denial recorded", c.what);
            else if ((strstr(rec, " src=1234") != nullptr) != c.ports_in_record)
                ktest_fail(t, __FILE__, __LINE__, "%s: ports %s the record", c.what,
                           c.ports_in_record ? "missing from" : "in");
        }
        free_packet(skb);
    }
}

// Leaving the host: a denied socket gets ECONNREFUSED; a listener's SYN-ACK
// without a peer label is checked with the listener's SID; kernel packets
// are checked as the kernel.
void postroute_checks(ktest *t)
{
    if (!have_policy(t))
        return;
    struct case_row {
        const char *what;
        int family;      // socket's; 0: no socket
        int type;
        bool ok_domain;
        int state;
        u32 daddr;
        unsigned int verdict;
    } cases[] = {
        {"udp to lo", AF_INET, SOCK_DGRAM, true, 0, LOOPBACK, ZK_ACCEPT},
        {"udp to a refused node", AF_INET, SOCK_DGRAM, true, 0, BAD_NODE, REFUSED},
        {"udp of a refused domain", AF_INET, SOCK_DGRAM, false, 0, LOOPBACK, REFUSED},
        {"SYN-ACK of a listener", AF_INET, SOCK_STREAM, true, TCP_LISTEN, LOOPBACK, ZK_ACCEPT},
        {"SYN-ACK of a refused listener", AF_INET, SOCK_STREAM, false, TCP_LISTEN, LOOPBACK, REFUSED},
        {"v6 SYN-ACK of a refused listener", AF_INET6, SOCK_STREAM, false, TCP_LISTEN, 1, REFUSED},
        {"v6 udp to a refused node", AF_INET6, SOCK_DGRAM, true, 0, 9, REFUSED},
        {"kernel packet to a refused node", 0, 0, true, 0, BAD_NODE, ZK_ACCEPT},
    };
    net_mode mode(1, 1);
    for (const case_row &c : cases) {
        u16 family = c.family == AF_INET6 || (c.family == 0 && c.daddr < 16) ? AF_INET6 : AF_INET;
        packet_desc p = {family, family == AF_INET ? LOOPBACK : 1, c.daddr,
                         (u8)(c.type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP), 5, 0, false};
        struct sk_buff *skb = make_packet(p, 0);
        test_sock s(c.family ? c.family : AF_INET, c.type ? c.type : SOCK_DGRAM, c.ok_domain ? ok_sid() : deny_sid(),
                    c.state);
        KT_EXPECT(t, skb && s.sock);
        if (!skb || !s.sock) {
            if (skb)
                free_packet(skb);
            continue;
        }
        skb->sk = c.family ? s.sk() : nullptr;
        unsigned int verdict = family == AF_INET ? setovix_ipv4_postroute(nullptr, skb, nullptr, lo(), nullptr)
                                                 : setovix_ipv6_postroute(nullptr, skb, nullptr, lo(), nullptr);
        if (verdict != c.verdict)
            ktest_fail(t, __FILE__, __LINE__, "%s: verdict %#x, expected %#x", c.what, verdict, c.verdict);
        free_packet(skb);
    }
    // Local output has nothing to check.
    struct sk_buff *skb = make_packet({AF_INET, LOOPBACK, BAD_NODE, IPPROTO_UDP, 4, 0, false}, 0);
    if (skb) {
        KT_EXPECT_EQ(t, setovix_ipv4_output(nullptr, skb, nullptr, lo(), nullptr), (unsigned int)ZK_ACCEPT);
        free_packet(skb);
    }
}

// ---- IPsec labels

struct user_ctx {
    struct xfrm_user_sec_ctx hdr;
    char str[64];
};

user_ctx make_uctx(const char *context, u8 doi = 1, u8 alg = 1)
{
    user_ctx u;
    memset(&u, 0, sizeof(u));
    u.hdr.ctx_doi = doi;
    u.hdr.ctx_alg = alg;
    u.hdr.ctx_len = (u16)strlen(context);
    u.hdr.len = (u16)(sizeof(u.hdr) + u.hdr.ctx_len);
    memcpy(u.str, context, u.hdr.ctx_len);
    return u;
}


// Contexts from key-manager requests: bad requests, the setcontext check,
// polmatch turning a refusal into "no match", clone and delete.
void xfrm_policy_contexts(ktest *t)
{
    if (!have_policy(t))
        return;
    net_mode mode(1, 0);
    struct case_row {
        const char *what;
        const char *context;
        u8 doi, alg;
        bool ok_domain;
        int expect;
    } cases[] = {
        {"labelled", PEER_CTX, 1, 1, true, 0},
        {"algorithm 2", PEER_CTX, 1, 2, true, -EINVAL},
        {"doi 2", PEER_CTX, 2, 1, true, -EINVAL},
        {"invalid context", "system_u:object_r:no_such_t", 1, 1, true, -EINVAL},
        {"setcontext refused", PEER_CTX, 1, 1, false, -EACCES},
    };
    for (const case_row &c : cases) {
        user_ctx u = make_uctx(c.context, c.doi, c.alg);
        struct xfrm_sec_ctx *ctx = nullptr;
        int rc;
        {
            act_as who(c.ok_domain ? ok_sid() : deny_sid());
            rc = security_xfrm_policy_alloc(&ctx, &u.hdr, GFP_KERNEL_CTX);
        }
        if (rc != c.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, rc, c.expect);
        if (rc == 0) {
            KT_EXPECT(t, ctx != nullptr && setovix_xfrm_enabled());
            KT_EXPECT_EQ(t, ctx->ctx_sid, sid_of(PEER_CTX));
            KT_EXPECT_EQ(t, ctx->ctx_str[ctx->ctx_len], '\0');
            security_xfrm_policy_free(ctx);
        } else {
            KT_EXPECT(t, ctx == nullptr);
        }
    }
    KT_EXPECT_EQ(t, security_xfrm_policy_alloc(nullptr, nullptr, GFP_KERNEL_CTX), -EINVAL);
    user_ctx huge = make_uctx(PEER_CTX);
    huge.hdr.ctx_len = 4096;
    struct xfrm_sec_ctx *none = nullptr;
    KT_EXPECT_EQ(t, security_xfrm_policy_alloc(&none, &huge.hdr, GFP_KERNEL_CTX), -ENOMEM);

    // The unconfined kernel domain has no say over the test's IPsec
    // labels: net_ok_t makes them.
    act_as maker(ok_sid());
    user_ctx u = make_uctx(PEER_CTX);
    struct xfrm_sec_ctx *ctx = nullptr;
    KT_EXPECT_EQ(t, security_xfrm_policy_alloc(&ctx, &u.hdr, GFP_KERNEL_CTX), 0);
    if (!ctx)
        return;
    // A flow that may polmatch uses the policy; another skips it.
    KT_EXPECT_EQ(t, security_xfrm_policy_lookup(ctx, ok_sid(), XFRM_POLICY_OUT), 0);
    KT_EXPECT_EQ(t, security_xfrm_policy_lookup(ctx, deny_sid(), XFRM_POLICY_OUT), -ESRCH);
    KT_EXPECT_EQ(t, security_xfrm_policy_lookup(nullptr, deny_sid(), XFRM_POLICY_OUT), 0);
    struct xfrm_sec_ctx *copy = nullptr;
    KT_EXPECT_EQ(t, security_xfrm_policy_clone(ctx, &copy), 0);
    KT_EXPECT(t, copy && copy != ctx && copy->ctx_sid == ctx->ctx_sid && memcmp(copy->ctx_str, PEER_CTX, ctx->ctx_len) == 0);
    ctx->ctx_alg = 2; // no longer ours
    KT_EXPECT_EQ(t, security_xfrm_policy_lookup(ctx, ok_sid(), XFRM_POLICY_OUT), -EINVAL);
    ctx->ctx_alg = 1;
    {
        act_as who(deny_sid());
        KT_EXPECT_EQ(t, security_xfrm_policy_delete(copy), -EACCES);
        KT_EXPECT_EQ(t, security_xfrm_policy_delete(nullptr), 0);
    }
    KT_EXPECT_EQ(t, security_xfrm_policy_delete(copy), 0); // as net_ok_t
    security_xfrm_policy_free(copy);
    security_xfrm_policy_free(ctx);
}

// A state nobody inserted, dropped through its last reference.
struct test_state {
    struct xfrm_state *x = xfrm_state_alloc(&init_net);
    ~test_state()
    {
        if (!x)
            return;
        x->km.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
    }
};

// Which state a flow may use, the ingress label of a security path (two
// labels disagree: -EINVAL when every one is checked), and the receive
// and last-hop checks of unprotected traffic.
void xfrm_state_labels(ktest *t)
{
    if (!have_policy(t))
        return;
    net_mode mode(1, 0);
    act_as maker(ok_sid());
    test_state a, b, plain;
    KT_EXPECT(t, a.x && b.x && plain.x);
    if (!a.x || !b.x || !plain.x)
        return;
    user_ctx ua = make_uctx(PEER_CTX), ub = make_uctx(PEER2_CTX);
    KT_EXPECT_EQ(t, security_xfrm_state_alloc(a.x, &ua.hdr), 0);
    KT_EXPECT_EQ(t, security_xfrm_state_alloc(b.x, &ub.hdr), 0);

    struct xfrm_policy *labelled = xfrm_policy_alloc(&init_net, GFP_KERNEL_CTX);
    struct xfrm_policy *unlabelled = xfrm_policy_alloc(&init_net, GFP_KERNEL_CTX);
    KT_EXPECT(t, labelled && unlabelled);
    if (labelled && unlabelled) {
        user_ctx up = make_uctx(PEER_CTX);
        KT_EXPECT_EQ(t, security_xfrm_policy_alloc(&labelled->security, &up.hdr, GFP_KERNEL_CTX), 0);
        struct case_row {
            const char *what;
            struct xfrm_policy *pol;
            struct xfrm_state *x;
            u32 flow_sid;
            int usable;
        } cases[] = {
            {"unlabelled policy, unlabelled state", unlabelled, plain.x, ok_sid(), 1},
            {"unlabelled policy, labelled state", unlabelled, a.x, ok_sid(), 0},
            {"labelled policy, unlabelled state", labelled, plain.x, sid_of(PEER_CTX), 0},
            {"labelled policy, flow of another SID", labelled, a.x, ok_sid(), 0},
            {"labelled policy, the flow's own label", labelled, a.x, sid_of(PEER_CTX), 1},
        };
        for (const case_row &c : cases) {
            struct flowi fl;
            memset(&fl, 0, sizeof(fl));
            fl.u.__fl_common.flowic_secid = c.flow_sid;
            int got = security_xfrm_state_pol_flow_match(c.x, c.pol, &fl);
            if (got != c.usable)
                ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, got, c.usable);
        }
    }
    if (labelled) {
        labelled->walk.dead = 1;
        xfrm_pol_put(labelled);
    }
    if (unlabelled) {
        unlabelled->walk.dead = 1;
        xfrm_pol_put(unlabelled);
    }

    // A received packet that passed a then b (b applied last).
    struct sk_buff *skb = make_packet({AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 5, 0, false}, lo()->ifindex);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    u32 sid = 0;
    KT_EXPECT_EQ(t, security_xfrm_decode_session(skb, &sid), 0);
    KT_EXPECT_EQ(t, sid, 0u);
    KT_EXPECT_EQ(t, setovix_xfrm_decode_session(nullptr, &sid, 1), 0);
    skb->sp = secpath_dup(nullptr);
    KT_EXPECT(t, skb->sp != nullptr);
    if (skb->sp) {
        xfrm_state_hold(a.x);
        skb->sp->xvec[skb->sp->len++] = a.x;
        KT_EXPECT_EQ(t, security_xfrm_decode_session(skb, &sid), 0);
        KT_EXPECT_EQ(t, sid, sid_of(PEER_CTX));
        xfrm_state_hold(b.x);
        skb->sp->xvec[skb->sp->len++] = b.x;
        KT_EXPECT_EQ(t, setovix_xfrm_decode_session(skb, &sid, 0), 0);
        KT_EXPECT_EQ(t, sid, sid_of(PEER2_CTX));
        KT_EXPECT_EQ(t, security_xfrm_decode_session(skb, &sid), -EINVAL);
        KT_EXPECT_EQ(t, sid, 0u);
        // The socket check takes the first state applied: net_ok_t may
        // receive from net_peer_t, net_deny_t may not.
        struct common_audit_data ad;
        struct tsm_network_audit net;
        stx_net_audit_init(&ad, &net, nullptr, AF_INET);
        KT_EXPECT_EQ(t, setovix_xfrm_sock_rcv_skb(ok_sid(), skb, &ad), 0);
        KT_EXPECT_EQ(t, setovix_xfrm_sock_rcv_skb(deny_sid(), skb, &ad), -EACCES);
        secpath_put(skb->sp);
        skb->sp = nullptr;
    }
    // Plain traffic while labelled IPsec is in use: association with
    // unlabeled, on receive (the socket check, compatibility path) and on
    // the last hop, except for IPsec's own protocols.
    struct common_audit_data ad;
    struct tsm_network_audit net;
    stx_net_audit_init(&ad, &net, nullptr, AF_INET);
    KT_EXPECT_EQ(t, setovix_xfrm_sock_rcv_skb(ok_sid(), skb, &ad), 0);
    KT_EXPECT_EQ(t, setovix_xfrm_sock_rcv_skb(deny_sid(), skb, &ad), -EACCES);
    KT_EXPECT_EQ(t, setovix_xfrm_postroute_last(deny_sid(), skb, &ad, IPPROTO_UDP), -EACCES);
    KT_EXPECT_EQ(t, setovix_xfrm_postroute_last(deny_sid(), skb, &ad, IPPROTO_ESP), 0);
    KT_EXPECT_EQ(t, setovix_xfrm_postroute_last(deny_sid(), skb, &ad, IPPROTO_AH), 0);
    KT_EXPECT_EQ(t, setovix_xfrm_postroute_last(ok_sid(), skb, &ad, IPPROTO_UDP), 0);
    setovix_policycap_netpeer = 0;
    {
        test_sock s(AF_INET, SOCK_DGRAM, deny_sid());
        if (s.sock)
            KT_EXPECT_EQ(t, security_sock_rcv_skb(s.sk(), skb), -EACCES);
    }
    free_packet(skb);

    // A state made by an acquire carries the flow's SID as its label.
    test_state acq;
    if (acq.x) {
        struct xfrm_sec_ctx polsec = {1, 1, 0, sid_of(PEER_CTX)};
        KT_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(acq.x, nullptr, ok_sid()), 0);
        KT_EXPECT(t, acq.x->security == nullptr);
        KT_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(acq.x, &polsec, 0), -EINVAL);
        KT_EXPECT_EQ(t, security_xfrm_state_alloc_acquire(acq.x, &polsec, sid_of(PEER_CTX)), 0);
        KT_EXPECT(t, acq.x->security && acq.x->security->ctx_sid == sid_of(PEER_CTX));
        KT_EXPECT(t, acq.x->security && memcmp(acq.x->security->ctx_str, PEER_CTX, strlen(PEER_CTX)) == 0);
    }
}

// ---- operation checks: a kernel socket (SID 1) passes every one, a
// labelled socket is checked against the calling task (its objective
// SID: the unconfined kernel_t, which has no rule for net_peer2_t).

void kernel_sockets_pass(ktest *t)
{
    if (!have_policy(t))
        return;
    net_mode mode(1, 0);
    test_sock kernel_sock(AF_INET, SOCK_DGRAM, SECINITSID_KERNEL);
    test_sock labelled(AF_INET, SOCK_DGRAM, sid_of(PEER2_CTX));
    KT_EXPECT(t, kernel_sock.sock && labelled.sock);
    if (!kernel_sock.sock || !labelled.sock)
        return;
    for (struct socket *sock : {kernel_sock.sock, labelled.sock}) {
        int expect = sock == kernel_sock.sock ? 0 : -EACCES;
        KT_EXPECT_EQ(t, security_socket_getsockopt(sock, SOL_SOCKET, SO_TYPE), expect);
        KT_EXPECT_EQ(t, security_socket_setsockopt(sock, SOL_SOCKET, SO_TYPE), expect);
        KT_EXPECT_EQ(t, security_socket_getsockname(sock), expect);
        KT_EXPECT_EQ(t, security_socket_listen(sock, 1), expect);
        KT_EXPECT_EQ(t, security_socket_shutdown(sock, 0), expect);
    }
}

// ---- hooks without callers: tun devices and packet marking

void tun_and_secmark_hooks(ktest *t)
{
    if (!have_policy(t))
        return;
    // The states of the IPsec cases go on the namespace's collector.
    flush_work(&init_net.xfrm.state_gc_work);
    KT_EXPECT(t, !setovix_xfrm_enabled());
    net_mode mode(1, 0);
    void *ok_dev = nullptr, *deny_dev = nullptr;
    {
        act_as who(ok_sid());
        KT_EXPECT_EQ(t, security_tun_dev_create(), 0);
        KT_EXPECT_EQ(t, security_tun_dev_alloc_security(&ok_dev), 0);
        KT_EXPECT_EQ(t, security_secmark_relabel_packet(sid_of("system_u:object_r:packet_t")), 0);
    }
    {
        act_as who(deny_sid());
        KT_EXPECT_EQ(t, security_tun_dev_create(), -EACCES);
        KT_EXPECT_EQ(t, security_tun_dev_alloc_security(&deny_dev), 0);
        KT_EXPECT_EQ(t, security_secmark_relabel_packet(sid_of("system_u:object_r:packet_t")), -EACCES);
        if (ok_dev)
            KT_EXPECT_EQ(t, security_tun_dev_attach_queue(ok_dev), -EACCES);
        if (ok_dev) // relabelfrom net_ok_t is not the deny domain's
            KT_EXPECT_EQ(t, security_tun_dev_open(ok_dev), -EACCES);
    }
    if (ok_dev && deny_dev) {
        KT_EXPECT_EQ(t, static_cast<struct tun_security_struct *>(ok_dev)->sid, ok_sid());
        act_as who(ok_sid());
        KT_EXPECT_EQ(t, security_tun_dev_attach_queue(ok_dev), 0);
        // Opening the deny domain's device takes it over.
        KT_EXPECT_EQ(t, security_tun_dev_open(deny_dev), 0);
        KT_EXPECT_EQ(t, static_cast<struct tun_security_struct *>(deny_dev)->sid, ok_sid());
        test_sock s(AF_INET, SOCK_DGRAM, SECINITSID_KERNEL);
        if (s.sock) {
            KT_EXPECT_EQ(t, security_tun_dev_attach(s.sk(), deny_dev), 0);
            KT_EXPECT_EQ(t, s.sksec()->sid, ok_sid());
            KT_EXPECT_EQ(t, s.sksec()->sclass, SECCLASS_TUN_SOCKET);
        }
    }
    security_tun_dev_free_security(ok_dev);
    security_tun_dev_free_security(deny_dev);

    // A marking rule in use turns mark labels on: packet:recv from the
    // socket to the packet's mark label.
    test_sock ok(AF_INET, SOCK_DGRAM, ok_sid()), deny(AF_INET, SOCK_DGRAM, deny_sid());
    struct sk_buff *skb = make_packet({AF_INET, LOOPBACK, LOOPBACK, IPPROTO_UDP, 5, 0, false}, lo()->ifindex);
    KT_EXPECT(t, ok.sock && deny.sock && skb);
    if (ok.sock && deny.sock && skb && !setovix_xfrm_enabled()) {
        skb->secmark = sid_of("system_u:object_r:packet_t");
        KT_EXPECT_EQ(t, security_sock_rcv_skb(deny.sk(), skb), 0); // nothing in use yet
        security_secmark_refcount_inc();
        KT_EXPECT_EQ(t, security_sock_rcv_skb(deny.sk(), skb), -EACCES);
        KT_EXPECT_EQ(t, security_sock_rcv_skb(ok.sk(), skb), 0);
        security_secmark_refcount_dec();
        KT_EXPECT_EQ(t, security_sock_rcv_skb(deny.sk(), skb), 0);
    }
    if (skb)
        free_packet(skb);
}

} // namespace

KTEST_SUITE(setovix_net, KTEST_CASE(port_cache_bucket_limit), KTEST_CASE(node_cache_bucket_limit),
            KTEST_CASE(netif_cache_down_and_flush), KTEST_CASE(sock_rcv_skb_checks), KTEST_CASE(forward_checks),
            KTEST_CASE(postroute_checks), KTEST_CASE(kernel_sockets_pass), KTEST_CASE(xfrm_policy_contexts), KTEST_CASE(xfrm_state_labels),
            KTEST_CASE(tun_and_secmark_hooks));
