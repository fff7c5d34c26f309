/*
 * The relocation stub.  machine_kexec copies its first 2048 bytes into the
 * image's control page and calls that copy, so every jump and call in it
 * is relative and nothing refers to the kernel's own addresses.
 *
 * relocate_kernel(head, page_list, start, has_pae, preserve_context):
 * saves the caller's state at 0x800 of the control page, switches to the
 * image's tables (the control page mapped at its kernel address and at its
 * physical one), moves to the identity-mapped copy, turns paging off,
 * swaps every source page into its destination and enters `start` with
 * every general register zero.  A context-preserving jump is refused when
 * the image is loaded, so this stub never returns.
 *
 * The page walk swaps rather than copies: source and destination trade
 * their contents through the swap page, so the old pages are kept.
 */

#define PTR(x) ((x) << 2)
#define PA_CONTROL_PAGE 0
#define VA_CONTROL_PAGE 1
#define PA_PGD 2
#define PA_SWAP_PAGE 3

/* The saved state in the control page. */
#define ESP 0x800
#define CR0 0x804
#define CR3 0x808
#define CR4 0x80c
#define CP_VA_CONTROL_PAGE 0x810
#define CP_PA_PGD 0x814
#define CP_PA_SWAP_PAGE 0x818
#define CP_PA_BACKUP_PAGES_MAP 0x81c

#define IND_DESTINATION_BIT 0
#define IND_INDIRECTION_BIT 1
#define IND_DONE_BIT 2
#define IND_SOURCE_BIT 3

    .text
    .align 16
    .globl relocate_kernel
    .type relocate_kernel, @function
relocate_kernel:
    pushl %ebx
    pushl %esi
    pushl %edi
    pushl %ebp
    pushfl

    /* 24(%esp): head, 28: page_list, 32: start, 36: has_pae, 40: preserve */
    movl 28(%esp), %ebp
    movl PTR(VA_CONTROL_PAGE)(%ebp), %edi
    movl %esp, ESP(%edi)
    movl %cr0, %eax
    movl %eax, CR0(%edi)
    movl %cr3, %eax
    movl %eax, CR3(%edi)
    movl %cr4, %eax
    movl %eax, CR4(%edi)

    pushl $0
    popfl

    movl PTR(VA_CONTROL_PAGE)(%ebp), %eax
    movl %eax, CP_VA_CONTROL_PAGE(%edi)
    movl PTR(PA_PGD)(%ebp), %eax
    movl %eax, CP_PA_PGD(%edi)
    movl PTR(PA_SWAP_PAGE)(%ebp), %eax
    movl %eax, CP_PA_SWAP_PAGE(%edi)
    movl 24(%esp), %ebx
    movl %ebx, CP_PA_BACKUP_PAGES_MAP(%edi)

    /* What the identity-mapped half needs, in registers. */
    movl 32(%esp), %edx                     /* start */
    movl 36(%esp), %ecx                     /* has_pae */
    movl 40(%esp), %esi                     /* preserve_context */
    movl PTR(PA_CONTROL_PAGE)(%ebp), %edi   /* physical control page */

    /* The image's tables map this page both ways. */
    movl PTR(PA_PGD)(%ebp), %eax
    movl %eax, %cr3

    /* The stack at the top of the page, at its physical address. */
    leal 4096(%edi), %esp

    movl %edi, %eax
    addl $(identity_mapped - relocate_kernel), %eax
    pushl %eax
    ret

identity_mapped:
    /* The entry, with a zero word below it as its return address. */
    pushl $0
    pushl %edx

    /* Paging off: PG, AM, WP, TS and EM cleared, protection kept. */
    movl %cr0, %eax
    andl $0x7ffafff3, %eax
    orl $0x1, %eax
    movl %eax, %cr0

    testl %ecx, %ecx
    jz 1f
    xorl %eax, %eax
    movl %eax, %cr4
1:
    xorl %eax, %eax
    movl %eax, %cr3

    pushl CP_PA_SWAP_PAGE(%edi)
    pushl %ebx
    call swap_pages
    addl $8, %esp

    /* Serialising. */
    xorl %eax, %eax
    movl %eax, %cr3

    xorl %eax, %eax
    xorl %ebx, %ebx
    xorl %ecx, %ecx
    xorl %edx, %edx
    xorl %esi, %esi
    xorl %edi, %edi
    xorl %ebp, %ebp
    ret

/*
 * swap_pages(head, swap): walks the entry list with paging off.  A source
 * entry trades the source page's contents with the current destination's
 * (source to swap, destination to source, swap to destination) and moves
 * the destination on by one page.  An entry of 0 or a done entry ends it.
 */
    .globl swap_pages
    .type swap_pages, @function
swap_pages:
    pushl %ebp
    pushl %ebx
    pushl %edi
    pushl %esi
    cld
    movl 20(%esp), %ecx         /* the entry under way: the head first */
    movl 24(%esp), %edx         /* swap page */
    xorl %edi, %edi             /* destination */
    xorl %ebx, %ebx             /* the next entry's address */
    jmp 1f

0:  movl (%ebx), %ecx
    addl $4, %ebx
1:  testl %ecx, %ecx
    jz 9f
    testl $(1 << IND_DONE_BIT), %ecx
    jnz 9f
    testl $(1 << IND_DESTINATION_BIT), %ecx
    jz 2f
    movl %ecx, %edi
    andl $0xfffff000, %edi
    jmp 0b
2:  testl $(1 << IND_INDIRECTION_BIT), %ecx
    jz 3f
    movl %ecx, %ebx
    andl $0xfffff000, %ebx
    jmp 0b
3:  testl $(1 << IND_SOURCE_BIT), %ecx
    jz 0b
    movl %edi, %ebp             /* destination */
    movl %ecx, %esi
    andl $0xfffff000, %esi
    movl %esi, %eax             /* source */

    movl %edx, %edi             /* source -> swap */
    movl $1024, %ecx
    rep movsl

    movl %ebp, %esi             /* destination -> source */
    movl %eax, %edi
    movl $1024, %ecx
    rep movsl

    movl %edx, %esi             /* swap -> destination */
    movl %ebp, %edi
    movl $1024, %ecx
    rep movsl

    leal 4096(%ebp), %edi       /* the next destination page */
    jmp 0b

9:  popl %esi
    popl %edi
    popl %ebx
    popl %ebp
    ret

    .globl relocate_kernel_end
relocate_kernel_end:
    .size relocate_kernel, relocate_kernel_end - relocate_kernel
    /* machine_kexec copies 2048 bytes: .org fails the build when the stub
       is longer, and pads it to exactly that when it is not. */
    .org relocate_kernel + 2048, 0xcc
