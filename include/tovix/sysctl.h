// Tunables under /proc/sys, described by tables of `ctl_table` entries
// that belong to their users.
//
// A registration hangs a table into the tree of directories under a path
// ("kernel/random") and returns a header; unregistering the header waits
// until the reads, writes and lookups in progress on its entries end.  All
// trees, counts and the `unregistering` fields live under one spinlock,
// `sysctl_lock`; handlers run without it but with a use of their header
// held.  Headers are freed after an RCU grace period, so a path walk under
// RCU may still read one that was just unregistered.
//
// The standard handlers convert between the text a user reads or writes
// and the variable behind an entry; every handler takes the user's buffer,
// the byte count in and out (*lenp) and the file position (*ppos), which
// it advances, and returns 0 or a negative error number.
#pragma once

#include <tovix/atomic.h>
#include <tovix/rbtree.h>
#include <tovix/types.h>
#include <tovix/wait.h>

#ifndef __user
#define __user
#endif

struct completion;
struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct nsproxy;

// Reads (write 0) or writes the entry's variable as text from or to the
// user buffer; *lenp bytes in, the bytes used out; *ppos the file offset.
typedef int proc_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Change notification of one entry: pollers sleep on `wait` and see a
// change when `event` moved since they opened the file.
struct ctl_table_poll {
    atomic_t event;
    wait_queue_head_t wait;
};

#define __CTL_TABLE_POLL_INITIALIZER(name) {ATOMIC_INIT(0), __WAIT_QUEUE_HEAD_INITIALIZER(name.wait)}
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

// Tables name only the fields they use; the rest start empty.
struct ctl_table {
    const char *procname = nullptr; // file or directory name; null ends a table
    void *data = nullptr;           // the variable
    int maxlen = 0;                 // bytes of the variable
    umode_t mode = 0;
    struct ctl_table *child = nullptr; // a directory's entries
    ::proc_handler *proc_handler = nullptr;
    struct ctl_table_poll *poll = nullptr; // change notification
    void *extra1 = nullptr;                // handler-specific: usually the lower bound
    void *extra2 = nullptr;                // and the upper bound
};

// One entry of a header in its directory's tree; the entry itself is the
// header's table at the node's index.
struct ctl_node {
    struct rb_node node;
    struct ctl_table_header *header;
};

// One per registered flat table, one per directory, one per group of links.
struct ctl_table_header {
    union {
        struct {
            struct ctl_table *ctl_table;
            int used;  // uses in progress
            int count; // references to the memory: the registration and each inode
            int nreg;  // registration references
        };
        struct callback_head rcu;
    };
    struct completion *unregistering; // set: no new use may start
    struct ctl_table *ctl_table_arg;  // what the caller registered
    struct ctl_table_root *root;
    struct ctl_table_set *set;
    struct ctl_dir *parent; // null for a set's root directory
    struct ctl_node *node;  // one per entry, behind the header
};

struct ctl_dir {
    struct ctl_table_header header; // its table: the directory's own entry
    struct rb_root root;            // every entry of every header in it, by name
};

struct ctl_table_set {
    int (*is_seen)(struct ctl_table_set *set); // null: always visible
    struct ctl_dir dir;
};

struct ctl_table_root {
    struct ctl_table_set default_set;
    // The set the calling task sees (null: the default set).
    struct ctl_table_set *(*lookup)(struct ctl_table_root *root, struct nsproxy *namespaces);
    // The mode to test for an entry (null: the entry's own).
    int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

// One component of a registration path; arrays end with a NULL name.
struct ctl_path {
    const char *procname;
};

extern "C" {

// ---- Registration (fs/proc/proc_sysctl.cpp)

extern struct ctl_table_root sysctl_table_root;

// A flat table (no `child` entries) under a "/"-separated path in the
// given set or the common one.  The header, or null (bad table, name
// clash, a path component that is a file, no memory).
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
                                                 struct ctl_table *table);
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
// A nested table (directories through `child`) below the path components.
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set, const struct ctl_path *path,
                                                 struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
// Undoes a registration (null is ignored); may sleep until uses end.
void unregister_sysctl_table(struct ctl_table_header *header);

void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
                      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void register_sysctl_root(struct ctl_table_root *root);

// Owners call this after changing a pollable value.
void proc_sys_poll_notify(struct ctl_table_poll *poll);

// ---- The base tables (kernel/sysctl.cpp)

int sysctl_init(void);

// ---- Handlers (kernel/sysctl_handlers.cpp)

int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_dointvec_userhz_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                 loff_t *ppos);
int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos);
int proc_do_large_bitmap(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Handlers of the base tables only.
int proc_dointvec_minmax_sysadmin(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos);
int proc_dointvec_minmax_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                  loff_t *ppos);
int proc_dostring_coredump(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                           loff_t *ppos);
int proc_taint(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);
int proc_do_cad_pid(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// Handlers and variables of other owners that the base tables name.
// vm.drop_caches (the page-cache and slab dropping).
extern int sysctl_drop_caches;
int drop_caches_sysctl_handler(struct ctl_table *, int, void __user *, size_t *, loff_t *);

// Where a write at a non-zero position goes: -1 legacy (to the start),
// 0 as legacy with a warning once, 1 strict.
enum {
    SYSCTL_WRITES_LEGACY = -1,
    SYSCTL_WRITES_WARN = 0,
    SYSCTL_WRITES_STRICT = 1,
};
extern int sysctl_writes_strict;

// The UTS names' entries (kernel/utsname_sysctl.cpp): sethostname and
// setdomainname wake the pollers of theirs.
enum uts_proc {
    UTS_PROC_OSTYPE,
    UTS_PROC_OSRELEASE,
    UTS_PROC_VERSION,
    UTS_PROC_HOSTNAME,
    UTS_PROC_DOMAINNAME,
};
void uts_proc_notify(enum uts_proc proc);

// What a core dump is named (kernel.core_pattern); the dumper reads it.
#define CORENAME_MAX_SIZE 128
extern char core_pattern[CORENAME_MAX_SIZE];

// The obsolete numeric-name call: warns once per name and fails.
struct __sysctl_args;
long sys_sysctl(struct __sysctl_args __user *args);

} // extern "C"
