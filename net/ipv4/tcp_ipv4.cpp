// TCP bound to IPv4: the protocol handler that finds the socket of each
// arriving segment, the per-socket receive entry (also the backlog
// handler), ICMP errors, active open, the SYN handler of listeners with
// child creation, segments sent without a socket (resets and stateless
// ACKs), the output checksum, and the operation tables that make all of
// it reachable.
#include <tovix/tcp.h>

#include <tovix/bitops.h>
#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/icmp.h>
#include <tovix/init.h>
#include <tovix/inet_common.h>
#include <tovix/inet_ecn.h>
#include <tovix/inet_hashtables.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/panic.h>
#include <tovix/percpu_counter.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/secure_seq.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/wait.h>
#include <tovix/xfrm.h>

int sysctl_tcp_low_latency;
int sysctl_tcp_tw_reuse;
unsigned int sysctl_tcp_notsent_lowat = 0xffffffffu;

namespace {

// ---- checksums

__sum16 tcp_v4_check(int len, __be32 saddr, __be32 daddr, __wsum base)
{
    return csum_tcpudp_magic(saddr, daddr, (unsigned short)len, IPPROTO_TCP, base);
}

// Sets up the receive checksum as the device left it; nonzero when a
// short packet already fails.
int tcp_v4_checksum_init(struct sk_buff *skb)
{
    skb->csum_valid = 0;
    if (skb_csum_unnecessary(skb)) {
        skb->csum_valid = 1;
        return 0;
    }
    const struct iphdr *iph = ip_hdr(skb);
    const __wsum psum = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_TCP, 0);
    if (skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(csum_add(psum, skb->csum))) {
        skb->csum_valid = 1;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
        return 0;
    }
    skb->csum = psum;
    skb->ip_summed = CHECKSUM_NONE;
    if (skb->len <= 76)
        return __skb_checksum_complete(skb) ? 1 : 0;
    return 0;
}

void count_csum_error(struct net *net)
{
    TCP_INC_STATS_BH(net, TCP_MIB_CSUMERRORS);
    TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
}

// ---- replies without a socket

struct reset_reply {
    struct tcphdr th;
    __be32 opt[TCPOLEN_MD5SIG_ALIGNED / 4];
};

struct ack_reply {
    struct tcphdr th;
    __be32 opt[TCPOLEN_TSTAMP_ALIGNED / 4 + TCPOLEN_MD5SIG_ALIGNED / 4];
};

// Appends the signature option at opt (the header's last words so far) to
// a reply whose header is otherwise complete, and signs it with the
// reply's own addresses: it goes from the packet's destination back to
// its source.  Returns the option's length.
unsigned int sign_reply(struct tcphdr *th, __be32 *opt, unsigned int hdr_len, struct tcp_md5sig_key *key,
                        const struct sk_buff *skb)
{
    opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
    th->doff = (u16)((hdr_len + TCPOLEN_MD5SIG_ALIGNED) / 4);
    tcp_v4_md5_hash_hdr((char *)&opt[1], key, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, th);
    return TCPOLEN_MD5SIG_ALIGNED;
}

void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
    struct inet_timewait_sock *tw = inet_twsk(sk);
    struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
    tcp_v4_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                    tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->tw_bound_dev_if,
                    tcptw->tw_md5_key, tw->tw_transparent ? IP_REPLY_ARG_NOSRCCHECK : 0, (u8)tw->tw_tos);
    inet_twsk_put(tw);
}

void tcp_v4_reqsk_destructor(struct request_sock *req) { kfree(inet_rsk(req)->opt); }

// ---- the receive path

void tcp_v4_fill_cb(struct sk_buff *skb, const struct iphdr *iph, const struct tcphdr *th)
{
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = ntohl(th->seq);
    cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4;
    cb->ack_seq = ntohl(th->ack_seq);
    cb->when = 0;
    cb->tcp_flags = ((const u8 *)th)[13];
    cb->ip_dsfield = iph->tos;
    cb->sacked = 0;
}

struct sock *tcp_v4_hnd_req(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct iphdr *iph = ip_hdr(skb);
    struct request_sock **prev;
    struct request_sock *req = inet_csk_search_req(sk, &prev, th->source, iph->saddr, iph->daddr);
    if (req)
        return tcp_check_req(sk, skb, req, prev, false);

    struct sock *nsk = __inet_lookup_established(sock_net(sk), &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                                 ntohs(th->dest), inet_iif(skb));
    if (nsk) {
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    if (!th->syn)
        sk = cookie_v4_check(sk, skb, &TCP_SKB_CB(skb)->header.h4.opt);
    return sk;
}

void sk_record_rxhash(struct sock *sk, const struct sk_buff *skb)
{
    if (sk->sk_rxhash != skb->hash)
        sk->sk_rxhash = skb->hash;
}

bool route_is_local(const struct sk_buff *skb)
{
    const struct rtable *rt = skb_rtable(skb);
    return rt && (rt->rt_flags & RTCF_LOCAL);
}

u8 tcp_conn_tos(const struct sock *sk)
{
    return (u8)(RT_TOS(inet_sk(sk)->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0));
}

// ---- per-namespace set-up

int tcp_sk_init(struct net *net)
{
    // Accept ECN from peers that ask; do not ask ourselves.
    net->ipv4.sysctl_tcp_ecn = 2;
    return 0;
}

void tcp_sk_exit(struct net *) {}

void tcp_sk_exit_batch(struct list_head *)
{
    inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET);
}

struct pernet_operations tcp_sk_ops = {
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
};

} // namespace

// ---- output checksum

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
    struct tcphdr *th = tcp_hdr(skb);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        th->check = (__sum16)~tcp_v4_check((int)skb->len, saddr, daddr, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
    } else {
        th->check = tcp_v4_check((int)skb->len, saddr, daddr,
                                 csum_partial(th, th->doff << 2, skb->csum));
    }
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
    const struct inet_sock *inet = inet_sk(sk);
    __tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}

// ---- replies without a socket

void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->rst)
        return;
    // Answer only what was addressed to this host.
    if (!route_is_local(skb))
        return;

    struct reset_reply rep;
    memset(&rep, 0, sizeof(rep));
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.doff = sizeof(struct tcphdr) / 4;
    rep.th.rst = 1;
    if (th->ack) {
        rep.th.seq = th->ack_seq;
    } else {
        rep.th.ack = 1;
        rep.th.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
    }

    struct net *net = dev_net(skb_dst(skb)->dev);
    struct ip_reply_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = sizeof(rep.th);

    // A socket signs with its key for the peer.  Without one, a signed
    // segment is answered only when a listener on its port holds a key for
    // the sender and the segment's digest verifies with it: a reset that
    // anyone could provoke unsigned would otherwise be the answer.
    rcu_read_lock();
    const union tcp_md5_addr *peer = (const union tcp_md5_addr *)&ip_hdr(skb)->saddr;
    struct tcp_md5sig_key *key = nullptr;
    struct sock *listener = nullptr;
    bool answer = true;
    if (sk) {
        key = tcp_md5_do_lookup(sk, peer, AF_INET);
    } else if (const u8 *present = tcp_parse_md5sig_option(th)) {
        listener = __inet_lookup_listener(net, &tcp_hashinfo, ip_hdr(skb)->saddr, th->source, ip_hdr(skb)->daddr,
                                          ntohs(th->dest), inet_iif(skb));
        if (listener)
            key = tcp_md5_do_lookup(listener, peer, AF_INET);
        u8 digest[16];
        answer = key && !tcp_v4_md5_hash_skb((char *)digest, key, nullptr, nullptr, skb) &&
                 memcmp(present, digest, sizeof(digest)) == 0;
    }
    if (answer && key)
        arg.iov[0].iov_len += sign_reply(&rep.th, rep.opt, sizeof(rep.th), key, skb);
    rcu_read_unlock();
    if (listener)
        sock_put(listener);
    if (!answer)
        return;

    arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, (unsigned short)arg.iov[0].iov_len,
                                  IPPROTO_TCP, 0);
    arg.csumoffset = __builtin_offsetof(struct tcphdr, check) / 2;
    arg.flags = (sk && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0;
    if (sk)
        arg.bound_dev_if = sk->sk_bound_dev_if;
    arg.tos = ip_hdr(skb)->tos;

    ip_send_unicast_reply(net, skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg, (unsigned)arg.iov[0].iov_len);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}

void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     struct tcp_md5sig_key *key, int reply_flags, u8 tos)
{
    const struct tcphdr *th = tcp_hdr(skb);
    struct ack_reply rep;
    memset(&rep, 0, sizeof(rep));

    struct ip_reply_arg arg;
    memset(&arg, 0, sizeof(arg));
    arg.iov[0].iov_base = &rep;
    arg.iov[0].iov_len = sizeof(rep.th);
    if (tsecr) {
        rep.opt[0] = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        rep.opt[1] = htonl(tsval);
        rep.opt[2] = htonl(tsecr);
        arg.iov[0].iov_len += TCPOLEN_TSTAMP_ALIGNED;
    }
    rep.th.dest = th->source;
    rep.th.source = th->dest;
    rep.th.doff = (u16)(arg.iov[0].iov_len / 4);
    rep.th.seq = htonl(seq);
    rep.th.ack_seq = htonl(ack);
    rep.th.ack = 1;
    rep.th.window = htons((u16)win);
    if (key) {
        const unsigned int len = (unsigned int)arg.iov[0].iov_len;
        arg.iov[0].iov_len += sign_reply(&rep.th, &rep.opt[(len - sizeof(rep.th)) / 4], len, key, skb);
    }

    arg.flags = reply_flags;
    arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, (unsigned short)arg.iov[0].iov_len,
                                  IPPROTO_TCP, 0);
    arg.csumoffset = __builtin_offsetof(struct tcphdr, check) / 2;
    if (oif)
        arg.bound_dev_if = oif;
    arg.tos = tos;

    struct net *net = dev_net(skb_dst(skb)->dev);
    ip_send_unicast_reply(net, skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg, (unsigned)arg.iov[0].iov_len);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
}

void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    const struct tcp_request_sock *treq = tcp_rsk(req);
    const u32 seq = sk->sk_state == TCP_LISTEN ? treq->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    // Keys are kept by peer: the one for the segment's sender signs.
    rcu_read_lock();
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, (const union tcp_md5_addr *)&ip_hdr(skb)->saddr, AF_INET);
    tcp_v4_send_ack(skb, seq, treq->rcv_nxt, req->rcv_wnd >> inet_rsk(req)->rcv_wscale, tcp_time_stamp(),
                    req->ts_recent, 0, key, inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0,
                    ip_hdr(skb)->tos);
    rcu_read_unlock();
}

int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req, u16 queue_mapping,
                       struct tcp_fastopen_cookie *foc)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct flowi4 fl4;

    if (!dst && (dst = inet_csk_route_req(sk, &fl4, req)) == nullptr)
        return -1;
    struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc);
    if (!skb)
        return -1;
    __tcp_v4_send_check(skb, ireq->ir_loc_addr, ireq->ir_rmt_addr);
    skb_set_queue_mapping(skb, queue_mapping);
    int err = ip_build_and_send_pkt(skb, sk, ireq->ir_loc_addr, ireq->ir_rmt_addr, ireq->opt);
    if (err > 0)
        err = 0; // a queueing verdict, not a failure: the segment went out
    if (!err && !tcp_rsk(req)->snt_synack)
        tcp_rsk(req)->snt_synack = tcp_time_stamp();
    return err;
}

int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req)
{
    int res = tcp_v4_send_synack(sk, nullptr, req, 0, nullptr);
    if (!res) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPSYNRETRANS);
    }
    return res;
}

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
    const struct tcp_timewait_sock *tcptw = tcp_twsk(sktw);
    struct tcp_sock *tp = tcp_sk(sk);

    // The peer's timestamps tell new segments from old duplicates; a port
    // search may take the tuple over only when asked to and not within
    // the second the last timestamp came in.
    if (tcptw->tw_ts_recent_stamp &&
        (!twp || (sysctl_tcp_tw_reuse && get_seconds() - (unsigned long)tcptw->tw_ts_recent_stamp > 1))) {
        tp->write_seq = tcptw->tw_snd_nxt + 65535 + 2;
        if (tp->write_seq == 0)
            tp->write_seq = 1;
        tp->rx_opt.ts_recent = tcptw->tw_ts_recent;
        tp->rx_opt.ts_recent_stamp = tcptw->tw_ts_recent_stamp;
        sock_hold(sktw);
        return 1;
    }
    return 0;
}

bool tcp_stream_memory_free(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const u32 lowat = tp->notsent_lowat ? tp->notsent_lowat : sysctl_tcp_notsent_lowat;
    return tp->write_seq - tp->snd_nxt < lowat;
}

void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return;
    dst_hold(dst);
    sk->sk_rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
}

// ---- receive

bool tcp_prequeue(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (sysctl_tcp_low_latency || !tp->ucopy.task)
        return false;
    if (skb->len <= tcp_hdrlen(skb) && skb_queue_len(&tp->ucopy.prequeue) == 0)
        return false;

    skb_dst_force(skb);
    __skb_queue_tail(&tp->ucopy.prequeue, skb);
    tp->ucopy.memory += (int)skb->truesize;
    if (tp->ucopy.memory > sk->sk_rcvbuf) {
        // The reader is too slow: process everything here after all.
        struct sk_buff *skb1;
        while ((skb1 = __skb_dequeue(&tp->ucopy.prequeue)) != nullptr) {
            sk->sk_backlog_rcv(sk, skb1);
            NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPPREQUEUEDROPPED);
        }
        tp->ucopy.memory = 0;
    } else if (skb_queue_len(&tp->ucopy.prequeue) == 1) {
        __wake_up_sync_key(sk_sleep(sk), TASK_INTERRUPTIBLE, 1,
                           (void *)(unsigned long)(POLLIN | POLLRDNORM | POLLRDBAND));
        if (!inet_csk_ack_scheduled(sk)) {
            unsigned long when = (3 * tcp_rto_min(sk)) / 4;
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_DACK, when < TCP_RTO_MAX ? when : TCP_RTO_MAX, TCP_RTO_MAX);
        }
    }
    return true;
}

int tcp_deliver_to_sock(struct sock *sk, struct sk_buff *skb, int (*do_rcv)(struct sock *, struct sk_buff *))
{
    int ret = 0;
    sk->sk_napi_id = skb->napi_id;
    skb->dev = nullptr;
    bh_lock_sock(sk);
    if (!sock_owned_by_user(sk)) {
        if (!tcp_prequeue(sk, skb))
            ret = do_rcv(sk, skb);
    } else if ((unsigned)sk->sk_backlog.len + (unsigned)atomic_read(&sk->sk_rmem_alloc) + skb->truesize >
               (unsigned)(sk->sk_rcvbuf + sk->sk_sndbuf)) {
        bh_unlock_sock(sk);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPBACKLOGDROP);
        sock_put(sk);
        kfree_skb(skb);
        return 0;
    } else {
        tcp_backlog_append(sk, skb);
    }
    bh_unlock_sock(sk);
    sock_put(sk);
    return ret;
}

void tcp_report_icmp_error(struct sock *sk, int err, bool recverr)
{
    struct request_sock *fastopen = tcp_sk(sk)->fastopen_rsk;
    if ((sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) && !(fastopen && !fastopen->sk)) {
        // The connection cannot come about: it ends now, unless a
        // process holds the socket.
        if (!sock_owned_by_user(sk)) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
            tcp_done(sk);
        } else {
            sk->sk_err_soft = err;
        }
        return;
    }
    if (!sock_owned_by_user(sk) && recverr) {
        sk->sk_err = err;
        sk->sk_error_report(sk);
    } else {
        sk->sk_err_soft = err;
    }
}

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct sock *rsk;

    // A keyed peer's segments must carry a good signature, and only its.
    if (tcp_v4_inbound_md5_hash(sk, skb))
        goto discard;

    if (sk->sk_state == TCP_ESTABLISHED) {
        sk_record_rxhash(sk, skb);
        struct dst_entry *dst = sk->sk_rx_dst;
        if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, 0))) {
            dst_release(dst);
            sk->sk_rx_dst = nullptr;
        }
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        return 0;
    }

    if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb))
        goto csum_err;

    if (sk->sk_state == TCP_LISTEN) {
        struct sock *nsk = tcp_v4_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            sk_record_rxhash(nsk, skb);
            if (tcp_child_process(sk, nsk, skb)) {
                rsk = nsk;
                goto reset;
            }
            return 0;
        }
    } else {
        sk_record_rxhash(sk, skb);
    }

    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len)) {
        rsk = sk;
        goto reset;
    }
    return 0;

reset:
    tcp_v4_send_reset(rsk, skb);
discard:
    kfree_skb(skb);
    return 0;

csum_err:
    count_csum_error(sock_net(sk));
    goto discard;
}

void tcp_v4_early_demux(struct sk_buff *skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
        return;
    const struct iphdr *iph = ip_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        return;

    struct sock *sk = __inet_lookup_established(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, th->source,
                                                iph->daddr, ntohs(th->dest), skb->skb_iif);
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk->sk_state != TCP_TIME_WAIT) {
        struct dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
        if (dst)
            dst = dst_check(dst, 0);
        if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
            skb_dst_set_noref(skb, dst);
    }
}

int tcp_v4_rcv(struct sk_buff *skb)
{
    const struct iphdr *iph;
    const struct tcphdr *th;
    struct sock *sk;
    struct net *net = dev_net(skb->dev);

    if (skb->pkt_type != PACKET_HOST)
        goto discard_it;
    TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);

    if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
        goto discard_it;
    th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        goto bad_packet;
    if (!pskb_may_pull(skb, th->doff * 4))
        goto discard_it;

    if (tcp_v4_checksum_init(skb))
        goto csum_error;

    th = tcp_hdr(skb);
    iph = ip_hdr(skb);
    tcp_v4_fill_cb(skb, iph, th);

    sk = skb->sk;
    if (sk) {
        // Early demultiplexing found it; the reference is now ours.
        skb->sk = nullptr;
        skb->destructor = nullptr;
    } else {
        sk = __inet_lookup_established(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
                                       inet_iif(skb));
        if (!sk)
            sk = __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr, ntohs(th->dest),
                                        inet_iif(skb));
    }
    if (!sk)
        goto no_tcp_socket;

process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (iph->ttl < inet_sk(sk)->min_ttl) {
        NET_INC_STATS_BH(net, TOVIX_MIB_TCPMINTTLDROP);
        goto discard_and_relse;
    }
    if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    return tcp_deliver_to_sock(sk, skb, tcp_v4_do_rcv);

no_tcp_socket:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    if (skb->len < (unsigned)(th->doff << 2) || tcp_checksum_complete(skb))
        goto csum_error;
    tcp_v4_send_reset(nullptr, skb);
discard_it:
    kfree_skb(skb);
    return 0;

discard_and_relse:
    sock_put(sk);
    goto discard_it;

bad_packet:
    TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
    goto discard_it;

csum_error:
    count_csum_error(net);
    goto discard_it;

do_time_wait:
    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    if (skb->len < (unsigned)(th->doff << 2)) {
        inet_twsk_put(inet_twsk(sk));
        goto bad_packet;
    }
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TCP_TW_SYN: {
        struct sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, iph->saddr, th->source, iph->daddr,
                                                  ntohs(th->dest), inet_iif(skb));
        if (sk2) {
            inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
            inet_twsk_put(inet_twsk(sk));
            sk = sk2;
            goto process;
        }
        // No listener any more: answer like TIME-WAIT.
    }
        [[fallthrough]];
    case TCP_TW_ACK:
        tcp_v4_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:;
    }
    goto discard_it;
}

// ---- ICMP errors

void tcp_v4_mtu_reduced(struct sock *sk)
{
    struct inet_sock *inet = inet_sk(sk);
    const u32 mtu = tcp_sk(sk)->mtu_info;

    struct dst_entry *dst = inet_csk_update_pmtu(sk, mtu);
    if (!dst)
        return;
    // Our own segments may have been too big: the user learns of it when
    // fragmentation is forbidden.
    if (mtu < dst_mtu(dst) && ip_dont_fragment(sk, dst))
        sk->sk_err_soft = EMSGSIZE;

    const u32 dmtu = dst_mtu(dst);
    if (inet->pmtudisc != IP_PMTUDISC_DONT && !ip_sk_ignore_df(sk) && inet_csk(sk)->icsk_pmtu_cookie > dmtu) {
        tcp_sync_mss(sk, dmtu);
        tcp_simple_retransmit(sk);
    }
}

void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
    const struct iphdr *iph = (const struct iphdr *)icmp_skb->data;
    const int type = icmp_hdr(icmp_skb)->type;
    const int code = icmp_hdr(icmp_skb)->code;
    struct net *net = dev_net(icmp_skb->dev);

    if (icmp_skb->len < (unsigned)(iph->ihl * 4) + 8) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    const struct tcphdr *th = (const struct tcphdr *)(icmp_skb->data + (iph->ihl << 2));
    struct sock *sk = inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source, inet_iif(icmp_skb));
    if (!sk) {
        ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }

    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_sock *inet = inet_sk(sk);
    const u32 seq = ntohl(th->seq);
    int err = 0;

    bh_lock_sock(sk);
    if (sock_owned_by_user(sk) && !(type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED))
        NET_INC_STATS_BH(net, TOVIX_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (iph->ttl < inet->min_ttl) {
        NET_INC_STATS_BH(net, TOVIX_MIB_TCPMINTTLDROP);
        goto out;
    }
    {
        struct request_sock *fastopen = tp->fastopen_rsk;
        const u32 snd_una = fastopen ? tcp_rsk(fastopen)->snt_isn : tp->snd_una;
        if (sk->sk_state != TCP_LISTEN && !between(seq, snd_una, tp->snd_nxt)) {
            NET_INC_STATS_BH(net, TOVIX_MIB_OUTOFWINDOWICMPS);
            goto out;
        }

        switch (type) {
        case ICMP_REDIRECT: {
            struct dst_entry *dst = __sk_dst_check(sk, 0);
            if (dst)
                dst->ops->redirect(dst, sk, icmp_skb);
            goto out;
        }
        case ICMP_SOURCE_QUENCH:
            goto out;
        case ICMP_PARAMETERPROB:
            err = EPROTO;
            break;
        case ICMP_DEST_UNREACH:
            if (code > NR_ICMP_UNREACH)
                goto out;
            if (code == ICMP_FRAG_NEEDED) {
                if (sk->sk_state == TCP_LISTEN)
                    goto out;
                tp->mtu_info = info;
                if (!sock_owned_by_user(sk))
                    tcp_v4_mtu_reduced(sk);
                else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, (volatile bitmap_word *)&tp->tsq_flags))
                    sock_hold(sk);
                goto out;
            }
            err = icmp_err_convert[code].errno;
            // A route came back (or went): the back-off we applied for the
            // lost segment was not congestion's doing; undo one step.
            if ((code == ICMP_NET_UNREACH || code == ICMP_HOST_UNREACH) && seq == tp->snd_una &&
                icsk->icsk_retransmits && icsk->icsk_backoff && !fastopen && !sock_owned_by_user(sk)) {
                icsk->icsk_backoff--;
                u32 base = tp->srtt_us ? (u32)(((u64)((tp->srtt_us >> 3) + tp->rttvar_us) * HZ + 999999) / 1000000)
                                       : TCP_TIMEOUT_INIT;
                u64 rto = (u64)base << icsk->icsk_backoff;
                icsk->icsk_rto = rto < TCP_RTO_MAX ? (u32)rto : TCP_RTO_MAX;
                struct sk_buff *head = skb_peek(&sk->sk_write_queue);
                if (head) {
                    u32 elapsed = tcp_time_stamp() - TCP_SKB_CB(head)->when;
                    u32 remaining = icsk->icsk_rto - (elapsed < icsk->icsk_rto ? elapsed : icsk->icsk_rto);
                    if (remaining)
                        inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, remaining, TCP_RTO_MAX);
                    else
                        tcp_retransmit_timer(sk);
                }
            }
            break;
        case ICMP_TIME_EXCEEDED:
            err = EHOSTUNREACH;
            break;
        default:
            goto out;
        }

        switch (sk->sk_state) {
        case TCP_LISTEN: {
            if (sock_owned_by_user(sk))
                goto out;
            struct request_sock **prev;
            struct request_sock *req = inet_csk_search_req(sk, &prev, th->dest, iph->daddr, iph->saddr);
            if (!req)
                goto out;
            if (seq != tcp_rsk(req)->snt_isn) {
                NET_INC_STATS_BH(net, TOVIX_MIB_OUTOFWINDOWICMPS);
                goto out;
            }
            // The peer cannot be reached: no point in keeping the request.
            inet_csk_reqsk_queue_drop(sk, req, prev);
            NET_INC_STATS_BH(net, TOVIX_MIB_LISTENDROPS);
            goto out;
        }
        }
        tcp_report_icmp_error(sk, err, inet->recverr);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

// ---- active open

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    // The connection's flow lives in the socket: the IP layer takes every
    // segment's addresses from it while the cached route stays valid.
    struct flowi4 *fl4 = &inet->cork.fl4;
    struct rtable *rt;
    int err;

    if (addr_len < (int)sizeof(struct sockaddr_in))
        return -EINVAL;
    if (usin->sin_family != AF_INET)
        return -EAFNOSUPPORT;

    __be32 daddr = usin->sin_addr.s_addr;
    __be32 nexthop = daddr;
    const struct ip_options_rcu *inet_opt = inet->inet_opt;
    if (inet_opt && inet_opt->opt.srr) {
        if (!daddr)
            return -EINVAL;
        nexthop = inet_opt->opt.faddr;
    }

    __be16 orig_sport = inet->inet_sport;
    __be16 orig_dport = usin->sin_port;
    rt = ip_route_connect(fl4, nexthop, inet->inet_saddr, tcp_conn_tos(sk), sk->sk_bound_dev_if, IPPROTO_TCP,
                          orig_sport, orig_dport, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        if (err == -ENETUNREACH)
            IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
        return err;
    }
    if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
        ip_rt_put(rt);
        return -ENETUNREACH;
    }

    if (!inet_opt || !inet_opt->opt.srr)
        daddr = fl4->daddr;
    if (!inet->inet_saddr)
        inet->inet_saddr = fl4->saddr;
    inet->inet_rcv_saddr = inet->inet_saddr;

    if (tp->rx_opt.ts_recent_stamp && inet->inet_daddr != daddr) {
        // Timestamps of an earlier peer mean nothing to this one.
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        if (!tp->repair)
            tp->write_seq = 0;
    }
    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp && fl4->daddr == daddr)
        tcp_fetch_timewait_stamp(sk, &rt->dst);

    inet->inet_dport = usin->sin_port;
    inet->inet_daddr = daddr;
    inet_csk(sk)->icsk_ext_hdr_len = inet_opt ? inet_opt->opt.optlen : 0;
    tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;

    // Pick a local port (unless bound) and hash the socket, so that a
    // reply cannot miss it.
    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet_hash_connect(&tcp_death_row, sk);
    if (err)
        goto failure;

    rt = ip_route_newports(fl4, rt, orig_sport, orig_dport, inet->inet_sport, inet->inet_dport, sk);
    if (IS_ERR(rt)) {
        err = (int)PTR_ERR(rt);
        rt = nullptr;
        goto failure;
    }
    sk->sk_gso_type = SKB_GSO_TCPV4;
    sk_setup_caps(sk, &rt->dst);

    if (!tp->write_seq && !tp->repair)
        tp->write_seq = secure_tcp_sequence_number(inet->inet_saddr, inet->inet_daddr, inet->inet_sport,
                                                   usin->sin_port);
    inet->inet_id = (u16)(tp->write_seq ^ (u32)jiffies);

    err = tcp_connect(sk);
    rt = nullptr;
    if (err)
        goto failure;
    return 0;

failure:
    // This unhashes the socket and releases the local port if needed.
    tcp_set_state(sk, TCP_CLOSE);
    if (rt)
        ip_rt_put(rt);
    else
        inet_sk_dst_reset(sk);
    sk->sk_route_caps = 0;
    inet->inet_dport = 0;
    return err;
}

// ---- passive open

bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto)
{
    const char *msg = "Dropping request";
    bool want_cookie = false;

    if (sysctl_tcp_syncookies) {
        msg = "Sending cookies";
        want_cookie = true;
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPREQQFULLDOCOOKIES);
    } else {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPREQQFULLDROP);
    }
    struct listen_sock *lopt = inet_csk(sk)->icsk_accept_queue.listen_opt;
    if (!lopt->synflood_warned && sysctl_tcp_syncookies != 2) {
        lopt->synflood_warned = 1;
        pr_info("%s: Possible SYN flooding on port %d. %s.  Check SNMP counters.\n", proto,
                ntohs(tcp_hdr(skb)->dest), msg);
    }
    return want_cookie;
}

int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_options_received tmp_opt;
    struct tcp_fastopen_cookie foc = {.len = -1, .val = {}};
    struct tcp_sock *tp = tcp_sk(sk);
    __be32 saddr = ip_hdr(skb)->saddr;
    __be32 daddr = ip_hdr(skb)->daddr;
    u32 isn = TCP_SKB_CB(skb)->when;
    bool want_cookie = false;
    struct dst_entry *dst = nullptr;
    struct flowi4 fl4;
    struct request_sock *req;
    struct inet_request_sock *ireq;
    int err;

    if (skb_rtable(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
        goto drop;

    if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, skb, "TCP");
        if (!want_cookie)
            goto drop;
    }

    // The accept queue is full and young requests are waiting: their
    // handshakes would only fail later.
    if (inet_csk_listen_ready_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENOVERFLOWS);
        goto drop;
    }

    req = reqsk_alloc(&tcp_request_sock_ops);
    if (!req)
        goto drop;
    memset((char *)req + sizeof(struct sock_common), 0,
           sizeof(struct tcp_request_sock) - sizeof(struct sock_common));
    req->rsk_ops = &tcp_request_sock_ops;

    tcp_clear_options(&tmp_opt);
    tmp_opt.saw_tstamp = 0;
    tmp_opt.ts_recent = 0;
    tmp_opt.rcv_tsval = 0;
    tmp_opt.rcv_tsecr = 0;
    tmp_opt.num_sacks = 0;
    tmp_opt.mss_clamp = TCP_MSS_DEFAULT;
    tmp_opt.user_mss = tp->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);

    if (want_cookie && !tmp_opt.saw_tstamp)
        tcp_clear_options(&tmp_opt);
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;

    // The request's own fields.
    req->rcv_wnd = 0;
    req->cookie_ts = 0;
    tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
    tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_rsk(req)->snt_synack = 0;
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv4_ops;
    req->mss = tmp_opt.mss_clamp;
    req->ts_recent = tmp_opt.saw_tstamp ? tmp_opt.rcv_tsval : 0;
    ireq = inet_rsk(req);
    ireq->tstamp_ok = tmp_opt.tstamp_ok;
    ireq->sack_ok = tmp_opt.sack_ok ? 1 : 0;
    ireq->snd_wscale = tmp_opt.snd_wscale;
    ireq->wscale_ok = tmp_opt.wscale_ok;
    ireq->acked = 0;
    ireq->ecn_ok = 0;
    ireq->ir_rmt_port = tcp_hdr(skb)->source;
    ireq->ir_num = ntohs(tcp_hdr(skb)->dest);
    ireq->ir_loc_addr = daddr;
    ireq->ir_rmt_addr = saddr;
    ireq->ir_net = sock_net(sk);
    ireq->no_srccheck = inet_sk(sk)->transparent;
    ireq->opt = nullptr;
    {
        const struct ip_options *opt = &TCP_SKB_CB(skb)->header.h4.opt;
        if (opt->optlen) {
            struct ip_options_rcu *dopt =
                (struct ip_options_rcu *)kmalloc(sizeof(*dopt) + opt->optlen, GFP_ATOMIC_CTX);
            if (dopt && ip_options_echo(&dopt->opt, skb)) {
                kfree(dopt);
                dopt = nullptr;
            }
            ireq->opt = dopt;
        }
    }
    ireq->ir_mark = sk->sk_mark;
    if (!ireq->ir_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
        ireq->ir_mark = skb->mark;

    if (security_inet_conn_request(sk, skb, req))
        goto drop_and_free;

    if (!want_cookie || tmp_opt.tstamp_ok) {
        const struct tcphdr *th = tcp_hdr(skb);
        if (sock_net(sk)->ipv4.sysctl_tcp_ecn && th->ece && th->cwr && !INET_ECN_is_capable(ip_hdr(skb)->tos))
            ireq->ecn_ok = 1;
    }

    if (want_cookie) {
        isn = cookie_v4_init_sequence(sk, skb, &req->mss);
        req->cookie_ts = tmp_opt.tstamp_ok;
    } else if (!isn) {
        if (tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
            (dst = inet_csk_route_req(sk, &fl4, req)) != nullptr && fl4.daddr == saddr) {
            if (!tcp_peer_is_proven(req, dst, true)) {
                NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_PAWSPASSIVEREJECTED);
                goto drop_and_release;
            }
        } else if (!sysctl_tcp_syncookies &&
                   (sysctl_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_max_syn_backlog >> 2)) &&
                   !tcp_peer_is_proven(req, dst, false)) {
            // Under pressure without cookies, keep the last quarter of the
            // table for peers we know.
            if (net_ratelimit())
                pr_debug("TCP: drop open request from %pI4/%u\n", &saddr, ntohs(tcp_hdr(skb)->source));
            goto drop_and_release;
        }
        isn = secure_tcp_sequence_number(daddr, saddr, tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
    }
    if (!dst && (dst = inet_csk_route_req(sk, &fl4, req)) == nullptr)
        goto drop_and_free;

    tcp_rsk(req)->snt_isn = isn;
    tcp_rsk(req)->snt_synack = tcp_time_stamp();
    tcp_openreq_init_rwin(req, sk, dst);
    {
        bool fastopen = !want_cookie && tcp_try_fastopen(sk, skb, req, &foc, dst);
        err = tcp_v4_send_synack(sk, dst, req, skb_get_queue_mapping(skb), &foc);
        if (!fastopen) {
            if (err || want_cookie)
                goto drop_and_free;
            tcp_rsk(req)->snt_synack = tcp_time_stamp();
            tcp_rsk(req)->listener = nullptr;
            inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
        }
    }
    return 0;

drop_and_release:
    dst_release(dst);
drop_and_free:
    reqsk_free(req);
drop:
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENDROPS);
    return 0;
}

struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst)
{
    struct inet_request_sock *ireq;
    struct inet_sock *newinet;
    struct tcp_sock *newtp;
    struct sock *newsk;

    if (inet_csk_listen_ready_full(sk))
        goto exit_overflow;
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto exit_nonewsk;

    newsk->sk_gso_type = SKB_GSO_TCPV4;
    inet_sk_rx_dst_set(newsk, skb);

    newtp = tcp_sk(newsk);
    newinet = inet_sk(newsk);
    ireq = inet_rsk(req);
    newinet->inet_daddr = ireq->ir_rmt_addr;
    newinet->inet_rcv_saddr = ireq->ir_loc_addr;
    newinet->inet_saddr = ireq->ir_loc_addr;
    newinet->inet_opt = ireq->opt;
    ireq->opt = nullptr;
    newinet->mc_index = inet_iif(skb);
    newinet->mc_ttl = ip_hdr(skb)->ttl;
    newinet->rcv_tos = ip_hdr(skb)->tos;
    inet_csk(newsk)->icsk_ext_hdr_len = newinet->inet_opt ? newinet->inet_opt->opt.optlen : 0;
    newinet->inet_id = (u16)(newtp->write_seq ^ (u32)jiffies);

    // The child signs with the listener's key for its peer, a copy of
    // its own; signed segments are built whole, never offloaded.
    if (struct tcp_md5sig_key *key = tcp_v4_md5_lookup(sk, newsk)) {
        tcp_md5_do_add(newsk, (const union tcp_md5_addr *)&newinet->inet_daddr, AF_INET, key->key, key->keylen,
                       GFP_ATOMIC_CTX);
        sk_nocaps_add(newsk, (u64)NETIF_F_GSO_MASK);
    }

    if (!dst) {
        dst = inet_csk_route_child_sock(sk, newsk, req);
        if (!dst)
            goto put_and_exit;
    }
    sk_setup_caps(newsk, dst);
    tcp_sync_mss(newsk, dst_mtu(dst));
    newtp->advmss = (u16)tcp_route_advmss(dst);
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
        newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);

    if (__inet_inherit_port(sk, newsk) < 0)
        goto put_and_exit;
    __inet_hash_nolisten(newsk, nullptr);
    return newsk;

exit_overflow:
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENOVERFLOWS);
exit_nonewsk:
    dst_release(dst);
exit:
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENDROPS);
    return nullptr;
put_and_exit:
    inet_csk_prepare_forced_close(newsk);
    tcp_done(newsk);
    goto exit;
}

// ---- socket set-up and tear-down

int tcp_v4_init_sock(struct sock *sk)
{
    tcp_init_sock(sk);
    tcp_init_xmit_timers(sk);
    inet_csk(sk)->icsk_af_ops = &ipv4_specific;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv4_specific;
    return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);

    inet_csk_clear_xmit_timers(sk);
    tcp_cleanup_congestion_control(sk);
    tcp_clear_md5_list(sk);

    struct sk_buff *skb;
    while ((skb = __skb_dequeue(&sk->sk_write_queue)) != nullptr) {
        sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
        sk->sk_wmem_queued -= (int)skb->truesize;
        sk_mem_uncharge(sk, (int)skb->truesize);
        __kfree_skb(skb);
    }
    sk->sk_send_head = nullptr;
    __skb_queue_purge(&tp->out_of_order_queue);
    __skb_queue_purge(&tp->ucopy.prequeue);

    if (inet_csk(sk)->icsk_bind_hash)
        inet_put_port(sk);

    if (tp->fastopen_req) {
        kfree(tp->fastopen_req);
        tp->fastopen_req = nullptr;
    }
    local_bh_disable();
    percpu_counter_dec(&tcp_sockets_allocated);
    local_bh_enable();
}

// ---- tables

const struct inet_connection_sock_af_ops ipv4_specific = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v4_conn_request,
    .syn_recv_sock = tcp_v4_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in),
    .setsockopt = ip_setsockopt,
    .getsockopt = ip_getsockopt,
    .addr2sockaddr = inet_csk_addr2sockaddr,
    .bind_conflict = inet_csk_bind_conflict,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

struct request_sock_ops tcp_request_sock_ops = {
    .family = PF_INET,
    .obj_size = sizeof(struct tcp_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v4_rtx_synack,
    .send_ack = tcp_v4_reqsk_send_ack,
    .send_reset = tcp_v4_send_reset,
    .destructor = tcp_v4_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

namespace {

constexpr struct proto make_tcp_prot()
{
    struct proto p{};
    p.close = tcp_close;
    p.connect = tcp_v4_connect;
    p.disconnect = tcp_disconnect;
    p.accept = inet_csk_accept;
    p.ioctl = tcp_ioctl;
    p.init = tcp_v4_init_sock;
    p.destroy = tcp_v4_destroy_sock;
    p.shutdown = tcp_shutdown;
    p.setsockopt = tcp_setsockopt;
    p.getsockopt = tcp_getsockopt;
    p.sendmsg = tcp_sendmsg;
    p.recvmsg = tcp_recvmsg;
    p.sendpage = tcp_sendpage;
    p.backlog_rcv = tcp_v4_do_rcv;
    p.release_cb = tcp_release_cb;
    p.hash = inet_hash;
    p.unhash = inet_unhash;
    p.get_port = inet_csk_get_port;
    p.stream_memory_free = tcp_stream_memory_free;
    p.enter_memory_pressure = tcp_enter_memory_pressure;
    p.memory_allocated = &tcp_memory_allocated;
    p.sockets_allocated = &tcp_sockets_allocated;
    p.memory_pressure = &tcp_memory_pressure;
    p.sysctl_mem = sysctl_tcp_mem;
    p.sysctl_wmem = sysctl_tcp_wmem;
    p.sysctl_rmem = sysctl_tcp_rmem;
    p.max_header = MAX_TCP_HEADER;
    p.no_autobind = true;
    p.obj_size = sizeof(struct tcp_sock);
    p.slab_flags = SLAB_RCU_FREE_PAGES;
    p.orphan_count = &tcp_orphan_count;
    p.rsk_prot = &tcp_request_sock_ops;
    p.twsk_prot = &tcp_timewait_sock_ops;
    p.h.hashinfo = &tcp_hashinfo;
    p.name[0] = 'T';
    p.name[1] = 'C';
    p.name[2] = 'P';
    return p;
}

} // namespace

struct proto tcp_prot = make_tcp_prot();

const struct net_protocol tcp_protocol = {
    .early_demux = tcp_v4_early_demux,
    .handler = tcp_v4_rcv,
    .err_handler = tcp_v4_err,
    .no_policy = 1,
    .netns_ok = 1,
    .icmp_strict_tag_validation = 1,
};

struct inet_protosw tcp_protosw = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcp_prot,
    .ops = &inet_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

void __init tcp_v4_register(void)
{
    if (proto_register(&tcp_prot, 1))
        panic("TCP: failed to register the protocol\n");
    if (register_pernet_subsys(&tcp_sk_ops))
        panic("Failed to create the TCP control socket.\n");
    if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol\n", __func__);
    inet_register_protosw(&tcp_protosw);
}
