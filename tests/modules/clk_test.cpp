// Clocks of every basic type over a register file in plain memory, for the
// clock suite: two fixed oscillators, a fixed factor, gates (plain,
// inverted, high-word mask), dividers (plain, table, power of two,
// divisor-valued, round-to-nearest, high-word mask, read only, orphaned),
// multiplexers (plain, one-hot, from one), fractional dividers (one
// orphaned) and a composite of a multiplexer, a divider and a gate.  A
// listener on "div" refuses VETO_RATE.  Layout: clk_test.h.
#include "clk_test.h"

#include <tovix/clk-provider.h>
#include <tovix/clk.h>
#include <tovix/clkdev.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/notifier.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

namespace {

using namespace clk_test;

u32 *regs;
DEFINE_SPINLOCK(regs_lock);

constexpr clk_div_table div_table[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {0, 0}};
const char *const mux_parents[] = {"clkt_osc", "clkt_osc2", "clkt_half", "clkt_gate"};

// Composite parts, filled in at init.
struct clk_mux comp_mux;
struct clk_divider comp_div;
struct clk_gate comp_gate;

int veto_div(struct notifier_block *, unsigned long msg, void *data)
{
    auto *d = static_cast<struct clk_notifier_data *>(data);
    if (msg == CLK_RATE_PRE_CHANGE && d->new_rate == VETO_RATE)
        return NOTIFY_STOP;
    return NOTIFY_OK;
}

struct notifier_block veto_nb = {veto_div, nullptr, 0};

void *reg(unsigned int r)
{
    return &regs[r];
}

// Keeps a registered clock in the lookup table under its own name; the
// first error is the module's answer.
int first_error;
void add(const char *con, struct clk *clk)
{
    int ret = IS_ERR(clk) ? (int)PTR_ERR(clk) : clk_register_clkdev(clk, con, "%s", DEV);
    if (!first_error)
        first_error = ret;
}

int clk_test_init(void)
{
    regs = static_cast<u32 *>(kzalloc(R_COUNT * sizeof(u32), GFP_KERNEL_CTX));
    if (!regs)
        return -ENOMEM;
    regs[R_DIVS] = INIT_DIVS;
    regs[R_ORPHANS] = INIT_ORPHANS;
    regs[R_FRAC_ORPHAN] = INIT_FRAC_ORPHAN;
    regs[R_FRAC] = INIT_FRAC;
    regs[R_DIV_MISC] = INIT_DIV_MISC;
    regs[R_MUXES] = INIT_MUXES;

    // Clock names are the connection names prefixed "clkt_".
    spinlock_t *lk = &regs_lock;
    add("osc", clk_register_fixed_rate_with_accuracy(nullptr, "clkt_osc", nullptr, CLK_ROOT_CLOCK, OSC,
                                                     OSC_ACCURACY));
    add("osc2", clk_register_fixed_rate(nullptr, "clkt_osc2", nullptr, CLK_ROOT_CLOCK, OSC2));
    add("half", clk_register_fixed_factor(nullptr, "clkt_half", "clkt_osc", 0, 1, 2));
    add("gate", clk_register_gate(nullptr, "clkt_gate", "clkt_osc", 0, reg(R_GATES), 3, 0, lk));
    add("gate_inv",
        clk_register_gate(nullptr, "clkt_gate_inv", "clkt_osc", 0, reg(R_GATES), 4, CLK_GATE_INVERTED, lk));
    add("gate_hi", clk_register_gate(nullptr, "clkt_gate_hi", "clkt_osc", 0, reg(R_GATE_HI), 2,
                                     CLK_GATE_HIGH_MASK, nullptr));
    add("div", clk_register_divider(nullptr, "clkt_div", "clkt_osc", 0, reg(R_DIVS), 4, 3, 0, lk));
    add("div_child", clk_register_fixed_factor(nullptr, "clkt_div_child", "clkt_div", 0, 1, 2));
    add("div_tbl", clk_register_divider_table(nullptr, "clkt_div_tbl", "clkt_osc", 0, reg(R_DIVS), 8, 2, 0,
                                              div_table, lk));
    add("div_log2", clk_register_divider(nullptr, "clkt_div_log2", "clkt_osc", 0, reg(R_DIVS), 12, 3,
                                         CLK_DIVIDER_LOG2, lk));
    add("div_ro",
        clk_register_divider(nullptr, "clkt_div_ro", "clkt_osc", 0, reg(R_DIVS), 16, 2, CLK_DIVIDER_RO, lk));
    add("div_hi", clk_register_divider(nullptr, "clkt_div_hi", "clkt_osc", 0, reg(R_DIV_HI), 0, 4,
                                       CLK_DIVIDER_HIGH_MASK, nullptr));
    add("div_isdiv", clk_register_divider(nullptr, "clkt_div_isdiv", "clkt_osc", 0, reg(R_DIV_MISC), 0, 4,
                                          CLK_DIVIDER_FIELD_IS_DIVISOR | CLK_DIVIDER_ALLOW_ZERO, nullptr));
    add("div_near", clk_register_divider(nullptr, "clkt_div_near", "clkt_osc", 0, reg(R_DIV_MISC), 4, 3,
                                         CLK_DIVIDER_NEAREST, nullptr));
    add("div_orphan",
        clk_register_divider(nullptr, "clkt_div_orphan", "nowhere", 0, reg(R_ORPHANS), 0, 4, 0, nullptr));
    add("frac", clk_register_fractional_divider(nullptr, "clkt_frac", "clkt_osc", 0, reg(R_FRAC), 0, 8, 8, 8,
                                                0, nullptr));
    add("frac_orphan", clk_register_fractional_divider(nullptr, "clkt_frac_orphan", "nowhere", 0,
                                                       reg(R_FRAC_ORPHAN), 0, 8, 8, 8, 0, nullptr));
    add("mux", clk_register_mux(nullptr, "clkt_mux", mux_parents, 3, 0, reg(R_MUXES), 0, 2, 0, lk));
    add("mux_hot", clk_register_mux_table(nullptr, "clkt_mux_hot", mux_parents, 4, 0, reg(R_MUXES), 4, 0xF,
                                          CLK_MUX_ONE_HOT, nullptr, lk));
    add("mux_one", clk_register_mux(nullptr, "clkt_mux_one", mux_parents, 3, 0, reg(R_MUXES), 12, 2,
                                    CLK_MUX_FROM_ONE, lk));
    add("mux_ro",
        clk_register_mux(nullptr, "clkt_mux_ro", mux_parents, 3, 0, reg(R_MUXES), 0, 2, CLK_MUX_RO, lk));
    int ret = first_error;
    if (!ret) {
        comp_mux.reg = reg(R_MUXES);
        comp_mux.shift = 8;
        comp_mux.mask = 1;
        comp_mux.lock = &regs_lock;
        comp_div.reg = reg(R_DIV_HI);
        comp_div.shift = 8;
        comp_div.width = 2;
        comp_div.lock = &regs_lock;
        comp_gate.reg = reg(R_GATES);
        comp_gate.bit_idx = 7;
        comp_gate.lock = &regs_lock;
        add("comp", clk_register_composite(nullptr, "clkt_comp", mux_parents, 2, &comp_mux.hw, &clk_mux_ops,
                                           &comp_div.hw, &clk_divider_ops, &comp_gate.hw, &clk_gate_ops, 0));
        ret = first_error;
    }
    if (!ret)
        ret = clk_notifier_register(clk_get_sys(DEV, "div"), &veto_nb);
    // A failure leaves what registered in place: the clocks have no way
    // back out, and the suite reports what is missing.
    return ret;
}

} // namespace

module_init(clk_test_init);
