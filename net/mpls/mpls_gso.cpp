// Segmentation of MPLS-labelled packets: the labels stay in the link
// header (`mac_len` covers them), the inner protocol's offload cuts the
// payload, and every segment leaves with the outer MPLS type again.
#include <tovix/byteorder.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/mpls_gso.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/if_ether.h>

namespace {

constexpr unsigned int MPLS_GSO_TYPES = SKB_GSO_TCPV4 | SKB_GSO_TCPV6 | SKB_GSO_UDP | SKB_GSO_DODGY |
                                        SKB_GSO_TCP_ECN | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP |
                                        SKB_GSO_MPLS;

} // namespace

extern "C" {

struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t)
{
    if (skb_shinfo(skb)->gso_type & ~MPLS_GSO_TYPES)
        return (struct sk_buff *)ERR_PTR(-EINVAL);
    __be16 mpls_protocol = skb->protocol;
    skb->protocol = skb->inner_protocol;
    // The caller pulled the link header (labels included); the inner
    // segmentation pulls it again.
    __skb_push(skb, skb->mac_len);
    // What the device does for MPLS, not what it does for the outer type.
    netdev_features_t mpls_features = skb->dev->mpls_features & netif_skb_features(skb);
    struct sk_buff *segs = skb_mac_gso_segment(skb, mpls_features);
    skb->protocol = mpls_protocol;
    if (!IS_ERR_OR_NULL(segs))
        for (struct sk_buff *s = segs; s; s = s->next)
            s->protocol = mpls_protocol;
    __skb_pull(skb, (unsigned int)(skb_mac_header(skb) + skb->mac_len - skb->data));
    return segs;
}

int mpls_gso_send_check(struct sk_buff *) { return 0; }

} // extern "C"

namespace {

constinit struct packet_offload mpls_mc_offload = {
    .type = htons(ETH_P_MPLS_MC),
    .callbacks = {.gso_segment = mpls_gso_segment,
                  .gso_send_check = mpls_gso_send_check,
                  .gro_receive = nullptr,
                  .gro_complete = nullptr},
    .list = {},
};
constinit struct packet_offload mpls_uc_offload = {
    .type = htons(ETH_P_MPLS_UC),
    .callbacks = {.gso_segment = mpls_gso_segment,
                  .gso_send_check = mpls_gso_send_check,
                  .gro_receive = nullptr,
                  .gro_complete = nullptr},
    .list = {},
};

int __init mpls_gso_init(void)
{
    pr_info("mpls_gso: MPLS GSO support\n");
    dev_add_offload(&mpls_uc_offload);
    dev_add_offload(&mpls_mc_offload);
    return 0;
}

} // namespace

device_initcall(mpls_gso_init);
