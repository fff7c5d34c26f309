// TCP over IPv6: segments sent without a socket of their own (resets,
// TIME-WAIT and request ACKs) from the namespace's control socket, and
// the signature option over the IPv6 pseudo-header: hashing, key lookups
// by IPv6 peer, the socket option's parser and the inbound check.
#include <tovix/tcp_ipv6.h>

#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/printk.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>

namespace {

constexpr unsigned int LL_RESERVE = 176; // the largest link-layer header

const struct in6_addr *v6_saddr(const struct sk_buff *skb) { return &ipv6_hdr(skb)->saddr; }
const struct in6_addr *v6_daddr(const struct sk_buff *skb) { return &ipv6_hdr(skb)->daddr; }

const union tcp_md5_addr *md5_addr(const struct in6_addr *a)
{
    return reinterpret_cast<const union tcp_md5_addr *>(a);
}

// An IPv4-mapped address names the IPv4 key of its last word.
struct md5_peer {
    const union tcp_md5_addr *addr;
    int family;
};
md5_peer md5_peer_of(const struct in6_addr *a)
{
    if (ipv6_addr_v4mapped(a))
        return {reinterpret_cast<const union tcp_md5_addr *>(&a->s6_addr32[3]), AF_INET};
    return {md5_addr(a), AF_INET6};
}

bool destination_is_local_unicast(const struct sk_buff *skb)
{
    const struct dst_entry *dst = skb_dst(skb);
    return dst && (reinterpret_cast<const struct rt6_info *>(dst)->rt6i_flags & RTF_LOCAL) &&
           !ipv6_addr_is_multicast(v6_daddr(skb));
}

// The signature of a reply header over the reply's own pseudo-header.
int md5_hash_hdr(char *md5_hash, struct tcp_md5sig_key *key, const struct in6_addr *daddr,
                 const struct in6_addr *saddr, const struct tcphdr *th)
{
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (hp == nullptr) {
        memset(md5_hash, 0, 16);
        return 1;
    }
    const bool failed = crypto_hash_init(&hp->md5_desc) ||
                        tcp_v6_md5_hash_pseudoheader(hp, daddr, saddr, th->doff << 2) ||
                        tcp_md5_hash_header(hp, th) || tcp_md5_hash_key(hp, key) ||
                        crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash);
    tcp_put_md5sig_pool();
    if (failed)
        memset(md5_hash, 0, 16);
    return failed ? 1 : 0;
}

void tcp_v6_send_response(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                          struct tcp_md5sig_key *key, int rst, u8 tclass, __be32 label)
{
    const struct tcphdr *th = tcp_hdr(skb);
    struct net *net = dev_net(skb_dst(skb)->dev);
    struct sock *ctl_sk = net->ipv6.tcp_sk;
    if (ctl_sk == nullptr)
        return;

    unsigned int tot_len = sizeof(struct tcphdr);
    if (tsecr)
        tot_len += TCPOLEN_TSTAMP_ALIGNED;
    if (key)
        tot_len += TCPOLEN_MD5SIG_ALIGNED;

    struct sk_buff *buff = alloc_skb(LL_RESERVE + sizeof(struct ipv6hdr) + tot_len, GFP_ATOMIC_CTX);
    if (buff == nullptr)
        return;
    skb_reserve(buff, LL_RESERVE + sizeof(struct ipv6hdr) + tot_len);

    struct tcphdr *t1 = (struct tcphdr *)skb_push(buff, tot_len);
    skb_reset_transport_header(buff);
    memset(t1, 0, sizeof(*t1));
    t1->dest = th->source;
    t1->source = th->dest;
    t1->doff = (u16)(tot_len / 4);
    t1->seq = htonl(seq);
    t1->ack_seq = htonl(ack);
    t1->ack = !rst || !th->ack;
    t1->rst = rst ? 1 : 0;
    t1->window = htons((u16)win);

    __be32 *topt = (__be32 *)(t1 + 1);
    if (tsecr) {
        *topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_TIMESTAMP << 8) | TCPOLEN_TIMESTAMP);
        *topt++ = htonl(tsval);
        *topt++ = htonl(tsecr);
    }
    if (key) {
        *topt++ = htonl((TCPOPT_NOP << 24) | (TCPOPT_NOP << 16) | (TCPOPT_MD5SIG << 8) | TCPOLEN_MD5SIG);
        md5_hash_hdr((char *)topt, key, v6_saddr(skb), v6_daddr(skb), t1);
    }

    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.daddr = *v6_saddr(skb);
    fl6.saddr = *v6_daddr(skb);
    fl6.flowlabel = label;

    // The whole sum now: the control socket's route may lead to a device
    // that offloads nothing.
    buff->ip_summed = CHECKSUM_NONE;
    t1->check = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, tot_len, IPPROTO_TCP, csum_partial(t1, (int)tot_len, 0));

    fl6.flowi6_proto = IPPROTO_TCP;
    if (!oif && (ipv6_addr_type(&fl6.daddr) & (IN6T_MULTICAST | IN6T_LINKLOCAL | IN6T_LOOPBACK)))
        fl6.flowi6_oif = inet6_iif(skb);
    else
        fl6.flowi6_oif = oif;
    fl6.flowi6_mark = net->ipv6.fwmark_reflect ? skb->mark : 0;
    fl6.fl6_dport = t1->dest;
    fl6.fl6_sport = t1->source;
    security_skb_classify_flow(skb, flowi6_to_flowi(&fl6));

    struct dst_entry *dst = ip6_dst_lookup_flow(ctl_sk, &fl6, nullptr);
    if (IS_ERR(dst)) {
        kfree_skb(buff);
        return;
    }
    skb_dst_set(buff, dst);
    ip6_xmit(ctl_sk, buff, &fl6, nullptr, tclass);
    TCP_INC_STATS_BH(net, TCP_MIB_OUTSEGS);
    if (rst)
        TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}

void tcp_v6_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     struct tcp_md5sig_key *key, u8 tclass, __be32 label)
{
    tcp_v6_send_response(skb, seq, ack, win, tsval, tsecr, oif, key, 0, tclass, label);
}

} // namespace

extern "C" {

void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    if (th->rst)
        return;
    if (!destination_is_local_unicast(skb))
        return;

    // A socket signs with its key for the peer.  Without one, a signed
    // segment is answered only when a listener on its port holds a key for
    // the sender and the segment's digest verifies with it.
    struct tcp_md5sig_key *key = nullptr;
    struct sock *listener = nullptr;
    bool answer = true;
    rcu_read_lock();
    const md5_peer peer = md5_peer_of(v6_saddr(skb));
    if (sk) {
        key = tcp_md5_do_lookup(sk, peer.addr, peer.family);
    } else if (const u8 *present = tcp_parse_md5sig_option(th)) {
        listener = inet6_lookup_listener(dev_net(skb_dst(skb)->dev), &tcp_hashinfo, v6_saddr(skb), th->source,
                                         v6_daddr(skb), ntohs(th->dest), inet6_iif(skb));
        if (listener)
            key = tcp_md5_do_lookup(listener, peer.addr, peer.family);
        u8 digest[16];
        answer = key && !tcp_v6_md5_hash_skb((char *)digest, key, nullptr, nullptr, skb) &&
                 memcmp(present, digest, sizeof(digest)) == 0;
    }

    if (answer) {
        u32 seq = 0, ack_seq = 0;
        if (th->ack)
            seq = ntohl(th->ack_seq);
        else
            ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);
        tcp_v6_send_response(skb, seq, ack_seq, 0, 0, 0, sk ? sk->sk_bound_dev_if : 0, key, 1, 0, 0);
    }
    rcu_read_unlock();
    if (listener)
        sock_put(listener);
}

void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
    struct inet_timewait_sock *tw = inet_twsk(sk);
    struct tcp_timewait_sock *tcptw = tcp_twsk(sk);
    tcp_v6_send_ack(skb, tcptw->tw_snd_nxt, tcptw->tw_rcv_nxt, tcptw->tw_rcv_wnd >> tw->tw_rcv_wscale,
                    tcp_time_stamp() + tcptw->tw_ts_offset, tcptw->tw_ts_recent, tw->tw_bound_dev_if,
                    tcptw->tw_md5_key, (u8)tw->tw_tos, htonl(tw->tw_flowlabel));
    inet_twsk_put(tw);
}

void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    const u32 seq = sk->sk_state == TCP_LISTEN ? tcp_rsk(req)->snt_isn + 1 : tcp_sk(sk)->snd_nxt;
    rcu_read_lock();
    const md5_peer peer = md5_peer_of(v6_saddr(skb));
    struct tcp_md5sig_key *key = tcp_md5_do_lookup(sk, peer.addr, peer.family);
    tcp_v6_send_ack(skb, seq, tcp_rsk(req)->rcv_nxt, req->rcv_wnd >> inet_rsk(req)->rcv_wscale, tcp_time_stamp(),
                    req->ts_recent,
                    sk->sk_bound_dev_if, key, 0, 0);
    rcu_read_unlock();
}

// ---- signatures

struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, struct sock *addr_sk)
{
    return tcp_md5_do_lookup(sk, md5_addr(sk_v6_daddr(addr_sk)),
                             AF_INET6);
}

struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req)
{
    return tcp_md5_do_lookup(
        sk, md5_addr(ir_v6_rmt_addr(req)), AF_INET6);
}

int tcp_v6_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
                                 const struct in6_addr *saddr, int nbytes)
{
    // source, destination, the length and the next header as 32-bit words
    u8 *bp = hp->md5_blk.ip6;
    static_assert(sizeof(hp->md5_blk.ip6) == 40, "IPv6 pseudo-header");
    memcpy(bp, saddr, 16);
    memcpy(bp + 16, daddr, 16);
    const __be32 len = htonl((u32)nbytes);
    const __be32 proto = htonl(IPPROTO_TCP);
    memcpy(bp + 32, &len, 4);
    memcpy(bp + 36, &proto, 4);
    return tcp_md5_hash_buf(hp, bp, 40);
}

int tcp_v6_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb)
{
    const struct tcphdr *th = tcp_hdr(skb);
    const struct in6_addr *saddr, *daddr;
    if (sk != nullptr) {
        saddr = &inet6_sk(sk)->saddr;
        daddr = sk_v6_daddr(sk);
    } else if (req != nullptr) {
        saddr = ir_v6_loc_addr(req);
        daddr = ir_v6_rmt_addr(req);
    } else {
        saddr = v6_saddr(skb);
        daddr = v6_daddr(skb);
    }
    struct tcp_md5sig_pool *hp = tcp_get_md5sig_pool();
    if (hp == nullptr) {
        memset(md5_hash, 0, 16);
        return 1;
    }
    const unsigned int th_off = (unsigned int)((const u8 *)th - skb->data);
    const bool failed = crypto_hash_init(&hp->md5_desc) ||
                        tcp_v6_md5_hash_pseudoheader(hp, daddr, saddr, (int)(skb->len - th_off)) ||
                        tcp_md5_hash_header(hp, th) || tcp_md5_hash_skb_data(hp, skb, th_off + (th->doff << 2)) ||
                        tcp_md5_hash_key(hp, key) || crypto_hash_final(&hp->md5_desc, (u8 *)md5_hash);
    tcp_put_md5sig_pool();
    if (failed)
        memset(md5_hash, 0, 16);
    return failed ? 1 : 0;
}

int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen)
{
    struct tcp_md5sig cmd;
    const int err = tcp_md5_copy_cmd(&cmd, optval, optlen, AF_INET6);
    if (err)
        return err;
    const md5_peer peer = md5_peer_of(&((const struct sockaddr_in6 *)&cmd.tcpm_addr)->sin6_addr);
    return tcp_md5_apply_cmd(sk, &cmd, peer.addr, peer.family);
}

bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    const struct tcphdr *th = tcp_hdr(skb);
    struct tcp_md5sig_key *expected = tcp_md5_do_lookup(sk, md5_addr(&ip6h->saddr), AF_INET6);
    const int verdict = tcp_inbound_md5_verdict(sk, skb, expected, tcp_v6_md5_hash_skb);
    if (verdict == TCP_MD5_FAILED || verdict == TCP_MD5_MISMATCH) {
        if (net_ratelimit())
            pr_info("MD5 Hash %s for [%pI6c]:%u->[%pI6c]:%u\n", verdict == TCP_MD5_FAILED ? "failed" : "mismatch",
                    &ip6h->saddr, ntohs(th->source), &ip6h->daddr, ntohs(th->dest));
    }
    return verdict != TCP_MD5_ACCEPT;
}

const struct tcp_sock_af_ops tcp_sock_ipv6_specific = {
    .md5_lookup = tcp_v6_md5_lookup,
    .calc_md5_hash = tcp_v6_md5_hash_skb,
    .md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific = {
    .md5_lookup = tcp_v4_md5_lookup,
    .calc_md5_hash = tcp_v4_md5_hash_skb,
    .md5_parse = tcp_v6_parse_md5_keys,
};

const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops = {
    .md5_lookup = tcp_v6_reqsk_md5_lookup,
    .calc_md5_hash = tcp_v6_md5_hash_skb,
};

} // extern "C"
