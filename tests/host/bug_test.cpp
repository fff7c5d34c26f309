// The bug table and the report of an assertion's trap, on a table laid
// down here: two trap instructions with entries (a fatal assertion and a
// warning), one without, and an entry of a warning that has no file.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_support.h"

namespace {
// Formats as the host printk does, with the C library.
std::string libc_format(const char *fmt, const void *p)
{
    char buf[160];
    std::snprintf(buf, sizeof(buf), fmt, p);
    return buf;
}
} // namespace

#include <tovix/bug.h>
#include <tovix/panic.h>

namespace {

// Four two-byte trap instructions and a byte pair that is not one.
const unsigned char code[5][2] = {{0x0f, 0x0b}, {0x0f, 0x0b}, {0x0f, 0x0b}, {0x0f, 0x0b}, {0x0f, 0x0c}};

unsigned long at(int i) { return reinterpret_cast<unsigned long>(code[i]); }

} // namespace

// The linker gathers these into the table between __start___bug_table and
// __stop___bug_table.  code[2] has no entry.
__attribute__((section("__bug_table"), used)) const bug_entry host_bug_table[] = {
    {reinterpret_cast<unsigned long>(code[0]), "lib/fatal.c", 10, 0},
    {reinterpret_cast<unsigned long>(code[1]), "lib/warn.c", 20, BUGFLAG_TAINT(TAINT_FIRMWARE_WORKAROUND)},
    {reinterpret_cast<unsigned long>(code[3]), nullptr, 0, BUGFLAG_TAINT(TAINT_WARN)},
};

namespace {

class BugTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        mask_ = tainted_mask;
        tainted_mask = 0;
        host_printk_log().clear();
    }
    void TearDown() override { tainted_mask = mask_; }
    unsigned long mask_ = 0;
    pt_regs *regs_ = nullptr;
};

TEST_F(BugTable, FindsEntriesByExactAddress)
{
    EXPECT_EQ(__stop___bug_table - __start___bug_table, 3);
    EXPECT_EQ(find_bug(at(0)), &host_bug_table[0]);
    EXPECT_EQ(find_bug(at(1)), &host_bug_table[1]);
    EXPECT_EQ(find_bug(at(3)), &host_bug_table[2]);
    EXPECT_EQ(find_bug(at(2)), nullptr);
    EXPECT_EQ(find_bug(at(0) + 1), nullptr);
}

TEST_F(BugTable, FatalAssertion)
{
    EXPECT_EQ(report_bug(at(0), regs_), BUG_TRAP_TYPE_BUG);
    EXPECT_EQ(host_printk_log(), "\001d------------[ cut here ]------------\n"
                                 "\0012kernel BUG at lib/fatal.c:10!\n");
    EXPECT_EQ(get_taint(), 0u);
}

TEST_F(BugTable, TrapWithoutEntry)
{
    EXPECT_EQ(report_bug(at(2), regs_), BUG_TRAP_TYPE_BUG);
    EXPECT_EQ(host_printk_log(), "\001d------------[ cut here ]------------\n" +
                                     libc_format("\0012Kernel BUG at %p [verbose debug info unavailable]\n",
                                                 (void *)at(2)));
}

TEST_F(BugTable, WarningEntryTaintsAndContinues)
{
    EXPECT_EQ(report_bug(at(1), regs_), BUG_TRAP_TYPE_WARN);
    const std::string &log = host_printk_log();
    EXPECT_EQ(log.rfind("\0014------------[ cut here ]------------\n\0014WARNING: at lib/warn.c:20\n", 0), 0u)
        << log;
    size_t mods = log.find("Modules linked in:"), regs = log.find("<registers>"), end = log.find("---[ end trace ");
    EXPECT_TRUE(mods != std::string::npos && regs != std::string::npos && end != std::string::npos);
    EXPECT_TRUE(mods < regs && regs < end);
    // The entry's own taint, not W.
    EXPECT_EQ(get_taint(), 1ul << TAINT_FIRMWARE_WORKAROUND);
}

TEST_F(BugTable, WarningWithoutFile)
{
    EXPECT_EQ(report_bug(at(3), regs_), BUG_TRAP_TYPE_WARN);
    std::string want = libc_format("\0014WARNING: at %p [verbose debug info unavailable]\n", (void *)at(3));
    EXPECT_NE(host_printk_log().find(want), std::string::npos) << host_printk_log();
    EXPECT_TRUE(test_taint(TAINT_WARN));
}

TEST_F(BugTable, NotATrapInstruction)
{
    EXPECT_EQ(report_bug(at(4), regs_), BUG_TRAP_TYPE_NONE);
    EXPECT_EQ(host_printk_log(), "");
}

} // namespace
