// Local (Unix-domain) sockets as programs see them: names and /proc/net/unix,
// connections and their refusals, the queue limits, data transfer on the
// three types, peer credentials, passed credentials and descriptors,
// poll readiness, the net.unix sysctl, the ioctls (the queue sizes, and
// the device commands that pass through to the devices) and bad input.
// The program runs alone as the first process, as root.
#include <initializer_list>

#include "runtime/ulib.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/futex.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/uio.h>
#include <uapi/tovix/un.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

long usock(int type) { return sc(SYS_SOCKET, AF_UNIX, type, 0); }

int pair(int type, int fds[2])
{
    fds[0] = fds[1] = -1;
    return (int)sc(SYS_SOCKETPAIR, AF_UNIX, type, 0, L(fds));
}

void close2(int fds[2])
{
    sys_close(fds[0]);
    sys_close(fds[1]);
}

// An address: a path, or with a leading '@' an abstract name of the rest.
struct uaddr {
    sockaddr_un sun;
    int len;
};

uaddr make_addr(const char *name)
{
    uaddr a;
    memset(&a, 0, sizeof(a));
    a.sun.sun_family = AF_UNIX;
    size_t n = strlen(name);
    memcpy(a.sun.sun_path, name, n);
    if (name[0] == '@')
        a.sun.sun_path[0] = 0;
    else
        n++; // the terminator counts for a path
    a.len = (int)(2 + n);
    return a;
}

long bind_to(long fd, const char *name)
{
    uaddr a = make_addr(name);
    return sc(SYS_BIND, fd, L(&a.sun), a.len);
}

long connect_to(long fd, const char *name)
{
    uaddr a = make_addr(name);
    return sc(SYS_CONNECT, fd, L(&a.sun), a.len);
}

long send_to(long fd, const char *name, const void *buf, size_t len, int flags = 0)
{
    uaddr a = make_addr(name);
    return sc(SYS_SENDTO, fd, L(buf), (long)len, flags, L(&a.sun), a.len);
}

long send_nb(long fd, const void *buf, size_t len) { return sc(SYS_SEND, fd, L(buf), (long)len, MSG_DONTWAIT); }
long recv_nb(long fd, void *buf, size_t len, int flags = 0)
{
    return sc(SYS_RECV, fd, L(buf), (long)len, MSG_DONTWAIT | flags);
}

long ioctl(long fd, unsigned long cmd, void *arg) { return sys(__NR_ioctl, fd, (long)cmd, L(arg)); }

int setopt(long fd, int opt, int v) { return (int)sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, opt, L(&v), sizeof(v)); }
int getopt(long fd, int opt)
{
    int v = -12345, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, opt, L(&v), L(&len));
    return r ? (int)r : v;
}

int set_nonblock(long fd) { return (int)sys(__NR_fcntl64, fd, F_SETFL, O_NONBLOCK); }

struct pollfd {
    int fd;
    short events;
    short revents;
};

short poll1(long fd, short events = POLLIN | POLLOUT)
{
    pollfd p = {(int)fd, events, 0};
    long r = sys(__NR_poll, L(&p), 1, 0);
    return r < 0 ? (short)-1 : p.revents;
}


int count_of(const char *hay, const char *needle)
{
    size_t n = strlen(needle);
    int count = 0;
    for (; *hay; hay++)
        if (!memcmp(hay, needle, n))
            count++;
    return count;
}

// The lowest free descriptor: the count of what is open, in effect.
long lowest_free()
{
    long fd = sys(__NR_dup, 0);
    if (fd >= 0)
        sys_close((int)fd);
    return fd;
}

void *unmapped()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    sys_munmap(p, 4096);
    return p;
}

int drop_to_user() { return (int)sys(__NR_setresuid, 1000, 1000, 1000); }

char big[4096 * 40];
char text[16384];

// ---- names

int names_in_proc()
{
    long s = usock(SOCK_STREAM), d = usock(SOCK_DGRAM), d2 = usock(SOCK_DGRAM);
    CHECK(s >= 0 && d >= 0 && d2 >= 0);
    sys_unlink("/tmp/s");
    CHECK(bind_to(s, "@abc") == 0);
    CHECK(bind_to(d, "/tmp/s") == 0);
    // One name per type and namespace: a datagram socket may take the
    // stream socket's abstract name, a second one may not.
    CHECK(bind_to(d2, "@abc") == 0);
    long s2 = usock(SOCK_STREAM);
    CHECK(bind_to(s2, "@abc") == -EADDRINUSE);
    CHECK(bind_to(s, "@other") == -EINVAL); // already bound
    CHECK(proc_ready());
    CHECK(read_file("/proc/net/unix", text, sizeof(text)) > 0);
    CHECK(!memcmp(text, "Num       RefCount Protocol Flags    Type St Inode Path\n", 56));
    // Each socket once: the walk resumes where a read stopped.
    CHECK(count_of(text, " @abc\n") == 2);
    CHECK(count_of(text, " /tmp/s\n") == 1);
    // A stream socket that is not connected: type 0001, state 01.
    CHECK(contains(text, "00000000 0001 01 "));
    // A listener shows the accept flag.
    CHECK(sc(SYS_LISTEN, s, 5) == 0);
    CHECK(read_file("/proc/net/unix", text, sizeof(text)) > 0);
    CHECK(contains(text, "00010000 0001 01 "));
    // The path stays after the socket goes; binding over it is refused.
    sys_close(d);
    long d3 = usock(SOCK_DGRAM);
    CHECK(bind_to(d3, "/tmp/s") == -EADDRINUSE);
    CHECK(sys_unlink("/tmp/s") == 0);
    CHECK(bind_to(d3, "/tmp/s") == 0);
    sys_unlink("/tmp/s");
    for (long fd : {s, s2, d2, d3})
        sys_close((int)fd);
    return 0;
}

int generated_names()
{
    sockaddr_un names[2];
    for (int i = 0; i < 2; i++) {
        long fd = usock(SOCK_DGRAM);
        sockaddr_un a = {AF_UNIX, {}};
        CHECK(sc(SYS_BIND, fd, L(&a), 2) == 0);
        int len = sizeof(names[i]);
        CHECK(sc(SYS_GETSOCKNAME, fd, L(&names[i]), L(&len)) == 0);
        CHECK(len == 8);
        CHECK(names[i].sun_path[0] == 0);
        for (int k = 1; k < 6; k++) {
            char c = names[i].sun_path[k];
            CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
        }
        sys_close((int)fd);
    }
    CHECK(memcmp(names[0].sun_path, names[1].sun_path, 6) != 0);
    // Unbound: the family alone.
    long fd = usock(SOCK_STREAM);
    sockaddr_un a;
    int len = sizeof(a);
    CHECK(sc(SYS_GETSOCKNAME, fd, L(&a), L(&len)) == 0 && len == 2 && a.sun_family == AF_UNIX);
    CHECK(sc(SYS_GETPEERNAME, fd, L(&a), L(&len)) == -ENOTCONN);
    sys_close((int)fd);
    return 0;
}

// ---- connections

int connection_refusals()
{
    long d = usock(SOCK_DGRAM), s = usock(SOCK_STREAM);
    sys_unlink("/tmp/dg");
    CHECK(bind_to(d, "/tmp/dg") == 0);
    CHECK(connect_to(s, "/tmp/dg") == -EPROTOTYPE);
    long f = sys_open("/tmp/plain", O_CREAT | O_RDWR, 0600);
    CHECK(f >= 0);
    sys_close((int)f);
    CHECK(connect_to(s, "/tmp/plain") == -ECONNREFUSED);
    CHECK(connect_to(s, "@nobody-here") == -ECONNREFUSED);
    CHECK(connect_to(s, "/tmp/missing") == -ENOENT);
    // A bound stream socket that does not listen refuses.
    long l = usock(SOCK_STREAM);
    CHECK(bind_to(l, "@notlistening") == 0);
    CHECK(connect_to(s, "@notlistening") == -ECONNREFUSED);
    // listen needs a name and a connection type.
    long u = usock(SOCK_STREAM);
    CHECK(sc(SYS_LISTEN, u, 1) == -EINVAL);
    CHECK(sc(SYS_LISTEN, d, 1) == -EOPNOTSUPP);
    CHECK(sc(SYS_ACCEPT, d, 0, 0) == -EOPNOTSUPP);
    CHECK(sc(SYS_ACCEPT, l, 0, 0) == -EINVAL);
    sys_unlink("/tmp/dg");
    sys_unlink("/tmp/plain");
    for (long fd : {d, s, l, u})
        sys_close((int)fd);
    return 0;
}

// listen(1) admits two connections before any accept; the third waits,
// or with a non-blocking socket gets EAGAIN.
int backlog_and_accept()
{
    for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
        long l = usock(type);
        CHECK(bind_to(l, "@backlog") == 0);
        CHECK(sc(SYS_LISTEN, l, 1) == 0);
        long c[3];
        for (int i = 0; i < 3; i++) {
            c[i] = usock(type);
            CHECK(set_nonblock(c[i]) == 0);
        }
        CHECK(connect_to(c[0], "@backlog") == 0);
        CHECK(connect_to(c[1], "@backlog") == 0);
        CHECK(connect_to(c[2], "@backlog") == -EAGAIN);
        CHECK(poll1(l, POLLIN) == POLLIN);
        sockaddr_un a;
        int len = sizeof(a);
        long n = sc(SYS_ACCEPT, l, L(&a), L(&len));
        CHECK(n >= 0);
        // The peer is unbound; the accepted socket carries the listener's
        // name.
        CHECK(len == 2);
        len = sizeof(a);
        CHECK(sc(SYS_GETSOCKNAME, n, L(&a), L(&len)) == 0 && len == 2 + 8);
        CHECK(a.sun_path[0] == 0 && !memcmp(a.sun_path + 1, "backlog", 7));
        CHECK(send_nb(c[0], "ping", 4) == 4);
        char buf[8];
        CHECK(recv_nb(n, buf, sizeof(buf)) == 4 && !memcmp(buf, "ping", 4));
        // Room again for one.
        CHECK(connect_to(c[2], "@backlog") == 0);
        // Full again: a connected socket is refused only once there is
        // room.
        CHECK(connect_to(c[2], "@backlog") == -EAGAIN);
        long n2 = sc(SYS_ACCEPT, l, 0, 0);
        CHECK(n2 >= 0);
        CHECK(connect_to(c[2], "@backlog") == -EISCONN);
        sys_close((int)n2);
        for (long fd : {l, c[0], c[1], c[2], n})
            sys_close((int)fd);
    }
    return 0;
}

// A listener closed with connections queued resets each of them.
int listener_close_resets()
{
    long l = usock(SOCK_STREAM), c = usock(SOCK_STREAM);
    CHECK(bind_to(l, "@resets") == 0);
    CHECK(sc(SYS_LISTEN, l, 4) == 0);
    CHECK(connect_to(c, "@resets") == 0);
    CHECK(send_nb(c, "lost", 4) == 4);
    sys_close((int)l);
    CHECK((poll1(c) & (POLLHUP | POLLIN)) == (POLLHUP | POLLIN));
    char buf[8];
    CHECK(recv_nb(c, buf, sizeof(buf)) == -ECONNRESET);
    CHECK(recv_nb(c, buf, sizeof(buf)) == 0);
    sys_close((int)c);
    return 0;
}

int datagram_connect_and_disconnect()
{
    long a = usock(SOCK_DGRAM), b = usock(SOCK_DGRAM), c = usock(SOCK_DGRAM);
    CHECK(bind_to(a, "@dga") == 0 && bind_to(b, "@dgb") == 0 && bind_to(c, "@dgc") == 0);
    CHECK(sc(SYS_SEND, a, L("x"), 1, 0) == -ENOTCONN);
    CHECK(connect_to(a, "@dgb") == 0);
    CHECK(connect_to(b, "@dga") == 0);
    CHECK(send_nb(a, "one", 3) == 3);
    CHECK(send_nb(b, "back", 4) == 4);
    // b is connected to a: c may not send to it.
    CHECK(send_to(c, "@dgb", "no", 2, MSG_DONTWAIT) == -EPERM);
    CHECK(connect_to(c, "@dgb") == -EPERM);
    // Datagram sockets stay unconnected in /proc: state 01.
    sockaddr_un peer;
    int len = sizeof(peer);
    CHECK(sc(SYS_GETPEERNAME, a, L(&peer), L(&len)) == 0 && len == 6 && !memcmp(peer.sun_path + 1, "dgb", 3));
    // a moves to c: its unread datagram from b goes, and b, connected
    // back, learns of it.
    CHECK(connect_to(a, "@dgc") == 0);
    char buf[8];
    CHECK(recv_nb(a, buf, sizeof(buf)) == -EAGAIN);
    CHECK(getopt(b, SO_ERROR) == ECONNRESET);
    // Family 0 disconnects.
    sockaddr_un un = {AF_UNSPEC, {}};
    CHECK(sc(SYS_CONNECT, a, L(&un), 2) == 0);
    CHECK(sc(SYS_SEND, a, L("x"), 1, 0) == -ENOTCONN);
    // A socket may connect to itself.
    CHECK(connect_to(c, "@dgc") == 0);
    CHECK(send_nb(c, "me", 2) == 2);
    CHECK(recv_nb(c, buf, sizeof(buf)) == 2);
    for (long fd : {a, b, c})
        sys_close((int)fd);
    return 0;
}

int queue_ioctls()
{
    int v = -1;
    long l = usock(SOCK_STREAM);
    CHECK(bind_to(l, "@inq") == 0 && sc(SYS_LISTEN, l, 1) == 0);
    CHECK(ioctl(l, SIOCINQ, &v) == -EINVAL);
    sys_close((int)l);

    int d[2], s[2];
    CHECK(pair(SOCK_DGRAM, d) == 0 && pair(SOCK_STREAM, s) == 0);
    CHECK(ioctl(d[1], SIOCINQ, &v) == 0 && v == 0);
    CHECK(send_nb(d[0], big, 10) == 10 && send_nb(d[0], big, 20) == 20);
    CHECK(ioctl(d[1], SIOCINQ, &v) == 0 && v == 10);
    // The sender's queue: the charged memory of its packets in flight.
    CHECK(ioctl(d[0], SIOCOUTQ, &v) == 0 && v > 30);
    CHECK(recv_nb(d[1], big, 100) == 10 && recv_nb(d[1], big, 100) == 20);
    CHECK(ioctl(d[0], SIOCOUTQ, &v) == 0 && v == 0);

    CHECK(send_nb(s[0], big, 30) == 30);
    CHECK(recv_nb(s[1], big, 10) == 10);
    CHECK(ioctl(s[1], SIOCINQ, &v) == 0 && v == 20);
    CHECK(ioctl(s[1], SIOCINQ, unmapped()) == -EFAULT);
    close2(d);
    close2(s);
    return 0;
}

// ---- data

int datagram_size_limit()
{
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    CHECK(setopt(d[0], SO_SNDBUF, 20000) == 0);
    int sndbuf = getopt(d[0], SO_SNDBUF);
    CHECK(sndbuf == 40000);
    CHECK(send_nb(d[0], big, (size_t)sndbuf - 31) == -EMSGSIZE);
    CHECK(send_nb(d[0], big, (size_t)sndbuf - 32) == sndbuf - 32);
    CHECK(recv_nb(d[1], big, sizeof(big)) == sndbuf - 32);
    // MSG_TRUNC: the datagram's length, and the flag on a short read.
    CHECK(send_nb(d[0], "0123456789", 10) == 10);
    char buf[4];
    CHECK(recv_nb(d[1], buf, 4, MSG_TRUNC) == 10);
    close2(d);
    return 0;
}

int blocked_writer(long fd)
{
    return send_to(fd, "@qfull", "w", 1) == 1 ? 0 : 1;
}

// The default limit of 10 admits 11 datagrams to an unconnected receiver;
// the 12th waits, or gets EAGAIN, until a datagram is read.
int datagram_queue_limit()
{
    long r = usock(SOCK_DGRAM), w = usock(SOCK_DGRAM);
    CHECK(bind_to(r, "@qfull") == 0);
    for (int i = 0; i < 11; i++)
        CHECK(send_to(w, "@qfull", "d", 1, MSG_DONTWAIT) == 1);
    CHECK(send_to(w, "@qfull", "d", 1, MSG_DONTWAIT) == -EAGAIN);
    CHECK((poll1(r) & POLLIN) == POLLIN);
    long pid = spawn(blocked_writer, w);
    CHECK(pid > 0);
    char buf[4];
    CHECK(recv_nb(r, buf, sizeof(buf)) == 1);
    CHECK(exited_with(reap(pid), 0));
    int n = 0;
    while (recv_nb(r, buf, sizeof(buf)) == 1)
        n++;
    CHECK(n == 11);
    // A receiver connected back to the sender is never full.
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    for (int i = 0; i < 30; i++)
        CHECK(send_nb(d[0], "x", 1) == 1);
    close2(d);
    sys_close((int)r);
    sys_close((int)w);
    return 0;
}

int stream_bulk_and_peek()
{
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    CHECK(setopt(s[0], SO_SNDBUF, 200000) == 0);
    static char out[100000], in[100000];
    for (int i = 0; i < 100000; i++)
        out[i] = (char)(i * 7 + i / 251);
    CHECK(sc(SYS_SEND, s[0], L(out), sizeof(out), 0) == 100000);
    int v = 0;
    CHECK(ioctl(s[1], SIOCINQ, &v) == 0 && v == 100000);
    CHECK(sc(SYS_RECV, s[1], L(in), sizeof(in), MSG_WAITALL) == 100000);
    CHECK(!memcmp(in, out, sizeof(in)));

    // Peek offsets: past 5 bytes of one 8-byte packet are its last 3.
    CHECK(setopt(s[1], SO_PEEK_OFF, 5) == 0);
    CHECK(send_nb(s[0], "abcdefgh", 8) == 8);
    char buf[16];
    CHECK(recv_nb(s[1], buf, sizeof(buf), MSG_PEEK) == 3 && !memcmp(buf, "fgh", 3));
    CHECK(getopt(s[1], SO_PEEK_OFF) == 8);
    CHECK(recv_nb(s[1], buf, sizeof(buf), MSG_PEEK) == -EAGAIN);
    CHECK(recv_nb(s[1], buf, 2) == 2 && !memcmp(buf, "ab", 2));
    CHECK(getopt(s[1], SO_PEEK_OFF) == 6);
    CHECK(recv_nb(s[1], buf, sizeof(buf)) == 6);
    CHECK(getopt(s[1], SO_PEEK_OFF) == 0);
    close2(s);

    // Datagrams: a peek offset skips whole datagrams.
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    CHECK(send_nb(d[0], "one", 3) == 3 && send_nb(d[0], "three", 5) == 5);
    CHECK(setopt(d[1], SO_PEEK_OFF, 3) == 0);
    CHECK(recv_nb(d[1], buf, sizeof(buf), MSG_PEEK) == 5 && !memcmp(buf, "three", 5));
    CHECK(recv_nb(d[1], buf, sizeof(buf)) == 3 && !memcmp(buf, "one", 3));
    close2(d);
    return 0;
}

int send_sigpipe(long fd)
{
    sc(SYS_SEND, fd, L("x"), 1, 0);
    return 3; // not reached when SIGPIPE kills
}

int broken_pipes()
{
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    sys_close(s[1]);
    CHECK(sc(SYS_SEND, s[0], L("x"), 1, MSG_NOSIGNAL) == -EPIPE);
    CHECK(killed_by(reap(spawn(send_sigpipe, s[0])), SIGPIPE));
    CHECK((poll1(s[0]) & POLLHUP) == POLLHUP);
    char buf[4];
    CHECK(recv_nb(s[0], buf, 4) == 0);
    sys_close(s[0]);

    // A shut-down seqpacket peer reads end of file.
    CHECK(pair(SOCK_SEQPACKET, s) == 0);
    CHECK(sc(SYS_SHUTDOWN, s[1], SHUT_WR) == 0);
    CHECK(recv_nb(s[0], buf, 4) == 0);
    CHECK(sc(SYS_SHUTDOWN, s[1], 3) == -EINVAL);
    close2(s);

    // A datagram to a receiver shut for reading: EPIPE, no signal.
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    CHECK(sc(SYS_SHUTDOWN, d[1], SHUT_RD) == 0);
    CHECK(send_nb(d[0], "x", 1) == -EPIPE);
    close2(d);
    return 0;
}

// Seqpacket keeps records; stream merges them.
int record_boundaries()
{
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM, SOCK_DGRAM}) {
        int s[2];
        CHECK(pair(type, s) == 0);
        CHECK(send_nb(s[0], "abc", 3) == 3 && send_nb(s[0], "de", 2) == 2);
        char buf[8];
        CHECK(recv_nb(s[1], buf, sizeof(buf)) == (type == SOCK_STREAM ? 5 : 3));
        close2(s);
    }
    // Seqpacket: sending needs a connection; an address is ignored.
    long q = usock(SOCK_SEQPACKET);
    CHECK(sc(SYS_SEND, q, L("x"), 1, 0) == -ENOTCONN);
    sys_close((int)q);
    return 0;
}

// ---- credentials

int peer_credentials()
{
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    ucred c = {};
    int len = sizeof(c);
    CHECK(sc(SYS_GETSOCKOPT, s[0], SOL_SOCKET, SO_PEERCRED, L(&c), L(&len)) == 0);
    CHECK((long)c.pid == sys_getpid() && c.uid == 0 && c.gid == 0);
    close2(s);

    // A connecting socket sees the listener's credentials from listen().
    long l = usock(SOCK_STREAM);
    CHECK(bind_to(l, "@creds") == 0 && sc(SYS_LISTEN, l, 1) == 0);
    long pid = sys_fork();
    if (pid == 0) {
        long fd = usock(SOCK_STREAM);
        if (connect_to(fd, "@creds"))
            sys_exit(2);
        ucred p = {};
        int plen = sizeof(p);
        if (sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_PEERCRED, L(&p), L(&plen)))
            sys_exit(3);
        sys_exit((long)p.pid == sys_getppid() ? 0 : 4);
    }
    CHECK(exited_with(reap(pid), 0));
    sys_close((int)l);
    return 0;
}

long send_creds(long fd, ucred c)
{
    union {
        cmsghdr h;
        char buf[CMSG_SPACE(sizeof(ucred))];
    } ctl;
    memset(&ctl, 0, sizeof(ctl));
    ctl.h.cmsg_len = CMSG_LEN(sizeof(ucred));
    ctl.h.cmsg_level = SOL_SOCKET;
    ctl.h.cmsg_type = SCM_CREDENTIALS;
    memcpy(CMSG_DATA(&ctl.h), &c, sizeof(c));
    iovec iov = {(void *)"c", 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &ctl;
    msg.msg_controllen = sizeof(ctl);
    return sc(SYS_SENDMSG, fd, L(&msg), MSG_DONTWAIT);
}

// The credentials a receiver with SO_PASSCRED gets; pid -1 when none.
ucred recv_creds(long fd)
{
    union {
        cmsghdr h;
        char buf[64];
    } ctl;
    char b[4];
    iovec iov = {b, sizeof(b)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = &ctl;
    msg.msg_controllen = sizeof(ctl);
    ucred c = {(unsigned)-1, 0, 0};
    if (sc(SYS_RECVMSG, fd, L(&msg), MSG_DONTWAIT) < 0)
        return c;
    if (msg.msg_controllen >= CMSG_LEN(sizeof(ucred)) && ctl.h.cmsg_level == SOL_SOCKET &&
        ctl.h.cmsg_type == SCM_CREDENTIALS)
        memcpy(&c, CMSG_DATA(&ctl.h), sizeof(c));
    return c;
}

int unprivileged_claim(long fd)
{
    if (drop_to_user())
        return 2;
    ucred other = {1, 1000, 0};
    if (send_creds(fd, other) != -EPERM)
        return 3;
    ucred own = {(unsigned)sys_getpid(), 1000, 0};
    return send_creds(fd, own) == 1 ? 0 : 4;
}

int passed_credentials()
{
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    CHECK(setopt(d[1], SO_PASSCRED, 1) == 0);
    // Without a claim the sender's own credentials arrive.
    CHECK(send_nb(d[0], "x", 1) == 1);
    ucred c = recv_creds(d[1]);
    CHECK((long)c.pid == sys_getpid() && c.uid == 0 && c.gid == 0);
    // Its own pid may be claimed; another's only with CAP_SYS_ADMIN.
    ucred own = {(unsigned)sys_getpid(), 0, 0};
    CHECK(send_creds(d[0], own) == 1);
    c = recv_creds(d[1]);
    CHECK((long)c.pid == sys_getpid());
    CHECK(exited_with(reap(spawn(unprivileged_claim, d[0])), 0));
    c = recv_creds(d[1]);
    CHECK(c.uid == 1000 && c.gid == 0);
    close2(d);

    // A stream reader with SO_PASSCRED never merges two writers' data.
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    CHECK(setopt(s[1], SO_PASSCRED, 1) == 0);
    CHECK(send_nb(s[0], "ab", 2) == 2);
    long pid = sys_fork();
    if (pid == 0)
        sys_exit(send_nb(s[0], "cd", 2) == 2 ? 0 : 1);
    CHECK(exited_with(reap(pid), 0));
    char buf[8];
    CHECK(recv_nb(s[1], buf, sizeof(buf)) == 2);
    CHECK(recv_nb(s[1], buf, sizeof(buf)) == 2 && !memcmp(buf, "cd", 2));
    close2(s);
    return 0;
}

// ---- passed descriptors

long send_fds(long fd, const int *fds, int n)
{
    static char ctlbuf[CMSG_SPACE(sizeof(int) * 260)];
    memset(ctlbuf, 0, sizeof(ctlbuf));
    auto *h = reinterpret_cast<cmsghdr *>(ctlbuf);
    h->cmsg_len = CMSG_LEN(sizeof(int) * (unsigned)n);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    memcpy(CMSG_DATA(h), fds, sizeof(int) * (unsigned)n);
    iovec iov = {(void *)"f", 1};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = ctlbuf;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * (unsigned)n);
    return sc(SYS_SENDMSG, fd, L(&msg), MSG_DONTWAIT);
}

// Receives with room for `room` descriptors (none: no control buffer);
// the descriptors land in out, their count is returned, flags in *flags.
int recv_fds(long fd, int room, int *out, int *flags, int rflags = 0, bool wait = false)
{
    union {
        cmsghdr h;
        char buf[CMSG_SPACE(sizeof(int) * 8)];
    } ctl;
    char b[4];
    iovec iov = {b, sizeof(b)};
    msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (room) {
        msg.msg_control = &ctl;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * (unsigned)room);
    }
    long r = sc(SYS_RECVMSG, fd, L(&msg), (wait ? 0 : MSG_DONTWAIT) | rflags);
    if (r < 0)
        return (int)r;
    *flags = msg.msg_flags;
    if (!room || msg.msg_controllen < sizeof(cmsghdr) || ctl.h.cmsg_type != SCM_RIGHTS)
        return 0;
    int n = (int)((ctl.h.cmsg_len - CMSG_LEN(0)) / sizeof(int));
    memcpy(out, CMSG_DATA(&ctl.h), sizeof(int) * (unsigned)n);
    return n;
}

int passed_descriptors()
{
    int d[2];
    CHECK(pair(SOCK_DGRAM, d) == 0);
    long before = lowest_free();
    static int many[254];
    for (int &f : many)
        f = 0;
    CHECK(send_fds(d[0], many, 254) == -EINVAL);
    CHECK(send_fds(d[0], many, 253) == 1);
    int flags = 0, got[8];
    CHECK(recv_fds(d[1], 0, got, &flags) == 0);
    // No control buffer: truncated, and every descriptor closed.
    CHECK(flags & MSG_CTRUNC);
    CHECK(lowest_free() == before);

    // Room for two of three: the third is closed.
    long f = sys_open("/dev/null", O_RDONLY);
    int three[3] = {(int)f, (int)f, (int)f};
    CHECK(send_fds(d[0], three, 3) == 1);
    sys_close((int)f);
    CHECK(recv_fds(d[1], 2, got, &flags) == 2);
    CHECK(flags & MSG_CTRUNC);
    CHECK(sys(__NR_fcntl64, got[0], F_GETFD) == 0);
    sys_close(got[0]);
    sys_close(got[1]);
    CHECK(lowest_free() == before);

    // MSG_CMSG_CLOEXEC marks the new descriptors.
    int one = 0;
    CHECK(send_fds(d[0], &one, 1) == 1);
    CHECK(recv_fds(d[1], 1, got, &flags, MSG_CMSG_CLOEXEC) == 1 && !(flags & MSG_CTRUNC));
    CHECK(sys(__NR_fcntl64, got[0], F_GETFD) == FD_CLOEXEC);
    sys_close(got[0]);

    // A passed socket works at the other end; a peek duplicates.
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    CHECK(send_fds(d[0], &s[0], 1) == 1);
    sys_close(s[0]);
    CHECK(recv_fds(d[1], 1, got, &flags, MSG_PEEK) == 1);
    int again[1];
    CHECK(recv_fds(d[1], 1, again, &flags) == 1 && again[0] != got[0]);
    CHECK(send_nb(again[0], "via", 3) == 3);
    char buf[4];
    CHECK(recv_nb(s[1], buf, 4) == 3);
    sys_close(got[0]);
    sys_close(again[0]);
    sys_close(s[1]);
    CHECK(lowest_free() == before);

    // SCM_RIGHTS belongs to this family; a bad descriptor fails the send.
    int bad = 999;
    CHECK(send_fds(d[0], &bad, 1) == -EBADF);
    close2(d);
    return 0;
}

// ---- the collector of passed sockets

// Local sockets in existence, as /proc/net/unix lists them.
int sockets_listed()
{
    if (read_file("/proc/net/unix", text, sizeof(text)) <= 0)
        return -1;
    return count_of(text, "\n") - 1;
}

// The shape the collector must get right: a fresh pair r's r[0] goes over
// `via`, then r[0] and g[1] together over g[0] (into g[1]'s own queue),
// and all four descriptors close.  g[0]'s release collects: g[1] is held
// only by its own queue, r[0] by that packet and by via's peer's queue.
// 0, or the step that failed.
int pass_beside_garbage(int via)
{
    int r[2], g[2];
    if (pair(SOCK_DGRAM, r) || pair(SOCK_DGRAM, g))
        return 1;
    if (send_fds(via, &r[0], 1) != 1)
        return 2;
    int both[2] = {g[1], r[0]};
    if (send_fds(g[0], both, 2) != 1)
        return 3;
    for (int fd : {r[0], r[1], g[1], g[0]})
        sys_close(fd);
    return 0;
}

// Closes the pair x and releases one more socket, which collects anything
// left over: true when the sockets listed are back to `before`.
bool all_collected(int x[2], int before)
{
    close2(x);
    sys_close((int)usock(SOCK_DGRAM));
    return sockets_listed() == before;
}

// The collection frees the cycle; the socket passed beside it keeps
// exactly the reference x's queue holds, and receiving it gives it back
// whole.
int reachable_socket_held_by_garbage(long)
{
    if (drop_to_user())
        return 2;
    int before = sockets_listed();
    int x[2];
    if (pair(SOCK_DGRAM, x) || pass_beside_garbage(x[0]))
        return 3;
    int flags = 0, got = -1;
    if (recv_fds(x[1], 1, &got, &flags) != 1)
        return 4;
    if (getopt(got, SO_TYPE) != SOCK_DGRAM)
        return 5;
    sys_close(got);
    return all_collected(x, before) ? 0 : 6;
}

// Runs fn as an unprivileged user in a child of its own.
int unprivileged(int (*fn)(long))
{
    CHECK(proc_ready());
    CHECK(exited_with(reap(spawn(fn)), 0));
    return 0;
}

int collector_restores_a_reachable_socket() { return unprivileged(reachable_socket_held_by_garbage); }

// The receiving thread of the race below: peeks at each packet of x[1]
// (a copy of the passed socket) and then takes it, until an empty packet
// says the rounds are over.
struct race {
    int x[2];
    int rounds;
    volatile int taken;
    volatile int failed;
    volatile u32 tid;
};
char race_stack[16384] __attribute__((aligned(16)));

int race_receiver(void *arg)
{
    auto *r = static_cast<race *>(arg);
    for (;;) {
        int flags = 0, peeked = -1, got = -1;
        int n = recv_fds(r->x[1], 1, &peeked, &flags, MSG_PEEK, true);
        if (n < 0) {
            r->failed = 1;
            return 1;
        }
        if (n == 1)
            sys_close(peeked);
        n = recv_fds(r->x[1], 1, &got, &flags, 0, true);
        if (n == 0)
            return 0; // the end marker
        if (n != 1 || getopt(got, SO_TYPE) != SOCK_DGRAM) {
            r->failed = 2;
            return 1;
        }
        sys_close(got);
        r->taken = r->taken + 1;
    }
}

// The same shape, round after round, while another thread of the process
// peeks at and receives the passed sockets: the collections the closes
// start see packets leave x's queue, and peeks wait for them.  Every
// socket arrives whole, and nothing is left behind.
int racing_receiver(long)
{
    if (drop_to_user())
        return 2;
    static race r;
    r.rounds = 300;
    r.taken = 0;
    r.failed = 0;
    int before = sockets_listed();
    if (pair(SOCK_DGRAM, r.x))
        return 3;
    r.tid = 0xffffffffu;
    long t = spawn_thread(race_receiver, &r, race_stack, sizeof(race_stack),
                          CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID, &r.tid);
    if (t <= 0)
        return 4;
    for (int i = 0; i < r.rounds; i++)
        if (pass_beside_garbage(r.x[0]))
            return 5;
    if (send_nb(r.x[0], "", 0) != 0)
        return 6;
    // The thread's word is cleared (and woken) when it exits.
    timespec one = {1, 0};
    for (int i = 0; i < 60 && r.tid != 0; i++) {
        u32 v = r.tid;
        if (v)
            sys(__NR_futex, L(&r.tid), FUTEX_WAIT, (long)v, L(&one));
    }
    if (r.tid != 0 || r.failed || r.taken != r.rounds)
        return 7;
    return all_collected(r.x, before) ? 0 : 8;
}

int collector_races_peek_and_receive() { return unprivileged(racing_receiver); }

// ---- poll, sysctl, ioctls, bad input

int poll_readiness()
{
    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    CHECK(poll1(s[0]) == POLLOUT);
    CHECK(send_nb(s[1], "x", 1) == 1);
    CHECK(poll1(s[0]) == (POLLIN | POLLOUT));
    CHECK(sc(SYS_SHUTDOWN, s[1], SHUT_WR) == 0);
    CHECK((poll1(s[0], POLLIN | POLLOUT | POLLRDHUP) & (POLLIN | POLLRDHUP)) == (POLLIN | POLLRDHUP));
    close2(s);

    // A stream socket never connected hangs up.
    long u = usock(SOCK_STREAM);
    CHECK((poll1(u) & POLLHUP) == POLLHUP);
    sys_close((int)u);

    // A datagram socket whose peer is not connected back is not writable
    // while that peer's queue is full, and is again once the peer reads.
    long r = usock(SOCK_DGRAM), w = usock(SOCK_DGRAM), x = usock(SOCK_DGRAM);
    CHECK(bind_to(r, "@pollr") == 0 && bind_to(x, "@pollx") == 0);
    CHECK(connect_to(w, "@pollr") == 0);
    CHECK(poll1(w, POLLOUT) == POLLOUT);
    for (int i = 0; i < 11; i++)
        CHECK(send_to(x, "@pollr", "d", 1, MSG_DONTWAIT) == 1);
    CHECK(send_nb(w, "d", 1) == -EAGAIN);
    CHECK(poll1(w, POLLOUT) == 0);
    char buf[4];
    CHECK(recv_nb(r, buf, 4) == 1);
    CHECK(poll1(w, POLLOUT) == POLLOUT);
    // Connected elsewhere, the peer refuses us outright.
    CHECK(connect_to(r, "@pollx") == 0);
    CHECK(send_nb(w, "d", 1) == -EPERM);
    for (long fd : {r, w, x})
        sys_close((int)fd);
    return 0;
}

int max_dgram_qlen_sysctl()
{
    CHECK(proc_ready());
    CHECK(read_number_file("/proc/sys/net/unix/max_dgram_qlen") == 10);
    CHECK(write_number_file("/proc/sys/net/unix/max_dgram_qlen", 3) > 0);
    long r = usock(SOCK_DGRAM), w = usock(SOCK_DGRAM);
    CHECK(write_number_file("/proc/sys/net/unix/max_dgram_qlen", 10) > 0);
    CHECK(bind_to(r, "@qlen") == 0);
    int n = 0;
    while (n < 20 && send_to(w, "@qlen", "d", 1, MSG_DONTWAIT) == 1)
        n++;
    // The limit the receiver was made with: 3, so 4 queue.
    CHECK(n == 4);
    sys_close((int)r);
    sys_close((int)w);
    return 0;
}

// The device commands pass through a local socket to the devices.
int device_ioctls_through_a_local_socket()
{
    long fd = usock(SOCK_DGRAM);
    CHECK(fd >= 0);
    ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 2);
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0);
    short was = ifr.ifr_flags;
    CHECK(was & IFF_LOOPBACK);
    ifr.ifr_flags = (short)(was | IFF_UP);
    CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    memset(&ifr, 0, sizeof(ifr));
    memcpy(ifr.ifr_name, "lo", 2);
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_UP));
    ifr.ifr_flags = was;
    CHECK(ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    memcpy(ifr.ifr_name, "nosuch0", 8);
    CHECK(ioctl(fd, SIOCGIFFLAGS, &ifr) == -ENODEV);
    sys_close((int)fd);
    return 0;
}

int bad_input()
{
    CHECK(sc(SYS_SOCKET, AF_UNIX, SOCK_STREAM, 2) == -EPROTONOSUPPORT);
    CHECK(sc(SYS_SOCKET, AF_UNIX, 4 /* SOCK_RDM */, 0) == -ESOCKTNOSUPPORT);
    long raw = sc(SYS_SOCKET, AF_UNIX, SOCK_RAW, 0);
    CHECK(raw >= 0);
    CHECK(getopt(raw, SO_TYPE) == SOCK_DGRAM);
    sys_close((int)raw);

    long fd = usock(SOCK_DGRAM);
    CHECK(sc(SYS_BIND, fd, L(unmapped()), 12) == -EFAULT);
    sockaddr_un a;
    memset(&a, 0, sizeof(a));
    a.sun_family = AF_INET;
    CHECK(sc(SYS_BIND, fd, L(&a), 12) == -EINVAL);
    a.sun_family = AF_UNIX;
    CHECK(sc(SYS_BIND, fd, L(&a), 1) == -EINVAL);
    CHECK(sc(SYS_BIND, fd, L(&a), 111) == -EINVAL);
    CHECK(sc(SYS_SENDTO, fd, L("x"), 1, 0, L(unmapped()), 12) == -EFAULT);
    CHECK(sc(SYS_SENDTO, fd, L(unmapped()), 1, 0, 0, 0) == -ENOTCONN);
    // A path that fills sun_path with no terminator is taken whole.
    memcpy(a.sun_path, "/tmp/", 5);
    memset(a.sun_path + 5, 'p', sizeof(a.sun_path) - 5);
    CHECK(sc(SYS_BIND, fd, L(&a), sizeof(a)) == 0);
    sockaddr_storage st;
    int len = sizeof(st);
    CHECK(sc(SYS_GETSOCKNAME, fd, L(&st), L(&len)) == 0 && len == 111);
    char path[110];
    memcpy(path, a.sun_path, 108);
    path[108] = 0;
    CHECK(sys_unlink(path) == 0);

    int s[2];
    CHECK(pair(SOCK_STREAM, s) == 0);
    CHECK(send_nb(s[0], "x", 1) == 1);
    CHECK(recv_nb(s[1], unmapped(), 1) == -EFAULT);
    CHECK(send_nb(s[0], unmapped(), 1) == -EFAULT);
    CHECK(sc(SYS_SEND, s[0], L("x"), 1, MSG_OOB) == -EOPNOTSUPP);
    CHECK(send_to(s[0], "@any", "x", 1) == -EISCONN);
    CHECK(recv_nb(s[1], path, 1) == 1);
    close2(s);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"names_in_proc", names_in_proc}, {"generated_names", generated_names},
      {"connection_refusals", connection_refusals}, {"backlog_and_accept", backlog_and_accept},
      {"listener_close_resets", listener_close_resets},
      {"datagram_connect_and_disconnect", datagram_connect_and_disconnect}, {"queue_ioctls", queue_ioctls},
      {"datagram_size_limit", datagram_size_limit}, {"datagram_queue_limit", datagram_queue_limit},
      {"stream_bulk_and_peek", stream_bulk_and_peek}, {"broken_pipes", broken_pipes},
      {"record_boundaries", record_boundaries}, {"peer_credentials", peer_credentials},
      {"passed_credentials", passed_credentials}, {"passed_descriptors", passed_descriptors},
      {"collector_restores_a_reachable_socket", collector_restores_a_reachable_socket},
      {"collector_races_peek_and_receive", collector_races_peek_and_receive},
      {"poll_readiness", poll_readiness}, {"max_dgram_qlen_sysctl", max_dgram_qlen_sysctl},
      {"device_ioctls_through_a_local_socket", device_ioctls_through_a_local_socket}, {"bad_input", bad_input})
