// Integer arithmetic the 32-bit processor lacks: 64-bit division in its
// several flavours, reciprocal division, square root, gcd/lcm and BCD.
//
// The 64-bit divisions are built from 32-bit divisions, shifts, adds and
// multiplications only; nothing here may fall back on the compiler's
// 64-bit division helpers.
#include <tovix/bcd.h>
#include <tovix/gcd.h>
#include <tovix/int_sqrt.h>
#include <tovix/lcm.h>
#include <tovix/math64.h>
#include <tovix/reciprocal_div.h>

namespace {

// Position of the highest set bit, counting from 1; 0 for 0.
inline unsigned fls32(u32 x) { return x ? 32 - unsigned(__builtin_clz(x)) : 0; }

// 64-by-32 division with a 32-bit remainder.
inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
    *remainder = do_div(dividend, divisor);
    return dividend;
}

} // namespace

u32 __div64_32(u64 *n, u32 base)
{
    u64 rem = *n;
    u64 b = base;
    u64 res = 0, d = 1;
    u32 high = u32(rem >> 32);

    // The high word by a 32-bit division; what is left is below base * 2^32.
    if (high >= base) {
        high /= base;
        res = u64(high) << 32;
        rem -= u64(high * base) << 32;
    }
    // Shift the divisor up to the remainder, then subtract back down.
    while (s64(b) > 0 && b < rem) {
        b += b;
        d += d;
    }
    do {
        if (rem >= b) {
            rem -= b;
            res += d;
        }
        b >>= 1;
        d >>= 1;
    } while (d);

    *n = res;
    return u32(rem);
}

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
    u64 q = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
    u32 d = divisor < 0 ? 0u - u32(divisor) : u32(divisor);
    u32 r = do_div(q, d);
    *remainder = dividend < 0 ? -s32(r) : s32(r);
    return (dividend < 0) != (divisor < 0) ? s64(0 - q) : s64(q);
}

u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
    u32 high = u32(divisor >> 32);
    if (high == 0) {
        u32 r32;
        u64 quot = div_u64_rem(dividend, u32(divisor), &r32);
        *remainder = r32;
        return quot;
    }

    // Shift both so that the divisor keeps exactly 32 significant bits.
    // The estimate is then the true quotient or one more (the error stays
    // below 1 only while the shifted divisor is at least 2^31; shifting one
    // bit further lets it reach 3), so one less than it is never too big
    // and a single correction finishes the job.
    unsigned n = fls32(high);
    u64 quot = dividend >> n;
    do_div(quot, u32(divisor >> n));
    if (quot != 0)
        quot--;
    u64 rem = dividend - quot * divisor;
    if (rem >= divisor) {
        quot++;
        rem -= divisor;
    }
    *remainder = rem;
    return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
    u64 rem;
    return div64_u64_rem(dividend, divisor, &rem);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
    u64 a = dividend < 0 ? 0 - u64(dividend) : u64(dividend);
    u64 b = divisor < 0 ? 0 - u64(divisor) : u64(divisor);
    u64 q = div64_u64(a, b);
    return (dividend < 0) != (divisor < 0) ? s64(0 - q) : s64(q);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
    u32 quot = 0;
    while (dividend >= divisor) {
        // Keeps the compiler from turning the loop back into a division.
        asm("" : "+rm"(dividend));
        dividend -= divisor;
        quot++;
    }
    *remainder = dividend;
    return quot;
}

struct reciprocal_value reciprocal_value(u32 d)
{
    struct reciprocal_value R;
    unsigned l = fls32(d - 1);
    // 2^32 * (2^l - d) < 2^63 because 2^l - d < d <= 2^32.
    u64 m = (u64(1) << 32) * ((u64(1) << l) - d);
    do_div(m, d);
    ++m;
    R.m = u32(m);
    R.sh1 = u8(l < 1 ? l : 1);
    R.sh2 = u8(l > 1 ? l - 1 : 0);
    return R;
}

u32 int_sqrt(u32 x)
{
    if (x <= 1)
        return x;
    u32 root = 0;
    // Settle one bit of the root per step, from 2^15 down.
    for (u32 bit = u32(1) << 30; bit; bit >>= 2) {
        u32 trial = root + bit;
        root >>= 1;
        if (x >= trial) {
            x -= trial;
            root += bit;
        }
    }
    return root;
}

u32 gcd(u32 a, u32 b)
{
    if (a < b) {
        u32 t = a;
        a = b;
        b = t;
    }
    while (b) {
        u32 r = a % b;
        a = b;
        b = r;
    }
    return a;
}

u32 lcm(u32 a, u32 b)
{
    if (a && b)
        // Dividing first keeps every lcm that fits in 32 bits exact.
        return (a / gcd(a, b)) * b;
    return a ? a : b;
}

unsigned _bcd2bin(u8 val) { return (val & 0x0f) + (val >> 4) * 10; }

u8 _bin2bcd(unsigned val) { return u8(((val / 10) << 4) + val % 10); }
