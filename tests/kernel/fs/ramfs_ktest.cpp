// ramfs instances: the one mount option, link counts of directories,
// data that lives only in the page cache (written across pages, read
// back, never on the reclaimable lists, limited only by the largest
// indexable file), and an instance that leaves nothing behind once it is
// unmounted.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/pagemap.h>
#include <tovix/string.h>

#include "fs_fixture.h"

namespace {

void mount_option_sets_the_root_mode(ktest *t)
{
    struct {
        const char *opts;
        int err;
        umode_t mode; // of the root, without the type
    } cases[] = {
        {nullptr, 0, 0755},
        {"mode=1777", 0, 01777},
        {"size=10m,mode=700", 0, 0700}, // options of a stand-in tmpfs are ignored
        {",,mode=17777,", 0, 07777},    // empty items skipped, masked
        {"mode=9", 0, 0755},                // not an octal number: not this option
        {"mode=777777777777", -EINVAL, 0},  // an octal number out of range
    };
    struct file_system_type *type = get_fs_type("ramfs");
    KT_EXPECT(t, type != nullptr);
    if (!type)
        return;
    for (auto &c : cases) {
        char opts[32] = {};
        if (c.opts)
            strlcpy(opts, c.opts, sizeof(opts));
        struct vfsmount *mnt = vfs_kern_mount(type, MOUNT_KERNMOUNT, "ramfs", c.opts ? opts : nullptr);
        if (c.err) {
            KT_EXPECT_EQ(t, IS_ERR(mnt) ? PTR_ERR(mnt) : 0, c.err);
            if (!IS_ERR(mnt))
                kern_unmount(mnt);
            continue;
        }
        if (IS_ERR(mnt)) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld", c.opts ? c.opts : "", PTR_ERR(mnt));
            continue;
        }
        struct inode *root = mnt->mnt_root->d_inode;
        KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | c.mode);
        KT_EXPECT_EQ(t, root->i_nlink, 2u);
        KT_EXPECT_EQ(t, mnt->mnt_sb->s_magic, 0x858458f6u);
        KT_EXPECT_EQ(t, mnt->mnt_sb->s_maxbytes, 0x7ffffffffffLL);
        kern_unmount(mnt);
    }
}

void directories_count_their_links(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct inode *root = f.root->d_inode;
    struct dentry *a = fsfix_mkdir(f.root, "a", 0755);
    KT_EXPECT(t, !IS_ERR(a));
    if (IS_ERR(a)) {
        fsfix_unmount(&f);
        return;
    }
    // A new directory: its own "." and its entry; the parent gains "..".
    KT_EXPECT_EQ(t, a->d_inode->i_nlink, 2u);
    KT_EXPECT_EQ(t, root->i_nlink, 3u);
    KT_EXPECT(t, S_ISDIR(a->d_inode->i_mode));
    struct dentry *b = fsfix_mkdir(a, "b", 0700);
    struct dentry *x = fsfix_create(a, "x", 0644);
    KT_EXPECT(t, !IS_ERR(b) && !IS_ERR(x));
    KT_EXPECT_EQ(t, a->d_inode->i_nlink, 3u);
    KT_EXPECT_EQ(t, x->d_inode->i_nlink, 1u);
    KT_EXPECT(t, S_ISREG(x->d_inode->i_mode));
    KT_EXPECT(t, IS_ERR(fsfix_mkdir(a, "x", 0755)) && PTR_ERR(fsfix_mkdir(a, "x", 0755)) == -EEXIST);

    KT_EXPECT_EQ(t, fsfix_rmdir(f.root, a), -ENOTEMPTY);
    KT_EXPECT_EQ(t, fsfix_rmdir(a, b), 0);
    KT_EXPECT_EQ(t, a->d_inode->i_nlink, 2u);
    KT_EXPECT_EQ(t, fsfix_unlink(a, x), 0);
    KT_EXPECT_EQ(t, fsfix_rmdir(f.root, a), 0);
    KT_EXPECT_EQ(t, root->i_nlink, 2u);
    dput(x);
    dput(b);
    dput(a);
    fsfix_unmount(&f);
}

void data_lives_in_the_page_cache(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *d = fsfix_create(f.root, "data", 0644);
    struct file *file = IS_ERR(d) ? static_cast<struct file *>(static_cast<void *>(d)) : fsfix_open(&f, d, O_RDWR);
    KT_EXPECT(t, !IS_ERR(file));
    if (IS_ERR(file)) {
        if (!IS_ERR(d))
            dput(d);
        fsfix_unmount(&f);
        return;
    }
    struct inode *inode = d->d_inode;
    // Across a page boundary.
    const char text[] = "written across two pages";
    loff_t pos = 4090;
    KT_EXPECT_EQ(t, fsfix_write(file, text, sizeof(text), &pos), (ssize_t)sizeof(text));
    KT_EXPECT_EQ(t, i_size_read(inode), 4090 + (loff_t)sizeof(text));
    KT_EXPECT_EQ(t, inode->i_mapping->nrpages, 2u);
    // Never reclaimed, never written back.
    KT_EXPECT(t, mapping_unevictable(inode->i_mapping));
    char back[sizeof(text) + 8] = {};
    pos = 4090;
    KT_EXPECT_EQ(t, fsfix_read(file, back, sizeof(back), &pos), (ssize_t)sizeof(text));
    KT_EXPECT(t, memcmp(back, text, sizeof(text)) == 0);
    // The hole before it reads as zeros.
    char zeros[16];
    memset(zeros, 0x55, sizeof(zeros));
    pos = 100;
    KT_EXPECT_EQ(t, fsfix_read(file, zeros, sizeof(zeros), &pos), (ssize_t)sizeof(zeros));
    bool all_zero = true;
    for (char c : zeros)
        all_zero = all_zero && c == 0;
    KT_EXPECT(t, all_zero);

    // The largest file is 2^43 - 1 bytes: not a byte further.
    pos = 0x7ffffffffffLL;
    KT_EXPECT_EQ(t, fsfix_write(file, "z", 1, &pos), -EFBIG);
    fsfix_close(file);
    dput(d);
    fsfix_unmount(&f);
}

void unmount_leaves_nothing_behind(ktest *t)
{
    struct fsfix_counts before = fsfix_count();
    for (int round = 0; round < 3; round++) {
        fs_fixture f;
        if (fsfix_mount_ramfs(t, &f))
            return;
        struct dentry *dir = fsfix_mkdir(f.root, "dir", 0755);
        struct dentry *file = IS_ERR(dir) ? dir : fsfix_create(dir, "file", 0644);
        struct dentry *link = IS_ERR(dir) ? dir : fsfix_symlink(dir, "link", "file");
        KT_EXPECT(t, !IS_ERR(dir) && !IS_ERR(file) && !IS_ERR(link));
        if (!IS_ERR(file)) {
            struct file *fp = fsfix_open(&f, file, O_RDWR);
            if (!IS_ERR(fp)) {
                loff_t pos = 0;
                fsfix_write(fp, "x", 1, &pos);
                fsfix_close(fp);
            }
        }
        // The case lets go of its references; the pinned tree stays until
        // the instance goes.
        if (!IS_ERR(link))
            dput(link);
        if (!IS_ERR(file))
            dput(file);
        if (!IS_ERR(dir))
            dput(dir);
        fsfix_unmount(&f);
    }
    fsfix_expect_counts(t, before, "after three mount cycles");
}

} // namespace

KTEST_SUITE(ramfs, KTEST_CASE(mount_option_sets_the_root_mode), KTEST_CASE(directories_count_their_links),
            KTEST_CASE(data_lives_in_the_page_cache), KTEST_CASE(unmount_leaves_nothing_behind));
