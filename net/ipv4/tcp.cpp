// A TCP socket's birth: the defaults of a fresh control block, its
// destructor, and the part of TCP's boot set-up the control block needs.
#include <tovix/tcp.h>

#include <tovix/init.h>
#include <tovix/inet_common.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/percpu_counter.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>

int sysctl_tcp_reordering = 3;
int sysctl_tcp_early_retrans = 3;
int sysctl_tcp_thin_dupack;
int sysctl_tcp_wmem[3] = {4 * 1024, 16 * 1024, 4 * 1024 * 1024};
int sysctl_tcp_rmem[3] = {4 * 1024, 87380, 6 * 1024 * 1024};

struct percpu_counter tcp_sockets_allocated;

// Retransmission, delayed ACKs, keepalive and MSS tracking come with
// segment transmission; until then nothing arms these timers.
static void tcp_write_timer(unsigned long) { NOT_BUILT("TCP timers"); }
static void tcp_delack_timer(unsigned long) { NOT_BUILT("TCP timers"); }
static void tcp_keepalive_timer(unsigned long) { NOT_BUILT("TCP timers"); }

static unsigned int tcp_sync_mss_stub(struct sock *sk, u32)
{
    NOT_BUILT("TCP segment transmission");
    return tcp_sk(sk)->mss_cache;
}

void tcp_init_sock(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    __skb_queue_head_init(&tp->out_of_order_queue);
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);

    __skb_queue_head_init(&tp->ucopy.prequeue);
    INIT_LIST_HEAD(&tp->tsq_node);
    tp->ucopy.task = nullptr;
    tp->ucopy.len = 0;
    tp->ucopy.memory = 0;

    icsk->icsk_rto = TCP_TIMEOUT_INIT;
    tp->mdev_us = 1000000; // the same second, in microseconds

    // Ten segments at first; slow start until the first loss.
    tp->snd_cwnd = TCP_INIT_CWND;
    tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    tp->snd_cwnd_clamp = ~0u;
    tp->mss_cache = TCP_MSS_DEFAULT;

    int reordering = sysctl_tcp_reordering;
    tp->reordering = (u8)reordering;
    // Early retransmit assumes the standard duplicate-ACK threshold.
    int early = sysctl_tcp_early_retrans;
    tp->do_early_retrans = early > 0 && early < 4 && !sysctl_tcp_thin_dupack && reordering == 3;

    icsk->icsk_ca_ops = &tcp_init_congestion_ops;
    tp->tsoffset = 0;

    sk->sk_state = TCP_CLOSE;

    sk->sk_write_space = sk_stream_write_space;
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);

    icsk->icsk_sync_mss = tcp_sync_mss_stub;

    sk->sk_sndbuf = sysctl_tcp_wmem[1];
    sk->sk_rcvbuf = sysctl_tcp_rmem[1];

    local_bh_disable();
    percpu_counter_inc(&tcp_sockets_allocated);
    local_bh_enable();
}

void tcp_sock_destruct(struct sock *sk)
{
    inet_sock_destruct(sk);
    kfree(tcp_sk(sk)->md5sig_info);
}

void __init tcp_init(void)
{
    if (percpu_counter_init(&tcp_sockets_allocated, 0))
        panic("TCP: failed to set up the socket counter\n");
    tcp_cong_init();
}
