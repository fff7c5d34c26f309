// The IPv4 receivers of ESP, AH and IPcomp: one chain of handlers per
// protocol, asked in priority order until one takes the packet.  The
// protocol's entry in `inet_protos` exists exactly while its chain has a
// handler, so with no transform module loaded the protocol stays unknown
// to the network layer.
//
// Chains change under `xfrm4_protocol_mutex`; the receive, error and
// input-callback paths walk them under the RCU read lock their callers
// hold (soft-interrupt receive, the input loop).
#include <tovix/icmp.h>
#include <tovix/ip.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/skbuff.h>
#include <cstddef>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/in.h>

namespace {

struct xfrm4_protocol *esp4_handlers;
struct xfrm4_protocol *ah4_handlers;
struct xfrm4_protocol *ipcomp4_handlers;
DEFINE_MUTEX(xfrm4_protocol_mutex);

struct xfrm4_protocol **proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_handlers;
    case IPPROTO_AH:
        return &ah4_handlers;
    case IPPROTO_COMP:
        return &ipcomp4_handlers;
    default:
        return nullptr;
    }
}

// Nobody took the packet: the sender learns the protocol has no receiver.
int unclaimed(struct sk_buff *skb)
{
    icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

int chain_rcv(struct sk_buff *skb, struct xfrm4_protocol *const &head)
{
    XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
    const int ret = xfrm_chain::offer(
        head, [skb](struct xfrm4_protocol *h) { return h->handler(skb); },
        [](int r) { return r != -EINVAL; });
    return ret == xfrm_chain::DECLINED ? unclaimed(skb) : ret;
}

void chain_err(struct sk_buff *skb, u32 info, struct xfrm4_protocol *const &head)
{
    xfrm_chain::offer(
        head, [skb, info](struct xfrm4_protocol *h) { return h->err_handler(skb, info); },
        [](int r) { return r == 0; });
}

int xfrm4_esp_rcv(struct sk_buff *skb) { return chain_rcv(skb, esp4_handlers); }
int xfrm4_ah_rcv(struct sk_buff *skb) { return chain_rcv(skb, ah4_handlers); }
int xfrm4_ipcomp_rcv(struct sk_buff *skb) { return chain_rcv(skb, ipcomp4_handlers); }
void xfrm4_esp_err(struct sk_buff *skb, u32 info) { chain_err(skb, info, esp4_handlers); }
void xfrm4_ah_err(struct sk_buff *skb, u32 info) { chain_err(skb, info, ah4_handlers); }
void xfrm4_ipcomp_err(struct sk_buff *skb, u32 info) { chain_err(skb, info, ipcomp4_handlers); }

constinit struct net_protocol esp4_protocol = {
    .early_demux = nullptr, .handler = xfrm4_esp_rcv, .err_handler = xfrm4_esp_err, .no_policy = 1, .netns_ok = 1,
    .icmp_strict_tag_validation = 0};
constinit struct net_protocol ah4_protocol = {
    .early_demux = nullptr, .handler = xfrm4_ah_rcv, .err_handler = xfrm4_ah_err, .no_policy = 1, .netns_ok = 1,
    .icmp_strict_tag_validation = 0};
constinit struct net_protocol ipcomp4_protocol = {
    .early_demux = nullptr, .handler = xfrm4_ipcomp_rcv, .err_handler = xfrm4_ipcomp_err, .no_policy = 1,
    .netns_ok = 1, .icmp_strict_tag_validation = 0};

const struct net_protocol *netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_protocol;
    case IPPROTO_AH:
        return &ah4_protocol;
    default:
        return &ipcomp4_protocol;
    }
}

int xfrm4_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
    struct xfrm4_protocol **head = proto_handlers(protocol);
    if (!head)
        return 0;
    const int ret = xfrm_chain::offer(
        *head, [skb, err](struct xfrm4_protocol *h) { return h->cb_handler(skb, err); },
        [](int r) { return r <= 0; });
    return ret == xfrm_chain::DECLINED ? 0 : ret;
}

constinit struct xfrm_input_afinfo xfrm4_input_afinfo = {
    .family = AF_INET, .owner = nullptr, .callback = xfrm4_rcv_cb};

} // namespace

extern "C" {

int xfrm4_rcv_encap(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
    XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
    XFRM_SPI_SKB_CB(skb)->family = AF_INET;
    XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct iphdr, daddr);

    struct xfrm4_protocol **head = proto_handlers((u8)nexthdr);
    if (!head)
        return unclaimed(skb);
    const int ret = xfrm_chain::offer(
        *head,
        [=](struct xfrm4_protocol *h) { return h->input_handler(skb, nexthdr, spi, encap_type); },
        [](int r) { return r != -EINVAL; });
    return ret == xfrm_chain::DECLINED ? unclaimed(skb) : ret;
}

int xfrm4_protocol_register(struct xfrm4_protocol *handler, unsigned char protocol)
{
    struct xfrm4_protocol **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    const bool first = *head == nullptr;
    const int ret = xfrm_chain::link(head, handler);
    mutex_unlock(&xfrm4_protocol_mutex);
    if (ret)
        return ret;
    if (first && inet_add_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't add protocol\n", __func__);
        return -EAGAIN;
    }
    return 0;
}

int xfrm4_protocol_deregister(struct xfrm4_protocol *handler, unsigned char protocol)
{
    struct xfrm4_protocol **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm4_protocol_mutex);
    int ret = xfrm_chain::unlink(head, handler);
    if (!ret && !*head && inet_del_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't remove protocol\n", __func__);
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm4_protocol_mutex);
    synchronize_net();
    return ret;
}

int xfrm4_protocol_init(void) { return xfrm_input_register_afinfo(&xfrm4_input_afinfo); }

} // extern "C"
