// The packet-hook framework's part of a network namespace: its
// /proc/net/zarkle directory, the logger bound per family (RCU) and the
// logger sysctl table.
#pragma once

#include <uapi/tovix/zarkle.h>

struct proc_dir_entry;
struct ctl_table_header;
struct zk_logger;

struct netns_zk {
    struct proc_dir_entry *proc_zarkle;
    const struct zk_logger *zk_loggers[ZKPROTO_NUMPROTO];
    struct ctl_table_header *zk_log_dir_header;
};
