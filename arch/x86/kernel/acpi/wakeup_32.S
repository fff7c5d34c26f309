/*
 * The kernel's side of S3: the low-level entry that saves what the sleep
 * loses and enters the sleep state, and the protected-mode routine the
 * wake-up code jumps to, which makes the entry return as if the sleep
 * had been an ordinary call.
 */
#include <tovix/x86/segment.h>
#include <tovix/x86/suspend.h>

    .text
    .code32

/* Paging is on, on the kernel's GDT, with a stack nobody owns. */
    .globl wakeup_pmode_return
wakeup_pmode_return:
    movw $__KERNEL_DS, %ax
    movw %ax, %ss
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    lidt saved_idt
    lldt saved_ldt
    ljmp $__KERNEL_CS, $1f
1:
    movl %cr3, %eax
    movl %eax, %cr3
    wbinvd
    movl saved_context_esp, %esp
    cmpl $WAKEUP_REAL_MAGIC, saved_magic
    jne bogus_magic
    /* The per-CPU and stack-canary selectors before any C code runs:
     * compiled code reads its canary through %gs. */
    movw saved_context + 2, %ax
    movw %ax, %fs
    movw saved_context + 4, %ax
    movw %ax, %gs
    jmp *saved_eip
bogus_magic:
    jmp bogus_magic

save_registers:
    sidt saved_idt
    sldt saved_ldt
    str saved_tss
    /* The stack pointer as it is once this routine has returned. */
    leal 4(%esp), %eax
    movl %eax, saved_context_esp
    movl %ebx, saved_context_ebx
    movl %ebp, saved_context_ebp
    movl %esi, saved_context_esi
    movl %edi, saved_context_edi
    pushfl
    popl saved_context_eflags
    movl $ret_point, saved_eip
    ret

restore_registers:
    movl saved_context_ebp, %ebp
    movl saved_context_ebx, %ebx
    movl saved_context_esi, %esi
    movl saved_context_edi, %edi
    pushl saved_context_eflags
    popfl
    ret

    .globl do_suspend_lowlevel
do_suspend_lowlevel:
    call save_processor_state
    call save_registers
    /* Last: what the kernel's memory holds from here on is what the
     * wake-up gives back. */
    call x86_s3_save_image
    pushl $3
    call x86_acpi_enter_sleep_state
    addl $4, %esp
    /* Still here: the entry failed; come back the way a wake-up does. */
    .p2align 4
ret_point:
    call restore_registers
    call restore_processor_state
    xorl %eax, %eax
    ret

    .data
    .balign 4
    .globl saved_magic, saved_eip, saved_idt, saved_ldt, saved_tss
    .globl saved_context_esp, saved_context_ebx, saved_context_ebp
    .globl saved_context_esi, saved_context_edi, saved_context_eflags
saved_magic:            .long 0
saved_eip:              .long 0
saved_idt:              .long 0, 0
saved_ldt:              .long 0
saved_tss:              .long 0
saved_context_esp:      .long 0
saved_context_ebx:      .long 0
saved_context_ebp:      .long 0
saved_context_esi:      .long 0
saved_context_edi:      .long 0
saved_context_eflags:   .long 0
