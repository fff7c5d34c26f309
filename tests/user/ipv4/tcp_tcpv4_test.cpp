// TCP connections over lo as programs open them: the listen backlog and
// what a full queue does to new SYNs, address reuse over TIME-WAIT and
// over a listener, connects that cannot be made (no such address, nobody
// listening), and non-blocking connect with its poll and SO_ERROR.  Every
// wait is bounded generously; no case assumes a speed.
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/socket.h>

#include "runtime/ulib.h"
#include "inet_client.h"

namespace {

using namespace inet_client;

constexpr int TCP = 6;

int tcp_socket(int flags = 0) { return inet_socket(SOCK_STREAM | flags, TCP); }

struct sockaddr_in loop_addr(u16 port, u32 addr = LOOPBACK)
{
    struct sockaddr_in sin = to_addr(addr);
    sin.sin_port = bswap16(port);
    return sin;
}

long bind_port(int fd, u16 port, u32 addr = LOOPBACK)
{
    struct sockaddr_in sin = loop_addr(port, addr);
    long args[3] = {fd, L(&sin), sizeof(sin)};
    return socketcall(SYS_BIND, args);
}

long listen_on(int fd, int backlog)
{
    long args[2] = {fd, backlog};
    return socketcall(SYS_LISTEN, args);
}

long connect_port(int fd, u16 port, u32 addr = LOOPBACK)
{
    struct sockaddr_in sin = loop_addr(port, addr);
    long args[3] = {fd, L(&sin), sizeof(sin)};
    return socketcall(SYS_CONNECT, args);
}

long accept_one(int fd)
{
    long args[3] = {fd, 0, 0};
    return socketcall(SYS_ACCEPT, args);
}

long so_error(int fd)
{
    int err = -1;
    int len = sizeof(err);
    if (getopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
        return -1;
    return err;
}

struct poll_entry {
    int fd;
    short events, revents;
};

// Waits (30 s at most) for one of `events`; the revents, 0 on timeout.
short wait_for(int fd, short events)
{
    poll_entry p = {fd, events, 0};
    return sys(__NR_poll, L(&p), 1, 30000) == 1 ? p.revents : 0;
}

// A listener on 127.0.0.1:port, or -1.
int listener(u16 port, int backlog, bool reuse = false)
{
    int fd = tcp_socket();
    if (fd < 0)
        return -1;
    if (reuse)
        set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (bind_port(fd, port) < 0 || listen_on(fd, backlog) < 0) {
        sys(__NR_close, fd);
        return -1;
    }
    return fd;
}

// ---- cases

// listen(-1) means the system's maximum; a queue that is full leaves new
// SYNs unanswered, and the client's retransmitted SYN gets in once the
// program accepts.
int listen_backlog()
{
    CHECK(lo_up());
    const int lfd = listener(5101, -1);
    CHECK(lfd >= 0);
    sys(__NR_close, lfd);

    const int small = listener(5102, 1);
    CHECK(small >= 0);
    // Fill the accept queue: a backlog of 1 holds two completed
    // connections before it counts as full.
    int c[3];
    for (int i = 0; i < 2; i++) {
        c[i] = tcp_socket();
        CHECK(c[i] >= 0);
        CHECK(connect_port(c[i], 5102) == 0);
    }
    // The third waits: its SYN is dropped until room appears.
    c[2] = tcp_socket(SOCK_NONBLOCK);
    CHECK(c[2] >= 0);
    CHECK(connect_port(c[2], 5102) == -EINPROGRESS);
    CHECK(accept_one(small) >= 0);
    CHECK(accept_one(small) >= 0);
    // The SYN retry (1 s, then 2 s, ...) now completes the handshake.
    CHECK(wait_for(c[2], POLLOUT) & POLLOUT);
    CHECK(so_error(c[2]) == 0);
    CHECK(accept_one(small) >= 0);
    for (int fd : c)
        sys(__NR_close, fd);
    sys(__NR_close, small);
    return 0;
}

// SO_REUSEADDR lets a server bind again while its old connection sits in
// TIME-WAIT, never over a listener; without it the port is busy.
int reuse_over_time_wait_and_listener()
{
    CHECK(lo_up());
    int lfd = listener(5103, 4, true);
    CHECK(lfd >= 0);
    const int cfd = tcp_socket();
    CHECK(cfd >= 0);
    CHECK(connect_port(cfd, 5103) == 0);
    const long sfd = accept_one(lfd);
    CHECK(sfd >= 0);
    // The server closes first: its side of the connection enters TIME-WAIT.
    sys(__NR_close, sfd);
    char byte;
    long rargs[4] = {cfd, L(&byte), 1, 0};
    CHECK(socketcall(SYS_RECV, rargs) == 0);
    sys(__NR_close, cfd);
    sys(__NR_close, lfd);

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
            other = listener(5104, 4, true);
            CHECK(other >= 0);
        }
        const int fd = tcp_socket();
        CHECK(fd >= 0);
        if (r.reuse)
            set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
        const long got = bind_port(fd, r.listener_present ? 5104 : 5103);
        if (got != r.expect) {
            {
                print(r.what);
                print_num(": got", got);
            }
            return 1;
        }
        sys(__NR_close, fd);
        if (other >= 0)
            sys(__NR_close, other);
    }
    return 0;
}

// Connects that cannot be made.
int connect_failures()
{
    CHECK(lo_up());
    struct row {
        const char *what;
        u32 bind_addr; // 0: not bound
        u16 port;
        long expect;
    };
    const row rows[] = {
        {"nobody listens", 0, 5105, -ECONNREFUSED},
        {"bound to an address this host lacks", ip(192, 0, 2, 1), 5105, -EADDRNOTAVAIL},
    };
    for (const row &r : rows) {
        const int fd = tcp_socket();
        CHECK(fd >= 0);
        long got = r.bind_addr ? bind_port(fd, 0, r.bind_addr) : 0;
        if (got == 0)
            got = connect_port(fd, r.port);
        if (got != r.expect) {
            {
                print(r.what);
                print_num(": got", got);
            }
            return 1;
        }
        sys(__NR_close, fd);
    }
    return 0;
}

// Non-blocking connect: EINPROGRESS, EALREADY while the handshake runs,
// POLLOUT when done, and SO_ERROR with the outcome.
int nonblocking_connect()
{
    CHECK(lo_up());
    const int lfd = listener(5106, 4);
    CHECK(lfd >= 0);

    struct row {
        const char *what;
        u16 port;
        long so_err;
    };
    const row rows[] = {
        {"to a listener", 5106, 0},
        {"to a closed port", 5107, ECONNREFUSED},
    };
    for (const row &r : rows) {
        const int fd = tcp_socket(SOCK_NONBLOCK);
        CHECK(fd >= 0);
        long got = connect_port(fd, r.port);
        // Over lo the handshake may be done before connect returns.
        if (got != -EINPROGRESS && !(r.so_err == 0 && got == 0)) {
            {
                print(r.what);
                print_num(": got", got);
            }
            return 1;
        }
        // A second connect that reports the failure takes the pending
        // error with it: SO_ERROR then reads 0.
        long want_err = r.so_err;
        if (got == -EINPROGRESS) {
            long again = connect_port(fd, r.port);
            CHECK(again == -EALREADY || again == -EISCONN || again == 0 || again == -r.so_err);
            if (r.so_err && again == -r.so_err)
                want_err = 0;
        }
        CHECK(wait_for(fd, POLLOUT) != 0);
        if (so_error(fd) != want_err) {
            {
                print(r.what);
                print_num(": got", so_error(fd));
            }
            return 1;
        }
        sys(__NR_close, fd);
    }
    CHECK(accept_one(lfd) >= 0);
    sys(__NR_close, lfd);
    return 0;
}

} // namespace

CASES({"listen_backlog", listen_backlog},
      {"reuse_over_time_wait_and_listener", reuse_over_time_wait_and_listener},
      {"connect_failures", connect_failures},
      {"nonblocking_connect", nonblocking_connect})
