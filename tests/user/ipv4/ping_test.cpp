// Ping sockets as programs see them on lo: who may open one (the group
// range), echoes to 127.0.0.1 by an unprivileged user, the identifier as
// local port (chosen, automatic, shared), the checks a send makes, the
// checksum of what goes out, connect and disconnect, receive flags, ICMP
// errors about the requests, /proc/net/icmp and bad user pointers.  The
// group range is global: each case that opens it closes it again when it
// ends, however it ends.  Every wait for a packet is bounded by a receive
// timeout long enough that only a lost packet reaches it.
#include <uapi/tovix/errqueue.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace {

using namespace inet_client;

constexpr const char *RANGE = "/proc/sys/net/ipv4/ping_group_range";
constexpr int ICMP = 1;

// Opens the group range for the life of a case and closes it after.
struct open_range {
    explicit open_range(const char *text) { ok = proc_ready() && write_text_file(RANGE, text) > 0; }
    ~open_range() { write_text_file(RANGE, "1 0"); }
    bool ok;
};

// Where most cases start: lo up and the range open to every group.
struct open_to_all : open_range {
    open_to_all() : open_range("0 0") { ok = ok && lo_up(); }
};

int ping_socket() { return inet_socket(SOCK_DGRAM, ICMP); }

struct poll_entry {
    int fd;
    short events, revents;
};

// Waits up to 5 s for one of `events` on one of the sockets.
long wait_events(poll_entry *p, int n, short events)
{
    for (int i = 0; i < n; i++)
        p[i].events = events;
    return sys(__NR_poll, L(p), n, 5000);
}

void bound_wait(int fd) { recv_timeout(fd, 5); }

// A ping socket whose reads give up in time, or a negative error.
int timed_ping_socket()
{
    int fd = ping_socket();
    if (fd >= 0)
        bound_wait(fd);
    return fd;
}

long bind_to(int fd, u32 addr, u16 port, int len = sizeof(struct sockaddr_in))
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    long args[3] = {fd, L(&sin), len};
    return socketcall(SYS_BIND, args);
}

long connect_to(int fd, u32 addr, int family = AF_INET)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_family = (unsigned short)family;
    long args[3] = {fd, L(&sin), sizeof(sin)};
    return socketcall(SYS_CONNECT, args);
}

// The socket's own port (its identifier), -1 on error.
long local_port(int fd)
{
    struct sockaddr_in sin;
    int len = sizeof(sin);
    long args[3] = {fd, L(&sin), L(&len)};
    if (socketcall(SYS_GETSOCKNAME, args) != 0)
        return -1;
    return bswap16(sin.sin_port);
}

long send_plain(int fd, const void *buf, size_t len, int flags = 0)
{
    long args[6] = {fd, L(buf), (long)len, flags, 0, 0};
    return socketcall(SYS_SENDTO, args);
}

// An echo request: `extra` counting bytes after the header.  Identifier
// and checksum are the kernel's to write; garbage here must not matter.
size_t echo_request(unsigned char *buf, u16 seq, size_t extra)
{
    size_t n = build_icmp(buf, ICMP_ECHO, 0xdead, bswap16(seq), extra);
    reinterpret_cast<struct icmphdr *>(buf)->checksum = 0x1234;
    return n;
}

// Waits for the reply to `seq` on a ping socket; its length, or -1.
long wait_reply(int fd, unsigned char *buf, size_t len, u16 seq, struct sockaddr_in *from = nullptr)
{
    for (int n = 0; n < 16; n++) {
        long r = recv_from(fd, buf, len, 0, from);
        if (r < 8)
            return -1;
        const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(buf);
        if (h->type == ICMP_ECHOREPLY && h->un.echo.sequence == bswap16(seq))
            return r;
    }
    return -1;
}

// An echo round trip on fd to 127.0.0.1; true when the reply carries the
// socket's identifier, the sequence and the body.
bool echo_round_trip(int fd, u16 seq, size_t extra = 56)
{
    static unsigned char req[2048], rep[2048];
    size_t n = echo_request(req, seq, extra);
    if (send_to(fd, req, n, LOOPBACK) != (long)n)
        return false;
    struct sockaddr_in from;
    memset(&from, 0xff, sizeof(from));
    long r = wait_reply(fd, rep, sizeof(rep), seq, &from);
    const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(rep);
    return r == (long)n && h->code == 0 && bswap16(h->un.echo.id) == local_port(fd) &&
           !memcmp(rep + 8, req + 8, extra) && from.sin_family == AF_INET && from.sin_port == 0 &&
           from.sin_addr.s_addr == LOOPBACK && csum(rep, (size_t)r) == 0;
}

// The echo request of identifier `id` as a root raw ICMP socket sees it
// go out: its ICMP length (checksum verified) or -1.
long capture_request(int raw, unsigned char *buf, size_t len, u16 id, u16 seq)
{
    for (int n = 0; n < 32; n++) {
        long r = recv_from(raw, buf, len, 0);
        if (r < 28)
            return -1;
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(buf);
        long off = ip->ihl * 4;
        const struct icmphdr *h = reinterpret_cast<const struct icmphdr *>(buf + off);
        if (h->type == ICMP_ECHO && h->un.echo.id == bswap16(id) && h->un.echo.sequence == bswap16(seq)) {
            if (csum(buf + off, (size_t)(r - off)) != 0)
                return -1;
            for (long i = 0; i < r - off; i++)
                buf[i] = buf[off + i];
            return r - off;
        }
    }
    return -1;
}

// ---- cases

// Who may open a ping socket: the effective group or a supplementary one
// inside the range; the default range admits nobody, root included.
struct group_row {
    const char *range;
    u32 gid;
    u32 extra_group; // 0: none
    bool allowed;
};

constexpr group_row group_rows[] = {
    {"1 0", 0, 0, false},         // the default: empty
    {"0 0", 0, 0, true},          // root's group
    {"100 200", 150, 0, true},    // inside
    {"100 200", 100, 0, true},    // the low end
    {"100 200", 200, 0, true},    // the high end
    {"100 200", 201, 0, false},   // just above
    {"100 200", 50, 120, true},   // a supplementary group inside
    {"100 200", 50, 300, false},  // a supplementary group outside
    {"100 200", 50, 5000, false}, // a group far outside
};

int creation_with_group(void *arg)
{
    const group_row *row = static_cast<const group_row *>(arg);
    u32 groups[1] = {row->extra_group};
    if (sys(__NR_setgroups, row->extra_group ? 1 : 0, L(groups)) != 0)
        return 10;
    if (sys(__NR_setresgid, row->gid, row->gid, row->gid) != 0)
        return 11;
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 12;
    int fd = ping_socket();
    if (row->allowed ? fd < 0 : fd != -EACCES)
        return 13;
    return 0;
}

int group_range_decides_creation()
{
    char text[32];
    CHECK(proc_ready());
    CHECK(read_file(RANGE, text, sizeof(text)) > 0 && streq(text, "1\t0\n"));
    CHECK(ping_socket() == -EACCES);
    for (const group_row &row : group_rows) {
        open_range r(row.range);
        CHECK(r.ok);
        int st = in_child(creation_with_group, const_cast<group_row *>(&row));
        if (!exited_with(st, 0))
            print(row.range);
        CHECK(exited_with(st, 0));
    }
    return 0;
}

int unprivileged_child_echo(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 20;
    if (inet_socket(SOCK_RAW, ICMP) != -EPERM)
        return 21; // really without privilege
    int fd = ping_socket();
    if (fd < 0)
        return 22;
    bound_wait(fd);
    for (u16 seq = 1; seq <= 3; seq++)
        if (!echo_round_trip(fd, seq))
            return 23;
    // Its line in /proc/net/icmp carries its owner.
    static char text[8192];
    if (read_file("/proc/net/icmp", text, sizeof(text)) <= 0)
        return 24;
    char port[8];
    const char hex[] = "0123456789ABCDEF";
    long p = local_port(fd);
    for (int i = 0; i < 4; i++)
        port[i] = hex[(p >> (12 - 4 * i)) & 15];
    port[4] = 0;
    const char *line = find(text, port);
    if (!line || !contains(line, " 1000 "))
        return 25;
    return 0;
}

int unprivileged_user_echoes_loopback()
{
    open_to_all r;
    CHECK(r.ok);
    CHECK(exited_with(in_child(unprivileged_child_echo), 0));
    return 0;
}

// The identifier is the socket's port, whatever the caller wrote in its
// header; the request goes out with it and a valid checksum.
struct ident_row {
    const char *what;
    bool bind_first;
    u16 port; // 0: automatic
};

constexpr ident_row ident_rows[] = {
    {"bound to a chosen port", true, 4242},
    {"bound to port 0", true, 0},
    {"unbound, send binds", false, 0},
};

int identifier_is_the_local_port()
{
    open_to_all r;
    CHECK(r.ok);
    int raw = inet_socket(SOCK_RAW, ICMP);
    CHECK(raw >= 0);
    bound_wait(raw);
    for (const ident_row &row : ident_rows) {
        int fd = timed_ping_socket();
        CHECK(fd >= 0);
        if (row.bind_first) {
            CHECK(bind_to(fd, 0, row.port) == 0);
            if (row.port)
                CHECK(local_port(fd) == row.port);
            else
                CHECK(local_port(fd) > 0);
            // One bind only.
            CHECK(bind_to(fd, 0, 7) == -EINVAL);
        } else {
            CHECK(local_port(fd) == 0);
        }
        CHECK(echo_round_trip(fd, 9));
        long id = local_port(fd);
        CHECK(id > 0);
        static unsigned char buf[4096];
        CHECK(capture_request(raw, buf, sizeof(buf), (u16)id, 9) == 64);
        sys_close(fd);
    }
    // Automatic identifiers follow each other and are never 0.
    int a = ping_socket(), b = ping_socket();
    CHECK(a >= 0 && b >= 0);
    CHECK(bind_to(a, 0, 0) == 0 && bind_to(b, 0, 0) == 0);
    long ia = local_port(a), ib = local_port(b);
    CHECK(ia > 0 && ib == (ia == 65535 ? 1 : ia + 1));
    sys_close(a);
    sys_close(b);
    sys_close(raw);
    return 0;
}

// Two sockets on one identifier: allowed while both keep SO_REUSEADDR
// (set for every ping socket), refused otherwise; a reply goes to one
// socket only.
int shared_identifier()
{
    open_to_all r;
    CHECK(r.ok);
    int a = ping_socket(), b = ping_socket(), c = ping_socket();
    CHECK(a >= 0 && b >= 0 && c >= 0);
    int v = 0, len = sizeof(v);
    CHECK(getopt(a, SOL_SOCKET, SO_REUSEADDR, &v, &len) == 0 && v == 1);
    CHECK(bind_to(a, LOOPBACK, 5151) == 0);
    CHECK(bind_to(b, 0, 5151) == 0);
    CHECK(set_int(c, SOL_SOCKET, SO_REUSEADDR, 0) == 0);
    CHECK(bind_to(c, 0, 5151) == -EADDRINUSE);
    // The refused socket is still free to bind elsewhere.
    CHECK(bind_to(c, 0, 5152) == 0);

    unsigned char req[64], rep[128];
    size_t n = echo_request(req, 77, 56);
    CHECK(send_to(a, req, n, LOOPBACK) == (long)n);
    // Wait on one, then look at both without waiting.
    recv_timeout(a, 5);
    recv_timeout(b, 5);
    int got = 0;
    poll_entry pf[2] = {{a, 0, 0}, {b, 0, 0}};
    CHECK(wait_events(pf, 2, POLLIN) >= 1);
    got += recv_from(a, rep, sizeof(rep), MSG_DONTWAIT) == (long)n;
    got += recv_from(b, rep, sizeof(rep), MSG_DONTWAIT) == (long)n;
    CHECK(got == 1);

    // A socket bound to an address takes only replies to it, even at the
    // head of the chain: e (bound last, at the head) lets f's reply by.
    int f = ping_socket(), e = ping_socket();
    CHECK(f >= 0 && e >= 0);
    recv_timeout(f, 5);
    CHECK(bind_to(f, ip(127, 0, 0, 3), 5353) == 0);
    CHECK(bind_to(e, ip(127, 0, 0, 2), 5353) == 0);
    n = echo_request(req, 78, 56);
    CHECK(send_to(f, req, n, LOOPBACK) == (long)n);
    struct sockaddr_in from;
    CHECK(wait_reply(f, rep, sizeof(rep), 78, &from) == (long)n && from.sin_addr.s_addr == LOOPBACK);
    CHECK(recv_from(e, rep, sizeof(rep), MSG_DONTWAIT) == -EAGAIN);
    sys_close(e);
    sys_close(f);

    // Binding needs a local address.
    int d = ping_socket();
    CHECK(d >= 0);
    CHECK(bind_to(d, ip(192, 0, 2, 1), 0) == -EADDRNOTAVAIL);
    CHECK(bind_to(d, LOOPBACK, 0, sizeof(struct sockaddr_in) - 1) == -EINVAL);
    sys_close(a);
    sys_close(b);
    sys_close(c);
    sys_close(d);
    return 0;
}

// What a send refuses before anything goes out.
struct send_row {
    const char *what;
    int type, code;
    size_t len;
    int flags;
    int name; // 0: 127.0.0.1, 1: none, 2: AF_UNIX family, 3: too short, 4: broadcast
    long expect;
};

constexpr send_row send_rows[] = {
    {"echo", ICMP_ECHO, 0, 64, 0, 0, 64},
    {"timestamp request", ICMP_TIMESTAMP, 0, 64, 0, 0, -EINVAL},
    {"echo reply", ICMP_ECHOREPLY, 0, 64, 0, 0, -EINVAL},
    {"echo with code 1", ICMP_ECHO, 1, 64, 0, 0, -EINVAL},
    {"header only", ICMP_ECHO, 0, 8, 0, 0, 8},
    {"shorter than a header", ICMP_ECHO, 0, 7, 0, 0, -EINVAL},
    {"empty", ICMP_ECHO, 0, 0, 0, 0, -EINVAL},
    {"above 65535 bytes", ICMP_ECHO, 0, 65536, 0, 0, -EMSGSIZE},
    {"out-of-band", ICMP_ECHO, 0, 64, MSG_OOB, 0, -EOPNOTSUPP},
    {"no address, not connected", ICMP_ECHO, 0, 64, 0, 1, -EDESTADDRREQ},
    {"another family", ICMP_ECHO, 0, 64, 0, 2, -EINVAL},
    {"address too short", ICMP_ECHO, 0, 64, 0, 3, -EINVAL},
    {"broadcast without SO_BROADCAST", ICMP_ECHO, 0, 64, 0, 4, -EACCES},
};

unsigned char big[65540];

int send_checks()
{
    open_to_all r;
    CHECK(r.ok);
    long before = -1, after = -1;
    static char text[8192];
    for (const send_row &row : send_rows) {
        int fd = timed_ping_socket();
        CHECK(fd >= 0);
        memset(big, 0, 72);
        big[0] = (unsigned char)row.type;
        big[1] = (unsigned char)row.code;
        struct sockaddr_in sin = to_addr(row.name == 4 ? ip(127, 255, 255, 255) : LOOPBACK);
        int namelen = sizeof(sin);
        if (row.name == 2)
            sin.sin_family = AF_UNIX;
        if (row.name == 3)
            namelen = sizeof(sin) - 1;
        if (row.expect > 0 && read_file("/proc/net/snmp", text, sizeof(text)) > 0)
            before = (long)pair_value(text, "Icmp:", "OutEchos");
        long args[6] = {fd, L(big), (long)row.len, row.flags, row.name == 1 ? 0 : L(&sin), row.name == 1 ? 0 : namelen};
        long got = socketcall(SYS_SENDTO, args);
        if (got != row.expect) {
            print(row.what);
            print_num(" gave", got);
        }
        CHECK(got == row.expect);
        if (row.expect > 0) {
            unsigned char rep[128];
            CHECK(recv_from(fd, rep, sizeof(rep), 0) == row.expect);
            CHECK(rep[0] == ICMP_ECHOREPLY);
            // One request sent counts once.
            CHECK(read_file("/proc/net/snmp", text, sizeof(text)) > 0);
            after = (long)pair_value(text, "Icmp:", "OutEchos");
            CHECK(before >= 0 && after == before + 1);
        } else {
            CHECK(recv_from(fd, big, 64, MSG_DONTWAIT) == -EAGAIN);
        }
        sys_close(fd);
    }
    return 0;
}

// The checksum of what goes out holds however the caller's bytes are cut
// (odd pieces, the header split over three) and however long the
// datagram; the reply comes back whole.
int checksum_over_pieces()
{
    open_to_all r;
    CHECK(r.ok);
    int raw = inet_socket(SOCK_RAW, ICMP);
    int fd = ping_socket();
    CHECK(raw >= 0 && fd >= 0);
    bound_wait(raw);
    bound_wait(fd);
    int rb = 1 << 20;
    CHECK(set_int(raw, SOL_SOCKET, SO_RCVBUF, rb) == 0);
    CHECK(set_int(fd, SOL_SOCKET, SO_RCVBUF, rb) == 0);
    CHECK(bind_to(fd, 0, 0) == 0);
    const u16 id = (u16)local_port(fd);

    static unsigned char req[60000], cap[60100], rep[60000];
    const size_t sizes[] = {9, 64, 1001, 4097, 60000};
    u16 seq = 100;
    for (size_t total : sizes) {
        echo_request(req, seq, total - 8);
        for (size_t i = 8; i < total; i++)
            req[i] = (unsigned char)(i * 7 + 3);
        // Pieces of 3, 1, 5 bytes and the rest: the header spans three.
        struct iovec iov[4];
        size_t cuts[4] = {3, 1, 5, total - 9};
        size_t at = 0;
        for (int i = 0; i < 4; i++) {
            iov[i].iov_base = req + at;
            iov[i].iov_len = cuts[i];
            at += cuts[i];
        }
        struct sockaddr_in sin = to_addr(LOOPBACK);
        struct msghdr m = make_msg(iov, 4, nullptr, 0, &sin);
        CHECK(send_msg(fd, &m) == (long)total);
        long c = capture_request(raw, cap, sizeof(cap), id, seq);
        CHECK(c == (long)total);
        CHECK(!memcmp(cap + 8, req + 8, total - 8));
        long got = wait_reply(fd, rep, sizeof(rep), seq);
        CHECK(got == (long)total && !memcmp(rep + 8, req + 8, total - 8));
        seq++;
    }
    sys_close(fd);
    sys_close(raw);
    return 0;
}

// A connected socket sends without an address and forgets its peer on
// AF_UNSPEC.
int connect_and_disconnect()
{
    open_to_all r;
    CHECK(r.ok);
    int fd = timed_ping_socket();
    CHECK(fd >= 0);
    CHECK(connect_to(fd, LOOPBACK) == 0);
    CHECK(local_port(fd) > 0); // connect bound it
    struct sockaddr_in peer;
    int plen = sizeof(peer);
    long args[3] = {fd, L(&peer), L(&plen)};
    // The peer has no port, and a socket without one has no peer name.
    CHECK(socketcall(SYS_GETPEERNAME, args) == -ENOTCONN);

    unsigned char req[64], rep[128];
    size_t n = echo_request(req, 5, 56);
    CHECK(send_plain(fd, req, n) == (long)n);
    CHECK(wait_reply(fd, rep, sizeof(rep), 5) == (long)n);
    CHECK(sys(__NR_write, fd, L(req), n) == (long)n);
    CHECK(sys(__NR_read, fd, L(rep), sizeof(rep)) == (long)n);

    CHECK(connect_to(fd, 0, AF_UNSPEC) == 0);
    // Unbound again (connect's binding was not the caller's): the next
    // send picks an identifier anew.
    CHECK(local_port(fd) == 0);
    CHECK(send_plain(fd, req, n) == -EDESTADDRREQ);
    CHECK(echo_round_trip(fd, 6));
    // A chosen identifier stays through a disconnect.
    int g = timed_ping_socket();
    CHECK(g >= 0);
    CHECK(bind_to(g, 0, 6006) == 0);
    CHECK(connect_to(g, LOOPBACK) == 0);
    CHECK(connect_to(g, 0, AF_UNSPEC) == 0);
    CHECK(local_port(g) == 6006);
    CHECK(echo_round_trip(g, 7));
    sys_close(g);
    sys_close(fd);
    return 0;
}

// MSG_PEEK leaves the reply queued; a short buffer takes the head and
// says MSG_TRUNC; out-of-band reads are refused.
int peek_and_truncate()
{
    open_to_all r;
    CHECK(r.ok);
    int fd = timed_ping_socket();
    CHECK(fd >= 0);
    unsigned char req[64], rep[128];
    size_t n = echo_request(req, 11, 56);
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);

    CHECK(recv_from(fd, rep, sizeof(rep), MSG_PEEK) == (long)n);
    CHECK(rep[0] == ICMP_ECHOREPLY);
    CHECK(recv_from(fd, rep, sizeof(rep), MSG_PEEK) == (long)n);
    CHECK(recv_from(fd, rep, sizeof(rep), MSG_OOB) == -EOPNOTSUPP);

    struct iovec iov = {rep, 10};
    struct msghdr m = make_msg(&iov, 1);
    memset(rep, 0, sizeof(rep));
    CHECK(recv_msg(fd, &m) == 10);
    CHECK(m.msg_flags & MSG_TRUNC);
    CHECK(rep[0] == ICMP_ECHOREPLY && rep[10] == 0 && !memcmp(rep + 8, req + 8, 2));
    // The rest of the datagram went with it.
    CHECK(recv_from(fd, rep, sizeof(rep), MSG_DONTWAIT) == -EAGAIN);
    sys_close(fd);
    return 0;
}

// The IPv4 control messages a socket asks for come with each reply; the
// packet information survives the packet the reply was cloned from.
int control_messages_on_replies()
{
    open_to_all r;
    CHECK(r.ok);
    int fd = timed_ping_socket();
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_IP, IP_PKTINFO, 1) == 0);
    CHECK(set_int(fd, SOL_IP, IP_RECVTTL, 1) == 0);
    unsigned char req[64], rep[128];
    size_t n = echo_request(req, 12, 56);
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
    struct iovec iov = {rep, sizeof(rep)};
    alignas(4) unsigned char ctl[128];
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl));
    CHECK(recv_msg(fd, &m) == (long)n && rep[0] == ICMP_ECHOREPLY);
    CHECK(has_lo_pktinfo_and_ttl(&m));
    sys_close(fd);
    return 0;
}

// An ICMP error quoting an echo request, sent from a root raw socket to
// 127.0.0.1: destination unreachable `code` about identifier `id`.
bool send_unreachable(int raw, int code, u16 id, int quoted_type = ICMP_ECHO)
{
    unsigned char msg[8 + 20 + 8];
    memset(msg, 0, sizeof(msg));
    msg[0] = ICMP_DEST_UNREACH;
    msg[1] = (unsigned char)code;
    struct iphdr *ip = reinterpret_cast<struct iphdr *>(msg + 8);
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = ICMP;
    ip->tot_len = bswap16(84);
    ip->saddr = LOOPBACK;
    ip->daddr = LOOPBACK;
    ip->check = csum(ip, 20);
    struct icmphdr *q = reinterpret_cast<struct icmphdr *>(msg + 28);
    q->type = (u8)quoted_type;
    q->un.echo.id = bswap16(id);
    q->un.echo.sequence = bswap16(1);
    reinterpret_cast<struct icmphdr *>(msg)->checksum = csum(msg, sizeof(msg));
    return send_to(raw, msg, sizeof(msg), LOOPBACK) == (long)sizeof(msg);
}

int so_error(int fd)
{
    int v = -1, len = sizeof(v);
    if (getopt(fd, SOL_SOCKET, SO_ERROR, &v, &len) != 0)
        return -1;
    return v;
}

// Whether fd's error queue has an ICMP entry for `err` and the quoted
// request of identifier `id`.
bool error_entry(int fd, int err, int code, u16 id)
{
    unsigned char data[64];
    char ctl[128];
    struct sockaddr_in from;
    struct iovec iov = {data, sizeof(data)};
    struct msghdr m = make_msg(&iov, 1, ctl, sizeof(ctl), &from);
    long r = recv_msg(fd, &m, MSG_ERRQUEUE);
    if (r < 8 || !(m.msg_flags & MSG_ERRQUEUE))
        return false;
    struct sock_extended_err ee;
    if (!recverr_of(&m, &ee))
        return false;
    const struct icmphdr *q = reinterpret_cast<const struct icmphdr *>(data);
    return ee.ee_errno == (unsigned)err && ee.ee_origin == SO_EE_ORIGIN_ICMP && ee.ee_type == ICMP_DEST_UNREACH &&
           ee.ee_code == code && q->type == ICMP_ECHO && q->un.echo.id == bswap16(id) &&
           from.sin_addr.s_addr == LOOPBACK;
}

// Errors about requests: queued with IP_RECVERR, reported to a connected
// socket when fatal, otherwise dropped; errors quoting anything but an
// echo request, or another identifier, are ignored.
struct err_row {
    const char *what;
    bool recverr, connected;
    int code;
    int quoted_type;
    bool other_id;
    int so_err; // 0: none reported
};

constexpr err_row err_rows[] = {
    {"port unreachable, plain socket", false, false, 3, ICMP_ECHO, false, 0},
    {"port unreachable, IP_RECVERR", true, false, 3, ICMP_ECHO, false, ECONNREFUSED},
    {"port unreachable, connected", false, true, 3, ICMP_ECHO, false, ECONNREFUSED},
    {"net unreachable, connected", false, true, 0, ICMP_ECHO, false, 0},
    {"net unreachable, IP_RECVERR", true, false, 0, ICMP_ECHO, false, ENETUNREACH},
    {"quoting a timestamp request", true, true, 3, ICMP_TIMESTAMP, false, 0},
    {"quoting another identifier", true, true, 3, ICMP_ECHO, true, 0},
};

int errors_about_requests()
{
    open_to_all r;
    CHECK(r.ok);
    int raw = inet_socket(SOCK_RAW, ICMP);
    CHECK(raw >= 0);
    bound_wait(raw);
    for (const err_row &row : err_rows) {
        int fd = timed_ping_socket();
        CHECK(fd >= 0);
        CHECK(bind_to(fd, 0, 0) == 0);
        const u16 id = (u16)local_port(fd);
        if (row.recverr)
            CHECK(set_int(fd, SOL_IP, IP_RECVERR, 1) == 0);
        if (row.connected)
            CHECK(connect_to(fd, LOOPBACK) == 0);
        unsigned char stale[256];
        while (recv_from(raw, stale, sizeof(stale), MSG_DONTWAIT) > 0) {
        }
        CHECK(send_unreachable(raw, row.code, row.other_id ? (u16)(id + 1) : id, row.quoted_type));
        if (row.so_err) {
            poll_entry pe = {fd, 0, 0};
            CHECK(wait_events(&pe, 1, POLLERR) == 1 && (pe.revents & POLLERR));
        } else {
            // Input hands the error to the raw socket first, then to the
            // ping socket in the same pass; had it wrongly reported the
            // error, it would mostly be seen below.  A slow pass can only
            // hide a fault here, never invent one.
            unsigned char buf[256];
            bool seen = false;
            for (int i = 0; i < 8 && !seen; i++) {
                long got = recv_from(raw, buf, sizeof(buf), 0);
                CHECK(got > 20);
                seen = buf[20] == ICMP_DEST_UNREACH;
            }
            CHECK(seen);
        }
        // SO_ERROR first: reading the queue moves the error along.
        const int e = so_error(fd);
        if (e != row.so_err) {
            print(row.what);
            print_num(" SO_ERROR", e);
        }
        CHECK(e == row.so_err);
        if (row.recverr && row.so_err)
            CHECK(error_entry(fd, row.so_err, row.code, id));
        unsigned char junk[64];
        CHECK(recv_from(fd, junk, sizeof(junk), MSG_ERRQUEUE | MSG_DONTWAIT) == -EAGAIN);
        sys_close(fd);
    }
    sys_close(raw);
    return 0;
}

// /proc/net/icmp: the header and one 127-character line per socket with
// its address, identifier, peer and state.
int proc_net_icmp_lines()
{
    open_to_all r;
    CHECK(r.ok);
    int a = ping_socket(), b = ping_socket();
    CHECK(a >= 0 && b >= 0);
    CHECK(bind_to(a, LOOPBACK, 0x1234) == 0);
    CHECK(bind_to(b, 0, 0x2345) == 0);
    CHECK(connect_to(b, LOOPBACK) == 0);
    static char text[16384];
    long n = read_file("/proc/net/icmp", text, sizeof(text));
    CHECK(n > 0);
    const char head[] = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                        "inode ref pointer drops";
    CHECK(!memcmp(text, head, sizeof(head) - 1));
    int lines = 0;
    for (const char *p = text; *p;) {
        const char *e = p;
        while (*e && *e != '\n')
            e++;
        CHECK(*e == '\n' && e - p == 127);
        lines++;
        p = e + 1;
    }
    CHECK(lines == 3);
    CHECK(contains(text, ": 0100007F:1234 00000000:0000 07 "));
    // Connecting took the route's source as local address.
    CHECK(contains(text, ": 0100007F:2345 0100007F:0000 01 "));
    sys_close(a);
    sys_close(b);
    CHECK(read_file("/proc/net/icmp", text, sizeof(text)) == 128);
    return 0;
}

// Unmapped user memory anywhere gives EFAULT and leaves the socket
// working.
int bad_user_memory()
{
    open_to_all r;
    CHECK(r.ok);
    int fd = timed_ping_socket();
    CHECK(fd >= 0);
    void *const bad = reinterpret_cast<void *>(16);
    unsigned char req[64], rep[128];
    size_t n = echo_request(req, 30, 56);

    // Size is checked before a byte is read; then the header unreadable,
    // then the body.
    CHECK(send_to(fd, bad, 65536, LOOPBACK) == -EMSGSIZE);
    CHECK(send_to(fd, bad, 64, LOOPBACK) == -EFAULT);
    struct iovec iov[2] = {{req, 8}, {bad, 56}};
    struct sockaddr_in sin = to_addr(LOOPBACK);
    struct msghdr m = make_msg(iov, 2, nullptr, 0, &sin);
    CHECK(send_msg(fd, &m) == -EFAULT);
    CHECK(send_msg(fd, bad) == -EFAULT);
    CHECK(bind_to(fd, LOOPBACK, 0, -1) == -EINVAL);
    long bargs[3] = {fd, L(bad), sizeof(struct sockaddr_in)};
    CHECK(socketcall(SYS_BIND, bargs) == -EFAULT);
    // Control data that points nowhere.
    m.msg_iov = iov;
    iov[1].iov_base = req + 8;
    m.msg_control = bad;
    m.msg_controllen = 32;
    CHECK(send_msg(fd, &m) == -EFAULT);

    // Nothing of the failed sends went out: the next is whole.
    CHECK(send_to(fd, req, n, LOOPBACK) == (long)n);
    CHECK(recv_from(fd, bad, sizeof(rep), MSG_PEEK) == -EFAULT);
    CHECK(recv_from(fd, rep, sizeof(rep), MSG_PEEK) == (long)n);
    CHECK(recv_msg(fd, bad) == -EFAULT);
    long rargs[6] = {fd, L(rep), sizeof(rep), 0, L(&sin), L(bad)};
    CHECK(socketcall(SYS_RECVFROM, rargs) == -EFAULT);
    CHECK(recv_msg(fd, bad, MSG_ERRQUEUE) == -EFAULT);
    CHECK(getopt(fd, SOL_IP, IP_RECVERR, bad, bad) == -EFAULT);
    CHECK(echo_round_trip(fd, 31));
    sys_close(fd);
    return 0;
}

// In a namespace of its own (run in a child, while the first namespace
// holds a socket on identifier 7100 that refuses sharing).
int own_namespace(void *)
{
    CHECK(sys(__NR_unshare, CLONE_NEWNET) == 0);
    // The range is the namespace's own, closed at first.
    CHECK(ping_socket() == -EACCES);
    CHECK(write_text_file(RANGE, "0 0") > 0);
    CHECK(lo_up());
    int fd = timed_ping_socket();
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_SOCKET, SO_REUSEADDR, 0) == 0);
    CHECK(bind_to(fd, 0, 7100) == 0);
    CHECK(echo_round_trip(fd, 1));
    // Only this namespace's socket is listed.
    static char text[4096];
    CHECK(read_file("/proc/net/icmp", text, sizeof(text)) == 256);
    CHECK(contains(text, ": 00000000:1BBC 00000000:0000 07 "));
    sys_close(fd);
    return 0;
}

int namespaces_keep_apart()
{
    open_to_all r;
    CHECK(r.ok);
    int fd = ping_socket();
    CHECK(fd >= 0);
    CHECK(set_int(fd, SOL_SOCKET, SO_REUSEADDR, 0) == 0);
    CHECK(bind_to(fd, 0, 7100) == 0);
    CHECK(exited_with(in_child(own_namespace), 0));
    // The other namespace's reply never came here.
    unsigned char rep[128];
    CHECK(recv_from(fd, rep, sizeof(rep), MSG_DONTWAIT) == -EAGAIN);
    CHECK(echo_round_trip(fd, 2));
    sys_close(fd);
    return 0;
}

// Sockets opened, echoing and closed by three processes at once keep their
// identifiers apart: every reply comes to the socket that asked.
int churn(long)
{
    for (int round = 0; round < 8; round++) {
        int fds[12];
        for (int &fd : fds) {
            fd = ping_socket();
            if (fd < 0)
                return 40;
            bound_wait(fd);
        }
        for (int i = 0; i < 12; i++)
            if (!echo_round_trip(fds[i], (u16)(round * 16 + i)))
                return 41;
        for (int fd : fds)
            sys_close(fd);
    }
    return 0;
}

int concurrent_sockets()
{
    open_to_all r;
    CHECK(r.ok);
    long p1 = spawn(churn), p2 = spawn(churn), p3 = spawn(churn);
    CHECK(exited_with(reap(p1), 0));
    CHECK(exited_with(reap(p2), 0));
    CHECK(exited_with(reap(p3), 0));
    return 0;
}

} // namespace

CASES({"group_range_decides_creation", group_range_decides_creation},
      {"unprivileged_user_echoes_loopback", unprivileged_user_echoes_loopback},
      {"identifier_is_the_local_port", identifier_is_the_local_port},
      {"shared_identifier", shared_identifier},
      {"send_checks", send_checks},
      {"checksum_over_pieces", checksum_over_pieces},
      {"connect_and_disconnect", connect_and_disconnect},
      {"peek_and_truncate", peek_and_truncate},
      {"control_messages_on_replies", control_messages_on_replies},
      {"errors_about_requests", errors_about_requests},
      {"proc_net_icmp_lines", proc_net_icmp_lines},
      {"bad_user_memory", bad_user_memory},
      {"namespaces_keep_apart", namespaces_keep_apart},
      {"concurrent_sockets", concurrent_sockets})
