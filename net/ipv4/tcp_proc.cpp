// /proc/net/tcp and tcp6: listeners with their pending requests, then every
// connection and TIME-WAIT sock of the reader's namespace.  The walk holds
// the current bucket's lock (and a listener's SYN-table lock while in its
// requests) between entries, and resumes after the last entry returned
// when a read continues where the previous one stopped.
// Records filled in part: the rest of each is zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/inet_hashtables.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/jiffies.h>
#include <tovix/net_namespace.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file_net.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>
#include <tovix/tcp.h>
#include <tovix/tcp_ipv6.h>
#include <tovix/time.h>
#include <tovix/uidgid.h>
#include <tovix/cred.h>

struct tcp_seq_afinfo {
    const char *name;
    sa_family_t family;
    const struct file_operations *seq_fops;
    struct seq_operations seq_ops;
};

struct tcp_iter_state {
    struct seq_net_private p;
    sa_family_t family;
    enum tcp_seq_states state;
    struct sock *syn_wait_sk;
    int bucket, offset, sbucket, num;
    kuid_t uid;
    loff_t last_pos;
};

namespace {

constexpr int TMPSZ = 149; // every line, the header included, before its newline

struct tcp_iter_state *iter(struct seq_file *seq) { return static_cast<struct tcp_iter_state *>(seq->private_data); }

struct sock *sk_nulls_first(const struct hlist_nulls_head *h)
{
    struct hlist_nulls_node *n = h->first;
    return is_a_nulls(n) ? nullptr : container_of(n, struct sock, sk_nulls_node);
}

struct sock *sk_nulls_next_sk(const struct sock *sk)
{
    struct hlist_nulls_node *n = sk->sk_nulls_node.next;
    return is_a_nulls(n) ? nullptr : container_of(n, struct sock, sk_nulls_node);
}

long clock_delta(long delta) { return delta <= 0 ? 0 : (long)jiffies_to_clock_t((unsigned long)delta); }

struct inet_listen_hashbucket *lbucket(const struct tcp_iter_state *st)
{
    return &tcp_hashinfo.listening_hash[st->bucket];
}

rwlock_t *syn_lock(struct sock *sk) { return &inet_csk(sk)->icsk_accept_queue.syn_wait_lock; }

// The first request of the listed family from req on, moving through the
// SYN table's chains; none when the table is exhausted.
struct request_sock *next_req(struct tcp_iter_state *st, struct request_sock *req)
{
    struct listen_sock *lopt = inet_csk(st->syn_wait_sk)->icsk_accept_queue.listen_opt;
    for (;;) {
        for (; req != nullptr; req = req->dl_next)
            if (req->rsk_ops->family == st->family)
                return req;
        if (++st->sbucket >= (int)lopt->nr_table_entries)
            return nullptr;
        req = lopt->syn_table[st->sbucket];
    }
}

// With sk's SYN-table lock held for reading: enters its requests, or
// drops the lock when none of them is listed.
struct request_sock *start_req(struct tcp_iter_state *st, struct sock *sk)
{
    st->uid = sock_i_uid(sk);
    st->syn_wait_sk = sk;
    st->state = TCP_SEQ_STATE_OPENREQ;
    st->sbucket = 0;
    struct request_sock *req = next_req(st, inet_csk(sk)->icsk_accept_queue.listen_opt->syn_table[0]);
    if (req != nullptr)
        return req;
    st->state = TCP_SEQ_STATE_LISTENING;
    read_unlock_bh(syn_lock(sk));
    return nullptr;
}

bool has_requests(struct sock *sk)
{
    return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue) != 0;
}

void *listening_get_next(struct seq_file *seq, void *cur)
{
    struct tcp_iter_state *st = iter(seq);
    struct net *net = seq_file_net(seq);
    struct sock *sk;

    if (cur == nullptr) {
        spin_lock_bh(&lbucket(st)->lock);
        sk = sk_nulls_first(&lbucket(st)->head);
        st->offset = 0;
    } else {
        ++st->num;
        ++st->offset;
        if (st->state == TCP_SEQ_STATE_OPENREQ) {
            struct request_sock *req = next_req(st, static_cast<struct request_sock *>(cur)->dl_next);
            if (req != nullptr)
                return req;
            struct sock *lsk = st->syn_wait_sk;
            st->state = TCP_SEQ_STATE_LISTENING;
            read_unlock_bh(syn_lock(lsk));
            sk = sk_nulls_next_sk(lsk);
        } else {
            sk = static_cast<struct sock *>(cur);
            read_lock_bh(syn_lock(sk));
            if (has_requests(sk)) {
                struct request_sock *req = start_req(st, sk);
                if (req != nullptr)
                    return req;
            } else {
                read_unlock_bh(syn_lock(sk));
            }
            sk = sk_nulls_next_sk(sk);
        }
    }
    for (;;) {
        for (; sk != nullptr; sk = sk_nulls_next_sk(sk)) {
            if (!net_eq(sock_net(sk), net))
                continue;
            if (sk->sk_family == st->family)
                return sk;
            // A listener of another family may hold requests of ours.
            read_lock_bh(syn_lock(sk));
            if (has_requests(sk)) {
                struct request_sock *req = start_req(st, sk);
                if (req != nullptr)
                    return req;
            } else {
                read_unlock_bh(syn_lock(sk));
            }
        }
        spin_unlock_bh(&lbucket(st)->lock);
        st->offset = 0;
        if (++st->bucket >= (int)INET_LHTABLE_SIZE)
            return nullptr;
        spin_lock_bh(&lbucket(st)->lock);
        sk = sk_nulls_first(&lbucket(st)->head);
    }
}

void *listening_get_idx(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter(seq);
    st->bucket = 0;
    st->offset = 0;
    void *rc = listening_get_next(seq, nullptr);
    while (rc != nullptr && *pos) {
        rc = listening_get_next(seq, rc);
        --*pos;
    }
    return rc;
}

bool listed(const struct tcp_iter_state *st, const struct sock *sk, const struct net *net)
{
    return sk->sk_family == st->family && net_eq(sock_net(sk), net);
}

void *established_get_first(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter(seq);
    struct net *net = seq_file_net(seq);
    st->offset = 0;
    for (; st->bucket <= (int)tcp_hashinfo.ehash_mask; ++st->bucket) {
        struct inet_ehash_bucket *b = &tcp_hashinfo.ehash[st->bucket];
        if (is_a_nulls(b->chain.first))
            continue; // empty: no need to lock
        spinlock_t *lock = inet_ehash_lockp(&tcp_hashinfo, st->bucket);
        spin_lock_bh(lock);
        for (struct sock *sk = sk_nulls_first(&b->chain); sk != nullptr; sk = sk_nulls_next_sk(sk))
            if (listed(st, sk, net))
                return sk;
        spin_unlock_bh(lock);
    }
    return nullptr;
}

void *established_get_next(struct seq_file *seq, void *cur)
{
    struct tcp_iter_state *st = iter(seq);
    struct net *net = seq_file_net(seq);
    ++st->num;
    ++st->offset;
    for (struct sock *sk = sk_nulls_next_sk(static_cast<struct sock *>(cur)); sk != nullptr;
         sk = sk_nulls_next_sk(sk))
        if (listed(st, sk, net))
            return sk;
    spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
    ++st->bucket;
    return established_get_first(seq);
}

void *established_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter(seq);
    st->bucket = 0;
    void *rc = established_get_first(seq);
    while (rc != nullptr && pos) {
        rc = established_get_next(seq, rc);
        --pos;
    }
    return rc;
}

void *tcp_get_idx(struct seq_file *seq, loff_t pos)
{
    struct tcp_iter_state *st = iter(seq);
    st->state = TCP_SEQ_STATE_LISTENING;
    void *rc = listening_get_idx(seq, &pos);
    if (rc == nullptr) {
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        rc = established_get_idx(seq, pos);
    }
    return rc;
}

// Continues in the saved bucket by skipping the entries already returned
// from it; none when that bucket no longer yields them.
void *tcp_seek_last_pos(struct seq_file *seq)
{
    struct tcp_iter_state *st = iter(seq);
    int offset = st->offset;
    const int orig_num = st->num;
    void *rc = nullptr;
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
    case TCP_SEQ_STATE_LISTENING:
        if (st->bucket >= (int)INET_LHTABLE_SIZE)
            break;
        st->state = TCP_SEQ_STATE_LISTENING;
        rc = listening_get_next(seq, nullptr);
        while (offset-- > 0 && rc != nullptr)
            rc = listening_get_next(seq, rc);
        if (rc != nullptr)
            break;
        st->bucket = 0;
        st->state = TCP_SEQ_STATE_ESTABLISHED;
        offset = 0;
        [[fallthrough]];
    case TCP_SEQ_STATE_ESTABLISHED:
        if (st->bucket > (int)tcp_hashinfo.ehash_mask)
            break;
        rc = established_get_first(seq);
        while (offset-- > 0 && rc != nullptr)
            rc = established_get_next(seq, rc);
        break;
    }
    st->num = orig_num;
    return rc;
}

void *tcp_seq_start(struct seq_file *seq, loff_t *pos)
{
    struct tcp_iter_state *st = iter(seq);
    void *rc = nullptr;
    if (*pos && *pos == st->last_pos) {
        rc = tcp_seek_last_pos(seq);
        if (rc != nullptr) {
            st->last_pos = *pos;
            return rc;
        }
    }
    st->state = TCP_SEQ_STATE_LISTENING;
    st->num = 0;
    st->bucket = 0;
    st->offset = 0;
    rc = *pos ? tcp_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
    st->last_pos = *pos;
    return rc;
}

void *tcp_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
    struct tcp_iter_state *st = iter(seq);
    void *rc = nullptr;
    if (v == SEQ_START_TOKEN) {
        rc = tcp_get_idx(seq, 0);
    } else if (st->state == TCP_SEQ_STATE_ESTABLISHED) {
        rc = established_get_next(seq, v);
    } else {
        rc = listening_get_next(seq, v);
        if (rc == nullptr) {
            st->state = TCP_SEQ_STATE_ESTABLISHED;
            st->bucket = 0;
            st->offset = 0;
            rc = established_get_first(seq);
        }
    }
    ++*pos;
    st->last_pos = *pos;
    return rc;
}

void tcp_seq_stop(struct seq_file *seq, void *v)
{
    struct tcp_iter_state *st = iter(seq);
    if (v == nullptr || v == SEQ_START_TOKEN)
        return; // every lock was dropped when the walk ran out
    switch (st->state) {
    case TCP_SEQ_STATE_OPENREQ:
        read_unlock_bh(syn_lock(st->syn_wait_sk));
        [[fallthrough]];
    case TCP_SEQ_STATE_LISTENING:
        spin_unlock_bh(&lbucket(st)->lock);
        break;
    case TCP_SEQ_STATE_ESTABLISHED:
        spin_unlock_bh(inet_ehash_lockp(&tcp_hashinfo, st->bucket));
        break;
    }
}

// The two ends of an entry: IPv4 as one word each, IPv6 as four words in
// memory order; ports in host order.
void put_ends(struct seq_file *f, bool v6, const struct sock_common *c, __be32 laddr, __be16 lport, __be32 raddr,
              __be16 rport)
{
    if (!v6) {
        seq_printf(f, "%08X:%04X %08X:%04X", laddr, ntohs(lport), raddr, ntohs(rport));
        return;
    }
    const u32 *l = c->skc_v6_rcv_saddr, *r = c->skc_v6_daddr;
    seq_printf(f, "%08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X", l[0], l[1], l[2], l[3], ntohs(lport), r[0], r[1],
               r[2], r[3], ntohs(rport));
}

void get_openreq(const struct sock *sk, const struct request_sock *req, struct seq_file *f, int i, kuid_t uid,
                 bool v6)
{
    const struct inet_request_sock *ireq = inet_rsk(req);
    const long delta = (long)(req->expires - jiffies);
    seq_printf(f, "%4d: ", i);
    put_ends(f, v6, &req->__req_common, ireq->ir_loc_addr, inet_sk(sk)->inet_sport, ireq->ir_rmt_addr,
             ireq->ir_rmt_port);
    seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", TCP_SYN_RECV, 0, 0, 1, clock_delta(delta),
               req->num_timeout, from_kuid_munged(f->user_ns, uid), 0, 0, v6 ? 0 : atomic_read(&sk->sk_refcnt),
               req);
}

void get_tcp_sock(struct sock *sk, struct seq_file *f, int i, bool v6)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct inet_sock *inet = inet_sk(sk);
    const struct fastopen_queue *fastopenq = icsk->icsk_accept_queue.fastopenq;
    int timer_active;
    unsigned long timer_expires;
    if (icsk->icsk_pending == ICSK_TIME_RETRANS || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        timer_active = 1;
        timer_expires = icsk->icsk_timeout;
    } else if (icsk->icsk_pending == ICSK_TIME_PROBE0) {
        timer_active = 4;
        timer_expires = icsk->icsk_timeout;
    } else if (timer_pending(&sk->sk_timer)) {
        timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        timer_active = 0;
        timer_expires = jiffies;
    }
    int rx_queue;
    if (sk->sk_state == TCP_LISTEN) {
        rx_queue = sk->sk_ack_backlog;
    } else {
        const int q = (int)(tp->rcv_nxt - tp->copied_seq);
        rx_queue = q < 0 ? 0 : q;
    }
    int last;
    if (sk->sk_state == TCP_LISTEN)
        last = fastopenq != nullptr ? fastopenq->max_qlen : 0;
    else
        last = tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH ? -1 : (int)tp->snd_ssthresh;
    seq_printf(f, "%4d: ", i);
    put_ends(f, v6, &sk->__sk_common, inet->inet_rcv_saddr, inet->inet_sport, inet->inet_daddr, inet->inet_dport);
    seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d", sk->sk_state, tp->write_seq - tp->snd_una, rx_queue, timer_active,
               clock_delta((long)(timer_expires - jiffies)), icsk->icsk_retransmits,
               from_kuid_munged(f->user_ns, sock_i_uid(sk)), icsk->icsk_probes_out, sock_i_ino(sk),
               atomic_read(&sk->sk_refcnt), sk, (unsigned long)jiffies_to_clock_t(icsk->icsk_rto),
               (unsigned long)jiffies_to_clock_t(icsk->icsk_ack.ato),
               (unsigned int)((icsk->icsk_ack.quick << 1) | icsk->icsk_ack.pingpong), tp->snd_cwnd, last);
}

void get_timewait_sock(const struct inet_timewait_sock *tw, struct seq_file *f, int i, bool v6)
{
    const long delta = (long)(tw->tw_ttd - (u32)jiffies);
    seq_printf(f, "%4d: ", i);
    put_ends(f, v6, &tw->__tw_common, tw->tw_rcv_saddr, tw->tw_sport, tw->tw_daddr, tw->tw_dport);
    seq_printf(f, " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", tw->tw_substate, 0, 0, 3, clock_delta(delta),
               0, 0, 0, 0, atomic_read(&tw->tw_refcnt), tw);
}

void show_entry(struct seq_file *seq, void *v, bool v6)
{
    struct tcp_iter_state *st = iter(seq);
    if (st->state == TCP_SEQ_STATE_OPENREQ) {
        get_openreq(st->syn_wait_sk, static_cast<struct request_sock *>(v), seq, st->num, st->uid, v6);
        return;
    }
    struct sock *sk = static_cast<struct sock *>(v);
    if (sk->sk_state == TCP_TIME_WAIT)
        get_timewait_sock(inet_twsk(sk), seq, st->num, v6);
    else
        get_tcp_sock(sk, seq, st->num, v6);
}

int tcp4_seq_show(struct seq_file *seq, void *v)
{
    seq_setwidth(seq, TMPSZ);
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode");
    } else {
        show_entry(seq, v, false);
    }
    seq_pad(seq, '\n');
    return 0;
}

const struct file_operations tcp_afinfo_seq_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = tcp_seq_open,
    .release = seq_release_net,
};

struct tcp_seq_afinfo tcp4_seq_afinfo = {
    .name = "tcp",
    .family = AF_INET,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.show = tcp4_seq_show},
};

// IPv6 lines are not padded to a fixed width.
int tcp6_seq_show(struct seq_file *seq, void *v)
{
    if (v == SEQ_START_TOKEN) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
        return 0;
    }
    show_entry(seq, v, true);
    seq_putc(seq, '\n');
    return 0;
}

struct tcp_seq_afinfo tcp6_seq_afinfo = {
    .name = "tcp6",
    .family = AF_INET6,
    .seq_fops = &tcp_afinfo_seq_fops,
    .seq_ops = {.show = tcp6_seq_show},
};

int tcp4_proc_init_net(struct net *net) { return tcp_proc_register(net, &tcp4_seq_afinfo); }
void tcp4_proc_exit_net(struct net *net) { tcp_proc_unregister(net, &tcp4_seq_afinfo); }

struct pernet_operations tcp4_net_ops = {
    .init = tcp4_proc_init_net,
    .exit = tcp4_proc_exit_net,
};

} // namespace

extern "C" {

int tcp_seq_open(struct inode *inode, struct file *file)
{
    struct tcp_seq_afinfo *afinfo = static_cast<struct tcp_seq_afinfo *>(PDE_DATA(inode));
    int err = seq_open_net(inode, file, &afinfo->seq_ops, sizeof(struct tcp_iter_state));
    if (err < 0)
        return err;
    struct tcp_iter_state *s = iter(static_cast<struct seq_file *>(file->private_data));
    s->family = afinfo->family;
    s->bucket = 0;
    s->offset = 0;
    s->last_pos = 0;
    return 0;
}

int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    afinfo->seq_ops.start = tcp_seq_start;
    afinfo->seq_ops.next = tcp_seq_next;
    afinfo->seq_ops.stop = tcp_seq_stop;
    if (!proc_create_data(afinfo->name, 0444, net->proc_net, afinfo->seq_fops, afinfo))
        return -ENOMEM;
    return 0;
}

void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo)
{
    remove_proc_entry(afinfo->name, net->proc_net);
}

int tcp6_proc_init(struct net *net) { return tcp_proc_register(net, &tcp6_seq_afinfo); }

void tcp6_proc_exit(struct net *net) { tcp_proc_unregister(net, &tcp6_seq_afinfo); }

int tcp4_proc_init(void) { return register_pernet_subsys(&tcp4_net_ops); }

void tcp4_proc_exit(void) { unregister_pernet_subsys(&tcp4_net_ops); }

} // extern "C"
