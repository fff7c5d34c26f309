// The architecture's SMP operations, and the start-up steps that fix the
// possible CPUs and move the boot CPU onto its own per-CPU area.
#pragma once

#include <tovix/percpu.h>
#include <tovix/types.h>

struct cpumask;
struct task_struct;

extern "C" {

struct smp_ops {
    void (*smp_prepare_boot_cpu)(void);
    void (*smp_prepare_cpus)(unsigned max_cpus);
    void (*smp_cpus_done)(unsigned max_cpus);
    void (*stop_other_cpus)(int wait);
    void (*smp_send_reschedule)(int cpu);
    int (*cpu_up)(unsigned cpu, struct task_struct *tidle);
    int (*cpu_disable)(void);
    void (*cpu_die)(unsigned int cpu);
    void (*play_dead)(void);
    void (*send_call_func_ipi)(const struct cpumask *mask);
    void (*send_call_func_single_ipi)(int cpu);
};

extern struct smp_ops smp_ops;

// "possible_cpus=": -1 when not given.
extern int setup_possible_cpus;
// "maxcpus=" (8 unless given; 0: no SMP), and the CPUs counted possible
// or registered, whichever is more.
extern unsigned int setup_max_cpus;
extern int total_cpus;
// CPUs the boot CPU has released, and CPUs that have reported in.
extern struct cpumask cpu_callout_mask, cpu_callin_mask;
// Marks CPUs 0 .. possible - 1 possible and sets nr_cpu_ids.
void prefill_possible_map(void);
// CPU 0 onto its copied GDT and per-CPU base; called out and online.
void native_smp_prepare_boot_cpu(void);
// The boot CPU's APIC set-up: checks, routing, its local APIC, the I/O
// APICs and its APIC timer.
void native_smp_prepare_cpus(unsigned max_cpus);

// Bringing CPUs up: the per-CPU records, the wake-up and the handshake.
void smp_store_boot_cpu_info(void);
void smp_store_cpu_info(int id);
int native_cpu_up(unsigned int cpu, struct task_struct *tidle);
void native_smp_cpus_done(unsigned max_cpus);
void smp_announce(void);
int wakeup_secondary_cpu_via_init(int phys_apicid, unsigned long start_eip);
int wakeup_secondary_cpu_via_nmi(int apicid, unsigned long start_eip);
extern int enable_start_cpu0;

// Taking them down: on the dying CPU, then on the one waiting for it.
int native_cpu_disable(void);
void cpu_disable_common(void);
void remove_cpu_from_maps(int cpu);
void remove_siblinginfo(int cpu);
void native_cpu_die(unsigned int cpu);
void play_dead_common(void);
void native_play_dead(void);

// Deferring, then running, the range-register set-up of the CPUs that
// enable_nonboot_cpus brings back.
void arch_enable_nonboot_cpus_begin(void);
void arch_enable_nonboot_cpus_end(void);

// The TSC warp test, run by the boot CPU and the new CPU together.
void check_tsc_sync_source(int cpu);
void check_tsc_sync_target(void);
// The measurement itself on both sides, without the checks of whether the
// TSC is worth measuring (for the tests).
void tsc_sync_measure_source(int cpu);
void tsc_sync_measure_target(void);

// "nosmp", "maxcpus=0": no SMP, so no I/O APIC either.
void arch_disable_smp_support(void);

} // extern "C"

// cpu_state: where a CPU stands in its life (the CPU notifier numbers).
DECLARE_PER_CPU(int, cpu_state);

static inline void smp_prepare_boot_cpu(void) { smp_ops.smp_prepare_boot_cpu(); }
static inline void smp_prepare_cpus(unsigned max_cpus) { smp_ops.smp_prepare_cpus(max_cpus); }
static inline void smp_cpus_done(unsigned max_cpus) { smp_ops.smp_cpus_done(max_cpus); }
static inline int __cpu_up(unsigned int cpu, struct task_struct *tidle) { return smp_ops.cpu_up(cpu, tidle); }
static inline int __cpu_disable(void) { return smp_ops.cpu_disable(); }
static inline void __cpu_die(unsigned int cpu) { smp_ops.cpu_die(cpu); }

// ---- The IPIs and stopping the other CPUs
extern "C" {
// "nonmi_ipi": a CPU that ignores the stop IPI is left running.
extern bool smp_no_nmi_ipi;
void native_send_call_func_single_ipi(int cpu);
void native_send_call_func_ipi(const struct cpumask *mask);
// An offline target is a fault: warned about, and sent nothing.
void native_smp_send_reschedule(int cpu);
// The stop IPI to every other CPU, then, for those still running after a
// second, the NMI; wait: wait for the NMI's effect without a limit.
void native_stop_other_cpus(int wait);
// This CPU offline, its local APIC off, halted with interrupts off.
[[noreturn]] void stop_this_cpu(void *unused);
}

static inline void smp_send_stop(void) { smp_ops.stop_other_cpus(0); }
static inline void stop_other_cpus(void) { smp_ops.stop_other_cpus(1); }
