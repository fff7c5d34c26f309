// Program entry of the user test programs, and the one system-call stub
// that takes all six arguments.  The kernel starts a program with the
// stack pointer at argc, followed by argv, a zero word, envp, a zero word
// and the auxiliary vector; every general register but ESP is zero.

	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp
	movl %esp, %eax
	andl $-16, %esp
	subl $12, %esp
	pushl %eax
	call __user_start
	// __user_start never returns: it ends in exit_group.
	hlt
	.size _start, . - _start

// long __syscall6(long nr, long a1, long a2, long a3, long a4, long a5, long a6)
// EBX, ESI, EDI and EBP belong to the caller: saved around the trap.
	.globl __syscall6
	.type __syscall6, @function
__syscall6:
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %ebx
	movl 20(%esp), %eax
	movl 24(%esp), %ebx
	movl 28(%esp), %ecx
	movl 32(%esp), %edx
	movl 36(%esp), %esi
	movl 40(%esp), %edi
	movl 44(%esp), %ebp
	int $0x80
	popl %ebx
	popl %esi
	popl %edi
	popl %ebp
	ret
	.size __syscall6, . - __syscall6

// The return path of handlers installed with SA_RESTORER: the handler's
// ret pops the frame's return address, leaving ESP at the rt frame's sig.
	.globl __restore_rt
	.type __restore_rt, @function
__restore_rt:
	movl $173, %eax
	int $0x80
	hlt
	.size __restore_rt, . - __restore_rt

// The same for a handler without SA_SIGINFO: pop sig, then sigreturn.
	.globl __restore
	.type __restore, @function
__restore:
	popl %eax
	movl $119, %eax
	int $0x80
	hlt
	.size __restore, . - __restore

	.section .note.GNU-stack, "", @progbits
