// The corrected-error interrupt's storm machine over a fake tick count:
// when a burst turns a CPU to polling, how it returns to interrupts once
// every storming CPU has seen a quiet poll interval, the window across the
// tick counter's wrap, and the value written to claim a bank.
#include <gtest/gtest.h>

#include "../../../arch/x86/kernel/cpu/mcheck/mce-hw-logic.h"

namespace {

using namespace mce_hw;

struct plain_count {
    int n = 0;
    int dec() { return --n; }
    int get() { return n; }
};

// What the kernel's interrupt does with a verdict, the banks left out.
struct cpu_model {
    cmci_storm st{};
    int polls = 0;
    bool interrupt(unsigned long now, plain_count &on)
    {
        switch (cmci_storm_interrupt(st, now)) {
        case storm_verdict::poll:
            polls++;
            return false;
        case storm_verdict::start:
            return ++on.n == 1; // first CPU in a storm: the message
        case storm_verdict::ignore:
            return false;
        }
        return false;
    }
};

TEST(CmciStorm, SixteenthInterruptWithinOneSecondStartsTheStorm)
{
    const struct {
        unsigned long start;
        unsigned long step; // ticks between interrupts
        int interrupts;
        bool storm;
    } cases[] = {
        {1000, 0, 15, false},
        {1000, 0, 16, true},
        // 16 interrupts spread over exactly 250 ticks: still one window.
        {1000, 250 / 15, 16, true},
        // One tick more per gap and the 16th falls outside the window.
        {1000, 250 / 15 + 2, 16, false},
        // The window keeps its meaning across the tick counter's wrap.
        {~0ul - 100, 10, 16, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " step " << c.step << " n " << c.interrupts);
        cpu_model cpu;
        cpu.st.stamp = c.start - 1000; // an old window
        plain_count on;
        for (int i = 0; i < c.interrupts; i++)
            cpu.interrupt(c.start + i * c.step, on);
        EXPECT_EQ(cpu.st.state, c.storm ? CMCI_STORM_ACTIVE : CMCI_STORM_NONE);
        EXPECT_EQ(cpu.polls, c.storm ? 15 : c.interrupts);
        EXPECT_EQ(on.n, c.storm ? 1 : 0);
    }
}

TEST(CmciStorm, StormingCpuIgnoresInterruptsAndSlowBurstsNeverStorm)
{
    cpu_model cpu;
    plain_count on;
    for (int i = 0; i < 16; i++)
        cpu.interrupt(5000, on);
    ASSERT_EQ(cpu.st.state, CMCI_STORM_ACTIVE);
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(cmci_storm_interrupt(cpu.st, 5000 + i), storm_verdict::ignore);

    // 14 interrupts a window, window after window: each window starts anew.
    cpu_model slow;
    for (int w = 0; w < 10; w++)
        for (int i = 0; i < 14; i++)
            slow.interrupt(10000 + w * 251ul + i, on);
    EXPECT_EQ(slow.st.state, CMCI_STORM_NONE);
    EXPECT_EQ(slow.polls, 140);
}

TEST(CmciStorm, InterruptsReturnOnlyWhenTheLastStormingCpuSubsides)
{
    plain_count on;
    cpu_model a, b;
    bool msg_a = false, msg_b = false;
    for (int i = 0; i < 16; i++) {
        msg_a |= a.interrupt(100, on);
        msg_b |= b.interrupt(120, on);
    }
    // Both storm; the detected message is printed once.
    EXPECT_TRUE(msg_a);
    EXPECT_FALSE(msg_b);
    ASSERT_EQ(on.n, 2);

    // Errors are still found: the timer runs faster than the storm's poll
    // interval and nothing changes.
    storm_timer_verdict v = cmci_storm_timer(a.st, CMCI_POLL_INTERVAL - 1, on);
    EXPECT_EQ(v.interval, CMCI_POLL_INTERVAL - 1);
    EXPECT_FALSE(v.subsided_message || v.reenable);
    EXPECT_EQ(a.st.state, CMCI_STORM_ACTIVE);

    // A quiet interval on one CPU: it subsides but b still storms.
    v = cmci_storm_timer(a.st, CMCI_POLL_INTERVAL, on);
    EXPECT_EQ(a.st.state, CMCI_STORM_SUBSIDED);
    EXPECT_EQ(v.interval, CMCI_POLL_INTERVAL);
    EXPECT_FALSE(v.subsided_message);
    EXPECT_FALSE(v.reenable);
    EXPECT_EQ(on.n, 1);
    // Its next interval changes nothing while b storms.
    v = cmci_storm_timer(a.st, CMCI_POLL_INTERVAL, on);
    EXPECT_EQ(a.st.state, CMCI_STORM_SUBSIDED);
    EXPECT_FALSE(v.reenable);
    EXPECT_EQ(on.n, 1);

    // The last one: the subsided message, and it re-arms at once.
    v = cmci_storm_timer(b.st, CMCI_POLL_INTERVAL * 4, on);
    EXPECT_TRUE(v.subsided_message);
    EXPECT_TRUE(v.reenable);
    EXPECT_EQ(b.st.state, CMCI_STORM_NONE);
    EXPECT_EQ(on.n, 0);
    // a re-arms at its next interval, without a second message.
    v = cmci_storm_timer(a.st, CMCI_POLL_INTERVAL, on);
    EXPECT_FALSE(v.subsided_message);
    EXPECT_TRUE(v.reenable);
    EXPECT_EQ(a.st.state, CMCI_STORM_NONE);
    // Out of the storm the interval is the caller's.
    v = cmci_storm_timer(a.st, 300 * 250, on);
    EXPECT_EQ(v.interval, 300ul * 250);
    EXPECT_FALSE(v.reenable);

    // And a fresh burst storms again.
    cpu_model &again = a;
    bool msg = false;
    for (int i = 0; i < 16; i++)
        msg |= again.interrupt(90000, on);
    EXPECT_TRUE(msg);
}

TEST(CmciClaim, ThresholdWrittenToClaimABank)
{
    const struct {
        u64 ctl2;
        bool keep_bios;
        u64 written;
        bool zero;
    } cases[] = {
        {0, false, MCI_CTL2_CMCI_EN | 1, false},
        {0x7fff, false, MCI_CTL2_CMCI_EN | 1, false},
        // Bits outside the threshold and the enable stay as they are.
        {0x12340000 | 0x20, false, 0x12340000 | MCI_CTL2_CMCI_EN | 1, false},
        {0x20, true, MCI_CTL2_CMCI_EN | 0x20, false},
        {0x7fff, true, MCI_CTL2_CMCI_EN | 0x7fff, false},
        {0, true, MCI_CTL2_CMCI_EN | 1, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.ctl2 << " keep " << c.keep_bios);
        ctl2_claim r = cmci_claim_value(c.ctl2, c.keep_bios);
        EXPECT_EQ(r.value, c.written);
        EXPECT_EQ(r.zero_threshold, c.zero);
    }
}

} // namespace
