// The per-CPU preemption count.
//
//   bits 0-7    preemption-disable depth
//   bits 8-15   soft interrupts: 0x100 while serving them, +0x200 for each
//               bottom-half disable
//   bits 16-19  hard-interrupt nesting (0x10000 each)
//   bit 20      NMI
//   bit 21      preempt-active (the schedule loop was entered by preemption)
//   bit 31      the inverted need-resched flag
//
// Because need-resched is stored inverted, the whole word is 0 exactly when
// preemption is enabled and a reschedule is pending: every preemption point
// is one compare with zero.  The count belongs to its CPU and only that CPU
// changes it.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>
#include <tovix/irqflags.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 1

#define PREEMPT_MASK 0x000000ffu
#define SOFTIRQ_MASK 0x0000ff00u
#define HARDIRQ_MASK 0x000f0000u
#define NMI_MASK 0x00100000u

#define PREEMPT_OFFSET 0x1u
#define SOFTIRQ_OFFSET 0x100u
#define SOFTIRQ_DISABLE_OFFSET 0x200u
#define HARDIRQ_OFFSET 0x10000u
#define NMI_OFFSET 0x100000u
#define PREEMPT_ACTIVE 0x200000u
#define PREEMPT_NEED_RESCHED 0x80000000u

// What the _bh lock forms add: one bottom-half disable and one preemption level.
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)

extern "C" {
// Raise/lower the count; both check for misuse and report it once.  The
// subtraction never reschedules by itself.  The inline forms below do the
// same with the checks reduced to compares that are almost never taken.
void preempt_count_add(int val);
void preempt_count_sub(int val);
// The runaway-count report of the inline raise (the count already raised).
void __preempt_count_add_report(void);
// Reschedule if the current context allows it.
void preempt_schedule(void);
// Kernel preemption on the way out of an interrupt (root stage stalled).
void preempt_schedule_irq(void);
// Lower the count by cnt, running pending soft interrupts on the way and
// preempting once the count is back to zero with a reschedule pending.
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
// Lower the count by one bottom-half disable, running nothing.
void _local_bh_enable(void);
}

#ifdef TOVIX_HOST
// The host test program keeps one count per thread and counts the calls of
// the preemption thunk (tests/host/support/irqflags_host.cpp).
extern thread_local int host_preempt_count;
extern "C" void ___preempt_schedule(void);

static __always_inline int preempt_count_raw(void) { return host_preempt_count; }
static __always_inline void __preempt_schedule(void) { ___preempt_schedule(); }
#else
DECLARE_PER_CPU(int, __preempt_count);

static __always_inline int preempt_count_raw(void) { return this_cpu_read(__preempt_count); }

// The thunk keeps every register, so an inlined preemption point costs the
// caller nothing but the call.
static __always_inline void __preempt_schedule(void)
{
    __asm__ __volatile__("call ___preempt_schedule" : : : "memory");
}
#endif

// The count without the need-resched bit.
static __always_inline int preempt_count(void)
{
    return (int)((unsigned int)preempt_count_raw() & ~PREEMPT_NEED_RESCHED);
}

// True when preemption is enabled and a reschedule is pending.
static __always_inline bool should_resched(void) { return unlikely(preempt_count_raw() == 0); }

#define hardirq_count() ((unsigned int)preempt_count() & HARDIRQ_MASK)
#define softirq_count() ((unsigned int)preempt_count() & SOFTIRQ_MASK)
#define irq_count() ((unsigned int)preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_irq() (hardirq_count() != 0)
#define in_softirq() (softirq_count() != 0)
#define in_interrupt() (irq_count() != 0)
#define in_serving_softirq() ((softirq_count() & SOFTIRQ_OFFSET) != 0)
#define in_nmi() (((unsigned int)preempt_count() & NMI_MASK) != 0)
#define in_atomic() (((unsigned int)preempt_count() & ~PREEMPT_ACTIVE) != 0)
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

#ifdef TOVIX_HOST
// The host stand-ins keep their own count and call counters.
#define __preempt_count_add(val) preempt_count_add(val)
#define __preempt_count_sub(val) preempt_count_sub(val)
#define __preempt_enable_own() preempt_enable()
#else
struct task_struct;
DECLARE_PER_CPU(struct task_struct *, current_task);

// task_struct is not complete here (sched.h needs this header first), so
// the field that records where preemption was disabled is reached through
// its offset; kernel/sched/preempt.cpp checks the number against the
// structure.
#define TASK_PREEMPT_DISABLE_IP_OFFSET 996

// The address of the instruction that follows, in the caller's own code.
#define _THIS_IP_                                                        \
    ({                                                                   \
        unsigned long __here;                                            \
        __asm__ __volatile__("movl $1f, %0\n1:" : "=r"(__here));         \
        __here;                                                          \
    })

static __always_inline void __preempt_count_record_ip(unsigned long ip)
{
    *reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(this_cpu_read(current_task)) +
                                       TASK_PREEMPT_DISABLE_IP_OFFSET) = ip;
}

// One add to this CPU's count (an interrupt between it and the read below
// puts the count back as it found it, so the read sees our own sum), then
// the runaway test that only misuse takes (not for a constant that leaves
// the preemption depth alone: the raise that ran away reports it), then
// the record of where preemption became disabled when this raise is what
// disabled it.
#define __preempt_count_add(val)                                                      \
    do {                                                                              \
        int __pc_val = (val);                                                         \
        __asm__ __volatile__("addl %1, %%fs:%0"                                       \
                             : "+m"(__preempt_count)                                  \
                             : "ri"(__pc_val)                                         \
                             : "memory", "cc");                                       \
        int __pc_now = preempt_count();                                               \
        if (!(__builtin_constant_p(val) && !((val) & (int)PREEMPT_MASK)) &&            \
            unlikely((__pc_now & (int)PREEMPT_MASK) >= (int)PREEMPT_MASK - 10))       \
            __preempt_count_add_report();                                             \
        if (__pc_now == __pc_val)                                                     \
            __preempt_count_record_ip(_THIS_IP_);                                     \
    } while (0)

// The checks of preempt_count_sub as one test on the count before the
// subtraction; a lowering it would refuse goes to the out-of-line form,
// which reports it (or, during an oops, subtracts anyway).  The count is
// ours alone: an interrupt between the read and the subtraction restores it.
static __always_inline void __preempt_count_sub(int val)
{
    int now = preempt_count();
    bool refused;
    // Lowering by one, both refusals come to a zero preemption depth
    // (a count below one has a zero depth too): one byte test.
    if (__builtin_constant_p(val) && val == 1)
        refused = !(now & (int)PREEMPT_MASK);
    else
        refused = val > now || ((unsigned int)val < PREEMPT_MASK && !(now & (int)PREEMPT_MASK));
    if (unlikely(refused)) {
        preempt_count_sub(val);
        return;
    }
    __asm__ __volatile__("subl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

// preempt_enable for a caller that raised the count by one itself, so there
// is nothing to check: the subtraction's own zero flag says whether a
// reschedule is due (need-resched is kept inverted in the count).
static __always_inline void __preempt_enable_own(void)
{
    __asm__ goto("subl $1, %%fs:%0\n\t"
                 "jz %l[resched]"
                 :
                 : "m"(__preempt_count)
                 : "memory", "cc"
                 : resched);
    return;
resched:
    __preempt_schedule();
}
#endif

#define preempt_count_inc() __preempt_count_add(1)
#define preempt_count_dec() __preempt_count_sub(1)

#define preempt_disable()       \
    do {                        \
        preempt_count_inc();    \
        barrier();              \
    } while (0)

#define sched_preempt_enable_no_resched() \
    do {                                  \
        barrier();                        \
        preempt_count_dec();              \
    } while (0)
#define preempt_enable_no_resched() sched_preempt_enable_no_resched()

#define preempt_enable()                  \
    do {                                  \
        barrier();                        \
        preempt_count_dec();              \
        if (should_resched())             \
            __preempt_schedule();         \
    } while (0)

#define preempt_check_resched()           \
    do {                                  \
        if (should_resched())             \
            __preempt_schedule();         \
    } while (0)

// Bottom halves: disabling is inline; enabling may run soft interrupts.
static __always_inline void local_bh_disable(void)
{
    __preempt_count_add((int)SOFTIRQ_DISABLE_OFFSET);
    barrier();
}

static __always_inline void local_bh_enable(void)
{
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_DISABLE_OFFSET);
}
