// Per-CPU interrupt statistics: the sum of all hardware interrupts counted
// on this CPU and one run count per soft interrupt.  Each CPU increments
// its own record without atomics; readers sum.
#pragma once

#include <tovix/percpu.h>
#include <tovix/types.h>

#define NR_SOFTIRQS 10

struct kernel_stat {
    unsigned long irqs_sum;
    unsigned int softirqs[NR_SOFTIRQS];
};

DECLARE_PER_CPU(struct kernel_stat, kstat);

extern "C" {
unsigned int kstat_softirqs_cpu(unsigned int nr, int cpu);
}
