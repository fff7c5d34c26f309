// A clock that selects one of its parents by a register field: the field
// is the parent index, the index plus one, one bit per parent, or a table
// entry.
#include "clk-basic.h"
#include "clk-basic-calc.h"

#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

u8 clk_mux_get_parent(struct clk_hw *hw)
{
    auto *mux = to_clk_mux(hw);
    u32 field = (readl(mux->reg) >> mux->shift) & mux->mask;
    // A field that names no parent reaches the core as (u8)-EINVAL, an
    // index no clock has.
    return (u8)clk_calc::mux_index_from_field(field, mux->flags, mux->table,
                                              __clk_get_num_parents(hw->clk));
}

int clk_mux_set_parent(struct clk_hw *hw, u8 index)
{
    auto *mux = to_clk_mux(hw);
    u32 field = clk_calc::mux_field_from_index(index, mux->flags, mux->table);
    bool hiword = mux->flags & CLK_MUX_HIGH_MASK;

    clk_basic::reg_guard guard(mux->lock);
    u32 old = hiword ? 0 : readl(mux->reg);
    writel(clk_calc::field_write(old, mux->shift, mux->mask, field, hiword), mux->reg);
    return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_mux_ops = [] {
    struct clk_ops o = {};
    o.determine_rate = __clk_mux_determine_rate;
    o.set_parent = clk_mux_set_parent;
    o.get_parent = clk_mux_get_parent;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_mux_ops);

constinit const struct clk_ops clk_mux_ro_ops = [] {
    struct clk_ops o = {};
    o.get_parent = clk_mux_get_parent;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_mux_ro_ops);

struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                                   u32 mask, u8 clk_mux_flags, u32 *table, spinlock_t *lock)
{
    if ((clk_mux_flags & CLK_MUX_HIGH_MASK) && mask) {
        int width = (31 - __builtin_clz(mask)) - __builtin_ctz(mask) + 1;
        if (width + shift > 16) {
            pr_err("mux value exceeds LOWORD field\n");
            return static_cast<struct clk *>(ERR_PTR(-EINVAL));
        }
    }
    auto *mux = static_cast<clk_mux *>(kzalloc(sizeof(clk_mux), GFP_KERNEL_CTX));
    if (!mux) {
        pr_err("%s: could not allocate mux clk\n", __func__);
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_init_data init = {};
    init.name = name;
    init.ops = (clk_mux_flags & CLK_MUX_RO) ? &clk_mux_ro_ops : &clk_mux_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    init.parent_names = parent_names;
    init.num_parents = num_parents;

    mux->reg = reg;
    mux->shift = shift;
    mux->mask = mask;
    mux->flags = clk_mux_flags;
    mux->lock = lock;
    mux->table = table;
    mux->hw.init = &init;

    struct clk *clk = clk_register(dev, &mux->hw);
    if (IS_ERR(clk))
        kfree(mux);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_mux_table);

struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
                             u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                             u8 width, u8 clk_mux_flags, spinlock_t *lock)
{
    return clk_register_mux_table(dev, name, parent_names, num_parents, flags, reg, shift,
                                  clk_calc::div_mask(width), clk_mux_flags, nullptr, lock);
}
EXPORT_SYMBOL_GPL(clk_register_mux);

} // extern "C"
