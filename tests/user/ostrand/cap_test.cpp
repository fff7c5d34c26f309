// Capabilities, resource limits and ptrace under a profile (t_oz_cap;
// profile in policy/ostrand-tests/cap.prof, which grants chown, setuid and
// sys_resource and limits nofile to 64): a capability the profile lacks is
// refused and recorded once per CPU, capget shows only the profile's
// capabilities, a hard limit cannot rise above the profile's nor another
// task's be changed, and a confined task without sys_ptrace cannot trace
// a task of another profile, while its own profile's tasks it can;
// complain mode lets a capability through, kill mode kills.
#include "oz.h"

#include "../cpu_pin.h"

#include <uapi/tovix/capability.h>
#include <uapi/tovix/ptrace.h>
#include <uapi/tovix/socket.h>

namespace {

constexpr const char *confined = "/oz/cap/t_oz_cap";
constexpr const char *complainer = "/oz/capc/t_oz_cap";
constexpr const char *killer = "/oz/capk/t_oz_cap";

long net_admin_use()
{
    long args[5] = {1 /* AF_UNIX */, 2 /* SOCK_DGRAM */, 0};
    long fd = sys(__NR_socketcall, 1, L(args));
    if (fd < 0)
        return fd;
    int size = 65536;
    long opt[5] = {fd, SOL_SOCKET, SO_RCVBUFFORCE, L(&size), sizeof size};
    long rc = sys(__NR_socketcall, 14 /* setsockopt */, L(opt));
    sys_close((int)fd);
    return rc;
}

// In the copy: on CPU argv[3], net_admin twice.
long net_admin_twice()
{
    int cpu = 0;
    for (const char *p = start_info.argv[3]; p && *p >= '0' && *p <= '9'; p++)
        cpu = cpu * 10 + (*p - '0');
    if (!pin_to(cpu))
        return -EIO;
    long first = net_admin_use();
    long second = net_admin_use();
    return first == second ? first : -EIO;
}

long capget_self()
{
    __user_cap_header_struct hdr = {_TOVIX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    long rc = sys(__NR_capget, L(&hdr), L(data));
    if (rc < 0)
        return rc;
    constexpr u32 allowed = 1u << 0 /* chown */ | 1u << 7 /* setuid */ | 1u << 24 /* sys_resource */;
    if (data[0].effective != allowed || data[0].permitted != allowed || data[1].effective || data[1].permitted)
        return -EBADMSG;
    return 0;
}

long set_nofile(unsigned long soft, unsigned long hard, int pid = 0)
{
    if (pid) {
        rlimit64 lim = {soft, hard};
        return sys(__NR_prlimit64, pid, RLIMIT_NOFILE, L(&lim), 0);
    }
    rlimit lim = {soft, hard};
    return sys(__NR_setrlimit, RLIMIT_NOFILE, L(&lim));
}

long trace_pid(long pid)
{
    long rc = sys(__NR_ptrace, PTRACE_ATTACH, pid, 0, 0);
    if (rc == 0) {
        int status;
        sys_wait4((int)pid, &status, 0x40000000 /* __WALL */);
        sys(__NR_ptrace, PTRACE_DETACH, pid, 0, 0);
    }
    return rc;
}

int idle(long) { for (;;) sys_pause(); }

const oz::op_case table[] = {
    {"capget_filtered", confined, capget_self, 0, {}},
    {"raise_hard_nofile", confined, [] { return set_nofile(32, 128); }, -EACCES,
     {"ostrand=\"DENIED\"", "operation=\"setrlimit\"", "profile=\"/oz/cap/t_oz_cap\"", "rlimit=nofile",
      "value=128"}},
    {"lower_hard_nofile", confined, [] { return set_nofile(16, 32); }, 0, {}},
    {"other_task_limit", confined, [] { return set_nofile(16, 32, (int)sys_getppid()); }, -EACCES,
     {"ostrand=\"DENIED\"", "operation=\"setrlimit\"", "rlimit=nofile", "value=32"}},
    // The parent (this unconfined program) is under another profile.
    {"trace_other_profile", confined, [] { return trace_pid(sys_getppid()); }, -EPERM,
     {"ostrand=\"DENIED\"", "operation=\"ptrace\"", "profile=\"/oz/cap/t_oz_cap\"", "target=\"unconfined\""}},
    {"trace_same_profile", confined,
     [] {
         long pid = spawn(idle);
         long rc = trace_pid(pid);
         sys_kill((int)pid, SIGKILL);
         reap(pid);
         return rc;
     },
     0, {}},
    // the first use of a capability under a profile is recorded on any CPU
    {"complain_net_admin", complainer, net_admin_use, 0,
     {"ostrand=\"ALLOWED\"", "operation=\"capable\"", "profile=\"/oz/capc/t_oz_cap\"", "capname=\"net_admin\""}},
    {"kill_net_admin", killer, net_admin_use, oz::killed,
     {"ostrand=\"KILLED\"", "operation=\"capable\"", "profile=\"/oz/capk/t_oz_cap\"", "capname=\"net_admin\""}},
};
constexpr int table_size = sizeof(table) / sizeof(table[0]);

int cap_table()
{
    for (const char *copy : {confined, complainer, killer})
        CHECK(oz::place_copy(copy) == 0);
    CHECK(oz::run_table(table, table_size) == 0);
    return 0;
}

// net_admin refused: one record for each CPU the copy used, however often
// it asked there.  A fresh copy of the profile first, so that no CPU's
// cache holds it.
int net_admin_once_per_cpu()
{
    CHECK(oz::place_copy(confined) == 0);
    CHECK(oz::policy_file(".replace", "load/cap.bin") == 0);
    int cpus[32];
    int n = online_cpus(cpus);
    CHECK(n > 0);
    oz::mark();
    for (int round = 0; round < 2; round++)
        for (int i = 0; i < n; i++) {
            char cpu[8];
            utoa(cpus[i], cpu);
            const char *const argv[] = {confined, "op", "net_admin", cpu, nullptr};
            CHECK(oz::expect("net_admin", oz::run_copy(confined, argv), -EPERM));
        }
    const char *rec[] = {"ostrand=\"DENIED\"", "operation=\"capable\"", "profile=\"/oz/cap/t_oz_cap\"",
                         "capname=\"net_admin\"", nullptr};
    CHECK(oz::expect("net_admin records", oz::count_records(rec), n));
    return 0;
}

const user_case cases[] = {
    {"cap_table", cap_table},
    {"net_admin_once_per_cpu", net_admin_once_per_cpu},
};

} // namespace

int main(int argc, char **argv, char **)
{
    if (argc >= 4 && streq(argv[1], "op") && streq(argv[2], "net_admin"))
        sys_exit((int)(-net_admin_twice() & 0xff));
    oz::area_main("t_oz_cap", table, table_size, cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
