// Grading of machine-check records: one case per grading rule, each built
// so that every earlier rule misses, plus the orderings and the kernel
// context's escalation that the handler's decisions hang on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "../../../arch/x86/kernel/cpu/mcheck/mce-hw-logic.h"

namespace {

using namespace mce_hw;

constexpr u64 V = ST_VAL, E = ST_EN, O = ST_OVER, UC = ST_UC, MISCV = ST_MISCV, ADDRV = ST_ADDRV, PCC = ST_PCC,
              S = ST_S, AR = ST_AR;
constexpr u8 ALL_IP = MCG_RIPV | MCG_EIPV | MCG_MCIP;
constexpr u16 USER_CS = 0x73, KERNEL_CS = 0x60;

struct grade_case {
    int rule;
    u64 status;
    u8 mcg;
    u16 cs;
    bool ser;
    int grade;
    const char *msg;
};

const grade_case cases[] = {
    {0, 0, ALL_IP, USER_CS, true, MCE_NO_SEVERITY, "Invalid"},
    {0, 0, 0, KERNEL_CS, false, MCE_NO_SEVERITY, "Invalid"},
    {1, V, 0, KERNEL_CS, true, MCE_NO_SEVERITY, "Not enabled"},
    {2, V | E | PCC, ALL_IP, USER_CS, true, MCE_PANIC_SEVERITY, "Processor context corrupt"},
    {3, V | E, MCG_RIPV | MCG_EIPV, USER_CS, false, MCE_PANIC_SEVERITY, "MCIP not set in MCA handler"},
    {4, V | E, MCG_MCIP, USER_CS, false, MCE_PANIC_SEVERITY, "Neither restart nor error IP"},
    {5, V | E, MCG_MCIP | MCG_EIPV, KERNEL_CS, false, MCE_PANIC_SEVERITY, "In kernel and no restart IP"},
    // The same exception in user mode is not the kernel's to lose.
    {6, V | E, MCG_MCIP | MCG_EIPV, USER_CS, false, MCE_KEEP_SEVERITY, "Corrected error"},
    {6, V | E, ALL_IP, KERNEL_CS, false, MCE_KEEP_SEVERITY, "Corrected error"},
    {7, V | E | UC, ALL_IP, KERNEL_CS, true, MCE_KEEP_SEVERITY, "Uncorrected no action required"},
    {7, V | E | O | UC, ALL_IP, KERNEL_CS, true, MCE_KEEP_SEVERITY, "Uncorrected no action required"},
    {8, V | E | UC | AR, ALL_IP, USER_CS, true, MCE_PANIC_SEVERITY, "Illegal combination (UCNA with AR=1)"},
    // With recovery support a corrected error walks past rule 6.
    {9, V | E, ALL_IP, KERNEL_CS, true, MCE_KEEP_SEVERITY, "Non signalled machine check"},
    {9, V | E | O | UC | AR, ALL_IP, KERNEL_CS, true, MCE_KEEP_SEVERITY, "Non signalled machine check"},
    {10, V | E | O | UC | S | AR, ALL_IP, USER_CS, true, MCE_PANIC_SEVERITY, "Action required with lost events"},
    {11, V | E | UC | MISCV | ADDRV | S | AR | 0x134, MCG_RIPV | MCG_MCIP, USER_CS, true, MCE_KEEP_SEVERITY,
     "Action required but unaffected thread is continuable"},
    {12, V | E | UC | MISCV | ADDRV | S | AR | 0x134, ALL_IP, USER_CS, true, MCE_AR_SEVERITY,
     "Action required: data load error in a user process"},
    // Bit 12 (the filter bit) is outside the compared code.
    {12, V | E | UC | MISCV | ADDRV | S | AR | 0x1134, ALL_IP, USER_CS, true, MCE_AR_SEVERITY,
     "Action required: data load error in a user process"},
    {13, V | E | UC | MISCV | ADDRV | S | AR | 0x150, ALL_IP, USER_CS, true, MCE_AR_SEVERITY,
     "Action required: instruction fetch error in a user process"},
    // The data-load error taken in the kernel cannot be recovered.
    {14, V | E | UC | MISCV | ADDRV | S | AR | 0x134, ALL_IP, KERNEL_CS, true, MCE_PANIC_SEVERITY,
     "Action required: unknown MCACOD"},
    {14, V | E | UC | MISCV | S | AR | 0x134, ALL_IP, USER_CS, true, MCE_PANIC_SEVERITY,
     "Action required: unknown MCACOD"},
    {15, V | E | UC | S | 0xC0, ALL_IP, KERNEL_CS, true, MCE_AO_SEVERITY, "Action optional: memory scrubbing error"},
    {15, V | E | UC | S | 0x10CF, ALL_IP, KERNEL_CS, true, MCE_AO_SEVERITY,
     "Action optional: memory scrubbing error"},
    {16, V | E | UC | S | 0x17A, ALL_IP, USER_CS, true, MCE_AO_SEVERITY,
     "Action optional: last level cache writeback error"},
    {17, V | E | UC | S | 0x17B, ALL_IP, USER_CS, true, MCE_SOME_SEVERITY, "Action optional: unknown MCACOD"},
    {18, V | E | O | UC | S | 0xC0, ALL_IP, USER_CS, true, MCE_SOME_SEVERITY, "Action optional with lost events"},
    {19, V | E | O | UC, ALL_IP, USER_CS, false, MCE_PANIC_SEVERITY, "Overflowed uncorrected"},
    {20, V | E | UC | S | AR, ALL_IP, USER_CS, false, MCE_UC_SEVERITY, "Uncorrected"},
    {21, V | E | S, ALL_IP, KERNEL_CS, true, MCE_SOME_SEVERITY, "No match"},
};

TEST(MceSeverity, EachRuleGradesTheRecordsOnlyItMatchesFirst)
{
    bool seen[SEVERITY_RULES] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "rule " << c.rule << " status " << std::hex << c.status << " mcg "
                                        << int(c.mcg) << " cs " << c.cs << " ser " << c.ser);
        for (auto &s : severities)
            s.covered = 0;
        const char *msg = nullptr;
        EXPECT_EQ(grade(c.status, c.mcg, c.cs, c.ser, 1, false, &msg), c.grade);
        ASSERT_NE(msg, nullptr);
        EXPECT_STREQ(msg, c.msg);
        // Exactly the matching rule is marked as having matched.
        for (int i = 0; i < SEVERITY_RULES; i++)
            EXPECT_EQ(severities[i].covered, i == c.rule ? 1 : 0) << "rule " << i;
        seen[c.rule] = true;
    }
    for (int i = 0; i < SEVERITY_RULES; i++)
        EXPECT_TRUE(seen[i]) << "no case reaches rule " << i;
}

TEST(MceSeverity, UncorrectedInKernelPanicsOnlyWhenAskedTo)
{
    const struct {
        u16 cs;
        int tolerant;
        bool panic_on_oops;
        int grade;
    } esc[] = {
        {KERNEL_CS, 1, false, MCE_UC_SEVERITY},    {KERNEL_CS, 3, false, MCE_UC_SEVERITY},
        {KERNEL_CS, 0, false, MCE_PANIC_SEVERITY}, {KERNEL_CS, 1, true, MCE_PANIC_SEVERITY},
        {USER_CS, 0, false, MCE_UC_SEVERITY},      {USER_CS, 1, true, MCE_UC_SEVERITY},
    };
    for (const auto &e : esc) {
        SCOPED_TRACE(testing::Message() << "cs " << e.cs << " tolerant " << e.tolerant << " oops " << e.panic_on_oops);
        EXPECT_EQ(grade(V | E | UC, ALL_IP, e.cs, false, e.tolerant, e.panic_on_oops, nullptr), e.grade);
    }
    // Grades below uncorrected never escalate, and the action-required
    // grade of a user process stays what it is.
    EXPECT_EQ(grade(V | E | UC | S | 0xC0, ALL_IP, KERNEL_CS, true, 0, true, nullptr), MCE_AO_SEVERITY);
    EXPECT_EQ(grade(V | E | UC | MISCV | ADDRV | S | AR | 0x134, ALL_IP, USER_CS, true, 0, true, nullptr),
              MCE_AR_SEVERITY);
}

TEST(MceSeverity, CoverageMarksAccumulateAcrossRecords)
{
    for (auto &s : severities)
        s.covered = 0;
    grade(0, 0, 0, false, 1, false, nullptr);
    grade(V | E | S, ALL_IP, KERNEL_CS, true, 1, false, nullptr);
    grade(0, ALL_IP, USER_CS, true, 1, false, nullptr);
    int marked = 0;
    for (const auto &s : severities)
        marked += s.covered;
    EXPECT_EQ(marked, 2);
    EXPECT_EQ(severities[0].covered, 1);
    EXPECT_EQ(severities[SEVERITY_RULES - 1].covered, 1);
}

} // namespace
