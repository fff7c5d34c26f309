// tmpfs attributes: which names it keeps (security. and trusted.), which
// it hands to the ACL handlers (system.) and which it refuses; the
// in-memory list's create/replace/remove rules, sizes and listing; and
// the access control lists of a new inode and of chmod.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/posix_acl.h>
#include <tovix/sched.h>
#include <tovix/shmem_fs.h>
#include <tovix/string.h>
#include <tovix/xattr.h>

#include "../fs/fs_fixture.h"
#include "shmem_pages_fixture.h"

namespace {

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

// A fresh instance with one entry `name` in its root: a directory when
// `mode` says S_IFDIR, else a regular file.  Null (reported on t, nothing
// held) when either fails.
struct dentry *mount_with_entry(ktest *t, struct fs_fixture *f, const char *name, umode_t mode)
{
    if (mount_tmpfs(t, f))
        return nullptr;
    struct dentry *d = S_ISDIR(mode) ? fsfix_mkdir(f->root, name, mode & 07777) : fsfix_create(f->root, name, mode);
    KT_EXPECT(t, !IS_ERR(d));
    if (IS_ERR(d)) {
        fsfix_unmount(f);
        return nullptr;
    }
    return d;
}

int set(struct dentry *d, const char *name, const char *value, int flags = 0)
{
    return d->d_inode->i_op->setxattr(d, name, value, value ? strlen(value) : 0, flags);
}

long get(struct dentry *d, const char *name, char *buf = nullptr, size_t size = 0)
{
    return d->d_inode->i_op->getxattr(d, name, buf, size);
}

// Every kind of inode answers by the name space alone.
void names_by_their_space(ktest *t)
{
    fs_fixture f;
    if (mount_tmpfs(t, &f))
        return;
    struct dentry *objs[] = {
        fsfix_create(f.root, "file", 0644),
        fsfix_mkdir(f.root, "dir", 0755),
        fsfix_symlink(f.root, "short", "file"),
        fsfix_mknod(f.root, "fifo", S_IFIFO | 0644, 0),
    };
    struct {
        const char *name;
        long set_err; // setting "v"
        long get_err; // getting it afterwards (0: its length)
    } cases[] = {
        {"user.x", -EOPNOTSUPP, -EOPNOTSUPP},
        {"os2.x", -EOPNOTSUPP, -EOPNOTSUPP},
        {"security.", -EINVAL, -EINVAL},
        {"trusted.", -EINVAL, -EINVAL},
        {"security.setovix", 0, 1},
        {"trusted.overlay", 0, 1},
        {"system.unknown", -EOPNOTSUPP, -EOPNOTSUPP},
    };
    for (struct dentry *d : objs) {
        KT_EXPECT(t, !IS_ERR(d));
        if (IS_ERR(d))
            continue;
        // Exec asks every file for its capabilities: absent is -ENODATA,
        // anything else would fail it.
        KT_EXPECT_EQ(t, get(d, "security.capability"), -ENODATA);
        for (auto &c : cases) {
            long err = set(d, c.name, "v");
            long got = get(d, c.name);
            if (err != c.set_err || got != c.get_err)
                ktest_fail(t, __FILE__, __LINE__, "mode %o \"%s\": set %ld get %ld", d->d_inode->i_mode, c.name,
                           err, got);
        }
        dput(d);
    }
    fsfix_unmount(&f);
}

// Create and replace rules, sizes, empty values, removal.
void values_and_their_rules(ktest *t)
{
    fs_fixture f;
    struct dentry *d = mount_with_entry(t, &f, "file", 0644);
    if (!d)
        return;
    char buf[16];
    KT_EXPECT_EQ(t, set(d, "security.a", "one", XATTR_MUST_REPLACE), -ENODATA);
    KT_EXPECT_EQ(t, set(d, "security.a", "one", XATTR_MUST_CREATE), 0);
    KT_EXPECT_EQ(t, set(d, "security.a", "two", XATTR_MUST_CREATE), -EEXIST);
    KT_EXPECT_EQ(t, get(d, "security.a", buf, sizeof(buf)), 3);
    KT_EXPECT(t, memcmp(buf, "one", 3) == 0);
    KT_EXPECT_EQ(t, set(d, "security.a", "longer", XATTR_MUST_REPLACE), 0);
    // Size 0 asks the length; a short buffer is -ERANGE.
    KT_EXPECT_EQ(t, get(d, "security.a"), 6);
    KT_EXPECT_EQ(t, get(d, "security.a", buf, 5), -ERANGE);
    KT_EXPECT_EQ(t, get(d, "security.a", buf, 6), 6);
    KT_EXPECT(t, memcmp(buf, "longer", 6) == 0);
    // An empty value is a value.
    KT_EXPECT_EQ(t, set(d, "security.empty", ""), 0);
    KT_EXPECT_EQ(t, get(d, "security.empty", buf, sizeof(buf)), 0);
    // Removing.
    struct inode *inode = d->d_inode;
    KT_EXPECT_EQ(t, inode->i_op->removexattr(d, "security.a"), 0);
    KT_EXPECT_EQ(t, get(d, "security.a"), -ENODATA);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(d, "security.a"), -ENODATA);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(d, "user.a"), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(d, "security."), -EINVAL);
    // Values are the file's: another file has none.
    struct dentry *e = fsfix_create(f.root, "other", 0644);
    if (!IS_ERR(e)) {
        KT_EXPECT_EQ(t, get(e, "security.empty"), -ENODATA);
        dput(e);
    }
    dput(d);
    fsfix_unmount(&f);
}

// Drops the administrator's capability for the lifetime of the object.
struct without_sys_admin {
    const struct cred *old = nullptr;
    struct cred *c = nullptr;
    without_sys_admin()
    {
        c = prepare_creds();
        if (!c)
            return;
        cap_lower(c->cap_effective, CAP_SYS_ADMIN);
        old = override_creds(c);
    }
    ~without_sys_admin()
    {
        if (!c)
            return;
        revert_creds(old);
        put_cred(c);
    }
};

// Names come back each with its NUL, "trusted." only for the
// administrator; a buffer too small is -ERANGE.
void listing_names(ktest *t)
{
    fs_fixture f;
    struct dentry *d = mount_with_entry(t, &f, "file", 0644);
    if (!d)
        return;
    struct inode *inode = d->d_inode;
    KT_EXPECT_EQ(t, inode->i_op->listxattr(d, nullptr, 0), 0);
    KT_EXPECT_EQ(t, set(d, "security.s", "1"), 0);
    KT_EXPECT_EQ(t, set(d, "trusted.t", "2"), 0);
    char buf[64] = {};
    // Newest first.
    const char want[] = "trusted.t\0security.s";
    KT_EXPECT_EQ(t, inode->i_op->listxattr(d, nullptr, 0), (long)sizeof(want));
    KT_EXPECT_EQ(t, inode->i_op->listxattr(d, buf, sizeof(buf)), (long)sizeof(want));
    KT_EXPECT(t, memcmp(buf, want, sizeof(want)) == 0);
    KT_EXPECT_EQ(t, inode->i_op->listxattr(d, buf, sizeof(want) - 1), -ERANGE);
    {
        without_sys_admin user;
        KT_EXPECT(t, user.c != nullptr);
        KT_EXPECT(t, !capable(CAP_SYS_ADMIN));
        memset(buf, 0, sizeof(buf));
        KT_EXPECT_EQ(t, inode->i_op->listxattr(d, buf, sizeof(buf)), 11);
        KT_EXPECT_STREQ(t, buf, "security.s");
    }
    dput(d);
    fsfix_unmount(&f);
}

// A directory's default list decides a new entry's mode instead of the
// umask; a new directory inherits the list itself.
void default_list_shapes_new_entries(ktest *t)
{
    fs_fixture f;
    struct dentry *dir = mount_with_entry(t, &f, "dir", S_IFDIR | 0777);
    if (!dir)
        return;
    // No list: the attributes say so, the umask decides.
    char buf[64];
    KT_EXPECT_EQ(t, get(dir, XATTR_NAME_POSIX_ACL_ACCESS, buf, sizeof(buf)), -ENODATA);
    KT_EXPECT_EQ(t, get(dir, XATTR_NAME_POSIX_ACL_DEFAULT, buf, sizeof(buf)), -ENODATA);

    // owner rwx, named user 1000 rx, owning group rwx, mask rx, other none.
    struct posix_acl *acl = posix_acl_alloc(5, GFP_KERNEL_CTX);
    KT_EXPECT(t, acl != nullptr);
    if (!acl) {
        dput(dir);
        fsfix_unmount(&f);
        return;
    }
    acl->a_entries[0] = {ACL_TAG_OWNER, 7, {}};
    acl->a_entries[1] = {ACL_TAG_USER, 5, {}};
    acl->a_entries[1].e_uid = KUIDT_INIT(1000);
    acl->a_entries[2] = {ACL_TAG_OWNING_GROUP, 7, {}};
    acl->a_entries[3] = {ACL_TAG_MASK, 5, {}};
    acl->a_entries[4] = {ACL_TAG_OTHER, 0, {}};
    KT_EXPECT_EQ(t, posix_acl_valid(acl), 0);
    set_cached_acl(dir->d_inode, ACL_TYPE_DEFAULT, acl);
    posix_acl_release(acl);

    // Read back as the attribute: version 2, five entries, the named id.
    KT_EXPECT_EQ(t, get(dir, XATTR_NAME_POSIX_ACL_DEFAULT), 44);
    KT_EXPECT_EQ(t, get(dir, XATTR_NAME_POSIX_ACL_DEFAULT, buf, 43), -ERANGE);
    KT_EXPECT_EQ(t, get(dir, XATTR_NAME_POSIX_ACL_DEFAULT, buf, sizeof(buf)), 44);
    auto *h = reinterpret_cast<struct posix_acl_xattr_header *>(buf);
    KT_EXPECT_EQ(t, h->a_version, 2u);
    KT_EXPECT_EQ(t, h->a_entries[1].e_tag, ACL_TAG_USER);
    KT_EXPECT_EQ(t, h->a_entries[1].e_id, 1000u);
    KT_EXPECT_EQ(t, h->a_entries[0].e_id, 0xffffffffu);

    int saved = current->fs->umask;
    current->fs->umask = 077; // must not apply
    struct dentry *file = fsfix_create(dir, "file", 0666);
    struct dentry *sub = fsfix_mkdir(dir, "sub", 0777);
    current->fs->umask = saved;
    KT_EXPECT(t, !IS_ERR(file) && !IS_ERR(sub));
    if (!IS_ERR(file)) {
        // owner rw-, group = mask r-x & rw- = r--, other none.
        KT_EXPECT_EQ(t, file->d_inode->i_mode, S_IFREG | 0640);
        struct posix_acl *a = get_cached_acl(file->d_inode, ACL_TYPE_ACCESS);
        KT_EXPECT(t, a && a != ACL_NOT_LOADED && a->a_count == 5);
        if (a && a != ACL_NOT_LOADED) {
            KT_EXPECT_EQ(t, a->a_entries[0].e_perm, 6); // owner cut to the mode
            KT_EXPECT_EQ(t, a->a_entries[3].e_perm, 4); // mask cut to the group bits
            posix_acl_release(a);
        }
        KT_EXPECT_EQ(t, get_cached_acl(file->d_inode, ACL_TYPE_DEFAULT), nullptr);
        // chmod rewrites the list: the mask takes the group bits.
        struct iattr ia = {};
        ia.ia_valid = IA_MODE;
        ia.ia_mode = S_IFREG | 0750;
        KT_EXPECT_EQ(t, file->d_inode->i_op->setattr(file, &ia), 0);
        a = get_cached_acl(file->d_inode, ACL_TYPE_ACCESS);
        KT_EXPECT(t, a && a != ACL_NOT_LOADED);
        if (a && a != ACL_NOT_LOADED) {
            KT_EXPECT_EQ(t, a->a_entries[0].e_perm, 7);
            KT_EXPECT_EQ(t, a->a_entries[2].e_perm, 7); // owning group untouched
            KT_EXPECT_EQ(t, a->a_entries[3].e_perm, 5);
            posix_acl_release(a);
        }
        dput(file);
    }
    if (!IS_ERR(sub)) {
        KT_EXPECT_EQ(t, sub->d_inode->i_mode, S_IFDIR | 0750);
        struct posix_acl *def = get_cached_acl(sub->d_inode, ACL_TYPE_DEFAULT);
        KT_EXPECT(t, def && def != ACL_NOT_LOADED && def->a_count == 5);
        if (def && def != ACL_NOT_LOADED)
            posix_acl_release(def);
        dput(sub);
    }
    dput(dir);
    fsfix_unmount(&f);
}

// The rules in front of storing a list, and the header alone (a list of
// no entries), which removes it.
void list_attribute_rules(ktest *t)
{
    fs_fixture f;
    struct dentry *file = mount_with_entry(t, &f, "file", 0644);
    if (!file)
        return;
    const char hdr[4] = {2, 0, 0, 0};
    struct inode *inode = file->d_inode;
    KT_EXPECT_EQ(t, inode->i_op->setxattr(file, XATTR_NAME_POSIX_ACL_DEFAULT, hdr, 4, 0), -EACCES);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(file, XATTR_NAME_POSIX_ACL_DEFAULT), 0);
    KT_EXPECT_EQ(t, inode->i_op->removexattr(file, XATTR_NAME_POSIX_ACL_ACCESS), 0);
    KT_EXPECT_EQ(t, inode->i_op->setxattr(file, XATTR_NAME_POSIX_ACL_ACCESS, hdr, 4, 0), 0);
    // A plain chmod with no list is only a mode change.
    struct iattr ia = {};
    ia.ia_valid = IA_MODE;
    ia.ia_mode = S_IFREG | 0600;
    KT_EXPECT_EQ(t, inode->i_op->setattr(file, &ia), 0);
    KT_EXPECT_EQ(t, inode->i_mode, S_IFREG | 0600);
    KT_EXPECT_EQ(t, get(file, XATTR_NAME_POSIX_ACL_ACCESS), -ENODATA);
    dput(file);
    fsfix_unmount(&f);
}

KTEST_SUITE(shmem_xattr, KTEST_CASE(names_by_their_space), KTEST_CASE(values_and_their_rules),
            KTEST_CASE(listing_names), KTEST_CASE(default_list_shapes_new_entries),
            KTEST_CASE(list_attribute_rules));

} // namespace
