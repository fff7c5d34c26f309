// The wireless extensions' core: the permission rule and dispatch of the
// ioctl range 0x8B00-0x8BFF to a device's handler tables, the marshalling
// of arguments by the fixed descriptor tables, private commands, the
// statistics and private-list commands, and events.
//
// Ioctls run under the RTNL mutex.  Events are built without sleeping from
// any context and queued per namespace; a work item sends them to the
// link group under the RTNL in process context.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/iw_handler.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/wext.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

#include "wext_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Descriptor flags.
constexpr u32 IW_DESCR_FLAG_DUMP = 0x1;
constexpr u32 IW_DESCR_FLAG_EVENT = 0x2;
constexpr u32 IW_DESCR_FLAG_RESTRICT = 0x4;
constexpr u32 IW_DESCR_FLAG_NOMAX = 0x8;

// Argument header types.
enum : u8 {
    IW_HEADER_TYPE_NULL = 0,
    IW_HEADER_TYPE_CHAR = 2,
    IW_HEADER_TYPE_UINT = 4,
    IW_HEADER_TYPE_FREQ = 5,
    IW_HEADER_TYPE_ADDR = 6,
    IW_HEADER_TYPE_POINT = 8,
    IW_HEADER_TYPE_PARAM = 9,
    IW_HEADER_TYPE_QUAL = 10,
};

struct iw_ioctl_description {
    u8 header_type;
    u8 token_type;
    u16 token_size;
    u16 min_tokens;
    u16 max_tokens;
    u32 flags;
};
static_assert(sizeof(iw_ioctl_description) == 12);

// "Commit": the code a set handler returns to ask for the commit handler.
constexpr int EIWCOMMIT = EINPROGRESS;

constexpr iw_ioctl_description plain(u8 type, u32 flags = 0) { return {type, 0, 0, 0, 0, flags}; }
constexpr iw_ioctl_description point(u16 size, u16 min, u16 max, u32 flags = 0)
{
    return {IW_HEADER_TYPE_POINT, 0, size, min, max, flags};
}

constexpr unsigned int STANDARD_IOCTL_NUM = 55;
constexpr unsigned int STANDARD_EVENT_NUM = 10;

struct standard_table {
    iw_ioctl_description d[STANDARD_IOCTL_NUM];
    constexpr standard_table() : d{}
    {
        auto at = [this](unsigned int cmd) -> iw_ioctl_description & { return d[cmd - SIOCIWFIRST]; };
        at(SIOCGIWNAME) = plain(IW_HEADER_TYPE_CHAR, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWNWID) = plain(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_EVENT);
        at(SIOCGIWNWID) = plain(IW_HEADER_TYPE_PARAM, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWFREQ) = plain(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_EVENT);
        at(SIOCGIWFREQ) = plain(IW_HEADER_TYPE_FREQ, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWMODE) = plain(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_EVENT);
        at(SIOCGIWMODE) = plain(IW_HEADER_TYPE_UINT, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWSENS) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCGIWSENS) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCGIWRANGE) = point(1, 0, 568, IW_DESCR_FLAG_DUMP);
        at(SIOCGIWPRIV) = point(sizeof(struct iw_priv_args), 0, 16, IW_DESCR_FLAG_NOMAX);
        at(SIOCGIWSTATS) = point(1, 0, sizeof(struct iw_statistics), IW_DESCR_FLAG_DUMP);
        at(SIOCSIWSPY) = point(sizeof(struct sockaddr), 0, IW_MAX_SPY);
        at(SIOCGIWSPY) = point(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, IW_MAX_SPY);
        at(SIOCSIWTHRSPY) = point(sizeof(struct iw_thrspy), 1, 1);
        at(SIOCGIWTHRSPY) = point(sizeof(struct iw_thrspy), 1, 1);
        at(SIOCSIWAP) = plain(IW_HEADER_TYPE_ADDR);
        at(SIOCGIWAP) = plain(IW_HEADER_TYPE_ADDR, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWMLME) = point(1, 20, 20);
        at(SIOCGIWAPLIST) = point(sizeof(struct sockaddr) + sizeof(struct iw_quality), 0, 64, IW_DESCR_FLAG_NOMAX);
        at(SIOCSIWSCAN) = point(1, 0, 316);
        at(SIOCGIWSCAN) = point(1, 0, 4096, IW_DESCR_FLAG_NOMAX);
        at(SIOCSIWESSID) = point(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_EVENT);
        at(SIOCGIWESSID) = point(1, 0, IW_ESSID_MAX_SIZE, IW_DESCR_FLAG_DUMP);
        at(SIOCSIWNICKN) = point(1, 0, IW_ESSID_MAX_SIZE);
        at(SIOCGIWNICKN) = point(1, 0, IW_ESSID_MAX_SIZE);
        for (unsigned int cmd = SIOCSIWRATE; cmd <= SIOCGIWRETRY; cmd++)
            at(cmd) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCSIWENCODE) = point(1, 0, 64, IW_DESCR_FLAG_EVENT | IW_DESCR_FLAG_RESTRICT);
        at(SIOCGIWENCODE) = point(1, 0, 64, IW_DESCR_FLAG_DUMP | IW_DESCR_FLAG_RESTRICT);
        at(SIOCSIWPOWER) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCGIWPOWER) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCSIWGENIE) = point(1, 0, 1024);
        at(SIOCGIWGENIE) = point(1, 0, 1024);
        at(SIOCSIWAUTH) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCGIWAUTH) = plain(IW_HEADER_TYPE_PARAM);
        at(SIOCSIWENCODEEXT) = point(1, 40, 104);
        at(SIOCGIWENCODEEXT) = point(1, 40, 104);
        at(SIOCSIWPMKSA) = point(1, 36, 36);
    }
};
constinit const standard_table standard_ioctl;

struct event_table {
    iw_ioctl_description d[STANDARD_EVENT_NUM];
    constexpr event_table() : d{}
    {
        auto at = [this](unsigned int cmd) -> iw_ioctl_description & { return d[cmd - IWEVFIRST]; };
        at(IWEVTXDROP) = plain(IW_HEADER_TYPE_ADDR);
        at(IWEVQUAL) = plain(IW_HEADER_TYPE_QUAL);
        at(IWEVCUSTOM) = point(1, 0, 256);
        at(IWEVREGISTERED) = plain(IW_HEADER_TYPE_ADDR);
        at(IWEVEXPIRED) = plain(IW_HEADER_TYPE_ADDR);
        at(IWEVGENIE) = point(1, 0, 1024);
        at(IWEVMICHAELMICFAILURE) = point(1, 0, 28);
        at(IWEVASSOCREQIE) = point(1, 0, 1024);
        at(IWEVASSOCRESPIE) = point(1, 0, 1024);
        at(IWEVPMKIDCAND) = point(1, 0, 24);
    }
};
constinit const event_table standard_event;

// Event sizes by header type (with the 4-byte head); pointer events carry
// `length` and `flags` but not the user pointer.
constexpr int event_type_size[] = {
    IW_EV_LCP_LEN,   // none
    0,
    IW_EV_CHAR_LEN,  // 16-byte name
    0,
    IW_EV_UINT_LEN,  // 32-bit value
    IW_EV_FREQ_LEN,  // frequency
    IW_EV_ADDR_LEN,  // socket address
    0,
    IW_EV_POINT_LEN, // pointer
    IW_EV_PARAM_LEN, // parameter
    IW_EV_QUAL_LEN,  // quality
};
constexpr size_t IW_EV_POINT_OFF = __builtin_offsetof(struct iw_point, length);

bool iw_is_set(unsigned int cmd) { return !(cmd & 1); }
bool iw_is_get(unsigned int cmd) { return cmd & 1; }

// A refused row: nothing listed for this number.
bool descr_empty(const iw_ioctl_description *d) { return d->header_type == IW_HEADER_TYPE_NULL; }

// ---- Handler lookup.

const struct iw_handler_def *handler_def(struct net_device *dev)
{
    // Devices of the 802.11 configuration layer would offer the table of
    // their wiphy here; that layer does not exist, so only the device's
    // own table counts.
    return dev->wireless_handlers;
}

iw_handler get_handler(struct net_device *dev, unsigned int cmd)
{
    const struct iw_handler_def *handlers = handler_def(dev);
    if (!handlers)
        return nullptr;
    unsigned int index = cmd - SIOCIWFIRST;
    if (index < handlers->num_standard)
        return handlers->standard[index];
    index = cmd - SIOCIWFIRSTPRIV;
    if (cmd >= SIOCIWFIRSTPRIV && index < handlers->num_private)
        return handlers->private_[index];
    return nullptr;
}

// ---- Standard marshalling.

int ioctl_standard_iw_point(struct iw_point *iwp, unsigned int cmd, const iw_ioctl_description *descr,
                            iw_handler handler, struct net_device *dev, struct iw_request_info *info)
{
    int err, extra_size, user_length = 0, essid_compat = 0;
    char *extra;

    extra_size = descr->max_tokens * descr->token_size;

    // Network names and nicknames: a length one past the maximum counted
    // the terminating NUL; so does a set whose last byte is NUL.
    switch (cmd) {
    case SIOCSIWESSID:
    case SIOCGIWESSID:
    case SIOCSIWNICKN:
    case SIOCGIWNICKN:
        if (iwp->length == descr->max_tokens + 1) {
            essid_compat = 1;
        } else if (iw_is_set(cmd) && iwp->length != 0) {
            char essid[IW_ESSID_MAX_SIZE + 1];
            unsigned int len = iwp->length * descr->token_size;
            if (len > IW_ESSID_MAX_SIZE)
                return -EFAULT;
            if (copy_from_user(essid, iwp->pointer, len))
                return -EFAULT;
            if (essid[iwp->length - 1] == '\0')
                essid_compat = 1;
        }
        break;
    default:
        break;
    }
    iwp->length = (u16)(iwp->length - essid_compat);

    if (iw_is_set(cmd)) {
        if (!iwp->pointer && iwp->length != 0)
            return -EFAULT;
        if (iwp->length > descr->max_tokens)
            return -E2BIG;
        if (iwp->length < descr->min_tokens)
            return -EINVAL;
    } else {
        if (!iwp->pointer)
            return -EFAULT;
        user_length = iwp->length;
        // A command without a maximum takes as much as the caller offers.
        if ((descr->flags & IW_DESCR_FLAG_NOMAX) && user_length > descr->max_tokens)
            extra_size = user_length * descr->token_size;
    }

    extra = (char *)kzalloc((size_t)extra_size, GFP_KERNEL_CTX);
    if (!extra)
        return -ENOMEM;

    if (iw_is_set(cmd)) {
        if (iwp->length && copy_from_user(extra, iwp->pointer, (size_t)iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
        if (cmd == SIOCSIWENCODEEXT) {
            // The fixed part, then as many key bytes as it says (at byte 38).
            u16 key_len;
            memcpy(&key_len, extra + 38, sizeof(key_len));
            if (iwp->length < 40u + key_len) {
                err = -EFAULT;
                goto out;
            }
        }
    } else if (!(descr->flags & IW_DESCR_FLAG_NOMAX)) {
        iwp->length = descr->max_tokens;
    }

    err = handler(dev, info, (union iwreq_data *)iwp, extra);

    // The event carries what the driver was given: with the terminator
    // counted back, a full 32-byte network name would exceed the event's
    // maximum and the event would be refused.
    if ((descr->flags & IW_DESCR_FLAG_EVENT) && (err == 0 || err == -EIWCOMMIT)) {
        union iwreq_data *data = (union iwreq_data *)iwp;
        if (descr->flags & IW_DESCR_FLAG_RESTRICT)
            wireless_send_event(dev, cmd, data, nullptr);
        else
            wireless_send_event(dev, cmd, data, extra);
    }

    iwp->length = (u16)(iwp->length + essid_compat);

    if (!err && iw_is_get(cmd)) {
        if (user_length < iwp->length) {
            err = -E2BIG;
            goto out;
        }
        if (copy_to_user(iwp->pointer, extra, (size_t)iwp->length * descr->token_size)) {
            err = -EFAULT;
            goto out;
        }
    }

out:
    kfree(extra);
    return err;
}

int ioctl_standard_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
                        iw_handler handler)
{
    unsigned int index = cmd - SIOCIWFIRST;
    if (index >= STANDARD_IOCTL_NUM)
        return -EOPNOTSUPP;
    const iw_ioctl_description *descr = &standard_ioctl.d[index];
    if (descr_empty(descr))
        return -EOPNOTSUPP;
    int ret;
    if (descr->header_type != IW_HEADER_TYPE_POINT) {
        ret = handler(dev, info, &iwr->u, nullptr);
        if ((descr->flags & IW_DESCR_FLAG_EVENT) && (ret == 0 || ret == -EIWCOMMIT))
            wireless_send_event(dev, cmd, &iwr->u, nullptr);
    } else {
        ret = ioctl_standard_iw_point(&iwr->u.data, cmd, descr, handler, dev, info);
    }
    if (ret == -EIWCOMMIT)
        ret = call_commit_handler(dev);
    return ret;
}

// ---- Private commands.

constexpr unsigned int iw_priv_type_size[] = {0, 1, 1, 0, 4, 8, 16, 0};

unsigned int get_priv_size(u16 args)
{
    unsigned int num = args & IW_PRIV_SIZE_MASK;
    unsigned int type = (args & IW_PRIV_TYPE_MASK) >> 12;
    return num * iw_priv_type_size[type];
}

unsigned int adjust_priv_size(u16 args, struct iw_point *iwp)
{
    unsigned int num = iwp->length;
    unsigned int max = args & IW_PRIV_SIZE_MASK;
    unsigned int type = (args & IW_PRIV_TYPE_MASK) >> 12;
    if (max < num)
        num = max;
    return num * iw_priv_type_size[type];
}

// The entry for `cmd` and the size of its out-of-line argument (0 when
// the argument fits in the request itself).
unsigned int get_priv_descr_and_size(struct net_device *dev, unsigned int cmd, const struct iw_priv_args **descrp)
{
    const struct iw_handler_def *handlers = handler_def(dev);
    const struct iw_priv_args *descr = nullptr;
    for (unsigned int i = 0; handlers && i < handlers->num_private_args; i++) {
        if (cmd == handlers->private_args[i].cmd) {
            descr = &handlers->private_args[i];
            break;
        }
    }
    unsigned int extra_size = 0;
    if (descr) {
        if (iw_is_set(cmd)) {
            // A sub-command entry keeps 4 bytes of the request for its index.
            unsigned int offset = descr->name[0] == '\0' ? sizeof(u32) : 0;
            extra_size = get_priv_size(descr->set_args);
            if ((descr->set_args & IW_PRIV_SIZE_FIXED) && extra_size + offset <= IFNAMSIZ)
                extra_size = 0;
        } else {
            extra_size = get_priv_size(descr->get_args);
            if ((descr->get_args & IW_PRIV_SIZE_FIXED) && extra_size <= IFNAMSIZ)
                extra_size = 0;
        }
    }
    *descrp = descr;
    return extra_size;
}

int ioctl_private_iw_point(struct iw_point *iwp, unsigned int cmd, const struct iw_priv_args *descr,
                           iw_handler handler, struct net_device *dev, struct iw_request_info *info,
                           unsigned int extra_size)
{
    if (iw_is_set(cmd)) {
        if (!iwp->pointer && iwp->length != 0)
            return -EFAULT;
        if (iwp->length > (descr->set_args & IW_PRIV_SIZE_MASK))
            return -E2BIG;
    } else if (!iwp->pointer) {
        return -EFAULT;
    }
    char *extra = (char *)kzalloc(extra_size, GFP_KERNEL_CTX);
    if (!extra)
        return -ENOMEM;
    int err = 0;
    if (iw_is_set(cmd) && iwp->length != 0) {
        if (copy_from_user(extra, iwp->pointer, extra_size)) {
            err = -EFAULT;
            goto out;
        }
    }
    err = handler(dev, info, (union iwreq_data *)iwp, extra);
    if (!err && iw_is_get(cmd)) {
        if (!(descr->get_args & IW_PRIV_SIZE_FIXED))
            extra_size = adjust_priv_size(descr->get_args, iwp);
        if (copy_to_user(iwp->pointer, extra, extra_size))
            err = -EFAULT;
    }
out:
    kfree(extra);
    return err;
}

int ioctl_private_call(struct net_device *dev, struct iwreq *iwr, unsigned int cmd, struct iw_request_info *info,
                       iw_handler handler)
{
    const struct iw_priv_args *descr;
    unsigned int extra_size = get_priv_descr_and_size(dev, cmd, &descr);
    int ret;
    if (extra_size == 0)
        ret = handler(dev, info, &iwr->u, (char *)&iwr->u);
    else
        ret = ioctl_private_iw_point(&iwr->u.data, cmd, descr, handler, dev, info, extra_size);
    if (ret == -EIWCOMMIT)
        ret = call_commit_handler(dev);
    return ret;
}

// ---- Dispatch.

int wireless_process_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, struct iw_request_info *info)
{
    struct iwreq *iwr = (struct iwreq *)ifr;
    struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
    if (!dev)
        return -ENODEV;

    if (cmd == SIOCGIWSTATS)
        return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_iwstats);
    if (cmd == SIOCGIWPRIV && dev->wireless_handlers)
        return ioctl_standard_call(dev, iwr, cmd, info, iw_handler_get_private);

    if (!netif_device_present(dev))
        return -ENODEV;

    iw_handler handler = get_handler(dev, cmd);
    if (handler) {
        if (cmd < SIOCIWFIRSTPRIV)
            return ioctl_standard_call(dev, iwr, cmd, info, handler);
        return ioctl_private_call(dev, iwr, cmd, info, handler);
    }
    // No wireless handler: perhaps the driver's own ioctl knows it.
    if (dev->netdev_ops->ndo_do_ioctl)
        return dev->netdev_ops->ndo_do_ioctl(dev, ifr, (int)cmd);
    return -EOPNOTSUPP;
}

// ---- Events.

// A queued event message: its namespace's list runs through the buffer's
// control block until the work sends it.
struct wext_event_cb {
    struct list_head link;
};
static_assert(sizeof(wext_event_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

struct list_head *event_link(struct sk_buff *skb) { return &((wext_event_cb *)skb->cb)->link; }
struct sk_buff *event_skb(struct list_head *link)
{
    return (struct sk_buff *)((char *)link - __builtin_offsetof(struct sk_buff, cb));
}

// Every namespace's queue; taken with interrupts off (events come from
// any context).
DEFINE_SPINLOCK(wext_event_lock);

struct sk_buff *wext_event_dequeue(struct net *net)
{
    unsigned long flags;
    spin_lock_irqsave(&wext_event_lock, flags);
    struct sk_buff *skb = nullptr;
    if (!list_empty(&net->wext_nlevents)) {
        struct list_head *first = net->wext_nlevents.next;
        list_del(first);
        skb = event_skb(first);
    }
    spin_unlock_irqrestore(&wext_event_lock, flags);
    return skb;
}

void wireless_nlevent_process(struct work_struct *)
{
    rtnl_lock();
    struct net *net;
    for_each_net(net) {
        struct sk_buff *skb;
        while ((skb = wext_event_dequeue(net)))
            rtnl_notify(skb, net, 0, RTNLGRP_LINK, nullptr, GFP_KERNEL_CTX);
    }
    rtnl_unlock();
}

DECLARE_WORK(wireless_nlevent_work, wireless_nlevent_process);

struct nlmsghdr *rtnetlink_ifinfo_prep(struct net_device *dev, struct sk_buff *skb)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 0, RTM_NEWLINK, sizeof(struct ifinfomsg), 0);
    if (!nlh)
        return nullptr;
    struct ifinfomsg *r = (struct ifinfomsg *)nlmsg_data(nlh);
    r->ifi_family = AF_UNSPEC;
    r->__ifi_pad = 0;
    r->ifi_type = dev->type;
    r->ifi_index = dev->ifindex;
    r->ifi_flags = dev_get_flags(dev);
    r->ifi_change = 0;
    if (nla_put_string(skb, IFLA_IFNAME, dev->name))
        return nullptr;
    return nlh;
}

int wext_pernet_init(struct net *net)
{
    INIT_LIST_HEAD(&net->wext_nlevents);
    return 0;
}

void wext_pernet_exit(struct net *net)
{
    struct sk_buff *skb;
    while ((skb = wext_event_dequeue(net)))
        kfree_skb(skb);
}

struct pernet_operations wext_pernet_ops = {
    .init = wext_pernet_init,
    .exit = wext_pernet_exit,
};

int wireless_nlevent_init(void) { return register_pernet_subsys(&wext_pernet_ops); }
subsys_initcall(wireless_nlevent_init);

} // namespace

extern "C" {

int call_commit_handler(struct net_device *dev)
{
    const struct iw_handler_def *handlers = handler_def(dev);
    if (netif_running(dev) && handlers && handlers->num_standard && handlers->standard[0])
        return handlers->standard[0](dev, nullptr, nullptr, nullptr);
    return 0;
}

// ---- The statistics and private-list commands.

int iw_handler_get_iwstats(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    struct iw_statistics *stats = get_wireless_stats(dev);
    if (!stats)
        return -EOPNOTSUPP;
    memcpy(extra, stats, sizeof(struct iw_statistics));
    wrqu->data.length = sizeof(struct iw_statistics);
    // A caller that asks for it clears the "updated" marks.
    if (wrqu->data.flags != 0)
        stats->qual.updated &= (u8)~IW_QUAL_ALL_UPDATED;
    return 0;
}

int iw_handler_get_private(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
    const struct iw_handler_def *handlers = dev->wireless_handlers;
    if (!handlers->num_private_args || !handlers->private_args)
        return -EOPNOTSUPP;
    if (wrqu->data.length < handlers->num_private_args) {
        wrqu->data.length = handlers->num_private_args;
        return -E2BIG;
    }
    wrqu->data.length = handlers->num_private_args;
    memcpy(extra, handlers->private_args, sizeof(struct iw_priv_args) * wrqu->data.length);
    return 0;
}

struct iw_statistics *get_wireless_stats(struct net_device *dev)
{
    const struct iw_handler_def *handlers = handler_def(dev);
    if (handlers && handlers->get_wireless_stats)
        return handlers->get_wireless_stats(dev);
    return nullptr;
}

int wext_handle_ioctl(struct net *net, struct ifreq *ifr, unsigned int cmd, void __user *arg)
{
    // Sets, and the two gets that reveal keys, need the administrator.
    if ((iw_is_set(cmd) || cmd == SIOCGIWENCODE || cmd == SIOCGIWENCODEEXT) &&
        !ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct iw_request_info info = {(u16)cmd, 0};
    dev_load(net, ifr->ifr_name);
    rtnl_lock();
    int ret = wireless_process_ioctl(net, ifr, cmd, &info);
    rtnl_unlock();
    if (ret >= 0 && iw_is_get(cmd) && copy_to_user(arg, ifr, sizeof(struct iwreq)))
        return -EFAULT;
    return ret;
}

void wireless_send_event(struct net_device *dev, unsigned int cmd, union iwreq_data *wrqu, const char *extra)
{
    // Scan results are far too big for an event: readers must ask.
    if (WARN_ON(cmd == SIOCGIWSCAN && extra))
        extra = nullptr;

    const iw_ioctl_description *descr = nullptr;
    if (cmd <= SIOCIWLAST) {
        unsigned int index = cmd - SIOCIWFIRST;
        if (cmd >= SIOCIWFIRST && index < STANDARD_IOCTL_NUM)
            descr = &standard_ioctl.d[index];
    } else {
        unsigned int index = cmd - IWEVFIRST;
        if (index < STANDARD_EVENT_NUM)
            descr = &standard_event.d[index];
    }
    if (!descr || descr_empty(descr)) {
        netdev_err(dev, "(WE) : Invalid/Unknown Wireless Event (0x%04X)\n", cmd);
        return;
    }

    int extra_len = 0;
    size_t wrqu_off = 0;
    if (descr->header_type == IW_HEADER_TYPE_POINT) {
        if (wrqu->data.length > descr->max_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too big (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (wrqu->data.length < descr->min_tokens) {
            netdev_err(dev, "(WE) : Wireless Event (cmd=0x%04X) too small (%d)\n", cmd, wrqu->data.length);
            return;
        }
        if (extra)
            extra_len = wrqu->data.length * descr->token_size;
        wrqu_off = IW_EV_POINT_OFF;
    }
    int hdr_len = event_type_size[descr->header_type];
    int event_len = hdr_len + extra_len;

    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_ATOMIC_CTX);
    if (!skb)
        return;
    struct nlmsghdr *nlh = rtnetlink_ifinfo_prep(dev, skb);
    if (WARN_ON(!nlh)) {
        kfree_skb(skb);
        return;
    }
    struct nlattr *nla = nla_reserve(skb, IFLA_WIRELESS, event_len);
    if (!nla) {
        kfree_skb(skb);
        return;
    }
    struct iw_event *event = (struct iw_event *)nla_data(nla);
    memset(event, 0, (size_t)hdr_len);
    event->len = (u16)event_len;
    event->cmd = (u16)cmd;
    if (hdr_len > IW_EV_LCP_LEN)
        memcpy(&event->u, (char *)wrqu + wrqu_off, (size_t)(hdr_len - IW_EV_LCP_LEN));
    if (extra_len)
        memcpy((char *)event + hdr_len, extra, (size_t)extra_len);
    nlmsg_end(skb, nlh);

    struct net *net = dev_net(dev);
    unsigned long flags;
    spin_lock_irqsave(&wext_event_lock, flags);
    list_add_tail(event_link(skb), &net->wext_nlevents);
    spin_unlock_irqrestore(&wext_event_lock, flags);
    schedule_work(&wireless_nlevent_work);
}
EXPORT_SYMBOL(wireless_send_event);

} // extern "C"
