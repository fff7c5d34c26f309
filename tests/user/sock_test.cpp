// The socket system calls through socketcall, recvmmsg and sendmmsg, on
// the test family of the test image (family 27, datagram sockets; see
// tests/kernel/net/test_family.h): argument and descriptor checks, the
// families nothing builds, creation flags, accept4, vectors and names,
// multi-message calls, the SOL_SOCKET option table with the buffer-size
// mend, control messages, socket files in /proc and bad user addresses.
#include <initializer_list>

#include "runtime/ulib.h"

#include "../kernel/net/test_family.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/time.h>
#include <uapi/tovix/uio.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

long sock_new(int type = SOCK_DGRAM) { return sc(SYS_SOCKET, AF_KTEST, type, 0); }

sockaddr_ktest addr(unsigned port) { return sockaddr_ktest{AF_KTEST, 0, port}; }

long bind_to(long fd, unsigned port)
{
    sockaddr_ktest a = addr(port);
    return sc(SYS_BIND, fd, L(&a), sizeof(a));
}

long send_to(long fd, unsigned port, const void *buf, size_t len)
{
    sockaddr_ktest a = addr(port);
    return sc(SYS_SENDTO, fd, L(buf), (long)len, 0, L(&a), sizeof(a));
}

long recv_nb(long fd, void *buf, size_t len) { return sc(SYS_RECV, fd, L(buf), (long)len, MSG_DONTWAIT); }

int setopt(long fd, int opt, int v) { return (int)sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, opt, L(&v), sizeof(v)); }

int getopt(long fd, int opt)
{
    int v = -12345, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, opt, L(&v), L(&len));
    return r ? (int)r : v;
}

// An address nothing is mapped at.
void *unmapped()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    sys_munmap(p, 4096);
    return p;
}

int socketcall_numbers()
{
    long args[6] = {};
    CHECK(sys(__NR_socketcall, 0, L(args)) == -EINVAL);
    CHECK(sys(__NR_socketcall, 21, L(args)) == -EINVAL);
    CHECK(sys(__NR_socketcall, -1, L(args)) == -EINVAL);
    // Every call copies its argument block first.
    void *bad = unmapped();
    for (int call = SYS_SOCKET; call <= SYS_SENDMMSG; call++)
        CHECK(sys(__NR_socketcall, call, L(bad)) == -EFAULT);
    return 0;
}

// Every call on a descriptor: EBADF for a closed one, ENOTSOCK for a file.
int bad_descriptors()
{
    long file = sys_open("/dev/null", O_RDWR);
    CHECK(file >= 0);
    char buf[16] = {};
    int len = sizeof(buf);
    msghdr msg = {};
    mmsghdr mm = {};
    for (long fd : {999L, file}) {
        long want = fd == 999 ? -EBADF : -ENOTSOCK;
        CHECK(sc(SYS_BIND, fd, L(buf), 8) == want);
        CHECK(sc(SYS_CONNECT, fd, L(buf), 8) == want);
        CHECK(sc(SYS_LISTEN, fd, 1) == want);
        CHECK(sc(SYS_ACCEPT, fd, 0, 0) == want);
        CHECK(sc(SYS_ACCEPT4, fd, 0, 0, 0) == want);
        CHECK(sc(SYS_GETSOCKNAME, fd, L(buf), L(&len)) == want);
        CHECK(sc(SYS_GETPEERNAME, fd, L(buf), L(&len)) == want);
        CHECK(sc(SYS_SEND, fd, L(buf), 1, 0) == want);
        CHECK(sc(SYS_RECV, fd, L(buf), 1, 0) == want);
        CHECK(sc(SYS_SENDTO, fd, L(buf), 1, 0, 0, 0) == want);
        CHECK(sc(SYS_RECVFROM, fd, L(buf), 1, 0, 0, 0) == want);
        CHECK(sc(SYS_SHUTDOWN, fd, SHUT_RDWR) == want);
        CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, L(buf), 4) == want);
        CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, L(buf), L(&len)) == want);
        CHECK(sc(SYS_SENDMSG, fd, L(&msg), 0) == want);
        CHECK(sc(SYS_RECVMSG, fd, L(&msg), 0) == want);
        CHECK(sc(SYS_SENDMMSG, fd, L(&mm), 1, 0) == want);
        CHECK(sc(SYS_RECVMMSG, fd, L(&mm), 1, 0, 0) == want);
        CHECK(sys(__NR_sendmmsg, fd, L(&mm), 1, 0) == want);
        CHECK(sys(__NR_recvmmsg, fd, L(&mm), 1, 0, 0) == want);
    }
    sys_close((int)file);
    return 0;
}

// The lowest free descriptor: no creation may leave one behind.
long lowest_free()
{
    long fd = sys(__NR_dup, 0);
    if (fd >= 0)
        sys_close((int)fd);
    return fd;
}

int unbuilt_families()
{
    long before = lowest_free();
    for (int family : {AF_IPX, AF_ECONET, AF_MAX})
        for (int type : {SOCK_STREAM, SOCK_DGRAM})
            CHECK(sc(SYS_SOCKET, family, type, 0) == -EAFNOSUPPORT);
    // IPv6 is there, without a sequenced-packet type.
    CHECK(sc(SYS_SOCKET, AF_INET6, SOCK_SEQPACKET, 0) == -ESOCKTNOSUPPORT);
    // IPv4 is there, without a sequenced-packet type, and it makes no
    // pairs of the types it has.
    CHECK(sc(SYS_SOCKET, AF_INET, SOCK_SEQPACKET, 0) == -ESOCKTNOSUPPORT);
    long udp = sc(SYS_SOCKET, AF_INET, SOCK_DGRAM, 0);
    CHECK(udp >= 0);
    sys_close((int)udp);
    int pair[2] = {-1, -1};
    CHECK(sc(SYS_SOCKETPAIR, AF_INET, SOCK_SEQPACKET, 0, L(pair)) == -ESOCKTNOSUPPORT);
    CHECK(sc(SYS_SOCKETPAIR, AF_INET, SOCK_DGRAM, 0, L(pair)) == -EOPNOTSUPP);
    CHECK(lowest_free() == before);
    return 0;
}

int type_flags()
{
    CHECK(sc(SYS_SOCKET, AF_KTEST, SOCK_DGRAM | 0x10, 0) == -EINVAL);
    CHECK(sc(SYS_SOCKET, AF_KTEST, SOCK_DGRAM | 0x100, 0) == -EINVAL);
    for (int type = 11; type <= 15; type++)
        CHECK(sc(SYS_SOCKET, AF_KTEST, type | SOCK_CLOEXEC, 0) == -EINVAL);
    long fd = sc(SYS_SOCKET, AF_KTEST, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    CHECK(fd >= 0);
    CHECK(sys(__NR_fcntl64, fd, F_GETFD) == FD_CLOEXEC);
    CHECK((sys(__NR_fcntl64, fd, F_GETFL) & (O_NONBLOCK | O_ACCMODE)) == (O_NONBLOCK | O_RDWR));
    sys_close((int)fd);
    fd = sock_new();
    CHECK(sys(__NR_fcntl64, fd, F_GETFD) == 0);
    CHECK((sys(__NR_fcntl64, fd, F_GETFL) & O_NONBLOCK) == 0);
    // The pair carries the flags too.
    int pair[2];
    CHECK(sc(SYS_SOCKETPAIR, AF_KTEST, SOCK_DGRAM | SOCK_NONBLOCK, 0, L(pair)) == 0);
    CHECK(sys(__NR_fcntl64, pair[1], F_GETFL) & O_NONBLOCK);
    char c;
    CHECK(sc(SYS_RECV, pair[1], L(&c), 1, 0) == -EAGAIN); // non-blocking by the file
    CHECK(sc(SYS_SEND, pair[0], L("z"), 1, 0) == 1);
    CHECK(sc(SYS_RECV, pair[1], L(&c), 1, 0) == 1 && c == 'z');
    sys_close(pair[0]);
    sys_close(pair[1]);
    sys_close((int)fd);
    return 0;
}

int accept_calls()
{
    long fd = sock_new();
    long before = lowest_free();
    CHECK(sc(SYS_ACCEPT4, fd, 0, 0, 0x10) == -EINVAL);
    CHECK(sc(SYS_ACCEPT4, fd, 0, 0, SOCK_CLOEXEC) == -EOPNOTSUPP);
    CHECK(sc(SYS_ACCEPT, fd, 0, 0) == -EOPNOTSUPP);
    CHECK(lowest_free() == before);
    CHECK(sc(SYS_LISTEN, fd, -1) == -EOPNOTSUPP);
    sys_close((int)fd);
    return 0;
}

int bind_connect_names()
{
    long a = sock_new(), b = sock_new();
    CHECK(bind_to(a, 7001) == 0);
    CHECK(bind_to(b, 7001) == -EADDRINUSE);
    sockaddr_ktest peer = addr(7001);
    CHECK(sc(SYS_CONNECT, b, L(&peer), sizeof(peer)) == 0);
    // A name longer than the storage is refused.
    char big[200] = {};
    CHECK(sc(SYS_BIND, b, L(big), sizeof(big)) == -EINVAL);
    CHECK(sc(SYS_BIND, b, L(big), -1) == -EINVAL);

    sockaddr_ktest got = {};
    int len = sizeof(got);
    CHECK(sc(SYS_GETPEERNAME, b, L(&got), L(&len)) == 0);
    CHECK(len == sizeof(got) && got.skt_port == 7001);
    // A short buffer: the bytes that fit, and the full length back.
    unsigned char four[8];
    memset(four, 0xee, sizeof(four));
    len = 4;
    CHECK(sc(SYS_GETSOCKNAME, a, L(four), L(&len)) == 0);
    CHECK(len == sizeof(sockaddr_ktest));
    CHECK(four[0] == AF_KTEST && four[4] == 0xee);
    len = -1;
    CHECK(sc(SYS_GETSOCKNAME, a, L(four), L(&len)) == -EINVAL);
    len = sizeof(got);
    CHECK(sc(SYS_GETPEERNAME, a, L(&got), L(&len)) == -ENOTCONN);

    CHECK(sc(SYS_SEND, b, L("ping"), 4, 0) == 4);
    char buf[8] = {};
    sockaddr_ktest from = {};
    len = sizeof(from);
    CHECK(sc(SYS_RECVFROM, a, L(buf), sizeof(buf), MSG_DONTWAIT, L(&from), L(&len)) == 4);
    CHECK(memcmp(buf, "ping", 4) == 0);
    CHECK(len == sizeof(from) && from.skt_family == AF_KTEST);
    CHECK(sc(SYS_SHUTDOWN, a, 7) == -EINVAL);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

int vectors_and_namelen()
{
    long a = sock_new(), b = sock_new();
    CHECK(bind_to(b, 7011) == 0);
    static iovec iov[1025];
    static char bytes[1025];
    for (int i = 0; i < 1025; i++)
        iov[i] = iovec{bytes + i, 1};
    sockaddr_ktest to = addr(7011);
    msghdr msg = {};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof(to);
    msg.msg_iov = iov;
    msg.msg_iovlen = 1024;
    CHECK(sc(SYS_SENDMSG, a, L(&msg), 0) == 1024);
    msg.msg_iovlen = 1025;
    CHECK(sc(SYS_SENDMSG, a, L(&msg), 0) == -EMSGSIZE);
    // A name length above the storage is read as 128 in a message, but
    // refused as an address of its own.
    char longname[200] = {};
    memcpy(longname, &to, sizeof(to));
    msg.msg_name = longname;
    msg.msg_namelen = 200;
    msg.msg_iovlen = 3;
    CHECK(sc(SYS_SENDMSG, a, L(&msg), 0) == 3);
    CHECK(sc(SYS_SENDTO, a, L(bytes), 3, 0, L(longname), 200) == -EINVAL);
    msg.msg_namelen = -1;
    CHECK(sc(SYS_SENDMSG, a, L(&msg), 0) == -EINVAL);

    char buf[2048];
    CHECK(recv_nb(b, buf, sizeof(buf)) == 1024);
    CHECK(recv_nb(b, buf, sizeof(buf)) == 3);
    // Reading into a vector, with the sender's name.
    CHECK(send_to(a, 7011, "abcdef", 6) == 6);
    char x[2], y[8] = {};
    iovec riov[2] = {{x, 2}, {y, 8}};
    sockaddr_ktest from = {};
    msghdr r = {};
    r.msg_name = &from;
    r.msg_namelen = 200; // read as 128
    r.msg_iov = riov;
    r.msg_iovlen = 2;
    CHECK(sc(SYS_RECVMSG, b, L(&r), MSG_DONTWAIT) == 6);
    CHECK(x[0] == 'a' && y[0] == 'c' && y[3] == 'f');
    CHECK(r.msg_namelen == sizeof(from) && from.skt_family == AF_KTEST);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

int multi_message_calls()
{
    long a = sock_new(), b = sock_new();
    CHECK(bind_to(b, 7021) == 0);
    sockaddr_ktest to = addr(7021);
    CHECK(sc(SYS_CONNECT, a, L(&to), sizeof(to)) == 0);
    // vlen 2000 is cut to 1024.
    static mmsghdr mm[2000];
    static iovec one = {(void *)"m", 1};
    for (int i = 0; i < 2000; i++) {
        mm[i] = mmsghdr{};
        mm[i].msg_hdr.msg_iov = &one;
        mm[i].msg_hdr.msg_iovlen = 1;
    }
    CHECK(sys(__NR_sendmmsg, a, L(mm), 2000, 0) == 1024);
    CHECK(mm[1023].msg_len == 1 && mm[1024].msg_len == 0);
    // A failing second message: the first counts.
    iovec bad = {unmapped(), 1};
    mm[1].msg_hdr.msg_iov = &bad;
    CHECK(sc(SYS_SENDMMSG, a, L(mm), 2, 0) == 1);
    mm[0].msg_hdr.msg_iov = &bad;
    CHECK(sc(SYS_SENDMMSG, a, L(mm), 2, 0) == -EFAULT);
    long drained = 0;
    char c;
    while (recv_nb(b, &c, 1) == 1)
        drained++;
    CHECK(drained > 0);

    // recvmmsg: an error after one datagram returns 1 and is reported by
    // SO_ERROR; EAGAIN only ends the batch.
    CHECK(sc(SYS_SEND, a, L("1"), 1, 0) == 1);
    CHECK(sc(SYS_SEND, a, L("2"), 1, 0) == 1);
    char r0[4], r1[4];
    iovec i0 = {r0, 4}, i1 = {unmapped(), 4};
    mmsghdr rm[3] = {};
    rm[0].msg_hdr.msg_iov = &i0;
    rm[0].msg_hdr.msg_iovlen = 1;
    rm[1].msg_hdr.msg_iov = &i1;
    rm[1].msg_hdr.msg_iovlen = 1;
    CHECK(sys(__NR_recvmmsg, b, L(rm), 2, MSG_DONTWAIT, 0) == 1);
    CHECK(rm[0].msg_len == 1 && r0[0] == '1');
    CHECK(getopt(b, SO_ERROR) == EFAULT);
    CHECK(getopt(b, SO_ERROR) == 0);
    i1.iov_base = r1;
    rm[1].msg_hdr.msg_iov = &i0;
    CHECK(recv_nb(b, r1, 4) == -EAGAIN);
    CHECK(sys(__NR_recvmmsg, b, L(rm), 2, MSG_DONTWAIT, 0) == -EAGAIN);
    // A timeout that is no timespec; and one copied back.
    timespec bad_ts = {0, 1000000000};
    CHECK(sys(__NR_recvmmsg, b, L(rm), 2, MSG_DONTWAIT, L(&bad_ts)) == -EINVAL);
    CHECK(sys(__NR_recvmmsg, b, L(rm), 2, MSG_DONTWAIT, L(unmapped())) == -EFAULT);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

struct opt_case {
    int opt;
    int set;
    int set_ret;
    int get;
};

int option_table()
{
    long fd = sock_new();
    const opt_case cases[] = {
        {SO_SNDBUF, 1000, 0, 4480},
        {SO_SNDBUF, 100000, 0, 200000},
        {SO_SNDBUF, 1000000, 0, 327680},
        {SO_SNDBUF, -1, 0, 327680},
        {SO_RCVBUF, 0, 0, 2240},
        // The FORCE options as root: never a negative buffer.
        {SO_SNDBUFFORCE, -1, 0, 0x7ffffffe},
        {SO_RCVBUFFORCE, 1 << 30, 0, 0x7ffffffe},
        {SO_RCVLOWAT, -5, 0, 0x7fffffff},
        {SO_RCVLOWAT, 0, 0, 1},
        {SO_PRIORITY, 6, 0, 6},
        {SO_REUSEADDR, 5, 0, 1},
        {SO_BROADCAST, 1, 0, 1},
        {SO_KEEPALIVE, 1, 0, 1},
        // The options that are one flag each: any nonzero value sets it.
        {SO_DONTROUTE, 9, 0, 1},
        {SO_OOBINLINE, 9, 0, 1},
        {SO_RXQ_OVFL, 9, 0, 1},
        {SO_WIFI_STATUS, 9, 0, 1},
        {SO_NOFCS, 9, 0, 1},
        {SO_SELECT_ERR_QUEUE, 9, 0, 1},
        {SO_SELECT_ERR_QUEUE, 0, 0, 0},
        {SO_BROADCAST, 0, 0, 0},
        {SO_MARK, 77, 0, 77},
        {SO_TIMESTAMPING, 0x80, -EINVAL, 0},
        {SO_TIMESTAMPING, 0x5b, 0, 0x5b},
        {SO_TYPE, 1, -ENOPROTOOPT, SOCK_DGRAM},
        {SO_PROTOCOL, 1, -ENOPROTOOPT, KTEST_PROTO},
        {SO_DOMAIN, 1, -ENOPROTOOPT, AF_KTEST},
        {SO_ACCEPTCONN, 1, -ENOPROTOOPT, 0},
        {SO_SNDLOWAT, 5, -ENOPROTOOPT, 1},
        {SO_PEEK_OFF, 5, -EOPNOTSUPP, -EOPNOTSUPP},
        {SO_BPF_EXTENSIONS, 1, -ENOPROTOOPT, 60},
        {SO_ATTACH_FILTER, 0, -EINVAL, 0},
        {SO_DETACH_FILTER, 0, -ENOENT, -ENOPROTOOPT},
        {49, 0, -ENOPROTOOPT, -ENOPROTOOPT},
        {SO_BUSY_POLL, -1, -EINVAL, 0},
    };
    for (const opt_case &c : cases) {
        CHECK(setopt(fd, c.opt, c.set) == c.set_ret);
        int get = c.opt == SO_SNDBUFFORCE ? SO_SNDBUF : c.opt == SO_RCVBUFFORCE ? SO_RCVBUF : c.opt;
        if (c.opt != SO_ATTACH_FILTER)
            CHECK(getopt(fd, get) == c.get);
    }
    // SO_TIMESTAMPING 0x80 changed nothing.
    CHECK(getopt(fd, SO_TIMESTAMPING) == 0x5b);
    // Short options.
    short s = 1;
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, L(&s), 2) == -EINVAL);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_DEBUG, L(&s), -1) == -EINVAL);
    // Linger: ticks, read back as seconds.
    linger l = {1, 10};
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, L(&l), sizeof(l)) == 0);
    linger lb = {};
    int len = sizeof(lb);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, L(&lb), L(&len)) == 0);
    CHECK(lb.l_onoff == 1 && lb.l_linger == 10 && len == 8);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_LINGER, L(&l), 7) == -EINVAL);
    // Timeouts.
    timeval tv = {0, 4001}, tb = {};
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, L(&tv), sizeof(tv)) == 0);
    len = sizeof(tb);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_RCVTIMEO, L(&tb), L(&len)) == 0);
    CHECK(tb.tv_sec == 0 && tb.tv_usec == 8000); // two ticks
    tv = timeval{0, 1000000};
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, L(&tv), sizeof(tv)) == -EDOM);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, L(&tv), 7) == -EINVAL);
    tv = timeval{0, 0};
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, L(&tv), sizeof(tv)) == 0);
    len = sizeof(tb);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_SNDTIMEO, L(&tb), L(&len)) == 0);
    CHECK(tb.tv_sec == 0 && tb.tv_usec == 0);
    // Lock filter: once set, stays.
    CHECK(getopt(fd, SO_LOCK_FILTER) == 0);
    CHECK(setopt(fd, SO_LOCK_FILTER, 1) == 0);
    CHECK(setopt(fd, SO_LOCK_FILTER, 0) == -EPERM);
    CHECK(getopt(fd, SO_LOCK_FILTER) == 1);
    // Unbound device: length 0.
    char dev[16];
    len = sizeof(dev);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_BINDTODEVICE, L(dev), L(&len)) == 0 && len == 0);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_BINDTODEVICE, L("nosuchdev0"), 10) == -ENODEV);
    len = -1;
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, L(dev), L(&len)) == -EINVAL);
    sys_close((int)fd);
    return 0;
}

int unprivileged_options_child(void *)
{
    if (sys(__NR_setresuid, 1000, 1000, 1000) != 0)
        return 90;
    long fd = sock_new();
    if (fd < 0)
        return 91;
    if (setopt(fd, SO_PRIORITY, 7) != -EPERM)
        return 92;
    if (setopt(fd, SO_PRIORITY, 6) != 0)
        return 93;
    if (setopt(fd, SO_SNDBUFFORCE, 1) != -EPERM || setopt(fd, SO_RCVBUFFORCE, 1) != -EPERM)
        return 94;
    if (setopt(fd, SO_DEBUG, 1) != -EACCES || setopt(fd, SO_MARK, 1) != -EPERM)
        return 95;
    return 0;
}

int unprivileged_options()
{
    CHECK(exited_with(in_child(unprivileged_options_child), 0));
    return 0;
}

// Builds a message with one control record of the given level/type/data.
struct ctl_msg {
    alignas(4) unsigned char ctl[64];
    msghdr msg{};
    iovec iov{(void *)"c", 1};
    sockaddr_ktest to;
    ctl_msg(unsigned port, int level, int type, const void *data, unsigned len, unsigned cmsg_len_override = 0)
        : to(addr(port))
    {
        memset(ctl, 0, sizeof(ctl));
        cmsghdr h = {cmsg_len_override ? cmsg_len_override : 12 + len, level, type};
        memcpy(ctl, &h, sizeof(h));
        memcpy(ctl + 12, data, len);
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = ctl;
        msg.msg_controllen = 12 + ((len + 3) & ~3u);
    }
};

int control_messages()
{
    long a = sock_new(), b = sock_new();
    CHECK(bind_to(b, 7031) == 0);
    int fds[1] = {0};
    // Passing descriptors is for local sockets only.
    ctl_msg rights(7031, SOL_SOCKET, SCM_RIGHTS, fds, 4);
    CHECK(sc(SYS_SENDMSG, a, L(&rights.msg), 0) == -EINVAL);
    // A record shorter than its header, at any level.
    ctl_msg shorty(7031, 99, 1, fds, 4, 8);
    CHECK(sc(SYS_SENDMSG, a, L(&shorty.msg), 0) == -EINVAL);
    // A record reaching past the buffer.
    ctl_msg past(7031, 99, 1, fds, 4, 40);
    CHECK(sc(SYS_SENDMSG, a, L(&past.msg), 0) == -EINVAL);
    // Other levels are left to the protocol; unknown SOL_SOCKET types refused.
    ctl_msg other(7031, 99, 1, fds, 4);
    CHECK(sc(SYS_SENDMSG, a, L(&other.msg), 0) == 1);
    ctl_msg unknown(7031, SOL_SOCKET, 77, fds, 4);
    CHECK(sc(SYS_SENDMSG, a, L(&unknown.msg), 0) == -EINVAL);
    // True credentials pass; another's pid needs privilege (root has it),
    // a wrong size does not.
    ucred me = {(unsigned)sys_getpid(), 0, 0};
    ctl_msg creds(7031, SOL_SOCKET, SCM_CREDENTIALS, &me, sizeof(me));
    CHECK(sc(SYS_SENDMSG, a, L(&creds.msg), 0) == 1);
    ctl_msg creds_short(7031, SOL_SOCKET, SCM_CREDENTIALS, &me, 8);
    CHECK(sc(SYS_SENDMSG, a, L(&creds_short.msg), 0) == -EINVAL);
    char drain[4];
    while (recv_nb(b, drain, 4) > 0)
        ;

    // Receive side: time stamps as control records.
    CHECK(setopt(b, SO_TIMESTAMP, 1) == 0);
    CHECK(send_to(a, 7031, "t", 1) == 1);
    alignas(4) unsigned char rc[64];
    char d;
    iovec riov = {&d, 1};
    msghdr r = {};
    r.msg_iov = &riov;
    r.msg_iovlen = 1;
    r.msg_control = rc;
    r.msg_controllen = sizeof(rc);
    CHECK(sc(SYS_RECVMSG, b, L(&r), MSG_DONTWAIT) == 1);
    cmsghdr h;
    memcpy(&h, rc, sizeof(h));
    CHECK(h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_TIMESTAMP && h.cmsg_len == 20);
    CHECK(r.msg_controllen == 20 && (r.msg_flags & MSG_CTRUNC) == 0);
    timeval tv;
    memcpy(&tv, rc + 12, sizeof(tv));
    CHECK(tv.tv_sec > 0);
    CHECK(setopt(b, SO_TIMESTAMP, 0) == 0);

    // SCM_TIMESTAMPING (24 bytes) into 16 bytes of room: cut, CTRUNC.
    CHECK(setopt(b, SO_TIMESTAMPING, 0x08 | 0x10) == 0);
    CHECK(send_to(a, 7031, "u", 1) == 1);
    memset(rc, 0xee, sizeof(rc));
    r.msg_control = rc;
    r.msg_controllen = 16;
    r.msg_flags = 0;
    CHECK(sc(SYS_RECVMSG, b, L(&r), MSG_DONTWAIT) == 1);
    memcpy(&h, rc, sizeof(h));
    CHECK(h.cmsg_type == SCM_TIMESTAMPING && h.cmsg_len == 16);
    CHECK(r.msg_flags & MSG_CTRUNC);
    CHECK(r.msg_controllen == 16);
    CHECK(rc[16] == 0xee);
    // No room at all: CTRUNC, the datagram still arrives.
    CHECK(send_to(a, 7031, "v", 1) == 1);
    r.msg_controllen = 8;
    r.msg_flags = 0;
    CHECK(sc(SYS_RECVMSG, b, L(&r), MSG_DONTWAIT) == 1);
    CHECK((r.msg_flags & MSG_CTRUNC) && r.msg_controllen == 0);
    sys_close((int)a);
    sys_close((int)b);
    return 0;
}

int socket_files_in_proc()
{
    if (!proc_ready())
        return 0;
    long fd = sock_new();
    CHECK(fd >= 0);
    char path[64] = "/proc/self/fd/";
    char num[16];
    utoa((unsigned long)fd, num);
    memcpy(path + strlen(path), num, strlen(num) + 1);
    char link[64] = {};
    long n = sys(__NR_readlink, L(path), L(link), sizeof(link) - 1);
    CHECK(n > 9);
    CHECK(starts_with(link, "socket:["));
    CHECK(link[n - 1] == ']');
    CHECK(sys_open(path, O_RDWR) == -ENXIO);
    // Reading at a position is no socket's business; read/write work.
    long pair[2];
    int ip[2];
    CHECK(sc(SYS_SOCKETPAIR, AF_KTEST, SOCK_DGRAM, 0, L(ip)) == 0);
    pair[0] = ip[0];
    pair[1] = ip[1];
    CHECK(sys_write((int)pair[0], "rw", 2) == 2);
    char buf[4];
    CHECK(sys_read((int)pair[1], buf, 4) == 2);
    CHECK(sys(__NR_lseek, pair[1], 0, 0) == -ESPIPE);
    sys_close(ip[0]);
    sys_close(ip[1]);
    sys_close((int)fd);
    return 0;
}

int bad_user_addresses()
{
    void *bad = unmapped();
    long fd = sock_new();
    CHECK(bind_to(fd, 7041) == 0);
    int len = 8;
    CHECK(sc(SYS_SOCKETPAIR, AF_KTEST, SOCK_DGRAM, 0, L(bad)) == -EFAULT);
    CHECK(sc(SYS_BIND, fd, L(bad), 8) == -EFAULT);
    CHECK(sc(SYS_CONNECT, fd, L(bad), 8) == -EFAULT);
    CHECK(sc(SYS_GETSOCKNAME, fd, L(bad), L(&len)) == -EFAULT);
    CHECK(sc(SYS_GETSOCKNAME, fd, 0, L(bad)) == -EFAULT);
    CHECK(sc(SYS_SENDTO, fd, L(bad), 4, 0, 0, 0) == -EDESTADDRREQ);
    CHECK(send_to(fd, 7041, bad, 4) == -EFAULT);
    CHECK(sc(SYS_SENDTO, fd, L("x"), 1, 0, L(bad), 8) == -EFAULT);
    CHECK(send_to(fd, 7041, "y", 1) == 1);
    CHECK(sc(SYS_RECV, fd, L(bad), 4, MSG_DONTWAIT) == -EFAULT);
    CHECK(sc(SYS_RECVFROM, fd, L(bad), 4, MSG_DONTWAIT, 0, 0) == -EAGAIN);
    CHECK(sc(SYS_SETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, L(bad), 4) == -EFAULT);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, L(bad), L(&len)) == -EFAULT);
    CHECK(sc(SYS_GETSOCKOPT, fd, SOL_SOCKET, SO_SNDBUF, L(&len), L(bad)) == -EFAULT);
    CHECK(sc(SYS_SENDMSG, fd, L(bad), 0) == -EFAULT);
    CHECK(sc(SYS_RECVMSG, fd, L(bad), 0) == -EFAULT);
    msghdr m = {};
    m.msg_iov = static_cast<iovec *>(bad);
    m.msg_iovlen = 1;
    CHECK(sc(SYS_SENDMSG, fd, L(&m), 0) == -EFAULT);
    m.msg_iov = nullptr;
    m.msg_iovlen = 0;
    m.msg_control = bad;
    m.msg_controllen = 16;
    CHECK(sc(SYS_SENDMSG, fd, L(&m), 0) == -EFAULT);
    CHECK(sys(__NR_sendmmsg, fd, L(bad), 1, 0) == -EFAULT);
    CHECK(sys(__NR_recvmmsg, fd, L(bad), 1, MSG_DONTWAIT, 0) == -EFAULT);
    CHECK(sc(SYS_ACCEPT, fd, L(bad), L(bad)) == -EOPNOTSUPP);
    // The peer's name and a received datagram's sender, to unmapped
    // memory: the datagram is used up, the call fails.
    sockaddr_ktest self = addr(7041);
    CHECK(sc(SYS_CONNECT, fd, L(&self), sizeof(self)) == 0);
    CHECK(sc(SYS_GETPEERNAME, fd, L(bad), L(&len)) == -EFAULT);
    CHECK(sc(SYS_GETPEERNAME, fd, L(&self), L(bad)) == -EFAULT);
    CHECK(send_to(fd, 7041, "z", 1) == 1);
    sockaddr_ktest from = {};
    char c;
    CHECK(sc(SYS_RECVFROM, fd, L(&c), 1, MSG_DONTWAIT, L(&from), L(bad)) == -EFAULT);
    CHECK(send_to(fd, 7041, "w", 1) == 1);
    m = msghdr{};
    m.msg_iov = static_cast<iovec *>(bad);
    m.msg_iovlen = 1;
    CHECK(sc(SYS_RECVMSG, fd, L(&m), MSG_DONTWAIT) == -EFAULT);
    iovec unmapped_data = {bad, 4};
    m.msg_iov = &unmapped_data;
    CHECK(send_to(fd, 7041, "v", 1) == 1);
    CHECK(sc(SYS_RECVMSG, fd, L(&m), MSG_DONTWAIT) == -EFAULT);
    sys_close((int)fd);
    return 0;
}

} // namespace

CASES({"socketcall_numbers", socketcall_numbers}, {"bad_descriptors", bad_descriptors},
      {"unbuilt_families", unbuilt_families}, {"type_flags", type_flags}, {"accept_calls", accept_calls},
      {"bind_connect_names", bind_connect_names}, {"vectors_and_namelen", vectors_and_namelen},
      {"multi_message_calls", multi_message_calls}, {"option_table", option_table},
      {"unprivileged_options", unprivileged_options}, {"control_messages", control_messages},
      {"socket_files_in_proc", socket_files_in_proc}, {"bad_user_addresses", bad_user_addresses})
