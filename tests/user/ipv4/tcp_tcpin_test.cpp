// What a TCP receiver shows a program on lo: a large stream arrives whole
// and in order, mostly over the header-predicted path; a half-closed peer
// reads end of file and still sends; a peer that closes with unread data
// resets the connection (ECONNRESET, then EPIPE); urgent data, read out
// of band or inline, with the mark reported where it stands.
//
// Every case runs in a network namespace of its own with lo up.  Waits
// are bounded by a receive timeout or a poll of ten seconds: lo delivers
// within the sending call, only what never comes waits that long.
#include <uapi/tovix/in.h>
#include <uapi/tovix/ioctls.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"

namespace {

using namespace inet_client;
using namespace tcp_client;

struct sockaddr_in lo_port(u16 port)
{
    struct sockaddr_in sin = to_addr(LOOPBACK);
    sin.sin_port = bswap16(port);
    return sin;
}

int listener(u16 port)
{
    int fd = inet_socket(SOCK_STREAM, 0);
    if (fd < 0)
        return fd;
    struct sockaddr_in sin = lo_port(port);
    if (sock_call(SYS_BIND, fd, L(&sin), sizeof(sin)) < 0 || sock_call(SYS_LISTEN, fd, 8) < 0) {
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
    struct sockaddr_in sin = lo_port(port);
    if (sock_call(SYS_CONNECT, fd, L(&sin), sizeof(sin)) < 0) {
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

// A connected pair over lo: client and server ends.
bool pair(u16 port, int *c, int *s)
{
    int l = listener(port);
    if (l < 0)
        return false;
    *c = connected(port);
    *s = *c >= 0 ? accepted(l) : -1;
    sys_close(l);
    return *c >= 0 && *s >= 0;
}

long send_flags(int fd, const void *buf, size_t len, int flags)
{
    return sock_call(SYS_SENDTO, fd, L(buf), (long)len, flags, 0, 0);
}

long recv_flags(int fd, void *buf, size_t len, int flags)
{
    return sock_call(SYS_RECVFROM, fd, L(buf), (long)len, flags, 0, 0);
}

int ioctl_int(int fd, unsigned long req)
{
    int v = -1;
    long r = sys(__NR_ioctl, fd, (long)req, L(&v));
    return r < 0 ? (int)r : v;
}

constexpr size_t STREAM_BYTES = 1 << 20;
unsigned char sbuf[65536];
unsigned char rbuf[65536];

unsigned char pattern(size_t i) { return (unsigned char)(i * 7 + (i >> 9)); }

int stream_writer(long fd)
{
    for (size_t off = 0; off < STREAM_BYTES; off += sizeof(sbuf)) {
        for (size_t i = 0; i < sizeof(sbuf); i++)
            sbuf[i] = pattern(off + i);
        size_t done = 0;
        while (done < sizeof(sbuf)) {
            long n = sys_write((int)fd, sbuf + done, sizeof(sbuf) - done);
            if (n <= 0)
                return 1;
            done += (size_t)n;
        }
    }
    sys_close((int)fd);
    return 0;
}

// ---- cases

int stream_arrives_whole_and_in_order()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(pair(5001, &c, &s));
    long long hits0 = tcpext("TCPHPHits"), user0 = tcpext("TCPHPHitsToUser");
    long pid = spawn(stream_writer, c);
    CHECK(pid > 0);
    sys_close(c);
    size_t got = 0;
    for (;;) {
        long n = sys_read(s, rbuf, sizeof(rbuf));
        CHECK(n >= 0);
        if (n == 0)
            break;
        for (long i = 0; i < n; i++)
            CHECK(rbuf[i] == pattern(got + (size_t)i));
        got += (size_t)n;
    }
    CHECK(got == STREAM_BYTES);
    CHECK(exited_with(reap(pid), 0));
    // In-order data on an idle receiver takes the predicted path.
    CHECK(tcpext("TCPHPHits") + tcpext("TCPHPHitsToUser") > hits0 + user0);
    return 0;
}

int half_close_reads_eof_and_still_sends()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(pair(5002, &c, &s));
    CHECK(sys_write(c, "last", 4) == 4);
    CHECK(sock_call(SYS_SHUTDOWN, c, SHUT_WR) == 0);
    char buf[16];
    CHECK(sys_read(s, buf, sizeof(buf)) == 4);
    CHECK(sys_read(s, buf, sizeof(buf)) == 0); // the FIN: end of file
    CHECK(sys_read(s, buf, sizeof(buf)) == 0); // and it stays so
    // The other direction is open.
    CHECK(sys_write(s, "reply", 5) == 5);
    CHECK(sys_read(c, buf, sizeof(buf)) == 5 && memcmp(buf, "reply", 5) == 0);
    CHECK(sys_close(s) == 0);
    CHECK(sys_read(c, buf, sizeof(buf)) == 0);
    return 0;
}

int close_with_unread_data_resets()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(pair(5003, &c, &s));
    CHECK(sys_write(c, "unread", 6) == 6);
    // Let the data reach the server before it closes without reading.
    CHECK(wait_for(s, POLLIN));
    CHECK(sys_close(s) == 0);
    CHECK(wait_for(c, POLLIN | POLLERR | POLLHUP));
    char buf[8];
    CHECK(sys_read(c, buf, sizeof(buf)) == -ECONNRESET);
    // The connection is gone: sending fails, without a signal here.
    CHECK(send_flags(c, "x", 1, MSG_NOSIGNAL) == -EPIPE);
    return 0;
}

int urgent_byte_out_of_band_and_inline()
{
    static const struct {
        const char *name;
        bool inline_oob;
    } rows[] = {{"out of band", false}, {"inline", true}};
    u16 port = 5004;
    for (const auto &row : rows) {
        CHECK(fresh_namespace());
        int c, s;
        CHECK(pair(port++, &c, &s));
        if (row.inline_oob)
            CHECK(set_int(s, SOL_SOCKET, SO_OOBINLINE, 1) == 0);
        char buf[16];
        // Nothing urgent yet.
        CHECK(recv_flags(s, buf, 1, MSG_OOB | MSG_DONTWAIT) == -EINVAL);
        CHECK(send_flags(c, "ab", 2, 0) == 2);
        CHECK(send_flags(c, "!", 1, MSG_OOB) == 1);
        CHECK(send_flags(c, "cd", 2, 0) == 2);
        CHECK(wait_for(s, POLLPRI));
        // Reading stops at the mark.
        CHECK(ioctl_int(s, SIOCATMARK) == 0);
        CHECK(sys_read(s, buf, sizeof(buf)) == 2 && memcmp(buf, "ab", 2) == 0);
        CHECK(ioctl_int(s, SIOCATMARK) == 1);
        if (row.inline_oob) {
            CHECK(recv_flags(s, buf, 1, MSG_OOB) == -EINVAL);
            CHECK(sys_read(s, buf, sizeof(buf)) >= 1 && buf[0] == '!');
        } else {
            CHECK(recv_flags(s, buf, 1, MSG_OOB) == 1 && buf[0] == '!');
            // Once read it cannot be read again.
            CHECK(recv_flags(s, buf, 1, MSG_OOB) == -EINVAL);
            CHECK(sys_read(s, buf, sizeof(buf)) == 2 && memcmp(buf, "cd", 2) == 0);
        }
        sys_close(c);
        sys_close(s);
    }
    return 0;
}

int unmapped_receive_buffer_faults()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(pair(5010, &c, &s));
    CHECK(sys_write(c, "data", 4) == 4);
    CHECK(wait_for(s, POLLIN));
    CHECK(sys_read(s, (void *)16, 4) == -EFAULT);
    // The data is still there for a good buffer.
    char buf[8];
    CHECK(sys_read(s, buf, sizeof(buf)) == 4 && memcmp(buf, "data", 4) == 0);
    return 0;
}

} // namespace

CASES({"stream_arrives_whole_and_in_order", stream_arrives_whole_and_in_order},
      {"half_close_reads_eof_and_still_sends", half_close_reads_eof_and_still_sends},
      {"close_with_unread_data_resets", close_with_unread_data_resets},
      {"urgent_byte_out_of_band_and_inline", urgent_byte_out_of_band_and_inline},
      {"unmapped_receive_buffer_faults", unmapped_receive_buffer_faults})
