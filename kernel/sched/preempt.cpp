// Raising and lowering the preemption count, with the misuse checks that
// every lock and preemption-disable path goes through.  The hot paths use
// the inline forms of preempt.h; these are the same operations as calls,
// and the reports the inline forms fall back on.
#include <tovix/export.h>
#include <tovix/kprobes.h>
#include <tovix/preempt.h>
#include <tovix/bug.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

// preempt.h stores through this offset before task_struct is complete.
static_assert(__builtin_offsetof(struct task_struct, preempt_disable_ip) == TASK_PREEMPT_DISABLE_IP_OFFSET,
              "TASK_PREEMPT_DISABLE_IP_OFFSET no longer matches task_struct");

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

// Spot a runaway count before it overflows into the soft-interrupt bits.
__always_inline void check_runaway()
{
    DEBUG_LOCKS_WARN_ON((preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10);
}

} // namespace

extern "C" {

void __preempt_count_add_report(void) { check_runaway(); }

void preempt_count_add(int val)
{
    raw_preempt_count_add(val);
    check_runaway();
    // Preemption just became disabled: remember where, for the
    // scheduling-while-atomic report.
    if (preempt_count() == val)
        current->preempt_disable_ip = (unsigned long)__builtin_return_address(0);
}
NOKPROBE_SYMBOL(preempt_count_add);

void preempt_count_sub(int val)
{
    if (DEBUG_LOCKS_WARN_ON(val > preempt_count()))
        return;
    if (lowers_zero_depth(val))
        return;
    raw_preempt_count_sub(val);
}
EXPORT_SYMBOL(preempt_count_sub);
NOKPROBE_SYMBOL(preempt_count_sub);

} // extern "C"
