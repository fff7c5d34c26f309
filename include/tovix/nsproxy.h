// A task's bundle of namespaces: the ones it lives in and the PID
// namespace its future children get.  Tasks that share every namespace
// share one bundle; fork with namespace flags, unshare and setns make new
// ones, and the last task to leave a bundle frees it.
//
// A task's `nsproxy` changes only by the task itself (or at fork and exit)
// and is read under RCU by others.
#pragma once

#include <tovix/atomic.h>
#include <uapi/tovix/sched.h>

struct uts_namespace;
struct ipc_namespace;
struct mnt_namespace;
struct pid_namespace;
struct net;
struct task_struct;
struct cred;
struct fs_struct;

struct nsproxy {
    atomic_t count;
    struct uts_namespace *uts_ns;
    struct ipc_namespace *ipc_ns;
    struct mnt_namespace *mnt_ns;
    struct pid_namespace *pid_ns_for_children;
    struct net *net_ns;
};

// The clone flags that ask for new namespaces (mount, UTS, IPC, PID,
// network); the new-user-namespace flag is the credentials' business.
constexpr unsigned long CLONE_NAMESPACE_FLAGS = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;

extern "C" {
extern struct nsproxy init_nsproxy;

int copy_namespaces(unsigned long flags, struct task_struct *tsk);
void switch_task_namespaces(struct task_struct *tsk, struct nsproxy *new_ns);
void exit_task_namespaces(struct task_struct *tsk);
void free_nsproxy(struct nsproxy *ns);
// A new bundle for the caller in *new_nsp when `flags` ask for new
// namespaces (0 and nothing made otherwise), owned by new_cred's user
// namespace (or the caller's) and rooted by new_fs (or the caller's).
int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs);
long sys_setns(int fd, int nstype);
long sys_unshare(unsigned long unshare_flags);
// The nsproxy cache, made with the other process caches at start-up.
int nsproxy_cache_init(void);
}

static inline void get_nsproxy(struct nsproxy *ns) { atomic_inc(&ns->count); }
static inline void put_nsproxy(struct nsproxy *ns)
{
    if (atomic_dec_and_test(&ns->count))
        free_nsproxy(ns);
}
