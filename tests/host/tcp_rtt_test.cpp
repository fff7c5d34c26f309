// The RTT estimator and the RTO on sample tables worked out by hand
// (gains 1/8 and 1/4, the weak response to falling RTTs, the per-round
// decay of the variance), the RTO's bounds over random sample runs, the
// choice of sample (Karn, SACK, timestamp echo), the pacing rate, and the
// send-window update with the header-prediction word it rebuilds.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "host_support.h"

#include "kernel_widths.h"

#include "../../net/ipv4/tcp_rtt.cpp"

namespace {

struct fake_tcp {
    struct tcp_sock tp;
    fake_tcp()
    {
        memset(&tp, 0, sizeof(tp));
        tp.snd_una = 1000;
        tp.snd_nxt = 2000;
        tp.inet_conn.icsk_rto = TCP_TIMEOUT_INIT;
    }
    struct sock *sk() { return (struct sock *)&tp; }
};

struct rtt_step {
    long m;          // the sample, µs
    bool round_end;  // an ACK beyond rtt_seq: the round is over
    u32 srtt, mdev, mdev_max, rttvar;
    u32 rto_us;      // srtt/8 + rttvar
};

TEST(TcpRtt, EstimatorSampleTable)
{
    const std::vector<rtt_step> steps = {
        // first sample: srtt 8m, mdev 2m, rttvar at least the 200 ms floor
        {100000, false, 800000, 200000, 200000, 200000, 300000},
        // a rise by 40 ms: error 40 ms, srtt gains 1/8 of it; the
        // deviation moves 1/4 of the way to the error
        {140000, false, 840000, 190000, 200000, 200000, 305000},
        // a fall by 85 ms counts an eighth as much against the deviation
        {20000, false, 755000, 194687, 200000, 200000, 294375},
        // a sample on the average; the round ends with nothing to decay
        {94375, true, 755000, 146016, 200000, 200000, 294375},
        // a jump: the deviation passes the round's maximum and the RTO's
        {500000, false, 1160625, 515137, 515137, 515137, 660215},
        {145078, true, 1160625, 386353, 200000, 515137, 660215},
        // the next round's maximum is lower: rttvar decays by a quarter
        // of the difference
        {145078, true, 1160625, 289765, 200000, 458794, 603872},
    };
    fake_tcp t;
    for (size_t i = 0; i < steps.size(); i++) {
        const rtt_step &s = steps[i];
        if (s.round_end)
            t.tp.snd_una = t.tp.rtt_seq + 1;
        t.tp.snd_nxt = t.tp.snd_una + 1000;
        tcp_rtt_estimator(t.sk(), s.m);
        tcp_set_rto(t.sk());
        EXPECT_EQ(t.tp.srtt_us, s.srtt) << "step " << i;
        EXPECT_EQ(t.tp.mdev_us, s.mdev) << "step " << i;
        EXPECT_EQ(t.tp.mdev_max_us, s.mdev_max) << "step " << i;
        EXPECT_EQ(t.tp.rttvar_us, s.rttvar) << "step " << i;
        EXPECT_EQ(t.tp.inet_conn.icsk_rto, (u32)usecs_to_jiffies(s.rto_us)) << "step " << i;
    }
    // 100 ms first: 300 ms is 75 ticks.
    fake_tcp f;
    tcp_rtt_estimator(f.sk(), 100000);
    tcp_set_rto(f.sk());
    EXPECT_EQ(f.tp.inet_conn.icsk_rto, 75u);
}

TEST(TcpRtt, Bounds)
{
    struct row {
        long m;
        u32 srtt;
        u32 rto;
    };
    const std::vector<row> rows = {
        {0, 1, 50},                // srtt never 0; RTO the 200 ms floor
        {1, 8, 51},                // 200.001 ms rounds up
        {200000000, 1600000000u, TCP_RTO_MAX}, // 200 s: capped at 120 s
    };
    for (const auto &r : rows) {
        fake_tcp t;
        tcp_rtt_estimator(t.sk(), r.m);
        tcp_set_rto(t.sk());
        EXPECT_EQ(t.tp.srtt_us, r.srtt) << r.m;
        EXPECT_EQ(t.tp.inet_conn.icsk_rto, r.rto) << r.m;
    }

    // Random runs: the RTO stays within [srtt/8 + 200 ms, 120 s], and a
    // steady RTT brings it back to that RTT plus the floor.
    std::mt19937 rng(7);
    for (int run = 0; run < 200; run++) {
        fake_tcp t;
        for (int i = 0; i < 300; i++) {
            long m = (long)(rng() % 3000000);
            if (rng() % 4 == 0)
                t.tp.snd_una = t.tp.rtt_seq + 1;
            t.tp.snd_nxt = t.tp.snd_una + 1000;
            tcp_rtt_estimator(t.sk(), m);
            tcp_set_rto(t.sk());
            u32 rto = t.tp.inet_conn.icsk_rto;
            ASSERT_LE(rto, TCP_RTO_MAX);
            ASSERT_GE(rto, (u32)usecs_to_jiffies((t.tp.srtt_us >> 3) + 200000)) << run << "/" << i;
            ASSERT_GE(t.tp.rttvar_us, 200000u);
        }
        for (int i = 0; i < 2000; i++) {
            t.tp.snd_una = t.tp.rtt_seq + 1;
            t.tp.snd_nxt = t.tp.snd_una + 1000;
            tcp_rtt_estimator(t.sk(), 50000);
        }
        tcp_set_rto(t.sk());
        EXPECT_EQ(t.tp.inet_conn.icsk_rto, (u32)usecs_to_jiffies(250000)) << run;
    }
}

TEST(TcpRtt, SampleChoice)
{
    struct row {
        const char *name;
        int flag;
        long seq_rtt, sack_rtt;
        bool saw_tstamp;
        u32 tsecr_age; // ticks; 0: no echo
        bool used;
        u32 srtt;      // of the first sample taken
    };
    const std::vector<row> rows = {
        {"sequence_sample", ACKF_DATA_ACKED, 100000, -1, false, 0, true, 800000},
        {"karn_falls_back_to_sack", ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED, 100000, 60000, false, 0, true, 480000},
        {"karn_without_sack_or_echo", ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED, 100000, -1, false, 0, false, 0},
        {"karn_with_echo", ACKF_DATA_ACKED | ACKF_RETRANS_DATA_ACKED, 100000, -1, true, 25, true, 800000},
        {"echo_on_syn_ack", ACKF_SYN_ACKED, -1, -1, true, 10, true, 320000},
        {"echo_needs_new_data", ACKF_DATA_SACKED, -1, -1, true, 25, false, 0},
        {"zero_echo_unusable", ACKF_DATA_ACKED, -1, -1, true, 0, false, 0},
        {"sack_only", 0, -1, 30000, false, 0, true, 240000},
    };
    jiffies = 100000;
    for (const auto &r : rows) {
        fake_tcp t;
        t.tp.inet_conn.icsk_backoff = 3;
        t.tp.rx_opt.saw_tstamp = r.saw_tstamp;
        t.tp.rx_opt.rcv_tsecr = r.tsecr_age ? (u32)jiffies - r.tsecr_age : 0;
        EXPECT_EQ(tcp_ack_update_rtt(t.sk(), r.flag, r.seq_rtt, r.sack_rtt), r.used) << r.name;
        EXPECT_EQ(t.tp.srtt_us, r.srtt) << r.name;
        EXPECT_EQ(t.tp.inet_conn.icsk_backoff, r.used ? 0 : 3) << r.name;
        if (!r.used) {
            EXPECT_EQ(t.tp.inet_conn.icsk_rto, TCP_TIMEOUT_INIT) << r.name;
        }
    }
}

TEST(TcpRtt, PacingRate)
{
    struct row {
        u32 mss, cwnd, packets_out, srtt_us, max_rate;
        u32 rate;
    };
    const std::vector<row> rows = {
        // 10 segments of 1000 bytes per 100 ms, doubled
        {1000, 10, 0, 800000, ~0u, 200000},
        {1000, 10, 40, 800000, ~0u, 800000},   // more in flight than cwnd
        {1000, 10, 0, 800000, 150000, 150000}, // the socket's limit
        {1448, 10, 0, 8, ~0u, ~0u},            // 1 µs RTT: beyond 32 bits, saturated
    };
    for (const auto &r : rows) {
        fake_tcp t;
        t.tp.mss_cache = r.mss;
        t.tp.snd_cwnd = r.cwnd;
        t.tp.packets_out = r.packets_out;
        t.tp.srtt_us = r.srtt_us;
        t.sk()->sk_max_pacing_rate = r.max_rate;
        tcp_update_pacing_rate(t.sk());
        EXPECT_EQ(t.sk()->sk_pacing_rate, r.rate) << r.mss << "/" << r.cwnd << "/" << r.srtt_us;
    }
}

int g_sync_mss_calls;
unsigned int count_sync_mss(struct sock *sk, u32)
{
    g_sync_mss_calls++;
    return tcp_sk(sk)->mss_cache;
}

// A plain ACK segment (32-byte header) with the given window and flags.
struct ack_segment {
    alignas(8) unsigned char buf[64] = {};
    struct sk_buff skb;
    ack_segment(u16 window, bool syn)
    {
        memset(&skb, 0, sizeof(skb));
        skb.head = skb.data = buf;
        auto *th = (struct tcphdr *)buf;
        th->doff = 8;
        th->ack = 1;
        th->syn = syn;
        th->window = cpu_to_be16(window);
    }
    u32 fourth_word() const
    {
        u32 w;
        memcpy(&w, buf + 12, 4);
        return w;
    }
};

TEST(TcpAckWindow, UpdateRule)
{
    struct row {
        const char *name;
        u32 ack, seq;
        u16 window;
        bool syn;
        int flag;
        u32 snd_wnd, snd_wl1, max_window;
        int syncs;
    };
    // From snd_una 1000, snd_wl1 5000, snd_wnd 8000 (2000 << 2), max 10000.
    const std::vector<row> rows = {
        {"duplicate", 1000, 5000, 2000, false, 0, 8000, 5000, 10000, 0},
        {"same_segment_more_window", 1000, 5000, 2500, false, ACKF_WIN_UPDATE, 10000, 5000, 10000, 0},
        {"same_segment_less_window", 1000, 5000, 1000, false, 0, 8000, 5000, 10000, 0},
        {"newer_segment_less_window", 1000, 5001, 1000, false, ACKF_WIN_UPDATE, 4000, 5001, 10000, 0},
        {"new_ack_from_older_segment", 1500, 4000, 1000, false, ACKF_WIN_UPDATE, 4000, 4000, 10000, 0},
        {"window_beyond_max", 1000, 6000, 3000, false, ACKF_WIN_UPDATE, 12000, 6000, 12000, 1},
        {"syn_window_unscaled", 1000, 6000, 3000, true, ACKF_WIN_UPDATE, 3000, 6000, 10000, 0},
        {"newer_segment_same_window", 1000, 6000, 2000, false, ACKF_WIN_UPDATE, 8000, 6000, 10000, 0},
    };
    for (const auto &r : rows) {
        fake_tcp t;
        __skb_queue_head_init(&t.tp.out_of_order_queue);
        t.tp.inet_conn.icsk_sync_mss = count_sync_mss;
        t.tp.snd_una = 1000;
        t.tp.snd_wl1 = 5000;
        t.tp.snd_wnd = 8000;
        t.tp.max_window = 10000;
        t.tp.rx_opt.snd_wscale = 2;
        t.tp.pred_flags = 0x12345678;
        g_sync_mss_calls = 0;
        ack_segment seg(r.window, r.syn);
        EXPECT_EQ(tcp_ack_update_window(t.sk(), &seg.skb, r.ack, r.seq), r.flag) << r.name;
        EXPECT_EQ(t.tp.snd_una, r.ack) << r.name;
        EXPECT_EQ(t.tp.snd_wnd, r.snd_wnd) << r.name;
        EXPECT_EQ(t.tp.snd_wl1, r.snd_wl1) << r.name;
        EXPECT_EQ(t.tp.max_window, r.max_window) << r.name;
        EXPECT_EQ(g_sync_mss_calls, r.syncs) << r.name;
        // An unchanged window leaves the prediction word alone.
        if (r.snd_wnd == 8000) {
            EXPECT_EQ(t.tp.pred_flags, 0x12345678u) << r.name;
        }
    }
}

// The rebuilt prediction word is exactly the fourth header word of the
// plain ACK that will be predicted, and stays off while the slow path is
// needed.
TEST(TcpAckWindow, PredictionWord)
{
    struct row {
        const char *name;
        bool urgent, hole, closed, full;
        bool predicted;
    };
    const std::vector<row> rows = {
        {"clear", false, false, false, false, true},
        {"urgent_data", true, false, false, false, false},
        {"out_of_order_hole", false, true, false, false, false},
        {"receive_window_closed", false, false, true, false, false},
        {"receive_buffer_full", false, false, false, true, false},
    };
    for (const auto &r : rows) {
        fake_tcp t;
        __skb_queue_head_init(&t.tp.out_of_order_queue);
        struct sk_buff hole;
        memset(&hole, 0, sizeof(hole));
        if (r.hole)
            __skb_queue_tail(&t.tp.out_of_order_queue, &hole);
        t.tp.inet_conn.icsk_sync_mss = count_sync_mss;
        t.tp.tcp_header_len = 32;
        t.tp.rcv_wnd = r.closed ? 0 : 65535;
        t.sk()->sk_rcvbuf = 100000;
        atomic_set(&t.sk()->sk_rmem_alloc, r.full ? 100000 : 5000);
        t.tp.urg_data = r.urgent ? URG_VALID : 0;
        t.tp.snd_una = 1000;
        t.tp.snd_wl1 = 5000;
        t.tp.snd_wnd = 8000;
        t.tp.max_window = 100000;
        t.tp.rx_opt.snd_wscale = 2;
        ack_segment seg(2500, false);
        EXPECT_EQ(tcp_ack_update_window(t.sk(), &seg.skb, 1000, 5001), ACKF_WIN_UPDATE) << r.name;
        EXPECT_EQ(t.tp.pred_flags, r.predicted ? seg.fourth_word() : 0u) << r.name;
    }
}

} // namespace
