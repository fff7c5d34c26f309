// Which CPUs share a core, a package and a last-level cache.  The maps are
// built as each CPU comes up (set_cpu_sibling_map) and emptied again when
// it goes down; a CPU that is not up is in none of them.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/types.h>

DECLARE_PER_CPU(struct cpumask, cpu_sibling_map);    // hardware threads of one core
DECLARE_PER_CPU(struct cpumask, cpu_core_map);       // CPUs of one package
DECLARE_PER_CPU(struct cpumask, cpu_llc_shared_map); // CPUs sharing the last-level cache
DECLARE_PER_CPU(u16, cpu_llc_id);                    // BAD_APICID-like 0xFF: none recorded

#define CPU_LLC_ID_NONE 0xFF

extern "C" {
// Threads per core is smp_num_siblings (processor.h).
// CPUs whose maps have been built.
extern struct cpumask cpu_sibling_setup_mask;
void set_cpu_sibling_map(int cpu);
}

static inline struct cpumask *topology_core_cpumask(unsigned int cpu) { return &per_cpu(cpu_core_map, cpu); }
static inline struct cpumask *topology_thread_cpumask(unsigned int cpu) { return &per_cpu(cpu_sibling_map, cpu); }
static inline const struct cpumask *cpu_coregroup_mask(unsigned int cpu) { return &per_cpu(cpu_llc_shared_map, cpu); }
