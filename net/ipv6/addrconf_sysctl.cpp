// The devconf sysctl directories: net/ipv6/conf/NAME for "all", "default"
// and every device with an IPv6 record, one file per setting, and the
// IPv6 handler of the time entries of net/ipv6/neigh/NAME.
//
// Plain entries are int stores that the packet paths read without locks.
// "forwarding" and "disable_ipv6" parse into a local copy and store only
// under the RTNL, which they take with a try-lock: a writer that found it
// busy restarts its write transparently, never waits for it while the
// sysctl machinery holds the table.
#include <tovix/addrconf.h>
#include <tovix/addrconf_msg.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_route.h>
#include <tovix/jiffies.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/netconf.h>

#include <tovix/ipv6_anycast.h>

#include "addrconf_internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                       loff_t *ppos);
extern "C" int addrconf_sysctl_disable(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                       loff_t *ppos);
extern "C" int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp,
                                         loff_t *ppos);

namespace {

// The RTNL is taken with a try-lock from these handlers; a busy one makes
// the write come again with nothing stored.
int restart_syscall()
{
    set_tsk_thread_flag(current, TIF_SIGPENDING);
    return -ERESTARTNOINTR;
}

bool changed_on_off(int a, int b) { return !a != !b; }

const struct in6_addr router_groups[] = {
    {{{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}, // link-local all routers
    {{{0xff, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}, // interface-local
    {{{0xff, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}}, // site-local
};

// A device starts or stops forwarding: router groups, the subnet-router
// anycast addresses of its settled addresses, and one netconf message.
void dev_forward_change(struct inet6_dev *idev)
{
    if (!idev)
        return;
    struct net_device *dev = idev->dev;
    bool on = idev->cnf.forwarding != 0;
    if (on)
        dev_disable_lro(dev);
    if (dev->flags & IFF_MULTICAST) {
        for (const struct in6_addr &g : router_groups) {
            if (on)
                ipv6_dev_mc_inc(dev, &g);
            else
                ipv6_dev_mc_dec(dev, &g);
        }
    }
    // The RTNL keeps the list still; the joins take the record's lock.
    struct inet6_ifaddr *ifa;
    list_for_each_entry(ifa, &idev->addr_list, if_list) {
        if (ifa->flags & IFA_F_TENTATIVE)
            continue;
        if (on)
            addrconf_join_anycast(ifa);
        else
            addrconf_leave_anycast(ifa);
    }
    inet6_netconf_notify_devconf(dev_net(dev), NETCONFA_FORWARDING, dev->ifindex, &idev->cnf);
}

// "all" written: every device of the namespace with a record takes the
// value of setting `member`, and `change` runs for those that turned on
// or off.  The RTNL keeps the device list still (the changes may sleep).
void for_each_device_setting(struct net *net, s32 ipv6_devconf::*member, int newf,
                             void (*change)(struct inet6_dev *idev))
{
    struct net_device *dev;
    list_for_each_entry(dev, &net->dev_base_head, dev_list) {
        struct inet6_dev *idev = __in6_dev_get(dev);
        if (!idev)
            continue;
        bool changed = changed_on_off(idev->cnf.*member, newf);
        idev->cnf.*member = newf;
        if (changed)
            change(idev);
    }
}

int addrconf_fixup_forwarding(struct ctl_table *table, int *p, int newf)
{
    auto *net = static_cast<struct net *>(table->extra2);
    if (!rtnl_trylock())
        return restart_syscall();
    int old = *p;
    *p = newf;
    if (p == &net->ipv6.devconf_dflt->forwarding) {
        if (changed_on_off(old, newf))
            inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_DEFAULT,
                                         net->ipv6.devconf_dflt);
        rtnl_unlock();
        return 0;
    }
    if (p == &net->ipv6.devconf_all->forwarding) {
        net->ipv6.devconf_dflt->forwarding = newf;
        for_each_device_setting(net, &ipv6_devconf::forwarding, newf, dev_forward_change);
        if (changed_on_off(old, newf))
            inet6_netconf_notify_devconf(net, NETCONFA_FORWARDING, NETCONFA_IFINDEX_ALL, net->ipv6.devconf_all);
    } else if (changed_on_off(old, newf)) {
        dev_forward_change(static_cast<struct inet6_dev *>(table->extra1));
    }
    rtnl_unlock();
    // A router learns no default routers.
    if (newf)
        rt6_purge_dflt_routers(net);
    return 1;
}

void dev_disable_change(struct inet6_dev *idev)
{
    if (!idev || !idev->dev)
        return;
    struct netdev_notifier_info info = {.dev = idev->dev};
    addrconf_notify(nullptr, idev->cnf.disable_ipv6 ? NETDEV_EVT_DOWN : NETDEV_EVT_UP, &info);
}

int addrconf_disable_ipv6(struct ctl_table *table, int *p, int newf)
{
    auto *net = static_cast<struct net *>(table->extra2);
    if (!rtnl_trylock())
        return restart_syscall();
    if (p == &net->ipv6.devconf_dflt->disable_ipv6) {
        *p = newf;
        rtnl_unlock();
        return 0;
    }
    int old = *p;
    *p = newf;
    if (p == &net->ipv6.devconf_all->disable_ipv6) {
        net->ipv6.devconf_dflt->disable_ipv6 = newf;
        for_each_device_setting(net, &ipv6_devconf::disable_ipv6, newf, dev_disable_change);
    } else if (changed_on_off(old, newf)) {
        dev_disable_change(static_cast<struct inet6_dev *>(table->extra1));
    }
    rtnl_unlock();
    return 0;
}

// The written value is parsed into a copy; `apply` stores it with its
// side effects.  A non-zero result (the restart code, or forwarding's 1)
// puts the file position back.
int parse_then_apply(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
                     int (*apply)(struct ctl_table *table, int *p, int newf))
{
    int *valp = static_cast<int *>(ctl->data);
    int val = *valp;
    loff_t pos = *ppos;
    struct ctl_table lctl = *ctl;
    lctl.data = &val;
    int ret = proc_dointvec(&lctl, write, buffer, lenp, ppos);
    if (write && ret == 0)
        ret = apply(ctl, valp, val);
    if (ret)
        *ppos = pos;
    return ret;
}

// The index a netconf message names a copy by.
int devconf_netconf_index(struct ctl_table *ctl, int *valp, int *dflt_member, int *all_member)
{
    if (valp == dflt_member)
        return NETCONFA_IFINDEX_DEFAULT;
    if (valp == all_member)
        return NETCONFA_IFINDEX_ALL;
    return static_cast<struct inet6_dev *>(ctl->extra1)->dev->ifindex;
}

enum class conf_handler { integer, ro, forward, proxy_ndp, disable, seconds, ms };

struct devconf_entry {
    const char *name;
    size_t offset;
    conf_handler h;
};

#define DEVCONF_ENTRY(name, member, h) {name, __builtin_offsetof(struct ipv6_devconf, member), conf_handler::h}

// The member order of `ipv6_devconf`, which is the directory's order.
constexpr devconf_entry addrconf_sysctl[] = {
    DEVCONF_ENTRY("forwarding", forwarding, forward),
    DEVCONF_ENTRY("hop_limit", hop_limit, integer),
    DEVCONF_ENTRY("mtu", mtu6, integer),
    DEVCONF_ENTRY("accept_ra", accept_ra, integer),
    DEVCONF_ENTRY("accept_redirects", accept_redirects, integer),
    DEVCONF_ENTRY("autoconf", autoconf, integer),
    DEVCONF_ENTRY("dad_transmits", dad_transmits, integer),
    DEVCONF_ENTRY("router_solicitations", rtr_solicits, integer),
    DEVCONF_ENTRY("router_solicitation_interval", rtr_solicit_interval, seconds),
    DEVCONF_ENTRY("router_solicitation_delay", rtr_solicit_delay, seconds),
    DEVCONF_ENTRY("force_mld_version", force_mld_version, integer),
    DEVCONF_ENTRY("mldv1_unsolicited_report_interval", mldv1_unsolicited_report_interval, ms),
    DEVCONF_ENTRY("mldv2_unsolicited_report_interval", mldv2_unsolicited_report_interval, ms),
    DEVCONF_ENTRY("use_tempaddr", use_tempaddr, integer),
    DEVCONF_ENTRY("temp_valid_lft", temp_valid_lft, integer),
    DEVCONF_ENTRY("temp_prefered_lft", temp_prefered_lft, integer),
    DEVCONF_ENTRY("regen_max_retry", regen_max_retry, integer),
    DEVCONF_ENTRY("max_desync_factor", max_desync_factor, integer),
    DEVCONF_ENTRY("max_addresses", max_addresses, integer),
    DEVCONF_ENTRY("accept_ra_defrtr", accept_ra_defrtr, integer),
    DEVCONF_ENTRY("accept_ra_pinfo", accept_ra_pinfo, integer),
    DEVCONF_ENTRY("accept_ra_rtr_pref", accept_ra_rtr_pref, integer),
    DEVCONF_ENTRY("router_probe_interval", rtr_probe_interval, seconds),
    DEVCONF_ENTRY("accept_ra_rt_info_max_plen", accept_ra_rt_info_max_plen, integer),
    DEVCONF_ENTRY("proxy_ndp", proxy_ndp, proxy_ndp),
    DEVCONF_ENTRY("accept_source_route", accept_source_route, integer),
    DEVCONF_ENTRY("optimistic_dad", optimistic_dad, integer),
    DEVCONF_ENTRY("mc_forwarding", mc_forwarding, ro),
    DEVCONF_ENTRY("disable_ipv6", disable_ipv6, disable),
    DEVCONF_ENTRY("accept_dad", accept_dad, integer),
    DEVCONF_ENTRY("force_tllao", force_tllao, integer),
    DEVCONF_ENTRY("ndisc_notify", ndisc_notify, integer),
    DEVCONF_ENTRY("suppress_frag_ndisc", suppress_frag_ndisc, integer),
};
constexpr size_t ADDRCONF_SYSCTL_ENTRIES = sizeof(addrconf_sysctl) / sizeof(addrconf_sysctl[0]);
static_assert(ADDRCONF_SYSCTL_ENTRIES == 33);

#undef DEVCONF_ENTRY

proc_handler *devconf_handler(conf_handler h)
{
    switch (h) {
    case conf_handler::forward:
        return addrconf_sysctl_forward;
    case conf_handler::proxy_ndp:
        return addrconf_sysctl_proxy_ndp;
    case conf_handler::disable:
        return addrconf_sysctl_disable;
    case conf_handler::seconds:
        return proc_dointvec_jiffies;
    case conf_handler::ms:
        return proc_dointvec_ms_jiffies;
    default:
        return proc_dointvec;
    }
}

// One registered directory: its entries (terminated) and its path.
struct addrconf_sysctl_table {
    struct ctl_table addrconf_vars[ADDRCONF_SYSCTL_ENTRIES + 1];
    char path[31]; // "net/ipv6/conf/" and a name of up to 15 characters
};

// ---- the deprecated neighbour time names

DEFINE_SPINLOCK(ndisc_warn_lock);
char ndisc_warncomm[TASK_COMM_LEN];
int ndisc_warned;

void ndisc_warn_deprecated_sysctl(struct ctl_table *ctl, const char *func, const char *dev_name)
{
    char comm[TASK_COMM_LEN];
    memcpy(comm, current->comm, sizeof(comm));
    comm[TASK_COMM_LEN - 1] = '\0';
    spin_lock(&ndisc_warn_lock);
    bool warn = ndisc_warned < 5 && strcmp(ndisc_warncomm, comm) != 0;
    if (warn) {
        memcpy(ndisc_warncomm, comm, sizeof(comm));
        ndisc_warned++;
    }
    spin_unlock(&ndisc_warn_lock);
    if (warn)
        pr_warn("ICMPv6: process `%s' is using deprecated sysctl (%s) net.ipv6.neigh.%s.%s - use "
                "net.ipv6.neigh.%s.%s_ms instead\n",
                comm, func, dev_name, ctl->procname, dev_name, ctl->procname);
}

} // namespace

extern "C" {

int addrconf_sysctl_forward(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return parse_then_apply(ctl, write, buffer, lenp, ppos, addrconf_fixup_forwarding);
}

int addrconf_sysctl_disable(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    return parse_then_apply(ctl, write, buffer, lenp, ppos, addrconf_disable_ipv6);
}

int addrconf_sysctl_proxy_ndp(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    int *valp = static_cast<int *>(ctl->data);
    int old = *valp;
    int ret = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (write && *valp != old) {
        auto *net = static_cast<struct net *>(ctl->extra2);
        if (!rtnl_trylock())
            return restart_syscall();
        int ifindex = devconf_netconf_index(ctl, valp, &net->ipv6.devconf_dflt->proxy_ndp,
                                            &net->ipv6.devconf_all->proxy_ndp);
        struct ipv6_devconf *cnf = ifindex == NETCONFA_IFINDEX_DEFAULT ? net->ipv6.devconf_dflt
                                   : ifindex == NETCONFA_IFINDEX_ALL
                                       ? net->ipv6.devconf_all
                                       : &static_cast<struct inet6_dev *>(ctl->extra1)->cnf;
        inet6_netconf_notify_devconf(net, NETCONFA_PROXY_NEIGH, ifindex, cnf);
        rtnl_unlock();
    }
    return ret;
}

int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    auto *dev = static_cast<struct net_device *>(ctl->extra1);
    const char *name = ctl->procname;
    bool old_name = !strcmp(name, "retrans_time") || !strcmp(name, "base_reachable_time");
    if (old_name)
        ndisc_warn_deprecated_sysctl(ctl, "syscall", dev ? dev->name : "default");

    int ret;
    if (!strcmp(name, "retrans_time"))
        ret = neigh_proc_dointvec(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(name, "base_reachable_time"))
        ret = neigh_proc_dointvec_jiffies(ctl, write, buffer, lenp, ppos);
    else if (!strcmp(name, "retrans_time_ms") || !strcmp(name, "base_reachable_time_ms"))
        ret = neigh_proc_dointvec_ms_jiffies(ctl, write, buffer, lenp, ppos);
    else
        ret = -1;

    if (write && ret == 0 && dev) {
        struct inet6_dev *idev = in6_dev_get(dev);
        if (idev) {
            if (ctl->data == &NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME))
                idev->nd_parms->reachable_time =
                    (int)neigh_rand_reach_time((unsigned long)NEIGH_VAR(idev->nd_parms, BASE_REACHABLE_TIME));
            idev->tstamp = jiffies;
            inet6_ifinfo_notify(RTM_NEWLINK, idev);
            in6_dev_put(idev);
        }
    }
    return ret;
}

int __addrconf_sysctl_register(struct net *net, const char *dev_name, struct inet6_dev *idev,
                               struct ipv6_devconf *p)
{
    auto *t = static_cast<struct addrconf_sysctl_table *>(kzalloc(sizeof(struct addrconf_sysctl_table), GFP_KERNEL_CTX));
    if (!t)
        return -ENOBUFS;
    for (size_t i = 0; i < ADDRCONF_SYSCTL_ENTRIES; i++) {
        const devconf_entry &e = addrconf_sysctl[i];
        struct ctl_table &c = t->addrconf_vars[i];
        c.procname = e.name;
        c.data = reinterpret_cast<char *>(p) + e.offset;
        c.maxlen = sizeof(int);
        c.mode = e.h == conf_handler::ro ? 0444 : 0644;
        c.proc_handler = devconf_handler(e.h);
        c.extra1 = idev;
        c.extra2 = net;
    }
    snprintf(t->path, sizeof(t->path), "net/ipv6/conf/%s", dev_name);
    struct ctl_table_header *hdr = register_net_sysctl(net, t->path, t->addrconf_vars);
    if (!hdr) {
        kfree(t);
        return -ENOBUFS;
    }
    p->sysctl = hdr;
    return 0;
}

void __addrconf_sysctl_unregister(struct ipv6_devconf *p)
{
    if (!p)
        return;
    struct ctl_table_header *hdr = p->sysctl;
    if (!hdr)
        return;
    p->sysctl = nullptr;
    struct ctl_table *tbl = hdr->ctl_table_arg;
    unregister_net_sysctl_table(hdr);
    // The entries are the record's first member.
    kfree(reinterpret_cast<struct addrconf_sysctl_table *>(tbl));
}

void addrconf_sysctl_register(struct inet6_dev *idev)
{
    neigh_sysctl_register(idev->dev, idev->nd_parms, ndisc_ifinfo_sysctl_change);
    __addrconf_sysctl_register(dev_net(idev->dev), idev->dev->name, idev, &idev->cnf);
}

void addrconf_sysctl_unregister(struct inet6_dev *idev)
{
    __addrconf_sysctl_unregister(&idev->cnf);
    neigh_sysctl_unregister(idev->nd_parms);
}

} // extern "C"
