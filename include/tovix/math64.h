// 64-bit division for a processor that divides at most 64 by 32 bits.
//
// All of these are written out in 32-bit steps rather than left to the
// compiler's library calls, and give the same results on any host.
#pragma once

#include <type_traits>

#include <tovix/types.h>

extern "C" {
// *n /= base in place; returns the remainder.
u32 __div64_32(u64 *n, u32 base);
// Truncates towards zero; the remainder takes the dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
// Truncates towards zero; the most negative value divided by -1 wraps.
s64 div64_s64(s64 dividend, s64 divisor);
// Repeated subtraction: only for quotients known to be small (a few
// seconds' worth of nanoseconds being normalised).
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
}

// Divides the unsigned 64-bit lvalue n by base in place and returns the
// remainder.
template <typename T>
static inline u32 do_div(T &n, u32 base)
{
    static_assert(sizeof(T) == 8 && std::is_unsigned_v<T>, "do_div needs an unsigned 64-bit lvalue");
    if ((n >> 32) == 0) {
        u32 lo = u32(n);
        n = lo / base;
        return lo % base;
    }
    u64 q = n;
    u32 rem = __div64_32(&q, base);
    n = q;
    return rem;
}
