// Incoming TCP segments driven straight into a connected socket: what an
// ACK frees and measures, how ACKs are classified, where received data
// lands (in order, out of order, duplicated) and which SACK and D-SACK
// ranges the next ACK would report, urgent data, RST and SYN validation,
// the header-predicted path, and the receive-buffer arithmetic.  Nothing
// here transmits: what would go on the wire is judged by the counters and
// the state it leaves.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

#include "tcp_ktest_util.h"

namespace {

struct proto tcpin_prot;

// Table cases name themselves in the log, so a failure's line can be
// matched to its row.
void ktest_note(ktest *, const char *name) { pr_info("tcp_tcpin: %s\n", name); }

using tcpfx::net_mib;
using tcpfx::segments_sent;
using tcpfx::tcp_mib;

int error_reports;
void count_error_report(struct sock *) { error_reports++; }
void quiet(struct sock *) {}

constexpr u32 RCV_ISN = 1000;
constexpr u32 SND_UNA = 500000;

// A connected socket with no memory accounting, SACK on, Reno.
struct sock *conn_sock()
{
    tcpfx::init_proto(tcpin_prot, "TCPIN");
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcpin_prot);
    if (!sk)
        return nullptr;
    sock_init_data(nullptr, sk);
    tcp_init_sock(sk);
    inet_csk(sk)->icsk_af_ops = &tcpfx::counting_af_ops;
    sk->sk_data_ready = quiet;
    sk->sk_state_change = quiet;
    sk->sk_write_space = quiet;
    sk->sk_error_report = count_error_report;
    sk->sk_state = TCP_ESTABLISHED;
    sk->sk_rcvbuf = 1 << 20;
    struct tcp_sock *tp = tcp_sk(sk);
    inet_csk(sk)->icsk_ca_ops = &tcp_reno;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = RCV_ISN;
    tp->rcv_wnd = 65535;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    tp->advmss = 1460;
    tp->mss_cache = 1460;
    tp->tcp_header_len = 20;
    inet_csk(sk)->icsk_ack.rcv_mss = 536;
    tp->snd_una = tp->snd_nxt = tp->write_seq = SND_UNA;
    tp->snd_wl1 = RCV_ISN;
    tp->snd_wnd = 65535;
    tp->max_window = 65535;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    return sk;
}

void drop_sock(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    __skb_queue_purge(&tp->out_of_order_queue);
    skb_queue_purge(&sk->sk_receive_queue);
    skb_queue_purge(&sk->sk_write_queue);
    sk->sk_send_head = nullptr;
    tcpfx::free_sock(sk);
}

struct seg {
    u32 seq;
    u32 len;
    u8 flags;      // TCPHDR_*
    u32 ack;
    u16 win;       // as on the wire
    u16 urg_ptr;
    const char *data; // nullptr: filled with 'a'
    bool ts = false;  // an aligned timestamp option
    u32 tsval = 0, tsecr = 0;
};

// A received segment as the IPv4 handler hands it over: data at the TCP
// header, the control block filled in, the checksum known good.
struct sk_buff *make_seg(const seg &s)
{
    u32 hl = s.ts ? 32 : 20;
    struct sk_buff *skb = alloc_skb(128 + hl + s.len, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    skb_reset_transport_header(skb);
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, hl);
    memset(th, 0, hl);
    th->seq = cpu_to_be32(s.seq);
    th->ack_seq = cpu_to_be32(s.ack);
    th->doff = (u16)(hl / 4);
    if (s.ts) {
        u8 *o = (u8 *)(th + 1);
        o[0] = TCPOPT_NOP;
        o[1] = TCPOPT_NOP;
        o[2] = TCPOPT_TIMESTAMP;
        o[3] = TCPOLEN_TIMESTAMP;
        u32 v = cpu_to_be32(s.tsval), e = cpu_to_be32(s.tsecr);
        memcpy(o + 4, &v, 4);
        memcpy(o + 8, &e, 4);
    }
    th->fin = !!(s.flags & TCPHDR_FIN);
    th->syn = !!(s.flags & TCPHDR_SYN);
    th->rst = !!(s.flags & TCPHDR_RST);
    th->psh = !!(s.flags & TCPHDR_PSH);
    th->ack = !!(s.flags & TCPHDR_ACK);
    th->urg = !!(s.flags & TCPHDR_URG);
    th->ece = !!(s.flags & TCPHDR_ECE);
    th->cwr = !!(s.flags & TCPHDR_CWR);
    th->window = cpu_to_be16(s.win);
    th->urg_ptr = cpu_to_be16(s.urg_ptr);
    u8 *p = skb_put(skb, s.len);
    for (u32 i = 0; i < s.len; i++)
        p[i] = s.data ? (u8)s.data[i] : (u8)'a';
    skb->ip_summed = CHECKSUM_UNNECESSARY;
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    memset(cb, 0, sizeof(*cb));
    cb->seq = s.seq;
    cb->end_seq = s.seq + s.len + ((s.flags & TCPHDR_SYN) ? 1 : 0) + ((s.flags & TCPHDR_FIN) ? 1 : 0);
    cb->ack_seq = s.ack;
    cb->tcp_flags = s.flags;
    return skb;
}

// The out-of-order queue's promise: ascending, no two entries overlapping.
bool ofo_sorted_disjoint(struct tcp_sock *tp)
{
    struct sk_buff *skb;
    bool first = true;
    u32 last_end = 0;
    skb_queue_walk(&tp->out_of_order_queue, skb)
    {
        if (!first && before(TCP_SKB_CB(skb)->seq, last_end))
            return false;
        if (!before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq))
            return false;
        last_end = TCP_SKB_CB(skb)->end_seq;
        first = false;
    }
    return true;
}

u32 rcvq_bytes(struct sock *sk)
{
    u32 n = 0;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_receive_queue, skb) n += skb->len;
    return n;
}

// ---- data receive: placement, SACK and D-SACK

struct sack_case {
    const char *name;
    struct {
        u32 off, len;
    } segs[6];
    int nsegs;
    // expected blocks, relative to RCV_ISN, most recent first
    struct {
        u32 start, end;
    } blocks[4];
    int nblocks;
    int dsack; // a D-SACK is pending after the last segment
    u32 dsack_start, dsack_end;
    u32 rcv_nxt_off;
    int ofo_len;
};

const sack_case sack_cases[] = {
    {"three holes: three blocks, newest first",
     {{100, 100}, {300, 100}, {500, 100}}, 3,
     {{500, 600}, {300, 400}, {100, 200}}, 3, 0, 0, 0, 0, 3},
    {"five holes: only the four newest reported",
     {{100, 10}, {200, 10}, {300, 10}, {400, 10}, {500, 10}}, 5,
     {{500, 510}, {400, 410}, {300, 310}, {200, 210}}, 4, 0, 0, 0, 0, 5},
    {"a bridge merges two blocks into block 0",
     {{100, 100}, {300, 100}, {500, 100}, {200, 100}}, 4,
     {{100, 400}, {500, 600}}, 2, 0, 0, 0, 0, 4},
    {"a repeated out-of-order segment is a D-SACK",
     {{100, 100}, {120, 50}}, 2,
     {{100, 200}}, 1, 1, 120, 170, 0, 1},
    // The D-SACK grows only over ranges that touch it: the first
    // replaced segment is reported, the second lies apart.
    {"a segment covering two queued ones replaces them",
     {{100, 50}, {200, 50}, {90, 200}}, 3,
     {{90, 290}}, 1, 1, 100, 150, 0, 1},
    {"a segment covering two touching ones reports both",
     {{100, 50}, {150, 50}, {90, 200}}, 3,
     {{90, 290}}, 1, 1, 100, 200, 0, 1},
    {"same start, longer: the shorter is dropped",
     {{100, 50}, {100, 80}}, 2,
     {{100, 180}}, 1, 1, 100, 150, 0, 1},
    {"filling the hole drains the queue and clears the blocks",
     {{100, 100}, {300, 100}, {0, 100}, {200, 100}}, 4,
     {}, 0, 0, 0, 0, 400, 0},
    {"partly filling keeps the blocks beyond rcv_nxt",
     {{100, 100}, {300, 100}, {0, 100}}, 3,
     {{300, 400}}, 1, 0, 0, 0, 200, 1},
    {"old data: D-SACK below rcv_nxt",
     {{0, 100}, {0, 100}}, 2,
     {}, 0, 1, 0, 100, 100, 0},
    {"partial overlap with rcv_nxt: old part D-SACKed, new part taken",
     {{0, 100}, {50, 100}}, 2,
     {}, 0, 1, 50, 100, 150, 0},
};

void sack_blocks_and_queues(ktest *t)
{
    for (const sack_case &c : sack_cases) {
        struct sock *sk = conn_sock();
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        for (int i = 0; i < c.nsegs; i++) {
            struct sk_buff *skb = make_seg({RCV_ISN + c.segs[i].off, c.segs[i].len, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
            if (skb)
                tcp_data_queue(sk, skb);
        }
        ktest_note(t, c.name);
        KT_EXPECT_EQ(t, tp->rcv_nxt, RCV_ISN + c.rcv_nxt_off);
        KT_EXPECT_EQ(t, (int)skb_queue_len(&tp->out_of_order_queue), c.ofo_len);
        KT_EXPECT(t, ofo_sorted_disjoint(tp));
        KT_EXPECT_EQ(t, (int)tp->rx_opt.num_sacks, c.nblocks);
        for (int b = 0; b < c.nblocks && b < tp->rx_opt.num_sacks; b++) {
            KT_EXPECT_EQ(t, tp->selective_acks[b].start_seq, RCV_ISN + c.blocks[b].start);
            KT_EXPECT_EQ(t, tp->selective_acks[b].end_seq, RCV_ISN + c.blocks[b].end);
        }
        KT_EXPECT_EQ(t, (int)tp->rx_opt.dsack, c.dsack);
        if (c.dsack) {
            KT_EXPECT_EQ(t, tp->duplicate_sack[0].start_seq, RCV_ISN + c.dsack_start);
            KT_EXPECT_EQ(t, tp->duplicate_sack[0].end_seq, RCV_ISN + c.dsack_end);
        }
        // What is in order is readable exactly once, no byte lost or doubled.
        u32 readable = 0;
        struct sk_buff *skb;
        skb_queue_walk(&sk->sk_receive_queue, skb)
        {
            u32 s = TCP_SKB_CB(skb)->seq, e = TCP_SKB_CB(skb)->end_seq;
            if (before(s, RCV_ISN + readable) && after(e, RCV_ISN + readable))
                s = RCV_ISN + readable;
            if (after(e, s) && s == RCV_ISN + readable)
                readable += e - s;
        }
        KT_EXPECT_EQ(t, readable, c.rcv_nxt_off);
        drop_sock(sk);
    }
}

struct dsack_mib_case {
    const char *name;
    u32 first_off, first_len, dup_off, dup_len;
    int field;
};

void dsack_counters(ktest *t)
{
    const dsack_mib_case cases[] = {
        {"duplicate of queued out-of-order data", 100, 100, 100, 100, TOVIX_MIB_TCPDSACKOFOSENT},
        {"retransmission entirely below rcv_nxt", 0, 100, 0, 100, TOVIX_MIB_TCPDSACKOLDSENT},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct sk_buff *a = make_seg({RCV_ISN + c.first_off, c.first_len, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
        if (a)
            tcp_data_queue(sk, a);
        unsigned long before_v = net_mib(c.field);
        unsigned long lost0 = net_mib(TOVIX_MIB_DELAYEDACKLOST);
        struct sk_buff *b = make_seg({RCV_ISN + c.dup_off, c.dup_len, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
        if (b)
            tcp_data_queue(sk, b);
        KT_EXPECT_EQ(t, net_mib(c.field) - before_v, 1ul);
        if (c.field == TOVIX_MIB_TCPDSACKOLDSENT) {
            // Our ACK was lost: acknowledge at once.
            KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_DELAYEDACKLOST) - lost0, 1ul);
            KT_EXPECT(t, tcp_in_quickack_mode(sk));
            KT_EXPECT(t, inet_csk_ack_scheduled(sk));
        }
        drop_sock(sk);
    }

    // Without SACK nothing is reported, though the data is still sorted.
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    tcp_sk(sk)->rx_opt.sack_ok = 0;
    struct sk_buff *a = make_seg({RCV_ISN + 100, 10, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    struct sk_buff *b = make_seg({RCV_ISN + 100, 10, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    if (a)
        tcp_data_queue(sk, a);
    if (b)
        tcp_data_queue(sk, b);
    KT_EXPECT_EQ(t, (int)tcp_sk(sk)->rx_opt.num_sacks, 0);
    KT_EXPECT_EQ(t, (int)tcp_sk(sk)->rx_opt.dsack, 0);
    KT_EXPECT_EQ(t, (int)skb_queue_len(&tcp_sk(sk)->out_of_order_queue), 1);
    drop_sock(sk);
}

struct window_case {
    const char *name;
    u32 off, len;
    u32 rcv_wnd;
    bool queued; // in order or out of order
};

void out_of_window_and_empty(ktest *t)
{
    const window_case cases[] = {
        {"a pure ACK never reaches the queues", 0, 0, 65535, false},
        {"beyond the window is dropped", 70000, 100, 65535, false},
        {"the window's last byte is taken", 65534, 1, 65535, true},
        {"in order into a closed window is dropped", 0, 100, 0, false},
        {"in order into an open window is taken", 0, 100, 65535, true},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->rcv_wnd = c.rcv_wnd;
        struct sk_buff *skb = make_seg({RCV_ISN + c.off, c.len, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
        if (skb)
            tcp_data_queue(sk, skb);
        u32 held = skb_queue_len(&sk->sk_receive_queue) + skb_queue_len(&tp->out_of_order_queue);
        KT_EXPECT_EQ(t, held, c.queued ? 1u : 0u);
        if (!c.queued && c.len)
            KT_EXPECT(t, inet_csk_ack_scheduled(sk));
        drop_sock(sk);
    }
}

void fin_ends_receiving(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    // Data beyond a hole, then the in-order data with FIN: the FIN closes
    // the stream, and what lay beyond it is discarded with its blocks.
    struct sk_buff *later = make_seg({RCV_ISN + 200, 50, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    if (later)
        tcp_data_queue(sk, later);
    KT_EXPECT_EQ(t, (int)tp->rx_opt.num_sacks, 1);
    struct sk_buff *fin = make_seg({RCV_ISN, 100, TCPHDR_ACK | TCPHDR_FIN, SND_UNA, 1000, 0, nullptr});
    if (fin)
        tcp_data_queue(sk, fin);
    KT_EXPECT_EQ(t, tp->rcv_nxt, RCV_ISN + 101);
    KT_EXPECT(t, sk->sk_shutdown & RCV_SHUTDOWN);
    KT_EXPECT(t, sock_flag(sk, SOCK_DONE));
    KT_EXPECT(t, skb_queue_empty(&tp->out_of_order_queue));
    KT_EXPECT_EQ(t, (int)tp->rx_opt.num_sacks, 0);
    KT_EXPECT_EQ(t, rcvq_bytes(sk), 100u);
    KT_EXPECT(t, inet_csk_ack_scheduled(sk));
    drop_sock(sk);
}

struct urg_case {
    const char *name;
    int stdurg;
    u16 ptr;
    const char *data;
    u16 want; // urg_data after the segment
    u32 want_seq_off;
};

void urgent_pointer(ktest *t)
{
    const urg_case cases[] = {
        {"pointer 1, BSD: the first byte", 0, 1, "XYZ", (u16)(URG_VALID | 'X'), 0},
        {"pointer 1, RFC 1122: the second byte", 1, 1, "XYZ", (u16)(URG_VALID | 'Y'), 1},
        {"pointer past the segment: known, not yet here", 0, 10, "XYZ", URG_NOTYET, 9},
    };
    int saved = sysctl_tcp_stdurg;
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            break;
        ktest_note(t, c.name);
        sysctl_tcp_stdurg = c.stdurg;
        struct tcp_sock *tp = tcp_sk(sk);
        u32 len = (u32)strlen(c.data);
        struct sk_buff *skb = make_seg({RCV_ISN, len, TCPHDR_ACK | TCPHDR_URG, SND_UNA, 1000, c.ptr, c.data});
        if (skb) {
            tcp_urg(sk, skb, tcp_hdr(skb));
            tcp_data_queue(sk, skb);
        }
        KT_EXPECT_EQ(t, tp->urg_data, c.want);
        KT_EXPECT_EQ(t, tp->urg_seq, RCV_ISN + c.want_seq_off);
        KT_EXPECT_EQ(t, tp->pred_flags, 0u);
        drop_sock(sk);
    }
    sysctl_tcp_stdurg = saved;
}

// ---- ACK processing

// Puts `n` sent segments of `len` bytes (`pcount` packets each) on the
// write queue, sent `age` ticks ago, as though transmitted.
void queue_sent(struct sock *sk, int n, u32 len, int pcount, u32 age, u8 sacked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    for (int i = 0; i < n; i++) {
        struct sk_buff *skb = alloc_skb(0, GFP_KERNEL_CTX);
        if (!skb)
            return;
        memset(skb->cb, 0, sizeof(skb->cb));
        TCP_SKB_CB(skb)->seq = tp->snd_nxt;
        TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len;
        TCP_SKB_CB(skb)->when = tcp_time_stamp() - age;
        TCP_SKB_CB(skb)->sacked = sacked;
        skb_shinfo(skb)->gso_segs = (u16)pcount;
        __skb_queue_tail(&sk->sk_write_queue, skb);
        sk->sk_wmem_queued += (int)skb->truesize;
        tp->snd_nxt += len;
        tp->packets_out += (u32)pcount;
        if (sacked & CB_RETRANSMITTED)
            tp->retrans_out += (u32)pcount;
        if (sacked & CB_SACKED)
            tp->sacked_out += (u32)pcount;
        if (sacked & CB_LOST)
            tp->lost_out += (u32)pcount;
    }
}

struct ack_class_case {
    const char *name;
    s32 ack_delta; // relative to snd_una
    int want;
};

void ack_classification(ktest *t)
{
    const ack_class_case cases[] = {
        {"duplicate ACK", 0, 1},
        {"new ACK", 1000, 1},
        {"ACK of everything sent", 3000, 1},
        {"ACK of data never sent", 3001, -1},
        {"old ACK one max_window below", -65535, 0},
        {"forged ACK beyond max_window below", -65536, -1},
    };
    int saved = sysctl_tcp_challenge_ack_limit;
    sysctl_tcp_challenge_ack_limit = 1 << 30;
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            break;
        ktest_note(t, c.name);
        queue_sent(sk, 3, 1000, 1, 0, 0);
        struct tcp_sock *tp = tcp_sk(sk);
        unsigned long ch0 = net_mib(TOVIX_MIB_TCPCHALLENGEACK);
        struct sk_buff *skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + (u32)c.ack_delta, 1000, 0, nullptr});
        if (skb) {
            KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT), c.want);
            kfree_skb(skb);
        }
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPCHALLENGEACK) - ch0, c.ack_delta == -65536 ? 1ul : 0ul);
        u32 acked = c.want == 1 && c.ack_delta > 0 ? (u32)c.ack_delta : 0;
        KT_EXPECT_EQ(t, tp->snd_una, SND_UNA + acked);
        KT_EXPECT_EQ(t, tp->packets_out, 3 - acked / 1000);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 3 - acked / 1000);
        drop_sock(sk);
    }
    sysctl_tcp_challenge_ack_limit = saved;
}

void rtt_from_acked_segments(ktest *t)
{
    // 25 ticks ago at 250 per second: 100 ms, perhaps a little more if
    // the clock moves while the test runs.
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_sent(sk, 2, 1000, 1, 25, 0);
    u32 t0 = tcp_time_stamp();
    struct sk_buff *skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 2000, 1000, 0, nullptr});
    if (skb) {
        KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH), 1);
        kfree_skb(skb);
    }
    u32 slack_us = (tcp_time_stamp() - t0 + 1) * 4000;
    KT_EXPECT(t, tp->srtt_us >= 8 * 100000u && tp->srtt_us <= 8 * (100000u + slack_us));
    KT_EXPECT(t, tp->mdev_us >= 200000u && tp->mdev_us <= 2 * (100000u + slack_us));
    // RTO = srtt + the 200 ms variance term: 300 ms, 75 ticks.
    KT_EXPECT(t, inet_csk(sk)->icsk_rto >= 75 && inet_csk(sk)->icsk_rto <= 75 + slack_us / 4000 * 3);
    KT_EXPECT_EQ(t, tp->packets_out, 0u);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pending, 0); // nothing outstanding: timer stopped
    drop_sock(sk);

    // Karn: an ACK covering only retransmitted data gives no sample.
    sk = conn_sock();
    if (!sk)
        return;
    tp = tcp_sk(sk);
    queue_sent(sk, 1, 1000, 1, 25, CB_RETRANSMITTED | CB_EVER_RETRANSMITTED);
    skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 1000, 1000, 0, nullptr});
    if (skb) {
        KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH), 1);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, tp->srtt_us, 0u);
    KT_EXPECT_EQ(t, tp->retrans_out, 0u);
    KT_EXPECT_EQ(t, tp->packets_out, 0u);
    drop_sock(sk);
}

struct clean_case {
    const char *name;
    bool sack;
    u32 sacked_out_before; // Reno: duplicate ACKs seen
    u32 lost_out_before;
    u32 acked_segs;
    u32 want_sacked_out, want_lost_out;
};

void counters_after_cleaning(ktest *t)
{
    const clean_case cases[] = {
        {"Reno: three acked pay back two duplicate ACKs", false, 2, 0, 3, 0, 0},
        {"Reno: never below zero", false, 1, 0, 3, 0, 0},
        {"Reno: one acked keeps the count", false, 2, 0, 1, 2, 0},
        {"SACK: leftovers with nothing outstanding are reset", true, 0, 2, 4, 0, 0},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->rx_opt.sack_ok = c.sack ? TCP_SACK_SEEN : 0;
        queue_sent(sk, 4, 100, 1, 0, 0);
        tp->sacked_out = c.sacked_out_before;
        tp->lost_out = c.lost_out_before;
        struct sk_buff *skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 100 * c.acked_segs, 1000, 0, nullptr});
        if (skb) {
            tcp_ack(sk, skb, ACKF_SLOWPATH);
            kfree_skb(skb);
        }
        KT_EXPECT_EQ(t, tp->sacked_out, c.want_sacked_out);
        KT_EXPECT_EQ(t, tp->lost_out, c.want_lost_out);
        KT_EXPECT_EQ(t, tp->packets_out, 4 - c.acked_segs);
        drop_sock(sk);
    }

    // A SYN acknowledged: the handshake's retransmit stamp is cleared and
    // the urgent mark follows snd_una.
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_sent(sk, 1, 1, 1, 0, 0);
    TCP_SKB_CB(skb_peek(&sk->sk_write_queue))->tcp_flags = TCPHDR_SYN;
    tp->retrans_stamp = tcp_time_stamp();
    tp->snd_up = SND_UNA + 1;
    struct sk_buff *skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 1, 1000, 0, nullptr});
    if (skb) {
        KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH), 1);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, tp->retrans_stamp, 0u);
    KT_EXPECT_EQ(t, tp->snd_up, SND_UNA + 1);
    KT_EXPECT(t, !tcp_urg_mode(tp));
    drop_sock(sk);
}

void window_updates(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_sent(sk, 2, 1000, 1, 0, 0);
    // Same ACK, a newer segment, a new window: an update, not a duplicate.
    struct sk_buff *skb = make_seg({RCV_ISN + 1, 0, TCPHDR_ACK, SND_UNA, 2000, 0, nullptr});
    if (skb) {
        KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH), 1);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, tp->snd_wnd, 2000u);
    KT_EXPECT_EQ(t, tp->snd_wl1, RCV_ISN + 1);
    // An older segment cannot shrink it back.
    skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA, 500, 0, nullptr});
    if (skb) {
        tcp_ack(sk, skb, ACKF_SLOWPATH);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, tp->snd_wnd, 2000u);
    drop_sock(sk);
}

void zero_window_probe_timer(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    // Unsent data the closed window holds back, nothing in flight.
    queue_sent(sk, 1, 1000, 1, 0, 0);
    tp->snd_nxt = SND_UNA;
    tp->packets_out = 0;
    sk->sk_send_head = skb_peek(&sk->sk_write_queue);
    icsk->icsk_rto = 1000;
    icsk->icsk_backoff = 6; // 64000 ticks, above the 120 s cap
    unsigned long t0 = jiffies;
    struct sk_buff *skb = make_seg({RCV_ISN + 1, 0, TCPHDR_ACK, SND_UNA, 0, 0, nullptr});
    if (skb) {
        KT_EXPECT_EQ(t, tcp_ack(sk, skb, ACKF_SLOWPATH), 1);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, tp->snd_wnd, 0u);
    KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_PROBE0);
    long left = (long)(icsk->icsk_timeout - t0);
    KT_EXPECT(t, left >= (long)TCP_RTO_MAX && left <= (long)TCP_RTO_MAX + (long)(jiffies - t0));
    // The window opens: probing stops and the back-off is forgotten.
    skb = make_seg({RCV_ISN + 2, 0, TCPHDR_ACK, SND_UNA, 4000, 0, nullptr});
    if (skb) {
        tcp_ack(sk, skb, ACKF_SLOWPATH);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, icsk->icsk_pending, 0);
    KT_EXPECT_EQ(t, icsk->icsk_backoff, 0);
    drop_sock(sk);
}

struct tlp_case {
    const char *name;
    s32 ack_delta; // relative to tlp_high_seq
    int flag;
    bool cleared;
    bool recovery_counted;
};

void loss_probe_episode_end(ktest *t)
{
    const tlp_case cases[] = {
        {"duplicate ACK of the probe: nothing was lost", 0, 0, true, false},
        {"ACK below the probe: nothing changes", -1, ACKF_SND_UNA_ADVANCED, false, false},
        {"ACK past the probe: a loss repaired", 1, ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED, true, true},
        {"ACK past the probe with D-SACK: no loss", 1, ACKF_SND_UNA_ADVANCED | ACKF_DSACKING_ACK, true, false},
        {"new data at the probe's end is no duplicate", 0, ACKF_DATA_ACKED, false, false},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->tlp_high_seq = SND_UNA + 5000;
        tp->snd_cwnd = 20;
        tp->snd_ssthresh = 14;
        unsigned long r0 = net_mib(TOVIX_MIB_TCPLOSSPROBERECOVERY);
        tcp_process_tlp_ack(sk, tp->tlp_high_seq + (u32)c.ack_delta, c.flag);
        KT_EXPECT_EQ(t, tp->tlp_high_seq == 0, c.cleared);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPLOSSPROBERECOVERY) - r0, c.recovery_counted ? 1ul : 0ul);
        if (c.recovery_counted) {
            // The reduction ends at once, and with nothing left out the
            // connection is kept open.
            KT_EXPECT_EQ(t, tp->snd_cwnd, tp->snd_ssthresh);
            KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, TCP_CA_Open);
        }
        drop_sock(sk);
    }
}

void challenge_acks_are_limited(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    int saved = sysctl_tcp_challenge_ack_limit;
    sysctl_tcp_challenge_ack_limit = 3;
    unsigned long c0 = net_mib(TOVIX_MIB_TCPCHALLENGEACK);
    unsigned long s0 = jiffies / 250;
    for (int i = 0; i < 50; i++)
        tcp_send_challenge_ack(sk);
    unsigned long seconds = jiffies / 250 - s0 + 1;
    unsigned long sent = net_mib(TOVIX_MIB_TCPCHALLENGEACK) - c0;
    KT_EXPECT(t, sent >= 1 && sent <= 3 * seconds);
    sysctl_tcp_challenge_ack_limit = saved;
    drop_sock(sk);
}

// ---- validation and resets

struct validate_case {
    const char *name;
    s32 seq_delta; // relative to rcv_nxt
    u8 flags;
    bool passes;
    unsigned long challenges, syn_challenges;
    int err; // sk_err after
};

void rst_and_syn_validation(ktest *t)
{
    const validate_case cases[] = {
        {"in-order ACK passes", 0, TCPHDR_ACK, true, 0, 0, 0},
        {"exact RST resets", 0, TCPHDR_RST, false, 0, 0, ECONNRESET},
        {"in-window inexact RST is challenged", 1, TCPHDR_RST, false, 1, 0, 0},
        {"RST beyond the window is ignored", 70000, TCPHDR_RST, false, 0, 0, 0},
        {"SYN in window is challenged", 0, TCPHDR_SYN, false, 1, 1, 0},
        {"SYN-ACK in window is challenged", 5, TCPHDR_SYN | TCPHDR_ACK, false, 1, 1, 0},
        {"SYN beyond the window is challenged", 70000, TCPHDR_SYN, false, 1, 1, 0},
    };
    int saved = sysctl_tcp_challenge_ack_limit;
    sysctl_tcp_challenge_ack_limit = 1 << 30;
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            break;
        ktest_note(t, c.name);
        error_reports = 0;
        unsigned long ch0 = net_mib(TOVIX_MIB_TCPCHALLENGEACK), sy0 = net_mib(TOVIX_MIB_TCPSYNCHALLENGE);
        struct sk_buff *skb = make_seg({RCV_ISN + (u32)c.seq_delta, 0, c.flags, SND_UNA, 1000, 0, nullptr});
        if (!skb)
            break;
        bool ok = tcp_validate_incoming(sk, skb, tcp_hdr(skb), 0);
        KT_EXPECT_EQ(t, ok, c.passes);
        if (ok)
            kfree_skb(skb);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPCHALLENGEACK) - ch0, c.challenges);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSYNCHALLENGE) - sy0, c.syn_challenges);
        KT_EXPECT_EQ(t, sk->sk_err, c.err);
        KT_EXPECT_EQ(t, error_reports, c.err ? 1 : 0);
        drop_sock(sk);
    }
    sysctl_tcp_challenge_ack_limit = saved;
}

void reset_errors_by_state(ktest *t)
{
    const struct {
        int state;
        int err;
        int reports;
    } cases[] = {
        {TCP_SYN_SENT, ECONNREFUSED, 1}, {TCP_CLOSE_WAIT, EPIPE, 1}, {TCP_CLOSE, 0, 0},
        {TCP_ESTABLISHED, ECONNRESET, 1}, {TCP_FIN_WAIT2, ECONNRESET, 1},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        sk->sk_state = (u8)c.state;
        error_reports = 0;
        tcp_reset(sk);
        KT_EXPECT_EQ(t, sk->sk_err, c.err);
        KT_EXPECT_EQ(t, error_reports, c.reports);
        sk->sk_state = TCP_ESTABLISHED;
        drop_sock(sk);
    }
}

// ---- the header-predicted path

struct fast_case {
    const char *name;
    u8 flags;
    u32 len;
    u16 win;           // as on the wire; the prediction expects 1000
    bool fast;         // counted as a prediction hit
};

void header_prediction(ktest *t)
{
    const fast_case cases[] = {
        {"in-order data", TCPHDR_ACK, 100, 1000, true},
        {"PSH does not matter", TCPHDR_ACK | TCPHDR_PSH, 100, 1000, true},
        {"URG leaves the fast path", TCPHDR_ACK | TCPHDR_URG, 100, 1000, false},
        {"ECE leaves the fast path", TCPHDR_ACK | TCPHDR_ECE, 100, 1000, false},
        {"CWR leaves the fast path", TCPHDR_ACK | TCPHDR_CWR, 100, 1000, false},
        {"a changed window leaves the fast path", TCPHDR_ACK, 100, 999, false},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        tp->snd_wnd = 1000;
        tcp_fast_path_on(tp);
        sk->sk_forward_alloc = 1 << 20;
        unsigned long hits0 = net_mib(TOVIX_MIB_TCPHPHITS);
        const int sent0 = segments_sent;
        struct sk_buff *skb = make_seg({RCV_ISN, c.len, c.flags, SND_UNA, c.win, 0, nullptr});
        if (!skb)
            break;
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPHPHITS) - hits0, c.fast ? 1ul : 0ul);
        // Either way the data is received, in order.
        KT_EXPECT_EQ(t, tp->rcv_nxt, RCV_ISN + c.len);
        KT_EXPECT_EQ(t, rcvq_bytes(sk), c.len);
        // The first data of a connection is acknowledged at once (quick
        // ACK mode), or at the latest by the delayed-ACK timer.
        KT_EXPECT(t, segments_sent > sent0 || inet_csk_ack_scheduled(sk));
        drop_sock(sk);
    }

    // A predicted pure ACK advances snd_una without the window checks.
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_sent(sk, 2, 1000, 1, 0, 0);
    tp->snd_wnd = 1000;
    tcp_fast_path_on(tp);
    unsigned long acks0 = net_mib(TOVIX_MIB_TCPHPACKS);
    struct sk_buff *skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 1000, 1000, 0, nullptr});
    if (skb)
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPHPACKS) - acks0, 1ul);
    KT_EXPECT_EQ(t, tp->snd_una, SND_UNA + 1000);
    KT_EXPECT_EQ(t, tp->packets_out, 1u);
    // A header shorter than its data offset says is an input error.
    unsigned long inerr0 = tcp_mib(TCP_MIB_INERRS);
    skb = make_seg({RCV_ISN, 0, TCPHDR_ACK, SND_UNA + 1000, 1000, 0, nullptr});
    if (skb)
        tcp_rcv_established(sk, skb, tcp_hdr(skb), 12);
    KT_EXPECT_EQ(t, tcp_mib(TCP_MIB_INERRS) - inerr0, 1ul);
    drop_sock(sk);
}

struct paws_case {
    const char *name;
    s32 ts_age;     // ts_recent - tsval
    u32 ack_delta;  // relative to snd_una
    bool fast;      // a predicted ACK
    bool rejected;  // PAWS drop
};

void timestamps_on_the_fast_path(ktest *t)
{
    const paws_case cases[] = {
        {"newer timestamp: predicted", -5, 1000, true, false},
        {"one tick older: slow path, still within PAWS", 1, 1000, false, false},
        {"far older with new data acked: PAWS drops it", 100000, 1000, false, true},
        {"far older pure duplicate within an RTO: a disordered ACK", 500, 0, false, false},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        queue_sent(sk, 2, 1000, 1, 0, 0);
        tp->tcp_header_len = 32;
        tp->rx_opt.tstamp_ok = 1;
        tp->rx_opt.ts_recent = 200000;
        tp->rx_opt.ts_recent_stamp = (long)get_seconds();
        tp->snd_wnd = 1000;
        tcp_fast_path_on(tp);
        inet_csk(sk)->icsk_rto = 250;
        unsigned long hp0 = net_mib(TOVIX_MIB_TCPHPACKS), pa0 = net_mib(TOVIX_MIB_PAWSESTABREJECTED);
        u32 tsval = tp->rx_opt.ts_recent - (u32)c.ts_age;
        seg s = {RCV_ISN, 0, TCPHDR_ACK, SND_UNA + c.ack_delta, 1000, 0, nullptr};
        s.ts = true;
        s.tsval = tsval;
        s.tsecr = tcp_time_stamp();
        struct sk_buff *skb = make_seg(s);
        if (!skb)
            break;
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPHPACKS) - hp0, c.fast ? 1ul : 0ul);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_PAWSESTABREJECTED) - pa0, c.rejected ? 1ul : 0ul);
        KT_EXPECT_EQ(t, tp->snd_una, c.rejected ? SND_UNA : SND_UNA + c.ack_delta);
        // Only a timestamp that is not older is remembered.
        KT_EXPECT_EQ(t, tp->rx_opt.ts_recent, c.ts_age < 0 ? tsval : 200000u);
        drop_sock(sk);
    }
}

// ---- receive buffers and ACK timing

void window_from_space(ktest *t)
{
    const struct {
        int scale, space, win;
    } cases[] = {{1, 4096, 2048}, {-2, 4096, 1024}, {2, 4096, 3072}, {0, 4096, 4096}, {1, 0, 0}};
    int saved = sysctl_tcp_adv_win_scale;
    for (const auto &c : cases) {
        sysctl_tcp_adv_win_scale = c.scale;
        KT_EXPECT_EQ(t, tcp_win_from_space(c.space), c.win);
    }
    sysctl_tcp_adv_win_scale = saved;
}

void data_arrival_and_ato(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    tp->rcv_wnd = 8000;
    // First data: ATO 40 ms and a quick-ACK count of rcv_wnd / (2 rcv_mss).
    struct sk_buff *skb = make_seg({RCV_ISN, 536, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    if (skb) {
        __skb_pull(skb, 20);
        tcp_event_data_recv(sk, skb);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, icsk->icsk_ack.ato, 10u);
    KT_EXPECT_EQ(t, (u32)icsk->icsk_ack.quick, 8000u / (2 * 536));
    KT_EXPECT(t, inet_csk_ack_scheduled(sk));
    KT_EXPECT(t, tcp_in_quickack_mode(sk));
    // A 40-byte segment without PSH is no evidence of a smaller MSS.
    icsk->icsk_ack.pending = 0;
    skb = make_seg({RCV_ISN + 536, 40, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    if (skb) {
        __skb_pull(skb, 20);
        tcp_event_data_recv(sk, skb);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, icsk->icsk_ack.rcv_mss, 536);
    KT_EXPECT(t, icsk->icsk_ack.pending & ICSK_ACK_PUSHED);
    // Ping-pong mode delays ACKs even with quick ACKs left.
    icsk->icsk_ack.pingpong = 1;
    KT_EXPECT(t, !tcp_in_quickack_mode(sk));
    // The quick count is capped at 16.
    tp->rcv_wnd = 1 << 20;
    icsk->icsk_ack.quick = 0;
    tcp_enter_quickack_mode(sk);
    KT_EXPECT_EQ(t, (u32)icsk->icsk_ack.quick, 16u);
    KT_EXPECT_EQ(t, icsk->icsk_ack.pingpong, 0);
    drop_sock(sk);
}

struct autotune_case {
    const char *name;
    int space;
    u32 copied;
    int want_rcvbuf;   // 0: unchanged
    u32 want_clamp;
};

void receive_autotuning(ktest *t)
{
    // advmss 1460: the per-segment cost rises from 2148 in steps of 128
    // until half of it covers a segment: 3044.
    const autotune_case cases[] = {
        {"150% more than last round doubles", 10000, 25000, 146720 / 1460 * 3044, 146720},
        {"30% more multiplies by 1.5", 10000, 13000, 74040 / 1460 * 3044, 74040},
        {"no more than last round changes nothing", 10000, 9000, 0, 0},
    };
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        sk->sk_rcvbuf = 87380;
        tp->window_clamp = 1;
        tp->rcv_rtt_est.rtt = 8; // one tick
        tp->rcvq_space.space = c.space;
        tp->rcvq_space.seq = RCV_ISN;
        tp->rcvq_space.time = tcp_time_stamp() - 10;
        tp->copied_seq = RCV_ISN + c.copied;
        tcp_rcv_space_adjust(sk);
        KT_EXPECT_EQ(t, sk->sk_rcvbuf, c.want_rcvbuf ? c.want_rcvbuf : 87380);
        KT_EXPECT_EQ(t, tp->window_clamp, c.want_clamp ? c.want_clamp : 1u);
        KT_EXPECT_EQ(t, tp->rcvq_space.seq, tp->copied_seq);
        KT_EXPECT_EQ(t, tp->rcvq_space.space, c.copied > (u32)c.space ? (int)c.copied : c.space);
        drop_sock(sk);
    }
}

void initial_sizes(ktest *t)
{
    const struct {
        u32 advmss, mss_cache, rcv_wnd;
        u16 want;
    } mss_cases[] = {
        {1460, 1460, 65535, 536}, {400, 1460, 65535, 400}, {1460, 300, 65535, 300},
        {1460, 1460, 600, 300},   {1460, 1460, 100, 88},
    };
    for (const auto &c : mss_cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            return;
        tcp_sk(sk)->advmss = (u16)c.advmss;
        tcp_sk(sk)->mss_cache = c.mss_cache;
        tcp_sk(sk)->rcv_wnd = c.rcv_wnd;
        tcp_initialize_rcv_mss(sk);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ack.rcv_mss, c.want);
        drop_sock(sk);
    }

    // Buffers the user fixed stay; the clamp leaves room for the
    // application and one segment.
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK | SOCK_SNDBUF_LOCK;
    sk->sk_rcvbuf = 87380;
    sk->sk_sndbuf = 16384;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    tcp_init_buffer_space(sk);
    KT_EXPECT_EQ(t, sk->sk_rcvbuf, 87380);
    KT_EXPECT_EQ(t, sk->sk_sndbuf, 16384);
    KT_EXPECT_EQ(t, tp->window_clamp, 43690u - 1460u);
    KT_EXPECT_EQ(t, tp->rcv_ssthresh, 43690u - 1460u);
    // Send buffer: ten segments of the next power of two above 1460 + 496,
    // plus 192, twice.
    sk->sk_userlocks = 0;
    tcp_sndbuf_expand(sk);
    KT_EXPECT_EQ(t, sk->sk_sndbuf, 2 * 10 * (2048 + 192));
    drop_sock(sk);
}

// ---- the state machine

struct state_case {
    const char *name;
    int state;
    u8 flags;
    s32 seq_delta; // relative to rcv_nxt
    u32 len;
    s32 ack_delta; // relative to snd_una
    bool orphan;
    bool rcv_shut;
    int want_ret;
    int want_err;
    unsigned long aborts; // TCPAbortOnData
    u32 want_rcv_nxt_off;
};

void state_machine(ktest *t)
{
    const state_case cases[] = {
        {"CLOSE drops everything", TCP_CLOSE, TCPHDR_ACK, 0, 10, 0, false, false, 0, 0, 0, 0},
        {"LISTEN answers an ACK with a reset", TCP_LISTEN, TCPHDR_ACK, 0, 0, 0, false, false, 1, 0, 0, 0},
        {"LISTEN drops SYN with FIN", TCP_LISTEN, TCPHDR_SYN | TCPHDR_FIN, 0, 0, 0, false, false, 0, 0, 0, 0},
        {"LISTEN drops a RST", TCP_LISTEN, TCPHDR_RST, 0, 0, 0, false, false, 0, 0, 0, 0},
        {"SYN-SENT: ACK of the ISN asks for a reset", TCP_SYN_SENT, TCPHDR_ACK | TCPHDR_SYN, 0, 0, 0, false, false,
         1, 0, 0, 0},
        {"SYN-SENT: ACK beyond snd_nxt asks for a reset", TCP_SYN_SENT, TCPHDR_ACK | TCPHDR_SYN, 0, 0, 2, false,
         false, 1, 0, 0, 0},
        {"SYN-SENT: RST without ACK is ignored", TCP_SYN_SENT, TCPHDR_RST, 0, 0, 0, false, false, 0, 0, 0, 0},
        {"SYN-SENT: acceptable RST refuses", TCP_SYN_SENT, TCPHDR_RST | TCPHDR_ACK, 0, 0, 1, false, false, 0,
         ECONNREFUSED, 0, 0},
        {"SYN-SENT: ACK without SYN is dropped", TCP_SYN_SENT, TCPHDR_ACK, 0, 0, 1, false, false, 0, 0, 0, 0},
        {"SYN-RECV: ACK of unsent data asks for a reset", TCP_SYN_RECV, TCPHDR_ACK, 0, 0, 5, false, false, 1, 0,
         0, 0},
        {"ESTABLISHED: neither ACK nor RST is dropped", TCP_ESTABLISHED, 0, 0, 10, 0, false, false, 0, 0, 0, 0},
        {"ESTABLISHED: data is queued", TCP_ESTABLISHED, TCPHDR_ACK, 0, 10, 0, false, false, 0, 0, 0, 10},
        {"CLOSE-WAIT: data after the peer's FIN is ignored", TCP_CLOSE_WAIT, TCPHDR_ACK, 0, 10, 0, false, true,
         0, 0, 0, 0},
        {"FIN-WAIT2: new data after shutdown resets", TCP_FIN_WAIT2, TCPHDR_ACK, 0, 10, 0, false, true, 1,
         ECONNRESET, 1, 0},
        {"FIN-WAIT1 orphan: FIN acked with data pending aborts", TCP_FIN_WAIT1, TCPHDR_ACK, 0, 10, 1, true, false,
         1, 0, 1, 0},
        {"FIN-WAIT1 orphan: FIN acked, nothing more: off to TIME-WAIT", TCP_FIN_WAIT1, TCPHDR_ACK, 0, 0, 1, true,
         false, 0, 0, 0, 0},
        {"FIN-WAIT1: FIN acked, data still taken", TCP_FIN_WAIT1, TCPHDR_ACK, 0, 10, 1, false, false, 0, 0, 0, 10},
        {"FIN-WAIT1: FIN not yet acked, data taken", TCP_FIN_WAIT1, TCPHDR_ACK, 0, 10, 0, false, false, 0, 0, 0,
         10},
        {"CLOSING: retransmitted old data is not taken", TCP_CLOSING, TCPHDR_ACK, -10, 10, 1, false, true, 0, 0, 0,
         0},
    };
    int saved = sysctl_tcp_challenge_ack_limit;
    sysctl_tcp_challenge_ack_limit = 1 << 30;
    for (const auto &c : cases) {
        struct sock *sk = conn_sock();
        if (!sk)
            break;
        ktest_note(t, c.name);
        struct tcp_sock *tp = tcp_sk(sk);
        sk->sk_state = (u8)c.state;
        // Our SYN or FIN, one sequence number, is outstanding.
        tp->snd_nxt = tp->write_seq = SND_UNA + 1;
        if (c.orphan)
            sock_set_flag(sk, SOCK_DEAD);
        if (c.rcv_shut)
            sk->sk_shutdown |= RCV_SHUTDOWN;
        error_reports = 0;
        unsigned long ab0 = net_mib(TOVIX_MIB_TCPABORTONDATA);
        struct sk_buff *skb =
            make_seg({RCV_ISN + (u32)c.seq_delta, c.len, c.flags, SND_UNA + (u32)c.ack_delta, 1000, 0, nullptr});
        if (!skb)
            break;
        int ret = tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len);
        if (ret == 1)
            kfree_skb(skb);
        KT_EXPECT_EQ(t, ret, c.want_ret);
        KT_EXPECT_EQ(t, sk->sk_err, c.want_err);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPABORTONDATA) - ab0, c.aborts);
        KT_EXPECT_EQ(t, tp->rcv_nxt, RCV_ISN + c.want_rcv_nxt_off);
        KT_EXPECT_EQ(t, rcvq_bytes(sk), c.want_rcv_nxt_off);
        sock_reset_flag(sk, SOCK_DEAD);
        drop_sock(sk);
    }
    sysctl_tcp_challenge_ack_limit = saved;
}

void syn_ack_completes_active_open(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    sk->sk_state = TCP_SYN_SENT;
    tp->snd_nxt = tp->write_seq = SND_UNA + 1;
    tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 0;
    tp->rx_opt.sack_ok = 0;
    tp->retrans_stamp = tcp_time_stamp();
    struct sk_buff *skb = make_seg({7000, 0, TCPHDR_SYN | TCPHDR_ACK, SND_UNA + 1, 3000, 0, nullptr});
    if (!skb)
        return;
    KT_EXPECT_EQ(t, tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len), 0);
    KT_EXPECT_EQ(t, tp->snd_una, SND_UNA + 1);
    KT_EXPECT_EQ(t, tp->rcv_nxt, 7001u);
    KT_EXPECT_EQ(t, tp->rcv_wup, 7001u);
    KT_EXPECT_EQ(t, tp->copied_seq, 7001u);
    // A SYN's window is taken as it stands, never scaled.
    KT_EXPECT_EQ(t, tp->snd_wnd, 3000u);
    // No options from the peer: no timestamps, no window scaling.
    KT_EXPECT_EQ(t, tp->tcp_header_len, 20);
    KT_EXPECT_EQ(t, (int)tp->rx_opt.snd_wscale, 0);
    KT_EXPECT(t, tp->window_clamp <= 65535u);
    KT_EXPECT_EQ(t, sk->sk_err, 0);
    drop_sock(sk);
}

// ---- memory pressure

// Many small received segments, each in a big buffer: what pruning
// leaves must be the same bytes in far less memory.
void pruning_collapses_bloated_buffers(ktest *t)
{
    struct sock *sk = conn_sock();
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    constexpr int N = 40;
    constexpr u32 LEN = 10;
    for (int i = 0; i < N; i++) {
        char data[LEN];
        for (u32 j = 0; j < LEN; j++)
            data[j] = (char)('A' + (i * LEN + j) % 26);
        struct sk_buff *skb = make_seg({tp->rcv_nxt, LEN, TCPHDR_ACK, SND_UNA, 1000, 0, data});
        if (!skb)
            break;
        __skb_pull(skb, 20);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
        tp->rcv_nxt += LEN;
    }
    // And two out-of-order runs beyond a hole.
    for (int i = 0; i < 6; i++) {
        u32 off = (i < 3 ? 1000 : 2000) + (u32)(i % 3) * LEN;
        struct sk_buff *skb = make_seg({tp->rcv_nxt + off, LEN, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
        if (!skb)
            break;
        __skb_pull(skb, 20);
        __skb_queue_tail(&tp->out_of_order_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    int used0 = atomic_read(&sk->sk_rmem_alloc);
    sk->sk_rcvbuf = used0 / 2;
    sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
    unsigned long pr0 = net_mib(TOVIX_MIB_PRUNECALLED), col0 = net_mib(TOVIX_MIB_TCPRCVCOLLAPSED);
    struct sk_buff *incoming = make_seg({tp->rcv_nxt, LEN, TCPHDR_ACK, SND_UNA, 1000, 0, nullptr});
    if (!incoming) {
        drop_sock(sk);
        return;
    }
    KT_EXPECT_EQ(t, tcp_try_rmem_schedule(sk, incoming, incoming->truesize), 0);
    kfree_skb(incoming);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_PRUNECALLED) - pr0, 1ul);
    KT_EXPECT(t, net_mib(TOVIX_MIB_TCPRCVCOLLAPSED) - col0 >= (unsigned long)N);
    KT_EXPECT(t, atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf);
    KT_EXPECT(t, skb_queue_len(&sk->sk_receive_queue) < (u32)N / 4);
    // Every byte, in order, as sent.
    u32 off = 0;
    bool same = true, contiguous = true;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_receive_queue, skb)
    {
        if (TCP_SKB_CB(skb)->seq != RCV_ISN + off || TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq != skb->len)
            contiguous = false;
        for (u32 i = 0; i < skb->len; i++) {
            char c;
            if (skb_copy_bits(skb, (int)i, &c, 1) || c != (char)('A' + (off + i) % 26))
                same = false;
        }
        off += skb->len;
    }
    KT_EXPECT(t, contiguous);
    KT_EXPECT(t, same);
    KT_EXPECT_EQ(t, off, (u32)(N * LEN));
    // The out-of-order runs survive as two, still sorted and disjoint.
    KT_EXPECT(t, ofo_sorted_disjoint(tp));
    u32 ofo_bytes = 0;
    skb_queue_walk(&tp->out_of_order_queue, skb) ofo_bytes += skb->len;
    KT_EXPECT(t, ofo_bytes == 6 * LEN || skb_queue_empty(&tp->out_of_order_queue));
    drop_sock(sk);
}

} // namespace

KTEST_SUITE(tcp_tcpin, KTEST_CASE(sack_blocks_and_queues), KTEST_CASE(dsack_counters),
            KTEST_CASE(out_of_window_and_empty), KTEST_CASE(fin_ends_receiving), KTEST_CASE(urgent_pointer),
            KTEST_CASE(ack_classification), KTEST_CASE(rtt_from_acked_segments), KTEST_CASE(counters_after_cleaning),
            KTEST_CASE(window_updates), KTEST_CASE(zero_window_probe_timer), KTEST_CASE(loss_probe_episode_end),
            KTEST_CASE(challenge_acks_are_limited), KTEST_CASE(rst_and_syn_validation),
            KTEST_CASE(reset_errors_by_state), KTEST_CASE(header_prediction), KTEST_CASE(timestamps_on_the_fast_path),
            KTEST_CASE(window_from_space),
            KTEST_CASE(data_arrival_and_ato), KTEST_CASE(receive_autotuning), KTEST_CASE(initial_sizes),
            KTEST_CASE(state_machine), KTEST_CASE(syn_ack_completes_active_open),
            KTEST_CASE(pruning_collapses_bloated_buffers));
