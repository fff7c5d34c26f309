// Stand-in until the firmware interface's own header arrives: only the base
// types and status values the variable store library needs.  The owner's
// header replaces this file whole.
#pragma once

#include <tovix/types.h>

extern "C" {

using efi_status_t = unsigned long;
using efi_char16_t = u16;

// A GUID as the firmware stores it: the first three fields little-endian.
struct efi_guid_t {
    u8 b[16];
};
static_assert(sizeof(efi_guid_t) == 16);

#define EFI_GUID(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7)                                           \
    (efi_guid_t{{(u8)((a) & 0xff), (u8)(((a) >> 8) & 0xff), (u8)(((a) >> 16) & 0xff),               \
                 (u8)(((a) >> 24) & 0xff), (u8)((b) & 0xff), (u8)(((b) >> 8) & 0xff),                 \
                 (u8)((c) & 0xff), (u8)(((c) >> 8) & 0xff), (d0), (d1), (d2), (d3), (d4), (d5), (d6), \
                 (d7)}})

// Status values in their 32-bit form: errors carry the top bit.
#define EFI_SUCCESS 0UL
#define EFI_INVALID_PARAMETER 0x80000002UL
#define EFI_UNSUPPORTED 0x80000003UL
#define EFI_BUFFER_TOO_SMALL 0x80000005UL
#define EFI_DEVICE_ERROR 0x80000007UL
#define EFI_WRITE_PROTECTED 0x80000008UL
#define EFI_OUT_OF_RESOURCES 0x80000009UL
#define EFI_NOT_FOUND 0x8000000EUL
#define EFI_SECURITY_VIOLATION 0x8000001AUL

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004

using efi_get_variable_t = efi_status_t(efi_char16_t *name, efi_guid_t *vendor, u32 *attr,
                                        unsigned long *data_size, void *data);
using efi_get_next_variable_t = efi_status_t(unsigned long *name_size, efi_char16_t *name, efi_guid_t *vendor);
using efi_set_variable_t = efi_status_t(efi_char16_t *name, efi_guid_t *vendor, u32 attr,
                                        unsigned long data_size, void *data);
using efi_query_variable_store_t = efi_status_t(u32 attributes, unsigned long size);

} // extern "C"
