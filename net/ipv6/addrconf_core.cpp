// The IPv6 address notifier chain, the per-CPU IP counter blocks of device
// records, and the final release of a device's IPv6 record.
//
// The chain is atomic: callers run under the RCU read side or with bottom
// halves off (address add and delete), so callbacks may not sleep.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>

namespace {

ATOMIC_NOTIFIER_HEAD(inet6addr_chain);

void in6_dev_free_rcu(struct callback_head *head)
{
    struct inet6_dev *idev = container_of(head, struct inet6_dev, rcu);
    kfree(idev);
}

} // namespace

int register_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&inet6addr_chain, nb);
}

int unregister_inet6addr_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&inet6addr_chain, nb);
}

int inet6addr_notifier_call_chain(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&inet6addr_chain, val, v);
}

struct ipstats_mib *ipv6_alloc_ipstats(void)
{
    struct ipstats_mib *mib = alloc_percpu(struct ipstats_mib);
    if (!mib)
        return nullptr;
    unsigned int cpu;
    for_each_possible_cpu(cpu) per_cpu_ptr(mib, cpu)->syncp.seq = 0;
    return mib;
}

void ipv6_free_ipstats(struct ipstats_mib *mib) { free_percpu(mib); }

void in6_dev_finish_destroy(struct inet6_dev *idev)
{
    struct net_device *dev = idev->dev;

    WARN_ON(!list_empty(&idev->addr_list));
    WARN_ON(idev->mc_list != nullptr);
    WARN_ON(timer_pending(&idev->rs_timer));

    dev_put(dev);
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", idev);
        return;
    }
    kfree(idev->stats.icmpv6msgdev);
    kfree(idev->stats.icmpv6dev);
    ipv6_free_ipstats(idev->stats.ipv6);
    call_rcu(&idev->rcu, in6_dev_free_rcu);
}
