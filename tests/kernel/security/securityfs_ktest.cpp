// securityfs: entries by mode, the internal mount that the first entry
// brings and the last one takes away, name clashes, removal (null and
// error handles, full directories, names still open, names already
// unhashed), the one superblock a user mount shares, the sysfs mount
// point, and four tasks making and removing entries at once.
//
// Pins are counted relative to the case's start, so entries that other
// code made at boot do not matter; the mount's coming and going is
// checked only when the case starts with none.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kobject.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/securityfs.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"
#include "../fs/sysfs_mount.h"
#include "../sched/ktask.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using path_ops::kernel_ds_scope;

// Files that hand out the text their creator gave them.
ssize_t read_private(struct file *file, char *buf, size_t count, loff_t *pos)
{
    const char *text = static_cast<const char *>(file->private_data);
    return simple_read_from_buffer(buf, count, pos, text, strlen(text));
}
const struct file_operations text_fops = {
    .read = read_private,
    .open = simple_open,
};

// The entry `name` of `dir` as a lookup finds it now: a counted dentry
// (negative when absent) or an error pointer.
struct dentry *lookup(struct dentry *dir, const char *name)
{
    mutex_lock(&dir->d_inode->i_mutex);
    struct dentry *d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
    mutex_unlock(&dir->d_inode->i_mutex);
    return d;
}

// The inode a lookup of `name` finds, or null.
struct inode *inode_of(struct dentry *dir, const char *name)
{
    struct dentry *d = lookup(dir, name);
    if (IS_ERR(d))
        return nullptr;
    struct inode *inode = d->d_inode;
    dput(d);
    return inode;
}

// A user-style mount of the one instance.
struct vfsmount *user_mount()
{
    struct file_system_type *type = get_fs_type("securityfs");
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", nullptr);
    put_filesystem(type);
    return mnt;
}

// The requested mode becomes the inode's as the rows say; files keep the
// caller's data and operations, directories get the pseudo-filesystem
// ones and a link count on themselves and their parent.  The first entry
// mounts the filesystem, the last one unmounts it.
void entries_by_mode(ktest *t)
{
    const int pins = securityfs_pin_count();
    const bool unused = pins == 0;
    if (unused)
        KT_EXPECT(t, !securityfs_mounted());

    struct row {
        const char *name;
        umode_t mode;
        umode_t expect;
    };
    static const row rows[] = {
        {"plain", 0644, S_IFREG | 0644},
        {"all-bits", 07777, S_IFREG | 07777},
        // Another file type is no directory: a regular file.
        {"char-type", S_IFCHR | 0600, S_IFREG | 0600},
        {"fifo-type", S_IFIFO | 0444, S_IFREG | 0444},
        {"dir", S_IFDIR | 0700, S_IFDIR | 0700},
    };
    constexpr int n = sizeof(rows) / sizeof(rows[0]);
    static char cookie[] = "cookie";
    struct dentry *made[n + 1] = {};
    unsigned int root_links = 0; // the root's, before any directory of ours
    for (int i = 0; i < n; i++) {
        const row &r = rows[i];
        struct dentry *d = securityfs_create_file(r.name, r.mode, nullptr, cookie, &text_fops);
        if (IS_ERR(d)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.name, PTR_ERR(d));
            continue;
        }
        made[i] = d;
        if (i == 0)
            root_links = d->d_parent->d_inode->i_nlink;
        KT_EXPECT_EQ(t, securityfs_pin_count(), pins + i + 1);
        KT_EXPECT(t, securityfs_mounted());
        struct inode *inode = d->d_inode;
        if (inode->i_mode != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: mode 0%o, expected 0%o", r.name, inode->i_mode, r.expect);
        KT_EXPECT_EQ(t, d->d_sb->s_magic, SECURITYFS_MAGIC);
        KT_EXPECT(t, d->d_parent == d->d_sb->s_root);
        KT_EXPECT(t, inode->i_ino > 1);
        KT_EXPECT(t, inode->i_mtime.tv_sec > 0);
        KT_EXPECT(t, inode->i_private == cookie);
        if (S_ISDIR(r.expect)) {
            KT_EXPECT(t, inode->i_op == &simple_dir_inode_operations);
            KT_EXPECT(t, inode->i_fop == &simple_dir_operations);
            KT_EXPECT_EQ(t, inode->i_nlink, 2u);
        } else {
            KT_EXPECT(t, inode->i_fop == &text_fops);
            KT_EXPECT_EQ(t, inode->i_nlink, 1u);
        }
        KT_EXPECT(t, inode_of(d->d_parent, r.name) == inode);
    }
    // Every entry a fresh number.
    for (int i = 0; i < n; i++)
        for (int j = i + 1; j < n; j++)
            if (made[i] && made[j])
                KT_EXPECT(t, made[i]->d_inode->i_ino != made[j]->d_inode->i_ino);

    made[n] = securityfs_create_dir("made-dir", nullptr);
    KT_EXPECT(t, !IS_ERR(made[n]));
    if (!IS_ERR(made[n])) {
        KT_EXPECT_EQ(t, made[n]->d_inode->i_mode, S_IFDIR | 0755);
        KT_EXPECT(t, made[n]->d_inode->i_private == nullptr);
        // The ".." of each new directory counts on the root, and goes with it.
        struct inode *root = made[n]->d_parent->d_inode;
        KT_EXPECT_EQ(t, root->i_nlink, root_links + 2);
        securityfs_remove(made[n]);
        KT_EXPECT_EQ(t, root->i_nlink, root_links + 1);
        made[n] = nullptr;
    }

    for (struct dentry *d : made)
        if (!IS_ERR_OR_NULL(d))
            securityfs_remove(d);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
    if (unused)
        KT_EXPECT(t, !securityfs_mounted());
}

// A second entry of one name, file or directory, is refused and leaves the
// first one and the pins as they were; the same name in another directory
// is another entry.
void existing_name_refused(ktest *t)
{
    const int pins = securityfs_pin_count();
    struct dentry *first = securityfs_create_file("twice", 0600, nullptr, nullptr, &text_fops);
    if (IS_ERR(first)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(first));
        return;
    }
    struct inode *inode = first->d_inode;
    KT_EXPECT_EQ(t, PTR_ERR(securityfs_create_file("twice", 0644, nullptr, nullptr, &text_fops)), -EEXIST);
    KT_EXPECT_EQ(t, PTR_ERR(securityfs_create_dir("twice", nullptr)), -EEXIST);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins + 1);
    KT_EXPECT(t, inode_of(first->d_parent, "twice") == inode);
    KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0600);

    struct dentry *dir = securityfs_create_dir("twice-dir", nullptr);
    KT_EXPECT(t, !IS_ERR(dir));
    if (!IS_ERR(dir)) {
        struct dentry *inner = securityfs_create_file("twice", 0644, dir, nullptr, &text_fops);
        KT_EXPECT(t, !IS_ERR(inner));
        KT_EXPECT(t, IS_ERR(inner) || inner->d_inode != inode);
        KT_EXPECT_EQ(t, PTR_ERR(securityfs_create_file("twice", 0644, dir, nullptr, &text_fops)), -EEXIST);
        securityfs_remove(inner);
        securityfs_remove(dir);
    }
    securityfs_remove(first);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
}

// Null and error handles are no entries; a directory goes only once it is
// empty (before that it stays, with its pin); a removed name is free
// again at once, also while an open file still holds the old one; an
// entry already out of the name space still gives its pin back.
void removal_rows(ktest *t)
{
    const int pins = securityfs_pin_count();
    securityfs_remove(nullptr);
    securityfs_remove(static_cast<struct dentry *>(ERR_PTR(-ENOMEM)));
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);

    struct dentry *dir = securityfs_create_dir("rm-dir", nullptr);
    if (IS_ERR(dir)) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir: %ld", PTR_ERR(dir));
        return;
    }
    struct dentry *child = securityfs_create_file("child", 0644, dir, nullptr, &text_fops);
    KT_EXPECT(t, !IS_ERR(child));
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins + 2);
    securityfs_remove(dir);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins + 2);
    KT_EXPECT(t, inode_of(dir->d_parent, "rm-dir") == dir->d_inode);
    KT_EXPECT(t, inode_of(dir, "child") != nullptr);
    securityfs_remove(child);
    KT_EXPECT(t, inode_of(dir, "child") == nullptr);
    securityfs_remove(dir);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);

    // Open across the removal.
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    static char text[] = "old";
    struct dentry *d = securityfs_create_file("held", 0444, nullptr, text, &text_fops);
    KT_EXPECT(t, !IS_ERR(d));
    if (!IS_ERR(d)) {
        struct path p = {mnt, d};
        struct file *f = dentry_open(&p, O_RDONLY, current_cred());
        KT_EXPECT(t, !IS_ERR(f));
        securityfs_remove(d);
        KT_EXPECT(t, inode_of(mnt->mnt_root, "held") == nullptr);
        struct dentry *again = securityfs_create_file("held", 0444, nullptr, text, &text_fops);
        KT_EXPECT(t, !IS_ERR(again));
        if (!IS_ERR(f)) {
            // The old file still reads.
            char buf[8] = {};
            kernel_ds_scope ds;
            loff_t pos = 0;
            KT_EXPECT_EQ(t, vfs_read(f, buf, sizeof(buf) - 1, &pos), 3);
            KT_EXPECT_STREQ(t, buf, "old");
            fput(f);
        }
        securityfs_remove(again);
    }
    kern_unmount(mnt);

    // Unhashed behind securityfs's back: the removal unlinks nothing but
    // still gives the entry's pin back.  Another entry keeps the mount up
    // meanwhile: the unhashed one is still there until the case takes it.
    struct dentry *keeper = securityfs_create_file("keeper", 0444, nullptr, nullptr, &text_fops);
    d = securityfs_create_file("unhashed", 0444, nullptr, nullptr, &text_fops);
    KT_EXPECT(t, !IS_ERR(keeper) && !IS_ERR(d));
    if (!IS_ERR(keeper) && !IS_ERR(d)) {
        struct inode *dir_inode = d->d_parent->d_inode;
        d_drop(d);
        securityfs_remove(d);
        KT_EXPECT_EQ(t, securityfs_pin_count(), pins + 1);
        KT_EXPECT(t, d->d_inode != nullptr);
        // What the removal left: the name's reference and the caller's.
        mutex_lock(&dir_inode->i_mutex);
        simple_unlink(dir_inode, d);
        mutex_unlock(&dir_inode->i_mutex);
        dput(d);
        securityfs_remove(keeper);
    }
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
}

// A user mount gets the superblock the kernel's own mount has, entries and
// all, reports the magic number through statfs, and the mount point is the
// sysfs directory kernel/security.
void user_mount_shares_the_superblock(ktest *t)
{
    static char text[] = "shared text\n";
    struct dentry *d = securityfs_create_file("shared", 0444, nullptr, text, &text_fops);
    if (IS_ERR(d)) {
        ktest_fail(t, __FILE__, __LINE__, "create: %ld", PTR_ERR(d));
        return;
    }
    struct vfsmount *mnt = user_mount();
    KT_EXPECT(t, !IS_ERR(mnt));
    if (!IS_ERR(mnt)) {
        KT_EXPECT(t, mnt->mnt_sb == d->d_sb);
        struct path root = {mnt, mnt->mnt_root};
        struct kstatfs st = {};
        KT_EXPECT_EQ(t, vfs_statfs(&root, &st), 0);
        KT_EXPECT_EQ(t, st.f_type, SECURITYFS_MAGIC);
        struct dentry *found = lookup(mnt->mnt_root, "shared");
        KT_EXPECT(t, found == d);
        if (!IS_ERR(found)) {
            struct path p = {mnt, found};
            struct file *f = dentry_open(&p, O_RDONLY, current_cred());
            KT_EXPECT(t, !IS_ERR(f));
            if (!IS_ERR(f)) {
                char buf[32] = {};
                kernel_ds_scope ds;
                loff_t pos = 0;
                KT_EXPECT_EQ(t, vfs_read(f, buf, sizeof(buf) - 1, &pos), strlen(text));
                KT_EXPECT_STREQ(t, buf, text);
                fput(f);
            }
            dput(found);
        }
        kern_unmount(mnt);
    }
    securityfs_remove(d);

    KT_EXPECT(t, security_kobj != nullptr);
    KT_EXPECT(t, security_kobj && security_kobj->parent == kernel_kobj);
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (sys.mnt) {
        struct path p;
        KT_EXPECT_EQ(t, vfs_path_lookup(sys.mnt->mnt_root, sys.mnt, "kernel/security", 0, &p), 0);
        if (p.dentry) {
            KT_EXPECT(t, S_ISDIR(p.dentry->d_inode->i_mode));
            path_put(&p);
        }
    }
}

// Four tasks each make and remove entries of their own, first in the
// root (with nothing else in securityfs, the filesystem is mounted and
// unmounted over and over), then in one shared directory: nothing is
// refused, nothing is left, the pins are as before.
constexpr int kRounds = 200;

struct churn_arg {
    int id;
    struct dentry *dir;
    int failures;
};

int churn(void *p)
{
    auto *a = static_cast<churn_arg *>(p);
    char name[24];
    snprintf(name, sizeof(name), "churn-%d", a->id);
    for (int i = 0; i < kRounds; i++) {
        struct dentry *d = securityfs_create_file(name, 0400, a->dir, nullptr, &text_fops);
        if (IS_ERR(d))
            a->failures++;
        securityfs_remove(d);
    }
    return 0;
}

void run_churn(ktest *t, struct dentry *dir)
{
    churn_arg args[4];
    struct task_struct *tasks[4];
    for (int i = 0; i < 4; i++) {
        args[i] = {i, dir, 0};
        tasks[i] = ktask_start(churn, &args[i], "secfs-churn");
    }
    for (struct task_struct *task : tasks)
        ktask_wait_dead(task);
    for (const churn_arg &a : args)
        KT_EXPECT_EQ(t, a.failures, 0);
}

void four_tasks_make_and_remove(ktest *t)
{
    const int pins = securityfs_pin_count();
    run_churn(t, nullptr);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
    if (pins == 0)
        KT_EXPECT(t, !securityfs_mounted());

    struct dentry *dir = securityfs_create_dir("churn", nullptr);
    if (IS_ERR(dir)) {
        ktest_fail(t, __FILE__, __LINE__, "mkdir: %ld", PTR_ERR(dir));
        return;
    }
    run_churn(t, dir);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins + 1);
    KT_EXPECT(t, simple_empty(dir));
    KT_EXPECT_EQ(t, dir->d_inode->i_nlink, 2u);
    for (int i = 0; i < 4; i++) {
        char name[24];
        snprintf(name, sizeof(name), "churn-%d", i);
        KT_EXPECT(t, inode_of(dir->d_parent, name) == nullptr);
    }
    securityfs_remove(dir);
    KT_EXPECT_EQ(t, securityfs_pin_count(), pins);
}

} // namespace

KTEST_SUITE(securityfs, KTEST_CASE(entries_by_mode), KTEST_CASE(existing_name_refused), KTEST_CASE(removal_rows),
            KTEST_CASE(user_mount_shares_the_superblock), KTEST_CASE(four_tasks_make_and_remove));
