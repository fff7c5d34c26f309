// Packet socket memberships: a socket puts a device into promiscuous or
// all-multicast mode, or adds a multicast or unicast address to it, for
// as long as it holds the membership.  Each socket keeps one entry per
// distinct membership with a count of its adds; only the first add and
// the last drop change the device.  Everything here runs under the RTNL,
// which also orders it against the device notifier.
#include "internal.h"

#include <tovix/errno.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Applies (`what` > 0) or undoes (`what` < 0) one membership on `dev`.
int packet_dev_mc(struct net_device *dev, struct packet_mclist *i, int what)
{
    switch (i->type) {
    case PACKET_MR_MULTICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_mc_add(dev, i->addr) : dev_mc_del(dev, i->addr);
    case PACKET_MR_PROMISC:
        return dev_set_promiscuity(dev, what);
    case PACKET_MR_ALLMULTI:
        return dev_set_allmulti(dev, what);
    case PACKET_MR_UNICAST:
        if (i->alen != dev->addr_len)
            return -EINVAL;
        return what > 0 ? dev_uc_add(dev, i->addr) : dev_uc_del(dev, i->addr);
    default:
        return 0;
    }
}

bool same_membership(const struct packet_mclist *ml, const struct packet_mreq_max *mreq)
{
    return ml->ifindex == mreq->mr_ifindex && ml->type == mreq->mr_type && ml->alen == mreq->mr_alen &&
           memcmp(ml->addr, mreq->mr_address, ml->alen) == 0;
}

} // namespace

extern "C" {

int packet_mc_add(struct sock *sk, struct packet_mreq_max *mreq)
{
    struct packet_sock *po = pkt_sk(sk);
    struct packet_mclist *ml, *i;
    int err;

    rtnl_lock();
    err = -ENODEV;
    struct net_device *dev = __dev_get_by_index(sock_net(sk), mreq->mr_ifindex);
    if (!dev)
        goto done;
    err = -EINVAL;
    if (mreq->mr_alen > dev->addr_len)
        goto done;
    err = -ENOBUFS;
    i = static_cast<struct packet_mclist *>(kzalloc(sizeof(*i), GFP_KERNEL_CTX));
    if (!i)
        goto done;
    err = 0;
    for (ml = po->mclist; ml; ml = ml->next) {
        if (same_membership(ml, mreq)) {
            ml->count++;
            kfree(i);
            goto done;
        }
    }
    i->type = mreq->mr_type;
    i->ifindex = mreq->mr_ifindex;
    i->alen = mreq->mr_alen;
    memcpy(i->addr, mreq->mr_address, i->alen);
    i->count = 1;
    i->next = po->mclist;
    po->mclist = i;
    err = packet_dev_mc(dev, i, 1);
    if (err) {
        po->mclist = i->next;
        kfree(i);
    }
done:
    rtnl_unlock();
    return err;
}

int packet_mc_drop(struct sock *sk, struct packet_mreq_max *mreq)
{
    struct packet_mclist *ml, **mlp;

    rtnl_lock();
    for (mlp = &pkt_sk(sk)->mclist; (ml = *mlp) != nullptr; mlp = &ml->next) {
        if (!same_membership(ml, mreq))
            continue;
        if (--ml->count == 0) {
            *mlp = ml->next;
            struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
            if (dev)
                packet_dev_mc(dev, ml, -1);
            kfree(ml);
        }
        rtnl_unlock();
        return 0;
    }
    rtnl_unlock();
    return -EADDRNOTAVAIL;
}

void packet_flush_mclist(struct sock *sk)
{
    struct packet_sock *po = pkt_sk(sk);
    if (!READ_ONCE(po->mclist))
        return;
    rtnl_lock();
    struct packet_mclist *ml;
    while ((ml = po->mclist) != nullptr) {
        po->mclist = ml->next;
        // A device that went away took the membership's effect with it.
        struct net_device *dev = __dev_get_by_index(sock_net(sk), ml->ifindex);
        if (dev)
            packet_dev_mc(dev, ml, -1);
        kfree(ml);
    }
    rtnl_unlock();
}

void packet_dev_mclist_delete(struct net_device *dev, struct packet_mclist **mlp)
{
    for (struct packet_mclist *ml = *mlp; ml; ml = ml->next)
        if (ml->ifindex == dev->ifindex)
            packet_dev_mc(dev, ml, -1);
}

} // extern "C"
