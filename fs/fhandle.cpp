// name_to_handle_at and open_by_handle_at: a file's handle for user space
// and the open of a file by its handle relative to a mount.  The handle
// header is read once for its size and then with its body; what comes
// back is the header alone when the room was too small, so the caller
// learns the size it needs.
#include <tovix/capability.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/exportfs.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fhandle.h>

#include "file_events.h"
#include "mount.h"

namespace {

long do_sys_name_to_handle(const struct path *path, struct file_handle *ufh, int *mnt_id)
{
    const struct export_operations *nop = path->dentry->d_sb->s_export_op;
    // A filesystem that cannot find a file by handle hands out none.
    if (!nop || !nop->fh_to_dentry)
        return -EOPNOTSUPP;
    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(f_handle)))
        return -EFAULT;
    if (f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    struct file_handle *handle = static_cast<struct file_handle *>(kmalloc(sizeof(*handle) + f_handle.handle_bytes, GFP_KERNEL_CTX));
    if (!handle)
        return -ENOMEM;

    int handle_dwords = static_cast<int>(f_handle.handle_bytes >> 2);
    int type = exportfs_encode_fh(path->dentry, reinterpret_cast<struct fid *>(handle->f_handle), &handle_dwords, 0);
    handle->handle_type = type;
    handle->handle_bytes = static_cast<unsigned int>(handle_dwords) * 4;
    unsigned int body = handle->handle_bytes;
    long retval = 0;
    if (handle->handle_bytes > f_handle.handle_bytes || type == FILEID_INVALID || type == -ENOSPC) {
        body = 0; // the header says how much room it takes
        retval = -EOVERFLOW;
    }
    if (copy_to_user(mnt_id, &real_mount(path->mnt)->mnt_id, sizeof(*mnt_id)) ||
        copy_to_user(ufh, handle, sizeof(*handle) + body))
        retval = -EFAULT;
    kfree(handle);
    return retval;
}

// The mount a handle is taken relative to, referenced.
int get_handle_mount(int fd, struct vfsmount **mnt)
{
    if (fd == AT_FDCWD) {
        struct path pwd;
        get_fs_pwd(current->fs, &pwd);
        *mnt = mntget(pwd.mnt);
        path_put(&pwd);
        return 0;
    }
    struct fd f = fdget(static_cast<unsigned int>(fd));
    if (!f.file)
        return -EBADF;
    *mnt = mntget(f.file->f_path.mnt);
    fdput(f);
    return 0;
}

// Reads the caller's handle whole and decodes it: the path it names.
int handle_to_path(int mountdirfd, struct file_handle *ufh, struct path *path)
{
    // Handles let a caller skip every directory's search permission.
    if (!capable(CAP_DAC_READ_SEARCH))
        return -EPERM;
    struct file_handle f_handle;
    if (copy_from_user(&f_handle, ufh, sizeof(f_handle)))
        return -EFAULT;
    if (!f_handle.handle_bytes || f_handle.handle_bytes > MAX_HANDLE_SZ)
        return -EINVAL;
    struct file_handle *handle = static_cast<struct file_handle *>(kmalloc(sizeof(*handle) + f_handle.handle_bytes, GFP_KERNEL_CTX));
    if (!handle)
        return -ENOMEM;
    int err = 0;
    // The size stays the one checked above, whatever user space writes now.
    if (copy_from_user(&handle->handle_type, &ufh->handle_type, sizeof(int) + f_handle.handle_bytes)) {
        err = -EFAULT;
        goto out;
    }
    handle->handle_bytes = f_handle.handle_bytes;
    err = get_handle_mount(mountdirfd, &path->mnt);
    if (err)
        goto out;
    path->dentry = exportfs_decode_fh(path->mnt, reinterpret_cast<struct fid *>(handle->f_handle),
                                      static_cast<int>(handle->handle_bytes >> 2), handle->handle_type,
                                      vfs_dentry_acceptable, nullptr);
    if (IS_ERR(path->dentry)) {
        err = static_cast<int>(PTR_ERR(path->dentry));
        mntput(path->mnt);
    }
out:
    kfree(handle);
    return err;
}

long do_handle_open(int mountdirfd, struct file_handle *ufh, int open_flag)
{
    struct path path;
    int err = handle_to_path(mountdirfd, ufh, &path);
    if (err)
        return err;
    int fd = get_unused_fd_flags(static_cast<unsigned int>(open_flag));
    if (fd < 0) {
        path_put(&path);
        return fd;
    }
    struct file *file = file_open_root(path.dentry, path.mnt, "", open_flag);
    if (IS_ERR(file)) {
        put_unused_fd(static_cast<unsigned int>(fd));
        fd = static_cast<int>(PTR_ERR(file));
    } else {
        fsnotify_open(file);
        fd_install(static_cast<unsigned int>(fd), file);
    }
    path_put(&path);
    return fd;
}

} // namespace

extern "C" {

int vfs_dentry_acceptable(void *, struct dentry *) { return 1; }

long sys_name_to_handle_at(int dfd, const char *name, struct file_handle *handle, int *mnt_id,
                           int flag)
{
    if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? LK_FOLLOW : 0;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;
    struct path path;
    long err = user_path_at(dfd, name, lookup_flags, &path);
    if (err)
        return err;
    err = do_sys_name_to_handle(&path, handle, mnt_id);
    path_put(&path);
    return err;
}

long sys_open_by_handle_at(int mountdirfd, struct file_handle *handle, int flags)
{
    return do_handle_open(mountdirfd, handle, flags);
}

} // extern "C"
