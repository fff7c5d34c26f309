// A TCP connection as a program on lo uses it: half-close and the ways a
// close or a reset end the stream, the receive flags and queue queries,
// the TCP options with the connection report, corking, urgent data and
// bad input.
//
// Every case runs in a network namespace of its own with lo up.  Waits
// are bounded by a receive timeout or a poll of ten seconds: lo delivers
// within the sending call, only what never comes waits that long.
#include <uapi/tovix/in.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>
#include <uapi/tovix/tcp.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"

namespace {

using namespace inet_client;
using namespace tcp_client;

long tx(int fd, const void *buf, size_t len, int flags = 0) { return sock_call(SYS_SEND, fd, L(buf), (long)len, flags); }
long rx(int fd, void *buf, size_t len, int flags = 0) { return sock_call(SYS_RECV, fd, L(buf), (long)len, flags); }
long ioctl_int(int fd, unsigned long cmd, int *v) { return sys(__NR_ioctl, fd, (long)cmd, L(v)); }

long get_int(int fd, int level, int name, int *v)
{
    int len = sizeof(*v);
    return getopt(fd, level, name, v, &len);
}

// A connected pair over 127.0.0.1:port: `c` the client, `s` the accepted
// end; both read with a ten-second limit.
bool tcp_pair(u16 port, int *c, int *s)
{
    int l = inet_socket(SOCK_STREAM, 0);
    if (l < 0)
        return false;
    struct sockaddr_in sin = sin_of(LOOPBACK, port);
    if (sock_call(SYS_BIND, l, L(&sin), sizeof(sin)) < 0 || sock_call(SYS_LISTEN, l, 4) < 0)
        return false;
    *c = inet_socket(SOCK_STREAM, 0);
    if (*c < 0 || sock_call(SYS_CONNECT, *c, L(&sin), sizeof(sin)) < 0)
        return false;
    *s = (int)sock_call(SYS_ACCEPT, l, 0, 0);
    sys_close(l);
    if (*s < 0)
        return false;
    recv_timeout(*c, 10);
    recv_timeout(*s, 10);
    return true;
}

char buf[65536];

void on_signal(int) {}

// ---------------------------------------------------------------- cases

// After shutdown(SHUT_WR) the peer reads the end of stream and still
// sends; a second shutdown and reads of the shut side behave.
int half_close_gives_eof_and_peer_still_sends()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(tcp_pair(5001, &c, &s));
    CHECK(tx(c, "last words", 10) == 10);
    CHECK(sock_call(SYS_SHUTDOWN, c, SHUT_WR) == 0);
    CHECK(rx(s, buf, sizeof(buf), MSG_WAITALL) == 10);
    CHECK(memcmp(buf, "last words", 10) == 0);
    CHECK(rx(s, buf, sizeof(buf)) == 0);
    CHECK(rx(s, buf, sizeof(buf)) == 0);
    CHECK(wait_for(s, POLLIN) && wait_for(s, POLLRDHUP));

    CHECK(tx(s, "reply", 5) == 5);
    CHECK(rx(c, buf, sizeof(buf)) == 5);
    CHECK(memcmp(buf, "reply", 5) == 0);
    CHECK(tx(c, "x", 1, MSG_NOSIGNAL) == -EPIPE);

    CHECK(sys_close(s) == 0);
    CHECK(rx(c, buf, sizeof(buf)) == 0);
    CHECK(sys_close(c) == 0);
    return 0;
}

// Ends that discard: unread data at close, or a zero linger time, reset
// the connection; the peer reads ECONNRESET once, then EOF, and a write
// to it after the reset fails with EPIPE and raises SIGPIPE unless asked not to.
int resets_reach_the_peer()
{
    CHECK(fresh_namespace());
    struct row {
        const char *what;
        bool unread, linger0;
    };
    static const row rows[] = {{"unread data at close", true, false}, {"linger 0", false, true}};
    u16 port = 5010;
    for (const row &r : rows) {
        int c, s;
        CHECK(tcp_pair(port++, &c, &s));
        long long resets = tcp_counter("OutRsts");
        if (r.unread) {
            CHECK(tx(c, "never read", 10) == 10);
            // The bytes are in s's queue before it closes.
            CHECK(wait_for(s, POLLIN));
        }
        if (r.linger0) {
            struct linger lg = {1, 0};
            CHECK(setopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)) == 0);
        }
        CHECK(sys_close(s) == 0);
        CHECK(wait_for(c, POLLIN | POLLERR));
        CHECK(rx(c, buf, sizeof(buf)) == -ECONNRESET);
        CHECK(rx(c, buf, sizeof(buf)) == 0);
        CHECK(tcp_counter("OutRsts") >= resets + 1);

        // With SIGPIPE blocked it stays pending where it can be seen, and
        // is taken again before the next row unblocks it.
        sigset_t pipe = sigset_of(SIGPIPE);
        CHECK(sys_rt_sigprocmask(SIG_BLOCK, &pipe, nullptr) == 0);
        sigset_t pending = {};
        CHECK(tx(c, "x", 1, MSG_NOSIGNAL) == -EPIPE);
        CHECK(sys(__NR_rt_sigpending, L(&pending), 8) == 0);
        CHECK(!sigset_has(pending, SIGPIPE));
        CHECK(tx(c, "x", 1) == -EPIPE);
        CHECK(sys(__NR_rt_sigpending, L(&pending), 8) == 0);
        CHECK(sigset_has(pending, SIGPIPE));
        siginfo_t info;
        timespec zero = {0, 0};
        CHECK(sys(__NR_rt_sigtimedwait, L(&pipe), L(&info), L(&zero), 8) == SIGPIPE);
        CHECK(sys_rt_sigprocmask(SIG_UNBLOCK, &pipe, nullptr) == 0);
        sys_close(c);
    }
    return 0;
}

// Peeking, not waiting, waiting for all, and the queue sizes.
int receive_flags_and_queue_queries()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(tcp_pair(5020, &c, &s));
    int v;
    CHECK(rx(s, buf, 10, MSG_DONTWAIT) == -EAGAIN);
    CHECK(ioctl_int(s, SIOCINQ, &v) == 0 && v == 0);

    CHECK(tx(c, "0123456789", 10) == 10);
    CHECK(wait_for(s, POLLIN));
    CHECK(ioctl_int(s, SIOCINQ, &v) == 0 && v == 10);
    CHECK(rx(s, buf, 4, MSG_PEEK) == 4 && memcmp(buf, "0123", 4) == 0);
    CHECK(rx(s, buf, 4, MSG_PEEK) == 4 && memcmp(buf, "0123", 4) == 0);
    CHECK(rx(s, buf, 4, 0) == 4 && memcmp(buf, "0123", 4) == 0);
    CHECK(ioctl_int(s, SIOCINQ, &v) == 0 && v == 6);
    CHECK(rx(s, buf, 100, MSG_TRUNC | MSG_DONTWAIT) >= 0); // taken, not copied
    CHECK(ioctl_int(s, SIOCINQ, &v) == 0 && v == 0);

    // Everything sent is acknowledged on lo before long: SIOCOUTQ drains.
    CHECK(ioctl_int(c, SIOCOUTQ, &v) == 0);
    for (int i = 0; i < 1000 && v != 0; i++) {
        sleep_ms(10);
        CHECK(ioctl_int(c, SIOCOUTQ, &v) == 0);
    }
    CHECK(v == 0);

    // MSG_WAITALL returns short at the end of the stream ...
    CHECK(tx(c, "abc", 3) == 3);
    CHECK(sock_call(SYS_SHUTDOWN, c, SHUT_WR) == 0);
    CHECK(rx(s, buf, 100, MSG_WAITALL) == 3);

    // ... and when a signal interrupts it after some data came.
    int c2, s2;
    CHECK(tcp_pair(5021, &c2, &s2));
    CHECK(set_handler(SIGALRM, (void *)on_signal, 0) == 0);
    CHECK(tx(c2, "12345", 5) == 5);
    sys_alarm(1);
    CHECK(rx(s2, buf, 100, MSG_WAITALL) == 5);
    sys_close(c2);
    sys_close(s2);
    sys_close(c);
    sys_close(s);
    return 0;
}

int tcp_options_and_report()
{
    CHECK(fresh_namespace());
    int fd = inet_socket(SOCK_STREAM, 0);
    CHECK(fd >= 0);
    struct row {
        int opt, val;
        long err;
    };
    static const row rows[] = {
        {TCP_MAXSEG, 87, -EINVAL}, {TCP_MAXSEG, 88, 0},     {TCP_MAXSEG, 32767, 0}, {TCP_MAXSEG, 32768, -EINVAL},
        {TCP_NODELAY, 1, 0},       {TCP_CORK, 1, 0},        {TCP_CORK, 0, 0},       {TCP_KEEPCNT, 128, -EINVAL},
        {TCP_SYNCNT, 0, -EINVAL},  {TCP_DEFER_ACCEPT, 3, 0}, {15, 1, -ENOPROTOOPT},
    };
    for (const row &r : rows)
        CHECK(set_int(fd, SOL_TCP, r.opt, r.val) == r.err);
    int v;
    CHECK(get_int(fd, SOL_TCP, TCP_NODELAY, &v) == 0 && v == 1);
    CHECK(get_int(fd, SOL_TCP, TCP_DEFER_ACCEPT, &v) == 0 && v == 3);

    struct nrow {
        const char *name;
        long err;
        const char *now;
    };
    static const nrow names[] = {{"reno", 0, "reno"}, {"cubic", 0, "cubic"}, {"vegas-like", -ENOENT, "cubic"}};
    for (const nrow &r : names) {
        CHECK(setopt(fd, SOL_TCP, TCP_CONGESTION, r.name, (int)strlen(r.name)) == r.err);
        char name[16] = {};
        int len = sizeof(name);
        CHECK(getopt(fd, SOL_TCP, TCP_CONGESTION, name, &len) == 0);
        CHECK(streq(name, r.now));
    }
    sys_close(fd);

    int c, s;
    CHECK(tcp_pair(5030, &c, &s));
    CHECK(tx(c, "ping", 4) == 4 && rx(s, buf, 4, MSG_WAITALL) == 4);
    struct tcp_info info;
    int len = 200;
    CHECK(getopt(c, SOL_TCP, TCP_INFO, &info, &len) == 0);
    CHECK(len == (int)sizeof(info) && len == 120);
    CHECK(info.tcpi_state == TCP_ESTABLISHED);
    CHECK(info.tcpi_options & TCPI_OPT_TIMESTAMPS);
    CHECK(info.tcpi_options & TCPI_OPT_SACK);
    CHECK(info.tcpi_snd_mss > 0 && info.tcpi_snd_mss <= 65483);
    CHECK(info.tcpi_rto >= 200000);
    CHECK(info.tcpi_snd_cwnd >= 2);
    CHECK(info.tcpi_total_retrans == 0);
    sys_close(c);
    sys_close(s);
    return 0;
}

// Under TCP_CORK a hundred small writes leave as one segment once the
// cork is pulled; with TCP_NODELAY and no cork each write leaves at once
// while the congestion window allows, so at least the initial window of
// ten goes out one write per segment (later ones may merge behind the
// receiver's delayed ACKs).  Autocorking, which would merge writes while
// earlier ones sit below TCP, is off for this.
int cork_coalesces_small_writes()
{
    // TCP's settings are global: they are shown (and set) only in the
    // first network namespace, so set them before leaving it.
    CHECK(proc_ready());
    CHECK(write_text_file("/proc/sys/net/ipv4/tcp_autocorking", "0\n") > 0);
    CHECK(fresh_namespace());
    struct row {
        bool cork;
        long long least, most; // data segments sent
    };
    static const row rows[] = {{true, 1, 1}, {false, 10, 100}};
    u16 port = 5040;
    for (const row &r : rows) {
        int c, s;
        CHECK(tcp_pair(port++, &c, &s));
        CHECK(set_int(c, SOL_TCP, TCP_NODELAY, 1) == 0);
        CHECK(set_int(c, SOL_TCP, TCP_CORK, r.cork) == 0);
        long long before = tcpext("TCPOrigDataSent");
        CHECK(before >= 0);
        for (int i = 0; i < 100; i++)
            CHECK(tx(c, "0123456789", 10) == 10);
        CHECK(set_int(c, SOL_TCP, TCP_CORK, 0) == 0);
        long got = 0;
        while (got < 1000) {
            long n = rx(s, buf, sizeof(buf));
            CHECK(n > 0);
            got += n;
        }
        CHECK(got == 1000);
        long long segs = tcpext("TCPOrigDataSent") - before;
        CHECK(segs >= r.least && segs <= r.most);
        sys_close(c);
        sys_close(s);
    }
    write_text_file("/proc/sys/net/ipv4/tcp_autocorking", "1\n");
    return 0;
}

int urgent_data()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(tcp_pair(5050, &c, &s));
    int v;
    CHECK(rx(s, buf, 1, MSG_OOB) == -EINVAL); // none pending
    CHECK(tx(c, "ab", 2) == 2);
    CHECK(tx(c, "!", 1, MSG_OOB) == 1);
    CHECK(tx(c, "cd", 2) == 2);
    CHECK(wait_for(s, POLLPRI));
    // Ordinary reads stop at the mark.
    long got = 0;
    for (int i = 0; i < 100 && got < 2; i++) {
        long n = rx(s, buf + got, 100, MSG_DONTWAIT);
        if (n > 0)
            got += n;
        else
            sleep_ms(10);
    }
    CHECK(got == 2 && memcmp(buf, "ab", 2) == 0);
    CHECK(ioctl_int(s, SIOCATMARK, &v) == 0 && v == 1);
    CHECK(rx(s, buf, 10, MSG_OOB) == 1 && buf[0] == '!');
    CHECK(rx(s, buf, 10, MSG_OOB) == -EINVAL);
    CHECK(rx(s, buf, 10, MSG_WAITALL) == 2 && memcmp(buf, "cd", 2) == 0);

    // Inline, the byte stays in the stream and there is no out-of-band read.
    CHECK(set_int(s, SOL_SOCKET, SO_OOBINLINE, 1) == 0);
    CHECK(tx(c, "X", 1, MSG_OOB) == 1);
    CHECK(wait_for(s, POLLIN));
    CHECK(rx(s, buf, 10, MSG_OOB) == -EINVAL);
    CHECK(rx(s, buf, 10) == 1 && buf[0] == 'X');
    sys_close(c);
    sys_close(s);
    return 0;
}

int bad_input_is_refused()
{
    CHECK(fresh_namespace());
    int c, s;
    CHECK(tcp_pair(5060, &c, &s));
    void *nowhere = (void *)0x10;
    CHECK(tx(c, nowhere, 100) == -EFAULT);
    CHECK(tx(c, "data", 4) == 4);
    CHECK(wait_for(s, POLLIN));
    CHECK(rx(s, nowhere, 100) == -EFAULT);
    CHECK(rx(s, buf, 100) == 4); // nothing was lost to the fault

    int v = 1;
    CHECK(setopt(c, SOL_TCP, TCP_NODELAY, &v, 0) == -EINVAL);
    CHECK(setopt(c, SOL_TCP, TCP_NODELAY, &v, -1) == -EINVAL);
    CHECK(setopt(c, SOL_TCP, TCP_NODELAY, nowhere, 4) == -EFAULT);
    CHECK(setopt(c, SOL_TCP, TCP_CONGESTION, "reno", 0) == -EINVAL);
    CHECK(setopt(c, SOL_TCP, TCP_CONGESTION, nowhere, 4) == -EFAULT);
    int len = -1;
    CHECK(getopt(c, SOL_TCP, TCP_NODELAY, &v, &len) == 0 && len == 4);
    CHECK(getopt(c, SOL_TCP, TCP_NODELAY, &v, nowhere) == -EFAULT);
    len = 4;
    CHECK(getopt(c, SOL_TCP, TCP_NODELAY, nowhere, &len) == -EFAULT);
    len = 200;
    CHECK(getopt(c, SOL_TCP, TCP_INFO, nowhere, &len) == -EFAULT);
    CHECK(sys(__NR_ioctl, c, SIOCINQ, L(nowhere)) == -EFAULT);
    sys_close(c);
    sys_close(s);
    return 0;
}

} // namespace

CASES({"half_close_gives_eof_and_peer_still_sends", half_close_gives_eof_and_peer_still_sends},
      {"resets_reach_the_peer", resets_reach_the_peer},
      {"receive_flags_and_queue_queries", receive_flags_and_queue_queries},
      {"tcp_options_and_report", tcp_options_and_report},
      {"cork_coalesces_small_writes", cork_coalesces_small_writes}, {"urgent_data", urgent_data},
      {"bad_input_is_refused", bad_input_is_refused})
