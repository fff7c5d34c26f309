// The MPLS segmentation offload, registered at boot for the unicast
// (0x8847) and multicast (0x8848) types.
#pragma once

#include <tovix/netdevice.h>

extern "C" {

// Segments `skb` as its inner protocol (`inner_protocol`) with the
// device's MPLS features; -EINVAL for a segmentation type MPLS cannot
// carry.
struct sk_buff *mpls_gso_segment(struct sk_buff *skb, netdev_features_t features);
int mpls_gso_send_check(struct sk_buff *skb); // always 0

} // extern "C"
