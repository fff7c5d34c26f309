// The task's and the memory code's side of System V shared memory.
#pragma once

struct task_struct;
struct file;

extern "C" {
// At every task exit: the segments the task created and never attached
// lose their creator (and go, with kernel.shm_rmid_forced).
void exit_shm(struct task_struct *task);
// An attach file of a huge-page segment.
bool is_file_shm_hugepages(struct file *file);
}
