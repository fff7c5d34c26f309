// The access control lists cached in an inode, and reading them through
// the filesystem.  A cached list is shared and never changed: readers take
// a reference under i_lock, or read it under RCU without one (a released
// list is freed only after a grace period).  Parsing, checking and
// rewriting lists come with the extended attributes.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/posix_acl.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/group_info.h>
#include <tovix/uidgid.h>

namespace {

struct posix_acl **acl_by_type(struct inode *inode, int type)
{
    switch (type) {
    case ACL_TYPE_ACCESS:
        return &inode->i_acl;
    case ACL_TYPE_DEFAULT:
        return &inode->i_default_acl;
    default:
        BUG();
    }
}

// The marker and "none" hold no reference.
inline void release_cached(struct posix_acl *acl)
{
    if (acl != ACL_NOT_LOADED)
        posix_acl_release(acl);
}

inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
    if (acl)
        atomic_inc(&acl->a_refcount);
    return acl;
}

inline bool is_posixacl(const struct inode *inode) { return inode->i_sb->s_flags & MOUNT_POSIXACL; }

// Bits of a request the entries speak about.
constexpr int ACL_WANT = PERM_READ | PERM_WRITE | PERM_EXEC;

} // namespace

extern "C" {

void posix_acl_release(struct posix_acl *acl)
{
    if (acl && atomic_dec_and_test(&acl->a_refcount))
        kfree_rcu(acl, a_rcu);
}

// Entries are walked in their required order; the first that names the
// caller decides, a named entry or the owning group limited by the mask.
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
    const struct posix_acl_entry *pa, *pe, *mask_obj;
    bool found = false;

    want &= ACL_WANT;
    const struct posix_acl_entry *end = acl->a_entries + acl->a_count;
    for (pa = acl->a_entries; pa < end; pa++) {
        switch (pa->e_tag) {
        case ACL_TAG_OWNER:
            if (uid_eq(inode->i_uid, current_fsuid()))
                goto check_perm;
            break;
        case ACL_TAG_USER:
            if (uid_eq(pa->e_uid, current_fsuid()))
                goto mask;
            break;
        case ACL_TAG_OWNING_GROUP:
            if (in_group_p(inode->i_gid)) {
                found = true;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_TAG_GROUP:
            if (in_group_p(pa->e_gid)) {
                found = true;
                if ((pa->e_perm & want) == want)
                    goto mask;
            }
            break;
        case ACL_TAG_MASK:
            break;
        case ACL_TAG_OTHER:
            if (found)
                return -EACCES;
            goto check_perm;
        default:
            return -EIO;
        }
    }
    return -EIO;

mask:
    for (mask_obj = pa + 1, pe = end; mask_obj < pe; mask_obj++) {
        if (mask_obj->e_tag == ACL_TAG_MASK) {
            if ((pa->e_perm & mask_obj->e_perm & want) == want)
                return 0;
            return -EACCES;
        }
    }
check_perm:
    if ((pa->e_perm & want) == want)
        return 0;
    return -EACCES;
}

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
    struct posix_acl **p = acl_by_type(inode, type);
    struct posix_acl *acl = READ_ONCE(*p);
    if (acl) {
        spin_lock(&inode->i_lock);
        acl = *p;
        if (acl != ACL_NOT_LOADED)
            acl = posix_acl_dup(acl);
        spin_unlock(&inode->i_lock);
    }
    return acl;
}

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
    return rcu_dereference(*acl_by_type(inode, type));
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
    struct posix_acl **p = acl_by_type(inode, type);
    spin_lock(&inode->i_lock);
    struct posix_acl *old = *p;
    rcu_assign_pointer(*p, posix_acl_dup(acl));
    spin_unlock(&inode->i_lock);
    release_cached(old);
}

void forget_cached_acl(struct inode *inode, int type)
{
    struct posix_acl **p = acl_by_type(inode, type);
    spin_lock(&inode->i_lock);
    struct posix_acl *old = *p;
    *p = ACL_NOT_LOADED;
    spin_unlock(&inode->i_lock);
    release_cached(old);
}

void forget_all_cached_acls(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    struct posix_acl *old_access = inode->i_acl;
    struct posix_acl *old_default = inode->i_default_acl;
    inode->i_acl = inode->i_default_acl = ACL_NOT_LOADED;
    spin_unlock(&inode->i_lock);
    release_cached(old_access);
    release_cached(old_default);
}

struct posix_acl *get_acl(struct inode *inode, int type)
{
    struct posix_acl *acl = get_cached_acl(inode, type);
    if (acl != ACL_NOT_LOADED)
        return acl;
    if (!is_posixacl(inode))
        return nullptr;
    // A filesystem that cannot read lists has none: the mode bits decide,
    // and asking again would find the same.
    if (!inode->i_op->get_acl) {
        set_cached_acl(inode, type, nullptr);
        return nullptr;
    }
    return inode->i_op->get_acl(inode, type);
}

} // extern "C"
