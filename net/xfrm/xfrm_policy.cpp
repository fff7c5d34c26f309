// The IPsec policy database of a namespace: six directions of exact
// (host-pair) hash chains plus an inexact list each, a by-index table and
// the list of all policies that walks resume in.  Chains stay sorted by
// ascending priority, first come first among equals, so a lookup takes
// the first match of its exact chain and lets only a strictly better
// inexact policy beat it.
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip6_fib.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/printk.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>

#include "xfrm_policy_internal.h"

namespace {

DEFINE_MUTEX(hash_resize_mutex);

// Shared by every namespace; only the by-index table of the namespace
// decides whether an index is free.
u32 idx_generator;
DEFINE_SPINLOCK(idx_generator_lock);

struct hlist_head *policy_hash_bysel(struct net *net, const struct xfrm_selector *sel, unsigned short family,
                                     int dir)
{
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    unsigned int hash = xfrm_policy_sel_hash(sel, family, hmask);
    return hash == hmask + 1 ? &net->xfrm.policy_inexact[dir] : net->xfrm.policy_bydst[dir].table + hash;
}

struct hlist_head *policy_hash_direct(struct net *net, const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                      unsigned short family, int dir)
{
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    return net->xfrm.policy_bydst[dir].table + xfrm_policy_addr_hash(daddr, saddr, family, hmask);
}

struct hlist_head *policy_hash_byidx(struct net *net, u32 index)
{
    return net->xfrm.policy_byidx + xfrm_policy_idx_hash(index, net->xfrm.policy_idx_hmask);
}

bool xfrm_sec_ctx_match(const struct xfrm_sec_ctx *a, const struct xfrm_sec_ctx *b)
{
    if (!a || !b)
        return a == b;
    return a->ctx_sid == b->ctx_sid && a->ctx_doi == b->ctx_doi && a->ctx_alg == b->ctx_alg;
}

bool selector_equal(const struct xfrm_selector *a, const struct xfrm_selector *b)
{
    return memcmp(a, b, sizeof(*a)) == 0;
}

bool xfrm_policy_mark_match(const struct xfrm_policy *policy, const struct xfrm_policy *pol)
{
    if (policy->mark.v == pol->mark.v && policy->mark.m == pol->mark.m)
        return true;
    return (policy->mark.v & policy->mark.m & pol->mark.m) == pol->mark.v && policy->priority == pol->priority;
}

long make_jiffies(long secs)
{
    if (secs >= (long)((0x7FFFFFFEUL) / HZ))
        return 0x7FFFFFFE;
    return secs * (long)HZ;
}

// ---- flow-cache operations of policies

struct flow_cache_object *xfrm_policy_flo_get(struct flow_cache_object *flo)
{
    struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);
    if (__atomic_load_n(&pol->walk.dead, __ATOMIC_RELAXED))
        return nullptr;
    xfrm_pol_hold(pol);
    return flo;
}

int xfrm_policy_flo_check(struct flow_cache_object *flo)
{
    struct xfrm_policy *pol = container_of(flo, struct xfrm_policy, flo);
    return !__atomic_load_n(&pol->walk.dead, __ATOMIC_RELAXED);
}

void xfrm_policy_flo_delete(struct flow_cache_object *flo)
{
    xfrm_pol_put(container_of(flo, struct xfrm_policy, flo));
}

const struct flow_cache_ops xfrm_policy_fc_ops = {
    .get = xfrm_policy_flo_get,
    .check = xfrm_policy_flo_check,
    .delete_ = xfrm_policy_flo_delete,
};

// ---- lifetimes

void xfrm_policy_timer(unsigned long data)
{
    auto *xp = reinterpret_cast<struct xfrm_policy *>(data);
    long now = (long)get_seconds();
    long next = 0x7FFFFFFFL;
    bool warn = false;
    int dir;

    read_lock(&xp->lock);
    if (xp->walk.dead)
        goto out;
    dir = xfrm_policy_id2dir(xp->index);

    if (xp->lft.hard_add_expires_seconds) {
        long tmo = (long)xp->lft.hard_add_expires_seconds + (long)xp->curlft.add_time - now;
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.hard_use_expires_seconds) {
        long used = (long)(xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time);
        long tmo = (long)xp->lft.hard_use_expires_seconds + used - now;
        if (tmo <= 0)
            goto expired;
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.soft_add_expires_seconds) {
        long tmo = (long)xp->lft.soft_add_expires_seconds + (long)xp->curlft.add_time - now;
        if (tmo <= 0) {
            warn = true;
            tmo = XFRM_POLICY_EXPIRE_RETRY;
        }
        if (tmo < next)
            next = tmo;
    }
    if (xp->lft.soft_use_expires_seconds) {
        long used = (long)(xp->curlft.use_time ? xp->curlft.use_time : xp->curlft.add_time);
        long tmo = (long)xp->lft.soft_use_expires_seconds + used - now;
        if (tmo <= 0) {
            warn = true;
            tmo = XFRM_POLICY_EXPIRE_RETRY;
        }
        if (tmo < next)
            next = tmo;
    }

    if (warn)
        km_policy_expired(xp, dir, 0, 0);
    if (next != 0x7FFFFFFFL && !mod_timer(&xp->timer, jiffies + (unsigned long)make_jiffies(next)))
        xfrm_pol_hold(xp);

out:
    read_unlock(&xp->lock);
    xfrm_pol_put(xp);
    return;

expired:
    read_unlock(&xp->lock);
    if (!xfrm_policy_delete(xp, dir))
        km_policy_expired(xp, dir, 1, 0);
    xfrm_pol_put(xp);
}

// ---- table growth

bool xfrm_bydst_should_resize(struct net *net, int dir, unsigned int *total)
{
    unsigned int cnt = net->xfrm.policy_count[dir];
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;

    if (total)
        *total += cnt;
    return (hmask + 1) < XFRM_POLICY_HASHMAX && cnt > hmask;
}

bool xfrm_byidx_should_resize(struct net *net, unsigned int total)
{
    unsigned int hmask = net->xfrm.policy_idx_hmask;
    return (hmask + 1) < XFRM_POLICY_HASHMAX && total > hmask;
}

// Moves one old chain into the new table keeping the relative order of
// the entries that land in the same new chain.
void xfrm_dst_hash_transfer(struct net *net, struct hlist_head *list, struct hlist_head *ndsttable,
                            unsigned int nhashmask, int dir)
{
    while (!hlist_empty(list)) {
        struct xfrm_policy *first = hlist_entry(list->first, struct xfrm_policy, bydst);
        unsigned int h0 = xfrm_policy_sel_hash(&first->selector, first->family, nhashmask);
        if (h0 == nhashmask + 1)
            h0 = 0; // cannot happen: only host pairs live in the chains
        struct hlist_node *prev = nullptr;
        struct xfrm_policy *pol;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(pol, tmp, list, bydst)
        {
            unsigned int h = xfrm_policy_sel_hash(&pol->selector, pol->family, nhashmask);
            if (h == nhashmask + 1)
                h = 0;
            if (h != h0)
                continue;
            hlist_del(&pol->bydst);
            if (!prev)
                hlist_add_head(&pol->bydst, ndsttable + h);
            else
                hlist_add_behind(&pol->bydst, prev);
            prev = &pol->bydst;
        }
    }
    (void)net;
    (void)dir;
}

void xfrm_bydst_resize(struct net *net, int dir)
{
    unsigned int hmask = net->xfrm.policy_bydst[dir].hmask;
    unsigned int nhashmask = ((hmask + 1) << 1) - 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
    struct hlist_head *ndst = xfrm_hash_alloc(nsize);
    if (!ndst)
        return;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *odst = net->xfrm.policy_bydst[dir].table;
    for (int i = (int)hmask; i >= 0; i--)
        xfrm_dst_hash_transfer(net, odst + i, ndst, nhashmask, dir);
    net->xfrm.policy_bydst[dir].table = ndst;
    net->xfrm.policy_bydst[dir].hmask = nhashmask;
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    xfrm_hash_free(odst, (hmask + 1) * sizeof(struct hlist_head));
}

void xfrm_byidx_resize(struct net *net)
{
    unsigned int hmask = net->xfrm.policy_idx_hmask;
    unsigned int nhashmask = ((hmask + 1) << 1) - 1;
    unsigned int nsize = (nhashmask + 1) * sizeof(struct hlist_head);
    struct hlist_head *nidx = xfrm_hash_alloc(nsize);
    if (!nidx)
        return;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *oidx = net->xfrm.policy_byidx;
    for (unsigned int i = 0; i <= hmask; i++) {
        struct xfrm_policy *pol;
        struct hlist_node *tmp;
        hlist_for_each_entry_safe(pol, tmp, oidx + i, byidx)
        {
            hlist_del(&pol->byidx);
            hlist_add_head(&pol->byidx, nidx + xfrm_policy_idx_hash(pol->index, nhashmask));
        }
    }
    net->xfrm.policy_byidx = nidx;
    net->xfrm.policy_idx_hmask = nhashmask;
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    xfrm_hash_free(oidx, (hmask + 1) * sizeof(struct hlist_head));
}

void xfrm_hash_resize(struct work_struct *work)
{
    struct net *net = container_of(work, struct net, xfrm.policy_hash_work);
    unsigned int total = 0;

    mutex_lock(&hash_resize_mutex);
    for (int dir = 0; dir < XFRM_POLICY_MAX * 2; dir++)
        if (xfrm_bydst_should_resize(net, dir, &total))
            xfrm_bydst_resize(net, dir);
    if (xfrm_byidx_should_resize(net, total))
        xfrm_byidx_resize(net);
    mutex_unlock(&hash_resize_mutex);
}

// Unordered link of a socket policy (callers hold the write lock).
void __xfrm_policy_link(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);

    list_add(&pol->walk.all, &net->xfrm.policy_all);
    hlist_add_head(&pol->bydst, policy_hash_bysel(net, &pol->selector, pol->family, dir));
    hlist_add_head(&pol->byidx, policy_hash_byidx(net, pol->index));
    net->xfrm.policy_count[dir]++;
    xfrm_pol_hold(pol);

    if (xfrm_bydst_should_resize(net, dir, nullptr))
        schedule_work(&net->xfrm.policy_hash_work);
}

struct xfrm_policy *__xfrm_policy_unlink(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);

    if (hlist_unhashed(&pol->bydst))
        return nullptr;
    hlist_del_init(&pol->bydst);
    hlist_del(&pol->byidx);
    list_del(&pol->walk.all);
    net->xfrm.policy_count[dir]--;
    return pol;
}

// ---- lookups

int xfrm_policy_match(const struct xfrm_policy *pol, const struct flowi *fl, u8 type, u16 family, int dir)
{
    const struct flowi_common *c = &fl->u.__fl_common;

    if (pol->family != family || (c->flowic_mark & pol->mark.m) != pol->mark.v || pol->type != type)
        return -ESRCH;
    if (!xfrm_selector_match(&pol->selector, fl, family))
        return -ESRCH;
    return security_xfrm_policy_lookup(pol->security, c->flowic_secid, (u8)dir);
}

struct xfrm_policy *xfrm_policy_lookup_bytype(struct net *net, u8 type, const struct flowi *fl, u16 family,
                                              u8 dir)
{
    const xfrm_address_t *daddr, *saddr;
    struct xfrm_policy *pol, *ret = nullptr;
    u32 priority = ~0u;

    switch (family) {
    case AF_INET:
        daddr = reinterpret_cast<const xfrm_address_t *>(&fl->u.ip4.daddr);
        saddr = reinterpret_cast<const xfrm_address_t *>(&fl->u.ip4.saddr);
        break;
    case AF_INET6:
        daddr = reinterpret_cast<const xfrm_address_t *>(&fl->u.ip6.daddr);
        saddr = reinterpret_cast<const xfrm_address_t *>(&fl->u.ip6.saddr);
        break;
    default:
        return nullptr;
    }

    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    hlist_for_each_entry(pol, policy_hash_direct(net, daddr, saddr, family, dir), bydst)
    {
        int err = xfrm_policy_match(pol, fl, type, family, dir);
        if (err == -ESRCH)
            continue;
        if (err) {
            ret = static_cast<struct xfrm_policy *>(ERR_PTR(err));
            goto fail;
        }
        ret = pol;
        priority = pol->priority;
        break;
    }
    hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst)
    {
        if (pol->priority >= priority)
            continue;
        int err = xfrm_policy_match(pol, fl, type, family, dir);
        if (err == -ESRCH)
            continue;
        if (err) {
            ret = static_cast<struct xfrm_policy *>(ERR_PTR(err));
            goto fail;
        }
        ret = pol;
        break;
    }
    xfrm_pol_hold(ret);
fail:
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return ret;
}

struct xfrm_policy *clone_policy(const struct xfrm_policy *old, int dir)
{
    struct xfrm_policy *newp = xfrm_policy_alloc(xp_net(old), GFP_ATOMIC_CTX);
    if (!newp)
        return nullptr;

    newp->selector = old->selector;
    if (security_xfrm_policy_clone(old->security, &newp->security)) {
        kfree(newp);
        return nullptr;
    }
    newp->lft = old->lft;
    newp->curlft = old->curlft;
    newp->mark = old->mark;
    newp->action = old->action;
    newp->flags = old->flags;
    newp->xfrm_nr = old->xfrm_nr;
    newp->index = old->index;
    newp->type = old->type;
    // The family places the copy in the same chain as its original.
    newp->family = old->family;
    newp->priority = old->priority;
    memcpy(newp->xfrm_vec, old->xfrm_vec, sizeof(newp->xfrm_vec[0]) * newp->xfrm_nr);

    struct net *net = xp_net(old);
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    __xfrm_policy_link(newp, XFRM_POLICY_MAX + dir);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    xfrm_pol_put(newp); // the table's reference remains
    return newp;
}

// ---- migration

bool xfrm_migrate_selector_match(const struct xfrm_selector *sel_cmp, const struct xfrm_selector *sel_tgt)
{
    if (sel_cmp->proto == IPSEC_ULPROTO_ANY) {
        return sel_tgt->family == sel_cmp->family &&
               memcmp(&sel_tgt->daddr, &sel_cmp->daddr, sizeof(xfrm_address_t)) == 0 &&
               memcmp(&sel_tgt->saddr, &sel_cmp->saddr, sizeof(xfrm_address_t)) == 0 &&
               sel_tgt->prefixlen_d == sel_cmp->prefixlen_d && sel_tgt->prefixlen_s == sel_cmp->prefixlen_s;
    }
    return selector_equal(sel_cmp, sel_tgt);
}

struct xfrm_policy *xfrm_migrate_policy_find(const struct xfrm_selector *sel, u8 dir, u8 type, struct net *net)
{
    struct xfrm_policy *pol, *ret = nullptr;
    u32 priority = ~0u;

    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    hlist_for_each_entry(pol, policy_hash_bysel(net, sel, sel->family, dir), bydst)
    {
        if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type) {
            ret = pol;
            priority = ret->priority;
            break;
        }
    }
    hlist_for_each_entry(pol, &net->xfrm.policy_inexact[dir], bydst)
    {
        if (xfrm_migrate_selector_match(sel, &pol->selector) && pol->type == type && pol->priority < priority) {
            ret = pol;
            break;
        }
    }
    xfrm_pol_hold(ret);
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return ret;
}

bool xfrm_addr_equal(const xfrm_address_t *a, const xfrm_address_t *b, u16 family)
{
    if (family == AF_INET)
        return a->a4 == b->a4;
    return memcmp(a, b, sizeof(*a)) == 0;
}

bool xfrm_addr_any(const xfrm_address_t *a, u16 family)
{
    if (family == AF_INET)
        return a->a4 == 0;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

int migrate_tmpl_match(const struct xfrm_migrate *m, const struct xfrm_tmpl *t)
{
    if (t->mode != m->mode || t->id.proto != m->proto)
        return 0;
    switch (t->mode) {
    case XFRM_MODE_TUNNEL:
    case XFRM_MODE_BEET:
        return xfrm_addr_equal(&t->id.daddr, &m->old_daddr, m->old_family) &&
               xfrm_addr_equal(&t->saddr, &m->old_saddr, m->old_family);
    case XFRM_MODE_TRANSPORT:
        return 1; // end-points are the flow's: nothing to change
    default:
        return 0;
    }
}

int xfrm_policy_migrate(struct xfrm_policy *pol, struct xfrm_migrate *m, int num_migrate)
{
    int n = 0;

    write_lock_bh(&pol->lock);
    if (pol->walk.dead) {
        write_unlock_bh(&pol->lock);
        return -ENOENT;
    }
    for (int i = 0; i < pol->xfrm_nr; i++) {
        for (int j = 0; j < num_migrate; j++) {
            struct xfrm_migrate *mp = m + j;
            if (!migrate_tmpl_match(mp, &pol->xfrm_vec[i]))
                continue;
            if (mp->reqid && mp->reqid != pol->xfrm_vec[i].reqid)
                continue;
            n++;
            if (pol->xfrm_vec[i].mode != XFRM_MODE_TUNNEL && pol->xfrm_vec[i].mode != XFRM_MODE_BEET)
                continue;
            memcpy(&pol->xfrm_vec[i].id.daddr, &mp->new_daddr, sizeof(pol->xfrm_vec[i].id.daddr));
            memcpy(&pol->xfrm_vec[i].saddr, &mp->new_saddr, sizeof(pol->xfrm_vec[i].saddr));
            pol->xfrm_vec[i].encap_family = mp->new_family;
            atomic_inc(&pol->genid);
        }
    }
    write_unlock_bh(&pol->lock);
    return n ? 0 : -ENODATA;
}

int xfrm_migrate_check(const struct xfrm_migrate *m, int num_migrate)
{
    if (num_migrate < 1 || num_migrate > XFRM_MAX_DEPTH)
        return -EINVAL;
    for (int i = 0; i < num_migrate; i++) {
        if (xfrm_addr_equal(&m[i].old_daddr, &m[i].new_daddr, m[i].old_family) &&
            xfrm_addr_equal(&m[i].old_saddr, &m[i].new_saddr, m[i].old_family))
            return -EINVAL;
        if (xfrm_addr_any(&m[i].new_daddr, m[i].new_family) || xfrm_addr_any(&m[i].new_saddr, m[i].new_family))
            return -EINVAL;
        for (int j = i + 1; j < num_migrate; j++) {
            if (!memcmp(&m[i].old_daddr, &m[j].old_daddr, sizeof(m[i].old_daddr)) &&
                !memcmp(&m[i].old_saddr, &m[j].old_saddr, sizeof(m[i].old_saddr)) && m[i].proto == m[j].proto &&
                m[i].mode == m[j].mode && m[i].reqid == m[j].reqid && m[i].old_family == m[j].old_family)
                return -EINVAL;
        }
    }
    return 0;
}

// What a key manager names a policy by: the selector and label, or the
// index (`sel` null).
struct policy_key {
    u8 type;
    u32 mark;
    const struct xfrm_selector *sel;
    const struct xfrm_sec_ctx *ctx;
    u32 index;
};

bool policy_key_match(const struct xfrm_policy *pol, const policy_key &k)
{
    if (pol->type != k.type || (k.mark & pol->mark.m) != pol->mark.v)
        return false;
    if (!k.sel)
        return pol->index == k.index;
    return selector_equal(k.sel, &pol->selector) && xfrm_sec_ctx_match(k.ctx, pol->security);
}

// The first policy of its chain with the key, held; with `del` it is also
// removed unless the security module refuses (then *err says why and the
// policy comes back untouched).
struct xfrm_policy *xfrm_policy_find(struct net *net, int dir, const policy_key &k, int del, int *err)
{
    struct xfrm_policy *pol, *ret = nullptr;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *chain = k.sel ? policy_hash_bysel(net, k.sel, k.sel->family, dir) : policy_hash_byidx(net, k.index);
    if (k.sel) {
        hlist_for_each_entry(pol, chain, bydst)
        {
            if (policy_key_match(pol, k)) {
                ret = pol;
                break;
            }
        }
    } else {
        hlist_for_each_entry(pol, chain, byidx)
        {
            if (policy_key_match(pol, k)) {
                ret = pol;
                break;
            }
        }
    }
    if (ret) {
        xfrm_pol_hold(ret);
        if (del) {
            *err = security_xfrm_policy_delete(ret->security);
            if (*err) {
                write_unlock_bh(&net->xfrm.xfrm_policy_lock);
                return ret;
            }
            __xfrm_policy_unlink(ret, dir);
        }
    }
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    if (ret && del)
        xfrm_policy_kill(ret);
    return ret;
}

// The chains a flush visits in order: the inexact list, then the exact
// chains from the highest down.
int flush_chain_count(struct net *net, int dir) { return (int)net->xfrm.policy_bydst[dir].hmask + 2; }

struct hlist_head *flush_chain(struct net *net, int dir, int k)
{
    if (k == 0)
        return &net->xfrm.policy_inexact[dir];
    return net->xfrm.policy_bydst[dir].table + (net->xfrm.policy_bydst[dir].hmask - (unsigned int)(k - 1));
}

struct xfrm_policy *first_of_type(struct hlist_head *chain, u8 type)
{
    struct xfrm_policy *pol;
    hlist_for_each_entry(pol, chain, bydst)
    {
        if (pol->type == type)
            return pol;
    }
    return nullptr;
}

} // namespace

extern "C" {

struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp)
{
    auto *policy = static_cast<struct xfrm_policy *>(kzalloc(sizeof(struct xfrm_policy), gfp));
    if (!policy)
        return nullptr;

    policy->xp_net = net;
    INIT_LIST_HEAD(&policy->walk.all);
    INIT_HLIST_NODE(&policy->bydst);
    INIT_HLIST_NODE(&policy->byidx);
    rwlock_init(&policy->lock);
    atomic_set(&policy->refcnt, 1);
    skb_queue_head_init(&policy->polq.hold_queue);
    setup_timer(&policy->timer, xfrm_policy_timer, reinterpret_cast<unsigned long>(policy));
    setup_timer(&policy->polq.hold_timer, xfrm_policy_queue_process, reinterpret_cast<unsigned long>(policy));
    policy->flo.ops = &xfrm_policy_fc_ops;
    return policy;
}

void xfrm_policy_destroy(struct xfrm_policy *policy)
{
    BUG_ON(!policy->walk.dead);
    if (timer_pending(&policy->timer) || timer_pending(&policy->polq.hold_timer))
        BUG();
    security_xfrm_policy_free(policy->security);
    kfree(policy);
}

void xfrm_policy_kill(struct xfrm_policy *policy)
{
    __atomic_store_n(&policy->walk.dead, 1, __ATOMIC_RELAXED);
    atomic_inc(&policy->genid);

    if (del_timer(&policy->polq.hold_timer))
        xfrm_pol_put(policy);
    skb_queue_purge(&policy->polq.hold_queue);

    if (del_timer(&policy->timer))
        xfrm_pol_put(policy);

    xfrm_pol_put(policy); // the tables'
}

u32 xfrm_gen_index(struct net *net, int dir, u32 index)
{
    for (;;) {
        u32 idx;
        if (!index) {
            spin_lock_bh(&idx_generator_lock);
            idx = idx_generator | (u32)dir;
            idx_generator += 8;
            spin_unlock_bh(&idx_generator_lock);
        } else {
            idx = index;
            index = 0;
        }
        if (idx == 0)
            idx = 8;

        bool found = false;
        struct xfrm_policy *p;
        hlist_for_each_entry(p, policy_hash_byidx(net, idx), byidx)
        {
            if (p->index == idx) {
                found = true;
                break;
            }
        }
        if (!found)
            return idx;
    }
}

int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl)
{
    struct net *net = xp_net(policy);
    struct xfrm_policy *pol, *delpol = nullptr;
    struct hlist_node *newpos = nullptr;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    struct hlist_head *chain = policy_hash_bysel(net, &policy->selector, policy->family, dir);
    hlist_for_each_entry(pol, chain, bydst)
    {
        if (pol->type == policy->type && selector_equal(&pol->selector, &policy->selector) &&
            xfrm_policy_mark_match(policy, pol) && xfrm_sec_ctx_match(pol->security, policy->security) &&
            !delpol) {
            if (excl) {
                write_unlock_bh(&net->xfrm.xfrm_policy_lock);
                return -EEXIST;
            }
            delpol = pol;
            if (policy->priority > pol->priority)
                continue;
        } else if (policy->priority >= pol->priority) {
            newpos = &pol->bydst;
            continue;
        }
        if (delpol)
            break;
    }
    if (newpos)
        hlist_add_behind(&policy->bydst, newpos);
    else
        hlist_add_head(&policy->bydst, chain);

    xfrm_pol_hold(policy);
    net->xfrm.policy_count[dir]++;
    atomic_inc(&net->xfrm.flow_cache_genid);

    // Routes cached before the policy may bypass it: make them stale.
    if (policy->family == AF_INET)
        rt_genid_bump_ipv4(net);
    else if (policy->family == AF_INET6 && __fib6_flush_trees)
        __fib6_flush_trees(net);

    if (delpol) {
        xfrm_policy_requeue(delpol, policy);
        __xfrm_policy_unlink(delpol, dir);
    }
    policy->index = delpol ? delpol->index : xfrm_gen_index(net, dir, policy->index);
    hlist_add_head(&policy->byidx, policy_hash_byidx(net, policy->index));
    policy->curlft.add_time = get_seconds();
    policy->curlft.use_time = 0;
    if (!mod_timer(&policy->timer, jiffies + HZ))
        xfrm_pol_hold(policy);
    list_add(&policy->walk.all, &net->xfrm.policy_all);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    if (delpol)
        xfrm_policy_kill(delpol);
    else if (xfrm_bydst_should_resize(net, dir, nullptr))
        schedule_work(&net->xfrm.policy_hash_work);
    return 0;
}

struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
                                          struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx, int del,
                                          int *err)
{
    policy_key key = {type, mark, sel, ctx, 0};
    *err = 0;
    return xfrm_policy_find(net, dir, key, del, err);
}

struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int del, int *err)
{
    *err = -ENOENT;
    if (xfrm_policy_id2dir(id) != dir)
        return nullptr;
    policy_key key = {type, mark, nullptr, nullptr, id};
    *err = 0;
    return xfrm_policy_find(net, dir, key, del, err);
}

int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
    struct net *net = xp_net(pol);

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    pol = __xfrm_policy_unlink(pol, dir);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    if (pol) {
        xfrm_policy_kill(pol);
        return 0;
    }
    return -ENOENT;
}

int xfrm_policy_flush(struct net *net, u8 type, bool task_valid)
{
    int cnt = 0, err = 0;
    struct xfrm_policy *pol;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);

    // Nothing goes unless the security module lets everything go.
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        for (int k = 0; k < flush_chain_count(net, dir); k++) {
            hlist_for_each_entry(pol, flush_chain(net, dir, k), bydst)
            {
                if (pol->type != type)
                    continue;
                err = security_xfrm_policy_delete(pol->security);
                if (err) {
                    xfrm_audit_policy_delete(pol, 0, task_valid);
                    goto out;
                }
            }
        }
    }

    // Each removal drops the lock: the scan of that chain starts over.
    for (int dir = 0; dir < XFRM_POLICY_MAX; dir++) {
        for (int k = 0; k < flush_chain_count(net, dir); k++) {
            while ((pol = first_of_type(flush_chain(net, dir, k), type)) != nullptr) {
                __xfrm_policy_unlink(pol, dir);
                write_unlock_bh(&net->xfrm.xfrm_policy_lock);
                cnt++;
                xfrm_audit_policy_delete(pol, 1, task_valid);
                xfrm_policy_kill(pol);
                write_lock_bh(&net->xfrm.xfrm_policy_lock);
            }
        }
    }
    if (!cnt)
        err = -ESRCH;
out:
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return err;
}

void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type)
{
    INIT_LIST_HEAD(&walk->walk.all);
    walk->walk.dead = 1;
    walk->type = type;
    walk->seq = 0;
}

int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
                     int (*func)(struct xfrm_policy *, int, int, void *), void *data)
{
    struct xfrm_policy_walk_entry *x;
    int error = 0;

    if (walk->type >= XFRM_POLICY_TYPE_MAX && walk->type != XFRM_POLICY_TYPE_ANY)
        return -EINVAL;
    if (list_empty(&walk->walk.all) && walk->seq != 0)
        return 0;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    if (list_empty(&walk->walk.all))
        x = list_first_entry(&net->xfrm.policy_all, struct xfrm_policy_walk_entry, all);
    else
        x = list_first_entry(&walk->walk.all, struct xfrm_policy_walk_entry, all);

    list_for_each_entry_from(x, &net->xfrm.policy_all, all)
    {
        if (x->dead)
            continue;
        struct xfrm_policy *pol = container_of(x, struct xfrm_policy, walk);
        if (walk->type != XFRM_POLICY_TYPE_ANY && walk->type != pol->type)
            continue;
        error = func(pol, xfrm_policy_id2dir(pol->index), (int)walk->seq, data);
        if (error) {
            list_move_tail(&walk->walk.all, &x->all);
            goto out;
        }
        walk->seq++;
    }
    if (walk->seq == 0) {
        error = -ENOENT;
        goto out;
    }
    list_del_init(&walk->walk.all);
out:
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return error;
}

void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net)
{
    if (list_empty(&walk->walk.all))
        return;
    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    list_del(&walk->walk.all);
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);
}

void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si)
{
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    si->incnt = net->xfrm.policy_count[XFRM_POLICY_IN];
    si->outcnt = net->xfrm.policy_count[XFRM_POLICY_OUT];
    si->fwdcnt = net->xfrm.policy_count[XFRM_POLICY_FWD];
    si->inscnt = net->xfrm.policy_count[XFRM_POLICY_IN + XFRM_POLICY_MAX];
    si->outscnt = net->xfrm.policy_count[XFRM_POLICY_OUT + XFRM_POLICY_MAX];
    si->fwdscnt = net->xfrm.policy_count[XFRM_POLICY_FWD + XFRM_POLICY_MAX];
    si->spdhcnt = net->xfrm.policy_idx_hmask;
    si->spdhmcnt = XFRM_POLICY_HASHMAX;
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
}

struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir)
{
    struct xfrm_policy *pol = xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_SUB, fl, family, dir);
    if (pol)
        return pol;
    return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}

struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
                                             struct flow_cache_object *old_obj, void *ctx)
{
    (void)ctx;
    if (old_obj)
        xfrm_pol_put(container_of(old_obj, struct xfrm_policy, flo));

    struct xfrm_policy *pol = __xfrm_policy_lookup(net, fl, family, dir);
    if (IS_ERR_OR_NULL(pol))
        return reinterpret_cast<struct flow_cache_object *>(pol);

    // One reference for the cache, one (the lookup's) for the caller.
    xfrm_pol_hold(pol);
    return &pol->flo;
}

// ---- per-socket policies

int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol)
{
    struct net *net = pol ? xp_net(pol) : sock_net(sk);
    struct xfrm_policy *old_pol;

    if (pol && pol->type != XFRM_POLICY_TYPE_MAIN)
        return -EINVAL;

    write_lock_bh(&net->xfrm.xfrm_policy_lock);
    old_pol = sk->sk_policy[dir];
    sk->sk_policy[dir] = pol;
    if (pol) {
        pol->curlft.add_time = get_seconds();
        pol->index = xfrm_gen_index(net, XFRM_POLICY_MAX + dir, 0);
        __xfrm_policy_link(pol, XFRM_POLICY_MAX + dir);
    }
    if (old_pol) {
        if (pol)
            xfrm_policy_requeue(old_pol, pol);
        // The socket's slot pointed at it: unlink it from its own
        // direction even when the socket already was gone.
        __xfrm_policy_unlink(old_pol, XFRM_POLICY_MAX + dir);
    }
    write_unlock_bh(&net->xfrm.xfrm_policy_lock);

    if (old_pol)
        xfrm_policy_kill(old_pol);
    return 0;
}

struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, const struct flowi *fl)
{
    struct net *net = sock_net(sk);
    struct xfrm_policy *pol;

    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    pol = sk->sk_policy[dir];
    if (pol) {
        if (!xfrm_selector_match(&pol->selector, fl, sk->sk_family) ||
            (sk->sk_mark & pol->mark.m) != pol->mark.v) {
            pol = nullptr;
        } else {
            int err = security_xfrm_policy_lookup(pol->security, fl->u.__fl_common.flowic_secid, (u8)dir);
            if (!err)
                xfrm_pol_hold(pol);
            else if (err == -ESRCH)
                pol = nullptr;
            else
                pol = static_cast<struct xfrm_policy *>(ERR_PTR(err));
        }
    }
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    return pol;
}

int __xfrm_sk_clone_policy(struct sock *sk)
{
    struct net *net = sock_net(sk);
    struct xfrm_policy *p0, *p1;

    // The slots still name the parent's policies: hold them while copying
    // so a parent that swaps its own cannot free them under us.
    read_lock_bh(&net->xfrm.xfrm_policy_lock);
    p0 = sk->sk_policy[0];
    p1 = sk->sk_policy[1];
    xfrm_pol_hold(p0);
    xfrm_pol_hold(p1);
    read_unlock_bh(&net->xfrm.xfrm_policy_lock);
    sk->sk_policy[0] = sk->sk_policy[1] = nullptr;

    int err = 0;
    if (p0 && (sk->sk_policy[0] = clone_policy(p0, 0)) == nullptr)
        err = -ENOMEM;
    if (!err && p1 && (sk->sk_policy[1] = clone_policy(p1, 1)) == nullptr)
        err = -ENOMEM;
    if (p0)
        xfrm_pol_put(p0);
    if (p1)
        xfrm_pol_put(p1);
    return err;
}

void xfrm_sk_free_policy(struct sock *sk)
{
    for (int i = 0; i < 2; i++) {
        struct xfrm_policy *pol = sk->sk_policy[i];
        if (pol) {
            xfrm_policy_delete(pol, XFRM_POLICY_MAX + i);
            sk->sk_policy[i] = nullptr;
        }
    }
}

int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen)
{
    int err, dir = -1;

    if (optlen <= 0 || optlen > XFRM_SOCK_POLICY_MAX)
        return -EMSGSIZE;

    auto *data = static_cast<u8 *>(kmalloc((size_t)optlen, GFP_KERNEL_CTX));
    if (!data)
        return -ENOMEM;
    if (copy_from_user(data, optval, (unsigned long)optlen)) {
        kfree(data);
        return -EFAULT;
    }

    struct xfrm_policy *pol = km_compile_policy(sk, optname, data, optlen, &dir);
    kfree(data);
    if (IS_ERR(pol))
        return (int)PTR_ERR(pol);
    if (dir < 0) {
        if (pol)
            xfrm_pol_put(pol);
        return -EINVAL;
    }
    err = xfrm_sk_policy_insert(sk, dir, pol);
    if (pol)
        xfrm_pol_put(pol);
    return err;
}

int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_migrate,
                 struct xfrm_kmaddress *k, struct net *net)
{
    struct xfrm_state *x_cur[XFRM_MAX_DEPTH], *x_new[XFRM_MAX_DEPTH];
    int nx_cur = 0, nx_new = 0;
    int err;

    err = xfrm_migrate_check(m, num_migrate);
    if (err < 0)
        return err;

    struct xfrm_policy *pol = xfrm_migrate_policy_find(sel, dir, type, net);
    if (!pol)
        return -ENOENT;

    for (int i = 0; i < num_migrate; i++) {
        struct xfrm_state *x = xfrm_migrate_state_find(m + i, net);
        if (!x)
            continue;
        x_cur[nx_cur++] = x;
        struct xfrm_state *xc = xfrm_state_migrate(x, m + i);
        if (!xc) {
            err = -ENODATA;
            goto restore_state;
        }
        x_new[nx_new++] = xc;
    }

    err = xfrm_policy_migrate(pol, m, num_migrate);
    if (err < 0)
        goto restore_state;

    // Deleted while still held: the table's reference may go first.
    for (int i = 0; i < nx_cur; i++) {
        xfrm_state_delete(x_cur[i]);
        xfrm_state_put(x_cur[i]);
    }
    km_migrate(sel, dir, type, m, num_migrate, k);
    xfrm_pol_put(pol);
    return 0;

restore_state:
    xfrm_pol_put(pol);
    for (int i = 0; i < nx_cur; i++)
        xfrm_state_put(x_cur[i]);
    for (int i = 0; i < nx_new; i++)
        xfrm_state_delete(x_new[i]);
    return err;
}

} // extern "C"

// ---- namespace life (shared with the bundle code through the header)

int xfrm_policy_net_init(struct net *net)
{
    unsigned int hmask = 8 - 1;
    unsigned int sz = (hmask + 1) * sizeof(struct hlist_head);

    net->xfrm.policy_byidx = xfrm_hash_alloc(sz);
    if (!net->xfrm.policy_byidx)
        goto out_byidx;
    net->xfrm.policy_idx_hmask = hmask;

    for (int dir = 0; dir < XFRM_POLICY_MAX * 2; dir++) {
        net->xfrm.policy_count[dir] = 0;
        INIT_HLIST_HEAD(&net->xfrm.policy_inexact[dir]);
        struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
        htab->table = xfrm_hash_alloc(sz);
        if (!htab->table) {
            for (dir--; dir >= 0; dir--)
                xfrm_hash_free(net->xfrm.policy_bydst[dir].table, sz);
            xfrm_hash_free(net->xfrm.policy_byidx, sz);
            goto out_byidx;
        }
        htab->hmask = hmask;
    }
    INIT_LIST_HEAD(&net->xfrm.policy_all);
    INIT_WORK(&net->xfrm.policy_hash_work, xfrm_hash_resize);
    return 0;

out_byidx:
    return -ENOMEM;
}

void xfrm_policy_net_fini(struct net *net)
{
    flush_work(&net->xfrm.policy_hash_work);
    xfrm_policy_flush(net, XFRM_POLICY_TYPE_SUB, false);
    xfrm_policy_flush(net, XFRM_POLICY_TYPE_MAIN, false);

    WARN_ON(!list_empty(&net->xfrm.policy_all));
    for (int dir = 0; dir < XFRM_POLICY_MAX * 2; dir++) {
        struct xfrm_policy_hash *htab = &net->xfrm.policy_bydst[dir];
        WARN_ON(!hlist_empty(&net->xfrm.policy_inexact[dir]));
        WARN_ON(!hlist_empty(htab->table));
        xfrm_hash_free(htab->table, (htab->hmask + 1) * sizeof(struct hlist_head));
    }
    WARN_ON(!hlist_empty(net->xfrm.policy_byidx));
    xfrm_hash_free(net->xfrm.policy_byidx, (net->xfrm.policy_idx_hmask + 1) * sizeof(struct hlist_head));
}

struct xfrm_policy *xfrm_policy_lookup_bytype_main(struct net *net, const struct flowi *fl, u16 family, u8 dir)
{
    return xfrm_policy_lookup_bytype(net, XFRM_POLICY_TYPE_MAIN, fl, family, dir);
}
