/*
 * The boot loader hand-off.  QEMU (and any multiboot loader) loads the image
 * and jumps here in 32-bit protected mode with paging off, EAX holding the
 * multiboot magic and EBX the physical address of its information record.
 * We turn that into the x86 boot protocol page and enter startup_32 with
 * ESI pointing at it; nothing past startup_32 knows about multiboot.
 *
 * This code runs at its physical address while linked at the kernel's
 * virtual one: everything here is position independent.
 */
#include <tovix/x86/page.h>

#define MULTIBOOT_MAGIC 0x1BADB002
/* Modules page aligned, memory map wanted. */
#define MULTIBOOT_FLAGS 0x00000003

    .section .multiboot, "a"
    .balign 4
multiboot_header:
    .long MULTIBOOT_MAGIC
    .long MULTIBOOT_FLAGS
    .long -(MULTIBOOT_MAGIC + MULTIBOOT_FLAGS)

    .section .shim.text, "ax"
    .globl multiboot_entry
multiboot_entry:
    cli
    cld
    /* Find out where we run, to reach our own stack. */
    call 1f
1:  popl %ebp
    leal (shim_stack_top - 1b)(%ebp), %esp
    pushl $0
    popfl
    pushl %ebx              /* multiboot information */
    pushl %eax              /* magic */
    call shim_handoff       /* returns the physical address of boot_params */
    addl $8, %esp
    movl %eax, %esi
    leal (startup_32 - 1b)(%ebp), %eax
    jmp *%eax

    .section .shim.data, "aw"
    .balign 16
shim_stack:
    .fill 1024, 4, 0
shim_stack_top:
