// TCP loss recovery end to end: two real sockets over 127.0.0.1 and lo's
// transmit faults (tests/kernel/net/lo_hook.h) dropping, delaying or
// holding chosen segments of the client's flow.  Every run checks that the
// stream arrives whole and in order, and that the recovery the fault calls
// for happened (MIB counters, the sender's state).  Nothing here depends
// on how fast the machine is: waits poll with generous limits, and where
// an order of events matters a held segment is released by the event
// itself (a rule's "release"), not by a clock.
#include <initializer_list>
#include <tovix/errno.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/timer.h>
#include <tovix/uio.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/tcp.h>

#include "../net/lo_hook.h"
#include "tcp_ktest_util.h"

namespace {

using tcpfx::lo_up;

// Generous: the emulator may be slow and the host busy.
constexpr unsigned long LIMIT = 60 * HZ;

unsigned long mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

u8 pattern(u32 i) { return (u8)(i * 131u + (i >> 9)); }

struct sysctl_set {
    int *knob;
    int old;
    sysctl_set(int *k, int v) : knob(k), old(*k) { *k = v; }
    ~sysctl_set() { *knob = old; }
};

int setopt(struct socket *s, int level, int name, int val)
{
    return kernel_setsockopt(s, level, name, reinterpret_cast<char *>(&val), sizeof(val));
}

struct conn_opts {
    int maxseg = 1000;  // both ends; 0 leaves the route's
    bool gso = false;   // off: every data segment is its own packet on lo
    u16 peer_mss = 0;   // the listener's MSS, set below what the option allows
    int sndbuf = 512 * 1024;
    int rcvbuf = 1024 * 1024;
};

// Each case talks to its own loopback address, so that what the route
// cache learnt from another connection (ssthresh, reordering) is not
// where it starts.
u32 case_addr(u16 port) { return 0x7f003300u + (port & 0xff); }

struct sockaddr_in loopback_addr(u16 port)
{
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(case_addr(port));
    return a;
}

// A connected pair: cli sends, srv receives.
struct conn {
    // Nor does this one teach the cache anything.
    sysctl_set no_save{&sysctl_tcp_no_metrics_save, 1};
    struct socket *lsn = nullptr, *cli = nullptr, *srv = nullptr;
    ~conn()
    {
        lo_hook_clear();
        for (struct socket *s : {cli, srv, lsn})
            if (s)
                sock_release(s);
    }
    struct sock *sk() const { return cli->sk; }
    struct tcp_sock *tp() const { return tcp_sk(cli->sk); }
    bool open(ktest *t, u16 port, const conn_opts &o)
    {
        lo_up();
        int err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &lsn);
        if (!err)
            err = setopt(lsn, SOL_SOCKET, SO_REUSEADDR, 1);
        if (!err && o.maxseg)
            err = setopt(lsn, IPPROTO_TCP, TCP_MAXSEG, o.maxseg);
        // A wide receive window from the start.
        if (!err)
            err = setopt(lsn, SOL_SOCKET, SO_RCVBUFFORCE, o.rcvbuf);
        if (!err && o.peer_mss) {
            lock_sock(lsn->sk);
            tcp_sk(lsn->sk)->rx_opt.user_mss = o.peer_mss;
            release_sock(lsn->sk);
        }
        struct sockaddr_in a = loopback_addr(port);
        if (!err)
            err = kernel_bind(lsn, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
        if (!err)
            err = kernel_listen(lsn, 4);
        if (!err)
            err = sock_create_kern(AF_INET, SOCK_STREAM, 0, &cli);
        if (!err && o.maxseg)
            err = setopt(cli, IPPROTO_TCP, TCP_MAXSEG, o.maxseg);
        if (!err)
            err = setopt(cli, IPPROTO_TCP, TCP_NODELAY, 1);
        if (!err)
            err = setopt(cli, SOL_SOCKET, SO_SNDBUFFORCE, o.sndbuf);
        if (!err)
            err = kernel_connect(cli, reinterpret_cast<struct sockaddr *>(&a), sizeof(a), 0);
        if (!err)
            err = kernel_accept(lsn, &srv, 0);
        if (err) {
            ktest_fail(t, __FILE__, __LINE__, "connection on port %u: %d", port, err);
            return false;
        }
        if (!o.gso) {
            lock_sock(cli->sk);
            sk_nocaps_add(cli->sk, NETIF_F_GSO_MASK);
            release_sock(cli->sk);
        }
        return true;
    }
    // The client's flow: the rule a case starts from.
    lo_hook_rule flow_rule() const
    {
        lo_hook_rule r;
        memset(&r, 0, sizeof(r));
        const struct inet_sock *in = inet_sk(cli->sk);
        r.saddr = in->inet_saddr;
        r.daddr = in->inet_daddr;
        r.sport = in->inet_sport;
        r.dport = in->inet_dport;
        r.protocol = IPPROTO_TCP;
        r.kind = LO_HOOK_DATA;
        r.nth = 1;
        r.count = 1;
        r.release = -1;
        return r;
    }
};

// The stream: `total` bytes of the pattern from the client, read and
// checked at the server.
struct stream {
    conn &c;
    u32 total, sent = 0, got = 0;
    bool corrupt = false;
    static u8 buf[65536];

    stream(conn &cn, u32 n) : c(cn), total(n) {}

    int send(u32 len, int flags)
    {
        if (len > sizeof(buf))
            len = sizeof(buf);
        for (u32 i = 0; i < len; i++)
            buf[i] = pattern(sent + i);
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_flags = flags;
        struct kvec v = {buf, len};
        int n = kernel_sendmsg(c.cli, &msg, &v, 1, len);
        if (n > 0)
            sent += (u32)n;
        return n;
    }
    // One write of exactly len bytes (at most the buffer), all accepted.
    bool write(u32 len) { return send(len, MSG_DONTWAIT) == (int)len; }
    // Sends what fits and reads what is there: true when anything moved.
    bool step()
    {
        bool moved = false;
        if (sent < total && send(total - sent, MSG_DONTWAIT) > 0)
            moved = true;
        struct msghdr msg;
        memset(&msg, 0, sizeof(msg));
        struct kvec v = {buf, sizeof(buf)};
        int n = kernel_recvmsg(c.srv, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) {
            for (int i = 0; i < n; i++)
                if (buf[i] != pattern(got + (u32)i))
                    corrupt = true;
            got += (u32)n;
            moved = true;
        }
        return moved;
    }
    // Runs until every byte arrived, until done() says so, or the limit.
    template <typename Done> bool until(Done done)
    {
        const unsigned long end = jiffies + LIMIT;
        while (!done()) {
            if (time_after(jiffies, end))
                return false;
            if (!step())
                msleep(2);
        }
        return true;
    }
    bool finish()
    {
        return until([this] { return got >= total; }) && !corrupt && got == total;
    }
};
u8 stream::buf[65536];

// Waits (moving the stream meanwhile) until cond holds.
template <typename Cond> bool wait_for(stream &s, Cond cond) { return s.until(cond); }

struct tcp_snapshot {
    u32 mss, write_seq, reordering, ssthresh, rto, cwnd, snd_wnd;
    u8 backoff, ca_state;
    bool sack;
};
tcp_snapshot snapshot(struct sock *sk)
{
    lock_sock(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_snapshot s = {tp->mss_cache, tp->write_seq, tp->reordering, tp->snd_ssthresh, icsk->icsk_rto,
                      tp->snd_cwnd, tp->snd_wnd, icsk->icsk_backoff, icsk->icsk_ca_state, tcp_is_sack(tp)};
    release_sock(sk);
    return s;
}

// ---- fast retransmit

// One segment of a window lost: the segments behind it bring duplicate
// ACKs (SACKs when both ends have them), the third starts recovery and the
// hole is filled by a fast retransmission, not a timeout.
void fast_retransmit(ktest *t)
{
    struct row {
        const char *what;
        int sack;
        int recovery_mib;
        u16 port;
    };
    const row rows[] = {
        {"SACK", 1, TOVIX_MIB_TCPSACKRECOVERY, 5101},
        {"no SACK", 0, TOVIX_MIB_TCPRENORECOVERY, 5102},
    };
    for (const row &r : rows) {
        sysctl_set sack(&sysctl_tcp_sack, r.sack);
        conn c;
        conn_opts o;
        o.rcvbuf = 64 * 1024;
        if (!c.open(t, r.port, o))
            continue;
        // Until the receive window stops growing, duplicate ACKs carry
        // window updates and rightly do not count as duplicates: the
        // loss comes once it is fully open.
        stream warm(c, 512 * 1024);
        if (!warm.finish())
            ktest_fail(t, __FILE__, __LINE__, "%s: warm-up: %u of %u bytes", r.what, warm.got, warm.total);
        const tcp_snapshot before = snapshot(c.sk());
        if (before.sack != (r.sack != 0))
            ktest_fail(t, __FILE__, __LINE__, "%s: the connection's SACK is %d", r.what, before.sack);
        lo_hook_rule drop = c.flow_rule();
        drop.nth = 3;
        drop.action = LO_HOOK_DROP;
        const int rule = lo_hook_add(&drop);
        const unsigned long fast = mib(TOVIX_MIB_TCPFASTRETRANS), rec = mib(r.recovery_mib),
                            tmo = mib(TOVIX_MIB_TCPTIMEOUTS);
        stream s(c, 40 * before.mss);
        if (!s.finish())
            ktest_fail(t, __FILE__, __LINE__, "%s: %u of %u bytes arrived (corrupt %d)", r.what, s.got, s.total,
                       s.corrupt);
        if (lo_hook_hits(rule) != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: the drop rule acted %u times", r.what, lo_hook_hits(rule));
        if (mib(TOVIX_MIB_TCPFASTRETRANS) - fast < 1 || mib(r.recovery_mib) - rec < 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: fast retransmits +%lu, recoveries +%lu, timeouts +%lu, reordering %u",
                       r.what, mib(TOVIX_MIB_TCPFASTRETRANS) - fast, mib(r.recovery_mib) - rec,
                       mib(TOVIX_MIB_TCPTIMEOUTS) - tmo, snapshot(c.sk()).reordering);
    }
}

// ---- the retransmission timer

// The only segment in flight and every retransmission of it lost: each
// timeout doubles the timer (up to the maximum) and counts; when a
// retransmission finally passes the stream completes.
void timeout_backoff_doubles(ktest *t)
{
    conn c;
    if (!c.open(t, 5103, conn_opts{}))
        return;
    const tcp_snapshot before = snapshot(c.sk());
    lo_hook_rule drop = c.flow_rule();
    drop.match_seq = true;
    drop.seq = before.write_seq;
    drop.count = 1000;
    drop.action = LO_HOOK_DROP;
    const int rule = lo_hook_add(&drop);
    const unsigned long timeouts = mib(TOVIX_MIB_TCPTIMEOUTS);
    stream s(c, before.mss);
    KT_EXPECT(t, s.write(before.mss));
    // Later timeouts of the same episode count as failures of the
    // recovery, not as new timeouts.
    KT_EXPECT(t, wait_for(s, [&] { return snapshot(c.sk()).backoff >= 2; }));
    const tcp_snapshot lost = snapshot(c.sk());
    KT_EXPECT(t, mib(TOVIX_MIB_TCPTIMEOUTS) - timeouts >= 1);
    KT_EXPECT(t, lost.backoff >= 2);
    const u64 want = (u64)before.rto << lost.backoff;
    KT_EXPECT_EQ(t, lost.rto, want < TCP_RTO_MAX ? want : TCP_RTO_MAX);
    KT_EXPECT(t, lo_hook_hits(rule) >= 3);
    lo_hook_clear();
    KT_EXPECT(t, s.finish());
    // The acknowledgement ends the back-off.
    KT_EXPECT(t, wait_for(s, [&] { return snapshot(c.sk()).backoff == 0; }));
}

// ---- tail loss probe

// The last segment of a burst lost: nothing behind it can bring duplicate
// ACKs, and the probe (a retransmission of that segment) recovers it.
void tail_loss_probe(ktest *t)
{
    conn c;
    if (!c.open(t, 5104, conn_opts{}))
        return;
    const tcp_snapshot before = snapshot(c.sk());
    lo_hook_rule drop = c.flow_rule();
    drop.match_seq = true;
    drop.seq = before.write_seq + 3 * before.mss;
    drop.action = LO_HOOK_DROP;
    const int rule = lo_hook_add(&drop);
    const unsigned long probes = mib(TOVIX_MIB_TCPLOSSPROBES);
    stream s(c, 4 * before.mss);
    KT_EXPECT(t, s.write(4 * before.mss));
    KT_EXPECT(t, s.finish());
    KT_EXPECT_EQ(t, lo_hook_hits(rule), 1u);
    KT_EXPECT(t, mib(TOVIX_MIB_TCPLOSSPROBES) - probes >= 1);
}

// ---- F-RTO

// A delay spike, not a loss: the first window is held back on the path
// (its first segment, dropped here, is the one the timer resends).  After
// the timeout F-RTO sends new data instead of resending the window; the
// held segments then arrive, their ACK covers data never retransmitted,
// and the timeout is undone as spurious: no go-back-N.
void frto_spurious_timeout_undone(ktest *t)
{
    // No probe: the timeout must be what fires.  No timestamps either:
    // with them the held segments would be older than the resent one and
    // the receiver's PAWS check would rightly discard them (that case is
    // the timestamps' own undo, not F-RTO's).
    sysctl_set no_tlp(&sysctl_tcp_early_retrans, 2);
    sysctl_set no_ts(&sysctl_tcp_timestamps, 0);
    conn c;
    if (!c.open(t, 5105, conn_opts{}))
        return;
    const tcp_snapshot before = snapshot(c.sk());
    const u32 mss = before.mss, s1 = before.write_seq;
    // What the first flight holds.
    const u32 window = before.cwnd < before.snd_wnd / mss ? before.cwnd : before.snd_wnd / mss;
    if (window < 4)
        ktest_fail(t, __FILE__, __LINE__, "cwnd %u, window %u, mss %u", before.cwnd, before.snd_wnd, mss);

    lo_hook_rule first = c.flow_rule();
    first.match_seq = true;
    first.seq = s1;
    first.action = LO_HOOK_DROP;
    const int r_first = lo_hook_add(&first);
    lo_hook_rule spike = c.flow_rule();
    spike.nth = 2;
    spike.count = window - 1;
    spike.action = LO_HOOK_DELAY;
    spike.delay_ms = 600000; // until released
    const int r_spike = lo_hook_add(&spike);
    // The first new segment after the window ends the spike.
    lo_hook_rule fresh = c.flow_rule();
    fresh.match_seq = true;
    fresh.seq = s1 + window * mss;
    fresh.action = LO_HOOK_PASS;
    fresh.release = r_spike;
    const int r_fresh = lo_hook_add(&fresh);
    // Resending the held second segment would be the go-back-N F-RTO avoids.
    lo_hook_rule resend = c.flow_rule();
    resend.match_seq = true;
    resend.seq = s1 + mss;
    resend.nth = 2;
    resend.action = LO_HOOK_PASS;
    const int r_resend = lo_hook_add(&resend);

    const unsigned long timeouts = mib(TOVIX_MIB_TCPTIMEOUTS), spurious = mib(TOVIX_MIB_TCPSPURIOUSRTOS),
                        undo = mib(TOVIX_MIB_TCPLOSSUNDO);
    stream s(c, 2 * window * mss);
    KT_EXPECT(t, s.write(2 * window * mss));
    KT_EXPECT(t, s.finish());
    KT_EXPECT_EQ(t, lo_hook_hits(r_first), 1u);
    KT_EXPECT_EQ(t, lo_hook_hits(r_spike), window - 1);
    KT_EXPECT_EQ(t, lo_hook_hits(r_fresh), 1u);
    KT_EXPECT(t, mib(TOVIX_MIB_TCPTIMEOUTS) - timeouts >= 1);
    if (mib(TOVIX_MIB_TCPSPURIOUSRTOS) - spurious < 1)
        ktest_fail(t, __FILE__, __LINE__, "no spurious timeout: loss undo +%lu, hits %u %u %u %u",
                   mib(TOVIX_MIB_TCPLOSSUNDO) - undo, lo_hook_hits(r_first), lo_hook_hits(r_spike),
                   lo_hook_hits(r_fresh), lo_hook_hits(r_resend));
    KT_EXPECT_EQ(t, lo_hook_hits(r_resend), 0u);
    KT_EXPECT(t, mib(TOVIX_MIB_TCPLOSSUNDO) - undo >= 1);
    KT_EXPECT_EQ(t, snapshot(c.sk()).ca_state, TCP_CA_Open);
}

// ---- reordering

// The second segment overtaken by the rest of the window: its SACKs start
// a fast retransmission (dropped here), then the original fills the hole.
// Its timestamp shows the retransmission was not needed, and the sender
// learns the path reorders: the duplicate-ACK threshold rises.  A later
// loss keeps that ACK partial, where the measure is taken.
void reordering_raises_threshold(ktest *t)
{
    conn c;
    if (!c.open(t, 5106, conn_opts{}))
        return;
    const tcp_snapshot before = snapshot(c.sk());
    const u32 mss = before.mss, s1 = before.write_seq;

    // Rules in priority order.
    lo_hook_rule late = c.flow_rule();
    late.match_seq = true;
    late.seq = s1 + mss;
    late.action = LO_HOOK_DELAY;
    late.delay_ms = 600000; // until released
    const int r_late = lo_hook_add(&late);
    lo_hook_rule resend = late;
    resend.nth = 2;
    resend.action = LO_HOOK_DROP;
    resend.delay_ms = 0;
    resend.release = r_late;
    const int r_resend = lo_hook_add(&resend);
    lo_hook_rule lost = c.flow_rule();
    lost.match_seq = true;
    lost.seq = s1 + 8 * mss;
    lost.action = LO_HOOK_DROP;
    const int r_lost = lo_hook_add(&lost);
    // Everything else of the flow a little late, so that the
    // retransmission is stamped later than the original.
    lo_hook_rule slow = c.flow_rule();
    slow.count = 1000000;
    slow.action = LO_HOOK_DELAY;
    slow.delay_ms = 50;
    lo_hook_add(&slow);

    const unsigned long recoveries = mib(TOVIX_MIB_TCPSACKRECOVERY);
    stream s(c, 20 * mss);
    KT_EXPECT(t, s.write(20 * mss));
    KT_EXPECT(t, s.finish());
    KT_EXPECT_EQ(t, lo_hook_hits(r_late), 1u);
    KT_EXPECT_EQ(t, lo_hook_hits(r_resend), 1u);
    KT_EXPECT_EQ(t, lo_hook_hits(r_lost), 1u);
    KT_EXPECT(t, mib(TOVIX_MIB_TCPSACKRECOVERY) - recoveries >= 1);
    const tcp_snapshot after = snapshot(c.sk());
    if (after.reordering <= before.reordering)
        ktest_fail(t, __FILE__, __LINE__, "reordering %u, was %u (cwnd %u window %u mss %u; %u of %u bytes)",
                   after.reordering, before.reordering, before.cwnd, before.snd_wnd, mss, s.got, s.total);
}

// ---- the tiny-MSS peer

struct counts {
    u32 packets, sacked, lost, retrans;
};

// Under the socket lock: the counters against a walk of the sent part of
// the write queue.
bool pcounts_agree(struct sock *sk, counts *walked, counts *kept)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    counts w = {0, 0, 0, 0};
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb) {
        if (skb == sk->sk_send_head)
            break;
        const u32 pc = (u32)tcp_skb_pcount(skb);
        const u8 tag = TCP_SKB_CB(skb)->sacked;
        w.packets += pc;
        if (tag & CB_SACKED)
            w.sacked += pc;
        if (tag & CB_LOST)
            w.lost += pc;
        if (tag & CB_RETRANSMITTED)
            w.retrans += pc;
    }
    *walked = w;
    *kept = counts{tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out};
    return w.packets == kept->packets && w.sacked == kept->sacked && w.lost == kept->lost &&
           w.retrans == kept->retrans;
}

// A peer asking for 48-byte segments, with timestamps and SACK, under a
// megabyte of queued data in 64 KiB offloaded packets, two of them lost:
// the sender still sends at least 48 bytes a segment, and SACK tagging,
// shifting and merging of packets holding thousands of segments keep
// every count in step with the queue.  No warning on the way.
void tiny_mss_peer_keeps_counts(ktest *t)
{
    conn_opts o;
    o.maxseg = 0;
    o.gso = true;
    o.peer_mss = 48;
    o.sndbuf = 4 * 1024 * 1024;
    conn c;
    if (!c.open(t, 5107, o))
        return;
    const tcp_snapshot before = snapshot(c.sk());
    KT_EXPECT(t, before.mss >= (u32)TCP_MIN_SND_MSS);
    KT_EXPECT(t, before.sack);
    KT_EXPECT(t, c.tp()->rx_opt.tstamp_ok);
    for (u32 nth : {2u, 5u}) {
        lo_hook_rule drop = c.flow_rule();
        drop.nth = nth;
        drop.action = LO_HOOK_DROP;
        lo_hook_add(&drop);
    }
    constexpr u32 TOTAL = 1024 * 1024;
    stream s(c, TOTAL);
    ktest_capture_begin();
    bool agreed = true;
    const bool done = wait_for(s, [&] {
        counts w, k;
        lock_sock(c.sk());
        const bool ok = pcounts_agree(c.sk(), &w, &k);
        const u32 mss = c.tp()->mss_cache;
        release_sock(c.sk());
        if (!ok && agreed)
            ktest_fail(t, __FILE__, __LINE__,
                       "queue walk packets %u sacked %u lost %u retrans %u, counters %u %u %u %u", w.packets,
                       w.sacked, w.lost, w.retrans, k.packets, k.sacked, k.lost, k.retrans);
        if (mss < (u32)TCP_MIN_SND_MSS && agreed)
            ktest_fail(t, __FILE__, __LINE__, "send MSS %u", mss);
        agreed = agreed && ok && mss >= (u32)TCP_MIN_SND_MSS;
        return s.got >= s.total;
    });
    const char *out = ktest_capture_end();
    KT_EXPECT(t, done && !s.corrupt && s.got == TOTAL);
    KT_EXPECT(t, strstr(out, "WARNING") == nullptr && strstr(out, "BUG") == nullptr);
}

// A live connection whose queued data exceeds twice its send buffer plus
// 64 KiB: splitting a sent packet (what a tiny-MSS peer's SACKs would ask
// for, again and again) is refused and counted, the queue and its counts
// untouched; once the buffer allows it again the split is made.
void oversized_queue_refuses_split(ktest *t)
{
    conn_opts o;
    o.gso = true;
    o.sndbuf = 4 * 1024 * 1024;
    conn c;
    if (!c.open(t, 5108, o))
        return;
    // Everything sent is lost for now, so it all stays queued.
    lo_hook_rule drop = c.flow_rule();
    drop.count = 1000000;
    drop.action = LO_HOOK_DROP;
    lo_hook_add(&drop);
    constexpr u32 TOTAL = 256 * 1024;
    stream s(c, TOTAL);
    while (s.sent < TOTAL && s.send(TOTAL - s.sent, MSG_DONTWAIT) > 0) {
    }
    KT_EXPECT_EQ(t, s.sent, TOTAL);
    KT_EXPECT(t, wait_for(s, [&] { return c.tp()->packets_out > 1; }));

    struct sock *sk = c.sk();
    lock_sock(sk);
    struct sk_buff *head = skb_peek(&sk->sk_write_queue);
    const u32 mss = c.tp()->mss_cache;
    const bool splittable = head && head != sk->sk_send_head && tcp_skb_pcount(head) > 1;
    KT_EXPECT(t, splittable);
    if (splittable) {
        const int sndbuf = sk->sk_sndbuf;
        const u32 queued = skb_queue_len(&sk->sk_write_queue);
        KT_EXPECT(t, sk->sk_wmem_queued > 2 * 4096 + 65536);
        sk->sk_sndbuf = 4096;
        const unsigned long too_big = mib(TOVIX_MIB_TCPWQUEUETOOBIG);
        KT_EXPECT_EQ(t, tcp_fragment(sk, head, mss, mss, GFP_KERNEL_CTX), -ENOMEM);
        KT_EXPECT_EQ(t, mib(TOVIX_MIB_TCPWQUEUETOOBIG) - too_big, 1ul);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), queued);
        sk->sk_sndbuf = sndbuf;
        KT_EXPECT_EQ(t, tcp_fragment(sk, head, mss, mss, GFP_KERNEL_CTX), 0);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), queued + 1);
        counts w, k;
        if (!pcounts_agree(sk, &w, &k))
            ktest_fail(t, __FILE__, __LINE__, "queue walk packets %u, packets_out %u", w.packets, k.packets);
    }
    release_sock(sk);
    lo_hook_clear();
    KT_EXPECT(t, s.finish());
}

} // namespace

KTEST_SUITE(tcp_lossnet, KTEST_CASE(fast_retransmit), KTEST_CASE(timeout_backoff_doubles),
            KTEST_CASE(tail_loss_probe), KTEST_CASE(frto_spurious_timeout_undone),
            KTEST_CASE(reordering_raises_threshold), KTEST_CASE(tiny_mss_peer_keeps_counts),
            KTEST_CASE(oversized_queue_refuses_split));
