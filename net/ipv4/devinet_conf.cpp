// IPv4 per-device configuration: the 28-entry vector of every device and
// of each namespace's "all" and "default" copies, their sysctl directories
// net/ipv4/conf/<name> with the write side effects (forwarding, defaults
// that propagate, route-cache flushes), net.ipv4.ip_forward, the netconf
// messages and IPv4's part of link messages.
//
// Writes to the vector are plain int stores: packet paths read it without
// locks.  The forwarding switch, the netconf handlers and the link message
// handlers run under the RTNL; "default" propagates to devices under RCU.
#include "devinet_internal.h"

#include <tovix/route.h>

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/netlink.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/netconf.h>

namespace {

constexpr struct ipv4_devconf make_devconf(bool dflt)
{
    struct ipv4_devconf c{};
    c.data[IPV4_DEVCONF_ACCEPT_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SEND_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SECURE_REDIRECTS - 1] = 1;
    c.data[IPV4_DEVCONF_SHARED_MEDIA - 1] = 1;
    c.data[IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL - 1] = 10000; // ms
    c.data[IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL - 1] = 1000;  // ms
    if (dflt)
        c.data[IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE - 1] = 1;
    return c;
}

} // namespace

extern "C" {
constinit struct ipv4_devconf ipv4_devconf = make_devconf(false);
constinit struct ipv4_devconf ipv4_devconf_dflt = make_devconf(true);
}

namespace {

// The index a netconf message names a copy by.
int devconf_ifindex(struct net *net, struct ipv4_devconf *cnf)
{
    if (cnf == net->ipv4.devconf_dflt)
        return NETCONFA_IFINDEX_DEFAULT;
    if (cnf == net->ipv4.devconf_all)
        return NETCONFA_IFINDEX_ALL;
    struct in_device *idev = container_of(cnf, struct in_device, cnf);
    return idev->dev->ifindex;
}

// Devices that never set entry i themselves follow "default".
void devinet_copy_dflt_conf(struct net *net, int i)
{
    rcu_read_lock();
    struct net_device *dev;
    list_for_each_entry_rcu(dev, &net->dev_base_head, dev_list) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !test_bit(i, in_dev->cnf.state))
            in_dev->cnf.data[i] = net->ipv4.devconf_dflt->data[i];
    }
    rcu_read_unlock();
}

int devinet_conf_proc(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int old_value = *static_cast<int *>(ctl->data);
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    int new_value = *static_cast<int *>(ctl->data);
    if (!write || ret)
        return ret;

    auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
    auto *net = static_cast<struct net *>(ctl->extra2);
    int i = (int)(static_cast<int *>(ctl->data) - cnf->data);
    set_bit(i, cnf->state);
    if (cnf == net->ipv4.devconf_dflt)
        devinet_copy_dflt_conf(net, i);
    if ((i == IPV4_DEVCONF_ACCEPT_LOCAL - 1 || i == IPV4_DEVCONF_ROUTE_LOCALNET - 1) && old_value && !new_value)
        rt_cache_flush(net);
    if (i == IPV4_DEVCONF_RP_FILTER - 1 && new_value != old_value)
        inet_netconf_notify_devconf(net, NETCONFA_RP_FILTER, devconf_ifindex(net, cnf), cnf);
    if (i == IPV4_DEVCONF_PROXY_ARP - 1 && new_value != old_value)
        inet_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, devconf_ifindex(net, cnf), cnf);
    return ret;
}

int ipv4_doint_and_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != val)
        rt_cache_flush(static_cast<struct net *>(ctl->extra2));
    return ret;
}

// "all" forwarding (also ip_forward) turns every device with it.
void inet_forward_change(struct net *net)
{
    int on = IPV4_DEVCONF_ALL(net, FORWARDING);
    IPV4_DEVCONF_ALL(net, ACCEPT_REDIRECTS) = !on;
    IPV4_DEVCONF_DFLT(net, FORWARDING) = on;
    inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all);
    inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);

    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        if (on)
            dev_disable_lro(dev);
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (in_dev) {
            IN_DEV_CONF_SET(in_dev, FORWARDING, on);
            inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, dev->ifindex, &in_dev->cnf);
        }
    }
}

int devinet_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (!write || *valp == val)
        return ret;

    auto *net = static_cast<struct net *>(ctl->extra2);
    if (valp == &IPV4_DEVCONF_DFLT(net, FORWARDING)) {
        inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt);
        return ret;
    }
    if (!rtnl_trylock()) {
        // Somebody holding the RTNL may be waiting on this sysctl's
        // header: step back and come again.
        *valp = val;
        *ppos = pos;
        set_tsk_thread_flag(current, TIF_SIGPENDING);
        return -ERESTARTNOINTR;
    }
    if (valp == &IPV4_DEVCONF_ALL(net, FORWARDING)) {
        inet_forward_change(net);
    } else {
        auto *cnf = static_cast<struct ipv4_devconf *>(ctl->extra1);
        struct in_device *idev = container_of(cnf, struct in_device, cnf);
        if (*valp)
            dev_disable_lro(idev->dev);
        inet_netconf_notify_devconf(net, NETCONFA_FORWARDING, idev->dev->ifindex, cnf);
    }
    rtnl_unlock();
    rt_cache_flush(net);
    return ret;
}

enum class conf_handler { common, ro, flush, forward };
struct devconf_entry {
    const char *name;
    int attr;
    conf_handler h;
};

// The order the directory lists them in.
constexpr devconf_entry devconf_entries[] = {
    {"forwarding", IPV4_DEVCONF_FORWARDING, conf_handler::forward},
    {"mc_forwarding", IPV4_DEVCONF_MC_FORWARDING, conf_handler::ro},
    {"accept_redirects", IPV4_DEVCONF_ACCEPT_REDIRECTS, conf_handler::common},
    {"secure_redirects", IPV4_DEVCONF_SECURE_REDIRECTS, conf_handler::common},
    {"shared_media", IPV4_DEVCONF_SHARED_MEDIA, conf_handler::common},
    {"rp_filter", IPV4_DEVCONF_RP_FILTER, conf_handler::common},
    {"send_redirects", IPV4_DEVCONF_SEND_REDIRECTS, conf_handler::common},
    {"accept_source_route", IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE, conf_handler::common},
    {"accept_local", IPV4_DEVCONF_ACCEPT_LOCAL, conf_handler::common},
    {"src_valid_mark", IPV4_DEVCONF_SRC_VMARK, conf_handler::common},
    {"proxy_arp", IPV4_DEVCONF_PROXY_ARP, conf_handler::common},
    {"medium_id", IPV4_DEVCONF_MEDIUM_ID, conf_handler::common},
    {"bootp_relay", IPV4_DEVCONF_BOOTP_RELAY, conf_handler::common},
    {"log_martians", IPV4_DEVCONF_LOG_MARTIANS, conf_handler::common},
    {"tag", IPV4_DEVCONF_TAG, conf_handler::common},
    {"arp_filter", IPV4_DEVCONF_ARPFILTER, conf_handler::common},
    {"arp_announce", IPV4_DEVCONF_ARP_ANNOUNCE, conf_handler::common},
    {"arp_ignore", IPV4_DEVCONF_ARP_IGNORE, conf_handler::common},
    {"arp_accept", IPV4_DEVCONF_ARP_ACCEPT, conf_handler::common},
    {"arp_notify", IPV4_DEVCONF_ARP_NOTIFY, conf_handler::common},
    {"proxy_arp_pvlan", IPV4_DEVCONF_PROXY_ARP_PVLAN, conf_handler::common},
    {"force_igmp_version", IPV4_DEVCONF_FORCE_IGMP_VERSION, conf_handler::common},
    {"igmpv2_unsolicited_report_interval", IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, conf_handler::common},
    {"igmpv3_unsolicited_report_interval", IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, conf_handler::common},
    {"disable_xfrm", IPV4_DEVCONF_NOXFRM, conf_handler::flush},
    {"disable_policy", IPV4_DEVCONF_NOPOLICY, conf_handler::flush},
    {"promote_secondaries", IPV4_DEVCONF_PROMOTE_SECONDARIES, conf_handler::flush},
    {"route_localnet", IPV4_DEVCONF_ROUTE_LOCALNET, conf_handler::flush},
};
static_assert(sizeof(devconf_entries) / sizeof(devconf_entries[0]) == IPV4_DEVCONF_MAX);

// One registered directory: its table and the path it hangs under.
struct devinet_sysctl_table {
    struct ctl_table devinet_vars[IPV4_DEVCONF_MAX + 1];
    char path[sizeof("net/ipv4/conf/") + IFNAMSIZ];
};

int __devinet_sysctl_register(struct net *net, const char *dev_name, struct ipv4_devconf *p)
{
    auto *t = static_cast<struct devinet_sysctl_table *>(kzalloc(sizeof(struct devinet_sysctl_table), GFP_KERNEL_CTX));
    if (!t)
        return -ENOBUFS;
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++) {
        const devconf_entry &e = devconf_entries[i];
        struct ctl_table &c = t->devinet_vars[i];
        c.procname = e.name;
        c.data = &p->data[e.attr - 1];
        c.maxlen = sizeof(int);
        c.mode = e.h == conf_handler::ro ? 0444 : 0644;
        switch (e.h) {
        case conf_handler::forward:
            c.proc_handler = devinet_sysctl_forward;
            break;
        case conf_handler::flush:
            c.proc_handler = ipv4_doint_and_flush;
            break;
        default:
            c.proc_handler = devinet_conf_proc;
            break;
        }
        c.extra1 = p;
        c.extra2 = net;
    }
    // Cut to 30 characters, like every such path.
    snprintf(t->path, 31, "net/ipv4/conf/%s", dev_name);
    struct ctl_table_header *hdr = register_net_sysctl(net, t->path, t->devinet_vars);
    if (!hdr) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl = hdr;
    return 0;
}

void __devinet_sysctl_unregister(struct ipv4_devconf *cnf)
{
    struct ctl_table_header *hdr = cnf->sysctl;
    if (!hdr)
        return;
    cnf->sysctl = nullptr;
    struct ctl_table *tbl = hdr->ctl_table_arg;
    unregister_net_sysctl_table(hdr);
    // The table is the record's first member.
    kfree(reinterpret_cast<struct devinet_sysctl_table *>(tbl));
}

// ---- netconf messages.

int inet_netconf_msgsize_devconf(int type)
{
    int size = NLMSG_ALIGN(sizeof(struct netconfmsg)) + nla_total_size(4); // NETCONFA_IFINDEX
    bool all = type == -1;
    if (all || type == NETCONFA_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_RP_FILTER)
        size += nla_total_size(4);
    if (all || type == NETCONFA_MC_FORWARDING)
        size += nla_total_size(4);
    if (all || type == NETCONFA_PROXY_NEIGH)
        size += nla_total_size(4);
    return size;
}

int inet_netconf_fill_devconf(struct sk_buff *skb, int ifindex, struct ipv4_devconf *devconf, u32 portid, u32 seq,
                              int event, unsigned int flags, int type)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct netconfmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *ncm = static_cast<struct netconfmsg *>(nlmsg_data(nlh));
    ncm->ncm_family = AF_INET;
    bool all = type == -1;
    if (nla_put_s32(skb, NETCONFA_IFINDEX, ifindex) ||
        ((all || type == NETCONFA_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_FORWARDING, IPV4_DEVCONF(*devconf, FORWARDING))) ||
        ((all || type == NETCONFA_RP_FILTER) &&
         nla_put_s32(skb, NETCONFA_RP_FILTER, IPV4_DEVCONF(*devconf, RP_FILTER))) ||
        ((all || type == NETCONFA_MC_FORWARDING) &&
         nla_put_s32(skb, NETCONFA_MC_FORWARDING, IPV4_DEVCONF(*devconf, MC_FORWARDING))) ||
        ((all || type == NETCONFA_PROXY_NEIGH) &&
         nla_put_s32(skb, NETCONFA_PROXY_NEIGH, IPV4_DEVCONF(*devconf, PROXY_ARP)))) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

constexpr policy_table<NETCONFA_MAX> make_devconf_ipv4_policy()
{
    policy_table<NETCONFA_MAX> t;
    t.set(NETCONFA_IFINDEX, NLA_UNSPEC, 4)
        .set(NETCONFA_FORWARDING, NLA_UNSPEC, 4)
        .set(NETCONFA_RP_FILTER, NLA_UNSPEC, 4)
        .set(NETCONFA_PROXY_NEIGH, NLA_UNSPEC, 4);
    return t;
}
constinit const policy_table<NETCONFA_MAX> devconf_ipv4_policy = make_devconf_ipv4_policy();

int inet_netconf_get_devconf(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[NETCONFA_MAX + 1];
    struct ipv4_devconf *devconf;

    int err = nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, devconf_ipv4_policy.p);
    if (err < 0)
        return err;
    if (!tb[NETCONFA_IFINDEX])
        return -EINVAL;
    int ifindex = nla_get_s32(tb[NETCONFA_IFINDEX]);
    switch (ifindex) {
    case NETCONFA_IFINDEX_ALL:
        devconf = net->ipv4.devconf_all;
        break;
    case NETCONFA_IFINDEX_DEFAULT:
        devconf = net->ipv4.devconf_dflt;
        break;
    default: {
        struct net_device *dev = __dev_get_by_index(net, ifindex);
        if (!dev)
            return -EINVAL;
        struct in_device *in_dev = __in_dev_get_rtnl(dev);
        if (!in_dev)
            return -EINVAL;
        devconf = &in_dev->cnf;
        break;
    }
    }

    struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(-1), GFP_ATOMIC_CTX);
    if (!skb)
        return -ENOBUFS;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq,
                                    RTM_NEWNETCONF, 0, -1);
    if (err < 0) {
        // The size above bounds every netconf message.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

int inet_netconf_dump_devconf(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    long s_h = cb->args[0];
    long s_idx = cb->args[1];
    long h;
    int idx = 0;
    u32 portid = NETLINK_CB(cb->skb).portid;
    u32 seq = cb->nlh->nlmsg_seq;

    for (h = s_h; h < (long)NETDEV_HASHENTRIES; h++, s_idx = 0) {
        idx = 0;
        rcu_read_lock();
        cb->seq = (unsigned int)dev_addr_genid(net) ^ net->dev_base_seq;
        struct hlist_head *head = &net->dev_index_head[h];
        for (struct hlist_node *n = rcu_dereference(head->first); n; n = rcu_dereference(n->next)) {
            struct net_device *dev = container_of(n, struct net_device, index_hlist);
            if (idx < s_idx)
                goto cont;
            {
                struct in_device *in_dev = __in_dev_get_rcu(dev);
                if (!in_dev)
                    goto cont;
                if (inet_netconf_fill_devconf(skb, dev->ifindex, &in_dev->cnf, portid, seq, RTM_NEWNETCONF,
                                              NLM_F_MULTI, -1) < 0) {
                    rcu_read_unlock();
                    goto done;
                }
                nl_dump_check_consistent(cb, nlmsg_hdr(skb));
            }
        cont:
            idx++;
        }
        rcu_read_unlock();
    }
    if (h == (long)NETDEV_HASHENTRIES) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_ALL, net->ipv4.devconf_all, portid, seq,
                                      RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
    if (h == (long)NETDEV_HASHENTRIES + 1) {
        if (inet_netconf_fill_devconf(skb, NETCONFA_IFINDEX_DEFAULT, net->ipv4.devconf_dflt, portid, seq,
                                      RTM_NEWNETCONF, NLM_F_MULTI, -1) < 0)
            goto done;
        h++;
    }
done:
    cb->args[0] = h;
    cb->args[1] = idx;
    return (int)skb->len;
}

// ---- IFLA_AF_SPEC, family 2.

size_t inet_get_link_af_size(const struct net_device *dev)
{
    if (!__in_dev_get_rtnl(dev))
        return 0;
    return nla_total_size(IPV4_DEVCONF_MAX * 4);
}

int inet_fill_link_af(struct sk_buff *skb, const struct net_device *dev)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    if (!in_dev)
        return -ENODATA;
    struct nlattr *nla = nla_reserve(skb, IFLA_INET_CONF, IPV4_DEVCONF_MAX * 4);
    if (!nla)
        return -EMSGSIZE;
    auto *out = static_cast<u32 *>(nla_data(nla));
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        out[i] = (u32)in_dev->cnf.data[i];
    return 0;
}

constexpr policy_table<IFLA_INET_MAX> make_inet_af_policy()
{
    policy_table<IFLA_INET_MAX> t;
    t.set(IFLA_INET_CONF, NLA_NESTED);
    return t;
}
constinit const policy_table<IFLA_INET_MAX> inet_af_policy = make_inet_af_policy();

int inet_validate_link_af(const struct net_device *dev, const struct nlattr *nla)
{
    struct nlattr *tb[IFLA_INET_MAX + 1];
    if (dev && !__in_dev_get_rtnl(dev))
        return -EAFNOSUPPORT;
    int err = nla_parse_nested(tb, IFLA_INET_MAX, nla, inet_af_policy.p);
    if (err < 0)
        return err;
    if (tb[IFLA_INET_CONF]) {
        struct nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) {
            int cfgid = nla_type(a);
            if (nla_len(a) < 4)
                return -EINVAL;
            if (cfgid <= 0 || cfgid > IPV4_DEVCONF_MAX)
                return -EINVAL;
        }
    }
    return 0;
}

int inet_set_link_af(struct net_device *dev, const struct nlattr *nla)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    struct nlattr *tb[IFLA_INET_MAX + 1];
    if (!in_dev)
        return -EAFNOSUPPORT;
    // Validated before: a parse failure here is a bug of the caller.
    if (nla_parse_nested(tb, IFLA_INET_MAX, nla, nullptr) < 0)
        return -EINVAL;
    if (tb[IFLA_INET_CONF]) {
        struct nlattr *a;
        int rem;
        nla_for_each_nested(a, tb[IFLA_INET_CONF], rem) ipv4_devconf_set(in_dev, nla_type(a), (int)nla_get_u32(a));
    }
    return 0;
}

struct rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET,
    .fill_link_af = inet_fill_link_af,
    .get_link_af_size = inet_get_link_af_size,
    .validate_link_af = inet_validate_link_af,
    .set_link_af = inet_set_link_af,
};

// ---- Namespaces.

struct ctl_table ctl_forward_entry[] = {
    {.procname = "ip_forward",
     .data = &ipv4_devconf.data[IPV4_DEVCONF_FORWARDING - 1],
     .maxlen = sizeof(int),
     .mode = 0644,
     .proc_handler = devinet_sysctl_forward,
     .extra1 = &ipv4_devconf,
     .extra2 = &init_net},
    {},
};

int devinet_init_net(struct net *net)
{
    struct ipv4_devconf *all = &ipv4_devconf;
    struct ipv4_devconf *dflt = &ipv4_devconf_dflt;
    struct ctl_table *tbl = ctl_forward_entry;
    struct ctl_table_header *forw_hdr;
    int err = -ENOMEM;

    if (!net_eq(net, &init_net)) {
        // A new namespace starts from the initial one's values now.
        all = static_cast<struct ipv4_devconf *>(kmemdup(&ipv4_devconf, sizeof(ipv4_devconf), GFP_KERNEL_CTX));
        if (!all)
            goto err_alloc_all;
        dflt = static_cast<struct ipv4_devconf *>(
            kmemdup(&ipv4_devconf_dflt, sizeof(ipv4_devconf_dflt), GFP_KERNEL_CTX));
        if (!dflt)
            goto err_alloc_dflt;
        tbl = static_cast<struct ctl_table *>(kmemdup(ctl_forward_entry, sizeof(ctl_forward_entry), GFP_KERNEL_CTX));
        if (!tbl)
            goto err_alloc_ctl;
        all->sysctl = nullptr;
        dflt->sysctl = nullptr;
        tbl[0].data = &all->data[IPV4_DEVCONF_FORWARDING - 1];
        tbl[0].extra1 = all;
        tbl[0].extra2 = net;
    }
    net->ipv4.devconf_all = all;
    net->ipv4.devconf_dflt = dflt;

    err = __devinet_sysctl_register(net, "all", all);
    if (err < 0)
        goto err_reg_all;
    err = __devinet_sysctl_register(net, "default", dflt);
    if (err < 0)
        goto err_reg_dflt;
    err = -ENOMEM;
    forw_hdr = register_net_sysctl(net, "net/ipv4", tbl);
    if (!forw_hdr)
        goto err_reg_ctl;
    net->ipv4.forw_hdr = forw_hdr;
    return 0;

err_reg_ctl:
    __devinet_sysctl_unregister(dflt);
err_reg_dflt:
    __devinet_sysctl_unregister(all);
err_reg_all:
    if (tbl != ctl_forward_entry)
        kfree(tbl);
err_alloc_ctl:
    if (dflt != &ipv4_devconf_dflt)
        kfree(dflt);
err_alloc_dflt:
    if (all != &ipv4_devconf)
        kfree(all);
err_alloc_all:
    return -ENOMEM;
}

void devinet_exit_net(struct net *net)
{
    struct ctl_table *tbl = net->ipv4.forw_hdr->ctl_table_arg;
    unregister_net_sysctl_table(net->ipv4.forw_hdr);
    __devinet_sysctl_unregister(net->ipv4.devconf_dflt);
    __devinet_sysctl_unregister(net->ipv4.devconf_all);
    if (tbl != ctl_forward_entry) {
        kfree(tbl);
        kfree(net->ipv4.devconf_dflt);
        kfree(net->ipv4.devconf_all);
    }
}

struct pernet_operations devinet_ops = {
    .init = devinet_init_net,
    .exit = devinet_exit_net,
};

} // namespace

int devinet_sysctl_register(struct in_device *in_dev)
{
    int err = devinet_arp_sysctl_register(in_dev);
    if (err)
        return err;
    err = __devinet_sysctl_register(dev_net(in_dev->dev), in_dev->dev->name, &in_dev->cnf);
    if (err)
        devinet_arp_sysctl_unregister(in_dev);
    return err;
}

void devinet_sysctl_unregister(struct in_device *in_dev)
{
    __devinet_sysctl_unregister(&in_dev->cnf);
    devinet_arp_sysctl_unregister(in_dev);
}

void devinet_conf_init(void) { register_pernet_subsys(&devinet_ops); }

void devinet_conf_register_af(void) { rtnl_af_register(&inet_af_ops); }

void devinet_conf_register_netconf(void)
{
    rtnl_register(PF_INET, RTM_GETNETCONF, inet_netconf_get_devconf, inet_netconf_dump_devconf, nullptr);
}

extern "C" void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf)
{
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(inet_netconf_msgsize_devconf(type), GFP_ATOMIC_CTX);
    if (!skb)
        goto errout;
    err = inet_netconf_fill_devconf(skb, ifindex, devconf, 0, 0, RTM_NEWNETCONF, 0, type);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_IPV4_NETCONF, nullptr, GFP_ATOMIC_CTX);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV4_NETCONF, err);
}
