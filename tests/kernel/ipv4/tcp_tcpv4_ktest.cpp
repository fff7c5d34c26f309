// TCP over IPv4 driven directly: when retransmission gives up, how the
// retransmit timer backs off, the verdicts for segments reaching a
// TIME-WAIT sock, the reuse of a TIME-WAIT 4-tuple, the SYN-ACK of a
// request and the output checksum; and the connection states a real
// socket passes through as hand-made segments from its peer arrive
// (crossed SYNs, crossed FINs, each FIN that moves a state).
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/ip.h>
#include <tovix/preempt.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/uio.h>
#include <tovix/net.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/spinlock.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

#include "../net/lo_hook.h"
#include "tcp_ktest_util.h"

namespace {

using tcpfx::lo_up;

struct proto shape_prot;

using tcpfx::net_mib;
using tcpfx::tcp_mib;

void note_error(struct sock *) {}

// A failed allocation fails the test and gives nullptr.
struct sock *new_sock(ktest *t)
{
    tcpfx::init_proto(shape_prot, "TCPV4TEST");
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &shape_prot);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return nullptr;
    tcp_init_sock(sk);
    tcp_init_xmit_timers(sk);
    inet_csk(sk)->icsk_af_ops = &tcpfx::counting_af_ops;
    sk->sk_error_report = note_error;
    sk->sk_state_change = note_error;
    skb_queue_head_init(&sk->sk_write_queue);
    return sk;
}

void drop_sock(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
    inet_csk_delete_keepalive_timer(sk);
    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr)
        kfree_skb(skb);
    tcpfx::free_sock(sk);
}

// ---- retransmission limits

void retransmission_limits(ktest *t)
{
    struct row {
        const char *what;
        bool syn;
        unsigned int boundary, user_timeout;
        u8 retransmits;
        u32 elapsed; // ticks since the first retransmission
        bool expect;
    };
    // 924.6 s for an established connection with tcp_retries2 15; 127 s
    // for a SYN with 6 retries.  The "not yet" rows stay well clear of the
    // limit, so a slow run cannot reach it.
    const row rows[] = {
        {"established at 924.6 s", false, 15, 0, 3, 231150, true},
        {"established 10 s early", false, 15, 0, 3, 231150 - 2500, false},
        {"SYN at 127 s", true, 6, 0, 3, 31750, true},
        {"SYN 10 s early", true, 6, 0, 3, 31750 - 2500, false},
        {"three tries at 3 s", false, 3, 0, 1, 750, true},
        {"three tries at 0.6 s", false, 3, 0, 1, 150, false},
        {"user timeout 20 s reached", false, 15, 5000, 1, 5000, true},
        {"user timeout 20 s not reached", false, 15, 5000, 1, 2000, false},
        {"boundary past the clock's reach", false, 200000, 0, 1, 0x7fffffff, false},
        {"nothing retransmitted yet", false, 0, 0, 0, 231150, false},
    };
    struct sock *sk = new_sock(t);
    if (!sk)
        return;
    for (const row &r : rows) {
        inet_csk(sk)->icsk_retransmits = r.retransmits;
        tcp_sk(sk)->retrans_stamp = tcp_time_stamp() - r.elapsed;
        bool got = retransmits_timed_out(sk, r.boundary, r.user_timeout, r.syn);
        if (got != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: got %d", r.what, got);
    }

    // Without a stamp the first unacknowledged segment's send time counts.
    struct sk_buff *head = alloc_skb(0, GFP_KERNEL_CTX);
    KT_EXPECT(t, head != nullptr);
    if (head) {
        TCP_SKB_CB(head)->when = tcp_time_stamp() - 31750;
        __skb_queue_tail(&sk->sk_write_queue, head);
        tcp_sk(sk)->retrans_stamp = 0;
        inet_csk(sk)->icsk_retransmits = 1;
        KT_EXPECT(t, retransmits_timed_out(sk, 6, 0, true));
        TCP_SKB_CB(head)->when = tcp_time_stamp();
        KT_EXPECT(t, !retransmits_timed_out(sk, 6, 0, true));
    }
    drop_sock(sk);
}

// ---- the retransmit timer

void retransmit_timer_backoff(ktest *t)
{
    struct row {
        const char *what;
        u32 rto;
        u8 ca_state;
        bool thin;
        u32 expect_rto;
        u8 expect_backoff;
        int mib;
    };
    const row rows[] = {
        {"first timeout doubles", 250, TCP_CA_Open, false, 500, 1, TOVIX_MIB_TCPTIMEOUTS},
        {"doubling stops at 120 s", 20000, TCP_CA_Open, false, TCP_RTO_MAX, 1, TOVIX_MIB_TCPTIMEOUTS},
        {"timeout in loss", 250, TCP_CA_Loss, false, 500, 1, TOVIX_MIB_TCPLOSSFAILURES},
        {"timeout in recovery", 250, TCP_CA_Recovery, false, 500, 1, TOVIX_MIB_TCPRENORECOVERYFAIL},
        // 100 ms smoothed plus 100 ms variance: 200 ms, no back-off.
        {"thin stream stays linear", 250, TCP_CA_Open, true, 50, 0, TOVIX_MIB_TCPTIMEOUTS},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        sk->sk_state = TCP_ESTABLISHED;
        struct sk_buff *head = alloc_skb(MAX_TCP_HEADER + 100, GFP_KERNEL_CTX);
        KT_EXPECT(t, head != nullptr);
        if (!head) {
            drop_sock(sk);
            return;
        }
        skb_reserve(head, MAX_TCP_HEADER);
        skb_put(head, 100);
        TCP_SKB_CB(head)->seq = 1000;
        TCP_SKB_CB(head)->end_seq = 1100;
        TCP_SKB_CB(head)->when = tcp_time_stamp();
        skb_shinfo(head)->gso_segs = 1;
        __skb_queue_tail(&sk->sk_write_queue, head);
        tp->snd_una = 1000;
        tp->snd_nxt = tp->write_seq = 1100;
        tp->packets_out = 1;
        tp->snd_wnd = 65535;
        tp->retrans_stamp = tcp_time_stamp();
        tp->rcv_tstamp = tcp_time_stamp();
        icsk->icsk_rto = r.rto;
        icsk->icsk_ca_state = r.ca_state;
        if (r.thin) {
            tp->thin_lto = 1;
            tp->snd_ssthresh = 10;
            tp->srtt_us = 100000 << 3;
            tp->rttvar_us = 100000;
        }
        const unsigned long mib0 = net_mib(r.mib);
        const unsigned long before = jiffies;
        tcp_retransmit_timer(sk);
        if (icsk->icsk_rto != r.expect_rto || icsk->icsk_backoff != r.expect_backoff)
            ktest_fail(t, __FILE__, __LINE__, "%s: rto %u backoff %u", r.what, icsk->icsk_rto, icsk->icsk_backoff);
        KT_EXPECT_EQ(t, icsk->icsk_retransmits, 1);
        KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_RETRANS);
        const long left = (long)(icsk->icsk_timeout - before);
        if (left < (long)r.expect_rto || left > (long)r.expect_rto + (long)(jiffies - before))
            ktest_fail(t, __FILE__, __LINE__, "%s: armed for %ld", r.what, left);
        if (net_mib(r.mib) - mib0 != 1)
            ktest_fail(t, __FILE__, __LINE__, "%s: counter rose by %lu", r.what, net_mib(r.mib) - mib0);
        drop_sock(sk);
    }
}

// A peer that closed its window and fell silent for more than 120 s is
// given up; one heard from recently is probed on.
void zero_window_silence(ktest *t)
{
    struct row {
        u32 silent;
        bool given_up;
    };
    const row rows[] = {{30000 + 2500, true}, {1000, false}};
    for (const row &r : rows) {
        struct sock *sk = new_sock(t);
        if (!sk)
            return;
        struct sk_buff *head = alloc_skb(0, GFP_KERNEL_CTX);
        KT_EXPECT(t, head != nullptr);
        if (head) {
            TCP_SKB_CB(head)->when = tcp_time_stamp();
            skb_shinfo(head)->gso_segs = 1;
            __skb_queue_tail(&sk->sk_write_queue, head);
        }
        sk->sk_state = TCP_ESTABLISHED;
        tcp_sk(sk)->packets_out = 1;
        tcp_sk(sk)->snd_wnd = 0;
        tcp_sk(sk)->rcv_tstamp = tcp_time_stamp() - r.silent;
        const unsigned long aborts0 = net_mib(TOVIX_MIB_TCPABORTONTIMEOUT);
        tcp_retransmit_timer(sk);
        KT_EXPECT_EQ(t, sk->sk_err, r.given_up ? ETIMEDOUT : 0);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPABORTONTIMEOUT) - aborts0, r.given_up ? 1ul : 0ul);
        // The probing path leaves the back-off counters alone.
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_retransmits, 0);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pending, r.given_up ? 0 : ICSK_TIME_RETRANS);
        drop_sock(sk);
    }
}

// ---- TIME-WAIT

void ensure_tables(ktest *t)
{
    if (tcp_hashinfo.ehash)
        return;
    // Before TCP's start-up sizes them: small tables of our own.
    inet_hashinfo_init(&tcp_hashinfo);
    tcp_hashinfo.bind_bucket_cachep =
        kmem_cache_create("tcpv4_test_bind", sizeof(struct inet_bind_bucket), 0, SLAB_ALIGN_CACHELINE, nullptr);
    KT_EXPECT_EQ(t, inet_hashinfo_alloc_tables(&tcp_hashinfo, 64, 16, 64), 0);
    inet_twdr_init(&tcp_death_row, INET_TIMEWAIT_LEN / INET_TWDR_TWKILL_SLOTS, &tcp_hashinfo, 1000);
}

struct tcp_timewait_sock *new_tw(int substate, u32 snd_nxt)
{
    auto *tcptw = static_cast<struct tcp_timewait_sock *>(kzalloc(sizeof(struct tcp_timewait_sock), GFP_KERNEL_CTX));
    if (!tcptw)
        return nullptr;
    struct inet_timewait_sock *tw = &tcptw->tw_sk;
    tw->tw_net = &init_net;
    tw->tw_state = TCP_TIME_WAIT;
    tw->tw_substate = (unsigned char)substate;
    // Plenty of references: the verdicts drop some, none may free it.
    atomic_set(&tw->tw_refcnt, 10);
    tcptw->tw_rcv_nxt = 1000;
    tcptw->tw_snd_nxt = snd_nxt;
    tcptw->tw_rcv_wnd = 1000;
    return tcptw;
}

struct sk_buff *segment(u32 seq, u8 flags, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + sizeof(struct tcphdr) + len, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, MAX_TCP_HEADER);
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(struct tcphdr) + len);
    memset(th, 0, sizeof(*th) + len);
    skb_reset_transport_header(skb);
    th->doff = 5;
    ((u8 *)th)[13] = flags;
    th->seq = htonl(seq);
    TCP_SKB_CB(skb)->seq = seq;
    TCP_SKB_CB(skb)->end_seq = seq + len + !!(flags & TCPHDR_SYN) + !!(flags & TCPHDR_FIN);
    TCP_SKB_CB(skb)->tcp_flags = flags;
    TCP_SKB_CB(skb)->when = 0;
    return skb;
}

void time_wait_verdicts(ktest *t)
{
    ensure_tables(t);
    struct row {
        const char *what;
        int substate;
        u32 seq;
        u8 flags;
        unsigned int len;
        int rfc1337;
        u32 snd_nxt;
        enum tcp_tw_status expect;
        bool scheduled; // left on the death row
        int refs_dropped;
        u32 when;       // the new ISN of a TW_SYN
    };
    const row rows[] = {
        {"FIN-WAIT-2: out of window", TCP_FIN_WAIT2, 5000, TCPHDR_ACK, 0, 0, 5000, TCP_TW_ACK, false, 0, 0},
        {"FIN-WAIT-2: reset", TCP_FIN_WAIT2, 1000, TCPHDR_RST, 0, 0, 5000, TCP_TW_SUCCESS, false, 1, 0},
        {"FIN-WAIT-2: SYN", TCP_FIN_WAIT2, 1000, TCPHDR_SYN, 0, 0, 5000, TCP_TW_RST, false, 1, 0},
        {"FIN-WAIT-2: bare ACK", TCP_FIN_WAIT2, 1000, TCPHDR_ACK, 0, 0, 5000, TCP_TW_SUCCESS, false, 1, 0},
        {"FIN-WAIT-2: new data", TCP_FIN_WAIT2, 1000, TCPHDR_ACK, 10, 0, 5000, TCP_TW_RST, false, 1, 0},
        {"FIN-WAIT-2: data with FIN", TCP_FIN_WAIT2, 1000, TCPHDR_ACK | TCPHDR_FIN, 10, 0, 5000, TCP_TW_RST, false,
         1, 0},
        {"FIN-WAIT-2: the FIN", TCP_FIN_WAIT2, 1000, TCPHDR_ACK | TCPHDR_FIN, 0, 0, 5000, TCP_TW_ACK, true, 0, 0},
        {"TIME-WAIT: reset kills", TCP_TIME_WAIT, 1000, TCPHDR_RST, 0, 0, 5000, TCP_TW_SUCCESS, false, 1, 0},
        {"TIME-WAIT: reset ignored (RFC 1337)", TCP_TIME_WAIT, 1000, TCPHDR_RST, 0, 1, 5000, TCP_TW_SUCCESS, true,
         1, 0},
        {"TIME-WAIT: retransmitted FIN-less ACK", TCP_TIME_WAIT, 1000, TCPHDR_ACK, 0, 0, 5000, TCP_TW_SUCCESS, true,
         1, 0},
        {"TIME-WAIT: newer SYN", TCP_TIME_WAIT, 2000, TCPHDR_SYN, 0, 0, 5000, TCP_TW_SYN, false, 0, 5000 + 65537},
        {"TIME-WAIT: newer SYN, ISN wraps to 0", TCP_TIME_WAIT, 2000, TCPHDR_SYN, 0, 0, 0xFFFEFFFF, TCP_TW_SYN, false,
         0, 1},
        {"TIME-WAIT: old SYN", TCP_TIME_WAIT, 500, TCPHDR_SYN, 0, 0, 5000, TCP_TW_ACK, false, 0, 0},
        {"TIME-WAIT: old ACK", TCP_TIME_WAIT, 900, TCPHDR_ACK, 0, 0, 5000, TCP_TW_ACK, true, 0, 0},
        {"TIME-WAIT: old reset", TCP_TIME_WAIT, 900, TCPHDR_RST, 0, 0, 5000, TCP_TW_SUCCESS, false, 1, 0},
    };
    const int saved = sysctl_tcp_rfc1337;
    for (const row &r : rows) {
        struct tcp_timewait_sock *tcptw = new_tw(r.substate, r.snd_nxt);
        struct sk_buff *skb = segment(r.seq, r.flags, r.len);
        KT_EXPECT(t, tcptw != nullptr && skb != nullptr);
        if (!tcptw || !skb) {
            kfree(tcptw);
            kfree_skb(skb);
            break;
        }
        struct inet_timewait_sock *tw = &tcptw->tw_sk;
        sysctl_tcp_rfc1337 = r.rfc1337;
        enum tcp_tw_status got = tcp_timewait_state_process(tw, skb, tcp_hdr(skb));
        const bool scheduled = inet_twsk_dead_hashed(tw);
        // The death row holds one reference of its own while scheduled.
        const int refs = atomic_read(&tw->tw_refcnt) - (scheduled ? 1 : 0);
        if (got != r.expect || scheduled != r.scheduled || refs != 10 - r.refs_dropped)
            ktest_fail(t, __FILE__, __LINE__, "%s: verdict %d scheduled %d references %d", r.what, got, scheduled,
                       refs);
        if (r.expect == TCP_TW_SYN)
            KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->when, r.when);
        if (r.flags == (TCPHDR_ACK | TCPHDR_FIN) && r.len == 0) {
            KT_EXPECT_EQ(t, tw->tw_substate, TCP_TIME_WAIT);
            KT_EXPECT_EQ(t, tcptw->tw_rcv_nxt, 1001u);
        }
        if (scheduled)
            inet_twsk_deschedule(tw, &tcp_death_row);
        kfree_skb(skb);
        kfree(tcptw);
    }
    sysctl_tcp_rfc1337 = saved;
}

// Whether a connect may take over a TIME-WAIT 4-tuple, and what it
// inherits.
void time_wait_reuse(ktest *t)
{
    struct row {
        const char *what;
        long stamp_age; // seconds; -1: no timestamp recorded
        bool searching;  // the caller picks ports
        int reuse;
        bool expect;
    };
    const row rows[] = {
        {"no timestamp", -1, false, 1, false},
        {"timestamp, fixed port", 0, false, 0, true},
        {"port search without tcp_tw_reuse", 5, true, 0, false},
        {"port search, stamp this second", 0, true, 1, false},
        {"port search, stamp older", 5, true, 1, true},
    };
    const int saved = sysctl_tcp_tw_reuse;
    for (const row &r : rows) {
        struct sock *sk = new_sock(t);
        struct tcp_timewait_sock *tcptw = new_tw(TCP_TIME_WAIT, 7000);
        KT_EXPECT(t, sk != nullptr && tcptw != nullptr);
        if (!sk || !tcptw) {
            kfree(tcptw);
            if (sk)
                drop_sock(sk);
            break;
        }
        tcptw->tw_ts_recent = 4242;
        tcptw->tw_ts_recent_stamp = r.stamp_age < 0 ? 0 : (long)get_seconds() - r.stamp_age;
        sysctl_tcp_tw_reuse = r.reuse;
        struct inet_timewait_sock *out = nullptr;
        const int got = tcp_twsk_unique(sk, (struct sock *)&tcptw->tw_sk, r.searching ? &out : nullptr);
        if ((got != 0) != r.expect)
            ktest_fail(t, __FILE__, __LINE__, "%s: got %d", r.what, got);
        if (got) {
            KT_EXPECT_EQ(t, tcp_sk(sk)->write_seq, 7000u + 65537u);
            KT_EXPECT_EQ(t, tcp_sk(sk)->rx_opt.ts_recent, 4242u);
            KT_EXPECT_EQ(t, atomic_read(&tcptw->tw_sk.tw_refcnt), 11);
        }
        kfree(tcptw);
        drop_sock(sk);
    }
    sysctl_tcp_tw_reuse = saved;
}

// ---- segments for a pending request

int rtx_calls, ack_calls, reset_calls, child_calls;
int t_rtx_syn_ack(struct sock *, struct request_sock *)
{
    rtx_calls++;
    return 0;
}
void t_send_ack(struct sock *, struct sk_buff *, struct request_sock *) { ack_calls++; }
void t_send_reset(struct sock *, struct sk_buff *) { reset_calls++; }
// The accept queue is full: no child.
struct sock *t_syn_recv_sock(struct sock *, struct sk_buff *, struct request_sock *, struct dst_entry *)
{
    child_calls++;
    return nullptr;
}
struct request_sock_ops t_rsk_ops;
struct inet_connection_sock_af_ops t_listen_af_ops;

void pending_request_segments(ktest *t)
{
    t_rsk_ops.rtx_syn_ack = t_rtx_syn_ack;
    t_rsk_ops.send_ack = t_send_ack;
    t_rsk_ops.send_reset = t_send_reset;
    t_listen_af_ops.syn_recv_sock = t_syn_recv_sock;

    struct row {
        const char *what;
        u32 seq, ack;
        u8 flags;
        unsigned int len;
        u8 defer;
        bool returns_listener;
        int rtx, acks, children;
        bool acked;
        int mib; // counted once, or -1
    };
    // The request: the peer's ISN 1000 (so rcv_nxt 1001, window 1000),
    // ours 5000.
    const row rows[] = {
        {"retransmitted SYN", 1000, 0, TCPHDR_SYN, 0, 0, false, 1, 0, 0, false, -1},
        {"ACK of something never sent", 1001, 7777, TCPHDR_ACK, 0, 0, true, 0, 0, 0, false, -1},
        {"ACK before the window", 500, 5001, TCPHDR_ACK, 0, 0, false, 0, 1, 0, false, -1},
        {"reset after the window", 3000, 5001, TCPHDR_RST | TCPHDR_ACK, 0, 0, false, 0, 0, 0, false, -1},
        {"data without ACK", 1001, 0, 0, 10, 0, false, 0, 0, 0, false, -1},
        {"bare ACK under defer-accept", 1001, 5001, TCPHDR_ACK, 0, 1, false, 0, 0, 0, true,
         TOVIX_MIB_TCPDEFERACCEPTDROP},
        {"completing ACK, accept queue full", 1001, 5001, TCPHDR_ACK, 0, 0, false, 0, 0, 1, true, -1},
    };
    const int saved = sysctl_tcp_abort_on_overflow;
    sysctl_tcp_abort_on_overflow = 0;
    struct sock *sk = new_sock(t);
    if (!sk)
        return;
    sk->sk_state = TCP_LISTEN;
    inet_csk(sk)->icsk_af_ops = &t_listen_af_ops;
    for (const row &r : rows) {
        auto *treq = static_cast<struct tcp_request_sock *>(kzalloc(sizeof(struct tcp_request_sock), GFP_KERNEL_CTX));
        struct sk_buff *skb = segment(r.seq, r.flags, r.len);
        KT_EXPECT(t, treq != nullptr && skb != nullptr);
        if (!treq || !skb) {
            kfree(treq);
            kfree_skb(skb);
            break;
        }
        struct request_sock *req = &treq->req.req;
        req->rsk_ops = &t_rsk_ops;
        req->rcv_wnd = 1000;
        treq->rcv_isn = 1000;
        treq->rcv_nxt = 1001;
        treq->snt_isn = 5000;
        TCP_SKB_CB(skb)->ack_seq = r.ack;
        inet_csk(sk)->icsk_accept_queue.rskq_defer_accept = r.defer;
        rtx_calls = ack_calls = reset_calls = child_calls = 0;
        const unsigned long mib0 = r.mib >= 0 ? net_mib(r.mib) : 0;
        struct request_sock *head = req;

        // The expiry counts from the jiffy the request was handled in,
        // which a tick (or many, on a loaded host) may have passed since.
        const unsigned long j0 = jiffies;
        struct sock *got = tcp_check_req(sk, skb, req, &head, false);
        const unsigned long j1 = jiffies;
        if ((got == sk) != r.returns_listener || (got != nullptr && got != sk) || rtx_calls != r.rtx ||
            ack_calls != r.acks || child_calls != r.children || reset_calls != 0 ||
            (bool)inet_rsk(req)->acked != r.acked)
            ktest_fail(t, __FILE__, __LINE__, "%s: result %p rtx %d acks %d children %d resets %d acked %d", r.what,
                       got, rtx_calls, ack_calls, child_calls, reset_calls, inet_rsk(req)->acked);
        if (r.rtx) {
            // Its SYN-ACK went again, and the request waits a full timeout.
            KT_EXPECT_EQ(t, req->num_retrans, 1);
            KT_EXPECT(t, time_after_eq(req->expires, j0 + TCP_TIMEOUT_INIT));
            KT_EXPECT(t, time_before_eq(req->expires, j1 + TCP_TIMEOUT_INIT));
        }
        if (r.mib >= 0)
            KT_EXPECT_EQ(t, net_mib(r.mib) - mib0, 1ul);
        kfree_skb(skb);
        kfree(treq);
    }
    inet_csk(sk)->icsk_accept_queue.rskq_defer_accept = 0;
    inet_csk(sk)->icsk_af_ops = &tcpfx::counting_af_ops;
    sk->sk_state = TCP_CLOSE;
    drop_sock(sk);
    sysctl_tcp_abort_on_overflow = saved;
}

// ---- the SYN-ACK of a request

void synack_of_request(ktest *t)
{
    struct row {
        const char *what;
        bool ts, sack, wscale, ecn, cookie;
        u32 rcv_wnd;
        u8 opts[20];
        unsigned int optlen;
    };
    const row rows[] = {
        {"all options", true, true, true, false, false, 29200,
         {2, 4, 0x02, 0x18, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 1, 3, 3, 7}, 20},
        {"timestamps only", true, false, false, false, false, 100000,
         {2, 4, 0x02, 0x18, 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0x12, 0x34}, 16},
        {"SACK only, ECN", false, true, false, true, false, 5000, {2, 4, 0x02, 0x18, 1, 1, 4, 2}, 8},
        {"cookie request echoes the cookie time", true, false, false, false, true, 5000,
         {2, 4, 0x02, 0x18, 1, 1, 8, 10, 0, 0, 0x55, 0x66, 0, 0, 0x12, 0x34}, 16},
    };
    struct sock *sk = new_sock(t);
    if (!sk)
        return;
    for (const row &r : rows) {
        auto *treq = static_cast<struct tcp_request_sock *>(kzalloc(sizeof(struct tcp_request_sock), GFP_KERNEL_CTX));
        KT_EXPECT(t, treq != nullptr);
        if (!treq)
            break;
        struct request_sock *req = &treq->req.req;
        struct inet_request_sock *ireq = inet_rsk(req);
        ireq->tstamp_ok = r.ts;
        ireq->sack_ok = r.sack;
        ireq->wscale_ok = r.wscale;
        ireq->rcv_wscale = 7;
        ireq->ecn_ok = r.ecn;
        ireq->ir_num = 5001;
        ireq->ir_rmt_port = htons(40000);
        req->ts_recent = 0x1234;
        req->rcv_wnd = r.rcv_wnd;
        req->cookie_ts = r.cookie;
        treq->snt_isn = 0x10000;
        treq->rcv_nxt = 0x2000;
        treq->snt_synack = 0x5566;

        struct sk_buff *skb = tcp_make_synack(sk, nullptr, req, nullptr);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            const struct tcphdr *th = tcp_hdr(skb);
            const u8 *opt = (const u8 *)(th + 1);
            KT_EXPECT_EQ(t, th->doff * 4u, 20 + r.optlen);
            KT_EXPECT_EQ(t, ((const u8 *)th)[13], (u8)(TCPHDR_SYN | TCPHDR_ACK | (r.ecn ? TCPHDR_ECE : 0)));
            KT_EXPECT_EQ(t, ntohs(th->source), 5001);
            KT_EXPECT_EQ(t, ntohs(th->dest), 40000);
            KT_EXPECT_EQ(t, ntohl(th->seq), 0x10000u);
            KT_EXPECT_EQ(t, ntohl(th->ack_seq), 0x2000u);
            KT_EXPECT_EQ(t, ntohs(th->window), r.rcv_wnd < 65535 ? r.rcv_wnd : 65535u);
            KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, 0x10001u);
            // The timestamp value is the send time, or the cookie's.
            u8 want[20];
            memcpy(want, r.opts, sizeof(want));
            if (r.ts && !r.cookie) {
                const unsigned int at = 8; // after MSS and the option's kind and length
                const u32 tsval =
                    ((u32)opt[at] << 24) | ((u32)opt[at + 1] << 16) | ((u32)opt[at + 2] << 8) | opt[at + 3];
                KT_EXPECT(t, (s32)(tcp_time_stamp() - tsval) >= 0);
                memcpy(want + at, opt + at, 4);
            }
            if (memcmp(opt, want, r.optlen) != 0)
                ktest_fail(t, __FILE__, __LINE__, "%s: options differ", r.what);
            kfree_skb(skb);
        }
        kfree(treq);
    }
    drop_sock(sk);
}

// ---- the output checksum

void output_checksum(ktest *t)
{
    const unsigned int lens[] = {0, 1, 7, 1000};
    const __be32 saddr = htonl(0x0a000001), daddr = htonl(0xc0a80102);
    for (unsigned int len : lens) {
        struct sk_buff *skb = segment(0x01020304, TCPHDR_ACK | TCPHDR_PSH, len);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        u8 *payload = (u8 *)(tcp_hdr(skb) + 1);
        for (unsigned int i = 0; i < len; i++)
            payload[i] = (u8)(i * 37 + 11);
        tcp_hdr(skb)->source = htons(5001);
        tcp_hdr(skb)->dest = htons(80);
        // The payload's sum, as the copy into the segment computes it.
        skb->ip_summed = CHECKSUM_NONE;
        skb->csum = csum_partial(payload, (int)len, 0);
        __tcp_v4_send_check(skb, saddr, daddr);
        // Receiver's view: the whole segment with the pseudo-header sums to zero.
        __wsum all = csum_partial(tcp_hdr(skb), (int)skb->len, 0);
        KT_EXPECT_EQ(t, csum_tcpudp_magic(saddr, daddr, (unsigned short)skb->len, IPPROTO_TCP, all), (__sum16)0);

        // Offloaded: the device finishes from the pseudo-header sum.
        skb->ip_summed = CHECKSUM_PARTIAL;
        __tcp_v4_send_check(skb, saddr, daddr);
        KT_EXPECT_EQ(t, skb->csum_offset, 16);
        KT_EXPECT_EQ(t, (u8 *)skb->head + skb->csum_start, (u8 *)tcp_hdr(skb));
        tcp_hdr(skb)->check = csum_fold(csum_partial(tcp_hdr(skb), (int)skb->len, 0));
        all = csum_partial(tcp_hdr(skb), (int)skb->len, 0);
        KT_EXPECT_EQ(t, csum_tcpudp_magic(saddr, daddr, (unsigned short)skb->len, IPPROTO_TCP, all), (__sum16)0);
        kfree_skb(skb);
    }
}

// ---- what the receive handler refuses

void receive_refusals(ktest *t)
{
    ensure_tables(t);
    struct row {
        const char *what;
        u8 pkt_type;
        u8 doff;
        unsigned int present; // TCP bytes in the packet
        bool good_sum;
        unsigned long insegs, inerrs, csumerrs;
    };
    const row rows[] = {
        {"not for this host", PACKET_OTHERHOST, 5, 40, true, 0, 0, 0},
        {"shorter than a header", PACKET_HOST, 5, 12, true, 1, 0, 0},
        {"data offset below 5", PACKET_HOST, 4, 40, true, 1, 1, 0},
        {"options past the end", PACKET_HOST, 15, 40, true, 1, 0, 0},
        {"short segment, bad checksum", PACKET_HOST, 5, 40, false, 1, 1, 1},
        // Nobody listens; a reset needs a local input route, which this
        // packet lacks: it is dropped quietly.
        {"good segment, no socket", PACKET_HOST, 5, 40, true, 1, 0, 0},
    };
    const __be32 saddr = htonl(0x7f000001), daddr = htonl(0x7f000001);
    for (const row &r : rows) {
        struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + 64, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        skb_reserve(skb, MAX_TCP_HEADER);
        struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
        memset(iph, 0, sizeof(*iph));
        iph->version = 4;
        iph->ihl = 5;
        iph->ttl = 64;
        iph->protocol = IPPROTO_TCP;
        iph->saddr = saddr;
        iph->daddr = daddr;
        skb_reset_network_header(skb);
        u8 *tcp = (u8 *)skb_put(skb, r.present);
        memset(tcp, 0, r.present);
        skb_pull(skb, sizeof(struct iphdr));
        skb_reset_transport_header(skb);
        if (r.present >= sizeof(struct tcphdr)) {
            struct tcphdr *th = (struct tcphdr *)tcp;
            th->source = htons(40000);
            th->dest = htons(5999);
            th->doff = r.doff;
            th->ack = 1;
            th->seq = htonl(1);
            th->ack_seq = htonl(2);
            th->check = csum_tcpudp_magic(saddr, daddr, (unsigned short)r.present, IPPROTO_TCP,
                                          csum_partial(tcp, (int)r.present, 0));
            if (!r.good_sum)
                th->check ^= 0x1234;
        }
        skb->pkt_type = r.pkt_type;
        skb->ip_summed = CHECKSUM_NONE;
        skb->dev = init_net.loopback_dev;

        const unsigned long in0 = tcp_mib(TCP_MIB_INSEGS), err0 = tcp_mib(TCP_MIB_INERRS),
                            cs0 = tcp_mib(TCP_MIB_CSUMERRORS), rst0 = tcp_mib(TCP_MIB_OUTRSTS);
        local_bh_disable();
        KT_EXPECT_EQ(t, tcp_v4_rcv(skb), 0);
        local_bh_enable();
        const unsigned long in = tcp_mib(TCP_MIB_INSEGS) - in0, err = tcp_mib(TCP_MIB_INERRS) - err0,
                            cs = tcp_mib(TCP_MIB_CSUMERRORS) - cs0;
        if (in != r.insegs || err != r.inerrs || cs != r.csumerrs)
            ktest_fail(t, __FILE__, __LINE__, "%s: in %lu errors %lu checksum errors %lu", r.what, in, err, cs);
        KT_EXPECT_EQ(t, tcp_mib(TCP_MIB_OUTRSTS), rst0);
    }
}

// ---- delayed ACKs

void delayed_ack_timing(ktest *t)
{
    struct row {
        const char *what;
        u32 ato;
        u8 pingpong;
        u32 srtt_ms;
        u32 expect;
    };
    const row rows[] = {
        {"minimum stays", TCP_DELACK_MIN, 0, 0, TCP_DELACK_MIN},
        {"bulk: at most half a second", 400, 0, 0, 125},
        {"interactive: at most 200 ms", 400, 1, 0, TCP_DELACK_MAX},
        {"short RTT caps it", 400, 0, 80, 20},
        {"RTT below the minimum", 400, 0, 8, TCP_DELACK_MIN},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(t);
        if (!sk)
            return;
        sk->sk_state = TCP_ESTABLISHED;
        inet_csk(sk)->icsk_ack.ato = r.ato;
        inet_csk(sk)->icsk_ack.pingpong = r.pingpong;
        tcp_sk(sk)->srtt_us = r.srtt_ms * 1000 * 8;
        const unsigned long before = jiffies;
        tcp_send_delayed_ack(sk);
        const long armed = (long)(inet_csk(sk)->icsk_ack.timeout - before);
        KT_EXPECT(t, (inet_csk(sk)->icsk_ack.pending & (ICSK_ACK_SCHED | ICSK_ACK_TIMER)) ==
                         (ICSK_ACK_SCHED | ICSK_ACK_TIMER));
        if (armed < (long)r.expect || armed > (long)r.expect + (long)(jiffies - before))
            ktest_fail(t, __FILE__, __LINE__, "%s: armed for %ld", r.what, armed);
        drop_sock(sk);
    }
}

// ---- the state machine, one segment at a time

// A real socket whose transmissions are captured instead of sent: the
// peer is this code, answering with hand-made segments that enter
// through the IPv4 receive path (ip_rcv, then tcp_v4_rcv) as lo would
// deliver them.  What the TIME-WAIT sock or a reset sends goes out
// through the reply socket onto lo, where a rule of lo's test hook drops
// it and counts.
struct sent_seg {
    u8 flags;
    u32 seq, ack, len;
};
constexpr int MAX_SENT = 128;
sent_seg sent_log[MAX_SENT];
int sent_count;
DEFINE_SPINLOCK(sent_lock);

int capture_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    const struct tcphdr *th = tcp_hdr(skb);
    unsigned long flags;
    spin_lock_irqsave(&sent_lock, flags);
    if (sent_count < MAX_SENT)
        sent_log[sent_count] = {((const u8 *)th)[13], ntohl(th->seq), ntohl(th->ack_seq), skb->len - th->doff * 4u};
    sent_count++;
    spin_unlock_irqrestore(&sent_lock, flags);
    kfree_skb(skb);
    return 0;
}

struct inet_connection_sock_af_ops capture_ops;

int sent_so_far()
{
    unsigned long flags;
    spin_lock_irqsave(&sent_lock, flags);
    const int n = sent_count;
    spin_unlock_irqrestore(&sent_lock, flags);
    return n < MAX_SENT ? n : MAX_SENT;
}

// A timer's retransmission (or loss probe) of our SYN, SYN-ACK, FIN or
// data repeats one sent before; a case does not count it as the reply it
// waits for.  An ACK is never a repeat.
bool repeats_earlier(int i)
{
    const sent_seg &r = sent_log[i];
    if (!(r.flags & (TCPHDR_SYN | TCPHDR_FIN)) && !r.len)
        return false;
    for (int j = 0; j < i; j++)
        if (sent_log[j].flags == r.flags && sent_log[j].seq == r.seq && sent_log[j].len == r.len)
            return true;
    return false;
}

// The first new segment captured from index `from` on, waiting up to
// `wait` ticks for it; -1 when none came.
int next_sent(int from, unsigned long wait)
{
    const unsigned long end = jiffies + wait;
    for (;;) {
        const int n = sent_so_far();
        for (int i = from; i < n; i++)
            if (!repeats_earlier(i))
                return i;
        if (!wait || time_after(jiffies, end))
            return -1;
        msleep(2);
    }
}

constexpr __be32 LOCAL = 0x0100007f; // 127.0.0.1, network order
constexpr u16 PEER_PORT = 6299;
constexpr u32 PEER_ISN = 700000;

// A segment from 127.0.0.1:PEER_PORT to `port`, received as lo hands a
// packet up; seq and ack absolute.
void peer_sends(u16 port, u32 seq, u32 ack, u8 flags, unsigned int len)
{
    const unsigned int tcp_len = sizeof(struct tcphdr) + len;
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + sizeof(struct iphdr) + tcp_len, GFP_KERNEL_CTX);
    if (!skb)
        return;
    skb_reserve(skb, MAX_TCP_HEADER);
    struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr) + tcp_len);
    memset(iph, 0, sizeof(*iph) + tcp_len);
    skb_reset_network_header(skb);
    iph->version = 4;
    iph->ihl = 5;
    iph->tot_len = htons((u16)(sizeof(struct iphdr) + tcp_len));
    iph->ttl = 64;
    iph->protocol = IPPROTO_TCP;
    iph->saddr = LOCAL;
    iph->daddr = LOCAL;
    ip_send_check(iph);
    struct tcphdr *th = (struct tcphdr *)(iph + 1);
    th->source = htons(PEER_PORT);
    th->dest = htons(port);
    th->seq = htonl(seq);
    th->ack_seq = htonl(ack);
    th->doff = 5;
    ((u8 *)th)[13] = flags;
    th->window = htons(65535);
    u8 *payload = (u8 *)(th + 1);
    for (unsigned int i = 0; i < len; i++)
        payload[i] = (u8)('a' + i);
    th->check = csum_tcpudp_magic(LOCAL, LOCAL, (unsigned short)tcp_len, IPPROTO_TCP,
                                  csum_partial(th, (int)tcp_len, 0));
    skb->protocol = htons(ETH_P_IP);
    skb->pkt_type = PACKET_HOST;
    // Checked in software, as from a device that leaves it to TCP.
    skb->ip_summed = CHECKSUM_NONE;
    struct net_device *lo = init_net.loopback_dev;
    skb->dev = lo;
    // lo hands a packet up with the output route it left by.
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = LOCAL;
    struct rtable *rt = ip_route_output_key(&init_net, &fl4);
    if (IS_ERR(rt)) {
        kfree_skb(skb);
        return;
    }
    skb_dst_set(skb, &rt->dst);
    local_bh_disable();
    rcu_read_lock();
    ip_rcv(skb, lo, &ip_packet_type, lo);
    rcu_read_unlock();
    local_bh_enable();
}

// The connection's state as the tables hold it: the socket's own, or
// TCP_TIME_WAIT when a TIME-WAIT sock (in that substate) stands for it.
int table_state(u16 port)
{
    rcu_read_lock();
    struct sock *sk =
        __inet_lookup_established(&init_net, &tcp_hashinfo, LOCAL, htons(PEER_PORT), LOCAL, port, 0);
    rcu_read_unlock();
    if (!sk)
        return TCP_CLOSE;
    int state = sk->sk_state;
    if (state == TCP_TIME_WAIT && inet_twsk(sk)->tw_substate != TCP_TIME_WAIT)
        state = -1;
    sock_gen_put(sk);
    return state;
}

// Ends the TIME-WAIT sock a case left for its port.
void kill_time_wait(u16 port)
{
    rcu_read_lock();
    struct sock *sk =
        __inet_lookup_established(&init_net, &tcp_hashinfo, LOCAL, htons(PEER_PORT), LOCAL, port, 0);
    rcu_read_unlock();
    if (!sk)
        return;
    if (sk->sk_state == TCP_TIME_WAIT)
        inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
    sock_gen_put(sk);
}

enum sm_action : u8 {
    PEER_SEG, // the peer's segment arrives
    SHUT,     // shutdown(SHUT_WR)
    SEND3,    // a 3-byte write
    RECV,     // `len` bytes are waiting to be read, then the end of stream when `flags` is set
};

// One transition.  Sequence numbers are offsets: a segment's seq from the
// peer's ISN and its ack from ours; a reply's seq from ours and its ack
// from the peer's.  `reply` is the flags of what the socket sends (0:
// nothing); `tw_ack` says the TIME-WAIT sock answers with an ACK.
struct sm_step {
    const char *what;
    int from;
    sm_action action;
    u8 flags;
    u32 seq, ack, len;
    int to;
    u8 reply;
    u32 reply_seq, reply_ack, reply_len;
    bool tw_ack = false;
};

constexpr u8 A = TCPHDR_ACK, S = TCPHDR_SYN, F = TCPHDR_FIN, P = TCPHDR_PSH;

// Crossed SYNs, data both ways, then the peer closes first: its FIN and
// its retransmissions in CLOSE-WAIT and LAST-ACK, and the ACK that ends it.
const sm_step simultaneous_open[] = {
    {"SYN in SYN-SENT: simultaneous open", TCP_SYN_SENT, PEER_SEG, S, 0, 0, 0, TCP_SYN_RECV, S | A, 0, 1, 0},
    {"ACK of our SYN in SYN-RECV", TCP_SYN_RECV, PEER_SEG, A, 1, 1, 0, TCP_ESTABLISHED, 0, 0, 0, 0},
    {"data from the peer", TCP_ESTABLISHED, PEER_SEG, P | A, 1, 1, 5, TCP_ESTABLISHED, A, 1, 6, 0},
    {"the data is read", TCP_ESTABLISHED, RECV, 0, 0, 0, 5, TCP_ESTABLISHED, 0, 0, 0, 0},
    {"data to the peer", TCP_ESTABLISHED, SEND3, 0, 0, 0, 0, TCP_ESTABLISHED, P | A, 1, 6, 3},
    {"the peer acknowledges it", TCP_ESTABLISHED, PEER_SEG, A, 6, 4, 0, TCP_ESTABLISHED, 0, 0, 0, 0},
    {"FIN in ESTABLISHED (delayed ACK)", TCP_ESTABLISHED, PEER_SEG, F | A, 6, 4, 0, TCP_CLOSE_WAIT, A, 4, 7, 0},
    {"end of stream for the reader", TCP_CLOSE_WAIT, RECV, 1, 0, 0, 0, TCP_CLOSE_WAIT, 0, 0, 0, 0},
    {"retransmitted FIN in CLOSE-WAIT", TCP_CLOSE_WAIT, PEER_SEG, F | A, 6, 4, 0, TCP_CLOSE_WAIT, A, 4, 7, 0},
    {"our close in CLOSE-WAIT", TCP_CLOSE_WAIT, SHUT, 0, 0, 0, 0, TCP_LAST_ACK, F | A, 4, 7, 0},
    {"retransmitted FIN in LAST-ACK", TCP_LAST_ACK, PEER_SEG, F | A, 6, 4, 0, TCP_LAST_ACK, A, 5, 7, 0},
    {"ACK of our FIN in LAST-ACK", TCP_LAST_ACK, PEER_SEG, A, 7, 5, 0, TCP_CLOSE, 0, 0, 0, 0},
};

// An active open, then both ends close at once.
const sm_step simultaneous_close[] = {
    {"SYN-ACK in SYN-SENT", TCP_SYN_SENT, PEER_SEG, S | A, 0, 1, 0, TCP_ESTABLISHED, A, 1, 1, 0},
    {"our close in ESTABLISHED", TCP_ESTABLISHED, SHUT, 0, 0, 0, 0, TCP_FIN_WAIT1, F | A, 1, 1, 0},
    {"FIN not acking ours in FIN-WAIT-1", TCP_FIN_WAIT1, PEER_SEG, F | A, 1, 1, 0, TCP_CLOSING, A, 2, 2, 0},
    {"retransmitted FIN in CLOSING", TCP_CLOSING, PEER_SEG, F | A, 1, 1, 0, TCP_CLOSING, A, 2, 2, 0},
    {"ACK of our FIN in CLOSING", TCP_CLOSING, PEER_SEG, A, 2, 2, 0, TCP_TIME_WAIT, 0, 0, 0, 0},
    {"retransmitted FIN in TIME-WAIT", TCP_TIME_WAIT, PEER_SEG, F | A, 1, 2, 0, TCP_TIME_WAIT, 0, 0, 0, 0, true},
};

// The peer's FIN acknowledges ours as it arrives.
const sm_step fin_acking_ours[] = {
    {"SYN-ACK in SYN-SENT", TCP_SYN_SENT, PEER_SEG, S | A, 0, 1, 0, TCP_ESTABLISHED, A, 1, 1, 0},
    {"our close in ESTABLISHED", TCP_ESTABLISHED, SHUT, 0, 0, 0, 0, TCP_FIN_WAIT1, F | A, 1, 1, 0},
    {"FIN acking ours in FIN-WAIT-1", TCP_FIN_WAIT1, PEER_SEG, F | A, 1, 2, 0, TCP_TIME_WAIT, A, 2, 2, 0},
};

// Our FIN acknowledged first, the peer's FIN later.
const sm_step fin_wait2[] = {
    {"SYN-ACK in SYN-SENT", TCP_SYN_SENT, PEER_SEG, S | A, 0, 1, 0, TCP_ESTABLISHED, A, 1, 1, 0},
    {"our close in ESTABLISHED", TCP_ESTABLISHED, SHUT, 0, 0, 0, 0, TCP_FIN_WAIT1, F | A, 1, 1, 0},
    {"ACK of our FIN in FIN-WAIT-1", TCP_FIN_WAIT1, PEER_SEG, A, 1, 2, 0, TCP_FIN_WAIT2, 0, 0, 0, 0},
    {"FIN in FIN-WAIT-2", TCP_FIN_WAIT2, PEER_SEG, F | A, 1, 2, 0, TCP_TIME_WAIT, A, 2, 2, 0},
    {"retransmitted FIN in TIME-WAIT", TCP_TIME_WAIT, PEER_SEG, F | A, 1, 2, 0, TCP_TIME_WAIT, 0, 0, 0, 0, true},
};

// Runs one script on a fresh socket bound to `port` that has just sent
// its SYN; false after the first step that went wrong.
bool run_script(ktest *t, u16 port, const sm_step *steps, size_t n)
{
    // The sockets of earlier scripts are closed: a fresh log.
    {
        unsigned long flags;
        spin_lock_irqsave(&sent_lock, flags);
        sent_count = 0;
        spin_unlock_irqrestore(&sent_lock, flags);
    }
    struct socket *sock = nullptr;
    if (sock_create_kern(AF_INET, SOCK_STREAM, IPPROTO_TCP, &sock) != 0) {
        ktest_fail(t, __FILE__, __LINE__, "no socket");
        return false;
    }
    struct sock *sk = sock->sk;
    lock_sock(sk);
    inet_csk(sk)->icsk_af_ops = &capture_ops;
    release_sock(sk);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = LOCAL;
    a.sin_port = htons(port);
    bool ok = kernel_bind(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    a.sin_port = htons(PEER_PORT);
    const int first = sent_so_far();
    ok = ok && kernel_connect(sock, reinterpret_cast<struct sockaddr *>(&a), sizeof(a), O_NONBLOCK) == -EINPROGRESS;
    const int syn = ok ? next_sent(first, 0) : -1;
    if (syn < 0 || sent_log[syn].flags != TCPHDR_SYN) {
        ktest_fail(t, __FILE__, __LINE__, "port %u: no SYN sent", port);
        ok = false;
    }
    const u32 isn = ok ? sent_log[syn].seq : 0;

    lo_hook_rule rule;
    memset(&rule, 0, sizeof(rule));
    rule.saddr = LOCAL;
    rule.daddr = LOCAL;
    rule.sport = htons(port);
    rule.dport = htons(PEER_PORT);
    rule.protocol = IPPROTO_TCP;
    rule.kind = LO_HOOK_ANY;
    rule.nth = 1;
    rule.count = 0xffffffffu;
    rule.action = LO_HOOK_DROP;
    rule.release = -1;
    const int wire = lo_hook_add(&rule);
    if (wire < 0) {
        ktest_fail(t, __FILE__, __LINE__, "no hook rule: %d", wire);
        ok = false;
    }

    for (size_t i = 0; ok && i < n; i++) {
        const sm_step &s = steps[i];
        const int before = table_state(port);
        if (before != s.from) {
            ktest_fail(t, __FILE__, __LINE__, "%s: starts in state %d", s.what, before);
            ok = false;
            break;
        }
        const int mark = sent_so_far();
        const unsigned int wire0 = lo_hook_hits(wire);
        const unsigned long rsts0 = tcp_mib(TCP_MIB_OUTRSTS);
        bool done = true;
        switch (s.action) {
        case PEER_SEG:
            peer_sends(port, PEER_ISN + s.seq, isn + s.ack, s.flags, s.len);
            break;
        case SHUT:
            done = kernel_sock_shutdown(sock, SHUT_WR) == 0;
            break;
        case SEND3: {
            struct msghdr msg;
            memset(&msg, 0, sizeof(msg));
            char data[3] = {'x', 'y', 'z'};
            struct kvec v = {data, sizeof(data)};
            done = kernel_sendmsg(sock, &msg, &v, 1, sizeof(data)) == (int)sizeof(data);
            break;
        }
        case RECV: {
            char got[16];
            struct msghdr msg;
            memset(&msg, 0, sizeof(msg));
            struct kvec v = {got, sizeof(got)};
            if (s.len) {
                done = kernel_recvmsg(sock, &msg, &v, 1, sizeof(got), MSG_DONTWAIT) == (int)s.len &&
                       memcmp(got, "abcde", s.len) == 0;
            }
            if (done && s.flags) {
                memset(&msg, 0, sizeof(msg));
                done = kernel_recvmsg(sock, &msg, &v, 1, sizeof(got), MSG_DONTWAIT) == 0;
            }
            break;
        }
        }
        const int after = table_state(port);
        if (!done || after != s.to) {
            ktest_fail(t, __FILE__, __LINE__, "%s: call %s, state %d", s.what, done ? "ok" : "failed", after);
            ok = false;
            break;
        }
        if (s.reply) {
            // A delayed ACK comes from its timer: wait for it.
            const int got = next_sent(mark, 10 * HZ);
            if (got < 0) {
                ktest_fail(t, __FILE__, __LINE__, "%s: nothing sent", s.what);
                ok = false;
                break;
            }
            const sent_seg &r = sent_log[got];
            if (r.flags != s.reply || r.seq != isn + s.reply_seq || r.ack != PEER_ISN + s.reply_ack ||
                r.len != s.reply_len) {
                ktest_fail(t, __FILE__, __LINE__, "%s: sent flags %#x seq +%u ack +%u len %u", s.what, r.flags,
                           r.seq - isn, r.ack - PEER_ISN, r.len);
                ok = false;
                break;
            }
        } else if (next_sent(mark, 0) >= 0) {
            const sent_seg &r = sent_log[next_sent(mark, 0)];
            ktest_fail(t, __FILE__, __LINE__, "%s: sent flags %#x unasked", s.what, r.flags);
            ok = false;
            break;
        }
        // Without a socket only the TIME-WAIT sock's ACK may leave; no
        // step here draws a reset.
        const unsigned int on_wire = lo_hook_hits(wire) - wire0;
        const unsigned long rsts = tcp_mib(TCP_MIB_OUTRSTS) - rsts0;
        if (on_wire != (s.tw_ack ? 1u : 0u) || rsts != 0) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %u sent without a socket, %lu resets", s.what, on_wire, rsts);
            ok = false;
            break;
        }
    }

    // An abortive close: whatever state a failed script left, the socket
    // goes at once (its reset is captured like the rest).
    struct linger lg = {1, 0};
    kernel_setsockopt(sock, SOL_SOCKET, SO_LINGER, reinterpret_cast<char *>(&lg), sizeof(lg));
    sock_release(sock);
    kill_time_wait(port);
    return ok;
}

void state_transitions(ktest *t)
{
    lo_up();
    capture_ops = ipv4_specific;
    capture_ops.queue_xmit = capture_xmit;
    // No step here may teach the metrics cache about 127.0.0.1.
    const int saved_no_save = sysctl_tcp_no_metrics_save;
    sysctl_tcp_no_metrics_save = 1;
    struct script {
        const sm_step *steps;
        size_t n;
    };
    const script scripts[] = {
        {simultaneous_open, sizeof(simultaneous_open) / sizeof(simultaneous_open[0])},
        {simultaneous_close, sizeof(simultaneous_close) / sizeof(simultaneous_close[0])},
        {fin_acking_ours, sizeof(fin_acking_ours) / sizeof(fin_acking_ours[0])},
        {fin_wait2, sizeof(fin_wait2) / sizeof(fin_wait2[0])},
    };
    u16 port = 6201;
    for (const script &sc : scripts)
        run_script(t, port++, sc.steps, sc.n);
    lo_hook_clear();
    sysctl_tcp_no_metrics_save = saved_no_save;
}

} // namespace

KTEST_SUITE(tcp_tcpv4, KTEST_CASE(retransmission_limits), KTEST_CASE(retransmit_timer_backoff),
            KTEST_CASE(zero_window_silence), KTEST_CASE(time_wait_verdicts), KTEST_CASE(time_wait_reuse),
            KTEST_CASE(pending_request_segments), KTEST_CASE(synack_of_request), KTEST_CASE(output_checksum),
            KTEST_CASE(receive_refusals), KTEST_CASE(delayed_ack_timing), KTEST_CASE(state_transitions));
