// A socket's cached route.  Writers hold the socket's owner lock (or
// sk_dst_lock); lockless readers go through sk_dst_check, which takes its
// reference only while the route's count is not already 0.
#include <tovix/dst.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/sock.h>

namespace {

constexpr u64 GSO_SOFTWARE = netif_f(NETIF_F_TSO_BIT) | netif_f(NETIF_F_TSO_ECN_BIT) | netif_f(NETIF_F_TSO6_BIT);
constexpr u64 GSO_ALL = ((netif_f(NETIF_F_GSO_LAST + 1) - 1) & ~(netif_f(NETIF_F_GSO_SHIFT) - 1));

struct dst_entry *cache_xchg(struct sock *sk, struct dst_entry *dst)
{
    return __atomic_exchange_n(&sk->sk_dst_cache, dst, __ATOMIC_ACQ_REL);
}

} // namespace

extern "C" {

struct dst_entry *__sk_dst_check(struct sock *sk, u32 cookie)
{
    struct dst_entry *dst = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        sk->sk_tx_queue_mapping = -1;
        __atomic_store_n(&sk->sk_dst_cache, nullptr, __ATOMIC_RELEASE);
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

struct dst_entry *sk_dst_check(struct sock *sk, u32 cookie)
{
    rcu_read_lock();
    struct dst_entry *dst = __atomic_load_n(&sk->sk_dst_cache, __ATOMIC_ACQUIRE);
    if (dst && !atomic_inc_not_zero(&dst->__refcnt))
        dst = nullptr;
    rcu_read_unlock();
    if (dst && dst->obsolete && !dst->ops->check(dst, cookie)) {
        dst_release(cache_xchg(sk, nullptr));
        dst_release(dst);
        return nullptr;
    }
    return dst;
}

// Takes over the caller's reference on `dst`.
void sk_setup_caps(struct sock *sk, struct dst_entry *dst)
{
    sk->sk_tx_queue_mapping = -1;
    dst_release(cache_xchg(sk, dst));

    u64 caps = dst->dev->features;
    if (caps & netif_f(NETIF_F_GSO_BIT))
        caps |= GSO_SOFTWARE;
    caps &= ~sk->sk_route_nocaps;
    u64 gso = (u64)(unsigned int)sk->sk_gso_type << NETIF_F_GSO_SHIFT;
    if ((caps & gso) == gso) {
        if (dst->header_len) {
            // A tunnel or transformation header in front: the device
            // cannot segment what it does not see.
            caps &= ~GSO_ALL;
        } else {
            caps |= netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_HW_CSUM_BIT);
            sk->sk_gso_max_size = dst->dev->gso_max_size;
            sk->sk_gso_max_segs = dst->dev->gso_max_segs;
        }
    }
    sk->sk_route_caps = caps;
}

} // extern "C"
