// Local/global locks.  The per-CPU ticket locks themselves do no
// preemption counting: a local section raises the count once around its
// one lock, a global section once around all of them.
#include <tovix/lglock.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>

namespace {

// The given CPU's copy, found through that CPU's per-CPU offset; CPU 0 is
// no exception, since it too leaves the linked copy once the per-CPU areas
// exist.  A CPU without an area of its own (offset 0: the linked copy,
// which only the running CPU may use before the set-up) has no lock to
// take.  Null for such a CPU, and for one that is not possible, reported.
arch_spinlock_t *lg_cpu_lock(struct lglock *lg, unsigned int cpu)
{
    if (WARN_ON_ONCE(!cpumask_test_cpu(cpu, cpu_possible_mask)))
        return nullptr;
    if (cpu == (unsigned int)raw_smp_processor_id())
        return this_cpu_ptr(lg->lock);
    if (!per_cpu_offset(cpu))
        return nullptr;
    return per_cpu_ptr(lg->lock, cpu);
}

} // namespace

extern "C" {

void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg)
{
    preempt_disable();
    arch_spin_lock(this_cpu_ptr(lg->lock));
}

void lg_local_unlock(struct lglock *lg)
{
    arch_spin_unlock(this_cpu_ptr(lg->lock));
    preempt_enable();
}

// A CPU number that names no reachable copy takes nothing, and its unlock
// releases nothing; the preemption count stays balanced either way.
void lg_local_lock_cpu(struct lglock *lg, int cpu)
{
    preempt_disable();
    if (arch_spinlock_t *l = lg_cpu_lock(lg, (unsigned int)cpu))
        arch_spin_lock(l);
}

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
{
    if (arch_spinlock_t *l = lg_cpu_lock(lg, (unsigned int)cpu))
        arch_spin_unlock(l);
    preempt_enable();
}

// Offline CPUs included: a CPU coming online must find its lock held.
void lg_global_lock(struct lglock *lg)
{
    preempt_disable();
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        if (arch_spinlock_t *l = lg_cpu_lock(lg, cpu))
            arch_spin_lock(l);
    }
}

void lg_global_unlock(struct lglock *lg)
{
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
        if (!cpumask_test_cpu(cpu, cpu_possible_mask))
            continue;
        if (arch_spinlock_t *l = lg_cpu_lock(lg, cpu))
            arch_spin_unlock(l);
    }
    preempt_enable();
}

} // extern "C"
