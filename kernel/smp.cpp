// Running a function on a set of CPUs.  The cross-CPU half (queues and
// IPIs) comes with the interrupt work; until then only the calling CPU
// can be online, and the calls reach it alone.  The caller's own run
// always happens here, with its root stage stalled, so a local TLB flush
// or a drain of this CPU's lists is never skipped.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/preempt.h>
#include <tovix/smp.h>

namespace {

// The CPUs of mask that are online, other than this one.
bool others_online(const struct cpumask *mask, int this_cpu)
{
    int cpu;
    for_each_cpu(cpu, mask)
        if (cpu != this_cpu && cpu_online(cpu))
            return true;
    return false;
}

void call_here(smp_call_func_t func, void *info)
{
    unsigned long flags;
    local_irq_save(flags);
    func(info);
    local_irq_restore(flags);
}

} // namespace

extern "C" {

int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
    (void)wait;
    preempt_disable();
    if (others_online(cpu_online_mask, raw_smp_processor_id()))
        NOT_BUILT("smp_call_function_many (cross-CPU function calls)");
    call_here(func, info);
    preempt_enable();
    return 0;
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
    (void)wait;
    preempt_disable();
    int this_cpu = raw_smp_processor_id();
    if (others_online(mask, this_cpu))
        NOT_BUILT("smp_call_function_many (cross-CPU function calls)");
    if (cpumask_test_cpu(this_cpu, mask))
        call_here(func, info);
    preempt_enable();
}

void setup_nr_cpu_ids(void)
{
    nr_cpu_ids = (unsigned int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

} // extern "C"
