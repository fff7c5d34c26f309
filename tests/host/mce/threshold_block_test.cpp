// The AMD threshold block's programming: the counter preset for a limit,
// a changed limit keeping the errors already counted, the forced reset
// when the count already passed the new limit, the interrupt offset's
// checks, the block chain's registers and the logged bank numbers.
#include <gtest/gtest.h>

#include "../../../arch/x86/kernel/cpu/mcheck/mce-hw-logic.h"

namespace {

using namespace mce_hw;

constexpr u32 USABLE = MASK_VALID_HI | MASK_CNTP_HI;

restart_request req(int limit)
{
    restart_request r{};
    r.limit = limit;
    return r;
}

TEST(ThresholdBlock, SetUpPresetsTheCounterSoNoErrorIsCounted)
{
    for (int limit : {1, 10, 4095}) {
        SCOPED_TRACE(limit);
        restart_request r = req(limit);
        r.reset = true;
        // A counter left anywhere, overflowed, by firmware.
        restart_result out = threshold_restart_high(USABLE | MASK_OVERFLOW_HI | 0x7, r);
        EXPECT_EQ(out.high & MASK_ERR_COUNT_HI, u32(4095 - limit));
        EXPECT_EQ(out.high & MASK_OVERFLOW_HI, 0u);
        EXPECT_EQ(threshold_error_count(out.high, limit), 0u);
        EXPECT_TRUE(out.high & MASK_COUNT_EN_HI);
        EXPECT_EQ(out.high & (MASK_VALID_HI | MASK_CNTP_HI), USABLE);
    }
}

TEST(ThresholdBlock, NewLimitKeepsTheErrorsSeenOrResetsWhenPassed)
{
    // The comparison that forces a reset is against the raw counter, which
    // is preset to 4095 - limit: only a limit at or above the raw count
    // carries the errors over.
    const struct {
        int old_limit;
        int seen; // errors counted under the old limit
        int new_limit;
        unsigned int count_after;
    } cases[] = {
        {4095, 5, 100, 5},
        {4095, 5, 4095, 5},
        {3000, 7, 3500, 7},
        {3500, 7, 3000, 7},
        {100, 7, 200, 0},
        {4095, 50, 10, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.old_limit << "->" << c.new_limit << " seen " << c.seen);
        u32 hi = USABLE | MASK_COUNT_EN_HI | u32(4095 - c.old_limit + c.seen);
        restart_request r = req(c.new_limit);
        r.old_limit = c.old_limit;
        restart_result out = threshold_restart_high(hi, r);
        EXPECT_EQ(threshold_error_count(out.high, c.new_limit), c.count_after);
    }
}

TEST(ThresholdBlock, InterruptOffsetIsCheckedAgainstTheBlockAndTypeFollowsEnable)
{
    const struct {
        bool capable;
        bool enable;
        int lvt_off;
        u32 msr_off; // bits 20-23 as firmware left them
        lvt_check check;
        u32 type;
    } cases[] = {
        {true, true, 1, 1, lvt_check::ok, INT_TYPE_APIC},
        {true, false, 1, 1, lvt_check::ok, 0},
        {true, true, 2, 1, lvt_check::mismatch, INT_TYPE_APIC},
        {true, true, -1, 1, lvt_check::failed, INT_TYPE_APIC},
        // A block that cannot interrupt is never armed.
        {false, true, 1, 1, lvt_check::none, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cap " << c.capable << " en " << c.enable << " off " << c.lvt_off);
        restart_request r = req(4095);
        r.reset = true;
        r.set_lvt_off = true;
        r.lvt_off = c.lvt_off;
        r.interrupt_capable = c.capable;
        r.interrupt_enable = c.enable;
        // An interrupt type left set by firmware is cleared first.
        u32 hi = USABLE | MASK_INT_CAP_HI | (c.msr_off << 20) | 0x40000;
        restart_result out = threshold_restart_high(hi, r);
        EXPECT_EQ(out.lvt, c.check);
        EXPECT_EQ(out.high & MASK_INT_TYPE_HI, c.type);
        // The block's offset is only ever written back unchanged.
        EXPECT_EQ((out.high & MASK_LVTOFF_HI) >> 20, c.msr_off);
    }
}

TEST(ThresholdBlock, ChainLimitsAndRecordBanks)
{
    const u32 misc4 = 0x403 + 4 * 4;
    EXPECT_EQ(threshold_block_address(misc4, 0x01000000, 0, 0), misc4);
    EXPECT_EQ(threshold_block_address(misc4, 0x01000000, misc4, 1), 0xC0000408u);
    EXPECT_EQ(threshold_block_address(misc4, 0x01000000, 0xC0000408, 2), 0xC0000409u);
    EXPECT_EQ(threshold_block_address(misc4, 0, misc4, 1), 0u) << "no pointer: one block";
    EXPECT_EQ(threshold_block_address(misc4, 0x01000000, 0xC0000410, 9), 0u) << "nine blocks at most";

    const struct {
        u32 high;
        bool usable;
    } blocks[] = {
        {USABLE, true},
        {MASK_CNTP_HI, false},
        {MASK_VALID_HI, false},
        {USABLE | MASK_LOCKED_HI, false},
    };
    for (const auto &b : blocks)
        EXPECT_EQ(threshold_block_usable(b.high), b.usable) << std::hex << b.high;

    const struct {
        unsigned long written;
        u16 stored;
    } limits[] = {{0, 1}, {1, 1}, {4095, 4095}, {4096, 4095}, {5000, 4095}, {~0ul, 4095}};
    for (const auto &l : limits)
        EXPECT_EQ(threshold_clamp_limit(l.written), l.stored) << l.written;

    EXPECT_EQ(threshold_record_bank(0, 0), 129);
    EXPECT_EQ(threshold_record_bank(4, 1), 166);
    EXPECT_EQ(threshold_record_bank(7, 8), u8(129 + 63 + 8));
}

} // namespace
