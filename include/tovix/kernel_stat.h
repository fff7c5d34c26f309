// Per-CPU interrupt statistics: the sum of all hardware interrupts counted
// on this CPU and one run count per soft interrupt.  Each CPU increments
// its own record without atomics; readers sum.
#pragma once

#include <tovix/percpu.h>
#include <tovix/types.h>

#define NR_SOFTIRQS 10

struct kernel_stat {
    unsigned long irqs_sum;
    unsigned int softirqs[NR_SOFTIRQS];
};

DECLARE_PER_CPU(struct kernel_stat, kstat);

extern "C" {
unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu);
}

// CPU time by category, in ticks: each CPU charges its own ticks.
enum cpu_usage_stat {
    CPUTIME_USER,
    CPUTIME_NICE,
    CPUTIME_SYSTEM,
    CPUTIME_SOFTIRQ,
    CPUTIME_IRQ,
    CPUTIME_IDLE,
    CPUTIME_IOWAIT,
    CPUTIME_STEAL,
    CPUTIME_GUEST,
    CPUTIME_GUEST_NICE,
    NR_STATS,
};

struct kernel_cpustat {
    u64 cpustat[NR_STATS];
};

DECLARE_PER_CPU(struct kernel_cpustat, kernel_cpustat);

struct task_struct;
struct task_cputime;

extern "C" {
// Charges one tick to p: user time, else system time, else (the idle task
// interrupted by the tick alone) idle time.
void account_process_tick(struct task_struct *p, int user_tick);
void account_user_time(struct task_struct *p, unsigned long cputime, unsigned long cputime_scaled);
void account_system_time(struct task_struct *p, int hardirq_offset, unsigned long cputime,
                         unsigned long cputime_scaled);
void account_steal_time(unsigned long cputime);
void account_idle_time(unsigned long cputime);
void account_steal_ticks(unsigned long ticks);
void account_idle_ticks(unsigned long ticks);
void thread_group_cputime(struct task_struct *tsk, struct task_cputime *times);
// Run time including the current slice of a running task; that slice alone.
u64 task_sched_runtime(struct task_struct *p);
u64 task_delta_exec(struct task_struct *p);
// The times shown to programs: the tick split scaled to the precise run
// time, never less than shown before.
void task_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
void thread_group_cputime_adjusted(struct task_struct *p, unsigned long *ut, unsigned long *st);
}
