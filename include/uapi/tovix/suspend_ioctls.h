// The snapshot device's requests ("/dev/snapshot", misc minor 231): a
// program that runs hibernation itself freezes the system, has the kernel
// make the image, reads it out and stores it; at the next boot a program
// writes it back and asks the kernel to jump into it.
#pragma once

#include <tovix/types.h>

// The argument of SNAP_SET_SWAP_AREA, 12 bytes, packed: the page number of
// the swap area's header on the device, and the device in the user
// encoding (major in bits 8-19, minor in bits 0-7 and 20-31).
struct resume_swap_area {
    u64 offset;
    u32 dev;
} __attribute__((packed));
static_assert(sizeof(struct resume_swap_area) == 12);

constexpr unsigned int SNAPSHOT_IOC_MAGIC = '3';
constexpr unsigned int SNAPSHOT_IOC_MAXNR = 20;

constexpr unsigned int SNAP_FREEZE = 0x3301;
constexpr unsigned int SNAP_UNFREEZE = 0x3302;
constexpr unsigned int SNAP_ATOMIC_RESTORE = 0x3304;
constexpr unsigned int SNAP_FREE = 0x3305;
constexpr unsigned int SNAP_FREE_SWAP_PAGES = 0x3309;
constexpr unsigned int SNAP_S2RAM = 0x330B;
constexpr unsigned int SNAP_SET_SWAP_AREA = 0x400C330D;
constexpr unsigned int SNAP_GET_IMAGE_SIZE = 0x8008330E;
constexpr unsigned int SNAP_PLATFORM_SUPPORT = 0x330F;
constexpr unsigned int SNAP_POWER_OFF = 0x3310;
constexpr unsigned int SNAP_CREATE_IMAGE = 0x40043311;
constexpr unsigned int SNAP_PREF_IMAGE_SIZE = 0x3312;
constexpr unsigned int SNAP_AVAIL_SWAP_SIZE = 0x80083313;
constexpr unsigned int SNAP_ALLOC_SWAP_PAGE = 0x80083314;
