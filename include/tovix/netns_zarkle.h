// The packet-hook framework's part of a network namespace: its
// /proc/net/zarkle directory, the logger bound per family (RCU) and the
// logger sysctl table.
#pragma once

struct proc_dir_entry;
struct ctl_table_header;
struct zk_logger;

struct netns_zk {
    struct proc_dir_entry *proc_zarkle;
    const struct zk_logger *zk_loggers[13]; // one per protocol family
    struct ctl_table_header *zk_log_dir_header;
};
