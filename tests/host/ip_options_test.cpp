// The IPv4 options parser over good and malformed option areas, as a
// received packet's header (which draws ICMP parameter problems pointing
// at the byte at fault) and as a user's options (which need CAP_NET_RAW
// for the unknown and security types); then the reply options built from
// a received source route, the fragment rewrite and the user round trip.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host_support.h"

#include "kernel_widths.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/user_namespace.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/rtnetlink.h>

namespace {

struct icmp_sent {
    int type;
    int code;
    u32 info; // host order
};
std::vector<icmp_sent> g_icmp;

constexpr __be32 THIS_HOST = 0x0A00000Au;    // what the packet's route says we are (10.0.0.10, as stored)
constexpr __be32 OTHER_HOST = 0x0B00000Bu;   // a unicast address of another host
constexpr __be32 LOCAL_ADDR = 0x0C00000Cu;   // an address of this host
constexpr __be32 ROUTER_ADDR = 0x0D00000Du;  // the outgoing address on forwarding

} // namespace

// What the options code calls in the rest of the stack, as seen here.
extern "C" {
void icmp_send(struct sk_buff *, int type, int code, __be32 info) { g_icmp.push_back({type, code, be32_to_cpu(info)}); }
__be32 fib_compute_spec_dst(struct sk_buff *) { return THIS_HOST; }
unsigned inet_addr_type(struct net *, __be32 addr)
{
    if (addr == OTHER_HOST)
        return RTN_UNICAST;
    if (addr == LOCAL_ADDR)
        return RTN_LOCAL;
    return RTN_UNICAST;
}
int ip_route_input_noref(struct sk_buff *, __be32, __be32, u8, struct net_device *) { return -EINVAL; }
void ip_rt_get_source(u8 *addr, struct sk_buff *, struct rtable *) { memcpy(addr, &ROUTER_ADDR, 4); }
void ip_send_check(struct iphdr *iph)
{
    iph->check = 0;
    iph->check = ip_fast_csum(iph, iph->ihl);
}
int net_ratelimit(void) { return 0; }
void dst_release(struct dst_entry *) {}
}
void skb_dst_force(struct sk_buff *) {}
// A fixed time of day, so the written stamps can be checked.
__be32 inet_current_timestamp(void) { return cpu_to_be32(12345678); }

namespace {

struct net g_net;

// A received packet: a 20-byte header and the option area in one buffer.
struct rx_packet {
    alignas(8) unsigned char buf[128];
    struct sk_buff skb;

    explicit rx_packet(const std::vector<unsigned char> &opts, __be32 saddr = 0x01010101u)
    {
        memset(buf, 0, sizeof(buf));
        memset(&skb, 0, sizeof(skb));
        struct iphdr *iph = (struct iphdr *)buf;
        iph->version = 4;
        iph->ihl = (unsigned char)(5 + opts.size() / 4);
        iph->saddr = saddr;
        memcpy(buf + 20, opts.data(), opts.size());
        skb.head = skb.data = buf;
        skb.network_header = 0;
        IPCB(&skb)->opt.optlen = (unsigned char)opts.size();
    }
    struct ip_options *opt() { return &IPCB(&skb)->opt; }
    unsigned char *options() { return buf + 20; }
};

// Runs as a task with or without CAP_NET_RAW for the scope.
class net_raw_scope {
public:
    explicit net_raw_scope(bool on) : cred_((struct cred *)current_cred()), saved_(cred_->cap_effective)
    {
        if (on)
            cap_raise(cred_->cap_effective, CAP_NET_RAW);
        else
            cap_lower(cred_->cap_effective, CAP_NET_RAW);
    }
    ~net_raw_scope() { cred_->cap_effective = saved_; }

private:
    struct cred *cred_;
    kernel_cap_t saved_;
};

struct rx_case {
    const char *what;
    std::vector<unsigned char> opts;
    int fault; // header offset of the parameter problem, -1 for success
};

TEST(IpOptionsCompile, ReceivedMalformedAreasPointAtTheFault)
{
    g_net.user_ns = &init_user_ns;
    const rx_case cases[] = {
        {"no-ops only", {1, 1, 1, 1}, -1},
        {"length 0", {7, 0, 4, 0}, 20},
        {"length 1", {7, 1, 4, 0}, 20},
        {"length past the header", {7, 12, 4, 0, 0, 0, 0, 0}, 20},
        {"a type byte alone at the end", {1, 1, 1, 7}, 23},
        {"record route pointer below 4", {7, 7, 3, 0, 0, 0, 0, 0}, 22},
        {"record route pointer past its slot", {7, 7, 5, 0, 0, 0, 0, 0}, 22},
        {"record route length 2", {7, 2, 1, 0}, 21},
        {"two record routes", {7, 3, 4, 7, 3, 4, 0, 0}, 23},
        {"timestamp length 3", {68, 3, 5, 0}, 21},
        {"timestamp pointer below 5", {68, 8, 4, 0, 0, 0, 0, 0}, 22},
        {"timestamp address and time without room", {68, 8, 5, 1, 0, 0, 0, 0}, 22},
        {"timestamp overflow already 15", {68, 8, 9, 0xF0, 0, 0, 0, 0}, 23},
        {"two timestamps", {68, 4, 5, 0, 68, 4, 5, 0}, 24},
        {"router alert length 2", {148, 2, 1, 1}, 21},
        {"source route length 2", {131, 2, 4, 0}, 21},
        {"source route pointer below 4", {131, 7, 3, 0, 0, 0, 0, 0}, 22},
        {"two source routes", {131, 3, 4, 137, 3, 4, 0, 0}, 23},
        {"security option length 7", {134, 7, 0, 0, 0, 1, 0, 0}, 21},
        {"security domain 0", {134, 8, 0, 0, 0, 0, 1, 2}, 22},
        {"security tag of length 0", {134, 8, 0, 0, 0, 1, 1, 0}, 27},
        {"security tag past the option", {134, 8, 0, 0, 0, 1, 1, 5}, 27},
        {"unknown types pass on a packet", {130, 4, 0, 0}, -1},
        {"router alert", {148, 4, 0, 0}, -1},
    };
    for (const rx_case &c : cases) {
        rx_packet p(c.opts);
        g_icmp.clear();
        int ret = ip_options_compile(&g_net, p.opt(), &p.skb);
        if (c.fault < 0) {
            EXPECT_EQ(ret, 0) << c.what;
            EXPECT_TRUE(g_icmp.empty()) << c.what;
        } else {
            EXPECT_EQ(ret, -EINVAL) << c.what;
            ASSERT_EQ(g_icmp.size(), 1u) << c.what;
            EXPECT_EQ(g_icmp[0].type, ICMP_PARAMETERPROB) << c.what;
            EXPECT_EQ(g_icmp[0].code, 0) << c.what;
            EXPECT_EQ(g_icmp[0].info, (u32)c.fault << 24) << c.what;
        }
    }
}

TEST(IpOptionsCompile, ReceivedOptionsAreFilledIn)
{
    g_net.user_ns = &init_user_ns;
    {
        // Garbage after End of Option List is cleared and marks the header changed.
        rx_packet p({1, 0, 7, 3});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[2], 0);
        EXPECT_EQ(p.options()[3], 0);
        EXPECT_TRUE(p.opt()->is_changed);
    }
    {
        // Record route with room: this host goes at the pointer.
        rx_packet p({7, 7, 4, 0, 0, 0, 0, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.opt()->rr, 20);
        EXPECT_TRUE(p.opt()->rr_needaddr);
        EXPECT_TRUE(p.opt()->is_changed);
        EXPECT_EQ(p.options()[2], 8);
        __be32 got;
        memcpy(&got, p.options() + 3, 4);
        EXPECT_EQ(got, THIS_HOST);
    }
    {
        // A full record route is recorded but not written.
        rx_packet p({7, 7, 8, 1, 2, 3, 4, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.opt()->rr, 20);
        EXPECT_FALSE(p.opt()->rr_needaddr);
        EXPECT_EQ(p.options()[3], 1);
    }
    {
        // A full timestamp option counts its overflow.
        rx_packet p({68, 8, 9, 0x20, 0, 0, 0, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[3], 0x30);
        EXPECT_EQ(p.opt()->ts, 20);
        EXPECT_TRUE(p.opt()->is_changed);
    }
    {
        // Timestamps only: the time goes at the pointer.
        rx_packet p({68, 8, 5, 0, 0, 0, 0, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[2], 9);
        __be32 stamp;
        memcpy(&stamp, p.options() + 4, 4);
        EXPECT_EQ(be32_to_cpu(stamp), 12345678u);
        EXPECT_TRUE(p.opt()->ts_needtime);
        EXPECT_FALSE(p.opt()->ts_needaddr);
    }
    {
        // Address and time: this host, then the time.
        rx_packet p({68, 12, 5, 1, 0, 0, 0, 0, 0, 0, 0, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[2], 13);
        __be32 got;
        memcpy(&got, p.options() + 4, 4);
        EXPECT_EQ(got, THIS_HOST);
        EXPECT_TRUE(p.opt()->ts_needaddr && p.opt()->ts_needtime);
    }
    {
        // Prespecified: another host's turn leaves the option alone ...
        std::vector<unsigned char> o = {68, 12, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(&o[4], &OTHER_HOST, 4);
        rx_packet p(o);
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[2], 5);
        EXPECT_FALSE(p.opt()->ts_needtime);
        EXPECT_FALSE(p.opt()->is_changed);
        EXPECT_EQ(p.opt()->ts, 20);
    }
    {
        // ... and this host's turn takes the time.
        std::vector<unsigned char> o = {68, 12, 5, 3, 0, 0, 0, 0, 0, 0, 0, 0};
        memcpy(&o[4], &LOCAL_ADDR, 4);
        rx_packet p(o);
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.options()[2], 13);
        EXPECT_TRUE(p.opt()->ts_needtime);
        EXPECT_TRUE(p.opt()->is_changed);
    }
    {
        // A strict route is recorded where it stands; router alert value 0 too.
        rx_packet p({148, 4, 0, 0, 137, 7, 4, 1, 2, 3, 4, 0});
        ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
        EXPECT_EQ(p.opt()->router_alert, 20);
        EXPECT_EQ(p.opt()->srr, 24);
        EXPECT_TRUE(p.opt()->is_strictroute);
    }
}

// User options live in the descriptor's own bytes.
struct user_opts {
    struct ip_options_rcu *opt = nullptr;
    ~user_opts() { kfree(opt); }
};

TEST(IpOptionsGet, UserOptionsAndTheirPrivilege)
{
    g_net.user_ns = &init_user_ns;
    g_icmp.clear();
    {
        // A loose route of three hops: the first hop leaves the option,
        // which keeps room for the final destination.
        net_raw_scope s(false);
        unsigned char o[] = {131, 15, 4, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3};
        user_opts u;
        ASSERT_EQ(ip_options_get(&g_net, &u.opt, o, sizeof(o)), 0);
        struct ip_options *opt = &u.opt->opt;
        EXPECT_EQ(opt->optlen, 16);
        EXPECT_EQ(opt->faddr, 0x01010101u);
        EXPECT_EQ(opt->srr, 20);
        EXPECT_FALSE(opt->is_strictroute);
        const unsigned char want[] = {131, 15, 4, 2, 2, 2, 2, 3, 3, 3, 3};
        EXPECT_EQ(memcmp(opt->__data, want, sizeof(want)), 0);
        EXPECT_EQ(opt->__data[15], IPOPT_END);

        // Undo gives the user back what it wrote.
        ip_options_undo(opt);
        EXPECT_EQ(memcmp(opt->__data, o, sizeof(o)), 0);
    }
    struct user_case {
        const char *what;
        std::vector<unsigned char> opts;
        bool net_raw;
        int ret;
    } cases[] = {
        {"route pointer not 4", {131, 7, 8, 1, 1, 1, 1, 0}, true, -EINVAL},
        {"route shorter than one hop", {131, 3, 4, 0}, true, -EINVAL},
        {"route length not 3 + 4n", {131, 9, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0}, true, -EINVAL},
        {"unknown type without the right", {130, 4, 0, 0}, false, -EINVAL},
        {"unknown type with the right", {130, 4, 0, 0}, true, 0},
        {"security option without the right", {134, 8, 0, 0, 0, 1, 1, 2}, false, -EINVAL},
        {"security option with the right", {134, 8, 0, 0, 0, 1, 1, 2}, true, 0},
        {"timestamp flag 2 without the right", {68, 8, 5, 2, 0, 0, 0, 0}, false, -EINVAL},
        {"timestamps only", {68, 8, 5, 0, 0, 0, 0, 0}, false, 0},
        {"record route", {7, 7, 4, 0, 0, 0, 0}, false, 0},
        {"empty", {}, false, 0},
        {"more than the header can hold", std::vector<unsigned char>(41, 1), true, -EINVAL},
    };
    for (const user_case &c : cases) {
        net_raw_scope s(c.net_raw);
        user_opts u;
        EXPECT_EQ(ip_options_get(&g_net, &u.opt, (unsigned char *)c.opts.data(), (int)c.opts.size()), c.ret) << c.what;
        EXPECT_EQ(u.opt != nullptr, c.ret == 0) << c.what;
    }
    EXPECT_TRUE(g_icmp.empty()); // user options never draw ICMP
}

TEST(IpOptionsGet, CopyFaultFromUserIsEfault)
{
    g_net.user_ns = &init_user_ns;
    unsigned char buf[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    user_opts u;
    {
        host_user_hole hole(buf + 4, 4);
        EXPECT_EQ(ip_options_get_from_user(&g_net, &u.opt, (unsigned char __user *)buf, 8), -EFAULT);
        EXPECT_EQ(u.opt, nullptr);
    }
    EXPECT_EQ(ip_options_get_from_user(&g_net, &u.opt, (unsigned char __user *)buf, 8), 0);
    ASSERT_NE(u.opt, nullptr);
    EXPECT_EQ(u.opt->opt.rr, 20);
}

TEST(IpOptionsEcho, ReplyToALooseRouteGoesBackTheWayItCame)
{
    g_net.user_ns = &init_user_ns;
    // From S along A then B, both traversed (pointer past the end).
    const __be32 S = 0x01010101u, A = 0x02020202u, B = 0x03030303u;
    std::vector<unsigned char> o = {131, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&o[3], &A, 4);
    memcpy(&o[7], &B, 4);
    rx_packet p(o, S);
    ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);

    struct ip_options_data reply;
    ASSERT_EQ(ip_options_echo(&reply.opt.opt, &p.skb), 0);
    struct ip_options *d = &reply.opt.opt;
    EXPECT_EQ(d->faddr, B);
    EXPECT_EQ(d->srr, 20);
    EXPECT_EQ(d->optlen, 12);
    const unsigned char *r = d->__data;
    EXPECT_EQ(r[0], 131);
    EXPECT_EQ(r[1], 11);
    EXPECT_EQ(r[2], 4);
    __be32 slot;
    memcpy(&slot, r + 3, 4);
    EXPECT_EQ(slot, A);
    EXPECT_EQ(r[11], IPOPT_END);

    // Building the reply's header puts S in the final slot.
    alignas(8) unsigned char hdr[64] = {};
    struct sk_buff out;
    memset(&out, 0, sizeof(out));
    out.head = out.data = hdr;
    ip_options_build(&out, d, S, nullptr, 0);
    memcpy(&slot, hdr + 20 + 7, 4);
    EXPECT_EQ(slot, S);
}

TEST(IpOptionsEcho, RouteStartingAtTheSenderAndRecordRoute)
{
    g_net.user_ns = &init_user_ns;
    const __be32 S = 0x01010101u, A = 0x02020202u;
    // The route's first traversed hop is the sender itself: it is dropped,
    // leaving no slot, so the reply has no route.
    std::vector<unsigned char> o = {131, 11, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    memcpy(&o[3], &S, 4);
    memcpy(&o[7], &A, 4);
    rx_packet p(o, S);
    ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
    struct ip_options_data reply;
    ASSERT_EQ(ip_options_echo(&reply.opt.opt, &p.skb), 0);
    EXPECT_EQ(reply.opt.opt.srr, 0);
    EXPECT_EQ(reply.opt.opt.optlen, 0);

    // A record route with room left is echoed with the next slot claimed.
    rx_packet q({7, 11, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(ip_options_compile(&g_net, q.opt(), &q.skb), 0);
    ASSERT_EQ(ip_options_echo(&reply.opt.opt, &q.skb), 0);
    EXPECT_EQ(reply.opt.opt.rr, 20);
    EXPECT_TRUE(reply.opt.opt.rr_needaddr);
    const unsigned char *rr = reply.opt.opt.__data;
    EXPECT_EQ(rr[2], 12);
}

TEST(IpOptionsFragment, OnlyCopiedOptionsStay)
{
    g_net.user_ns = &init_user_ns;
    // Record route (not copied) then router alert (copied).
    rx_packet p({7, 7, 4, 0, 0, 0, 0, 148, 4, 0, 0, 0});
    ASSERT_EQ(ip_options_compile(&g_net, p.opt(), &p.skb), 0);
    ip_options_fragment(&p.skb);
    const unsigned char want[] = {1, 1, 1, 1, 1, 1, 1, 148, 4, 0, 0, 0};
    EXPECT_EQ(memcmp(p.options(), want, sizeof(want)), 0);
    EXPECT_EQ(p.opt()->rr, 0);
    EXPECT_FALSE(p.opt()->rr_needaddr);
    EXPECT_EQ(p.opt()->router_alert, 27);
}

} // namespace
