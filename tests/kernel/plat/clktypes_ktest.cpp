// The basic clock types over the register file of the test module
// clk_test (layout in tests/modules/clk_test.h): rates and parents as
// registered, gates, dividers of every flavour re-rated, orphans refusing
// a rate without touching their register, multiplexers re-parented, the
// m/n divider, the module's vetoing listener, the composite, and the
// registrations refused for fields beyond the low half-word.  Every case
// puts the clocks back as it found them.
#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/clkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/string.h>

#include <initializer_list>

#include "../../modules/clk_test.h"

namespace {

using namespace clk_test;

struct clk *get(const char *con)
{
    struct clk *clk = clk_get_sys(DEV, con);
    return IS_ERR(clk) ? nullptr : clk;
}

// The module's register file, reached through its plain gate's record.
volatile u32 *regs(ktest *t)
{
    if (!get("osc")) {
        int ret = request_module("clk_test");
        KT_EXPECT_EQ(t, ret, 0);
    }
    struct clk *gate = get("gate");
    KT_EXPECT(t, gate != nullptr);
    if (!gate)
        return nullptr;
    return static_cast<volatile u32 *>(to_clk_gate(__clk_get_hw(gate))->reg) - R_GATES;
}

u32 field(volatile u32 *r, unsigned int word, unsigned int shift, u32 mask)
{
    return (r[word] >> shift) & mask;
}

void registered_rates_and_parents(ktest *t)
{
    if (!regs(t))
        return;
    const struct {
        const char *con;
        unsigned long rate;
        const char *parent; // none: a root or an orphan
    } cases[] = {
        {"osc", OSC, nullptr},
        {"osc2", OSC2, nullptr},
        {"half", OSC / 2, "clkt_osc"},
        {"gate", OSC, "clkt_osc"},
        {"gate_inv", OSC, "clkt_osc"},
        {"gate_hi", OSC, "clkt_osc"},
        {"div", OSC / 3, "clkt_osc"},
        {"div_child", OSC / 6, "clkt_div"},
        {"div_tbl", OSC / 4, "clkt_osc"},
        {"div_log2", OSC / 2, "clkt_osc"},
        {"div_ro", OSC / 2, "clkt_osc"},
        {"div_hi", OSC, "clkt_osc"},
        {"div_isdiv", OSC / 4, "clkt_osc"},
        {"div_near", OSC, "clkt_osc"},
        {"div_orphan", 0, nullptr},
        {"frac", OSC / 3, "clkt_osc"},
        {"frac_orphan", 0, nullptr},
        {"mux", OSC, "clkt_osc"},
        {"mux_hot", OSC, "clkt_osc"},
        {"mux_one", OSC, "clkt_osc"},
        {"mux_ro", OSC, "clkt_osc"},
        {"comp", OSC, "clkt_osc"},
    };
    for (const auto &c : cases) {
        struct clk *clk = get(c.con);
        if (!clk) {
            ktest_fail(t, __FILE__, __LINE__, "%s: not registered", c.con);
            continue;
        }
        if (clk_get_rate(clk) != c.rate)
            ktest_fail(t, __FILE__, __LINE__, "%s: rate %lu, want %lu", c.con, clk_get_rate(clk), c.rate);
        const char *parent = __clk_get_name(clk_get_parent(clk));
        if ((parent == nullptr) != (c.parent == nullptr) || (parent && strcmp(parent, c.parent)))
            ktest_fail(t, __FILE__, __LINE__, "%s: parent %s, want %s", c.con, parent ? parent : "none",
                       c.parent ? c.parent : "none");
        // Every basic type marks its clocks; the module passed no flags
        // but the root flag.
        if (!(__clk_get_flags(clk) & CLK_BASIC_TYPE))
            ktest_fail(t, __FILE__, __LINE__, "%s: flags 0x%lx", c.con, __clk_get_flags(clk));
    }
    // The oscillator's accuracy passes down to what it feeds.
    KT_EXPECT_EQ(t, clk_get_accuracy(get("osc")), OSC_ACCURACY);
    KT_EXPECT_EQ(t, clk_get_accuracy(get("div")), OSC_ACCURACY);
    KT_EXPECT_EQ(t, clk_get_accuracy(get("osc2")), 0);
}

void gates_switch_their_bit(ktest *t)
{
    volatile u32 *r = regs(t);
    if (!r)
        return;
    const struct {
        const char *con;
        unsigned int word;
        u32 on, off; // register after enable and after disable
        u32 keep;    // bits of the word that must stay
    } cases[] = {
        {"gate", R_GATES, 1u << 3, 0, 0xFFFFFF77u},
        {"gate_inv", R_GATES, 0, 1u << 4, 0xFFFFFF67u},
        // High-word mask: the word is written whole, the bit's enable in
        // the upper half, never read first.
        {"gate_hi", R_GATE_HI, 0x00040004u, 0x00040000u, 0},
    };
    for (const auto &c : cases) {
        struct clk *clk = get(c.con);
        if (!clk)
            continue;
        u32 saved = r[c.word];
        r[c.word] = 0x5A5A0000u | (saved & 0xFFFF) | (c.keep ? 0x5A00u & c.keep : 0);
        u32 others = r[c.word] & c.keep;
        KT_EXPECT_EQ(t, clk_prepare(clk), 0);
        KT_EXPECT_EQ(t, clk_enable(clk), 0);
        if ((r[c.word] & ~c.keep) != c.on)
            ktest_fail(t, __FILE__, __LINE__, "%s on: 0x%08x", c.con, r[c.word]);
        KT_EXPECT(t, __clk_is_enabled(clk));
        clk_disable(clk);
        clk_unprepare(clk);
        if ((r[c.word] & ~c.keep) != c.off)
            ktest_fail(t, __FILE__, __LINE__, "%s off: 0x%08x", c.con, r[c.word]);
        if ((r[c.word] & c.keep) != others)
            ktest_fail(t, __FILE__, __LINE__, "%s: other bits 0x%08x", c.con, r[c.word]);
        r[c.word] = saved;
    }
}

void dividers_take_rates(ktest *t)
{
    volatile u32 *r = regs(t);
    if (!r)
        return;
    const struct {
        const char *con;
        unsigned long request, rate;
        unsigned int word, shift;
        u32 mask, val;
    } cases[] = {
        {"div", 12000000, 12000000, R_DIVS, 4, 7, 3},
        // 48 / 7 rounded up.
        {"div", 7000000, 6857143, R_DIVS, 4, 7, 6},
        // Divisor 5 is not in the table: up to 8.
        {"div_tbl", 10000000, 6000000, R_DIVS, 8, 3, 2},
        {"div_log2", 10000000, 6000000, R_DIVS, 12, 7, 3},
        {"div_isdiv", 8000000, 8000000, R_DIV_MISC, 0, 0xF, 6},
        // Nearest: 48 / 11 is 4.4, divisor 4, where rounding down the
        // rate would take 5.
        {"div_near", 11000000, 12000000, R_DIV_MISC, 4, 7, 3},
        // The whole word: the field's enable mask and the value.
        {"div_hi", 16000000, 16000000, R_DIV_HI, 0, 0xFFFFFFFFu, 0x000F0002u},
    };
    for (const auto &c : cases) {
        struct clk *clk = get(c.con);
        if (!clk)
            continue;
        unsigned long before = clk_get_rate(clk);
        KT_EXPECT_EQ(t, clk_round_rate(clk, c.request), c.rate);
        KT_EXPECT_EQ(t, clk_set_rate(clk, c.request), 0);
        if (clk_get_rate(clk) != c.rate || field(r, c.word, c.shift, c.mask) != c.val)
            ktest_fail(t, __FILE__, __LINE__, "%s at %lu: rate %lu, field 0x%x", c.con, c.request,
                       clk_get_rate(clk), field(r, c.word, c.shift, c.mask));
        KT_EXPECT_EQ(t, clk_set_rate(clk, before), 0);
        KT_EXPECT_EQ(t, clk_get_rate(clk), before);
    }
    KT_EXPECT_EQ(t, r[R_DIVS], INIT_DIVS);
    KT_EXPECT_EQ(t, r[R_DIV_MISC], INIT_DIV_MISC);

    // Read only: no rate to set, the field untouched.
    struct clk *ro = get("div_ro");
    if (ro) {
        KT_EXPECT_EQ(t, clk_set_rate(ro, 12000000), -EINVAL);
        KT_EXPECT_EQ(t, clk_get_rate(ro), OSC / 2);
        KT_EXPECT_EQ(t, r[R_DIVS], INIT_DIVS);
    }
}

void orphans_write_nothing(ktest *t)
{
    volatile u32 *r = regs(t);
    if (!r)
        return;
    // Without a parent the plan is a rate of 0 over a parent rate of 0:
    // no divisor exists, and the register keeps what it held.
    const struct {
        const char *con;
        unsigned int word;
        u32 init;
    } cases[] = {
        {"div_orphan", R_ORPHANS, INIT_ORPHANS},
        {"frac_orphan", R_FRAC_ORPHAN, INIT_FRAC_ORPHAN},
    };
    for (const auto &c : cases) {
        struct clk *clk = get(c.con);
        if (!clk)
            continue;
        for (unsigned long rate : {1000000ul, 1ul, 0xFFFFFFFFul}) {
            clk_set_rate(clk, rate);
            if (r[c.word] != c.init)
                ktest_fail(t, __FILE__, __LINE__, "%s at %lu: register 0x%08x", c.con, rate, r[c.word]);
        }
        KT_EXPECT_EQ(t, clk_get_rate(clk), 0);
        KT_EXPECT(t, clk_get_parent(clk) == nullptr);
    }
}

void muxes_change_parents(ktest *t)
{
    volatile u32 *r = regs(t);
    if (!r)
        return;
    const struct {
        const char *con, *parent;
        unsigned int shift;
        u32 mask, val;
        unsigned long rate;
    } cases[] = {
        {"mux", "osc2", 0, 3, 1, OSC2},
        {"mux", "half", 0, 3, 2, OSC / 2},
        // One bit per parent: index 3 is bit 3.
        {"mux_hot", "gate", 4, 0xF, 8, OSC},
        {"mux_hot", "osc2", 4, 0xF, 2, OSC2},
        // Index + 1.
        {"mux_one", "osc2", 12, 3, 2, OSC2},
        {"mux_one", "half", 12, 3, 3, OSC / 2},
    };
    for (const auto &c : cases) {
        struct clk *clk = get(c.con), *parent = get(c.parent);
        if (!clk || !parent)
            continue;
        KT_EXPECT_EQ(t, clk_set_parent(clk, parent), 0);
        if (field(r, R_MUXES, c.shift, c.mask) != c.val || clk_get_parent(clk) != parent ||
            clk_get_rate(clk) != c.rate)
            ktest_fail(t, __FILE__, __LINE__, "%s under %s: field %u, rate %lu", c.con, c.parent,
                       field(r, R_MUXES, c.shift, c.mask), clk_get_rate(clk));
        KT_EXPECT_EQ(t, clk_set_parent(clk, get("osc")), 0);
    }
    KT_EXPECT_EQ(t, r[R_MUXES], INIT_MUXES);
    // The read-only multiplexer has more than one parent and no way to
    // choose: refused before anything is written.
    struct clk *ro = get("mux_ro");
    if (ro) {
        KT_EXPECT_EQ(t, clk_set_parent(ro, get("osc2")), -ENOSYS);
        KT_EXPECT_EQ(t, r[R_MUXES], INIT_MUXES);
        KT_EXPECT(t, clk_get_parent(ro) == get("osc"));
    }
}

void fractional_divider_takes_m_and_n(ktest *t)
{
    volatile u32 *r = regs(t);
    struct clk *clk = get("frac");
    if (!r || !clk)
        return;
    const struct {
        unsigned long rate;
        u32 reg; // n << 8 | m
    } cases[] = {
        {12000000, (4u << 8) | 1},
        {7000000, (48u << 8) | 7},
        {OSC / 3, INIT_FRAC},
    };
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, clk_set_rate(clk, c.rate), 0);
        if (r[R_FRAC] != c.reg || clk_get_rate(clk) != c.rate)
            ktest_fail(t, __FILE__, __LINE__, "%lu: register 0x%08x, rate %lu", c.rate, r[R_FRAC],
                       clk_get_rate(clk));
    }
}

struct counting_nb {
    struct notifier_block nb;
    unsigned long msgs[8];
    unsigned long old_rate[8], new_rate[8];
    int n;
};

int count_msg(struct notifier_block *nb, unsigned long msg, void *data)
{
    auto *c = container_of(nb, counting_nb, nb);
    auto *d = static_cast<struct clk_notifier_data *>(data);
    if (c->n < 8) {
        c->msgs[c->n] = msg;
        c->old_rate[c->n] = d->old_rate;
        c->new_rate[c->n] = d->new_rate;
    }
    c->n++;
    return NOTIFY_OK;
}

void vetoing_listener_aborts_the_change(ktest *t)
{
    volatile u32 *r = regs(t);
    struct clk *div = get("div"), *child = get("div_child");
    if (!r || !div || !child)
        return;
    counting_nb c = {};
    c.nb.notifier_call = count_msg;
    KT_EXPECT_EQ(t, clk_notifier_register(child, &c.nb), 0);

    // The module's listener on "div" refuses VETO_RATE: the child heard
    // the question and then the abort, and nothing moved.
    KT_EXPECT_EQ(t, clk_set_rate(div, VETO_RATE), -EBUSY);
    KT_EXPECT_EQ(t, r[R_DIVS], INIT_DIVS);
    KT_EXPECT_EQ(t, clk_get_rate(div), OSC / 3);
    KT_EXPECT_EQ(t, c.n, 2);
    KT_EXPECT_EQ(t, c.msgs[0], CLK_RATE_PRE_CHANGE);
    KT_EXPECT_EQ(t, c.msgs[1], CLK_RATE_ABORT_CHANGE);
    KT_EXPECT_EQ(t, c.old_rate[0], OSC / 6);
    KT_EXPECT_EQ(t, c.new_rate[0], VETO_RATE / 2);

    // Any other rate goes through: asked, then told.
    c.n = 0;
    KT_EXPECT_EQ(t, clk_set_rate(div, 12000000), 0);
    KT_EXPECT_EQ(t, c.n, 2);
    KT_EXPECT_EQ(t, c.msgs[0], CLK_RATE_PRE_CHANGE);
    KT_EXPECT_EQ(t, c.msgs[1], CLK_RATE_POST_CHANGE);
    KT_EXPECT_EQ(t, c.new_rate[1], 6000000);
    KT_EXPECT_EQ(t, clk_get_rate(child), 6000000);

    KT_EXPECT_EQ(t, clk_set_rate(div, OSC / 3), 0);
    KT_EXPECT_EQ(t, clk_notifier_unregister(child, &c.nb), 0);
    KT_EXPECT_EQ(t, r[R_DIVS], INIT_DIVS);
}

void composite_forwards_to_its_parts(ktest *t)
{
    volatile u32 *r = regs(t);
    struct clk *comp = get("comp");
    if (!r || !comp)
        return;
    // The multiplexer part: bit 8.
    KT_EXPECT_EQ(t, clk_set_parent(comp, get("osc2")), 0);
    KT_EXPECT_EQ(t, field(r, R_MUXES, 8, 1), 1);
    KT_EXPECT_EQ(t, clk_get_rate(comp), OSC2);
    // The gate part: bit 7.
    KT_EXPECT_EQ(t, clk_prepare(comp), 0);
    KT_EXPECT_EQ(t, clk_enable(comp), 0);
    KT_EXPECT_EQ(t, field(r, R_GATES, 7, 1), 1);
    clk_disable(comp);
    clk_unprepare(comp);
    KT_EXPECT_EQ(t, field(r, R_GATES, 7, 1), 0);
    // The rate part answers for the rate: a field of 1 halves it.
    u32 saved = r[R_DIV_HI];
    r[R_DIV_HI] = saved | (1u << 8);
    KT_EXPECT_EQ(t, clk_set_parent(comp, get("osc")), 0);
    KT_EXPECT_EQ(t, clk_get_rate(comp), OSC / 2);
    r[R_DIV_HI] = saved;
    KT_EXPECT_EQ(t, clk_set_parent(comp, get("osc2")), 0);
    KT_EXPECT_EQ(t, clk_set_parent(comp, get("osc")), 0);
    KT_EXPECT_EQ(t, clk_get_rate(comp), OSC);
    KT_EXPECT_EQ(t, r[R_MUXES], INIT_MUXES);
}

u32 spare_reg;

void registrations_beyond_the_low_half_refused(ktest *t)
{
    const char *const parents[] = {"clkt_osc", "clkt_osc2"};
    const struct clk_ops no_recalc = [] {
        struct clk_ops o = {};
        o.round_rate = clk_divider_ops.round_rate;
        return o;
    }();
    const struct clk_ops no_disable = [] {
        struct clk_ops o = {};
        o.enable = clk_gate_ops.enable;
        o.is_enabled = clk_gate_ops.is_enabled;
        return o;
    }();
    static struct clk_divider part_div;
    static struct clk_gate part_gate;
    part_div.reg = part_gate.reg = &spare_reg;
    const struct {
        const char *what;
        struct clk *clk;
        int err; // 0: registered
    } cases[] = {
        {"gate bit 15",
         clk_register_gate(nullptr, "clkt_r_gate15", "clkt_osc", 0, &spare_reg, 15, CLK_GATE_HIGH_MASK, nullptr),
         0},
        {"gate bit 16",
         clk_register_gate(nullptr, "clkt_r_gate16", "clkt_osc", 0, &spare_reg, 16, CLK_GATE_HIGH_MASK, nullptr),
         -EINVAL},
        {"divider to bit 15",
         clk_register_divider(nullptr, "clkt_r_div15", "clkt_osc", 0, &spare_reg, 12, 4, CLK_DIVIDER_HIGH_MASK,
                              nullptr),
         0},
        {"divider to bit 16",
         clk_register_divider(nullptr, "clkt_r_div16", "clkt_osc", 0, &spare_reg, 12, 5, CLK_DIVIDER_HIGH_MASK,
                              nullptr),
         -EINVAL},
        {"mux to bit 15",
         clk_register_mux_table(nullptr, "clkt_r_mux15", parents, 2, 0, &spare_reg, 14, 3, CLK_MUX_HIGH_MASK,
                                nullptr, nullptr),
         0},
        {"mux to bit 16",
         clk_register_mux_table(nullptr, "clkt_r_mux16", parents, 2, 0, &spare_reg, 15, 3, CLK_MUX_HIGH_MASK,
                                nullptr, nullptr),
         -EINVAL},
        {"composite rate part without recalc",
         clk_register_composite(nullptr, "clkt_r_comp1", parents, 1, nullptr, nullptr, &part_div.hw,
                                &no_recalc, nullptr, nullptr, 0),
         -EINVAL},
        {"composite gate part without disable",
         clk_register_composite(nullptr, "clkt_r_comp2", parents, 1, nullptr, nullptr, nullptr, nullptr,
                                &part_gate.hw, &no_disable, 0),
         -EINVAL},
        // The same name twice: the core's answer.
        {"a name taken", clk_register_fixed_rate(nullptr, "clkt_osc", nullptr, CLK_ROOT_CLOCK, 1), -EEXIST},
    };
    for (const auto &c : cases) {
        int err = IS_ERR(c.clk) ? (int)PTR_ERR(c.clk) : 0;
        if (err != c.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, want %d", c.what, err, c.err);
        if (!IS_ERR(c.clk))
            clk_unregister(c.clk);
    }
}

} // namespace

KTEST_SUITE(plat_clktypes, KTEST_CASE(registered_rates_and_parents), KTEST_CASE(gates_switch_their_bit),
            KTEST_CASE(dividers_take_rates), KTEST_CASE(orphans_write_nothing),
            KTEST_CASE(muxes_change_parents), KTEST_CASE(fractional_divider_takes_m_and_n),
            KTEST_CASE(vetoing_listener_aborts_the_change), KTEST_CASE(composite_forwards_to_its_parts),
            KTEST_CASE(registrations_beyond_the_low_half_refused));
