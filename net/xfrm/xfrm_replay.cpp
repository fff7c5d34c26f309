// Anti-replay for IPsec states: the legacy 32-bit window, the bitmap
// window and the extended-sequence-number window, each as one operations
// table chosen when a state is initialised, and the asynchronous-event
// notifications that tell key managers how far the windows moved.
//
// Every operation runs under the state's lock (the input and output loops
// and the replay timer hold it).  The window arithmetic itself lives in
// xfrm_replay_calc.h; this file adds the packet, the audit record of a
// miss and the notification.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/xfrm_glue.h>
#include <tovix/xfrm_state.h>

#include "xfrm_replay_calc.h"

namespace {

using namespace xfrm_replay_calc;

int replay_fail(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq, miss m)
{
    xfrm_audit_state_replay(x, skb, net_seq);
    return fail(m, &x->stats);
}

void notify_done(struct xfrm_state *x, int event)
{
    struct km_event c = {};
    c.data.aevent = (u32)event;
    c.event = XFRM_MSG_NEWAE;
    c.net = xs_net(x);
    km_state_notify(x, &c);
    if (x->replay_maxage && !mod_timer(&x->rtimer, jiffies + x->replay_maxage))
        x->xflags &= ~XFRM_TIME_DEFER;
}

// Step 1 of every notify: whether an update moved far enough to be told.
// Returns the event to send, or 0 to stay quiet.
int filter_update(struct xfrm_state *x, int event, u32 seq_moved, u32 oseq_moved)
{
    if (event != XFRM_REPLAY_UPDATE)
        return event;
    if (!x->replay_maxdiff || (seq_moved < x->replay_maxdiff && oseq_moved < x->replay_maxdiff)) {
        if (x->xflags & XFRM_TIME_DEFER)
            return XFRM_REPLAY_TIMEOUT;
        return 0;
    }
    return event;
}

void xfrm_replay_notify(struct xfrm_state *x, int event)
{
    event = filter_update(x, event, x->replay.seq - x->preplay.seq, x->replay.oseq - x->preplay.oseq);
    if (!event)
        return;
    if (event == XFRM_REPLAY_TIMEOUT && !memcmp(&x->replay, &x->preplay, sizeof(x->replay))) {
        x->xflags |= XFRM_TIME_DEFER;
        return;
    }
    memcpy(&x->preplay, &x->replay, sizeof(x->replay));
    notify_done(x, event);
}

void xfrm_replay_notify_ext(struct xfrm_state *x, int event)
{
    struct xfrm_replay_state_esn *r = x->replay_esn, *pr = x->preplay_esn;
    if (!r || !pr)
        return;
    event = filter_update(x, event, r->seq - pr->seq, r->oseq - pr->oseq);
    if (!event)
        return;
    if (event == XFRM_REPLAY_TIMEOUT && !memcmp(r, pr, xfrm_replay_state_esn_len(r))) {
        x->xflags |= XFRM_TIME_DEFER;
        return;
    }
    memcpy(pr, r, xfrm_replay_state_esn_len(r));
    notify_done(x, event);
}

void notify_if_on(struct xfrm_state *x)
{
    if (xfrm_aevent_is_on(xs_net(x)))
        x->repl->notify(x, XFRM_REPLAY_UPDATE);
}

// ---- legacy

int xfrm_replay_check(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    miss m = legacy_check(x->replay, x->props.replay_window, ntohl(net_seq));
    return m == miss::none ? 0 : replay_fail(x, skb, net_seq, m);
}

void xfrm_replay_advance(struct xfrm_state *x, __be32 net_seq)
{
    if (!x->props.replay_window)
        return;
    legacy_advance(x->replay, x->props.replay_window, ntohl(net_seq));
    notify_if_on(x);
}

// The next 32-bit output number from `oseq` into the packet, for types
// with replay protection.
int overflow32(struct xfrm_state *x, struct sk_buff *skb, u32 &oseq)
{
    if (!(x->type->flags & XFRM_TYPE_REPLAY_PROT))
        return 0;
    int err = legacy_overflow(oseq);
    XFRM_SKB_CB(skb)->seq.output.low = oseq;
    XFRM_SKB_CB(skb)->seq.output.hi = 0;
    if (err) {
        xfrm_audit_state_replay_overflow(x, skb);
        return err;
    }
    notify_if_on(x);
    return 0;
}

int xfrm_replay_overflow(struct xfrm_state *x, struct sk_buff *skb) { return overflow32(x, skb, x->replay.oseq); }

// ---- bitmap

int xfrm_replay_check_bmp(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    miss m = bmp_check(*x->replay_esn, ntohl(net_seq));
    return m == miss::none ? 0 : replay_fail(x, skb, net_seq, m);
}

void xfrm_replay_advance_bmp(struct xfrm_state *x, __be32 net_seq)
{
    if (!x->replay_esn->replay_window)
        return;
    bmp_advance(*x->replay_esn, ntohl(net_seq));
    notify_if_on(x);
}

int xfrm_replay_overflow_bmp(struct xfrm_state *x, struct sk_buff *skb)
{
    return overflow32(x, skb, x->replay_esn->oseq);
}

// ---- extended sequence numbers

int xfrm_replay_check_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    miss m = esn_check(*x->replay_esn, ntohl(net_seq));
    return m == miss::none ? 0 : replay_fail(x, skb, net_seq, m);
}

int xfrm_replay_recheck_esn(struct xfrm_state *x, struct sk_buff *skb, __be32 net_seq)
{
    if (XFRM_SKB_CB(skb)->seq.input.hi != htonl(esn_seqhi(*x->replay_esn, ntohl(net_seq)))) {
        x->stats.replay_window++;
        return -EINVAL;
    }
    return xfrm_replay_check_esn(x, skb, net_seq);
}

void xfrm_replay_advance_esn(struct xfrm_state *x, __be32 net_seq)
{
    if (!x->replay_esn->replay_window)
        return;
    esn_advance(*x->replay_esn, ntohl(net_seq));
    notify_if_on(x);
}

int xfrm_replay_overflow_esn(struct xfrm_state *x, struct sk_buff *skb)
{
    if (x->type->flags & XFRM_TYPE_REPLAY_PROT) {
        u32 lo, hi;
        int err = esn_overflow(*x->replay_esn, lo, hi);
        XFRM_SKB_CB(skb)->seq.output.low = lo;
        XFRM_SKB_CB(skb)->seq.output.hi = hi;
        if (err) {
            xfrm_audit_state_replay_overflow(x, skb);
            return err;
        }
        notify_if_on(x);
    }
    return 0;
}

constinit const struct xfrm_replay xfrm_replay_legacy = {
    .advance = xfrm_replay_advance,
    .check = xfrm_replay_check,
    .recheck = xfrm_replay_check,
    .notify = xfrm_replay_notify,
    .overflow = xfrm_replay_overflow,
};

constinit const struct xfrm_replay xfrm_replay_bmp = {
    .advance = xfrm_replay_advance_bmp,
    .check = xfrm_replay_check_bmp,
    .recheck = xfrm_replay_check_bmp,
    .notify = xfrm_replay_notify_ext,
    .overflow = xfrm_replay_overflow_bmp,
};

constinit const struct xfrm_replay xfrm_replay_esn = {
    .advance = xfrm_replay_advance_esn,
    .check = xfrm_replay_check_esn,
    .recheck = xfrm_replay_recheck_esn,
    .notify = xfrm_replay_notify_ext,
    .overflow = xfrm_replay_overflow_esn,
};

} // namespace

bool xfrm_aevent_is_on(struct net *net)
{
    rcu_read_lock();
    struct sock *nlsk = rcu_dereference(net->xfrm.nlsk);
    bool on = nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
    rcu_read_unlock();
    return on;
}

__be32 xfrm_replay_seqhi(struct xfrm_state *x, __be32 net_seq)
{
    if (!(x->props.flags & XFRM_STATE_ESN) || !x->replay_esn)
        return 0;
    return htonl(esn_seqhi(*x->replay_esn, ntohl(net_seq)));
}

void xfrm_replay_timer_handler(unsigned long data)
{
    auto *x = (struct xfrm_state *)data;
    spin_lock(&x->lock);
    if (x->km.state == XFRM_STATE_VALID) {
        if (xfrm_aevent_is_on(xs_net(x)))
            x->repl->notify(x, XFRM_REPLAY_TIMEOUT);
        else
            x->xflags |= XFRM_TIME_DEFER;
    }
    spin_unlock(&x->lock);
}

int xfrm_init_replay(struct xfrm_state *x)
{
    struct xfrm_replay_state_esn *r = x->replay_esn;
    if (!r) {
        x->repl = &xfrm_replay_legacy;
        return 0;
    }
    if (r->replay_window > r->bmp_len * 32)
        return -EINVAL;
    if (x->props.flags & XFRM_STATE_ESN) {
        if (r->replay_window == 0)
            return -EINVAL;
        x->repl = &xfrm_replay_esn;
    } else {
        x->repl = &xfrm_replay_bmp;
    }
    return 0;
}

// What key managers, transform types and modes bind to.
EXPORT_SYMBOL(xfrm_init_replay);
EXPORT_SYMBOL(xfrm_replay_seqhi);
