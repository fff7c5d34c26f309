// devtmpfs: a /dev kept by the kernel.  Every device with a number gets a
// node when it is added and loses it when it goes, with the name, mode and
// owner its type or class choose.  The nodes live in one tmpfs instance;
// the thread "kdevtmpfs" mounts it as the root of a mount namespace of its
// own and is the only task that changes it, so requesters only queue a
// request and wait.  User space mounting "devtmpfs" gets that instance.
#include <tovix/completion.h>
#include <tovix/cred.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/kthread.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/nsproxy.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>

#include "base.h"

namespace {

// One request, on the requester's stack.  A mode of 0 asks for removal.
struct req {
    struct req *next;
    struct completion done;
    int err;
    const char *name;
    umode_t mode;
    kuid_t uid;
    kgid_t gid;
    struct device *dev;
};

// The thread; null while devtmpfs is unavailable.  Its address also marks
// the inodes devtmpfs made, so that only those are ever removed.
struct task_struct *thread;
// Newest first.
struct req *requests;
DEFINE_SPINLOCK(req_lock);
DECLARE_COMPLETION(setup_done);
// "devtmpfs.mount=": mount the instance on /dev after the root filesystem.
int mount_dev;

void *const devtmpfs_mark = &thread;

int __init mount_param(char *str)
{
    mount_dev = static_cast<int>(simple_strtoul(str, nullptr, 0));
    return 1;
}
__setup("devtmpfs.mount=", mount_param);

struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    // One instance: every mount shows the nodes the thread made.
    return mount_single(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .fs_flags = 0,
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

// Disks and partitions are the block class's devices; every other node
// is a character device.
bool is_blockdev(struct device *dev) { return dev->class_ == &block_class; }

int submit(struct req *r)
{
    init_completion(&r->done);
    spin_lock(&req_lock);
    r->next = requests;
    requests = r;
    spin_unlock(&req_lock);
    wake_up_process(thread);
    wait_for_completion(&r->done);
    return r->err;
}

// ---- the thread's side: it works relative to its own root, the instance

int dev_mkdir(const char *name, umode_t mode)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, LK_DIRECTORY);
    if (IS_ERR(dentry))
        return static_cast<int>(PTR_ERR(dentry));
    int err = vfs_mkdir(path.dentry->d_inode, dentry, mode);
    if (!err)
        dentry->d_inode->i_private = devtmpfs_mark;
    done_path_create(&path, dentry);
    return err;
}

// Every missing directory along the node's path; one that exists already
// is fine, any other error stops.
int create_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL_CTX);
    if (!path)
        return -ENOMEM;
    int err = 0;
    for (char *s = path;; s++) {
        s = strchr(s, '/');
        if (!s)
            break;
        *s = '\0';
        err = dev_mkdir(path, 0755);
        if (err && err != -EEXIST)
            break;
        err = 0;
        *s = '/';
    }
    kfree(path);
    return err;
}

int handle_create(const char *nodename, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    if (dentry == ERR_PTR(-ENOENT)) {
        create_path(nodename);
        dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    }
    if (IS_ERR(dentry))
        return static_cast<int>(PTR_ERR(dentry));

    int err = vfs_mknod(path.dentry->d_inode, dentry, mode, dev->devt);
    if (!err) {
        // Set explicitly: the umask must not trim the mode.
        struct iattr newattrs = {};
        newattrs.ia_mode = mode;
        newattrs.ia_uid = uid;
        newattrs.ia_gid = gid;
        newattrs.ia_valid = IA_MODE | IA_UID | IA_GID;
        mutex_lock(&dentry->d_inode->i_mutex);
        notify_change(dentry, &newattrs, nullptr);
        mutex_unlock(&dentry->d_inode->i_mutex);
        dentry->d_inode->i_private = devtmpfs_mark;
    }
    done_path_create(&path, dentry);
    return err;
}

int dev_rmdir(const char *name)
{
    struct path parent;
    struct dentry *dentry = kern_path_locked(name, &parent);
    if (IS_ERR(dentry))
        return static_cast<int>(PTR_ERR(dentry));
    int err;
    if (!dentry->d_inode)
        err = -ENOENT;
    else if (dentry->d_inode->i_private == devtmpfs_mark)
        err = vfs_rmdir(parent.dentry->d_inode, dentry);
    else
        err = -EPERM;
    dput(dentry);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    return err;
}

// The node's directories from the deepest up, while they are empty and
// devtmpfs's own.
int delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL_CTX);
    if (!path)
        return -ENOMEM;
    int err = 0;
    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        *base = '\0';
        err = dev_rmdir(path);
        if (err)
            break;
    }
    kfree(path);
    return err;
}

// Only a node devtmpfs made, of the device's type and number: user space
// may have put something of its own in its place.
bool dev_mynode(struct device *dev, struct inode *inode, const struct kstat *stat)
{
    if (inode->i_private != devtmpfs_mark)
        return false;
    if (is_blockdev(dev) ? !S_ISBLK(stat->mode) : !S_ISCHR(stat->mode))
        return false;
    return stat->rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev)
{
    struct path parent;
    struct dentry *dentry = kern_path_locked(nodename, &parent);
    if (IS_ERR(dentry))
        return static_cast<int>(PTR_ERR(dentry));

    int err = -ENOENT;
    bool deleted = false;
    if (dentry->d_inode) {
        struct kstat stat;
        struct path p = {.mnt = parent.mnt, .dentry = dentry};
        err = vfs_getattr(&p, &stat);
        if (!err && dev_mynode(dev, dentry->d_inode, &stat)) {
            // An extra hard link or an open file keeps no access.
            struct iattr newattrs = {};
            newattrs.ia_uid = GLOBAL_ROOT_UID;
            newattrs.ia_gid = GLOBAL_ROOT_GID;
            newattrs.ia_mode = stat.mode & ~0777;
            newattrs.ia_valid = IA_UID | IA_GID | IA_MODE;
            mutex_lock(&dentry->d_inode->i_mutex);
            notify_change(dentry, &newattrs, nullptr);
            mutex_unlock(&dentry->d_inode->i_mutex);
            err = vfs_unlink(parent.dentry->d_inode, dentry, nullptr);
            if (!err || err == -ENOENT)
                deleted = true;
        }
    } else {
        deleted = true;
    }
    dput(dentry);
    mutex_unlock(&parent.dentry->d_inode->i_mutex);
    path_put(&parent);
    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

int handle(const char *name, umode_t mode, kuid_t uid, kgid_t gid, struct device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

int devtmpfsd(void *p)
{
    int *err = static_cast<int *>(p);
    *err = static_cast<int>(sys_unshare(CLONE_NEWNS));
    if (*err)
        goto out;
    *err = static_cast<int>(sys_mount("devtmpfs", "/", "devtmpfs", MS_SILENT, const_cast<char *>("mode=0755")));
    if (*err)
        goto out;
    // The instance now covers "/": step onto it and make it the root.
    sys_chdir("/..");
    sys_chroot(".");
    complete(&setup_done);
    for (;;) {
        spin_lock(&req_lock);
        while (requests) {
            struct req *r = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            while (r) {
                struct req *next = r->next;
                r->err = handle(r->name, r->mode, r->uid, r->gid, r->dev);
                complete(&r->done);
                r = next;
            }
            spin_lock(&req_lock);
        }
        __set_current_state(TASK_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
out:
    complete(&setup_done);
    return *err;
}

} // namespace

extern "C" {

int devtmpfs_create_node(struct device *dev)
{
    if (!thread)
        return 0;

    struct req r = {};
    const char *tmp = nullptr;
    r.mode = 0;
    r.uid = GLOBAL_ROOT_UID;
    r.gid = GLOBAL_ROOT_GID;
    r.name = device_get_devnode(dev, &r.mode, &r.uid, &r.gid, &tmp);
    if (!r.name)
        return -ENOMEM;
    if (r.mode == 0)
        r.mode = 0600;
    r.mode |= is_blockdev(dev) ? S_IFBLK : S_IFCHR;
    r.dev = dev;
    int err = submit(&r);
    kfree(tmp);
    return err;
}

int devtmpfs_delete_node(struct device *dev)
{
    if (!thread)
        return 0;

    struct req r = {};
    const char *tmp = nullptr;
    r.name = device_get_devnode(dev, nullptr, nullptr, nullptr, &tmp);
    if (!r.name)
        return -ENOMEM;
    r.mode = 0;
    r.dev = dev;
    int err = submit(&r);
    kfree(tmp);
    return err;
}

// After the root filesystem is mounted, with "devtmpfs.mount=1": the
// instance on MNTDIR (relative to the caller's working directory).
int devtmpfs_mount(const char *mntdir)
{
    if (!mount_dev || !thread)
        return 0;
    int err = static_cast<int>(sys_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr));
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %i\n", err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return err;
}

int __init devtmpfs_init(void)
{
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }

    struct task_struct *t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
    if (IS_ERR(t)) {
        err = static_cast<int>(PTR_ERR(t));
    } else {
        wait_for_completion(&setup_done);
        if (!err)
            WRITE_ONCE(thread, t);
    }
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        unregister_filesystem(&dev_fs_type);
        return err;
    }
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}

} // extern "C"
