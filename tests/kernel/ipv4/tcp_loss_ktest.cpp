// TCP's SACK scoreboard and loss recovery, driven directly on hand-built
// sockets: a write queue of segments already sent, ACKs carrying SACK
// options, and the state machine's answers (tags, counters, states,
// windows, the MIB).  Transmission is not exercised here; the socket's
// family operations swallow whatever recovery sends.
#include <tovix/gfp.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu_counter.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

namespace {

constexpr u32 ISS = 1000;
constexpr int HEADROOM = 160;

unsigned long net_mib(int field) { return snmp_fold_field(init_net.mib.net_statistics, field); }

int swallow_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
    kfree_skb(skb);
    return 0;
}
void no_check(struct sock *, struct sk_buff *) {}
int no_rebuild(struct sock *) { return 0; }

struct inet_connection_sock_af_ops test_af_ops;

// A timer that fires during a case only gives back the reference the
// arming took.
void timer_noop(unsigned long data) { sock_put((struct sock *)data); }

struct proto loss_prot;

enum sack_mode { RENO, SACK_ONLY, SACK_FACK };

struct sock *new_sock(sack_mode mode)
{
    if (!loss_prot.obj_size) {
        strlcpy(loss_prot.name, "TCPLOSS", sizeof(loss_prot.name));
        loss_prot.obj_size = sizeof(struct tcp_sock);
    }
    struct sock *sk = sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &loss_prot);
    if (!sk)
        return nullptr;
    // No socket layer above: the queue is set up here.
    skb_queue_head_init(&sk->sk_write_queue);
    tcp_init_sock(sk);
    inet_csk_init_xmit_timers(sk, timer_noop, timer_noop, timer_noop);
    test_af_ops.queue_xmit = swallow_xmit;
    test_af_ops.send_check = no_check;
    test_af_ops.rebuild_header = no_rebuild;
    test_af_ops.net_header_len = 20;
    inet_csk(sk)->icsk_af_ops = &test_af_ops;
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk->sk_route_caps = netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_HW_CSUM_BIT) |
                        ((u64)SKB_GSO_TCPV4 << NETIF_F_GSO_SHIFT);
    struct tcp_sock *tp = tcp_sk(sk);
    tp->rx_opt.sack_ok = mode == RENO ? 0 : mode == SACK_ONLY ? TCP_SACK_SEEN : (TCP_SACK_SEEN | TCP_FACK_ENABLED);
    tp->snd_una = tp->snd_nxt = tp->write_seq = ISS;
    tp->high_seq = ISS;
    tp->max_window = 65535;
    tp->snd_wnd = 65535;
    tp->snd_cwnd = 10;
    tp->mss_cache = 100;
    // No options: the current MSS is the cached one.
    tp->tcp_header_len = sizeof(struct tcphdr);
    return sk;
}

void drop_sock(struct sock *sk)
{
    inet_csk_clear_xmit_timers(sk);
    __skb_queue_purge(&sk->sk_write_queue);
    sk->sk_send_head = nullptr;
    sk->sk_wmem_queued = 0;
    tcp_cleanup_congestion_control(sk);
    percpu_counter_dec(&tcp_sockets_allocated);
    sk_free(sk);
}

void queue_sent(struct sock *sk, struct sk_buff *skb, u32 len, int pcount, int mss)
{
    struct tcp_sock *tp = tcp_sk(sk);
    TCP_SKB_CB(skb)->seq = tp->snd_nxt;
    TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + len;
    TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
    TCP_SKB_CB(skb)->sacked = 0;
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    skb_shinfo(skb)->gso_segs = (u16)pcount;
    skb_shinfo(skb)->gso_size = pcount > 1 ? (u16)mss : 0;
    skb_shinfo(skb)->gso_type = pcount > 1 ? SKB_GSO_TCPV4 : 0;
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    tp->snd_nxt += len;
    tp->write_seq = tp->snd_nxt;
    tp->packets_out += (u32)pcount;
    tp->high_seq = tp->snd_nxt;
}

// n sent segments of len bytes each, one wire segment apiece, data in
// the linear part.
bool send_linear(struct sock *sk, int n, u32 len)
{
    for (int i = 0; i < n; i++) {
        struct sk_buff *skb = alloc_skb(HEADROOM + len, GFP_KERNEL_CTX);
        if (!skb)
            return false;
        skb_reserve(skb, HEADROOM);
        skb_put(skb, len);
        queue_sent(sk, skb, len, 1, 0);
    }
    return true;
}

// One sent packet of pcount wire segments of mss bytes, its data a page
// piece (the only kind that moves between packets).
bool send_paged(struct sock *sk, struct page *page, int pcount, int mss)
{
    u32 len = (u32)(pcount * mss);
    struct sk_buff *skb = alloc_skb(HEADROOM, GFP_KERNEL_CTX);
    if (!skb)
        return false;
    skb_reserve(skb, HEADROOM);
    get_page(page);
    skb_fill_page_desc(skb, 0, page, 0, (int)len);
    skb->len += len;
    skb->data_len += len;
    skb->truesize += len;
    queue_sent(sk, skb, len, pcount, mss);
    return true;
}

struct sk_buff *nth_seg(struct sock *sk, int n)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    while (skb && n--)
        skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
    return skb;
}

// What the ACK path does for a cumulative ACK of the first n segments:
// they leave the queue and the counters.
void ack_head(struct sock *sk, int n)
{
    struct tcp_sock *tp = tcp_sk(sk);
    while (n-- > 0) {
        struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
        if (!skb)
            return;
        u32 pcount = (u32)tcp_skb_pcount(skb);
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        if (sacked & CB_RETRANSMITTED)
            tp->retrans_out -= pcount;
        if (sacked & CB_LOST)
            tp->lost_out -= pcount;
        if (sacked & CB_SACKED)
            tp->sacked_out -= pcount;
        tp->packets_out -= pcount;
        tp->snd_una = TCP_SKB_CB(skb)->end_seq;
        if (tp->fackets_out)
            tp->fackets_out = tp->fackets_out > pcount ? tp->fackets_out - pcount : 0;
        if (tp->lost_skb_hint == skb || tp->retransmit_skb_hint == skb) {
            tp->lost_skb_hint = nullptr;
            tp->retransmit_skb_hint = nullptr;
        }
        if (tp->highest_sack == skb)
            tp->highest_sack = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
        __skb_unlink(skb, &sk->sk_write_queue);
        sk->sk_wmem_queued -= (int)skb->truesize;
        kfree_skb(skb);
    }
}

// Bit i set when the i-th queued segment carries the tag.
unsigned int tag_mask(struct sock *sk, u8 tag)
{
    unsigned int mask = 0;
    int i = 0;
    for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb;
         skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next, i++)
        if (TCP_SKB_CB(skb)->sacked & tag)
            mask |= 1u << i;
    return mask;
}

// An ACK for ack_seq carrying a SACK option with the given blocks (the
// option length says how many; more than fit in a header may be claimed).
struct sk_buff *make_ack(u32 ack_seq, const tcp_sack_block *blocks, int n)
{
    int optlen = 2 + 2 + 8 * n;
    int hlen = (int)sizeof(struct tcphdr) + ((optlen + 3) & ~3);
    struct sk_buff *skb = alloc_skb(HEADROOM + hlen, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, HEADROOM);
    u8 *p = skb_put(skb, (unsigned int)hlen);
    memset(p, 0, (size_t)hlen);
    skb_reset_transport_header(skb);
    struct tcphdr *th = (struct tcphdr *)p;
    th->doff = (unsigned short)(hlen / 4);
    th->ack = 1;
    u8 *opt = p + sizeof(struct tcphdr);
    opt[0] = TCPOPT_NOP;
    opt[1] = TCPOPT_NOP;
    opt[2] = TCPOPT_SACK;
    opt[3] = (u8)(2 + 8 * n);
    for (int i = 0; i < n; i++) {
        u8 *b = opt + 4 + 8 * i;
        u32 s = blocks[i].start_seq, e = blocks[i].end_seq;
        b[0] = (u8)(s >> 24), b[1] = (u8)(s >> 16), b[2] = (u8)(s >> 8), b[3] = (u8)s;
        b[4] = (u8)(e >> 24), b[5] = (u8)(e >> 16), b[6] = (u8)(e >> 8), b[7] = (u8)e;
    }
    TCP_SKB_CB(skb)->sacked = (u8)(sizeof(struct tcphdr) + 2);
    TCP_SKB_CB(skb)->ack_seq = ack_seq;
    return skb;
}

// Applies one SACK-bearing ACK; returns the flags (-1 when no buffer).
int sack(struct sock *sk, u32 ack_seq, const tcp_sack_block *blocks, int n, long *rtt = nullptr)
{
    struct sk_buff *ack = make_ack(ack_seq, blocks, n);
    if (!ack)
        return -1;
    long sample;
    int flag = tcp_sacktag_write_queue(sk, ack, tcp_sk(sk)->snd_una, &sample);
    if (rtt)
        *rtt = sample;
    kfree_skb(ack);
    return flag;
}

// Sequence of the start of segment i of a queue of equal segments.
constexpr u32 seg(int i, u32 len = 100) { return ISS + (u32)i * len; }

constexpr int SACK_FLAGS = ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED | ACKF_DSACKING_ACK;

// ---- the scoreboard

void sack_blocks_tag_segments(ktest *t)
{
    struct row {
        const char *what;
        u32 ack_seq;
        int n;
        tcp_sack_block b[5];
        unsigned int sacked_mask;
        u32 sacked_out, fackets_out;
        int flag;
        int discard = 0, dsack_recv = 0, dsack_ofo = 0, dsack_ignored = 0;
    };
    const row rows[] = {
        {"two segments", seg(0), 1, {{seg(1), seg(3)}}, 0x6, 2, 3, ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED},
        {"two blocks out of order", seg(0), 2, {{seg(6), seg(7)}, {seg(2), seg(3)}}, 0x44, 2, 7,
         ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED},
        {"block at snd_una", seg(0), 1, {{seg(0), seg(2)}}, 0, 0, 0, 0, 1},
        {"block past snd_nxt", seg(0), 1, {{seg(9), seg(11)}}, 0, 0, 0, 0, 1},
        {"empty block", seg(0), 1, {{seg(3), seg(3)}}, 0, 0, 0, 0, 1},
        {"five blocks, four used", seg(0), 5,
         {{seg(1), seg(2)}, {seg(3), seg(4)}, {seg(5), seg(6)}, {seg(7), seg(8)}, {seg(9), seg(10)}}, 0xaa, 4, 8,
         ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED},
        {"D-SACK below the ACK, no undo", seg(0), 2, {{seg(0) - 100, seg(0)}, {seg(2), seg(3)}}, 0x4, 1, 3,
         ACKF_DSACKING_ACK | ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED, 0, 1, 0, 1},
        {"D-SACK inside the second block", seg(0), 2, {{seg(2), seg(3)}, {seg(1), seg(4)}}, 0xe, 3, 4,
         ACKF_DSACKING_ACK | ACKF_DATA_SACKED | ACKF_ORIG_SACK_ACKED, 0, 0, 1, 0},
        {"an ACK older than a window", seg(0) - 70000, 1, {{seg(1), seg(2)}}, 0, 0, 0, 0},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(SACK_FACK);
        KT_EXPECT(t, sk != nullptr);
        if (!sk || !send_linear(sk, 10, 100)) {
            if (sk)
                drop_sock(sk);
            break;
        }
        unsigned long discard = net_mib(TOVIX_MIB_TCPSACKDISCARD), recv = net_mib(TOVIX_MIB_TCPDSACKRECV),
                      ofo = net_mib(TOVIX_MIB_TCPDSACKOFORECV),
                      ignored = net_mib(TOVIX_MIB_TCPDSACKIGNOREDNOUNDO);
        int flag = sack(sk, r.ack_seq, r.b, r.n);
        struct tcp_sock *tp = tcp_sk(sk);
        if (tag_mask(sk, CB_SACKED) != r.sacked_mask || tp->sacked_out != r.sacked_out ||
            tp->fackets_out != r.fackets_out || (flag & SACK_FLAGS) != r.flag)
            ktest_fail(t, __FILE__, __LINE__, "%s: mask %x sacked %u fackets %u flag %x", r.what,
                       tag_mask(sk, CB_SACKED), tp->sacked_out, tp->fackets_out, flag);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSACKDISCARD) - discard, (unsigned long)r.discard);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPDSACKRECV) - recv, (unsigned long)r.dsack_recv);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPDSACKOFORECV) - ofo, (unsigned long)r.dsack_ofo);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPDSACKIGNOREDNOUNDO) - ignored, (unsigned long)r.dsack_ignored);
        KT_EXPECT_EQ(t, (tp->rx_opt.sack_ok & TCP_DSACK_SEEN) != 0, (r.flag & ACKF_DSACKING_ACK) != 0);
        KT_EXPECT(t, tp->sacked_out + tp->lost_out <= tp->packets_out);
        drop_sock(sk);
    }
}

// Repeated SACKs (the same blocks plus growth) and the block cache agree
// with a single SACK of everything.
void repeated_sacks_account_once(ktest *t)
{
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    if (send_linear(sk, 12, 100)) {
        struct tcp_sock *tp = tcp_sk(sk);
        for (int top = 3; top <= 8; top++) {
            tcp_sack_block b[2] = {{seg(2), seg(top)}, {seg(10), seg(11)}};
            sack(sk, seg(0), b, 2);
        }
        KT_EXPECT_EQ(t, tag_mask(sk, CB_SACKED), 0x4fcu);
        KT_EXPECT_EQ(t, tp->sacked_out, 7u);
        KT_EXPECT_EQ(t, tp->fackets_out, 11u);
        KT_EXPECT(t, tp->highest_sack == nth_seg(sk, 11));
        // The cache holds the last blocks, sorted, empty entries first.
        KT_EXPECT_EQ(t, tp->recv_sack_cache[0].end_seq, 0u);
        KT_EXPECT_EQ(t, tp->recv_sack_cache[2].start_seq, seg(2));
        KT_EXPECT_EQ(t, tp->recv_sack_cache[3].start_seq, seg(10));
        // Filling the hole below the top block is seen as reordering.
        tcp_sack_block fill[2] = {{seg(2), seg(10)}, {seg(10), seg(11)}};
        sack(sk, seg(0), fill, 2);
        KT_EXPECT_EQ(t, tp->sacked_out, 9u);
        KT_EXPECT(t, tp->reordering > 3);
    }
    drop_sock(sk);
}

// What SACKing a segment does to its retransmission marks and the
// undo accounting.
void sack_of_retransmitted_segments(ktest *t)
{
    struct row {
        const char *what;
        u8 sacked_before;
        u32 retrans_out, lost_out;
        u32 undo_marker;
        int undo_retrans;
        int n;
        tcp_sack_block b[2];
        u8 sacked_after;
        u32 retrans_after, lost_after;
        int undo_retrans_after;
        bool orig_acked = false, rtt_sample = false;
    };
    const u8 R = CB_RETRANSMITTED, L = CB_LOST, S = CB_SACKED, E = CB_EVER_RETRANSMITTED;
    const row rows[] = {
        {"retransmitted, not lost", (u8)(R | E), 1, 0, 0, -1, 1, {{seg(1), seg(2)}}, (u8)(S | R | E), 1, 0, -1},
        {"retransmitted and lost", (u8)(R | L | E), 1, 1, 0, -1, 1, {{seg(1), seg(2)}}, (u8)(S | E), 0, 0, -1},
        {"lost, never retransmitted", L, 0, 1, 0, -1, 1, {{seg(1), seg(2)}}, S, 0, 0, -1, true, true},
        {"retransmitted once before", E, 0, 0, 0, -1, 1, {{seg(1), seg(2)}}, (u8)(S | E), 0, 0, -1},
        {"D-SACK of a retransmission in flight", (u8)(R | E), 1, 0, seg(0), 1, 2,
         {{seg(1), seg(2)}, {seg(1), seg(3)}}, (u8)(S | E), 0, 0, 0, true, true},
        // The D-SACK lies below snd_una and is dropped; the block after
        // it is an ordinary SACK and must not count as a D-SACK.
        {"old D-SACK then a SACK", (u8)(R | E), 1, 0, seg(0) - 200, 2, 2, {{seg(0) - 100, seg(0)}, {seg(1), seg(2)}},
         (u8)(S | R | E), 1, 0, 1},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(SACK_FACK);
        KT_EXPECT(t, sk != nullptr);
        if (!sk || !send_linear(sk, 4, 100)) {
            if (sk)
                drop_sock(sk);
            break;
        }
        struct tcp_sock *tp = tcp_sk(sk);
        TCP_SKB_CB(nth_seg(sk, 1))->sacked = r.sacked_before;
        tp->retrans_out = r.retrans_out;
        tp->lost_out = r.lost_out;
        tp->undo_marker = r.undo_marker;
        tp->undo_retrans = r.undo_retrans;
        long rtt = 0;
        int flag = sack(sk, seg(0), r.b, r.n, &rtt);
        u8 after_tag = TCP_SKB_CB(nth_seg(sk, 1))->sacked;
        if (after_tag != r.sacked_after || tp->retrans_out != r.retrans_after || tp->lost_out != r.lost_after ||
            tp->undo_retrans != r.undo_retrans_after || ((flag & ACKF_ORIG_SACK_ACKED) != 0) != r.orig_acked ||
            (rtt >= 0) != r.rtt_sample)
            ktest_fail(t, __FILE__, __LINE__, "%s: sacked %x retrans %u lost %u undo %d flag %x rtt %ld", r.what,
                       after_tag, tp->retrans_out, tp->lost_out, tp->undo_retrans, flag, rtt);
        drop_sock(sk);
    }
}

void reordering_estimate(ktest *t)
{
    struct row {
        sack_mode mode;
        int metric, ts;
        int expect;
        bool early_off, fack_after;
        int mib;
    };
    const row rows[] = {
        {SACK_FACK, 5, 0, 5, true, false, TOVIX_MIB_TCPFACKREORDER},
        {SACK_ONLY, 500, 0, 127, true, false, TOVIX_MIB_TCPSACKREORDER},
        {RENO, 4, 0, 4, true, false, TOVIX_MIB_TCPRENOREORDER},
        {SACK_FACK, 9, 1, 9, true, false, TOVIX_MIB_TCPTSREORDER},
        // Not above the estimate: only early retransmit is turned off.
        {SACK_FACK, 2, 0, 3, true, true, -1},
        {SACK_FACK, 0, 0, 3, false, true, -1},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(r.mode);
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        struct tcp_sock *tp = tcp_sk(sk);
        tp->do_early_retrans = 1;
        unsigned long before = r.mib >= 0 ? net_mib(r.mib) : 0;
        tcp_update_reordering(sk, r.metric, r.ts);
        KT_EXPECT_EQ(t, tp->reordering, r.expect);
        KT_EXPECT_EQ(t, tp->do_early_retrans == 0, r.early_off);
        if (r.mode == SACK_FACK)
            KT_EXPECT_EQ(t, (tp->rx_opt.sack_ok & TCP_FACK_ENABLED) != 0, r.fack_after);
        if (r.mib >= 0)
            KT_EXPECT_EQ(t, net_mib(r.mib) - before, 1ul);
        drop_sock(sk);
    }
}

// Without SACK, duplicate ACKs count as SACKed segments, at most as many
// as lie beyond the holes; more mean the network reordered.
void reno_duplicate_acks(ktest *t)
{
    struct row {
        u32 packets_out, lost_out;
        int dupacks;
        u32 sacked_out;
        int reordering;
    };
    const row rows[] = {
        {10, 0, 3, 3, 3},
        {4, 0, 5, 3, 4},
        {6, 2, 6, 4, 6},
        {1, 0, 2, 0, 3},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(RENO);
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        struct tcp_sock *tp = tcp_sk(sk);
        tp->packets_out = r.packets_out;
        tp->lost_out = r.lost_out;
        for (int i = 0; i < r.dupacks; i++)
            tcp_add_reno_sack(sk);
        KT_EXPECT_EQ(t, tp->sacked_out, r.sacked_out);
        KT_EXPECT_EQ(t, tp->reordering, r.reordering);
        tcp_reset_reno_sack(tp);
        KT_EXPECT_EQ(t, tp->sacked_out, 0u);
        drop_sock(sk);
    }
}

// SACKed data moves into the SACKed packet before it: part of a packet,
// then all of it (which frees it).
void sacked_data_merges_into_predecessor(ktest *t)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (sk && send_paged(sk, page, 4, 100) && send_paged(sk, page, 4, 100) && send_paged(sk, page, 4, 100)) {
        struct tcp_sock *tp = tcp_sk(sk);
        struct sk_buff *b = nth_seg(sk, 1), *c = nth_seg(sk, 2);
        unsigned long fallback = net_mib(TOVIX_MIB_SACKSHIFTFALLBACK), shifted = net_mib(TOVIX_MIB_SACKSHIFTED),
                      merged = net_mib(TOVIX_MIB_SACKMERGED);

        // The predecessor is not SACKed: tagged in place.
        tcp_sack_block b1 = {seg(4), seg(8)};
        sack(sk, seg(0), &b1, 1);
        KT_EXPECT_EQ(t, TCP_SKB_CB(b)->sacked, CB_SACKED);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SACKSHIFTFALLBACK) - fallback, 1ul);

        // Three of c's four segments join b.
        tcp_sack_block b2 = {seg(4), seg(11)};
        sack(sk, seg(0), &b2, 1);
        KT_EXPECT_EQ(t, tcp_skb_pcount(b), 7);
        KT_EXPECT_EQ(t, b->len, 700u);
        KT_EXPECT_EQ(t, TCP_SKB_CB(b)->end_seq, seg(11));
        KT_EXPECT_EQ(t, TCP_SKB_CB(c)->seq, seg(11));
        KT_EXPECT_EQ(t, tcp_skb_pcount(c), 1);
        KT_EXPECT_EQ(t, tcp_skb_mss(c), 0);
        KT_EXPECT_EQ(t, TCP_SKB_CB(c)->sacked, 0);
        KT_EXPECT_EQ(t, tp->sacked_out, 7u);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SACKSHIFTED) - shifted, 1ul);

        // The last one: c is emptied and freed.
        tcp_sack_block b3 = {seg(4), seg(12)};
        sack(sk, seg(0), &b3, 1);
        KT_EXPECT_EQ(t, skb_queue_len(&sk->sk_write_queue), 2u);
        KT_EXPECT_EQ(t, tcp_skb_pcount(b), 8);
        KT_EXPECT_EQ(t, TCP_SKB_CB(b)->end_seq, seg(12));
        KT_EXPECT_EQ(t, tp->sacked_out, 8u);
        KT_EXPECT_EQ(t, tp->fackets_out, 12u);
        KT_EXPECT(t, tp->highest_sack == nullptr);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_SACKMERGED) - merged, 1ul);
        KT_EXPECT_EQ(t, tp->packets_out, 12u);
    }
    if (sk)
        drop_sock(sk);
    put_page(page);
}

// Queue facts that must hold whatever SACK did: segment counts add up,
// sequence space is contiguous, lengths match counts.
bool queue_consistent(ktest *t, struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 total = 0, sacked = 0, expect_seq = tp->snd_una;
    for (struct sk_buff *skb = skb_peek(&sk->sk_write_queue); skb;
         skb = skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next) {
        int pcount = tcp_skb_pcount(skb);
        u32 want_len = pcount > 1 ? (u32)(pcount * tcp_skb_mss(skb)) : skb->len;
        if (pcount < 1 || TCP_SKB_CB(skb)->seq != expect_seq ||
            TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq != skb->len || skb->len != want_len) {
            ktest_fail(t, __FILE__, __LINE__, "segment at %u: pcount %d len %u end %u", TCP_SKB_CB(skb)->seq, pcount,
                       skb->len, TCP_SKB_CB(skb)->end_seq);
            return false;
        }
        expect_seq = TCP_SKB_CB(skb)->end_seq;
        total += (u32)pcount;
        if (TCP_SKB_CB(skb)->sacked & CB_SACKED)
            sacked += (u32)pcount;
    }
    if (total != tp->packets_out || sacked != tp->sacked_out || expect_seq != tp->snd_nxt) {
        ktest_fail(t, __FILE__, __LINE__, "queue holds %u segments, %u SACKed; counters %u, %u", total, sacked,
                   tp->packets_out, tp->sacked_out);
        return false;
    }
    return true;
}

// A peer with a tiny MSS (48 less timestamps and SACK options: 8-byte
// segments) SACKs a 1 MiB queue of 32 KiB packets a little more each
// time.  Merging must stop before a packet's 16-bit segment count
// wraps; the counters stay consistent and nothing warns.
void tiny_mss_sack_keeps_counts(ktest *t)
{
    constexpr int MSS = 8, PACKET = 32768, PACKETS = 32;
    struct page *page = alloc_pages(GFP_KERNEL_CTX | GFP_COMPOUND, 3);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    bool built = sk != nullptr;
    for (int i = 0; built && i < PACKETS; i++)
        built = send_paged(sk, page, PACKET / MSS, MSS);
    KT_EXPECT(t, built);
    if (built) {
        struct tcp_sock *tp = tcp_sk(sk);
        unsigned long fallback = net_mib(TOVIX_MIB_SACKSHIFTFALLBACK);
        ktest_capture_begin();
        bool ok = true;
        for (int top = 2; ok && top <= PACKETS; top++) {
            tcp_sack_block b = {ISS + PACKET, ISS + (u32)(top * PACKET)};
            sack(sk, tp->snd_una, &b, 1);
            ok = queue_consistent(t, sk) && tp->sacked_out == (u32)((top - 1) * (PACKET / MSS)) &&
                 tp->fackets_out == (u32)(top * (PACKET / MSS));
            if (!ok)
                ktest_fail(t, __FILE__, __LINE__, "after SACK to packet %d: sacked %u fackets %u", top,
                           tp->sacked_out, tp->fackets_out);
        }
        const char *out = ktest_capture_end();
        KT_EXPECT(t, strstr(out, "WARNING") == nullptr);
        // Some packets had to stay apart to keep their counts.
        KT_EXPECT(t, net_mib(TOVIX_MIB_SACKSHIFTFALLBACK) - fallback >= 2);
        KT_EXPECT(t, skb_queue_len(&sk->sk_write_queue) >= 4u);
        KT_EXPECT_EQ(t, tp->packets_out, (u32)(PACKETS * (PACKET / MSS)));
    }
    if (sk)
        drop_sock(sk);
    put_page(page);
}

// ---- loss marking

void head_loss_marking(ktest *t)
{
    struct row {
        const char *what;
        sack_mode mode;
        unsigned int sacked_segs; // bits: which of 10 segments are SACKed
        u32 dupacks;              // Reno
        int fast_rexmit;
        unsigned int lost_mask;
    };
    const row rows[] = {
        // FACK: everything below fackets_out - reordering is lost.
        {"FACK", SACK_FACK, 0x20, 0, 1, 0x7},
        {"FACK, few SACKed", SACK_FACK, 0x2, 0, 1, 0x1},
        // SACK: the holes below the (sacked_out - reordering)th SACK.
        {"SACK", SACK_ONLY, 0x1e, 0, 1, 0x1},
        {"SACK, holes between", SACK_ONLY, 0x2a8, 0, 0, 0x17},
        {"SACK, too few, fast retransmit", SACK_ONLY, 0x6, 0, 1, 0x1},
        {"SACK, too few", SACK_ONLY, 0x6, 0, 0, 0x0},
        {"Reno: the head", RENO, 0, 3, 1, 0x1},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(r.mode);
        KT_EXPECT(t, sk != nullptr);
        if (!sk || !send_linear(sk, 10, 100)) {
            if (sk)
                drop_sock(sk);
            break;
        }
        struct tcp_sock *tp = tcp_sk(sk);
        for (int i = 0; i < 10; i++) {
            if (r.sacked_segs & (1u << i)) {
                tcp_sack_block b = {seg(i), seg(i + 1)};
                sack(sk, seg(0), &b, 1);
            }
        }
        for (u32 i = 0; i < r.dupacks; i++)
            tcp_add_reno_sack(sk);
        tp->reordering = 3;
        tcp_update_scoreboard(sk, r.fast_rexmit);
        unsigned int lost = tag_mask(sk, CB_LOST);
        if (lost != r.lost_mask || tp->lost_out != (u32)__builtin_popcount(r.lost_mask))
            ktest_fail(t, __FILE__, __LINE__, "%s: lost %x lost_out %u", r.what, lost, tp->lost_out);
        if (r.lost_mask)
            KT_EXPECT(t, tp->retransmit_skb_hint == nth_seg(sk, __builtin_ctz(r.lost_mask)));
        drop_sock(sk);
    }
}

// ---- the state machine

void prr_window(ktest *t)
{
    struct row {
        u32 prior_cwnd, ssthresh, packets_out, sacked_out, lost_out;
        int prior_unsacked;
        u32 prr_out;
        int fast_rexmit;
        u32 cwnd, prr_delivered;
    };
    const row rows[] = {
        // In flight 6 above ssthresh 5: ceil(5 * 1 / 10) = 1 more.
        {10, 5, 10, 3, 1, 8, 0, 0, 7, 1},
        // Nothing delivered: nothing sent, unless retransmitting fast.
        {10, 5, 10, 3, 1, 7, 0, 0, 6, 0},
        {10, 5, 10, 3, 1, 7, 0, 1, 7, 0},
        // Already sent more than the share: no negative window.
        {10, 5, 10, 3, 1, 8, 4, 0, 6, 1},
        // Fewer segments accounted for than before: nothing delivered.
        {10, 5, 10, 3, 1, 4, 0, 0, 6, 0},
        // Below ssthresh: grow by what was delivered plus one, to ssthresh.
        {10, 5, 6, 3, 1, 4, 0, 0, 4, 1},
        {10, 5, 6, 2, 2, 6, 0, 0, 5, 2},
    };
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    for (const row &r : rows) {
        tp->prior_cwnd = r.prior_cwnd;
        tp->snd_ssthresh = r.ssthresh;
        tp->packets_out = r.packets_out;
        tp->sacked_out = r.sacked_out;
        tp->lost_out = r.lost_out;
        tp->retrans_out = 0;
        tp->prr_delivered = 0;
        tp->prr_out = r.prr_out;
        tcp_cwnd_reduction(sk, r.prior_unsacked, r.fast_rexmit);
        KT_EXPECT_EQ(t, tp->snd_cwnd, r.cwnd);
        KT_EXPECT_EQ(t, tp->prr_delivered, r.prr_delivered);
    }
    tp->packets_out = tp->sacked_out = tp->lost_out = 0;
    drop_sock(sk);
}

struct ack_step {
    int sack_seg;   // segment SACKed by this ACK, -1 none
    bool dupack;
    int extra_flag;
    u8 state;       // expected afterwards
    u32 lost_out;
};

// Runs ACKs carrying SACKs of single segments through the scoreboard and
// the state machine, as the ACK path does for a duplicate ACK.
bool run_acks(ktest *t, struct sock *sk, const ack_step *steps, int n)
{
    struct tcp_sock *tp = tcp_sk(sk);
    for (int i = 0; i < n; i++) {
        const ack_step &s = steps[i];
        int prior_unsacked = (int)(tp->packets_out - tp->sacked_out);
        int flag = s.extra_flag;
        if (s.sack_seg >= 0) {
            tcp_sack_block b = {seg(s.sack_seg), seg(s.sack_seg + 1)};
            flag |= sack(sk, tp->snd_una, &b, 1);
        }
        tcp_fastretrans_alert(sk, 0, prior_unsacked, s.dupack, flag);
        if (inet_csk(sk)->icsk_ca_state != s.state || tp->lost_out != s.lost_out) {
            ktest_fail(t, __FILE__, __LINE__, "step %d: state %d lost_out %u", i, inet_csk(sk)->icsk_ca_state,
                       tp->lost_out);
            return false;
        }
    }
    return true;
}

// The third SACKed segment (SACK without FACK, reordering 3) starts
// fast recovery; before that the connection is only in Disorder.
void third_sack_enters_recovery(ktest *t)
{
    const ack_step steps[] = {
        {1, true, 0, TCP_CA_Disorder, 0},
        {2, true, 0, TCP_CA_Disorder, 0},
        {3, true, 0, TCP_CA_Recovery, 1},
    };
    struct sock *sk = new_sock(SACK_ONLY);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    unsigned long recov = net_mib(TOVIX_MIB_TCPSACKRECOVERY);
    if (send_linear(sk, 10, 100) && run_acks(t, sk, steps, 3)) {
        struct tcp_sock *tp = tcp_sk(sk);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSACKRECOVERY) - recov, 1ul);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
        KT_EXPECT_EQ(t, tp->prior_cwnd, 10u);
        KT_EXPECT_EQ(t, tp->high_seq, tp->snd_nxt);
        KT_EXPECT_EQ(t, tp->undo_marker, ISS);
        KT_EXPECT_EQ(t, (TCP_SKB_CB(nth_seg(sk, 0))->sacked & CB_LOST), CB_LOST);
        // PRR on entry: in flight 6 over ssthresh 5, one delivered:
        // ceil(5 * 1 / 10) = 1 beyond the flight.
        KT_EXPECT_EQ(t, tp->snd_cwnd, 7u);
    }
    drop_sock(sk);
}

// Reno: three duplicate ACKs start recovery with the head marked lost.
void reno_third_dupack_enters_recovery(ktest *t)
{
    const ack_step steps[] = {
        {-1, true, 0, TCP_CA_Disorder, 0},
        {-1, true, 0, TCP_CA_Disorder, 0},
        {-1, true, 0, TCP_CA_Recovery, 1},
    };
    struct sock *sk = new_sock(RENO);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    unsigned long recov = net_mib(TOVIX_MIB_TCPRENORECOVERY);
    if (send_linear(sk, 10, 100) && run_acks(t, sk, steps, 3)) {
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPRENORECOVERY) - recov, 1ul);
        KT_EXPECT_EQ(t, tcp_sk(sk)->sacked_out, 3u);
        KT_EXPECT_EQ(t, tag_mask(sk, CB_LOST), 0x1u);
    }
    drop_sock(sk);
}

// Two segments out, the second SACKed, nothing more to send: early
// retransmit, after a quarter RTT unless the ACK echoed congestion.
void early_retransmit(ktest *t)
{
    struct row {
        int flag;
        u8 state;
        bool timer;
    };
    const row rows[] = {
        {0, TCP_CA_Disorder, true},
        {ACKF_ECE, TCP_CA_Recovery, false},
    };
    int saved = sysctl_tcp_early_retrans;
    sysctl_tcp_early_retrans = 3;
    for (const row &r : rows) {
        struct sock *sk = new_sock(SACK_FACK);
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        if (send_linear(sk, 2, 100)) {
            tp->do_early_retrans = 1;
            tp->srtt_us = 100000 << 3; // 100 ms
            // The retransmit timer is far away.
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, 60 * HZ, TCP_RTO_MAX);
            const ack_step step = {1, true, r.flag, r.state, r.timer ? 0u : 1u};
            run_acks(t, sk, &step, 1);
            KT_EXPECT_EQ(t, icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS, r.timer);
            if (r.timer) {
                // A quarter of the RTT (25 ms) from the ACK, not the RTO.
                long left = (long)(icsk->icsk_timeout - jiffies);
                KT_EXPECT(t, left <= (long)msecs_to_jiffies(25));
            }
        }
        drop_sock(sk);
    }
    sysctl_tcp_early_retrans = saved;
}

// Window reductions end as the episode does; CWR needs snd_una strictly
// past high_seq, Reno holds Recovery at high_seq.
void episode_endings(ktest *t)
{
    struct row {
        const char *what;
        sack_mode mode;
        u8 start_state;
        u32 una_past_high; // snd_una - high_seq
        u8 state;
        u32 cwnd;
    };
    const row rows[] = {
        {"CWR at high_seq", SACK_FACK, TCP_CA_CWR, 0, TCP_CA_CWR, 0},
        {"CWR past high_seq", SACK_FACK, TCP_CA_CWR, 1, TCP_CA_Open, 5},
        {"Reno Recovery at high_seq", RENO, TCP_CA_Recovery, 0, TCP_CA_Recovery, 0},
        {"SACK Recovery at high_seq", SACK_FACK, TCP_CA_Recovery, 0, TCP_CA_Open, 5},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(r.mode);
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        struct tcp_sock *tp = tcp_sk(sk);
        // Ten segments were sent and all but (maybe) the last acknowledged.
        tp->snd_una = ISS;
        tp->snd_nxt = ISS + 1000;
        if (r.start_state == TCP_CA_CWR) {
            tcp_enter_cwr(sk, 1);
        } else {
            tp->packets_out = 10;
            tcp_enter_recovery(sk, false);
            // A real loss: the retransmission is what arrived.
            tp->undo_retrans = 1;
            tp->retrans_stamp = tcp_time_stamp() | 1;
            tp->packets_out = 0;
        }
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, r.start_state);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
        tp->high_seq = ISS + 1000 - r.una_past_high;
        tp->snd_una = ISS + 1000;
        if (r.una_past_high == 0 && r.start_state == TCP_CA_CWR)
            tp->snd_nxt = tp->snd_una;
        u32 in_flight_cwnd = tp->snd_cwnd;
        tcp_fastretrans_alert(sk, 1, 1, false, ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED);
        KT_EXPECT_EQ(t, inet_csk(sk)->icsk_ca_state, r.state);
        if (r.cwnd)
            KT_EXPECT_EQ(t, tp->snd_cwnd, r.cwnd);
        else if (r.mode == RENO)
            // Held with the window moderated to the flight plus reordering.
            KT_EXPECT(t, tp->snd_cwnd <= 3u && tp->snd_cwnd <= in_flight_cwnd);
        (void)r.what;
        drop_sock(sk);
    }
}

// Undo: the reduction is taken back when the retransmissions prove
// unnecessary.
void undo_of_spurious_reductions(ktest *t)
{
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    if (send_linear(sk, 10, 100)) {
        struct tcp_sock *tp = tcp_sk(sk);
        tp->snd_ssthresh = 20;
        tp->retrans_out = 0;
        tcp_enter_recovery(sk, false);
        KT_EXPECT_EQ(t, tp->prior_ssthresh, 20u);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
        KT_EXPECT_EQ(t, tp->undo_retrans, -1);
        // One retransmission went out; its D-SACK proves it needless.
        struct sk_buff *head = nth_seg(sk, 0);
        TCP_SKB_CB(head)->sacked |= CB_RETRANSMITTED | CB_EVER_RETRANSMITTED | CB_LOST;
        TCP_SKB_CB(head)->ack_seq = tp->snd_nxt;
        tp->retrans_out = 1;
        tp->lost_out = 1;
        tp->undo_retrans = 1;
        tp->retrans_stamp = tcp_time_stamp();
        tp->snd_cwnd = 4;
        unsigned long undo = net_mib(TOVIX_MIB_TCPDSACKUNDO);
        tcp_sack_block d[2] = {{seg(0), seg(1)}, {seg(5), seg(6)}};
        // A SACK starting at snd_una is neither valid nor a D-SACK.
        int flag = sack(sk, seg(0), d, 2);
        KT_EXPECT_EQ(t, flag & ACKF_DSACKING_ACK, 0);
        KT_EXPECT_EQ(t, tp->undo_retrans, 1);
        // The original head arrives: the cumulative ACK moves past it.
        ack_head(sk, 1);
        // Then the retransmitted copy: the peer reports it as a duplicate.
        tcp_sack_block dup[2] = {{seg(0), seg(1)}, {seg(5), seg(6)}};
        flag = sack(sk, seg(1), dup, 2);
        KT_EXPECT(t, flag & ACKF_DSACKING_ACK);
        KT_EXPECT_EQ(t, tp->undo_retrans, 0);
        tcp_fastretrans_alert(sk, 0, (int)(tp->packets_out - tp->sacked_out), true, flag);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPDSACKUNDO) - undo, 1ul);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 20u);
        KT_EXPECT(t, tp->snd_cwnd >= 10u);
        KT_EXPECT_EQ(t, tp->undo_marker, 0u);
        KT_EXPECT(t, inet_csk(sk)->icsk_ca_state == TCP_CA_Disorder);
    }
    drop_sock(sk);
}

// A timeout marks everything lost and collapses the window; F-RTO undoes
// it when never-retransmitted data is acknowledged afterwards.
void timeout_and_frto_undo(ktest *t)
{
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    if (send_linear(sk, 10, 100)) {
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tp->snd_ssthresh = 30;
        tcp_enter_loss(sk, 0);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, TCP_CA_Loss);
        KT_EXPECT_EQ(t, tp->snd_cwnd, 1u);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
        KT_EXPECT_EQ(t, tp->prior_ssthresh, 30u);
        KT_EXPECT_EQ(t, tp->lost_out, 10u);
        KT_EXPECT_EQ(t, tag_mask(sk, CB_LOST), 0x3ffu);
        KT_EXPECT_EQ(t, tp->undo_marker, ISS);
        KT_EXPECT_EQ(t, tp->frto, 1);
        KT_EXPECT_EQ(t, tp->high_seq, tp->snd_nxt);

        unsigned long spurious = net_mib(TOVIX_MIB_TCPSPURIOUSRTOS), lossundo = net_mib(TOVIX_MIB_TCPLOSSUNDO);
        // The head was sent again; then the ACK of the first five
        // original transmissions, merely delayed, arrives.
        icsk->icsk_retransmits = 1;
        TCP_SKB_CB(nth_seg(sk, 0))->sacked |= CB_RETRANSMITTED | CB_EVER_RETRANSMITTED;
        tp->retrans_out = 1;
        ack_head(sk, 5);
        tcp_fastretrans_alert(sk, 5, 10, false, ACKF_SND_UNA_ADVANCED | ACKF_DATA_ACKED | ACKF_ORIG_SACK_ACKED);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, TCP_CA_Open);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSPURIOUSRTOS) - spurious, 1ul);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPLOSSUNDO) - lossundo, 1ul);
        KT_EXPECT_EQ(t, tp->snd_ssthresh, 30u);
        KT_EXPECT(t, tp->snd_cwnd >= 10u);
        KT_EXPECT_EQ(t, tp->lost_out, 0u);
        KT_EXPECT_EQ(t, icsk->icsk_retransmits, 0);
        KT_EXPECT(t, icsk->icsk_ca_state != TCP_CA_Loss);
    }
    drop_sock(sk);
}

// Timeouts in a row: the first starts a new episode (ssthresh cut), a
// repeated one keeps ssthresh; retransmitted data rules out undo;
// reneging forgets SACKs.
void repeated_timeouts(ktest *t)
{
    struct row {
        const char *what;
        int how;
        bool retransmitted_before;
        u32 ssthresh;
        bool undo_possible;
        u32 lost_out, sacked_out;
    };
    const row rows[] = {
        {"timeout again", 0, true, 5, false, 9, 1},
        {"timeout again, nothing resent", 0, false, 5, true, 9, 1},
        {"reneging", 1, true, 5, false, 10, 0},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(SACK_FACK);
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        if (send_linear(sk, 10, 100)) {
            struct tcp_sock *tp = tcp_sk(sk);
            struct inet_connection_sock *icsk = inet_csk(sk);
            tcp_sack_block b = {seg(4), seg(5)};
            sack(sk, seg(0), &b, 1);
            tcp_enter_loss(sk, 0);
            KT_EXPECT_EQ(t, tp->snd_ssthresh, 5u);
            icsk->icsk_retransmits = 1;
            if (r.retransmitted_before)
                TCP_SKB_CB(nth_seg(sk, 0))->sacked |= CB_EVER_RETRANSMITTED;
            tcp_enter_loss(sk, r.how);
            if (tp->snd_ssthresh != r.ssthresh || (tp->undo_marker != 0) != r.undo_possible ||
                tp->lost_out != r.lost_out || tp->sacked_out != r.sacked_out || tp->snd_cwnd != 1 ||
                icsk->icsk_ca_state != TCP_CA_Loss)
                ktest_fail(t, __FILE__, __LINE__, "%s: ssthresh %u undo %u lost %u sacked %u cwnd %u", r.what,
                           tp->snd_ssthresh, tp->undo_marker, tp->lost_out, tp->sacked_out, tp->snd_cwnd);
        }
        drop_sock(sk);
    }
}

// With FACK in Recovery, a retransmission is known lost once data sent
// after it (above the snd_nxt it was sent at) is SACKed.
void lost_retransmission_detected(ktest *t)
{
    struct row {
        const char *what;
        sack_mode mode;
        int sent_at;  // snd_nxt at the retransmission, as a segment index
        int low;      // lost_retrans_low, as a segment index
        int sack_seg; // the segment SACKed now
        bool lost;
        int low_after;
    };
    const row rows[] = {
        {"data sent after it SACKed", SACK_FACK, 6, 6, 7, true, 6},
        {"only older data SACKed", SACK_FACK, 6, 6, 3, false, 6},
        {"newer than the SACK", SACK_FACK, 9, 6, 7, false, 9},
        {"without FACK", SACK_ONLY, 6, 6, 7, false, 6},
    };
    for (const row &r : rows) {
        struct sock *sk = new_sock(r.mode);
        KT_EXPECT(t, sk != nullptr);
        if (!sk || !send_linear(sk, 10, 100)) {
            if (sk)
                drop_sock(sk);
            break;
        }
        struct tcp_sock *tp = tcp_sk(sk);
        tcp_enter_recovery(sk, false);
        struct sk_buff *head = nth_seg(sk, 0);
        TCP_SKB_CB(head)->sacked = CB_RETRANSMITTED | CB_EVER_RETRANSMITTED | CB_LOST;
        TCP_SKB_CB(head)->ack_seq = seg(r.sent_at);
        tp->retrans_out = 1;
        tp->lost_out = 1;
        tp->lost_retrans_low = seg(r.low);
        unsigned long lost_rtx = net_mib(TOVIX_MIB_TCPLOSTRETRANSMIT);
        tcp_sack_block b = {seg(r.sack_seg), seg(r.sack_seg + 1)};
        sack(sk, seg(0), &b, 1);
        bool lost = !(TCP_SKB_CB(head)->sacked & CB_RETRANSMITTED);
        if (lost != r.lost || tp->retrans_out != (r.lost ? 0u : 1u) || tp->lost_out != 1 ||
            net_mib(TOVIX_MIB_TCPLOSTRETRANSMIT) - lost_rtx != (r.lost ? 1ul : 0ul) ||
            (!r.lost && tp->lost_retrans_low != seg(r.low_after)))
            ktest_fail(t, __FILE__, __LINE__, "%s: sacked %x retrans %u lost %u low %u", r.what,
                       TCP_SKB_CB(head)->sacked, tp->retrans_out, tp->lost_out, tp->lost_retrans_low);
        drop_sock(sk);
    }
}

// The peer threw away data it had SACKed: everything is lost again, the
// head goes out at once and the retransmit timer runs.
void sack_reneging_enters_loss(ktest *t)
{
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    if (send_linear(sk, 10, 100)) {
        struct tcp_sock *tp = tcp_sk(sk);
        struct inet_connection_sock *icsk = inet_csk(sk);
        tcp_sack_block b = {seg(3), seg(5)};
        sack(sk, seg(0), &b, 1);
        KT_EXPECT_EQ(t, tp->sacked_out, 2u);
        unsigned long reneging = net_mib(TOVIX_MIB_TCPSACKRENEGING);
        tcp_fastretrans_alert(sk, 0, 8, false, ACKF_SACK_RENEGING);
        KT_EXPECT_EQ(t, net_mib(TOVIX_MIB_TCPSACKRENEGING) - reneging, 1ul);
        KT_EXPECT_EQ(t, icsk->icsk_ca_state, TCP_CA_Loss);
        KT_EXPECT_EQ(t, tp->sacked_out, 0u);
        KT_EXPECT_EQ(t, tp->lost_out, 10u);
        KT_EXPECT_EQ(t, tag_mask(sk, CB_SACKED), 0u);
        KT_EXPECT_EQ(t, icsk->icsk_retransmits, 1);
        KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_RETRANS);
        KT_EXPECT_EQ(t, tp->snd_cwnd, 1u);
    }
    drop_sock(sk);
}

// Clearing at connection start or disconnect.
void clear_retrans_resets_scoreboard(ktest *t)
{
    struct sock *sk = new_sock(SACK_FACK);
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    struct tcp_sock *tp = tcp_sk(sk);
    tp->retrans_out = 3;
    tp->lost_out = 4;
    tp->sacked_out = 5;
    tp->fackets_out = 6;
    tp->undo_marker = 7;
    tp->undo_retrans = 8;
    tcp_clear_retrans(tp);
    KT_EXPECT_EQ(t, tp->retrans_out + tp->lost_out + tp->sacked_out + tp->fackets_out + tp->undo_marker, 0u);
    KT_EXPECT_EQ(t, tp->undo_retrans, -1);
    drop_sock(sk);
}

} // namespace

KTEST_SUITE(tcp_loss, KTEST_CASE(sack_blocks_tag_segments), KTEST_CASE(repeated_sacks_account_once),
            KTEST_CASE(sack_of_retransmitted_segments), KTEST_CASE(reordering_estimate),
            KTEST_CASE(reno_duplicate_acks), KTEST_CASE(sacked_data_merges_into_predecessor),
            KTEST_CASE(tiny_mss_sack_keeps_counts), KTEST_CASE(head_loss_marking), KTEST_CASE(prr_window),
            KTEST_CASE(third_sack_enters_recovery), KTEST_CASE(reno_third_dupack_enters_recovery),
            KTEST_CASE(early_retransmit), KTEST_CASE(episode_endings), KTEST_CASE(undo_of_spurious_reductions),
            KTEST_CASE(timeout_and_frto_undo), KTEST_CASE(repeated_timeouts),
            KTEST_CASE(lost_retransmission_detected), KTEST_CASE(sack_reneging_enters_loss),
            KTEST_CASE(clear_retrans_resets_scoreboard));
