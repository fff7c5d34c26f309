// A clock divided from its parent by a register field: the field is the
// divisor less one, the divisor itself, its base-2 logarithm, or an index
// into a table.  The arithmetic lives in clk-basic-calc.cpp.
#include "clk-basic.h"
#include "clk-basic-calc.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

clk_calc::div_field field_of(const clk_divider *d)
{
    return clk_calc::div_field{d->width, d->flags, d->table};
}

unsigned long clk_divider_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    auto *divider = to_clk_divider(hw);
    u32 val = (readl(divider->reg) >> divider->shift) & clk_calc::div_mask(divider->width);
    bool zero = false;
    u32 rate = clk_calc::divider_recalc(field_of(divider), val, (u32)parent_rate, &zero);
    if (zero && !(divider->flags & CLK_DIVIDER_ALLOW_ZERO))
        pr_warn("%s: Zero divisor and CLK_DIVIDER_ALLOW_ZERO not set\n", __clk_get_name(hw->clk));
    return rate;
}

u32 parent_round(void *ctx, u32 rate)
{
    auto *hw = static_cast<struct clk_hw *>(ctx);
    return (u32)__clk_round_rate(__clk_get_parent(hw->clk), rate);
}

long clk_divider_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    auto *divider = to_clk_divider(hw);
    bool propagate = __clk_get_flags(hw->clk) & CLK_PROPAGATE_RATE_TO_PARENT;
    u32 parent = (u32)*prate;
    u32 r = clk_calc::divider_round(field_of(divider), (u32)rate, &parent, propagate, parent_round,
                                    hw);
    *prate = parent;
    return (long)r;
}

int clk_divider_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    auto *divider = to_clk_divider(hw);
    long val = clk_calc::divider_set_val(field_of(divider), (u32)rate, (u32)parent_rate);
    if (val < 0)
        return (int)val;

    bool hiword = divider->flags & CLK_DIVIDER_HIGH_MASK;
    u32 mask = clk_calc::div_mask(divider->width);
    clk_basic::reg_guard guard(divider->lock);
    u32 old = hiword ? 0 : readl(divider->reg);
    writel(clk_calc::field_write(old, divider->shift, mask, (u32)val, hiword), divider->reg);
    return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_divider_ops = [] {
    struct clk_ops o = {};
    o.recalc_rate = clk_divider_recalc_rate;
    o.round_rate = clk_divider_round_rate;
    o.set_rate = clk_divider_set_rate;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_divider_ops);

constinit const struct clk_ops clk_divider_ro_ops = [] {
    struct clk_ops o = {};
    o.recalc_rate = clk_divider_recalc_rate;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_divider_ro_ops);

struct clk *clk_register_divider_table(struct device *dev, const char *name,
                                       const char *parent_name, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       const struct clk_div_table *table, spinlock_t *lock)
{
    if ((clk_divider_flags & CLK_DIVIDER_HIGH_MASK) && width + shift > 16) {
        pr_warn("divider value exceeds LOWORD field\n");
        return static_cast<struct clk *>(ERR_PTR(-EINVAL));
    }
    auto *div = static_cast<clk_divider *>(kzalloc(sizeof(clk_divider), GFP_KERNEL_CTX));
    if (!div) {
        pr_err("%s: could not allocate divider clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_init_data init = {};
    init.name = name;
    init.ops = (clk_divider_flags & CLK_DIVIDER_RO) ? &clk_divider_ro_ops : &clk_divider_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    clk_basic::one_parent(init, parent_name);

    div->reg = reg;
    div->shift = shift;
    div->width = width;
    div->flags = clk_divider_flags;
    div->lock = lock;
    div->table = table;
    div->hw.init = &init;

    struct clk *clk = clk_register(dev, &div->hw);
    if (IS_ERR(clk))
        kfree(div);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_divider_table);

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
                                 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                 u8 clk_divider_flags, spinlock_t *lock)
{
    return clk_register_divider_table(dev, name, parent_name, flags, reg, shift, width,
                                      clk_divider_flags, nullptr, lock);
}
EXPORT_SYMBOL_GPL(clk_register_divider);

} // extern "C"
