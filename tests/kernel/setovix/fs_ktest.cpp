// SETovix superblock labelling: the context mount options (split off the
// mount data, parsed, applied, shown in /proc/mounts, refused when they
// clash or change an initialised superblock), the behaviour each pseudo
// file system gets from the policy, proc's per-path labels, and the label
// a new tmpfs file keeps in memory.  Runs after the suite that loads the
// test policy; the boot is permissive, so the checks here are about which
// labels result, not about refusals.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/xattr.h>
#include <tovix/binfmts.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/xattr.h>

#include "../../../security/setovix/include/classmap.h"
#include "../../../security/setovix/include/setovix.h"
#include "../../../security/setovix/include/security.h"
#include "../fs/path_ops.h"
#include "stx_ktest.h"

using namespace path_ops;

namespace {

// Types of policy/setovix/test/fs.tp.
constexpr const char *CTX_A = "system_u:object_r:stxfs_a_t";
constexpr const char *CTX_B = "system_u:object_r:stxfs_b_t";

struct superblock_security_struct *sb_sec(struct super_block *sb)
{
    return static_cast<struct superblock_security_struct *>(sb->s_security);
}

struct inode_security_struct *inode_sec(struct inode *inode)
{
    return static_cast<struct inode_security_struct *>(inode->i_security);
}

u32 sid_of(const char *context)
{
    u32 sid = 0;
    if (security_context_to_sid(context, (u32)strlen(context), &sid, GFP_KERNEL_CTX))
        return 0;
    return sid;
}

// The embedded test policy in force: false (the case is skipped) when the
// image carries none.
bool policy_loaded(ktest *t)
{
    int rc = stx_ktest_policy();
    if (rc == -ENOENT) {
        printk(KERN_INFO "setovix_fs: no test policy in the image, case skipped\n");
        return false;
    }
    if (rc)
        ktest_fail(t, __FILE__, __LINE__, "the test policy did not load: %d", rc);
    return rc == 0;
}

// The mount system call copies a page of options: hand it a whole one.
long mount_with(const char *dir, const char *type, const char *options)
{
    static char page[4096];
    memset(page, 0, sizeof page);
    strlcpy(page, options, sizeof page);
    return path_ops::do_mount(type, dir, type, 0, page);
}

// A scratch mount point, unmounted and removed at the end.
struct mount_point {
    const char *dir;
    bool mounted = false;
    explicit mount_point(const char *d) : dir(d) { do_mkdir(d); }
    ~mount_point()
    {
        if (mounted)
            do_umount(dir);
        do_rmdir(dir);
    }
    long mount(const char *type, const char *options)
    {
        long rc = mount_with(dir, type, options);
        mounted = rc == 0;
        return rc;
    }
    struct super_block *sb() const
    {
        struct vfsmount *mnt = mount_of(dir);
        return mnt ? mnt->mnt_sb : nullptr;
    }
};

// The whole of a (proc) file, kmalloc'd, or null.
char *read_file(const char *name)
{
    struct file *f = filp_open(name, O_RDONLY, 0);
    if (IS_ERR(f))
        return nullptr;
    constexpr size_t cap = 32768;
    char *text = static_cast<char *>(kzalloc(cap, GFP_KERNEL_CTX));
    size_t at = 0;
    while (text && at + 1 < cap) {
        int n = kernel_read(f, (loff_t)at, text + at, (unsigned long)(cap - 1 - at));
        if (n <= 0)
            break;
        at += (size_t)n;
    }
    filp_close(f, nullptr);
    return text;
}

// The options field of the mount table line whose mount point is `dir`
// (copied into `out`), or false when the line is missing.
bool mount_options_of(const char *mounts_file, const char *dir, char *out, size_t outlen)
{
    char *text = read_file(mounts_file);
    if (!text)
        return false;
    bool found = false;
    for (char *line = text; line && *line;) {
        char *next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        // device mountpoint type options dump pass
        char *fields[4] = {};
        char *p = line;
        for (int i = 0; i < 4 && p; i++) {
            fields[i] = p;
            p = strchr(p, ' ');
            if (p)
                *p++ = '\0';
        }
        if (fields[1] && fields[3] && strcmp(fields[1], dir) == 0) {
            strlcpy(out, fields[3], outlen);
            found = true; // the last line for the dir is the top mount
        }
        line = next;
    }
    kfree(text);
    return found;
}

u16 behaviour_of(const char *type);

// ---- Before the first policy.

// A file system mounted before the first policy waits, its inodes
// unlabelled and on the superblock's pending list; the load finishes it
// and labels them.  Only the first case of the boot to ask for the policy
// sees this (the kernel.setovix boots name this suite first); later it
// has nothing to show.
void mounted_before_the_policy_is_labelled_by_the_load(ktest *t)
{
    if (ss_initialized) {
        printk(KERN_INFO "setovix_fs: the policy is in force already, nothing to wait for\n");
        return;
    }
    mount_point mp("/stxfs_early");
    if (mp.mount("tmpfs", "") != 0) {
        ktest_fail(t, __FILE__, __LINE__, "mount tmpfs failed");
        return;
    }
    KT_EXPECT_EQ(t, do_mkdir("/stxfs_early/d"), 0);
    KT_EXPECT_EQ(t, do_mkfile("/stxfs_early/d/f"), 0);
    struct super_block *sb = mp.sb();
    struct superblock_security_struct *sbsec = sb_sec(sb);
    static const char *const names[] = {"/stxfs_early", "/stxfs_early/d", "/stxfs_early/d/f"};
    struct inode *inodes[3];
    for (int i = 0; i < 3; i++) {
        inodes[i] = inode_of(names[i]);
        struct inode_security_struct *isec = inode_sec(inodes[i]);
        if (isec->initialized || isec->sid != SECINITSID_UNLABELED || list_empty(&isec->list))
            ktest_fail(t, __FILE__, __LINE__, "%s before the load: initialized %u sid %u, %s", names[i],
                       isec->initialized, isec->sid, list_empty(&isec->list) ? "not waiting" : "waiting");
    }
    KT_EXPECT(t, !(sbsec->flags & SETOVIX_SB_INITIALIZED));

    if (!policy_loaded(t))
        return;
    KT_EXPECT(t, sbsec->flags & SETOVIX_SB_INITIALIZED);
    KT_EXPECT_EQ(t, sbsec->behavior, behaviour_of("tmpfs"));
    KT_EXPECT(t, list_empty(&sbsec->isec_head));
    const u16 classes[] = {SECCLASS_DIR, SECCLASS_DIR, SECCLASS_FILE};
    for (int i = 0; i < 3; i++) {
        struct inode_security_struct *isec = inode_sec(inodes[i]);
        u32 want = 0;
        // Transition labelling from the creating task and the file system.
        KT_EXPECT_EQ(t, security_transition_sid(isec->task_sid, sbsec->sid, classes[i], nullptr, &want), 0);
        if (!isec->initialized || isec->sid != want || isec->sclass != classes[i] || !list_empty(&isec->list))
            ktest_fail(t, __FILE__, __LINE__, "%s after the load: initialized %u sid %u (want %u) class %u",
                       names[i], isec->initialized, isec->sid, want, isec->sclass);
    }
    do_unlink("/stxfs_early/d/f");
    do_rmdir("/stxfs_early/d");
}

// ---- Splitting and parsing the options.

void copy_data_splits_security_options(ktest *t)
{
    static const struct {
        const char *in;
        const char *orig; // what the file system still sees
        const char *copy; // what the module takes
    } cases[] = {
        // The quotes protect the comma from the split and then go.
        {"context=\"system_u:object_r:a_t:s0:c0,c1\",rw", "rw", "context=system_u:object_r:a_t:s0:c0,c1"},
        {"size=1m,seclabel,mode=755", "size=1m,mode=755", "seclabel"},
        {"fscontext=f,uid=0,defcontext=d,rootcontext=r", "uid=0", "fscontext=f|defcontext=d|rootcontext=r"},
        // Prefixes only count whole: neither of these is the module's.
        {"contextual=1,context", "contextual=1,context", ""},
        {"nr_inodes=5", "nr_inodes=5", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        char *orig = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL_CTX));
        char *copy = static_cast<char *>(kzalloc(PAGE_SIZE, GFP_KERNEL_CTX));
        if (!orig || !copy) {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
            kfree(orig);
            kfree(copy);
            return;
        }
        strlcpy(orig, c.in, PAGE_SIZE);
        KT_EXPECT_EQ(t, security_sb_copy_data(orig, copy), 0);
        if (strcmp(orig, c.orig) != 0 || strcmp(copy, c.copy) != 0)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": left \"%s\" took \"%s\"; want \"%s\" and \"%s\"", c.in, orig,
                       copy, c.orig, c.copy);
        kfree(orig);
        kfree(copy);
    }
}

void parse_refuses_clashes_and_orders_the_set(ktest *t)
{
    static const struct {
        const char *in;
        int rc;
        int flags[4]; // in the set's order, 0 ends
    } cases[] = {
        {"defcontext=d|rootcontext=r|context=c|fscontext=f", -EINVAL, {}}, // context with defcontext
        {"context=c|defcontext=d", -EINVAL, {}},
        {"context=c|context=c", -EINVAL, {}},
        {"fscontext=f|fscontext=f", -EINVAL, {}},
        {"rootcontext=r|rootcontext=r", -EINVAL, {}},
        {"context=c|bogus=1", -EINVAL, {}},
        {"rootcontext=r||context=c|seclabel|fscontext=f", 0, {0x02, 0x01, 0x04}},
        {"defcontext=d|fscontext=f", 0, {0x02, 0x08}},
        {"seclabel", 0, {}},
    };
    for (const auto &c : cases) {
        char buf[128];
        strlcpy(buf, c.in, sizeof buf);
        struct security_mnt_opts opts = {};
        int rc = security_sb_parse_opts_str(buf, &opts);
        int n = 0;
        while (n < 4 && c.flags[n])
            n++;
        bool ok = rc == c.rc && (rc || opts.num_mnt_opts == n);
        for (int i = 0; ok && !rc && i < n; i++)
            ok = opts.mnt_opts_flags[i] == c.flags[i];
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": %d with %d options, want %d with %d", c.in, rc,
                       opts.num_mnt_opts, c.rc, n);
        if (!rc) {
            for (int i = 0; i < opts.num_mnt_opts; i++)
                kfree(opts.mnt_opts[i]);
            kfree(opts.mnt_opts);
            kfree(opts.mnt_opts_flags);
        }
    }
}

// ---- Applying them to new superblocks.

// The behaviour the policy gives file systems of `type`.
u16 behaviour_of(const char *type)
{
    u16 behavior = 0;
    u32 sid = 0;
    if (security_fs_use_type(type, &behavior, &sid))
        return 0;
    return behavior;
}

// defcontext= fits only file systems that keep labels themselves (the
// test policy's tmpfs labels by transition, ramfs by path: neither).
bool defcontext_fits(const char *type)
{
    u16 b = behaviour_of(type);
    return b == SECURITY_FS_USE_XATTR || b == SECURITY_FS_USE_NATIVE;
}

void mount_options_label_the_superblock(ktest *t)
{
    if (!policy_loaded(t))
        return;
    const u32 a = sid_of(CTX_A), b = sid_of(CTX_B);
    KT_EXPECT(t, a && b && a != b);
    const u16 tmpfs_behavior = behaviour_of("tmpfs");

    char ctx_a[64], ctx_b[64], both[160], fs_root[160], fs_ctx[160], def[80], bad[80];
    snprintf(ctx_a, sizeof ctx_a, "context=%s", CTX_A);
    snprintf(ctx_b, sizeof ctx_b, "context=%s", CTX_B);
    snprintf(both, sizeof both, "size=1m,context=%s,defcontext=%s", CTX_A, CTX_B);
    snprintf(fs_root, sizeof fs_root, "fscontext=%s,rootcontext=%s,mode=700", CTX_A, CTX_B);
    snprintf(fs_ctx, sizeof fs_ctx, "fscontext=%s,context=%s", CTX_A, CTX_B);
    snprintf(def, sizeof def, "defcontext=%s", CTX_B);
    snprintf(bad, sizeof bad, "context=nosuch_u:object_r:nosuch_t");

    // SIDs 0 below: the field is not looked at.
    const struct {
        const char *type;
        const char *options;
        long rc;
        u16 behavior; // 0: the policy's for tmpfs
        u32 sb_sid, mntpoint_sid, root_sid, file_sid;
        const char *shown; // in /proc/mounts, or null
    } cases[] = {
        {"tmpfs", ctx_a, 0, SECURITY_FS_USE_MNTPOINT, a, a, a, a, ",context=system_u:object_r:stxfs_a_t"},
        {"tmpfs", fs_root, 0, 0, a, 0, b, 0,
         ",fscontext=system_u:object_r:stxfs_a_t,rootcontext=system_u:object_r:stxfs_b_t"},
        {"tmpfs", fs_ctx, 0, SECURITY_FS_USE_MNTPOINT, a, b, b, b,
         ",fscontext=system_u:object_r:stxfs_a_t,context=system_u:object_r:stxfs_b_t"},
        {"tmpfs", def, defcontext_fits("tmpfs") ? 0 : -EINVAL, 0, 0, 0, 0, 0, nullptr},
        {"ramfs", def, defcontext_fits("ramfs") ? 0 : -EINVAL, 0, 0, 0, 0, 0, nullptr},
        {"tmpfs", both, -EINVAL, 0, 0, 0, 0, 0, nullptr},
        {"tmpfs", bad, -EINVAL, 0, 0, 0, 0, 0, nullptr},
    };

    mount_point proc("/stxfs_pm");
    KT_EXPECT_EQ(t, proc.mount("proc", ""), 0);
    for (const auto &c : cases) {
        mount_point mp("/stxfs_opts");
        long rc = mp.mount(c.type, c.options);
        if (rc != c.rc) {
            ktest_fail(t, __FILE__, __LINE__, "mount %s -o %s: %ld, want %ld", c.type, c.options, rc, c.rc);
            continue;
        }
        if (rc)
            continue;
        struct super_block *sb = mp.sb();
        struct superblock_security_struct *sbsec = sb_sec(sb);
        struct inode_security_struct *root = inode_sec(sb->s_root->d_inode);
        KT_EXPECT(t, sbsec->flags & SETOVIX_SB_INITIALIZED);
        KT_EXPECT(t, root->initialized);
        const u16 want_behavior = c.behavior ? c.behavior : tmpfs_behavior;
        if (sbsec->behavior != want_behavior || (c.sb_sid && sbsec->sid != c.sb_sid) ||
            (c.mntpoint_sid && sbsec->mntpoint_sid != c.mntpoint_sid) || (c.root_sid && root->sid != c.root_sid))
            ktest_fail(t, __FILE__, __LINE__, "-o %s: behavior %u sid %u mnt %u root %u", c.options,
                       sbsec->behavior, sbsec->sid, sbsec->mntpoint_sid, root->sid);
        if (c.file_sid) {
            KT_EXPECT_EQ(t, do_mkfile("/stxfs_opts/f"), 0);
            struct inode *inode = inode_of("/stxfs_opts/f");
            KT_EXPECT(t, inode && inode_sec(inode)->sid == c.file_sid);
            do_unlink("/stxfs_opts/f");
        }
        if (c.shown) {
            char shown[512] = "";
            KT_EXPECT(t, mount_options_of("/stxfs_pm/self/mounts", "/stxfs_opts", shown, sizeof shown));
            if (!strstr(shown, c.shown))
                ktest_fail(t, __FILE__, __LINE__, "-o %s shows \"%s\", want \"%s\" in it", c.options, shown,
                           c.shown);
        }
    }
}

// Options applied to a finished superblock: the same ones again pass,
// different ones (or none where some were given) are refused, and a
// remount may not change them; nothing on the superblock moves.
void finished_superblock_keeps_its_settings(ktest *t)
{
    if (!policy_loaded(t))
        return;
    mount_point mp("/stxfs_again");
    char first[64];
    snprintf(first, sizeof first, "context=%s", CTX_A);
    if (mp.mount("tmpfs", first) != 0) {
        ktest_fail(t, __FILE__, __LINE__, "mount -o %s failed", first);
        return;
    }
    struct super_block *sb = mp.sb();
    struct superblock_security_struct *sbsec = sb_sec(sb);
    const struct superblock_security_struct before = *sbsec;

    static const struct {
        const char *fmt; // %s: a context
        const char *ctx;
        int set_rc, remount_rc;
    } cases[] = {
        {"context=%s", CTX_A, 0, 0},
        {"context=%s", CTX_B, -EINVAL, -EINVAL},
        {"fscontext=%s", CTX_A, -EINVAL, -EINVAL},
        {"", "", -EINVAL, 0}, // none given now, some before
    };
    for (const auto &c : cases) {
        char text[128];
        snprintf(text, sizeof text, c.fmt, c.ctx);
        // Through the option hooks, as a second mount of the superblock.
        char parse[128];
        strlcpy(parse, text, sizeof parse);
        struct security_mnt_opts opts = {};
        int rc = security_sb_parse_opts_str(parse, &opts);
        if (!rc) {
            rc = security_sb_set_mnt_opts(sb, &opts, 0, nullptr);
            for (int i = 0; i < opts.num_mnt_opts; i++)
                kfree(opts.mnt_opts[i]);
            kfree(opts.mnt_opts);
            kfree(opts.mnt_opts_flags);
        }
        if (rc != c.set_rc)
            ktest_fail(t, __FILE__, __LINE__, "again with \"%s\": %d, want %d", text, rc, c.set_rc);

        // Remount: the module takes its options, the rest stay.
        char data[4096];
        snprintf(data, sizeof data, "%s%smode=755", text, *text ? "," : "");
        rc = security_sb_remount(sb, data);
        if (rc != c.remount_rc)
            ktest_fail(t, __FILE__, __LINE__, "remount \"%s\": %d, want %d", text, rc, c.remount_rc);
        KT_EXPECT_STREQ(t, data, "mode=755");
    }
    KT_EXPECT_EQ(t, sbsec->flags, before.flags);
    KT_EXPECT_EQ(t, sbsec->sid, before.sid);
    KT_EXPECT_EQ(t, sbsec->mntpoint_sid, before.mntpoint_sid);
    KT_EXPECT_EQ(t, sbsec->behavior, before.behavior);
}

// ---- Behaviours.

void check_behaviour(ktest *t, const char *type, struct super_block *sb, bool seclabel_always, bool proc)
{
    KT_EXPECT_STREQ(t, sb->s_type->name, type);
    struct superblock_security_struct *sbsec = sb_sec(sb);
    u16 behavior = 0;
    u32 fs_sid = 0;
    KT_EXPECT_EQ(t, security_fs_use_type(type, &behavior, &fs_sid), 0);
    const bool labels = behavior == SECURITY_FS_USE_XATTR || behavior == SECURITY_FS_USE_TRANS ||
                        behavior == SECURITY_FS_USE_TASK || seclabel_always;
    struct inode_security_struct *root = inode_sec(sb->s_root->d_inode);
    if (!(sbsec->flags & SETOVIX_SB_INITIALIZED) || sbsec->behavior != behavior ||
        !!(sbsec->flags & SETOVIX_SBLABEL_MNT) != labels || !!(sbsec->flags & SETOVIX_SB_PROC) != proc ||
        !root->initialized || root->sclass != SECCLASS_DIR)
        ktest_fail(t, __FILE__, __LINE__, "%s: flags 0x%x behavior %u (want %u) root %u/%u", type, sbsec->flags,
                   sbsec->behavior, behavior, root->initialized, root->sclass);
    // Path-labelled file systems: the root has the entry for "/".
    if (behavior == SECURITY_FS_USE_GENFS) {
        u32 want = 0;
        if (security_genfs_sid(type, "/", SECCLASS_DIR, &want) == 0)
            KT_EXPECT_EQ(t, root->sid, want);
    }
}

// Each pseudo file system gets the policy's behaviour, per-file labels
// where that behaviour (or the type) keeps them, and a labelled root; the
// root file system, mounted before the policy existed, was finished by
// the load.
void pseudo_filesystems_get_the_policy_behaviour(ktest *t)
{
    if (!policy_loaded(t))
        return;
    static const struct {
        const char *type;
        const char *dir; // null: "/" (mounted at boot)
        bool seclabel_always;
        bool proc;
    } cases[] = {
        {"tmpfs", "/stxfs_b_tmpfs", false, false},
        {"proc", "/stxfs_b_proc", false, true},
        {"sysfs", "/stxfs_b_sysfs", true, false},
        {"devpts", "/stxfs_b_devpts", false, false},
        {"rootfs", nullptr, true, false},
    };
    for (const auto &c : cases) {
        if (!c.dir) {
            check_behaviour(t, c.type, inode_of("/")->i_sb, c.seclabel_always, c.proc);
            continue;
        }
        mount_point mp(c.dir);
        if (mp.mount(c.type, "") != 0) {
            ktest_fail(t, __FILE__, __LINE__, "mount %s failed", c.type);
            continue;
        }
        check_behaviour(t, c.type, mp.sb(), c.seclabel_always, c.proc);
    }
}

// A proc inode below a process directory is labelled as if the number
// were not in its path.
void proc_labels_drop_the_process_number(ktest *t)
{
    if (!policy_loaded(t))
        return;
    mount_point mp("/stxfs_proc");
    if (mp.mount("proc", "") != 0) {
        ktest_fail(t, __FILE__, __LINE__, "mount proc failed");
        return;
    }
    // A process directory's own entries carry the task's label (set when
    // the task's inodes are made); the network entries below it are proc's
    // and take their path's genfs entry.
    static const struct {
        const char *path;
        const char *genfs_path;
        u16 sclass;
    } cases[] = {
        {"/stxfs_proc/1/net/dev", "/net/dev", SECCLASS_FILE},
        {"/stxfs_proc/meminfo", "/meminfo", SECCLASS_FILE},
        {"/stxfs_proc/sys/kernel", "/sys/kernel", SECCLASS_DIR},
        {"/stxfs_proc/stxfs_none_such", nullptr, 0},
    };
    for (const auto &c : cases) {
        if (!c.genfs_path) {
            KT_EXPECT(t, !exists(c.path));
            continue;
        }
        struct inode *inode = inode_of(c.path);
        if (!inode) {
            ktest_fail(t, __FILE__, __LINE__, "%s missing", c.path);
            continue;
        }
        u32 want = 0;
        int rc = security_genfs_sid("proc", c.genfs_path, c.sclass, &want);
        struct inode_security_struct *isec = inode_sec(inode);
        if (rc || !isec->initialized || isec->sid != want || isec->sclass != c.sclass)
            ktest_fail(t, __FILE__, __LINE__, "%s: sid %u class %u, want %u (%d) class %u", c.path, isec->sid,
                       isec->sclass, want, rc, c.sclass);
    }
}

// A new tmpfs file takes its label from the transition rules, and tmpfs
// keeps it as "security.setovix" in memory.
void new_tmpfs_file_keeps_its_label(ktest *t)
{
    if (!policy_loaded(t))
        return;
    mount_point mp("/stxfs_new");
    if (mp.mount("tmpfs", "") != 0) {
        ktest_fail(t, __FILE__, __LINE__, "mount tmpfs failed");
        return;
    }
    KT_EXPECT_EQ(t, do_mkfile("/stxfs_new/plain"), 0);
    struct path p;
    if (lookup("/stxfs_new/plain", &p) != 0) {
        ktest_fail(t, __FILE__, __LINE__, "lookup failed");
        return;
    }
    struct inode *dir = p.dentry->d_parent->d_inode;
    struct qstr name = QSTR_INIT("plain", 5);
    u32 want = 0;
    KT_EXPECT_EQ(t, security_transition_sid(current_sid(), inode_sec(dir)->sid, SECCLASS_FILE, &name, &want),
                 0);
    struct inode_security_struct *isec = inode_sec(p.dentry->d_inode);
    KT_EXPECT_EQ(t, isec->sid, want);
    KT_EXPECT_EQ(t, isec->sclass, SECCLASS_FILE);

    char *context = nullptr;
    u32 len = 0;
    KT_EXPECT_EQ(t, security_sid_to_context(want, &context, &len), 0);
    char value[256] = {};
    // The file system's own copy, not the module's answer.
    ssize_t got = p.dentry->d_inode->i_op->getxattr(p.dentry, XATTR_NAME_SETOVIX, value, sizeof value - 1);
    if (!context || got != (ssize_t)len || memcmp(value, context, len) != 0)
        ktest_fail(t, __FILE__, __LINE__, "stored \"%s\" (%ld), want \"%s\" (%u)", value, (long)got,
                   context ? context : "", len);
    kfree(context);
    char names[256] = {};
    ssize_t n = vfs_listxattr(p.dentry, names, sizeof names);
    bool listed = false;
    for (ssize_t at = 0; at < n; at += (ssize_t)strlen(names + at) + 1)
        listed |= strcmp(names + at, XATTR_NAME_SETOVIX) == 0;
    KT_EXPECT(t, listed);
    path_put(&p);
    do_unlink("/stxfs_new/plain");
}

} // namespace

KTEST_SUITE(setovix_fs, KTEST_CASE(mounted_before_the_policy_is_labelled_by_the_load),
            KTEST_CASE(copy_data_splits_security_options),
            KTEST_CASE(parse_refuses_clashes_and_orders_the_set), KTEST_CASE(mount_options_label_the_superblock),
            KTEST_CASE(finished_superblock_keeps_its_settings),
            KTEST_CASE(pseudo_filesystems_get_the_policy_behaviour), KTEST_CASE(proc_labels_drop_the_process_number),
            KTEST_CASE(new_tmpfs_file_keeps_its_label));
