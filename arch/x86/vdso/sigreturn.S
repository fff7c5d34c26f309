/*
 * The return from a signal handler installed without its own restorer: the
 * frame's return address points here.  Each entry is preceded by a no-op
 * so that an unwinder, which looks up the return address minus one, finds
 * the entry's own unwind record, which describes the interrupted context
 * saved in the signal frame: the caller of a handler is that context.
 */
#include "vdso32.h"

/*
 * Unwind rules read from a saved sigcontext lying OFF bytes above the stack
 * pointer at the entry.  The offsets are encoded as two-byte signed LEB128
 * numbers whatever their size (a padded encoding is still valid), so one
 * form covers both frames.
 */
#define LEB2(x) (((x) & 0x7f) | 0x80), (((x) >> 7) & 0x7f)
#define DW_CFA_def_cfa_expression 0x0f
#define DW_CFA_expression 0x10
#define DW_OP_breg4 0x74
#define DW_OP_deref 0x06

.macro SIGCONTEXT_CFI off
    /* The frame's address is the interrupted stack pointer. */
    .cfi_escape DW_CFA_def_cfa_expression, 4, DW_OP_breg4, LEB2(\off + SC_SP), DW_OP_deref
    .cfi_escape DW_CFA_expression, 0, 3, DW_OP_breg4, LEB2(\off + SC_AX)
    .cfi_escape DW_CFA_expression, 1, 3, DW_OP_breg4, LEB2(\off + SC_CX)
    .cfi_escape DW_CFA_expression, 2, 3, DW_OP_breg4, LEB2(\off + SC_DX)
    .cfi_escape DW_CFA_expression, 3, 3, DW_OP_breg4, LEB2(\off + SC_BX)
    .cfi_escape DW_CFA_expression, 5, 3, DW_OP_breg4, LEB2(\off + SC_BP)
    .cfi_escape DW_CFA_expression, 6, 3, DW_OP_breg4, LEB2(\off + SC_SI)
    .cfi_escape DW_CFA_expression, 7, 3, DW_OP_breg4, LEB2(\off + SC_DI)
    .cfi_escape DW_CFA_expression, 8, 3, DW_OP_breg4, LEB2(\off + SC_IP)
.endm

    .text

    .globl __kernel_sigreturn
    .type __kernel_sigreturn, @function
    .balign 32
    .cfi_startproc simple
    .cfi_signal_frame
    /* The handler's return popped the return address: the stack pointer
     * is at the signal number, the sigcontext follows it. */
    SIGCONTEXT_CFI 4
    nop
__kernel_sigreturn:
    popl %eax
    movl $(NR_sigreturn), %eax
    int $0x80
    .cfi_endproc
    .size __kernel_sigreturn, . - __kernel_sigreturn

    .globl __kernel_rt_sigreturn
    .type __kernel_rt_sigreturn, @function
    .balign 32
    .cfi_startproc simple
    .cfi_signal_frame
    /* The stack pointer is at the signal number; the sigcontext is the
     * ucontext's machine context. */
    SIGCONTEXT_CFI (RT_SIGFRAME_UC - 4 + UC_MCONTEXT)
    nop
__kernel_rt_sigreturn:
    movl $(NR_rt_sigreturn), %eax
    int $0x80
    .cfi_endproc
    .size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

    .section .note.GNU-stack, "", @progbits
