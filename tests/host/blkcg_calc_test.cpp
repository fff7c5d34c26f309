// Block cgroup arithmetic, run on the kernel's own code: the throttle's
// slices and waits (a bandwidth limit lets the first slice's worth of
// bios through and holds the next one; one operation per second holds
// even the first), the refusal of operation counts that do not fit, and
// CFQ's shares of sibling groups and the virtual time a charge costs.
#include <gtest/gtest.h>

#include <tovix/cfq_calc.h>
#include <tovix/errno.h>
#include <tovix/throtl_calc.h>

namespace {

using namespace throtl_calc;

struct Tg {
    u64 bps[2] = {NO_BPS, NO_BPS};
    unsigned int iops[2] = {NO_IOPS, NO_IOPS};
    u64 bytes_disp[2] = {};
    unsigned int io_disp[2] = {};
    unsigned long slice_start[2] = {};
    unsigned long slice_end[2] = {};
};

// Submits bios of `size` at `now` until one is held: how many went and the
// wait of the held one.
std::pair<int, unsigned long> run_until_held(Tg &tg, int rw, u64 size, unsigned long now)
{
    unsigned long wait = 0;
    int n = 0;
    while (may_dispatch(tg, rw, size, now, &wait)) {
        tg.bytes_disp[rw] += size;
        tg.io_disp[rw]++;
        trim_slice(tg, rw, now);
        if (++n > 100000)
            break;
    }
    return {n, wait};
}

TEST(Throttle, SliceRows)
{
    struct Row {
        const char *what;
        u64 bps;
        unsigned int iops;
        int rw;
        unsigned long now;
        int want_passed;
        unsigned long want_wait;
    } rows[] = {
        // 1 MiB/s over 25 jiffies is 104857 bytes: 25 bios of 4 KiB, the
        // 26th waits out the slice (and one jiffy for its excess).
        {"read bps 1 MiB/s", 1048576, NO_IOPS, 0, 1000, 25, 26},
        {"write bps 1 MiB/s near the wrap", 1048576, NO_IOPS, 1, ~0ul - 3, 25, 26},
        // One per second allows none in a 25-jiffy window.
        {"read iops 1", NO_BPS, 1, 0, 5000, 0, 251},
        // Ten per second: one in the first slice, the next after 51 jiffies.
        {"write iops 10", NO_BPS, 10, 1, 77, 1, 51},
        {"no limit", NO_BPS, NO_IOPS, 0, 5, 100001, 0},
    };
    for (const auto &r : rows) {
        Tg tg;
        tg.bps[r.rw] = r.bps;
        tg.iops[r.rw] = r.iops;
        auto [n, wait] = run_until_held(tg, r.rw, 4096, r.now);
        EXPECT_EQ(n, r.want_passed) << r.what;
        EXPECT_EQ(wait, r.want_wait) << r.what;
        if (r.want_passed <= 100000) {
            // The held bio's slice reaches at least to when it may go.
            EXPECT_FALSE(before(tg.slice_end[r.rw], r.now + wait)) << r.what;
        }
    }
}

TEST(Throttle, HeldBioGoesWhenItsWaitIsOverAndTheNextWaitsASecond)
{
    Tg tg;
    tg.iops[0] = 1;
    unsigned long wait = 0, now = 100;
    ASSERT_FALSE(may_dispatch(tg, 0, 4096, now, &wait));
    ASSERT_EQ(wait, 251u);
    unsigned long first_wait = wait;
    EXPECT_FALSE(may_dispatch(tg, 0, 4096, now + 225, &wait)) << "within the first 225 jiffies none is due";
    now += first_wait;
    ASSERT_TRUE(may_dispatch(tg, 0, 4096, now, &wait));
    tg.io_disp[0]++;
    tg.bytes_disp[0] += 4096;
    trim_slice(tg, 0, now);
    EXPECT_EQ(tg.io_disp[0], 0u) << "the trim forgets the whole slices that paid for it";
    ASSERT_FALSE(may_dispatch(tg, 0, 4096, now, &wait));
    EXPECT_EQ(wait, 250u);
}

TEST(Throttle, BandwidthOverManySlicesStaysAtTheLimit)
{
    // Bios go whenever allowed for 10 s of jiffies: about 1 MiB/s, never more
    // than one slice's allowance ahead.
    Tg tg;
    tg.bps[0] = 1048576;
    u64 sent = 0;
    unsigned long wait = 0;
    for (unsigned long now = 0; now < 2500; now++) {
        while (may_dispatch(tg, 0, 4096, now, &wait)) {
            tg.bytes_disp[0] += 4096;
            tg.io_disp[0]++;
            trim_slice(tg, 0, now);
            sent += 4096;
        }
    }
    EXPECT_GE(sent, 10 * 1048576ull - 110000);
    EXPECT_LE(sent, 10 * 1048576ull + 110000);
}

TEST(Throttle, HugeLimitsNeitherOverflowNorDivideByZero)
{
    Tg tg;
    tg.bps[1] = ~0ull - 1;
    tg.iops[1] = NO_IOPS - 1;
    unsigned long wait = 7;
    EXPECT_TRUE(may_dispatch(tg, 1, 1u << 20, 123, &wait));
    EXPECT_EQ(wait, 0u);
    EXPECT_EQ(mul_div(~0ull, 25, 250), ~0ull / 10);
    EXPECT_EQ(mul_div(~0ull, 250, 25), ~0ull) << "saturates";
    EXPECT_EQ(mul_div(1000, 250, ~0ull), 0u);
}

TEST(Throttle, ConfiguredLimits)
{
    struct Row {
        u64 v;
        int want;
        unsigned int iops;
    } rows[] = {
        {0, 0, NO_IOPS},
        {1, 0, 1},
        {4294967295ull, 0, NO_IOPS},
        {4294967296ull, -EINVAL, 77}, // the low 32 bits would be 0
        {4294967297ull, -EINVAL, 77},
        {~0ull, -EINVAL, 77},
    };
    for (const auto &r : rows) {
        unsigned int iops = 77;
        EXPECT_EQ(conf_iops(r.v, &iops), r.want) << r.v;
        EXPECT_EQ(iops, r.iops) << r.v;
    }
    u64 bps = 5;
    EXPECT_EQ(conf_bps(0, &bps), 0);
    EXPECT_EQ(bps, NO_BPS);
    EXPECT_EQ(conf_bps(4294967296ull, &bps), 0);
    EXPECT_EQ(bps, 4294967296ull);
}

struct Grp {
    Grp *parent = nullptr;
    int nr_active = 0;
    unsigned int children_weight = 0;
    unsigned int vfraction = 0;
    unsigned int weight = 500, new_weight = 0;
    unsigned int leaf_weight = 500;
};

Grp *parent_of(Grp *g) { return g->parent; }

TEST(CfqGroups, SiblingSharesAndReentry)
{
    Grp root;
    root.weight = root.leaf_weight = 1000;
    Grp a, b;
    a.parent = b.parent = &root;
    a.weight = 500;
    b.weight = 1000;

    EXPECT_EQ(cfq_calc::activate(&a, parent_of), 4096u) << "alone";
    EXPECT_EQ(cfq_calc::activate(&b, parent_of), 2730u);
    // a's share is recomputed when it re-enters after its charge.
    EXPECT_TRUE(cfq_calc::deactivate(&a, parent_of));
    EXPECT_EQ(a.vfraction, 0u);
    EXPECT_EQ(cfq_calc::activate(&a, parent_of), 1365u);
    EXPECT_EQ(root.children_weight, 1500u);
    EXPECT_EQ(root.nr_active, 2);

    EXPECT_TRUE(cfq_calc::deactivate(&a, parent_of));
    EXPECT_TRUE(cfq_calc::deactivate(&b, parent_of));
    EXPECT_EQ(root.nr_active, 0);
    EXPECT_EQ(root.children_weight, 0u);
    EXPECT_EQ(cfq_calc::activate(&b, parent_of), 4096u) << "alone again";
}

TEST(CfqGroups, PendingWeightAppliesAtActivationAndNesting)
{
    Grp root;
    root.weight = root.leaf_weight = 1000;
    Grp mid, leaf, sib;
    mid.parent = sib.parent = &root;
    leaf.parent = &mid;
    mid.weight = 500;
    sib.weight = 500;
    mid.new_weight = 1000; // written while idle
    EXPECT_EQ(cfq_calc::activate(&sib, parent_of), 4096u);
    // leaf: all of mid's (mid has no own queues busy), mid gets 1000 of 1500.
    EXPECT_EQ(cfq_calc::activate(&leaf, parent_of), 2730u);
    EXPECT_EQ(mid.weight, 1000u);
    EXPECT_EQ(mid.new_weight, 0u);
    // A busy root queue competes with the children by the root's leaf weight.
    EXPECT_EQ(cfq_calc::activate(&root, parent_of), 4096u * 1000 / 2500);
}

TEST(CfqGroups, ChargeInVirtualTime)
{
    EXPECT_EQ(cfq_calc::scale_charge(10, 2048), 81920u);
    EXPECT_EQ(cfq_calc::scale_charge(10, 4096), 40960u);
    EXPECT_EQ(cfq_calc::scale_charge(1, 1), 1ull << 24);
}

} // namespace
