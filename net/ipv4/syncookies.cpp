// SYN cookies: a listener whose SYN table is full answers without keeping
// state, hiding the connection's MSS and a minute counter under a keyed
// hash in the SYN-ACK's sequence number and the negotiated options in its
// timestamp; the returning ACK alone then builds the connection.
#include <tovix/errno.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/jiffies.h>
#include <tovix/net_utils.h>
#include <tovix/route.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

#include "syncookie_math.h"

extern "C" {
int sysctl_tcp_syncookies = 1;
const u16 msstab[4] = {536, 1300, 1440, 1460};
extern struct request_sock_ops tcp_request_sock_ops;
}

namespace {

static_assert(syncookie::MSSTAB[0] == 536 && syncookie::MSSTAB[3] == 1460, "one table");

u32 syncookie_secret[2][syncookie::SECRET_WORDS];

void init_secret() { net_get_random_once(syncookie_secret, sizeof(syncookie_secret)); }

// Minutes since boot.
u32 minute_counter() { return (u32)(get_jiffies_64() / TCP_SYNCOOKIE_PERIOD); }


} // namespace

extern "C" {

u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp)
{
    init_secret();
    const unsigned int idx = syncookie::mss_index(*mssp);
    *mssp = msstab[idx];
    return syncookie::encode(syncookie_secret, iph->saddr, iph->daddr, th->source, th->dest, be32_to_cpu(th->seq),
                             minute_counter(), idx);
}

u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp)
{
    tcp_sk(sk)->rx_opt.ts_recent_stamp = (long)jiffies;
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESSENT);
    return __cookie_v4_init_sequence(ip_hdr(skb), tcp_hdr(skb), mssp);
}

int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie)
{
    init_secret();
    const u32 seq = be32_to_cpu(th->seq) - 1;
    const u32 idx = syncookie::check(syncookie_secret, cookie, iph->saddr, iph->daddr, th->source, th->dest, seq,
                                     minute_counter());
    return idx < 4 ? msstab[idx] : 0;
}

u32 cookie_init_timestamp(struct request_sock *req)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    u32 options = ireq->wscale_ok ? ireq->snd_wscale : syncookie::WSCALE_NONE;
    if (ireq->sack_ok)
        options |= syncookie::TS_SACK;
    if (ireq->ecn_ok)
        options |= syncookie::TS_ECN;
    return syncookie::pack_timestamp(tcp_time_stamp(), options);
}

bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok)
{
    // Without an echoed timestamp nothing of the SYN's options survived.
    if (!tcp_opt->saw_tstamp) {
        tcp_clear_options(tcp_opt);
        return true;
    }
    if (!sysctl_tcp_timestamps)
        return false;
    const u32 options = tcp_opt->rcv_tsecr & syncookie::TSMASK;
    tcp_opt->sack_ok = (options & syncookie::TS_SACK) ? TCP_SACK_SEEN : 0;
    *ecn_ok = (options & syncookie::TS_ECN) != 0;
    if (*ecn_ok && !net->ipv4.sysctl_tcp_ecn)
        return false;
    if (tcp_opt->sack_ok && !sysctl_tcp_sack)
        return false;
    if ((options & syncookie::WSCALE_NONE) == syncookie::WSCALE_NONE) {
        tcp_opt->wscale_ok = 0; // the peer offered none
        return true;
    }
    tcp_opt->wscale_ok = 1;
    tcp_opt->snd_wscale = options & syncookie::WSCALE_NONE;
    return sysctl_tcp_window_scaling != 0;
}

// The listener's last overflow, kept where a listener has no use for the
// peer's timestamp stamp.
bool cookie_overflowed_recently(const struct sock *sk)
{
    const unsigned long last = (unsigned long)tcp_sk(sk)->rx_opt.ts_recent_stamp;
    return !time_after(jiffies, last + TCP_SYNCOOKIE_VALID);
}

bool cookie_ack_options(struct sock *sk, struct sk_buff *skb, int mss, struct tcp_options_received *opt,
                        bool *ecn_ok)
{
    if (mss == 0) {
        NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESFAILED);
        return false;
    }
    NET_INC_STATS_BH(sock_net(sk), TOVIX_MIB_SYNCOOKIESRECV);
    memset(opt, 0, sizeof(*opt));
    tcp_parse_options(skb, opt, 0, nullptr);
    *ecn_ok = false;
    return cookie_check_timestamp(opt, sock_net(sk), ecn_ok);
}

void cookie_request_init(struct request_sock *req, struct sock *sk, const struct sk_buff *skb,
                         const struct tcp_options_received *opt, u32 cookie, int mss, bool ecn_ok)
{
    const struct tcphdr *th = tcp_hdr(skb);
    struct inet_request_sock *ireq = inet_rsk(req);
    struct tcp_request_sock *treq = tcp_rsk(req);
    req->num_retrans = 0;
    req->num_timeout = 0;
    req->cookie_ts = 0;
    req->expires = 0;
    req->sk = nullptr;
    req->mss = (u16)mss;
    req->ts_recent = opt->saw_tstamp ? opt->rcv_tsval : 0;
    treq->rcv_isn = be32_to_cpu(th->seq) - 1;
    treq->snt_isn = cookie;
    treq->snt_synack = opt->saw_tstamp ? opt->rcv_tsecr : 0;
    treq->listener = nullptr;
    treq->rcv_nxt = 0;
    ireq->ir_num = be16_to_cpu(th->dest);
    ireq->ir_rmt_port = th->source;
    ireq->ir_net = sock_net(sk);
    ireq->ir_iif = sk->sk_bound_dev_if;
    ireq->ir_mark = sock_net(sk)->ipv4.sysctl_tcp_fwmark_accept && !sk->sk_mark ? skb->mark : sk->sk_mark;
    ireq->ecn_ok = ecn_ok;
    ireq->snd_wscale = opt->snd_wscale;
    ireq->sack_ok = opt->sack_ok != 0;
    ireq->wscale_ok = opt->wscale_ok;
    ireq->tstamp_ok = opt->saw_tstamp;
    ireq->acked = 0;
    ireq->opt = nullptr;
    ireq->pktopts = nullptr;
}

struct sock *cookie_make_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    req->window_clamp = tcp_sk(sk)->window_clamp ? tcp_sk(sk)->window_clamp : dst_metric(dst, RTAX_WINDOW);
    // The listener's full receive space, at the default advertising scale.
    const int full_space = sk->sk_rcvbuf - sk->sk_rcvbuf / 2;
    u8 rcv_wscale = 0;
    tcp_select_initial_window(full_space, req->mss, &req->rcv_wnd, &req->window_clamp, ireq->wscale_ok,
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

struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt)
{
    (void)opt; // the SYN's IP options are gone; the peer repeats them
    const struct tcphdr *th = tcp_hdr(skb);
    if (!sysctl_tcp_syncookies || !th->ack || th->rst)
        return sk;
    const u32 cookie = be32_to_cpu(th->ack_seq) - 1;
    const int mss = cookie_overflowed_recently(sk) ? __cookie_v4_check(ip_hdr(skb), th, cookie) : 0;
    struct tcp_options_received tcp_opt;
    bool ecn_ok = false;
    if (!cookie_ack_options(sk, skb, mss, &tcp_opt, &ecn_ok))
        return sk;

    struct request_sock *req = reqsk_alloc(&tcp_request_sock_ops);
    if (req == nullptr)
        return nullptr;
    cookie_request_init(req, sk, skb, &tcp_opt, cookie, mss, ecn_ok);
    struct inet_request_sock *ireq = inet_rsk(req);
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv4_ops;
    ireq->ir_loc_addr = ip_hdr(skb)->daddr;
    ireq->ir_rmt_addr = ip_hdr(skb)->saddr;
    ireq->no_srccheck = inet_sk(sk)->transparent;

    if (security_inet_conn_request(sk, skb, req)) {
        reqsk_free(req);
        return nullptr;
    }

    struct flowi4 fl4;
    struct dst_entry *dst = inet_csk_route_req(sk, &fl4, req);
    if (dst == nullptr) {
        reqsk_free(req);
        return nullptr;
    }

    struct sock *child = cookie_make_child(sk, skb, req, dst);
    if (child == nullptr)
        return nullptr;
    inet_sk(child)->cork.fl4 = fl4;
    return child;
}

} // extern "C"
