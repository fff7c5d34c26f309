// Extent maps: a file's logical byte ranges and where they lie on the
// device, as the extent-map ioctl reports them; and the preallocation
// request of the space-reservation ioctls.
#pragma once


struct fiemap_extent {
    unsigned long long fe_logical;  // first logical byte of the extent
    unsigned long long fe_physical; // its first byte on the device
    unsigned long long fe_length;
    unsigned long long fe_reserved64[2];
    unsigned int fe_flags; // FIEMAP_EXTENT_*
    unsigned int fe_reserved[3];
};

struct fiemap {
    unsigned long long fm_start;          // first logical byte to map
    unsigned long long fm_length;         // bytes to map
    unsigned int fm_flags;          // FIEMAP_FLAG_* in; on refusal the unsupported ones
    unsigned int fm_mapped_extents; // extents written (or counted)
    unsigned int fm_extent_count;   // room in fm_extents; 0 counts only
    unsigned int fm_reserved;
    struct fiemap_extent fm_extents[];
};

// Request flags.
#define FIEMAP_FLAG_SYNC 0x00000001u  // write back the page cache first
#define FIEMAP_FLAG_XATTR 0x00000002u // the extended-attribute tree

// Extent flags.
#define FIEMAP_EXTENT_LAST 0x00000001u
#define FIEMAP_EXTENT_UNKNOWN 0x00000002u
#define FIEMAP_EXTENT_DELALLOC 0x00000004u
#define FIEMAP_EXTENT_ENCODED 0x00000008u
#define FIEMAP_EXTENT_DATA_ENCRYPTED 0x00000080u
#define FIEMAP_EXTENT_NOT_ALIGNED 0x00000100u
#define FIEMAP_EXTENT_DATA_INLINE 0x00000200u
#define FIEMAP_EXTENT_DATA_TAIL 0x00000400u
#define FIEMAP_EXTENT_UNWRITTEN 0x00000800u
#define FIEMAP_EXTENT_MERGED 0x00001000u

// The space-reservation request; only l_whence, l_start and l_len are used.
// i386 aligns its 64-bit members at 4 bytes: 44 bytes in all.
struct space_resv {
    short l_type;
    short l_whence;
    long long l_start;
    long long l_len;
    int l_sysid;
    unsigned int l_pid;
    int l_pad[4];
};

#if defined(__cplusplus) && !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct fiemap_extent) == 56);
static_assert(__builtin_offsetof(struct fiemap_extent, fe_flags) == 40);
static_assert(sizeof(struct fiemap) == 32);
static_assert(sizeof(struct space_resv) == 44);
static_assert(__builtin_offsetof(struct space_resv, l_start) == 4);
static_assert(__builtin_offsetof(struct space_resv, l_len) == 12);
static_assert(__builtin_offsetof(struct space_resv, l_sysid) == 20);
static_assert(__builtin_offsetof(struct space_resv, l_pad) == 28);
#endif
