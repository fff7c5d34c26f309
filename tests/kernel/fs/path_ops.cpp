#include "path_ops.h"

#include <tovix/file.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/atomic.h>
#include <tovix/ramfs.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>


namespace path_ops {

long do_mkdir(const char *name, umode_t mode)
{
    kernel_ds_scope ds;
    return sys_mkdir(name, mode);
}

long do_rmdir(const char *name)
{
    kernel_ds_scope ds;
    return sys_rmdir(name);
}

long do_mkfile(const char *name, umode_t mode)
{
    kernel_ds_scope ds;
    return sys_mknod(name, S_IFREG | mode, 0);
}

long do_unlink(const char *name)
{
    kernel_ds_scope ds;
    return sys_unlink(name);
}

long do_rename(const char *from, const char *to, unsigned int flags)
{
    kernel_ds_scope ds;
    return sys_renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

long do_link(const char *from, const char *to)
{
    kernel_ds_scope ds;
    return sys_link(from, to);
}

long do_symlink(const char *target, const char *name)
{
    kernel_ds_scope ds;
    return sys_symlink(target, name);
}

long do_mount(const char *dev, const char *dir, const char *type, unsigned long flags, void *data)
{
    kernel_ds_scope ds;
    return sys_mount(dev, dir, type, flags, data);
}

long do_umount(const char *dir, int flags)
{
    kernel_ds_scope ds;
    return sys_umount(dir, flags);
}

long do_chdir(const char *name)
{
    kernel_ds_scope ds;
    return sys_chdir(name);
}

long do_chroot(const char *name)
{
    kernel_ds_scope ds;
    return sys_chroot(name);
}

long do_open(const char *name, int flags, umode_t mode)
{
    kernel_ds_scope ds;
    return sys_open(name, flags, mode);
}

long do_close(long fd) { return sys_close((unsigned int)fd); }

int lookup(const char *name, struct path *p) { return kern_path(name, LK_FOLLOW, p); }

bool exists(const char *name)
{
    struct path p;
    if (lookup(name, &p))
        return false;
    path_put(&p);
    return true;
}

struct vfsmount *mount_of(const char *name)
{
    struct path p;
    if (lookup(name, &p))
        return nullptr;
    struct vfsmount *mnt = p.mnt;
    path_put(&p);
    return mnt;
}

struct inode *inode_of(const char *name)
{
    struct path p;
    if (lookup(name, &p))
        return nullptr;
    struct inode *inode = p.dentry->d_inode;
    path_put(&p);
    return inode;
}

// The shared record gains a user first, so that unshare never frees it
// and the task can come back to it.
private_fs::private_fs() : saved_(current->fs), ok_(false)
{
    spin_lock(&saved_->lock);
    saved_->users++;
    spin_unlock(&saved_->lock);
    if (unshare_fs_struct()) {
        spin_lock(&saved_->lock);
        saved_->users--;
        spin_unlock(&saved_->lock);
        return;
    }
    ok_ = true;
}

private_fs::~private_fs()
{
    if (!ok_)
        return;
    task_lock(current);
    struct fs_struct *mine = current->fs;
    current->fs = saved_;
    task_unlock(current);
    // The user taken in the constructor is the task's again.
    free_fs_struct(mine);
}

namespace {

atomic_t kills = ATOMIC_INIT(0);

struct dentry *counting_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, ramfs_fill_super);
}

void counting_kill(struct super_block *sb)
{
    atomic_inc(&kills);
    ramfs_kill_sb(sb);
}

struct file_system_type counting_type = {
    .name = "ktestcountfs",
    .fs_flags = 0,
    .mount = counting_mount,
    .kill_sb = counting_kill,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

bool counting_registered;

} // namespace

struct file_system_type *counting_fs(void)
{
    if (!counting_registered) {
        if (register_filesystem(&counting_type))
            return nullptr;
        counting_registered = true;
    }
    return &counting_type;
}

int kill_count(void) { return atomic_read(&kills); }

void settle(void)
{
    flush_delayed_fput();
    rcu_barrier();
}

} // namespace path_ops
