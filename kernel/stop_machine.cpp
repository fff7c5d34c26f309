// stop_machine: one function runs while every online CPU sits with its
// root stage stalled.  The per-CPU stopper threads need kernel threads;
// until they exist only the boot CPU runs, and the function is simply
// called here with the root stage stalled, which is the same guarantee.
#include <tovix/bug.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/errno.h>
#include <tovix/stop_machine.h>

namespace {
// Set by the stopper threads' start-up once they exist.
bool stop_machine_initialized = false;
} // namespace

extern "C" {

int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    (void)cpus;
    if (!stop_machine_initialized) {
        // Nothing else can run: the other CPUs are not started yet.
        WARN_ON_ONCE(cpumask_weight(cpu_online_mask) > 1);
        unsigned long flags = oflux_test_and_stall_root();
        int ret = fn(data);
        oflux_restore_root(flags);
        return ret;
    }
    NOT_BUILT("stop_machine across CPUs (stopper threads)");
    return -ENOSYS;
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
    // CPU hotplug cannot happen yet: no CPU comes or goes after boot.
    return __stop_machine(fn, data, cpus);
}

} // extern "C"
