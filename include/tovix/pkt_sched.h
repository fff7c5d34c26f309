// The traffic-control interface of queueing disciplines: the registry of
// discipline kinds, handles and lookups on a device, size and rate tables,
// the class hash of classful disciplines, the discipline watchdog timer,
// classification over filter chains and the default discipline.
//
// Every call that changes a device's disciplines, the registry's default
// or a table's sharing runs under the RTNL unless it says otherwise;
// `qdisc_watchdog_schedule_ns` and `__qdisc_calculate_pkt_len` run on the
// transmit path under the discipline's root lock.
#pragma once

#include <tovix/hrtimer.h>
#include <tovix/list.h>
#include <tovix/pkt_sched_calc.h>
#include <tovix/rcupdate.h>
#include <tovix/sch_generic.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/pkt_sched.h>

// The discipline and classifier registries are chains of operation tables
// under their own locks.  The link that holds the kind `match` accepts,
// or the chain's terminating link when none does.
template <typename T, typename Match> T **kind_chain_find(T **head, T *T::*next, Match match)
{
    T **link = head;
    while (*link && !match(*link))
        link = &((*link)->*next);
    return link;
}

// Takes `ops` off its chain: false when it was not on it.
template <typename T> bool kind_chain_unlink(T **head, T *T::*next, T *ops)
{
    T **link = kind_chain_find(head, next, [ops](T *t) { return t == ops; });
    if (!*link)
        return false;
    *link = ops->*next;
    return true;
}

struct tcf_proto;
struct tcf_result;

// A size table shared by every discipline whose request described the
// same one; freed after a grace period when its last user lets go.
struct qdisc_size_table {
    struct rcu_head rcu;
    struct list_head list;
    struct tc_sizespec szopts;
    int refcnt;
    u16 data[];
};

// A rate table: the transmit time of each size cell, shared likewise.
struct qdisc_rate_table {
    struct tc_ratespec rate;
    u32 data[256];
    struct qdisc_rate_table *next;
    int refcnt;
};

struct Qdisc_class_common {
    u32 classid;
    struct hlist_node hnode;
};

struct Qdisc_class_hash {
    struct hlist_head *hash;
    unsigned int hashsize;
    unsigned int hashmask;
    unsigned int hashelems;
};

struct qdisc_watchdog {
    struct hrtimer timer;
    struct Qdisc *qdisc;
};

extern "C" {

// The discipline kind a device's queues get by default.
extern const struct Qdisc_ops *default_qdisc_ops;

int register_qdisc(struct Qdisc_ops *qops);
int unregister_qdisc(struct Qdisc_ops *qops);

// The discipline of `handle` on the device (root list, then ingress), or
// none; built-in disciplines are never found.
struct Qdisc *qdisc_lookup(struct net_device *dev, u32 handle);
// Joins or leaves the device's list of non-root disciplines.
void qdisc_list_add(struct Qdisc *q);
void qdisc_list_del(struct Qdisc *q);

void qdisc_tree_decrease_qlen(struct Qdisc *sch, unsigned int n);

struct qdisc_size_table *qdisc_get_stab(struct nlattr *opt);
void qdisc_put_stab(struct qdisc_size_table *tab);
void __qdisc_calculate_pkt_len(struct sk_buff *skb, const struct qdisc_size_table *stab);

struct qdisc_rate_table *qdisc_get_rtab(struct tc_ratespec *r, struct nlattr *tab);
void qdisc_put_rtab(struct qdisc_rate_table *tab);

void qdisc_watchdog_init(struct qdisc_watchdog *wd, struct Qdisc *qdisc);
void qdisc_watchdog_schedule_ns(struct qdisc_watchdog *wd, u64 expires);
void qdisc_watchdog_cancel(struct qdisc_watchdog *wd);

int qdisc_class_hash_init(struct Qdisc_class_hash *clhash);
void qdisc_class_hash_grow(struct Qdisc *sch, struct Qdisc_class_hash *clhash);
void qdisc_class_hash_insert(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_remove(struct Qdisc_class_hash *clhash, struct Qdisc_class_common *cl);
void qdisc_class_hash_destroy(struct Qdisc_class_hash *clhash);

int tc_classify(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);
int tc_classify_compat(struct sk_buff *skb, const struct tcf_proto *tp, struct tcf_result *res);

void qdisc_warn_nonwc(const char *txt, struct Qdisc *qdisc);

// The default kind's name, at most len - 1 characters.
void qdisc_get_default(char *name, size_t len);
// 0, -EPERM (no CAP_NET_ADMIN) or -ENOENT (no such kind, even after the
// module request).
int qdisc_set_default(const char *name);

// The traffic-control start-up step: /proc/net/psched, the built-in kinds
// and the request handlers.
int pktsched_init(void);

} // extern "C"

static inline struct Qdisc *qdisc_root_sleeping(const struct Qdisc *q) { return q->dev_queue->qdisc_sleeping; }
static inline spinlock_t *qdisc_root_sleeping_lock(const struct Qdisc *q) { return qdisc_lock(qdisc_root_sleeping(q)); }


static inline void sch_tree_lock(const struct Qdisc *q) { spin_lock_bh(qdisc_root_sleeping_lock(q)); }
static inline void sch_tree_unlock(const struct Qdisc *q) { spin_unlock_bh(qdisc_root_sleeping_lock(q)); }

static inline unsigned int qdisc_class_hash(u32 id, u32 mask)
{
    id ^= id >> 8;
    id ^= id >> 4;
    return id & mask;
}

static inline struct Qdisc_class_common *qdisc_class_find(const struct Qdisc_class_hash *hash, u32 id)
{
    unsigned int h = qdisc_class_hash(id, hash->hashmask);
    for (struct hlist_node *n = hash->hash[h].first; n; n = n->next) {
        struct Qdisc_class_common *cl = container_of(n, struct Qdisc_class_common, hnode);
        if (cl->classid == id)
            return cl;
    }
    return nullptr;
}
