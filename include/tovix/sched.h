// The task record.  Only the fields that the boot path needs exist so far;
// the process and scheduler work adds the rest.
#pragma once

#include <tovix/types.h>
#include <tovix/percpu.h>

#define TASK_COMM_LEN 16

struct task_struct {
    volatile long state;
    void *stack;
    unsigned int flags;
    unsigned long stack_canary;
    int pid;
    char comm[TASK_COMM_LEN];
};

extern "C" {
extern task_struct init_task;
}

DECLARE_PER_CPU(task_struct *, current_task);
DECLARE_PER_CPU(unsigned long, kernel_stack);
DECLARE_PER_CPU(int, __preempt_count);

#ifndef TOVIX_HOST
static __always_inline task_struct *get_current() { return this_cpu_read(current_task); }
#define current get_current()
#endif
