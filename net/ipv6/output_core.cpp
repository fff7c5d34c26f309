// Small output functions the IPv6 output path, fragmentation, offloads
// and ICMPv6 share: finishing a locally made packet, the hop limit of a
// route, and fragment identifiers for packets segmented for other hosts.
// (The fragment header's place is found in ipv6_wire.cpp.)
#include <tovix/export.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/net_utils.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/zarkle.h>

namespace {

u32 ip6_proxy_idents_hashrnd;

} // namespace

int ip6_dst_hoplimit(struct dst_entry *dst)
{
    int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);
    if (hoplimit == 0) {
        struct net_device *dev = dst->dev;
        rcu_read_lock();
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (idev)
            hoplimit = idev->cnf.hop_limit;
        else
            hoplimit = dev_net(dev)->ipv6.devconf_all->hop_limit;
        rcu_read_unlock();
    }
    return hoplimit;
}
EXPORT_SYMBOL(ip6_dst_hoplimit);

namespace {

// __ip6_local_out's body, inlined into ip6_local_out: the hook gate's slow
// call would otherwise keep the compiler from inlining it there.
__always_inline int ip6_local_out_head(struct sk_buff *skb)
{
    unsigned int len = skb->len - sizeof(struct ipv6hdr);
    if (len > IPV6_MAXPLEN) // a jumbogram carries its length in an option
        len = 0;
    ipv6_hdr(skb)->payload_len = htons((u16)len);
    IP6CB(skb)->nhoff = __builtin_offsetof(struct ipv6hdr, nexthdr);
    return zk_hook(ZKPROTO_IPV6, ZK_INET_LOCAL_OUT, skb, nullptr, skb_dst(skb)->dev, dst_output);
}

} // namespace

int __ip6_local_out(struct sk_buff *skb) { return ip6_local_out_head(skb); }

int ip6_local_out(struct sk_buff *skb)
{
    int err = ip6_local_out_head(skb);
    if (likely(err == 1))
        err = dst_output(skb);
    return err;
}

void ipv6_proxy_select_ident(struct net *, struct sk_buff *skb)
{
    struct in6_addr buf[2];
    const struct in6_addr *addrs = static_cast<const struct in6_addr *>(skb_header_pointer(
        skb, skb_network_offset(skb) + (int)__builtin_offsetof(struct ipv6hdr, saddr), sizeof(buf), buf));
    if (!addrs)
        return;
    net_get_random_once(&ip6_proxy_idents_hashrnd, sizeof(ip6_proxy_idents_hashrnd));
    u32 hash = __ipv6_addr_jhash(&addrs[1], ip6_proxy_idents_hashrnd);
    hash = __ipv6_addr_jhash(&addrs[0], hash);
    skb_shinfo(skb)->ip6_frag_id = htonl(ip_idents_reserve(hash, 1));
}
