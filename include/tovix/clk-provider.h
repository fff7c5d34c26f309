// The provider's side of the clock framework: the clock record, the
// hardware operation table, the registration calls and the basic clock
// types (fixed rate, fixed factor, gate, divider, multiplexer, composite,
// fractional divider).  Operations run under the framework's prepare lock
// (enable and disable under its enable spinlock); the accessors below
// expect that lock to be held by the caller.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/err.h>

#ifndef __iomem
#define __iomem
#endif

struct device;
struct dentry;
struct module;
struct clk;
struct clk_hw;

// Clock flags of the record and of the initial data.
constexpr unsigned long CLK_RATE_CHANGE_NEEDS_GATE = 0x001;
constexpr unsigned long CLK_REPARENT_NEEDS_GATE = 0x002;
constexpr unsigned long CLK_PROPAGATE_RATE_TO_PARENT = 0x004;
constexpr unsigned long CLK_KEEP_IF_UNUSED = 0x008;
constexpr unsigned long CLK_ROOT_CLOCK = 0x010;
constexpr unsigned long CLK_BASIC_TYPE = 0x020;
constexpr unsigned long CLK_RATE_UNCACHED = 0x040;
constexpr unsigned long CLK_KEEP_PARENT_ON_RATE = 0x080;
constexpr unsigned long CLK_ACCURACY_UNCACHED = 0x100;

struct clk_ops {
    int (*prepare)(struct clk_hw *hw);
    void (*unprepare)(struct clk_hw *hw);
    int (*is_prepared)(struct clk_hw *hw);
    void (*unprepare_unused)(struct clk_hw *hw);
    int (*enable)(struct clk_hw *hw);
    void (*disable)(struct clk_hw *hw);
    int (*is_enabled)(struct clk_hw *hw);
    void (*disable_unused)(struct clk_hw *hw);
    unsigned long (*recalc_rate)(struct clk_hw *hw, unsigned long parent_rate);
    long (*round_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *parent_rate);
    long (*determine_rate)(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                           struct clk **best_parent_clk);
    int (*set_parent)(struct clk_hw *hw, u8 index);
    u8 (*get_parent)(struct clk_hw *hw);
    int (*set_rate)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate);
    int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate,
                               u8 index);
    unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
    void (*init)(struct clk_hw *hw);
    int (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

struct clk_init_data {
    const char *name;
    const struct clk_ops *ops;
    const char **parent_names;
    u8 num_parents;
    unsigned long flags;
};

struct clk_hw {
    struct clk *clk;
    const struct clk_init_data *init;
};

// ---- Fixed rate.
struct clk_fixed_rate {
    struct clk_hw hw;
    unsigned long fixed_rate;
    unsigned long fixed_accuracy;
    u8 flags;
};

// ---- Gate.
struct clk_gate {
    struct clk_hw hw;
    void __iomem *reg;
    u8 bit_idx;
    u8 flags;
    spinlock_t *lock;
};
constexpr u8 CLK_GATE_INVERTED = 0x01; // the bit is set while the clock is off
constexpr u8 CLK_GATE_HIGH_MASK = 0x02;

// ---- Divider.
struct clk_div_table {
    unsigned int val;
    unsigned int div;
};

struct clk_divider {
    struct clk_hw hw;
    void __iomem *reg;
    u8 shift;
    u8 width;
    u8 flags;
    const struct clk_div_table *table; // ends with div 0, or none
    spinlock_t *lock;
};
constexpr u8 CLK_DIVIDER_FIELD_IS_DIVISOR = 0x01;
constexpr u8 CLK_DIVIDER_LOG2 = 0x02;
constexpr u8 CLK_DIVIDER_ALLOW_ZERO = 0x04;
constexpr u8 CLK_DIVIDER_HIGH_MASK = 0x08;
constexpr u8 CLK_DIVIDER_NEAREST = 0x10;
constexpr u8 CLK_DIVIDER_RO = 0x20;

// ---- Multiplexer.
struct clk_mux {
    struct clk_hw hw;
    void __iomem *reg;
    u32 *table; // field value by parent index, or none
    u32 mask;   // right-aligned
    u8 shift;
    u8 flags;
    spinlock_t *lock;
};
constexpr u8 CLK_MUX_FROM_ONE = 0x01;
constexpr u8 CLK_MUX_ONE_HOT = 0x02;
constexpr u8 CLK_MUX_HIGH_MASK = 0x04;
constexpr u8 CLK_MUX_RO = 0x08;

// ---- Fixed factor.
struct clk_fixed_factor {
    struct clk_hw hw;
    unsigned int mult;
    unsigned int div;
};

// ---- Fractional (m/n) divider.
struct clk_fractional_divider {
    struct clk_hw hw;
    void __iomem *reg;
    u8 mshift;
    u32 mmask; // in place
    u8 nshift;
    u32 nmask; // in place
    u8 flags;
    spinlock_t *lock;
};

// ---- Composite of a multiplexer, a rate part and a gate.
struct clk_composite {
    struct clk_hw hw;
    struct clk_ops ops;
    struct clk_hw *mux_hw;
    struct clk_hw *rate_hw;
    struct clk_hw *gate_hw;
    const struct clk_ops *mux_ops;
    const struct clk_ops *rate_ops;
    const struct clk_ops *gate_ops;
};

template <typename T> static inline T *to_clk_basic(struct clk_hw *hw)
{
    return reinterpret_cast<T *>(reinterpret_cast<char *>(hw) - __builtin_offsetof(T, hw));
}

extern "C" {

extern const struct clk_ops clk_fixed_rate_ops;
extern const struct clk_ops clk_fixed_factor_ops;
extern const struct clk_ops clk_gate_ops;
extern const struct clk_ops clk_divider_ops;
extern const struct clk_ops clk_divider_ro_ops;
extern const struct clk_ops clk_mux_ops;
extern const struct clk_ops clk_mux_ro_ops;
extern const struct clk_ops clk_fractional_divider_ops;

struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate);
struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name,
                                                  const char *parent_name, unsigned long flags,
                                                  unsigned long fixed_rate,
                                                  unsigned long fixed_accuracy);
struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name,
                              unsigned long flags, void __iomem *reg, u8 bit_idx, u8 clk_gate_flags,
                              spinlock_t *lock);
struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
                                 unsigned long flags, void __iomem *reg, u8 shift, u8 width,
                                 u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name,
                                       const char *parent_name, unsigned long flags,
                                       void __iomem *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                       const struct clk_div_table *table, spinlock_t *lock);
struct clk *clk_register_mux(struct device *dev, const char *name, const char **parent_names,
                             u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                             u8 width, u8 clk_mux_flags, spinlock_t *lock);
struct clk *clk_register_mux_table(struct device *dev, const char *name, const char **parent_names,
                                   u8 num_parents, unsigned long flags, void __iomem *reg, u8 shift,
                                   u32 mask, u8 clk_mux_flags, u32 *table, spinlock_t *lock);
struct clk *clk_register_fixed_factor(struct device *dev, const char *name,
                                      const char *parent_name, unsigned long flags,
                                      unsigned int mult, unsigned int div);
struct clk *clk_register_fractional_divider(struct device *dev, const char *name,
                                            const char *parent_name, unsigned long flags,
                                            void __iomem *reg, u8 mshift, u8 mwidth, u8 nshift,
                                            u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);
struct clk *clk_register_composite(struct device *dev, const char *name, const char **parent_names,
                                   int num_parents, struct clk_hw *mux_hw,
                                   const struct clk_ops *mux_ops, struct clk_hw *rate_hw,
                                   const struct clk_ops *rate_ops, struct clk_hw *gate_hw,
                                   const struct clk_ops *gate_ops, unsigned long flags);

// The framework core.
struct clk *clk_register(struct device *dev, struct clk_hw *hw);
struct clk *__clk_register(struct device *dev, struct clk_hw *hw);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
void devm_clk_unregister(struct device *dev, struct clk *clk);

const char *__clk_get_name(struct clk *clk);
struct clk_hw *__clk_get_hw(struct clk *clk);
u8 __clk_get_num_parents(struct clk *clk);
struct clk *__clk_get_parent(struct clk *clk);
struct clk *clk_get_parent_by_index(struct clk *clk, u8 index);
unsigned int __clk_get_enable_count(struct clk *clk);
unsigned int __clk_get_prepare_count(struct clk *clk);
unsigned long __clk_get_rate(struct clk *clk);
unsigned long __clk_get_accuracy(struct clk *clk);
unsigned long __clk_get_flags(struct clk *clk);
bool __clk_is_prepared(struct clk *clk);
bool __clk_is_enabled(struct clk *clk);
struct clk *__clk_lookup(const char *name);
long __clk_round_rate(struct clk *clk, unsigned long rate);
long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate,
                              unsigned long *best_parent_rate, struct clk **best_parent_p);
void __clk_reparent(struct clk *clk, struct clk *new_parent);
void clk_disable_unused(void);

} // extern "C"
