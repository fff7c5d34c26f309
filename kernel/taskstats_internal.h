// The listener lists of the task statistics family, shared with its
// kernel tests: per CPU, the netlink ports that receive the records of
// the tasks exiting there.
#pragma once

#include <tovix/list.h>
#include <tovix/percpu.h>
#include <tovix/rwsem.h>
#include <tovix/types.h>

struct listener {
    struct list_head list;
    u32 pid; // netlink port
    char valid; // 0 once delivery found the port gone
};

// Delivery reads under `sem`; registration and pruning write.
struct listener_list {
    struct rw_semaphore sem;
    struct list_head list;
};

DECLARE_PER_CPU(struct listener_list, listener_array);
