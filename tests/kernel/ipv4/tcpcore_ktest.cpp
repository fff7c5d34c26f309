// TCP's core after boot: the congestion-control registry as start-up left
// it (Reno from TCP's set-up, CUBIC registered later and made the
// default), a fresh TCP socket's defaults, its move from the placeholder
// algorithm to the default at establishment, and the retransmit timer's
// re-arming after an ACK.
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

namespace {

void registry_after_boot(ktest *t)
{
    char buf[128];
    tcp_get_available_congestion_control(buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "cubic reno");
    tcp_get_allowed_congestion_control(buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "cubic reno");
    tcp_get_default_congestion_control(buf);
    KT_EXPECT_STREQ(t, buf, "cubic");
    KT_EXPECT(t, tcp_ca_find("reno") == &tcp_reno);
    struct tcp_congestion_ops *cubic = tcp_ca_find("cubic");
    KT_EXPECT(t, cubic != nullptr && cubic->undo_cwnd != nullptr && cubic->pkts_acked != nullptr);

    struct tcp_congestion_ops dup = tcp_reno;
    KT_EXPECT_EQ(t, tcp_register_congestion_control(&dup), -EEXIST);
    tcp_get_available_congestion_control(buf, sizeof(buf));
    KT_EXPECT_STREQ(t, buf, "cubic reno");
}

// A protocol that only sizes the object: the socket is made and torn
// down by hand around tcp_init_sock.
struct proto tcp_shape_prot;

struct sock *new_tcp_sock()
{
    if (!tcp_shape_prot.obj_size) {
        strlcpy(tcp_shape_prot.name, "TCPCORE", sizeof(tcp_shape_prot.name));
        tcp_shape_prot.obj_size = sizeof(struct tcp_sock);
    }
    return sk_alloc(&init_net, PF_INET, GFP_KERNEL_CTX, &tcp_shape_prot);
}

void drop_tcp_sock(struct sock *sk)
{
    tcp_cleanup_congestion_control(sk);
    percpu_counter_dec(&tcp_sockets_allocated);
    inet_csk_clear_xmit_timers(sk);
    sk_free(sk);
}

void fresh_socket_defaults(ktest *t)
{
    s64 before = percpu_counter_sum(&tcp_sockets_allocated);
    struct sock *sk = new_tcp_sock();
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    tcp_init_sock(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    KT_EXPECT_EQ(t, sk->sk_state, TCP_CLOSE);
    KT_EXPECT_EQ(t, tp->snd_cwnd, 10u);
    KT_EXPECT_EQ(t, tp->snd_ssthresh, 0x7fffffffu);
    KT_EXPECT_EQ(t, tp->snd_cwnd_clamp, 0xffffffffu);
    KT_EXPECT_EQ(t, tp->mss_cache, 536u);
    KT_EXPECT_EQ(t, inet_csk(sk)->icsk_rto, 250u);
    KT_EXPECT_EQ(t, tp->mdev_us, 1000000u);
    KT_EXPECT_EQ(t, sk->sk_sndbuf, 16384);
    KT_EXPECT_EQ(t, sk->sk_rcvbuf, 87380);
    KT_EXPECT_EQ(t, tp->reordering, 3);
    KT_EXPECT_EQ(t, tp->do_early_retrans, 1);
    KT_EXPECT(t, sock_flag(sk, SOCK_USE_WRITE_QUEUE));
    KT_EXPECT(t, sk->sk_write_space == sk_stream_write_space);
    KT_EXPECT(t, inet_csk(sk)->icsk_ca_ops == &tcp_init_congestion_ops);
    KT_EXPECT(t, skb_queue_empty(&tp->out_of_order_queue));
    KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated), before + 1);

    // Established: the default algorithm takes over and sets itself up.
    tp->snd_nxt = 12345;
    tcp_init_congestion_control(sk);
    KT_EXPECT(t, inet_csk(sk)->icsk_ca_ops == tcp_ca_find("cubic"));
    // CUBIC's HyStart round starts at the current send point.
    KT_EXPECT_EQ(t, ((u32 *)inet_csk_ca(sk))[13], 12345u);
    drop_tcp_sock(sk);
    KT_EXPECT_EQ(t, percpu_counter_sum(&tcp_sockets_allocated), before);
}

// Early retransmit assumes the standard reordering threshold and no
// thin-stream duplicate ACKs.
void early_retransmit_depends_on_settings(ktest *t)
{
    struct row {
        int reordering, early, thin_dupack;
        u8 expect;
    };
    const row rows[] = {
        {3, 3, 0, 1}, {3, 1, 0, 1}, {3, 0, 0, 0}, {3, 4, 0, 0}, {4, 3, 0, 0}, {3, 3, 1, 0},
    };
    int saved[3] = {sysctl_tcp_reordering, sysctl_tcp_early_retrans, sysctl_tcp_thin_dupack};
    for (const row &r : rows) {
        sysctl_tcp_reordering = r.reordering;
        sysctl_tcp_early_retrans = r.early;
        sysctl_tcp_thin_dupack = r.thin_dupack;
        struct sock *sk = new_tcp_sock();
        KT_EXPECT(t, sk != nullptr);
        if (!sk)
            break;
        tcp_init_sock(sk);
        KT_EXPECT_EQ(t, tcp_sk(sk)->do_early_retrans, r.expect);
        KT_EXPECT_EQ(t, tcp_sk(sk)->reordering, r.reordering);
        drop_tcp_sock(sk);
    }
    sysctl_tcp_reordering = saved[0];
    sysctl_tcp_early_retrans = saved[1];
    sysctl_tcp_thin_dupack = saved[2];
}

// The per-socket choice under the socket lock; without a route the RTO
// floor is 200 ms.
void socket_choice_under_lock(ktest *t)
{
    struct sock *sk = new_tcp_sock();
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    tcp_init_sock(sk);
    lock_sock(sk);
    KT_EXPECT_EQ(t, tcp_set_congestion_control(sk, "reno"), 0);
    KT_EXPECT(t, inet_csk(sk)->icsk_ca_ops == &tcp_reno);
    KT_EXPECT_EQ(t, tcp_set_congestion_control(sk, "cubic"), 0);
    release_sock(sk);
    KT_EXPECT_EQ(t, tcp_rto_min(sk), 50u);
    drop_tcp_sock(sk);
}

// After an ACK the retransmit timer runs a whole RTO again, or, while a
// loss probe or early retransmit is pending, what is left of the head
// segment's RTO; with nothing outstanding it stops.
void rearm_after_ack(ktest *t)
{
    struct sock *sk = new_tcp_sock();
    KT_EXPECT(t, sk != nullptr);
    if (!sk)
        return;
    tcp_init_sock(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    skb_queue_head_init(&sk->sk_write_queue);
    icsk->icsk_rto = 1000;
    tp->packets_out = 2;

    unsigned long before = jiffies;
    tcp_rearm_rto(sk);
    KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_RETRANS);
    long left = (long)(icsk->icsk_timeout - before);
    KT_EXPECT(t, left >= 1000 && left <= 1000 + (long)(jiffies - before));

    struct sk_buff *head = alloc_skb(0, GFP_KERNEL_CTX);
    KT_EXPECT(t, head != nullptr);
    if (head) {
        u32 sent = tcp_time_stamp() - 40;
        TCP_SKB_CB(head)->when = sent;
        skb_queue_tail(&sk->sk_write_queue, head);
        icsk->icsk_pending = ICSK_TIME_LOSS_PROBE;
        tcp_rearm_rto(sk);
        KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_RETRANS);
        KT_EXPECT_EQ(t, (u32)icsk->icsk_timeout, sent + 1000);
        skb_unlink(head, &sk->sk_write_queue);
        kfree_skb(head);
    }

    // A Fast Open child's SYN-ACK timer is not ours to move.
    tp->fastopen_rsk = (struct request_sock *)1;
    tp->packets_out = 0;
    tcp_rearm_rto(sk);
    KT_EXPECT_EQ(t, icsk->icsk_pending, ICSK_TIME_RETRANS);
    tp->fastopen_rsk = nullptr;
    tcp_rearm_rto(sk);
    KT_EXPECT_EQ(t, icsk->icsk_pending, 0);
    drop_tcp_sock(sk);
}

} // namespace

KTEST_SUITE(tcpcore, KTEST_CASE(registry_after_boot), KTEST_CASE(fresh_socket_defaults),
            KTEST_CASE(early_retransmit_depends_on_settings), KTEST_CASE(socket_choice_under_lock),
            KTEST_CASE(rearm_after_ack));
