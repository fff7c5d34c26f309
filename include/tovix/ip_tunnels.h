// Shared steps of IP-in-IP style tunnel drivers (the drivers themselves
// are loadable modules outside the tree): push an outer IPv4 header and
// send, strip one on receive, prepare offload state, fold per-CPU
// statistics.  Also the IPv4 member of the packet-filter family table and
// ip_route_me_harder, which re-routes a local packet a filter changed.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/seqlock.h>
#include <tovix/types.h>

struct sk_buff;
struct sock;
struct net;
struct net_device;
struct rtable;
struct dst_entry;
struct flowi;
struct rtnl_link_stats64;

extern "C" {

// Device-private ioctls of the tunnel drivers.
constexpr int SIOCGETTUNNEL = 0x89F0;
constexpr int SIOCADDTUNNEL = 0x89F1;
constexpr int SIOCDELTUNNEL = 0x89F2;
constexpr int SIOCCHGTUNNEL = 0x89F3;

// The header template a tunnel is created with: a plain 20-byte IPv4
// header in network order, kept here so the ioctl record does not depend
// on any option-carrying header type.
struct ip_tunnel_iphdr {
    __u8 ihl_version; // header length in the low nibble, version in the high
    __u8 tos;
    __be16 tot_len;
    __be16 id;
    __be16 frag_off;
    __u8 ttl;
    __u8 protocol;
    __sum16 check;
    __be32 saddr;
    __be32 daddr;
};
static_assert(sizeof(struct ip_tunnel_iphdr) == 20);

struct ip_tunnel_parm {
    char name[16];
    int link;
    __be16 i_flags;
    __be16 o_flags;
    __be32 i_key;
    __be32 o_key;
    struct ip_tunnel_iphdr iph;
};
static_assert(sizeof(struct ip_tunnel_parm) == 52);

// Per-CPU tunnel counters, in the device's private per-CPU area.
struct pcpu_sw_netstats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 tx_packets;
    u64 tx_bytes;
    seqcount_t syncp;
};

int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src,
                  __be32 dst, __u8 proto, __u8 tos, __u8 ttl, __be16 df, bool xnet);
int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto);
struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help,
                                         int gso_type_mask);
struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
                                                struct rtnl_link_stats64 *tot);

// Packet-filter glue.
__sum16 zk_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                       u8 protocol);
__sum16 zk_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                               unsigned int len, u8 protocol);
int zk_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict);
int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type);

// The saved routing key of a packet queued to user space.
struct ip_rt_info {
    __be32 daddr;
    __be32 saddr;
    u8 tos;
    u32 mark;
};
static_assert(sizeof(struct ip_rt_info) == 16);

} // extern "C"
