// Processing of incoming segments: what exists of it so far, the
// retransmit timer's re-arming after an ACK.
#include <tovix/tcp.h>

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
