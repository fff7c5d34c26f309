// What a TCP connection over lo holds of the machine's memory, and that it
// all comes back when the connection ends: the page fragment the writer's
// bytes were copied into, the protocol's memory pool and its socket
// counts; and that a connection accepted from a listener starts with no
// fragment of the listener's.  Real sockets on 127.0.0.1.  Waits poll with
// a generous limit; nothing here depends on the machine's pace.
#include <initializer_list>
#include <tovix/delay.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu_counter.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/uio.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

#include "tcp_ktest_util.h"

namespace {

using tcpfx::lo_up;

// Generous for what lo does at once, even on a slow emulator and a busy
// host; short enough that a case whose every row fails ends in time.
constexpr unsigned long LIMIT = 20 * HZ;
// Larger than a segment's linear room, so that most of it is copied into
// the writer's page fragment.
constexpr unsigned int PAYLOAD = 12000;
u8 buf[PAYLOAD];

template <typename Cond> bool wait_until(Cond cond)
{
    const unsigned long end = jiffies + LIMIT;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(5);
    }
    return true;
}

struct sockaddr_in local_addr(u16 port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(0x7f000001);
    return a;
}

int setopt(struct socket *s, int level, int name, const void *val, unsigned int len)
{
    return kernel_setsockopt(s, level, name, reinterpret_cast<char *>(const_cast<void *>(val)), len);
}

int listen_on(struct socket **lsn, u16 port)
{
    int one = 1;
    struct sockaddr_in a = local_addr(port);
    int err = sock_create_kern(AF_INET, SOCK_STREAM, 0, lsn);
    if (!err)
        err = setopt(*lsn, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (!err)
        err = kernel_bind(*lsn, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    if (!err)
        err = kernel_listen(*lsn, 4);
    return err;
}

int connect_to(struct socket *s, u16 port)
{
    struct sockaddr_in a = local_addr(port);
    return kernel_connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a), 0);
}

// PAYLOAD bytes from `from`, all read at `to`, and acknowledged: the
// writer's queue holds nothing that still refers to its fragment.
bool transfer(struct socket *from, struct socket *to)
{
    for (unsigned int i = 0; i < PAYLOAD; i++)
        buf[i] = (u8)(i * 7);
    struct msghdr msg;
    memset(&msg, 0, sizeof(msg));
    struct kvec v = {buf, PAYLOAD};
    if (kernel_sendmsg(from, &msg, &v, 1, PAYLOAD) != (int)PAYLOAD)
        return false;
    unsigned int got = 0;
    bool ok = wait_until([&] {
        static u8 in[PAYLOAD];
        struct msghdr m;
        memset(&m, 0, sizeof(m));
        struct kvec iv = {in, sizeof(in)};
        int n = kernel_recvmsg(to, &m, &iv, 1, sizeof(in), MSG_DONTWAIT);
        if (n > 0)
            got += (unsigned int)n;
        return got >= PAYLOAD;
    });
    const struct tcp_sock *tp = tcp_sk(from->sk);
    return ok && got == PAYLOAD && wait_until([&] { return READ_ONCE(tp->snd_una) == READ_ONCE(tp->write_seq); });
}

// The writer's fragment page, held here so that its count can be watched
// after the socket is gone.
struct page *hold_fragment(struct sock *sk)
{
    lock_sock(sk);
    struct page *p = sk->sk_frag.page;
    if (p)
        get_page(p);
    release_sock(sk);
    return p;
}

struct tcp_counts {
    s64 sockets, orphans;
    long pool;
    bool operator==(const tcp_counts &o) const = default;
};

tcp_counts tcp_counts_now()
{
    return {percpu_counter_sum(&tcp_sockets_allocated), percpu_counter_sum(&tcp_orphan_count),
            atomic_long_read(&tcp_memory_allocated)};
}

void abortive(struct socket *s)
{
    struct linger lg = {1, 0};
    setopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
}

// ---- what a connection gives back

// Each row: which end writes, which end closes first and whether it
// aborts.  Once both ends are closed the fragment page has no holder but
// this test, and the pool and the counts are where they started (the
// TIME-WAIT sock that may stay is neither a socket nor pool memory).
void connection_gives_back(ktest *t)
{
    lo_up();
    struct row {
        const char *what;
        bool server_writes, server_closes_first, abort;
        u16 port;
    };
    const row rows[] = {
        {"client writes, closes first", false, false, false, 5301},
        {"client writes, server closes first", false, true, false, 5302},
        {"client writes, aborts", false, false, true, 5303},
        {"server writes, closes first", true, true, false, 5304},
        {"server writes, client closes first", true, false, false, 5305},
        {"server writes, aborts", true, true, true, 5306},
    };
    for (const row &r : rows) {
        const tcp_counts before = tcp_counts_now();
        struct socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
        int err = listen_on(&lsn, r.port);
        if (!err)
            err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &cli);
        if (!err)
            err = connect_to(cli, r.port);
        if (!err)
            err = kernel_accept(lsn, &srv, 0);
        struct socket *writer = r.server_writes ? srv : cli, *reader = r.server_writes ? cli : srv;
        struct page *frag = nullptr;
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "%s: connection: %d", r.what, err);
        else if (!transfer(writer, reader))
            ktest_fail(t, __FILE__, __LINE__, "%s: the bytes did not arrive", r.what);
        else if (!(frag = hold_fragment(writer->sk)))
            ktest_fail(t, __FILE__, __LINE__, "%s: the writer copied into no page fragment", r.what);

        struct socket *first = r.server_closes_first ? srv : cli, *second = r.server_closes_first ? cli : srv;
        if (first && r.abort)
            abortive(first);
        for (struct socket *s : {first, second, lsn})
            if (s)
                sock_release(s);
        if (frag) {
            if (!wait_until([&] { return page_count(frag) == 1; }))
                ktest_fail(t, __FILE__, __LINE__, "%s: the fragment page keeps %d references after both closed",
                           r.what, page_count(frag) - 1);
            put_page(frag);
        }
        if (!wait_until([&] { return tcp_counts_now() == before; })) {
            const tcp_counts now = tcp_counts_now();
            ktest_fail(t, __FILE__, __LINE__, "%s: sockets %lld orphans %lld pool %ld, not %lld %lld %ld", r.what,
                       now.sockets, now.orphans, now.pool, before.sockets, before.orphans, before.pool);
        }
    }
}

// A listener that wrote before it listened (connected, wrote, was
// disconnected) holds a fragment page; a connection accepted from it must
// not take that page over: it would write into it beside the listener's
// bytes and give back a reference it never took.
void accepted_child_starts_without_fragment(ktest *t)
{
    lo_up();
    constexpr u16 PEER_PORT = 5311, LISTEN_PORT = 5312;
    struct socket *peer = nullptr, *x = nullptr, *xpeer = nullptr, *cli = nullptr, *child = nullptr;
    struct page *frag = nullptr;
    int err = listen_on(&peer, PEER_PORT);
    int one = 1;
    struct sockaddr_in a = local_addr(LISTEN_PORT);
    if (!err)
        err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &x);
    if (!err)
        err = setopt(x, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (!err)
        err = kernel_bind(x, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    if (!err)
        err = connect_to(x, PEER_PORT);
    if (!err)
        err = kernel_accept(peer, &xpeer, 0);
    if (err) {
        ktest_fail(t, __FILE__, __LINE__, "first connection: %d", err);
    } else if (!transfer(x, xpeer) || !(frag = hold_fragment(x->sk))) {
        ktest_fail(t, __FILE__, __LINE__, "the first connection's writer has no fragment");
    } else {
        // connect() to no family takes the socket back to closed, bound.
        struct sockaddr unspec;
        memset(&unspec, 0, sizeof(unspec));
        unspec.sa_family = AF_UNSPEC;
        err = kernel_connect(x, &unspec, sizeof(unspec), 0);
        if (!err)
            err = kernel_listen(x, 4);
        if (!err)
            err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &cli);
        if (!err)
            err = connect_to(cli, LISTEN_PORT);
        if (!err)
            err = kernel_accept(x, &child, 0);
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "listening after the disconnect: %d", err);
        else if (child->sk->sk_frag.page)
            ktest_fail(t, __FILE__, __LINE__, "the accepted child starts with a fragment page (%s)",
                       child->sk->sk_frag.page == frag ? "the listener's" : "another");
        else if (!transfer(child, cli))
            ktest_fail(t, __FILE__, __LINE__, "the child's bytes did not arrive");
    }
    for (struct socket *s : {child, cli, xpeer, peer, x}) {
        if (!s)
            continue;
        abortive(s);
        sock_release(s);
    }
    if (frag) {
        if (!wait_until([&] { return page_count(frag) == 1; }))
            ktest_fail(t, __FILE__, __LINE__, "the listener's fragment page keeps %d references", page_count(frag) - 1);
        put_page(frag);
    }
}

} // namespace

KTEST_SUITE(tcp_lomem, KTEST_CASE(connection_gives_back), KTEST_CASE(accepted_child_starts_without_fragment));
