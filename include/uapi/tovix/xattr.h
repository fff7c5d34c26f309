// Extended-attribute names: the name spaces and the names the kernel
// itself gives meaning to.
#pragma once

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)

#define XATTR_CAPS_SUFFIX "capability"
#define XATTR_NAME_CAPS XATTR_SECURITY_PREFIX XATTR_CAPS_SUFFIX

// The SETovix label of an inode.
#define XATTR_SETOVIX_SUFFIX "setovix"
#define XATTR_NAME_SETOVIX XATTR_SECURITY_PREFIX XATTR_SETOVIX_SUFFIX

// Set flags: fail if the attribute exists / does not exist yet.
#define XATTR_MUST_CREATE 0x1
#define XATTR_MUST_REPLACE 0x2

#define XATTR_SYSTEM_PREFIX "system."
#define XATTR_SYSTEM_PREFIX_LEN (sizeof(XATTR_SYSTEM_PREFIX) - 1)
#define XATTR_TRUSTED_PREFIX "trusted."
#define XATTR_TRUSTED_PREFIX_LEN (sizeof(XATTR_TRUSTED_PREFIX) - 1)
#define XATTR_USER_PREFIX "user."
#define XATTR_USER_PREFIX_LEN (sizeof(XATTR_USER_PREFIX) - 1)

#define XATTR_NAME_MAX 255   // bytes of a name
#define XATTR_SIZE_MAX 65536 // bytes of a value
#define XATTR_LIST_MAX 65536 // bytes of a name list

// The access control lists' names and their stored form's version.
#define XATTR_NAME_POSIX_ACL_ACCESS "system.posix_acl_access"
#define XATTR_NAME_POSIX_ACL_DEFAULT "system.posix_acl_default"
#define POSIX_ACL_XATTR_VERSION 0x0002
