// A clock at m/n of its parent, m and n in two fields of one register.
// The lock, when given, covers reads too: m and n must come from one
// consistent word.
#include "clk-basic.h"
#include "clk-basic-calc.h"

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

clk_calc::frac_field field_of(const clk_fractional_divider *fd)
{
    return clk_calc::frac_field{fd->mshift, fd->mmask, fd->nshift, fd->nmask};
}

unsigned long clk_fd_recalc_rate(struct clk_hw *hw, unsigned long parent_rate)
{
    auto *fd = to_clk_fd(hw);
    u32 val;
    {
        clk_basic::reg_guard guard(fd->lock);
        val = readl(fd->reg);
    }
    return clk_calc::frac_recalc(field_of(fd), val, (u32)parent_rate);
}

long clk_fd_round_rate(struct clk_hw *hw, unsigned long rate, unsigned long *prate)
{
    auto *fd = to_clk_fd(hw);
    return (long)clk_calc::frac_round(field_of(fd), (u32)rate, (u32)*prate);
}

int clk_fd_set_rate(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate)
{
    auto *fd = to_clk_fd(hw);
    clk_basic::reg_guard guard(fd->lock);
    long long val = clk_calc::frac_set(field_of(fd), readl(fd->reg), (u32)rate, (u32)parent_rate);
    if (val < 0)
        return (int)val;
    writel((u32)val, fd->reg);
    return 0;
}

} // namespace

extern "C" {

constinit const struct clk_ops clk_fractional_divider_ops = [] {
    struct clk_ops o = {};
    o.recalc_rate = clk_fd_recalc_rate;
    o.round_rate = clk_fd_round_rate;
    o.set_rate = clk_fd_set_rate;
    return o;
}();
EXPORT_SYMBOL_GPL(clk_fractional_divider_ops);

struct clk *clk_register_fractional_divider(struct device *dev, const char *name,
                                            const char *parent_name, unsigned long flags,
                                            void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
                                            u8 nwidth, u8 clk_divider_flags, spinlock_t *lock)
{
    auto *fd = static_cast<clk_fractional_divider *>(
        kzalloc(sizeof(clk_fractional_divider), GFP_KERNEL_CTX));
    if (!fd) {
        dev_err(dev, "could not allocate fractional divider clk\n");
        return static_cast<struct clk *>(ERR_PTR(-ENOMEM));
    }
    struct clk_init_data init = {};
    init.name = name;
    init.ops = &clk_fractional_divider_ops;
    init.flags = flags | CLK_BASIC_TYPE;
    clk_basic::one_parent(init, parent_name);

    fd->reg = reg;
    fd->mshift = mshift;
    fd->mmask = clk_calc::div_mask(mwidth) << mshift;
    fd->nshift = nshift;
    fd->nmask = clk_calc::div_mask(nwidth) << nshift;
    fd->flags = clk_divider_flags;
    fd->lock = lock;
    fd->hw.init = &init;

    struct clk *clk = clk_register(dev, &fd->hw);
    if (IS_ERR(clk))
        kfree(fd);
    return clk;
}
EXPORT_SYMBOL_GPL(clk_register_fractional_divider);

} // extern "C"
