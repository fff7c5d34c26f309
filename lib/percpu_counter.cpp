// Approximate counters with per-CPU deltas.  An add touches only this
// CPU's delta until it would reach the batch, then folds the whole delta
// into the central count under the counter's lock (interrupts off, since
// adds come from interrupt context too).  Every counter is on one global
// list so a dead CPU's delta can be folded in: nobody else will.
//
// The rough value (`count`) is off by less than the batch per online CPU;
// percpu_counter_compare uses it only when that error cannot change the
// answer.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/percpu_counter.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>

namespace {

// Guards percpu_counters: taken at creation, destruction and CPU removal.
DEFINE_SPINLOCK(percpu_counters_lock);
LIST_HEAD(percpu_counters);

void compute_batch_size(void)
{
    int nr = (int)num_online_cpus();
    percpu_counter_batch = 2 * nr > 32 ? 2 * nr : 32;
}

int percpu_counter_hotcpu_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    compute_batch_size();
    if ((action & ~CPU_TASKS_FROZEN) != CPU_DEAD)
        return NOTIFY_OK;
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    spin_lock_irq(&percpu_counters_lock);
    struct percpu_counter *fbc;
    list_for_each_entry(fbc, &percpu_counters, list) {
        unsigned long flags;
        raw_spin_lock_irqsave(&fbc->lock, flags);
        s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
        fbc->count += *pcount;
        *pcount = 0;
        raw_spin_unlock_irqrestore(&fbc->lock, flags);
    }
    spin_unlock_irq(&percpu_counters_lock);
    return NOTIFY_OK;
}

int percpu_counter_startup(void)
{
    static struct notifier_block percpu_counter_nb = {percpu_counter_hotcpu_callback, nullptr, 0};
    compute_batch_size();
    register_cpu_notifier(&percpu_counter_nb);
    return 0;
}
device_initcall(percpu_counter_startup);

} // namespace

extern "C" {

int percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    int cpu;
    for_each_possible_cpu(cpu)
        *per_cpu_ptr(fbc->counters, cpu) = 0;
    fbc->count = amount;
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    preempt_disable();
    s32 *delta = this_cpu_ptr(fbc->counters);
    s64 count = (s64)__atomic_load_n(delta, __ATOMIC_RELAXED) + amount;
    if (count >= batch || count <= -batch) {
        unsigned long flags;
        raw_spin_lock_irqsave(&fbc->lock, flags);
        fbc->count += count;
        // An interrupt between the read and the lock may have moved the
        // delta; only what was read is taken out.
        *delta -= (s32)(count - amount);
        raw_spin_unlock_irqrestore(&fbc->lock, flags);
    } else {
        percpu_counter_delta_add(delta, (s32)amount);
    }
    preempt_enable();
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&fbc->lock, flags);
    s64 ret = fbc->count;
    int cpu;
    for_each_online_cpu(cpu)
        ret += *per_cpu_ptr(fbc->counters, cpu);
    raw_spin_unlock_irqrestore(&fbc->lock, flags);
    return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *)
{
    raw_spin_lock_init(&fbc->lock);
    fbc->count = amount;
    fbc->counters = alloc_percpu(s32);
    if (!fbc->counters)
        return -ENOMEM;
    INIT_LIST_HEAD(&fbc->list);
    spin_lock_irq(&percpu_counters_lock);
    list_add(&fbc->list, &percpu_counters);
    spin_unlock_irq(&percpu_counters_lock);
    return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
    if (!fbc->counters)
        return;
    spin_lock_irq(&percpu_counters_lock);
    list_del(&fbc->list);
    spin_unlock_irq(&percpu_counters_lock);
    free_percpu(fbc->counters);
    fbc->counters = nullptr;
}

int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs)
{
    s64 count = percpu_counter_read(fbc);
    s64 error = (s64)percpu_counter_batch * num_online_cpus();
    // The rough value settles it when it is further off than any error.
    if (count - rhs > error)
        return 1;
    if (rhs - count > error)
        return -1;
    count = percpu_counter_sum(fbc);
    if (count > rhs)
        return 1;
    if (count < rhs)
        return -1;
    return 0;
}

} // extern "C"
