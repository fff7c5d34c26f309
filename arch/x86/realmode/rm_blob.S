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
 *   0x0030  the real-mode restart's interrupt table and GDT
 *   0x1000  text: the secondary CPU's trampoline, 16-bit then 32-bit,
 *           then the real-mode restart, 32-bit then 16-bit
 *   0x1800  text: the ACPI wake-up code (the firmware's waking vector)
 *   0x2100  trampoline_header, 0x210C trampoline_status
 *   0x2140  wakeup_header, 0x2180 the kernel image's restore list,
 *   0x2E00-0x3600 the wake-up code's stack
 *   end     the image's end signature
 */
#include <tovix/x86/segment.h>
#include <tovix/x86/suspend.h>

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
rmh_wakeup_start:       .long RM_OFS(wakeup_start)
rmh_wakeup_header:      .long RM_OFS(wakeup_header)
rmh_restart_asm:        .long RM_OFS(machine_real_restart_asm)
    lin_reloc rmh_text_start
    lin_reloc rmh_ro_end
    lin_reloc rmh_trampoline_start
    lin_reloc rmh_trampoline_status
    lin_reloc rmh_trampoline_header
    lin_reloc rmh_wakeup_start
    lin_reloc rmh_wakeup_header
    lin_reloc rmh_restart_asm

    .org real_mode_blob + 0x20
/* An empty IDT: nothing may interrupt the switch to protected mode. */
tr_idt:
    .word 0
    .long 0

/* The restart's interrupt table: the real-mode vectors at 0. */
    .org real_mode_blob + 0x30
rr_idt:
    .word 0xffff
    .long 0

/*
 * The restart's GDT.  Its null slot holds its own pseudo-descriptor.
 * 0x08 is 16-bit code based at the copy, so that offsets stay blob
 * offsets once protection goes; 0x10 16-bit data.  Both bases start at 0
 * and gain the copy's address (below 1 MiB, so the add stays in the
 * 24-bit base field).
 */
    .org real_mode_blob + 0x40
rr_gdt:
    .word 0xffff
rr_gdt_base:
    .long RM_OFS(rr_gdt)
    .word 0
    lin_reloc rr_gdt_base
    .word 0xffff
rr_code_base:
    .word 0
    .byte 0, 0x9b, 0, 0
    lin_reloc rr_code_base
    .word 0xffff
    .word 0x0100
    .byte 0, 0x93, 0, 0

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

/*
 * The real-mode restart.  Entered in 32-bit protected mode on an identity
 * mapping of low memory, at the copy's physical address, with the restart
 * type in EAX (0 the firmware's reset, 1 power off through APM).  Paging
 * and protection go in two steps, so that the processor ends in real mode
 * with 64 KiB segment limits, as the firmware expects after a reset.
 */
    /* Apart from the trampoline, whose jumps are looked for in its own
     * first 128 bytes. */
    .balign 128
    .globl machine_real_restart_asm
machine_real_restart_asm:
    lidtl RM_OFS(rr_idt)
rr_idt_ref = . - 4
    lin_reloc rr_idt_ref
    lgdtl RM_OFS(rr_gdt)
rr_gdt_ref = . - 4
    lin_reloc rr_gdt_ref
    movl $0x10, %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %ecx, %fs
    movl %ecx, %gs
    movl %ecx, %ss
    ljmpl $0x08, $RM_OFS(rr_16)

    .code16
rr_16:
    /* Paging off, protection still on, caches off. */
    movl %cr0, %edx
    andl $0x00000011, %edx
    orl $0x60000000, %edx
    movl %edx, %cr0
    xorl %ecx, %ecx
    movl %ecx, %cr3
    movl %cr0, %ecx
    testl $0x60000000, %ecx
    jz 1f
    wbinvd
1:
    /* Protection off: real mode, on the copy's own segment. */
    andl $0x00000010, %edx
    movl %edx, %cr0
    .byte 0xea
    .word RM_OFS(2f)
rr_seg_word:
    .word 0
    seg_reloc rr_seg_word
2:
    testl %eax, %eax
    jz rr_reset
    /* APM: every device off; if that returns, reset. */
    movw $0x1000, %ax
    movw %ax, %ss
    movw $0xf000, %sp
    movw $0x5307, %ax
    movw $0x0001, %bx
    movw $0x0003, %cx
    int $0x15
rr_reset:
    ljmpw $0xf000, $0xfff0
    .code32

/* ---- the ACPI wake-up code
 * The firmware comes here out of S3 in real mode, CS = this address / 16,
 * IP = 0, with every device reset.  It takes the processor back to the
 * protected, paged state the wake-up header describes and jumps to the
 * kernel's return routine.  Nothing here trusts memory it did not check:
 * a header or image that is not ours, or a sleep the kernel did not
 * prepare, stops the processor here.
 */
    .code16
    .org real_mode_blob + 0x1800
wakeup_start:
    cli
    cld
    /* Run on the copy's own segment so that offsets are blob offsets. */
    .byte 0xea
    .word RM_OFS(1f)
wk_seg_word:
    .word 0
    seg_reloc wk_seg_word
1:
    /* Flat data segments into every cache the firmware may have left
     * odd, through a moment of protected mode, then back. */
    movw %cs, %ax
    movw %ax, %ds
    lgdtl RM_OFS(wk_gdt_desc)
    movl %cr0, %eax
    orb $1, %al
    movl %eax, %cr0
    jmp 2f
2:
    movw $8, %dx
    movw %dx, %ds
    movw %dx, %es
    movw %dx, %ss
    movw %dx, %fs
    movw %dx, %gs
    andb $0xfe, %al
    movl %eax, %cr0
    jmp 3f
3:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movw %ax, %fs
    movw %ax, %gs
    movl $RM_OFS(wk_stack_end), %esp
    lidtl RM_OFS(wk_idt)
    pushl $0
    popfl

    cmpl $WAKEUP_HEADER_SIGNATURE, RM_OFS(wakeup_header) + WH_SIGNATURE
    jne wk_bogus
    cmpl $REALMODE_END_SIGNATURE, RM_OFS(rm_end_signature)
    jne wk_bogus
    cmpl $WAKEUP_REAL_MAGIC, RM_OFS(wakeup_header) + WH_REAL_MAGIC
    jne wk_unprepared

    testl $(1 << WAKEUP_FLAG_BEEP), RM_OFS(wakeup_header) + WH_REALMODE_FLAGS
    jz 4f
    call wk_beep
4:
    testl $(1 << WAKEUP_FLAG_VIDEO_BIOS), RM_OFS(wakeup_header) + WH_REALMODE_FLAGS
    jz 5f
    lcallw $0xc000, $3
    /* The video BIOS keeps none of our segments. */
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $RM_OFS(wk_stack_end), %esp
5:
    testl $(1 << WAKEUP_FLAG_VIDEO_MODE), RM_OFS(wakeup_header) + WH_REALMODE_FLAGS
    jz 6f
    /* The mode saved at boot, set again through the video BIOS. */
    movw RM_OFS(wakeup_header) + WH_VIDEO_MODE, %ax
    movb $0, %ah
    int $0x10
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    movl $RM_OFS(wk_stack_end), %esp
6:
    testl $(1 << WAKEUP_BEHAVIOR_RESTORE_MISC_ENABLE), RM_OFS(wakeup_header) + WH_PMODE_BEHAVIOR
    jz 7f
    movl RM_OFS(wakeup_header) + WH_PMODE_MISC_EN_LOW, %eax
    movl RM_OFS(wakeup_header) + WH_PMODE_MISC_EN_HIGH, %edx
    movl $0x1a0, %ecx
    wrmsr
7:
    /* The rest runs in 32-bit protected mode, paging off, addressed from
     * the copy's physical base in %ebp: the emulator writes the kernel's
     * loaded image back into memory at every reset, the wake-up too, and
     * the kernel's own copy of it has to be put back before paging. */
    movw %cs, %bp
    movzwl %bp, %ebp
    shll $4, %ebp
    lgdtl RM_OFS(wk_gdt_desc)
    movl %cr0, %eax
    orb $1, %al
    movl %eax, %cr0
    .byte 0x66, 0xea
wk_pm32_target:
    .long RM_OFS(wk_pm32)
    .word 0x10
    lin_reloc wk_pm32_target

    .code32
wk_pm32:
    movl $8, %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %ss
    movl %eax, %fs
    movl %eax, %gs
    cld
    movl RM_OFS(wakeup_restore)(%ebp), %edx
    leal RM_OFS(wakeup_restore) + 4(%ebp), %ebx
1:
    testl %edx, %edx
    jz 2f
    movl 0(%ebx), %edi
    movl 4(%ebx), %esi
    movl 8(%ebx), %ecx
    shrl $2, %ecx
    rep movsl
    addl $12, %ebx
    decl %edx
    jmp 1b
2:
    movl RM_OFS(wakeup_header) + WH_PMODE_CR3(%ebp), %eax
    movl %eax, %cr3
    testl $(1 << WAKEUP_BEHAVIOR_RESTORE_CR4), RM_OFS(wakeup_header) + WH_PMODE_BEHAVIOR(%ebp)
    jz 3f
    movl RM_OFS(wakeup_header) + WH_PMODE_CR4(%ebp), %eax
    movl %eax, %cr4
3:
    /* Before paging: the page tables' no-execute bits need EFER.NXE. */
    testl $(1 << WAKEUP_BEHAVIOR_RESTORE_EFER), RM_OFS(wakeup_header) + WH_PMODE_BEHAVIOR(%ebp)
    jz 4f
    movl RM_OFS(wakeup_header) + WH_PMODE_EFER_LOW(%ebp), %eax
    movl RM_OFS(wakeup_header) + WH_PMODE_EFER_HIGH(%ebp), %edx
    movl $0xc0000080, %ecx
    wrmsr
4:
    lgdt RM_OFS(wakeup_header) + WH_PMODE_GDT(%ebp)
    movl RM_OFS(wakeup_header) + WH_PMODE_CR0(%ebp), %eax
    movl %eax, %cr0
    /* Paging is on; this code runs through the identity mapping of low
     * memory until the far jump, whose pointer is pmode_entry:pmode_cs. */
    ljmp *RM_OFS(wakeup_header) + WH_PMODE_ENTRY(%ebp)

    .code16
wk_bogus:
    hlt
    jmp wk_bogus
wk_unprepared:
    jmp wk_unprepared

/* "...-" on the PC speaker. */
wk_beep:
    movw $3, %si
1:
    movw $1355, %bx                 /* 1193181 / 880 Hz */
    movl $125000, %ecx
    call wk_tone
    decw %si
    jnz 1b
    movw $2032, %bx                 /* 1193181 / 587 Hz */
    movl $375000, %ecx
    call wk_tone
    ret

/* A tone of divisor %bx for %ecx delay units, then 125000 units quiet. */
wk_tone:
    movb $0xb6, %al
    outb %al, $0x43
    movb %bl, %al
    outb %al, $0x42
    movb %bh, %al
    outb %al, $0x42
    inb $0x61, %al
    orb $3, %al
    outb %al, $0x61
    call wk_delay
    inb $0x61, %al
    andb $0xfc, %al
    outb %al, $0x61
    movl $125000, %ecx
    call wk_delay
    ret

/* One delay unit is one write to the POST port. */
wk_delay:
    outb %al, $0x80
    decl %ecx
    jnz wk_delay
    ret

    .balign 8
wk_gdt:
    .quad 0
    .quad 0x00cf92000000ffff        /* 0x08: flat data */
    .quad 0x00cf9a000000ffff        /* 0x10: flat 32-bit code */
wk_gdt_end:
wk_gdt_desc:
    .word wk_gdt_end - wk_gdt - 1
wk_gdt_base:
    .long RM_OFS(wk_gdt)
    lin_reloc wk_gdt_base
/* The real-mode interrupt table, for the video BIOS. */
wk_idt:
    .word 0x3ff
    .long 0

rm_ro_end:

/* ---- data */
    .org real_mode_blob + 0x2100
tr_header:
tr_start:       .long 0         /* physical entry of the secondary CPU */
tr_gdt_pad:     .word 0
tr_gdt_limit:   .word 0
tr_gdt_base:    .long 0
tr_status:      .long 0

/* Filled by the kernel before S3; the signature is fixed here. */
    .org real_mode_blob + 0x2140
wakeup_header:
    .fill WH_SIGNATURE, 1, 0
    .long WAKEUP_HEADER_SIGNATURE

/* The kernel's copy of its own image: a count, then {to, from, bytes}
 * records of physical addresses (WAKEUP_RESTORE_MAX of them). */
    .org real_mode_blob + 0x2180
wakeup_restore:
    .long 0
    .fill WAKEUP_RESTORE_MAX * 12, 1, 0

    .org real_mode_blob + 0x2E00
wk_stack:
    .fill 0x800, 1, 0
wk_stack_end:

rm_end_signature:
    .long REALMODE_END_SIGNATURE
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
