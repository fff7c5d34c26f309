// Connection sockets through a small test protocol with its own tables,
// death row, family operations and request operations: bind conflicts and
// the sharing rules, ephemeral ports for connect, established and
// listening lookups, TIME-WAIT socks in the tables and on the death row,
// the accept queue and the SYN table's retransmission and pruning.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <new>

#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/fs.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp_states.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/sched.h>

#include "tcp_ktest_util.h"

namespace {

constexpr __be32 LOCAL = htonl(0x7f000001);  // 127.0.0.1
constexpr __be32 LOCAL2 = htonl(0x7f000002); // 127.0.0.2
constexpr __be32 PEER = htonl(0x0a000001);   // 10.0.0.1
constexpr __be32 PEER2 = htonl(0x0a000002);  // 10.0.0.2

struct inet_hashinfo thinfo;
// The wheel and calendar tests watch socks die on tdr; the others keep
// theirs on slow_dr, whose wheel turns far slower than any test runs.
struct inet_timewait_death_row tdr, slow_dr;
constexpr int TDR_PERIOD = 25;     // ticks per wheel cell
constexpr int TW_LEN = 32 * 32;    // the shortest wait that goes on the wheel

// What the test protocol's operations saw.
int rtx_calls, rtx_fail, timeout_calls, destroy_calls, disconnect_calls;
bool tw_reuse_ok;

int t_rtx_syn_ack(struct sock *, struct request_sock *)
{
    rtx_calls++;
    return rtx_fail ? -ENOMEM : 0;
}
void t_syn_ack_timeout(struct sock *, struct request_sock *) { timeout_calls++; }
void t_destroy(struct sock *) { destroy_calls++; }

int tw_destructed;
void t_twsk_destructor(struct sock *) { tw_destructed++; }

int t_twsk_unique(struct sock *, struct sock *sktw, void *)
{
    if (!tw_reuse_ok)
        return 0;
    sock_hold(sktw);
    return 1;
}

int t_disconnect(struct sock *sk, int)
{
    disconnect_calls++;
    inet_unhash(sk);
    sk->sk_state = TCP_CLOSE;
    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);
    return 0;
}

struct request_sock_ops t_rsk_ops = {
    .family = AF_INET,
    .obj_size = sizeof(struct inet_request_sock),
    .rtx_syn_ack = t_rtx_syn_ack,
    .syn_ack_timeout = t_syn_ack_timeout,
};

struct timewait_sock_ops t_tw_ops = {
    .twsk_obj_size = sizeof(struct inet_timewait_sock),
    .twsk_unique = t_twsk_unique,
    .twsk_destructor = t_twsk_destructor,
};

const struct inet_connection_sock_af_ops t_af_ops = {
    .net_header_len = 20,
    .sockaddr_len = sizeof(struct sockaddr_in),
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
};

struct proto t_prot;

void t_keepalive(unsigned long data) { sock_put(reinterpret_cast<struct sock *>(data)); }

bool setup_done;

void setup(ktest *t)
{
    if (setup_done)
        return;
    KT_EXPECT_EQ(t, inet_hashinfo_alloc_tables(&thinfo, 64, 16, 64), 0);
    thinfo.bind_bucket_cachep =
        kmem_cache_create("conn_test_bind", sizeof(struct inet_bind_bucket), 0, SLAB_ALIGN_CACHELINE, nullptr);
    inet_twdr_init(&tdr, TDR_PERIOD, &thinfo, 1000);
    inet_twdr_init(&slow_dr, 30000, &thinfo, 1000);
    t_prot.disconnect = t_disconnect;
    t_prot.accept = inet_csk_accept;
    t_prot.destroy = t_destroy;
    t_prot.hash = inet_hash;
    t_prot.unhash = inet_unhash;
    t_prot.get_port = inet_csk_get_port;
    t_prot.obj_size = sizeof(struct inet_connection_sock);
    t_prot.slab_flags = SLAB_RCU_FREE_PAGES;
    t_prot.rsk_prot = &t_rsk_ops;
    t_prot.twsk_prot = &t_tw_ops;
    t_prot.h.hashinfo = &thinfo;
    strcpy(t_prot.name, "CONNTEST");
    KT_EXPECT_EQ(t, proto_register(&t_prot, 1), 0);
    setup_done = true;
}

// A socket of the test protocol with a socket (and so a wait queue and
// an owner uid) around it.
struct tsock {
    struct socket *sock = nullptr;
    struct sock *sk = nullptr;

    explicit tsock(unsigned int uid = 0, int reuse = 0, int reuseport = 0, struct net *net = &init_net)
    {
        sock = sock_alloc();
        if (!sock)
            return;
        sock->type = SOCK_STREAM;
        SOCK_INODE(sock)->i_uid = KUIDT_INIT(uid);
        sk = sk_alloc(net, AF_INET, GFP_KERNEL_CTX, &t_prot);
        if (!sk)
            return;
        sock_init_data(sock, sk);
        sk->sk_timer.function = t_keepalive;
        sk->sk_timer.data = (unsigned long)sk;
        sk->sk_reuse = (unsigned char)reuse;
        sk->sk_reuseport = (unsigned char)reuseport;
        sk->sk_protocol = 253;
        inet_sk(sk)->is_icsk = 1;
        inet_csk(sk)->icsk_af_ops = &t_af_ops;
    }
    ~tsock()
    {
        if (sk) {
            if (sk->sk_state == TCP_LISTEN)
                inet_csk_listen_stop(sk);
            // Unhashed while its state still names its table.
            inet_unhash(sk);
            sk->sk_state = TCP_CLOSE;
            if (inet_csk(sk)->icsk_bind_hash)
                inet_put_port(sk);
            inet_csk_delete_keepalive_timer(sk);
            sock_orphan(sk);
            sock_put(sk);
        }
        if (sock) {
            sock->sk = nullptr;
            sock_release(sock);
        }
    }
    tsock(const tsock &) = delete;
    tsock &operator=(const tsock &) = delete;

    // 0 or 1 as the protocol's get_port answers.
    int bind(__be32 addr, unsigned short port)
    {
        inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = addr;
        int r = inet_csk_get_port(sk, port);
        if (r == 0)
            inet_sk(sk)->inet_sport = htons(inet_sk(sk)->inet_num);
        else
            inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
        return r;
    }
    int listen(int backlog)
    {
        lock_sock(sk);
        int r = inet_csk_listen_start(sk, backlog);
        if (r == 0)
            sk->sk_max_ack_backlog = (unsigned short)backlog;
        release_sock(sk);
        return r;
    }
    unsigned short port() const { return inet_sk(sk)->inet_num; }
};

struct port_range {
    int saved[2];
    port_range(int low, int high)
    {
        struct net *net = &init_net;
        write_seqlock(&net->ipv4.ip_local_ports.lock);
        saved[0] = net->ipv4.ip_local_ports.range[0];
        saved[1] = net->ipv4.ip_local_ports.range[1];
        net->ipv4.ip_local_ports.range[0] = low;
        net->ipv4.ip_local_ports.range[1] = high;
        write_sequnlock(&net->ipv4.ip_local_ports.lock);
    }
    ~port_range()
    {
        struct net *net = &init_net;
        write_seqlock(&net->ipv4.ip_local_ports.lock);
        net->ipv4.ip_local_ports.range[0] = saved[0];
        net->ipv4.ip_local_ports.range[1] = saved[1];
        write_sequnlock(&net->ipv4.ip_local_ports.lock);
    }
};

using tcpfx::net_mib;

template <typename F> bool wait_for(F cond, int tries = 3000)
{
    for (int i = 0; i < tries; i++) {
        if (cond())
            return true;
        msleep(10);
    }
    return cond();
}

// Sets the remote end of a socket and connects it through the table's
// ephemeral search.
int hash_connect(struct sock *sk, __be32 daddr, u16 dport, __be32 saddr = LOCAL)
{
    inet_sk(sk)->inet_daddr = daddr;
    inet_sk(sk)->inet_dport = htons(dport);
    inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = saddr;
    sk->sk_state = TCP_SYN_SENT;
    int err = inet_hash_connect(&slow_dr, sk);
    if (err)
        sk->sk_state = TCP_CLOSE;
    return err;
}

struct sock *lookup_est(__be32 raddr, u16 rport, __be32 laddr, u16 lport, int dif = 0)
{
    return __inet_lookup_established(&init_net, &thinfo, raddr, htons(rport), laddr, lport, dif);
}

// Binds `s` to the port, connects it to PEER:rport and turns it into a
// TIME-WAIT sock that takes over its place in the tables.
struct inet_timewait_sock *make_tw(tsock &s, unsigned short port, u16 rport)
{
    if (s.bind(LOCAL, port) != 0)
        return nullptr;
    inet_sk(s.sk)->inet_daddr = PEER;
    inet_sk(s.sk)->inet_dport = htons(rport);
    s.sk->sk_state = TCP_ESTABLISHED;
    __inet_hash_nolisten(s.sk, nullptr);
    struct inet_timewait_sock *tw = inet_twsk_alloc(s.sk, TCP_TIME_WAIT);
    if (!tw)
        return nullptr;
    __inet_twsk_hashdance(tw, s.sk, &thinfo);
    s.sk->sk_state = TCP_CLOSE;
    inet_put_port(s.sk);
    return tw;
}

// ---- bind conflicts and sharing

struct bind_case {
    const char *what;
    int reuse1, listen1;
    __be32 addr1;
    int reuse2;
    __be32 addr2;
    int want; // get_port's answer for the second socket
};

const bind_case bind_cases[] = {
    {"no reuse, same address", 0, 0, LOCAL, 0, LOCAL, 1},
    {"no reuse, wildcard first", 0, 0, 0, 0, LOCAL, 1},
    {"no reuse, different addresses", 0, 0, LOCAL, 0, LOCAL2, 0},
    {"reuse both, neither listens", 1, 0, LOCAL, 1, LOCAL, 0},
    {"reuse both, wildcard and specific", 1, 0, 0, 1, LOCAL, 0},
    {"reuse only on the second", 0, 0, LOCAL, 1, LOCAL, 1},
    {"reuse both, first listens", 1, 1, LOCAL, 1, LOCAL, 1},
    {"reuse both, first listens elsewhere", 1, 1, LOCAL, 1, LOCAL2, 0},
};

void bind_sharing_rules(ktest *t)
{
    setup(t);
    for (const bind_case &c : bind_cases) {
        tsock a(0, c.reuse1), b(0, c.reuse2);
        KT_EXPECT_EQ(t, a.bind(c.addr1, 41000), 0);
        if (c.listen1)
            KT_EXPECT_EQ(t, a.listen(5), 0);
        int got = b.bind(c.addr2, 41000);
        if (got != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: get_port %d, want %d", c.what, got, c.want);
    }
}

void listen_on_shared_port(ktest *t)
{
    setup(t);
    // Two sockets share a port by address reuse; the first may listen,
    // the second then may not, and a third reuse bind conflicts.
    tsock a(0, 1), b(0, 1), c(0, 1);
    KT_EXPECT_EQ(t, a.bind(LOCAL, 41001), 0);
    KT_EXPECT_EQ(t, b.bind(LOCAL, 41001), 0);
    KT_EXPECT_EQ(t, a.listen(5), 0);
    KT_EXPECT_EQ(t, b.listen(5), -EADDRINUSE);
    KT_EXPECT_EQ(t, (int)b.sk->sk_state, TCP_CLOSE);
    KT_EXPECT(t, b.port() == 41001); // still bound after the failed listen
    KT_EXPECT_EQ(t, c.bind(LOCAL, 41001), 1);
    // A listener with an unbound socket takes an ephemeral port.
    port_range r(42000, 42009);
    tsock d;
    KT_EXPECT_EQ(t, d.listen(5), 0);
    KT_EXPECT(t, d.port() >= 42000 && d.port() <= 42009);
}

void reuseport_owner_uid(ktest *t)
{
    setup(t);
    {
        tsock a(1000, 0, 1), b(1000, 0, 1), c(1001, 0, 1);
        KT_EXPECT_EQ(t, a.bind(LOCAL, 41002), 0);
        KT_EXPECT_EQ(t, b.bind(LOCAL, 41002), 0);
        KT_EXPECT_EQ(t, c.bind(LOCAL, 41002), 1);
        struct inet_bind_bucket *tb = inet_csk(a.sk)->icsk_bind_hash;
        KT_EXPECT(t, tb && tb->fastreuseport == 1 && tb->num_owners == 2);
    }
    {
        // A TIME-WAIT owner carries no uid: it does not block another
        // user's port-reuse bind.
        tsock a(1000, 0, 1);
        struct inet_timewait_sock *tw = make_tw(a, 41003, 80);
        KT_EXPECT(t, tw != nullptr);
        if (!tw)
            return;
        inet_twsk_schedule(tw, &slow_dr, TW_LEN, TW_LEN);
        tsock b(1001, 0, 1), c(1001, 0, 0);
        KT_EXPECT_EQ(t, c.bind(LOCAL, 41003), 1);
        KT_EXPECT_EQ(t, b.bind(LOCAL, 41003), 0);
        inet_twsk_deschedule(tw, &slow_dr);
        inet_twsk_put(tw);
    }
}

void port_zero_bind(ktest *t)
{
    setup(t);
    port_range r(43000, 43003);
    // Free ports first: four binds take the four ports.
    tsock s[4] = {tsock(0, 1), tsock(0, 1), tsock(0, 1), tsock(0, 1)};
    bool seen[4] = {};
    for (tsock &x : s) {
        KT_EXPECT_EQ(t, x.bind(0, 0), 0);
        if (x.port() >= 43000 && x.port() <= 43003)
            seen[x.port() - 43000] = true;
    }
    for (bool b : seen)
        KT_EXPECT(t, b);
    // Range full: a reuse socket shares the port with the fewest owners,
    // a socket without reuse gets nothing.
    tsock extra(0, 1), extra2(0, 1), plain;
    KT_EXPECT_EQ(t, extra.bind(0, 0), 0);
    KT_EXPECT_EQ(t, extra2.bind(0, 0), 0);
    KT_EXPECT(t, extra.port() != extra2.port());
    KT_EXPECT_EQ(t, plain.bind(0, 0), 1);
    // Reserved ports are never chosen.
    unsigned long *map = init_net.ipv4.sysctl_local_reserved_ports;
    if (map) {
        port_range r2(43100, 43101);
        set_bit(43100, reinterpret_cast<bitmap_word *>(map));
        tsock a, b;
        KT_EXPECT_EQ(t, a.bind(0, 0), 0);
        KT_EXPECT_EQ(t, (int)a.port(), 43101);
        KT_EXPECT_EQ(t, b.bind(0, 0), 1);
        clear_bit(43100, reinterpret_cast<bitmap_word *>(map));
    }
}

// ---- connect's port search

void connect_ports_and_exhaustion(ktest *t)
{
    setup(t);
    port_range r(44000, 44003);
    tsock s[5];
    bool used[4] = {};
    for (int i = 0; i < 4; i++) {
        KT_EXPECT_EQ(t, hash_connect(s[i].sk, PEER, 80), 0);
        unsigned short p = s[i].port();
        KT_EXPECT(t, p >= 44000 && p <= 44003);
        if (p >= 44000 && p <= 44003) {
            KT_EXPECT(t, !used[p - 44000]);
            used[p - 44000] = true;
        }
        struct sock *found = lookup_est(PEER, 80, LOCAL, p);
        KT_EXPECT(t, found == s[i].sk);
        if (found)
            sock_put(found);
    }
    // Every port has the 4-tuple to this destination.
    KT_EXPECT_EQ(t, hash_connect(s[4].sk, PEER, 80), -EADDRNOTAVAIL);
    KT_EXPECT(t, hlist_nulls_unhashed(&s[4].sk->sk_nulls_node));
    // Another destination shares the connect-made ports.
    KT_EXPECT_EQ(t, hash_connect(s[4].sk, PEER2, 80), 0);
}

void connect_skips_bound_ports(ktest *t)
{
    setup(t);
    port_range r(44100, 44100);
    tsock b, c;
    KT_EXPECT_EQ(t, b.bind(0, 44100), 0);
    // The only port was taken by bind: never shared with connect.
    KT_EXPECT_EQ(t, hash_connect(c.sk, PEER, 80), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, (int)c.port(), 0);
}

void connect_over_time_wait(ktest *t)
{
    setup(t);
    port_range r(44200, 44200);
    tsock a, b, c;
    KT_EXPECT_EQ(t, hash_connect(a.sk, PEER, 80), 0);
    a.sk->sk_state = TCP_ESTABLISHED;
    struct inet_timewait_sock *tw = inet_twsk_alloc(a.sk, TCP_TIME_WAIT);
    KT_EXPECT(t, tw != nullptr);
    if (!tw)
        return;
    __inet_twsk_hashdance(tw, a.sk, &thinfo);
    inet_twsk_schedule(tw, &slow_dr, TW_LEN, TW_LEN);
    inet_twsk_put(tw);
    a.sk->sk_state = TCP_CLOSE;
    inet_put_port(a.sk);

    // The TIME-WAIT sock holds the only tuple; refused unless the
    // protocol agrees to reuse it.
    tw_reuse_ok = false;
    KT_EXPECT_EQ(t, hash_connect(b.sk, PEER, 80), -EADDRNOTAVAIL);
    tw_reuse_ok = true;
    unsigned long recycled = net_mib(TOVIX_MIB_TIMEWAITRECYCLED);
    KT_EXPECT_EQ(t, hash_connect(c.sk, PEER, 80), 0);
    tw_reuse_ok = false;
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TIMEWAITRECYCLED), recycled + 1);
    struct sock *found = lookup_est(PEER, 80, LOCAL, 44200);
    KT_EXPECT(t, found == c.sk);
    if (found)
        sock_put(found);
    // The taken-over sock left both tables and the death row.
    KT_EXPECT_EQ(t, slow_dr.tw_count, 0);
    struct inet_bind_bucket *tb = inet_csk(c.sk)->icsk_bind_hash;
    KT_EXPECT(t, tb && tb->num_owners == 1);
}

// ---- lookups

struct tuple_case {
    const char *what;
    __be32 raddr;
    u16 rport;
    __be32 laddr;
    u16 lport;
    int dif;
    bool found;
};

void established_lookup(ktest *t)
{
    setup(t);
    tsock a, dev;
    KT_EXPECT_EQ(t, a.bind(LOCAL, 45000), 0);
    inet_sk(a.sk)->inet_daddr = PEER;
    inet_sk(a.sk)->inet_dport = htons(1234);
    a.sk->sk_state = TCP_ESTABLISHED;
    __inet_hash_nolisten(a.sk, nullptr);
    KT_EXPECT_EQ(t, dev.bind(LOCAL, 45001), 0);
    inet_sk(dev.sk)->inet_daddr = PEER;
    inet_sk(dev.sk)->inet_dport = htons(1234);
    dev.sk->sk_bound_dev_if = 1;
    dev.sk->sk_state = TCP_ESTABLISHED;
    __inet_hash_nolisten(dev.sk, nullptr);

    const tuple_case cases[] = {
        {"exact", PEER, 1234, LOCAL, 45000, 0, true},
        {"any interface", PEER, 1234, LOCAL, 45000, 7, true},
        {"other remote port", PEER, 1235, LOCAL, 45000, 0, false},
        {"other remote address", PEER2, 1234, LOCAL, 45000, 0, false},
        {"other local address", PEER, 1234, LOCAL2, 45000, 0, false},
        {"other local port", PEER, 1234, LOCAL, 45002, 0, false},
        {"bound device matches", PEER, 1234, LOCAL, 45001, 1, true},
        {"bound device differs", PEER, 1234, LOCAL, 45001, 2, false},
    };
    for (const tuple_case &c : cases) {
        int before = atomic_read(&a.sk->sk_refcnt) + atomic_read(&dev.sk->sk_refcnt);
        struct sock *sk = lookup_est(c.raddr, c.rport, c.laddr, c.lport, c.dif);
        if ((sk != nullptr) != c.found)
            ktest_fail(t, __FILE__, __LINE__, "%s: found %p", c.what, sk);
        if (sk) {
            KT_EXPECT_EQ(t, atomic_read(&a.sk->sk_refcnt) + atomic_read(&dev.sk->sk_refcnt), before + 1);
            sock_put(sk);
        }
    }
    inet_unhash(a.sk);
    struct sock *sk = lookup_est(PEER, 1234, LOCAL, 45000);
    KT_EXPECT(t, sk == nullptr);
}

// A listener hashed directly at a port, address and interface.
void make_listener(tsock &s, unsigned short port, __be32 addr, int dif, int reuseport = 0)
{
    inet_sk(s.sk)->inet_num = port;
    inet_sk(s.sk)->inet_rcv_saddr = addr;
    s.sk->sk_bound_dev_if = dif;
    s.sk->sk_reuseport = (unsigned char)reuseport;
    s.sk->sk_state = TCP_LISTEN;
    inet_hash(s.sk);
}

void unmake_listener(tsock &s)
{
    inet_unhash(s.sk);
    s.sk->sk_state = TCP_CLOSE;
    inet_sk(s.sk)->inet_num = 0;
}

void listener_scoring(ktest *t)
{
    setup(t);
    tsock wild, addr, full, other_port;
    make_listener(wild, 46000, 0, 0);
    make_listener(addr, 46000, LOCAL, 0);
    make_listener(full, 46000, LOCAL, 1);
    make_listener(other_port, 46001, 0, 0);
    struct {
        __be32 daddr;
        u16 port;
        int dif;
        struct sock *want;
    } cases[] = {
        {LOCAL, 46000, 1, full.sk},  // address and interface: 10
        {LOCAL, 46000, 2, addr.sk},  // address only: 6
        {LOCAL2, 46000, 1, wild.sk}, // wildcard: 2
        {LOCAL2, 46001, 0, other_port.sk},
        {LOCAL, 46002, 0, nullptr},
    };
    for (auto &c : cases) {
        struct sock *sk = __inet_lookup_listener(&init_net, &thinfo, PEER, htons(999), c.daddr, c.port, c.dif);
        KT_EXPECT(t, sk == c.want);
        if (sk)
            sock_put(sk);
    }
    // Without the wildcard one, an address that matches nothing finds none.
    unmake_listener(wild);
    struct sock *sk = __inet_lookup_listener(&init_net, &thinfo, PEER, htons(999), LOCAL2, 46000, 1);
    KT_EXPECT(t, sk == nullptr);
    if (sk)
        sock_put(sk);
    unmake_listener(addr);
    unmake_listener(full);
    unmake_listener(other_port);
}

void reuseport_listener_spread(ktest *t)
{
    setup(t);
    constexpr int N = 4;
    tsock l[N];
    for (tsock &s : l)
        make_listener(s, 46100, 0, 0, 1);
    int hits[N] = {};
    for (int port = 1; port <= 400; port++) {
        struct sock *first = __inet_lookup_listener(&init_net, &thinfo, PEER, htons((u16)port), LOCAL, 46100, 0);
        struct sock *again = __inet_lookup_listener(&init_net, &thinfo, PEER, htons((u16)port), LOCAL, 46100, 0);
        KT_EXPECT(t, first != nullptr && first == again); // the same tuple, the same listener
        for (int i = 0; i < N; i++)
            if (first == l[i].sk)
                hits[i]++;
        if (first)
            sock_put(first);
        if (again)
            sock_put(again);
    }
    for (int i = 0; i < N; i++)
        KT_EXPECT(t, hits[i] > 0);
    for (tsock &s : l)
        unmake_listener(s);
}

// ---- TIME-WAIT socks

void time_wait_replaces_socket(ktest *t)
{
    setup(t);
    tsock s;
    struct inet_timewait_sock *tw = make_tw(s, 47000, 5000);
    KT_EXPECT(t, tw != nullptr);
    if (!tw)
        return;
    // Chain, bucket and ours.
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 3);
    struct sock *found = lookup_est(PEER, 5000, LOCAL, 47000);
    KT_EXPECT(t, found == reinterpret_cast<struct sock *>(tw));
    if (found) {
        KT_EXPECT_EQ(t, (int)found->sk_state, TCP_TIME_WAIT);
        sock_gen_put(found);
    }
    // The port stays owned: a plain bind conflicts.
    tsock other;
    KT_EXPECT_EQ(t, other.bind(LOCAL, 47000), 1);
    inet_twsk_schedule(tw, &slow_dr, TW_LEN, TW_LEN);
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 4);
    // Rescheduling moves it without another reference.
    inet_twsk_schedule(tw, &slow_dr, TW_LEN, TW_LEN);
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 4);
    KT_EXPECT_EQ(t, slow_dr.tw_count, 1);
    inet_twsk_deschedule(tw, &slow_dr);
    KT_EXPECT_EQ(t, atomic_read(&tw->tw_refcnt), 1);
    KT_EXPECT_EQ(t, slow_dr.tw_count, 0);
    KT_EXPECT(t, lookup_est(PEER, 5000, LOCAL, 47000) == nullptr);
    KT_EXPECT_EQ(t, other.bind(LOCAL, 47000), 0);
    // The last reference, held by a packet that early demux gave the
    // sock, frees it as a TIME-WAIT sock.
    int destructed = tw_destructed;
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (!skb) {
        inet_twsk_put(tw);
        return;
    }
    skb->sk = reinterpret_cast<struct sock *>(tw);
    skb->destructor = sock_edemux;
    kfree_skb(skb);
    KT_EXPECT_EQ(t, tw_destructed, destructed + 1);
}

void death_row_wheel(ktest *t)
{
    setup(t);
    constexpr int N = 250; // more than one pass's quota
    static tsock *s[N];
    unsigned long timewaited = net_mib(TOVIX_MIB_TIMEWAITED);
    unsigned long start = jiffies;
    int made = 0;
    for (int i = 0; i < N; i++) {
        s[i] = new (kmalloc(sizeof(tsock), GFP_KERNEL_CTX)) tsock;
        struct inet_timewait_sock *tw = make_tw(*s[i], (unsigned short)(48000 + i), 6000);
        if (!tw)
            continue;
        inet_twsk_schedule(tw, &tdr, TW_LEN, TW_LEN);
        inet_twsk_put(tw);
        made++;
    }
    KT_EXPECT_EQ(t, made, N);
    KT_EXPECT(t, wait_for([&] { return net_mib(TOVIX_MIB_TIMEWAITED) >= timewaited + N; }));
    // The full wait goes to the last cell: at least seven turns.
    KT_EXPECT(t, jiffies - start >= (unsigned long)(6 * TDR_PERIOD));
    KT_EXPECT(t, wait_for([&] { return tdr.tw_count == 0; }));
    for (int i = 0; i < N; i++) {
        struct sock *gone = lookup_est(PEER, 6000, LOCAL, (u16)(48000 + i));
        KT_EXPECT(t, gone == nullptr);
        s[i]->~tsock();
        kfree(s[i]);
    }
    // The ports are free again.
    tsock again;
    KT_EXPECT_EQ(t, again.bind(LOCAL, 48000), 0);
}

void death_row_calendar(ktest *t)
{
    setup(t);
    tsock a, b;
    unsigned long killed = net_mib(TOVIX_MIB_TIMEWAITKILLED);
    struct inet_timewait_sock *tw1 = make_tw(a, 47100, 7000);
    struct inet_timewait_sock *tw2 = make_tw(b, 47101, 7000);
    KT_EXPECT(t, tw1 && tw2);
    if (!tw1 || !tw2)
        return;
    // 175 ticks: six calendar rows; 40 ticks: two.
    inet_twsk_schedule(tw1, &tdr, 175, TW_LEN);
    inet_twsk_schedule(tw2, &tdr, 40, TW_LEN);
    KT_EXPECT_EQ(t, (long)(tw1->tw_ttd - (u32)jiffies) <= 192, 1);
    inet_twsk_put(tw1);
    inet_twsk_put(tw2);
    KT_EXPECT(t, wait_for([&] { return net_mib(TOVIX_MIB_TIMEWAITKILLED) >= killed + 2; }));
    KT_EXPECT(t, wait_for([&] { return tdr.twcal_hand == -1 && tdr.tw_count == 0; }));
    KT_EXPECT(t, lookup_est(PEER, 7000, LOCAL, 47100) == nullptr);
}

// A reader looking a 4-tuple up while its socket turns into a TIME-WAIT
// sock must find one of the two.  The socket sits behind other entries of
// its chain, so a reader is often between the head and the socket.
struct dance_state {
    volatile unsigned int gen; // odd: the tuple is in the table
    volatile int misses;
    volatile int checks;
};

int dance_reader(void *data)
{
    dance_state *st = static_cast<dance_state *>(data);
    while (!kthread_should_stop()) {
        unsigned int g1 = __atomic_load_n(&st->gen, __ATOMIC_ACQUIRE);
        struct sock *sk = lookup_est(PEER, 9000, LOCAL, 50000);
        unsigned int g2 = __atomic_load_n(&st->gen, __ATOMIC_ACQUIRE);
        if (sk)
            sock_gen_put(sk);
        if (g1 == g2 && (g1 & 1)) {
            st->checks = st->checks + 1;
            if (!sk)
                st->misses = st->misses + 1;
        }
        cond_resched();
    }
    return 0;
}

void time_wait_dance_keeps_tuple_visible(ktest *t)
{
    setup(t);
    constexpr int FILLERS = 40;
    tsock target;
    KT_EXPECT_EQ(t, target.bind(LOCAL, 50000), 0);
    inet_sk(target.sk)->inet_daddr = PEER;
    inet_sk(target.sk)->inet_dport = htons(9000);
    const unsigned int bucket = inet_ehashfn(&init_net, LOCAL, 50000, PEER, htons(9000)) & thinfo.ehash_mask;

    static tsock *fill[FILLERS];
    u16 port = 50001;
    for (int i = 0; i < FILLERS; i++) {
        while ((inet_ehashfn(&init_net, LOCAL, port, PEER, htons(9000)) & thinfo.ehash_mask) != bucket)
            port++;
        fill[i] = new (kmalloc(sizeof(tsock), GFP_KERNEL_CTX)) tsock;
        inet_sk(fill[i]->sk)->inet_num = port++;
        inet_sk(fill[i]->sk)->inet_rcv_saddr = LOCAL;
        inet_sk(fill[i]->sk)->inet_daddr = PEER;
        inet_sk(fill[i]->sk)->inet_dport = htons(9000);
        fill[i]->sk->sk_state = TCP_ESTABLISHED;
    }

    static dance_state st;
    st.gen = 0;
    st.misses = 0;
    st.checks = 0;
    struct task_struct *reader = kthread_run(dance_reader, &st, "conn_dance");
    KT_EXPECT(t, !IS_ERR(reader));
    if (IS_ERR(reader))
        return;
    for (int round = 0; round < 3000; round++) {
        target.sk->sk_state = TCP_ESTABLISHED;
        __inet_hash_nolisten(target.sk, nullptr);
        for (tsock *f : fill)
            __inet_hash_nolisten(f->sk, nullptr);
        __atomic_store_n(&st.gen, st.gen + 1, __ATOMIC_RELEASE); // present
        struct inet_timewait_sock *tw = inet_twsk_alloc(target.sk, TCP_TIME_WAIT);
        if (tw)
            __inet_twsk_hashdance(tw, target.sk, &thinfo);
        __atomic_store_n(&st.gen, st.gen + 1, __ATOMIC_RELEASE); // absent
        for (tsock *f : fill)
            inet_unhash(f->sk);
        inet_unhash(target.sk);
        target.sk->sk_state = TCP_CLOSE;
        if (tw) {
            inet_twsk_deschedule(tw, &slow_dr);
            inet_twsk_put(tw);
        }
        if ((round & 63) == 0)
            cond_resched();
    }
    kthread_stop(reader);
    KT_EXPECT_EQ(t, st.misses, 0);
    for (tsock *f : fill) {
        f->~tsock();
        kfree(f);
    }
}

// TIME-WAIT socks of a namespace being dismantled are killed by the
// protocol's batch exit; those of live namespaces stay.
void purge_exit_batch(struct list_head *) { inet_twsk_purge(&thinfo, &slow_dr, AF_INET); }

struct pernet_operations purge_ops;

void namespace_purge(ktest *t)
{
    setup(t);
    purge_ops.exit_batch = purge_exit_batch;
    KT_EXPECT_EQ(t, register_pernet_subsys(&purge_ops), 0);
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net))
        return;
    const int destructed = tw_destructed;
    tsock keep;
    struct inet_timewait_sock *live = make_tw(keep, 47200, 8000);
    struct inet_timewait_sock *doomed = nullptr;
    {
        tsock in_ns(0, 0, 0, net);
        doomed = make_tw(in_ns, 47200, 8000); // the same tuple, another namespace
        KT_EXPECT(t, live && doomed);
        if (!live || !doomed)
            return;
        inet_twsk_schedule(live, &slow_dr, TW_LEN, TW_LEN);
        inet_twsk_schedule(doomed, &slow_dr, TW_LEN, TW_LEN);
        inet_twsk_put(live);
        inet_twsk_put(doomed);
        struct sock *sk = __inet_lookup_established(net, &thinfo, PEER, htons(8000), LOCAL, 47200, 0);
        KT_EXPECT(t, sk == reinterpret_cast<struct sock *>(doomed));
        if (sk)
            sock_gen_put(sk);
    }
    KT_EXPECT_EQ(t, slow_dr.tw_count, 2);
    put_net(net); // the socket's reference went with it: dismantled now
    KT_EXPECT(t, wait_for([&] { return tw_destructed == destructed + 1; }));
    KT_EXPECT(t, wait_for([&] { return slow_dr.tw_count == 1; }));
    struct sock *sk = lookup_est(PEER, 8000, LOCAL, 47200);
    KT_EXPECT(t, sk == reinterpret_cast<struct sock *>(live));
    unregister_pernet_subsys(&purge_ops);
    if (sk) {
        // Killed under the lookup's reference, freed by its release.
        inet_twsk_deschedule(inet_twsk(sk), &slow_dr);
        sock_gen_put(sk);
    }
    KT_EXPECT_EQ(t, tw_destructed, destructed + 2);
}

// ---- listening queues

struct request_sock *make_req(__be32 raddr, u16 rport, unsigned short lport)
{
    struct request_sock *req = reqsk_alloc(&t_rsk_ops);
    if (!req)
        return nullptr;
    memset(reinterpret_cast<char *>(req) + sizeof(struct sock_common), 0,
           sizeof(struct inet_request_sock) - sizeof(struct sock_common));
    req->rsk_ops = &t_rsk_ops;
    struct inet_request_sock *ireq = inet_rsk(req);
    ireq->ir_rmt_addr = raddr;
    ireq->ir_rmt_port = htons(rport);
    ireq->ir_loc_addr = LOCAL;
    ireq->ir_num = lport;
    return req;
}

// A child of the listener queued for accept, as the handshake leaves it.
struct sock *queue_child(tsock &l, u16 rport)
{
    struct request_sock *req = make_req(PEER, rport, l.port());
    if (!req)
        return nullptr;
    struct sock *child = inet_csk_clone_lock(l.sk, req, GFP_ATOMIC_CTX);
    if (!child) {
        reqsk_free(req);
        return nullptr;
    }
    inet_sk(child)->inet_daddr = PEER;
    inet_sk(child)->inet_rcv_saddr = LOCAL;
    __inet_inherit_port(l.sk, child);
    __inet_hash_nolisten(child, nullptr);
    child->sk_state = TCP_ESTABLISHED;
    bh_unlock_sock(child);
    lock_sock(l.sk);
    inet_csk_reqsk_queue_add(l.sk, req, child);
    release_sock(l.sk);
    sock_put(child); // the caller's reference; the queue keeps one
    return child;
}

void close_child(struct sock *child)
{
    inet_unhash(child);
    child->sk_state = TCP_CLOSE;
    inet_put_port(child);
    sock_orphan(child);
    sock_put(child);
}

void accept_queue(ktest *t)
{
    setup(t);
    tsock l;
    struct sock *c = nullptr;
    int err = 0;
    // Not listening.
    KT_EXPECT(t, inet_csk_accept(l.sk, O_NONBLOCK, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EINVAL);
    KT_EXPECT_EQ(t, l.bind(LOCAL, 49000), 0);
    KT_EXPECT_EQ(t, l.listen(2), 0);
    struct sock *lfound = __inet_lookup_listener(&init_net, &thinfo, PEER, htons(1), LOCAL, 49000, 0);
    KT_EXPECT(t, lfound == l.sk);
    if (lfound)
        sock_put(lfound);
    // Empty: non-blocking, then a receive timeout.
    KT_EXPECT(t, inet_csk_accept(l.sk, O_NONBLOCK, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);
    l.sk->sk_rcvtimeo = 5;
    KT_EXPECT(t, inet_csk_accept(l.sk, 0, &err) == nullptr);
    KT_EXPECT_EQ(t, err, -EAGAIN);

    struct sock *kids[3];
    for (int i = 0; i < 3; i++) {
        kids[i] = queue_child(l, (u16)(2000 + i));
        KT_EXPECT(t, kids[i] != nullptr);
        if (!kids[i])
            return;
        KT_EXPECT_EQ(t, (int)inet_csk_listen_ready_full(l.sk), i == 2);
    }
    KT_EXPECT_EQ(t, (int)l.sk->sk_ack_backlog, 3);
    // The child shares the listener's bucket and is found by its tuple.
    KT_EXPECT(t, inet_csk(kids[0])->icsk_bind_hash == inet_csk(l.sk)->icsk_bind_hash);
    struct sock *found = lookup_est(PEER, 2001, LOCAL, 49000);
    KT_EXPECT(t, found == kids[1]);
    if (found)
        sock_put(found);
    // Oldest first.
    for (int i = 0; i < 2; i++) {
        c = inet_csk_accept(l.sk, O_NONBLOCK, &err);
        KT_EXPECT(t, c == kids[i]);
        if (c) {
            KT_EXPECT_EQ(t, ntohs(inet_sk(c)->inet_dport), 2000 + i);
            KT_EXPECT_EQ(t, (int)c->sk_state, TCP_ESTABLISHED);
            close_child(c);
        }
    }
    KT_EXPECT_EQ(t, (int)l.sk->sk_ack_backlog, 1);
    // Stopping the listener disconnects and destroys the one left.
    int destroyed = destroy_calls, disconnected = disconnect_calls;
    lock_sock(l.sk);
    inet_csk_listen_stop(l.sk);
    inet_unhash(l.sk);
    l.sk->sk_state = TCP_CLOSE;
    release_sock(l.sk);
    KT_EXPECT_EQ(t, disconnect_calls, disconnected + 1);
    KT_EXPECT_EQ(t, destroy_calls, destroyed + 1);
    KT_EXPECT_EQ(t, (int)l.sk->sk_ack_backlog, 0);
    KT_EXPECT(t, lookup_est(PEER, 2002, LOCAL, 49000) == nullptr);
}

struct waker_args {
    tsock *l;
    struct sock *child;
};

int child_waker(void *data)
{
    waker_args *a = static_cast<waker_args *>(data);
    msleep(20);
    a->child = queue_child(*a->l, 2100);
    // What the handshake does once the child is queued.
    a->l->sk->sk_data_ready(a->l->sk);
    while (!kthread_should_stop())
        msleep(1);
    return 0;
}

void accept_waits_for_child(ktest *t)
{
    setup(t);
    tsock l;
    KT_EXPECT_EQ(t, l.bind(LOCAL, 49050), 0);
    KT_EXPECT_EQ(t, l.listen(4), 0);
    static waker_args args;
    args.l = &l;
    args.child = nullptr;
    struct task_struct *k = kthread_run(child_waker, &args, "conn_waker");
    KT_EXPECT(t, !IS_ERR(k));
    if (IS_ERR(k))
        return;
    // Long enough for any host; a lost wake-up ends it as a failure.
    l.sk->sk_rcvtimeo = 30 * HZ;
    int err = 0;
    struct sock *c = inet_csk_accept(l.sk, 0, &err);
    kthread_stop(k);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, c != nullptr && c == args.child);
    KT_EXPECT_EQ(t, (int)l.sk->sk_ack_backlog, 0);
    if (c)
        close_child(c);

    // A child delivered for another port (a transparent proxy) owns that
    // port's bucket, not the listener's.
    struct request_sock *req = make_req(PEER, 2200, 49051);
    struct sock *child = req ? inet_csk_clone_lock(l.sk, req, GFP_ATOMIC_CTX) : nullptr;
    KT_EXPECT(t, child != nullptr);
    if (child) {
        KT_EXPECT_EQ(t, (int)inet_sk(child)->inet_num, 49051);
        KT_EXPECT_EQ(t, __inet_inherit_port(l.sk, child), 0);
        struct inet_bind_bucket *tb = inet_csk(child)->icsk_bind_hash;
        KT_EXPECT(t, tb && tb != inet_csk(l.sk)->icsk_bind_hash && tb->port == 49051);
        bh_unlock_sock(child);
        sock_put(child);
        close_child(child);
        tsock other;
        KT_EXPECT_EQ(t, other.bind(LOCAL, 49051), 0); // the bucket went with it
    }
    if (req)
        reqsk_free(req);
}

void syn_table_sizes(ktest *t)
{
    setup(t);
    const struct {
        int backlog;
        unsigned int entries;
    } cases[] = {{1, 16}, {5, 16}, {15, 16}, {16, 32}, {100, 128}, {1000, 512}};
    for (auto &c : cases) {
        tsock l;
        KT_EXPECT_EQ(t, l.bind(LOCAL, 49100), 0);
        int saved = sysctl_max_syn_backlog;
        sysctl_max_syn_backlog = 256;
        KT_EXPECT_EQ(t, l.listen(c.backlog), 0);
        sysctl_max_syn_backlog = saved;
        struct listen_sock *lopt = inet_csk(l.sk)->icsk_accept_queue.listen_opt;
        KT_EXPECT(t, lopt != nullptr);
        if (lopt)
            KT_EXPECT_EQ(t, lopt->nr_table_entries, c.entries);
    }
}

// Runs pruning until every chain was visited once, each request due.
void prune_round(tsock &l, unsigned long interval, unsigned long timeout)
{
    struct listen_sock *lopt = inet_csk(l.sk)->icsk_accept_queue.listen_opt;
    for (unsigned int i = 0; i < lopt->nr_table_entries; i++)
        for (struct request_sock *r = lopt->syn_table[i]; r; r = r->dl_next)
            r->expires = jiffies - 1;
    unsigned int budget = 2 * (lopt->nr_table_entries / (unsigned int)(timeout / interval));
    bh_lock_sock(l.sk);
    for (unsigned int seen = 0; seen < lopt->nr_table_entries; seen += budget)
        inet_csk_reqsk_queue_prune(l.sk, interval, timeout, 30000);
    bh_unlock_sock(l.sk);
}

void syn_table_retransmit_and_expiry(ktest *t)
{
    setup(t);
    tsock l;
    KT_EXPECT_EQ(t, l.bind(LOCAL, 49200), 0);
    KT_EXPECT_EQ(t, l.listen(5), 0);
    inet_csk(l.sk)->icsk_syn_retries = 3;
    struct request_sock *req = make_req(PEER, 3000, 49200);
    KT_EXPECT(t, req != nullptr);
    if (!req)
        return;
    // The listener's timer is armed for the first request's timeout; a
    // long one, so that it is still pending however slow the host.
    bh_lock_sock(l.sk);
    inet_csk_reqsk_queue_hash_add(l.sk, req, 30000);
    bh_unlock_sock(l.sk);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), 1);
    KT_EXPECT(t, timer_pending(&l.sk->sk_timer));
    struct request_sock **prev = nullptr;
    KT_EXPECT(t, inet_csk_search_req(l.sk, &prev, htons(3000), PEER, LOCAL) == req);
    KT_EXPECT(t, prev && *prev == req);
    KT_EXPECT(t, inet_csk_search_req(l.sk, &prev, htons(3001), PEER, LOCAL) == nullptr);
    KT_EXPECT(t, inet_csk_search_req(l.sk, &prev, htons(3000), PEER, LOCAL2) == nullptr);

    rtx_calls = timeout_calls = 0;
    // Three timeouts resend, with the wait doubling; the fourth drops.
    for (int round = 1; round <= 3; round++) {
        const unsigned long before = jiffies;
        prune_round(l, 50, 250);
        const unsigned long after = jiffies;
        KT_EXPECT_EQ(t, rtx_calls, round);
        KT_EXPECT_EQ(t, (int)req->num_timeout, round);
        KT_EXPECT_EQ(t, (int)req->num_retrans, round);
        KT_EXPECT(t, (long)(req->expires - before) >= (long)(250 << round));
        KT_EXPECT(t, (long)(req->expires - after) <= (long)(250 << round));
    }
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_young(l.sk), 0);
    prune_round(l, 50, 250);
    KT_EXPECT_EQ(t, rtx_calls, 3);
    KT_EXPECT_EQ(t, timeout_calls, 4);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), 0);
}

void syn_table_crowded_by_old_requests(ktest *t)
{
    setup(t);
    tsock l;
    KT_EXPECT_EQ(t, l.bind(LOCAL, 49300), 0);
    KT_EXPECT_EQ(t, l.listen(5), 0); // 16 entries
    inet_csk(l.sk)->icsk_syn_retries = 5;
    constexpr int N = 10; // more than half the table
    bh_lock_sock(l.sk);
    for (int i = 0; i < N; i++) {
        struct request_sock *req = make_req(PEER, (u16)(3100 + i), 49300);
        if (req)
            inet_csk_reqsk_queue_hash_add(l.sk, req, 250);
    }
    bh_unlock_sock(l.sk);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), N);
    KT_EXPECT(t, inet_csk_reqsk_queue_is_full(l.sk) == 0);
    // One pass visits every chain (interval half the timeout), so the
    // limit is chosen once for all of them.  Young requests keep the full
    // retry count on the first timeout; once none is young, two timeouts
    // are the limit.
    prune_round(l, 125, 250);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), N);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_young(l.sk), 0);
    prune_round(l, 125, 250);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), N);
    prune_round(l, 125, 250);
    KT_EXPECT_EQ(t, inet_csk_reqsk_queue_len(l.sk), 0);
    KT_EXPECT(t, !timer_pending(&l.sk->sk_timer));
}

void syn_table_full(ktest *t)
{
    setup(t);
    tsock l;
    KT_EXPECT_EQ(t, l.bind(LOCAL, 49400), 0);
    KT_EXPECT_EQ(t, l.listen(5), 0);
    bh_lock_sock(l.sk);
    for (int i = 0; i < 16; i++) {
        KT_EXPECT(t, inet_csk_reqsk_queue_is_full(l.sk) == 0);
        struct request_sock *req = make_req(PEER, (u16)(3200 + i), 49400);
        if (req)
            inet_csk_reqsk_queue_hash_add(l.sk, req, 250);
    }
    KT_EXPECT(t, inet_csk_reqsk_queue_is_full(l.sk) != 0);
    bh_unlock_sock(l.sk);
    // The listener's stop frees every pending request.
}

} // namespace

KTEST_SUITE(conn, KTEST_CASE(bind_sharing_rules), KTEST_CASE(listen_on_shared_port),
            KTEST_CASE(reuseport_owner_uid), KTEST_CASE(port_zero_bind), KTEST_CASE(connect_ports_and_exhaustion),
            KTEST_CASE(connect_skips_bound_ports), KTEST_CASE(connect_over_time_wait),
            KTEST_CASE(established_lookup), KTEST_CASE(listener_scoring), KTEST_CASE(reuseport_listener_spread),
            KTEST_CASE(time_wait_replaces_socket),
            KTEST_CASE(time_wait_dance_keeps_tuple_visible), KTEST_CASE(namespace_purge), KTEST_CASE(death_row_wheel), KTEST_CASE(death_row_calendar),
            KTEST_CASE(accept_queue), KTEST_CASE(accept_waits_for_child), KTEST_CASE(syn_table_sizes), KTEST_CASE(syn_table_retransmit_and_expiry),
            KTEST_CASE(syn_table_crowded_by_old_requests), KTEST_CASE(syn_table_full));
