// Queueing disciplines as the device core sees them: the `Qdisc` record, its
// operation tables and the built-in noop and noqueue disciplines.  Only the
// core's side is built: activation, deactivation, grafting, shutdown and
// carrier.  No discipline that queues (pfifo_fast, mq) exists yet, so every
// device with a queue length keeps the noop discipline.
#pragma once

#include <tovix/gen_stats.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>

struct sk_buff_head;
struct qdisc_size_table;
struct module;
struct nlattr;
struct gnet_dump;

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

struct Qdisc;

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

struct tcmsg;
struct tcf_proto;
struct qdisc_walker;

// The class side of a classful discipline.  A class is named by an opaque
// word that `get` hands out (0: no such class) and `put` gives back.
struct Qdisc_class_ops {
    struct netdev_queue *(*select_queue)(struct Qdisc *sch, struct tcmsg *tcm);
    int (*graft)(struct Qdisc *sch, unsigned long cl, struct Qdisc *new_q, struct Qdisc **old);
    struct Qdisc *(*leaf)(struct Qdisc *sch, unsigned long cl);
    void (*qlen_notify)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*get)(struct Qdisc *sch, u32 classid);
    void (*put)(struct Qdisc *sch, unsigned long cl);
    int (*change)(struct Qdisc *sch, u32 classid, u32 parentid, struct nlattr **tca, unsigned long *arg);
    int (*delete_)(struct Qdisc *sch, unsigned long cl);
    void (*walk)(struct Qdisc *sch, struct qdisc_walker *arg);
    struct tcf_proto **(*tcf_chain)(struct Qdisc *sch, unsigned long cl);
    unsigned long (*bind_tcf)(struct Qdisc *sch, unsigned long parent, u32 classid);
    void (*unbind_tcf)(struct Qdisc *sch, unsigned long cl);
    int (*dump)(struct Qdisc *sch, unsigned long cl, struct sk_buff *skb, struct tcmsg *tcm);
    int (*dump_stats)(struct Qdisc *sch, unsigned long cl, struct gnet_dump *d);
};

// A walk over a discipline's classes: `fn` sees every class after the
// first `skip`; a negative answer sets `stop` and ends the walk.
struct qdisc_walker {
    int stop;
    int skip;
    int count;
    int (*fn)(struct Qdisc *sch, unsigned long cl, struct qdisc_walker *arg);
};

// What a queued packet's control block holds for the disciplines.
struct qdisc_skb_cb {
    unsigned int pkt_len;
    u16 slave_dev_queue_mapping;
    u16 _pad;
    unsigned char data[20];
};

// The packet list of a discipline; its lock is the root lock.  Kept local
// so this header does not need the socket buffer header.
struct qdisc_skb_list {
    struct sk_buff *next;
    struct sk_buff *prev;
    u32 qlen;
    spinlock_t lock;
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
    struct qdisc_skb_list q;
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

void dev_init_scheduler(struct net_device *dev);
void dev_activate(struct net_device *dev);
void dev_deactivate(struct net_device *dev);
void dev_deactivate_many(struct list_head *head);
void dev_shutdown(struct net_device *dev);
struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc);
void qdisc_reset(struct Qdisc *qdisc);
void qdisc_destroy(struct Qdisc *qdisc);
void __netdev_watchdog_up(struct net_device *dev);

} // extern "C"

static inline spinlock_t *qdisc_lock(struct Qdisc *q) { return &q->q.lock; }
static inline bool qdisc_is_running(const struct Qdisc *q) { return q->__state & __QDISC___STATE_RUNNING; }
