// What the basic clock types share beyond the arithmetic: the optional
// register lock (owned by the caller and shared with whatever else writes
// the same word) and the one-parent initial data.
#pragma once

#include <tovix/clk-provider.h>
#include <tovix/err.h>
#include <tovix/io.h>
#include <tovix/spinlock.h>

namespace clk_basic {

// Holds the caller's register lock, if there is one, with local
// interrupts off until the end of the scope.
class reg_guard {
public:
    explicit reg_guard(spinlock_t *lock) : lock_(lock)
    {
        if (lock_)
            spin_lock_irqsave(lock_, flags_);
    }
    ~reg_guard()
    {
        if (lock_)
            spin_unlock_irqrestore(lock_, flags_);
    }
    reg_guard(const reg_guard &) = delete;
    reg_guard &operator=(const reg_guard &) = delete;

private:
    spinlock_t *lock_;
    unsigned long flags_ = 0;
};

// One parent when a name is given, none otherwise.
inline void one_parent(struct clk_init_data &init, const char *const &parent_name)
{
    init.parent_names = parent_name ? &parent_name : nullptr;
    init.num_parents = parent_name ? 1 : 0;
}

} // namespace clk_basic
