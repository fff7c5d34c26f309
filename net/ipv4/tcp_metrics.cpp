// The per-destination TCP history of a namespace: RTT, window and
// reordering learned by earlier connections, the peer's last timestamp
// (PAWS across connections) and the Fast Open client's cookie and losses.
// Chains are short (six entries) and read under RCU; the "tcp_metrics"
// generic netlink family lists and flushes them.
#include <tovix/dst.h>

// Records filled in part: the rest of each is zero.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/errno.h>
#include <tovix/genetlink.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/slab.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tcp.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/vmalloc.h>
#include <tovix/inet_timewait_sock.h>
#include <tovix/inetpeer.h>

extern "C" {
int sysctl_tcp_no_metrics_save;
}

struct tcp_fastopen_metrics {
    u16 mss;
    u16 syn_loss : 10; // consecutive Fast Open SYN losses
    unsigned long last_syn_loss;
    struct tcp_fastopen_cookie cookie;
};

struct tcp_metrics_block {
    struct tcp_metrics_block *tcpm_next;
    struct inetpeer_addr tcpm_saddr;
    struct inetpeer_addr tcpm_daddr;
    unsigned long tcpm_stamp;
    u32 tcpm_ts;
    u32 tcpm_ts_stamp;
    u32 tcpm_lock;
    u32 tcpm_vals[TCP_METRIC_MAX + 1];
    struct tcp_fastopen_metrics tcpm_fastopen;
    struct rcu_head callback_head;
};

struct tcpm_hash_bucket {
    struct tcp_metrics_block *chain;
};

namespace {

constexpr unsigned long TCP_METRICS_TIMEOUT = 60 * 60 * HZ;
constexpr long TCP_PAWS_WINDOW_S = 60; // seconds a remembered timestamp guards
constexpr int TCP_METRICS_RECLAIM_DEPTH = 5;
#define TCP_METRICS_RECLAIM_PTR ((struct tcp_metrics_block *)0x1UL)

DEFINE_SPINLOCK(tcp_metrics_lock);
DEFINE_SEQLOCK(fastopen_seqlock);
unsigned int tcpmhash_entries;

u32 tcpm_hash(const struct inetpeer_addr *a, unsigned int log)
{
    u32 h = a->family == AF_INET ? a->addr[0] : (a->addr[0] ^ a->addr[1] ^ a->addr[2] ^ a->addr[3]);
    return log ? (h * 0x9E370001u) >> (32 - log) : 0;
}

bool addr_same(const struct inetpeer_addr *a, const struct inetpeer_addr *b)
{
    if (a->family != b->family)
        return false;
    if (a->family == AF_INET)
        return a->addr[0] == b->addr[0];
    return memcmp(a->addr, b->addr, 16) == 0;
}

void addr_v4(struct inetpeer_addr *a, __be32 v)
{
    memset(a, 0, sizeof(*a));
    a->addr[0] = v;
    a->family = AF_INET;
}

bool tcp_metric_locked(const struct tcp_metrics_block *tm, int idx) { return tm->tcpm_lock & (1u << idx); }
u32 tcp_metric_get(const struct tcp_metrics_block *tm, int idx) { return tm->tcpm_vals[idx]; }
void tcp_metric_set(struct tcp_metrics_block *tm, int idx, u32 val) { tm->tcpm_vals[idx] = val; }

struct net *dst_net(const struct dst_entry *dst) { return dev_net(dst->dev); }

void tcpm_suck_dst(struct tcp_metrics_block *tm, const struct dst_entry *dst, bool fastopen_clear)
{
    tm->tcpm_stamp = jiffies;
    u32 val = 0;
    if (dst_metric_locked(dst, RTAX_RTT))
        val |= 1u << TCP_METRIC_RTT;
    if (dst_metric_locked(dst, RTAX_RTTVAR))
        val |= 1u << TCP_METRIC_RTTVAR;
    if (dst_metric_locked(dst, RTAX_SSTHRESH))
        val |= 1u << TCP_METRIC_SSTHRESH;
    if (dst_metric_locked(dst, RTAX_CWND))
        val |= 1u << TCP_METRIC_CWND;
    if (dst_metric_locked(dst, RTAX_REORDERING))
        val |= 1u << TCP_METRIC_REORDERING;
    tm->tcpm_lock = val;
    tm->tcpm_vals[TCP_METRIC_RTT] = dst_metric_raw(dst, RTAX_RTT) * 1000;
    tm->tcpm_vals[TCP_METRIC_RTTVAR] = dst_metric_raw(dst, RTAX_RTTVAR) * 1000;
    tm->tcpm_vals[TCP_METRIC_SSTHRESH] = dst_metric_raw(dst, RTAX_SSTHRESH);
    tm->tcpm_vals[TCP_METRIC_CWND] = dst_metric_raw(dst, RTAX_CWND);
    tm->tcpm_vals[TCP_METRIC_REORDERING] = dst_metric_raw(dst, RTAX_REORDERING);
    tm->tcpm_ts = 0;
    tm->tcpm_ts_stamp = 0;
    if (fastopen_clear) {
        tm->tcpm_fastopen.mss = 0;
        tm->tcpm_fastopen.syn_loss = 0;
        tm->tcpm_fastopen.cookie.len = 0;
    }
}

void tcpm_check_stamp(struct tcp_metrics_block *tm, const struct dst_entry *dst)
{
    if (tm != nullptr && time_after(jiffies, tm->tcpm_stamp + TCP_METRICS_TIMEOUT))
        tcpm_suck_dst(tm, dst, false);
}

// Walks one chain; *full when more than TCP_METRICS_RECLAIM_DEPTH other
// entries were passed.
struct tcp_metrics_block *chain_find(struct tcpm_hash_bucket *b, const struct inetpeer_addr *saddr,
                                     const struct inetpeer_addr *daddr, bool *full)
{
    int depth = 0;
    for (struct tcp_metrics_block *tm = rcu_dereference(b->chain); tm != nullptr;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (addr_same(&tm->tcpm_saddr, saddr) && addr_same(&tm->tcpm_daddr, daddr))
            return tm;
        depth++;
    }
    if (full != nullptr)
        *full = depth > TCP_METRICS_RECLAIM_DEPTH;
    return nullptr;
}

struct tcpm_hash_bucket *bucket_of(struct net *net, const struct inetpeer_addr *daddr)
{
    if (net->ipv4.tcp_metrics_hash == nullptr)
        return nullptr;
    return &net->ipv4.tcp_metrics_hash[tcpm_hash(daddr, net->ipv4.tcp_metrics_hash_log)];
}

struct tcp_metrics_block *tcpm_new(const struct dst_entry *dst, const struct inetpeer_addr *saddr,
                                   const struct inetpeer_addr *daddr)
{
    struct net *net = dst_net(dst);
    struct tcpm_hash_bucket *b = bucket_of(net, daddr);
    if (b == nullptr)
        return nullptr;
    spin_lock_bh(&tcp_metrics_lock);
    // Another CPU may have added it meanwhile.
    bool full = false;
    struct tcp_metrics_block *tm = chain_find(b, saddr, daddr, &full);
    if (tm != nullptr) {
        tcpm_check_stamp(tm, dst);
        spin_unlock_bh(&tcp_metrics_lock);
        return tm;
    }
    if (full) {
        // Overwrite the least recently updated entry in place.
        struct tcp_metrics_block *oldest = b->chain;
        for (tm = b->chain; tm != nullptr; tm = tm->tcpm_next)
            if (time_before(tm->tcpm_stamp, oldest->tcpm_stamp))
                oldest = tm;
        tm = oldest;
    } else {
        tm = (struct tcp_metrics_block *)kmalloc(sizeof(*tm), GFP_ATOMIC_CTX);
        if (tm == nullptr) {
            spin_unlock_bh(&tcp_metrics_lock);
            return nullptr;
        }
    }
    tm->tcpm_saddr = *saddr;
    tm->tcpm_daddr = *daddr;
    tcpm_suck_dst(tm, dst, true);
    if (!full) {
        tm->tcpm_next = b->chain;
        rcu_assign_pointer(b->chain, tm);
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return tm;
}

bool sk_addrs(const struct sock *sk, struct inetpeer_addr *saddr, struct inetpeer_addr *daddr)
{
    if (sk->sk_family != AF_INET)
        return false; // IPv6 pairs come with IPv6
    addr_v4(saddr, inet_sk(sk)->inet_saddr);
    addr_v4(daddr, inet_sk(sk)->inet_daddr);
    return true;
}

// Caller holds rcu_read_lock.
struct tcp_metrics_block *tcp_get_metrics(struct sock *sk, struct dst_entry *dst, bool create)
{
    struct inetpeer_addr saddr, daddr;
    if (!sk_addrs(sk, &saddr, &daddr))
        return nullptr;
    struct tcpm_hash_bucket *b = bucket_of(dst_net(dst), &daddr);
    if (b == nullptr)
        return nullptr;
    struct tcp_metrics_block *tm = chain_find(b, &saddr, &daddr, nullptr);
    if (tm == nullptr && create)
        return tcpm_new(dst, &saddr, &daddr);
    tcpm_check_stamp(tm, dst);
    return tm;
}

struct tcp_metrics_block *tcp_get_metrics_req(struct request_sock *req, struct dst_entry *dst)
{
    struct inetpeer_addr saddr, daddr;
    addr_v4(&saddr, inet_rsk(req)->ir_loc_addr);
    addr_v4(&daddr, inet_rsk(req)->ir_rmt_addr);
    struct tcpm_hash_bucket *b = bucket_of(dst_net(dst), &daddr);
    if (b == nullptr)
        return nullptr;
    struct tcp_metrics_block *tm = chain_find(b, &saddr, &daddr, nullptr);
    tcpm_check_stamp(tm, dst);
    return tm;
}

bool tcp_in_initial_slowstart(const struct tcp_sock *tp) { return tp->snd_ssthresh >= TCP_INFINITE_SSTHRESH; }

struct dst_entry *sk_route(const struct sock *sk) { return rcu_dereference(sk->sk_dst_cache); }

// Reordering learned elsewhere: FACK and early retransmit would misread it.
void adopt_reordering(struct tcp_sock *tp, u32 val)
{
    if (tp->rx_opt.sack_ok & TCP_FACK_ENABLED)
        tp->lost_skb_hint = nullptr;
    tp->rx_opt.sack_ok &= ~TCP_FACK_ENABLED;
    tp->do_early_retrans = 0;
    tp->reordering = (u8)val;
}

} // namespace

extern "C" {

u32 tcp_init_cwnd(const struct tcp_sock *tp, const struct dst_entry *dst)
{
    u32 cwnd = dst != nullptr ? dst_metric(dst, RTAX_INITCWND) : 0;
    if (!cwnd)
        cwnd = TCP_INIT_CWND;
    return cwnd < tp->snd_cwnd_clamp ? cwnd : tp->snd_cwnd_clamp;
}

void tcp_update_metrics(struct sock *sk)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    struct tcp_sock *tp = tcp_sk(sk);
    if (sysctl_tcp_no_metrics_save)
        return;
    rcu_read_lock();
    struct dst_entry *dst = sk_route(sk);
    if (dst == nullptr) {
        rcu_read_unlock();
        return;
    }
    if (icsk->icsk_backoff || !tp->srtt_us) {
        // This connection's RTT says nothing; forget the stored one so the
        // next connection measures afresh.
        struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, false);
        if (tm != nullptr && !tcp_metric_locked(tm, TCP_METRIC_RTT))
            tcp_metric_set(tm, TCP_METRIC_RTT, 0);
        rcu_read_unlock();
        return;
    }
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm == nullptr) {
        rcu_read_unlock();
        return;
    }
    const u32 rtt = tcp_metric_get(tm, TCP_METRIC_RTT);
    long m = (long)rtt - (long)tp->srtt_us;
    if (!tcp_metric_locked(tm, TCP_METRIC_RTT))
        tcp_metric_set(tm, TCP_METRIC_RTT, m <= 0 ? tp->srtt_us : (u32)((long)rtt - (m >> 3)));
    if (!tcp_metric_locked(tm, TCP_METRIC_RTTVAR)) {
        if (m < 0)
            m = -m;
        m >>= 1;
        if (m < (long)tp->mdev_us)
            m = tp->mdev_us;
        const u32 var = tcp_metric_get(tm, TCP_METRIC_RTTVAR);
        tcp_metric_set(tm, TCP_METRIC_RTTVAR, (u32)m >= var ? (u32)m : var - ((var - (u32)m) >> 2));
    }
    if (tcp_in_initial_slowstart(tp)) {
        u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && (tp->snd_cwnd >> 1) < val)
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_cwnd >> 1);
        val = tcp_metric_get(tm, TCP_METRIC_CWND);
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND) && tp->snd_cwnd > val)
            tcp_metric_set(tm, TCP_METRIC_CWND, tp->snd_cwnd);
    } else if (tp->snd_cwnd > tp->snd_ssthresh && icsk->icsk_ca_state == TCP_CA_Open) {
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH)) {
            const u32 half = tp->snd_cwnd >> 1;
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, half > tp->snd_ssthresh ? half : tp->snd_ssthresh);
        }
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_cwnd) >> 1);
    } else {
        if (!tcp_metric_locked(tm, TCP_METRIC_CWND))
            tcp_metric_set(tm, TCP_METRIC_CWND, (tcp_metric_get(tm, TCP_METRIC_CWND) + tp->snd_ssthresh) >> 1);
        u32 val = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
        if (!tcp_metric_locked(tm, TCP_METRIC_SSTHRESH) && val && tp->snd_ssthresh < val)
            tcp_metric_set(tm, TCP_METRIC_SSTHRESH, tp->snd_ssthresh);
        val = tcp_metric_get(tm, TCP_METRIC_REORDERING);
        if (!tcp_metric_locked(tm, TCP_METRIC_REORDERING) && tp->reordering > val &&
            tp->reordering != sysctl_tcp_reordering)
            tcp_metric_set(tm, TCP_METRIC_REORDERING, tp->reordering);
    }
    tm->tcpm_stamp = jiffies;
    rcu_read_unlock();
}

void tcp_init_metrics(struct sock *sk)
{
    struct tcp_sock *tp = tcp_sk(sk);
    u32 crtt = 0;
    rcu_read_lock();
    struct dst_entry *dst = sk_route(sk);
    struct tcp_metrics_block *tm = dst != nullptr ? tcp_get_metrics(sk, dst, true) : nullptr;
    if (tm != nullptr) {
        if (tcp_metric_locked(tm, TCP_METRIC_CWND))
            tp->snd_cwnd_clamp = tcp_metric_get(tm, TCP_METRIC_CWND);
        const u32 ssthresh = tcp_metric_get(tm, TCP_METRIC_SSTHRESH);
        if (ssthresh)
            tp->snd_ssthresh = ssthresh < tp->snd_cwnd_clamp ? ssthresh : tp->snd_cwnd_clamp;
        else
            tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
        const u32 reord = tcp_metric_get(tm, TCP_METRIC_REORDERING);
        if (reord && tp->reordering != reord)
            adopt_reordering(tp, reord);
        crtt = tcp_metric_get(tm, TCP_METRIC_RTT);
    }
    rcu_read_unlock();

    if (crtt > tp->srtt_us) {
        // An earlier connection's RTT: a better first RTO than the default.
        const u32 crtt_ticks = (u32)usecs_to_jiffies(crtt >> 3);
        const u32 rto_min = tcp_rto_min(sk);
        inet_csk(sk)->icsk_rto = crtt_ticks + (2 * crtt_ticks > rto_min ? 2 * crtt_ticks : rto_min);
    } else if (tp->srtt_us == 0) {
        // No estimate and no history: assume the slow default, 3 s.
        tp->rttvar_us = tp->mdev_us = tp->mdev_max_us = 3 * 1000000;
        inet_csk(sk)->icsk_rto = 3 * HZ;
    }
    tp->snd_cwnd = tp->total_retrans > 1 ? 1 : tcp_init_cwnd(tp, dst);
    tp->snd_cwnd_stamp = tcp_time_stamp();
}

bool tcp_peer_is_proven(struct request_sock *req, struct dst_entry *dst, bool paws_check)
{
    if (dst == nullptr)
        return false;
    bool ret;
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics_req(req, dst);
    if (paws_check) {
        ret = !(tm != nullptr && (u32)get_seconds() - tm->tcpm_ts_stamp < (u32)TCP_PAWS_WINDOW_S &&
                (s32)(tm->tcpm_ts - req->ts_recent) > TCP_PAWS_WINDOW);
    } else {
        ret = tm != nullptr && tcp_metric_get(tm, TCP_METRIC_RTT) && tm->tcpm_ts_stamp;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_fetch_timewait_stamp(struct sock *sk, struct dst_entry *dst)
{
    struct tcp_sock *tp = tcp_sk(sk);
    rcu_read_lock();
    struct tcp_metrics_block *tm = tcp_get_metrics(sk, dst, true);
    if (tm != nullptr && (u32)get_seconds() - tm->tcpm_ts_stamp <= (u32)TCP_PAWS_WINDOW_S) {
        tp->rx_opt.ts_recent_stamp = tm->tcpm_ts_stamp;
        tp->rx_opt.ts_recent = tm->tcpm_ts;
    }
    rcu_read_unlock();
}

bool tcp_remember_stamp(struct sock *sk)
{
    bool ret = false;
    rcu_read_lock();
    struct dst_entry *dst = sk_route(sk);
    struct tcp_metrics_block *tm = dst != nullptr ? tcp_get_metrics(sk, dst, true) : nullptr;
    if (tm != nullptr) {
        const struct tcp_sock *tp = tcp_sk(sk);
        if ((s32)(tm->tcpm_ts - tp->rx_opt.ts_recent) <= 0 ||
            ((u32)get_seconds() - tm->tcpm_ts_stamp > (u32)TCP_PAWS_WINDOW_S &&
             (long)tm->tcpm_ts_stamp <= tp->rx_opt.ts_recent_stamp)) {
            tm->tcpm_ts_stamp = (u32)tp->rx_opt.ts_recent_stamp;
            tm->tcpm_ts = tp->rx_opt.ts_recent;
        }
        ret = true;
    }
    rcu_read_unlock();
    return ret;
}

void tcp_fastopen_cache_get(struct sock *sk, u16 *mss, struct tcp_fastopen_cookie *cookie, int *syn_loss,
                            unsigned long *last_syn_loss)
{
    rcu_read_lock();
    struct dst_entry *dst = sk_route(sk);
    struct tcp_metrics_block *tm = dst != nullptr ? tcp_get_metrics(sk, dst, false) : nullptr;
    if (tm != nullptr) {
        const struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        unsigned int seq;
        do {
            seq = read_seqbegin(&fastopen_seqlock);
            if (tfom->mss)
                *mss = tfom->mss;
            *cookie = tfom->cookie;
            *syn_loss = tfom->syn_loss;
            *last_syn_loss = *syn_loss ? tfom->last_syn_loss : 0;
        } while (read_seqretry(&fastopen_seqlock, seq));
    }
    rcu_read_unlock();
}

void tcp_fastopen_cache_set(struct sock *sk, u16 mss, struct tcp_fastopen_cookie *cookie, bool syn_lost)
{
    rcu_read_lock();
    struct dst_entry *dst = sk_route(sk);
    struct tcp_metrics_block *tm = dst != nullptr ? tcp_get_metrics(sk, dst, true) : nullptr;
    if (tm != nullptr) {
        struct tcp_fastopen_metrics *tfom = &tm->tcpm_fastopen;
        write_seqlock_bh(&fastopen_seqlock);
        if (mss)
            tfom->mss = mss;
        if (cookie != nullptr && cookie->len > 0)
            tfom->cookie = *cookie;
        if (syn_lost) {
            ++tfom->syn_loss;
            tfom->last_syn_loss = jiffies;
        } else {
            tfom->syn_loss = 0;
        }
        write_sequnlock_bh(&fastopen_seqlock);
    }
    rcu_read_unlock();
}

bool tcp_tw_remember_stamp(struct inet_timewait_sock *tw)
{
    (void)tw;
    // The TIME-WAIT sock's timestamps live in its TCP extension, which
    // comes with TIME-WAIT handling; without it there is nothing to store.
    return false;
}

} // extern "C"

// ---- the "tcp_metrics" generic netlink family

namespace {

enum {
    TCP_METRICS_ATTR_UNSPEC,
    TCP_METRICS_ATTR_ADDR_IPV4,
    TCP_METRICS_ATTR_ADDR_IPV6,
    TCP_METRICS_ATTR_AGE,
    TCP_METRICS_ATTR_TW_TSVAL,
    TCP_METRICS_ATTR_TW_TS_STAMP,
    TCP_METRICS_ATTR_VALS,
    TCP_METRICS_ATTR_FOPEN_MSS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS,
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS,
    TCP_METRICS_ATTR_FOPEN_COOKIE,
    TCP_METRICS_ATTR_SADDR_IPV4,
    TCP_METRICS_ATTR_SADDR_IPV6,
    __TCP_METRICS_ATTR_MAX,
};
constexpr int TCP_METRICS_ATTR_MAX = __TCP_METRICS_ATTR_MAX - 1;
static_assert(TCP_METRICS_ATTR_MAX == 12, "twelve attributes");

enum {
    TCP_METRICS_CMD_UNSPEC,
    TCP_METRICS_CMD_GET,
    TCP_METRICS_CMD_DEL,
};

struct genl_family tcp_metrics_nl_family = {
    .id = 0,
    .hdrsize = 0,
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCP_METRICS_ATTR_MAX,
    .netnsok = true,
};

const struct nla_policy tcp_metrics_nl_policy[TCP_METRICS_ATTR_MAX + 1] = {
    {},
    {NLA_U32, 0},    // ADDR_IPV4
    {NLA_BINARY, 16}, // ADDR_IPV6
    {}, {}, {}, {}, {}, {}, {}, {},
    {}, {},
};

int nla_put_msecs(struct sk_buff *skb, int type, unsigned long ticks)
{
    return nla_put_u64(skb, type, (u64)jiffies_to_msecs(ticks));
}

int tcp_metrics_fill_info(struct sk_buff *msg, const struct tcp_metrics_block *tm)
{
    switch (tm->tcpm_daddr.family) {
    case AF_INET:
        if (nla_put_be32(msg, TCP_METRICS_ATTR_ADDR_IPV4, tm->tcpm_daddr.addr[0]) < 0)
            return -EMSGSIZE;
        if (nla_put_be32(msg, TCP_METRICS_ATTR_SADDR_IPV4, tm->tcpm_saddr.addr[0]) < 0)
            return -EMSGSIZE;
        break;
    case AF_INET6:
        if (nla_put(msg, TCP_METRICS_ATTR_ADDR_IPV6, 16, tm->tcpm_daddr.addr) < 0)
            return -EMSGSIZE;
        if (nla_put(msg, TCP_METRICS_ATTR_SADDR_IPV6, 16, tm->tcpm_saddr.addr) < 0)
            return -EMSGSIZE;
        break;
    default:
        return -EAFNOSUPPORT;
    }
    if (nla_put_msecs(msg, TCP_METRICS_ATTR_AGE, jiffies - tm->tcpm_stamp) < 0)
        return -EMSGSIZE;
    if (tm->tcpm_ts_stamp) {
        if (nla_put_s32(msg, TCP_METRICS_ATTR_TW_TS_STAMP, (s32)(get_seconds() - tm->tcpm_ts_stamp)) < 0)
            return -EMSGSIZE;
        if (nla_put_u32(msg, TCP_METRICS_ATTR_TW_TSVAL, tm->tcpm_ts) < 0)
            return -EMSGSIZE;
    }
    {
        struct nlattr *nest = nla_nest_start(msg, TCP_METRICS_ATTR_VALS);
        if (nest == nullptr)
            return -EMSGSIZE;
        int n = 0;
        for (int i = 0; i <= TCP_METRIC_MAX; i++) {
            u32 val = tm->tcpm_vals[i];
            if (!val)
                continue;
            if (i == TCP_METRIC_RTT || i == TCP_METRIC_RTTVAR) {
                // The exact value first, then the older millisecond form.
                const int us_type = (i == TCP_METRIC_RTT ? TCP_METRIC_RTT_US : TCP_METRIC_RTTVAR_US) + 1;
                if (nla_put_u32(msg, us_type, val) < 0)
                    return -EMSGSIZE;
                n++;
                val = val / 1000 ? val / 1000 : 1;
            }
            if (nla_put_u32(msg, i + 1, val) < 0)
                return -EMSGSIZE;
            n++;
        }
        if (n)
            nla_nest_end(msg, nest);
        else
            nla_nest_cancel(msg, nest);
    }
    struct tcp_fastopen_metrics tfom_copy;
    unsigned int seq;
    do {
        seq = read_seqbegin(&fastopen_seqlock);
        tfom_copy = tm->tcpm_fastopen;
    } while (read_seqretry(&fastopen_seqlock, seq));
    if (tfom_copy.mss && nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_MSS, tfom_copy.mss) < 0)
        return -EMSGSIZE;
    if (tfom_copy.syn_loss &&
        (nla_put_u16(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROPS, tfom_copy.syn_loss) < 0 ||
         nla_put_msecs(msg, TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS, jiffies - tfom_copy.last_syn_loss) < 0))
        return -EMSGSIZE;
    if (tfom_copy.cookie.len > 0 &&
        nla_put(msg, TCP_METRICS_ATTR_FOPEN_COOKIE, tfom_copy.cookie.len, tfom_copy.cookie.val) < 0)
        return -EMSGSIZE;
    return 0;
}

int tcp_metrics_dump_info(struct sk_buff *skb, struct netlink_callback *cb, const struct tcp_metrics_block *tm)
{
    void *hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, &tcp_metrics_nl_family,
                            NLM_F_MULTI, TCP_METRICS_CMD_GET);
    if (hdr == nullptr)
        return -EMSGSIZE;
    if (tcp_metrics_fill_info(skb, tm) < 0) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    return genlmsg_end(skb, hdr);
}

int tcp_metrics_nl_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
    struct net *net = sock_net(skb->sk);
    if (net->ipv4.tcp_metrics_hash == nullptr)
        return 0;
    const unsigned int max_rows = 1u << net->ipv4.tcp_metrics_hash_log;
    unsigned int row = (unsigned int)cb->args[0];
    int s_col = (int)cb->args[1];
    int col = s_col;
    for (; row < max_rows; row++, s_col = 0) {
        struct tcpm_hash_bucket *hb = &net->ipv4.tcp_metrics_hash[row];
        rcu_read_lock();
        col = 0;
        for (struct tcp_metrics_block *tm = rcu_dereference(hb->chain); tm != nullptr;
             tm = rcu_dereference(tm->tcpm_next), col++) {
            if (col < s_col)
                continue;
            if (tcp_metrics_dump_info(skb, cb, tm) < 0) {
                rcu_read_unlock();
                goto done;
            }
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = row;
    cb->args[1] = col;
    return skb->len;
}

// The peer (ADDR) or local (SADDR) address of a request: IPv4 wins;
// absence is -EAFNOSUPPORT unless optional (then 0 with family 0).
int parse_nl_addr(struct genl_info *info, struct inetpeer_addr *addr, unsigned int *hash, bool optional, int v4,
                  int v6)
{
    memset(addr, 0, sizeof(*addr));
    struct nlattr *a = info->attrs[v4];
    if (a != nullptr) {
        addr->family = AF_INET;
        addr->addr[0] = nla_get_be32(a);
        if (hash != nullptr)
            *hash = addr->addr[0];
        return 0;
    }
    a = info->attrs[v6];
    if (a != nullptr) {
        if (nla_len(a) != 16)
            return -EINVAL;
        addr->family = AF_INET6;
        memcpy(addr->addr, nla_data(a), 16);
        if (hash != nullptr)
            *hash = addr->addr[0] ^ addr->addr[1] ^ addr->addr[2] ^ addr->addr[3];
        return 0;
    }
    return optional ? 0 : -EAFNOSUPPORT;
}

bool nl_match(const struct tcp_metrics_block *tm, const struct inetpeer_addr *daddr,
              const struct inetpeer_addr *saddr)
{
    return addr_same(&tm->tcpm_daddr, daddr) && (saddr->family == 0 || addr_same(&tm->tcpm_saddr, saddr));
}

int tcp_metrics_nl_cmd_get(struct sk_buff *skb, struct genl_info *info)
{
    (void)skb;
    struct inetpeer_addr saddr, daddr;
    int ret = parse_nl_addr(info, &daddr, nullptr, false, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret < 0)
        return ret;
    ret = parse_nl_addr(info, &saddr, nullptr, true, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (ret < 0)
        return ret;
    struct net *net = genl_info_net(info);
    struct sk_buff *msg = nlmsg_new(NLMSG_GOODSIZE, GFP_KERNEL_CTX);
    if (msg == nullptr)
        return -ENOMEM;
    void *reply = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                              info->genlhdr->cmd);
    if (reply == nullptr) {
        nlmsg_free(msg);
        return -EMSGSIZE;
    }
    ret = -ESRCH;
    rcu_read_lock();
    struct tcpm_hash_bucket *b = bucket_of(net, &daddr);
    for (struct tcp_metrics_block *tm = b != nullptr ? rcu_dereference(b->chain) : nullptr; tm != nullptr;
         tm = rcu_dereference(tm->tcpm_next)) {
        if (nl_match(tm, &daddr, &saddr)) {
            ret = tcp_metrics_fill_info(msg, tm);
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        nlmsg_free(msg);
        return ret;
    }
    genlmsg_end(msg, reply);
    return genlmsg_reply(msg, info);
}

void tcpm_free_rcu(struct rcu_head *head) { kfree(container_of(head, struct tcp_metrics_block, callback_head)); }

} // namespace

// Empties net's cache; entries go after a grace period.
void tcp_metrics_flush_all(struct net *net)
{
    const unsigned int max_rows = 1u << net->ipv4.tcp_metrics_hash_log;
    for (unsigned int row = 0; row < max_rows; row++) {
        struct tcpm_hash_bucket *hb = &net->ipv4.tcp_metrics_hash[row];
        spin_lock_bh(&tcp_metrics_lock);
        struct tcp_metrics_block *tm = hb->chain;
        rcu_assign_pointer(hb->chain, nullptr);
        spin_unlock_bh(&tcp_metrics_lock);
        while (tm != nullptr) {
            struct tcp_metrics_block *next = tm->tcpm_next;
            call_rcu(&tm->callback_head, tcpm_free_rcu);
            tm = next;
        }
    }
}

namespace {

int tcp_metrics_nl_cmd_del(struct sk_buff *skb, struct genl_info *info)
{
    (void)skb;
    struct net *net = genl_info_net(info);
    if (net->ipv4.tcp_metrics_hash == nullptr)
        return -ESRCH;
    struct inetpeer_addr saddr, daddr;
    int ret = parse_nl_addr(info, &daddr, nullptr, true, TCP_METRICS_ATTR_ADDR_IPV4, TCP_METRICS_ATTR_ADDR_IPV6);
    if (ret < 0)
        return ret;
    if (daddr.family == 0) {
        tcp_metrics_flush_all(net);
        return 0;
    }
    ret = parse_nl_addr(info, &saddr, nullptr, true, TCP_METRICS_ATTR_SADDR_IPV4, TCP_METRICS_ATTR_SADDR_IPV6);
    if (ret < 0)
        return ret;
    struct tcpm_hash_bucket *hb = bucket_of(net, &daddr);
    bool found = false;
    spin_lock_bh(&tcp_metrics_lock);
    struct tcp_metrics_block **pp = &hb->chain;
    for (struct tcp_metrics_block *tm = *pp; tm != nullptr; tm = *pp) {
        if (nl_match(tm, &daddr, &saddr)) {
            rcu_assign_pointer(*pp, tm->tcpm_next);
            call_rcu(&tm->callback_head, tcpm_free_rcu);
            found = true;
        } else {
            pp = &tm->tcpm_next;
        }
    }
    spin_unlock_bh(&tcp_metrics_lock);
    return found ? 0 : -ESRCH;
}

const struct genl_ops tcp_metrics_nl_ops[] = {
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_get, tcp_metrics_nl_dump, nullptr, TCP_METRICS_CMD_GET, 0,
     GENL_ADMIN_PERM},
    {tcp_metrics_nl_policy, tcp_metrics_nl_cmd_del, nullptr, nullptr, TCP_METRICS_CMD_DEL, 0, GENL_ADMIN_PERM},
};

// ---- per-namespace tables

int set_tcpmhash_entries(char *str)
{
    if (str == nullptr)
        return 0;
    unsigned long v;
    if (kstrtoul(str, 0, &v) == 0)
        tcpmhash_entries = (unsigned int)v;
    return 1;
}

int tcp_net_metrics_init(struct net *net)
{
    unsigned int slots = tcpmhash_entries;
    if (!slots)
        slots = totalram_pages >= 128 * 1024 ? 16 * 1024 : 8 * 1024;
    unsigned int log = 0;
    while ((1u << log) < slots && log < 20)
        log++;
    const size_t size = sizeof(struct tcpm_hash_bucket) << log;
    void *table = kzalloc(size, GFP_KERNEL_CTX | GFP_QUIET);
    if (table == nullptr)
        table = vzalloc(size);
    if (table == nullptr)
        return -ENOMEM;
    net->ipv4.tcp_metrics_hash_log = log;
    net->ipv4.tcp_metrics_hash = (struct tcpm_hash_bucket *)table;
    return 0;
}

void tcp_net_metrics_exit(struct net *net)
{
    struct tcpm_hash_bucket *table = net->ipv4.tcp_metrics_hash;
    if (table == nullptr)
        return;
    // Nobody can look this namespace up any more: free at once.
    for (unsigned int i = 0; i < (1u << net->ipv4.tcp_metrics_hash_log); i++) {
        struct tcp_metrics_block *tm = table[i].chain;
        while (tm != nullptr) {
            struct tcp_metrics_block *next = tm->tcpm_next;
            kfree(tm);
            tm = next;
        }
    }
    net->ipv4.tcp_metrics_hash = nullptr;
    kvfree(table);
}

struct pernet_operations tcp_net_metrics_ops = {
    .init = tcp_net_metrics_init,
    .exit = tcp_net_metrics_exit,
};

} // namespace

__setup("tcpmhash_entries=", set_tcpmhash_entries);

extern "C" void tcp_metrics_init(void)
{
    if (register_pernet_subsys(&tcp_net_metrics_ops) < 0)
        panic("Could not allocate the tcp_metrics hash table\n");
    if (genl_register_family_with_ops(&tcp_metrics_nl_family, tcp_metrics_nl_ops) < 0) {
        pr_err("tcp_metrics: could not register the netlink family\n");
        unregister_pernet_subsys(&tcp_net_metrics_ops);
    }
}
