// Raising and lowering the preemption count, with the misuse checks that
// every lock and preemption-disable path goes through.
#include <tovix/preempt.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/sched.h>

extern "C" {
// Provided by the oops path and the lock-debugging switch once they exist.
extern int oops_in_progress __attribute__((weak));
int debug_locks_off(void) __attribute__((weak));
}

namespace {

__always_inline void raw_preempt_count_add(int val)
{
    __asm__ __volatile__("addl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

__always_inline void raw_preempt_count_sub(int val)
{
    __asm__ __volatile__("subl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

// Lock debugging reports its first fault only.
bool lock_debugging_off()
{
    if (debug_locks_off)
        return debug_locks_off() != 0;
    static bool off;
    return !__atomic_exchange_n(&off, true, __ATOMIC_RELAXED);
}

// True when cond holds and no oops is being printed; the first such fault
// is reported.
bool debug_locks_warn_on(bool cond, const char *text)
{
    if (&oops_in_progress && oops_in_progress)
        return false;
    if (!cond)
        return false;
    if (lock_debugging_off()) {
        printk(KERN_WARNING "DEBUG_LOCKS_WARN_ON(%s)\n", text);
        NOT_BUILT("dump_stack");
    }
    return true;
}

} // namespace

extern "C" {

void preempt_count_add(int val)
{
    raw_preempt_count_add(val);
    // Spot a runaway count before it overflows into the soft-interrupt bits.
    debug_locks_warn_on((preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10,
                        "(preempt_count() & PREEMPT_MASK) >= PREEMPT_MASK - 10");
}

void preempt_count_sub(int val)
{
    if (debug_locks_warn_on(val > preempt_count(), "val > preempt_count()"))
        return;
    if (debug_locks_warn_on((unsigned int)val < PREEMPT_MASK && !(preempt_count() & PREEMPT_MASK),
                            "(val < PREEMPT_MASK) && !(preempt_count() & PREEMPT_MASK)"))
        return;
    raw_preempt_count_sub(val);
}

// ---- Stand-ins until the scheduler and the soft-interrupt layer exist.
// Weak, so that those replace them by being linked in.

// Nothing sets need-resched yet, so no preemption point ever gets here.
__weak void preempt_schedule(void) { NOT_BUILT("preempt_schedule"); }

__weak void preempt_schedule_irq(void) { NOT_BUILT("preempt_schedule_irq"); }

// Nothing raises a soft interrupt yet, so none is ever pending: enabling
// bottom halves is the count arithmetic alone.
__weak void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
    (void)ip;
    preempt_count_sub((int)cnt - 1);
    preempt_count_sub(1);
    if (should_resched())
        __preempt_schedule();
}

__weak void _local_bh_enable(void) { preempt_count_sub((int)SOFTIRQ_DISABLE_OFFSET); }

} // extern "C"
