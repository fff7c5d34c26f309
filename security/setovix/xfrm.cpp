// IPsec labels.  A policy or state may carry a context; a flow (whose SID
// the socket or request gives it) may use a labelled policy only when its
// SID may polmatch the policy's, and a labelled state only when it carries
// the flow's own SID.  A received packet's peer label is the label of the
// states it passed; a socket receiving unprotected packets while labelled
// IPsec is in use needs permission to receive from "unlabeled".
#include <tovix/errno.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/dst.h>
#include <tovix/flow.h>
#include <tovix/xfrm_policy.h>
#include <tovix/xfrm_state.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/xfrm.h>

#include "include/avc.h"
#include "include/classmap.h"
#include "include/hooks.h"
#include "include/security.h"
#include "include/setovix.h"
#include "include/xfrm.h"

atomic_t setovix_xfrm_refcount = ATOMIC_INIT(0);

namespace {

constexpr u8 XFRM_SC_DOI_TOVIX = 1;
constexpr u8 XFRM_SC_ALG_TOVIX = 1;
constexpr u16 XFRM_CTX_LEN_MAX = 4096;

bool setovix_authorizable_ctx(const struct xfrm_sec_ctx *ctx)
{
    return ctx && ctx->ctx_doi == XFRM_SC_DOI_TOVIX && ctx->ctx_alg == XFRM_SC_ALG_TOVIX;
}

bool setovix_authorizable_xfrm(const struct xfrm_state *x) { return setovix_authorizable_ctx(x->security); }

int setovix_xfrm_alloc_user(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
    if (!ctxp || !uctx || uctx->ctx_doi != XFRM_SC_DOI_TOVIX || uctx->ctx_alg != XFRM_SC_ALG_TOVIX)
        return -EINVAL;
    u16 str_len = uctx->ctx_len;
    if (str_len >= XFRM_CTX_LEN_MAX)
        return -ENOMEM;
    struct xfrm_sec_ctx *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(*ctx) + str_len + 1, gfp));
    if (!ctx)
        return -ENOMEM;
    ctx->ctx_doi = XFRM_SC_DOI_TOVIX;
    ctx->ctx_alg = XFRM_SC_ALG_TOVIX;
    ctx->ctx_len = str_len;
    memcpy(ctx->ctx_str, uctx + 1, str_len);
    ctx->ctx_str[str_len] = '\0';
    int rc = security_context_to_sid(ctx->ctx_str, str_len, &ctx->ctx_sid, gfp);
    if (rc)
        goto err;
    rc = avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
    if (rc)
        goto err;
    *ctxp = ctx;
    atomic_inc(&setovix_xfrm_refcount);
    return 0;
err:
    kfree(ctx);
    return rc;
}

void setovix_xfrm_free(struct xfrm_sec_ctx *ctx)
{
    if (!ctx)
        return;
    atomic_dec(&setovix_xfrm_refcount);
    kfree(ctx);
}

int setovix_xfrm_delete(struct xfrm_sec_ctx *ctx)
{
    if (!ctx)
        return 0;
    return avc_has_perm(current_sid(), ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SETCONTEXT, nullptr);
}

// The label of the states that carried the packet in, innermost first;
// with `ckall` every labelled state must agree.
int setovix_xfrm_skb_sid_ingress(struct sk_buff *skb, u32 *sid, int ckall)
{
    u32 sid_session = 0;
    struct sec_path *sp = skb->sp;
    if (sp) {
        for (int i = sp->len - 1; i >= 0; i--) {
            struct xfrm_state *x = sp->xvec[i];
            if (!setovix_authorizable_xfrm(x))
                continue;
            u32 sid_tmp = x->security->ctx_sid;
            if (sid_session == 0) {
                sid_session = sid_tmp;
                if (!ckall)
                    break;
            } else if (sid_tmp != sid_session) {
                *sid = 0;
                return -EINVAL;
            }
        }
    }
    *sid = sid_session;
    return 0;
}

// The label of the state the packet's route sends it through.
u32 setovix_xfrm_skb_sid_egress(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return 0;
    struct xfrm_state *x = dst->xfrm;
    if (!x || !setovix_authorizable_xfrm(x))
        return 0;
    return x->security->ctx_sid;
}

} // namespace

int setovix_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *uctx, gfp_t gfp)
{
    return setovix_xfrm_alloc_user(ctxp, uctx, gfp);
}

int setovix_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctxp)
{
    if (!old_ctx)
        return 0;
    size_t size = sizeof(*old_ctx) + old_ctx->ctx_len;
    struct xfrm_sec_ctx *new_ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(size, GFP_ATOMIC_CTX));
    if (!new_ctx)
        return -ENOMEM;
    memcpy(new_ctx, old_ctx, size);
    atomic_inc(&setovix_xfrm_refcount);
    *new_ctxp = new_ctx;
    return 0;
}

void setovix_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { setovix_xfrm_free(ctx); }

int setovix_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return setovix_xfrm_delete(ctx); }

int setovix_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *uctx)
{
    return setovix_xfrm_alloc_user(&x->security, uctx, GFP_KERNEL_CTX);
}

int setovix_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
    if (!polsec)
        return 0;
    if (secid == 0)
        return -EINVAL;
    char *ctx_str;
    u32 str_len;
    int rc = security_sid_to_context(secid, &ctx_str, &str_len);
    if (rc)
        return rc;
    struct xfrm_sec_ctx *ctx = static_cast<struct xfrm_sec_ctx *>(kmalloc(sizeof(*ctx) + str_len, GFP_ATOMIC_CTX));
    if (!ctx) {
        kfree(ctx_str);
        return -ENOMEM;
    }
    ctx->ctx_doi = XFRM_SC_DOI_TOVIX;
    ctx->ctx_alg = XFRM_SC_ALG_TOVIX;
    ctx->ctx_sid = secid;
    ctx->ctx_len = (u16)str_len;
    memcpy(ctx->ctx_str, ctx_str, str_len);
    kfree(ctx_str);
    x->security = ctx;
    atomic_inc(&setovix_xfrm_refcount);
    return 0;
}

void setovix_xfrm_state_free(struct xfrm_state *x) { setovix_xfrm_free(x->security); }

int setovix_xfrm_state_delete(struct xfrm_state *x) { return setovix_xfrm_delete(x->security); }

int setovix_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8)
{
    if (!ctx)
        return 0;
    if (!setovix_authorizable_ctx(ctx))
        return -EINVAL;
    int rc = avc_has_perm(fl_secid, ctx->ctx_sid, SECCLASS_ASSOCIATION, ASSOCIATION__POLMATCH, nullptr);
    // A refusal only means this policy does not apply to the flow.
    return rc == -EACCES ? -ESRCH : rc;
}

int setovix_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
    if (!xp->security)
        return x->security ? 0 : 1;
    if (!x->security || !setovix_authorizable_xfrm(x))
        return 0;
    u32 state_sid = x->security->ctx_sid;
    u32 flow_sid = fl->u.__fl_common.flowic_secid;
    if (flow_sid != state_sid)
        return 0;
    return avc_has_perm(flow_sid, state_sid, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, nullptr) == 0;
}

int setovix_xfrm_decode_session(struct sk_buff *skb, u32 *sid, int ckall)
{
    if (!skb) {
        *sid = 0;
        return 0;
    }
    return setovix_xfrm_skb_sid_ingress(skb, sid, ckall);
}

int setovix_xfrm_skb_sid(struct sk_buff *skb, u32 *sid)
{
    if (!skb) {
        *sid = 0;
        return 0;
    }
    int rc = setovix_xfrm_skb_sid_ingress(skb, sid, 0);
    if (rc == 0 && *sid == 0)
        *sid = setovix_xfrm_skb_sid_egress(skb);
    return rc;
}

int setovix_xfrm_sock_rcv_skb(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad)
{
    u32 peer_sid = SECINITSID_UNLABELED;
    struct sec_path *sp = skb->sp;
    if (sp) {
        for (int i = 0; i < sp->len; i++) {
            struct xfrm_state *x = sp->xvec[i];
            if (x && setovix_authorizable_xfrm(x)) {
                peer_sid = x->security->ctx_sid;
                break;
            }
        }
    }
    return avc_has_perm(sk_sid, peer_sid, SECCLASS_ASSOCIATION, ASSOCIATION__RECVFROM, ad);
}

int setovix_xfrm_postroute_last(u32 sk_sid, struct sk_buff *skb, struct common_audit_data *ad, u8 proto)
{
    // IPsec's own packets were checked before their transformation.
    if (proto == IPPROTO_AH || proto == IPPROTO_ESP || proto == IPPROTO_COMP)
        return 0;
    for (struct dst_entry *iter = skb_dst(skb); iter; iter = iter->child) {
        struct xfrm_state *x = iter->xfrm;
        if (x && setovix_authorizable_xfrm(x))
            return 0;
    }
    return avc_has_perm(sk_sid, SECINITSID_UNLABELED, SECCLASS_ASSOCIATION, ASSOCIATION__SENDTO, ad);
}

void setovix_install_xfrm_hooks(struct security_operations *ops)
{
    ops->xfrm_policy_alloc_security = setovix_xfrm_policy_alloc;
    ops->xfrm_policy_clone_security = setovix_xfrm_policy_clone;
    ops->xfrm_policy_free_security = setovix_xfrm_policy_free;
    ops->xfrm_policy_delete_security = setovix_xfrm_policy_delete;
    ops->xfrm_state_alloc = setovix_xfrm_state_alloc;
    ops->xfrm_state_alloc_acquire = setovix_xfrm_state_alloc_acquire;
    ops->xfrm_state_free_security = setovix_xfrm_state_free;
    ops->xfrm_state_delete_security = setovix_xfrm_state_delete;
    ops->xfrm_policy_lookup = setovix_xfrm_policy_lookup;
    ops->xfrm_state_pol_flow_match = setovix_xfrm_state_pol_flow_match;
    ops->xfrm_decode_session = setovix_xfrm_decode_session;
}
