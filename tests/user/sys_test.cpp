// The process and system calls a shell and its tools make: the id setters'
// corner cases, priorities and nice with and without privilege, times,
// resource limits, umask, getcpu, sysinfo, the host and domain names, and
// reboot's guards.  Every case runs in a child of its own, so dropping
// privileges or lowering a limit does not outlive it.
//
// Run with the single argument "reboot_restart" (as PID 1: rdinit=/bin/t_sys
// reboot_restart), the program asks for a restart instead; the boot test
// sees QEMU leave under -no-reboot.
#include "runtime/ulib.h"

#include <uapi/tovix/reboot.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sysinfo.h>
#include <uapi/tovix/times.h>

namespace {

constexpr long kNoSuchPid = 30000;
constexpr unsigned kUser = 1000;

long setpriority(long which, long who, long nice) { return sys(__NR_setpriority, which, who, nice); }
long getpriority(long which, long who) { return sys(__NR_getpriority, which, who); }
long nice(long inc) { return sys(__NR_nice, inc); }
long my_nice() { return 20 - getpriority(PRIO_PROCESS, 0); }
long getrlimit(int res, rlimit *r) { return sys(__NR_getrlimit, res, L(r)); }
long setrlimit(int res, unsigned long cur, unsigned long max)
{
    rlimit r = {cur, max};
    return sys(__NR_setrlimit, res, L(&r));
}
long prlimit(long pid, int res, const rlimit64 *n, rlimit64 *o) { return sys(__NR_prlimit64, pid, res, L(n), L(o)); }
long setresuid(long r, long e, long s) { return sys(__NR_setresuid, r, e, s); }
long reboot(unsigned long m1, unsigned long m2, unsigned long cmd, const void *arg = nullptr)
{
    return sys(__NR_reboot, (long)m1, (long)m2, (long)cmd, L(arg));
}

struct ids {
    unsigned r, e, s;
};
ids getresuid()
{
    ids v = {~0u, ~0u, ~0u};
    sys(__NR_getresuid, L(&v.r), L(&v.e), L(&v.s));
    return v;
}
// setfsuid answers the previous value whatever it does; -1 never maps.
long fsuid() { return sys(__NR_setfsuid, -1); }

// Drops every privilege: all user ids become kUser.
bool drop_root() { return setresuid(kUser, kUser, kUser) == 0; }

// A child that sleeps until killed, in the caller's process group; with a
// uid, under that user.
long sleeper(unsigned uid = 0)
{
    long pid = sys_fork();
    if (pid == 0) {
        if (uid)
            setresuid(uid, uid, uid);
        for (;;)
            sys_pause();
    }
    return pid;
}
void reap(long pid)
{
    int st;
    sys_kill((int)pid, SIGKILL);
    sys_wait4((int)pid, &st, 0);
}

// ---- the id setters

int test_setuid_family()
{
    CHECK(setresuid(1000, 1001, 1002) == 0);
    // Unprivileged now: setuid to the saved uid moves effective and
    // file-system ids only.
    CHECK(sys(__NR_setuid, 1002) == 0);
    ids v = getresuid();
    CHECK(v.r == 1000 && v.e == 1002 && v.s == 1002 && fsuid() == 1002);
    CHECK(sys(__NR_setuid, 1001) == -EPERM);

    // setreuid(-1, e) back to the real uid leaves the saved uid alone.
    CHECK(sys(__NR_setreuid, -1, 1000) == 0);
    v = getresuid();
    CHECK(v.r == 1000 && v.e == 1000 && v.s == 1002);

    // An unmappable file-system uid is answered with the old one and
    // changes nothing; a foreign one is refused the same quiet way.
    CHECK(sys(__NR_setfsuid, -1) == 1000 && fsuid() == 1000);
    CHECK(sys(__NR_setfsuid, 4242) == 1000 && fsuid() == 1000);
    CHECK(sys(__NR_setfsuid, 1002) == 1000 && fsuid() == 1002);
    return 0;
}

// A privileged setuid to a user already at the processes limit succeeds;
// the exec after it is what fails.
int test_setuid_at_process_limit()
{
    CHECK(setrlimit(RLIMIT_NPROC, 0, 0) == 0);
    CHECK(sys(__NR_setuid, 2000) == 0);
    const char *const argv[] = {"/bin/t_sys", nullptr};
    CHECK(sys_execve("/bin/t_sys", argv, nullptr) == -EAGAIN);
    return 0;
}

// ---- priorities

int test_priorities_privileged()
{
    CHECK(getpriority(PRIO_PROCESS, 0) == 20);
    CHECK(setpriority(PRIO_PROCESS, 0, 5) == 0 && my_nice() == 5);
    CHECK(getpriority(PRIO_PROCESS, sys_getpid()) == 15);
    // Out-of-range values are clamped, not refused.
    CHECK(setpriority(PRIO_PROCESS, 0, 100) == 0 && my_nice() == 19);
    CHECK(setpriority(PRIO_PROCESS, 0, -100) == 0 && my_nice() == -20);
    CHECK(nice(100) == 0 && my_nice() == 19);
    CHECK(nice(-100) == 0 && my_nice() == -20);
    CHECK(nice(1) == 0 && my_nice() == -19);

    CHECK(setpriority(3, 0, 0) == -EINVAL && getpriority(-1, 0) == -EINVAL);
    CHECK(setpriority(PRIO_PROCESS, kNoSuchPid, 0) == -ESRCH && getpriority(PRIO_PROCESS, kNoSuchPid) == -ESRCH);
    // A uid nobody uses has no accounting record.
    CHECK(setpriority(PRIO_USER, 4242, 0) == -ESRCH && getpriority(PRIO_USER, 4242) == -ESRCH);

    // The group and user selections reach a child as well; getpriority
    // answers for the highest priority among them.  A group of our own
    // keeps init and the runner out of it.
    CHECK(sys(__NR_setpgid, 0, 0) == 0);
    long child = sleeper();
    CHECK(child > 0);
    CHECK(setpriority(PRIO_PROCESS, child, 7) == 0 && getpriority(PRIO_PROCESS, child) == 13);
    CHECK(getpriority(PRIO_PGRP, 0) == 39);
    CHECK(setpriority(PRIO_PGRP, 0, 3) == 0 && getpriority(PRIO_PROCESS, child) == 17 && my_nice() == 3);
    reap(child);

    constexpr unsigned kLoner = 3000;
    child = sleeper(kLoner);
    CHECK(child > 0);
    // Until the child has become that user, the user has no process.
    for (int i = 0; i < 1000 && getpriority(PRIO_USER, kLoner) == -ESRCH; i++)
        sys_nanosleep(0, 1000 * 1000);
    CHECK(setpriority(PRIO_USER, kLoner, 4) == 0 && getpriority(PRIO_USER, kLoner) == 16);
    CHECK(getpriority(PRIO_PROCESS, child) == 16 && my_nice() == 3);
    reap(child);
    return 0;
}

int test_nice_unprivileged()
{
    // A nice limit of 21 allows going to -1 (20 - (-1) = 21), no further.
    CHECK(setrlimit(RLIMIT_NICE, 21, 21) == 0);
    CHECK(drop_root());
    CHECK(nice(2) == 0 && my_nice() == 2);
    CHECK(nice(-3) == 0 && my_nice() == -1);
    CHECK(nice(-1) == -EPERM && my_nice() == -1);
    // setpriority answers the same refusal with EACCES.
    CHECK(setpriority(PRIO_PROCESS, 0, -2) == -EACCES && my_nice() == -1);
    CHECK(setpriority(PRIO_PROCESS, 0, 10) == 0 && my_nice() == 10);
    // Another user's process: refused before the nice rule.
    CHECK(setpriority(PRIO_PROCESS, 1, 19) == -EPERM);
    return 0;
}

// In a group of one foreign task and the caller, the caller's own change
// goes through and the call still reports the refusal.
int test_setpriority_group_with_foreign_member()
{
    CHECK(sys(__NR_setpgid, 0, 0) == 0);
    long child = sys_fork();
    if (child == 0) {
        if (!drop_root())
            sys_exit(1);
        sys_exit(setpriority(PRIO_PGRP, 0, 12) == -EPERM && my_nice() == 12 ? 0 : 2);
    }
    int st = -1;
    CHECK(sys_wait4((int)child, &st, 0) == child);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(my_nice() == 0);
    return 0;
}

// ---- times

int test_times()
{
    tms t1, t2;
    long c1 = sys(__NR_times, L(&t1));
    sys_nanosleep(0, 30 * 1000 * 1000);
    long c2 = sys(__NR_times, L(&t2));
    // Clock ticks of 10 ms: 30 ms later the count has moved.
    CHECK(c2 - c1 >= 2);
    CHECK(t2.tms_utime >= t1.tms_utime && t2.tms_stime >= t1.tms_stime);
    CHECK(t1.tms_cutime >= 0 && t1.tms_cstime >= 0);
    long c3 = sys(__NR_times, 0);
    CHECK(c3 - c2 >= 0);
    CHECK(sys(__NR_times, 16) == -EFAULT);
    return 0;
}

// ---- limits

int test_rlimits()
{
    rlimit r;
    CHECK(getrlimit(RLIM_NLIMITS, &r) == -EINVAL && setrlimit(RLIM_NLIMITS, 1, 1) == -EINVAL);
    CHECK(getrlimit(RLIMIT_NOFILE, nullptr) == -EFAULT);
    CHECK(setrlimit(RLIMIT_NOFILE, 200, 100) == -EINVAL);
    // Above nr_open (1 MiB slots) even root may not go.
    CHECK(setrlimit(RLIMIT_NOFILE, 64, 1048577) == -EPERM);
    CHECK(setrlimit(RLIMIT_NOFILE, 64, 1048576) == 0);
    CHECK(getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == 64 && r.rlim_max == 1048576);

    // A CPU limit of 0 would read as "never set": it is stored as 1.
    CHECK(setrlimit(RLIMIT_CPU, 0, RLIM_INFINITY) == 0);
    CHECK(getrlimit(RLIMIT_CPU, &r) == 0 && r.rlim_cur == 1 && r.rlim_max == RLIM_INFINITY);

    // The first getrlimit shows infinity as the largest signed value.
    CHECK(sys(__NR_old_getrlimit, RLIMIT_CPU, L(&r)) == 0 && r.rlim_cur == 1 && r.rlim_max == 0x7fffffff);
    CHECK(sys(__NR_old_getrlimit, RLIM_NLIMITS, L(&r)) == -EINVAL);

    // Unprivileged: lowering the hard limit is for good.
    CHECK(drop_root());
    CHECK(setrlimit(RLIMIT_NOFILE, 32, 128) == 0);
    CHECK(setrlimit(RLIMIT_NOFILE, 32, 129) == -EPERM);
    CHECK(setrlimit(RLIMIT_NOFILE, 128, 128) == 0);
    CHECK(getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur == 128 && r.rlim_max == 128);
    return 0;
}

int test_prlimit64()
{
    rlimit64 old;
    CHECK(prlimit(0, RLIMIT_FSIZE, nullptr, &old) == 0 && old.rlim_cur == RLIM64_INFINITY &&
          old.rlim_max == RLIM64_INFINITY);
    // Values from 0xffffffff up mean infinity.
    rlimit64 big = {0x100000000ULL, 0xffffffffULL};
    CHECK(prlimit(0, RLIMIT_FSIZE, &big, nullptr) == 0);
    CHECK(prlimit(0, RLIMIT_FSIZE, nullptr, &old) == 0 && old.rlim_cur == RLIM64_INFINITY);
    rlimit64 some = {4096, 8192};
    CHECK(prlimit(0, RLIMIT_FSIZE, &some, &old) == 0 && old.rlim_max == RLIM64_INFINITY);
    CHECK(prlimit(kNoSuchPid, RLIMIT_FSIZE, nullptr, &old) == -ESRCH);
    CHECK(prlimit(0, RLIMIT_FSIZE, nullptr, (rlimit64 *)16) == -EFAULT);

    // Another process: root may, a different user may not.
    long child = sleeper();
    CHECK(child > 0);
    rlimit64 lim = {100, 200};
    CHECK(prlimit(child, RLIMIT_NOFILE, &lim, nullptr) == 0);
    CHECK(prlimit(child, RLIMIT_NOFILE, nullptr, &old) == 0 && old.rlim_cur == 100 && old.rlim_max == 200);
    long probe = sys_fork();
    if (probe == 0) {
        if (!drop_root())
            sys_exit(1);
        sys_exit(prlimit(child, RLIMIT_NOFILE, nullptr, &old) == -EPERM ? 0 : 2);
    }
    int st = -1;
    CHECK(sys_wait4((int)probe, &st, 0) == probe && exited(st) && exit_code(st) == 0);
    reap(child);
    return 0;
}

// ---- the rest

int test_umask()
{
    long first = sys(__NR_umask, 022);
    CHECK(first >= 0 && first <= 0777);
    // Only the permission bits are kept.
    CHECK(sys(__NR_umask, 07777) == 022);
    CHECK(sys(__NR_umask, 0) == 0777);
    CHECK(sys(__NR_umask, first) == 0);
    return 0;
}

int test_getcpu()
{
    unsigned cpu = ~0u, node = ~0u;
    CHECK(sys(__NR_getcpu, L(&cpu), L(&node), 0) == 0);
    CHECK(cpu < 64 && node == 0);
    CHECK(sys(__NR_getcpu, 0, 0, 0) == 0);
    CHECK(sys(__NR_getcpu, 16, 0, 0) == -EFAULT && sys(__NR_getcpu, 0, 16, 0) == -EFAULT);
    return 0;
}

int test_sysinfo()
{
    struct sysinfo si;
    memset(&si, 0xa5, sizeof(si));
    CHECK(sys(__NR_sysinfo, L(&si)) == 0);
    // The test machine has 256 MiB and no swap: every figure in bytes.
    CHECK(si.mem_unit == 1);
    CHECK(si.totalram > 128ul << 20 && si.totalram <= 256ul << 20);
    CHECK(si.freeram > 0 && si.freeram < si.totalram);
    CHECK(si.totalswap == 0 && si.freeswap == 0);
    CHECK(si.totalhigh <= si.totalram && si.freehigh <= si.totalhigh);
    // Uptime rounds up; this program, its parent and init at least run.
    CHECK(si.uptime >= 1 && si.uptime < 100000);
    CHECK(si.procs >= 3);
    static const char zero[8] = {};
    CHECK(memcmp(si._f, zero, sizeof(si._f)) == 0 && si.pad == 0);
    CHECK(sys(__NR_sysinfo, 16) == -EFAULT);
    return 0;
}

struct utsname_rec {
    char f[6][65];
};

// sethostname and setdomainname share their rules: privilege, 0 to 64
// bytes, the rest of the 65-byte field cleared.
int check_name(long nr, int field)
{
    utsname_rec u;
    CHECK(sys(__NR_newuname, L(&u)) == 0);
    char saved[65];
    memcpy(saved, u.f[field], sizeof(saved));

    char name[66];
    memset(name, 'x', sizeof(name));
    CHECK(sys(nr, L(name), 65) == -EINVAL && sys(nr, L(name), -1) == -EINVAL);
    CHECK(sys(nr, 16, 8) == -EFAULT);
    CHECK(sys(nr, L(name), 64) == 0);
    CHECK(sys(__NR_newuname, L(&u)) == 0 && u.f[field][63] == 'x' && u.f[field][64] == 0);
    CHECK(sys(nr, L("tovix-test"), 5) == 0);
    CHECK(sys(__NR_newuname, L(&u)) == 0 && streq(u.f[field], "tovix") && u.f[field][6] == 0);
    CHECK(sys(nr, L(""), 0) == 0 && sys(__NR_newuname, L(&u)) == 0 && u.f[field][0] == 0);
    CHECK(sys(nr, L(saved), (long)strlen(saved)) == 0);

    long pid = sys_fork();
    if (pid == 0) {
        if (!drop_root())
            sys_exit(1);
        sys_exit(sys(nr, L("x"), 1) == -EPERM ? 0 : 2);
    }
    int st = -1;
    CHECK(sys_wait4((int)pid, &st, 0) == pid && exited(st) && exit_code(st) == 0);
    return 0;
}

int test_hostname() { return check_name(__NR_sethostname, 1); }
int test_domainname() { return check_name(__NR_setdomainname, 5); }

int test_reboot_guards()
{
    CHECK(reboot(0x12345678, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_CAD_OFF) == -EINVAL);
    CHECK(reboot(LINUX_REBOOT_MAGIC1, 0x12345678, LINUX_REBOOT_CMD_CAD_OFF) == -EINVAL);
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, 0x11111111) == -EINVAL);
    // What init does first: Ctrl-Alt-Del off, under any of the four
    // second magic numbers; then back to the default.
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2C, LINUX_REBOOT_CMD_CAD_OFF) == 0);
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2A, LINUX_REBOOT_CMD_CAD_OFF) == 0);
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2B, LINUX_REBOOT_CMD_CAD_ON) == 0);
    // A restart whose command string cannot be read goes nowhere.
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART2, (void *)16) == -EFAULT);

    // Without the privilege nothing is even checked.
    CHECK(drop_root());
    CHECK(reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_CAD_OFF) == -EPERM);
    CHECK(reboot(0, 0, LINUX_REBOOT_CMD_RESTART) == -EPERM);
    return 0;
}

const user_case cases[] = {
    {"setuid_family", test_setuid_family},
    {"setuid_at_process_limit", test_setuid_at_process_limit},
    {"priorities_privileged", test_priorities_privileged},
    {"nice_unprivileged", test_nice_unprivileged},
    {"setpriority_group_with_foreign_member", test_setpriority_group_with_foreign_member},
    {"times", test_times},
    {"rlimits", test_rlimits},
    {"prlimit64", test_prlimit64},
    {"umask", test_umask},
    {"getcpu", test_getcpu},
    {"sysinfo", test_sysinfo},
    {"hostname", test_hostname},
    {"domainname", test_domainname},
    {"reboot_guards", test_reboot_guards},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc == 2 && streq(argv[1], "reboot_restart")) {
        print("t_sys: restarting\n");
        reboot(LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, LINUX_REBOOT_CMD_RESTART);
        print("FAIL t_sys: the restart came back\n");
        return 1;
    }
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
