// The IPsec part of a network namespace: the policy database and the state
// database with their hash tables, and the IPsec sysctls.
#pragma once

#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct sock;

struct netns_xfrm {
    // ---- policy database

    // ---- state database: tables and lists change under xfrm_state_lock
    struct list_head state_all;     // states and walk cursors, newest first
    struct hlist_head *state_bydst; // state_hmask + 1 chains each
    struct hlist_head *state_bysrc;
    struct hlist_head *state_byspi;
    unsigned int state_hmask;
    unsigned int state_num;
    struct work_struct state_hash_work;
    struct hlist_head state_gc_list; // dead states waiting for the garbage work
    struct work_struct state_gc_work;
    spinlock_t xfrm_state_lock;
    // The key-manager netlink socket: asynchronous events go out only when
    // it exists and listens on their group.
    struct sock *nlsk;

    // ---- sysctls
    u32 sysctl_aevent_etime;
    u32 sysctl_aevent_rseqth;
    int sysctl_larval_drop;
    u32 sysctl_acq_expires;
};
