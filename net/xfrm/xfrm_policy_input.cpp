// Security paths and the input policy check: the transformations a packet
// went through on the way in must satisfy the templates of the inbound (or
// forward) policy covering its flow, in order, with transport-mode states
// allowed to stand between them.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xfrm.h>
#include <tovix/zarkle.h>

#include "xfrm_policy_internal.h"


namespace {

struct kmem_cache *secpath_cachep;

bool xfrm_addr_equal(const xfrm_address_t *a, const xfrm_address_t *b, unsigned short family)
{
    if (family == AF_INET)
        return a->a4 == b->a4;
    return memcmp(a, b, sizeof(*a)) == 0;
}

bool xfrm_addr_any(const xfrm_address_t *a, unsigned short family)
{
    if (family == AF_INET)
        return a->a4 == 0;
    return !(a->a6[0] | a->a6[1] | a->a6[2] | a->a6[3]);
}

bool xfrm_state_ok(const struct xfrm_tmpl *tmpl, const struct xfrm_state *x, unsigned short family)
{
    if (xfrm_state_kern(x))
        return tmpl->optional && (xfrm_addr_any(&tmpl->saddr, tmpl->encap_family) ||
                                  xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, tmpl->encap_family));
    return x->id.proto == tmpl->id.proto && (x->id.spi == tmpl->id.spi || !tmpl->id.spi) &&
           (x->props.reqid == tmpl->reqid || !tmpl->reqid) && x->props.mode == tmpl->mode &&
           (tmpl->allalgs || (tmpl->aalgos & (1u << x->props.aalgo)) ||
            !(xfrm_id_proto_match(tmpl->id.proto, IPSEC_PROTO_ANY))) &&
           !(x->props.mode != XFRM_MODE_TRANSPORT && !xfrm_addr_any(&tmpl->saddr, family) &&
             !xfrm_addr_equal(&tmpl->saddr, &x->props.saddr, family));
}

// 0 or more: where the next search starts; -1: a mandatory template is not
// met (*idxp: the path position to blame, or -1).
int xfrm_policy_ok(const struct xfrm_tmpl *tmpl, const struct sec_path *sp, int start, unsigned short family,
                   int *idxp)
{
    int idx = start;

    if (tmpl->optional) {
        if (tmpl->mode == XFRM_MODE_TRANSPORT)
            return start;
    } else {
        start = -1;
    }
    for (; idx < sp->len; idx++) {
        if (xfrm_state_ok(tmpl, sp->xvec[idx], family))
            return ++idx;
        if (sp->xvec[idx]->props.mode != XFRM_MODE_TRANSPORT) {
            if (start == -1)
                *idxp = idx;
            break;
        }
    }
    return start;
}

// The first entry from k on that is not in transport mode, or -1.
int xfrm_secpath_reject_pos(int start, const struct sec_path *sp)
{
    for (int i = start; i < sp->len; i++)
        if (sp->xvec[i]->props.mode != XFRM_MODE_TRANSPORT)
            return i;
    return -1;
}

void xfrm_secpath_reject(int idx, struct sk_buff *skb, const struct flowi *fl)
{
    if (!skb->sp || idx < 0 || idx >= skb->sp->len)
        return;
    struct xfrm_state *x = skb->sp->xvec[idx];
    if (!x->type->reject)
        return;
    x->type->reject(x, skb, fl);
}

} // namespace

extern "C" {

void secpath_cache_init(void)
{
    secpath_cachep = kmem_cache_create("secpath_cache", sizeof(struct sec_path), 0,
                                       SLAB_ALIGN_CACHELINE | SLAB_PANIC_ON_FAILURE, nullptr);
}

void __secpath_destroy(struct sec_path *sp)
{
    for (int i = 0; i < sp->len; i++)
        xfrm_state_put(sp->xvec[i]);
    kmem_cache_free(secpath_cachep, sp);
}

struct sec_path *secpath_dup(struct sec_path *src)
{
    auto *sp = static_cast<struct sec_path *>(kmem_cache_alloc(secpath_cachep, GFP_ATOMIC_CTX));
    if (!sp)
        return nullptr;
    sp->len = 0;
    if (src) {
        memcpy(sp, src, sizeof(*sp));
        for (int i = 0; i < sp->len; i++)
            xfrm_state_hold(sp->xvec[i]);
    }
    atomic_set(&sp->refcnt, 1);
    return sp;
}

int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
    struct net *net = dev_net(skb->dev);
    struct xfrm_policy *pol;
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    int npols = 0;
    int xfrm_nr;
    int pi;
    int reverse;
    struct flowi fl;
    u8 fl_dir;
    int xerr_idx = -1;

    reverse = dir & ~XFRM_POLICY_MASK;
    dir &= XFRM_POLICY_MASK;
    fl_dir = (u8)dir;

    if (__xfrm_decode_session(skb, &fl, family, reverse) < 0)
        return 0;

    {
        rcu_read_lock();
        auto hook = rcu_dereference(zk_nat_decode_session_hook);
        if (hook)
            hook(skb, &fl);
        rcu_read_unlock();
    }

    // The applied transformations must each cover the flow.
    if (skb->sp) {
        for (int i = skb->sp->len - 1; i >= 0; i--) {
            struct xfrm_state *x = skb->sp->xvec[i];
            if (!xfrm_selector_match(&x->sel, &fl, family))
                return 0;
        }
    }

    pol = nullptr;
    if (sk && sk->sk_policy[dir]) {
        pol = xfrm_sk_policy_lookup(sk, dir, &fl);
        if (IS_ERR(pol))
            return 0;
    }

    if (!pol) {
        struct flow_cache_object *flo = flow_cache_lookup(net, &fl, family, fl_dir, xfrm_policy_lookup, nullptr);
        if (IS_ERR_OR_NULL(flo))
            pol = static_cast<struct xfrm_policy *>(static_cast<void *>(flo));
        else
            pol = container_of(flo, struct xfrm_policy, flo);
    }

    if (IS_ERR(pol))
        return 0;

    if (!pol) {
        if (skb->sp && (xerr_idx = xfrm_secpath_reject_pos(0, skb->sp)) >= 0) {
            xfrm_secpath_reject(xerr_idx, skb, &fl);
            return 0;
        }
        return 1;
    }

    pol->curlft.use_time = get_seconds();

    pols[0] = pol;
    npols++;
    if (pols[0]->type != XFRM_POLICY_TYPE_MAIN) {
        pols[1] = xfrm_policy_lookup_bytype_main(net, &fl, family, XFRM_POLICY_IN);
        if (pols[1]) {
            if (IS_ERR(pols[1])) {
                xfrm_pol_put(pols[0]);
                return 0;
            }
            pols[1]->curlft.use_time = get_seconds();
            npols++;
        }
    }

    if (pol->action == XFRM_POLICY_ALLOW) {
        struct sec_path *sp;
        static struct sec_path dummy; // no transformations: len 0
        struct xfrm_tmpl *tp[XFRM_MAX_DEPTH];
        struct xfrm_tmpl *stp[XFRM_MAX_DEPTH];
        struct xfrm_tmpl **tpp = tp;
        int ti = 0;
        int i, k;

        sp = skb->sp ? skb->sp : &dummy;

        for (pi = 0; pi < npols; pi++) {
            if (pols[pi] != pol && pols[pi]->action != XFRM_POLICY_ALLOW)
                goto reject;
            if (ti + pols[pi]->xfrm_nr >= (int)XFRM_MAX_DEPTH)
                goto reject_error;
            for (i = 0; i < pols[pi]->xfrm_nr; i++)
                tpp[ti++] = &pols[pi]->xfrm_vec[i];
        }
        xfrm_nr = ti;
        if (npols > 1) {
            xfrm_tmpl_sort(stp, tpp, xfrm_nr, family, net);
            tpp = stp;
        }

        // Search from the last template back; each match moves the start.
        for (i = xfrm_nr - 1, k = 0; i >= 0; i--) {
            k = xfrm_policy_ok(tpp[i], sp, k, family, &xerr_idx);
            if (k < 0)
                goto reject;
        }

        if ((xerr_idx = xfrm_secpath_reject_pos(k, sp)) >= 0)
            goto reject;

        for (pi = 0; pi < npols; pi++)
            xfrm_pol_put(pols[pi]);
        return 1;
    }

reject:
    xfrm_secpath_reject(xerr_idx, skb, &fl);
reject_error:
    for (pi = 0; pi < npols; pi++)
        xfrm_pol_put(pols[pi]);
    return 0;
}

} // extern "C"
