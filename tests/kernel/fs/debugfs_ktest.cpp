// debugfs: the ready-made value files by mode and width, booleans, arrays,
// blobs and register sets, name clashes, removal of full directories,
// links and renames, and the one instance a user mount shares with the
// kernel's own (its options applied to the root at once).
#include <tovix/atomic.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/seq_file.h>
#include <tovix/string.h>

#include "path_ops.h"

extern "C" unsigned int sysctl_sched_features;
extern "C" int debugfs_pin_count(void);

namespace {

unsigned int sysctl_sched_features_value() { return READ_ONCE(sysctl_sched_features); }

using path_ops::kernel_ds_scope;

// A user-style mount of the one instance, for the paths files open by.
struct vfsmount *user_mount(const char *opts = nullptr)
{
    char buf[64] = {};
    if (opts)
        strlcpy(buf, opts, sizeof(buf));
    struct file_system_type *type = get_fs_type("debugfs");
    if (!type)
        return static_cast<struct vfsmount *>(ERR_PTR(-ENODEV));
    struct vfsmount *mnt = vfs_kern_mount(type, 0, "none", opts ? buf : nullptr);
    put_filesystem(type);
    return mnt;
}

struct file *open_entry(struct vfsmount *mnt, struct dentry *dentry, int flags)
{
    struct path p = {mnt, dentry};
    return dentry_open(&p, flags, current_cred());
}

// The whole text of a read from position 0 (NUL-terminated), or the error.
long read_text(struct vfsmount *mnt, struct dentry *dentry, char *buf, size_t size)
{
    struct file *f = open_entry(mnt, dentry, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds_scope ds;
    loff_t pos = 0;
    long total = 0;
    for (;;) {
        ssize_t n = vfs_read(f, buf + total, size - 1 - total, &pos);
        if (n < 0) {
            total = n;
            break;
        }
        if (n == 0)
            break;
        total += n;
    }
    if (total >= 0)
        buf[total] = '\0';
    fput(f);
    return total;
}

long write_text(struct vfsmount *mnt, struct dentry *dentry, const char *text)
{
    struct file *f = open_entry(mnt, dentry, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    kernel_ds_scope ds;
    loff_t pos = 0;
    long n = vfs_write(f, text, strlen(text), &pos);
    fput(f);
    return n;
}

// Whether `name` names a positive entry of `dir`.
bool has_entry(struct dentry *dir, const char *name)
{
    mutex_lock(&dir->d_inode->i_mutex);
    struct dentry *d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
    mutex_unlock(&dir->d_inode->i_mutex);
    if (IS_ERR(d))
        return false;
    bool found = d->d_inode != nullptr;
    dput(d);
    return found;
}

struct value_vars {
    u8 u8v;
    u16 u16v;
    u32 u32v;
    u64 u64v;
    size_t sizev;
    atomic_t atom;
};

void value_files_by_mode_and_width(ktest *t)
{
    static value_vars v;
    struct row {
        const char *what;
        umode_t mode;
        struct dentry *(*make)(const char *, umode_t, struct dentry *, value_vars *);
        u64 (*value)(value_vars *);
        u64 initial;
        const char *read;     // expected text, or null when the read fails with -EACCES
        const char *write;    // text written
        long write_result;    // its result: the count, or the error
        u64 after;            // the variable after the write
    };
    static const row rows[] = {
        // The write of 300 keeps the low eight bits.
        {"u8 rw", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u8(n, m, p, &x->u8v); },
         [](value_vars *x) -> u64 { return x->u8v; }, 7, "7\n", "300", 3, 44},
        {"u8 ro", 0444, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u8(n, m, p, &x->u8v); },
         [](value_vars *x) -> u64 { return x->u8v; }, 7, "7\n", "5", -EACCES, 7},
        {"u8 wo", 0200, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u8(n, m, p, &x->u8v); },
         [](value_vars *x) -> u64 { return x->u8v; }, 7, nullptr, "5", 1, 5},
        {"x16", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_x16(n, m, p, &x->u16v); },
         [](value_vars *x) -> u64 { return x->u16v; }, 0xbeef, "0xbeef\n", "0x12345", 7, 0x2345},
        {"x8", 0600, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_x8(n, m, p, &x->u8v); },
         [](value_vars *x) -> u64 { return x->u8v; }, 0xa, "0x0a\n", "255", 3, 0xff},
        {"u16", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u16(n, m, p, &x->u16v); },
         [](value_vars *x) -> u64 { return x->u16v; }, 65535, "65535\n", "65536", 5, 0},
        {"u32", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u32(n, m, p, &x->u32v); },
         [](value_vars *x) -> u64 { return x->u32v; }, 4000000000u, "4000000000\n", "0x100000001", 11, 1},
        {"x32", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_x32(n, m, p, &x->u32v); },
         [](value_vars *x) -> u64 { return x->u32v; }, 0x1f, "0x0000001f\n", "16", 2, 16},
        {"u64", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_u64(n, m, p, &x->u64v); },
         [](value_vars *x) -> u64 { return x->u64v; }, 0x123456789ull, "4886718345\n", "010", 3, 8},
        // x64 and size_t have no read-only variant: 0444 still writes.
        {"x64 0444", 0444, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_x64(n, m, p, &x->u64v); },
         [](value_vars *x) -> u64 { return x->u64v; }, 0xfedcba9876543210ull, "0xfedcba9876543210\n", "1", 1, 1},
        {"size_t 0444", 0444, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_size_t(n, m, p, &x->sizev); },
         [](value_vars *x) -> u64 { return x->sizev; }, 12, "12\n", "13", 2, 13},
        {"atomic", 0644, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_atomic_t(n, m, p, &x->atom); },
         [](value_vars *x) -> u64 { return static_cast<u64>(static_cast<s64>(atomic_read(&x->atom))); },
         static_cast<u64>(-3ll), "-3\n", "-9", 2, static_cast<u64>(-9ll)},
        {"atomic ro", 0444, [](const char *n, umode_t m, struct dentry *p, value_vars *x) { return debugfs_create_atomic_t(n, m, p, &x->atom); },
         [](value_vars *x) -> u64 { return static_cast<u64>(static_cast<s64>(atomic_read(&x->atom))); },
         4, "4\n", "1", -EACCES, 4},
    };
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *dir = debugfs_create_dir("ktest-values", nullptr);
    KT_EXPECT(t, dir != nullptr);
    for (const row &r : rows) {
        memset(&v, 0, sizeof(v));
        // Every variable of the row's width starts at the initial value.
        v.u8v = static_cast<u8>(r.initial);
        v.u16v = static_cast<u16>(r.initial);
        v.u32v = static_cast<u32>(r.initial);
        v.u64v = r.initial;
        v.sizev = static_cast<size_t>(r.initial);
        atomic_set(&v.atom, static_cast<int>(r.initial));
        struct dentry *d = r.make("f", r.mode, dir, &v);
        if (!d) {
            ktest_fail(t, __FILE__, __LINE__, "%s: not created", r.what);
            continue;
        }
        KT_EXPECT_EQ(t, d->d_inode->i_mode, S_IFREG | r.mode);
        char buf[64];
        long n = read_text(mnt, d, buf, sizeof(buf));
        if (r.read) {
            if (n < 0 || strcmp(buf, r.read) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: read %ld \"%s\", expected \"%s\"", r.what, n,
                           n < 0 ? "" : buf, r.read);
        } else if (n != -EACCES) {
            ktest_fail(t, __FILE__, __LINE__, "%s: read gave %ld, expected -EACCES", r.what, n);
        }
        long w = write_text(mnt, d, r.write);
        if (w != r.write_result)
            ktest_fail(t, __FILE__, __LINE__, "%s: write \"%s\" gave %ld, expected %ld", r.what, r.write, w,
                       r.write_result);
        if (r.value(&v) != r.after)
            ktest_fail(t, __FILE__, __LINE__, "%s: value 0x%llx, expected 0x%llx", r.what,
                       static_cast<unsigned long long>(r.value(&v)), static_cast<unsigned long long>(r.after));
        debugfs_remove(d);
    }
    debugfs_remove(dir);
    kern_unmount(mnt);
}

void booleans_take_any_text(ktest *t)
{
    static u32 flag;
    struct {
        u32 before;
        const char *write;
        u32 after;
        const char *read; // after the write
    } rows[] = {
        {5, "nope", 0, "N\n"},  // a text beginning with n clears
        {0, "Yes", 1, "Y\n"},
        {1, "0", 0, "N\n"},
        {0, "1\n", 1, "Y\n"},
        {1, "q", 1, "Y\n"},     // not understood: unchanged, but taken
        {0, "2", 0, "N\n"},
        {7, "", 7, "Y\n"},      // any non-zero flag reads as Y
    };
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *d = debugfs_create_bool("ktest-bool", 0600, nullptr, &flag);
    KT_EXPECT(t, d != nullptr);
    for (auto &r : rows) {
        if (!d)
            break;
        flag = r.before;
        long w = write_text(mnt, d, r.write);
        KT_EXPECT_EQ(t, w, static_cast<long>(strlen(r.write)));
        if (flag != r.after)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\" on %u left %u, expected %u", r.write, r.before, flag, r.after);
        char buf[8];
        KT_EXPECT_EQ(t, read_text(mnt, d, buf, sizeof(buf)), 2);
        KT_EXPECT_STREQ(t, buf, r.read);
    }
    debugfs_remove(d);
    kern_unmount(mnt);
}

void arrays_blobs_and_register_sets(ktest *t)
{
    static u32 array[3] = {1, 22, 333};
    static char blob_bytes[] = "blob\0bytes";
    static debugfs_blob_wrapper blob = {blob_bytes, sizeof(blob_bytes) - 1};
    static u32 regs_mem[4] = {0x11, 0xdeadbeef, 0, 0xabc};
    static const debugfs_reg32 regs[] = {{"first", 0}, {"fourth", 12}, {"second", 4}};
    static debugfs_regset32 regset = {regs, 3, regs_mem};

    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *a = debugfs_create_u32_array("ktest-array", 0444, nullptr, array, 3);
    struct dentry *b = debugfs_create_blob("ktest-blob", 0444, nullptr, &blob);
    struct dentry *r = debugfs_create_regset32("ktest-regs", 0400, nullptr, &regset);
    KT_EXPECT(t, a && b && r);
    char buf[128];
    if (a) {
        KT_EXPECT_EQ(t, read_text(mnt, a, buf, sizeof(buf)), 9);
        KT_EXPECT_STREQ(t, buf, "1 22 333\n");
        // The text is made at open: a change shows to the next opener.
        array[1] = 4;
        read_text(mnt, a, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, "1 4 333\n");
        array[1] = 22;
    }
    if (b) {
        KT_EXPECT_EQ(t, read_text(mnt, b, buf, sizeof(buf)), 10);
        KT_EXPECT(t, memcmp(buf, "blob\0bytes", 10) == 0);
        KT_EXPECT(t, write_text(mnt, b, "x") < 0);
    }
    if (r) {
        read_text(mnt, r, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, "first = 0x00000011\nfourth = 0x00000abc\nsecond = 0xdeadbeef\n");
    }
    debugfs_remove(a);
    debugfs_remove(b);
    debugfs_remove(r);
    kern_unmount(mnt);
}

void default_files_swallow_writes(ktest *t)
{
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    int token;
    struct dentry *d = debugfs_create_file("ktest-plain", 07777, nullptr, &token, nullptr);
    KT_EXPECT(t, d != nullptr);
    if (d) {
        KT_EXPECT_EQ(t, d->d_inode->i_mode, S_IFREG | 07777);
        KT_EXPECT(t, d->d_inode->i_private == &token);
        char buf[8];
        KT_EXPECT_EQ(t, read_text(mnt, d, buf, sizeof(buf)), 0);
        KT_EXPECT_EQ(t, write_text(mnt, d, "discarded"), 9);
    }
    debugfs_remove(d);
    kern_unmount(mnt);
}

void a_taken_name_leaves_the_first_alone(ktest *t)
{
    static u32 first = 1, second = 2;
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *dir = debugfs_create_dir("ktest-dup", nullptr);
    struct dentry *a = debugfs_create_u32("same", 0644, dir, &first);
    KT_EXPECT(t, a != nullptr);
    KT_EXPECT(t, debugfs_create_u32("same", 0644, dir, &second) == nullptr);
    KT_EXPECT(t, debugfs_create_dir("same", dir) == nullptr);
    KT_EXPECT(t, debugfs_create_symlink("same", dir, "x") == nullptr);
    KT_EXPECT(t, debugfs_create_dir("ktest-dup", nullptr) == nullptr);
    if (a) {
        char buf[16];
        read_text(mnt, a, buf, sizeof(buf));
        KT_EXPECT_STREQ(t, buf, "1\n");
        KT_EXPECT(t, a->d_inode->i_private == &first);
    }
    debugfs_remove_recursive(dir);
    KT_EXPECT(t, !has_entry(mnt->mnt_root, "ktest-dup"));
    kern_unmount(mnt);
}

void removal_of_full_directories(ktest *t)
{
    static u32 x;
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *root = mnt->mnt_root;
    unsigned int root_links = root->d_inode->i_nlink;
    int pins = debugfs_pin_count();
    struct dentry *top = debugfs_create_dir("ktest-tree", nullptr);
    KT_EXPECT(t, top != nullptr);
    if (!top) {
        kern_unmount(mnt);
        return;
    }
    KT_EXPECT_EQ(t, root->d_inode->i_nlink, root_links + 1);
    KT_EXPECT_EQ(t, top->d_inode->i_mode, S_IFDIR | 0755);
    struct dentry *sub = debugfs_create_dir("sub", top);
    struct dentry *deep = debugfs_create_dir("deep", sub);
    debugfs_create_u32("a", 0644, top, &x);
    debugfs_create_u32("b", 0644, sub, &x);
    debugfs_create_u32("c", 0644, deep, &x);
    debugfs_create_symlink("l", deep, "../b");
    debugfs_create_dir("empty", sub);
    KT_EXPECT_EQ(t, top->d_inode->i_nlink, 3u);
    // A pin of the filesystem per entry.
    KT_EXPECT_EQ(t, debugfs_pin_count(), pins + 8);
    KT_EXPECT(t, debugfs_create_u32("a", 0644, top, &x) == nullptr);
    KT_EXPECT_EQ(t, debugfs_pin_count(), pins + 8);

    // Not empty: stays, whole, and keeps its pin.
    debugfs_remove(top);
    KT_EXPECT_EQ(t, debugfs_pin_count(), pins + 8);
    KT_EXPECT(t, has_entry(root, "ktest-tree"));
    KT_EXPECT(t, has_entry(top, "a") && has_entry(top, "sub"));
    debugfs_remove(sub);
    KT_EXPECT(t, has_entry(top, "sub") && has_entry(sub, "deep"));

    // An entry held open survives as a file, and the rest still goes.
    struct dentry *held = nullptr;
    {
        mutex_lock(&deep->d_inode->i_mutex);
        held = lookup_one_len("c", deep, 1);
        mutex_unlock(&deep->d_inode->i_mutex);
    }
    debugfs_remove_recursive(top);
    KT_EXPECT(t, !has_entry(root, "ktest-tree"));
    KT_EXPECT_EQ(t, root->d_inode->i_nlink, root_links);
    KT_EXPECT_EQ(t, debugfs_pin_count(), pins);
    if (!IS_ERR_OR_NULL(held)) {
        KT_EXPECT(t, d_unhashed(held));
        dput(held);
    }
    // The name is free again.
    struct dentry *again = debugfs_create_dir("ktest-tree", nullptr);
    KT_EXPECT(t, again != nullptr);
    debugfs_remove(again);
    KT_EXPECT(t, !has_entry(root, "ktest-tree"));
    kern_unmount(mnt);
}

void links_and_renames(ktest *t)
{
    static u32 x;
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    struct dentry *d1 = debugfs_create_dir("ktest-r1", nullptr);
    struct dentry *d2 = debugfs_create_dir("ktest-r2", nullptr);
    struct dentry *f = debugfs_create_u32("f", 0644, d1, &x);
    struct dentry *g = debugfs_create_u32("g", 0644, d2, &x);
    struct dentry *l = debugfs_create_symlink("link", d1, "../ktest-r2/g");
    KT_EXPECT(t, d1 && d2 && f && g && l);
    if (!(d1 && d2 && f && g && l))
        goto out;
    KT_EXPECT_EQ(t, l->d_inode->i_mode, S_IFLNK | 0777);
    {
        char text[32] = {};
        kernel_ds_scope ds;
        KT_EXPECT_EQ(t, l->d_inode->i_op->readlink(l, text, sizeof(text)), 13);
        KT_EXPECT_STREQ(t, text, "../ktest-r2/g");
    }
    // Onto an existing name: refused, both stay.
    KT_EXPECT(t, debugfs_rename(d1, f, d2, "g") == nullptr);
    KT_EXPECT(t, has_entry(d1, "f") && has_entry(d2, "g"));
    // A directory into itself: refused.
    KT_EXPECT(t, debugfs_rename(mnt->mnt_root, d1, d1, "inner") == nullptr);
    // Across directories with a new name.
    KT_EXPECT(t, debugfs_rename(d1, f, d2, "moved") == f);
    KT_EXPECT(t, !has_entry(d1, "f") && has_entry(d2, "moved"));
    KT_EXPECT(t, f->d_parent == d2);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(f->d_name.name), "moved");
    // A directory moves with its link count.
    {
        unsigned int n1 = d1->d_inode->i_nlink, n2 = d2->d_inode->i_nlink;
        struct dentry *sub = debugfs_create_dir("sub", d1);
        KT_EXPECT_EQ(t, d1->d_inode->i_nlink, n1 + 1);
        KT_EXPECT(t, debugfs_rename(d1, sub, d2, "sub2") == sub);
        KT_EXPECT_EQ(t, d1->d_inode->i_nlink, n1);
        KT_EXPECT_EQ(t, d2->d_inode->i_nlink, n2 + 1);
    }
out:
    debugfs_remove_recursive(d1);
    debugfs_remove_recursive(d2);
    KT_EXPECT(t, !has_entry(mnt->mnt_root, "ktest-r1") && !has_entry(mnt->mnt_root, "ktest-r2"));
    kern_unmount(mnt);
}

// Every mount is the kernel's instance; its options apply to the root at
// once and show in the mount table's text.
void mounts_share_one_instance(ktest *t)
{
    static u32 x;
    KT_EXPECT(t, debugfs_initialized());
    struct dentry *f = debugfs_create_u32("ktest-shared", 0644, nullptr, &x);
    struct vfsmount *m1 = user_mount();
    struct vfsmount *m2 = user_mount("mode=755,uid=5,gid=6,bogus=1");
    if (IS_ERR(m1) || IS_ERR(m2)) {
        ktest_fail(t, __FILE__, __LINE__, "mounts: %ld %ld", PTR_ERR(m1), PTR_ERR(m2));
        return;
    }
    struct super_block *sb = m1->mnt_sb;
    KT_EXPECT(t, sb == m2->mnt_sb);
    KT_EXPECT(t, f && f->d_sb == sb);
    KT_EXPECT_EQ(t, sb->s_magic, 0x64626720u);
    struct inode *root = sb->s_root->d_inode;
    KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | 0755);
    KT_EXPECT_EQ(t, root->i_uid.val, 5u);
    KT_EXPECT_EQ(t, root->i_gid.val, 6u);
    {
        char text[64] = {};
        struct seq_file m = {};
        m.buf = text;
        m.size = sizeof(text);
        sb->s_op->show_options(&m, sb->s_root);
        KT_EXPECT_STREQ(t, text, ",uid=5,gid=6,mode=755");
    }
    struct {
        const char *opts;
        int err;
        umode_t mode;
    } rows[] = {
        {"mode=1777", 0, 01777},
        {"mode=777777777777", -EINVAL, 01777}, // a bad value leaves the root as it was
        {"uid=4294967295", -EINVAL, 01777}, // no such user
        {"gid=4294967295", -EINVAL, 01777},
        {"uid=nobody", 0, 0700},        // not a number: not this option; the mode is the default again
        {"mode=27777", 0, 07777},
        {"", 0, 0700},               // back to the defaults
    };
    for (auto &r : rows) {
        char buf[32];
        strlcpy(buf, r.opts, sizeof(buf));
        int err = do_remount_sb(sb, 0, buf, 0);
        if (err != r.err)
            ktest_fail(t, __FILE__, __LINE__, "remount \"%s\": %d, expected %d", r.opts, err, r.err);
        KT_EXPECT_EQ(t, root->i_mode, S_IFDIR | r.mode);
    }
    KT_EXPECT_EQ(t, root->i_uid.val, 0u);
    {
        char text[64] = {};
        struct seq_file m = {};
        m.buf = text;
        m.size = sizeof(text);
        sb->s_op->show_options(&m, sb->s_root);
        KT_EXPECT_STREQ(t, text, "");
    }
    debugfs_remove(f);
    kern_unmount(m2);
    kern_unmount(m1);
}

struct dentry *lookup_child(struct dentry *dir, const char *name)
{
    mutex_lock(&dir->d_inode->i_mutex);
    struct dentry *d = lookup_one_len(name, dir, static_cast<int>(strlen(name)));
    mutex_unlock(&dir->d_inode->i_mutex);
    if (IS_ERR(d))
        return nullptr;
    if (!d->d_inode) {
        dput(d);
        return nullptr;
    }
    return d;
}

// Files other subsystems make at start-up: the fault-around window and
// the scheduler's feature switches.
void start_up_files(ktest *t)
{
    struct vfsmount *mnt = user_mount();
    if (IS_ERR(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "mount: %ld", PTR_ERR(mnt));
        return;
    }
    char buf[256];
    struct dentry *fa = lookup_child(mnt->mnt_root, "fault_around_bytes");
    KT_EXPECT(t, fa != nullptr);
    if (fa) {
        KT_EXPECT_EQ(t, fa->d_inode->i_mode, S_IFREG | 0644);
        unsigned long saved = fault_around_bytes;
        struct {
            const char *write;
            long result;
            const char *read;
        } rows[] = {
            {"12288", 5, "8192\n"},
            {"4095", 4, "4096\n"},
            {"2097152", 7, "2097152\n"},
            {"2101248", -EINVAL, "2097152\n"},
            {"8191", 4, "4096\n"},
            {"0x200fff", 8, "2097152\n"}, // the last value of 512 pages
            {"0x100000000", -EINVAL, "2097152\n"},
        };
        for (auto &r : rows) {
            long w = write_text(mnt, fa, r.write);
            if (w != r.result)
                ktest_fail(t, __FILE__, __LINE__, "write %s: %ld, expected %ld", r.write, w, r.result);
            read_text(mnt, fa, buf, sizeof(buf));
            KT_EXPECT_STREQ(t, buf, r.read);
        }
        fault_around_bytes = saved;
        dput(fa);
    }
    struct dentry *sf = lookup_child(mnt->mnt_root, "sched_features");
    KT_EXPECT(t, sf != nullptr);
    if (sf) {
        unsigned int saved = sysctl_sched_features_value();
        read_text(mnt, sf, buf, sizeof(buf));
        KT_EXPECT(t, strncmp(buf, "GENTLE_FAIR_SLEEPERS START_DEBIT NO_NEXT_BUDDY LAST_BUDDY ", 58) == 0);
        size_t len = strlen(buf);
        KT_EXPECT(t, len > 2 && strcmp(buf + len - 2, " \n") == 0);
        KT_EXPECT_EQ(t, write_text(mnt, sf, "  NO_LAST_BUDDY\n"), 16);
        read_text(mnt, sf, buf, sizeof(buf));
        KT_EXPECT(t, strstr(buf, " NO_LAST_BUDDY ") != nullptr);
        KT_EXPECT_EQ(t, write_text(mnt, sf, "LAST_BUDDY"), 10);
        KT_EXPECT_EQ(t, write_text(mnt, sf, "LAST"), -EINVAL);
        KT_EXPECT_EQ(t, write_text(mnt, sf, "NO_"), -EINVAL);
        KT_EXPECT_EQ(t, sysctl_sched_features_value(), saved);
        dput(sf);
    }
    kern_unmount(mnt);
}

} // namespace

KTEST_SUITE(debugfs, KTEST_CASE(value_files_by_mode_and_width), KTEST_CASE(booleans_take_any_text),
            KTEST_CASE(arrays_blobs_and_register_sets), KTEST_CASE(default_files_swallow_writes),
            KTEST_CASE(a_taken_name_leaves_the_first_alone), KTEST_CASE(removal_of_full_directories),
            KTEST_CASE(links_and_renames), KTEST_CASE(mounts_share_one_instance),
            KTEST_CASE(start_up_files));
