// A clock gated by one register bit, set for "on" (or, inverted, for
// "off").  A high-word-mask register is written with the bit's enable in
// the upper half and never read first.
#include "clk-basic.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

void clk_gate_endisable(struct clk_hw *hw, bool enable)
{
    auto *gate = to_clk_gate(hw);
    bool set = (gate->flags & CLK_GATE_INVERTED) ? !enable : enable;
    u32 bit = 1u << gate->bit_idx;

    clk_basic::reg_guard guard(gate->lock);
    u32 reg;
    if (gate->flags & CLK_GATE_HIGH_MASK) {
        reg = bit << 16;
        if (set)
            reg |= bit;
    } else {
        reg = readl(gate->reg);
        if (set)
            reg |= bit;
        else
            reg &= ~bit;
    }
    writel(reg, gate->reg);
}

int clk_gate_enable(struct clk_hw *hw)
{
    clk_gate_endisable(hw, true);
    return 0;
}

void clk_gate_disable(struct clk_hw *hw)
{
    clk_gate_endisable(hw, false);
}

int clk_gate_is_enabled(struct clk_hw *hw)
{
    auto *gate = to_clk_gate(hw);
    bool set = readl(gate->reg) & (1u << gate->bit_idx);
    return set != bool(gate->flags & CLK_GATE_INVERTED);
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_gate_ops = [] {
    struct clk_ops o = {};
    o.enable = clk_gate_enable;
    o.disable = clk_gate_disable;
    o.is_enabled = clk_gate_is_enabled;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_gate_ops);

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
                              unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
                              spinlock_t *lock)
{
    if ((clk_gate_flags & CLK_GATE_HIGH_MASK) && bit_idx > 15) {
        pr_err("gate bit exceeds LOWORD field\n");
        return static_cast<struct clk *>(ERR_PTR(-EINVAL));
    }
    auto *gate = static_cast<clk_gate *>(kzalloc(sizeof(clk_gate), GFP_KERNEL_CTX));
    if (!gate) {
        pr_err("%s: could not allocate gated clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_init_data init = {};
    init.name = name;
    init.ops = &clk_gate_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    clk_basic::one_parent(init, parent_name);

    gate->reg = reg;
    gate->bit_idx = bit_idx;
    gate->flags = clk_gate_flags;
    gate->lock = lock;
    gate->hw.init = &init;

    struct clk *clk = clk_register(dev, &gate->hw);
    if (IS_ERR(clk))
        kfree(gate);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_gate);

} // extern "C"
