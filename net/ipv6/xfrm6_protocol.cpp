// The IPv6 receivers of ESP, AH and IPcomp, as on IPv4: one chain per
// protocol in priority order, and the protocol's entry in `inet6_protos`
// only while its chain has a handler.  Chains change under
// `xfrm6_protocol_mutex` and are walked under RCU.
#include <tovix/icmpv6.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/skbuff.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>

namespace {

struct xfrm6_protocol *esp6_handlers;
struct xfrm6_protocol *ah6_handlers;
struct xfrm6_protocol *ipcomp6_handlers;
DEFINE_MUTEX(xfrm6_protocol_mutex);

struct xfrm6_protocol **proto_handlers(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp6_handlers;
    case IPPROTO_AH:
        return &ah6_handlers;
    case IPPROTO_COMP:
        return &ipcomp6_handlers;
    default:
        return nullptr;
    }
}

// Nobody took the packet: the sender learns the protocol has no receiver.
int unclaimed(struct sk_buff *skb)
{
    icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);
    kfree_skb(skb);
    return 0;
}

int chain_rcv(struct sk_buff *skb, struct xfrm6_protocol *const &head)
{
    XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = nullptr;
    const int ret = xfrm_chain::offer(
        head, [skb](struct xfrm6_protocol *h) { return h->handler(skb); },
        [](int r) { return r != -EINVAL; });
    return ret == xfrm_chain::DECLINED ? unclaimed(skb) : ret;
}

void chain_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info,
               struct xfrm6_protocol *const &head)
{
    xfrm_chain::offer(
        head, [=](struct xfrm6_protocol *h) { return h->err_handler(skb, opt, type, code, offset, info); },
        [](int r) { return r == 0; });
}

int xfrm6_esp_rcv(struct sk_buff *skb) { return chain_rcv(skb, esp6_handlers); }
int xfrm6_ah_rcv(struct sk_buff *skb) { return chain_rcv(skb, ah6_handlers); }
int xfrm6_ipcomp_rcv(struct sk_buff *skb) { return chain_rcv(skb, ipcomp6_handlers); }
void xfrm6_esp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
    chain_err(skb, opt, type, code, offset, info, esp6_handlers);
}
void xfrm6_ah_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
    chain_err(skb, opt, type, code, offset, info, ah6_handlers);
}
void xfrm6_ipcomp_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
    chain_err(skb, opt, type, code, offset, info, ipcomp6_handlers);
}

constinit struct inet6_protocol esp6_protocol = {
    .early_demux = nullptr, .handler = xfrm6_esp_rcv, .err_handler = xfrm6_esp_err, .flags = INET6_PROTO_NOPOLICY};
constinit struct inet6_protocol ah6_protocol = {
    .early_demux = nullptr, .handler = xfrm6_ah_rcv, .err_handler = xfrm6_ah_err, .flags = INET6_PROTO_NOPOLICY};
constinit struct inet6_protocol ipcomp6_protocol = {
    .early_demux = nullptr, .handler = xfrm6_ipcomp_rcv, .err_handler = xfrm6_ipcomp_err, .flags = INET6_PROTO_NOPOLICY};

const struct inet6_protocol *netproto(u8 protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp6_protocol;
    case IPPROTO_AH:
        return &ah6_protocol;
    default:
        return &ipcomp6_protocol;
    }
}

int xfrm6_rcv_cb(struct sk_buff *skb, u8 protocol, int err)
{
    struct xfrm6_protocol **head = proto_handlers(protocol);
    if (!head)
        return 0;
    const int ret = xfrm_chain::offer(
        *head, [skb, err](struct xfrm6_protocol *h) { return h->cb_handler(skb, err); },
        [](int r) { return r <= 0; });
    return ret == xfrm_chain::DECLINED ? 0 : ret;
}

constinit struct xfrm_input_afinfo xfrm6_input_afinfo = {
    .family = AF_INET6, .owner = nullptr, .callback = xfrm6_rcv_cb};

} // namespace

extern "C" {

int xfrm6_protocol_register(struct xfrm6_protocol *handler, unsigned char protocol)
{
    struct xfrm6_protocol **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm6_protocol_mutex);
    const bool first = *head == nullptr;
    const int ret = xfrm_chain::link(head, handler);
    mutex_unlock(&xfrm6_protocol_mutex);
    if (ret)
        return ret;
    if (first && inet6_add_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't add protocol\n", __func__);
        return -EAGAIN;
    }
    return 0;
}

int xfrm6_protocol_deregister(struct xfrm6_protocol *handler, unsigned char protocol)
{
    struct xfrm6_protocol **head = proto_handlers(protocol);
    if (!head)
        return -EINVAL;
    mutex_lock(&xfrm6_protocol_mutex);
    int ret = xfrm_chain::unlink(head, handler);
    if (!ret && !*head && inet6_del_protocol(netproto(protocol), protocol)) {
        pr_err("%s: can't remove protocol\n", __func__);
        ret = -EAGAIN;
    }
    mutex_unlock(&xfrm6_protocol_mutex);
    synchronize_net();
    return ret;
}

int xfrm6_protocol_init(void) { return xfrm_input_register_afinfo(&xfrm6_input_afinfo); }

void xfrm6_protocol_fini(void) { xfrm_input_unregister_afinfo(&xfrm6_input_afinfo); }

} // extern "C"
