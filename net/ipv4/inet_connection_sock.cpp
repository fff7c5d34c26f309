// The connection-socket base: port binding with its sharing rules,
// listen, accept, the SYN table with SYN-ACK retransmission and pruning,
// children and their forced destruction, the timers' helpers and routes
// for requests.  Everything protocol-specific is reached through the
// protocol's operation tables.
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/ipv6_sock.h>
#include <tovix/inet_common.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/jhash.h>
#include <tovix/not_built.h>
#include <tovix/random.h>
#include <tovix/route.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/security.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/tcp_states.h>
#include <tovix/wait.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/rtnetlink.h>

#include "inet_conn_internal.h"

using namespace inet_conn;

extern "C" {

int sysctl_tcp_synack_retries = 5;

}

namespace {

// Address reuse forced by the owner (SO_REUSEADDR with the value 2).
constexpr unsigned char SK_FORCE_REUSE = 2;

bool owner_ipv6only(const struct sock_common *skc)
{
    if (skc->skc_state == TCP_TIME_WAIT)
        return reinterpret_cast<const struct inet_timewait_sock *>(skc)->tw_ipv6only;
    return ipv6_only_sock(reinterpret_cast<const struct sock *>(skc));
}

bool addrs_overlap(__be32 a, __be32 b) { return !a || !b || a == b; }

// May sk share the bucket without the conflict walk?
bool fast_share(const struct sock *sk, const struct inet_bind_bucket *tb, kuid_t uid)
{
    return (tb->fastreuse > 0 && sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
           (tb->fastreuseport > 0 && sk->sk_reuseport && uid_eq(tb->fastuid, uid));
}

int bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    return inet_csk(sk)->icsk_af_ops->bind_conflict(sk, tb, relax);
}

u32 synq_hash(__be32 raddr, __be16 rport, u32 rnd, u32 synq_hsize)
{
    return jhash_3words((u32)raddr, (u32)rport, 0, rnd) & (synq_hsize - 1);
}

int wait_for_connect(struct sock *sk, long timeo)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    wait_queue_t wait;
    int err;

    wait.flags = 0;
    wait.private_ = current;
    wait.func = autoremove_wake_function;
    INIT_LIST_HEAD(&wait.task_list);
    // Exclusive: one new child wakes one acceptor.
    prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    for (;;) {
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->icsk_accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (!reqsk_queue_empty(&icsk->icsk_accept_queue))
            break;
        err = -EINVAL;
        if (sk->sk_state != TCP_LISTEN)
            break;
        err = sock_intr_errno(timeo);
        if (signal_pending(current))
            break;
        err = -EAGAIN;
        if (!timeo)
            break;
        prepare_to_wait_exclusive(sk_sleep(sk), &wait, TASK_INTERRUPTIBLE);
    }
    finish_wait(sk_sleep(sk), &wait);
    return err;
}

} // namespace

extern "C" {

int inet_csk_bind_conflict_with(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax,
                                bool (*same_addr)(const struct sock *sk, const struct sock *sk2))
{
    const int reuse = sk->sk_reuse;
    const int reuseport = sk->sk_reuseport;
    const kuid_t uid = sock_i_uid(const_cast<struct sock *>(sk));
    struct hlist_node *node;

    for (node = tb->owners.first; node; node = node->next) {
        const struct sock_common *sk2 = reinterpret_cast<const struct sock_common *>(
            reinterpret_cast<const char *>(node) - __builtin_offsetof(struct sock_common, skc_bind_node));
        if (sk2 == &sk->__sk_common)
            continue;
        if (sk->sk_bound_dev_if && sk2->skc_bound_dev_if && sk->sk_bound_dev_if != sk2->skc_bound_dev_if)
            continue;
        const struct sock *other = sk_from_common(const_cast<struct sock_common *>(sk2));
        const bool sk2_listen = sk2->skc_state == TCP_LISTEN;
        const bool sk2_tw = sk2->skc_state == TCP_TIME_WAIT;
        if ((!reuse || !sk2->skc_reuse || sk2_listen) &&
            (!reuseport || !sk2->skc_reuseport ||
             (!sk2_tw && !uid_eq(uid, sock_i_uid(const_cast<struct sock *>(other)))))) {
            if (same_addr(sk, other))
                return 1;
        } else if (!relax && reuse && sk2->skc_reuse && !sk2_listen) {
            if (same_addr(sk, other))
                return 1;
        }
    }
    return 0;
}

int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax)
{
    return inet_csk_bind_conflict_with(sk, tb, relax, [](const struct sock *a, const struct sock *b) {
        return !owner_ipv6only(&b->__sk_common) && addrs_overlap(b->__sk_common.skc_rcv_saddr, a->sk_rcv_saddr);
    });
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
    struct inet_hashinfo *hashinfo = hashinfo_of(sk);
    struct inet_bind_hashbucket *head = nullptr;
    struct inet_bind_bucket *tb = nullptr;
    int ret, attempts = 5;
    struct net *net = sock_net(sk);
    int smallest_size = -1, smallest_rover = 0;
    kuid_t uid = sock_i_uid(sk);
    int remaining, rover, low, high;

    local_bh_disable();
    if (!snum) {
    again:
        inet_get_local_port_range(net, &low, &high);
        remaining = (high - low) + 1;
        smallest_rover = rover = (int)(prandom_u32() % (u32)remaining) + low;
        smallest_size = -1;
        do {
            if (inet_is_reserved_local_port(net, rover))
                goto next_nolock;
            head = &hashinfo->bhash[inet_bhashfn(net, (u16)rover, hashinfo->bhash_size)];
            spin_lock(&head->lock);
            inet_bind_bucket_for_each(tb, &head->chain)
            {
                if (!net_eq(ib_net(tb), net) || tb->port != rover)
                    continue;
                if (fast_share(sk, tb, uid) && (tb->num_owners < smallest_size || smallest_size == -1)) {
                    smallest_size = tb->num_owners;
                    smallest_rover = rover;
                    // Nearly every port is taken: share the least used.
                    if (atomic_read(&hashinfo->bsockets) > (high - low) + 1 && !bind_conflict(sk, tb, false)) {
                        snum = (unsigned short)smallest_rover;
                        goto tb_found;
                    }
                }
                if (!bind_conflict(sk, tb, false)) {
                    snum = (unsigned short)rover;
                    goto tb_found;
                }
                goto next;
            }
            break; // no bucket: a free port, its chain locked
        next:
            spin_unlock(&head->lock);
        next_nolock:
            if (++rover > high)
                rover = low;
        } while (--remaining > 0);

        ret = 1;
        if (remaining <= 0) {
            if (smallest_size != -1) {
                snum = (unsigned short)smallest_rover;
                goto have_snum;
            }
            goto fail;
        }
        snum = (unsigned short)rover;
        tb = nullptr;
        goto tb_not_found;
    }
have_snum:
    head = &hashinfo->bhash[inet_bhashfn(net, snum, hashinfo->bhash_size)];
    spin_lock(&head->lock);
    inet_bind_bucket_for_each(tb, &head->chain)
    {
        if (net_eq(ib_net(tb), net) && tb->port == snum)
            goto tb_found;
    }
    tb = nullptr;
    goto tb_not_found;
tb_found:
    if (!hlist_empty(&tb->owners)) {
        if (sk->sk_reuse == SK_FORCE_REUSE)
            goto success;
        if (fast_share(sk, tb, uid) && smallest_size == -1)
            goto success;
        ret = 1;
        if (bind_conflict(sk, tb, true)) {
            if (((sk->sk_reuse && sk->sk_state != TCP_LISTEN) ||
                 (tb->fastreuseport > 0 && sk->sk_reuseport && uid_eq(tb->fastuid, uid))) &&
                smallest_size != -1 && --attempts >= 0) {
                spin_unlock(&head->lock);
                goto again;
            }
            goto fail_unlock;
        }
    }
tb_not_found:
    ret = 1;
    if (!tb && (tb = inet_bind_bucket_create(hashinfo->bind_bucket_cachep, net, head, snum)) == nullptr)
        goto fail_unlock;
    if (hlist_empty(&tb->owners)) {
        tb->fastreuse = (sk->sk_reuse && sk->sk_state != TCP_LISTEN) ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->fastreuseport = 1;
            tb->fastuid = uid;
        } else {
            tb->fastreuseport = 0;
        }
    } else {
        if (tb->fastreuse && (!sk->sk_reuse || sk->sk_state == TCP_LISTEN))
            tb->fastreuse = 0;
        if (tb->fastreuseport && (!sk->sk_reuseport || !uid_eq(tb->fastuid, uid)))
            tb->fastreuseport = 0;
    }
success:
    if (!inet_csk(sk)->icsk_bind_hash)
        inet_bind_hash(sk, tb, snum);
    WARN_ON(inet_csk(sk)->icsk_bind_hash != tb);
    ret = 0;
fail_unlock:
    spin_unlock(&head->lock);
fail:
    local_bh_enable();
    return ret;
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct request_sock *req = nullptr;
    struct sock *newsk = nullptr;
    int error;

    lock_sock(sk);
    error = -EINVAL;
    if (sk->sk_state != TCP_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = sock_rcvtimeo(sk, flags & O_NONBLOCK);
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    req = reqsk_queue_remove(queue, sk);
    newsk = req->sk;
    if (queue->fastopenq != nullptr) {
        // A Fast Open child may still be in its handshake: the request
        // then stays with the child, which frees it when the handshake
        // ends.
        spin_lock_bh(&queue->fastopenq->lock);
        if (tcp_rsk(req)->listener) {
            req->sk = nullptr;
            req = nullptr;
        }
        spin_unlock_bh(&queue->fastopenq->lock);
    }
    release_sock(sk);
    if (req)
        __reqsk_free(req);
    return newsk;

out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}

struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const __be16 rport,
                                         const __be32 raddr, const __be32 laddr)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    struct request_sock *req, **prev;

    for (prev = &lopt->syn_table[synq_hash(raddr, rport, lopt->hash_rnd, lopt->nr_table_entries)];
         (req = *prev) != nullptr; prev = &req->dl_next) {
        const struct inet_request_sock *ireq = inet_rsk(req);
        if (ireq->ir_rmt_port == rport && ireq->ir_rmt_addr == raddr && ireq->ir_loc_addr == laddr &&
            req->rsk_ops->family == AF_INET) {
            WARN_ON(req->sk);
            *prevp = prev;
            break;
        }
    }
    return req;
}

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct listen_sock *lopt = icsk->icsk_accept_queue.listen_opt;
    const u32 h = synq_hash(inet_rsk(req)->ir_rmt_addr, inet_rsk(req)->ir_rmt_port, lopt->hash_rnd,
                            lopt->nr_table_entries);
    reqsk_queue_hash_req(&icsk->icsk_accept_queue, h, req, timeout);
    inet_csk_reqsk_queue_added(sk, timeout);
}

int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req)
{
    int err = req->rsk_ops->rtx_syn_ack(parent, req);
    if (!err)
        req->num_retrans++;
    return err;
}

void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
                                const unsigned long max_rto)
{
    struct inet_connection_sock *icsk = inet_csk(parent);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct listen_sock *lopt = queue->listen_opt;
    int max_retries = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : sysctl_tcp_synack_retries;
    int thresh = max_retries;
    unsigned long now = jiffies;
    struct request_sock **reqp, *req;
    int i, budget;

    if (lopt == nullptr || lopt->qlen == 0)
        return;

    // With the table half full of requests that keep timing out, old
    // ones are given up sooner so that young ones find room.
    if (lopt->qlen >> (lopt->max_qlen_log - 1)) {
        int young = lopt->qlen_young << 1;
        while (thresh > 2) {
            if (lopt->qlen < young)
                break;
            thresh--;
            young <<= 1;
        }
    }
    if (queue->rskq_defer_accept)
        max_retries = queue->rskq_defer_accept;

    // A timeout shorter than the interval still visits two chains' worth
    // per table entry instead of dividing by zero.
    const unsigned long runs = interval && timeout >= interval ? timeout / interval : 1;
    budget = 2 * (int)(lopt->nr_table_entries / runs);
    i = lopt->clock_hand;

    do {
        reqp = &lopt->syn_table[i];
        while ((req = *reqp) != nullptr) {
            if (time_after_eq(now, req->expires)) {
                bool expire = false, resend = false;
                const bool acked = inet_rsk(req)->acked;
                if (!queue->rskq_defer_accept) {
                    expire = req->num_timeout >= thresh;
                    resend = true;
                } else {
                    expire = req->num_timeout >= thresh && (!acked || req->num_timeout >= max_retries);
                    resend = !acked || req->num_timeout >= queue->rskq_defer_accept - 1;
                }
                if (req->rsk_ops->syn_ack_timeout)
                    req->rsk_ops->syn_ack_timeout(parent, req);
                if (!expire && (!resend || !inet_rtx_syn_ack(parent, req) || acked)) {
                    if (req->num_timeout++ == 0)
                        lopt->qlen_young--;
                    unsigned long to = timeout << req->num_timeout;
                    req->expires = now + (to < max_rto ? to : max_rto);
                    reqp = &req->dl_next;
                    continue;
                }
                // Drop it.
                inet_csk_reqsk_queue_unlink(parent, req, reqp);
                inet_csk_reqsk_queue_removed(parent, req);
                reqsk_free(req);
                continue;
            }
            reqp = &req->dl_next;
        }
        i = (i + 1) & (int)(lopt->nr_table_entries - 1);
    } while (--budget > 0);

    lopt->clock_hand = i;
    if (lopt->qlen)
        inet_csk_reset_keepalive_timer(parent, interval);
}

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority)
{
    struct sock *newsk = sk_clone_lock(sk, priority);
    if (newsk != nullptr) {
        struct inet_connection_sock *newicsk = inet_csk(newsk);
        const struct inet_request_sock *ireq = inet_rsk(req);

        newsk->sk_state = TCP_SYN_RECV;
        newicsk->icsk_bind_hash = nullptr;
        // Copied from the listener: not on its bucket nor in its chain.
        newsk->sk_bind_node.next = nullptr;
        newsk->sk_bind_node.pprev = nullptr;
        inet_sk(newsk)->inet_dport = ireq->ir_rmt_port;
        inet_sk(newsk)->inet_num = ireq->ir_num;
        inet_sk(newsk)->inet_sport = htons(ireq->ir_num);
        newsk->sk_write_space = sk_stream_write_space;
        newsk->sk_mark = ireq->ir_mark;
        newicsk->icsk_retransmits = 0;
        newicsk->icsk_backoff = 0;
        newicsk->icsk_probes_out = 0;
        memset(&newicsk->icsk_accept_queue, 0, sizeof(newicsk->icsk_accept_queue));
        security_inet_csk_clone(newsk, req);
    }
    return newsk;
}

void inet_csk_destroy_sock(struct sock *sk)
{
    WARN_ON(sk->sk_state != TCP_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_nulls_node));
    WARN_ON(inet_sk(sk)->inet_num && !inet_csk(sk)->icsk_bind_hash);

    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    xfrm_sk_free_policy(sk);
    if (sk->sk_prot->orphan_count)
        percpu_counter_dec(sk->sk_prot->orphan_count);
    sock_put(sk);
}

void inet_csk_prepare_forced_close(struct sock *sk)
{
    bh_unlock_sock(sk);
    sock_put(sk);
    sock_set_flag(sk, SOCK_DEAD);
    if (sk->sk_prot->orphan_count)
        percpu_counter_inc(sk->sk_prot->orphan_count);
    inet_sk(sk)->inet_num = 0;
}

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries)
{
    struct inet_sock *inet = inet_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    int rc = reqsk_queue_alloc(&icsk->icsk_accept_queue, (unsigned int)nr_table_entries);
    if (rc != 0)
        return rc;

    sk->sk_max_ack_backlog = 0;
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(sk);

    // The port is taken again: a socket that shares it with address
    // reuse may not listen beside another.
    sk->sk_state = TCP_LISTEN;
    if (!sk->sk_prot->get_port(sk, inet->inet_num)) {
        inet->inet_sport = htons(inet->inet_num);
        inet_sk_dst_reset(sk);
        sk->sk_prot->hash(sk);
        return 0;
    }
    sk->sk_state = TCP_CLOSE;
    __reqsk_queue_destroy(&icsk->icsk_accept_queue);
    icsk->icsk_accept_queue.listen_opt = nullptr;
    return -EADDRINUSE;
}

void inet_csk_listen_stop(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct request_sock_queue *queue = &icsk->icsk_accept_queue;
    struct request_sock *acc_req, *req;

    inet_csk_delete_keepalive_timer(sk);
    acc_req = reqsk_queue_yank_acceptq(queue);
    if (queue->listen_opt)
        reqsk_queue_destroy(queue);

    while ((req = acc_req) != nullptr) {
        struct sock *child = req->sk;
        acc_req = req->dl_next;

        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);

        sk->sk_prot->disconnect(child, O_NONBLOCK);
        sock_orphan(child);
        if (sk->sk_prot->orphan_count)
            percpu_counter_inc(sk->sk_prot->orphan_count);
        if (sk->sk_protocol == IPPROTO_TCP && tcp_rsk(req)->listener) {
            // A Fast Open child in its handshake holds this listener
            // through its request: the link and the reference go now.
            tcp_sk(child)->fastopen_rsk = nullptr;
            tcp_rsk(req)->listener = nullptr;
            sock_put(sk);
        }
        inet_csk_destroy_sock(child);

        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);

        sk->sk_ack_backlog--;
        __reqsk_free(req);
    }
    if (queue->fastopenq != nullptr) {
        spin_lock_bh(&queue->fastopenq->lock);
        acc_req = queue->fastopenq->rskq_rst_head;
        queue->fastopenq->rskq_rst_head = nullptr;
        queue->fastopenq->rskq_rst_tail = nullptr;
        spin_unlock_bh(&queue->fastopenq->lock);
        while ((req = acc_req) != nullptr) {
            acc_req = req->dl_next;
            reqsk_free(req);
        }
    }
    WARN_ON(sk->sk_ack_backlog);
}

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr)
{
    struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(uaddr);
    const struct inet_sock *inet = inet_sk(sk);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = inet->inet_daddr;
    sin->sin_port = inet->inet_dport;
}

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long))
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    init_timer(&icsk->icsk_retransmit_timer);
    icsk->icsk_retransmit_timer.function = retransmit_handler;
    icsk->icsk_retransmit_timer.data = (unsigned long)sk;
    init_timer(&icsk->icsk_delack_timer);
    icsk->icsk_delack_timer.function = delack_handler;
    icsk->icsk_delack_timer.data = (unsigned long)sk;
    init_timer(&sk->sk_timer);
    sk->sk_timer.function = keepalive_handler;
    sk->sk_timer.data = (unsigned long)sk;
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
}

void inet_csk_clear_xmit_timers(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_pending = 0;
    icsk->icsk_ack.pending = 0;
    icsk->icsk_ack.blocked = 0;
    sk_stop_timer(sk, &icsk->icsk_retransmit_timer);
    sk_stop_timer(sk, &icsk->icsk_delack_timer);
    sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout)
{
    sk_reset_timer(sk, &sk->sk_timer, jiffies + timeout);
}

void inet_csk_delete_keepalive_timer(struct sock *sk) { sk_stop_timer(sk, &sk->sk_timer); }

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    struct net *net = sock_net(sk);
    const struct ip_options_rcu *opt = ireq->opt;
    struct inet_sock *inet = inet_sk(sk);
    struct rtable *rt;

    flowi4_init_output(fl4, sk->sk_bound_dev_if, ireq->ir_mark,
                       (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0)),
                       RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_sk_flowi_flags(sk),
                       (opt && opt->opt.srr) ? opt->opt.faddr : ireq->ir_rmt_addr, ireq->ir_loc_addr,
                       ireq->ir_rmt_port, inet->inet_sport);
    security_req_classify_flow(req, reinterpret_cast<struct flowi *>(fl4));
    rt = ip_route_output_flow(net, fl4, sk);
    if (IS_ERR(rt))
        goto no_route;
    if (opt && opt->opt.is_strictroute && rt->rt_uses_gateway)
        goto route_err;
    return &rt->dst;

route_err:
    ip_rt_put(rt);
no_route:
    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTNOROUTES);
    return nullptr;
}

struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req)
{
    struct inet_sock *newinet = inet_sk(newsk);
    struct flowi4 *fl4 = &newinet->cork.fl4;
    return inet_csk_route_req(sk, fl4, req);
}

} // extern "C"

namespace {

struct dst_entry *rebuild_route(struct sock *sk, struct flowi4 *fl4)
{
    const struct inet_sock *inet = inet_sk(sk);
    const struct ip_options_rcu *inet_opt;
    __be32 daddr = inet->inet_daddr;
    struct rtable *rt;

    rcu_read_lock();
    inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    flowi4_init_output(fl4, sk->sk_bound_dev_if, sk->sk_mark,
                       (u8)(RT_TOS(inet->tos) | (sock_flag(sk, SOCK_LOCALROUTE) ? RTO_ONLINK : 0)),
                       RT_SCOPE_UNIVERSE, (u8)sk->sk_protocol, inet_sk_flowi_flags(sk), daddr, inet->inet_saddr,
                       inet->inet_dport, inet->inet_sport);
    rt = ip_route_output_flow(sock_net(sk), fl4, sk);
    if (IS_ERR(rt))
        rt = nullptr;
    if (rt)
        sk_setup_caps(sk, &rt->dst);
    rcu_read_unlock();
    return rt ? &rt->dst : nullptr;
}

} // namespace

extern "C" {

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
    struct dst_entry *dst = __sk_dst_check(sk, 0);
    struct inet_sock *inet = inet_sk(sk);

    if (!dst) {
        dst = rebuild_route(sk, &inet->cork.fl4);
        if (!dst)
            return nullptr;
    }
    dst->ops->update_pmtu(dst, sk, nullptr, mtu);

    dst = __sk_dst_check(sk, 0);
    if (!dst)
        dst = rebuild_route(sk, &inet->cork.fl4);
    return dst;
}

} // extern "C"
