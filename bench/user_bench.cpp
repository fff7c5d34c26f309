// User-space micro-benchmarks, run as /init of the bench archive by
// `make bench` under -icount shift=0, where the time-stamp counter counts
// guest instructions, so the figures repeat from run to run.
//
// Each figure is counter ticks per operation beside its floor, measured in
// the same run: the empty loop for the memory operations, an int $0x80
// beyond the table (entry and exit with no handler) for the system calls
// (also for those made through the vDSO's entry, to compare the two),
// the signal round trip and the pipe-pair ping-pong, a bare page copy for
// the pipe throughput.  Over lo, a TCP stream is judged against the bare
// page copy and the TCP and UDP request/response trips against the local
// stream socket ping-pong ("bench_net" runs these alone); over ::1 the
// stream, both trips and the raw ICMP echo are judged against their IPv4
// figures of the run.  On a run that
// has the test block driver's disk 0, a cached 4 KiB read of it is judged against the same read of a tmpfs
// file, its 1 MiB direct reads and writes against a bare 1 MiB copy.  With
// "bench_swap", the run swaps to that disk instead: an access that brings
// one page in and pushes another out, against a minor fault of a cached
// tmpfs page.  Open+close and stat of a tmpfs file are judged against
// the trap, a cached 4 KiB read of it against a bare page copy; with
// "bench_setovix" (a boot under SETovix behind t_stx_init) these and the
// UDP trip run alone, confined, under keys of their own, which the table
// holds to the same paths of the run without the module; with
// "bench_sumivo" (under Sumivo, this program its own loader) the
// open+close and stat of the file run in a disabled domain and again in
// an enforcing one, held to the first figures; with "bench_ostrand"
// (under Ostrand) the same, and the 4 KiB read, unconfined and then under
// a profile of 50 file rules that /init executing itself attaches to.
// Three figures
// are judged against another path: the
// futex ping-pong between threads against the pipe ping-pong (its "floor"
// is that figure), an event counter's write+read against the same through
// a pipe, and the uncontended lock pairs, which must stay in user
// space, against the system-call floor.  Nothing here judges the numbers: the figures are
// printed (seen once the console has a driver), and /init exits 0 unless
// an operation itself failed.
//
// "bench_profile=KEY" in the environment (from the kernel's command line)
// marks one benchmark's timed loop for tools/profile-bench.py, as the
// kernel's benchmarks do (bench_profile.h).
#include "runtime/ulib.h"

#include <uapi/tovix/audit.h>
#include <uapi/tovix/auxvec.h>
#include <uapi/tovix/eventpoll.h>
#include <uapi/tovix/futex.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/perf_event.h>
#include <uapi/tovix/resource.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/tcp.h>

#include "ipv4/inet_client.h"
#include "packet/packet_client.h"

namespace {

constexpr unsigned int ROUNDS = 2048;

const char *profile_key;

extern "C" {
// Out of line and told apart by their bodies, so that each has an address
// of its own for the profiler's stops.
noinline __used void bench_profile_begin() { __asm__ __volatile__("nop" ::: "memory"); }
noinline __used void bench_profile_end() { __asm__ __volatile__("nop; nop" ::: "memory"); }
}

bool profiling(const char *key) { return key && profile_key && streq(profile_key, key); }

// Says what the profiler's trace covers, then opens it.
void profile_begin(const char *key, unsigned long ops)
{
    char buf[24];
    print("bench-profile: ");
    print(key);
    print(" ");
    print(utoa(ops, buf));
    print(" operations\n");
    bench_profile_begin();
}

u64 rdtsc()
{
    unsigned int lo, hi;
    __asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
    return (u64)hi << 32 | lo;
}

// Ticks per call of op, averaged over rounds after a warm-up; the timed
// loop is marked for the profiler when key is the one it asked for (units:
// the operations one call of op counts for).
template <typename Op>
unsigned long per_op(Op op, unsigned int rounds = ROUNDS, const char *key = nullptr, unsigned int units = 1)
{
    for (unsigned int i = 0; i < 16; i++)
        op();
    bool profiled = profiling(key);
    if (profiled) {
        profile_begin(key, (unsigned long)rounds * units);
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < rounds; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    return (unsigned long)ticks / rounds;
}

// The line for people, then the one tools/bench-table.py reads.
void report(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    char buf[24];
    // In two steps: a figure of many ticks would overflow ticks * 100.
    unsigned long hundredths = floor ? ticks / floor * 100 + ticks % floor * 100 / floor : 0;
    print("bench: ");
    print(what);
    print(" ");
    print(utoa(ticks, buf));
    print(" per op, floor ");
    print(utoa(floor, buf));
    print(", ratio ");
    print(utoa(hundredths / 100, buf));
    print(".");
    if (hundredths % 100 < 10)
        print("0");
    print(utoa(hundredths % 100, buf));
    print("\n");
    print("bench-data: ");
    print(key);
    print(" ");
    print(utoa(ticks, buf));
    print(" ");
    print(utoa(floor, buf));
    print("\n");
}

long raw_int80(long nr)
{
    long r;
    __asm__ __volatile__("int $0x80" : "=a"(r) : "0"(nr) : "memory");
    return r;
}

// A call through the vDSO's system-call entry (AT_SYSINFO), as the C
// library makes its calls: SYSENTER where the processor has it.
unsigned long vsyscall_entry;
long vsys(long nr)
{
    long r;
    __asm__ __volatile__("call *%2" : "=a"(r) : "0"(nr), "m"(vsyscall_entry) : "memory", "cc");
    return r;
}

unsigned long empty_floor()
{
    return per_op([] { __asm__ __volatile__("" ::: "memory"); });
}
unsigned long syscall_floor()
{
    return per_op([] { raw_int80(1000); });
}

// A bare copy of one page, as the kernel copies (string moves), the floor
// of the pipe throughput.
unsigned char copy_src[4096], copy_dst[4096];
unsigned long copy_floor()
{
    return per_op([] {
        void *d = copy_dst;
        const void *s = copy_src;
        unsigned long n = sizeof(copy_dst) / 4;
        __asm__ __volatile__("rep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    });
}

long make_pipe(int fds[2]) { return sys(__NR_pipe2, L(fds), 0); }

// The calling task's policy, at priority 0: a fair one (batch or idle)
// that changes only what its wake-ups preempt.
constexpr int SCHED_BATCH = 3, SCHED_IDLE = 5;
bool set_policy(int policy)
{
    struct sched_param none = {0};
    return sys(__NR_sched_setscheduler, 0, policy, L(&none)) == 0;
}

// Reads everything until the end of file, then exits.
// Each read lands at the buffer offset that matches its stream offset
// modulo 8, so the kernel's copy sees source and destination aligned alike
// however the reads before it were cut: a read starting at an odd stream
// offset into an aligned buffer would take the slower copy for buffers
// misaligned to each other, and the figure would move with the cut.
[[noreturn]] void drain(int fd)
{
    alignas(8) static unsigned char sink[65536 + 8];
    unsigned long total = 0;
    long n;
    while ((n = sys_read(fd, sink + (total & 7), 65536)) > 0)
        total += (unsigned long)n;
    sys_exit(0);
}

// Pages written into a pipe that a child drains: ticks per page.
bool pipe_throughput(unsigned long &ticks)
{
    int fds[2];
    if (make_pipe(fds) != 0)
        return false;
    long child = sys_fork();
    if (child == 0) {
        sys_close(fds[1]);
        drain(fds[0]);
    }
    sys_close(fds[0]);
    static unsigned char chunk[65536];
    bool ok = child > 0;
    // Whole 64 KiB writes: 16 pages each.
    ticks = per_op([&] { ok &= sys_write(fds[1], chunk, sizeof(chunk)) == (long)sizeof(chunk); }, ROUNDS / 8,
                   "pipe_throughput", 16) /
            16;
    sys_close(fds[1]);
    int st = 0;
    ok &= sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0;
    return ok;
}

// One byte there and back through a pipe pair: two switches per trip.
//
// Two equal tasks sit on the edge of wake-up preemption: the echo's wake-up
// of the timing side preempts the echo only while the echo leads by more
// than the wake-up granularity in virtual runtime, a lead the fork's start
// debit gives it and the ticks then wear down or restore; without it both
// reads sleep and each trip has two wake-ups.  Which trips took which path
// was decided by where the ticks fell, so a longer program before this
// loop, or a host that kept the boot idle longer, moved the figure by 500
// (5,931 against 6,451).  The echo runs at the idle policy, which every
// wake-up of a normal task preempts: each trip is then one wake-up that
// preempts, one sleep and two switches, whatever the history.
// A counting event of this task (nothing sampled): a descriptor or an error.
long perf_count_self(unsigned int type, unsigned long long config)
{
    perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = type;
    a.size = sizeof(a);
    a.config = config;
    return sys(__NR_perf_event_open, L(&a), 0, -1, -1, 0);
}

bool pipe_ping_pong(unsigned long &ticks, const char *key = "pipe_pingpong", bool task_clock = false)
{
    int there[2], back[2];
    if (make_pipe(there) != 0 || make_pipe(back) != 0)
        return false;
    long clock = task_clock ? perf_count_self(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK) : 0;
    if (clock < 0)
        return false;
    long child = sys_fork();
    if (child == 0) {
        if (!set_policy(SCHED_IDLE))
            sys_exit(1);
        if (task_clock && perf_count_self(PERF_TYPE_SOFTWARE, PERF_COUNT_SW_TASK_CLOCK) < 0)
            sys_exit(1);
        // Our copies of the parent's ends would keep the end of file away.
        sys_close(there[1]);
        sys_close(back[0]);
        char c;
        while (sys_read(there[0], &c, 1) == 1)
            if (sys_write(back[1], &c, 1) != 1)
                sys_exit(1);
        sys_exit(0);
    }
    sys_close(there[0]);
    sys_close(back[1]);
    bool ok = child > 0;
    ticks = per_op([&] {
        char c = 'p';
        ok &= sys_write(there[1], &c, 1) == 1 && sys_read(back[0], &c, 1) == 1;
    }, ROUNDS, key);
    sys_close(there[1]);
    int st = 0;
    ok &= sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0;
    if (task_clock) {
        // The clock ran through the trips: it saw them.
        unsigned long long ns = 0;
        ok &= sys_read((int)clock, &ns, sizeof(ns)) == (long)sizeof(ns) && ns > 0;
        sys_close((int)clock);
    }
    return ok;
}

// The same trip with both tasks in a "cpu" control group two levels deep:
// each switch then walks the group's entities as well as the root queue's.
bool cgroup_ping_pong(unsigned long &ticks)
{
    constexpr const char *root = "/tmp/cgbench";
    sys_mkdir(root, 0755);
    if (sys(__NR_mount, L("cgroup"), L(root), L("cgroup"), 0, L("cpu")) != 0)
        return false;
    bool ok = sys_mkdir("/tmp/cgbench/a", 0755) == 0 && sys_mkdir("/tmp/cgbench/a/b", 0755) == 0;
    // The echo child is forked in the group, as its parent now is.
    ok = ok && write_text_file("/tmp/cgbench/a/b/tasks", "0") > 0;
    ok = ok && pipe_ping_pong(ticks, "pipe_pingpong_cgroup");
    ok &= write_text_file("/tmp/cgbench/tasks", "0") > 0;
    ok &= sys(__NR_rmdir, L("/tmp/cgbench/a/b")) == 0 && sys(__NR_rmdir, L("/tmp/cgbench/a")) == 0;
    ok &= sys(__NR_umount, L(root), 0) == 0;
    return ok;
}

// Local stream sockets against the pipes of the same run: a connected
// pair from socketpair, read and written like a pipe.
long unix_pair(int type, int fds[2])
{
    long args[4] = {1 /* AF_UNIX */, type, 0, L(fds)};
    return sys(__NR_socketcall, 8 /* SYS_SOCKETPAIR */, L(args));
}
constexpr int UNIX_STREAM = 1, UNIX_DGRAM = 2;

// Pages written into a stream socket whose other end a child drains:
// ticks per page (floor: the pipe throughput).
bool unix_throughput(unsigned long &ticks)
{
    int fds[2];
    if (unix_pair(UNIX_STREAM, fds) != 0)
        return false;
    long child = sys_fork();
    if (child == 0) {
        sys_close(fds[0]);
        drain(fds[1]);
    }
    sys_close(fds[1]);
    static unsigned char chunk[65536];
    bool ok = child > 0;
    ticks = per_op([&] { ok &= sys_write(fds[0], chunk, sizeof(chunk)) == (long)sizeof(chunk); }, ROUNDS / 8,
                   "unix_throughput", 16) /
            16;
    sys_close(fds[0]);
    int st = 0;
    ok &= sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0;
    return ok;
}

// One byte there and back over a local socket pair between two processes
// (floor: the pipe-pair ping-pong).
bool reaped(long child)
{
    int st = 0;
    return sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0;
}

// One byte there and back between `mine` and a child echoing on `theirs`:
// ticks per round trip.  The child stops at its end of input: a stream's
// shutdown, a datagram of nothing.
bool echo_ping_pong(int mine, int theirs, bool stream, const char *key, unsigned long &ticks)
{
    long child = sys_fork();
    if (child == 0) {
        sys_close(mine);
        char c;
        while (sys_read(theirs, &c, 1) == 1)
            if (sys_write(theirs, &c, 1) != 1)
                sys_exit(1);
        sys_exit(0);
    }
    sys_close(theirs);
    bool ok = child > 0;
    ticks = per_op([&] {
        char c = 'p';
        ok &= sys_write(mine, &c, 1) == 1 && sys_read(mine, &c, 1) == 1 && c == 'p';
    }, ROUNDS, key);
    if (stream) {
        long args[2] = {mine, 1 /* SHUT_WR */};
        sys(__NR_socketcall, 13 /* SYS_SHUTDOWN */, L(args));
    } else
        sys_write(mine, "", 0);
    ok &= reaped(child);
    sys_close(mine);
    return ok;
}

bool unix_ping_pong(int type, const char *key, unsigned long &ticks)
{
    int fds[2];
    return unix_pair(type, fds) == 0 && echo_ping_pong(fds[0], fds[1], type == UNIX_STREAM, key, ticks);
}

// The loopback address of either family, 127.0.0.1 or ::1, with the
// length the calls take for it: the same benchmark runs over both, and
// the IPv6 figure is judged against the IPv4 one of the run.
struct lo_name {
    union {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    int len;
};

lo_name lo_addr(int family, unsigned short port)
{
    lo_name n;
    memset(&n, 0, sizeof(n));
    if (family == AF_INET6) {
        n.v6.sin6_family = AF_INET6;
        n.v6.sin6_port = inet_client::bswap16(port);
        n.v6.sin6_addr.s6_addr[15] = 1;
        n.len = sizeof(n.v6);
    } else {
        n.v4 = inet_client::to_addr(inet_client::LOOPBACK);
        n.v4.sin_port = inet_client::bswap16(port);
        n.len = sizeof(n.v4);
    }
    return n;
}

// A 56-byte ICMP echo to 127.0.0.1 and its reply, through a raw ICMP
// socket (as busybox ping sends them); the socket filters out its own
// requests, so each round reads the reply only.  Floor: the local
// datagram ping-pong of the same run.  Over IPv6 the same echo to ::1
// through a raw ICMPv6 socket (as busybox ping6 sends it: the kernel sums
// the message, the reply comes without the IP header), judged against
// the IPv4 echo.  False when the round failed; no figure (absent) when
// this image has no such family.
int icmp_echo_lo(int family, unsigned long &ticks)
{
    bool v6 = family == AF_INET6;
    long args[3] = {family, 3 /* SOCK_RAW */, v6 ? 58 /* ICMPV6 */ : 1 /* ICMP */};
    long fd = sys(__NR_socketcall, 1 /* SYS_SOCKET */, L(args));
    if (fd == -97 /* EAFNOSUPPORT */)
        return -1;
    if (fd < 0)
        return 0;
    bool ok = inet_client::lo_up();
    // Echo requests blocked: ICMP type 8, ICMPv6 type 128.
    u32 filter[8] = {};
    if (v6)
        filter[ICMPV6_ECHO_REQUEST >> 5] = 1u << (ICMPV6_ECHO_REQUEST & 31);
    else
        filter[0] = 1u << 8;
    long sargs[5] = {fd, v6 ? 58 /* SOL_ICMPV6 */ : 255 /* SOL_RAW */, 1 /* ICMP(V6)_FILTER */, L(filter),
                     v6 ? 32 : 4};
    ok &= sys(__NR_socketcall, 14 /* SYS_SETSOCKOPT */, L(sargs)) == 0;
    lo_name to = lo_addr(family, 0);
    unsigned char req[64] = {(unsigned char)(v6 ? ICMPV6_ECHO_REQUEST : 8), 0, 0, 0, 0x12, 0x34, 0, 0};
    for (int i = 8; i < 64; i++)
        req[i] = (unsigned char)i;
    // The reply as read: behind the IPv4 header, alone over IPv6.
    long reply_len = v6 ? 64 : 84;
    int reply_type = v6 ? 0 : 20;
    unsigned char reply = v6 ? ICMPV6_ECHO_REPLY : 0;
    unsigned short seq = 0;
    ticks = per_op([&] {
        req[6] = (unsigned char)(seq >> 8);
        req[7] = (unsigned char)seq++;
        req[2] = req[3] = 0;
        if (!v6) {
            u32 sum = 0;
            for (int i = 0; i < 64; i += 2)
                sum += (u32)(req[i] | (req[i + 1] << 8));
            while (sum >> 16)
                sum = (sum & 0xffff) + (sum >> 16);
            req[2] = (unsigned char)~sum;
            req[3] = (unsigned char)(~sum >> 8);
        }
        long sa[6] = {fd, L(req), 64, 0, L(&to), to.len};
        ok &= sys(__NR_socketcall, 11 /* SYS_SENDTO */, L(sa)) == 64;
        unsigned char buf[128];
        long ra[6] = {fd, L(buf), sizeof(buf), 0, 0, 0};
        ok &= sys(__NR_socketcall, 12 /* SYS_RECVFROM */, L(ra)) == reply_len && buf[reply_type] == reply;
    }, ROUNDS, v6 ? "icmp6_echo_lo" : "icmp_echo_lo");
    sys_close((int)fd);
    return ok ? 1 : 0;
}

// ---- TCP and UDP over lo
//
// Every wait on a socket is bounded by a ten-second receive timeout: lo
// delivers within the sending call, only what never comes waits that long.

constexpr unsigned short BENCH_PORT = 5001;

long sock_call(int call, long a0 = 0, long a1 = 0, long a2 = 0)
{
    long args[3] = {a0, a1, a2};
    return inet_client::socketcall(call, args);
}

int tcp_listener(int family, unsigned short port)
{
    int fd = inet_client::open_socket(family, SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    inet_client::set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    lo_name sin = lo_addr(family, port);
    if (sock_call(SYS_BIND, fd, L(&sin), sin.len) < 0 || sock_call(SYS_LISTEN, fd, 64) < 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// Gives fd an MD5 signature key for 127.0.0.1.
bool set_lo_md5_key(int fd)
{
    struct tcp_md5sig m;
    memset(&m, 0, sizeof(m));
    sockaddr_in *sin = reinterpret_cast<sockaddr_in *>(&m.tcpm_addr);
    *sin = lo_addr(AF_INET, 0).v4;
    m.tcpm_keylen = 16;
    memcpy(m.tcpm_key, "bench-md5-secret", 16);
    return inet_client::setopt(fd, IPPROTO_TCP, TCP_MD5SIG, &m, sizeof(m)) == 0;
}

// A connected TCP pair over lo, both ends with TCP_NODELAY when asked
// (the request/response trip) and both signing every segment when asked,
// client and server end (over IPv4 only).
bool tcp_pair(int family, bool nodelay, int &client, int &server, bool md5 = false)
{
    int l = tcp_listener(family, BENCH_PORT);
    if (l < 0)
        return false;
    client = inet_client::open_socket(family, SOCK_STREAM, 0);
    lo_name sin = lo_addr(family, BENCH_PORT);
    // The accepted end takes the listener's key.
    bool ok = client >= 0 && (!md5 || (set_lo_md5_key(l) && set_lo_md5_key(client)));
    ok = ok && sock_call(SYS_CONNECT, client, L(&sin), sin.len) == 0;
    server = ok ? (int)sock_call(SYS_ACCEPT, l, 0, 0) : -1;
    ok &= server >= 0;
    sys_close(l);
    int ends[2] = {client, server};
    for (int fd : ends) {
        if (fd < 0)
            continue;
        inet_client::recv_timeout(fd, 10);
        if (nodelay)
            ok &= inet_client::set_int(fd, IPPROTO_TCP, TCP_NODELAY, 1) == 0;
    }
    return ok;
}

long long tcpext(const char *name)
{
    static char text[8192];
    if (read_file("/proc/net/netstat", text, sizeof(text)) <= 0)
        return -1;
    return inet_client::pair_value(text, "TcpExt:", name);
}

long long udp_mib(const char *name)
{
    static char text[8192];
    if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    return inet_client::pair_value(text, "Udp:", name);
}

void print_signed(long long v)
{
    char buf[24];
    if (v < 0) {
        print("-");
        v = -v;
    }
    print(utoa((unsigned long)v, buf));
}

// Pages written into a TCP connection over lo whose other end a child
// drains: ticks per page, 64 KiB writes (floor: a bare page copy).  How
// many segments went straight to the reader's buffer is reported beside
// it.
bool tcp_throughput(int family, unsigned long &ticks)
{
    int c, s;
    if (!tcp_pair(family, false, c, s))
        return false;
    long long direct0 = tcpext("TCPHPHitsToUser"), queued0 = tcpext("TCPHPHits");
    long child = sys_fork();
    if (child == 0) {
        sys_close(c);
        drain(s);
    }
    sys_close(s);
    static unsigned char chunk[65536];
    bool ok = child > 0;
    ticks = per_op([&] { ok &= sys_write(c, chunk, sizeof(chunk)) == (long)sizeof(chunk); }, ROUNDS / 8,
                   family == AF_INET6 ? "tcp6_throughput" : "tcp_throughput", 16) /
            16;
    sys_close(c);
    int st = 0;
    ok &= sys_wait4((int)child, &st, 0) == child && exited(st) && exit_code(st) == 0;
    print(family == AF_INET6 ? "bench: tcp stream over ::1: TCPHPHitsToUser " : "bench: tcp stream: TCPHPHitsToUser ");
    print_signed(tcpext("TCPHPHitsToUser") - direct0);
    print(", TCPHPHits ");
    print_signed(tcpext("TCPHPHits") - queued0);
    char buf[24];
    print(" over ");
    print(utoa((ROUNDS / 8 + 16) * sizeof(chunk) / 1024, buf));
    print(" KiB\n");
    return ok;
}

// One byte there and back between two processes over TCP (TCP_NODELAY)
// and UDP (connected sockets); floor: the local stream socket ping-pong.
// The child echoes until end of file, or an empty datagram.
bool tcp_ping_pong(int family, unsigned long &ticks)
{
    int c, s;
    return tcp_pair(family, true, c, s) &&
           echo_ping_pong(c, s, true, family == AF_INET6 ? "tcp6_pingpong" : "tcp_pingpong", ticks);
}

// The same trip with MD5 signatures on both ends; floor: the unsigned trip.
bool tcp_md5_ping_pong(unsigned long &ticks)
{
    int c, s;
    return tcp_pair(AF_INET, true, c, s, true) && echo_ping_pong(c, s, true, "tcp_md5_pingpong", ticks);
}

// Two UDP sockets on lo bound and connected to each other.
bool udp_pair(int &a, int &b, int family = AF_INET)
{
    a = inet_client::open_socket(family, SOCK_DGRAM, 0);
    b = inet_client::open_socket(family, SOCK_DGRAM, 0);
    lo_name sa = lo_addr(family, BENCH_PORT), sb = lo_addr(family, BENCH_PORT + 1);
    bool ok = a >= 0 && b >= 0 && sock_call(SYS_BIND, a, L(&sa), sa.len) == 0 &&
              sock_call(SYS_BIND, b, L(&sb), sb.len) == 0 && sock_call(SYS_CONNECT, a, L(&sb), sb.len) == 0 &&
              sock_call(SYS_CONNECT, b, L(&sa), sa.len) == 0;
    if (a >= 0)
        inet_client::recv_timeout(a, 10);
    if (b >= 0)
        inet_client::recv_timeout(b, 10);
    return ok;
}

bool udp_ping_pong(int family, unsigned long &ticks, const char *key = nullptr)
{
    int a, b;
    return udp_pair(a, b, family) &&
           echo_ping_pong(a, b, false, key ? key : family == AF_INET6 ? "udp6_pingpong" : "udp_pingpong", ticks);
}

// 1472-byte datagrams (a 1500-byte frame's payload) sent to a child that
// counts them: ticks per datagram sent (floor: half the UDP
// request/response trip, one datagram's way from sender to reader), and
// how many never reached the reader.  The sender never waits for the
// reader, so a full receive buffer drops; the drops are reported, not
// judged.  A one-byte datagram ends the count; it is sent again until the
// child has it, since it may be dropped too.
bool udp_stream(unsigned long &ticks)
{
    int a, b;
    if (!udp_pair(a, b))
        return false;
    volatile unsigned long *counted =
        (volatile unsigned long *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((long)counted < 0 && (long)counted > -4096)
        return false;
    *counted = 0;
    long long rcvbuf0 = udp_mib("RcvbufErrors");
    long child = sys_fork();
    if (child == 0) {
        sys_close(a);
        static unsigned char dgram[2048];
        unsigned long n = 0;
        for (;;) {
            long got = sys_read(b, dgram, sizeof(dgram));
            if (got == 1472) {
                n++;
                continue;
            }
            *counted = n;
            sys_exit(got == 1 ? 0 : 1);
        }
    }
    sys_close(b);
    static unsigned char dgram[1472];
    bool ok = child > 0;
    unsigned long sent = 0;
    ticks = per_op([&] {
        long r = sys_write(a, dgram, sizeof(dgram));
        ok &= r == (long)sizeof(dgram) || r == -ENOBUFS;
        sent += r == (long)sizeof(dgram);
    }, ROUNDS, "udp_stream");
    int st = -1;
    for (int i = 0; i < 1000 && ok; i++) {
        sys_write(a, "e", 1);
        long r = sys_wait4((int)child, &st, 1 /* WNOHANG */);
        if (r == child)
            break;
        ok &= r == 0;
        sleep_ms(10);
    }
    ok &= exited(st) && exit_code(st) == 0;
    char buf[24];
    print("bench: udp stream: ");
    print(utoa(sent, buf));
    print(" datagrams of 1472 bytes sent, ");
    print(utoa(*counted, buf));
    print(" read, dropped ");
    print(utoa(sent - *counted, buf));
    print(" (RcvbufErrors ");
    print_signed(udp_mib("RcvbufErrors") - rcvbuf0);
    print(")\n");
    ok &= *counted <= sent;
    sys_munmap((void *)counted, 4096);
    sys_close(a);
    return ok;
}

// A TCP connection made, accepted and closed by one process, the client
// closing first so that its ends pile up in TIME-WAIT, with tcp_tw_reuse
// set; the count is bounded well below the ephemeral ports so that the
// figure is the path's, not a search for a free port (floor: the TCP
// request/response trip).
bool tcp_connect_close(unsigned long &ticks)
{
    long long reuse = read_number_file("/proc/sys/net/ipv4/tcp_tw_reuse");
    if (write_number_file("/proc/sys/net/ipv4/tcp_tw_reuse", 1) < 0)
        return false;
    int l = tcp_listener(AF_INET, BENCH_PORT + 2);
    if (l < 0)
        return false;
    inet_client::recv_timeout(l, 10);
    sockaddr_in sin = lo_addr(AF_INET, BENCH_PORT + 2).v4;
    bool ok = true;
    ticks = per_op([&] {
        int c = inet_client::inet_socket(SOCK_STREAM, 0);
        bool made = c >= 0 && sock_call(SYS_CONNECT, c, L(&sin), sizeof(sin)) == 0;
        ok &= made;
        int s = made ? (int)sock_call(SYS_ACCEPT, l, 0, 0) : -1;
        ok &= s >= 0;
        sys_close(c);
        sys_close(s);
    }, ROUNDS, "tcp_connect");
    sys_close(l);
    write_number_file("/proc/sys/net/ipv4/tcp_tw_reuse", reuse);
    return ok;
}

// 64 bytes written and read back by one process: through a pipe, and
// through a System V message queue, which must stay within half again of
// the pipe; one uncontended semaphore operation must cost less than the
// pipe pair (one lock, no allocation).  Both go through ipc(), as the C
// library calls them.
bool pipe_write_read64(unsigned long &ticks)
{
    int fds[2];
    if (make_pipe(fds) != 0)
        return false;
    bool ok = true;
    ticks = per_op([&] {
        unsigned char b[64] = {};
        ok &= sys_write(fds[1], b, 64) == 64 && sys_read(fds[0], b, 64) == 64;
    }, ROUNDS, "pipe_rw64");
    sys_close(fds[0]);
    sys_close(fds[1]);
    return ok;
}

long ipc(long call, long first, long second, long third, const void *ptr, long fifth = 0)
{
    return sys(__NR_ipc, call, first, second, third, L(ptr), fifth);
}
constexpr long IPC_CREAT_0600 = 01000 | 0600, IPC_RMID_64 = 0 | 0x100;
constexpr long MSGSND_OP = 11, MSGRCV_OP = 12, MSGGET_OP = 13, MSGCTL_OP = 14;
constexpr long SEMOP_OP = 1, SEMGET_OP = 2, SEMCTL_OP = 3;

bool sysv_msg_pair(unsigned long &ticks)
{
    long id = ipc(MSGGET_OP, 0, IPC_CREAT_0600, 0, nullptr);
    if (id < 0)
        return false;
    struct {
        long mtype;
        unsigned char text[64];
    } m = {1, {}};
    bool ok = true;
    ticks = per_op([&] {
        ok &= ipc(MSGSND_OP, id, 64, 0, &m) == 0;
        // Version 1: buffer and type passed directly.
        ok &= ipc(1 << 16 | MSGRCV_OP, id, 64, 0, &m, 0) == 64;
    }, ROUNDS, "sysv_msg64");
    ok &= ipc(MSGCTL_OP, id, IPC_RMID_64, 0, nullptr) == 0;
    return ok;
}

bool sysv_semop(unsigned long &ticks)
{
    long id = ipc(SEMGET_OP, 0, 1, IPC_CREAT_0600, nullptr);
    if (id < 0)
        return false;
    struct {
        unsigned short num;
        short op;
        short flg;
    } ops[2] = {{0, 1, 0}, {0, -1, 0}};
    bool ok = true;
    unsigned int i = 0;
    ticks = per_op([&] { ok &= ipc(SEMOP_OP, id, 1, 0, &ops[i++ & 1]) == 0; }, ROUNDS, "sysv_semop");
    long zero = 0;
    ok &= ipc(SEMCTL_OP, id, 0, IPC_RMID_64, &zero) == 0;
    return ok;
}

// Eight bytes written and read back by one process, through a pipe and
// through an event counter: an event counter must cost no more.
bool pipe_write_read8(unsigned long &ticks)
{
    int fds[2];
    if (make_pipe(fds) != 0)
        return false;
    bool ok = true;
    ticks = per_op([&] {
        u64 v = 1;
        ok &= sys_write(fds[1], &v, 8) == 8 && sys_read(fds[0], &v, 8) == 8;
    }, ROUNDS, "pipe_rw8");
    sys_close(fds[0]);
    sys_close(fds[1]);
    return ok;
}

bool eventfd_write_read(unsigned long &ticks)
{
    long fd = sys(__NR_eventfd2, 0, 0);
    if (fd < 0)
        return false;
    bool ok = true;
    ticks = per_op([&] {
        u64 v = 1;
        ok &= sys_write((int)fd, &v, 8) == 8 && sys_read((int)fd, &v, 8) == 8 && v == 1;
    }, ROUNDS, "eventfd_rw");
    sys_close((int)fd);
    return ok;
}

// ---- futexes between two threads, as a thread library uses them

long futex(volatile u32 *uaddr, int op, u32 val)
{
    return sys(__NR_futex, (long)uaddr, op, (long)val);
}

char thread_stack[16384] __attribute__((aligned(16)));

// The two turn words of the ping-pong: each side sleeps on its own word
// until the other sets it, then sets the other's and wakes it.
volatile u32 ping_word, pong_word, pong_stop;

int pong_thread(void *)
{
    for (;;) {
        while (__atomic_load_n(&ping_word, __ATOMIC_ACQUIRE) == 0)
            futex(&ping_word, FUTEX_WAIT_PRIVATE, 0);
        __atomic_store_n(&ping_word, 0, __ATOMIC_RELAXED);
        if (pong_stop)
            return 0;
        __atomic_store_n(&pong_word, 1, __ATOMIC_RELEASE);
        futex(&pong_word, FUTEX_WAKE_PRIVATE, 1);
    }
}

void ping()
{
    __atomic_store_n(&ping_word, 1, __ATOMIC_RELEASE);
    futex(&ping_word, FUTEX_WAKE_PRIVATE, 1);
    while (__atomic_load_n(&pong_word, __ATOMIC_ACQUIRE) == 0)
        futex(&pong_word, FUTEX_WAIT_PRIVATE, 0);
    __atomic_store_n(&pong_word, 0, __ATOMIC_RELAXED);
}

// One word there and back between two threads: two wakes, two waits and
// two switches per trip, as the pipe ping-pong has.
bool futex_ping_pong(unsigned long &ticks)
{
    static volatile u32 tid;
    tid = 0xffffffffu;
    if (spawn_thread(pong_thread, nullptr, thread_stack, sizeof(thread_stack), CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID,
                     &tid) <= 0)
        return false;
    ticks = per_op(ping, ROUNDS, "futex_pingpong");
    pong_stop = 1;
    __atomic_store_n(&ping_word, 1, __ATOMIC_RELEASE);
    futex(&ping_word, FUTEX_WAKE_PRIVATE, 1);
    // Joined as a thread library joins: on the TID word the exit clears.
    for (u32 v; (v = tid) != 0;)
        futex(&tid, FUTEX_WAIT, v);
    return true;
}

// Uncontended lock and unlock as the C library makes them: a plain mutex
// (0 free, 1 locked, 2 locked with waiters) and a priority-inheritance one
// (the owner's TID); neither may enter the kernel when nobody waits.
volatile u32 plain_lock, pi_lock;
u32 self_tid;
bool lock_entered_kernel;

void plain_lock_pair()
{
    if (!__sync_bool_compare_and_swap(&plain_lock, 0, 1))
        lock_entered_kernel = true;
    if (__atomic_exchange_n(&plain_lock, 0, __ATOMIC_RELEASE) == 2) {
        lock_entered_kernel = true;
        futex(&plain_lock, FUTEX_WAKE_PRIVATE, 1);
    }
}

void pi_lock_pair()
{
    if (!__sync_bool_compare_and_swap(&pi_lock, 0, self_tid)) {
        lock_entered_kernel = true;
        futex(&pi_lock, FUTEX_LOCK_PI_PRIVATE, 0);
    }
    if (!__sync_bool_compare_and_swap(&pi_lock, self_tid, 0)) {
        lock_entered_kernel = true;
        futex(&pi_lock, FUTEX_UNLOCK_PI_PRIVATE, 0);
    }
}

volatile unsigned int signals_seen;
// An epoll set of 1,000 pipes' read ends, one of them readable: an
// epoll_wait that returns it walks only the ready list, so it should cost
// about what poll() costs for that one descriptor (the floor).
struct poll_record {
    int fd;
    short events;
    short revents;
};
bool epoll_one_of_many(unsigned long &ticks, unsigned long &floor)
{
    constexpr int WATCHED = 1000;
    rlimit lim = {4096, 4096};
    if (sys(__NR_setrlimit, RLIMIT_NOFILE, L(&lim)) != 0)
        return false;
    long ep = sys(__NR_epoll_create1, 0);
    if (ep < 0)
        return false;
    int ready[2] = {-1, -1};
    for (int i = 0; i < WATCHED; i++) {
        int fds[2];
        if (make_pipe(fds) != 0)
            return false;
        epoll_event ev = {EPOLLIN, (u64)fds[0]};
        if (sys(__NR_epoll_ctl, ep, EPOLL_CTL_ADD, fds[0], L(&ev)) != 0)
            return false;
        if (i == WATCHED / 2)
            ready[0] = fds[0], ready[1] = fds[1];
    }
    if (sys_write(ready[1], "x", 1) != 1)
        return false;
    bool wrong = false;
    ticks = per_op([&] {
        epoll_event out[8];
        wrong |= sys(__NR_epoll_wait, ep, L(out), 8, 0) != 1 || out[0].data != (u64)ready[0];
    }, ROUNDS, "epoll_wait_1000");
    poll_record one = {ready[0], POLLIN, 0};
    floor = per_op([&] { wrong |= sys(__NR_poll, L(&one), 1, 0) != 1; });
    return !wrong;
}


// ---- block devices: disk 0 of the test block driver ("tbd.nr=1" on the
// command line of the run), against a tmpfs file and a bare copy.

long pread(int fd, void *b, size_t n, long off) { return sys(__NR_pread64, fd, L(b), (long)n, off, 0); }
long pwrite(int fd, const void *b, size_t n, long off) { return sys(__NR_pwrite64, fd, L(b), (long)n, off, 0); }

// The disk's node under /tmp, made from the "major:minor" sysfs gives;
// -ENOENT when the run has no such disk.
long open_tbd0(int flags)
{
    long r = make_block_node("tbd0", "/tmp/tbd0");
    return r < 0 ? r : sys_open("/tmp/tbd0", flags);
}

// 4 KiB reads over the first pages of a file, every one in the page cache
// after the warm-up (which reads each of them once).
constexpr unsigned int CACHED_PAGES = 16;
alignas(4096) unsigned char page_buf[4096];

unsigned long cached_preads(int fd, const char *key, bool &ok)
{
    unsigned int i = 0;
    return per_op([&] { ok &= pread(fd, page_buf, 4096, (long)(i++ % CACHED_PAGES) * 4096) == 4096; }, ROUNDS, key);
}

// Cached 4 KiB pread of the block device against the same of a tmpfs file.
bool bdev_cached_pread(unsigned long &ticks, unsigned long &floor)
{
    long dev = open_tbd0(O_RDONLY);
    if (dev < 0)
        return false;
    sys_mkdir("/tmp/shm", 0755);
    bool ok = sys(__NR_mount, L("tmpfs"), L("/tmp/shm"), L("tmpfs"), 0, 0) == 0;
    long file = sys_open("/tmp/shm/file", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ok &= file >= 0;
    for (unsigned int i = 0; ok && i < CACHED_PAGES; i++)
        ok &= sys_write((int)file, page_buf, 4096) == 4096;
    if (ok) {
        floor = cached_preads((int)file, "tmpfs_pread4k", ok);
        ticks = cached_preads((int)dev, "bdev_pread4k", ok);
    }
    sys_close((int)dev);
    if (file >= 0)
        sys_close((int)file);
    sys(__NR_umount, L("/tmp/shm"), 0);
    return ok;
}

// ---- tmpfs files: the paths a security module's inode and file checks
// sit on.  Open+close and stat of a file on a tmpfs mount (floor: the
// trap), and a cached 4 KiB read of the open file (floor: a bare page
// copy).  Under SETovix the same run under keys of their own.
struct file_keys {
    const char *open_close, *stat, *read4k;
};
constexpr file_keys PLAIN_FILE_KEYS = {"tmpfs_open_close", "tmpfs_stat", "tmpfs_read4k"};

bool tmpfs_file_benches(const file_keys &keys)
{
    static const char path[] = "/tmp/shm/file";
    sys_mkdir("/tmp/shm", 0755);
    bool ok = sys(__NR_mount, L("tmpfs"), L("/tmp/shm"), L("tmpfs"), 0, 0) == 0;
    long file = ok ? sys_open(path, O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
    ok &= file >= 0;
    for (unsigned int i = 0; ok && i < CACHED_PAGES; i++)
        ok &= sys_write((int)file, page_buf, 4096) == 4096;
    unsigned long open_close = 0, stat = 0, read4k = 0;
    if (ok) {
        open_close = per_op([&] {
            long fd = sys_open(path, O_RDONLY);
            ok &= fd >= 0 && sys_close((int)fd) == 0;
        }, ROUNDS, keys.open_close);
        alignas(8) static unsigned char st[128];    // a struct stat64 and room to spare
        stat = per_op([&] { ok &= sys(__NR_stat64, L(path), L(st)) == 0; }, ROUNDS, keys.stat);
        read4k = cached_preads((int)file, keys.read4k, ok);
    }
    if (file >= 0)
        sys_close((int)file);
    sys_unlink(path);
    sys(__NR_umount, L("/tmp/shm"), 0);
    if (!ok)
        return false;
    unsigned long trap = syscall_floor();
    report("open+close of a tmpfs file (floor: the trap)", keys.open_close, open_close, trap);
    report("stat of a tmpfs file (floor: the trap)", keys.stat, stat, trap);
    report("cached 4 KiB pread of an open tmpfs file (floor: a bare page copy)", keys.read4k, read4k, copy_floor());
    return true;
}

// Sequential 1 MiB O_DIRECT writes, then reads, over the disk, against a
// bare 1 MiB copy; what was written must come back.
constexpr unsigned int MIB = 1 << 20;
constexpr unsigned int DIO_ROUNDS = 32;
alignas(4096) unsigned char mib_a[MIB], mib_b[MIB];

unsigned long mib_copy_floor()
{
    return per_op([] {
        void *d = mib_b;
        const void *s = mib_a;
        unsigned long n = MIB / 4;
        __asm__ __volatile__("rep movsl" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
    }, DIO_ROUNDS);
}

bool bdev_direct_io(unsigned long &write_ticks, unsigned long &read_ticks)
{
    long fd = open_tbd0(O_RDWR | O_DIRECT);
    if (fd < 0)
        return false;
    long slots = sys(__NR_lseek, fd, 0, 2) / MIB;
    bool ok = slots > 0;
    if (!ok) {
        sys_close((int)fd);
        return false;
    }
    for (unsigned int i = 0; i < MIB; i++)
        mib_a[i] = (unsigned char)(i * 7 + i / 4096);
    // Each MiB starts with its own number, so that a read from the wrong
    // place shows; reads and writes make the same number of calls, so the
    // last read is of the last MiB written.
    long n = 0, slot = 0;
    write_ticks = per_op([&] {
        slot = n++ % slots;
        mib_a[0] = (unsigned char)slot;
        ok &= pwrite((int)fd, mib_a, MIB, slot * MIB) == (long)MIB;
    }, DIO_ROUNDS, "bdev_dio_write1m");
    n = 0;
    read_ticks = per_op([&] { ok &= pread((int)fd, mib_b, MIB, (n++ % slots) * MIB) == (long)MIB; }, DIO_ROUNDS,
                        "bdev_dio_read1m");
    ok &= memcmp(mib_a, mib_b, MIB) == 0;
    sys_close((int)fd);
    return ok;
}

// A benchmark whose operations failed prints no figure: the table then
// says so rather than judge a number that measured nothing.
bool block_benches()
{
    unsigned long ticks = 0, floor = 0;
    bool cached = bdev_cached_pread(ticks, floor);
    if (cached)
        report("cached 4 KiB pread of a block device (floor: the same of a tmpfs file)", "bdev_pread4k", ticks, floor);
    unsigned long wr = 0, rd = 0;
    bool direct = bdev_direct_io(wr, rd);
    if (direct) {
        unsigned long copy = mib_copy_floor();
        report("O_DIRECT 1 MiB write of a block device (floor: a 1 MiB copy)", "bdev_dio_write1m", wr, copy);
        report("O_DIRECT 1 MiB read of a block device (floor: a 1 MiB copy)", "bdev_dio_read1m", rd, copy);
    }
    return cached && direct;
}

// ---- run-time PM ("bench_rpm": tbd.nr=2 tbd.mode=sq tbd.rpm_ms=1000).
// Disk 0's queue counts its requests and marks the device busy for
// autosuspend, a delay the loop never reaches; disk 1 is the same disk
// without run-time PM, the floor of the same run.
long open_disk_node(const char *name, const char *node, int flags)
{
    long r = make_block_node(name, node);
    return r < 0 ? r : sys_open(node, flags);
}

bool rpm_benches()
{
    long pm = open_disk_node("tbd0", "/tmp/tbd0", O_RDONLY | O_DIRECT);
    long plain = open_disk_node("tbd1", "/tmp/tbd1", O_RDONLY | O_DIRECT);
    bool ok = pm >= 0 && plain >= 0;
    if (!ok)
        return false;
    long slots = sys(__NR_lseek, pm, 0, 2) / (long)MIB;
    ok = slots > 0 && sys(__NR_lseek, plain, 0, 2) / (long)MIB == slots;
    long n = 0;
    unsigned long floor = per_op([&] { ok &= pread((int)plain, mib_b, MIB, (n++ % slots) * MIB) == (long)MIB; },
                                 DIO_ROUNDS, "bdev_dio_read1m_norpm");
    n = 0;
    unsigned long ticks = per_op([&] { ok &= pread((int)pm, mib_b, MIB, (n++ % slots) * MIB) == (long)MIB; },
                                 DIO_ROUNDS, "bdev_dio_read1m_rpm");
    // The delay was never reached: the disk stayed up through the loop.
    char status[32];
    ok &= read_file("/tmp/sys/class/block/tbd0/power/runtime_status", status, sizeof status) > 0 &&
          streq(status, "active\n");
    sys_close((int)pm);
    sys_close((int)plain);
    if (ok)
        report("O_DIRECT 1 MiB read, queue under run-time PM (floor: the same disk without)", "bdev_dio_read1m_rpm",
               ticks, floor);
    return ok;
}

// ---- swap ("bench_swap" in the environment: a small kernel with disk 0
// of the test block driver beside it as the swap area)

// Hundredths of a per-access count, as "N.NN".
void print_per_access(const char *what, long count, unsigned long accesses)
{
    char buf[24];
    unsigned long hundredths = count > 0 ? (unsigned long)count * 100 / accesses : 0;
    print(what);
    print(utoa(hundredths / 100, buf));
    print(".");
    if (hundredths % 100 < 10)
        print("0");
    print(utoa(hundredths % 100, buf));
}

// The floor: a minor fault of a page tmpfs already holds.  Every
// sixteenth page of a fresh mapping is touched, so that mapping the
// neighbours of a faulting page leaves each touch a fault of its own;
// only the touches are timed.
unsigned long tmpfs_minor_fault(bool &ok)
{
    constexpr unsigned int FILE_PAGES = 512, STRIDE = 16, ROUNDS_ = 64;
    sys_mkdir("/tmp/shm", 0755);
    ok &= sys(__NR_mount, L("tmpfs"), L("/tmp/shm"), L("tmpfs"), 0, 0) == 0;
    long file = sys_open("/tmp/shm/cached", O_RDWR | O_CREAT | O_TRUNC, 0644);
    ok &= file >= 0;
    for (unsigned int i = 0; ok && i < FILE_PAGES; i++)
        ok &= sys_write((int)file, page_buf, 4096) == 4096;
    u64 ticks = 0;
    unsigned long touches = 0;
    for (unsigned int r = 0; ok && r < ROUNDS_; r++) {
        volatile char *map = (volatile char *)sys_mmap(nullptr, FILE_PAGES * 4096, PROT_READ, MAP_SHARED, (int)file);
        if ((long)map < 0 && (long)map > -4096) {
            ok = false;
            break;
        }
        u64 start = rdtsc();
        for (unsigned int i = r % STRIDE; i < FILE_PAGES; i += STRIDE)
            (void)map[i * 4096];
        ticks += rdtsc() - start;
        touches += FILE_PAGES / STRIDE;
        ok &= sys_munmap((void *)map, FILE_PAGES * 4096) == 0;
    }
    if (file >= 0)
        sys_close((int)file);
    sys_unlink("/tmp/shm/cached");
    sys(__NR_umount, L("/tmp/shm"), 0);
    // All the touches together take well under 2^32 ticks.
    return touches ? (unsigned long)ticks / touches : 0;
}

struct sysinfo_user {
    long uptime;
    unsigned long loads[3], totalram, freeram, sharedram, bufferram, totalswap, freeswap;
    unsigned short procs, pad;
    unsigned long totalhigh, freehigh;
    unsigned int mem_unit;
    char reserved[8];
};

// A swap round trip per access: anonymous memory of 1.5 times the RAM,
// each page carrying its own number, walked in a cycle so that every
// access brings one page in and pushes another out.  Each access writes
// its page, so the page pushed out is dirty and goes to the disk.
// First touch of fresh anonymous pages: ticks per fault (one each).
bool first_touch_fault(unsigned long &ticks, const char *key)
{
    constexpr unsigned int PAGES = 512;
    char *area = (char *)sys_mmap(nullptr, PAGES * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)area < 0 && (long)area > -4096)
        return false;
    unsigned int page = 0;
    ticks = per_op([&] { area[(page++ % PAGES) * 4096] = 1; }, PAGES - 16, key);
    return sys_munmap(area, PAGES * 4096) == 0;
}

// The same first touches with a page-fault event of period 1 sampling
// each fault (IP, TID, TIME, ADDR) into a ring mapped large enough to
// keep them all.
bool sampled_first_touch_fault(unsigned long &ticks)
{
    perf_event_attr a;
    memset(&a, 0, sizeof(a));
    a.type = PERF_TYPE_SOFTWARE;
    a.size = sizeof(a);
    a.config = PERF_COUNT_SW_PAGE_FAULTS;
    a.sample_period = 1;
    a.sample_type = PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR;
    long fd = sys(__NR_perf_event_open, L(&a), 0, -1, -1, 0);
    if (fd < 0)
        return false;
    constexpr unsigned long RING = (1 + 64) * 4096;
    void *ring = sys_mmap(nullptr, RING, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
    bool ok = !((long)ring < 0 && (long)ring > -4096);
    ok = ok && first_touch_fault(ticks, "fault_sampled");
    if (ok) {
        // Every fault left its sample.
        auto *page = static_cast<volatile perf_event_mmap_page *>(ring);
        ok = page->data_head >= 512ull * 40;
        sys_munmap(ring, RING);
    }
    sys_close((int)fd);
    return ok;
}

// ---- memory groups ("bench_memcg": booted with "cgroup_enable=memory"):
// the first-touch fault of a task in the root group (floor: the trap), and
// of a task in a group whose limit is far above what it uses (floor: the
// root group's figure of the same run).
bool memcg_benches()
{
    constexpr const char *root = "/tmp/membench";
    sys_mkdir(root, 0755);
    if (sys(__NR_mount, L("cgroup"), L(root), L("cgroup"), 0, L("memory")) != 0)
        return false;
    unsigned long in_root = 0, in_group = 0;
    bool ok = first_touch_fault(in_root, "fault_memcg_root");
    report("anonymous page fault (first touch), root memory group (floor: the trap)", "fault_memcg_root", in_root,
           syscall_floor());
    ok = ok && sys_mkdir("/tmp/membench/g", 0755) == 0;
    ok = ok && write_text_file("/tmp/membench/g/memory.limit_in_bytes", "1G") > 0;
    ok = ok && write_text_file("/tmp/membench/g/tasks", "0") > 0;
    ok = ok && first_touch_fault(in_group, "fault_memcg");
    report("anonymous page fault (first touch), memory group far under its limit (floor: the root group's)",
           "fault_memcg", in_group, in_root);
    ok &= write_text_file("/tmp/membench/tasks", "0") > 0;
    ok &= sys(__NR_rmdir, L("/tmp/membench/g")) == 0;
    ok &= sys(__NR_umount, L(root), 0) == 0;
    return ok;
}

bool swap_benches()
{
    bool ok = true;
    unsigned long floor = tmpfs_minor_fault(ok);
    // open_tbd0 makes the node; the header is mkswap's, over the whole disk.
    long fd = open_tbd0(O_RDWR);
    if (fd >= 0)
        sys_close((int)fd);
    ok &= fd >= 0 && write_swap_header("/tmp/tbd0") == 0;
    if (!ok || sys(__NR_swapon, L("/tmp/tbd0"), 0) != 0) {
        print("bench: swap: the swap area could not be set up\n");
        return false;
    }
    sysinfo_user info{};
    ok &= sys(__NR_sysinfo, L(&info)) == 0;
    unsigned long ram_pages = info.mem_unit >= 4096 ? info.totalram * (info.mem_unit / 4096)
                                                    : info.totalram / (4096 / (info.mem_unit ? info.mem_unit : 1));
    unsigned long pages = ram_pages * 3 / 2;
    char *area = (char *)sys_mmap(nullptr, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)area < 0 && (long)area > -4096)
        return false;
    // Two passes put the whole area in its cycle: every page written once,
    // most of them out on the disk.
    for (unsigned int pass = 0; pass < 2; pass++)
        for (unsigned long i = 0; i < pages; i++)
            *(unsigned long *)(area + i * 4096) = i + pass;
    unsigned long next = 0;
    bool intact = true;
    long in0 = file_number("/proc/vmstat", "pswpin"), out0 = file_number("/proc/vmstat", "pswpout");
    constexpr unsigned int SWAP_ROUNDS = 4096;
    unsigned long ticks = per_op([&] {
        unsigned long *word = (unsigned long *)(area + next * 4096);
        intact &= *word == next + 1;
        *word = next + 1;
        next = (next + 1) % pages;
    }, SWAP_ROUNDS, "swap_fault");
    long in = file_number("/proc/vmstat", "pswpin") - in0, out = file_number("/proc/vmstat", "pswpout") - out0;
    ok &= intact;
    report("swap round trip per access, 1.5x RAM cycled (floor: a minor fault of a cached tmpfs page)",
           "swap_fault", ticks, floor);
    print_per_access("bench: swap: per access, pages in ", in, SWAP_ROUNDS + 16);
    print_per_access(", pages out ", out, SWAP_ROUNDS + 16);
    print("\n");
    ok &= sys_munmap(area, pages * 4096) == 0;
    ok &= sys(__NR_swapoff, L("/tmp/tbd0")) == 0;
    if (!intact)
        print("bench: swap: a page came back with another page's number\n");
    return ok;
}

void on_signal(int, siginfo_t *, void *) { signals_seen = signals_seen + 1; }

// ---- across CPUs ("bench_smp" in the environment, four CPUs)
//
// A thread is placed on a CPU by its own affinity and a short sleep: the
// wake-up puts it on a CPU of its new mask.  Waiting loops use PAUSE, which
// under emulation also hands the turn to the other vCPUs.

bool pin_self(int cpu)
{
    unsigned long mask = 1ul << cpu;
    if (sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask)) != 0)
        return false;
    for (int i = 0; i < 100; i++) {
        unsigned int now = ~0u;
        sys(__NR_getcpu, L(&now), 0, 0);
        if ((int)now == cpu)
            return true;
        sleep_ms(1);
    }
    return false;
}

char smp_stacks[3][16384] __attribute__((aligned(16)));
long echo_pids[8];

// The wake-up: the waker stamps the counter and wakes; the sleeper, once
// running, adds the distance from the stamp and hands the turn back.
volatile u32 wake_word, done_word, wake_stop;
volatile u64 wake_stamp, wake_sum;
volatile int sleeper_cpu, sleeper_ready;

int sleeper(void *)
{
    sleeper_ready = pin_self(sleeper_cpu) ? 1 : -1;
    // On the waker's CPU, a wake-up may or may not preempt the waker: it
    // does once the waker's lead in virtual runtime passes the wake-up
    // granularity, which the pair's history decides, so a floor taken so
    // would hop between two paths from one build to the next.  A batch
    // task never preempts at wake-up: the waker always goes on into its
    // wait and leaves the CPU to the sleeper.
    if (sleeper_cpu == 0 && !set_policy(SCHED_BATCH))
        sleeper_ready = -1;
    for (;;) {
        while (__atomic_load_n(&wake_word, __ATOMIC_ACQUIRE) == 0)
            futex(&wake_word, FUTEX_WAIT_PRIVATE, 0);
        u64 now = rdtsc();
        wake_word = 0;
        if (wake_stop)
            return 0;
        wake_sum = wake_sum + (now - wake_stamp);
        __atomic_store_n(&done_word, 1, __ATOMIC_RELEASE);
        futex(&done_word, FUTEX_WAKE_PRIVATE, 1);
    }
}

// The sleeper's status file and its voluntary switches when last seen.
char sleeper_status[48];
long sleeper_switches;

// A sleeper on another CPU that has not yet switched away since its last
// wake-up is still on its way into the wait, and a wake-up then costs a
// fraction of one that finds it asleep.  Under emulation the vCPUs' turns
// decide which of the two a round would get, so the waker waits for the
// switch first.  An unreadable file leaves the rounds unchecked.
void wait_until_asleep()
{
    for (;;) {
        long n = file_number(sleeper_status, "voluntary_ctxt_switches");
        if (n < 0 || n > sleeper_switches) {
            sleeper_switches = n;
            return;
        }
        __builtin_ia32_pause();
    }
}

// The waker leaves its CPU to a sleeper on it, and waits with PAUSE for
// one on another CPU: under emulation the vCPUs take turns, and a waker
// that went to sleep itself would add its own way to idle to the figure.
void wake_once()
{
    if (sleeper_cpu != 0)
        wait_until_asleep();
    wake_stamp = rdtsc();
    __atomic_store_n(&wake_word, 1, __ATOMIC_RELEASE);
    futex(&wake_word, FUTEX_WAKE_PRIVATE, 1);
    if (sleeper_cpu != 0) {
        while (__atomic_load_n(&done_word, __ATOMIC_ACQUIRE) == 0)
            __builtin_ia32_pause();
    } else {
        while (__atomic_load_n(&done_word, __ATOMIC_ACQUIRE) == 0)
            futex(&done_word, FUTEX_WAIT_PRIVATE, 0);
    }
    done_word = 0;
}

// Ticks from the wake to the sleeper running, the sleeper on cpu and the
// waker on CPU 0.
bool wake_latency(int cpu, unsigned long &ticks, const char *key)
{
    static volatile u32 tid;
    tid = 0xffffffffu;
    sleeper_cpu = cpu;
    sleeper_ready = 0;
    wake_stop = 0;
    long child = spawn_thread(sleeper, nullptr, smp_stacks[0], sizeof(smp_stacks[0]),
                              CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &tid);
    if (child <= 0)
        return false;
    char num[24];
    char *end = sleeper_status;
    const char *parts[] = {"/proc/self/task/", utoa((unsigned long)child, num), "/status"};
    for (const char *part : parts)
        while (*part)
            *end++ = *part++;
    *end = 0;
    sleeper_switches = 0;
    while (sleeper_ready == 0)
        __builtin_ia32_pause();
    bool ok = sleeper_ready > 0;
    for (int i = 0; i < 16; i++)
        wake_once();
    wake_sum = 0;
    bool profiled = profiling(key);
    if (profiled) {
        profile_begin(key, ROUNDS);
    }
    for (unsigned int i = 0; i < ROUNDS; i++)
        wake_once();
    if (profiled)
        bench_profile_end();
    ticks = (unsigned long)(wake_sum / ROUNDS);
    wake_stop = 1;
    __atomic_store_n(&wake_word, 1, __ATOMIC_RELEASE);
    futex(&wake_word, FUTEX_WAKE_PRIVATE, 1);
    for (u32 v; (v = tid) != 0;)
        futex(&tid, FUTEX_WAIT, v);
    return ok;
}

// The shoot-down: mprotect of one page read-only and back, each a flush
// of that page; the readers keep the address space live on CPUs 1 to 3.
volatile u32 *shoot_page;
volatile u32 readers_stop, readers_placed;
volatile u32 reader_tids[3];

int reader(void *arg)
{
    if (pin_self((int)(long)arg))
        __atomic_fetch_add(&readers_placed, 1, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_add(&readers_placed, 0x100, __ATOMIC_SEQ_CST);
    while (!readers_stop) {
        (void)*shoot_page;
        __builtin_ia32_pause();
    }
    return 0;
}

void protect_pair()
{
    sys(__NR_mprotect, L(shoot_page), 4096, PROT_READ);
    sys(__NR_mprotect, L(shoot_page), 4096, PROT_READ | PROT_WRITE);
}

bool shoot_down(unsigned long &local, unsigned long &remote)
{
    shoot_page = (volatile u32 *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    if ((long)shoot_page < 0 && (long)shoot_page > -4096)
        return false;
    *shoot_page = 1;
    // Before any other thread ran this address space: no other CPU to flush.
    local = per_op(protect_pair, ROUNDS, "shootdown_local");
    readers_stop = 0;
    readers_placed = 0;
    for (int i = 0; i < 3; i++) {
        reader_tids[i] = 0xffffffffu;
        if (spawn_thread(reader, (void *)(long)(i + 1), smp_stacks[i], sizeof(smp_stacks[i]),
                         CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &reader_tids[i]) <= 0)
            return false;
    }
    while ((readers_placed & 0xff) + (readers_placed >> 8) < 3)
        __builtin_ia32_pause();
    bool ok = readers_placed == 3;
    remote = per_op(protect_pair, ROUNDS, "shootdown_remote");
    readers_stop = 1;
    for (int i = 0; i < 3; i++)
        for (u32 v; (v = reader_tids[i]) != 0;)
            futex(&reader_tids[i], FUTEX_WAIT, v);
    sys_munmap((void *)shoot_page, 4096);
    return ok;
}

// ---- many CPUs at once: processes pinned one to a CPU, released together
//
// Under -icount the CPUs take turns and the counter advances with the
// instructions of all of them: a figure is the whole stretch divided by
// the operations of every process, so that work done on four CPUs at once
// costs what it costs on one unless the CPUs get in each other's way.
// The processes stamp the counter themselves; the parent sleeps in wait4.

struct together {
    volatile u32 go, ready, failed;
    volatile u64 start, end[8];
};
together *shared_run;

bool place_on(int cpu)
{
    unsigned long mask = 1ul << cpu;
    return sys(__NR_sched_setaffinity, 0, sizeof(mask), L(&mask)) == 0 && pin_self(cpu);
}

// Waits for the parent's word, then runs work; the last stamp is the end.
template <typename Work> [[noreturn]] void member(int slot, int cpu, Work work)
{
    together *r = shared_run;
    if (!place_on(cpu))
        r->failed = 1;
    __atomic_fetch_add(&r->ready, 1, __ATOMIC_SEQ_CST);
    while (!__atomic_load_n(&r->go, __ATOMIC_ACQUIRE))
        __builtin_ia32_pause();
    bool ok = work();
    r->end[slot] = rdtsc();
    sys_exit(ok ? 0 : 1);
}

// Starts the members (start(i) forks member i), releases them at once and
// reaps them: the counter ticks from the release to the last end.
template <typename Start>
bool run_together(int members, Start start, unsigned long &ticks, const char *key = nullptr, unsigned long ops = 0)
{
    together *r = shared_run;
    r->go = 0;
    r->ready = 0;
    r->failed = 0;
    long pids[8];
    for (int i = 0; i < members; i++)
        if ((pids[i] = start(i)) <= 0)
            return false;
    while (__atomic_load_n(&r->ready, __ATOMIC_SEQ_CST) < (u32)members)
        sleep_ms(1);
    bool profiled = profiling(key);
    if (profiled) {
        profile_begin(key, ops);
    }
    r->start = rdtsc();
    __atomic_store_n(&r->go, 1, __ATOMIC_RELEASE);
    bool ok = true;
    for (int i = 0; i < members; i++)
        ok &= reaped(pids[i]);
    if (profiled)
        bench_profile_end();
    u64 last = 0;
    for (int i = 0; i < members; i++)
        if (r->end[i] > last)
            last = r->end[i];
    ticks = (unsigned long)(last - r->start);
    return ok && !r->failed;
}

// fork+exit+wait of a process with 1 MiB written, FORKS times.
constexpr unsigned int FORKS = 128;
constexpr unsigned long FORK_BYTES = 1ul << 20;

long start_forker(int slot, int cpu)
{
    long pid = sys_fork();
    if (pid != 0)
        return pid;
    member(slot, cpu, [] {
        char *mem = (char *)sys_mmap(nullptr, FORK_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        if ((long)mem < 0 && (long)mem > -4096)
            return false;
        for (unsigned long i = 0; i < FORK_BYTES; i += 4096)
            mem[i] = 1;
        bool ok = true;
        for (unsigned int i = 0; i < FORKS && ok; i++) {
            long child = sys_fork();
            if (child == 0)
                sys_exit(0);
            ok = child > 0 && reaped(child);
        }
        return ok;
    });
}

// FORKS per forker; per fork over all of them.
bool forks_together(int forkers, unsigned long &per_fork)
{
    unsigned long ticks = 0;
    bool ok = run_together(forkers, [](int i) { return start_forker(i, i); }, ticks,
                           forkers == 1 ? "fork_smp1" : "fork_smp4", (unsigned long)forkers * FORKS);
    per_fork = ticks / (forkers * FORKS);
    return ok;
}

// A pipe ping-pong pair with its two ends on CPUs cpu and cpu + 1.
constexpr unsigned int TRIPS = 1024;

long start_pair(int slot, int cpu)
{
    int there[2], back[2];
    if (make_pipe(there) != 0 || make_pipe(back) != 0)
        return -1;
    long echo = sys_fork();
    if (echo == 0) {
        sys_close(there[1]);
        sys_close(back[0]);
        if (!place_on(cpu + 1))
            shared_run->failed = 1;
        char c;
        while (sys_read(there[0], &c, 1) == 1)
            if (sys_write(back[1], &c, 1) != 1)
                sys_exit(1);
        sys_exit(0);
    }
    long pinger = echo > 0 ? sys_fork() : -1;
    if (pinger == 0) {
        sys_close(there[0]);
        sys_close(back[1]);
        member(slot, cpu, [&] {
            bool ok = true;
            for (unsigned int i = 0; i < TRIPS && ok; i++) {
                char c = 'p';
                ok = sys_write(there[1], &c, 1) == 1 && sys_read(back[0], &c, 1) == 1;
            }
            return ok;
        });
    }
    sys_close(there[0]);
    sys_close(there[1]);
    sys_close(back[0]);
    sys_close(back[1]);
    // The echo ends when the pinger's end closes; reaped here.
    echo_pids[slot] = echo;
    return pinger;
}

bool pairs_together(int pairs, unsigned long &per_trip)
{
    unsigned long ticks = 0;
    bool ok = run_together(pairs, [](int i) { return start_pair(i, 2 * i); }, ticks,
                           pairs == 1 ? "pipe_pair_alone" : "pipe_pairs_smp4", (unsigned long)pairs * TRIPS);
    for (int i = 0; i < pairs; i++)
        ok &= echo_pids[i] > 0 && reaped(echo_pids[i]);
    per_trip = ticks / (pairs * TRIPS);
    return ok;
}

// Eight busy processes on CPU 0, each then allowed every CPU: the counter
// ticks until the balancer has them two to a CPU (as each sees it through
// the CPU numbers they all publish).
constexpr int BUSY = 8;
volatile u32 *busy_cpu;
volatile u32 *busy_stop;
volatile u64 *balanced_at;

long start_busy(int slot)
{
    long pid = sys_fork();
    if (pid != 0)
        return pid;
    member(slot, 0, [slot] {
        unsigned long all = ~0ul;
        if (sys(__NR_sched_setaffinity, 0, sizeof(all), L(&all)) != 0)
            return false;
        // A generous bound: far beyond any balancing the ticks give.
        const u64 limit = shared_run->start + 60000000000ull;
        while (!*busy_stop) {
            unsigned int now = 0;
            sys(__NR_getcpu, L(&now), 0, 0);
            busy_cpu[slot] = now;
            unsigned int per[8] = {};
            for (int i = 0; i < BUSY; i++)
                if (busy_cpu[i] < 8)
                    per[busy_cpu[i]]++;
            bool two_each = per[0] == 2 && per[1] == 2 && per[2] == 2 && per[3] == 2;
            u64 t = rdtsc();
            if (two_each) {
                // The first to see it stamps it.
                if (__atomic_exchange_n(busy_stop, 1u, __ATOMIC_SEQ_CST) == 0)
                    *balanced_at = t;
            } else if (t > limit) {
                *busy_stop = 2;
            }
        }
        return *busy_stop == 1;
    });
}

// Counter ticks in one scheduler tick (4 ms at 250 Hz) of the monotonic
// clock.
unsigned long tick_ticks()
{
    constexpr long TICK_NS = 4000000;
    timespec a{}, b{};
    sys(__NR_clock_gettime, 1 /* CLOCK_MONOTONIC */, L(&a));
    u64 start = rdtsc();
    do
        sys(__NR_clock_gettime, 1, L(&b));
    while ((b.tv_sec - a.tv_sec) * 1000000000l + (b.tv_nsec - a.tv_nsec) < TICK_NS);
    return (unsigned long)(rdtsc() - start);
}

bool balance_eight(unsigned long &ticks)
{
    for (int i = 0; i < BUSY; i++)
        busy_cpu[i] = 0;
    *busy_stop = 0;
    *balanced_at = 0;
    unsigned long whole = 0;
    bool ok = run_together(BUSY, start_busy, whole);
    ticks = *balanced_at ? (unsigned long)(*balanced_at - shared_run->start) : 0;
    return ok && *balanced_at;
}

bool smp_benches()
{
    bool failed = false;
    if (!pin_self(0))
        return false;
    unsigned long local = 0, remote = 0;
    failed |= !wake_latency(0, local, "local_wake");
    failed |= !wake_latency(1, remote, "remote_wake");
    report("futex wake-up to running, sleeper on CPU 1 (floor: the same on the waker's CPU)", "remote_wake", remote,
           local);
    failed |= !shoot_down(local, remote);
    report("mprotect pair of one page read by CPUs 1-3 (floor: no other CPU)", "tlb_shootdown", remote, local);

    auto *area = (unsigned char *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((long)area < 0 && (long)area > -4096)
        return false;
    shared_run = (together *)area;
    busy_cpu = (volatile u32 *)(area + 1024);
    busy_stop = (volatile u32 *)(area + 1024 + 8 * sizeof(u32));
    balanced_at = (volatile u64 *)(area + 2048);
    failed |= !forks_together(1, local) || !forks_together(4, remote);
    report("fork+exit+wait of a 1 MiB process, on 4 CPUs at once (floor: on one CPU alone)", "fork_smp4", remote,
           local);
    failed |= !pairs_together(1, local) || !pairs_together(2, remote);
    report("pipe ping-pong, a pair on CPUs 0-1 and one on CPUs 2-3 at once (floor: the first pair alone)",
           "pipe_pairs_smp4", remote, local);
    unsigned long ticks = 0;
    failed |= !balance_eight(ticks);
    // Watched only; its floor is the scheduler tick in counter ticks.
    report("load balance: 8 busy processes started on CPU 0, until each CPU runs two (floor: one tick)",
           "balance_8_on_0", ticks, tick_ticks());
    return !failed;
}

// A 64-byte frame sent on lo to a packet socket of a protocol nothing else
// on lo carries, taken one recvfrom a frame (the floor), or from a
// version-3 ring whose full blocks the reader walks and hands back.  Both
// include the send, which dominates; only the taking differs.  The ring's
// blocks retire when full (its timeout is a minute), and the reader takes
// each block as soon as it is the reader's, so nothing is dropped.
bool packet_ring_receive(unsigned long &ring_ticks, unsigned long &recv_ticks)
{
    using namespace packet_client;
    constexpr unsigned int BLOCK = 16384, BLOCKS = 4;
    // The ring's socket takes no protocol until it is bound: meanwhile it
    // would queue the floor's frames too.
    int tx = psock(SOCK_RAW, 0), rx = psock(SOCK_RAW, P_EX), ring_fd = psock(SOCK_RAW, 0);
    if (tx < 0 || rx < 0 || ring_fd < 0 || pbind(rx, LO, P_EX) != 0)
        return false;
    static unsigned char out[64], in[128];
    size_t len = frame(out, ZERO_MAC, P_EX, sizeof(out) - 14);
    bool ok = true;
    recv_ticks = per_op([&] {
        ok &= psend_to(tx, out, len, LO, P_EX) == (long)len;
        ok &= precv(rx, in, sizeof(in), MSG_DONTWAIT) == (long)len;
    });
    sys_close(rx);

    struct tpacket_req3 req = {BLOCK, BLOCKS, 2048, BLOCK / 2048 * BLOCKS, 60000, 0, 0};
    if (set_int(ring_fd, SOL_PACKET, PACKET_VERSION, TPACKET_V3) != 0 ||
        setopt(ring_fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof(req)) != 0)
        return false;
    auto *ring = (unsigned char *)sys_mmap(nullptr, BLOCK * BLOCKS, PROT_READ | PROT_WRITE, MAP_SHARED, ring_fd);
    if ((long)ring < 0 && (long)ring > -4096)
        return false;
    if (pbind(ring_fd, LO, P_EX) != 0)
        return false;
    unsigned int current = 0;
    unsigned long taken = 0, sent = 0;
    ring_ticks = per_op([&] {
        ok &= psend_to(tx, out, len, LO, P_EX) == (long)len;
        sent++;
        auto *b = (struct tpacket_block_desc *)(ring + current * BLOCK);
        if (!(__atomic_load_n(&b->hdr.bh1.block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER))
            return;
        const unsigned char *p = (const unsigned char *)b + b->hdr.bh1.offset_to_first_pkt;
        for (u32 n = b->hdr.bh1.num_pkts; n; n--) {
            auto *h = (const struct tpacket3_hdr *)p;
            ok &= h->tp_len == len;
            taken++;
            p += h->tp_next_offset;
        }
        __atomic_store_n(&b->hdr.bh1.block_status, (u32)TP_STATUS_KERNEL, __ATOMIC_RELEASE);
        current = (current + 1) % BLOCKS;
    }, ROUNDS, "packet_ring");
    // Every frame sent is in a block: taken, or in the one still filling.
    struct tpacket_stats_v3 st = {};
    int st_len = sizeof(st);
    ok &= getopt(ring_fd, SOL_PACKET, PACKET_STATISTICS, &st, &st_len) == 0 && st.tp_drops == 0 && st.tp_packets == sent;
    ok &= taken > 0 && taken <= sent && sent - taken < BLOCK / 64;
    sys_close(ring_fd);
    sys_close(tx);
    return ok;
}

// Whether this image has stream sockets of `family`.
bool has_tcp(int family)
{
    int probe = inet_client::open_socket(family, SOCK_STREAM, 0);
    if (probe < 0)
        return false;
    sys_close(probe);
    return true;
}

// The TCP and UDP benchmarks; floor of the trips: the local stream socket
// ping-pong of the run.  Only on an image that has TCP over IPv4.  Each
// IPv6 figure follows its IPv4 one, its floor, on an image that has TCP
// over IPv6 too.
bool net_benches(unsigned long unix_trip)
{
    if (!has_tcp(AF_INET))
        return true;
    bool v6 = has_tcp(AF_INET6);
    bool failed = !inet_client::lo_up();
    unsigned long ticks = 0;
    failed |= !tcp_throughput(AF_INET, ticks);
    report("TCP stream over lo (per 4 KiB page, 64 KiB writes, reader child; floor: a bare page copy)",
           "tcp_throughput", ticks, copy_floor());
    if (v6) {
        unsigned long stream4 = ticks;
        failed |= !tcp_throughput(AF_INET6, ticks);
        report("TCP stream over ::1 (per 4 KiB page, 64 KiB writes, reader child; floor: the IPv4 stream)",
               "tcp6_throughput", ticks, stream4);
    }
    failed |= !tcp_ping_pong(AF_INET, ticks);
    report("TCP request/response over lo, 1 byte (floor: the local stream socket ping-pong)", "tcp_pingpong",
           ticks, unix_trip);
    unsigned long tcp_trip = ticks;
    if (v6) {
        failed |= !tcp_ping_pong(AF_INET6, ticks);
        report("TCP request/response over ::1, 1 byte (floor: the IPv4 one)", "tcp6_pingpong", ticks, tcp_trip);
    }
    failed |= !tcp_md5_ping_pong(ticks);
    report("TCP request/response over lo, 1 byte, MD5 on both ends (floor: the unsigned one)", "tcp_md5_pingpong",
           ticks, tcp_trip);
    failed |= !udp_ping_pong(AF_INET, ticks);
    report("UDP request/response over lo, 1 byte (floor: the local stream socket ping-pong)", "udp_pingpong",
           ticks, unix_trip);
    unsigned long udp_one_way = ticks / 2;
    if (v6) {
        unsigned long udp_trip = ticks;
        failed |= !udp_ping_pong(AF_INET6, ticks);
        report("UDP request/response over ::1, 1 byte (floor: the IPv4 one)", "udp6_pingpong", ticks, udp_trip);
    }
    failed |= !udp_stream(ticks);
    report("UDP stream over lo, per 1472-byte datagram sent (floor: one way of the UDP request/response)",
           "udp_stream", ticks, udp_one_way);
    failed |= !tcp_connect_close(ticks);
    report("TCP connect+accept+close over lo, tcp_tw_reuse (floor: the TCP request/response)", "tcp_connect",
           ticks, tcp_trip);
    unsigned long by_recv = 0;
    failed |= !packet_ring_receive(ticks, by_recv);
    report("64-byte frame on lo to a packet socket, taken from a TPACKET_V3 ring (floor: taken by recvfrom)",
           "packet_ring", ticks, by_recv);
    return !failed;
}

} // namespace

// ---- system calls of an audited task: getpid in a child forked once
// auditing is on (so it has an audit context), with no rule, then with 16
// exit rules that all miss on the call number (floor: the trap).

long audit_request(long fd, u16 type, const void *payload, size_t len)
{
    static unsigned char msg[2048];
    auto *nlh = (nlmsghdr *)msg;
    memset(msg, 0, sizeof(msg));
    nlh->nlmsg_len = (u32)(NLMSG_HDRLEN + len);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    memcpy(msg + NLMSG_HDRLEN, payload, len);
    sockaddr_nl k = {AF_NETLINK, 0, 0, 0};
    long args[6] = {fd, L(msg), (long)nlh->nlmsg_len, 0, L(&k), sizeof(k)};
    if (sys(__NR_socketcall, SYS_SENDTO, L(args)) < 0)
        return -1;
    long rargs[4] = {fd, L(msg), sizeof(msg), 0};
    if (sys(__NR_socketcall, SYS_RECV, L(rargs)) < NLMSG_HDRLEN || nlh->nlmsg_type != NLMSG_ERROR)
        return -1;
    return ((nlmsgerr *)(msg + NLMSG_HDRLEN))->error;
}

// The child's figure, through memory it shares with the parent.
volatile unsigned long *audited_ticks;

int audited_getpid(long key)
{
    *audited_ticks = per_op([] { raw_int80(__NR_getpid); }, ROUNDS, key ? "audit_getpid_16rules" : "audit_getpid");
    return 0;
}

// The floor is the trap of this process, which has no audit context (an
// audited task's trap takes the audit path too).
bool audited_report(long key)
{
    *audited_ticks = 0;
    bool ok = exited_with(reap(spawn(audited_getpid, key)), 0) && *audited_ticks;
    report(key ? "getpid of an audited task, 16 exit rules missing the call (floor: the trap)"
               : "getpid of an audited task, no rules (floor: the trap)",
           key ? "audit_getpid_16rules" : "audit_getpid", *audited_ticks, syscall_floor());
    return ok;
}

bool audit_benches()
{
    long sargs[3] = {AF_NETLINK, SOCK_RAW, NETLINK_AUDIT};
    long fd = sys(__NR_socketcall, SYS_SOCKET, L(sargs));
    if (fd < 0)
        return false;
    audit_status on = {};
    on.mask = AUDIT_STATUS_ENABLED;
    on.enabled = 1;
    audited_ticks = (volatile unsigned long *)sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS);
    if ((long)audited_ticks < 0 && (long)audited_ticks > -4096)
        return false;
    bool ok = audit_request(fd, AUDIT_MSG_SET_STATUS, &on, sizeof(on)) == 0;
    ok &= audited_report(0);
    static audit_rule_data rules[16];
    for (int i = 0; i < 16; i++) {
        audit_rule_data &r = rules[i];
        r.flags = AUDIT_LIST_EXIT;
        r.action = AUDIT_ACTION_ALWAYS;
        int nr = __NR_openat + 1 + i;
        r.mask[nr / 32] |= 1u << (nr % 32);
        ok &= audit_request(fd, AUDIT_MSG_ADD_RULE, &r, sizeof(r)) == 0;
    }
    ok &= audited_report(1);
    for (auto &r : rules)
        ok &= audit_request(fd, AUDIT_MSG_DELETE_RULE, &r, sizeof(r)) == 0;
    on.enabled = 0;
    ok &= audit_request(fd, AUDIT_MSG_SET_STATUS, &on, sizeof(on)) == 0;
    sys_close((int)fd);
    return ok;
}

// ---- under SETovix ("bench_setovix": booted with "security=setovix
// enforcing=1" behind t_stx_init, which loads the bench policy and runs
// /init, entering the confined bench_t).  The tmpfs file paths and the UDP
// trip over lo under keys of their own; the table holds each to the same
// key of the boot without the module (the floors printed here are the
// run's own, for the line people read).  A run that is not confined and
// enforcing would measure nothing the table wants: it fails instead.
bool setovix_benches()
{
    char buf[64];
    bool confined = read_file("/proc/self/attr/current", buf, sizeof buf) > 0 && contains(buf, ":bench_t");
    bool enforcing = read_file("/sys/fs/setovix/enforce", buf, sizeof buf) > 0 && buf[0] == '1';
    if (!confined || !enforcing) {
        print("bench: not confined in bench_t and enforcing\n");
        return false;
    }
    bool ok = tmpfs_file_benches({"stx_tmpfs_open_close", "stx_tmpfs_stat", "stx_tmpfs_read4k"});
    unsigned long ticks = 0;
    bool udp = inet_client::lo_up() && udp_ping_pong(AF_INET, ticks, "stx_udp_pingpong");
    if (udp)
        report("UDP request/response over lo, 1 byte, under SETovix (floor: the trap)", "stx_udp_pingpong", ticks,
               syscall_floor());
    return ok && udp;
}


// ---- under Sumivo ("bench_sumivo": booted with "security=sumivo", this
// program as the loader "/sbin/su-bench-loader" and /init as the trigger).
// The tmpfs file paths run twice in one boot: first in /init's own domain,
// whose profile 0 is disabled (nothing is looked at, no names are built:
// the floor), then, after /init executed itself, in the child domain
// "<kernel> /init /init" under the enforcing profile 3, whose 100 ACL
// entries grant the access only in the last one.
constexpr char SU_DIR[] = "/sys/kernel/security/sumivo/";
constexpr char SU_FILE[] = "/tmp/shm/file";
constexpr char SU_CHILD[] = "<kernel> /init /init";

// Appends src to the string in dst (whose room the caller sized).
void strcat(char *dst, const char *src)
{
    memcpy(dst + strlen(dst), src, strlen(src) + 1);
}

void strcpy(char *dst, const char *src)
{
    memcpy(dst, src, strlen(src) + 1);
}

bool su_mounts()
{
    sys_mkdir("/sys", 0755);
    long fd = sys_open("/sys/kernel/security/sumivo/version", O_RDONLY);
    if (fd >= 0) {
        sys_close((int)fd);
        return true;
    }
    return sys(__NR_mount, L("sysfs"), L("/sys"), L("sysfs"), 0, 0) == 0 &&
           sys(__NR_mount, L("securityfs"), L("/sys/kernel/security"), L("securityfs"), 0, 0) == 0;
}

// One line or more to a control file, in one write of the whole text.
bool su_write(const char *file, const char *text)
{
    char path[96];
    strcpy(path, SU_DIR);
    strcat(path, file);
    return write_text_file(path, text) == (long)strlen(text);
}

// The loader the kernel runs at /init's first execution: the profiles
// (0 disabled, the kernel domain's and so /init's; 3 enforcing, logging
// refusals only) and /init as the manager that writes the rest.
int sumivo_bench_loader()
{
    if (!su_mounts())
        return 1;
    bool ok = su_write("profile", "PROFILE_VERSION=20110903\n"
                                  "0-CONFIG={ mode=disabled grant_log=no reject_log=no }\n"
                                  "3-CONFIG={ mode=enforcing grant_log=no reject_log=yes }\n") &&
              su_write("manager", "/init\n");
    sys(__NR_umount, L("/sys/kernel/security"), 0);
    sys(__NR_umount, L("/sys"), 0);
    return ok ? 0 : 1;
}

// The open+close and stat loops of the tmpfs file, which must exist.
bool su_file_loops(unsigned long &open_close, unsigned long &stat, const char *oc_key, const char *stat_key)
{
    bool ok = true;
    open_close = per_op([&] {
        long fd = sys_open(SU_FILE, O_RDONLY);
        ok &= fd >= 0 && sys_close((int)fd) == 0;
    }, ROUNDS, oc_key);
    alignas(8) static unsigned char st[128];
    stat = per_op([&] { ok &= sys(__NR_stat64, L(SU_FILE), L(st)) == 0; }, ROUNDS, stat_key);
    return ok;
}

// The first half, in /init's domain (profile 0): the floors, then the
// child domain's policy, then /init again with the floors as arguments.
bool sumivo_first_domain(char **envp)
{
    if (!su_mounts())
        return false;
    sys_mkdir("/tmp/shm", 0755);
    bool ok = sys(__NR_mount, L("tmpfs"), L("/tmp/shm"), L("tmpfs"), 0, 0) == 0;
    long file = ok ? sys_open(SU_FILE, O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
    ok &= file >= 0 && sys_write((int)file, page_buf, 4096) == 4096;
    if (file >= 0)
        sys_close((int)file);
    unsigned long open_close = 0, stat = 0;
    ok = ok && su_file_loops(open_close, stat, "su_floor_open_close", "su_floor_stat");
    if (!ok) {
        print("bench: the tmpfs file paths failed in the disabled domain\n");
        return false;
    }
    unsigned long trap = syscall_floor();
    report("open+close of a tmpfs file, Sumivo disabled (floor: the trap)", "su_floor_open_close", open_close, trap);
    report("stat of a tmpfs file, Sumivo disabled (floor: the trap)", "su_floor_stat", stat, trap);

    static char policy[8192];
    char num[24];
    strcpy(policy, SU_CHILD);
    // The environment /init is given must pass the child domain's check
    // at the exec itself: one entry for every variable; two for the files
    // that show the domain (named inside securityfs, which cannot rename);
    // then 96 file entries that name other files,
    // then the one that grants.
    strcat(policy, "\nuse_profile 3\nmisc env \\*\n"
                   "file read securityfs:/sumivo/self_domain\n"
                   "file read/write securityfs:/sumivo/.process_status\n");
    for (unsigned int i = 0; i < 96; i++) {
        strcat(policy, "file read/getattr /tmp/shm/other");
        strcat(policy, utoa(i, num));
        strcat(policy, "\n");
    }
    strcat(policy, "file read/getattr ");
    strcat(policy, SU_FILE);
    strcat(policy, "\n");
    if (!su_write("domain_policy", policy)) {
        print("bench: the child domain's policy was not taken\n");
        return false;
    }
    static char oc_text[24], stat_text[24];
    utoa(open_close, oc_text);
    utoa(stat, stat_text);
    const char *argv[] = {"/init", "su_confined", oc_text, stat_text, nullptr};
    sys_execve("/init", argv, envp);
    print("bench: /init could not execute itself\n");
    return false;
}

unsigned long parse_ulong(const char *s)
{
    unsigned long v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + (unsigned long)(*s++ - '0');
    return v;
}

// The second half, in the child domain: it must be that domain, under
// profile 3, before any figure counts.
bool sumivo_child_domain(char **argv)
{
    char buf[128];
    char path[96];
    strcpy(path, SU_DIR);
    strcat(path, "self_domain");
    if (read_file(path, buf, sizeof buf) <= 0 || !streq(buf, SU_CHILD)) {
        print("bench: not in the child domain: ");
        print(buf);
        print("\n");
        return false;
    }
    strcpy(path, SU_DIR);
    strcat(path, ".process_status");
    long fd = sys_open(path, O_RDWR);
    char line[24];
    utoa((unsigned long)sys_getpid(), line);
    strcat(line, "\n");
    bool enforcing = fd >= 0 && sys_write((int)fd, line, strlen(line)) == (long)strlen(line);
    long n = enforcing ? sys_read((int)fd, buf, sizeof buf - 1) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    buf[n > 0 ? n : 0] = '\0';
    line[strlen(line) - 1] = ' ';
    strcat(line, "3 ");
    if (!starts_with(buf, line)) {
        print("bench: the child domain does not run under profile 3\n");
        return false;
    }
    unsigned long open_close = 0, stat = 0;
    if (!su_file_loops(open_close, stat, "su_tmpfs_open_close", "su_tmpfs_stat")) {
        print("bench: the tmpfs file paths were refused in the enforcing domain\n");
        return false;
    }
    report("open+close of a tmpfs file, Sumivo enforcing, 100 entries (floor: disabled)", "su_tmpfs_open_close",
           open_close, parse_ulong(argv[2]));
    report("stat of a tmpfs file, Sumivo enforcing, 100 entries (floor: disabled)", "su_tmpfs_stat", stat,
           parse_ulong(argv[3]));
    return true;
}

// ---- under Ostrand ("bench_ostrand": booted with "security=ostrand").
// The tmpfs file paths run twice in one boot: first unconfined (no
// profile attaches to the first /init: the floor), then, after the bench
// profile was loaded and /init executed itself, under the profile "/init"
// that attaches to it by name, whose 50 file rules grant the accesses.
// The 4 KiB read is of a file opened under the profile, so that its
// checks are the ones the open left in the file.
constexpr char OS_DIR[] = "/sys/kernel/security/ostrand";
constexpr char OS_FILE[] = "/tmp/shm/file";
constexpr char OS_PROFILE[] = "/etc/ostrand/bench.bin";

// securityfs where the module's directory shows.
bool os_mounts()
{
    sys_mkdir("/sys", 0755);
    long fd = sys_open(OS_DIR, O_RDONLY | O_DIRECTORY);
    if (fd < 0 && (sys(__NR_mount, L("sysfs"), L("/sys"), L("sysfs"), 0, 0) != 0 ||
                   sys(__NR_mount, L("securityfs"), L("/sys/kernel/security"), L("securityfs"), 0, 0) != 0))
        return false;
    if (fd < 0)
        fd = sys_open(OS_DIR, O_RDONLY | O_DIRECTORY);
    if (fd >= 0)
        sys_close((int)fd);
    return fd >= 0;
}

// The bench profile's stream into ".load", in the one write it takes.
bool os_load_profile()
{
    static unsigned char blob[65536];
    long fd = sys_open(OS_PROFILE, O_RDONLY);
    long size = fd >= 0 ? sys_read((int)fd, blob, sizeof blob) : -1;
    if (fd >= 0)
        sys_close((int)fd);
    if (size <= 0 || size == (long)sizeof blob)
        return false;
    char path[64];
    memcpy(path, OS_DIR, sizeof OS_DIR);
    memcpy(path + sizeof OS_DIR - 1, "/.load", 7);
    long load = sys_open(path, O_WRONLY);
    bool ok = load >= 0 && sys_write((int)load, blob, (size_t)size) == size;
    if (load >= 0)
        sys_close((int)load);
    return ok;
}

// Open+close and stat of the tmpfs file, then the 4 KiB reads of it
// opened now.
bool os_file_loops(unsigned long &open_close, unsigned long &stat, unsigned long &read4k, const char *oc_key,
                   const char *stat_key, const char *read_key)
{
    bool ok = true;
    open_close = per_op([&] {
        long fd = sys_open(OS_FILE, O_RDONLY);
        ok &= fd >= 0 && sys_close((int)fd) == 0;
    }, ROUNDS, oc_key);
    alignas(8) static unsigned char st[128];
    stat = per_op([&] { ok &= sys(__NR_stat64, L(OS_FILE), L(st)) == 0; }, ROUNDS, stat_key);
    long fd = sys_open(OS_FILE, O_RDONLY);
    ok &= fd >= 0;
    read4k = ok ? cached_preads((int)fd, read_key, ok) : 0;
    if (fd >= 0)
        sys_close((int)fd);
    return ok;
}

// The first half, unconfined: the floors, the profile loaded, then /init
// again with the floors as arguments.
bool ostrand_unconfined(char **envp)
{
    if (!os_mounts()) {
        print("bench: no Ostrand directory in securityfs\n");
        return false;
    }
    // (This also mounts /proc, which the profile would not let the second
    // half create.)
    char buf[64];
    if (read_file("/proc/self/attr/current", buf, sizeof buf) <= 0 || !streq(buf, "unconfined\n")) {
        print("bench: /init does not start unconfined\n");
        return false;
    }
    sys_mkdir("/tmp/shm", 0755);
    bool ok = sys(__NR_mount, L("tmpfs"), L("/tmp/shm"), L("tmpfs"), 0, 0) == 0;
    long file = ok ? sys_open(OS_FILE, O_RDWR | O_CREAT | O_TRUNC, 0644) : -1;
    ok &= file >= 0;
    for (unsigned int i = 0; ok && i < CACHED_PAGES; i++)
        ok &= sys_write((int)file, page_buf, 4096) == 4096;
    if (file >= 0)
        sys_close((int)file);
    unsigned long open_close = 0, stat = 0, read4k = 0;
    ok = ok && os_file_loops(open_close, stat, read4k, "os_floor_open_close", "os_floor_stat", "os_floor_read4k");
    if (!ok) {
        print("bench: the tmpfs file paths failed unconfined\n");
        return false;
    }
    unsigned long trap = syscall_floor();
    report("open+close of a tmpfs file, Ostrand unconfined (floor: the trap)", "os_floor_open_close", open_close,
           trap);
    report("stat of a tmpfs file, Ostrand unconfined (floor: the trap)", "os_floor_stat", stat, trap);
    report("cached 4 KiB pread of a tmpfs file, Ostrand unconfined (floor: a bare page copy)", "os_floor_read4k",
           read4k, copy_floor());
    if (!os_load_profile()) {
        print("bench: the bench profile was not loaded\n");
        return false;
    }
    static char oc_text[24], stat_text[24], read_text[24];
    utoa(open_close, oc_text);
    utoa(stat, stat_text);
    utoa(read4k, read_text);
    const char *argv[] = {"/init", "os_confined", oc_text, stat_text, read_text, nullptr};
    sys_execve("/init", argv, envp);
    print("bench: /init could not execute itself\n");
    return false;
}

// The second half: it must run under the profile, enforcing, before any
// figure counts.
bool ostrand_confined(char **argv)
{
    char buf[128];
    if (read_file("/proc/self/attr/current", buf, sizeof buf) <= 0 || !streq(buf, "/init (enforce)\n")) {
        print("bench: not confined by /init (enforce): ");
        print(buf);
        print("\n");
        return false;
    }
    unsigned long open_close = 0, stat = 0, read4k = 0;
    if (!os_file_loops(open_close, stat, read4k, "os_tmpfs_open_close", "os_tmpfs_stat", "os_tmpfs_read4k")) {
        print("bench: the tmpfs file paths were refused under the profile\n");
        return false;
    }
    report("open+close of a tmpfs file, Ostrand, 50 rules (floor: unconfined)", "os_tmpfs_open_close", open_close,
           parse_ulong(argv[2]));
    report("stat of a tmpfs file, Ostrand, 50 rules (floor: unconfined)", "os_tmpfs_stat", stat,
           parse_ulong(argv[3]));
    report("cached 4 KiB pread of a tmpfs file opened under Ostrand (floor: unconfined)", "os_tmpfs_read4k", read4k,
           parse_ulong(argv[4]));
    return true;
}

int main(int argc, char **argv, char **envp)
{
    if (argc > 0 && contains(argv[0], "su-bench-loader"))
        return sumivo_bench_loader();
    bool failed = false;
    profile_key = getenv("bench_profile");
    if (getenv("bench_smp"))
        return smp_benches() ? 0 : 1;
    if (getenv("bench_swap"))
        return swap_benches() ? 0 : 1;
    if (getenv("bench_rpm"))
        return rpm_benches() ? 0 : 1;
    if (getenv("bench_memcg"))
        return memcg_benches() ? 0 : 1;
    if (getenv("bench_audit"))
        return audit_benches() ? 0 : 1;
    if (getenv("bench_setovix"))
        return setovix_benches() ? 0 : 1;
    if (getenv("bench_ostrand")) {
        if (argc == 5 && streq(argv[1], "os_confined"))
            return ostrand_confined(argv) ? 0 : 1;
        return ostrand_unconfined(envp) ? 0 : 1;
    }
    if (getenv("bench_sumivo")) {
        if (argc == 4 && streq(argv[1], "su_confined"))
            return sumivo_child_domain(argv) ? 0 : 1;
        return sumivo_first_domain(envp) ? 0 : 1;
    }
    // The network paths alone, against a local stream ping-pong of their
    // own run: quicker to profile and to look at.
    if (getenv("bench_net")) {
        unsigned long trip = 0;
        bool ok = unix_ping_pong(UNIX_STREAM, "unix_pingpong", trip);
        return ok && net_benches(trip) ? 0 : 1;
    }

    report("getpid (int 0x80)", "getpid_int80", per_op([] { raw_int80(__NR_getpid); }, ROUNDS, "getpid_int80"),
           syscall_floor());
    vsyscall_entry = getauxval(AT_SYSINFO);
    if (vsyscall_entry) {
        failed |= vsys(__NR_getpid) != sys_getpid();
        report("getpid (__kernel_vsyscall)", "getpid_vsyscall",
               per_op([] { vsys(__NR_getpid); }, ROUNDS, "getpid_vsyscall"), syscall_floor());
    }

    failed |= set_handler(SIGUSR1, (void *)on_signal, SA_SIGINFO) != 0;
    long pid = sys_getpid();
    signals_seen = 0;
    unsigned long sig = per_op([pid] { sys_kill((int)pid, SIGUSR1); }, ROUNDS, "signal");
    failed |= signals_seen != ROUNDS + 16;
    report("signal round trip (kill, handler, rt_sigreturn)", "signal", sig, syscall_floor());

    unsigned long fault = 0;
    failed |= !first_touch_fault(fault, "fault");
    report("anonymous page fault (first touch)", "fault", fault, empty_floor());
    unsigned long sampled = 0;
    failed |= !sampled_first_touch_fault(sampled);
    report("anonymous page fault (first touch), each sampled by a page-fault event into a ring (floor: the fault)",
           "fault_sampled", sampled, fault);

    bool map_failed = false;
    unsigned long pair = per_op([&] {
        void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
        map_failed |= (long)p < 0 && (long)p > -4096;
        map_failed |= sys_munmap(p, 4096) != 0;
    }, ROUNDS, "mmap_munmap");
    failed |= map_failed;
    report("mmap+munmap of one page", "mmap_munmap", pair, empty_floor());

    unsigned long ticks = 0;
    failed |= !pipe_throughput(ticks);
    report("pipe throughput (per 4 KiB page, 64 KiB writes, reader child)", "pipe_throughput", ticks, copy_floor());
    unsigned long pipe_page = ticks;
    failed |= !pipe_ping_pong(ticks);
    report("pipe-pair ping-pong (one round trip)", "pipe_pingpong", ticks, syscall_floor());
    unsigned long pipe_trip = ticks;
    unsigned long clocked = 0;
    failed |= !pipe_ping_pong(clocked, "pipe_pingpong_taskclock", true);
    report("pipe-pair ping-pong, a counting task-clock event on each task (floor: the plain trip)",
           "pipe_pingpong_taskclock", clocked, pipe_trip);
    unsigned long grouped = 0;
    failed |= !cgroup_ping_pong(grouped);
    report("pipe-pair ping-pong, both tasks in a cpu group two levels deep (floor: the trap)",
           "pipe_pingpong_cgroup", grouped, syscall_floor());
    failed |= !unix_throughput(ticks);
    report("local stream socket throughput (per 4 KiB page, 64 KiB writes; floor: the pipe's)", "unix_throughput",
           ticks, pipe_page);
    failed |= !unix_ping_pong(UNIX_STREAM, "unix_pingpong", ticks);
    report("local stream socket ping-pong, 1 byte (floor: the pipe-pair ping-pong)", "unix_pingpong", ticks,
           pipe_trip);
    unsigned long unix_trip = ticks;
    failed |= !unix_ping_pong(UNIX_DGRAM, "unix_dgram_pingpong", ticks);
    report("local datagram socket ping-pong, 1 byte (floor: the pipe-pair ping-pong)", "unix_dgram_pingpong", ticks,
           pipe_trip);
    unsigned long dgram_trip = ticks;
    {
        int icmp = icmp_echo_lo(AF_INET, ticks);
        failed |= icmp == 0;
        if (icmp > 0)
            report("56-byte ICMP echo round trip on lo, raw socket (floor: the local datagram ping-pong)",
                   "icmp_echo_lo", ticks, dgram_trip);
        unsigned long echo4 = ticks;
        int icmp6 = icmp > 0 ? icmp_echo_lo(AF_INET6, ticks) : -1;
        failed |= icmp6 == 0;
        if (icmp6 > 0)
            report("56-byte ICMPv6 echo round trip to ::1, raw socket (floor: the IPv4 echo)", "icmp6_echo_lo",
                   ticks, echo4);
    }
    if (!net_benches(unix_trip))
        failed = true;
    failed |= !futex_ping_pong(ticks);
    report("futex ping-pong between two threads (one round trip; floor: the pipe ping-pong)", "futex_pingpong",
           ticks, pipe_trip);

    failed |= !pipe_write_read8(ticks);
    report("pipe write+read of 8 bytes, one process", "pipe_rw8", ticks, syscall_floor());
    unsigned long pipe_rw = ticks;
    failed |= !eventfd_write_read(ticks);
    report("eventfd write+read of 8 bytes (floor: the same through a pipe)", "eventfd_rw", ticks, pipe_rw);
    failed |= !pipe_write_read64(ticks);
    report("pipe write+read of 64 bytes, one process", "pipe_rw64", ticks, syscall_floor());
    unsigned long pipe_rw64 = ticks;
    failed |= !sysv_msg_pair(ticks);
    report("System V msgsnd+msgrcv of 64 bytes, one process (floor: the same through a pipe)", "sysv_msg64",
           ticks, pipe_rw64);
    failed |= !sysv_semop(ticks);
    report("System V semop, one element, uncontended (floor: the 64-byte pipe pair)", "sysv_semop", ticks,
           pipe_rw64);
    unsigned long poll_one = 0;
    failed |= !epoll_one_of_many(ticks, poll_one);
    report("epoll_wait returning 1 ready of 1,000 watched pipes (floor: poll of that one)", "epoll_wait_1000",
           ticks, poll_one);

    self_tid = (u32)sys(__NR_gettid);
    lock_entered_kernel = false;
    report("uncontended mutex lock+unlock", "mutex_pair", per_op(plain_lock_pair, ROUNDS, "mutex_pair"),
           syscall_floor());
    report("uncontended PI mutex lock+unlock", "pi_mutex_pair", per_op(pi_lock_pair, ROUNDS, "pi_mutex_pair"),
           syscall_floor());
    failed |= lock_entered_kernel;
    failed |= !tmpfs_file_benches(PLAIN_FILE_KEYS);
    // Only on a run that has the disk (`make bench` asks for it).
    long disk = sysfs_ready() ? sys_open("/tmp/sys/class/block/tbd0", O_RDONLY | O_DIRECTORY) : -ENOENT;
    if (disk >= 0) {
        sys_close((int)disk);
        failed |= !block_benches();
    }
    // Last: once auditing has been on, every new process carries a context.
    failed |= !audit_benches();
    return failed ? 1 : 0;
}
