// An access control list as the value of "system.posix_acl_access" or
// "system.posix_acl_default": a version header, then one record per entry,
// little-endian.  At the system-call boundary the ids are those of the
// caller's user namespace.
#pragma once

#include <cstdint>

#include <uapi/tovix/xattr.h>

#define ACL_UNDEFINED_ID 0xffffffffu // the id of an entry that names nobody

struct posix_acl_xattr_entry {
    uint16_t e_tag;
    uint16_t e_perm; // read 4, write 2, execute 1
    uint32_t e_id;   // user or group id of a named entry, else ACL_UNDEFINED_ID
};
struct posix_acl_xattr_header {
    uint32_t a_version; // POSIX_ACL_XATTR_VERSION
    struct posix_acl_xattr_entry a_entries[];
};
static_assert(sizeof(struct posix_acl_xattr_entry) == 8);
static_assert(sizeof(struct posix_acl_xattr_header) == 4);
