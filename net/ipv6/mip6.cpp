// Mobile IPv6 route optimisation: two transform types of route-
// optimisation states that carry the home address beside the care-of
// address (the home-address destination option, protocol 60, and the
// type-2 routing header, protocol 43), and the check raw sockets apply to
// Mobility Header messages before delivering them.
//
// A state's care-of address is read and written under the state's lock;
// the binding-error report limiter has a lock of its own, taken with
// bottom halves off.
#include <tovix/icmpv6.h>
#include <tovix/init.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/module.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/rawv6.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>

namespace {

// Both headers are three 8-byte units: destination options are the
// 2-byte header, a 4-byte PadN and the 18-byte home-address option; the
// routing header is 8 bytes and one address.
constexpr int kMip6HeaderLen = 24;
// Mobility Header: payload protocol, header length, type.
constexpr int kMhProto = 0, kMhHdrlen = 1, kMhType = 2;
constexpr int kMhFixedLen = 6;
// Types up to this one are the protocol's own signalling: never reported.
constexpr u8 kMhTypeMax = 7;

int mip6_mh_len(u8 type)
{
    switch (type) {
    case 1: // home test init
    case 2: // care-of test init
    case 5: // binding update
    case 6: // binding acknowledgement
        return 1;
    case 3: // home test
    case 4: // care-of test
    case 7: // binding error
        return 2;
    default:
        return 0;
    }
}

// ---- state set-up shared by both types

int mip6_init_ro_state(struct xfrm_state *x, const char *fn)
{
    if (x->id.spi) {
        pr_info("mip6: %s: spi is not 0: %u\n", fn, x->id.spi);
        return -EINVAL;
    }
    if (x->props.mode != XFRM_MODE_ROUTEOPTIMIZATION) {
        pr_info("mip6: %s: state's mode is not %u: %u\n", fn, XFRM_MODE_ROUTEOPTIMIZATION, x->props.mode);
        return -EINVAL;
    }
    return 0;
}

const struct in6_addr *coaddr(const struct xfrm_state *x) { return &x->coaddr->in6; }

// Whether the packet's address `got` is the state's care-of address (or
// the state accepts any).
int mip6_check_coaddr(struct xfrm_state *x, const struct in6_addr *got, u8 nexthdr)
{
    int err = nexthdr;
    spin_lock(&x->lock);
    if (!ipv6_addr_any(coaddr(x)) && !ipv6_addr_equal(got, coaddr(x)))
        err = -ENOENT;
    spin_unlock(&x->lock);
    return err;
}

// The byte before the new header (the output path points the mac header
// at it) now names `proto`; its old value, which the new header carries
// on, is returned.
u8 mip6_link_header(struct sk_buff *skb, u8 proto)
{
    __skb_push(skb, skb->data - skb_network_header(skb));
    const u8 nexthdr = *skb_mac_header(skb);
    *skb_mac_header(skb) = proto;
    return nexthdr;
}

// ---- home-address destination option

int mip6_destopt_init_state(struct xfrm_state *x)
{
    const int err = mip6_init_ro_state(x, __func__);
    if (err)
        return err;
    // Header, PadN before the 8n+6 alignment of the option, the option.
    const int len = 2 + 4 + (int)sizeof(struct ipv6_destopt_hao);
    if (len != kMip6HeaderLen)
        pr_warn("mip6: %s: destination option length %d\n", __func__, len);
    x->props.header_len = kMip6HeaderLen;
    return 0;
}

void mip6_destopt_destroy(struct xfrm_state *) {}

int mip6_destopt_input(struct xfrm_state *x, struct sk_buff *skb)
{
    const auto *dstopt = reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data);
    return mip6_check_coaddr(x, &ipv6_hdr(skb)->saddr, dstopt->nexthdr);
}

int mip6_destopt_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const u8 nexthdr = mip6_link_header(skb, NEXTHDR_DEST);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    u8 *h = skb_transport_header(skb);

    h[0] = nexthdr;
    h[2] = IPV6_TLV_PADN;
    h[3] = 2;
    h[4] = h[5] = 0;
    auto *hao = reinterpret_cast<struct ipv6_destopt_hao *>(h + 6);
    hao->type = IPV6_TLV_HAO;
    hao->length = sizeof(hao->addr);
    memcpy(&hao->addr, &iph->saddr, sizeof(hao->addr));
    spin_lock_bh(&x->lock);
    iph->saddr = *coaddr(x);
    spin_unlock_bh(&x->lock);

    const int len = (int)((u8 *)(hao + 1) - h);
    if (len != x->props.header_len)
        pr_warn("mip6: %s: wrote %d bytes of %d\n", __func__, len, x->props.header_len);
    h[1] = (u8)((x->props.header_len >> 3) - 1);
    return 0;
}

// Walks the fixed header and the extension headers that must stay in
// front of the new one; *nexthdr ends at the byte that names the place.
// `rthdr_stops` also stops at a routing header of a type other than 0.
int mip6_walk_offset(struct sk_buff *skb, u8 **nexthdr, bool rthdr_stops)
{
    u8 *nh = skb_network_header(skb);
    const unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - nh);
    unsigned int offset = sizeof(struct ipv6hdr);
    bool found_rhdr = false;

    *nexthdr = &ipv6_hdr(skb)->nexthdr;
    while (offset + 1 <= packet_len) {
        u8 *exthdr = nh + offset;
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            if (rthdr_stops && offset + 3 <= packet_len && exthdr[2] != 0)
                return (int)offset;
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            if (ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0) {
                if (!rthdr_stops && net_msg_warn && net_ratelimit())
                    pr_warn("mip6: hao exists already, override\n");
                return (int)offset;
            }
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }
        *nexthdr = exthdr; // its first byte names the header after it
        offset += (exthdr[1] + 1) * 8;
    }
    return (int)offset;
}

int mip6_destopt_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
    return mip6_walk_offset(skb, nexthdr, false);
}

// The binding-error report limiter: one report per distinct packet.
struct mip6_report_rate_limiter {
    spinlock_t lock;
    ktime_t stamp;
    int iif;
    struct in6_addr src;
    struct in6_addr dst;
};

constinit mip6_report_rate_limiter mip6_report_rl = {.lock = __SPIN_LOCK_UNLOCKED(mip6_report_rl.lock),
                                                     .stamp = 0, .iif = 0, .src = {}, .dst = {}};

bool mip6_report_rl_allow(ktime_t stamp, const struct in6_addr *dst, const struct in6_addr *src, int iif)
{
    bool allow = false;
    spin_lock_bh(&mip6_report_rl.lock);
    if (mip6_report_rl.stamp != stamp || mip6_report_rl.iif != iif ||
        !ipv6_addr_equal(&mip6_report_rl.src, src) || !ipv6_addr_equal(&mip6_report_rl.dst, dst)) {
        mip6_report_rl.stamp = stamp;
        mip6_report_rl.iif = iif;
        mip6_report_rl.src = *src;
        mip6_report_rl.dst = *dst;
        allow = true;
    }
    spin_unlock_bh(&mip6_report_rl.lock);
    return allow;
}

int mip6_destopt_reject(struct xfrm_state *x, struct sk_buff *skb, const struct flowi *fl)
{
    const struct flowi6 *fl6 = &fl->u.ip6;
    const struct inet6_skb_parm *opt = IP6CB(skb);
    const struct ipv6hdr *iph = ipv6_hdr(skb);

    if (fl6->flowi6_proto == IPPROTO_MH && fl6->fl6_mh_type <= kMhTypeMax)
        return 0;

    struct in6_addr home;
    bool have_home = false;
    if (opt->dsthao) {
        const int offset = ipv6_find_tlv(skb, opt->dsthao, IPV6_TLV_HAO);
        if (offset >= 0) {
            const auto *hao = reinterpret_cast<const struct ipv6_destopt_hao *>(skb_network_header(skb) + offset);
            memcpy(&home, &hao->addr, sizeof(home)); // unaligned in the option
            have_home = true;
        }
    }
    if (!mip6_report_rl_allow(skb->tstamp, &iph->daddr, have_home ? &home : &iph->saddr, opt->iif))
        return 0;

    struct xfrm_selector sel = {};
    sel.daddr.in6 = iph->daddr;
    sel.prefixlen_d = 128;
    sel.saddr.in6 = iph->saddr;
    sel.prefixlen_s = 128;
    sel.family = AF_INET6;
    sel.proto = fl6->flowi6_proto;
    sel.dport = xfrm_flowi_dport(fl, &fl6->uli);
    if (sel.dport)
        sel.dport_mask = htons(0xffff);
    sel.sport = xfrm_flowi_sport(fl, &fl6->uli);
    if (sel.sport)
        sel.sport_mask = htons(0xffff);
    sel.ifindex = fl6->flowi6_oif;

    xfrm_address_t addr;
    if (have_home)
        addr.in6 = home;
    return km_report(xs_net(x), NEXTHDR_DEST, &sel, have_home ? &addr : nullptr);
}

constinit const struct xfrm_type mip6_destopt_type = {
    .description = "MIP6DESTOPT",
    .owner = THIS_MODULE,
    .proto = NEXTHDR_DEST,
    .flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_LOCAL_COADDR,
    .init_state = mip6_destopt_init_state,
    .destructor = mip6_destopt_destroy,
    .input = mip6_destopt_input,
    .output = mip6_destopt_output,
    .reject = mip6_destopt_reject,
    .hdr_offset = mip6_destopt_offset,
    .get_mtu = nullptr,
};

// ---- type-2 routing header

int mip6_rthdr_init_state(struct xfrm_state *x)
{
    const int err = mip6_init_ro_state(x, __func__);
    if (err)
        return err;
    x->props.header_len = sizeof(struct rt2_hdr);
    return 0;
}

void mip6_rthdr_destroy(struct xfrm_state *) {}

int mip6_rthdr_input(struct xfrm_state *x, struct sk_buff *skb)
{
    const auto *rt2 = reinterpret_cast<const struct rt2_hdr *>(skb->data);
    return mip6_check_coaddr(x, &ipv6_hdr(skb)->daddr, rt2->rt_hdr.nexthdr);
}

int mip6_rthdr_output(struct xfrm_state *x, struct sk_buff *skb)
{
    const u8 nexthdr = mip6_link_header(skb, NEXTHDR_ROUTING);
    struct ipv6hdr *iph = ipv6_hdr(skb);
    auto *rt2 = reinterpret_cast<struct rt2_hdr *>(skb_transport_header(skb));

    rt2->rt_hdr.nexthdr = nexthdr;
    rt2->rt_hdr.hdrlen = (u8)((x->props.header_len >> 3) - 1);
    if (rt2->rt_hdr.hdrlen != 2)
        pr_warn("mip6: %s: header length %u\n", __func__, rt2->rt_hdr.hdrlen);
    rt2->rt_hdr.type = 2;
    rt2->rt_hdr.segments_left = 1;
    rt2->reserved = 0;
    memcpy(&rt2->addr, &iph->daddr, sizeof(rt2->addr));
    spin_lock_bh(&x->lock);
    iph->daddr = *coaddr(x);
    spin_unlock_bh(&x->lock);
    return 0;
}

int mip6_rthdr_offset(struct xfrm_state *, struct sk_buff *skb, u8 **nexthdr)
{
    return mip6_walk_offset(skb, nexthdr, true);
}

constinit const struct xfrm_type mip6_rthdr_type = {
    .description = "MIP6RT",
    .owner = THIS_MODULE,
    .proto = NEXTHDR_ROUTING,
    .flags = XFRM_TYPE_NON_FRAGMENT | XFRM_TYPE_REMOTE_COADDR,
    .init_state = mip6_rthdr_init_state,
    .destructor = mip6_rthdr_destroy,
    .input = mip6_rthdr_input,
    .output = mip6_rthdr_output,
    .reject = nullptr,
    .hdr_offset = mip6_rthdr_offset,
    .get_mtu = nullptr,
};

// Refuses a malformed message with a parameter problem at byte `pos` of
// the Mobility Header.  The raw layer still owns the packet: only the
// error is sent here.
int mip6_mh_refuse(struct sk_buff *skb, int pos)
{
    icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_HDR_FIELD, skb_network_header_len(skb) + pos);
    return -1;
}

} // namespace

extern "C" {

int mip6_mh_filter(struct sock *, struct sk_buff *skb)
{
    u8 buf[kMhFixedLen];
    const auto *mh = static_cast<const u8 *>(skb_header_pointer(skb, skb_transport_offset(skb), kMhFixedLen, buf));
    if (!mh)
        return -1;
    if (((mh[kMhHdrlen] + 1) << 3) > (int)skb->len)
        return -1;

    const int min = mip6_mh_len(mh[kMhType]);
    if (mh[kMhHdrlen] < min) {
        if (net_msg_warn && net_ratelimit())
            pr_debug("mip6: MH message too short: %d vs >=%d\n", mh[kMhHdrlen], min);
        return mip6_mh_refuse(skb, kMhHdrlen);
    }
    if (mh[kMhProto] != IPPROTO_NONE) {
        if (net_msg_warn && net_ratelimit())
            pr_debug("mip6: MH invalid payload proto = %d\n", mh[kMhProto]);
        return mip6_mh_refuse(skb, kMhProto);
    }
    return 0;
}

int mip6_init(void)
{
    pr_info("mip6: Mobile IPv6\n");
    if (xfrm_register_type(&mip6_destopt_type, AF_INET6) < 0) {
        pr_info("mip6: %s: can't add xfrm type(destopt)\n", __func__);
        return -EAGAIN;
    }
    if (xfrm_register_type(&mip6_rthdr_type, AF_INET6) < 0) {
        pr_info("mip6: %s: can't add xfrm type(rthdr)\n", __func__);
        xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
        return -EAGAIN;
    }
    if (rawv6_mh_filter_register(mip6_mh_filter) < 0) {
        pr_info("mip6: %s: can't add rawv6 mh filter\n", __func__);
        xfrm_unregister_type(&mip6_rthdr_type, AF_INET6);
        xfrm_unregister_type(&mip6_destopt_type, AF_INET6);
        return -EAGAIN;
    }
    return 0;
}

} // extern "C"

device_initcall(mip6_init);
