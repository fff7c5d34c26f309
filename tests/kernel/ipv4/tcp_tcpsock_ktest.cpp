// The user's side of a TCP connection, driven directly on a hand-made
// socket: the level-6 options and the connection report, reading with
// peeking, urgent data and the end of stream, readiness and the queue
// ioctls, state changes with their counters, shutdown, close with its
// abort paths, disconnect, and the orphan, memory and split limits.
// Segments the socket would transmit are taken by a capturing queue_xmit.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net.h>
#include <tovix/netdevice.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/poll.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "tcp_ktest_util.h"

namespace {

int unhashed;   // calls of the test protocol's unhash

void test_unhash(struct sock *) { unhashed++; }

void test_destroy(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
        sk->sk_wmem_queued -= (int)skb->truesize;
        __kfree_skb(skb);
    }
    sk->sk_send_head = nullptr;
    percpu_counter_dec(&tcp_sockets_allocated);
}

void quiet_callback(struct sock *) {}

struct proto tcpsock_prot;

void setup_protos()
{
    if (!tcpfx::init_proto(tcpsock_prot, "TCPSOCKTEST"))
        return;
    tcpsock_prot.unhash = test_unhash;
    tcpsock_prot.destroy = test_destroy;
    tcpsock_prot.disconnect = tcp_disconnect;
    tcpsock_prot.enter_memory_pressure = tcp_enter_memory_pressure;
    tcpsock_prot.orphan_count = &tcp_orphan_count;
    tcpsock_prot.max_header = 160;
}

// A TCP socket attached to a socket object of its own, as socket(2)
// would make it; `release` tears it down unless close already did.
struct tcp_fixture {
    struct socket_wq wq;
    struct socket sock;
    struct sock *sk = nullptr;

    // A failure fails the test too.
    bool make(ktest *t)
    {
        KT_EXPECT(t, build());
        return sk != nullptr;
    }

    bool build()
    {
        setup_protos();
        __builtin_memset(&wq, 0, sizeof(wq));
        __builtin_memset(&sock, 0, sizeof(sock));
        init_waitqueue_head(&wq.wait);
        sock.wq = &wq;
        sock.type = SOCK_STREAM;
        sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcpsock_prot);
        if (!sk)
            return false;
        sock_init_data(&sock, sk);
        sk->sk_protocol = 6;
        tcp_init_sock(sk);
        // A bare header, as a connection without options has.
        tcp_sk(sk)->tcp_header_len = sizeof(struct tcphdr);
        sk->sk_state_change = quiet_callback;
        sk->sk_error_report = quiet_callback;
        inet_csk(sk)->icsk_af_ops = &tcpfx::counting_af_ops;
        return true;
    }

    void release()
    {
        if (!sk)
            return;
        __skb_queue_purge(&sk->sk_receive_queue);
        test_destroy(sk);
        sk->sk_state = TCP_CLOSE;
        sock_set_flag(sk, SOCK_DEAD);
        sk_free(sk);
        sk = nullptr;
    }

    struct tcp_sock *tp() const { return tcp_sk(sk); }
};

using tcpfx::as_user;
using tcpfx::net_mib;
using tcpfx::tcp_mib;

int set_int(struct sock *sk, int opt, int val, unsigned int len = sizeof(int))
{
    return as_user([&] { return tcp_setsockopt(sk, SOL_TCP, opt, (char __user *)&val, len); });
}

int get_int(struct sock *sk, int opt, int *val)
{
    int len = sizeof(int);
    *val = 0x5a5a5a5a;
    return as_user([&] { return tcp_getsockopt(sk, SOL_TCP, opt, (char __user *)val, (int __user *)&len); });
}

// ------------------------------------------------------------- options

// Each row sets an integer option on a fresh closed socket and reads it
// back; `got` is what the read says after a successful set.
void integer_options(ktest *t)
{
    struct row {
        const char *what;
        int opt, val, set_err, got;
    };
    const row rows[] = {
        {"mss below the floor", TCP_MAXSEG, 87, -EINVAL, 0},
        {"mss at the floor", TCP_MAXSEG, 88, 0, 88},
        {"mss at the ceiling", TCP_MAXSEG, 32767, 0, 32767},
        {"mss above the ceiling", TCP_MAXSEG, 32768, -EINVAL, 0},
        {"nodelay", TCP_NODELAY, 7, 0, 1},
        {"nodelay off", TCP_NODELAY, 0, 0, 0},
        {"cork", TCP_CORK, 1, 0, 1},
        {"keepidle 0", TCP_KEEPIDLE, 0, -EINVAL, 0},
        {"keepidle 60", TCP_KEEPIDLE, 60, 0, 60},
        {"keepidle too large", TCP_KEEPIDLE, 32768, -EINVAL, 0},
        {"keepintvl 5", TCP_KEEPINTVL, 5, 0, 5},
        {"keepcnt 127", TCP_KEEPCNT, 127, 0, 127},
        {"keepcnt 128", TCP_KEEPCNT, 128, -EINVAL, 0},
        {"syncnt 0", TCP_SYNCNT, 0, -EINVAL, 0},
        {"syncnt 3", TCP_SYNCNT, 3, 0, 3},
        {"linger2 negative", TCP_LINGER2, -5, 0, -1},
        {"linger2 30", TCP_LINGER2, 30, 0, 30},
        {"linger2 beyond fin_timeout", TCP_LINGER2, 60 * 60, 0, sysctl_tcp_fin_timeout / HZ},
        {"defer accept 3 s", TCP_DEFER_ACCEPT, 3, 0, 3},
        {"defer accept 10 s", TCP_DEFER_ACCEPT, 10, 0, 15},
        {"defer accept off", TCP_DEFER_ACCEPT, -4, 0, 0},
        {"window clamp small", TCP_WINDOW_CLAMP, 100, 0, 1120},
        {"window clamp 0 when closed", TCP_WINDOW_CLAMP, 0, 0, 0},
        {"window clamp large", TCP_WINDOW_CLAMP, 70000, 0, 70000},
        {"quickack off", TCP_QUICKACK, 0, 0, 0},
        {"quickack on", TCP_QUICKACK, 1, 0, 1},
        {"thin lto 2", TCP_THIN_LINEAR_TIMEOUTS, 2, -EINVAL, 0},
        {"thin lto 1", TCP_THIN_LINEAR_TIMEOUTS, 1, 0, 1},
        {"thin dupack -1", TCP_THIN_DUPACK, -1, -EINVAL, 0},
        {"user timeout negative", TCP_USER_TIMEOUT, -1, -EINVAL, 0},
        {"user timeout 2000 ms", TCP_USER_TIMEOUT, 2000, 0, 2000},
        {"notsent lowat", TCP_NOTSENT_LOWAT, 12345, 0, 12345},
        {"repair queue outside repair", TCP_REPAIR_QUEUE, 1, -EPERM, 0},
        {"queue seq without a queue", TCP_QUEUE_SEQ, 5, -EINVAL, 0},
        {"repair options outside repair", TCP_REPAIR_OPTIONS, 0, -EINVAL, 0},
        {"timestamp outside repair", TCP_TIMESTAMP, 5, -EPERM, 0},
        {"fast open queue", TCP_FASTOPEN, 16, 0, 16},
        {"fast open negative", TCP_FASTOPEN, -1, -EINVAL, 0},
        {"unknown 15", 15, 1, -ENOPROTOOPT, 0},
        {"unknown 99", 99, 1, -ENOPROTOOPT, 0},
        {"connection info is read only", TCP_INFO, 1, -ENOPROTOOPT, 0},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        f.tp()->mss_cache = 0; // a closed socket reports the user's MSS
        int err = set_int(f.sk, r.opt, r.val);
        if (err != r.set_err)
            ktest_fail(t, __FILE__, __LINE__, "%s: set gave %d, not %d", r.what, err, r.set_err);
        if (!r.set_err) {
            int v;
            err = get_int(f.sk, r.opt, &v);
            if (err || v != r.got)
                ktest_fail(t, __FILE__, __LINE__, "%s: read %d (err %d), not %d", r.what, v, err, r.got);
        }
        if (r.opt == TCP_DEFER_ACCEPT && r.val == 3)
            KT_EXPECT_EQ(t, inet_csk(f.sk)->icsk_accept_queue.rskq_defer_accept, 2);
        if (r.opt == TCP_DEFER_ACCEPT && r.val == 10)
            KT_EXPECT_EQ(t, inet_csk(f.sk)->icsk_accept_queue.rskq_defer_accept, 4);
        if (r.opt == TCP_KEEPIDLE && !r.set_err)
            KT_EXPECT_EQ(t, f.tp()->keepalive_time, (unsigned)(r.val * HZ));
        struct fastopen_queue *fq = inet_csk(f.sk)->icsk_accept_queue.fastopenq;
        f.release();
        kfree(fq);
    }
}

// Lengths: too short to hold an int fails; reads copy at most 4 bytes
// (a negative length reads as large) and write the length back.
void option_lengths(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_NODELAY, 1, 2), -EINVAL);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_NODELAY, 1, 0), -EINVAL);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_MAXSEG, 1000), 0);

    struct row {
        int len, want_len;
    };
    const row rows[] = {{2, 2}, {4, 4}, {100, 4}, {-1, 4}};
    for (const row &r : rows) {
        unsigned char buf[8];
        __builtin_memset(buf, 0xee, sizeof(buf));
        int len = r.len;
        f.tp()->mss_cache = 0x01020304;
        int err = as_user([&] {
            return tcp_getsockopt(f.sk, SOL_TCP, TCP_MAXSEG, (char __user *)buf, (int __user *)&len);
        });
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, len, r.want_len);
        KT_EXPECT_EQ(t, buf[0], 0x04);
        KT_EXPECT_EQ(t, buf[r.want_len - 1], r.want_len == 2 ? 0x03 : 0x01);
        KT_EXPECT_EQ(t, buf[r.want_len], 0xee);
    }
    f.release();
}

void congestion_by_name(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct row {
        const char *name;
        unsigned int len;
        int err;
        const char *now;
    };
    const row rows[] = {
        {"reno", 4, 0, "reno"},
        {"cubic", 6, 0, "cubic"},
        {"nosuch", 6, -ENOENT, "cubic"},
        {"reno", 0, -EINVAL, "cubic"},
        // Only the first 15 bytes count as the name.
        {"renoXXXXXXXXXXXXXXXXXX", 22, -ENOENT, "cubic"},
    };
    for (const row &r : rows) {
        int err = as_user([&] {
            return tcp_setsockopt(f.sk, SOL_TCP, TCP_CONGESTION, (char __user *)r.name, r.len);
        });
        KT_EXPECT_EQ(t, err, r.err);
        char name[32];
        __builtin_memset(name, 0, sizeof(name));
        int len = 100;
        err = as_user([&] {
            return tcp_getsockopt(f.sk, SOL_TCP, TCP_CONGESTION, (char __user *)name, (int __user *)&len);
        });
        KT_EXPECT_EQ(t, err, 0);
        KT_EXPECT_EQ(t, len, 16);
        KT_EXPECT_STREQ(t, name, r.now);
    }
    f.release();
}

// Repair mode: the queue selection, sequence numbers and the negotiated
// options a restore tool sets.
void repair_mode(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct tcp_sock *tp = f.tp();
    // Repair needs the administrator's capability, judged on the opener's
    // credentials too: a socket without an opened file has none.
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 1), -EPERM);
    KT_EXPECT_EQ(t, tp->repair, 0);
    static struct file opener;
    opener.f_cred = current_cred();
    f.sock.file = &opener;
    f.sk->sk_state = TCP_SYN_SENT;
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 1), -EPERM);
    f.sk->sk_state = TCP_CLOSE;
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 2), -EINVAL);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR, 1), 0);
    KT_EXPECT_EQ(t, tp->repair, 1);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, 3), -EINVAL);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, -1), -EINVAL);
    int v;
    KT_EXPECT_EQ(t, get_int(f.sk, TCP_REPAIR_QUEUE, &v), 0);
    KT_EXPECT_EQ(t, v, TCP_NO_QUEUE);

    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE), 0);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, 1000), 0);
    KT_EXPECT_EQ(t, tp->write_seq, 1000u);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE), 0);
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_QUEUE_SEQ, -2), 0);
    KT_EXPECT_EQ(t, tp->rcv_nxt, 0xfffffffeu);
    KT_EXPECT_EQ(t, get_int(f.sk, TCP_QUEUE_SEQ, &v), 0);
    KT_EXPECT_EQ(t, v, -2);

    // Options only on an established connection.
    struct tcp_repair_opt opts[4] = {
        {TCPOPT_MSS, 1400}, {TCPOPT_WINDOW, 7u | (5u << 16)}, {TCPOPT_SACK_PERM, 0}, {TCPOPT_TIMESTAMP, 0}};
    auto set_opts = [&](const void *p, unsigned int len) {
        return as_user([&] { return tcp_setsockopt(f.sk, SOL_TCP, TCP_REPAIR_OPTIONS, (char __user *)p, len); });
    };
    KT_EXPECT_EQ(t, set_opts(opts, sizeof(opts)), -EPERM);
    f.sk->sk_state = TCP_ESTABLISHED;
    KT_EXPECT_EQ(t, set_opts(opts, sizeof(opts)), 0);
    KT_EXPECT_EQ(t, tp->rx_opt.mss_clamp, 1400);
    KT_EXPECT_EQ(t, tp->rx_opt.snd_wscale, 7);
    KT_EXPECT_EQ(t, tp->rx_opt.rcv_wscale, 5);
    KT_EXPECT_EQ(t, tp->rx_opt.wscale_ok, 1);
    KT_EXPECT(t, tp->rx_opt.sack_ok & TCP_SACK_SEEN);
    KT_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, 1);

    struct row {
        struct tcp_repair_opt opt;
        int err;
    };
    const row bad[] = {
        {{TCPOPT_WINDOW, 15}, -EFBIG},
        {{TCPOPT_WINDOW, 15u << 16}, -EFBIG},
        {{TCPOPT_SACK_PERM, 1}, -EINVAL},
        {{TCPOPT_TIMESTAMP, 2}, -EINVAL},
        {{99, 12345}, 0}, // unknown codes pass over
    };
    for (const row &r : bad)
        KT_EXPECT_EQ(t, set_opts(&r.opt, sizeof(r.opt)), r.err);
    // A trailing partial record is ignored.
    KT_EXPECT_EQ(t, set_opts(opts, sizeof(opts[0]) + 4), 0);

    // The timestamp clock reads back where it was set, moving with time.
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_TIMESTAMP, 1000000), 0);
    KT_EXPECT_EQ(t, get_int(f.sk, TCP_TIMESTAMP, &v), 0);
    KT_EXPECT(t, (u32)v - 1000000u < 100u * HZ);
    KT_EXPECT_EQ(t, get_int(f.sk, TCP_MAXSEG, &v), 0);
    KT_EXPECT_EQ(t, v, 1400);

    // Out of repair without sending a probe from a socket with no peer.
    tp->repair = 0;
    f.sk->sk_state = TCP_CLOSE;
    KT_EXPECT_EQ(t, set_int(f.sk, TCP_REPAIR_QUEUE, 1), -EPERM);
    f.release();
}

void connection_report(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct sock *sk = f.sk;
    struct tcp_sock *tp = f.tp();
    struct inet_connection_sock *icsk = inet_csk(sk);
    sk->sk_state = TCP_ESTABLISHED;
    icsk->icsk_ca_state = TCP_CA_Recovery;
    icsk->icsk_retransmits = 3;
    icsk->icsk_probes_out = 2;
    icsk->icsk_backoff = 1;
    icsk->icsk_rto = HZ / 5;
    icsk->icsk_ack.ato = HZ / 25;
    icsk->icsk_ack.rcv_mss = 1000;
    icsk->icsk_pmtu_cookie = 1500;
    tp->mss_cache = 1448;
    tp->packets_out = 11;
    tp->sacked_out = 4;
    tp->lost_out = 2;
    tp->retrans_out = 1;
    tp->fackets_out = 5;
    tp->srtt_us = 8 * 12345;
    tp->mdev_us = 4 * 678;
    tp->snd_cwnd = 17;
    tp->snd_ssthresh = 9;
    tp->advmss = 1460;
    tp->total_retrans = 21;
    tp->rcvq_space.space = 29200;
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->rx_opt.wscale_ok = 1;
    tp->rx_opt.snd_wscale = 7;
    tp->rx_opt.rcv_wscale = 9;
    tp->syn_data_acked = 1;
    tp->lsndtime = tcp_time_stamp();
    tp->rcv_tstamp = tcp_time_stamp();
    icsk->icsk_ack.lrcvtime = tcp_time_stamp();
    sk->sk_pacing_rate = 123456;
    sk->sk_max_pacing_rate = ~0u;

    struct tcp_info info;
    __builtin_memset(&info, 0xcc, sizeof(info));
    int len = 200;
    int err = as_user([&] {
        return tcp_getsockopt(sk, SOL_TCP, TCP_INFO, (char __user *)&info, (int __user *)&len);
    });
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, len, 120);
    const unsigned char *raw = (const unsigned char *)&info;
    KT_EXPECT_EQ(t, raw[0], TCP_ESTABLISHED);
    KT_EXPECT_EQ(t, raw[1], TCP_CA_Recovery);
    KT_EXPECT_EQ(t, raw[2], 3);
    KT_EXPECT_EQ(t, raw[3], 2);
    KT_EXPECT_EQ(t, raw[4], 1);
    KT_EXPECT_EQ(t, raw[5], TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE | TCPI_OPT_SYN_DATA);
    KT_EXPECT_EQ(t, raw[6], 7 | (9 << 4));
    KT_EXPECT_EQ(t, raw[7], 0);
    KT_EXPECT_EQ(t, info.tcpi_rto, 200000u);
    KT_EXPECT_EQ(t, info.tcpi_ato, 40000u);
    KT_EXPECT_EQ(t, info.tcpi_snd_mss, 1448u);
    KT_EXPECT_EQ(t, info.tcpi_rcv_mss, 1000u);
    KT_EXPECT_EQ(t, info.tcpi_unacked, 11u);
    KT_EXPECT_EQ(t, info.tcpi_sacked, 4u);
    KT_EXPECT_EQ(t, info.tcpi_lost, 2u);
    KT_EXPECT_EQ(t, info.tcpi_retrans, 1u);
    KT_EXPECT_EQ(t, info.tcpi_fackets, 5u);
    KT_EXPECT(t, info.tcpi_last_data_sent < 60000u);
    KT_EXPECT_EQ(t, info.tcpi_last_ack_sent, 0u);
    KT_EXPECT_EQ(t, info.tcpi_pmtu, 1500u);
    KT_EXPECT_EQ(t, info.tcpi_rtt, 12345u);
    KT_EXPECT_EQ(t, info.tcpi_rttvar, 678u);
    KT_EXPECT_EQ(t, info.tcpi_snd_ssthresh, 9u);
    KT_EXPECT_EQ(t, info.tcpi_snd_cwnd, 17u);
    KT_EXPECT_EQ(t, info.tcpi_advmss, 1460u);
    KT_EXPECT_EQ(t, info.tcpi_rcv_space, 29200u);
    KT_EXPECT_EQ(t, info.tcpi_total_retrans, 21u);
    KT_EXPECT(t, info.tcpi_pacing_rate == 123456ull);
    KT_EXPECT(t, info.tcpi_max_pacing_rate == ~0ull);

    // Without window scaling the scale byte stays 0; a listener reports
    // its backlog in place of the flight.
    tp->rx_opt.wscale_ok = 0;
    sk->sk_state = TCP_LISTEN;
    sk->sk_ack_backlog = 3;
    sk->sk_max_ack_backlog = 128;
    tcp_get_info(sk, &info);
    KT_EXPECT_EQ(t, raw[6], 0);
    KT_EXPECT_EQ(t, raw[5] & TCPI_OPT_WSCALE, 0);
    KT_EXPECT_EQ(t, info.tcpi_unacked, 3u);
    KT_EXPECT_EQ(t, info.tcpi_sacked, 128u);
    sk->sk_state = TCP_CLOSE;

    // A short buffer gets the head of the record.
    len = 8;
    __builtin_memset(&info, 0xcc, sizeof(info));
    err = as_user([&] { return tcp_getsockopt(sk, SOL_TCP, TCP_INFO, (char __user *)&info, (int __user *)&len); });
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, len, 8);
    KT_EXPECT_EQ(t, raw[8], 0xcc);
    f.release();
}

// ------------------------------------------------------------ receiving

constexpr u32 ISN = 0xfffffff0; // reads cross the sequence wrap

void queue_rx(struct sock *sk, u32 seq, const char *data, u8 flags)
{
    unsigned int len = (unsigned int)strlen(data);
    struct sk_buff *skb = alloc_skb(len + 16, GFP_KERNEL_CTX);
    if (!skb)
        return;
    __builtin_memcpy(skb_put(skb, len), data, len);
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
    TCP_SKB_CB(skb)->tcp_flags = flags;
    __skb_queue_tail(&sk->sk_receive_queue, skb);
    tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
}

// An established socket whose reader starts at ISN; the window is wide
// enough that reads never need to announce it.
void make_reader(tcp_fixture &f)
{
    struct tcp_sock *tp = f.tp();
    f.sk->sk_state = TCP_ESTABLISHED;
    tp->copied_seq = tp->rcv_nxt = tp->rcv_wup = ISN;
    tp->rcv_wnd = 65535;
    tp->window_clamp = 65535;
}

// Reads into `buf`, without waiting unless `nonblock` is 0.
int read(struct sock *sk, char *buf, int len, int flags, int nonblock = 1)
{
    struct iovec iov = {buf, (size_t)len};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    int addr_len = 0;
    int n = as_user([&] { return tcp_recvmsg(nullptr, sk, &msg, (size_t)len, nonblock, flags, &addr_len); });
    if (n >= 0 && n < len)
        buf[n] = 0;
    return n;
}

int ioctl_int(struct sock *sk, int cmd, int *v)
{
    *v = -12345;
    return as_user([&] { return tcp_ioctl(sk, cmd, (unsigned long)v); });
}

void peek_and_read(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    make_reader(f);
    queue_rx(f.sk, ISN, "hello ", 0);
    queue_rx(f.sk, ISN + 6, "world", TCPHDR_PSH);
    char buf[64];

    struct row {
        int len, flags, n;
        const char *text;
        u32 copied; // copied_seq - ISN afterwards
    };
    const row rows[] = {
        {3, MSG_PEEK, 3, "hel", 0},
        {64, MSG_PEEK, 11, "hello world", 0},
        {4, 0, 4, "hell", 4},
        {64, MSG_PEEK, 7, "o world", 4},
        {2, MSG_TRUNC, 2, "", 6}, // consumed, not copied
        {64, 0, 5, "world", 11},
        {64, 0, -EAGAIN, nullptr, 11},
    };
    for (const row &r : rows) {
        __builtin_memset(buf, 0, sizeof(buf));
        int n = read(f.sk, buf, r.len, r.flags);
        KT_EXPECT_EQ(t, n, r.n);
        if (r.text && !(r.flags & MSG_TRUNC))
            KT_EXPECT_STREQ(t, buf, r.text);
        KT_EXPECT_EQ(t, f.tp()->copied_seq - ISN, r.copied);
    }
    KT_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
    f.release();
}

// An urgent byte in the stream: reads stop before it, an out-of-band read
// takes it once, the next normal read passes over it.
void urgent_byte(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct tcp_sock *tp = f.tp();
    make_reader(f);
    queue_rx(f.sk, ISN, "abcXdef", 0);
    tp->urg_seq = ISN + 3;
    tp->urg_data = URG_VALID | 'X';
    char buf[16];
    int v;

    KT_EXPECT_EQ(t, ioctl_int(f.sk, SIOCINQ, &v), 0);
    KT_EXPECT_EQ(t, v, 3); // up to the mark
    KT_EXPECT_EQ(t, ioctl_int(f.sk, SIOCATMARK, &v), 0);
    KT_EXPECT_EQ(t, v, 0);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, 0), 3);
    KT_EXPECT_STREQ(t, buf, "abc");
    KT_EXPECT_EQ(t, ioctl_int(f.sk, SIOCATMARK, &v), 0);
    KT_EXPECT_EQ(t, v, 1);

    struct tcp_fixture *fp = &f;
    unsigned int mask = tcp_poll(nullptr, &fp->sock, nullptr);
    KT_EXPECT(t, mask & POLLPRI);

    KT_EXPECT_EQ(t, read(f.sk, buf, 16, MSG_OOB | MSG_PEEK), 1);
    KT_EXPECT_EQ(t, buf[0], 'X');
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, MSG_OOB), 1);
    KT_EXPECT_EQ(t, buf[0], 'X');
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, MSG_OOB), -EINVAL);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, 0), 3);
    KT_EXPECT_STREQ(t, buf, "def");
    KT_EXPECT_EQ(t, tp->urg_data, 0);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, MSG_OOB), -EINVAL);

    // Read inline, the byte is ordinary data and no out-of-band read exists.
    queue_rx(f.sk, ISN + 7, "12U4", 0);
    tp->urg_seq = ISN + 9;
    tp->urg_data = URG_VALID | 'U';
    sock_set_flag(f.sk, SOCK_URGINLINE);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, MSG_OOB), -EINVAL);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, 0), 2);
    KT_EXPECT_EQ(t, read(f.sk, buf, 16, 0), 2);
    KT_EXPECT_STREQ(t, buf, "U4");
    f.release();
}

// The FIN ends the stream: counted by neither the readable ioctl nor a read.
void end_of_stream(ktest *t)
{
    struct row {
        const char *what;
        int state;
        bool done, with_fin;
        int n;
    };
    const row rows[] = {
        {"data then FIN", TCP_CLOSE_WAIT, true, true, 2},
        {"nothing, never connected", TCP_CLOSE, false, false, -ENOTCONN},
        {"nothing, listener", TCP_LISTEN, false, false, -ENOTCONN},
        {"nothing, established", TCP_ESTABLISHED, false, false, -EAGAIN},
        {"nothing after reset seen", TCP_CLOSE, true, false, 0},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        make_reader(f);
        f.sk->sk_state = (unsigned char)r.state;
        if (r.with_fin)
            queue_rx(f.sk, ISN, "xy", TCPHDR_FIN);
        if (r.done)
            sock_set_flag(f.sk, SOCK_DONE);
        char buf[16];
        if (r.with_fin) {
            int v;
            KT_EXPECT_EQ(t, ioctl_int(f.sk, SIOCINQ, &v), 0);
            KT_EXPECT_EQ(t, v, 2);
        }
        int n = read(f.sk, buf, 16, 0);
        if (n != r.n)
            ktest_fail(t, __FILE__, __LINE__, "%s: read %d, not %d", r.what, n, r.n);
        if (r.with_fin) {
            KT_EXPECT_EQ(t, f.tp()->copied_seq, ISN + 3);
            KT_EXPECT_EQ(t, read(f.sk, buf, 16, 0), 0);
            KT_EXPECT(t, skb_queue_empty(&f.sk->sk_receive_queue));
        }
        f.release();
    }
}

// An in-kernel reader: the actor takes at most `take` bytes a call and
// the descriptor's count bounds the whole read.
struct actor_state {
    char got[64];
    int len;
    int take;
};
int take_bytes(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len)
{
    actor_state *st = (actor_state *)desc->arg.data;
    int n = (int)len < st->take ? (int)len : st->take;
    if ((size_t)n > desc->count)
        n = (int)desc->count;
    if (n <= 0)
        return 0;
    skb_copy_bits(skb, (int)offset, st->got + st->len, n);
    st->len += n;
    desc->count -= (size_t)n;
    return n;
}

void read_sock_actor(ktest *t)
{
    struct row {
        const char *what;
        int take, count;
        bool fin, urgent;
        int ret;
        const char *got;
        u32 consumed; // copied_seq - ISN afterwards
    };
    const row rows[] = {
        {"whole stream", 64, 64, false, false, 10, "0123456789", 10},
        {"small bites", 3, 64, false, false, 10, "0123456789", 10},
        {"count stops it", 64, 7, false, false, 7, "0123456", 7},
        {"FIN ends it", 64, 64, true, false, 10, "0123456789", 11},
        {"urgent mark cuts it", 64, 64, false, true, 6, "012345", 6},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        make_reader(f);
        queue_rx(f.sk, ISN, "01234", 0);
        queue_rx(f.sk, ISN + 5, "56789", r.fin ? TCPHDR_FIN : 0);
        if (r.urgent) {
            f.tp()->urg_seq = ISN + 6;
            f.tp()->urg_data = URG_VALID | '6';
        }
        actor_state st = {};
        st.take = r.take;
        read_descriptor_t desc = {};
        desc.arg.data = &st;
        desc.count = (size_t)r.count;
        int ret = tcp_read_sock(f.sk, &desc, take_bytes);
        st.got[st.len] = 0;
        if (ret != r.ret || strcmp(st.got, r.got) || f.tp()->copied_seq - ISN != r.consumed)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d \"%s\" +%u", r.what, ret, st.got, f.tp()->copied_seq - ISN);
        f.release();
    }
    tcp_fixture f;
    if (!f.make(t))
        return;
    f.sk->sk_state = TCP_LISTEN;
    read_descriptor_t desc = {};
    KT_EXPECT_EQ(t, tcp_read_sock(f.sk, &desc, take_bytes), -ENOTCONN);
    f.sk->sk_state = TCP_CLOSE;
    f.release();
}

// The queue ioctls in the states that answer differently.
void queue_ioctls(ktest *t)
{
    struct row {
        int state, cmd, err, answer;
    };
    const row rows[] = {
        {TCP_ESTABLISHED, SIOCOUTQ, 0, 300},
        {TCP_ESTABLISHED, SIOCOUTQNSD, 0, 100},
        {TCP_ESTABLISHED, SIOCINQ, 0, 40},
        {TCP_SYN_SENT, SIOCOUTQ, 0, 0},
        {TCP_SYN_RECV, SIOCINQ, 0, 0},
        {TCP_LISTEN, SIOCINQ, -EINVAL, -12345},
        {TCP_LISTEN, SIOCOUTQ, -EINVAL, -12345},
        {TCP_LISTEN, SIOCOUTQNSD, -EINVAL, -12345},
        {TCP_ESTABLISHED, 0x1234, -ENOIOCTLCMD, -12345},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        struct tcp_sock *tp = f.tp();
        f.sk->sk_state = (unsigned char)r.state;
        tp->snd_una = 1000;
        tp->snd_nxt = 1200;
        tp->write_seq = 1300;
        tp->copied_seq = 5000;
        tp->rcv_nxt = 5040;
        int v;
        KT_EXPECT_EQ(t, ioctl_int(f.sk, r.cmd, &v), r.err);
        KT_EXPECT_EQ(t, v, r.answer);
        f.release();
    }
}

void poll_mask(ktest *t)
{
    struct row {
        const char *what;
        int state;
        unsigned shutdown;
        int err;
        u32 readable;
        bool full;
        unsigned int mask;
    };
    constexpr unsigned IN = POLLIN | POLLRDNORM, OUT = POLLOUT | POLLWRNORM;
    const row rows[] = {
        {"idle established", TCP_ESTABLISHED, 0, 0, 0, false, OUT},
        {"data waiting", TCP_ESTABLISHED, 0, 0, 10, false, IN | OUT},
        {"send buffer full", TCP_ESTABLISHED, 0, 0, 0, true, 0},
        {"peer closed", TCP_CLOSE_WAIT, RCV_SHUTDOWN, 0, 0, false, IN | POLLRDHUP | OUT},
        {"both shut", TCP_FIN_WAIT2, SHUTDOWN_MASK, 0, 0, false, POLLHUP | IN | POLLRDHUP | OUT},
        {"connecting", TCP_SYN_SENT, 0, 0, 10, false, 0},
        {"connect failed", TCP_CLOSE, 0, ECONNREFUSED, 0, false, POLLHUP | POLLERR | OUT},
        {"listener, nothing to accept", TCP_LISTEN, 0, 0, 0, false, 0},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        f.sk->sk_state = (unsigned char)r.state;
        f.sk->sk_shutdown = r.shutdown & SHUTDOWN_MASK;
        f.sk->sk_err = r.err;
        f.tp()->copied_seq = 77;
        f.tp()->rcv_nxt = 77 + r.readable;
        if (r.full)
            f.sk->sk_wmem_queued = f.sk->sk_sndbuf;
        unsigned int mask = tcp_poll(nullptr, &f.sock, nullptr);
        if (mask != r.mask)
            ktest_fail(t, __FILE__, __LINE__, "%s: mask %#x, not %#x", r.what, mask, r.mask);
        if (r.full)
            KT_EXPECT(t, test_bit(SOCKF_NOSPACE, &f.sock.flags));
        f.sk->sk_wmem_queued = 0;
        f.release();
    }
}

// ------------------------------------------------------------- sending

int send(struct sock *sk, const char *buf, int len, int flags)
{
    struct iovec iov[2] = {{(void *)buf, (size_t)len / 2}, {(void *)(buf + len / 2), (size_t)(len - len / 2)}};
    struct msghdr msg = {};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    msg.msg_flags = (unsigned)flags;
    return as_user([&] { return tcp_sendmsg(nullptr, sk, &msg, (size_t)len); });
}

// The write queue after sends: contiguous segments no longer than the
// size goal, holding every byte accepted, their memory charged.
void check_write_queue(ktest *t, struct sock *sk, u32 first_seq, const char *data, int len, u32 goal = 0)
{
    static char chunk[16384];
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    u32 seq = first_seq;
    int truesize = 0, off = 0;
    bool same = true;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, seq);
        KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, seq + skb->len);
        KT_EXPECT(t, skb->len <= (goal ? goal : tp->mss_cache));
        if (skb->len <= sizeof(chunk) && !skb_copy_bits(skb, 0, chunk, (int)skb->len))
            same = same && !__builtin_memcmp(chunk, data + off, skb->len);
        seq = TCP_SKB_CB(skb)->end_seq;
        off += (int)skb->len;
        truesize += (int)skb->truesize;
    }
    KT_EXPECT(t, same);
    KT_EXPECT_EQ(t, off, len);
    KT_EXPECT(t, sk->sk_send_head == skb_peek(&sk->sk_write_queue));
    KT_EXPECT_EQ(t, tp->write_seq, first_seq + (u32)len);
    KT_EXPECT_EQ(t, sk->sk_wmem_queued, truesize);
}

void send_queues_segments(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    static char data[3000];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = (char)(i * 7 + 1);
    struct tcp_sock *tp = f.tp();
    f.sk->sk_state = TCP_ESTABLISHED;
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->pushed_seq = 0xfffff000;
    tp->mss_cache = 536;

    // Small writes fill the tail segment before a new one starts.
    KT_EXPECT_EQ(t, send(f.sk, data, 100, MSG_DONTWAIT), 100);
    KT_EXPECT_EQ(t, send(f.sk, data + 100, 2900, MSG_DONTWAIT | MSG_MORE), 2900);
    check_write_queue(t, f.sk, 0xfffff000, data, 3000);
    KT_EXPECT_EQ(t, skb_queue_len(&f.sk->sk_write_queue), 6u);

    // A write after the send side closed fails and reports the pipe.
    f.sk->sk_shutdown |= SEND_SHUTDOWN;
    KT_EXPECT_EQ(t, send(f.sk, data, 10, MSG_DONTWAIT | MSG_NOSIGNAL), -EPIPE);
    f.sk->sk_shutdown = 0;
    f.sk->sk_err = ECONNRESET;
    KT_EXPECT_EQ(t, send(f.sk, data, 10, MSG_DONTWAIT | MSG_NOSIGNAL), -ECONNRESET);
    KT_EXPECT_EQ(t, f.sk->sk_err, 0);
    KT_EXPECT_EQ(t, tp->write_seq, 0xfffff000u + 3000u);
    f.release();
}

// Without waiting a write takes what the send buffer holds: part of a
// large write, then nothing (EAGAIN).  A bad user buffer is a fault.
void send_buffer_limit(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    static char data[20000];
    struct tcp_sock *tp = f.tp();
    f.sk->sk_state = TCP_ESTABLISHED;
    f.sk->sk_sndbuf = SOCK_MIN_SNDBUF;
    tp->mss_cache = 536;
    int n = send(f.sk, data, (int)sizeof(data), MSG_DONTWAIT);
    KT_EXPECT(t, n > 0 && n < (int)sizeof(data));
    KT_EXPECT(t, f.sk->sk_wmem_queued >= f.sk->sk_sndbuf);
    KT_EXPECT_EQ(t, send(f.sk, data, 100, MSG_DONTWAIT), -EAGAIN);
    KT_EXPECT_EQ(t, tp->write_seq, (u32)n);
    KT_EXPECT(t, test_bit(SOCKF_NOSPACE, &f.sock.flags));

    f.sk->sk_sndbuf = 1 << 20;
    int before = skb_queue_len(&f.sk->sk_write_queue);
    // A kernel address as the user's buffer: nothing is taken.
    struct iovec iov = {data, 1000};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_flags = MSG_DONTWAIT;
    mm_segment_t old = get_fs();
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, tcp_sendmsg(nullptr, f.sk, &msg, 1000), -EFAULT);
    set_fs(old);
    KT_EXPECT_EQ(t, (int)skb_queue_len(&f.sk->sk_write_queue), before);
    KT_EXPECT_EQ(t, tp->write_seq, (u32)n);
    f.release();
}

// The receive path's two ways to hand a segment to a registered reader:
// onto the receive queue, or copied straight into the reader's buffer.
bool copy_direct;
int prequeue_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (copy_direct && tp->ucopy.task == current) {
        int n = (int)skb->len;
        memcpy_toiovec(tp->ucopy.iov, skb->data, n);
        tp->ucopy.len -= n;
        tp->copied_seq += (u32)n;
        tp->rcv_nxt += (u32)n;
        kfree_skb(skb);
    } else {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    }
    return 0;
}

// A reader about to wait finds segments on the prequeue, processes them
// itself and returns their bytes, whichever way they reached it; it
// leaves no registration behind.
void prequeue_reader(ktest *t)
{
    struct row {
        bool direct;
        int mib;
    };
    const row rows[] = {{false, -1}, {true, TOVIX_MIB_TCPDIRECTCOPYFROMPREQUEUE}};
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        make_reader(f);
        struct tcp_sock *tp = f.tp();
        f.sk->sk_backlog_rcv = prequeue_rcv;
        f.sk->sk_rcvtimeo = 30 * HZ; // never reached: the data is there
        copy_direct = r.direct;
        struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        __builtin_memcpy(skb_put(skb, 9), "prequeued", 9);
        TCP_SKB_CB(skb)->seq = ISN;
        TCP_SKB_CB(skb)->end_seq = ISN + 9;
        TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
        __skb_queue_tail(&tp->ucopy.prequeue, skb);
        tp->ucopy.memory = (int)skb->truesize;

        unsigned long prequeued = net_mib(TOVIX_MIB_TCPPREQUEUED);
        unsigned long direct = r.mib >= 0 ? net_mib(r.mib) : 0;
        char buf[32] = {};
        int n = read(f.sk, buf, (int)sizeof(buf), 0, 0);
        KT_EXPECT_EQ(t, n, 9);
        KT_EXPECT(t, !__builtin_memcmp(buf, "prequeued", 9));
        KT_EXPECT_EQ(t, tp->copied_seq, ISN + 9);
        KT_EXPECT(t, tp->ucopy.task == nullptr);
        KT_EXPECT_EQ(t, tp->ucopy.len, 0);
        KT_EXPECT_EQ(t, tp->ucopy.memory, 0);
        KT_EXPECT(t, skb_queue_empty(&tp->ucopy.prequeue));
        KT_EXPECT(t, net_mib(TOVIX_MIB_TCPPREQUEUED) > prequeued);
        if (r.mib >= 0)
            KT_EXPECT_EQ(t, net_mib(r.mib), direct + 9);
        f.release();
    }
}

// Over a route with scatter-gather, a segment holds a small linear part
// and the rest in page fragments; pages handed over by reference join the
// segment's last fragment when they continue it.
void paged_sends(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    static char data[10000];
    for (int i = 0; i < (int)sizeof(data); i++)
        data[i] = (char)(i * 13 + 5);
    struct tcp_sock *tp = f.tp();
    f.sk->sk_state = TCP_ESTABLISHED;
    f.sk->sk_route_caps = (1ull << NETIF_F_SG_BIT) | (1ull << NETIF_F_HW_CSUM_BIT);
    f.sk->sk_sndbuf = 1 << 20;
    tp->mss_cache = 4000;
    KT_EXPECT_EQ(t, send(f.sk, data, (int)sizeof(data), MSG_DONTWAIT), (int)sizeof(data));
    check_write_queue(t, f.sk, 0, data, (int)sizeof(data));
    struct sk_buff *first = skb_peek(&f.sk->sk_write_queue);
    KT_EXPECT(t, first && skb_headlen(first) == 3600 && skb_shinfo(first)->nr_frags >= 1);
    f.release();

    if (!f.make(t))
        return;
    tp = f.tp();
    f.sk->sk_state = TCP_ESTABLISHED;
    f.sk->sk_route_caps = (1ull << NETIF_F_SG_BIT) | (1ull << NETIF_F_HW_CSUM_BIT);
    tp->mss_cache = 4000;
    struct page *pages[2] = {alloc_page(GFP_KERNEL_CTX), alloc_page(GFP_KERNEL_CTX)};
    KT_EXPECT(t, pages[0] && pages[1]);
    if (pages[0] && pages[1]) {
        __builtin_memcpy(page_address(pages[0]), data, 4096);
        __builtin_memcpy(page_address(pages[1]), data + 4096, 4096);
        struct row {
            int page, offset, size, flags;
        };
        const row rows[] = {
            {0, 0, 1000, MSG_SENDPAGE_NOTLAST}, // starts a segment
            {0, 1000, 2000, MSG_SENDPAGE_NOTLAST}, // continues the fragment
            {0, 3000, 1096, MSG_SENDPAGE_NOTLAST}, // fills the segment to 4000, 96 over
            {1, 0, 3000, 0},
        };
        for (const row &r : rows)
            KT_EXPECT_EQ(t, tcp_sendpage(f.sk, pages[r.page], r.offset, (size_t)r.size, r.flags | MSG_DONTWAIT),
                         r.size);
        check_write_queue(t, f.sk, 0, data, 4096 + 3000);
        struct sk_buff *head = skb_peek(&f.sk->sk_write_queue);
        KT_EXPECT(t, head && head->len == 4000 && skb_shinfo(head)->nr_frags == 1 && skb_headlen(head) == 0);
        KT_EXPECT(t, skb_shinfo(head)->tx_flags & SKBTX_SHARED_FRAG);
    }
    f.release();
    for (struct page *p : pages)
        if (p)
            put_page(p);
}

// The size goal of a write over a segmenting route: half a millisecond at
// the pacing rate, at least two segments, within the device's limits and
// half the peer's largest window, kept when a new goal would differ by
// less than a segment; exactly one MSS without offload or for urgent data.
void size_goal(ktest *t)
{
    struct row {
        const char *what;
        bool tso;
        u32 pacing, max_window;
        int flags;
        u16 old_segs;
        int goal;
    };
    const row rows[] = {
        {"no offload", false, ~0u, 0, 0, 0, 1000},
        {"unlimited pacing, device bound", true, ~0u, 0, 0, 0, 65000},
        {"half the peer's window", true, ~0u, 20000, 0, 0, 10000},
        {"old goal within a segment", true, ~0u, 21000, 0, 10, 10000},
        {"old goal too small", true, ~0u, 24000, 0, 10, 12000},
        {"slow pacing, two segments", true, 1000000, 0, 0, 0, 2000},
        {"pacing for five segments", true, 10000000, 0, 0, 0, 5000},
        {"urgent data", true, ~0u, 0, MSG_OOB, 0, 1000},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        struct tcp_sock *tp = f.tp();
        f.sk->sk_route_caps = r.tso ? netif_f(NETIF_F_TSO_BIT) | netif_f(NETIF_F_SG_BIT) : 0;
        f.sk->sk_gso_max_size = 65536;
        f.sk->sk_gso_max_segs = 65535;
        f.sk->sk_pacing_rate = r.pacing;
        tp->mss_cache = 1000;
        // Timestamps agreed: the header of 32 bytes is the current one.
        tp->rx_opt.tstamp_ok = 1;
        tp->tcp_header_len = 32;
        tp->max_window = r.max_window;
        tp->xmit_size_goal_segs = r.old_segs;
        int goal = -1;
        int mss = tcp_send_mss(f.sk, &goal, r.flags);
        KT_EXPECT_EQ(t, mss, 1000);
        if (goal != r.goal)
            ktest_fail(t, __FILE__, __LINE__, "%s: goal %d, not %d", r.what, goal, r.goal);
        f.release();
    }
}

// ---------------------------------------------------- state and closing

void state_counters(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct row {
        int to;
        long curr, resets;
        int unhash;
    };
    // From CLOSE: each step's change of CurrEstab and EstabResets.
    const row rows[] = {
        {TCP_SYN_SENT, 0, 0, 0},     {TCP_ESTABLISHED, 1, 0, 0}, {TCP_ESTABLISHED, 0, 0, 0},
        {TCP_CLOSE_WAIT, -1, 0, 0},  {TCP_CLOSE, 0, 1, 1},       {TCP_SYN_RECV, 0, 0, 0},
        {TCP_ESTABLISHED, 1, 0, 0},  {TCP_CLOSE, -1, 1, 1},      {TCP_ESTABLISHED, 1, 0, 0},
        {TCP_FIN_WAIT1, -1, 0, 0},   {TCP_CLOSE, 0, 0, 1},
    };
    for (const row &r : rows) {
        long curr = (long)tcp_mib(TCP_MIB_CURRESTAB), resets = (long)tcp_mib(TCP_MIB_ESTABRESETS);
        int u = unhashed;
        tcp_set_state(f.sk, r.to);
        KT_EXPECT_EQ(t, f.sk->sk_state, r.to);
        KT_EXPECT_EQ(t, (long)tcp_mib(TCP_MIB_CURRESTAB) - curr, r.curr);
        KT_EXPECT_EQ(t, (long)tcp_mib(TCP_MIB_ESTABRESETS) - resets, r.resets);
        KT_EXPECT_EQ(t, unhashed - u, r.unhash);
    }
    f.release();
}

void shutdown_sending(ktest *t)
{
    struct row {
        int from, how, to;
    };
    const row rows[] = {
        {TCP_ESTABLISHED, SEND_SHUTDOWN, TCP_FIN_WAIT1}, {TCP_CLOSE_WAIT, SEND_SHUTDOWN, TCP_LAST_ACK},
        {TCP_SYN_SENT, SEND_SHUTDOWN, TCP_CLOSE},        {TCP_SYN_RECV, SHUTDOWN_MASK, TCP_FIN_WAIT1},
        {TCP_ESTABLISHED, RCV_SHUTDOWN, TCP_ESTABLISHED}, {TCP_FIN_WAIT2, SEND_SHUTDOWN, TCP_FIN_WAIT2},
        {TCP_LISTEN, SEND_SHUTDOWN, TCP_LISTEN},          {TCP_CLOSING, SEND_SHUTDOWN, TCP_CLOSING},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        tcp_set_state(f.sk, r.from);
        tcp_shutdown(f.sk, r.how);
        if (f.sk->sk_state != r.to)
            ktest_fail(t, __FILE__, __LINE__, "from %d how %d: state %d, not %d", r.from, r.how, f.sk->sk_state,
                       r.to);
        tcp_set_state(f.sk, TCP_CLOSE);
        f.release();
    }
}

void disconnect_resets(ktest *t)
{
    struct row {
        int from;
        bool repair;
        u32 write_seq, max_window;
        int err;
        u32 next_seq;
    };
    const row rows[] = {
        {TCP_ESTABLISHED, false, 1000, 5000, ECONNRESET, 6002},
        {TCP_CLOSE_WAIT, false, 1000, 0, ECONNRESET, 1002},
        {TCP_SYN_SENT, false, 7, 0, ECONNRESET, 9},
        {TCP_CLOSE, false, 7, 0, 0, 9},
        {TCP_TIME_WAIT, false, 7, 0, 0, 9},
        {TCP_ESTABLISHED, true, 7, 0, ECONNABORTED, 9},
        // The new start never lands on zero.
        {TCP_ESTABLISHED, false, 0xfffffffe, 0, ECONNRESET, 1},
    };
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        struct sock *sk = f.sk;
        struct tcp_sock *tp = f.tp();
        tcp_set_state(sk, r.from);
        tp->repair = r.repair;
        tp->write_seq = tp->snd_nxt = r.write_seq;
        tp->max_window = r.max_window;
        tp->snd_cwnd = 40;
        tp->snd_ssthresh = 20;
        tp->srtt_us = 800;
        tp->packets_out = 0;
        inet_sk(sk)->inet_dport = 0x1234;
        inet_sk(sk)->inet_rcv_saddr = 0x0100007f;
        sk->sk_shutdown = SHUTDOWN_MASK;
        sock_set_flag(sk, SOCK_DONE);
        tp->rx_opt.tstamp_ok = 1;
        queue_rx(sk, 1, "lost", 0);

        KT_EXPECT_EQ(t, tcp_disconnect(sk, 0), 0);
        KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
        KT_EXPECT_EQ(t, sk->sk_err, r.err);
        KT_EXPECT_EQ(t, tp->write_seq, r.next_seq);
        KT_EXPECT_EQ(t, tp->snd_cwnd, 2u);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, TCP_INFINITE_SSTHRESH);
        KT_EXPECT_EQ(t, tp->srtt_us, 0u);
        KT_EXPECT_EQ(t, inet_sk(sk)->inet_dport, 0);
        KT_EXPECT_EQ(t, inet_sk(sk)->inet_rcv_saddr, 0u);
        KT_EXPECT_EQ(t, sk->sk_shutdown, 0u);
        KT_EXPECT(t, !sock_flag(sk, SOCK_DONE));
        KT_EXPECT_EQ(t, tp->rx_opt.tstamp_ok, 0);
        KT_EXPECT(t, skb_queue_empty(&sk->sk_receive_queue));
        tp->repair = 0;
        f.release();
    }
}

// Closing paths that end the socket at once: each counts its abort and
// the socket leaves the orphan count as it came.
void close_aborts(ktest *t)
{
    struct row {
        const char *what;
        int state;
        bool unread, linger0;
        int linger2, max_orphans;
        int mib;
    };
    const row rows[] = {
        {"unread data", TCP_ESTABLISHED, true, false, 0, -1, TOVIX_MIB_TCPABORTONCLOSE},
        {"linger 0", TCP_ESTABLISHED, false, true, 0, -1, TOVIX_MIB_TCPABORTONDATA},
        {"FIN-WAIT-2 without linger", TCP_FIN_WAIT2, false, false, -1, -1, TOVIX_MIB_TCPABORTONLINGER},
        {"too many orphans", TCP_ESTABLISHED, false, false, 0, 0, TOVIX_MIB_TCPABORTONMEMORY},
        {"still connecting", TCP_SYN_SENT, false, false, 0, -1, -1},
        {"already closed", TCP_CLOSE, true, false, 0, -1, -1},
    };
    int saved_orphans = sysctl_tcp_max_orphans;
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        struct sock *sk = f.sk;
        tcp_set_state(sk, r.state);
        if (r.unread)
            queue_rx(sk, 1, "unread", 0);
        if (r.linger0) {
            sock_set_flag(sk, SOCK_LINGER);
            sk->sk_lingertime = 0;
        }
        f.tp()->linger2 = r.linger2;
        if (r.max_orphans >= 0)
            sysctl_tcp_max_orphans = r.max_orphans;
        unsigned long count = r.mib >= 0 ? net_mib(r.mib) : 0;
        s64 orphans = percpu_counter_sum(&tcp_orphan_count);
        s64 sockets = percpu_counter_sum(&tcp_sockets_allocated);

        tcp_close(sk, 0);
        f.sk = nullptr; // destroyed by the close
        sysctl_tcp_max_orphans = saved_orphans;

        if (r.mib >= 0 && net_mib(r.mib) != count + 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: abort not counted", r.what);
        KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans);
        // The socket was destroyed, not left behind.
        KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated), sockets - 1);
    }
}

// An orphan in FIN-WAIT-2 whose life exceeds TIME-WAIT's minute waits
// the difference on the keepalive timer, still counted as an orphan.
void fin_wait2_orphan_waits(ktest *t)
{
    struct row {
        int linger2; // ticks
        unsigned long wait;
    };
    const row rows[] = {{90 * HZ, 30 * HZ}, {61 * HZ, 1 * HZ}};
    for (const row &r : rows) {
        tcp_fixture f;
        if (!f.make(t))
            return;
        struct sock *sk = f.sk;
        tcp_set_state(sk, TCP_FIN_WAIT2);
        f.tp()->linger2 = r.linger2;
        s64 orphans = percpu_counter_sum(&tcp_orphan_count);
        unsigned long before = jiffies;
        tcp_close(sk, 0);
        unsigned long after = jiffies;
        KT_EXPECT_EQ(t, sk->sk_state, TCP_FIN_WAIT2);
        KT_EXPECT(t, sock_flag(sk, SOCK_DEAD));
        KT_EXPECT(t, timer_pending(&sk->sk_timer));
        // The timer core may push a long timer's expiry a little later.
        KT_EXPECT(t, sk->sk_timer.expires - before >= r.wait);
        KT_EXPECT(t, sk->sk_timer.expires - after <= r.wait + r.wait / 64);
        KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans + 1);
        // What the timer would do at the end, done now: the orphan goes.
        inet_csk_delete_keepalive_timer(sk);
        tcp_done(sk);
        f.sk = nullptr;
        KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_orphan_count), orphans);
    }
}

// ----------------------------------------------------- the global limits

void orphan_and_memory_limits(ktest *t)
{
    tcp_fixture f;
    if (!f.make(t))
        return;
    struct row {
        int max_orphans, orphans, shift, wmem_queued;
        long allocated, high;
        bool oom;
    };
    const row rows[] = {
        {4, 5, 0, 0, 0, 100, true},     {4, 4, 0, 0, 0, 100, false},      {4, 3, 1, 0, 0, 100, true},
        {4, 2, 1, 0, 0, 100, false},    {4096, 0, 0, 4481, 101, 100, true}, {4096, 0, 0, 4480, 101, 100, false},
        {4096, 0, 0, 9000, 100, 100, false},
    };
    int saved_orphans = sysctl_tcp_max_orphans;
    long saved_high = sysctl_tcp_mem[2];
    long saved_alloc = atomic_long_read(&tcp_memory_allocated);
    s64 base = percpu_counter_sum(&tcp_orphan_count);
    for (const row &r : rows) {
        sysctl_tcp_max_orphans = r.max_orphans;
        sysctl_tcp_mem[2] = r.high;
        atomic_long_set(&tcp_memory_allocated, r.allocated);
        percpu_counter_add(&tcp_orphan_count, r.orphans - base);
        f.sk->sk_wmem_queued = r.wmem_queued;
        bool oom = tcp_check_oom(f.sk, r.shift);
        percpu_counter_sub(&tcp_orphan_count, r.orphans - base);
        if (oom != r.oom)
            ktest_fail(t, __FILE__, __LINE__, "orphans %d shift %d wmem %d alloc %ld: %d", r.orphans, r.shift,
                       r.wmem_queued, r.allocated, oom);
    }
    f.sk->sk_wmem_queued = 0;
    sysctl_tcp_max_orphans = saved_orphans;
    sysctl_tcp_mem[2] = saved_high;
    atomic_long_set(&tcp_memory_allocated, saved_alloc);

    // Pressure is entered, and counted, once.
    int saved_pressure = tcp_memory_pressure;
    tcp_memory_pressure = 0;
    unsigned long count = net_mib(TOVIX_MIB_TCPMEMORYPRESSURES);
    tcp_enter_memory_pressure(f.sk);
    tcp_enter_memory_pressure(f.sk);
    KT_EXPECT_EQ(t, tcp_memory_pressure, 1);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPMEMORYPRESSURES), count + 1);
    tcp_memory_pressure = saved_pressure;
    f.release();
}

// After boot the memory figures follow the machine: sizing from a table
// of page counts and hash sizes.
void memory_sizing(ktest *t)
{
    long mem[3] = {sysctl_tcp_mem[0], sysctl_tcp_mem[1], sysctl_tcp_mem[2]};
    int wmem[3] = {sysctl_tcp_wmem[0], sysctl_tcp_wmem[1], sysctl_tcp_wmem[2]};
    int rmem[3] = {sysctl_tcp_rmem[0], sysctl_tcp_rmem[1], sysctl_tcp_rmem[2]};
    int orphans = sysctl_tcp_max_orphans;
    struct row {
        unsigned long pages;
        unsigned int ehash;
        long mem0, mem1, mem2;
        int wmax, rmax, orphans;
    };
    const row rows[] = {
        {64000, 8192, 6000, 8000, 12000, 2048000, 2048000, 4096},
        {500, 512, 96, 128, 192, 65536, 87380, 256},
        {1000000, 65536, 93750, 125000, 187500, 4 << 20, 6 << 20, 32768},
    };
    for (const row &r : rows) {
        tcp_init_mem(r.pages, r.ehash);
        KT_EXPECT_EQ(t, sysctl_tcp_mem[0], r.mem0);
        KT_EXPECT_EQ(t, sysctl_tcp_mem[1], r.mem1);
        KT_EXPECT_EQ(t, sysctl_tcp_mem[2], r.mem2);
        KT_EXPECT_EQ(t, sysctl_tcp_wmem[2], r.wmax);
        KT_EXPECT_EQ(t, sysctl_tcp_rmem[2], r.rmax);
        KT_EXPECT_EQ(t, sysctl_tcp_wmem[1], 16384);
        KT_EXPECT_EQ(t, sysctl_tcp_rmem[1], 87380);
        KT_EXPECT_EQ(t, sysctl_tcp_max_orphans, r.orphans);
    }
    for (int i = 0; i < 3; i++) {
        sysctl_tcp_mem[i] = mem[i];
        sysctl_tcp_wmem[i] = wmem[i];
        sysctl_tcp_rmem[i] = rmem[i];
    }
    sysctl_tcp_max_orphans = orphans;
}

} // namespace

KTEST_SUITE(tcp_tcpsock, KTEST_CASE(integer_options), KTEST_CASE(option_lengths), KTEST_CASE(congestion_by_name),
            KTEST_CASE(repair_mode), KTEST_CASE(connection_report), KTEST_CASE(peek_and_read),
            KTEST_CASE(urgent_byte), KTEST_CASE(end_of_stream), KTEST_CASE(read_sock_actor), KTEST_CASE(queue_ioctls), KTEST_CASE(poll_mask),
            KTEST_CASE(send_queues_segments), KTEST_CASE(send_buffer_limit),
            KTEST_CASE(paged_sends), KTEST_CASE(prequeue_reader), KTEST_CASE(size_goal), KTEST_CASE(state_counters),
            KTEST_CASE(shutdown_sending), KTEST_CASE(disconnect_resets), KTEST_CASE(close_aborts), KTEST_CASE(fin_wait2_orphan_waits),
            KTEST_CASE(orphan_and_memory_limits), KTEST_CASE(memory_sizing));
