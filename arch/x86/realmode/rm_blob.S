/*
 * The code that must run below 1 MiB, as one blob the boot CPU copies to
 * a page-aligned area in the first megabyte and relocates for it.
 *
 * Everything is addressed by its offset from real_mode_blob.  Two kinds of
 * places depend on where the copy lands, and each is listed in
 * real_mode_relocs: 16-bit words that hold the copy's real-mode segment,
 * and 32-bit words that hold an address and get the copy's physical
 * address added.
 *
 * Layout of the copy:
 *   0x0000  real_mode_header (eight 32-bit fields) and the null IDT
 *   0x1000  text: the secondary CPU's trampoline, 16-bit then 32-bit
 *   0x2100  trampoline_header, 0x210C trampoline_status
 */
#include <tovix/x86/segment.h>

#define RM_OFS(x) ((x) - real_mode_blob)

/* A 16-bit word holding the copy's segment. */
.macro seg_reloc at
    .pushsection .rodata.realmode, "a"
    .subsection 2
    .long RM_OFS(\at)
    .popsection
.endm

/* A 32-bit word holding an offset that becomes a physical address. */
.macro lin_reloc at
    .pushsection .rodata.realmode, "a"
    .subsection 4
    .long RM_OFS(\at)
    .popsection
.endm

    /* Start labels of the two fixup lists (subsections 2 and 4). */
    .section .rodata.realmode, "a"
    .subsection 2
rm_seg_relocs:
    .subsection 4
rm_lin_relocs:

    .subsection 0
    .balign 4096
    .globl real_mode_blob
real_mode_blob:

/* ---- real_mode_header */
rmh_text_start:         .long RM_OFS(rm_text)
rmh_ro_end:             .long RM_OFS(rm_ro_end)
rmh_trampoline_start:   .long RM_OFS(trampoline_start)
rmh_trampoline_status:  .long RM_OFS(tr_status)
rmh_trampoline_header:  .long RM_OFS(tr_header)
/* The ACPI wake-up and the real-mode restart are not part of this blob. */
rmh_wakeup_start:       .long 0
rmh_wakeup_header:      .long 0
rmh_restart_asm:        .long 0
    lin_reloc rmh_text_start
    lin_reloc rmh_ro_end
    lin_reloc rmh_trampoline_start
    lin_reloc rmh_trampoline_status
    lin_reloc rmh_trampoline_header

    .org real_mode_blob + 0x20
/* An empty IDT: nothing may interrupt the switch to protected mode. */
tr_idt:
    .word 0
    .long 0

/* ---- text */
    .org real_mode_blob + 0x1000
rm_text:
    .code16
/* A start-up IPI lands here in real mode, CS:IP = (this page) : 0. */
trampoline_start:
    cli
    wbinvd
    /* Run on the copy's own segment so that offsets are blob offsets. */
    .byte 0xea
    .word RM_OFS(1f)
tr_seg_word:
    .word 0
    seg_reloc tr_seg_word
1:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    cli

    movl RM_OFS(tr_header), %eax          /* where the kernel goes on */
    movl $0xA5A5A5A5, RM_OFS(tr_status)   /* the CPU got this far */

    lidtl RM_OFS(tr_idt)
    lgdtl RM_OFS(tr_gdt_limit)

    movw $1, %dx
    lmsw %dx

    /* Into the 32-bit tail through the flat boot code selector. */
    .byte 0x66, 0xea
tr_pm_target:
    .long RM_OFS(trampoline_32)
    .word __BOOT_CS
    lin_reloc tr_pm_target

    .code32
    .balign 4
trampoline_32:
    jmpl *%eax

rm_ro_end:

/* ---- data */
    .org real_mode_blob + 0x2100
tr_header:
tr_start:       .long 0         /* physical entry of the secondary CPU */
tr_gdt_pad:     .word 0
tr_gdt_limit:   .word 0
tr_gdt_base:    .long 0
tr_status:      .long 0
    .balign 16
    .globl real_mode_blob_end
real_mode_blob_end:

/* ---- relocation table: segment fixups, then linear fixups */
    .subsection 1
    .balign 4
    .globl real_mode_relocs
real_mode_relocs:
    .long (rm_seg_relocs_end - rm_seg_relocs) / 4
    .subsection 3
rm_seg_relocs_end:
    .long (rm_lin_relocs_end - rm_lin_relocs) / 4
    .subsection 5
rm_lin_relocs_end:
