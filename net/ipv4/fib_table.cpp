// A routing table over the LC-trie engine: the alias lists of each prefix
// (ordered by tos, then priority), longest-prefix lookups honouring tos,
// scope and output interface, insertion with its replace/append/exclusive
// rules, deletion, the flush of dead routes, the resumable netlink dump,
// and the /proc/net files route, fib_trie and fib_triestat.
//
// Changes hold the RTNL; lookups, dumps and /proc readers hold RCU only.
// The /proc file operations name only the calls they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fib_trie.h>
#include <tovix/fs.h>
#include <tovix/ip_fib.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/netlink.h>
#include <tovix/proc_fs.h>
#include <tovix/rculist.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>

namespace {

struct kmem_cache *fn_alias_kmem;

inline struct trie *table_trie(struct fib_table *tb) { return reinterpret_cast<struct trie *>(tb->tb_data); }

void alias_free_rcu(struct rcu_head *head)
{
    kmem_cache_free(fn_alias_kmem, container_of(head, struct fib_alias, rcu));
}

void alias_free_mem_rcu(struct fib_alias *fa) { call_rcu(&fa->rcu, alias_free_rcu); }

// Drops the prefix's aliases whose route information is dead.
int flush_dead_aliases(struct leaf_info *li, void *arg)
{
    auto *tb = static_cast<struct fib_table *>(arg);
    int found = 0;
    struct list_head *q = li->falh.next;
    while (q != &li->falh) {
        struct list_head *qn = q->next;
        struct fib_alias *fa = container_of(q, struct fib_alias, fa_list);
        struct fib_info *fi = fa->fa_info;
        if (fi && (fi->fib_flags & RTNH_F_DEAD)) {
            list_del_rcu(&fa->fa_list);
            if (!li->plen)
                tb->tb_num_default--;
            fib_release_info(fi);
            alias_free_mem_rcu(fa);
            found++;
        }
        q = qn;
    }
    return found;
}

struct fib_alias *alias_alloc()
{
    if (!fn_alias_kmem)
        fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, 0, nullptr);
    if (!fn_alias_kmem)
        return nullptr;
    return static_cast<struct fib_alias *>(kmem_cache_zalloc(fn_alias_kmem, GFP_KERNEL_CTX));
}

struct leaf_info *leaf_info_first(struct leaf *l)
{
    struct hlist_node *p = __atomic_load_n(&l->list.first, __ATOMIC_ACQUIRE);
    return p ? container_of(p, struct leaf_info, hlist) : nullptr;
}

struct leaf_info *leaf_info_next(struct leaf_info *li)
{
    struct hlist_node *p = __atomic_load_n(&li->hlist.next, __ATOMIC_ACQUIRE);
    return p ? container_of(p, struct leaf_info, hlist) : nullptr;
}

struct lookup_arg {
    struct fib_table *tb;
    const struct flowi4 *flp;
    struct fib_result *res;
    int fib_flags;
};

int check_leaf(struct trie *t, struct leaf *l, t_key key, void *argp)
{
    auto *a = static_cast<struct lookup_arg *>(argp);
    const struct flowi4 *flp = a->flp;

    for (struct leaf_info *li = leaf_info_first(l); li; li = leaf_info_next(li)) {
        if (l->key != (key & li->mask_plen))
            continue;
        for (struct list_head *p = __atomic_load_n(&li->falh.next, __ATOMIC_ACQUIRE); p != &li->falh;
             p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE)) {
            struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
            struct fib_info *fi = fa->fa_info;
            if (fa->fa_tos && fa->fa_tos != flp->flowi4_tos)
                continue;
            if (fi->fib_dead)
                continue;
            if (fi->fib_scope < flp->flowi4_scope)
                continue;
            fa->fa_state |= FA_S_ACCESSED;
            int err = fib_props[fa->fa_type].error;
            if (err) {
                t->stats.semantic_match_passed++;
                return err;
            }
            if (fi->fib_flags & RTNH_F_DEAD)
                continue;
            for (int nhsel = 0; nhsel < fi->fib_nhs; nhsel++) {
                const struct fib_nh *nh = &fi->fib_nh[nhsel];
                if (nh->nh_flags & RTNH_F_DEAD)
                    continue;
                if (flp->flowi4_oif && flp->flowi4_oif != nh->nh_oif)
                    continue;
                t->stats.semantic_match_passed++;
                struct fib_result *res = a->res;
                res->prefixlen = (unsigned char)li->plen;
                res->nh_sel = (unsigned char)nhsel;
                res->type = fa->fa_type;
                res->scope = fi->fib_scope;
                res->fi = fi;
                res->table = a->tb;
                res->fa_head = &li->falh;
                if (!(a->fib_flags & FIB_LOOKUP_NOREF))
                    atomic_inc(&fi->fib_clntref);
                return 0;
            }
        }
        t->stats.semantic_match_miss++;
    }
    return 1;
}

struct list_head *get_fa_head(struct leaf *l, int plen)
{
    struct leaf_info *li = find_leaf_info(l, plen);
    return li ? &li->falh : nullptr;
}

void fa_list_add_before(struct fib_alias *nw, struct list_head *pos)
{
    // list_add_tail_rcu(new, pos) links new just before pos.
    list_add_tail_rcu(&nw->fa_list, pos);
}

} // namespace

extern "C" {

struct fib_table *fib_trie_table(u32 id)
{
    auto *tb = static_cast<struct fib_table *>(kzalloc(sizeof(struct fib_table) + sizeof(struct trie), GFP_KERNEL_CTX));
    if (!tb)
        return nullptr;
    tb->tb_id = id;
    tb->tb_default = -1;
    tb->tb_num_default = 0;
    return tb;
}

void fib_free_table(struct fib_table *tb) { kfree(tb); }

int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags)
{
    struct lookup_arg a = {tb, flp, res, fib_flags};
    rcu_read_lock();
    int ret = trie_lookup(table_trie(tb), ntohl(flp->daddr), check_leaf, &a);
    rcu_read_unlock();
    return ret;
}

int fib_table_insert(struct fib_table *tb, struct fib_config *cfg)
{
    struct trie *t = table_trie(tb);
    struct fib_alias *fa, *new_fa;
    struct list_head *fa_head = nullptr;
    struct fib_info *fi;
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;
    int err;

    if (plen > 32)
        return -EINVAL;
    u32 key = ntohl(cfg->fc_dst);
    if (key & ~inet_make_mask_host(plen))
        return -EINVAL;

    fi = fib_create_info(cfg);
    if (IS_ERR(fi))
        return (int)PTR_ERR(fi);

    struct leaf *l = fib_find_node(t, key);
    fa = nullptr;
    if (l) {
        fa_head = get_fa_head(l, plen);
        fa = fib_find_alias(fa_head, tos, fi->fib_priority);
    }

    if (fa && fa->fa_tos == tos && fa->fa_info->fib_priority == fi->fib_priority) {
        struct fib_alias *fa_first, *fa_match = nullptr;
        err = -EEXIST;
        if (cfg->fc_nlflags & NLM_F_EXCL)
            goto out;
        fa_first = fa;
        for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
            struct fib_alias *f = container_of(p, struct fib_alias, fa_list);
            if (f->fa_tos != tos)
                break;
            if (f->fa_info->fib_priority != fi->fib_priority)
                break;
            if (f->fa_type == cfg->fc_type && f->fa_info == fi) {
                fa_match = f;
                break;
            }
        }
        if (cfg->fc_nlflags & NLM_F_REPLACE) {
            fa = fa_first;
            if (fa_match) {
                if (fa == fa_match)
                    err = 0;
                goto out;
            }
            err = -ENOBUFS;
            new_fa = alias_alloc();
            if (!new_fa)
                goto out;
            struct fib_info *fi_drop = fa->fa_info;
            new_fa->fa_tos = fa->fa_tos;
            new_fa->fa_info = fi;
            new_fa->fa_type = cfg->fc_type;
            u8 state = fa->fa_state;
            new_fa->fa_state = state & ~FA_S_ACCESSED;
            list_replace_rcu(&fa->fa_list, &new_fa->fa_list);
            alias_free_mem_rcu(fa);
            fib_release_info(fi_drop);
            if (state & FA_S_ACCESSED)
                rt_cache_flush(cfg->fc_nlinfo.nl_net);
            rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, NLM_F_REPLACE);
            return 0;
        }
        if (fa_match)
            goto out;
        if (cfg->fc_nlflags & NLM_F_APPEND) {
            // After the run of equal tos and priority.
            struct list_head *p = &fa->fa_list;
            while (p->next != fa_head) {
                struct fib_alias *f = container_of(p->next, struct fib_alias, fa_list);
                if (f->fa_tos != tos || f->fa_info->fib_priority != fi->fib_priority)
                    break;
                p = p->next;
            }
            fa = p->next == fa_head ? nullptr : container_of(p->next, struct fib_alias, fa_list);
        }
    }
    err = -ENOENT;
    if (!(cfg->fc_nlflags & NLM_F_CREATE))
        goto out;

    err = -ENOBUFS;
    new_fa = alias_alloc();
    if (!new_fa)
        goto out;
    new_fa->fa_info = fi;
    new_fa->fa_tos = tos;
    new_fa->fa_type = cfg->fc_type;
    new_fa->fa_state = 0;

    if (!fa_head) {
        fa_head = fib_insert_node(t, key, plen);
        if (!fa_head) {
            err = -ENOMEM;
            kmem_cache_free(fn_alias_kmem, new_fa);
            goto out;
        }
    }
    if (!plen)
        tb->tb_num_default++;
    fa_list_add_before(new_fa, fa ? &fa->fa_list : fa_head);
    rt_cache_flush(cfg->fc_nlinfo.nl_net);
    rtmsg_fib(RTM_NEWROUTE, htonl(key), new_fa, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    return 0;

out:
    fib_release_info(fi);
    return err;
}

int fib_table_delete(struct fib_table *tb, struct fib_config *cfg)
{
    struct trie *t = table_trie(tb);
    int plen = cfg->fc_dst_len;
    u8 tos = cfg->fc_tos;

    if (plen > 32)
        return -EINVAL;
    u32 key = ntohl(cfg->fc_dst);
    if (key & ~inet_make_mask_host(plen))
        return -EINVAL;

    struct leaf *l = fib_find_node(t, key);
    if (!l)
        return -ESRCH;
    struct leaf_info *li = find_leaf_info(l, plen);
    if (!li)
        return -ESRCH;
    struct list_head *fa_head = &li->falh;
    struct fib_alias *fa = fib_find_alias(fa_head, tos, 0);
    if (!fa)
        return -ESRCH;

    struct fib_alias *fa_to_delete = nullptr;
    for (struct list_head *p = &fa->fa_list; p != fa_head; p = p->next) {
        struct fib_alias *f = container_of(p, struct fib_alias, fa_list);
        struct fib_info *fi = f->fa_info;
        if (f->fa_tos != tos)
            break;
        if ((!cfg->fc_type || f->fa_type == cfg->fc_type) &&
            (cfg->fc_scope == RT_SCOPE_NOWHERE || fi->fib_scope == cfg->fc_scope) &&
            (!cfg->fc_prefsrc || fi->fib_prefsrc == cfg->fc_prefsrc) &&
            (!cfg->fc_protocol || fi->fib_protocol == cfg->fc_protocol) && fib_nh_match(cfg, fi) == 0) {
            fa_to_delete = f;
            break;
        }
    }
    if (!fa_to_delete)
        return -ESRCH;

    fa = fa_to_delete;
    rtmsg_fib(RTM_DELROUTE, htonl(key), fa, plen, tb->tb_id, &cfg->fc_nlinfo, 0);
    list_del_rcu(&fa->fa_list);
    if (!plen)
        tb->tb_num_default--;
    if (list_empty(fa_head))
        trie_remove_leaf_info(l, li);
    if (!l->list.first)
        trie_leaf_remove(t, l);
    if (fa->fa_state & FA_S_ACCESSED)
        rt_cache_flush(cfg->fc_nlinfo.nl_net);
    fib_release_info(fa->fa_info);
    alias_free_mem_rcu(fa);
    return 0;
}

int fib_table_flush(struct fib_table *tb) { return trie_flush(table_trie(tb), flush_dead_aliases, tb); }

} // extern "C"

namespace {

int fn_trie_dump_fa(t_key key, int plen, struct list_head *fah, struct fib_table *tb, struct sk_buff *skb,
                    struct netlink_callback *cb)
{
    __be32 xkey = htonl(key);
    int s_i = (int)cb->args[5];
    int i = 0;
    for (struct list_head *p = fah->next; p != fah; p = p->next, i++) {
        struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
        if (i < s_i)
            continue;
        if (fib_dump_info(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, RTM_NEWROUTE, tb->tb_id,
                          fa->fa_type, xkey, plen, fa->fa_tos, fa->fa_info, NLM_F_MULTI) < 0) {
            cb->args[5] = i;
            return -1;
        }
    }
    cb->args[5] = i;
    return (int)skb->len;
}

int fn_trie_dump_leaf(struct leaf *l, struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
    int s_i = (int)cb->args[4];
    int i = 0;
    for (struct leaf_info *li = leaf_info_first(l); li; li = leaf_info_next(li), i++) {
        if (i < s_i)
            continue;
        if (i > s_i)
            cb->args[5] = 0;
        if (list_empty(&li->falh))
            continue;
        if (fn_trie_dump_fa(l->key, li->plen, &li->falh, tb, skb, cb) < 0) {
            cb->args[4] = i;
            return -1;
        }
    }
    cb->args[4] = i;
    return (int)skb->len;
}

} // namespace

extern "C" int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb)
{
    struct trie *t = table_trie(tb);
    t_key key = (t_key)cb->args[2];
    int count = (int)cb->args[3];
    struct leaf *l;

    rcu_read_lock();
    if (count == 0) {
        l = trie_firstleaf(t);
    } else {
        // The leaf we stopped at may be gone: fall back to counting.
        l = fib_find_node(t, key);
        if (!l)
            l = trie_leafindex(t, count);
    }
    while (l) {
        cb->args[2] = l->key;
        if (fn_trie_dump_leaf(l, tb, skb, cb) < 0) {
            cb->args[3] = count;
            rcu_read_unlock();
            return -1;
        }
        ++count;
        l = trie_nextleaf(l);
        cb->args[4] = 0;
        cb->args[5] = 0;
    }
    cb->args[3] = count;
    rcu_read_unlock();
    return (int)skb->len;
}

// ---- /proc/net files

namespace {

const char *const rtn_type_names[RTN_MAX + 1] = {
    "UNSPEC", "UNICAST", "LOCAL", "BROADCAST", "ANYCAST", "MULTICAST",
    "BLACKHOLE", "UNREACHABLE", "PROHIBIT", "THROW", "NAT", "XRESOLVE",
};

void seq_indent(struct seq_file *seq, int n)
{
    while (n-- > 0)
        seq_puts(seq, "   ");
}

void seq_scope(struct seq_file *seq, unsigned char s)
{
    switch (s) {
    case RT_SCOPE_UNIVERSE: seq_puts(seq, "universe"); break;
    case RT_SCOPE_SITE: seq_puts(seq, "site"); break;
    case RT_SCOPE_LINK: seq_puts(seq, "link"); break;
    case RT_SCOPE_HOST: seq_puts(seq, "host"); break;
    case RT_SCOPE_NOWHERE: seq_puts(seq, "nowhere"); break;
    default: seq_printf(seq, "scope=%d", s); break;
    }
}

void seq_type(struct seq_file *seq, unsigned t)
{
    if (t <= RTN_MAX)
        seq_puts(seq, rtn_type_names[t]);
    else
        seq_printf(seq, "type %u", t);
}

void table_header(struct seq_file *seq, struct fib_table *tb)
{
    if (tb->tb_id == RT_TABLE_LOCAL)
        seq_puts(seq, "Local:\n");
    else if (tb->tb_id == RT_TABLE_MAIN)
        seq_puts(seq, "Main:\n");
    else
        seq_printf(seq, "Id %d:\n", tb->tb_id);
}

template <typename F> void for_each_table(struct net *net, F f)
{
    if (!net->ipv4.fib_table_hash)
        return;
    for (unsigned int h = 0; h < FIB_TABLE_HASHSZ; h++) {
        struct hlist_head *head = &net->ipv4.fib_table_hash[h];
        for (struct hlist_node *p = __atomic_load_n(&head->first, __ATOMIC_ACQUIRE); p;
             p = __atomic_load_n(&p->next, __ATOMIC_ACQUIRE))
            f(container_of(p, struct fib_table, tb_hlist));
    }
}

int fib_trie_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    rcu_read_lock();
    for_each_table(net, [&](struct fib_table *tb) {
        struct trie *t = table_trie(tb);
        struct fib_trie_iter iter;
        struct rt_trie_node *n = fib_trie_get_first(&iter, t);
        if (!n)
            return;
        table_header(seq, tb);
        // The root node is printed at depth 0 before the iterator descends.
        unsigned depth = 0;
        for (; n; n = iter.tnode ? fib_trie_get_next(&iter) : nullptr) {
            if (IS_TNODE(n)) {
                auto *tn = reinterpret_cast<struct tnode *>(n);
                depth = iter.depth;
                seq_indent(seq, (int)depth - 1);
                __be32 prf = htonl(mask_pfx(tn->key, tn->pos));
                seq_printf(seq, "  +-- %pI4/%d %d %d %d\n", &prf, tn->pos, tn->bits, tn->full_children,
                           tn->empty_children);
            } else {
                auto *l = reinterpret_cast<struct leaf *>(n);
                __be32 val = htonl(l->key);
                seq_indent(seq, (int)iter.depth);
                seq_printf(seq, "  |-- %pI4\n", &val);
                for (struct leaf_info *li = leaf_info_first(l); li; li = leaf_info_next(li)) {
                    for (struct list_head *p = li->falh.next; p != &li->falh; p = p->next) {
                        struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
                        seq_indent(seq, (int)iter.depth + 1);
                        seq_printf(seq, "  /%d ", li->plen);
                        seq_scope(seq, fa->fa_info->fib_scope);
                        seq_putc(seq, ' ');
                        seq_type(seq, fa->fa_type);
                        if (fa->fa_tos)
                            seq_printf(seq, " tos=%d", fa->fa_tos);
                        seq_putc(seq, '\n');
                    }
                }
            }
        }
    });
    rcu_read_unlock();
    return 0;
}

int fib_triestat_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_printf(seq, "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n", (ssize_t)20, (ssize_t)28);
    rcu_read_lock();
    for_each_table(net, [&](struct fib_table *tb) {
        struct trie *t = table_trie(tb);
        struct trie_stat st;
        trie_collect_stats(t, &st);
        table_header(seq, tb);
        unsigned avdepth = st.leaves ? st.totdepth * 100 / st.leaves : 0;
        seq_printf(seq, "\tAver depth:     %u.%02d\n", avdepth / 100, (int)(avdepth % 100));
        seq_printf(seq, "\tMax depth:      %u\n", st.maxdepth);
        seq_printf(seq, "\tLeaves:         %u\n", st.leaves);
        seq_printf(seq, "\tPrefixes:       %u\n", st.prefixes);
        unsigned bytes = 20 * st.leaves + 32 * st.prefixes;
        seq_printf(seq, "\tInternal nodes: %u\n\t", st.tnodes);
        bytes += 28 * st.tnodes;
        int max = MAX_STAT_DEPTH;
        while (max > 0 && st.nodesizes[max - 1] == 0)
            max--;
        unsigned pointers = 0;
        for (int i = 1; i < max; i++)
            if (st.nodesizes[i] != 0) {
                seq_printf(seq, "  %d: %u", i, st.nodesizes[i]);
                pointers += (1u << i) * st.nodesizes[i];
            }
        seq_putc(seq, '\n');
        seq_printf(seq, "\tPointers: %u\n", pointers);
        bytes += 4 * pointers;
        seq_printf(seq, "Null ptrs: %u\n", st.nullpointers);
        seq_printf(seq, "Total size: %u  kB\n", (bytes + 1023) / 1024);
        seq_puts(seq, "\nCounters:\n---------\n");
        seq_printf(seq, "gets = %u\n", t->stats.gets);
        seq_printf(seq, "backtracks = %u\n", t->stats.backtrack);
        seq_printf(seq, "semantic match passed = %u\n", t->stats.semantic_match_passed);
        seq_printf(seq, "semantic match miss = %u\n", t->stats.semantic_match_miss);
        seq_printf(seq, "null node hit= %u\n", t->stats.null_node_hit);
        seq_printf(seq, "skipped node resize = %u\n\n", t->stats.resize_node_skipped);
    });
    rcu_read_unlock();
    return 0;
}

unsigned fib_flag_trans(int type, __be32 mask, const struct fib_info *fi)
{
    unsigned flags = 0;
    if (type == RTN_UNREACHABLE || type == RTN_PROHIBIT)
        flags = 0x0200;
    if (fi && fi->fib_nh->nh_gw)
        flags |= 0x0002;
    if (mask == htonl(0xFFFFFFFF))
        flags |= 0x0004;
    flags |= 0x0001;
    return flags;
}

int fib_route_show(struct seq_file *seq, void *)
{
    struct net *net = seq_file_single_net(seq);
    seq_setwidth(seq, 127);
    seq_puts(seq, "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT");
    seq_pad(seq, '\n');
    rcu_read_lock();
    struct fib_table *tb = fib_get_table(net, RT_TABLE_MAIN);
    if (tb) {
        struct trie *t = table_trie(tb);
        for (struct leaf *l = trie_firstleaf(t); l; l = trie_nextleaf(l)) {
            __be32 prefix = htonl(l->key);
            for (struct leaf_info *li = leaf_info_first(l); li; li = leaf_info_next(li)) {
                __be32 mask = htonl(li->mask_plen);
                for (struct list_head *p = li->falh.next; p != &li->falh; p = p->next) {
                    struct fib_alias *fa = container_of(p, struct fib_alias, fa_list);
                    const struct fib_info *fi = fa->fa_info;
                    if (fa->fa_type == RTN_BROADCAST || fa->fa_type == RTN_MULTICAST)
                        continue;
                    unsigned flags = fib_flag_trans(fa->fa_type, mask, fi);
                    seq_setwidth(seq, 127);
                    if (fi)
                        seq_printf(seq, "%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                                   fi->fib_nh->nh_dev ? fi->fib_nh->nh_dev->name : "*", prefix,
                                   fi->fib_nh->nh_gw, flags, 0, 0, fi->fib_priority, mask,
                                   fi->fib_advmss ? (int)fi->fib_advmss + 40 : 0, fi->fib_window,
                                   fi->fib_rtt >> 3);
                    else
                        seq_printf(seq, "*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", prefix, 0u, flags, 0,
                                   0, 0, mask, 0, 0u, 0u);
                    seq_pad(seq, '\n');
                }
            }
        }
    }
    rcu_read_unlock();
    return 0;
}

int fib_trie_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, fib_trie_show); }
int fib_triestat_open(struct inode *inode, struct file *file)
{
    return single_open_net(inode, file, fib_triestat_show);
}
int fib_route_open(struct inode *inode, struct file *file) { return single_open_net(inode, file, fib_route_show); }

const struct file_operations fib_trie_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_trie_open,
    .release = single_release_net,
};
const struct file_operations fib_triestat_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_triestat_open,
    .release = single_release_net,
};
const struct file_operations fib_route_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = fib_route_open,
    .release = single_release_net,
};

} // namespace

extern "C" int fib_proc_init(struct net *net)
{
    if (!proc_create("fib_trie", 0444, net->proc_net, &fib_trie_fops))
        goto out1;
    if (!proc_create("fib_triestat", 0444, net->proc_net, &fib_triestat_fops))
        goto out2;
    if (!proc_create("route", 0444, net->proc_net, &fib_route_fops))
        goto out3;
    return 0;
out3:
    remove_proc_entry("fib_triestat", net->proc_net);
out2:
    remove_proc_entry("fib_trie", net->proc_net);
out1:
    return -ENOMEM;
}

extern "C" void fib_proc_exit(struct net *net)
{
    remove_proc_entry("fib_trie", net->proc_net);
    remove_proc_entry("fib_triestat", net->proc_net);
    remove_proc_entry("route", net->proc_net);
}

extern "C" void fib_trie_init(void)
{
    if (!fn_alias_kmem)
        fn_alias_kmem = kmem_cache_create("ip_fib_alias", sizeof(struct fib_alias), 0, SLAB_PANIC_ON_FAILURE, nullptr);
}
