// The program interpreter of h_withinterp: it runs first, loaded where the
// kernel chose, and hands over to the program's entry (AT_ENTRY) with the
// stack exactly as the kernel built it.  Position independent.
	.text
	.globl _start
	.type _start, @function
_start:
	movl (%esp), %ecx		// argc
	leal 8(%esp,%ecx,4), %edx	// envp
1:	cmpl $0, (%edx)
	leal 4(%edx), %edx
	jne 1b
	// %edx: the auxiliary vector.
2:	movl (%edx), %eax
	testl %eax, %eax
	jz 4f
	cmpl $9, %eax			// AT_ENTRY
	je 3f
	addl $8, %edx
	jmp 2b
3:	movl 4(%edx), %eax
	xorl %ecx, %ecx
	xorl %edx, %edx
	jmp *%eax
4:	movl $252, %eax			// no AT_ENTRY: exit_group(99)
	movl $99, %ebx
	int $0x80
	hlt
	.size _start, . - _start

	.section .note.GNU-stack, "", @progbits
