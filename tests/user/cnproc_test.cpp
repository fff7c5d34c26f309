// Process events from user space: a subscriber on protocol 11, group 1,
// sees one child's whole life in order with the right ids; the rules of
// subscribing (an unprivileged request answered with err 1, an unknown
// operation with 22, a wrong `len` or a payload that was never sent
// ignored, nothing sent while nobody subscribes); and on every CPU a
// sequence of its own.  Runs as root, the first user program.
#include "cpu_pin.h"
#include "runtime/ulib.h"

#include <uapi/tovix/cn_proc.h>
#include <uapi/tovix/connector.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/ptrace.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/unistd.h>

namespace {

constexpr const char *kSelf = "/bin/t_cnproc";
// The exec'd child's ends of its pipes to the test.
constexpr int kFromParent = 10, kToParent = 11;

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

// A connector socket, bound to `groups` when any are asked for.
long cn_open(u32 groups)
{
    long fd = sc(SYS_SOCKET, AF_NETLINK, SOCK_DGRAM, NETLINK_CONNECTOR);
    if (fd < 0 || !groups)
        return fd;
    sockaddr_nl a = {AF_NETLINK, 0, 0, groups};
    long err = sc(SYS_BIND, fd, L(&a), sizeof(a));
    if (err < 0) {
        sys_close((int)fd);
        return err;
    }
    // Room for every event of a case: none may be dropped.
    int size = 1 << 20;
    sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVBUFFORCE, L(&size), sizeof(size));
    return fd;
}

// Sends a request to the process-event connector: `op` as the payload
// when `payload` bytes of it are sent, the header's `len` as given.
long send_ctl(long fd, u32 op, u32 seq, u32 ack = 0, u16 len = 4, int payload = 4)
{
    alignas(4) unsigned char buf[NLMSG_HDRLEN + sizeof(cn_msg) + 4] = {};
    nlmsghdr *nlh = (nlmsghdr *)buf;
    nlh->nlmsg_len = NLMSG_HDRLEN + sizeof(cn_msg) + payload;
    nlh->nlmsg_type = NLMSG_DONE;
    nlh->nlmsg_seq = seq;
    cn_msg *msg = (cn_msg *)(buf + NLMSG_HDRLEN);
    msg->id = {CN_IDX_PROC, CN_VAL_PROC};
    msg->seq = seq;
    msg->ack = ack;
    msg->len = len;
    memcpy(msg->data, &op, sizeof(op));
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    return sc(SYS_SENDTO, fd, L(buf), (long)nlh->nlmsg_len, 0, L(&k), sizeof(k));
}

// One message as received.
struct event {
    u32 seq, ack; // of the connector header
    proc_event ev;
};

// The next message (waiting for it unless nonblock): 1, 0 when none is
// queued, or -1 when it is not a well-formed process event.
int next_event(long fd, event &e, bool nonblock = false)
{
    alignas(8) unsigned char buf[512];
    long n = sc(SYS_RECV, fd, L(buf), sizeof(buf), nonblock ? MSG_DONTWAIT : 0);
    if (n == -EAGAIN && nonblock)
        return 0;
    const long want = NLMSG_HDRLEN + (long)sizeof(cn_msg) + (long)sizeof(proc_event);
    if (n < want) {
        print_num("short or failed receive", n);
        return -1;
    }
    const nlmsghdr *nlh = (const nlmsghdr *)buf;
    const cn_msg *msg = (const cn_msg *)(buf + NLMSG_HDRLEN);
    if (nlh->nlmsg_len != (u32)want || nlh->nlmsg_type != NLMSG_DONE || nlh->nlmsg_seq != msg->seq ||
        msg->id.idx != CN_IDX_PROC || msg->id.val != CN_VAL_PROC || msg->len != sizeof(proc_event) ||
        msg->flags != 0) {
        print("malformed event message\n");
        return -1;
    }
    e.seq = msg->seq;
    e.ack = msg->ack;
    memcpy(&e.ev, msg->data, sizeof(e.ev));
    return 1;
}

// Reads until the acknowledgement of request `seq`; its error, or -1.
long wait_ack(long fd, u32 seq, u32 ack)
{
    event e;
    while (next_event(fd, e) == 1) {
        if (e.ev.what != PROC_EVENT_NONE || e.seq != seq)
            continue;
        if (e.ack != ack + 1 || e.ev.cpu != (u32)-1)
            return -1;
        return e.ev.event_data.ack.err;
    }
    return -1;
}

// The pid an event is about (the child's for a fork).
u32 subject(const proc_event &ev)
{
    return ev.what == PROC_EVENT_FORK ? ev.event_data.fork.child_pid : ev.event_data.exec.process_pid;
}

// ---- one child's life

// The exec'd child: each step one event, the test stepping in between
// for the ptrace attach and detach.
int child_body()
{
    if (sys(__NR_setresuid, 1000, -1, -1) != 0 || sys(__NR_setresgid, 1000, 2000, -1) != 0)
        return 10;
    if (sys(__NR_setsid) != sys_getpid())
        return 11;
    // No core file: the dump's report is what matters.
    rlimit none = {0, 0};
    sys(__NR_setrlimit, RLIMIT_CORE, L(&none));
    char c = 'r';
    if (sys_write(kToParent, &c, 1) != 1 || sys_read(kFromParent, &c, 1) != 1)
        return 12;
    if (sys(__NR_prctl, PR_SET_NAME, L("cn-child")) != 0)
        return 13;
    sys_kill((int)sys_getpid(), SIGABRT);
    return 14;
}

int child_events()
{
    long fd = cn_open(1u << (CN_IDX_PROC - 1));
    CHECK(fd >= 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 1, 41) > 0);
    CHECK(wait_ack(fd, 1, 41) == 0);

    int down[2], up[2];
    CHECK(sys(__NR_pipe, L(down)) == 0 && sys(__NR_pipe, L(up)) == 0);
    const long self = sys_getpid();
    long pid = sys_fork();
    CHECK(pid >= 0);
    if (pid == 0) {
        sys(__NR_dup2, down[0], kFromParent);
        sys(__NR_dup2, up[1], kToParent);
        const char *argv[] = {kSelf, "child", nullptr};
        const char *envp[] = {nullptr};
        sys_execve(kSelf, argv, envp);
        sys_exit(99);
    }
    char c;
    CHECK(sys_read(up[0], &c, 1) == 1);
    CHECK(sys(__NR_ptrace, PTRACE_ATTACH, pid, 0, 0) == 0);
    int status = -1;
    CHECK(sys_wait4((int)pid, &status, __WALL) == pid);
    CHECK(stopped_by(status, SIGSTOP));
    CHECK(sys(__NR_ptrace, PTRACE_DETACH, pid, 0, 0) == 0);
    CHECK(sys_write(down[1], &c, 1) == 1);
    CHECK(sys_wait4((int)pid, &status, 0) == pid);
    CHECK(killed_by(status, SIGABRT));

    // A clone with another exit signal, ending with a code.  The signal
    // would end this process: it stays blocked.
    sigset_t usr1 = sigset_of(SIGUSR1);
    CHECK(sys_rt_sigprocmask(SIG_BLOCK, &usr1, nullptr) == 0);
    long pid2 = sys(__NR_clone, SIGUSR1, 0, 0, 0, 0);
    CHECK(pid2 >= 0);
    if (pid2 == 0)
        sys_exit(3);
    int status2 = -1;
    CHECK(sys_wait4((int)pid2, &status2, __WCLONE) == pid2);
    CHECK(exited_with(status2, 3));

    struct step {
        u32 what;
        u32 a, b; // the two ids after pid and tgid
    };
    const u32 me = (u32)self;
    const step want[] = {
        {PROC_EVENT_FORK, 0, 0},       {PROC_EVENT_EXEC, 0, 0},       {PROC_EVENT_UID, 1000, 0},
        {PROC_EVENT_GID, 1000, 2000},  {PROC_EVENT_SID, 0, 0},        {PROC_EVENT_PTRACE, me, me},
        {PROC_EVENT_PTRACE, 0, 0},     {PROC_EVENT_COMM, 0, 0},       {PROC_EVENT_COREDUMP, 0, 0},
        {PROC_EVENT_EXIT, (u32)status, SIGCHLD},
    };
    unsigned int next = 0;
    u64 last_time = 0;
    bool second_exit = false;
    event e;
    while ((next < sizeof(want) / sizeof(want[0]) || !second_exit) && next_event(fd, e) == 1) {
        const proc_event &ev = e.ev;
        if (ev.what == PROC_EVENT_EXIT && ev.event_data.exit.process_pid == (u32)pid2) {
            CHECK(ev.event_data.exit.process_tgid == (u32)pid2);
            CHECK(ev.event_data.exit.exit_code == 0x300 && ev.event_data.exit.exit_signal == SIGUSR1);
            second_exit = true;
            continue;
        }
        if (ev.what == PROC_EVENT_NONE || subject(ev) != (u32)pid)
            continue;
        if (next >= sizeof(want) / sizeof(want[0])) {
            print_num("event after the exit", ev.what);
            CHECK(false);
        }
        const step &s = want[next++];
        if (ev.what != s.what)
            print_num("unexpected event kind", ev.what);
        CHECK(ev.what == s.what);
        CHECK(e.ack == 0);
        CHECK(ev.timestamp_ns >= last_time);
        last_time = ev.timestamp_ns;
        const u32 *ids = (const u32 *)&ev.event_data;
        if (ev.what == PROC_EVENT_FORK) {
            CHECK(ids[0] == me && ids[1] == me && ids[2] == (u32)pid && ids[3] == (u32)pid);
            continue;
        }
        CHECK(ids[0] == (u32)pid && ids[1] == (u32)pid);
        if (ev.what == PROC_EVENT_COMM)
            CHECK(!memcmp(ev.event_data.comm.comm, "cn-child\0\0\0\0\0\0\0", 16));
        else
            CHECK(ids[2] == s.a && ids[3] == s.b);
    }
    CHECK(next == sizeof(want) / sizeof(want[0]) && second_exit);
    CHECK(send_ctl(fd, PROC_CN_MCAST_IGNORE, 2) > 0);
    sys_close((int)fd);
    return 0;
}

// ---- the rules of subscribing

int unprivileged_listen(long)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 10;
    long fd = cn_open(0);
    if (fd < 0)
        return 11;
    // Joining the group is for the privileged.
    sockaddr_nl a = {AF_NETLINK, 0, 0, 1u << (CN_IDX_PROC - 1)};
    if (sc(SYS_BIND, fd, L(&a), sizeof(a)) != -EPERM)
        return 12;
    return send_ctl(fd, PROC_CN_MCAST_LISTEN, 20, 5) > 0 ? 0 : 13;
}

int wait_for_go(long fd)
{
    char c;
    return sys_read((int)fd, &c, 1) == 1 ? 0 : 1;
}

int subscription_rules()
{
    char text[256];
    CHECK(read_file("/proc/net/connector", text, sizeof(text)) > 0);
    CHECK(contains(text, "Name            ID\n") && contains(text, "\ncn_proc         1:1\n"));

    long fd = cn_open(1u << (CN_IDX_PROC - 1));
    CHECK(fd >= 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 10) > 0);
    CHECK(wait_ack(fd, 10, 0) == 0);

    // While someone listens, an unprivileged request is answered EPERM
    // and counts nothing; an unknown operation is answered EINVAL.
    CHECK(exited_with(reap(spawn(unprivileged_listen)), 0));
    CHECK(wait_ack(fd, 20, 5) == EPERM);
    CHECK(send_ctl(fd, 7, 30) > 0);
    CHECK(wait_ack(fd, 30, 0) == EINVAL);
    // A `len` other than 4, or a `len` of 4 over a payload never sent, is
    // ignored: no answer.
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 40, 0, 3) > 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 50, 0, 4, 0) > 0);
    // Back to no subscriber: IGNORE is not answered then, unless one of
    // the requests above counted.
    CHECK(send_ctl(fd, PROC_CN_MCAST_IGNORE, 60) > 0);

    // Nobody subscribes now: a fork, a name change and the same ignored
    // requests reach nobody.
    int go[2];
    CHECK(sys(__NR_pipe, L(go)) == 0);
    long quiet = spawn(wait_for_go, go[0]);
    CHECK(quiet > 0);
    CHECK(sys(__NR_prctl, PR_SET_NAME, L("cn-quiet")) == 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 70, 0, 3) > 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 80, 0, 4, 0) > 0);
    CHECK(sys(__NR_prctl, PR_SET_NAME, L("cn-quiet2")) == 0);

    // Subscribed again: everything sent before lies ahead of this answer.
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 90) > 0);
    const u32 self = (u32)sys_getpid();
    event e;
    for (;;) {
        CHECK(next_event(fd, e) == 1);
        const proc_event &ev = e.ev;
        if (ev.what == PROC_EVENT_NONE) {
            if (e.seq == 90)
                break;
            print_num("answered request", e.seq);
            CHECK(false);
        }
        CHECK(!(ev.what == PROC_EVENT_FORK && ev.event_data.fork.child_pid == (u32)quiet));
        CHECK(!(ev.what == PROC_EVENT_COMM && ev.event_data.comm.process_pid == self));
    }
    CHECK(e.ev.event_data.ack.err == 0);
    // The quiet child's end is heard.
    CHECK(sys_write(go[1], "g", 1) == 1);
    CHECK(exited_with(reap(quiet), 0));
    bool heard = false;
    while (!heard && next_event(fd, e) == 1)
        heard = e.ev.what == PROC_EVENT_EXIT && e.ev.event_data.exit.process_pid == (u32)quiet;
    CHECK(heard);
    CHECK(send_ctl(fd, PROC_CN_MCAST_IGNORE, 100) > 0);
    sys_close((int)fd);
    return 0;
}

// ---- sequence numbers per CPU

constexpr int kNames = 6;

int rename_on(long cpu)
{
    if (!pin_to((int)cpu))
        return 10;
    char name[] = "cn-cpu0";
    name[6] = (char)('0' + cpu);
    for (int i = 0; i < kNames; i++)
        if (sys(__NR_prctl, PR_SET_NAME, L(name)) != 0)
            return 11;
    return 0;
}

// Every CPU numbers its own messages: whatever order they arrive in,
// the numbers each CPU gave form an unbroken run.
int per_cpu_sequence()
{
    int cpus[32];
    const int n = online_cpus(cpus);
    CHECK(n > 0 && n <= 8);
    long fd = cn_open(1u << (CN_IDX_PROC - 1));
    CHECK(fd >= 0);
    CHECK(send_ctl(fd, PROC_CN_MCAST_LISTEN, 1) > 0);
    CHECK(wait_ack(fd, 1, 0) == 0);

    long pids[8];
    for (int i = 0; i < n; i++) {
        pids[i] = spawn(rename_on, cpus[i]);
        CHECK(pids[i] > 0);
    }
    for (int i = 0; i < n; i++)
        CHECK(exited_with(reap(pids[i]), 0));

    // The numbers seen per CPU, in a window around the first one seen (a
    // lower one may still be on its way then).
    constexpr u32 kBelow = 256, kWindow = 1024;
    static bool seen[8][kWindow];
    u32 base[8] = {}, low[8] = {}, high[8] = {};
    bool any[8] = {};
    int renames[8] = {}, exits = 0;
    auto unbroken = [&]() {
        for (int c = 0; c < 8; c++)
            for (u32 s = low[c]; any[c] && s <= high[c]; s++)
                if (!seen[c][s - base[c]])
                    return false;
        return true;
    };
    event e;
    // Until every child's end is heard and no CPU's run has a hole: a
    // number never delivered keeps the case waiting, and its alarm fails it.
    while (exits < n || !unbroken()) {
        CHECK(next_event(fd, e) == 1);
        const proc_event &ev = e.ev;
        if (ev.what == PROC_EVENT_NONE)
            continue;
        CHECK(ev.cpu < 8);
        const u32 c = ev.cpu;
        if (!any[c]) {
            any[c] = true;
            base[c] = e.seq > kBelow ? e.seq - kBelow : 0;
            low[c] = high[c] = e.seq;
        }
        CHECK(e.seq >= base[c] && e.seq - base[c] < kWindow);
        if (seen[c][e.seq - base[c]])
            print_num("number given twice", e.seq);
        CHECK(!seen[c][e.seq - base[c]]);
        seen[c][e.seq - base[c]] = true;
        low[c] = e.seq < low[c] ? e.seq : low[c];
        high[c] = e.seq > high[c] ? e.seq : high[c];
        for (int i = 0; i < n; i++) {
            if (subject(ev) != (u32)pids[i])
                continue;
            if (ev.what == PROC_EVENT_COMM) {
                CHECK(c == (u32)cpus[i]);
                renames[i]++;
            }
            if (ev.what == PROC_EVENT_EXIT)
                exits++;
        }
    }
    for (int i = 0; i < n; i++)
        CHECK(renames[i] == kNames);
    CHECK(send_ctl(fd, PROC_CN_MCAST_IGNORE, 2) > 0);
    sys_close((int)fd);
    return 0;
}

const user_case cases[] = {
    {"child_events", child_events},
    {"subscription_rules", subscription_rules},
    {"per_cpu_sequence", per_cpu_sequence},
};

} // namespace

int main(int argc, char **argv, char **)
{
    // The exec'd child of child_events.
    if (argc > 1 && streq(argv[1], "child"))
        sys_exit(child_body());
    run_cases(argv[0], cases, sizeof(cases) / sizeof(cases[0]), argc, argv);
}
