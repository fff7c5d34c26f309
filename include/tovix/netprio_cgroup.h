// Network priorities by control group ("net_prio"): each socket carries
// the index of its creator's group (the group's cgroup id), and each
// device a map from group index to the priority its frames get when the
// sender left the priority at 0.  Maps change under the routing netlink
// lock and are read under RCU.
#pragma once

#include <tovix/rcupdate.h>
#include <tovix/types.h>

struct net_device;
struct sock;
struct task_struct;

struct netprio_map {
    struct callback_head rcu;
    u32 priomap_len;
    u32 priomap[];
};

extern "C" {
// The net_prio index of `task`'s group; the caller holds RCU.
u32 task_netprioidx(struct task_struct *task);
// Tags `sk` with the current task's index (nothing in interrupt context).
void sock_update_netprio(struct sock *sk);
// The priority that `dev` gives frames of sockets with index `prioidx`: 0
// without a map or beyond its end.
u32 netprio_map_lookup(const struct net_device *dev, u32 prioidx);
}
