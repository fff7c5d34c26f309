/*
 * The system-call entry of a processor without SYSENTER: the registers go
 * to the kernel as the caller set them.
 */
    .text
    .globl __kernel_vsyscall
    .type __kernel_vsyscall, @function
    .balign 32
__kernel_vsyscall:
    .cfi_startproc
    int $0x80
    ret
    .cfi_endproc
    .size __kernel_vsyscall, . - __kernel_vsyscall

    .section .note.GNU-stack, "", @progbits
