// Reading Ostrand's securityfs tree through the VFS, as user space reads
// it: shared by the suite of the tree itself (fs_ktest.cpp) and by the one
// that loads policy through its control files (fs_policy_ktest.cpp).
#pragma once

#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"

// Local to each suite's object, as ostrand_ktest.h's helpers are.
namespace ostrandfs_ktest {
namespace {

inline struct vfsmount *fs_mount()
{
    struct file_system_type *type = get_fs_type("securityfs");
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
    put_filesystem(type);
    return mnt;
}

// The dentry at the '/'-separated `path` below `dir` (counted), or NULL.
inline struct dentry *walk(struct dentry *dir, const char *path)
{
    struct dentry *d = dget(dir);
    char part[64];
    while (*path) {
        size_t n = 0;
        while (path[n] && path[n] != '/' && n < sizeof(part) - 1) {
            part[n] = path[n];
            n++;
        }
        part[n] = '\0';
        path += path[n] == '/' ? n + 1 : n;
        if (!d->d_inode) {
            dput(d);
            return nullptr;
        }
        mutex_lock(&d->d_inode->i_mutex);
        struct dentry *next = lookup_one_len(part, d, static_cast<int>(n));
        mutex_unlock(&d->d_inode->i_mutex);
        dput(d);
        if (IS_ERR(next))
            return nullptr;
        if (!next->d_inode) {
            dput(next);
            return nullptr;
        }
        d = next;
    }
    return d;
}

inline bool exists(struct dentry *dir, const char *path)
{
    struct dentry *d = walk(dir, path);
    dput(d);
    return d != nullptr;
}

inline struct file *open_at(struct vfsmount *mnt, struct dentry *dir, const char *path, int flags)
{
    struct dentry *d = walk(dir, path);
    if (!d)
        return static_cast<struct file *>(ERR_PTR(-ENOENT));
    struct path p = {mnt, d};
    struct file *f = dentry_open(&p, flags, current_cred());
    dput(d);
    return f;
}

// The whole file from position 0, `chunk` bytes a read.
inline ssize_t read_all(struct file *f, char *buf, size_t size, size_t chunk = 4096)
{
    path_ops::kernel_ds_scope ds;
    loff_t pos = 0;
    size_t len = 0;
    for (;;) {
        size_t want = size - 1 - len < chunk ? size - 1 - len : chunk;
        if (!want)
            break;
        ssize_t n = vfs_read(f, buf + len, want, &pos);
        if (n < 0)
            return n;
        if (n == 0)
            break;
        len += static_cast<size_t>(n);
    }
    buf[len] = '\0';
    return static_cast<ssize_t>(len);
}

// Fails the case at the caller's file and `line` unless the file at `path`
// reads `want`.
inline void expect_file(ktest *t, struct vfsmount *mnt, struct dentry *dir, const char *path, const char *want,
                        int line, const char *where = __builtin_FILE())
{
    static char buf[1024];
    struct file *f = open_at(mnt, dir, path, O_RDONLY);
    if (IS_ERR(f)) {
        ktest_fail(t, where, line, "open %s: %ld", path, PTR_ERR(f));
        return;
    }
    ssize_t n = read_all(f, buf, sizeof(buf));
    fput(f);
    if (n < 0)
        ktest_fail(t, where, line, "read %s: %ld", path, static_cast<long>(n));
    else if (strcmp(buf, want) != 0)
        ktest_fail(t, where, line, "%s: \"%s\" != \"%s\"", path, buf, want);
}

} // namespace
} // namespace ostrandfs_ktest
