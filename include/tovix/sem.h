// The task's side of System V semaphores: the undo list a process's
// threads share (CLONE_SYSVSEM) and the hooks fork, unshare, setns and
// exit call.
#pragma once

struct sem_undo_list;
struct task_struct;

struct sysv_sem {
    struct sem_undo_list *undo_list;
};

extern "C" {
// Fork: with CLONE_SYSVSEM the child shares the parent's undo list
// (made first if the parent has none), else it starts with none; 0 or
// -ENOMEM.
int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
// Applies and drops the task's undo adjustments (at exit, setns into
// another IPC namespace, unshare of CLONE_SYSVSEM).
void exit_sem(struct task_struct *tsk);
}
