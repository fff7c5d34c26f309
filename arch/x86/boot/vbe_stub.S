/*
 * One video BIOS call from the 32-bit hand-off.  This image is copied to
 * VBE_STUB_BASE and entered there (flat 32-bit segments, paging and
 * interrupts off) as a plain function without arguments: it takes the
 * registers from the block at VBE_REGS, drops to real mode through 16-bit
 * protected-mode segments (so the hidden segment limits are the 64 KiB real
 * mode expects), runs int 0x10 with the real-mode vector table, stores the
 * returned registers back, and returns in protected mode with the caller's
 * descriptor tables and segment registers.  Interrupts stay off on return.
 *
 * Every address is either an offset from the image's start (real mode and
 * the 16-bit segments, based at VBE_STUB_BASE) or VBE_STUB_BASE plus that
 * offset (flat 32-bit code), so the image runs only at its copy.
 */
#include "vbe.h"

#define OFF(x) ((x) - vbe_stub_start)
#define ABS(x) (VBE_STUB_BASE + OFF(x))

#define SEL_CODE32 0x08
#define SEL_DATA32 0x10
#define SEL_CODE16 0x18
#define SEL_DATA16 0x20

    .section .shim.text, "ax"
    .globl vbe_stub_start, vbe_stub_end
    .hidden vbe_stub_start, vbe_stub_end

    .code32
vbe_stub_start:
    pushal
    movw %cs, ABS(saved_cs)
    movw %ds, ABS(saved_ds)
    movw %es, ABS(saved_es)
    movw %fs, ABS(saved_fs)
    movw %gs, ABS(saved_gs)
    movw %ss, ABS(saved_ss)
    movl %esp, ABS(saved_esp)
    sgdt ABS(saved_gdtr)
    sidt ABS(saved_idtr)
    lgdt ABS(stub_gdtr)
    ljmp $SEL_CODE16, $OFF(pm16)

    .code16
pm16:
    movw $SEL_DATA16, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %gs
    movw %ax, %ss
    lidtl OFF(rm_idtr)
    movl %cr0, %eax
    andl $~1, %eax
    movl %eax, %cr0
    ljmp $VBE_STUB_SEG, $OFF(rm)

rm:
    movw %cs, %ax
    movw %ax, %ds
    movw %ax, %ss
    movl $VBE_STACK_TOP, %esp
    xorw %ax, %ax
    movw %ax, %fs
    movw %ax, %gs
    movw VBE_REGS + VR_ES, %es
    movl VBE_REGS + VR_EBX, %ebx
    movl VBE_REGS + VR_ECX, %ecx
    movl VBE_REGS + VR_EDX, %edx
    movl VBE_REGS + VR_ESI, %esi
    movl VBE_REGS + VR_EDI, %edi
    movl VBE_REGS + VR_EAX, %eax
    int $0x10
    pushfl
    cli
    cld
    /* The BIOS owes us no DS: ours again, through the stack. */
    pushw %ds
    pushw %cs
    popw %ds
    movl %eax, VBE_REGS + VR_EAX
    popw %ax
    movl %ebx, VBE_REGS + VR_EBX
    movl %ecx, VBE_REGS + VR_ECX
    movl %edx, VBE_REGS + VR_EDX
    movl %esi, VBE_REGS + VR_ESI
    movl %edi, VBE_REGS + VR_EDI
    movw %es, VBE_REGS + VR_ES
    popl %eax
    movl %eax, VBE_REGS + VR_EFLAGS

    lgdtl OFF(stub_gdtr)
    movl %cr0, %eax
    orl $1, %eax
    movl %eax, %cr0
    ljmpl $SEL_CODE32, $ABS(pm32)

    .code32
pm32:
    movw $SEL_DATA32, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %ss
    lgdt ABS(saved_gdtr)
    lidt ABS(saved_idtr)
    movw ABS(saved_ss), %ss
    movl ABS(saved_esp), %esp
    movw ABS(saved_fs), %fs
    movw ABS(saved_gs), %gs
    movw ABS(saved_es), %es
    movzwl ABS(saved_cs), %eax
    movw ABS(saved_ds), %ds
    pushl %eax
    pushl $ABS(back)
    lret
back:
    popal
    ret

    .balign 8
stub_gdt:
    .quad 0
    .quad 0x00cf9a000000ffff                        /* 32-bit flat code */
    .quad 0x00cf92000000ffff                        /* 32-bit flat data */
    .quad 0x00009a000000ffff | (VBE_STUB_BASE << 16) /* 16-bit code at the image */
    .quad 0x000092000000ffff | (VBE_STUB_BASE << 16) /* 16-bit data at the image */
stub_gdt_end:
stub_gdtr:
    .word stub_gdt_end - stub_gdt - 1
    .long ABS(stub_gdt)
    .balign 4
rm_idtr:
    .word 0x3ff
    .long 0
    .balign 4
saved_gdtr:
    .word 0
    .long 0
    .balign 4
saved_idtr:
    .word 0
    .long 0
    .balign 4
saved_esp:
    .long 0
saved_cs:
    .word 0
saved_ds:
    .word 0
saved_es:
    .word 0
saved_fs:
    .word 0
saved_gs:
    .word 0
saved_ss:
    .word 0
vbe_stub_end:
