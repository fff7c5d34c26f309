/*
 * The two ends of hibernation on this processor.
 *
 * swsusp_arch_suspend keeps the callee-saved registers, the stack pointer
 * and the flags in the saved-register variables (ordinary data, so the
 * image carries them) and makes the copy.  restore_image, at restore,
 * moves every waiting page to its frame on temporary tables built from
 * safe frames, and then leaves through those saved registers: the image
 * kernel sees swsusp_arch_suspend return 0.
 *
 * The pages moved may be this code's own and the boot kernel's stack, but
 * only with identical bytes for the code (the image is of this build), and
 * the move touches no stack: everything it needs is loaded into registers
 * before the first page moves.
 */
#include <tovix/x86/page.h>

/* Offsets in a page backup entry. */
#define PBE_ADDRESS 0
#define PBE_ORIG_ADDRESS 4
#define PBE_NEXT 8

    .text
    .globl swsusp_arch_suspend
    .type swsusp_arch_suspend, @function
swsusp_arch_suspend:
    movl %esp, saved_context_esp
    movl %ebx, saved_context_ebx
    movl %ebp, saved_context_ebp
    movl %esi, saved_context_esi
    movl %edi, saved_context_edi
    pushfl
    popl saved_context_eflags
    /* Masking interrupts in the kernel leaves the processor taking them
     * (they are logged for later): nothing may write memory while it is
     * copied, so the processor masks them until the copy is done. */
    cli
    call swsusp_save
    pushl saved_context_eflags
    popfl
    ret
    .size swsusp_arch_suspend, . - swsusp_arch_suspend

    .globl restore_image
    .type restore_image, @function
restore_image:
    /* No interrupt may come while the tables in use map only low memory
     * and the pages move under them. */
    cli
    movl mmu_cr4_features, %ecx
    movl resume_pg_dir, %eax
    subl $__PAGE_OFFSET, %eax
    movl %eax, %cr3
    /* No global translation of the boot kernel may survive the switch. */
    jecxz 1f
    andl $~X86_CR4_PGE, %ecx
    movl %ecx, %cr4
    movl %eax, %cr3
1:
    movl restore_pblist, %edx
    .p2align 4, 0x90
copy_loop:
    testl %edx, %edx
    jz done
    movl PBE_ADDRESS(%edx), %esi
    movl PBE_ORIG_ADDRESS(%edx), %edi
    movl $(PAGE_SIZE / 4), %ecx
    cld
    rep movsl
    movl PBE_NEXT(%edx), %edx
    jmp copy_loop
    .p2align 4, 0x90
done:
    /* From here on, memory is the image's: its tables, its variables. */
    movl $swapper_pg_dir, %eax
    subl $__PAGE_OFFSET, %eax
    movl %eax, %cr3
    movl mmu_cr4_features, %ecx
    jecxz 1f
    movl %ecx, %cr4
1:
    movl saved_context_esp, %esp
    movl saved_context_ebp, %ebp
    movl saved_context_ebx, %ebx
    movl saved_context_esi, %esi
    movl saved_context_edi, %edi
    pushl saved_context_eflags
    popfl
    movl restore_gdt_desc, %eax
    lgdt (%eax)
    xorl %eax, %eax
    ret
    .size restore_image, . - restore_image
