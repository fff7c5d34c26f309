// IPv4 multicast routing: the tables a routing daemon claims through its
// raw IGMP socket, their virtual interfaces (vifs) and forwarding cache
// entries (resolved, or unresolved while the daemon is asked), and the
// entry points the socket options, the receive path and routing use.
//
// The RTNL serialises configuration.  `mrt_lock` (readers: forwarding and
// /proc) guards vif slots, `maxvif`, thresholds and the register vif;
// `mfc_unres_lock` the unresolved queues; resolved lines are RCU lists.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/mroute.h>

struct net;
struct sock;
struct net_device;
struct rtmsg;
struct netlink_callback;

extern "C" {

constexpr int MFC_LINES = 64;
constexpr int MFC_UNRES_MAX = 10;        // unresolved entries per table
constexpr int MFC_UNRES_QLEN = 4;        // packets held per unresolved entry
constexpr unsigned long MFC_UNRES_LIFE = 2500; // jiffies (10 s)
constexpr unsigned long MFC_ASSERT_THRESH = 750; // jiffies (3 s)
constexpr u32 RT_TABLE_MROUTE_DEFAULT = 253;
constexpr u16 MFC_PARENT_UNRESOLVED = 65535;

// vif_device.flags beyond the user's VIFF_* bits.
constexpr u16 VIFF_STATIC = 0x8000;

// mfc_flags.
constexpr int MFC_STATIC = 0x1;
constexpr int MFC_NOTIFY = 0x2;

struct vif_device {
    struct net_device *dev; // NULL: slot free
    unsigned long bytes_in, bytes_out;
    unsigned long pkt_in, pkt_out;
    unsigned long rate_limit;
    unsigned char threshold;
    unsigned short flags;
    __be32 local, remote;
    int link;
};

struct mfc_cache {
    struct list_head list;
    __be32 mfc_mcastgrp;
    __be32 mfc_origin;
    vifi_t mfc_parent;
    int mfc_flags;
    union {
        struct {
            unsigned long expires;
            struct sk_buff_head unresolved;
        } unres;
        struct {
            unsigned long last_assert;
            int minvif;
            int maxvif;
            unsigned long bytes;
            unsigned long pkt;
            unsigned long wrong_if;
            unsigned char ttls[MAXVIFS];
        } res;
    } mfc_un;
    struct callback_head rcu;
};

struct mr_table {
    struct list_head list;
    struct net *net;
    u32 id;
    struct sock *mroute_sk; // published with RCU
    struct timer_list ipmr_expire_timer;
    struct list_head mfc_unres_queue;
    struct list_head mfc_cache_array[MFC_LINES];
    struct vif_device vif_table[MAXVIFS];
    int maxvif;
    atomic_t cache_resolve_queue_len;
    bool mroute_do_assert;
    bool mroute_do_pim;
    int mroute_reg_vif_num;
};

// The PIM register header (version 2).
struct pimreghdr {
    __u8 type;
    __u8 reserved;
    __be16 csum;
    __be32 flags;
};
static_assert(sizeof(struct pimreghdr) == 8);
constexpr u8 PIM_V2_REGISTER = 0x21;
constexpr u32 PIM_NULL_REGISTER = 0x40000000; // host order of `flags`

// Socket options and ioctls on a raw IGMP socket (level IP, 200-211).
int ip_mroute_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen);
int ip_mroute_getsockopt(struct sock *sk, int optname, char *optval, int *optlen);
int ipmr_ioctl(struct sock *sk, int cmd, void *arg);

// Receive side: the input handler of multicast routes, PIM.
int ip_mr_input(struct sk_buff *skb);
int pim_rcv(struct sk_buff *skb);    // IP protocol 103: PIM version 2 registers
int pim_rcv_v1(struct sk_buff *skb); // version 1, inside IGMP

// Route queries for rtnetlink (table 253).  1 with the route attributes
// appended, 0 when the query waits for the daemon (the reply is sent when
// the flow resolves or its entry expires), else a negative error.
int ipmr_get_route(struct net *net, struct sk_buff *skb, __be32 saddr, __be32 daddr,
                   struct rtmsg *rtm, int nowait);

int ip_mr_init(void);

} // extern "C"
