// Clock providers: registering clocks with the framework's tree, and the
// basic clock types built on it.
//
// A provider fills a clk_init_data (name, operations, parent names, flags),
// points its clk_hw's `init` at it and calls clk_register.  The framework
// keeps the tree: each clock sits on exactly one list (its parent's
// children, the root list, or the orphan list while its parent is not
// registered yet), caches rates and accuracies, and calls the provider's
// operations with its prepare lock (a re-entrant mutex) held, and the
// enable/disable operations under its enable lock (a re-entrant spinlock,
// interrupts off).  The lock order is prepare before enable.
//
// The `__clk_*` accessors, __clk_round_rate, __clk_mux_determine_rate and
// __clk_reparent expect the caller to hold the prepare lock: they are meant
// for use from inside operations.
#pragma once

#include <tovix/clk.h>
#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>
#include <tovix/srcu.h>
#include <tovix/types.h>

struct clk;
struct clk_hw;
struct dentry;
struct device;
struct module;

// Clock flags (clk_init_data.flags and clk.flags).
constexpr unsigned long CLK_RATE_CHANGE_NEEDS_GATE = 0x001; // no re-rate while prepared
constexpr unsigned long CLK_REPARENT_NEEDS_GATE = 0x002;    // no re-parent while prepared
constexpr unsigned long CLK_PROPAGATE_RATE_TO_PARENT = 0x004;
constexpr unsigned long CLK_KEEP_IF_UNUSED = 0x008;         // the unused sweep leaves it alone
constexpr unsigned long CLK_ROOT_CLOCK = 0x010;             // parentless by design
constexpr unsigned long CLK_BASIC_TYPE = 0x020;             // made by a basic type
constexpr unsigned long CLK_RATE_UNCACHED = 0x040;
constexpr unsigned long CLK_KEEP_PARENT_ON_RATE = 0x080;
constexpr unsigned long CLK_ACCURACY_UNCACHED = 0x100;

extern "C" {

// Provider operations; any slot may be empty.  prepare/unprepare may sleep,
// enable/disable run with the enable lock held and interrupts off.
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
    int (*set_rate_and_parent)(struct clk_hw *hw, unsigned long rate, unsigned long parent_rate, u8 index);
    unsigned long (*recalc_accuracy)(struct clk_hw *hw, unsigned long parent_accuracy);
    void (*init)(struct clk_hw *hw);
    int (*debug_init)(struct clk_hw *hw, struct dentry *dentry);
};

// Read only during registration.
struct clk_init_data {
    const char *name;
    const struct clk_ops *ops;
    const char *const *parent_names;
    u8 num_parents;
    unsigned long flags;
};

// The provider's handle, embedded in its own record.
struct clk_hw {
    struct clk *clk;
    const struct clk_init_data *init;
};

// One registered clock.  Owned by the framework; a provider that uses
// __clk_register allocates it and points hw->clk at it.
struct clk {
    const char *name;
    const struct clk_ops *ops;
    struct clk_hw *hw;
    struct module *owner;
    struct clk *parent;
    const char **parent_names;
    struct clk **parents;
    u8 num_parents;
    u8 new_parent_index;
    unsigned long rate;
    unsigned long new_rate;
    struct clk *new_parent;
    struct clk *new_child;
    unsigned long flags;
    unsigned int enable_count;
    unsigned int prepare_count;
    unsigned long accuracy;
    struct list_head children;
    struct list_head child_node;
    unsigned int notifier_count;
    struct dentry *dentry;
    struct kref ref;
};

// The listeners of one clock.
struct clk_notifier {
    struct clk *clk;
    struct srcu_notifier_head notifier_head;
    struct list_head node;
};

struct clk *clk_register(struct device *dev, struct clk_hw *hw);
struct clk *__clk_register(struct device *dev, struct clk_hw *hw);
struct clk *devm_clk_register(struct device *dev, struct clk_hw *hw);
void clk_unregister(struct clk *clk);
void devm_clk_unregister(struct device *dev, struct clk *clk);

// Accessors for providers (prepare lock held); 0 or none for a null clock.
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
unsigned long __clk_round_rate(struct clk *clk, unsigned long rate);
long __clk_mux_determine_rate(struct clk_hw *hw, unsigned long rate, unsigned long *best_parent_rate,
                              struct clk **best_parent_p);
void __clk_reparent(struct clk *clk, struct clk *new_parent);

// Gates and unprepares every clock nobody uses; runs once at the end of
// start-up (skipped with the boot option "clk_ignore_unused").
int clk_disable_unused(void);

// ---- Basic clock types.  Registers are 32-bit memory-mapped words; a lock,
// when given, is the caller's and guards the register against its other
// users.  High-word-mask registers take a write-enable mask for bits 0-15
// in bits 16-31.

struct clk_div_table {
    unsigned int val;
    unsigned int div; // 0 ends the table
};

struct clk_divider {
    struct clk_hw hw;
    void *reg;
    u8 shift;
    u8 width;
    u8 flags;
    const struct clk_div_table *table;
    spinlock_t *lock;
};

constexpr u8 CLK_DIVIDER_FIELD_IS_DIVISOR = 0x01;
constexpr u8 CLK_DIVIDER_LOG2 = 0x02;
constexpr u8 CLK_DIVIDER_ALLOW_ZERO = 0x04;
constexpr u8 CLK_DIVIDER_HIGH_MASK = 0x08;
constexpr u8 CLK_DIVIDER_NEAREST = 0x10;
constexpr u8 CLK_DIVIDER_RO = 0x20;

extern const struct clk_ops clk_divider_ops;
extern const struct clk_ops clk_divider_ro_ops;

struct clk *clk_register_divider(struct device *dev, const char *name, const char *parent_name,
                                 unsigned long flags, void *reg, u8 shift, u8 width, u8 clk_divider_flags,
                                 spinlock_t *lock);
struct clk *clk_register_divider_table(struct device *dev, const char *name, const char *parent_name,
                                       unsigned long flags, void *reg, u8 shift, u8 width,
                                       u8 clk_divider_flags, const struct clk_div_table *table, spinlock_t *lock);

struct clk_fixed_rate {
    struct clk_hw hw;
    unsigned long fixed_rate;
    unsigned long fixed_accuracy;
    u8 flags;
};

extern const struct clk_ops clk_fixed_rate_ops;

struct clk *clk_register_fixed_rate_with_accuracy(struct device *dev, const char *name, const char *parent_name,
                                                  unsigned long flags, unsigned long fixed_rate,
                                                  unsigned long fixed_accuracy);
struct clk *clk_register_fixed_rate(struct device *dev, const char *name, const char *parent_name,
                                    unsigned long flags, unsigned long fixed_rate);

struct clk_fixed_factor {
    struct clk_hw hw;
    unsigned int mult;
    unsigned int div;
};

extern const struct clk_ops clk_fixed_factor_ops;

struct clk *clk_register_fixed_factor(struct device *dev, const char *name, const char *parent_name,
                                      unsigned long flags, unsigned int mult, unsigned int div);

struct clk_gate {
    struct clk_hw hw;
    void *reg;
    u8 bit_idx;
    u8 flags;
    spinlock_t *lock;
};

constexpr u8 CLK_GATE_INVERTED = 0x01; // the bit is set while the clock is off
constexpr u8 CLK_GATE_HIGH_MASK = 0x02;

extern const struct clk_ops clk_gate_ops;

struct clk *clk_register_gate(struct device *dev, const char *name, const char *parent_name, unsigned long flags,
                              void *reg, u8 bit_idx, u8 clk_gate_flags, spinlock_t *lock);

struct clk_mux {
    struct clk_hw hw;
    void *reg;
    u32 *table;
    u32 mask; // right-aligned
    u8 shift;
    u8 flags;
    spinlock_t *lock;
};

constexpr u8 CLK_MUX_FROM_ONE = 0x01; // field value = index + 1
constexpr u8 CLK_MUX_ONE_HOT = 0x02;  // one bit per parent
constexpr u8 CLK_MUX_HIGH_MASK = 0x04;
constexpr u8 CLK_MUX_RO = 0x08;

extern const struct clk_ops clk_mux_ops;
extern const struct clk_ops clk_mux_ro_ops;

struct clk *clk_register_mux_table(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, unsigned long flags, void *reg, u8 shift, u32 mask,
                                   u8 clk_mux_flags, u32 *table, spinlock_t *lock);
struct clk *clk_register_mux(struct device *dev, const char *name, const char *const *parent_names,
                             u8 num_parents, unsigned long flags, void *reg, u8 shift, u8 width,
                             u8 clk_mux_flags, spinlock_t *lock);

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

struct clk *clk_register_composite(struct device *dev, const char *name, const char *const *parent_names,
                                   u8 num_parents, struct clk_hw *mux_hw, const struct clk_ops *mux_ops,
                                   struct clk_hw *rate_hw, const struct clk_ops *rate_ops,
                                   struct clk_hw *gate_hw, const struct clk_ops *gate_ops,
                                   unsigned long flags);

struct clk_fractional_divider {
    struct clk_hw hw;
    void *reg;
    u8 mshift;
    u32 mmask; // in place
    u8 nshift;
    u32 nmask; // in place
    u8 flags;
    spinlock_t *lock;
};

extern const struct clk_ops clk_fractional_divider_ops;

struct clk *clk_register_fractional_divider(struct device *dev, const char *name, const char *parent_name,
                                            unsigned long flags, void *reg, u8 mshift, u8 mwidth,
                                            u8 nshift, u8 nwidth, u8 clk_divider_flags, spinlock_t *lock);

} // extern "C"

// The provider record that embeds a given handle.
#define to_clk_divider(_hw) container_of(_hw, struct clk_divider, hw)
#define to_clk_fixed_rate(_hw) container_of(_hw, struct clk_fixed_rate, hw)
#define to_clk_fixed_factor(_hw) container_of(_hw, struct clk_fixed_factor, hw)
#define to_clk_gate(_hw) container_of(_hw, struct clk_gate, hw)
#define to_clk_mux(_hw) container_of(_hw, struct clk_mux, hw)
#define to_clk_composite(_hw) container_of(_hw, struct clk_composite, hw)
#define to_clk_fd(_hw) container_of(_hw, struct clk_fractional_divider, hw)
