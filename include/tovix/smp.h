// Running a function on other CPUs.  The calls wait (wait = 1) or not;
// the function runs on each target with its root stage stalled, on the
// caller's CPU too when the caller is a target.  Callers keep preemption
// disabled while they choose the targets.
#pragma once

#include <tovix/types.h>

struct cpumask;

typedef void (*smp_call_func_t)(void *info);

extern "C" {
// Every online CPU, the caller's last; returns 0.
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// The CPUs of mask, the caller's included when it is in mask.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// nr_cpu_ids := one past the last possible CPU.
void setup_nr_cpu_ids(void);
// Brings up the CPUs at boot (the init thread, before the initcalls).
void smp_init(void);
}
