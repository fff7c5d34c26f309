// The memory-type range registers as user space sees them through /proc/mtrr:
// the ioctl records, the commands and the type numbers.
#pragma once

#include <tovix/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_NUM_TYPES 7

// Add, set, delete and kill take a range; base and size in bytes or pages.
struct mtrr_sentry {
    u32 base;
    u32 size;
    u32 type;
};
static_assert(sizeof(struct mtrr_sentry) == 12);

// A get names the register and receives its range and type.
struct mtrr_gentry {
    u32 regnum;
    u32 base;
    u32 size;
    u32 type;
};
static_assert(sizeof(struct mtrr_gentry) == 16);
static_assert(__builtin_offsetof(struct mtrr_gentry, type) == 12);

#define MTRRIOC_ADD_ENTRY 0x400C4D00u
#define MTRRIOC_SET_ENTRY 0x400C4D01u
#define MTRRIOC_DEL_ENTRY 0x400C4D02u
#define MTRRIOC_GET_ENTRY 0xC0104D03u
#define MTRRIOC_KILL_ENTRY 0x400C4D04u
#define MTRRIOC_ADD_PAGE_ENTRY 0x400C4D05u
#define MTRRIOC_SET_PAGE_ENTRY 0x400C4D06u
#define MTRRIOC_DEL_PAGE_ENTRY 0x400C4D07u
#define MTRRIOC_GET_PAGE_ENTRY 0xC0104D08u
#define MTRRIOC_KILL_PAGE_ENTRY 0x400C4D09u
