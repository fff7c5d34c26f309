// CPU hotplug: the notifier chain that tells subsystems about CPUs coming
// and going, and the read side that keeps the set of online CPUs stable.
//
// A callback gets the event and the CPU number (as the pointer argument);
// events sent for suspend and resume carry CPU_TASKS_FROZEN as well.
// Results follow notifier.h: NOTIFY_OK, or notifier_from_errno(err) to
// refuse an up-prepare or down-prepare.
#pragma once

#include <tovix/device.h>
#include <tovix/notifier.h>

// A processor as the device model shows it: /sys/devices/system/cpu/cpuN.
// The architecture sets `hotpluggable` before registering; a processor
// that is not may never be taken offline (and has no "online" file).
struct cpu {
    int node_id; // always 0: one memory node
    int hotpluggable;
    struct device dev;
};

#define CPU_ONLINE 0x0002
#define CPU_UP_PREPARE 0x0003
#define CPU_UP_CANCELED 0x0004
#define CPU_DOWN_PREPARE 0x0005
#define CPU_DOWN_FAILED 0x0006
#define CPU_DEAD 0x0007
#define CPU_DYING 0x0008
#define CPU_POST_DEAD 0x0009
#define CPU_STARTING 0x000A
#define CPU_TASKS_FROZEN 0x0010

#define CPU_ONLINE_FROZEN (CPU_ONLINE | CPU_TASKS_FROZEN)
#define CPU_UP_PREPARE_FROZEN (CPU_UP_PREPARE | CPU_TASKS_FROZEN)
#define CPU_UP_CANCELED_FROZEN (CPU_UP_CANCELED | CPU_TASKS_FROZEN)
#define CPU_DOWN_PREPARE_FROZEN (CPU_DOWN_PREPARE | CPU_TASKS_FROZEN)
#define CPU_DOWN_FAILED_FROZEN (CPU_DOWN_FAILED | CPU_TASKS_FROZEN)
#define CPU_DEAD_FROZEN (CPU_DEAD | CPU_TASKS_FROZEN)
#define CPU_DYING_FROZEN (CPU_DYING | CPU_TASKS_FROZEN)
#define CPU_STARTING_FROZEN (CPU_STARTING | CPU_TASKS_FROZEN)

extern "C" {
// Under cpu_add_remove_lock; the __ forms for callers that hold it.
int register_cpu_notifier(struct notifier_block *nb);
void unregister_cpu_notifier(struct notifier_block *nb);
int __register_cpu_notifier(struct notifier_block *nb);
void __unregister_cpu_notifier(struct notifier_block *nb);
void cpu_maps_update_begin(void);
void cpu_maps_update_done(void);

// While held, no CPU comes or goes; may sleep.
void get_online_cpus(void);
void put_online_cpus(void);

// Sends an event to the chain; the CPU bring-up paths use it.
int cpu_notify(unsigned long val, void *v);
// The starting event, on the new CPU before it reports in.
void notify_cpu_starting(unsigned int cpu);
// Refuse / allow hotplug (-EBUSY meanwhile).
void cpu_hotplug_disable(void);
void cpu_hotplug_enable(void);
// Around suspend and hibernation: every CPU but the first online one.
int disable_nonboot_cpus(void);
void enable_nonboot_cpus(void);
// For an offline CPU: out of every address space's CPU mask.
void clear_tasks_mm_cpumask(int cpu);

// Bring a processor up or take it down; 0 or a negative error.
int cpu_up(unsigned int cpu);
int cpu_down(unsigned int cpu);

// ---- drivers/base/cpu.cpp: the cpu subsystem
extern struct bus_type cpu_subsys;
int register_cpu(struct cpu *cpu, int num);
void unregister_cpu(struct cpu *cpu);
// The device of a possible processor, or NULL.
struct device *get_cpu_device(unsigned int cpu);
bool cpu_is_hotpluggable(unsigned int cpu);
// The processors' crash-note buffers (one per possible processor).
extern void *crash_notes;
#define CRASH_NOTE_BYTES 176

// ---- the architecture: registers each present processor at start-up
int arch_register_cpu(int num);
void arch_unregister_cpu(int num);
}
