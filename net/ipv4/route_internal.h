// What the IPv4 route files share among themselves and nobody else needs:
// address classes, the counters, the exception lock, the tunables.
#pragma once

#include <tovix/route.h>

#include <tovix/byteorder.h>
#include <tovix/inetdevice.h>
#include <tovix/ip_fib.h>
#include <tovix/jiffies.h>
#include <tovix/netdevice.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

DECLARE_PER_CPU(struct rt_cache_stat, rt_cache_stat);
#define RT_CACHE_STAT_INC(field) (this_cpu_ptr(&rt_cache_stat)->field++)

extern "C" struct dst_ops ipv4_dst_blackhole_ops;

namespace route_impl {

// Address classes; addresses in network order.
inline bool ipv4_is_loopback(__be32 a) { return (a & htonl(0xff000000)) == htonl(0x7f000000); }
inline bool ipv4_is_multicast(__be32 a) { return (a & htonl(0xf0000000)) == htonl(0xe0000000); }
inline bool ipv4_is_local_multicast(__be32 a) { return (a & htonl(0xffffff00)) == htonl(0xe0000000); }
inline bool ipv4_is_lbcast(__be32 a) { return a == htonl(0xffffffff); }
inline bool ipv4_is_zeronet(__be32 a) { return (a & htonl(0xff000000)) == 0; }

// Serialises every exception change and the binding of routes to them.
extern spinlock_t fnhe_lock;

// Tunables under net/ipv4/route (jiffies where a time).
extern int ip_rt_redirect_number;
extern int ip_rt_redirect_load;
extern int ip_rt_redirect_silence;
extern int ip_rt_error_cost;
extern int ip_rt_error_burst;
extern int ip_rt_mtu_expires;
extern int ip_rt_min_pmtu;
extern int ip_rt_min_advmss;

inline bool rt_is_expired(const struct rtable *rt) { return rt->rt_genid != rt_genid_ipv4(dev_net(rt->dst.dev)); }
// Still usable from a slot: not killed, not of an older generation.
bool rt_cache_valid(const struct rtable *rt);
void rt_free(struct rtable *rt);
void ipv4_dst_destroy(struct dst_entry *dst);
// The path MTU, expiry and redirected gateway an exception gives a route.
void fill_route_from_fnhe(struct rtable *rt, const struct fib_nh_exception *fnhe);

void ip_idents_init(void);
int ip_rt_proc_init(void);
void ip_rt_sysctl_init(void);

} // namespace route_impl
