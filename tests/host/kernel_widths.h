// The kernel's own spellings of the fixed widths, which some headers use;
// the host build leaves them to the C library, which has none here.  A
// host test includes this before the kernel sources it compiles in.
#pragma once

using __u8 = unsigned char;
using __u16 = unsigned short;
using __u32 = unsigned int;
using __u64 = unsigned long long;
using __s16 = short;
using __s32 = int;
