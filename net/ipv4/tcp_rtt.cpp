// Round-trip time estimation and the retransmission timeout derived from
// it (Jacobson's estimator with power-of-two gains, microsecond state),
// the pacing rate that follows the estimate, and the send-window update
// an ACK brings.
#include <tovix/tcp.h>

#include <tovix/dst.h>
#include <tovix/math64.h>
#include <tovix/time.h>

// The floor of the deviation term: a route may lock its own minimum RTO
// (milliseconds); otherwise 200 ms.
u32 tcp_rto_min(const struct sock *sk)
{
    const struct dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst_metric_locked(dst, RTAX_RTO_MIN))
        return (u32)msecs_to_jiffies(dst_metric(dst, RTAX_RTO_MIN));
    return TCP_RTO_MIN;
}

u32 tcp_rto_min_us(const struct sock *sk) { return jiffies_to_usecs(tcp_rto_min(sk)); }

void tcp_rtt_estimator(struct sock *sk, long mrtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    long m = mrtt_us;
    u32 srtt = tp->srtt_us;

    if (srtt != 0) {
        m -= (long)(srtt >> 3); // m is now the error
        srtt += (u32)m;         // srtt = 7/8 srtt + 1/8 new
        if (m < 0) {
            m = -m;
            m -= (long)(tp->mdev_us >> 2);
            // An RTT falling fast says little about variance; let it raise
            // the deviation at an eighth of the usual gain, so that the RTO
            // does not grow when the path gets faster.
            if (m > 0)
                m >>= 3;
        } else {
            m -= (long)(tp->mdev_us >> 2);
        }
        tp->mdev_us += (u32)m; // mdev = 3/4 mdev + 1/4 new
        if (tp->mdev_us > tp->mdev_max_us) {
            tp->mdev_max_us = tp->mdev_us;
            if (tp->mdev_max_us > tp->rttvar_us)
                tp->rttvar_us = tp->mdev_max_us;
        }
        // Once a round (one window of data) is acknowledged, let the
        // variance decay towards the round's largest deviation.
        if (after(tp->snd_una, tp->rtt_seq)) {
            if (tp->mdev_max_us < tp->rttvar_us)
                tp->rttvar_us -= (tp->rttvar_us - tp->mdev_max_us) >> 2;
            tp->rtt_seq = tp->snd_nxt;
            tp->mdev_max_us = tcp_rto_min_us(sk);
        }
    } else {
        srtt = (u32)m << 3;
        tp->mdev_us = (u32)m << 1;
        u32 floor = tcp_rto_min_us(sk);
        tp->rttvar_us = tp->mdev_us > floor ? tp->mdev_us : floor;
        tp->mdev_max_us = tp->rttvar_us;
        tp->rtt_seq = tp->snd_nxt;
    }
    tp->srtt_us = srtt > 1 ? srtt : 1;
}

void tcp_set_rto(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // srtt/8 + 4 * mdev, where the deviation term never falls below the
    // minimum RTO: rttvar_us carries both.
    u32 rto = (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
    inet_csk(sk)->icsk_rto = rto > TCP_RTO_MAX ? TCP_RTO_MAX : rto;
}

bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us)
{
    const struct tcp_sock *tp = tcp_sk(sk);

    // Karn: an ACK for retransmitted data cannot tell which copy it answers.
    if (flag & ACKF_RETRANS_DATA_ACKED)
        seq_rtt_us = -1;
    if (seq_rtt_us < 0)
        seq_rtt_us = sack_rtt_us;
    // The echoed timestamp answers exactly the segment that carried it,
    // retransmitted or not; but only an ACK of something new echoes one
    // of ours rather than an old value.
    if (seq_rtt_us < 0 && tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && (flag & ACKF_ACKED))
        seq_rtt_us = (long)jiffies_to_usecs(tcp_time_stamp() - tp->rx_opt.rcv_tsecr);
    if (seq_rtt_us < 0)
        return false;

    tcp_rtt_estimator(sk, seq_rtt_us);
    tcp_set_rto(sk);
    inet_csk(sk)->icsk_backoff = 0;
    return true;
}

void tcp_update_pacing_rate(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    // Twice the current rate: cwnd per RTT, with room for slow start.
    u64 rate = (u64)tp->mss_cache * 2 * (USEC_PER_SEC << 3);
    u32 segs = tp->snd_cwnd > tp->packets_out ? tp->snd_cwnd : tp->packets_out;
    rate *= segs;
    u32 capped = sk->sk_max_pacing_rate;
    // A quotient of 2^32 or more is above any cap, as short round trips
    // like loopback's give: the division, a long one on this processor
    // and run on every ACK, is left out then.
    u32 srtt = tp->srtt_us;
    if (!srtt || (rate >> 32) < srtt) {
        if (srtt)
            rate = div64_u64(rate, srtt);
        if (rate < (u64)capped)
            capped = (u32)rate;
    }
    // One store: the packet scheduler reads it without the socket lock.
    __atomic_store_n(&sk->sk_pacing_rate, capped, __ATOMIC_RELAXED);
}

// The peer's window may be taken from a segment that acknowledges new
// data, is newer than the one the window came from, or is that same
// segment offering more.
static inline bool tcp_may_update_window(const struct tcp_sock *tp, u32 ack, u32 ack_seq, u32 nwin)
{
    return after(ack, tp->snd_una) || after(ack_seq, tp->snd_wl1) || (ack_seq == tp->snd_wl1 && nwin > tp->snd_wnd);
}

int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const struct tcphdr *th = tcp_hdr(skb);
    int flag = 0;
    u32 nwin = be16_to_cpu(th->window);

    // A SYN's window is never scaled.
    if (!th->syn)
        nwin <<= tp->rx_opt.snd_wscale;

    if (tcp_may_update_window(tp, ack, ack_seq, nwin)) {
        flag |= ACKF_WIN_UPDATE;
        tp->snd_wl1 = ack_seq;
        if (tp->snd_wnd != nwin) {
            tp->snd_wnd = nwin;
            // The prediction word holds the window: rebuild it.
            tp->pred_flags = 0;
            tcp_fast_path_check(sk);
            if (nwin > tp->max_window) {
                tp->max_window = nwin;
                inet_csk(sk)->icsk_sync_mss(sk, inet_csk(sk)->icsk_pmtu_cookie);
            }
        }
    }
    tp->snd_una = ack;
    return flag;
}
