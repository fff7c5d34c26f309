// The user-ABI scalar spellings the kernel's own types header leaves to
// the host C library.  The sources under test include only kernel headers,
// so they get them here, spelled as the host's own declarations spell
// them (a redeclaration of the same type, harmless when both are seen).
#pragma once

typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef short __s16;
typedef unsigned int __u32;
typedef int __s32;
typedef unsigned long long __u64;
typedef long long __s64;
