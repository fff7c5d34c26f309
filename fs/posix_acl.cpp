// The access control lists cached in an inode, and reading them through
// the filesystem; what a new inode inherits and what chmod rewrites; the
// lists as the two "system." attributes.  A cached list is shared and
// never changed: readers take a reference under i_lock, or read it under
// RCU without one (a released list is freed only after a grace period);
// changes are made on private copies.  The lists' stored form and their
// validity rules are fs/posix_acl_xattr.cpp's.
#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/posix_acl.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/group_info.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/fs_struct.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/xattr.h>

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

// A new file's list from its directory's default: the owner and other
// entries and the mask (or, without one, the owning group) keep only the
// bits the requested mode grants, and the mode only the bits they grant.
// 0 when the result says no more than the mode, 1 when it says more.
int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
    struct posix_acl_entry *pa, *pe;
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    umode_t mode = *mode_p;
    int not_equiv = 0;

    for (pa = acl->a_entries, pe = pa + acl->a_count; pa < pe; pa++) {
        switch (pa->e_tag) {
        case ACL_TAG_OWNER:
            pa->e_perm &= (mode >> 6) | ~S_IRWXO;
            mode &= (pa->e_perm << 6) | ~S_IRWXU;
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP:
            not_equiv = 1;
            break;
        case ACL_TAG_OWNING_GROUP:
            group_obj = pa;
            break;
        case ACL_TAG_OTHER:
            pa->e_perm &= mode | ~S_IRWXO;
            mode &= pa->e_perm | ~S_IRWXO;
            break;
        case ACL_TAG_MASK:
            mask_obj = pa;
            not_equiv = 1;
            break;
        default:
            return -EIO;
        }
    }
    struct posix_acl_entry *limit = mask_obj ? mask_obj : group_obj;
    if (!limit)
        return -EIO;
    limit->e_perm &= (mode >> 3) | ~S_IRWXO;
    mode &= (limit->e_perm << 3) | ~S_IRWXG;
    *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

// The owner, mask-or-owning-group and other entries take the new mode's
// bits.
int posix_acl_chmod_masq(struct posix_acl *acl, umode_t mode)
{
    struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
    struct posix_acl_entry *pa, *pe;

    for (pa = acl->a_entries, pe = pa + acl->a_count; pa < pe; pa++) {
        switch (pa->e_tag) {
        case ACL_TAG_OWNER:
            pa->e_perm = (mode & S_IRWXU) >> 6;
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP:
            break;
        case ACL_TAG_OWNING_GROUP:
            group_obj = pa;
            break;
        case ACL_TAG_MASK:
            mask_obj = pa;
            break;
        case ACL_TAG_OTHER:
            pa->e_perm = mode & S_IRWXO;
            break;
        default:
            return -EIO;
        }
    }
    struct posix_acl_entry *limit = mask_obj ? mask_obj : group_obj;
    if (!limit)
        return -EIO;
    limit->e_perm = (mode & S_IRWXG) >> 3;
    return 0;
}

// The list attributes exist only where the filesystem has lists, and
// never on a symbolic link.
int acl_xattr_supported(struct inode *inode)
{
    if (!is_posixacl(inode) || S_ISLNK(inode->i_mode))
        return -EOPNOTSUPP;
    return 0;
}

const char *acl_xattr_name(int type)
{
    return type == ACL_TYPE_ACCESS ? XATTR_NAME_POSIX_ACL_ACCESS : XATTR_NAME_POSIX_ACL_DEFAULT;
}

// What the entry names in the list: nothing when the filesystem has no
// lists (the handler table cannot carry an error here).
size_t posix_acl_xattr_list(struct dentry *dentry, char *list, size_t list_size, const char *, size_t, int type)
{
    if (acl_xattr_supported(dentry->d_inode))
        return 0;
    const char *name = acl_xattr_name(type);
    size_t size = strlen(name) + 1;
    if (list && size <= list_size)
        memcpy(list, name, size);
    return size;
}

int posix_acl_xattr_get(struct dentry *dentry, const char *name, void *value, size_t size, int type)
{
    if (strcmp(name, "") != 0)
        return -EINVAL;
    int error = acl_xattr_supported(dentry->d_inode);
    if (error)
        return error;
    struct posix_acl *acl = get_acl(dentry->d_inode, type);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    if (!acl)
        return -ENODATA;
    error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
    posix_acl_release(acl);
    return error;
}

int posix_acl_xattr_set(struct dentry *dentry, const char *name, const void *value, size_t size, int, int type)
{
    if (strcmp(name, "") != 0)
        return -EINVAL;
    struct inode *inode = dentry->d_inode;
    if (!is_posixacl(inode) || !inode->i_op->set_acl)
        return -EOPNOTSUPP;
    if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
        return value ? -EACCES : 0;
    if (!inode_owner_or_capable(inode))
        return -EPERM;
    // The value's ids are the initial namespace's by now (the system
    // call rewrote them); a header without entries removes the list.
    struct posix_acl *acl = posix_acl_from_xattr(&init_user_ns, value, size);
    if (IS_ERR(acl))
        return PTR_ERR(acl);
    int error = 0;
    if (acl)
        error = posix_acl_valid(acl);
    if (!error)
        error = inode->i_op->set_acl(inode, acl, type);
    posix_acl_release(acl);
    return error;
}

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

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
    if (!acl)
        return nullptr;
    size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
    auto *clone = static_cast<struct posix_acl *>(kmemdup(acl, size, flags));
    if (clone)
        atomic_set(&clone->a_refcount, 1);
    return clone;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
    const struct posix_acl_entry *pa, *pe;
    umode_t mode = 0;
    int not_equiv = 0;

    if (!acl)
        return 0;
    for (pa = acl->a_entries, pe = pa + acl->a_count; pa < pe; pa++) {
        switch (pa->e_tag) {
        case ACL_TAG_OWNER:
            mode |= (pa->e_perm & S_IRWXO) << 6;
            break;
        case ACL_TAG_OWNING_GROUP:
            mode |= (pa->e_perm & S_IRWXO) << 3;
            break;
        case ACL_TAG_OTHER:
            mode |= pa->e_perm & S_IRWXO;
            break;
        case ACL_TAG_MASK:
            // The mask stands for the group bits.
            mode = (mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3);
            not_equiv = 1;
            break;
        case ACL_TAG_USER:
        case ACL_TAG_GROUP:
            not_equiv = 1;
            break;
        default:
            return -EINVAL;
        }
    }
    if (mode_p)
        *mode_p = (*mode_p & ~S_IRWXUGO) | mode;
    return not_equiv;
}

int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_create_masq(clone, mode_p);
        if (err < 0) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
    struct posix_acl *clone = posix_acl_clone(*acl, gfp);
    int err = -ENOMEM;
    if (clone) {
        err = posix_acl_chmod_masq(clone, mode);
        if (err) {
            posix_acl_release(clone);
            clone = nullptr;
        }
    }
    posix_acl_release(*acl);
    *acl = clone;
    return err;
}

int posix_acl_chmod(struct inode *inode, umode_t mode)
{
    if (!is_posixacl(inode))
        return 0;
    if (!inode->i_op->set_acl)
        return -EOPNOTSUPP;
    struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
    if (IS_ERR_OR_NULL(acl)) {
        if (acl == ERR_PTR(-EOPNOTSUPP))
            return 0;
        return PTR_ERR(acl);
    }
    int ret = __posix_acl_chmod(&acl, GFP_KERNEL_CTX, mode);
    if (ret)
        return ret;
    ret = inode->i_op->set_acl(inode, acl, ACL_TYPE_ACCESS);
    posix_acl_release(acl);
    return ret;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
    *acl = nullptr;
    *default_acl = nullptr;
    if (S_ISLNK(*mode) || !is_posixacl(dir))
        return 0;

    struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
    if (IS_ERR(p)) {
        if (p == ERR_PTR(-EOPNOTSUPP))
            goto apply_umask;
        return PTR_ERR(p);
    }
    if (!p)
        goto apply_umask;

    {
        // Allocated without recursing into filesystems: the caller may
        // hold a filesystem's locks.
        struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS_CTX);
        if (!clone) {
            posix_acl_release(p);
            return -ENOMEM;
        }
        int ret = posix_acl_create_masq(clone, mode);
        if (ret < 0) {
            posix_acl_release(clone);
            posix_acl_release(p);
            return -ENOMEM;
        }
        if (ret == 0)
            posix_acl_release(clone);
        else
            *acl = clone;
        if (!S_ISDIR(*mode))
            posix_acl_release(p);
        else
            *default_acl = p;
    }
    return 0;

apply_umask:
    *mode &= ~current_umask();
    return 0;
}

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
    if (type == ACL_TYPE_ACCESS) {
        int error = posix_acl_equiv_mode(acl, &inode->i_mode);
        if (error < 0)
            return 0; // a malformed list is left alone
        if (error == 0)
            acl = nullptr; // the mode says it all
    }
    inode->i_ctime = current_kernel_time();
    set_cached_acl(inode, type, acl);
    return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
    struct posix_acl *default_acl, *acl;
    int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
    if (error)
        return error;
    set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
    set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
    posix_acl_release(default_acl);
    posix_acl_release(acl);
    return 0;
}

const struct xattr_handler posix_acl_access_xattr_handler = {
    .prefix = XATTR_NAME_POSIX_ACL_ACCESS,
    .flags = ACL_TYPE_ACCESS,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};

const struct xattr_handler posix_acl_default_xattr_handler = {
    .prefix = XATTR_NAME_POSIX_ACL_DEFAULT,
    .flags = ACL_TYPE_DEFAULT,
    .list = posix_acl_xattr_list,
    .get = posix_acl_xattr_get,
    .set = posix_acl_xattr_set,
};

} // extern "C"
