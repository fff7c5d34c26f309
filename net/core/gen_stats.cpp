// Writing an object's statistics into a netlink message: a nest of typed
// records and, for older readers, the flat tc_stats record and a flat
// copy of the application statistics after it.  The object's statistics
// lock is held (bottom halves off) from the start of the dump to its end
// or to the first append that does not fit.
#include <tovix/gen_stats.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

namespace {

// Appends one attribute; on a full message releases the dump's lock and
// answers -1.
int gnet_stats_copy(struct gnet_dump *d, int type, const void *buf, int size)
{
    struct sk_buff *skb = d->skb;
    int total = NLA_ALIGN(NLA_HDRLEN + size);
    if (skb_tailroom(skb) < total) {
        if (d->lock)
            spin_unlock_bh(d->lock);
        d->lock = nullptr;
        return -1;
    }
    struct nlattr *nla = (struct nlattr *)skb_put(skb, total);
    nla->nla_type = (u16)type;
    nla->nla_len = (u16)(NLA_HDRLEN + size);
    if (size)
        memcpy((u8 *)nla + NLA_HDRLEN, buf, size);
    memset((u8 *)nla + NLA_HDRLEN + size, 0, total - NLA_HDRLEN - size);
    return 0;
}

} // namespace

extern "C" {

int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
                                 spinlock_t *lock, struct gnet_dump *d)
{
    memset(d, 0, sizeof(*d));
    spin_lock_bh(lock);
    d->lock = lock;
    if (type)
        d->tail = (struct nlattr *)skb_tail_pointer(skb);
    d->skb = skb;
    d->compat_tc_stats = tc_stats_type;
    d->compat_xstats = xstats_type;
    if (d->tail)
        return gnet_stats_copy(d, type, nullptr, 0);
    return 0;
}

int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d)
{
    return gnet_stats_start_copy_compat(skb, type, 0, 0, lock, d);
}

int gnet_stats_copy_basic(struct gnet_dump *d, struct gnet_stats_basic_packed *b)
{
    if (d->compat_tc_stats) {
        d->tc_stats.bytes = b->bytes;
        d->tc_stats.packets = b->packets;
    }
    if (d->tail) {
        struct gnet_stats_basic sb;
        memset(&sb, 0, sizeof(sb));
        sb.bytes = b->bytes;
        sb.packets = b->packets;
        return gnet_stats_copy(d, TCA_STATS_BASIC, &sb, sizeof(sb));
    }
    return 0;
}

int gnet_stats_copy_rate_est(struct gnet_dump *d, const struct gnet_stats_basic_packed *b,
                             struct gnet_stats_rate_est64 *r)
{
    if (b && !gen_estimator_active(b, r))
        return 0;
    struct gnet_stats_rate_est est;
    est.bps = r->bps > 0xffffffffULL ? 0xffffffffu : (u32)r->bps;
    est.pps = (u32)r->pps;
    if (d->compat_tc_stats) {
        d->tc_stats.bps = est.bps;
        d->tc_stats.pps = est.pps;
    }
    if (d->tail) {
        int res = gnet_stats_copy(d, TCA_STATS_RATE_EST, &est, sizeof(est));
        // Readers of the 32-bit record see it saturated; the full value
        // follows only when it did not fit.
        if (res < 0 || est.bps == r->bps)
            return res;
        return gnet_stats_copy(d, TCA_STATS_RATE_EST64, r, sizeof(*r));
    }
    return 0;
}

int gnet_stats_copy_queue(struct gnet_dump *d, struct gnet_stats_queue *q)
{
    if (d->compat_tc_stats) {
        d->tc_stats.drops = q->drops;
        d->tc_stats.qlen = q->qlen;
        d->tc_stats.backlog = q->backlog;
        d->tc_stats.overlimits = q->overlimits;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_QUEUE, q, sizeof(*q));
    return 0;
}

int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len)
{
    if (d->compat_xstats) {
        d->xstats = st;
        d->xstats_len = len;
    }
    if (d->tail)
        return gnet_stats_copy(d, TCA_STATS_APP, st, len);
    return 0;
}

int gnet_stats_finish_copy(struct gnet_dump *d)
{
    if (d->tail)
        d->tail->nla_len = (u16)(skb_tail_pointer(d->skb) - (unsigned char *)d->tail);
    if (d->compat_tc_stats)
        if (gnet_stats_copy(d, d->compat_tc_stats, &d->tc_stats, sizeof(d->tc_stats)) < 0)
            return -1;
    if (d->compat_xstats && d->xstats)
        if (gnet_stats_copy(d, d->compat_xstats, d->xstats, d->xstats_len) < 0)
            return -1;
    spin_unlock_bh(d->lock);
    d->lock = nullptr;
    return 0;
}

} // extern "C"
