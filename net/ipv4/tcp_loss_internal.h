// Write-queue walking shared by the SACK scoreboard and loss recovery.
// The queue holds sent segments first, then the unsent ones from the send
// head on; everything here runs under the socket lock.
#pragma once

#include <tovix/bug.h>
#include <tovix/netdevice.h>
#include <tovix/sock.h>
#include <tovix/tcp.h>

namespace tcploss {

template <typename T> constexpr T min(T a, T b) { return b < a ? b : a; }
template <typename T> constexpr T max(T a, T b) { return a < b ? b : a; }

inline struct sk_buff *wq_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
inline struct sk_buff *wq_tail(const struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }
inline struct sk_buff *wq_next(const struct sock *sk, const struct sk_buff *skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb) ? nullptr : skb->next;
}
inline struct sk_buff *wq_prev(const struct sock *sk, const struct sk_buff *skb)
{
    return skb->prev == (const struct sk_buff *)&sk->sk_write_queue ? nullptr : skb->prev;
}
inline struct sk_buff *send_head(const struct sock *sk) { return sk->sk_send_head; }

inline bool is_fack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok & TCP_FACK_ENABLED; }
inline u32 left_out(const struct tcp_sock *tp) { return tp->sacked_out + tp->lost_out; }

// The length of one of the segment's wire segments.
inline int skb_seglen(const struct sk_buff *skb)
{
    return tcp_skb_pcount(skb) == 1 ? (int)skb->len : tcp_skb_mss(skb);
}

// Where SACK tagging resumes: the segment at or after the highest SACKed one.
inline u32 tcp_highest_sack_seq(const struct tcp_sock *tp)
{
    if (!tp->sacked_out || !tp->highest_sack)
        return tp->snd_una;
    return TCP_SKB_CB(tp->highest_sack)->seq;
}

inline void advance_highest_sack(struct sock *sk, struct sk_buff *skb)
{
    tcp_sk(sk)->highest_sack = wq_next(sk, skb);
}

inline void verify_left_out(const struct tcp_sock *tp)
{
    WARN_ON(left_out(tp) > tp->packets_out);
}

// Drops a segment unlinked from the write queue and gives its memory back.
inline void free_queued_skb(struct sock *sk, struct sk_buff *skb)
{
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk_mem_uncharge(sk, (int)skb->truesize);
    __kfree_skb(skb);
}

} // namespace tcploss
