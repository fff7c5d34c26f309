// Neighbour messages over rtnetlink: the family-0 handlers that add,
// delete and list neighbour entries and list and tune neighbour tables,
// the change notifications, /proc/net/stat/<table> and the iteration the
// protocols' own listings (/proc/net/arp) are built on.
//
// Requests run under the RTNL; a request is checked for its whole header
// before any field of it is read.
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/proc_fs.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/sock.h>
#include <tovix/time.h>
#include <uapi/tovix/neighbour.h>
#include <uapi/tovix/socket.h>

namespace {

struct neightbl_policy_table {
    struct nla_policy p[NDTA_MAX + 1];
    constexpr neightbl_policy_table() : p{}
    {
        p[NDTA_NAME] = {NLA_STRING, 0};
        p[NDTA_THRESH1] = {NLA_U32, 0};
        p[NDTA_THRESH2] = {NLA_U32, 0};
        p[NDTA_THRESH3] = {NLA_U32, 0};
        p[NDTA_GC_INTERVAL] = {NLA_U64, 0};
        p[NDTA_PARMS] = {NLA_NESTED, 0};
    }
};
constinit const neightbl_policy_table nl_neightbl_policy;

struct ntbl_parm_policy_table {
    struct nla_policy p[NDTPA_MAX + 1];
    constexpr ntbl_parm_policy_table() : p{}
    {
        p[NDTPA_IFINDEX] = {NLA_U32, 0};
        p[NDTPA_QUEUE_LEN] = {NLA_U32, 0};
        p[NDTPA_PROXY_QLEN] = {NLA_U32, 0};
        p[NDTPA_APP_PROBES] = {NLA_U32, 0};
        p[NDTPA_UCAST_PROBES] = {NLA_U32, 0};
        p[NDTPA_MCAST_PROBES] = {NLA_U32, 0};
        p[NDTPA_QUEUE_LENBYTES] = {NLA_U32, 0};
        p[NDTPA_BASE_REACHABLE_TIME] = {NLA_U64, 0};
        p[NDTPA_GC_STALETIME] = {NLA_U64, 0};
        p[NDTPA_DELAY_PROBE_TIME] = {NLA_U64, 0};
        p[NDTPA_RETRANS_TIME] = {NLA_U64, 0};
        p[NDTPA_ANYCAST_DELAY] = {NLA_U64, 0};
        p[NDTPA_PROXY_DELAY] = {NLA_U64, 0};
        p[NDTPA_LOCKTIME] = {NLA_U64, 0};
    }
};
constinit const ntbl_parm_policy_table nl_ntbl_parm_policy;

size_t neigh_nlmsg_size()
{
    return NLMSG_ALIGN(sizeof(struct ndmsg)) + nla_total_size(MAX_ADDR_LEN_NEIGH) +
           nla_total_size(MAX_ADDR_LEN_NEIGH) + nla_total_size(sizeof(struct nda_cacheinfo)) + nla_total_size(4);
}

u32 ticks_to_clock(unsigned long ticks) { return (u32)jiffies_to_clock_t(ticks); }

int pneigh_fill_info(struct sk_buff *skb, struct pneigh_entry *pn, u32 pid, u32 seq, int type, unsigned int flags,
                     struct neigh_table *tbl)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = (u8)tbl->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = (u8)(pn->flags | NTF_PROXY);
    ndm->ndm_type = 1; // RTN_UNICAST
    ndm->ndm_ifindex = pn->dev ? pn->dev->ifindex : 0;
    ndm->ndm_state = NUD_NONE;
    if (nla_put(skb, NDA_DST, tbl->key_len, pn->key)) {
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_end(skb, nlh);
    return 0;
}

// ---- requests

int neigh_add(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    struct nlattr *tb[NDA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ndmsg), tb, NDA_MAX, nullptr);
    if (err < 0)
        return err;
    if (!tb[NDA_DST])
        return -EINVAL;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    struct net_device *dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NDA_LLADDR] && nla_len(tb[NDA_LLADDR]) < dev->addr_len)
            return -EINVAL;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(tb[NDA_DST]) < tbl->key_len)
        return -EINVAL;
    const void *dst = nla_data(tb[NDA_DST]);
    const u8 *lladdr = tb[NDA_LLADDR] ? (const u8 *)nla_data(tb[NDA_LLADDR]) : nullptr;

    if (ndm->ndm_flags & NTF_PROXY) {
        struct pneigh_entry *pn = pneigh_lookup(tbl, net, dst, dev, 1);
        if (!pn)
            return -ENOBUFS;
        pn->flags = ndm->ndm_flags;
        return 0;
    }
    if (!dev)
        return -EINVAL;

    u32 flags = NEIGH_UPDATE_F_ADMIN | NEIGH_UPDATE_F_OVERRIDE;
    struct neighbour *neigh = neigh_lookup(tbl, dst, dev);
    if (!neigh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            return -ENOENT;
        neigh = __neigh_lookup_errno(tbl, dst, dev);
        if (IS_ERR(neigh))
            return (int)PTR_ERR(neigh);
    } else {
        if (nlh->nlmsg_flags & NLM_F_EXCL) {
            neigh_release(neigh);
            return -EEXIST;
        }
        if (!(nlh->nlmsg_flags & NLM_F_REPLACE))
            flags &= ~NEIGH_UPDATE_F_OVERRIDE;
    }
    if (ndm->ndm_flags & NTF_USE) {
        neigh_event_send(neigh, nullptr);
        err = 0;
    } else {
        err = neigh_update(neigh, lladdr, (u8)ndm->ndm_state, flags);
    }
    neigh_release(neigh);
    return err;
}

int neigh_delete(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    ASSERT_RTNL();
    if (nlmsg_len(nlh) < (int)sizeof(struct ndmsg))
        return -EINVAL;
    struct nlattr *dst_attr = nlmsg_find_attr(nlh, sizeof(struct ndmsg), NDA_DST);
    if (!dst_attr)
        return -EINVAL;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    struct net_device *dev = nullptr;
    if (ndm->ndm_ifindex) {
        dev = __dev_get_by_index(net, ndm->ndm_ifindex);
        if (!dev)
            return -ENODEV;
    }
    struct neigh_table *tbl = neigh_find_table(ndm->ndm_family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_len(dst_attr) < tbl->key_len)
        return -EINVAL;
    if (ndm->ndm_flags & NTF_PROXY)
        return pneigh_delete(tbl, net, nla_data(dst_attr), dev);
    if (!dev)
        return -EINVAL;
    struct neighbour *neigh = neigh_lookup(tbl, nla_data(dst_attr), dev);
    if (!neigh)
        return -ENOENT;
    int err = neigh_update(neigh, nullptr, NUD_FAILED, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(neigh);
    return err;
}

int request_family(const struct netlink_callback *cb)
{
    if (nlmsg_len(cb->nlh) < (int)sizeof(struct rtgenmsg))
        return 0;
    return ((struct rtgenmsg *)nlmsg_data(cb->nlh))->rtgen_family;
}

// Cursor: args[0] table, args[1] bucket, args[2] index in bucket.
int neigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int rc = (int)skb->len;
    int s_h = (int)cb->args[1];
    int s_idx = (int)cb->args[2];
    int idx = 0;
    int h;
    rcu_read_lock_bh();
    struct neigh_hash_table *nht = rcu_dereference(tbl->nht);
    for (h = s_h; h < (1 << nht->hash_shift); h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct neighbour *n = rcu_dereference(nht->hash_buckets[h]); n; n = rcu_dereference(n->next)) {
            if (!net_eq(dev_net(n->dev), net))
                continue;
            if (idx < s_idx)
                goto next;
            if (neigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGH,
                                NLM_F_MULTI) < 0) {
                rc = -1;
                goto out;
            }
        next:
            idx++;
        }
    }
    rc = (int)skb->len;
out:
    rcu_read_unlock_bh();
    cb->args[1] = h;
    cb->args[2] = idx;
    return rc;
}

int pneigh_dump_table(struct neigh_table *tbl, struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int rc;
    int s_h = (int)cb->args[3];
    int s_idx = (int)cb->args[4];
    int idx = 0;
    int h;
    read_lock_bh(&tbl->lock);
    for (h = s_h; h <= PNEIGH_HASHMASK; h++) {
        if (h > s_h)
            s_idx = 0;
        idx = 0;
        for (struct pneigh_entry *n = tbl->phash_buckets[h]; n; n = n->next) {
            if (!net_eq(n->net, net))
                continue;
            if (idx >= s_idx && pneigh_fill_info(skb, n, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                                 RTM_NEWNEIGH, NLM_F_MULTI, tbl) < 0) {
                read_unlock_bh(&tbl->lock);
                rc = -1;
                goto out;
            }
            idx++;
        }
    }
    read_unlock_bh(&tbl->lock);
    rc = (int)skb->len;
out:
    cb->args[3] = h;
    cb->args[4] = idx;
    return rc;
}

int neigh_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    int family = request_family(cb);
    bool proxy = false;
    if (nlmsg_len(cb->nlh) >= (int)sizeof(struct ndmsg) &&
        ((struct ndmsg *)nlmsg_data(cb->nlh))->ndm_flags == NTF_PROXY)
        proxy = true;
    int s_t = (int)cb->args[0];
    int t = 0;
    neigh_tables_read_lock();
    for (struct neigh_table *tbl = neigh_table_first(); tbl; tbl = tbl->next, t++) {
        if (t < s_t || (family && tbl->family != family))
            continue;
        if (t > s_t)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        int err = proxy ? pneigh_dump_table(tbl, skb, cb) : neigh_dump_table(tbl, skb, cb);
        if (err < 0)
            break;
    }
    neigh_tables_read_unlock();
    cb->args[0] = t;
    return (int)skb->len;
}

int neightbl_fill_parms(struct sk_buff *skb, struct neigh_parms *parms)
{
    struct nlattr *nest = nla_nest_start(skb, NDTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    if ((parms->dev && nla_put_u32(skb, NDTPA_IFINDEX, (u32)parms->dev->ifindex)) ||
        nla_put_u32(skb, NDTPA_REFCNT, (u32)atomic_read(&parms->refcnt)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LENBYTES, (u32)NEIGH_VAR(parms, QUEUE_LEN_BYTES)) ||
        nla_put_u32(skb, NDTPA_QUEUE_LEN, (u32)(NEIGH_VAR(parms, QUEUE_LEN_BYTES) / SKB_TRUESIZE_ETH_FRAME)) ||
        nla_put_u32(skb, NDTPA_PROXY_QLEN, (u32)NEIGH_VAR(parms, PROXY_QLEN)) ||
        nla_put_u32(skb, NDTPA_APP_PROBES, (u32)NEIGH_VAR(parms, APP_PROBES)) ||
        nla_put_u32(skb, NDTPA_UCAST_PROBES, (u32)NEIGH_VAR(parms, UCAST_PROBES)) ||
        nla_put_u32(skb, NDTPA_MCAST_PROBES, (u32)NEIGH_VAR(parms, MCAST_PROBES)) ||
        nla_put_msecs(skb, NDTPA_REACHABLE_TIME, jiffies_to_msecs((unsigned long)parms->reachable_time)) ||
        nla_put_msecs(skb, NDTPA_BASE_REACHABLE_TIME,
                      jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, BASE_REACHABLE_TIME))) ||
        nla_put_msecs(skb, NDTPA_GC_STALETIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, GC_STALETIME))) ||
        nla_put_msecs(skb, NDTPA_DELAY_PROBE_TIME,
                      jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, DELAY_PROBE_TIME))) ||
        nla_put_msecs(skb, NDTPA_RETRANS_TIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, RETRANS_TIME))) ||
        nla_put_msecs(skb, NDTPA_ANYCAST_DELAY, jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, ANYCAST_DELAY))) ||
        nla_put_msecs(skb, NDTPA_PROXY_DELAY, jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, PROXY_DELAY))) ||
        nla_put_msecs(skb, NDTPA_LOCKTIME, jiffies_to_msecs((unsigned long)NEIGH_VAR(parms, LOCKTIME)))) {
        nla_nest_cancel(skb, nest);
        return -EMSGSIZE;
    }
    nla_nest_end(skb, nest);
    return 0;
}

int neightbl_fill_info(struct sk_buff *skb, struct neigh_table *tbl, u32 pid, u32 seq, int type, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
    read_lock_bh(&tbl->lock);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) ||
        nla_put_msecs(skb, NDTA_GC_INTERVAL, jiffies_to_msecs((unsigned long)tbl->gc_interval)) ||
        nla_put_u32(skb, NDTA_THRESH1, (u32)tbl->gc_thresh1) || nla_put_u32(skb, NDTA_THRESH2, (u32)tbl->gc_thresh2) ||
        nla_put_u32(skb, NDTA_THRESH3, (u32)tbl->gc_thresh3))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        struct neigh_hash_table *nht = tbl->nht;
        struct ndt_config ndc = {};
        ndc.ndtc_key_len = (u16)tbl->key_len;
        ndc.ndtc_entry_size = (u16)tbl->entry_size;
        ndc.ndtc_entries = (u32)atomic_read(&tbl->entries);
        ndc.ndtc_last_flush = jiffies_to_msecs(now - tbl->last_flush);
        ndc.ndtc_last_rand = jiffies_to_msecs(now - tbl->last_rand);
        ndc.ndtc_hash_rnd = nht->hash_rnd[0];
        ndc.ndtc_hash_mask = (1u << nht->hash_shift) - 1;
        ndc.ndtc_hash_chain_gc = 0;
        ndc.ndtc_proxy_qlen = tbl->proxy_queue.qlen;
        if (nla_put(skb, NDTA_CONFIG, sizeof(ndc), &ndc))
            goto nla_put_failure;
    }
    {
        struct ndt_stats ndst = {};
        for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
            if (!cpu_possible(cpu))
                continue;
            struct neigh_statistics *st = per_cpu_ptr(tbl->stats, cpu);
            ndst.ndts_allocs += st->allocs;
            ndst.ndts_destroys += st->destroys;
            ndst.ndts_hash_grows += st->hash_grows;
            ndst.ndts_res_failed += st->res_failed;
            ndst.ndts_lookups += st->lookups;
            ndst.ndts_hits += st->hits;
            ndst.ndts_rcv_probes_mcast += st->rcv_probes_mcast;
            ndst.ndts_rcv_probes_ucast += st->rcv_probes_ucast;
            ndst.ndts_periodic_gc_runs += st->periodic_gc_runs;
            ndst.ndts_forced_gc_runs += st->forced_gc_runs;
        }
        if (nla_put(skb, NDTA_STATS, sizeof(ndst), &ndst))
            goto nla_put_failure;
    }
    if (neightbl_fill_parms(skb, &tbl->parms))
        goto nla_put_failure;
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    read_unlock_bh(&tbl->lock);
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

int neightbl_fill_param_info(struct sk_buff *skb, struct neigh_table *tbl, struct neigh_parms *parms, u32 pid,
                             u32 seq, int type, int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndtmsg), flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
    read_lock_bh(&tbl->lock);
    ndtmsg->ndtm_family = (u8)tbl->family;
    ndtmsg->ndtm_pad1 = 0;
    ndtmsg->ndtm_pad2 = 0;
    if (nla_put_string(skb, NDTA_NAME, tbl->id) < 0 || neightbl_fill_parms(skb, parms) < 0) {
        read_unlock_bh(&tbl->lock);
        nlmsg_cancel(skb, nlh);
        return -EMSGSIZE;
    }
    read_unlock_bh(&tbl->lock);
    nlmsg_end(skb, nlh);
    return 0;
}

// Cursor: args[0] table, args[1] parameter set.
int neightbl_dump_info(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    int family = request_family(cb);
    int tidx = 0, nidx = 0;
    int tbl_skip = (int)cb->args[0];
    int neigh_skip = (int)cb->args[1];
    neigh_tables_read_lock();
    for (struct neigh_table *tbl = neigh_table_first(); tbl; tbl = tbl->next, tidx++) {
        if (tidx < tbl_skip || (family && tbl->family != family))
            continue;
        if (neightbl_fill_info(skb, tbl, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWNEIGHTBL,
                               NLM_F_MULTI) < 0)
            break;
        nidx = 0;
        bool full = false;
        for (struct neigh_parms *p = tbl->parms.next; p; p = p->next) {
            if (!net_eq(p->net, net))
                continue;
            if (nidx < neigh_skip)
                goto next;
            if (neightbl_fill_param_info(skb, tbl, p, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq,
                                         RTM_NEWNEIGHTBL, NLM_F_MULTI) < 0) {
                full = true;
                break;
            }
        next:
            nidx++;
        }
        if (full)
            break;
        neigh_skip = 0;
    }
    neigh_tables_read_unlock();
    cb->args[0] = tidx;
    cb->args[1] = nidx;
    return (int)skb->len;
}

struct neigh_parms *lookup_neigh_parms(struct neigh_table *tbl, struct net *net, int ifindex)
{
    for (struct neigh_parms *p = &tbl->parms; p; p = p->next) {
        if ((p->dev && p->dev->ifindex == ifindex && net_eq(p->net, net)) ||
            (!p->dev && !ifindex && net_eq(net, &init_net)))
            return p;
    }
    return nullptr;
}

int neightbl_set(struct sk_buff *skb, struct nlmsghdr *nlh)
{
    struct net *net = sock_net(skb->sk);
    struct nlattr *tb[NDTA_MAX + 1];
    int err = nlmsg_parse(nlh, sizeof(struct ndtmsg), tb, NDTA_MAX, nl_neightbl_policy.p);
    if (err < 0)
        return err;
    if (!tb[NDTA_NAME])
        return -EINVAL;
    struct ndtmsg *ndtmsg = (struct ndtmsg *)nlmsg_data(nlh);
    struct neigh_table *tbl;
    neigh_tables_read_lock();
    for (tbl = neigh_table_first(); tbl; tbl = tbl->next) {
        if (ndtmsg->ndtm_family && tbl->family != ndtmsg->ndtm_family)
            continue;
        if (nla_strcmp(tb[NDTA_NAME], tbl->id) == 0)
            break;
    }
    if (!tbl) {
        neigh_tables_read_unlock();
        return -ENOENT;
    }
    write_lock_bh(&tbl->lock);
    if (tb[NDTA_PARMS]) {
        struct nlattr *tbp[NDTPA_MAX + 1];
        err = nla_parse_nested(tbp, NDTPA_MAX, tb[NDTA_PARMS], nl_ntbl_parm_policy.p);
        if (err < 0)
            goto errout_tbl_lock;
        int ifindex = tbp[NDTPA_IFINDEX] ? (int)nla_get_u32(tbp[NDTPA_IFINDEX]) : 0;
        struct neigh_parms *p = lookup_neigh_parms(tbl, net, ifindex);
        if (!p) {
            err = -ENOENT;
            goto errout_tbl_lock;
        }
        for (int i = 1; i <= NDTPA_MAX; i++) {
            if (!tbp[i])
                continue;
            switch (i) {
            case NDTPA_QUEUE_LEN:
                if (!tbp[NDTPA_QUEUE_LENBYTES])
                    NEIGH_VAR_SET(p, QUEUE_LEN_BYTES, (int)(nla_get_u32(tbp[i]) * SKB_TRUESIZE_ETH_FRAME));
                break;
            case NDTPA_QUEUE_LENBYTES:
                NEIGH_VAR_SET(p, QUEUE_LEN_BYTES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_PROXY_QLEN:
                NEIGH_VAR_SET(p, PROXY_QLEN, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_APP_PROBES:
                NEIGH_VAR_SET(p, APP_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_UCAST_PROBES:
                NEIGH_VAR_SET(p, UCAST_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_MCAST_PROBES:
                NEIGH_VAR_SET(p, MCAST_PROBES, (int)nla_get_u32(tbp[i]));
                break;
            case NDTPA_BASE_REACHABLE_TIME:
                NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_GC_STALETIME:
                NEIGH_VAR_SET(p, GC_STALETIME, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_DELAY_PROBE_TIME:
                NEIGH_VAR_SET(p, DELAY_PROBE_TIME, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_RETRANS_TIME:
                NEIGH_VAR_SET(p, RETRANS_TIME, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_ANYCAST_DELAY:
                NEIGH_VAR_SET(p, ANYCAST_DELAY, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_PROXY_DELAY:
                NEIGH_VAR_SET(p, PROXY_DELAY, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            case NDTPA_LOCKTIME:
                NEIGH_VAR_SET(p, LOCKTIME, (int)msecs_to_jiffies((unsigned int)nla_get_u64(tbp[i])));
                break;
            }
        }
    }
    err = -ENOENT;
    if ((tb[NDTA_THRESH1] || tb[NDTA_THRESH2] || tb[NDTA_THRESH3] || tb[NDTA_GC_INTERVAL]) &&
        !net_eq(net, &init_net))
        goto errout_tbl_lock;
    if (tb[NDTA_THRESH1])
        tbl->gc_thresh1 = (int)nla_get_u32(tb[NDTA_THRESH1]);
    if (tb[NDTA_THRESH2])
        tbl->gc_thresh2 = (int)nla_get_u32(tb[NDTA_THRESH2]);
    if (tb[NDTA_THRESH3])
        tbl->gc_thresh3 = (int)nla_get_u32(tb[NDTA_THRESH3]);
    if (tb[NDTA_GC_INTERVAL])
        tbl->gc_interval = (int)msecs_to_jiffies((unsigned int)nla_get_u64(tb[NDTA_GC_INTERVAL]));
    err = 0;
errout_tbl_lock:
    write_unlock_bh(&tbl->lock);
    neigh_tables_read_unlock();
    return err;
}

int neigh_rtnl_init(void)
{
    rtnl_register(PF_UNSPEC, RTM_NEWNEIGH, neigh_add, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_DELNEIGH, neigh_delete, nullptr, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGH, nullptr, neigh_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_GETNEIGHTBL, nullptr, neightbl_dump_info, nullptr);
    rtnl_register(PF_UNSPEC, RTM_SETNEIGHTBL, neightbl_set, nullptr, nullptr);
    return 0;
}

// ---- /proc/net/stat/<table>

void *neigh_stat_seq_start(struct seq_file *seq, loff_t *pos)
{
    if (*pos == 0)
        return SEQ_START_TOKEN;
    for (unsigned int cpu = (unsigned int)(*pos - 1); cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        struct neigh_table *tbl = (struct neigh_table *)seq->private_data;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    return nullptr;
}

void *neigh_stat_seq_next(struct seq_file *seq, void *, loff_t *pos)
{
    struct neigh_table *tbl = (struct neigh_table *)seq->private_data;
    for (unsigned int cpu = (unsigned int)*pos; cpu < nr_cpu_ids; ++cpu) {
        if (!cpu_possible(cpu))
            continue;
        *pos = cpu + 1;
        return per_cpu_ptr(tbl->stats, cpu);
    }
    *pos = nr_cpu_ids + 1;
    return nullptr;
}

void neigh_stat_seq_stop(struct seq_file *, void *) {}

int neigh_stat_seq_show(struct seq_file *seq, void *v)
{
    struct neigh_table *tbl = (struct neigh_table *)seq->private_data;
    if (v == SEQ_START_TOKEN) {
        seq_printf(seq, "entries  allocs destroys hash_grows  lookups hits  res_failed  rcv_probes_mcast "
                        "rcv_probes_ucast  periodic_gc_runs forced_gc_runs unresolved_discards\n");
        return 0;
    }
    struct neigh_statistics *st = (struct neigh_statistics *)v;
    seq_printf(seq,
               "%08x  %08lx %08lx %08lx  %08lx %08lx  %08lx  %08lx %08lx  %08lx %08lx %08lx\n",
               (unsigned int)atomic_read(&tbl->entries), st->allocs, st->destroys, st->hash_grows, st->lookups,
               st->hits, st->res_failed, st->rcv_probes_mcast, st->rcv_probes_ucast, st->periodic_gc_runs,
               st->forced_gc_runs, st->unres_discards);
    return 0;
}

const struct seq_operations neigh_stat_seq_ops = {
    .start = neigh_stat_seq_start,
    .stop = neigh_stat_seq_stop,
    .next = neigh_stat_seq_next,
    .show = neigh_stat_seq_show,
};

int neigh_stat_seq_open(struct inode *inode, struct file *file)
{
    int ret = seq_open(file, &neigh_stat_seq_ops);
    if (!ret) {
        struct seq_file *sf = (struct seq_file *)file->private_data;
        sf->private_data = PDE_DATA(inode);
    }
    return ret;
}

// Operation tables name only the operations they have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
const struct file_operations neigh_stat_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = neigh_stat_seq_open,
    .release = seq_release,
};
#pragma GCC diagnostic pop

// ---- iteration for the protocols' listings

struct neighbour *neigh_get_first(struct seq_file *seq)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    struct net *net = seq_file_net(seq);
    struct neigh_hash_table *nht = state->nht;
    struct neighbour *n = nullptr;
    unsigned int bucket;
    state->flags &= ~NEIGH_SEQ_IS_PNEIGH;
    for (bucket = 0; bucket < (1u << nht->hash_shift); bucket++) {
        n = rcu_dereference(nht->hash_buckets[bucket]);
        while (n) {
            if (net_eq(dev_net(n->dev), net) &&
                !((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->nud_state & ~NUD_NOARP)))
                break;
            n = rcu_dereference(n->next);
        }
        if (n)
            break;
    }
    state->bucket = bucket;
    return n;
}

struct neighbour *neigh_get_next(struct seq_file *seq, struct neighbour *n, loff_t *pos)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    struct net *net = seq_file_net(seq);
    struct neigh_hash_table *nht = state->nht;
    n = rcu_dereference(n->next);
    while (true) {
        while (n) {
            if (net_eq(dev_net(n->dev), net) &&
                !((state->flags & NEIGH_SEQ_SKIP_NOARP) && !(n->nud_state & ~NUD_NOARP)))
                goto found;
            n = rcu_dereference(n->next);
        }
        if (++state->bucket >= (1u << nht->hash_shift))
            break;
        n = rcu_dereference(nht->hash_buckets[state->bucket]);
    }
    return nullptr;
found:
    if (pos)
        --*pos;
    return n;
}

struct neighbour *neigh_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct neighbour *n = neigh_get_first(seq);
    if (n) {
        --*pos;
        while (*pos) {
            n = neigh_get_next(seq, n, pos);
            if (!n)
                break;
        }
    }
    return *pos ? nullptr : n;
}

struct pneigh_entry *pneigh_get_first(struct seq_file *seq)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    struct net *net = seq_file_net(seq);
    struct neigh_table *tbl = state->tbl;
    struct pneigh_entry *pn = nullptr;
    int bucket;
    state->flags |= NEIGH_SEQ_IS_PNEIGH;
    for (bucket = 0; bucket <= PNEIGH_HASHMASK; bucket++) {
        pn = tbl->phash_buckets[bucket];
        while (pn && !net_eq(pn->net, net))
            pn = pn->next;
        if (pn)
            break;
    }
    state->bucket = (unsigned int)bucket;
    return pn;
}

struct pneigh_entry *pneigh_get_next(struct seq_file *seq, struct pneigh_entry *pn, loff_t *pos)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    struct net *net = seq_file_net(seq);
    struct neigh_table *tbl = state->tbl;
    do {
        pn = pn->next;
    } while (pn && !net_eq(pn->net, net));
    while (!pn) {
        if (++state->bucket > PNEIGH_HASHMASK)
            break;
        pn = tbl->phash_buckets[state->bucket];
        while (pn && !net_eq(pn->net, net))
            pn = pn->next;
    }
    if (pn && pos)
        --*pos;
    return pn;
}

struct pneigh_entry *pneigh_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct pneigh_entry *pn = pneigh_get_first(seq);
    if (pn) {
        --*pos;
        while (*pos) {
            pn = pneigh_get_next(seq, pn, pos);
            if (!pn)
                break;
        }
    }
    return *pos ? nullptr : pn;
}

void *neigh_get_idx_any(struct seq_file *seq, loff_t *pos)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    loff_t idxpos = *pos;
    void *rc = neigh_get_idx(seq, &idxpos);
    if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
        rc = pneigh_get_idx(seq, &idxpos);
    return rc;
}

} // namespace

extern "C" {

int neigh_fill_info(struct sk_buff *skb, struct neighbour *neigh, u32 pid, u32 seq, int type, unsigned int flags)
{
    struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ndmsg), (int)flags);
    if (!nlh)
        return -EMSGSIZE;
    struct ndmsg *ndm = (struct ndmsg *)nlmsg_data(nlh);
    ndm->ndm_family = (u8)neigh->ops->family;
    ndm->ndm_pad1 = 0;
    ndm->ndm_pad2 = 0;
    ndm->ndm_flags = neigh->flags;
    ndm->ndm_type = neigh->type;
    ndm->ndm_ifindex = neigh->dev->ifindex;
    if (nla_put(skb, NDA_DST, neigh->tbl->key_len, neigh->primary_key))
        goto nla_put_failure;
    {
        unsigned long now = jiffies;
        struct nda_cacheinfo ci;
        read_lock_bh(&neigh->lock);
        ndm->ndm_state = neigh->nud_state;
        if (neigh->nud_state & NUD_VALID) {
            char haddr[MAX_ADDR_LEN_NEIGH];
            neigh_ha_snapshot(haddr, neigh, neigh->dev);
            if (nla_put(skb, NDA_LLADDR, neigh->dev->addr_len, haddr) < 0) {
                read_unlock_bh(&neigh->lock);
                goto nla_put_failure;
            }
        }
        ci.ndm_used = ticks_to_clock(now - neigh->used);
        ci.ndm_confirmed = ticks_to_clock(now - neigh->confirmed);
        ci.ndm_updated = ticks_to_clock(now - neigh->updated);
        ci.ndm_refcnt = (u32)atomic_read(&neigh->refcnt) - 1;
        read_unlock_bh(&neigh->lock);
        if (nla_put_u32(skb, NDA_PROBES, (u32)atomic_read(&neigh->probes)) ||
            nla_put(skb, NDA_CACHEINFO, sizeof(ci), &ci))
            goto nla_put_failure;
    }
    nlmsg_end(skb, nlh);
    return 0;
nla_put_failure:
    nlmsg_cancel(skb, nlh);
    return -EMSGSIZE;
}

void __neigh_notify(struct neighbour *n, int type, int flags)
{
    struct net *net = dev_net(n->dev);
    int err = -ENOBUFS;
    struct sk_buff *skb = nlmsg_new(neigh_nlmsg_size(), GFP_ATOMIC_CTX);
    if (!skb)
        goto errout;
    err = neigh_fill_info(skb, n, 0, 0, type, (unsigned int)flags);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        goto errout;
    }
    rtnl_notify(skb, net, 0, RTNLGRP_NEIGH, nullptr, GFP_ATOMIC_CTX);
    return;
errout:
    rtnl_set_sk_err(net, RTNLGRP_NEIGH, err);
}

void neigh_app_ns(struct neighbour *n) { __neigh_notify(n, RTM_GETNEIGH, NLM_F_REQUEST); }

bool neigh_stat_proc_create(struct neigh_table *tbl)
{
    return proc_create_data(tbl->id, 0444, init_net.proc_net_stat, &neigh_stat_seq_fops, tbl) != nullptr;
}

void neigh_stat_proc_remove(struct neigh_table *tbl) { remove_proc_entry(tbl->id, init_net.proc_net_stat); }

void *neigh_seq_start(struct seq_file *seq, loff_t *pos, struct neigh_table *tbl, unsigned int neigh_seq_flags)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    state->tbl = tbl;
    state->bucket = 0;
    state->flags = (neigh_seq_flags & ~NEIGH_SEQ_IS_PNEIGH);
    rcu_read_lock_bh();
    // Proxy entries are freed without a grace period: the walk holds the
    // table's read lock so none goes away under it.
    read_lock(&tbl->lock);
    state->nht = rcu_dereference(tbl->nht);
    return *pos ? neigh_get_idx_any(seq, pos) : SEQ_START_TOKEN;
}

void *neigh_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    void *rc;
    if (v == SEQ_START_TOKEN) {
        rc = neigh_get_first(seq);
        if (!rc && !(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
        goto out;
    }
    if (!(state->flags & NEIGH_SEQ_IS_PNEIGH)) {
        rc = neigh_get_next(seq, (struct neighbour *)v, nullptr);
        if (rc)
            goto out;
        if (!(state->flags & NEIGH_SEQ_NEIGH_ONLY))
            rc = pneigh_get_first(seq);
    } else {
        rc = pneigh_get_next(seq, (struct pneigh_entry *)v, nullptr);
    }
out:
    ++(*pos);
    return rc;
}

void neigh_seq_stop(struct seq_file *seq, void *)
{
    struct neigh_seq_state *state = (struct neigh_seq_state *)seq->private_data;
    read_unlock(&state->tbl->lock);
    rcu_read_unlock_bh();
}

} // extern "C"

subsys_initcall(neigh_rtnl_init);
