// Per-CPU kernel threads that follow CPU hotplug, and the idle task of
// every CPU for the bring-up code.
//
// Each thread runs one loop: stop, park, first-run set-up, then the
// service's work whenever it says there is some.  The creator never runs
// the service's callbacks on the thread's behalf, except `create` (while
// the thread sits parked off the CPU) and `pre_unpark`.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/smpboot.h>

namespace {

enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE = 1,
    HP_THREAD_PARKED = 2,
};

struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;
    struct smp_hotplug_thread *ht;
};

// Most recent first.  The lock also covers thread creation, so that a CPU
// coming up and a registration never both create the same slot's thread.
LIST_HEAD(hotplug_threads);
DEFINE_MUTEX(smpboot_threads_lock);

DEFINE_PER_CPU(struct task_struct *, idle_threads);

struct task_struct **slot(struct smp_hotplug_thread *ht, unsigned int cpu) { return per_cpu_ptr(ht->store, cpu); }

int smpboot_thread_fn(void *data)
{
    auto *td = static_cast<struct smpboot_thread_data *>(data);
    struct smp_hotplug_thread *ht = td->ht;

    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        preempt_disable();
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->cleanup)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }

        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != (unsigned int)raw_smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }

        // Unparking bound the thread to its CPU before it could get here.
        BUG_ON(td->cpu != (unsigned int)raw_smp_processor_id());

        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            preempt_disable();
            break;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            preempt_disable();
            break;
        }

        if (!ht->thread_should_run(td->cpu)) {
            preempt_enable_no_resched();
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            preempt_enable();
            ht->thread_fn(td->cpu);
        }
    }
}

int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    if (*slot(ht, cpu))
        return 0;
    auto *td = static_cast<struct smpboot_thread_data *>(kzalloc(sizeof(struct smpboot_thread_data), GFP_KERNEL_CTX));
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;

    struct task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return (int)PTR_ERR(tsk);
    }
    // The slot's own reference: the thread may be stopped long after its
    // function returned.
    get_task_struct(tsk);
    *slot(ht, cpu) = tsk;
    if (ht->create) {
        // The service may change the thread's scheduling here: only safe
        // while it is off the CPU.
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *slot(ht, cpu);
    if (ht->pre_unpark)
        ht->pre_unpark(cpu);
    kthread_unpark(tsk);
}

void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
    struct task_struct *tsk = *slot(ht, cpu);
    if (tsk && !ht->selfparking)
        kthread_park(tsk);
}

void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct task_struct *tsk = *slot(ht, cpu);
        if (tsk) {
            kthread_stop(tsk);
            put_task_struct(tsk);
            *slot(ht, cpu) = nullptr;
        }
    }
}

} // namespace

extern "C" {

int smpboot_create_threads(unsigned int cpu)
{
    int ret = 0;
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *ht;
    list_for_each_entry(ht, &hotplug_threads, list) {
        ret = __smpboot_create_thread(ht, cpu);
        if (ret)
            break;
    }
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

void smpboot_unpark_threads(unsigned int cpu)
{
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *ht;
    list_for_each_entry(ht, &hotplug_threads, list)
        smpboot_unpark_thread(ht, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

void smpboot_park_threads(unsigned int cpu)
{
    mutex_lock(&smpboot_threads_lock);
    struct smp_hotplug_thread *ht;
    list_for_each_entry_reverse(ht, &hotplug_threads, list)
        smpboot_park_thread(ht, cpu);
    mutex_unlock(&smpboot_threads_lock);
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    int ret = 0;
    mutex_lock(&smpboot_threads_lock);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        ret = __smpboot_create_thread(plug_thread, cpu);
        if (ret) {
            // All or nothing: no CPU keeps a thread of a descriptor that
            // is not registered.
            smpboot_destroy_threads(plug_thread);
            goto out;
        }
        smpboot_unpark_thread(plug_thread, cpu);
    }
    list_add(&plug_thread->list, &hotplug_threads);
out:
    mutex_unlock(&smpboot_threads_lock);
    return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
    get_online_cpus();
    mutex_lock(&smpboot_threads_lock);
    list_del(&plug_thread->list);
    smpboot_destroy_threads(plug_thread);
    mutex_unlock(&smpboot_threads_lock);
    put_online_cpus();
}

// ---- Idle tasks.

struct task_struct *idle_thread_get(unsigned int cpu)
{
    struct task_struct *tsk = per_cpu(idle_threads, cpu);
    if (!tsk)
        return (struct task_struct *)ERR_PTR(-ENOMEM);
    init_idle(tsk, (int)cpu);
    return tsk;
}

void idle_thread_set_boot_cpu(void) { this_cpu_write(idle_threads, current); }

// A CPU without an idle task cannot be brought up; the others still can.
void __init idle_threads_init(void)
{
    unsigned int boot_cpu = (unsigned int)raw_smp_processor_id();
    // The boot CPU's idle task is the boot task: needed again only if that
    // CPU is taken down and restarted.
    if (!per_cpu(idle_threads, boot_cpu))
        per_cpu(idle_threads, boot_cpu) = idle_task((int)boot_cpu);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (cpu == boot_cpu || per_cpu(idle_threads, cpu))
            continue;
        struct task_struct *tsk = fork_idle((int)cpu);
        if (IS_ERR(tsk))
            pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
        else
            per_cpu(idle_threads, cpu) = tsk;
    }
}

} // extern "C"
