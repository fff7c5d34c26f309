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
struct clk *clocks[32];
int nclocks;

constexpr clk_div_table div_table[] = {{0, 2}, {1, 4}, {2, 8}, {3, 16}, {0, 0}};
const char *const mux_parents[] = {"osc", "osc2", "half", "gate"};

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

int add(struct clk *clk, const char *con)
{
    if (IS_ERR(clk))
        return (int)PTR_ERR(clk);
    clocks[nclocks++] = clk;
    return clk_register_clkdev(clk, con, "%s", DEV);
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

    // The connection names are the clock names.
    int ret = 0;
    ret = ret ?: add(clk_register_fixed_rate_with_accuracy(nullptr, "osc", nullptr, CLK_ROOT_CLOCK, OSC, OSC_ACCURACY), "osc");
    ret = ret ?: add(clk_register_fixed_rate(nullptr, "osc2", nullptr, CLK_ROOT_CLOCK, OSC2), "osc2");
    ret = ret ?: add(clk_register_fixed_factor(nullptr, "half", "osc", 0, 1, 2), "half");
    ret = ret ?: add(clk_register_gate(nullptr, "gate", "osc", 0, reg(R_GATES), 3, 0, &regs_lock), "gate");
    ret = ret ?: add(clk_register_gate(nullptr, "gate_inv", "osc", 0, reg(R_GATES), 4, CLK_GATE_INVERTED, &regs_lock), "gate_inv");
    ret = ret ?: add(clk_register_gate(nullptr, "gate_hi", "osc", 0, reg(R_GATE_HI), 2, CLK_GATE_HIGH_MASK, nullptr), "gate_hi");
    ret = ret ?: add(clk_register_divider(nullptr, "div", "osc", 0, reg(R_DIVS), 4, 3, 0, &regs_lock), "div");
    ret = ret ?: add(clk_register_fixed_factor(nullptr, "div_child", "div", 0, 1, 2), "div_child");
    ret = ret ?: add(clk_register_divider_table(nullptr, "div_tbl", "osc", 0, reg(R_DIVS), 8, 2, 0, div_table, &regs_lock), "div_tbl");
    ret = ret ?: add(clk_register_divider(nullptr, "div_log2", "osc", 0, reg(R_DIVS), 12, 3, CLK_DIVIDER_LOG2, &regs_lock), "div_log2");
    ret = ret ?: add(clk_register_divider(nullptr, "div_ro", "osc", 0, reg(R_DIVS), 16, 2, CLK_DIVIDER_RO, &regs_lock), "div_ro");
    ret = ret ?: add(clk_register_divider(nullptr, "div_hi", "osc", 0, reg(R_DIV_HI), 0, 4, CLK_DIVIDER_HIGH_MASK, nullptr), "div_hi");
    ret = ret ?: add(clk_register_divider(nullptr, "div_isdiv", "osc", 0, reg(R_DIV_MISC), 0, 4, CLK_DIVIDER_FIELD_IS_DIVISOR | CLK_DIVIDER_ALLOW_ZERO, nullptr), "div_isdiv");
    ret = ret ?: add(clk_register_divider(nullptr, "div_near", "osc", 0, reg(R_DIV_MISC), 4, 3, CLK_DIVIDER_NEAREST, nullptr), "div_near");
    ret = ret ?: add(clk_register_divider(nullptr, "div_orphan", "nowhere", 0, reg(R_ORPHANS), 0, 4, 0, nullptr), "div_orphan");
    ret = ret ?: add(clk_register_fractional_divider(nullptr, "frac", "osc", 0, reg(R_FRAC), 0, 8, 8, 8, 0, nullptr), "frac");
    ret = ret ?: add(clk_register_fractional_divider(nullptr, "frac_orphan", "nowhere", 0, reg(R_FRAC_ORPHAN), 0, 8, 8, 8, 0, nullptr), "frac_orphan");
    ret = ret ?: add(clk_register_mux(nullptr, "mux", mux_parents, 3, 0, reg(R_MUXES), 0, 2, 0, &regs_lock), "mux");
    ret = ret ?: add(clk_register_mux_table(nullptr, "mux_hot", mux_parents, 4, 0, reg(R_MUXES), 4, 0xF, CLK_MUX_ONE_HOT, nullptr, &regs_lock), "mux_hot");
    ret = ret ?: add(clk_register_mux(nullptr, "mux_one", mux_parents, 3, 0, reg(R_MUXES), 12, 2, CLK_MUX_FROM_ONE, &regs_lock), "mux_one");
    ret = ret ?: add(clk_register_mux(nullptr, "mux_ro", mux_parents, 3, 0, reg(R_MUXES), 0, 2, CLK_MUX_RO, &regs_lock), "mux_ro");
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
        ret = add(clk_register_composite(nullptr, "comp", mux_parents, 2, &comp_mux.hw, &clk_mux_ops,
                                         &comp_div.hw, &clk_divider_ops, &comp_gate.hw, &clk_gate_ops, 0),
                  "comp");
    }
    if (!ret)
        ret = clk_notifier_register(clk_get_sys(DEV, "div"), &veto_nb);
    // A failure leaves what registered in place: the clocks have no way
    // back out, and the suite reports what is missing.
    return ret;
}

} // namespace

module_init(clk_test_init);
