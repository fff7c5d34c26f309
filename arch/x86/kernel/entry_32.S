/*
 * Exception and interrupt entry, and the return path they share.
 *
 * Every entry builds a pt_regs frame on the kernel stack (the processor's
 * frame on top, then orig_ax, then the registers saved here), loads the
 * kernel's data, per-CPU and canary segments, and calls C with the frame's
 * address (cdecl: arguments on the stack).  Interrupts go to the pipeline,
 * never to a device handler: its answer says whether the root domain's exit
 * work (preemption, signals) may run on the way out.  Exceptions go to
 * their trap handler; a nonzero answer means the co-kernel consumed the
 * trap and the frame is restored as it is.
 *
 * Everything here runs with hardware interrupts off (interrupt gates); the
 * return path turns them off again before its last tests, so nothing slips
 * in between testing the work flags or the preemption count and the iret.
 *
 * Segment loads and the iret on the way out may fault on a user's bad
 * selectors: the exception table turns a bad data segment into a null one
 * and a failed iret into an ordinary trap (iret_exc).
 */
#include <tovix/x86/segment.h>
#include <tovix/x86/page.h>
#include <tovix/x86/entry.h>
#include <tovix/asm-offsets.h>
#include <uapi/tovix/errno.h>

#define SEGMENT_RPL_MASK 0x3
#define USER_RPL 0x3
/* The big (B) bit of a data descriptor's attributes as LAR returns them: a
 * stack segment without it is 16-bit. */
#define DESC_B_FLAG 0x400000

/* This CPU's 16-bit-stack descriptor, reached through FS. */
#define GDT_ESPFIX_SS %fs:gdt_page + (GDT_ENTRY_ESPFIX_SS * 8)

/* Slots of sys_call_table; numbers from here up (compared unsigned, so
 * negative ones too) belong to the co-kernel or to nobody. */
#define NR_syscalls 357

/* thread_info flag masks of the system-call paths: work on entry (with
 * and without auditing), all work on exit (with and without auditing),
 * and the exit work that reports the call to a tracer. */
#define _TIF_WORK_SYSCALL_ENTRY 0x100801d1
#define _TIF_WORK_SYSCALL_ENTRY_NOAUDIT 0x10080151
#define _TIF_ALLWORK_MASK 0x1008feff
#define _TIF_ALLWORK_NOAUDIT 0x1008fe7f
#define _TIF_WORK_SYSCALL_EXIT 0x10080091
/* Seccomp's flag, part of both entry masks: its check runs first, and the
 * rest of the entry work only when another flag asks for it. */
#define _TIF_SECCOMP 0x100
#define _TIF_WORK_SYSCALL_ENTRY_NOSECCOMP (_TIF_WORK_SYSCALL_ENTRY & ~_TIF_SECCOMP)

/* oflux_flags: every call visits the co-kernel hook; the task runs over
 * the head domain. */
#define _TIP_NOTIFY 0x2
#define _TIP_HEAD 0x4

/* The audit architecture code of a 32-bit x86 call. */
#define AUDIT_ARCH_I386 0x40000003

/* The highest user stack pointer from which the SYSENTER path reads the
 * sixth argument: the word must lie wholly below the kernel's space. */
#define SYSENTER_BP_LIMIT (0xc0000000 - 3)

/* A task's sp0 sits this far below the top of its stack block, whose base
 * holds thread_info (copy_thread and cpu_init place it so). */
#define STACK_TOP_PAD 8

/* The argument copies SYSCALL_CALL leaves below the frame. */
#define SYSCALL_ARGS_SIZE (6 * 4)

.macro EXTABLE from, to
    .pushsection "__ex_table", "a"
    .balign 4
    .long (\from) - .
    .long (\to) - .
    .popsection
.endm

/* After the stub pushed orig_ax: the rest of pt_regs, then the kernel's
 * segments. */
.macro SAVE_ALL
    SAVE_REGS
    LOAD_KERNEL_SEGS
.endm

.macro LOAD_KERNEL_SEGS
    movl $(__USER_DS), %edx
    movl %edx, %ds
    movl %edx, %es
    movl $(__KERNEL_PERCPU), %edx
    movl %edx, %fs
    movl $(__KERNEL_STACK_CANARY), %edx
    movl %edx, %gs
.endm

/* LOAD_KERNEL_SEGS in four instructions: each selector comes with a
 * dummy offset from a far pointer in read-only data.  The pointers are read
 * through SS, the one segment the entry has not taken from the caller;
 * so only for entries where SS is the kernel's flat stack segment for
 * certain (a system call: the gate or SYSENTER loaded it), never where an
 * interrupted kernel may be on the 16-bit stack segment.  Clobbers %edx. */
.macro LOAD_KERNEL_SEGS_SS
    lds %ss:kernel_seg_data, %edx
    les %ss:kernel_seg_data, %edx
    lfs %ss:kernel_seg_percpu, %edx
    lgs %ss:kernel_seg_canary, %edx
.endm

    .pushsection .rodata, "a"
    .balign 8
kernel_seg_data:
    .long 0
    .word __USER_DS
    .balign 8
kernel_seg_percpu:
    .long 0
    .word __KERNEL_PERCPU
    .balign 8
kernel_seg_canary:
    .long 0
    .word __KERNEL_STACK_CANARY
    .popsection

/* The general registers, then the segment registers: a selector that no
 * longer loads becomes the null selector (the slot is zeroed and the pop
 * tried again), so a task that loaded a bad one resumes instead of
 * faulting in the kernel for ever. */
.macro RESTORE_REGS
    popl %ebx
    popl %ecx
    popl %edx
    popl %esi
    popl %edi
    popl %ebp
    popl %eax
91: popl %ds
92: popl %es
93: popl %fs
94: popl %gs
    .pushsection .fixup, "ax"
95: movl $0, (%esp)
    jmp 91b
96: movl $0, (%esp)
    jmp 92b
97: movl $0, (%esp)
    jmp 93b
98: movl $0, (%esp)
    jmp 94b
    .popsection
    EXTABLE 91b, 95b
    EXTABLE 92b, 96b
    EXTABLE 93b, 97b
    EXTABLE 94b, 98b
.endm

/* %ebp = the current thread_info, from the per-CPU stack-top word. */
.macro GET_THREAD_INFO reg
    movl %fs:kernel_stack, \reg
    subl $(THREAD_SIZE - 20), \reg
.endm

/* Back from the 16-bit stack segment to the flat kernel stack: the same
 * linear address, seen through the flat selector.  FS must be the per-CPU
 * segment already; clobbers %eax. */
.macro UNWIND_ESPFIX_STACK
    movl %ss, %eax
    cmpw $(__ESPFIX_SS), %ax
    jne 27f
    movl $(__KERNEL_DS), %eax
    movl %eax, %ds
    movl %eax, %es
    movb GDT_ESPFIX_SS + 4, %al
    movb GDT_ESPFIX_SS + 7, %ah
    shll $16, %eax
    addl %esp, %eax
    pushl $(__KERNEL_DS)
    pushl %eax
    lss (%esp), %esp
27:
.endm

/* An entry that trapped on the first instruction of the SYSENTER path is
 * still on the TSS's tiny SYSENTER stack: move to the task stack (sp0, a
 * fixed distance below) and make the frame show the instruction just past
 * the stack switch. */
.macro FIX_STACK offset, ok, label
    cmpw $(__KERNEL_CS), 4(%esp)
    jne \ok
\label:
    movl TSS_sysenter_sp0 + \offset(%esp), %esp
    pushfl
    pushl $(__KERNEL_CS)
    pushl $sysenter_past_esp
.endm

    .section .entry.text, "ax"

/*
 * A new task's first instructions: __switch_to returned here with the
 * previous task in EAX, on the pt_regs frame copy_thread built.
 * schedule_tail finishes that task's switch (and unlocks the run queue);
 * then the new task runs with hardware interrupts on.
 */
    .balign 16
    .globl ret_from_fork
ret_from_fork:
    sti
    pushl %eax
    call schedule_tail
    popl %eax
    GET_THREAD_INFO %ebp
    pushl $0x0202
    popfl
    /* The child returns to user mode as from the fork call, with the ax
     * copy_thread prepared. */
    jmp syscall_exit

    .balign 16
    .globl ret_from_kernel_thread
ret_from_kernel_thread:
    pushl %eax
    call schedule_tail
    popl %eax
    GET_THREAD_INFO %ebp
    pushl $0x0202
    popfl
    pushl PT_EBP(%esp)          /* the argument */
    call *PT_EBX+4(%esp)        /* the thread function */
    addl $4, %esp
    /* Back from the function: the thread has executed a user program,
     * whose first return to user mode sees 0 as the result. */
    movl $0, PT_EAX(%esp)
    jmp syscall_exit

/*
 * Calls the table slot of the number in EAX with a copy of the six argument
 * words (handlers are cdecl and may overwrite their argument slots; the
 * saved user registers must come back unchanged) and stores the result as
 * the frame's ax.
 */
.macro SYSCALL_CALL
    pushl PT_EBP(%esp)
    pushl PT_EDI+4(%esp)
    pushl PT_ESI+8(%esp)
    pushl PT_EDX+12(%esp)
    pushl PT_ECX+16(%esp)
    pushl PT_EBX+20(%esp)
    call *sys_call_table(, %eax, 4)
.endm

/*
 * The audit reports of a call whose only work is auditing.  AUDIT_ENTRY:
 * the architecture word, the number (in EAX) and the first four arguments;
 * EAX holds the number again afterwards.  AUDIT_EXIT, entered with
 * interrupts off: the result (a success unless it is an error number) with
 * interrupts on; it leaves them off with the flags reread into ECX.
 */
.macro AUDIT_ENTRY
    pushl PT_ESI(%esp)
    pushl PT_EDX+4(%esp)
    pushl PT_ECX+8(%esp)
    pushl PT_EBX+12(%esp)
    pushl %eax
    pushl $(AUDIT_ARCH_I386)
    call __audit_syscall_entry
    addl $24, %esp
    movl PT_ORIG_EAX(%esp), %eax
.endm

.macro AUDIT_EXIT
    sti
    movl PT_EAX(%esp), %edx
    xorl %eax, %eax
    cmpl $0xfffff000, %edx
    setbe %al
    pushl %edx
    pushl %eax
    call __audit_syscall_exit
    addl $8, %esp
    cli
    movl TI_flags(%ebp), %ecx
.endm

.macro SYSCALL_DISPATCH
    SYSCALL_CALL
    addl $(SYSCALL_ARGS_SIZE), %esp
    movl %eax, PT_EAX(%esp)
.endm

/*
 * System calls through int 0x80: a trap gate callable from user mode, so
 * hardware interrupts stay as the caller had them.
 *
 * Handlers that need the frame itself (sigreturn, execve, fork) reach it
 * through current_pt_regs(), not through their argument copies.
 */
    .balign 16
    .globl system_call
system_call:
    pushl %eax                  /* orig_ax: the number */
    SAVE_REGS
    LOAD_KERNEL_SEGS_SS
    GET_THREAD_INFO %ebp
    /* The co-kernel sees the call first when the task asked for it and
     * whenever the number lies beyond the table (its own services). */
    testl $(_TIP_NOTIFY), TI_oflux_flags(%ebp)
    jnz syscall_oflux
    cmpl $(NR_syscalls), %eax
    jae syscall_oflux
    /* The number is inside the table already: only one that comes back
     * from the co-kernel (syscall_root) is bounded again. */
    testl $(_TIF_WORK_SYSCALL_ENTRY), TI_flags(%ebp)
    jnz syscall_trace_entry
syscall_call:
    SYSCALL_DISPATCH
    .globl syscall_exit
syscall_exit:
    /* The last test of the work flags and the return are atomic with
     * respect to interrupts: a flag set after the test cannot be lost. */
    cli
    testl $(_TIF_ALLWORK_MASK), TI_flags(%ebp)
    jnz syscall_exit_work_load
    /* Every frame here came from user mode (or vm86, where any stack
     * segment restores with a plain iret): the flat user stack segment
     * needs none of restore_all's tests, anything else takes them all. */
    cmpw $(__USER_DS), PT_OLDSS(%esp)
    je restore_nocheck
    jmp restore_all

syscall_root:
    testl $(_TIF_WORK_SYSCALL_ENTRY), TI_flags(%ebp)
    jnz syscall_trace_entry
    cmpl $(NR_syscalls), %eax
    jb syscall_call

syscall_badsys:
    movl $(-ENOSYS), PT_EAX(%esp)
    jmp syscall_exit

syscall_oflux:
    movl %esp, %eax
    pushl %eax
    call __oflux_notify_syscall
    addl $4, %esp
    /* Over the head domain the task goes back at once: no root-domain
     * work of any kind. */
    testl $(_TIP_HEAD), TI_oflux_flags(%ebp)
    jnz syscall_head_return
    /* Handled by the co-kernel, which left the result in ax. */
    testl %eax, %eax
    jnz syscall_exit
    movl PT_ORIG_EAX(%esp), %eax
    jmp syscall_root

syscall_head_return:
    cli
    jmp restore_all

/* Auditing alone reports the call and makes it, as the SYSENTER path does;
 * any other entry work takes the full way below. */
syscall_trace_entry:
    testl $(_TIF_WORK_SYSCALL_ENTRY_NOAUDIT), TI_flags(%ebp)
    jnz syscall_trace_entry_full
    AUDIT_ENTRY
    cmpl $(NR_syscalls), %eax
    jae syscall_badsys
    jmp syscall_call

/* A tracer (or seccomp) sees the call before it runs and may change its
 * number and arguments; -ENOSYS stands in ax unless it sets a result. */
syscall_trace_entry_full:
    movl $(-ENOSYS), PT_EAX(%esp)
    /* Seccomp decides before anything else sees the call; a refused call
     * leaves its result in the frame and is not made. */
    testl $(_TIF_SECCOMP), TI_flags(%ebp)
    jz syscall_trace_enter_call
    pushl PT_ORIG_EAX(%esp)
    call __secure_computing
    addl $4, %esp
    testl %eax, %eax
    jnz syscall_exit
    movl PT_ORIG_EAX(%esp), %eax
    testl $(_TIF_WORK_SYSCALL_ENTRY_NOSECCOMP), TI_flags(%ebp)
    jnz syscall_trace_enter_call
    cmpl $(NR_syscalls), %eax
    jae syscall_badsys
    jmp syscall_call
syscall_trace_enter_call:
    movl %esp, %eax
    pushl %eax
    call syscall_trace_enter
    addl $4, %esp
    cmpl $(NR_syscalls), %eax
    jae syscall_exit
    jmp syscall_call

/* Exit work.  ECX holds the flags, read with interrupts off.  Auditing
 * alone reports the result (a success unless it is an error number) and
 * leaves as a call without work does, unless other work came up meanwhile. */
syscall_exit_work_load:
    movl TI_flags(%ebp), %ecx
syscall_exit_work:
    testl $(_TIF_ALLWORK_NOAUDIT), %ecx
    jnz syscall_exit_work_full
    AUDIT_EXIT
    testl $(_TIF_ALLWORK_NOAUDIT), %ecx
    jnz syscall_exit_work_full
    cmpw $(__USER_DS), PT_OLDSS(%esp)
    je restore_nocheck
    jmp restore_all

/* The tracer's report, else rescheduling and signals. */
syscall_exit_work_full:
    testl $(_TIF_WORK_SYSCALL_EXIT), %ecx
    jz work_pending
    sti
    movl %esp, %eax
    pushl %eax
    call syscall_trace_leave
    addl $4, %esp
    jmp resume_userspace

/*
 * System calls through SYSENTER (the vDSO's entry).  The processor arrives
 * on this CPU's SYSENTER stack (the tail of its TSS) with interrupts off,
 * EBP holding the user stack pointer and nothing else saved: the user-mode
 * frame an int 0x80 would have left is built here by hand, returning to
 * the task's sysenter_return.
 *
 * Unlike a gate, SYSENTER leaves the caller's EFLAGS live apart from IF:
 * a nested-task flag would make the kernel's next iret a task return (a
 * fault), a trap flag would step through the kernel and the alignment
 * check does not belong to kernel code.  They are saved in the frame for
 * the return and cleared as soon as the frame is built, before anything
 * they could disturb runs.
 */
#define X86_EFLAGS_FIXED 0x00000002
#define X86_EFLAGS_TF 0x00000100
#define X86_EFLAGS_NT 0x00004000
/* Flags SYSEXIT cannot give back (it leaves the kernel's live): a frame
 * that holds any of them returns with iret. */
#define SYSEXIT_LOST_FLAGS (X86_EFLAGS_TF | X86_EFLAGS_NT | X86_EFLAGS_AC)

    .balign 16
    .globl ia32_sysenter_target
ia32_sysenter_target:
    movl TSS_sysenter_sp0(%esp), %esp
    .globl sysenter_past_esp
sysenter_past_esp:
    pushl $(__USER_DS)          /* ss */
    pushl %ebp                  /* sp */
    pushfl
    orl $(X86_EFLAGS_IF), (%esp)
sysenter_flags_saved:
    /* NT, AC and DF stay the caller's until the frame is built (plain
     * pushes and segment loads, which none of them affects; TF cannot be
     * set here, see sysenter_stepped). */
    pushl $(__USER_CS)
    /* sysenter_return, in thread_info at the base of this stack block
     * (four words pushed so far). */
    pushl (TI_sysenter_return - THREAD_SIZE + STACK_TOP_PAD + 4 * 4)(%esp)
    pushl %eax                  /* orig_ax */
    /* No cld: the popfl below clears DF. */
    SAVE_REGS_KEEP_DF
    LOAD_KERNEL_SEGS_SS
sysenter_frame_saved:
    /* NT, TF, AC and DF off, interrupts on. */
    pushl $(X86_EFLAGS_FIXED | X86_EFLAGS_IF)
    popfl

    /* The sixth argument lies on the user stack. */
    cmpl $(SYSENTER_BP_LIMIT), %ebp
    jae sysenter_badarg
1:  movl (%ebp), %ebp
    movl %ebp, PT_EBP(%esp)
    EXTABLE 1b, sysenter_badarg

    GET_THREAD_INFO %ebp
    testl $(_TIP_NOTIFY), TI_oflux_flags(%ebp)
    jnz sysenter_oflux
    cmpl $(NR_syscalls), %eax
    jae sysenter_oflux
    /* Inside the table: the number is bounded again only when it comes
     * back from the co-kernel or the audit code (sysenter_do_call). */
    testl $(_TIF_WORK_SYSCALL_ENTRY), TI_flags(%ebp)
    jnz sysenter_audit
sysenter_call:
    SYSCALL_CALL
    /* SYSEXIT needs neither the stack pointer nor the frame's ax: the
     * argument copies stay below the frame and the result stays in EAX.
     * Every way off this fast path pops the copies and stores the result
     * first (sysenter_call_work, sysenter_call_iret); the way back on
     * (sysenter_exit) reloads the result and steps below the frame again. */
    cli
    testl $(_TIF_ALLWORK_MASK), TI_flags(%ebp)
    jnz sysenter_call_work
    testl $(SYSEXIT_LOST_FLAGS), PT_EFLAGS+SYSCALL_ARGS_SIZE(%esp)
    jnz sysenter_call_iret
sysenter_sysexit:
    /* SYSEXIT resumes at EDX on stack ECX; EAX carries the result. */
    movl PT_EIP+SYSCALL_ARGS_SIZE(%esp), %edx
    movl PT_OLDESP+SYSCALL_ARGS_SIZE(%esp), %ecx
    xorl %ebp, %ebp
2:  mov PT_FS+SYSCALL_ARGS_SIZE(%esp), %fs
3:  mov PT_GS+SYSCALL_ARGS_SIZE(%esp), %gs
    sti
    sysexit
    /* A user FS or GS that no longer loads becomes the null selector. */
    .pushsection .fixup, "ax"
4:  movl $0, PT_FS+SYSCALL_ARGS_SIZE(%esp)
    jmp 2b
5:  movl $0, PT_GS+SYSCALL_ARGS_SIZE(%esp)
    jmp 3b
    .popsection
    EXTABLE 2b, 4b
    EXTABLE 3b, 5b

sysenter_call_work:
    addl $(SYSCALL_ARGS_SIZE), %esp
    movl %eax, PT_EAX(%esp)
    movl TI_flags(%ebp), %ecx
    jmp sysexit_audit

sysenter_call_iret:
    addl $(SYSCALL_ARGS_SIZE), %esp
    movl %eax, PT_EAX(%esp)
    jmp restore_all

sysenter_root:
    testl $(_TIF_WORK_SYSCALL_ENTRY), TI_flags(%ebp)
    jnz sysenter_audit
sysenter_do_call:
    cmpl $(NR_syscalls), %eax
    jb sysenter_call
    movl $(-ENOSYS), PT_EAX(%esp)
sysenter_after_call:
    cli
    movl TI_flags(%ebp), %ecx
    testl $(_TIF_ALLWORK_MASK), %ecx
    jnz sysexit_audit
/* With interrupts off, the frame on top of the stack and ax in it. */
sysenter_exit:
    testl $(SYSEXIT_LOST_FLAGS), PT_EFLAGS(%esp)
    jnz restore_all
    movl PT_EAX(%esp), %eax
    subl $(SYSCALL_ARGS_SIZE), %esp
    jmp sysenter_sysexit

/*
 * A single step into SYSENTER: the debug trap hit the entry's first
 * instruction and came back here on the task stack (see debug), with the
 * trap flag cleared in the kernel.  The frame gets the flags the caller
 * had, trap flag included, from the trap's own frame, which is still on
 * this CPU's SYSENTER stack (nothing ran there since: interrupts are off).
 * So the step is not lost: it traps once the call has returned.
 */
sysenter_stepped:
    pushl $(__USER_DS)          /* ss */
    pushl %ebp                  /* sp */
    pushl $(X86_EFLAGS_FIXED)   /* flags, filled in below */
    pushl $(__USER_CS)
    pushl (TI_sysenter_return - THREAD_SIZE + STACK_TOP_PAD + 4 * 4)(%esp)
    pushl %eax                  /* orig_ax */
    SAVE_ALL
    movl %fs:init_tss + TSS_sysenter_stack_top - 4, %edx
    orl $(X86_EFLAGS_IF), %edx
    movl %edx, PT_EFLAGS(%esp)
    movl PT_EDX(%esp), %edx
    jmp sysenter_frame_saved

/* The user stack pointer could not give the sixth argument: the call is
 * not made. */
sysenter_badarg:
    GET_THREAD_INFO %ebp
    movl $(-EFAULT), PT_EAX(%esp)
    jmp resume_userspace

sysenter_oflux:
    movl %esp, %eax
    pushl %eax
    call __oflux_notify_syscall
    addl $4, %esp
    testl $(_TIP_HEAD), TI_oflux_flags(%ebp)
    jnz sysenter_head_return
    testl %eax, %eax
    jnz sysenter_after_call
    movl PT_ORIG_EAX(%esp), %eax
    jmp sysenter_root

sysenter_head_return:
    cli
    jmp sysenter_exit

/* Entry work: tracing goes the int 0x80 way; auditing alone is reported
 * here and the call goes on. */
sysenter_audit:
    testl $(_TIF_WORK_SYSCALL_ENTRY_NOAUDIT), TI_flags(%ebp)
    jnz syscall_trace_entry
    AUDIT_ENTRY
    jmp sysenter_do_call

/* Exit work: anything beyond auditing takes the int 0x80 exit; auditing
 * alone reports the result (a success unless it is an error number) and
 * still leaves through SYSEXIT if nothing else came up meanwhile. */
sysexit_audit:
    testl $(_TIF_ALLWORK_NOAUDIT), %ecx
    jnz syscall_exit_work
    AUDIT_EXIT
    testl $(_TIF_ALLWORK_NOAUDIT), %ecx
    jnz syscall_exit_work
    jmp sysenter_exit

/*
 * The return path.
 */
    .balign 16
    .globl ret_from_exception
ret_from_exception:
    cli
    .globl ret_from_intr
ret_from_intr:
    movl PT_EFLAGS(%esp), %eax
    movb PT_CS(%esp), %al
    andl $(X86_EFLAGS_VM | SEGMENT_RPL_MASK), %eax
    cmpl $(USER_RPL), %eax
    jb resume_kernel
    /* Only the way to user mode reads the thread's flags. */
    GET_THREAD_INFO %ebp

    .globl resume_userspace
resume_userspace:
    cli
    movl TI_flags(%ebp), %ecx
    andl $(RESUME_WORK_MASK), %ecx
    jne work_pending
    jmp restore_all

/* Preemption on the way back to kernel code: only when the count is zero
 * (preemption enabled, a reschedule pending) and the interrupted code ran
 * with hardware interrupts on.  The frame is a kernel one (never vm86, never
 * a 16-bit stack): none of restore_all's tests apply. */
    .globl resume_kernel
resume_kernel:
    cli
/* __oflux_handle_irq's answer 2 (a kernel frame, the root stage on,
 * hardware interrupts off) comes straight here. */
resume_kernel_irqs_off:
need_resched:
    cmpl $0, %fs:__preempt_count
    jnz restore_nocheck
    testl $(X86_EFLAGS_IF), PT_EFLAGS(%esp)
    jz restore_nocheck
    call __oflux_preempt_schedule_irq
    jmp need_resched

    .globl work_pending
work_pending:
    testb $(RESUME_NEED_RESCHED), %cl
    jz work_notifysig
work_resched:
    sti
    call schedule
    cli
    movl TI_flags(%ebp), %ecx
    andl $(RESUME_WORK_MASK), %ecx
    jz restore_all
    testb $(RESUME_NEED_RESCHED), %cl
    jnz work_resched

work_notifysig:
    sti
    testl $(X86_EFLAGS_VM), PT_EFLAGS(%esp)
    jz 1f
    /* Leaving vm86 mode: the frame the rest works on is the one
     * save_v86_state gives back. */
    pushl %ecx
    movl %esp, %eax
    addl $4, %eax
    pushl %eax
    call save_v86_state
    addl $4, %esp
    popl %ecx
    movl %eax, %esp
1:
    testb $(SEGMENT_RPL_MASK), PT_CS(%esp)
    jz resume_kernel
    movl %esp, %eax
    pushl %ecx
    pushl $0
    pushl %eax
    call do_notify_resume
    addl $12, %esp
    jmp resume_userspace

/* A return to user mode (not vm86) on a 16-bit stack segment goes through
 * ldt_ss.  The segment may come from the LDT or from a TLS slot of the GDT,
 * so the descriptor itself decides: LAR hands back its attributes, B (the
 * stack's width) among them.  The usual flat user stack skips the test; a
 * selector LAR refuses is left to the iret, whose fault is handled.  Every
 * return to user mode comes this way, those that skip the root domain's
 * exit work (the pipeline's or the co-kernel's answer) included. */
    .globl restore_all
restore_all:
    movl PT_EFLAGS(%esp), %eax
    movb PT_CS(%esp), %al
    andl $(X86_EFLAGS_VM | SEGMENT_RPL_MASK), %eax
    cmpl $(USER_RPL), %eax
    jne restore_nocheck
    movzwl PT_OLDSS(%esp), %edx
    cmpl $(__USER_DS), %edx
    je restore_nocheck
    lar %dx, %eax
    jnz restore_nocheck
    testl $(DESC_B_FLAG), %eax
    jz ldt_ss

    .globl restore_nocheck
restore_nocheck:
    RESTORE_REGS
    addl $4, %esp               /* orig_ax */
    .globl irq_return
irq_return:
    iret

/* The iret itself faulted (a bad user CS, SS or EIP): report it as a trap
 * of its own on the frame it tried to return to. */
    .pushsection .fixup, "ax"
    .globl iret_exc
iret_exc:
    pushl $0
    pushl $do_iret_error
    jmp error_code
    .popsection
    EXTABLE irq_return, iret_exc

/* An iret to a 16-bit stack segment restores only the low half of ESP;
 * the high half stays what the kernel had.  So return from a kernel stack
 * address whose high half is the user's: the same linear stack, seen
 * through a segment (GDT entry 26) whose base makes up the difference. */
ldt_ss:
    movl %esp, %edx
    movl PT_OLDESP(%esp), %eax
    movw %dx, %ax               /* the new ESP: user high half, kernel low half */
    subl %eax, %edx             /* the base; its low half is 0 */
    shrl $16, %edx
    movb %dl, GDT_ESPFIX_SS + 4
    movb %dh, GDT_ESPFIX_SS + 7
    pushl $(__ESPFIX_SS)
    pushl %eax
    cli
    lss (%esp), %esp
    jmp restore_nocheck

/*
 * External-vector stubs: seven to a 32-byte block.  A stub pushes its
 * biased vector (~vector + 0x80, which fits a sign-extended byte) and jumps
 * to the block's last stub, which jumps on to common_interrupt.
 */
    .pushsection .rodata, "a"
    .balign 4
    .globl interrupt
interrupt:
    .popsection

    .balign IRQ_ENTRIES_BLOCK_SIZE
    .globl irq_entries_start
irq_entries_start:
    vector = IRQ_ENTRIES_FIRST_VECTOR
    .rept (IRQ_ENTRIES_COUNT + IRQ_ENTRIES_PER_BLOCK - 1) / IRQ_ENTRIES_PER_BLOCK
    .balign IRQ_ENTRIES_BLOCK_SIZE
    .rept IRQ_ENTRIES_PER_BLOCK
    .if vector < 256
1:  pushl $(~vector + IRQ_ENTRIES_BIAS)
    .if ((vector - IRQ_ENTRIES_FIRST_VECTOR) % IRQ_ENTRIES_PER_BLOCK) != (IRQ_ENTRIES_PER_BLOCK - 1)
    jmp 2f
    .endif
    .pushsection .rodata, "a"
    .long 1b
    .popsection
    vector = vector + 1
    .endif
    .endr
2:  jmp common_interrupt
    .endr

    .balign 16
    .globl common_interrupt
common_interrupt:
    addl $-IRQ_ENTRIES_BIAS, (%esp)     /* back to ~vector */
    SAVE_ALL
    pushl %esp
    call __oflux_handle_irq
    addl $4, %esp
    cmpl $1, %eax
    ja resume_kernel_irqs_off
    je ret_from_intr
    jmp restore_all

/* The system vectors: each pushes ~vector itself. */
.macro BUILD_INTERRUPT name, vector
    .balign 16
    .globl \name
\name:
    pushl $~(\vector)
    SAVE_ALL
    pushl %esp
    call __oflux_handle_irq
    addl $4, %esp
    cmpl $1, %eax
    ja resume_kernel_irqs_off
    je ret_from_intr
    jmp restore_all
.endm

    BUILD_INTERRUPT oflux_hrtimer_interrupt, 0xf0
    BUILD_INTERRUPT oflux_reschedule_interrupt, 0xee
    BUILD_INTERRUPT oflux_critical_interrupt, 0xf1
    BUILD_INTERRUPT reschedule_interrupt, 0xfd
    BUILD_INTERRUPT call_function_interrupt, 0xfc
    BUILD_INTERRUPT call_function_single_interrupt, 0xfb
    BUILD_INTERRUPT irq_move_cleanup_interrupt, 0x20
    BUILD_INTERRUPT reboot_interrupt, 0xf8
    BUILD_INTERRUPT x86_platform_ipi, 0xf7
    BUILD_INTERRUPT hvq_posted_intr_ipi, 0xf2
    BUILD_INTERRUPT apic_timer_interrupt, 0xef
    BUILD_INTERRUPT error_interrupt, 0xfe
    BUILD_INTERRUPT spurious_interrupt, 0xff
    BUILD_INTERRUPT irq_work_interrupt, 0xf6
    BUILD_INTERRUPT thermal_interrupt, 0xfa
    BUILD_INTERRUPT threshold_interrupt, 0xf9
    BUILD_INTERRUPT hyperv_callback_vector, 0xf3

/*
 * Exceptions.  Each stub leaves an error code (the processor's, or one of
 * its own) and its handler's address on the stack for error_code.
 */
.macro EXCEPTION name, handler, code
    .balign 16
    .globl \name
\name:
    .ifnb \code
    pushl $\code
    .endif
    pushl $\handler
    jmp error_code
.endm

    EXCEPTION divide_error, do_divide_error, 0
    EXCEPTION overflow, do_overflow, 0
    EXCEPTION bounds, do_bounds, 0
    EXCEPTION invalid_op, do_invalid_op, 0
    EXCEPTION device_not_available, do_device_not_available, -1
    EXCEPTION coprocessor_segment_overrun, do_coprocessor_segment_overrun, 0
    EXCEPTION invalid_TSS, do_invalid_TSS
    EXCEPTION segment_not_present, do_segment_not_present
    EXCEPTION stack_segment, do_stack_segment
    EXCEPTION general_protection, do_general_protection
    EXCEPTION page_fault, do_page_fault
    EXCEPTION spurious_interrupt_bug, do_spurious_interrupt_bug, 0
    EXCEPTION coprocessor_error, do_coprocessor_error, 0
    EXCEPTION alignment_check, do_alignment_check
    EXCEPTION simd_coprocessor_error, do_simd_coprocessor_error, 0

/* The machine-check handler is read at entry: the machine-check code
 * replaces it at run time. */
    .balign 16
    .globl machine_check
machine_check:
    pushl $0
    pushl machine_check_vector
    jmp error_code

/*
 * The common exception frame.  On entry the stack holds the handler's
 * address where GS goes and the error code where orig_ax goes.
 */
    .balign 16
    .globl error_code
error_code:
    pushl %fs
    pushl %es
    pushl %ds
    pushl %eax
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %edx
    pushl %ecx
    pushl %ebx
    cld
    movl $(__KERNEL_PERCPU), %ecx
    movl %ecx, %fs
    UNWIND_ESPFIX_STACK
    movl PT_GS(%esp), %edi      /* the handler */
    movl PT_ORIG_EAX(%esp), %edx /* the error code */
    movl $-1, PT_ORIG_EAX(%esp)
    movl %gs, %ecx
    movl %ecx, PT_GS(%esp)
    movl $(__KERNEL_STACK_CANARY), %ecx
    movl %ecx, %gs
    movl $(__USER_DS), %ecx
    movl %ecx, %ds
    movl %ecx, %es
    movl %esp, %eax
    pushl %edx
    pushl %eax
    call *%edi
    addl $8, %esp
    testl %eax, %eax
    jnz restore_all
    jmp ret_from_exception

/*
 * Debug: a trap on the first instruction of the SYSENTER path (possible
 * when single-stepping into a system call) arrives on the SYSENTER stack.
 */
    .balign 16
    .globl debug
debug:
    cmpl $ia32_sysenter_target, (%esp)
    jne debug_stack_correct
    FIX_STACK 12, debug_stack_correct, debug_esp_fix_insn
    /* The caller set the trap flag: the entry goes on where the step
     * is remembered. */
    movl $sysenter_stepped, (%esp)
debug_stack_correct:
    pushl $-1
    SAVE_ALL
    movl %esp, %eax
    pushl $0
    pushl %eax
    call do_debug
    addl $8, %esp
    jmp ret_from_exception

/*
 * NMI: may arrive anywhere, even on the 16-bit stack, on the SYSENTER
 * stack, or in the middle of the debug entry's own move off it.  Never
 * runs exit work.
 */
    .balign 16
    .globl nmi
nmi:
    pushl %eax
    movl %ss, %eax
    cmpw $(__ESPFIX_SS), %ax
    popl %eax
    je nmi_espfix_stack
    cmpl $ia32_sysenter_target, (%esp)
    je nmi_stack_fixup
    pushl %eax
    movl %esp, %eax
    /* In the top 20 bytes of the stack block the word 12 bytes up may not
     * exist: no SYSENTER frame can sit above. */
    andl $(THREAD_SIZE - 1), %eax
    cmpl $(THREAD_SIZE - 20), %eax
    popl %eax
    jae nmi_stack_correct
    cmpl $ia32_sysenter_target, 12(%esp)
    je nmi_debug_stack_check
nmi_stack_correct:
    pushl %eax
    SAVE_ALL
    movl %esp, %eax
    pushl $0
    pushl %eax
    call do_nmi
    addl $8, %esp
    jmp restore_all

nmi_stack_fixup:
    FIX_STACK 12, nmi_stack_correct, 1
    jmp nmi_stack_correct

/* The NMI hit the debug entry between its start and the move off the
 * SYSENTER stack: that stack holds the debug trap's frame too. */
nmi_debug_stack_check:
    cmpw $(__KERNEL_CS), 16(%esp)
    jne nmi_stack_correct
    cmpl $debug, (%esp)
    jb nmi_stack_correct
    cmpl $debug_esp_fix_insn, (%esp)
    ja nmi_stack_correct
    FIX_STACK 24, nmi_stack_correct, 1
    jmp nmi_stack_correct

/* On the 16-bit stack: keep a far pointer back to it, copy the hardware
 * frame, handle the NMI on the flat stack and come back the same way. */
nmi_espfix_stack:
    pushl %ss
    pushl %esp
    addl $4, (%esp)
    .rept 3
    pushl 16(%esp)
    .endr
    pushl %eax
    SAVE_ALL
    UNWIND_ESPFIX_STACK
    movl %esp, %eax
    pushl $0
    pushl %eax
    call do_nmi
    addl $8, %esp
    RESTORE_REGS
    lss 12 + 4(%esp), %esp
    jmp irq_return

    .balign 16
    .globl int3
int3:
    pushl $-1
    SAVE_ALL
    movl %esp, %eax
    pushl $0
    pushl %eax
    call do_int3
    addl $8, %esp
    jmp ret_from_exception
