// The stat family in its three record layouts: every field where the
// layout puts it (padding zero), the values each layout cannot hold
// (-EOVERFLOW, or the overflow id for ids), device numbers in the old and
// new encodings, fstatat's flags, readlink at its edges, the old call's
// nag, and the block-usage counters behind st_blocks.
#include <initializer_list>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "../mm/vm_fixture.h"
#include "file_fixture.h"
#include "path_ops.h"

using namespace path_ops;

namespace {

constexpr unsigned long HOLE = 0x1000; // user range, never mapped

constexpr u32 mkdev(u32 major, u32 minor) { return (major << 20) | minor; }

// The inode a name reaches without following a final link.
struct inode *link_inode_of(const char *name)
{
    struct path p;
    if (kern_path(name, 0, &p))
        return nullptr;
    struct inode *inode = p.dentry->d_inode;
    path_put(&p);
    return inode;
}

enum layout { OLD, NEW, L64 };

// The stat call of one layout on a kernel buffer; follow or not.
long stat_k(layout l, const char *name, void *buf, bool follow = true)
{
    kernel_ds_scope ds;
    switch (l) {
    case OLD:
        return follow ? sys_stat(name, (struct __old_kernel_stat *)buf) : sys_lstat(name, (struct __old_kernel_stat *)buf);
    case NEW:
        return follow ? sys_newstat(name, (struct stat *)buf) : sys_newlstat(name, (struct stat *)buf);
    case L64:
        return follow ? sys_stat64(name, (struct stat64 *)buf) : sys_lstat64(name, (struct stat64 *)buf);
    }
    return -ENOSYS;
}

long fstat_k(layout l, long fd, void *buf)
{
    kernel_ds_scope ds;
    switch (l) {
    case OLD:
        return sys_fstat((unsigned int)fd, (struct __old_kernel_stat *)buf);
    case NEW:
        return sys_newfstat((unsigned int)fd, (struct stat *)buf);
    case L64:
        return sys_fstat64((unsigned long)fd, (struct stat64 *)buf);
    }
    return -ENOSYS;
}

long fstatat_k(int dfd, const char *name, struct stat64 *buf, int flag)
{
    kernel_ds_scope ds;
    return sys_fstatat64(dfd, name, buf, flag);
}

long readlinkat_k(int dfd, const char *name, char *buf, int size)
{
    kernel_ds_scope ds;
    return sys_readlinkat(dfd, name, buf, size);
}

bool all_bytes(const void *p, size_t n, unsigned char b)
{
    for (size_t i = 0; i < n; i++)
        if (((const unsigned char *)p)[i] != b)
            return false;
    return true;
}

union any_stat {
    struct __old_kernel_stat o;
    struct stat n;
    struct stat64 s64;
    unsigned char bytes[128];
};

// One file with every attribute set by hand, read through each layout
// and each way in (name, link not followed, descriptor): each field in
// its place, the padding zero.
void fields_in_each_layout(ktest *t)
{
    do_mkdir("/kt_st");
    do_mkfile("/kt_st/f", 0640);
    do_symlink("/kt_st/f", "/kt_st/l");
    struct inode *inode = inode_of("/kt_st/f");
    struct inode *link = link_inode_of("/kt_st/l");
    if (!inode || !link) {
        KT_EXPECT(t, !"no file");
        return;
    }
    // 5000 bytes written: two pages, which ramfs's getattr counts as
    // 16 blocks of 512 bytes.
    long fd = do_open("/kt_st/f", O_RDWR);
    static char bytes[5000];
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_write((unsigned int)fd, bytes, sizeof(bytes)), 5000);
    }
    inode->i_uid = KUIDT_INIT(1000);
    inode->i_gid = KGIDT_INIT(1001);
    inode->i_atime = {1000, 111};
    inode->i_mtime = {2000, 222};
    inode->i_ctime = {3000, 333};
    const u32 ino = (u32)inode->i_ino;
    const dev_t sdev = inode->i_sb->s_dev;
    const u32 sdev_old = ((sdev >> 20) << 8) | (sdev & 0xFFFFF); // small anonymous numbers
    const u32 sdev_new = (sdev & 0xFF) | ((sdev >> 20) << 8) | ((sdev & 0xFFF00) << 12);

    for (int way = 0; way < 3; way++) {
        for (layout l : {OLD, NEW, L64}) {
            any_stat s;
            memset(&s, 0xAA, sizeof(s));
            long r = way == 0 ? stat_k(l, "/kt_st/l", &s) : way == 1 ? stat_k(l, "/kt_st/f", &s, false) : fstat_k(l, fd, &s);
            if (r) {
                ktest_fail(t, __FILE__, __LINE__, "way %d layout %d: %ld", way, (int)l, r);
                continue;
            }
            if (l == OLD) {
                KT_EXPECT_EQ(t, s.o.st_dev, (u16)sdev_old);
                KT_EXPECT_EQ(t, s.o.st_ino, ino);
                KT_EXPECT_EQ(t, s.o.st_mode, S_IFREG | 0640);
                KT_EXPECT_EQ(t, s.o.st_nlink, 1);
                KT_EXPECT_EQ(t, s.o.st_uid, 1000);
                KT_EXPECT_EQ(t, s.o.st_gid, 1001);
                KT_EXPECT_EQ(t, s.o.st_rdev, 0);
                KT_EXPECT(t, all_bytes(s.bytes + 14, 2, 0));
                KT_EXPECT_EQ(t, s.o.st_size, 5000);
                KT_EXPECT_EQ(t, s.o.st_atime, 1000);
                KT_EXPECT_EQ(t, s.o.st_mtime, 2000);
                KT_EXPECT_EQ(t, s.o.st_ctime, 3000);
                KT_EXPECT(t, all_bytes(s.bytes + sizeof(s.o), 8, 0xAA));
            } else if (l == NEW) {
                KT_EXPECT_EQ(t, s.n.st_dev, sdev_old);
                KT_EXPECT_EQ(t, s.n.st_ino, ino);
                KT_EXPECT_EQ(t, s.n.st_mode, S_IFREG | 0640);
                KT_EXPECT_EQ(t, s.n.st_nlink, 1);
                KT_EXPECT_EQ(t, s.n.st_uid, 1000);
                KT_EXPECT_EQ(t, s.n.st_gid, 1001);
                KT_EXPECT_EQ(t, s.n.st_rdev, 0);
                KT_EXPECT_EQ(t, s.n.st_size, 5000);
                KT_EXPECT_EQ(t, s.n.st_blksize, 4096);
                KT_EXPECT_EQ(t, s.n.st_blocks, 16);
                KT_EXPECT_EQ(t, s.n.st_atime, 1000);
                KT_EXPECT_EQ(t, s.n.st_atime_nsec, 111);
                KT_EXPECT_EQ(t, s.n.st_mtime, 2000);
                KT_EXPECT_EQ(t, s.n.st_mtime_nsec, 222);
                KT_EXPECT_EQ(t, s.n.st_ctime, 3000);
                KT_EXPECT_EQ(t, s.n.st_ctime_nsec, 333);
                KT_EXPECT(t, all_bytes(s.bytes + 56, 8, 0));
                KT_EXPECT(t, all_bytes(s.bytes + sizeof(s.n), 8, 0xAA));
            } else {
                KT_EXPECT_EQ(t, s.s64.st_dev, sdev_new);
                KT_EXPECT(t, all_bytes(s.bytes + 8, 4, 0));
                KT_EXPECT_EQ(t, s.s64.__st_ino, ino);
                KT_EXPECT_EQ(t, s.s64.st_mode, S_IFREG | 0640);
                KT_EXPECT_EQ(t, s.s64.st_nlink, 1);
                KT_EXPECT_EQ(t, s.s64.st_uid, 1000);
                KT_EXPECT_EQ(t, s.s64.st_gid, 1001);
                KT_EXPECT_EQ(t, s.s64.st_rdev, 0);
                KT_EXPECT(t, all_bytes(s.bytes + 40, 4, 0));
                KT_EXPECT_EQ(t, s.s64.st_size, 5000);
                KT_EXPECT_EQ(t, s.s64.st_blksize, 4096);
                KT_EXPECT_EQ(t, s.s64.st_blocks, 16);
                KT_EXPECT_EQ(t, s.s64.st_atime, 1000);
                KT_EXPECT_EQ(t, s.s64.st_atime_nsec, 111);
                KT_EXPECT_EQ(t, s.s64.st_mtime, 2000);
                KT_EXPECT_EQ(t, s.s64.st_mtime_nsec, 222);
                KT_EXPECT_EQ(t, s.s64.st_ctime, 3000);
                KT_EXPECT_EQ(t, s.s64.st_ctime_nsec, 333);
                KT_EXPECT_EQ(t, s.s64.st_ino, ino);
                KT_EXPECT(t, all_bytes(s.bytes + sizeof(s.s64), 128 - sizeof(s.s64), 0xAA));
            }
        }
    }

    // Not following the link reports the link itself.
    any_stat s;
    KT_EXPECT_EQ(t, stat_k(L64, "/kt_st/l", &s, false), 0);
    KT_EXPECT_EQ(t, s.s64.st_mode, S_IFLNK | 0777);
    KT_EXPECT_EQ(t, s.s64.st_ino, link->i_ino);
    KT_EXPECT_EQ(t, s.s64.st_size, 8);

    do_close(fd);
    do_unlink("/kt_st/l");
    do_unlink("/kt_st/f");
    do_rmdir("/kt_st");
}

// What each layout cannot hold, one attribute at a time on its own file.
void overflow_table(ktest *t)
{
    do_mkdir("/kt_so");
    struct {
        const char *name;
        void (*set)(struct inode *);
    } files[] = {
        {"/kt_so/ino70000", [](struct inode *i) { i->i_ino = 70000; }},
        {"/kt_so/ino65535", [](struct inode *i) { i->i_ino = 65535; }},
        {"/kt_so/size3g", [](struct inode *i) { i_size_write(i, 0xC0000000ll); }},
        {"/kt_so/size2g", [](struct inode *i) { i_size_write(i, 0x80000000ll); }},
        {"/kt_so/sizemax", [](struct inode *i) { i_size_write(i, 0x7FFFFFFFll); }},
        {"/kt_so/nlink", [](struct inode *i) { set_nlink(i, 70000); }},
        {"/kt_so/ids", [](struct inode *i) { i->i_uid = KUIDT_INIT(70000); i->i_gid = KGIDT_INIT(0x10000); }},
    };
    unsigned long saved_ino[sizeof(files) / sizeof(files[0])] = {};
    int k = 0;
    for (auto &f : files) {
        do_mkfile(f.name);
        struct inode *inode = inode_of(f.name);
        if (!inode) {
            KT_EXPECT(t, !"no file");
            return;
        }
        saved_ino[k++] = inode->i_ino;
        f.set(inode);
    }
    {
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_mknod("/kt_so/minor300", S_IFCHR | 0600, 0x10012C), 0); // 1:300, new encoding
        KT_EXPECT_EQ(t, sys_mknod("/kt_so/major300", S_IFCHR | 0600, 0x12C00), 0);  // 300:0
        KT_EXPECT_EQ(t, sys_mknod("/kt_so/console", S_IFCHR | 0600, 0x501), 0);     // 5:1
    }
    // mknod takes the 64-bit records' encoding too.
    auto rdev_of = [](const char *name) -> long { struct inode *i = inode_of(name); return i ? (long)i->i_rdev : -1; };
    KT_EXPECT_EQ(t, rdev_of("/kt_so/minor300"), mkdev(1, 300));
    KT_EXPECT_EQ(t, rdev_of("/kt_so/major300"), mkdev(300, 0));

    const struct {
        const char *name;
        long old_r, new_r, r64;
    } rows[] = {
        {"/kt_so/ino70000", -EOVERFLOW, 0, 0},
        {"/kt_so/ino65535", 0, 0, 0},
        {"/kt_so/size3g", -EOVERFLOW, -EOVERFLOW, 0},
        {"/kt_so/size2g", -EOVERFLOW, -EOVERFLOW, 0},
        {"/kt_so/sizemax", 0, 0, 0},
        {"/kt_so/nlink", -EOVERFLOW, -EOVERFLOW, 0},
        {"/kt_so/ids", 0, 0, 0},
        // The old record has no check on devices: it keeps 16 bits.
        {"/kt_so/minor300", 0, -EOVERFLOW, 0},
        {"/kt_so/major300", 0, -EOVERFLOW, 0},
        {"/kt_so/console", 0, 0, 0},
    };
    for (const auto &row : rows) {
        any_stat s;
        long got[3] = {stat_k(OLD, row.name, &s), stat_k(NEW, row.name, &s), stat_k(L64, row.name, &s)};
        if (got[0] != row.old_r || got[1] != row.new_r || got[2] != row.r64)
            ktest_fail(t, __FILE__, __LINE__, "%s: old %ld new %ld 64 %ld, expected %ld %ld %ld", row.name, got[0],
                       got[1], got[2], row.old_r, row.new_r, row.r64);
    }

    // The values where they do fit.
    any_stat s;
    stat_k(L64, "/kt_so/ino70000", &s);
    KT_EXPECT_EQ(t, s.s64.st_ino, 70000);
    KT_EXPECT_EQ(t, s.s64.__st_ino, 70000);
    stat_k(NEW, "/kt_so/ino70000", &s);
    KT_EXPECT_EQ(t, s.n.st_ino, 70000);
    stat_k(OLD, "/kt_so/ino65535", &s);
    KT_EXPECT_EQ(t, s.o.st_ino, 65535);
    stat_k(L64, "/kt_so/size3g", &s);
    KT_EXPECT_EQ(t, s.s64.st_size, 0xC0000000ll);
    stat_k(NEW, "/kt_so/sizemax", &s);
    KT_EXPECT_EQ(t, s.n.st_size, 0x7FFFFFFF);
    stat_k(L64, "/kt_so/nlink", &s);
    KT_EXPECT_EQ(t, s.s64.st_nlink, 70000);
    stat_k(L64, "/kt_so/minor300", &s);
    KT_EXPECT_EQ(t, s.s64.st_rdev, 0x10012C);
    stat_k(L64, "/kt_so/major300", &s);
    KT_EXPECT_EQ(t, s.s64.st_rdev, 0x12C00);
    stat_k(NEW, "/kt_so/console", &s);
    KT_EXPECT_EQ(t, s.n.st_rdev, 0x501);
    stat_k(OLD, "/kt_so/console", &s);
    KT_EXPECT_EQ(t, s.o.st_rdev, 0x501);
    stat_k(L64, "/kt_so/console", &s);
    KT_EXPECT_EQ(t, s.s64.st_rdev, 0x501);
    // Ids above 16 bits: the 64-bit record has them, the others show the
    // overflow ids.
    stat_k(L64, "/kt_so/ids", &s);
    KT_EXPECT_EQ(t, s.s64.st_uid, 70000);
    KT_EXPECT_EQ(t, s.s64.st_gid, 0x10000);
    stat_k(NEW, "/kt_so/ids", &s);
    KT_EXPECT_EQ(t, s.n.st_uid, (u16)overflowuid);
    KT_EXPECT_EQ(t, s.n.st_gid, (u16)overflowgid);
    KT_EXPECT_EQ(t, s.n.st_uid, 65534);
    stat_k(OLD, "/kt_so/ids", &s);
    KT_EXPECT_EQ(t, s.o.st_uid, 65534);
    KT_EXPECT_EQ(t, s.o.st_gid, 65534);

    k = 0;
    for (auto &f : files) {
        struct inode *inode = inode_of(f.name);
        inode->i_ino = saved_ino[k++];
        i_size_write(inode, 0);
        set_nlink(inode, 1);
        do_unlink(f.name);
    }
    do_unlink("/kt_so/minor300");
    do_unlink("/kt_so/major300");
    do_unlink("/kt_so/console");
    do_rmdir("/kt_so");
}

// fstatat's flags: only no-follow, no-automount and empty-path; an empty
// name means the descriptor itself only when asked; names are relative
// to the directory descriptor.  fstat takes path-only descriptors.
void fstatat_flags_and_descriptors(ktest *t)
{
    do_mkdir("/kt_sa");
    do_mkfile("/kt_sa/f");
    do_symlink("f", "/kt_sa/l");
    const u64 f_ino = inode_of("/kt_sa/f")->i_ino, l_ino = link_inode_of("/kt_sa/l")->i_ino;
    const u64 d_ino = inode_of("/kt_sa")->i_ino;
    int dir = (int)do_open("/kt_sa", O_RDONLY | O_DIRECTORY);
    struct stat64 s;

    const struct {
        const char *what;
        int dfd;
        const char *name;
        int flag;
        long result;
        u64 ino;
    } rows[] = {
        {"relative name", dir, "f", 0, 0, f_ino},
        {"link followed", dir, "l", 0, 0, f_ino},
        {"link not followed", dir, "l", AT_SYMLINK_NOFOLLOW, 0, l_ino},
        {"no-automount accepted", dir, "l", AT_NO_AUTOMOUNT, 0, f_ino},
        {"empty name, asked for", dir, "", AT_EMPTY_PATH, 0, d_ino},
        {"empty name, not asked for", dir, "", 0, -ENOENT, 0},
        {"other flag bits", dir, "f", 0x200, -EINVAL, 0},
        {"absolute name ignores the descriptor", 999, "/kt_sa/f", 0, 0, f_ino},
        {"relative name, bad descriptor", 999, "f", 0, -EBADF, 0},
        {"missing", dir, "none", 0, -ENOENT, 0},
    };
    for (const auto &row : rows) {
        s.st_ino = 0;
        long r = fstatat_k(row.dfd, row.name, &s, row.flag);
        if (r != row.result || (r == 0 && s.st_ino != row.ino))
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld ino %llu", row.what, r, s.st_ino);
    }

    // A path-only descriptor of the link itself.
    long opath = do_open("/kt_sa/l", O_PATH | O_NOFOLLOW);
    KT_EXPECT(t, opath >= 0);
    KT_EXPECT_EQ(t, fstat_k(L64, opath, &s), 0);
    KT_EXPECT_EQ(t, s.st_ino, l_ino);
    KT_EXPECT_EQ(t, fstat_k(L64, 999, &s), -EBADF);
    KT_EXPECT_EQ(t, fstat_k(NEW, -1, &s), -EBADF);

    do_close(opath);
    do_close(dir);
    do_unlink("/kt_sa/l");
    do_unlink("/kt_sa/f");
    do_rmdir("/kt_sa");
}

// readlink: no room is refused before the name is looked at; a file that
// is no link is -EINVAL, or -ENOENT when named by an empty name; the
// target is cut to the buffer, never terminated.
void readlink_edges(ktest *t)
{
    do_mkdir("/kt_sl");
    do_mkfile("/kt_sl/f");
    do_symlink("/kt_sl/target-name", "/kt_sl/l");
    do_symlink("l", "/kt_sl/l2");
    int dir = (int)do_open("/kt_sl", O_RDONLY | O_DIRECTORY);
    int lfd = (int)do_open("/kt_sl/l", O_PATH | O_NOFOLLOW);

    const struct {
        const char *what;
        int dfd;
        const char *name;
        int size;
        long result;
        const char *text;
    } rows[] = {
        {"size 0", AT_FDCWD, "/kt_sl/l", 0, -EINVAL, nullptr},
        {"negative size", AT_FDCWD, "/kt_sl/l", -1, -EINVAL, nullptr},
        {"size 0, missing name", AT_FDCWD, "/kt_sl/none", 0, -EINVAL, nullptr},
        {"regular file", AT_FDCWD, "/kt_sl/f", 64, -EINVAL, nullptr},
        {"directory", AT_FDCWD, "/kt_sl", 64, -EINVAL, nullptr},
        {"missing", AT_FDCWD, "/kt_sl/none", 64, -ENOENT, nullptr},
        {"whole target", AT_FDCWD, "/kt_sl/l", 64, 18, "/kt_sl/target-name"},
        {"cut target", AT_FDCWD, "/kt_sl/l", 3, 3, "/kt"},
        {"final link not followed", dir, "l2", 64, 1, "l"},
        {"empty name: the directory", dir, "", 64, -ENOENT, nullptr},
        {"empty name: the link", lfd, "", 64, 18, "/kt_sl/target-name"},
    };
    for (const auto &row : rows) {
        char buf[64];
        memset(buf, 0xAA, sizeof(buf));
        long r = readlinkat_k(row.dfd, row.name, buf, row.size);
        if (r != row.result) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld, expected %ld", row.what, r, row.result);
            continue;
        }
        if (row.text && (memcmp(buf, row.text, r) || (unsigned char)buf[r] != 0xAA))
            ktest_fail(t, __FILE__, __LINE__, "%s: wrong bytes", row.what);
    }
    {
        char buf[64];
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, sys_readlink("/kt_sl/l", buf, sizeof(buf)), 18);
    }

    do_close(lfd);
    do_close(dir);
    do_unlink("/kt_sl/l2");
    do_unlink("/kt_sl/l");
    do_unlink("/kt_sl/f");
    do_rmdir("/kt_sl");
}

// The old record's warning goes to the first five callers only.
void old_stat_nags_five_times(ktest *t)
{
    do_mkfile("/kt_snag");
    ktest_capture_begin();
    for (int i = 0; i < 7; i++) {
        struct __old_kernel_stat s;
        stat_k(OLD, "/kt_snag", &s);
    }
    const char *out = ktest_capture_end();
    int count = 0;
    for (const char *p = out; (p = strstr(p, "using old stat() call. Recompile your binary.")); p++)
        count++;
    // Nobody else makes this call, so this case sees all five.
    KT_EXPECT_EQ(t, count, 5);
    KT_EXPECT(t, strstr(out, "VFS: Warning: ") != nullptr);
    do_unlink("/kt_snag");
}

// User buffers that fault, and names in user memory, with a user task's
// address limit.
void user_buffers(ktest *t)
{
    do_mkfile("/kt_su");
    do_symlink("/kt_su", "/kt_sul");
    mm_segment_t saved = get_fs();
    set_fs(USER_DS);
    vm_test_space s{};
    if (!vm_space_begin_case(t, &s)) {
        unsigned long u = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(u));
        char *name = (char *)u, *lname = (char *)u + 16, *out = (char *)u + 64;
        KT_EXPECT_EQ(t, copy_to_user(name, "/kt_su", 7), 0);
        KT_EXPECT_EQ(t, copy_to_user(lname, "/kt_sul", 8), 0);

        KT_EXPECT_EQ(t, sys_stat64(name, (struct stat64 *)out), 0);
        struct stat64 st;
        KT_EXPECT_EQ(t, copy_from_user(&st, out, sizeof(st)), 0);
        KT_EXPECT_EQ(t, st.st_ino, inode_of("/kt_su")->i_ino);
        KT_EXPECT_EQ(t, sys_stat64(name, (struct stat64 *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_newstat(name, (struct stat *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_stat(name, (struct __old_kernel_stat *)HOLE), -EFAULT);
        KT_EXPECT_EQ(t, sys_stat64(name, (struct stat64 *)PAGE_OFFSET), -EFAULT);
        KT_EXPECT_EQ(t, sys_stat64((const char *)HOLE, (struct stat64 *)out), -EFAULT);
        KT_EXPECT_EQ(t, sys_readlink(lname, out, 64), 6);
        KT_EXPECT_EQ(t, sys_readlink(lname, (char *)HOLE, 64), -EFAULT);
        vm_space_end(&s);
    }
    set_fs(saved);
    do_unlink("/kt_sul");
    do_unlink("/kt_su");
}

// i_blocks counts 512-byte units and i_bytes the rest, carrying and
// borrowing across the unit.
void block_accounting(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    struct inode *inode = f.inode;
    inode_set_bytes(inode, 0);
    const struct {
        char op;
        loff_t bytes;
        u64 blocks;
        unsigned int rest;
    } steps[] = {
        {'+', 1000, 1, 488}, {'+', 100, 2, 76},   {'-', 200, 1, 388}, {'+', 124, 2, 0},
        {'-', 1, 1, 511},    {'=', 1536, 3, 0},   {'-', 1024, 1, 0},  {'+', 3 * 512 + 511, 4, 511},
        {'+', 1, 5, 0},      {'-', 2049, 0, 511},
    };
    for (const auto &s : steps) {
        if (s.op == '+')
            inode_add_bytes(inode, s.bytes);
        else if (s.op == '-')
            inode_sub_bytes(inode, s.bytes);
        else
            inode_set_bytes(inode, s.bytes);
        if (inode->i_blocks != s.blocks || inode->i_bytes != s.rest)
            ktest_fail(t, __FILE__, __LINE__, "%c%lld: %llu blocks %u bytes, expected %llu %u", s.op, s.bytes,
                       inode->i_blocks, inode->i_bytes, s.blocks, s.rest);
        KT_EXPECT_EQ(t, inode_get_bytes(inode), (loff_t)(s.blocks * 512 + s.rest));
    }
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, 1);
    __inode_sub_bytes(inode, 512);
    spin_unlock(&inode->i_lock);
    KT_EXPECT_EQ(t, inode_get_bytes(inode), 0);
    file_fixture_end(t, &f);
}

} // namespace

KTEST_SUITE(stat, KTEST_CASE(old_stat_nags_five_times), KTEST_CASE(fields_in_each_layout), KTEST_CASE(overflow_table),
            KTEST_CASE(fstatat_flags_and_descriptors), KTEST_CASE(readlink_edges), KTEST_CASE(user_buffers),
            KTEST_CASE(block_accounting));
