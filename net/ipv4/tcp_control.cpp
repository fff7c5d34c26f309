// Segments that are not queued data: the SYN of an active open (with
// Fast Open data when there is a cookie), the SYN-ACK of a request and of
// a simultaneous open, pure and delayed ACKs, the FIN, the RST of an
// abort, and the probes of a closed window and of keepalive.
#include <tovix/tcp.h>

#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/inet_common.h>
#include <tovix/net_namespace.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/uio.h>

namespace {

void tcp_init_nondata_skb(struct sk_buff *skb, u32 seq, u8 flags)
{
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->csum = 0;
    TCP_SKB_CB(skb)->tcp_flags = flags;
    TCP_SKB_CB(skb)->sacked = 0;
    skb_shinfo(skb)->gso_segs = 1;
    skb_shinfo(skb)->gso_size = 0;
    skb_shinfo(skb)->gso_type = 0;
    TCP_SKB_CB(skb)->seq = seq;
    if (flags & (TCPHDR_SYN | TCPHDR_FIN))
        seq++;
    TCP_SKB_CB(skb)->end_seq = seq;
}

// The sequence number a segment without data may carry: snd_nxt, unless
// the peer shrank its window below it.
u32 tcp_acceptable_seq(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    return !after(tp->snd_nxt, tcp_wnd_end(tp)) ? tp->snd_nxt : tcp_wnd_end(tp);
}

int full_space(const struct sock *sk)
{
    const int rcvbuf = sk->sk_rcvbuf;
    return sysctl_tcp_adv_win_scale <= 0 ? rcvbuf >> -sysctl_tcp_adv_win_scale
                                         : rcvbuf - (rcvbuf >> sysctl_tcp_adv_win_scale);
}

void tcp_connect_init(struct sock *sk)
{
    const struct dst_entry *dst = sk->sk_dst_cache;
    struct tcp_sock *tp = tcp_sk(sk);

    tp->tcp_header_len = sizeof(struct tcphdr) + (sysctl_tcp_timestamps ? TCPOLEN_TSTAMP_ALIGNED : 0);
    // A keyed peer: every segment carries a signature.
    if (tp->af_specific && tp->af_specific->md5_lookup && tp->af_specific->md5_lookup(sk, sk))
        tp->tcp_header_len += TCPOLEN_MD5SIG_ALIGNED;
    if (tp->rx_opt.user_mss)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    tp->max_window = 0;
    tcp_mtup_init(sk);
    tcp_sync_mss(sk, dst ? dst_mtu(dst) : 576);

    if (!tp->window_clamp)
        tp->window_clamp = dst ? dst_metric(dst, RTAX_WINDOW) : 0;
    tp->advmss = (u16)tcp_route_advmss(dst);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->advmss)
        tp->advmss = tp->rx_opt.user_mss;
    tcp_initialize_rcv_mss(sk);

    const int space = full_space(sk);
    if ((sk->sk_userlocks & SOCK_RCVBUF_LOCK) && (tp->window_clamp > (u32)space || tp->window_clamp == 0))
        tp->window_clamp = (u32)space;

    u8 rcv_wscale = 0;
    const u32 ts_bytes = tp->rx_opt.ts_recent_stamp ? tp->tcp_header_len - sizeof(struct tcphdr) : 0;
    tcp_select_initial_window(space, tp->advmss - ts_bytes, &tp->rcv_wnd, &tp->window_clamp,
                              sysctl_tcp_window_scaling, &rcv_wscale, dst ? dst_metric(dst, RTAX_INITRWND) : 0);
    tp->rx_opt.rcv_wscale = rcv_wscale & 0xf;
    tp->rcv_ssthresh = tp->rcv_wnd;

    sk->sk_err = 0;
    sock_reset_flag(sk, SOCK_DONE);
    tp->snd_wnd = 0;
    tp->snd_wl1 = 0;
    tp->snd_una = tp->write_seq;
    tp->snd_sml = tp->write_seq;
    tp->snd_up = tp->write_seq;
    tp->snd_nxt = tp->write_seq;
    if (!tp->repair)
        tp->rcv_nxt = 0;
    else
        tp->rcv_tstamp = tcp_time_stamp();
    tp->rcv_wup = tp->rcv_nxt;
    tp->copied_seq = tp->rcv_nxt;
    inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
    inet_csk(sk)->icsk_retransmits = 0;
    tcp_clear_retrans(tp);
}

// Sends the SYN with as much of the Fast Open data as fits, or falls
// back to a plain SYN (asking for a cookie when we have none).
int tcp_send_syn_data(struct sock *sk, struct sk_buff *syn)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_fastopen_request *fo = tp->fastopen_req;
    int syn_loss = 0, space, err = 0;
    unsigned long last_syn_loss = 0;
    struct sk_buff *syn_data = nullptr, *data;

    tp->rx_opt.mss_clamp = tp->advmss;
    tcp_fastopen_cache_get(sk, &tp->rx_opt.mss_clamp, &fo->cookie, &syn_loss, &last_syn_loss);
    // Recent SYN losses suggest a middlebox eating our SYN data.
    if (syn_loss > 1 && time_before(jiffies, last_syn_loss + (60 * HZ << syn_loss))) {
        fo->cookie.len = -1;
        goto fallback;
    }
    if (sysctl_tcp_fastopen & 0x4)
        fo->cookie.len = -1;
    else if (fo->cookie.len <= 0)
        goto fallback;

    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < tp->rx_opt.mss_clamp)
        tp->rx_opt.mss_clamp = tp->rx_opt.user_mss;
    {
        // The MSS of the path before options, less the largest options.
        int mss = (int)inet_csk(sk)->icsk_pmtu_cookie - (int)sizeof(struct iphdr) - (int)sizeof(struct tcphdr) -
                  inet_csk(sk)->icsk_ext_hdr_len;
        if (mss > tp->rx_opt.mss_clamp)
            mss = tp->rx_opt.mss_clamp;
        if (mss < 48)
            mss = 48;
        space = mss - MAX_TCP_OPTION_SPACE;
    }
    if ((size_t)space > fo->size)
        space = (int)fo->size;
    if (space > 3600)
        space = 3600;

    syn_data = skb_copy_expand(syn, MAX_TCP_HEADER, space, sk->sk_allocation);
    if (!syn_data)
        goto fallback;
    for (size_t i = 0; i < fo->data->msg_iovlen && space > 0; i++) {
        struct iovec *iov = &fo->data->msg_iov[i];
        int len = (int)iov->iov_len;
        if (len > space)
            len = space;
        if (!len)
            continue;
        unsigned char *to = skb_put(syn_data, (unsigned)len);
        if (memcpy_fromiovecend(to, iov, 0, len))
            goto fallback;
        space -= len;
        if (len == (int)iov->iov_len && i + 1 == fo->data->msg_iovlen) {
            fo->data = nullptr; // all of the message went with the SYN
            break;
        }
    }

    data = pskb_copy(syn_data, sk->sk_allocation);
    if (!data)
        goto fallback;
    TCP_SKB_CB(data)->seq++;
    TCP_SKB_CB(data)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
    tcp_connect_queue_skb(sk, data);
    fo->copied = (int)data->len;
    TCP_SKB_CB(data)->when = TCP_SKB_CB(syn)->when;

    if (tcp_transmit_skb(sk, syn_data, 0, sk->sk_allocation) == 0) {
        tp->syn_data = fo->copied > 0;
        NET_INC_STATS(sock_net(sk), TOVIX_MIB_TCPORIGDATASENT);
        goto done;
    }
    syn_data = nullptr;

fallback:
    if (fo->cookie.len > 0)
        fo->cookie.len = 0;
    err = tcp_transmit_skb(sk, syn, 1, sk->sk_allocation);
    if (err)
        tp->syn_fastopen = 0;
    kfree_skb(syn_data);
done:
    fo->cookie.len = -1; // retransmitted SYNs carry no Fast Open option
    return err;
}

struct sk_buff *alloc_control_skb(gfp_t gfp)
{
    struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, gfp);
    if (skb)
        skb_reserve(skb, MAX_TCP_HEADER);
    return skb;
}

} // namespace

void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

    tcb->end_seq += skb->len;
    skb_header_release(skb);
    __skb_queue_tail(&sk->sk_write_queue, skb);
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
    tp->write_seq = tcb->end_seq;
    tp->packets_out += (u32)tcp_skb_pcount(skb);
}

int tcp_connect(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    tcp_connect_init(sk);
    if (tp->repair) {
        tcp_finish_connect(sk, nullptr);
        return 0;
    }

    struct sk_buff *buff = alloc_skb_fclone(MAX_TCP_HEADER + 15, sk->sk_allocation);
    if (!buff)
        return -ENOBUFS;
    skb_reserve(buff, MAX_TCP_HEADER);

    tcp_init_nondata_skb(buff, tp->write_seq++, TCPHDR_SYN);
    tp->retrans_stamp = TCP_SKB_CB(buff)->when = tcp_time_stamp();
    tcp_connect_queue_skb(sk, buff);

    tp->ecn_flags = 0;
    if (sock_net(sk)->ipv4.sysctl_tcp_ecn == 1) {
        TCP_SKB_CB(buff)->tcp_flags |= TCPHDR_ECE | TCPHDR_CWR;
        tp->ecn_flags = ECN_NEGOTIATED;
    }

    int err = tp->fastopen_req ? tcp_send_syn_data(sk, buff) : tcp_transmit_skb(sk, buff, 1, sk->sk_allocation);
    if (err == -ECONNREFUSED)
        return err;

    // The SYN counts as sent even when it never left: the timer resends it.
    tp->snd_nxt = tp->write_seq;
    tp->pushed_seq = tp->write_seq;
    TCP_INC_STATS(sock_net(sk), TCP_MIB_ACTIVEOPENS);
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    return 0;
}

struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    const struct tcp_sock *tp = tcp_sk(sk);

    struct sk_buff *skb = sock_wmalloc(sk, MAX_TCP_HEADER, 1, GFP_ATOMIC_CTX);
    if (!skb) {
        dst_release(dst);
        return nullptr;
    }
    skb_reserve(skb, MAX_TCP_HEADER);
    skb_dst_set(skb, dst);
    security_skb_owned_by(skb, sk);

    u32 mss = tcp_route_advmss(dst);
    if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
        mss = tp->rx_opt.user_mss;

    const u32 when = req->cookie_ts ? tcp_rsk(req)->snt_synack : tcp_time_stamp();
    TCP_SKB_CB(skb)->when = when;
    // A request from a keyed peer is answered signed.
    struct tcp_out_options opts = {};
    struct tcp_md5sig_key *md5 = nullptr;
    const struct tcp_request_sock_ops *rops = tcp_rsk(req)->af_specific;
    rcu_read_lock();
    if (rops && rops->md5_lookup)
        md5 = rops->md5_lookup(sk, req);
    const unsigned int hlen = sizeof(struct tcphdr) + tcp_synack_options(sk, req, mss, skb, &opts, &md5, foc);

    skb_push(skb, hlen);
    skb_reset_transport_header(skb);
    struct tcphdr *th = tcp_hdr(skb);
    memset(th, 0, sizeof(*th));
    th->syn = 1;
    th->ack = 1;
    if (ireq->ecn_ok)
        th->ece = 1;
    th->source = htons(ireq->ir_num);
    th->dest = ireq->ir_rmt_port;
    tcp_init_nondata_skb(skb, tcp_rsk(req)->snt_isn, TCPHDR_SYN | TCPHDR_ACK);
    TCP_SKB_CB(skb)->when = when;
    th->seq = htonl(TCP_SKB_CB(skb)->seq);
    th->ack_seq = htonl(tcp_rsk(req)->rcv_nxt);
    // A SYN-ACK's window is never scaled.
    th->window = htons((u16)(req->rcv_wnd < 65535 ? req->rcv_wnd : 65535));
    tcp_options_write((__be32 *)(th + 1), tcp_sk(sk), &opts);
    th->doff = (u16)(hlen >> 2);
    if (md5)
        rops->calc_md5_hash((char *)opts.hash_location, md5, nullptr, req, skb);
    rcu_read_unlock();
    TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_OUTSEGS);
    return skb;
}

int tcp_send_synack(struct sock *sk)
{
    struct sk_buff *skb = skb_peek(&sk->sk_write_queue);
    if (!skb || !(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)) {
        pr_debug("TCP: %s: wrong queue state\n", __func__);
        return -EFAULT;
    }
    if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_ACK)) {
        if (skb_cloned(skb)) {
            struct sk_buff *nskb = skb_copy(skb, GFP_ATOMIC_CTX);
            if (!nskb)
                return -ENOMEM;
            __skb_unlink(skb, &sk->sk_write_queue);
            skb_header_release(nskb);
            __skb_queue_head(&sk->sk_write_queue, nskb);
            sk->sk_wmem_queued -= (int)skb->truesize;
            sk_mem_uncharge(sk, (int)skb->truesize);
            __kfree_skb(skb);
            sk->sk_wmem_queued += (int)nskb->truesize;
            sk_mem_charge(sk, (int)nskb->truesize);
            skb = nskb;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_ACK;
        TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_CWR;
        if (!(tcp_sk(sk)->ecn_flags & ECN_NEGOTIATED))
            TCP_SKB_CB(skb)->tcp_flags &= (u8)~TCPHDR_ECE;
    }
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    return tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC_CTX);
}

void tcp_send_ack(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    struct sk_buff *buff = alloc_control_skb(GFP_ATOMIC_CTX);
    if (!buff) {
        // No memory now: try again from the delayed-ACK timer.
        struct inet_connection_sock *icsk = inet_csk(sk);
        inet_csk_schedule_ack(sk);
        icsk->icsk_ack.ato = TCP_ATO_MIN;
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, TCP_DELACK_MAX, TCP_RTO_MAX);
        return;
    }
    tcp_init_nondata_skb(buff, tcp_acceptable_seq(sk), TCPHDR_ACK);
    TCP_SKB_CB(buff)->when = tcp_time_stamp();
    tcp_transmit_skb(sk, buff, 0, GFP_ATOMIC_CTX);
}

void tcp_send_delayed_ack(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    int ato = (int)icsk->icsk_ack.ato;

    if (ato > (int)TCP_DELACK_MIN) {
        const struct tcp_sock *tp = tcp_sk(sk);
        int max_ato = HZ / 2;
        if (icsk->icsk_ack.pingpong || (icsk->icsk_ack.pending & ICSK_ACK_PUSHED))
            max_ato = TCP_DELACK_MAX;
        // Never wait longer than the peer's RTT suggests.
        if (tp->srtt_us) {
            int rtt = (int)(((u64)(tp->srtt_us >> 3) * HZ) / 1000000);
            if (rtt < (int)TCP_DELACK_MIN)
                rtt = TCP_DELACK_MIN;
            if (rtt < max_ato)
                max_ato = rtt;
        }
        if (ato > max_ato)
            ato = max_ato;
    }

    unsigned long timeout = jiffies + (unsigned long)ato;
    if (icsk->icsk_ack.pending & ICSK_ACK_TIMER) {
        // The timer was blocked by the owner, or would fire soon anyway.
        if (icsk->icsk_ack.blocked || time_before_eq(icsk->icsk_ack.timeout, jiffies + (unsigned long)(ato >> 2))) {
            tcp_send_ack(sk);
            return;
        }
        if (!time_before(timeout, icsk->icsk_ack.timeout))
            timeout = icsk->icsk_ack.timeout;
    }
    icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
    icsk->icsk_ack.timeout = timeout;
    sk_reset_timer(sk, &icsk->icsk_delack_timer, timeout);
}

void tcp_send_fin(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = skb_peek_tail(&sk->sk_write_queue);
    const unsigned int mss_now = tcp_current_mss(sk);

    if (sk->sk_send_head) {
        // Unsent data is queued: the FIN rides on its last segment.
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_FIN;
        TCP_SKB_CB(skb)->end_seq++;
        tp->write_seq++;
    } else {
        for (;;) {
            skb = alloc_skb_fclone(MAX_TCP_HEADER, sk->sk_allocation);
            if (skb)
                break;
            yield();
        }
        skb_reserve(skb, MAX_TCP_HEADER);
        tcp_init_nondata_skb(skb, tp->write_seq, TCPHDR_ACK | TCPHDR_FIN);
        skb_header_release(skb);
        __skb_queue_tail(&sk->sk_write_queue, skb);
        if (!sk->sk_send_head)
            sk->sk_send_head = skb;
        if (!tp->highest_sack)
            tp->highest_sack = skb;
        sk->sk_wmem_queued += (int)skb->truesize;
        sk_mem_charge(sk, (int)skb->truesize);
        tp->write_seq = TCP_SKB_CB(skb)->end_seq;
    }
    __tcp_push_pending_frames(sk, mss_now, NAGLE_OFF);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
    struct sk_buff *skb = alloc_control_skb(priority);
    if (!skb) {
        NET_INC_STATS(sock_net(sk), TOVIX_MIB_TCPABORTFAILED);
        return;
    }
    tcp_init_nondata_skb(skb, tcp_acceptable_seq(sk), TCPHDR_ACK | TCPHDR_RST);
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    if (tcp_transmit_skb(sk, skb, 0, priority))
        NET_INC_STATS(sock_net(sk), TOVIX_MIB_TCPABORTFAILED);
    TCP_INC_STATS(sock_net(sk), TCP_MIB_OUTRSTS);
}

int tcp_xmit_probe_skb(struct sock *sk, int urgent)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = alloc_control_skb(GFP_ATOMIC_CTX);
    if (!skb)
        return -1;
    // An old sequence number: the peer must answer with an ACK that
    // tells us its window.
    tcp_init_nondata_skb(skb, tp->snd_una - !urgent, TCPHDR_ACK);
    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    return tcp_transmit_skb(sk, skb, 0, GFP_ATOMIC_CTX);
}

void tcp_send_window_probe(struct sock *sk)
{
    if (sk->sk_state == TCP_ESTABLISHED) {
        tcp_sk(sk)->snd_wl1 = tcp_sk(sk)->rcv_nxt - 1;
        tcp_xmit_probe_skb(sk, 0);
    }
}

int tcp_write_wakeup(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb;

    if (sk->sk_state == TCP_CLOSE)
        return -1;
    skb = sk->sk_send_head;
    if (skb && before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp))) {
        const unsigned int mss = tcp_current_mss(sk);
        const unsigned int seg_size = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;

        if (before(tp->pushed_seq, TCP_SKB_CB(skb)->end_seq))
            tp->pushed_seq = TCP_SKB_CB(skb)->end_seq;
        // Send what the window allows of the head, at most one MSS.
        if (seg_size < TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq || skb->len > mss) {
            TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
            if (tcp_fragment(sk, skb, seg_size < mss ? seg_size : mss, mss, GFP_ATOMIC_CTX))
                return -1;
        } else if (!tcp_skb_pcount(skb)) {
            skb_shinfo(skb)->gso_segs = 1;
            skb_shinfo(skb)->gso_size = 0;
            skb_shinfo(skb)->gso_type = 0;
        }
        TCP_SKB_CB(skb)->tcp_flags |= TCPHDR_PSH;
        TCP_SKB_CB(skb)->when = tcp_time_stamp();
        const int err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC_CTX);
        if (!err)
            tcp_event_new_data_sent(sk, skb);
        return err;
    }
    if (between(tp->snd_up, tp->snd_una + 1, tp->snd_una + 0xFFFF))
        tcp_xmit_probe_skb(sk, 1);
    return tcp_xmit_probe_skb(sk, 0);
}
