// The CPU stoppers: one thread per CPU, "migration/N", in the stop
// scheduling class, so that a function handed to it runs on that CPU with
// nothing else running there.  stop_machine runs one function while every
// online CPU sits in its stopper with the root stage stalled.  Before the
// stoppers exist only the boot CPU runs, and stop_machine calls the
// function directly with the root stage stalled.
#pragma once

#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/list.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

// Owned by the caller; for stop_one_cpu_nowait it must stay valid until
// the function has run.
struct cpu_stop_work {
    struct list_head list;
    cpu_stop_fn_t fn;
    void *arg;
    struct cpu_stop_done *done; // NULL: nobody waits
};

extern "C" {
// fn's result, or -ENOENT when it did not run (CPU offline, stopper parked).
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
void stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
// fn on cpu1 while cpu2 spins with its root stage stalled; fn's result,
// or -ENOENT when either CPU is not active.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
// fn on every CPU of the mask; the last nonzero result, 0, or -ENOENT.
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
// As stop_cpus, but -EAGAIN instead of waiting for another multi-CPU stop.
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);

// `cpus` are the CPUs that run fn (NULL: the first online one); the others
// only spin with the root stage stalled.  The caller of __stop_machine
// keeps CPU hotplug away itself.
int __stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
// From a CPU that is coming up and not active yet; it never sleeps.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);

// Set once the stoppers run; the test image clears it for a moment to
// reach the boot path.
extern bool stop_machine_initialized;
}
