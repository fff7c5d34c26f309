// Private to the CPU reverse map: the recomputation over a topology the
// caller names, so that it can run over a made-up one too.
#pragma once

#include <tovix/cpu_rmap.h>

// Where a CPU's neighbours are, each set holding the CPU itself.
struct cpu_rmap_topology {
    const struct cpumask *(*thread_cpus)(unsigned int cpu);  // threads of its core
    const struct cpumask *(*package_cpus)(unsigned int cpu); // CPUs of its package
    const struct cpumask *(*node_cpus)(unsigned int cpu);    // online CPUs of its node
};

// cpu_rmap_update's work, over topo.
void cpu_rmap_update_over(struct cpu_rmap *rmap, u16 index, const struct cpumask *affinity,
                          const struct cpu_rmap_topology *topo);
