// Running one function while every other CPU spins with the root stage
// stalled.  Before the stopper threads exist only the boot CPU runs, and
// the function is called directly with the root stage stalled.
#pragma once

#include <tovix/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);

extern "C" {
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
}
