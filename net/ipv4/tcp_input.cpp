// Processing of incoming segments: the acknowledgment field (what it frees
// from the retransmit queue, the RTT samples it gives, the hand-off of
// doubtful ACKs to loss recovery), the placement of received data in
// order or out of order with the SACK and D-SACK blocks our ACKs report,
// urgent data and FIN, the header-predicted fast path and the state
// machine of every other state, and the receive side's memory budget with
// the delayed-ACK engine.
#include <tovix/tcp.h>

#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uio.h>

int sysctl_tcp_challenge_ack_limit = 100;
int sysctl_tcp_stdurg;
int sysctl_tcp_app_win = 31;
int sysctl_tcp_moderate_rcvbuf = 1;

namespace {

constexpr u32 TCP_MAX_QUICKACKS = 16;
constexpr u32 TCP_MIN_MSS = 88;
constexpr u32 TCP_MIN_RCVMSS = 536;
constexpr u32 TCP_FIN_TIMEOUT_MAX = 60 * 250;
// What one received segment of advmss bytes costs in memory beyond its payload.
constexpr u32 TCP_SKB_OVERHEAD = 688;
constexpr int TCP_COLLAPSE_BLOCK = 3904;

inline struct net *netof(const struct sock *sk) { return sock_net(sk); }

inline void mib(const struct sock *sk, int field) { NET_INC_STATS_BH(netof(sk), field); }

inline bool sk_pressure(const struct sock *sk)
{
    const int *p = sk->sk_prot ? sk->sk_prot->memory_pressure : nullptr;
    return p && READ_ONCE(*p);
}

// Whether the protocol's pages in use lie below its first limit.
inline bool sk_below_low_limit(const struct sock *sk)
{
    const struct proto *prot = sk->sk_prot;
    if (!prot || !prot->memory_allocated || !prot->sysctl_mem)
        return true;
    return atomic_long_read(prot->memory_allocated) < prot->sysctl_mem[0];
}

inline void confirm_route(struct sock *sk)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    if (dst)
        dst->pending_confirm = 1;
}

inline bool rcv_data_beyond(const struct tcp_sock *tp, const struct sk_buff *skb)
{
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    return cb->end_seq != cb->seq && after(cb->end_seq - (cb->tcp_flags & TCPHDR_FIN ? 1 : 0), tp->rcv_nxt);
}

inline void tcp_data_snd_check(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (sk->sk_send_head)
        __tcp_push_pending_frames(sk, tcp_current_mss(sk), tp->nonagle);
    tcp_check_space(sk);
}

inline void tcp_ack_snd_check(struct sock *sk)
{
    if (!inet_csk_ack_scheduled(sk))
        return;
    __tcp_ack_snd_check(sk, 1);
}

inline u32 tcp_fin_time(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int fin = tp->linger2 ? tp->linger2 : sysctl_tcp_fin_timeout;
    u32 rto = inet_csk(sk)->icsk_rto;
    u32 floor = (rto << 2) - (rto >> 1);
    return (u32)fin < floor ? floor : (u32)fin;
}

// The challenge-ACK budget is one for the whole system: a per-socket or
// per-namespace budget would let a blind attacker probe many at once.
struct {
    u32 second;
    u32 count;
} challenge;

} // namespace

// ---------------------------------------------------------------------
// Receive buffer sizing and the delayed-ACK engine

int tcp_win_from_space(int space)
{
    int scale = READ_ONCE(sysctl_tcp_adv_win_scale);
    return scale <= 0 ? space >> (-scale) : space - (space >> scale);
}

int tcp_space(const struct sock *sk)
{
    return tcp_win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
}

int tcp_full_space(const struct sock *sk) { return tcp_win_from_space(sk->sk_rcvbuf); }

void tcp_incr_quickack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 mss2 = 2u * icsk->icsk_ack.rcv_mss;
    u32 quickacks = mss2 ? tcp_sk(sk)->rcv_wnd / mss2 : 0;
    if (quickacks == 0)
        quickacks = 2;
    if (quickacks > icsk->icsk_ack.quick)
        icsk->icsk_ack.quick = (u8)(quickacks < TCP_MAX_QUICKACKS ? quickacks : TCP_MAX_QUICKACKS);
}

void tcp_enter_quickack_mode(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    tcp_incr_quickack(sk);
    icsk->icsk_ack.pingpong = 0;
    icsk->icsk_ack.ato = TCP_ATO_MIN;
}

bool tcp_in_quickack_mode(const struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    return icsk->icsk_ack.quick && !icsk->icsk_ack.pingpong;
}

void tcp_sndbuf_expand(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 mss = tp->rx_opt.mss_clamp > tp->mss_cache ? tp->rx_opt.mss_clamp : tp->mss_cache;
    // The per-segment cost rounded up to a power of two, found by the bit
    // length rather than by doubling: an ACK that frees queued data runs
    // this, and a 64 KiB MSS took 17 turns.
    u32 per_mss = mss + 496;
    per_mss = (1U << (32 - __builtin_clz(per_mss - 1))) + 192;
    u32 segs = tp->snd_cwnd > 10 ? tp->snd_cwnd : 10;
    if (segs < (u32)tp->reordering + 1)
        segs = (u32)tp->reordering + 1;
    u64 sndmem = 2ull * segs * per_mss;
    if ((u64)sk->sk_sndbuf < sndmem) {
        u64 cap = (u64)sysctl_tcp_wmem[2];
        sk->sk_sndbuf = (int)(sndmem < cap ? sndmem : cap);
    }
}

void tcp_init_buffer_space(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (!(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
        u64 rcvmem = 2ull * (tp->advmss + TCP_SKB_OVERHEAD) * tcp_default_init_rwnd(tp->advmss);
        if (sysctl_tcp_moderate_rcvbuf)
            rcvmem <<= 2;
        if ((u64)sk->sk_rcvbuf < rcvmem) {
            u64 cap = (u64)sysctl_tcp_rmem[2];
            sk->sk_rcvbuf = (int)(rcvmem < cap ? rcvmem : cap);
        }
    }
    if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK))
        tcp_sndbuf_expand(sk);

    tp->rcvq_space.space = (int)tp->rcv_wnd;
    tp->rcvq_space.time = tcp_time_stamp();
    tp->rcvq_space.seq = tp->copied_seq;

    u32 maxwin = (u32)tcp_full_space(sk);
    u32 advmss = tp->advmss;
    if (tp->window_clamp >= maxwin) {
        tp->window_clamp = maxwin;
        if (sysctl_tcp_app_win && maxwin > 4 * advmss) {
            u32 w = maxwin - (maxwin >> sysctl_tcp_app_win);
            tp->window_clamp = w > 4 * advmss ? w : 4 * advmss;
        }
    }
    // Keep one segment's worth in reserve for the application.
    if (sysctl_tcp_app_win && tp->window_clamp > 2 * advmss && tp->window_clamp + advmss > maxwin) {
        u32 w = maxwin - advmss;
        tp->window_clamp = w > 2 * advmss ? w : 2 * advmss;
    }
    if (tp->rcv_ssthresh > tp->window_clamp)
        tp->rcv_ssthresh = tp->window_clamp;
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

void tcp_rcv_space_adjust(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();

    if (tp->rcv_rtt_est.rtt == 0)
        return;
    if ((s32)(now - tp->rcvq_space.time) < (s32)(tp->rcv_rtt_est.rtt >> 3))
        return;

    int copied = (int)(tp->copied_seq - tp->rcvq_space.seq);
    if (copied > tp->rcvq_space.space) {
        if (sysctl_tcp_moderate_rcvbuf && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK)) {
            int space = tp->rcvq_space.space;
            int advmss = tp->advmss ? tp->advmss : (int)TCP_MSS_DEFAULT;
            u64 rcvwin = 2ull * (u32)copied + 16ull * (u32)advmss;
            if (copied >= space + space / 4) {
                if (copied >= space + space / 2)
                    rcvwin <<= 1;
                else
                    rcvwin += rcvwin >> 1;
            }
            int rcvmem = advmss + (int)TCP_SKB_OVERHEAD;
            while (tcp_win_from_space(rcvmem) < advmss)
                rcvmem += 128;
            u64 rcvbuf = rcvwin / (u32)advmss * (u32)rcvmem;
            if (rcvbuf > (u64)sysctl_tcp_rmem[2])
                rcvbuf = (u64)sysctl_tcp_rmem[2];
            if (rcvbuf > (u64)sk->sk_rcvbuf) {
                sk->sk_rcvbuf = (int)rcvbuf;
                tp->window_clamp = (u32)rcvwin;
            }
        }
        tp->rcvq_space.space = copied;
    }
    tp->rcvq_space.seq = tp->copied_seq;
    tp->rcvq_space.time = now;
}

// How far the advertised-window ceiling may rise for a segment whose
// memory cost is well above its payload: only as far as a segment of
// the peer's usual size would justify.
static int tcp_grow_window_incr(const struct sock *sk, const struct sk_buff *skb)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    int truesize = tcp_win_from_space((int)skb->truesize) >> 1;
    int window = tcp_win_from_space(sysctl_tcp_rmem[2]) >> 1;

    while ((int)tp->rcv_ssthresh <= window) {
        if (truesize <= (int)skb->len)
            return 2 * inet_csk(sk)->icsk_ack.rcv_mss;
        truesize >>= 1;
        window >>= 1;
    }
    return 0;
}

void tcp_grow_window(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (tp->rcv_ssthresh >= tp->window_clamp || (int)tp->rcv_ssthresh >= tcp_space(sk) || sk_pressure(sk))
        return;
    int incr;
    if (tcp_win_from_space((int)skb->truesize) <= (int)skb->len)
        incr = 2 * tp->advmss;
    else
        incr = tcp_grow_window_incr(sk, skb);
    if (incr) {
        if (incr < 2 * (int)skb->len)
            incr = 2 * (int)skb->len;
        u32 n = tp->rcv_ssthresh + (u32)incr;
        tp->rcv_ssthresh = n < tp->window_clamp ? n : tp->window_clamp;
        inet_csk(sk)->icsk_ack.quick |= 1;
    }
}

static void tcp_measure_rcv_mss(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    u32 lss = icsk->icsk_ack.last_seg_size;
    icsk->icsk_ack.last_seg_size = 0;

    u32 len = skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_size : skb->len;
    if (len >= icsk->icsk_ack.rcv_mss) {
        icsk->icsk_ack.rcv_mss = (u16)(len > 0xffff ? 0xffff : len);
        return;
    }
    // A short segment: the peer may be sending less than a full MSS
    // because its own MSS is smaller; two alike in a row settle it.
    len += (u32)(skb->data - skb_transport_header(skb));
    if (len >= TCP_MIN_RCVMSS + sizeof(struct tcphdr) ||
        (len >= TCP_MIN_MSS + sizeof(struct tcphdr) &&
         !(tcp_flag_word(tcp_hdr(skb)) & (TCP_FLAG_FIN | TCP_FLAG_SYN | TCP_FLAG_PSH | TCP_FLAG_URG)))) {
        len -= tcp_sk(sk)->tcp_header_len;
        icsk->icsk_ack.last_seg_size = (u16)len;
        if (len == lss) {
            icsk->icsk_ack.rcv_mss = (u16)len;
            return;
        }
    }
    if (icsk->icsk_ack.pending & ICSK_ACK_PUSHED)
        icsk->icsk_ack.pending |= ICSK_ACK_PUSHED2;
    icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
}

static void tcp_rcv_rtt_update(struct tcp_sock *tp, u32 sample, bool win_dep)
{
    u32 m = sample ? sample : 1;
    u32 cur = tp->rcv_rtt_est.rtt;
    if (cur) {
        if (!win_dep) {
            cur = cur - (cur >> 3) + m;
        } else if ((m << 3) < cur) {
            cur = m << 3;
        }
    } else {
        cur = m << 3;
    }
    tp->rcv_rtt_est.rtt = cur;
}

static void tcp_rcv_rtt_measure(struct tcp_sock *tp)
{
    if (tp->rcv_rtt_est.time == 0)
        goto new_measure;
    if (before(tp->rcv_nxt, tp->rcv_rtt_est.seq))
        return;
    tcp_rcv_rtt_update(tp, tcp_time_stamp() - tp->rcv_rtt_est.time, true);
new_measure:
    tp->rcv_rtt_est.seq = tp->rcv_nxt + tp->rcv_wnd;
    tp->rcv_rtt_est.time = tcp_time_stamp();
}

void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->rx_opt.rcv_tsecr && (TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq >= inet_csk(sk)->icsk_ack.rcv_mss))
        tcp_rcv_rtt_update(tp, tcp_time_stamp() - tp->rx_opt.rcv_tsecr, false);
}

// ECN marks on received data: a congestion mark asks us to echo it until
// the peer answers with CWR.
static void tcp_ecn_check_ce(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!(tp->ecn_flags & ECN_NEGOTIATED))
        return;
    switch (TCP_SKB_CB(skb)->ip_dsfield & 3) {
    case 0:
        // Not ECT after ECT was seen: most likely a retransmission.
        if (tp->ecn_flags & ECN_SEEN_ECT)
            tcp_enter_quickack_mode(sk);
        break;
    case 3:
        if (!(tp->ecn_flags & ECN_ECHO_CE)) {
            tcp_enter_quickack_mode(sk);
            tp->ecn_flags |= ECN_ECHO_CE;
        }
        tp->ecn_flags |= ECN_SEEN_ECT;
        break;
    default:
        tp->ecn_flags |= ECN_SEEN_ECT;
        break;
    }
}

void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    inet_csk_schedule_ack(sk);
    tcp_measure_rcv_mss(sk, skb);
    tcp_rcv_rtt_measure(tp);

    u32 now = tcp_time_stamp();
    if (!icsk->icsk_ack.ato) {
        // The first data: acknowledge quickly while slow start runs.
        tcp_incr_quickack(sk);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
    } else {
        u32 m = now - icsk->icsk_ack.lrcvtime;
        if (m <= TCP_ATO_MIN / 2) {
            icsk->icsk_ack.ato = (icsk->icsk_ack.ato >> 1) + TCP_ATO_MIN / 2;
        } else if (m < icsk->icsk_ack.ato) {
            u32 a = (icsk->icsk_ack.ato >> 1) + m;
            icsk->icsk_ack.ato = a < icsk->icsk_rto ? a : icsk->icsk_rto;
        } else if (m > icsk->icsk_rto) {
            // A long silence: the peer restarted its window.
            tcp_incr_quickack(sk);
            sk_mem_reclaim(sk);
        }
    }
    icsk->icsk_ack.lrcvtime = now;
    tcp_ecn_check_ce(sk, skb);
    if (skb->len >= 128)
        tcp_grow_window(sk, skb);
}

void __tcp_ack_snd_check(struct sock *sk, int ofo_possible)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if ((tp->rcv_nxt - tp->rcv_wup > inet_csk(sk)->icsk_ack.rcv_mss && __tcp_select_window(sk) >= tp->rcv_wnd) ||
        tcp_in_quickack_mode(sk) || (ofo_possible && !skb_queue_empty(&tp->out_of_order_queue))) {
        tcp_send_ack(sk);
    } else {
        tcp_send_delayed_ack(sk);
    }
}

void tcp_check_space(struct sock *sk)
{
    if (!sock_flag(sk, SOCK_QUEUE_SHRUNK))
        return;
    sock_reset_flag(sk, SOCK_QUEUE_SHRUNK);
    struct socket *sock = sk->sk_socket;
    if (sock && test_bit(SOCKF_NOSPACE, &sock->flags)) {
        struct tcp_sock *tp = tcp_sk(sk);
        if (!(sk->sk_userlocks & SOCK_SNDBUF_LOCK) && !sk_pressure(sk) && sk_below_low_limit(sk) &&
            tp->packets_out < tp->snd_cwnd) {
            tcp_sndbuf_expand(sk);
            tp->snd_cwnd_stamp = tcp_time_stamp();
        }
        sk->sk_write_space(sk);
    }
}

// ---------------------------------------------------------------------
// Pruning and collapsing under memory pressure

static void tcp_collapse_one(struct sock *sk, struct sk_buff *skb, struct sk_buff_head *list)
{
    __skb_unlink(skb, list);
    __kfree_skb(skb);
    mib(sk, TOVIX_MIB_TCPRCVCOLLAPSED);
}

static inline struct sk_buff *next_in(struct sk_buff_head *list, struct sk_buff *skb)
{
    return skb->next == (struct sk_buff *)list ? nullptr : skb->next;
}

// Copy the data of [start, end) from head up to tail into compact
// buffers, so that many small, bloated buffers stop eating the budget.
static void tcp_collapse(struct sock *sk, struct sk_buff_head *list, struct sk_buff *head, struct sk_buff *tail,
                         u32 start, u32 end)
{
    struct sk_buff *skb = head;

    while (skb && skb != tail) {
        struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (!before(start, cb->end_seq)) {
            struct sk_buff *n = next_in(list, skb);
            tcp_collapse_one(sk, skb, list);
            skb = n;
            continue;
        }
        if (!(cb->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN))) {
            struct sk_buff *n = next_in(list, skb);
            if (tcp_win_from_space((int)skb->truesize) > (int)skb->len || before(cb->seq, start) ||
                (n && n != tail && TCP_SKB_CB(n)->seq != cb->end_seq))
                break;
        } else {
            return;
        }
        start = cb->end_seq;
        skb = next_in(list, skb);
    }
    if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
        return;

    while (before(start, end)) {
        int header = (int)skb_headroom(skb);
        int copy = TCP_COLLAPSE_BLOCK - header;
        if (copy < 0)
            return;
        if ((u32)copy > end - start)
            copy = (int)(end - start);
        struct sk_buff *nskb = alloc_skb((unsigned)(copy + header), GFP_ATOMIC_CTX);
        if (!nskb)
            return;
        skb_reserve(nskb, header);
        memcpy(nskb->cb, skb->cb, sizeof(skb->cb));
        TCP_SKB_CB(nskb)->seq = TCP_SKB_CB(nskb)->end_seq = start;
        __skb_queue_before(list, skb, nskb);
        skb_set_owner_r(nskb, sk);

        while (copy > 0) {
            int offset = (int)(start - TCP_SKB_CB(skb)->seq);
            int size = (int)(TCP_SKB_CB(skb)->end_seq - start);
            if (size > 0) {
                if (size > copy)
                    size = copy;
                if (skb_copy_bits(skb, offset, skb_put(nskb, (unsigned)size), size))
                    return; // cannot happen: the range is inside the buffer
                TCP_SKB_CB(nskb)->end_seq += (u32)size;
                copy -= size;
                start += (u32)size;
            }
            if (!before(start, TCP_SKB_CB(skb)->end_seq)) {
                struct sk_buff *n = next_in(list, skb);
                tcp_collapse_one(sk, skb, list);
                skb = n;
                if (!skb || skb == tail || (TCP_SKB_CB(skb)->tcp_flags & (TCPHDR_SYN | TCPHDR_FIN)))
                    return;
            }
        }
    }
}

static void tcp_collapse_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff_head *q = &tp->out_of_order_queue;
    struct sk_buff *skb = skb_peek(q);
    if (!skb)
        return;
    u32 start = TCP_SKB_CB(skb)->seq, end = TCP_SKB_CB(skb)->end_seq;
    struct sk_buff *head = skb;
    for (;;) {
        skb = next_in(q, skb);
        // A run of touching segments ends at a gap or at the queue's end.
        if (!skb || after(TCP_SKB_CB(skb)->seq, end) || before(TCP_SKB_CB(skb)->end_seq, start)) {
            tcp_collapse(sk, q, head, skb, start, end);
            head = skb;
            if (!skb)
                break;
            start = TCP_SKB_CB(skb)->seq;
            end = TCP_SKB_CB(skb)->end_seq;
        } else {
            if (before(TCP_SKB_CB(skb)->seq, start))
                start = TCP_SKB_CB(skb)->seq;
            if (after(TCP_SKB_CB(skb)->end_seq, end))
                end = TCP_SKB_CB(skb)->end_seq;
        }
    }
}

static bool tcp_prune_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue))
        return false;
    mib(sk, TOVIX_MIB_OFOPRUNED);
    __skb_queue_purge(&tp->out_of_order_queue);
    // Everything we reported is gone: stop reporting it.
    if (tcp_is_sack(tp)) {
        tp->rx_opt.num_sacks = 0;
        tp->rx_opt.dsack = 0;
    }
    sk_mem_reclaim(sk);
    return true;
}

static int tcp_prune_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    pr_debug("prune_queue: c=%x\n", tp->copied_seq);
    mib(sk, TOVIX_MIB_PRUNECALLED);

    if (atomic_read(&sk->sk_rmem_alloc) >= sk->sk_rcvbuf) {
        inet_csk(sk)->icsk_ack.quick = 0;
        int used = atomic_read(&sk->sk_rmem_alloc);
        if (sk->sk_rcvbuf < sysctl_tcp_rmem[2] && !(sk->sk_userlocks & SOCK_RCVBUF_LOCK) && !sk_pressure(sk) &&
            sk_below_low_limit(sk))
            sk->sk_rcvbuf = used < sysctl_tcp_rmem[2] ? used : sysctl_tcp_rmem[2];
        if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf) {
            u32 two = 2u * tp->advmss;
            tp->rcv_ssthresh = tp->window_clamp < two ? tp->window_clamp : two;
        }
    } else if (sk_pressure(sk)) {
        u32 four = 4u * tp->advmss;
        if (tp->rcv_ssthresh > four)
            tp->rcv_ssthresh = four;
    }

    tcp_collapse_ofo_queue(sk);
    if (!skb_queue_empty(&sk->sk_receive_queue))
        tcp_collapse(sk, &sk->sk_receive_queue, skb_peek(&sk->sk_receive_queue), nullptr, tp->copied_seq,
                     tp->rcv_nxt);
    sk_mem_reclaim(sk);

    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;
    tcp_prune_ofo_queue(sk);
    if (atomic_read(&sk->sk_rmem_alloc) <= sk->sk_rcvbuf)
        return 0;

    mib(sk, TOVIX_MIB_RCVPRUNED);
    tp->pred_flags = 0;
    return -1;
}

int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size)
{
    if (atomic_read(&sk->sk_rmem_alloc) > sk->sk_rcvbuf || !sk_rmem_schedule(sk, skb, (int)size)) {
        if (tcp_prune_queue(sk) < 0)
            return -1;
        if (!sk_rmem_schedule(sk, skb, (int)size)) {
            if (!tcp_prune_ofo_queue(sk))
                return -1;
            if (!sk_rmem_schedule(sk, skb, (int)size))
                return -1;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------
// The acknowledgment field

void tcp_rearm_rto(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);

    // A Fast Open child's SYN-ACK retransmissions own the timer.
    if (tp->fastopen_rsk)
        return;
    if (!tp->packets_out) {
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_RETRANS);
        return;
    }
    u32 rto = icsk->icsk_rto;
    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        // What is left of the head's RTO; not positive when the timer
        // fired while the socket was owned, then a whole RTO.
        const struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
        if (skb) {
            s32 delta = (s32)(TCP_SKB_CB(skb)->when + rto - tcp_time_stamp());
            if (delta > 0)
                rto = (u32)delta;
        }
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto, TCP_RTO_MAX);
}

void tcp_send_challenge_ack(struct sock *sk)
{
    u32 now = (u32)(jiffies / 250);
    // Racy by design: a lost update only lets one more or one fewer ACK out.
    if (now != READ_ONCE(challenge.second)) {
        WRITE_ONCE(challenge.second, now);
        WRITE_ONCE(challenge.count, 0);
    }
    u32 n = READ_ONCE(challenge.count) + 1;
    WRITE_ONCE(challenge.count, n);
    if (n <= (u32)READ_ONCE(sysctl_tcp_challenge_ack_limit)) {
        mib(sk, TOVIX_MIB_TCPCHALLENGEACK);
        tcp_send_ack(sk);
    }
}

static u32 tcp_current_ssthresh(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_in_cwnd_reduction(sk))
        return tp->snd_ssthresh;
    u32 three_quarters = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    return tp->snd_ssthresh > three_quarters ? tp->snd_ssthresh : three_quarters;
}

static void tcp_mtup_probe_success(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    tp->prior_ssthresh = tcp_current_ssthresh(sk);
    tp->snd_cwnd = (u32)((u64)tp->snd_cwnd * (u32)tcp_mss_to_mtu(sk, (int)tp->mss_cache) / (u32)icsk->icsk_mtup.probe_size);
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tp->snd_ssthresh = tcp_current_ssthresh(sk);
    icsk->icsk_mtup.search_low = icsk->icsk_mtup.probe_size;
    icsk->icsk_mtup.probe_size = 0;
    icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

static inline long ticks_to_us(u32 ticks) { return (long)jiffies_to_usecs(ticks); }

int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una, long sack_rtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    bool have_first = false;
    u32 first_ackt = 0, last_ackt = 0;
    u32 reord = tp->packets_out;
    u32 prior_sacked = tp->sacked_out;
    u32 pkts_acked = 0;
    int flag = 0;
    struct sk_buff *skb;

    while ((skb = skb_peek(&sk->sk_write_queue)) && skb != sk->sk_send_head) {
        struct tcp_skb_cb *scb = TCP_SKB_CB(skb);
        u8 sacked = scb->sacked;
        u32 acked_pcount;
        bool fully = true;

        if (after(scb->end_seq, tp->snd_una)) {
            if (tcp_skb_pcount(skb) == 1 || !after(tp->snd_una, scb->seq))
                break;
            u32 before_pcount = (u32)tcp_skb_pcount(skb);
            if (tcp_trim_head(sk, skb, tp->snd_una - scb->seq))
                break;
            acked_pcount = before_pcount - (u32)tcp_skb_pcount(skb);
            if (!acked_pcount)
                break;
            fully = false;
        } else {
            acked_pcount = (u32)tcp_skb_pcount(skb);
        }

        if (sacked & CB_RETRANS_MARK) {
            if (sacked & CB_RETRANSMITTED)
                tp->retrans_out -= acked_pcount < tp->retrans_out ? acked_pcount : tp->retrans_out;
            flag |= ACKF_RETRANS_DATA_ACKED;
        } else {
            last_ackt = scb->when;
            if (!have_first) {
                first_ackt = last_ackt;
                have_first = true;
            }
            if (!(sacked & CB_SACKED) && pkts_acked < reord)
                reord = pkts_acked;
            if (!after(scb->end_seq, tp->high_seq))
                flag |= ACKF_ORIG_SACK_ACKED;
        }
        if (sacked & CB_SACKED)
            tp->sacked_out -= acked_pcount < tp->sacked_out ? acked_pcount : tp->sacked_out;
        if (sacked & CB_LOST)
            tp->lost_out -= acked_pcount < tp->lost_out ? acked_pcount : tp->lost_out;
        tp->packets_out -= acked_pcount < tp->packets_out ? acked_pcount : tp->packets_out;
        pkts_acked += acked_pcount;

        if (scb->tcp_flags & TCPHDR_SYN) {
            flag |= ACKF_SYN_ACKED;
            tp->retrans_stamp = 0;
        } else {
            flag |= ACKF_DATA_ACKED;
        }
        if (!fully)
            break;

        __skb_unlink(skb, &sk->sk_write_queue);
        sk->sk_wmem_queued -= (int)skb->truesize;
        sk_mem_uncharge(sk, (int)skb->truesize);
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
        if (skb == tp->retransmit_skb_hint)
            tp->retransmit_skb_hint = nullptr;
        if (skb == tp->lost_skb_hint)
            tp->lost_skb_hint = nullptr;
        __kfree_skb(skb);
    }

    if (between(tp->snd_up, prior_snd_una, tp->snd_una))
        tp->snd_up = tp->snd_una;
    if (skb && skb != sk->sk_send_head && (TCP_SKB_CB(skb)->sacked & CB_SACKED))
        flag |= ACKF_SACK_RENEGING;

    u32 now = tcp_time_stamp();
    long seq_rtt_us = -1, ca_rtt_us = -1;
    if (have_first) {
        seq_rtt_us = ticks_to_us(now - first_ackt);
        ca_rtt_us = ticks_to_us(now - last_ackt);
    }
    bool rtt_update = tcp_ack_update_rtt(sk, flag, seq_rtt_us, sack_rtt_us);

    if (flag & ACKF_ACKED) {
        tcp_rearm_rto(sk);
        if (icsk->icsk_mtup.probe_size && !after(tp->mtu_probe.probe_seq_end, tp->snd_una))
            tcp_mtup_probe_success(sk);
        if (tcp_is_reno(tp)) {
            // Without SACK, duplicate ACKs were counted in sacked_out; each
            // acknowledged packet past the first stands for one of them.
            if (pkts_acked > 0) {
                u32 dec = pkts_acked - 1;
                tp->sacked_out -= dec < tp->sacked_out ? dec : tp->sacked_out;
            }
            tcp_check_reno_reordering(sk, (int)pkts_acked);
        } else {
            if ((int)reord < prior_fackets)
                tcp_update_reordering(sk, (int)(tp->fackets_out - reord), 0);
            u32 delta = (tp->rx_opt.sack_ok & TCP_FACK_ENABLED) ? pkts_acked : prior_sacked - tp->sacked_out;
            tp->lost_cnt_hint -= (int)((u32)tp->lost_cnt_hint < delta ? (u32)tp->lost_cnt_hint : delta);
        }
        tp->fackets_out -= pkts_acked < tp->fackets_out ? pkts_acked : tp->fackets_out;
        if (icsk->icsk_ca_ops->pkts_acked)
            icsk->icsk_ca_ops->pkts_acked(sk, pkts_acked, (s32)ca_rtt_us);
    } else if (skb && skb != sk->sk_send_head && rtt_update && sack_rtt_us >= 0 &&
               sack_rtt_us > ticks_to_us(now - TCP_SKB_CB(skb)->when)) {
        // Only SACKed data gave a sample, and it is older than the head's
        // last transmission: the head was retransmitted; its timer restarts.
        tcp_rearm_rto(sk);
    }

    if (!tp->packets_out && tcp_is_sack(tp)) {
        u8 st = icsk->icsk_ca_state;
        if (tp->lost_out) {
            pr_debug("TCP: Leak l=%u %d\n", tp->lost_out, st);
            tp->lost_out = 0;
        }
        if (tp->sacked_out) {
            pr_debug("TCP: Leak s=%u %d\n", tp->sacked_out, st);
            tp->sacked_out = 0;
        }
        if (tp->retrans_out) {
            pr_debug("TCP: Leak r=%u %d\n", tp->retrans_out, st);
            tp->retrans_out = 0;
        }
    }
    return flag;
}

void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (before(ack, tp->tlp_high_seq))
        return;
    if (ack == tp->tlp_high_seq && !(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP | ACKF_DATA_SACKED))) {
        // A duplicate ACK for the probe: the original arrived, nothing lost.
        tp->tlp_high_seq = 0;
        return;
    }
    if (after(ack, tp->tlp_high_seq)) {
        tp->tlp_high_seq = 0;
        if (!(flag & ACKF_DSACKING_ACK)) {
            // The probe repaired a loss: a one-shot window reduction.
            tcp_init_cwnd_reduction(sk, true);
            tcp_set_ca_state(sk, TCP_CA_CWR);
            tp->snd_cwnd = tp->snd_ssthresh;
            tp->snd_cwnd_stamp = tcp_time_stamp();
            tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
            tcp_try_keep_open(sk);
            mib(sk, TOVIX_MIB_TCPLOSSPROBERECOVERY);
        }
    }
}

void tcp_resume_early_retransmit(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tcp_rearm_rto(sk);
    // The socket's settings may have changed since the timer was armed.
    if (!tp->do_early_retrans)
        return;
    tcp_enter_recovery(sk, false);
    tcp_update_scoreboard(sk, 1);
    tcp_xmit_retransmit_queue(sk);
}

static bool tcp_may_raise_cwnd(const struct sock *sk, int flag)
{
    if (tcp_in_cwnd_reduction(sk))
        return false;
    if (tcp_sk(sk)->reordering > sysctl_tcp_reordering)
        return (flag & ACKF_FORWARD_PROGRESS) != 0;
    return (flag & ACKF_DATA_ACKED) != 0;
}

static void tcp_ack_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (!after(TCP_SKB_CB(sk->sk_send_head)->end_seq, tcp_wnd_end(tp))) {
        icsk->icsk_backoff = 0;
        inet_csk_clear_xmit_timer(sk, ICSK_TIME_PROBE0);
    } else {
        u64 when = (u64)icsk->icsk_rto << icsk->icsk_backoff;
        if (when > TCP_RTO_MAX)
            when = TCP_RTO_MAX;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, (unsigned long)when, TCP_RTO_MAX);
    }
}

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    u32 prior_snd_una = tp->snd_una;
    u32 ack_seq = cb->seq;
    u32 ack = cb->ack_seq;
    u32 prior_packets = tp->packets_out;
    int prior_unsacked = (int)(tp->packets_out - tp->sacked_out);
    long sack_rtt_us = -1;

    if (before(ack, prior_snd_una)) {
        // RFC 5961: an ACK too far below snd_una is probably forged.
        if (before(ack, prior_snd_una - tp->max_window)) {
            tcp_send_challenge_ack(sk);
            return -1;
        }
        if (cb->sacked) {
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
            tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
        }
        if (sock_flag(sk, SOCK_DBG))
            pr_debug("Ack %u before %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return 0;
    }
    if (after(ack, tp->snd_nxt)) {
        if (sock_flag(sk, SOCK_DBG))
            pr_debug("Ack %u after %u:%u\n", ack, tp->snd_una, tp->snd_nxt);
        return -1;
    }

    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS || icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);

    if (after(ack, prior_snd_una)) {
        flag |= ACKF_SND_UNA_ADVANCED;
        icsk->icsk_retransmits = 0;
    }
    int prior_fackets = (int)tp->fackets_out;

    if (flag & ACKF_UPDATE_TS_RECENT)
        tcp_replace_ts_recent(tp, ack_seq);

    if (!(flag & ACKF_SLOWPATH) && after(ack, prior_snd_una)) {
        // In-order stream: the window cannot have changed (prediction
        // compared it), so skip the checks.
        tp->snd_wl1 = ack_seq;
        tp->snd_una = ack;
        flag |= ACKF_WIN_UPDATE;
        tcp_ca_event(sk, CA_EVENT_FAST_ACK);
        mib(sk, TOVIX_MIB_TCPHPACKS);
    } else {
        if (ack_seq != cb->end_seq)
            flag |= ACKF_DATA;
        else
            mib(sk, TOVIX_MIB_TCPPUREACKS);
        flag |= tcp_ack_update_window(sk, skb, ack, ack_seq);
        if (cb->sacked)
            flag |= tcp_sacktag_write_queue(sk, skb, prior_snd_una, &sack_rtt_us);
        if (tcp_hdr(skb)->ece && !tcp_hdr(skb)->syn && (tp->ecn_flags & ECN_NEGOTIATED))
            flag |= ACKF_ECE;
        tcp_ca_event(sk, CA_EVENT_SLOW_ACK);
    }

    sk->sk_err_soft = 0;
    icsk->icsk_probes_out = 0;
    tp->rcv_tstamp = tcp_time_stamp();

    if (!prior_packets) {
        if (flag & ACKF_DSACKING_ACK)
            tcp_fastretrans_alert(sk, 0, prior_unsacked, false, flag);
        if (sk->sk_send_head)
            tcp_ack_probe(sk);
        if (tp->tlp_high_seq)
            tcp_process_tlp_ack(sk, ack, flag);
        return 1;
    }

    flag |= tcp_clean_rtx_queue(sk, prior_fackets, prior_snd_una, sack_rtt_us);
    u32 acked = prior_packets - tp->packets_out;

    if (tcp_may_raise_cwnd(sk, flag)) {
        icsk->icsk_ca_ops->cong_avoid(sk, ack, acked);
        tp->snd_cwnd_stamp = tcp_time_stamp();
    }
    if (!(flag & ACKF_NOT_DUP) || (flag & ACKF_CA_ALERT) || icsk->icsk_ca_state != TCP_CA_Open) {
        bool is_dupack = !(flag & (ACKF_SND_UNA_ADVANCED | ACKF_NOT_DUP));
        tcp_fastretrans_alert(sk, (int)acked, prior_unsacked, is_dupack, flag);
    }
    if (tp->tlp_high_seq)
        tcp_process_tlp_ack(sk, ack, flag);
    if ((flag & ACKF_FORWARD_PROGRESS) || !(flag & ACKF_NOT_DUP))
        confirm_route(sk);
    if (icsk->icsk_pending == ICSK_TIME_RETRANS)
        tcp_schedule_loss_probe(sk);
    tcp_update_pacing_rate(sk);
    return 1;
}

// ---------------------------------------------------------------------
// Data receive

void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tcp_is_sack(tp) || !sysctl_tcp_dsack)
        return;
    mib(sk, before(seq, tp->rcv_nxt) ? TOVIX_MIB_TCPDSACKOLDSENT : TOVIX_MIB_TCPDSACKOFOSENT);
    tp->rx_opt.dsack = 1;
    tp->duplicate_sack[0].start_seq = seq;
    tp->duplicate_sack[0].end_seq = end_seq;
}

static bool tcp_sack_extend(struct tcp_sack_block *sp, u32 seq, u32 end_seq)
{
    if (!after(seq, sp->end_seq) && !after(sp->start_seq, end_seq)) {
        if (before(seq, sp->start_seq))
            sp->start_seq = seq;
        if (after(end_seq, sp->end_seq))
            sp->end_seq = end_seq;
        return true;
    }
    return false;
}

void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.dsack)
        tcp_dsack_set(sk, seq, end_seq);
    else
        tcp_sack_extend(tp->duplicate_sack, seq, end_seq);
}

void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

    if (cb->end_seq != cb->seq && before(cb->seq, tp->rcv_nxt)) {
        // Our ACK for it was probably lost.
        mib(sk, TOVIX_MIB_DELAYEDACKLOST);
        tcp_enter_quickack_mode(sk);
        if (tcp_is_sack(tp) && sysctl_tcp_dsack) {
            u32 end_seq = after(cb->end_seq, tp->rcv_nxt) ? tp->rcv_nxt : cb->end_seq;
            tcp_dsack_set(sk, cb->seq, end_seq);
        }
    }
    tcp_send_ack(sk);
}

// Block 0 grew: absorb any other block it now touches.
static void tcp_sack_maybe_coalesce(struct tcp_sock *tp)
{
    struct tcp_sack_block *sp = &tp->selective_acks[0];
    int i = 1;
    while (i < tp->rx_opt.num_sacks) {
        struct tcp_sack_block *swalk = &tp->selective_acks[i];
        if (tcp_sack_extend(sp, swalk->start_seq, swalk->end_seq)) {
            tp->rx_opt.num_sacks--;
            for (int j = i; j < tp->rx_opt.num_sacks; j++)
                tp->selective_acks[j] = tp->selective_acks[j + 1];
            continue;
        }
        i++;
    }
}

static void tcp_sack_new_ofo_skb(struct sock *sk, u32 seq, u32 end_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_sack_block *sp = tp->selective_acks;
    int cur = tp->rx_opt.num_sacks;

    if (!cur)
        goto new_sack;
    for (int i = 0; i < cur; i++) {
        if (tcp_sack_extend(&sp[i], seq, end_seq)) {
            // The most recently changed block is reported first.
            struct tcp_sack_block b = sp[i];
            for (int j = i; j > 0; j--)
                sp[j] = sp[j - 1];
            sp[0] = b;
            if (cur > 1)
                tcp_sack_maybe_coalesce(tp);
            return;
        }
    }
    if (cur >= TCP_NUM_SACKS)
        cur = TCP_NUM_SACKS - 1; // the oldest is forgotten
    for (int j = cur; j > 0; j--)
        sp[j] = sp[j - 1];
new_sack:
    sp[0].start_seq = seq;
    sp[0].end_seq = end_seq;
    tp->rx_opt.num_sacks = (u8)(cur + 1);
}

// In-order progress: blocks now below rcv_nxt are no longer news.
static void tcp_sack_remove(struct tcp_sock *tp)
{
    if (skb_queue_empty(&tp->out_of_order_queue)) {
        tp->rx_opt.num_sacks = 0;
        return;
    }
    int n = 0;
    for (int i = 0; i < tp->rx_opt.num_sacks; i++) {
        struct tcp_sack_block *sp = &tp->selective_acks[i];
        if (!before(tp->rcv_nxt, sp->start_seq)) {
            WARN_ON(before(tp->rcv_nxt, sp->end_seq));
            continue;
        }
        tp->selective_acks[n++] = *sp;
    }
    tp->rx_opt.num_sacks = (u8)n;
}

static bool tcp_try_coalesce(struct sock *sk, struct sk_buff *to, struct sk_buff *from, bool *fragstolen)
{
    int delta;
    *fragstolen = false;
    if (TCP_SKB_CB(from)->tcp_flags & TCPHDR_FIN)
        return false;
    if (TCP_SKB_CB(from)->seq != TCP_SKB_CB(to)->end_seq)
        return false;
    if (!skb_try_coalesce(to, from, fragstolen, &delta))
        return false;
    (void)atomic_add_return(delta, &sk->sk_rmem_alloc);
    sk_mem_charge(sk, delta);
    mib(sk, TOVIX_MIB_TCPRCVCOALESCE);
    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->ack_seq = TCP_SKB_CB(from)->ack_seq;
    return true;
}

int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen)
{
    struct sk_buff *tail = skb_peek_tail(&sk->sk_receive_queue);
    __skb_pull(skb, (unsigned)hdrlen);
    int eaten = tail && tcp_try_coalesce(sk, tail, skb, fragstolen) ? 1 : 0;
    tcp_sk(sk)->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
    if (!eaten) {
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        skb_set_owner_r(skb, sk);
    }
    return eaten;
}

static void tcp_ofo_queue(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 dsack_high = tp->rcv_nxt;
    struct sk_buff *skb;

    while ((skb = skb_peek(&tp->out_of_order_queue))) {
        struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
        if (after(cb->seq, tp->rcv_nxt))
            break;
        if (before(cb->seq, dsack_high)) {
            u32 dsack = dsack_high;
            if (before(cb->end_seq, dsack_high))
                dsack_high = cb->end_seq;
            tcp_dsack_extend(sk, cb->seq, dsack);
        }
        __skb_unlink(skb, &tp->out_of_order_queue);
        if (!after(cb->end_seq, tp->rcv_nxt)) {
            pr_debug("ofo packet was already received\n");
            __kfree_skb(skb);
            continue;
        }
        pr_debug("ofo requeuing : rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        __skb_queue_tail(&sk->sk_receive_queue, skb);
        tp->rcv_nxt = cb->end_seq;
        if (cb->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);
    }
}

static void tcp_data_queue_ofo(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff_head *q = &tp->out_of_order_queue;
    u32 seq, end_seq;

    tcp_ecn_check_ce(sk, skb);
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        mib(sk, TOVIX_MIB_TCPOFODROP);
        __kfree_skb(skb);
        return;
    }
    tp->pred_flags = 0;
    inet_csk_schedule_ack(sk);
    mib(sk, TOVIX_MIB_TCPOFOQUEUE);
    seq = TCP_SKB_CB(skb)->seq;
    end_seq = TCP_SKB_CB(skb)->end_seq;
    pr_debug("out of order segment: rcv_next %X seq %X - %X\n", tp->rcv_nxt, seq, end_seq);

    struct sk_buff *tail = skb_peek_tail(q);
    if (!tail) {
        if (tcp_is_sack(tp)) {
            tp->rx_opt.num_sacks = 1;
            tp->selective_acks[0].start_seq = seq;
            tp->selective_acks[0].end_seq = end_seq;
        }
        __skb_queue_head(q, skb);
        goto end;
    }

    if (seq == TCP_SKB_CB(tail)->end_seq) {
        bool fragstolen;
        if (!tcp_try_coalesce(sk, tail, skb, &fragstolen)) {
            __skb_queue_after(q, tail, skb);
        } else {
            tcp_grow_window(sk, skb);
            kfree_skb_partial(skb, fragstolen);
            skb = nullptr;
        }
        if (!tp->rx_opt.num_sacks || tp->selective_acks[0].end_seq != seq)
            goto add_sack;
        tp->selective_acks[0].end_seq = end_seq;
        goto end;
    }

    {
        // The last queued segment starting at or before the new one.
        struct sk_buff *prev = tail;
        while (after(TCP_SKB_CB(prev)->seq, seq)) {
            if (prev == skb_peek(q)) {
                prev = nullptr;
                break;
            }
            prev = prev->prev;
        }

        if (prev && before(seq, TCP_SKB_CB(prev)->end_seq)) {
            if (!after(end_seq, TCP_SKB_CB(prev)->end_seq)) {
                // All of it is already here.
                mib(sk, TOVIX_MIB_TCPOFOMERGE);
                __kfree_skb(skb);
                skb = nullptr;
                tcp_dsack_set(sk, seq, end_seq);
                goto add_sack;
            }
            if (after(seq, TCP_SKB_CB(prev)->seq)) {
                tcp_dsack_set(sk, seq, TCP_SKB_CB(prev)->end_seq);
            } else {
                // Same start, the new one longer: it replaces prev's place.
                prev = (prev == skb_peek(q)) ? nullptr : prev->prev;
            }
        }
        if (!prev)
            __skb_queue_head(q, skb);
        else
            __skb_queue_after(q, prev, skb);

        // Drop what the new segment covers wholly.
        struct sk_buff *next;
        while (!skb_queue_is_last(q, skb)) {
            next = skb->next;
            if (!after(end_seq, TCP_SKB_CB(next)->seq))
                break;
            if (before(end_seq, TCP_SKB_CB(next)->end_seq)) {
                tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, end_seq);
                break;
            }
            __skb_unlink(next, q);
            tcp_dsack_extend(sk, TCP_SKB_CB(next)->seq, TCP_SKB_CB(next)->end_seq);
            mib(sk, TOVIX_MIB_TCPOFOMERGE);
            __kfree_skb(next);
        }
    }

add_sack:
    if (tcp_is_sack(tp))
        tcp_sack_new_ofo_skb(sk, seq, end_seq);
end:
    if (skb) {
        tcp_grow_window(sk, skb);
        skb_set_owner_r(skb, sk);
    }
}

void tcp_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inet_csk_schedule_ack(sk);
    sk->sk_shutdown |= RCV_SHUTDOWN;
    sock_set_flag(sk, SOCK_DONE);

    switch (sk->sk_state) {
    case TCP_SYN_RECV:
    case TCP_ESTABLISHED:
        tcp_set_state(sk, TCP_CLOSE_WAIT);
        inet_csk(sk)->icsk_ack.pingpong = 1;
        break;
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // A retransmitted FIN.
        break;
    case TCP_FIN_WAIT1:
        // Simultaneous close: acknowledge it and wait for our FIN's ACK.
        tcp_send_ack(sk);
        tcp_set_state(sk, TCP_CLOSING);
        break;
    case TCP_FIN_WAIT2:
        tcp_send_ack(sk);
        tcp_time_wait(sk, TCP_TIME_WAIT, 0);
        break;
    default:
        pr_err("TCP: %s: Impossible, sk->sk_state=%d\n", __func__, sk->sk_state);
        break;
    }

    // Nothing after the FIN can be delivered.
    __skb_queue_purge(&tp->out_of_order_queue);
    if (tcp_is_sack(tp)) {
        tp->rx_opt.num_sacks = 0;
        tp->rx_opt.dsack = 0;
    }
    sk_mem_reclaim(sk);

    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        if (sk->sk_shutdown == SHUTDOWN_MASK || sk->sk_state == TCP_CLOSE)
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
        else
            sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
    }
}

void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    int eaten = -1;
    bool fragstolen = false;

    if (cb->seq == cb->end_seq) {
        __kfree_skb(skb);
        return;
    }
    skb_dst_drop(skb);
    bool cwr = tcp_hdr(skb)->cwr;
    __skb_pull(skb, tcp_hdrlen(skb));
    if (cwr)
        tp->ecn_flags &= (u8)~ECN_ECHO_CE;
    tp->rx_opt.dsack = 0;

    if (cb->seq == tp->rcv_nxt) {
        if (tcp_receive_window(tp) == 0)
            goto out_of_window;

        if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && tp->ucopy.len && sock_owned_by_user(sk) &&
            !tp->urg_data) {
            int chunk = (int)skb->len < tp->ucopy.len ? (int)skb->len : tp->ucopy.len;
            __set_current_state(TASK_RUNNING);
            local_bh_enable();
            int err = skb_copy_datagram_iovec(skb, 0, tp->ucopy.iov, chunk);
            local_bh_disable();
            if (!err) {
                tp->ucopy.len -= chunk;
                tp->copied_seq += (u32)chunk;
                eaten = chunk == (int)skb->len;
                tcp_rcv_space_adjust(sk);
            }
        }
        if (eaten <= 0) {
            if (eaten < 0 && tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
                __kfree_skb(skb);
                return;
            }
            eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
        }
        tp->rcv_nxt = cb->end_seq;
        if (skb->len)
            tcp_event_data_recv(sk, skb);
        if (cb->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);

        if (!skb_queue_empty(&tp->out_of_order_queue)) {
            tcp_ofo_queue(sk);
            // The hole is filled: tell the peer at once.
            if (skb_queue_empty(&tp->out_of_order_queue))
                inet_csk(sk)->icsk_ack.pingpong = 0;
        }
        if (tp->rx_opt.num_sacks)
            tcp_sack_remove(tp);
        tcp_fast_path_check(sk);
        if (eaten > 0)
            kfree_skb_partial(skb, fragstolen);
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk);
        return;
    }

    if (!after(cb->end_seq, tp->rcv_nxt)) {
        // A retransmission of what we have: our ACK was lost.
        mib(sk, TOVIX_MIB_DELAYEDACKLOST);
        tcp_dsack_set(sk, cb->seq, cb->end_seq);
        goto out_of_window;
    }

    if (!before(cb->seq, tp->rcv_nxt + (u32)tcp_receive_window(tp)))
        goto out_of_window;

    tcp_enter_quickack_mode(sk);

    if (before(cb->seq, tp->rcv_nxt)) {
        // Partly new: report the old part, take the rest in order.
        pr_debug("partial packet: rcv_next %X seq %X - %X\n", tp->rcv_nxt, cb->seq, cb->end_seq);
        tcp_dsack_set(sk, cb->seq, tp->rcv_nxt);
        // The data's start is behind rcv_nxt; the reader skips by copied_seq.
        if (!tcp_receive_window(tp))
            goto out_of_window;
        if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
            __kfree_skb(skb);
            return;
        }
        eaten = tcp_queue_rcv(sk, skb, 0, &fragstolen);
        tp->rcv_nxt = cb->end_seq;
        if (skb->len)
            tcp_event_data_recv(sk, skb);
        if (cb->tcp_flags & TCPHDR_FIN)
            tcp_fin(sk);
        if (!skb_queue_empty(&tp->out_of_order_queue)) {
            tcp_ofo_queue(sk);
            if (skb_queue_empty(&tp->out_of_order_queue))
                inet_csk(sk)->icsk_ack.pingpong = 0;
        }
        if (tp->rx_opt.num_sacks)
            tcp_sack_remove(tp);
        tcp_fast_path_check(sk);
        if (eaten > 0)
            kfree_skb_partial(skb, fragstolen);
        if (!sock_flag(sk, SOCK_DEAD))
            sk->sk_data_ready(sk);
        return;
    }

    tcp_data_queue_ofo(sk, skb);
    return;

out_of_window:
    tcp_enter_quickack_mode(sk);
    inet_csk_schedule_ack(sk);
    __kfree_skb(skb);
}

// ---------------------------------------------------------------------
// Urgent data

static void tcp_check_urg(struct sock *sk, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 ptr = be16_to_cpu(th->urg_ptr);

    // BSD points one past the urgent byte; RFC 1122 at it.
    if (ptr && !sysctl_tcp_stdurg)
        ptr--;
    ptr += be32_to_cpu(th->seq);

    if (after(tp->copied_seq, ptr))
        return;
    if (before(ptr, tp->rcv_nxt))
        return;
    if (tp->urg_data && !after(ptr, tp->urg_seq))
        return;

    sk_send_sigurg(sk);

    // A new mark replaces an unread one: the old byte, if it sits at the
    // read position and is not inline, is skipped so the stream goes on.
    if (tp->urg_seq == tp->copied_seq && tp->urg_data && !sock_flag(sk, SOCK_URGINLINE) &&
        tp->copied_seq != tp->rcv_nxt) {
        struct sk_buff *skb = skb_peek(&sk->sk_receive_queue);
        tp->copied_seq++;
        if (skb && !before(tp->copied_seq, TCP_SKB_CB(skb)->end_seq)) {
            __skb_unlink(skb, &sk->sk_receive_queue);
            __kfree_skb(skb);
        }
    }
    tp->urg_data = URG_NOTYET;
    tp->urg_seq = ptr;
    tp->pred_flags = 0;
}

void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (th->urg)
        tcp_check_urg(sk, th);
    if (tp->urg_data == URG_NOTYET) {
        u32 ptr = tp->urg_seq - be32_to_cpu(th->seq) + (u32)(th->doff * 4) - (th->syn ? 1u : 0u);
        // Is the urgent byte in this segment?  Offsets count from the
        // header, which may already have been pulled.
        u32 hdr_off = (u32)(skb->data - (unsigned char *)th);
        if (ptr < skb->len + hdr_off && ptr >= (u32)(th->doff * 4)) {
            u8 tmp;
            if (skb_copy_bits(skb, (int)ptr - (int)hdr_off, &tmp, 1))
                return;
            tp->urg_data = (u16)(URG_VALID | tmp);
            if (!sock_flag(sk, SOCK_DEAD))
                sk->sk_data_ready(sk);
        }
    }
}

int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (size == 0)
        return 0;
    if (size > 0x7fffffff - sizeof(struct tcphdr))
        return -ENOMEM;
    struct sk_buff *skb = alloc_skb((unsigned)(size + sizeof(struct tcphdr)), sk->sk_allocation);
    if (!skb)
        return -ENOMEM;
    if (tcp_try_rmem_schedule(sk, skb, skb->truesize)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    struct tcphdr *th = (struct tcphdr *)skb_put(skb, sizeof(*th));
    skb_reset_transport_header(skb);
    memset(th, 0, sizeof(*th));
    if (memcpy_fromiovec(skb_put(skb, (unsigned)size), msg->msg_iov, (int)size)) {
        kfree_skb(skb);
        return -ENOMEM;
    }
    TCP_SKB_CB(skb)->seq = tp->rcv_nxt;
    TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + (u32)size;
    TCP_SKB_CB(skb)->ack_seq = tp->snd_una - 1;
    TCP_SKB_CB(skb)->tcp_flags = 0;
    bool fragstolen;
    if (tcp_queue_rcv(sk, skb, sizeof(*th), &fragstolen))
        kfree_skb_partial(skb, fragstolen);
    return (int)size;
}

// ---------------------------------------------------------------------
// Connection events

void tcp_reset(struct sock *sk)
{
    switch (sk->sk_state) {
    case TCP_SYN_SENT:
        sk->sk_err = ECONNREFUSED;
        break;
    case TCP_CLOSE_WAIT:
        sk->sk_err = EPIPE;
        break;
    case TCP_CLOSE:
        return;
    default:
        sk->sk_err = ECONNRESET;
        break;
    }
    // Readers of sk_err must see it before they see the state change.
    __atomic_thread_fence(__ATOMIC_RELEASE);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
    tcp_done(sk);
}

void tcp_initialize_rcv_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 hint = tp->advmss < tp->mss_cache ? tp->advmss : tp->mss_cache;
    if (hint > tp->rcv_wnd / 2)
        hint = tp->rcv_wnd / 2;
    if (hint > TCP_MIN_RCVMSS)
        hint = TCP_MIN_RCVMSS;
    if (hint < TCP_MIN_MSS)
        hint = TCP_MIN_MSS;
    inet_csk(sk)->icsk_ack.rcv_mss = (u16)hint;
}

static inline u32 keepalive_time_when(const struct tcp_sock *tp)
{
    return tp->keepalive_time ? tp->keepalive_time : (u32)sysctl_tcp_keepalive_time;
}

void tcp_finish_connect(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    tcp_set_state(sk, TCP_ESTABLISHED);
    if (skb) {
        if (icsk->icsk_af_ops && icsk->icsk_af_ops->sk_rx_dst_set)
            icsk->icsk_af_ops->sk_rx_dst_set(sk, skb);
        security_inet_conn_established(sk, skb);
    }
    if (icsk->icsk_af_ops && icsk->icsk_af_ops->rebuild_header)
        icsk->icsk_af_ops->rebuild_header(sk);
    tcp_init_metrics(sk);
    tcp_init_congestion_control(sk);
    // The first send must not look like a restart after idle.
    tp->lsndtime = tcp_time_stamp();
    tcp_init_buffer_space(sk);
    if (sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, keepalive_time_when(tp));
    if (!tp->rx_opt.snd_wscale)
        __tcp_fast_path_on(tp, tp->snd_wnd);
    else
        tp->pred_flags = 0;
    if (!sock_flag(sk, SOCK_DEAD)) {
        sk->sk_state_change(sk);
        sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);
    }
}

// ---------------------------------------------------------------------
// Validation and the established fast path

static bool tcp_validate_paws_ok(struct sock *sk, const struct sk_buff *skb, const struct tcphdr *th)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->rx_opt.saw_tstamp || !tcp_paws_discard(sk, skb))
        return true;
    if (th->rst)
        return true; // a RST is judged by its sequence number alone
    mib(sk, TOVIX_MIB_PAWSESTABREJECTED);
    tcp_send_dupack(sk, skb);
    return false;
}

static inline bool tcp_sequence(const struct tcp_sock *tp, u32 seq, u32 end_seq)
{
    return !before(end_seq, tp->rcv_wup) && !after(seq, tp->rcv_nxt + (u32)tcp_receive_window(tp));
}

bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

    if (tcp_fast_parse_options(skb, th, tp) && !tcp_validate_paws_ok(sk, skb, th))
        goto discard;

    if (!tcp_sequence(tp, cb->seq, cb->end_seq)) {
        if (!th->rst) {
            if (th->syn)
                goto syn_challenge;
            tcp_send_dupack(sk, skb);
        }
        goto discard;
    }

    if (th->rst) {
        // RFC 5961: only an exact RST resets; others in window get a
        // challenge the real peer will answer with an exact one.
        if (cb->seq == tp->rcv_nxt)
            tcp_reset(sk);
        else
            tcp_send_challenge_ack(sk);
        goto discard;
    }

    if (th->syn) {
    syn_challenge:
        if (syn_inerr)
            TCP_INC_STATS_BH(netof(sk), TCP_MIB_INERRS);
        mib(sk, TOVIX_MIB_TCPSYNCHALLENGE);
        tcp_send_challenge_ack(sk);
        goto discard;
    }
    return true;

discard:
    __kfree_skb(skb);
    return false;
}

// A segment the receive handler already verified (it checks short ones on
// arrival) is marked csum_valid, and its csum then holds the sum of its
// bytes alone: summing it again would count the data twice and lose the
// pseudo-header.
static inline bool tcp_csum_known_good(const struct sk_buff *skb)
{
    return skb->csum_valid || skb_csum_unnecessary(skb);
}

static inline bool tcp_checksum_bad(struct sk_buff *skb)
{
    return !tcp_csum_known_good(skb) && __skb_checksum_complete(skb);
}

static inline void store_ts_if_at_wup(struct tcp_sock *tp)
{
    if (tp->rx_opt.saw_tstamp && tp->rcv_nxt == tp->rcv_wup)
        tcp_store_ts_recent(tp);
}

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);

    if (!sk->sk_rx_dst && inet_csk(sk)->icsk_af_ops && inet_csk(sk)->icsk_af_ops->sk_rx_dst_set)
        inet_csk(sk)->icsk_af_ops->sk_rx_dst_set(sk, skb);
    tp->rx_opt.saw_tstamp = 0;

    // Header prediction: PSH and the reserved bits are ignored, every
    // other flag and the window must be what we expect.
    u32 word = tcp_flag_word(th);
    // In the little-endian load of bytes 12..15: reserved bits are the low
    // nibble of byte 12, PSH bit 3 of byte 13.
    u32 masked = word & ~(u32)((TCP_RESERVED_BITS) | TCP_FLAG_PSH);
    if (tp->pred_flags && masked == tp->pred_flags && cb->seq == tp->rcv_nxt && !after(cb->ack_seq, tp->snd_nxt)) {
        unsigned int tcp_header_len = tp->tcp_header_len;

        if (tcp_header_len == sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED) {
            if (!tcp_parse_aligned_timestamp(tp, th))
                goto slow_path;
            // An older timestamp needs the full PAWS judgement.
            if ((s32)(tp->rx_opt.rcv_tsval - tp->rx_opt.ts_recent) < 0)
                goto slow_path;
        }

        if (len <= tcp_header_len) {
            if (len == tcp_header_len) {
                store_ts_if_at_wup(tp);
                tcp_ack(sk, skb, 0);
                __kfree_skb(skb);
                tcp_data_snd_check(sk);
                return;
            }
            TCP_INC_STATS_BH(netof(sk), TCP_MIB_INERRS);
            goto discard;
        }

        int eaten = 0;
        bool fragstolen = false;
        int payload = (int)(len - tcp_header_len);

        if (tp->ucopy.task == current && tp->copied_seq == tp->rcv_nxt && payload <= tp->ucopy.len &&
            sock_owned_by_user(sk)) {
            __set_current_state(TASK_RUNNING);
            local_bh_enable();
            int err;
            if (tcp_csum_known_good(skb))
                err = skb_copy_datagram_iovec(skb, (int)tcp_header_len, tp->ucopy.iov, payload);
            else
                err = skb_copy_and_csum_datagram_iovec(skb, (int)tcp_header_len, tp->ucopy.iov);
            local_bh_disable();
            if (!err) {
                tp->ucopy.len -= payload;
                tp->copied_seq += (u32)payload;
                eaten = 1;
                tcp_rcv_space_adjust(sk);
                store_ts_if_at_wup(tp);
                tcp_rcv_rtt_measure_ts(sk, skb);
                __skb_pull(skb, tcp_header_len);
                tp->rcv_nxt = cb->end_seq;
                mib(sk, TOVIX_MIB_TCPHPHITSTOUSER);
            }
        }
        if (!eaten) {
            if (tcp_checksum_bad(skb))
                goto csum_error;
            if ((int)skb->truesize > sk->sk_forward_alloc)
                goto step5;
            store_ts_if_at_wup(tp);
            tcp_rcv_rtt_measure_ts(sk, skb);
            mib(sk, TOVIX_MIB_TCPHPHITS);
            eaten = tcp_queue_rcv(sk, skb, (int)tcp_header_len, &fragstolen);
        }

        tcp_event_data_recv(sk, skb);
        if (cb->ack_seq != tp->snd_una) {
            tcp_ack(sk, skb, ACKF_DATA);
            tcp_data_snd_check(sk);
            if (!inet_csk_ack_scheduled(sk))
                goto no_ack;
        }
        __tcp_ack_snd_check(sk, 0);
    no_ack:
        if (eaten)
            kfree_skb_partial(skb, fragstolen);
        sk->sk_data_ready(sk);
        return;
    }

slow_path:
    if (len < (unsigned)th->doff * 4 || tcp_checksum_bad(skb))
        goto csum_error;
    if (!th->ack && !th->rst)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 1))
        return;

step5:
    if (tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) < 0)
        goto discard;
    tcp_rcv_rtt_measure_ts(sk, skb);
    tcp_urg(sk, skb, th);
    tcp_data_queue(sk, skb);
    tcp_data_snd_check(sk);
    tcp_ack_snd_check(sk);
    return;

csum_error:
    TCP_INC_STATS_BH(netof(sk), TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(netof(sk), TCP_MIB_INERRS);
discard:
    __kfree_skb(skb);
}

// ---------------------------------------------------------------------
// Every other state

// Options a rejected SYN-ACK brought must not stick.
static void tcp_reset_options(struct tcp_sock *tp, u16 saved_clamp)
{
    tcp_clear_options(&tp->rx_opt);
    tp->rx_opt.mss_clamp = saved_clamp;
}

static bool tcp_rcv_fastopen_synack(struct sock *sk, struct sk_buff *synack, struct tcp_fastopen_cookie *cookie)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *data = tp->syn_data ? skb_peek(&sk->sk_write_queue) : nullptr;
    u16 mss = tp->rx_opt.mss_clamp;

    if (mss == tp->rx_opt.user_mss) {
        // The clamp is the user's: find what the peer itself offered.
        struct tcp_options_received opt;
        memset(&opt, 0, sizeof(opt));
        tcp_parse_options(synack, &opt, 0, nullptr);
        mss = opt.mss_clamp;
    }
    if (!tp->syn_fastopen)
        cookie->len = -1;
    bool syn_drop = cookie->len <= 0 && data && tp->total_retrans;
    tcp_fastopen_cache_set(sk, mss, cookie, syn_drop);

    if (data) {
        // The SYN-ACK did not cover the data: send it again as usual.
        struct sk_buff *skb = data;
        while (skb && skb != sk->sk_send_head && skb != (struct sk_buff *)&sk->sk_write_queue) {
            if (__tcp_retransmit_skb(sk, skb))
                break;
            skb = skb->next;
        }
        tcp_rearm_rto(sk);
        mib(sk, TOVIX_MIB_TCPFASTOPENACTIVEFAIL);
        return true;
    }
    tp->syn_data_acked = tp->syn_data;
    if (tp->syn_data_acked)
        mib(sk, TOVIX_MIB_TCPFASTOPENACTIVE);
    return false;
}

static void tcp_take_timestamps(struct tcp_sock *tp)
{
    if (tp->rx_opt.saw_tstamp) {
        tp->rx_opt.tstamp_ok = 1;
        tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
        tcp_store_ts_recent(tp);
    } else {
        tp->tcp_header_len = sizeof(struct tcphdr);
    }
}

static int tcp_rcv_synsent_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_fastopen_cookie foc;
    foc.len = -1;
    u16 saved_clamp = tp->rx_opt.mss_clamp;

    tcp_parse_options(skb, &tp->rx_opt, 0, &foc);
    if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr)
        tp->rx_opt.rcv_tsecr -= tp->tsoffset;

    if (th->ack) {
        u32 ack = TCP_SKB_CB(skb)->ack_seq;
        if (!after(ack, tp->snd_una) || after(ack, tp->snd_nxt))
            goto reset_and_undo;
        // The echo must fall within the life of our SYN.
        if (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr &&
            !between(tp->rx_opt.rcv_tsecr, tp->retrans_stamp, tcp_time_stamp())) {
            mib(sk, TOVIX_MIB_PAWSACTIVEREJECTED);
            goto reset_and_undo;
        }
        if (th->rst) {
            tcp_reset(sk);
            goto discard;
        }
        if (!th->syn)
            goto discard_and_undo;

        if ((tp->ecn_flags & ECN_NEGOTIATED) && (!th->ece || th->cwr))
            tp->ecn_flags &= (u8)~ECN_NEGOTIATED;

        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tcp_ack(sk, skb, ACKF_SLOWPATH);

        tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
        tp->rcv_wup = tp->rcv_nxt;
        // A SYN's window is never scaled.
        tp->snd_wnd = be16_to_cpu(th->window);

        if (!tp->rx_opt.wscale_ok) {
            tp->rx_opt.snd_wscale = tp->rx_opt.rcv_wscale = 0;
            if (tp->window_clamp > 65535)
                tp->window_clamp = 65535;
        }
        tcp_take_timestamps(tp);
        if (tp->rx_opt.saw_tstamp)
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
        if (tcp_is_sack(tp) && sysctl_tcp_fack)
            tp->rx_opt.sack_ok |= TCP_FACK_ENABLED;

        tcp_mtup_init(sk);
        icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tp->copied_seq = tp->rcv_nxt;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        tcp_finish_connect(sk, skb);

        if ((tp->syn_fastopen || tp->syn_data) && tcp_rcv_fastopen_synack(sk, skb, &foc))
            return -1;

        if (sk->sk_write_pending || icsk->icsk_accept_queue.rskq_defer_accept || icsk->icsk_ack.pingpong) {
            // Let the first data carry the ACK of the SYN-ACK.
            inet_csk_schedule_ack(sk);
            icsk->icsk_ack.lrcvtime = tcp_time_stamp();
            tcp_enter_quickack_mode(sk);
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
            goto discard;
        }
        tcp_send_ack(sk);
        return -1;
    }

    if (th->rst)
        goto discard_and_undo;

    if (tp->rx_opt.ts_recent_stamp && tp->rx_opt.saw_tstamp && tcp_paws_reject(&tp->rx_opt, 0))
        goto discard_and_undo;

    if (th->syn) {
        // Both ends opened at once.
        tcp_set_state(sk, TCP_SYN_RECV);
        tcp_take_timestamps(tp);
        tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
        tp->rcv_wup = tp->rcv_nxt;
        tp->snd_wnd = be16_to_cpu(th->window);
        tp->snd_wl1 = TCP_SKB_CB(skb)->seq;
        tp->max_window = tp->snd_wnd;
        if ((tp->ecn_flags & ECN_NEGOTIATED) && !(th->ece && th->cwr))
            tp->ecn_flags &= (u8)~ECN_NEGOTIATED;
        tcp_mtup_init(sk);
        icsk->icsk_sync_mss(sk, icsk->icsk_pmtu_cookie);
        tcp_initialize_rcv_mss(sk);
        tcp_send_synack(sk);
        goto discard;
    }

discard_and_undo:
    tcp_reset_options(tp, saved_clamp);
    goto discard;

reset_and_undo:
    tcp_reset_options(tp, saved_clamp);
    return 1;

discard:
    __kfree_skb(skb);
    return 0;
}

int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len)
{
    (void)len;
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    struct request_sock *req;
    int queued = 0;
    bool acceptable;

    tp->rx_opt.saw_tstamp = 0;

    switch (sk->sk_state) {
    case TCP_CLOSE:
        goto discard;
    case TCP_LISTEN:
        if (th->ack)
            return 1;
        if (th->rst)
            goto discard;
        if (th->syn) {
            if (th->fin)
                goto discard;
            if (icsk->icsk_af_ops->conn_request(sk, skb) < 0)
                return 1;
            // Data in the SYN is taken, if at all, by the request's handling.
            kfree_skb(skb);
            return 0;
        }
        goto discard;
    case TCP_SYN_SENT: {
        int r = tcp_rcv_synsent_state_process(sk, skb, th);
        if (r >= 0)
            return r;
        tcp_urg(sk, skb, th);
        __kfree_skb(skb);
        tcp_data_snd_check(sk);
        return 0;
    }
    default:
        break;
    }

    req = tp->fastopen_rsk;
    if (req) {
        WARN_ON_ONCE(sk->sk_state != TCP_SYN_RECV && sk->sk_state != TCP_FIN_WAIT1);
        if (!tcp_check_req(sk, skb, req, nullptr, true))
            goto discard;
    }

    if (!th->ack && !th->rst)
        goto discard;
    if (!tcp_validate_incoming(sk, skb, th, 0))
        return 0;

    acceptable = tcp_ack(sk, skb, ACKF_SLOWPATH | ACKF_UPDATE_TS_RECENT) > 0;

    switch (sk->sk_state) {
    case TCP_SYN_RECV: {
        if (!acceptable)
            return 1;
        u32 synack_stamp;
        if (req) {
            // The request's SYN-ACK send time lives in TCP's request
            // record, which does not exist yet; without it the timestamp
            // echo gives the sample.
            synack_stamp = 0;
            tp->total_retrans = req->num_retrans;
            reqsk_fastopen_remove(sk, req, false);
        } else {
            synack_stamp = tp->lsndtime;
            if (icsk->icsk_af_ops->rebuild_header)
                icsk->icsk_af_ops->rebuild_header(sk);
            tcp_init_congestion_control(sk);
            tcp_mtup_init(sk);
            tp->copied_seq = tp->rcv_nxt;
            tcp_init_buffer_space(sk);
        }
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        tcp_set_state(sk, TCP_ESTABLISHED);
        sk->sk_state_change(sk);
        if (sk->sk_socket)
            sk_wake_async(sk, SOCK_WAKE_IO, POLL_OUT);

        tp->snd_una = cb->ack_seq;
        tp->snd_wnd = (u32)be16_to_cpu(th->window) << tp->rx_opt.snd_wscale;
        tp->snd_wl1 = cb->seq;

        if (synack_stamp && !tp->total_retrans) {
            long sample = ticks_to_us(tcp_time_stamp() - synack_stamp);
            if (!tp->srtt_us)
                tcp_ack_update_rtt(sk, ACKF_SYN_ACKED, sample, -1);
        }
        if (tp->rx_opt.tstamp_ok)
            tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
        if (req)
            tcp_rearm_rto(sk);
        else
            tcp_init_metrics(sk);
        tcp_update_pacing_rate(sk);
        tp->lsndtime = tcp_time_stamp();
        tcp_initialize_rcv_mss(sk);
        tcp_fast_path_on(tp);
        break;
    }
    case TCP_FIN_WAIT1: {
        if (req) {
            if (!acceptable)
                return 1;
            reqsk_fastopen_remove(sk, req, false);
            tcp_rearm_rto(sk);
        }
        if (tp->snd_una != tp->write_seq)
            break;
        tcp_set_state(sk, TCP_FIN_WAIT2);
        sk->sk_shutdown |= SEND_SHUTDOWN;
        confirm_route(sk);
        if (!sock_flag(sk, SOCK_DEAD)) {
            sk->sk_state_change(sk);
            break;
        }
        if (tp->linger2 < 0 || rcv_data_beyond(tp, skb)) {
            tcp_done(sk);
            mib(sk, TOVIX_MIB_TCPABORTONDATA);
            return 1;
        }
        u32 tmo = tcp_fin_time(sk);
        if (tmo > TCP_FIN_TIMEOUT_MAX) {
            inet_csk_reset_keepalive_timer(sk, tmo - TCP_FIN_TIMEOUT_MAX);
        } else if (th->fin || sock_owned_by_user(sk)) {
            // The FIN is processed below, or the owner may still close.
            inet_csk_reset_keepalive_timer(sk, tmo);
        } else {
            tcp_time_wait(sk, TCP_FIN_WAIT2, (int)tmo);
            goto discard;
        }
        break;
    }
    case TCP_CLOSING:
        if (tp->snd_una == tp->write_seq) {
            tcp_time_wait(sk, TCP_TIME_WAIT, 0);
            goto discard;
        }
        break;
    case TCP_LAST_ACK:
        if (tp->snd_una == tp->write_seq) {
            tcp_update_metrics(sk);
            tcp_done(sk);
            goto discard;
        }
        break;
    default:
        break;
    }

    tcp_urg(sk, skb, th);

    switch (sk->sk_state) {
    case TCP_CLOSE_WAIT:
    case TCP_CLOSING:
    case TCP_LAST_ACK:
        // The peer's FIN came already; anything new is beyond it.
        if (!before(cb->seq, tp->rcv_nxt))
            break;
        [[fallthrough]];
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
        if ((sk->sk_shutdown & RCV_SHUTDOWN) && rcv_data_beyond(tp, skb)) {
            mib(sk, TOVIX_MIB_TCPABORTONDATA);
            tcp_reset(sk);
            return 1;
        }
        [[fallthrough]];
    case TCP_ESTABLISHED:
        tcp_data_queue(sk, skb);
        queued = 1;
        break;
    default:
        break;
    }

    if (sk->sk_state != TCP_CLOSE) {
        tcp_data_snd_check(sk);
        tcp_ack_snd_check(sk);
    }
    if (!queued) {
    discard:
        __kfree_skb(skb);
    }
    return 0;
}
