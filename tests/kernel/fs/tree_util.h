// A private ramfs instance for the lookup and open suites, mounted
// internally (no mount namespace involved) and walked with its root as the
// lookup root, plus helpers that make directories, files and symlinks in
// it through the namespace operations.
//
//     ptree pt;
//     if (ptree_begin(t, &pt)) return;
//     struct dentry *a = pt_mkdir(&pt, pt.root, "a", 0755);   // referenced
//     pt_lookup(&pt, "a/f", LK_FOLLOW, &path);                 // relative to pt.root
//     dput(a);
//     ptree_end(&pt);
#pragma once

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <uapi/tovix/stat.h>

struct ptree {
    struct vfsmount *mnt;
    struct dentry *root;
};

static inline int ptree_begin(ktest *t, struct ptree *pt)
{
    pt->mnt = nullptr;
    pt->root = nullptr;
    struct file_system_type *type = get_fs_type("ramfs");
    if (!type) {
        KT_EXPECT(t, !"no ramfs");
        return -ENODEV;
    }
    struct vfsmount *mnt = kern_mount(type);
    put_filesystem(type);
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "kern_mount(ramfs): %ld", PTR_ERR(mnt));
        return (int)PTR_ERR(mnt);
    }
    pt->mnt = mnt;
    pt->root = mnt->mnt_root;
    return 0;
}

static inline void ptree_end(struct ptree *pt) { kern_unmount(pt->mnt); }

// A new entry named `name` in directory `parent`, made by `make` under the
// directory's lock; the referenced dentry, or null (failure reported).
template <typename Make>
static inline struct dentry *pt_make(ktest *t, struct dentry *parent, const char *name, Make make)
{
    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    struct dentry *d = lookup_one_len(name, parent, (int)strlen(name));
    int err = IS_ERR(d) ? (int)PTR_ERR(d) : make(dir, d);
    mutex_unlock(&dir->i_mutex);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "making %s: %d", name, err);
        if (!IS_ERR(d))
            dput(d);
        return nullptr;
    }
    return d;
}

static inline struct dentry *pt_mkdir(ktest *t, struct dentry *parent, const char *name, umode_t mode)
{
    return pt_make(t, parent, name, [mode](struct inode *dir, struct dentry *d) { return vfs_mkdir(dir, d, mode); });
}

static inline struct dentry *pt_mkfile(ktest *t, struct dentry *parent, const char *name, umode_t mode)
{
    return pt_make(t, parent, name,
                   [mode](struct inode *dir, struct dentry *d) { return vfs_create(dir, d, mode, true); });
}

static inline struct dentry *pt_symlink(ktest *t, struct dentry *parent, const char *name, const char *body)
{
    return pt_make(t, parent, name, [body](struct inode *dir, struct dentry *d) { return vfs_symlink(dir, d, body); });
}

static inline int pt_lookup(struct ptree *pt, const char *name, unsigned int flags, struct path *path)
{
    return vfs_path_lookup(pt->root, pt->mnt, name, flags, path);
}
