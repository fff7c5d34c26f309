// Raising and lowering the preemption count, with the misuse checks that
// every lock and preemption-disable path goes through.
#include <tovix/preempt.h>
#include <tovix/bug.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

namespace {

__always_inline void raw_preempt_count_add(int val)
{
    __asm__ __volatile__("addl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

__always_inline void raw_preempt_count_sub(int val)
{
    __asm__ __volatile__("subl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

// Lowering a zero depth by less than a whole depth field.  val is taken
// as the count's own unsigned bits: a negative val is no small decrement.
__always_inline bool lowers_zero_depth(unsigned int val)
{
    return DEBUG_LOCKS_WARN_ON((val < PREEMPT_MASK) && !(preempt_count() & PREEMPT_MASK));
}

} // namespace

extern "C" {

void preempt_count_add(int val)
{
    raw_preempt_count_add(val);
    // Spot a runaway count before it overflows into the soft-interrupt bits.
    DEBUG_LOCKS_WARN_ON((preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10);
    // Preemption just became disabled: remember where, for the
    // scheduling-while-atomic report.
    if (preempt_count() == val)
        current->preempt_disable_ip = (unsigned long)__builtin_return_address(0);
}

void preempt_count_sub(int val)
{
    if (DEBUG_LOCKS_WARN_ON(val > preempt_count()))
        return;
    if (lowers_zero_depth(val))
        return;
    raw_preempt_count_sub(val);
}

} // extern "C"
