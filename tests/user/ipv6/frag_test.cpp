// Fragments as a program on lo sees them, as root and first process.
//
// The corked-datagram case: an unprivileged user, in a user and network
// namespace of its own, corks a UDP datagram over lo's fragmentation
// offload, turns the offload off with SIOCETHTOOL and corks more.  The
// datagram must then arrive whole, or the sending call fail: the data
// already queued as one aggregate is never treated as an ordinary
// fragment.
//
// Every case runs in a network namespace of its own: its lo, counters and
// reassembly queues start fresh and go with the case.  Waits are bounded
// by a receive timeout: lo delivers within the sending call, only what
// never comes waits that long.
#include <uapi/tovix/ethtool.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "runtime/ulib.h"
#include "../ipv4/inet_client.h"

namespace {

using namespace inet_client;

constexpr u32 LOOPBACK = ip(127, 0, 0, 1);

unsigned char pattern(size_t pos) { return (unsigned char)(pos * 7 + (pos >> 8)); }

// An ioctl on lo through a UDP socket: what a user owning the namespace
// may do without raw sockets.
long lo_ioctl(unsigned long request, struct ifreq *ifr)
{
    int fd = inet_socket(SOCK_DGRAM, 0);
    if (fd < 0)
        return fd;
    memset(ifr->ifr_name, 0, sizeof(ifr->ifr_name));
    memcpy(ifr->ifr_name, "lo", 3);
    long r = sys(__NR_ioctl, fd, (long)request, L(ifr));
    sys_close(fd);
    return r;
}

long lo_ethtool(struct ethtool_value *ev)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_data = ev;
    return lo_ioctl(SIOCETHTOOL, &ifr);
}

long set_lo_mtu(int mtu)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_mtu = mtu;
    return lo_ioctl(SIOCSIFMTU, &ifr);
}

// ---- UFO turned off between two corked sends (IPv4)

struct cork_step {
    size_t len;
    bool ufo_off_before; // SIOCETHTOOL ETHTOOL_SUFO 0 first
    bool more;           // MSG_MORE
};

struct cork_case {
    const char *name;
    int mtu;
    cork_step steps[4];
    int nsteps;
};

// The first append of each datagram is larger than the MTU, so it chooses
// the aggregate while lo still offers UFO; the aggregate then holds
// kilobytes more than one fragment, which an ordinary buffer could never
// take.
const cork_case cork_cases[] = {
    {"ufo off after the first append", 1500, {{12000, false, true}, {2000, true, true}, {1000, false, false}}, 3},
    {"ufo off before the last append", 1500, {{9000, false, true}, {7000, true, false}}, 2},
    {"ufo off with small appends", 1280, {{9000, false, true}, {100, true, true}, {5, false, true}, {3, false, false}}, 4},
};

unsigned char g_tx[20000];
unsigned char g_rx[20000];

int cork_in_own_namespace(void *arg)
{
    const cork_case &c = *static_cast<const cork_case *>(arg);
    CHECK(sys(__NR_setresuid, 1000, 1000, 1000) == 0);
    CHECK(sys(__NR_unshare, CLONE_NEWUSER) == 0);
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    CHECK(lo_up());
    CHECK(set_lo_mtu(c.mtu) == 0);
    struct ethtool_value ev = {ETHTOOL_GUFO, 0};
    CHECK(lo_ethtool(&ev) == 0 && ev.data == 1);

    int rx = inet_socket(SOCK_DGRAM, 0);
    int tx = inet_socket(SOCK_DGRAM, 0);
    CHECK(rx >= 0 && tx >= 0);
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(7000);
    long args[3] = {rx, L(&sin), sizeof(sin)};
    CHECK(socketcall(SYS_BIND, args) == 0);
    int big = 1 << 20;
    setopt(rx, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    recv_timeout(rx, 10);

    size_t total = 0;
    bool failed = false;
    for (int i = 0; i < c.nsteps; i++) {
        const cork_step &s = c.steps[i];
        if (s.ufo_off_before) {
            ev = {ETHTOOL_SUFO, 0};
            CHECK(lo_ethtool(&ev) == 0);
            ev = {ETHTOOL_GUFO, 1};
            CHECK(lo_ethtool(&ev) == 0 && ev.data == 0);
        }
        for (size_t k = 0; k < s.len; k++)
            g_tx[total + k] = pattern(total + k);
        long sargs[6] = {tx, L(g_tx + total), (long)s.len, s.more ? MSG_MORE : 0, L(&sin), sizeof(sin)};
        long r = socketcall(SYS_SENDTO, sargs);
        if (r < 0) {
            failed = true;
            break;
        }
        CHECK(r == (long)s.len);
        total += s.len;
    }
    if (failed) {
        // Nothing of a datagram whose send failed may arrive.
        CHECK(recv_from(rx, g_rx, sizeof(g_rx), MSG_DONTWAIT) < 0);
        return 0;
    }
    long got = recv_from(rx, g_rx, sizeof(g_rx), 0);
    CHECK(got == (long)total);
    for (size_t k = 0; k < total; k++)
        CHECK(g_rx[k] == pattern(k));
    return 0;
}

int cork_survives_ufo_turned_off()
{
    CHECK(proc_ready());
    // Users may make user namespaces of their own.
    CHECK(write_text_file("/proc/sys/kernel/unprivileged_userns_clone", "1") == 1);
    for (const cork_case &c : cork_cases) {
        clear_kernel_log();
        int st = in_child(cork_in_own_namespace, const_cast<cork_case *>(&c));
        if (!exited_with(st, 0)) {
            print(c.name);
            print_num(": failed at", exit_code(st));
        }
        CHECK(exited_with(st, 0));
        CHECK(!kernel_log_warned());
    }
    return 0;
}

} // namespace

CASES({"cork_survives_ufo_turned_off", cork_survives_ufo_turned_off})
