// IPv6 address configuration: device records, addresses, the lookups the
// packet paths use, source address selection with the address labels, and
// the device events that create and remove it all.
//
// Entry points that change anything hold the RTNL; the lookups
// (`ipv6_chk_addr`, `ipv6_get_ifaddr`, `ipv6_dev_get_saddr`, the labels)
// run in any context under RCU with bottom halves off and never sleep.
//
// Only the loopback device is configured automatically (::1/128); other
// devices get their record and the ready flag, and addresses only through
// `add_addr`/`ipv6_add_addr`.  Multicast listener state, anycast, the
// address messages and the devconf sysctls answer as absent services.
#pragma once

#include <tovix/if_inet6.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct net;
struct sk_buff;

// Chains of the global address hash.
constexpr unsigned int IN6_ADDR_HSIZE_SHIFT = 4;
constexpr unsigned int IN6_ADDR_HSIZE = 1u << IN6_ADDR_HSIZE_SHIFT;

// Source preferences (`ipv6_saddr_dst::prefs`, a socket's choice).
constexpr int IPV6_PREFER_SRC_TMP = 0x0001;
constexpr int IPV6_PREFER_SRC_PUBLIC = 0x0002;
constexpr int IPV6_PREFER_SRC_COA = 0x0004;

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
