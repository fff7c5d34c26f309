// Netpoll: UDP datagrams sent straight into a network device's driver,
// for clients that must talk when the stack may not run (with interrupts
// off, from a crash or a kernel-message path, without soft interrupts).
//
// Contract in short:
// - A client describes one fixed flow in a `netpoll` record and sets it up
//   once (netpoll_setup, under no lock: it takes the RTNL); it is torn
//   down with netpoll_cleanup, or with __netpoll_free_async from a context
//   that cannot sleep.
// - netpoll_send_udp and netpoll_send_skb never sleep and take only
//   try-locks; they run with local interrupts stalled (they stall them
//   themselves).  A frame that cannot go out at once waits on the device's
//   `txq` and goes from a work item, in order.
// - The device's `npinfo` exists while it has clients; it is published
//   under RCU and freed after a grace period.  `dev_lock` keeps polling
//   away while the device core opens or closes the device.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/semaphore.h>
#include <tovix/skbuff.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if_ether.h>

// An IPv4 address in the first word, or an IPv6 address.
union inet_addr {
    u32 all[4];
    __be32 ip;
    __be32 ip6[4];
    u8 in6[16];
};

struct netpoll {
    struct net_device *dev; // a reference is held while set up
    char dev_name[IFNAMSIZ];
    const char *name; // the client's, prefixed to its messages
    union inet_addr local_ip, remote_ip;
    bool ipv6;
    u16 local_port, remote_port; // host order
    u8 remote_mac[ETH_ALEN];
    struct work_struct cleanup_work;
};

struct netpoll_info {
    atomic_t refcnt;            // clients of the device
    struct semaphore dev_lock;  // held while the device opens or closes
    struct sk_buff_head txq;    // frames waiting for the work
    struct delayed_work tx_work;
    struct netpoll *netpoll;    // the last client set up
    struct rcu_head rcu;
};

extern "C" {

// Seconds netpoll_setup waits for carrier after forcing a device up (the
// parameter netpoll.carrier_timeout).
extern int netpoll_carrier_timeout;

void netpoll_send_udp(struct netpoll *np, const char *msg, int len);
void netpoll_print_options(struct netpoll *np);
// "[lport]@[laddr]/[dev],[rport]@raddr/[rmac]": 0, or -1 with a message.
// Fields left out keep what the record held.  Cuts the string up.
int netpoll_parse_options(struct netpoll *np, char *opt);
int __netpoll_setup(struct netpoll *np, struct net_device *ndev);
int netpoll_setup(struct netpoll *np);
void __netpoll_cleanup(struct netpoll *np);
void __netpoll_free_async(struct netpoll *np);
void netpoll_cleanup(struct netpoll *np);
// Interrupts must already be stalled; the caller keeps `npinfo` alive.
void netpoll_send_skb_on_dev(struct netpoll *np, struct sk_buff *skb, struct net_device *dev);
void netpoll_poll_dev(struct net_device *dev);
// Around opening and closing a device (may sleep).
void netpoll_poll_disable(struct net_device *dev);
void netpoll_poll_enable(struct net_device *dev);

} // extern "C"

#ifndef TOVIX_HOST
#include <tovix/irqflags.h>
#include <tovix/smp.h>

static inline void netpoll_send_skb(struct netpoll *np, struct sk_buff *skb)
{
    unsigned long flags;
    local_irq_save(flags);
    netpoll_send_skb_on_dev(np, skb, np->dev);
    local_irq_restore(flags);
}

// The receive soft interrupt holds a NAPI context's poll lock while it
// polls a device that netpoll may poll too; the owner field tells netpoll
// that this CPU is inside that poll.
static inline void *netpoll_poll_lock(struct napi_struct *napi)
{
    struct net_device *dev = napi->dev;
    if (dev && __atomic_load_n(&dev->npinfo, __ATOMIC_ACQUIRE)) {
        spin_lock(&napi->poll_lock);
        napi->poll_owner = raw_smp_processor_id();
        return napi;
    }
    return nullptr;
}

static inline void netpoll_poll_unlock(void *have)
{
    struct napi_struct *napi = static_cast<struct napi_struct *>(have);
    if (napi) {
        napi->poll_owner = -1;
        spin_unlock(&napi->poll_lock);
    }
}
#endif
