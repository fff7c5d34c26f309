// Fixed-width and kernel-wide scalar types.  Widths that the system fixes
// are spelled with fixed-width types so the host build keeps them.
#pragma once

#include <tovix/compiler.h>

using u8 = uint8_t;
using u16 = uint16_t;
using u32 = uint32_t;
using u64 = uint64_t;
using s8 = int8_t;
using s16 = int16_t;
using s32 = int32_t;
using s64 = int64_t;

#ifndef TOVIX_HOST
// The host C library has its own spellings of these; the widths agree.
using __u8 = u8;
using __u16 = u16;
using __u32 = u32;
using __u64 = u64;
using __s8 = s8;
using __s16 = s16;
using __s32 = s32;
using __s64 = s64;
#endif

using size_t = std::size_t;
using ssize_t = std::ptrdiff_t;
using uintptr_t = std::uintptr_t;

// PAE: physical addresses are 64 bits wide even on the 32-bit target.
using phys_addr_t = u64;
using resource_size_t = phys_addr_t;
using dma_addr_t = u64;
using loff_t = long long;
using gfp_t = unsigned int;
using pgoff_t = unsigned long;
// File type and permission bits.
using umode_t = unsigned short;
using ktime_t = s64;

// File modes, device numbers (major in bits 20-31, minor in 0-19) and
// process ids.  The host build spells device numbers as the host C
// library does, so that both declarations name one type.
using umode_t = unsigned short;
#ifndef TOVIX_HOST
using dev_t = u32;
#else
using dev_t = unsigned long;
#endif
using pid_t = int;
// Inode numbers and 32-bit file offsets as the system calls pass them
// (the host C library spells both the same way); 512-byte sectors.
using ino_t = unsigned long;
using off_t = long;
using sector_t = u64;
