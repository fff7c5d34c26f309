// Audit records: only the declarations the securityfs side uses until the
// owner's header lands (the owner's copy replaces this one).
#pragma once

#include "ostrand.h"

enum ozr_ops {
    OP_PROF_REPL = 40,
    OP_PROF_LOAD = 41,
    OP_PROF_RM = 42,
};

extern "C" {
// A "STATUS" record with `text` as its info (when auditing is on), and
// "Ostrand: TEXT" in the kernel log.
void ozr_info_message(const char *text);
}
