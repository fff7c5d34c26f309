// TCP's sending side as a program on lo sees it: small writes under
// TCP_CORK leave as few segments while TCP_NODELAY sends each at once
// (the Tcp OutSegs counter tells), a large stream of 64 KiB writes arrives
// whole and in order through the large lo segments, as does one of writes
// and reads at every alignment and odd length, many tiny writes keep
// their order, and a FIN after the data reaches the peer as end of stream.
//
// Every case runs in a network namespace of its own with lo up, so ports
// and counters start fresh.  Reads give up after ten seconds; nothing
// here waits for a fixed time.
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"

namespace {

using namespace inet_client;
using namespace tcp_client;

// A connected pair over lo: *cl the client's end, *sv the accepted one.
bool tcp_pair(u16 port, int *cl, int *sv)
{
    int lfd = inet_socket(SOCK_STREAM, 0);
    if (lfd < 0)
        return false;
    struct sockaddr_in sin = sin_of(LOOPBACK, port);
    if (sock_call(SYS_BIND, lfd, L(&sin), sizeof(sin)) < 0 || sock_call(SYS_LISTEN, lfd, 4) < 0) {
        sys_close(lfd);
        return false;
    }
    *cl = inet_socket(SOCK_STREAM, 0);
    if (*cl < 0 || sock_call(SYS_CONNECT, *cl, L(&sin), sizeof(sin)) < 0) {
        sys_close(lfd);
        return false;
    }
    *sv = (int)sock_call(SYS_ACCEPT, lfd, 0, 0);
    sys_close(lfd);
    if (*sv < 0)
        return false;
    recv_timeout(*sv, 10);
    recv_timeout(*cl, 10);
    return true;
}

// Reads exactly n bytes (or fails on error, timeout or end of stream).
bool read_all(int fd, unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        long r = sys_read(fd, buf + got, n - got);
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return true;
}

unsigned char sbuf[65536];
unsigned char rbuf[65536];

// Segments sent for twenty 10-byte writes, corked or not.
long long segments_for_small_writes(bool cork, u16 port)
{
    int cl, sv;
    if (!tcp_pair(port, &cl, &sv))
        return -1;
    if (set_int(cl, IPPROTO_TCP, cork ? TCP_CORK : TCP_NODELAY, 1) < 0)
        return -1;
    long long before = tcp_counter("OutSegs");
    for (int i = 0; i < 20; i++) {
        for (int j = 0; j < 10; j++)
            sbuf[j] = (unsigned char)(i * 10 + j);
        if (sys_write(cl, sbuf, 10) != 10)
            return -1;
    }
    if (cork && set_int(cl, IPPROTO_TCP, TCP_CORK, 0) < 0)
        return -1;
    if (!read_all(sv, rbuf, 200))
        return -1;
    for (int i = 0; i < 200; i++)
        if (rbuf[i] != (unsigned char)i)
            return -1;
    long long after = tcp_counter("OutSegs");
    sys_close(cl);
    sys_close(sv);
    return after - before;
}

int cork_coalesces_small_writes()
{
    CHECK(fresh_namespace());
    struct {
        bool cork;
        long long at_least, at_most;
    } cases[] = {
        // Each write is a segment of its own (ACKs of the peer come on top).
        {false, 20, 1000},
        // One data segment on uncork, and the peer's ACKs.
        {true, 1, 6},
    };
    u16 port = 5101;
    for (auto &c : cases) {
        long long segs = segments_for_small_writes(c.cork, port++);
        CHECK(segs >= c.at_least && segs <= c.at_most);
    }
    return 0;
}

// 4 MiB in 64 KiB writes from a child; the parent checks every byte and
// the end of stream after the child's shutdown.
int bulk_stream_arrives_whole()
{
    CHECK(fresh_namespace());
    int cl, sv;
    CHECK(tcp_pair(5102, &cl, &sv));
    constexpr int CHUNKS = 64;
    long pid = sys(__NR_fork);
    CHECK(pid >= 0);
    if (pid == 0) {
        sys_close(sv);
        for (int c = 0; c < CHUNKS; c++) {
            for (size_t i = 0; i < sizeof(sbuf); i++)
                sbuf[i] = (unsigned char)(i * 7 + (size_t)c * 3 + (i >> 9));
            size_t off = 0;
            while (off < sizeof(sbuf)) {
                long w = sys_write(cl, sbuf + off, sizeof(sbuf) - off);
                if (w <= 0)
                    sys(__NR_exit, 1);
                off += (size_t)w;
            }
        }
        sys(__NR_exit, sock_call(SYS_SHUTDOWN, cl, SHUT_WR) == 0 ? 0 : 2);
    }
    sys_close(cl);
    for (int c = 0; c < CHUNKS; c++) {
        CHECK(read_all(sv, rbuf, sizeof(rbuf)));
        for (size_t i = 0; i < sizeof(rbuf); i++)
            CHECK(rbuf[i] == (unsigned char)(i * 7 + (size_t)c * 3 + (i >> 9)));
    }
    CHECK(sys_read(sv, rbuf, 1) == 0);
    int status = -1;
    CHECK(sys(__NR_wait4, pid, L(&status), 0, 0) == pid && status == 0);
    sys_close(sv);
    return 0;
}

// The byte at stream position i, for the stream of mixed writes below.
unsigned char mixed_byte(size_t i) { return (unsigned char)(i * 13 + (i >> 8) + (i >> 17)); }

// Writes and reads whose buffers sit at every offset within eight, with
// lengths that end segments, page fragments and linear rooms anywhere:
// plain writes, then writev with several elements of differing alignment;
// the reader reads into odd offsets with odd lengths.  However the sender
// places the bytes inside its buffers, every one arrives in order.
int writes_at_every_alignment_arrive_whole()
{
    CHECK(fresh_namespace());
    int cl, sv;
    CHECK(tcp_pair(5105, &cl, &sv));
    constexpr size_t TOTAL = 3 << 20;
    long pid = sys(__NR_fork);
    CHECK(pid >= 0);
    if (pid == 0) {
        sys_close(sv);
        // Room for a write of up to 40000 bytes at any offset below 16.
        static unsigned char src[3][40016];
        size_t pos = 0;
        for (unsigned int turn = 0; pos < TOTAL; turn++) {
            struct iovec iov[3];
            int n = turn % 2 ? 3 : 1;
            size_t total = 0;
            for (int k = 0; k < n; k++) {
                size_t off = (turn * 5 + (unsigned int)k * 3) % 16;
                size_t len = 1 + (turn * 7919 + (unsigned int)k * 104729) % 40000;
                if (pos + total + len > TOTAL)
                    len = TOTAL - pos - total;
                for (size_t i = 0; i < len; i++)
                    src[k][off + i] = mixed_byte(pos + total + i);
                iov[k].iov_base = src[k] + off;
                iov[k].iov_len = len;
                total += len;
                if (pos + total == TOTAL) {
                    n = k + 1;
                    break;
                }
            }
            size_t done = 0;
            while (done < total) {
                // What a short write left is sent again as a plain write.
                long w;
                if (done == 0)
                    w = sys(__NR_writev, cl, L(iov), n);
                else {
                    size_t skip = done, k = 0;
                    while (skip >= iov[k].iov_len)
                        skip -= iov[k++].iov_len;
                    w = sys_write(cl, (unsigned char *)iov[k].iov_base + skip, iov[k].iov_len - skip);
                }
                if (w <= 0)
                    sys(__NR_exit, 1);
                done += (size_t)w;
            }
            pos += total;
        }
        sys(__NR_exit, sock_call(SYS_SHUTDOWN, cl, SHUT_WR) == 0 ? 0 : 2);
    }
    sys_close(cl);
    size_t pos = 0;
    for (unsigned int turn = 0; pos < TOTAL; turn++) {
        size_t off = (turn * 3) % 8;
        size_t want = 1 + (turn * 6007) % (sizeof(rbuf) - 8);
        long r = sys_read(sv, rbuf + off, want);
        CHECK(r > 0 && (size_t)r <= want && pos + (size_t)r <= TOTAL);
        for (long i = 0; i < r; i++)
            CHECK(rbuf[off + (size_t)i] == mixed_byte(pos + (size_t)i));
        pos += (size_t)r;
    }
    CHECK(sys_read(sv, rbuf, 1) == 0);
    int status = -1;
    CHECK(sys(__NR_wait4, pid, L(&status), 0, 0) == pid && status == 0);
    sys_close(sv);
    return 0;
}

// Thousands of one-byte writes with Nagle on: however they are grouped on
// the wire, the bytes arrive in order and none is lost.
int tiny_writes_keep_order()
{
    CHECK(fresh_namespace());
    int cl, sv;
    CHECK(tcp_pair(5103, &cl, &sv));
    constexpr int N = 3000;
    long pid = sys(__NR_fork);
    CHECK(pid >= 0);
    if (pid == 0) {
        sys_close(sv);
        for (int i = 0; i < N; i++) {
            unsigned char b = (unsigned char)(i * 11);
            if (sys_write(cl, &b, 1) != 1)
                sys(__NR_exit, 1);
        }
        sys(__NR_exit, sock_call(SYS_SHUTDOWN, cl, SHUT_WR) == 0 ? 0 : 2);
    }
    sys_close(cl);
    static unsigned char got[N];
    CHECK(read_all(sv, got, N));
    for (int i = 0; i < N; i++)
        CHECK(got[i] == (unsigned char)(i * 11));
    CHECK(sys_read(sv, rbuf, 1) == 0);
    int status = -1;
    CHECK(sys(__NR_wait4, pid, L(&status), 0, 0) == pid && status == 0);
    sys_close(sv);
    return 0;
}

// Every segment that leaves is counted: a 256 KiB transfer in four
// writes, each read back before the next, adds at least one segment per
// write to OutSegs.
int out_segments_counted()
{
    CHECK(fresh_namespace());
    int cl, sv;
    CHECK(tcp_pair(5104, &cl, &sv));
    long long before = tcp_counter("OutSegs");
    CHECK(before >= 0);
    for (size_t i = 0; i < sizeof(sbuf); i++)
        sbuf[i] = (unsigned char)i;
    for (int c = 0; c < 4; c++) {
        CHECK(sys_write(cl, sbuf, sizeof(sbuf)) == (long)sizeof(sbuf));
        CHECK(read_all(sv, rbuf, sizeof(rbuf)));
    }
    CHECK(tcp_counter("OutSegs") - before >= 4);
    sys_close(cl);
    sys_close(sv);
    return 0;
}

} // namespace

CASES({"cork_coalesces_small_writes", cork_coalesces_small_writes},
      {"bulk_stream_arrives_whole", bulk_stream_arrives_whole},
      {"writes_at_every_alignment_arrive_whole", writes_at_every_alignment_arrive_whole},
      {"tiny_writes_keep_order", tiny_writes_keep_order},
      {"out_segments_counted", out_segments_counted})
