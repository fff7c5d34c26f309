// POSIX access control lists as the inode caches them.  Storing and
// reading them as attributes is not built; an inode with none cached and
// no get_acl slot has none, and the mode bits decide.
#pragma once

#include <tovix/atomic.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct inode;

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
}
