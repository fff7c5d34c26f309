// A clock of one fixed rate and accuracy: oscillators and the rates that
// firmware states.
#include "clk-basic.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

unsigned long clk_fixed_rate_recalc_rate(struct clk_hw *hw, unsigned long)
{
    return to_clk_fixed_rate(hw)->fixed_rate;
}

unsigned long clk_fixed_rate_recalc_accuracy(struct clk_hw *hw, unsigned long)
{
    return to_clk_fixed_rate(hw)->fixed_accuracy;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fixed_rate_ops = [] {
    struct clk_ops o = {};
    o.recalc_rate = clk_fixed_rate_recalc_rate;
    o.recalc_accuracy = clk_fixed_rate_recalc_accuracy;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_fixed_rate_ops);

struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
                                                  const char *parent_name, unsigned long flags,
                                                  unsigned long fixed_rate,
                                                  unsigned long fixed_accuracy)
{
    auto *fixed = static_cast<clk_fixed_rate *>(kzalloc(sizeof(clk_fixed_rate), GFP_KERNEL_CTX));
    if (!fixed) {
        pr_err("%s: could not allocate fixed clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_init_data init = {};
    init.name = name;
    init.ops = &clk_fixed_rate_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    clk_basic::one_parent(init, parent_name);

    fixed->fixed_rate = fixed_rate;
    fixed->fixed_accuracy = fixed_accuracy;
    fixed->hw.init = &init;

    struct clk *clk = clk_register(dev, &fixed->hw);
    if (IS_ERR(clk))
        kfree(fixed);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate_with_accuracy);

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate)
{
    return clk_register_fixed_rate_with_accuracy(dev, name, parent_name, flags, fixed_rate, 0);
}
EXPORT_SYMBOL_GPL(clk_register_fixed_rate);

} // extern "C"
