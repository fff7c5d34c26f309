// What the pipeline calls in parts of the kernel that are not built yet:
// the scheduler's side of domain migration.  Each stand-in is weak, so the
// real service replaces it by being linked in, and reports itself the first
// time it runs.
#include <tovix/oflux.h>
#include <tovix/errno.h>
#include <tovix/not_built.h>

extern "C" {

int __oflux_migrate_head(void);
void __oflux_reenter_root(void);

// Without a scheduler no task can leave for the head domain, nor come back.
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
