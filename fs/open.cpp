// Opening and closing descriptors, binding an open file to an inode, and
// the attribute calls that go through a path or a descriptor: truncation,
// preallocation, access tests, mode and owner changes.
//
// A descriptor is reserved before the (possibly sleeping) lookup and
// installed only after a successful open, so other threads never see a
// half-opened file.  Every error path gives back what it took: reserved
// descriptors, write access on the inode and on the mount, credentials.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/securebits.h>

#include "file_events.h"
#include "file_locks.h"
#include "user_path_retry.h"

namespace {

constexpr int FALLOC_FL_SUPPORTED_MASK =
    FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_ZERO_RANGE;

// Restart codes that close may see from a flush: the descriptor is gone,
// so the call cannot be repeated.
inline bool is_restart_code(int err)
{
    return err == -ERESTARTSYS || err == -ERESTARTNOINTR || err == -ERESTARTNOHAND ||
           err == -ERESTART_RESTARTBLOCK;
}

int chmod_common(struct path *path, umode_t mode)
{
    struct inode *inode = path->dentry->d_inode;

    int error = mnt_want_write(path->mnt);
    if (error)
        return error;
    error = notify_change_retrying(inode, [&](struct inode **delegated_inode) {
        int err = security_path_chmod(path, mode);
        if (err)
            return err;
        struct iattr newattrs;
        newattrs.ia_mode = (umode_t)((mode & S_IALLUGO) | (inode->i_mode & ~S_IALLUGO));
        newattrs.ia_valid = IA_MODE | IA_CTIME;
        return notify_change(path->dentry, &newattrs, delegated_inode);
    });
    mnt_drop_write(path->mnt);
    return error;
}

int chown_common(struct path *path, uid_t user, gid_t group)
{
    struct inode *inode = path->dentry->d_inode;
    struct iattr newattrs = {};

    kuid_t uid = make_kuid(current_user_ns(), user);
    kgid_t gid = make_kgid(current_user_ns(), group);

    newattrs.ia_valid = IA_CTIME;
    if (user != (uid_t)-1) {
        if (!uid_valid(uid))
            return -EINVAL;
        newattrs.ia_valid |= IA_UID;
        newattrs.ia_uid = uid;
    }
    if (group != (gid_t)-1) {
        if (!gid_valid(gid))
            return -EINVAL;
        newattrs.ia_valid |= IA_GID;
        newattrs.ia_gid = gid;
    }
    if (!S_ISDIR(inode->i_mode))
        newattrs.ia_valid |= IA_KILL_SUID | IA_KILL_SGID | IA_KILL_PRIV;

    return notify_change_retrying(inode, [&](struct inode **delegated_inode) {
        int error = security_path_chown(path, uid, gid);
        return error ? error : notify_change(path->dentry, &newattrs, delegated_inode);
    });
}

} // namespace

extern "C" {

// ---- Binding a file to an inode

int do_dentry_open(struct file *f, int (*open)(struct inode *, struct file *), const struct cred *cred)
{
    int error;
    struct inode *inode;

    f->f_mode = open_fmode(f->f_flags) | FM_LSEEK | FM_PREAD | FM_PWRITE | (f->f_flags & FM_NONOTIFY);
    path_get(&f->f_path);
    inode = f->f_inode = f->f_path.dentry->d_inode;
    f->f_mapping = inode->i_mapping;

    if (unlikely(f->f_flags & O_PATH)) {
        f->f_mode = FM_PATH;
        f->f_op = &empty_fops;
        return 0;
    }

    // Devices, FIFOs and sockets are not written through the inode's data.
    if ((f->f_mode & FM_WRITE) && !special_file(inode->i_mode)) {
        error = get_write_access(inode);
        if (unlikely(error))
            goto cleanup_file;
        error = __mnt_want_write(f->f_path.mnt);
        if (unlikely(error)) {
            put_write_access(inode);
            goto cleanup_file;
        }
        f->f_mode |= FM_WRITER;
    }

    if (S_ISREG(inode->i_mode))
        f->f_mode |= FM_ATOMIC_POS;

    f->f_op = fops_get(inode->i_fop);
    if (unlikely(!f->f_op)) {
        WARN_ON(1);
        error = -ENODEV;
        goto cleanup_all;
    }

    error = security_file_open(f, cred);
    if (error)
        goto cleanup_all;
    error = break_lease(inode, f->f_flags);
    if (error)
        goto cleanup_all;

    if (!open)
        open = f->f_op->open;
    if (open) {
        error = open(inode, f);
        if (error)
            goto cleanup_all;
    }

    if ((f->f_mode & FM_READ) && likely(f->f_op->read || f->f_op->aio_read || f->f_op->read_iter))
        f->f_mode |= FM_CAN_READ;
    if ((f->f_mode & FM_WRITE) && likely(f->f_op->write || f->f_op->aio_write || f->f_op->write_iter))
        f->f_mode |= FM_CAN_WRITE;

    f->f_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
    file_ra_state_init(&f->f_ra, f->f_mapping->host->i_mapping);
    return 0;

cleanup_all:
    fops_put(f->f_op);
    if (f->f_mode & FM_WRITER) {
        put_write_access(inode);
        __mnt_drop_write(f->f_path.mnt);
    }
cleanup_file:
    path_put(&f->f_path);
    f->f_path.mnt = nullptr;
    f->f_path.dentry = nullptr;
    f->f_inode = nullptr;
    return error;
}

int vfs_open(const struct path *path, struct file *file, const struct cred *cred)
{
    file->f_path = *path;
    return do_dentry_open(file, nullptr, cred);
}

int finish_open(struct file *file, struct dentry *dentry, int (*open)(struct inode *, struct file *),
                int *opened)
{
    BUG_ON(*opened & FILE_OPENED);
    file->f_path.dentry = dentry;
    int error = do_dentry_open(file, open, current_cred());
    if (!error)
        *opened |= FILE_OPENED;
    return error;
}

int finish_no_open(struct file *file, struct dentry *dentry)
{
    file->f_path.dentry = dentry;
    return 1;
}

int open_check_o_direct(struct file *f)
{
    if (f->f_flags & O_DIRECT) {
        const struct address_space_operations *a_ops = f->f_mapping->a_ops;
        if (!a_ops || (!a_ops->direct_IO && !a_ops->get_xip_mem))
            return -EINVAL;
    }
    return 0;
}

struct file *dentry_open(const struct path *path, int flags, const struct cred *cred)
{
    BUG_ON(!path->mnt);
    struct file *f = get_empty_filp();
    if (IS_ERR(f))
        return f;
    f->f_flags = (unsigned int)flags;
    int error = vfs_open(path, f, cred);
    if (error) {
        put_filp(f);
        return (struct file *)ERR_PTR(error);
    }
    error = open_check_o_direct(f);
    if (error) {
        fput(f);
        return (struct file *)ERR_PTR(error);
    }
    return f;
}

int generic_file_open(struct inode *inode, struct file *filp)
{
    if (!(filp->f_flags & O_LARGEFILE) && i_size_read(inode) > MAX_NON_LFS)
        return -EOVERFLOW;
    return 0;
}

int nonseekable_open(struct inode *, struct file *filp)
{
    filp->f_mode &= ~(FM_LSEEK | FM_PREAD | FM_PWRITE);
    return 0;
}

// ---- Kernel-internal opens

struct file *file_open_name(struct filename *name, int flags, umode_t mode)
{
    struct open_flags op;
    int err = build_open_flags(flags, mode, &op);
    return err ? (struct file *)ERR_PTR(err) : do_filp_open(AT_FDCWD, name, &op);
}

struct file *filp_open(const char *filename, int flags, umode_t mode)
{
    struct filename name = {};
    name.name = filename;
    return file_open_name(&name, flags, mode);
}

struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *filename, int flags)
{
    struct open_flags op;
    int err = build_open_flags(flags, 0, &op);
    if (err)
        return (struct file *)ERR_PTR(err);
    if (flags & O_CREAT)
        return (struct file *)ERR_PTR(-EINVAL);
    if (!filename && (flags & O_DIRECTORY))
        if (!dentry->d_inode->i_op->lookup)
            return (struct file *)ERR_PTR(-ENOTDIR);
    return do_file_open_root(dentry, mnt, filename, &op);
}

// ---- open, creat, close

long do_sys_open(int dfd, const char __user *filename, int flags, umode_t mode)
{
    struct open_flags op;
    int fd = build_open_flags(flags, mode, &op);
    if (fd)
        return fd;

    struct filename *tmp = getname(filename);
    if (IS_ERR(tmp))
        return PTR_ERR(tmp);

    fd = get_unused_fd_flags((unsigned int)flags);
    if (fd >= 0) {
        struct file *f = do_filp_open(dfd, tmp, &op);
        if (IS_ERR(f)) {
            put_unused_fd((unsigned int)fd);
            fd = (int)PTR_ERR(f);
        } else {
            fsnotify_open(f);
            fd_install((unsigned int)fd, f);
        }
    }
    putname(tmp);
    return fd;
}

long sys_open(const char __user *filename, int flags, umode_t mode)
{
    return do_sys_open(AT_FDCWD, filename, flags, mode);
}

long sys_openat(int dfd, const char __user *filename, int flags, umode_t mode)
{
    return do_sys_open(dfd, filename, flags, mode);
}

long sys_creat(const char __user *pathname, umode_t mode)
{
    return sys_open(pathname, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

long sys_close(unsigned int fd)
{
    int retval = __close_fd(current->files, fd);
    if (unlikely(is_restart_code(retval)))
        retval = -EINTR;
    return retval;
}

// ---- Truncation and preallocation

int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs, struct file *filp)
{
    struct iattr newattrs = {};
    if (length < 0)
        return -EINVAL;
    newattrs.ia_size = length;
    newattrs.ia_valid = IA_SIZE | time_attrs;
    if (filp) {
        newattrs.ia_file = filp;
        newattrs.ia_valid |= IA_FILE;
    }
    int ret = should_remove_suid(dentry);
    if (ret)
        newattrs.ia_valid |= (unsigned int)ret | IA_FORCE;
    mutex_lock(&dentry->d_inode->i_mutex);
    ret = notify_change(dentry, &newattrs, nullptr);
    mutex_unlock(&dentry->d_inode->i_mutex);
    return ret;
}

long vfs_truncate(const struct path *path, loff_t length)
{
    struct inode *inode = path->dentry->d_inode;
    if (S_ISDIR(inode->i_mode))
        return -EISDIR;
    if (!S_ISREG(inode->i_mode))
        return -EINVAL;

    long error = mnt_want_write(path->mnt);
    if (error)
        return error;
    error = inode_permission(inode, PERM_WRITE);
    if (error)
        goto mnt_drop_write_and_out;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto mnt_drop_write_and_out;
    error = get_write_access(inode);
    if (error)
        goto mnt_drop_write_and_out;
    // Held from here on, so that no lease can be granted meanwhile.
    error = break_lease(inode, O_WRONLY);
    if (error)
        goto put_write_and_out;
    error = locks_verify_truncate(inode, nullptr, length);
    if (!error)
        error = security_path_truncate(const_cast<struct path *>(path));
    if (!error)
        error = do_truncate(path->dentry, length, 0, nullptr);

put_write_and_out:
    put_write_access(inode);
mnt_drop_write_and_out:
    mnt_drop_write(path->mnt);
    return error;
}

long do_sys_truncate(const char __user *pathname, loff_t length)
{
    if (length < 0)
        return -EINVAL;
    return with_user_path(AT_FDCWD, pathname, LK_FOLLOW,
                          [length](struct path *path) { return vfs_truncate(path, length); });
}

long sys_truncate(const char __user *path, long length) { return do_sys_truncate(path, length); }

long sys_truncate64(const char __user *path, loff_t length) { return do_sys_truncate(path, length); }

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
    if (length < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;

    long error;
    struct dentry *dentry = f.file->f_path.dentry;
    struct inode *inode = dentry->d_inode;

    // Large-file opens lift the small form's limit.
    if (f.file->f_flags & O_LARGEFILE)
        small = 0;
    error = -EINVAL;
    if (!S_ISREG(inode->i_mode) || !(f.file->f_mode & FM_WRITE))
        goto out_putf;
    if (small && length > MAX_NON_LFS)
        goto out_putf;
    error = -EPERM;
    if (IS_APPEND(inode))
        goto out_putf;

    sb_start_write(inode->i_sb);
    error = locks_verify_truncate(inode, f.file, length);
    if (!error)
        error = security_path_truncate(&f.file->f_path);
    if (!error)
        error = do_truncate(dentry, length, IA_MTIME | IA_CTIME, f.file);
    sb_end_write(inode->i_sb);
out_putf:
    fdput(f);
    return error;
}

long sys_ftruncate(unsigned int fd, unsigned long length) { return do_sys_ftruncate(fd, (loff_t)length, 1); }

long sys_ftruncate64(unsigned int fd, loff_t length) { return do_sys_ftruncate(fd, length, 0); }

int do_fallocate(struct file *file, int mode, loff_t offset, loff_t len)
{
    struct inode *inode = file_inode(file);

    if (offset < 0 || len <= 0)
        return -EINVAL;
    if (mode & ~FALLOC_FL_SUPPORTED_MASK)
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && (mode & FALLOC_FL_ZERO_RANGE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_PUNCH_HOLE) && !(mode & FALLOC_FL_KEEP_SIZE))
        return -EOPNOTSUPP;
    if ((mode & FALLOC_FL_COLLAPSE_RANGE) && (mode & ~FALLOC_FL_COLLAPSE_RANGE))
        return -EINVAL;
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    // Only growing is allowed on an append-only file.
    if ((mode & ~FALLOC_FL_KEEP_SIZE) && IS_APPEND(inode))
        return -EPERM;
    if (IS_IMMUTABLE(inode))
        return -EPERM;
    if (IS_SWAPFILE(inode))
        return -ETXTBSY;
    int ret = security_file_permission(file, PERM_WRITE);
    if (ret)
        return ret;
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    if (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode))
        return -ENODEV;
    loff_t end = (loff_t)((u64)offset + (u64)len);
    if (end > inode->i_sb->s_maxbytes || end < 0)
        return -EFBIG;
    if (!file->f_op->fallocate)
        return -EOPNOTSUPP;

    sb_start_write(inode->i_sb);
    ret = (int)file->f_op->fallocate(file, mode, offset, len);
    sb_end_write(inode->i_sb);
    return ret;
}

long sys_fallocate(int fd, int mode, loff_t offset, loff_t len)
{
    struct fd f = fdget((unsigned int)fd);
    long error = -EBADF;
    if (f.file) {
        error = do_fallocate(f.file, mode, offset, len);
        fdput(f);
    }
    return error;
}

// ---- Access tests

// The test is made with the real IDs, as a set-user-ID program asks
// whether its invoker could open the file.
long sys_faccessat(int dfd, const char __user *filename, int mode)
{
    struct path path;
    unsigned int lookup_flags = LK_FOLLOW;
    long res;

    if (mode & ~S_IRWXO) // only the read, write and execute bits
        return -EINVAL;

    struct cred *override_cred = prepare_creds();
    if (!override_cred)
        return -ENOMEM;
    override_cred->fsuid = override_cred->uid;
    override_cred->fsgid = override_cred->gid;
    if (!(current_cred()->securebits & SECURE_NO_SETUID_FIXUP)) {
        kuid_t root_uid = make_kuid(override_cred->user_ns, 0);
        if (!uid_eq(override_cred->uid, root_uid))
            override_cred->cap_effective = CAP_EMPTY_SET;
        else
            override_cred->cap_effective = override_cred->cap_permitted;
    }
    const struct cred *old_cred = override_creds(override_cred);

retry:
    res = user_path_at(dfd, filename, lookup_flags, &path);
    if (res)
        goto out;
    {
        struct inode *inode = path.dentry->d_inode;
        if ((mode & PERM_EXEC) && S_ISREG(inode->i_mode)) {
            res = -EACCES;
            if (path.mnt->mnt_flags & MNTF_NOEXEC)
                goto out_path_release;
        }
        res = inode_permission(inode, mode | PERM_ACCESS);
        // Devices, FIFOs and sockets are writable on read-only mounts.
        if (res || !(mode & S_IWOTH) || special_file(inode->i_mode))
            goto out_path_release;
        if (__mnt_is_readonly(path.mnt))
            res = -EROFS;
    }
out_path_release:
    path_put(&path);
    if (retry_estale(res, lookup_flags)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
out:
    revert_creds(old_cred);
    put_cred(override_cred);
    return res;
}

long sys_access(const char __user *filename, int mode) { return sys_faccessat(AT_FDCWD, filename, mode); }

// ---- Mode and owner

long sys_fchmod(unsigned int fd, umode_t mode)
{
    struct fd f = fdget(fd);
    long err = -EBADF;
    if (f.file) {
        audit_inode(nullptr, f.file->f_path.dentry, 0);
        err = chmod_common(&f.file->f_path, mode);
        fdput(f);
    }
    return err;
}

long sys_fchmodat(int dfd, const char __user *filename, umode_t mode)
{
    return with_user_path(dfd, filename, LK_FOLLOW, [mode](struct path *path) { return chmod_common(path, mode); });
}

long sys_chmod(const char __user *filename, umode_t mode) { return sys_fchmodat(AT_FDCWD, filename, mode); }

long sys_fchownat(int dfd, const char __user *filename, uid_t user, gid_t group, int flag)
{
    if ((flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;
    return with_user_path(dfd, filename, lookup_flags, [user, group](struct path *path) {
        long error = mnt_want_write(path->mnt);
        if (!error) {
            error = chown_common(path, user, group);
            mnt_drop_write(path->mnt);
        }
        return error;
    });
}

long sys_chown(const char __user *filename, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, 0);
}

long sys_lchown(const char __user *filename, uid_t user, gid_t group)
{
    return sys_fchownat(AT_FDCWD, filename, user, group, AT_SYMLINK_NOFOLLOW);
}

long sys_fchown(unsigned int fd, uid_t user, gid_t group)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = mnt_want_write_file(f.file);
    if (!error) {
        audit_inode(nullptr, f.file->f_path.dentry, 0);
        error = chown_common(&f.file->f_path, user, group);
        mnt_drop_write_file(f.file);
    }
    fdput(f);
    return error;
}

// No terminal can be a task's controlling terminal before the terminal
// layer exists: there is nothing to hang up.
long sys_vhangup(void)
{
    if (capable(CAP_SYS_TTY_CONFIG)) {
        tty_vhangup_self();
        return 0;
    }
    return -EPERM;
}

} // extern "C"
