// The IPsec part of a network namespace: policy tables and counts, the
// flow cache, the state tables, the per-family bundle route operations and
// the four net.core settings.  Each area adds only its own fields.
#pragma once

#include <tovix/atomic.h>
#include <tovix/flow_cache.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct ctl_table_header;
struct sock;
struct dst_ops;
struct sock;

// One direction's table of exact (host-pair) policies.
struct xfrm_policy_hash {
    struct hlist_head *table;
    unsigned int hmask;
};

struct netns_xfrm {
    // ---- state database: tables and lists change under xfrm_state_lock
    struct list_head state_all;
    struct hlist_head *state_bydst;
    struct hlist_head *state_bysrc;
    struct hlist_head *state_byspi;
    unsigned int state_hmask;
    unsigned int state_num;
    struct work_struct state_hash_work;
    struct hlist_head state_gc_list;
    struct work_struct state_gc_work;
    spinlock_t xfrm_state_lock;
    // The key-manager netlink socket: asynchronous events go out only when
    // it exists and listens on their group (none serves it in the system).
    struct sock *nlsk;

    // ---- policies: six directions (in, out, fwd, then the socket ones)
    struct list_head policy_all;
    struct hlist_head *policy_byidx;
    unsigned int policy_idx_hmask;
    struct hlist_head policy_inexact[6];
    struct xfrm_policy_hash policy_bydst[6];
    unsigned int policy_count[6];
    struct work_struct policy_hash_work;
    rwlock_t xfrm_policy_lock;
    struct mutex xfrm_cfg_mutex;

    // ---- settings under net/core
    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    u32 sysctl_acq_expires;
    struct ctl_table_header *sysctl_hdr;

    // ---- bundle route operations copied from the family's template
    struct dst_ops *xfrm4_dst_ops;
    struct dst_ops *xfrm6_dst_ops;

    // ---- flow cache
    struct flow_cache flow_cache_global;
    atomic_t flow_cache_genid;
    struct list_head flow_cache_gc_list;
    spinlock_t flow_cache_gc_lock;
    struct work_struct flow_cache_gc_work;
    struct work_struct flow_cache_flush_work;
    struct mutex flow_flush_sem;
};
