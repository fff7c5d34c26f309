// TCP's loss recovery as a program on lo sees it, as root and first
// process: bulk transfers (ordinary and with the smallest MSS a user may
// set) arrive whole while recovery stays idle on a path that loses
// nothing (TCP_INFO's scoreboard, the TCPExt counters), and the recovery
// settings read back and take new values.
//
// Every case runs in a network namespace of its own with lo up, so ports
// and counters start fresh.  Waits are bounded by a receive timeout of
// ten seconds; lo delivers within the sending call.
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"

namespace {

using namespace inet_client;
using namespace tcp_client;

constexpr u32 LOCALHOST = ip(127, 0, 0, 1);
constexpr u16 PORT = 5101;

int listener(u16 port)
{
    int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    struct sockaddr_in sin = sin_of(LOCALHOST, port);
    if (sock_call(SYS_BIND, fd, L(&sin), sizeof(sin)) != 0 || sock_call(SYS_LISTEN, fd, 4) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// The byte at offset i of every transfer: a pattern with a long period,
// so a segment delivered twice or in the wrong place shows.
u8 pattern(u32 i) { return (u8)((i * 2654435761u) >> 24); }

struct transfer {
    u32 bytes;
    int maxseg; // 0: the default
};

// Tells the parent how the sender's scoreboard ended: 0 when clean, else
// the first field that was not.
int check_info(int fd)
{
    struct tcp_info info;
    int len = sizeof(info);
    memset(&info, 0xff, sizeof(info));
    if (getopt(fd, SOL_TCP, TCP_INFO, &info, &len) != 0 || len != (int)sizeof(info))
        return 20;
    if (info.tcpi_ca_state != TCP_CA_Open)
        return 21;
    if (info.tcpi_retransmits || info.tcpi_retrans || info.tcpi_total_retrans)
        return 22;
    if (info.tcpi_lost || info.tcpi_sacked)
        return 23;
    if (info.tcpi_reordering != 3)
        return 24;
    return 0;
}

// The sending side, in a helper process: connect, send the pattern in
// odd-sized pieces, read the scoreboard, close.
int sender(long arg)
{
    const transfer *tr = (const transfer *)arg;
    int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return 10;
    if (tr->maxseg && set_int(fd, SOL_TCP, TCP_MAXSEG, tr->maxseg) != 0)
        return 11;
    struct sockaddr_in sin = sin_of(LOCALHOST, PORT);
    if (sock_call(SYS_CONNECT, fd, L(&sin), sizeof(sin)) != 0)
        return 12;
    static u8 chunk[7001];
    for (u32 off = 0; off < tr->bytes;) {
        u32 n = tr->bytes - off < sizeof(chunk) ? tr->bytes - off : (u32)sizeof(chunk);
        for (u32 i = 0; i < n; i++)
            chunk[i] = pattern(off + i);
        long w = sys_write(fd, chunk, n);
        if (w <= 0)
            return 13;
        off += (u32)w;
    }
    // Wait for the receiver's close, so everything sent was acknowledged.
    if (sock_call(SYS_SHUTDOWN, fd, SHUT_WR) != 0)
        return 14;
    recv_timeout(fd, 10);
    u8 c;
    if (sys_read(fd, &c, 1) != 0)
        return 15;
    int rc = check_info(fd);
    sys_close(fd);
    return rc;
}

// Receives the whole transfer and checks every byte; the sender's exit
// code in *sender_status.
int receive_transfer(const transfer &tr, int *sender_status)
{
    int lfd = listener(PORT);
    if (lfd < 0)
        return 1;
    long pid = spawn(sender, L(&tr));
    if (pid <= 0)
        return 2;
    int fd = (int)sock_call(SYS_ACCEPT, lfd, 0, 0);
    if (fd < 0) {
        *sender_status = reap(pid);
        return 3;
    }
    recv_timeout(fd, 10);
    static u8 buf[16384];
    u32 got = 0;
    int rc = 0;
    for (;;) {
        long r = sys_read(fd, buf, sizeof(buf));
        if (r <= 0) {
            if (r < 0)
                rc = 4;
            break;
        }
        for (long i = 0; i < r && !rc; i++)
            if (buf[i] != pattern(got + (u32)i))
                rc = 5;
        got += (u32)r;
    }
    if (!rc && got != tr.bytes)
        rc = 6;
    sys_close(fd);
    sys_close(lfd);
    *sender_status = reap(pid);
    return rc;
}

// Counters that move only when something was lost, reordered or
// retransmitted.
const char *const recovery_counters[] = {
    "TCPRenoRecovery", "TCPSackRecovery", "TCPFastRetrans", "TCPTimeouts", "TCPLossUndo", "TCPSpuriousRTOs",
    "TCPLostRetransmit", "TCPSACKReneging",
};

// ---- cases

// 1 MiB in odd-sized writes over lo: whole, in order, and recovery never
// started.
int lossless_transfer_keeps_recovery_idle()
{
    CHECK(fresh_namespace());
    long long before[sizeof(recovery_counters) / sizeof(recovery_counters[0])];
    for (size_t i = 0; i < sizeof(recovery_counters) / sizeof(recovery_counters[0]); i++) {
        before[i] = tcpext(recovery_counters[i]);
        CHECK(before[i] >= 0);
    }
    const transfer tr = {1u << 20, 0};
    int status = -1;
    CHECK(receive_transfer(tr, &status) == 0);
    CHECK(exited_with(status, 0));
    for (size_t i = 0; i < sizeof(recovery_counters) / sizeof(recovery_counters[0]); i++)
        CHECK(tcpext(recovery_counters[i]) == before[i]);
    return 0;
}

// The smallest MSS a user may ask for makes a long queue of tiny
// segments; the transfer still arrives whole and the scoreboard is clean.
int smallest_mss_transfer_arrives_whole()
{
    CHECK(fresh_namespace());
    const transfer tr = {256u << 10, 88};
    int status = -1;
    CHECK(receive_transfer(tr, &status) == 0);
    CHECK(exited_with(status, 0));
    return 0;
}

// The recovery settings: their defaults, and a new value taken and read
// back (restored afterwards).
int recovery_settings_read_back()
{
    CHECK(proc_ready());
    struct row {
        const char *path;
        long long dflt, other;
    };
    const row rows[] = {
        {"/proc/sys/net/ipv4/tcp_frto", 2, 0},
        {"/proc/sys/net/ipv4/tcp_reordering", 3, 5},
        {"/proc/sys/net/ipv4/tcp_early_retrans", 3, 0},
        {"/proc/sys/net/ipv4/tcp_sack", 1, 0},
        {"/proc/sys/net/ipv4/tcp_fack", 1, 0},
        {"/proc/sys/net/ipv4/tcp_dsack", 1, 0},
        {"/proc/sys/net/ipv4/tcp_thin_dupack", 0, 1},
    };
    for (const row &r : rows) {
        CHECK(read_number_file(r.path) == r.dflt);
        CHECK(write_number_file(r.path, r.other) > 0);
        CHECK(read_number_file(r.path) == r.other);
        CHECK(write_number_file(r.path, r.dflt) > 0);
        CHECK(read_number_file(r.path) == r.dflt);
    }
    return 0;
}

// Without SACK (and so without FACK and D-SACK) the transfer still
// arrives whole: Reno's duplicate-ACK accounting has nothing to count.
int transfer_without_sack()
{
    // TCP's settings are global: they are shown (and set) only in the
    // first network namespace, so set them before leaving it.
    CHECK(proc_ready());
    CHECK(write_number_file("/proc/sys/net/ipv4/tcp_sack", 0) > 0);
    CHECK(fresh_namespace());
    const transfer tr = {512u << 10, 0};
    int status = -1;
    int rc = receive_transfer(tr, &status);
    write_number_file("/proc/sys/net/ipv4/tcp_sack", 1);
    CHECK(rc == 0);
    CHECK(exited_with(status, 0));
    CHECK(tcpext("TCPRenoRecovery") == 0);
    return 0;
}

} // namespace

CASES({"lossless_transfer_keeps_recovery_idle", lossless_transfer_keeps_recovery_idle},
      {"smallest_mss_transfer_arrives_whole", smallest_mss_transfer_arrives_whole},
      {"recovery_settings_read_back", recovery_settings_read_back},
      {"transfer_without_sack", transfer_without_sack})
