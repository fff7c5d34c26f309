#ifndef TOVIX_X86_STACKPROTECTOR_H
#define TOVIX_X86_STACKPROTECTOR_H
// A fresh stack-protector canary for the task that starts a CPU.  The
// caller must itself be built without the protector: its own frame would
// otherwise be checked against the value this replaces.
#include <tovix/compiler.h>
#include <tovix/percpu-alloc.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/types.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>

// Random bytes mixed with the time-stamp counter: early in boot the pools
// hold little but their static start, so the counter is what varies.
static __always_inline void boot_init_stack_canary(void)
{
    u64 canary;
    get_random_bytes(&canary, sizeof(canary));
    u64 tsc = rdtsc();
    canary += tsc + (tsc << 32);
    current->stack_canary = (unsigned long)canary;
    this_cpu_write(stack_canary.canary, (unsigned long)canary);
}

#endif
