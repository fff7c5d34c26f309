/*
 * 64-bit atomic counters on CMPXCHG8B.  Called from the inline operations
 * in <tovix/atomic64.h> with the counter's address in %esi and the other
 * operands in the registers listed there; each routine preserves every
 * register that is not one of its results.
 *
 * CMPXCHG8B compares %edx:%eax with the memory quadword: if equal it
 * stores %ecx:%ebx (ZF set), else it loads the quadword into %edx:%eax
 * (ZF clear).  Every read-modify-write below loops on it until no other
 * CPU changed the counter between the read and the store.
 */

/*
 * Atomic read into %edx:%eax: guess that the counter holds %ecx:%ebx and
 * offer the same value as the new one.  Right or wrong, memory keeps its
 * value and %edx:%eax ends up holding it.
 */
.macro read64 reg
    movl %ebx, %eax
    movl %ecx, %edx
    lock cmpxchg8b (\reg)
.endm

.macro func name
    .globl \name
    .type \name, @function
    .p2align 4
\name:
.endm

.macro endfunc name
    .size \name, . - \name
.endm

    .text

func atomic64_read_cx8
    read64 %esi
    ret
endfunc atomic64_read_cx8

/*
 * An aligned 8-byte store is atomic by itself, so the loop needs no bus
 * lock; it only has to find the current value to compare against, and the
 * caller's guess in %edx:%eax usually saves the first pass.
 */
func atomic64_set_cx8
1:  cmpxchg8b (%esi)
    jne 1b
    ret
endfunc atomic64_set_cx8

/* The first guess is the new value itself: if it is already there, done. */
func atomic64_xchg_cx8
    movl %ebx, %eax
    movl %ecx, %edx
1:  lock cmpxchg8b (%esi)
    jne 1b
    ret
endfunc atomic64_xchg_cx8

func atomic64_sub_return_cx8
    /* Negate the 64-bit amount and add it. */
    negl %eax
    adcl $0, %edx
    negl %edx
    jmp atomic64_add_return_cx8
endfunc atomic64_sub_return_cx8

func atomic64_add_return_cx8
    pushl %ebx
    pushl %ecx
    pushl %edx              /* the amount: 0(%esp) low, 4(%esp) high */
    pushl %eax
    read64 %esi
1:  movl %eax, %ebx
    movl %edx, %ecx
    addl (%esp), %ebx
    adcl 4(%esp), %ecx
    lock cmpxchg8b (%esi)
    jne 1b
    movl %ebx, %eax
    movl %ecx, %edx
    addl $8, %esp
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_add_return_cx8

func atomic64_inc_return_cx8
    pushl %ebx
    pushl %ecx
    read64 %esi
1:  movl %eax, %ebx
    movl %edx, %ecx
    addl $1, %ebx
    adcl $0, %ecx
    lock cmpxchg8b (%esi)
    jne 1b
    movl %ebx, %eax
    movl %ecx, %edx
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_inc_return_cx8

func atomic64_dec_return_cx8
    pushl %ebx
    pushl %ecx
    read64 %esi
1:  movl %eax, %ebx
    movl %edx, %ecx
    subl $1, %ebx
    sbbl $0, %ecx
    lock cmpxchg8b (%esi)
    jne 1b
    movl %ebx, %eax
    movl %ecx, %edx
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_dec_return_cx8

/* Returns old - 1 always; stores it only when it is not negative. */
func atomic64_dec_if_positive_cx8
    pushl %ebx
    pushl %ecx
    read64 %esi
1:  movl %eax, %ebx
    movl %edx, %ecx
    subl $1, %ebx
    sbbl $0, %ecx
    js 2f                   /* old - 1 < 0: leave the counter alone */
    lock cmpxchg8b (%esi)
    jne 1b
2:  movl %ebx, %eax
    movl %ecx, %edx
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_dec_if_positive_cx8

/* Adds %edx:%eax unless the counter equals %ecx:%ebx; %eax = 1 if added. */
func atomic64_add_unless_cx8
    pushl %ebx
    pushl %ecx
    pushl %ecx              /* the excluded value: 8(%esp) low, 12(%esp) high */
    pushl %ebx
    pushl %edx              /* the amount: 0(%esp) low, 4(%esp) high */
    pushl %eax
    read64 %esi
1:  cmpl 8(%esp), %eax
    jne 2f
    cmpl 12(%esp), %edx
    je 3f
2:  movl %eax, %ebx
    movl %edx, %ecx
    addl (%esp), %ebx
    adcl 4(%esp), %ecx
    lock cmpxchg8b (%esi)
    jne 1b
    movl $1, %eax
    jmp 4f
3:  xorl %eax, %eax
4:  addl $16, %esp
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_add_unless_cx8

/* Adds 1 unless the counter is 0; %eax = 1 if added. */
func atomic64_inc_not_zero_cx8
    pushl %ebx
    pushl %ecx
    pushl %edx
    read64 %esi
1:  movl %eax, %ebx
    orl %edx, %ebx
    jz 3f
    movl %eax, %ebx
    movl %edx, %ecx
    addl $1, %ebx
    adcl $0, %ecx
    lock cmpxchg8b (%esi)
    jne 1b
    movl $1, %eax
    jmp 4f
3:  xorl %eax, %eax
4:  popl %edx
    popl %ecx
    popl %ebx
    ret
endfunc atomic64_inc_not_zero_cx8
