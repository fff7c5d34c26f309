/*
 * 32-bit kernel entry.  The boot loader enters startup_32 at its physical
 * address with paging off and ESI pointing at the boot-protocol page.  We
 * build the boot page tables, turn on paging and PAE, identify the CPU, load
 * the real descriptor tables and jump to the C start routine.
 */
#include <tovix/x86/page.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/bootparam.h>
#include <tovix/asm-offsets.h>

#define pa(X) ((X) - __PAGE_OFFSET)

    .section .head.text, "ax"

    .globl startup_32
startup_32:
    /* The counter at the kernel's first instruction: with the stamp taken
     * where the first program starts, the start-up's cost in cycles
     * (guest instructions under -icount shift=0; tools/boot-bench.py
     * reads the pair).  The loader's flat data segment takes the store. */
    rdtsc
    movl %eax, pa(boot_tsc_stamps)
    movl %edx, pa(boot_tsc_stamps) + 4
    /* Our own segments unless the loader asked us to keep its own. */
    testb $KEEP_SEGMENTS, BP_loadflags(%esi)
    jnz 2f
    lgdt pa(boot_gdt_descr)
    movl $(__BOOT_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl %eax, %ss
2:
    movl pa(stack_start), %ecx
    leal -__PAGE_OFFSET(%ecx), %esp

    /* BSS first: everything below relies on it being zero. */
    cld
    xorl %eax, %eax
    movl $pa(__bss_start), %edi
    movl $pa(__bss_stop), %ecx
    subl %edi, %ecx
    shrl $2, %ecx
    rep stosl

    /* Keep the loader's page and command line before anything can reuse them. */
    movl $pa(boot_params), %edi
    movl $(BOOT_PARAMS_SIZE / 4), %ecx
    rep movsl
    movl pa(boot_params) + BP_cmd_line_ptr, %esi
    andl %esi, %esi
    jz 1f
    movl $pa(boot_command_line), %edi
    movl $(COMMAND_LINE_SIZE / 4), %ecx
    rep movsl
    /* A longer line is cut, never left unterminated. */
    movb $0, pa(boot_command_line) + COMMAND_LINE_SIZE - 1
1:
    /* The boot CPU's early microcode update, from the initial archive,
     * still at physical addresses: the loader keeps to them. */
    call load_ucode_bsp

    /*
     * The boot mapping: page-table pages from the brk area, each entered
     * into the next middle-directory slot, until the image plus the room
     * for the first direct-mapping tables is covered.  The same middle
     * directory serves the identity range and the range at 3 GiB.
     */
    movl $pa(__brk_base), %edi
    movl $pa(initial_pg_pmd), %edx
    movl $PTE_IDENT_ATTR, %eax
10:
    leal PDE_IDENT_ATTR(%edi), %ecx
    movl %ecx, (%edx)
    addl $8, %edx
    movl $PTRS_PER_PTE, %ecx
11:
    movl %eax, (%edi)
    movl $0, 4(%edi)
    addl $8, %edi
    addl $PAGE_SIZE, %eax
    decl %ecx
    jnz 11b
    movl $pa(_end) + MAPPING_BEYOND_END + PTE_IDENT_ATTR, %ebp
    cmpl %ebp, %eax
    jb 10b
    addl $__PAGE_OFFSET, %edi
    movl %edi, pa(_brk_end)
    shrl $PAGE_SHIFT, %eax
    movl %eax, pa(max_pfn_mapped)
    movl $pa(initial_pg_fixmap) + PDE_IDENT_ATTR, %eax
    movl %eax, pa(initial_pg_pmd) + 8 * (PTRS_PER_PMD - 1)

    /* For the linker script's check that the brk area holds every table
     * page the loop above takes: what it maps beyond the image, and how
     * much one table page maps. */
    .globl __boot_map_beyond_end, __boot_map_per_table
    .set __boot_map_beyond_end, MAPPING_BEYOND_END
    .set __boot_map_per_table, PTRS_PER_PTE * PAGE_SIZE

    jmp default_entry

/*
 * A secondary CPU, from the real-mode trampoline: protected mode on the
 * flat boot GDT, paging off.  stack_start, early_gdt_descr and
 * initial_code were set for it by the CPU that started it.
 */
    .globl startup_32_smp
startup_32_smp:
    cld
    movl $(__BOOT_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    movl %eax, %fs
    movl %eax, %gs
    movl pa(stack_start), %ecx
    movl %eax, %ss
    leal -__PAGE_OFFSET(%ecx), %esp
    jmp default_entry

/*
 * Shared with the secondary CPUs: control registers, CPU features, paging.
 */
default_entry:
    movl $(CR0_STATE & ~X86_CR0_PG), %eax
    movl %eax, %cr0
    pushl $0
    popfl
    movl $-1, pa(new_cpu_data) + CPUINFO_cpuid_level

    /* CPUID exists when the ID flag can be toggled. */
    pushfl
    popl %eax
    movl %eax, %ecx
    xorl $X86_EFLAGS_ID, %eax
    pushl %eax
    popfl
    pushfl
    popl %eax
    xorl %ecx, %eax
    pushl %ecx
    popfl
    testl $X86_EFLAGS_ID, %eax
    jz enable_paging

    xorl %eax, %eax
    cpuid
    movl %eax, pa(new_cpu_data) + CPUINFO_cpuid_level
    movl $1, %eax
    cpuid
    andl $~1, %edx              /* anything besides the FPU? */
    jz enable_paging
    movl pa(mmu_cr4_features), %eax
    movl %eax, %cr4
    testb $X86_CR4_PAE, %al
    jz enable_paging

    movl $0x80000000, %eax
    cpuid
    subl $0x80000001, %eax
    cmpl $(0x8000ffff - 0x80000001), %eax
    ja enable_paging
    call verify_cpu
    movl $0x80000001, %eax
    cpuid
    btl $20, %edx               /* no-execute */
    jnc enable_paging
    movl $MSR_EFER, %ecx
    rdmsr
    btsl $EFER_NX_BIT, %eax
    wrmsr

enable_paging:
    movl $pa(initial_page_table), %eax
    movl %eax, %cr3
    movl $CR0_STATE, %eax
    movl %eax, %cr0
    ljmp $__BOOT_CS, $1f
1:
    addl $__PAGE_OFFSET, %esp
    movl setup_once_ref, %eax
    andl %eax, %eax
    jz 1f
    call *%eax
1:
    /* Identify the CPU: family 4 unless CPUID says more. */
    movb $4, new_cpu_data + CPUINFO_x86
    movl new_cpu_data + CPUINFO_cpuid_level, %eax
    cmpl $-1, %eax
    je is486
    xorl %eax, %eax
    cpuid
    movl %eax, new_cpu_data + CPUINFO_cpuid_level
    movl %ebx, new_cpu_data + CPUINFO_x86_vendor_id
    movl %edx, new_cpu_data + CPUINFO_x86_vendor_id + 4
    movl %ecx, new_cpu_data + CPUINFO_x86_vendor_id + 8
    orl %eax, %eax
    jz is486
    movl $1, %eax
    cpuid
    movb %al, %cl
    andb $0x0f, %ah
    movb %ah, new_cpu_data + CPUINFO_x86
    andb $0xf0, %al
    shrb $4, %al
    movb %al, new_cpu_data + CPUINFO_x86_model
    andb $0x0f, %cl
    movb %cl, new_cpu_data + CPUINFO_x86_mask
    movl %edx, new_cpu_data + CPUINFO_x86_capability

is486:
    movl %cr0, %eax
    andl $0x80000011, %eax
    orl $0x50022, %eax
    movl %eax, %cr0
    lgdt early_gdt_descr
    lidt idt_descr
    ljmp $(__KERNEL_CS), $1f
1:
    movl $(__KERNEL_DS), %eax
    movl %eax, %ss
    movl $(__USER_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    movl $(__KERNEL_PERCPU), %eax
    movl %eax, %fs
    movl $(__KERNEL_STACK_CANARY), %eax
    movl %eax, %gs
    xorl %eax, %eax
    lldt %ax
    pushl $0
    jmp *(initial_code)

/*
 * CPU 0 restarting after it was taken offline.
 */
    .globl start_cpu0
start_cpu0:
    movl stack_start, %esp
    jmp *(initial_code)

/*
 * Checks the features a PAE kernel cannot run without.  The verdict is not
 * acted on here; the lasting effect is that Intel parts which can hide the
 * no-execute bit behind the misc-enable MSR get it back.
 */
verify_cpu:
    pushl %ebx
    movl $1, %eax
    cpuid
    andl $0x8141, %edx
    movl $0, %eax
    cmpl $0x8141, %edx
    je 1f
    movl $1, %eax
1:
    xorl %eax, %eax
    cpuid
    cmpl $0x756e6547, %ebx      /* "Genu" */
    jne 9f
    cmpl $0x49656e69, %edx      /* "ineI" */
    jne 9f
    cmpl $0x6c65746e, %ecx      /* "ntel" */
    jne 9f
    movl $1, %eax
    cpuid
    movl %eax, %ebx
    shrl $8, %eax
    andl $0xf, %eax             /* family */
    cmpl $6, %eax
    ja 2f
    jb 9f
    movl %ebx, %eax
    shrl $4, %eax
    andl $0xf, %eax             /* model */
    movl %ebx, %ecx
    shrl $12, %ecx
    andl $0xf0, %ecx            /* extended model */
    orl %ecx, %eax
    cmpl $0xd, %eax
    jb 9f
2:
    movl $MSR_IA32_MISC_ENABLE, %ecx
    rdmsr
    btrl $2, %edx               /* bit 34: execute-disable hidden */
    jnc 9f
    wrmsr
9:
    popl %ebx
    ret

/*
 * Boot-CPU set-up done once, right after paging is on: the early IDT and
 * the canary segment's base.
 */
setup_once:
    movl $idt_table, %edi
    movl $early_idt_handlers, %eax
    movl $NUM_EXCEPTION_VECTORS, %ecx
1:
    movl %eax, (%edi)
    movl %eax, 4(%edi)
    movl $(0x8E000000 + __KERNEL_CS), 2(%edi)
    addl $EARLY_IDT_HANDLER_SIZE, %eax
    addl $8, %edi
    decl %ecx
    jnz 1b

    movl $(IDT_ENTRIES - NUM_EXCEPTION_VECTORS), %ecx
    movl $ignore_int, %edx
    movl $(__KERNEL_CS << 16), %eax
    movw %dx, %ax
    movw $0x8E00, %dx
2:
    movl %eax, (%edi)
    movl %edx, 4(%edi)
    addl $8, %edi
    decl %ecx
    jnz 2b

    movl $gdt_page, %eax
    movl $stack_canary, %ecx
    movw %cx, 8 * GDT_ENTRY_STACK_CANARY + 2(%eax)
    shrl $16, %ecx
    movb %cl, 8 * GDT_ENTRY_STACK_CANARY + 4(%eax)
    movb %ch, 8 * GDT_ENTRY_STACK_CANARY + 7(%eax)

    andl $0, setup_once_ref
    ret

/*
 * Exceptions before the trap table exists.  Each stub pushes a zero where
 * the processor pushes no error code, then its vector, so the frame below
 * is the same for every vector.
 */
    .balign 4
    .globl early_idt_handlers
early_idt_handlers:
    i = 0
    .rept NUM_EXCEPTION_VECTORS
0:
    .if ((EXCEPTION_ERRCODE_MASK >> i) & 1) == 0
    pushl $0
    .endif
    pushl $i
    jmp early_idt_handler
    .fill 0b + EARLY_IDT_HANDLER_SIZE - ., 1, 0xcc
    i = i + 1
    .endr

early_idt_handler:
    cld
    cmpl $2, (%esp)             /* NMI: nothing to do this early */
    je is_nmi
    cmpl $2, early_recursion_flag
    je hlt_loop
    incl early_recursion_flag

    pushl %eax
    pushl %ecx
    pushl %edx
    pushl %ds
    pushl %es
    movl $(__KERNEL_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    /* Frame: es ds edx ecx eax vector error eip cs eflags */
    cmpl $(__KERNEL_CS), 32(%esp)
    jne 10f
    leal 28(%esp), %eax         /* the saved EIP */
    pushl %eax
    call early_fixup_exception
    addl $4, %esp
    andl %eax, %eax
    jnz ex_entry

10:
    pushl %ebx
    pushl %ebp
    pushl %esi
    pushl %edi
    movl %esp, %eax
    pushl %eax                  /* the frame */
    call early_idt_report       /* prints and never returns */
hlt_loop:
    cli
    hlt
    jmp hlt_loop

ex_entry:
    popl %es
    popl %ds
    popl %edx
    popl %ecx
    popl %eax
    decl early_recursion_flag
is_nmi:
    addl $8, %esp               /* vector and error code */
    iret

/* Any other vector this early: report it and carry on. */
    .balign 4
ignore_int:
    cld
    cmpl $2, early_recursion_flag
    je hlt_loop
    incl early_recursion_flag
    pushl %eax
    pushl %ecx
    pushl %edx
    pushl %es
    pushl %ds
    movl $(__KERNEL_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    leal 20(%esp), %eax         /* the hardware frame */
    pushl %eax
    call early_ignore_int_report
    addl $4, %esp
    popl %ds
    popl %es
    popl %edx
    popl %ecx
    popl %eax
    decl early_recursion_flag
    iret

/*
 * Data.
 */
    .section .data
    .balign 4
    .globl stack_start
stack_start:
    .long init_thread_union + THREAD_SIZE
    .globl initial_code
initial_code:
    .long i386_start_kernel
setup_once_ref:
    .long setup_once
    .globl early_recursion_flag
early_recursion_flag:
    .long 0
    /* In .data, not the BSS that is cleared after the first one is taken. */
    .balign 8
    .globl boot_tsc_stamps
boot_tsc_stamps:
    .quad 0, 0

    .balign 4
boot_gdt_descr:
    .word __BOOT_DS + 7
    .long pa(boot_gdt)

    .word 0                     /* align the descriptors' base words */
    .globl idt_descr
idt_descr:
    .word IDT_ENTRIES * 8 - 1
    .long idt_table

    .word 0
    .globl early_gdt_descr
early_gdt_descr:
    .word GDT_ENTRIES * 8 - 1
    .long gdt_page

    .balign 8
    .globl boot_gdt
boot_gdt:
    .fill GDT_ENTRY_BOOT_CS, 8, 0
    .quad 0x00cf9a000000ffff    /* flat code */
    .quad 0x00cf92000000ffff    /* flat data */

/*
 * The page-directory-pointer table: identity and 3 GiB share one middle
 * directory.  PAE allows only the present bit here.
 */
    .section .data..page_aligned, "aw"
    .balign 4096
    .globl initial_page_table
initial_page_table:
    .long pa(initial_pg_pmd) + PGD_IDENT_ATTR, 0
    .long 0, 0
    .long 0, 0
    .long pa(initial_pg_pmd) + PGD_IDENT_ATTR, 0
    .fill 4096 - 32, 1, 0

    .section .bss..page_aligned, "aw", @nobits
    .balign 4096
    .globl initial_pg_pmd
initial_pg_pmd:
    .fill 4096, 1, 0
    .globl initial_pg_fixmap
initial_pg_fixmap:
    .fill 4096, 1, 0
    .globl swapper_pg_dir
swapper_pg_dir:
    .fill 4096, 1, 0
    .globl empty_zero_page
empty_zero_page:
    .fill 4096, 1, 0
    .globl idt_table
idt_table:
    .fill IDT_ENTRIES * 8, 1, 0

/* The boot CPU's stack-pointer words, fixed before any C code runs. */
    .section .data..percpu, "aw"
    .balign 4
    .globl kernel_stack
kernel_stack:
    .long init_thread_union + THREAD_SIZE - 20
