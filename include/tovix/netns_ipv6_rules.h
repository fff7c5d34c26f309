// The IPv6 namespace state of route configuration, the policy rules and the statistics files.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct fib_rules_ops;
struct proc_dir_entry;

struct netns_ipv6_rules {
    struct fib_rules_ops *fib6_rules_ops; // family 10's rules, set with the namespace
    // Set by the first rule added or deleted: until then the rules are the
    // two defaults, and lookups go to the local and main tables directly.
    bool fib6_has_custom_rules;
    struct proc_dir_entry *proc_net_devsnmp6; // /proc/net/dev_snmp6, or none
};
