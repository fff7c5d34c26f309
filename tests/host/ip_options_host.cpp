// The options code as the host test program links it.  Some of the
// headers it reaches spell fixed widths the way the kernel build defines
// them; the host build leaves those to a C library that has none here.
using __u8 = unsigned char;
using __u16 = unsigned short;
using __u32 = unsigned int;
using __u64 = unsigned long long;
using __s16 = short;
using __s32 = int;

#include "../../net/ipv4/ip_options.cpp"
