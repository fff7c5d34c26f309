// TCP over IPv6, the passive open: a listener's SYN becomes a request
// with its SYN-ACK (or a cookie), SYN-ACKs are resent, and the completed
// handshake makes the child: a native IPv6 one, or for an IPv4 peer of a
// dual-stack listener a mapped one that IPv4 drives from then on.
#include <tovix/tcp_ipv6.h>

#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_ecn.h>
#include <tovix/inet_hashtables.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/route.h>
#include <uapi/tovix/if_ether.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/secure_seq.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>

extern "C" int sysctl_tcp_syncookies;
extern "C" int sysctl_max_syn_backlog;

namespace {

bool destination_is_local(const struct sk_buff *skb)
{
    const struct dst_entry *dst = skb_dst(skb);
    return dst && (reinterpret_cast<const struct rt6_info *>(dst)->rt6i_flags & RTF_LOCAL) &&
           !ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr);
}

bool wants_syn_options(const struct sock *sk, const struct sk_buff *skb)
{
    const struct ipv6_pinfo *np = inet6_sk(sk);
    return ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo ||
           np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim || np->repflow;
}

int tcp_v6_send_synack(struct sock *sk, struct dst_entry *dst, struct flowi6 *fl6, struct request_sock *req,
                       u16 queue_mapping, struct tcp_fastopen_cookie *foc)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);

    if (!dst && (dst = inet6_csk_route_req(sk, fl6, req)) == nullptr)
        return -ENOMEM;
    struct sk_buff *skb = tcp_make_synack(sk, dst, req, foc);
    if (!skb)
        return -ENOMEM;
    __tcp_v6_send_check(skb, ir_v6_loc_addr(req), ir_v6_rmt_addr(req));
    fl6->daddr = *ir_v6_rmt_addr(req);
    if (np->repflow && ireq->pktopts)
        fl6->flowlabel = ip6_flowlabel(ipv6_hdr(ireq->pktopts));
    skb_set_queue_mapping(skb, queue_mapping);
    int err = ip6_xmit(sk, skb, fl6, np->opt, np->tclass);
    if (err > 0)
        err = 0; // congestion notification: the segment went out
    return err;
}

// The IPv4 peer of a dual-stack listener: IPv4 makes the child, which
// then keeps its IPv6 identity in mapped form.
struct sock *mapped_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst)
{
    struct sock *newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst);
    if (!newsk)
        return nullptr;
    struct tcp6_sock *newtcp6sk = (struct tcp6_sock *)newsk;
    struct inet_sock *newinet = inet_sk(newsk);
    newinet->pinet6 = &newtcp6sk->inet6;
    struct ipv6_pinfo *newnp = inet6_sk(newsk);
    memcpy(newnp, inet6_sk(sk), sizeof(struct ipv6_pinfo));

    ipv6_addr_set_v4mapped(newinet->inet_daddr, sk_v6_daddr(newsk));
    ipv6_addr_set_v4mapped(newinet->inet_saddr, &newnp->saddr);
    *sk_v6_rcv_saddr(newsk) = newnp->saddr;

    inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
    newsk->sk_backlog_rcv = tcp_v4_do_rcv;
    tcp_sk(newsk)->af_specific = &tcp_sock_ipv6_mapped_specific;

    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->pktoptions = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->opt = nullptr;
    newnp->mcast_oif = inet_iif(skb);
    newnp->mcast_hops = ip_hdr(skb)->ttl;
    newnp->rcv_flowinfo = 0;
    if (newnp->repflow)
        newnp->flow_label = 0;

    tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
    return newsk;
}

} // namespace

extern "C" {

int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req)
{
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    int res = tcp_v6_send_synack(sk, nullptr, &fl6, req, 0, nullptr);
    if (!res) {
        TCP_INC_STATS_BH(sock_net(sk), TCP_MIB_RETRANSSEGS);
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_TCPSYNRETRANS);
    }
    return res;
}

void tcp_v6_reqsk_destructor(struct request_sock *req)
{
    if (inet_rsk(req)->pktopts)
        kfree_skb(inet_rsk(req)->pktopts);
}

int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_options_received tmp_opt;
    struct tcp_fastopen_cookie foc = {.len = -1, .val = {}};
    struct tcp_sock *tp = tcp_sk(sk);
    u32 isn = TCP_SKB_CB(skb)->when;
    struct dst_entry *dst = nullptr;
    struct flowi6 fl6;
    bool want_cookie = false;
    struct request_sock *req;
    struct inet_request_sock *ireq;
    int err;

    if (skb->protocol == htons(ETH_P_IP))
        return tcp_v4_conn_request(sk, skb);

    memset(&fl6, 0, sizeof(fl6));
    if (!destination_is_local(skb))
        goto drop;

    if ((sysctl_tcp_syncookies == 2 || inet_csk_reqsk_queue_is_full(sk)) && !isn) {
        want_cookie = tcp_syn_flood_action(sk, skb, "TCPv6");
        if (!want_cookie)
            goto drop;
    }

    if (inet_csk_listen_ready_full(sk) && inet_csk_reqsk_queue_young(sk) > 1) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENOVERFLOWS);
        goto drop;
    }

    req = reqsk_alloc(&tcp6_request_sock_ops);
    if (!req)
        goto drop;
    memset((char *)req + sizeof(struct sock_common), 0,
           sizeof(struct tcp6_request_sock) - sizeof(struct sock_common));
    req->rsk_ops = &tcp6_request_sock_ops;
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv6_ops;

    tcp_clear_options(&tmp_opt);
    tmp_opt.mss_clamp = TCP_V6_MSS_CLAMP;
    tmp_opt.user_mss = tp->rx_opt.user_mss;
    tcp_parse_options(skb, &tmp_opt, 0, want_cookie ? nullptr : &foc);
    if (want_cookie && !tmp_opt.saw_tstamp)
        tcp_clear_options(&tmp_opt);
    tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;

    req->rcv_wnd = 0;
    req->cookie_ts = 0;
    tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
    tcp_rsk(req)->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
    tcp_rsk(req)->snt_synack = 0;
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
    ireq->ir_net = sock_net(sk);
    ireq->ir_loc_addr = LOOPBACK4_IPV6;
    ireq->ir_rmt_addr = LOOPBACK4_IPV6;
    *ir_v6_rmt_addr(req) = ipv6_hdr(skb)->saddr;
    *ir_v6_loc_addr(req) = ipv6_hdr(skb)->daddr;

    if (!want_cookie || tmp_opt.tstamp_ok) {
        const struct tcphdr *th = tcp_hdr(skb);
        if (sock_net(sk)->ipv4.sysctl_tcp_ecn && th->ece && th->cwr &&
            !INET_ECN_is_capable(ipv6_get_dsfield(ipv6_hdr(skb))))
            ireq->ecn_ok = 1;
    }

    ireq->ir_iif = sk->sk_bound_dev_if;
    if (!sk->sk_bound_dev_if && (ipv6_addr_type(ir_v6_rmt_addr(req)) & IN6T_LINKLOCAL))
        ireq->ir_iif = inet6_iif(skb);
    ireq->ir_mark = sk->sk_mark;
    if (!ireq->ir_mark && sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept)
        ireq->ir_mark = skb->mark;

    if (!isn) {
        if (wants_syn_options(sk, skb)) {
            skb_get(skb);
            ireq->pktopts = skb;
        }
        if (want_cookie) {
            isn = cookie_v6_init_sequence(sk, skb, &req->mss);
            req->cookie_ts = tmp_opt.tstamp_ok;
        } else {
            if (tmp_opt.saw_tstamp && tcp_death_row.sysctl_tw_recycle &&
                (dst = inet6_csk_route_req(sk, &fl6, req)) != nullptr) {
                if (!tcp_peer_is_proven(req, dst, true)) {
                    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_PAWSPASSIVEREJECTED);
                    goto drop_and_release;
                }
            } else if (!sysctl_tcp_syncookies &&
                       (sysctl_max_syn_backlog - inet_csk_reqsk_queue_len(sk) < (sysctl_max_syn_backlog >> 2)) &&
                       !tcp_peer_is_proven(req, dst, false)) {
                if (net_ratelimit())
                    pr_debug("TCP: drop open request from %pI6/%u\n", ir_v6_rmt_addr(req), ntohs(tcp_hdr(skb)->source));
                goto drop_and_release;
            }
            isn = secure_tcpv6_sequence_number(ipv6_hdr(skb)->daddr.s6_addr32, ipv6_hdr(skb)->saddr.s6_addr32,
                                               tcp_hdr(skb)->dest, tcp_hdr(skb)->source);
        }
    }
    tcp_rsk(req)->snt_isn = isn;

    if (security_inet_conn_request(sk, skb, req))
        goto drop_and_release;

    if (!dst && (dst = inet6_csk_route_req(sk, &fl6, req)) == nullptr)
        goto drop_and_free;

    tcp_rsk(req)->snt_synack = tcp_time_stamp();
    tcp_openreq_init_rwin(req, sk, dst);
    {
        const bool fastopen = !want_cookie && tcp_try_fastopen(sk, skb, req, &foc, dst);
        err = tcp_v6_send_synack(sk, dst, &fl6, req, skb_get_queue_mapping(skb), &foc);
        if (!fastopen) {
            if (err || want_cookie)
                goto drop_and_free;
            tcp_rsk(req)->listener = nullptr;
            inet6_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT);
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

struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct ipv6_pinfo *newnp;
    struct tcp_sock *newtp;
    struct sock *newsk;
    struct flowi6 fl6;

    if (skb->protocol == htons(ETH_P_IP))
        return mapped_child(sk, skb, req, dst);

    if (inet_csk_listen_ready_full(sk))
        goto out_overflow;
    if (!dst) {
        memset(&fl6, 0, sizeof(fl6));
        dst = inet6_csk_route_req(sk, &fl6, req);
        if (!dst)
            goto out;
    }
    newsk = tcp_create_openreq_child(sk, req, skb);
    if (!newsk)
        goto out_nonewsk;

    newsk->sk_gso_type = SKB_GSO_TCPV6;
    newtp = tcp_sk(newsk);
    // The clone still points at the listener's IPv6 part: its own first.
    inet_sk(newsk)->pinet6 = &((struct tcp6_sock *)newsk)->inet6;
    newnp = inet6_sk(newsk);
    memcpy(newnp, np, sizeof(struct ipv6_pinfo));
    {
        struct rt6_info *rt = dst_rt6_info(dst);
        sk_setup_caps(newsk, dst);
        newnp->dst_cookie = rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
        newnp->daddr_cache = nullptr;
        newnp->saddr_cache = nullptr;
    }
    inet6_sk_rx_dst_set(newsk, skb);

    *sk_v6_daddr(newsk) = *ir_v6_rmt_addr(req);
    newnp->saddr = *ir_v6_loc_addr(req);
    *sk_v6_rcv_saddr(newsk) = *ir_v6_loc_addr(req);
    newsk->sk_bound_dev_if = ireq->ir_iif;

    inet_sk(newsk)->inet_opt = nullptr;
    newnp->ipv6_mc_list = nullptr;
    newnp->ipv6_ac_list = nullptr;
    newnp->ipv6_fl_list = nullptr;
    newnp->rxpmtu = nullptr;
    newnp->rxopt.all = np->rxopt.all;

    newnp->pktoptions = nullptr;
    if (ireq->pktopts) {
        newnp->pktoptions = skb_clone(ireq->pktopts, GFP_ATOMIC_CTX);
        consume_skb(ireq->pktopts);
        ireq->pktopts = nullptr;
        if (newnp->pktoptions)
            skb_set_owner_r(newnp->pktoptions, newsk);
    }
    newnp->opt = nullptr;
    newnp->mcast_oif = inet6_iif(skb);
    newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
    newnp->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(skb));
    if (np->repflow)
        newnp->flow_label = ip6_flowlabel(ipv6_hdr(skb));

    if (np->opt)
        newnp->opt = ipv6_dup_options(newsk, np->opt);
    inet_csk(newsk)->icsk_ext_hdr_len = 0;
    if (newnp->opt)
        inet_csk(newsk)->icsk_ext_hdr_len = (u16)(newnp->opt->opt_nflen + newnp->opt->opt_flen);

    tcp_sync_mss(newsk, dst_mtu(dst));
    newtp->advmss = (u16)tcp_route_advmss(dst);
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < newtp->advmss)
        newtp->advmss = tcp_sk(sk)->rx_opt.user_mss;
    tcp_initialize_rcv_mss(newsk);

    inet_sk(newsk)->inet_daddr = LOOPBACK4_IPV6;
    inet_sk(newsk)->inet_saddr = LOOPBACK4_IPV6;
    inet_sk(newsk)->inet_rcv_saddr = LOOPBACK4_IPV6;

    // The child signs with a copy of the listener's key for its peer;
    // signed segments are built whole, never offloaded.
    if (struct tcp_md5sig_key *key = tcp_v6_md5_lookup(sk, newsk)) {
        tcp_md5_do_add(newsk, reinterpret_cast<const union tcp_md5_addr *>(sk_v6_daddr(newsk)), AF_INET6, key->key,
                       key->keylen, GFP_ATOMIC_CTX);
        sk_nocaps_add(newsk, (u64)NETIF_F_GSO_MASK);
    }

    if (__inet_inherit_port(sk, newsk) < 0) {
        inet_csk_prepare_forced_close(newsk);
        tcp_done(newsk);
        goto out;
    }
    __inet6_hash(newsk, nullptr);
    return newsk;

out_overflow:
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENOVERFLOWS);
out_nonewsk:
    dst_release(dst);
out:
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_LISTENDROPS);
    return nullptr;
}

} // extern "C"
