// IPsec output: a packet routed through a bundle gets each entry's
// transform in turn, walking down the chain of route entries until the
// plain route sends it.  Consecutive transport-mode layers run in one
// pass; before each tunnel layer's outer packet leaves, it goes through the
// family's local-output and post-routing hooks.  A transform that
// completes later re-enters through xfrm_output_resume.
//
// Runs in the sender's context or in soft-interrupt context.  A state's
// lock covers its validity, lifetime and sequence step, never the
// transform.  The packet is always consumed.
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/xfrm.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>


namespace {

bool tunnel_mode(const struct xfrm_state *x) { return x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL; }

// Room for the entry's header and the device's link layer in front, and
// for the device's tail needs behind.
int check_space(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net_device *dev = dst->dev;
    int reserved = ((dev->hard_header_len + dev->needed_headroom) & ~15) + 16;
    int nhead = dst->header_len + reserved - (int)skb_headroom(skb);
    int ntail = dev->needed_tailroom - skb_tailroom(skb);
    if (nhead <= 0) {
        if (ntail <= 0)
            return 0;
        nhead = 0;
    } else if (ntail < 0) {
        ntail = 0;
    }
    return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC_CTX);
}

// One pass: every transport layer up to and including the next tunnel
// layer.  0 with the packet on the next route; otherwise the packet is
// gone (-EINPROGRESS: the transform has it).
int output_one(struct sk_buff *skb, int err)
{
    struct dst_entry *dst = skb_dst(skb);
    struct xfrm_state *x = dst->xfrm;

    if (err <= 0)
        goto resume;
    do {
        err = check_space(skb);
        if (err)
            goto error_nolock;
        err = x->outer_mode->output(x, skb);
        if (err)
            goto error_nolock;

        spin_lock_bh(&x->lock);
        if (x->km.state != XFRM_STATE_VALID) {
            err = -EINVAL;
            goto error;
        }
        err = xfrm_state_check_expire(x);
        if (err)
            goto error;
        err = x->repl->overflow(x, skb);
        if (err)
            goto error;
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock_bh(&x->lock);

        skb_dst_force(skb);
        err = x->type->output(x, skb);
        if (err == -EINPROGRESS)
            return err;
    resume:
        if (err)
            goto error_nolock;
        dst = skb_dst(skb)->child ? dst_clone(skb_dst(skb)->child) : nullptr;
        skb_dst_drop(skb);
        if (!dst) {
            err = -EHOSTUNREACH;
            goto error_nolock;
        }
        skb_dst_set(skb, dst);
        x = dst->xfrm;
    } while (x && !tunnel_mode(x));
    return 0;

error:
    spin_unlock_bh(&x->lock);
error_nolock:
    kfree_skb(skb);
    return err;
}

int xfrm_output2(struct sk_buff *skb) { return xfrm_output_resume(skb, 1); }

int post_routing(struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (dst->ops->family == AF_INET6)
        return zk_hook(ZKPROTO_IPV6, ZK_INET_POST_ROUTING, skb, nullptr, dst->dev, xfrm_output2);
    return zk_hook(ZKPROTO_IPV4, ZK_INET_POST_ROUTING, skb, nullptr, dst->dev, xfrm_output2);
}

int output_gso(struct sk_buff *skb)
{
    struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
    kfree_skb(skb);
    if (IS_ERR(segs))
        return (int)PTR_ERR(segs);
    // Nothing to send is not success: the sender would never learn.
    if (!segs)
        return -EINVAL;
    do {
        struct sk_buff *next = segs->next;
        segs->next = nullptr;
        int err = xfrm_output2(segs);
        if (err) {
            kfree_skb_list(next);
            return err;
        }
        segs = next;
    } while (segs);
    return 0;
}

struct xfrm_mode *inner_mode_for_route(struct xfrm_state *x, struct sk_buff *skb)
{
    if (x->sel.family != 0)
        return x->inner_mode;
    int ipproto = skb_dst(skb)->ops->family == AF_INET ? IPPROTO_IPIP : IPPROTO_IPV6;
    if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
        (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

} // namespace

int xfrm_output_resume(struct sk_buff *skb, int err)
{
    while ((err = output_one(skb, err)) == 0) {
        zk_reset(skb);
        err = skb_dst(skb)->ops->local_out(skb);
        if (err != 1)
            return err;
        if (!skb_dst(skb)->xfrm)
            return dst_output(skb);
        err = post_routing(skb);
        if (err != 1)
            return err;
    }
    return err == -EINPROGRESS ? 0 : err;
}

int xfrm_output(struct sk_buff *skb)
{
    if (skb_is_gso(skb))
        return output_gso(skb);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        int err = skb_checksum_help(skb);
        if (err) {
            kfree_skb(skb);
            return err;
        }
    }
    return xfrm_output2(skb);
}

int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
    struct xfrm_mode *inner = inner_mode_for_route(x, skb);
    if (!inner)
        return -EAFNOSUPPORT;
    return inner->afinfo->extract_output(x, skb);
}

void xfrm_local_error(struct sk_buff *skb, int mtu)
{
    unsigned int family;
    if (skb->protocol == htons(ETH_P_IP))
        family = AF_INET;
    else if (skb->protocol == htons(ETH_P_IPV6))
        family = AF_INET6;
    else
        return;
    struct xfrm_state_afinfo *afinfo = xfrm_state_get_afinfo(family);
    if (!afinfo)
        return;
    afinfo->local_error(skb, (u32)mtu);
    xfrm_state_put_afinfo(afinfo);
}

// What key managers, transform types and modes bind to.
EXPORT_SYMBOL(xfrm_output);
EXPORT_SYMBOL(xfrm_output_resume);
EXPORT_SYMBOL(xfrm_inner_extract_output);
EXPORT_SYMBOL(xfrm_local_error);
