// Process events over the connector.  Process management calls one hook
// per event with the task concerned; while nobody subscribes a hook does
// nothing (no allocation, no send).  Hooks run in process context and may
// sleep: each is called with no spinlock held.
#pragma once

struct task_struct;

extern "C" {

void proc_fork_connector(struct task_struct *task);
void proc_exec_connector(struct task_struct *task);
// which_id is PROC_EVENT_UID or PROC_EVENT_GID; anything else sends nothing.
void proc_id_connector(struct task_struct *task, int which_id);
void proc_sid_connector(struct task_struct *task);
// ptrace_id is the request: PTRACE_ATTACH or PTRACE_DETACH; others send nothing.
void proc_ptrace_connector(struct task_struct *task, int ptrace_id);
void proc_comm_connector(struct task_struct *task);
void proc_coredump_connector(struct task_struct *task);
void proc_exit_connector(struct task_struct *task);

// Level 6 start-up.
int cn_proc_init(void);

} // extern "C"
