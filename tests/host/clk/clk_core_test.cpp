// The clock tree against providers of the test's own: the rate planner
// (pass-through to the parent, a listener's veto reaching every listener of
// the plan, re-parenting a running clock), orphans joining their parent,
// the sweep of unused clocks, unregistering a parent whose children refuse
// to move, and the lookup table's scoring.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/clkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/notifier.h>

namespace clk_core_test {

// One provider record for every kind of test clock; which fields matter
// depends on the operation table.
struct fake_clk {
    struct clk_hw hw;
    unsigned long rate;   // a source's own rate
    unsigned long div;    // a divider's divisor
    unsigned long acc;    // a source's accuracy
    u8 index;             // a multiplexer's parent index
    int set_parent_ret;   // what the multiplexer's hardware answers
    bool hw_prepared;
    bool hw_enabled;
    std::vector<std::string> *log;
};

fake_clk *to_fake(struct clk_hw *hw) { return container_of(hw, fake_clk, hw); }

void note(struct clk_hw *hw, const char *what)
{
    fake_clk *f = to_fake(hw);
    if (f->log)
        f->log->push_back(std::string(__clk_get_name(hw->clk)) + ":" + what);
}

// A source whose rate can be set to anything.
unsigned long src_recalc(struct clk_hw *hw, unsigned long) { return to_fake(hw)->rate; }
long src_round(struct clk_hw *, unsigned long rate, unsigned long *) { return (long)rate; }
int src_set(struct clk_hw *hw, unsigned long rate, unsigned long)
{
    to_fake(hw)->rate = rate;
    note(hw, "set_rate");
    return 0;
}
unsigned long src_acc(struct clk_hw *hw, unsigned long) { return to_fake(hw)->acc; }

// A divider that never asks its parent to change.
unsigned long div_recalc(struct clk_hw *hw, unsigned long parent_rate) { return parent_rate / to_fake(hw)->div; }
long div_round(struct clk_hw *, unsigned long rate, unsigned long *parent_rate)
{
    unsigned long d = rate ? (*parent_rate + rate - 1) / rate : 1;
    return (long)(*parent_rate / (d ? d : 1));
}
int div_set(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    to_fake(hw)->div = parent_rate / rate;
    note(hw, "set_rate");
    return 0;
}

// A divide-by-two that asks its parent for twice the rate.
long half_round(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate)
{
    *parent_rate = __clk_round_rate(__clk_get_parent(hw->clk), rate * 2);
    return (long)(*parent_rate / 2);
}
int half_set(struct clk_hw *hw, unsigned long, unsigned long)
{
    note(hw, "set_rate");
    return 0;
}

// Gate and prepare state, and the sweep's queries.
int g_prepare(struct clk_hw *hw)
{
    to_fake(hw)->hw_prepared = true;
    note(hw, "prepare");
    return 0;
}
void g_unprepare(struct clk_hw *hw)
{
    to_fake(hw)->hw_prepared = false;
    note(hw, "unprepare");
}
int g_is_prepared(struct clk_hw *hw) { return to_fake(hw)->hw_prepared; }
int g_enable(struct clk_hw *hw)
{
    to_fake(hw)->hw_enabled = true;
    note(hw, "enable");
    return 0;
}
void g_disable(struct clk_hw *hw)
{
    to_fake(hw)->hw_enabled = false;
    note(hw, "disable");
}
int g_is_enabled(struct clk_hw *hw) { return to_fake(hw)->hw_enabled; }
void g_disable_unused(struct clk_hw *hw)
{
    to_fake(hw)->hw_enabled = false;
    note(hw, "disable_unused");
}

// Multiplexers.
u8 mux_get(struct clk_hw *hw) { return to_fake(hw)->index; }
int mux_set(struct clk_hw *hw, u8 index)
{
    fake_clk *f = to_fake(hw);
    note(hw, ("set_parent" + std::to_string(index)).c_str());
    if (f->set_parent_ret)
        return f->set_parent_ret;
    f->index = index;
    return 0;
}

struct clk_ops make_src_ops()
{
    struct clk_ops o = {};
    o.recalc_rate = src_recalc;
    o.round_rate = src_round;
    o.set_rate = src_set;
    o.recalc_accuracy = src_acc;
    o.prepare = g_prepare;
    o.unprepare = g_unprepare;
    o.is_prepared = g_is_prepared;
    o.enable = g_enable;
    o.disable = g_disable;
    o.is_enabled = g_is_enabled;
    return o;
}
struct clk_ops make_div_ops()
{
    struct clk_ops o = {};
    o.recalc_rate = div_recalc;
    o.round_rate = div_round;
    o.set_rate = div_set;
    return o;
}
struct clk_ops make_gate_ops(bool unused_op)
{
    struct clk_ops o = {};
    o.prepare = g_prepare;
    o.unprepare = g_unprepare;
    o.is_prepared = g_is_prepared;
    o.enable = g_enable;
    o.disable = g_disable;
    o.is_enabled = g_is_enabled;
    if (unused_op)
        o.disable_unused = g_disable_unused;
    return o;
}
struct clk_ops make_blind_gate_ops()
{
    struct clk_ops o = {};
    o.enable = g_enable;
    o.disable = g_disable;
    o.prepare = g_prepare;
    o.unprepare = g_unprepare;
    return o;
}
struct clk_ops make_mux_ops(bool can_set)
{
    struct clk_ops o = {};
    o.get_parent = mux_get;
    if (can_set) {
        o.set_parent = mux_set;
        o.determine_rate = __clk_mux_determine_rate;
    }
    o.prepare = g_prepare;
    o.unprepare = g_unprepare;
    o.enable = g_enable;
    o.disable = g_disable;
    return o;
}

struct clk_ops make_half_ops()
{
    struct clk_ops o = {};
    o.recalc_rate = div_recalc;
    o.round_rate = half_round;
    o.set_rate = half_set;
    return o;
}

const struct clk_ops src_ops = make_src_ops();
const struct clk_ops half_ops = make_half_ops();
const struct clk_ops div_ops = make_div_ops();
const struct clk_ops pass_ops = {};
const struct clk_ops gate_ops = make_gate_ops(false);
const struct clk_ops gate_unused_ops = make_gate_ops(true);
const struct clk_ops blind_gate_ops = make_blind_gate_ops();
const struct clk_ops mux_ops = make_mux_ops(true);
const struct clk_ops mux_fixed_ops = make_mux_ops(false);

// A listener that writes down what it hears and can veto.
struct listener {
    struct notifier_block nb;
    std::string name;
    bool veto;
    std::vector<std::string> heard;
};

int listener_call(struct notifier_block *nb, unsigned long msg, void *data)
{
    listener *l = container_of(nb, listener, nb);
    auto *cnd = static_cast<struct clk_notifier_data *>(data);
    const char *what = msg == CLK_RATE_PRE_CHANGE ? "pre" : msg == CLK_RATE_POST_CHANGE ? "post" : "abort";
    l->heard.push_back(std::string(what) + " " + std::to_string(cnd->old_rate) + "->" +
                       std::to_string(cnd->new_rate));
    return (msg == CLK_RATE_PRE_CHANGE && l->veto) ? NOTIFY_STOP : NOTIFY_OK;
}

class ClkCore : public ::testing::Test {
protected:
    // Registers a clock named name over a fresh provider record.
    struct clk *reg(const char *name, const struct clk_ops *ops, std::vector<const char *> parents,
                    unsigned long flags, fake_clk init = {})
    {
        auto *f = new fake_clk(init);
        f->log = &log;
        if (!f->div)
            f->div = 1;
        struct clk_init_data id = {};
        id.name = name;
        id.ops = ops;
        id.parent_names = parents.empty() ? nullptr : parents.data();
        id.num_parents = (u8)parents.size();
        id.flags = flags;
        f->hw.init = &id;
        struct clk *c = clk_register(nullptr, &f->hw);
        f->hw.init = nullptr;
        if (IS_ERR(c)) {
            delete f;
            return c;
        }
        fakes.push_back(f);
        clocks.push_back(c);
        return c;
    }

    fake_clk *fake_of(struct clk *c) { return to_fake(__clk_get_hw(c)); }

    // A listener on c, kept until the end of the test.
    listener &listen(struct clk *c, const char *name, bool veto = false)
    {
        listener &l = listeners.emplace_back();
        l.nb.notifier_call = listener_call;
        l.name = name;
        l.veto = veto;
        EXPECT_EQ(0, clk_notifier_register(c, &l.nb));
        listening.push_back({c, &l});
        return l;
    }

    // Unregisters c now (and not again at the end).
    void drop(struct clk *c)
    {
        for (auto &x : clocks)
            if (x == c)
                x = nullptr;
        clk_unregister(c);
    }

    void TearDown() override
    {
        for (auto &p : listening)
            clk_notifier_unregister(p.first, &p.second->nb);
        for (auto it = clocks.rbegin(); it != clocks.rend(); ++it)
            if (*it)
                clk_unregister(*it);
        for (fake_clk *f : fakes)
            delete f;
        listening.clear();
        listeners.clear();
        fakes.clear();
        clocks.clear();
        log.clear();
    }

    std::vector<std::string> log;
    std::vector<fake_clk *> fakes;
    std::vector<struct clk *> clocks;
    std::vector<std::pair<struct clk *, listener *>> listening;
    std::deque<listener> listeners;
};

using strings = std::vector<std::string>;

// A clock without rate operations changes its rate through its parent only
// when it passes requests up; without the flag nothing is planned or called.
TEST_F(ClkCore, PassThroughClockReratesItsParentOnlyWithThePropagateFlag)
{
    struct {
        unsigned long flags;
        int ret;
        unsigned long pll_after;
        strings pll_heard;
        strings div_heard;
    } cases[] = {
        {CLK_PROPAGATE_RATE_TO_PARENT, 0, 50000000, {"pre 100000000->50000000", "post 100000000->50000000"},
         {"pre 50000000->25000000", "post 50000000->25000000"}},
        {0, -EINVAL, 100000000, {}, {}},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.flags);
        struct clk *pll = reg("pt-pll", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 100000000});
        struct clk *pass = reg("pt-pass", &pass_ops, {"pt-pll"}, tc.flags);
        struct clk *half = reg("pt-half", &div_ops, {"pt-pass"}, 0, {.div = 2});
        listener &lp = listen(pll, "pll");
        listener &ld = listen(half, "half");

        // The current rate is no change at all.
        EXPECT_EQ(0, clk_set_rate(pass, 100000000));
        EXPECT_TRUE(lp.heard.empty());

        EXPECT_EQ(tc.ret, clk_set_rate(pass, 50000000));
        EXPECT_EQ(tc.pll_after, clk_get_rate(pll));
        EXPECT_EQ(tc.pll_after, clk_get_rate(pass));
        EXPECT_EQ(tc.pll_after / 2, clk_get_rate(half));
        EXPECT_EQ(tc.pll_heard, lp.heard);
        EXPECT_EQ(tc.div_heard, ld.heard);
        // The divider below is told its new parent rate too.
        EXPECT_EQ(tc.ret ? strings{} : strings({"pt-pll:set_rate", "pt-half:set_rate"}), log);
        TearDown();
    }
}

// Whichever listener of the plan vetoes, the change fails with -EBUSY, no
// hardware is touched, and every listener of the plan hears the abort after
// its pre-change notice; a listener outside the plan hears nothing.
TEST_F(ClkCore, VetoAbortsEveryPlannedClock)
{
    for (int vetoer = 0; vetoer < 3; vetoer++) {
        SCOPED_TRACE(vetoer);
        struct clk *pll = reg("v-pll", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 1000});
        struct clk *d1 = reg("v-d1", &div_ops, {"v-pll"}, 0, {.div = 2});
        struct clk *d2 = reg("v-d2", &div_ops, {"v-d1"}, 0, {.div = 5});
        struct clk *other = reg("v-other", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 7});
        struct clk *planned[3] = {pll, d1, d2};
        listener *l[3];
        for (int i = 0; i < 3; i++)
            l[i] = &listen(planned[i], "planned", i == vetoer);
        listener &lo = listen(other, "other");

        EXPECT_EQ(-EBUSY, clk_set_rate(pll, 2000));
        EXPECT_EQ(strings({"pre 1000->2000", "abort 1000->2000"}), l[0]->heard);
        EXPECT_EQ(strings({"pre 500->1000", "abort 500->1000"}), l[1]->heard);
        EXPECT_EQ(strings({"pre 100->200", "abort 100->200"}), l[2]->heard);
        EXPECT_TRUE(lo.heard.empty());
        EXPECT_TRUE(log.empty());
        EXPECT_EQ(1000u, clk_get_rate(pll));
        EXPECT_EQ(100u, clk_get_rate(d2));
        TearDown();
    }
}

// A prepared and enabled multiplexer moved to another source, by asking for
// the parent or for a rate only that parent gives: the new source is
// prepared and enabled before the move, the old one let go after, and the
// multiplexer's own counts are untouched.
TEST_F(ClkCore, ReparentingAPreparedClockMovesItsCounts)
{
    for (bool by_rate : {false, true}) {
        SCOPED_TRACE(by_rate);
        struct clk *a = reg("rp-a", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 100});
        struct clk *b = reg("rp-b", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 50});
        struct clk *m = reg("rp-mux", &mux_ops, {"rp-a", "rp-b"}, 0, {.index = 0});
        listener &lm = listen(m, "mux");
        ASSERT_EQ(0, clk_prepare(m));
        ASSERT_EQ(0, clk_enable(m));
        ASSERT_EQ(1u, __clk_get_enable_count(a));
        log.clear();

        EXPECT_EQ(0, by_rate ? clk_set_rate(m, 50) : clk_set_parent(m, b));
        EXPECT_EQ(b, clk_get_parent(m));
        EXPECT_EQ(50u, clk_get_rate(m));
        EXPECT_EQ(1u, fake_of(m)->index);
        EXPECT_EQ(0u, __clk_get_prepare_count(a));
        EXPECT_EQ(0u, __clk_get_enable_count(a));
        EXPECT_EQ(1u, __clk_get_prepare_count(b));
        EXPECT_EQ(1u, __clk_get_enable_count(b));
        EXPECT_EQ(1u, __clk_get_prepare_count(m));
        EXPECT_EQ(1u, __clk_get_enable_count(m));
        EXPECT_FALSE(fake_of(a)->hw_enabled);
        EXPECT_FALSE(fake_of(a)->hw_prepared);
        EXPECT_TRUE(fake_of(b)->hw_enabled);
        // b runs before the switch, a stops after it.
        EXPECT_EQ(strings({"rp-b:prepare", "rp-b:enable", "rp-mux:set_parent1", "rp-a:disable",
                           "rp-a:unprepare"}),
                  log);
        EXPECT_EQ(strings({"pre 100->50", "post 100->50"}), lm.heard);

        clk_disable(m);
        clk_unprepare(m);
        EXPECT_EQ(0u, __clk_get_prepare_count(b));
        EXPECT_FALSE(fake_of(b)->hw_prepared);
        TearDown();
    }
}

// A rate only a sibling can give, through the common parent: the plan
// re-rates the parent, the sibling, and moves the multiplexer under the
// sibling while the parent's children are being applied.  The multiplexer
// is told once before and once after, and the walk of the parent's
// children survives one of them leaving.
TEST_F(ClkCore, RateChangeMovesAClockUnderItsSibling)
{
    struct clk *r = reg("mv-r", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 1000});
    // Registered before its sibling, so it comes after it among r's children.
    struct clk *m = reg("mv-mux", &mux_ops, {"mv-a", "mv-r"}, CLK_PROPAGATE_RATE_TO_PARENT, {.index = 1});
    struct clk *a = reg("mv-a", &half_ops, {"mv-r"}, CLK_PROPAGATE_RATE_TO_PARENT, {.div = 2});
    ASSERT_EQ(r, clk_get_parent(m));
    listener &lm = listen(m, "mux");
    listener &la = listen(a, "a");
    listener &lr = listen(r, "r");

    EXPECT_EQ(0, clk_set_rate(m, 300));
    EXPECT_EQ(a, clk_get_parent(m));
    EXPECT_EQ(0u, fake_of(m)->index);
    EXPECT_EQ(600u, clk_get_rate(r));
    EXPECT_EQ(300u, clk_get_rate(a));
    EXPECT_EQ(300u, clk_get_rate(m));
    EXPECT_EQ(strings({"pre 1000->600", "post 1000->600"}), lr.heard);
    EXPECT_EQ(strings({"pre 500->300", "post 500->300"}), la.heard);
    EXPECT_EQ(strings({"pre 1000->300", "post 1000->300"}), lm.heard);
    EXPECT_EQ(strings({"mv-r:set_rate", "mv-a:set_rate", "mv-mux:set_parent0"}), log);
}

// The multiplexers' generic rate choice: the highest parent rate not above
// the request, the lower index on a tie, never a rate of 0, unresolved
// parents skipped; with CLK_KEEP_PARENT_ON_RATE the current parent stays.
TEST_F(ClkCore, MuxRateChoice)
{
    reg("mr-50", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 50});
    struct clk *p80 = reg("mr-80", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 80});
    reg("mr-80b", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 80});
    reg("mr-zero", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 0});
    struct clk *m = reg("mr-mux", &mux_ops, {"mr-missing", "mr-zero", "mr-50", "mr-80", "mr-80b"}, 0, {.index = 2});
    struct clk *keep = reg("mr-keep", &mux_ops, {"mr-50", "mr-80"}, CLK_KEEP_PARENT_ON_RATE, {.index = 0});
    struct {
        struct clk *mux;
        unsigned long want;
        long rate;
        const char *parent; // best parent reported, or null when left unchanged
    } cases[] = {
        {m, 100, 80, "mr-80"}, {m, 80, 80, "mr-80"}, {m, 79, 50, "mr-50"},
        {m, 49, 0, nullptr},   {keep, 100, 50, nullptr}, {keep, 10, 50, nullptr},
    };
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.want);
        unsigned long best_rate = 12345;
        struct clk *best = nullptr;
        EXPECT_EQ(tc.rate, __clk_mux_determine_rate(__clk_get_hw(tc.mux), tc.want, &best_rate, &best));
        EXPECT_EQ((unsigned long)tc.rate, best_rate);
        EXPECT_STREQ(tc.parent, best ? __clk_get_name(best) : nullptr);
    }
    // Through the planner, the choice moves the multiplexer.
    EXPECT_EQ(0, clk_set_rate(m, 90));
    EXPECT_EQ(p80, clk_get_parent(m));
    EXPECT_EQ(3u, fake_of(m)->index);
}

// Refusals leave the clock where it was with its sources' counts intact:
// a gated-only re-parent while prepared, and hardware that fails the switch
// (its listener hears the abort).
TEST_F(ClkCore, RefusedReparentLeavesClockAndCounts)
{
    struct clk *a = reg("rf-a", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 100});
    struct clk *b = reg("rf-b", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 50});
    struct clk *gated = reg("rf-gated", &mux_ops, {"rf-a", "rf-b"}, CLK_REPARENT_NEEDS_GATE);
    struct clk *failing = reg("rf-failing", &mux_ops, {"rf-a", "rf-b"}, 0, {.set_parent_ret = -EIO});
    listener &lf = listen(failing, "failing");
    ASSERT_EQ(0, clk_prepare(gated));
    ASSERT_EQ(0, clk_prepare(failing));
    ASSERT_EQ(0, clk_enable(failing));

    EXPECT_EQ(-EBUSY, clk_set_parent(gated, b));
    EXPECT_EQ(-EINVAL, clk_set_rate(gated, 50));
    EXPECT_EQ(a, clk_get_parent(gated));

    EXPECT_EQ(-EIO, clk_set_parent(failing, b));
    EXPECT_EQ(a, clk_get_parent(failing));
    EXPECT_EQ(100u, clk_get_rate(failing));
    EXPECT_EQ(2u, __clk_get_prepare_count(a));
    EXPECT_EQ(1u, __clk_get_enable_count(a));
    EXPECT_EQ(0u, __clk_get_prepare_count(b));
    EXPECT_EQ(0u, __clk_get_enable_count(b));
    EXPECT_EQ(strings({"pre 100->50", "abort 100->100"}), lf.heard);

    clk_disable(failing);
    clk_unprepare(failing);
    clk_unprepare(gated);
    EXPECT_EQ(0u, __clk_get_prepare_count(a));
}

// Clocks registered before their parent wait as orphans (rate 0, no
// parent) and join it when it registers, with rate and accuracy
// recalculated; a multiplexer joins only the parent its hardware selects.
TEST_F(ClkCore, OrphansJoinTheirParentWhenItRegisters)
{
    struct clk *kid = reg("or-kid", &div_ops, {"or-late"}, 0, {.div = 4});
    struct clk *mux_on = reg("or-mux-on", &mux_ops, {"or-none", "or-late"}, 0, {.index = 1});
    struct clk *mux_off = reg("or-mux-off", &mux_ops, {"or-late", "or-none"}, 0, {.index = 1});
    for (struct clk *c : {kid, mux_on, mux_off}) {
        EXPECT_EQ(nullptr, clk_get_parent(c));
        EXPECT_EQ(0u, clk_get_rate(c));
    }
    EXPECT_EQ(kid, __clk_lookup("or-kid"));

    struct clk *late = reg("or-late", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 400, .acc = 7});
    EXPECT_EQ(late, clk_get_parent(kid));
    EXPECT_EQ(100u, clk_get_rate(kid));
    EXPECT_EQ(7u, clk_get_accuracy(kid));
    EXPECT_EQ(late, clk_get_parent(mux_on));
    EXPECT_EQ(400u, clk_get_rate(mux_on));
    EXPECT_EQ(nullptr, clk_get_parent(mux_off));
    EXPECT_EQ(0u, clk_get_rate(mux_off));

    // A second clock of the same name is refused.
    struct clk *dup = reg("or-late", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 1});
    EXPECT_EQ(-EEXIST, PTR_ERR(dup));
}

// The end-of-start-up sweep gates, then unprepares, every clock nobody
// holds whose hardware reports it running, children before parents; clocks
// in use, kept ones and ones that cannot say are left alone.
TEST_F(ClkCore, UnusedSweepGatesIdleClocksOnly)
{
    fake_clk on = {.hw_prepared = true, .hw_enabled = true};
    struct clk *idle_root = reg("us-root", &gate_ops, {}, CLK_ROOT_CLOCK, on);
    reg("us-idle", &gate_unused_ops, {"us-root"}, 0, on);
    struct clk *used = reg("us-used", &gate_ops, {}, CLK_ROOT_CLOCK, on);
    struct clk *kept = reg("us-kept", &gate_ops, {}, CLK_ROOT_CLOCK | CLK_KEEP_IF_UNUSED, on);
    struct clk *blind = reg("us-blind", &blind_gate_ops, {}, CLK_ROOT_CLOCK, on);
    struct clk *orphan = reg("us-orphan", &gate_ops, {"us-nobody"}, 0, on);
    ASSERT_EQ(0, clk_prepare(used));
    ASSERT_EQ(0, clk_enable(used));
    log.clear();

    EXPECT_EQ(0, clk_disable_unused());

    // Registration order puts each new top-level clock at the head of its
    // list; children go before their parent, orphans after the roots, and
    // every gate before any unprepare.
    EXPECT_EQ(strings({"us-idle:disable_unused", "us-root:disable", "us-orphan:disable", "us-idle:unprepare",
                       "us-root:unprepare", "us-orphan:unprepare"}),
              log);
    EXPECT_FALSE(fake_of(idle_root)->hw_enabled);
    EXPECT_FALSE(fake_of(orphan)->hw_prepared);
    EXPECT_TRUE(fake_of(used)->hw_enabled);
    EXPECT_TRUE(fake_of(kept)->hw_enabled);
    EXPECT_TRUE(fake_of(kept)->hw_prepared);
    EXPECT_TRUE(fake_of(blind)->hw_enabled);
    clk_disable(used);
    clk_unprepare(used);
}

// Unregistering a parent makes orphans of its children, also of those that
// refuse the move (no way to change parent, gated while prepared, or a
// listener's veto): none keeps the freed record, and a new clock of the
// same name becomes their parent.
TEST_F(ClkCore, UnregisteredParentLeavesNoChildPointingAtIt)
{
    enum kind { PLAIN, FIXED_MUX, GATED_PREPARED, VETOED };
    for (kind k : {PLAIN, FIXED_MUX, GATED_PREPARED, VETOED}) {
        SCOPED_TRACE(k);
        struct clk *p = reg("un-p", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 300});
        struct clk *child = nullptr;
        switch (k) {
        case PLAIN: child = reg("un-child", &div_ops, {"un-p"}, 0, {.div = 3}); break;
        case FIXED_MUX: child = reg("un-child", &mux_fixed_ops, {"un-p", "un-q"}, 0, {.index = 0}); break;
        case GATED_PREPARED:
            child = reg("un-child", &mux_ops, {"un-p", "un-q"}, CLK_REPARENT_NEEDS_GATE, {.index = 0});
            ASSERT_EQ(0, clk_prepare(child));
            break;
        case VETOED:
            child = reg("un-child", &div_ops, {"un-p"}, 0, {.div = 3});
            listen(child, "child", true);
            break;
        }
        ASSERT_EQ(p, clk_get_parent(child));

        drop(p);
        EXPECT_EQ(nullptr, clk_get_parent(child));
        EXPECT_EQ(0u, clk_get_rate(child));
        EXPECT_EQ(child, __clk_lookup("un-child"));
        EXPECT_EQ(nullptr, clk_get_parent_by_index(child, 0));
        if (k == GATED_PREPARED)
            clk_unprepare(child);

        struct clk *p2 = reg("un-p", &src_ops, {}, CLK_ROOT_CLOCK, {.rate = 600});
        EXPECT_EQ(p2, clk_get_parent(child));
        EXPECT_EQ(p2, clk_get_parent_by_index(child, 0));
        EXPECT_EQ(k == PLAIN || k == VETOED ? 200u : 600u, clk_get_rate(child));
        TearDown();
    }
}

int set_rate_and_parent(struct clk_hw *, unsigned long, unsigned long, u8) { return 0; }

// Operation tables that cannot work are refused at registration, and the
// name stays free.
TEST_F(ClkCore, IncompleteOperationTablesAreRefused)
{
    struct clk_ops rate_without_round = {};
    rate_without_round.recalc_rate = div_recalc;
    rate_without_round.set_rate = div_set;
    struct clk_ops round_without_recalc = {};
    round_without_recalc.round_rate = div_round;
    round_without_recalc.set_rate = div_set;
    struct clk_ops parent_without_get = {};
    parent_without_get.set_parent = mux_set;
    struct clk_ops both_without_rate = mux_ops;
    both_without_rate.set_rate_and_parent = set_rate_and_parent;
    for (const struct clk_ops *ops : {&rate_without_round, &round_without_recalc, &parent_without_get,
                                      &both_without_rate}) {
        struct clk *c = reg("io-bad", ops, {"io-p", "io-q"}, 0);
        EXPECT_EQ(-EINVAL, PTR_ERR(c));
        EXPECT_EQ(nullptr, __clk_lookup("io-bad"));
    }
    struct clk *good = reg("io-bad", &div_ops, {"io-p"}, 0);
    EXPECT_FALSE(IS_ERR(good));
}

// Operations on a clock that was never prepared, or counts already at 0.
TEST_F(ClkCore, UnbalancedCountsAreRefused)
{
    struct clk *root = reg("ub-root", &gate_ops, {}, CLK_ROOT_CLOCK);
    struct clk *kid = reg("ub-kid", &gate_ops, {"ub-root"}, 0);
    EXPECT_EQ(-ESHUTDOWN, clk_enable(kid));
    clk_disable(kid);
    clk_unprepare(kid);
    EXPECT_EQ(0u, __clk_get_enable_count(kid));
    EXPECT_EQ(0u, __clk_get_prepare_count(kid));
    EXPECT_TRUE(log.empty());

    ASSERT_EQ(0, clk_prepare(kid));
    ASSERT_EQ(0, clk_enable(kid));
    ASSERT_EQ(0, clk_enable(kid));
    EXPECT_EQ(1u, __clk_get_enable_count(root));
    EXPECT_EQ(1u, __clk_get_prepare_count(root));
    clk_disable(kid);
    EXPECT_TRUE(fake_of(root)->hw_enabled);
    clk_disable(kid);
    clk_unprepare(kid);
    EXPECT_FALSE(fake_of(root)->hw_enabled);
    EXPECT_FALSE(fake_of(root)->hw_prepared);
    EXPECT_EQ(strings({"ub-root:prepare", "ub-kid:prepare", "ub-root:enable", "ub-kid:enable", "ub-kid:disable",
                       "ub-root:disable", "ub-kid:unprepare", "ub-root:unprepare"}),
              log);
    // Null and error clocks are accepted and do nothing.
    EXPECT_EQ(0, clk_prepare(nullptr));
    EXPECT_EQ(0, clk_enable(nullptr));
    clk_disable(static_cast<struct clk *>(ERR_PTR(-ENOENT)));
    clk_unprepare(static_cast<struct clk *>(ERR_PTR(-ENOENT)));
}

// ---- The lookup table

struct entry {
    const char *dev;
    const char *con;
};

class Clkdev : public ::testing::Test {
protected:
    void add(std::vector<entry> entries)
    {
        for (size_t i = 0; i < entries.size(); i++) {
            struct clk_lookup *cl =
                entries[i].dev ? clkdev_alloc(&targets[i], entries[i].con, "%s", entries[i].dev)
                               : clkdev_alloc(&targets[i], entries[i].con, nullptr);
            ASSERT_NE(nullptr, cl);
            clkdev_add(cl);
            added.push_back(cl);
        }
    }
    // The index of the entry the lookup answers with, or its error.
    long which(const char *dev, const char *con)
    {
        struct clk *c = clk_get_sys(dev, con);
        if (IS_ERR(c))
            return PTR_ERR(c);
        return c - targets;
    }
    void TearDown() override
    {
        for (struct clk_lookup *cl : added)
            clkdev_drop(cl);
        added.clear();
    }

    struct clk targets[4] = {};
    std::vector<struct clk_lookup *> added;
};

TEST_F(Clkdev, BestScoreWinsEarliestOnATie)
{
    struct {
        std::vector<entry> entries;
        const char *dev;
        const char *con;
        long want;
    } cases[] = {
        // A device match (2) beats a connection match (1).
        {{{nullptr, "ref"}, {"dev0", nullptr}}, "dev0", "ref", 1},
        {{{nullptr, "ref"}, {"dev0", nullptr}}, "dev1", "ref", 0},
        // The same pair twice: the earlier entry.
        {{{"dev0", "ref"}, {"dev0", "ref"}}, "dev0", "ref", 0},
        // An exact match ends the walk; a partial one waits for better.
        {{{"dev0", nullptr}, {"dev0", "b"}, {"dev0", "c"}}, "dev0", "c", 2},
        {{{"dev0", "a"}, {"dev0", "b"}, {"dev0", nullptr}}, "dev0", "z", 2},
        // An entry naming a connection never matches a request without one.
        {{{"dev0", "ref"}}, "dev0", nullptr, -ENOENT},
        {{{"dev0", "ref"}}, nullptr, "ref", -ENOENT},
        // Naming nothing matches nothing.
        {{{nullptr, nullptr}}, "dev0", "ref", -ENOENT},
        {{{nullptr, nullptr}}, nullptr, nullptr, -ENOENT},
        // Names are compared whole.
        {{{"dev0", "ref"}}, "dev", "ref", -ENOENT},
        {{{"dev0", "ref"}}, "dev0", "ref1", -ENOENT},
    };
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        SCOPED_TRACE(i);
        add(cases[i].entries);
        EXPECT_EQ(cases[i].want, which(cases[i].dev, cases[i].con));
        TearDown();
    }
}

// Stored names are cut to their buffers (15 and 19 characters); lookups
// compare against what was stored.
TEST_F(Clkdev, LongNamesAreStoredTruncated)
{
    add({{"abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghij"}});
    EXPECT_STREQ("0123456789abcde", added[0]->con_id);
    EXPECT_STREQ("abcdefghijklmnopqrs", added[0]->dev_id);
    EXPECT_EQ(0, which("abcdefghijklmnopqrs", "0123456789abcde"));
    EXPECT_EQ(-ENOENT, which("abcdefghijklmnopqrstuvwxyz", "0123456789abcdefghij"));
}

// An alias names the same clock under another pair; a device name holding
// '%' (firmware names do) is taken as text, not as a format.
TEST_F(Clkdev, AliasKeepsDeviceNameAsText)
{
    add({{nullptr, "src"}});
    struct {
        const char *alias_dev;
        const char *alias;
    } cases[] = {{"INT%s%d:00", "alias"}, {"plain:00", "alias2"}, {nullptr, "alias3"}};
    for (auto &tc : cases) {
        SCOPED_TRACE(tc.alias);
        ASSERT_EQ(0, clk_add_alias(tc.alias, tc.alias_dev, "src", nullptr));
        EXPECT_EQ(0, which(tc.alias_dev, tc.alias));
    }
    EXPECT_EQ(-ENOENT, clk_add_alias("x", "y", "missing", nullptr));
}

} // namespace clk_core_test
