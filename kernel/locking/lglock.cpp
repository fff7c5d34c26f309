// Local/global locks.  The per-CPU ticket locks themselves do no
// preemption counting: a local section raises the count once around its
// one lock, a global section once around all of them.
#include <tovix/lglock.h>
#include <tovix/cpumask.h>
#include <tovix/not_built.h>
#include <tovix/sched.h>

namespace {

// The given CPU's copy.  The boot CPU runs on the linked copy; other CPUs'
// copies come with the per-CPU areas.
arch_spinlock_t *lg_cpu_lock(struct lglock *lg, unsigned int cpu)
{
    if (cpu == (unsigned int)this_cpu_read(cpu_number))
        return reinterpret_cast<arch_spinlock_t *>(reinterpret_cast<char *>(lg->lock) + this_cpu_read(this_cpu_off));
    if (cpu == 0)
        return lg->lock;
    NOT_BUILT("per-CPU areas of the secondary CPUs");
    return nullptr;
}

} // namespace

extern "C" {

void lg_lock_init(struct lglock *, const char *) {}

void lg_local_lock(struct lglock *lg)
{
    preempt_disable();
    arch_spin_lock(lg_cpu_lock(lg, (unsigned int)this_cpu_read(cpu_number)));
}

void lg_local_unlock(struct lglock *lg)
{
    arch_spin_unlock(lg_cpu_lock(lg, (unsigned int)this_cpu_read(cpu_number)));
    preempt_enable();
}

void lg_local_lock_cpu(struct lglock *lg, int cpu)
{
    preempt_disable();
    arch_spin_lock(lg_cpu_lock(lg, (unsigned int)cpu));
}

void lg_local_unlock_cpu(struct lglock *lg, int cpu)
{
    arch_spin_unlock(lg_cpu_lock(lg, (unsigned int)cpu));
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
