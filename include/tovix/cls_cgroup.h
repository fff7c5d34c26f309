// Traffic class ids by control group ("net_cls"): a 32-bit id per group,
// copied into the sockets its members create, for packet classifiers.
#pragma once

#include <tovix/cgroup.h>
#include <tovix/types.h>

struct sock;

struct cgroup_cls_state {
    struct cgroup_subsys_state css;
    u32 classid;
};

extern "C" {
// `task`'s net_cls state; the caller holds RCU.
struct cgroup_cls_state *task_cls_state(struct task_struct *task);
// Gives `sk` the current task's class id (nothing in interrupt context).
void sock_update_classid(struct sock *sk);
}

// A move's re-tagging: every socket open in each task of `tset` gets
// `value` in its `field` (a class id or a priority index), under the
// task's lock.
void cgroup_tag_sockets(struct cgroup_taskset *tset, u32 sock::*field, u32 value);
