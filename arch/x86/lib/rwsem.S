/*
 * The read-write semaphore's ways from its inline fast paths
 * (include/tovix/x86/rwsem.h) into the C slow paths.
 *
 * A fast path is one locked instruction and a conditional call; the
 * compiler knows of the call only what the asm statement tells it, so
 * each stub keeps every register its sequence does not name as changed.
 * The semaphore comes in %eax and goes back in %eax: the slow paths
 * return it.  %ecx survives every stub; %edx survives the read wait and
 * the downgrade wake-up, and is used up by the other two (the write
 * fast path's and the releases' old count).  The C functions keep %ebx,
 * %esi, %edi and %ebp themselves.
 *
 * Each stub sets up a frame so that stack dumps and the wait-channel
 * walk see the caller of the fast path.
 */
    .text

    .globl call_rwsem_down_read_failed
    .type call_rwsem_down_read_failed, @function
call_rwsem_down_read_failed:
    pushl %ebp
    movl %esp, %ebp
    pushl %ecx
    pushl %edx
    pushl %eax
    call rwsem_down_read_failed
    addl $4, %esp
    popl %edx
    popl %ecx
    popl %ebp
    ret
    .size call_rwsem_down_read_failed, . - call_rwsem_down_read_failed

    .globl call_rwsem_down_write_failed
    .type call_rwsem_down_write_failed, @function
call_rwsem_down_write_failed:
    pushl %ebp
    movl %esp, %ebp
    pushl %ecx
    pushl %eax
    call rwsem_down_write_failed
    addl $4, %esp
    popl %ecx
    popl %ebp
    ret
    .size call_rwsem_down_write_failed, . - call_rwsem_down_write_failed

/*
 * %edx holds the count as the release found it.  Its low 16 bits were
 * the active holders before the release: only the last of them (1 - 1
 * = 0) wakes the sleepers; the others return at once.
 */
    .globl call_rwsem_wake
    .type call_rwsem_wake, @function
call_rwsem_wake:
    decw %dx
    jnz 1f
    pushl %ebp
    movl %esp, %ebp
    pushl %ecx
    pushl %eax
    call rwsem_wake
    addl $4, %esp
    popl %ecx
    popl %ebp
1:
    ret
    .size call_rwsem_wake, . - call_rwsem_wake

    .globl call_rwsem_downgrade_wake
    .type call_rwsem_downgrade_wake, @function
call_rwsem_downgrade_wake:
    pushl %ebp
    movl %esp, %ebp
    pushl %ecx
    pushl %edx
    pushl %eax
    call rwsem_downgrade_wake
    addl $4, %esp
    popl %edx
    popl %ecx
    popl %ebp
    ret
    .size call_rwsem_downgrade_wake, . - call_rwsem_downgrade_wake
