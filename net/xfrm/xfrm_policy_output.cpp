// Output policy lookup and bundles: a flow's output policies are resolved
// to states and turned into a chain of `xfrm_dst` route entries, one per
// transformation, ending in the plain route of the outer packet.  Bundles
// live in the flow cache; a bundle whose states are still being negotiated
// is a dummy that either fails the lookup or holds packets on the policy.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xfrm.h>
#include <tovix/zarkle.h>

#include "xfrm_policy_internal.h"

namespace {

struct xfrm_policy_afinfo *xfrm_afinfo_slots[NPROTO_XFRM]; // RCU
DEFINE_SPINLOCK(xfrm_policy_afinfo_lock);
struct kmem_cache *xfrm_dst_cache;

inline struct xfrm_dst *to_xdst(struct dst_entry *dst) { return reinterpret_cast<struct xfrm_dst *>(dst); }

extern const struct flow_cache_ops xfrm_bundle_fc_ops;

struct dst_ops *xfrm_net_dst_ops(struct net *net, unsigned short family)
{
    switch (family) {
    case AF_INET:
        return net->xfrm.xfrm4_dst_ops;
    case AF_INET6:
        return net->xfrm.xfrm6_dst_ops;
    default:
        return nullptr;
    }
}

const xfrm_address_t *xfrm_flowi_daddr(const struct flowi *fl, unsigned short family)
{
    return family == AF_INET ? reinterpret_cast<const xfrm_address_t *>(&fl->u.ip4.daddr)
                             : reinterpret_cast<const xfrm_address_t *>(&fl->u.ip6.daddr);
}

const xfrm_address_t *xfrm_flowi_saddr(const struct flowi *fl, unsigned short family)
{
    return family == AF_INET ? reinterpret_cast<const xfrm_address_t *>(&fl->u.ip4.saddr)
                             : reinterpret_cast<const xfrm_address_t *>(&fl->u.ip6.saddr);
}

bool xfrm_addr_any(const xfrm_address_t *a, unsigned short family)
{
    if (family == AF_INET)
        return a->a4 == 0;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

void xfrm_addr_copy(xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
    if (family == AF_INET)
        d->a4 = s->a4;
    else
        *d = *s;
}

struct dst_entry *xfrm_dst_lookup(struct net *net, int tos, const xfrm_address_t *saddr,
                                  const xfrm_address_t *daddr, int family)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned)family);
    if (!afinfo)
        return static_cast<struct dst_entry *>(ERR_PTR(-EAFNOSUPPORT));
    struct dst_entry *dst = afinfo->dst_lookup(net, tos, saddr, daddr);
    xfrm_policy_put_afinfo(afinfo);
    return dst;
}

struct dst_entry *xfrm_dst_lookup_state(struct xfrm_state *x, int tos, xfrm_address_t *prev_saddr,
                                        xfrm_address_t *prev_daddr, int family)
{
    struct net *net = xs_net(x);
    xfrm_address_t *saddr = &x->props.saddr;
    xfrm_address_t *daddr = &x->id.daddr;

    if (x->type->flags & XFRM_TYPE_LOCAL_COADDR) {
        saddr = x->coaddr;
        daddr = prev_daddr;
    }
    if (x->type->flags & XFRM_TYPE_REMOTE_COADDR) {
        saddr = prev_saddr;
        daddr = x->coaddr;
    }

    struct dst_entry *dst = xfrm_dst_lookup(net, tos, saddr, daddr, family);
    if (!IS_ERR(dst)) {
        if (prev_saddr != saddr)
            memcpy(prev_saddr, saddr, sizeof(*prev_saddr));
        if (prev_daddr != daddr)
            memcpy(prev_daddr, daddr, sizeof(*prev_daddr));
    }
    return dst;
}

int xfrm_get_saddr(struct net *net, xfrm_address_t *local, xfrm_address_t *remote, unsigned short family)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo)
        return -EINVAL;
    int err = afinfo->get_saddr(net, local, remote);
    xfrm_policy_put_afinfo(afinfo);
    return err;
}

struct xfrm_dst *xfrm_alloc_dst(struct net *net, int family)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned)family);
    if (!afinfo)
        return static_cast<struct xfrm_dst *>(ERR_PTR(-EINVAL));

    struct dst_ops *dst_ops = xfrm_net_dst_ops(net, (unsigned short)family);
    struct xfrm_dst *xdst = nullptr;
    if (dst_ops)
        xdst = static_cast<struct xfrm_dst *>(dst_alloc(dst_ops, nullptr, 0, DST_OBSOLETE_NONE, 0));
    if (xdst) {
        struct dst_entry *dst = &xdst->u.dst;
        // Everything past the route entry starts zeroed.
        memset(reinterpret_cast<char *>(dst) + sizeof(*dst), 0, sizeof(*xdst) - sizeof(*dst));
        xdst->flo.ops = &xfrm_bundle_fc_ops;
        if (afinfo->init_dst)
            afinfo->init_dst(net, xdst);
    } else {
        xdst = static_cast<struct xfrm_dst *>(ERR_PTR(-ENOBUFS));
    }
    xfrm_policy_put_afinfo(afinfo);
    return xdst;
}

void xfrm_copy_metrics(struct dst_entry *dst, const struct dst_entry *src)
{
    if (!dst->ops->cow_metrics)
        return;
    u32 *m = dst_metrics_write_ptr(dst);
    if (m)
        memcpy(m, dst_metrics_ptr(src), RTAX_MAX * sizeof(u32));
}

int xfrm_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst->ops->family);
    if (!afinfo)
        return -EINVAL;
    int err = afinfo->init_path(path, dst, nfheader_len);
    xfrm_policy_put_afinfo(afinfo);
    return err;
}

int xfrm_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(xdst->u.dst.ops->family);
    if (!afinfo)
        return -EINVAL;
    int err = afinfo->fill_dst(xdst, dev, fl);
    xfrm_policy_put_afinfo(afinfo);
    return err;
}

int xfrm_get_tos(const struct flowi *fl, int family)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo((unsigned)family);
    if (!afinfo)
        return 0;
    int tos = afinfo->get_tos(fl);
    xfrm_policy_put_afinfo(afinfo);
    return tos;
}

struct xfrm_mode *xfrm_inner_mode_for(struct xfrm_state *x, unsigned short family)
{
    if (x->sel.family != AF_UNSPEC)
        return x->inner_mode;
    if ((family == AF_INET && x->props.family == AF_INET) || (family == AF_INET6 && x->props.family == AF_INET6))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

// MTUs from the deepest entry back to the first.
void xfrm_init_pmtu(struct dst_entry *dst)
{
    do {
        struct xfrm_dst *xdst = to_xdst(dst);
        u32 pmtu = dst_mtu(dst->child);
        xdst->child_mtu_cached = pmtu;
        pmtu = xfrm_state_mtu(dst->xfrm, (int)pmtu);
        u32 route_mtu = dst_mtu(xdst->route);
        xdst->route_mtu_cached = route_mtu;
        if (pmtu > route_mtu)
            pmtu = route_mtu;
        dst_metric_set(dst, RTAX_MTU, pmtu);
    } while ((dst = dst->next));
}

// Chains one entry per state down to the final plain route; the states'
// references pass to the entries.
struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx,
                                     const struct flowi *fl, struct dst_entry *dst)
{
    struct net *net = xp_net(policy);
    unsigned long now = jiffies;
    struct net_device *dev;
    struct dst_entry *dst0 = nullptr, *dst_prev = nullptr;
    int i = 0, err, header_len = 0, nfheader_len = 0, trailer_len = 0;
    unsigned short family = policy->selector.family;
    xfrm_address_t saddr, daddr;

    xfrm_addr_copy(&saddr, xfrm_flowi_saddr(fl, family), family);
    xfrm_addr_copy(&daddr, xfrm_flowi_daddr(fl, family), family);

    int tos = xfrm_get_tos(fl, family);
    err = tos;
    if (tos < 0)
        goto put_states;

    dst_hold(dst);

    for (; i < nx; i++) {
        struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
        if (IS_ERR(xdst)) {
            err = (int)PTR_ERR(xdst);
            dst_release(dst);
            goto put_states;
        }
        struct dst_entry *dst1 = &xdst->u.dst;

        struct xfrm_mode *inner_mode = xfrm_inner_mode_for(xfrm[i], family);
        if (!inner_mode) {
            err = -EAFNOSUPPORT;
            dst_release(dst);
            dst_release(dst1);
            goto put_states;
        }

        if (!dst_prev) {
            dst0 = dst1;
        } else {
            dst_prev->child = dst_clone(dst1);
            dst1->flags |= DST_NOHASH;
        }

        xdst->route = dst;
        xfrm_copy_metrics(dst1, dst);

        if (xfrm[i]->props.mode != XFRM_MODE_TRANSPORT) {
            family = xfrm[i]->props.family;
            dst = xfrm_dst_lookup_state(xfrm[i], tos, &saddr, &daddr, family);
            if (IS_ERR(dst)) {
                err = (int)PTR_ERR(dst);
                // dst1 is linked (or is dst0): freed with the chain below.
                dst1->xfrm = nullptr;
                goto put_states;
            }
        } else {
            dst_hold(dst);
        }

        dst1->xfrm = xfrm[i];
        xdst->xfrm_genid = xfrm[i]->genid;
        dst1->obsolete = DST_OBSOLETE_FORCE_CHK;
        dst1->flags |= DST_HOST;
        dst1->lastuse = now;
        dst1->input = dst_discard;
        dst1->output = inner_mode->afinfo->output;
        dst1->next = dst_prev;
        dst_prev = dst1;

        header_len += xfrm[i]->props.header_len;
        if (xfrm[i]->type->flags & XFRM_TYPE_NON_FRAGMENT)
            nfheader_len += xfrm[i]->props.header_len;
        trailer_len += xfrm[i]->props.trailer_len;
    }

    dst_prev->child = dst;
    dst0->path = dst;

    err = -ENODEV;
    dev = dst->dev;
    if (!dev)
        goto free_dst;

    err = xfrm_init_path(to_xdst(dst0), dst, nfheader_len);
    if (err)
        goto free_dst;
    xfrm_init_pmtu(dst_prev);

    for (dst_prev = dst0; dst_prev != dst; dst_prev = dst_prev->child) {
        struct xfrm_dst *xdst = to_xdst(dst_prev);
        err = xfrm_fill_dst(xdst, dev, fl);
        if (err)
            goto free_dst;
        dst_prev->header_len = (unsigned short)header_len;
        dst_prev->trailer_len = (unsigned short)trailer_len;
        header_len -= xdst->u.dst.xfrm->props.header_len;
        trailer_len -= xdst->u.dst.xfrm->props.trailer_len;
    }
    return dst0;

put_states:
    for (; i < nx; i++)
        xfrm_state_put(xfrm[i]);
free_dst:
    if (dst0)
        dst_free(dst0);
    return static_cast<struct dst_entry *>(ERR_PTR(err));
}

int xfrm_tmpl_resolve_one(struct xfrm_policy *policy, const struct flowi *fl, struct xfrm_state **xfrm,
                          unsigned short family)
{
    struct net *net = xp_net(policy);
    int nx = 0, err, error;
    const xfrm_address_t *daddr = xfrm_flowi_daddr(fl, family);
    const xfrm_address_t *saddr = xfrm_flowi_saddr(fl, family);
    xfrm_address_t tmp;

    for (int i = 0; i < policy->xfrm_nr; i++) {
        struct xfrm_tmpl *tmpl = &policy->xfrm_vec[i];

        if (tmpl->mode == XFRM_MODE_TUNNEL || tmpl->mode == XFRM_MODE_BEET) {
            daddr = &tmpl->id.daddr;
            saddr = &tmpl->saddr;
            if (xfrm_addr_any(saddr, tmpl->encap_family)) {
                error = xfrm_get_saddr(net, &tmp, const_cast<xfrm_address_t *>(daddr), tmpl->encap_family);
                if (error)
                    goto fail;
                saddr = &tmp;
            }
        }

        err = 0;
        struct xfrm_state *x = xfrm_state_find(daddr, saddr, fl, tmpl, policy, &err, family);
        if (x && x->km.state == XFRM_STATE_VALID) {
            xfrm[nx++] = x;
            daddr = &x->id.daddr;
            saddr = &x->props.saddr;
            continue;
        }
        if (x) {
            error = x->km.state == XFRM_STATE_ERROR ? -EINVAL : -EAGAIN;
            xfrm_state_put(x);
        } else if (err == -ESRCH) {
            error = -EAGAIN;
        } else {
            error = err;
        }
        if (!tmpl->optional)
            goto fail;
    }
    return nx;

fail:
    for (nx--; nx >= 0; nx--)
        xfrm_state_put(xfrm[nx]);
    return error;
}

int xfrm_tmpl_resolve(struct xfrm_policy **pols, int npols, const struct flowi *fl, struct xfrm_state **xfrm,
                      unsigned short family)
{
    struct xfrm_state *tp[XFRM_MAX_DEPTH];
    struct xfrm_state **tpp = npols > 1 ? tp : xfrm;
    int cnx = 0, error;

    for (int i = 0; i < npols; i++) {
        if (cnx + pols[i]->xfrm_nr >= (int)XFRM_MAX_DEPTH) {
            error = -ENOBUFS;
            goto fail;
        }
        int ret = xfrm_tmpl_resolve_one(pols[i], fl, &tpp[cnx], family);
        if (ret < 0) {
            error = ret;
            goto fail;
        }
        cnx += ret;
    }
    if (npols > 1)
        xfrm_state_sort(xfrm, tpp, cnx, family);
    return cnx;

fail:
    for (cnx--; cnx >= 0; cnx--)
        xfrm_state_put(tpp[cnx]);
    return error;
}

void xfrm_pols_put(struct xfrm_policy **pols, int npols)
{
    while (--npols >= 0)
        xfrm_pol_put(pols[npols]);
}

struct xfrm_dst *xfrm_resolve_and_create_bundle(struct xfrm_policy **pols, int num_pols, const struct flowi *fl,
                                                u16 family, struct dst_entry *dst_orig)
{
    struct xfrm_state *xfrm[XFRM_MAX_DEPTH];
    int err = xfrm_tmpl_resolve(pols, num_pols, fl, xfrm, family);
    if (err <= 0)
        return static_cast<struct xfrm_dst *>(ERR_PTR(err)); // 0: nothing resolved (NULL)

    struct dst_entry *dst = xfrm_bundle_create(pols[0], xfrm, err, fl, dst_orig);
    if (IS_ERR(dst))
        return static_cast<struct xfrm_dst *>(static_cast<void *>(dst));

    struct xfrm_dst *xdst = to_xdst(dst);
    xdst->num_xfrms = err;
    if (num_pols > 1) {
        xdst->partner = static_cast<struct xfrm_selector *>(kmalloc(sizeof(struct xfrm_selector), GFP_ATOMIC_CTX));
        if (xdst->partner)
            *xdst->partner = pols[1]->selector;
    } else {
        xdst->origin = static_cast<struct flowi *>(kmalloc(sizeof(struct flowi), GFP_ATOMIC_CTX));
        if (xdst->origin)
            memcpy(xdst->origin, fl, sizeof(struct flowi));
    }
    if (!xdst->partner && !xdst->origin) {
        dst_free(dst);
        return static_cast<struct xfrm_dst *>(ERR_PTR(-ENOMEM));
    }
    xdst->num_pols = num_pols;
    memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * (size_t)num_pols);
    xdst->policy_genid = (u32)atomic_read(&pols[0]->genid);
    return xdst;
}

int xfrm_expand_policies(const struct flowi *fl, u16 family, struct xfrm_policy **pols, int *num_pols,
                         int *num_xfrms)
{
    if (*num_pols == 0 || !pols[0]) {
        *num_pols = 0;
        *num_xfrms = 0;
        return 0;
    }
    if (IS_ERR(pols[0]))
        return (int)PTR_ERR(pols[0]);

    *num_xfrms = pols[0]->xfrm_nr;
    if (pols[0]->action == XFRM_POLICY_ALLOW && pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
        pols[1] = xfrm_policy_lookup_bytype_main(xp_net(pols[0]), fl, family, XFRM_POLICY_OUT);
        if (pols[1]) {
            if (IS_ERR(pols[1])) {
                xfrm_pols_put(pols, *num_pols);
                return (int)PTR_ERR(pols[1]);
            }
            (*num_pols)++;
            (*num_xfrms) += pols[1]->xfrm_nr;
        }
    }
    for (int i = 0; i < *num_pols; i++) {
        if (pols[i]->action != XFRM_POLICY_ALLOW) {
            *num_xfrms = -1;
            break;
        }
    }
    return 0;
}

// ---- the hold queue

int xdst_queue_output(struct sock *sk, struct sk_buff *skb)
{
    (void)sk;
    unsigned long sched_next;
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_dst *xdst = to_xdst(dst);
    struct xfrm_policy *pol = xdst->pols[0];
    struct xfrm_policy_queue *pq = &pol->polq;

    if (unlikely(skb_fclone_busy(skb))) {
        kfree_skb(skb);
        return 0;
    }
    if (pq->hold_queue.qlen > XFRM_MAX_QUEUE_LEN) {
        kfree_skb(skb);
        return -EAGAIN;
    }

    skb_dst_force(skb);

    spin_lock_bh(&pq->hold_queue.lock);
    if (!pq->timeout)
        pq->timeout = XFRM_QUEUE_TMO_MIN;
    sched_next = jiffies + pq->timeout;
    if (del_timer(&pq->hold_timer)) {
        if (time_before(pq->hold_timer.expires, sched_next))
            sched_next = pq->hold_timer.expires;
        xfrm_pol_put(pol);
    }
    __skb_queue_tail(&pq->hold_queue, skb);
    if (!mod_timer(&pq->hold_timer, sched_next))
        xfrm_pol_hold(pol);
    spin_unlock_bh(&pq->hold_queue.lock);
    return 0;
}

struct xfrm_dst *xfrm_create_dummy_bundle(struct net *net, struct xfrm_flo *xflo, const struct flowi *fl,
                                          int num_xfrms, u16 family)
{
    struct dst_entry *dst_orig = xflo->dst_orig;
    struct xfrm_dst *xdst = xfrm_alloc_dst(net, family);
    if (IS_ERR(xdst))
        return xdst;

    if (!(xflo->flags & XFRM_LOOKUP_QUEUE) || net->xfrm.sysctl_larval_drop || num_xfrms <= 0)
        return xdst;

    struct dst_entry *dst = &xdst->u.dst;
    int err;
    struct net_device *dev;

    dst_hold(dst_orig);
    xdst->route = dst_orig;
    xfrm_copy_metrics(dst, dst_orig);
    dst->obsolete = DST_OBSOLETE_FORCE_CHK;
    dst->flags = DST_HOST | DST_XFRM_QUEUE;
    dst->lastuse = jiffies;
    dst->input = dst_discard;
    dst->output = xdst_queue_output;

    dst_hold(dst_orig);
    dst->child = dst_orig;
    dst->path = dst_orig;

    err = xfrm_init_path(xdst, dst_orig, 0);
    if (err)
        goto free_dst;

    err = -ENODEV;
    dev = dst_orig->dev;
    if (!dev)
        goto free_dst;

    err = xfrm_fill_dst(xdst, dev, fl);
    if (err)
        goto free_dst;
    return xdst;

free_dst:
    dst_free(dst);
    return static_cast<struct xfrm_dst *>(ERR_PTR(err));
}

struct flow_cache_object *xfrm_bundle_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
                                             struct flow_cache_object *oldflo, void *ctx)
{
    auto *xflo = static_cast<struct xfrm_flo *>(ctx);
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    struct xfrm_dst *xdst, *new_xdst;
    int num_pols = 0, num_xfrms = 0, err;

    // An old bundle keeps its policies while none of them died.
    if (oldflo) {
        xdst = container_of(oldflo, struct xfrm_dst, flo);
        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        for (int i = 0; i < num_pols; i++) {
            pols[i] = xdst->pols[i];
            if (__atomic_load_n(&pols[i]->walk.dead, __ATOMIC_RELAXED)) {
                num_pols = 0;
                break;
            }
        }
        if (num_pols == 0 && xdst->num_pols) {
            dst_free(&xdst->u.dst);
            xdst = nullptr;
        } else if (xdst->num_pols == 0) {
            num_pols = 0;
        }
    } else {
        xdst = nullptr;
    }

    if (num_pols == 0) {
        // Resolve the flow's policies again.
        if (xdst) {
            dst_free(&xdst->u.dst);
            xdst = nullptr;
        }
        pols[0] = __xfrm_policy_lookup(net, fl, family, dir);
        num_pols = 1;
        err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
        if (err < 0)
            goto error;
        if (num_pols == 0)
            return nullptr;
        if (num_xfrms <= 0)
            goto make_dummy_bundle;
    }

    new_xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, xflo->dst_orig);
    if (IS_ERR(new_xdst)) {
        err = (int)PTR_ERR(new_xdst);
        if (err != -EAGAIN)
            goto error;
        if (!oldflo || !xdst)
            goto make_dummy_bundle;
        // An old placeholder serves on while the states are negotiated.  An
        // old real bundle went stale because its states went: sending
        // through it would fail on them, so the flow gets a placeholder
        // (dropped or held as larval drop says) with the old policies.
        if (xdst->route && !(xdst->u.dst.flags & DST_XFRM_QUEUE)) {
            xdst->num_pols = 0;
            dst_free(&xdst->u.dst);
            xdst = nullptr;
            goto make_dummy_bundle;
        }
        dst_hold(&xdst->u.dst);
        return oldflo;
    } else if (!new_xdst) {
        num_xfrms = 0;
        if (!oldflo || !xdst)
            goto make_dummy_bundle;
        xdst->num_xfrms = 0;
        dst_hold(&xdst->u.dst);
        return oldflo;
    }

    // The new bundle takes the old one's policies.
    if (xdst) {
        xdst->num_pols = 0;
        dst_free(&xdst->u.dst);
    }
    dst_hold(&new_xdst->u.dst);
    return &new_xdst->flo;

make_dummy_bundle:
    xdst = xfrm_create_dummy_bundle(net, xflo, fl, num_xfrms, family);
    if (IS_ERR(xdst)) {
        xfrm_pols_put(pols, num_pols);
        return reinterpret_cast<struct flow_cache_object *>(xdst);
    }
    xdst->num_pols = num_pols;
    xdst->num_xfrms = num_xfrms;
    memcpy(xdst->pols, pols, sizeof(struct xfrm_policy *) * (size_t)num_pols);
    dst_hold(&xdst->u.dst);
    return &xdst->flo;

error:
    if (xdst)
        dst_free(&xdst->u.dst);
    else
        xfrm_pols_put(pols, num_pols);
    return static_cast<struct flow_cache_object *>(ERR_PTR(err));
}

// ---- bundle validity

bool xfrm_bundle_ok(struct xfrm_dst *first)
{
    struct dst_entry *dst = &first->u.dst;
    struct xfrm_dst *last;
    u32 mtu;

    if (!dst_check(dst->path, first->path_cookie) || (dst->dev && !netif_running(dst->dev)))
        return false;
    if (dst->flags & DST_XFRM_QUEUE)
        return true;

    last = nullptr;
    do {
        struct xfrm_dst *xdst = to_xdst(dst);
        if (dst->xfrm->km.state != XFRM_STATE_VALID)
            return false;
        if (xdst->xfrm_genid != dst->xfrm->genid)
            return false;
        if (xdst->num_pols > 0 && xdst->policy_genid != (u32)atomic_read(&xdst->pols[0]->genid))
            return false;

        mtu = dst_mtu(dst->child);
        if (xdst->child_mtu_cached != mtu) {
            last = xdst;
            xdst->child_mtu_cached = mtu;
        }
        if (!dst_check(xdst->route, xdst->route_cookie))
            return false;
        mtu = dst_mtu(xdst->route);
        if (xdst->route_mtu_cached != mtu) {
            last = xdst;
            xdst->route_mtu_cached = mtu;
        }
        dst = dst->child;
    } while (dst->xfrm);

    if (!last)
        return true;

    mtu = last->child_mtu_cached;
    for (;;) {
        dst = &last->u.dst;
        mtu = xfrm_state_mtu(dst->xfrm, (int)mtu);
        if (mtu > last->route_mtu_cached)
            mtu = last->route_mtu_cached;
        dst_metric_set(dst, RTAX_MTU, mtu);
        if (last == first)
            break;
        last = to_xdst(last->u.dst.next);
        last->child_mtu_cached = mtu;
    }
    return true;
}

struct flow_cache_object *xfrm_bundle_flo_get(struct flow_cache_object *flo)
{
    struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
    struct dst_entry *dst = &xdst->u.dst;

    if (xdst->route == nullptr) {
        // A dummy standing for states not there yet: resolve again.
        if (xdst->num_xfrms > 0)
            return nullptr;
    } else if (dst->flags & DST_XFRM_QUEUE) {
        return nullptr;
    } else {
        if (!xfrm_bundle_ok(xdst))
            return nullptr;
    }
    dst_hold(dst);
    return flo;
}

int xfrm_bundle_flo_check(struct flow_cache_object *flo)
{
    struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
    return xdst->route && xfrm_bundle_ok(xdst);
}

void xfrm_bundle_flo_delete(struct flow_cache_object *flo)
{
    struct xfrm_dst *xdst = container_of(flo, struct xfrm_dst, flo);
    dst_free(&xdst->u.dst);
}

const struct flow_cache_ops xfrm_bundle_fc_ops = {
    .get = xfrm_bundle_flo_get,
    .check = xfrm_bundle_flo_check,
    .delete_ = xfrm_bundle_flo_delete,
};

// ---- generic route operations of bundle entries

struct dst_entry *xfrm_dst_check(struct dst_entry *dst, u32 cookie)
{
    (void)cookie;
    // Bundle entries are always checked (obsolete -1): valid while the
    // whole chain is.
    if (dst->obsolete < 0 && xfrm_bundle_ok(to_xdst(dst)))
        return dst;
    return nullptr;
}

unsigned int xfrm_default_advmss(const struct dst_entry *dst)
{
    const struct dst_entry *path = dst->path;
    u32 advmss = dst_metric_raw(path, RTAX_ADVMSS);
    return advmss ? advmss : path->ops->default_advmss(path);
}

unsigned int xfrm_mtu(const struct dst_entry *dst)
{
    unsigned int mtu = dst_metric_raw(dst, RTAX_MTU);
    return mtu ? mtu : dst_mtu(dst->path);
}

struct dst_entry *xfrm_negative_advice(struct dst_entry *dst)
{
    if (dst && dst->obsolete) {
        dst_release(dst);
        dst = nullptr;
    }
    return dst;
}

void xfrm_link_failure(struct sk_buff *skb) { (void)skb; }

struct neighbour *xfrm_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr)
{
    return dst->path->ops->neigh_lookup(dst, skb, daddr);
}

void xfrm_policy_gc_deferred_slot(struct net *net) { flow_cache_flush_deferred(net); }

void xfrm_fill_dst_ops(struct xfrm_policy_afinfo *afinfo)
{
    struct dst_ops *dst_ops = afinfo->dst_ops;
    if (!dst_ops->kmem_cachep)
        dst_ops->kmem_cachep = xfrm_dst_cache;
    if (!dst_ops->check)
        dst_ops->check = xfrm_dst_check;
    if (!dst_ops->default_advmss)
        dst_ops->default_advmss = xfrm_default_advmss;
    if (!dst_ops->mtu)
        dst_ops->mtu = xfrm_mtu;
    if (!dst_ops->negative_advice)
        dst_ops->negative_advice = xfrm_negative_advice;
    if (!dst_ops->link_failure)
        dst_ops->link_failure = xfrm_link_failure;
    if (!dst_ops->neigh_lookup)
        dst_ops->neigh_lookup = xfrm_neigh_lookup;
    if (!afinfo->garbage_collect)
        afinfo->garbage_collect = xfrm_policy_gc_deferred_slot;
}

// The namespace's copy of a family's bundle route operations: the initial
// namespace uses the template itself.
int xfrm_net_copy_dst_ops(struct net *net, struct xfrm_policy_afinfo *afinfo)
{
    struct dst_ops **slot;
    switch (afinfo->family) {
    case AF_INET:
        slot = &net->xfrm.xfrm4_dst_ops;
        break;
    case AF_INET6:
        slot = &net->xfrm.xfrm6_dst_ops;
        break;
    default:
        BUG();
    }
    if (net == &init_net) {
        *slot = afinfo->dst_ops;
        return 0;
    }
    if (*slot && *slot != afinfo->dst_ops)
        return 0;
    auto *copy = static_cast<struct dst_ops *>(kmalloc(sizeof(struct dst_ops), GFP_KERNEL_CTX));
    if (!copy)
        return -ENOMEM;
    memcpy(copy, afinfo->dst_ops, sizeof(*copy));
    if (dst_entries_init(copy)) {
        kfree(copy);
        return -ENOMEM;
    }
    *slot = copy;
    return 0;
}

void xfrm_net_free_dst_ops(struct net *net)
{
    struct dst_ops **slots[2] = {&net->xfrm.xfrm4_dst_ops, &net->xfrm.xfrm6_dst_ops};
    for (auto **slot : slots) {
        if (*slot && net != &init_net) {
            dst_entries_destroy(*slot);
            kfree(*slot);
        }
        *slot = nullptr;
    }
}

int xfrm_dev_event(struct notifier_block *self, unsigned long event, void *ptr)
{
    (void)self;
    struct net_device *dev = netdev_notifier_info_to_dev(static_cast<struct netdev_notifier_info *>(ptr));
    if (event == NETDEV_EVT_DOWN)
        xfrm_garbage_collect(dev_net(dev));
    return NOTIFY_DONE;
}

struct notifier_block xfrm_dev_notifier = {
    .notifier_call = xfrm_dev_event,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" {

struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned int family)
{
    if (family >= NPROTO_XFRM)
        return nullptr;
    rcu_read_lock();
    struct xfrm_policy_afinfo *afinfo = rcu_dereference(xfrm_afinfo_slots[family]);
    if (!afinfo)
        rcu_read_unlock();
    return afinfo;
}

void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *afinfo)
{
    (void)afinfo;
    rcu_read_unlock();
}

int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo)
{
    int err = 0;

    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= NPROTO_XFRM)
        return -EAFNOSUPPORT;

    spin_lock(&xfrm_policy_afinfo_lock);
    if (xfrm_afinfo_slots[afinfo->family]) {
        err = -ENOBUFS;
    } else {
        xfrm_fill_dst_ops(afinfo);
        rcu_assign_pointer(xfrm_afinfo_slots[afinfo->family], afinfo);
    }
    spin_unlock(&xfrm_policy_afinfo_lock);

    if (!err) {
        struct net *net;
        rtnl_lock();
        for_each_net(net)
        {
            if (xfrm_net_copy_dst_ops(net, afinfo))
                pr_err("xfrm: no memory for the bundle route operations of a namespace\n");
        }
        rtnl_unlock();
    }
    return err;
}

int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo)
{
    int err = 0;

    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= NPROTO_XFRM)
        return -EAFNOSUPPORT;

    spin_lock(&xfrm_policy_afinfo_lock);
    if (xfrm_afinfo_slots[afinfo->family] != afinfo)
        err = -EINVAL;
    else
        RCU_INIT_POINTER(xfrm_afinfo_slots[afinfo->family], nullptr);
    spin_unlock(&xfrm_policy_afinfo_lock);

    if (!err) {
        struct dst_ops *dst_ops = afinfo->dst_ops;
        synchronize_rcu();
        dst_ops->kmem_cachep = nullptr;
        dst_ops->check = nullptr;
        dst_ops->negative_advice = nullptr;
        dst_ops->link_failure = nullptr;
        afinfo->garbage_collect = nullptr;
    }
    return err;
}

void xfrm_garbage_collect(struct net *net) { flow_cache_flush(net); }

void xfrm_garbage_collect_deferred(struct net *net) { flow_cache_flush_deferred(net); }

void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev)
{
    while ((dst = dst->child) && dst->xfrm && dst->dev == dev) {
        dst->dev = dev_net(dev)->loopback_dev;
        dev_hold(dst->dev);
        dev_put(dev);
    }
}

int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
    struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
    if (!afinfo)
        return -EAFNOSUPPORT;
    afinfo->decode_session(skb, fl, reverse);
    int err = security_xfrm_decode_session(skb, &fl->u.__fl_common.flowic_secid);
    xfrm_policy_put_afinfo(afinfo);
    return err;
}

struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
                              struct sock *sk, int flags)
{
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    struct flow_cache_object *flo;
    struct xfrm_dst *xdst;
    struct dst_entry *dst, *route;
    u16 family = dst_orig->ops->family;
    u8 dir = XFRM_POLICY_OUT;
    int i, err, num_pols, num_xfrms = 0, drop_pols = 0;

    dst = nullptr;
    xdst = nullptr;
    route = nullptr;

    if (sk && sk->sk_policy[XFRM_POLICY_OUT]) {
        num_pols = 1;
        pols[0] = xfrm_sk_policy_lookup(sk, XFRM_POLICY_OUT, fl);
        err = xfrm_expand_policies(fl, family, pols, &num_pols, &num_xfrms);
        if (err < 0)
            goto dropdst;

        if (num_pols) {
            if (num_xfrms <= 0) {
                drop_pols = num_pols;
                goto no_transform;
            }
            xdst = xfrm_resolve_and_create_bundle(pols, num_pols, fl, family, dst_orig);
            if (IS_ERR(xdst)) {
                xfrm_pols_put(pols, num_pols);
                err = (int)PTR_ERR(xdst);
                goto dropdst;
            } else if (xdst == nullptr) {
                num_xfrms = 0;
                drop_pols = num_pols;
                goto no_transform;
            }
            dst_hold(&xdst->u.dst);
            xdst->u.dst.flags |= DST_NOCACHE;
            route = xdst->route;
        }
    }

    if (xdst == nullptr) {
        struct xfrm_flo xflo;
        xflo.dst_orig = dst_orig;
        xflo.flags = (u8)flags;

        // No output policy in this namespace, or a route that is never
        // transformed: the flow cache has nothing to say.
        if ((dst_orig->flags & DST_NOXFRM) || !net->xfrm.policy_count[XFRM_POLICY_OUT])
            goto nopol;

        flo = flow_cache_lookup(net, fl, family, dir, xfrm_bundle_lookup, &xflo);
        if (flo == nullptr)
            goto nopol;
        if (IS_ERR(flo)) {
            err = (int)PTR_ERR(flo);
            goto dropdst;
        }
        xdst = container_of(flo, struct xfrm_dst, flo);

        num_pols = xdst->num_pols;
        num_xfrms = xdst->num_xfrms;
        memcpy(pols, xdst->pols, sizeof(struct xfrm_policy *) * (size_t)num_pols);
        route = xdst->route;
    }

    dst = &xdst->u.dst;
    if (route == nullptr && num_xfrms > 0) {
        // The states are being negotiated: no way through yet.
        if (net->xfrm.sysctl_larval_drop) {
            dst_release(dst);
            return static_cast<struct dst_entry *>(ERR_PTR(-EREMOTE));
        }
        err = -EAGAIN;
        goto error;
    }

no_transform:
    if (num_pols == 0)
        goto nopol;

    if ((flags & XFRM_LOOKUP_ICMP) && !(pols[0]->flags & XFRM_POLICY_ICMP)) {
        err = -ENOENT;
        goto error;
    }

    for (i = 0; i < num_pols; i++)
        pols[i]->curlft.use_time = get_seconds();

    if (num_xfrms < 0) {
        err = -EPERM;
        goto error;
    } else if (num_xfrms > 0) {
        dst_release(dst_orig);
    } else {
        // Passes untransformed.
        dst_release(dst);
        dst = dst_orig;
    }
ok:
    xfrm_pols_put(pols, drop_pols);
    if (dst && dst->xfrm && dst->xfrm->props.mode == XFRM_MODE_TUNNEL)
        dst->flags |= DST_XFRM_TUNNEL;
    return dst;

nopol:
    if (!(flags & XFRM_LOOKUP_ICMP)) {
        dst = dst_orig;
        goto ok;
    }
    err = -ENOENT;
error:
    dst_release(dst);
dropdst:
    dst_release(dst_orig);
    xfrm_pols_put(pols, drop_pols);
    return static_cast<struct dst_entry *>(ERR_PTR(err));
}

struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
                                    struct sock *sk, int flags)
{
    struct dst_entry *dst = xfrm_lookup(net, dst_orig, fl, sk, flags | XFRM_LOOKUP_QUEUE);
    if (IS_ERR(dst) && PTR_ERR(dst) == -EREMOTE) {
        struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(dst_orig->ops->family);
        struct dst_entry *ret;
        if (!afinfo) {
            dst_release(dst_orig);
            return static_cast<struct dst_entry *>(ERR_PTR(-EINVAL));
        }
        ret = afinfo->blackhole_route(net, dst_orig);
        xfrm_policy_put_afinfo(afinfo);
        return ret;
    }
    return dst;
}

int __xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
    struct net *net = dev_net(skb->dev);
    struct flowi fl;
    int res = 1;

    if (xfrm_decode_session(skb, &fl, family) < 0)
        return 0;

    skb_dst_force(skb);
    struct dst_entry *dst = xfrm_lookup(net, skb_dst(skb), &fl, nullptr, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(dst)) {
        res = 0;
        dst = nullptr;
    }
    skb_dst_set(skb, dst);
    return res;
}

void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_pol)
{
    struct xfrm_policy_queue *pq = &old->polq;
    struct sk_buff_head list;

    if (skb_queue_empty(&pq->hold_queue))
        return;

    __skb_queue_head_init(&list);

    spin_lock_bh(&pq->hold_queue.lock);
    skb_queue_splice_tail_init(&pq->hold_queue, &list);
    if (del_timer(&pq->hold_timer))
        xfrm_pol_put(old);
    spin_unlock_bh(&pq->hold_queue.lock);

    pq = &new_pol->polq;

    spin_lock_bh(&pq->hold_queue.lock);
    skb_queue_splice_tail_init(&list, &pq->hold_queue);
    pq->timeout = XFRM_QUEUE_TMO_MIN;
    if (!mod_timer(&pq->hold_timer, jiffies))
        xfrm_pol_hold(new_pol);
    spin_unlock_bh(&pq->hold_queue.lock);
}

} // extern "C"

void xfrm_policy_queue_process(unsigned long arg)
{
    struct sk_buff *skb;
    struct sock *sk;
    struct dst_entry *dst;
    auto *pol = reinterpret_cast<struct xfrm_policy *>(arg);
    struct net *net = xp_net(pol);
    struct xfrm_policy_queue *pq = &pol->polq;
    struct flowi fl;
    struct sk_buff_head list;

    spin_lock(&pq->hold_queue.lock);
    skb = skb_peek(&pq->hold_queue);
    if (!skb) {
        spin_unlock(&pq->hold_queue.lock);
        goto out;
    }
    dst = skb_dst(skb);
    sk = skb->sk;
    xfrm_decode_session(skb, &fl, dst->ops->family);
    spin_unlock(&pq->hold_queue.lock);

    // The held packet's flow names the device it was routed to, which the
    // lookup that made the queueing bundle usually left open: the same
    // flow under another key.  Asked without queueing, it would fail while
    // the states are missing and purge the queue at the first round;
    // asked with it, it finds or makes a queueing bundle and waits on.
    dst_hold(dst->path);
    dst = xfrm_lookup(net, dst->path, &fl, sk, XFRM_LOOKUP_QUEUE);
    if (IS_ERR(dst))
        goto purge_queue;

    if (dst->flags & DST_XFRM_QUEUE) {
        dst_release(dst);
        if (pq->timeout >= XFRM_QUEUE_TMO_MAX)
            goto purge_queue;
        pq->timeout = pq->timeout << 1;
        if (!mod_timer(&pq->hold_timer, jiffies + pq->timeout))
            xfrm_pol_hold(pol);
        goto out;
    }

    dst_release(dst);

    __skb_queue_head_init(&list);

    spin_lock(&pq->hold_queue.lock);
    pq->timeout = 0;
    skb_queue_splice_tail_init(&pq->hold_queue, &list);
    spin_unlock(&pq->hold_queue.lock);

    while (!skb_queue_empty(&list)) {
        skb = __skb_dequeue(&list);

        xfrm_decode_session(skb, &fl, skb_dst(skb)->ops->family);
        dst_hold(skb_dst(skb)->path);
        dst = xfrm_lookup(net, skb_dst(skb)->path, &fl, skb->sk, 0);
        if (IS_ERR(dst)) {
            kfree_skb(skb);
            continue;
        }

        zk_reset(skb);
        skb_dst_drop(skb);
        skb_dst_set(skb, dst);

        dst_output(skb);
    }

out:
    xfrm_pol_put(pol);
    return;

purge_queue:
    pq->timeout = 0;
    skb_queue_purge(&pq->hold_queue);
    xfrm_pol_put(pol);
}

int xfrm_bundle_net_init(struct net *net)
{
    if (net == &init_net) {
        xfrm_dst_cache = kmem_cache_create("xfrm_dst_cache", sizeof(struct xfrm_dst), 0,
                                           SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
        register_netdevice_notifier(&xfrm_dev_notifier);
    }
    net->xfrm.xfrm4_dst_ops = nullptr;
    net->xfrm.xfrm6_dst_ops = nullptr;
    for (unsigned int family = 0; family < NPROTO_XFRM; family++) {
        if (family != AF_INET && family != AF_INET6)
            continue;
        struct xfrm_policy_afinfo *afinfo = xfrm_policy_get_afinfo(family);
        if (!afinfo)
            continue;
        struct xfrm_policy_afinfo *held = afinfo;
        xfrm_policy_put_afinfo(afinfo);
        // Registered records stay until their family's module goes, which
        // the namespace mutex keeps out while we copy.
        if (xfrm_net_copy_dst_ops(net, held)) {
            xfrm_net_free_dst_ops(net);
            return -ENOMEM;
        }
    }
    return 0;
}

void xfrm_bundle_net_fini(struct net *net) { xfrm_net_free_dst_ops(net); }
