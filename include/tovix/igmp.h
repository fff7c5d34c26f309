// IPv4 multicast membership: per-socket memberships with their source
// filters, per-device groups that merge every socket's filter, and the
// IGMP host protocol that reports the merged state to routers.
//
// Configuration (joins, leaves, filter changes, device life cycle) runs
// under the RTNL.  The receive path asks ip_check_mc_rcu and
// ip_mc_sf_allow under RCU.  A group's sources, counts and report state
// are guarded by its `lock` (bottom halves off in process context); the
// IGMP receive path and the report timers take it too.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock_types.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/igmp.h>
#include <uapi/tovix/in.h>

struct in_device;
struct sock;
struct sk_buff;
struct net;

extern "C" {

// One source of one device group.
struct ip_sf_list {
    struct ip_sf_list *sf_next;
    __be32 sf_inaddr;
    unsigned long sf_count[2]; // socket filters naming it: [0] exclude, [1] include
    unsigned char sf_gsresp;   // named in a pending source-specific query
    unsigned char sf_oldin;    // in the source set before the current change
    unsigned char sf_crcount;  // state-change reports of it still to send
};

// One group on one device.
struct ip_mc_list {
    struct in_device *interface;
    __be32 multiaddr;
    unsigned int sfmode;
    struct ip_sf_list *sources;
    struct ip_sf_list *tomb;
    unsigned long sfcount[2];
    union {
        struct ip_mc_list *next;
        struct ip_mc_list *next_rcu;
    };
    struct ip_mc_list *next_hash;
    struct timer_list timer;
    int users;
    atomic_t refcnt;
    spinlock_t lock;
    char tm_running;
    char reporter;
    char unsolicit_count;
    char loaded;
    unsigned char gsquery;
    unsigned char crcount;
    struct callback_head rcu;
};

// The device group hash, built at IP_MC_HASH_MIN groups.
constexpr int MC_HASH_SZ_LOG = 9;
constexpr int IP_MC_HASH_MIN = 4;

// A socket's source list of one membership; the slots follow the head.
struct ip_sf_socklist {
    unsigned int sl_max;
    unsigned int sl_count;
    struct callback_head rcu;
    __be32 sl_addr[];
};
constexpr unsigned int IP_SFBLOCK = 10; // the list grows by this many slots

static inline size_t IP_SFLSIZE(unsigned int count)
{
    return sizeof(struct ip_sf_socklist) + count * sizeof(__be32);
}

// One membership of a socket (newest first on the socket's mc_list).
struct ip_mc_socklist {
    struct ip_mc_socklist *next_rcu;
    struct ip_mreqn multi; // group, local address, device index
    unsigned int sfmode; // MCAST_EXCLUDE or MCAST_INCLUDE
    struct ip_sf_socklist *sflist;
    struct callback_head rcu;
};

// Limits, changed through net.ipv4.igmp_max_memberships and igmp_max_msf.
extern int sysctl_igmp_max_memberships;
extern int sysctl_igmp_max_msf;

// Socket side (RTNL taken inside).
int ip_mc_join_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_leave_group(struct sock *sk, struct ip_mreqn *imr);
int ip_mc_source(int add, int omode, struct sock *sk, struct ip_mreq_source *mreqs, int ifindex);
int ip_mc_msfilter(struct sock *sk, struct ip_msfilter *msf, int ifindex);
int ip_mc_msfget(struct sock *sk, struct ip_msfilter *msf, struct ip_msfilter *optval,
                 int *optlen);
int ip_mc_gsfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval,
                 int *optlen);
int ip_mc_sf_allow(struct sock *sk, __be32 loc_addr, __be32 rmt_addr, int dif);
void ip_mc_drop_socket(struct sock *sk);

// Device side (RTNL held by the caller).
void ip_mc_inc_group(struct in_device *in_dev, __be32 addr);
void ip_mc_dec_group(struct in_device *in_dev, __be32 addr);
int ip_check_mc_rcu(struct in_device *dev, __be32 mc_addr, __be32 src_addr, u16 proto);

// Device life cycle, from the interface-address code.
void ip_mc_init_dev(struct in_device *in_dev);
void ip_mc_up(struct in_device *in_dev);
void ip_mc_down(struct in_device *in_dev);
void ip_mc_destroy_dev(struct in_device *in_dev);
void ip_mc_unmap(struct in_device *in_dev);
void ip_mc_remap(struct in_device *in_dev);

// The protocol.
int igmp_rcv(struct sk_buff *skb);
int igmp_mc_init(void);

} // extern "C"

