// TCP's sending side driven directly on a socket whose transmissions are
// captured: the option block and header of each segment, the advertised
// window, MSS bookkeeping, the write-queue walk (congestion and receive
// windows, Nagle and cork, FIN, loss-probe mode, repair, small queues),
// splitting, trimming, collapsing, retransmission and tail loss probes.
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/inet_ecn.h>
#include <tovix/inet_sock.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

#include "tcp_ktest_util.h"

namespace {

// One transmitted segment as it left TCP.
struct sent_seg {
    u32 seq;
    u32 ack;
    u16 window;
    u16 urg_ptr;
    u8 flags; // header byte 13
    u8 doff;
    u8 opts[40];
    unsigned int len; // payload bytes
    unsigned int pcount;
    u8 first;         // first payload byte
    u8 last;          // last payload byte
};

constexpr int MAX_SENT = 64;
struct capture {
    raw_spinlock_t lock;
    int count;
    int total; // also those beyond the table
    u32 bytes;
    sent_seg segs[MAX_SENT];
    bool hold;                   // keep the packets: they stay "below TCP"
    struct sk_buff_head held;
};
capture cap;

int capture_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    struct tcphdr *th = tcp_hdr(skb);
    unsigned int hl = th->doff * 4u;
    unsigned long flags;
    raw_spin_lock_irqsave(&cap.lock, flags);
    if (cap.count < MAX_SENT) {
        sent_seg &s = cap.segs[cap.count++];
        s.seq = ntohl(th->seq);
        s.ack = ntohl(th->ack_seq);
        s.window = ntohs(th->window);
        s.urg_ptr = ntohs(th->urg_ptr);
        s.flags = ((u8 *)th)[13];
        s.doff = (u8)th->doff;
        memset(s.opts, 0, sizeof(s.opts));
        memcpy(s.opts, th + 1, hl - 20 <= 40 ? hl - 20 : 40);
        s.len = skb->len - hl;
        s.pcount = (unsigned int)tcp_skb_pcount(skb);
        s.first = s.last = 0;
        if (s.len) {
            skb_copy_bits(skb, (int)hl, &s.first, 1);
            skb_copy_bits(skb, (int)(hl + s.len - 1), &s.last, 1);
        }
    }
    cap.total++;
    cap.bytes += skb->len - hl;
    bool hold = cap.hold;
    if (hold)
        __skb_queue_tail(&cap.held, skb);
    raw_spin_unlock_irqrestore(&cap.lock, flags);
    if (!hold)
        kfree_skb(skb);
    return 0;
}

void capture_send_check(struct sock *, struct sk_buff *) {}

struct inet_connection_sock_af_ops capture_af_ops;

int captured()
{
    return __atomic_load_n(&cap.total, __ATOMIC_ACQUIRE);
}

void capture_reset()
{
    unsigned long flags;
    raw_spin_lock_irqsave(&cap.lock, flags);
    cap.count = cap.total = 0;
    cap.bytes = 0;
    cap.hold = false;
    raw_spin_unlock_irqrestore(&cap.lock, flags);
}

void release_held()
{
    struct sk_buff_head list;
    __skb_queue_head_init(&list);
    unsigned long flags;
    raw_spin_lock_irqsave(&cap.lock, flags);
    cap.hold = false;
    while (struct sk_buff *skb = __skb_dequeue(&cap.held))
        __skb_queue_tail(&list, skb);
    raw_spin_unlock_irqrestore(&cap.lock, flags);
    while (struct sk_buff *skb = __skb_dequeue(&list))
        kfree_skb(skb);
}

struct proto tcpout_prot;

constexpr u32 ISS = 0x10000000;
constexpr u32 MSS = 1000;

// An established connection with our transmissions captured; the
// retransmit timer kept far away so that it never fires mid-test.  A
// failed allocation fails the test and gives nullptr.
struct sock *make_sock(ktest *t)
{
    if (tcpfx::init_proto(tcpout_prot, "TCPOUT")) {
        tcpout_prot.max_header = 128;
        raw_spin_lock_init(&cap.lock);
        __skb_queue_head_init(&cap.held);
        tcp_tasklet_init();
        capture_af_ops.queue_xmit = capture_xmit;
        capture_af_ops.send_check = capture_send_check;
        capture_af_ops.net_header_len = 20;
    }
    capture_reset();
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcpout_prot);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return nullptr;
    tcp_init_sock(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    skb_queue_head_init(&sk->sk_write_queue);
    sk->sk_send_head = nullptr;
    icsk->icsk_af_ops = &capture_af_ops;
    icsk->icsk_rto = TCP_RTO_MAX;
    sk->sk_state = TCP_ESTABLISHED;
    inet_sk(sk)->inet_sport = htons(5001);
    inet_sk(sk)->inet_dport = htons(40000);
    tp->snd_una = tp->snd_nxt = tp->write_seq = tp->snd_sml = tp->snd_up = ISS;
    tp->rcv_nxt = tp->rcv_wup = 0x50000000;
    tp->snd_wnd = 1 << 20;
    tp->max_window = 1 << 20;
    tp->mss_cache = MSS;
    tp->tcp_header_len = 20;
    tp->rx_opt.mss_clamp = 1460;
    tp->advmss = 1460;
    tp->window_clamp = 65535;
    tp->rcv_ssthresh = 65535;
    tp->rcv_wnd = 20000;
    tp->xmit_size_goal_segs = 64;
    tp->nonagle = NAGLE_OFF;
    tp->lsndtime = tcp_time_stamp();
    icsk->icsk_ack.rcv_mss = 536;
    icsk->icsk_pmtu_cookie = 1500;
    sk->sk_sndbuf = 1 << 20;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    return sk;
}

// Appends a segment of `len` bytes (byte i of the stream is (seq + i) & 0xff)
// to the write queue as the socket's send path leaves it.
struct sk_buff *queue_data(struct sock *sk, unsigned int len, u8 extra_flags = 0, unsigned int room = 0)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int size = room > len ? room : len;
    struct sk_buff *skb = alloc_skb_fclone(size + 128, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 128);
    u8 *p = skb_put(skb, len);
    for (unsigned int i = 0; i < len; ++i)
        p[i] = (u8)(tp->write_seq + i);
    skb->ip_summed = CHECKSUM_PARTIAL;
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = tp->write_seq;
    cb->end_seq = tp->write_seq + len + ((extra_flags & TCPHDR_FIN) ? 1 : 0);
    cb->tcp_flags = (u8)(TCPHDR_ACK | extra_flags);
    cb->sacked = 0;
    skb_shinfo(skb)->gso_segs = 0;
    tp->write_seq = cb->end_seq;
    sk->sk_wmem_queued += (int)skb->truesize;
    skb_queue_tail(&sk->sk_write_queue, skb);
    if (!sk->sk_send_head)
        sk->sk_send_head = skb;
    return skb;
}

void drop_sock(struct sock *sk)
{
    release_held();
    while (struct sk_buff *skb = skb_dequeue(&sk->sk_write_queue)) {
        sk->sk_wmem_queued -= (int)skb->truesize;
        kfree_skb(skb);
    }
    sk->sk_send_head = nullptr;
    tcpfx::free_sock(sk);
}

using tcpfx::net_mib;

// Sum of the pcounts of the segments sent and not acknowledged.
u32 flight_pcount(struct sock *sk)
{
    u32 n = 0;
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        if (skb == sk->sk_send_head)
            break;
        n += (u32)tcp_skb_pcount(skb);
    }
    return n;
}

// Waits for a condition that the small-queue tasklet brings about.
template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 2000; ++i) {
        if (cond())
            return true;
        schedule_timeout_uninterruptible(1);
    }
    return cond();
}

// ---------------------------------------------------------------- options

// The option block on the wire for the segment kinds: SYN options fold
// SACK-permitted into the timestamp word; SACK blocks are limited by the
// 40 bytes left after timestamps.
void option_blocks(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.rcv_wscale = 7;
    tp->rx_opt.ts_recent = 0x01020304;
    tp->tsoffset = 0x100;

    // SYN: MSS | SACK-permitted + timestamps | window scale.
    struct sk_buff *syn = alloc_skb_fclone(256, GFP_KERNEL_CTX);
    KT_EXPECT(t, syn != nullptr);
    if (syn) {
        skb_reserve(syn, 128);
        TCP_SKB_CB(syn)->seq = ISS;
        TCP_SKB_CB(syn)->end_seq = ISS + 1;
        TCP_SKB_CB(syn)->tcp_flags = TCPHDR_SYN;
        TCP_SKB_CB(syn)->when = 0x1000;
        skb_shinfo(syn)->gso_segs = 1;
        KT_EXPECT_EQ(t, tcp_transmit_skb(sk, syn, 0, GFP_KERNEL_CTX), 0);
        KT_EXPECT_EQ(t, captured(), 1);
        const sent_seg &s = cap.segs[0];
        static const u8 want[20] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0x11, 0x00, 1, 2, 3, 4, 1, 3, 3, 7};
        KT_EXPECT_EQ(t, s.doff, 10);
        KT_EXPECT_EQ(t, memcmp(s.opts, want, 20), 0);
        KT_EXPECT_EQ(t, s.flags, TCPHDR_SYN);
        KT_EXPECT_EQ(t, s.window, 20000); // unscaled on a SYN
    }

    // Established segments: timestamps and SACK blocks by the table.
    struct {
        bool ts;
        int sacks;
        int dsack;
        int want_blocks;
        unsigned int want_size;
    } cases[] = {
        {true, 0, 0, 0, 12},  {true, 1, 0, 1, 24},  {true, 4, 0, 3, 40}, {false, 4, 0, 4, 36},
        {false, 4, 1, 4, 36}, {true, 2, 1, 3, 40}, {false, 0, 1, 1, 12},
    };
    for (auto &c : cases) {
        tp->rx_opt.tstamp_ok = c.ts;
        tp->rx_opt.num_sacks = (u8)c.sacks;
        tp->rx_opt.dsack = (u16)c.dsack;
        struct tcp_out_options opts = {};
        struct tcp_md5sig_key *md5;
        unsigned int size = tcp_established_options(sk, nullptr, &opts, &md5);
        KT_EXPECT_EQ(t, size, c.want_size);
        KT_EXPECT_EQ(t, opts.num_sack_blocks, c.want_blocks);
        KT_EXPECT(t, md5 == nullptr);
    }

    // The blocks written: the D-SACK first, then the others; the D-SACK
    // flag is consumed by writing.
    tp->duplicate_sack[0] = {100, 200};
    tp->selective_acks[0] = {300, 400};
    tp->rx_opt.tstamp_ok = 0;
    tp->rx_opt.num_sacks = 1;
    tp->rx_opt.dsack = 1;
    struct tcp_out_options opts = {};
    struct tcp_md5sig_key *md5;
    KT_EXPECT_EQ(t, tcp_established_options(sk, nullptr, &opts, &md5), 20u);
    u8 buf[40] = {};
    tcp_options_write((__be32 *)buf, tp, &opts);
    static const u8 sack_want[20] = {1, 1, 5, 18, 0, 0, 0, 100, 0, 0, 0, 200, 0, 0, 1, 44, 0, 0, 1, 144};
    KT_EXPECT_EQ(t, memcmp(buf, sack_want, 20), 0);
    KT_EXPECT_EQ(t, tp->rx_opt.dsack, 0);

    // Fast Open cookies: 8 bytes fill 12 exactly, 6 bytes get two NOPs.
    struct {
        int len;
        u8 want[12];
    } fo[] = {
        {8, {254, 12, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 7, 8}},
        {6, {254, 10, 0xF9, 0x89, 1, 2, 3, 4, 5, 6, 1, 1}},
    };
    for (auto &c : fo) {
        struct tcp_fastopen_cookie cookie = {};
        cookie.len = (s8)c.len;
        for (int i = 0; i < c.len; ++i)
            cookie.val[i] = (u8)(i + 1);
        struct tcp_out_options o = {};
        o.options = OPT_FASTOPEN_COOKIE;
        o.fastopen_cookie = &cookie;
        u8 b[16];
        memset(b, 0xEE, sizeof(b));
        tcp_options_write((__be32 *)b, tp, &o);
        KT_EXPECT_EQ(t, memcmp(b, c.want, 12), 0);
        KT_EXPECT_EQ(t, b[12], 0xEE);
    }
    drop_sock(sk);
}

// The advertised window: never below what is still offered, rounded up to
// the scale unit, and the header carries it scaled.
void advertised_window(ktest *t)
{
    struct {
        int rcvbuf;
        int wscale;
        u32 clamp;
        u32 ssthresh;
        u32 offered; // rcv_wnd with rcv_wup = rcv_nxt
        u32 want_wnd;
        u16 want_field;
    } cases[] = {
        // Plenty of room, no scale: the whole mss-rounded free space up to the threshold.
        {87380, 0, 65535, 30000, 0, 29480, 29480},
        // Scale 7: free space rounded up to 128, the field is >> 7.
        {87380, 7, 1 << 20, 30000, 0, 30080, 235},
        // Less free space than still offered: the offer stands, rounded up.
        {4096, 7, 1 << 20, 65535, 40000, 40064, 313},
        {4096, 0, 65535, 65535, 40000, 40000, 40000},
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        sk->sk_rcvbuf = c.rcvbuf;
        tp->rx_opt.rcv_wscale = (u8)c.wscale;
        tp->window_clamp = c.clamp;
        tp->rcv_ssthresh = c.ssthresh;
        tp->rcv_wnd = c.offered;
        inet_csk(sk)->icsk_ack.rcv_mss = 536;
        struct sk_buff *skb = queue_data(sk, 10);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
            KT_EXPECT_EQ(t, captured(), 1);
            KT_EXPECT_EQ(t, tp->rcv_wnd, c.want_wnd);
            KT_EXPECT_EQ(t, cap.segs[0].window, c.want_field);
            KT_EXPECT_EQ(t, tp->rcv_wup, tp->rcv_nxt);
            KT_EXPECT_EQ(t, cap.segs[0].ack, tp->rcv_nxt);
        }
        drop_sock(sk);
    }
}

// The urgent pointer: an offset while it fits, 0xFFFF only while the
// segment's seq + 65535 is beyond snd_nxt.
void urgent_pointer(ktest *t)
{
    struct {
        u32 up_ahead;     // snd_up - seq
        u32 nxt_ahead;    // snd_nxt - seq
        bool urg;
        u16 ptr;
    } cases[] = {
        {10, 0, true, 10},
        {70000, 0, true, 0xFFFF},
        {70000, 65535, false, 0},
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        struct sk_buff *skb = queue_data(sk, 10);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            tp->snd_una = ISS - 1; // urgent mode: snd_up differs from snd_una
            tp->snd_up = ISS + c.up_ahead;
            tp->snd_nxt = ISS + c.nxt_ahead;
            TCP_SKB_CB(skb)->when = tcp_time_stamp();
            skb_shinfo(skb)->gso_segs = 1;
            KT_EXPECT_EQ(t, tcp_transmit_skb(sk, skb, 1, GFP_KERNEL_CTX), 0);
            KT_EXPECT_EQ(t, captured(), 1);
            KT_EXPECT_EQ(t, (cap.segs[0].flags & TCPHDR_URG) != 0, c.urg);
            KT_EXPECT_EQ(t, cap.segs[0].urg_ptr, c.ptr);
            tp->snd_una = tp->snd_nxt = ISS;
        }
        drop_sock(sk);
    }
}

// ECN on a negotiated connection: new data is ECN-capable and carries a
// pending CWR once; retransmissions and pure ACKs are not ECN-capable; an
// echo of congestion rides on every segment.
void ecn_marks(ktest *t)
{
    struct {
        const char *name;
        u8 ecn_flags;
        unsigned int len;
        bool retransmission;
        u8 want_tos_ecn;
        u8 want_flags; // CWR and ECE bits of the header
        u8 want_ecn_after;
    } cases[] = {
        {"new-data", ECN_NEGOTIATED, 10, false, INET_ECN_ECT_0, 0, ECN_NEGOTIATED},
        {"cwr-once", ECN_NEGOTIATED | ECN_SEND_CWR, 10, false, INET_ECN_ECT_0, TCPHDR_CWR, ECN_NEGOTIATED},
        {"retransmission", ECN_NEGOTIATED | ECN_SEND_CWR, 10, true, 0, 0, ECN_NEGOTIATED | ECN_SEND_CWR},
        {"pure-ack-echo", ECN_NEGOTIATED | ECN_ECHO_CE, 0, false, 0, TCPHDR_ECE, ECN_NEGOTIATED | ECN_ECHO_CE},
        {"not-negotiated", ECN_SEND_CWR | ECN_ECHO_CE, 10, false, 3, 0, ECN_SEND_CWR | ECN_ECHO_CE},
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        tp->ecn_flags = c.ecn_flags;
        inet_sk(sk)->tos = 3; // both ECN bits: whatever is set must be chosen anew
        struct sk_buff *skb = queue_data(sk, c.len);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            if (c.retransmission)
                tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
            TCP_SKB_CB(skb)->when = tcp_time_stamp();
            skb_shinfo(skb)->gso_segs = 1;
            KT_EXPECT_EQ(t, tcp_transmit_skb(sk, skb, 1, GFP_KERNEL_CTX), 0);
            KT_EXPECT_EQ(t, captured(), 1);
            if ((inet_sk(sk)->tos & INET_ECN_MASK) != c.want_tos_ecn ||
                (cap.segs[0].flags & (TCPHDR_CWR | TCPHDR_ECE)) != c.want_flags || tp->ecn_flags != c.want_ecn_after)
                ktest_fail(t, __FILE__, __LINE__, "%s: tos %u flags %#x ecn %#x", c.name, inet_sk(sk)->tos,
                           cap.segs[0].flags, tp->ecn_flags);
            tp->snd_nxt = ISS;
        }
        drop_sock(sk);
    }
}

// ---------------------------------------------------------------- windows and MSS

void initial_window(ktest *t)
{
    struct {
        int space;
        u32 mss;
        u32 clamp;
        int wscale_ok;
        u32 init;
        u32 want_wnd;
        u32 want_clamp;
        u8 want_scale;
    } cases[] = {
        {65535, 1460, 1 << 20, 1, 0, 29200, 1 << 20, 5},
        {65535, 1460, 1 << 20, 0, 0, 29200, 65535, 0},
        {65535, 9000, 1 << 20, 0, 0, 27000, 65535, 0},
        {65535, 1000, 10000, 1, 0, 10000, 10000, 0},
        {65535, 1460, 1 << 20, 1, 4, 5840, 1 << 20, 5},
        // The scale follows the largest receive buffer (6 MiB here; at boot
        // it is sized from memory); the clamp comes down to what that scale
        // can express.
        {65535, 1460, 0x7fffffff, 1, 0, 29200, 65535u << 7, 7},
        {-5, 1460, 65535, 0, 0, 0, 65535, 0},
        {100, 1460, 65535, 0, 0, 100, 65535, 0},
    };
    const int saved_rmax = sysctl_tcp_rmem[2];
    sysctl_tcp_rmem[2] = 6 * 1024 * 1024;
    for (auto &c : cases) {
        u32 wnd = 0, clamp = c.clamp;
        u8 scale = 99;
        tcp_select_initial_window(c.space, c.mss, &wnd, &clamp, c.wscale_ok, &scale, c.init);
        KT_EXPECT_EQ(t, wnd, c.want_wnd);
        KT_EXPECT_EQ(t, clamp, c.want_clamp);
        KT_EXPECT_EQ(t, scale, c.want_scale);
    }
    sysctl_tcp_rmem[2] = saved_rmax;
    // No clamp given: the largest scaled window.
    u32 wnd = 0, clamp = 0;
    u8 scale = 0;
    tcp_select_initial_window(65535, 1460, &wnd, &clamp, 0, &scale, 0);
    KT_EXPECT_EQ(t, clamp, 65535u);

    struct {
        u32 mss;
        u32 segs;
    } rwnd[] = {{536, 20}, {1460, 20}, {1461, 19}, {9000, 3}, {20000, 2}, {65000, 2}};
    for (auto &c : rwnd)
        KT_EXPECT_EQ(t, tcp_default_init_rwnd(c.mss), c.segs);
}

// MSS from the path MTU and back; the 48-byte floor holds for the payload
// after the option bytes, so a peer announcing MSS 48 with timestamps and
// SACK still gets 48-byte segments.
void mss_bookkeeping(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct {
        int pmtu;
        u16 clamp;
        u16 hdr;
        u16 ext;
        int want;
    } cases[] = {
        {1500, 1460, 20, 0, 1460}, {1500, 1460, 32, 0, 1448}, {1500, 1400, 32, 0, 1388},
        {1500, 1460, 20, 8, 1452}, {576, 1460, 20, 0, 536},   {68, 1460, 20, 0, 48},
        {1500, 48, 32, 0, 48},     {1500, 48, 20, 0, 48},     {1500, 60, 32, 0, 48},
    };
    for (auto &c : cases) {
        tp->rx_opt.mss_clamp = c.clamp;
        tp->tcp_header_len = c.hdr;
        inet_csk(sk)->icsk_ext_hdr_len = c.ext;
        KT_EXPECT_EQ(t, tcp_mtu_to_mss(sk, c.pmtu), c.want);
    }
    inet_csk(sk)->icsk_ext_hdr_len = 0;
    tp->tcp_header_len = 20;
    KT_EXPECT_EQ(t, tcp_mss_to_mtu(sk, 1460), 1500);
    tp->tcp_header_len = 32;
    KT_EXPECT_EQ(t, tcp_mss_to_mtu(sk, 1448), 1500);

    // Half the largest window the peer offered bounds the MSS.
    struct {
        u32 max_window;
        unsigned int want;
    } sync[] = {{1 << 20, 1448}, {1000, 500}, {100, 100}, {20, 48}, {0, 1448}};
    tp->rx_opt.mss_clamp = 1460;
    for (auto &c : sync) {
        tp->max_window = c.max_window;
        KT_EXPECT_EQ(t, tcp_sync_mss(sk, 1500), c.want);
        KT_EXPECT_EQ(t, tp->mss_cache, c.want);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pmtu_cookie, 1500u);
    }

    // SACK blocks beyond what tcp_header_len counted shrink the current MSS;
    // never below the floor.
    tp->rx_opt.tstamp_ok = 1;
    struct {
        u32 cache;
        int sacks;
        unsigned int want;
    } cur[] = {{1448, 0, 1448}, {1448, 1, 1436}, {1448, 3, 1420}, {60, 3, 48}, {48, 3, 48}};
    for (auto &c : cur) {
        tp->mss_cache = c.cache;
        tp->rx_opt.num_sacks = (u8)c.sacks;
        KT_EXPECT_EQ(t, tcp_current_mss(sk), c.want);
    }
    tp->rx_opt.num_sacks = 0;
    drop_sock(sk);
}

// ---------------------------------------------------------------- the write-queue walk

struct xmit_case {
    const char *name;
    u32 cwnd;
    u32 in_flight; // packets_out already outstanding
    u32 snd_wnd;
    u8 nonagle;
    int push_one;
    bool small_outstanding;
    unsigned int lens[4];
    u8 last_flags;
    int want_sent;
    bool want_ret;
};

void write_queue_walk(ktest *t)
{
    const xmit_case cases[] = {
        {"cwnd", 3, 0, 1 << 20, NAGLE_OFF, 0, false, {MSS, MSS, MSS, MSS}, 0, 3, false},
        {"cwnd-partly-used", 3, 2, 1 << 20, NAGLE_OFF, 0, false, {MSS, MSS, MSS, 0}, 0, 1, false},
        {"rwnd", 10, 0, 2 * MSS, NAGLE_OFF, 0, false, {MSS, MSS, MSS, 0}, 0, 2, false},
        {"rwnd-zero", 10, 0, 0, NAGLE_OFF, 0, false, {MSS, 0, 0, 0}, 0, 0, true},
        {"nagle-waits", 10, 1, 1 << 20, 0, 0, true, {MSS, 10, 0, 0}, 0, 1, false},
        {"nagle-nothing-small", 10, 1, 1 << 20, 0, 0, false, {MSS, 10, 0, 0}, 0, 2, false},
        {"nagle-off", 10, 1, 1 << 20, NAGLE_OFF, 0, true, {MSS, 10, 0, 0}, 0, 2, false},
        {"cork-idle", 10, 0, 1 << 20, NAGLE_CORK, 0, false, {10, 0, 0, 0}, 0, 0, true},
        {"cork-full-goes", 10, 0, 1 << 20, NAGLE_CORK, 0, false, {MSS, 10, 0, 0}, 0, 1, false},
        {"fin-when-full", 2, 2, 1 << 20, 0, 0, false, {0, 0, 0, 0}, TCPHDR_FIN, 1, false},
        {"probe-mode-full", 2, 2, 1 << 20, NAGLE_OFF, 2, false, {MSS, MSS, 0, 0}, 0, 1, false},
        {"probe-mode-nothing", 2, 2, 0, NAGLE_OFF, 2, false, {MSS, 0, 0, 0}, 0, 0, true},
        {"push-one", 10, 0, 1 << 20, NAGLE_OFF, 1, false, {MSS, MSS, 0, 0}, 0, 1, false},
    };
    for (const auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        tp->snd_cwnd = c.cwnd;
        tp->snd_wnd = c.snd_wnd;
        // Earlier segments already in flight, acknowledged by nobody yet.
        tp->packets_out = c.in_flight;
        tp->snd_una = tp->snd_up = ISS - c.in_flight * MSS;
        tp->snd_sml = c.small_outstanding ? ISS - 1 : tp->snd_una;
        tp->snd_wnd = c.snd_wnd + c.in_flight * MSS;
        int n = 0;
        for (unsigned int len : c.lens)
            if (len)
                n++;
        for (int i = 0; i < n; ++i)
            queue_data(sk, c.lens[i], i == n - 1 ? c.last_flags : 0);
        if (c.last_flags && !n)
            queue_data(sk, 0, c.last_flags);
        u32 before_out = tp->packets_out;

        bool ret = tcp_write_xmit(sk, MSS, c.nonagle, c.push_one, GFP_KERNEL_CTX);
        if (captured() != c.want_sent || ret != c.want_ret)
            ktest_fail(t, __FILE__, __LINE__, "%s: sent %d returned %d", c.name, captured(), ret);
        KT_EXPECT_EQ(t, tp->packets_out - before_out, (u32)c.want_sent);
        KT_EXPECT_EQ(t, flight_pcount(sk), (u32)c.want_sent);
        u32 seq = ISS;
        for (int i = 0; i < c.want_sent && i < cap.count; ++i) {
            KT_EXPECT_EQ(t, cap.segs[i].seq, seq);
            KT_EXPECT_EQ(t, (u8)(cap.segs[i].first), (u8)seq);
            seq += cap.segs[i].len + ((cap.segs[i].flags & TCPHDR_FIN) ? 1 : 0);
        }
        KT_EXPECT_EQ(t, tp->snd_nxt, seq);
        drop_sock(sk);
    }
}

// TSO: one large segment is cut at the split point and sent with the
// pcount of the part sent; the rest stays unsent.
void tso_split_to_window(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_cwnd = 3;
    queue_data(sk, 5 * MSS);
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 1, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, cap.segs[0].len, 3 * MSS);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    KT_EXPECT_EQ(t, tp->snd_nxt, ISS + 3 * MSS);
    struct sk_buff *rest = sk->sk_send_head;
    KT_EXPECT(t, rest != nullptr);
    if (rest) {
        KT_EXPECT_EQ(t, TCP_SKB_CB(rest)->seq, ISS + 3 * MSS);
        KT_EXPECT_EQ(t, rest->len, 2 * MSS);
    }
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 2u);
    drop_sock(sk);
}

// A TSO tail that the congestion window would send only in part waits for
// more room, but not for more than about two ticks.
void tso_deferral_is_bounded(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->snd_cwnd = 10;
    tp->packets_out = 8; // room for two segments: less than a third of the window
    tp->snd_una = tp->snd_up = tp->snd_sml = ISS - 8 * MSS;
    queue_data(sk, 5 * MSS);
    bool ret = tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 0);
    KT_EXPECT(t, !ret); // data in flight: no zero-window probe needed
    KT_EXPECT(t, tp->tso_deferred != 0);
    u32 start = tcp_time_stamp();
    wait_for([&] { return (s32)(tcp_time_stamp() - start) > 2; });
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, cap.segs[0].len, 2 * MSS);
    KT_EXPECT_EQ(t, cap.segs[0].pcount, 2u);
    KT_EXPECT_EQ(t, tp->tso_deferred, 0u);
    KT_EXPECT_EQ(t, tp->packets_out, 10u);
    drop_sock(sk);
}

// With MTU probing on, a double-size segment built from the head of the
// unsent data goes first; the data after it is unchanged.
void mtu_probe_goes_first(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    tp->rx_opt.mss_clamp = 8960;
    icsk->icsk_mtup.enabled = 1;
    icsk->icsk_mtup.search_high = 9000;
    icsk->icsk_mtup.search_low = 1024;
    tp->snd_cwnd = 11;
    for (int i = 0; i < 8; ++i)
        queue_data(sk, MSS);
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 7);
    KT_EXPECT_EQ(t, cap.segs[0].len, 2 * MSS);
    KT_EXPECT_EQ(t, cap.segs[0].seq, ISS);
    KT_EXPECT_EQ(t, cap.segs[0].last, (u8)(ISS + 2 * MSS - 1));
    for (int i = 1; i < cap.count; ++i) {
        KT_EXPECT_EQ(t, cap.segs[i].seq, ISS + (u32)(i + 1) * MSS);
        KT_EXPECT_EQ(t, cap.segs[i].first, (u8)(ISS + (u32)(i + 1) * MSS));
    }
    KT_EXPECT_EQ(t, icsk->icsk_mtup.probe_size, 2 * (int)MSS + 40);
    KT_EXPECT_EQ(t, tp->mtu_probe.probe_seq_start, ISS);
    KT_EXPECT_EQ(t, tp->mtu_probe.probe_seq_end, ISS + 2 * MSS);
    KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
    KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 7u);
    KT_EXPECT_EQ(t, tp->packets_out, 7u);
    KT_EXPECT_EQ(t, flight_pcount(sk), 7u);
    KT_EXPECT_EQ(t, tp->snd_nxt, ISS + 8 * MSS);
    drop_sock(sk);
}

// The window is remembered as used or not: a flight that filled it in
// slow start marks it limited; a small one leaves it application-limited.
void cwnd_validation(ktest *t)
{
    struct {
        u32 cwnd, ssthresh, packets_out;
        bool limited_arg;
        u32 want_used;
    } cases[] = {
        {10, TCP_INFINITE_SSTHRESH, 6, false, 0}, // slow start, more than half used
        {10, TCP_INFINITE_SSTHRESH, 4, false, 4}, // slow start, less than half
        {10, 5, 3, true, 0},                      // avoidance, the walk hit the window
        {10, 5, 3, false, 3},                     // avoidance, application-limited
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        tp->snd_cwnd = c.cwnd;
        tp->snd_ssthresh = c.ssthresh;
        tp->packets_out = c.packets_out;
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = tcp_time_stamp();
        tcp_cwnd_validate(sk, c.limited_arg);
        KT_EXPECT_EQ(t, tp->max_packets_out, c.packets_out);
        KT_EXPECT_EQ(t, tp->snd_cwnd_used, c.want_used);
        KT_EXPECT_EQ(t, tp->snd_cwnd, c.cwnd);
        tp->packets_out = 0;
        drop_sock(sk);
    }
}

// Repair mode moves snd_nxt without a segment on the wire.
void repair_queue_advances(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->repair = 1;
    tp->repair_queue = TCP_SEND_QUEUE;
    queue_data(sk, MSS);
    queue_data(sk, 10);
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 0);
    KT_EXPECT_EQ(t, tp->snd_nxt, ISS + MSS + 10);
    KT_EXPECT_EQ(t, tp->packets_out, 2u);
    KT_EXPECT(t, sk->sk_send_head == nullptr);
    drop_sock(sk);
}

// With more bytes below TCP than the small-queue limit nothing is sent;
// freeing them runs the tasklet, which resumes sending.
void small_queue_throttle(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    int saved = sysctl_tcp_limit_output_bytes;
    // Room for the socket's own reference and the byte a throttled
    // completion keeps, not for a packet.
    sysctl_tcp_limit_output_bytes = 2;
    tp->snd_cwnd = 100;
    for (int i = 0; i < 4; ++i)
        queue_data(sk, MSS);
    cap.hold = true;
    lock_sock(sk);
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    release_sock(sk);
    // The first goes (nothing below TCP yet); the next finds it there.
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT(t, test_bit(TSQ_THROTTLED, reinterpret_cast<volatile bitmap_word *>(&tp->tsq_flags)));
    release_held();
    // Each completion lets the tasklet send one more.
    bool all = wait_for([&] {
        release_held();
        return captured() == 4;
    });
    KT_EXPECT(t, all);
    KT_EXPECT_EQ(t, tp->snd_nxt, ISS + 4 * MSS);
    bool quiet = wait_for([&] {
        return !test_bit(TSQ_QUEUED, reinterpret_cast<volatile bitmap_word *>(&tp->tsq_flags));
    });
    KT_EXPECT(t, quiet);
    sysctl_tcp_limit_output_bytes = saved;
    drop_sock(sk);
}

// Work deferred while a process owned the socket runs at release.
void release_runs_deferred_send(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_data(sk, MSS);
    tp->tsq_flags |= 1UL << TCP_TSQ_DEFERRED;
    spin_lock_bh(&sk->sk_lock.slock);
    sk->sk_lock.owned = 1;
    tcp_release_cb(sk);
    KT_EXPECT_EQ(t, sk->sk_lock.owned, 0);
    spin_unlock_bh(&sk->sk_lock.slock);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, tp->tsq_flags & (1UL << TCP_TSQ_DEFERRED), 0ul);
    // Nothing deferred: ownership stays with the caller.
    spin_lock_bh(&sk->sk_lock.slock);
    sk->sk_lock.owned = 1;
    tcp_release_cb(sk);
    KT_EXPECT_EQ(t, sk->sk_lock.owned, 1);
    sk->sk_lock.owned = 0;
    spin_unlock_bh(&sk->sk_lock.slock);
    drop_sock(sk);
}

// ---------------------------------------------------------------- queue surgery

// Splitting keeps the bytes, the sequence numbers and the flags right and
// refuses what it must.
void fragment_segments(ktest *t)
{
    struct {
        unsigned int len;
        u32 at;
        bool nonlinear; // data in the checksum-offload path
        int want;
    } cases[] = {
        {3000, 1000, false, 0}, {3000, 2999, false, 0}, {3000, 0, false, 0},
        {3000, 1000, true, 0},  {3000, 3001, false, -EINVAL},
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct sk_buff *skb = queue_data(sk, c.len, TCPHDR_PSH | TCPHDR_FIN);
        KT_EXPECT(t, skb != nullptr);
        if (!skb) {
            drop_sock(sk);
            return;
        }
        if (!c.nonlinear) {
            skb->ip_summed = CHECKSUM_NONE;
            skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        }
        __wsum whole = csum_partial(skb->data, (int)skb->len, 0);
        int err = tcp_fragment(sk, skb, c.at, MSS, GFP_KERNEL_CTX);
        KT_EXPECT_EQ(t, err, c.want);
        if (!err) {
            struct sk_buff *nb = skb->next;
            KT_EXPECT_EQ(t, skb->len, c.at);
            KT_EXPECT_EQ(t, nb->len, c.len - c.at);
            KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, ISS + c.at);
            KT_EXPECT_EQ(t, TCP_SKB_CB(nb)->seq, ISS + c.at);
            KT_EXPECT_EQ(t, TCP_SKB_CB(nb)->end_seq, ISS + c.len + 1);
            KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->tcp_flags, TCPHDR_ACK);
            KT_EXPECT_EQ(t, TCP_SKB_CB(nb)->tcp_flags, TCPHDR_ACK | TCPHDR_PSH | TCPHDR_FIN);
            u8 b = 0;
            if (nb->len) {
                skb_copy_bits(nb, 0, &b, 1);
                KT_EXPECT_EQ(t, b, (u8)(ISS + c.at));
            }
            if (!c.nonlinear && c.at) {
                // The two checksums still make up the whole one.
                __wsum sum = csum_block_add(skb->csum, nb->csum, (int)c.at);
                KT_EXPECT_EQ(t, csum_fold(sum), csum_fold(whole));
                KT_EXPECT_EQ(t, csum_fold(nb->csum), csum_fold(csum_partial(nb->data, (int)nb->len, 0)));
            }
            KT_EXPECT(t, sk->sk_send_head == skb);
        }
        drop_sock(sk);
    }
}

// A write queue that outgrew twice the send buffer plus 64 KiB is not cut
// further, and the refusal is counted; one within it is cut.  Twice a huge
// send buffer does not wrap.
void fragment_refuses_bloated_queue(ktest *t)
{
    struct row {
        int sndbuf, queued;
        bool refused;
    };
    const row rows[] = {
        {16384, -1, false},         {16384, 98304, false},         {16384, 98305, true},
        {4480, 74497, true},        {0x40000000, 0x7fffffff, false}, {0x7fffffff, 0x7fffffff, false},
    };
    for (const row &r : rows) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct sk_buff *skb = queue_data(sk, 3000);
        int saved = sk->sk_wmem_queued;
        sk->sk_sndbuf = r.sndbuf;
        if (r.queued >= 0)
            sk->sk_wmem_queued = r.queued;
        unsigned long before = net_mib(TOVIX_MIB_TCPWQUEUETOOBIG);
        int err = tcp_fragment(sk, skb, 1000, MSS, GFP_KERNEL_CTX);
        sk->sk_wmem_queued += saved - (r.queued >= 0 ? r.queued : saved);
        KT_EXPECT_EQ(t, err, r.refused ? -ENOMEM : 0);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPWQUEUETOOBIG) - before, r.refused ? 1ul : 0ul);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), r.refused ? 1u : 2u);
        KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->end_seq, ISS + (r.refused ? 3000 : 1000));
        drop_sock(sk);
    }
}

// A peer announcing MSS 48 with timestamps and SACK blocks pending, over
// a 1 MiB queue: segments carry 48 bytes of payload, every pcount matches
// its length, the scoreboard agrees with the queue, and retransmissions
// that cut the queue into tiny pieces stop before it bloats.
void tiny_mss_peer(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.mss_clamp = 48;
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->tcp_header_len = 32;
    tp->rx_opt.num_sacks = 3;
    tp->snd_cwnd = 100000;
    sk->sk_sndbuf = 1 << 20;
    for (int i = 0; i < 32; ++i)
        queue_data(sk, 32 * 1024);
    KT_EXPECT_EQ(t, tcp_sync_mss(sk, 1500), 48u);
    unsigned int mss = tcp_current_mss(sk);
    KT_EXPECT_EQ(t, mss, 48u);
    tcp_write_xmit(sk, mss, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, cap.bytes, 1u << 20);
    KT_EXPECT_EQ(t, tp->snd_nxt - ISS, cap.bytes);
    KT_EXPECT_EQ(t, flight_pcount(sk), tp->packets_out);
    u32 sum = 0;
    for (int i = 0; i < cap.count; ++i) {
        KT_EXPECT_EQ(t, cap.segs[i].pcount, (cap.segs[i].len + 47) / 48);
        sum += cap.segs[i].pcount;
    }
    KT_EXPECT_EQ(t, sum, tp->packets_out);

    // Everything lost: retransmit from the head, one 48-byte piece at a time.
    capture_reset();
    int err = 0, n = 0;
    while (n < 400) {
        struct sk_buff *skb;
        struct sk_buff *pick = nullptr;
        skb_queue_walk(&sk->sk_write_queue, skb)
        {
            if (!(TCP_SKB_CB(skb)->sacked & CB_RETRANS_MARK)) {
                pick = skb;
                break;
            }
        }
        if (!pick)
            break;
        err = tcp_retransmit_skb(sk, pick);
        if (err)
            break;
        n++;
    }
    KT_EXPECT_EQ(t, err, -ENOMEM);
    KT_EXPECT(t, n > 0);
    KT_EXPECT_EQ(t, tp->retrans_out, (u32)n);
    for (int i = 0; i < cap.count; ++i)
        KT_EXPECT_EQ(t, cap.segs[i].len, 48u);
    KT_EXPECT_EQ(t, flight_pcount(sk), tp->packets_out);
    KT_EXPECT(t, sk->sk_wmem_queued <= 2 * sk->sk_sndbuf + 65536 + 40 * 1024);
    KT_EXPECT(t, tp->sacked_out + tp->lost_out <= tp->packets_out);
    drop_sock(sk);
}

// Trimming acknowledged bytes from the head of linear and paged data.
void trim_head(ktest *t)
{
    struct {
        unsigned int len;
        u32 cut;
    } cases[] = {{3000, 1}, {3000, 1500}, {3000, 2999}};
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct sk_buff *skb = queue_data(sk, c.len);
        int q = sk->sk_wmem_queued;
        KT_EXPECT_EQ(t, tcp_trim_head(sk, skb, c.cut), 0);
        KT_EXPECT_EQ(t, skb->len, c.len - c.cut);
        KT_EXPECT_EQ(t, TCP_SKB_CB(skb)->seq, ISS + c.cut);
        KT_EXPECT_EQ(t, sk->sk_wmem_queued, q - (int)c.cut);
        u8 b = 0;
        skb_copy_bits(skb, 0, &b, 1);
        KT_EXPECT_EQ(t, b, (u8)(ISS + c.cut));
        KT_EXPECT(t, sock_flag(sk, SOCK_QUEUE_SHRUNK));
        drop_sock(sk);
    }
}

// Marks the queued segments as sent (as the walk leaves them).
void mark_sent(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    skb_queue_walk(&sk->sk_write_queue, skb)
    {
        tcp_init_tso_segs(sk, skb, MSS);
        tp->packets_out += (u32)tcp_skb_pcount(skb);
        tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    }
    sk->sk_send_head = nullptr;
}

// Retransmission: a partly acknowledged segment goes from snd_una; one
// beyond a shrunk window waits unless it starts at snd_una.
void retransmit_cases(ktest *t)
{
    struct {
        const char *name;
        u32 acked;   // snd_una - ISS
        u32 snd_wnd; // after the ack
        int which;   // segment index to retransmit
        int want;
        u32 want_seq;
        unsigned int want_len;
    } cases[] = {
        {"whole", 0, 1 << 20, 0, 0, ISS, MSS},
        {"partly-acked", 500, 1 << 20, 0, 0, ISS + 500, MSS - 500},
        {"beyond-window", 0, MSS, 1, -EAGAIN, 0, 0},
        {"at-una-zero-window", MSS, 0, 1, 0, ISS + MSS, MSS},
    };
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        struct sk_buff *segs[2] = {queue_data(sk, MSS), queue_data(sk, MSS)};
        mark_sent(sk);
        tp->snd_una = ISS + c.acked;
        tp->snd_wnd = c.snd_wnd;
        tp->retrans_stamp = 0;
        unsigned long before_segs = snmp_fold_field(init_net.mib.tcp_statistics, TCP_MIB_RETRANSSEGS);
        int err = tcp_retransmit_skb(sk, segs[c.which]);
        if (err != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.name, err);
        if (!err) {
            KT_EXPECT_EQ(t, captured(), 1);
            KT_EXPECT_EQ(t, cap.segs[0].seq, c.want_seq);
            KT_EXPECT_EQ(t, cap.segs[0].len, c.want_len);
            KT_EXPECT_EQ(t, cap.segs[0].first, (u8)c.want_seq);
            KT_EXPECT_EQ(t, tp->retrans_out, 1u);
            KT_EXPECT(t, (TCP_SKB_CB(segs[c.which])->sacked & CB_RETRANS_MARK) == CB_RETRANS_MARK);
            KT_EXPECT(t, tp->retrans_stamp != 0);
            KT_EXPECT_EQ(t, snmp_fold_field(init_net.mib.tcp_statistics, TCP_MIB_RETRANSSEGS) - before_segs, 1ul);
        } else {
            KT_EXPECT_EQ(t, captured(), 0);
            KT_EXPECT_EQ(t, tp->retrans_out, 0u);
        }
        KT_EXPECT_EQ(t, tp->undo_retrans, 1);
        drop_sock(sk);
    }
}

// A previous copy still below TCP blocks a new one; it is not counted as a
// retransmission failure.
void retransmit_while_copy_queued(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct sk_buff *skb = queue_data(sk, MSS);
    cap.hold = true;
    tcp_write_xmit(sk, MSS, NAGLE_OFF, 0, GFP_KERNEL_CTX);
    KT_EXPECT_EQ(t, captured(), 1);
    unsigned long fails = net_mib(TOVIX_MIB_TCPRETRANSFAIL);
    unsigned long busy = net_mib(TOVIX_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
    KT_EXPECT_EQ(t, tcp_retransmit_skb(sk, skb), -EBUSY);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPRETRANSFAIL), fails);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSPURIOUS_RTX_HOSTQUEUES) - busy, 1ul);
    release_held();
    KT_EXPECT_EQ(t, tcp_retransmit_skb(sk, skb), 0);
    KT_EXPECT_EQ(t, captured(), 2);
    drop_sock(sk);
}

// Small unacknowledged segments merge into one retransmission carrying
// the last one's flags; a SACKed one stops the merge.
void collapse_on_retransmit(ktest *t)
{
    struct {
        bool sack_middle;
        unsigned int want_len;
        u8 want_fin;
        unsigned int want_queue;
    } cases[] = {{false, 300, TCPHDR_FIN, 1}, {true, 100, 0, 3}};
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        struct sk_buff *first = queue_data(sk, 100, 0, 1460);
        struct sk_buff *mid = queue_data(sk, 100, 0, 1460);
        queue_data(sk, 100, TCPHDR_FIN | TCPHDR_PSH, 1460);
        mark_sent(sk);
        for (struct sk_buff *s = first; s; s = skb_queue_is_last(&sk->sk_write_queue, s) ? nullptr : s->next)
            s->ip_summed = CHECKSUM_NONE;
        if (c.sack_middle) {
            TCP_SKB_CB(mid)->sacked = CB_SACKED;
            tp->sacked_out = 1;
            tp->rx_opt.sack_ok = TCP_SACK_SEEN;
        }
        u32 out = tp->packets_out;
        KT_EXPECT_EQ(t, tcp_retransmit_skb(sk, first), 0);
        KT_EXPECT_EQ(t, captured(), 1);
        KT_EXPECT_EQ(t, cap.segs[0].len, c.want_len);
        KT_EXPECT_EQ(t, cap.segs[0].flags & TCPHDR_FIN, c.want_fin);
        KT_EXPECT_EQ(t, cap.segs[0].last, (u8)(ISS + c.want_len - 1));
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), c.want_queue);
        KT_EXPECT_EQ(t, tp->packets_out, out - (3 - c.want_queue));
        KT_EXPECT_EQ(t, flight_pcount(sk), tp->packets_out);
        drop_sock(sk);
    }
}

// The lost segments go out in order, as far as the window allows.
void retransmit_lost_queue(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *s[5];
    for (auto &x : s)
        x = queue_data(sk, MSS);
    mark_sent(sk);
    sysctl_tcp_retrans_collapse = 0;
    TCP_SKB_CB(s[0])->sacked = CB_LOST;
    TCP_SKB_CB(s[2])->sacked = CB_LOST;
    TCP_SKB_CB(s[3])->sacked = CB_LOST;
    TCP_SKB_CB(s[4])->sacked = CB_SACKED;
    tp->lost_out = 3;
    tp->sacked_out = 1;
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    tp->retransmit_high = TCP_SKB_CB(s[4])->seq;
    tp->snd_cwnd = 4; // in flight: 5 - 4 = 1; room for three
    unsigned long fast = net_mib(TOVIX_MIB_TCPFASTRETRANS);
    tcp_xmit_retransmit_queue(sk);
    sysctl_tcp_retrans_collapse = 1;
    KT_EXPECT_EQ(t, captured(), 3);
    KT_EXPECT_EQ(t, cap.segs[0].seq, ISS);
    KT_EXPECT_EQ(t, cap.segs[1].seq, ISS + 2 * MSS);
    KT_EXPECT_EQ(t, cap.segs[2].seq, ISS + 3 * MSS);
    KT_EXPECT_EQ(t, tp->retrans_out, 3u);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPFASTRETRANS) - fast, 3ul);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pending, ICSK_TIME_RETRANS);
    // Everything lost is out: another call sends nothing new.
    tcp_xmit_retransmit_queue(sk);
    KT_EXPECT_EQ(t, captured(), 3);
    drop_sock(sk);
}

// ---------------------------------------------------------------- loss probes

void loss_probe_scheduling(ktest *t)
{
    struct {
        const char *name;
        int early_retrans;
        bool sack;
        u8 ca_state;
        bool unsent_room; // unsent data and an open window
        bool want;
    } cases[] = {
        {"armed", 3, true, TCP_CA_Open, false, true},   {"setting-low", 2, true, TCP_CA_Open, false, false},
        {"no-sack", 3, false, TCP_CA_Open, false, false}, {"recovery", 3, true, TCP_CA_Recovery, false, false},
        {"new-data-instead", 3, true, TCP_CA_Open, true, false},
    };
    int saved = sysctl_tcp_early_retrans;
    for (auto &c : cases) {
        struct sock *sk = make_sock(t);
        if (!sk)
            return;
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        sysctl_tcp_early_retrans = c.early_retrans;
        tp->rx_opt.sack_ok = c.sack ? TCP_SACK_SEEN : 0;
        icsk->icsk_ca_state = c.ca_state;
        tp->srtt_us = 100000 << 3; // 100 ms
        queue_data(sk, MSS);
        queue_data(sk, MSS);
        mark_sent(sk);
        if (c.unsent_room)
            queue_data(sk, MSS);
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RTO_MAX, TCP_RTO_MAX);
        bool armed = tcp_schedule_loss_probe(sk);
        if (armed != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.name, armed);
        if (armed) {
            KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_LOSS_PROBE);
            // Two RTTs: 50 ticks of 250 per second, give or take a tick.
            long left = (long)(icsk->icsk_timeout - jiffies);
            KT_EXPECT(t, left <= 50 && left >= 0);
        }
        drop_sock(sk);
    }
    sysctl_tcp_early_retrans = saved;
}

// A probe on a three-segment TSO tail retransmits only its last MSS, once
// per episode, and re-arms the retransmit timer.
void loss_probe_on_tso_tail(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_data(sk, 3 * MSS);
    mark_sent(sk);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    unsigned long probes = net_mib(TOVIX_MIB_TCPLOSSPROBES);
    tcp_send_loss_probe(sk);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, cap.segs[0].seq, ISS + 2 * MSS);
    KT_EXPECT_EQ(t, cap.segs[0].len, MSS);
    KT_EXPECT_EQ(t, tp->tlp_high_seq, ISS + 3 * MSS);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    KT_EXPECT_EQ(t, flight_pcount(sk), 3u);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPLOSSPROBES) - probes, 1ul);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_pending, ICSK_TIME_RETRANS);
    tcp_send_loss_probe(sk);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPLOSSPROBES) - probes, 1ul);
    drop_sock(sk);
}

// With unsent data the probe is one new segment, even with a full window.
void loss_probe_sends_new_data(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    queue_data(sk, MSS);
    mark_sent(sk);
    queue_data(sk, MSS);
    queue_data(sk, MSS);
    tp->snd_cwnd = 1;
    tcp_send_loss_probe(sk);
    KT_EXPECT_EQ(t, captured(), 1);
    KT_EXPECT_EQ(t, cap.segs[0].seq, ISS + MSS);
    KT_EXPECT_EQ(t, tp->packets_out, 2u);
    drop_sock(sk);
}

// The scoreboard follows a segment whose pcount changes.
void adjust_pcount_counters(ktest *t)
{
    struct sock *sk = make_sock(t);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = queue_data(sk, 4 * MSS);
    mark_sent(sk);
    tp->rx_opt.sack_ok = TCP_SACK_SEEN;
    TCP_SKB_CB(skb)->sacked = CB_LOST | CB_RETRANSMITTED;
    tp->lost_out = 4;
    tp->retrans_out = 4;
    tcp_adjust_pcount(sk, skb, 1);
    KT_EXPECT_EQ(t, tp->packets_out, 3u);
    KT_EXPECT_EQ(t, tp->lost_out, 3u);
    KT_EXPECT_EQ(t, tp->retrans_out, 3u);
    KT_EXPECT_EQ(t, tp->sacked_out, 0u);
    // Without SACK, duplicate ACKs stand for sacked_out: it shrinks too,
    // never below zero.
    tp->rx_opt.sack_ok = 0;
    TCP_SKB_CB(skb)->sacked = 0;
    tp->lost_out = tp->retrans_out = 0;
    tp->sacked_out = 1;
    tcp_adjust_pcount(sk, skb, 2);
    KT_EXPECT_EQ(t, tp->packets_out, 1u);
    KT_EXPECT_EQ(t, tp->sacked_out, 0u);
    drop_sock(sk);
}

} // namespace

KTEST_SUITE(tcp_tcpout, KTEST_CASE(option_blocks), KTEST_CASE(advertised_window), KTEST_CASE(urgent_pointer), KTEST_CASE(ecn_marks),
            KTEST_CASE(initial_window), KTEST_CASE(mss_bookkeeping), KTEST_CASE(write_queue_walk),
            KTEST_CASE(tso_split_to_window), KTEST_CASE(tso_deferral_is_bounded), KTEST_CASE(mtu_probe_goes_first),
            KTEST_CASE(cwnd_validation), KTEST_CASE(repair_queue_advances), KTEST_CASE(small_queue_throttle),
            KTEST_CASE(release_runs_deferred_send), KTEST_CASE(fragment_segments),
            KTEST_CASE(fragment_refuses_bloated_queue), KTEST_CASE(tiny_mss_peer), KTEST_CASE(trim_head),
            KTEST_CASE(retransmit_cases), KTEST_CASE(retransmit_while_copy_queued),
            KTEST_CASE(collapse_on_retransmit), KTEST_CASE(retransmit_lost_queue),
            KTEST_CASE(loss_probe_scheduling), KTEST_CASE(loss_probe_on_tso_tail),
            KTEST_CASE(loss_probe_sends_new_data), KTEST_CASE(adjust_pcount_counters));
