// What the watch and tree code shares beyond the audit subsystem's own
// header: the unbound marks and the question whether the current call is
// being collected.
#pragma once

#include "audit.h"

#include <tovix/sched.h>

// A watch not bound to any inode.
constexpr unsigned long AUDIT_INO_UNSET = ~0UL;
// audit_compare_dname_path's "compute the parent part yourself".
constexpr int AUDIT_NAME_FULL = -1;

// True when the current task is inside no audited call worth filtering.
static inline bool audit_fs_dummy_context(void)
{
    struct audit_context *ctx = current->audit_context;
    return !ctx || ctx->dummy;
}
