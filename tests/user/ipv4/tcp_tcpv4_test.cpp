// TCP connections over lo as programs open them: the listen backlog and
// what a full queue does to the handshakes and SYNs that meet it, address
// reuse over TIME-WAIT and over a listener, connects that cannot be made
// (no such address, nobody listening), non-blocking connect with its
// EALREADY, poll and SO_ERROR, the copies a raw socket of protocol 6 is
// handed, and the buffer sizes a program sets with what TCP's own sizing
// does to them.  Every wait is bounded generously; no case assumes a
// speed.
#include <initializer_list>
#include <uapi/tovix/errno.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>
#include <uapi/tovix/time.h>

#include "runtime/ulib.h"
#include "inet_client.h"
#include "tcp_client.h"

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

long tx(int fd, const void *buf, size_t len, int flags = 0)
{
    long args[4] = {fd, L(buf), (long)len, flags};
    return socketcall(SYS_SEND, args);
}

long rx(int fd, void *buf, size_t len, int flags = 0)
{
    long args[4] = {fd, L(buf), (long)len, flags};
    return socketcall(SYS_RECV, args);
}

// The socket's TCP_INFO; tcpi_state 0 when the call failed.
struct tcp_info info_of(int fd)
{
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    int len = sizeof(info);
    if (getopt(fd, SOL_TCP, TCP_INFO, &info, &len) < 0)
        info.tcpi_state = 0;
    return info;
}

int get_int(int fd, int level, int name)
{
    int v = -1, len = sizeof(v);
    return getopt(fd, level, name, &v, &len) < 0 ? -1 : v;
}

long long now_ms()
{
    struct timespec ts = {0, 0};
    sys(__NR_clock_gettime, 1 /* monotonic */, L(&ts));
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

long long netstat(const char *name) { return tcp_client::tcpext(name); }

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

// A setting under /proc/sys changed for one case and put back after it.
struct sysctl_set {
    const char *path;
    long long old;
    bool ok;
    sysctl_set(const char *p, long long v) : path(p), old(read_number_file(p))
    {
        ok = old != -999999 && write_number_file(p, v) > 0 && read_number_file(p) == v;
    }
    ~sysctl_set()
    {
        if (old != -999999)
            write_number_file(path, old);
    }
};

// Accepts one connection, waiting for it (30 s at most); -1 without one.
long accept_waiting(int lfd)
{
    if (!(wait_for(lfd, POLLIN) & POLLIN))
        return -1;
    return accept_one(lfd);
}

// ---- cases

// A round of the full-queue story on a listener of backlog 2 (three
// completed connections fit): the fourth and fifth handshakes complete at
// the client but their children find no room, so the requests stay
// waiting (ListenOverflows and ListenDrops once each); with two such young
// requests the sixth SYN is dropped at once and its client stays in
// SYN-SENT.  Once accept() makes room the waiting handshakes complete and
// the sixth client's retried SYN gets in.  A request is young until its
// first SYN-ACK timeout (1 s): a round the host stalled past that proves
// nothing and answers -1.
int full_queue_round(u16 port)
{
    const int lfd = listener(port, -1);
    CHECK(lfd >= 0);
    int c[6];
    for (int &fd : c)
        fd = -1;
    auto close_all = [&] {
        for (int fd : c)
            if (fd >= 0)
                sys(__NR_close, fd);
        sys(__NR_close, lfd);
    };
    const long long of0 = netstat("ListenOverflows"), ld0 = netstat("ListenDrops");
    CHECK(of0 >= 0 && ld0 >= 0);
    for (int i = 0; i < 3; i++) {
        c[i] = tcp_socket();
        CHECK(c[i] >= 0 && connect_port(c[i], port) == 0);
        CHECK(eventually([&] { return info_of(lfd).tcpi_unacked == (unsigned)i + 1; }));
    }
    const long long t0 = now_ms();
    for (int i = 3; i < 5; i++) {
        c[i] = tcp_socket();
        CHECK(c[i] >= 0 && connect_port(c[i], port) == 0);
        CHECK(info_of(c[i]).tcpi_state == TCP_ESTABLISHED);
        CHECK(eventually([&] { return netstat("ListenOverflows") - of0 >= i - 2; }));
    }
    CHECK(info_of(lfd).tcpi_unacked == 3);
    c[5] = tcp_socket(SOCK_NONBLOCK);
    CHECK(c[5] >= 0 && connect_port(c[5], port) == -EINPROGRESS);
    CHECK(eventually([&] { return netstat("ListenDrops") - ld0 >= 3; }));
    const int state = info_of(c[5]).tcpi_state;
    const long long overflows = netstat("ListenOverflows") - of0, drops = netstat("ListenDrops") - ld0;
    const unsigned int queued = info_of(lfd).tcpi_unacked;
    if (now_ms() - t0 >= 900) {
        close_all();
        return -1;
    }
    // The third drop was the SYN: an answered one would have brought the
    // client to ESTABLISHED before its ACK could be refused.
    CHECK(state == TCP_SYN_SENT);
    CHECK(overflows == 3 && drops == 3);
    CHECK(queued == 3);

    for (int i = 0; i < 3; i++)
        CHECK(accept_one(lfd) >= 0);
    CHECK(wait_for(c[5], POLLOUT) & POLLOUT);
    CHECK(so_error(c[5]) == 0);
    CHECK(info_of(c[5]).tcpi_total_retrans >= 1);
    for (int i = 0; i < 3; i++) {
        const long fd = accept_waiting(lfd);
        CHECK(fd >= 0);
        sys(__NR_close, fd);
    }
    close_all();
    return 0;
}

int backlog_in_own_namespace(void *)
{
    CHECK(proc_ready() && sys(__NR_unshare, CLONE_NEWNET) == 0 && lo_up());
    CHECK(write_number_file("/proc/sys/net/core/somaxconn", 2) > 0);
    // The backlog is capped by somaxconn, compared unsigned: -1 and a huge
    // one both give it.  A listener's TCP_INFO reports its accept queue's
    // length and limit.
    struct row {
        int backlog;
        unsigned int want;
    };
    const row rows[] = {{-1, 2}, {100000, 2}, {1, 1}, {0, 0}};
    u16 port = 5120;
    for (const row &r : rows) {
        const int lfd = listener(port++, r.backlog);
        CHECK(lfd >= 0);
        const struct tcp_info info = info_of(lfd);
        if (info.tcpi_state != TCP_LISTEN || info.tcpi_sacked != r.want || info.tcpi_unacked != 0) {
            print_num("backlog", r.backlog);
            print_num("  gives", info.tcpi_sacked);
            return 1;
        }
        sys(__NR_close, lfd);
    }
    for (int round = 0; round < 3; round++) {
        const int got = full_queue_round((u16)(5130 + round));
        if (got >= 0)
            return got;
    }
    print("full_queue_round: every round outlived the young requests' first second; the SYN drop went unseen\n");
    return 0;
}

// listen(-1) means somaxconn; a full accept queue refuses children and,
// with young requests waiting, drops SYNs; the client's retried SYN gets
// in once the program accepts.  In a namespace of its own: somaxconn and
// the counters are its alone.
int listen_backlog()
{
    const int status = in_child(backlog_in_own_namespace);
    CHECK(exited_with(status, 0));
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
        long so_err = r.so_err;
        if (got == -EINPROGRESS) {
            long again = connect_port(fd, r.port);
            CHECK(again == -EALREADY || again == -EISCONN || again == 0 || again == -r.so_err);
            // A failure is reported once: if the second connect saw it,
            // the socket's error has been taken.
            if (r.so_err && again == -r.so_err)
                so_err = 0;
        }
        CHECK(wait_for(fd, POLLOUT) != 0);
        if (so_error(fd) != so_err) {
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

    // A SYN the listener drops leaves the connection in SYN-SENT, where a
    // second connect says EALREADY.  Without SYN cookies and with a SYN
    // table limit of 0, one request waiting in the table makes the
    // listener drop every new SYN; a request waits there while the
    // accept queue has no room for its child.
    sysctl_set cookies("/proc/sys/net/ipv4/tcp_syncookies", 0);
    sysctl_set syn_backlog("/proc/sys/net/ipv4/tcp_max_syn_backlog", 0);
    CHECK(cookies.ok && syn_backlog.ok);
    const int full = listener(5108, 0); // one child fills its queue
    CHECK(full >= 0);
    const int a = tcp_socket(), b = tcp_socket(), c = tcp_socket(SOCK_NONBLOCK);
    CHECK(a >= 0 && b >= 0 && c >= 0);
    CHECK(connect_port(a, 5108) == 0);
    CHECK(eventually([&] { return info_of(full).tcpi_unacked == 1; }));
    const long long of0 = netstat("ListenOverflows");
    // b's handshake completes at b; its child has no room.
    CHECK(connect_port(b, 5108) == 0);
    CHECK(eventually([&] { return netstat("ListenOverflows") > of0; }));
    const long long ld0 = netstat("ListenDrops");
    CHECK(connect_port(c, 5108) == -EINPROGRESS);
    CHECK(eventually([&] { return netstat("ListenDrops") > ld0; }));
    CHECK(connect_port(c, 5108) == -EALREADY);
    CHECK(info_of(c).tcpi_state == TCP_SYN_SENT);
    struct poll_entry p = {c, POLLOUT, 0};
    CHECK(sys(__NR_poll, L(&p), 1, 0) == 0);
    CHECK(so_error(c) == 0);
    // Room: a is accepted and b's first byte brings its child at once;
    // c's retried SYN (1 s, then 2 s, ...) then finds the table empty.
    const long sa = accept_one(full);
    CHECK(sa >= 0);
    CHECK(tx(b, "b", 1) == 1);
    CHECK(wait_for(c, POLLOUT) & POLLOUT);
    CHECK(so_error(c) == 0);
    const long again = connect_port(c, 5108);
    CHECK(again == 0 || again == -EISCONN);
    for (int i = 0; i < 2; i++) {
        const long fd = accept_waiting(full);
        CHECK(fd >= 0);
        sys(__NR_close, fd);
    }
    for (long fd : {(long)a, (long)b, (long)c, sa, (long)full})
        sys(__NR_close, fd);
    return 0;
}

// A raw socket of protocol 6 is handed a copy of every TCP segment lo
// delivers, IP header first; the connection itself loses nothing.
int raw_socket_of_tcp_sees_copies()
{
    CHECK(lo_up());
    const int raw = inet_socket(SOCK_RAW, TCP);
    CHECK(raw >= 0);
    recv_timeout(raw, 10);
    const int lfd = listener(5110, 4);
    const int cfd = tcp_socket();
    CHECK(lfd >= 0 && cfd >= 0);
    CHECK(bind_port(cfd, 5111) == 0);
    CHECK(connect_port(cfd, 5110) == 0);
    const long sfd = accept_one(lfd);
    CHECK(sfd >= 0);
    CHECK(tx(cfd, "segment", 7) == 7);
    static char got[256];
    CHECK(rx((int)sfd, got, sizeof(got)) == 7 && memcmp(got, "segment", 7) == 0);

    // The copies come in the order lo delivered the segments.
    enum { SYN, SYN_ACK, DATA, KINDS };
    bool seen[KINDS] = {};
    u32 isn = 0, peer_isn = 0;
    static unsigned char pkt[2048];
    for (int i = 0; i < 64 && !(seen[SYN] && seen[SYN_ACK] && seen[DATA]); i++) {
        const long n = recv_from(raw, pkt, sizeof(pkt), 0);
        CHECK(n >= 40);
        const struct iphdr *ip = reinterpret_cast<const struct iphdr *>(pkt);
        CHECK(ip->version == 4 && ip->ihl == 5 && ip->protocol == TCP && bswap16(ip->tot_len) == n);
        CHECK(ip->saddr == LOOPBACK && ip->daddr == LOOPBACK);
        const struct tcphdr *th = reinterpret_cast<const struct tcphdr *>(pkt + 20);
        const u16 sport = bswap16(th->source), dport = bswap16(th->dest);
        const bool out = sport == 5111 && dport == 5110, back = sport == 5110 && dport == 5111;
        if (!out && !back)
            continue;
        CHECK(th->doff >= 5 && 20 + th->doff * 4 <= n);
        const long payload = n - 20 - th->doff * 4;
        const u32 seq = __builtin_bswap32(th->seq), ack = __builtin_bswap32(th->ack_seq);
        if (out && th->syn && !th->ack) {
            // The SYN carries its options (MSS at least) and nothing else.
            CHECK(!seen[SYN] && th->doff > 5 && payload == 0 && !th->fin && !th->rst);
            isn = seq;
            seen[SYN] = true;
        } else if (back && th->syn && th->ack) {
            CHECK(seen[SYN] && ack == isn + 1 && payload == 0);
            peer_isn = seq;
            seen[SYN_ACK] = true;
        } else if (out && payload > 0) {
            CHECK(seen[SYN_ACK] && th->ack && th->psh && !th->syn && !th->fin);
            CHECK(payload == 7 && memcmp(pkt + 20 + th->doff * 4, "segment", 7) == 0);
            CHECK(seq == isn + 1 && ack == peer_isn + 1);
            seen[DATA] = true;
        }
    }
    CHECK(seen[SYN] && seen[SYN_ACK] && seen[DATA]);
    for (long fd : {(long)raw, (long)cfd, sfd, (long)lfd})
        sys(__NR_close, fd);
    return 0;
}

// The third value of a three-number setting such as tcp_rmem, or -1.
long long third_value(const char *path)
{
    char text[96];
    if (read_file(path, text, sizeof(text)) <= 0)
        return -1;
    const char *p = text;
    for (int field = 0; field < 2; field++) {
        while (*p >= '0' && *p <= '9')
            p++;
        while (*p == ' ' || *p == '\t')
            p++;
    }
    long long v = -1;
    for (; *p >= '0' && *p <= '9'; p++)
        v = (v < 0 ? 0 : v * 10) + (*p - '0');
    return v;
}

// Moves `total` bytes from one end to the other without blocking either;
// false when the stream stalls (ten seconds) or arrives damaged.
bool pump(int from, int to, long total)
{
    static char out[4096], in[4096];
    long sent = 0, got = 0;
    for (int idle = 0; got < total && idle < 5000;) {
        bool moved = false;
        if (sent < total) {
            const long chunk = total - sent < (long)sizeof(out) ? total - sent : (long)sizeof(out);
            for (long i = 0; i < chunk; i++)
                out[i] = (char)(sent + i);
            const long n = tx(from, out, (size_t)chunk, MSG_DONTWAIT);
            if (n > 0) {
                sent += n;
                moved = true;
            }
        }
        const long n = rx(to, in, sizeof(in), MSG_DONTWAIT);
        if (n > 0) {
            for (long i = 0; i < n; i++)
                if (in[i] != (char)(got + i))
                    return false;
            got += n;
            moved = true;
        }
        if (moved)
            idle = 0;
        else {
            idle++;
            sleep_ms(2);
        }
    }
    return got == total;
}

// SO_RCVBUF and SO_SNDBUF read back twice the size asked for: the request
// is first capped by net.core.rmem_max / wmem_max, and the result is at
// least 2240 (receive) or 4480 (send) bytes.  A size the program set is
// left alone by TCP: the start of the connection and the data it carries
// change neither, on the connecting end nor on an end accepted from a
// listener that set it, where an unset size grows at the start.
int buffer_sizes_and_their_locks()
{
    CHECK(lo_up());
    {
        sysctl_set rmax("/proc/sys/net/core/rmem_max", 50000);
        sysctl_set wmax("/proc/sys/net/core/wmem_max", 60000);
        CHECK(rmax.ok && wmax.ok);
        struct row {
            int opt, set, want;
        };
        const row rows[] = {
            {SO_RCVBUF, 1, 2240},       {SO_RCVBUF, 1120, 2240},     {SO_RCVBUF, 1121, 2242},
            {SO_RCVBUF, 5000, 10000},   {SO_RCVBUF, 50000, 100000},  {SO_RCVBUF, 50001, 100000},
            {SO_RCVBUF, -1, 100000},    {SO_SNDBUF, 1, 4480},        {SO_SNDBUF, 2240, 4480},
            {SO_SNDBUF, 2241, 4482},    {SO_SNDBUF, 5000, 10000},    {SO_SNDBUF, 60000, 120000},
            {SO_SNDBUF, 1 << 30, 120000}, {SO_SNDBUF, -1, 120000},
        };
        const int fd = tcp_socket();
        CHECK(fd >= 0);
        for (const row &r : rows) {
            CHECK(set_int(fd, SOL_SOCKET, r.opt, r.set) == 0);
            const int got = get_int(fd, SOL_SOCKET, r.opt);
            if (got != r.want) {
                print(r.opt == SO_RCVBUF ? "SO_RCVBUF" : "SO_SNDBUF");
                print_num(" set", r.set);
                print_num("  reads", got);
                return 1;
            }
        }
        sys(__NR_close, fd);
    }

    const long long rmem_ceiling = third_value("/proc/sys/net/ipv4/tcp_rmem");
    const long long wmem_ceiling = third_value("/proc/sys/net/ipv4/tcp_wmem");
    CHECK(rmem_ceiling > 0 && wmem_ceiling > 0);
    // Two listeners: one leaves the sizes to TCP, one sets its receive
    // buffer, which its accepted ends inherit, locked.
    const int open_l = listener(5112, 4);
    const int set_l = tcp_socket();
    CHECK(open_l >= 0 && set_l >= 0);
    CHECK(set_int(set_l, SOL_SOCKET, SO_RCVBUF, 3000) == 0);
    CHECK(bind_port(set_l, 5113) == 0 && listen_on(set_l, 4) == 0);

    // The set client: both sizes locked before connecting.
    const int locked = tcp_socket(), loose = tcp_socket();
    CHECK(locked >= 0 && loose >= 0);
    CHECK(set_int(locked, SOL_SOCKET, SO_RCVBUF, 4000) == 0 && set_int(locked, SOL_SOCKET, SO_SNDBUF, 6000) == 0);
    const int loose_rcv = get_int(loose, SOL_SOCKET, SO_RCVBUF), loose_snd = get_int(loose, SOL_SOCKET, SO_SNDBUF);
    CHECK(loose_rcv > 0 && loose_snd > 0);
    CHECK(connect_port(locked, 5112) == 0 && connect_port(loose, 5113) == 0);
    const long locked_peer = accept_one(open_l), loose_peer = accept_one(set_l);
    CHECK(locked_peer >= 0 && loose_peer >= 0);

    struct end {
        const char *what;
        int fd;
        int rcv, snd; // the sizes that must stay; 0: free to grow
    };
    const end ends[] = {
        {"the client that set both", locked, 8000, 12000},
        {"the end accepted from the listener that set SO_RCVBUF", (int)loose_peer, 6000, 0},
    };
    auto sizes_hold = [&](const char *when) {
        for (const end &e : ends) {
            const int rcv = get_int(e.fd, SOL_SOCKET, SO_RCVBUF), snd = get_int(e.fd, SOL_SOCKET, SO_SNDBUF);
            if ((e.rcv && rcv != e.rcv) || (e.snd && snd != e.snd)) {
                print(e.what);
                print(when);
                print_num(": SO_RCVBUF", rcv);
                print_num("  SO_SNDBUF", snd);
                return false;
            }
        }
        return true;
    };
    CHECK(sizes_hold(" after the handshake"));
    // The client that set nothing: TCP sized both at the start (lo's large
    // segments ask for more than the defaults), within its ceilings.
    const int grown_rcv = get_int(loose, SOL_SOCKET, SO_RCVBUF), grown_snd = get_int(loose, SOL_SOCKET, SO_SNDBUF);
    CHECK(grown_rcv > loose_rcv && grown_rcv <= rmem_ceiling);
    CHECK(grown_snd > loose_snd && grown_snd <= wmem_ceiling);
    // And the accepted end of the open listener grew its send buffer.
    CHECK(get_int((int)locked_peer, SOL_SOCKET, SO_SNDBUF) > loose_snd);

    // Data both ways through the locked ends: still as set.
    CHECK(pump((int)locked_peer, locked, 256 * 1024));
    CHECK(pump(locked, (int)locked_peer, 256 * 1024));
    CHECK(pump(loose, (int)loose_peer, 256 * 1024));
    CHECK(sizes_hold(" after the data"));
    for (long fd : {(long)locked, (long)loose, locked_peer, loose_peer, (long)open_l, (long)set_l})
        sys(__NR_close, fd);
    return 0;
}

} // namespace

CASES({"listen_backlog", listen_backlog},
      {"reuse_over_time_wait_and_listener", reuse_over_time_wait_and_listener},
      {"connect_failures", connect_failures},
      {"nonblocking_connect", nonblocking_connect},
      {"raw_socket_of_tcp_sees_copies", raw_socket_of_tcp_sees_copies},
      {"buffer_sizes_and_their_locks", buffer_sizes_and_their_locks})
