/*
 * The system-call entry through SYSENTER.  The processor keeps neither the
 * return address nor the user stack, so the kernel returns to a fixed point
 * in this page (the thread's sysenter_return) with the stack pointer that
 * EBP carried in; EBP itself carries the sixth argument, which the kernel
 * reads back from the stack where it was saved.  ECX and EDX are saved as
 * well: SYSEXIT takes the return address and the stack from them.
 *
 * A call that must be restarted after a signal handler resumes two bytes
 * before the return point, at the int 0x80, with every argument register
 * (EBP included) back in place from the kernel's frame.
 */
    .text
    .globl __kernel_vsyscall
    .type __kernel_vsyscall, @function
    .balign 32
__kernel_vsyscall:
    .cfi_startproc
    pushl %ecx
    .cfi_adjust_cfa_offset 4
    .cfi_rel_offset ecx, 0
    pushl %edx
    .cfi_adjust_cfa_offset 4
    .cfi_rel_offset edx, 0
    pushl %ebp
    .cfi_adjust_cfa_offset 4
    .cfi_rel_offset ebp, 0
    movl %esp, %ebp
    sysenter
    /* Never reached in order: SYSEXIT resumes at the return point. */
    .rept 7
    nop
    .endr
    /* The restart point: an interrupted call is made again from here. */
    int $0x80
    .globl VDSO32_SYSENTER_RETURN
VDSO32_SYSENTER_RETURN:
    popl %ebp
    .cfi_adjust_cfa_offset -4
    .cfi_restore ebp
    popl %edx
    .cfi_adjust_cfa_offset -4
    .cfi_restore edx
    popl %ecx
    .cfi_adjust_cfa_offset -4
    .cfi_restore ecx
    ret
    .cfi_endproc
    .size __kernel_vsyscall, . - __kernel_vsyscall

    .section .note.GNU-stack, "", @progbits
