// Reports of services that are not built yet (see tovix/not_built.h).
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/x86/processor.h>

extern "C" void not_built_report(const char *what)
{
    printk(KERN_WARNING "not built: %s\n", what);
}

extern "C" void not_built_halt(const char *what)
{
    printk(KERN_EMERG "not built: %s: halting\n", what);
    halt_forever();
}

// The same last line as a halt, which is what the test runner waits for;
// then the root domain's idle halt, which serves interrupts as they come.
extern "C" void not_built_idle(const char *what)
{
    printk(KERN_EMERG "not built: %s: halting\n", what);
    for (;;)
        __oflux_halt_root();
}
