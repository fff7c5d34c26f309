// "mq": the root of a device with several transmit queues.  It queues
// nothing itself: each transmit queue gets a child discipline of its own,
// so CPUs sending on different queues never share a root lock.  Class k is
// transmit queue k - 1.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gen_stats.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// The children between init and attach; none afterwards, when the queues
// hold them.
struct mq_sched {
    struct Qdisc **qdiscs;
};

struct mq_sched *mq_priv(struct Qdisc *sch) { return static_cast<struct mq_sched *>(qdisc_priv(sch)); }

// A child joins the qdisc list of the device's root, where lookups by
// handle and dumps find it.
void mq_child_list_add(struct Qdisc *q)
{
    if (q->parent != TC_H_ROOT && !(q->flags & TCQ_F_INGRESS)) {
        struct Qdisc *root = qdisc_dev(q)->qdisc;
        WARN_ON_ONCE(root == &noop_qdisc);
        list_add_tail(&q->list, &root->list);
    }
}

void mq_destroy(struct Qdisc *sch)
{
    struct mq_sched *priv = mq_priv(sch);
    if (!priv->qdiscs)
        return;
    struct net_device *dev = qdisc_dev(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues && priv->qdiscs[ntx]; ntx++)
        qdisc_destroy(priv->qdiscs[ntx]);
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

int mq_init(struct Qdisc *sch, struct nlattr *)
{
    struct net_device *dev = qdisc_dev(sch);
    struct mq_sched *priv = mq_priv(sch);
    if (sch->parent != TC_H_ROOT || dev->num_tx_queues <= 1)
        return -EOPNOTSUPP;
    priv->qdiscs = (struct Qdisc **)kzalloc(dev->num_tx_queues * sizeof(priv->qdiscs[0]), GFP_KERNEL_CTX);
    if (!priv->qdiscs)
        return -ENOMEM;
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = qdisc_create_dflt(netdev_get_tx_queue(dev, ntx), qdisc_default_ops(),
                                                tc_h_make(tc_h_maj(sch->handle), ntx + 1));
        if (!qdisc) {
            mq_destroy(sch);
            return -ENOMEM;
        }
        priv->qdiscs[ntx] = qdisc;
        qdisc->flags |= TCQ_F_ONETXQUEUE;
    }
    sch->flags |= TCQ_F_MQROOT;
    return 0;
}

void mq_attach(struct Qdisc *sch)
{
    struct net_device *dev = qdisc_dev(sch);
    struct mq_sched *priv = mq_priv(sch);
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = priv->qdiscs[ntx];
        struct Qdisc *old = dev_graft_qdisc(qdisc->dev_queue, qdisc);
        if (old)
            qdisc_destroy(old);
        if (ntx < dev->real_num_tx_queues)
            mq_child_list_add(qdisc);
    }
    kfree(priv->qdiscs);
    priv->qdiscs = nullptr;
}

// mq's own figures are the sum of its children's.
int mq_dump(struct Qdisc *sch, struct sk_buff *)
{
    struct net_device *dev = qdisc_dev(sch);
    sch->q.qlen = 0;
    memset(&sch->bstats, 0, sizeof(sch->bstats));
    memset(&sch->qstats, 0, sizeof(sch->qstats));
    for (unsigned int ntx = 0; ntx < dev->num_tx_queues; ntx++) {
        struct Qdisc *qdisc = netdev_get_tx_queue(dev, ntx)->qdisc_sleeping;
        spin_lock_bh(qdisc_lock(qdisc));
        sch->q.qlen += qdisc->q.qlen;
        sch->bstats.bytes += qdisc->bstats.bytes;
        sch->bstats.packets += qdisc->bstats.packets;
        sch->qstats.qlen += qdisc->qstats.qlen;
        sch->qstats.backlog += qdisc->qstats.backlog;
        sch->qstats.drops += qdisc->qstats.drops;
        sch->qstats.requeues += qdisc->qstats.requeues;
        sch->qstats.overlimits += qdisc->qstats.overlimits;
        spin_unlock_bh(qdisc_lock(qdisc));
    }
    return 0;
}

struct netdev_queue *mq_queue_get(struct Qdisc *sch, unsigned long cl)
{
    struct net_device *dev = qdisc_dev(sch);
    unsigned long ntx = cl - 1;
    if (ntx >= dev->num_tx_queues)
        return nullptr;
    return netdev_get_tx_queue(dev, (unsigned int)ntx);
}

struct netdev_queue *mq_select_queue(struct Qdisc *sch, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, tc_h_min(tcm->tcm_parent));
    return dev_queue ? dev_queue : netdev_get_tx_queue(qdisc_dev(sch), 0);
}

// The device stops sending while the queue's child changes.
int mq_graft(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    struct net_device *dev = qdisc_dev(sch);
    if (dev->flags & IFF_UP)
        dev_deactivate(dev);
    *old = dev_graft_qdisc(dev_queue, new_q);
    if (new_q)
        new_q->flags |= TCQ_F_ONETXQUEUE;
    if (dev->flags & IFF_UP)
        dev_activate(dev);
    return 0;
}

struct Qdisc *mq_leaf(struct Qdisc *sch, unsigned long cl) { return mq_queue_get(sch, cl)->qdisc_sleeping; }

unsigned long mq_get(struct Qdisc *sch, u32 classid)
{
    unsigned long ntx = tc_h_min(classid);
    return mq_queue_get(sch, ntx) ? ntx : 0;
}

void mq_put(struct Qdisc *, unsigned long) {}

int mq_dump_class(struct Qdisc *sch, unsigned long cl, struct sk_buff *, struct tcmsg *tcm)
{
    struct netdev_queue *dev_queue = mq_queue_get(sch, cl);
    tcm->tcm_parent = TC_H_ROOT;
    tcm->tcm_handle |= tc_h_min((u32)cl);
    tcm->tcm_info = dev_queue->qdisc_sleeping->handle;
    return 0;
}

int mq_dump_class_stats(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d)
{
    struct Qdisc *child = mq_queue_get(sch, cl)->qdisc_sleeping;
    child->qstats.qlen = child->q.qlen;
    if (gnet_stats_copy_basic(d, &child->bstats) < 0 || gnet_stats_copy_queue(d, &child->qstats) < 0)
        return -1;
    return 0;
}

void mq_walk(struct Qdisc *sch, struct qdisc_walker *arg)
{
    struct net_device *dev = qdisc_dev(sch);
    if (arg->stop)
        return;
    arg->count = arg->skip;
    for (unsigned int ntx = (unsigned int)arg->skip; ntx < dev->num_tx_queues; ntx++) {
        if (arg->fn(sch, ntx + 1, arg) < 0) {
            arg->stop = 1;
            break;
        }
        arg->count++;
    }
}

const struct Qdisc_class_ops mq_class_ops = {
    .select_queue = mq_select_queue,
    .graft = mq_graft,
    .leaf = mq_leaf,
    .get = mq_get,
    .put = mq_put,
    .walk = mq_walk,
    .dump = mq_dump_class,
    .dump_stats = mq_dump_class_stats,
};

} // namespace

extern "C" {

struct Qdisc_ops mq_qdisc_ops = {
    .cl_ops = &mq_class_ops,
    .id = "mq",
    .priv_size = sizeof(struct mq_sched),
    .init = mq_init,
    .destroy = mq_destroy,
    .attach = mq_attach,
    .dump = mq_dump,
};

} // extern "C"
