// The register arithmetic of the basic clock types, apart from any
// register, lock or clock record, so that the host tests run exactly the
// code the kernel runs.  Rates are 32-bit here on every build: the target's
// unsigned long is 32 bits wide and the host must see the same overflows.
// Nothing in this file allocates, sleeps or prints; callers print what the
// results tell them to.
#pragma once

#include <tovix/types.h>

struct clk_div_table;

namespace clk_calc {

// The shape of a divider field.
struct div_field {
    u8 width;
    u8 flags; // CLK_DIVIDER_*
    const struct clk_div_table *table;
};

constexpr u32 ULONG32_MAX = 0xFFFFFFFFu;

u32 div_mask(u8 width);
u32 div_from_val(const div_field &f, u32 val);
u32 val_from_div(const div_field &f, u32 div);
u32 max_div(const div_field &f);
bool div_is_valid(const div_field &f, u32 div);
u32 table_round_up(const struct clk_div_table *t, u32 div);
u32 table_round_down(const struct clk_div_table *t, u32 div);

// The rate a field value gives.  A divisor of 0 reports the parent rate
// and sets *zero_div (the caller warns unless zero is allowed).
u32 divider_recalc(const div_field &f, u32 val, u32 parent_rate, bool *zero_div);

// Asks the parent what it can do for a rate (the core's __clk_round_rate).
using parent_round_fn = u32 (*)(void *ctx, u32 rate);

// The divisor round_rate settles on; with propagate, *parent_rate is the
// parent rate that goes with it.
u32 divider_bestdiv(const div_field &f, u32 rate, u32 *parent_rate, bool propagate,
                    parent_round_fn parent_round, void *ctx);
u32 divider_round(const div_field &f, u32 rate, u32 *parent_rate, bool propagate,
                  parent_round_fn parent_round, void *ctx);

// The field value set_rate writes, or -EINVAL (nothing is to be written):
// an orphan's parent rate of 0, a rate of 0 and an invalid divisor.
long divider_set_val(const div_field &f, u32 rate, u32 parent_rate);

// The register word that puts val into the field at shift: the old word
// with the field replaced, or (high-word mask) the mask shifted up by 16
// and the value, whatever the register held.
u32 field_write(u32 old, u8 shift, u32 mask, u32 val, bool hiword);

// Fractional m/n divider: masks in place.
struct frac_field {
    u8 mshift;
    u32 mmask;
    u8 nshift;
    u32 nmask;
};
// parent * m / n, the product in 32 bits; an n of 0 gives no output (0).
u32 frac_recalc(const frac_field &f, u32 reg, u32 parent_rate);
u32 frac_round(const frac_field &f, u32 rate, u32 parent_rate);
// The register word with m and n for rate, or -EINVAL when nothing may be
// written: a rate or parent rate of 0, or an m or n past its field.
long long frac_set(const frac_field &f, u32 old, u32 rate, u32 parent_rate);

// Fixed factor: parent * mult / div with the product in 64 bits.
u32 factor_recalc(u32 parent_rate, u32 mult, u32 div);

// Multiplexer field <-> parent index; -EINVAL when the field names no parent.
int mux_index_from_field(u32 field, u8 flags, const u32 *table, u8 num_parents);
u32 mux_field_from_index(u8 index, u8 flags, const u32 *table);

} // namespace clk_calc
