// The x86 per-CPU interrupt counters.  The first member is the soft
// interrupt pending mask (bit n: soft interrupt n), tested on every
// interrupt exit; the rest are the architecture's statistics.  Each CPU
// changes only its own record, with the root stage stalled for the
// pending mask.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>
#include <tovix/types.h>

struct irq_cpustat_t {
    unsigned int __softirq_pending;
    unsigned int __nmi_count;
    unsigned int apic_timer_irqs;
    unsigned int irq_spurious_count;
    unsigned int icr_read_retry_count;
    unsigned int hvq_posted_intr_ipis;
    unsigned int x86_platform_ipis;
    unsigned int apic_perf_irqs;
    unsigned int apic_irq_work_irqs;
    unsigned int irq_resched_count;
    unsigned int irq_call_count;
    unsigned int irq_tlb_count;
    unsigned int irq_thermal_count;
    unsigned int irq_threshold_count;
    unsigned int irq_hv_callback_count;
} __aligned(64);
static_assert(offsetof(irq_cpustat_t, __softirq_pending) == 0);
static_assert(offsetof(irq_cpustat_t, irq_hv_callback_count) == 56);

DECLARE_PER_CPU(irq_cpustat_t, irq_stat);

#ifndef TOVIX_HOST
static __always_inline unsigned int local_softirq_pending(void) { return this_cpu_read(irq_stat.__softirq_pending); }
static __always_inline void set_softirq_pending(unsigned int x) { this_cpu_write(irq_stat.__softirq_pending, x); }
static __always_inline void or_softirq_pending(unsigned int x)
{
    __asm__ __volatile__("orl %1, %%fs:%0" : "+m"(irq_stat.__softirq_pending) : "ri"(x) : "memory", "cc");
}
// One more of this CPU's count `member`.
#define inc_irq_stat(member) \
    __asm__ __volatile__("incl %%fs:%0" : "+m"(irq_stat.member) : : "memory", "cc")
#endif
