// The entry stubs: what the processor's interrupt descriptor table points
// at, and the return paths every entry shares (arch/x86/kernel/entry_32.S).
//
// Every interrupt stub pushes the one's complement of its vector as
// `orig_ax`, saves the frame and hands it to the pipeline; the answer says
// whether the return path may run the root domain's exit work.  Every
// exception stub saves the frame, stores -1 in `orig_ax` and calls its
// handler with (regs, error code); a nonzero answer (the co-kernel took the
// trap) returns straight to the interrupted code.
//
// Shared by assembly and C++: the constants first, the declarations under
// __ASSEMBLY__.
#pragma once

// The external vectors 0x20-0xff each have a stub in irq_entries_start,
// seven to a 32-byte block: each pushes its biased vector as a one-byte
// immediate.
#define IRQ_ENTRIES_FIRST_VECTOR 0x20
#define IRQ_ENTRIES_COUNT (256 - IRQ_ENTRIES_FIRST_VECTOR)
#define IRQ_ENTRIES_PER_BLOCK 7
#define IRQ_ENTRIES_BLOCK_SIZE 32
#define IRQ_ENTRIES_BIAS 0x80

// thread_info flags that send a return to user mode down the work path,
// and the reschedule bit among them.
#define RESUME_WORK_MASK 0xfe2e
#define RESUME_NEED_RESCHED 0x8

#ifndef __ASSEMBLY__
#include <tovix/types.h>

struct pt_regs;

extern "C" {
// The 224 external-vector stubs, and their addresses by vector - 0x20.
extern char irq_entries_start[];
extern void (*const interrupt[IRQ_ENTRIES_COUNT])(void);

// The local-APIC and pipeline system vectors.
void oflux_hrtimer_interrupt(void);
void oflux_reschedule_interrupt(void);
void oflux_critical_interrupt(void);
void reschedule_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void irq_move_cleanup_interrupt(void);
void reboot_interrupt(void);
void x86_platform_ipi(void);
void hvq_posted_intr_ipi(void);
void apic_timer_interrupt(void);
void error_interrupt(void);
void spurious_interrupt(void);
void irq_work_interrupt(void);
void thermal_interrupt(void);
void threshold_interrupt(void);
void hyperv_callback_vector(void);

// Exception entries.
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);

// The return paths (jump targets, not functions).
void ret_from_exception(void);
void ret_from_intr(void);
void restore_all(void);
void restore_nocheck(void);

// The machine-check handler the machine_check stub calls; it reports an
// unexpected machine check until the machine-check code replaces it.
extern int (*machine_check_vector)(struct pt_regs *regs, long error_code);
}
#endif

#ifdef __ASSEMBLY__
#define X86_EFLAGS_IF 0x00000200
#define X86_EFLAGS_VM 0x00020000

/* After orig_ax: the rest of pt_regs, in its order.  Every frame the
 * return path reads is built with this. */
.macro SAVE_REGS
    cld
    SAVE_REGS_KEEP_DF
.endm

/* The same pushes, for an entry that sets the flags whole afterwards. */
.macro SAVE_REGS_KEEP_DF
    pushl %gs
    pushl %fs
    pushl %es
    pushl %ds
    pushl %eax
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %edx
    pushl %ecx
    pushl %ebx
.endm
#endif
