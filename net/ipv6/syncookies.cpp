// SYN cookies of IPv6 listeners: the SYN-ACK's sequence number hides the
// MSS and a minute counter under a keyed hash of both addresses and the
// ports, its timestamp the negotiated options (as over IPv4); the
// returning ACK alone then rebuilds the request and makes the child.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/jiffies.h>
#include <tovix/net_utils.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/tcp_ipv6.h>

#include "../ipv4/syncookie_math.h"

extern "C" {
const u16 msstab6[4] = {1220, 1420, 1440, 8940};
extern int sysctl_tcp_syncookies;
}

namespace {

static_assert(syncookie::MSSTAB6[0] == 1220 && syncookie::MSSTAB6[3] == 8940, "one table");

u32 syncookie6_secret[2][syncookie::SECRET_WORDS];

void init_secret() { net_get_random_once(syncookie6_secret, sizeof(syncookie6_secret)); }

u32 minute_counter() { return (u32)(get_jiffies_64() / TCP_SYNCOOKIE_PERIOD); }

// The listener's last cookie, kept where a listener has no use for the
// peer's timestamp stamp.
bool cookie_sent_recently(const struct sock *sk)
{
    const unsigned long last = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;
    return !time_after(jiffies, last + TCP_SYNCOOKIE_VALID);
}

const __be32 *words(const struct in6_addr *a) { return reinterpret_cast<const __be32 *>(a->s6_addr); }

} // namespace

extern "C" {

u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp)
{
    init_secret();
    const unsigned int idx = syncookie::mss_index6(*mssp);
    *mssp = msstab6[idx];
    return syncookie::encode6(syncookie6_secret, words(&iph->saddr), words(&iph->daddr), th->source, th->dest,
                              be32_to_cpu(th->seq), minute_counter(), idx);
}

u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
    tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESSENT);
    return __cookie_v6_init_sequence(ipv6_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie)
{
    init_secret();
    const u32 seq = be32_to_cpu(th->seq) - 1;
    const u32 idx = syncookie::check6(syncookie6_secret, cookie, words(&iph->saddr), words(&iph->daddr),
                                      th->source, th->dest, seq, minute_counter());
    return idx < 4 ? msstab6[idx] : 0;
}

struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct ipv6_pinfo *np = inet6_sk(sk);
    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        return sk;
    const u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    const int mss = cookie_sent_recently(sk) ? __cookie_v6_check(iph, th, cookie) : 0;
    if (mss == 0) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESFAILED);
        return sk;
    }
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESRECV);

    struct tcp_options_received tcp_opt;
    memset(&tcp_opt, 0, sizeof(tcp_opt));
    tcp_parse_options(skb, &tcp_opt, 0, nullptr);
    bool ecn_ok = false;
    if (!cookie_check_timestamp(&tcp_opt, sock_net(sk), &ecn_ok))
        return sk;

    struct request_sock *req = reqsk_alloc(&tcp6_request_sock_ops);
    if (req == nullptr)
        return nullptr;
    memset((char *)req + sizeof(struct sock_common), 0, sizeof(struct tcp6_request_sock) - sizeof(struct sock_common));
    req->rsk_ops = &tcp6_request_sock_ops;
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_request_sock *treq = tcp_rsk(req);
    treq->af_specific = &tcp_request_sock_ipv6_ops;
    treq->listener = nullptr;

    if (security_inet_conn_request(sk, skb, req)) {
        reqsk_free(req);
        return nullptr;
    }

    req->mss = (u16)mss;
    ireq->ir_rmt_port = th->source;
    ireq->ir_num = be16_to_cpu(th->dest);
    *ir_v6_rmt_addr(req) = iph->saddr;
    *ir_v6_loc_addr(req) = iph->daddr;
    ireq->ir_loc_addr = LOOPBACK4_IPV6;
    ireq->ir_rmt_addr = LOOPBACK4_IPV6;
    ireq->ir_net = sock_net(sk);
    if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim ||
        np->rxopt.bits.rxohlim) {
        skb_get(skb);
        ireq->pktopts = skb;
    }
    ireq->ir_iif = sk->sk_bound_dev_if;
    if (!sk->sk_bound_dev_if && (ipv6_addr_type(&iph->saddr) & IN6T_LINKLOCAL))
        ireq->ir_iif = inet6_iif(skb);
    ireq->ir_mark = sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept && !sk->sk_mark ? skb->mark : sk->sk_mark;
    req->expires = 0UL;
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->cookie_ts = 0;
    req->sk = nullptr;
    ireq->ecn_ok = ecn_ok;
    ireq->snd_wscale = tcp_opt.snd_wscale;
    ireq->sack_ok = tcp_opt.sack_ok != 0;
    ireq->wscale_ok = tcp_opt.wscale_ok;
    ireq->tstamp_ok = tcp_opt.saw_tstamp;
    ireq->acked = 0;
    req->ts_recent = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsval : 0;
    treq->snt_synack = tcp_opt.saw_tstamp ? tcp_opt.rcv_tsecr : 0;
    treq->rcv_isn = be32_to_cpu(th->seq) - 1;
    treq->snt_isn = cookie;
    treq->rcv_nxt = 0;

    struct dst_entry *dst;
    {
        struct flowi6 fl6;
        memset(&fl6, 0, sizeof(fl6));
        fl6.flowi6_proto = IPPROTO_TCP;
        fl6.daddr = iph->saddr;
        struct in6_addr final;
        const struct in6_addr *final_p = fl6_update_dst(&fl6, np->opt, &final);
        fl6.saddr = iph->daddr;
        fl6.flowi6_oif = sk->sk_bound_dev_if;
        fl6.flowi6_mark = ireq->ir_mark;
        fl6.fl6_dport = ireq->ir_rmt_port;
        fl6.fl6_sport = inet_sk(sk)->inet_sport;
        security_req_classify_flow(req, flowi6_to_flowi(&fl6));
        dst = ip6_dst_lookup_flow(sk, &fl6, final_p);
        if (IS_ERR(dst)) {
            reqsk_free(req);
            return nullptr;
        }
    }

    req->window_clamp = tcp_sk(sk)->window_clamp ? tcp_sk(sk)->window_clamp : dst_metric(dst, RTAX_WINDOW);
    u8 rcv_wscale = 0;
    tcp_select_initial_window(tcp_full_space(sk), req->mss, &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok,
                              &rcv_wscale, dst_metric(dst, RTAX_INITRWND));
    ireq->rcv_wscale = rcv_wscale;

    struct sock *child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, dst);
    if (child == nullptr) {
        reqsk_free(req);
        return nullptr;
    }
    inet_csk_reqsk_queue_add(sk, req, child);
    return child;
}

} // extern "C"
