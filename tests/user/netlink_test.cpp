// Netlink sockets through the system calls: automatic and explicit port
// ids, connected sockets, truncation, groups and multicast, options,
// credentials, receive-room accounting, /proc/net/netlink, and the kernel
// side's request loop, acknowledgements, dumps and notifications through
// the test protocol of the test image (tests/kernel/net/netlink_test_proto.h,
// protocol 31).  User-to-user cases use NETLINK_USERSOCK.
#include <initializer_list>

#include "runtime/ulib.h"

#include "../kernel/net/netlink_test_proto.h"

#include <uapi/tovix/errno.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/uio.h>
#include <uapi/tovix/unistd.h>

namespace {

long sc(int call, long a0 = 0, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0)
{
    long args[6] = {a0, a1, a2, a3, a4, a5};
    return sys(__NR_socketcall, call, L(args));
}

long nl_socket(int proto, int type = SOCK_RAW) { return sc(SYS_SOCKET, AF_NETLINK, type, proto); }

sockaddr_nl nl_addr(u32 pid, u32 groups = 0) { return sockaddr_nl{AF_NETLINK, 0, pid, groups}; }

long nl_bind(long fd, u32 pid, u32 groups = 0)
{
    sockaddr_nl a = nl_addr(pid, groups);
    return sc(SYS_BIND, fd, L(&a), sizeof(a));
}

long nl_connect(long fd, u32 pid, u32 groups = 0)
{
    sockaddr_nl a = nl_addr(pid, groups);
    return sc(SYS_CONNECT, fd, L(&a), sizeof(a));
}

// The socket's own address (or its peer's).
sockaddr_nl nl_name(long fd, bool peer = false)
{
    sockaddr_nl a = {};
    int len = sizeof(a);
    sc(peer ? SYS_GETPEERNAME : SYS_GETSOCKNAME, fd, L(&a), L(&len));
    return a;
}

long send_to(long fd, const void *buf, size_t len, u32 pid, u32 groups = 0, int flags = 0)
{
    sockaddr_nl a = nl_addr(pid, groups);
    return sc(SYS_SENDTO, fd, L(buf), (long)len, flags, L(&a), sizeof(a));
}

long recv_nb(long fd, void *buf, size_t len, int flags = 0)
{
    return sc(SYS_RECV, fd, L(buf), (long)len, MSG_DONTWAIT | flags);
}

int setopt(long fd, int level, int opt, int v) { return (int)sc(SYS_SETSOCKOPT, fd, level, opt, L(&v), sizeof(v)); }

int getopt(long fd, int opt)
{
    int v = -12345, len = sizeof(v);
    long r = sc(SYS_GETSOCKOPT, fd, SOL_NETLINK, opt, L(&v), L(&len));
    return r ? (int)r : v;
}

void *unmapped()
{
    void *p = sys_mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    sys_munmap(p, 4096);
    return p;
}

// A request to the test protocol: header and u32 arguments.
struct request {
    nlmsghdr h;
    u32 w[32];
};

request make_request(u16 type, u16 flags, u32 seq, std::initializer_list<u32> words = {}, int extra = 0)
{
    request r = {};
    int n = 0;
    for (u32 v : words)
        r.w[n++] = v;
    r.h.nlmsg_len = (u32)(sizeof(nlmsghdr) + 4 * n + extra);
    r.h.nlmsg_type = type;
    r.h.nlmsg_flags = flags;
    r.h.nlmsg_seq = seq;
    return r;
}

long to_kernel(long fd, const request &r, int flags = 0) { return send_to(fd, &r, r.h.nlmsg_len, 0, 0, flags); }

// A test-protocol socket, bound automatically.
long kt_socket()
{
    long fd = nl_socket(NETLINK_KTEST);
    if (fd >= 0 && nl_bind(fd, 0) != 0)
        return -1;
    return fd;
}

unsigned char big[65536];

const nlmsghdr *msg_at(const void *buf, long off) { return (const nlmsghdr *)((const char *)buf + off); }

// The signed word a NLKT_RESULT reply (the next message) carries.
long next_result(long fd)
{
    unsigned char buf[256];
    long n = recv_nb(fd, buf, sizeof(buf));
    if (n < 20 || msg_at(buf, 0)->nlmsg_type != NLKT_RESULT)
        return -99999;
    int v;
    memcpy(&v, buf + 16, 4);
    return v;
}

// Field `index` (0 sk, 1 Eth, 2 Pid, 3 Groups, 4 Rmem, 5 Wmem, 6 Dump,
// 7 Locks, 8 Drops, 9 Inode) of the /proc/net/netlink line of a socket.
bool proc_field(int proto, u32 portid, int index, char out[16])
{
    static char proc[16384];
    if (read_file("/proc/net/netlink", proc, sizeof(proc)) <= 0)
        return false;
    char want_proto[16], want_pid[16];
    utoa((unsigned long)proto, want_proto);
    utoa(portid, want_pid);
    for (char *line = proc; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        char *field[10] = {};
        int nf = 0;
        for (char *p = line; p < end && nf < 10;) {
            while (p < end && *p == ' ')
                p++;
            if (p < end)
                field[nf++] = p;
            while (p < end && *p != ' ')
                p++;
            if (p < end)
                *p++ = 0;
        }
        bool last = !*end;
        *end = 0;
        if (nf == 10 && streq(field[1], want_proto) && streq(field[2], want_pid)) {
            size_t n = strlen(field[index]);
            if (n > 15)
                n = 15;
            memcpy(out, field[index], n);
            out[n] = 0;
            return true;
        }
        line = last ? end : end + 1;
    }
    return false;
}

// ---- port ids

int autobind_order()
{
    // Fresh process: the first automatic id is the process id, then the
    // rover counts down from -4097.
    long pid = sys_getpid();
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(NETLINK_USERSOCK);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    CHECK(nl_name(a).nl_pid == 0);
    CHECK(nl_bind(a, 0) == 0);
    CHECK(nl_name(a).nl_pid == (u32)pid);
    CHECK(nl_bind(b, 0) == 0);
    CHECK(nl_name(b).nl_pid == (u32)-4097);
    // Sending binds too.
    CHECK(send_to(c, "x", 1, (u32)pid) == 1);
    CHECK(nl_name(c).nl_pid == (u32)-4098);
    // Another protocol has its own ids: the process id is free there.
    long d = nl_socket(NETLINK_KTEST);
    CHECK(nl_bind(d, 0) == 0 && nl_name(d).nl_pid == (u32)pid);
    sockaddr_nl n = nl_name(a);
    CHECK(n.nl_family == AF_NETLINK && n.nl_pad == 0 && n.nl_groups == 0);
    return 0;
}

int bind_rules()
{
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(a, 5000) == 0);
    CHECK(nl_bind(b, 5000) == -EADDRINUSE);
    CHECK(nl_bind(a, 5001) == -EINVAL);
    CHECK(nl_bind(a, 5000) == 0);
    CHECK(nl_bind(b, 5001) == 0);
    // The same id on another protocol is no conflict.
    long k = nl_socket(NETLINK_KTEST);
    CHECK(nl_bind(k, 5000) == 0);
    // A closed socket gives its id back.
    sys_close((int)a);
    long c = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(c, 5000) == 0);

    long d = nl_socket(NETLINK_USERSOCK);
    sockaddr_nl bad = nl_addr(6000);
    bad.nl_family = 0;
    CHECK(sc(SYS_BIND, d, L(&bad), sizeof(bad)) == -EINVAL);
    bad.nl_family = AF_NETLINK;
    CHECK(sc(SYS_BIND, d, L(&bad), sizeof(bad) - 1) == -EINVAL);
    CHECK(nl_name(d).nl_pid == 0);
    return 0;
}

int socket_creation()
{
    CHECK(nl_socket(NETLINK_USERSOCK, SOCK_DGRAM) >= 0);
    CHECK(nl_socket(NETLINK_USERSOCK, SOCK_STREAM) == -ESOCKTNOSUPPORT);
    CHECK(nl_socket(NETLINK_USERSOCK, SOCK_SEQPACKET) == -ESOCKTNOSUPPORT);
    CHECK(nl_socket(32) == -EPROTONOSUPPORT);
    CHECK(nl_socket(-1) == -EPROTONOSUPPORT);
    // Socket monitoring (protocol 4) is served; protocol 3 by nothing.
    CHECK(nl_socket(NETLINK_SOCK_DIAG) >= 0);
    CHECK(nl_socket(NETLINK_FIREWALL) == -EPROTONOSUPPORT);
    CHECK(nl_socket(30) == -EPROTONOSUPPORT);
    return 0;
}

int many_ports()
{
    // Enough sockets that the port-id hash grows several times: every one
    // stays reachable, and ids freed in between are taken again.
    constexpr int N = 300;
    static long fds[N];
    long s = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(s, 9999) == 0);
    for (int i = 0; i < N; i++) {
        fds[i] = nl_socket(NETLINK_USERSOCK);
        CHECK(fds[i] >= 0);
        CHECK(nl_bind(fds[i], i % 3 ? 10000 + (u32)i : 0) == 0);
    }
    for (int round = 0; round < 2; round++) {
        for (int i = 0; i < N; i++) {
            u32 id = nl_name(fds[i]).nl_pid;
            CHECK(send_to(s, &i, sizeof(i), id) == sizeof(i));
            int got = -1;
            sockaddr_nl from = {};
            int fromlen = sizeof(from);
            CHECK(sc(SYS_RECVFROM, fds[i], L(&got), sizeof(got), MSG_DONTWAIT, L(&from), L(&fromlen)) == 4);
            CHECK(got == i && from.nl_pid == 9999);
        }
        // Every other socket goes; its id is free for a new one.
        for (int i = 0; i < N; i += 2) {
            u32 id = nl_name(fds[i]).nl_pid;
            sys_close((int)fds[i]);
            fds[i] = nl_socket(NETLINK_USERSOCK);
            CHECK(nl_bind(fds[i], id) == 0);
        }
    }
    return 0;
}

// ---- user to user

int connected_socket()
{
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK), c = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(a, 6000) == 0 && nl_bind(b, 6001) == 0 && nl_bind(c, 6002) == 0);
    CHECK(nl_connect(a, 6001) == 0);
    sockaddr_nl peer = nl_name(a, true);
    CHECK(peer.nl_pid == 6001 && peer.nl_groups == 0);

    // Only the peer gets through.
    CHECK(send_to(c, "from c", 6, 6000) == -ECONNREFUSED);
    CHECK(send_to(b, "from b", 6, 6000) == 6);
    char buf[32];
    sockaddr_nl from = {};
    int fromlen = sizeof(from);
    CHECK(sc(SYS_RECVFROM, a, L(buf), sizeof(buf), MSG_DONTWAIT, L(&from), L(&fromlen)) == 6);
    CHECK(fromlen == sizeof(sockaddr_nl) && from.nl_family == AF_NETLINK && from.nl_pid == 6001);
    CHECK(memcmp(buf, "from b", 6) == 0);
    // Without an address a send goes to the peer.
    CHECK(sc(SYS_SEND, a, L("to b"), 4, 0) == 4);
    CHECK(recv_nb(b, buf, sizeof(buf)) == 4);

    // Disconnecting lets everybody in again.
    sockaddr unspec = {};
    unspec.sa_family = AF_UNSPEC;
    CHECK(sc(SYS_CONNECT, a, L(&unspec), sizeof(unspec)) == 0);
    CHECK(send_to(c, "from c", 6, 6000) == 6);
    CHECK(recv_nb(a, buf, sizeof(buf)) == 6);
    // Connecting an unbound socket binds it; bad addresses are refused.
    long d = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_connect(d, 6000) == 0 && nl_name(d).nl_pid != 0);
    sockaddr_nl bad = nl_addr(6000);
    bad.nl_family = AF_INET;
    CHECK(sc(SYS_CONNECT, d, L(&bad), sizeof(bad)) == -EINVAL);
    CHECK(sc(SYS_CONNECT, d, L(&bad), 1) == -EINVAL);
    // Too short to hold a port id.
    bad.nl_family = AF_NETLINK;
    CHECK(sc(SYS_CONNECT, d, L(&bad), 4) == -EINVAL);
    return 0;
}

int truncation_and_sizes()
{
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(a, 6100) == 0 && nl_bind(b, 6101) == 0);
    char msg[40];
    for (int i = 0; i < 40; i++)
        msg[i] = (char)('a' + i % 26);
    char buf[64];

    // An 8-byte buffer: 8 bytes copied, MSG_TRUNC reported.
    CHECK(send_to(a, msg, 40, 6101) == 40);
    iovec iov = {buf, 8};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    CHECK(sc(SYS_RECVMSG, b, L(&m), MSG_DONTWAIT) == 8);
    CHECK((m.msg_flags & MSG_TRUNC) && memcmp(buf, msg, 8) == 0);
    // MSG_TRUNC asked for: the whole length is the answer.
    CHECK(send_to(a, msg, 40, 6101) == 40);
    CHECK(recv_nb(b, buf, 8, MSG_TRUNC) == 40);
    // Peeking leaves the message.
    CHECK(send_to(a, msg, 40, 6101) == 40);
    CHECK(recv_nb(b, buf, sizeof(buf), MSG_PEEK) == 40);
    CHECK(recv_nb(b, buf, sizeof(buf)) == 40);
    CHECK(recv_nb(b, buf, sizeof(buf)) == -EAGAIN);
    CHECK(sc(SYS_RECV, b, L(buf), sizeof(buf), MSG_OOB | MSG_DONTWAIT) == -EOPNOTSUPP);
    CHECK(sc(SYS_SEND, a, L(buf), 4, MSG_OOB) == -EOPNOTSUPP);

    // The send buffer bounds a message: up to sk_sndbuf - 32.
    CHECK(setopt(a, SOL_SOCKET, SO_SNDBUF, 8192) == 0);
    int sndbuf = 0, len = sizeof(sndbuf);
    CHECK(sc(SYS_GETSOCKOPT, a, SOL_SOCKET, SO_SNDBUF, L(&sndbuf), L(&len)) == 0);
    CHECK(sndbuf > 64 && sndbuf - 32 <= (int)sizeof(big));
    CHECK(send_to(a, big, (size_t)sndbuf - 31, 6101) == -EMSGSIZE);
    CHECK(send_to(a, big, (size_t)sndbuf - 32, 6101) == sndbuf - 32);
    CHECK(recv_nb(b, big, sizeof(big)) == sndbuf - 32);
    return 0;
}

int full_receiver()
{
    // A user sender that finds the receiver full waits, or with
    // MSG_DONTWAIT gets EAGAIN; the receiver is not told of an overrun.
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(a, 6200) == 0 && nl_bind(b, 6201) == 0);
    CHECK(setopt(b, SOL_SOCKET, SO_RCVBUF, 4096) == 0);
    int sent = 0;
    long r;
    while ((r = send_to(a, big, 1000, 6201, 0, MSG_DONTWAIT)) == 1000)
        sent++;
    CHECK(r == -EAGAIN && sent > 0 && sent < 100);
    int got = 0;
    while (recv_nb(b, big, sizeof(big)) == 1000)
        got++;
    CHECK(got == sent);
    CHECK(send_to(a, big, 1000, 6201, 0, MSG_DONTWAIT) == 1000);

    // A blocked sender goes on once the reader drains.
    while (send_to(a, big, 1000, 6201, 0, MSG_DONTWAIT) == 1000)
        ;
    long child = spawn([](long) -> int {
        long s = nl_socket(NETLINK_USERSOCK);
        return send_to(s, "late", 4, 6201) == 4 ? 0 : 1;
    });
    // Whether or not the helper is asleep yet, its message arrives once
    // the reader makes room.
    sleep_ms(50);
    char buf[2048];
    long n;
    while ((n = recv_nb(b, buf, sizeof(buf))) == 1000)
        ;
    if (n != 4)
        n = sc(SYS_RECV, b, L(buf), sizeof(buf), 0);
    CHECK(n == 4 && memcmp(buf, "late", 4) == 0);
    CHECK(exited_with(reap(child), 0));
    return 0;
}

int groups_and_multicast()
{
    long a = nl_socket(NETLINK_KTEST), b = nl_socket(NETLINK_KTEST), s = nl_socket(NETLINK_KTEST);
    CHECK(nl_bind(a, 0) == 0 && nl_bind(s, 0) == 0);
    // Group 0 and groups above the protocol's count are refused.
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 0) == -EINVAL);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 33) == -EINVAL);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 33) == -EINVAL);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 32) == 0);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 3) == 0);
    CHECK(nl_name(a).nl_groups == (4u | 1u << 31));
    // Bind subscribes to groups 1-32 from nl_groups.
    CHECK(nl_bind(b, 0, 1u << 4) == 0);
    CHECK(nl_name(b).nl_groups == 1u << 4);

    request q = make_request(NLKT_LISTENERS, NLM_F_REQUEST, 1, {5});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len && next_result(s) == 1);
    q = make_request(NLKT_LISTENERS, NLM_F_REQUEST, 1, {6});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len && next_result(s) == 0);

    // A send to group 3 (and so to the kernel socket, port 0, which
    // ignores a message that is no request) reaches the member.
    CHECK(setopt(a, SOL_NETLINK, NETLINK_PKTINFO, 1) == 0);
    CHECK(getopt(a, NETLINK_PKTINFO) == 1);
    CHECK(send_to(s, "mcast", 5, 0, 1u << 2) == 5);
    char buf[64];
    char ctl[64];
    sockaddr_nl from = {};
    iovec iov = {buf, sizeof(buf)};
    msghdr m = {};
    m.msg_name = &from;
    m.msg_namelen = sizeof(from);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    CHECK(sc(SYS_RECVMSG, a, L(&m), MSG_DONTWAIT) == 5);
    CHECK(from.nl_pid == nl_name(s).nl_pid && from.nl_groups == 4);
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    CHECK(cm && cm->cmsg_level == SOL_NETLINK && cm->cmsg_type == NETLINK_PKTINFO &&
          cm->cmsg_len == CMSG_LEN(sizeof(nl_pktinfo)));
    nl_pktinfo info;
    memcpy(&info, CMSG_DATA(cm), sizeof(info));
    CHECK(info.group == 3);
    CHECK(recv_nb(b, buf, sizeof(buf)) == -EAGAIN);

    // Leaving: no more copies, and the listener bit follows the last member.
    CHECK(setopt(a, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, 3) == 0);
    CHECK(send_to(s, "again", 5, 0, 1u << 2) == 5);
    CHECK(recv_nb(a, buf, sizeof(buf)) == -EAGAIN);
    sys_close((int)b);
    q = make_request(NLKT_LISTENERS, NLM_F_REQUEST, 1, {5});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len && next_result(s) == 0);
    return 0;
}

int notifications()
{
    long a = kt_socket(), b = kt_socket();
    CHECK(a >= 0 && b >= 0);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 2) == 0);
    CHECK(setopt(b, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 2) == 0);
    unsigned char buf[256];

    // With NLM_F_ECHO the requester gets its copy once, by unicast.
    request q = make_request(NLKT_NOTIFY, NLM_F_REQUEST | NLM_F_ECHO, 7, {2, 0xabc});
    CHECK(to_kernel(a, q) == (long)q.h.nlmsg_len);
    sockaddr_nl from = {};
    int fromlen = sizeof(from);
    CHECK(sc(SYS_RECVFROM, a, L(buf), sizeof(buf), MSG_DONTWAIT, L(&from), L(&fromlen)) == 20);
    CHECK(msg_at(buf, 0)->nlmsg_type == NLKT_NOTIFY && from.nl_pid == 0);
    CHECK(next_result(a) == 0);
    CHECK(recv_nb(a, buf, sizeof(buf)) == -EAGAIN);
    CHECK(recv_nb(b, buf, sizeof(buf)) == 20 && msg_at(buf, 0)->nlmsg_type == NLKT_NOTIFY);
    CHECK(recv_nb(b, buf, sizeof(buf)) == -EAGAIN);

    // Without it the requester is one member among others.
    q = make_request(NLKT_NOTIFY, NLM_F_REQUEST, 8, {2, 0xdef});
    CHECK(to_kernel(a, q) == (long)q.h.nlmsg_len);
    fromlen = sizeof(from);
    CHECK(sc(SYS_RECVFROM, a, L(buf), sizeof(buf), MSG_DONTWAIT, L(&from), L(&fromlen)) == 20);
    CHECK(from.nl_groups == 2);
    CHECK(next_result(a) == 0);
    CHECK(recv_nb(b, buf, sizeof(buf)) == 20);
    // Nobody in the group: -ESRCH.
    q = make_request(NLKT_NOTIFY, NLM_F_REQUEST, 9, {6, 1});
    CHECK(to_kernel(a, q) == (long)q.h.nlmsg_len && next_result(a) == -ESRCH);
    return 0;
}

int errors_and_overruns()
{
    long a = kt_socket(), b = kt_socket(), s = kt_socket();
    CHECK(a >= 0 && b >= 0 && s >= 0);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 4) == 0);
    CHECK(setopt(b, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, 4) == 0);
    CHECK(setopt(b, SOL_NETLINK, NETLINK_NO_ENOBUFS, 1) == 0);
    CHECK(getopt(b, NETLINK_NO_ENOBUFS) == 1);
    unsigned char buf[512];

    // set_err: the opted-out socket is passed over and counted.
    request q = make_request(NLKT_SET_ERR, NLM_F_REQUEST, 1, {4, ENOBUFS});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len && next_result(s) == 1);
    CHECK(recv_nb(a, buf, sizeof(buf)) == -ENOBUFS);
    CHECK(recv_nb(a, buf, sizeof(buf)) == -EAGAIN);
    CHECK(recv_nb(b, buf, sizeof(buf)) == -EAGAIN);
    q = make_request(NLKT_SET_ERR, NLM_F_REQUEST, 1, {4, EPIPE});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len && next_result(s) == 0);
    CHECK(recv_nb(b, buf, sizeof(buf)) == -EPIPE);

    // Kernel replies to a full socket are dropped: ENOBUFS once, then the
    // queued replies; with NETLINK_NO_ENOBUFS only the drop count grows.
    for (int opt_out = 0; opt_out < 2; opt_out++) {
        long f = kt_socket();
        CHECK(setopt(f, SOL_SOCKET, SO_RCVBUF, 2048) == 0);
        CHECK(setopt(f, SOL_NETLINK, NETLINK_NO_ENOBUFS, opt_out) == 0);
        request e = make_request(NLKT_ECHO, NLM_F_REQUEST, 1, {}, 200);
        for (int i = 0; i < 64; i++)
            CHECK(to_kernel(f, e) == (long)e.h.nlmsg_len);
        int replies = 0;
        long r;
        bool enobufs = false;
        while ((r = recv_nb(f, buf, sizeof(buf))) != -EAGAIN) {
            if (r == -ENOBUFS) {
                CHECK(!enobufs && replies == 0);
                enobufs = true;
                continue;
            }
            CHECK(r > 0);
            // Each dropped echo may leave its error acknowledgement.
            replies++;
        }
        CHECK(enobufs == !opt_out);
        CHECK(replies > 0 && replies < 64);
        // The drops show in /proc/net/netlink.
        char drops[16];
        CHECK(proc_field(NETLINK_KTEST, nl_name(f).nl_pid, 8, drops) && drops[0] != '0');
        sys_close((int)f);
    }
    return 0;
}

int credentials_and_options()
{
    long a = nl_socket(NETLINK_USERSOCK), b = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(a, 6300) == 0 && nl_bind(b, 6301) == 0);
    CHECK(setopt(b, SOL_SOCKET, SO_PASSCRED, 1) == 0);
    CHECK(send_to(a, "cred", 4, 6301) == 4);
    char buf[16], ctl[64];
    iovec iov = {buf, sizeof(buf)};
    msghdr m = {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    CHECK(sc(SYS_RECVMSG, b, L(&m), MSG_DONTWAIT) == 4);
    cmsghdr *cm = CMSG_FIRSTHDR(&m);
    CHECK(cm && cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_CREDENTIALS);
    ucred uc;
    memcpy(&uc, CMSG_DATA(cm), sizeof(uc));
    CHECK(uc.pid == (unsigned)sys_getpid() && uc.uid == 0 && uc.gid == 0);

    // The option table of level SOL_NETLINK.
    CHECK(getopt(a, NETLINK_PKTINFO) == 0);
    CHECK(getopt(a, NETLINK_BROADCAST_ERROR) == 0);
    CHECK(setopt(a, SOL_NETLINK, NETLINK_BROADCAST_ERROR, 1) == 0);
    CHECK(getopt(a, NETLINK_BROADCAST_ERROR) == 1);
    CHECK(getopt(a, NETLINK_ADD_MEMBERSHIP) == -ENOPROTOOPT);
    CHECK(setopt(a, SOL_NETLINK, 99, 1) == -ENOPROTOOPT);
    CHECK(setopt(a, SOL_NETLINK + 1, NETLINK_PKTINFO, 1) == -ENOPROTOOPT);
    int v = 0, len = 2;
    CHECK(sc(SYS_GETSOCKOPT, a, SOL_NETLINK, NETLINK_PKTINFO, L(&v), L(&len)) == -EINVAL);
    len = -1;
    CHECK(sc(SYS_GETSOCKOPT, a, SOL_NETLINK, NETLINK_PKTINFO, L(&v), L(&len)) == -EINVAL);
    len = 8;
    CHECK(sc(SYS_GETSOCKOPT, a, SOL_NETLINK, NETLINK_PKTINFO, L(&v), L(&len)) == 0 && len == 4);
    // A short value counts as 0.
    CHECK(setopt(a, SOL_NETLINK, NETLINK_BROADCAST_ERROR, 1) == 0);
    v = 1;
    CHECK(sc(SYS_SETSOCKOPT, a, SOL_NETLINK, NETLINK_BROADCAST_ERROR, L(&v), 2) == 0);
    CHECK(getopt(a, NETLINK_BROADCAST_ERROR) == 0);
    // Memory-mapped rings (their own tests cover them): a mapping covers
    // both rings exactly.
    nl_mmap_req req = {4096, 1, 2048, 2};
    CHECK(sc(SYS_SETSOCKOPT, a, SOL_NETLINK, NETLINK_RX_RING, L(&req), sizeof(req)) == 0);
    CHECK(sc(SYS_SETSOCKOPT, a, SOL_NETLINK, NETLINK_TX_RING, L(&req), sizeof(req)) == 0);
    CHECK((long)sys_mmap(nullptr, 4096, PROT_READ, MAP_SHARED, (int)a) == -EINVAL);
    // Calls netlink has no use for; device ioctls are refused, not passed on.
    char ifr[64] = {'l', 'o'};
    CHECK(sys(__NR_ioctl, a, SIOCGIFFLAGS, L(ifr)) == -EOPNOTSUPP);
    CHECK(sc(SYS_LISTEN, a, 1) == -EOPNOTSUPP);
    CHECK(sc(SYS_SHUTDOWN, a, 0) == -EOPNOTSUPP);
    CHECK(sc(SYS_ACCEPT, a, 0, 0) == -EOPNOTSUPP);
    return 0;
}

// ---- the request loop and acknowledgements

int request_loop()
{
    long s = kt_socket();
    CHECK(s >= 0);
    u32 me = nl_name(s).nl_pid;
    unsigned char buf[512];

    // An acknowledged request: the echo, then a 36-byte acknowledgement
    // carrying the request's header.
    request e = make_request(NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 41, {0x11111111}, 1);
    CHECK(to_kernel(s, e) == 21);
    // The reply's length covers its padding.
    CHECK(recv_nb(s, buf, sizeof(buf)) == 24 && msg_at(buf, 0)->nlmsg_type == NLKT_ECHO);
    CHECK(recv_nb(s, buf, sizeof(buf)) == 36);
    const nlmsghdr *h = msg_at(buf, 0);
    const nlmsgerr *err = (const nlmsgerr *)(buf + 16);
    CHECK(h->nlmsg_len == 36 && h->nlmsg_type == NLMSG_ERROR && h->nlmsg_flags == 0);
    CHECK(h->nlmsg_seq == 41 && h->nlmsg_pid == me);
    CHECK(err->error == 0 && memcmp(&err->msg, &e.h, sizeof(nlmsghdr)) == 0);

    // No NLM_F_REQUEST but NLM_F_ACK: acknowledged, the handler not called.
    e = make_request(NLKT_ECHO, NLM_F_ACK, 42, {1});
    CHECK(to_kernel(s, e) == 20);
    CHECK(recv_nb(s, buf, sizeof(buf)) == 36 && msg_at(buf, 0)->nlmsg_type == NLMSG_ERROR);
    CHECK(((const nlmsgerr *)(buf + 16))->error == 0);
    CHECK(recv_nb(s, buf, sizeof(buf)) == -EAGAIN);
    // A reserved type likewise, even as a request.
    e = make_request(NLMSG_DONE, NLM_F_REQUEST | NLM_F_ACK, 43, {1});
    CHECK(to_kernel(s, e) == 20);
    CHECK(recv_nb(s, buf, sizeof(buf)) == 36 && ((const nlmsgerr *)(buf + 16))->error == 0);
    // Neither a request nor an acknowledgement asked for: silence.
    e = make_request(NLKT_ECHO, 0, 44, {1});
    CHECK(to_kernel(s, e) == 20);
    CHECK(recv_nb(s, buf, sizeof(buf)) == -EAGAIN);

    // A refusal carries the whole request: 16 + 4 + 100 bytes.
    e = make_request(NLKT_FAIL, NLM_F_REQUEST, 45, {EPERM}, 80);
    CHECK(e.h.nlmsg_len == 100);
    for (int i = 1; i < 21; i++)
        e.w[i] = 0x01010101u * (u32)i;
    CHECK(to_kernel(s, e) == 100);
    CHECK(recv_nb(s, buf, sizeof(buf)) == 120);
    h = msg_at(buf, 0);
    err = (const nlmsgerr *)(buf + 16);
    CHECK(h->nlmsg_len == 120 && h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 45);
    CHECK(err->error == -EPERM && memcmp(&err->msg, &e, 100) == 0);
    // An unknown type of the protocol.
    e = make_request(99, NLM_F_REQUEST, 46);
    CHECK(to_kernel(s, e) == 16);
    CHECK(recv_nb(s, buf, sizeof(buf)) == 36 && ((const nlmsgerr *)(buf + 16))->error == -EOPNOTSUPP);

    // Several requests in one buffer; a length of 15 ends the loop there
    // silently, and what follows is never looked at.
    unsigned char batch[96] = {};
    request r1 = make_request(NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 50, {7});
    request r2 = make_request(NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 51, {8}, 1); // 21, padded to 24
    request r3 = make_request(NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 52, {9});
    memcpy(batch, &r1, 20);
    memcpy(batch + 20, &r2, 21);
    nlmsghdr bad = {15, NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 53, 0};
    memcpy(batch + 44, &bad, 16);
    memcpy(batch + 60, &r3, 20);
    CHECK(send_to(s, batch, 80, 0) == 80);
    u32 seqs[8];
    int n = 0;
    long got;
    while ((got = recv_nb(s, buf, sizeof(buf))) > 0 && n < 8)
        seqs[n++] = msg_at(buf, 0)->nlmsg_seq;
    CHECK(got == -EAGAIN && n == 4);
    CHECK(seqs[0] == 50 && seqs[1] == 50 && seqs[2] == 51 && seqs[3] == 51);

    // A buffer shorter than a header, or a header that claims more than
    // the buffer holds: nothing at all.
    CHECK(send_to(s, batch, 15, 0) == 15);
    nlmsghdr longer = {64, NLKT_ECHO, NLM_F_REQUEST | NLM_F_ACK, 60, 0};
    CHECK(send_to(s, &longer, sizeof(longer), 0) == 16);
    CHECK(recv_nb(s, buf, sizeof(buf)) == -EAGAIN);
    return 0;
}

// ---- dumps

// Reads one dump to its end with a reader buffer of `bufsize`: the part
// sizes, the messages' indices in order, the end's value and flags.
struct dump_seen {
    long parts;
    long first_part;
    long largest_part; // after the first
    long messages;
    int done_error;
    unsigned done_flags;
    bool in_order;
    bool truncated;
};

int read_dump(long fd, size_t bufsize, dump_seen &d)
{
    d = {};
    d.in_order = true;
    d.done_error = 12345;
    for (;;) {
        iovec iov = {big, bufsize};
        msghdr m = {};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        long n = sc(SYS_RECVMSG, fd, L(&m), MSG_DONTWAIT);
        if (n <= 0)
            return (int)n;
        if (m.msg_flags & MSG_TRUNC)
            d.truncated = true;
        if (d.parts == 0)
            d.first_part = n;
        else if (n > d.largest_part)
            d.largest_part = n;
        d.parts++;
        for (long off = 0; off + 16 <= n;) {
            const nlmsghdr *h = msg_at(big, off);
            if (h->nlmsg_type == NLMSG_DONE) {
                memcpy(&d.done_error, big + off + 16, 4);
                d.done_flags = h->nlmsg_flags;
                return 0;
            }
            if (h->nlmsg_type != NLKT_DUMP || !(h->nlmsg_flags & NLM_F_MULTI))
                return -1;
            u32 index;
            memcpy(&index, big + off + 16, 4);
            if (index != (u32)d.messages)
                d.in_order = false;
            d.messages++;
            off += (h->nlmsg_len + 3) & ~3u;
        }
    }
}

int dump_part_sizes()
{
    // 100 messages of 112 bytes: 34 fit the first part (3904 bytes of
    // room), later parts take what the reader offers, up to 16384.
    struct {
        size_t reader;
        long later_max;
    } rows[] = {{4096, 4096}, {32768, 16384}};
    for (auto &row : rows) {
        long s = kt_socket();
        request q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 70, {300, 96, 0});
        CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
        dump_seen d;
        CHECK(read_dump(s, row.reader, d) == 0);
        CHECK(d.messages == 300 && d.in_order && !d.truncated);
        CHECK(d.done_error == 0 && (d.done_flags & NLM_F_MULTI) && !(d.done_flags & NLM_F_DUMP_INTR));
        CHECK(d.first_part == 34 * 112);
        CHECK(d.largest_part <= row.later_max && d.largest_part > row.later_max - 112);
        sys_close((int)s);
    }
    return 0;
}

int dump_end_states()
{
    long s = kt_socket();
    dump_seen d;
    // An error from the dump ends it with NLMSG_DONE carrying the error.
    request q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 71, {3, 8, NLKT_DUMP_ERROR});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
    CHECK(read_dump(s, 8192, d) == 0);
    CHECK(d.messages == 3 && d.done_error == -ENOENT);
    // An empty dump is only its end.
    q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 72, {0, 8, 0});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
    CHECK(read_dump(s, 8192, d) == 0);
    CHECK(d.messages == 0 && d.parts == 1 && d.done_error == 0);
    // Data that changed between parts: the end says so.
    q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 73, {200, 96, NLKT_DUMP_CHANGE});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
    CHECK(read_dump(s, 8192, d) == 0);
    CHECK(d.messages == 200 && d.parts > 2 && !d.truncated && (d.done_flags & NLM_F_DUMP_INTR));
    return 0;
}

int second_dump_busy()
{
    long s = kt_socket();
    request q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 80, {500, 96, 0});
    CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
    request q2 = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP | NLM_F_ACK, 81, {5, 8, 0});
    CHECK(to_kernel(s, q2) == (long)q2.h.nlmsg_len);
    // /proc/net/netlink shows the dump running.
    char dump[16];
    CHECK(proc_field(NETLINK_KTEST, nl_name(s).nl_pid, 6, dump) && streq(dump, "1"));
    // The first part, then the refusal of the second dump.
    CHECK(recv_nb(s, big, sizeof(big)) == 34 * 112);
    CHECK(recv_nb(s, big, sizeof(big)) == 16 + 4 + (long)q2.h.nlmsg_len);
    const nlmsghdr *h = msg_at(big, 0);
    CHECK(h->nlmsg_type == NLMSG_ERROR && h->nlmsg_seq == 81);
    CHECK(((const nlmsgerr *)(big + 16))->error == -EBUSY);
    // The first dump goes on to its end; then a new one may start.
    long messages = 34;
    int done = 12345;
    for (;;) {
        long n = recv_nb(s, big, sizeof(big));
        CHECK(n > 0);
        h = msg_at(big, 0);
        if (h->nlmsg_type == NLMSG_DONE) {
            memcpy(&done, big + 16, 4);
            break;
        }
        messages += n / 112;
    }
    CHECK(messages == 500 && done == 0);
    CHECK(proc_field(NETLINK_KTEST, nl_name(s).nl_pid, 6, dump) && streq(dump, "0"));
    CHECK(to_kernel(s, q2) == (long)q2.h.nlmsg_len);
    dump_seen d;
    CHECK(read_dump(s, 8192, d) == 0 && d.messages == 5);
    // A started dump is never acknowledged: its end is the answer.
    CHECK(recv_nb(s, big, sizeof(big)) == -EAGAIN);
    return 0;
}

int dump_then_close()
{
    // Closing a socket in the middle of a dump ends it cleanly.
    for (int i = 0; i < 4; i++) {
        long s = kt_socket();
        request q = make_request(NLKT_DUMP, NLM_F_REQUEST | NLM_F_DUMP, 90, {1000, 96, 0});
        CHECK(to_kernel(s, q) == (long)q.h.nlmsg_len);
        if (i & 1)
            CHECK(recv_nb(s, big, 4096) > 0);
        sys_close((int)s);
    }
    return 0;
}

// ---- /proc and bad input

int proc_net_netlink()
{
    long s = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(s, 7777, 1u << 5) == 0);
    static char proc[16384];
    CHECK(read_file("/proc/net/netlink", proc, sizeof(proc)) > 0);
    const char *head = "sk       Eth Pid    Groups   Rmem     Wmem     Dump     Locks     Drops     Inode\n";
    CHECK(starts_with(proc, head));
    bool kernel_seen = false, mine = false;
    for (char *line = proc; *line;) {
        char *end = line;
        while (*end && *end != '\n')
            end++;
        *end = 0;
        // The address, then "Eth Pid Groups" in their columns.
        char *p = line;
        while (*p && *p != ' ')
            p++;
        if (starts_with(p, " 31  0      00000000 "))
            kernel_seen = true;
        if (starts_with(p, " 2   7777   00000020 0        0        0 "))
            mine = true;
        line = end + 1;
    }
    CHECK(kernel_seen && mine);
    return 0;
}

int bad_input()
{
    void *bad = unmapped();
    long s = nl_socket(NETLINK_USERSOCK), r = nl_socket(NETLINK_USERSOCK);
    CHECK(nl_bind(r, 7100) == 0);
    CHECK(sc(SYS_BIND, s, L(bad), sizeof(sockaddr_nl)) == -EFAULT);
    sockaddr_nl to = nl_addr(7100);
    CHECK(sc(SYS_SENDTO, s, L(bad), 16, 0, L(&to), sizeof(to)) == -EFAULT);
    CHECK(sc(SYS_SENDTO, s, L("x"), 1, 0, L(bad), sizeof(to)) == -EFAULT);
    // A destination of another family, or too short to hold one.
    to.nl_family = 0;
    CHECK(sc(SYS_SENDTO, s, L("x"), 1, 0, L(&to), sizeof(to)) == -EINVAL);
    to.nl_family = AF_NETLINK;
    CHECK(sc(SYS_SENDTO, s, L("x"), 1, 0, L(&to), 4) == -EINVAL);
    CHECK(send_to(s, "data", 4, 7100) == 4);
    CHECK(sc(SYS_RECV, r, L(bad), 16, MSG_DONTWAIT) == -EFAULT);
    int len = sizeof(sockaddr_nl);
    CHECK(sc(SYS_GETSOCKNAME, s, L(bad), L(&len)) == -EFAULT);
    CHECK(sc(SYS_SETSOCKOPT, s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, L(bad), 4) == -EFAULT);
    CHECK(sc(SYS_GETSOCKOPT, s, SOL_NETLINK, NETLINK_PKTINFO, L(bad), L(&len)) == -EFAULT);
    CHECK(sc(SYS_GETSOCKOPT, s, SOL_NETLINK, NETLINK_PKTINFO, L(&len), L(bad)) == -EFAULT);
    // Nothing to any port of a protocol nobody serves at port 0.
    CHECK(send_to(s, "x", 1, 0) == -ECONNREFUSED);
    CHECK(send_to(s, "x", 1, 7101) == -ECONNREFUSED);
    return 0;
}

} // namespace

CASES({"autobind_order", autobind_order}, {"bind_rules", bind_rules}, {"socket_creation", socket_creation},
      {"many_ports", many_ports},
      {"connected_socket", connected_socket}, {"truncation_and_sizes", truncation_and_sizes},
      {"full_receiver", full_receiver}, {"groups_and_multicast", groups_and_multicast},
      {"notifications", notifications}, {"errors_and_overruns", errors_and_overruns},
      {"credentials_and_options", credentials_and_options}, {"request_loop", request_loop},
      {"dump_part_sizes", dump_part_sizes}, {"dump_end_states", dump_end_states},
      {"second_dump_busy", second_dump_busy}, {"dump_then_close", dump_then_close},
      {"proc_net_netlink", proc_net_netlink}, {"bad_input", bad_input})
