// Stand-ins for what incoming-segment processing calls and other parts of
// TCP build: each only reports itself and gives the least answer.
#include <tovix/tcp.h>

#include <tovix/errno.h>
#include <tovix/not_built.h>

__attribute__((weak)) int sysctl_tcp_fin_timeout = 60 * 250;
__attribute__((weak)) int sysctl_tcp_keepalive_time = 2 * 60 * 60 * 250;

__attribute__((weak)) void tcp_send_ack(struct sock *) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) void tcp_send_delayed_ack(struct sock *) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) u32 __tcp_select_window(struct sock *) { NOT_BUILT("TCP tcpout"); return 0; }
__attribute__((weak)) u32 tcp_default_init_rwnd(u32) { NOT_BUILT("TCP tcpout"); return 0; }
__attribute__((weak)) int tcp_mss_to_mtu(struct sock *, int mss) { NOT_BUILT("TCP tcpout"); return mss; }
__attribute__((weak)) int tcp_trim_head(struct sock *, struct sk_buff *, u32) { NOT_BUILT("TCP tcpout"); return -ENOMEM; }
__attribute__((weak)) bool tcp_schedule_loss_probe(struct sock *) { NOT_BUILT("TCP tcpout"); return false; }
__attribute__((weak)) void tcp_xmit_retransmit_queue(struct sock *) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) void __tcp_push_pending_frames(struct sock *, unsigned int, int) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) unsigned int tcp_current_mss(struct sock *sk) { NOT_BUILT("TCP tcpout"); return tcp_sk(sk)->mss_cache; }
__attribute__((weak)) void tcp_mtup_init(struct sock *) { NOT_BUILT("TCP tcpout"); }
__attribute__((weak)) int __tcp_retransmit_skb(struct sock *, struct sk_buff *) { NOT_BUILT("TCP tcpout"); return -ENOMEM; }
__attribute__((weak)) int tcp_send_synack(struct sock *) { NOT_BUILT("TCP tcpout"); return -ENOMEM; }

__attribute__((weak)) int tcp_sacktag_write_queue(struct sock *, const struct sk_buff *, u32, long *sack_rtt_us)
{
    NOT_BUILT("TCP tcploss");
    *sack_rtt_us = -1;
    return 0;
}
__attribute__((weak)) void tcp_fastretrans_alert(struct sock *, int, int, bool, int) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_update_reordering(struct sock *, int, int) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_check_reno_reordering(struct sock *, int) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_init_cwnd_reduction(struct sock *, bool) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_try_keep_open(struct sock *) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_update_scoreboard(struct sock *, int) { NOT_BUILT("TCP tcploss"); }
__attribute__((weak)) void tcp_enter_recovery(struct sock *, bool) { NOT_BUILT("TCP tcploss"); }

__attribute__((weak)) void tcp_set_state(struct sock *, int) { NOT_BUILT("TCP tcpsock"); }
__attribute__((weak)) void tcp_done(struct sock *) { NOT_BUILT("TCP tcpsock"); }

__attribute__((weak)) void tcp_time_wait(struct sock *, int, int) { NOT_BUILT("TCP tcpv4"); }
__attribute__((weak)) struct sock *tcp_check_req(struct sock *, struct sk_buff *, struct request_sock *,
                                                 struct request_sock **, bool)
{
    NOT_BUILT("TCP tcpv4");
    return nullptr;
}

__attribute__((weak)) void tcp_init_metrics(struct sock *) { NOT_BUILT("TCP tcpextra"); }
__attribute__((weak)) void tcp_update_metrics(struct sock *) { NOT_BUILT("TCP tcpextra"); }
__attribute__((weak)) void tcp_fastopen_cache_set(struct sock *, u16, struct tcp_fastopen_cookie *, bool)
{
    NOT_BUILT("TCP tcpextra");
}
