// Per-CPU references: set-up, the kill and its switch to one atomic count.
// Gets and puts are inline (percpu-refcount.h).
//
// The per-CPU counters are unsigned and wrap: gets on one CPU and puts on
// another leave one counter large and the other "negative", and only
// their sum, taken once no CPU can change them any more, means anything.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kernel.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu-refcount.h>
#include <tovix/printk.h>

namespace {

unsigned *pcpu_counters(struct percpu_ref *ref)
{
    return reinterpret_cast<unsigned *>((unsigned long)ref->pcpu_count & ~PCPU_REF_DEAD);
}

// After the grace period no CPU adds to its counter any more: fold them
// all into the count, drop the bias, confirm, drop the initial reference.
void percpu_ref_kill_rcu(struct callback_head *rcu)
{
    struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
    unsigned *pcpu_count = pcpu_counters(ref);
    unsigned count = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        count += *per_cpu_ptr(pcpu_count, cpu);
    free_percpu(pcpu_count);

    pr_debug("%s: global %i pcpu %i\n", __func__, atomic_read(&ref->count), (int)count);
    // One step: a put racing this on the atomic count sees either the
    // biased value or the true one, never zero on the way.
    const int now = atomic_add_return((int)(count - PCPU_COUNT_BIAS), &ref->count);
    WARN_ONCE(now <= 0, "percpu ref <= 0 (%i)", now);

    if (ref->confirm_kill)
        ref->confirm_kill(ref);
    percpu_ref_put(ref);
}

} // namespace

extern "C" {

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release)
{
    atomic_set(&ref->count, (int)(1 + PCPU_COUNT_BIAS));
    ref->pcpu_count = alloc_percpu(unsigned);
    if (!ref->pcpu_count)
        return -ENOMEM;
    ref->release = release;
    ref->confirm_kill = nullptr;
    return 0;
}
EXPORT_SYMBOL(percpu_ref_init);

void percpu_ref_cancel_init(struct percpu_ref *ref)
{
    unsigned *pcpu_count = ref->pcpu_count;
    if (!pcpu_count)
        return;
    WARN_ON_ONCE(atomic_read(&ref->count) != (int)(1 + PCPU_COUNT_BIAS));
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        WARN_ON_ONCE(*per_cpu_ptr(pcpu_count, cpu));
    free_percpu(pcpu_count);
    ref->pcpu_count = nullptr;
}
EXPORT_SYMBOL(percpu_ref_cancel_init);

void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
    // A second kill would queue the callback head twice.
    if (WARN_ONCE((unsigned long)ref->pcpu_count & PCPU_REF_DEAD, "percpu_ref_kill() called more than once!\n"))
        return;
    WRITE_ONCE(ref->pcpu_count, reinterpret_cast<unsigned *>((unsigned long)ref->pcpu_count | PCPU_REF_DEAD));
    ref->confirm_kill = confirm_kill;
    call_rcu_sched(&ref->rcu, percpu_ref_kill_rcu);
}
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);

} // extern "C"
