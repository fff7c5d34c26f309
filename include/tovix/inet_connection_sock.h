// The protocol-neutral part of a connection-oriented socket: bind state,
// the listening queues (SYN table and accept queue), the three timers,
// retransmission timeout and back-off, delayed-ACK and path-MTU probing
// state, and the address-family operations through which shared code
// reaches IPv4 or IPv6.  A transport's socket (TCP's tcp_sock) begins
// with this record, and this record begins with an inet_sock.
#pragma once

#include <tovix/inet_sock.h>
#include <tovix/jiffies.h>
#include <tovix/printk.h>
#include <tovix/request_sock.h>
#include <tovix/sock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct inet_bind_bucket;
struct tcp_congestion_ops;
struct flowi;
struct flowi4;
struct dst_entry;
struct sockaddr;

// The family operations of a connection socket.
struct inet_connection_sock_af_ops {
    int (*queue_xmit)(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
    void (*send_check)(struct sock *sk, struct sk_buff *skb);
    int (*rebuild_header)(struct sock *sk);
    void (*sk_rx_dst_set)(struct sock *sk, const struct sk_buff *skb);
    int (*conn_request)(struct sock *sk, struct sk_buff *skb);
    struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
    u16 net_header_len;
    u16 net_frag_header_len;
    u16 sockaddr_len;
    int (*setsockopt)(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
    int (*getsockopt)(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
    void (*addr2sockaddr)(struct sock *sk, struct sockaddr *uaddr);
    int (*bind_conflict)(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
    void (*mtu_reduced)(struct sock *sk);
};

struct inet_connection_sock {
    struct inet_sock icsk_inet;
    struct request_sock_queue icsk_accept_queue;
    struct inet_bind_bucket *icsk_bind_hash;
    unsigned long icsk_timeout; // ticks
    struct timer_list icsk_retransmit_timer;
    struct timer_list icsk_delack_timer;
    u32 icsk_rto; // ticks
    u32 icsk_pmtu_cookie;
    const struct tcp_congestion_ops *icsk_ca_ops;
    const struct inet_connection_sock_af_ops *icsk_af_ops;
    unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
    u8 icsk_ca_state;
    u8 icsk_retransmits;
    u8 icsk_pending; // ICSK_TIME_*
    u8 icsk_backoff;
    u8 icsk_syn_retries; // 0: the system's
    u8 icsk_probes_out;
    u16 icsk_ext_hdr_len;
    struct {
        u8 pending; // ICSK_ACK_*
        u8 quick;
        u8 pingpong;
        u8 blocked;
        u32 ato;               // ticks
        unsigned long timeout; // ticks
        u32 lrcvtime;
        u16 last_seg_size;
        u16 rcv_mss;
    } icsk_ack;
    struct {
        int enabled;
        int search_high;
        int search_low;
        int probe_size;
    } icsk_mtup;
    u32 icsk_ca_priv[16];
    u32 icsk_user_timeout; // ticks; 0: none
};

constexpr int ICSK_CA_PRIV_SIZE = 16 * sizeof(u32);

// What the retransmit timer is armed for (icsk_pending).
constexpr int ICSK_TIME_RETRANS = 1;
constexpr int ICSK_TIME_DACK = 2;
constexpr int ICSK_TIME_PROBE0 = 3;
constexpr int ICSK_TIME_EARLY_RETRANS = 4;
constexpr int ICSK_TIME_LOSS_PROBE = 5;
constexpr int TIMER_RETRANS = ICSK_TIME_RETRANS;
constexpr int TIMER_DELACK = ICSK_TIME_DACK;
constexpr int TIMER_PROBE0 = ICSK_TIME_PROBE0;
constexpr int TIMER_EARLY_RETRANS = ICSK_TIME_EARLY_RETRANS;
constexpr int TIMER_LOSS_PROBE = ICSK_TIME_LOSS_PROBE;

// Delayed-ACK state bits (icsk_ack.pending).
enum inet_csk_ack_state_t {
    ICSK_ACK_SCHED = 1,
    ICSK_ACK_TIMER = 2,
    ICSK_ACK_PUSHED = 4,
    ICSK_ACK_PUSHED2 = 8,
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
    return (struct inet_connection_sock *)sk;
}

static inline void *inet_csk_ca(const struct sock *sk) { return (void *)inet_csk(sk)->icsk_ca_priv; }

// A request as IPv4 and IPv6 keep it: the negotiated options and what
// the SYN-ACK must echo.
struct inet_request_sock {
    struct request_sock req;
#define ir_loc_addr req.__req_common.skc_rcv_saddr
#define ir_rmt_addr req.__req_common.skc_daddr
#define ir_num req.__req_common.skc_num
#define ir_rmt_port req.__req_common.skc_dport
#define ir_net req.__req_common.skc_net
#define ir_iif req.__req_common.skc_bound_dev_if
    u16 snd_wscale : 4, rcv_wscale : 4, tstamp_ok : 1, sack_ok : 1, wscale_ok : 1, ecn_ok : 1, acked : 1,
        no_srccheck : 1;
    struct ip_options_rcu *opt;
    struct sk_buff *pktopts; // IPv6 only
    u32 ir_mark;
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *sk)
{
    return (struct inet_request_sock *)sk;
}

extern "C" {

// net.ipv4.tcp_synack_retries (default 5).
extern int sysctl_tcp_synack_retries;

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, const gfp_t priority);

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);

struct request_sock *inet_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const __be16 rport,
                                         const __be32 raddr, const __be32 laddr);
int inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
// The conflict walk over a bind bucket's owners with the family's test
// of equal bound addresses (`sk2` may be a TIME-WAIT entry).
int inet_csk_bind_conflict_with(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax,
                                bool (*same_addr)(const struct sock *sk, const struct sock *sk2));
int inet_csk_get_port(struct sock *sk, unsigned short snum);

struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req);
struct dst_entry *inet_csk_route_child_sock(struct sock *sk, struct sock *newsk, const struct request_sock *req);

void inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
void inet_csk_reqsk_queue_prune(struct sock *parent, const unsigned long interval, const unsigned long timeout,
                                const unsigned long max_rto);
int inet_rtx_syn_ack(struct sock *parent, struct request_sock *req);

void inet_csk_destroy_sock(struct sock *sk);
void inet_csk_prepare_forced_close(struct sock *sk);

int inet_csk_listen_start(struct sock *sk, const int nr_table_entries);
void inet_csk_listen_stop(struct sock *sk);

void inet_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);

void inet_csk_init_xmit_timers(struct sock *sk, void (*retransmit_handler)(unsigned long),
                               void (*delack_handler)(unsigned long), void (*keepalive_handler)(unsigned long));
void inet_csk_clear_xmit_timers(struct sock *sk);
void inet_csk_reset_keepalive_timer(struct sock *sk, unsigned long timeout);
void inet_csk_delete_keepalive_timer(struct sock *sk);

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);

} // extern "C"

static inline void inet_csk_schedule_ack(struct sock *sk) { inet_csk(sk)->icsk_ack.pending |= ICSK_ACK_SCHED; }

static inline int inet_csk_ack_scheduled(const struct sock *sk)
{
    return inet_csk(sk)->icsk_ack.pending & ICSK_ACK_SCHED;
}

static inline void inet_csk_delack_init(struct sock *sk)
{
    __builtin_memset(&inet_csk(sk)->icsk_ack, 0, sizeof(inet_csk(sk)->icsk_ack));
}

static inline void inet_csk_clear_xmit_timer(struct sock *sk, const int what)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_EARLY_RETRANS ||
        what == ICSK_TIME_LOSS_PROBE) {
        icsk->icsk_pending = 0;
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.blocked = 0;
        icsk->icsk_ack.pending = 0;
    } else {
        pr_debug("inet_csk BUG: unknown timer value\n");
    }
}

// Arms the retransmit timer for one of its events, or the delayed-ACK
// timer; when is capped at max_when.
static inline void inet_csk_reset_xmit_timer(struct sock *sk, const int what, unsigned long when,
                                             const unsigned long max_when)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (when > max_when) {
        pr_debug("TCP: reset_xmit_timer: sk=%p %d when=0x%lx, caller=%p\n", sk, what, when,
                 __builtin_return_address(0));
        when = max_when;
    }
    if (what == ICSK_TIME_RETRANS || what == ICSK_TIME_PROBE0 || what == ICSK_TIME_EARLY_RETRANS ||
        what == ICSK_TIME_LOSS_PROBE) {
        icsk->icsk_pending = (u8)what;
        icsk->icsk_timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
    } else if (what == ICSK_TIME_DACK) {
        icsk->icsk_ack.pending |= ICSK_ACK_TIMER;
        icsk->icsk_ack.timeout = jiffies + when;
        sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
    } else {
        pr_debug("inet_csk BUG: unknown timer value\n");
    }
}

static inline void inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
    reqsk_queue_add(&inet_csk(sk)->icsk_accept_queue, req, sk, child);
}

static inline void inet_csk_reqsk_queue_added(struct sock *sk, const unsigned long timeout)
{
    if (reqsk_queue_added(&inet_csk(sk)->icsk_accept_queue) == 0)
        inet_csk_reset_keepalive_timer(sk, timeout);
}

static inline int inet_csk_reqsk_queue_len(const struct sock *sk)
{
    return reqsk_queue_len(&inet_csk(sk)->icsk_accept_queue);
}

static inline int inet_csk_reqsk_queue_young(const struct sock *sk)
{
    return reqsk_queue_len_young(&inet_csk(sk)->icsk_accept_queue);
}

static inline int inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
    return reqsk_queue_is_full(&inet_csk(sk)->icsk_accept_queue);
}

static inline void inet_csk_reqsk_queue_removed(struct sock *sk, struct request_sock *req)
{
    if (reqsk_queue_removed(&inet_csk(sk)->icsk_accept_queue, req) == 0)
        inet_csk_delete_keepalive_timer(sk);
}

static inline void inet_csk_reqsk_queue_unlink(struct sock *sk, struct request_sock *req,
                                               struct request_sock **prev)
{
    reqsk_queue_unlink(&inet_csk(sk)->icsk_accept_queue, req, prev);
}

// Removes a request from the SYN table and frees it.
static inline void inet_csk_reqsk_queue_drop(struct sock *sk, struct request_sock *req, struct request_sock **prev)
{
    inet_csk_reqsk_queue_unlink(sk, req, prev);
    inet_csk_reqsk_queue_removed(sk, req);
    reqsk_free(req);
}

static inline bool inet_csk_listen_ready_full(const struct sock *sk)
{
    return sk->sk_ack_backlog > sk->sk_max_ack_backlog;
}

static inline unsigned int inet_csk_listen_poll(const struct sock *sk)
{
    return !reqsk_queue_empty(&inet_csk(sk)->icsk_accept_queue) ? (POLLIN | POLLRDNORM) : 0;
}
