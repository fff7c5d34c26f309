// Opening by path on a private ramfs: creation and its exclusive form
// (also over a dangling symlink), truncation, what a trailing slash or
// O_DIRECTORY demands, symlinks at the end, path-only opens, the unnamed
// temporary file, append-only and no-atime refusals, and the creator's
// right to open what it just created whatever the mode says.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/file.h>
#include <tovix/slab.h>
#include <uapi/tovix/fcntl.h>

#include "tree_util.h"

namespace {

struct file *open_in(struct ptree *pt, const char *name, int flags, umode_t mode = 0644)
{
    struct open_flags op;
    int err = build_open_flags(flags, mode, &op);
    if (err)
        return static_cast<struct file *>(ERR_PTR(err));
    return do_file_open_root(pt->root, pt->mnt, name, &op);
}

// The result of an open as a number: 0 for a file (which is closed), else
// the error.
long open_result(struct ptree *pt, const char *name, int flags, struct dentry **opened = nullptr)
{
    struct file *f = open_in(pt, name, flags);
    if (IS_ERR(f))
        return PTR_ERR(f);
    if (opened)
        *opened = f->f_path.dentry;
    fput(f);
    return 0;
}

struct dentry *find(struct ptree *pt, const char *name)
{
    struct path p;
    if (pt_lookup(pt, name, 0, &p))
        return nullptr;
    struct dentry *d = p.dentry;
    path_put(&p);
    return d;
}

struct open_tree {
    struct dentry *dir, *file, *link, *dang, *dirlink;
};

bool make_tree(ktest *t, struct ptree *pt, struct open_tree *o)
{
    *o = {};
    o->dir = pt_mkdir(t, pt->root, "dir", 0755);
    o->file = pt_mkfile(t, pt->root, "file", 0644);
    o->link = pt_symlink(t, pt->root, "link", "file");
    o->dang = pt_symlink(t, pt->root, "dang", "made");
    o->dirlink = pt_symlink(t, pt->root, "dirlink", "dir");
    return o->dir && o->file && o->link && o->dang && o->dirlink;
}

void drop_tree(struct open_tree *o)
{
    for (struct dentry *d : {o->dir, o->file, o->link, o->dang, o->dirlink})
        dput(d);
}

// One row per open request and its answer.
void open_requests(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct open_tree o;
    if (make_tree(t, &pt, &o)) {
        struct row {
            const char *name;
            int flags;
            long err;
            struct dentry *opened; // null: not checked
        } rows[] = {
            {"file", O_RDONLY, 0, o.file},
            {"file", O_RDWR, 0, o.file},
            {"link", O_RDONLY, 0, o.file}, // a trailing symlink is followed
            {"link", O_RDONLY | O_NOFOLLOW, -ELOOP, nullptr},
            {"link", O_PATH | O_NOFOLLOW, 0, o.link}, // the link itself
            {"dirlink", O_RDONLY | O_DIRECTORY, 0, o.dir},
            {"file", O_RDONLY | O_DIRECTORY, -ENOTDIR, nullptr},
            {"file/", O_RDONLY, -ENOTDIR, nullptr},
            {"dir", O_WRONLY, -EISDIR, nullptr},
            {"dir", O_RDONLY, 0, o.dir},
            {"dir", O_RDONLY | O_CREAT, -EISDIR, nullptr},
            {"new/", O_RDWR | O_CREAT, -EISDIR, nullptr},
            {"file", O_RDWR | O_CREAT | O_EXCL, -EEXIST, nullptr},
            // The exclusive form never follows a link, even a dangling one.
            {"dang", O_RDWR | O_CREAT | O_EXCL, -EEXIST, nullptr},
            {"link", O_RDWR | O_CREAT | O_EXCL, -EEXIST, nullptr},
            {"missing", O_RDONLY, -ENOENT, nullptr},
            {"dir/missing/x", O_RDWR | O_CREAT, -ENOENT, nullptr},
            {"file/x", O_RDWR | O_CREAT, -ENOTDIR, nullptr},
            {".", O_RDONLY, 0, pt.root},
            {"dir/..", O_RDONLY | O_DIRECTORY, 0, pt.root},
            // ramfs keeps no unnamed temporary files.
            {"dir", O_TMPFILE | O_RDWR, -EOPNOTSUPP, nullptr},
        };
        for (const row &r : rows) {
            struct dentry *opened = nullptr;
            long err = open_result(&pt, r.name, r.flags, &opened);
            if (err != r.err || (r.opened && opened != r.opened))
                ktest_fail(t, __FILE__, __LINE__, "open \"%s\" %#x: %ld, expected %ld%s", r.name, r.flags, err,
                           r.err, err == r.err ? " (other dentry)" : "");
        }
        // Without O_EXCL, creating through a dangling link makes its target.
        KT_EXPECT_EQ(t, open_result(&pt, "dang", O_RDWR | O_CREAT), 0);
        struct dentry *made = find(&pt, "made");
        KT_EXPECT(t, made && made->d_inode && S_ISREG(made->d_inode->i_mode));
    }
    flush_delayed_fput();
    drop_tree(&o);
    ptree_end(&pt);
}

// O_TRUNC empties an existing file; a file created by the same open is
// never truncated (nothing to lose), and a read-only open cannot truncate
// a file on a read-only mount.
void truncation(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct open_tree o;
    if (make_tree(t, &pt, &o)) {
        struct file *f = open_in(&pt, "file", O_WRONLY);
        if (!IS_ERR(f)) {
            loff_t pos = 0;
            KT_EXPECT_EQ(t, __kernel_write(f, "twelve bytes", 12, &pos), 12);
            fput(f);
        }
        KT_EXPECT_EQ(t, i_size_read(o.file->d_inode), 12);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY), 0);
        KT_EXPECT_EQ(t, i_size_read(o.file->d_inode), 12);
        KT_EXPECT_EQ(t, open_result(&pt, "link", O_WRONLY | O_TRUNC), 0);
        KT_EXPECT_EQ(t, i_size_read(o.file->d_inode), 0);
        KT_EXPECT_EQ(t, open_result(&pt, "fresh", O_RDWR | O_CREAT | O_TRUNC), 0);
        struct dentry *fresh = find(&pt, "fresh");
        KT_EXPECT(t, fresh && i_size_read(fresh->d_inode) == 0);

        f = open_in(&pt, "file", O_WRONLY);
        if (!IS_ERR(f)) {
            loff_t pos = 0;
            __kernel_write(f, "abc", 3, &pos);
            fput(f);
        }
        pt.mnt->mnt_flags |= MNTF_READONLY;
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY | O_TRUNC), -EROFS);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY), 0);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_WRONLY), -EROFS);
        KT_EXPECT_EQ(t, open_result(&pt, "other", O_RDWR | O_CREAT), -EROFS);
        pt.mnt->mnt_flags &= ~MNTF_READONLY;
        KT_EXPECT_EQ(t, i_size_read(o.file->d_inode), 3);
    }
    flush_delayed_fput();
    drop_tree(&o);
    ptree_end(&pt);
}

// Refusals that depend on who opens: a file created by this very open may
// be opened for writing whatever its mode; reopening it needs the bits.
// Append-only files open for writing only to append; the no-atime flag
// needs ownership.
void who_may_open(ktest *t)
{
    struct ptree pt;
    if (ptree_begin(t, &pt))
        return;
    struct open_tree o;
    if (make_tree(t, &pt, &o)) {
        o.dir->d_inode->i_mode = S_IFDIR | 0777;
        struct cred *c = prepare_creds();
        c->fsuid = KUIDT_INIT(1000);
        c->fsgid = KGIDT_INIT(1000);
        c->cap_effective = CAP_EMPTY_SET;
        const struct cred *old = override_creds(c);

        struct file *f = open_in(&pt, "dir/mine", O_RDWR | O_CREAT | O_EXCL, 0);
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            KT_EXPECT_EQ(t, file_inode(f)->i_mode & 0777, 0);
            fput(f);
        }
        KT_EXPECT_EQ(t, open_result(&pt, "dir/mine", O_RDWR), -EACCES);
        KT_EXPECT_EQ(t, open_result(&pt, "dir/mine", O_PATH), 0); // no access asked
        // Not the owner of "file": no O_NOATIME.
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY | O_NOATIME), -EPERM);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY), 0);
        revert_creds(old);
        put_cred(c);

        o.file->d_inode->i_flags |= IFL_APPEND;
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_WRONLY), -EPERM);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_WRONLY | O_APPEND), 0);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY), 0);
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_WRONLY | O_APPEND | O_TRUNC), -EPERM);
        o.file->d_inode->i_flags &= ~IFL_APPEND;
        KT_EXPECT_EQ(t, open_result(&pt, "file", O_RDONLY | O_NOATIME), 0); // root owns it
    }
    flush_delayed_fput();
    drop_tree(&o);
    ptree_end(&pt);
}

} // namespace

KTEST_SUITE(fs_open, KTEST_CASE(open_requests), KTEST_CASE(truncation), KTEST_CASE(who_may_open));
