// /proc/<pid>/ns: one link per kind of namespace, reading "kind:[inode]".
// Following a link opens a namespace file: an inode numbered by the
// namespace, found or made through the inode cache so that every process
// of one namespace reaches the same inode, and holding the namespace
// alive while open; setns joins the namespace through the kind's
// `install`.  The network kind lives with the network namespaces.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ipc_namespace.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/nsproxy.h>
#include <tovix/pid_namespace.h>
#include <tovix/proc_ns.h>
#include <tovix/ptrace.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/timekeeping.h>
#include <tovix/user_namespace.h>
#include <tovix/utsname.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/stat.h>

#include "../mount.h"
#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

// ---- The kinds.

void *utsns_get(struct task_struct *task)
{
    struct uts_namespace *ns = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->uts_ns) {
        ns = nsproxy->uts_ns;
        get_uts_ns(ns);
    }
    task_unlock(task);
    return ns;
}
void utsns_put(void *ns) { put_uts_ns(static_cast<struct uts_namespace *>(ns)); }
int utsns_install(struct nsproxy *nsproxy, void *new_ns)
{
    auto *ns = static_cast<struct uts_namespace *>(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
        return -EPERM;
    get_uts_ns(ns);
    put_uts_ns(nsproxy->uts_ns);
    nsproxy->uts_ns = ns;
    return 0;
}
unsigned int utsns_inum(void *ns) { return static_cast<struct uts_namespace *>(ns)->proc_inum; }

void *pidns_get(struct task_struct *task)
{
    struct pid_namespace *ns = nullptr;
    rcu_read_lock();
    ns = task_active_pid_ns(task);
    if (ns)
        get_pid_ns(ns);
    rcu_read_unlock();
    return ns;
}
void pidns_put(void *ns) { put_pid_ns(static_cast<struct pid_namespace *>(ns)); }
unsigned int pidns_inum(void *ns) { return static_cast<struct pid_namespace *>(ns)->proc_inum; }

void *userns_get(struct task_struct *task)
{
    rcu_read_lock();
    struct user_namespace *ns = get_user_ns(__task_cred(task)->user_ns);
    rcu_read_unlock();
    return ns;
}
void userns_put(void *ns) { put_user_ns(static_cast<struct user_namespace *>(ns)); }
unsigned int userns_inum(void *ns) { return static_cast<struct user_namespace *>(ns)->proc_inum; }

void *mntns_get(struct task_struct *task)
{
    struct mnt_namespace *ns = nullptr;
    task_lock(task);
    struct nsproxy *nsproxy = task->nsproxy;
    if (nsproxy && nsproxy->mnt_ns) {
        ns = nsproxy->mnt_ns;
        get_mnt_ns(ns);
    }
    task_unlock(task);
    return ns;
}
void mntns_put(void *ns) { put_mnt_ns(static_cast<struct mnt_namespace *>(ns)); }
unsigned int mntns_inum(void *ns) { return static_cast<struct mnt_namespace *>(ns)->proc_inum; }

// ---- Namespace files.

char *ns_dname(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
    return dynamic_dname(dentry, buffer, buflen, "%s:[%lu]", ns_ops->name, inode->i_ino);
}

constinit const struct dentry_operations ns_dentry_operations = {
    .d_delete = always_delete_dentry,
    .d_dname = ns_dname,
};

constinit const struct inode_operations ns_inode_operations = {
    .setattr = proc_setattr,
};

constinit const struct file_operations ns_file_operations = {
    .llseek = no_llseek,
};

struct dentry *proc_ns_get_dentry(struct super_block *sb, struct task_struct *task,
                                  const struct proc_ns_operations *ns_ops)
{
    void *ns = ns_ops->get(task);
    if (!ns)
        return err_ptr<struct dentry>(-ENOENT);
    struct qstr qname = QSTR_INIT("", 0);
    struct dentry *dentry = d_alloc_pseudo(sb, &qname);
    if (!dentry) {
        ns_ops->put(ns);
        return err_ptr<struct dentry>(-ENOMEM);
    }
    struct inode *inode = iget_locked(sb, ns_ops->inum(ns));
    if (!inode) {
        dput(dentry);
        ns_ops->put(ns);
        return err_ptr<struct dentry>(-ENOMEM);
    }
    struct proc_inode *ei = PROC_I(inode);
    if (inode->i_state & IST_NEW) {
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
        inode->i_op = &ns_inode_operations;
        inode->i_mode = S_IFREG | S_IRUGO;
        inode->i_fop = &ns_file_operations;
        // The inode keeps this reference until it is evicted.
        ei->ns.ns_ops = ns_ops;
        ei->ns.ns = ns;
        unlock_new_inode(inode);
    } else {
        ns_ops->put(ns);
    }
    d_set_d_op(dentry, &ns_dentry_operations);
    struct dentry *result = d_instantiate_unique(dentry, inode);
    if (result) {
        dput(dentry);
        dentry = result;
    }
    return dentry;
}

void *proc_ns_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    struct inode *inode = dentry->d_inode;
    struct super_block *sb = inode->i_sb;
    struct proc_inode *ei = PROC_I(inode);
    int error = -EACCES;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return ERR_PTR(error);
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        struct path ns_path;
        ns_path.dentry = proc_ns_get_dentry(sb, task, ei->ns.ns_ops);
        if (IS_ERR(ns_path.dentry)) {
            error = (int)PTR_ERR(ns_path.dentry);
        } else {
            ns_path.mnt = mntget(nd->path.mnt);
            nd_jump_link(nd, &ns_path);
            error = 0;
        }
    }
    put_task_struct(task);
    return ERR_PTR(error);
}

int proc_ns_readlink(struct dentry *dentry, char *buffer, int buflen)
{
    struct inode *inode = dentry->d_inode;
    const struct proc_ns_operations *ns_ops = PROC_I(inode)->ns.ns_ops;
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -EACCES;
    int len = -EACCES;
    if (ptrace_may_access(task, PTRACE_MODE_READ)) {
        len = -ENOENT;
        void *ns = ns_ops->get(task);
        if (ns) {
            char name[50];
            snprintf(name, sizeof(name), "%s:[%u]", ns_ops->name, ns_ops->inum(ns));
            len = readlink_copy(buffer, buflen, name);
            ns_ops->put(ns);
        }
    }
    put_task_struct(task);
    return len;
}

constinit const struct inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

// ---- The directory.

const struct proc_ns_operations *const ns_entries[] = {
    &netns_operations, &utsns_operations, &ipcns_operations,
    &pidns_operations, &userns_operations, &mntns_operations,
};

int proc_ns_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    const struct proc_ns_operations *ns_ops = static_cast<const struct proc_ns_operations *>(ptr);
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &proc_ns_link_inode_operations;
    ei->ns.ns_ops = ns_ops;
    d_set_d_op(dentry, &pid_dentry_operations);
    d_instantiate(dentry, inode);
    d_rehash(dentry);
    if (pid_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

int proc_ns_dir_readdir(struct file *file, struct dir_context *ctx)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (proc_emit_dots(file, ctx)) {
        constexpr loff_t n = (loff_t)ARRAY_SIZE(ns_entries);
        while (ctx->pos < n + 2) {
            const struct proc_ns_operations *ops = ns_entries[ctx->pos - 2];
            if (!proc_fill_cache(file, ctx, ops->name, (int)strlen(ops->name), proc_ns_instantiate, task, ops))
                break;
            ctx->pos++;
        }
    }
    put_task_struct(task);
    return 0;
}

struct dentry *proc_ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return err_ptr<struct dentry>(-ENOENT);
    int error = -ENOENT;
    for (const struct proc_ns_operations *ops : ns_entries) {
        if (strlen(ops->name) != dentry->d_name.len)
            continue;
        if (!memcmp(dentry->d_name.name, ops->name, dentry->d_name.len)) {
            error = proc_ns_instantiate(dir, dentry, task, ops);
            break;
        }
    }
    put_task_struct(task);
    return err_ptr<struct dentry>(error);
}

} // namespace

extern "C" {

constinit const struct proc_ns_operations utsns_operations = {
    .name = "uts",
    .type = CLONE_NEWUTS,
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .inum = utsns_inum,
};

constinit const struct proc_ns_operations ipcns_operations = {
    .name = "ipc",
    .type = CLONE_NEWIPC,
    .get = ipcns_get,
    .put = ipcns_put,
    .install = ipcns_install,
    .inum = ipcns_inum,
};

constinit const struct proc_ns_operations pidns_operations = {
    .name = "pid",
    .type = CLONE_NEWPID,
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .inum = pidns_inum,
};

constinit const struct proc_ns_operations userns_operations = {
    .name = "user",
    .type = CLONE_NEWUSER,
    .get = userns_get,
    .put = userns_put,
    .install = userns_install,
    .inum = userns_inum,
};

constinit const struct proc_ns_operations mntns_operations = {
    .name = "mnt",
    .type = CLONE_NEWNS,
    .get = mntns_get,
    .put = mntns_put,
    .install = mntns_install,
    .inum = mntns_inum,
};

constinit const struct inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

constinit const struct file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .iterate = proc_ns_dir_readdir,
};

struct file *proc_ns_fget(int fd)
{
    struct file *file = fget((unsigned int)fd);
    if (!file)
        return err_ptr<struct file>(-EBADF);
    if (file->f_op != &ns_file_operations) {
        fput(file);
        return err_ptr<struct file>(-EINVAL);
    }
    return file;
}

struct proc_ns *get_proc_ns(struct inode *inode) { return &PROC_I(inode)->ns; }

bool proc_ns_inode(struct inode *inode) { return inode->i_fop == &ns_file_operations; }

} // extern "C"
