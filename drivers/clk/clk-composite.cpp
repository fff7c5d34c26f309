// One clock made of up to three parts: a multiplexer, a rate part and a
// gate, each a basic type's handle with its own operations.  Every
// forwarded call first points the part's handle at the composite clock, so
// that the part's own accessors see the composite's parent and flags.
#include "clk-basic.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

clk_composite *to_composite(struct clk_hw *hw)
{
    return to_clk_composite(hw);
}

struct clk_hw *part(struct clk_hw *hw, struct clk_hw *clk_composite::*which)
{
    struct clk_hw *p = to_composite(hw)->*which;
    p->clk = hw->clk;
    return p;
}

u8 composite_get_parent(struct clk_hw *hw)
{
    return to_composite(hw)->mux_ops->get_parent(part(hw, &clk_composite::mux_hw));
}

int composite_set_parent(struct clk_hw *hw, u8 index)
{
    return to_composite(hw)->mux_ops->set_parent(part(hw, &clk_composite::mux_hw), index);
}

unsigned long composite_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    return to_composite(hw)->rate_ops->recalc_rate(part(hw, &clk_composite::rate_hw), parent_rate);
}

long composite_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                              struct clk **best_parent_p)
{
    clk_composite *c = to_composite(hw);
    if (c->rate_hw && c->rate_ops && c->rate_ops->determine_rate)
        return c->rate_ops->determine_rate(part(hw, &clk_composite::rate_hw), rate,
                                           best_parent_rate, best_parent_p);
    if (c->mux_hw && c->mux_ops && c->mux_ops->determine_rate)
        return c->mux_ops->determine_rate(part(hw, &clk_composite::mux_hw), rate,
                                          best_parent_rate, best_parent_p);
    pr_err("clk: clk_composite_determine_rate function called, but no mux or rate callback set!\n");
    return 0;
}

long composite_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    return to_composite(hw)->rate_ops->round_rate(part(hw, &clk_composite::rate_hw), rate, prate);
}

int composite_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    return to_composite(hw)->rate_ops->set_rate(part(hw, &clk_composite::rate_hw), rate,
                                                parent_rate);
}

int composite_is_enabled(struct clk_hw *hw)
{
    return to_composite(hw)->gate_ops->is_enabled(part(hw, &clk_composite::gate_hw));
}

int composite_enable(struct clk_hw *hw)
{
    return to_composite(hw)->gate_ops->enable(part(hw, &clk_composite::gate_hw));
}

void composite_disable(struct clk_hw *hw)
{
    to_composite(hw)->gate_ops->disable(part(hw, &clk_composite::gate_hw));
}

} // namespace

extern "C" {

struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, struct clk_hw *mux_hw,
                                   const struct clk_ops *mux_ops, struct clk_hw *rate_hw,
                                   const struct clk_ops *rate_ops, struct clk_hw *gate_hw,
                                   const struct clk_ops *gate_ops, unsigned long flags)
{
    auto *composite = static_cast<clk_composite *>(kzalloc(sizeof(clk_composite), GFP_KERNEL_CTX));
    if (!composite) {
        pr_err("%s: could not allocate composite clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_ops *ops = &composite->ops;
    struct clk *clk = static_cast<struct clk *>(ERR_PTR(-EINVAL));

    if (mux_hw && mux_ops) {
        if (!mux_ops->get_parent || !mux_ops->set_parent)
            goto err;
        composite->mux_hw = mux_hw;
        composite->mux_ops = mux_ops;
        ops->get_parent = composite_get_parent;
        ops->set_parent = composite_set_parent;
        if (mux_ops->determine_rate)
            ops->determine_rate = composite_determine_rate;
    }
    if (rate_hw && rate_ops) {
        if (!rate_ops->recalc_rate)
            goto err;
        ops->recalc_rate = composite_recalc_rate;
        if (rate_ops->round_rate) {
            ops->round_rate = composite_round_rate;
            if (rate_ops->set_rate)
                ops->set_rate = composite_set_rate;
        } else if (rate_ops->set_rate) {
            pr_warn("%s: missing round_rate op is required\n", __func__);
        }
        if (rate_ops->determine_rate)
            ops->determine_rate = composite_determine_rate;
        composite->rate_hw = rate_hw;
        composite->rate_ops = rate_ops;
    }
    if (gate_hw && gate_ops) {
        if (!gate_ops->is_enabled || !gate_ops->enable || !gate_ops->disable)
            goto err;
        composite->gate_hw = gate_hw;
        composite->gate_ops = gate_ops;
        ops->is_enabled = composite_is_enabled;
        ops->enable = composite_enable;
        ops->disable = composite_disable;
    }

    {
        struct clk_init_data init = {};
        init.name = name;
        init.ops = ops;
        init.flags = flags | CLK_BASIC_TYPE;
        init.parent_names = parent_names;
        init.num_parents = num_parents;
        composite->hw.init = &init;

        clk = clk_register(dev, &composite->hw);
        if (IS_ERR(clk))
            goto err;
    }
    if (composite->mux_hw)
        composite->mux_hw->clk = clk;
    if (composite->rate_hw)
        composite->rate_hw->clk = clk;
    if (composite->gate_hw)
        composite->gate_hw->clk = clk;
    return clk;

err:
    kfree(composite);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_composite);

} // extern "C"
