// Tunables under /proc/sys, described by tables of `ctl_table` entries
// that belong to their users.  Registration and the standard handlers come
// with the sysctl tables themselves; until then an owner keeps its table
// ready and its variable at the start value.
#pragma once

#include <tovix/types.h>

#ifndef __user
#define __user
#endif

struct ctl_table;
struct ctl_table_poll;
struct ctl_table_header;

// Reads (write 0) or writes the entry's variable as text from or to the
// user buffer; *lenp bytes in, the bytes used out; *ppos the file offset.
typedef int proc_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

struct ctl_table {
    const char *procname; // file or directory name
    void *data;           // the variable
    int maxlen;           // bytes of the variable
    umode_t mode;
    struct ctl_table *child; // a directory's entries
    ::proc_handler *proc_handler;
    struct ctl_table_poll *poll; // change notification
    void *extra1;                // handler-specific: usually the lower bound
    void *extra2;                // and the upper bound
};

// One component of a registration path; arrays end with a NULL name.
struct ctl_path {
    const char *procname;
};
