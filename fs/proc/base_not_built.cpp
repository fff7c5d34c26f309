// Stand-ins for the per-process directories, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include "internal.h"
#include <tovix/ptrace.h>

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
struct dentry * proc_pid_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    NOT_BUILT("proc_pid_lookup");
    return nullptr;
}
int proc_pid_readdir(struct file *file, struct dir_context *ctx)
{
    NOT_BUILT("proc_pid_readdir");
    return -ENOSYS;
}
int proc_setup_self(struct super_block *sb)
{
    NOT_BUILT("proc_setup_self");
    return -ENOSYS;
}
void proc_self_init(void)
{
    NOT_BUILT("proc_self_init");
}
int proc_net_init(void)
{
    NOT_BUILT("proc_net_init");
    return -ENOSYS;
}
struct inode * proc_pid_make_inode(struct super_block *sb, struct task_struct *task)
{
    NOT_BUILT("proc_pid_make_inode");
    return nullptr;
}
int pid_revalidate(struct dentry *dentry, unsigned int flags)
{
    NOT_BUILT("pid_revalidate");
    return -ENOSYS;
}
int pid_delete_dentry(const struct dentry *dentry)
{
    NOT_BUILT("pid_delete_dentry");
    return -ENOSYS;
}
int pid_getattr(struct vfsmount *mnt, struct dentry *dentry, struct kstat *stat)
{
    NOT_BUILT("pid_getattr");
    return -ENOSYS;
}
int proc_setattr(struct dentry *dentry, struct iattr *attr)
{
    NOT_BUILT("proc_setattr");
    return -ENOSYS;
}
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name, int len, instantiate_t instantiate, struct task_struct *task, const void *ptr)
{
    NOT_BUILT("proc_fill_cache");
    return false;
}
int proc_fd_permission(struct inode *inode, int mask)
{
    NOT_BUILT("proc_fd_permission");
    return -ENOSYS;
}
const struct dentry_operations pid_dentry_operations{};
const struct inode_operations proc_pid_link_inode_operations{};
const struct inode_operations proc_ns_dir_inode_operations{};
const struct file_operations proc_ns_dir_operations{};
void proc_flush_task(struct task_struct *task)
{
    NOT_BUILT("proc_flush_task");
}
bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    NOT_BUILT("ptrace_may_access");
    return false;
}
int __ptrace_may_access(struct task_struct *task, unsigned int mode)
{
    NOT_BUILT("__ptrace_may_access");
    return -ENOSYS;
}
}
