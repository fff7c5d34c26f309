// Creating and removing names: the vfs_* checks around the filesystems'
// inode operations (vfs_create lives with opening by path), the parent
// lookup and locking they need, the rename lock, and the system calls
// built on them.
//
// Callers of the vfs_* operations hold the parent directory's i_mutex (for
// rename the pair taken by lock_rename) and write access to the mount;
// the system calls below take all of it and release it before returning.
// Leases are not built, so no delegation ever has to be broken and the
// retry loops for them never run; i_flock stays null.  Without a lock
// validator the directory-lock classes only live in the locking order:
// parent before child, ancestor first.
#include <tovix/auditsc.h>
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/device_cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/fs_struct.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fs.h>
#include <uapi/tovix/limits.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

#include "file_events.h"

extern "C" {
int sysctl_protected_hardlinks = 1;
}

namespace {

bool is_dir_dentry(const struct dentry *d)
{
    unsigned int type = d->d_flags & DFL_TYPE_MASK;
    return type == DFL_TYPE_DIR || type == DFL_TYPE_AUTODIR;
}

bool is_negative(const struct dentry *d) { return !d->d_inode; }

bool is_dead_dir(const struct inode *inode) { return inode->i_flags & IFL_DEAD; }

bool is_append(const struct inode *inode) { return inode->i_flags & IFL_APPEND; }

bool is_immutable(const struct inode *inode) { return inode->i_flags & IFL_IMMUTABLE; }

bool is_swapfile(const struct inode *inode) { return inode->i_flags & IFL_SWAPFILE; }

void dont_mount(struct dentry *dentry)
{
    spin_lock(&dentry->d_lock);
    dentry->d_flags |= DFL_NO_MOUNT;
    spin_unlock(&dentry->d_lock);
}

bool is_mountpoint(const struct dentry *dentry) { return dentry->d_flags & DFL_MOUNTED; }

// Leases are not built: the inode never carries one to break.
int try_break_deleg(struct inode *, struct inode **) { return 0; }

// A regular file that is neither set-user-id nor set-group-id-executable,
// and that the caller may read and write.
bool safe_hardlink_source(struct inode *inode)
{
    umode_t mode = inode->i_mode;
    if (!S_ISREG(mode))
        return false;
    if (mode & S_ISUID)
        return false;
    if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP))
        return false;
    if (inode_permission(inode, PERM_READ | PERM_WRITE))
        return false;
    return true;
}

int may_linkat(struct path *link)
{
    if (!sysctl_protected_hardlinks)
        return 0;
    struct inode *inode = link->dentry->d_inode;
    if (uid_eq(current_cred()->fsuid, inode->i_uid) || safe_hardlink_source(inode) ||
        capable_wrt_inode_uidgid(inode, CAP_FOWNER))
        return 0;
    audit_log_link_denied("linkat", link);
    return -EPERM;
}

// The parent of `name` (a kernel string): its walk left in `nd`.
int kern_path_parent_nd(int dfd, const char *name, unsigned int flags, struct nameidata *nd)
{
    struct filename filename = {};
    filename.name = name;
    return filename_lookup(dfd, &filename, flags | LK_PARENT, nd);
}

int may_mknod(umode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFIFO:
    case S_IFSOCK:
    case 0: // plain file
        return 0;
    case S_IFDIR:
        return -EPERM;
    default:
        return -EINVAL;
    }
}

// Filesystems with access lists apply the mask themselves.
umode_t apply_umask(const struct path *path, umode_t mode)
{
    if (!(path->dentry->d_inode->i_sb->s_flags & MOUNT_POSIXACL))
        mode &= ~current_umask();
    return mode;
}

} // namespace

extern "C" {

// ---- Checks

int may_create(struct inode *dir, struct dentry *child)
{
    audit_inode_child(dir, child, AUDIT_TYPE_CHILD_CREATE);
    if (child->d_inode)
        return -EEXIST;
    if (is_dead_dir(dir))
        return -ENOENT;
    return inode_permission(dir, PERM_WRITE | PERM_EXEC);
}

// The victim may go from `dir`: it exists, the caller may write the
// directory, the sticky rule and the victim's flags allow it, and its
// type matches the request.
int may_delete(struct inode *dir, struct dentry *victim, bool isdir)
{
    struct inode *inode = victim->d_inode;
    if (is_negative(victim))
        return -ENOENT;
    audit_inode_child(dir, victim, AUDIT_TYPE_CHILD_DELETE);
    int error = inode_permission(dir, PERM_WRITE | PERM_EXEC);
    if (error)
        return error;
    if (is_append(dir))
        return -EPERM;
    if (check_sticky(dir, inode) || is_append(inode) || is_immutable(inode) || is_swapfile(inode))
        return -EPERM;
    if (isdir) {
        if (!is_dir_dentry(victim))
            return -ENOTDIR;
        if (IS_ROOT(victim))
            return -EBUSY;
    } else if (is_dir_dentry(victim)) {
        return -EISDIR;
    }
    if (is_dead_dir(dir))
        return -ENOENT;
    if (victim->d_flags & DFL_RENAMED_AWAY)
        return -EBUSY;
    return 0;
}

long do_rmdir(int dfd, const char *pathname)
{
    struct nameidata nd;
    unsigned int lookup_flags = 0;
    struct filename *name;
    struct dentry *dentry;
    int error;
retry:
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);

    switch (nd.last_type) {
    case LAST_DOTDOT:
        error = -ENOTEMPTY;
        goto exit1;
    case LAST_DOT:
        error = -EINVAL;
        goto exit1;
    case LAST_ROOT:
        error = -EBUSY;
        goto exit1;
    }

    nd.flags &= ~LK_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;

    mutex_lock(&nd.path.dentry->d_inode->i_mutex);
    dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
    error = PTR_ERR(dentry);
    if (IS_ERR(dentry))
        goto exit2;
    if (is_negative(dentry)) {
        error = -ENOENT;
        goto exit3;
    }
    error = security_path_rmdir(&nd.path, dentry);
    if (error)
        goto exit3;
    error = vfs_rmdir(nd.path.dentry->d_inode, dentry);
exit3:
    dput(dentry);
exit2:
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    putname(name);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

long do_unlinkat(int dfd, const char *pathname)
{
    struct nameidata nd;
    unsigned int lookup_flags = 0;
    struct filename *name;
    struct dentry *dentry;
    struct inode *inode;
    struct inode *delegated_inode = nullptr;
    int error;
retry:
    inode = nullptr;
    name = user_path_parent(dfd, pathname, &nd, lookup_flags);
    if (IS_ERR(name))
        return PTR_ERR(name);

    error = -EISDIR;
    if (nd.last_type != LAST_NORM)
        goto exit1;

    nd.flags &= ~LK_PARENT;
    error = mnt_want_write(nd.path.mnt);
    if (error)
        goto exit1;
retry_deleg:
    mutex_lock(&nd.path.dentry->d_inode->i_mutex);
    dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
    error = PTR_ERR(dentry);
    if (!IS_ERR(dentry)) {
        if (nd.last.name[nd.last.len]) {
            // A slash after the name asks for a directory.
            if (is_negative(dentry))
                error = -ENOENT;
            else if (is_dir_dentry(dentry))
                error = -EISDIR;
            else
                error = -ENOTDIR;
        } else if (is_negative(dentry)) {
            error = -ENOENT;
        } else {
            inode = dentry->d_inode;
            ihold(inode);
            error = security_path_unlink(&nd.path, dentry);
            if (!error)
                error = vfs_unlink(nd.path.dentry->d_inode, dentry, &delegated_inode);
        }
        dput(dentry);
    }
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    // The inode's last reference goes outside the directory lock.
    if (inode)
        iput(inode);
    inode = nullptr;
    if (delegated_inode) {
        iput(delegated_inode);
        delegated_inode = nullptr;
        goto retry_deleg;
    }
    mnt_drop_write(nd.path.mnt);
exit1:
    path_put(&nd.path);
    putname(name);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

// ---- The operations

int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if ((S_ISCHR(mode) || S_ISBLK(mode)) && !capable(CAP_MKNOD))
        return -EPERM;
    if (!dir->i_op->mknod)
        return -EPERM;
    error = devcgroup_inode_mknod(mode, dev);
    if (error)
        return error;
    error = security_inode_mknod(dir, dentry, mode, dev);
    if (error)
        return error;
    error = dir->i_op->mknod(dir, dentry, mode, dev);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    unsigned int max_links = dir->i_sb->s_max_links;
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->mkdir)
        return -EPERM;
    mode &= (S_IRWXUGO | S_ISVTX);
    error = security_inode_mkdir(dir, dentry, mode);
    if (error)
        return error;
    if (max_links && dir->i_nlink >= max_links)
        return -EMLINK;
    error = dir->i_op->mkdir(dir, dentry, mode);
    if (!error)
        fsnotify_mkdir(dir, dentry);
    return error;
}

int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname)
{
    int error = may_create(dir, dentry);
    if (error)
        return error;
    if (!dir->i_op->symlink)
        return -EPERM;
    error = security_inode_symlink(dir, dentry, oldname);
    if (error)
        return error;
    error = dir->i_op->symlink(dir, dentry, oldname);
    if (!error)
        fsnotify_create(dir, dentry);
    return error;
}

int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry, struct inode **delegated_inode)
{
    struct inode *inode = old_dentry->d_inode;
    unsigned int max_links = dir->i_sb->s_max_links;
    if (!inode)
        return -ENOENT;
    int error = may_create(dir, new_dentry);
    if (error)
        return error;
    if (dir->i_sb != inode->i_sb)
        return -EXDEV;
    if (is_append(inode) || is_immutable(inode))
        return -EPERM;
    if (!dir->i_op->link)
        return -EPERM;
    if (S_ISDIR(inode->i_mode))
        return -EPERM;
    error = security_inode_link(old_dentry, dir, new_dentry);
    if (error)
        return error;

    mutex_lock(&inode->i_mutex);
    // A name removed meanwhile may not come back, unless it is an unnamed
    // temporary file meant to get its first name.
    if (inode->i_nlink == 0 && !(inode->i_state & IST_LINKABLE))
        error = -ENOENT;
    else if (max_links && inode->i_nlink >= max_links)
        error = -EMLINK;
    else {
        error = try_break_deleg(inode, delegated_inode);
        if (!error)
            error = dir->i_op->link(old_dentry, dir, new_dentry);
    }
    if (!error && (inode->i_state & IST_LINKABLE)) {
        spin_lock(&inode->i_lock);
        inode->i_state &= ~IST_LINKABLE;
        spin_unlock(&inode->i_lock);
    }
    mutex_unlock(&inode->i_mutex);
    if (!error)
        fsnotify_link(dir, inode, new_dentry);
    return error;
}

int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode)
{
    struct inode *target = dentry->d_inode;
    int error = may_delete(dir, dentry, false);
    if (error)
        return error;
    if (!dir->i_op->unlink)
        return -EPERM;

    mutex_lock(&target->i_mutex);
    if (is_mountpoint(dentry))
        error = -EBUSY;
    else {
        error = security_inode_unlink(dir, dentry);
        if (!error) {
            error = try_break_deleg(target, delegated_inode);
            if (!error) {
                error = dir->i_op->unlink(dir, dentry);
                if (!error)
                    dont_mount(dentry);
            }
        }
    }
    mutex_unlock(&target->i_mutex);

    if (!error && !(dentry->d_flags & DFL_RENAMED_AWAY)) {
        fsnotify_link_count(target);
        d_delete(dentry);
    }
    return error;
}

int vfs_rmdir(struct inode *dir, struct dentry *dentry)
{
    int error = may_delete(dir, dentry, true);
    if (error)
        return error;
    if (!dir->i_op->rmdir)
        return -EPERM;

    dget(dentry);
    mutex_lock(&dentry->d_inode->i_mutex);
    error = -EBUSY;
    if (is_mountpoint(dentry))
        goto out;
    error = security_inode_rmdir(dir, dentry);
    if (error)
        goto out;
    shrink_dcache_parent(dentry);
    error = dir->i_op->rmdir(dir, dentry);
    if (error)
        goto out;
    dentry->d_inode->i_flags |= IFL_DEAD;
    dont_mount(dentry);
out:
    mutex_unlock(&dentry->d_inode->i_mutex);
    dput(dentry);
    if (!error)
        d_delete(dentry);
    return error;
}

void dentry_unhash(struct dentry *dentry)
{
    shrink_dcache_parent(dentry);
    spin_lock(&dentry->d_lock);
    if (dentry->d_lockref.count == 1)
        __d_drop(dentry);
    spin_unlock(&dentry->d_lock);
}

int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir, struct dentry *new_dentry,
               struct inode **delegated_inode, unsigned int flags)
{
    int error;
    bool is_dir = is_dir_dentry(old_dentry);
    struct inode *source = old_dentry->d_inode;
    struct inode *target = new_dentry->d_inode;
    bool new_is_dir = false;
    unsigned int max_links = new_dir->i_sb->s_max_links;

    if (source == target)
        return 0;

    error = may_delete(old_dir, old_dentry, is_dir);
    if (error)
        return error;

    if (!target) {
        error = may_create(new_dir, new_dentry);
    } else {
        new_is_dir = is_dir_dentry(new_dentry);
        if (!(flags & RENAME_SWAP))
            error = may_delete(new_dir, new_dentry, is_dir);
        else
            error = may_delete(new_dir, new_dentry, new_is_dir);
    }
    if (error)
        return error;

    if (!old_dir->i_op->rename)
        return -EPERM;
    if (flags && !old_dir->i_op->rename2)
        return -EINVAL;

    // Moving a directory to another parent rewrites its "..".
    if (new_dir != old_dir) {
        if (is_dir) {
            error = inode_permission(source, PERM_WRITE);
            if (error)
                return error;
        }
        if ((flags & RENAME_SWAP) && new_is_dir) {
            error = inode_permission(target, PERM_WRITE);
            if (error)
                return error;
        }
    }

    error = security_inode_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        return error;

    // The watchers of the old directory hear the name the entry had.
    unsigned char old_name[NAME_MAX + 1];
    size_t old_len = old_dentry->d_name.len < NAME_MAX ? old_dentry->d_name.len : NAME_MAX;
    memcpy(old_name, old_dentry->d_name.name, old_len);
    old_name[old_len] = 0;

    dget(new_dentry);
    if (!is_dir || (flags & RENAME_SWAP))
        lock_two_nondirectories(source, target);
    else if (target)
        mutex_lock(&target->i_mutex);

    error = -EBUSY;
    if (is_mountpoint(old_dentry) || is_mountpoint(new_dentry))
        goto out;

    if (max_links && new_dir != old_dir) {
        error = -EMLINK;
        if (is_dir && !new_is_dir && new_dir->i_nlink >= max_links)
            goto out;
        if ((flags & RENAME_SWAP) && !is_dir && new_is_dir && old_dir->i_nlink >= max_links)
            goto out;
    }
    if (is_dir && !(flags & RENAME_SWAP) && target)
        shrink_dcache_parent(new_dentry);
    if (!is_dir) {
        error = try_break_deleg(source, delegated_inode);
        if (error)
            goto out;
    }
    if (target && !new_is_dir) {
        error = try_break_deleg(target, delegated_inode);
        if (error)
            goto out;
    }
    if (!flags)
        error = old_dir->i_op->rename(old_dir, old_dentry, new_dir, new_dentry);
    else
        error = old_dir->i_op->rename2(old_dir, old_dentry, new_dir, new_dentry, flags);
    if (error)
        goto out;

    if (!(flags & RENAME_SWAP) && target) {
        if (is_dir)
            target->i_flags |= IFL_DEAD;
        dont_mount(new_dentry);
    }
    if (!(old_dir->i_sb->s_type->fs_flags & FST_RENAME_MOVES_DENTRY)) {
        if (!(flags & RENAME_SWAP))
            d_move(old_dentry, new_dentry);
        else
            d_exchange(old_dentry, new_dentry);
    }
out:
    if (!is_dir || (flags & RENAME_SWAP))
        unlock_two_nondirectories(source, target);
    else if (target)
        mutex_unlock(&target->i_mutex);
    dput(new_dentry);
    if (!error) {
        fsnotify_move(old_dir, new_dir, old_name, is_dir, !(flags & RENAME_SWAP) ? target : nullptr, old_dentry);
        if (flags & RENAME_SWAP)
            fsnotify_move(new_dir, old_dir, old_dentry->d_name.name, new_is_dir, nullptr, new_dentry);
    }
    return error;
}

// ---- Parent lookup for creation

struct dentry *kern_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct dentry *dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    struct nameidata nd;
    int err2;
    // A slash after the name is for directories only.
    bool is_dir = lookup_flags & LK_DIRECTORY;

    lookup_flags &= LK_REVAL;
    int error = kern_path_parent_nd(dfd, pathname, lookup_flags, &nd);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));

    // "/", "." and ".." name nothing that could be created.
    if (nd.last_type != LAST_NORM)
        goto out;
    nd.flags &= ~LK_PARENT;
    nd.flags |= LK_CREATE | LK_EXCL;

    // The write-access error is kept until the lookup has said whether
    // the name exists: EEXIST wins over EROFS.
    err2 = mnt_want_write(nd.path.mnt);
    mutex_lock(&nd.path.dentry->d_inode->i_mutex);
    dentry = __lookup_hash(&nd.last, nd.path.dentry, nd.flags);
    if (IS_ERR(dentry))
        goto unlock;

    error = -EEXIST;
    if (dentry->d_inode)
        goto fail;
    if (unlikely(!is_dir && nd.last.name[nd.last.len])) {
        error = -ENOENT;
        goto fail;
    }
    if (unlikely(err2)) {
        error = err2;
        goto fail;
    }
    *path = nd.path;
    return dentry;
fail:
    dput(dentry);
    dentry = static_cast<struct dentry *>(ERR_PTR(error));
unlock:
    mutex_unlock(&nd.path.dentry->d_inode->i_mutex);
    if (!err2)
        mnt_drop_write(nd.path.mnt);
out:
    path_put(&nd.path);
    return dentry;
}

void done_path_create(struct path *path, struct dentry *dentry)
{
    dput(dentry);
    mutex_unlock(&path->dentry->d_inode->i_mutex);
    mnt_drop_write(path->mnt);
    path_put(path);
}

struct dentry *user_path_create(int dfd, const char *pathname, struct path *path, unsigned int lookup_flags)
{
    struct filename *tmp = getname(pathname);
    if (IS_ERR(tmp))
        return static_cast<struct dentry *>(static_cast<void *>(tmp));
    struct dentry *res = kern_path_create(dfd, tmp->name, path, lookup_flags);
    putname(tmp);
    return res;
}

// ---- The rename lock

struct dentry *lock_rename(struct dentry *p1, struct dentry *p2)
{
    struct dentry *p;
    if (p1 == p2) {
        mutex_lock(&p1->d_inode->i_mutex);
        return nullptr;
    }
    mutex_lock(&p1->d_inode->i_sb->s_vfs_rename_mutex);

    p = d_ancestor(p2, p1);
    if (p) {
        mutex_lock(&p2->d_inode->i_mutex);
        mutex_lock(&p1->d_inode->i_mutex);
        return p;
    }
    p = d_ancestor(p1, p2);
    if (p) {
        mutex_lock(&p1->d_inode->i_mutex);
        mutex_lock(&p2->d_inode->i_mutex);
        return p;
    }
    mutex_lock(&p1->d_inode->i_mutex);
    mutex_lock(&p2->d_inode->i_mutex);
    return nullptr;
}

void unlock_rename(struct dentry *p1, struct dentry *p2)
{
    mutex_unlock(&p1->d_inode->i_mutex);
    if (p1 != p2) {
        mutex_unlock(&p2->d_inode->i_mutex);
        mutex_unlock(&p1->d_inode->i_sb->s_vfs_rename_mutex);
    }
}

// ---- System calls

long sys_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev)
{
    struct dentry *dentry;
    struct path path;
    unsigned int lookup_flags = 0;
    int error = may_mknod(mode);
    if (error)
        return error;
retry:
    dentry = user_path_create(dfd, filename, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);

    mode = apply_umask(&path, mode);
    error = security_path_mknod(&path, dentry, mode, dev);
    if (error)
        goto out;
    switch (mode & S_IFMT) {
    case 0:
    case S_IFREG:
        error = vfs_create(path.dentry->d_inode, dentry, mode, true);
        break;
    case S_IFCHR:
    case S_IFBLK:
        error = vfs_mknod(path.dentry->d_inode, dentry, mode, new_decode_dev(dev));
        break;
    case S_IFIFO:
    case S_IFSOCK:
        error = vfs_mknod(path.dentry->d_inode, dentry, mode, 0);
        break;
    }
out:
    done_path_create(&path, dentry);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

long sys_mknod(const char *filename, umode_t mode, unsigned int dev)
{
    return sys_mknodat(AT_FDCWD, filename, mode, dev);
}

long sys_mkdirat(int dfd, const char *pathname, umode_t mode)
{
    struct dentry *dentry;
    struct path path;
    int error;
    unsigned int lookup_flags = LK_DIRECTORY;
retry:
    dentry = user_path_create(dfd, pathname, &path, lookup_flags);
    if (IS_ERR(dentry))
        return PTR_ERR(dentry);
    mode = apply_umask(&path, mode);
    error = security_path_mkdir(&path, dentry, mode);
    if (!error)
        error = vfs_mkdir(path.dentry->d_inode, dentry, mode);
    done_path_create(&path, dentry);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

long sys_mkdir(const char *pathname, umode_t mode) { return sys_mkdirat(AT_FDCWD, pathname, mode); }

long sys_rmdir(const char *pathname) { return do_rmdir(AT_FDCWD, pathname); }

long sys_unlinkat(int dfd, const char *pathname, int flag)
{
    if ((flag & ~AT_REMOVEDIR) != 0)
        return -EINVAL;
    if (flag & AT_REMOVEDIR)
        return do_rmdir(dfd, pathname);
    return do_unlinkat(dfd, pathname);
}

long sys_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, pathname); }

long sys_symlinkat(const char *oldname, int newdfd, const char *newname)
{
    int error;
    struct dentry *dentry;
    struct path path;
    unsigned int lookup_flags = 0;
    struct filename *from = getname(oldname);
    if (IS_ERR(from))
        return PTR_ERR(from);
retry:
    dentry = user_path_create(newdfd, newname, &path, lookup_flags);
    error = PTR_ERR(dentry);
    if (IS_ERR(dentry))
        goto out_putname;
    error = security_path_symlink(&path, dentry, from->name);
    if (!error)
        error = vfs_symlink(path.dentry->d_inode, dentry, from->name);
    done_path_create(&path, dentry);
    if (error == -ESTALE && !(lookup_flags & LK_REVAL)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
out_putname:
    putname(from);
    return error;
}

long sys_symlink(const char *oldname, const char *newname)
{
    return sys_symlinkat(oldname, AT_FDCWD, newname);
}

long sys_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags)
{
    struct dentry *new_dentry;
    struct path old_path, new_path;
    struct inode *delegated_inode = nullptr;
    int how = 0;
    int error;

    if ((flags & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0)
        return -EINVAL;
    // Linking a descriptor's own file bypasses the lookup's checks.
    if (flags & AT_EMPTY_PATH) {
        if (!capable(CAP_DAC_READ_SEARCH))
            return -ENOENT;
        how = LK_EMPTY;
    }
    if (flags & AT_SYMLINK_FOLLOW)
        how |= LK_FOLLOW;
retry:
    error = user_path_at(olddfd, oldname, how, &old_path);
    if (error)
        return error;

    new_dentry = user_path_create(newdfd, newname, &new_path, (how & LK_REVAL));
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto out;

    error = -EXDEV;
    if (old_path.mnt != new_path.mnt)
        goto out_dput;
    error = may_linkat(&old_path);
    if (unlikely(error))
        goto out_dput;
    error = security_path_link(old_path.dentry, &new_path, new_dentry);
    if (error)
        goto out_dput;
    error = vfs_link(old_path.dentry, new_path.dentry->d_inode, new_dentry, &delegated_inode);
out_dput:
    done_path_create(&new_path, new_dentry);
    if (delegated_inode) {
        iput(delegated_inode);
        delegated_inode = nullptr;
        path_put(&old_path);
        goto retry;
    }
    if (error == -ESTALE && !(how & LK_REVAL)) {
        path_put(&old_path);
        how |= LK_REVAL;
        goto retry;
    }
out:
    path_put(&old_path);
    return error;
}

long sys_link(const char *oldname, const char *newname)
{
    return sys_linkat(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

long sys_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname,
                   unsigned int flags)
{
    struct dentry *old_dir, *new_dir;
    struct dentry *old_dentry, *new_dentry;
    struct dentry *trap;
    struct nameidata oldnd, newnd;
    struct inode *delegated_inode = nullptr;
    struct filename *from;
    struct filename *to;
    unsigned int lookup_flags = 0;
    bool should_retry = false;
    int error;

    if (flags & ~(RENAME_NOCLOBBER | RENAME_SWAP))
        return -EINVAL;
    if ((flags & RENAME_NOCLOBBER) && (flags & RENAME_SWAP))
        return -EINVAL;
retry:
    from = user_path_parent(olddfd, oldname, &oldnd, lookup_flags);
    if (IS_ERR(from)) {
        error = PTR_ERR(from);
        goto exit;
    }
    to = user_path_parent(newdfd, newname, &newnd, lookup_flags);
    if (IS_ERR(to)) {
        error = PTR_ERR(to);
        goto exit1;
    }

    error = -EXDEV;
    if (oldnd.path.mnt != newnd.path.mnt)
        goto exit2;

    old_dir = oldnd.path.dentry;
    error = -EBUSY;
    if (oldnd.last_type != LAST_NORM)
        goto exit2;

    new_dir = newnd.path.dentry;
    if (flags & RENAME_NOCLOBBER)
        error = -EEXIST;
    if (newnd.last_type != LAST_NORM)
        goto exit2;

    error = mnt_want_write(oldnd.path.mnt);
    if (error)
        goto exit2;

    oldnd.flags &= ~LK_PARENT;
    newnd.flags &= ~LK_PARENT;
    if (!(flags & RENAME_SWAP))
        newnd.flags |= LK_RENAME_TARGET;

retry_deleg:
    trap = lock_rename(new_dir, old_dir);

    old_dentry = __lookup_hash(&oldnd.last, old_dir, oldnd.flags);
    error = PTR_ERR(old_dentry);
    if (IS_ERR(old_dentry))
        goto exit3;
    error = -ENOENT;
    if (is_negative(old_dentry))
        goto exit4;
    new_dentry = __lookup_hash(&newnd.last, new_dir, newnd.flags);
    error = PTR_ERR(new_dentry);
    if (IS_ERR(new_dentry))
        goto exit4;
    error = -EEXIST;
    if ((flags & RENAME_NOCLOBBER) && new_dentry->d_inode)
        goto exit5;
    if (flags & RENAME_SWAP) {
        error = -ENOENT;
        if (is_negative(new_dentry))
            goto exit5;
        if (!is_dir_dentry(new_dentry)) {
            error = -ENOTDIR;
            if (newnd.last.name[newnd.last.len])
                goto exit5;
        }
    }
    if (!is_dir_dentry(old_dentry)) {
        error = -ENOTDIR;
        if (oldnd.last.name[oldnd.last.len])
            goto exit5;
        if (!(flags & RENAME_SWAP) && newnd.last.name[newnd.last.len])
            goto exit5;
    }
    // The source is an ancestor of the target directory.
    error = -EINVAL;
    if (old_dentry == trap)
        goto exit5;
    // The target is an ancestor of the source directory.
    if (!(flags & RENAME_SWAP))
        error = -ENOTEMPTY;
    if (new_dentry == trap)
        goto exit5;

    error = security_path_rename(&oldnd.path, old_dentry, &newnd.path, new_dentry, flags);
    if (error)
        goto exit5;
    error = vfs_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, new_dentry, &delegated_inode, flags);
exit5:
    dput(new_dentry);
exit4:
    dput(old_dentry);
exit3:
    unlock_rename(new_dir, old_dir);
    if (delegated_inode) {
        iput(delegated_inode);
        delegated_inode = nullptr;
        goto retry_deleg;
    }
    mnt_drop_write(oldnd.path.mnt);
exit2:
    if (error == -ESTALE && !(lookup_flags & LK_REVAL))
        should_retry = true;
    path_put(&newnd.path);
    putname(to);
exit1:
    path_put(&oldnd.path);
    putname(from);
    if (should_retry) {
        should_retry = false;
        lookup_flags |= LK_REVAL;
        goto retry;
    }
exit:
    return error;
}

long sys_renameat(int olddfd, const char *oldname, int newdfd, const char *newname)
{
    return sys_renameat2(olddfd, oldname, newdfd, newname, 0);
}

long sys_rename(const char *oldname, const char *newname)
{
    return sys_renameat2(AT_FDCWD, oldname, AT_FDCWD, newname, 0);
}

} // extern "C"
