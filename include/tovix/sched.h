// The task record.  Only the fields that the boot path needs exist so far;
// the process and scheduler work adds the rest.
#pragma once

#include <tovix/types.h>
#include <tovix/percpu.h>
#include <tovix/x86/thread_struct.h>

#define TASK_COMM_LEN 16

// Task states (the `state` word).  A wake-up names the states it ends as a
// mask: TASK_NORMAL ends either kind of sleep.
constexpr long TASK_RUNNING = 0;
constexpr long TASK_INTERRUPTIBLE = 1;
constexpr long TASK_UNINTERRUPTIBLE = 2;
constexpr long TASK_WAKEKILL = 128;
constexpr long TASK_KILLABLE = TASK_WAKEKILL | TASK_UNINTERRUPTIBLE;
constexpr unsigned TASK_NORMAL = TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE;

struct task_struct {
    volatile long state;
    void *stack;
    unsigned int flags;
    unsigned long stack_canary;
    int pid;
    char comm[TASK_COMM_LEN];
    struct thread_struct thread;
    int on_cpu; // nonzero while the task runs on a CPU (optimistic spinning reads it)
    int prio;   // below 100: a real-time task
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
