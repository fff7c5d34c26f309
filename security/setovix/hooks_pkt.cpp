// Packet controls: packets delivered to a socket, forwarded by the host or
// leaving it are checked against three labels: the mark label a marking
// rule gave the packet, its peer label from labelled IPsec, and the labels
// of the interface and the remote or local address.  Which checks run
// depends on the policy's network capabilities and on whether marking
// rules or labelled IPsec are in use at all; with neither, a packet costs
// two counter reads.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/netdevice.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "include/avc.h"
#include "include/classmap.h"
#include "include/hooks.h"
#include "include/hooks_net.h"
#include "include/netif.h"
#include "include/netnode.h"
#include "include/objsec.h"
#include "include/security.h"
#include "include/setovix.h"
#include "include/xfrm.h"

namespace {

bool setovix_secmark_enabled(void)
{
    return setovix_policycap_alwaysnetwork || atomic_read(&setovix_secmark_refcount);
}

bool setovix_peerlbl_enabled(void) { return setovix_policycap_alwaysnetwork || setovix_xfrm_enabled(); }

u32 sk_sid(const struct sock *sk) { return static_cast<const struct sk_security_struct *>(sk->sk_security)->sid; }

// Bytes of the transport header that carry the ports, read only when the
// whole header is there; 0 for protocols without ports.
int transport_header_len(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_TCP:
        return 20;
    case IPPROTO_UDP:
        return 8;
    case IPPROTO_DCCP:
        return 12;
    }
    return 0;
}

void parse_ports(struct sk_buff *skb, int offset, u8 protocol, struct tsm_network_audit *net)
{
    int len = transport_header_len(protocol);
    if (!len)
        return;
    u8 buf[20];
    const u8 *th = static_cast<const u8 *>(skb_header_pointer(skb, offset, len, buf));
    if (!th)
        return;
    memcpy(&net->sport, th, 2);
    memcpy(&net->dport, th + 2, 2);
}

int parse_skb_ipv4(struct sk_buff *skb, struct tsm_network_audit *net, u8 *proto)
{
    int offset = skb_network_offset(skb);
    struct iphdr _iph;
    const struct iphdr *ih = static_cast<const struct iphdr *>(skb_header_pointer(skb, offset, sizeof(_iph), &_iph));
    if (!ih)
        return -EINVAL;
    int ihlen = ih->ihl * 4;
    if (ihlen < (int)sizeof(_iph))
        return -EINVAL;
    net->fam.v4.saddr = ih->saddr;
    net->fam.v4.daddr = ih->daddr;
    if (proto)
        *proto = ih->protocol;
    // Only the first fragment carries the transport header.
    if ((ntohs(ih->frag_off) & IP_OFFSET) == 0)
        parse_ports(skb, offset + ihlen, ih->protocol, net);
    return 0;
}

int parse_skb_ipv6(struct sk_buff *skb, struct tsm_network_audit *net, u8 *proto)
{
    int offset = skb_network_offset(skb);
    struct ipv6hdr _ipv6h;
    const struct ipv6hdr *ip6 =
        static_cast<const struct ipv6hdr *>(skb_header_pointer(skb, offset, sizeof(_ipv6h), &_ipv6h));
    if (!ip6)
        return -EINVAL;
    net->fam.v6.saddr = ip6->saddr;
    net->fam.v6.daddr = ip6->daddr;
    u8 nexthdr = ip6->nexthdr;
    __be16 frag_off;
    offset = ipv6_skip_exthdr(skb, offset + (int)sizeof(_ipv6h), &nexthdr, &frag_off);
    if (offset < 0)
        return 0;
    if (proto)
        *proto = nexthdr;
    parse_ports(skb, offset, nexthdr, net);
    return 0;
}

// Fills the audit data's addresses and ports by its family; *addrp gets
// the source (src) or destination address.
int setovix_parse_skb(struct sk_buff *skb, struct common_audit_data *ad, const void **addrp, int src, u8 *proto)
{
    struct tsm_network_audit *net = ad->u.net;
    int ret = 0;
    switch (net->family) {
    case AF_INET:
        ret = parse_skb_ipv4(skb, net, proto);
        if (!ret && addrp)
            *addrp = src ? (const void *)&net->fam.v4.saddr : (const void *)&net->fam.v4.daddr;
        break;
    case AF_INET6:
        ret = parse_skb_ipv6(skb, net, proto);
        if (!ret && addrp)
            *addrp = src ? (const void *)&net->fam.v6.saddr : (const void *)&net->fam.v6.daddr;
        break;
    default:
        if (addrp)
            *addrp = nullptr;
        break;
    }
    if (ret)
        pr_warn("SETovix: failure in setovix_parse_skb(), unable to parse packet\n");
    return ret;
}

// Network audit data of a packet through interface `ifindex`, filled
// from the packet: parse() gives 0 or the parse error, and leaves the
// source (src) or destination address in addrp.
struct packet_audit {
    struct common_audit_data ad;
    struct tsm_network_audit net;
    const void *addrp = nullptr;
    int parse(struct sk_buff *skb, int ifindex, u16 family, int src, u8 *proto = nullptr)
    {
        stx_net_audit_init(&ad, &net, nullptr, family);
        net.netif = ifindex;
        return setovix_parse_skb(skb, &ad, &addrp, src, proto);
    }
};

// The interface and node checks of a packet arriving with `peer_sid`.
int setovix_inet_sys_rcv_skb(int ifindex, const void *addrp, u16 family, u32 peer_sid,
                             struct common_audit_data *ad)
{
    u32 if_sid;
    int err = stx_netif_sid(ifindex, &if_sid);
    if (err)
        return err;
    err = avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__INGRESS, ad);
    if (err)
        return err;
    u32 node_sid;
    err = stx_netnode_sid(addrp, family, &node_sid);
    if (err)
        return err;
    return avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__RECVFROM, ad);
}

// Policies without "network_peer_controls": the mark label and IPsec
// checks against the socket alone (out of line, as the labelled checks).
noinline int sock_rcv_skb_compat(struct sock *sk, struct sk_buff *skb, u16 family)
{
    u32 sid = sk_sid(sk);
    packet_audit pa;
    int err = pa.parse(skb, skb->skb_iif, family, 1);
    if (err)
        return err;
    if (setovix_secmark_enabled()) {
        err = avc_has_perm(sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &pa.ad);
        if (err)
            return err;
    }
    return setovix_xfrm_sock_rcv_skb(sid, skb, &pa.ad);
}

unsigned int setovix_ip_forward(struct sk_buff *skb, int ifindex, u16 family)
{
    if (!setovix_policycap_netpeer)
        return ZK_ACCEPT;
    bool secmark_active = setovix_secmark_enabled();
    bool peerlbl_active = setovix_peerlbl_enabled();
    if (!secmark_active && !peerlbl_active)
        return ZK_ACCEPT;
    u32 peer_sid;
    if (setovix_skb_peerlbl_sid(skb, family, &peer_sid))
        return ZK_DROP;
    packet_audit pa;
    if (pa.parse(skb, ifindex, family, 1))
        return ZK_DROP;
    if (peerlbl_active && setovix_inet_sys_rcv_skb(ifindex, pa.addrp, family, peer_sid, &pa.ad))
        return ZK_DROP;
    if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, PACKET__FORWARD_IN, &pa.ad))
        return ZK_DROP;
    return ZK_ACCEPT;
}

noinline unsigned int setovix_ip_postroute_compat(struct sk_buff *skb, int ifindex, u16 family)
{
    struct sock *sk = skb->sk;
    if (!sk)
        return ZK_ACCEPT;
    u32 sid = sk_sid(sk);
    packet_audit pa;
    u8 proto = 0;
    if (pa.parse(skb, ifindex, family, 0, &proto))
        return ZK_DROP;
    if (setovix_secmark_enabled() && avc_has_perm(sid, skb->secmark, SECCLASS_PACKET, PACKET__SEND, &pa.ad))
        return ZK_DROP_ERR(ECONNREFUSED);
    if (setovix_xfrm_postroute_last(sid, skb, &pa.ad, proto))
        return ZK_DROP_ERR(ECONNREFUSED);
    return ZK_ACCEPT;
}

bool already_transformed(const struct sk_buff *skb, u16 family)
{
    if (family == AF_INET)
        return IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED;
    return IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED;
}

// The output checks of a packet when marks or peer labels are on, out of
// line: the packet's record data stays off the path of every other one.
noinline unsigned int ip_postroute_labelled(struct sk_buff *skb, int ifindex, u16 family, bool secmark_active,
                                            bool peerlbl_active)
{
    struct sock *sk = skb->sk;
    bool listener = sk && sk->sk_state == TCP_LISTEN;
    // A packet IPsec will transform comes back here afterwards; a
    // listener's SYN-ACK is checked now, its label depends on the request.
    struct dst_entry *dst = skb_dst(skb);
    if (dst && dst->xfrm && !listener)
        return ZK_ACCEPT;
    u32 peer_sid;
    u32 secmark_perm = PACKET__SEND;
    if (!sk) {
        if (skb->skb_iif) {
            secmark_perm = PACKET__FORWARD_OUT;
            if (setovix_skb_peerlbl_sid(skb, family, &peer_sid))
                return ZK_DROP;
        } else {
            peer_sid = SECINITSID_KERNEL;
        }
    } else if (listener) {
        u32 skb_sid;
        if (setovix_skb_peerlbl_sid(skb, family, &skb_sid))
            return ZK_DROP;
        if (skb_sid == 0) {
            if (family != AF_INET && family != AF_INET6)
                return ZK_DROP_ERR(ECONNREFUSED);
            if (already_transformed(skb, family))
                return ZK_ACCEPT;
            peer_sid = sk_sid(sk);
        } else if (security_sid_mls_copy(sk_sid(sk), skb_sid, &peer_sid)) {
            return ZK_DROP;
        }
    } else {
        peer_sid = sk_sid(sk);
    }
    packet_audit pa;
    if (pa.parse(skb, ifindex, family, 0))
        return ZK_DROP;
    if (secmark_active && avc_has_perm(peer_sid, skb->secmark, SECCLASS_PACKET, secmark_perm, &pa.ad))
        return ZK_DROP_ERR(ECONNREFUSED);
    if (peerlbl_active) {
        u32 if_sid, node_sid;
        if (stx_netif_sid(ifindex, &if_sid))
            return ZK_DROP;
        if (avc_has_perm(peer_sid, if_sid, SECCLASS_NETIF, NETIF__EGRESS, &pa.ad))
            return ZK_DROP_ERR(ECONNREFUSED);
        if (stx_netnode_sid(pa.addrp, family, &node_sid))
            return ZK_DROP;
        if (avc_has_perm(peer_sid, node_sid, SECCLASS_NODE, NODE__SENDTO, &pa.ad))
            return ZK_DROP_ERR(ECONNREFUSED);
    }
    return ZK_ACCEPT;
}

unsigned int setovix_ip_postroute(struct sk_buff *skb, int ifindex, u16 family)
{
    if (!setovix_policycap_netpeer)
        return setovix_ip_postroute_compat(skb, ifindex, family);
    bool secmark_active = setovix_secmark_enabled();
    bool peerlbl_active = setovix_peerlbl_enabled();
    if (!secmark_active && !peerlbl_active)
        return ZK_ACCEPT;
    return ip_postroute_labelled(skb, ifindex, family, secmark_active, peerlbl_active);
}

struct zk_hook_ops setovix_zk_ipv4_ops[] = {
    {.list = {}, .hook = setovix_ipv4_postroute, .owner = nullptr, .priv = nullptr, .pf = ZKPROTO_IPV4,
     .hooknum = ZK_INET_POST_ROUTING, .priority = 225},
    {.list = {}, .hook = setovix_ipv4_forward, .owner = nullptr, .priv = nullptr, .pf = ZKPROTO_IPV4,
     .hooknum = ZK_INET_FORWARD, .priority = -225},
    {.list = {}, .hook = setovix_ipv4_output, .owner = nullptr, .priv = nullptr, .pf = ZKPROTO_IPV4,
     .hooknum = ZK_INET_LOCAL_OUT, .priority = -225},
};

struct zk_hook_ops setovix_zk_ipv6_ops[] = {
    {.list = {}, .hook = setovix_ipv6_postroute, .owner = nullptr, .priv = nullptr, .pf = ZKPROTO_IPV6,
     .hooknum = ZK_INET_POST_ROUTING, .priority = 225},
    {.list = {}, .hook = setovix_ipv6_forward, .owner = nullptr, .priv = nullptr, .pf = ZKPROTO_IPV6,
     .hooknum = ZK_INET_FORWARD, .priority = -225},
};

int setovix_zk_ip_init(void)
{
    if (!setovix_enabled)
        return 0;
    pr_debug("SETovix:  Registering Zarkle hooks\n");
    int err = zk_register_hooks(setovix_zk_ipv4_ops, 3);
    if (err)
        panic("SETovix: zk_register_hooks for IPv4: error %d\n", err);
    err = zk_register_hooks(setovix_zk_ipv6_ops, 2);
    if (err)
        panic("SETovix: zk_register_hooks for IPv6: error %d\n", err);
    return 0;
}

} // namespace

device_initcall(setovix_zk_ip_init);

unsigned int setovix_ipv4_forward(const struct zk_hook_ops *, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *, int (*)(struct sk_buff *))
{
    return setovix_ip_forward(skb, in->ifindex, AF_INET);
}

unsigned int setovix_ipv4_output(const struct zk_hook_ops *, struct sk_buff *, const struct net_device *,
                                 const struct net_device *, int (*)(struct sk_buff *))
{
    return ZK_ACCEPT;
}

unsigned int setovix_ipv4_postroute(const struct zk_hook_ops *, struct sk_buff *skb, const struct net_device *,
                                    const struct net_device *out, int (*)(struct sk_buff *))
{
    return setovix_ip_postroute(skb, out->ifindex, AF_INET);
}

unsigned int setovix_ipv6_forward(const struct zk_hook_ops *, struct sk_buff *skb, const struct net_device *in,
                                  const struct net_device *, int (*)(struct sk_buff *))
{
    return setovix_ip_forward(skb, in->ifindex, AF_INET6);
}

unsigned int setovix_ipv6_postroute(const struct zk_hook_ops *, struct sk_buff *skb, const struct net_device *,
                                    const struct net_device *out, int (*)(struct sk_buff *))
{
    return setovix_ip_postroute(skb, out->ifindex, AF_INET6);
}

namespace {

// The receive checks of a labelled packet, out of line: the packet's
// record data stays off the path of every unlabelled one.
noinline int sock_rcv_skb_labelled(struct sock *sk, struct sk_buff *skb, u16 family, bool secmark_active,
                                   bool peerlbl_active)
{
    u32 sid = sk_sid(sk);
    packet_audit pa;
    int err = pa.parse(skb, skb->skb_iif, family, 1);
    if (err)
        return err;
    if (peerlbl_active) {
        u32 peer_sid;
        err = setovix_skb_peerlbl_sid(skb, family, &peer_sid);
        if (err)
            return err;
        err = setovix_inet_sys_rcv_skb(skb->skb_iif, pa.addrp, family, peer_sid, &pa.ad);
        if (err)
            return err;
        err = avc_has_perm(sid, peer_sid, SECCLASS_PEER, PEER__RECV, &pa.ad);
        if (err)
            return err;
    }
    if (secmark_active)
        err = avc_has_perm(sid, skb->secmark, SECCLASS_PACKET, PACKET__RECV, &pa.ad);
    return err;
}

} // namespace

int setovix_socket_sock_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
    u16 family = sk->sk_family;
    if (family != AF_INET && family != AF_INET6)
        return 0;
    // An IPv4 packet on an IPv6 socket (a mapped address) is IPv4.
    if (family == AF_INET6 && skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    if (!setovix_policycap_netpeer)
        return sock_rcv_skb_compat(sk, skb, family);
    bool secmark_active = setovix_secmark_enabled();
    bool peerlbl_active = setovix_peerlbl_enabled();
    if (!secmark_active && !peerlbl_active)
        return 0;
    return sock_rcv_skb_labelled(sk, skb, family, secmark_active, peerlbl_active);
}

void setovix_install_pkt_hooks(struct security_operations *ops) { ops->socket_sock_rcv_skb = setovix_socket_sock_rcv_skb; }
