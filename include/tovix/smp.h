// Running a function on other CPUs.  Requests travel as call_single_data
// records on each target's lock-free queue; the target drains its queue in
// the call-function IPI handler and runs every function with its root
// stage stalled.  The caller's own CPU, when it is a target, runs the
// function in place, also with the root stalled.
//
// A record belongs to whoever queued it until the target drops its lock
// bit: that is also the moment the function has finished, so a waiting
// caller spins on the bit (no sleep, no completion).  Callers keep
// preemption disabled from choosing the targets to the end of the wait;
// nothing on these paths allocates.
#pragma once

#include <tovix/llist.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

struct cpumask;

typedef void (*smp_call_func_t)(void *info);
typedef bool (*smp_cond_func_t)(int cpu, void *info);

enum : u16 {
    CSD_FLAG_LOCK = 0x01, // in use: the owner waits before reusing it
    CSD_FLAG_WAIT = 0x02, // a caller spins on it until it is unlocked
};

struct call_single_data {
    struct llist_node llist;
    smp_call_func_t func;
    void *info;
    u16 flags;
};

// Each CPU's requests, newest first; only the owner takes them.
DECLARE_PER_CPU(struct llist_head, call_single_queue);

extern "C" {
// func(info) on cpu; 0, or -ENXIO when cpu is out of range or offline.
int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);
// Queues the caller's record (func and info preset) without waiting; the
// record may be reused once its lock bit drops.
int smp_call_function_single_async(int cpu, struct call_single_data *csd);
// The caller's CPU if in mask, else an online CPU of mask.
int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait);
// Every online CPU of mask but the caller's.  Preemption must be disabled.
void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// Every other online CPU; returns 0.
int smp_call_function(smp_call_func_t func, void *info, int wait);
// Every online CPU, the caller's last; returns 0.
int on_each_cpu(smp_call_func_t func, void *info, int wait);
// The CPUs of mask, the caller's included (last) when it is in mask.
void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait);
// The online CPUs for which cond_func(cpu, info) holds.
void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp);
// A full barrier, then an empty call waited for on every other CPU.
void kick_all_cpus_sync(void);
// Drains this CPU's queue; the call-function IPIs' work.
void generic_smp_call_function_single_interrupt(void);
// Runs and unlocks everything queued for this CPU, in queue order, with
// the root stalled; an offline CPU that finds requests says so when
// warn_cpu_offline is set (a dying CPU's own drain does not).
void flush_smp_call_function_queue(bool warn_cpu_offline);
// Empties the queues and prepares the boot CPU's many-target records.
void call_function_init(void);
// nr_cpu_ids := one past the last possible CPU.
void setup_nr_cpu_ids(void);
// Brings up the CPUs at boot (the init thread, before the initcalls).
void smp_init(void);
}
