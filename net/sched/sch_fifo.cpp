// The fifo disciplines: "pfifo" counts packets, "bfifo" bytes, and
// "pfifo_head_drop" counts packets but makes room by dropping the oldest.
// All keep their packets on the discipline's own list and their limit in
// the record's `limit`.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/nlattr.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int TCA_OPTIONS_ATTR = 2;
// The type fifo_set_limit gives its home-made option attribute; `change`
// only reads the payload.
constexpr u16 FIFO_LIMIT_ATTR_TYPE = 36;

// The bytes one full-size frame occupies on the wire as the fifo counts it.
unsigned int psched_mtu(const struct net_device *dev) { return dev->mtu + dev->hard_header_len; }

int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (likely(sch->qstats.backlog + qdisc_pkt_len(skb) <= sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_reshape_fail(skb, sch);
}

int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (likely(skb_queue_len(&sch->q) < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    return qdisc_reshape_fail(skb, sch);
}

// Full: the oldest packet makes way.  The count stays the same, so a
// parent has no length change to hear of.
int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (likely(skb_queue_len(&sch->q) < sch->limit))
        return qdisc_enqueue_tail(skb, sch);
    __qdisc_queue_drop_head(sch, &sch->q);
    sch->qstats.drops++;
    qdisc_enqueue_tail(skb, sch);
    return NET_XMIT_CN;
}

int fifo_init(struct Qdisc *sch, struct nlattr *opt)
{
    bool is_bfifo = sch->ops == &bfifo_qdisc_ops;
    if (!opt) {
        u32 limit = (u32)qdisc_dev(sch)->tx_queue_len ? (u32)qdisc_dev(sch)->tx_queue_len : 1;
        if (is_bfifo)
            limit *= psched_mtu(qdisc_dev(sch));
        sch->limit = limit;
    } else {
        if (nla_len(opt) < (int)sizeof(struct tc_fifo_qopt))
            return -EINVAL;
        struct tc_fifo_qopt ctl;
        memcpy(&ctl, nla_data(opt), sizeof(ctl));
        sch->limit = ctl.limit;
    }
    bool bypass = is_bfifo ? sch->limit >= psched_mtu(qdisc_dev(sch)) : sch->limit >= 1;
    if (bypass)
        sch->flags |= TCQ_F_CAN_BYPASS;
    else
        sch->flags &= ~TCQ_F_CAN_BYPASS;
    return 0;
}

int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
    struct tc_fifo_qopt opt = {.limit = sch->limit};
    if (nla_put(skb, TCA_OPTIONS_ATTR, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

// The three kinds differ only in how a packet gets in and which one a
// parent's drop takes.
constexpr struct Qdisc_ops fifo_ops(const char *id, int (*enqueue)(struct sk_buff *, struct Qdisc *),
                                    unsigned int (*drop)(struct Qdisc *))
{
    struct Qdisc_ops ops = {
        .priv_size = 0,
        .enqueue = enqueue,
        .dequeue = qdisc_dequeue_head,
        .peek = qdisc_peek_head,
        .drop = drop,
        .init = fifo_init,
        .reset = qdisc_reset_queue,
        .change = fifo_init,
        .dump = fifo_dump,
    };
    for (size_t i = 0; id[i] && i < sizeof(ops.id) - 1; i++)
        ops.id[i] = id[i];
    return ops;
}

} // namespace

extern "C" {

constinit struct Qdisc_ops pfifo_qdisc_ops = fifo_ops("pfifo", pfifo_enqueue, qdisc_queue_drop);
constinit struct Qdisc_ops bfifo_qdisc_ops = fifo_ops("bfifo", bfifo_enqueue, qdisc_queue_drop);
constinit struct Qdisc_ops pfifo_head_drop_qdisc_ops =
    fifo_ops("pfifo_head_drop", pfifo_tail_enqueue, qdisc_queue_drop_head);

// Sets the limit of a fifo child through its own `change`; any other
// discipline is left alone.  The name test lets pfifo_fast through, which
// has no `change` and no limit of its own to set.
int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
    if (strncmp(q->ops->id + 1, "fifo", 4) != 0 || !q->ops->change)
        return 0;
    constexpr unsigned int len = NLA_HDRLEN + sizeof(struct tc_fifo_qopt);
    struct nlattr *nla = (struct nlattr *)kmalloc(len, GFP_KERNEL_CTX);
    if (!nla)
        return -ENOMEM;
    nla->nla_type = FIFO_LIMIT_ATTR_TYPE;
    nla->nla_len = (u16)len;
    struct tc_fifo_qopt opt = {.limit = limit};
    memcpy(nla_data(nla), &opt, sizeof(opt));
    int ret = q->ops->change(q, nla);
    kfree(nla);
    return ret;
}

struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit)
{
    struct Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, tc_h_make(sch->handle, 1));
    if (!q)
        return (struct Qdisc *)ERR_PTR(-ENOMEM);
    int err = fifo_set_limit(q, limit);
    if (err < 0) {
        qdisc_destroy(q);
        return (struct Qdisc *)ERR_PTR(err);
    }
    return q;
}

} // extern "C"
