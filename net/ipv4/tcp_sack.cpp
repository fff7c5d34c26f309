// The SACK scoreboard: applying a peer's selective acknowledgements to
// the retransmit queue, D-SACK detection, merging SACKed data into its
// predecessor, lost-retransmission detection, the reordering estimate,
// and duplicate-ACK counting for peers without SACK.  Everything runs
// under the socket lock from the ACK path.
#include <tovix/byteorder.h>
#include <tovix/gfp.h>
#include <tovix/snmp.h>
#include <tovix/time.h>

#include "tcp_loss_internal.h"

using namespace tcploss;

namespace {

// The walk's running state for one SACK option.
struct tcp_sacktag_state {
    int reord;      // lowest forward position where reordering showed
    int fack_count; // forward position of the walk, in segments
    long rtt_us;    // RTT sample from never-retransmitted data; -1 none
    int flag;       // ACKF_* bits gathered
};

// The largest value a segment count (u16 gso_segs) holds.
constexpr unsigned int TCP_MAX_PCOUNT = 0xffff;
// The reordering estimate is kept in a byte and bounded well below it.
constexpr int TCP_MAX_REORDERING = 127;

void inc_stats(struct sock *sk, int field) { NET_INC_STATS_BH(sock_net(sk), field); }

bool sk_can_gso(const struct sock *sk)
{
    u64 gso = (u64)(unsigned int)sk->sk_gso_type << NETIF_F_GSO_SHIFT;
    return gso && (sk->sk_route_caps & gso) == gso;
}

// Only paged data can move between buffers.
bool skb_can_shift(const struct sk_buff *skb) { return !skb_headlen(skb) && skb->data_len; }

bool tcp_check_dsack(struct sock *sk, const struct sk_buff *ack_skb, const struct tcp_sack_block *sp, int num_sacks,
                     u32 prior_snd_una)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 start0 = sp[0].start_seq, end0 = sp[0].end_seq;
    bool dup = false;

    if (before(start0, TCP_SKB_CB(ack_skb)->ack_seq)) {
        dup = true;
        inc_stats(sk, TOVIX_MIB_TCPDSACKRECV);
    } else if (num_sacks > 1) {
        u32 end1 = sp[1].end_seq, start1 = sp[1].start_seq;
        if (!after(end0, end1) && !before(start0, start1)) {
            dup = true;
            inc_stats(sk, TOVIX_MIB_TCPDSACKOFORECV);
        }
    }
    if (dup) {
        tp->rx_opt.sack_ok |= TCP_DSACK_SEEN;
        // A retransmission below what was acknowledged before this ACK
        // reached the peer twice: it was not needed.
        if (tp->undo_marker && tp->undo_retrans > 0 && !after(end0, prior_snd_una) && after(end0, tp->undo_marker))
            tp->undo_retrans--;
    }
    return dup;
}

bool tcp_is_sackblock_valid(const struct tcp_sock *tp, bool is_dsack, u32 start_seq, u32 end_seq)
{
    if (after(end_seq, tp->snd_nxt) || !before(start_seq, end_seq))
        return false;
    if (!before(start_seq, tp->snd_nxt))
        return false;
    if (after(start_seq, tp->snd_una))
        return true;
    if (!is_dsack || !tp->undo_marker)
        return false;
    // A D-SACK below snd_una matters only inside the undo window.
    if (after(end_seq, tp->snd_una))
        return false;
    if (!before(start_seq, tp->undo_marker))
        return true;
    if (!after(end_seq, tp->undo_marker))
        return false;
    // Straddling undo_marker: only a block of sane size.
    return !before(start_seq, end_seq - tp->max_window);
}

// Split a partly covered multi-segment packet on an MSS boundary so that
// tagging happens on whole segments.  1: covered, 0: not, <0: split failed.
int tcp_match_skb_to_sack(struct sock *sk, struct sk_buff *skb, u32 start_seq, u32 end_seq)
{
    u32 seq = TCP_SKB_CB(skb)->seq, eseq = TCP_SKB_CB(skb)->end_seq;
    bool in_sack = !after(start_seq, seq) && !before(end_seq, eseq);

    if (tcp_skb_pcount(skb) > 1 && !in_sack && after(eseq, start_seq)) {
        unsigned int mss = (unsigned int)tcp_skb_mss(skb);
        unsigned int pkt_len;
        in_sack = !after(start_seq, seq);
        if (!in_sack) {
            pkt_len = start_seq - seq;
            if (pkt_len < mss)
                pkt_len = mss;
        } else {
            pkt_len = end_seq - seq;
            if (pkt_len < mss)
                return -EINVAL;
        }
        if (pkt_len > mss) {
            unsigned int new_len = (pkt_len / mss) * mss;
            if (!in_sack && new_len < pkt_len) {
                new_len += mss;
                if (new_len >= skb->len)
                    return 0;
            }
            pkt_len = new_len;
        }
        int err = tcp_fragment(sk, skb, pkt_len, mss, GFP_ATOMIC_CTX);
        if (err < 0)
            return err;
    }
    return in_sack;
}

u8 tcp_sacktag_one(struct sock *sk, struct tcp_sacktag_state *state, u8 sacked, u32 start_seq, u32 end_seq,
                   bool dup_sack, int pcount, u32 xmit_time)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (dup_sack && (sacked & CB_RETRANS_MARK)) {
        if (tp->undo_marker && tp->undo_retrans > 0 && after(end_seq, tp->undo_marker))
            tp->undo_retrans--;
        if (sacked & CB_SACKED)
            state->reord = min(state->fack_count, state->reord);
    }

    // Already acknowledged cumulatively: nothing to account.
    if (!after(end_seq, tp->snd_una))
        return sacked;

    if (!(sacked & CB_SACKED)) {
        if (sacked & CB_RETRANSMITTED) {
            // A retransmission not marked lost may be what arrived; only a
            // lost one is known to be settled by this SACK.
            if (sacked & CB_LOST) {
                sacked &= (u8)~(CB_LOST | CB_RETRANSMITTED);
                tp->lost_out -= pcount;
                tp->retrans_out -= pcount;
            }
        } else {
            if (!(sacked & CB_RETRANS_MARK)) {
                // Original data SACKed below the highest SACK: it came late.
                if (before(start_seq, tcp_highest_sack_seq(tp)))
                    state->reord = min(state->fack_count, state->reord);
                if (!after(end_seq, tp->high_seq))
                    state->flag |= ACKF_ORIG_SACK_ACKED;
                if (state->rtt_us < 0)
                    state->rtt_us = (long)jiffies_to_usecs(tcp_time_stamp() - xmit_time);
            }
            if (sacked & CB_LOST) {
                sacked &= (u8)~CB_LOST;
                tp->lost_out -= pcount;
            }
        }

        sacked |= CB_SACKED;
        state->flag |= ACKF_DATA_SACKED;
        tp->sacked_out += pcount;

        int fack_count = state->fack_count + pcount;
        // The lost marker counts SACKed segments below its hint itself.
        if (!is_fack(tp) && tp->lost_skb_hint && before(start_seq, TCP_SKB_CB(tp->lost_skb_hint)->seq))
            tp->lost_cnt_hint += pcount;
        if (fack_count > (int)tp->fackets_out)
            tp->fackets_out = (u32)fack_count;
    }

    // A D-SACK of a retransmission in flight: that copy arrived.
    if (dup_sack && (sacked & CB_RETRANSMITTED)) {
        sacked &= (u8)~CB_RETRANSMITTED;
        tp->retrans_out -= pcount;
    }
    return sacked;
}

// Account the `shifted` bytes (pcount segments) moved from skb into its
// predecessor; true when skb was emptied and freed.
bool tcp_shifted_skb(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state, unsigned int pcount,
                     int shifted, int mss, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev = wq_prev(sk, skb);
    u32 start_seq = TCP_SKB_CB(skb)->seq;
    u32 end_seq = start_seq + (u32)shifted;

    WARN_ON_ONCE(!pcount);

    // The predecessor carries the tag already; this only does the counting.
    tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, start_seq, end_seq, dup_sack, (int)pcount,
                    TCP_SKB_CB(skb)->when);

    if (skb == tp->lost_skb_hint)
        tp->lost_cnt_hint += (int)pcount;

    TCP_SKB_CB(prev)->end_seq += (u32)shifted;
    TCP_SKB_CB(skb)->seq += (u32)shifted;

    skb_shinfo(prev)->gso_segs = (u16)(skb_shinfo(prev)->gso_segs + pcount);
    skb_shinfo(skb)->gso_segs = (u16)(skb_shinfo(skb)->gso_segs - pcount);

    if (!skb_shinfo(prev)->gso_size) {
        skb_shinfo(prev)->gso_size = (u16)mss;
        skb_shinfo(prev)->gso_type = (u16)sk->sk_gso_type;
    }
    if (tcp_skb_pcount(skb) <= 1) {
        skb_shinfo(skb)->gso_size = 0;
        skb_shinfo(skb)->gso_type = 0;
    }

    TCP_SKB_CB(prev)->sacked |= (u8)(TCP_SKB_CB(skb)->sacked & CB_EVER_RETRANSMITTED);

    if (skb->len > 0) {
        WARN_ON_ONCE(!tcp_skb_pcount(skb));
        inc_stats(sk, TOVIX_MIB_SACKSHIFTED);
        return false;
    }

    // Emptied: the predecessor takes its place everywhere.
    if (skb == tp->retransmit_skb_hint)
        tp->retransmit_skb_hint = prev;
    if (skb == tp->lost_skb_hint) {
        tp->lost_skb_hint = prev;
        tp->lost_cnt_hint -= tcp_skb_pcount(prev);
    }
    TCP_SKB_CB(prev)->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
    if (skb == tp->highest_sack)
        advance_highest_sack(sk, skb);

    __skb_unlink(skb, &sk->sk_write_queue);
    free_queued_skb(sk, skb);
    inc_stats(sk, TOVIX_MIB_SACKMERGED);
    return true;
}

// Whether the predecessor may take `pcount` more segments without its
// 16-bit segment count wrapping (a peer with a tiny MSS makes segments
// of a few bytes, and a large SACKed run would pass 65535).
bool pcount_fits(const struct sk_buff *prev, unsigned int pcount)
{
    return (unsigned int)tcp_skb_pcount(prev) + pcount <= TCP_MAX_PCOUNT;
}

// Merge the SACKed part of skb into its purely SACKed predecessor.
// Returns the predecessor when data moved (the walk goes on after it),
// skb when nothing needed doing, nullptr when tagging must be done the
// ordinary way.
struct sk_buff *tcp_shift_skb_data(struct sock *sk, struct sk_buff *skb, struct tcp_sacktag_state *state,
                                   u32 start_seq, u32 end_seq, bool dup_sack)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *prev;
    int mss, len;
    unsigned int pcount = 0;
    bool in_sack;

    if (!sk_can_gso(sk))
        goto fallback;
    // A retransmission in flight that is not known lost stays apart.
    if (!dup_sack && (TCP_SKB_CB(skb)->sacked & (CB_LOST | CB_RETRANSMITTED)) == CB_RETRANSMITTED)
        goto fallback;
    if (!skb_can_shift(skb))
        goto fallback;
    if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
        goto fallback;
    if (skb == wq_head(sk))
        goto fallback;
    prev = wq_prev(sk, skb);
    if ((TCP_SKB_CB(prev)->sacked & CB_TAGBITS) != CB_SACKED)
        goto fallback;

    in_sack = !after(start_seq, TCP_SKB_CB(skb)->seq) && !before(end_seq, TCP_SKB_CB(skb)->end_seq);
    if (in_sack) {
        len = (int)skb->len;
        pcount = (unsigned int)tcp_skb_pcount(skb);
        mss = skb_seglen(skb);
        if (mss != skb_seglen(prev))
            goto fallback;
    } else {
        if (!after(TCP_SKB_CB(skb)->end_seq, start_seq))
            goto noop;
        if (tcp_skb_pcount(skb) <= 1)
            goto noop;
        // Only the head of skb can join the predecessor.
        if (after(start_seq, TCP_SKB_CB(skb)->seq))
            goto fallback;
        len = (int)(end_seq - TCP_SKB_CB(skb)->seq);
        if (len <= 0 || len > (int)skb->len) {
            WARN_ON_ONCE(1);
            goto fallback;
        }
        mss = tcp_skb_mss(skb);
        if (mss != skb_seglen(prev))
            goto fallback;
        if (len == mss) {
            pcount = 1;
        } else if (len < mss) {
            goto noop;
        } else {
            pcount = (unsigned int)(len / mss);
            len = (int)pcount * mss;
        }
    }

    if (!after(TCP_SKB_CB(skb)->seq + (u32)len, tp->snd_una))
        goto fallback;
    if (!pcount_fits(prev, pcount))
        goto fallback;
    if (!skb_shift(prev, skb, len))
        goto fallback;
    if (!tcp_shifted_skb(sk, skb, state, pcount, len, mss, dup_sack))
        goto out;

    // The hole is gone: the next segment may follow into prev as well.
    if (prev == wq_tail(sk))
        goto out;
    skb = wq_next(sk, prev);
    if (!skb_can_shift(skb) || skb == send_head(sk) || (TCP_SKB_CB(skb)->sacked & CB_TAGBITS) != CB_SACKED ||
        mss != skb_seglen(skb))
        goto out;
    if (!pcount_fits(prev, (unsigned int)tcp_skb_pcount(skb)))
        goto out;
    len = (int)skb->len;
    if (skb_shift(prev, skb, len)) {
        unsigned int more = (unsigned int)tcp_skb_pcount(skb);
        pcount += more;
        tcp_shifted_skb(sk, skb, state, more, len, mss, false);
    }

out:
    state->fack_count += (int)pcount;
    return prev;

noop:
    return skb;

fallback:
    inc_stats(sk, TOVIX_MIB_SACKSHIFTFALLBACK);
    return nullptr;
}

struct sk_buff *tcp_sacktag_walk(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                                 struct tcp_sacktag_state *state, u32 start_seq, u32 end_seq, bool dup_sack_in)
{
    struct tcp_sock *tp = tcp_sk(sk);

    while (skb) {
        if (skb == send_head(sk))
            break;
        // Queue order is sequence order: nothing further is in the block.
        if (!before(TCP_SKB_CB(skb)->seq, end_seq))
            break;

        int in_sack = 0;
        bool dup_sack = dup_sack_in;

        if (next_dup && before(TCP_SKB_CB(skb)->seq, next_dup->end_seq)) {
            in_sack = tcp_match_skb_to_sack(sk, skb, next_dup->start_seq, next_dup->end_seq);
            if (in_sack > 0)
                dup_sack = true;
        }

        if (in_sack <= 0) {
            struct sk_buff *tmp = tcp_shift_skb_data(sk, skb, state, start_seq, end_seq, dup_sack);
            if (tmp) {
                if (tmp != skb) {
                    skb = wq_next(sk, tmp);
                    continue;
                }
                in_sack = 0;
            } else {
                in_sack = tcp_match_skb_to_sack(sk, skb, start_seq, end_seq);
            }
        }

        if (in_sack < 0)
            break;

        if (in_sack) {
            TCP_SKB_CB(skb)->sacked =
                tcp_sacktag_one(sk, state, TCP_SKB_CB(skb)->sacked, TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq,
                                dup_sack, tcp_skb_pcount(skb), TCP_SKB_CB(skb)->when);
            if (!before(TCP_SKB_CB(skb)->seq, tcp_highest_sack_seq(tp)))
                advance_highest_sack(sk, skb);
        }

        state->fack_count += tcp_skb_pcount(skb);
        skb = wq_next(sk, skb);
    }
    return skb;
}

// Advance over segments wholly below skip_to_seq.
struct sk_buff *tcp_sacktag_skip(struct sk_buff *skb, struct sock *sk, struct tcp_sacktag_state *state,
                                 u32 skip_to_seq)
{
    while (skb) {
        if (skb == send_head(sk))
            break;
        if (after(TCP_SKB_CB(skb)->end_seq, skip_to_seq))
            break;
        state->fack_count += tcp_skb_pcount(skb);
        skb = wq_next(sk, skb);
    }
    return skb;
}

struct sk_buff *tcp_maybe_skipping_dsack(struct sk_buff *skb, struct sock *sk, const struct tcp_sack_block *next_dup,
                                         struct tcp_sacktag_state *state, u32 skip_to_seq)
{
    if (!next_dup)
        return skb;
    if (before(next_dup->start_seq, skip_to_seq)) {
        skb = tcp_sacktag_skip(skb, sk, state, next_dup->start_seq);
        skb = tcp_sacktag_walk(skb, sk, nullptr, state, next_dup->start_seq, next_dup->end_seq, true);
    }
    return skb;
}

// A retransmission is lost when data sent after it has been SACKed.
void tcp_mark_lost_retrans(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 received_upto = tcp_highest_sack_seq(tp);
    u32 new_low_seq = tp->snd_nxt;
    u32 cnt = 0;

    if (!is_fack(tp) || !tp->retrans_out || !after(received_upto, tp->lost_retrans_low) ||
        icsk->icsk_ca_state != TCP_CA_Recovery)
        return;

    for (struct sk_buff *skb = wq_head(sk); skb && skb != send_head(sk); skb = wq_next(sk, skb)) {
        u32 ack_seq = TCP_SKB_CB(skb)->ack_seq;
        if (cnt == tp->retrans_out)
            break;
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una))
            continue;
        if (!(TCP_SKB_CB(skb)->sacked & CB_RETRANSMITTED))
            continue;
        if (after(received_upto, ack_seq)) {
            TCP_SKB_CB(skb)->sacked &= (u8)~CB_RETRANSMITTED;
            tp->retrans_out -= tcp_skb_pcount(skb);
            tcp_skb_mark_lost_uncond_verify(tp, skb);
            inc_stats(sk, TOVIX_MIB_TCPLOSTRETRANSMIT);
        } else {
            if (before(ack_seq, new_low_seq))
                new_low_seq = ack_seq;
            cnt += tcp_skb_pcount(skb);
        }
    }
    if (tp->retrans_out)
        tp->lost_retrans_low = new_low_seq;
}

} // namespace

extern "C" {

void tcp_disable_fack(struct tcp_sock *tp)
{
    // The lost hint counts by FACK rules; it must be rebuilt without them.
    if (is_fack(tp))
        tp->lost_skb_hint = nullptr;
    tp->rx_opt.sack_ok &= (u8)~TCP_FACK_ENABLED;
}

void tcp_update_reordering(struct sock *sk, const int metric, const int ts)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (metric > tp->reordering) {
        tp->reordering = (u8)min(TCP_MAX_REORDERING, metric);
        int mib;
        if (ts)
            mib = TOVIX_MIB_TCPTSREORDER;
        else if (tcp_is_reno(tp))
            mib = TOVIX_MIB_TCPRENOREORDER;
        else if (is_fack(tp))
            mib = TOVIX_MIB_TCPFACKREORDER;
        else
            mib = TOVIX_MIB_TCPSACKREORDER;
        inc_stats(sk, mib);
        tcp_disable_fack(tp);
    }
    // Reordering seen: a short flight's duplicate ACKs prove nothing.
    if (metric > 0)
        tp->do_early_retrans = 0;
}

bool tcp_limit_reno_sacked(struct tcp_sock *tp)
{
    u32 holes = max(tp->lost_out, 1u);
    holes = min(holes, tp->packets_out);
    if (tp->sacked_out + holes > tp->packets_out) {
        tp->sacked_out = tp->packets_out - holes;
        return true;
    }
    return false;
}

void tcp_check_reno_reordering(struct sock *sk, const int addend)
{
    struct tcp_sock *tp = tcp_sk(sk);
    // More duplicate ACKs than segments beyond the holes: the network
    // reordered (or duplicated) them.
    if (tcp_limit_reno_sacked(tp))
        tcp_update_reordering(sk, (int)tp->packets_out + addend, 0);
}

void tcp_add_reno_sack(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    tp->sacked_out++;
    tcp_check_reno_reordering(sk, 0);
    verify_left_out(tp);
}

void tcp_reset_reno_sack(struct tcp_sock *tp) { tp->sacked_out = 0; }

void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb)
{
    if (!tp->retransmit_skb_hint || before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->retransmit_skb_hint)->seq))
        tp->retransmit_skb_hint = skb;
    if (!tp->lost_out || after(TCP_SKB_CB(skb)->end_seq, tp->retransmit_high))
        tp->retransmit_high = TCP_SKB_CB(skb)->end_seq;
}

void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb)
{
    tcp_verify_retransmit_hint(tp, skb);
    if (!(TCP_SKB_CB(skb)->sacked & (CB_LOST | CB_SACKED))) {
        tp->lost_out += tcp_skb_pcount(skb);
        TCP_SKB_CB(skb)->sacked |= CB_LOST;
    }
}

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una, long *sack_rtt_us)
{
    struct tcp_sock *tp = tcp_sk(sk);
    const u8 *ptr = (const u8 *)tcp_hdr(ack_skb) + TCP_SKB_CB(ack_skb)->sacked;
    struct tcp_sack_block sp_wire[TCP_NUM_SACKS];
    struct tcp_sack_block sp[TCP_NUM_SACKS];
    struct tcp_sack_block *cache;
    struct tcp_sack_block *const cache_end = tp->recv_sack_cache + TCP_NUM_SACKS;
    struct tcp_sacktag_state state;
    struct sk_buff *skb;
    u32 ack_seq = TCP_SKB_CB(ack_skb)->ack_seq;
    int num_sacks = ((int)ptr[1] - TCPOLEN_SACK_BASE) / TCPOLEN_SACK_PERBLOCK;
    int used_sacks = 0;
    int first_sack_index = 0;
    bool found_dup_sack;

    if (num_sacks > TCP_NUM_SACKS)
        num_sacks = TCP_NUM_SACKS;
    if (num_sacks < 0)
        num_sacks = 0;
    for (int i = 0; i < num_sacks; i++) {
        sp_wire[i].start_seq = get_unaligned_be32(ptr + 2 + i * TCPOLEN_SACK_PERBLOCK);
        sp_wire[i].end_seq = get_unaligned_be32(ptr + 6 + i * TCPOLEN_SACK_PERBLOCK);
    }

    state.flag = 0;
    state.reord = (int)tp->packets_out;
    state.rtt_us = -1;
    state.fack_count = 0;
    *sack_rtt_us = -1;

    if (!tp->sacked_out) {
        if (WARN_ON(tp->fackets_out))
            tp->fackets_out = 0;
        tp->highest_sack = wq_head(sk);
    }

    found_dup_sack = num_sacks > 0 && tcp_check_dsack(sk, ack_skb, sp_wire, num_sacks, prior_snd_una);
    if (found_dup_sack)
        state.flag |= ACKF_DSACKING_ACK;

    // Too old to mean anything for the current window.
    if (before(ack_seq, prior_snd_una - tp->max_window))
        return 0;
    if (!tp->packets_out)
        goto out;

    for (int i = 0; i < num_sacks; i++) {
        bool dup_sack = !i && found_dup_sack;
        sp[used_sacks] = sp_wire[i];
        if (!tcp_is_sackblock_valid(tp, dup_sack, sp[used_sacks].start_seq, sp[used_sacks].end_seq)) {
            if (dup_sack) {
                inc_stats(sk, tp->undo_marker ? TOVIX_MIB_TCPDSACKIGNOREDOLD : TOVIX_MIB_TCPDSACKIGNOREDNOUNDO);
            } else {
                // Old blocks in a reordered ACK are no sign of a broken peer.
                if (ack_seq != tp->snd_una && !after(sp[used_sacks].end_seq, tp->snd_una)) {
                    first_sack_index = i == 0 ? -1 : first_sack_index;
                    continue;
                }
                inc_stats(sk, TOVIX_MIB_TCPSACKDISCARD);
            }
            if (i == 0)
                first_sack_index = -1;
            continue;
        }
        if (!after(sp[used_sacks].end_seq, prior_snd_una)) {
            // A dropped first block must not leave its D-SACK role to
            // the block that takes its place.
            if (i == 0)
                first_sack_index = -1;
            continue;
        }
        used_sacks++;
    }

    // Sort by start; few blocks, so a bubble sort, following the first.
    for (int i = used_sacks - 1; i > 0; i--) {
        for (int j = 0; j < i; j++) {
            if (after(sp[j].start_seq, sp[j + 1].start_seq)) {
                struct tcp_sack_block tmp = sp[j];
                sp[j] = sp[j + 1];
                sp[j + 1] = tmp;
                if (j == first_sack_index)
                    first_sack_index = j + 1;
                else if (j + 1 == first_sack_index)
                    first_sack_index = j;
            }
        }
    }

    skb = wq_head(sk);
    state.fack_count = 0;

    if (!tp->sacked_out) {
        // Nothing SACKed: the previous blocks are stale.
        cache = cache_end;
    } else {
        cache = tp->recv_sack_cache;
        while (cache < cache_end && !cache->start_seq && !cache->end_seq)
            cache++;
    }

    for (int i = 0; i < used_sacks;) {
        u32 start_seq = sp[i].start_seq;
        u32 end_seq = sp[i].end_seq;
        bool dup_sack = found_dup_sack && i == first_sack_index;
        const struct tcp_sack_block *next_dup = nullptr;

        if (found_dup_sack && i + 1 == first_sack_index)
            next_dup = &sp[i + 1];

        while (cache < cache_end && !before(start_seq, cache->end_seq))
            cache++;

        if (cache < cache_end && !dup_sack && after(end_seq, cache->start_seq)) {
            // The head of the block lies below what was tagged before.
            if (before(start_seq, cache->start_seq)) {
                skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
                skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, cache->start_seq, dup_sack);
            }
            if (!after(end_seq, cache->end_seq)) {
                i++;
                continue;
            }
            skb = tcp_maybe_skipping_dsack(skb, sk, next_dup, &state, cache->end_seq);
            // The tail beyond the cached range: resume at highest_sack
            // when the cached range ended there.
            if (tcp_highest_sack_seq(tp) == cache->end_seq) {
                skb = tp->highest_sack;
                if (!skb)
                    break;
                state.fack_count = (int)tp->fackets_out;
                cache++;
                skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
                i++;
                continue;
            }
            skb = tcp_sacktag_skip(skb, sk, &state, cache->end_seq);
            cache++;
            continue;
        }

        if (!before(start_seq, tcp_highest_sack_seq(tp))) {
            skb = tp->highest_sack;
            if (!skb)
                break;
            state.fack_count = (int)tp->fackets_out;
        }
        skb = tcp_sacktag_skip(skb, sk, &state, start_seq);
        skb = tcp_sacktag_walk(skb, sk, next_dup, &state, start_seq, end_seq, dup_sack);
        i++;
    }

    {
        int i = 0;
        for (; i < TCP_NUM_SACKS - used_sacks; i++)
            tp->recv_sack_cache[i].start_seq = tp->recv_sack_cache[i].end_seq = 0;
        for (int j = 0; j < used_sacks; j++)
            tp->recv_sack_cache[i++] = sp[j];
    }

    tcp_mark_lost_retrans(sk);
    verify_left_out(tp);

    if (state.reord < (int)tp->fackets_out &&
        (inet_csk(sk)->icsk_ca_state != TCP_CA_Loss || tp->undo_marker))
        tcp_update_reordering(sk, (int)tp->fackets_out - state.reord, 0);

out:
    *sack_rtt_us = state.rtt_us;
    return state.flag;
}

} // extern "C"
