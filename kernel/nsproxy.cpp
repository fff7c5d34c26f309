// Namespace bundles.  Only the initial bundle exists until namespaces can
// be created: fork shares its parent's bundle, exit drops the reference.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/utsname.h>

extern "C" {

// The mount, IPC and network namespaces come with their services.
struct nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
};

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (likely(!(flags & CLONE_NAMESPACE_FLAGS))) {
        get_nsproxy(old_ns);
        return 0;
    }
    NOT_BUILT("create_new_namespaces (new namespaces at fork)");
    return -EINVAL;
}

// Only the initial bundle exists, and it is never freed: its own
// reference is never dropped.
void free_nsproxy(struct nsproxy *ns)
{
    WARN_ON(ns == &init_nsproxy);
    NOT_BUILT("free_nsproxy (namespace bundles other than the initial one)");
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
    // Only the task itself (or its creator before it runs) changes the
    // pointer, so no lock is needed to read the old one.
    struct nsproxy *ns = p->nsproxy;
    rcu_assign_pointer(p->nsproxy, new_ns);
    if (ns && atomic_dec_and_test(&ns->count)) {
        // Readers of the old pointer may still use it.
        synchronize_rcu();
        free_nsproxy(ns);
    }
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

} // extern "C"
