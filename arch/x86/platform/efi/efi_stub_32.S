/*
 * Calling the firmware with paging off (start-up only, between
 * efi_call_phys_prelog and efi_call_phys_epilog, which load the boot page
 * table: it maps the kernel both at its physical and at its kernel
 * address, so the switch can run from the physical alias).
 *
 * efi_call_phys(function, arguments...): the caller's frame is left as
 * it was, so the firmware finds its arguments where a cdecl callee looks
 * for them, with our return point in place of the caller's.
 */
#include <tovix/x86/page.h>

#define pa(X) ((X) - __PAGE_OFFSET)

    .text
    .globl efi_call_phys
    .type efi_call_phys, @function
efi_call_phys:
    /* Run from the physical alias of this code. */
    movl $1f, %edx
    subl $__PAGE_OFFSET, %edx
    jmp *%edx
1:
    /* Keep the return address and the function, and put our own
     * (physical) return point where the caller's was. */
    popl %edx
    movl %edx, pa(saved_return_addr)
    popl %ecx
    movl %ecx, pa(efi_rt_function_ptr)
    movl $2f, %edx
    subl $__PAGE_OFFSET, %edx
    pushl %edx

    /* Paging off; the stack becomes physical. */
    movl %cr0, %edx
    andl $0x7fffffff, %edx
    movl %edx, %cr0
    jmp 1f
1:
    subl $__PAGE_OFFSET, %esp
    jmp *%ecx

2:
    /* Back from the firmware (which popped our return point): paging on
     * again, the stack virtual, and on to the kernel address. */
    addl $__PAGE_OFFSET, %esp
    movl %cr0, %edx
    orl $0x80000000, %edx
    movl %edx, %cr0
    jmp 1f
1:
    movl $1f, %edx
    jmp *%edx
1:
    /* Rebuild the caller's frame: the function slot, then the return. */
    movl efi_rt_function_ptr, %edx
    pushl %edx
    movl saved_return_addr, %edx
    pushl %edx
    ret
    .size efi_call_phys, . - efi_call_phys

    .data
    .balign 4
saved_return_addr:
    .long 0
efi_rt_function_ptr:
    .long 0
    .section .note.GNU-stack, "", @progbits
