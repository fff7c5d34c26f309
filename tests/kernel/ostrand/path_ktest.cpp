// Ostrand's path names built for objects the suite makes below /ktp: the
// growing buffer and its limit, directories' slashes, the task's root,
// objects outside the task's mount namespace, deleted files, and proc's
// sysctl files reached through proc's own mount.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pid_namespace.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/mount.h>

#include "../../../security/ostrand/include/params.h"
#include "../../../security/ostrand/include/path.h"
#include "../fs/path_ops.h"
#include "ostrand_ktest.h"

namespace {

using namespace path_ops;
using ostrand_ktest::looked_up;

// The outcome of one ozr_path_name call, its buffer freed at the end.
struct named {
    int error;
    char *buffer = nullptr;
    const char *name = nullptr;
    const char *info = nullptr;
    named(const struct path *p, u32 flags) { error = ozr_path_name(p, (int)flags, &buffer, &name, &info); }
    ~named() { kfree(buffer); }
    named(const named &) = delete;
    named &operator=(const named &) = delete;
    // Bytes of the buffer the name was built in: it ends at the buffer's end.
    long buffer_size() const { return name ? (long)(name - buffer) + (long)strlen(name) + 1 : 0; }
};

// Restores "ostrand.path_max" at the end of a case.
struct path_max_scope {
    unsigned int saved = ostrand_path_max;
    ~path_max_scope() { ostrand_path_max = saved; }
};

void long_names_grow_the_buffer_up_to_path_max(ktest *t)
{
    char dir[256], file[320];
    ostrand_ktest::long_names("/ktp/", dir, file);
    KT_EXPECT_EQ(t, strlen(file), 300);
    do_mkdir("/ktp");
    KT_EXPECT_EQ(t, do_mkdir(dir), 0);
    KT_EXPECT(t, do_mkfile(file) >= 0);
    {
        looked_up f(file);
        KT_EXPECT(t, f.ok);
        if (f.ok) {
            path_max_scope limit;
            ostrand_path_max = 8192;
            {
                named n(&f.p, PATH_MEDIATE_DELETED);
                KT_EXPECT_EQ(t, n.error, 0);
                KT_EXPECT_STREQ(t, n.name, file);
                KT_EXPECT_EQ(t, n.buffer_size(), 512);
                KT_EXPECT(t, n.info == nullptr);
            }
            ostrand_path_max = 256;
            {
                named n(&f.p, PATH_MEDIATE_DELETED);
                KT_EXPECT_EQ(t, n.error, -ENAMETOOLONG);
                KT_EXPECT(t, n.buffer == nullptr && n.name == nullptr);
                KT_EXPECT_STREQ(t, n.info, "Failed name lookup - name too long");
            }
            // The short name next to it still fits the first buffer.
            looked_up d("/ktp");
            named n(&d.p, PATH_MEDIATE_DELETED);
            KT_EXPECT_EQ(t, n.error, 0);
            KT_EXPECT_STREQ(t, n.name, "/ktp");
            KT_EXPECT_EQ(t, n.buffer_size(), 256);
        }
    }
    do_unlink(file);
    do_rmdir(dir);
    do_rmdir("/ktp");
}

void directories_end_in_a_slash_except_the_root(ktest *t)
{
    // 254 bytes of name: with the slash, the first buffer exactly.
    char dir[256];
    strcpy(dir, "/ktp");
    do_mkdir(dir);
    strcat(dir, "/");
    memset(dir + 5, 'c', 249);
    dir[254] = '\0';
    KT_EXPECT_EQ(t, do_mkdir(dir), 0);
    char dir255[257];
    strcpy(dir255, dir);
    strcat(dir255, "c");
    KT_EXPECT_EQ(t, do_mkdir(dir255), 0);

    struct row {
        const char *path;
        u32 flags;
        const char *want;
        long size;
    };
    char with_slash[260];
    strcpy(with_slash, dir);
    strcat(with_slash, "/");
    char with_slash255[260];
    strcpy(with_slash255, dir255);
    strcat(with_slash255, "/");
    const row rows[] = {
        {"/", PATH_IS_DIR, "/", 255}, // the kept-back byte stays unused
        {"/ktp", PATH_IS_DIR, "/ktp/", 256},
        {"/ktp", 0, "/ktp", 256},
        {dir, PATH_IS_DIR, with_slash, 256},
        {dir255, PATH_IS_DIR, with_slash255, 512},
        {dir255, 0, dir255, 256},
    };
    for (const row &r : rows) {
        looked_up d(r.path);
        KT_EXPECT(t, d.ok);
        if (!d.ok)
            continue;
        named n(&d.p, r.flags | PATH_MEDIATE_DELETED);
        KT_EXPECT_EQ(t, n.error, 0);
        KT_EXPECT_STREQ(t, n.name, r.want);
        KT_EXPECT_EQ(t, n.buffer_size(), r.size);
    }
    do_rmdir(dir255);
    do_rmdir(dir);
    do_rmdir("/ktp");
}

void names_relative_to_the_task_root(ktest *t)
{
    do_mkdir("/ktp");
    do_mkdir("/ktp/jail");
    do_mkfile("/ktp/jail/in");
    do_mkfile("/ktp/out");
    {
        looked_up in("/ktp/jail/in"), out("/ktp/out");
        KT_EXPECT(t, in.ok && out.ok);
        private_fs fs;
        KT_EXPECT(t, fs.ok());
        if (in.ok && out.ok && fs.ok()) {
            KT_EXPECT_EQ(t, do_chroot("/ktp/jail"), 0);
            struct row {
                const struct path *p;
                u32 flags;
                int error;
                const char *name;
            };
            const row rows[] = {
                {&in.p, PATH_CHROOT_REL, 0, "/in"},
                {&in.p, 0, 0, "/ktp/jail/in"},
                // Outside the root: named within its file system, refused
                // unless the mount namespace is enough.
                {&out.p, PATH_CHROOT_REL, -EACCES, "ktp/out"},
                {&out.p, PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT, 0, "/ktp/out"},
                {&out.p, PATH_CHROOT_NSCONNECT, 0, "/ktp/out"},
                {&out.p, PATH_CHROOT_REL | PATH_CONNECT_PATH, 0, "/ktp/out"},
            };
            for (const row &r : rows) {
                named n(r.p, r.flags | PATH_MEDIATE_DELETED);
                KT_EXPECT_EQ(t, n.error, r.error);
                KT_EXPECT_STREQ(t, n.name, r.name);
                KT_EXPECT(t, r.error ? n.info && strcmp(n.info, "Failed name lookup - disconnected path") == 0
                                     : n.info == nullptr);
            }
        }
    }
    do_unlink("/ktp/out");
    do_unlink("/ktp/jail/in");
    do_rmdir("/ktp/jail");
    do_rmdir("/ktp");
}

void objects_outside_the_mount_namespace_are_disconnected(ktest *t)
{
    do_mkdir("/ktp");
    do_mkdir("/ktp/m");
    KT_EXPECT_EQ(t, do_mount("ktp", "/ktp/m", "ramfs", 0), 0);
    KT_EXPECT(t, do_mkfile("/ktp/m/f") >= 0);
    struct path f;
    if (lookup("/ktp/m/f", &f)) {
        ktest_fail(t, __FILE__, __LINE__, "lookup failed");
        do_umount("/ktp/m");
        do_rmdir("/ktp/m");
        do_rmdir("/ktp");
        return;
    }
    // Attached, it is an ordinary absolute name.
    {
        named n(&f, PATH_MEDIATE_DELETED);
        KT_EXPECT_EQ(t, n.error, 0);
        KT_EXPECT_STREQ(t, n.name, "/ktp/m/f");
    }
    KT_EXPECT_EQ(t, do_umount("/ktp/m", UMNT_DETACH), 0);
    struct row {
        u32 flags;
        int error;
        const char *name;
    };
    const row rows[] = {
        {PATH_MEDIATE_DELETED, -EACCES, "f"},
        {PATH_MEDIATE_DELETED | PATH_CONNECT_PATH, 0, "/f"},
        // Not in the task's mount namespace: nsconnect does not reach it.
        {PATH_MEDIATE_DELETED | PATH_CHROOT_REL | PATH_CHROOT_NSCONNECT, -EACCES, "f"},
    };
    for (const row &r : rows) {
        named n(&f, r.flags);
        KT_EXPECT_EQ(t, n.error, r.error);
        KT_EXPECT_STREQ(t, n.name, r.name);
        if (r.error)
            KT_EXPECT_STREQ(t, n.info, "Failed name lookup - disconnected path");
    }
    path_put(&f);
    settle();
    do_rmdir("/ktp/m");
    do_rmdir("/ktp");
}

void deleted_files_are_named_only_when_mediated(ktest *t)
{
    do_mkdir("/ktp");
    KT_EXPECT(t, do_mkfile("/ktp/gone") >= 0);
    struct path f;
    if (lookup("/ktp/gone", &f)) {
        ktest_fail(t, __FILE__, __LINE__, "lookup failed");
        do_rmdir("/ktp");
        return;
    }
    KT_EXPECT_EQ(t, do_unlink("/ktp/gone"), 0);
    {
        named n(&f, PATH_MEDIATE_DELETED);
        KT_EXPECT_EQ(t, n.error, 0);
        KT_EXPECT_STREQ(t, n.name, "/ktp/gone");
    }
    {
        named n(&f, 0);
        KT_EXPECT_EQ(t, n.error, -ENOENT);
        KT_EXPECT_STREQ(t, n.name, "/ktp/gone");
        KT_EXPECT_STREQ(t, n.info, "Failed name lookup - deleted entry");
    }
    path_put(&f);
    do_rmdir("/ktp");
}

void proc_sysctl_files_through_proc_mount_read_as_under_proc(ktest *t)
{
    struct vfsmount *mnt = init_pid_ns.proc_mnt;
    KT_EXPECT(t, mnt != nullptr);
    if (!mnt)
        return;
    KT_EXPECT(t, (mnt->mnt_flags & MNTF_INTERNAL) != 0);
    struct row {
        const char *inside;
        const char *name;
    };
    const row rows[] = {
        {"sys/kernel/hostname", "/proc/sys/kernel/hostname"},
        {"sys", "/sys"}, // no slash after it: not below /sys/
        {"self", "/self"},
    };
    for (const row &r : rows) {
        struct path p;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, r.inside, 0, &p);
        KT_EXPECT_EQ(t, err, 0);
        if (err)
            continue;
        named n(&p, PATH_MEDIATE_DELETED);
        KT_EXPECT_EQ(t, n.error, 0);
        KT_EXPECT_STREQ(t, n.name, r.name);
        path_put(&p);
    }
}

} // namespace

KTEST_SUITE(ostrand_path, KTEST_CASE(long_names_grow_the_buffer_up_to_path_max),
            KTEST_CASE(directories_end_in_a_slash_except_the_root), KTEST_CASE(names_relative_to_the_task_root),
            KTEST_CASE(objects_outside_the_mount_namespace_are_disconnected),
            KTEST_CASE(deleted_files_are_named_only_when_mediated),
            KTEST_CASE(proc_sysctl_files_through_proc_mount_read_as_under_proc));
