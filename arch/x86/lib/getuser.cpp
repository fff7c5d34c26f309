// The checked single-value accesses behind get_user and put_user, in the
// calling convention uaccess.h describes: a read takes the address in EAX
// and answers in EAX (0 or -EFAULT) and EDX (ECX), a write takes the value
// in EAX (EDX), the address in ECX, answers in EAX and uses EBX.  Nothing
// else changes, so an inlined get_user spills nothing around its call.
//
// The limit is the running task's addr_limit, found from the stack
// pointer.  A read of size s fails when addr + s - 1 wraps or is not below
// the limit; a write when addr is above limit - s.  Each load and store
// has an exception-table entry whose fixup returns -EFAULT (and a read
// value of 0).  Written as top-level assembly here, not in a .S file, so
// the entries come from the one _ASM_EXTABLE helper.
#include <tovix/asm-offsets.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/x86/page.h>

#define UACCESS_STR_1(x) #x
#define UACCESS_STR(x) UACCESS_STR_1(x)

// The current addr_limit into reg.
#define LOAD_LIMIT(reg)                                              \
    " movl %esp, %" reg "\n"                                         \
    " andl $-" UACCESS_STR(THREAD_SIZE) ", %" reg "\n"               \
    " movl " UACCESS_STR(TI_addr_limit) "(%" reg "), %" reg "\n"

#define FUNCTION(name)                                               \
    " .globl " #name "\n"                                            \
    " .type " #name ", @function\n"                                  \
    " .balign 16\n" #name ":\n"

#define END(name) " .size " #name ", . - " #name "\n"

__asm__(" .text\n"
        // Reads: EDX is free until the value goes there, so it holds the
        // limit meanwhile.
        FUNCTION(__get_user_1)
        LOAD_LIMIT("edx")
        " cmpl %edx, %eax\n"
        " jae get_user_fail\n"
        "1: movzbl (%eax), %edx\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__get_user_1) _ASM_EXTABLE(1b, get_user_fail)

        FUNCTION(__get_user_2)
        " addl $1, %eax\n"
        " jc get_user_fail\n"
        LOAD_LIMIT("edx")
        " cmpl %edx, %eax\n"
        " jae get_user_fail\n"
        "2: movzwl -1(%eax), %edx\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__get_user_2) _ASM_EXTABLE(2b, get_user_fail)

        FUNCTION(__get_user_4)
        " addl $3, %eax\n"
        " jc get_user_fail\n"
        LOAD_LIMIT("edx")
        " cmpl %edx, %eax\n"
        " jae get_user_fail\n"
        "3: movl -3(%eax), %edx\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__get_user_4) _ASM_EXTABLE(3b, get_user_fail)

        FUNCTION(__get_user_8)
        " addl $7, %eax\n"
        " jc get_user_8_fail\n"
        LOAD_LIMIT("edx")
        " cmpl %edx, %eax\n"
        " jae get_user_8_fail\n"
        "4: movl -7(%eax), %edx\n"
        "5: movl -3(%eax), %ecx\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__get_user_8) _ASM_EXTABLE(4b, get_user_8_fail) _ASM_EXTABLE(5b, get_user_8_fail)

        "get_user_8_fail:\n"
        " xorl %ecx, %ecx\n"
        "get_user_fail:\n"
        " xorl %edx, %edx\n"
        " movl $-" UACCESS_STR(EFAULT) ", %eax\n"
        " ret\n"

        // Writes: the last acceptable address is limit - size.
        FUNCTION(__put_user_1)
        LOAD_LIMIT("ebx")
        " cmpl %ebx, %ecx\n"
        " jae put_user_fail\n"
        "1: movb %al, (%ecx)\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__put_user_1) _ASM_EXTABLE(1b, put_user_fail)

        FUNCTION(__put_user_2)
        LOAD_LIMIT("ebx")
        " subl $1, %ebx\n"
        " cmpl %ebx, %ecx\n"
        " jae put_user_fail\n"
        "2: movw %ax, (%ecx)\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__put_user_2) _ASM_EXTABLE(2b, put_user_fail)

        FUNCTION(__put_user_4)
        LOAD_LIMIT("ebx")
        " subl $3, %ebx\n"
        " cmpl %ebx, %ecx\n"
        " jae put_user_fail\n"
        "3: movl %eax, (%ecx)\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__put_user_4) _ASM_EXTABLE(3b, put_user_fail)

        FUNCTION(__put_user_8)
        LOAD_LIMIT("ebx")
        " subl $7, %ebx\n"
        " cmpl %ebx, %ecx\n"
        " jae put_user_fail\n"
        "4: movl %eax, (%ecx)\n"
        "5: movl %edx, 4(%ecx)\n"
        " xorl %eax, %eax\n"
        " ret\n"
        END(__put_user_8) _ASM_EXTABLE(4b, put_user_fail) _ASM_EXTABLE(5b, put_user_fail)

        "put_user_fail:\n"
        " movl $-" UACCESS_STR(EFAULT) ", %eax\n"
        " ret\n");
