// The small objects that stand for a connection while it has no full
// socket: a request of a listener's SYN table until the handshake
// completes (and the child it becomes), and a TIME-WAIT sock after an
// active close.  Both the request path and the TIME-WAIT verdicts are
// shared by the address families.
#include <tovix/tcp.h>
#include <tovix/tcp_ipv6.h>
#include <tovix/ip6_flowlabel.h>

#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/inet_common.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>

int sysctl_tcp_abort_on_overflow;
int sysctl_tcp_rfc1337;
int sysctl_tcp_adv_win_scale = 1;

namespace {

// The in-window test of RFC 793 for a segment against [s_win, e_win].
bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
    if (seq == s_win)
        return true;
    if (after(end_seq, s_win) && before(seq, e_win))
        return true;
    return seq == e_win && seq == end_seq;
}

int full_space(int rcvbuf)
{
    return sysctl_tcp_adv_win_scale <= 0 ? rcvbuf >> -sysctl_tcp_adv_win_scale
                                         : rcvbuf - (rcvbuf >> sysctl_tcp_adv_win_scale);
}

u32 route_advmss(const struct dst_entry *dst)
{
    return tcp_route_advmss(dst);
}

} // namespace

enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
                                              const struct tcphdr *th)
{
    struct tcp_options_received tmp_opt;
    struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
    bool paws_reject = false;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(*th) >> 2) && tcptw->tw_ts_recent_stamp) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.rcv_tsecr -= tcptw->tw_ts_offset;
            tmp_opt.ts_recent = tcptw->tw_ts_recent;
            tmp_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    const u32 seq = TCP_SKB_CB(skb)->seq;
    const u32 end_seq = TCP_SKB_CB(skb)->end_seq;

    if (tw->tw_substate == TCP_FIN_WAIT2) {
        // Still waiting for the peer's FIN: act like FIN-WAIT-2 would.
        if (paws_reject || !tcp_in_window(seq, end_seq, tcptw->tw_rcv_nxt, tcptw->tw_rcv_nxt + tcptw->tw_rcv_wnd))
            return TCP_TW_ACK;
        if (th->rst)
            goto kill;
        if (th->syn && !before(seq, tcptw->tw_rcv_nxt))
            goto kill_with_rst;
        if (!th->ack || !after(end_seq, tcptw->tw_rcv_nxt) || end_seq == seq) {
            inet_twsk_put(tw);
            return TCP_TW_SUCCESS;
        }
        // New data, or a FIN after data we can no longer take.
        if (!th->fin || end_seq != tcptw->tw_rcv_nxt + 1)
            goto kill_with_rst;

        tw->tw_substate = TCP_TIME_WAIT;
        tcptw->tw_rcv_nxt = end_seq;
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
        }
        if (tcp_death_row.sysctl_tw_recycle && tcptw->tw_ts_recent_stamp && tcp_tw_remember_stamp(tw))
            inet_twsk_schedule(tw, &tcp_death_row, tw->tw_timeout, TCP_TIMEWAIT_LEN);
        else
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }

    // TIME-WAIT proper.  An in-window segment is a retransmission or a
    // reset (RFC 1337 says what to make of the latter).
    if (!paws_reject && seq == tcptw->tw_rcv_nxt && (seq == end_seq || th->rst)) {
        if (th->rst) {
            if (sysctl_tcp_rfc1337 == 0) {
            kill:
                inet_twsk_deschedule(tw, &tcp_death_row);
                inet_twsk_put(tw);
                return TCP_TW_SUCCESS;
            }
        }
        inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        if (tmp_opt.saw_tstamp) {
            tcptw->tw_ts_recent = tmp_opt.rcv_tsval;
            tcptw->tw_ts_recent_stamp = (long)get_seconds();
        }
        inet_twsk_put(tw);
        return TCP_TW_SUCCESS;
    }

    // A new connection attempt on the old 4-tuple: safe when its sequence
    // numbers (or timestamps) are past everything the old one used.
    if (th->syn && !th->rst && !th->ack && !paws_reject &&
        (after(seq, tcptw->tw_rcv_nxt) ||
         (tmp_opt.saw_tstamp && (s32)(tcptw->tw_ts_recent - tmp_opt.rcv_tsval) < 0))) {
        u32 isn = tcptw->tw_snd_nxt + 65535 + 2;
        if (isn == 0)
            isn++;
        TCP_SKB_CB(skb)->when = isn;
        return TCP_TW_SYN;
    }

    if (paws_reject)
        NET_INC_STATS_BH(tw->tw_net, TOVIX_MIB_PAWSESTABREJECTED);

    if (!th->rst) {
        // Out of window: ACK what we have, and stay a full MSL longer
        // when the peer is evidently still there.
        if (paws_reject || th->ack)
            inet_twsk_schedule(tw, &tcp_death_row, TCP_TIMEWAIT_LEN, TCP_TIMEWAIT_LEN);
        return TCP_TW_ACK;
    }
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;

kill_with_rst:
    inet_twsk_deschedule(tw, &tcp_death_row);
    inet_twsk_put(tw);
    return TCP_TW_RST;
}

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
    struct inet_timewait_sock *tw = nullptr;
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    bool recycle_ok = false;

    if (tcp_death_row.sysctl_tw_recycle && tp->rx_opt.ts_recent_stamp)
        recycle_ok = tcp_remember_stamp(sk);

    if (tcp_death_row.tw_count < tcp_death_row.sysctl_max_tw_buckets)
        tw = inet_twsk_alloc(sk, state);

    if (tw) {
        struct tcp_timewait_sock *tcptw = tcp_twsk((struct sock *)tw);
        const int rto = (int)(icsk->icsk_rto << 2) - (int)(icsk->icsk_rto >> 1);

        tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
        // A native IPv6 entry answers with the socket's traffic class and
        // flow label (a mapped one is IPv4's and keeps the IPv4 TOS).
        if (tw->tw_family == PF_INET6 && icsk->icsk_af_ops == &ipv6_specific) {
            const struct ipv6_pinfo *np = inet6_sk(sk);
            tw->tw_tos = np->tclass;
            tw->tw_flowlabel = ntohl(np->flow_label) & IPV6_FLOWLABEL_MASK_HOST;
        }
        tcptw->tw_rcv_nxt = tp->rcv_nxt;
        tcptw->tw_snd_nxt = tp->snd_nxt;
        tcptw->tw_rcv_wnd = (u32)tcp_receive_window(tp);
        tcptw->tw_ts_recent = tp->rx_opt.ts_recent;
        tcptw->tw_ts_recent_stamp = tp->rx_opt.ts_recent_stamp;
        tcptw->tw_ts_offset = tp->tsoffset;
        // A private copy of the key for the peer signs the late ACKs; the
        // socket's own list goes with the socket.  Without memory for it
        // the ACKs go unsigned and the peer drops them.
        tcptw->tw_md5_key = nullptr;
        rcu_read_lock();
        if (struct tcp_md5sig_key *key = tp->af_specific->md5_lookup(sk, sk)) {
            tcptw->tw_md5_key = (struct tcp_md5sig_key *)kmemdup(key, sizeof(*key), GFP_ATOMIC_CTX);
            if (tcptw->tw_md5_key && !tcp_alloc_md5sig_pool()) {
                kfree(tcptw->tw_md5_key);
                tcptw->tw_md5_key = nullptr;
            }
        }
        rcu_read_unlock();

        __inet_twsk_hashdance(tw, sk, &tcp_hashinfo);

        if (timeo < rto)
            timeo = rto;
        if (recycle_ok) {
            tw->tw_timeout = rto;
        } else {
            tw->tw_timeout = TCP_TIMEWAIT_LEN;
            if (state == TCP_TIME_WAIT)
                timeo = TCP_TIMEWAIT_LEN;
        }
        inet_twsk_schedule(tw, &tcp_death_row, timeo, TCP_TIMEWAIT_LEN);
        inet_twsk_put(tw);
    } else {
        // Out of TIME-WAIT buckets: the connection simply ends.
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPTIMEWAITOVERFLOW);
    }
    tcp_update_metrics(sk);
    tcp_done(sk);
}

void tcp_twsk_destructor(struct sock *sk)
{
    struct tcp_timewait_sock *twsk = tcp_twsk(sk);
    // A lookup may still be signing with the copy.
    if (twsk->tw_md5_key)
        kfree_rcu(twsk->tw_md5_key, rcu);
    twsk->tw_md5_key = nullptr;
}

void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 mss = route_advmss(dst);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;

    req->window_clamp = tp->window_clamp ? tp->window_clamp : (dst ? dst_metric(dst, RTAX_WINDOW) : 0);
    const int space = full_space(sk->sk_rcvbuf);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (req->window_clamp > (u32)space || req->window_clamp == 0))
        req->window_clamp = (u32)space;

    u8 rcv_wscale = 0;
    tcp_select_initial_window(space, mss - (ireq->tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0), &req->rcv_wnd,
                              &req->window_clamp, ireq->wscale_ok, &rcv_wscale,
                              dst ? dst_metric(dst, RTAX_INITRWND) : 0);
    ireq->rcv_wscale = rcv_wscale & 0xf;
}

struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
    struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC_CTX);
    if (!newsk)
        return nullptr;

    const struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_request_sock *treq = tcp_rsk(req);
    struct inet_connection_sock *newicsk = inet_csk(newsk);
    struct tcp_sock *newtp = tcp_sk(newsk);

    newtp->pred_flags = 0;
    newtp->rcv_wup = newtp->copied_seq = newtp->rcv_nxt = treq->rcv_isn + 1;
    newtp->snd_sml = newtp->snd_una = newtp->snd_nxt = newtp->snd_up = treq->snt_isn + 1;
    newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;
    newtp->snd_wl1 = treq->rcv_isn;
    newtp->lsndtime = treq->snt_synack;

    newtp->ucopy.task = nullptr;
    newtp->ucopy.memory = 0;
    newtp->ucopy.len = 0;
    __skb_queue_head_init(&newtp->ucopy.prequeue);
    __skb_queue_head_init(&newtp->out_of_order_queue);
    INIT_LIST_HEAD(&newtp->tsq_node);
    newtp->tsq_flags = 0;

    newtp->srtt_us = 0;
    newtp->mdev_us = 1000000;
    newicsk->icsk_rto = TCP_TIMEOUT_INIT;

    newtp->packets_out = 0;
    newtp->retrans_out = 0;
    newtp->sacked_out = 0;
    newtp->fackets_out = 0;
    newtp->lost_out = 0;
    newtp->tlp_high_seq = 0;
    newtp->urg_data = 0;
    newtp->snd_cwnd_cnt = 0;
    newtp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    newtp->snd_cwnd = TCP_INIT_CWND;
    newtp->total_retrans = req->num_retrans;
    newtp->do_early_retrans = sysctl_tcp_early_retrans > 0 && sysctl_tcp_early_retrans < 4 &&
                              !sysctl_tcp_thin_dupack && sysctl_tcp_reordering == 3;

    // This system has no loadable algorithms: the listener's is always
    // there to keep.
    tcp_set_ca_state(newsk, TCP_CA_Open);

    tcp_init_xmit_timers(newsk);
    newtp->write_seq = newtp->pushed_seq = treq->snt_isn + 1;
    if (sock_flag(newsk, SOCK_KEEPOPEN))
        inet_csk_reset_keepalive_timer(newsk, newtp->keepalive_time ? newtp->keepalive_time
                                                                      : (unsigned)sysctl_tcp_keepalive_time);

    newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
    newtp->rx_opt.sack_ok = ireq->sack_ok;
    if (newtp->rx_opt.sack_ok && sysctl_tcp_fack)
        newtp->rx_opt.sack_ok |= TCP_FACK_ENABLED;
    newtp->window_clamp = req->window_clamp;
    newtp->rcv_ssthresh = req->rcv_wnd;
    newtp->rcv_wnd = req->rcv_wnd;
    newtp->rx_opt.wscale_ok = ireq->wscale_ok;
    if (newtp->rx_opt.wscale_ok) {
        newtp->rx_opt.snd_wscale = ireq->snd_wscale;
        newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
    } else {
        newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
        if (newtp->window_clamp > 65535)
            newtp->window_clamp = 65535;
    }
    newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
    newtp->max_window = newtp->snd_wnd;

    if (newtp->rx_opt.tstamp_ok) {
        newtp->rx_opt.ts_recent = req->ts_recent;
        newtp->rx_opt.ts_recent_stamp = (long)get_seconds();
        newtp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
    } else {
        newtp->rx_opt.ts_recent_stamp = 0;
        newtp->tcp_header_len = sizeof(struct tcphdr);
    }
    newtp->tsoffset = 0;
    // The listener's MD5 keys are not copied yet (the child signs nothing).
    newtp->md5sig_info = nullptr;

    if (skb->len >= TCP_MSS_DEFAULT + newtp->tcp_header_len)
        newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
    newtp->rx_opt.mss_clamp = req->mss;
    newtp->ecn_flags = ireq->ecn_ok ? ECN_NEGOTIATED : 0;
    newtp->syn_data_acked = 0;
    newtp->fastopen_rsk = nullptr;
    newtp->fastopen_req = nullptr;

    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_PASSIVEOPENS);
    return newsk;
}

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                           struct request_sock **prev, bool fastopen)
{
    struct tcp_options_received tmp_opt;
    const struct tcphdr *th = tcp_hdr(skb);
    const u32 flg = tcp_flag_word(th) & (TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_ACK);
    struct tcp_request_sock *treq = tcp_rsk(req);
    bool paws_reject = false;

    tmp_opt.saw_tstamp = 0;
    if (th->doff > (sizeof(struct tcphdr) >> 2)) {
        tcp_parse_options(skb, &tmp_opt, 0, nullptr);
        if (tmp_opt.saw_tstamp) {
            tmp_opt.ts_recent = req->ts_recent;
            // Our SYN-ACK's age stands in for when ts_recent was recorded.
            tmp_opt.ts_recent_stamp = (long)get_seconds() - ((TCP_TIMEOUT_INIT / HZ) << req->num_timeout);
            paws_reject = tcp_paws_reject(&tmp_opt, th->rst);
        }
    }

    const u32 seq = TCP_SKB_CB(skb)->seq;
    const u32 end_seq = TCP_SKB_CB(skb)->end_seq;

    // A retransmitted SYN: our SYN-ACK was lost.
    if (seq == treq->rcv_isn && flg == TCP_FLAG_SYN && !paws_reject) {
        if (!inet_rtx_syn_ack(sk, req)) {
            unsigned long backoff = (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout;
            req->expires = jiffies + (backoff < TCP_RTO_MAX ? backoff : TCP_RTO_MAX);
        }
        return nullptr;
    }

    // An ACK of something we never sent: the listener answers with a reset.
    if ((flg & TCP_FLAG_ACK) && !fastopen && TCP_SKB_CB(skb)->ack_seq != treq->snt_isn + 1)
        return sk;

    if (paws_reject || !tcp_in_window(seq, end_seq, treq->rcv_nxt, treq->rcv_nxt + req->rcv_wnd)) {
        if (!(flg & TCP_FLAG_RST))
            req->rsk_ops->send_ack(sk, skb, req);
        if (paws_reject)
            NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_PAWSESTABREJECTED);
        return nullptr;
    }

    if (tmp_opt.saw_tstamp && !after(seq, treq->rcv_nxt))
        req->ts_recent = tmp_opt.rcv_tsval;

    // The SYN lies before the window now; only a new one would matter.
    u32 flags = flg;
    if (seq == treq->rcv_isn)
        flags &= ~TCP_FLAG_SYN;

    if (flags & (TCP_FLAG_RST | TCP_FLAG_SYN)) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_ATTEMPTFAILS);
        goto embryonic_reset;
    }
    if (!(flags & TCP_FLAG_ACK))
        return nullptr;
    if (fastopen)
        return sk;

    if (req->num_timeout < inet_csk(sk)->icsk_accept_queue.rskq_defer_accept && end_seq == treq->rcv_isn + 1) {
        // Deferred accept: wait for data before making a child.
        inet_rsk(req)->acked = 1;
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPDEFERACCEPTDROP);
        return nullptr;
    }

    {
        struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr);
        if (child) {
            inet_csk_reqsk_queue_unlink(sk, req, prev);
            inet_csk_reqsk_queue_removed(sk, req);
            inet_csk_reqsk_queue_add(sk, req, child);
            return child;
        }
    }
    if (!sysctl_tcp_abort_on_overflow) {
        // The peer will retransmit its ACK; by then there may be room.
        inet_rsk(req)->acked = 1;
        return nullptr;
    }

embryonic_reset:
    if (!(flg & TCP_FLAG_RST)) {
        req->rsk_ops->send_reset(sk, skb);
    } else if (fastopen) {
        reqsk_fastopen_remove(sk, req, true);
        tcp_reset(sk);
    }
    if (!fastopen) {
        inet_csk_reqsk_queue_drop(sk, req, prev);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_EMBRYONICRSTS);
    }
    return nullptr;
}

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
    int ret = 0;
    const int state = child->sk_state;

    if (!sock_owned_by_user(child)) {
        ret = tcp_rcv_state_process(child, skb, tcp_hdr(skb), skb->len);
        // The handshake completed: wake the acceptor.
        if (state == TCP_SYN_RECV && child->sk_state != state)
            parent->sk_data_ready(parent);
    } else {
        // The child is locked by a process that found it in the table;
        // it sees the segment when it lets go.
        tcp_backlog_append(child, skb);
    }
    bh_unlock_sock(child);
    sock_put(child);
    return ret;
}
