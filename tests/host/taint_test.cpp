// The taint mask and its string, the lock-debugging switch, the warning
// report and the oops bracketing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host_support.h"

namespace {
// The end marker as the host printk formats it, with the C library.
std::string end_marker(unsigned long long id)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "\0014---[ end trace %016llx ]---\n", id);
    return buf;
}
} // namespace

#include <tovix/bug.h>
#include <tovix/console.h>
#include <tovix/panic.h>
#include <tovix/printk.h>

int host_udelay_calls();
int host_console_unblank_calls();
int host_klogd_wakeups();
void host_set_show_stack_hook(void (*hook)());
void host_reset_diag_counters();

namespace {

// The kernel-wide state these paths change, restored after each test.
class Diag : public ::testing::Test {
protected:
    void SetUp() override
    {
        mask_ = tainted_mask;
        debug_ = debug_locks;
        silent_ = debug_locks_silent;
        loglevel_ = console_loglevel;
        pause_ = pause_on_oops;
        tainted_mask = 0;
        debug_locks = 1;
        debug_locks_silent = 0;
        console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
        pause_on_oops = 0;
        host_reset_diag_counters();
        host_printk_log().clear();
    }
    void TearDown() override
    {
        tainted_mask = mask_;
        debug_locks = debug_;
        debug_locks_silent = silent_;
        console_loglevel = loglevel_;
        pause_on_oops = pause_;
        ASSERT_EQ(oops_in_progress, 0);
    }

    // Where each needle starts in the log, in order; npos for a missing or
    // misplaced one.
    static std::vector<size_t> positions(const std::vector<std::string> &needles)
    {
        std::vector<size_t> at;
        size_t from = 0;
        for (const auto &n : needles) {
            size_t p = host_printk_log().find(n, from);
            at.push_back(p);
            if (p == std::string::npos)
                break;
            from = p + n.size();
        }
        return at;
    }

    static bool in_order(const std::vector<std::string> &needles)
    {
        auto at = positions(needles);
        return at.size() == needles.size() && at.back() != std::string::npos;
    }

    unsigned long mask_ = 0;
    int debug_ = 1, silent_ = 0, loglevel_ = 7, pause_ = 0;
};

using Taint = Diag;

TEST_F(Taint, StringForCombinations)
{
    const struct {
        unsigned long mask;
        const char *text;
    } cases[] = {
        {0, "Not tainted"},
        {1ul << TAINT_WARN, "Tainted:         W    "},
        {1ul << TAINT_FORCED_MODULE, "Tainted: F            "},
        {1ul << TAINT_UNSIGNED_MODULE, "Tainted:             E"},
        {(1ul << TAINT_DIE) | (1ul << TAINT_WARN), "Tainted:       D W    "},
        {(1ul << TAINT_CRAP) | (1ul << TAINT_OOT_MODULE) | (1ul << TAINT_BAD_PAGE), "Tainted:     B    C O "},
        {0x3ffeul, "Tainted: FSRMBUDAWCIOE"},
        // Bits without a letter taint all the same, and print no letter.
        {1ul << 0, "Tainted:              "},
        {(1ul << 14) | (1ul << TAINT_USER), "Tainted:      U       "},
    };
    for (const auto &c : cases) {
        tainted_mask = c.mask;
        const char *s = print_tainted();
        EXPECT_STREQ(s, c.text) << "mask " << std::hex << c.mask;
        EXPECT_LE(std::string(s).size() + 1, 24u);
        EXPECT_EQ(get_taint(), c.mask);
    }
}

TEST_F(Taint, FlagsOnlyAccumulate)
{
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
    add_taint(TAINT_FIRMWARE_WORKAROUND, LOCKDEP_STILL_OK);
    add_taint(TAINT_MACHINE_CHECK, LOCKDEP_STILL_OK);
    EXPECT_TRUE(test_taint(TAINT_MACHINE_CHECK));
    EXPECT_TRUE(test_taint(TAINT_FIRMWARE_WORKAROUND));
    EXPECT_FALSE(test_taint(TAINT_WARN));
    EXPECT_EQ(get_taint(), (1ul << 4) | (1ul << 11));
    EXPECT_STREQ(print_tainted(), "Tainted:    M      I  ");
    EXPECT_EQ(host_printk_log(), "");
}

// A taint that makes lock debugging unreliable turns it off, saying so
// once; other taints leave it on.
TEST_F(Taint, LockdepNote)
{
    add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
    EXPECT_EQ(debug_locks, 1);
    EXPECT_EQ(host_printk_log(), "");

    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(host_printk_log(), "\0014Disabling lock debugging due to kernel taint\n");

    host_printk_log().clear();
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
    EXPECT_EQ(host_printk_log(), "");
    EXPECT_TRUE(test_taint(TAINT_BAD_PAGE));
}

TEST_F(Diag, DebugLocksOffOnlyTheFirstTime)
{
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_MOTORMOUTH);
    console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_DEFAULT);
}

TEST_F(Diag, DebugLocksOffSilencedOrSilentConsole)
{
    // Silenced: off all the same, but nothing to report.
    debug_locks_silent = 1;
    EXPECT_EQ(debug_locks_off(), 0);
    EXPECT_EQ(debug_locks, 0);
    EXPECT_EQ(console_loglevel, CONSOLE_LOGLEVEL_DEFAULT);

    // A console silenced on purpose stays silent.
    debug_locks = 1;
    debug_locks_silent = 0;
    console_loglevel = 0;
    EXPECT_EQ(debug_locks_off(), 1);
    EXPECT_EQ(console_loglevel, 0);
}

TEST_F(Diag, WarningReport)
{
    warn_slowpath_fmt("lib/thing.c", 321, "thing %d went wrong\n", 7);
    EXPECT_TRUE(in_order({
        "\0014------------[ cut here ]------------\n",
        "\0014WARNING: CPU: 0 PID: 0 at lib/thing.c:321 ",
        "thing 7 went wrong\n",
        "\001dModules linked in:",
        "Not tainted\n", // the stack dump still shows the state before
        "<stack trace>\n",
        "\0014---[ end trace ",
    })) << host_printk_log();
    // A warning taints with W and leaves lock debugging alone.
    EXPECT_STREQ(print_tainted(), "Tainted:         W    ");
    EXPECT_EQ(debug_locks, 1);
    EXPECT_EQ(host_printk_log().find("Disabling lock debugging"), std::string::npos);
}

TEST_F(Diag, WarningWithoutMessageOrWithTaint)
{
    warn_slowpath_null("a.c", 1);
    EXPECT_TRUE(in_order({"cut here", "WARNING: CPU: 0 PID: 0 at a.c:1 ", "Modules linked in:", "<stack trace>",
                          "---[ end trace "}));
    EXPECT_TRUE(test_taint(TAINT_WARN));

    tainted_mask = 0;
    host_printk_log().clear();
    warn_slowpath_fmt_taint("b.c", 2, TAINT_FIRMWARE_WORKAROUND, "quirk\n");
    EXPECT_TRUE(in_order({"WARNING: CPU: 0 PID: 0 at b.c:2 ", "quirk\n", "---[ end trace "}));
    EXPECT_EQ(get_taint(), 1ul << TAINT_FIRMWARE_WORKAROUND);
}

int warn_once_site(int cond) { return WARN_ON_ONCE(cond); }

TEST_F(Diag, WarnMacrosAnswerTheirCondition)
{
    volatile int yes = 1, no = 0;
    EXPECT_FALSE(WARN_ON(no));
    EXPECT_FALSE(WARN(no, "never\n"));
    EXPECT_EQ(host_printk_log(), "");
    EXPECT_TRUE(WARN_ON(yes));
    EXPECT_TRUE(WARN(yes, "yes %d\n", 2));

    host_printk_log().clear();
    EXPECT_EQ(warn_once_site(0), 0);
    EXPECT_EQ(warn_once_site(1), 1);
    EXPECT_EQ(warn_once_site(1), 1);
    size_t first = host_printk_log().find("cut here");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(host_printk_log().find("cut here", first + 1), std::string::npos);
}

unsigned long long end_trace_id(const std::string &log, size_t from = 0)
{
    size_t p = log.find("---[ end trace ", from);
    if (p == std::string::npos)
        return 0;
    return std::stoull(log.substr(p + 15, 16), nullptr, 16);
}

TEST_F(Diag, EndMarkerIdCountsUp)
{
    print_oops_end_marker();
    print_oops_end_marker();
    const std::string &log = host_printk_log();
    size_t first = log.find("---[ end trace ");
    ASSERT_NE(first, std::string::npos);
    unsigned long long a = end_trace_id(log), b = end_trace_id(log, first + 1);
    EXPECT_NE(a, 0u);
    EXPECT_EQ(b, a + 1);
    std::string want = end_marker(a);
    EXPECT_EQ(log.substr(first - 2, want.size()), want);
}

TEST_F(Diag, OopsBracket)
{
    oops_enter();
    EXPECT_EQ(debug_locks, 0);
    EXPECT_TRUE(oops_may_print());
    oops_exit();
    EXPECT_NE(host_printk_log().find("---[ end trace "), std::string::npos);
    EXPECT_EQ(host_udelay_calls(), 0);
}

// With a pause set, the first oops takes the floor and the end of its
// report holds this CPU for the pause before the next one may print.
TEST_F(Diag, OopsPause)
{
    pause_on_oops = 2;
    oops_enter();
    EXPECT_FALSE(oops_may_print());
    EXPECT_EQ(host_udelay_calls(), 0);
    oops_exit();
    EXPECT_TRUE(oops_may_print());
    // Two seconds in 1-ms steps.
    EXPECT_EQ(host_udelay_calls(), 2000);
}

TEST_F(Diag, BustSpinlocksNests)
{
    bust_spinlocks(1);
    bust_spinlocks(1);
    EXPECT_EQ(oops_in_progress, 2);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, 1);
    EXPECT_EQ(host_console_unblank_calls(), 1);
    EXPECT_EQ(host_klogd_wakeups(), 0);
    bust_spinlocks(0);
    EXPECT_EQ(oops_in_progress, 0);
    EXPECT_EQ(host_console_unblank_calls(), 2);
    EXPECT_EQ(host_klogd_wakeups(), 1);
}

// A dump started inside a dump on the same CPU (an interrupt during the
// first) prints at once instead of waiting for itself.
TEST_F(Diag, NestedDumpStackGoesThrough)
{
    host_set_show_stack_hook([] { dump_stack(); });
    dump_stack();
    const std::string &log = host_printk_log();
    size_t first = log.find("<stack trace>");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("<stack trace>", first + 1), std::string::npos);
    // The lock is free again afterwards.
    host_printk_log().clear();
    dump_stack();
    EXPECT_NE(host_printk_log().find("<stack trace>"), std::string::npos);
}

} // namespace
