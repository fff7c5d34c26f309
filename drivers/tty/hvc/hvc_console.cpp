// The hypervisor console.  No hypervisor back-end exists on this machine:
// its console initcall registers nothing and answers 0.
#include <tovix/init.h>
#include <tovix/not_built.h>

namespace {

int hvc_console_init(void)
{
    NOT_BUILT("hypervisor console (no back-end)");
    return 0;
}

} // namespace

console_initcall(hvc_console_init);
