/*
 * The preemption thunk.  Inlined preemption points call it when the count
 * drops to zero; it keeps every general register, so those call sites need
 * not spill anything around the call.
 */
    .text
    .globl ___preempt_schedule
    .type ___preempt_schedule, @function
___preempt_schedule:
    pushl %eax
    pushl %ebp
    pushl %edi
    pushl %esi
    pushl %edx
    pushl %ecx
    pushl %ebx
    call preempt_schedule
    popl %ebx
    popl %ecx
    popl %edx
    popl %esi
    popl %edi
    popl %ebp
    popl %eax
    ret
    .size ___preempt_schedule, . - ___preempt_schedule
