// Which CPUs exist, are present, online and active.  At most 8 CPUs: one
// word holds every mask.
#pragma once

#include <tovix/types.h>

#define NR_CPUS 8

struct cpumask {
    unsigned long bits[1];
};

extern "C" {
extern cpumask __cpu_possible_mask, __cpu_present_mask, __cpu_online_mask, __cpu_active_mask;
extern unsigned int nr_cpu_ids;
}

#define cpu_possible_mask (&__cpu_possible_mask)
#define cpu_present_mask (&__cpu_present_mask)
#define cpu_online_mask (&__cpu_online_mask)
#define cpu_active_mask (&__cpu_active_mask)

static inline bool cpumask_test_cpu(unsigned cpu, const cpumask *m)
{
    return cpu < NR_CPUS && (m->bits[0] >> cpu) & 1;
}
static inline void cpumask_assign_cpu(unsigned cpu, cpumask *m, bool on)
{
    if (on)
        __atomic_fetch_or(&m->bits[0], 1ul << cpu, __ATOMIC_SEQ_CST);
    else
        __atomic_fetch_and(&m->bits[0], ~(1ul << cpu), __ATOMIC_SEQ_CST);
}
static inline void set_cpu_possible(unsigned cpu, bool on) { cpumask_assign_cpu(cpu, &__cpu_possible_mask, on); }
static inline void set_cpu_present(unsigned cpu, bool on) { cpumask_assign_cpu(cpu, &__cpu_present_mask, on); }
static inline void set_cpu_online(unsigned cpu, bool on) { cpumask_assign_cpu(cpu, &__cpu_online_mask, on); }
static inline void set_cpu_active(unsigned cpu, bool on) { cpumask_assign_cpu(cpu, &__cpu_active_mask, on); }
#define cpu_online(cpu) cpumask_test_cpu((cpu), cpu_online_mask)
