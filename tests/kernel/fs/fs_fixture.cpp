// The file-system suites' shared fixture (see fs_fixture.h).
#include "fs_fixture.h"

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/uaccess.h>

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr unsigned long FSFIX_SIMPLE_MAGIC = 0x46535846; // "FSXF"

int fsfix_simple_fill(struct super_block *sb, void *data, int)
{
    return simple_fill_super(sb, FSFIX_SIMPLE_MAGIC, static_cast<const struct tree_descr *>(data));
}

struct dentry *fsfix_simple_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, fsfix_simple_fill);
}

// The table pointer travels as the mount data: binary, not option text.
struct file_system_type fsfix_simple_type = {
    .name = "fsfix_simple",
    .fs_flags = FST_BINARY_MOUNTDATA,
    .mount = fsfix_simple_mount,
    .kill_sb = kill_litter_super,
};

bool simple_registered;

int take_mount(ktest *t, struct fs_fixture *f, struct vfsmount *mnt, const char *what)
{
    if (IS_ERR_OR_NULL(mnt)) {
        int err = mnt ? static_cast<int>(PTR_ERR(mnt)) : -ENOMEM;
        ktest_fail(t, __FILE__, __LINE__, "mounting %s: %d", what, err);
        *f = {};
        return err;
    }
    f->mnt = mnt;
    f->root = mnt->mnt_root;
    f->sb = mnt->mnt_sb;
    return 0;
}

// Runs an operation that makes `name` under `parent` with the parent's
// i_mutex held; the new dentry on success.
template <typename Op> struct dentry *make_child(struct dentry *parent, const char *name, Op op)
{
    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    struct dentry *d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    if (IS_ERR(d)) {
        mutex_unlock(&dir->i_mutex);
        return d;
    }
    int err = d->d_inode ? -EEXIST : op(dir, d);
    mutex_unlock(&dir->i_mutex);
    if (err) {
        dput(d);
        return static_cast<struct dentry *>(ERR_PTR(err));
    }
    return d;
}

// Refreshes a count the way its fs-table handler does, and returns it.
void refresh(int (*handler)(struct ctl_table *, int, void *, size_t *, loff_t *), void *data, int maxlen)
{
    char buf[128];
    size_t len = sizeof(buf);
    loff_t pos = 0;
    struct ctl_table table = {};
    table.data = data;
    table.maxlen = maxlen;
    table.mode = 0444;
    table.proc_handler = handler;
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    handler(&table, 0, buf, &len, &pos);
    set_fs(old);
}

} // namespace

int fsfix_mount_ramfs(ktest *t, struct fs_fixture *f, const char *opts)
{
    struct file_system_type *type = get_fs_type("ramfs");
    if (!type) {
        ktest_fail(t, __FILE__, __LINE__, "no ramfs type");
        *f = {};
        return -ENODEV;
    }
    // The option text is parsed in place: give the mount its own copy.
    char copy[64] = {};
    if (opts)
        strlcpy(copy, opts, sizeof(copy));
    struct vfsmount *mnt = vfs_kern_mount(type, MOUNT_KERNMOUNT, "ramfs", opts ? copy : nullptr);
    put_filesystem(type);
    return take_mount(t, f, mnt, "ramfs");
}

int fsfix_mount_simple(ktest *t, struct fs_fixture *f, const struct tree_descr *files)
{
    if (!simple_registered) {
        int err = register_filesystem(&fsfix_simple_type);
        if (err && err != -EBUSY) {
            ktest_fail(t, __FILE__, __LINE__, "registering the test filesystem: %d", err);
            *f = {};
            return err;
        }
        simple_registered = true;
    }
    struct vfsmount *mnt =
        vfs_kern_mount(&fsfix_simple_type, MOUNT_KERNMOUNT, "fsfix_simple", const_cast<struct tree_descr *>(files));
    return take_mount(t, f, mnt, "the test filesystem");
}

void fsfix_unmount(struct fs_fixture *f)
{
    if (f->mnt)
        kern_unmount(f->mnt);
    *f = {};
}

struct dentry *fsfix_lookup(struct dentry *parent, const char *name)
{
    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    struct dentry *d = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    mutex_unlock(&dir->i_mutex);
    return d;
}

struct dentry *fsfix_mkdir(struct dentry *parent, const char *name, umode_t mode)
{
    return make_child(parent, name, [mode](struct inode *dir, struct dentry *d) {
        return dir->i_op->mkdir ? dir->i_op->mkdir(dir, d, mode) : -EPERM;
    });
}

struct dentry *fsfix_create(struct dentry *parent, const char *name, umode_t mode)
{
    return make_child(parent, name, [mode](struct inode *dir, struct dentry *d) {
        return dir->i_op->create ? dir->i_op->create(dir, d, (mode & S_IALLUGO) | S_IFREG, true) : -EACCES;
    });
}

struct dentry *fsfix_symlink(struct dentry *parent, const char *name, const char *target)
{
    return make_child(parent, name, [target](struct inode *dir, struct dentry *d) {
        return dir->i_op->symlink ? dir->i_op->symlink(dir, d, target) : -EPERM;
    });
}

struct dentry *fsfix_mknod(struct dentry *parent, const char *name, umode_t mode, dev_t dev)
{
    return make_child(parent, name, [mode, dev](struct inode *dir, struct dentry *d) {
        return dir->i_op->mknod ? dir->i_op->mknod(dir, d, mode, dev) : -EPERM;
    });
}

int fsfix_unlink(struct dentry *parent, struct dentry *child)
{
    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    mutex_lock(&child->d_inode->i_mutex);
    int err = dir->i_op->unlink ? dir->i_op->unlink(dir, child) : -EPERM;
    mutex_unlock(&child->d_inode->i_mutex);
    if (!err)
        d_delete(child);
    mutex_unlock(&dir->i_mutex);
    return err;
}

int fsfix_rmdir(struct dentry *parent, struct dentry *child)
{
    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    dget(child);
    mutex_lock(&child->d_inode->i_mutex);
    int err = dir->i_op->rmdir ? dir->i_op->rmdir(dir, child) : -EPERM;
    if (!err)
        child->d_inode->i_flags |= IFL_DEAD;
    mutex_unlock(&child->d_inode->i_mutex);
    if (!err)
        d_delete(child);
    dput(child);
    mutex_unlock(&dir->i_mutex);
    return err;
}

struct file *fsfix_open(struct fs_fixture *f, struct dentry *dentry, int flags)
{
    struct path path = {f->mnt, dentry};
    return dentry_open(&path, flags | O_LARGEFILE, current_cred());
}

// A test thread's last fput is queued for a worker: the close is finished
// here, so that the next case never meets the file half released (a
// terminal still closing answers an open with -EIO).
void fsfix_close(struct file *file)
{
    fput(file);
    flush_delayed_fput();
}

ssize_t fsfix_read(struct file *file, void *buf, size_t count, loff_t *pos)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ssize_t ret = vfs_read(file, static_cast<char *>(buf), count, pos);
    set_fs(old);
    return ret;
}

ssize_t fsfix_write(struct file *file, const void *buf, size_t count, loff_t *pos)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    ssize_t ret = vfs_write(file, static_cast<const char *>(buf), count, pos);
    set_fs(old);
    return ret;
}

loff_t fsfix_llseek(struct file *file, loff_t offset, int whence) { return vfs_llseek(file, offset, whence); }

ssize_t fsfix_read_all(struct file *file, char *buf, size_t size, size_t chunk)
{
    loff_t pos = 0;
    size_t got = 0;
    while (got < size) {
        size_t n = size - got < chunk ? size - got : chunk;
        ssize_t r = fsfix_read(file, buf + got, n, &pos);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

void fsfix_settle(void)
{
    flush_delayed_fput();
    rcu_barrier();
    // Records freed by the callbacks above may queue more (a dentry's
    // last reference drops its inode's).
    flush_delayed_fput();
    rcu_barrier();
}

struct fsfix_counts fsfix_count(void)
{
    fsfix_settle();
    struct fsfix_counts c;
    refresh(proc_nr_inodes, &inodes_stat, 2 * sizeof(int));
    refresh(proc_nr_dentry, &dentry_stat, 2 * sizeof(long));
    refresh(proc_nr_files, &files_stat, 3 * sizeof(long));
    c.inodes = inodes_stat.nr_inodes;
    c.dentries = dentry_stat.nr_dentry;
    c.files = static_cast<long>(files_stat.nr_files);
    return c;
}

void fsfix_expect_counts(ktest *t, const struct fsfix_counts &before, const char *where)
{
    struct fsfix_counts now = fsfix_count();
    if (now.inodes != before.inodes)
        ktest_fail(t, __FILE__, __LINE__, "%s: inodes %ld, before %ld", where, now.inodes, before.inodes);
    if (now.dentries != before.dentries)
        ktest_fail(t, __FILE__, __LINE__, "%s: dentries %ld, before %ld", where, now.dentries, before.dentries);
    if (now.files != before.files)
        ktest_fail(t, __FILE__, __LINE__, "%s: files %ld, before %ld", where, now.files, before.files);
}
