// tmpfs names through the system calls on a mounted instance: the inode
// limit counting hard links, directory sizes and link counts, where link
// targets are kept by length, unnamed temporary files, and the umask that
// tmpfs (with ACL support, so the VFS leaves the umask to it) takes off a
// new file's mode.
#include <initializer_list>

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../fs/fs_fixture.h"
#include "../fs/path_ops.h"

using namespace path_ops;

namespace {

// A tmpfs instance mounted on its own directory of the root for a case;
// the mount and the directory go at the end.
struct tmpfs_dir {
    const char *dir;
    long err;
    tmpfs_dir(const char *d, const char *opts) : dir(d)
    {
        do_mkdir(d);
        char text[64] = {};
        if (opts)
            strlcpy(text, opts, sizeof(text));
        err = path_ops::do_mount("tmpfs", d, "tmpfs", 0, opts ? text : nullptr);
    }
    ~tmpfs_dir()
    {
        if (!err)
            do_umount(dir);
        do_rmdir(dir);
    }
    struct shmem_sb_info *sbinfo() const
    {
        struct vfsmount *mnt = mount_of(dir);
        return mnt ? static_cast<struct shmem_sb_info *>(mnt->mnt_sb->s_fs_info) : nullptr;
    }
};

long free_inodes(const tmpfs_dir &m)
{
    struct shmem_sb_info *s = m.sbinfo();
    return s ? (long)s->free_inodes : -1;
}

// Each name costs one inode of the limit, a hard link too; removing one
// of two names gives its inode back.
void hard_links_count_against_the_inode_limit(ktest *t)
{
    private_fs pfs;
    tmpfs_dir m("/kts_ilimit", "nr_inodes=4");
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    KT_EXPECT_EQ(t, free_inodes(m), 3); // the root holds one
    KT_EXPECT_EQ(t, do_mkfile("/kts_ilimit/a"), 0);
    KT_EXPECT_EQ(t, do_link("/kts_ilimit/a", "/kts_ilimit/b"), 0);
    KT_EXPECT_EQ(t, do_link("/kts_ilimit/a", "/kts_ilimit/c"), 0);
    KT_EXPECT_EQ(t, free_inodes(m), 0);
    KT_EXPECT_EQ(t, do_link("/kts_ilimit/a", "/kts_ilimit/d"), -ENOSPC);
    KT_EXPECT_EQ(t, do_mkfile("/kts_ilimit/e"), -ENOSPC);
    KT_EXPECT_EQ(t, do_mkdir("/kts_ilimit/f"), -ENOSPC);
    KT_EXPECT_EQ(t, do_symlink("a", "/kts_ilimit/g"), -ENOSPC);
    struct inode *a = inode_of("/kts_ilimit/a");
    KT_EXPECT(t, a && a->i_nlink == 3);

    KT_EXPECT_EQ(t, do_unlink("/kts_ilimit/b"), 0);
    KT_EXPECT_EQ(t, free_inodes(m), 1);
    KT_EXPECT_EQ(t, do_link("/kts_ilimit/c", "/kts_ilimit/d"), 0);
    KT_EXPECT_EQ(t, free_inodes(m), 0);
    for (const char *n : {"/kts_ilimit/a", "/kts_ilimit/c", "/kts_ilimit/d"})
        KT_EXPECT_EQ(t, do_unlink(n), 0);
    settle();
    // Every name and the inode itself are back.
    KT_EXPECT_EQ(t, free_inodes(m), 3);
}

// Each name adds 20 to its directory's size; directories count their
// links; rename moves both.
void directories_count_names_and_links(ktest *t)
{
    private_fs pfs;
    tmpfs_dir m("/kts_dirs", nullptr);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    struct inode *root = inode_of("/kts_dirs");
    KT_EXPECT(t, root && root->i_size == 40 && root->i_nlink == 2);
    KT_EXPECT_EQ(t, do_mkdir("/kts_dirs/d1"), 0);
    KT_EXPECT_EQ(t, do_mkdir("/kts_dirs/d2"), 0);
    KT_EXPECT_EQ(t, do_mkfile("/kts_dirs/d1/f"), 0);
    struct inode *d1 = inode_of("/kts_dirs/d1");
    struct inode *d2 = inode_of("/kts_dirs/d2");
    KT_EXPECT(t, d1 && d2);
    if (!root || !d1 || !d2)
        return;
    KT_EXPECT_EQ(t, root->i_size, 80);
    KT_EXPECT_EQ(t, root->i_nlink, 4u);
    KT_EXPECT_EQ(t, d1->i_size, 60);
    KT_EXPECT_EQ(t, do_rmdir("/kts_dirs/d1"), -ENOTEMPTY);

    // A file moves: sizes follow it.
    KT_EXPECT_EQ(t, do_rename("/kts_dirs/d1/f", "/kts_dirs/d2/f"), 0);
    KT_EXPECT_EQ(t, d1->i_size, 40);
    KT_EXPECT_EQ(t, d2->i_size, 60);
    // A directory moves: its ".." link follows it.
    KT_EXPECT_EQ(t, do_mkdir("/kts_dirs/d1/sub"), 0);
    KT_EXPECT_EQ(t, d1->i_nlink, 3u);
    KT_EXPECT_EQ(t, do_rename("/kts_dirs/d1/sub", "/kts_dirs/d2/sub"), 0);
    KT_EXPECT_EQ(t, d1->i_nlink, 2u);
    KT_EXPECT_EQ(t, d2->i_nlink, 3u);
    // Onto a non-empty directory: refused; onto an empty one: it goes.
    KT_EXPECT_EQ(t, do_rename("/kts_dirs/d1", "/kts_dirs/d2"), -ENOTEMPTY);
    KT_EXPECT_EQ(t, do_rename("/kts_dirs/d2/sub", "/kts_dirs/d1"), 0);
    KT_EXPECT_EQ(t, root->i_nlink, 4u);
    KT_EXPECT_EQ(t, root->i_size, 80);
    KT_EXPECT_EQ(t, d2->i_nlink, 2u);
    KT_EXPECT_EQ(t, d2->i_size, 60);
    KT_EXPECT_EQ(t, do_unlink("/kts_dirs/d2/f"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/kts_dirs/d2"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/kts_dirs/d1"), 0);
    KT_EXPECT_EQ(t, root->i_nlink, 2u);
    KT_EXPECT_EQ(t, root->i_size, 40);
}

// Reads a link back through its readlink operation.
int read_link(const char *name, char *buf, int len)
{
    struct path p;
    int err = kern_path(name, 0, &p);
    if (err)
        return err;
    struct inode *inode = p.dentry->d_inode;
    kernel_ds_scope ds;
    err = inode->i_op->readlink ? inode->i_op->readlink(p.dentry, buf, len) : -EINVAL;
    path_put(&p);
    return err;
}

// Targets up to 127 characters live in the inode, longer ones in a page,
// 4096 (with the NUL beyond a page) are refused.
void link_targets_by_length(ktest *t)
{
    private_fs pfs;
    tmpfs_dir m("/kts_links", nullptr);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    static char target[4097];
    static char back[4097];
    struct {
        int len;
        long err;
        unsigned long pages; // the link's page-cache pages
    } cases[] = {
        {1, 0, 0}, {127, 0, 0}, {128, 0, 1}, {4095, 0, 1}, {4096, -ENAMETOOLONG, 0},
    };
    for (auto &c : cases) {
        for (int i = 0; i < c.len; i++)
            target[i] = (char)('a' + (i * 7 + c.len) % 26);
        target[c.len] = '\0';
        long err = do_symlink(target, "/kts_links/l");
        KT_EXPECT_EQ(t, err, c.err);
        if (err) {
            KT_EXPECT(t, !exists("/kts_links/l") && inode_of("/kts_links/l") == nullptr);
            continue;
        }
        struct path p;
        if (kern_path("/kts_links/l", 0, &p) == 0) {
            struct inode *inode = p.dentry->d_inode;
            KT_EXPECT(t, S_ISLNK(inode->i_mode));
            KT_EXPECT_EQ(t, inode->i_mode & 07777, 0777);
            KT_EXPECT_EQ(t, inode->i_size, c.len);
            KT_EXPECT_EQ(t, inode->i_mapping->nrpages, c.pages);
            path_put(&p);
        } else {
            ktest_fail(t, __FILE__, __LINE__, "link of %d not found", c.len);
        }
        memset(back, 0, sizeof(back));
        KT_EXPECT_EQ(t, read_link("/kts_links/l", back, sizeof(back)), c.len);
        KT_EXPECT(t, memcmp(back, target, c.len + 1) == 0);
        // The walk follows it too: a link to "/kts_links" resolves.
        KT_EXPECT_EQ(t, do_unlink("/kts_links/l"), 0);
    }
    // A long link followed by the path walk.
    memset(target, 0, sizeof(target));
    strcpy(target, "/kts_links");
    for (int i = 0; i < 70; i++)
        strcat(target, "/.");
    strcat(target, "/file");
    KT_EXPECT(t, strlen(target) > 128);
    KT_EXPECT_EQ(t, do_mkfile("/kts_links/file"), 0);
    KT_EXPECT_EQ(t, do_symlink(target, "/kts_links/far"), 0);
    KT_EXPECT_EQ(t, do_symlink("file", "/kts_links/near"), 0);
    struct inode *file = inode_of("/kts_links/file");
    KT_EXPECT(t, file && inode_of("/kts_links/far") == file && inode_of("/kts_links/near") == file);
    for (const char *n : {"/kts_links/far", "/kts_links/near", "/kts_links/file"})
        KT_EXPECT_EQ(t, do_unlink(n), 0);
}

// The VFS leaves the umask to tmpfs: with no default ACL on the
// directory it comes off the requested mode, as on a filesystem without
// ACLs.
void umask_comes_off_new_modes(ktest *t)
{
    private_fs pfs;
    tmpfs_dir m("/kts_umask", nullptr);
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    struct vfsmount *mnt = mount_of("/kts_umask");
    KT_EXPECT(t, mnt && (mnt->mnt_sb->s_flags & MOUNT_POSIXACL));
    int saved = current->fs->umask;
    struct {
        int umask;
        umode_t mode_file, want_file, mode_dir, want_dir;
    } cases[] = {
        {022, 0666, 0644, 0777, 0755},
        {077, 0666, 0600, 0777, 0700},
        {0, 0666, 0666, 01777, 01777},
    };
    for (auto &c : cases) {
        current->fs->umask = c.umask;
        long fd = do_open("/kts_umask/f", O_CREAT | O_RDWR, c.mode_file);
        KT_EXPECT(t, fd >= 0);
        if (fd >= 0)
            do_close(fd);
        KT_EXPECT_EQ(t, do_mkdir("/kts_umask/d", c.mode_dir), 0);
        KT_EXPECT_EQ(t, do_mkfile("/kts_umask/n", c.mode_file), 0);
        struct inode *f = inode_of("/kts_umask/f");
        struct inode *d = inode_of("/kts_umask/d");
        struct inode *n = inode_of("/kts_umask/n");
        KT_EXPECT(t, f && f->i_mode == (S_IFREG | c.want_file));
        KT_EXPECT(t, n && n->i_mode == (S_IFREG | c.want_file));
        KT_EXPECT(t, d && d->i_mode == (S_IFDIR | c.want_dir));
        // Nothing was cached that would make the lists differ from the mode.
        KT_EXPECT(t, f && f->i_acl == nullptr && f->i_default_acl == nullptr);
        do_unlink("/kts_umask/f");
        do_unlink("/kts_umask/n");
        do_rmdir("/kts_umask/d");
    }
    current->fs->umask = saved;
}

// An unnamed temporary file holds one inode of the limit until it goes;
// linking it in costs nothing more, and everything comes back at the end.
void temporary_files_keep_the_count(ktest *t)
{
    private_fs pfs;
    tmpfs_dir m("/kts_tmpf", "nr_inodes=3");
    KT_EXPECT_EQ(t, m.err, 0);
    if (m.err)
        return;
    KT_EXPECT_EQ(t, free_inodes(m), 2);
    long fd = do_open("/kts_tmpf", O_TMPFILE | O_RDWR, 0600);
    KT_EXPECT(t, fd >= 0);
    if (fd < 0)
        return;
    KT_EXPECT_EQ(t, free_inodes(m), 1);
    struct inode *dir = inode_of("/kts_tmpf");
    KT_EXPECT(t, dir && dir->i_size == 40); // no name
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_linkat((int)fd, "", AT_FDCWD, "/kts_tmpf/named", AT_EMPTY_PATH), 0);
    }
    KT_EXPECT_EQ(t, free_inodes(m), 1);
    KT_EXPECT(t, dir && dir->i_size == 60);
    do_close(fd);
    KT_EXPECT_EQ(t, do_unlink("/kts_tmpf/named"), 0);
    settle();
    KT_EXPECT_EQ(t, free_inodes(m), 2);
}

KTEST_SUITE(shmem_names, KTEST_CASE(hard_links_count_against_the_inode_limit),
            KTEST_CASE(directories_count_names_and_links), KTEST_CASE(link_targets_by_length),
            KTEST_CASE(umask_comes_off_new_modes), KTEST_CASE(temporary_files_keep_the_count));

} // namespace
