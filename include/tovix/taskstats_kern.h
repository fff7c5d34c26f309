// Task statistics over the generic netlink family "TASKSTATS": replies
// for a thread or a process on request, and for every exiting task a
// message to the listeners registered on the CPU it exits on.
//
// Contract:
// - taskstats_exit runs in the exiting task after its exit code is
//   stored and before its address space goes; it may sleep.
// - A thread group's accumulated record (`signal->stats`) is installed
//   and updated under the group's siglock and freed with the group's
//   signal record.
#pragma once

struct signal_struct;
struct task_struct;

extern "C" {

void taskstats_init_early(void);
void taskstats_exit(struct task_struct *tsk, int group_dead);
void taskstats_tgid_free(struct signal_struct *sig);

} // extern "C"
