// What the system-call context code, the record writer and the rule
// matcher share beyond the audit core's internal header: result validity,
// the record writer of a call, and the list walks of the matcher.
#pragma once

#include "audit.h"
#include "audit_path.h"

#include <tovix/sched.h>

// A name entry without an inode.
constexpr unsigned long AUDIT_INO_UNSET = ~0ul;

// `return_valid` of a context.
constexpr int AUDITSC_SUCCESS = 1;
constexpr int AUDITSC_FAILURE = 2;

extern "C" {

// ---- records of a call (audit_syscall_log.cpp)
// Writes the event of a call whose state is "record".
void audit_log_exit(struct audit_context *context, struct task_struct *tsk);
void audit_proctitle_free(struct audit_context *context);

// ---- matching (audit_match.cpp)
// 1 when every field of `rule` holds (and, with a context, the rule's
// priority beats the context's); `state` then says what the rule asks.
int audit_filter_rules(struct task_struct *tsk, struct audit_krule *rule, struct audit_context *ctx,
                       struct audit_names *name, enum audit_state *state);
// The state of the first matching rule of `list` for the call (also the
// context's current state), else AUDIT_BUILD_CONTEXT; the daemon's calls
// are never recorded.
enum audit_state audit_filter_syscall(struct task_struct *tsk, struct audit_context *ctx, struct list_head *list);
// The task list at fork: the state, and the key of an "always" rule.
enum audit_state audit_filter_task(struct task_struct *tsk, char **key);

// The calls some rule of the entry and of the exit list covers (the union
// of their sets), rewritten word by word under audit_filter_mutex by
// audit_filter_summary_update and read without a lock: a reader that sees
// a word before or after a change decides as a walk a moment earlier or
// later would.
extern u32 audit_list_calls[AUDIT_NR_LISTS][AUDIT_BITMASK_SIZE];

} // extern "C"

// Whether walking list `l` (entry or exit) can decide the call: always for
// the daemon (its calls are never recorded), else when a rule covers it.
static inline bool audit_list_may_decide(const struct task_struct *tsk, int l, int major)
{
    if (unlikely(audit_pid && tsk->tgid == audit_pid))
        return true;
    unsigned int n = static_cast<unsigned int>(major);
    if (n >= AUDIT_BITMASK_SIZE * 32)
        return false;
    return (__atomic_load_n(&audit_list_calls[l][n / 32], __ATOMIC_RELAXED) >> (n % 32)) & 1;
}
