// Generic statistics: the attributes a dump writes (nest and flat copies,
// the 64-bit rate only when the 32-bit one saturates), the lock released
// on a full message; rate estimators: parameter checks, lookup by
// (counters, rate record), samples from the timers and kills while they
// run.
#include <tovix/errno.h>
#include <tovix/gen_stats.h>
#include <tovix/ktest.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/timer.h>

namespace {

constexpr int T_NEST = 9, T_FLAT = 3, T_XFLAT = 4;

struct attr_view {
    int type;
    int len; // payload
    const u8 *data;
};

// Splits [p, p + len) into attributes; the count, or -1 when malformed.
int split(const u8 *p, int len, attr_view *out, int max)
{
    int n = 0;
    while (len > 0) {
        const struct nlattr *a = (const struct nlattr *)p;
        if (len < NLA_HDRLEN || a->nla_len < NLA_HDRLEN || a->nla_len > len || n == max)
            return -1;
        out[n++] = {a->nla_type, a->nla_len - NLA_HDRLEN, p + NLA_HDRLEN};
        int step = NLA_ALIGN(a->nla_len);
        p += step;
        len -= step;
    }
    return n;
}

void dump_writes_nest_and_flat_records(ktest *t)
{
    struct case_ {
        u64 bps;
        bool has64;
        u32 bps32;
    } cases[] = {{1000, false, 1000}, {0xffffffffULL, false, 0xffffffffu}, {(1ULL << 33) + 7, true, 0xffffffffu}};
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(512, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        spinlock_t lock;
        spin_lock_init(&lock);
        struct gnet_dump d;
        struct gnet_stats_basic_packed b = {1234, 5};
        struct gnet_stats_rate_est64 r = {c.bps, 0x100000003ULL};
        struct gnet_stats_queue q = {1, 2, 3, 4, 5};
        u32 app[2] = {0xa, 0xb};

        KT_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, T_NEST, T_FLAT, T_XFLAT, &lock, &d), 0);
        KT_EXPECT(t, spin_is_locked(&lock));
        KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &b), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, nullptr, &r), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_queue(&d, &q), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_app(&d, app, sizeof(app)), 0);
        KT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), 0);
        KT_EXPECT(t, !spin_is_locked(&lock));

        attr_view top[4], in[8];
        int ntop = split(skb->data, skb->len, top, 4);
        KT_EXPECT_EQ(t, ntop, 3);
        if (ntop != 3) {
            kfree_skb(skb);
            continue;
        }
        KT_EXPECT_EQ(t, top[0].type, T_NEST);
        KT_EXPECT_EQ(t, top[1].type, T_FLAT);
        KT_EXPECT_EQ(t, top[2].type, T_XFLAT);
        int nin = split(top[0].data, top[0].len, in, 8);
        int want_types[] = {TCA_STATS_BASIC, TCA_STATS_RATE_EST, TCA_STATS_RATE_EST64, TCA_STATS_QUEUE,
                            TCA_STATS_APP};
        int j = 0;
        for (int want : want_types) {
            if (want == TCA_STATS_RATE_EST64 && !c.has64)
                continue;
            KT_EXPECT(t, j < nin && in[j].type == want);
            j++;
        }
        KT_EXPECT_EQ(t, nin, j);
        if (nin == j) {
            struct gnet_stats_basic sb;
            memcpy(&sb, in[0].data, sizeof(sb));
            KT_EXPECT_EQ(t, in[0].len, 12);
            KT_EXPECT_EQ(t, sb.bytes, 1234ULL);
            KT_EXPECT_EQ(t, sb.packets, 5u);
            struct gnet_stats_rate_est e32;
            memcpy(&e32, in[1].data, sizeof(e32));
            KT_EXPECT_EQ(t, e32.bps, c.bps32);
            KT_EXPECT_EQ(t, e32.pps, 3u);
            if (c.has64) {
                struct gnet_stats_rate_est64 e64;
                memcpy(&e64, in[2].data, sizeof(e64));
                KT_EXPECT_EQ(t, in[2].len, 16);
                KT_EXPECT_EQ(t, e64.bps, c.bps);
            }
        }
        struct tc_stats ts;
        KT_EXPECT_EQ(t, top[1].len, 36);
        memcpy(&ts, top[1].data, sizeof(ts));
        KT_EXPECT_EQ(t, ts.bytes, 1234ULL);
        KT_EXPECT_EQ(t, ts.packets, 5u);
        KT_EXPECT_EQ(t, ts.bps, c.bps32);
        KT_EXPECT_EQ(t, ts.drops, 3u);
        KT_EXPECT_EQ(t, ts.overlimits, 5u);
        KT_EXPECT_EQ(t, ts.qlen, 1u);
        KT_EXPECT_EQ(t, ts.backlog, 2u);
        KT_EXPECT_EQ(t, top[2].len, 8);
        kfree_skb(skb);
    }
}

// A message that fills up: the failing call answers -1 with the lock
// already released, whichever append it was.
void full_message_releases_lock(ktest *t)
{
    // Room for: nest header (4) + basic (16) = 20; the rate record fails.
    // Room for 36: the nest closes and the flat record fails.
    struct case_ {
        unsigned int room;
        int flat;
        bool rate_fails;
    } cases[] = {{20, 0, true}, {36, T_FLAT, false}};
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(c.room, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            return;
        skb_put(skb, skb_tailroom(skb) - c.room); // exactly this much room
        unsigned int head_len = skb->len;
        spinlock_t lock;
        spin_lock_init(&lock);
        struct gnet_dump d;
        struct gnet_stats_basic_packed b = {1, 1};
        struct gnet_stats_rate_est64 r = {1, 1};
        KT_EXPECT_EQ(t, gnet_stats_start_copy_compat(skb, T_NEST, c.flat, 0, &lock, &d), 0);
        KT_EXPECT_EQ(t, gnet_stats_copy_basic(&d, &b), 0);
        int res = gnet_stats_copy_rate_est(&d, nullptr, &r);
        if (c.rate_fails) {
            KT_EXPECT_EQ(t, res, -1);
        } else {
            KT_EXPECT_EQ(t, res, 0);
            KT_EXPECT_EQ(t, gnet_stats_finish_copy(&d), -1);
        }
        KT_EXPECT(t, !spin_is_locked(&lock));
        KT_EXPECT(t, skb->len <= head_len + c.room);
        kfree_skb(skb);
    }
}

struct est_opt {
    struct nlattr hdr;
    struct gnet_estimator est;
    u8 pad[2];
};

est_opt make_opt(int interval, int ewma_log, int payload = 2)
{
    est_opt o{};
    o.hdr.nla_len = (u16)(NLA_HDRLEN + payload);
    o.hdr.nla_type = 1;
    o.est.interval = (signed char)interval;
    o.est.ewma_log = (unsigned char)ewma_log;
    return o;
}

void estimator_parameters_and_lookup(ktest *t)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct gnet_stats_basic_packed b = {0, 0};
    struct gnet_stats_rate_est64 r[8] = {};
    struct case_ {
        int interval, payload, err;
    } cases[] = {{4, 2, -EINVAL}, {-3, 2, -EINVAL}, {0, 1, -EINVAL}, {3, 2, 0}, {-2, 2, 0}};

    rtnl_lock();
    for (auto &c : cases) {
        est_opt o = make_opt(c.interval, 2, c.payload);
        KT_EXPECT_EQ(t, gen_new_estimator(&b, &r[0], &lock, &o.hdr), c.err);
        KT_EXPECT_EQ(t, gen_estimator_active(&b, &r[0]), c.err == 0);
        gen_kill_estimator(&b, &r[0]);
        KT_EXPECT(t, !gen_estimator_active(&b, &r[0]));
    }

    // One set of counters, several rate records: each estimator stays
    // reachable however the tree is balanced, and a kill takes only its
    // own.
    for (auto &rr : r) {
        est_opt o = make_opt(-2, 2);
        KT_EXPECT_EQ(t, gen_new_estimator(&b, &rr, &lock, &o.hdr), 0);
    }
    for (int i = 0; i < 8; i++) {
        for (int j = 0; j < 8; j++)
            KT_EXPECT_EQ(t, gen_estimator_active(&b, &r[j]), j >= i);
        gen_kill_estimator(&b, &r[i]);
    }
    KT_EXPECT(t, !gen_estimator_active(&b, &r[7]));

    // With counters named, a dump writes a rate only while estimated.
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        struct gnet_dump d;
        gnet_stats_start_copy(skb, T_NEST, &lock, &d);
        KT_EXPECT_EQ(t, gnet_stats_copy_rate_est(&d, &b, &r[0]), 0);
        gnet_stats_finish_copy(&d);
        KT_EXPECT_EQ(t, skb->len, (unsigned int)NLA_HDRLEN);
        kfree_skb(skb);
    }
    rtnl_unlock();
}

// The quarter-second timer samples 1000 bytes and 16 packets once, then
// nothing: the rates seen are one of the decaying sequence weight 1/4
// gives.
void timer_samples_and_kill(ktest *t)
{
    spinlock_t lock;
    spin_lock_init(&lock);
    struct gnet_stats_basic_packed b = {0, 0};
    struct gnet_stats_rate_est64 r = {0, 0};
    est_opt o = make_opt(-2, 2);
    rtnl_lock();
    KT_EXPECT_EQ(t, gen_new_estimator(&b, &r, &lock, &o.hdr), 0);
    rtnl_unlock();

    spin_lock_bh(&lock);
    b.bytes = 1000;
    b.packets = 16;
    spin_unlock_bh(&lock);
    u64 bps = 0, pps = 0;
    while (!bps) {
        msleep(10);
        spin_lock_bh(&lock);
        bps = r.bps;
        pps = r.pps;
        spin_unlock_bh(&lock);
    }
    // 1000 bytes in a quarter second is 4000 per second: 1000 after the
    // first sample, then three quarters of the last each time.
    bool found = false;
    struct gen_estimator_avg ref = {};
    for (int k = 0; k < 64 && !found; k++) {
        u64 rb, rp;
        gen_estimator_sample(&ref, 0, 2, 1000, 16, &rb, &rp);
        found = bps == rb && pps == rp;
    }
    KT_EXPECT(t, found);
    KT_EXPECT(t, bps <= 1000);
    rtnl_lock();
    gen_kill_estimator(&b, &r);
    rtnl_unlock();

    // Kills racing the timers (on another CPU when there is one): the
    // counters live on this stack frame only while estimated.
    for (int round = 0; round < 40; round++) {
        struct gnet_stats_basic_packed lb = {(u64)round, (u32)round};
        struct gnet_stats_rate_est64 lr = {0, 0};
        est_opt lo = make_opt(-2 + round % 2, 0);
        rtnl_lock();
        KT_EXPECT_EQ(t, gen_new_estimator(&lb, &lr, &lock, &lo.hdr), 0);
        rtnl_unlock();
        msleep(round % 7);
        rtnl_lock();
        gen_kill_estimator(&lb, &lr);
        rtnl_unlock();
        memset(&lb, 0x6b, sizeof(lb));
        memset(&lr, 0x6b, sizeof(lr));
        if (round == 39) {
            msleep(600); // past two periods of either interval
            KT_EXPECT_EQ(t, lr.bps, 0x6b6b6b6b6b6b6b6bULL);
        }
    }
}

} // namespace

KTEST_SUITE(gen_stats, KTEST_CASE(dump_writes_nest_and_flat_records), KTEST_CASE(full_message_releases_lock),
            KTEST_CASE(estimator_parameters_and_lookup), KTEST_CASE(timer_samples_and_kill));
