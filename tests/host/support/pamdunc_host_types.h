// The user-interface spellings of the fixed-width types, which the host
// build leaves to the C library; the driver tests include no C-library
// kernel headers, so they take them from here.
#pragma once
// Spelled as the C library spells them, so that either may come first.
typedef unsigned char __u8;
typedef unsigned short __u16;
typedef unsigned int __u32;
typedef unsigned long long __u64;
typedef signed char __s8;
typedef short __s16;
typedef int __s32;
typedef long long __s64;
