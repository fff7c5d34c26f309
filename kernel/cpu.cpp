// The global CPU masks.  Start-up marks the boot CPU in all four; CPU
// hotplug moves the others in and out of them.
#include <tovix/cpumask.h>
#include <tovix/export.h>

extern "C" {
cpumask __cpu_possible_mask;
EXPORT_SYMBOL(__cpu_possible_mask);
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
EXPORT_SYMBOL(__cpu_online_mask);
cpumask __cpu_active_mask;
unsigned int nr_cpu_ids = NR_CPUS;
EXPORT_SYMBOL(nr_cpu_ids);
}

// ---- CPU hotplug: the notifier chain, the read side that keeps the set
// of online CPUs stable, and the up and down sequences.
//
// Lock order: cpu_add_remove_lock (one hotplug operation or notifier
// registration at a time), then the writer state of cpu_hotplug (which
// waits until no get_online_cpus reader is inside), then tasklist_lock for
// the leftover check.  The post-dead event goes out after the writer state
// is released, so its callbacks may take get_online_cpus themselves.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/kthread.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/mm_types.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/smpboot.h>
#include <tovix/stop_machine.h>
#include <tovix/suspend.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

namespace {

DEFINE_MUTEX(cpu_add_remove_lock);
RAW_NOTIFIER_HEAD(cpu_chain);

// Hotplug refused with -EBUSY (suspend and hibernation preparation).
int cpu_hotplug_disabled;
// CPUs that disable_nonboot_cpus took down, to bring back afterwards.
struct cpumask frozen_cpus;

struct {
    task_struct *active_writer; // the task bringing a CPU up or down
    struct mutex lock;          // guards refcount
    int refcount;               // readers inside get_online_cpus
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

void *hcpu_of(unsigned int cpu) { return (void *)(unsigned long)cpu; }

// The chain's answer as 0 or an error; *nr_calls counts the callbacks
// that were called.
int __cpu_notify(unsigned long val, void *v, int nr_to_call, int *nr_calls)
{
    int ret = __raw_notifier_call_chain(&cpu_chain, val, v, nr_to_call, nr_calls);
    return notifier_to_errno(ret);
}

void cpu_notify_nofail(unsigned long val, void *v)
{
    if (__cpu_notify(val, v, -1, nullptr))
        panic("CPU notifier failed on an event that may not fail (%#lx)", val);
}

} // namespace

extern "C" {

void cpu_maps_update_begin(void) { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) { mutex_unlock(&cpu_add_remove_lock); }

int register_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    int ret = raw_notifier_chain_register(&cpu_chain, nb);
    cpu_maps_update_done();
    return ret;
}

int __register_cpu_notifier(struct notifier_block *nb) { return raw_notifier_chain_register(&cpu_chain, nb); }

void unregister_cpu_notifier(struct notifier_block *nb)
{
    cpu_maps_update_begin();
    raw_notifier_chain_unregister(&cpu_chain, nb);
    cpu_maps_update_done();
}

void __unregister_cpu_notifier(struct notifier_block *nb) { raw_notifier_chain_unregister(&cpu_chain, nb); }

// The writer itself may read: its own callbacks take the read side.
void get_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    cpu_hotplug.refcount++;
    mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL(get_online_cpus);

void put_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    if (WARN_ON(!cpu_hotplug.refcount))
        cpu_hotplug.refcount++; // a put without a get: stay at 0
    if (!--cpu_hotplug.refcount && cpu_hotplug.active_writer)
        wake_up_process(cpu_hotplug.active_writer);
    mutex_unlock(&cpu_hotplug.lock);
}
EXPORT_SYMBOL(put_online_cpus);

// Returns holding cpu_hotplug.lock with no reader inside.  The state is
// set before the mutex is dropped, so the last reader's wake-up is never
// lost between the check and the sleep.
void cpu_hotplug_begin(void)
{
    cpu_hotplug.active_writer = current;
    for (;;) {
        mutex_lock(&cpu_hotplug.lock);
        if (!cpu_hotplug.refcount)
            break;
        __set_current_state(TASK_UNINTERRUPTIBLE);
        mutex_unlock(&cpu_hotplug.lock);
        schedule();
    }
}

void cpu_hotplug_done(void)
{
    cpu_hotplug.active_writer = nullptr;
    mutex_unlock(&cpu_hotplug.lock);
}

void cpu_hotplug_disable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 1;
    cpu_maps_update_done();
}

void cpu_hotplug_enable(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    cpu_maps_update_done();
}

// The chain, for the CPU bring-up paths (and their tests): 0 or an error.
int cpu_notify(unsigned long val, void *v) { return __cpu_notify(val, v, -1, nullptr); }

// On the new CPU, before it reports in.
void notify_cpu_starting(unsigned int cpu)
{
    unsigned long val = CPU_STARTING;
    if (cpumask_test_cpu(cpu, &frozen_cpus))
        val = CPU_STARTING_FROZEN;
    cpu_notify(val, hcpu_of(cpu));
}

} // extern "C"

// ---- Up

namespace {

int _cpu_up(unsigned int cpu, int tasks_frozen)
{
    const unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    void *hcpu = hcpu_of(cpu);
    int nr_calls = 0;
    int ret;

    cpu_hotplug_begin();
    if (cpu_online(cpu) || !cpu_present(cpu)) {
        ret = -EINVAL;
        goto out;
    }
    {
        struct task_struct *idle = idle_thread_get(cpu);
        if (IS_ERR(idle)) {
            ret = (int)PTR_ERR(idle);
            goto out;
        }
        ret = smpboot_create_threads(cpu);
        if (ret)
            goto out;

        ret = __cpu_notify(CPU_UP_PREPARE | mod, hcpu, -1, &nr_calls);
        if (ret) {
            // The refusing callback saw up-prepare but gets no cancel.
            nr_calls--;
            pr_warn("%s: attempt to bring up CPU %u failed\n", "_cpu_up", cpu);
            goto out_notify;
        }
        nr_calls = -1;

        ret = __cpu_up(cpu, idle);
        if (ret)
            goto out_notify;
        BUG_ON(!cpu_online(cpu));

        smpboot_unpark_threads(cpu);
        cpu_notify(CPU_ONLINE | mod, hcpu);
    }
out_notify:
    if (ret && nr_calls)
        __cpu_notify(CPU_UP_CANCELED | mod, hcpu, nr_calls, nullptr);
out:
    cpu_hotplug_done();
    return ret;
}

} // namespace

extern "C" int cpu_up(unsigned int cpu)
{
    if (!cpu_possible(cpu)) {
        pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", (int)cpu);
        return -EINVAL;
    }
    int err;
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_up(cpu, 0);
    cpu_maps_update_done();
    return err;
}

// ---- Down

namespace {

struct take_cpu_down_param {
    unsigned long mod;
    void *hcpu;
};

// On the dying CPU, every other CPU held in stop_machine.
int take_cpu_down(void *data)
{
    auto *param = static_cast<struct take_cpu_down_param *>(data);
    int err = __cpu_disable();
    if (err < 0)
        return err;
    cpu_notify(CPU_DYING | param->mod, param->hcpu);
    // The stopper thread itself parks on its way out of this CPU.
    kthread_park(current);
    return 0;
}

void check_for_tasks(unsigned int dead_cpu)
{
    read_lock(&tasklist_lock);
    struct task_struct *p;
    for_each_process(p) {
        if (task_cpu(p) == dead_cpu && p->state == TASK_RUNNING && (p->utime || p->stime))
            pr_warn("Task %s (pid = %d) is on cpu %d (state = %ld, flags = %x)\n", p->comm, p->pid,
                    (int)dead_cpu, (long)p->state, (unsigned int)p->flags);
    }
    read_unlock(&tasklist_lock);
}

int _cpu_down(unsigned int cpu, int tasks_frozen)
{
    const unsigned long mod = tasks_frozen ? CPU_TASKS_FROZEN : 0;
    void *hcpu = hcpu_of(cpu);
    struct take_cpu_down_param tcd_param = {mod, hcpu};
    int nr_calls = 0;

    if (num_online_cpus() == 1)
        return -EBUSY;
    if (!cpu_online(cpu))
        return -EINVAL;

    cpu_hotplug_begin();
    int err = __cpu_notify(CPU_DOWN_PREPARE | mod, hcpu, -1, &nr_calls);
    if (err) {
        nr_calls--;
        __cpu_notify(CPU_DOWN_FAILED | mod, hcpu, nr_calls, nullptr);
        pr_warn("%s: attempt to take down CPU %u failed\n", "_cpu_down", cpu);
        goto out_release;
    }

    // Everyone sees the CPU inactive before it stops.
    synchronize_sched();
    synchronize_rcu();

    smpboot_park_threads(cpu);

    {
        struct cpumask only = {};
        cpumask_set_cpu(cpu, &only);
        err = __stop_machine(take_cpu_down, &tcd_param, &only);
    }
    if (err) {
        smpboot_unpark_threads(cpu);
        cpu_notify_nofail(CPU_DOWN_FAILED | mod, hcpu);
        goto out_release;
    }
    BUG_ON(cpu_online(cpu));

    // The CPU leaves through its idle task's dead loop.
    while (!idle_cpu((int)cpu))
        cpu_relax();

    __cpu_die(cpu);
    cpu_notify_nofail(CPU_DEAD | mod, hcpu);
    check_for_tasks(cpu);

out_release:
    cpu_hotplug_done();
    if (!err)
        cpu_notify_nofail(CPU_POST_DEAD | mod, hcpu);
    return err;
}

} // namespace

extern "C" int cpu_down(unsigned int cpu)
{
    int err;
    cpu_maps_update_begin();
    if (cpu_hotplug_disabled)
        err = -EBUSY;
    else
        err = _cpu_down(cpu, 0);
    cpu_maps_update_done();
    return err;
}

// For a CPU that is already offline: no address space lists it any more.
// One thread with memory per process is enough, since its threads share
// the address space.
extern "C" void clear_tasks_mm_cpumask(int cpu)
{
    WARN_ON(cpu_online((unsigned int)cpu));
    rcu_read_lock();
    struct task_struct *p;
    for_each_process(p) {
        struct task_struct *t = p;
        do {
            if (t->mm)
                break;
            t = next_thread(t);
        } while (t != p);
        if (!t->mm)
            continue;
        task_lock(t);
        if (t->mm)
            cpumask_clear_cpu((unsigned int)cpu, mm_cpumask(t->mm));
        task_unlock(t);
    }
    rcu_read_unlock();
}

// ---- Suspend and hibernation: every CPU but the first online one.

extern "C" {

int disable_nonboot_cpus(void)
{
    int error = 0;
    cpu_maps_update_begin();
    unsigned int first_cpu = cpumask_first(cpu_online_mask);
    cpumask_clear(&frozen_cpus);

    pr_info("Disabling non-boot CPUs ...\n");
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpu == first_cpu)
            continue;
        error = _cpu_down(cpu, 1);
        if (!error) {
            cpumask_set_cpu(cpu, &frozen_cpus);
        } else {
            pr_err("Error taking CPU%d down: %d\n", (int)cpu, error);
            break;
        }
    }

    if (!error) {
        BUG_ON(num_online_cpus() > 1);
        cpu_hotplug_disabled = 1;
    } else {
        pr_err("Non-boot CPUs are not disabled\n");
    }
    cpu_maps_update_done();
    return error;
}

void enable_nonboot_cpus(void)
{
    cpu_maps_update_begin();
    cpu_hotplug_disabled = 0;
    if (cpumask_empty(&frozen_cpus))
        goto out;

    pr_info("Enabling non-boot CPUs ...\n");
    arch_enable_nonboot_cpus_begin();
    unsigned int cpu;
    for_each_cpu(cpu, &frozen_cpus) {
        int error = _cpu_up(cpu, 1);
        if (!error)
            pr_info("CPU%d is up\n", (int)cpu);
        else
            pr_warn("Error taking CPU%d up: %d\n", (int)cpu, error);
    }
    arch_enable_nonboot_cpus_end();
    cpumask_clear(&frozen_cpus);
out:
    cpu_maps_update_done();
}

} // extern "C"

namespace {

// Hotplug stays off while suspend or hibernation prepares.
int cpu_hotplug_pm_callback(struct notifier_block *, unsigned long action, void *)
{
    switch (action) {
    case PM_SUSPEND_PREPARE:
    case PM_HIBERNATION_PREPARE:
        cpu_hotplug_disable();
        break;
    case PM_POST_SUSPEND:
    case PM_POST_HIBERNATION:
        cpu_hotplug_enable();
        break;
    default:
        return NOTIFY_DONE;
    }
    return NOTIFY_OK;
}

int __init cpu_hotplug_pm_sync_init(void)
{
    static struct notifier_block nb = {cpu_hotplug_pm_callback, nullptr, 0};
    return register_pm_notifier(&nb);
}

} // namespace
core_initcall(cpu_hotplug_pm_sync_init);
