// Stand-ins for the proc core, not built yet: each says so through the
// not-built marker and answers what a caller can live with.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include "internal.h"

extern "C" {
#pragma GCC diagnostic ignored "-Wunused-parameter"
struct proc_dir_entry proc_root{};
struct inode * proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
    NOT_BUILT("proc_get_inode");
    return nullptr;
}
struct dentry * proc_lookup_de(struct proc_dir_entry *de, struct inode *dir, struct dentry *dentry)
{
    NOT_BUILT("proc_lookup_de");
    return nullptr;
}
struct dentry * proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    NOT_BUILT("proc_lookup");
    return nullptr;
}
int proc_readdir_de(struct proc_dir_entry *de, struct file *file, struct dir_context *ctx)
{
    NOT_BUILT("proc_readdir_de");
    return -ENOSYS;
}
int proc_readdir(struct file *file, struct dir_context *ctx)
{
    NOT_BUILT("proc_readdir");
    return -ENOSYS;
}
void pde_put(struct proc_dir_entry *pde)
{
    NOT_BUILT("pde_put");
}
void proc_tty_init(void)
{
    NOT_BUILT("proc_tty_init");
}
const struct file_operations proc_mounts_operations{};
const struct file_operations proc_mountinfo_operations{};
const struct file_operations proc_mountstats_operations{};
struct proc_dir_entry * proc_create_data(const char *name, umode_t mode, struct proc_dir_entry *parent, const struct file_operations *proc_fops, void *data)
{
    NOT_BUILT("proc_create_data");
    return nullptr;
}
struct proc_dir_entry * proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
    NOT_BUILT("proc_mkdir");
    return nullptr;
}
struct proc_dir_entry * proc_mkdir_mode(const char *name, umode_t mode, struct proc_dir_entry *parent)
{
    NOT_BUILT("proc_mkdir_mode");
    return nullptr;
}
struct proc_dir_entry * proc_mkdir_data(const char *name, umode_t mode, struct proc_dir_entry *parent, void *data)
{
    NOT_BUILT("proc_mkdir_data");
    return nullptr;
}
struct proc_dir_entry * proc_symlink(const char *name, struct proc_dir_entry *parent, const char *dest)
{
    NOT_BUILT("proc_symlink");
    return nullptr;
}
void proc_set_size(struct proc_dir_entry *de, loff_t size)
{
    NOT_BUILT("proc_set_size");
}
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid)
{
    NOT_BUILT("proc_set_user");
}
void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
    NOT_BUILT("remove_proc_entry");
}
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
    NOT_BUILT("remove_proc_subtree");
    return -ENOSYS;
}
void proc_remove(struct proc_dir_entry *de)
{
    NOT_BUILT("proc_remove");
}
void * PDE_DATA(const struct inode *inode)
{
    NOT_BUILT("PDE_DATA");
    return nullptr;
}
void * proc_get_parent_data(const struct inode *inode)
{
    NOT_BUILT("proc_get_parent_data");
    return nullptr;
}
void proc_root_init(void)
{
    NOT_BUILT("proc_root_init");
}
int pid_ns_prepare_proc(struct pid_namespace *ns)
{
    NOT_BUILT("pid_ns_prepare_proc");
    return -ENOSYS;
}
void pid_ns_release_proc(struct pid_namespace *ns)
{
    NOT_BUILT("pid_ns_release_proc");
}
}
