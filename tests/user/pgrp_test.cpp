// Process groups and sessions as a shell uses them: a job's group set up
// from the parent's side, a new session that takes its own group, and the
// refusals that keep every group inside one session.
#include "runtime/ulib.h"

namespace {

long setpgid(long pid, long pgid) { return sys(__NR_setpgid, pid, pgid); }
long getpgid(long pid) { return sys(__NR_getpgid, pid); }
long getpgrp() { return sys(__NR_getpgrp); }
long getsid(long pid) { return sys(__NR_getsid, pid); }
long setsid() { return sys(__NR_setsid); }

constexpr long kNoSuchPid = 30000;

int test_queries()
{
    long me = sys_getpid();
    // Until someone calls setsid, the first program and its children stay
    // in the kernel's own session and group, numbered 0.
    CHECK(getpgrp() >= 0 && getpgrp() == getpgid(0) && getpgid(me) == getpgrp());
    CHECK(getsid(0) >= 0 && getsid(me) == getsid(0));
    CHECK(getpgid(kNoSuchPid) == -ESRCH && getsid(kNoSuchPid) == -ESRCH);
    return 0;
}

int new_session(void *)
{
    long me = sys_getpid();
    if (setsid() != me)
        return 1;
    if (getsid(0) != me || getpgrp() != me)
        return 2;
    // Now it leads a session and a group: neither call may move it.
    if (setsid() != -EPERM)
        return 3;
    if (setpgid(0, 0) != -EPERM)
        return 4;
    return 0;
}

int leader_cannot_setsid(void *)
{
    if (setpgid(0, 0) != 0 || getpgrp() != sys_getpid())
        return 1;
    return setsid() == -EPERM ? 0 : 2;
}

int test_sessions()
{
    CHECK(in_child(new_session) == 0);
    CHECK(in_child(leader_cannot_setsid) == 0);
    return 0;
}

int test_setpgid_rules()
{
    CHECK(setpgid(0, -1) == -EINVAL);
    CHECK(setpgid(kNoSuchPid, 0) == -ESRCH);
    // A process that is neither the caller nor its child.
    CHECK(setpgid(1, 0) == -ESRCH);

    // The parent moves a child that has not executed anything into a group
    // of its own, then into the parent's group again (one with a number:
    // the parent first leads a group of its own).
    CHECK(setpgid(0, 0) == 0 && getpgrp() == sys_getpid());
    long child = sys_fork();
    if (child == 0) {
        sys_nanosleep(0, 200 * 1000000);
        sys_exit(0);
    }
    CHECK(child > 0);
    CHECK(setpgid(child, child) == 0 && getpgid(child) == child);
    CHECK(setpgid(child, getpgrp()) == 0 && getpgid(child) == getpgrp());
    // A group that does not exist in this session cannot be joined.
    CHECK(setpgid(child, kNoSuchPid) == -EPERM);
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0);

    // A child in another session is out of reach.
    long other = sys_fork();
    if (other == 0) {
        setsid();
        sys_nanosleep(0, 600 * 1000000);
        sys_exit(0);
    }
    for (int i = 0; i < 200 && getsid(other) != other; i++)
        sys_nanosleep(0, 5 * 1000000);
    CHECK(getsid(other) == other);
    CHECK(setpgid(other, other) == -EPERM);
    CHECK(sys_wait4((int)other, &st, 0) == other);
    return 0;
}

} // namespace

CASES({"queries", test_queries}, {"sessions", test_sessions}, {"setpgid_rules", test_setpgid_rules})
