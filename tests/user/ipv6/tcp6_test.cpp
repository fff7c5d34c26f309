// TCP over IPv6 as a program sees it on lo, each case in a namespace of
// its own: connect to ::, a mapped connect with the names it reports, a
// [::] listener taking IPv4 and IPv6 clients while an IPv6-only one
// refuses IPv4 (and leaves the IPv4 port free), the signature option's
// bad input, and the lines of /proc/net/tcp6; options set on a listener
// in its children and on their segments, signatures that do not match
// (dropped: the client's connect, allowed one SYN retry, times out), the
// listen backlog and TIME-WAIT.
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "../ipv4/tcp_client.h"
#include "pkt6.h"

namespace {

using namespace tcp_client;

constexpr int SOL_IPV6_LEVEL = 41;

struct sockaddr_in6 sin6_of(const unsigned char (&a)[16], u16 port)
{
    struct sockaddr_in6 s;
    memset(&s, 0, sizeof(s));
    s.sin6_family = AF_INET6;
    s.sin6_port = bswap16(port);
    memcpy(s.sin6_addr.s6_addr, a, 16);
    return s;
}

const unsigned char ANY6[16] = {};
const unsigned char LOOP6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const unsigned char MAPPED_LOOP[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
const unsigned char MAPPED_ANY[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

constexpr u32 LOOP4 = 0x0100007f; // 127.0.0.1 in network order

long bind6(int fd, const struct sockaddr_in6 &s) { return sock_call(SYS_BIND, fd, L(&s), sizeof(s)); }
long connect6(int fd, const struct sockaddr_in6 &s, int len = sizeof(struct sockaddr_in6))
{
    return sock_call(SYS_CONNECT, fd, L(&s), len);
}
long listen_on(int fd) { return sock_call(SYS_LISTEN, fd, 8); }

// A listening IPv6 socket on [::]:port (IPv6-only when asked), or < 0.
int listener6(u16 port, bool v6only)
{
    const int fd = open_socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    if (v6only && set_int(fd, SOL_IPV6_LEVEL, IPV6_V6ONLY, 1) != 0)
        return -1;
    if (bind6(fd, sin6_of(ANY6, port)) != 0 || listen_on(fd) != 0)
        return -1;
    return fd;
}

int listener4(u16 port)
{
    const int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    struct sockaddr_in s = sin_of(0, port);
    if (sock_call(SYS_BIND, fd, L(&s), sizeof(s)) != 0 || listen_on(fd) != 0)
        return -1;
    return fd;
}

// The accepted socket and the peer it reports, or < 0.
int accept6(int lfd, struct sockaddr_in6 *peer)
{
    int len = sizeof(*peer);
    memset(peer, 0, sizeof(*peer));
    if (!wait_for(lfd, POLLIN))
        return -1;
    const int fd = (int)sock_call(SYS_ACCEPT, lfd, L(peer), L(&len));
    return fd >= 0 && len == (int)sizeof(*peer) ? fd : -1;
}

bool name_of(int fd, bool peer, struct sockaddr_in6 *out)
{
    int len = sizeof(*out);
    memset(out, 0, sizeof(*out));
    return sock_call(peer ? SYS_GETPEERNAME : SYS_GETSOCKNAME, fd, L(out), L(&len)) == 0 &&
           len == (int)sizeof(*out) && out->sin6_family == AF_INET6;
}

bool addr_is(const struct sockaddr_in6 &s, const unsigned char (&a)[16])
{
    return memcmp(s.sin6_addr.s6_addr, a, 16) == 0;
}

// A few bytes each way between two connected sockets.
bool exchange(int a, int b)
{
    char buf[8];
    if (sys_write(a, "ping", 4) != 4 || !wait_for(b, POLLIN) || sys_read(b, buf, sizeof(buf)) != 4 ||
        memcmp(buf, "ping", 4) != 0)
        return false;
    return sys_write(b, "pong", 4) == 4 && wait_for(a, POLLIN) && sys_read(a, buf, sizeof(buf)) == 4 &&
           memcmp(buf, "pong", 4) == 0;
}

// ---- connect to :: and to mapped peers

int case_connect_to_unspecified()
{
    CHECK(fresh_namespace());
    const int lfd = listener6(7001, false);
    CHECK(lfd >= 0);
    const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(c >= 0);
    struct sockaddr_in6 to = sin6_of(ANY6, 7001);
    CHECK(connect6(c, to) == 0);
    struct sockaddr_in6 peer, self, accepted_peer;
    CHECK(name_of(c, true, &peer) && addr_is(peer, LOOP6) && peer.sin6_port == bswap16(7001));
    CHECK(name_of(c, false, &self) && addr_is(self, LOOP6));
    const int a = accept6(lfd, &accepted_peer);
    CHECK(a >= 0);
    CHECK(addr_is(accepted_peer, LOOP6) && accepted_peer.sin6_port == self.sin6_port);
    CHECK(exchange(c, a));
    // Shorter than an address without scope id; another family.
    const int c2 = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(connect6(c2, to, 23) == -EINVAL);
    struct sockaddr_in6 v4fam = to;
    v4fam.sin6_family = AF_INET;
    CHECK(connect6(c2, v4fam) == -EAFNOSUPPORT);
    // A group is never a peer.
    const unsigned char group[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    CHECK(connect6(c2, sin6_of(group, 7001)) == -ENETUNREACH);
    return 0;
}

int case_mapped_connect()
{
    CHECK(fresh_namespace());
    const int l4 = listener4(7002);
    CHECK(l4 >= 0);
    struct row {
        const char *what;
        bool v6only;
        long result;
    };
    const row rows[] = {{"dual-stack", false, 0}, {"IPv6-only", true, -ENETUNREACH}};
    for (const row &r : rows) {
        const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
        CHECK(c >= 0);
        if (r.v6only)
            CHECK(set_int(c, SOL_IPV6_LEVEL, IPV6_V6ONLY, 1) == 0);
        CHECK(connect6(c, sin6_of(MAPPED_LOOP, 7002)) == r.result);
        if (r.result != 0) {
            // Still able to connect natively afterwards.
            const int l6 = listener6(7003, true);
            CHECK(l6 >= 0);
            CHECK(connect6(c, sin6_of(LOOP6, 7003)) == 0);
            sys_close(l6);
            sys_close(c);
            continue;
        }
        struct sockaddr_in6 self, peer;
        CHECK(name_of(c, false, &self) && addr_is(self, MAPPED_LOOP) && self.sin6_port != 0);
        CHECK(name_of(c, true, &peer) && addr_is(peer, MAPPED_LOOP) && peer.sin6_port == bswap16(7002));
        struct sockaddr_in from;
        int len = sizeof(from);
        CHECK(wait_for(l4, POLLIN));
        const int a = (int)sock_call(SYS_ACCEPT, l4, L(&from), L(&len));
        CHECK(a >= 0);
        CHECK(from.sin_addr.s_addr == LOOP4 && from.sin_port == self.sin6_port);
        CHECK(exchange(c, a));
        sys_close(a);
        sys_close(c);
    }
    return 0;
}

// ---- listeners on [::]

int case_dual_stack_listener()
{
    CHECK(fresh_namespace());
    const int lfd = listener6(7004, false);
    CHECK(lfd >= 0);
    // The IPv4 port is taken by the dual-stack listener.
    CHECK(listener4(7004) < 0);

    const int c4 = inet_socket(SOCK_STREAM, 0);
    struct sockaddr_in to4 = sin_of(LOOP4, 7004);
    CHECK(sock_call(SYS_CONNECT, c4, L(&to4), sizeof(to4)) == 0);
    struct sockaddr_in6 peer;
    const int a4 = accept6(lfd, &peer);
    CHECK(a4 >= 0);
    CHECK(addr_is(peer, MAPPED_LOOP));
    struct sockaddr_in6 self;
    CHECK(name_of(a4, false, &self) && addr_is(self, MAPPED_LOOP) && self.sin6_port == bswap16(7004));
    CHECK(exchange(c4, a4));

    const int c6 = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(connect6(c6, sin6_of(LOOP6, 7004)) == 0);
    const int a6 = accept6(lfd, &peer);
    CHECK(a6 >= 0);
    CHECK(addr_is(peer, LOOP6));
    CHECK(exchange(c6, a6));
    return 0;
}

int case_v6only_listener()
{
    CHECK(fresh_namespace());
    const int lfd = listener6(7005, true);
    CHECK(lfd >= 0);
    const int c4 = inet_socket(SOCK_STREAM, 0);
    struct sockaddr_in to4 = sin_of(LOOP4, 7005);
    CHECK(sock_call(SYS_CONNECT, c4, L(&to4), sizeof(to4)) == -ECONNREFUSED);
    // The IPv4 port stays free for an IPv4 listener, which then takes
    // the IPv4 clients.
    const int l4 = listener4(7005);
    CHECK(l4 >= 0);
    const int c4b = inet_socket(SOCK_STREAM, 0);
    CHECK(sock_call(SYS_CONNECT, c4b, L(&to4), sizeof(to4)) == 0);
    const int c6 = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(connect6(c6, sin6_of(LOOP6, 7005)) == 0);
    struct sockaddr_in6 peer;
    const int a6 = accept6(lfd, &peer);
    CHECK(a6 >= 0 && addr_is(peer, LOOP6));
    // A mapped bind is refused on an IPv6-only socket.
    const int b = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(set_int(b, SOL_IPV6_LEVEL, IPV6_V6ONLY, 1) == 0);
    CHECK(bind6(b, sin6_of(MAPPED_ANY, 7006)) == -EINVAL);
    return 0;
}

// ---- the signature option

int case_md5_keys()
{
    CHECK(fresh_namespace());
    const int fd = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    struct row {
        const char *what;
        sa_family_t family;
        const unsigned char *addr;
        int keylen;
        int optlen;
        long result;
    };
    const row rows[] = {
        {"key of 80 bytes", AF_INET6, LOOP6, 80, (int)sizeof(struct tcp_md5sig), 0},
        {"key of 81 bytes", AF_INET6, LOOP6, 81, (int)sizeof(struct tcp_md5sig), -EINVAL},
        {"record one byte short", AF_INET6, LOOP6, 16, (int)sizeof(struct tcp_md5sig) - 1, -EINVAL},
        {"IPv4 family", AF_INET, LOOP6, 16, (int)sizeof(struct tcp_md5sig), -EINVAL},
        {"mapped peer", AF_INET6, MAPPED_LOOP, 16, (int)sizeof(struct tcp_md5sig), 0},
        {"delete the mapped key", AF_INET6, MAPPED_LOOP, 0, (int)sizeof(struct tcp_md5sig), 0},
        {"delete it again", AF_INET6, MAPPED_LOOP, 0, (int)sizeof(struct tcp_md5sig), -ENOENT},
        {"delete the IPv6 key", AF_INET6, LOOP6, 0, (int)sizeof(struct tcp_md5sig), 0},
    };
    for (const row &r : rows) {
        struct tcp_md5sig cmd;
        memset(&cmd, 0, sizeof(cmd));
        auto *s = reinterpret_cast<struct sockaddr_in6 *>(&cmd.tcpm_addr);
        s->sin6_family = r.family;
        memcpy(s->sin6_addr.s6_addr, r.addr, 16);
        cmd.tcpm_keylen = (unsigned short)r.keylen;
        memset(cmd.tcpm_key, 'k', sizeof(cmd.tcpm_key));
        const long got = setopt(fd, IPPROTO_TCP, TCP_MD5SIG, &cmd, r.optlen);
        if (got != r.result) {
            check_failed(__FILE__, __LINE__, r.what);
            return 1;
        }
    }
    // An unmapped buffer.
    CHECK(setopt(fd, IPPROTO_TCP, TCP_MD5SIG, reinterpret_cast<void *>(16), sizeof(struct tcp_md5sig)) == -EFAULT);
    return 0;
}

// ---- options set on a listener, carried to its children

int case_sticky_options_to_child()
{
    CHECK(fresh_namespace());
    const int lfd = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(lfd >= 0);
    // Destination options holding one PadN of 4 bytes, and a traffic class.
    const unsigned char dst[8] = {0, 0, 1, 4, 0, 0, 0, 0};
    CHECK(setopt(lfd, SOL_IPV6_LEVEL, IPV6_DSTOPTS, dst, sizeof(dst)) == 0);
    CHECK(set_int(lfd, SOL_IPV6_LEVEL, IPV6_TCLASS, 0x28) == 0);
    CHECK(bind6(lfd, sin6_of(ANY6, 7010)) == 0 && listen_on(lfd) == 0);
    const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(c >= 0);
    CHECK(set_int(c, SOL_IPV6_LEVEL, IPV6_RECVDSTOPTS, 1) == 0);
    CHECK(set_int(c, SOL_IPV6_LEVEL, IPV6_RECVTCLASS, 1) == 0);
    CHECK(connect6(c, sin6_of(LOOP6, 7010)) == 0);
    struct sockaddr_in6 peer;
    const int a = accept6(lfd, &peer);
    CHECK(a >= 0);

    // The child holds copies of the listener's options.
    unsigned char got[16];
    memset(got, 0xee, sizeof(got));
    int len = sizeof(got);
    CHECK(getopt(a, SOL_IPV6_LEVEL, IPV6_DSTOPTS, got, &len) == 0);
    CHECK(len == (int)sizeof(dst) && memcmp(got + 1, dst + 1, sizeof(dst) - 1) == 0);
    int v = -1;
    len = sizeof(v);
    CHECK(getopt(a, SOL_IPV6_LEVEL, IPV6_TCLASS, &v, &len) == 0 && v == 0x28);
    // ... and its segments carry them: the client latches the last one's.
    CHECK(sys_write(a, "sticky", 6) == 6);
    char buf[8];
    CHECK(wait_for(c, POLLIN) && sys_read(c, buf, sizeof(buf)) == 6);
    static unsigned char ctl[256] __attribute__((aligned(8)));
    len = sizeof(ctl);
    CHECK(getopt(c, SOL_IPV6_LEVEL, IPV6_2292PKTOPTIONS, ctl, &len) == 0);
    bool saw_dstopts = false, saw_tclass = false;
    for (int off = 0; off + (int)sizeof(struct cmsghdr) <= len;) {
        const auto *h = reinterpret_cast<const struct cmsghdr *>(ctl + off);
        if (h->cmsg_len < sizeof(struct cmsghdr))
            break;
        const unsigned char *data = ctl + off + CMSG_LEN(0);
        if (h->cmsg_level == SOL_IPV6_LEVEL && h->cmsg_type == IPV6_DSTOPTS && h->cmsg_len == CMSG_LEN(8))
            saw_dstopts = data[1] == 0 && data[2] == 1 && data[3] == 4;
        if (h->cmsg_level == SOL_IPV6_LEVEL && h->cmsg_type == IPV6_TCLASS && h->cmsg_len == CMSG_LEN(4)) {
            int tc;
            memcpy(&tc, data, 4);
            saw_tclass = tc == 0x28;
        }
        off += (int)CMSG_ALIGN(h->cmsg_len);
    }
    CHECK(saw_dstopts && saw_tclass);
    // A child's options are its own: changing them leaves the listener's.
    CHECK(setopt(a, SOL_IPV6_LEVEL, IPV6_DSTOPTS, nullptr, 0) == 0);
    len = sizeof(got);
    CHECK(getopt(a, SOL_IPV6_LEVEL, IPV6_DSTOPTS, got, &len) == 0 && len == 0);
    len = sizeof(got);
    CHECK(getopt(lfd, SOL_IPV6_LEVEL, IPV6_DSTOPTS, got, &len) == 0 && len == (int)sizeof(dst));
    return 0;
}

// ---- signatures that do not match

bool set_key(int fd, const unsigned char (&peer)[16], const char *key)
{
    struct tcp_md5sig cmd;
    memset(&cmd, 0, sizeof(cmd));
    auto *s = reinterpret_cast<struct sockaddr_in6 *>(&cmd.tcpm_addr);
    s->sin6_family = AF_INET6;
    memcpy(s->sin6_addr.s6_addr, peer, 16);
    cmd.tcpm_keylen = (unsigned short)strlen(key);
    memcpy(cmd.tcpm_key, key, cmd.tcpm_keylen);
    return setopt(fd, IPPROTO_TCP, TCP_MD5SIG, &cmd, sizeof(cmd)) == 0;
}

// A segment the listener cannot trust is dropped without an answer: the
// client's connect, allowed a single SYN retry, times out, and the
// listener never has a connection to accept.
int case_md5_drops()
{
    CHECK(fresh_namespace());
    struct row {
        const char *what;
        const char *client_key; // none: unsigned
        const char *server_key;
        long result;
        const char *counter; // rising by one per SYN, or none
    };
    const row rows[] = {
        {"matching keys", "secret-one", "secret-one", 0, nullptr},
        {"unsigned to a keyed listener", nullptr, "secret-one", -ETIMEDOUT, "TCPMD5NotFound"},
        {"a wrong key", "secret-one", "secret-two", -ETIMEDOUT, nullptr},
        {"signed to a listener without keys", "secret-one", nullptr, -ETIMEDOUT, "TCPMD5Unexpected"},
    };
    u16 port = 7020;
    for (const row &r : rows) {
        const int lfd = open_socket(AF_INET6, SOCK_STREAM, 0);
        CHECK(lfd >= 0);
        if (r.server_key)
            CHECK(set_key(lfd, LOOP6, r.server_key));
        CHECK(bind6(lfd, sin6_of(ANY6, port)) == 0 && listen_on(lfd) == 0);
        const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
        CHECK(c >= 0);
        if (r.client_key)
            CHECK(set_key(c, LOOP6, r.client_key));
        CHECK(set_int(c, IPPROTO_TCP, TCP_SYNCNT, 1) == 0);
        const long long before = r.counter ? tcpext(r.counter) : 0;
        const long got = connect6(c, sin6_of(LOOP6, port));
        if (got != r.result) {
            print(r.what);
            print_num(": connect gave", got);
        }
        CHECK(got == r.result);
        if (r.counter)
            CHECK(tcpext(r.counter) == before + 2);
        if (got == 0) {
            struct sockaddr_in6 peer;
            const int a = accept6(lfd, &peer);
            CHECK(a >= 0 && exchange(c, a));
            sys_close(a);
        } else {
            // Nothing to accept: the listener is not readable.
            struct poll_entry pe = {lfd, POLLIN, 0};
            CHECK(sys(__NR_poll, L(&pe), 1, 0) == 0);
        }
        sys_close(c);
        sys_close(lfd);
        port++;
    }
    return 0;
}

// ---- the listen backlog, and TIME-WAIT

// A listener's TCP_INFO: its accept queue's length and limit.
struct tcp_info info_of(int fd)
{
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    int len = sizeof(info);
    if (getopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) < 0)
        info.tcpi_state = 0;
    return info;
}

// Waits (ten seconds at most) until cond() holds.
template <typename Cond> bool eventually(Cond cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        sleep_ms(10);
    }
    return cond();
}

int case_listen_backlog()
{
    CHECK(fresh_namespace());
    CHECK(write_number_file("/proc/sys/net/core/somaxconn", 2) > 0);
    // Capped by somaxconn, compared unsigned.
    struct row {
        int backlog;
        unsigned int want;
    };
    const row rows[] = {{-1, 2}, {100000, 2}, {1, 1}, {0, 0}};
    u16 port = 7030;
    for (const row &r : rows) {
        const int lfd = open_socket(AF_INET6, SOCK_STREAM, 0);
        CHECK(lfd >= 0);
        CHECK(bind6(lfd, sin6_of(ANY6, port++)) == 0);
        CHECK(sock_call(SYS_LISTEN, lfd, r.backlog) == 0);
        const struct tcp_info info = info_of(lfd);
        if (info.tcpi_state != TCP_LISTEN || info.tcpi_sacked != r.want || info.tcpi_unacked != 0) {
            print_num("backlog", r.backlog);
            print_num("  gives", info.tcpi_sacked);
            return 1;
        }
        sys_close(lfd);
    }
    // Backlog 0 holds one connection.  A second handshake completes at its
    // client, but the listener has no room for the child: the request
    // waits, counted as an overflow, and completes once the program
    // accepts the first.
    const int lfd = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(lfd >= 0);
    CHECK(bind6(lfd, sin6_of(ANY6, 7040)) == 0 && sock_call(SYS_LISTEN, lfd, 0) == 0);
    const long long overflows = tcpext("ListenOverflows");
    CHECK(overflows >= 0);
    const int c1 = open_socket(AF_INET6, SOCK_STREAM, 0), c2 = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(c1 >= 0 && c2 >= 0);
    CHECK(connect6(c1, sin6_of(LOOP6, 7040)) == 0);
    CHECK(eventually([&] { return info_of(lfd).tcpi_unacked == 1; }));
    CHECK(connect6(c2, sin6_of(LOOP6, 7040)) == 0);
    CHECK(eventually([&] { return tcpext("ListenOverflows") > overflows; }));
    CHECK(info_of(lfd).tcpi_unacked == 1);
    struct sockaddr_in6 peer;
    const int a1 = accept6(lfd, &peer);
    CHECK(a1 >= 0 && exchange(c1, a1));
    // The waiting request's retried SYN-ACK brings the second child.
    const int a2 = accept6(lfd, &peer);
    CHECK(a2 >= 0 && exchange(c2, a2));
    return 0;
}

// The side that closes first keeps the connection in TIME-WAIT: shown in
// /proc/net/tcp6 (state 06), its port free again only with SO_REUSEADDR,
// and never over a listener.
int case_time_wait()
{
    CHECK(fresh_namespace());
    const int lfd = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(lfd >= 0);
    CHECK(set_int(lfd, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
    CHECK(bind6(lfd, sin6_of(LOOP6, 0x1f51)) == 0 && listen_on(lfd) == 0); // 8017
    const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(c >= 0);
    CHECK(connect6(c, sin6_of(LOOP6, 0x1f51)) == 0);
    struct sockaddr_in6 peer;
    const int a = accept6(lfd, &peer);
    CHECK(a >= 0);
    sys_close(a);
    char byte;
    CHECK(wait_for(c, POLLIN) && sys_read(c, &byte, 1) == 0);
    sys_close(c);
    sys_close(lfd);
    static char text[16384];
    CHECK(eventually([&] {
        const long n = read_file("/proc/net/tcp6", text, sizeof(text) - 1);
        if (n <= 0)
            return false;
        text[n] = 0;
        return find(text, ": 00000000000000000000000001000000:1F51 00000000000000000000000001000000:") != nullptr &&
               find(text, " 06 ") != nullptr;
    }));

    struct row {
        const char *what;
        bool reuse;
        bool listener_present;
        long expect;
    };
    const row rows[] = {
        {"over TIME-WAIT with SO_REUSEADDR", true, false, 0},
        {"over TIME-WAIT without it", false, false, -EADDRINUSE},
        {"over a listener, even with SO_REUSEADDR", true, true, -EADDRINUSE},
    };
    for (const row &r : rows) {
        int other = -1;
        if (r.listener_present) {
            other = open_socket(AF_INET6, SOCK_STREAM, 0);
            CHECK(other >= 0 && set_int(other, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
            CHECK(bind6(other, sin6_of(LOOP6, 0x1f52)) == 0 && listen_on(other) == 0);
        }
        const int fd = open_socket(AF_INET6, SOCK_STREAM, 0);
        CHECK(fd >= 0);
        if (r.reuse)
            CHECK(set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1) == 0);
        const long got = bind6(fd, sin6_of(LOOP6, r.listener_present ? 0x1f52 : 0x1f51));
        if (got != r.expect) {
            print(r.what);
            print_num(": bind gave", got);
        }
        CHECK(got == r.expect);
        sys_close(fd);
        if (other >= 0)
            sys_close(other);
    }
    return 0;
}

// ---- /proc/net/tcp6

int case_proc_tcp6()
{
    CHECK(fresh_namespace());
    const int lfd = listener6(0x1f41, false); // 8001
    CHECK(lfd >= 0);
    const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(connect6(c, sin6_of(LOOP6, 0x1f41)) == 0);
    struct sockaddr_in6 peer;
    const int a = accept6(lfd, &peer);
    CHECK(a >= 0);
    static char text[16384];
    const long n = read_file("/proc/net/tcp6", text, sizeof(text) - 1);
    CHECK(n > 0);
    text[n] = 0;
    CHECK(find(text, "  sl  local_address                         remote_address                        st tx_queue "
                     "rx_queue tr tm->when retrnsmt   uid  timeout inode\n") == text);
    // The listener on [::]:8001, and the two ends of ::1 <-> ::1:8001
    // (addresses as four words in memory order).
    CHECK(find(text, ": 00000000000000000000000000000000:1F41 00000000000000000000000000000000:0000 0A ") != nullptr);
    CHECK(find(text, ": 00000000000000000000000001000000:1F41 00000000000000000000000001000000:") != nullptr);
    CHECK(find(text, "00000000000000000000000001000000:1F41 01 ") != nullptr);
    // The IPv4 file shows none of them.
    static char text4[8192];
    const long n4 = read_file("/proc/net/tcp", text4, sizeof(text4) - 1);
    CHECK(n4 > 0);
    text4[n4] = 0;
    CHECK(find(text4, ":1F41") == nullptr);
    return 0;
}

// ---- whole 64 KiB writes over ::1

// 1 MiB that a child writes in 64 KiB pieces, read back here.  Segments on
// lo are as long as the device takes them: each must arrive whole and in
// order, none cut into fragments (TCP sized them for the route), and the
// writer must see every write taken.
int case_large_writes()
{
    CHECK(fresh_namespace());
    const int lfd = listener6(7010, false);
    CHECK(lfd >= 0);
    const int c = open_socket(AF_INET6, SOCK_STREAM, 0);
    CHECK(c >= 0 && connect6(c, sin6_of(LOOP6, 7010)) == 0);
    struct sockaddr_in6 peer;
    const int a = accept6(lfd, &peer);
    CHECK(a >= 0);
    constexpr unsigned long TOTAL = 1 << 20, PIECE = 65536;
    auto byte_at = [](unsigned long off) { return (unsigned char)(off % 251); };
    const long long frags0 = pkt6::snmp6("Ip6FragCreates");
    const long child = sys_fork();
    if (child == 0) {
        static unsigned char piece[PIECE];
        for (unsigned long off = 0; off < TOTAL; off += PIECE) {
            for (unsigned long i = 0; i < PIECE; i++)
                piece[i] = byte_at(off + i);
            if (sys_write(c, piece, PIECE) != (long)PIECE)
                sys_exit(1);
        }
        sys_exit(0);
    }
    CHECK(child > 0);
    sys_close(c);
    static unsigned char got[PIECE];
    unsigned long total = 0;
    bool intact = true;
    while (total < TOTAL && wait_for(a, POLLIN)) {
        const long n = sys_read(a, got, sizeof(got));
        if (n <= 0)
            break;
        for (long i = 0; i < n; i++)
            intact &= got[i] == byte_at(total + (unsigned long)i);
        total += (unsigned long)n;
    }
    if (total < TOTAL)
        sys_kill((int)child, SIGKILL);
    int st = 0;
    CHECK(sys_wait4((int)child, &st, 0) == child);
    CHECK(total == TOTAL && intact);
    CHECK(exited(st) && exit_code(st) == 0);
    CHECK(pkt6::snmp6("Ip6FragCreates") == frags0);
    return 0;
}

} // namespace

CASES({"connect to ::", case_connect_to_unspecified}, {"mapped connect", case_mapped_connect},
      {"dual-stack listener", case_dual_stack_listener}, {"IPv6-only listener", case_v6only_listener},
      {"signature keys", case_md5_keys}, {"/proc/net/tcp6", case_proc_tcp6},
      {"sticky options to the child", case_sticky_options_to_child}, {"signatures that do not match", case_md5_drops},
      {"listen backlog", case_listen_backlog}, {"TIME-WAIT", case_time_wait}, {"64 KiB writes over ::1", case_large_writes})
