// Route information shared by identical routes: validating a route request
// into a `fib_info` (nexthop devices and scopes), the three global indexes
// (content, preferred source, nexthop device), dead and alive marking on
// device and address events, multipath and default-route choice, and the
// route message writer.
//
// Creation, release and the sync calls run under the RTNL; the hashes are
// also read from packet processing (ip_fib_check_default) under
// fib_info_lock.
#include <tovix/arp.h>
#include <tovix/bug.h>
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inetdevice.h>
#include <tovix/ip_fib.h>
#include <tovix/jiffies.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

const struct fib_prop fib_props[RTN_MAX + 1] = {
    {0, RT_SCOPE_NOWHERE},                // RTN_UNSPEC
    {0, RT_SCOPE_UNIVERSE},               // RTN_UNICAST
    {0, RT_SCOPE_HOST},                   // RTN_LOCAL
    {0, RT_SCOPE_LINK},                   // RTN_BROADCAST
    {0, RT_SCOPE_LINK},                   // RTN_ANYCAST
    {0, RT_SCOPE_UNIVERSE},               // RTN_MULTICAST
    {-EINVAL, RT_SCOPE_UNIVERSE},         // RTN_BLACKHOLE
    {-EHOSTUNREACH, RT_SCOPE_UNIVERSE},   // RTN_UNREACHABLE
    {-EACCES, RT_SCOPE_UNIVERSE},         // RTN_PROHIBIT
    {-EAGAIN, RT_SCOPE_UNIVERSE},         // RTN_THROW
    {-EINVAL, RT_SCOPE_NOWHERE},          // RTN_NAT
    {-EINVAL, RT_SCOPE_NOWHERE},          // RTN_XRESOLVE
};

namespace {

DEFINE_SPINLOCK(fib_info_lock);
DEFINE_SPINLOCK(fib_multipath_lock);

struct hlist_head *fib_info_hash;
struct hlist_head *fib_info_laddrhash;
unsigned int fib_info_hash_size;
unsigned int fib_info_cnt;

constexpr unsigned int DEVINDEX_HASHBITS = 8;
constexpr unsigned int DEVINDEX_HASHSIZE = 1u << DEVINDEX_HASHBITS;
struct hlist_head fib_info_devhash[DEVINDEX_HASHSIZE];

const u32 fib_default_metrics[RTAX_MAX] = {};

inline unsigned int fib_devindex_hashfn(unsigned int val)
{
    unsigned int mask = DEVINDEX_HASHSIZE - 1;
    return (val ^ (val >> DEVINDEX_HASHBITS) ^ (val >> (DEVINDEX_HASHBITS * 2))) & mask;
}

inline unsigned int fib_info_hashfn(const struct fib_info *fi)
{
    unsigned int mask = fib_info_hash_size - 1;
    unsigned int val = (unsigned)fi->fib_nhs;
    val ^= (unsigned)(fi->fib_protocol << 8) | fi->fib_scope;
    val ^= fi->fib_prefsrc;
    val ^= fi->fib_priority;
    for (int i = 0; i < fi->fib_nhs; i++)
        val ^= fib_devindex_hashfn((unsigned)fi->fib_nh[i].nh_oif);
    return (val ^ (val >> 7) ^ (val >> 12)) & mask;
}

inline unsigned int fib_laddr_hashfn(__be32 val)
{
    unsigned int mask = fib_info_hash_size - 1;
    return (val ^ (val >> 7) ^ (val >> 14)) & mask;
}

struct hlist_head *fib_info_hash_alloc(unsigned int bytes)
{
    return static_cast<struct hlist_head *>(kzalloc(bytes, GFP_KERNEL_CTX));
}

void fib_info_hash_move(struct hlist_head *new_info_hash, struct hlist_head *new_laddrhash, unsigned int new_size)
{
    struct hlist_head *old_info_hash = fib_info_hash, *old_laddrhash = fib_info_laddrhash;
    unsigned int old_size = fib_info_hash_size;

    spin_lock_bh(&fib_info_lock);
    fib_info_hash_size = new_size;
    for (unsigned int i = 0; i < old_size; i++) {
        struct hlist_node *n = old_info_hash[i].first;
        while (n) {
            struct hlist_node *next = n->next;
            struct fib_info *fi = container_of(n, struct fib_info, fib_hash);
            hlist_del(&fi->fib_hash);
            hlist_add_head(&fi->fib_hash, &new_info_hash[fib_info_hashfn(fi)]);
            n = next;
        }
    }
    fib_info_hash = new_info_hash;
    for (unsigned int i = 0; i < old_size; i++) {
        struct hlist_node *n = old_laddrhash[i].first;
        while (n) {
            struct hlist_node *next = n->next;
            struct fib_info *fi = container_of(n, struct fib_info, fib_lhash);
            hlist_del(&fi->fib_lhash);
            hlist_add_head(&fi->fib_lhash, &new_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
            n = next;
        }
    }
    fib_info_laddrhash = new_laddrhash;
    spin_unlock_bh(&fib_info_lock);
    kfree(old_info_hash);
    kfree(old_laddrhash);
}

void free_fib_info_rcu(struct rcu_head *head)
{
    struct fib_info *fi = container_of(head, struct fib_info, rcu);
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (nh->nh_dev)
            dev_put(nh->nh_dev);
        free_nh_exceptions(nh);
        if (nh->nh_pcpu_rth_output) {
            rt_fibinfo_free_cpus(nh->nh_pcpu_rth_output);
            free_percpu(nh->nh_pcpu_rth_output);
        }
        rt_fibinfo_free(&nh->nh_rth_input);
    }
    if (fi->fib_metrics != fib_default_metrics)
        kfree(fi->fib_metrics);
    kfree(fi);
}

int fib_count_nexthops(struct rtnexthop *rtnh, int remaining)
{
    int nhs = 0;
    while (remaining >= (int)sizeof(*rtnh) && RTNH_OK(rtnh, remaining)) {
        nhs++;
        remaining -= RTNH_ALIGN(rtnh->rtnh_len);
        rtnh = RTNH_NEXT(rtnh);
    }
    // Leftover bytes mean a malformed list.
    return remaining > 0 ? 0 : nhs;
}

// The gateway and realm attributes inside one nexthop entry.
void rtnh_attrs(struct rtnexthop *rtnh, __be32 *gw, u32 *flow, bool *has_gw, bool *has_flow)
{
    int attrlen = rtnh->rtnh_len - (int)sizeof(*rtnh);
    *has_gw = *has_flow = false;
    if (attrlen <= 0)
        return;
    struct nlattr *attrs = RTNH_DATA(rtnh);
    struct nlattr *nla = nla_find(attrs, attrlen, RTA_GATEWAY);
    if (nla && nla_len(nla) >= 4) {
        *gw = nla_get_be32(nla);
        *has_gw = true;
    }
    nla = nla_find(attrs, attrlen, RTA_FLOW);
    if (nla && nla_len(nla) >= 4) {
        *flow = nla_get_u32(nla);
        *has_flow = true;
    }
}

int fib_get_nhs(struct fib_info *fi, struct rtnexthop *rtnh, int remaining, struct fib_config *cfg)
{
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (!RTNH_OK(rtnh, remaining))
            return -EINVAL;
        nh->nh_flags = (cfg->fc_flags & ~0xFFu) | rtnh->rtnh_flags;
        nh->nh_oif = rtnh->rtnh_ifindex;
        nh->nh_weight = rtnh->rtnh_hops + 1;
        __be32 gw = 0;
        u32 flow = 0;
        bool hg, hf;
        rtnh_attrs(rtnh, &gw, &flow, &hg, &hf);
        nh->nh_gw = gw;
        nh->nh_tclassid = flow;
        if (flow)
            fi->fib_net->ipv4.fib_num_tclassid_users++;
        remaining -= RTNH_ALIGN(rtnh->rtnh_len);
        rtnh = RTNH_NEXT(rtnh);
    }
    return 0;
}

int fib_check_nh(struct fib_config *cfg, struct fib_info *fi, struct fib_nh *nh)
{
    struct net *net = cfg->fc_nlinfo.nl_net;
    if (nh->nh_gw) {
        if (nh->nh_flags & RTNH_F_ONLINK) {
            if (cfg->fc_scope >= RT_SCOPE_LINK)
                return -EINVAL;
            if (inet_addr_type(net, nh->nh_gw) != RTN_UNICAST)
                return -EINVAL;
            struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
            if (!dev)
                return -ENODEV;
            if (!(dev->flags & IFF_UP))
                return -ENETDOWN;
            nh->nh_dev = dev;
            dev_hold(dev);
            nh->nh_scope = RT_SCOPE_LINK;
            return 0;
        }
        rcu_read_lock();
        struct flowi4 fl4 = {};
        fl4.daddr = nh->nh_gw;
        fl4.flowi4_scope = (u8)(cfg->fc_scope + 1);
        if (fl4.flowi4_scope < RT_SCOPE_LINK)
            fl4.flowi4_scope = RT_SCOPE_LINK;
        fl4.flowi4_oif = nh->nh_oif;
        struct fib_result res = {};
        int err = fib_lookup(net, &fl4, &res);
        if (err) {
            rcu_read_unlock();
            return err;
        }
        err = -EINVAL;
        if (res.type != RTN_UNICAST && res.type != RTN_LOCAL)
            goto out;
        nh->nh_scope = res.scope;
        nh->nh_oif = FIB_RES_OIF(res);
        nh->nh_dev = FIB_RES_DEV(res);
        if (!nh->nh_dev)
            goto out;
        dev_hold(nh->nh_dev);
        err = (nh->nh_dev->flags & IFF_UP) ? 0 : -ENETDOWN;
    out:
        rcu_read_unlock();
        return err;
    }
    if (nh->nh_flags & (RTNH_F_PERVASIVE | RTNH_F_ONLINK))
        return -EINVAL;
    struct net_device *dev = __dev_get_by_index(net, nh->nh_oif);
    struct in_device *in_dev = dev ? __in_dev_get_rtnl(dev) : nullptr;
    if (!in_dev)
        return -ENODEV;
    if (!(dev->flags & IFF_UP))
        return -ENETDOWN;
    nh->nh_dev = dev;
    dev_hold(dev);
    nh->nh_scope = RT_SCOPE_HOST;
    (void)fi;
    return 0;
}

struct fib_info *fib_find_info(const struct fib_info *nfi)
{
    struct hlist_head *head = &fib_info_hash[fib_info_hashfn(nfi)];
    for (struct hlist_node *p = head->first; p; p = p->next) {
        struct fib_info *fi = container_of(p, struct fib_info, fib_hash);
        if (fi->fib_net != nfi->fib_net || fi->fib_nhs != nfi->fib_nhs)
            continue;
        if (nfi->fib_protocol == fi->fib_protocol && nfi->fib_scope == fi->fib_scope &&
            nfi->fib_prefsrc == fi->fib_prefsrc && nfi->fib_priority == fi->fib_priority &&
            nfi->fib_type == fi->fib_type &&
            memcmp(nfi->fib_metrics, fi->fib_metrics, sizeof(u32) * RTAX_MAX) == 0 &&
            ((nfi->fib_flags ^ fi->fib_flags) & ~RTNH_F_DEAD) == 0) {
            bool same = true;
            for (int i = 0; i < fi->fib_nhs && same; i++) {
                const struct fib_nh *a = &fi->fib_nh[i], *b = &nfi->fib_nh[i];
                same = a->nh_oif == b->nh_oif && a->nh_gw == b->nh_gw && a->nh_scope == b->nh_scope &&
                       a->nh_weight == b->nh_weight && a->nh_tclassid == b->nh_tclassid &&
                       ((a->nh_flags ^ b->nh_flags) & ~RTNH_F_DEAD) == 0;
            }
            if (same)
                return fi;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

void free_fib_info(struct fib_info *fi)
{
    if (!fi->fib_dead) {
        pr_warn("Freeing alive fib_info %p\n", fi);
        return;
    }
    fib_info_cnt--;
    for (int i = 0; i < fi->fib_nhs; i++)
        if (fi->fib_nh[i].nh_tclassid)
            fi->fib_net->ipv4.fib_num_tclassid_users--;
    call_rcu(&fi->rcu, free_fib_info_rcu);
}

void fib_release_info(struct fib_info *fi)
{
    spin_lock_bh(&fib_info_lock);
    if (fi && --fi->fib_treeref == 0) {
        hlist_del(&fi->fib_hash);
        if (fi->fib_prefsrc)
            hlist_del(&fi->fib_lhash);
        for (int i = 0; i < fi->fib_nhs; i++) {
            if (!fi->fib_nh[i].nh_dev)
                continue;
            hlist_del(&fi->fib_nh[i].nh_hash);
        }
        fi->fib_dead = 1;
        spin_unlock_bh(&fib_info_lock);
        fib_info_put(fi);
        return;
    }
    spin_unlock_bh(&fib_info_lock);
}

struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio)
{
    if (!fah)
        return nullptr;
    for (struct list_head *p = fah->next; p != fah; p = p->next) {
        struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
        if (fa->fa_tos > tos)
            continue;
        if (fa->fa_info->fib_priority >= prio || fa->fa_tos < tos)
            return fa;
    }
    return nullptr;
}

int fib_nh_match(struct fib_config *cfg, struct fib_info *fi)
{
    if (cfg->fc_priority && cfg->fc_priority != fi->fib_priority)
        return 1;
    if (cfg->fc_oif || cfg->fc_gw) {
        if ((!cfg->fc_oif || cfg->fc_oif == fi->fib_nh[0].nh_oif) &&
            (!cfg->fc_gw || cfg->fc_gw == fi->fib_nh[0].nh_gw))
            return 0;
        return 1;
    }
    if (!cfg->fc_mp)
        return 0;
    struct rtnexthop *rtnh = cfg->fc_mp;
    int remaining = cfg->fc_mp_len;
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (!RTNH_OK(rtnh, remaining))
            return -EINVAL;
        if (rtnh->rtnh_ifindex && rtnh->rtnh_ifindex != nh->nh_oif)
            return 1;
        __be32 gw = 0;
        u32 flow = 0;
        bool hg, hf;
        rtnh_attrs(rtnh, &gw, &flow, &hg, &hf);
        if (hg && gw != nh->nh_gw)
            return 1;
        if (hf && flow != nh->nh_tclassid)
            return 1;
        remaining -= RTNH_ALIGN(rtnh->rtnh_len);
        rtnh = RTNH_NEXT(rtnh);
    }
    return 0;
}

__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh)
{
    nh->nh_saddr = inet_select_addr(nh->nh_dev, nh->nh_gw, nh->nh_parent->fib_scope);
    nh->nh_saddr_genid = dev_addr_genid(net);
    return nh->nh_saddr;
}

__be32 __fib_res_prefsrc(struct fib_result *res)
{
    struct fib_nh *nh = &FIB_RES_NH(*res);
    if (nh->nh_saddr_genid == dev_addr_genid(res->fi->fib_net))
        return nh->nh_saddr;
    return fib_info_update_nh_saddr(res->fi->fib_net, nh);
}

struct fib_info *fib_create_info(struct fib_config *cfg)
{
    int err;
    struct fib_info *fi = nullptr, *ofi;
    int nhs = 1;
    struct net *net = cfg->fc_nlinfo.nl_net;

    if (cfg->fc_type > RTN_MAX)
        goto err_inval;
    if (fib_props[cfg->fc_type].scope > cfg->fc_scope)
        goto err_inval;
    if (cfg->fc_mp) {
        nhs = fib_count_nexthops(cfg->fc_mp, cfg->fc_mp_len);
        if (nhs == 0)
            goto err_inval;
    }

    err = -ENOBUFS;
    if (fib_info_cnt >= fib_info_hash_size) {
        unsigned int new_size = fib_info_hash_size << 1;
        if (!new_size)
            new_size = 16;
        unsigned int bytes = new_size * (unsigned)sizeof(struct hlist_head);
        struct hlist_head *new_info_hash = fib_info_hash_alloc(bytes);
        struct hlist_head *new_laddrhash = fib_info_hash_alloc(bytes);
        if (!new_info_hash || !new_laddrhash) {
            kfree(new_info_hash);
            kfree(new_laddrhash);
        } else {
            fib_info_hash_move(new_info_hash, new_laddrhash, new_size);
        }
        if (!fib_info_hash_size)
            goto failure;
    }

    fi = static_cast<struct fib_info *>(
        kzalloc(sizeof(*fi) + (size_t)(nhs - 1) * sizeof(struct fib_nh), GFP_KERNEL_CTX));
    if (!fi)
        goto failure;
    fib_info_cnt++;
    if (cfg->fc_mx) {
        fi->fib_metrics = static_cast<u32 *>(kzalloc(sizeof(u32) * RTAX_MAX, GFP_KERNEL_CTX));
        if (!fi->fib_metrics) {
            fi->fib_metrics = const_cast<u32 *>(fib_default_metrics);
            fi->fib_dead = 1;
            free_fib_info(fi);
            return (struct fib_info *)ERR_PTR(-ENOBUFS);
        }
    } else {
        fi->fib_metrics = const_cast<u32 *>(fib_default_metrics);
    }
    fi->fib_net = net;
    fi->fib_protocol = cfg->fc_protocol;
    fi->fib_scope = cfg->fc_scope;
    fi->fib_flags = cfg->fc_flags;
    fi->fib_priority = cfg->fc_priority;
    fi->fib_prefsrc = cfg->fc_prefsrc;
    fi->fib_type = cfg->fc_type;
    fi->fib_nhs = nhs;
    for (int i = 0; i < nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        nh->nh_parent = fi;
        nh->nh_pcpu_rth_output = alloc_percpu(struct rtable *);
        if (!nh->nh_pcpu_rth_output)
            goto failure;
    }

    if (cfg->fc_mx) {
        struct nlattr *nla;
        int remaining;
        nla_for_each_attr(nla, cfg->fc_mx, cfg->fc_mx_len, remaining)
        {
            int type = nla_type(nla);
            if (!type)
                continue;
            if (type > RTAX_MAX)
                goto err_inval;
            if (nla_len(nla) < 4)
                goto err_inval;
            u32 val = nla_get_u32(nla);
            if (type == RTAX_ADVMSS && val > 65535 - 40)
                val = 65535 - 40;
            if (type == RTAX_MTU && val > 65535 - 15)
                val = 65535 - 15;
            fi->fib_metrics[type - 1] = val;
        }
    }

    if (cfg->fc_mp) {
        err = fib_get_nhs(fi, cfg->fc_mp, cfg->fc_mp_len, cfg);
        if (err != 0)
            goto failure;
        if (cfg->fc_oif && fi->fib_nh[0].nh_oif != cfg->fc_oif)
            goto err_inval;
        if (cfg->fc_gw && fi->fib_nh[0].nh_gw != cfg->fc_gw)
            goto err_inval;
        if (cfg->fc_flow && fi->fib_nh[0].nh_tclassid != cfg->fc_flow)
            goto err_inval;
    } else {
        struct fib_nh *nh = fi->fib_nh;
        nh->nh_oif = cfg->fc_oif;
        nh->nh_gw = cfg->fc_gw;
        nh->nh_flags = cfg->fc_flags;
        nh->nh_tclassid = cfg->fc_flow;
        if (nh->nh_tclassid)
            net->ipv4.fib_num_tclassid_users++;
        nh->nh_weight = 1;
    }

    if (fib_props[cfg->fc_type].error) {
        if (cfg->fc_gw || cfg->fc_oif || cfg->fc_mp)
            goto err_inval;
        goto link_it;
    }
    switch (cfg->fc_type) {
    case RTN_UNICAST:
    case RTN_LOCAL:
    case RTN_BROADCAST:
    case RTN_ANYCAST:
    case RTN_MULTICAST:
        break;
    default:
        goto err_inval;
    }
    if (cfg->fc_scope > RT_SCOPE_HOST)
        goto err_inval;

    if (cfg->fc_scope == RT_SCOPE_HOST) {
        struct fib_nh *nh = fi->fib_nh;
        if (nhs != 1 || nh->nh_gw)
            goto err_inval;
        nh->nh_scope = RT_SCOPE_NOWHERE;
        nh->nh_dev = dev_get_by_index(net, fi->fib_nh->nh_oif);
        err = -ENODEV;
        if (!nh->nh_dev)
            goto failure;
    } else {
        for (int i = 0; i < nhs; i++) {
            err = fib_check_nh(cfg, fi, &fi->fib_nh[i]);
            if (err != 0)
                goto failure;
        }
    }

    if (fi->fib_prefsrc) {
        if (cfg->fc_type != RTN_LOCAL || !cfg->fc_dst || fi->fib_prefsrc != cfg->fc_dst)
            if (inet_addr_type(net, fi->fib_prefsrc) != RTN_LOCAL)
                goto err_inval;
    }
    for (int i = 0; i < nhs; i++)
        fib_info_update_nh_saddr(net, &fi->fib_nh[i]);

link_it:
    ofi = fib_find_info(fi);
    if (ofi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
        ofi->fib_treeref++;
        return ofi;
    }
    fi->fib_treeref++;
    atomic_inc(&fi->fib_clntref);
    spin_lock_bh(&fib_info_lock);
    hlist_add_head(&fi->fib_hash, &fib_info_hash[fib_info_hashfn(fi)]);
    if (fi->fib_prefsrc)
        hlist_add_head(&fi->fib_lhash, &fib_info_laddrhash[fib_laddr_hashfn(fi->fib_prefsrc)]);
    for (int i = 0; i < nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (!nh->nh_dev)
            continue;
        hlist_add_head(&nh->nh_hash, &fib_info_devhash[fib_devindex_hashfn((unsigned)nh->nh_dev->ifindex)]);
    }
    spin_unlock_bh(&fib_info_lock);
    return fi;

err_inval:
    err = -EINVAL;
failure:
    if (fi) {
        fi->fib_dead = 1;
        free_fib_info(fi);
    }
    return (struct fib_info *)ERR_PTR(err);
}

int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
                  int dst_len, u8 tos, struct fib_info *fi, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, event, sizeof(struct rtmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    struct rtmsg *rtm = static_cast<struct rtmsg *>(nlmsg_data(nlh));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (u8)dst_len;
    rtm->rtm_src_len = 0;
    rtm->rtm_tos = tos;
    rtm->rtm_table = tb_id < 256 ? (u8)tb_id : (u8)RT_TABLE_COMPAT;
    rtm->rtm_type = type;
    rtm->rtm_flags = fi->fib_flags;
    rtm->rtm_scope = fi->fib_scope;
    rtm->rtm_protocol = fi->fib_protocol;
    if (nla_put_u32(skb, RTA_TABLE, tb_id))
        goto nla_put_failure;
    if (rtm->rtm_dst_len && nla_put_be32(skb, RTA_DST, dst))
        goto nla_put_failure;
    if (fi->fib_priority && nla_put_u32(skb, RTA_PRIORITY, fi->fib_priority))
        goto nla_put_failure;
    if (rtnetlink_put_metrics(skb, fi->fib_metrics) < 0)
        goto nla_put_failure;
    if (fi->fib_prefsrc && nla_put_be32(skb, RTA_PREFSRC, fi->fib_prefsrc))
        goto nla_put_failure;
    if (fi->fib_nhs == 1) {
        if (fi->fib_nh->nh_gw && nla_put_be32(skb, RTA_GATEWAY, fi->fib_nh->nh_gw))
            goto nla_put_failure;
        if (fi->fib_nh->nh_oif && nla_put_u32(skb, RTA_OIF, (u32)fi->fib_nh->nh_oif))
            goto nla_put_failure;
        if (fi->fib_nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, fi->fib_nh->nh_tclassid))
            goto nla_put_failure;
    }
    if (fi->fib_nhs > 1) {
        struct nlattr *mp = nla_nest_start(skb, RTA_MULTIPATH);
        if (!mp)
            goto nla_put_failure;
        for (int i = 0; i < fi->fib_nhs; i++) {
            struct fib_nh *nh = &fi->fib_nh[i];
            struct rtnexthop *rtnh = static_cast<struct rtnexthop *>(nla_reserve_nohdr(skb, sizeof(*rtnh)));
            if (!rtnh)
                goto nla_put_failure;
            rtnh->rtnh_flags = (u8)(nh->nh_flags & 0xFF);
            rtnh->rtnh_hops = (u8)(nh->nh_weight - 1);
            rtnh->rtnh_ifindex = nh->nh_oif;
            if (nh->nh_gw && nla_put_be32(skb, RTA_GATEWAY, nh->nh_gw))
                goto nla_put_failure;
            if (nh->nh_tclassid && nla_put_u32(skb, RTA_FLOW, nh->nh_tclassid))
                goto nla_put_failure;
            rtnh->rtnh_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)rtnh);
        }
        nla_nest_end(skb, mp);
    }
    return nlmsg_end(skb, nlh);

nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct nl_info *info,
               unsigned int nlm_flags)
{
    u32 seq = info->nlh ? info->nlh->nlmsg_seq : 0;
    size_t payload = 188 + 28 * (size_t)fa->fa_info->fib_nhs;
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(payload, GFP_KERNEL_CTX);
    if (!skb)
        goto errout;
    err = fib_dump_info(skb, info->portid, seq, event, tb_id, fa->fa_type, key, dst_len, fa->fa_tos,
                        fa->fa_info, nlm_flags);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, info->nl_net, info->portid, RTNLGRP_IPV4_ROUTE, info->nlh, GFP_KERNEL_CTX);
    return;
errout:
    rtnl_set_sk_err(info->nl_net, RTNLGRP_IPV4_ROUTE, err);
}

int fib_sync_down_addr(struct net *net, __be32 local)
{
    int ret = 0;
    if (!fib_info_laddrhash || local == 0)
        return 0;
    struct hlist_head *head = &fib_info_laddrhash[fib_laddr_hashfn(local)];
    for (struct hlist_node *p = head->first; p; p = p->next) {
        struct fib_info *fi = container_of(p, struct fib_info, fib_lhash);
        if (fi->fib_net != net)
            continue;
        if (fi->fib_prefsrc == local) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_down_dev(struct net_device *dev, int force)
{
    int ret = 0;
    int scope = RT_SCOPE_NOWHERE;
    struct fib_info *prev_fi = nullptr;
    struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];

    if (force)
        scope = -1;
    for (struct hlist_node *p = head->first; p; p = p->next) {
        struct fib_nh *nh = container_of(p, struct fib_nh, nh_hash);
        struct fib_info *fi = nh->nh_parent;
        if (nh->nh_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int dead = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            struct fib_nh *n2 = &fi->fib_nh[i];
            if (n2->nh_flags & RTNH_F_DEAD)
                dead++;
            else if (n2->nh_dev == dev && n2->nh_scope != scope) {
                n2->nh_flags |= RTNH_F_DEAD;
                spin_lock_bh(&fib_multipath_lock);
                fi->fib_power -= n2->nh_power;
                n2->nh_power = 0;
                spin_unlock_bh(&fib_multipath_lock);
                dead++;
            }
            if (force > 1 && n2->nh_dev == dev) {
                dead = fi->fib_nhs;
                break;
            }
        }
        if (dead == fi->fib_nhs) {
            fi->fib_flags |= RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

int fib_sync_up(struct net_device *dev)
{
    int ret = 0;
    if (!(dev->flags & IFF_UP))
        return 0;
    struct fib_info *prev_fi = nullptr;
    struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];
    for (struct hlist_node *p = head->first; p; p = p->next) {
        struct fib_nh *nh = container_of(p, struct fib_nh, nh_hash);
        struct fib_info *fi = nh->nh_parent;
        if (nh->nh_dev != dev || fi == prev_fi)
            continue;
        prev_fi = fi;
        int alive = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            struct fib_nh *n2 = &fi->fib_nh[i];
            if (!(n2->nh_flags & RTNH_F_DEAD)) {
                alive++;
                continue;
            }
            if (!n2->nh_dev || !(n2->nh_dev->flags & IFF_UP))
                continue;
            if (n2->nh_dev != dev || !__in_dev_get_rtnl(dev))
                continue;
            alive++;
            spin_lock_bh(&fib_multipath_lock);
            n2->nh_power = 0;
            n2->nh_flags &= ~RTNH_F_DEAD;
            spin_unlock_bh(&fib_multipath_lock);
        }
        if (alive > 0) {
            fi->fib_flags &= ~RTNH_F_DEAD;
            ret++;
        }
    }
    return ret;
}

void fib_select_multipath(struct fib_result *res)
{
    struct fib_info *fi = res->fi;
    spin_lock_bh(&fib_multipath_lock);
    if (fi->fib_power <= 0) {
        int power = 0;
        for (int i = 0; i < fi->fib_nhs; i++) {
            struct fib_nh *nh = &fi->fib_nh[i];
            if (!(nh->nh_flags & RTNH_F_DEAD)) {
                power += nh->nh_weight;
                nh->nh_power = nh->nh_weight;
            }
        }
        fi->fib_power = power;
        if (power <= 0) {
            spin_unlock_bh(&fib_multipath_lock);
            res->nh_sel = 0;
            return;
        }
    }
    int w = (int)(jiffies % (unsigned long)fi->fib_power);
    for (int i = 0; i < fi->fib_nhs; i++) {
        struct fib_nh *nh = &fi->fib_nh[i];
        if (!(nh->nh_flags & RTNH_F_DEAD) && nh->nh_power) {
            if ((w -= nh->nh_power) <= 0) {
                nh->nh_power--;
                fi->fib_power--;
                res->nh_sel = (unsigned char)i;
                spin_unlock_bh(&fib_multipath_lock);
                return;
            }
        }
    }
    res->nh_sel = 0;
    spin_unlock_bh(&fib_multipath_lock);
}

} // extern "C"

namespace {

// Whether a default gateway still looks alive (see fib_select_default).
bool fib_detect_death(struct fib_info *fi, int order, struct fib_info **last_resort, int *last_idx, int dflt)
{
    int state = NUD_NONE;
    struct neighbour *n = neigh_lookup(&arp_tbl, &fi->fib_nh[0].nh_gw, fi->fib_nh[0].nh_dev);
    if (n) {
        state = n->nud_state;
        neigh_release(n);
    }
    if (state == NUD_REACHABLE)
        return false;
    if ((state & NUD_VALID) && order != dflt)
        return false;
    if ((state & NUD_VALID) || (*last_idx < 0 && order > dflt)) {
        *last_resort = fi;
        *last_idx = order;
    }
    return true;
}

} // namespace

extern "C" void fib_select_default(struct fib_result *res)
{
    struct fib_info *fi = nullptr, *last_resort = nullptr;
    struct fib_table *tb = res->table;
    int order = -1, last_idx = -1;
    int dflt = tb->tb_default;
    struct list_head *fa_head = res->fa_head;
    u32 last_prio = res->fi->fib_priority;

    for (struct list_head *p = fa_head->next; p != fa_head; p = p->next) {
        struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
        struct fib_info *next_fi = fa->fa_info;
        if (next_fi->fib_scope != res->scope || fa->fa_type != RTN_UNICAST)
            continue;
        if (next_fi->fib_priority > last_prio)
            break;
        if (!next_fi->fib_nh[0].nh_gw || next_fi->fib_nh[0].nh_scope != RT_SCOPE_LINK)
            continue;
        fa->fa_state |= FA_S_ACCESSED;
        if (!fi) {
            if (next_fi != res->fi)
                break;
        } else if (!fib_detect_death(fi, order, &last_resort, &last_idx, dflt)) {
            res->fi = fi;
            tb->tb_default = order;
            return;
        }
        fi = next_fi;
        order++;
    }
    if (order <= 0 || !fi) {
        tb->tb_default = -1;
        return;
    }
    if (!fib_detect_death(fi, order, &last_resort, &last_idx, dflt)) {
        res->fi = fi;
        tb->tb_default = order;
        return;
    }
    if (last_idx >= 0)
        res->fi = last_resort;
    tb->tb_default = last_idx;
}

extern "C" int ip_fib_check_default(__be32 gw, struct net_device *dev)
{
    spin_lock(&fib_info_lock);
    struct hlist_head *head = &fib_info_devhash[fib_devindex_hashfn((unsigned)dev->ifindex)];
    for (struct hlist_node *p = head->first; p; p = p->next) {
        struct fib_nh *nh = container_of(p, struct fib_nh, nh_hash);
        if (nh->nh_dev == dev && nh->nh_gw == gw && !(nh->nh_flags & RTNH_F_DEAD)) {
            spin_unlock(&fib_info_lock);
            return 0;
        }
    }
    spin_unlock(&fib_info_lock);
    return -1;
}
