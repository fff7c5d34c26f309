// The argument rules of fork and the wait calls, apart from the tasks they
// act on, so that they can be checked one by one.
#pragma once

// Which children a wait looks at: every child (PIDTYPE_MAX), one PID, one
// process group, or (own_pgrp) the caller's own process group.
struct wait_select {
    int type; // enum pid_type
    int nr;
    bool own_pgrp;
};

// What the clone-flag checks need to know about the caller.
struct clone_caller {
    bool unkillable_init;   // its signal state carries the unkillable bit
    bool may_new_userns;    // the policy or sys_admin allows a new user namespace
    bool pid_ns_for_children_differs; // it has called setns on a PID namespace
};

extern "C" {
// 0 or the error of the first failing check, in the order fork makes them.
int clone_flags_check(unsigned long clone_flags, const struct clone_caller *caller);

// 0 or -EINVAL for the options; -ECHILD for a selector that names no
// possible group.  The options go back with WEXITED added.
int wait4_select(int upid, int *options, struct wait_select *sel);
int waitid_select(int which, int upid, int options, struct wait_select *sel);

// The status word of a zombie's exit code, split into si_code and si_status.
void wait_exit_reason(int exit_code, int *why, int *status);
// The status words of a stop and a continue.
static inline int wait_stop_word(int signr) { return (signr << 8) | 0x7f; }
constexpr int WAIT_CONTINUED_WORD = 0xffff;

// The exit code of exit(2) and exit_group(2).
static inline int exit_status_code(int error_code) { return (error_code & 0xff) << 8; }
}
