// The argument rules of fork and the wait calls.
#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/errno.h>
#include <tovix/task_args.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

namespace {

constexpr int kAny = 3, kPid = 0, kPgid = 1;

struct CloneCase {
    unsigned long flags;
    clone_caller caller;
    int expected;
};

// Each check alone, then pairs where two checks fail so that the order shows.
TEST(CloneFlags, ChecksInOrder)
{
    const clone_caller plain{false, true, false};
    const clone_caller init{true, true, false};
    const clone_caller no_userns{false, false, false};
    const clone_caller setns{false, true, true};
    const CloneCase cases[] = {
        {0x11, plain, 0},
        {CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_FS | CLONE_FILES, plain, 0},
        {CLONE_NEWNS | CLONE_FS, plain, -EINVAL},
        {CLONE_NEWNS, plain, 0},
        {CLONE_NEWUSER | CLONE_FS, plain, -EINVAL},
        {CLONE_NEWUSER, no_userns, -EPERM},
        {CLONE_NEWUSER | CLONE_FS, no_userns, -EINVAL}, // the pair check comes first
        {CLONE_NEWUSER, plain, 0},
        {CLONE_THREAD | CLONE_VM, plain, -EINVAL},
        {CLONE_SIGHAND, plain, -EINVAL},
        {CLONE_THREAD, plain, -EINVAL},
        {CLONE_PARENT, init, -EINVAL},
        {CLONE_PARENT, plain, 0},
        {CLONE_VM | CLONE_SIGHAND | CLONE_NEWPID, plain, -EINVAL},
        {CLONE_VM | CLONE_SIGHAND | CLONE_NEWUSER, plain, -EINVAL},
        {CLONE_VM | CLONE_SIGHAND | CLONE_NEWUSER, no_userns, -EPERM},
        {CLONE_VM | CLONE_SIGHAND, setns, -EINVAL},
        {CLONE_VM, setns, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(clone_flags_check(c.flags, &c.caller), c.expected) << std::hex << c.flags;
}

struct Wait4Case {
    int upid;
    int options;
    int expected;
    int type;
    int nr;
    bool own_pgrp;
};

TEST(Wait4, SelectorsAndOptions)
{
    const Wait4Case cases[] = {
        {-1, 0, 0, kAny, 0, false},
        {-7, WNOHANG, 0, kPgid, 7, false},
        {-2, 0, 0, kPgid, 2, false},
        {0, WUNTRACED, 0, kPgid, 0, true},
        {42, WCONTINUED, 0, kPid, 42, false},
        {2147483647, 0, 0, kPid, 2147483647, false},
        {-2147483647, 0, 0, kPgid, 2147483647, false},
        // No group has the number 2^31: nothing to wait for.
        {-2147483647 - 1, 0, -ECHILD, 0, 0, false},
        {-1, (int)(__WALL | __WCLONE | __WNOTHREAD), 0, kAny, 0, false},
        {-1, WNOWAIT, -EINVAL, 0, 0, false},
        {-1, WEXITED, -EINVAL, 0, 0, false},
        {-1, 0x10, -EINVAL, 0, 0, false},
    };
    for (const auto &c : cases) {
        int options = c.options;
        wait_select sel{-9, -9, false};
        EXPECT_EQ(wait4_select(c.upid, &options, &sel), c.expected) << c.upid << " " << c.options;
        if (c.expected)
            continue;
        EXPECT_EQ(options, c.options | WEXITED);
        EXPECT_EQ(sel.type, c.type) << c.upid;
        EXPECT_EQ(sel.nr, c.nr) << c.upid;
        EXPECT_EQ(sel.own_pgrp, c.own_pgrp) << c.upid;
    }
}

TEST(Waitid, SelectorsAndOptions)
{
    struct Case {
        int which, upid, options, expected, type, nr;
    } const cases[] = {
        {P_ALL, 123, WEXITED, 0, kAny, 0},
        {P_PID, 5, WEXITED | WNOHANG | WNOWAIT, 0, kPid, 5},
        {P_PGID, 9, WSTOPPED, 0, kPgid, 9},
        {P_PID, 5, WCONTINUED, 0, kPid, 5},
        {P_PID, 0, WEXITED, -EINVAL, 0, 0},
        {P_PGID, -3, WEXITED, -EINVAL, 0, 0},
        {3, 1, WEXITED, -EINVAL, 0, 0},
        {P_ALL, 0, WNOHANG, -EINVAL, 0, 0}, // nothing to wait for
        {P_ALL, 0, WEXITED | (int)__WALL, -EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        wait_select sel{-9, -9, true};
        EXPECT_EQ(waitid_select(c.which, c.upid, c.options, &sel), c.expected) << c.which << " " << c.upid;
        if (c.expected)
            continue;
        EXPECT_EQ(sel.type, c.type);
        EXPECT_EQ(sel.nr, c.nr);
        EXPECT_FALSE(sel.own_pgrp);
    }
}

TEST(WaitStatus, ExitCodesSplitIntoReasonAndStatus)
{
    struct Case {
        int exit_code, why, status;
    } const cases[] = {
        {0x300, CLD_EXITED, 3},
        {0, CLD_EXITED, 0},
        {0xff00, CLD_EXITED, 0xff},
        {9, CLD_KILLED, 9},
        {0x8b, CLD_DUMPED, 11},
        {0x7f, CLD_KILLED, 0x7f},
    };
    for (const auto &c : cases) {
        int why = -1, status = -1;
        wait_exit_reason(c.exit_code, &why, &status);
        EXPECT_EQ(why, c.why) << std::hex << c.exit_code;
        EXPECT_EQ(status, c.status) << std::hex << c.exit_code;
    }
    EXPECT_EQ(wait_stop_word(20), 0x147f);
    EXPECT_EQ(WAIT_CONTINUED_WORD, 0xffff);
    EXPECT_EQ(exit_status_code(0x1ff), 0xff00);
    EXPECT_EQ(exit_status_code(3), 0x300);
    EXPECT_EQ(exit_status_code(-1), 0xff00);
}

} // namespace
