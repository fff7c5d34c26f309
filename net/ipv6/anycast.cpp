// IPv6 anycast addresses: the per-device list with its use counts and the
// host routes that make each address local, the joins of sockets, the
// subnet-router anycast address of a router's prefixes, the queries of the
// packet paths and /proc/net/anycast6.
//
// Joins and leaves hold the RTNL.  A record's `lock` (writer) guards
// `ac_list` and `aca_users`; an entry is linked with one reference for the
// list and freed after its last `aca_put`.  `ipv6_sk_ac_lock` guards every
// socket's join list and is never held across a device join.
#include <tovix/ipv6_anycast.h>

#include <tovix/addrconf.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
DEFINE_SPINLOCK(ipv6_sk_ac_lock);
}

namespace {

void aca_put(struct ifacaddr6 *ac)
{
    if (atomic_dec_and_test(&ac->aca_refcnt)) {
        in6_dev_put(ac->aca_idev);
        dst_release(&ac->aca_rt->dst);
        kfree(ac);
    }
}

struct ifacaddr6 *aca_alloc(struct rt6_info *rt, const struct in6_addr *addr)
{
    struct inet6_dev *idev = rt->rt6i_idev;
    auto *aca = static_cast<struct ifacaddr6 *>(kzalloc(sizeof(struct ifacaddr6), GFP_ATOMIC_CTX));
    if (!aca)
        return nullptr;
    aca->aca_addr = *addr;
    in6_dev_hold(idev);
    aca->aca_idev = idev;
    aca->aca_rt = rt;
    aca->aca_users = 1;
    aca->aca_cstamp = aca->aca_tstamp = jiffies;
    atomic_set(&aca->aca_refcnt, 1);
    spin_lock_init(&aca->aca_lock);
    return aca;
}

// The subnet-router address of `ifp`'s prefix, or false when it is all zero.
bool subnet_router_addr(const struct inet6_ifaddr *ifp, struct in6_addr *addr)
{
    ipv6_addr_prefix(addr, &ifp->addr, (int)ifp->prefix_len);
    return !ipv6_addr_any(addr);
}

} // namespace

extern "C" {

int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr)
{
    ASSERT_RTNL();
    struct inet6_dev *idev = in6_dev_get(dev);
    if (!idev)
        return -EINVAL;

    int err = 0;
    write_lock_bh(&idev->lock);
    if (idev->dead) {
        err = -ENODEV;
        goto out;
    }
    for (struct ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            aca->aca_users++;
            goto out;
        }
    }
    {
        // The route is made before the entry so that the entry never
        // exists without one.
        struct rt6_info *rt = addrconf_dst_alloc(idev, addr, true);
        if (IS_ERR(rt)) {
            err = (int)PTR_ERR(rt);
            goto out;
        }
        struct ifacaddr6 *aca = aca_alloc(rt, addr);
        if (!aca) {
            ip6_rt_put(rt);
            err = -ENOMEM;
            goto out;
        }
        aca->aca_next = idev->ac_list;
        idev->ac_list = aca;
        // One reference for the list, one for the rest of this call.
        atomic_inc(&aca->aca_refcnt);
        write_unlock_bh(&idev->lock);

        ip6_ins_rt(rt);
        addrconf_join_solict(dev, &aca->aca_addr);
        aca_put(aca);
        // The new entry keeps the record reference taken above.
        in6_dev_put(idev);
        return 0;
    }
out:
    write_unlock_bh(&idev->lock);
    in6_dev_put(idev);
    return err;
}

int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr)
{
    ASSERT_RTNL();
    write_lock_bh(&idev->lock);
    struct ifacaddr6 *prev = nullptr, *aca;
    for (aca = idev->ac_list; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr))
            break;
        prev = aca;
    }
    if (!aca) {
        write_unlock_bh(&idev->lock);
        return -ENOENT;
    }
    if (--aca->aca_users > 0) {
        write_unlock_bh(&idev->lock);
        return 0;
    }
    if (prev)
        prev->aca_next = aca->aca_next;
    else
        idev->ac_list = aca->aca_next;
    write_unlock_bh(&idev->lock);

    addrconf_leave_solict(idev, &aca->aca_addr);
    // The deletion consumes a reference; the entry keeps its own until freed.
    dst_hold(&aca->aca_rt->dst);
    ip6_del_rt(aca->aca_rt);
    aca_put(aca);
    return 0;
}

void addrconf_join_anycast(struct inet6_ifaddr *ifp)
{
    if (ifp->prefix_len >= 127)
        return;
    struct in6_addr addr;
    if (subnet_router_addr(ifp, &addr))
        ipv6_dev_ac_inc(ifp->idev->dev, &addr);
}

void addrconf_leave_anycast(struct inet6_ifaddr *ifp)
{
    if (ifp->prefix_len >= 127)
        return;
    struct in6_addr addr;
    if (subnet_router_addr(ifp, &addr))
        __ipv6_dev_ac_dec(ifp->idev, &addr);
}

int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct net *net = sock_net(sk);
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (ipv6_addr_is_multicast(addr))
        return -EINVAL;
    if (ipv6_chk_addr(net, addr, nullptr, 0))
        return -EINVAL;

    auto *pac = static_cast<struct ipv6_ac_socklist *>(sock_kmalloc(sk, sizeof(struct ipv6_ac_socklist), GFP_KERNEL_CTX));
    if (!pac)
        return -ENOMEM;
    pac->acl_next = nullptr;
    pac->acl_addr = *addr;

    int err = 0;
    // The RTNL keeps the chosen device alive to the end.
    rtnl_lock();
    struct net_device *dev = nullptr;
    struct inet6_dev *idev;
    if (ifindex == 0) {
        struct rt6_info *rt = rt6_lookup(net, addr, nullptr, 0, 0);
        if (rt) {
            dev = rt->dst.dev;
            ip6_rt_put(rt);
        } else if (net->ipv6.devconf_all->forwarding == 0) {
            err = -EADDRNOTAVAIL;
            goto error;
        } else {
            rcu_read_lock();
            dev = dev_get_by_flags_rcu(net, IFF_UP, IFF_UP | IFF_LOOPBACK);
            rcu_read_unlock();
        }
    } else {
        dev = __dev_get_by_index(net, ifindex);
    }
    if (!dev) {
        err = -ENODEV;
        goto error;
    }
    idev = __in6_dev_get(dev);
    if (!idev) {
        err = ifindex ? -ENODEV : -EADDRNOTAVAIL;
        goto error;
    }
    pac->acl_ifindex = dev->ifindex;
    // A host answers only inside its own prefixes.
    if (!ipv6_chk_prefix(addr, dev) && idev->cnf.forwarding == 0) {
        err = -EADDRNOTAVAIL;
        goto error;
    }
    err = ipv6_dev_ac_inc(dev, addr);
    if (!err) {
        spin_lock_bh(&ipv6_sk_ac_lock);
        pac->acl_next = np->ipv6_ac_list;
        np->ipv6_ac_list = pac;
        spin_unlock_bh(&ipv6_sk_ac_lock);
        pac = nullptr;
    }
error:
    rtnl_unlock();
    if (pac)
        sock_kfree_s(sk, pac, sizeof(*pac));
    return err;
}

int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct ipv6_ac_socklist *pac, *prev = nullptr;
    spin_lock_bh(&ipv6_sk_ac_lock);
    for (pac = np->ipv6_ac_list; pac; pac = pac->acl_next) {
        if ((ifindex == 0 || pac->acl_ifindex == ifindex) && ipv6_addr_equal(&pac->acl_addr, addr))
            break;
        prev = pac;
    }
    if (!pac) {
        spin_unlock_bh(&ipv6_sk_ac_lock);
        return -ENOENT;
    }
    if (prev)
        prev->acl_next = pac->acl_next;
    else
        np->ipv6_ac_list = pac->acl_next;
    spin_unlock_bh(&ipv6_sk_ac_lock);

    rtnl_lock();
    struct net_device *dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
    if (dev) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (idev)
            __ipv6_dev_ac_dec(idev, &pac->acl_addr);
    }
    rtnl_unlock();
    sock_kfree_s(sk, pac, sizeof(*pac));
    return 0;
}

void ipv6_sock_ac_close(struct sock *sk)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!np->ipv6_ac_list)
        return;
    spin_lock_bh(&ipv6_sk_ac_lock);
    struct ipv6_ac_socklist *pac = np->ipv6_ac_list;
    np->ipv6_ac_list = nullptr;
    spin_unlock_bh(&ipv6_sk_ac_lock);

    rtnl_lock();
    int prev_index = 0;
    struct inet6_dev *idev = nullptr;
    while (pac) {
        struct ipv6_ac_socklist *next = pac->acl_next;
        if (pac->acl_ifindex != prev_index) {
            struct net_device *dev = __dev_get_by_index(sock_net(sk), pac->acl_ifindex);
            idev = dev ? __in6_dev_get(dev) : nullptr;
            prev_index = pac->acl_ifindex;
        }
        if (idev)
            __ipv6_dev_ac_dec(idev, &pac->acl_addr);
        sock_kfree_s(sk, pac, sizeof(*pac));
        pac = next;
    }
    rtnl_unlock();
}

bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr)
{
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (!idev)
        return false;
    bool found = false;
    read_lock_bh(&idev->lock);
    for (struct ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next) {
        if (ipv6_addr_equal(&aca->aca_addr, addr)) {
            found = true;
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return found;
}

bool ipv6_chk_acast_addr(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
    bool found = false;
    rcu_read_lock();
    if (dev) {
        found = ipv6_chk_acast_dev(dev, addr);
    } else {
        struct net_device *d;
        list_for_each_entry_rcu(d, &net->dev_base_head, dev_list) {
            if (ipv6_chk_acast_dev(d, addr)) {
                found = true;
                break;
            }
        }
    }
    rcu_read_unlock();
    return found;
}

bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr)
{
    return ipv6_chk_acast_addr(net, (ipv6_addr_type(addr) & IN6T_LINKLOCAL) ? dev : nullptr, addr);
}

} // extern "C"

// ---- /proc/net/anycast6: one line per entry, devices in list order.
namespace {

struct ac6_iter_state {
    struct seq_net_private p;
    struct net_device *dev;
    struct inet6_dev *idev; // read-locked while its entries are shown
};

struct ac6_iter_state *ac6_seq_private(struct seq_file *seq)
{
    return static_cast<struct ac6_iter_state *>(seq->private_data);
}

// The first entry from device `dev` on (inclusive), locking its record.
struct ifacaddr6 *ac6_first_from(struct seq_file *seq, struct net_device *dev)
{
    struct ac6_iter_state *state = ac6_seq_private(seq);
    struct net *net = seq_file_net(seq);
    for (; dev && &dev->dev_list != &net->dev_base_head;
         dev = list_entry(rcu_dereference(dev->dev_list.next), struct net_device, dev_list)) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        read_lock_bh(&idev->lock);
        if (idev->ac_list) {
            state->dev = dev;
            state->idev = idev;
            return idev->ac_list;
        }
        read_unlock_bh(&idev->lock);
    }
    state->dev = nullptr;
    state->idev = nullptr;
    return nullptr;
}

struct ifacaddr6 *ac6_get_next(struct seq_file *seq, struct ifacaddr6 *im)
{
    struct ac6_iter_state *state = ac6_seq_private(seq);
    if (im->aca_next)
        return im->aca_next;
    struct net_device *dev = state->dev;
    read_unlock_bh(&state->idev->lock);
    state->idev = nullptr;
    struct net *net = seq_file_net(seq);
    struct list_head *n = rcu_dereference(dev->dev_list.next);
    if (n == &net->dev_base_head) {
        state->dev = nullptr;
        return nullptr;
    }
    return ac6_first_from(seq, list_entry(n, struct net_device, dev_list));
}

void *ac6_seq_start(struct seq_file *seq, loff_t *pos)
{
    rcu_read_lock();
    struct net *net = seq_file_net(seq);
    struct net_device *first = list_empty(&net->dev_base_head)
                                   ? nullptr
                                   : list_entry(rcu_dereference(net->dev_base_head.next), struct net_device, dev_list);
    struct ifacaddr6 *im = ac6_first_from(seq, first);
    for (loff_t p = *pos; im && p > 0; p--)
        im = ac6_get_next(seq, im);
    return im;
}

void *ac6_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    ++*pos;
    return ac6_get_next(seq, static_cast<struct ifacaddr6 *>(v));
}

void ac6_seq_stop(struct seq_file *seq, void *)
{
    struct ac6_iter_state *state = ac6_seq_private(seq);
    if (state->idev) {
        read_unlock_bh(&state->idev->lock);
        state->idev = nullptr;
    }
    rcu_read_unlock();
}

int ac6_seq_show(struct seq_file *seq, void *v)
{
    auto *im = static_cast<struct ifacaddr6 *>(v);
    struct ac6_iter_state *state = ac6_seq_private(seq);
    seq_printf(seq, "%-4d %-15s %pi6 %5d\n", state->dev->ifindex, state->dev->name, &im->aca_addr, im->aca_users);
    return 0;
}

constexpr struct seq_operations ac6_seq_ops = {
    .start = ac6_seq_start,
    .stop = ac6_seq_stop,
    .next = ac6_seq_next,
    .show = ac6_seq_show,
};

int ac6_seq_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ac6_seq_ops, sizeof(struct ac6_iter_state));
}

constexpr struct file_operations ac6_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ac6_seq_open,
    .release = seq_release_net,
};

} // namespace

extern "C" {

int ac6_proc_init(struct net *net)
{
    if (!proc_create("anycast6", 0444, net->proc_net, &ac6_seq_fops))
        return -ENOMEM;
    return 0;
}

void ac6_proc_exit(struct net *net) { remove_proc_entry("anycast6", net->proc_net); }

} // extern "C"
