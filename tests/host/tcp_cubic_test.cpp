// Congestion control: the registry (errors, default and allowed sets,
// per-socket choice), Reno's slow start and additive increase, and CUBIC
// against reference values computed here in floating point: the cube
// root, the epoch's K and the cubic target, the decrease after a loss,
// the ACK-ratio estimate and the two HyStart exits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"

#include "kernel_widths.h"

#include "../../net/ipv4/tcp_cong.cpp"
#include "../../net/ipv4/tcp_cubic.cpp"

#include <tovix/cred.h>
#include <tovix/user_namespace.h>

namespace {
std::vector<std::string> g_module_requests;

// The test task without CAP_NET_ADMIN for the scope.
class without_net_admin {
public:
    without_net_admin() : cred_((struct cred *)current_cred()), saved_(cred_->cap_effective)
    {
        cap_lower(cred_->cap_effective, CAP_NET_ADMIN);
    }
    ~without_net_admin() { cred_->cap_effective = saved_; }

private:
    struct cred *cred_;
    kernel_cap_t saved_;
};
} // namespace

// No module loader here: remember what was asked for.
extern "C" int __request_module(bool, const char *fmt, ...)
{
    char buf[64];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    g_module_requests.emplace_back(buf);
    return -ENOENT;
}

namespace {

// The namespace a test socket lives in: only its owner matters here.
struct net *test_net()
{
    static struct net net;
    net.user_ns = &init_user_ns;
    return &net;
}

// A zeroed TCP socket in a given state.
struct fake_tcp {
    struct tcp_sock tp;
    fake_tcp()
    {
        memset(&tp, 0, sizeof(tp));
        sock_net_set(sk(), test_net());
        tp.inet_conn.icsk_ca_ops = &tcp_init_congestion_ops;
        tp.snd_cwnd_clamp = ~0u;
        sk()->sk_state = TCP_CLOSE;
    }
    struct sock *sk() { return (struct sock *)&tp; }
    struct bictcp *ca() { return (struct bictcp *)inet_csk_ca(sk()); }
};

// The registry is global: register the two algorithms once, as boot does.
class CongRegistry : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        static bool done;
        if (done)
            return;
        done = true;
        tcp_cong_init();
        ASSERT_EQ(cubictcp_register(), 0);
        ASSERT_EQ(tcp_congestion_default(), 0);
    }
    static std::string available()
    {
        char buf[256];
        tcp_get_available_congestion_control(buf, sizeof(buf));
        return buf;
    }
    static std::string allowed()
    {
        char buf[256];
        tcp_get_allowed_congestion_control(buf, sizeof(buf));
        return buf;
    }
    static std::string deflt()
    {
        char buf[TCP_CA_NAME_MAX];
        tcp_get_default_congestion_control(buf);
        return buf;
    }
};

TEST_F(CongRegistry, BootOrderAndDefault)
{
    EXPECT_EQ(available(), "cubic reno");
    EXPECT_EQ(allowed(), "cubic reno");
    EXPECT_EQ(deflt(), "cubic");
    EXPECT_EQ(tcp_ca_find("reno"), &tcp_reno);
    EXPECT_EQ(tcp_ca_find("cubic"), &cubictcp);
    EXPECT_EQ(tcp_ca_find("cubi"), nullptr);
}

TEST_F(CongRegistry, RegistrationErrors)
{
    struct tcp_congestion_ops dup = tcp_reno;
    EXPECT_EQ(tcp_register_congestion_control(&dup), -EEXIST);
    struct tcp_congestion_ops no_ssthresh = tcp_reno;
    no_ssthresh.ssthresh = nullptr;
    strcpy(no_ssthresh.name, "half");
    EXPECT_EQ(tcp_register_congestion_control(&no_ssthresh), -EINVAL);
    struct tcp_congestion_ops no_avoid = tcp_reno;
    no_avoid.cong_avoid = nullptr;
    strcpy(no_avoid.name, "half");
    EXPECT_EQ(tcp_register_congestion_control(&no_avoid), -EINVAL);
    EXPECT_EQ(available(), "cubic reno");
}

TEST_F(CongRegistry, DefaultAndAllowedSets)
{
    struct tcp_congestion_ops extra = tcp_reno;
    strcpy(extra.name, "extra");
    extra.flags = 0;
    ASSERT_EQ(tcp_register_congestion_control(&extra), 0);
    EXPECT_EQ(available(), "cubic reno extra");
    EXPECT_EQ(allowed(), "cubic reno");

    EXPECT_EQ(tcp_set_default_congestion_control("reno"), 0);
    EXPECT_EQ(available(), "reno cubic extra");
    EXPECT_EQ(deflt(), "reno");

    // An unknown name changes nothing.
    char bad[] = "reno nosuch";
    EXPECT_EQ(tcp_set_allowed_congestion_control(bad), -ENOENT);
    EXPECT_EQ(allowed(), "reno cubic");
    char two[] = "extra cubic";
    EXPECT_EQ(tcp_set_allowed_congestion_control(two), 0);
    EXPECT_EQ(allowed(), "cubic extra");
    char empty[] = "";
    EXPECT_EQ(tcp_set_allowed_congestion_control(empty), 0);
    EXPECT_EQ(allowed(), "");

    // The default is always allowed again once chosen.
    EXPECT_EQ(tcp_set_default_congestion_control("cubic"), 0);
    EXPECT_EQ(allowed(), "cubic");
    EXPECT_EQ(tcp_set_default_congestion_control("nosuch"), -ENOENT);

    char both[] = "cubic reno";
    EXPECT_EQ(tcp_set_allowed_congestion_control(both), 0);
    tcp_unregister_congestion_control(&extra);
    EXPECT_EQ(available(), "cubic reno");

    // Formatting stays inside the buffer and terminated.
    char small[8];
    tcp_get_available_congestion_control(small, sizeof(small));
    EXPECT_EQ(std::string(small), "cubic r");
}

TEST_F(CongRegistry, SocketChoice)
{
    // CUBIC's set-up reads the real-time clock for HyStart, which the host
    // does not run; without HyStart it does not look.
    hystart = 0;
    fake_tcp t;
    // Before establishment a socket acts as Reno without being registered.
    EXPECT_EQ(inet_csk(t.sk())->icsk_ca_ops->ssthresh, tcp_reno_ssthresh);
    tcp_init_congestion_control(t.sk());
    EXPECT_EQ(inet_csk(t.sk())->icsk_ca_ops, &cubictcp);

    EXPECT_EQ(tcp_set_congestion_control(t.sk(), "reno"), 0);
    EXPECT_EQ(inet_csk(t.sk())->icsk_ca_ops, &tcp_reno);

    // A restricted algorithm needs the capability; an unknown name is
    // looked for as a module only by a privileged caller.
    struct tcp_congestion_ops extra = tcp_reno;
    strcpy(extra.name, "extra");
    extra.flags = 0;
    ASSERT_EQ(tcp_register_congestion_control(&extra), 0);
    g_module_requests.clear();
    {
        without_net_admin guard;
        EXPECT_EQ(tcp_set_congestion_control(t.sk(), "extra"), -EPERM);
        EXPECT_EQ(tcp_set_congestion_control(t.sk(), "vegas"), -ENOENT);
        EXPECT_TRUE(g_module_requests.empty());
    }
    EXPECT_EQ(tcp_set_congestion_control(t.sk(), "vegas"), -ENOENT);
    ASSERT_EQ(g_module_requests.size(), 1u);
    EXPECT_EQ(g_module_requests[0], "tcp_vegas");
    EXPECT_EQ(tcp_set_congestion_control(t.sk(), "extra"), 0);
    EXPECT_EQ(inet_csk(t.sk())->icsk_ca_ops, &extra);
    tcp_unregister_congestion_control(&extra);

    // Choosing the current algorithm again does not re-initialise it.
    t.sk()->sk_state = TCP_ESTABLISHED;
    EXPECT_EQ(tcp_set_congestion_control(t.sk(), "cubic"), 0);
    t.ca()->last_max_cwnd = 1234;
    EXPECT_EQ(tcp_set_congestion_control(t.sk(), "cubic"), 0);
    EXPECT_EQ(t.ca()->last_max_cwnd, 1234u);
    hystart = 1;
}

// ---- Reno

TEST(Reno, SlowStartAndAdditiveIncrease)
{
    struct row {
        u32 cwnd, ssthresh, clamp, acked;
        u32 cwnd_after, leftover;
    };
    const std::vector<row> rows = {
        {10, 12, ~0u, 5, 13, 2},           // never past ssthresh + 1
        {10, 0x7fffffff, ~0u, 5, 15, 0},
        {10, 0x7fffffff, 12, 5, 12, 0},    // the clamp wins, nothing left over
        {12, 12, ~0u, 3, 13, 2},
    };
    for (const auto &r : rows) {
        struct tcp_sock tp;
        memset(&tp, 0, sizeof(tp));
        tp.snd_cwnd = r.cwnd;
        tp.snd_ssthresh = r.ssthresh;
        tp.snd_cwnd_clamp = r.clamp;
        EXPECT_EQ(tcp_slow_start(&tp, r.acked), r.leftover) << r.cwnd << "/" << r.ssthresh;
        EXPECT_EQ(tp.snd_cwnd, r.cwnd_after) << r.cwnd << "/" << r.ssthresh;
    }

    // One segment per window of ACKs in congestion avoidance.
    fake_tcp t;
    t.tp.snd_cwnd = 20;
    t.tp.snd_ssthresh = 10;
    t.tp.is_cwnd_limited = 1;
    for (int i = 0; i < 20; i++)
        tcp_reno_cong_avoid(t.sk(), 0, 1);
    EXPECT_EQ(t.tp.snd_cwnd, 20u);
    tcp_reno_cong_avoid(t.sk(), 0, 1);
    EXPECT_EQ(t.tp.snd_cwnd, 21u);
    // An application-limited flight does not grow the window.
    t.tp.is_cwnd_limited = 0;
    for (int i = 0; i < 100; i++)
        tcp_reno_cong_avoid(t.sk(), 0, 1);
    EXPECT_EQ(t.tp.snd_cwnd, 21u);

    t.tp.snd_cwnd = 3;
    EXPECT_EQ(tcp_reno_ssthresh(t.sk()), 2u);
    t.tp.snd_cwnd = 101;
    EXPECT_EQ(tcp_reno_ssthresh(t.sk()), 50u);
}

// ---- CUBIC

u64 exact_cbrt(u64 a)
{
    u64 r = (u64)std::cbrt((long double)a);
    while ((r + 1) * (r + 1) * (r + 1) <= a && (r + 1) < (1ull << 21) + 1)
        r++;
    while (r * r * r > a)
        r--;
    return r;
}

TEST(Cubic, CubeRoot)
{
    const std::vector<std::pair<u64, u32>> exact = {
        {0, 0}, {1, 1}, {8, 2}, {27, 3}, {64, 4}, {1000, 10}, {1000000, 100}, {1ull << 30, 1024},
    };
    for (auto [a, want] : exact)
        EXPECT_EQ(cubic_root(a), want) << a;

    // One Newton step from the table: within one unit for small roots,
    // within 1 % above.
    std::mt19937_64 rng(42);
    for (int i = 0; i < 200000; i++) {
        int bits = (int)(rng() % 64) + 1;
        u64 a = bits == 64 ? rng() : rng() & ((1ull << bits) - 1);
        double ref = (double)std::cbrt((long double)a);
        u32 got = cubic_root(a);
        if (ref < 100)
            ASSERT_LE(std::fabs((double)got - (double)exact_cbrt(a)), 1.0) << a;
        else
            ASSERT_LE(std::fabs((double)got - ref) / ref, 0.01) << a;
    }
}

TEST(Cubic, DerivedConstants)
{
    cubictcp_derive();
    EXPECT_EQ(beta_scale, 15u);
    EXPECT_EQ(cube_rtt_scale, 410u);
    EXPECT_EQ(cube_factor, 2681735677ull);
}

TEST(Cubic, DecreaseAfterLoss)
{
    struct row {
        u32 cwnd, last_max;
        int fast_conv;
        u32 ssthresh, last_max_after;
    };
    const std::vector<row> rows = {
        {100, 0, 1, 70, 100},
        {100, 120, 1, 70, 85},  // below the previous maximum: 100 * 1741 / 2048
        {100, 120, 0, 70, 100},
        {2, 0, 1, 2, 2},        // never below 2
        {3, 0, 1, 2, 3},
    };
    for (const auto &r : rows) {
        fake_tcp t;
        fast_convergence = r.fast_conv;
        bictcp_reset(t.ca());
        t.tp.snd_cwnd = r.cwnd;
        t.ca()->last_max_cwnd = r.last_max;
        t.ca()->epoch_start = 77;
        EXPECT_EQ(bictcp_recalc_ssthresh(t.sk()), r.ssthresh) << r.cwnd << "/" << r.last_max;
        EXPECT_EQ(t.ca()->last_max_cwnd, r.last_max_after) << r.cwnd << "/" << r.last_max;
        EXPECT_EQ(t.ca()->loss_cwnd, r.cwnd);
        EXPECT_EQ(t.ca()->epoch_start, 0u);
        // Undo restores what the loss took.
        t.tp.snd_cwnd = r.ssthresh;
        EXPECT_EQ(bictcp_undo_cwnd(t.sk()), r.cwnd);
    }
    fast_convergence = 1;
}

// The window's target after a loss at W_max, t seconds into the epoch:
// W_max + C (t - K)^3, K = cbrt((W_max - cwnd0) / C), C = 410 / 1024.
TEST(Cubic, TargetFollowsTheCubic)
{
    cubictcp_derive();
    const double C = 410.0 / 1024.0;
    const u32 start = 0x10000;
    tcp_friendliness = 0; // the cubic alone

    struct epoch {
        u32 wmax, cwnd0;
    };
    for (const epoch e : {epoch{1000, 700}, epoch{10000, 7000}, epoch{300, 290}}) {
        const double K = std::cbrt((e.wmax - e.cwnd0) / C);
        for (double frac : {0.0, 0.25, 0.5, 0.9, 1.0, 1.2, 1.5, 2.0}) {
            struct bictcp ca;
            bictcp_reset(&ca);
            ca.delayed_ack = 1 << ACK_RATIO_SHIFT;
            ca.last_max_cwnd = e.wmax;
            bictcp_update_at(&ca, e.cwnd0, start);
            ASSERT_EQ(ca.bic_origin_point, e.wmax);
            ASSERT_NEAR(ca.bic_K / 1024.0, K, K * 0.01 + 2.0 / 1024);

            u32 tj = (u32)std::lround(frac * K * HZ);
            double ts = (double)((u64)tj * 1024 / HZ) / 1024.0;
            double target = e.wmax + C * std::pow(ts - K, 3.0);
            // A window a little below the target: the increase per ACK
            // shows the target precisely.
            double slack = 0.04 * std::fabs(target - e.wmax) + 3;
            u32 cwnd = (u32)(target - 20 - slack);
            bictcp_update_at(&ca, cwnd, start + tj);
            double lo = cwnd / (target + slack - cwnd), hi = cwnd / (target - slack - cwnd);
            EXPECT_GE(ca.cnt, (u32)std::floor(lo)) << e.wmax << " at " << frac << "K";
            EXPECT_LE(ca.cnt, (u32)std::ceil(hi)) << e.wmax << " at " << frac << "K";
        }
    }

    // At or above the old maximum the epoch starts convex: K = 0.
    struct bictcp ca;
    bictcp_reset(&ca);
    ca.last_max_cwnd = 50;
    bictcp_update_at(&ca, 60, start);
    EXPECT_EQ(ca.bic_K, 0u);
    EXPECT_EQ(ca.bic_origin_point, 60u);

    // Above the target the window barely moves.
    bictcp_reset(&ca);
    ca.delayed_ack = 1 << ACK_RATIO_SHIFT;
    ca.last_max_cwnd = 1000;
    bictcp_update_at(&ca, 700, start);
    bictcp_update_at(&ca, 990, start + 8);
    EXPECT_EQ(ca.cnt, 100u * 990);

    // Within 7 ticks of the last update at the same window nothing is
    // recomputed.
    ca.cnt = 12345;
    bictcp_update_at(&ca, 990, start + 15);
    EXPECT_EQ(ca.cnt, 12345u);
    bictcp_update_at(&ca, 990, start + 16);
    EXPECT_NE(ca.cnt, 12345u);
    tcp_friendliness = 1;
}

// Before any loss (W_max 0) growth is at least one segment per 20 ACKs;
// the standard-TCP estimate keeps CUBIC no slower than Reno.
TEST(Cubic, GrowthFloors)
{
    cubictcp_derive();
    struct bictcp ca;
    bictcp_reset(&ca);
    ca.delayed_ack = 1 << ACK_RATIO_SHIFT;
    bictcp_update_at(&ca, 500, 1000);
    EXPECT_LE(ca.cnt, 20u);

    // Far below the cubic's plateau yet long into the epoch: Reno's
    // estimate, grown by one segment per cwnd * beta_scale / 8 ACKs, has
    // passed the window and limits cnt.
    bictcp_reset(&ca);
    ca.delayed_ack = 1 << ACK_RATIO_SHIFT;
    ca.last_max_cwnd = 100000;
    bictcp_update_at(&ca, 1000, 1000);
    ca.ack_cnt = 1000 * 15 / 8 * 50; // enough ACKs for 50 segments
    bictcp_update_at(&ca, 1001, 1008);
    // Standard TCP with the same decrease factor adds 3(1 - b)/(1 + b)
    // segments per window of ACKs.
    const double b = 717.0 / 1024;
    const double reno_segments = (1000.0 * 15 / 8 * 50) / (1001 * (1 + b) / (3 * (1 - b)));
    EXPECT_NEAR((double)ca.tcp_cwnd - 1000, reno_segments, 2.0);
    EXPECT_GT(ca.tcp_cwnd, 1001u);
    EXPECT_LE(ca.cnt, 1001u / (ca.tcp_cwnd - 1001));
}

TEST(Cubic, AckRatio)
{
    fake_tcp t;
    bictcp_reset(t.ca());
    inet_csk(t.sk())->icsk_ca_state = TCP_CA_Open;
    // One segment per ACK: the estimate settles at one (times 16).
    for (int i = 0; i < 500; i++)
        bictcp_acked_at(t.sk(), 1, -1, 0, 0);
    EXPECT_EQ(t.ca()->delayed_ack >> ACK_RATIO_SHIFT, 1);
    // Huge stretch ACKs: capped at 512.
    for (int i = 0; i < 50; i++)
        bictcp_acked_at(t.sk(), 10000, -1, 0, 0);
    EXPECT_EQ(t.ca()->delayed_ack, 512);
    // Nothing counted: never below 1.
    for (int i = 0; i < 500; i++)
        bictcp_acked_at(t.sk(), 0, -1, 0, 0);
    EXPECT_GE(t.ca()->delayed_ack, 1);
    // Outside Open the estimate is left alone.
    inet_csk(t.sk())->icsk_ca_state = TCP_CA_Recovery;
    u16 before_ratio = t.ca()->delayed_ack;
    bictcp_acked_at(t.sk(), 30, -1, 0, 0);
    EXPECT_EQ(t.ca()->delayed_ack, before_ratio);
}

// HyStart on a fake socket in slow start with cwnd 32 and a minimum
// delay of `min_ms`; ACKs arrive at the given ms clock readings with the
// given RTTs.
struct hystart_case {
    const char *name;
    u32 cwnd;
    u32 min_ms;                 // the round's reference delay (ms)
    std::vector<u32> ack_ms;    // ms clock of each ACK, round starts at 0
    std::vector<u32> rtt_us;    // one per ACK (the last repeats)
    int exit_at;                // index of the ACK that ends slow start, -1 none
    u8 found;
};

TEST(Cubic, HyStartExits)
{
    const u32 R = 5000;
    auto train = [](u32 n, u32 step) {
        std::vector<u32> v;
        for (u32 i = 1; i <= n; i++)
            v.push_back(i * step);
        return v;
    };
    auto spaced = [](u32 n) {
        std::vector<u32> v;
        for (u32 i = 1; i <= n; i++)
            v.push_back(i * 10);
        return v;
    };
    // Train: ACKs 1 ms apart; half of 40 ms is 20 ms, so the ACK at 21 ms
    // ends slow start.  Delay: 8 samples give the round's minimum, checked
    // from the ninth ACK on; the margin over the minimum is 1/16 of it,
    // kept within [4 ms, 16 ms].
    const std::vector<hystart_case> cases = {
        {"ack_train_half_min_delay", 32, 40, train(30, 1), {40000}, 20, HYSTART_ACK_TRAIN},
        {"ack_train_2ms_gaps", 32, 40, train(30, 2), {40000}, 10, HYSTART_ACK_TRAIN},
        {"gaps_above_delta_no_train", 32, 40, train(30, 3), {40000}, -1, 0},
        {"below_low_window", 15, 40, train(30, 1), {40000}, -1, 0},
        // 40 ms minimum: margin 4 ms (floor), exit above 44 ms
        {"delay_over_margin", 32, 40, spaced(12), {44200}, 8, HYSTART_DELAY},
        {"delay_within_margin", 32, 40, spaced(12), {44000}, -1, 0},
        // 200 ms minimum: margin 12.5 ms
        {"delay_margin_scaled", 32, 200, spaced(12), {212700}, 8, HYSTART_DELAY},
        {"delay_margin_scaled_within", 32, 200, spaced(12), {212500}, -1, 0},
        // 2 s minimum: margin capped at 16 ms
        {"delay_margin_capped", 32, 2000, spaced(12), {2016200}, 8, HYSTART_DELAY},
        {"delay_margin_capped_within", 32, 2000, spaced(12), {2016100}, -1, 0},
    };
    for (const auto &c : cases) {
        fake_tcp t;
        bictcp_reset(t.ca());
        t.tp.snd_cwnd = c.cwnd;
        t.tp.snd_ssthresh = TCP_INFINITE_SSTHRESH;
        inet_csk(t.sk())->icsk_ca_state = TCP_CA_Open;
        t.ca()->delay_min = c.min_ms * 8; // from earlier rounds
        bictcp_hystart_reset_at(t.sk(), R);
        int exited = -1;
        for (size_t i = 0; i < c.ack_ms.size(); i++) {
            u32 rtt = c.rtt_us[std::min(i, c.rtt_us.size() - 1)];
            bictcp_acked_at(t.sk(), 1, (s32)rtt, 100000, R + c.ack_ms[i]);
            if (exited < 0 && t.tp.snd_ssthresh == t.tp.snd_cwnd)
                exited = (int)i;
        }
        EXPECT_EQ(exited, c.exit_at) << c.name;
        EXPECT_EQ(t.ca()->found, c.found) << c.name;
        EXPECT_EQ(t.ca()->delay_min, c.min_ms * 8) << c.name;
    }
}

TEST(Cubic, HyStartQuietCases)
{
    // Outside slow start, right after a loss epoch began, or with the
    // detectors masked off nothing happens.
    fake_tcp t;
    bictcp_reset(t.ca());
    t.tp.snd_cwnd = 32;
    t.tp.snd_ssthresh = 20;
    bictcp_hystart_reset_at(t.sk(), 0);
    for (u32 i = 1; i < 40; i++)
        bictcp_acked_at(t.sk(), 1, 40000, 100000, i);
    EXPECT_EQ(t.ca()->found, 0);
    EXPECT_EQ(t.tp.snd_ssthresh, 20u);

    t.tp.snd_ssthresh = TCP_INFINITE_SSTHRESH;
    t.ca()->delay_min = 0;
    t.ca()->epoch_start = 100000 - 249;
    bictcp_acked_at(t.sk(), 1, 40000, 100000, 41);
    EXPECT_EQ(t.ca()->delay_min, 0u); // too soon after the epoch began
    t.ca()->epoch_start = 100000 - 250;
    bictcp_acked_at(t.sk(), 1, 40000, 100000, 42);
    EXPECT_EQ(t.ca()->delay_min, 320u);

    hystart_detect = HYSTART_DELAY; // train exits ignored
    bictcp_hystart_reset_at(t.sk(), 0);
    for (u32 i = 1; i < 40; i++)
        bictcp_acked_at(t.sk(), 1, 40000, 100000, i);
    EXPECT_EQ(t.tp.snd_ssthresh, TCP_INFINITE_SSTHRESH);
    EXPECT_EQ(t.ca()->found & HYSTART_DELAY, 0);
    hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;

    // A reset (as on entering Loss) forgets the exits found.
    t.ca()->found = HYSTART_ACK_TRAIN;
    t.ca()->last_max_cwnd = 99;
    bictcp_reset(t.ca());
    EXPECT_EQ(t.ca()->found, 0);
    EXPECT_EQ(t.ca()->last_max_cwnd, 0u);
    EXPECT_EQ(t.ca()->delayed_ack, 2 << ACK_RATIO_SHIFT);
}

} // namespace
