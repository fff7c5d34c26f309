// IPv6 multicast routing: the tables a routing daemon claims through its
// raw ICMPv6 socket, their multicast interfaces (MIFs) and forwarding
// cache entries (resolved, or unresolved while the daemon is asked), and
// the entry points the input path, raw sockets, route replies and the
// socket options use.
//
// The RTNL serialises configuration.  `mrt_lock` (readers: forwarding in
// soft-interrupt context, /proc, dumps; writers with bottom halves off)
// guards the MIF slots, `maxvif`, the register MIF and the resolved hash
// lines of every table; `mfc_unres_lock` the unresolved lists and their
// count.  The expiry timer only tries `mfc_unres_lock`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/skbuff.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/mroute6.h>

struct net;
struct net_device;
struct netlink_callback;
struct rtmsg;
struct sk_buff;
struct sock;

extern "C" {

constexpr int MFC6_LINES = 64;
constexpr int MFC6_UNRES_MAX = 10;              // unresolved entries per table
constexpr int MFC6_UNRES_QLEN = 4;              // packets waiting per unresolved entry
constexpr unsigned long MFC6_UNRES_LIFE = 2500; // jiffies (10 s)
constexpr unsigned long MFC6_ASSERT_THRESH = 750; // jiffies (3 s) between wrong-MIF messages
constexpr u32 RT6_TABLE_MROUTE_DEFAULT = 254;
constexpr u32 MR6_TABLE_ID_LIMIT = 100000000;   // table numbers stay below
constexpr u16 MF6C_PARENT_UNRESOLVED = 65535;
constexpr unsigned short ARPHRD_PIM6REG = 779;

// mif_device.flags beyond MIFF_REGISTER.
constexpr u16 MIFF_STATIC = 0x8000;

// mfc6_cache.mfc_flags.
constexpr int MFC6_STATIC = 0x1;
constexpr int MFC6_NOTIFY = 0x2;

struct mif_device {
    struct net_device *dev; // holds a reference; NULL: slot free
    u32 bytes_in, bytes_out;
    u32 pkt_in, pkt_out;
    u32 rate_limit; // stored, not applied
    u8 threshold;
    u16 flags;
    int link; // output interface of route lookups
};

struct mfc6_cache {
    struct list_head list; // in a hash line or the unresolved list
    struct in6_addr mf6c_mcastgrp;
    struct in6_addr mf6c_origin;
    mifi_t mf6c_parent;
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
            u32 bytes;
            u32 pkt;
            u32 wrong_if;
            unsigned char ttls[MAXMIFS];
        } res;
    } mfc_un;
};

struct mr6_table {
    struct list_head list;
    struct net *net;
    u32 id;
    struct sock *mroute6_sk;
    struct timer_list ipmr_expire_timer;
    struct list_head mfc6_unres_queue;
    struct list_head mfc6_cache_array[MFC6_LINES];
    struct mif_device vif6_table[MAXMIFS];
    int maxvif;
    atomic_t cache_resolve_queue_len;
    bool mroute_do_assert;
    bool mroute_do_pim;
    int mroute_reg_vif_num;
};

// PIM register messages (IPv6 next header 103) decapsulate onto the
// register MIF's device; always 0.
int pim6_rcv(struct sk_buff *skb);

// Socket options 200-211 at level IPv6 and the counter ioctls of a raw
// ICMPv6 socket; `optval` and `arg` are user pointers.
int ip6_mroute_setsockopt(struct sock *sk, int optname, char *optval, unsigned int optlen);
int ip6_mroute_getsockopt(struct sock *sk, int optname, char *optval, int *optlen);
int ip6mr_ioctl(struct sock *sk, int cmd, void *arg);
// The socket gives up the table it is the daemon of (close, MRT6_DONE):
// 0, or -EACCES when it is no daemon.
int ip6mr_sk_done(struct sock *sk);

// Fills a route reply for a multicast destination: 1 done, 0 when the
// request waits for the daemon (the reply reaches `portid` once the flow
// resolves or its entry expires), or a negative errno.
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid);
// Multicast routing of a received packet; consumes it.
int ip6_mr_input(struct sk_buff *skb);
// The daemon socket of the table chosen for the packet, or NULL.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);

int ip6_mr_init(void);
void ip6_mr_cleanup(void);

} // extern "C"
