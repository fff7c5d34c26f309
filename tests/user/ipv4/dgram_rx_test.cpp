// What IPv4's datagram readers (UDP, UDP-Lite, raw and ping sockets) hand
// a program for two kinds of packet that lo's own traffic never is: ones
// that carry IP options a reply would echo (the IP_RETOPTS record of a
// datagram that waited in a queue), and ones whose sums no device
// checked (hand-made frames sent onto lo through a packet socket), read
// every way a reader can: whole, peeked first, cut short, sized first.
// Runs as root and first process; every case takes a network namespace
// of its own with lo up, so counters start at zero.  Waits for packets
// are bounded by receive timeouts that only a lost packet reaches.
#include <initializer_list>

#include <uapi/tovix/icmp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/udp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "lo_wire.h"

namespace {

using namespace inet_client;
using namespace lo_wire;

constexpr u32 PEER = ip(127, 0, 0, 2);
constexpr const char *RANGE = "/proc/sys/net/ipv4/ping_group_range";

bool fresh_namespace() { return proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up(); }

long bind_to(int fd, u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = n16(port);
    long args[3] = {fd, L(&sin), sizeof(sin)};
    return socketcall(SYS_BIND, args);
}

long send_port(int fd, const void *buf, size_t len, u32 addr, u16 port)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = n16(port);
    long args[6] = {fd, L(buf), (long)len, 0, L(&sin), sizeof(sin)};
    return socketcall(SYS_SENDTO, args);
}

u16 local_port(int fd)
{
    struct sockaddr_in sin;
    int len = sizeof(sin);
    long args[3] = {fd, L(&sin), L(&len)};
    return socketcall(SYS_GETSOCKNAME, args) == 0 ? n16(sin.sin_port) : 0;
}

// A counter of /proc/net/snmp, -1 when absent.
long long snmp(const char *tag, const char *name)
{
    static char text[4096];
    if (read_file("/proc/net/snmp", text, sizeof(text)) <= 0)
        return -1;
    return pair_value(text, tag, name);
}

// The group range is global: open for the life of a case, closed after.
struct ping_range {
    ping_range() { ok = write_text_file(RANGE, "0 0") > 0; }
    ~ping_range() { write_text_file(RANGE, "1 0"); }
    bool ok;
};

unsigned char rbuf[4096];
unsigned char pkt[2048];

// ---- the options a reply would carry

// A timestamp option with prespecified addresses (type 68, 28 bytes,
// pointer 5, flag 3) naming 127.0.0.1 in each of its three slots: every
// hop that is 127.0.0.1 writes its time.
void timestamp_option(unsigned char *opt)
{
    memset(opt, 0, 28);
    opt[0] = 0x44;
    opt[1] = 0x1c;
    opt[2] = 5;
    opt[3] = 3;
    for (int slot = 0; slot < 3; slot++)
        memcpy(opt + 4 + 8 * slot, &LOOPBACK, 4);
}

enum reader_kind { UDP_READER, RAW_READER, PING_READER };

// An echo reply to the ping socket `ident`, built whole with the option
// in its header: the kernel's own reply to an echo fills the option's
// slots on the way, and would leave none for the reader to look at.
size_t echo_reply_with_option(unsigned char *buf, u16 ident, const unsigned char *opt)
{
    constexpr size_t HDR = 20 + 28;
    size_t n = build_icmp(buf + HDR, ICMP_ECHOREPLY, n16(ident), n16(1), 5);
    memcpy(buf + HDR + 8, "hello", 5);
    struct icmphdr *h = reinterpret_cast<struct icmphdr *>(buf + HDR);
    h->checksum = 0;
    h->checksum = csum(h, n);
    ip_header(buf, IPPROTO_ICMP, LOOPBACK, LOOPBACK, 28 + n);
    struct iphdr *ip = reinterpret_cast<struct iphdr *>(buf);
    ip->ihl = 12;
    memcpy(buf + 20, opt, 28);
    ip->check = 0;
    ip->check = csum(ip, HDR);
    return HDR + n;
}

// A datagram sent with a timestamp option, to each kind of reader that
// asked for IP_RETOPTS: recvmsg gives the datagram and the record of the
// options a reply would carry, in the form a sender writes.  The queued
// datagram has neither device nor route by then; the record is built all
// the same, and deciding whether the next prespecified address is this
// host's looks the address up in the reader's namespace.
int reply_options_reach_every_reader()
{
    CHECK(fresh_namespace());
    ping_range range;
    CHECK(range.ok);
    struct row {
        const char *what;
        reader_kind kind;
        long length; // what recvmsg returns
        u8 pointer;  // the record's timestamp pointer
    };
    // UDP and raw: the sender's own header took the first slot and lo's
    // receive the second; a reply would take the third (pointer 29, 21
    // in the sender's form).  Ping: the hand-made reply took none before
    // the receive took the first (pointer 21, 13 in the sender's form).
    static const row rows[] = {
        {"UDP", UDP_READER, 5, 21},
        {"raw", RAW_READER, 20 + 28 + 5, 21},
        {"ping", PING_READER, 8 + 5, 13},
    };
    unsigned char opt[28];
    timestamp_option(opt);
    for (const auto &r : rows) {
        int rx = -1, tx = -1;
        switch (r.kind) {
        case UDP_READER:
            rx = inet_socket(SOCK_DGRAM, 0);
            tx = inet_socket(SOCK_DGRAM, 0);
            CHECK(bind_to(rx, LOOPBACK, 6001) == 0);
            break;
        case RAW_READER:
            rx = inet_socket(SOCK_RAW, 253);
            tx = inet_socket(SOCK_RAW, 253);
            break;
        case PING_READER:
            rx = inet_socket(SOCK_DGRAM, IPPROTO_ICMP);
            tx = inet_socket(SOCK_RAW, IPPROTO_RAW);
            CHECK(bind_to(rx, LOOPBACK, 0) == 0);
            break;
        }
        CHECK(rx >= 0 && tx >= 0);
        recv_timeout(rx, 10);
        CHECK(set_int(rx, SOL_IP, IP_RETOPTS, 1) == 0);
        if (r.kind == PING_READER) {
            size_t n = echo_reply_with_option(pkt, local_port(rx), opt);
            CHECK(send_to(tx, pkt, n, LOOPBACK) == (long)n);
        } else {
            CHECK(setopt(tx, SOL_IP, IP_OPTIONS, opt, sizeof(opt)) == 0);
            CHECK(send_port(tx, "hello", 5, LOOPBACK, 6001) == 5);
        }

        alignas(4) unsigned char ctl[256];
        struct iovec iov = {rbuf, sizeof(rbuf)};
        struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
        long got = recv_msg(rx, &m);
        if (got != r.length) {
            print(r.what);
            print_num(": received ", got);
            CHECK(got == r.length);
        }
        CHECK(!memcmp(rbuf + got - 5, "hello", 5));
        const unsigned char *rec = nullptr;
        size_t reclen = 0;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
            if (c->cmsg_level == SOL_IP && c->cmsg_type == IP_RETOPTS) {
                rec = CMSG_DATA(c);
                reclen = c->cmsg_len - CMSG_LEN(0);
            }
        CHECK(!(m.msg_flags & MSG_CTRUNC));
        CHECK(rec && reclen == 28);
        CHECK(rec[0] == 0x44 && rec[1] == 0x1c && rec[2] == r.pointer && (rec[3] & 0xf) == 3);
        for (int slot = 0; slot < 3; slot++)
            CHECK(!memcmp(rec + 4 + 8 * slot, &LOOPBACK, 4));
        sys_close(tx);
        sys_close(rx);
    }
    return 0;
}

// ---- sums no device checked

enum read_way {
    WHOLE,      // one read with room for all of it
    PEEKED,     // a whole peek, then the read
    CUT_SHORT,  // a read of two bytes (MSG_TRUNC)
    SIZED,      // SIOCINQ first, then the read
};

// A UDP or UDP-Lite datagram of `payload` counting bytes from
// 127.0.0.2:7000 to 127.0.0.1:port; UDP-Lite's sum covers `cover` bytes
// (0: all).  `spoil` changes one byte after summing, at that offset of
// the datagram (0: none).
size_t udp_packet(unsigned char *buf, int proto, u16 port, size_t payload, size_t cover, size_t spoil)
{
    const size_t ulen = 8 + payload;
    ip_header(buf, proto, PEER, LOOPBACK, ulen);
    unsigned char *u = buf + 20;
    struct udphdr *uh = reinterpret_cast<struct udphdr *>(u);
    uh->source = n16(7000);
    uh->dest = n16(port);
    uh->len = n16((u16)(proto == IPPROTO_UDPLITE ? cover : ulen));
    uh->check = 0;
    for (size_t i = 0; i < payload; i++)
        u[8 + i] = (unsigned char)(i * 7 + 3);
    const size_t covered = proto == IPPROTO_UDPLITE && cover ? cover : ulen;
    u16 sum = transport_sum(PEER, LOOPBACK, proto, u, ulen, covered);
    uh->check = sum ? sum : 0xffff;
    if (spoil)
        u[spoil] ^= 0x5a;
    return 20 + ulen;
}

// Waits until fd is readable; false after ten seconds.
bool readable(int fd)
{
    struct {
        int fd;
        short events, revents;
    } p = {fd, POLLIN, 0};
    return sys(__NR_poll, L(&p), 1, 10000) == 1 && (p.revents & POLLIN);
}

// Reads one datagram from fd the given way, waiting for it; the bytes of
// the last read, or a negative error.
long read_datagram(int fd, read_way way)
{
    switch (way) {
    case WHOLE:
        return recv_from(fd, rbuf, sizeof(rbuf), 0);
    case PEEKED: {
        long p = recv_from(fd, rbuf, sizeof(rbuf), MSG_PEEK);
        if (p < 0)
            return p;
        long r = recv_from(fd, rbuf, sizeof(rbuf), 0);
        return r == p ? r : -1000;
    }
    case CUT_SHORT:
        return recv_from(fd, rbuf, 2, 0);
    case SIZED: {
        int v = -1;
        if (!readable(fd) || sys(__NR_ioctl, fd, SIOCINQ, L(&v)) != 0)
            return -1001;
        long r = recv_from(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT);
        return r == v ? r : -1002;
    }
    }
    return -1003;
}

// UDP and UDP-Lite datagrams sent onto lo unchecked: a datagram of up to
// 76 bytes is summed on arrival, a longer one when it is first read or
// looked at.  Each good one reaches its reader whole, whichever way it is
// read, and is summed once: a sum taken again over what the first pass
// left would drop it.  Each spoiled one is counted once and passed over:
// the read gets the good datagram sent behind it.
int unchecked_udp_sums_are_taken_once()
{
    CHECK(fresh_namespace());
    int wire = wire_socket();
    int udp = inet_socket(SOCK_DGRAM, 0), lite = inet_socket(SOCK_DGRAM, IPPROTO_UDPLITE);
    CHECK(wire >= 0 && udp >= 0 && lite >= 0);
    CHECK(bind_to(udp, LOOPBACK, 7001) == 0 && bind_to(lite, LOOPBACK, 7002) == 0);
    recv_timeout(udp, 10);
    recv_timeout(lite, 10);
    struct row {
        const char *what;
        int proto;
        size_t payload, cover, spoil;
        read_way way;
        bool good;
    };
    constexpr int UDP = IPPROTO_UDP, LITE = IPPROTO_UDPLITE;
    static const row rows[] = {
        {"short, whole", UDP, 20, 0, 0, WHOLE, true},
        {"short, peeked", UDP, 20, 0, 0, PEEKED, true},
        {"short, cut short", UDP, 20, 0, 0, CUT_SHORT, true},
        {"short, sized", UDP, 20, 0, 0, SIZED, true},
        {"short, spoiled", UDP, 20, 0, 12, WHOLE, false},
        {"long, whole", UDP, 300, 0, 0, WHOLE, true},
        {"long, peeked", UDP, 300, 0, 0, PEEKED, true},
        {"long, cut short", UDP, 300, 0, 0, CUT_SHORT, true},
        {"long, sized", UDP, 300, 0, 0, SIZED, true},
        {"long, spoiled, whole", UDP, 300, 0, 200, WHOLE, false},
        {"long, spoiled, peeked", UDP, 300, 0, 200, PEEKED, false},
        {"long, spoiled, cut short", UDP, 300, 0, 200, CUT_SHORT, false},
        {"long, spoiled, sized", UDP, 300, 0, 200, SIZED, false},
        {"lite short, full cover, whole", LITE, 20, 0, 0, WHOLE, true},
        {"lite short, full cover, peeked", LITE, 20, 0, 0, PEEKED, true},
        {"lite short, part cover, cut short", LITE, 20, 12, 0, CUT_SHORT, true},
        {"lite short, part cover, spoiled past it", LITE, 20, 12, 20, WHOLE, true},
        {"lite short, spoiled", LITE, 20, 0, 10, WHOLE, false},
        {"lite long, full cover, peeked", LITE, 300, 0, 0, PEEKED, true},
        {"lite long, full cover, sized", LITE, 300, 0, 0, SIZED, true},
        {"lite long, part cover, whole", LITE, 300, 40, 0, WHOLE, true},
        {"lite long, part cover, peeked", LITE, 300, 40, 0, PEEKED, true},
        {"lite long, part cover, spoiled in it", LITE, 300, 40, 30, PEEKED, false},
    };
    static unsigned char behind[64];
    for (const auto &r : rows) {
        const bool lite_row = r.proto == LITE;
        const char *tag = lite_row ? "UdpLite:" : "Udp:";
        const long long errors = snmp(tag, "InCsumErrors"), in = snmp(tag, "InDatagrams");
        const int fd = lite_row ? lite : udp;
        const u16 port = lite_row ? 7002 : 7001;
        size_t n = udp_packet(pkt, r.proto, port, r.payload, r.cover, r.spoil);
        CHECK(inject(wire, pkt, n) == (long)n);
        // A spoiled datagram is followed by a good one of 9 bytes.
        size_t nb = udp_packet(behind, r.proto, port, 9, 0, 0);
        if (!r.good)
            CHECK(inject(wire, behind, nb) == (long)nb);
        const unsigned char *want = r.good ? pkt + 28 : behind + 28;
        const long full = r.good ? (long)r.payload : 9;
        const long length = r.way == CUT_SHORT ? 2 : full;
        long got = read_datagram(fd, r.way);
        if (got != length || memcmp(rbuf, want, (size_t)length) != 0) {
            print(r.what);
            print_num(": read ", got);
            CHECK(got == length && !memcmp(rbuf, want, (size_t)length));
        }
        CHECK(snmp(tag, "InDatagrams") == in + 1);
        CHECK(snmp(tag, "InCsumErrors") == errors + (r.good ? 0 : 1));
        CHECK(recv_from(fd, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    }
    return 0;
}

// An ICMP message of `type` from 127.0.0.2 to 127.0.0.1 with `extra` body
// bytes, one of them spoiled after summing when asked.
size_t icmp_packet(unsigned char *buf, int type, u16 id, u16 seq, size_t extra, bool spoil)
{
    size_t n = build_icmp(buf + 20, type, id, seq, extra);
    ip_header(buf, IPPROTO_ICMP, PEER, LOOPBACK, n);
    if (spoil)
        buf[20 + 8 + extra / 2] ^= 0x5a;
    return 20 + n;
}

// The ICMP type and sequence of a packet read from a raw socket.
bool icmp_is(const unsigned char *p, long len, int type, u16 seq)
{
    const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(p + 20);
    return len >= 28 && h->type == type && h->un.echo.sequence == n16(seq);
}

// Raw sockets take packets as they came, sums unchecked; ICMP checks a
// message's sum once, before an echo is answered or a reply reaches a
// ping socket.  Short and long messages, good and spoiled, sent onto lo
// unchecked; a good one sent behind each spoiled one shows that the
// spoiled one was dropped, not merely late.
int unchecked_sums_for_raw_and_icmp()
{
    CHECK(fresh_namespace());
    ping_range range;
    CHECK(range.ok);
    int wire = wire_socket();
    int raw_udp = inet_socket(SOCK_RAW, IPPROTO_UDP), raw_icmp = inet_socket(SOCK_RAW, IPPROTO_ICMP);
    int ping = inet_socket(SOCK_DGRAM, IPPROTO_ICMP);
    CHECK(wire >= 0 && raw_udp >= 0 && raw_icmp >= 0 && ping >= 0);
    for (int fd : {raw_udp, raw_icmp, ping})
        recv_timeout(fd, 10);
    // Bound to 127.0.0.1: the kernel's answers to 127.0.0.2 are not its.
    CHECK(bind_to(ping, LOOPBACK, 0) == 0);
    const u16 ident = local_port(ping);
    CHECK(ident != 0);

    // A raw socket of UDP sees each datagram whole, spoiled or not; UDP
    // queues both for its socket (they are long: summed when read) and
    // counts the spoiled one once, when its reader comes to it.
    int udp = inet_socket(SOCK_DGRAM, 0);
    CHECK(bind_to(udp, LOOPBACK, 7003) == 0);
    const long long udp_errors = snmp("Udp:", "InCsumErrors");
    for (bool spoil : {false, true}) {
        size_t n = udp_packet(pkt, IPPROTO_UDP, 7003, 300, 0, spoil ? 100 : 0);
        CHECK(inject(wire, pkt, n) == (long)n);
        CHECK(recv_from(raw_udp, rbuf, sizeof(rbuf), 0) == (long)n);
        CHECK(!memcmp(rbuf + 20, pkt + 20, n - 20));
    }
    CHECK(recv_from(udp, rbuf, sizeof(rbuf), MSG_DONTWAIT) == 300);
    CHECK(recv_from(udp, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
    CHECK(snmp("Udp:", "InCsumErrors") == udp_errors + 1);

    struct row {
        const char *what;
        int type;
        size_t extra;
        bool spoil;
    };
    static const row rows[] = {
        {"short echo", ICMP_ECHO, 8, false},
        {"long echo", ICMP_ECHO, 600, false},
        {"spoiled short echo", ICMP_ECHO, 8, true},
        {"spoiled long echo", ICMP_ECHO, 600, true},
        {"short reply", ICMP_ECHOREPLY, 8, false},
        {"long reply", ICMP_ECHOREPLY, 600, false},
        {"spoiled short reply", ICMP_ECHOREPLY, 8, true},
        {"spoiled long reply", ICMP_ECHOREPLY, 600, true},
    };
    static unsigned char behind[64];
    u16 seq = 0;
    for (const auto &r : rows) {
        const long long errors = snmp("Icmp:", "InCsumErrors"), answered = snmp("Icmp:", "OutEchoReps");
        const bool echo = r.type == ICMP_ECHO;
        // Echoes carry an identifier no ping socket has.
        const u16 id = echo ? 0x4242 : n16(ident);
        const u16 first = ++seq;
        size_t n = icmp_packet(pkt, r.type, id, n16(first), r.extra, r.spoil);
        CHECK(inject(wire, pkt, n) == (long)n);
        const u16 next = ++seq;
        size_t nb = icmp_packet(behind, r.type, id, n16(next), 8, false);
        if (r.spoil)
            CHECK(inject(wire, behind, nb) == (long)nb);
        // The raw socket's copy comes first, as sent.
        CHECK(recv_from(raw_icmp, rbuf, sizeof(rbuf), 0) == (long)n);
        CHECK(!memcmp(rbuf + 20, pkt + 20, n - 20));
        if (r.spoil) {
            // Then the good one's copy, with no answer in between.
            CHECK(icmp_is(rbuf, recv_from(raw_icmp, rbuf, sizeof(rbuf), 0), r.type, next));
        }
        const u16 good = r.spoil ? next : first;
        if (echo)
            CHECK(icmp_is(rbuf, recv_from(raw_icmp, rbuf, sizeof(rbuf), 0), ICMP_ECHOREPLY, good));
        else {
            long got = recv_from(ping, rbuf, sizeof(rbuf), 0);
            const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(rbuf);
            CHECK(got == (long)(r.spoil ? nb - 20 : n - 20) && h->un.echo.sequence == n16(good));
        }
        CHECK(recv_from(ping, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
        CHECK(recv_from(raw_icmp, rbuf, sizeof(rbuf), MSG_DONTWAIT) == -EAGAIN);
        CHECK(snmp("Icmp:", "OutEchoReps") == answered + (echo ? 1 : 0));
        CHECK(snmp("Icmp:", "InCsumErrors") == errors + (r.spoil ? 1 : 0));
    }
    return 0;
}

} // namespace

CASES({"reply_options_reach_every_reader", reply_options_reach_every_reader},
      {"unchecked_udp_sums_are_taken_once", unchecked_udp_sums_are_taken_once},
      {"unchecked_sums_for_raw_and_icmp", unchecked_sums_for_raw_and_icmp})
