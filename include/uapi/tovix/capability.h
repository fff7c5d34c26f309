// File capabilities as a file system stores them: the extended attribute
// "security.capability", little-endian, in one of two revisions.  The
// first holds capabilities 0-31 (12 bytes), the second 0-63 (20 bytes).
#pragma once

#include <tovix/types.h>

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
