// The inode-level services of the open-file code: attributes as stat
// reports them, fsync through the file's slot, syncing a whole memory
// filesystem, the access-list cache of an inode with get_acl's answers,
// and the access-list check itself on a small table of lists.
#include <initializer_list>

#include <tovix/cred.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/posix_acl.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>

#include "file_fixture.h"
#include "fs_fixture.h"

namespace {

void fillattr_and_fsync(ktest *t)
{
    fs_fixture fx;
    if (fsfix_mount_ramfs(t, &fx))
        return;
    struct dentry *x = fsfix_create(fx.root, "a", 0640);
    if (IS_ERR(x)) {
        KT_EXPECT(t, !"no file");
        fsfix_unmount(&fx);
        return;
    }
    struct inode *inode = x->d_inode;
    struct file *f = fsfix_open(&fx, x, O_RDWR);
    KT_EXPECT(t, !IS_ERR(f));
    if (!IS_ERR(f)) {
        loff_t pos = 0;
        KT_EXPECT_EQ(t, fsfix_write(f, "hello", 5, &pos), 5);
        struct kstat st = {};
        generic_fillattr(inode, &st);
        KT_EXPECT(t, st.ino == inode->i_ino && st.dev == fx.sb->s_dev && st.mode == (S_IFREG | 0640));
        KT_EXPECT(t, st.size == 5 && st.nlink == 1 && st.blksize == (1ul << inode->i_blkbits));
        KT_EXPECT(t, st.mtime.tv_sec == inode->i_mtime.tv_sec && st.blocks == inode->i_blocks);
        // ramfs keeps nothing to sync; a file without the slot refuses.
        KT_EXPECT_EQ(t, vfs_fsync(f, 0), 0);
        KT_EXPECT_EQ(t, vfs_fsync_range(f, 0, 4095, 1), 0);
        fsfix_close(f);
    }
    // Syncing a memory filesystem has nothing to write; read-only ones
    // are skipped.
    down_read(&fx.sb->s_umount);
    KT_EXPECT_EQ(t, sync_filesystem(fx.sb), 0);
    fx.sb->s_flags |= MOUNT_RDONLY;
    KT_EXPECT_EQ(t, sync_filesystem(fx.sb), 0);
    fx.sb->s_flags &= ~MOUNT_RDONLY;
    up_read(&fx.sb->s_umount);
    dput(x);
    fsfix_unmount(&fx);

    file_fixture ff;
    if (file_fixture_begin(t, &ff, FM_READ))
        return;
    KT_EXPECT_EQ(t, vfs_fsync(ff.file, 0), -EINVAL);
    file_fixture_end(t, &ff);
}

struct posix_acl *make_acl(std::initializer_list<posix_acl_entry> entries)
{
    auto *acl = (struct posix_acl *)kzalloc(sizeof(struct posix_acl) + entries.size() * sizeof(posix_acl_entry),
                                            GFP_KERNEL_CTX);
    if (!acl)
        return nullptr;
    atomic_set(&acl->a_refcount, 1);
    acl->a_count = (unsigned int)entries.size();
    unsigned int i = 0;
    for (const auto &e : entries)
        acl->a_entries[i++] = e;
    return acl;
}

posix_acl_entry entry(short tag, unsigned short perm, unsigned int id = 0)
{
    posix_acl_entry e = {};
    e.e_tag = tag;
    e.e_perm = perm;
    e.e_uid.val = id;
    return e;
}

void acl_cache(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    struct inode *inode = f.inode;
    inode->i_acl = inode->i_default_acl = ACL_NOT_LOADED;
    // A filesystem without access lists: none, and nothing is cached.
    KT_EXPECT(t, get_acl(inode, ACL_TYPE_ACCESS) == nullptr);
    KT_EXPECT(t, inode->i_acl == ACL_NOT_LOADED);
    // With them but no way to read them: "none" is cached.
    f.sb->s_flags |= MOUNT_POSIXACL;
    KT_EXPECT(t, get_acl(inode, ACL_TYPE_ACCESS) == nullptr);
    KT_EXPECT(t, inode->i_acl == nullptr && inode->i_default_acl == ACL_NOT_LOADED);

    // A cached list is handed out with a reference of its own.
    struct posix_acl *acl = make_acl({entry(ACL_TAG_OWNER, 6), entry(ACL_TAG_OWNING_GROUP, 4), entry(ACL_TAG_OTHER, 0)});
    KT_EXPECT(t, acl != nullptr);
    if (acl) {
        set_cached_acl(inode, ACL_TYPE_DEFAULT, acl);
        KT_EXPECT_EQ(t, atomic_read(&acl->a_refcount), 2);
        struct posix_acl *got = get_acl(inode, ACL_TYPE_DEFAULT);
        KT_EXPECT(t, got == acl);
        KT_EXPECT_EQ(t, atomic_read(&acl->a_refcount), 3);
        KT_EXPECT(t, get_cached_acl_rcu(inode, ACL_TYPE_DEFAULT) == acl);
        posix_acl_release(got);
        // Forgetting puts the marker back and drops the cache's reference.
        forget_cached_acl(inode, ACL_TYPE_DEFAULT);
        KT_EXPECT(t, inode->i_default_acl == ACL_NOT_LOADED);
        KT_EXPECT_EQ(t, atomic_read(&acl->a_refcount), 1);
        set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
        forget_all_cached_acls(inode);
        KT_EXPECT(t, inode->i_acl == ACL_NOT_LOADED && inode->i_default_acl == ACL_NOT_LOADED);
        KT_EXPECT_EQ(t, atomic_read(&acl->a_refcount), 1);
        posix_acl_release(acl);
        rcu_barrier();
    }
    f.sb->s_flags &= ~MOUNT_POSIXACL;
    file_fixture_end(t, &f);
}

void acl_check(ktest *t)
{
    file_fixture f;
    if (file_fixture_begin(t, &f, FM_READ))
        return;
    struct inode *inode = f.inode;
    unsigned int me = current_fsuid().val;
    unsigned int other = me + 1000;
    inode->i_uid.val = other;
    // The caller is not in this group.
    inode->i_gid.val = 0xfffe;
    const struct {
        const char *what;
        std::initializer_list<posix_acl_entry> list;
        int want_bits;
        int result;
    } cases[] = {
        {"named user within the mask", {entry(ACL_TAG_OWNER, 7), entry(ACL_TAG_USER, 6, me), entry(ACL_TAG_OWNING_GROUP, 0), entry(ACL_TAG_MASK, 6), entry(ACL_TAG_OTHER, 0)}, PERM_WRITE, 0},
        {"named user's write cut by the mask", {entry(ACL_TAG_OWNER, 7), entry(ACL_TAG_USER, 6, me), entry(ACL_TAG_OWNING_GROUP, 0), entry(ACL_TAG_MASK, 4), entry(ACL_TAG_OTHER, 7)}, PERM_WRITE, -EACCES},
        {"other decides for strangers", {entry(ACL_TAG_OWNER, 0), entry(ACL_TAG_OWNING_GROUP, 0), entry(ACL_TAG_OTHER, 4)}, PERM_READ, 0},
        {"other refuses", {entry(ACL_TAG_OWNER, 7), entry(ACL_TAG_OWNING_GROUP, 7), entry(ACL_TAG_OTHER, 4)}, PERM_WRITE, -EACCES},
        {"unknown tag", {entry(ACL_TAG_OWNER, 7), entry(0x40, 7), entry(ACL_TAG_OTHER, 7)}, PERM_READ, -EIO},
    };
    for (const auto &c : cases) {
        struct posix_acl *acl = make_acl(c.list);
        if (!acl)
            continue;
        int got = posix_acl_permission(inode, acl, c.want_bits);
        if (got != c.result)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.what, got, c.result);
        kfree(acl);
    }
    // The owner entry is not limited by the mask.
    inode->i_uid.val = me;
    struct posix_acl *acl =
        make_acl({entry(ACL_TAG_OWNER, 6), entry(ACL_TAG_USER, 6, other), entry(ACL_TAG_OWNING_GROUP, 0),
                  entry(ACL_TAG_MASK, 0), entry(ACL_TAG_OTHER, 0)});
    if (acl) {
        KT_EXPECT_EQ(t, posix_acl_permission(inode, acl, PERM_WRITE | PERM_READ), 0);
        KT_EXPECT_EQ(t, posix_acl_permission(inode, acl, PERM_EXEC), -EACCES);
        kfree(acl);
    }
    file_fixture_end(t, &f);
}

KTEST_SUITE(file_attr, KTEST_CASE(fillattr_and_fsync), KTEST_CASE(acl_cache), KTEST_CASE(acl_check));

} // namespace
