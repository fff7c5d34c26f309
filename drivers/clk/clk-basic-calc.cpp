// The basic clock types' register arithmetic; see clk-basic-calc.h.  No
// 64-bit division appears here except through math64.h: the target
// divides at most 64 by 32 bits.
#include "clk-basic-calc.h"

#include <tovix/clk-provider.h>
#include <tovix/errno.h>
#include <tovix/gcd.h>
#include <tovix/math64.h>

namespace clk_calc {

namespace {

constexpr u32 INT32_MAX_DIV = 0x7FFFFFFFu;

u32 div_round_up(u32 n, u32 d)
{
    return n / d + (n % d ? 1 : 0);
}

// Half up, without the sum overflowing 32 bits.
u32 div_round_closest(u32 n, u32 d)
{
    u64 sum = (u64)n + d / 2;
    do_div(sum, d);
    return (u32)sum;
}

bool is_pow2(u32 v)
{
    return v && !(v & (v - 1));
}

// 0 when the next power of two does not fit.
u32 roundup_pow2(u32 v)
{
    if (v <= 1)
        return 1;
    if (v > 0x80000000u)
        return 0;
    return 1u << (32 - __builtin_clz(v - 1));
}

u32 rounddown_pow2(u32 v)
{
    return v ? 1u << (31 - __builtin_clz(v)) : 0;
}

u32 sat32(u64 v)
{
    return v > ULONG32_MAX ? ULONG32_MAX : (u32)v;
}

s64 abs64(s64 v)
{
    return v < 0 ? -v : v;
}

} // namespace

u32 div_mask(u8 width)
{
    return width >= 32 ? ULONG32_MAX : (1u << width) - 1;
}

u32 div_from_val(const div_field &f, u32 val)
{
    if (f.flags & CLK_DIVIDER_FIELD_IS_DIVISOR)
        return val;
    if (f.flags & CLK_DIVIDER_LOG2)
        return val < 32 ? 1u << val : 0;
    if (f.table) {
        for (const clk_div_table *t = f.table; t->div; t++)
            if (t->val == val)
                return t->div;
        return 0;
    }
    return val + 1;
}

u32 val_from_div(const div_field &f, u32 div)
{
    if (f.flags & CLK_DIVIDER_FIELD_IS_DIVISOR)
        return div;
    if (f.flags & CLK_DIVIDER_LOG2)
        return div ? (u32)__builtin_ctz(div) : 0;
    if (f.table) {
        for (const clk_div_table *t = f.table; t->div; t++)
            if (t->div == div)
                return t->val;
        return 0;
    }
    return div - 1;
}

u32 max_div(const div_field &f)
{
    u32 mask = div_mask(f.width);
    if (f.flags & CLK_DIVIDER_FIELD_IS_DIVISOR)
        return mask;
    if (f.flags & CLK_DIVIDER_LOG2)
        return mask < 32 ? 1u << mask : 0x80000000u;
    if (f.table) {
        u32 best = 0;
        for (const clk_div_table *t = f.table; t->div; t++)
            if (t->div > best)
                best = t->div;
        return best;
    }
    return mask == ULONG32_MAX ? mask : mask + 1;
}

bool div_is_valid(const div_field &f, u32 div)
{
    if (f.flags & CLK_DIVIDER_LOG2)
        return is_pow2(div);
    if (f.table) {
        for (const clk_div_table *t = f.table; t->div; t++)
            if (t->div == div)
                return true;
        return false;
    }
    return true;
}

u32 table_round_up(const clk_div_table *table, u32 div)
{
    u32 up = INT32_MAX_DIV;
    for (const clk_div_table *t = table; t->div; t++) {
        if (t->div == div)
            return div;
        if (t->div > div && t->div < up)
            up = t->div;
    }
    return up;
}

u32 table_round_down(const clk_div_table *table, u32 div)
{
    u32 down = 0, smallest = ULONG32_MAX;
    for (const clk_div_table *t = table; t->div; t++) {
        if (t->div == div)
            return div;
        if (t->div < div && t->div > down)
            down = t->div;
        if (t->div < smallest)
            smallest = t->div;
    }
    return down ? down : smallest;
}

u32 divider_recalc(const div_field &f, u32 val, u32 parent_rate, bool *zero_div)
{
    u32 div = div_from_val(f, val);
    *zero_div = false;
    if (!div) {
        *zero_div = true;
        return parent_rate;
    }
    return div_round_up(parent_rate, div);
}

namespace {

u32 nearest_div(const div_field &f, u32 parent_rate, u32 rate)
{
    u32 d = div_round_closest(parent_rate, rate);
    u32 up, down;
    if (f.flags & CLK_DIVIDER_LOG2) {
        up = roundup_pow2(d);
        if (!up)
            up = ULONG32_MAX;
        down = rounddown_pow2(d);
    } else if (f.table) {
        up = table_round_up(f.table, d);
        down = table_round_down(f.table, d);
    } else {
        return d;
    }
    // Distances to d in 64 bits: up may sit far above a small table.
    s64 dist_up = abs64((s64)up - (s64)d);
    s64 dist_down = abs64((s64)d - (s64)down);
    return dist_up <= dist_down ? up : down;
}

u32 next_div(const div_field &f, u32 i)
{
    if (i == ULONG32_MAX)
        return 0;
    if (f.flags & CLK_DIVIDER_LOG2)
        return roundup_pow2(i + 1);
    if (f.table)
        return table_round_up(f.table, i + 1);
    return i + 1;
}

} // namespace

u32 divider_bestdiv(const div_field &f, u32 rate, u32 *parent_rate, bool propagate,
                    parent_round_fn parent_round, void *ctx)
{
    if (!rate)
        rate = 1;
    u32 maxdiv = max_div(f);

    if (!propagate) {
        u32 d;
        if (f.flags & CLK_DIVIDER_NEAREST) {
            d = nearest_div(f, *parent_rate, rate);
        } else {
            d = div_round_up(*parent_rate, rate);
            if (f.flags & CLK_DIVIDER_LOG2) {
                d = roundup_pow2(d);
                if (!d)
                    d = ULONG32_MAX;
            }
            if (f.table)
                d = table_round_up(f.table, d);
        }
        if (!d)
            d = 1;
        if (d > maxdiv)
            d = maxdiv;
        return d;
    }

    u32 parent_in = *parent_rate;
    u32 bestdiv = 0, best = 0, best_parent = 0;
    if (maxdiv > ULONG32_MAX / rate)
        maxdiv = ULONG32_MAX / rate;
    for (u32 i = 1; i && i <= maxdiv; i = next_div(f, i)) {
        if (!div_is_valid(f, i))
            continue;
        if ((u64)rate * i == parent_in) {
            *parent_rate = parent_in;
            return i;
        }
        u32 p = parent_round(ctx, sat32((u64)rate * i + i - 1));
        u32 now = div_round_up(p, i);
        bool better;
        if (f.flags & CLK_DIVIDER_NEAREST)
            better = abs64((s64)rate - (s64)now) < abs64((s64)rate - (s64)best);
        else
            better = now <= rate && now > best;
        if (better) {
            bestdiv = i;
            best = now;
            best_parent = p;
        }
    }
    if (!bestdiv) {
        bestdiv = max_div(f);
        best_parent = parent_round(ctx, 1);
    }
    *parent_rate = best_parent;
    return bestdiv;
}

u32 divider_round(const div_field &f, u32 rate, u32 *parent_rate, bool propagate,
                  parent_round_fn parent_round, void *ctx)
{
    u32 div = divider_bestdiv(f, rate, parent_rate, propagate, parent_round, ctx);
    return div ? div_round_up(*parent_rate, div) : *parent_rate;
}

long divider_set_val(const div_field &f, u32 rate, u32 parent_rate)
{
    // An orphan plans a rate of 0 from a parent rate of 0; there is no
    // divisor for either.
    if (!rate || !parent_rate)
        return -EINVAL;
    u32 div = div_round_up(parent_rate, rate);
    if (!div_is_valid(f, div))
        return -EINVAL;
    u32 val = val_from_div(f, div);
    u32 mask = div_mask(f.width);
    return val > mask ? mask : val;
}

u32 field_write(u32 old, u8 shift, u32 mask, u32 val, bool hiword)
{
    if (hiword)
        return (mask << (shift + 16)) | (val << shift);
    return (old & ~(mask << shift)) | ((val & mask) << shift);
}

u32 frac_recalc(const frac_field &f, u32 reg, u32 parent_rate)
{
    u32 m = (reg & f.mmask) >> f.mshift;
    u32 n = (reg & f.nmask) >> f.nshift;
    if (!n)
        return 0;
    // 64 bits: a 100 MHz parent times an m of 15 bits passes 2^32.
    u64 r = (u64)parent_rate * m;
    do_div(r, n);
    return sat32(r);
}

u32 frac_round(const frac_field &f, u32 rate, u32 parent_rate)
{
    if (!rate || rate >= parent_rate)
        return parent_rate;
    u64 maxn = (u64)(f.nmask >> f.nshift) + 1;
    u64 g = gcd(parent_rate, rate);
    u64 r = rate;
    while (parent_rate / g > maxn) {
        g <<= 1;
        r <<= 1;
    }
    return sat32(r);
}

long long frac_set(const frac_field &f, u32 old, u32 rate, u32 parent_rate)
{
    if (!rate || !parent_rate)
        return -EINVAL;
    u32 g = gcd(parent_rate, rate);
    u32 m = rate / g, n = parent_rate / g;
    if (m > (f.mmask >> f.mshift) || n > (f.nmask >> f.nshift))
        return -EINVAL;
    return (old & ~(f.mmask | f.nmask)) | (m << f.mshift) | (n << f.nshift);
}

u32 factor_recalc(u32 parent_rate, u32 mult, u32 div)
{
    if (!div)
        return 0;
    u64 r = (u64)parent_rate * mult;
    do_div(r, div);
    return (u32)r;
}

int mux_index_from_field(u32 field, u8 flags, const u32 *table, u8 num_parents)
{
    if (table) {
        for (u8 i = 0; i < num_parents; i++)
            if (table[i] == field)
                return i;
        return -EINVAL;
    }
    if ((flags & CLK_MUX_ONE_HOT) && field)
        field = (u32)__builtin_ctz(field);
    if ((flags & CLK_MUX_FROM_ONE) && field)
        field--;
    if (field >= num_parents)
        return -EINVAL;
    return (int)field;
}

u32 mux_field_from_index(u8 index, u8 flags, const u32 *table)
{
    if (table)
        return table[index];
    u32 field = (flags & CLK_MUX_ONE_HOT) ? 1u << index : index;
    if (flags & CLK_MUX_FROM_ONE)
        field++;
    return field;
}

} // namespace clk_calc
