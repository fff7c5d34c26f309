// A clock at a fixed ratio of its one parent (mult / div).
#include "clk-basic.h"
#include "clk-basic-calc.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

unsigned long clk_factor_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    auto *fix = to_clk_fixed_factor(hw);
    return clk_calc::factor_recalc((u32)parent_rate, fix->mult, fix->div);
}

long clk_factor_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    auto *fix = to_clk_fixed_factor(hw);
    if (__clk_get_flags(hw->clk) & CLK_PROPAGATE_RATE_TO_PARENT) {
        unsigned long best_parent = fix->mult ? (rate / fix->mult) * fix->div : 0;
        *prate = (unsigned long)__clk_round_rate(__clk_get_parent(hw->clk), best_parent);
    }
    return fix->div ? (long)((*prate / fix->div) * fix->mult) : 0;
}

int clk_factor_set_rate(struct clk_hw *, unsigned long, unsigned long)
{
    return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_factor_ops = [] {
    struct clk_ops o = {};
    o.recalc_rate = clk_factor_recalc_rate;
    o.round_rate = clk_factor_round_rate;
    o.set_rate = clk_factor_set_rate;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_fixed_factor_ops);

struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
                                      const char *parent_name, unsigned long flags,
                                      unsigned int mult, unsigned int div)
{
    // Every field is set below, so the record need not be zeroed.
    auto *fix = static_cast<clk_fixed_factor *>(kmalloc(sizeof(clk_fixed_factor), GFP_KERNEL_CTX));
    if (!fix) {
        pr_err("%s: could not allocate fixed factor clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    fix->mult = mult;
    fix->div = div;

    struct clk_init_data init = {};
    init.name = name;
    init.ops = &clk_fixed_factor_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    init.parent_names = &parent_name;
    init.num_parents = 1;
    fix->hw.clk = nullptr;
    fix->hw.init = &init;

    struct clk *clk = clk_register(dev, &fix->hw);
    if (IS_ERR(clk))
        kfree(fix);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_fixed_factor);

} // extern "C"
