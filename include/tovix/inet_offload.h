// The transport offload callbacks of IPv4: TCP segmentation and receive
// merging, UDP fragmentation offload and tunnel segmentation, and the
// registry of UDP ports whose tunnel drivers merge received frames.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>

// A tunnel driver's claim on a UDP destination port (network order): its
// callbacks merge and complete the frames inside.
struct udp_offload {
    __be16 port;
    struct offload_callbacks callbacks;
};

extern "C" {

// TCP, shared with IPv6 when it comes.
struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features);
int tcp_v4_gso_send_check(struct sk_buff *skb);
struct sk_buff **tcp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp_gro_complete(struct sk_buff *skb);
struct sk_buff **tcp4_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int tcp4_gro_complete(struct sk_buff *skb, int thoff);

// UDP.
struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features);
struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features);
int udp4_ufo_send_check(struct sk_buff *skb);
struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int udp_gro_complete(struct sk_buff *skb, int nhoff);
// 0 or -ENOMEM; the newest claim on a port wins.
int udp_add_offload(struct udp_offload *uo);
// Frees the claim after readers are done; warns when `uo` holds none.
void udp_del_offload(struct udp_offload *uo);

// GRE.
struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features);
int gre_gso_send_check(struct sk_buff *skb);
struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb);
int gre_gro_complete(struct sk_buff *skb, int nhoff);

// Start-up: the IPv4 transports' records join `inet_offloads`.
int tcpv4_offload_init(void);
int udpv4_offload_init(void);
int gre_offload_init(void);

} // extern "C"
