// Task accounting for the statistics record: the basic and extended
// fields of a `taskstats`, and the memory integrals (resident and virtual
// pages times CPU microseconds) that grow as CPU time is charged.
//
// Contract:
// - The integrals are the task's own fields, changed with interrupts off
//   by the task's CPU-time charge, its exit and its exec; a task without
//   an address space never changes them.
// - bacct_add_tsk and xacct_add_tsk may be called for any task the caller
//   holds a reference to; they may sleep (the address space is taken with
//   a reference).
#pragma once

#include <tovix/types.h>

struct pid_namespace;
struct task_struct;
struct taskstats;
struct user_namespace;

extern "C" {

// Identity, times, flags and faults, with ids as user_ns and pid_ns see them.
void bacct_add_tsk(struct user_namespace *user_ns, struct pid_namespace *pid_ns, struct taskstats *stats,
                   struct task_struct *tsk);
// Memory integrals, peak sizes and the I/O counters.
void xacct_add_tsk(struct taskstats *stats, struct task_struct *tsk);

void acct_update_integrals(struct task_struct *tsk); // exit and exec
void acct_account_cputime(struct task_struct *tsk);  // each CPU-time charge
void acct_clear_integrals(struct task_struct *tsk);  // fork

} // extern "C"
