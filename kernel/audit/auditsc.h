// What the system-call context code, the record writer and the rule
// matcher share beyond the audit core's internal header: result validity,
// the record writer of a call, and the list walks of the matcher.
#pragma once

#include "audit.h"
#include "audit_path.h"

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

} // extern "C"
