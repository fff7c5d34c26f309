// A smashed stack canary: the frame can no longer be trusted, so stop.
#include <tovix/export.h>
#include <tovix/panic.h>

extern "C" __noreturn __no_stack_protector void __stack_chk_fail(void)
{
    panic("stack-protector: Kernel stack is corrupted in: %p\n", __builtin_return_address(0));
}
// Every function with an array on its stack calls it, in modules too.
EXPORT_SYMBOL(__stack_chk_fail);
