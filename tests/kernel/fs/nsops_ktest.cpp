// Creating and removing names: the refusals of rename, rmdir, unlink,
// mkdir and mknod at their edges, the sticky-directory and hard-link
// protections, and what names do across mounts.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include <tovix/err.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mount.h>

#include "../mm/vm_fixture.h"
#include "path_ops.h"
#include "scoped_creds.h"

using namespace path_ops;

namespace {

struct row {
    const char *what;
    long got;
    long want;
};

template <size_t N> void check_rows(ktest *t, const row (&rows)[N], int line)
{
    for (const row &r : rows)
        if (r.got != r.want)
            ktest_fail(t, __FILE__, line, "%s: %ld, expected %ld", r.what, r.got, r.want);
}

long mknod_k(const char *name, umode_t mode)
{
    kernel_ds_scope ds;
    return sys_mknod(name, mode, 0);
}

long unlinkat_k(const char *name, int flags)
{
    kernel_ds_scope ds;
    return sys_unlinkat(AT_FDCWD, name, flags);
}

long linkat_k(const char *from, const char *to, int flags)
{
    kernel_ds_scope ds;
    return sys_linkat(AT_FDCWD, from, AT_FDCWD, to, flags);
}

void rename_edges(ktest *t)
{
    do_mkdir("/ktn_ren");
    do_mkdir("/ktn_ren/d");
    do_mkdir("/ktn_ren/d/sub");
    do_mkfile("/ktn_ren/f");
    do_mkfile("/ktn_ren/g");
    do_link("/ktn_ren/f", "/ktn_ren/f2");
    struct inode *f = inode_of("/ktn_ren/f");

    const row rows[] = {
        // Onto itself, by the same name or through a hard link: nothing.
        {"file onto itself", do_rename("/ktn_ren/f", "/ktn_ren/f"), 0},
        {"file onto its hard link", do_rename("/ktn_ren/f", "/ktn_ren/f2"), 0},
        {"directory into its own subtree", do_rename("/ktn_ren/d", "/ktn_ren/d/sub/x"), -EINVAL},
        {"directory over its parent", do_rename("/ktn_ren/d/sub", "/ktn_ren/d"), -ENOTEMPTY},
        {"directory over a file", do_rename("/ktn_ren/d", "/ktn_ren/g"), -ENOTDIR},
        {"file over a directory", do_rename("/ktn_ren/g", "/ktn_ren/d"), -EISDIR},
        {"file named with a slash", do_rename("/ktn_ren/g/", "/ktn_ren/h"), -ENOTDIR},
        {"file to a name with a slash", do_rename("/ktn_ren/g", "/ktn_ren/h/"), -ENOTDIR},
        {"missing source", do_rename("/ktn_ren/none", "/ktn_ren/h"), -ENOENT},
        {"dot as the source", do_rename("/ktn_ren/d/.", "/ktn_ren/h"), -EBUSY},
        {"no-clobber onto a name", do_rename("/ktn_ren/g", "/ktn_ren/f", RENAME_NOCLOBBER), -EEXIST},
        {"no-clobber and swap", do_rename("/ktn_ren/g", "/ktn_ren/f", RENAME_NOCLOBBER | RENAME_SWAP), -EINVAL},
        {"unknown flag", do_rename("/ktn_ren/g", "/ktn_ren/f", 0x4), -EINVAL},
        {"swap with nothing", do_rename("/ktn_ren/g", "/ktn_ren/none", RENAME_SWAP), -ENOENT},
    };
    check_rows(t, rows, __LINE__);
    // Both names still there, still one file.
    KT_EXPECT_EQ(t, inode_of("/ktn_ren/f"), f);
    KT_EXPECT_EQ(t, inode_of("/ktn_ren/f2"), f);

    // A real move and a replacement.
    KT_EXPECT_EQ(t, do_rename("/ktn_ren/g", "/ktn_ren/d/sub/g"), 0);
    KT_EXPECT(t, !exists("/ktn_ren/g"));
    KT_EXPECT_EQ(t, do_rename("/ktn_ren/d/sub/g", "/ktn_ren/f2"), 0);
    KT_EXPECT(t, inode_of("/ktn_ren/f2") != f);
    KT_EXPECT_EQ(t, inode_of("/ktn_ren/f"), f);
    KT_EXPECT(t, f->i_nlink == 1);

    do_unlink("/ktn_ren/f");
    do_unlink("/ktn_ren/f2");
    do_rmdir("/ktn_ren/d/sub");
    do_rmdir("/ktn_ren/d");
    KT_EXPECT_EQ(t, do_rmdir("/ktn_ren"), 0);
}

void remove_and_create_edges(ktest *t)
{
    do_mkdir("/ktn_rm");
    do_mkdir("/ktn_rm/d");
    do_mkdir("/ktn_rm/full");
    do_mkfile("/ktn_rm/full/x");
    do_mkfile("/ktn_rm/f");

    const row rows[] = {
        {"rmdir of .", do_rmdir("/ktn_rm/d/."), -EINVAL},
        {"rmdir of ..", do_rmdir("/ktn_rm/d/.."), -ENOTEMPTY},
        {"rmdir of /", do_rmdir("/"), -EBUSY},
        {"rmdir of a file", do_rmdir("/ktn_rm/f"), -ENOTDIR},
        {"rmdir of a full directory", do_rmdir("/ktn_rm/full"), -ENOTEMPTY},
        {"rmdir of nothing", do_rmdir("/ktn_rm/none"), -ENOENT},
        {"unlink of a directory", do_unlink("/ktn_rm/d"), -EISDIR},
        {"unlink of a file with a slash", do_unlink("/ktn_rm/f/"), -ENOTDIR},
        {"unlink of nothing with a slash", do_unlink("/ktn_rm/none/"), -ENOENT},
        {"unlink of a directory with a slash", do_unlink("/ktn_rm/d/"), -EISDIR},
        {"unlink of /", do_unlink("/"), -EISDIR},
        {"unlinkat with an unknown flag", unlinkat_k("/ktn_rm/f", 0x100), -EINVAL},
        {"mkdir of an existing name", do_mkdir("/ktn_rm/f"), -EEXIST},
        {"mkdir of .", do_mkdir("/ktn_rm/."), -EEXIST},
        {"mkdir below a file", do_mkdir("/ktn_rm/f/x"), -ENOTDIR},
        {"mkdir of a new name with a slash", do_mkdir("/ktn_rm/new/"), 0},
        {"mknod of a file with a slash", mknod_k("/ktn_rm/reg/", S_IFREG | 0644), -ENOENT},
        {"mknod of a directory", mknod_k("/ktn_rm/dir", S_IFDIR | 0755), -EPERM},
        {"mknod of an unknown type", mknod_k("/ktn_rm/odd", 0xe000 | 0644), -EINVAL},
        {"mknod of type 0 makes a file", mknod_k("/ktn_rm/plain", 0644), 0},
        {"linkat with an unknown flag", linkat_k("/ktn_rm/f", "/ktn_rm/l", 0x2), -EINVAL},
        {"link of a directory", do_link("/ktn_rm/d", "/ktn_rm/l"), -EPERM},
        {"the directory made with a slash goes", do_rmdir("/ktn_rm/new"), 0},
        {"unlinkat removing a directory", unlinkat_k("/ktn_rm/d", AT_REMOVEDIR), 0},
    };
    check_rows(t, rows, __LINE__);
    struct inode *plain = inode_of("/ktn_rm/plain");
    KT_EXPECT(t, plain && S_ISREG(plain->i_mode));

    do_unlink("/ktn_rm/plain");
    do_unlink("/ktn_rm/full/x");
    do_rmdir("/ktn_rm/full");
    do_unlink("/ktn_rm/f");
    KT_EXPECT_EQ(t, do_rmdir("/ktn_rm"), 0);
}

void set_owner(const char *name, uid_t uid, umode_t mode)
{
    struct inode *inode = inode_of(name);
    if (!inode)
        return;
    inode->i_uid = KUIDT_INIT(uid);
    inode->i_gid = KGIDT_INIT(uid);
    inode->i_mode = (inode->i_mode & S_IFMT) | mode;
}

void sticky_directory_and_protected_hardlinks(ktest *t)
{
    do_mkdir("/ktn_sticky");
    set_owner("/ktn_sticky", 0, 01777);
    do_mkfile("/ktn_sticky/theirs");
    set_owner("/ktn_sticky/theirs", 1000, 0666);
    do_mkfile("/ktn_sticky/secret");
    set_owner("/ktn_sticky/secret", 1000, 0600);
    do_mkfile("/ktn_sticky/setuid");
    set_owner("/ktn_sticky/setuid", 1000, 04755);
    do_mkfile("/ktn_sticky/open");
    set_owner("/ktn_sticky/open", 1000, 0666);

    {
        as_user other(2000);
        KT_EXPECT(t, other.ok());
        const row rows[] = {
            {"unlink another user's file in a sticky directory", do_unlink("/ktn_sticky/theirs"), -EPERM},
            {"rename another user's file out of it", do_rename("/ktn_sticky/theirs", "/ktn_sticky/mine"), -EPERM},
            {"hard link to a file one cannot read and write", do_link("/ktn_sticky/secret", "/ktn_sticky/l1"), -EPERM},
            {"hard link to another user's set-user-id file", do_link("/ktn_sticky/setuid", "/ktn_sticky/l2"), -EPERM},
            {"hard link to a file one may read and write", do_link("/ktn_sticky/open", "/ktn_sticky/l3"), 0},
            // The new name is of the owner's file: sticky keeps it too.
            {"unlink of that new name", do_unlink("/ktn_sticky/l3"), -EPERM},
        };
        check_rows(t, rows, __LINE__);
    }
    {
        as_user owner(1000);
        KT_EXPECT(t, owner.ok());
        const row rows[] = {
            {"the owner links the set-user-id file", do_link("/ktn_sticky/setuid", "/ktn_sticky/l4"), 0},
            {"the owner unlinks in the sticky directory", do_unlink("/ktn_sticky/theirs"), 0},
            {"and the name another user made", do_unlink("/ktn_sticky/l3"), 0},
        };
        check_rows(t, rows, __LINE__);
    }
    // The protection can be switched off.
    {
        int saved = sysctl_protected_hardlinks;
        sysctl_protected_hardlinks = 0;
        as_user other(2000);
        KT_EXPECT_EQ(t, do_link("/ktn_sticky/secret", "/ktn_sticky/l5"), 0);
        sysctl_protected_hardlinks = saved;
    }

    do_unlink("/ktn_sticky/l4");
    do_unlink("/ktn_sticky/l5");
    do_unlink("/ktn_sticky/secret");
    do_unlink("/ktn_sticky/setuid");
    do_unlink("/ktn_sticky/open");
    KT_EXPECT_EQ(t, do_rmdir("/ktn_sticky"), 0);
}

void names_across_mounts(ktest *t)
{
    do_mkdir("/ktn_mnt");
    do_mkdir("/ktn_mnt/m");
    do_mkfile("/ktn_mnt/f");
    KT_EXPECT_EQ(t, do_mount("ktn", "/ktn_mnt/m", "ramfs", 0), 0);
    do_mkdir("/ktn_mnt/m/in");

    const row rows[] = {
        {"rename across mounts", do_rename("/ktn_mnt/f", "/ktn_mnt/m/f"), -EXDEV},
        {"link across mounts", do_link("/ktn_mnt/f", "/ktn_mnt/m/f"), -EXDEV},
        {"rmdir of a mount point", do_rmdir("/ktn_mnt/m"), -EBUSY},
        {"rename of a mount point", do_rename("/ktn_mnt/m", "/ktn_mnt/n"), -EBUSY},
        {"rmdir of a mount's root", do_rmdir("/ktn_mnt/m/."), -EINVAL},
        {"symlink made on the mount", do_symlink("/ktn_mnt/f", "/ktn_mnt/m/link"), 0},
        {"link of the symlink itself", do_link("/ktn_mnt/m/link", "/ktn_mnt/m/link2"), 0},
    };
    check_rows(t, rows, __LINE__);
    // link2 is a second name of the symlink, not of its target.
    struct path a, b;
    if (kern_path("/ktn_mnt/m/link", 0, &a) == 0) {
        if (kern_path("/ktn_mnt/m/link2", 0, &b) == 0) {
            KT_EXPECT_EQ(t, a.dentry->d_inode, b.dentry->d_inode);
            KT_EXPECT(t, S_ISLNK(b.dentry->d_inode->i_mode));
            path_put(&b);
        } else {
            ktest_fail(t, __FILE__, __LINE__, "link2 not found");
        }
        path_put(&a);
    } else {
        ktest_fail(t, __FILE__, __LINE__, "link not found");
    }
    KT_EXPECT_EQ(t, inode_of("/ktn_mnt/m/link2"), inode_of("/ktn_mnt/f"));

    do_unlink("/ktn_mnt/m/link2");
    do_unlink("/ktn_mnt/m/link");
    do_rmdir("/ktn_mnt/m/in");
    KT_EXPECT_EQ(t, do_umount("/ktn_mnt/m"), 0);
    do_rmdir("/ktn_mnt/m");
    do_unlink("/ktn_mnt/f");
    KT_EXPECT_EQ(t, do_rmdir("/ktn_mnt"), 0);
}

// User memory for the bad-input rows: a name that ends where readable
// memory ends, 4096 bytes without a NUL, and a hole.
struct user_names {
    unsigned long base;   // three pages; the third is unmapped
    unsigned long long_name() const { return base; }                 // 8192 'a's, no NUL
    unsigned long cut_name() const { return base + 2 * PAGE_SIZE - 3; } // "aaa" then the hole
    unsigned long hole() const { return base + 2 * PAGE_SIZE; }
    // A short string in the page before the hole, one of a few slots.
    unsigned long good(const char *text, int slot)
    {
        unsigned long at = base + PAGE_SIZE + slot * 256;
        if (copy_to_user(reinterpret_cast<char *>(at), text, strlen(text) + 1))
            return 0;
        return at;
    }
};

template <typename T> T *up(unsigned long a) { return reinterpret_cast<T *>(a); }

void user_pointers(ktest *t)
{
    do_mkdir("/ktn_user");
    vm_test_space s;
    if (vm_space_begin_case(t, &s))
        return;
    user_names u;
    u.base = vm_map_anon(0, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE);
    KT_EXPECT(t, !IS_ERR_VALUE(u.base));
    if (IS_ERR_VALUE(u.base)) {
        vm_space_end(&s);
        return;
    }
    vm_munmap(u.hole(), PAGE_SIZE);
    static char filler[PAGE_SIZE];
    memset(filler, 'a', sizeof(filler));
    KT_EXPECT_EQ(t, copy_to_user(up<char>(u.base), filler, PAGE_SIZE), 0);
    KT_EXPECT_EQ(t, copy_to_user(up<char>(u.base + PAGE_SIZE), filler, PAGE_SIZE), 0);

    const char *hole = up<const char>(u.hole());
    const char *cut = up<const char>(u.cut_name());
    const char *longn = up<const char>(u.long_name());
    const row rows[] = {
        {"mkdir, name in a hole", sys_mkdir(hole, 0755), -EFAULT},
        {"mkdir, name running into a hole", sys_mkdir(cut, 0755), -EFAULT},
        {"mkdir, 4096 bytes without NUL", sys_mkdir(longn, 0755), -ENAMETOOLONG},
        {"rmdir, name in a hole", sys_rmdir(hole), -EFAULT},
        {"unlink, name in a hole", sys_unlink(hole), -EFAULT},
        {"unlink, 4096 bytes without NUL", sys_unlink(longn), -ENAMETOOLONG},
        {"mknod, name in a hole", sys_mknod(hole, S_IFREG | 0644, 0), -EFAULT},
        {"symlink, target in a hole", sys_symlink(hole, longn), -EFAULT},
        {"symlink, target too long", sys_symlink(longn, hole), -ENAMETOOLONG},
        {"link, source in a hole", sys_link(hole, longn), -EFAULT},
        {"rename, source in a hole", sys_rename(hole, longn), -EFAULT},
        {"rename, bad flags first", sys_renameat2(AT_FDCWD, hole, AT_FDCWD, hole, 0x80), -EINVAL},
        {"unlinkat, bad flags first", sys_unlinkat(AT_FDCWD, hole, 0x1), -EINVAL},
        {"linkat, bad flags first", sys_linkat(AT_FDCWD, hole, AT_FDCWD, hole, 0x8000), -EINVAL},
        {"chdir, name in a hole", sys_chdir(hole), -EFAULT},
        {"chroot, 4096 bytes without NUL", sys_chroot(longn), -ENAMETOOLONG},
        {"getcwd into a hole", sys_getcwd(up<char>(u.hole()), 64), -EFAULT},
        {"umount, name in a hole", sys_umount(hole, 0), -EFAULT},
        {"umount, bad flags first", sys_umount(hole, 0x100), -EINVAL},
        {"mount, directory in a hole", sys_mount(nullptr, hole, nullptr, 0, nullptr), -EFAULT},
        {"mount, type in a hole", sys_mount(nullptr, up<const char>(u.good("/ktn_user", 0)), hole, 0, nullptr), -EFAULT},
        {"mount, type without NUL", sys_mount(nullptr, up<const char>(u.good("/ktn_user", 0)), longn, 0, nullptr),
         -EINVAL},
        {"mount, options in a hole", sys_mount(nullptr, up<const char>(u.good("/ktn_user", 0)), up<const char>(u.good("ramfs", 1)),
                                               0, up<void>(u.hole())), -EFAULT},
    };
    check_rows(t, rows, __LINE__);

    // Options that end at the hole are taken as far as they go.
    unsigned long at = u.hole() - 8;
    KT_EXPECT_EQ(t, copy_to_user(up<char>(at), "mode=700", 8), 0);
    long r = sys_mount(nullptr, up<const char>(u.good("/ktn_user", 0)), up<const char>(u.good("ramfs", 1)), 0, up<void>(at));
    KT_EXPECT_EQ(t, r, 0);
    if (!r)
        KT_EXPECT_EQ(t, do_umount("/ktn_user"), 0);

    vm_space_end(&s);
    KT_EXPECT_EQ(t, do_rmdir("/ktn_user"), 0);
}

} // namespace

KTEST_SUITE(nsops, KTEST_CASE(rename_edges), KTEST_CASE(remove_and_create_edges),
            KTEST_CASE(sticky_directory_and_protected_hardlinks), KTEST_CASE(names_across_mounts),
            KTEST_CASE(user_pointers));
