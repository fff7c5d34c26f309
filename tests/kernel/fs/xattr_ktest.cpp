// The attribute calls in front of the filesystems: who may read and write
// each name space on each kind of file (`xattr_permission`), the
// "security." road to the security module on a filesystem that keeps no
// attributes (proc, with a test hook table), the access control lists as
// attributes on tmpfs (the header alone, the mask, two matching groups,
// chmod, inheritance, symlinks and default lists on files), and the
// RCU-mode check reading a cached list that another processor replaces.
#include <tovix/atomic.h>
#include <tovix/capability.h>
#include <tovix/cpumask.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/group_info.h>
#include <tovix/kdev_t.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pid_namespace.h>
#include <tovix/posix_acl.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/xattr.h>

#include <initializer_list>

#include "../mm/shmem_pages_fixture.h"
#include "fs_fixture.h"
#include "scoped_creds.h"

namespace {

constexpr uid_t OWNER = 1000;
constexpr uid_t STRANGER = 1001;

// ---- xattr_permission: name space x file kind x caller

enum kind { REG, DIR, STICKY_DIR, LINK, CHR, FIFO, KINDS };
enum caller { ROOT, OWNER_U, STRANGER_U, STRANGER_FOWNER, CALLERS };

// Runs `body` with the caller's credentials: root keeps everything, the
// others are plain users (one with CAP_FOWNER).
template <typename Body>
void as_caller(caller c, Body body)
{
    switch (c) {
    case ROOT:
        body();
        return;
    case OWNER_U: {
        as_user u(OWNER);
        body();
        return;
    }
    case STRANGER_U: {
        as_user u(STRANGER);
        body();
        return;
    }
    case STRANGER_FOWNER: {
        as_user u(STRANGER, true);
        body();
        return;
    }
    default:
        return;
    }
}

void permission_table(ktest *t)
{
    fs_fixture f;
    if (fsfix_mount_ramfs(t, &f))
        return;
    struct dentry *objs[KINDS] = {
        fsfix_create(f.root, "reg", 0644),   fsfix_mkdir(f.root, "dir", 0777),
        fsfix_mkdir(f.root, "sticky", 01777), fsfix_symlink(f.root, "link", "reg"),
        fsfix_mknod(f.root, "chr", S_IFCHR | 0666, MKDEV(1, 3)), fsfix_mknod(f.root, "fifo", S_IFIFO | 0666, 0),
    };
    for (struct dentry *d : objs) {
        KT_EXPECT(t, !IS_ERR(d));
        if (IS_ERR(d))
            goto out;
        d->d_inode->i_uid = KUIDT_INIT(OWNER);
        d->d_inode->i_gid = KGIDT_INIT(OWNER);
    }

    {
        // The expected answer for write (w) and read (r) per name space,
        // kind and caller.  0644 on the file: a stranger reads, never
        // writes; the directories are writable by all; the link, device
        // and fifo are 0777/0666 but hold no user data.
        struct row {
            const char *name;
            kind k;
            caller c;
            int w, r;
        };
        static const row rows[] = {
            // security. and system.: no check here, whoever asks.
            {"security.x", REG, STRANGER_U, 0, 0},
            {"security.x", LINK, STRANGER_U, 0, 0},
            {"system.x", CHR, STRANGER_U, 0, 0},
            {"system.x", STICKY_DIR, STRANGER_U, 0, 0},
            // trusted.: the administrator only; others see nothing.
            {"trusted.x", REG, ROOT, 0, 0},
            {"trusted.x", LINK, ROOT, 0, 0},
            {"trusted.x", REG, OWNER_U, -EPERM, -ENODATA},
            {"trusted.x", DIR, STRANGER_FOWNER, -EPERM, -ENODATA},
            // user.: files and directories, by their permission bits.
            {"user.x", REG, ROOT, 0, 0},
            {"user.x", REG, OWNER_U, 0, 0},
            {"user.x", REG, STRANGER_U, -EACCES, 0},
            {"user.x", DIR, STRANGER_U, 0, 0},
            {"user.x", LINK, ROOT, -EPERM, -ENODATA},
            {"user.x", LINK, OWNER_U, -EPERM, -ENODATA},
            {"user.x", CHR, ROOT, -EPERM, -ENODATA},
            {"user.x", CHR, STRANGER_U, -EPERM, -ENODATA},
            {"user.x", FIFO, OWNER_U, -EPERM, -ENODATA},
            // A sticky directory: the owner, or who may act as owner.
            {"user.x", STICKY_DIR, OWNER_U, 0, 0},
            {"user.x", STICKY_DIR, STRANGER_U, -EPERM, 0},
            {"user.x", STICKY_DIR, STRANGER_FOWNER, 0, 0},
            {"user.x", STICKY_DIR, ROOT, 0, 0},
            // Any other name: the permission bits alone.
            {"os2.x", REG, STRANGER_U, -EACCES, 0},
            {"os2.x", LINK, STRANGER_U, 0, 0},
            {"os2.x", CHR, STRANGER_U, 0, 0},
        };
        for (const row &r : rows) {
            struct inode *inode = objs[r.k]->d_inode;
            as_caller(r.c, [&] {
                int w = xattr_permission(inode, r.name, PERM_WRITE);
                int rd = xattr_permission(inode, r.name, PERM_READ);
                if (w != r.w || rd != r.r)
                    ktest_fail(t, __FILE__, __LINE__, "%s on kind %d by caller %d: write %d read %d, want %d %d",
                               r.name, r.k, r.c, w, rd, r.w, r.r);
            });
        }

        // Immutable and append-only files refuse every write, the
        // administrator's and the "no check" name spaces' too; reads pass.
        struct inode *reg = objs[REG]->d_inode;
        for (unsigned int flag : {IFL_IMMUTABLE, IFL_APPEND}) {
            reg->i_flags |= flag;
            for (const char *name : {"security.x", "system.x", "trusted.x", "user.x"}) {
                KT_EXPECT_EQ(t, xattr_permission(reg, name, PERM_WRITE), -EPERM);
                KT_EXPECT_EQ(t, xattr_permission(reg, name, PERM_READ), 0);
            }
            reg->i_flags &= ~flag;
        }
    }
out:
    for (struct dentry *d : objs)
        if (!IS_ERR_OR_NULL(d))
            dput(d);
    fsfix_unmount(&f);
}

// ---- The "security." road on proc, served by a test hook table

constexpr char LABEL[] = "ktest_label";

struct {
    int setsecurity_calls;
    char set_suffix[32];
    size_t set_size;
    bool list_refused; // the module refuses to list
} hook_seen;

int test_getsecurity(const struct inode *, const char *name, void **buffer, bool alloc)
{
    if (strcmp(name, "ktest") != 0)
        return -EOPNOTSUPP;
    if (alloc) {
        *buffer = kmemdup(LABEL, sizeof(LABEL) - 1, GFP_KERNEL_CTX);
        if (!*buffer)
            return -ENOMEM;
    }
    return (int)sizeof(LABEL) - 1;
}

int test_setsecurity(struct inode *, const char *name, const void *, size_t size, int)
{
    hook_seen.setsecurity_calls++;
    strlcpy(hook_seen.set_suffix, name, sizeof(hook_seen.set_suffix));
    hook_seen.set_size = size;
    return strcmp(name, "ktest") == 0 ? 0 : -EINVAL;
}

int test_listsecurity(struct inode *, char *buffer, size_t size)
{
    static const char names[] = "security.ktest";
    if (hook_seen.list_refused)
        return -EACCES;
    if (buffer && size >= sizeof(names))
        memcpy(buffer, names, sizeof(names));
    return (int)sizeof(names);
}

void test_release_secctx(char *secdata, u32) { kfree(secdata); }

struct security_operations xattr_test_ops;

// A proc file: proc keeps no attributes of its own.
struct dentry *proc_entry(ktest *t)
{
    struct vfsmount *proc = init_pid_ns.proc_mnt;
    KT_EXPECT(t, proc != nullptr);
    if (!proc)
        return nullptr;
    struct dentry *d = fsfix_lookup(proc->mnt_root, "version");
    KT_EXPECT(t, !IS_ERR_OR_NULL(d) && d->d_inode);
    if (IS_ERR_OR_NULL(d) || !d->d_inode) {
        if (!IS_ERR_OR_NULL(d))
            dput(d);
        return nullptr;
    }
    KT_EXPECT(t, !d->d_inode->i_op->getxattr && !d->d_inode->i_op->setxattr);
    return d;
}

void security_road_on_proc(ktest *t)
{
    struct dentry *d = proc_entry(t);
    if (!d)
        return;
    char buf[64];

    // The capability rules alone: nobody serves "security." here.
    KT_EXPECT_EQ(t, vfs_setxattr(d, "security.ktest", "v", 1, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.ktest", buf, sizeof(buf)), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, vfs_listxattr(d, nullptr, 0), 0);

    xattr_test_ops = default_security_ops;
    strcpy(xattr_test_ops.name, "xattr_test");
    xattr_test_ops.inode_getsecurity = test_getsecurity;
    xattr_test_ops.inode_setsecurity = test_setsecurity;
    xattr_test_ops.inode_listsecurity = test_listsecurity;
    xattr_test_ops.release_secctx = test_release_secctx;
    // Start-up registration is gone by now: the table goes in by hand.
    // Every other slot is the default's, so whoever else calls a hook
    // meanwhile gets the usual answers.
    security_ops = &xattr_test_ops;
    hook_seen = {};

    // Reads: the length alone, the label, a buffer one byte short.
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.ktest", nullptr, 0), (long)sizeof(LABEL) - 1);
    memset(buf, 0, sizeof(buf));
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.ktest", buf, sizeof(buf)), (long)sizeof(LABEL) - 1);
    KT_EXPECT_STREQ(t, buf, LABEL);
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.ktest", buf, sizeof(LABEL) - 2), -ERANGE);
    // A name the module does not serve falls to the filesystem: none.
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.other", buf, sizeof(buf)), -EOPNOTSUPP);
    char *value = nullptr;
    KT_EXPECT_EQ(t, vfs_getxattr_alloc(d, "security.ktest", &value, 0, GFP_KERNEL_CTX), -EOPNOTSUPP);
    kfree(value);

    // Writes reach the module with the name after the prefix; the module's
    // refusal is the answer.
    KT_EXPECT_EQ(t, vfs_setxattr(d, "security.ktest", "abc", 3, 0), 0);
    KT_EXPECT_EQ(t, hook_seen.setsecurity_calls, 1);
    KT_EXPECT_STREQ(t, hook_seen.set_suffix, "ktest");
    KT_EXPECT_EQ(t, hook_seen.set_size, 3u);
    KT_EXPECT_EQ(t, vfs_setxattr(d, "security.nope", "abc", 3, 0), -EINVAL);
    // Other name spaces never go that way, and proc cannot remove.
    KT_EXPECT_EQ(t, vfs_setxattr(d, "trusted.ktest", "abc", 3, 0), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, hook_seen.setsecurity_calls, 2);
    KT_EXPECT_EQ(t, vfs_removexattr(d, "security.ktest"), -EOPNOTSUPP);

    // The list is the module's, checked against a given buffer.
    KT_EXPECT_EQ(t, vfs_listxattr(d, nullptr, 0), 15);
    KT_EXPECT_EQ(t, vfs_listxattr(d, buf, 14), -ERANGE);
    KT_EXPECT_EQ(t, vfs_listxattr(d, buf, sizeof(buf)), 15);
    KT_EXPECT_STREQ(t, buf, "security.ktest");
    // The module's refusal is its own error, not a short buffer.
    hook_seen.list_refused = true;
    KT_EXPECT_EQ(t, vfs_listxattr(d, buf, sizeof(buf)), -EACCES);
    KT_EXPECT_EQ(t, vfs_listxattr(d, nullptr, 0), -EACCES);
    hook_seen.list_refused = false;

    reset_security_ops();
    KT_EXPECT_EQ(t, vfs_getxattr(d, "security.ktest", buf, sizeof(buf)), -EOPNOTSUPP);
    dput(d);
}

// ---- Access control lists as attributes on tmpfs

struct acl_value {
    struct {
        u32 a_version;
    } h;
    struct posix_acl_xattr_entry e[8];
};
static_assert(sizeof(acl_value) == sizeof(struct posix_acl_xattr_header) + 8 * 8);

struct acl_entry_spec {
    short tag;
    unsigned short perm;
    u32 id;
};

size_t make_acl_value(acl_value *v, std::initializer_list<acl_entry_spec> entries)
{
    v->h.a_version = POSIX_ACL_XATTR_VERSION;
    size_t n = 0;
    for (const acl_entry_spec &s : entries)
        v->e[n++] = {(u16)s.tag, s.perm, s.id};
    return posix_acl_xattr_size((unsigned int)n);
}

constexpr u32 NOID = ACL_UNDEFINED_ID;

int mount_tmpfs(ktest *t, struct fs_fixture *f)
{
    struct vfsmount *mnt = tmpfs_mount(nullptr);
    if (IS_ERR_OR_NULL(mnt)) {
        ktest_fail(t, __FILE__, __LINE__, "no tmpfs instance: %ld", mnt ? PTR_ERR(mnt) : 0L);
        *f = {};
        return -ENODEV;
    }
    *f = {mnt, mnt->mnt_root, mnt->mnt_sb};
    return 0;
}

// The caller's answer for `mask` as uid `uid` in the groups `groups`
// (fsgid first).
int permission_as(struct inode *inode, int mask, uid_t uid, std::initializer_list<gid_t> groups)
{
    int ret = -ENOMEM;
    struct group_info *gi = groups_alloc((int)groups.size());
    if (!gi)
        return ret;
    int i = 0;
    for (gid_t g : groups) {
        GROUP_AT(gi, i) = KGIDT_INIT(g);
        i++;
    }
    {
        scoped_creds s([&](struct cred *c) {
            c->fsuid = KUIDT_INIT(uid);
            c->fsgid = KGIDT_INIT(groups.size() ? *groups.begin() : uid);
            c->cap_effective = CAP_EMPTY_SET;
            set_groups(c, gi);
        });
        if (s.ok())
            ret = inode_permission(inode, mask);
    }
    put_group_info(gi);
    return ret;
}

void acl_rows(ktest *t)
{
    fs_fixture f;
    if (mount_tmpfs(t, &f))
        return;
    struct dentry *file = fsfix_create(f.root, "file", 0640);
    struct dentry *link = fsfix_symlink(f.root, "link", "file");
    KT_EXPECT(t, !IS_ERR(file) && !IS_ERR(link));
    if (IS_ERR(file) || IS_ERR(link))
        goto out;
    {
        struct inode *inode = file->d_inode;
        inode->i_uid = KUIDT_INIT(OWNER);
        inode->i_gid = KGIDT_INIT(50);
        acl_value v;
        char out[sizeof(acl_value)];

        // A named user with rw under a mask of r: read only; the owner's
        // entry is not bound by the mask.
        size_t size = make_acl_value(&v, {{ACL_TAG_OWNER, 6, NOID},
                                          {ACL_TAG_USER, 6, 2000},
                                          {ACL_TAG_OWNING_GROUP, 4, NOID},
                                          {ACL_TAG_GROUP, 2, 300},
                                          {ACL_TAG_GROUP, 1, 301},
                                          {ACL_TAG_MASK, 4, NOID},
                                          {ACL_TAG_OTHER, 6, NOID}});
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, size, 0), 0);
        KT_EXPECT_EQ(t, inode->i_mode & 07777, 0646u); // the mask stands for the group bits
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)size);
        KT_EXPECT(t, memcmp(out, &v, size) == 0);
        KT_EXPECT_EQ(t, permission_as(inode, PERM_READ, 2000, {2000}), 0);
        KT_EXPECT_EQ(t, permission_as(inode, PERM_WRITE, 2000, {2000}), -EACCES);
        KT_EXPECT_EQ(t, permission_as(inode, PERM_WRITE, OWNER, {OWNER}), 0);
        // In both named groups, neither of which grants read: refused,
        // although "other" would grant it.
        KT_EXPECT_EQ(t, permission_as(inode, PERM_READ, 3000, {300, 301}), -EACCES);
        KT_EXPECT_EQ(t, permission_as(inode, PERM_READ, 3000, {3000}), 0); // other

        // chmod 0750 rewrites the mask (to 5) and leaves the owning group.
        struct iattr ia = {};
        ia.ia_valid = IA_MODE;
        ia.ia_mode = S_IFREG | 0750;
        KT_EXPECT_EQ(t, inode->i_op->setattr(file, &ia), 0);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)size);
        auto *e = reinterpret_cast<const struct posix_acl_xattr_entry *>(out + 4);
        KT_EXPECT_EQ(t, e[0].e_perm, 7u);
        KT_EXPECT_EQ(t, e[2].e_perm, 4u); // the owning group's entry
        KT_EXPECT_EQ(t, e[5].e_perm, 5u); // the mask
        KT_EXPECT_EQ(t, e[6].e_perm, 0u);

        // Invalid lists never reach the inode.
        size_t bad = make_acl_value(&v, {{ACL_TAG_OWNER, 6, NOID}, {ACL_TAG_USER, 6, 2000},
                                         {ACL_TAG_OWNING_GROUP, 4, NOID}, {ACL_TAG_OTHER, 0, NOID}});
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, bad, 0), -EINVAL);
        v.h.a_version = 1;
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, bad, 0), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, 3, 0), -EINVAL);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, nullptr, 0), (long)size);

        // Only the owner (or CAP_FOWNER) may set one.
        {
            as_user u(STRANGER);
            size_t ok = make_acl_value(&v, {{ACL_TAG_OWNER, 6, NOID}, {ACL_TAG_OWNING_GROUP, 4, NOID},
                                            {ACL_TAG_OTHER, 4, NOID}});
            KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, ok, 0), -EPERM);
        }

        // The header alone holds no entries: it removes the list.
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, 4, 0), 0);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);

        // A list the mode says all of is stored as the mode alone.
        size = make_acl_value(&v, {{ACL_TAG_OWNER, 7, NOID}, {ACL_TAG_OWNING_GROUP, 1, NOID},
                                   {ACL_TAG_OTHER, 0, NOID}});
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, &v, size, 0), 0);
        KT_EXPECT_EQ(t, inode->i_mode & 07777, 0710u);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -ENODATA);

        // A default list belongs to directories; removing one from a file
        // is accepted.  A symlink has no lists at all.
        KT_EXPECT_EQ(t, vfs_setxattr(file, XATTR_NAME_POSIX_ACL_DEFAULT, &v, size, 0), -EACCES);
        KT_EXPECT_EQ(t, vfs_removexattr(file, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
        KT_EXPECT_EQ(t, vfs_setxattr(link, XATTR_NAME_POSIX_ACL_ACCESS, &v, size, 0), -EOPNOTSUPP);
        KT_EXPECT_EQ(t, vfs_getxattr(link, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), -EOPNOTSUPP);
    }
out:
    if (!IS_ERR_OR_NULL(file))
        dput(file);
    if (!IS_ERR_OR_NULL(link))
        dput(link);
    fsfix_unmount(&f);
}

// A default list set as an attribute shapes what is made below it: the
// list, not the umask, cuts the mode; a directory inherits the list.
void default_acl_inherited(ktest *t)
{
    fs_fixture f;
    if (mount_tmpfs(t, &f))
        return;
    struct dentry *dir = fsfix_mkdir(f.root, "dir", 0777);
    KT_EXPECT(t, !IS_ERR(dir));
    if (IS_ERR(dir)) {
        fsfix_unmount(&f);
        return;
    }
    acl_value v;
    size_t size = make_acl_value(&v, {{ACL_TAG_OWNER, 7, NOID}, {ACL_TAG_USER, 7, 2000},
                                      {ACL_TAG_OWNING_GROUP, 5, NOID}, {ACL_TAG_MASK, 5, NOID},
                                      {ACL_TAG_OTHER, 0, NOID}});
    umode_t dir_mode = dir->d_inode->i_mode;
    KT_EXPECT_EQ(t, vfs_setxattr(dir, XATTR_NAME_POSIX_ACL_DEFAULT, &v, size, 0), 0);
    KT_EXPECT_EQ(t, dir->d_inode->i_mode, dir_mode); // a default list leaves the mode

    struct dentry *file = fsfix_create(dir, "file", 0666);
    struct dentry *sub = fsfix_mkdir(dir, "sub", 0777);
    char out[sizeof(acl_value)];
    if (!IS_ERR(file)) {
        KT_EXPECT_EQ(t, file->d_inode->i_mode & 07777, 0640u);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, out, sizeof(out)), (long)size);
        KT_EXPECT_EQ(t, vfs_getxattr(file, XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out)), -ENODATA);
        dput(file);
    }
    if (!IS_ERR(sub)) {
        KT_EXPECT_EQ(t, sub->d_inode->i_mode & 07777, 0750u);
        KT_EXPECT_EQ(t, vfs_getxattr(sub, XATTR_NAME_POSIX_ACL_DEFAULT, out, sizeof(out)), (long)size);
        KT_EXPECT(t, memcmp(out, &v, size) == 0);
        dput(sub);
    }
    // The list, read back whole, compares equal; one byte off does not.
    KT_EXPECT_EQ(t, vfs_xattr_cmp(dir, XATTR_NAME_POSIX_ACL_DEFAULT, reinterpret_cast<const char *>(&v), size,
                                  GFP_KERNEL_CTX),
                 0);
    KT_EXPECT_EQ(t, vfs_xattr_cmp(dir, XATTR_NAME_POSIX_ACL_DEFAULT, reinterpret_cast<const char *>(&v),
                                  size - 8, GFP_KERNEL_CTX),
                 -EINVAL);
    KT_EXPECT_EQ(t, vfs_xattr_cmp(dir, XATTR_NAME_POSIX_ACL_ACCESS, "", 0, GFP_KERNEL_CTX), -ENODATA);
    dput(dir);
    fsfix_unmount(&f);
}

// ---- RCU-mode checks against a list another processor replaces

struct replacer {
    struct inode *inode;
    atomic_t replaced;
    atomic_t stop;
    atomic_t failed;
};

// Two lists, both granting uid 2000 read through a named entry and
// "other" nothing, swapped in as fast as the processor can.
int replace_acls(void *data)
{
    auto *r = static_cast<replacer *>(data);
    for (unsigned int n = 0; !atomic_read(&r->stop); n++) {
        struct posix_acl *acl = posix_acl_alloc(5 + (n & 1), GFP_KERNEL_CTX);
        if (!acl) {
            atomic_set(&r->failed, 1);
            break;
        }
        unsigned int i = 0;
        auto add = [&](short tag, unsigned short perm, uid_t uid) {
            acl->a_entries[i] = {tag, perm, {}};
            acl->a_entries[i].e_uid = KUIDT_INIT(uid);
            i++;
        };
        add(ACL_TAG_OWNER, 6, 0);
        add(ACL_TAG_USER, 4, 2000);
        if (n & 1)
            add(ACL_TAG_USER, 6, 2001);
        add(ACL_TAG_OWNING_GROUP, 0, 0);
        add(ACL_TAG_MASK, 6, 0);
        add(ACL_TAG_OTHER, 0, 0);
        set_cached_acl(r->inode, ACL_TYPE_ACCESS, acl);
        posix_acl_release(acl);
        atomic_inc(&r->replaced);
        cond_resched();
    }
    while (!kthread_should_stop())
        schedule_timeout_interruptible(1);
    return 0;
}

void rcu_check_while_replaced(ktest *t)
{
    if (num_online_cpus() < 2)
        return; // the -smp 4 boot runs it
    fs_fixture f;
    if (mount_tmpfs(t, &f))
        return;
    struct dentry *file = fsfix_create(f.root, "file", 0640);
    KT_EXPECT(t, !IS_ERR(file));
    if (IS_ERR(file)) {
        fsfix_unmount(&f);
        return;
    }
    struct inode *inode = file->d_inode;
    inode->i_uid = KUIDT_INIT(OWNER);
    inode->i_gid = KGIDT_INIT(50);

    replacer r = {};
    r.inode = inode;
    struct task_struct *k = kthread_create(replace_acls, &r, "xattr_acl");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k)) {
        dput(file);
        fsfix_unmount(&f);
        return;
    }
    // On a processor of its own where there is one to spare.
    kthread_bind(k, num_online_cpus() - 1);
    wake_up_process(k);
    while (!atomic_read(&r.replaced) && !atomic_read(&r.failed))
        cond_resched();

    // Every check reads whichever list is cached, without a reference:
    // each must be whole (a freed one would show as -EIO or garbage).
    long granted = 0, other = 0;
    constexpr long CHECKS = 20000;
    {
        as_user u(2000);
        for (long i = 0; i < CHECKS || atomic_read(&r.replaced) < 1000; i++) {
            if (atomic_read(&r.failed))
                break;
            rcu_read_lock();
            int a = generic_permission(inode, PERM_READ | PERM_NOT_BLOCK);
            int b = generic_permission(inode, PERM_WRITE | PERM_NOT_BLOCK);
            rcu_read_unlock();
            if (a == 0 && b == -EACCES)
                granted++;
            else if (other++ < 3)
                ktest_fail(t, __FILE__, __LINE__, "check %ld: read %d write %d", i, a, b);
            if ((i & 255) == 0)
                cond_resched();
        }
    }
    atomic_set(&r.stop, 1);
    kthread_stop(k);
    KT_EXPECT_EQ(t, atomic_read(&r.failed), 0);
    KT_EXPECT_EQ(t, other, 0);
    KT_EXPECT(t, granted >= CHECKS);
    KT_EXPECT(t, atomic_read(&r.replaced) >= 1000);
    dput(file);
    fsfix_unmount(&f);
}

KTEST_SUITE(xattr, KTEST_CASE(permission_table), KTEST_CASE(security_road_on_proc), KTEST_CASE(acl_rows),
            KTEST_CASE(default_acl_inherited), KTEST_CASE(rcu_check_while_replaced));

} // namespace
