// IPv6 routing tables: the per-namespace table hash with its main and
// local tables, route insertion and deletion on the radix tree
// (ip6_fib_tree.cpp), the cleaner passes, the garbage collection and its
// timer, the rtnetlink dump and /proc/net/ipv6_route.
//
// Locking: see <tovix/ip6_fib.h>.  Route messages are built by the
// configuration code (`rt6_dump_route`, `inet6_rt_notify`).
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/sock.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
const size_t fib6_key_dst_off = offsetof(struct rt6_info, rt6i_dst);
const size_t fib6_key_src_off = offsetof(struct rt6_info, rt6i_src);

void (*__fib6_flush_trees)(struct net *net);

void fib6_leaf_hold(struct rt6_info *rt) { atomic_inc(&rt->rt6i_ref); }
void fib6_leaf_release(struct rt6_info *rt) { rt6_release(rt); }

void rt6_release(struct rt6_info *rt)
{
    if (atomic_dec_and_test(&rt->rt6i_ref))
        dst_free(&rt->dst);
}
}

namespace {

DEFINE_SPINLOCK(fib6_gc_lock);

// Readers of the table hash hold the RCU read lock.
struct hlist_node *hfirst_rcu(struct hlist_head *h) { return rcu_dereference(h->first); }
struct hlist_node *hnext_rcu(struct hlist_node *n) { return rcu_dereference(n->next); }
struct fib6_gc_args gc_args; // guarded by fib6_gc_lock

struct fib6_tree_env tree_env(struct net *net) { return {net->ipv6.ip6_null_entry, net->ipv6.rt6_stats}; }

struct net *route_net(struct rt6_info *rt, struct nl_info *info)
{
    if (info && info->nl_net)
        return info->nl_net;
    return dev_net(rt->dst.dev);
}

// Equal-cost multipath takes plain gateway routes only.
bool rt6_qualify_for_ecmp(const struct rt6_info *rt)
{
    return (rt->rt6i_flags & (RTF_GATEWAY | RTF_ADDRCONF | RTF_DYNAMIC)) == RTF_GATEWAY;
}

void fib6_link_table(struct net *net, struct fib6_table *tb)
{
    rwlock_init(&tb->tb6_lock);
    unsigned int h = tb->tb6_id & (FIB6_TABLE_HASHSZ - 1);
    hlist_add_head_rcu(&tb->tb6_hlist, &net->ipv6.fib_table_hash[h]);
}

struct fib6_table *fib6_alloc_table(struct net *net, u32 id)
{
    auto *tb = (struct fib6_table *)kzalloc(sizeof(struct fib6_table), GFP_ATOMIC_CTX);
    if (!tb)
        return nullptr;
    tb->tb6_id = id;
    tb->tb6_root.leaf = net->ipv6.ip6_null_entry;
    tb->tb6_root.fn_flags = RTN_ROOT | RTN_TL_ROOT | RTN_RTINFO;
    inet_peer_base_init(&tb->tb6_peers);
    return tb;
}

// ---- cleaners

int fib6_clean_node(struct fib6_walker_t *w)
{
    auto *c = container_of(w, struct fib6_cleaner_t, w);
    struct nl_info info = {};
    info.nl_net = c->net;

    struct rt6_info *rt;
    for (rt = w->leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
        int res = c->func(rt, c->arg);
        if (res < 0) {
            w->leaf = rt;
            res = fib6_del(rt, &info);
            if (res) {
                pr_debug("%s: del failed: rt=%p@%p err=%d\n", __func__, rt, rt->rt6i_node, res);
                continue;
            }
            return 0;
        }
        WARN_ON(res != 0);
    }
    w->leaf = rt;
    return 0;
}

void fib6_clean_tree(struct net *net, struct fib6_node *root, int (*func)(struct rt6_info *, void *), bool prune,
                     void *arg)
{
    struct fib6_cleaner_t c = {};
    c.w.root = root;
    c.w.func = fib6_clean_node;
    c.w.prune = prune;
    c.func = func;
    c.arg = arg;
    c.net = net;
    fib6_walk(&c.w);
}

int fib6_prune_clone(struct rt6_info *rt, void *) { return (rt->rt6i_flags & RTF_CACHE) ? -1 : 0; }

void fib6_prune_clones(struct net *net, struct fib6_node *fn)
{
    fib6_clean_tree(net, fn, fib6_prune_clone, true, nullptr);
}

// ---- insertion

int fib6_commit_metrics(struct dst_entry *dst, struct nlattr *mx, int mx_len)
{
    if (!mx)
        return 0;
    u32 *mp;
    if (dst->flags & DST_HOST) {
        mp = dst_metrics_write_ptr(dst);
        if (!mp)
            return -ENOMEM;
    } else if (dst_metrics_read_only(dst)) {
        mp = (u32 *)kzalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC_CTX);
        if (!mp)
            return -ENOMEM;
        dst_init_metrics(dst, mp, false);
    } else {
        mp = dst_metrics_ptr(dst);
    }
    struct nlattr *nla;
    int remaining;
    nla_for_each_attr(nla, mx, mx_len, remaining) {
        int type = nla_type(nla);
        if (!type)
            continue;
        if (type > RTAX_MAX)
            return -EINVAL;
        mp[type - 1] = nla_get_u32(nla);
    }
    return 0;
}

void sibling_leave(struct rt6_info *rt)
{
    if (!rt->rt6i_nsiblings)
        return;
    struct rt6_info *s;
    list_for_each_entry(s, &rt->rt6i_siblings, rt6i_siblings)
        s->rt6i_nsiblings--;
    rt->rt6i_nsiblings = 0;
    list_del_init(&rt->rt6i_siblings);
}

void node_gains_routes(struct net *net, struct fib6_node *fn)
{
    if (!(fn->fn_flags & RTN_RTINFO)) {
        net->ipv6.rt6_stats->fib_route_nodes++;
        fn->fn_flags |= RTN_RTINFO;
    }
}

void route_enters(struct net *net, struct fib6_node *fn, struct rt6_info *rt)
{
    rt->rt6i_node = fn;
    atomic_inc(&rt->rt6i_ref);
    net->ipv6.rt6_stats->fib_rt_entries++;
    if (rt->rt6i_flags & RTF_CACHE)
        net->ipv6.rt6_stats->fib_rt_cache++;
}

int fib6_add_rt2node(struct net *net, struct fib6_node *fn, struct rt6_info *rt, struct nl_info *info,
                     struct nlattr *mx, int mx_len)
{
    const struct nlmsghdr *nlh = info ? info->nlh : nullptr;
    bool replace = nlh && (nlh->nlmsg_flags & NLM_F_REPLACE);
    bool add = !nlh || (nlh->nlmsg_flags & NLM_F_CREATE);
    bool found = false;
    struct rt6_info *iter;
    struct rt6_info **ins = &fn->leaf;

    for (iter = fn->leaf; iter; iter = (struct rt6_info *)iter->dst.rt6_next) {
        if (iter->rt6i_metric == rt->rt6i_metric) {
            if (nlh && (nlh->nlmsg_flags & NLM_F_EXCL))
                return -EEXIST;
            if (replace) {
                found = true;
                break;
            }
            if (iter->dst.dev == rt->dst.dev && iter->rt6i_idev == rt->rt6i_idev &&
                ipv6_addr_equal(&iter->rt6i_gateway, &rt->rt6i_gateway)) {
                // The same route again: only its lifetime is refreshed.
                rt->rt6i_nsiblings = 0;
                if (!(iter->rt6i_flags & RTF_EXPIRES))
                    return -EEXIST;
                if (!(rt->rt6i_flags & RTF_EXPIRES))
                    rt6_clean_expires(iter);
                else
                    rt6_set_expires(iter, rt->dst.expires);
                return -EEXIST;
            }
            if (rt6_qualify_for_ecmp(iter) && rt6_qualify_for_ecmp(rt))
                rt->rt6i_nsiblings++;
        }
        if (iter->rt6i_metric > rt->rt6i_metric)
            break;
        ins = (struct rt6_info **)&iter->dst.rt6_next;
    }

    if (ins == &fn->leaf)
        fn->rr_ptr = nullptr;

    if (!replace && !found) {
        if (!add)
            pr_warn("IPv6: NLM_F_CREATE should be set when creating new route\n");
    } else if (!found) {
        if (!add) {
            pr_warn("IPv6: NLM_F_REPLACE set, but no existing node found!\n");
            return -ENOENT;
        }
        replace = false;
    }

    int err = fib6_commit_metrics(&rt->dst, mx, mx_len);
    if (err) {
        rt->rt6i_nsiblings = 0;
        return err;
    }

    if (rt->rt6i_nsiblings) {
        // Join the first equal-cost route of this metric's group.
        unsigned int joined = rt->rt6i_nsiblings;
        rt->rt6i_nsiblings = 0;
        for (struct rt6_info *s = fn->leaf; s; s = (struct rt6_info *)s->dst.rt6_next) {
            if (s != rt && s->rt6i_metric == rt->rt6i_metric && rt6_qualify_for_ecmp(s)) {
                list_add_tail(&rt->rt6i_siblings, &s->rt6i_siblings);
                break;
            }
        }
        struct rt6_info *s;
        list_for_each_entry(s, &rt->rt6i_siblings, rt6i_siblings) {
            s->rt6i_nsiblings++;
            rt->rt6i_nsiblings++;
        }
        WARN_ON(rt->rt6i_nsiblings != joined);
    }

    if (!replace) {
        rt->dst.rt6_next = iter;
        *ins = rt;
        route_enters(net, fn, rt);
        inet6_rt_notify(RTM_NEWROUTE, rt, info);
        node_gains_routes(net, fn);
        return 0;
    }

    // In the old route's place.
    rt->dst.rt6_next = iter->dst.rt6_next;
    *ins = rt;
    route_enters(net, fn, rt);
    if (fn->rr_ptr == iter)
        fn->rr_ptr = nullptr;
    sibling_leave(iter);
    iter->rt6i_node = nullptr;
    iter->dst.rt6_next = nullptr;
    net->ipv6.rt6_stats->fib_rt_entries--;
    if (iter->rt6i_flags & RTF_CACHE)
        net->ipv6.rt6_stats->fib_rt_cache--;
    fib6_walkers_route_gone(iter, rt);
    inet6_rt_notify(RTM_NEWROUTE, rt, info);
    rt6_release(iter);
    node_gains_routes(net, fn);
    return 0;
}

void fib6_start_gc(struct net *net, struct rt6_info *rt)
{
    if (!timer_pending(&net->ipv6.ip6_fib_timer) && (rt->rt6i_flags & (RTF_EXPIRES | RTF_CACHE)))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + net->ipv6.ip6_rt_gc_interval);
}

// ---- deletion

void fib6_del_route(struct net *net, struct fib6_node *fn, struct rt6_info **rtp, struct nl_info *info)
{
    struct rt6_info *rt = *rtp;
    struct rt6_info *next = (struct rt6_info *)rt->dst.rt6_next;
    struct fib6_tree_env env = tree_env(net);

    *rtp = next;
    rt->rt6i_node = nullptr;
    rt->dst.rt6_next = nullptr;
    net->ipv6.rt6_stats->fib_rt_entries--;
    net->ipv6.rt6_stats->fib_discarded_routes++;
    if (rt->rt6i_flags & RTF_CACHE)
        net->ipv6.rt6_stats->fib_rt_cache--;
    if (fn->rr_ptr == rt)
        fn->rr_ptr = nullptr;
    sibling_leave(rt);
    fib6_walkers_route_gone(rt, next);

    if (!fn->leaf)
        fn = fib6_node_emptied(&env, fn);
    if (atomic_read(&rt->rt6i_ref) != 1)
        fib6_unborrow(&env, fn, rt);

    inet6_rt_notify(RTM_DELROUTE, rt, info);
    rt6_release(rt);
}

// ---- garbage collection

int fib6_age(struct rt6_info *rt, void *)
{
    unsigned long now = jiffies;

    if ((rt->rt6i_flags & RTF_EXPIRES) && rt->dst.expires) {
        if (time_after(now, rt->dst.expires))
            return -1;
        gc_args.more++;
    } else if (rt->rt6i_flags & RTF_CACHE) {
        if (atomic_read(&rt->dst.__refcnt) == 0 && time_after_eq(now, rt->dst.lastuse + gc_args.timeout))
            return -1;
        if (rt->rt6i_flags & RTF_GATEWAY) {
            struct neighbour *neigh = rt->dst.ops->neigh_lookup(&rt->dst, nullptr, &rt->rt6i_gateway);
            bool router = neigh && (neigh->flags & NTF_ROUTER);
            if (neigh)
                neigh_release(neigh);
            if (!router)
                return -1;
        }
        gc_args.more++;
    }
    return 0;
}

// ---- listings

int fib6_flush_node(struct fib6_walker_t *w)
{
    w->node->fn_sernum = (u32)(unsigned long)w->args;
    w->leaf = nullptr;
    return 0;
}

struct fib6_dump_state {
    struct fib6_walker_t w;
    struct rt6_rtnl_dump_arg arg;
};

int fib6_dump_node(struct fib6_walker_t *w)
{
    auto *st = container_of(w, struct fib6_dump_state, w);
    struct rt6_info *rt;
    for (rt = w->leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
        int res = rt6_dump_route(rt, &st->arg);
        if (res < 0) {
            // Full: resume here next time.
            w->leaf = rt;
            return 1;
        }
    }
    w->leaf = nullptr;
    return 0;
}

// Dump cursor in cb->args: [0] bucket, [1] position in it, [2] walker
// state, [3] the caller's completion, [4] walk in progress, [5] root
// serial at the pause.
void fib6_dump_end(struct netlink_callback *cb)
{
    auto *st = (struct fib6_dump_state *)cb->args[2];
    if (st) {
        if (cb->args[4]) {
            cb->args[4] = 0;
            fib6_walker_unlink(&st->w);
        }
        cb->args[2] = 0;
        kfree(st);
    }
    cb->done = (int (*)(struct netlink_callback *))cb->args[3];
}

int fib6_dump_done(struct netlink_callback *cb)
{
    fib6_dump_end(cb);
    return cb->done ? cb->done(cb) : 0;
}

int fib6_dump_table(struct fib6_table *table, struct netlink_callback *cb)
{
    auto *st = (struct fib6_dump_state *)cb->args[2];
    struct fib6_walker_t *w = &st->w;
    int res;

    w->root = &table->tb6_root;
    if (cb->args[4] == 0) {
        w->count = 0;
        w->skip = 0;
        read_lock_bh(&table->tb6_lock);
        res = fib6_walk(w);
        read_unlock_bh(&table->tb6_lock);
        if (res > 0) {
            cb->args[4] = 1;
            cb->args[5] = w->root->fn_sernum;
        }
    } else {
        if ((u32)cb->args[5] != w->root->fn_sernum) {
            // The tree changed: start over, skipping what was sent.
            cb->args[5] = w->root->fn_sernum;
            w->state = FWS_S;
            w->node = w->root;
            w->skip = w->count;
        } else {
            w->skip = 0;
        }
        read_lock_bh(&table->tb6_lock);
        res = fib6_walk_continue(w);
        read_unlock_bh(&table->tb6_lock);
        if (res <= 0) {
            fib6_walker_unlink(w);
            cb->args[4] = 0;
        }
    }
    return res;
}

// /proc/net/ipv6_route
struct ipv6_route_iter {
    struct seq_net_private p;
    struct fib6_walker_t w;
    loff_t skip;       // routes still to pass over after a restart
    loff_t returned;   // routes of this table returned so far
    struct fib6_table *tbl;
    u32 sernum;
    bool linked;
};

int ipv6_route_yield(struct fib6_walker_t *w)
{
    auto *iter = (struct ipv6_route_iter *)w->args;
    while (iter->skip && w->leaf) {
        w->leaf = (struct rt6_info *)w->leaf->dst.rt6_next;
        iter->skip--;
    }
    return w->leaf ? 1 : 0;
}

struct fib6_table *first_table_from(struct net *net, unsigned int h)
{
    for (; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_node *n = hfirst_rcu((&net->ipv6.fib_table_hash[h]));
        if (n)
            return hlist_entry(n, struct fib6_table, tb6_hlist);
    }
    return nullptr;
}

struct fib6_table *next_table(struct net *net, struct fib6_table *tbl)
{
    struct hlist_node *n = hnext_rcu(&tbl->tb6_hlist);
    if (n)
        return hlist_entry(n, struct fib6_table, tb6_hlist);
    return first_table_from(net, (tbl->tb6_id & (FIB6_TABLE_HASHSZ - 1)) + 1);
}

void ipv6_route_setup_walk(struct ipv6_route_iter *iter)
{
    iter->w = {};
    iter->w.root = &iter->tbl->tb6_root;
    iter->w.func = ipv6_route_yield;
    iter->w.args = iter;
    iter->sernum = iter->w.root->fn_sernum;
    iter->w.state = FWS_S;
    iter->w.node = iter->w.root;
    fib6_walker_link(&iter->w);
    iter->linked = true;
}

void ipv6_route_unlink(struct ipv6_route_iter *iter)
{
    if (iter->linked) {
        fib6_walker_unlink(&iter->w);
        iter->linked = false;
    }
}

// The next route of the listing, walking on from the iterator's place.
struct rt6_info *ipv6_route_advance(struct net *net, struct ipv6_route_iter *iter)
{
    while (iter->tbl) {
        if (!iter->linked)
            ipv6_route_setup_walk(iter);
        if (iter->sernum != iter->w.root->fn_sernum) {
            // Restart the table, skipping the routes already shown.
            iter->sernum = iter->w.root->fn_sernum;
            iter->w.state = FWS_S;
            iter->w.node = iter->w.root;
            iter->w.leaf = nullptr;
            iter->skip = iter->returned;
        }
        read_lock_bh(&iter->tbl->tb6_lock);
        int r = fib6_walk_continue(&iter->w);
        struct rt6_info *rt = r > 0 ? iter->w.leaf : nullptr;
        if (rt) {
            // Count per route, and step past it for the next read.
            iter->returned++;
            iter->w.leaf = (struct rt6_info *)rt->dst.rt6_next;
            if (!iter->w.leaf)
                iter->w.state = FWS_U;
            dst_hold(&rt->dst);
        }
        read_unlock_bh(&iter->tbl->tb6_lock);
        if (rt)
            return rt;
        ipv6_route_unlink(iter);
        iter->skip = 0;
        iter->returned = 0;
        iter->tbl = next_table(net, iter->tbl);
    }
    return nullptr;
}

void *ipv6_route_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    auto *iter = (struct ipv6_route_iter *)seq->private_data;
    rcu_read_lock_bh();
    ipv6_route_unlink(iter);
    iter->tbl = first_table_from(net, 0);
    iter->skip = 0;
    iter->returned = 0;
    // Position by route count: the walker counts every route it yields.
    struct rt6_info *rt = ipv6_route_advance(net, iter);
    for (loff_t i = 0; rt && i < *pos; i++) {
        dst_release(&rt->dst);
        rt = ipv6_route_advance(net, iter);
    }
    return rt;
}

void *ipv6_route_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct net *net = seq_file_net(seq);
    auto *iter = (struct ipv6_route_iter *)seq->private_data;
    dst_release(&((struct rt6_info *)v)->dst);
    ++*pos;
    return ipv6_route_advance(net, iter);
}

void ipv6_route_seq_stop(struct seq_file *seq, void *v)
{
    auto *iter = (struct ipv6_route_iter *)seq->private_data;
    if (v)
        dst_release(&((struct rt6_info *)v)->dst);
    ipv6_route_unlink(iter);
    rcu_read_unlock_bh();
}

void seq_addr6(struct seq_file *seq, const struct in6_addr *a)
{
    for (int i = 0; i < 16; i++)
        seq_printf(seq, "%02x", a->s6_addr[i]);
}

int ipv6_route_seq_show(struct seq_file *seq, void *v)
{
    auto *rt = (struct rt6_info *)v;
    seq_addr6(seq, &rt->rt6i_dst.addr);
    seq_printf(seq, " %02x ", rt->rt6i_dst.plen);
    seq_addr6(seq, &rt->rt6i_src.addr);
    seq_printf(seq, " %02x ", rt->rt6i_src.plen);
    if (rt->rt6i_flags & RTF_GATEWAY)
        seq_addr6(seq, &rt->rt6i_gateway);
    else
        seq_puts(seq, "00000000000000000000000000000000");
    seq_printf(seq, " %08x %08x %08x %08x %8s\n", rt->rt6i_metric, atomic_read(&rt->dst.__refcnt) - 1,
               rt->dst.__use, rt->rt6i_flags, rt->dst.dev ? rt->dst.dev->name : "");
    return 0;
}

const struct seq_operations ipv6_route_seq_ops = {
    .start = ipv6_route_seq_start,
    .stop = ipv6_route_seq_stop,
    .next = ipv6_route_seq_next,
    .show = ipv6_route_seq_show,
};

int ipv6_route_open(struct inode *inode, struct file *file)
{
    return seq_open_net(inode, file, &ipv6_route_seq_ops, sizeof(struct ipv6_route_iter));
}

const struct file_operations ipv6_route_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = ipv6_route_open,
    .release = seq_release_net,
};

// ---- namespaces

int fib6_net_init(struct net *net)
{
    setup_timer(&net->ipv6.ip6_fib_timer, fib6_gc_timer_cb, (unsigned long)net);

    net->ipv6.rt6_stats = (struct rt6_statistics *)kzalloc(sizeof(struct rt6_statistics), GFP_KERNEL_CTX);
    if (!net->ipv6.rt6_stats)
        goto out_timer;
    net->ipv6.fib_table_hash =
        (struct hlist_head *)kzalloc(sizeof(struct hlist_head) * FIB6_TABLE_HASHSZ, GFP_KERNEL_CTX);
    if (!net->ipv6.fib_table_hash)
        goto out_rt6_stats;
    net->ipv6.fib6_main_tbl = fib6_alloc_table(net, RT6_TABLE_MAIN);
    if (!net->ipv6.fib6_main_tbl)
        goto out_fib_table_hash;
    net->ipv6.fib6_local_tbl = fib6_alloc_table(net, RT6_TABLE_LOCAL);
    if (!net->ipv6.fib6_local_tbl)
        goto out_fib6_main_tbl;
    fib6_link_table(net, net->ipv6.fib6_main_tbl);
    fib6_link_table(net, net->ipv6.fib6_local_tbl);
    if (!proc_create("ipv6_route", 0444, net->proc_net, &ipv6_route_proc_fops))
        goto out_local;
    return 0;

out_local:
    hlist_del_rcu(&net->ipv6.fib6_local_tbl->tb6_hlist);
    hlist_del_rcu(&net->ipv6.fib6_main_tbl->tb6_hlist);
    kfree(net->ipv6.fib6_local_tbl);
out_fib6_main_tbl:
    kfree(net->ipv6.fib6_main_tbl);
out_fib_table_hash:
    kfree(net->ipv6.fib_table_hash);
out_rt6_stats:
    kfree(net->ipv6.rt6_stats);
out_timer:
    return -ENOMEM;
}

void fib6_free_table(struct fib6_table *tb)
{
    inetpeer_invalidate_tree(&tb->tb6_peers);
    kfree(tb);
}

void fib6_net_exit(struct net *net)
{
    remove_proc_entry("ipv6_route", net->proc_net);
    rt6_ifdown(net, nullptr);
    del_timer_sync(&net->ipv6.ip6_fib_timer);

    // Tables other than main and local come from the rules.
    for (int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_node *n, *tmp;
        hlist_for_each_safe(n, tmp, &net->ipv6.fib_table_hash[h]) {
            auto *tb = hlist_entry(n, struct fib6_table, tb6_hlist);
            hlist_del(&tb->tb6_hlist);
            fib6_free_table(tb);
        }
    }
    kfree(net->ipv6.fib_table_hash);
    kfree(net->ipv6.rt6_stats);
}

struct pernet_operations fib6_net_ops = {
    .init = fib6_net_init,
    .exit = fib6_net_exit,
};

} // namespace

extern "C" {

struct fib6_table *fib6_get_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT6_TABLE_MAIN;
    unsigned int h = id & (FIB6_TABLE_HASHSZ - 1);
    struct fib6_table *found = nullptr;
    rcu_read_lock();
    struct hlist_node *n;
    for (n = hfirst_rcu((&net->ipv6.fib_table_hash[h])); n;
         n = hnext_rcu(n)) {
        auto *tb = hlist_entry(n, struct fib6_table, tb6_hlist);
        if (tb->tb6_id == id) {
            found = tb;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

struct fib6_table *fib6_new_table(struct net *net, u32 id)
{
    if (id == 0)
        id = RT6_TABLE_MAIN;
    struct fib6_table *tb = fib6_get_table(net, id);
    if (tb)
        return tb;
    tb = fib6_alloc_table(net, id);
    if (tb)
        fib6_link_table(net, tb);
    return tb;
}

int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct nlattr *mx, int mx_len)
{
    struct net *net = route_net(rt, info);
    struct fib6_tree_env env = tree_env(net);
    bool allow_create = true, replace_required = false;
    const struct nlmsghdr *nlh = info ? info->nlh : nullptr;

    if (nlh) {
        if (!(nlh->nlmsg_flags & NLM_F_CREATE))
            allow_create = false;
        if (nlh->nlmsg_flags & NLM_F_REPLACE)
            replace_required = true;
        if (!allow_create && !replace_required)
            pr_warn("IPv6: RTM_NEWROUTE with no NLM_F_CREATE or NLM_F_REPLACE\n");
    }

    struct fib6_node *dn;
    int err;
    struct fib6_node *sn = fib6_add_nodes(&env, root, rt, allow_create, replace_required, &dn, &err);
    if (!sn) {
        dst_free(&rt->dst);
        return err;
    }

    err = fib6_add_rt2node(net, sn, rt, info, mx, mx_len);
    if (err) {
        fib6_add_failed(&env, dn, sn, rt);
        dst_free(&rt->dst);
        return err;
    }
    fib6_start_gc(net, rt);
    if (!(rt->rt6i_flags & RTF_CACHE))
        fib6_prune_clones(net, dn);
    return 0;
}

int fib6_del(struct rt6_info *rt, struct nl_info *info)
{
    struct net *net = route_net(rt, info);
    struct fib6_node *fn = rt->rt6i_node;

    if (rt->dst.obsolete > 0) {
        WARN_ON(fn != nullptr);
        return -ENOENT;
    }
    if (!fn || rt == net->ipv6.ip6_null_entry)
        return -ENOENT;
    WARN_ON(!(fn->fn_flags & RTN_RTINFO));

    if (!(rt->rt6i_flags & RTF_CACHE)) {
        struct fib6_node *pn = fn;
        if (rt->rt6i_src.plen) {
            // The destination node above the source subtree.
            while (!(pn->fn_flags & RTN_ROOT))
                pn = pn->parent;
            pn = pn->parent;
        }
        fib6_prune_clones(net, pn);
    }

    for (struct rt6_info **rtp = &fn->leaf; *rtp; rtp = (struct rt6_info **)&(*rtp)->dst.rt6_next) {
        if (*rtp == rt) {
            fib6_del_route(net, fn, rtp, info);
            return 0;
        }
    }
    return -ENOENT;
}

void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *rt, void *arg), void *arg)
{
    rcu_read_lock();
    for (int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_node *n;
        for (n = hfirst_rcu((&net->ipv6.fib_table_hash[h])); n;
             n = hnext_rcu(n)) {
            auto *table = hlist_entry(n, struct fib6_table, tb6_hlist);
            write_lock_bh(&table->tb6_lock);
            fib6_clean_tree(net, &table->tb6_root, func, false, arg);
            write_unlock_bh(&table->tb6_lock);
        }
    }
    rcu_read_unlock();
}

void fib6_flush_trees(struct net *net)
{
    rcu_read_lock();
    for (int h = 0; h < FIB6_TABLE_HASHSZ; h++) {
        struct hlist_node *n;
        for (n = hfirst_rcu((&net->ipv6.fib_table_hash[h])); n;
             n = hnext_rcu(n)) {
            auto *table = hlist_entry(n, struct fib6_table, tb6_hlist);
            write_lock_bh(&table->tb6_lock);
            struct fib6_walker_t w = {};
            w.root = &table->tb6_root;
            w.func = fib6_flush_node;
            w.args = (void *)(unsigned long)fib6_new_sernum();
            fib6_walk(&w);
            write_unlock_bh(&table->tb6_lock);
        }
    }
    rcu_read_unlock();
}

void fib6_run_gc(unsigned long expires, struct net *net, bool force)
{
    if (force) {
        spin_lock_bh(&fib6_gc_lock);
    } else if (!spin_trylock_bh(&fib6_gc_lock)) {
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + HZ);
        return;
    }
    gc_args.timeout = expires ? (int)expires : net->ipv6.ip6_rt_gc_interval;
    gc_args.more = icmp6_dst_gc();

    fib6_clean_all(net, fib6_age, nullptr);
    unsigned long now = jiffies;
    net->ipv6.ip6_rt_last_gc = now;

    if (gc_args.more)
        mod_timer(&net->ipv6.ip6_fib_timer, round_jiffies(now + net->ipv6.ip6_rt_gc_interval));
    else
        del_timer(&net->ipv6.ip6_fib_timer);
    spin_unlock_bh(&fib6_gc_lock);
}

void fib6_gc_timer_cb(unsigned long arg) { fib6_run_gc(0, (struct net *)arg, true); }

void fib6_force_start_gc(struct net *net)
{
    if (!timer_pending(&net->ipv6.ip6_fib_timer))
        mod_timer(&net->ipv6.ip6_fib_timer, jiffies + net->ipv6.ip6_rt_gc_interval);
}

int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    unsigned int s_h = (unsigned int)cb->args[0];
    unsigned int s_e = (unsigned int)cb->args[1];
    auto *st = (struct fib6_dump_state *)cb->args[2];

    if (!st) {
        // First call: the walker lives as long as the dump.
        cb->args[3] = (long)cb->done;
        cb->done = fib6_dump_done;
        st = (struct fib6_dump_state *)kzalloc(sizeof(*st), GFP_ATOMIC_CTX);
        if (!st)
            return -ENOMEM;
        st->w.func = fib6_dump_node;
        cb->args[2] = (long)st;
    }
    st->arg.skb = skb;
    st->arg.cb = cb;
    st->arg.net = net;

    int res = 0;
    unsigned int h, e = 0;
    rcu_read_lock();
    for (h = s_h; h < FIB6_TABLE_HASHSZ; h++, s_e = 0) {
        e = 0;
        struct hlist_node *n;
        for (n = hfirst_rcu((&net->ipv6.fib_table_hash[h])); n;
             n = hnext_rcu(n), e++) {
            if (e < s_e)
                continue;
            auto *tb = hlist_entry(n, struct fib6_table, tb6_hlist);
            res = fib6_dump_table(tb, cb);
            if (res != 0)
                goto out;
        }
    }
out:
    rcu_read_unlock();
    cb->args[1] = e;
    cb->args[0] = h;
    res = res < 0 ? res : (int)skb->len;
    if (res <= 0)
        fib6_dump_end(cb);
    return res;
}

int fib6_init(void)
{
    int err = fib6_node_cache_init();
    if (err)
        return err;
    err = register_pernet_subsys(&fib6_net_ops);
    if (err) {
        fib6_node_cache_exit();
        return err;
    }
    __fib6_flush_trees = fib6_flush_trees;
    return 0;
}

void fib6_gc_cleanup(void)
{
    __fib6_flush_trees = nullptr;
    unregister_pernet_subsys(&fib6_net_ops);
    fib6_node_cache_exit();
}

} // extern "C"
