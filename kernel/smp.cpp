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

// ---- Start-up: how many CPUs to bring up, and bringing them up.

#include <tovix/cpu.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/smpboot.h>
#include <tovix/x86/smp.h>

namespace {

// "nosmp": the boot CPU alone, and the architecture's SMP support off.
int __init nosmp(char *)
{
    setup_max_cpus = 0;
    arch_disable_smp_support();
    return 0;
}

// "nr_cpus=N": fewer possible CPUs than the firmware offers.
int __init nrcpus(char *str)
{
    int nr_cpus;
    if (!str || kstrtoint(str, 0, &nr_cpus))
        return -EINVAL;
    if (nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
        nr_cpu_ids = (unsigned int)nr_cpus;
    return 0;
}

// "maxcpus=N": at most N CPUs brought up at boot; 0 means no SMP.
int __init maxcpus(char *str)
{
    unsigned int n;
    if (!str || kstrtouint(str, 0, &n))
        return -EINVAL;
    setup_max_cpus = n;
    if (setup_max_cpus == 0)
        arch_disable_smp_support();
    return 0;
}

} // namespace
early_param("nosmp", nosmp);
early_param("nr_cpus", nrcpus);
early_param("maxcpus", maxcpus);

extern "C" void __init smp_init(void)
{
    idle_threads_init();

    // Lowest first, until the limit is reached; a CPU that fails to come
    // up is left behind and the next one is tried.
    unsigned int cpu;
    for_each_present_cpu(cpu) {
        if (num_online_cpus() >= setup_max_cpus)
            break;
        if (!cpu_online(cpu))
            cpu_up(cpu);
    }

    smp_announce();
    smp_cpus_done(setup_max_cpus);
}
