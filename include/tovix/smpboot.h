// Per-CPU kernel threads that follow their CPU: a service describes its
// thread once, and every online CPU gets one, bound to it, created parked.
// A CPU going down has its threads parked rather than stopped, so the
// thread and whatever it keeps per CPU survive until the CPU returns.
#pragma once

#include <tovix/list.h>

struct task_struct;

struct smp_hotplug_thread {
    // The per-CPU variable holding each CPU's thread (&var of a DEFINE_PER_CPU).
    struct task_struct **store;
    struct list_head list;
    int (*thread_should_run)(unsigned int cpu);
    void (*thread_fn)(unsigned int cpu);
    // Called once from the creator, while the new thread sits parked off the CPU.
    void (*create)(unsigned int cpu);
    // First run on the CPU, in the thread.
    void (*setup)(unsigned int cpu);
    // When the thread stops; `online` tells whether its CPU still is.
    void (*cleanup)(unsigned int cpu, bool online);
    void (*park)(unsigned int cpu);
    void (*unpark)(unsigned int cpu);
    // Before unparking, in the task that unparks.
    void (*pre_unpark)(unsigned int cpu);
    // The service parks the thread itself; CPU hotplug leaves it alone.
    bool selfparking;
    // One unsigned conversion, for the CPU number.
    const char *thread_comm;
};

extern "C" {
int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread);
void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread);

// For CPU hotplug, around a CPU's coming and going.
int smpboot_create_threads(unsigned int cpu);
void smpboot_park_threads(unsigned int cpu);
void smpboot_unpark_threads(unsigned int cpu);

// The idle task of each CPU, for the CPU bring-up.
struct task_struct *idle_thread_get(unsigned int cpu);
void idle_thread_set_boot_cpu(void);
void idle_threads_init(void);
}
