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

// A registered table's handle; the sysctl tree's own record.
struct ctl_table_root;
struct ctl_table_set;
struct nsproxy;

extern "C" {
// Registration: a table of directories and files (ending with an entry
// whose procname is NULL) under /proc/sys, at a path.  Each returns the
// header to unregister with, or NULL.
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);

// The standard handlers.
int proc_dostring(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_userhz_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_dointvec_ms_jiffies(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_doulongvec_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *, int, void __user *, size_t *, loff_t *);
int proc_do_large_bitmap(struct ctl_table *, int, void __user *, size_t *, loff_t *);

// Handlers and variables of other owners that the base tables name.
// vm.drop_caches (the page-cache and slab dropping).
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *, int, void __user *, size_t *, loff_t *);
}
