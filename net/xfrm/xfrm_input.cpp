// IPsec input: a received packet is stripped of its transforms one state
// at a time, each state recorded in the packet's security path, until a
// tunnel mode hands the inner packet back to the receive path or the last
// transport-mode header is gone and the family finishes it.  A transform
// that completes later re-enters through xfrm_input_resume.
//
// Runs in soft-interrupt context or in the transform's completion.  A
// state's lock is held only around its checks and counters, never across
// the transform.  The packet is always consumed.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/xfrm.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>


namespace {

DEFINE_SPINLOCK(xfrm_input_afinfo_lock);
struct xfrm_input_afinfo *input_afinfo_slots[NPROTO_XFRM];

// Tunnel modes record on which tunnel device the packet came in.
bool came_through_tunnel(struct sk_buff *skb, unsigned int family)
{
    if (family == AF_INET)
        return XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 != nullptr;
    if (family == AF_INET6)
        return XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 != nullptr;
    return false;
}

bool tunnel_mode(const struct xfrm_state *x) { return x->outer_mode->flags & XFRM_MODE_FLAG_TUNNEL; }

// For a state that carries either inner family: its own family's mode for
// the same-family inner header, else the other family's.
struct xfrm_mode *inner_mode_for(struct xfrm_state *x, int ipproto)
{
    if ((ipproto == IPPROTO_IPIP && x->props.family == AF_INET) ||
        (ipproto == IPPROTO_IPV6 && x->props.family == AF_INET6))
        return x->inner_mode;
    return x->inner_mode_iaf;
}

// A private security path: clones share theirs.
bool own_secpath(struct sk_buff *skb)
{
    if (skb->sp && atomic_read(&skb->sp->refcnt) == 1)
        return true;
    struct sec_path *sp = secpath_dup(skb->sp);
    if (!sp)
        return false;
    if (skb->sp)
        secpath_put(skb->sp);
    skb->sp = sp;
    return true;
}

} // namespace

int xfrm_input_register_afinfo(struct xfrm_input_afinfo *afinfo)
{
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= (unsigned int)NPROTO_XFRM)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_input_afinfo_lock);
    if (input_afinfo_slots[afinfo->family])
        err = -ENOBUFS;
    else
        rcu_assign_pointer(input_afinfo_slots[afinfo->family], afinfo);
    spin_unlock_bh(&xfrm_input_afinfo_lock);
    return err;
}

int xfrm_input_unregister_afinfo(struct xfrm_input_afinfo *afinfo)
{
    if (!afinfo)
        return -EINVAL;
    if (afinfo->family >= (unsigned int)NPROTO_XFRM)
        return -EAFNOSUPPORT;
    int err = 0;
    spin_lock_bh(&xfrm_input_afinfo_lock);
    struct xfrm_input_afinfo *cur = input_afinfo_slots[afinfo->family];
    if (cur) {
        if (cur != afinfo)
            err = -EINVAL;
        else
            RCU_INIT_POINTER(input_afinfo_slots[afinfo->family], nullptr);
    }
    spin_unlock_bh(&xfrm_input_afinfo_lock);
    synchronize_rcu();
    return err;
}

int xfrm_rcv_cb(struct sk_buff *skb, unsigned int family, u8 protocol, int err)
{
    if (family >= (unsigned int)NPROTO_XFRM)
        return -EAFNOSUPPORT;
    rcu_read_lock();
    struct xfrm_input_afinfo *afinfo = rcu_dereference(input_afinfo_slots[family]);
    int ret = afinfo ? afinfo->callback(skb, protocol, err) : -EAFNOSUPPORT;
    rcu_read_unlock();
    return ret;
}

int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
    unsigned int hlen, spi_off, seq_off;
    switch (nexthdr) {
    case 51: // AH
        hlen = 12;
        spi_off = 4;
        seq_off = 8;
        break;
    case 50: // ESP
        hlen = 8;
        spi_off = 0;
        seq_off = 4;
        break;
    case 108: // IPcomp: the 16-bit CPI stands for the SPI
        if (!pskb_may_pull(skb, 4))
            return -EINVAL;
        *spi = htonl(ntohs(*(const __be16 *)(skb_transport_header(skb) + 2)));
        *seq = 0;
        return 0;
    default:
        return 1;
    }
    if (!pskb_may_pull(skb, hlen))
        return -EINVAL;
    *spi = *(const __be32 *)(skb_transport_header(skb) + spi_off);
    *seq = *(const __be32 *)(skb_transport_header(skb) + seq_off);
    return 0;
}

int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
    int err = x->outer_mode->afinfo->extract_input(x, skb);
    if (err)
        return err;
    struct xfrm_mode *inner = x->inner_mode;
    if (x->sel.family == 0) {
        inner = inner_mode_for(x, XFRM_MODE_SKB_CB(skb)->protocol);
        if (!inner)
            return -EAFNOSUPPORT;
    }
    skb->protocol = inner->afinfo->eth_proto;
    return inner->input2(x, skb);
}

int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
    struct net *net = dev_net(skb->dev);
    struct xfrm_state *x = nullptr;
    struct xfrm_mode *inner = nullptr;
    const xfrm_address_t *daddr = nullptr;
    __be32 seq = 0;
    unsigned int family;
    bool decaps = false;
    bool async = false;
    int err = 0;

    if (encap_type < 0) {
        async = true;
        x = skb->sp->xvec[skb->sp->len - 1];
        seq = XFRM_SKB_CB(skb)->seq.input.low;
        family = x->outer_mode->afinfo->family;
        goto resume;
    }

    daddr = (const xfrm_address_t *)(skb_network_header(skb) + XFRM_SPI_SKB_CB(skb)->daddroff);
    family = XFRM_SPI_SKB_CB(skb)->family;
    if (!own_secpath(skb))
        goto drop;
    if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq) != 0)
        goto drop;

    do {
        if (skb->sp->len == XFRM_MAX_DEPTH)
            goto drop;
        x = xfrm_state_lookup(net, skb->mark, daddr, spi, (u8)nexthdr, (unsigned short)family);
        if (!x) {
            xfrm_audit_state_notfound(skb, (u16)family, spi, seq);
            goto drop;
        }
        skb->sp->xvec[skb->sp->len++] = x;

        if (came_through_tunnel(skb, family) && !tunnel_mode(x))
            goto drop;

        spin_lock(&x->lock);
        if (x->km.state != XFRM_STATE_VALID)
            goto drop_unlock;
        if ((x->encap ? x->encap->encap_type : 0) != encap_type)
            goto drop_unlock;
        if (x->repl->check(x, skb, seq))
            goto drop_unlock;
        if (xfrm_state_check_expire(x))
            goto drop_unlock;
        spin_unlock(&x->lock);

        XFRM_SKB_CB(skb)->seq.input.low = seq;
        XFRM_SKB_CB(skb)->seq.input.hi = xfrm_replay_seqhi(x, seq);
        skb_dst_force(skb);

        nexthdr = x->type->input(x, skb);
        if (nexthdr == -EINPROGRESS)
            return 0;
    resume:
        spin_lock(&x->lock);
        if (nexthdr <= 0) {
            if (nexthdr == -EBADMSG) {
                xfrm_audit_state_icvfail(x, skb, x->type->proto);
                x->stats.integrity_failed++;
            }
            goto drop_unlock;
        }
        encap_type = 0;
        if (async && x->repl->recheck(x, skb, seq))
            goto drop_unlock;
        x->repl->advance(x, seq);
        x->curlft.bytes += skb->len;
        x->curlft.packets++;
        spin_unlock(&x->lock);

        XFRM_MODE_SKB_CB(skb)->protocol = (u8)nexthdr;
        inner = x->inner_mode;
        if (x->sel.family == 0) {
            inner = inner_mode_for(x, XFRM_MODE_SKB_CB(skb)->protocol);
            if (!inner)
                goto drop;
        }
        if (inner->input(x, skb))
            goto drop;
        if (tunnel_mode(x)) {
            decaps = true;
            break;
        }
        family = x->outer_mode->afinfo->family;
        daddr = &x->id.daddr;
        err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
        if (err < 0)
            goto drop;
    } while (!err);

    if (xfrm_rcv_cb(skb, family, x->type->proto, 0))
        goto drop;
    zk_reset(skb);
    if (decaps) {
        skb_dst_drop(skb);
        netif_rx(skb);
        return 0;
    }
    return inner->afinfo->transport_finish(skb, async);

drop_unlock:
    spin_unlock(&x->lock);
drop:
    xfrm_rcv_cb(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
    kfree_skb(skb);
    return 0;
}

int xfrm_input_resume(struct sk_buff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }

// What key managers, transform types and modes bind to.
EXPORT_SYMBOL(xfrm_input);
EXPORT_SYMBOL(xfrm_input_resume);
EXPORT_SYMBOL(xfrm_parse_spi);
EXPORT_SYMBOL(xfrm_prepare_input);
EXPORT_SYMBOL(xfrm_rcv_cb);
EXPORT_SYMBOL(xfrm_input_register_afinfo);
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);
