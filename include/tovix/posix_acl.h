// POSIX access control lists as the inode caches them, what a new inode
// inherits from its directory's default list, the rewrite at chmod, and
// the two attribute handlers ("system.posix_acl_access" / "_default").
// An inode with none cached and no
// get_acl slot has none, and the mode bits decide.
#pragma once

#include <tovix/atomic.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>
#include <uapi/tovix/posix_acl_xattr.h>

struct dentry;
struct inode;
struct user_namespace;
struct xattr_handler;

enum {
    ACL_TYPE_ACCESS = 0x8000,
    ACL_TYPE_DEFAULT = 0x4000,
};

// Entry tags and permissions.
constexpr short ACL_TAG_OWNER = 0x1;
constexpr short ACL_TAG_USER = 0x2;
constexpr short ACL_TAG_OWNING_GROUP = 0x4;
constexpr short ACL_TAG_GROUP = 0x8;
constexpr short ACL_TAG_MASK = 0x10;
constexpr short ACL_TAG_OTHER = 0x20;
constexpr unsigned short ACL_READ = 0x4;
constexpr unsigned short ACL_WRITE = 0x2;
constexpr unsigned short ACL_EXECUTE = 0x1;

struct posix_acl_entry {
    short e_tag;
    unsigned short e_perm;
    union {
        kuid_t e_uid;
        kgid_t e_gid;
    };
};

struct posix_acl {
    union {
        atomic_t a_refcount;
        struct rcu_head a_rcu;
    };
    unsigned int a_count;
    struct posix_acl_entry a_entries[];
};

static inline size_t posix_acl_xattr_size(unsigned int count)
{
    return sizeof(struct posix_acl_xattr_header) + count * sizeof(struct posix_acl_xattr_entry);
}

// Not yet read from the filesystem.
#define ACL_NOT_LOADED ((struct posix_acl *)-1)

extern "C" {
// ---- fs/posix_acl.cpp
struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_acl(struct inode *inode, int type);
int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
void posix_acl_release(struct posix_acl *acl);

// Objects: a list of `count` entries with one reference, or null
// (allocation, initialisation and the validity rules are
// fs/posix_acl_xattr.cpp's, with the stored form).
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
// 0, or -EINVAL for entries out of order, a missing mask, an undefined
// named id or a permission above 7.
int posix_acl_valid(const struct posix_acl *acl);
// 0 when the list says no more than mode bits (then *mode_p, if given,
// gets them), 1 when it says more, -EINVAL for an unknown tag.
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);

// A new inode's lists from its directory's default list, and its mode:
// with none, the caller's umask comes off the mode and no list is made.
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
// The access list rewritten for a new mode (0 when there is none).
int posix_acl_chmod(struct inode *inode, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);

// For filesystems that keep lists only in the inode's cache.
int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);

// ---- fs/posix_acl_xattr.cpp: a list as an attribute value.
// The stored form of a list: its size, -ERANGE when `size` is too small.
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);
// A list from a stored form whose named ids are in `user_ns`: null for no
// value or no entries, else a new list or an error (-EINVAL malformed,
// -EOPNOTSUPP another version, -ENOMEM).  Permissions are not checked.
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
// In place, the named ids of a well-formed value from the caller's user
// namespace to the initial one, or back; anything else is left alone.
void posix_acl_fix_xattr_from_user(void *value, size_t size);
void posix_acl_fix_xattr_to_user(void *value, size_t size);

extern const struct xattr_handler posix_acl_access_xattr_handler;
extern const struct xattr_handler posix_acl_default_xattr_handler;
}
