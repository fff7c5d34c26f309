// Namespace bundles: the namespaces a task lives in, shared by every task
// that shares all of them.  A new bundle is made by fork with namespace
// flags, by unshare and by setns; the last task to leave one frees it.
//
// A task's bundle pointer changes only by the task itself (or its creator
// before it runs, and at exit), under its alloc_lock; readers take the
// alloc_lock or RCU.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/init.h>
#include <tovix/ipc_namespace.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/proc_ns.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <tovix/utsname.h>

#include "../fs/mount.h"
#include "../fs/proc/internal.h"

extern "C" {

struct nsproxy init_nsproxy = {
    .count = ATOMIC_INIT(1),
    .uts_ns = &init_uts_ns,
    .ipc_ns = &init_ipc_ns,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = &init_net,
};

} // extern "C"

namespace {

struct kmem_cache *nsproxy_cachep;

} // namespace

// With the other process caches in start_kernel: kernel threads started
// before the initcalls (kdevtmpfs) unshare their mount namespace.
extern "C" int __init nsproxy_cache_init()
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(struct nsproxy), 0, SLAB_PANIC_ON_FAILURE, nullptr);
    return 0;
}

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

struct uts_namespace *clone_uts_ns(struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
    auto *ns = static_cast<struct uts_namespace *>(kmalloc(sizeof(struct uts_namespace), GFP_KERNEL_CTX));
    if (!ns)
        return err_ptr<struct uts_namespace>(-ENOMEM);
    int err = proc_alloc_inum(&ns->proc_inum);
    if (err) {
        kfree(ns);
        return err_ptr<struct uts_namespace>(err);
    }
    kref_init(&ns->kref);
    down_read(&uts_sem);
    memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
    ns->user_ns = get_user_ns(user_ns);
    up_read(&uts_sem);
    return ns;
}

// The caller's bundle with the namespaces `flags` ask for made new, the
// rest shared; each copier takes its own reference.
struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
                                      struct user_namespace *user_ns, struct fs_struct *new_fs)
{
    auto *ns = static_cast<struct nsproxy *>(kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL_CTX));
    if (!ns)
        return err_ptr<struct nsproxy>(-ENOMEM);
    atomic_set(&ns->count, 1);
    struct nsproxy *old = tsk->nsproxy;
    long err;

    ns->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(ns->mnt_ns)) {
        err = PTR_ERR(ns->mnt_ns);
        goto out_free;
    }
    ns->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
    if (IS_ERR(ns->uts_ns)) {
        err = PTR_ERR(ns->uts_ns);
        goto out_uts;
    }
    ns->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
    if (IS_ERR(ns->ipc_ns)) {
        err = PTR_ERR(ns->ipc_ns);
        goto out_ipc;
    }
    ns->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
    if (IS_ERR(ns->pid_ns_for_children)) {
        err = PTR_ERR(ns->pid_ns_for_children);
        goto out_pid;
    }
    ns->net_ns = copy_net_ns(flags, user_ns, old->net_ns);
    if (IS_ERR(ns->net_ns)) {
        err = PTR_ERR(ns->net_ns);
        goto out_net;
    }
    return ns;

out_net:
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
out_pid:
    if (ns->ipc_ns)
        put_ipc_ns(ns->ipc_ns);
out_ipc:
    put_uts_ns(ns->uts_ns);
out_uts:
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
out_free:
    kmem_cache_free(nsproxy_cachep, ns);
    return err_ptr<struct nsproxy>(err);
}

} // namespace


extern "C" {

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns, struct uts_namespace *old_ns)
{
    get_uts_ns(old_ns);
    if (!(flags & CLONE_NEWUTS))
        return old_ns;
    struct uts_namespace *new_ns = clone_uts_ns(user_ns, old_ns);
    put_uts_ns(old_ns);
    return new_ns;
}

void free_uts_ns(struct kref *kref)
{
    struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);
    // The initial namespace holds a reference of its own.
    WARN_ON(ns == &init_uts_ns);
    put_user_ns(ns->user_ns);
    proc_free_inum(ns->proc_inum);
    kfree(ns);
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
    struct nsproxy *old_ns = tsk->nsproxy;
    if (likely(!(flags & CLONE_NAMESPACE_FLAGS))) {
        get_nsproxy(old_ns);
        return 0;
    }
    // The child's credentials: with a new user namespace they are its root.
    struct user_namespace *user_ns = tsk->cred->user_ns;
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Undo lists belong to one IPC namespace.
    if ((flags & CLONE_NEWIPC) && (flags & CLONE_SYSVSEM))
        return -EINVAL;
    struct nsproxy *new_ns = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
    if (IS_ERR(new_ns))
        return (int)PTR_ERR(new_ns);
    tsk->nsproxy = new_ns;
    return 0;
}

int unshare_nsproxy_namespaces(unsigned long flags, struct nsproxy **new_nsp, struct cred *new_cred,
                               struct fs_struct *new_fs)
{
    if (!(flags & CLONE_NAMESPACE_FLAGS))
        return 0;
    struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    struct nsproxy *ns = create_new_namespaces(flags, current, user_ns, new_fs ? new_fs : current->fs);
    if (IS_ERR(ns))
        return (int)PTR_ERR(ns);
    *new_nsp = ns;
    return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
    // The initial bundle holds a reference of its own.
    WARN_ON(ns == &init_nsproxy);
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    if (ns->ipc_ns)
        put_ipc_ns(ns->ipc_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    if (ns->net_ns)
        put_net(ns->net_ns);
    kmem_cache_free(nsproxy_cachep, ns);
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *new_ns)
{
    // Only the task itself (or its creator before it runs) changes the
    // pointer; the lock orders it against readers that take a reference
    // on a member under it.
    task_lock(p);
    struct nsproxy *ns = p->nsproxy;
    rcu_assign_pointer(p->nsproxy, new_ns);
    task_unlock(p);
    if (ns && atomic_dec_and_test(&ns->count)) {
        // Readers of the old pointer under RCU may still use it.
        synchronize_rcu();
        free_nsproxy(ns);
    }
}

void exit_task_namespaces(struct task_struct *p) { switch_task_namespaces(p, nullptr); }

long sys_setns(int fd, int nstype)
{
    struct file *file = proc_ns_fget(fd);
    if (IS_ERR(file))
        return PTR_ERR(file);
    struct proc_ns *ei = get_proc_ns(file_inode(file));
    const struct proc_ns_operations *ops = ei->ns_ops;
    long err = -EINVAL;
    if (nstype && ops->type != nstype)
        goto out;
    {
        struct nsproxy *new_nsproxy = create_new_namespaces(0, current, current_user_ns(), current->fs);
        if (IS_ERR(new_nsproxy)) {
            err = PTR_ERR(new_nsproxy);
            goto out;
        }
        err = ops->install ? ops->install(new_nsproxy, ei->ns) : -EINVAL;
        if (err) {
            free_nsproxy(new_nsproxy);
            goto out;
        }
        switch_task_namespaces(current, new_nsproxy);
    }
out:
    fput(file);
    return err;
}

} // extern "C"
