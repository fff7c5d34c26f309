// Capabilities as user space sees them.  The capget and capset records: a
// header names the format version and the process; the data is one record
// per 32-bit word of the three sets, word 0 first.  The first version knows
// only capabilities 0 to 31.  File capabilities, further down, are as a
// file system stores them: the extended attribute "security.capability",
// little-endian, in one of two revisions; the first holds capabilities 0-31
// (12 bytes), the second 0-63 (20 bytes).
#pragma once

#include <tovix/types.h>

#define _TOVIX_CAPABILITY_VERSION_1 0x19980330
#define _TOVIX_CAPABILITY_U32S_1 1
// The second version's two-word records, as the third's; it is kept for
// old programs and warned about.
#define _TOVIX_CAPABILITY_VERSION_2 0x20071026
#define _TOVIX_CAPABILITY_U32S_2 2
// The version the kernel prefers and writes back for an unknown one.
#define _TOVIX_CAPABILITY_VERSION_3 0x20080522
#define _TOVIX_CAPABILITY_U32S_3 2

typedef struct __user_cap_header_struct {
    u32 version;
    int pid;
} *cap_user_header_t;

typedef struct __user_cap_data_struct {
    u32 effective;
    u32 permitted;
    u32 inheritable;
} *cap_user_data_t;

static_assert(sizeof(struct __user_cap_header_struct) == 8);
static_assert(__builtin_offsetof(struct __user_cap_header_struct, pid) == 4);
static_assert(sizeof(struct __user_cap_data_struct) == 12);
static_assert(__builtin_offsetof(struct __user_cap_data_struct, permitted) == 4);
static_assert(__builtin_offsetof(struct __user_cap_data_struct, inheritable) == 8);

#define VFS_CAP_REVISION_MASK 0xFF000000u
#define VFS_CAP_REVISION_SHIFT 24
#define VFS_CAP_FLAGS_MASK (~VFS_CAP_REVISION_MASK)
// Raise the permitted set into the effective set at exec.
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u

#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_U32_1 1
#define XATTR_CAPS_SZ_1 (4 * (1 + 2 * VFS_CAP_U32_1))

#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_U32_2 2
#define XATTR_CAPS_SZ_2 (4 * (1 + 2 * VFS_CAP_U32_2))

#define XATTR_CAPS_SZ XATTR_CAPS_SZ_2
#define VFS_CAP_U32 VFS_CAP_U32_2

struct vfs_cap_data {
    u32 magic_etc; // revision in the top byte, flags below
    struct {
        u32 permitted;
        u32 inheritable;
    } data[VFS_CAP_U32];
};
static_assert(sizeof(struct vfs_cap_data) == XATTR_CAPS_SZ_2);
static_assert(__builtin_offsetof(struct vfs_cap_data, data[1].permitted) == 12);
