// The IPv6 pieces of the connection-socket machinery: the bind-conflict
// rule, the peer's address, routing of connection sockets and of
// connection requests, transmission with the socket's sticky options,
// the path-MTU update, and the listener's table of pending requests.
//
// Routing and transmission run under the socket lock or in packet
// context with the socket's route read under RCU; the SYN table is
// written under the write side of `syn_wait_lock` and searched with the
// listener locked.
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/flow.h>
#include <tovix/inet6_connection_sock.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_ecn.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_sock.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_sock.h>
#include <tovix/jhash.h>
#include <tovix/request_sock.h>
#include <tovix/security.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>

namespace {

u32 inet6_synq_hash(const struct in6_addr *raddr, __be16 rport, u32 rnd, u32 synq_hsize)
{
    const u32 c = jhash_3words(raddr->s6_addr32[0], raddr->s6_addr32[1], raddr->s6_addr32[2], rnd);
    return jhash_2words(raddr->s6_addr32[3], (u32)rport, c) & (synq_hsize - 1);
}

bool same_addr6(const struct sock *sk, const struct sock *sk2) { return ipv6_rcv_saddr_equal(sk, sk2) != 0; }

} // namespace

extern "C" {

// The socket's cached route, or a new one stored in it; an error pointer
// when none is found.
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6)
{
    struct inet_sock *inet = inet_sk(sk);
    struct ipv6_pinfo *np = inet6_sk(sk);

    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_proto = (u8)sk->sk_protocol;
    fl6->daddr = *sk_v6_daddr(sk);
    fl6->saddr = np->saddr;
    fl6->flowlabel = np->flow_label;
    // ECT(0) in the class also marks the flow information.
    if (np->tclass & INET_ECN_ECT_0)
        fl6->flowlabel |= htonl((u32)INET_ECN_ECT_0 << 20);
    fl6->flowi6_oif = sk->sk_bound_dev_if;
    fl6->flowi6_mark = sk->sk_mark;
    fl6->fl6_sport = inet->inet_sport;
    fl6->fl6_dport = inet->inet_dport;
    security_sk_classify_flow(sk, flowi6_to_flowi(fl6));

    struct in6_addr final;
    rcu_read_lock();
    const struct in6_addr *final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
    rcu_read_unlock();

    struct dst_entry *dst = __sk_dst_check(sk, np->dst_cookie);
    if (!dst) {
        dst = ip6_dst_lookup_flow(sk, fl6, final_p);
        if (!IS_ERR(dst)) {
            struct rt6_info *rt = dst_rt6_info(dst);
            sk_setup_caps(sk, dst);
            np->daddr_cache = nullptr;
            np->saddr_cache = nullptr;
            np->dst_cookie = rt->rt6i_node ? rt->rt6i_node->fn_sernum : 0;
        }
    }
    return dst;
}

int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    return inet_csk_bind_conflict_with(sk, tb, relax, same_addr6);
}

void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
    auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(uaddr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr = *sk_v6_daddr(sk);
    sin6->sin6_port = inet_sk(sk)->inet_dport;
    sin6->sin6_flowinfo = 0;
    sin6->sin6_scope_id = __ipv6_addr_needs_scope_id(__ipv6_addr_type(&sin6->sin6_addr))
                              ? (u32)sk->sk_bound_dev_if
                              : 0;
}

struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6, const struct request_sock *req)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct ipv6_pinfo *np = inet6_sk(sk);

    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_proto = IPPROTO_TCP;
    fl6->daddr = *ir_v6_rmt_addr(req);
    struct in6_addr final;
    rcu_read_lock();
    const struct in6_addr *final_p = fl6_update_dst(fl6, rcu_dereference(np->opt), &final);
    rcu_read_unlock();
    fl6->saddr = *ir_v6_loc_addr(req);
    fl6->flowi6_oif = ireq->ir_iif;
    fl6->flowi6_mark = ireq->ir_mark;
    fl6->fl6_dport = ireq->ir_rmt_port;
    fl6->fl6_sport = htons(ireq->ir_num);
    security_req_classify_flow(req, flowi6_to_flowi(fl6));

    struct dst_entry *dst = ip6_dst_lookup_flow(sk, fl6, final_p);
    return IS_ERR(dst) ? nullptr : dst;
}

int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl_unused)
{
    (void)fl_unused;
    struct ipv6_pinfo *np = inet6_sk(sk);
    struct flowi6 fl6;

    struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst)) {
        sk->sk_err_soft = (int)-PTR_ERR(dst);
        sk->sk_route_caps = 0;
        kfree_skb(skb);
        return (int)PTR_ERR(dst);
    }

    rcu_read_lock();
    skb_dst_set_noref(skb, dst);
    // The header names the final destination, after a routing header.
    fl6.daddr = *sk_v6_daddr(sk);
    const int res = ip6_xmit(sk, skb, &fl6, rcu_dereference(np->opt), np->tclass);
    rcu_read_unlock();
    return res;
}

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
    struct flowi6 fl6;
    struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
    if (IS_ERR(dst))
        return nullptr;
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);
    // The update may have made a new entry.
    dst = inet6_csk_route_socket(sk, &fl6);
    return IS_ERR(dst) ? nullptr : dst;
}

void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, const unsigned long timeout)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    const u32 h = inet6_synq_hash(ir_v6_rmt_addr(req), inet_rsk(req)->ir_rmt_port, lopt->hash_rnd,
                                  lopt->nr_table_entries);
    reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
    inet_csk_reqsk_queue_added(sk, timeout);
}

struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const __be16 rport,
                                          const struct in6_addr *raddr, const struct in6_addr *laddr,
                                          const int iif)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    struct request_sock *req, **prev;

    for (prev = &lopt->syn_table[inet6_synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
         (req = *prev) != nullptr; prev = &req->dl_next) {
        const struct inet_request_sock *ireq = inet_rsk(req);
        if (ireq->ir_rmt_port == rport && req->rsk_ops->family == AF_INET6 &&
            ipv6_addr_equal(ir_v6_rmt_addr(req), raddr) && ipv6_addr_equal(ir_v6_loc_addr(req), laddr) &&
            (!ireq->ir_iif || ireq->ir_iif == iif)) {
            WARN_ON(req->sk);
            *prevp = prev;
            return req;
        }
    }
    return nullptr;
}

} // extern "C"
