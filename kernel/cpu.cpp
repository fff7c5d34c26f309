// The global CPU masks.  Start-up marks the boot CPU in all four; CPU
// hotplug moves the others in and out of them.
#include <tovix/cpumask.h>

extern "C" {
cpumask __cpu_possible_mask;
cpumask __cpu_present_mask;
cpumask __cpu_online_mask;
cpumask __cpu_active_mask;
unsigned int nr_cpu_ids = NR_CPUS;
}
