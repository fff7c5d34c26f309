// SYN cookies of IPv6 listeners: the SYN-ACK's sequence number hides the
// MSS and a minute counter under a keyed hash of both addresses and the
// ports, its timestamp the negotiated options (as over IPv4); the
// returning ACK alone then rebuilds the request and makes the child.
#include <tovix/errno.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/ipv6.h>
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
    const int mss = cookie_overflowed_recently(sk) ? __cookie_v6_check(iph, th, cookie) : 0;
    struct tcp_options_received tcp_opt;
    bool ecn_ok = false;
    if (!cookie_ack_options(sk, skb, mss, &tcp_opt, &ecn_ok))
        return sk;

    struct request_sock *req = reqsk_alloc(&tcp6_request_sock_ops);
    if (req == nullptr)
        return nullptr;
    cookie_request_init(req, sk, skb, &tcp_opt, cookie, mss, ecn_ok);
    struct inet_request_sock *ireq = inet_rsk(req);
    tcp_rsk(req)->af_specific = &tcp_request_sock_ipv6_ops;
    *ir_v6_rmt_addr(req) = iph->saddr;
    *ir_v6_loc_addr(req) = iph->daddr;
    ireq->ir_loc_addr = LOOPBACK4_IPV6;
    ireq->ir_rmt_addr = LOOPBACK4_IPV6;
    ireq->no_srccheck = 0;
    if (ipv6_opt_accepted(sk, skb) || np->rxopt.bits.rxinfo || np->rxopt.bits.rxoinfo || np->rxopt.bits.rxhlim ||
        np->rxopt.bits.rxohlim) {
        skb_get(skb);
        ireq->pktopts = skb;
    }
    if (!sk->sk_bound_dev_if && (ipv6_addr_type(&iph->saddr) & IN6T_LINKLOCAL))
        ireq->ir_iif = inet6_iif(skb);

    if (security_inet_conn_request(sk, skb, req)) {
        reqsk_free(req);
        return nullptr;
    }

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    struct dst_entry *dst = inet6_csk_route_req(sk, &fl6, req);
    if (dst == nullptr) {
        reqsk_free(req);
        return nullptr;
    }
    return cookie_make_child(sk, skb, req, dst);
}

} // extern "C"
