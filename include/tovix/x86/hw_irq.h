// The x86 layer below the generic IRQ code: which IRQ each vector of a CPU
// delivers, the root domain's C entry for external interrupts, and the
// per-CPU stacks on which hard and soft interrupts run.
//
// Every interrupt first goes through the pipeline (oflux.h): the vector
// stub hands its frame to __oflux_handle_irq, which translates the vector
// through this CPU's vector_irq; the root domain later replays the IRQ
// into do_IRQ on a synthetic frame, with the root stage stalled.  So
// do_IRQ and everything it calls run in the root domain, hard interrupts
// on once a head domain exists, and never acknowledge the controller:
// the pipeline did that when the interrupt arrived.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/percpu.h>
#include <tovix/types.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/page.h>
#include <tovix/x86/ptrace.h>

struct seq_file;

// IRQ number of each vector on one CPU; VECTOR_UNDEFINED for none.
typedef int vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);

// An interrupt stack: two pages, aligned to its size, so that the stack
// pointer with its low 13 bits cleared names the block it runs on.  The
// first word holds the interrupted context's stack pointer while the
// stack is in use, 0 otherwise.
#define IRQ_STACK_SIZE THREAD_SIZE
#define IRQ_STACK_ORDER 1
struct irq_stack {
    unsigned long stack[IRQ_STACK_SIZE / sizeof(unsigned long)];
};
DECLARE_PER_CPU(struct irq_stack *, hardirq_stack);
DECLARE_PER_CPU(struct irq_stack *, softirq_stack);

// The register frame of the interrupt this CPU is handling.
DECLARE_PER_CPU(struct pt_regs *, irq_regs);

extern "C" {

// Vectors reserved for system use, never handed out to devices.
extern DECLARE_BITMAP(used_vectors, NR_VECTORS);
// The lowest system vector allocated so far.
extern int first_system_vector;

// Interrupts nobody could handle, and (I/O APIC) IRQs that arrived on a
// pin whose state did not match the IRQ's.
extern atomic_t irq_err_count;
extern atomic_t irq_mis_count;

// Run for each platform IPI when set.
extern void (*x86_platform_ipi_callback)(void);

// Start-up: CPU 0's legacy vectors, then the platform's set-up (for the
// PC: native_init_IRQ, through x86_init).
void init_IRQ(void);
// The legacy controllers, the system vectors, the IDT gates of all other
// vectors and the boot CPU's interrupt stacks.
void native_init_IRQ(void);
// Reserves a system vector and gives it its pipeline IRQ on every possible
// CPU.  A vector reserved twice is a bug.
void alloc_system_vector(int vector);
bool vector_used_by_percpu_irq(unsigned int vector);

// The root domain's entry for external IRQs, reached from the pipeline with
// the vector in orig_ax.  Returns 1.
unsigned int do_IRQ(struct pt_regs *regs);
// Runs the IRQ's flow handler, on this CPU's hard-interrupt stack unless
// the frame came from user mode or it already runs there.  False when the
// IRQ has no descriptor.
bool handle_irq(unsigned int irq, struct pt_regs *regs);
// Allocates the CPU's two interrupt stacks, once.
void irq_ctx_init(int cpu);
// Runs the pending soft interrupts on this CPU's soft-interrupt stack.
void do_softirq_own_stack(void);
// An interrupt that reached a chip with nothing to handle it.
void ack_bad_irq(unsigned int irq);

// Root handlers of two system vectors.
void smp_x86_platform_ipi(struct pt_regs *regs);
void smp_trace_x86_platform_ipi(struct pt_regs *regs);
void smp_hvq_posted_intr_ipi(struct pt_regs *regs);

// Statistics: the architecture's rows of /proc/interrupts and its share of
// the interrupt counts.
int arch_show_interrupts(struct seq_file *p, int prec);
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);

// Taking a CPU offline.
int check_irq_vectors_for_cpu_disable(void);
void fixup_irqs(void);
// Called by fixup_irqs with each IRQ it moved while the line is still
// masked for the move, so that a test can raise it inside that window.
extern void (*fixup_irqs_masked_hook)(unsigned int irq);

} // extern "C"

#ifndef TOVIX_HOST
static inline struct pt_regs *get_irq_regs(void) { return this_cpu_read(irq_regs); }

// Makes regs the frame being handled; returns the one it replaces.
static inline struct pt_regs *set_irq_regs(struct pt_regs *regs)
{
    struct pt_regs *old = this_cpu_read(irq_regs);
    this_cpu_write(irq_regs, regs);
    return old;
}
#endif
