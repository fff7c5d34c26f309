// Queueing disciplines: the `Qdisc` record, its operation tables, the
// built-in noop, noqueue and pfifo_fast disciplines, the run loop that
// drains a discipline into its driver, and the helpers the simple
// disciplines (fifo family, mq, blackhole) share.
#pragma once

#include <tovix/gen_stats.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/sch_generic_calc.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/gen_stats.h>
#include <uapi/tovix/pkt_sched.h>

struct qdisc_size_table;
struct module;
struct nlattr;
struct gnet_dump;
struct tcmsg;
struct qdisc_walker;
struct tcf_proto;

extern "C" {

enum {
    TCQ_F_BUILTIN = 0x1,
    TCQ_F_INGRESS = 0x2,
    TCQ_F_CAN_BYPASS = 0x4,
    TCQ_F_MQROOT = 0x8,
    TCQ_F_ONETXQUEUE = 0x10,
    TCQ_F_WARN_NONWC = 0x10000,
};

enum qdisc_state_t {
    __QDISC_STATE_SCHED = 0,
    __QDISC_STATE_DEACTIVATED = 1,
    __QDISC_STATE_THROTTLED = 2,
};
enum { __QDISC___STATE_RUNNING = 1 };

// Enqueue results; a result of 0x10 or more also says the packet was
// stolen (taken by an action), which the device core masks off.
enum {
    NET_XMIT_SUCCESS = 0,
    NET_XMIT_DROP = 1,
    NET_XMIT_CN = 2,
    NET_XMIT_MASK = 0x0F,
};

// Special parents: TC_H_ROOT and TC_H_INGRESS (uapi/tovix/pkt_sched.h).
static inline u32 tc_h_maj(u32 h) { return h & 0xFFFF0000U; }
static inline u32 tc_h_min(u32 h) { return h & 0x0000FFFFU; }
static inline u32 tc_h_make(u32 maj, u32 min) { return (maj & 0xFFFF0000U) | (min & 0x0000FFFFU); }

struct Qdisc;

struct Qdisc_class_ops {
    struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
    int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old);
    struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
    void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*get)(struct Qdisc *sch, u32 classid);
    void (*put)(struct Qdisc *sch, unsigned long cl);
    int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *arg);
    int (*delete_class)(struct Qdisc *sch, unsigned long cl);
    void (*walk)(struct Qdisc *sch, struct qdisc_walker *arg);
    struct tcf_proto **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
    void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
    int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
    int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};

// A walk over a discipline's classes: `fn` is called for each class past
// the first `skip`; a negative result sets `stop` and ends the walk.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *w);
};

struct Qdisc_ops {
    struct Qdisc_ops *next;
    const struct Qdisc_class_ops *cl_ops;
    char id[16];
    int priv_size;
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    struct sk_buff *(*peek)(struct Qdisc *sch);
    unsigned int (*drop)(struct Qdisc *sch);
    int (*init)(struct Qdisc *sch, struct nlattr *arg);
    void (*reset)(struct Qdisc *sch);
    void (*destroy)(struct Qdisc *sch);
    int (*change)(struct Qdisc *sch, struct nlattr *arg);
    void (*attach)(struct Qdisc *sch);
    int (*dump)(struct Qdisc *sch, struct sk_buff *skb);
    int (*dump_stats)(struct Qdisc *sch, struct gnet_dump *d);
    struct module *owner;
};

// A queued packet's control block, at the start of `cb`.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 _pad;
    unsigned char data[20];
};

struct Qdisc {
    int (*enqueue)(struct sk_buff *skb, struct Qdisc *sch);
    struct sk_buff *(*dequeue)(struct Qdisc *sch);
    unsigned int flags;
    u32 limit;
    const struct Qdisc_ops *ops;
    struct qdisc_size_table *stab;
    struct list_head list;
    u32 handle;
    u32 parent;
    int (*reshape_fail)(struct sk_buff *skb, struct Qdisc *q);
    void *u32_node;
    struct Qdisc *__parent;
    struct netdev_queue *dev_queue;
    struct gnet_stats_rate_est64 rate_est;
    struct Qdisc *next_sched;
    struct sk_buff *gso_skb;
    unsigned long state;
    struct sk_buff_head q; // its lock is the root lock; qlen counts gso_skb too
    struct gnet_stats_basic_packed bstats;
    unsigned int __state;
    struct gnet_stats_queue qstats;
    struct rcu_head callback_head;
    int padded;
    atomic_t refcnt;
    spinlock_t busylock;
};

extern struct Qdisc noop_qdisc;
extern struct Qdisc noqueue_qdisc;
extern struct Qdisc_ops noop_qdisc_ops;
extern struct Qdisc_ops noqueue_qdisc_ops;
extern struct Qdisc_ops pfifo_fast_ops;
extern struct Qdisc_ops pfifo_qdisc_ops;
extern struct Qdisc_ops bfifo_qdisc_ops;
extern struct Qdisc_ops pfifo_head_drop_qdisc_ops;
extern struct Qdisc_ops mq_qdisc_ops;
extern struct Qdisc_ops blackhole_qdisc_ops;

// The ops a queue gets when nothing else was configured: the registry's
// default (pkt_sched.h).
const struct Qdisc_ops *qdisc_default_ops(void);

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops);
struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, u32 parentid);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);

void __qdisc_run(struct Qdisc *q);
int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                    spinlock_t *root_lock);

void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
void __netdev_watchdog_up(struct net_device *dev);
// Whether every transmit queue still has the no-op discipline (a device
// that cannot transmit yet).
bool qdisc_tx_is_noop(const struct net_device *dev);

// The fifo family's helpers for classful parents.
int fifo_set_limit(struct Qdisc *q, unsigned int limit);
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit);

} // extern "C"

static inline spinlock_t *qdisc_lock(struct Qdisc *q) { return &q->q.lock; }
static inline bool qdisc_is_running(const struct Qdisc *q) { return q->__state & __QDISC___STATE_RUNNING; }
static inline struct net_device *qdisc_dev(const struct Qdisc *q) { return q->dev_queue->dev; }
static inline void *qdisc_priv(struct Qdisc *q) { return reinterpret_cast<char *>(q) + sizeof(struct Qdisc); }
static inline u32 qdisc_qlen(const struct Qdisc *q) { return q->q.qlen; }

// Claims the right to run q (its root lock held); false when another CPU
// already runs it.
static inline bool qdisc_run_begin(struct Qdisc *q)
{
    if (qdisc_is_running(q))
        return false;
    q->__state |= __QDISC___STATE_RUNNING;
    return true;
}
static inline void qdisc_run_end(struct Qdisc *q) { q->__state &= ~__QDISC___STATE_RUNNING; }
static inline void qdisc_run(struct Qdisc *q)
{
    if (qdisc_run_begin(q))
        __qdisc_run(q);
}

static inline struct qdisc_skb_cb *qdisc_skb_cb(const struct sk_buff *skb)
{
    static_assert(sizeof(struct qdisc_skb_cb) <= sizeof(skb->cb));
    return reinterpret_cast<struct qdisc_skb_cb *>(const_cast<char *>(skb->cb));
}
static inline unsigned int qdisc_pkt_len(const struct sk_buff *skb) { return qdisc_skb_cb(skb)->pkt_len; }

static inline struct netdev_queue *skb_get_tx_queue(const struct net_device *dev, const struct sk_buff *skb)
{
    return &dev->_tx[skb_get_queue_mapping(skb)];
}

// A segmentation-offload packet counts as its segments.
static inline void bstats_update(struct gnet_stats_basic_packed *b, const struct sk_buff *skb)
{
    b->bytes += qdisc_pkt_len(skb);
    b->packets += skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
}
static inline void qdisc_bstats_update(struct Qdisc *sch, const struct sk_buff *skb) { bstats_update(&sch->bstats, skb); }

// The packet-list helpers of the simple disciplines, all under the root
// lock.
static inline int __qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff_head *list)
{
    __skb_queue_tail(list, skb);
    sch->qstats.backlog += qdisc_pkt_len(skb);
    return NET_XMIT_SUCCESS;
}
static inline int qdisc_enqueue_tail(struct sk_buff *skb, struct Qdisc *sch)
{
    return __qdisc_enqueue_tail(skb, sch, &sch->q);
}
static inline struct sk_buff *__qdisc_dequeue_head(struct Qdisc *sch, struct sk_buff_head *list)
{
    struct sk_buff *skb = __skb_dequeue(list);
    if (skb) {
        sch->qstats.backlog -= qdisc_pkt_len(skb);
        qdisc_bstats_update(sch, skb);
    }
    return skb;
}
static inline struct sk_buff *qdisc_dequeue_head(struct Qdisc *sch) { return __qdisc_dequeue_head(sch, &sch->q); }
static inline struct sk_buff *qdisc_peek_head(struct Qdisc *sch) { return skb_peek(&sch->q); }

static inline unsigned int __qdisc_queue_drop_head(struct Qdisc *sch, struct sk_buff_head *list)
{
    struct sk_buff *skb = __skb_dequeue(list);
    if (!skb)
        return 0;
    unsigned int len = qdisc_pkt_len(skb);
    sch->qstats.backlog -= len;
    kfree_skb(skb);
    return len;
}
static inline unsigned int qdisc_queue_drop_head(struct Qdisc *sch) { return __qdisc_queue_drop_head(sch, &sch->q); }
static inline unsigned int qdisc_queue_drop(struct Qdisc *sch)
{
    struct sk_buff *skb = __skb_dequeue_tail(&sch->q);
    if (!skb)
        return 0;
    unsigned int len = qdisc_pkt_len(skb);
    sch->qstats.backlog -= len;
    kfree_skb(skb);
    return len;
}
static inline void qdisc_reset_queue(struct Qdisc *sch)
{
    __skb_queue_purge(&sch->q);
    sch->qstats.backlog = 0;
}

// A packet over the limit: a parent's hook may take it, else it is dropped.
static inline int qdisc_reshape_fail(struct sk_buff *skb, struct Qdisc *sch)
{
    sch->qstats.drops++;
    if (sch->reshape_fail && sch->reshape_fail(skb, sch) == 0)
        return NET_XMIT_SUCCESS;
    kfree_skb(skb);
    return NET_XMIT_DROP;
}
static inline int qdisc_drop(struct sk_buff *skb, struct Qdisc *sch)
{
    kfree_skb(skb);
    sch->qstats.drops++;
    return NET_XMIT_DROP;
}
