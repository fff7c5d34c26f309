// The user interface of /dev/agpgart (misc minor 175): the records its
// commands read and write and the command codes (group 'A').  Every layout
// here is part of the 32-bit user ABI.
#pragma once

#include <tovix/types.h>

struct agp_version_user {
    u16 major;
    u16 minor;
};

// The bridge as a program sees it: `bridge_id` holds the PCI vendor in the
// low 16 bits and the device in the high 16, `aper_size` is in MB, the
// page counts are pages.
struct agp_info {
    struct agp_version_user version;
    u32 bridge_id;
    u32 agp_mode;
    u32 aper_base;
    u32 aper_size;
    u32 pg_total;
    u32 pg_system;
    u32 pg_used;
};
static_assert(sizeof(struct agp_info) == 32);
static_assert(__builtin_offsetof(struct agp_info, bridge_id) == 4);
static_assert(__builtin_offsetof(struct agp_info, aper_base) == 12);
static_assert(__builtin_offsetof(struct agp_info, pg_used) == 28);

struct agp_setup {
    u32 agp_mode;
};
static_assert(sizeof(struct agp_setup) == 4);

// Protection bits of a segment.
constexpr int AGP_PROT_READ = 1;
constexpr int AGP_PROT_WRITE = 2;
constexpr int AGP_PROT_EXEC = 4;

struct agp_segment {
    s32 pg_start;
    u32 pg_count;
    s32 prot;
};
static_assert(sizeof(struct agp_segment) == 12);

// `seg_list` is a user address of `seg_count` segments.
struct agp_region {
    s32 pid;
    u32 seg_count;
    u32 seg_list;
};
static_assert(sizeof(struct agp_region) == 12);
static_assert(__builtin_offsetof(struct agp_region, seg_list) == 8);

struct agp_allocate {
    s32 key;
    u32 pg_count;
    u32 type;
    u32 physical;
};
static_assert(sizeof(struct agp_allocate) == 16);
static_assert(__builtin_offsetof(struct agp_allocate, physical) == 12);

struct agp_bind {
    s32 key;
    s32 pg_start;
};
static_assert(sizeof(struct agp_bind) == 8);

struct agp_unbind {
    s32 key;
    u32 priority; // ignored
};
static_assert(sizeof(struct agp_unbind) == 8);

constexpr unsigned int AGPIOC_INFO = 0x80044100;
constexpr unsigned int AGPIOC_ACQUIRE = 0x4101;
constexpr unsigned int AGPIOC_RELEASE = 0x4102;
constexpr unsigned int AGPIOC_SETUP = 0x40044103;
constexpr unsigned int AGPIOC_RESERVE = 0x40044104;
constexpr unsigned int AGPIOC_PROTECT = 0x40044105;
constexpr unsigned int AGPIOC_ALLOCATE = 0xC0044106;
constexpr unsigned int AGPIOC_DEALLOCATE = 0x40044107;
constexpr unsigned int AGPIOC_BIND = 0x40044108;
constexpr unsigned int AGPIOC_UNBIND = 0x40044109;

// Segments one reserve command may define: fewer than this.
constexpr u32 AGP_MAX_SEGMENTS = 16384;
