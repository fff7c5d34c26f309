// Trap handlers: what the exception stubs call, the trap table's set-up,
// and the signal each fault sends a user task.
//
// Every handler takes (regs, error code) with hardware interrupts off and
// first offers the trap to the pipeline (the co-kernel sees every trap
// before the root domain touches anything); it answers 1 when the
// co-kernel consumed the trap, 0 otherwise.  A fault in kernel code takes
// its exception-table fixup or ends in die(); a fault in user code becomes
// a signal.
#pragma once

#include <tovix/types.h>

struct pt_regs;
struct siginfo;
struct task_struct;

// Trap numbers, also what the co-kernel's trap hook receives.
enum x86_trap_nr {
    X86_TRAP_DE = 0,         // divide error
    X86_TRAP_DB = 1,         // debug
    X86_TRAP_NMI = 2,
    X86_TRAP_BP = 3,         // breakpoint
    X86_TRAP_OF = 4,         // overflow
    X86_TRAP_BR = 5,         // bound range
    X86_TRAP_UD = 6,         // invalid opcode
    X86_TRAP_NM = 7,         // device not available
    X86_TRAP_DF = 8,         // double fault
    X86_TRAP_OLD_MF = 9,     // coprocessor segment overrun
    X86_TRAP_TS = 10,        // invalid TSS
    X86_TRAP_NP = 11,        // segment not present
    X86_TRAP_SS = 12,        // stack segment
    X86_TRAP_GP = 13,        // general protection
    X86_TRAP_PF = 14,        // page fault
    X86_TRAP_SPURIOUS = 15,
    X86_TRAP_MF = 16,        // x87 floating point
    X86_TRAP_AC = 17,        // alignment check
    X86_TRAP_MC = 18,        // machine check
    X86_TRAP_XF = 19,        // SIMD floating point
    X86_TRAP_IRET = 32,      // the kernel's own iret back to user mode faulted
};

// The error code the processor pushes with a page fault.
enum x86_pf_error_code {
    PF_PROT = 1 << 0,  // the page was present: a protection violation
    PF_WRITE = 1 << 1,
    PF_USER = 1 << 2,  // from user mode
    PF_RSVD = 1 << 3,  // a reserved bit was set in a paging entry
    PF_INSTR = 1 << 4, // an instruction fetch
};

// Debug status bits (DR6).
#define DR_TRAP_BITS 0xf // a breakpoint register hit
#define DR_STEP 0x4000   // single step
#define DR6_KEPT_BITS 0xf00f

// The si_code of an x87 (trap 16) or SIMD (trap 19) exception, from the
// saved status and control words (x87) or MXCSR (SIMD); 0 when no
// unmasked exception bit is set (a spurious trap: no signal).  The first
// matching bit wins, invalid operation first.
static constexpr int fpu_exception_code(int trapnr, unsigned int cwd, unsigned int swd, unsigned int mxcsr)
{
    unsigned int err = trapnr == 16 ? (swd & ~cwd) : (mxcsr & ~(mxcsr >> 7));
    if (err & 0x001)
        return 7; // FPE_FLTINV
    if (err & 0x004)
        return 3; // FPE_FLTDIV
    if (err & 0x008)
        return 4; // FPE_FLTOVF
    if (err & 0x012)
        return 5; // FPE_FLTUND
    if (err & 0x020)
        return 6; // FPE_FLTRES
    return 0;
}

// The si_code of a debug trap from the task's debug status: a single
// step, else a hardware breakpoint hit, else a breakpoint instruction.
static constexpr int debug_trap_code(unsigned long dr6)
{
    if (dr6 & DR_STEP)
        return 2; // TRAP_TRACE
    if (dr6 & DR_TRAP_BITS)
        return 4; // TRAP_HWBKPT
    return 1;     // TRAP_BRKPT
}

extern "C" {
// Logs user general-protection faults that kill their task ("exception-trace").
extern int show_unhandled_signals;

void early_trap_init(void);
void early_trap_pf_init(void);
void trap_init(void);

int do_divide_error(struct pt_regs *regs, long error_code);
int do_debug(struct pt_regs *regs, long error_code);
void do_nmi(struct pt_regs *regs, long error_code);
int do_int3(struct pt_regs *regs, long error_code);
int do_overflow(struct pt_regs *regs, long error_code);
int do_bounds(struct pt_regs *regs, long error_code);
int do_invalid_op(struct pt_regs *regs, long error_code);
int do_device_not_available(struct pt_regs *regs, long error_code);
int do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
int do_invalid_TSS(struct pt_regs *regs, long error_code);
int do_segment_not_present(struct pt_regs *regs, long error_code);
int do_stack_segment(struct pt_regs *regs, long error_code);
int do_general_protection(struct pt_regs *regs, long error_code);
int do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
int do_coprocessor_error(struct pt_regs *regs, long error_code);
int do_alignment_check(struct pt_regs *regs, long error_code);
int do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
int do_iret_error(struct pt_regs *regs, long error_code);

// The shared steps: signal a user task, or fix up or die in the kernel.
// A null info sends the signal with the kernel-private sender marker.
void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
             struct siginfo *info);
void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr, int signr);
void math_error(struct pt_regs *regs, long error_code, int trapnr);

// Nonzero when the pipeline's co-kernel consumed the fault.
int do_page_fault(struct pt_regs *regs, unsigned long error_code);
// The classification and resolution of a fault at address.
void __do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
// 0 when the current page directory lacked a present vmalloc mapping
// that init_mm has (now copied in), -1 otherwise.
int vmalloc_fault(unsigned long address);
// 1 when init_mm's tables already allow the access (a stale TLB entry).
int spurious_fault(unsigned long error_code, unsigned long address);
// The entries of address in the current page directory, on one line.
void dump_pagetable(unsigned long address);
}

// The signal information a user fault of trap trapnr sends (false: none,
// the kernel-private sender marker), as do_error_trap builds it.
bool fill_trap_info(int trapnr, int signr, const struct pt_regs *regs, struct siginfo *info);
