// IPv6 flow labels: the kernel's table of leased labels, the leases each
// socket holds, and the manager behind the flow-label socket option.
//
// A socket may send a non-zero label only while it holds a lease of it.
// The table (256 chains by the label's low byte) is written under
// `ip6_fl_lock` with bottom halves off and read under RCU; a socket's
// lease list under `ip6_sk_fl_lock`, read under RCU.  A label without
// users lingers until `expires`; only the collection timer (or the
// namespace's exit) removes it, freeing it after a grace period.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/in6.h>

#ifndef __user
#define __user
#endif

struct ipv6_txoptions;
struct net;
struct pid;
struct sock;
struct in6_flowlabel_req;

// Sharing modes, actions and flags: IPV6_FL_S_*, IPV6_FL_A_*, IPV6_FL_F_* of
// <uapi/tovix/in6.h>.

// The label bits of a flow-information word (network order).
constexpr u32 IPV6_FLOWLABEL_MASK_HOST = 0x000FFFFF;
constexpr u32 IPV6_FLOWINFO_MASK_HOST = 0x0FFFFFFF;

constexpr int FL_MAX_SIZE = 4096;   // labels in the system
constexpr int FL_MAX_PER_SOCK = 32; // leases of one socket
constexpr int FL_MIN_LINGER = 6;    // seconds
constexpr int FL_MAX_LINGER = 150;  // seconds, without CAP_NET_ADMIN
constexpr int FL_HASH_SIZE = 256;

// The socket option is IPV6_FLOWLABEL_MGR of <uapi/tovix/in6.h>.

struct ip6_flowlabel {
    struct ip6_flowlabel *next; // hash chain
    __be32 label;               // only the 20 label bits
    atomic_t users;             // list entries plus transient lookups
    struct in6_addr dst;
    struct ipv6_txoptions *opt;
    unsigned long linger; // jiffies kept after the last user
    struct callback_head rcu;
    u8 share;
    union {
        struct pid *pid; // mode 2
        kuid_t uid;      // mode 3 (effective uid)
    } owner;
    unsigned long lastuse;
    unsigned long expires;
    struct net *fl_net;
};

// One lease of a socket.
struct ipv6_fl_socklist {
    struct ipv6_fl_socklist *next;
    struct ip6_flowlabel *fl;
    struct callback_head rcu;
};

extern "C" {

// The socket's lease of `label` (the 20 label bits compared) with a user
// taken and `lastuse` refreshed, or NULL.  Drop it with fl6_sock_release.
struct ip6_flowlabel *fl6_sock_lookup(struct sock *sk, __be32 label);
void fl6_sock_release(struct ip6_flowlabel *fl);
// Releases every lease of a closing socket.
void fl6_free_socklist(struct sock *sk);
// The options to send with label `fl` when the caller also has `fopt`;
// built in `opt_space` when both contribute.
struct ipv6_txoptions *fl6_merge_options(struct ipv6_txoptions *opt_space, struct ip6_flowlabel *fl,
                                         struct ipv6_txoptions *fopt);
// The flow-label manager option: get (lease, create), put, renew.
int ipv6_flowlabel_opt(struct sock *sk, char __user *optval, int optlen);
// Fills `freq` for the socket's current label; 0 or -ENOENT.
int ipv6_flowlabel_opt_get(struct sock *sk, struct in6_flowlabel_req *freq, int flags);

int ip6_flowlabel_init(void);
void ip6_flowlabel_cleanup(void);

// One collection pass as the timer runs it, with the clock read as `now`
// (the timer passes jiffies; a test passes a later time instead of
// waiting for it).
void ip6_fl_gc_run(unsigned long now);

} // extern "C"
