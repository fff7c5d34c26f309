// Path text from (mount, dentry) pairs: d_path and its siblings, the
// filesystem-relative dentry_path, and getcwd.
//
// Every producer writes backwards from the end of the caller's buffer.
// The walks take no dentry locks: they run under RCU, sample
// `mount_lock` and `rename_lock`, and when either moved during a pass they
// walk again holding that lock's spinlock, which keeps writers out
// without counting as a write.
#include "mount.h"

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/kernel.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>

namespace {

int prepend(char **buffer, int *buflen, const char *str, int namelen)
{
    *buflen -= namelen;
    if (*buflen < 0)
        return -ENAMETOOLONG;
    *buffer -= namelen;
    memcpy(*buffer, str, namelen);
    return 0;
}

// "/" and the name.  The name is read once, byte by byte, and stops at
// a NUL: a concurrent rename can leave a shorter name in the old bytes,
// and the sequence check then repeats the walk.
int prepend_name(char **buffer, int *buflen, const struct qstr *name)
{
    const char *dname = reinterpret_cast<const char *>(READ_ONCE(name->name));
    u32 dlen = READ_ONCE(name->len);
    *buflen -= dlen + 1;
    if (*buflen < 0)
        return -ENAMETOOLONG;
    char *p = *buffer -= dlen + 1;
    *p++ = '/';
    while (dlen--) {
        char c = *dname++;
        if (!c)
            break;
        *p++ = c;
    }
    return 0;
}

// A reader of a sequence lock that either samples it or, on the second
// pass, holds its spinlock.
struct seq_reader {
    seqlock_t *lock;
    bool locked;
    unsigned int seq;

    void begin()
    {
        if (locked)
            spin_lock(&lock->lock);
        else
            seq = read_seqbegin(lock);
    }
    // True when the pass must be repeated (with the lock held).
    bool retry()
    {
        if (locked) {
            spin_unlock(&lock->lock);
            return false;
        }
        if (read_seqretry(lock, seq)) {
            locked = true;
            return true;
        }
        return false;
    }
};

void get_fs_root_rcu(struct fs_struct *fs, struct path *root)
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
    } while (read_seqcount_retry(&fs->seq, seq));
}

void get_fs_root_and_pwd_rcu(struct fs_struct *fs, struct path *root, struct path *pwd)
{
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&fs->seq);
        *root = fs->root;
        *pwd = fs->pwd;
    } while (read_seqcount_retry(&fs->seq, seq));
}

bool is_slash_name(const struct dentry *dentry)
{
    return dentry->d_name.len == 1 && dentry->d_name.name[0] == '/';
}

// The NUL, " (deleted)" for an unlinked entry, then the path.
int path_with_deleted(const struct path *path, const struct path *root, char **buf, int *buflen)
{
    prepend(buf, buflen, "\0", 1);
    if (d_unlinked(path->dentry)) {
        int error = prepend(buf, buflen, " (deleted)", 10);
        if (error)
            return error;
    }
    return prepend_path(path, root, buf, buflen);
}

int prepend_unreachable(char **buffer, int *buflen) { return prepend(buffer, buflen, "(unreachable)", 13); }

char *__dentry_path(struct dentry *d, char *buf, int buflen)
{
    char *end, *retval;
    int len, error = 0;
    seq_reader rename{&rename_lock, false, 0};

    if (buflen < 2)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    rcu_read_lock();
    for (;;) {
        struct dentry *dentry = d;
        end = buf + buflen;
        len = buflen;
        error = 0;
        prepend(&end, &len, "\0", 1);
        // The root itself reads "/".
        retval = end - 1;
        *retval = '/';
        rename.begin();
        while (!IS_ROOT(dentry)) {
            struct dentry *parent = READ_ONCE(dentry->d_parent);
            error = prepend_name(&end, &len, &dentry->d_name);
            if (error)
                break;
            retval = end;
            dentry = parent;
        }
        if (!rename.retry())
            break;
    }
    rcu_read_unlock();
    if (error)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    return retval;
}

} // namespace

extern "C" {

int prepend_path(const struct path *path, const struct path *root, char **buffer, int *buflen)
{
    char *bptr;
    int blen;
    int error;
    seq_reader mounts{&mount_lock, false, 0};
    seq_reader renames{&rename_lock, false, 0};

    rcu_read_lock();
    for (;;) {
        mounts.begin();
        for (;;) {
            struct dentry *dentry = path->dentry;
            struct vfsmount *vfsmnt = path->mnt;
            struct mount *mnt = real_mount(vfsmnt);
            bptr = *buffer;
            blen = *buflen;
            error = 0;
            renames.begin();
            while (dentry != root->dentry || vfsmnt != root->mnt) {
                if (dentry == vfsmnt->mnt_root || IS_ROOT(dentry)) {
                    struct mount *parent = READ_ONCE(mnt->mnt_parent);
                    if (mnt != parent) {
                        // Continue from the mountpoint in the parent mount.
                        dentry = READ_ONCE(mnt->mnt_mountpoint);
                        mnt = parent;
                        vfsmnt = &mnt->mnt;
                        continue;
                    }
                    if (IS_ROOT(dentry) && !is_slash_name(dentry))
                        printk(KERN_WARNING "Root dentry has weird name <%.*s>\n", (int)dentry->d_name.len,
                               dentry->d_name.name);
                    // The top of a tree: a namespace's or a detached one.
                    struct mnt_namespace *ns = READ_ONCE(mnt->mnt_ns);
                    error = IS_ERR_OR_NULL(ns) ? 2 : 1;
                    break;
                }
                struct dentry *parent = READ_ONCE(dentry->d_parent);
                error = prepend_name(&bptr, &blen, &dentry->d_name);
                if (error)
                    break;
                dentry = parent;
            }
            if (!renames.retry())
                break;
        }
        if (!mounts.retry())
            break;
    }
    rcu_read_unlock();

    if (error >= 0 && bptr == *buffer) {
        if (--blen < 0)
            error = -ENAMETOOLONG;
        else
            *--bptr = '/';
    }
    *buffer = bptr;
    *buflen = blen;
    return error;
}

char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    char *res = buf + buflen;
    prepend(&res, &buflen, "\0", 1);
    int error = prepend_path(path, root, &res, &buflen);
    if (error < 0)
        return static_cast<char *>(ERR_PTR(error));
    if (error > 0)
        return nullptr;
    return res;
}

char *d_absolute_path(const struct path *path, char *buf, int buflen)
{
    struct path root = {};
    char *res = buf + buflen;
    prepend(&res, &buflen, "\0", 1);
    int error = prepend_path(path, &root, &res, &buflen);
    if (error > 1)
        error = -EINVAL;
    if (error < 0)
        return static_cast<char *>(ERR_PTR(error));
    return res;
}

char *d_path(const struct path *path, char *buf, int buflen)
{
    char *res = buf + buflen;
    struct path root;

    // Pseudo entries name themselves, except as the root of their mount.
    if (path->dentry->d_op && path->dentry->d_op->d_dname && path->dentry != path->mnt->mnt_root)
        return path->dentry->d_op->d_dname(path->dentry, buf, buflen);

    rcu_read_lock();
    get_fs_root_rcu(current->fs, &root);
    int error = path_with_deleted(path, &root, &res, &buflen);
    rcu_read_unlock();
    if (error < 0)
        res = static_cast<char *>(ERR_PTR(error));
    return res;
}

char *dynamic_dname(struct dentry *, char *buffer, int buflen, const char *fmt, ...)
{
    va_list args;
    char temp[64];
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > (int)sizeof(temp) || sz > buflen)
        return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    buffer += buflen - sz;
    return static_cast<char *>(memcpy(buffer, temp, sz));
}

char *simple_dname(struct dentry *dentry, char *buffer, int buflen)
{
    char *end = buffer + buflen;
    // " (deleted)" with its NUL, the name, the slash.
    if (prepend(&end, &buflen, " (deleted)", 11) ||
        prepend(&end, &buflen, reinterpret_cast<const char *>(dentry->d_name.name), dentry->d_name.len) ||
        prepend(&end, &buflen, "/", 1))
        end = static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
    return end;
}

char *dentry_path_raw(struct dentry *dentry, char *buf, int buflen) { return __dentry_path(dentry, buf, buflen); }

char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
    char *p = nullptr;
    if (d_unlinked(dentry)) {
        p = buf + buflen;
        if (prepend(&p, &buflen, "//deleted", 10) != 0)
            return static_cast<char *>(ERR_PTR(-ENAMETOOLONG));
        // The path's NUL lands on the first '/' of the marker.
        buflen++;
    }
    char *retval = __dentry_path(dentry, buf, buflen);
    if (!IS_ERR(retval) && p)
        *p = '/';
    return retval;
}

long sys_getcwd(char *buf, unsigned long size)
{
    struct path pwd, root;
    char *page = static_cast<char *>(kmem_cache_alloc(names_cachep, GFP_KERNEL_CTX));
    if (!page)
        return -ENOMEM;

    long error = -ENOENT;
    rcu_read_lock();
    get_fs_root_and_pwd_rcu(current->fs, &root, &pwd);
    if (!d_unlinked(pwd.dentry)) {
        char *cwd = page + PATH_MAX;
        int buflen = PATH_MAX;
        prepend(&cwd, &buflen, "\0", 1);
        int res = prepend_path(&pwd, &root, &cwd, &buflen);
        rcu_read_unlock();
        if (res < 0) {
            error = res;
            goto out;
        }
        // Outside the task's root: say so instead of pretending.
        if (res > 0) {
            res = prepend_unreachable(&cwd, &buflen);
            if (res) {
                error = res;
                goto out;
            }
        }
        error = -ERANGE;
        unsigned long len = PATH_MAX + page - cwd;
        if (len <= size) {
            error = len;
            if (copy_to_user(buf, cwd, len))
                error = -EFAULT;
        }
    } else {
        rcu_read_unlock();
    }
out:
    kmem_cache_free(names_cachep, page);
    return error;
}

} // extern "C"
