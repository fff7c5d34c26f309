// UDP and UDP-Lite sockets as a program on lo sees them, as root and first
// process: binding and port conflicts, connected and unconnected
// exchange, errors from ICMP (the connected socket's ECONNREFUSED, the
// error queue), size limits, corking, broadcast permission, the receive
// flags and queue queries, /proc/net/udp, raw copies of UDP traffic, the
// UDP-Lite coverage options and bad input.
//
// Every case runs in a network namespace of its own with lo up, so ports
// and counters start fresh.  Waits are bounded by a receive timeout or a
// poll of ten seconds: lo delivers within the sending call, only what
// never comes waits that long.
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/udp.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace {

using namespace inet_client;

constexpr u32 LO_BCAST = 0xffffff7f; // 127.255.255.255, network order

bool fresh_namespace() { return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

long sock_call(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return socketcall(call, args);
}

struct sockaddr_in sin_of(u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    return sin;
}

long bind_to(int fd, u32 addr, u16 port)
{
    struct sockaddr_in sin = sin_of(addr, port);
    return sock_call(SYS_BIND, fd, L(&sin), sizeof(sin));
}

long connect_to(int fd, u32 addr, u16 port)
{
    struct sockaddr_in sin = sin_of(addr, port);
    return sock_call(SYS_CONNECT, fd, L(&sin), sizeof(sin));
}

long send_port(int fd, const void *buf, size_t len, u32 addr, u16 port, int flags = 0)
{
    struct sockaddr_in sin = sin_of(addr, port);
    return sock_call(SYS_SENDTO, fd, L(buf), (long)len, flags, L(&sin), sizeof(sin));
}

long send_conn(int fd, const void *buf, size_t len, int flags = 0)
{
    return sock_call(SYS_SENDTO, fd, L(buf), (long)len, flags, 0, 0);
}

u16 local_port(int fd)
{
    struct sockaddr_in sin;
    int len = sizeof(sin);
    if (sock_call(SYS_GETSOCKNAME, fd, L(&sin), L(&len)) < 0)
        return 0;
    return bswap16(sin.sin_port);
}

// A UDP socket bound to 127.0.0.1:port (0: any port) whose reads give up
// after ten seconds.
int udp_bound(u16 port, int proto = 0)
{
    int fd = inet_socket(SOCK_DGRAM, proto);
    if (fd < 0)
        return fd;
    recv_timeout(fd, 10);
    if (bind_to(fd, LOOPBACK, port) < 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

// A fresh namespace with a receiver bound to 127.0.0.1:port and a sender
// on any port; false when any of it fails.
bool fresh_pair(u16 port, int *rx, int *tx)
{
    if (!fresh_namespace())
        return false;
    *rx = udp_bound(port);
    *tx = udp_bound(0);
    return *rx >= 0 && *tx >= 0;
}

// Waits for `events` on fd for up to ten seconds.
// The record poll takes: descriptor, events asked, events seen.
struct poll_entry {
    int fd;
    short events;
    short revents;
};

bool wait_for(int fd, short events)
{
    struct poll_entry p = {fd, events, 0};
    return sys(__NR_poll, L(&p), 1, 10000) == 1 && (p.revents & events);
}

long long snmp_value(const char *tag, const char *name)
{
    static char text[4096];
    if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    return pair_value(text, tag, name);
}

long long icmp_in(const char *name) { return snmp_value("Icmp:", name); }

// Polls an ICMP counter until it reaches `want`; false after ten seconds.
bool icmp_in_reaches(const char *name, long long want)
{
    for (int i = 0; i < 1000; i++) {
        if (icmp_in(name) >= want)
            return true;
        sleep_ms(10);
    }
    return false;
}

unsigned char sbuf[70000];
unsigned char rbuf[70000];

void fill(size_t n, int seed)
{
    for (size_t i = 0; i < n; i++)
        sbuf[i] = (unsigned char)(i * 13 + (i >> 8) + (size_t)seed);
}

// ---- cases

int bind_and_exchange()
{
    CHECK(fresh_namespace());
    int a = udp_bound(5001);
    CHECK(a >= 0);
    // Same port, same address: refused; a second wildcard socket too,
    // since it overlaps; with SO_REUSEADDR on both sides it may share.
    int b = inet_socket(SOCK_DGRAM, 0);
    CHECK(b >= 0);
    CHECK(bind_to(b, LOOPBACK, 5001) == -EADDRINUSE);
    CHECK(bind_to(b, 0, 5001) == -EADDRINUSE);
    int r1 = inet_socket(SOCK_DGRAM, 0), r2 = inet_socket(SOCK_DGRAM, 0);
    CHECK(set_int(r1, SOL_SOCKET, SO_REUSEADDR, 1) == 0 && set_int(r2, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(bind_to(r1, 0, 5002) == 0 && bind_to(r2, LOOPBACK, 5002) == 0);

    // An unbound sender gets a port of the ephemeral range on first send.
    static const struct {
        const char *msg;
        bool connected;
    } rows[] = {{"hello over sendto", false}, {"hello over connect", true}};
    for (const auto &row : rows) {
        size_t n = strlen(row.msg);
        if (row.connected) {
            CHECK(connect_to(b, LOOPBACK, 5001) == 0);
            CHECK(send_conn(b, row.msg, n) == (long)n);
        } else
            CHECK(send_port(b, row.msg, n, LOOPBACK, 5001) == (long)n);
        struct sockaddr_in from;
        CHECK(recv_from(a, rbuf, sizeof(rbuf), 0, &from) == (long)n);
        CHECK(memcmp(rbuf, row.msg, n) == 0);
        CHECK(from.sin_family == AF_INET && from.sin_addr.s_addr == LOOPBACK);
        CHECK(bswap16(from.sin_port) == local_port(b));
        CHECK(local_port(b) >= 32768 && local_port(b) <= 61000);
        // And back to where it came from.
        CHECK(send_port(a, "re", 2, LOOPBACK, local_port(b)) == 2);
        recv_timeout(b, 10);
        CHECK(recv_from(b, rbuf, sizeof(rbuf), 0) == 2);
    }
    // A connected socket hears only its peer.
    int other = udp_bound(0);
    CHECK(other >= 0);
    CHECK(send_port(other, "x", 1, LOOPBACK, local_port(b)) == 1);
    CHECK(send_port(a, "y", 1, LOOPBACK, local_port(b)) == 1);
    CHECK(recv_from(b, rbuf, sizeof(rbuf), 0) == 1 && rbuf[0] == 'y');
    // Without destination and unconnected: EDESTADDRREQ; port 0: EINVAL.
    CHECK(send_conn(other, "z", 1) == -EDESTADDRREQ);
    CHECK(send_port(other, "z", 1, LOOPBACK, 0) == -EINVAL);
    return 0;
}

int connected_send_to_closed_port_is_refused()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    CHECK(connect_to(fd, LOOPBACK, 5999) == 0);
    CHECK(send_conn(fd, "a", 1) == 1);
    // The port-unreachable error marks the socket; the next send reports it.
    CHECK(wait_for(fd, POLLERR));
    CHECK(send_conn(fd, "b", 1) == -ECONNREFUSED);
    CHECK(snmp_value("Udp:", "NoPorts") == 1);
    // Reported once.
    CHECK(send_conn(fd, "c", 1) == 1);

    // An unconnected socket without IP_RECVERR hears nothing of it.
    int un = udp_bound(0);
    CHECK(un >= 0);
    const long long before = icmp_in("InDestUnreachs");
    CHECK(send_port(un, "a", 1, LOOPBACK, 5999) == 1);
    CHECK(icmp_in_reaches("InDestUnreachs", before + 1));
    int err = -1, len = sizeof(err);
    CHECK(getopt(un, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0);
    return 0;
}

int ip_recverr_queues_the_error()
{
    CHECK(fresh_namespace());
    int fd = udp_bound(0);
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_IP, IP_RECVERR, 1) == 0);
    CHECK(send_port(fd, "probe", 5, LOOPBACK, 5998) == 5);
    CHECK(wait_for(fd, POLLERR));

    unsigned char data[64];
    unsigned char control[256];
    struct sockaddr_in from;
    struct iovec iov = {data, sizeof(data)};
    struct msghdr m = make_msg(&iov, 1, control, sizeof(control), &from);
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE) == 5);
    CHECK(memcmp(data, "probe", 5) == 0);
    CHECK(m.msg_flags & MSG_ERRQUEUE);
    struct sock_extended_err ee;
    CHECK(recverr_of(&m, &ee));
    CHECK(ee.ee_errno == ECONNREFUSED);
    CHECK(ee.ee_origin == SO_EE_ORIGIN_ICMP);
    CHECK(ee.ee_type == 3 && ee.ee_code == 3);
    // The queue is empty afterwards.
    CHECK(recv_msg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);
    return 0;
}

int datagram_size_limits()
{
    int rx, tx;
    CHECK(fresh_pair(5003, &rx, &tx));
    static const struct {
        size_t len;
        long want;
    } rows[] = {
        {0, 0}, {1, 1}, {1472, 1472}, {65507, 65507}, {65508, -EMSGSIZE}, {65536, -EMSGSIZE},
    };
    for (const auto &row : rows) {
        fill(row.len, (int)row.len);
        CHECK(send_port(tx, sbuf, row.len, LOOPBACK, 5003) == row.want);
        if (row.want < 0)
            continue;
        CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == row.want);
        CHECK(memcmp(rbuf, sbuf, row.len) == 0);
    }
    // Nothing of the refused ones arrived, and the counters agree.
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    CHECK(snmp_value("Udp:", "OutDatagrams") == 4);
    CHECK(snmp_value("Udp:", "InDatagrams") == 4);
    CHECK(snmp_value("Udp:", "InErrors") == 0);
    return 0;
}

int cork_and_msg_more_build_one_datagram()
{
    int rx, tx;
    CHECK(fresh_pair(5004, &rx, &tx));

    // UDP_CORK: parts wait until the option is cleared.
    CHECK(set_int(tx, SOL_UDP, UDP_CORK, 1) == 0);
    int v = 0, len = sizeof(v);
    CHECK(getopt(tx, SOL_UDP, UDP_CORK, &v, &len) == 0 && v == 1 && len == 4);
    CHECK(send_port(tx, "ab", 2, LOOPBACK, 5004) == 2);
    CHECK(send_port(tx, "cd", 2, LOOPBACK, 5004) == 2);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    CHECK(set_int(tx, SOL_UDP, UDP_CORK, 0) == 0);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 4 && memcmp(rbuf, "abcd", 4) == 0);

    // MSG_MORE: the same for one call at a time.
    static const char *parts[] = {"x", "yy", "zzz"};
    for (int i = 0; i < 3; i++) {
        const int flags = i < 2 ? MSG_MORE : 0;
        CHECK(send_port(tx, parts[i], strlen(parts[i]), LOOPBACK, 5004, flags) == (long)strlen(parts[i]));
        if (flags)
            CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    }
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 6 && memcmp(rbuf, "xyyzzz", 6) == 0);
    return 0;
}

// A corked datagram larger than lo's MTU, grown from a small piece: the
// builder must fill the partly used first fragment without running past
// it, and the datagram arrives whole.  One datagram is built one way:
// begun as ordinary fragments (a first piece within the MTU) it stays so
// and leaves lo as IP fragments; begun as one aggregate (a first piece
// over the MTU) it stays that and leaves whole, for lo takes aggregates.
// Turning an ordinary queue's last buffer into an aggregate would grow
// it past the fragment length that later pieces are cut to.
int corked_datagram_over_the_mtu_arrives_whole()
{
    CHECK(fresh_namespace());
    int s = inet_socket(SOCK_RAW, 1);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 3);
    ifr.ifr_mtu = 1500;
    CHECK(sys(__NR_ioctl, s, SIOCSIFMTU, L(&ifr)) == 0);
    sys_close(s);

    int rx = udp_bound(5005);
    int tx = udp_bound(0);
    CHECK(rx >= 0 && tx >= 0);
    struct row {
        size_t part[3];
        bool fragments;
    };
    static const row rows[] = {
        {{10, 20000, 7}, true},      {{1, 1471, 1}, true},    {{1472, 20000, 1500}, true},
        {{3, 40000, 3}, true},       {{1400, 1400, 20000}, true}, {{20000, 10, 7}, false},
        {{1500, 20000, 1}, false},
    };
    int seed = 0;
    for (const auto &r : rows) {
        const size_t *row = r.part;
        size_t total = row[0] + row[1] + row[2];
        fill(total, ++seed);
        const long long fragmented = snmp_value("Ip:", "FragOKs");
        CHECK(send_port(tx, sbuf, row[0], LOOPBACK, 5005, MSG_MORE) == (long)row[0]);
        CHECK(send_port(tx, sbuf + row[0], row[1], LOOPBACK, 5005, MSG_MORE) == (long)row[1]);
        CHECK(send_port(tx, sbuf + row[0] + row[1], row[2], LOOPBACK, 5005) == (long)row[2]);
        CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == (long)total);
        CHECK(memcmp(rbuf, sbuf, total) == 0);
        CHECK(snmp_value("Ip:", "FragOKs") == fragmented + (r.fragments ? 1 : 0));
    }
    return 0;
}

int broadcast_needs_so_broadcast()
{
    CHECK(fresh_namespace());
    int rx = inet_socket(SOCK_DGRAM, 0);
    CHECK(rx >= 0);
    recv_timeout(rx, 10);
    CHECK(bind_to(rx, 0, 5006) == 0);
    int tx = udp_bound(0);
    CHECK(tx >= 0);
    CHECK(send_port(tx, "b", 1, LO_BCAST, 5006) == -EACCES);
    CHECK(set_int(tx, SOL_SOCKET, SO_BROADCAST, 1) == 0);
    CHECK(send_port(tx, "b", 1, LO_BCAST, 5006) == 1);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 1 && rbuf[0] == 'b');
    return 0;
}

int receive_flags_and_queue_queries()
{
    int rx, tx;
    CHECK(fresh_pair(5007, &rx, &tx));
    int n = -1;
    CHECK(sys(__NR_ioctl, rx, SIOCINQ, L(&n)) == 0 && n == 0);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);

    fill(100, 1);
    CHECK(send_port(tx, sbuf, 100, LOOPBACK, 5007) == 100);
    CHECK(wait_for(rx, POLLIN));
    CHECK(sys(__NR_ioctl, rx, SIOCINQ, L(&n)) == 0 && n == 100);
    n = -1;
    CHECK(sys(__NR_ioctl, tx, SIOCOUTQ, L(&n)) == 0 && n >= 0);

    struct row {
        int flags;
        size_t buf;
        long want;
        bool trunc;
    };
    static const row rows[] = {
        {MSG_PEEK, 100, 100, false},           // stays queued
        {MSG_PEEK, 10, 10, true},              // short peek
        {MSG_PEEK | MSG_TRUNC, 10, 100, true}, // the whole length asked for
        {MSG_TRUNC, 40, 100, true},            // consumed, cut short
    };
    for (const auto &r : rows) {
        struct iovec iov = {rbuf, r.buf};
        struct msghdr m = make_msg(&iov, 1);
        memset(rbuf, 0, 100);
        CHECK(recv_msg(rx, &m, r.flags) == r.want);
        CHECK(((m.msg_flags & MSG_TRUNC) != 0) == r.trunc);
        CHECK(memcmp(rbuf, sbuf, r.buf < 100 ? r.buf : 100) == 0);
    }
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    CHECK(sys(__NR_ioctl, rx, SIOCINQ, L(&n)) == 0 && n == 0);
    return 0;
}

int proc_net_udp_lists_sockets()
{
    CHECK(fresh_namespace());
    int a = udp_bound(5001);
    int lite = udp_bound(5001, IPPROTO_UDPLITE); // another table: no conflict
    CHECK(a >= 0 && lite >= 0);
    int c = udp_bound(0);
    CHECK(c >= 0 && connect_to(c, LOOPBACK, 5001) == 0);
    static char text[8192];
    CHECK(read_file("/proc/net/udp", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "  sl  local_address rem_address   st tx_queue rx_queue"));
    CHECK(contains(text, ": 0100007F:1389 00000000:0000 07 00000000:00000000 00:00000000 00000000     0 "));
    // The connected one shows its peer and state 01.
    CHECK(contains(text, " 0100007F:1389 01 "));
    // Lines are padded to 127 characters.
    const char *nl = find(text, "\n");
    CHECK(nl && nl - text == 127);
    CHECK(read_file("/proc/net/udplite", text, sizeof(text)) > 0);
    CHECK(contains(text, ": 0100007F:1389 00000000:0000 07 "));
    CHECK(!contains(text, " 01 "));
    sys_close(a);
    CHECK(read_file("/proc/net/udp", text, sizeof(text)) > 0);
    CHECK(!contains(text, "0100007F:1389 00000000:0000 07"));
    CHECK(read_file("/proc/net/sockstat", text, sizeof(text)) > 0);
    CHECK(contains(text, "UDP: inuse 1 ") && contains(text, "UDPLITE: inuse 1\n"));
    return 0;
}

int raw_socket_of_udp_sees_copies()
{
    CHECK(fresh_namespace());
    int raw = inet_socket(SOCK_RAW, IPPROTO_UDP);
    CHECK(raw >= 0);
    recv_timeout(raw, 10);
    int rx = udp_bound(5008);
    int tx = udp_bound(0);
    CHECK(rx >= 0 && tx >= 0);
    CHECK(send_port(tx, "copy", 4, LOOPBACK, 5008) == 4);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 4);
    long n = recv_from(raw, rbuf, sizeof(rbuf), 0);
    CHECK(n == 20 + 8 + 4);
    const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(rbuf);
    CHECK(ip->protocol == IPPROTO_UDP);
    const struct udphdr *uh = reinterpret_cast<const struct udphdr *>(rbuf + 20);
    CHECK(bswap16(uh->dest) == 5008 && bswap16(uh->source) == local_port(tx));
    CHECK(bswap16(uh->len) == 12);
    CHECK(memcmp(rbuf + 28, "copy", 4) == 0);
    return 0;
}

int udplite_coverage_options()
{
    CHECK(fresh_namespace());
    int lite = udp_bound(5009, IPPROTO_UDPLITE);
    int udp = udp_bound(0);
    CHECK(lite >= 0 && udp >= 0);
    struct row {
        int opt;
        int set;
        int want;
    };
    static const row rows[] = {
        {UDPLITE_SEND_CSCOV, 5, 8},       {UDPLITE_SEND_CSCOV, -3, 8}, {UDPLITE_SEND_CSCOV, 70000, 65535},
        {UDPLITE_SEND_CSCOV, 0, 0},       {UDPLITE_RECV_CSCOV, 1, 8},  {UDPLITE_RECV_CSCOV, 20, 20},
        {UDPLITE_SEND_CSCOV, 20, 20},
    };
    for (const auto &r : rows) {
        CHECK(set_int(lite, SOL_UDPLITE, r.opt, r.set) == 0);
        int v = -1, len = sizeof(v);
        CHECK(getopt(lite, SOL_UDPLITE, r.opt, &v, &len) == 0 && v == r.want);
        // Plain UDP answers the question but refuses the setting.
        CHECK(set_int(udp, SOL_UDP, r.opt, r.set) == -ENOPROTOOPT);
        CHECK(getopt(udp, SOL_UDP, r.opt, &v, &len) == 0 && v == 0);
    }
    // A partly covered datagram to a receiver that asks for 20 bytes.
    int tx = inet_socket(SOCK_DGRAM, IPPROTO_UDPLITE);
    CHECK(tx >= 0 && set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 20) == 0);
    fill(100, 3);
    CHECK(send_port(tx, sbuf, 100, LOOPBACK, 5009) == 100);
    CHECK(recv_from(lite, rbuf, sizeof(rbuf), 0) == 100 && memcmp(rbuf, sbuf, 100) == 0);
    // One that asks for full coverage drops it; a full one still passes.
    CHECK(set_int(lite, SOL_UDPLITE, UDPLITE_RECV_CSCOV, 0) == 0);
    CHECK(send_port(tx, sbuf, 100, LOOPBACK, 5009) == 100);
    CHECK(set_int(tx, SOL_UDPLITE, UDPLITE_SEND_CSCOV, 0) == 0);
    CHECK(send_port(tx, "full", 4, LOOPBACK, 5009) == 4);
    CHECK(recv_from(lite, rbuf, sizeof(rbuf), 0) == 4 && memcmp(rbuf, "full", 4) == 0);

    // Encapsulation types: 3 is accepted, 4 and -1 are not.
    CHECK(set_int(udp, SOL_UDP, UDP_ENCAP, 3) == 0);
    int v = -1, len = sizeof(v);
    CHECK(getopt(udp, SOL_UDP, UDP_ENCAP, &v, &len) == 0 && v == 3);
    CHECK(set_int(udp, SOL_UDP, UDP_ENCAP, 4) == -ENOPROTOOPT);
    CHECK(set_int(udp, SOL_UDP, UDP_ENCAP, -1) == -ENOPROTOOPT);
    return 0;
}

int bad_input_is_refused()
{
    int rx, tx;
    CHECK(fresh_pair(5010, &rx, &tx));
    void *const nowhere = reinterpret_cast<void *>(0x10);
    int v = 1;
    int neg = -1;
    struct row {
        const char *what;
        long got;
        long want;
    };
    const row rows[] = {
        {"send from an unmapped buffer", send_port(tx, nowhere, 16, LOOPBACK, 5010), -EFAULT},
        {"corked send from an unmapped buffer", send_port(tx, nowhere, 16, LOOPBACK, 5010, MSG_MORE), -EFAULT},
        {"option length 0", setopt(tx, SOL_UDP, UDP_CORK, &v, 0), -EINVAL},
        {"option length -1", setopt(tx, SOL_UDP, UDP_CORK, &v, -1), -EINVAL},
        {"option value unmapped", setopt(tx, SOL_UDP, UDP_CORK, nowhere, 4), -EFAULT},
        {"option length pointer unmapped", getopt(tx, SOL_UDP, UDP_CORK, &v, nowhere), -EFAULT},
        {"unknown option", set_int(tx, SOL_UDP, 55, 1), -ENOPROTOOPT},
        {"out-of-band send", send_port(tx, "o", 1, LOOPBACK, 5010, MSG_OOB), -EOPNOTSUPP},
    };
    for (const auto &r : rows) {
        if (r.got != r.want) {
            print(r.what);
            print("\n");
        }
        CHECK(r.got == r.want);
    }
    // A negative length read back is taken as unsigned and cut to 4.
    v = 7;
    CHECK(getopt(tx, SOL_UDP, UDP_CORK, &v, &neg) == 0 && neg == 4 && v == 0);
    // The failed sends left nothing corked or queued.
    CHECK(send_port(tx, "ok", 2, LOOPBACK, 5010) == 2);
    CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 2 && memcmp(rbuf, "ok", 2) == 0);
    // A datagram read into an unmapped buffer: EFAULT.
    CHECK(send_port(tx, "lost", 4, LOOPBACK, 5010) == 4);
    CHECK(wait_for(rx, POLLIN));
    CHECK(recv_from(rx, nowhere, 4, 0) == -EFAULT);
    return 0;
}

// Four processes send at once to one socket (on two CPUs in the smp2
// run); every datagram arrives whole, none twice.
int concurrent_senders_lose_nothing()
{
    CHECK(fresh_namespace());
    int rx = udp_bound(5011);
    CHECK(rx >= 0);
    CHECK(set_int(rx, SOL_SOCKET, SO_RCVBUFFORCE, 8 << 20) == 0);
    constexpr int SENDERS = 4, EACH = 200;
    for (int s = 0; s < SENDERS; s++) {
        long pid = sys(__NR_fork);
        CHECK(pid >= 0);
        if (pid == 0) {
            int tx = udp_bound(0);
            unsigned char msg[64];
            for (int i = 0; i < EACH; i++) {
                for (unsigned j = 0; j < sizeof(msg); j++)
                    msg[j] = (unsigned char)(s * 31 + i + j);
                msg[0] = (unsigned char)s;
                msg[1] = (unsigned char)i;
                if (send_port(tx, msg, sizeof(msg), LOOPBACK, 5011) != (long)sizeof(msg))
                    sys(__NR_exit, 1);
            }
            sys(__NR_exit, 0);
        }
    }
    static bool seen[SENDERS][EACH];
    for (int n = 0; n < SENDERS * EACH; n++) {
        CHECK(recv_from(rx, rbuf, sizeof(rbuf), 0) == 64);
        const int s = rbuf[0], i = rbuf[1];
        CHECK(s < SENDERS && i < EACH && !seen[s][i]);
        seen[s][i] = true;
        for (unsigned j = 2; j < 64; j++)
            CHECK(rbuf[j] == (unsigned char)(s * 31 + i + (int)j));
    }
    for (int s = 0; s < SENDERS; s++) {
        int status = -1;
        CHECK(sys(__NR_wait4, -1, L(&status), 0, 0) > 0 && status == 0);
    }
    return 0;
}

} // namespace

CASES({"bind_and_exchange", bind_and_exchange},
      {"connected_send_to_closed_port_is_refused", connected_send_to_closed_port_is_refused},
      {"ip_recverr_queues_the_error", ip_recverr_queues_the_error},
      {"datagram_size_limits", datagram_size_limits},
      {"cork_and_msg_more_build_one_datagram", cork_and_msg_more_build_one_datagram},
      {"corked_datagram_over_the_mtu_arrives_whole", corked_datagram_over_the_mtu_arrives_whole},
      {"broadcast_needs_so_broadcast", broadcast_needs_so_broadcast},
      {"receive_flags_and_queue_queries", receive_flags_and_queue_queries},
      {"proc_net_udp_lists_sockets", proc_net_udp_lists_sockets},
      {"raw_socket_of_udp_sees_copies", raw_socket_of_udp_sees_copies},
      {"udplite_coverage_options", udplite_coverage_options}, {"bad_input_is_refused", bad_input_is_refused},
      {"concurrent_senders_lose_nothing", concurrent_senders_lose_nothing})
