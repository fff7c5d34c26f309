// CUBIC: after a loss the window follows a cubic function of the time
// since the loss, flat around the window the loss happened at, never
// slower than standard additive increase.  HyStart leaves slow start
// early on an ACK train spanning half the minimum delay, or on a delay
// rising above the minimum.  Integer arithmetic throughout: time in
// 1/1024 s, the decrease factor over 1024, ACK counts times 16.
#define MODULE_PARAM_PREFIX "tcp_cubic."

#include <tovix/tcp.h>

#include <tovix/init.h>
#include <tovix/math64.h>
#include <tovix/moduleparam.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

namespace {

constexpr int BICTCP_BETA_SCALE = 1024;
constexpr int BICTCP_HZ = 10; // time unit 2^-10 s
constexpr u8 HYSTART_ACK_TRAIN = 0x1;
constexpr u8 HYSTART_DELAY = 0x2;
constexpr u8 HYSTART_MIN_SAMPLES = 8;
constexpr u32 HYSTART_DELAY_MIN = 4U << 3;  // 4 ms, scaled by 8
constexpr u32 HYSTART_DELAY_MAX = 16U << 3; // 16 ms
constexpr u32 ACK_RATIO_SHIFT = 4;
constexpr u32 ACK_RATIO_LIMIT = 32U << ACK_RATIO_SHIFT;

} // namespace

static int fast_convergence = 1;
static int beta = 717;
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
static int hystart = 1;
static int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
static int hystart_low_window = 16;
static int hystart_ack_delta = 2;

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

// Fixed at registration from the parameters of that moment.
static u32 cube_rtt_scale;
static u32 beta_scale;
static u64 cube_factor;

struct bictcp {
    u32 cnt;
    u32 last_max_cwnd;
    u32 loss_cwnd;
    u32 last_cwnd;
    u32 last_time;
    u32 bic_origin_point;
    u32 bic_K;
    u32 delay_min;
    u32 epoch_start;
    u32 ack_cnt;
    u32 tcp_cwnd;
    u16 delayed_ack;
    u8 sample_cnt;
    u8 found;
    u32 round_start;
    u32 end_seq;
    u32 last_ack;
    u32 curr_rtt;
};
static_assert(sizeof(struct bictcp) <= sizeof(((struct inet_connection_sock *)nullptr)->icsk_ca_priv),
              "bictcp must fit the congestion module's private area");

static inline void bictcp_reset(struct bictcp *ca)
{
    *ca = bictcp{};
    ca->delayed_ack = 2 << ACK_RATIO_SHIFT;
}

// Milliseconds of real time, wrapping at 32 bits.
static inline u32 bictcp_clock(void)
{
    struct timeval tv;
    do_gettimeofday(&tv);
    return (u32)((u32)tv.tv_sec * 1000u + (u32)(tv.tv_usec / 1000));
}

static inline void bictcp_hystart_reset_at(struct sock *sk, u32 now_ms)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    ca->round_start = ca->last_ack = now_ms;
    ca->end_seq = tp->snd_nxt;
    ca->curr_rtt = 0;
    ca->sample_cnt = 0;
}

static inline void bictcp_hystart_reset(struct sock *sk) { bictcp_hystart_reset_at(sk, bictcp_clock()); }

static void bictcp_init(struct sock *sk)
{
    auto *ca = (struct bictcp *)inet_csk_ca(sk);
    bictcp_reset(ca);
    ca->loss_cwnd = 0;
    if (hystart)
        bictcp_hystart_reset(sk);
    if (!hystart && initial_ssthresh)
        tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

// Cube root from a 64-entry seed table and one Newton step: within a few
// percent of the true root over the whole 64-bit range, and exact on the
// small values the table covers.
static u32 cubic_root(u64 a)
{
    static const u8 v[] = {
        /* 0x00 */ 0,   54,  54,  54,  118, 118, 118, 118,
        /* 0x08 */ 123, 129, 134, 138, 143, 147, 151, 156,
        /* 0x10 */ 157, 161, 164, 168, 170, 173, 176, 179,
        /* 0x18 */ 181, 185, 187, 190, 192, 194, 197, 199,
        /* 0x20 */ 200, 202, 204, 206, 209, 211, 213, 215,
        /* 0x28 */ 217, 219, 221, 222, 224, 225, 227, 229,
        /* 0x30 */ 231, 232, 234, 236, 237, 239, 240, 242,
        /* 0x38 */ 244, 245, 246, 248, 250, 251, 252, 254,
    };

    u32 b = a ? 64 - (u32)__builtin_clzll(a) : 0;
    if (b < 7)
        return ((u32)v[(u32)a] + 35) >> 6;

    b = ((b * 84) >> 8) - 1;
    u32 shift = (u32)(a >> (b * 3));
    u32 x = (((u32)v[shift] + 10) << b) >> 6;

    // x_{k+1} = (2 x_k + a / x_k^2) / 3, with x_k (x_k - 1) standing in
    // for the square and the division by three as * 341 / 1024.
    x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
    x = (x * 341) >> 10;
    return x;
}

// Where the window should be now (jiffies `now`), as cnt: ACKed segments
// per one-segment increase.
static void bictcp_update_at(struct bictcp *ca, u32 cwnd, u32 now)
{
    ca->ack_cnt++;

    if (ca->last_cwnd == cwnd && (s32)(now - ca->last_time) <= (s32)(HZ / 32))
        return;

    ca->last_cwnd = cwnd;
    ca->last_time = now;

    if (ca->epoch_start == 0) {
        ca->epoch_start = now;
        ca->ack_cnt = 1;
        ca->tcp_cwnd = cwnd;
        if (ca->last_max_cwnd <= cwnd) {
            ca->bic_K = 0;
            ca->bic_origin_point = cwnd;
        } else {
            ca->bic_K = cubic_root(cube_factor * (u64)(ca->last_max_cwnd - cwnd));
            ca->bic_origin_point = ca->last_max_cwnd;
        }
    }

    // Time since the epoch began, plus one minimum delay: the window aimed
    // at is the one an ACK for data sent now would see.
    s64 ts = (s64)(s32)(now - ca->epoch_start) + (s64)msecs_to_jiffies(ca->delay_min >> 3);
    u64 t = (u64)ts << BICTCP_HZ;
    t = div64_u64(t, HZ);

    u64 offs = t < ca->bic_K ? ca->bic_K - t : t - ca->bic_K;
    u32 delta = (u32)(((u64)cube_rtt_scale * offs * offs * offs) >> (10 + 3 * BICTCP_HZ));
    u32 bic_target = t < ca->bic_K ? ca->bic_origin_point - delta : ca->bic_origin_point + delta;

    if (bic_target > cwnd)
        ca->cnt = cwnd / (bic_target - cwnd);
    else
        ca->cnt = 100 * cwnd; // barely grow while above the target

    // Before any loss there is no plateau to respect: grow at least as
    // fast as one segment per 20 ACKed.
    if (ca->last_max_cwnd == 0 && ca->cnt > 20)
        ca->cnt = 20;

    if (tcp_friendliness) {
        u32 delta_ack = (cwnd * beta_scale) >> 3;
        while (ca->ack_cnt > delta_ack) {
            ca->ack_cnt -= delta_ack;
            ca->tcp_cwnd++;
        }
        if (ca->tcp_cwnd > cwnd) {
            u32 max_cnt = cwnd / (ca->tcp_cwnd - cwnd);
            if (ca->cnt > max_cnt)
                ca->cnt = max_cnt;
        }
    }

    ca->cnt = (ca->cnt << ACK_RATIO_SHIFT) / ca->delayed_ack;
    if (ca->cnt == 0)
        ca->cnt = 1;
}

static void bictcp_update(struct bictcp *ca, u32 cwnd) { bictcp_update_at(ca, cwnd, tcp_time_stamp()); }

static void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);

    if (tcp_in_slow_start(tp)) {
        if (!(tp->snd_cwnd < 2 * tp->max_packets_out))
            return;
        if (hystart && after(ack, ca->end_seq))
            bictcp_hystart_reset(sk);
        tcp_slow_start(tp, acked);
        return;
    }
    if (!tp->is_cwnd_limited)
        return;
    bictcp_update(ca, tp->snd_cwnd);
    tcp_cong_avoid_ai(tp, ca->cnt);
}

static u32 bictcp_recalc_ssthresh(struct sock *sk)
{
    const struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);

    ca->epoch_start = 0;
    // A loss before the previous maximum was reached: others are taking
    // bandwidth, so give more of it up.
    if (tp->snd_cwnd < ca->last_max_cwnd && fast_convergence)
        ca->last_max_cwnd = (tp->snd_cwnd * (BICTCP_BETA_SCALE + (u32)beta)) / (2 * BICTCP_BETA_SCALE);
    else
        ca->last_max_cwnd = tp->snd_cwnd;
    ca->loss_cwnd = tp->snd_cwnd;

    u32 ss = (tp->snd_cwnd * (u32)beta) / BICTCP_BETA_SCALE;
    return ss > 2 ? ss : 2;
}

static u32 bictcp_undo_cwnd(struct sock *sk)
{
    const auto *ca = (const struct bictcp *)inet_csk_ca(sk);
    u32 cwnd = tcp_sk(sk)->snd_cwnd;
    return cwnd > ca->loss_cwnd ? cwnd : ca->loss_cwnd;
}

static void bictcp_state(struct sock *sk, u8 new_state)
{
    if (new_state == TCP_CA_Loss) {
        bictcp_reset((struct bictcp *)inet_csk_ca(sk));
        bictcp_hystart_reset(sk);
    }
}

static void hystart_update_at(struct sock *sk, u32 delay, u32 now)
{
    struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);

    if (ca->found & (u32)hystart_detect)
        return;

    // ACKs close together form a train; one lasting half the minimum
    // delay means the path's capacity is filled.
    if ((s32)(now - ca->last_ack) <= hystart_ack_delta) {
        ca->last_ack = now;
        if (now - ca->round_start > ca->delay_min >> 4)
            ca->found |= HYSTART_ACK_TRAIN;
    }

    if (ca->sample_cnt < HYSTART_MIN_SAMPLES) {
        if (ca->curr_rtt == 0 || ca->curr_rtt > delay)
            ca->curr_rtt = delay;
        ca->sample_cnt++;
    } else {
        u32 margin = ca->delay_min >> 4;
        if (margin < HYSTART_DELAY_MIN)
            margin = HYSTART_DELAY_MIN;
        if (margin > HYSTART_DELAY_MAX)
            margin = HYSTART_DELAY_MAX;
        if (ca->curr_rtt > ca->delay_min + margin)
            ca->found |= HYSTART_DELAY;
    }

    if (ca->found & (u32)hystart_detect)
        tp->snd_ssthresh = tp->snd_cwnd;
}

static void bictcp_acked_at(struct sock *sk, u32 cnt, s32 rtt_us, u32 now_jiffies, u32 now_ms)
{
    const struct inet_connection_sock *icsk = inet_csk(sk);
    const struct tcp_sock *tp = tcp_sk(sk);
    auto *ca = (struct bictcp *)inet_csk_ca(sk);

    if (icsk->icsk_ca_state == TCP_CA_Open) {
        u32 ratio = ca->delayed_ack;
        ratio -= ratio >> ACK_RATIO_SHIFT;
        ratio += cnt;
        if (ratio < 1)
            ratio = 1;
        if (ratio > ACK_RATIO_LIMIT)
            ratio = ACK_RATIO_LIMIT;
        ca->delayed_ack = (u16)ratio;
    }

    if (rtt_us < 0)
        return;

    // Delays measured right after recovery include the queue it drained.
    if (ca->epoch_start && (s32)(now_jiffies - ca->epoch_start) < (s32)HZ)
        return;

    u32 delay = (u32)(((u64)(u32)rtt_us << 3) / 1000);
    if (delay == 0)
        delay = 1;
    if (ca->delay_min == 0 || ca->delay_min > delay)
        ca->delay_min = delay;

    if (hystart && tcp_in_slow_start(tp) && tp->snd_cwnd >= (u32)hystart_low_window)
        hystart_update_at(sk, delay, now_ms);
}

static void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us)
{
    bictcp_acked_at(sk, cnt, rtt_us, tcp_time_stamp(), bictcp_clock());
}

static struct tcp_congestion_ops cubictcp = {
    .list = {nullptr, nullptr},
    .flags = 0,
    .init = bictcp_init,
    .release = nullptr,
    .ssthresh = bictcp_recalc_ssthresh,
    .cong_avoid = bictcp_cong_avoid,
    .set_state = bictcp_state,
    .cwnd_event = nullptr,
    .undo_cwnd = bictcp_undo_cwnd,
    .pkts_acked = bictcp_acked,
    .get_info = nullptr,
    .name = "cubic",
    .owner = nullptr,
};

static void cubictcp_derive(void)
{
    beta_scale = 8 * (BICTCP_BETA_SCALE + (u32)beta) / 3 / (BICTCP_BETA_SCALE - (u32)beta);
    cube_rtt_scale = (u32)bic_scale * 10;
    // 2^40 / (bic_scale * 10): with t in 2^-10 s, the cube is in 2^-30 s^3.
    cube_factor = div64_u64(1ull << (10 + 3 * BICTCP_HZ), cube_rtt_scale);
}

static int __init cubictcp_register(void)
{
    cubictcp_derive();
    return tcp_register_congestion_control(&cubictcp);
}
device_initcall(cubictcp_register);

static int __init tcp_congestion_default(void) { return tcp_set_default_congestion_control("cubic"); }
late_initcall(tcp_congestion_default);
