// TCP over IPv6: the protocol handler that finds the socket of each
// arriving segment, the per-socket receive entry with the latching of
// received packet options, ICMPv6 errors and path-MTU reduction, the
// active open with its switch to the IPv4 tables for mapped peers, the
// output checksum, and the operation tables and start-up that make it
// reachable.  TCP's engine itself is IPv4's, shared.
// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/tcp_ipv6.h>

#include <tovix/bitops.h>
#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/icmpv6.h>
#include <uapi/tovix/if_ether.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_common.h>
#include <tovix/inet_hashtables.h>
#include <tovix/init.h>
#include <tovix/ip6_flowlabel.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/percpu_counter.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/secure_seq.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in.h>

namespace {

// ---- checksums

int tcp_v6_checksum_init(struct sk_buff *skb)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    skb->csum_valid = 0;
    if (skb_csum_unnecessary(skb)) {
        skb->csum_valid = 1;
        return 0;
    }
    const __wsum psum =
        ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_TCP, 0));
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

void tcp_v6_fill_cb(struct sk_buff *skb, const struct ipv6hdr *hdr, const struct tcphdr *th)
{
    struct tcp_skb_cb *cb = TCP_SKB_CB(skb);
    cb->seq = ntohl(th->seq);
    cb->end_seq = cb->seq + th->syn + th->fin + skb->len - th->doff * 4;
    cb->ack_seq = ntohl(th->ack_seq);
    cb->when = 0;
    cb->tcp_flags = ((const u8 *)th)[13];
    cb->ip_dsfield = ipv6_get_dsfield(hdr);
    cb->sacked = 0;
}

void sk_record_rxhash(struct sock *sk, const struct sk_buff *skb)
{
    if (sk->sk_rxhash != skb->hash)
        sk->sk_rxhash = skb->hash;
}

u32 route_cookie(struct dst_entry *dst)
{
    struct rt6_info *rt = dst_rt6_info(dst);
    return rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
}

// A route becomes the socket's: its capabilities and validity cookie.
void store_route(struct sock *sk, struct dst_entry *dst)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    sk_setup_caps(sk, dst);
    np->dst_cookie = route_cookie(dst);
    np->daddr_cache = nullptr;
    np->saddr_cache = nullptr;
}

// ---- receive

struct sock *tcp_v6_hnd_req(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    struct request_sock **prev;
    struct request_sock *req =
        inet6_csk_search_req(sk, &prev, th->source, &ip6h->saddr, &ip6h->daddr, inet6_iif(skb));
    if (req)
        return tcp_check_req(sk, skb, req, prev, false);

    struct sock *nsk = __inet6_lookup_established(sock_net(sk), &tcp_hashinfo, &ip6h->saddr, th->source,
                                                  &ip6h->daddr, ntohs(th->dest), inet6_iif(skb));
    if (nsk) {
        if (nsk->sk_state != TCP_TIME_WAIT) {
            bh_lock_sock(nsk);
            return nsk;
        }
        inet_twsk_put(inet_twsk(nsk));
        return nullptr;
    }
    if (!th->syn)
        sk = cookie_v6_check(sk, skb);
    return sk;
}

// What the user asked to learn of the last in-order segment.
void latch_options(struct sock *sk, struct sk_buff *opt_skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (TCP_SKB_CB(opt_skb)->end_seq == tp->rcv_nxt && !((1 << sk->sk_state) & (TCPF_CLOSE | TCPF_LISTEN))) {
        if (np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo)
            np->mcast_oif = inet6_iif(opt_skb);
        if (np->rxopt.bits.rxhlim || np->rxopt.bits.rxohlim)
            np->mcast_hops = ipv6_hdr(opt_skb)->hop_limit;
        if (np->rxopt.bits.rxflow || np->rxopt.bits.rxtclass)
            np->rcv_flowinfo = ip6_flowinfo(ipv6_hdr(opt_skb));
        if (np->repflow)
            np->flow_label = ip6_flowlabel(ipv6_hdr(opt_skb));
        if (ipv6_opt_accepted(sk, opt_skb)) {
            skb_set_owner_r(opt_skb, sk);
            opt_skb = __atomic_exchange_n(&np->pktoptions, opt_skb, __ATOMIC_ACQ_REL);
        } else {
            __kfree_skb(opt_skb);
            opt_skb = __atomic_exchange_n(&np->pktoptions, nullptr, __ATOMIC_ACQ_REL);
        }
    }
    if (opt_skb)
        kfree_skb(opt_skb);
}

// ---- per-namespace set-up

int tcpv6_net_init(struct net *net)
{
    return inet_ctl_sock_create(&net->ipv6.tcp_sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

void tcpv6_net_exit(struct net *net)
{
    if (net->ipv6.tcp_sk)
        inet_ctl_sock_destroy(net->ipv6.tcp_sk);
    net->ipv6.tcp_sk = nullptr;
}

void tcpv6_net_exit_batch(struct list_head *) { inet_twsk_purge(&tcp_hashinfo, &tcp_death_row, AF_INET6); }

struct pernet_operations tcpv6_net_ops = {
    .init = tcpv6_net_init,
    .exit = tcpv6_net_exit,
    .exit_batch = tcpv6_net_exit_batch,
};

void set_native(struct sock *sk)
{
    inet_csk(sk)->icsk_af_ops = &ipv6_specific;
    sk->sk_backlog_rcv = tcp_v6_do_rcv;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
}

} // namespace

extern "C" {

void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr)
{
    struct tcphdr *th = tcp_hdr(skb);
    if (skb->ip_summed == CHECKSUM_PARTIAL) {
        th->check = (__sum16)~csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct tcphdr, check);
    } else {
        th->check = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, csum_partial(th, th->doff << 2, skb->csum));
    }
}

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
    __tcp_v6_send_check(skb, &inet6_sk(sk)->saddr, sk_v6_daddr(sk));
}

void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    if (!dst)
        return;
    dst_hold(dst);
    sk->sk_rx_dst = dst;
    inet_sk(sk)->rx_dst_ifindex = skb->skb_iif;
    inet6_sk(sk)->rx_dst_cookie = route_cookie(dst);
}

int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct sk_buff *opt_skb = nullptr;
    struct sock *rsk;

    // A mapped socket's segments are IPv4's.
    if (skb->protocol == htons(ETH_P_IP))
        return tcp_v4_do_rcv(sk, skb);

    if (tcp_v6_inbound_md5_hash(sk, skb))
        goto discard;
    if (sk_filter(sk, skb))
        goto discard;

    // Kept for option latching: the stack may have consumed the packet by
    // then.
    if (np->rxopt.all)
        opt_skb = skb_clone(skb, GFP_ATOMIC_CTX);

    if (sk->sk_state == TCP_ESTABLISHED) {
        sk_record_rxhash(sk, skb);
        struct dst_entry *dst = sk->sk_rx_dst;
        if (dst && (inet_sk(sk)->rx_dst_ifindex != skb->skb_iif || !dst->ops->check(dst, np->rx_dst_cookie))) {
            dst_release(dst);
            sk->sk_rx_dst = nullptr;
        }
        tcp_rcv_established(sk, skb, tcp_hdr(skb), skb->len);
        if (opt_skb)
            latch_options(sk, opt_skb);
        return 0;
    }

    if (skb->len < tcp_hdrlen(skb) || tcp_checksum_complete(skb))
        goto csum_err;

    if (sk->sk_state == TCP_LISTEN) {
        struct sock *nsk = tcp_v6_hnd_req(sk, skb);
        if (!nsk)
            goto discard;
        if (nsk != sk) {
            sk_record_rxhash(nsk, skb);
            if (tcp_child_process(sk, nsk, skb))
                goto reset;
            if (opt_skb)
                __kfree_skb(opt_skb);
            return 0;
        }
    } else {
        sk_record_rxhash(sk, skb);
    }

    if (tcp_rcv_state_process(sk, skb, tcp_hdr(skb), skb->len))
        goto reset;
    if (opt_skb)
        latch_options(sk, opt_skb);
    return 0;

reset:
    rsk = sk;
    tcp_v6_send_reset(rsk, skb);
discard:
    if (opt_skb)
        __kfree_skb(opt_skb);
    kfree_skb(skb);
    return 0;
csum_err:
    count_csum_error(sock_net(sk));
    goto discard;
}

void tcp_v6_early_demux(struct sk_buff *skb)
{
    if (skb->pkt_type != PACKET_HOST)
        return;
    if (!pskb_may_pull(skb, skb_transport_offset(skb) + sizeof(struct tcphdr)))
        return;
    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->doff < sizeof(struct tcphdr) / 4)
        return;
    struct sock *sk = __inet6_lookup_established(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, th->source,
                                                 &hdr->daddr, ntohs(th->dest), inet6_iif(skb));
    if (!sk)
        return;
    skb->sk = sk;
    skb->destructor = sock_edemux;
    if (sk->sk_state != TCP_TIME_WAIT) {
        struct dst_entry *dst = __atomic_load_n(&sk->sk_rx_dst, __ATOMIC_ACQUIRE);
        if (dst)
            dst = dst_check(dst, inet6_sk(sk)->rx_dst_cookie);
        if (dst && inet_sk(sk)->rx_dst_ifindex == skb->skb_iif)
            skb_dst_set_noref(skb, dst);
    }
}

int tcp_v6_rcv(struct sk_buff *skb)
{
    const struct tcphdr *th;
    const struct ipv6hdr *hdr;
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
    if (tcp_v6_checksum_init(skb))
        goto csum_error;

    th = tcp_hdr(skb);
    hdr = ipv6_hdr(skb);
    tcp_v6_fill_cb(skb, hdr, th);

    sk = skb->sk;
    if (sk) {
        skb->sk = nullptr;
        skb->destructor = nullptr;
    } else {
        sk = __inet6_lookup_established(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr, ntohs(th->dest),
                                        inet6_iif(skb));
        if (!sk)
            sk = inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr, ntohs(th->dest),
                                       inet6_iif(skb));
    }
    if (!sk)
        goto no_tcp_socket;

process:
    if (sk->sk_state == TCP_TIME_WAIT)
        goto do_time_wait;

    if (hdr->hop_limit < inet6_sk(sk)->min_hopcount) {
        NET_INC_STATS_BH(net, TOVIX_MIB_TCPMINTTLDROP);
        goto discard_and_relse;
    }
    if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
        goto discard_and_relse;
    if (sk_filter(sk, skb))
        goto discard_and_relse;
    return tcp_deliver_to_sock(sk, skb, tcp_v6_do_rcv) ? -1 : 0;

no_tcp_socket:
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
        goto discard_it;
    if (skb->len < (unsigned)(th->doff << 2) || tcp_checksum_complete(skb))
        goto csum_error;
    tcp_v6_send_reset(nullptr, skb);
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
    if (!xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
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
        struct sock *sk2 = inet6_lookup_listener(net, &tcp_hashinfo, &hdr->saddr, th->source, &hdr->daddr,
                                                 ntohs(th->dest), inet6_iif(skb));
        if (sk2) {
            inet_twsk_deschedule(inet_twsk(sk), &tcp_death_row);
            inet_twsk_put(inet_twsk(sk));
            sk = sk2;
            goto process;
        }
    }
        [[fallthrough]];
    case TCP_TW_ACK:
        tcp_v6_timewait_ack(sk, skb);
        break;
    case TCP_TW_RST:
        goto no_tcp_socket;
    case TCP_TW_SUCCESS:;
    }
    goto discard_it;
}

// ---- ICMPv6 errors

void tcp_v6_mtu_reduced(struct sock *sk)
{
    if ((1 << sk->sk_state) & (TCPF_LISTEN | TCPF_CLOSE))
        return;
    struct dst_entry *dst = inet6_csk_update_pmtu(sk, tcp_sk(sk)->mtu_info);
    if (!dst)
        return;
    if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
        tcp_sync_mss(sk, dst_mtu(dst));
        tcp_simple_retransmit(sk);
    }
}

void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32 info)
{
    const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
    const struct tcphdr *th = (const struct tcphdr *)(skb->data + offset);
    struct net *net = dev_net(skb->dev);

    struct sock *sk =
        inet6_lookup(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr, th->source, skb->dev->ifindex);
    if (!sk) {
        ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP6_MIB_INERRORS);
        return;
    }
    if (sk->sk_state == TCP_TIME_WAIT) {
        inet_twsk_put(inet_twsk(sk));
        return;
    }

    struct tcp_sock *tp = tcp_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    const u32 seq = ntohl(th->seq);
    int err;

    bh_lock_sock(sk);
    if (sock_owned_by_user(sk) && type != ICMPV6_PKT_TOOBIG)
        NET_INC_STATS_BH(net, TOVIX_MIB_LOCKDROPPEDICMPS);
    if (sk->sk_state == TCP_CLOSE)
        goto out;
    if (ipv6_hdr(skb)->hop_limit < np->min_hopcount) {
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

        if (type == NDISC_REDIRECT) {
            struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
            if (dst)
                dst->ops->redirect(dst, sk, skb);
            goto out;
        }

        if (type == ICMPV6_PKT_TOOBIG) {
            // Interface and omit modes take no path information.
            if (sk->sk_state == TCP_LISTEN || np->pmtudisc == IPV6_PMTUDISC_INTERFACE ||
                np->pmtudisc == IPV6_PMTUDISC_OMIT)
                goto out;
            tp->mtu_info = ntohl(info);
            if (!sock_owned_by_user(sk))
                tcp_v6_mtu_reduced(sk);
            else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, (volatile bitmap_word *)&tp->tsq_flags))
                sock_hold(sk);
            goto out;
        }

        icmpv6_err_convert(type, code, &err);

        switch (sk->sk_state) {
        case TCP_LISTEN: {
            if (sock_owned_by_user(sk))
                goto out;
            struct request_sock **prev;
            struct request_sock *req =
                inet6_csk_search_req(sk, &prev, th->dest, &hdr->daddr, &hdr->saddr, inet6_iif(skb));
            if (!req)
                goto out;
            WARN_ON(req->sk != nullptr);
            if (seq != tcp_rsk(req)->snt_isn) {
                NET_INC_STATS_BH(net, TOVIX_MIB_OUTOFWINDOWICMPS);
                goto out;
            }
            inet_csk_reqsk_queue_drop(sk, req, prev);
            NET_INC_STATS_BH(net, TOVIX_MIB_LISTENDROPS);
            goto out;
        }
        }
        tcp_report_icmp_error(sk, err, np->recverr);
    }
out:
    bh_unlock_sock(sk);
    sock_put(sk);
}

// ---- active open

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
    struct sockaddr_in6 *usin = (struct sockaddr_in6 *)uaddr;
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    struct in6_addr *saddr = nullptr, *final_p, final;
    struct flowi6 fl6;
    struct dst_entry *dst;
    int addr_type;
    int err;

    if (addr_len < SIN6_LEN_RFC2133)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;

    memset(&fl6, 0, sizeof(fl6));
    if (np->sndflow) {
        fl6.flowlabel = usin->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK_HOST) & ~htonl(0x00300000);
        if (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK_HOST)) {
            struct ip6_flowlabel *flowlabel = fl6_sock_lookup(sk, fl6.flowlabel);
            if (!flowlabel)
                return -EINVAL;
            fl6_sock_release(flowlabel);
        }
    }

    // connect(::) means the loopback address
    if (ipv6_addr_any(&usin->sin6_addr))
        usin->sin6_addr.s6_addr[15] = 1;

    addr_type = (int)ipv6_addr_type(&usin->sin6_addr);
    if (addr_type & IN6T_MULTICAST)
        return -ENETUNREACH;
    if (addr_type & IN6T_LINKLOCAL) {
        if (addr_len >= (int)sizeof(struct sockaddr_in6) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != (int)usin->sin6_scope_id)
                return -EINVAL;
            sk->sk_bound_dev_if = (int)usin->sin6_scope_id;
        }
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }

    if (tp->rx_opt.ts_recent_stamp && !ipv6_addr_equal(sk_v6_daddr(sk), &usin->sin6_addr)) {
        tp->rx_opt.ts_recent = 0;
        tp->rx_opt.ts_recent_stamp = 0;
        tp->write_seq = 0;
    }

    *sk_v6_daddr(sk) = usin->sin6_addr;
    np->flow_label = fl6.flowlabel;

    if (addr_type & IN6T_MAPPED) {
        const u32 exthdrlen = icsk->icsk_ext_hdr_len;
        if (sock_flag(sk, SOCK_DBG))
            pr_debug("connect: ipv4 mapped\n");
        if (np->ipv6only)
            return -ENETUNREACH;

        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = usin->sin6_port;
        sin.sin_addr.s_addr = usin->sin6_addr.s6_addr32[3];

        icsk->icsk_af_ops = &ipv6_mapped;
        sk->sk_backlog_rcv = tcp_v4_do_rcv;
        tp->af_specific = &tcp_sock_ipv6_mapped_specific;

        err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
        if (err) {
            icsk->icsk_ext_hdr_len = (u16)exthdrlen;
            set_native(sk);
            goto failure;
        }
        ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
        ipv6_addr_set_v4mapped(inet->inet_rcv_saddr, sk_v6_rcv_saddr(sk));
        return err;
    }

    if (!ipv6_addr_any(sk_v6_rcv_saddr(sk)))
        saddr = sk_v6_rcv_saddr(sk);

    fl6.flowi6_proto = IPPROTO_TCP;
    fl6.daddr = *sk_v6_daddr(sk);
    fl6.saddr = saddr ? *saddr : np->saddr;
    fl6.flowi6_oif = sk->sk_bound_dev_if;
    fl6.flowi6_mark = sk->sk_mark;
    fl6.fl6_dport = usin->sin6_port;
    fl6.fl6_sport = inet->inet_sport;

    final_p = fl6_update_dst(&fl6, np->opt, &final);
    security_sk_classify_flow(sk, flowi6_to_flowi(&fl6));

    dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
    if (IS_ERR(dst)) {
        err = (int)PTR_ERR(dst);
        goto failure;
    }

    if (!saddr) {
        saddr = &fl6.saddr;
        *sk_v6_rcv_saddr(sk) = *saddr;
    }
    np->saddr = *saddr;
    inet->inet_rcv_saddr = LOOPBACK4_IPV6;

    sk->sk_gso_type = SKB_GSO_TCPV6;
    store_route(sk, dst);

    if (tcp_death_row.sysctl_tw_recycle && !tp->rx_opt.ts_recent_stamp &&
        ipv6_addr_equal(&dst_rt6_info(dst)->rt6i_dst.addr, sk_v6_daddr(sk)))
        tcp_fetch_timewait_stamp(sk, dst);

    icsk->icsk_ext_hdr_len = 0;
    if (np->opt)
        icsk->icsk_ext_hdr_len = (u16)(np->opt->opt_flen + np->opt->opt_nflen);
    tp->rx_opt.mss_clamp = TCP_V6_MSS_CLAMP;
    inet->inet_dport = usin->sin6_port;

    tcp_set_state(sk, TCP_SYN_SENT);
    err = inet6_hash_connect(&tcp_death_row, sk);
    if (err)
        goto late_failure;

    if (!tp->write_seq && !tp->repair)
        tp->write_seq = secure_tcpv6_sequence_number(np->saddr.s6_addr32, sk_v6_daddr(sk)->s6_addr32,
                                                     inet->inet_sport, inet->inet_dport);
    err = tcp_connect(sk);
    if (err)
        goto late_failure;
    return 0;

late_failure:
    tcp_set_state(sk, TCP_CLOSE);
    inet_sk_dst_reset(sk);
failure:
    inet->inet_dport = 0;
    sk->sk_route_caps = 0;
    return err;
}

// ---- socket set-up and tear-down

int tcp_v6_init_sock(struct sock *sk)
{
    tcp_init_sock(sk);
    tcp_init_xmit_timers(sk);
    inet_csk(sk)->icsk_af_ops = &ipv6_specific;
    tcp_sk(sk)->af_specific = &tcp_sock_ipv6_specific;
    return 0;
}

void tcp_v6_destroy_sock(struct sock *sk)
{
    tcp_v4_destroy_sock(sk);
    inet6_destroy_sock(sk);
}

void tcp_v6_hash(struct sock *sk)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    if (inet_csk(sk)->icsk_af_ops == &ipv6_mapped) {
        tcp_prot.hash(sk);
        return;
    }
    local_bh_disable();
    __inet6_hash(sk, nullptr);
    local_bh_enable();
}

// Lockless readers may still stand on the object from its previous life
// (the slab is type-stable under RCU): the chain link and the IPv6 part's
// pointer stay.
void tcp_v6_clear_sk(struct sock *sk, int size)
{
    struct inet_sock *inet = inet_sk(sk);
    const unsigned int link = __builtin_offsetof(struct sock, __sk_common.skc_node);
    const unsigned int link_end = link + sizeof(void *);
    memset(sk, 0, link);
    const unsigned int pinet6 = __builtin_offsetof(struct inet_sock, pinet6);
    memset((u8 *)sk + link_end, 0, pinet6 - link_end);
    const unsigned int after = pinet6 + sizeof(inet->pinet6);
    memset((u8 *)sk + after, 0, (unsigned int)size - after);
}

// ---- tables

const struct inet_connection_sock_af_ops ipv6_specific = {
    .queue_xmit = inet6_csk_xmit,
    .send_check = tcp_v6_send_check,
    .rebuild_header = inet6_sk_rebuild_header,
    .sk_rx_dst_set = inet6_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(struct ipv6hdr),
    .net_frag_header_len = 8,
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
    .mtu_reduced = tcp_v6_mtu_reduced,
};

const struct inet_connection_sock_af_ops ipv6_mapped = {
    .queue_xmit = ip_queue_xmit,
    .send_check = tcp_v4_send_check,
    .rebuild_header = inet_sk_rebuild_header,
    .sk_rx_dst_set = inet_sk_rx_dst_set,
    .conn_request = tcp_v6_conn_request,
    .syn_recv_sock = tcp_v6_syn_recv_sock,
    .net_header_len = sizeof(struct iphdr),
    .net_frag_header_len = 0,
    .sockaddr_len = sizeof(struct sockaddr_in6),
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .addr2sockaddr = inet6_csk_addr2sockaddr,
    .bind_conflict = inet6_csk_bind_conflict,
    .mtu_reduced = tcp_v4_mtu_reduced,
};

struct request_sock_ops tcp6_request_sock_ops = {
    .family = AF_INET6,
    .obj_size = sizeof(struct tcp6_request_sock),
    .slab = nullptr,
    .slab_name = nullptr,
    .rtx_syn_ack = tcp_v6_rtx_synack,
    .send_ack = tcp_v6_reqsk_send_ack,
    .send_reset = tcp_v6_send_reset,
    .destructor = tcp_v6_reqsk_destructor,
    .syn_ack_timeout = tcp_syn_ack_timeout,
};

struct timewait_sock_ops tcp6_timewait_sock_ops = {
    .twsk_slab = nullptr,
    .twsk_slab_name = nullptr,
    .twsk_obj_size = sizeof(struct tcp6_timewait_sock),
    .twsk_unique = tcp_twsk_unique,
    .twsk_destructor = tcp_twsk_destructor,
};

} // extern "C"

namespace {

constexpr struct proto make_tcpv6_prot()
{
    struct proto p{};
    p.close = tcp_close;
    p.connect = tcp_v6_connect;
    p.disconnect = tcp_disconnect;
    p.accept = inet_csk_accept;
    p.ioctl = tcp_ioctl;
    p.init = tcp_v6_init_sock;
    p.destroy = tcp_v6_destroy_sock;
    p.shutdown = tcp_shutdown;
    p.setsockopt = tcp_setsockopt;
    p.getsockopt = tcp_getsockopt;
    p.sendmsg = tcp_sendmsg;
    p.recvmsg = tcp_recvmsg;
    p.sendpage = tcp_sendpage;
    p.backlog_rcv = tcp_v6_do_rcv;
    p.release_cb = tcp_release_cb;
    p.hash = tcp_v6_hash;
    p.unhash = inet_unhash;
    p.get_port = inet_csk_get_port;
    p.clear_sk = tcp_v6_clear_sk;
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
    p.obj_size = sizeof(struct tcp6_sock);
    p.slab_flags = SLAB_RCU_FREE_PAGES;
    p.orphan_count = &tcp_orphan_count;
    p.rsk_prot = &tcp6_request_sock_ops;
    p.twsk_prot = &tcp6_timewait_sock_ops;
    p.h.hashinfo = &tcp_hashinfo;
    const char name[] = "TCPv6";
    for (unsigned i = 0; i < sizeof(name); i++)
        p.name[i] = name[i];
    return p;
}

const struct inet6_protocol tcpv6_protocol = {
    .early_demux = tcp_v6_early_demux,
    .handler = tcp_v6_rcv,
    .err_handler = tcp_v6_err,
    .flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

struct inet_protosw tcpv6_protosw = {
    .list = {},
    .type = SOCK_STREAM,
    .protocol = IPPROTO_TCP,
    .prot = &tcpv6_prot,
    .ops = &inet6_stream_ops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
};

} // namespace

struct proto tcpv6_prot = make_tcpv6_prot();

extern "C" {

int __init tcpv6_init(void)
{
    int ret = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (ret)
        return ret;
    ret = inet6_register_protosw(&tcpv6_protosw);
    if (ret)
        goto out_protocol;
    ret = register_pernet_subsys(&tcpv6_net_ops);
    if (ret)
        goto out_protosw;
    return 0;
out_protosw:
    inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
    return ret;
}

void tcpv6_exit(void)
{
    unregister_pernet_subsys(&tcpv6_net_ops);
    inet6_unregister_protosw(&tcpv6_protosw);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

} // extern "C"
