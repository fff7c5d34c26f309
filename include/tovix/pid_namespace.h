// PID namespaces: nested numberings of tasks, each with its own init.
// The initial namespace is never freed, so gets and puts on it do nothing.
#pragma once

#include <tovix/atomic.h>
#include <tovix/kref.h>
#include <tovix/pid.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <tovix/workqueue.h>

// One page of bits: every number below PID_MAX_LIMIT.
constexpr int BITS_PER_PAGE = 4096 * 8;
constexpr int BITS_PER_PAGE_MASK = BITS_PER_PAGE - 1;
constexpr int PIDMAP_ENTRIES = (PID_MAX_LIMIT + BITS_PER_PAGE - 1) / BITS_PER_PAGE;

struct pidmap {
    atomic_t nr_free;
    void *page; // allocated zero-filled on first use
};

// While set in `nr_hashed`, new PIDs may be created in the namespace.
constexpr unsigned PIDNS_HASH_ADDING = 1U << 31;
constexpr unsigned MAX_PID_NS_LEVEL = 32;

struct kmem_cache;
struct user_namespace;
struct vfsmount;
struct dentry;
struct bsd_acct_struct;
struct nsproxy;

struct pid_namespace {
    struct kref kref;
    struct pidmap pidmap[PIDMAP_ENTRIES];
    struct rcu_head rcu;
    int last_pid;
    unsigned int nr_hashed;
    struct task_struct *child_reaper;
    struct kmem_cache *pid_cachep;
    unsigned int level;
    struct pid_namespace *parent;
    struct vfsmount *proc_mnt;
    struct dentry *proc_self;
    struct bsd_acct_struct *bacct;
    struct user_namespace *user_ns;
    struct work_struct proc_work; // releases the proc mount after the last pid
    kgid_t pid_gid;
    int hide_pid;
    int reboot;
    unsigned int proc_inum;
};

extern "C" {
extern struct pid_namespace init_pid_ns;
// Guards bitmap page installation, the hash chains and `nr_hashed`; taken
// with interrupts disabled.  Internal to the PID code.
extern spinlock_t pidmap_lock;

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
                                  struct pid_namespace *old_ns);
void put_pid_ns(struct pid_namespace *ns);
// Run by the last thread of a namespace's init: kills and reaps every
// other task of the namespace.
void zap_pid_ns_processes(struct pid_namespace *ns);
// Makes `ns` the namespace of the bundle's future children (setns).
int pidns_install(struct nsproxy *nsproxy, void *ns);
}

// pid_nr_ns without the call, for getpid and gettid: every system call
// that only names its own task pays for little else.
static inline int __pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
    if (!pid)
        return 0;
    unsigned int level = ns->level;
    if (level > pid->level)
        return 0;
    // The number is read before the test so that the answer is one
    // conditional move, not a branch that keeps registers live.
    const struct upid *upid = &pid->numbers[level];
    int nr = upid->nr;
    if (likely(upid->ns == ns))
        return nr;
    return 0;
}

// pid_vnr for a caller that holds its own pid (`self`).  Callers in the
// initial namespace (level 0) see every pid, by its first number: the same
// tests as pid_nr_ns with the level compare, always true, left out.
static inline int __pid_vnr_of(struct pid *pid, struct pid *self)
{
    struct pid_namespace *ns = ns_of_pid(self);
    if (!pid)
        return 0;
    if (likely(ns->level == 0)) {
        int nr = pid->numbers[0].nr;
        if (likely(pid->numbers[0].ns == ns))
            return nr;
        return 0;
    }
    return __pid_nr_ns(pid, ns);
}

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
    if (ns != &init_pid_ns)
        kref_get(&ns->kref);
    return ns;
}
