// IPv6 address configuration: device records, addresses, the lookups the
// packet paths use, source address selection with the address labels, and
// the device events that create and remove it all.
//
// Entry points that change anything hold the RTNL; the lookups
// (`ipv6_chk_addr`, `ipv6_get_ifaddr`, `ipv6_dev_get_saddr`, the labels)
// run in any context under RCU with bottom halves off and never sleep.
//
// Every device that comes up is configured by its hardware type (a
// link-local address from its interface identifier, tunnel addresses from
// IPv4, ::1 on loopback); every new address goes through duplicate
// detection on the workqueue "ipv6_addrconf"; router advertisements' prefixes
// make addresses and privacy addresses; the verify work retires addresses
// whose lifetimes run out.
#pragma once

#include <tovix/addrconf_calc.h>
#include <tovix/if_inet6.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct net;
struct sk_buff;

#ifndef __user
#define __user
#endif

// Chains of the global address hash.
constexpr unsigned int IN6_ADDR_HSIZE_SHIFT = 4;
constexpr unsigned int IN6_ADDR_HSIZE = 1u << IN6_ADDR_HSIZE_SHIFT;

// Source preferences (`ipv6_saddr_dst::prefs`, a socket's choice) are
// IPV6_PREFER_SRC_TMP, _PUBLIC and _COA of <uapi/tovix/in6.h>.

// The label of an address that no entry of the table covers.
constexpr u32 IPV6_ADDR_LABEL_DEFAULT = 0xffffffffu;

extern "C" {

// ---- start and stop (the family's start-up, under no lock)
int addrconf_init(void);
void addrconf_cleanup(void);

// ---- device records (RTNL held)
struct inet6_dev *ipv6_add_dev(struct net_device *dev);
struct inet6_dev *ipv6_find_idev(struct net_device *dev);
// The record, or ERR_PTR(-ENOBUFS) / ERR_PTR(-EACCES).
struct inet6_dev *addrconf_add_dev(struct net_device *dev);

// ---- addresses (RTNL held)
// The new address with one reference for the caller, or an ERR_PTR.
struct inet6_ifaddr *ipv6_add_addr(struct inet6_dev *idev, const struct in6_addr *addr,
                                   const struct in6_addr *peer_addr, int pfxlen, int scope, u32 flags,
                                   u32 valid_lft, u32 prefered_lft);
// A permanent address without detection, announced at once.
void add_addr(struct inet6_dev *idev, const struct in6_addr *addr, int plen, int scope);
// Consumes one reference of the caller.
void ipv6_del_addr(struct inet6_ifaddr *ifp);
// Routing side effects of an address event: RTM_NEWADDR, RTM_DELADDR, or 0
// for a change.  The second form skips the dead-record test.
void ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);
void __ipv6_ifa_notify(int event, struct inet6_ifaddr *ifp);

// Adding, changing and deleting from the user (messages and ioctls): 0 or
// a negative errno.  Lifetimes in seconds, all ones infinite.
int inet6_addr_add(struct net *net, int ifindex, const struct in6_addr *pfx, const struct in6_addr *peer_pfx,
                   unsigned int plen, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
int inet6_addr_del(struct net *net, int ifindex, u32 ifa_flags, const struct in6_addr *pfx, unsigned int plen);
// An existing address takes new flags (no-DAD, home address,
// manage-temporary and no-prefix-route only) and lifetimes.
int inet6_addr_modify(struct inet6_ifaddr *ifp, u32 ifa_flags, u32 prefered_lft, u32 valid_lft);
// The IPv6 socket ioctls SIOCSIFADDR, SIOCDIFADDR (a user `in6_ifreq`)
// and SIOCSIFDSTADDR (a user `ifreq` naming an IPv6-in-IPv4 tunnel).
int addrconf_add_ifaddr(struct net *net, void __user *arg);
int addrconf_del_ifaddr(struct net *net, void __user *arg);
int addrconf_set_dstaddr(struct net *net, void __user *arg);
// A link-local address (permanent, infinite) with detection.
void addrconf_add_linklocal(struct inet6_dev *idev, const struct in6_addr *addr);
// The on-link route of a prefix (main table, metric 256); `expires` in
// clock ticks of 100 per second, 0 for none.
void addrconf_prefix_route(const struct in6_addr *pfx, int plen, struct net_device *dev, unsigned long expires,
                           u32 flags);

// ---- the verify work (lifetimes)
// A scan now (RTNL held); `addrconf_verify` asks for one on the
// workqueue at once.
void addrconf_verify_rtnl(void);
void addrconf_verify(void);

// ---- duplicate address detection and router solicitation
// Unless the address is dead: back to predetection, work queued at once.
void addrconf_dad_start(struct inet6_ifaddr *ifp);
// A duplicate of an address under detection was seen; consumes the
// caller's reference.
void addrconf_dad_failure(struct inet6_ifaddr *ifp);
// The solicited-node group of an address (nothing on loopback and no-ARP
// devices).
void addrconf_join_solict(struct net_device *dev, const struct in6_addr *addr);
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);
// Whether the device learns from router advertisements: `accept_ra` 2,
// or non-zero without forwarding.
bool ipv6_accept_ra(const struct inet6_dev *idev);
// The solicitation timer: armed `when` ticks from now (a record
// reference while pending).
void addrconf_rs_timer(unsigned long data);
void addrconf_mod_rs_timer(struct inet6_dev *idev, unsigned long when);

// ---- prefixes, interface identifiers and privacy addresses
// One prefix-information option of `len` bytes received on `dev`;
// `sllao`: the advertisement had a source link-layer option.
void addrconf_prefix_rcv(struct net_device *dev, u8 *opt, int len, bool sllao);
// 0 and the device's 8-byte interface identifier, or -1.
int ipv6_generate_eui64(u8 *eui, struct net_device *dev);
// (`__ipv6_isatap_ifid` and the identifier arithmetic: <tovix/addrconf_calc.h>.)
// A fresh random identifier (record write-locked); the `regen_timer`
// handler draws one and re-arms.
void __ipv6_regen_rndid(struct inet6_dev *idev);
void ipv6_regen_rndid(unsigned long data);
// A temporary address from public `ifp`, replacing `ift` when given: 0 or -1.
int ipv6_create_tempaddr(struct inet6_ifaddr *ifp, struct inet6_ifaddr *ift);
void manage_tempaddrs(struct inet6_dev *idev, struct inet6_ifaddr *ifp, u32 valid_lft, u32 prefered_lft,
                      bool create, unsigned long now);

// ---- lookups (RCU readers, any context)
int ipv6_chk_addr(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
struct inet6_ifaddr *ipv6_get_ifaddr(struct net *net, const struct in6_addr *addr, struct net_device *dev,
                                     int strict);
int ipv6_chk_home_addr(struct net *net, const struct in6_addr *addr);
bool ipv6_chk_prefix(const struct in6_addr *addr, struct net_device *dev);
bool ipv6_chk_custom_prefix(const struct in6_addr *addr, unsigned int prefix_len, struct net_device *dev);
// 0 with the link-local address in `addr`, or -EADDRNOTAVAIL.
int ipv6_get_lladdr(struct net_device *dev, struct in6_addr *addr, u32 banned_flags);
int __ipv6_get_lladdr(struct inet6_dev *idev, struct in6_addr *addr, u32 banned_flags);

// ---- source address selection and labels
// 0 with the chosen source in `saddr`, or -EADDRNOTAVAIL.
int ipv6_dev_get_saddr(struct net *net, const struct net_device *dst_dev, const struct in6_addr *daddr,
                       unsigned int prefs, struct in6_addr *saddr);
u32 ipv6_addr_label(struct net *net, const struct in6_addr *addr, int type, int ifindex);
int ipv6_addr_label_init(void);
void ipv6_addr_label_cleanup(void);

// ---- device events
int addrconf_notify(struct notifier_block *nb, unsigned long event, void *ptr);
// how 0: link down (record kept); otherwise the record goes.
int addrconf_ifdown(struct net_device *dev, int how);

// ---- services the addresses issue builds; here with the answers of
// their absence (no group joined, no anycast, no message sent).
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr);
bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr);

} // extern "C"

// The hash chain of an address: its four words folded and multiplied.
static inline u32 inet6_addr_hash(const struct in6_addr *addr)
{
    u32 v = addr->s6_addr32[0] ^ addr->s6_addr32[1] ^ addr->s6_addr32[2] ^ addr->s6_addr32[3];
    return (v * 0x9e370001u) >> (32 - IN6_ADDR_HSIZE_SHIFT);
}

// The solicited-node multicast group of an address: ff02::1:ffXX:XXXX.
static inline void addrconf_addr_solict_mult(const struct in6_addr *addr, struct in6_addr *solicited)
{
    static constexpr u8 head[13] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xff};
    for (int i = 0; i < 13; i++)
        solicited->s6_addr[i] = head[i];
    for (int i = 13; i < 16; i++)
        solicited->s6_addr[i] = addr->s6_addr[i];
}
