// The basic clock types' register arithmetic: divider fields to rates and
// back (plain, divisor-valued, power-of-two, table), the rounding with and
// without the parent's help, high-word-mask writes, the fractional m/n
// divider, the fixed factor and the multiplexer's field; and the LPSS
// latency-tolerance encoding.  An orphan asked for a rate (parent rate 0)
// must get -EINVAL, never a division by zero.
#include <gtest/gtest.h>

#include <tovix/acpi_lpss.h>
#include <tovix/clk-provider.h>
#include <tovix/errno.h>

#include "../../../drivers/clk/clk-basic-calc.h"

namespace {

using namespace clk_calc;

const clk_div_table kTable[] = {{0, 1}, {1, 3}, {2, 5}, {3, 8}, {0, 0}};

TEST(ClkDivider, FieldValueGivesRate)
{
    const struct {
        const char *what;
        div_field f;
        u32 val, parent, rate;
        bool zero;
    } cases[] = {
        {"plain field 3 divides by 4", {2, 0, nullptr}, 3, 100, 25, false},
        {"plain rounds the rate up", {2, 0, nullptr}, 2, 100, 34, false},
        {"divisor-valued field 0", {3, CLK_DIVIDER_FIELD_IS_DIVISOR, nullptr}, 0, 100, 100, true},
        {"divisor-valued field 5", {3, CLK_DIVIDER_FIELD_IS_DIVISOR, nullptr}, 5, 100, 20, false},
        {"power of two, field 3", {2, CLK_DIVIDER_LOG2, nullptr}, 3, 100, 13, false},
        {"table hit", {2, 0, kTable}, 2, 100, 20, false},
        {"table value not listed", {3, 0, kTable}, 6, 100, 100, true},
        {"rate near 2^32 does not overflow", {2, 0, nullptr}, 1, 0xFFFFFFFFu, 0x80000000u, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bool zero = !c.zero;
        EXPECT_EQ(divider_recalc(c.f, c.val, c.parent, &zero), c.rate);
        EXPECT_EQ(zero, c.zero);
    }
}

TEST(ClkDivider, DivisorLimitsAndValidity)
{
    EXPECT_EQ(max_div({2, 0, nullptr}), 4u);
    EXPECT_EQ(max_div({3, CLK_DIVIDER_FIELD_IS_DIVISOR, nullptr}), 7u);
    EXPECT_EQ(max_div({2, CLK_DIVIDER_LOG2, nullptr}), 8u);
    EXPECT_EQ(max_div({2, 0, kTable}), 8u);
    EXPECT_TRUE(div_is_valid({2, CLK_DIVIDER_LOG2, nullptr}, 4));
    EXPECT_FALSE(div_is_valid({2, CLK_DIVIDER_LOG2, nullptr}, 3));
    EXPECT_FALSE(div_is_valid({2, CLK_DIVIDER_LOG2, nullptr}, 0));
    EXPECT_TRUE(div_is_valid({2, 0, kTable}, 5));
    EXPECT_FALSE(div_is_valid({2, 0, kTable}, 4));
    // Round-up past the table's end answers the largest signed 32-bit
    // value; round-down below its start answers its smallest divisor.
    const clk_div_table sparse[] = {{0, 2}, {1, 6}, {2, 4}, {0, 0}};
    EXPECT_EQ(table_round_up(sparse, 5), 6u);
    EXPECT_EQ(table_round_up(sparse, 4), 4u);
    EXPECT_EQ(table_round_up(sparse, 7), 0x7FFFFFFFu);
    EXPECT_EQ(table_round_down(sparse, 5), 4u);
    EXPECT_EQ(table_round_down(sparse, 1), 2u);
}

u32 no_parent_round(void *, u32 rate)
{
    ADD_FAILURE() << "the parent was asked without propagation";
    return rate;
}

TEST(ClkDivider, RoundingWithoutThePropagationFlag)
{
    const struct {
        const char *what;
        div_field f;
        u32 parent, req, rate;
    } cases[] = {
        {"plain, nearest: d = 3", {2, CLK_DIVIDER_NEAREST, nullptr}, 100, 30, 34},
        {"plain, up: d = 4", {2, 0, nullptr}, 100, 30, 25},
        {"power of two, up", {2, CLK_DIVIDER_LOG2, nullptr}, 100, 30, 25},
        // d = 3: 4 and 2 are both one away, the upper one wins the tie.
        {"power of two, nearest tie takes the upper",
         {2, CLK_DIVIDER_LOG2 | CLK_DIVIDER_NEAREST, nullptr},
         100,
         30,
         25},
        // d = 5: 4 is one away, 8 three.
        {"power of two, nearest below", {3, CLK_DIVIDER_LOG2 | CLK_DIVIDER_NEAREST, nullptr}, 100, 19, 25},
        {"table, up: 4 becomes 5", {2, 0, kTable}, 100, 30, 20},
        {"table, nearest: 3 is in it", {2, CLK_DIVIDER_NEAREST, kTable}, 100, 30, 34},
        {"table, nearest between 5 and 8", {2, CLK_DIVIDER_NEAREST, kTable}, 100, 14, 13},
        {"request 0 counts as 1, limited to the maximum", {2, 0, nullptr}, 100, 0, 25},
        {"request above the parent: divisor 1", {2, 0, nullptr}, 100, 500, 100},
        {"past the table: its largest divisor", {2, 0, kTable}, 100, 1, 13},
        {"an orphan rounds to 0", {2, 0, nullptr}, 0, 30, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        u32 parent = c.parent;
        EXPECT_EQ(divider_round(c.f, c.req, &parent, false, no_parent_round, nullptr), c.rate);
        EXPECT_EQ(parent, c.parent);
    }
}

// A parent that gives any multiple of 10 up to the request, and nothing
// below its floor.
struct steps_parent {
    u32 floor;
    int asked = 0;
};
u32 steps_round(void *ctx, u32 rate)
{
    auto *p = static_cast<steps_parent *>(ctx);
    p->asked++;
    u32 r = rate / 10 * 10;
    return r < p->floor ? p->floor : r;
}

TEST(ClkDivider, RoundingThroughTheParent)
{
    const struct {
        const char *what;
        div_field f;
        u32 parent_in, req, floor;
        u32 div, parent_out, rate;
    } cases[] = {
        // i = 4 makes 132 asked, 130 given, 33 out: the best not above 33.
        {"best not above the request", {3, 0, nullptr}, 50, 33, 0, 4, 130, 33},
        // i = 2 would do with a parent of 50, but 25 x 4 is the parent
        // as it stands: no change above.
        {"the current parent rate wins at once", {3, 0, nullptr}, 100, 25, 0, 4, 100, 25},
        // Nothing at or below 5: the maximum divisor, the parent's lowest.
        {"no winner takes the maximum", {1, 0, nullptr}, 300, 5, 100, 2, 100, 50},
        // A parent of at least 100 over the table 1, 3, 5, 8: not above
        // 33 is 32 (i = 5 of 160); nearest is 34 (i = 3 of 100), found
        // first and not beaten by 32, which is as far.
        {"table, not above the request", {2, 0, kTable}, 300, 33, 100, 5, 160, 32},
        {"table, nearest takes the first closest",
         {2, CLK_DIVIDER_NEAREST, kTable},
         300,
         33,
         100,
         3,
         100,
         34},
        // Without the floor, i = 4 meets 33 exactly (130 / 4 up).
        {"nearest, an exact hit", {3, CLK_DIVIDER_NEAREST, nullptr}, 50, 33, 0, 4, 130, 33},
        {"power of two skips 3", {3, CLK_DIVIDER_LOG2, nullptr}, 50, 33, 0, 4, 130, 33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        steps_parent p{c.floor};
        u32 parent = c.parent_in;
        EXPECT_EQ(divider_bestdiv(c.f, c.req, &parent, true, steps_round, &p), c.div);
        EXPECT_EQ(parent, c.parent_out);
        parent = c.parent_in;
        EXPECT_EQ(divider_round(c.f, c.req, &parent, true, steps_round, &p), c.rate);
    }
}

TEST(ClkDivider, RoundingThroughTheParentStopsBeforeOverflow)
{
    // 3e9 x 2 passes 32 bits: only divisor 1 may be tried.
    steps_parent p{0};
    u32 parent = 0;
    EXPECT_EQ(divider_bestdiv({4, 0, nullptr}, 3000000000u, &parent, true, steps_round, &p), 1u);
    EXPECT_EQ(p.asked, 1);
    EXPECT_EQ(parent, 3000000000u);
}

TEST(ClkDivider, SetRateFieldValues)
{
    const struct {
        const char *what;
        div_field f;
        u32 rate, parent;
        long val;
    } cases[] = {
        {"plain 25 of 100", {2, 0, nullptr}, 25, 100, 3},
        {"plain rounds the divisor up", {2, 0, nullptr}, 30, 100, 3},
        {"plain beyond the field is limited", {2, 0, nullptr}, 10, 100, 3},
        {"divisor-valued", {3, CLK_DIVIDER_FIELD_IS_DIVISOR, nullptr}, 25, 100, 4},
        {"power of two", {2, CLK_DIVIDER_LOG2, nullptr}, 25, 100, 2},
        {"power of two, divisor 3 is invalid", {2, CLK_DIVIDER_LOG2, nullptr}, 40, 100, -EINVAL},
        {"table", {2, 0, kTable}, 20, 100, 2},
        {"table, divisor 4 is not listed", {2, 0, kTable}, 25, 100, -EINVAL},
        // An orphan: the core plans 0 from a parent rate of 0.
        {"orphan asked for 0", {2, 0, nullptr}, 0, 0, -EINVAL},
        {"parent rate 0", {2, 0, nullptr}, 1000, 0, -EINVAL},
        {"rate 0", {2, 0, nullptr}, 0, 100, -EINVAL},
        {"table orphan", {2, 0, kTable}, 0, 0, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(divider_set_val(c.f, c.rate, c.parent), c.val);
    }
}

TEST(ClkRegister, FieldWrites)
{
    // A high-word-mask write ignores the old word and carries the mask.
    EXPECT_EQ(field_write(0xFFFFFFFFu, 4, 3, 2, true), 0x00300020u);
    EXPECT_EQ(field_write(0x00000000u, 0, 0xFFFF, 0x1234, true), 0xFFFF1234u);
    // Read-modify-write keeps every other bit.
    EXPECT_EQ(field_write(0xFFFFFFFFu, 4, 3, 2, false), 0xFFFFFFEFu);
    EXPECT_EQ(field_write(0x12345678u, 8, 0xFF, 0xAB, false), 0x1234AB78u);
}

// The LPSS clock register: M in bits 1-15, N in bits 16-30.
constexpr frac_field kLpss = {1, 0x7FFFu << 1, 16, 0x7FFFu << 16};

TEST(ClkFractionalDivider, Recalc)
{
    const struct {
        const char *what;
        u32 reg, parent, rate;
    } cases[] = {
        {"the LPSS default M 1 N 1", 0x10002, 100000000, 100000000},
        {"gate and update bits ignored", 0x80010003u, 100000000, 100000000},
        // 100 MHz x 9216 passes 2^32: the product is taken in 64 bits.
        {"UART rate", (15625u << 16) | (9216u << 1), 100000000, 58982400},
        {"n of 0 gives no output", 9216u << 1, 100000000, 0},
        {"orphan", 0x10002, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frac_recalc(kLpss, c.reg, c.parent), c.rate);
    }
}

TEST(ClkFractionalDivider, RoundAndSet)
{
    const struct {
        const char *what;
        u32 req, parent, rounded;
    } rounds[] = {
        {"0 gives the parent", 0, 100000000, 100000000},
        {"at or above the parent gives it", 200000000, 100000000, 100000000},
        {"n fits as it is", 58982400, 100000000, 58982400},
        // n = 1e8 does not fit 15 bits: doubled 12 times, to n = 24414.
        {"doubled until n fits", 3, 100000000, 12288},
        {"orphan", 1000, 0, 0},
    };
    for (const auto &c : rounds) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frac_round(kLpss, c.req, c.parent), c.rounded);
    }

    const struct {
        const char *what;
        u32 old, rate, parent;
        long long reg;
    } sets[] = {
        {"keeps the other bits", 0x80000001u, 58982400, 100000000,
         0x80000001u | (15625u << 16) | (9216u << 1)},
        {"m/n reduced by their gcd", 0x10002, 50000000, 100000000, (2u << 16) | (1u << 1)},
        // A rate the rounding never offered: n = 1e8 / gcd does not fit.
        {"n past its field", 0x10002, 12289, 100000000, -EINVAL},
        // What rounding offers for 3 Hz does not fit n either: refused
        // rather than written truncated.
        {"the rounding of 3 Hz", 0x10002, 12288, 100000000, -EINVAL},
        {"orphan asked for 0", 0x10002, 0, 0, -EINVAL},
        {"parent rate 0", 0x10002, 1000, 0, -EINVAL},
        {"rate 0", 0x10002, 0, 100000000, -EINVAL},
    };
    for (const auto &c : sets) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(frac_set(kLpss, c.old, c.rate, c.parent), c.reg);
    }
    // What rounding offers, setting takes.
    for (u32 req : {1843200u, 50000000u, 58982400u, 200000000u}) {
        SCOPED_TRACE(req);
        u32 r = frac_round(kLpss, req, 100000000);
        long long reg = frac_set(kLpss, 0x10002, r, 100000000);
        ASSERT_GE(reg, 0);
        EXPECT_EQ(frac_recalc(kLpss, (u32)reg, 100000000), r);
    }
}

TEST(ClkFixedFactor, Recalc)
{
    EXPECT_EQ(factor_recalc(48000000, 1, 2), 24000000u);
    // The product passes 32 bits.
    EXPECT_EQ(factor_recalc(4000000000u, 3, 4), 3000000000u);
    EXPECT_EQ(factor_recalc(100, 3, 0), 0u);
}

TEST(ClkMux, FieldAndIndex)
{
    u32 table[] = {5, 9, 2};
    const struct {
        const char *what;
        u8 flags;
        u32 *table;
        u8 num_parents;
        u32 field;
        int index;
    } cases[] = {
        {"plain", 0, nullptr, 4, 2, 2},
        {"plain past the parents", 0, nullptr, 3, 3, -EINVAL},
        {"one-hot bit 3", CLK_MUX_ONE_HOT, nullptr, 4, 8, 3},
        {"one-hot lowest bit counts", CLK_MUX_ONE_HOT, nullptr, 4, 0xC, 2},
        {"one-hot zero", CLK_MUX_ONE_HOT, nullptr, 4, 0, 0},
        {"from one", CLK_MUX_FROM_ONE, nullptr, 3, 3, 2},
        {"from one, zero stays", CLK_MUX_FROM_ONE, nullptr, 3, 0, 0},
        {"from one past the parents", CLK_MUX_FROM_ONE, nullptr, 3, 4, -EINVAL},
        {"table", 0, table, 3, 9, 1},
        {"table miss", 0, table, 3, 7, -EINVAL},
        {"table entries past num_parents do not count", 0, table, 2, 2, -EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mux_index_from_field(c.field, c.flags, c.table, c.num_parents), c.index);
    }
    // The core sees a miss as index 234, which names no parent.
    EXPECT_EQ((u8)mux_index_from_field(7, 0, table, 3), 234);

    EXPECT_EQ(mux_field_from_index(3, CLK_MUX_ONE_HOT, nullptr), 8u);
    EXPECT_EQ(mux_field_from_index(2, CLK_MUX_FROM_ONE, nullptr), 3u);
    EXPECT_EQ(mux_field_from_index(2, 0, table), 2u);
    EXPECT_EQ(mux_field_from_index(0, CLK_MUX_FROM_ONE, table), 5u);
    for (u8 flags : {u8(0), CLK_MUX_ONE_HOT, CLK_MUX_FROM_ONE})
        for (u8 i = 0; i < 4; i++) {
            SCOPED_TRACE(testing::Message() << "flags " << int(flags) << " index " << int(i));
            EXPECT_EQ(mux_index_from_field(mux_field_from_index(i, flags, nullptr), flags, nullptr, 4), i);
        }
}

TEST(LpssLtr, SoftwareValue)
{
    const struct {
        s32 us;
        u32 value;
    } cases[] = {
        {5000, 0x3FF | 0xC00},     {3000, 0x3FF | 0xC00},   {2999, 93 | 0x8C00},
        {2048, 64 | 0x8C00},       {1024, 32 | 0x8C00},     {1023, 1023 | 0x8800},
        {1, 1 | 0x8800},           {0, 0x8800},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.us);
        EXPECT_EQ(lpss_ltr_value(c.us), c.value);
    }
}

} // namespace
