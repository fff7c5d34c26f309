// The network part of /proc: /proc/<pid>/net shows the /proc/net
// directory of the task's network namespace, and the root link "net"
// points at self/net.
//
// Each namespace owns a directory entry that hangs in no parent's list:
// it is reached only through a task of the namespace, so two namespaces
// can both have their "dev" or "stat" without a clash.  Its entries find
// their namespace through their parent's data, and files opened through
// seq_open_net and single_open_net hold the namespace until closed.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/err.h>
#include <tovix/dcache.h>
#include <tovix/fs.h>
#include <tovix/namei.h>
#include <tovix/net_namespace.h>
#include <tovix/nsproxy.h>
#include <tovix/pid.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seq_file_net.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/stat.h>

#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// The network namespace of the directory's task with a reference; none
// once the task has exited.
struct net *get_proc_task_net(struct inode *dir)
{
    struct net *net = nullptr;
    rcu_read_lock();
    struct task_struct *task = pid_task(proc_pid(dir), PIDTYPE_PID);
    if (task) {
        task_lock(task);
        struct nsproxy *ns = task->nsproxy;
        if (ns)
            net = get_net(ns->net_ns);
        task_unlock(task);
    }
    rcu_read_unlock();
    return net;
}

// A name under /proc/<pid>/net stands for an entry of the namespace the
// task was in at lookup.  The task may move (setns, unshare) while the
// name is still cached, say because a file opened through it is not yet
// closed: the name then no longer holds and is looked up afresh.
int proc_net_d_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    if (!inode)
        return 0;
    struct dentry *parent = dget_parent(dentry);
    struct net *net = get_proc_task_net(parent->d_inode);
    dput(parent);
    bool same = net && PDE(inode)->parent == net->proc_net;
    if (net)
        put_net(net);
    return same ? 1 : 0;
}

constinit const struct dentry_operations proc_net_dentry_ops = {
    .d_revalidate = proc_net_d_revalidate,
    .d_delete = always_delete_dentry,
};

struct dentry *proc_tgid_net_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct net *net = get_proc_task_net(dir);
    struct dentry *de = err_ptr<struct dentry>(-ENOENT);
    if (net) {
        de = proc_lookup_de_ops(net->proc_net, dir, dentry, &proc_net_dentry_ops);
        put_net(net);
    }
    return de;
}

int proc_tgid_net_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    struct inode *inode = dentry->d_inode;
    generic_fillattr(inode, stat);
    struct net *net = get_proc_task_net(inode);
    if (net) {
        stat->nlink = net->proc_net->nlink;
        put_net(net);
    }
    return 0;
}

int proc_tgid_net_readdir(struct file *file, struct dir_context *ctx)
{
    struct net *net = get_proc_task_net(file_inode(file));
    if (!net)
        return -EINVAL;
    int ret = proc_readdir_de(net->proc_net, file, ctx);
    put_net(net);
    return ret;
}

// The namespace of a /proc/net entry's inode with a reference, unless the
// namespace is already dying.
struct net *get_proc_net(const struct inode *inode) { return maybe_get_net(PDE_NET(PDE(inode))); }

int proc_net_ns_init(struct net *net)
{
    constexpr char name[] = "net";
    auto *netd = static_cast<struct proc_dir_entry *>(kzalloc(sizeof(struct proc_dir_entry) + sizeof(name),
                                                              GFP_KERNEL_CTX));
    if (!netd)
        return -ENOMEM;
    netd->data = net;
    netd->nlink = 2;
    netd->namelen = sizeof(name) - 1;
    netd->parent = &proc_root;
    netd->mode = S_IFDIR | S_IRUGO | S_IXUGO;
    atomic_set(&netd->count, 1);
    spin_lock_init(&netd->pde_unload_lock);
    INIT_LIST_HEAD(&netd->pde_openers);
    memcpy(netd->name, name, sizeof(name));

    struct proc_dir_entry *netd_stat = proc_net_mkdir(net, "stat", netd);
    if (!netd_stat) {
        kfree(netd);
        return -EEXIST;
    }
    net->proc_net = netd;
    net->proc_net_stat = netd_stat;
    return 0;
}

void proc_net_ns_exit(struct net *net)
{
    remove_proc_entry("stat", net->proc_net);
    kfree(net->proc_net);
    net->proc_net = nullptr;
    net->proc_net_stat = nullptr;
}

struct pernet_operations proc_net_ns_ops = {
    .init = proc_net_ns_init,
    .exit = proc_net_ns_exit,
};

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

struct net *PDE_NET(struct proc_dir_entry *pde) { return static_cast<struct net *>(pde->parent->data); }

struct proc_dir_entry *proc_net_mkdir(struct net *net, const char *name, struct proc_dir_entry *parent)
{
    return proc_mkdir_data(name, 0, parent, net);
}

int seq_open_net(struct inode *inode, struct file *file, const struct seq_operations *ops, int size)
{
    BUG_ON((size_t)size < sizeof(struct seq_net_private));
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    auto *p = static_cast<struct seq_net_private *>(__seq_open_private(file, ops, size));
    if (!p) {
        put_net(net);
        return -ENOMEM;
    }
    p->net = net;
    return 0;
}

int seq_release_net(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    put_net(seq_file_net(seq));
    seq_release_private(inode, file);
    return 0;
}

int single_open_net(struct inode *inode, struct file *file, int (*show)(struct seq_file *, void *))
{
    struct net *net = get_proc_net(inode);
    if (!net)
        return -ENXIO;
    int err = single_open(file, show, net);
    if (err)
        put_net(net);
    return err;
}

int single_release_net(struct inode *inode, struct file *file)
{
    auto *seq = static_cast<struct seq_file *>(file->private_data);
    struct net *net = seq_file_single_net(seq);
    single_release(inode, file);
    put_net(net);
    return 0;
}

// Runs from proc_root_init, before the network start-up: the record waits
// in the list and runs when init_net is set up.
int proc_net_init(void)
{
    proc_symlink("net", nullptr, "self/net");
    return register_pernet_subsys(&proc_net_ns_ops);
}

} // extern "C"
