// What IPv4's datagram readers (UDP, raw and ping sockets) hand a program
// for packets that carry IP options a reply would echo (the IP_RETOPTS
// record of a datagram that waited in a queue).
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

} // namespace

CASES({"reply_options_reach_every_reader", reply_options_reach_every_reader})
