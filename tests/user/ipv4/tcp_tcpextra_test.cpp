// TCP's extras as a program on lo sees them, as root and first process:
// /proc/net/tcp lines for a listener, its connections and a TIME-WAIT
// sock (also read in small pieces), the TCP_MD5SIG option's checks, a
// signed connection beside an unsigned one, a wrong key and four signed
// pairs at once, connections made through SYN cookies for every SYN, Fast
// Open data taken without a cookie under the 0x200 setting and with
// cookies under a key that changes, and the "tcp_metrics" generic netlink
// family.
//
// Every case runs in a network namespace of its own with lo up, so ports,
// tables and counters start fresh.  Waits are bounded by a receive timeout
// or a poll of ten seconds: lo delivers within the sending call, only what
// never comes waits that long.
#include <uapi/tovix/genetlink.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"
#include "rtnl_client.h"
#include "runtime/kmsg.h"

namespace {

using namespace inet_client;
using namespace tcp_client;

constexpr u32 LOOPBACK_H = 0x7F000001;

// The poll(2) record.
struct pollfd {
    int fd;
    short events;
    short revents;
};

struct sockaddr_in sin_of(u16 port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = bswap16(port);
    sin.sin_addr.s_addr = __builtin_bswap32(LOOPBACK_H);
    return sin;
}

int listener(u16 port, int backlog = 8)
{
    int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    struct sockaddr_in sin = sin_of(port);
    if (sock_call(SYS_BIND, fd, L(&sin), sizeof(sin)) != 0 || sock_call(SYS_LISTEN, fd, backlog) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

int connected(u16 port)
{
    int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    recv_timeout(fd, 10);
    struct sockaddr_in sin = sin_of(port);
    if (sock_call(SYS_CONNECT, fd, L(&sin), sizeof(sin)) != 0) {
        sys_close(fd);
        return -1;
    }
    return fd;
}

int accepted(int lfd)
{
    int fd = (int)sock_call(SYS_ACCEPT, lfd, 0, 0);
    if (fd >= 0)
        recv_timeout(fd, 10);
    return fd;
}

bool exchange(int a, int b)
{
    char buf[16];
    return send_to(a, "ping", 4, 0) == 4 && recv_from(b, buf, sizeof(buf), 0) == 4 && memcmp(buf, "ping", 4) == 0 &&
           send_to(b, "pong", 4, 0) == 4 && recv_from(a, buf, sizeof(buf), 0) == 4 && memcmp(buf, "pong", 4) == 0;
}

// ---- /proc/net/tcp

int proc_net_tcp_lines()
{
    CHECK(fresh_namespace());
    int l = listener(5001);
    CHECK(l >= 0);
    static char text[16384];
    CHECK(read_file("/proc/net/tcp", text, sizeof(text)) > 0);
    CHECK(starts_with(text, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                            "inode"));
    // Every line is padded to 149 characters.
    const char *nl = find(text, "\n");
    CHECK(nl && nl - text == 149);
    CHECK(contains(text, ": 0100007F:1389 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 "));

    int c = connected(5001);
    CHECK(c >= 0);
    int s = accepted(l);
    CHECK(s >= 0);
    CHECK(read_file("/proc/net/tcp", text, sizeof(text)) > 0);
    CHECK(contains(text, " 0100007F:1389 01 "));   // the client's view: peer 5001
    CHECK(contains(text, ": 0100007F:1389 0100007F:")); // the accepted one: local 5001

    // The active closer ends in TIME-WAIT: state 06, timer code 3.
    CHECK(sock_call(SYS_SHUTDOWN, c, SHUT_WR) == 0);
    char buf[4];
    CHECK(recv_from(s, buf, sizeof(buf), 0) == 0);
    sys_close(s);
    CHECK(recv_from(c, buf, sizeof(buf), 0) == 0);
    sys_close(c);
    bool tw = false;
    for (int i = 0; i < 1000 && !tw; i++) {
        CHECK(read_file("/proc/net/tcp", text, sizeof(text)) > 0);
        tw = contains(text, " 0100007F:1389 06 00000000:00000000 03:");
        if (!tw)
            sys(__NR_sched_yield);
    }
    CHECK(tw);
    sys_close(l);
    return 0;
}

int proc_net_tcp_small_reads()
{
    CHECK(fresh_namespace());
    // Three listeners and two connections: seven lines after the header.
    int l[3];
    for (int i = 0; i < 3; i++) {
        l[i] = listener((u16)(6000 + i));
        CHECK(l[i] >= 0);
    }
    int c = connected(6000), s = accepted(l[0]);
    CHECK(c >= 0 && s >= 0);
    static char whole[16384];
    CHECK(read_file("/proc/net/tcp", whole, sizeof(whole)) > 0);
    // The same file read 37 bytes at a time gives the same lines once each.
    static char pieces[16384];
    int fd = (int)sys(__NR_open, L("/proc/net/tcp"), O_RDONLY, 0);
    CHECK(fd >= 0);
    size_t got = 0;
    for (;;) {
        long n = sys(__NR_read, fd, L(pieces + got), 37);
        CHECK(n >= 0);
        if (n == 0)
            break;
        got += (size_t)n;
        CHECK(got < sizeof(pieces) - 64);
    }
    pieces[got] = 0;
    sys_close(fd);
    CHECK(strlen(whole) == got);
    int lines = 0;
    for (const char *p = pieces; (p = find(p, "\n")) != nullptr; p++)
        lines++;
    CHECK(lines == 1 + 3 + 2);
    // Line numbers do not repeat: each entry came once.
    CHECK(contains(pieces, "   0: ") && contains(pieces, "   4: ") && !contains(pieces, "   5: "));
    sys_close(c);
    sys_close(s);
    for (int x : l)
        sys_close(x);
    return 0;
}

// ---- MD5 signatures

long set_md5(int fd, u16 family, u32 addr_h, int keylen, int optlen = (int)sizeof(struct tcp_md5sig))
{
    struct tcp_md5sig m;
    memset(&m, 0, sizeof(m));
    struct sockaddr_in *sin = (struct sockaddr_in *)&m.tcpm_addr;
    sin->sin_family = family;
    sin->sin_addr.s_addr = __builtin_bswap32(addr_h);
    m.tcpm_keylen = (u16)keylen;
    for (int i = 0; i < TCP_MD5SIG_MAXKEYLEN; i++)
        m.tcpm_key[i] = (u8)('k' + i % 7);
    return setopt(fd, SOL_TCP, TCP_MD5SIG, &m, optlen);
}

int md5sig_option_checks()
{
    CHECK(fresh_namespace());
    int fd = inet_socket(SOCK_STREAM, 0);
    CHECK(fd >= 0);
    struct row {
        u16 family;
        int keylen;
        int optlen;
        long want;
    };
    const row rows[] = {
        {AF_INET, 0, (int)sizeof(struct tcp_md5sig), -ENOENT}, // deleting a key never set
        {AF_INET, 81, (int)sizeof(struct tcp_md5sig), -EINVAL},
        {AF_INET, 16, (int)sizeof(struct tcp_md5sig) - 1, -EINVAL},
        {AF_INET6, 16, (int)sizeof(struct tcp_md5sig), -EINVAL},
        {AF_INET, 80, (int)sizeof(struct tcp_md5sig), 0},
        {AF_INET, 16, (int)sizeof(struct tcp_md5sig), 0}, // replaces it
        {AF_INET, 0, (int)sizeof(struct tcp_md5sig), 0},
        {AF_INET, 0, (int)sizeof(struct tcp_md5sig), -ENOENT},
    };
    for (const row &r : rows)
        CHECK(set_md5(fd, r.family, LOOPBACK_H, r.keylen, r.optlen) == r.want);
    // An unmapped buffer.
    CHECK(setopt(fd, SOL_TCP, TCP_MD5SIG, (const void *)16, sizeof(struct tcp_md5sig)) == -EFAULT);
    sys_close(fd);
    return 0;
}

int md5_signed_connection_and_unsigned_peer()
{
    CHECK(fresh_namespace());
    // Both ends keyed: the connection works.
    int l = listener(5003);
    CHECK(l >= 0 && set_md5(l, AF_INET, LOOPBACK_H, 20) == 0);
    int c = inet_socket(SOCK_STREAM, 0);
    CHECK(c >= 0 && set_md5(c, AF_INET, LOOPBACK_H, 20) == 0);
    recv_timeout(c, 10);
    struct sockaddr_in sin = sin_of(5003);
    CHECK(sock_call(SYS_CONNECT, c, L(&sin), sizeof(sin)) == 0);
    int s = accepted(l);
    CHECK(s >= 0 && exchange(c, s));
    sys_close(c);
    sys_close(s);

    // A peer without the key: its SYNs vanish and count as missing
    // signatures; the connect does not complete.
    const long nf0 = tcpext("TCPMD5NotFound");
    int u = inet_socket(SOCK_STREAM | SOCK_NONBLOCK, 0);
    CHECK(u >= 0);
    CHECK(sock_call(SYS_CONNECT, u, L(&sin), sizeof(sin)) == -EINPROGRESS);
    struct pollfd pfd = {u, POLLOUT, 0};
    CHECK(sys(__NR_poll, L(&pfd), 1, 1500) == 0);
    CHECK(tcpext("TCPMD5NotFound") > nf0);
    sys_close(u);

    // With one SYN retransmission allowed a blocking connect gives up:
    // every SYN was dropped, none answered, none reset.
    const long nf1 = tcpext("TCPMD5NotFound");
    u = inet_socket(SOCK_STREAM, 0);
    CHECK(u >= 0 && set_int(u, SOL_TCP, TCP_SYNCNT, 1) == 0);
    CHECK(sock_call(SYS_CONNECT, u, L(&sin), sizeof(sin)) == -ETIMEDOUT);
    CHECK(tcpext("TCPMD5NotFound") >= nf1 + 2);
    sys_close(u);
    sys_close(l);
    return 0;
}

// Keys are signed with the crypto layer's "md5", which FIPS mode refuses:
// there no key can be set (the signing pool cannot be had) and the socket
// stays unsigned.  Run in both modes; the FIPS boot names this case.
int md5_key_needs_the_md5_transform()
{
    CHECK(proc_ready());
    const long long fips = read_number_file("/proc/sys/crypto/fips_enabled");
    CHECK(fips == 0 || fips == 1);
    CHECK(fresh_namespace());
    int fd = inet_socket(SOCK_STREAM, 0);
    CHECK(fd >= 0);
    CHECK(set_md5(fd, AF_INET, LOOPBACK_H, 16) == (fips ? -ENOMEM : 0));
    // Nothing was added: there is no key to delete.
    if (fips)
        CHECK(set_md5(fd, AF_INET, LOOPBACK_H, 0) == -ENOENT);
    sys_close(fd);
    return 0;
}

// A client whose key differs from the listener's: the listener logs the
// failed check for the client's SYN with both ends' addresses and ports,
// and drops it, so no connection comes of it.
int md5_wrong_key_logged_and_dropped()
{
    CHECK(fresh_namespace());
    int l = listener(5008);
    CHECK(l >= 0 && set_md5(l, AF_INET, LOOPBACK_H, 20) == 0);
    int c = inet_socket(SOCK_STREAM | SOCK_NONBLOCK, 0);
    CHECK(c >= 0 && set_md5(c, AF_INET, LOOPBACK_H, 21) == 0);
    struct sockaddr_in from = sin_of(5108);
    CHECK(sock_call(SYS_BIND, c, L(&from), sizeof(from)) == 0);
    const long nf0 = tcpext("TCPMD5NotFound"), unexp0 = tcpext("TCPMD5Unexpected");
    kmsg::mark();
    struct sockaddr_in sin = sin_of(5008);
    CHECK(sock_call(SYS_CONNECT, c, L(&sin), sizeof(sin)) == -EINPROGRESS);
    bool logged = false;
    for (int i = 0; i < 1000 && !logged; i++) {
        logged = kmsg::find("TCP: MD5 Hash failed for (127.0.0.1, 5108)->(127.0.0.1, 5008)");
        if (!logged)
            sys(__NR_poll, 0, 0, 10);
    }
    CHECK(logged);
    struct pollfd pfd = {c, POLLOUT, 0};
    CHECK(sys(__NR_poll, L(&pfd), 1, 1500) == 0);
    struct pollfd lpfd = {l, POLLIN, 0};
    CHECK(sys(__NR_poll, L(&lpfd), 1, 0) == 0);
    // Neither a missing nor an unexpected signature: a wrong one.
    CHECK(tcpext("TCPMD5NotFound") == nf0 && tcpext("TCPMD5Unexpected") == unexp0);
    sys_close(c);
    sys_close(l);
    return 0;
}

// A keyed connection on port, its client and accepted ends, or false.
bool keyed_pair(u16 port, int *l, int *c, int *s)
{
    *l = listener(port);
    if (*l < 0 || set_md5(*l, AF_INET, LOOPBACK_H, 20) != 0)
        return false;
    *c = inet_socket(SOCK_STREAM, 0);
    if (*c < 0 || set_md5(*c, AF_INET, LOOPBACK_H, 20) != 0)
        return false;
    recv_timeout(*c, 10);
    struct sockaddr_in sin = sin_of(port);
    if (sock_call(SYS_CONNECT, *c, L(&sin), sizeof(sin)) != 0)
        return false;
    *s = accepted(*l);
    return *s >= 0 && exchange(*c, *s);
}

// Four keyed pairs trade requests and answers at the same time, one per
// helper process, so that on several CPUs each CPU's hashing area is in use
// at once: every signature still checks.
int md5_pair_traffic(long port)
{
    int l, c, s;
    if (!keyed_pair((u16)port, &l, &c, &s))
        return 1;
    for (int i = 0; i < 200; i++)
        if (!exchange(c, s))
            return 2;
    sys_close(c);
    sys_close(s);
    sys_close(l);
    return 0;
}

int md5_four_pairs_at_once()
{
    CHECK(fresh_namespace());
    const long nf0 = tcpext("TCPMD5NotFound");
    kmsg::mark();
    long pids[4];
    for (int i = 0; i < 4; i++)
        pids[i] = spawn(md5_pair_traffic, 5020 + i);
    for (int i = 0; i < 4; i++)
        CHECK(exited_with(reap(pids[i]), 0));
    CHECK(tcpext("TCPMD5NotFound") == nf0);
    CHECK(!kmsg::find("MD5 Hash failed"));
    return 0;
}

// Polls /proc/net/tcp for up to ten seconds until it holds `text` (or,
// with `present` false, until it no longer does).
bool proc_tcp_within(const char *text, bool present)
{
    static char buf[16384];
    for (int i = 0; i < 1000; i++) {
        if (read_file("/proc/net/tcp", buf, sizeof(buf)) <= 0)
            return false;
        if (contains(buf, text) == present)
            return true;
        sys(__NR_poll, 0, 0, 10);
    }
    return false;
}

// What a closing connection's remnant sends is signed as the connection
// was, or the keyed peer drops it: the reset a FIN_WAIT2 remnant answers
// late data with (signed with the listener's key, there being no socket
// left) reaches the client, and a TIME-WAIT sock's ACK of the
// last FIN (signed with its copy of the key) lets the passive closer go.
int md5_signed_replies_of_closed_ends()
{
    CHECK(fresh_namespace());
    char buf[8];

    // The server closes first and its end becomes a FIN_WAIT2 remnant
    // (state 05, timer code 3) once the client has acknowledged the FIN.
    int l, c, s;
    CHECK(keyed_pair(5006, &l, &c, &s));
    sys_close(s);
    CHECK(recv_from(c, buf, sizeof(buf), 0) == 0);
    bool remnant = false;
    static char text[16384];
    for (int i = 0; i < 1000 && !remnant; i++) {
        CHECK(read_file("/proc/net/tcp", text, sizeof(text)) > 0);
        // local 5006, any remote port of 127.0.0.1, then the state
        const char *line = find(text, ": 0100007F:138E 0100007F:");
        remnant = line && starts_with(line + 29, " 05 00000000:00000000 03:");
        if (!remnant)
            sys(__NR_poll, 0, 0, 10);
    }
    CHECK(remnant);
    const long nf0 = tcpext("TCPMD5NotFound");
    CHECK(send_to(c, "late", 4, 0) == 4);
    // The reset finds the client in CLOSE-WAIT: the next send sees EPIPE.
    CHECK(wait_for(c, POLLERR));
    CHECK(send_to(c, "more", 4, 0, MSG_NOSIGNAL) == -EPIPE);
    CHECK(tcpext("TCPMD5NotFound") == nf0);
    sys_close(c);
    sys_close(l);

    // The client closes first and its end becomes the remnant; when the
    // server closes too, the remnant's ACK of that FIN must verify, or the
    // server stays in LAST-ACK resending it.
    CHECK(keyed_pair(5007, &l, &c, &s));
    sys_close(c);
    CHECK(recv_from(s, buf, sizeof(buf), 0) == 0);
    CHECK(proc_tcp_within(" 0100007F:138F 05 00000000:00000000 03:", true));
    sys_close(s);
    CHECK(proc_tcp_within(": 0100007F:138F 0100007F:", false));
    CHECK(tcpext("TCPMD5NotFound") == nf0);
    sys_close(l);
    return 0;
}

// ---- SYN cookies and Fast Open

int syncookies_for_every_syn()
{
    // TCP's settings are global: they are shown (and set) only in the
    // first network namespace, so set them before leaving it.
    CHECK(proc_ready());
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_syncookies", "2") > 0);
    CHECK(fresh_namespace());
    const long sent0 = tcpext("SyncookiesSent"), recv0 = tcpext("SyncookiesRecv");
    int l = listener(5004);
    CHECK(l >= 0);
    int c = connected(5004);
    CHECK(c >= 0);
    int s = accepted(l);
    CHECK(s >= 0 && exchange(c, s));
    CHECK(tcpext("SyncookiesSent") == sent0 + 1);
    CHECK(tcpext("SyncookiesRecv") == recv0 + 1);
    CHECK(tcpext("SyncookiesFailed") == 0);
    sys_close(c);
    sys_close(s);
    sys_close(l);
    return 0;
}

int fastopen_data_without_cookie()
{
    // TCP's settings are global: they are shown (and set) only in the
    // first network namespace, so set them before leaving it.
    CHECK(proc_ready());
    // Client and server enabled; the client sends its data in the SYN
    // without holding a cookie (0x4) and the server takes it without one
    // (0x200).  Without 0x4 a client that has no cookie only asks for one.
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_fastopen", "0x207") > 0 ||
          write_text_file("/proc/sys/net/ipv4/tcp_fastopen", "519") > 0);
    // Cookies for every SYN would leave no room for Fast Open.
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_syncookies", "1") > 0);
    CHECK(fresh_namespace());
    int l = listener(5005);
    CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_FASTOPEN, 5) == 0);
    const long passive0 = tcpext("TCPFastOpenPassive");
    int c = inet_socket(SOCK_STREAM, 0);
    CHECK(c >= 0);
    recv_timeout(c, 10);
    struct sockaddr_in sin = sin_of(5005);
    CHECK(sock_call(SYS_SENDTO, c, L("early"), 5, MSG_FASTOPEN, L(&sin), sizeof(sin)) == 5);
    int s = accepted(l);
    CHECK(s >= 0);
    char buf[8];
    CHECK(recv_from(s, buf, sizeof(buf), 0) == 5 && memcmp(buf, "early", 5) == 0);
    CHECK(tcpext("TCPFastOpenPassive") == passive0 + 1);
    CHECK(exchange(c, s));
    sys_close(c);
    sys_close(s);
    sys_close(l);
    return 0;
}

// One Fast Open client's connection on port: a MSG_FASTOPEN sendto of
// `data`, then the server's first read, which must return it.  The
// accepted socket, or a negative CHECK-style code.
int fastopen_sendto(int l, u16 port, const char *data, int *client)
{
    const long len = (long)strlen(data);
    int c = inet_socket(SOCK_STREAM, 0);
    if (c < 0)
        return -1;
    recv_timeout(c, 10);
    struct sockaddr_in sin = sin_of(port);
    if (sock_call(SYS_SENDTO, c, L(data), len, MSG_FASTOPEN, L(&sin), sizeof(sin)) != len)
        return -2;
    int s = accepted(l);
    char buf[16];
    if (s < 0 || recv_from(s, buf, sizeof(buf), 0) != len || memcmp(buf, data, len) != 0)
        return -3;
    *client = c;
    return s;
}

// Cookies as the server side makes them: the first SYN asks for one; the
// next carries its data, which the server takes from the SYN; a new key
// written to tcp_fastopen_key reads back, and the cookie made under the
// old one then fails, its data coming after the handshake.
int fastopen_cookie_then_new_key()
{
    CHECK(proc_ready());
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_fastopen", "3") > 0);
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_syncookies", "1") > 0);
    // The key is global and shown only in the first namespace: keep it
    // open across the move to a fresh one.
    const int kfd = (int)sys_open("/proc/sys/net/ipv4/tcp_fastopen_key", O_RDWR);
    CHECK(kfd >= 0);
    CHECK(fresh_namespace());
    int l = listener(5009);
    CHECK(l >= 0 && set_int(l, SOL_TCP, TCP_FASTOPEN, 5) == 0);

    struct row {
        const char *data;
        const char *key; // written before the connection, or none
        const char *counter; // the one that rises by one
    };
    const row rows[] = {
        {"first", nullptr, "TCPFastOpenCookieReqd"},
        {"second", nullptr, "TCPFastOpenPassive"},
        {"third", "01234567-89abcdef-deadbeef-00c0ffee", "TCPFastOpenPassiveFail"},
    };
    const char *const counters[] = {"TCPFastOpenCookieReqd", "TCPFastOpenPassive", "TCPFastOpenPassiveFail"};
    for (const row &r : rows) {
        if (r.key != nullptr) {
            CHECK(sys(__NR_lseek, kfd, 0, 0) == 0);
            CHECK(sys_write(kfd, r.key, strlen(r.key)) == (long)strlen(r.key));
            char back[64];
            memset(back, 0, sizeof(back));
            CHECK(sys(__NR_lseek, kfd, 0, 0) == 0);
            CHECK(sys_read(kfd, back, sizeof(back) - 1) > 0);
            CHECK(starts_with(back, r.key));
        }
        long before[3];
        for (int i = 0; i < 3; i++)
            before[i] = tcpext(counters[i]);
        int c = -1;
        const int s = fastopen_sendto(l, 5009, r.data, &c);
        CHECK(s >= 0);
        for (int i = 0; i < 3; i++)
            CHECK(tcpext(counters[i]) == before[i] + (streq(counters[i], r.counter) ? 1 : 0));
        CHECK(exchange(c, s));
        sys_close(c);
        sys_close(s);
    }
    sys_close(l);
    sys_close(kfd);
    return 0;
}

// ---- the "tcp_metrics" generic netlink family

int genl_socket()
{
    int fd = open_socket(AF_NETLINK, SOCK_RAW, NETLINK_GENERIC);
    if (fd >= 0)
        recv_timeout(fd, 10);
    return fd;
}

// The family's id through the controller, or a negative error.
int family_id(int fd, const char *name)
{
    rtnl_client::request r;
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    r.start(GENL_ID_CTRL, 0, &g, sizeof(g), 1);
    r.put_str(CTRL_ATTR_FAMILY_NAME, name);
    if (rtnl_client::send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return -1000;
    long n = rtnl_client::recv_raw(fd, rtnl_client::rbuf, sizeof(rtnl_client::rbuf));
    const struct nlmsghdr *h = (const struct nlmsghdr *)rtnl_client::rbuf;
    if (n < (long)NLMSG_HDRLEN)
        return -1001;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((const struct nlmsgerr *)NLMSG_DATA(h))->error;
    int id = -1002;
    rtnl_client::for_each_attr(h, sizeof(struct genlmsghdr), [&](int type, const void *p, int len) {
        if (type == CTRL_ATTR_FAMILY_ID && len >= 2)
            id = *(const u16 *)p;
    });
    return id;
}

enum { ATTR_ADDR_IPV4 = 1, ATTR_AGE = 3, ATTR_VALS = 6, ATTR_SADDR_IPV4 = 11 };
enum { CMD_GET = 1, CMD_DEL = 2 };

// GET for a peer: 0 with what the entry says, or the request's error.
struct entry {
    bool addr, saddr, age, rtt_us, rtt_ms;
};
int metrics_get(int fd, int id, u32 peer_h, entry *e)
{
    rtnl_client::request r;
    struct genlmsghdr g = {CMD_GET, 1, 0};
    r.start(id, 0, &g, sizeof(g), 2);
    r.put_u32(ATTR_ADDR_IPV4, __builtin_bswap32(peer_h));
    if (rtnl_client::send_raw(fd, r.buf, r.nlh()->nlmsg_len) != (long)r.nlh()->nlmsg_len)
        return -1000;
    long n = rtnl_client::recv_raw(fd, rtnl_client::rbuf, sizeof(rtnl_client::rbuf));
    const struct nlmsghdr *h = (const struct nlmsghdr *)rtnl_client::rbuf;
    if (n < (long)NLMSG_HDRLEN)
        return -1001;
    if (h->nlmsg_type == NLMSG_ERROR)
        return ((const struct nlmsgerr *)NLMSG_DATA(h))->error;
    memset(e, 0, sizeof(*e));
    rtnl_client::for_each_attr(h, sizeof(struct genlmsghdr), [&](int type, const void *p, int len) {
        if (type == ATTR_ADDR_IPV4 && len == 4 && *(const u32 *)p == __builtin_bswap32(peer_h))
            e->addr = true;
        if (type == ATTR_SADDR_IPV4 && len == 4)
            e->saddr = true;
        if (type == ATTR_AGE && len == 8)
            e->age = true;
        if (type == ATTR_VALS) {
            // Nested u32 values: RTT in microseconds (type 6) and in ms (1).
            const unsigned char *q = (const unsigned char *)p;
            for (int rem = len; rem >= 8;) {
                const struct nlattr *a = (const struct nlattr *)q;
                if (a->nla_type == 6)
                    e->rtt_us = true;
                if (a->nla_type == 1)
                    e->rtt_ms = true;
                rem -= NLA_ALIGN(a->nla_len);
                q += NLA_ALIGN(a->nla_len);
            }
        }
    });
    return 0;
}

int metrics_netlink_get_and_flush()
{
    CHECK(fresh_namespace());
    // A connection that exchanged data and closed leaves an entry.
    int l = listener(5006);
    CHECK(l >= 0);
    int c = connected(5006), s = accepted(l);
    CHECK(c >= 0 && s >= 0 && exchange(c, s));
    sys_close(c);
    sys_close(s);
    sys_close(l);

    int fd = genl_socket();
    CHECK(fd >= 0);
    int id = family_id(fd, "tcp_metrics");
    CHECK(id > 0);
    entry e;
    bool found = false;
    for (int i = 0; i < 100 && !found; i++) {
        found = metrics_get(fd, id, LOOPBACK_H, &e) == 0;
        if (!found)
            sys(__NR_sched_yield);
    }
    CHECK(found && e.addr && e.saddr && e.age);
    CHECK(metrics_get(fd, id, 0x7F000063, &e) == -ESRCH);

    // A request without an address is refused for GET...
    rtnl_client::request r;
    struct genlmsghdr g = {CMD_GET, 1, 0};
    r.start(id, 0, &g, sizeof(g), 3);
    CHECK(rtnl_client::send_and_ack(fd, r) == -EAFNOSUPPORT);
    // ...and flushes everything for DEL.
    g.cmd = CMD_DEL;
    r.start(id, 0, &g, sizeof(g), 4);
    CHECK(rtnl_client::send_and_ack(fd, r) == 0);
    CHECK(metrics_get(fd, id, LOOPBACK_H, &e) == -ESRCH);
    // Deleting what is not there.
    r.start(id, 0, &g, sizeof(g), 5);
    r.put_u32(ATTR_ADDR_IPV4, __builtin_bswap32(LOOPBACK_H));
    CHECK(rtnl_client::send_and_ack(fd, r) == -ESRCH);
    sys_close(fd);
    return 0;
}

} // namespace

CASES({"proc_net_tcp_lines", proc_net_tcp_lines}, {"proc_net_tcp_small_reads", proc_net_tcp_small_reads},
      {"md5sig_option_checks", md5sig_option_checks},
      {"md5_signed_connection_and_unsigned_peer", md5_signed_connection_and_unsigned_peer},
      {"md5_signed_replies_of_closed_ends", md5_signed_replies_of_closed_ends},
      {"md5_key_needs_the_md5_transform", md5_key_needs_the_md5_transform},
      {"md5_wrong_key_logged_and_dropped", md5_wrong_key_logged_and_dropped},
      {"md5_four_pairs_at_once", md5_four_pairs_at_once},
      {"syncookies_for_every_syn", syncookies_for_every_syn},
      {"fastopen_data_without_cookie", fastopen_data_without_cookie},
      {"fastopen_cookie_then_new_key", fastopen_cookie_then_new_key},
      {"metrics_netlink_get_and_flush", metrics_netlink_get_and_flush})
