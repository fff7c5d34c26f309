// Software population counts, and the bit-count routines the compiler calls.
#include <tovix/bitops.h>

extern "C" {

// Pairs, nibbles, bytes; then one multiply sums the bytes into the top one.
__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight32(unsigned int w)
{
    w -= (w >> 1) & 0x55555555u;
    w = (w & 0x33333333u) + ((w >> 2) & 0x33333333u);
    w = (w + (w >> 4)) & 0x0f0f0f0fu;
    return (w * 0x01010101u) >> 24;
}

__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight16(unsigned int w)
{
    w &= 0xffffu;
    w -= (w >> 1) & 0x5555u;
    w = (w & 0x3333u) + ((w >> 2) & 0x3333u);
    w = (w + (w >> 4)) & 0x0f0fu;
    return (w + (w >> 8)) & 0xffu;
}

__TOVIX_HWEIGHT_ABI unsigned int __sw_hweight8(unsigned int w)
{
    w &= 0xffu;
    w -= (w >> 1) & 0x55u;
    w = (w & 0x33u) + ((w >> 2) & 0x33u);
    return (w + (w >> 4)) & 0x0fu;
}

__TOVIX_HWEIGHT_ABI unsigned long __sw_hweight64(u64 w)
{
    return __sw_hweight32((u32)w) + __sw_hweight32((u32)(w >> 32));
}

// The instructions behind __builtin_ctz/__builtin_clz on a 32-bit value
// are inline on this target, so none of these calls itself.
int __ctzsi2(u32 val) { return __builtin_ctz(val); }

int __ctzdi2(u64 val)
{
    u32 low = (u32)val;
    return low ? __builtin_ctz(low) : 32 + __builtin_ctz((u32)(val >> 32));
}

int __clzsi2(u32 val) { return val ? __builtin_clz(val) : 32; }

int __clzdi2(u64 val)
{
    u32 high = (u32)(val >> 32);
    return high ? __builtin_clz(high) : 32 + __clzsi2((u32)val);
}

} // extern "C"
