// Access decisions on inodes: which mode bits apply to whom, what the
// capabilities override (and what they never do), read-only and immutable
// refusals, the sticky rule, and the cached "no permission operation" hint.
// The inodes are bare records on a bare superblock: the checks read only
// mode, owner, group, flags, operations and the superblock's flags.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/ktest.h>
#include <tovix/namei.h>
#include <tovix/posix_acl.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

namespace {

constexpr uid_t OWNER = 1000, OTHER = 2000, THIRD = 3000;
constexpr gid_t GROUP = 100, OTHER_GROUP = 200;

struct fake_fs {
    struct super_block sb;
    struct inode_operations iops;
};

// A zeroed inode of the given type and permission bits on `fs`.
struct inode *fake_inode(struct fake_fs *fs, umode_t mode, uid_t uid, gid_t gid)
{
    auto *inode = static_cast<struct inode *>(kzalloc(sizeof(struct inode), GFP_KERNEL_CTX));
    if (!inode)
        return nullptr;
    spin_lock_init(&inode->i_lock);
    inode->i_mode = mode;
    inode->i_uid = KUIDT_INIT(uid);
    inode->i_gid = KGIDT_INIT(gid);
    inode->i_sb = &fs->sb;
    inode->i_op = &fs->iops;
    inode->i_acl = ACL_NOT_LOADED;
    inode->i_default_acl = ACL_NOT_LOADED;
    return inode;
}

// Acts as fsuid/fsgid with exactly the capabilities in `caps` (bit n set:
// capability n) until the returned credentials are reverted.
const struct cred *act_as(uid_t uid, gid_t gid, unsigned int caps, struct cred **made)
{
    struct cred *c = prepare_creds();
    c->fsuid = KUIDT_INIT(uid);
    c->fsgid = KGIDT_INIT(gid);
    c->cap_effective = CAP_EMPTY_SET;
    for (int cap = 0; cap < 32; cap++)
        if (caps & (1u << cap))
            cap_raise(c->cap_effective, cap);
    *made = c;
    return override_creds(c);
}

void act_done(const struct cred *old, struct cred *made)
{
    revert_creds(old);
    put_cred(made);
}

constexpr unsigned int NO_CAPS = 0;
constexpr unsigned int DAC_OVERRIDE = 1u << CAP_DAC_OVERRIDE;
constexpr unsigned int DAC_READ_SEARCH = 1u << CAP_DAC_READ_SEARCH;
constexpr unsigned int FOWNER = 1u << CAP_FOWNER;

// The mode-bit check with and without capabilities, one row per decision.
void generic_permission_table(ktest *t)
{
    struct row {
        const char *what;
        umode_t mode;
        uid_t caller;
        gid_t caller_group;
        unsigned int caps;
        int mask;
        int expect;
    } rows[] = {
        // The owner's bits apply to the owner even when group and other
        // would allow.
        {"owner 0077 read", S_IFREG | 0077, OWNER, GROUP, NO_CAPS, PERM_READ, -EACCES},
        {"owner 0600 rw", S_IFREG | 0600, OWNER, GROUP, NO_CAPS, PERM_READ | PERM_WRITE, 0},
        {"owner 0400 write", S_IFREG | 0400, OWNER, GROUP, NO_CAPS, PERM_WRITE, -EACCES},
        {"group member 0040 read", S_IFREG | 0040, OTHER, GROUP, NO_CAPS, PERM_READ, 0},
        {"group member 0704 read", S_IFREG | 0704, OTHER, GROUP, NO_CAPS, PERM_READ, -EACCES},
        {"other 0004 read", S_IFREG | 0004, OTHER, OTHER_GROUP, NO_CAPS, PERM_READ, 0},
        {"other 0660 read", S_IFREG | 0660, OTHER, OTHER_GROUP, NO_CAPS, PERM_READ, -EACCES},
        {"other 0005 read+exec", S_IFREG | 0005, OTHER, OTHER_GROUP, NO_CAPS, PERM_READ | PERM_EXEC, 0},
        {"open bit alone", S_IFREG | 0000, OTHER, OTHER_GROUP, NO_CAPS, PERM_OPEN, 0},
        // Execute on a file nobody may execute: never, whatever the caller holds.
        {"exec 0666 dac_override", S_IFREG | 0666, OTHER, OTHER_GROUP, DAC_OVERRIDE, PERM_EXEC, -EACCES},
        {"exec 0100 dac_override", S_IFREG | 0100, OTHER, OTHER_GROUP, DAC_OVERRIDE, PERM_EXEC, 0},
        {"read 0000 dac_override", S_IFREG | 0000, OTHER, OTHER_GROUP, DAC_OVERRIDE, PERM_READ, 0},
        {"write 0000 dac_override", S_IFREG | 0000, OTHER, OTHER_GROUP, DAC_OVERRIDE, PERM_WRITE, 0},
        // Read-search covers reading files, not writing or executing them.
        {"read 0000 read_search", S_IFREG | 0000, OTHER, OTHER_GROUP, DAC_READ_SEARCH, PERM_READ, 0},
        {"write 0000 read_search", S_IFREG | 0000, OTHER, OTHER_GROUP, DAC_READ_SEARCH, PERM_WRITE, -EACCES},
        {"exec 0110 read_search", S_IFREG | 0110, OTHER, OTHER_GROUP, DAC_READ_SEARCH, PERM_EXEC, -EACCES},
        // Directories: read-search covers listing and searching.
        {"dir search 0000 read_search", S_IFDIR | 0000, OTHER, OTHER_GROUP, DAC_READ_SEARCH, PERM_EXEC, 0},
        {"dir list 0000 read_search", S_IFDIR | 0000, OTHER, OTHER_GROUP, DAC_READ_SEARCH, PERM_READ | PERM_EXEC, 0},
        {"dir write 0000 read_search", S_IFDIR | 0000, OTHER, OTHER_GROUP, DAC_READ_SEARCH,
         PERM_WRITE | PERM_EXEC, -EACCES},
        {"dir write 0000 dac_override", S_IFDIR | 0000, OTHER, OTHER_GROUP, DAC_OVERRIDE, PERM_WRITE | PERM_EXEC, 0},
        {"dir search 0700 other", S_IFDIR | 0700, OTHER, OTHER_GROUP, NO_CAPS, PERM_EXEC, -EACCES},
    };
    static struct fake_fs fs;
    for (const row &r : rows) {
        struct inode *inode = fake_inode(&fs, r.mode, OWNER, GROUP);
        if (!inode) {
            KT_EXPECT(t, !"no memory");
            return;
        }
        struct cred *made;
        const struct cred *old = act_as(r.caller, r.caller_group, r.caps, &made);
        int got = generic_permission(inode, r.mask);
        int via_full = inode_permission(inode, r.mask);
        act_done(old, made);
        if (got != r.expect || via_full != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: generic %d, inode_permission %d, expected %d", r.what, got,
                       via_full, r.expect);
        kfree(inode);
    }
}

// A read-only filesystem refuses writes to what would change it (files,
// directories, symlinks), not to device nodes, FIFOs or sockets; an
// immutable inode refuses writes everywhere.
void read_only_and_immutable(ktest *t)
{
    struct row {
        umode_t mode;
        bool rdonly, immutable;
        int expect;
    } rows[] = {
        {S_IFREG | 0666, true, false, -EROFS},   {S_IFDIR | 0777, true, false, -EROFS},
        {S_IFLNK | 0777, true, false, -EROFS},   {S_IFCHR | 0666, true, false, 0},
        {S_IFBLK | 0666, true, false, 0},        {S_IFIFO | 0666, true, false, 0},
        {S_IFSOCK | 0666, true, false, 0},       {S_IFREG | 0666, false, true, -EACCES},
        {S_IFCHR | 0666, false, true, -EACCES},  {S_IFREG | 0666, false, false, 0},
    };
    static struct fake_fs fs;
    struct cred *made;
    const struct cred *old = act_as(OWNER, GROUP, NO_CAPS, &made);
    for (const row &r : rows) {
        fs.sb.s_flags = r.rdonly ? MOUNT_RDONLY : 0;
        struct inode *inode = fake_inode(&fs, r.mode, OWNER, GROUP);
        if (!inode)
            break;
        if (r.immutable)
            inode->i_flags |= IFL_IMMUTABLE;
        int got = inode_permission(inode, PERM_WRITE);
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "mode %#o rdonly %d immutable %d: %d, expected %d", r.mode, r.rdonly,
                       r.immutable, got, r.expect);
        // Reading is never refused for these reasons.
        KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
        // __inode_permission leaves the filesystem check to the caller.
        if (r.rdonly && !r.immutable)
            KT_EXPECT_EQ(t, __inode_permission(inode, PERM_WRITE), 0);
        kfree(inode);
    }
    fs.sb.s_flags = 0;
    act_done(old, made);
}

int permission_calls;
int last_mask;
int counting_permission(struct inode *inode, int mask)
{
    permission_calls++;
    last_mask = mask;
    return generic_permission(inode, mask);
}

// A filesystem's own check replaces the generic one; an inode without one
// is remembered as such and the slot is never looked at again.
void permission_slot_and_hint(ktest *t)
{
    static struct fake_fs fs;
    struct inode *inode = fake_inode(&fs, S_IFREG | 0644, OWNER, GROUP);
    if (!inode) {
        KT_EXPECT(t, !"no memory");
        return;
    }
    struct cred *made;
    const struct cred *old = act_as(OTHER, OTHER_GROUP, NO_CAPS, &made);

    fs.iops.permission = counting_permission;
    permission_calls = 0;
    KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ | PERM_OPEN), 0);
    KT_EXPECT_EQ(t, permission_calls, 1);
    KT_EXPECT_EQ(t, last_mask, PERM_READ | PERM_OPEN);
    KT_EXPECT_EQ(t, inode_permission(inode, PERM_WRITE), -EACCES);
    KT_EXPECT(t, !(inode->i_opflags & IOPF_NO_PERMISSION_OP));

    fs.iops.permission = nullptr;
    KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
    KT_EXPECT(t, inode->i_opflags & IOPF_NO_PERMISSION_OP);
    // Once cached, a slot filled in later is not consulted for this inode.
    fs.iops.permission = counting_permission;
    permission_calls = 0;
    KT_EXPECT_EQ(t, inode_permission(inode, PERM_READ), 0);
    KT_EXPECT_EQ(t, permission_calls, 0);
    fs.iops.permission = nullptr;

    act_done(old, made);
    kfree(inode);
}

// Deleting from a sticky directory: the file's owner, the directory's
// owner, or CAP_FOWNER; anything else is refused.
void sticky_rule(ktest *t)
{
    struct row {
        umode_t dir_mode;
        uid_t caller;
        unsigned int caps;
        bool refused;
    } rows[] = {
        {S_IFDIR | 01777, THIRD, NO_CAPS, true},  // neither owner
        {S_IFDIR | 01777, OWNER, NO_CAPS, false}, // owns the file
        {S_IFDIR | 01777, OTHER, NO_CAPS, false}, // owns the directory
        {S_IFDIR | 01777, THIRD, FOWNER, false},  // may act as owner
        {S_IFDIR | 00777, THIRD, NO_CAPS, false}, // not sticky
        {S_IFDIR | 01777, THIRD, DAC_OVERRIDE, true},
    };
    static struct fake_fs fs;
    struct inode *dir = fake_inode(&fs, S_IFDIR | 01777, OTHER, GROUP);
    struct inode *file = fake_inode(&fs, S_IFREG | 0644, OWNER, GROUP);
    if (!dir || !file) {
        KT_EXPECT(t, !"no memory");
        kfree(dir);
        kfree(file);
        return;
    }
    for (const row &r : rows) {
        dir->i_mode = r.dir_mode;
        struct cred *made;
        const struct cred *old = act_as(r.caller, GROUP, r.caps, &made);
        bool got = check_sticky(dir, file);
        act_done(old, made);
        if (got != r.refused)
            ktest_fail(t, __FILE__, __LINE__, "dir %#o caller %u caps %#x: %d", r.dir_mode, r.caller, r.caps, got);
    }
    kfree(dir);
    kfree(file);
}

// On a filesystem with ACLs, a caller who is not the owner of an inode
// whose access ACL was never loaded cannot be answered without sleeping:
// the lock-free walk is told to retry in reference mode.  The owner's
// answer needs no ACL, and group bits of zero skip it too.
void acl_not_cached_asks_for_reference_mode(ktest *t)
{
    static struct fake_fs fs;
    fs.sb.s_flags = MOUNT_POSIXACL;
    struct inode *inode = fake_inode(&fs, S_IFDIR | 0750, OWNER, GROUP);
    if (!inode) {
        KT_EXPECT(t, !"no memory");
        fs.sb.s_flags = 0;
        return;
    }
    struct cred *made;
    const struct cred *old = act_as(OTHER, GROUP, NO_CAPS, &made);
    KT_EXPECT_EQ(t, generic_permission(inode, PERM_EXEC | PERM_NOT_BLOCK), -ECHILD);
    // No group bits: no ACL to ask, and the (empty) group bits decide.
    inode->i_mode = S_IFDIR | 0705;
    KT_EXPECT_EQ(t, generic_permission(inode, PERM_EXEC | PERM_NOT_BLOCK), -EACCES);
    act_done(old, made);

    inode->i_mode = S_IFDIR | 0750;
    old = act_as(OWNER, GROUP, NO_CAPS, &made);
    KT_EXPECT_EQ(t, generic_permission(inode, PERM_EXEC | PERM_NOT_BLOCK), 0);
    act_done(old, made);
    fs.sb.s_flags = 0;
    kfree(inode);
}

} // namespace

KTEST_SUITE(fs_perm, KTEST_CASE(generic_permission_table), KTEST_CASE(read_only_and_immutable),
            KTEST_CASE(permission_slot_and_hint), KTEST_CASE(sticky_rule),
            KTEST_CASE(acl_not_cached_asks_for_reference_mode));
