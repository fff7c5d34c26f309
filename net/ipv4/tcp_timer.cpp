// The three timers of a TCP socket: the retransmit timer (which also
// serves zero-window probes, early retransmit and the tail loss probe),
// the delayed-ACK timer, and the socket timer (keepalive, a listener's
// SYN table, an orphan's FIN-WAIT-2 timeout).  Handlers run in softirq
// context under the socket spin lock; when a process owns the socket the
// work is left to tcp_release_cb through tsq_flags.
#include <tovix/tcp.h>

#include <tovix/bitops.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/inet_common.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/snmp.h>

int sysctl_tcp_syn_retries = 6;
int sysctl_tcp_retries1 = 3;
int sysctl_tcp_retries2 = 15;
int sysctl_tcp_orphan_retries;
int sysctl_tcp_keepalive_time = 7200 * HZ;
int sysctl_tcp_keepalive_probes = 9;
int sysctl_tcp_keepalive_intvl = 75 * HZ;
int sysctl_tcp_fin_timeout = 60 * HZ;
int sysctl_tcp_thin_linear_timeouts;
int sysctl_tcp_mtu_probing;
int sysctl_tcp_base_mss = 512;

namespace {

int keepalive_time_when(const struct tcp_sock *tp)
{
    return tp->keepalive_time ? (int)tp->keepalive_time : sysctl_tcp_keepalive_time;
}

int keepalive_intvl_when(const struct tcp_sock *tp)
{
    return tp->keepalive_intvl ? (int)tp->keepalive_intvl : sysctl_tcp_keepalive_intvl;
}

int keepalive_probes(const struct tcp_sock *tp)
{
    return tp->keepalive_probes ? tp->keepalive_probes : sysctl_tcp_keepalive_probes;
}

// How long an orphan lingers in FIN-WAIT-2: at least 3.5 RTO.
int fin_time(const struct sock *sk)
{
    int fin_timeout = tcp_sk(sk)->linger2 ? tcp_sk(sk)->linger2 : sysctl_tcp_fin_timeout;
    const int rto = (int)inet_csk(sk)->icsk_rto;
    if (fin_timeout < (rto << 2) - (rto >> 1))
        fin_timeout = (rto << 2) - (rto >> 1);
    return fin_timeout;
}

// The route gave us trouble: let it offer another.
void dst_negative_advice(struct sock *sk)
{
    struct dst_entry *dst = sk->sk_dst_cache;
    if (dst && dst->ops->negative_advice) {
        struct dst_entry *ndst = dst->ops->negative_advice(dst);
        if (ndst != dst) {
            sk->sk_tx_queue_mapping = -1;
            __atomic_store_n(&sk->sk_dst_cache, ndst, __ATOMIC_RELEASE);
        }
    }
}

// Retries an orphan gets: none once a soft error was seen on a
// connection whose RTO reached the maximum, else 8 by default.
int tcp_orphan_retries(struct sock *sk, bool alive)
{
    int retries = sysctl_tcp_orphan_retries;
    if (sk->sk_err_soft && !alive)
        retries = 0;
    if (retries == 0 && alive)
        retries = TCP_ORPHAN_RETRIES_ALIVE;
    return retries;
}

void tcp_mtu_probing(struct inet_connection_sock *icsk, struct sock *sk)
{
    if (!sysctl_tcp_mtu_probing)
        return;
    if (!icsk->icsk_mtup.enabled) {
        icsk->icsk_mtup.enabled = 1;
        tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
        return;
    }
    struct tcp_sock *tp = tcp_sk(sk);
    int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;
    if (mss > sysctl_tcp_base_mss)
        mss = sysctl_tcp_base_mss;
    if (mss < 68 - (int)tp->tcp_header_len)
        mss = 68 - (int)tp->tcp_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
    tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// True when the socket was given up.
bool tcp_write_timeout(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int retry_until;
    bool syn_set = false;

    if ((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
        if (icsk->icsk_retransmits) {
            dst_negative_advice(sk);
            if (tp->syn_fastopen || tp->syn_data)
                tcp_fastopen_cache_set(sk, 0, nullptr, true);
            if (tp->syn_data)
                NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPFASTOPENACTIVEFAIL);
        }
        retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : (unsigned)sysctl_tcp_syn_retries;
        syn_set = true;
    } else {
        if (retransmits_timed_out(sk, (unsigned)sysctl_tcp_retries1, 0, false)) {
            tcp_mtu_probing(icsk, sk);
            dst_negative_advice(sk);
        }
        retry_until = (unsigned)sysctl_tcp_retries2;
        if (sock_flag(sk, SOCK_DEAD)) {
            const bool alive = icsk->icsk_rto < TCP_RTO_MAX;
            retry_until = (unsigned)tcp_orphan_retries(sk, alive);
            const bool do_reset = alive || !retransmits_timed_out(sk, retry_until, 0, false);
            if (tcp_out_of_resources(sk, do_reset))
                return true;
        }
    }
    if (retransmits_timed_out(sk, retry_until, syn_set ? 0 : icsk->icsk_user_timeout, syn_set)) {
        tcp_write_err(sk);
        return true;
    }
    return false;
}

void tcp_probe_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (tp->packets_out || !sk->sk_send_head) {
        icsk->icsk_probes_out = 0;
        return;
    }
    int max_probes = sysctl_tcp_retries2;
    if (sock_flag(sk, SOCK_DEAD)) {
        u32 backed = icsk->icsk_backoff < 32 ? icsk->icsk_rto << icsk->icsk_backoff : ~0u;
        const bool alive = backed < TCP_RTO_MAX;
        max_probes = tcp_orphan_retries(sk, alive);
        if (tcp_out_of_resources(sk, alive || icsk->icsk_probes_out <= max_probes))
            return;
    }
    if (icsk->icsk_probes_out > max_probes)
        tcp_write_err(sk);
    else
        tcp_send_probe0(sk);
}

// The retransmit timer's expiry after back-off, within [0, max].
unsigned long backed_off_rto(const struct inet_connection_sock *icsk, unsigned long max)
{
    u64 when = (u64)icsk->icsk_rto << (icsk->icsk_backoff < 32 ? icsk->icsk_backoff : 32);
    return when < max ? (unsigned long)when : max;
}

void tcp_fastopen_synack_timer(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock *req = tcp_sk(sk)->fastopen_rsk;
    // A Fast Open child's peer may have lost only our SYN-ACK: one more try.
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries + 1;

    req->rsk_ops->syn_ack_timeout(sk, req);
    if (req->num_timeout >= max_retries) {
        tcp_write_err(sk);
        return;
    }
    inet_rtx_syn_ack(sk, req);
    req->num_timeout++;
    unsigned long when = (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout;
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
}

void tcp_write_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_write_timer_handler(sk);
    } else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, (volatile bitmap_word *)&tcp_sk(sk)->tsq_flags)) {
        sock_hold(sk); // dropped by tcp_release_cb
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_delack_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        tcp_delack_timer_handler(sk);
    } else {
        inet_csk(sk)->icsk_ack.blocked = 1;
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_DELAYEDACKLOCKED);
        if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, (volatile bitmap_word *)&tcp_sk(sk)->tsq_flags))
            sock_hold(sk);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
}

void tcp_keepalive_timer(unsigned long data)
{
    struct sock *sk = (struct sock *)data;
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    bh_lock_sock(sk);
    if (sock_owned_by_user(sk)) {
        inet_csk_reset_keepalive_timer(sk, TCP_RETR_DELAY_OWNED);
        goto out;
    }
    if (sk->sk_state == TCP_LISTEN) {
        inet_csk_reqsk_queue_prune(sk, TCP_SYNQ_INTERVAL, TCP_TIMEOUT_INIT, TCP_RTO_MAX);
        goto out;
    }
    if (sk->sk_state == TCP_FIN_WAIT2 && sock_flag(sk, SOCK_DEAD)) {
        if (tp->linger2 >= 0) {
            const int tmo = fin_time(sk) - (int)TCP_TIMEWAIT_LEN;
            if (tmo > 0) {
                tcp_time_wait(sk, TCP_FIN_WAIT2, tmo);
                goto out;
            }
        }
        tcp_send_active_reset(sk, GFP_ATOMIC_CTX);
        tcp_done(sk);
        goto out;
    }
    if (!sock_flag(sk, SOCK_KEEPOPEN) || sk->sk_state == TCP_CLOSE)
        goto out;
    {
        u32 elapsed;
        u32 when = (u32)keepalive_time_when(tp);
        if (tp->packets_out || sk->sk_send_head)
            goto resched;

        {
            u32 a = (u32)jiffies - icsk->icsk_ack.lrcvtime;
            u32 b = tcp_time_stamp() - tp->rcv_tstamp;
            elapsed = a < b ? a : b;
        }
        if (elapsed >= when) {
            if ((icsk->icsk_user_timeout != 0 && elapsed >= icsk->icsk_user_timeout && icsk->icsk_probes_out > 0) ||
                (icsk->icsk_user_timeout == 0 && icsk->icsk_probes_out >= keepalive_probes(tp))) {
                tcp_send_active_reset(sk, GFP_ATOMIC_CTX);
                tcp_write_err(sk);
                goto out;
            }
            if (tcp_write_wakeup(sk) <= 0) {
                icsk->icsk_probes_out++;
                when = (u32)keepalive_intvl_when(tp);
            } else {
                // Dropped below us: the local queue is full; try again soon.
                when = TCP_RESOURCE_PROBE_INTERVAL;
            }
        } else {
            when -= elapsed;
        }
        sk_mem_reclaim(sk);
    resched:
        inet_csk_reset_keepalive_timer(sk, when);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

} // namespace

void tcp_init_xmit_timers(struct sock *sk)
{
    inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
}

bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set)
{
    if (!inet_csk(sk)->icsk_retransmits)
        return false;
    u32 start = tcp_sk(sk)->retrans_stamp;
    if (!start) {
        const struct sk_buff *head = skb_peek(&sk->sk_write_queue);
        start = head ? TCP_SKB_CB(head)->when : 0;
    }
    if (!timeout) {
        const u64 base = syn_set ? TCP_TIMEOUT_INIT : TCP_RTO_MIN;
        const unsigned int thresh = syn_set ? 6 : 9; // log2(max RTO / base)
        u64 limit;
        if (boundary <= thresh)
            limit = ((2ull << boundary) - 1) * base;
        else
            limit = ((2ull << thresh) - 1) * base + (u64)(boundary - thresh) * TCP_RTO_MAX;
        // Past 32 bits of ticks the clock difference can never reach it.
        if (limit > 0xffffffffull)
            return false;
        timeout = (unsigned int)limit;
    }
    return (u32)(tcp_time_stamp() - start) >= timeout;
}

void tcp_write_err(struct sock *sk)
{
    sk->sk_err = sk->sk_err_soft ? sk->sk_err_soft : ETIMEDOUT;
    sk->sk_error_report(sk);
    tcp_done(sk);
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPABORTONTIMEOUT);
}

int tcp_out_of_resources(struct sock *sk, bool do_reset)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int shift = 0;
    const u32 idle = tcp_time_stamp() - tp->lsndtime;

    // An idle connection, or one we would not reset, is cheaper to kill.
    if (idle > 2 * TCP_RTO_MAX || !do_reset)
        shift++;
    if (sk->sk_err_soft)
        shift++;
    if (tcp_check_oom(sk, shift)) {
        // Kill it; tell the peer only if it may still be listening.
        if ((s32)idle <= (s32)TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
            do_reset = true;
        if (do_reset)
            tcp_send_active_reset(sk, GFP_ATOMIC_CTX);
        tcp_done(sk);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPABORTONMEMORY);
        return 1;
    }
    return 0;
}

void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *)
{
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPTIMEOUTS);
}

void tcp_send_probe0(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    const int err = tcp_write_wakeup(sk);
    if (tp->packets_out || !sk->sk_send_head) {
        // The window opened, or there is nothing left to probe for.
        icsk->icsk_probes_out = 0;
        icsk->icsk_backoff = 0;
        return;
    }
    if (err <= 0) {
        if (icsk->icsk_backoff < sysctl_tcp_retries2)
            icsk->icsk_backoff++;
        icsk->icsk_probes_out++;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, backed_off_rto(icsk, TCP_RTO_MAX), TCP_RTO_MAX);
    } else {
        // The probe never left the host: try again soon without counting it.
        if (!icsk->icsk_probes_out)
            icsk->icsk_probes_out = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, backed_off_rto(icsk, TCP_RESOURCE_PROBE_INTERVAL),
                                  TCP_RTO_MAX);
    }
}

void tcp_retransmit_timer(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (tp->fastopen_rsk) {
        tcp_fastopen_synack_timer(sk);
        return;
    }
    if (!tp->packets_out)
        return;
    tp->tlp_high_seq = 0;

    if (!tp->snd_wnd && !sock_flag(sk, SOCK_DEAD) && !((1 << sk->sk_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV))) {
        // The peer shrank its window to nothing although we had data in
        // flight.  Keep retransmitting while it still talks to us.
        struct inet_sock *inet = inet_sk(sk);
        if (net_ratelimit())
            pr_debug("Peer %pI4:%u/%u unexpectedly shrunk window %u:%u (repaired)\n", &inet->inet_daddr,
                     ntohs(inet->inet_dport), inet->inet_num, tp->snd_una, tp->snd_nxt);
        if (tcp_time_stamp() - tp->rcv_tstamp > TCP_RTO_MAX) {
            tcp_write_err(sk);
            return;
        }
        tcp_enter_loss(sk, 0);
        tcp_retransmit_skb(sk, skb_peek(&sk->sk_write_queue));
        inet_sk_dst_reset(sk);
        goto out_reset_timer;
    }

    if (tcp_write_timeout(sk))
        return;

    if (icsk->icsk_retransmits == 0) {
        int mib_idx;
        if (icsk->icsk_ca_state == TCP_CA_Recovery)
            mib_idx = tcp_is_sack(tp) ? TOVIX_MIB_TCPSACKRECOVERYFAIL : TOVIX_MIB_TCPRENORECOVERYFAIL;
        else if (icsk->icsk_ca_state == TCP_CA_Loss)
            mib_idx = TOVIX_MIB_TCPLOSSFAILURES;
        else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
            mib_idx = tcp_is_sack(tp) ? TOVIX_MIB_TCPSACKFAILURES : TOVIX_MIB_TCPRENOFAILURES;
        else
            mib_idx = TOVIX_MIB_TCPTIMEOUTS;
        NET_INC_STATS_BH(sock_net(sk), mib_idx);
    }

    tcp_enter_loss(sk, 0);
    if (tcp_retransmit_skb(sk, skb_peek(&sk->sk_write_queue)) > 0) {
        // The packet never left the host (a full local queue): retry soon
        // without backing off.
        if (!icsk->icsk_retransmits)
            icsk->icsk_retransmits = 1;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS,
                                  icsk->icsk_rto < TCP_RESOURCE_PROBE_INTERVAL ? icsk->icsk_rto
                                                                               : TCP_RESOURCE_PROBE_INTERVAL,
                                  TCP_RTO_MAX);
        return;
    }
    icsk->icsk_backoff++;
    icsk->icsk_retransmits++;

out_reset_timer:
    if (sk->sk_state == TCP_ESTABLISHED && (tp->thin_lto || sysctl_tcp_thin_linear_timeouts) &&
        tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH &&
        icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
        // A thin stream keeps a linear timeout for its first retries.
        icsk->icsk_backoff = 0;
        const u32 us = (tp->srtt_us >> 3) + tp->rttvar_us;
        u32 rto = (u32)(((u64)us * HZ + 999999) / 1000000);
        icsk->icsk_rto = rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
    } else {
        const u32 doubled = icsk->icsk_rto << 1;
        icsk->icsk_rto = doubled < TCP_RTO_MAX ? doubled : TCP_RTO_MAX;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto, TCP_RTO_MAX);
    if (retransmits_timed_out(sk, (unsigned)sysctl_tcp_retries1 + 1, 0, false))
        inet_sk_dst_reset(sk);
}

void tcp_write_timer_handler(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (sk->sk_state == TCP_CLOSE || !icsk->icsk_pending)
        goto out;
    if (time_after(icsk->icsk_timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
        goto out;
    }
    switch (icsk->icsk_pending) {
    case ICSK_TIME_EARLY_RETRANS:
        tcp_resume_early_retransmit(sk);
        break;
    case ICSK_TIME_LOSS_PROBE:
        tcp_send_loss_probe(sk);
        break;
    case ICSK_TIME_RETRANS:
        icsk->icsk_pending = 0;
        tcp_retransmit_timer(sk);
        break;
    case ICSK_TIME_PROBE0:
        icsk->icsk_pending = 0;
        tcp_probe_timer(sk);
        break;
    }
out:
    sk_mem_reclaim(sk);
}

void tcp_delack_timer_handler(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    sk_mem_reclaim_partial(sk);

    if (sk->sk_state == TCP_CLOSE || !(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
        goto out;
    if (time_after(icsk->icsk_ack.timeout, jiffies)) {
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
        goto out;
    }
    icsk->icsk_ack.pending &= ~ICSK_ACK_TIMER;

    if (!skb_queue_empty(&tp->ucopy.prequeue)) {
        // The reader that should have taken these never ran.
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPSCHEDULERFAILED);
        struct sk_buff *skb;
        while ((skb = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr)
            sk->sk_backlog_rcv(sk, skb);
        tp->ucopy.memory = 0;
    }

    if (inet_csk_ack_scheduled(sk)) {
        if (!icsk->icsk_ack.pingpong) {
            // Delayed ACKs were too slow for this peer: wait longer next time.
            u32 ato = icsk->icsk_ack.ato << 1;
            icsk->icsk_ack.ato = ato < icsk->icsk_rto ? ato : icsk->icsk_rto;
        } else {
            // The peer is not interactive after all.
            icsk->icsk_ack.pingpong = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        }
        tcp_send_ack(sk);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_DELAYEDACKS);
    }
out:
    if (sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure)
        sk_mem_reclaim(sk);
}

void tcp_set_keepalive(struct sock *sk, int val)
{
    if ((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))
        return;
    if (val && !sock_flag(sk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(sk, (unsigned long)keepalive_time_when(tcp_sk(sk)));
    else if (!val)
        inet_csk_delete_keepalive_timer(sk);
}
