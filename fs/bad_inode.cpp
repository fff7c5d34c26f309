// Inodes whose contents could not be read.  Every operation answers -EIO
// (poll an error), so that a task that finds one can only drop it.
#include <tovix/anon_inodes.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/stat.h>

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// One stand-in for every operation of the same shape.
template <typename R, typename... Args> R eio(Args...) { return (R)-EIO; }

struct dentry *bad_lookup(struct inode *, struct dentry *, unsigned int)
{
    return static_cast<struct dentry *>(ERR_PTR(-EIO));
}

unsigned int bad_poll(struct file *, struct poll_table_struct *) { return POLLERR; }

constinit const struct inode_operations bad_inode_ops = {
    .lookup = bad_lookup,
    .permission = eio<int, struct inode *, int>,
    .readlink = eio<int, struct dentry *, char *, int>,
    .create = eio<int, struct inode *, struct dentry *, umode_t, bool>,
    .link = eio<int, struct dentry *, struct inode *, struct dentry *>,
    .unlink = eio<int, struct inode *, struct dentry *>,
    .symlink = eio<int, struct inode *, struct dentry *, const char *>,
    .mkdir = eio<int, struct inode *, struct dentry *, umode_t>,
    .rmdir = eio<int, struct inode *, struct dentry *>,
    .mknod = eio<int, struct inode *, struct dentry *, umode_t, dev_t>,
    .rename = eio<int, struct inode *, struct dentry *, struct inode *, struct dentry *>,
    .setattr = eio<int, struct dentry *, struct iattr *>,
    .getattr = eio<int, struct vfsmount *, struct dentry *, struct kstat *>,
    .setxattr = eio<int, struct dentry *, const char *, const void *, size_t, int>,
    .getxattr = eio<ssize_t, struct dentry *, const char *, void *, size_t>,
    .listxattr = eio<ssize_t, struct dentry *, char *, size_t>,
    .removexattr = eio<int, struct dentry *, const char *>,
};

constinit const struct file_operations bad_file_ops = {
    .llseek = eio<loff_t, struct file *, loff_t, int>,
    .read = eio<ssize_t, struct file *, char *, size_t, loff_t *>,
    .write = eio<ssize_t, struct file *, const char *, size_t, loff_t *>,
    .aio_read = eio<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
    .aio_write = eio<ssize_t, struct kiocb *, const struct iovec *, unsigned long, loff_t>,
    .iterate = eio<int, struct file *, struct dir_context *>,
    .poll = bad_poll,
    .unlocked_ioctl = eio<long, struct file *, unsigned int, unsigned long>,
    .compat_ioctl = eio<long, struct file *, unsigned int, unsigned long>,
    .mmap = eio<int, struct file *, struct vm_area_struct *>,
    .open = eio<int, struct inode *, struct file *>,
    .flush = eio<int, struct file *, fl_owner_t>,
    .release = eio<int, struct inode *, struct file *>,
    .fsync = eio<int, struct file *, loff_t, loff_t, int>,
    .aio_fsync = eio<int, struct kiocb *, int>,
    .fasync = eio<int, int, struct file *, int>,
    .lock = eio<int, struct file *, int, struct file_lock *>,
    .sendpage = eio<ssize_t, struct file *, struct page *, int, size_t, loff_t *, int>,
    .get_unmapped_area = eio<unsigned long, struct file *, unsigned long, unsigned long, unsigned long, unsigned long>,
    .check_flags = eio<int, int>,
    .flock = eio<int, struct file *, int, struct file_lock *>,
    .splice_write = eio<ssize_t, struct pipe_inode_info *, struct file *, loff_t *, size_t, unsigned int>,
    .splice_read = eio<ssize_t, struct file *, loff_t *, struct pipe_inode_info *, size_t, unsigned int>,
};

} // namespace

extern "C" {

void make_bad_inode(struct inode *inode)
{
    if (!hlist_unhashed(&inode->i_hash))
        __remove_inode_hash(inode);
    inode->i_mode = S_IFREG;
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_fs_time(inode->i_sb);
    inode->i_op = &bad_inode_ops;
    inode->i_fop = &bad_file_ops;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &bad_inode_ops; }

void iget_failed(struct inode *inode)
{
    make_bad_inode(inode);
    unlock_new_inode(inode);
    iput(inode);
}

} // extern "C"
