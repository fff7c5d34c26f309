// IPv6 route configuration: route requests from rtnetlink messages of
// family 10, from the SIOCADDRT/SIOCDELRT ioctls and from the kernel
// itself turned into `fib6_config` and put into or taken out of a tree;
// the route messages of replies, dumps and notifications; the
// net.ipv6.route table of each namespace and /proc/net/rt6_stats.
//
// Everything that changes routes holds the RTNL; the tree changes take
// the table's lock for writing with bottom halves off, which is also where
// the tree sends its notifications from, so those allocate atomically.
#include <tovix/addrconf.h>
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/if_inet6.h>
#include <tovix/init.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_fib_rules.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/mroute6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/time.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

namespace {

constexpr int ADDR6_LEN = (int)sizeof(struct in6_addr);

// Bytes of a reply to a single lookup, and the headroom kept in front.
constexpr int RT6_GETROUTE_REPLY = NLMSG_GOODSIZE;
constexpr int RT6_GETROUTE_HEADROOM = 216;

// What a notification's message may hold: the rtmsg, four addresses,
// four 32-bit attributes, every metric and the cache information
// (nlmsg_new adds the netlink header: 296 bytes in all).
constexpr size_t RT6_NLMSG_PAYLOAD = 280;
static_assert(RT6_NLMSG_PAYLOAD + NLMSG_HDRLEN == (size_t)RT6_NLMSG_SIZE);

// Expiry times of requests come in 1/100 s.
unsigned long clock_to_ticks(unsigned long t)
{
    u64 ticks = (u64)t * HZ / USER_HZ;
    return ticks > MAX_JIFFY_OFFSET ? MAX_JIFFY_OFFSET : (unsigned long)ticks;
}

bool prefix_len_ok(int len) { return len >= 0 && len <= 128; }

// ---- the route request from a message

struct nla_policy rtm_ipv6_policy[RTA_MAX + 1];

void rtm_ipv6_policy_init()
{
    rtm_ipv6_policy[RTA_GATEWAY] = {NLA_UNSPEC, (u16)ADDR6_LEN};
    rtm_ipv6_policy[RTA_OIF] = {NLA_U32, 0};
    rtm_ipv6_policy[RTA_IIF] = {NLA_U32, 0};
    rtm_ipv6_policy[RTA_PRIORITY] = {NLA_U32, 0};
    rtm_ipv6_policy[RTA_METRICS] = {NLA_NESTED, 0};
    rtm_ipv6_policy[RTA_MULTIPATH] = {NLA_UNSPEC, (u16)sizeof(struct rtnexthop)};
    // Read as 32-bit numbers: a shorter attribute would be read past its
    // end, maybe past the message's.
    rtm_ipv6_policy[RTA_TABLE] = {NLA_U32, 0};
    rtm_ipv6_policy[RTA_MARK] = {NLA_U32, 0};
}

// A prefix attribute: the prefix length is checked before anything is
// copied, and only the bytes the prefix needs are taken.
int prefix_from_attr(struct in6_addr *addr, const struct nlattr *nla, int plen)
{
    int bytes = (plen + 7) >> 3;
    if (nla_len(nla) < bytes)
        return -EINVAL;
    memcpy(addr, nla_data(nla), (size_t)bytes);
    return 0;
}

int rtm_to_fib6_config(struct sk_buff *skb, struct nlmsghdr *nlh, struct fib6_config *cfg)
{
    if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct rtmsg)))
        return -EINVAL;
    struct nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy);
    if (err < 0)
        return err;

    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_table = rtm->rtm_table;
    cfg->fc_dst_len = rtm->rtm_dst_len;
    cfg->fc_src_len = rtm->rtm_src_len;
    cfg->fc_flags = RTF_UP;
    cfg->fc_protocol = rtm->rtm_protocol;
    cfg->fc_type = rtm->rtm_type;
    if (!prefix_len_ok(cfg->fc_dst_len) || !prefix_len_ok(cfg->fc_src_len))
        return -EINVAL;
    if (rtm->rtm_type == RTN_UNREACHABLE || rtm->rtm_type == RTN_BLACKHOLE || rtm->rtm_type == RTN_PROHIBIT ||
        rtm->rtm_type == RTN_THROW)
        cfg->fc_flags |= RTF_REJECT;
    if (rtm->rtm_type == RTN_LOCAL)
        cfg->fc_flags |= RTF_LOCAL;

    cfg->fc_nlinfo.portid = NETLINK_CB(skb).portid;
    cfg->fc_nlinfo.nlh = nlh;
    cfg->fc_nlinfo.nl_net = sock_net(skb->sk);

    if (tb[RTA_GATEWAY]) {
        nla_memcpy(&cfg->fc_gateway, tb[RTA_GATEWAY], ADDR6_LEN);
        cfg->fc_flags |= RTF_GATEWAY;
    }
    if (tb[RTA_DST] && (err = prefix_from_attr(&cfg->fc_dst, tb[RTA_DST], cfg->fc_dst_len)))
        return err;
    if (tb[RTA_SRC] && (err = prefix_from_attr(&cfg->fc_src, tb[RTA_SRC], cfg->fc_src_len)))
        return err;
    if (tb[RTA_PREFSRC])
        nla_memcpy(&cfg->fc_prefsrc, tb[RTA_PREFSRC], ADDR6_LEN);
    if (tb[RTA_OIF])
        cfg->fc_ifindex = (int)nla_get_u32(tb[RTA_OIF]);
    if (tb[RTA_PRIORITY])
        cfg->fc_metric = nla_get_u32(tb[RTA_PRIORITY]);
    if (tb[RTA_METRICS]) {
        cfg->fc_mx = static_cast<struct nlattr *>(nla_data(tb[RTA_METRICS]));
        cfg->fc_mx_len = nla_len(tb[RTA_METRICS]);
    }
    if (tb[RTA_TABLE])
        cfg->fc_table = nla_get_u32(tb[RTA_TABLE]);
    if (tb[RTA_MULTIPATH]) {
        cfg->fc_mp = static_cast<struct nlattr *>(nla_data(tb[RTA_MULTIPATH]));
        cfg->fc_mp_len = nla_len(tb[RTA_MULTIPATH]);
    }
    return 0;
}

// ---- adding and deleting

int ip6_ins_rt_cfg(struct rt6_info *rt, struct nl_info *info, struct nlattr *mx, int mx_len)
{
    struct fib6_table *table = rt->rt6i_table;
    write_lock_bh(&table->tb6_lock);
    int err = fib6_add(&table->tb6_root, rt, info, mx, mx_len);
    write_unlock_bh(&table->tb6_lock);
    return err;
}

struct fib6_table *route_table(struct net *net, struct fib6_config *cfg)
{
    struct nlmsghdr *nlh = cfg->fc_nlinfo.nlh;
    if (nlh && !(nlh->nlmsg_flags & NLM_F_CREATE)) {
        struct fib6_table *table = fib6_get_table(net, cfg->fc_table);
        if (table)
            return table;
        pr_warn("IPv6: NLM_F_CREATE should be specified when creating new route\n");
    }
    return fib6_new_table(net, cfg->fc_table);
}

// A reject route answers with the error its type names.  An expiry asked
// for stays: a reject route that should go goes.
void make_reject(struct rt6_info *rt, u32 type)
{
    rt->rt6i_flags = RTF_REJECT | RTF_NONEXTHOP | (rt->rt6i_flags & RTF_EXPIRES);
    switch (type) {
    case RTN_BLACKHOLE:
        rt->dst.error = -EINVAL;
        rt->dst.input = dst_discard;
        rt->dst.output = dst_discard_sk;
        break;
    case RTN_PROHIBIT:
        rt->dst.error = -EACCES;
        rt->dst.input = ip6_pkt_prohibit;
        rt->dst.output = ip6_pkt_prohibit_out;
        break;
    default:
        rt->dst.error = type == RTN_THROW ? -EAGAIN : -ENETUNREACH;
        rt->dst.input = ip6_pkt_discard;
        rt->dst.output = ip6_pkt_discard_out;
        break;
    }
}

// A gateway that is not link-local must be reached directly: through a
// route of its own that is not itself a gateway route, on the given device
// when there is one.  Without a device the route takes that route's.
int check_gateway(struct net *net, struct fib6_config *cfg, struct net_device **devp, struct inet6_dev **idevp)
{
    const struct in6_addr *gw = &cfg->fc_gateway;
    unsigned int gwa_type = ipv6_addr_type(gw);
    if (gwa_type == (IN6T_LINKLOCAL | IN6T_UNICAST))
        return 0;
    if (!(gwa_type & IN6T_UNICAST))
        return -EINVAL;
    struct rt6_info *grt = rt6_lookup(net, gw, nullptr, cfg->fc_ifindex, 1);
    if (!grt)
        return -EHOSTUNREACH;
    int err = 0;
    if (*devp) {
        if (*devp != grt->dst.dev)
            err = -EHOSTUNREACH;
    } else if (grt->dst.dev && grt->rt6i_idev) {
        *devp = grt->dst.dev;
        *idevp = grt->rt6i_idev;
        dev_hold(*devp);
        in6_dev_hold(*idevp);
    }
    if (!err && (grt->rt6i_flags & RTF_GATEWAY))
        err = -EHOSTUNREACH;
    ip6_rt_put(grt);
    return err;
}

// The preferred source must be an address of this host on the device.
int set_prefsrc(struct net *net, struct fib6_config *cfg, struct rt6_info *rt, struct net_device *dev)
{
    if (ipv6_addr_any(&cfg->fc_prefsrc)) {
        rt->rt6i_prefsrc.plen = 0;
        return 0;
    }
    if (!ipv6_chk_addr(net, &cfg->fc_prefsrc, dev, 0))
        return -EINVAL;
    rt->rt6i_prefsrc.addr = cfg->fc_prefsrc;
    rt->rt6i_prefsrc.plen = 128;
    return 0;
}

int route_del_one(struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    int err;
    if (rt == net->ipv6.ip6_null_entry) {
        err = -ENOENT;
    } else {
        struct fib6_table *table = rt->rt6i_table;
        write_lock_bh(&table->tb6_lock);
        err = fib6_del(rt, info);
        write_unlock_bh(&table->tb6_lock);
    }
    ip6_rt_put(rt);
    return err;
}

// A route of the node that every given criterion of the request matches.
bool route_matches(const struct rt6_info *rt, const struct fib6_config *cfg)
{
    if (cfg->fc_ifindex && (!rt->dst.dev || rt->dst.dev->ifindex != cfg->fc_ifindex))
        return false;
    if ((cfg->fc_flags & RTF_GATEWAY) && !ipv6_addr_equal(&cfg->fc_gateway, &rt->rt6i_gateway))
        return false;
    if (cfg->fc_metric && cfg->fc_metric != rt->rt6i_metric)
        return false;
    return true;
}

// One next hop of a multipath request as a request of its own.
void nexthop_config(const struct fib6_config *cfg, struct rtnexthop *rtnh, struct fib6_config *r_cfg)
{
    memcpy(r_cfg, cfg, sizeof(*r_cfg));
    if (rtnh->rtnh_ifindex)
        r_cfg->fc_ifindex = rtnh->rtnh_ifindex;
    int attrlen = (int)rtnh->rtnh_len - (int)RTNH_LENGTH(0);
    if (attrlen <= 0)
        return;
    struct nlattr *gw = nla_find(RTNH_DATA(rtnh), attrlen, RTA_GATEWAY);
    if (gw) {
        nla_memcpy(&r_cfg->fc_gateway, gw, ADDR6_LEN);
        r_cfg->fc_flags |= RTF_GATEWAY;
    }
}

// Adds or deletes every next hop as a single route.  The first may insist
// on being new; the others join it as siblings.  A failed add takes back
// the next hops this request added before it, and only those: a route
// that was there before the request stays.
int ip6_route_multipath(struct fib6_config *cfg, bool add)
{
    struct nlmsghdr *nlh = cfg->fc_nlinfo.nlh;
    u16 nlflags = nlh ? nlh->nlmsg_flags : 0;
    int last_err = 0;
    int added = 0;
    auto *rtnh = reinterpret_cast<struct rtnexthop *>(cfg->fc_mp);
    int remaining = cfg->fc_mp_len;
    struct fib6_config r_cfg;

    while (remaining >= (int)sizeof(*rtnh) && RTNH_OK(rtnh, remaining)) {
        nexthop_config(cfg, rtnh, &r_cfg);
        int err = add ? ip6_route_add(&r_cfg) : ip6_route_del(&r_cfg);
        if (err) {
            last_err = err;
            if (add)
                break;
        } else {
            added++;
        }
        if (nlh)
            nlh->nlmsg_flags &= (u16)~NLM_F_EXCL;
        remaining -= RTNH_ALIGN(rtnh->rtnh_len);
        rtnh = RTNH_NEXT(rtnh);
    }

    if (add && last_err) {
        rtnh = reinterpret_cast<struct rtnexthop *>(cfg->fc_mp);
        for (int i = 0; i < added; i++) {
            nexthop_config(cfg, rtnh, &r_cfg);
            ip6_route_del(&r_cfg);
            rtnh = RTNH_NEXT(rtnh);
        }
    }
    if (nlh)
        nlh->nlmsg_flags = nlflags;
    return last_err;
}

// ---- route messages

u8 route_type(const struct rt6_info *rt)
{
    if (rt->rt6i_flags & RTF_REJECT) {
        switch (rt->dst.error) {
        case -EINVAL:
            return RTN_BLACKHOLE;
        case -EACCES:
            return RTN_PROHIBIT;
        case -EAGAIN:
            return RTN_THROW;
        default:
            return RTN_UNREACHABLE;
        }
    }
    if ((rt->rt6i_flags & RTF_LOCAL) || (rt->dst.dev && (rt->dst.dev->flags & IFF_LOOPBACK)))
        return RTN_LOCAL;
    return RTN_UNICAST;
}

u8 route_protocol(const struct rt6_info *rt)
{
    if (rt->rt6i_flags & RTF_DYNAMIC)
        return RTPROT_REDIRECT;
    if (rt->rt6i_flags & RTF_ADDRCONF)
        return (rt->rt6i_flags & (RTF_DEFAULT | RTF_ROUTEINFO)) ? RTPROT_RA : RTPROT_KERNEL;
    return rt->rt6i_protocol;
}

// Writes one route message.  `dst` and `src` are a lookup's addresses
// (reported as /128 prefixes); `iif` the lookup's input interface.  The
// buffer length, 1 when the prefix filter skips the route, 0 when
// multicast routing answers later, or a negative error.
int rt6_fill_node(struct net *net, struct sk_buff *skb, struct rt6_info *rt, const struct in6_addr *dst,
                  const struct in6_addr *src, int iif, int type, u32 portid, u32 seq, bool prefix, int nowait,
                  unsigned int flags)
{
    if (prefix && !(rt->rt6i_flags & RTF_PREFIX_RT))
        return 1;

    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    auto *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    u32 table = rt->rt6i_table ? rt->rt6i_table->tb6_id : 0;
    long expires = 0;
    int err = -EMSGSIZE;

    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = (u8)rt->rt6i_dst.plen;
    rtm->rtm_src_len = (u8)rt->rt6i_src.plen;
    rtm->rtm_tos = 0;
    rtm->rtm_table = (u8)table;
    rtm->rtm_type = route_type(rt);
    rtm->rtm_scope = RT_SCOPE_UNIVERSE;
    rtm->rtm_protocol = route_protocol(rt);
    rtm->rtm_flags = (rt->rt6i_flags & RTF_CACHE) ? RTM_F_CLONED : 0;

    if (nla_put_u32(skb, RTA_TABLE, table))
        goto nla_put_failure;
    if (dst) {
        if (nla_put(skb, RTA_DST, ADDR6_LEN, dst))
            goto nla_put_failure;
        rtm->rtm_dst_len = 128;
    } else if (rtm->rtm_dst_len && nla_put(skb, RTA_DST, ADDR6_LEN, &rt->rt6i_dst.addr)) {
        goto nla_put_failure;
    }
    if (src) {
        if (nla_put(skb, RTA_SRC, ADDR6_LEN, src))
            goto nla_put_failure;
        rtm->rtm_src_len = 128;
    } else if (rtm->rtm_src_len && nla_put(skb, RTA_SRC, ADDR6_LEN, &rt->rt6i_src.addr)) {
        goto nla_put_failure;
    }

    if (iif) {
        if (ipv6_addr_is_multicast(&rt->rt6i_dst.addr)) {
            int mr = ip6mr_get_route(net, skb, rtm, nowait, portid);
            if (mr == 0 && !nowait)
                return 0; // the reply comes once the daemon resolves the flow
            if (mr < 0 && (!nowait || mr == -EMSGSIZE)) {
                err = mr;
                goto nla_put_failure;
            }
        } else if (nla_put_u32(skb, RTA_IIF, (u32)iif)) {
            goto nla_put_failure;
        }
    } else if (dst) {
        struct in6_addr saddr;
        if (ip6_route_get_saddr(net, rt, dst, 0, &saddr) == 0 && nla_put(skb, RTA_PREFSRC, ADDR6_LEN, &saddr))
            goto nla_put_failure;
    }

    if (rt->rt6i_prefsrc.plen && nla_put(skb, RTA_PREFSRC, ADDR6_LEN, &rt->rt6i_prefsrc.addr))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, dst_metrics_ptr(&rt->dst)) < 0)
        goto nla_put_failure;
    if ((rt->rt6i_flags & RTF_GATEWAY) && nla_put(skb, RTA_GATEWAY, ADDR6_LEN, &rt->rt6i_gateway))
        goto nla_put_failure;
    if (rt->dst.dev && nla_put_u32(skb, RTA_OIF, (u32)rt->dst.dev->ifindex))
        goto nla_put_failure;
    if (nla_put_u32(skb, RTA_PRIORITY, rt->rt6i_metric))
        goto nla_put_failure;
    if (rt->rt6i_flags & RTF_EXPIRES)
        expires = (long)(rt->dst.expires - jiffies);
    if (rtnl_put_cacheinfo(skb, &rt->dst, 0, expires, (u32)rt->dst.error) < 0)
        goto nla_put_failure;
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return err;
}

// ---- the rtnetlink handlers (RTNL held)

int inet6_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    if (cfg.fc_mp)
        return ip6_route_multipath(&cfg, false);
    return ip6_route_del(&cfg);
}

int inet6_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct fib6_config cfg;
    int err = rtm_to_fib6_config(skb, nlh, &cfg);
    if (err < 0)
        return err;
    if (cfg.fc_mp)
        return ip6_route_multipath(&cfg, true);
    return ip6_route_add(&cfg);
}

int addr_from_attr(struct in6_addr *addr, const struct nlattr *nla)
{
    if (!nla)
        return 0;
    if (nla_len(nla) < ADDR6_LEN)
        return -EINVAL;
    memcpy(addr, nla_data(nla), sizeof(*addr));
    return 0;
}

int inet6_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(in_skb->sk);
    struct nlattr *tb[RTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct rtmsg), tb, RTA_MAX, rtm_ipv6_policy);
    if (err < 0)
        return err;

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    if ((err = addr_from_attr(&fl6.saddr, tb[RTA_SRC])) || (err = addr_from_attr(&fl6.daddr, tb[RTA_DST])))
        return err;
    int iif = tb[RTA_IIF] ? (int)nla_get_u32(tb[RTA_IIF]) : 0;
    int oif = tb[RTA_OIF] ? (int)nla_get_u32(tb[RTA_OIF]) : 0;
    if (tb[RTA_MARK])
        fl6.flowi6_mark = nla_get_u32(tb[RTA_MARK]);

    struct dst_entry *d;
    if (iif) {
        struct net_device *dev = __dev_get_by_index(net, iif);
        if (!dev)
            return -ENODEV;
        fl6.flowi6_iif = iif;
        d = ip6_route_input_lookup(net, dev, &fl6, ipv6_addr_any(&fl6.saddr) ? 0 : RT6_LOOKUP_F_HAS_SADDR);
    } else {
        fl6.flowi6_oif = oif;
        d = ip6_route_output(net, nullptr, &fl6);
    }
    struct rt6_info *rt = dst_rt6_info(d);

    struct sk_buff *skb = alloc_skb(RT6_GETROUTE_REPLY, GFP_KERNEL_CTX);
    if (!skb) {
        ip6_rt_put(rt);
        return -ENOBUFS;
    }
    skb_reset_mac_header(skb);
    skb_reserve(skb, RT6_GETROUTE_HEADROOM);
    skb_dst_set(skb, &rt->dst);
    // multicast routing finds the input interface's MIF through the device
    if (iif)
        skb->dev = __dev_get_by_index(net, iif);

    err = rt6_fill_node(net, skb, rt, &fl6.daddr, &fl6.saddr, iif, RTM_NEWROUTE, NETLINK_CB(in_skb).portid,
                        nlh->nlmsg_seq, false, 0, 0);
    if (err <= 0) {
        // 0: multicast routing answers once the daemon resolves the flow
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, net, NETLINK_CB(in_skb).portid);
}

// ---- the route ioctls

void rtmsg_to_fib6_config(struct net *net, const struct in6_rtmsg *rtmsg, struct fib6_config *cfg)
{
    memset(cfg, 0, sizeof(*cfg));
    cfg->fc_table = RT6_TABLE_MAIN;
    cfg->fc_ifindex = rtmsg->rtmsg_ifindex;
    cfg->fc_metric = rtmsg->rtmsg_metric;
    cfg->fc_expires = rtmsg->rtmsg_info;
    cfg->fc_dst_len = rtmsg->rtmsg_dst_len;
    cfg->fc_src_len = rtmsg->rtmsg_src_len;
    cfg->fc_flags = rtmsg->rtmsg_flags;
    cfg->fc_nlinfo.nl_net = net;
    cfg->fc_dst = rtmsg->rtmsg_dst;
    cfg->fc_src = rtmsg->rtmsg_src;
    cfg->fc_gateway = rtmsg->rtmsg_gateway;
}

// ---- net.ipv6.route

int ipv6_sysctl_rtcache_flush(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
    if (!write)
        return -EINVAL;
    auto *net = static_cast<struct net *>(ctl->extra1);
    int delay = net->ipv6.flush_delay;
    int err = proc_dointvec(ctl, write, buffer, lenp, ppos);
    if (err)
        return err;
    fib6_run_gc(delay <= 0 ? 0 : (unsigned long)delay, net, delay > 0);
    return 0;
}

// Entry order matters: ipv6_route_sysctl_init points each entry at the
// namespace's own variable by index.
const struct ctl_table ipv6_route_table_template[] = {
    {.procname = "flush", .data = nullptr, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = ipv6_sysctl_rtcache_flush},
    {.procname = "gc_thresh", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "max_size", .data = nullptr, .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
    {.procname = "gc_min_interval", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_timeout", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_interval", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "gc_elasticity", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "mtu_expires", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_jiffies},
    {.procname = "min_adv_mss", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "gc_min_interval_ms", .data = nullptr, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_ms_jiffies},
    {},
};

// ---- /proc/net/rt6_stats

int rt6_stats_seq_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    const struct rt6_statistics *s = net->ipv6.rt6_stats;
    seq_printf(seq, "%04x %04x %04x %04x %04x %04x %04x\n", s->fib_nodes, s->fib_route_nodes, s->fib_rt_alloc,
               s->fib_rt_entries, s->fib_rt_cache, dst_entries_get_slow(&net->ipv6.ip6_dst_ops),
               s->fib_discarded_routes);
    return 0;
}

int ip6_route_cfg_net_init(struct net *net)
{
    return proc_create("rt6_stats", 0444, net->proc_net, &net_single_fops<rt6_stats_seq_show>) ? 0 : -ENOMEM;
}

void ip6_route_cfg_net_exit(struct net *net) { remove_proc_entry("rt6_stats", net->proc_net); }

struct pernet_operations ip6_route_cfg_net_ops = {
    .init = ip6_route_cfg_net_init,
    .exit = ip6_route_cfg_net_exit,
};

} // namespace

extern "C" {

int ip6_route_add(struct fib6_config *cfg)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    struct rt6_info *rt = nullptr;
    struct net_device *dev = nullptr;
    struct inet6_dev *idev = nullptr;
    struct fib6_table *table;
    unsigned int addr_type;
    int err = -EINVAL;

    if (!prefix_len_ok(cfg->fc_dst_len) || !prefix_len_ok(cfg->fc_src_len))
        goto out;
    if (cfg->fc_ifindex) {
        err = -ENODEV;
        dev = dev_get_by_index(net, cfg->fc_ifindex);
        if (!dev)
            goto out;
        idev = in6_dev_get(dev);
        if (!idev)
            goto out;
    }
    if (cfg->fc_metric == 0)
        cfg->fc_metric = IP6_RT_PRIO_USER;

    err = -ENOBUFS;
    table = route_table(net, cfg);
    if (!table)
        goto out;

    err = -ENOMEM;
    rt = ip6_dst_alloc(net, nullptr, (cfg->fc_flags & RTF_ADDRCONF) ? 0 : DST_NOCOUNT, table);
    if (!rt)
        goto out;
    if (cfg->fc_flags & RTF_EXPIRES)
        rt6_set_expires(rt, jiffies + clock_to_ticks(cfg->fc_expires));
    else
        rt6_clean_expires(rt);

    if (cfg->fc_protocol == RTPROT_UNSPEC)
        cfg->fc_protocol = RTPROT_BOOT;
    rt->rt6i_protocol = (u8)cfg->fc_protocol;

    addr_type = ipv6_addr_type(&cfg->fc_dst);
    if (addr_type & IN6T_MULTICAST)
        rt->dst.input = ip6_mc_input;
    else if (cfg->fc_flags & RTF_LOCAL)
        rt->dst.input = ip6_input;
    else
        rt->dst.input = ip6_forward;
    rt->dst.output = ip6_output;

    ipv6_addr_prefix(&rt->rt6i_dst.addr, &cfg->fc_dst, cfg->fc_dst_len);
    rt->rt6i_dst.plen = cfg->fc_dst_len;
    if (rt->rt6i_dst.plen == 128) {
        // Its metrics are written in place, through the peer of the
        // destination, which takes them over on the first write.
        rt->dst.flags |= DST_HOST;
        rt->dst._metrics |= DST_METRICS_FORCE_OVERWRITE;
    }
    ipv6_addr_prefix(&rt->rt6i_src.addr, &cfg->fc_src, cfg->fc_src_len);
    rt->rt6i_src.plen = cfg->fc_src_len;
    rt->rt6i_metric = cfg->fc_metric;

    // Packets of a true route through lo would loop in the kernel: such a
    // route (to anything but a loopback or local address) is a reject
    // route, as are the routes asked for as one.
    if ((cfg->fc_flags & RTF_REJECT) ||
        (dev && (dev->flags & IFF_LOOPBACK) && !(addr_type & IN6T_LOOPBACK) && !(cfg->fc_flags & RTF_LOCAL))) {
        if (dev != net->loopback_dev) {
            if (dev) {
                dev_put(dev);
                in6_dev_put(idev);
            }
            dev = net->loopback_dev;
            dev_hold(dev);
            idev = in6_dev_get(dev);
            if (!idev) {
                err = -ENODEV;
                goto out;
            }
        }
        make_reject(rt, cfg->fc_type);
        goto install_route;
    }

    if (cfg->fc_flags & RTF_GATEWAY) {
        rt->rt6i_gateway = cfg->fc_gateway;
        err = check_gateway(net, cfg, &dev, &idev);
        if (err)
            goto out;
        err = -EINVAL;
        if (!dev || (dev->flags & IFF_LOOPBACK))
            goto out;
    }

    err = -ENODEV;
    if (!dev || !idev)
        goto out;
    err = set_prefsrc(net, cfg, rt, dev);
    if (err)
        goto out;
    rt->rt6i_flags = cfg->fc_flags;

install_route:
    rt->dst.dev = dev;
    rt->rt6i_idev = idev;
    rt->rt6i_table = table;
    cfg->fc_nlinfo.nl_net = dev_net(dev);
    return ip6_ins_rt_cfg(rt, &cfg->fc_nlinfo, cfg->fc_mx, cfg->fc_mx_len);

out:
    if (dev)
        dev_put(dev);
    if (idev)
        in6_dev_put(idev);
    if (rt)
        dst_free(&rt->dst);
    return err;
}

int ip6_route_del(struct fib6_config *cfg)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    if (!prefix_len_ok(cfg->fc_dst_len) || !prefix_len_ok(cfg->fc_src_len))
        return -EINVAL;
    struct fib6_table *table = fib6_get_table(net, cfg->fc_table);
    if (!table)
        return -ESRCH;

    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn =
        fib6_locate(&table->tb6_root, &cfg->fc_dst, cfg->fc_dst_len, &cfg->fc_src, cfg->fc_src_len);
    for (struct rt6_info *rt = fn ? fn->leaf : nullptr; rt; rt = static_cast<struct rt6_info *>(rt->dst.rt6_next)) {
        if (!route_matches(rt, cfg))
            continue;
        dst_hold(&rt->dst);
        read_unlock_bh(&table->tb6_lock);
        return route_del_one(rt, &cfg->fc_nlinfo);
    }
    read_unlock_bh(&table->tb6_lock);
    return -ESRCH;
}

int ipv6_route_ioctl(struct net *net, unsigned int cmd, void *arg)
{
    if (cmd != SIOCADDRT && cmd != SIOCDELRT)
        return -EINVAL;
    if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    struct in6_rtmsg rtmsg;
    if (copy_from_user(&rtmsg, arg, sizeof(rtmsg)))
        return -EFAULT;
    struct fib6_config cfg;
    rtmsg_to_fib6_config(net, &rtmsg, &cfg);
    rtnl_lock();
    int err = cmd == SIOCADDRT ? ip6_route_add(&cfg) : ip6_route_del(&cfg);
    rtnl_unlock();
    return err;
}

void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = info->nl_net;
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    // The tree notifies with its lock held and bottom halves off.
    gfp_t gfp = preemptible() ? GFP_KERNEL_CTX : GFP_ATOMIC_CTX;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(RT6_NLMSG_PAYLOAD, gfp);
    if (!skb)
        goto errout;
    err = rt6_fill_node(net, skb, rt, nullptr, nullptr, 0, event, info->portid, seq, false, 0, 0);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, info->portid, RTNLGRP_IPV6_ROUTE, info->nlh, gfp);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_IPV6_ROUTE, err);
}

int rt6_dump_route(struct rt6_info *rt, void *p_arg)
{
    auto *arg = static_cast<struct rt6_rtnl_dump_arg *>(p_arg);
    struct netlink_callback *cb = arg->cb;
    bool prefix = false;
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct rtmsg))
        prefix = (static_cast<struct rtmsg *>(nlmsg_data(cb->nlh))->rtm_flags & RTM_F_PREFIX) != 0;
    return rt6_fill_node(arg->net, arg->skb, rt, nullptr, nullptr, 0, RTM_NEWROUTE, NETLINK_CB(cb->skb).portid,
                         cb->nlh->nlmsg_seq, prefix, 0, NLM_F_MULTI);
}

struct ctl_table *ipv6_route_sysctl_init(struct net *net)
{
    auto *table = static_cast<struct ctl_table *>(
        kmemdup(ipv6_route_table_template, sizeof(ipv6_route_table_template), GFP_KERNEL_CTX));
    if (!table)
        return nullptr;
    struct netns_ipv6 *v6 = &net->ipv6;
    void *data[] = {&v6->flush_delay,          &v6->ip6_dst_ops.gc_thresh, &v6->ip6_rt_max_size,
                    &v6->ip6_rt_gc_min_interval, &v6->ip6_rt_gc_timeout,  &v6->ip6_rt_gc_interval,
                    &v6->ip6_rt_gc_elasticity,  &v6->ip6_rt_mtu_expires, &v6->ip6_rt_min_advmss,
                    &v6->ip6_rt_gc_min_interval};
    static_assert(sizeof(data) / sizeof(data[0]) + 1 ==
                  sizeof(ipv6_route_table_template) / sizeof(ipv6_route_table_template[0]));
    for (size_t i = 0; i < sizeof(data) / sizeof(data[0]); i++)
        table[i].data = data[i];
    table[0].extra1 = net;
    // Namespaces of other user namespaces do not see the table at all.
    if (net->user_ns != &init_user_ns)
        table[0].procname = nullptr;
    return table;
}

int __init ip6_route_cfg_init(void)
{
    rtm_ipv6_policy_init();
    int err = register_pernet_subsys(&ip6_route_cfg_net_ops);
    if (err)
        return err;
    if (__rtnl_register(PF_INET6, RTM_NEWROUTE, inet6_rtm_newroute, nullptr, nullptr) ||
        __rtnl_register(PF_INET6, RTM_DELROUTE, inet6_rtm_delroute, nullptr, nullptr) ||
        __rtnl_register(PF_INET6, RTM_GETROUTE, inet6_rtm_getroute, inet6_dump_fib, nullptr)) {
        ip6_route_cfg_exit();
        return -ENOBUFS;
    }
    return 0;
}

void ip6_route_cfg_exit(void)
{
    // Only the route slots: the family's table serves other messages too.
    rtnl_unregister(PF_INET6, RTM_NEWROUTE);
    rtnl_unregister(PF_INET6, RTM_DELROUTE);
    rtnl_unregister(PF_INET6, RTM_GETROUTE);
    unregister_pernet_subsys(&ip6_route_cfg_net_ops);
}

} // extern "C"
