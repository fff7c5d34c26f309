// Path text: d_path and its siblings across mounts, for removed entries
// and outside the task's root; getcwd at its buffer edges; %pd and %pD.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/ramfs.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mount.h>

#include "../mm/vm_fixture.h"
#include "path_ops.h"

using namespace path_ops;


namespace {

constexpr int kBuf = 256;

// The text d_path gives for a name, or the error as text.
const char *d_path_of(const char *name, char *buf, int len)
{
    static char error_text[32];
    struct path p;
    if (lookup(name, &p))
        return "(lookup failed)";
    char *res = d_path(&p, buf, len);
    path_put(&p);
    if (IS_ERR(res)) {
        snprintf(error_text, sizeof(error_text), "error %ld", PTR_ERR(res));
        return error_text;
    }
    return res;
}

long getcwd_k(char *buf, unsigned long size)
{
    kernel_ds_scope ds;
    return sys_getcwd(buf, size);
}

void paths_across_mounts(ktest *t)
{
    do_mkdir("/ktd");
    do_mkdir("/ktd/a");
    do_mkfile("/ktd/a/f");
    do_mkdir("/ktd/m");
    KT_EXPECT_EQ(t, do_mount("ktd", "/ktd/m", "ramfs", 0), 0);
    do_mkdir("/ktd/m/x");

    char buf[kBuf];
    KT_EXPECT_STREQ(t, d_path_of("/", buf, kBuf), "/");
    KT_EXPECT_STREQ(t, d_path_of("/ktd/a/f", buf, kBuf), "/ktd/a/f");
    KT_EXPECT_STREQ(t, d_path_of("/ktd/m", buf, kBuf), "/ktd/m");
    KT_EXPECT_STREQ(t, d_path_of("/ktd/m/x", buf, kBuf), "/ktd/m/x");
    KT_EXPECT_STREQ(t, d_path_of("/ktd/a/../m/./x/", buf, kBuf), "/ktd/m/x");
    // "/ktd/m/x" and its NUL take 9 bytes.
    KT_EXPECT_STREQ(t, d_path_of("/ktd/m/x", buf, 9), "/ktd/m/x");
    KT_EXPECT_STREQ(t, d_path_of("/ktd/m/x", buf, 8), "error -36");

    // Within its own filesystem the entry is just below the root.
    struct path p;
    if (!lookup("/ktd/m/x", &p)) {
        KT_EXPECT_STREQ(t, dentry_path_raw(p.dentry, buf, kBuf), "/x");
        KT_EXPECT_STREQ(t, dentry_path_raw(p.mnt->mnt_root, buf, kBuf), "/");
        KT_EXPECT_EQ(t, PTR_ERR(dentry_path_raw(p.dentry, buf, 1)), -ENAMETOOLONG);
        char *abs = d_absolute_path(&p, buf, kBuf);
        KT_EXPECT(t, !IS_ERR(abs) && strcmp(abs, "/ktd/m/x") == 0);
        path_put(&p);
    }

    KT_EXPECT_EQ(t, do_rmdir("/ktd/m/x"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktd/m"), 0);
    do_rmdir("/ktd/m");
    do_unlink("/ktd/a/f");
    do_rmdir("/ktd/a");
    KT_EXPECT_EQ(t, do_rmdir("/ktd"), 0);
}

void removed_entries_are_marked(ktest *t)
{
    do_mkdir("/ktd_rm");
    do_mkfile("/ktd_rm/gone");
    struct path p;
    if (lookup("/ktd_rm/gone", &p)) {
        ktest_fail(t, __FILE__, __LINE__, "lookup failed");
        return;
    }
    KT_EXPECT_EQ(t, do_unlink("/ktd_rm/gone"), 0);

    char buf[kBuf];
    char *s = d_path(&p, buf, kBuf);
    KT_EXPECT(t, !IS_ERR(s) && strcmp(s, "/ktd_rm/gone (deleted)") == 0);
    s = dentry_path(p.dentry, buf, kBuf);
    KT_EXPECT(t, !IS_ERR(s) && strcmp(s, "/ktd_rm/gone//deleted") == 0);
    // The marker needs its room too.
    s = d_path(&p, buf, (int)sizeof("/ktd_rm/gone (deleted)") - 1);
    KT_EXPECT_EQ(t, PTR_ERR(s), -ENAMETOOLONG);
    s = simple_dname(p.dentry, buf, kBuf);
    KT_EXPECT(t, !IS_ERR(s) && strcmp(s, "/gone (deleted)") == 0);
    path_put(&p);
    KT_EXPECT_EQ(t, do_rmdir("/ktd_rm"), 0);
}

void outside_the_root(ktest *t)
{
    do_mkdir("/ktd_out");
    do_mkdir("/ktd_out/jail");
    do_mkdir("/ktd_out/far");
    struct path far, jail;
    if (lookup("/ktd_out/far", &far) || lookup("/ktd_out/jail", &jail)) {
        ktest_fail(t, __FILE__, __LINE__, "lookups failed");
        return;
    }
    {
        private_fs fs;
        KT_EXPECT(t, fs.ok());
        set_fs_pwd(current->fs, &far);
        set_fs_root(current->fs, &jail);
        char buf[kBuf];

        // Built up to the namespace's top, unmarked.
        char *s = d_path(&far, buf, kBuf);
        KT_EXPECT(t, !IS_ERR(s) && strcmp(s, "/ktd_out/far") == 0);
        // Relative to a root that is not above it: nothing.
        KT_EXPECT(t, __d_path(&far, &jail, buf, kBuf) == nullptr);
        s = __d_path(&jail, &jail, buf, kBuf);
        KT_EXPECT(t, !IS_ERR_OR_NULL(s) && strcmp(s, "/") == 0);
        // getcwd says so.
        KT_EXPECT_EQ(t, getcwd_k(buf, kBuf), (long)sizeof("(unreachable)/ktd_out/far"));
        KT_EXPECT_STREQ(t, buf, "(unreachable)/ktd_out/far");
    }
    path_put(&far);
    path_put(&jail);
    do_rmdir("/ktd_out/far");
    do_rmdir("/ktd_out/jail");
    KT_EXPECT_EQ(t, do_rmdir("/ktd_out"), 0);
}

void detached_trees_have_no_absolute_path(ktest *t)
{
    do_mkdir("/ktd_det");
    KT_EXPECT_EQ(t, do_mount("det", "/ktd_det", "ramfs", 0), 0);
    struct path p;
    if (lookup("/ktd_det", &p)) {
        ktest_fail(t, __FILE__, __LINE__, "lookup failed");
        return;
    }
    KT_EXPECT_EQ(t, do_umount("/ktd_det", UMNT_DETACH), 0);
    char buf[kBuf];
    KT_EXPECT_EQ(t, PTR_ERR(d_absolute_path(&p, buf, kBuf)), -EINVAL);
    char *s = d_path(&p, buf, kBuf);
    KT_EXPECT(t, !IS_ERR(s) && strcmp(s, "/") == 0);
    path_put(&p);
    settle();
    KT_EXPECT_EQ(t, do_rmdir("/ktd_det"), 0);
}

void getcwd_buffer_edges(ktest *t)
{
    do_mkdir("/ktd_cwd");
    do_mkdir("/ktd_cwd/here");
    private_fs fs;
    KT_EXPECT(t, fs.ok());
    if (!fs.ok())
        return;
    KT_EXPECT_EQ(t, do_chdir("/ktd_cwd/here"), 0);

    char buf[kBuf];
    const long len = sizeof("/ktd_cwd/here"); // with its NUL
    memset(buf, 'x', sizeof(buf));
    KT_EXPECT_EQ(t, getcwd_k(buf, len), len);
    KT_EXPECT_STREQ(t, buf, "/ktd_cwd/here");
    KT_EXPECT_EQ(t, getcwd_k(buf, len - 1), -ERANGE);

    // A user buffer in a hole of a test address space.
    vm_test_space s;
    if (!vm_space_begin_case(t, &s)) {
        unsigned long a = vm_map_anon(0, PAGE_SIZE, PROT_READ | PROT_WRITE);
        KT_EXPECT(t, !IS_ERR_VALUE(a));
        vm_munmap(a, PAGE_SIZE);
        KT_EXPECT_EQ(t, sys_getcwd(reinterpret_cast<char *>(a), kBuf), -EFAULT);
        vm_space_end(&s);
    }

    // A removed working directory has no path.
    KT_EXPECT_EQ(t, do_rmdir("/ktd_cwd/here"), 0);
    KT_EXPECT_EQ(t, getcwd_k(buf, kBuf), -ENOENT);
    KT_EXPECT_EQ(t, do_chdir("/"), 0);
    KT_EXPECT_EQ(t, getcwd_k(buf, kBuf), 2);
    KT_EXPECT_STREQ(t, buf, "/");
    KT_EXPECT_EQ(t, do_rmdir("/ktd_cwd"), 0);
}

// A filesystem whose entries name themselves, as pseudo filesystems do.
char *self_naming_dname(struct dentry *dentry, char *buf, int buflen)
{
    return dynamic_dname(dentry, buf, buflen, "self:[%s]", reinterpret_cast<const char *>(dentry->d_name.name));
}

const struct dentry_operations self_naming_ops = {
    .d_revalidate = nullptr,
    .d_weak_revalidate = nullptr,
    .d_hash = nullptr,
    .d_compare = nullptr,
    .d_delete = nullptr,
    .d_release = nullptr,
    .d_prune = nullptr,
    .d_iput = nullptr,
    .d_dname = self_naming_dname,
    .d_automount = nullptr,
    .d_manage = nullptr,
};

int self_naming_fill(struct super_block *sb, void *data, int silent)
{
    sb->s_d_op = &self_naming_ops;
    return ramfs_fill_super(sb, data, silent);
}

struct dentry *self_naming_mount(struct file_system_type *type, int flags, const char *, void *data)
{
    return mount_nodev(type, flags, data, self_naming_fill);
}

struct file_system_type self_naming_type = {
    .name = "ktestselfname",
    .fs_flags = 0,
    .mount = self_naming_mount,
    .kill_sb = ramfs_kill_sb,
    .owner = nullptr,
    .next = nullptr,
    .fs_supers = {},
};

void self_named_entries_but_not_their_mount_root(ktest *t)
{
    static bool registered;
    if (!registered) {
        KT_EXPECT_EQ(t, register_filesystem(&self_naming_type), 0);
        registered = true;
    }
    do_mkdir("/ktd_self");
    KT_EXPECT_EQ(t, do_mount("self", "/ktd_self", "ktestselfname", 0), 0);
    KT_EXPECT_EQ(t, do_mkfile("/ktd_self/entry"), 0);

    char buf[kBuf];
    KT_EXPECT_STREQ(t, d_path_of("/ktd_self/entry", buf, kBuf), "self:[entry]");
    KT_EXPECT_STREQ(t, d_path_of("/ktd_self", buf, kBuf), "/ktd_self");
    // The text and its NUL must fit in 64 bytes and in the buffer.
    KT_EXPECT_STREQ(t, d_path_of("/ktd_self/entry", buf, 13), "self:[entry]");
    KT_EXPECT_STREQ(t, d_path_of("/ktd_self/entry", buf, 12), "error -36");

    KT_EXPECT_EQ(t, do_unlink("/ktd_self/entry"), 0);
    KT_EXPECT_EQ(t, do_umount("/ktd_self"), 0);
    KT_EXPECT_EQ(t, do_rmdir("/ktd_self"), 0);
}

void entry_names_in_formats(ktest *t)
{
    do_mkdir("/ktd_fmt");
    do_mkfile("/ktd_fmt/name");
    struct path p, dir;
    if (lookup("/ktd_fmt/name", &p) || lookup("/ktd_fmt", &dir)) {
        ktest_fail(t, __FILE__, __LINE__, "lookups failed");
        return;
    }
    struct file f = {};
    f.f_path = p;

    struct row {
        const char *fmt;
        const void *ptr;
        const char *want;
    };
    const row rows[] = {
        {"%pd", p.dentry, "name"},
        {"%pd2", p.dentry, "ktd_fmt/name"},
        {"%pd3", p.dentry, "/ktd_fmt/name"},
        {"%pd4", p.dentry, "/ktd_fmt/name"},
        {"%pd2", dir.dentry, "/ktd_fmt"},
        {"%pd", dir.dentry->d_parent, "/"},
        {"%pD", &f, "name"},
        {"%pD2", &f, "ktd_fmt/name"},
        {"[%6pd]", p.dentry, "[  name]"},
        {"[%-6pd]", p.dentry, "[name  ]"},
        {"[%.2pd2]", p.dentry, "[kt]"},
    };
    char buf[64];
    for (const row &r : rows) {
        snprintf(buf, sizeof(buf), r.fmt, r.ptr);
        if (strcmp(buf, r.want) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: \"%s\", expected \"%s\"", r.fmt, buf, r.want);
    }
    // Too small a buffer keeps the count of the whole text.
    KT_EXPECT_EQ(t, snprintf(buf, 4, "%8pd2", p.dentry), 12);
    KT_EXPECT_STREQ(t, buf, "ktd");

    path_put(&p);
    path_put(&dir);
    do_unlink("/ktd_fmt/name");
    KT_EXPECT_EQ(t, do_rmdir("/ktd_fmt"), 0);
}

} // namespace

KTEST_SUITE(d_path, KTEST_CASE(paths_across_mounts), KTEST_CASE(removed_entries_are_marked),
            KTEST_CASE(outside_the_root), KTEST_CASE(detached_trees_have_no_absolute_path),
            KTEST_CASE(getcwd_buffer_edges), KTEST_CASE(self_named_entries_but_not_their_mount_root),
            KTEST_CASE(entry_names_in_formats));
