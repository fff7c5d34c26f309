// The die chain: traps, oopses and the like are announced on it before the
// kernel handles them, so a debugger or a probe can claim the event first
// (a callback answering NOTIFY_STOP ends the handling of the trap).
#pragma once

#include <tovix/notifier.h>

struct pt_regs;

// Die events (the `action` of a die-chain callback).
enum die_val {
    DIE_OOPS = 1,
    DIE_INT3 = 2,
    DIE_DEBUG = 3,
    DIE_PANIC = 4,
    DIE_NMI = 5,
    DIE_DIE = 6,
    DIE_KERNELDEBUG = 7,
    DIE_TRAP = 8,
    DIE_GPF = 9,
    DIE_CALL = 10,
    DIE_PAGE_FAULT = 11,
    DIE_NMIUNKNOWN = 12,
};

extern "C" {

// The `data` of a die-chain callback.
struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};

// Calls the die chain with the event's record; answers the chain's result.
// Safe in any context, trap and NMI paths included.
int notify_die(enum die_val val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);

} // extern "C"
