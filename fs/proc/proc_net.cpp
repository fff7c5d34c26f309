// The network part of /proc: /proc/<pid>/net shows the directory of the
// task's network namespace, and the root link "net" points at self/net.
// Network namespaces are not built, so no task has one: a lookup inside
// /proc/<pid>/net finds nothing and a listing of it is refused.
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/not_built.h>
#include <tovix/nsproxy.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// The network namespace of the directory's task; none once the task has
// exited (or, today, always: no namespace exists yet).
struct net *get_proc_task_net(struct inode *dir)
{
    struct net *net = nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        task_lock(task);
        struct nsproxy *ns = task->nsproxy;
        if (ns)
            net = ns->net_ns;
        task_unlock(task);
    }
    rcu_read_unlock();
    return net;
}

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *, unsigned int)
{
    if (get_proc_task_net(dir))
        NOT_BUILT("network namespaces (their /proc/<pid>/net directory)");
    return err_ptr<struct dentry>(-ENOENT);
}

int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    if (get_proc_task_net(inode))
        NOT_BUILT("network namespaces (their /proc/<pid>/net directory)");
    generic_fillattr(inode, stat);
    return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *)
{
    if (get_proc_task_net(file_inode(file)))
        NOT_BUILT("network namespaces (their /proc/<pid>/net directory)");
    return -EINVAL;
}

} // namespace

extern "C" {

constinit const struct inode_operations proc_net_inode_operations = {
    .lookup = proc_tgid_net_lookup,
    .getattr = proc_tgid_net_getattr,
};

constinit const struct file_operations proc_net_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_net_readdir,
};

int proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    // Each network namespace gets its /proc directory when it is made;
    // the registration of that step waits for the namespaces themselves.
    NOT_BUILT("register_pernet_subsys (the per-namespace /proc/net directories)");
    return 0;
}

} // extern "C"
