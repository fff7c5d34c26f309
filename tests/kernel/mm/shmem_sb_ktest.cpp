// tmpfs instances: mount options and their messages, the default limits
// of user mounts (rootfs is one) against the unlimited internal mount,
// statfs, the options shown back, remounting within the limits, and the
// start-up call that rootfs and the basic set-up both make.
#include <initializer_list>

#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/highmem.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/percpu_counter.h>
#include <tovix/seq_file.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../fs/fs_fixture.h"
#include "shmem_pages_fixture.h"

namespace {

struct shmem_sb_info *sbi(struct vfsmount *mnt)
{
    return static_cast<struct shmem_sb_info *>(mnt->mnt_sb->s_fs_info);
}

// tmpfs_mount, with the printk output of the attempt.
struct vfsmount *mount_tmpfs(const char *opts, int flags = 0, const char **log = nullptr)
{
    ktest_capture_begin();
    struct vfsmount *mnt = tmpfs_mount(opts, flags);
    const char *out = ktest_capture_end();
    if (log)
        *log = out;
    return mnt;
}

unsigned long half_ram() { return totalram_pages / 2; }

unsigned long default_inodes()
{
    unsigned long low = totalram_pages - totalhigh_pages;
    return low < half_ram() ? low : half_ram();
}

constexpr unsigned long KEEP = ~0ul; // the user-mount default stays

void options_and_their_messages(ktest *t)
{
    struct {
        const char *opts;
        int err;
        unsigned long blocks; // KEEP: the default
        unsigned long inodes;
        umode_t mode;
        uid_t uid;
        const char *message; // printed, or null for silence
    } cases[] = {
        {nullptr, 0, KEEP, KEEP, 01777, 0, nullptr},
        {"size=0", 0, 0, KEEP, 01777, 0, nullptr},
        {"size=4097", 0, 2, KEEP, 01777, 0, nullptr},
        {"size=8k", 0, 2, KEEP, 01777, 0, nullptr},
        {"size=8K", 0, 2, KEEP, 01777, 0, nullptr},
        {"size=1m", 0, 256, KEEP, 01777, 0, nullptr},
        {"size=1G", 0, 262144, KEEP, 01777, 0, nullptr},
        {"size=0x3000", 0, 3, KEEP, 01777, 0, nullptr},
        {"size=010k", 0, 2, KEEP, 01777, 0, nullptr}, // octal 8k
        {"nr_blocks=7", 0, 7, KEEP, 01777, 0, nullptr},
        {"nr_inodes=3k", 0, KEEP, 3072, 01777, 0, nullptr},
        {"nr_inodes=0,size=0", 0, 0, 0, 01777, 0, nullptr},
        {",,size=1m,,mode=0700,", 0, 256, KEEP, 0700, 0, nullptr},
        {"mode=17777", 0, KEEP, KEEP, 07777, 0, nullptr},
        {"uid=1000,gid=100", 0, KEEP, KEEP, 01777, 1000, nullptr},
        {"size", -EINVAL, 0, 0, 0, 0, "tmpfs: No value for mount option 'size'\n"},
        {"foo=1", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad mount option foo\n"},
        {"mpol=default", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value 'default' for mount option 'mpol'\n"},
        {"size=10q", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value '10q' for mount option 'size'\n"},
        {"size=50%x", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value '50%x' for mount option 'size'\n"},
        // A comma followed by a digit stays in the value.
        {"size=1,5m", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value '1,5m' for mount option 'size'\n"},
        {"mode=9", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value '9' for mount option 'mode'\n"},
        {"uid=4294967295", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value '4294967295' for mount option 'uid'\n"},
        {"gid=x", -EINVAL, 0, 0, 0, 0, "tmpfs: Bad value 'x' for mount option 'gid'\n"},
    };
    for (auto &c : cases) {
        const char *log = nullptr;
        struct vfsmount *mnt = mount_tmpfs(c.opts, 0, &log);
        const char *what = c.opts ? c.opts : "(none)";
        if (c.err) {
            if (!IS_ERR(mnt)) {
                ktest_fail(t, __FILE__, __LINE__, "\"%s\" mounted", what);
                kern_unmount(mnt);
                continue;
            }
            KT_EXPECT_EQ(t, PTR_ERR(mnt), c.err);
            if (!strstr(log, c.message))
                ktest_fail(t, __FILE__, __LINE__, "\"%s\": no \"%s\" in \"%s\"", what, c.message, log);
            continue;
        }
        if (IS_ERR(mnt)) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld", what, PTR_ERR(mnt));
            continue;
        }
        if (strstr(log, "tmpfs:"))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" printed \"%s\"", what, log);
        struct shmem_sb_info *s = sbi(mnt);
        unsigned long blocks = c.blocks == KEEP ? half_ram() : c.blocks;
        unsigned long inodes = c.inodes == KEEP ? default_inodes() : c.inodes;
        unsigned long free_inodes = inodes ? inodes - 1 : 0; // the root holds one
        if (s->max_blocks != blocks || s->max_inodes != inodes || s->free_inodes != free_inodes)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": blocks %lu inodes %lu free %lu, want %lu %lu", what,
                       s->max_blocks, s->max_inodes, s->free_inodes, blocks, inodes);
        struct inode *root = mnt->mnt_root->d_inode;
        KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | c.mode);
        KT_EXPECT_EQ(t, root->i_uid.val, c.uid);
        KT_EXPECT_EQ(t, root->i_gid.val, c.uid ? 100u : 0u);
        KT_EXPECT_EQ(t, root->i_size, 40);
        KT_EXPECT_EQ(t, root->i_nlink, 2u);
        kern_unmount(mnt);
    }
}

// size=N% is a share of the machine's pages.
void size_as_a_share_of_memory(ktest *t)
{
    for (unsigned long pct : {1ul, 50ul, 100ul}) {
        char opts[16];
        snprintf(opts, sizeof(opts), "size=%lu%%", pct);
        struct vfsmount *mnt = mount_tmpfs(opts);
        KT_EXPECT(t, !IS_ERR(mnt));
        if (IS_ERR(mnt))
            continue;
        unsigned long long bytes = (unsigned long long)pct * PAGE_SIZE * totalram_pages / 100;
        KT_EXPECT_EQ(t, sbi(mnt)->max_blocks, (bytes + PAGE_SIZE - 1) / PAGE_SIZE);
        kern_unmount(mnt);
    }
}

// The internal kind of mount has no limits whatever it is given, and users
// cannot mount it.
void kernel_mounts_are_unlimited(ktest *t)
{
    struct vfsmount *mnt = mount_tmpfs("size=1m,nr_inodes=5,foo=1", MOUNT_KERNMOUNT);
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    KT_EXPECT_EQ(t, sbi(mnt)->max_blocks, 0);
    KT_EXPECT_EQ(t, sbi(mnt)->max_inodes, 0);
    KT_EXPECT(t, mnt->mnt_sb->s_flags & MOUNT_NOUSER);
    KT_EXPECT(t, mnt->mnt_sb->s_flags & MOUNT_POSIXACL);
    KT_EXPECT_EQ(t, mnt->mnt_sb->s_magic, 0x01021994u);
    KT_EXPECT_EQ(t, mnt->mnt_sb->s_maxbytes, 0x7ffffffffffLL);
    kern_unmount(mnt);
    // The boot-time instance is of that kind.
    KT_EXPECT(t, !IS_ERR_OR_NULL(shm_mnt));
    if (!IS_ERR_OR_NULL(shm_mnt))
        KT_EXPECT_EQ(t, sbi(shm_mnt)->max_inodes, 0);
}

int statfs_of(struct vfsmount *mnt, struct kstatfs *buf)
{
    memset(buf, 0, sizeof(*buf));
    return mnt->mnt_sb->s_op->statfs(mnt->mnt_root, buf);
}

void statfs_reports_limits_and_use(ktest *t)
{
    struct kstatfs st;
    struct vfsmount *mnt = mount_tmpfs("size=64k,nr_inodes=10");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct dentry *a = fsfix_create(mnt->mnt_root, "a", 0644);
    struct dentry *b = fsfix_mkdir(mnt->mnt_root, "b", 0755);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    KT_EXPECT_EQ(t, statfs_of(mnt, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, 0x01021994);
    KT_EXPECT_EQ(t, st.f_bsize, 4096);
    KT_EXPECT_EQ(t, st.f_namelen, 255);
    KT_EXPECT_EQ(t, st.f_blocks, 16u);
    KT_EXPECT_EQ(t, st.f_bfree, 16u);
    KT_EXPECT_EQ(t, st.f_bavail, 16u);
    KT_EXPECT_EQ(t, st.f_files, 10u);
    KT_EXPECT_EQ(t, st.f_ffree, 7u); // root, a, b
    if (!IS_ERR(a))
        dput(a);
    if (!IS_ERR(b))
        dput(b);
    kern_unmount(mnt);

    // Without limits the counts stay 0.
    mnt = mount_tmpfs("size=0,nr_inodes=0");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    KT_EXPECT_EQ(t, statfs_of(mnt, &st), 0);
    KT_EXPECT_EQ(t, st.f_type, 0x01021994);
    KT_EXPECT_EQ(t, st.f_blocks, 0u);
    KT_EXPECT_EQ(t, st.f_bfree, 0u);
    KT_EXPECT_EQ(t, st.f_files, 0u);
    KT_EXPECT_EQ(t, st.f_ffree, 0u);
    kern_unmount(mnt);
}

// Only what differs from the defaults is shown.
void shown_options_differ_from_defaults(ktest *t)
{
    struct {
        const char *opts;
        const char *shown;
    } cases[] = {
        {nullptr, ""},
        {"size=1m,nr_inodes=9,mode=700,uid=5,gid=6", ",size=1024k,nr_inodes=9,mode=700,uid=5,gid=6"},
        {"mode=01777,uid=0", ""},
        {"size=0,mode=0755", ",size=0k,mode=755"},
    };
    for (auto &c : cases) {
        struct vfsmount *mnt = mount_tmpfs(c.opts);
        if (IS_ERR(mnt)) {
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %ld", c.opts, PTR_ERR(mnt));
            continue;
        }
        char buf[128] = {};
        struct seq_file m = {};
        m.buf = buf;
        m.size = sizeof(buf) - 1;
        KT_EXPECT_EQ(t, mnt->mnt_sb->s_op->show_options(&m, mnt->mnt_root), 0);
        buf[m.count] = '\0';
        if (strcmp(buf, c.shown))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" shows \"%s\", want \"%s\"", c.opts ? c.opts : "", buf,
                       c.shown);
        kern_unmount(mnt);
    }
}

int remount(struct vfsmount *mnt, const char *opts)
{
    char text[64];
    strlcpy(text, opts, sizeof(text));
    int flags = 0;
    return mnt->mnt_sb->s_op->remount_fs(mnt->mnt_sb, &flags, text);
}

// New limits must hold what is in use; an unlimited instance stays so;
// the root's mode and owner are not options any more.
void remount_keeps_within_the_limits(ktest *t)
{
    struct vfsmount *mnt = mount_tmpfs("size=1m,nr_inodes=10,mode=0755");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct shmem_sb_info *s = sbi(mnt);
    struct dentry *d[3];
    const char *names[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++)
        d[i] = fsfix_create(mnt->mnt_root, names[i], 0644);
    // Four in use: the root and three files.
    struct {
        const char *opts;
        int err;
        unsigned long blocks, inodes, free_inodes;
    } steps[] = {
        {"nr_inodes=3", -EINVAL, 256, 10, 6},
        {"foo=1", -EINVAL, 256, 10, 6},
        {"nr_inodes=4", 0, 256, 4, 0},
        {"nr_inodes=20,size=2m", 0, 512, 20, 16},
        {"mode=0700,uid=1000,gid=1000", 0, 512, 20, 16},
        {"size=1k", 0, 1, 20, 16},
        // Dropping a limit is allowed, taking one on again is not.
        {"nr_inodes=0", 0, 1, 0, 0},
        {"nr_inodes=100", -EINVAL, 1, 0, 0},
    };
    for (auto &st : steps) {
        int err = remount(mnt, st.opts);
        if (err != st.err || s->max_blocks != st.blocks || s->max_inodes != st.inodes ||
            (st.inodes && s->free_inodes != st.free_inodes))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d, blocks %lu inodes %lu free %lu", st.opts, err,
                       s->max_blocks, s->max_inodes, s->free_inodes);
    }
    struct inode *root = mnt->mnt_root->d_inode;
    KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
    KT_EXPECT_EQ(t, root->i_uid.val, 0u);
    KT_EXPECT_EQ(t, s->mode, 0755);
    for (auto *x : d)
        if (!IS_ERR(x))
            dput(x);
    kern_unmount(mnt);

    mnt = mount_tmpfs("size=0,nr_inodes=0");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    KT_EXPECT_EQ(t, remount(mnt, "size=1m"), -EINVAL);
    KT_EXPECT_EQ(t, remount(mnt, "nr_inodes=5"), -EINVAL);
    KT_EXPECT_EQ(t, sbi(mnt)->max_blocks, 0);
    KT_EXPECT_EQ(t, sbi(mnt)->max_inodes, 0);
    KT_EXPECT_EQ(t, remount(mnt, "size=0"), 0);
    kern_unmount(mnt);
}

// A limit counts pages in use: a remount below them is refused.
void remount_below_the_pages_in_use(ktest *t)
{
    struct vfsmount *mnt = mount_tmpfs("size=64k");
    KT_EXPECT(t, !IS_ERR(mnt));
    if (IS_ERR(mnt))
        return;
    struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    struct dentry *a = fsfix_create(f.root, "a", 0644);
    KT_EXPECT(t, !IS_ERR(a));
    if (!IS_ERR(a)) {
        struct file *fp = fsfix_open(&f, a, O_RDWR);
        KT_EXPECT(t, !IS_ERR(fp));
        if (!IS_ERR(fp)) {
            static char page[PAGE_SIZE];
            memset(page, 'x', sizeof(page));
            loff_t pos = 0;
            for (int i = 0; i < 3; i++)
                KT_EXPECT_EQ(t, fsfix_write(fp, page, PAGE_SIZE, &pos), (ssize_t)PAGE_SIZE);
            KT_EXPECT_EQ(t, percpu_counter_sum(&sbi(mnt)->used_blocks), 3);
            struct kstatfs st;
            KT_EXPECT_EQ(t, statfs_of(mnt, &st), 0);
            KT_EXPECT_EQ(t, st.f_blocks, 16u);
            KT_EXPECT_EQ(t, st.f_bfree, 13u);
            KT_EXPECT_EQ(t, st.f_bavail, 13u);
            KT_EXPECT_EQ(t, remount(mnt, "size=8k"), -EINVAL);
            KT_EXPECT_EQ(t, sbi(mnt)->max_blocks, 16);
            KT_EXPECT_EQ(t, remount(mnt, "size=12k"), 0);
            KT_EXPECT_EQ(t, sbi(mnt)->max_blocks, 3);
            // Full: the next page is refused.
            KT_EXPECT_EQ(t, fsfix_write(fp, page, PAGE_SIZE, &pos), -ENOSPC);
            fsfix_close(fp);
        }
        dput(a);
    }
    kern_unmount(mnt);
}

KTEST_SUITE(shmem_sb, KTEST_CASE(options_and_their_messages), KTEST_CASE(size_as_a_share_of_memory),
            KTEST_CASE(kernel_mounts_are_unlimited), KTEST_CASE(statfs_reports_limits_and_use),
            KTEST_CASE(shown_options_differ_from_defaults), KTEST_CASE(remount_keeps_within_the_limits),
            KTEST_CASE(remount_below_the_pages_in_use));

// Rootfs set tmpfs up before the basic set-up calls it again: the second
// call leaves the instance alone.
void second_init_does_nothing(ktest *t)
{
    struct vfsmount *before = shm_mnt;
    KT_EXPECT(t, !IS_ERR_OR_NULL(before));
    KT_EXPECT_EQ(t, shmem_init(), 0);
    KT_EXPECT_EQ(t, shm_mnt, before);
    KT_EXPECT(t, get_fs_type("tmpfs") != nullptr);
}

KTEST_BOOT_SUITE(shmem_sb_boot, KTEST_CASE(second_init_does_nothing));

} // namespace
