// The "fd" and "fdinfo" directories of every process and thread: one link
// per open descriptor that resolves to the open file itself, and one small
// text file per descriptor with its position, flags and mount.  An entry
// is checked against the descriptor table at every use, so a closed
// descriptor vanishes at the next lookup and a reused number shows the
// new file.
#include <tovix/bitops.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/fs.h>
#include <tovix/namei.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/security.h>
#include <tovix/seq_file.h>
#include <tovix/spinlock.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../mount.h"
#include "internal.h"

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int PROC_NUMBUF = 13;

template <typename T> T *err_ptr(long error) { return static_cast<T *>(ERR_PTR(error)); }

void *fd_arg(unsigned int fd) { return reinterpret_cast<void *>(static_cast<unsigned long>(fd)); }
unsigned int arg_fd(const void *ptr) { return static_cast<unsigned int>(reinterpret_cast<unsigned long>(ptr)); }

bool fd_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
    return test_bit(fd, reinterpret_cast<const bitmap_word *>(fdt->close_on_exec));
}

int seq_show(struct seq_file *m, void *)
{
    struct inode *inode = static_cast<struct inode *>(m->private_data);
    struct task_struct *task = get_proc_task(inode);
    if (!task)
        return -ENOENT;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);

    int ret = -ENOENT;
    unsigned int f_flags = 0;
    struct file *file = nullptr;
    if (files) {
        unsigned int fd = (unsigned int)PROC_I(inode)->fd;
        // Under the table's lock the file cannot be closed between the
        // look-up and the reference.
        spin_lock(&files->file_lock);
        file = __fcheck_files(files, fd);
        if (file) {
            f_flags = file->f_flags;
            if (fd_close_on_exec(fd, files_fdtable(files)))
                f_flags |= O_CLOEXEC;
            get_file(file);
            ret = 0;
        }
        spin_unlock(&files->file_lock);
        put_files_struct(files);
    }
    if (!ret) {
        seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", (long long)file->f_pos, f_flags,
                   real_mount(file->f_path.mnt)->mnt_id);
        if (file->f_op->show_fdinfo)
            ret = file->f_op->show_fdinfo(m, file);
        fput(file);
    }
    return ret;
}

int seq_fdinfo_open(struct inode *inode, struct file *file) { return single_open(file, seq_show, inode); }

constinit const struct file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

int tid_fd_revalidate(struct dentry *dentry, unsigned int flags)
{
    if (flags & LK_RCU)
        return -ECHILD;
    struct inode *inode = dentry->d_inode;
    struct task_struct *task = inode ? get_proc_task(inode) : nullptr;
    if (task) {
        struct files_struct *files = get_files_struct(task);
        if (files) {
            unsigned int fd = (unsigned int)PROC_I(inode)->fd;
            rcu_read_lock();
            struct file *file = __fcheck_files(files, fd);
            if (file) {
                fmode_t f_mode = file->f_mode;
                rcu_read_unlock();
                put_files_struct(files);
                if (task_dumpable(task)) {
                    rcu_read_lock();
                    const struct cred *cred = __task_cred(task);
                    inode->i_uid = cred->euid;
                    inode->i_gid = cred->egid;
                    rcu_read_unlock();
                } else {
                    inode->i_uid = GLOBAL_ROOT_UID;
                    inode->i_gid = GLOBAL_ROOT_GID;
                }
                // The link's bits tell how the file is open: read 0500,
                // write 0300, both 0700.
                if (S_ISLNK(inode->i_mode)) {
                    umode_t i_mode = S_IFLNK;
                    if (f_mode & FM_READ)
                        i_mode |= S_IRUSR | S_IXUSR;
                    if (f_mode & FM_WRITE)
                        i_mode |= S_IWUSR | S_IXUSR;
                    inode->i_mode = i_mode;
                }
                security_task_to_inode(task, inode);
                put_task_struct(task);
                return 1;
            }
            rcu_read_unlock();
            put_files_struct(files);
        }
        put_task_struct(task);
    }
    d_drop(dentry);
    return 0;
}

constinit const struct dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

int proc_fd_link(struct dentry *dentry, struct path *path)
{
    int ret = -ENOENT;
    struct task_struct *task = get_proc_task(dentry->d_inode);
    if (!task)
        return ret;
    struct files_struct *files = get_files_struct(task);
    put_task_struct(task);
    if (files) {
        unsigned int fd = (unsigned int)PROC_I(dentry->d_inode)->fd;
        spin_lock(&files->file_lock);
        struct file *file = __fcheck_files(files, fd);
        if (file) {
            *path = file->f_path;
            path_get(&file->f_path);
            ret = 0;
        }
        spin_unlock(&files->file_lock);
        put_files_struct(files);
    }
    return ret;
}

// Makes a fresh dentry findable with its inode.
void bind_dentry(struct dentry *dentry, struct inode *inode)
{
    d_instantiate(dentry, inode);
    d_rehash(dentry);
}

int proc_fd_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->fd = (int)arg_fd(ptr);
    inode->i_mode = S_IFLNK;
    inode->i_op = &proc_pid_link_inode_operations;
    inode->i_size = 64;
    ei->op.proc_get_link = proc_fd_link;
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    bind_dentry(dentry, inode);
    // The descriptor may not be open: then the name does not exist.
    if (tid_fd_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

int proc_fdinfo_instantiate(struct inode *dir, struct dentry *dentry, struct task_struct *task, const void *ptr)
{
    struct inode *inode = proc_pid_make_inode(dir->i_sb, task);
    if (!inode)
        return -ENOENT;
    struct proc_inode *ei = PROC_I(inode);
    ei->fd = (int)arg_fd(ptr);
    inode->i_mode = S_IFREG | S_IRUSR;
    inode->i_fop = &proc_fdinfo_file_operations;
    d_set_d_op(dentry, &tid_fd_dentry_operations);
    bind_dentry(dentry, inode);
    if (tid_fd_revalidate(dentry, 0))
        return 0;
    return -ENOENT;
}

struct dentry *proc_lookupfd_common(struct inode *dir, struct dentry *dentry, instantiate_t instantiate)
{
    struct task_struct *task = get_proc_task(dir);
    if (!task)
        return err_ptr<struct dentry>(-ENOENT);
    int result = -ENOENT;
    unsigned int fd = name_to_int(&dentry->d_name);
    if (fd != ~0U)
        result = instantiate(dir, dentry, task, fd_arg(fd));
    put_task_struct(task);
    return err_ptr<struct dentry>(result);
}

int proc_readfd_common(struct file *file, struct dir_context *ctx, instantiate_t instantiate)
{
    struct task_struct *task = get_proc_task(file_inode(file));
    if (!task)
        return -ENOENT;
    if (!proc_dir_emit_dots(file, ctx))
        goto out;
    {
        struct files_struct *files = get_files_struct(task);
        if (!files)
            goto out;
        rcu_read_lock();
        // Every number advances the position, open or not, so a call that
        // stops resumes at the first descriptor not yet shown.
        for (unsigned int fd = (unsigned int)(ctx->pos - 2); fd < files_fdtable(files)->max_fds;
             fd++, ctx->pos++) {
            if (!__fcheck_files(files, fd))
                continue;
            rcu_read_unlock();
            char name[PROC_NUMBUF];
            int len = snprintf(name, sizeof(name), "%u", fd);
            if (!proc_fill_cache(file, ctx, name, len, instantiate, task, fd_arg(fd))) {
                put_files_struct(files);
                goto out;
            }
            rcu_read_lock();
        }
        rcu_read_unlock();
        put_files_struct(files);
    }
out:
    put_task_struct(task);
    return 0;
}

int proc_readfd(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fd_instantiate);
}

struct dentry *proc_lookupfd(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookupfd_common(dir, dentry, proc_fd_instantiate);
}

int proc_readfdinfo(struct file *file, struct dir_context *ctx)
{
    return proc_readfd_common(file, ctx, proc_fdinfo_instantiate);
}

struct dentry *proc_lookupfdinfo(struct inode *dir, struct dentry *dentry, unsigned int)
{
    return proc_lookupfd_common(dir, dentry, proc_fdinfo_instantiate);
}

} // namespace

extern "C" {

int proc_fd_permission(struct inode *inode, int mask)
{
    int rv = generic_permission(inode, mask);
    if (rv == 0)
        return 0;
    // A process may always look at its own descriptors, through any of
    // its threads' directories too.
    if (task_tgid(current) == proc_pid(inode))
        rv = 0;
    return rv;
}

constinit const struct inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

constinit const struct file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfd,
};

constinit const struct inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};

constinit const struct file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfdinfo,
};

} // extern "C"
