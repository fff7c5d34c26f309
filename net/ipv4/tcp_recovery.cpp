// Loss recovery: the congestion-avoidance states (Open, Disorder, CWR,
// Recovery, Loss), loss inference from duplicate ACKs and SACK, window
// reduction by proportional rate reduction, undo of reductions that
// spurious retransmissions caused (D-SACK, timestamps, F-RTO), and the
// retransmission timeout's entry into Loss.  All under the socket lock,
// from the ACK path or the owner's timers.
#include <tovix/gfp.h>
#include <tovix/math64.h>
#include <tovix/snmp.h>
#include <tovix/time.h>

#include "tcp_loss_internal.h"

using namespace tcploss;

int sysctl_tcp_frto = 2;

namespace {

void inc_stats(struct sock *sk, int field) { NET_INC_STATS_BH(sock_net(sk), field); }

// How many segments the duplicate ACKs say have left the network.
u32 dupack_measure(const struct tcp_sock *tp) { return is_fack(tp) ? tp->fackets_out : tp->sacked_out + 1; }

bool any_retrans_done(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tp->retrans_out)
        return true;
    const struct sk_buff *skb = wq_head(sk);
    return skb && (TCP_SKB_CB(skb)->sacked & CB_EVER_RETRANSMITTED);
}

u32 current_ssthresh(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_in_cwnd_reduction(sk))
        return tp->snd_ssthresh;
    return max(tp->snd_ssthresh, (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2));
}

void queue_cwr(struct tcp_sock *tp)
{
    if (tp->ecn_flags & ECN_NEGOTIATED)
        tp->ecn_flags |= ECN_SEND_CWR;
}

void clear_all_retrans_hints(struct tcp_sock *tp)
{
    tp->lost_skb_hint = nullptr;
    tp->retransmit_skb_hint = nullptr;
}

bool stream_is_thin(const struct tcp_sock *tp)
{
    return tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH;
}

void skb_mark_lost(struct tcp_sock *tp, struct sk_buff *skb)
{
    if (!(TCP_SKB_CB(skb)->sacked & (CB_LOST | CB_SACKED))) {
        tcp_verify_retransmit_hint(tp, skb);
        tp->lost_out += tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= CB_LOST;
    }
}

// The first transmission arrived after all: no retransmission was made,
// or the peer echoes a timestamp older than the first retransmission.
bool packet_delayed(const struct tcp_sock *tp)
{
    return !tp->retrans_stamp ||
           (tp->rx_opt.saw_tstamp && tp->rx_opt.rcv_tsecr && before(tp->rx_opt.rcv_tsecr, tp->retrans_stamp));
}

bool may_undo(const struct tcp_sock *tp) { return tp->undo_marker && (!tp->undo_retrans || packet_delayed(tp)); }

void moderate_cwnd(struct tcp_sock *tp)
{
    tp->snd_cwnd = min(tp->snd_cwnd, tcp_packets_in_flight(tp) + tp->reordering);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

bool tcp_try_undo_dsack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (tp->undo_marker && !tp->undo_retrans) {
        tcp_undo_cwnd_reduction(sk, false);
        inc_stats(sk, TOVIX_MIB_TCPDSACKUNDO);
        return true;
    }
    return false;
}

bool tcp_try_undo_partial(struct sock *sk, int acked, int prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (tp->undo_marker && packet_delayed(tp)) {
        // The hole was filled by the original segment: reordering, not loss.
        tcp_update_reordering(sk, (int)dupack_measure(tp) + acked, 1);
        if (tp->retrans_out) {
            tcp_cwnd_reduction(sk, prior_unsacked, 0);
            return true;
        }
        if (!any_retrans_done(sk))
            tp->retrans_stamp = 0;
        tcp_undo_cwnd_reduction(sk, true);
        inc_stats(sk, TOVIX_MIB_TCPPARTIALUNDO);
        tcp_try_keep_open(sk);
        return true;
    }
    return false;
}

// Early retransmit waits a quarter RTT for reordered segments before
// retransmitting, unless the retransmit timer fires sooner anyway.
bool pause_early_retransmit(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (sysctl_tcp_early_retrans < 2 || sysctl_tcp_early_retrans > 3 || (flag & ACKF_ECE) || !tp->srtt_us)
        return false;
    unsigned long delay = max(usecs_to_jiffies(tp->srtt_us >> 5), msecs_to_jiffies(2));
    if (!time_after(inet_csk(sk)->icsk_timeout, jiffies + delay))
        return false;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_EARLY_RETRANS, delay, TCP_RTO_MAX);
    return true;
}

bool tcp_time_to_recover(struct sock *sk, int flag)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 packets_out = tp->packets_out;

    if (tp->lost_out)
        return true;
    if (dupack_measure(tp) > tp->reordering)
        return true;
    // A short flight that cannot grow: half of it SACKed is enough.
    if (packets_out <= tp->reordering && tp->sacked_out >= max(packets_out / 2, (u32)sysctl_tcp_reordering) &&
        !tcp_may_send_now(sk))
        return true;
    if ((tp->thin_dupack || sysctl_tcp_thin_dupack) && stream_is_thin(tp) && dupack_measure(tp) > 1 &&
        tcp_is_sack(tp) && !send_head(sk))
        return true;
    if (tp->do_early_retrans && !tp->retrans_out && tp->sacked_out && packets_out >= tp->sacked_out + 1 &&
        packets_out < 4 && !tcp_may_send_now(sk))
        return !pause_early_retransmit(sk, flag);
    return false;
}

void tcp_try_to_open(struct sock *sk, int flag, int prior_unsacked)
{
    struct tcp_sock *tp = tcp_sk(sk);

    verify_left_out(tp);
    if (!any_retrans_done(sk))
        tp->retrans_stamp = 0;
    if (flag & ACKF_ECE)
        tcp_enter_cwr(sk, 1);
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_CWR)
        tcp_try_keep_open(sk);
    else
        tcp_cwnd_reduction(sk, prior_unsacked, 0);
}

void tcp_process_loss(struct sock *sk, int flag, bool is_dupack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    bool recovered = !before(tp->snd_una, tp->high_seq);

    if (tp->frto) {
        // Original data acknowledged after the timeout: the timeout was
        // spurious.
        if (flag & ACKF_ORIG_SACK_ACKED) {
            tcp_try_undo_loss(sk, true);
            return;
        }
        if (after(tp->snd_nxt, tp->high_seq) && ((flag & ACKF_DATA_SACKED) || is_dupack)) {
            // New data went out and still duplicates come: a real loss.
            tp->frto = 0;
        } else if ((flag & ACKF_SND_UNA_ADVANCED) && !recovered) {
            // The retransmission was acknowledged: send new data and see
            // what the next ACK says about it.
            tp->high_seq = tp->snd_nxt;
            __tcp_push_pending_frames(sk, tcp_current_mss(sk), NAGLE_OFF);
            if (after(tp->snd_nxt, tp->high_seq))
                return;
            tp->frto = 0;
        }
    }

    if (recovered) {
        tcp_try_undo_recovery(sk);
        return;
    }
    if (tcp_is_reno(tp)) {
        if (after(tp->snd_nxt, tp->high_seq) && is_dupack)
            tcp_add_reno_sack(sk);
        else if (flag & ACKF_SND_UNA_ADVANCED)
            tcp_reset_reno_sack(tp);
    }
    if (tcp_try_undo_loss(sk, false))
        return;
    tcp_xmit_retransmit_queue(sk);
}

// The peer dropped data it had SACKed: everything outstanding is
// suspect and the head goes again now.
bool check_sack_reneging(struct sock *sk, int flag)
{
    if (!(flag & ACKF_SACK_RENEGING))
        return false;
    struct inet_connection_sock *icsk = inet_csk(sk);
    inc_stats(sk, TOVIX_MIB_TCPSACKRENEGING);
    tcp_enter_loss(sk, 1);
    icsk->icsk_retransmits++;
    struct sk_buff *head = wq_head(sk);
    if (head && head != send_head(sk))
        tcp_retransmit_skb(sk, head);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    return true;
}

} // namespace

extern "C" {

void tcp_clear_retrans(struct tcp_sock *tp)
{
    tp->retrans_out = 0;
    tp->lost_out = 0;
    tp->undo_marker = 0;
    tp->undo_retrans = -1;
    tp->fackets_out = 0;
    tp->sacked_out = 0;
}

void tcp_init_cwnd_reduction(struct sock *sk, const bool set_ssthresh)
{
    struct tcp_sock *tp = tcp_sk(sk);

    tp->high_seq = tp->snd_nxt;
    tp->tlp_high_seq = 0;
    tp->snd_cwnd_cnt = 0;
    tp->prior_cwnd = tp->snd_cwnd;
    tp->prr_delivered = 0;
    tp->prr_out = 0;
    if (set_ssthresh)
        tp->snd_ssthresh = inet_csk(sk)->icsk_ca_ops->ssthresh(sk);
    queue_cwr(tp);
}

void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, const int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int in_flight = (int)tcp_packets_in_flight(tp);
    int delta = (int)tp->snd_ssthresh - in_flight;
    int newly_acked_sacked = prior_unsacked - (int)(tp->packets_out - tp->sacked_out);
    int sndcnt;

    // Fewer segments accounted for than before the ACK (a SACK count
    // capped, say) delivered nothing; counted as negative it would wrap
    // prr_delivered and blow the window up to billions of segments.
    if (newly_acked_sacked < 0)
        newly_acked_sacked = 0;

    tp->prr_delivered += (u32)newly_acked_sacked;
    if (in_flight > (int)tp->snd_ssthresh) {
        // Send in proportion to what was delivered: ssthresh/prior_cwnd
        // of it, rounded up.
        u32 prior_cwnd = tp->prior_cwnd ? tp->prior_cwnd : 1;
        u64 dividend = (u64)tp->snd_ssthresh * tp->prr_delivered + prior_cwnd - 1;
        do_div(dividend, prior_cwnd);
        sndcnt = (int)((s64)dividend - (s64)tp->prr_out);
    } else {
        sndcnt = min(delta, max((int)(tp->prr_delivered - tp->prr_out), newly_acked_sacked) + 1);
    }
    sndcnt = max(sndcnt, fast_rexmit ? 1 : 0);
    tp->snd_cwnd = (u32)(in_flight + sndcnt);
}

void tcp_end_cwnd_reduction(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    // Recovery ends at ssthresh unless the reduction was undone.
    if (inet_csk(sk)->icsk_ca_state == TCP_CA_CWR || (tp->undo_marker && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH)) {
        tp->snd_cwnd = tp->snd_ssthresh;
        tp->snd_cwnd_stamp = tcp_time_stamp();
    }
    tcp_ca_event(sk, CA_EVENT_COMPLETE_CWR);
}

void tcp_enter_cwr(struct sock *sk, const int set_ssthresh)
{
    struct tcp_sock *tp = tcp_sk(sk);

    tp->prior_ssthresh = 0;
    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        tp->undo_marker = 0;
        tcp_init_cwnd_reduction(sk, set_ssthresh != 0);
        tcp_set_ca_state(sk, TCP_CA_CWR);
    }
}

void tcp_enter_recovery(struct sock *sk, bool ece_ack)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inc_stats(sk, tcp_is_reno(tp) ? TOVIX_MIB_TCPRENORECOVERY : TOVIX_MIB_TCPSACKRECOVERY);
    tp->prior_ssthresh = 0;
    tp->undo_marker = tp->snd_una;
    tp->undo_retrans = tp->retrans_out ? (int)tp->retrans_out : -1;

    if (inet_csk(sk)->icsk_ca_state < TCP_CA_CWR) {
        // An ECN echo is a real congestion signal: never undone.
        if (!ece_ack)
            tp->prior_ssthresh = current_ssthresh(sk);
        tcp_init_cwnd_reduction(sk, true);
    }
    tcp_set_ca_state(sk, TCP_CA_Recovery);
}

void tcp_try_keep_open(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 state = TCP_CA_Open;

    if (left_out(tp) || any_retrans_done(sk))
        state = TCP_CA_Disorder;
    if (inet_csk(sk)->icsk_ca_state != state) {
        tcp_set_ca_state(sk, state);
        tp->high_seq = tp->snd_nxt;
    }
}

void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (unmark_loss) {
        for (struct sk_buff *skb = wq_head(sk); skb && skb != send_head(sk); skb = wq_next(sk, skb))
            TCP_SKB_CB(skb)->sacked &= (u8)~CB_LOST;
        tp->lost_out = 0;
        clear_all_retrans_hints(tp);
    }

    if (tp->prior_ssthresh) {
        const struct tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;
        if (ops->undo_cwnd)
            tp->snd_cwnd = ops->undo_cwnd(sk);
        else
            tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh << 1);
        if (tp->prior_ssthresh > tp->snd_ssthresh) {
            tp->snd_ssthresh = tp->prior_ssthresh;
            tp->ecn_flags &= (u8)~ECN_ECHO_CE;
        }
    } else {
        tp->snd_cwnd = max(tp->snd_cwnd, tp->snd_ssthresh);
    }
    tp->snd_cwnd_stamp = tcp_time_stamp();
    tp->undo_marker = 0;
}

bool tcp_try_undo_recovery(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (may_undo(tp)) {
        // Nothing was retransmitted, or the originals got through.
        tcp_undo_cwnd_reduction(sk, false);
        inc_stats(sk, inet_csk(sk)->icsk_ca_state == TCP_CA_Loss ? TOVIX_MIB_TCPLOSSUNDO : TOVIX_MIB_TCPFULLUNDO);
    }
    if (tp->snd_una == tp->high_seq && tcp_is_reno(tp)) {
        // Without SACK a duplicate ACK at high_seq could still be a
        // retransmission's echo: hold the state until new data is acked.
        moderate_cwnd(tp);
        return true;
    }
    tcp_set_ca_state(sk, TCP_CA_Open);
    return false;
}

bool tcp_try_undo_loss(struct sock *sk, bool frto_undo)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (frto_undo || may_undo(tp)) {
        tcp_undo_cwnd_reduction(sk, true);
        inc_stats(sk, TOVIX_MIB_TCPLOSSUNDO);
        if (frto_undo)
            inc_stats(sk, TOVIX_MIB_TCPSPURIOUSRTOS);
        inet_csk(sk)->icsk_retransmits = 0;
        if (frto_undo || tcp_is_sack(tp))
            tcp_set_ca_state(sk, TCP_CA_Open);
        return true;
    }
    return false;
}

void tcp_enter_loss(struct sock *sk, int how)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u8 prior_state = icsk->icsk_ca_state;
    bool new_recovery = false;

    if (prior_state <= TCP_CA_Disorder || !after(tp->high_seq, tp->snd_una) ||
        (prior_state == TCP_CA_Loss && !icsk->icsk_retransmits)) {
        new_recovery = true;
        tp->prior_ssthresh = current_ssthresh(sk);
        tp->snd_ssthresh = icsk->icsk_ca_ops->ssthresh(sk);
        tcp_ca_event(sk, CA_EVENT_LOSS);
    }
    tp->snd_cwnd = 1;
    tp->snd_cwnd_cnt = 0;
    tp->snd_cwnd_stamp = tcp_time_stamp();

    tp->retrans_out = 0;
    tp->lost_out = 0;
    if (tcp_is_reno(tp))
        tcp_reset_reno_sack(tp);
    tp->undo_retrans = -1;
    tp->undo_marker = tp->snd_una;
    if (how) {
        // Reneging: the peer's SACKs are worthless.
        tp->sacked_out = 0;
        tp->fackets_out = 0;
    }
    clear_all_retrans_hints(tp);

    for (struct sk_buff *skb = wq_head(sk); skb && skb != send_head(sk); skb = wq_next(sk, skb)) {
        u8 &sacked = TCP_SKB_CB(skb)->sacked;
        // A retransmitted segment would make an undo guess wrong.
        if (sacked & CB_RETRANS_MARK)
            tp->undo_marker = 0;
        sacked &= (u8)~(CB_RETRANSMITTED | CB_LOST);
        if (!(sacked & CB_SACKED) || how) {
            sacked &= (u8)~CB_SACKED;
            sacked |= CB_LOST;
            tp->lost_out += tcp_skb_pcount(skb);
            tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
        }
    }
    verify_left_out(tp);

    // Many SACKed segments before the timeout: the reordering estimate
    // did not stop a loss, so drop back towards the default.
    if (prior_state <= TCP_CA_Disorder && tp->sacked_out >= (u32)sysctl_tcp_reordering)
        tp->reordering = (u8)min((int)tp->reordering, sysctl_tcp_reordering);
    tcp_set_ca_state(sk, TCP_CA_Loss);
    tp->high_seq = tp->snd_nxt;
    queue_cwr(tp);

    tp->frto = sysctl_tcp_frto && (new_recovery || icsk->icsk_retransmits) && !icsk->icsk_mtup.probe_size;
}

void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;
    int cnt;
    const u32 loss_high = tcp_is_sack(tp) ? tp->snd_nxt : tp->high_seq;

    WARN_ON(packets > (int)tp->packets_out);
    if (tp->lost_skb_hint) {
        skb = tp->lost_skb_hint;
        cnt = tp->lost_cnt_hint;
        // The head is done already.
        if (mark_head && skb != wq_head(sk))
            return;
    } else {
        skb = wq_head(sk);
        cnt = 0;
    }

    for (; skb && skb != send_head(sk); skb = wq_next(sk, skb)) {
        tp->lost_skb_hint = skb;
        tp->lost_cnt_hint = cnt;

        if (after(TCP_SKB_CB(skb)->end_seq, loss_high))
            break;

        int oldcnt = cnt;
        if (is_fack(tp) || tcp_is_reno(tp) || (TCP_SKB_CB(skb)->sacked & CB_SACKED))
            cnt += tcp_skb_pcount(skb);

        if (cnt > packets) {
            if ((tcp_is_sack(tp) && !is_fack(tp)) || (TCP_SKB_CB(skb)->sacked & CB_SACKED) || oldcnt >= packets)
                break;
            unsigned int mss = (unsigned int)tcp_skb_mss(skb);
            unsigned int lost = (unsigned int)(packets - oldcnt) * mss;
            if (lost < skb->len && tcp_fragment(sk, skb, lost, mss, GFP_ATOMIC_CTX) < 0)
                break;
            cnt = packets;
        }

        skb_mark_lost(tp, skb);
        if (mark_head)
            break;
    }
    verify_left_out(tp);
}

void tcp_update_scoreboard(struct sock *sk, int fast_rexmit)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (tcp_is_reno(tp)) {
        tcp_mark_head_lost(sk, 1, 1);
    } else if (is_fack(tp)) {
        int lost = (int)tp->fackets_out - tp->reordering;
        if (lost <= 0)
            lost = 1;
        tcp_mark_head_lost(sk, lost, 0);
    } else {
        int sacked_upto = (int)tp->sacked_out - tp->reordering;
        if (sacked_upto >= 0)
            tcp_mark_head_lost(sk, sacked_upto, 0);
        else if (fast_rexmit)
            tcp_mark_head_lost(sk, 1, 1);
    }
    verify_left_out(tp);
}

void tcp_simple_retransmit(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int mss = (int)tcp_current_mss(sk);
    u32 prior_lost = tp->lost_out;

    for (struct sk_buff *skb = wq_head(sk); skb && skb != send_head(sk); skb = wq_next(sk, skb)) {
        if (skb_seglen(skb) > mss && !(TCP_SKB_CB(skb)->sacked & CB_SACKED)) {
            if (TCP_SKB_CB(skb)->sacked & CB_RETRANSMITTED) {
                TCP_SKB_CB(skb)->sacked &= (u8)~CB_RETRANSMITTED;
                tp->retrans_out -= tcp_skb_pcount(skb);
            }
            tcp_skb_mark_lost_uncond_verify(tp, skb);
        }
    }
    tp->lost_skb_hint = nullptr;

    if (prior_lost == tp->lost_out)
        return;
    if (tcp_is_reno(tp))
        tcp_limit_reno_sacked(tp);
    verify_left_out(tp);

    // The path shrank; nothing says the network is congested, so the
    // window stays and no undo is prepared.
    if (icsk->icsk_ca_state != TCP_CA_Loss) {
        tp->high_seq = tp->snd_nxt;
        tp->snd_ssthresh = current_ssthresh(sk);
        tp->prior_ssthresh = 0;
        tp->undo_marker = 0;
        tcp_set_ca_state(sk, TCP_CA_Loss);
    }
    tcp_xmit_retransmit_queue(sk);
}

void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked, bool is_dupack, int flag)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    bool do_lost = is_dupack || ((flag & ACKF_DATA_SACKED) && dupack_measure(tp) > tp->reordering);
    int fast_rexmit = 0;

    if (WARN_ON(!tp->packets_out && tp->sacked_out))
        tp->sacked_out = 0;
    if (WARN_ON(!tp->sacked_out && tp->fackets_out))
        tp->fackets_out = 0;

    // An ECN echo is congestion the network reported: keep the reduction.
    if (flag & ACKF_ECE)
        tp->prior_ssthresh = 0;

    if (check_sack_reneging(sk, flag))
        return;

    verify_left_out(tp);

    if (icsk->icsk_ca_state == TCP_CA_Open) {
        WARN_ON(tp->retrans_out != 0);
        tp->retrans_stamp = 0;
    } else if (!before(tp->snd_una, tp->high_seq)) {
        switch (icsk->icsk_ca_state) {
        case TCP_CA_CWR:
            // Only once past high_seq did the CWR flag surely arrive.
            if (tp->snd_una != tp->high_seq) {
                tcp_end_cwnd_reduction(sk);
                tcp_set_ca_state(sk, TCP_CA_Open);
            }
            break;
        case TCP_CA_Recovery:
            if (tcp_is_reno(tp))
                tcp_reset_reno_sack(tp);
            if (tcp_try_undo_recovery(sk))
                return;
            tcp_end_cwnd_reduction(sk);
            break;
        default:
            break;
        }
    }

    switch (icsk->icsk_ca_state) {
    case TCP_CA_Recovery:
        if (!(flag & ACKF_SND_UNA_ADVANCED)) {
            if (tcp_is_reno(tp) && is_dupack)
                tcp_add_reno_sack(sk);
        } else {
            if (tcp_try_undo_partial(sk, acked, prior_unsacked))
                return;
            // A partial ACK: the next hole needs retransmitting too.
            do_lost = tcp_is_reno(tp) || dupack_measure(tp) > tp->reordering;
        }
        if (tcp_try_undo_dsack(sk)) {
            tcp_try_keep_open(sk);
            return;
        }
        break;
    case TCP_CA_Loss:
        tcp_process_loss(sk, flag, is_dupack);
        if (icsk->icsk_ca_state != TCP_CA_Open)
            return;
        [[fallthrough]];
    default:
        if (tcp_is_reno(tp)) {
            if (flag & ACKF_SND_UNA_ADVANCED)
                tcp_reset_reno_sack(tp);
            if (is_dupack)
                tcp_add_reno_sack(sk);
        }
        if (icsk->icsk_ca_state <= TCP_CA_Disorder)
            tcp_try_undo_dsack(sk);

        if (!tcp_time_to_recover(sk, flag)) {
            tcp_try_to_open(sk, flag, prior_unsacked);
            return;
        }

        // A lost path-MTU probe is no congestion signal.
        if (icsk->icsk_ca_state < TCP_CA_CWR && icsk->icsk_mtup.probe_size &&
            tp->snd_una == tp->mtu_probe.probe_seq_start) {
            icsk->icsk_mtup.search_high = icsk->icsk_mtup.probe_size - 1;
            icsk->icsk_mtup.probe_size = 0;
            tp->snd_cwnd++;
            tcp_simple_retransmit(sk);
            return;
        }

        tcp_enter_recovery(sk, (flag & ACKF_ECE) != 0);
        fast_rexmit = 1;
    }

    if (do_lost)
        tcp_update_scoreboard(sk, fast_rexmit);
    tcp_cwnd_reduction(sk, prior_unsacked, fast_rexmit);
    tcp_xmit_retransmit_queue(sk);
}

} // extern "C"
