// Netpoll: one fixed UDP flow per client, sent by building the Ethernet,
// IP and UDP headers here and handing the frame straight to the driver,
// polling the driver for transmit completions instead of waiting for
// interrupts or soft interrupts.
//
// The send side never sleeps and takes only try-locks: it may run with
// interrupts stalled on a CPU that holds any other lock.  Buffers come
// from an atomic allocation or, failing that, a small pool filled ahead
// of time.  When the driver's queue is busy the frame waits on the
// device's `txq` and the work item `tx_work` sends it; while `txq` holds
// anything, later frames queue behind it so the flow stays in order.
// Set-up and clean-up run under the RTNL.
#define MODULE_PARAM_PREFIX "netpoll."

#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/if_inet6.h>
#include <tovix/export.h>
#include <tovix/inet.h>
#include <tovix/inetdevice.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/ip.h>
#include <tovix/ipv6_wire.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/moduleparam.h>
#include <tovix/net_namespace.h>
#include <tovix/netpoll.h>
#include <tovix/nsproxy.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/srcu.h>
#include <tovix/string.h>
#include <tovix/time.h>
#include <tovix/udp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/udp.h>

#include "dev_internal.h"

extern "C" {
int netpoll_carrier_timeout = 4;
}

module_param_named(carrier_timeout, netpoll_carrier_timeout, int, 0644);

namespace {

constexpr unsigned int MAX_UDP_CHUNK = 1460;
constexpr unsigned int MAX_SKBS = 32;
// Ethernet, IPv4 and UDP headers around the largest chunk.
constexpr unsigned int MAX_SKB_SIZE = ETH_HLEN + sizeof(struct iphdr) + sizeof(struct udphdr) + MAX_UDP_CHUNK;
static_assert(MAX_SKB_SIZE == 1502);
constexpr unsigned int USEC_PER_POLL = 50;
constexpr unsigned int IPV6_HDR_LEN = 40;
constexpr unsigned int HH_MOD = 16;
// A checksum that computes to 0 goes out as its other form: 0 means none.
constexpr __sum16 CSUM_MANGLED_0 = (__sum16)0xFFFF;

// The IPv6 header as it goes on the wire.
struct ipv6_wire_hdr {
    u8 ver_class;     // version 6 in the high nibble, class high nibble below
    u8 class_flow[3]; // class low nibble, then the 20-bit flow label
    __be16 payload_len;
    u8 nexthdr;
    u8 hop_limit;
    u8 saddr[16];
    u8 daddr[16];
};
static_assert(sizeof(struct ipv6_wire_hdr) == IPV6_HDR_LEN);

struct sk_buff_head skb_pool;
// Identification of the IPv4 datagrams netpoll sends (its own counter).
atomic_t ip_ident;
// Readers are netpoll_poll_disable sections (opening or closing a device);
// clean-up waits for them before it drops the device's record.
struct srcu_struct netpoll_srcu;
bool netpoll_ready;

#define np_info(np, fmt, ...) pr_info("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_err(np, fmt, ...) pr_err("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)
#define np_notice(np, fmt, ...) pr_notice("netpoll: %s: " fmt, (np)->name, ##__VA_ARGS__)

unsigned int ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~(HH_MOD - 1)) + HH_MOD;
}

// ---- Transmit locks: a lock-less driver takes none.

bool tx_trylock(struct net_device *dev, struct netdev_queue *txq)
{
    if (dev->features & netif_f(NETIF_F_LLTX_BIT))
        return true;
    if (!spin_trylock(&txq->_xmit_lock))
        return false;
    txq->xmit_lock_owner = raw_smp_processor_id();
    return true;
}

void tx_lock(struct net_device *dev, struct netdev_queue *txq)
{
    if (dev->features & netif_f(NETIF_F_LLTX_BIT))
        return;
    spin_lock(&txq->_xmit_lock);
    txq->xmit_lock_owner = raw_smp_processor_id();
}

void tx_unlock(struct net_device *dev, struct netdev_queue *txq)
{
    if (dev->features & netif_f(NETIF_F_LLTX_BIT))
        return;
    txq->xmit_lock_owner = -1;
    spin_unlock(&txq->_xmit_lock);
}

bool xmit_stopped(const struct netdev_queue *txq)
{
    return txq->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF));
}

// A dropped frame counts as sent: there is nothing to retry.
int netpoll_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq)
{
    if (vlan_tx_tag_present(skb) && !dev_can_insert_tag(dev, skb, netif_skb_features(skb))) {
        skb = vlan_insert_tag_sw(skb);
        if (!skb)
            return NETDEV_TX_OK;
    }
    int status = dev->netdev_ops->ndo_start_xmit(skb, dev);
    if (status == NETDEV_TX_OK)
        txq_trans_update(txq);
    return status;
}

void queue_process(struct work_struct *work)
{
    struct netpoll_info *npinfo = container_of(work, struct netpoll_info, tx_work.work);
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&npinfo->txq))) {
        struct net_device *dev = skb->dev;
        if (!netif_device_present(dev) || !netif_running(dev)) {
            kfree_skb(skb);
            continue;
        }
        struct netdev_queue *txq = netdev_get_tx_queue(dev, skb_get_queue_mapping(skb));
        unsigned long flags;
        local_irq_save(flags);
        tx_lock(dev, txq);
        if (netif_xmit_frozen_or_stopped(txq) || netpoll_start_xmit(skb, dev, txq) != NETDEV_TX_OK) {
            skb_queue_head(&npinfo->txq, skb);
            tx_unlock(dev, txq);
            local_irq_restore(flags);
            schedule_delayed_work(&npinfo->tx_work, HZ / 10);
            return;
        }
        tx_unlock(dev, txq);
        local_irq_restore(flags);
    }
}

// ---- Polling.

// Nothing may run when these are freed: no destructor, security path,
// route or fragment list.
bool skb_irq_freeable(const struct sk_buff *skb)
{
    return !skb->destructor && !skb->sp && !skb->_skb_refdst && !skb_has_frag_list(skb);
}

void zap_completion_queue()
{
    preempt_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    if (sd->completion_queue) {
        unsigned long flags;
        local_irq_save(flags);
        struct sk_buff *clist = sd->completion_queue;
        sd->completion_queue = nullptr;
        local_irq_restore(flags);
        while (clist) {
            struct sk_buff *skb = clist;
            clist = clist->next;
            if (!skb_irq_freeable(skb)) {
                // Back to the soft interrupt, which may run what it needs.
                atomic_inc(&skb->users);
                __dev_kfree_skb_any(skb, SKB_REASON_CONSUMED);
            } else {
                __kfree_skb(skb);
            }
        }
    }
    preempt_enable();
}

void poll_one_napi(struct napi_struct *napi)
{
    if (!test_bit(NAPI_STATE_SCHED, netdev_state_word(&napi->state)))
        return;
    // A budget of 0: only transmit completions are reaped; the context
    // stays scheduled for the soft interrupt's real poll.
    set_bit(NAPI_STATE_NPSVC, netdev_state_word(&napi->state));
    int work = napi->poll(napi, 0);
    WARN_ONCE(work > 0, "%pF exceeded budget in poll\n", (void *)napi->poll);
    clear_bit(NAPI_STATE_NPSVC, netdev_state_word(&napi->state));
}

void poll_napi(struct net_device *dev)
{
    int cpu = raw_smp_processor_id();
    struct napi_struct *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list) {
        if (napi->poll_owner != cpu && spin_trylock(&napi->poll_lock)) {
            poll_one_napi(napi);
            spin_unlock(&napi->poll_lock);
        }
    }
}

// This CPU is inside one of the device's NAPI polls: sending from here
// could recurse into the driver or overtake what the poll sends.
bool netpoll_owner_active(struct net_device *dev)
{
    int cpu = raw_smp_processor_id();
    struct napi_struct *napi;
    list_for_each_entry(napi, &dev->napi_list, dev_list)
        if (napi->poll_owner == cpu)
            return true;
    return false;
}

// ---- Buffers.

void refill_skbs()
{
    unsigned long flags;
    spin_lock_irqsave(&skb_pool.lock, flags);
    while (skb_pool.qlen < MAX_SKBS) {
        struct sk_buff *skb = alloc_skb(MAX_SKB_SIZE, GFP_ATOMIC_CTX);
        if (!skb)
            break;
        __skb_queue_tail(&skb_pool, skb);
    }
    spin_unlock_irqrestore(&skb_pool.lock, flags);
}

// A pool buffer only serves a frame that fits it.
struct sk_buff *pool_skb(unsigned int len)
{
    struct sk_buff *skb = skb_dequeue(&skb_pool);
    if (skb && skb_tailroom(skb) < (int)len) {
        skb_queue_head(&skb_pool, skb);
        return nullptr;
    }
    return skb;
}

struct sk_buff *find_skb(struct netpoll *np, unsigned int len, unsigned int reserve)
{
    zap_completion_queue();
    refill_skbs();
    for (int count = 0;;) {
        struct sk_buff *skb = alloc_skb(len, GFP_ATOMIC_CTX);
        if (!skb)
            skb = pool_skb(len);
        if (skb) {
            atomic_set(&skb->users, 1);
            skb_reserve(skb, (int)reserve);
            return skb;
        }
        if (++count >= 10)
            return nullptr;
        netpoll_poll_dev(np->dev);
    }
}

// ---- Option parsing.

// IPv4 unless the text has a ':' or is no IPv4 address; 0 for IPv4, 1 for
// IPv6, -1 when it is neither (the whole text must be the address).
int netpoll_parse_ip_addr(const char *str, union inet_addr *addr)
{
    const char *end;
    if (!strchr(str, ':') && in4_pton(str, -1, reinterpret_cast<u8 *>(addr->all), -1, &end) > 0) {
        if (!*end)
            return 0;
    }
    if (in6_pton(str, -1, addr->in6, -1, &end) > 0) {
        if (!*end)
            return 1;
    }
    return -1;
}

// ---- Clean-up.

void netpoll_async_cleanup(struct work_struct *work)
{
    struct netpoll *np = container_of(work, struct netpoll, cleanup_work);
    rtnl_lock();
    __netpoll_cleanup(np);
    rtnl_unlock();
    kfree(np);
}

int __init netpoll_init(void)
{
    skb_queue_head_init(&skb_pool);
    init_srcu_struct(&netpoll_srcu);
    __atomic_store_n(&netpoll_ready, true, __ATOMIC_RELEASE);
    return 0;
}

} // namespace

core_initcall(netpoll_init);

extern "C" {

void netpoll_poll_dev(struct net_device *dev)
{
    struct netpoll_info *ni = rcu_dereference(dev->npinfo);
    // Opening or closing the device: leave it alone.
    if (!ni || down_trylock(&ni->dev_lock))
        return;
    if (!netif_running(dev) || !dev->netdev_ops->ndo_poll_controller) {
        up(&ni->dev_lock);
        return;
    }
    dev->netdev_ops->ndo_poll_controller(dev);
    poll_napi(dev);
    up(&ni->dev_lock);
    zap_completion_queue();
}
EXPORT_SYMBOL(netpoll_poll_dev);

void netpoll_poll_disable(struct net_device *dev)
{
    if (!__atomic_load_n(&netpoll_ready, __ATOMIC_ACQUIRE))
        return;
    int idx = srcu_read_lock(&netpoll_srcu);
    struct netpoll_info *ni = srcu_dereference(dev->npinfo, &netpoll_srcu);
    if (ni)
        down(&ni->dev_lock);
    srcu_read_unlock(&netpoll_srcu, idx);
}
EXPORT_SYMBOL(netpoll_poll_disable);

void netpoll_poll_enable(struct net_device *dev)
{
    rcu_read_lock();
    struct netpoll_info *ni = rcu_dereference(dev->npinfo);
    if (ni)
        up(&ni->dev_lock);
    rcu_read_unlock();
}
EXPORT_SYMBOL(netpoll_poll_enable);

void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev)
{
    WARN_ON_ONCE(!irqs_disabled());
    struct netpoll_info *npinfo = rcu_dereference(np->dev->npinfo);
    if (!npinfo || !netif_running(dev) || !netif_device_present(dev)) {
        __dev_kfree_skb_irq(skb, SKB_REASON_DROPPED);
        return;
    }
    int status = NETDEV_TX_BUSY;
    if (skb_queue_len(&npinfo->txq) == 0 && !netpoll_owner_active(dev)) {
        struct netdev_queue *txq = netdev_pick_tx(dev, skb, nullptr);
        // Try for one tick's worth of polls.
        for (unsigned long tries = jiffies_to_usecs(1) / USEC_PER_POLL; tries > 0; --tries) {
            if (tx_trylock(dev, txq)) {
                if (!xmit_stopped(txq))
                    status = netpoll_start_xmit(skb, dev, txq);
                tx_unlock(dev, txq);
                if (status == NETDEV_TX_OK)
                    break;
            }
            // Reap the completions that may free a slot.
            netpoll_poll_dev(np->dev);
            udelay(USEC_PER_POLL);
        }
        WARN_ONCE(!irqs_disabled(), "netpoll_send_skb_on_dev(): %s enabled interrupts in poll (%pF)\n", dev->name,
                  (void *)dev->netdev_ops->ndo_start_xmit);
    }
    if (status != NETDEV_TX_OK) {
        skb_queue_tail(&npinfo->txq, skb);
        schedule_delayed_work(&npinfo->tx_work, 0);
    }
}
EXPORT_SYMBOL(netpoll_send_skb_on_dev);

void netpoll_send_udp(struct netpoll *np, const char *msg, int len)
{
    if (len < 0)
        return;
    unsigned int ulen = (unsigned int)len;
    unsigned int udp_len = ulen + sizeof(struct udphdr);
    unsigned int ip_len = udp_len + (np->ipv6 ? IPV6_HDR_LEN : sizeof(struct iphdr));
    unsigned int total_len = ip_len + ll_reserved_space(np->dev);

    struct sk_buff *skb = find_skb(np, total_len + np->dev->needed_tailroom, total_len - ulen);
    if (!skb)
        return;
    skb_copy_to_linear_data(skb, msg, ulen);
    skb_put(skb, ulen);

    skb_push(skb, sizeof(struct udphdr));
    skb_reset_transport_header(skb);
    struct udphdr *udph = udp_hdr(skb);
    udph->source = htons(np->local_port);
    udph->dest = htons(np->remote_port);
    udph->len = htons((u16)udp_len);
    udph->check = 0;
    __wsum sum = csum_partial(udph, (int)udp_len, 0);

    struct ethhdr *eth;
    if (np->ipv6) {
        udph->check = csum_ipv6_magic(np->local_ip.in6, np->remote_ip.in6, udp_len, IPPROTO_UDP, sum);
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, IPV6_HDR_LEN);
        skb_reset_network_header(skb);
        auto *ip6h = reinterpret_cast<struct ipv6_wire_hdr *>(skb->data);
        ip6h->ver_class = 0x60;
        ip6h->class_flow[0] = ip6h->class_flow[1] = ip6h->class_flow[2] = 0;
        ip6h->payload_len = htons((u16)udp_len);
        ip6h->nexthdr = IPPROTO_UDP;
        ip6h->hop_limit = 32;
        memcpy(ip6h->saddr, np->local_ip.in6, 16);
        memcpy(ip6h->daddr, np->remote_ip.in6, 16);
        eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
        skb_reset_mac_header(skb);
        skb->protocol = eth->h_proto = htons(ETH_P_IPV6);
    } else {
        udph->check = csum_tcpudp_magic(np->local_ip.ip, np->remote_ip.ip, (unsigned short)udp_len, IPPROTO_UDP, sum);
        if (udph->check == 0)
            udph->check = CSUM_MANGLED_0;
        skb_push(skb, sizeof(struct iphdr));
        skb_reset_network_header(skb);
        struct iphdr *iph = ip_hdr(skb);
        // ihl and version share the first byte: 0x45.
        *reinterpret_cast<u8 *>(iph) = 0x45;
        iph->tos = 0;
        iph->tot_len = htons((u16)ip_len);
        iph->id = htons((u16)atomic_add_return(1, &ip_ident));
        iph->frag_off = 0;
        iph->ttl = 64;
        iph->protocol = IPPROTO_UDP;
        iph->check = 0;
        iph->saddr = np->local_ip.ip;
        iph->daddr = np->remote_ip.ip;
        iph->check = ip_fast_csum(iph, 5);
        eth = reinterpret_cast<struct ethhdr *>(skb_push(skb, ETH_HLEN));
        skb_reset_mac_header(skb);
        skb->protocol = eth->h_proto = htons(ETH_P_IP);
    }
    memcpy(eth->h_source, np->dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, np->remote_mac, ETH_ALEN);
    skb->dev = np->dev;
    netpoll_send_skb(np, skb);
}
EXPORT_SYMBOL(netpoll_send_udp);

void netpoll_print_options(struct netpoll *np)
{
    np_info(np, "local port %d\n", np->local_port);
    if (np->ipv6)
        np_info(np, "local IPv6 address %pI6c\n", np->local_ip.in6);
    else
        np_info(np, "local IPv4 address %pI4\n", &np->local_ip.ip);
    np_info(np, "interface '%s'\n", np->dev_name);
    np_info(np, "remote port %d\n", np->remote_port);
    if (np->ipv6)
        np_info(np, "remote IPv6 address %pI6c\n", np->remote_ip.in6);
    else
        np_info(np, "remote IPv4 address %pI4\n", &np->remote_ip.ip);
    np_info(np, "remote ethernet address %pM\n", np->remote_mac);
}
EXPORT_SYMBOL(netpoll_print_options);

int netpoll_parse_options(struct netpoll *np, char *opt)
{
    char *cur = opt;
    char *delim;
    int ipv6;
    bool ipversion_set = false;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (kstrtou16(cur, 10, &np->local_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (*cur != '/') {
        ipversion_set = true;
        if (!(delim = strchr(cur, '/')))
            goto parse_failed;
        *delim = 0;
        ipv6 = netpoll_parse_ip_addr(cur, &np->local_ip);
        if (ipv6 < 0)
            goto parse_failed;
        np->ipv6 = ipv6 != 0;
        cur = delim;
    }
    cur++;

    if (*cur != ',') {
        if (!(delim = strchr(cur, ',')))
            goto parse_failed;
        *delim = 0;
        strlcpy(np->dev_name, cur, sizeof(np->dev_name));
        cur = delim;
    }
    cur++;

    if (*cur != '@') {
        if (!(delim = strchr(cur, '@')))
            goto parse_failed;
        *delim = 0;
        if (*cur == ' ' || *cur == '\t')
            np_info(np, "warning: whitespace is not allowed\n");
        if (kstrtou16(cur, 10, &np->remote_port))
            goto parse_failed;
        cur = delim;
    }
    cur++;

    if (!(delim = strchr(cur, '/')))
        goto parse_failed;
    *delim = 0;
    ipv6 = netpoll_parse_ip_addr(cur, &np->remote_ip);
    if (ipv6 < 0)
        goto parse_failed;
    if (ipversion_set && np->ipv6 != (ipv6 != 0))
        goto parse_failed;
    np->ipv6 = ipv6 != 0;
    cur = delim + 1;

    if (*cur != 0) {
        if (!mac_pton(cur, np->remote_mac))
            goto parse_failed;
    }

    netpoll_print_options(np);
    return 0;

parse_failed:
    np_info(np, "couldn't parse config at '%s'!\n", cur);
    return -1;
}
EXPORT_SYMBOL(netpoll_parse_options);

int __netpoll_setup(struct netpoll *np, struct net_device *ndev)
{
    np->dev = ndev;
    strlcpy(np->dev_name, ndev->name, IFNAMSIZ);
    INIT_WORK(&np->cleanup_work, netpoll_async_cleanup);

    if ((ndev->priv_flags & IFF_DISABLE_NETPOLL) || !ndev->netdev_ops->ndo_poll_controller) {
        np_err(np, "%s doesn't support polling, aborting\n", np->dev_name);
        return -ENOTSUPP;
    }

    struct netpoll_info *npinfo = ndev->npinfo;
    if (!npinfo) {
        npinfo = static_cast<struct netpoll_info *>(kmalloc(sizeof(*npinfo), GFP_KERNEL_CTX));
        if (!npinfo)
            return -ENOMEM;
        sema_init(&npinfo->dev_lock, 1);
        skb_queue_head_init(&npinfo->txq);
        INIT_DELAYED_WORK(&npinfo->tx_work, queue_process);
        atomic_set(&npinfo->refcnt, 1);
        const struct net_device_ops *ops = ndev->netdev_ops;
        if (ops->ndo_netpoll_setup) {
            int err = ops->ndo_netpoll_setup(ndev, npinfo, GFP_KERNEL_CTX);
            if (err) {
                kfree(npinfo);
                return err;
            }
        }
    } else {
        atomic_inc(&npinfo->refcnt);
    }
    npinfo->netpoll = np;
    // Published last: a reader that sees the record sees it whole.
    rcu_assign_pointer(ndev->npinfo, npinfo);
    return 0;
}
EXPORT_SYMBOL(__netpoll_setup);

int netpoll_setup(struct netpoll *np)
{
    struct net *net = current->nsproxy->net_ns;
    int err;

    rtnl_lock();
    struct net_device *ndev = __dev_get_by_name(net, np->dev_name);
    if (!ndev) {
        np_err(np, "%s doesn't exist, aborting\n", np->dev_name);
        err = -ENODEV;
        goto unlock;
    }
    dev_hold(ndev);

    if (netdev_master_upper_dev_get(ndev)) {
        np_err(np, "%s is a slave device, aborting\n", np->dev_name);
        err = -EBUSY;
        goto put;
    }

    if (!netif_running(ndev)) {
        np_info(np, "device %s not up yet, forcing it\n", np->dev_name);
        err = dev_open(ndev);
        if (err) {
            np_err(np, "failed to open %s\n", ndev->name);
            goto put;
        }
        rtnl_unlock();
        unsigned long atleast = jiffies + HZ / 10;
        unsigned long atmost = jiffies + (unsigned long)netpoll_carrier_timeout * HZ;
        while (!netif_carrier_ok(ndev)) {
            if (time_after(jiffies, atmost)) {
                np_notice(np, "timeout waiting for carrier\n");
                break;
            }
            msleep(1);
        }
        // Some drivers claim carrier at once and only get it later.
        if (time_before(jiffies, atleast)) {
            np_notice(np, "carrier detect appears untrustworthy, waiting 4 seconds\n");
            msleep(4000);
        }
        rtnl_lock();
    }

    if (!np->local_ip.ip && !np->ipv6) {
        struct in_device *in_dev = __in_dev_get_rtnl(ndev);
        if (!in_dev || !in_dev->ifa_list) {
            np_err(np, "no IP address for %s, aborting\n", np->dev_name);
            err = -EDESTADDRREQ;
            goto put;
        }
        np->local_ip.ip = in_dev->ifa_list->ifa_local;
        np_info(np, "local IP %pI4\n", &np->local_ip.ip);
    } else if (np->ipv6 && !np->local_ip.all[0] && !np->local_ip.all[1] && !np->local_ip.all[2] &&
               !np->local_ip.all[3]) {
        // The first address of the device that is not link-local.
        err = -EDESTADDRREQ;
        struct inet6_dev *idev = __in6_dev_get(ndev);
        if (idev) {
            read_lock_bh(&idev->lock);
            struct inet6_ifaddr *ifp;
            list_for_each_entry(ifp, &idev->addr_list, if_list) {
                if (__ipv6_addr_type(&ifp->addr) & IN6T_LINKLOCAL)
                    continue;
                memcpy(np->local_ip.in6, &ifp->addr, sizeof(np->local_ip.in6));
                err = 0;
                break;
            }
            read_unlock_bh(&idev->lock);
        }
        if (err) {
            np_err(np, "no IPv6 address for %s, aborting\n", np->dev_name);
            goto put;
        }
        np_info(np, "local IPv6 %pI6c\n", np->local_ip.in6);
    }

    refill_skbs();
    err = __netpoll_setup(np, ndev);
    if (err)
        goto put;
    rtnl_unlock();
    return 0;

put:
    dev_put(ndev);
unlock:
    rtnl_unlock();
    return err;
}
EXPORT_SYMBOL(netpoll_setup);

void __netpoll_cleanup(struct netpoll *np)
{
    struct netpoll_info *npinfo = np->dev->npinfo;
    if (!npinfo)
        return;
    // Nobody is in the middle of opening or closing the device with the
    // record in hand.
    synchronize_srcu(&netpoll_srcu);
    if (!atomic_dec_and_test(&npinfo->refcnt))
        return;
    const struct net_device_ops *ops = np->dev->netdev_ops;
    if (ops->ndo_netpoll_cleanup)
        ops->ndo_netpoll_cleanup(np->dev);
    RCU_INIT_POINTER(np->dev->npinfo, (struct netpoll_info *)nullptr);
    // Senders read the record with interrupts stalled: a bottom-half
    // grace period covers them.  Then the work, which may have queued
    // itself again, is stopped between two purges.
    synchronize_rcu_bh();
    skb_queue_purge(&npinfo->txq);
    cancel_delayed_work_sync(&npinfo->tx_work);
    skb_queue_purge(&npinfo->txq);
    kfree(npinfo);
}
EXPORT_SYMBOL(__netpoll_cleanup);

void __netpoll_free_async(struct netpoll *np) { schedule_work(&np->cleanup_work); }
EXPORT_SYMBOL(__netpoll_free_async);

void netpoll_cleanup(struct netpoll *np)
{
    rtnl_lock();
    if (np->dev) {
        __netpoll_cleanup(np);
        dev_put(np->dev);
        np->dev = nullptr;
    }
    rtnl_unlock();
}
EXPORT_SYMBOL(netpoll_cleanup);

} // extern "C"
