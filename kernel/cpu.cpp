// The global CPU masks.  Start-up marks the boot CPU in all four; CPU
// hotplug moves the others in and out of them.
#include <tovix/cpumask.h>

extern "C" {
cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;
unsigned int nr_cpu_ids = NR_CPUS;
}

// ---- CPU notifiers and the read side of CPU hotplug.  Bringing CPUs up
// and down comes with the SMP work; nothing comes or goes before it, so no
// writer ever waits for the readers here.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/notifier.h>
#include <tovix/sched.h>

namespace {

DEFINE_MUTEX(cpu_add_remove_lock);
RAW_NOTIFIER_HEAD(cpu_chain);

struct {
    task_struct *active_writer; // the task bringing a CPU up or down
    struct mutex lock;          // guards refcount
    int refcount;               // readers inside get_online_cpus
} cpu_hotplug = {nullptr, __MUTEX_INITIALIZER(cpu_hotplug.lock), 0};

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

void put_online_cpus(void)
{
    if (cpu_hotplug.active_writer == current)
        return;
    mutex_lock(&cpu_hotplug.lock);
    if (WARN_ON(!cpu_hotplug.refcount))
        cpu_hotplug.refcount++; // a put without a get: stay at 0
    if (!--cpu_hotplug.refcount && cpu_hotplug.active_writer)
        NOT_BUILT("wake_up_process (the CPU hotplug writer)");
    mutex_unlock(&cpu_hotplug.lock);
}

// The checks that need no other CPU answer here; the bring-up and
// take-down sequences themselves come with SMP.
int cpu_up(unsigned int cpu)
{
    if (!cpu_possible(cpu)) {
        pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", (int)cpu);
        return -EINVAL;
    }
    int err;
    cpu_maps_update_begin();
    if (cpu_online(cpu) || !cpu_present(cpu)) {
        err = -EINVAL;
    } else {
        NOT_BUILT("cpu_up (bringing a processor up)");
        err = -ENOSYS;
    }
    cpu_maps_update_done();
    return err;
}

int cpu_down(unsigned int cpu)
{
    int err;
    cpu_maps_update_begin();
    if (num_online_cpus() == 1) {
        err = -EBUSY;
    } else if (!cpu_online(cpu)) {
        err = -EINVAL;
    } else {
        NOT_BUILT("cpu_down (taking a processor down)");
        err = -ENOSYS;
    }
    cpu_maps_update_done();
    return err;
}

// The chain, for the CPU bring-up paths (and their tests).
int cpu_notify(unsigned long val, void *v) { return raw_notifier_call_chain(&cpu_chain, val, v); }

} // extern "C"
