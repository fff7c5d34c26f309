/*
 * The root domain's call of a hardware IRQ's C handler, on a frame of its
 * own that leaves through the common interrupt return: kernel preemption
 * on the way out of a replayed interrupt happens exactly as on the way out
 * of a real one.
 *
 * void __oflux_call_root_handler(void (*fn)(struct pt_regs *), struct pt_regs *regs)
 *
 * Builds an interrupt-return frame (EFLAGS with IF set, the kernel CS, the
 * return address 1f) and a full register save in pt_regs order, calls
 * fn(regs) and jumps to ret_from_intr.  Its IRET lands on 1f, which masks
 * interrupts again and returns to the replay loop.  The frame is not the
 * one fn sees: fn gets regs (the CPU's tick_regs).
 */
#include <tovix/x86/segment.h>
#include <tovix/x86/entry.h>

    .text
    .globl __oflux_call_root_handler
    .type __oflux_call_root_handler, @function
__oflux_call_root_handler:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    movl 12(%ebp), %ecx

    pushfl
    orl $X86_EFLAGS_IF, (%esp)
    pushl $__KERNEL_CS
    pushl $1f
    pushl $-1               /* orig_ax */
    SAVE_REGS

    pushl %ecx
    call *%eax
    addl $4, %esp
    jmp ret_from_intr

1:  cli
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size __oflux_call_root_handler, . - __oflux_call_root_handler
