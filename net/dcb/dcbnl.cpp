// DCB requests over route Netlink (RTM_GETDCB, RTM_SETDCB): parsing, the
// calls into the device's `dcbnl_ops`, the replies, the IEEE and CEE
// notifications to RTNLGRP_DCB, and the system-wide application priority
// table drivers may keep their entries in.
//
// Requests run under the RTNL.  The table is guarded by `dcb_lock`, held
// while the fill functions encode it (and ask the driver its DCBX mode)
// and never across the notifier chain.
#include <initializer_list>

#include <tovix/capability.h>
#include <tovix/dcbnl.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/socket.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- Policies.

constexpr int IFNAMSIZ_LIMIT = 15;

template <size_t N> struct policy_table {
    struct nla_policy p[N];
};

constexpr policy_table<DCB_ATTR_MAX + 1> make_rtnl_policy()
{
    policy_table<DCB_ATTR_MAX + 1> t{};
    t.p[DCB_ATTR_IFNAME] = {NLA_NUL_STRING, IFNAMSIZ_LIMIT};
    for (int a : {DCB_ATTR_STATE, DCB_ATTR_PFC_STATE, DCB_ATTR_SET_ALL, DCB_ATTR_DCBX})
        t.p[a] = {NLA_U8, 0};
    for (int a : {DCB_ATTR_PFC_CFG, DCB_ATTR_PG_CFG, DCB_ATTR_CAP, DCB_ATTR_BCN, DCB_ATTR_APP, DCB_ATTR_IEEE,
                  DCB_ATTR_FEATCFG})
        t.p[a] = {NLA_NESTED, 0};
    t.p[DCB_ATTR_PERM_HWADDR] = {NLA_FLAG, 0};
    return t;
}

constexpr policy_table<DCB_PG_ATTR_MAX + 1> make_pg_policy()
{
    policy_table<DCB_PG_ATTR_MAX + 1> t{};
    for (int a = DCB_PG_ATTR_TC_0; a <= DCB_PG_ATTR_TC_ALL; a++)
        t.p[a] = {NLA_NESTED, 0};
    for (int a = DCB_PG_ATTR_BW_ID_0; a <= DCB_PG_ATTR_BW_ID_7; a++)
        t.p[a] = {NLA_U8, 0};
    t.p[DCB_PG_ATTR_BW_ID_ALL] = {NLA_FLAG, 0};
    return t;
}

// A nest of u8 values first..last and a flag asking for all of them.
template <int MAX> constexpr policy_table<MAX + 1> make_u8_policy(int first, int last, int all)
{
    policy_table<MAX + 1> t{};
    for (int a = first; a <= last; a++)
        t.p[a] = {NLA_U8, 0};
    t.p[all] = {NLA_FLAG, 0};
    return t;
}

constexpr policy_table<DCB_BCN_ATTR_MAX + 1> make_bcn_policy()
{
    policy_table<DCB_BCN_ATTR_MAX + 1> t = make_u8_policy<DCB_BCN_ATTR_MAX>(DCB_BCN_ATTR_RP_0, DCB_BCN_ATTR_RP_7,
                                                                           DCB_BCN_ATTR_RP_ALL);
    for (int a = DCB_BCN_ATTR_BCNA_0; a <= DCB_BCN_ATTR_RI; a++)
        t.p[a] = {NLA_U32, 0};
    t.p[DCB_BCN_ATTR_ALL] = {NLA_FLAG, 0};
    return t;
}

constexpr policy_table<DCB_APP_ATTR_MAX + 1> make_app_policy()
{
    policy_table<DCB_APP_ATTR_MAX + 1> t{};
    t.p[DCB_APP_ATTR_IDTYPE] = {NLA_U8, 0};
    t.p[DCB_APP_ATTR_ID] = {NLA_U16, 0};
    t.p[DCB_APP_ATTR_PRIORITY] = {NLA_U8, 0};
    return t;
}

constexpr policy_table<DCB_ATTR_IEEE_MAX + 1> make_ieee_policy()
{
    policy_table<DCB_ATTR_IEEE_MAX + 1> t{};
    t.p[DCB_ATTR_IEEE_ETS] = {NLA_UNSPEC, sizeof(struct ieee_ets)};
    t.p[DCB_ATTR_IEEE_PFC] = {NLA_UNSPEC, sizeof(struct ieee_pfc)};
    t.p[DCB_ATTR_IEEE_APP_TABLE] = {NLA_NESTED, 0};
    t.p[DCB_ATTR_IEEE_MAXRATE] = {NLA_UNSPEC, sizeof(struct ieee_maxrate)};
    return t;
}

constexpr auto dcbnl_rtnl_policy = make_rtnl_policy();
constexpr auto dcbnl_pg_nest = make_pg_policy();
constexpr auto dcbnl_tc_param_nest = make_u8_policy<DCB_TC_ATTR_PARAM_MAX>(
    DCB_TC_ATTR_PARAM_PGID, DCB_TC_ATTR_PARAM_BW_PCT, DCB_TC_ATTR_PARAM_ALL);
constexpr auto dcbnl_pfc_up_nest =
    make_u8_policy<DCB_PFC_UP_ATTR_MAX>(DCB_PFC_UP_ATTR_0, DCB_PFC_UP_ATTR_7, DCB_PFC_UP_ATTR_ALL);
constexpr auto dcbnl_cap_nest = make_u8_policy<DCB_CAP_ATTR_MAX>(DCB_CAP_ATTR_PG, DCB_CAP_ATTR_DCBX, DCB_CAP_ATTR_ALL);
constexpr auto dcbnl_numtcs_nest =
    make_u8_policy<DCB_NUMTCS_ATTR_MAX>(DCB_NUMTCS_ATTR_PG, DCB_NUMTCS_ATTR_PFC, DCB_NUMTCS_ATTR_ALL);
constexpr auto dcbnl_bcn_nest = make_bcn_policy();
constexpr auto dcbnl_app_nest = make_app_policy();
constexpr auto dcbnl_ieee_policy = make_ieee_policy();
constexpr auto dcbnl_featcfg_nest =
    make_u8_policy<DCB_FEATCFG_ATTR_MAX>(DCB_FEATCFG_ATTR_PG, DCB_FEATCFG_ATTR_APP, DCB_FEATCFG_ATTR_ALL);

// ---- The application table.

DEFINE_SPINLOCK(dcb_lock);
LIST_HEAD(dcb_app_list);
ATOMIC_NOTIFIER_HEAD(dcbevent_notif_chain);

// Under dcb_lock.  A non-zero `prio` must match too.
struct dcb_app_type *dcb_app_lookup(const struct dcb_app *app, int ifindex, u8 prio)
{
    struct dcb_app_type *itr;
    list_for_each_entry(itr, &dcb_app_list, list) {
        if (itr->app.selector == app->selector && itr->app.protocol == app->protocol && itr->ifindex == ifindex &&
            (!prio || itr->app.priority == prio))
            return itr;
    }
    return nullptr;
}

// Under dcb_lock: the entry of exactly this priority (0 included), as
// the IEEE form keeps several priorities per application.
struct dcb_app_type *dcb_app_lookup_exact(const struct dcb_app *app, int ifindex)
{
    struct dcb_app_type *itr;
    list_for_each_entry(itr, &dcb_app_list, list) {
        if (itr->app.selector == app->selector && itr->app.protocol == app->protocol && itr->ifindex == ifindex &&
            itr->app.priority == app->priority)
            return itr;
    }
    return nullptr;
}

// Under dcb_lock: atomic allocation.
int dcb_app_add(const struct dcb_app *app, int ifindex)
{
    auto *entry = static_cast<struct dcb_app_type *>(kmalloc(sizeof(struct dcb_app_type), GFP_ATOMIC_CTX));
    if (!entry)
        return -ENOMEM;
    entry->app = *app;
    entry->ifindex = ifindex;
    entry->dcbx = 0;
    list_add(&entry->list, &dcb_app_list);
    return 0;
}

void dcb_app_notify(struct net_device *dev, const struct dcb_app *app, u8 dcbx)
{
    struct dcb_app_type event = {};
    event.ifindex = dev->ifindex;
    event.app = *app;
    event.dcbx = dcbx;
    INIT_LIST_HEAD(&event.list);
    call_dcbevent_notifiers(DCB_APP_EVENT, &event);
}

u8 dev_dcbx(struct net_device *dev) { return dev->dcbnl_ops->getdcbx ? dev->dcbnl_ops->getdcbx(dev) : 0; }

// ---- Replies.

struct sk_buff *dcbnl_newmsg(int type, u8 cmd, u32 port, u32 seq, u32 flags, struct nlmsghdr **nlhp)
{
    struct sk_buff *skb = nlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    struct nlmsghdr *nlh = nlmsg_put(skb, port, seq, type, sizeof(struct dcbmsg), (int)flags);
    if (!nlh) {
        nlmsg_free(skb);
        return nullptr;
    }
    auto *dcb = static_cast<struct dcbmsg *>(nlmsg_data(nlh));
    dcb->dcb_family = AF_UNSPEC;
    dcb->cmd = cmd;
    dcb->dcb_pad = 0;
    if (nlhp)
        *nlhp = nlh;
    return skb;
}

// A nest of one u8 per index first..last of the request's nest `req`
// (all of them when its ALL flag is set).  `get` gives 0 and the value,
// or a failure that `on_fail` handles.
enum class on_fail { skip, give_result, give_einval };

template <typename Get>
int put_u8_nest(struct sk_buff *skb, const struct nlattr *req, int nest_type, int max, const struct nla_policy *pol,
                int all_attr, int first, int last, on_fail fail, Get get)
{
    struct nlattr *data[32];
    BUG_ON(max >= 32);
    int ret = nla_parse_nested(data, max, req, pol);
    if (ret)
        return ret;
    struct nlattr *nest = nla_nest_start(skb, nest_type);
    if (!nest)
        return -EMSGSIZE;
    bool all = data[all_attr] != nullptr;
    for (int i = first; i <= last; i++) {
        if (!all && !data[i])
            continue;
        u8 value = 0;
        int r = get(i, &value);
        if (r) {
            if (fail == on_fail::skip)
                continue;
            nla_nest_cancel(skb, nest);
            return fail == on_fail::give_result ? r : -EINVAL;
        }
        if (nla_put_u8(skb, i, value)) {
            nla_nest_cancel(skb, nest);
            return -EMSGSIZE;
        }
    }
    nla_nest_end(skb, nest);
    return 0;
}

// Calls `set` for each u8 index first..last present in `req`; the first
// non-zero result stops and is returned.
template <typename Set>
int set_u8_nest(const struct nlattr *req, int max, const struct nla_policy *pol, int first, int last, Set set)
{
    struct nlattr *data[32];
    BUG_ON(max >= 32);
    int ret = nla_parse_nested(data, max, req, pol);
    if (ret)
        return ret;
    for (int i = first; i <= last; i++) {
        if (!data[i])
            continue;
        int r = set(i, nla_get_u8(data[i]));
        if (r)
            return r;
    }
    return 0;
}

using dcb_handler = int (*)(struct net_device *, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb);

const struct dcbnl_rtnl_ops &ops_of(struct net_device *dev) { return *dev->dcbnl_ops; }

// ---- CEE state, PFC state, DCBX, DCB on or off.

// A u8 the driver reports, as attribute ATTR.
template <u8 (*dcbnl_rtnl_ops::*GET)(struct net_device *), int ATTR>
int get_u8_value(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
    auto op = ops_of(dev).*GET;
    if (!op)
        return -EOPNOTSUPP;
    return nla_put_u8(skb, ATTR, op(dev));
}

// The request's u8 attribute ATTR given to the driver; the reply carries
// the driver's answer.
template <u8 (*dcbnl_rtnl_ops::*SET)(struct net_device *, u8), int ATTR>
int set_u8_value(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[ATTR])
        return -EINVAL;
    auto op = ops_of(dev).*SET;
    if (!op)
        return -EOPNOTSUPP;
    return nla_put_u8(skb, ATTR, op(dev, nla_get_u8(tb[ATTR])));
}

constexpr dcb_handler dcbnl_getstate = get_u8_value<&dcbnl_rtnl_ops::getstate, DCB_ATTR_STATE>;
constexpr dcb_handler dcbnl_setstate = set_u8_value<&dcbnl_rtnl_ops::setstate, DCB_ATTR_STATE>;
constexpr dcb_handler dcbnl_getpfcstate = get_u8_value<&dcbnl_rtnl_ops::getpfcstate, DCB_ATTR_PFC_STATE>;
constexpr dcb_handler dcbnl_getdcbx = get_u8_value<&dcbnl_rtnl_ops::getdcbx, DCB_ATTR_DCBX>;
constexpr dcb_handler dcbnl_setdcbx = set_u8_value<&dcbnl_rtnl_ops::setdcbx, DCB_ATTR_DCBX>;

// The driver gives no answer here: the reply's value is 0.
int dcbnl_setpfcstate(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_STATE])
        return -EINVAL;
    if (!ops_of(dev).setpfcstate)
        return -EOPNOTSUPP;
    ops_of(dev).setpfcstate(dev, nla_get_u8(tb[DCB_ATTR_PFC_STATE]));
    return nla_put_u8(skb, DCB_ATTR_PFC_STATE, 0);
}

int dcbnl_setall(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_SET_ALL])
        return -EINVAL;
    if (!ops_of(dev).setall)
        return -EOPNOTSUPP;
    int ret = nla_put_u8(skb, DCB_ATTR_SET_ALL, ops_of(dev).setall(dev));
    dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SET_ALL, seq, 0);
    return ret;
}

int dcbnl_getperm_hwaddr(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
    if (!ops_of(dev).getpermhwaddr)
        return -EOPNOTSUPP;
    u8 perm_addr[32] = {};
    ops_of(dev).getpermhwaddr(dev, perm_addr);
    return nla_put(skb, DCB_ATTR_PERM_HWADDR, sizeof(perm_addr), perm_addr);
}

// ---- PFC, capabilities, numbers of classes, features, congestion
// notification.

int dcbnl_getpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_CFG])
        return -EINVAL;
    if (!ops_of(dev).getpfccfg)
        return -EOPNOTSUPP;
    return put_u8_nest(skb, tb[DCB_ATTR_PFC_CFG], DCB_ATTR_PFC_CFG, DCB_PFC_UP_ATTR_MAX, dcbnl_pfc_up_nest.p,
                       DCB_PFC_UP_ATTR_ALL, DCB_PFC_UP_ATTR_0, DCB_PFC_UP_ATTR_7, on_fail::skip, [&](int i, u8 *v) {
                           ops_of(dev).getpfccfg(dev, i - DCB_PFC_UP_ATTR_0, v);
                           return 0;
                       });
}

int dcbnl_setpfccfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_PFC_CFG])
        return -EINVAL;
    if (!ops_of(dev).setpfccfg)
        return -EOPNOTSUPP;
    int ret = set_u8_nest(tb[DCB_ATTR_PFC_CFG], DCB_PFC_UP_ATTR_MAX, dcbnl_pfc_up_nest.p, DCB_PFC_UP_ATTR_0,
                          DCB_PFC_UP_ATTR_7, [&](int i, u8 v) {
                              ops_of(dev).setpfccfg(dev, i - DCB_PFC_UP_ATTR_0, v);
                              return 0;
                          });
    if (ret)
        return ret;
    return nla_put_u8(skb, DCB_ATTR_PFC_CFG, 0);
}

int dcbnl_getcap(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_CAP])
        return -EINVAL;
    if (!ops_of(dev).getcap)
        return -EOPNOTSUPP;
    return put_u8_nest(skb, tb[DCB_ATTR_CAP], DCB_ATTR_CAP, DCB_CAP_ATTR_MAX, dcbnl_cap_nest.p, DCB_CAP_ATTR_ALL,
                       DCB_CAP_ATTR_PG, DCB_CAP_ATTR_DCBX, on_fail::skip,
                       [&](int i, u8 *v) { return (int)ops_of(dev).getcap(dev, i, v); });
}

int dcbnl_getnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_NUMTCS])
        return -EINVAL;
    if (!ops_of(dev).getnumtcs)
        return -EOPNOTSUPP;
    return put_u8_nest(skb, tb[DCB_ATTR_NUMTCS], DCB_ATTR_NUMTCS, DCB_NUMTCS_ATTR_MAX, dcbnl_numtcs_nest.p,
                       DCB_NUMTCS_ATTR_ALL, DCB_NUMTCS_ATTR_PG, DCB_NUMTCS_ATTR_PFC, on_fail::give_einval,
                       [&](int i, u8 *v) { return ops_of(dev).getnumtcs(dev, i, v); });
}

int dcbnl_setnumtcs(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_NUMTCS])
        return -EINVAL;
    if (!ops_of(dev).setnumtcs)
        return -EOPNOTSUPP;
    int ret = set_u8_nest(tb[DCB_ATTR_NUMTCS], DCB_NUMTCS_ATTR_MAX, dcbnl_numtcs_nest.p, DCB_NUMTCS_ATTR_PG,
                          DCB_NUMTCS_ATTR_PFC,
                          [&](int i, u8 v) { return ops_of(dev).setnumtcs(dev, i, v) ? -EINVAL : 0; });
    if (ret)
        return ret;
    return nla_put_u8(skb, DCB_ATTR_NUMTCS, 0);
}

int dcbnl_getfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_FEATCFG])
        return -EINVAL;
    if (!ops_of(dev).getfeatcfg)
        return -EOPNOTSUPP;
    return put_u8_nest(skb, tb[DCB_ATTR_FEATCFG], DCB_ATTR_FEATCFG, DCB_FEATCFG_ATTR_MAX, dcbnl_featcfg_nest.p,
                       DCB_FEATCFG_ATTR_ALL, DCB_FEATCFG_ATTR_PG, DCB_FEATCFG_ATTR_APP, on_fail::give_result,
                       [&](int i, u8 *v) { return (int)ops_of(dev).getfeatcfg(dev, i, v); });
}

int dcbnl_setfeatcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_FEATCFG])
        return -EINVAL;
    if (!ops_of(dev).setfeatcfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_FEATCFG_ATTR_MAX + 1];
    int ret = nla_parse_nested(data, DCB_FEATCFG_ATTR_MAX, tb[DCB_ATTR_FEATCFG], dcbnl_featcfg_nest.p);
    if (ret)
        return ret;
    // The driver's first failure is the reply's value.
    for (int i = DCB_FEATCFG_ATTR_PG; i <= DCB_FEATCFG_ATTR_APP && !ret; i++)
        if (data[i])
            ret = ops_of(dev).setfeatcfg(dev, i, nla_get_u8(data[i]));
    return nla_put_u8(skb, DCB_ATTR_FEATCFG, (u8)ret);
}

int dcbnl_bcn_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_BCN])
        return -EINVAL;
    if (!ops_of(dev).getbcnrp || !ops_of(dev).getbcncfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
    int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest.p);
    if (ret)
        return ret;
    struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_BCN);
    if (!nest)
        return -EMSGSIZE;
    bool all = data[DCB_BCN_ATTR_ALL] != nullptr;
    bool all_rp = all || data[DCB_BCN_ATTR_RP_ALL];
    for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++) {
        if (!all_rp && !data[i])
            continue;
        u8 v = 0;
        ops_of(dev).getbcnrp(dev, i - DCB_BCN_ATTR_RP_0, &v);
        if (nla_put_u8(skb, i, v))
            goto fail;
    }
    for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++) {
        if (!all && !data[i])
            continue;
        u32 v = 0;
        ops_of(dev).getbcncfg(dev, i, &v);
        if (nla_put_u32(skb, i, v))
            goto fail;
    }
    nla_nest_end(skb, nest);
    return 0;
fail:
    nla_nest_cancel(skb, nest);
    return -EMSGSIZE;
}

int dcbnl_bcn_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_BCN])
        return -EINVAL;
    if (!ops_of(dev).setbcnrp || !ops_of(dev).setbcncfg)
        return -EOPNOTSUPP;
    struct nlattr *data[DCB_BCN_ATTR_MAX + 1];
    int ret = nla_parse_nested(data, DCB_BCN_ATTR_MAX, tb[DCB_ATTR_BCN], dcbnl_bcn_nest.p);
    if (ret)
        return ret;
    for (int i = DCB_BCN_ATTR_RP_0; i <= DCB_BCN_ATTR_RP_7; i++)
        if (data[i])
            ops_of(dev).setbcnrp(dev, i - DCB_BCN_ATTR_RP_0, nla_get_u8(data[i]));
    for (int i = DCB_BCN_ATTR_BCNA_0; i <= DCB_BCN_ATTR_RI; i++)
        if (data[i])
            ops_of(dev).setbcncfg(dev, i, nla_get_u32(data[i]));
    return nla_put_u8(skb, DCB_ATTR_BCN, 0);
}

// ---- Priority groups.

using pg_tc_getter = void (*)(struct net_device *, int, u8 *, u8 *, u8 *, u8 *);
using pg_bw_getter = void (*)(struct net_device *, int, u8 *);

// Class `i` (a DCB_PG_ATTR_TC_n) as a nest of its parameters: those
// `param_tb` names, or all of them when it is null or has the ALL flag.
// Parameters the driver leaves are 255.
int put_pg_class(struct sk_buff *skb, struct net_device *dev, pg_tc_getter get_tc, int i, struct nlattr **param_tb)
{
    struct nlattr *param_nest = nla_nest_start(skb, i);
    if (!param_nest)
        return -EMSGSIZE;
    u8 prio = DCB_ATTR_VALUE_UNDEFINED, pgid = DCB_ATTR_VALUE_UNDEFINED;
    u8 tc_pct = DCB_ATTR_VALUE_UNDEFINED, up_map = DCB_ATTR_VALUE_UNDEFINED;
    get_tc(dev, i - DCB_PG_ATTR_TC_0, &prio, &pgid, &tc_pct, &up_map);
    bool all = !param_tb || param_tb[DCB_TC_ATTR_PARAM_ALL];
    const struct {
        int attr;
        u8 value;
    } params[] = {{DCB_TC_ATTR_PARAM_PGID, pgid},
                  {DCB_TC_ATTR_PARAM_UP_MAPPING, up_map},
                  {DCB_TC_ATTR_PARAM_STRICT_PRIO, prio},
                  {DCB_TC_ATTR_PARAM_BW_PCT, tc_pct}};
    for (auto &p : params)
        if ((all || param_tb[p.attr]) && nla_put_u8(skb, p.attr, p.value))
            return -EMSGSIZE;
    nla_nest_end(skb, param_nest);
    return 0;
}

// Bandwidth group `i` (a DCB_PG_ATTR_BW_ID_n), 255 when the driver
// leaves it.
int put_pg_bw(struct sk_buff *skb, struct net_device *dev, pg_bw_getter get_bw, int i)
{
    u8 tc_pct = DCB_ATTR_VALUE_UNDEFINED;
    get_bw(dev, i - DCB_PG_ATTR_BW_ID_0, &tc_pct);
    return nla_put_u8(skb, i, tc_pct) ? -EMSGSIZE : 0;
}

int __dcbnl_pg_getcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb, int dir)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    if (!tb[DCB_ATTR_PG_CFG])
        return -EINVAL;
    if (!o.getpgtccfgtx || !o.getpgtccfgrx || !o.getpgbwgcfgtx || !o.getpgbwgcfgrx)
        return -EOPNOTSUPP;
    auto get_tc = dir ? o.getpgtccfgrx : o.getpgtccfgtx;
    auto get_bw = dir ? o.getpgbwgcfgrx : o.getpgbwgcfgtx;
    struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
    int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest.p);
    if (ret)
        return ret;
    struct nlattr *pg_nest = nla_nest_start(skb, DCB_ATTR_PG_CFG);
    if (!pg_nest)
        return -EMSGSIZE;
    bool getall = pg_tb[DCB_PG_ATTR_TC_ALL] != nullptr;
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
        if (!getall && !pg_tb[i])
            continue;
        struct nlattr *data = getall ? pg_tb[DCB_PG_ATTR_TC_ALL] : pg_tb[i];
        struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
        ret = nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, data, dcbnl_tc_param_nest.p);
        if (ret) {
            nla_nest_cancel(skb, pg_nest);
            return ret;
        }
        if (put_pg_class(skb, dev, get_tc, i, param_tb))
            goto full;
    }
    getall = pg_tb[DCB_PG_ATTR_BW_ID_ALL] != nullptr;
    for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++)
        if ((getall || pg_tb[i]) && put_pg_bw(skb, dev, get_bw, i))
            goto full;
    nla_nest_end(skb, pg_nest);
    return 0;
full:
    nla_nest_cancel(skb, pg_nest);
    return -EMSGSIZE;
}

int __dcbnl_pg_setcfg(struct net_device *dev, struct nlattr **tb, struct sk_buff *skb, int dir)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    if (!tb[DCB_ATTR_PG_CFG])
        return -EINVAL;
    if (!o.setpgtccfgtx || !o.setpgtccfgrx || !o.setpgbwgcfgtx || !o.setpgbwgcfgrx)
        return -EOPNOTSUPP;
    auto set_tc = dir ? o.setpgtccfgrx : o.setpgtccfgtx;
    auto set_bw = dir ? o.setpgbwgcfgrx : o.setpgbwgcfgtx;
    struct nlattr *pg_tb[DCB_PG_ATTR_MAX + 1];
    int ret = nla_parse_nested(pg_tb, DCB_PG_ATTR_MAX, tb[DCB_ATTR_PG_CFG], dcbnl_pg_nest.p);
    if (ret)
        return ret;
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++) {
        if (!pg_tb[i])
            continue;
        struct nlattr *param_tb[DCB_TC_ATTR_PARAM_MAX + 1];
        ret = nla_parse_nested(param_tb, DCB_TC_ATTR_PARAM_MAX, pg_tb[i], dcbnl_tc_param_nest.p);
        if (ret)
            return ret;
        auto value = [&](int attr) {
            return param_tb[attr] ? nla_get_u8(param_tb[attr]) : (u8)DCB_ATTR_VALUE_UNDEFINED;
        };
        set_tc(dev, i - DCB_PG_ATTR_TC_0, value(DCB_TC_ATTR_PARAM_STRICT_PRIO), value(DCB_TC_ATTR_PARAM_PGID),
               value(DCB_TC_ATTR_PARAM_BW_PCT), value(DCB_TC_ATTR_PARAM_UP_MAPPING));
    }
    for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++)
        if (pg_tb[i])
            set_bw(dev, i - DCB_PG_ATTR_BW_ID_0, nla_get_u8(pg_tb[i]));
    return nla_put_u8(skb, DCB_ATTR_PG_CFG, 0);
}

int dcbnl_pgtx_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    return __dcbnl_pg_getcfg(dev, tb, skb, 0);
}
int dcbnl_pgrx_getcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    return __dcbnl_pg_getcfg(dev, tb, skb, 1);
}
int dcbnl_pgtx_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    return __dcbnl_pg_setcfg(dev, tb, skb, 0);
}
int dcbnl_pgrx_setcfg(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    return __dcbnl_pg_setcfg(dev, tb, skb, 1);
}

// ---- Application priorities, CEE form.

int dcbnl_getapp(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_APP])
        return -EINVAL;
    struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
    int ret = nla_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest.p);
    if (ret)
        return ret;
    if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID])
        return -EINVAL;
    u8 idtype = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]);
    if (idtype != DCB_APP_IDTYPE_ETHTYPE && idtype != DCB_APP_IDTYPE_PORTNUM)
        return -EINVAL;
    u16 id = nla_get_u16(app_tb[DCB_APP_ATTR_ID]);
    u8 up;
    if (ops_of(dev).getapp) {
        ret = ops_of(dev).getapp(dev, idtype, id);
        if (ret < 0)
            return ret;
        up = (u8)ret;
    } else {
        struct dcb_app app = {.selector = idtype, .priority = 0, .protocol = id};
        up = dcb_getapp(dev, &app);
    }
    struct nlattr *nest = nla_nest_start(skb, DCB_ATTR_APP);
    if (!nest)
        return -EMSGSIZE;
    if (nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, idtype) || nla_put_u16(skb, DCB_APP_ATTR_ID, id) ||
        nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, up)) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int dcbnl_setapp(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
    if (!tb[DCB_ATTR_APP])
        return -EINVAL;
    struct nlattr *app_tb[DCB_APP_ATTR_MAX + 1];
    int ret = nla_parse_nested(app_tb, DCB_APP_ATTR_MAX, tb[DCB_ATTR_APP], dcbnl_app_nest.p);
    if (ret)
        return ret;
    if (!app_tb[DCB_APP_ATTR_IDTYPE] || !app_tb[DCB_APP_ATTR_ID] || !app_tb[DCB_APP_ATTR_PRIORITY])
        return -EINVAL;
    struct dcb_app app = {.selector = nla_get_u8(app_tb[DCB_APP_ATTR_IDTYPE]),
                          .priority = nla_get_u8(app_tb[DCB_APP_ATTR_PRIORITY]),
                          .protocol = nla_get_u16(app_tb[DCB_APP_ATTR_ID])};
    if (ops_of(dev).setapp)
        ret = ops_of(dev).setapp(dev, app.selector, app.protocol, app.priority);
    else
        ret = dcb_setapp(dev, &app);
    ret = nla_put_u8(skb, DCB_ATTR_APP, (u8)ret);
    dcbnl_cee_notify(dev, RTM_SETDCB, DCB_CMD_SAPP, seq, 0);
    return ret;
}

// ---- IEEE objects.

// Every entry of an application table must hold a whole `dcb_app`: a
// shorter one refuses the request before anything is applied.
int check_app_table(const struct nlattr *table)
{
    const struct nlattr *attr;
    int rem;
    nla_for_each_nested(attr, table, rem) {
        if (nla_type(attr) == DCB_ATTR_IEEE_APP && nla_len(attr) < (int)sizeof(struct dcb_app))
            return -EINVAL;
    }
    return 0;
}

// Runs `apply` on every application entry of `table`; the first failure
// stops.
template <typename Apply> int for_each_app(const struct nlattr *table, Apply apply)
{
    const struct nlattr *attr;
    int rem;
    nla_for_each_nested(attr, table, rem) {
        if (nla_type(attr) != DCB_ATTR_IEEE_APP)
            continue;
        struct dcb_app app;
        memcpy(&app, nla_data(attr), sizeof(app));
        int err = apply(&app);
        if (err)
            return err;
    }
    return 0;
}

int parse_ieee(struct nlattr **tb, struct nlattr **ieee)
{
    if (!tb[DCB_ATTR_IEEE])
        return -EINVAL;
    int err = nla_parse_nested(ieee, DCB_ATTR_IEEE_MAX, tb[DCB_ATTR_IEEE], dcbnl_ieee_policy.p);
    if (err)
        return err;
    return ieee[DCB_ATTR_IEEE_APP_TABLE] ? check_app_table(ieee[DCB_ATTR_IEEE_APP_TABLE]) : 0;
}

// The records travel in the attribute's payload, which need not be
// aligned for them: each is copied out first.
template <typename T> int set_record(struct net_device *dev, const struct nlattr *nla, int (*op)(struct net_device *, T *))
{
    if (!nla || !op)
        return 0;
    T rec;
    memcpy(&rec, nla_data(nla), sizeof(rec));
    return op(dev, &rec);
}

int dcbnl_ieee_set(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
    int err = parse_ieee(tb, ieee);
    if (err)
        return err;
    err = set_record(dev, ieee[DCB_ATTR_IEEE_ETS], o.ieee_setets);
    if (!err)
        err = set_record(dev, ieee[DCB_ATTR_IEEE_MAXRATE], o.ieee_setmaxrate);
    if (!err)
        err = set_record(dev, ieee[DCB_ATTR_IEEE_PFC], o.ieee_setpfc);
    if (!err && ieee[DCB_ATTR_IEEE_APP_TABLE])
        err = for_each_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
            return o.ieee_setapp ? o.ieee_setapp(dev, app) : dcb_ieee_setapp(dev, app);
        });
    err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
    dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_SET, seq, 0);
    return err;
}

int dcbnl_ieee_del(struct net_device *dev, struct nlmsghdr *, u32 seq, struct nlattr **tb, struct sk_buff *skb)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    struct nlattr *ieee[DCB_ATTR_IEEE_MAX + 1];
    int err = parse_ieee(tb, ieee);
    if (err)
        return err;
    if (ieee[DCB_ATTR_IEEE_APP_TABLE])
        err = for_each_app(ieee[DCB_ATTR_IEEE_APP_TABLE], [&](struct dcb_app *app) {
            return o.ieee_delapp ? o.ieee_delapp(dev, app) : dcb_ieee_delapp(dev, app);
        });
    err = nla_put_u8(skb, DCB_ATTR_IEEE, (u8)err);
    dcbnl_ieee_notify(dev, RTM_SETDCB, DCB_CMD_IEEE_DEL, seq, 0);
    return err;
}

// A record got from the driver, zeroed first, put only when the call
// succeeds.
template <typename T>
int put_record(struct sk_buff *skb, struct net_device *dev, int attr, int (*op)(struct net_device *, T *))
{
    if (!op)
        return 0;
    T rec;
    memset(&rec, 0, sizeof(rec));
    if (op(dev, &rec))
        return 0;
    return nla_put(skb, attr, sizeof(rec), &rec) ? -EMSGSIZE : 0;
}

// The device's entries of the table, one attribute each (`put` encodes
// one).  Under dcb_lock.
template <typename Put> int put_table_entries(struct net_device *dev, Put put)
{
    struct dcb_app_type *itr;
    list_for_each_entry(itr, &dcb_app_list, list) {
        if (itr->ifindex == dev->ifindex && put(&itr->app))
            return -EMSGSIZE;
    }
    return 0;
}

// The peer's application entries: information record (when `info_attr`
// is not 0) and one `entry_attr` each, in a nest of `nest_attr`.  A driver
// call that fails leaves the nest out.
int dcbnl_build_peer_app(struct net_device *dev, struct sk_buff *skb, int nest_attr, int info_attr, int entry_attr)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    struct dcb_peer_app_info info = {};
    u16 count = 0;
    if (o.peer_getappinfo(dev, &info, &count) || !count)
        return 0;
    auto *table = static_cast<struct dcb_app *>(kmalloc(sizeof(struct dcb_app) * count, GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    int err = 0;
    if (!o.peer_getapptable(dev, table)) {
        struct nlattr *nest = nla_nest_start(skb, nest_attr);
        if (!nest || (info_attr && nla_put(skb, info_attr, sizeof(info), &info))) {
            err = -EMSGSIZE;
        } else {
            for (u16 i = 0; i < count && !err; i++)
                if (nla_put(skb, entry_attr, sizeof(struct dcb_app), &table[i]))
                    err = -EMSGSIZE;
        }
        if (err) {
            if (nest)
                nla_nest_cancel(skb, nest);
        } else {
            nla_nest_end(skb, nest);
        }
    }
    kfree(table);
    return err;
}

int dcbnl_ieee_fill(struct sk_buff *skb, struct net_device *dev)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
        return -EMSGSIZE;
    struct nlattr *ieee = nla_nest_start(skb, DCB_ATTR_IEEE);
    if (!ieee)
        return -EMSGSIZE;
    int err = put_record(skb, dev, DCB_ATTR_IEEE_ETS, o.ieee_getets);
    if (!err)
        err = put_record(skb, dev, DCB_ATTR_IEEE_MAXRATE, o.ieee_getmaxrate);
    if (!err)
        err = put_record(skb, dev, DCB_ATTR_IEEE_PFC, o.ieee_getpfc);
    if (err)
        return err;
    struct nlattr *app = nla_nest_start(skb, DCB_ATTR_IEEE_APP_TABLE);
    if (!app)
        return -EMSGSIZE;
    spin_lock(&dcb_lock);
    err = put_table_entries(dev, [&](const struct dcb_app *a) {
        return nla_put(skb, DCB_ATTR_IEEE_APP, sizeof(*a), a);
    });
    spin_unlock(&dcb_lock);
    if (err)
        return err;
    nla_nest_end(skb, app);
    err = put_record(skb, dev, DCB_ATTR_IEEE_PEER_ETS, o.ieee_peer_getets);
    if (!err)
        err = put_record(skb, dev, DCB_ATTR_IEEE_PEER_PFC, o.ieee_peer_getpfc);
    if (!err && o.peer_getappinfo && o.peer_getapptable)
        err = dcbnl_build_peer_app(dev, skb, DCB_ATTR_IEEE_PEER_APP, 0, DCB_ATTR_IEEE_APP);
    if (err)
        return err;
    nla_nest_end(skb, ieee);
    if (o.getdcbx) {
        spin_lock(&dcb_lock);
        err = nla_put_u8(skb, DCB_ATTR_DCBX, o.getdcbx(dev));
        spin_unlock(&dcb_lock);
        if (err)
            return -EMSGSIZE;
    }
    return 0;
}

// One direction's priority groups in the CEE state: every class with all
// four parameters, then every bandwidth group.
int dcbnl_cee_pg_fill(struct sk_buff *skb, struct net_device *dev, int dir)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    auto get_tc = dir ? o.getpgtccfgrx : o.getpgtccfgtx;
    auto get_bw = dir ? o.getpgbwgcfgrx : o.getpgbwgcfgtx;
    struct nlattr *pg = nla_nest_start(skb, dir ? DCB_ATTR_CEE_RX_PG : DCB_ATTR_CEE_TX_PG);
    if (!pg)
        return -EMSGSIZE;
    for (int i = DCB_PG_ATTR_TC_0; i <= DCB_PG_ATTR_TC_7; i++)
        if (put_pg_class(skb, dev, get_tc, i, nullptr))
            return -EMSGSIZE;
    for (int i = DCB_PG_ATTR_BW_ID_0; i <= DCB_PG_ATTR_BW_ID_7; i++)
        if (put_pg_bw(skb, dev, get_bw, i))
            return -EMSGSIZE;
    nla_nest_end(skb, pg);
    return 0;
}

int dcbnl_cee_fill(struct sk_buff *skb, struct net_device *dev)
{
    const struct dcbnl_rtnl_ops &o = ops_of(dev);
    if (nla_put_string(skb, DCB_ATTR_IFNAME, dev->name))
        return -EMSGSIZE;
    struct nlattr *cee = nla_nest_start(skb, DCB_ATTR_CEE);
    if (!cee)
        return -EMSGSIZE;
    int err = 0;
    if (o.getpgtccfgtx && o.getpgbwgcfgtx)
        err = dcbnl_cee_pg_fill(skb, dev, 0);
    if (!err && o.getpgtccfgrx && o.getpgbwgcfgrx)
        err = dcbnl_cee_pg_fill(skb, dev, 1);
    if (err)
        return err;
    if (o.getpfccfg) {
        struct nlattr *pfc = nla_nest_start(skb, DCB_ATTR_CEE_PFC);
        if (!pfc)
            return -EMSGSIZE;
        for (int i = DCB_PFC_UP_ATTR_0; i <= DCB_PFC_UP_ATTR_7; i++) {
            u8 v = 0;
            o.getpfccfg(dev, i - DCB_PFC_UP_ATTR_0, &v);
            if (nla_put_u8(skb, i, v))
                return -EMSGSIZE;
        }
        nla_nest_end(skb, pfc);
    }
    struct nlattr *app = nla_nest_start(skb, DCB_ATTR_CEE_APP_TABLE);
    if (!app)
        return -EMSGSIZE;
    spin_lock(&dcb_lock);
    err = put_table_entries(dev, [&](const struct dcb_app *a) {
        struct nlattr *entry = nla_nest_start(skb, DCB_ATTR_APP);
        if (!entry || nla_put_u8(skb, DCB_APP_ATTR_IDTYPE, a->selector) ||
            nla_put_u16(skb, DCB_APP_ATTR_ID, a->protocol) || nla_put_u8(skb, DCB_APP_ATTR_PRIORITY, a->priority))
            return -EMSGSIZE;
        nla_nest_end(skb, entry);
        return 0;
    });
    spin_unlock(&dcb_lock);
    if (err)
        return err;
    nla_nest_end(skb, app);
    if (o.getfeatcfg) {
        struct nlattr *feat = nla_nest_start(skb, DCB_ATTR_CEE_FEAT);
        if (!feat)
            return -EMSGSIZE;
        for (int i = DCB_FEATCFG_ATTR_PG; i <= DCB_FEATCFG_ATTR_APP; i++) {
            u8 v = 0;
            if (!o.getfeatcfg(dev, i, &v) && nla_put_u8(skb, i, v))
                return -EMSGSIZE;
        }
        nla_nest_end(skb, feat);
    }
    if (o.cee_peer_getpg) {
        struct cee_pg pg = {};
        if (!o.cee_peer_getpg(dev, &pg) && nla_put(skb, DCB_ATTR_CEE_PEER_PG, sizeof(pg), &pg))
            return -EMSGSIZE;
    }
    if (o.cee_peer_getpfc) {
        struct cee_pfc pfc = {};
        if (!o.cee_peer_getpfc(dev, &pfc) && nla_put(skb, DCB_ATTR_CEE_PEER_PFC, sizeof(pfc), &pfc))
            return -EMSGSIZE;
    }
    if (o.peer_getappinfo && o.peer_getapptable) {
        err = dcbnl_build_peer_app(dev, skb, DCB_ATTR_CEE_PEER_APP_TABLE, DCB_ATTR_CEE_PEER_APP_INFO,
                                   DCB_ATTR_CEE_PEER_APP);
        if (err)
            return err;
    }
    nla_nest_end(skb, cee);
    if (o.getdcbx) {
        spin_lock(&dcb_lock);
        err = nla_put_u8(skb, DCB_ATTR_DCBX, o.getdcbx(dev));
        spin_unlock(&dcb_lock);
        if (err)
            return -EMSGSIZE;
    }
    return 0;
}

int dcbnl_ieee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
    return dcbnl_ieee_fill(skb, dev);
}

int dcbnl_cee_get(struct net_device *dev, struct nlmsghdr *, u32, struct nlattr **, struct sk_buff *skb)
{
    return dcbnl_cee_fill(skb, dev);
}

int dcbnl_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid, int dcbx_ver)
{
    if (!dev->dcbnl_ops)
        return -EOPNOTSUPP;
    struct net *net = dev_net(dev);
    struct nlmsghdr *nlh;
    struct sk_buff *skb = dcbnl_newmsg(event, (u8)cmd, portid, seq, 0, &nlh);
    if (!skb)
        return -ENOBUFS;
    int err = dcbx_ver == DCB_CAP_DCBX_VER_IEEE ? dcbnl_ieee_fill(skb, dev) : dcbnl_cee_fill(skb, dev);
    if (err < 0) {
        nlmsg_free(skb);
        rtnl_set_sk_err(net, RTNLGRP_DCB, err);
        return err;
    }
    nlmsg_end(skb, nlh);
    rtnl_notify(skb, net, 0, RTNLGRP_DCB, nullptr, GFP_KERNEL_CTX);
    return 0;
}

struct reply_func {
    int type; // of the reply
    dcb_handler cb;
};

constexpr struct reply_func reply_funcs[DCB_CMD_MAX + 1] = {
    [DCB_CMD_UNDEFINED] = {0, nullptr},
    [DCB_CMD_GSTATE] = {RTM_GETDCB, dcbnl_getstate},
    [DCB_CMD_SSTATE] = {RTM_SETDCB, dcbnl_setstate},
    [DCB_CMD_PGTX_GCFG] = {RTM_GETDCB, dcbnl_pgtx_getcfg},
    [DCB_CMD_PGTX_SCFG] = {RTM_SETDCB, dcbnl_pgtx_setcfg},
    [DCB_CMD_PGRX_GCFG] = {RTM_GETDCB, dcbnl_pgrx_getcfg},
    [DCB_CMD_PGRX_SCFG] = {RTM_SETDCB, dcbnl_pgrx_setcfg},
    [DCB_CMD_PFC_GCFG] = {RTM_GETDCB, dcbnl_getpfccfg},
    [DCB_CMD_PFC_SCFG] = {RTM_SETDCB, dcbnl_setpfccfg},
    [DCB_CMD_SET_ALL] = {RTM_SETDCB, dcbnl_setall},
    [DCB_CMD_GPERM_HWADDR] = {RTM_GETDCB, dcbnl_getperm_hwaddr},
    [DCB_CMD_GCAP] = {RTM_GETDCB, dcbnl_getcap},
    [DCB_CMD_GNUMTCS] = {RTM_GETDCB, dcbnl_getnumtcs},
    [DCB_CMD_SNUMTCS] = {RTM_SETDCB, dcbnl_setnumtcs},
    [DCB_CMD_PFC_GSTATE] = {RTM_GETDCB, dcbnl_getpfcstate},
    [DCB_CMD_PFC_SSTATE] = {RTM_SETDCB, dcbnl_setpfcstate},
    [DCB_CMD_BCN_GCFG] = {RTM_GETDCB, dcbnl_bcn_getcfg},
    [DCB_CMD_BCN_SCFG] = {RTM_SETDCB, dcbnl_bcn_setcfg},
    [DCB_CMD_GAPP] = {RTM_GETDCB, dcbnl_getapp},
    [DCB_CMD_SAPP] = {RTM_SETDCB, dcbnl_setapp},
    [DCB_CMD_IEEE_SET] = {RTM_SETDCB, dcbnl_ieee_set},
    [DCB_CMD_IEEE_GET] = {RTM_GETDCB, dcbnl_ieee_get},
    [DCB_CMD_GDCBX] = {RTM_GETDCB, dcbnl_getdcbx},
    [DCB_CMD_SDCBX] = {RTM_SETDCB, dcbnl_setdcbx},
    [DCB_CMD_GFEATCFG] = {RTM_GETDCB, dcbnl_getfeatcfg},
    [DCB_CMD_SFEATCFG] = {RTM_SETDCB, dcbnl_setfeatcfg},
    [DCB_CMD_CEE_GET] = {RTM_GETDCB, dcbnl_cee_get},
    [DCB_CMD_IEEE_DEL] = {RTM_SETDCB, dcbnl_ieee_del},
};

int dcb_doit(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    if (nlh->nlmsg_type == RTM_SETDCB && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    struct nlattr *tb[DCB_ATTR_MAX + 1];
    int ret = nlmsg_parse(nlh, sizeof(struct dcbmsg), tb, DCB_ATTR_MAX, dcbnl_rtnl_policy.p);
    if (ret < 0)
        return ret;
    const auto *dcb = static_cast<const struct dcbmsg *>(nlmsg_data(nlh));
    if (dcb->cmd > DCB_CMD_MAX)
        return -EINVAL;
    const struct reply_func *fn = &reply_funcs[dcb->cmd];
    if (!fn->cb)
        return -EOPNOTSUPP;
    if (!tb[DCB_ATTR_IFNAME])
        return -EINVAL;
    struct net_device *dev = __dev_get_by_name(net, static_cast<const char *>(nla_data(tb[DCB_ATTR_IFNAME])));
    if (!dev)
        return -ENODEV;
    if (!dev->dcbnl_ops)
        return -EOPNOTSUPP;
    u32 portid = NETLINK_CB(skb).portid;
    struct nlmsghdr *reply_nlh = nullptr;
    struct sk_buff *reply = dcbnl_newmsg(fn->type, dcb->cmd, portid, nlh->nlmsg_seq, nlh->nlmsg_flags, &reply_nlh);
    if (!reply)
        return -ENOBUFS;
    ret = fn->cb(dev, nlh, nlh->nlmsg_seq, tb, reply);
    if (ret < 0) {
        nlmsg_free(reply);
        return ret;
    }
    nlmsg_end(reply, reply_nlh);
    return rtnl_unicast(reply, net, portid);
}

} // namespace

extern "C" {

u8 dcb_getapp(struct net_device *dev, struct dcb_app *app)
{
    u8 prio = 0;
    spin_lock(&dcb_lock);
    if (struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, 0))
        prio = itr->app.priority;
    spin_unlock(&dcb_lock);
    return prio;
}
EXPORT_SYMBOL(dcb_getapp);

int dcb_setapp(struct net_device *dev, struct dcb_app *new_app)
{
    u8 dcbx = dev_dcbx(dev);
    int err = 0;
    spin_lock(&dcb_lock);
    if (struct dcb_app_type *itr = dcb_app_lookup(new_app, dev->ifindex, 0)) {
        if (new_app->priority) {
            itr->app.priority = new_app->priority;
        } else {
            list_del(&itr->list);
            kfree(itr);
        }
    } else if (new_app->priority) {
        err = dcb_app_add(new_app, dev->ifindex);
    }
    spin_unlock(&dcb_lock);
    if (!err)
        dcb_app_notify(dev, new_app, dcbx);
    return err;
}
EXPORT_SYMBOL(dcb_setapp);

u8 dcb_ieee_getapp_mask(struct net_device *dev, struct dcb_app *app)
{
    u8 mask = 0;
    spin_lock(&dcb_lock);
    if (struct dcb_app_type *itr = dcb_app_lookup(app, dev->ifindex, 0))
        mask = (u8)(1u << itr->app.priority);
    spin_unlock(&dcb_lock);
    return mask;
}
EXPORT_SYMBOL(dcb_ieee_getapp_mask);

int dcb_ieee_setapp(struct net_device *dev, struct dcb_app *new_app)
{
    u8 dcbx = dev_dcbx(dev);
    int err;
    spin_lock(&dcb_lock);
    err = dcb_app_lookup_exact(new_app, dev->ifindex) ? -EEXIST : dcb_app_add(new_app, dev->ifindex);
    spin_unlock(&dcb_lock);
    if (!err)
        dcb_app_notify(dev, new_app, dcbx);
    return err;
}
EXPORT_SYMBOL(dcb_ieee_setapp);

int dcb_ieee_delapp(struct net_device *dev, struct dcb_app *del)
{
    u8 dcbx = dev_dcbx(dev);
    int err = -ENOENT;
    spin_lock(&dcb_lock);
    if (struct dcb_app_type *itr = dcb_app_lookup_exact(del, dev->ifindex)) {
        list_del(&itr->list);
        kfree(itr);
        err = 0;
    }
    spin_unlock(&dcb_lock);
    if (!err)
        dcb_app_notify(dev, del, dcbx);
    return err;
}
EXPORT_SYMBOL(dcb_ieee_delapp);

int dcbnl_ieee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
    return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_IEEE);
}
EXPORT_SYMBOL(dcbnl_ieee_notify);

int dcbnl_cee_notify(struct net_device *dev, int event, int cmd, u32 seq, u32 portid)
{
    return dcbnl_notify(dev, event, cmd, seq, portid, DCB_CAP_DCBX_VER_CEE);
}
EXPORT_SYMBOL(dcbnl_cee_notify);

int register_dcbevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(register_dcbevent_notifier);

int unregister_dcbevent_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&dcbevent_notif_chain, nb);
}
EXPORT_SYMBOL(unregister_dcbevent_notifier);

int call_dcbevent_notifiers(unsigned long val, void *v)
{
    return atomic_notifier_call_chain(&dcbevent_notif_chain, val, v);
}
EXPORT_SYMBOL(call_dcbevent_notifiers);

} // extern "C"

namespace {

int __init dcbnl_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_GETDCB, dcb_doit, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETDCB, dcb_doit, nullptr, nullptr);
    return 0;
}

} // namespace

subsys_initcall(dcbnl_init);
