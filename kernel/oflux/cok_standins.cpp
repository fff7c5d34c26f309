// Stand-ins for what the co-kernel interface calls in the x86 pipeline
// layer, which is built beside it, and for the scheduler's side of domain
// migration, which comes with the scheduler.  Each is weak, so the real one
// replaces it by being linked in, and reports itself the first time it
// runs.
#include <tovix/oflux.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>

extern "C" {

void oflux_send_ipi(unsigned int ipi, const struct cpumask *cpumask);

// No IPI can be sent yet; only one CPU runs, so nobody waits for one.
__weak void oflux_send_ipi(unsigned int, const struct cpumask *) { NOT_BUILT("oflux_send_ipi"); }

__weak void __oflux_arch_share_current(int) { NOT_BUILT("__oflux_arch_share_current"); }

// Without a scheduler no task can leave for the head domain, nor come back.
int __oflux_migrate_head(void);
void __oflux_reenter_root(void);

__weak int __oflux_migrate_head(void)
{
    NOT_BUILT("__oflux_migrate_head (moving a task to the head domain needs the scheduler)");
    return -ENOSYS;
}

__weak void __oflux_reenter_root(void)
{
    NOT_BUILT("__oflux_reenter_root (returning a task from the head domain needs the scheduler)");
}

} // extern "C"
