// The TCP socket: the per-connection control block, the per-segment
// control block every queued or in-flight segment carries, sequence-space
// arithmetic, option parsing with the timestamp (PAWS) checks, the
// congestion-control registry and the RTT estimator.
#pragma once

#include <tovix/types.h>
#include <tovix/crypto.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/dst.h>
#include <tovix/ip.h>
#include <tovix/ipv6.h>
#include <tovix/list.h>
#include <tovix/skbuff.h>
#include <tovix/spinlock.h>
#include <tovix/tcp_states.h>
#include <tovix/timekeeping.h>
#include <uapi/tovix/tcp.h>

struct iovec;
struct task_struct;
struct request_sock;
struct tcp_md5sig_info;
struct tcp_sock_af_ops;
struct percpu_counter;

extern "C" {

// ---- states, flags and events

// The header's flag byte, in header bit order (tcp_skb_cb.tcp_flags).
constexpr u8 TCPHDR_FIN = 0x01;
constexpr u8 TCPHDR_SYN = 0x02;
constexpr u8 TCPHDR_RST = 0x04;
constexpr u8 TCPHDR_PSH = 0x08;
constexpr u8 TCPHDR_ACK = 0x10;
constexpr u8 TCPHDR_URG = 0x20;
constexpr u8 TCPHDR_ECE = 0x40;
constexpr u8 TCPHDR_CWR = 0x80;

// The 32-bit word holding the data offset and the flags, as a
// little-endian load of header bytes 12..15 sees it.
enum {
    TCP_FLAG_FIN = 256,
    TCP_FLAG_SYN = 512,
    TCP_FLAG_RST = 1024,
    TCP_FLAG_PSH = 2048,
    TCP_FLAG_ACK = 4096,
    TCP_FLAG_URG = 8192,
    TCP_FLAG_ECE = 16384,
    TCP_FLAG_CWR = 32768,
    TCP_RESERVED_BITS = 15,
    TCP_DATA_OFFSET = 240,
};

// Events a congestion-control algorithm is told about.
enum tcp_ca_event {
    CA_EVENT_TX_START = 0,
    CA_EVENT_CWND_RESTART = 1,
    CA_EVENT_COMPLETE_CWR = 2,
    CA_EVENT_LOSS = 3,
    CA_EVENT_FAST_ACK = 4,
    CA_EVENT_SLOW_ACK = 5,
};

// Bit numbers of tcp_sock.tsq_flags (changed with atomic bit operations).
enum tsq_flags {
    TSQ_THROTTLED = 0,
    TSQ_QUEUED = 1,
    TCP_TSQ_DEFERRED = 2,
    TCP_WRITE_TIMER_DEFERRED = 3,
    TCP_DELACK_TIMER_DEFERRED = 4,
    TCP_MTU_REDUCED_DEFERRED = 5,
};

// tcp_sock.nonagle
constexpr u8 NAGLE_OFF = 1;
constexpr u8 NAGLE_CORK = 2;
constexpr u8 NAGLE_PUSH = 4;

// tcp_sock.urg_data: the urgent byte in the low 8 bits, then these.
constexpr u16 URG_VALID = 0x100;
constexpr u16 URG_NOTYET = 0x200;
constexpr u16 URG_READ = 0x400;

// tcp_sock.ecn_flags
constexpr u8 ECN_NEGOTIATED = 0x1;
constexpr u8 ECN_SEND_CWR = 0x2;
constexpr u8 ECN_ECHO_CE = 0x4;
constexpr u8 ECN_SEEN_ECT = 0x8;

// tcp_skb_cb.sacked: the scoreboard bits of a segment in the write queue.
constexpr u8 CB_SACKED = 0x01;
constexpr u8 CB_RETRANSMITTED = 0x02;
constexpr u8 CB_LOST = 0x04;
constexpr u8 CB_TAGBITS = 0x07;
constexpr u8 CB_REPAIRED = 0x10;
constexpr u8 CB_EVER_RETRANSMITTED = 0x80;
constexpr u8 CB_RETRANS_MARK = 0x92; // any of these: the segment was retransmitted

// Option kinds and lengths on the wire.
constexpr u8 TCPOPT_EOL = 0;
constexpr u8 TCPOPT_NOP = 1;
constexpr u8 TCPOPT_MSS = 2;
constexpr u8 TCPOPT_WINDOW = 3;
constexpr u8 TCPOPT_SACK_PERM = 4;
constexpr u8 TCPOPT_SACK = 5;
constexpr u8 TCPOPT_TIMESTAMP = 8;
constexpr u8 TCPOPT_MD5SIG = 19;
constexpr u8 TCPOPT_EXP = 254;
constexpr u16 TCPOPT_FASTOPEN_MAGIC = 0xF989;

constexpr int TCPOLEN_MSS = 4;
constexpr int TCPOLEN_WINDOW = 3;
constexpr int TCPOLEN_SACK_PERM = 2;
constexpr int TCPOLEN_TIMESTAMP = 10;
constexpr int TCPOLEN_MD5SIG = 18;
constexpr int TCPOLEN_EXP_FASTOPEN_BASE = 4;
constexpr int TCPOLEN_SACK_BASE = 2;
constexpr int TCPOLEN_SACK_PERBLOCK = 8;
constexpr int TCPOLEN_TSTAMP_ALIGNED = 12;

constexpr int TCP_MAX_WSCALE = 14;
constexpr int TCP_NUM_SACKS = 4;
constexpr int TCP_FASTOPEN_COOKIE_MIN = 4;
constexpr int TCP_FASTOPEN_COOKIE_MAX = 16;

// Timing, in ticks of 250 per second.
constexpr u32 TCP_TIMEOUT_INIT = 250;      // 1 s: the first RTO
constexpr u32 TCP_RTO_MAX = 120 * 250;     // 120 s
constexpr u32 TCP_RTO_MIN = 250 / 5;       // 200 ms
constexpr u32 TCP_INIT_CWND = 10;
constexpr u32 TCP_INFINITE_SSTHRESH = 0x7fffffff;
constexpr u32 TCP_MSS_DEFAULT = 536;
// PAWS: a peer timestamp older than this no longer guards the sequence space.
constexpr long TCP_PAWS_24DAYS = 60 * 60 * 24 * 24;
constexpr long TCP_PAWS_MSL = 60;          // seconds, for RSTs
constexpr int TCP_PAWS_WINDOW = 1;

// ---- sequence space

static inline bool before(u32 seq1, u32 seq2) { return (s32)(seq1 - seq2) < 0; }
static inline bool after(u32 seq2, u32 seq1) { return before(seq1, seq2); }
// seq1 in [seq2, seq3], the range taken from seq2 upwards across the wrap.
static inline bool between(u32 seq1, u32 seq2, u32 seq3) { return seq3 - seq2 >= seq1 - seq2; }

// ---- options

struct tcp_sack_block {
    u32 start_seq;
    u32 end_seq;
};

// What the options of the segments received say, and what was negotiated.
struct tcp_options_received {
    long ts_recent_stamp; // seconds when ts_recent was stored; 0: never
    u32 ts_recent;        // the peer's value we echo
    u32 rcv_tsval;        // of the current segment
    u32 rcv_tsecr;
    u16 saw_tstamp : 1, tstamp_ok : 1, dsack : 1, wscale_ok : 1, sack_ok : 4, snd_wscale : 4, rcv_wscale : 4;
    u8 num_sacks;
    u16 user_mss;
    u16 mss_clamp;
};

// tcp_options_received.sack_ok
constexpr u8 TCP_SACK_SEEN = 0x1;
constexpr u8 TCP_FACK_ENABLED = 0x2;
constexpr u8 TCP_DSACK_SEEN = 0x4;

static inline void tcp_clear_options(struct tcp_options_received *rx_opt)
{
    rx_opt->tstamp_ok = rx_opt->sack_ok = 0;
    rx_opt->wscale_ok = rx_opt->snd_wscale = 0;
}

// A Fast Open cookie: len -1 none or invalid, 0 a request.
struct tcp_fastopen_cookie {
    s8 len;
    u8 val[TCP_FASTOPEN_COOKIE_MAX];
};

struct msghdr;
struct tcp_fastopen_request {
    struct tcp_fastopen_cookie cookie;
    struct msghdr *data;
    size_t size;
    int copied;
};

// ---- the per-segment control block

struct tcp_skb_cb {
    // The network layer's, kept first.  IPv6's record is the longer: TCP's
    // own fields start past it, or a segment's sequence number would be
    // read as IPv6's largest-fragment size on output (and fragment a
    // 64 KiB segment on lo), and would overwrite its header offsets on
    // input.
    union {
        struct inet_skb_parm h4;
        struct inet6_skb_parm h6;
    } header;
    u32 seq;
    u32 end_seq;   // seq + payload + SYN + FIN
    u32 when;      // ticks at the last transmission
    u8 tcp_flags;
    u8 sacked;     // scoreboard bits; on input the SACK option's offset
    u8 ip_dsfield;
    u32 ack_seq;
};
static_assert(sizeof(struct tcp_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb), "tcp_skb_cb");
static_assert(__builtin_offsetof(struct tcp_skb_cb, header) == 0, "tcp_skb_cb");
static_assert(__builtin_offsetof(struct tcp_skb_cb, seq) >= sizeof(struct inet6_skb_parm), "tcp_skb_cb");

static inline struct tcp_skb_cb *TCP_SKB_CB(const struct sk_buff *skb) { return (struct tcp_skb_cb *)&skb->cb[0]; }

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb) { return (struct tcphdr *)skb_transport_header(skb); }
static inline unsigned int tcp_hdrlen(const struct sk_buff *skb) { return tcp_hdr(skb)->doff * 4; }
static inline unsigned int tcp_optlen(const struct sk_buff *skb) { return (tcp_hdr(skb)->doff - 5) * 4; }
// Header bytes 12..15 as one word (data offset and flags).
static inline u32 tcp_flag_word(const struct tcphdr *th) { return ((const u32 *)th)[3]; }

static inline int tcp_skb_pcount(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_segs; }
static inline int tcp_skb_mss(const struct sk_buff *skb) { return skb_shinfo(skb)->gso_size; }

// ---- the control block

struct tcp_sock {
    struct inet_connection_sock inet_conn; // first: a tcp_sock is an icsk
    u16 tcp_header_len;
    u16 xmit_size_goal_segs;
    __be32 pred_flags;

    u32 rcv_nxt;
    u32 copied_seq;
    u32 rcv_wup;
    u32 snd_nxt;
    u32 snd_una;
    u32 snd_sml;
    u32 rcv_tstamp;
    u32 lsndtime;
    u32 tsoffset;

    struct list_head tsq_node;
    unsigned long tsq_flags;

    // A reader blocked in receive takes segments straight from here.
    struct {
        struct sk_buff_head prequeue;
        struct task_struct *task;
        struct iovec *iov;
        int memory;
        int len;
    } ucopy;

    u32 snd_wl1;
    u32 snd_wnd;
    u32 max_window;
    u32 mss_cache;
    u32 window_clamp;
    u32 rcv_ssthresh;

    u16 advmss;
    u8 unused;
    u8 nonagle : 4, thin_lto : 1, thin_dupack : 1, repair : 1, frto : 1;
    u8 repair_queue;
    u8 do_early_retrans : 1, syn_data : 1, syn_fastopen : 1, syn_data_acked : 1, is_cwnd_limited : 1;
    u32 tlp_high_seq;

    u32 srtt_us;     // smoothed RTT << 3
    u32 mdev_us;     // mean deviation << 2
    u32 mdev_max_us;
    u32 rttvar_us;
    u32 rtt_seq;

    u32 packets_out;
    u32 retrans_out;
    u32 max_packets_out;
    u32 max_packets_seq;

    u16 urg_data;
    u8 ecn_flags;
    u8 reordering;
    u32 snd_up;

    u8 keepalive_probes;
    struct tcp_options_received rx_opt;

    u32 snd_ssthresh;
    u32 snd_cwnd;
    u32 snd_cwnd_cnt;
    u32 snd_cwnd_clamp;
    u32 snd_cwnd_used;
    u32 snd_cwnd_stamp;
    u32 prior_cwnd;
    u32 prr_delivered;
    u32 prr_out;

    u32 rcv_wnd;
    u32 write_seq;
    u32 notsent_lowat;
    u32 pushed_seq;
    u32 lost_out;
    u32 sacked_out;
    u32 fackets_out;
    u32 tso_deferred;

    struct sk_buff *lost_skb_hint;
    struct sk_buff *retransmit_skb_hint;

    struct sk_buff_head out_of_order_queue;

    struct tcp_sack_block duplicate_sack[1];
    struct tcp_sack_block selective_acks[4];
    struct tcp_sack_block recv_sack_cache[4];

    struct sk_buff *highest_sack;
    int lost_cnt_hint;
    u32 retransmit_high;
    u32 lost_retrans_low;
    u32 prior_ssthresh;
    u32 high_seq;
    u32 retrans_stamp;
    u32 undo_marker;
    int undo_retrans;
    u32 total_retrans;

    u32 urg_seq;
    unsigned int keepalive_time;
    unsigned int keepalive_intvl;
    int linger2;

    struct {
        u32 rtt;
        u32 seq;
        u32 time;
    } rcv_rtt_est;

    struct {
        int space;
        u32 seq;
        u32 time;
    } rcvq_space;

    struct {
        u32 probe_seq_start;
        u32 probe_seq_end;
    } mtu_probe;
    u32 mtu_info;

    const struct tcp_sock_af_ops *af_specific;
    struct tcp_md5sig_info *md5sig_info;

    struct tcp_fastopen_request *fastopen_req;
    struct request_sock *fastopen_rsk;
};

static inline struct tcp_sock *tcp_sk(const struct sock *sk) { return (struct tcp_sock *)sk; }

// packets_out - (sacked_out + lost_out) + retrans_out
static inline unsigned int tcp_packets_in_flight(const struct tcp_sock *tp)
{
    return tp->packets_out - (tp->sacked_out + tp->lost_out) + tp->retrans_out;
}
static inline bool tcp_in_slow_start(const struct tcp_sock *tp) { return tp->snd_cwnd <= tp->snd_ssthresh; }
static inline bool tcp_is_sack(const struct tcp_sock *tp) { return tp->rx_opt.sack_ok != 0; }
static inline bool tcp_is_reno(const struct tcp_sock *tp) { return !tcp_is_sack(tp); }
static inline u32 tcp_wnd_end(const struct tcp_sock *tp) { return tp->snd_una + tp->snd_wnd; }
static inline bool tcp_urg_mode(const struct tcp_sock *tp) { return tp->snd_up != tp->snd_una; }
static inline bool tcp_in_cwnd_reduction(const struct sock *sk)
{
    u8 st = inet_csk(sk)->icsk_ca_state;
    return st == TCP_CA_CWR || st == TCP_CA_Recovery;
}
// Whether the window may grow: in slow start while the flight used half
// of it, afterwards only when the last flight filled it.
static inline bool tcp_is_cwnd_limited(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_in_slow_start(tp))
        return tp->snd_cwnd < 2 * tp->max_packets_out;
    return tp->is_cwnd_limited;
}
static inline s32 tcp_receive_window(const struct tcp_sock *tp)
{
    s32 win = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
    return win < 0 ? 0 : win;
}
// Header prediction: the fourth header word (data offset, flags, window)
// a plain in-order ACK carries, ACK the only flag, the window unscaled.
static inline void __tcp_fast_path_on(struct tcp_sock *tp, u32 snd_wnd)
{
    tp->pred_flags = cpu_to_be32(((u32)tp->tcp_header_len << 26) | (u32)TCP_FLAG_ACK << 8 | snd_wnd);
}
static inline void tcp_fast_path_on(struct tcp_sock *tp) { __tcp_fast_path_on(tp, tp->snd_wnd >> tp->rx_opt.snd_wscale); }
// Prediction only while nothing needs the slow path: no holes, an open
// window, room in the receive buffer, no urgent data.
static inline void tcp_fast_path_check(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    if (skb_queue_empty(&tp->out_of_order_queue) && tp->rcv_wnd && atomic_read(&sk->sk_rmem_alloc) < sk->sk_rcvbuf &&
        !tp->urg_data)
        tcp_fast_path_on(tp);
}

// The TCP clock: the low 32 bits of the tick count.
static inline u32 tcp_time_stamp() { return (u32)jiffies; }

// ---- settings (global; net.ipv4's sysctl table shows them)

extern int sysctl_tcp_timestamps;     // 1
extern int sysctl_tcp_window_scaling; // 1
extern int sysctl_tcp_sack;           // 1
extern int sysctl_tcp_fack;           // 1
extern int sysctl_tcp_dsack;          // 1
extern int sysctl_tcp_reordering;     // 3
extern int sysctl_tcp_early_retrans;  // 3
extern int sysctl_tcp_thin_dupack;    // 0
extern int sysctl_tcp_wmem[3];        // 4096 16384 4 MiB
extern int sysctl_tcp_rmem[3];        // 4096 87380 6 MiB
extern long sysctl_tcp_mem[3];        // pages: low, pressure, high (set at boot)
extern int sysctl_tcp_frto;           // 2; non-zero enables F-RTO after a timeout
// transmission
extern int sysctl_tcp_retrans_collapse;          // 1
extern int sysctl_tcp_workaround_signed_windows; // 0
extern int sysctl_tcp_tso_win_divisor;           // 3
extern int sysctl_tcp_limit_output_bytes;        // 131072
extern int sysctl_tcp_slow_start_after_idle;     // 1
extern int sysctl_tcp_mtu_probing;               // 0
extern int sysctl_tcp_base_mss;                  // 512
extern int sysctl_tcp_autocorking;               // 1
extern int sysctl_tcp_min_tso_segs;              // 2
extern unsigned int sysctl_tcp_notsent_lowat;    // no limit
// receiving
extern int sysctl_tcp_challenge_ack_limit; // 100 per second, all sockets together
extern int sysctl_tcp_stdurg;              // 0: the urgent pointer is one past the byte
extern int sysctl_tcp_adv_win_scale;       // 1
extern int sysctl_tcp_app_win;             // 31
extern int sysctl_tcp_moderate_rcvbuf;     // 1
extern int sysctl_tcp_low_latency;         // 0: the prequeue is used
// timers and the end of connections
extern int sysctl_tcp_syn_retries;         // 6
extern int sysctl_tcp_retries1;            // 3
extern int sysctl_tcp_retries2;            // 15
extern int sysctl_tcp_orphan_retries;      // 0
extern int sysctl_tcp_keepalive_time;      // 7200 s, in ticks
extern int sysctl_tcp_keepalive_probes;    // 9
extern int sysctl_tcp_keepalive_intvl;     // 75 s, in ticks
extern int sysctl_tcp_fin_timeout;         // 60 s, in ticks
extern int sysctl_tcp_thin_linear_timeouts; // 0
extern int sysctl_tcp_max_orphans;         // set at boot
extern int sysctl_tcp_tw_reuse;            // 0
extern int sysctl_tcp_abort_on_overflow;   // 0
extern int sysctl_tcp_rfc1337;             // 0
// SYN cookies, Fast Open, the metrics cache
extern int sysctl_tcp_syncookies;          // 0 off, 1 when the SYN table is full, 2 always
extern int sysctl_tcp_fastopen;            // Fast Open client (0x1) and server bits
extern int sysctl_tcp_no_metrics_save;     // 0

// ---- option parsing and PAWS

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab,
                       struct tcp_fastopen_cookie *foc);
const u8 *tcp_parse_md5sig_option(const struct tcphdr *th);
bool tcp_parse_aligned_timestamp(struct tcp_sock *tp, const struct tcphdr *th);
bool tcp_fast_parse_options(const struct sk_buff *skb, const struct tcphdr *th, struct tcp_sock *tp);
bool tcp_paws_discard(const struct sock *sk, const struct sk_buff *skb);

// Whether the segment's timestamp may be taken: not older than ts_recent
// by more than paws_win, or ts_recent itself too old (or never set) to judge by.
static inline bool tcp_paws_check(const struct tcp_options_received *rx_opt, int paws_win)
{
    if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= paws_win)
        return true;
    if ((long)get_seconds() - rx_opt->ts_recent_stamp >= TCP_PAWS_24DAYS)
        return true;
    // A peer that sent a zero timestamp (some stacks do, once) must not
    // lock us out forever.
    if (!rx_opt->ts_recent)
        return true;
    return false;
}

static inline bool tcp_paws_reject(const struct tcp_options_received *rx_opt, int rst)
{
    if (tcp_paws_check(rx_opt, 0))
        return false;
    // A RST after the peer had time to restart (an MSL) is no old duplicate.
    if (rst && (long)get_seconds() - rx_opt->ts_recent_stamp >= TCP_PAWS_MSL)
        return false;
    return true;
}

static inline void tcp_store_ts_recent(struct tcp_sock *tp)
{
    tp->rx_opt.ts_recent = tp->rx_opt.rcv_tsval;
    tp->rx_opt.ts_recent_stamp = (long)get_seconds();
}

static inline void tcp_replace_ts_recent(struct tcp_sock *tp, u32 seq)
{
    if (tp->rx_opt.saw_tstamp && !after(seq, tp->rcv_wup) && tcp_paws_check(&tp->rx_opt, 0))
        tcp_store_ts_recent(tp);
}

// ---- congestion control

constexpr int TCP_CA_NAME_MAX = 16;
constexpr unsigned long TCP_CONG_NON_RESTRICTED = 0x1;

struct module;
struct tcp_congestion_ops {
    struct list_head list;
    unsigned long flags;
    void (*init)(struct sock *sk);
    void (*release)(struct sock *sk);
    u32 (*ssthresh)(struct sock *sk);
    void (*cong_avoid)(struct sock *sk, u32 ack, u32 acked);
    void (*set_state)(struct sock *sk, u8 new_state);
    void (*cwnd_event)(struct sock *sk, enum tcp_ca_event ev);
    u32 (*undo_cwnd)(struct sock *sk);
    void (*pkts_acked)(struct sock *sk, u32 num_acked, s32 rtt_us);
    void (*get_info)(struct sock *sk, u32 ext, struct sk_buff *skb);
    char name[TCP_CA_NAME_MAX];
    struct module *owner;
};

extern struct tcp_congestion_ops tcp_init_congestion_ops;
extern struct tcp_congestion_ops tcp_reno;

int tcp_register_congestion_control(struct tcp_congestion_ops *ca);
void tcp_unregister_congestion_control(struct tcp_congestion_ops *ca);
struct tcp_congestion_ops *tcp_ca_find(const char *name);
void tcp_init_congestion_control(struct sock *sk);
void tcp_cleanup_congestion_control(struct sock *sk);
int tcp_set_default_congestion_control(const char *name);
void tcp_get_default_congestion_control(char *name);
void tcp_get_available_congestion_control(char *buf, size_t maxlen);
void tcp_get_allowed_congestion_control(char *buf, size_t maxlen);
int tcp_set_allowed_congestion_control(char *allowed);
int tcp_set_congestion_control(struct sock *sk, const char *name);
u32 tcp_slow_start(struct tcp_sock *tp, u32 acked);
void tcp_cong_avoid_ai(struct tcp_sock *tp, u32 w);
u32 tcp_reno_ssthresh(struct sock *sk);
void tcp_reno_cong_avoid(struct sock *sk, u32 ack, u32 acked);
// Registers Reno; part of TCP's boot initialisation.
void tcp_cong_init(void);

static inline void tcp_ca_event(struct sock *sk, enum tcp_ca_event event)
{
    const struct tcp_congestion_ops *ops = inet_csk(sk)->icsk_ca_ops;
    if (ops->cwnd_event)
        ops->cwnd_event(sk, event);
}

static inline void tcp_set_ca_state(struct sock *sk, u8 ca_state)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ca_ops->set_state)
        icsk->icsk_ca_ops->set_state(sk, ca_state);
    icsk->icsk_ca_state = ca_state;
}

// ---- RTT estimation

void tcp_rtt_estimator(struct sock *sk, long mrtt_us);
void tcp_set_rto(struct sock *sk);
u32 tcp_rto_min(const struct sock *sk);
u32 tcp_rto_min_us(const struct sock *sk);
bool tcp_ack_update_rtt(struct sock *sk, int flag, long seq_rtt_us, long sack_rtt_us);
int tcp_ack_update_window(struct sock *sk, const struct sk_buff *skb, u32 ack, u32 ack_seq);
void tcp_rearm_rto(struct sock *sk);
void tcp_update_pacing_rate(struct sock *sk);

// Flags tcp_ack and its helpers pass between them.
enum {
    ACKF_DATA = 0x01,
    ACKF_WIN_UPDATE = 0x02,
    ACKF_DATA_ACKED = 0x04,
    ACKF_RETRANS_DATA_ACKED = 0x08,
    ACKF_SYN_ACKED = 0x10,
    ACKF_DATA_SACKED = 0x20,
    ACKF_ECE = 0x40,
    ACKF_SLOWPATH = 0x100,
    ACKF_ORIG_SACK_ACKED = 0x200,
    ACKF_SND_UNA_ADVANCED = 0x400,
    ACKF_DSACKING_ACK = 0x800,
    ACKF_SACK_RENEGING = 0x2000,
    ACKF_UPDATE_TS_RECENT = 0x4000,
    ACKF_ACKED = ACKF_DATA_ACKED | ACKF_SYN_ACKED,
    ACKF_NOT_DUP = ACKF_DATA | ACKF_WIN_UPDATE | ACKF_ACKED,
    ACKF_CA_ALERT = ACKF_DATA_SACKED | ACKF_ECE,
    ACKF_FORWARD_PROGRESS = ACKF_ACKED | ACKF_DATA_SACKED,
};

// ---- socket set-up

extern struct percpu_counter tcp_sockets_allocated;
void tcp_init_sock(struct sock *sk);
void tcp_sock_destruct(struct sock *sk);
// TCP's boot set-up: memory limits, the tables, the small-queue tasklets,
// the metrics cache, /proc/net/tcp and the registration with IPv4.
void tcp_init(void);

// ---- constants of segments and timers

constexpr u16 OPT_SACK_PERMITTED = 0x1;
constexpr u16 OPT_TIMESTAMPS = 0x2;
constexpr u16 OPT_MD5SIG = 0x4;
constexpr u16 OPT_WINDOW_SCALE = 0x8;
constexpr u16 OPT_FASTOPEN_COOKIE = 0x100;

constexpr unsigned int MAX_TCP_OPTION_SPACE = 40;
constexpr int MAX_TCP_HEADER = 304;
constexpr unsigned int TCPOLEN_MSS_ALIGNED = 4;
constexpr unsigned int TCPOLEN_WSCALE_ALIGNED = 4;
constexpr unsigned int TCPOLEN_SACKPERM_ALIGNED = 4;
constexpr unsigned int TCPOLEN_SACK_BASE_ALIGNED = 4;
constexpr unsigned int TCPOLEN_MD5SIG_ALIGNED = 20;
// The least payload a segment we send carries, whatever the peer announced.
constexpr int TCP_MIN_SND_MSS = 48;
// The queue-transmit result "queued, but the queue is congested".
constexpr int NET_XMIT_CN = 2;

// Timing of the timers, in ticks.
constexpr u32 TCP_RESOURCE_PROBE_INTERVAL = 125; // 500 ms
constexpr u32 TCP_DELACK_MIN = 10;               // 40 ms
constexpr u32 TCP_DELACK_MAX = 50;               // 200 ms
constexpr u32 TCP_ATO_MIN = 10;                  // the shortest delayed-ACK time
constexpr u32 TCP_TIMEWAIT_LEN = 15000;          // 60 s
constexpr u32 TCP_SYNQ_INTERVAL = 50;
constexpr u32 TCP_RETR_DELAY_OWNED = 12;         // a twentieth of a second
constexpr int TCP_THIN_LINEAR_RETRIES = 6;
constexpr int TCP_ORPHAN_RETRIES_ALIVE = 8;
constexpr u32 TCP_SYNQ_HSIZE_TIMEOUT = 250;      // a request's first SYN-ACK timeout

// ---- MD5 signatures

// A peer address a key is bound to: IPv4 uses the first word.
union tcp_md5_addr {
    __be32 a4;
    __be32 a6[4];
};

// One signing key, per peer address.  Readers walk the list under RCU or
// the socket lock; a deleted key is freed after a grace period.
struct tcp_md5sig_key {
    struct hlist_node node;
    u8 keylen;
    u8 family;
    union tcp_md5_addr addr;
    u8 key[TCP_MD5SIG_MAXKEYLEN];
    struct rcu_head rcu;
};

struct tcp_md5sig_info {
    struct hlist_head head;
    struct rcu_head rcu;
};

// The IPv4 pseudo-header the signature covers.
struct tcp4_pseudohdr {
    __be32 saddr;
    __be32 daddr;
    u8 pad;
    u8 protocol;
    __be16 len;
};
static_assert(sizeof(struct tcp4_pseudohdr) == 12, "tcp4_pseudohdr");

union tcp_md5sum_block {
    struct tcp4_pseudohdr ip4;
    u8 ip6[40]; // source, destination, length (32 bits), three zero bytes and the protocol
};

// This CPU's hashing area, used with bottom halves off: its own "md5"
// transform and room for the pseudo-header.
struct tcp_md5sig_pool {
    struct hash_desc md5_desc;
    union tcp_md5sum_block md5_blk;
};

// The address family's signing operations of a full socket.
struct tcp_sock_af_ops {
    struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, struct sock *addr_sk);
    int (*calc_md5_hash)(char *location, struct tcp_md5sig_key *md5, const struct sock *sk,
                         const struct request_sock *req, const struct sk_buff *skb);
    int (*md5_parse)(struct sock *sk, char __user *optval, int optlen);
};

// The MD5 operations of a request (the type, not the request_sock_ops
// record of the same name).
struct tcp_request_sock_ops {
    struct tcp_md5sig_key *(*md5_lookup)(struct sock *sk, struct request_sock *req);
    int (*calc_md5_hash)(char *location, struct tcp_md5sig_key *md5, const struct sock *sk,
                         const struct request_sock *req, const struct sk_buff *skb);
};

// ---- connection requests and TIME-WAIT

// A pending connection of a TCP listener.
struct tcp_request_sock {
    struct inet_request_sock req;
    const struct tcp_request_sock_ops *af_specific; // MD5 operations
    struct sock *listener; // the listener a Fast Open child holds, else none
    u32 rcv_isn;
    u32 snt_isn;
    u32 snt_synack; // tick of the first SYN-ACK (a cookie child: the echoed stamp)
    u32 rcv_nxt;
};
static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
    return (struct tcp_request_sock *)req;
}

// What stays of a TCP connection in TIME-WAIT.
struct tcp_timewait_sock {
    struct inet_timewait_sock tw_sk;
    u32 tw_rcv_nxt;
    u32 tw_snd_nxt;
    u32 tw_rcv_wnd;
    u32 tw_ts_offset;
    u32 tw_ts_recent;
    long tw_ts_recent_stamp; // seconds; 0: no timestamp recorded
    struct tcp_md5sig_key *tw_md5_key;
};
static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk)
{
    return (struct tcp_timewait_sock *)sk;
}

// Verdicts for a segment that reached a TIME-WAIT sock.
enum tcp_tw_status {
    TCP_TW_SUCCESS = 0,
    TCP_TW_RST = 1,
    TCP_TW_ACK = 2,
    TCP_TW_SYN = 3,
};

// The advertised MSS of a route: its metric, else the family's default.
static inline u32 tcp_route_advmss(const struct dst_entry *dst)
{
    if (!dst)
        return TCP_MSS_DEFAULT;
    u32 mss = dst_metric_raw(dst, RTAX_ADVMSS);
    if (!mss && dst->ops->default_advmss)
        mss = dst->ops->default_advmss(dst);
    return mss ? mss : TCP_MSS_DEFAULT;
}

// Whether the segment still owes a checksum check and fails it.
static inline bool tcp_checksum_complete(struct sk_buff *skb)
{
    if (skb->csum_valid || skb_csum_unnecessary(skb))
        return false;
    if (__skb_checksum_complete(skb))
        return true;
    skb->csum_valid = 1;
    return false;
}

// Appends to the backlog of a socket a process owns, without a limit
// (the caller has judged the memory already).
static inline void tcp_backlog_append(struct sock *sk, struct sk_buff *skb)
{
    skb_dst_force(skb);
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    skb->next = nullptr;
    sk->sk_backlog.len += (int)skb->truesize;
}

// ---- TCP's tables, protocol records and memory

extern struct proto tcp_prot;
extern struct request_sock_ops tcp_request_sock_ops;
extern struct timewait_sock_ops tcp_timewait_sock_ops;
extern const struct inet_connection_sock_af_ops ipv4_specific;
extern const struct net_protocol tcp_protocol;
extern struct inet_protosw tcp_protosw;
extern const struct tcp_sock_af_ops tcp_sock_ipv4_specific;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv4_ops;

// TCP's memory pool and orphans, referenced from tcp_prot.
extern int tcp_memory_pressure;
extern atomic_long_t tcp_memory_allocated;
extern struct percpu_counter tcp_orphan_count;

// The memory figures a booting TCP starts from: `free_pages` buffer pages
// and an established hash of `ehash_size` buckets.
void tcp_init_mem(unsigned long free_pages, unsigned int ehash_size);
bool tcp_check_oom(struct sock *sk, int shift);
void tcp_enter_memory_pressure(struct sock *sk);

// ---- segment transmission, the write-queue walk, retransmission

// The options of one outgoing segment, built on the stack.
struct tcp_out_options {
    u16 options;
    u16 mss;
    u8 ws;
    u8 num_sack_blocks;
    u8 hash_size;
    u8 *hash_location;
    u32 tsval, tsecr;
    struct tcp_fastopen_cookie *fastopen_cookie;
};

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask);
unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                                     struct tcp_md5sig_key **md5);
// The SYN-ACK's options for a request; *md5 is the request's key or none.
unsigned int tcp_synack_options(struct sock *sk, struct request_sock *req, unsigned int mss, struct sk_buff *skb,
                                struct tcp_out_options *opts, struct tcp_md5sig_key **md5,
                                struct tcp_fastopen_cookie *foc);
void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts);
u32 __tcp_select_window(struct sock *sk);
void tcp_select_initial_window(int __space, u32 mss, u32 *rcv_wnd, u32 *window_clamp, int wscale_ok,
                               u8 *rcv_wscale, u32 init_rcv_wnd);
u32 tcp_default_init_rwnd(u32 mss);
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
int tcp_mtu_to_mss(struct sock *sk, int pmtu);
int tcp_mss_to_mtu(struct sock *sk, int mss);
void tcp_mtup_init(struct sock *sk);
unsigned int tcp_current_mss(struct sock *sk);

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp);
void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle);
void tcp_push_one(struct sock *sk, unsigned int mss_now);
bool tcp_may_send_now(struct sock *sk);
bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle);
void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now);
void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb);
void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited);
void tcp_wfree(struct sk_buff *skb);
void tcp_tasklet_func(unsigned long data);
// Sets up every possible CPU's small-queue list and tasklet, once; TCP's
// boot set-up calls it before the first segment is sent.
void tcp_tasklet_init(void);
void tcp_tsq_handler(struct sock *sk);
void tcp_release_cb(struct sock *sk);

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb);
void tcp_xmit_retransmit_queue(struct sock *sk);
bool tcp_schedule_loss_probe(struct sock *sk);
void tcp_send_loss_probe(struct sock *sk);
// Refuses (-ENOMEM, counted as TCPWqueueTooBig) once the socket's queued
// write memory passes twice its send buffer plus 64 KiB: a peer with a
// tiny MSS could otherwise have the queue cut into millions of segments.
int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp);
int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len);
void __pskb_trim_head(struct sk_buff *skb, int len);
void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr);

// ---- connection control segments

int tcp_connect(struct sock *sk);
void tcp_connect_queue_skb(struct sock *sk, struct sk_buff *skb);
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
                                struct tcp_fastopen_cookie *foc);
int tcp_send_synack(struct sock *sk);
void tcp_send_ack(struct sock *sk);
void tcp_send_delayed_ack(struct sock *sk);
void tcp_send_fin(struct sock *sk);
void tcp_send_active_reset(struct sock *sk, gfp_t priority);
int tcp_xmit_probe_skb(struct sock *sk, int urgent);
void tcp_send_window_probe(struct sock *sk);
int tcp_write_wakeup(struct sock *sk);

// ---- ACK processing, data receive, the input state machine, receive
// buffers and ACK scheduling

int tcp_ack(struct sock *sk, const struct sk_buff *skb, int flag);
int tcp_clean_rtx_queue(struct sock *sk, int prior_fackets, u32 prior_snd_una, long sack_rtt_us);
void tcp_process_tlp_ack(struct sock *sk, u32 ack, int flag);
void tcp_send_challenge_ack(struct sock *sk);
void tcp_resume_early_retransmit(struct sock *sk);

void tcp_data_queue(struct sock *sk, struct sk_buff *skb);
int tcp_queue_rcv(struct sock *sk, struct sk_buff *skb, int hdrlen, bool *fragstolen);
void tcp_fin(struct sock *sk);
void tcp_urg(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th);
void tcp_send_dupack(struct sock *sk, const struct sk_buff *skb);
void tcp_dsack_set(struct sock *sk, u32 seq, u32 end_seq);
void tcp_dsack_extend(struct sock *sk, u32 seq, u32 end_seq);
int tcp_send_rcvq(struct sock *sk, struct msghdr *msg, size_t size);

void tcp_rcv_established(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, unsigned int len);
bool tcp_validate_incoming(struct sock *sk, struct sk_buff *skb, const struct tcphdr *th, int syn_inerr);
void tcp_finish_connect(struct sock *sk, struct sk_buff *skb);
void tcp_reset(struct sock *sk);
void tcp_initialize_rcv_mss(struct sock *sk);

int tcp_win_from_space(int space);
int tcp_space(const struct sock *sk);
int tcp_full_space(const struct sock *sk);
int tcp_try_rmem_schedule(struct sock *sk, struct sk_buff *skb, unsigned int size);
void tcp_init_buffer_space(struct sock *sk);
void tcp_sndbuf_expand(struct sock *sk);
void tcp_rcv_space_adjust(struct sock *sk);
void tcp_grow_window(struct sock *sk, const struct sk_buff *skb);
void tcp_event_data_recv(struct sock *sk, struct sk_buff *skb);
void tcp_rcv_rtt_measure_ts(struct sock *sk, const struct sk_buff *skb);
void __tcp_ack_snd_check(struct sock *sk, int ofo_possible);
void tcp_incr_quickack(struct sock *sk);
void tcp_enter_quickack_mode(struct sock *sk);
bool tcp_in_quickack_mode(const struct sock *sk);
void tcp_check_space(struct sock *sk);

// ---- the SACK scoreboard and loss recovery

int tcp_sacktag_write_queue(struct sock *sk, const struct sk_buff *ack_skb, u32 prior_snd_una, long *sack_rtt_us);
void tcp_update_reordering(struct sock *sk, const int metric, const int ts);
void tcp_check_reno_reordering(struct sock *sk, const int addend);
void tcp_add_reno_sack(struct sock *sk);
void tcp_reset_reno_sack(struct tcp_sock *tp);
// Caps the duplicate-ACK count of a peer without SACK at what the
// outstanding segments allow; true when it had to.
bool tcp_limit_reno_sacked(struct tcp_sock *tp);
void tcp_verify_retransmit_hint(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_skb_mark_lost_uncond_verify(struct tcp_sock *tp, struct sk_buff *skb);
void tcp_disable_fack(struct tcp_sock *tp);
void tcp_fastretrans_alert(struct sock *sk, const int acked, const int prior_unsacked, bool is_dupack, int flag);
void tcp_enter_loss(struct sock *sk, int how);
void tcp_enter_cwr(struct sock *sk, const int set_ssthresh);
void tcp_enter_recovery(struct sock *sk, bool ece_ack);
void tcp_init_cwnd_reduction(struct sock *sk, const bool set_ssthresh);
void tcp_cwnd_reduction(struct sock *sk, const int prior_unsacked, const int fast_rexmit);
void tcp_end_cwnd_reduction(struct sock *sk);
void tcp_try_keep_open(struct sock *sk);
void tcp_undo_cwnd_reduction(struct sock *sk, bool unmark_loss);
bool tcp_try_undo_loss(struct sock *sk, bool frto_undo);
bool tcp_try_undo_recovery(struct sock *sk);
void tcp_mark_head_lost(struct sock *sk, int packets, int mark_head);
void tcp_update_scoreboard(struct sock *sk, int fast_rexmit);
void tcp_simple_retransmit(struct sock *sk);
void tcp_clear_retrans(struct tcp_sock *tp);

// ---- the sending and receiving calls, socket options and the
// connection report, close, shutdown, disconnect and state changes

struct kiocb;
struct page;
struct file;
struct socket;
struct poll_table_struct;
struct pipe_inode_info;

// sending
int tcp_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t size);
int tcp_sendpage(struct sock *sk, struct page *page, int offset, size_t size, int flags);
int tcp_send_mss(struct sock *sk, int *size_goal, int flags);
struct sk_buff *sk_stream_alloc_skb(struct sock *sk, int size, gfp_t gfp);
void tcp_free_fastopen_req(struct tcp_sock *tp);

// receiving
typedef struct read_descriptor_s {
    size_t written;
    size_t count;
    union {
        char __user *buf;
        void *data;
    } arg;
    int error;
} read_descriptor_t;
typedef int (*sk_read_actor_t)(read_descriptor_t *desc, struct sk_buff *skb, unsigned int offset, size_t len);

int tcp_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int nonblock, int flags,
                int *addr_len);
int tcp_read_sock(struct sock *sk, read_descriptor_t *desc, sk_read_actor_t recv_actor);
long tcp_splice_read(struct socket *sock, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
                     unsigned int flags);
struct sk_buff *tcp_recv_skb(struct sock *sk, u32 seq, u32 *off);
void tcp_cleanup_rbuf(struct sock *sk, int copied);
void tcp_prequeue_process(struct sock *sk);
unsigned int tcp_poll(struct file *file, struct socket *sock, struct poll_table_struct *wait);
int tcp_ioctl(struct sock *sk, int cmd, unsigned long arg);

// options and the connection report
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void tcp_get_info(const struct sock *sk, struct tcp_info *info);
// Gives a listener a Fast Open queue of `val` (made on first use, with
// TCP's destructor to free it); -ENOMEM when it cannot be made.
int fastopen_queue_set(struct sock *sk, int val);

// the end of a connection
void tcp_set_state(struct sock *sk, int state);
void tcp_done(struct sock *sk);
void tcp_shutdown(struct sock *sk, int how);
void tcp_close(struct sock *sk, long timeout);
int tcp_disconnect(struct sock *sk, int flags);

// ---- TCP over IPv4

int tcp_v4_rcv(struct sk_buff *skb);
void tcp_v4_early_demux(struct sk_buff *skb);
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
bool tcp_prequeue(struct sock *sk, struct sk_buff *skb);
// Hands a segment that passed the family's checks to its socket: the
// receive routine runs now or from the prequeue, or the segment waits in
// the backlog of a socket a process holds (dropped and counted past the
// buffers' room).  Consumes the segment and the socket reference; the
// receive routine's result.
int tcp_deliver_to_sock(struct sock *sk, struct sk_buff *skb, int (*do_rcv)(struct sock *, struct sk_buff *));
// An ICMP error about a connection (not a listener) that passed the
// family's checks: an attempt to connect ends, an established connection
// learns of it as a hard error only with `recverr`.
void tcp_report_icmp_error(struct sock *sk, int err, bool recverr);
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info);
void tcp_v4_mtu_reduced(struct sock *sk);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v4_init_sock(struct sock *sk);
void tcp_v4_destroy_sock(struct sock *sk);
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, u32 tsval, u32 tsecr, int oif,
                     struct tcp_md5sig_key *key, int reply_flags, u8 tos);
void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
int tcp_v4_send_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req, u16 queue_mapping,
                       struct tcp_fastopen_cookie *foc);
int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp);
void tcp_twsk_destructor(struct sock *sk);
bool tcp_stream_memory_free(const struct sock *sk);
void inet_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
bool tcp_syn_flood_action(struct sock *sk, const struct sk_buff *skb, const char *proto);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
// Registers TCP with IPv4 at start-up: its tables, protocol handler,
// socket type and settings.
void tcp_v4_register(void);

// ---- passive open and TIME-WAIT

void tcp_openreq_init_rwin(struct request_sock *req, struct sock *sk, struct dst_entry *dst);
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                           struct request_sock **prev, bool fastopen);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb);
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
enum tcp_tw_status tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
                                              const struct tcphdr *th);
void tcp_time_wait(struct sock *sk, int state, int timeo);

// ---- timers

void tcp_init_xmit_timers(struct sock *sk);
void tcp_write_timer_handler(struct sock *sk);
void tcp_retransmit_timer(struct sock *sk);
void tcp_delack_timer_handler(struct sock *sk);
void tcp_set_keepalive(struct sock *sk, int val);
bool retransmits_timed_out(struct sock *sk, unsigned int boundary, unsigned int timeout, bool syn_set);
void tcp_write_err(struct sock *sk);
int tcp_out_of_resources(struct sock *sk, bool do_reset);
void tcp_syn_ack_timeout(struct sock *sk, struct request_sock *req);
void tcp_send_probe0(struct sock *sk);

// ---- MD5 signatures: keys, hashing and the inbound check

struct tcp_md5sig_key *tcp_md5_do_lookup(struct sock *sk, const union tcp_md5_addr *addr, int family);
int tcp_md5_do_add(struct sock *sk, const union tcp_md5_addr *addr, int family, const u8 *newkey, u8 newkeylen,
                   gfp_t gfp);
int tcp_md5_do_del(struct sock *sk, const union tcp_md5_addr *addr, int family);
// Frees the whole list of a socket being destroyed.
void tcp_clear_md5_list(struct sock *sk);
// The signature option's record from the user, of the given family
// (0, -EINVAL or -EFAULT), and what it asks for a peer's key: a length of
// 0 deletes it, above 80 is refused.
struct tcp_md5sig;
int tcp_md5_copy_cmd(struct tcp_md5sig *cmd, char __user *optval, int optlen, sa_family_t family);
int tcp_md5_apply_cmd(struct sock *sk, const struct tcp_md5sig *cmd, const union tcp_md5_addr *addr, int family);
int tcp_v4_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
struct tcp_md5sig_key *tcp_v4_md5_lookup(struct sock *sk, struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v4_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_v4_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb);
int tcp_v4_md5_hash_hdr(char *md5_hash, struct tcp_md5sig_key *key, __be32 daddr, __be32 saddr,
                        const struct tcphdr *th);
// The inbound check, first thing for a segment reaching a socket: true
// when the segment must be dropped.
bool tcp_v4_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);
// The inbound check against the key expected for the sender (none: the
// segment must be unsigned): accepted, dropped and counted (a missing or
// unexpected signature), or a signature that could not be computed or
// does not match (the family reports those).
enum tcp_md5_verdict { TCP_MD5_ACCEPT, TCP_MD5_COUNTED, TCP_MD5_FAILED, TCP_MD5_MISMATCH };
int tcp_inbound_md5_verdict(struct sock *sk, const struct sk_buff *skb, struct tcp_md5sig_key *expected,
                            int (*calc)(char *, struct tcp_md5sig_key *, const struct sock *,
                                        const struct request_sock *, const struct sk_buff *));
bool tcp_alloc_md5sig_pool(void);
struct tcp_md5sig_pool *tcp_get_md5sig_pool(void);
void tcp_put_md5sig_pool(void);
int tcp_md5_hash_header(struct tcp_md5sig_pool *hp, const struct tcphdr *th);
int tcp_md5_hash_skb_data(struct tcp_md5sig_pool *hp, const struct sk_buff *skb, unsigned int header_len);
int tcp_md5_hash_key(struct tcp_md5sig_pool *hp, const struct tcp_md5sig_key *key);
// Adds a kernel buffer (a pseudo-header) to the pool's running digest.
int tcp_md5_hash_buf(struct tcp_md5sig_pool *hp, const void *buf, unsigned int len);

// ---- SYN cookies.  The minute counter steps every 60 s.

constexpr u32 TCP_SYNCOOKIE_PERIOD = 60 * HZ;
constexpr u32 TCP_SYNCOOKIE_VALID = 3 * HZ; // after the listener's last overflow
extern const u16 msstab[4];
u32 cookie_v4_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
u32 __cookie_v4_init_sequence(const struct iphdr *iph, const struct tcphdr *th, u16 *mssp);
int __cookie_v4_check(const struct iphdr *iph, const struct tcphdr *th, u32 cookie);
u32 cookie_init_timestamp(struct request_sock *req);
bool cookie_check_timestamp(struct tcp_options_received *tcp_opt, struct net *net, bool *ecn_ok);
struct ip_options;
struct sock *cookie_v4_check(struct sock *sk, struct sk_buff *skb, struct ip_options *opt);
// Whether the listener sent a cookie lately enough to accept one back.
bool cookie_overflowed_recently(const struct sock *sk);
// After the family's check of a pure ACK's cookie gave `mss` (0: not a
// valid cookie): counts it, and parses the ACK's options with the SYN's
// restored from the echoed timestamp.  False: the ACK stays the
// listener's.
bool cookie_ack_options(struct sock *sk, struct sk_buff *skb, int mss, struct tcp_options_received *opt,
                        bool *ecn_ok);
// What every family's request rebuilt from a cookie ACK holds: the
// cookie's MSS, the options the timestamp carried, ports, interface and
// mark (the addresses are the family's).
void cookie_request_init(struct request_sock *req, struct sock *sk, const struct sk_buff *skb,
                         const struct tcp_options_received *opt, u32 cookie, int mss, bool ecn_ok);
// The window of the rebuilt request and its child from the listener's
// syn_recv_sock, queued for accept; none (the request freed) on failure.
struct sock *cookie_make_child(struct sock *sk, struct sk_buff *skb, struct request_sock *req, struct dst_entry *dst);

// ---- the Fast Open server

constexpr int TFO_CLIENT_ENABLE = 1;
constexpr int TFO_SERVER_ENABLE = 2;
constexpr int TFO_CLIENT_NO_COOKIE = 4;
constexpr int TFO_SERVER_COOKIE_NOT_REQD = 0x200;
// A listener gets a Fast Open queue without TCP_FASTOPEN: its length is
// the listen backlog (0x400) or the setting's upper 16 bits (0x800).
constexpr int TFO_SERVER_WO_SOCKOPT1 = 0x400;
constexpr int TFO_SERVER_WO_SOCKOPT2 = 0x800;
constexpr int TCP_FASTOPEN_KEY_LENGTH = 16;
constexpr int TCP_FASTOPEN_COOKIE_SIZE = 8;
struct crypto_cipher;
struct tcp_fastopen_context {
    struct crypto_cipher *tfm;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    struct rcu_head rcu;
};
extern struct tcp_fastopen_context *tcp_fastopen_ctx;
void tcp_fastopen_init_key_once(bool publish);
int tcp_fastopen_reset_cipher(void *key, unsigned int len);
bool __tcp_fastopen_cookie_gen(const void *path, struct tcp_fastopen_cookie *foc);
void tcp_fastopen_cookie_gen(__be32 src, __be32 dst, struct tcp_fastopen_cookie *foc);
void tcp_fastopen_ctx_free(struct rcu_head *head);
bool tcp_try_fastopen(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                      struct tcp_fastopen_cookie *foc, struct dst_entry *dst);

// ---- the metrics cache and the Fast Open client cache

enum tcp_metric_index {
    TCP_METRIC_RTT,
    TCP_METRIC_RTTVAR,
    TCP_METRIC_SSTHRESH,
    TCP_METRIC_CWND,
    TCP_METRIC_REORDERING,
    TCP_METRIC_RTT_US,    // replies only
    TCP_METRIC_RTTVAR_US, // replies only
    __TCP_METRIC_MAX,
};
constexpr int TCP_METRIC_MAX = TCP_METRIC_REORDERING;
void tcp_init_metrics(struct sock *sk);
void tcp_update_metrics(struct sock *sk);
bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check);
void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst);
bool tcp_remember_stamp(struct sock *sk);
bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw);
void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss);
void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost);
u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst);
// Boot: the per-namespace tables and the "tcp_metrics" netlink family.
void tcp_metrics_init(void);
void tcp_metrics_flush_all(struct net *net);

// ---- /proc/net/tcp

enum tcp_seq_states {
    TCP_SEQ_STATE_LISTENING,
    TCP_SEQ_STATE_OPENREQ,
    TCP_SEQ_STATE_ESTABLISHED,
};
// One listed family (its name, family, file and sequence operations) and
// the cursor of an open listing; both are laid out in tcp_proc.cpp.
struct tcp_seq_afinfo;
struct tcp_iter_state;
struct inode;
int tcp_proc_register(struct net *net, struct tcp_seq_afinfo *afinfo);
void tcp_proc_unregister(struct net *net, struct tcp_seq_afinfo *afinfo);
int tcp_seq_open(struct inode *inode, struct file *file);
int tcp4_proc_init(void);
void tcp4_proc_exit(void);

} // extern "C"
