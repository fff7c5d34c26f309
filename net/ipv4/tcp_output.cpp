// TCP's sending side: the one place every segment of a full socket gets
// its header (options, window, urgent pointer, ECN bits), the MSS
// bookkeeping, the walk over the unsent part of the write queue with its
// congestion, receive-window, Nagle, TSO-deferral and small-queue tests,
// and the retransmission paths with the write-queue surgery they need
// (splitting, trimming acknowledged bytes, collapsing small segments).
#include <tovix/bitops.h>
#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/inet_ecn.h>
#include <tovix/interrupt.h>
#include <tovix/ktime.h>
#include <tovix/net.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/irqflags.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>

int sysctl_tcp_retrans_collapse = 1;
int sysctl_tcp_workaround_signed_windows;
int sysctl_tcp_tso_win_divisor = 3;
int sysctl_tcp_limit_output_bytes = 131072;
int sysctl_tcp_slow_start_after_idle = 1;

namespace {

// The write queue: sent-but-unacknowledged segments, then unsent ones
// starting at sk_send_head.
struct sk_buff *wq_head(const struct sock *sk) { return skb_peek(&sk->sk_write_queue); }
struct sk_buff *wq_tail(const struct sock *sk) { return skb_peek_tail(&sk->sk_write_queue); }
bool wq_is_last(const struct sock *sk, const struct sk_buff *skb)
{
    return skb_queue_is_last(&sk->sk_write_queue, skb);
}
struct sk_buff *wq_next(const struct sock *sk, const struct sk_buff *skb)
{
    return wq_is_last(sk, skb) ? nullptr : skb->next;
}
void advance_send_head(struct sock *sk, const struct sk_buff *skb)
{
    sk->sk_send_head = wq_next(sk, skb);
}

// Frees a segment leaving the write queue, returning its memory.
void wq_free_skb(struct sock *sk, struct sk_buff *skb)
{
    sk->sk_wmem_queued -= (int)skb->truesize;
    sk_mem_uncharge(sk, (int)skb->truesize);
    __kfree_skb(skb);
}

void charge_skb(struct sock *sk, struct sk_buff *skb)
{
    sk->sk_wmem_queued += (int)skb->truesize;
    sk_mem_charge(sk, (int)skb->truesize);
}

// A segment buffer with `size` bytes of linear room after the header
// room, paired with its clone so that a later transmission clones cheaply
// and the pair tells whether the last clone is still below TCP.
struct sk_buff *alloc_tx_skb(struct sock *sk, int size, gfp_t gfp)
{
    int hdr = sk->sk_prot->max_header ? sk->sk_prot->max_header : 160;
    struct sk_buff *skb = alloc_skb_fclone((unsigned int)(((size + 3) & ~3) + hdr), gfp);
    if (!skb)
        return nullptr;
    if (!sk_wmem_schedule(sk, (int)skb->truesize)) {
        __kfree_skb(skb);
        return nullptr;
    }
    skb_reserve(skb, hdr);
    return skb;
}

struct net *tcp_net(const struct sock *sk) { return sock_net(sk); }

// The flight's pcount change must also move the scoreboard counters.
void set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    if (skb->len <= mss_now || skb->ip_summed == CHECKSUM_NONE) {
        shinfo->gso_segs = 1;
        shinfo->gso_size = 0;
        shinfo->gso_type = 0;
    } else {
        shinfo->gso_segs = (u16)((skb->len + mss_now - 1) / mss_now);
        shinfo->gso_size = (u16)mss_now;
        shinfo->gso_type = (u16)sk->sk_gso_type;
    }
}

u32 current_ssthresh(const struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (tcp_in_cwnd_reduction(sk))
        return tp->snd_ssthresh;
    u32 three_q = (tp->snd_cwnd >> 1) + (tp->snd_cwnd >> 2);
    return tp->snd_ssthresh > three_q ? tp->snd_ssthresh : three_q;
}

u32 rto_capped(const struct sock *sk)
{
    u32 rto = inet_csk(sk)->icsk_rto;
    return rto < TCP_RTO_MAX ? rto : TCP_RTO_MAX;
}

struct dst_entry *sk_route(const struct sock *sk) { return sk->sk_dst_cache; }

} // namespace

extern "C" {

// ---------------------------------------------------------------- options

void tcp_options_write(__be32 *ptr, struct tcp_sock *tp, struct tcp_out_options *opts)
{
    u8 *p = (u8 *)ptr;
    u16 options = opts->options;

    auto put32 = [&p](u32 v) {
        p[0] = (u8)(v >> 24);
        p[1] = (u8)(v >> 16);
        p[2] = (u8)(v >> 8);
        p[3] = (u8)v;
        p += 4;
    };

    if (options & OPT_MD5SIG) {
        put32(TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_MD5SIG << 8 | TCPOLEN_MD5SIG);
        opts->hash_location = p;
        p += 16;
    }
    if (opts->mss)
        put32((u32)TCPOPT_MSS << 24 | TCPOLEN_MSS << 16 | opts->mss);
    if (options & OPT_TIMESTAMPS) {
        if (options & OPT_SACK_PERMITTED) {
            put32(TCPOPT_SACK_PERM << 24 | TCPOLEN_SACK_PERM << 16 | TCPOPT_TIMESTAMP << 8 | TCPOLEN_TIMESTAMP);
            options &= (u16)~OPT_SACK_PERMITTED;
        } else {
            put32(TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_TIMESTAMP << 8 | TCPOLEN_TIMESTAMP);
        }
        put32(opts->tsval);
        put32(opts->tsecr);
    }
    if (options & OPT_SACK_PERMITTED)
        put32(TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_SACK_PERM << 8 | TCPOLEN_SACK_PERM);
    if (options & OPT_WINDOW_SCALE)
        put32(TCPOPT_NOP << 24 | TCPOPT_WINDOW << 16 | TCPOLEN_WINDOW << 8 | opts->ws);
    if (opts->num_sack_blocks) {
        put32(TCPOPT_NOP << 24 | TCPOPT_NOP << 16 | TCPOPT_SACK << 8 |
              (u32)(TCPOLEN_SACK_BASE + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK));
        // The D-SACK block first, then the others.
        int dsack = tp->rx_opt.dsack ? 1 : 0;
        for (int i = 0; i < opts->num_sack_blocks; ++i) {
            const struct tcp_sack_block &b = (dsack && i == 0) ? tp->duplicate_sack[0] : tp->selective_acks[i - dsack];
            put32(b.start_seq);
            put32(b.end_seq);
        }
        tp->rx_opt.dsack = 0;
    }
    if ((options & OPT_FASTOPEN_COOKIE) && opts->fastopen_cookie) {
        const struct tcp_fastopen_cookie *foc = opts->fastopen_cookie;
        int len = foc->len;
        *p++ = TCPOPT_EXP;
        *p++ = (u8)(TCPOLEN_EXP_FASTOPEN_BASE + len);
        *p++ = (u8)(TCPOPT_FASTOPEN_MAGIC >> 8);
        *p++ = (u8)TCPOPT_FASTOPEN_MAGIC;
        memcpy(p, foc->val, (size_t)len);
        p += len;
        if ((len & 3) == 2) {
            *p++ = TCPOPT_NOP;
            *p++ = TCPOPT_NOP;
        }
    }
}

static struct tcp_md5sig_key *tcp_md5_key_of(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!tp->af_specific || !tp->af_specific->md5_lookup || !tp->md5sig_info)
        return nullptr;
    return tp->af_specific->md5_lookup(sk, sk);
}

unsigned int tcp_established_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                                     struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int size = 0;

    opts->options = 0;
    *md5 = tcp_md5_key_of(sk);
    if (*md5) {
        opts->options |= OPT_MD5SIG;
        size += TCPOLEN_MD5SIG_ALIGNED;
    }
    if (tp->rx_opt.tstamp_ok) {
        opts->options |= OPT_TIMESTAMPS;
        opts->tsval = skb ? TCP_SKB_CB(skb)->when + tp->tsoffset : 0;
        opts->tsecr = tp->rx_opt.ts_recent;
        size += TCPOLEN_TSTAMP_ALIGNED;
    }
    unsigned int eff_sacks = tp->rx_opt.num_sacks + tp->rx_opt.dsack;
    if (eff_sacks) {
        unsigned int room = (MAX_TCP_OPTION_SPACE - size - TCPOLEN_SACK_BASE_ALIGNED) / TCPOLEN_SACK_PERBLOCK;
        opts->num_sack_blocks = (u8)(eff_sacks < room ? eff_sacks : room);
        if (opts->num_sack_blocks)
            size += TCPOLEN_SACK_BASE_ALIGNED + opts->num_sack_blocks * TCPOLEN_SACK_PERBLOCK;
    }
    return size;
}

static unsigned int fastopen_space(int len) { return (unsigned int)((TCPOLEN_EXP_FASTOPEN_BASE + len + 3) & ~3); }

// The options of our SYN.
static unsigned int tcp_syn_options(struct sock *sk, struct sk_buff *skb, struct tcp_out_options *opts,
                                    struct tcp_md5sig_key **md5)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;

    *md5 = tcp_md5_key_of(sk);
    if (*md5) {
        opts->options |= OPT_MD5SIG;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
    }

    struct dst_entry *dst = sk_route(sk);
    if (dst) {
        u32 advmss = dst_metric(dst, RTAX_ADVMSS);
        if (advmss && advmss < tp->advmss)
            tp->advmss = (u16)advmss;
    }
    opts->mss = tp->advmss;
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (sysctl_tcp_timestamps && !*md5) {
        opts->options |= OPT_TIMESTAMPS;
        opts->tsval = TCP_SKB_CB(skb)->when + tp->tsoffset;
        opts->tsecr = tp->rx_opt.ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (sysctl_tcp_window_scaling) {
        opts->ws = tp->rx_opt.rcv_wscale;
        opts->options |= OPT_WINDOW_SCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (sysctl_tcp_sack) {
        opts->options |= OPT_SACK_PERMITTED;
        if (!(opts->options & OPT_TIMESTAMPS))
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    struct tcp_fastopen_request *fo = tp->fastopen_req;
    if (fo && fo->cookie.len >= 0) {
        unsigned int need = fastopen_space(fo->cookie.len);
        if (remaining >= need) {
            opts->options |= OPT_FASTOPEN_COOKIE;
            opts->fastopen_cookie = &fo->cookie;
            remaining -= need;
            tp->syn_fastopen = 1;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

unsigned int tcp_synack_options(struct sock *sk, struct request_sock *req, unsigned int mss, struct sk_buff *skb,
                                struct tcp_out_options *opts, struct tcp_md5sig_key **md5,
                                struct tcp_fastopen_cookie *foc)
{
    struct inet_request_sock *ireq = inet_rsk(req);
    unsigned int remaining = MAX_TCP_OPTION_SPACE;

    // The request's own MD5 lookup belongs to its family; callers that
    // sign pass the key found there.
    if (*md5) {
        opts->options |= OPT_MD5SIG;
        remaining -= TCPOLEN_MD5SIG_ALIGNED;
        // Timestamps and a digest do not fit together with SACK blocks.
        if (ireq->sack_ok)
            ireq->tstamp_ok = 0;
    }
    if (tcp_sk(sk)->rx_opt.user_mss && tcp_sk(sk)->rx_opt.user_mss < mss)
        mss = tcp_sk(sk)->rx_opt.user_mss;
    opts->mss = (u16)mss;
    remaining -= TCPOLEN_MSS_ALIGNED;

    if (ireq->wscale_ok) {
        opts->ws = ireq->rcv_wscale;
        opts->options |= OPT_WINDOW_SCALE;
        remaining -= TCPOLEN_WSCALE_ALIGNED;
    }
    if (ireq->tstamp_ok) {
        opts->options |= OPT_TIMESTAMPS;
        opts->tsval = TCP_SKB_CB(skb)->when;
        opts->tsecr = req->ts_recent;
        remaining -= TCPOLEN_TSTAMP_ALIGNED;
    }
    if (ireq->sack_ok) {
        opts->options |= OPT_SACK_PERMITTED;
        if (!ireq->tstamp_ok)
            remaining -= TCPOLEN_SACKPERM_ALIGNED;
    }
    if (foc && foc->len >= 0) {
        unsigned int need = fastopen_space(foc->len);
        if (remaining >= need) {
            opts->options |= OPT_FASTOPEN_COOKIE;
            opts->fastopen_cookie = foc;
            remaining -= need;
        }
    }
    return MAX_TCP_OPTION_SPACE - remaining;
}

// ---------------------------------------------------------------- windows

static int win_from_space(int space)
{
    return sysctl_tcp_adv_win_scale <= 0 ? space >> (-sysctl_tcp_adv_win_scale)
                                         : space - (space >> sysctl_tcp_adv_win_scale);
}

u32 __tcp_select_window(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    int mss = icsk->icsk_ack.rcv_mss;
    int free_space = win_from_space(sk->sk_rcvbuf - atomic_read(&sk->sk_rmem_alloc));
    int full_space = win_from_space(sk->sk_rcvbuf);
    int allowed_space = full_space;
    if ((u32)full_space > tp->window_clamp)
        full_space = (int)tp->window_clamp;
    if (mss > full_space)
        mss = full_space;

    if (free_space < full_space / 2) {
        icsk->icsk_ack.quick = 0;
        if (sk->sk_prot->memory_pressure && *sk->sk_prot->memory_pressure) {
            u32 cap = 4U * tp->advmss;
            if (tp->rcv_ssthresh > cap)
                tp->rcv_ssthresh = cap;
        }
        free_space = free_space < 0 ? 0 : free_space & ~((1 << tp->rx_opt.rcv_wscale) - 1);
        if (free_space < allowed_space / 16 || free_space < mss)
            return 0;
    }
    if ((u32)free_space > tp->rcv_ssthresh)
        free_space = (int)tp->rcv_ssthresh;

    u32 window = tp->rcv_wnd;
    if (tp->rx_opt.rcv_wscale) {
        u32 unit = 1U << tp->rx_opt.rcv_wscale;
        window = ((u32)free_space + unit - 1) & ~(unit - 1);
    } else if (mss > 0) {
        if ((int)window <= free_space - mss || (int)window > free_space)
            window = (u32)((free_space / mss) * mss);
        else if (mss == full_space && free_space > (int)window + (full_space >> 1))
            window = (u32)free_space;
    }
    return window;
}

// The window for a non-SYN segment: never below what is still offered.
static u16 tcp_select_window(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct net *net = tcp_net(sk);
    u32 old_win = tp->rcv_wnd;
    u32 cur_win = (u32)tcp_receive_window(tp);
    u32 new_win = __tcp_select_window(sk);

    if (new_win < cur_win) {
        if (new_win == 0)
            NET_INC_STATS(net, TOVIX_MIB_TCPWANTZEROWINDOWADV);
        u32 unit = 1U << tp->rx_opt.rcv_wscale;
        new_win = (cur_win + unit - 1) & ~(unit - 1);
    }
    tp->rcv_wnd = new_win;
    tp->rcv_wup = tp->rcv_nxt;

    u32 cap = (!tp->rx_opt.rcv_wscale && sysctl_tcp_workaround_signed_windows) ? 32767U
                                                                                 : 65535U << tp->rx_opt.rcv_wscale;
    if (new_win > cap)
        new_win = cap;
    new_win >>= tp->rx_opt.rcv_wscale;

    if (new_win == 0) {
        tp->pred_flags = 0;
        if (old_win)
            NET_INC_STATS(net, TOVIX_MIB_TCPTOZEROWINDOWADV);
    } else if (old_win == 0) {
        NET_INC_STATS(net, TOVIX_MIB_TCPFROMZEROWINDOWADV);
    }
    return (u16)new_win;
}

u32 tcp_default_init_rwnd(u32 mss)
{
    u32 init_rwnd = 20;
    if (mss > 1460) {
        init_rwnd = 29200 / mss;
        if (init_rwnd < 2)
            init_rwnd = 2;
    }
    return init_rwnd;
}

void tcp_select_initial_window(int __space, __u32 mss, __u32 *rcv_wnd, __u32 *window_clamp, int wscale_ok,
                               __u8 *rcv_wscale, __u32 init_rcv_wnd)
{
    unsigned int space = __space < 0 ? 0 : (unsigned int)__space;

    if (*window_clamp == 0)
        *window_clamp = 65535U << TCP_MAX_WSCALE;
    if (space > *window_clamp)
        space = *window_clamp;
    if (mss && space > mss)
        space = (space / mss) * mss;

    *rcv_wnd = sysctl_tcp_workaround_signed_windows ? (space < 32767 ? space : 32767) : space;
    *rcv_wscale = 0;
    if (wscale_ok) {
        u32 top = (u32)sysctl_tcp_rmem[2] > (u32)sysctl_rmem_max ? (u32)sysctl_tcp_rmem[2] : (u32)sysctl_rmem_max;
        if (top > *window_clamp)
            top = *window_clamp;
        while (top > 65535 && *rcv_wscale < TCP_MAX_WSCALE) {
            top >>= 1;
            (*rcv_wscale)++;
        }
    }
    if (mss > (1U << *rcv_wscale)) {
        u32 segs = init_rcv_wnd ? init_rcv_wnd : tcp_default_init_rwnd(mss);
        if (*rcv_wnd > mss * segs)
            *rcv_wnd = mss * segs;
    }
    u32 clamp = 65535U << *rcv_wscale;
    if (*window_clamp > clamp)
        *window_clamp = clamp;
}

// ---------------------------------------------------------------- MSS

// Only a family with a fragment header (IPv6) has routes that want every
// packet fragmented; IPv4 routes never do.
static bool route_fragments_all(const struct sock *) { return false; }

int tcp_mtu_to_mss(struct sock *sk, int pmtu)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    int mss_now = pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);

    if (icsk->icsk_af_ops->net_frag_header_len && route_fragments_all(sk))
        mss_now -= icsk->icsk_af_ops->net_frag_header_len;
    if (mss_now > tp->rx_opt.mss_clamp)
        mss_now = tp->rx_opt.mss_clamp;
    mss_now -= icsk->icsk_ext_hdr_len;
    // The floor holds for the payload itself, after the option bytes: a
    // peer announcing a tiny MSS with every option must not shrink our
    // segments to a few bytes each.
    mss_now -= tp->tcp_header_len - (int)sizeof(struct tcphdr);
    if (mss_now < TCP_MIN_SND_MSS)
        mss_now = TCP_MIN_SND_MSS;
    return mss_now;
}

int tcp_mss_to_mtu(struct sock *sk, int mss)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct inet_connection_sock *icsk = inet_csk(sk);
    int mtu = mss + tp->tcp_header_len + icsk->icsk_ext_hdr_len + icsk->icsk_af_ops->net_header_len;
    if (icsk->icsk_af_ops->net_frag_header_len && route_fragments_all(sk))
        mtu += icsk->icsk_af_ops->net_frag_header_len;
    return mtu;
}

void tcp_mtup_init(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    icsk->icsk_mtup.enabled = sysctl_tcp_mtu_probing > 1;
    icsk->icsk_mtup.search_high =
        tp->rx_opt.mss_clamp + (int)sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
    icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, sysctl_tcp_base_mss);
    icsk->icsk_mtup.probe_size = 0;
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (icsk->icsk_mtup.search_high > (int)pmtu)
        icsk->icsk_mtup.search_high = (int)pmtu;
    int mss_now = tcp_mtu_to_mss(sk, (int)pmtu);

    int cutoff = tp->max_window >= 512 ? (int)(tp->max_window >> 1) : (int)tp->max_window;
    if (cutoff && mss_now > cutoff) {
        // A tiny peer window must not shrink segments below the floor
        // either (68 bytes of IP datagram leave too little with options).
        int floor = 68 - tp->tcp_header_len;
        if (floor < TCP_MIN_SND_MSS)
            floor = TCP_MIN_SND_MSS;
        mss_now = cutoff > floor ? cutoff : floor;
    }
    icsk->icsk_pmtu_cookie = pmtu;
    if (icsk->icsk_mtup.enabled) {
        int low = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low);
        if (low < mss_now)
            mss_now = low;
    }
    tp->mss_cache = (u32)mss_now;
    return (unsigned int)mss_now;
}

unsigned int tcp_current_mss(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    const struct dst_entry *dst = sk_route(sk);
    u32 mss_now = tp->mss_cache;

    if (dst) {
        u32 mtu = dst_mtu(dst);
        if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
            mss_now = tcp_sync_mss(sk, mtu);
    }
    struct tcp_out_options opts = {};
    struct tcp_md5sig_key *md5;
    unsigned int header_len = tcp_established_options(sk, nullptr, &opts, &md5) + sizeof(struct tcphdr);
    if (header_len != tp->tcp_header_len) {
        int delta = (int)header_len - tp->tcp_header_len;
        int mss = (int)mss_now - delta;
        // Never below the floor: a full SACK option must not leave a
        // segment with a handful of payload bytes.
        mss_now = (u32)(mss < TCP_MIN_SND_MSS ? TCP_MIN_SND_MSS : mss);
    }
    return mss_now;
}

// ---------------------------------------------------------------- transmit

// The window shrinks after idle: it no longer reflects the path.
static void tcp_cwnd_restart(struct sock *sk, const struct dst_entry *dst)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();
    u32 restart_cwnd = tcp_init_cwnd(tp, dst);
    u32 cwnd = tp->snd_cwnd;

    tcp_ca_event(sk, CA_EVENT_CWND_RESTART);
    tp->snd_ssthresh = current_ssthresh(sk);
    if (restart_cwnd > cwnd)
        restart_cwnd = cwnd;
    s32 delta = (s32)(now - tp->lsndtime) - (s32)inet_csk(sk)->icsk_rto;
    while (delta > 0 && cwnd > restart_cwnd) {
        cwnd >>= 1;
        delta -= (s32)inet_csk(sk)->icsk_rto;
    }
    tp->snd_cwnd = cwnd > restart_cwnd ? cwnd : restart_cwnd;
    tp->snd_cwnd_stamp = now;
    tp->snd_cwnd_used = 0;
}

static void tcp_event_data_sent(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();
    const struct dst_entry *dst = sk_route(sk);

    if (sysctl_tcp_slow_start_after_idle && !tp->packets_out && (s32)(now - tp->lsndtime) > (s32)icsk->icsk_rto)
        tcp_cwnd_restart(sk, dst);
    tp->lsndtime = now;
    if ((u32)(now - icsk->icsk_ack.lrcvtime) < icsk->icsk_ack.ato && !(dst && dst_metric(dst, RTAX_QUICKACK)))
        icsk->icsk_ack.pingpong = 1;
}

static void tcp_event_ack_sent(struct sock *sk, unsigned int pkts)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    if (icsk->icsk_ack.quick) {
        if (pkts >= icsk->icsk_ack.quick) {
            icsk->icsk_ack.quick = 0;
            icsk->icsk_ack.ato = TCP_ATO_MIN;
        } else {
            icsk->icsk_ack.quick -= (u8)pkts;
        }
    }
    icsk->icsk_ack.pending = 0;
    icsk->icsk_ack.blocked = 0;
}

int tcp_transmit_skb(struct sock *sk, struct sk_buff *skb, int clone_it, gfp_t gfp_mask)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct inet_sock *inet = inet_sk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (clone_it) {
        skb->skb_mstamp.stamp_us = (u32)(ktime_to_ns(ktime_get()) / 1000);
        skb->skb_mstamp.stamp_jiffies = tcp_time_stamp();
        // A buffer whose data is already shared must not have a header
        // pushed into it a second time: send a private copy.
        skb = skb_cloned(skb) ? pskb_copy(skb, gfp_mask) : skb_clone(skb, gfp_mask);
        if (!skb)
            return -ENOBUFS;
        skb->tstamp = 0;
    }

    struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
    struct tcp_out_options opts = {};
    struct tcp_md5sig_key *md5 = nullptr;
    unsigned int tcp_options_size;
    if (tcb->tcp_flags & TCPHDR_SYN)
        tcp_options_size = tcp_syn_options(sk, skb, &opts, &md5);
    else
        tcp_options_size = tcp_established_options(sk, skb, &opts, &md5);
    unsigned int tcp_header_size = tcp_options_size + sizeof(struct tcphdr);

    if (tcp_packets_in_flight(tp) == 0)
        tcp_ca_event(sk, CA_EVENT_TX_START);

    skb->ooo_okay = atomic_read(&sk->sk_wmem_alloc) == 1;

    skb_push(skb, tcp_header_size);
    skb_reset_transport_header(skb);
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = tcp_wfree;
    (void)atomic_add_return((int)skb->truesize, &sk->sk_wmem_alloc);

    struct tcphdr *th = tcp_hdr(skb);
    th->source = inet->inet_sport;
    th->dest = inet->inet_dport;
    th->seq = htonl(tcb->seq);
    th->ack_seq = htonl(tp->rcv_nxt);
    *(((__be16 *)th) + 6) = htons((u16)(((tcp_header_size >> 2) << 12) | tcb->tcp_flags));
    th->check = 0;
    th->urg_ptr = 0;

    if (tcb->tcp_flags & TCPHDR_SYN)
        th->window = htons((u16)(tp->rcv_wnd < 65535 ? tp->rcv_wnd : 65535));
    else
        th->window = htons(tcp_select_window(sk));

    if (tcp_urg_mode(tp) && before(tcb->seq, tp->snd_up)) {
        if (before(tp->snd_up, tcb->seq + 0x10000)) {
            th->urg_ptr = htons((u16)(tp->snd_up - tcb->seq));
            th->urg = 1;
        } else if (after(tcb->seq + 0xFFFF, tp->snd_nxt)) {
            th->urg_ptr = htons(0xFFFF);
            th->urg = 1;
        }
    }

    tcp_options_write((__be32 *)(th + 1), tp, &opts);

    if (!(tcb->tcp_flags & TCPHDR_SYN) && (tp->ecn_flags & ECN_NEGOTIATED)) {
        if (skb->len != tcp_header_size && !before(tcb->seq, tp->snd_nxt)) {
            inet->tos = (u8)((inet->tos & ~INET_ECN_MASK) | INET_ECN_ECT_0);
            if (tp->ecn_flags & ECN_SEND_CWR) {
                tp->ecn_flags &= (u8)~ECN_SEND_CWR;
                th->cwr = 1;
                skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
            }
        } else {
            inet->tos = (u8)(inet->tos & ~INET_ECN_MASK);
        }
        if (tp->ecn_flags & ECN_ECHO_CE)
            th->ece = 1;
    }

    if (md5) {
        sk_nocaps_add(sk, (u64)NETIF_F_GSO_MASK);
        tp->af_specific->calc_md5_hash((char *)opts.hash_location, md5, sk, nullptr, skb);
    }

    icsk->icsk_af_ops->send_check(sk, skb);

    if (tcb->tcp_flags & TCPHDR_ACK)
        tcp_event_ack_sent(sk, (unsigned int)tcp_skb_pcount(skb));
    if (skb->len != tcp_header_size)
        tcp_event_data_sent(sk);
    if (after(tcb->end_seq, tp->snd_nxt) || tcb->seq == tcb->end_seq)
        TCP_ADD_STATS(tcp_net(sk), TCP_MIB_OUTSEGS, (unsigned long)tcp_skb_pcount(skb));

    int err = icsk->icsk_af_ops->queue_xmit(sk, skb, &inet->cork.fl);
    if (err <= 0)
        return err;
    tcp_enter_cwr(sk, 1);
    return err == NET_XMIT_CN ? 0 : err;
}

// ---------------------------------------------------------------- write queue

void tcp_set_skb_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    set_skb_tso_segs(sk, skb, mss_now);
}

int tcp_init_tso_segs(const struct sock *sk, struct sk_buff *skb, unsigned int mss_now)
{
    int tso_segs = tcp_skb_pcount(skb);
    if (!tso_segs || (tso_segs > 1 && (unsigned int)tcp_skb_mss(skb) != mss_now)) {
        set_skb_tso_segs(sk, skb, mss_now);
        tso_segs = tcp_skb_pcount(skb);
    }
    return tso_segs;
}

bool tcp_nagle_check(bool partial, const struct tcp_sock *tp, int nonagle)
{
    bool small_out = after(tp->snd_sml, tp->snd_una) && !after(tp->snd_sml, tp->snd_nxt);
    return partial && ((nonagle & NAGLE_CORK) || (!nonagle && tp->packets_out && small_out));
}

static bool nagle_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss, int nonagle)
{
    if (nonagle & NAGLE_PUSH)
        return true;
    if (tcp_urg_mode(tp) || (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
        return true;
    return !tcp_nagle_check(skb->len < cur_mss, tp, nonagle);
}

static unsigned int cwnd_quota(const struct tcp_sock *tp, const struct sk_buff *skb)
{
    if ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) && tcp_skb_pcount(skb) == 1)
        return 1;
    u32 in_flight = tcp_packets_in_flight(tp);
    return in_flight < tp->snd_cwnd ? tp->snd_cwnd - in_flight : 0;
}

static bool snd_wnd_test(const struct tcp_sock *tp, const struct sk_buff *skb, unsigned int cur_mss)
{
    u32 end_seq = TCP_SKB_CB(skb)->end_seq;
    if (skb->len > cur_mss)
        end_seq = TCP_SKB_CB(skb)->seq + cur_mss;
    return !after(end_seq, tcp_wnd_end(tp));
}

bool tcp_may_send_now(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    struct sk_buff *skb = sk->sk_send_head;
    if (!skb)
        return false;
    unsigned int cur_mss = tcp_current_mss(sk);
    tcp_init_tso_segs(sk, skb, cur_mss);
    int nonagle = wq_is_last(sk, skb) ? tp->nonagle : NAGLE_PUSH;
    return nagle_test(tp, skb, cur_mss, nonagle) && cwnd_quota(tp, skb) && snd_wnd_test(tp, skb, cur_mss);
}

void tcp_event_new_data_sent(struct sock *sk, const struct sk_buff *skb)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int prior_packets = tp->packets_out;

    advance_send_head(sk, skb);
    tp->snd_nxt = TCP_SKB_CB(skb)->end_seq;
    tp->packets_out += (u32)tcp_skb_pcount(skb);
    if (!prior_packets || icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS ||
        icsk->icsk_pending == ICSK_TIME_LOSS_PROBE)
        tcp_rearm_rto(sk);
    NET_ADD_STATS(tcp_net(sk), TOVIX_MIB_TCPORIGDATASENT, (unsigned long)tcp_skb_pcount(skb));
}

void tcp_cwnd_validate(struct sock *sk, bool is_cwnd_limited)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();

    if (!before(tp->snd_una, tp->max_packets_seq) || tp->packets_out > tp->max_packets_out) {
        tp->max_packets_out = tp->packets_out;
        tp->max_packets_seq = tp->snd_nxt;
        tp->is_cwnd_limited = is_cwnd_limited;
    }
    if (tcp_is_cwnd_limited(sk)) {
        tp->snd_cwnd_used = 0;
        tp->snd_cwnd_stamp = now;
        return;
    }
    if (tp->packets_out > tp->snd_cwnd_used)
        tp->snd_cwnd_used = tp->packets_out;
    if (sysctl_tcp_slow_start_after_idle && (s32)(now - tp->snd_cwnd_stamp) >= (s32)inet_csk(sk)->icsk_rto) {
        // Application-limited for an RTO: decay the unused part.
        if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open && sk->sk_socket &&
            !test_bit(SOCKF_NOSPACE, &sk->sk_socket->flags)) {
            u32 init = tcp_init_cwnd(tp, sk_route(sk));
            u32 win_used = tp->snd_cwnd_used > init ? tp->snd_cwnd_used : init;
            if (win_used < tp->snd_cwnd) {
                tp->snd_ssthresh = current_ssthresh(sk);
                tp->snd_cwnd = (tp->snd_cwnd + win_used) >> 1;
            }
            tp->snd_cwnd_used = 0;
        }
        tp->snd_cwnd_stamp = now;
    }
}

// Splits an unsent segment whose data lies wholly in page fragments.
static int tso_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len, unsigned int mss_now, gfp_t gfp)
{
    if (skb->len != skb->data_len)
        return tcp_fragment(sk, skb, len, mss_now, gfp);
    struct sk_buff *buff = alloc_tx_skb(sk, 0, gfp);
    if (!buff)
        return -ENOMEM;
    unsigned int nlen = skb->len - len;
    charge_skb(sk, buff);
    buff->truesize += nlen;
    skb->truesize -= nlen;

    struct tcp_skb_cb *ocb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
    ncb->seq = ocb->seq + len;
    ncb->end_seq = ocb->end_seq;
    ocb->end_seq = ncb->seq;
    u8 flags = ocb->tcp_flags;
    ocb->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    ncb->tcp_flags = flags;
    ncb->sacked = 0;
    buff->ip_summed = skb->ip_summed = CHECKSUM_PARTIAL;
    skb_split(skb, buff, len);
    set_skb_tso_segs(sk, skb, mss_now);
    set_skb_tso_segs(sk, buff, mss_now);
    skb_header_release(buff);
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
    return 0;
}

// Whether to hold a TSO segment back for a larger send.
static bool tcp_tso_should_defer(struct sock *sk, struct sk_buff *skb, bool *is_cwnd_limited)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 now = tcp_time_stamp();

    if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN)
        goto send_now;
    if (inet_csk(sk)->icsk_ca_state != TCP_CA_Open)
        goto send_now;
    if (tp->tso_deferred && (u32)((now & 0x7fffffff) - (tp->tso_deferred >> 1)) > 1)
        goto send_now;
    {
        u32 in_flight = tcp_packets_in_flight(tp);
        if (in_flight >= tp->snd_cwnd)
            goto send_now; // the caller's quota already stopped it
        u32 send_win = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
        u32 cong_win = (tp->snd_cwnd - in_flight) * tp->mss_cache;
        u32 limit = send_win < cong_win ? send_win : cong_win;
        u32 goal = (u32)tp->xmit_size_goal_segs * tp->mss_cache;
        u32 gso_max = sk->sk_gso_max_size ? sk->sk_gso_max_size : 65536;
        if (limit >= (gso_max < goal ? gso_max : goal))
            goto send_now;
        if (!wq_is_last(sk, skb) && limit >= skb->len)
            goto send_now;
        int d = sysctl_tcp_tso_win_divisor;
        if (d) {
            u32 chunk = tp->snd_cwnd * tp->mss_cache;
            if (tp->snd_wnd < chunk)
                chunk = tp->snd_wnd;
            if (limit >= chunk / (u32)d)
                goto send_now;
        } else if (limit > 3 * tp->mss_cache) {
            goto send_now;
        }
        if (!tp->tso_deferred)
            tp->tso_deferred = 1 | (now << 1);
        if (cong_win < send_win && cong_win < skb->len)
            *is_cwnd_limited = true;
        return true;
    }
send_now:
    tp->tso_deferred = 0;
    return false;
}

static unsigned int tcp_mss_split_point(const struct sock *sk, const struct sk_buff *skb, unsigned int mss_now,
                                        unsigned int max_segs, int nonagle)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    u32 window = tcp_wnd_end(tp) - TCP_SKB_CB(skb)->seq;
    u32 max_len = mss_now * max_segs;
    if (max_len <= window && !wq_is_last(sk, skb))
        return max_len;
    u32 needed = skb->len < window ? skb->len : window;
    if (max_len <= needed)
        return max_len;
    u32 partial = needed % mss_now;
    if (tcp_nagle_check(partial != 0, tp, nonagle))
        return needed - partial;
    return needed;
}

// Sends one larger segment to find out whether the path carries it.
// Returns 0 to stop sending, -1 when no probe was sent, 1 when it was.
static int tcp_mtu_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);

    if (!icsk->icsk_mtup.enabled || icsk->icsk_mtup.probe_size || icsk->icsk_ca_state != TCP_CA_Open ||
        tp->snd_cwnd < 11 || tp->rx_opt.num_sacks || tp->rx_opt.dsack)
        return -1;

    int mss_now = (int)tcp_current_mss(sk);
    int probe_size = 2 * (int)tp->mss_cache;
    int size_needed = probe_size + (tp->reordering + 1) * (int)tp->mss_cache;
    if (probe_size > tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_high))
        return -1;
    if ((int)(tp->write_seq - tp->snd_nxt) < size_needed)
        return -1;
    if ((int)tp->snd_wnd < size_needed)
        return -1;
    if (after(tp->snd_nxt + (u32)size_needed, tcp_wnd_end(tp)))
        return 0;
    if (tcp_packets_in_flight(tp) + 2 > tp->snd_cwnd)
        return tcp_packets_in_flight(tp) ? 0 : -1;

    struct sk_buff *nskb = alloc_tx_skb(sk, probe_size, GFP_ATOMIC_CTX);
    if (!nskb)
        return -1;
    charge_skb(sk, nskb);
    struct sk_buff *skb = sk->sk_send_head;
    struct tcp_skb_cb *pcb = TCP_SKB_CB(nskb);
    pcb->seq = TCP_SKB_CB(skb)->seq;
    pcb->end_seq = pcb->seq + (u32)probe_size;
    pcb->tcp_flags = TCPHDR_ACK;
    pcb->sacked = 0;
    nskb->ip_summed = skb->ip_summed;
    nskb->csum = 0;
    __skb_queue_before(&sk->sk_write_queue, skb, nskb);
    sk->sk_send_head = nskb;

    int len = 0;
    while (len < probe_size && skb && skb != (struct sk_buff *)&sk->sk_write_queue) {
        struct sk_buff *next = wq_next(sk, skb);
        int copy = (int)skb->len < probe_size - len ? (int)skb->len : probe_size - len;
        if (skb_copy_bits(skb, 0, skb_put(nskb, (unsigned int)copy), copy) < 0)
            break;
        if (nskb->ip_summed != CHECKSUM_PARTIAL)
            nskb->csum = csum_block_add(nskb->csum, skb_checksum(skb, 0, copy, 0), len);
        if ((int)skb->len <= copy) {
            pcb->tcp_flags |= TCP_SKB_CB(skb)->tcp_flags;
            __skb_unlink(skb, &sk->sk_write_queue);
            wq_free_skb(sk, skb);
        } else {
            TCP_SKB_CB(nskb)->tcp_flags |= (u8)(TCP_SKB_CB(skb)->tcp_flags & ~(TCPHDR_FIN | TCPHDR_PSH));
            if (!skb_shinfo(skb)->nr_frags) {
                skb_pull(skb, (unsigned int)copy);
                if (skb->ip_summed != CHECKSUM_PARTIAL)
                    skb->csum = csum_partial(skb->data, (int)skb->len, 0);
            } else {
                __pskb_trim_head(skb, copy);
                set_skb_tso_segs(sk, skb, (unsigned int)mss_now);
            }
            TCP_SKB_CB(skb)->seq += (u32)copy;
        }
        len += copy;
        skb = next;
    }
    set_skb_tso_segs(sk, nskb, nskb->len);
    TCP_SKB_CB(nskb)->when = tcp_time_stamp();
    if (!tcp_transmit_skb(sk, nskb, 1, GFP_ATOMIC_CTX)) {
        tp->snd_cwnd--;
        tcp_event_new_data_sent(sk, nskb);
        icsk->icsk_mtup.probe_size = tcp_mss_to_mtu(sk, (int)nskb->len);
        tp->mtu_probe.probe_seq_start = TCP_SKB_CB(nskb)->seq;
        tp->mtu_probe.probe_seq_end = TCP_SKB_CB(nskb)->end_seq;
        return 1;
    }
    return -1;
}

bool tcp_write_xmit(struct sock *sk, unsigned int mss_now, int nonagle, int push_one, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned int sent_pkts = 0;
    bool is_cwnd_limited = false;

    if (!push_one) {
        int result = tcp_mtu_probe(sk);
        if (!result)
            return false;
        if (result > 0)
            sent_pkts = 1;
    }

    struct sk_buff *skb;
    while ((skb = sk->sk_send_head)) {
        int tso_segs = tcp_init_tso_segs(sk, skb, mss_now);

        if (tp->repair && tp->repair_queue == TCP_SEND_QUEUE) {
            TCP_SKB_CB(skb)->when = tcp_time_stamp();
            goto repair;
        }
        {
            unsigned int quota = cwnd_quota(tp, skb);
            if (!quota) {
                is_cwnd_limited = true;
                if (push_one == 2)
                    quota = 1;
                else
                    break;
            }
            if (!snd_wnd_test(tp, skb, mss_now))
                break;
            if (tso_segs == 1) {
                if (!nagle_test(tp, skb, mss_now, wq_is_last(sk, skb) ? nonagle : NAGLE_PUSH))
                    break;
            } else if (!push_one && tcp_tso_should_defer(sk, skb, &is_cwnd_limited)) {
                break;
            }

            u32 limit_bytes = (u32)sysctl_tcp_limit_output_bytes;
            if ((sk->sk_pacing_rate >> 10) > limit_bytes)
                limit_bytes = sk->sk_pacing_rate >> 10;
            if ((u32)atomic_read(&sk->sk_wmem_alloc) > limit_bytes) {
                set_bit(TSQ_THROTTLED, reinterpret_cast<volatile bitmap_word *>(&tp->tsq_flags));
                // A completion may have run just before the bit was set.
                __atomic_thread_fence(__ATOMIC_SEQ_CST);
                if ((u32)atomic_read(&sk->sk_wmem_alloc) > limit_bytes)
                    break;
            }

            unsigned int limit = mss_now;
            if (tso_segs > 1 && !tcp_urg_mode(tp)) {
                unsigned int max_segs = sk->sk_gso_max_segs ? sk->sk_gso_max_segs : 65535;
                limit = tcp_mss_split_point(sk, skb, mss_now, quota < max_segs ? quota : max_segs, nonagle);
            }
            if (skb->len > limit && tso_fragment(sk, skb, limit, mss_now, gfp))
                break;
            TCP_SKB_CB(skb)->when = tcp_time_stamp();
            if (tcp_transmit_skb(sk, skb, 1, gfp))
                break;
        }
    repair:
        tcp_event_new_data_sent(sk, skb);
        if (skb->len < (unsigned int)tcp_skb_pcount(skb) * mss_now)
            tp->snd_sml = TCP_SKB_CB(skb)->end_seq;
        sent_pkts += (unsigned int)tcp_skb_pcount(skb);
        if (push_one)
            break;
    }

    if (sent_pkts) {
        if (tcp_in_cwnd_reduction(sk))
            tp->prr_out += sent_pkts;
        if (push_one != 2)
            tcp_schedule_loss_probe(sk);
        tcp_cwnd_validate(sk, is_cwnd_limited);
        return false;
    }
    if (push_one == 2)
        return true;
    return !tp->packets_out && sk->sk_send_head;
}

void __tcp_push_pending_frames(struct sock *sk, unsigned int cur_mss, int nonagle)
{
    if (sk->sk_state == TCP_CLOSE)
        return;
    if (tcp_write_xmit(sk, cur_mss, nonagle, 0, GFP_ATOMIC_CTX) && !tcp_sk(sk)->packets_out &&
        !inet_csk(sk)->icsk_pending)
        inet_csk_reset_xmit_timer(sk, ICSK_TIME_PROBE0, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
}

void tcp_push_one(struct sock *sk, unsigned int mss_now)
{
    struct sk_buff *skb = sk->sk_send_head;
    if (!skb || skb->len < mss_now) {
        pr_warn("TCP: push of a short or missing send head\n");
        return;
    }
    tcp_write_xmit(sk, mss_now, NAGLE_PUSH, 1, sk->sk_allocation);
}

// ---------------------------------------------------------------- small queues

namespace {
struct tsq_tasklet {
    struct tasklet_struct tasklet;
    struct list_head head;
};
DEFINE_PER_CPU(struct tsq_tasklet, tsq_tasklet);

volatile bitmap_word *tsq_bits(struct tcp_sock *tp) { return reinterpret_cast<volatile bitmap_word *>(&tp->tsq_flags); }
} // namespace

void tcp_tsq_handler(struct sock *sk)
{
    int st = sk->sk_state;
    if (st == TCP_ESTABLISHED || st == TCP_FIN_WAIT1 || st == TCP_CLOSING || st == TCP_CLOSE_WAIT ||
        st == TCP_LAST_ACK)
        tcp_write_xmit(sk, tcp_current_mss(sk), tcp_sk(sk)->nonagle, 0, GFP_ATOMIC_CTX);
}

void tcp_tasklet_func(unsigned long data)
{
    struct tsq_tasklet *tsq = (struct tsq_tasklet *)data;
    struct list_head list;
    unsigned long flags;

    local_irq_save(flags);
    INIT_LIST_HEAD(&list);
    list_splice_init(&tsq->head, &list);
    local_irq_restore(flags);

    while (!list_empty(&list)) {
        struct tcp_sock *tp = list_entry(list.next, struct tcp_sock, tsq_node);
        list_del(&tp->tsq_node);
        struct sock *sk = (struct sock *)tp;

        bh_lock_sock(sk);
        if (!sock_owned_by_user(sk))
            tcp_tsq_handler(sk);
        else
            set_bit(TCP_TSQ_DEFERRED, tsq_bits(tp));
        bh_unlock_sock(sk);

        clear_bit(TSQ_QUEUED, tsq_bits(tp));
        sk_free(sk); // the reference tcp_wfree kept
    }
}

void tcp_wfree(struct sk_buff *skb)
{
    struct sock *sk = skb->sk;
    struct tcp_sock *tp = tcp_sk(sk);

    if (test_and_clear_bit(TSQ_THROTTLED, tsq_bits(tp)) && !test_and_set_bit(TSQ_QUEUED, tsq_bits(tp))) {
        // One byte of the packet stays charged: it keeps the socket alive
        // until the tasklet has run for it.
        (void)atomic_sub_return((int)skb->truesize - 1, &sk->sk_wmem_alloc);
        unsigned long flags;
        local_irq_save(flags);
        struct tsq_tasklet *tsq = this_cpu_ptr(&tsq_tasklet);
        list_add(&tp->tsq_node, &tsq->head);
        tasklet_schedule(&tsq->tasklet);
        local_irq_restore(flags);
        return;
    }
    sock_wfree(skb);
}

void tcp_tasklet_init(void)
{
    // Once: a second call would drop sockets already listed.
    static bool done;
    if (__atomic_exchange_n(&done, true, __ATOMIC_ACQ_REL))
        return;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct tsq_tasklet *tsq = &per_cpu(tsq_tasklet, cpu);
        INIT_LIST_HEAD(&tsq->head);
        tasklet_init(&tsq->tasklet, tcp_tasklet_func, (unsigned long)tsq);
    }
}

constexpr unsigned long TCP_DEFERRED_ALL =
    (1UL << TCP_TSQ_DEFERRED) | (1UL << TCP_WRITE_TIMER_DEFERRED) | (1UL << TCP_DELACK_TIMER_DEFERRED) |
    (1UL << TCP_MTU_REDUCED_DEFERRED);

void tcp_release_cb(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    unsigned long flags = __atomic_load_n(&tp->tsq_flags, __ATOMIC_RELAXED);
    unsigned long nflags;
    do {
        if (!(flags & TCP_DEFERRED_ALL))
            return;
        nflags = flags & ~TCP_DEFERRED_ALL;
    } while (!__atomic_compare_exchange_n(&tp->tsq_flags, &flags, nflags, false, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));

    if (flags & (1UL << TCP_TSQ_DEFERRED))
        tcp_tsq_handler(sk);
    // The handlers below may take the socket's lock-owning paths again.
    sk->sk_lock.owned = 0;
    if (flags & (1UL << TCP_WRITE_TIMER_DEFERRED)) {
        tcp_write_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_DELACK_TIMER_DEFERRED)) {
        tcp_delack_timer_handler(sk);
        __sock_put(sk);
    }
    if (flags & (1UL << TCP_MTU_REDUCED_DEFERRED)) {
        inet_csk(sk)->icsk_af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
}

// ---------------------------------------------------------------- queue surgery

void tcp_adjust_pcount(struct sock *sk, const struct sk_buff *skb, int decr)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u8 sacked = TCP_SKB_CB(skb)->sacked;

    tp->packets_out -= (u32)decr;
    if (sacked & CB_SACKED)
        tp->sacked_out -= (u32)decr;
    if (sacked & CB_RETRANSMITTED)
        tp->retrans_out -= (u32)decr;
    if (sacked & CB_LOST)
        tp->lost_out -= (u32)decr;
    if (tcp_is_reno(tp) && decr > 0)
        tp->sacked_out -= tp->sacked_out < (u32)decr ? tp->sacked_out : (u32)decr;
    if (tcp_is_sack(tp) && tp->sacked_out && tp->highest_sack &&
        before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->highest_sack)->seq))
        tp->fackets_out -= (u32)decr;
    if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
        ((tp->rx_opt.sack_ok & TCP_FACK_ENABLED) || (sacked & CB_SACKED)))
        tp->lost_cnt_hint -= decr;
    if (tp->sacked_out + tp->lost_out > tp->packets_out)
        pr_warn("TCP: scoreboard over the flight: sacked %u lost %u out %u\n", tp->sacked_out, tp->lost_out,
                tp->packets_out);
}

// How far the write queue may grow by splitting before we refuse: a peer
// announcing a tiny MSS must not make us cut the queue into millions of
// pieces.
static bool wqueue_too_big(const struct sock *sk)
{
    // In 64 bits: twice a send buffer near the int limit must not wrap.
    return (long long)sk->sk_wmem_queued > 2LL * sk->sk_sndbuf + 0x10000;
}

int tcp_fragment(struct sock *sk, struct sk_buff *skb, u32 len, unsigned int mss_now, gfp_t gfp)
{
    struct tcp_sock *tp = tcp_sk(sk);

    if (len > skb->len) {
        pr_warn("TCP: split at %u beyond a %u-byte segment\n", len, skb->len);
        return -EINVAL;
    }
    if (wqueue_too_big(sk)) {
        NET_INC_STATS(tcp_net(sk), TOVIX_MIB_TCPWQUEUETOOBIG);
        return -ENOMEM;
    }
    int nsize = (int)skb_headlen(skb) - (int)len;
    if (nsize < 0)
        nsize = 0;
    if (skb_unclone(skb, gfp))
        return -ENOMEM;
    struct sk_buff *buff = alloc_tx_skb(sk, nsize, gfp);
    if (!buff)
        return -ENOMEM;
    charge_skb(sk, buff);
    unsigned int moved = skb->len - len - (unsigned int)nsize;
    buff->truesize += moved;
    skb->truesize -= moved;

    struct tcp_skb_cb *ocb = TCP_SKB_CB(skb), *ncb = TCP_SKB_CB(buff);
    ncb->seq = ocb->seq + len;
    ncb->end_seq = ocb->end_seq;
    ocb->end_seq = ncb->seq;
    u8 flags = ocb->tcp_flags;
    ocb->tcp_flags = (u8)(flags & ~(TCPHDR_FIN | TCPHDR_PSH));
    ncb->tcp_flags = flags;
    ncb->sacked = ocb->sacked;

    if (!skb_shinfo(skb)->nr_frags && skb->ip_summed != CHECKSUM_PARTIAL) {
        buff->csum = skb_copy_and_csum_bits(skb, (int)len, skb_put(buff, (unsigned int)nsize), nsize, 0);
        skb_trim(skb, len);
        skb->csum = csum_block_sub(skb->csum, buff->csum, (int)len);
    } else {
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb_split(skb, buff, len);
    }
    buff->ip_summed = skb->ip_summed;
    ncb->when = ocb->when;
    buff->tstamp = skb->tstamp;

    int old_factor = tcp_skb_pcount(skb);
    set_skb_tso_segs(sk, skb, mss_now);
    set_skb_tso_segs(sk, buff, mss_now);
    if (!before(tp->snd_nxt, ncb->end_seq)) {
        int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    skb_header_release(buff);
    __skb_queue_after(&sk->sk_write_queue, skb, buff);
    return 0;
}

void __pskb_trim_head(struct sk_buff *skb, int len)
{
    struct skb_shared_info *shinfo = skb_shinfo(skb);
    int eat = len < (int)skb_headlen(skb) ? len : (int)skb_headlen(skb);
    if (eat) {
        __skb_pull(skb, (unsigned int)eat);
        len -= eat;
        if (!len)
            return;
    }
    eat = len;
    int k = 0;
    for (int i = 0; i < shinfo->nr_frags; i++) {
        int size = (int)skb_frag_size(&shinfo->frags[i]);
        if (size <= eat) {
            skb_frag_unref(skb, i);
            eat -= size;
        } else {
            shinfo->frags[k] = shinfo->frags[i];
            if (eat) {
                shinfo->frags[k].page_offset += (u32)eat;
                skb_frag_size_sub(&shinfo->frags[k], eat);
                eat = 0;
            }
            k++;
        }
    }
    shinfo->nr_frags = (u8)k;
    skb_reset_tail_pointer(skb);
    skb->data_len -= (unsigned int)len;
    skb->len = skb->data_len;
}

int tcp_trim_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
    if (skb_unclone(skb, GFP_ATOMIC_CTX))
        return -ENOMEM;
    __pskb_trim_head(skb, (int)len);
    TCP_SKB_CB(skb)->seq += len;
    skb->ip_summed = CHECKSUM_PARTIAL;
    skb->truesize -= len;
    sk->sk_wmem_queued -= (int)len;
    sk_mem_uncharge(sk, (int)len);
    sock_set_flag(sk, SOCK_QUEUE_SHRUNK);
    if (tcp_skb_pcount(skb) > 1)
        set_skb_tso_segs(sk, skb, (unsigned int)tcp_skb_mss(skb));
    return 0;
}

// ---------------------------------------------------------------- retransmission

static bool can_collapse(const struct sock *sk, const struct sk_buff *skb)
{
    if (tcp_skb_pcount(skb) > 1 || skb_shinfo(skb)->nr_frags || skb_cloned(skb) || skb == sk->sk_send_head ||
        (TCP_SKB_CB(skb)->sacked & CB_SACKED))
        return false;
    return true;
}

static void tcp_collapse_retrans(struct sock *sk, struct sk_buff *to, struct sk_buff *from)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int from_len = (int)from->len;

    if (tp->highest_sack == from && tp->sacked_out)
        tp->highest_sack = to;
    __skb_unlink(from, &sk->sk_write_queue);
    skb_copy_from_linear_data(from, skb_put(to, (unsigned int)from_len), (unsigned int)from_len);
    if (from->ip_summed == CHECKSUM_PARTIAL)
        to->ip_summed = CHECKSUM_PARTIAL;
    else if (to->ip_summed != CHECKSUM_PARTIAL)
        to->csum = csum_block_add(to->csum, from->csum, (int)to->len - from_len);

    TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
    TCP_SKB_CB(to)->tcp_flags |= TCP_SKB_CB(from)->tcp_flags;
    TCP_SKB_CB(to)->sacked |= (u8)(TCP_SKB_CB(from)->sacked & CB_EVER_RETRANSMITTED);
    tp->lost_skb_hint = nullptr;
    if (tp->retransmit_skb_hint == from)
        tp->retransmit_skb_hint = to;
    tcp_adjust_pcount(sk, from, tcp_skb_pcount(from));
    wq_free_skb(sk, from);
}

static void tcp_retrans_try_collapse(struct sock *sk, struct sk_buff *to, int space)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    if (!sysctl_tcp_retrans_collapse || (TCP_SKB_CB(to)->tcp_flags & TCPHDR_SYN))
        return;
    bool first = true;
    struct sk_buff *skb = to;
    while (skb) {
        struct sk_buff *next = wq_next(sk, skb);
        if (!can_collapse(sk, skb))
            break;
        space -= (int)skb->len;
        if (first) {
            first = false;
        } else {
            if (space < 0 || (int)skb->len > skb_availroom(to) || after(TCP_SKB_CB(skb)->end_seq, tcp_wnd_end(tp)))
                break;
            if (tcp_skb_pcount(to) != 1 || tcp_skb_pcount(skb) != 1)
                break;
            tcp_collapse_retrans(sk, to, skb);
        }
        skb = next;
    }
}

int __tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct net *net = tcp_net(sk);

    icsk->icsk_mtup.probe_size = 0;

    int queued = sk->sk_wmem_queued + (sk->sk_wmem_queued >> 2);
    if (atomic_read(&sk->sk_wmem_alloc) > (queued < sk->sk_sndbuf ? queued : sk->sk_sndbuf))
        return -EAGAIN;
    if (skb_fclone_busy(skb)) {
        NET_INC_STATS(net, TOVIX_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
        return -EBUSY;
    }
    if (before(TCP_SKB_CB(skb)->seq, tp->snd_una)) {
        if (!after(TCP_SKB_CB(skb)->end_seq, tp->snd_una)) {
            pr_err("TCP: retransmission of a fully acknowledged segment\n");
            return -EINVAL;
        }
        if (tcp_trim_head(sk, skb, tp->snd_una - TCP_SKB_CB(skb)->seq))
            return -ENOMEM;
    }
    if (icsk->icsk_af_ops->rebuild_header && icsk->icsk_af_ops->rebuild_header(sk))
        return -EHOSTUNREACH;

    unsigned int cur_mss = tcp_current_mss(sk);
    if (!before(TCP_SKB_CB(skb)->seq, tcp_wnd_end(tp)) && TCP_SKB_CB(skb)->seq != tp->snd_una)
        return -EAGAIN;

    if (skb->len > cur_mss) {
        if (tcp_fragment(sk, skb, cur_mss, cur_mss, GFP_ATOMIC_CTX))
            return -ENOMEM;
    } else if (tcp_skb_pcount(skb) > 1) {
        if (skb_unclone(skb, GFP_ATOMIC_CTX))
            return -ENOMEM;
        int oldpcount = tcp_skb_pcount(skb);
        set_skb_tso_segs(sk, skb, cur_mss);
        int diff = oldpcount - tcp_skb_pcount(skb);
        if (diff)
            tcp_adjust_pcount(sk, skb, diff);
    }
    tcp_retrans_try_collapse(sk, skb, (int)cur_mss);

    TCP_SKB_CB(skb)->when = tcp_time_stamp();
    int err;
    if (skb_headroom(skb) >= 0xFFFF) {
        int hdr = sk->sk_prot->max_header ? sk->sk_prot->max_header : 160;
        struct sk_buff *nskb = __pskb_copy_fclone(skb, hdr, GFP_ATOMIC_CTX, false);
        err = nskb ? tcp_transmit_skb(sk, nskb, 0, GFP_ATOMIC_CTX) : -ENOBUFS;
    } else {
        err = tcp_transmit_skb(sk, skb, 1, GFP_ATOMIC_CTX);
    }
    if (!err) {
        TCP_SKB_CB(skb)->sacked |= CB_EVER_RETRANSMITTED;
        TCP_INC_STATS(net, TCP_MIB_RETRANSSEGS);
        if (TCP_SKB_CB(skb)->tcp_flags & TCPHDR_SYN)
            NET_INC_STATS(net, TOVIX_MIB_TCPSYNRETRANS);
        tp->total_retrans++;
    }
    return err;
}

int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int err = __tcp_retransmit_skb(sk, skb);

    if (!err) {
        if (TCP_SKB_CB(skb)->sacked & CB_RETRANSMITTED)
            pr_debug("TCP: retrans_out leaked\n");
        if (!tp->retrans_out)
            tp->lost_retrans_low = tp->snd_nxt;
        TCP_SKB_CB(skb)->sacked |= CB_RETRANS_MARK;
        tp->retrans_out += (u32)tcp_skb_pcount(skb);
        if (!tp->retrans_stamp)
            tp->retrans_stamp = TCP_SKB_CB(skb)->when;
        TCP_SKB_CB(skb)->ack_seq = tp->snd_nxt;
    } else if (err != -EBUSY) {
        NET_INC_STATS(tcp_net(sk), TOVIX_MIB_TCPRETRANSFAIL);
    }
    if (tp->undo_retrans < 0)
        tp->undo_retrans = 0;
    tp->undo_retrans += tcp_skb_pcount(skb);
    return err;
}

void tcp_xmit_retransmit_queue(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);

    if (!tp->packets_out)
        return;
    if (!tp->lost_out)
        tp->retransmit_high = tp->snd_una;

    struct sk_buff *skb;
    u32 last_lost;
    if (tp->retransmit_skb_hint) {
        skb = tp->retransmit_skb_hint;
        last_lost = TCP_SKB_CB(skb)->end_seq;
        if (after(last_lost, tp->retransmit_high))
            last_lost = tp->retransmit_high;
    } else {
        skb = wq_head(sk);
        last_lost = tp->snd_una;
    }

    struct sk_buff *hole = nullptr;
    bool fwd_rexmitting = false;
    for (; skb && skb != sk->sk_send_head; skb = wq_next(sk, skb)) {
        u8 sacked = TCP_SKB_CB(skb)->sacked;
        int mib_idx;

        if (!hole)
            tp->retransmit_skb_hint = skb;
        if (tcp_packets_in_flight(tp) >= tp->snd_cwnd)
            return;

        if (fwd_rexmitting) {
        begin_fwd:
            u32 highest = !tp->sacked_out ? tp->snd_una
                          : !tp->highest_sack ? tp->snd_nxt
                                              : TCP_SKB_CB(tp->highest_sack)->seq;
            if (!before(TCP_SKB_CB(skb)->seq, highest))
                break;
            mib_idx = TOVIX_MIB_TCPFORWARDRETRANS;
        } else if (!before(TCP_SKB_CB(skb)->seq, tp->retransmit_high)) {
            tp->retransmit_high = last_lost;
            if (icsk->icsk_ca_state != TCP_CA_Recovery || !tcp_is_sack(tp) || tcp_may_send_now(sk))
                break;
            if (hole) {
                skb = hole;
                hole = nullptr;
            }
            fwd_rexmitting = true;
            goto begin_fwd;
        } else if (!(sacked & CB_LOST)) {
            if (!hole && !(sacked & (CB_SACKED | CB_RETRANS_MARK)))
                hole = skb;
            continue;
        } else {
            last_lost = TCP_SKB_CB(skb)->end_seq;
            mib_idx = icsk->icsk_ca_state != TCP_CA_Loss ? TOVIX_MIB_TCPFASTRETRANS : TOVIX_MIB_TCPSLOWSTARTRETRANS;
        }

        if (sacked & (CB_SACKED | CB_RETRANS_MARK))
            continue;
        if (tcp_retransmit_skb(sk, skb))
            return;
        NET_INC_STATS(tcp_net(sk), mib_idx);
        if (tcp_in_cwnd_reduction(sk))
            tp->prr_out += (u32)tcp_skb_pcount(skb);
        if (skb == wq_head(sk))
            inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, inet_csk(sk)->icsk_rto, TCP_RTO_MAX);
    }
}

bool tcp_schedule_loss_probe(struct sock *sk)
{
    struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    u32 rtt = usecs_to_jiffies(tp->srtt_us >> 3);

    if (icsk->icsk_pending == ICSK_TIME_EARLY_RETRANS) {
        pr_warn("TCP: loss probe while an early retransmit is pending\n");
        return false;
    }
    // No consecutive probes: the RTO takes over.
    if (icsk->icsk_pending == ICSK_TIME_LOSS_PROBE) {
        pr_warn("TCP: loss probe while one is pending\n");
        tcp_rearm_rto(sk);
        return false;
    }
    if (sk->sk_state == TCP_SYN_RECV)
        return false;
    if (icsk->icsk_pending != ICSK_TIME_RETRANS)
        return false;
    if (sysctl_tcp_early_retrans < 3 || !tp->srtt_us || !tp->packets_out || !tcp_is_sack(tp) ||
        icsk->icsk_ca_state != TCP_CA_Open)
        return false;
    if (tp->snd_cwnd > tcp_packets_in_flight(tp) && sk->sk_send_head)
        return false;

    u32 timeout = rtt << 1;
    if (tp->packets_out == 1) {
        u32 one = rtt + (rtt >> 1) + TCP_DELACK_MAX;
        if (timeout < one)
            timeout = one;
    }
    u32 floor = msecs_to_jiffies(10);
    if (timeout < floor)
        timeout = floor;
    u32 tlp_time_stamp = tcp_time_stamp() + timeout;
    u32 rto_time_stamp = (u32)icsk->icsk_timeout;
    if ((s32)(tlp_time_stamp - rto_time_stamp) > 0) {
        s32 delta = (s32)(rto_time_stamp - tcp_time_stamp());
        if (delta > 0)
            timeout = (u32)delta;
    }
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout, TCP_RTO_MAX);
    return true;
}

void tcp_send_loss_probe(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    int err = -1;
    unsigned int mss = tcp_current_mss(sk);

    if (sk->sk_send_head) {
        err = tcp_write_xmit(sk, mss, NAGLE_OFF, 2, GFP_ATOMIC_CTX) ? -1 : 0;
        goto rearm;
    }
    if (tp->tlp_high_seq)
        goto rearm;
    {
        struct sk_buff *skb = wq_tail(sk);
        if (!skb) {
            pr_warn("TCP: loss probe with an empty write queue\n");
            goto rearm;
        }
        if (skb_fclone_busy(skb)) {
            NET_INC_STATS(tcp_net(sk), TOVIX_MIB_TCPSPURIOUS_RTX_HOSTQUEUES);
            goto rearm;
        }
        int pcount = tcp_skb_pcount(skb);
        if (!pcount) {
            pr_warn("TCP: loss probe on a segment of no packets\n");
            goto rearm;
        }
        if (pcount > 1 && skb->len > (unsigned int)(pcount - 1) * mss) {
            if (tcp_fragment(sk, skb, (u32)(pcount - 1) * mss, mss, GFP_ATOMIC_CTX))
                goto rearm;
            skb = wq_next(sk, skb);
        }
        if (!skb || !tcp_skb_pcount(skb))
            goto rearm;
        err = __tcp_retransmit_skb(sk, skb);
        if (!err)
            tp->tlp_high_seq = tp->snd_nxt;
    }
rearm:
    inet_csk_reset_xmit_timer(sk, ICSK_TIME_RETRANS, rto_capped(sk), TCP_RTO_MAX);
    if (!err)
        NET_INC_STATS(tcp_net(sk), TOVIX_MIB_TCPLOSSPROBES);
}

} // extern "C"
