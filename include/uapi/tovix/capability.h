// The capget and capset records.  A header names the format version and
// the process; the data is one record per 32-bit word of the three sets,
// word 0 first.  The first version knows only capabilities 0 to 31.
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
