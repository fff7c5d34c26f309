// The 32-bit side of stack dumps: the walk across the task stack and the
// interrupt stacks, the raw stack words, and the register dump.
#include <tovix/bug.h>
#include <tovix/nmi.h>
#include <tovix/errno.h>
#include <tovix/extable.h>
#include <tovix/kallsyms.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/x86/page.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/oflux.h>

#include <initializer_list>


namespace {

constexpr int kStackSlotsPerLine = 8;
// The debug registers' values after reset: nothing armed.
constexpr unsigned long kDr6Reset = 0xffff0ff0;
constexpr unsigned long kDr7Reset = 0x400;


// The end of the interrupt stack of this CPU that stack lies on, or null
// for any other stack (a task's).
unsigned long *irq_stack_end(unsigned long *stack)
{
    // Null until the vector set-up allocates them.
    for (void *base : {(void *)this_cpu_read(hardirq_stack), (void *)this_cpu_read(softirq_stack)}) {
        char *b = static_cast<char *>(base);
        char *s = reinterpret_cast<char *>(stack);
        if (b && s >= b && s < b + THREAD_SIZE)
            return reinterpret_cast<unsigned long *>(b + THREAD_SIZE);
    }
    return nullptr;
}

// True when addr is the last word of its stack block.
bool kstack_end(const void *addr)
{
    return !(((unsigned long)addr + sizeof(void *) - 1) & (THREAD_SIZE - sizeof(void *)));
}

// Reads a byte that may not be mapped: 0, or -EFAULT when the read faulted.
int read_kernel_byte(const u8 *addr, u8 *val)
{
    int err = 0;
    u8 v;
    __asm__ __volatile__("1:\tmovb %2, %1\n"
                         "2:\n"
                         ".pushsection .fixup,\"ax\"\n"
                         "3:\tmovl %3, %0\n"
                         "\txorb %1, %1\n"
                         "\tjmp 2b\n"
                         ".popsection\n" _ASM_EXTABLE(1b, 3b)
                         : "+r"(err), "=q"(v)
                         : "m"(*addr), "i"(-EFAULT));
    *val = v;
    return err;
}

// CR4 does not exist on the oldest processors: reading it there traps, and
// the fixup leaves 0.
unsigned long read_cr4_safe()
{
    unsigned long v = 0;
    __asm__ __volatile__("1:\tmovl %%cr4, %0\n"
                         "2:\n" _ASM_EXTABLE(1b, 2b)
                         : "+r"(v));
    return v;
}

#define read_debugreg(n)                                             \
    ({                                                               \
        unsigned long __v;                                           \
        __asm__ __volatile__("movl %%db" #n ", %0" : "=r"(__v));     \
        __v;                                                         \
    })

unsigned short read_ss()
{
    unsigned short v;
    __asm__ __volatile__("movw %%ss, %0" : "=rm"(v));
    return v;
}

unsigned short read_gs()
{
    unsigned short v;
    __asm__ __volatile__("movw %%gs, %0" : "=rm"(v));
    return v;
}


} // namespace

extern "C" {

void dump_trace(task_struct *task, pt_regs *regs, unsigned long *stack, unsigned long bp,
                const stacktrace_ops *ops, void *data)
{
    int graph = 0;

    if (!task)
        task = current;
    preempt_disable();
    unsigned long dummy;
    if (!stack)
        stack = task == current ? &dummy : reinterpret_cast<unsigned long *>(task->thread.sp);
    if (!bp) {
        // A switched-out task's frame chain starts at the EBP its switch
        // pushed, the word its saved stack pointer points at.
        if (regs)
            bp = regs->bp;
        else
            bp = task == current ? current_frame_pointer() : *reinterpret_cast<unsigned long *>(task->thread.sp);
    }

    for (;;) {
        unsigned long *end_stack = irq_stack_end(stack);
        bp = ops->walk_stack(task_thread_info(task), stack, bp, ops, data, end_stack, &graph);
        if (!end_stack)
            break;
        // The entry code left the interrupted stack pointer in the first
        // word of the interrupt stack.
        unsigned long *prev_esp = reinterpret_cast<unsigned long *>(*(end_stack - THREAD_SIZE / sizeof(long)));
        if (!prev_esp)
            break;
        stack = prev_esp;
        if (ops->stack(data, "IRQ") < 0)
            break;
        touch_nmi_watchdog();
    }
    preempt_enable();
}

void show_stack_log_lvl(task_struct *task, pt_regs *regs, unsigned long *sp, unsigned long bp,
                        const char *log_lvl)
{
    if (!sp) {
        if (task && task != current)
            sp = reinterpret_cast<unsigned long *>(task->thread.sp);
        else
            sp = reinterpret_cast<unsigned long *>(&sp);
    }

    unsigned long *stack = sp;
    for (int i = 0; i < kstack_depth_to_print; i++) {
        if (kstack_end(stack))
            break;
        if (i && (i % kStackSlotsPerLine) == 0)
            pr_cont("\n");
        pr_cont(" %08lx", *stack++);
        touch_nmi_watchdog();
    }
    pr_cont("\n");
    show_trace_log_lvl(task, regs, sp, bp, log_lvl);
}

void __show_regs(pt_regs *regs, int all)
{
    unsigned long sp;
    unsigned short ss, gs;

    if (user_mode_vm(regs)) {
        sp = regs->sp;
        ss = (unsigned short)(regs->ss & 0xffff);
        gs = (unsigned short)(regs->gs & 0xffff);
    } else {
        sp = kernel_stack_pointer(regs);
        ss = read_ss();
        gs = read_gs();
    }

    printk(KERN_DEFAULT "EIP: %04x:[<%08lx>] EFLAGS: %08lx CPU: %d\n", (unsigned short)(regs->cs & 0xffff),
           regs->ip, regs->flags, this_cpu_read(cpu_number));
    __print_symbol(KERN_DEFAULT "EIP is at %s\n", regs->ip);
    printk(KERN_DEFAULT "EAX: %08lx EBX: %08lx ECX: %08lx EDX: %08lx\n", regs->ax, regs->bx, regs->cx, regs->dx);
    printk(KERN_DEFAULT "ESI: %08lx EDI: %08lx EBP: %08lx ESP: %08lx\n", regs->si, regs->di, regs->bp, sp);
    printk(KERN_DEFAULT " DS: %04x ES: %04x FS: %04x GS: %04x SS: %04x\n", (unsigned short)(regs->ds & 0xffff),
           (unsigned short)(regs->es & 0xffff), (unsigned short)(regs->fs & 0xffff), gs, ss);

    if (!all)
        return;

    // The fault address of the last page fault, as the pipeline's trap
    // prologue saved it before anything could overwrite the register.
    unsigned long cr0 = read_cr0(), cr2 = this_cpu_read(__oflux_cr2), cr3 = read_cr3(), cr4 = read_cr4_safe();
    printk(KERN_DEFAULT "CR0: %08lx CR2: %08lx CR3: %08lx CR4: %08lx\n", cr0, cr2, cr3, cr4);

    unsigned long d0 = read_debugreg(0), d1 = read_debugreg(1), d2 = read_debugreg(2), d3 = read_debugreg(3);
    unsigned long d6 = read_debugreg(6), d7 = read_debugreg(7);
    if (!d0 && !d1 && !d2 && !d3 && d6 == kDr6Reset && d7 == kDr7Reset)
        return;
    printk(KERN_DEFAULT "DR0: %08lx DR1: %08lx DR2: %08lx DR3: %08lx\n", d0, d1, d2, d3);
    printk(KERN_DEFAULT "DR6: %08lx DR7: %08lx\n", d6, d7);
}

void show_regs(pt_regs *regs)
{
    bool kernel = !user_mode_vm(regs);

    show_regs_print_info(KERN_DEFAULT);
    __show_regs(regs, kernel);
    printk(KERN_EMERG "Oflux domain %s\n", __oflux_current_domain()->name);

    if (kernel) {
        unsigned int code_prologue = code_bytes * 43 / 64;
        unsigned int code_len = code_bytes;
        u8 c;

        printk(KERN_EMERG "Stack:\n");
        show_stack_log_lvl(nullptr, regs, &regs->sp, 0, KERN_EMERG);

        printk(KERN_EMERG "Code:");
        const u8 *ip = reinterpret_cast<const u8 *>(regs->ip) - code_prologue;
        if ((unsigned long)ip < __PAGE_OFFSET || read_kernel_byte(ip, &c)) {
            // Nothing readable before the instruction: start at it.
            ip = reinterpret_cast<const u8 *>(regs->ip);
            code_len = code_len - code_prologue + 1;
        }
        for (unsigned int i = 0; i < code_len; i++, ip++) {
            if ((unsigned long)ip < __PAGE_OFFSET || read_kernel_byte(ip, &c)) {
                pr_cont("  Bad EIP value.");
                break;
            }
            if ((unsigned long)ip == regs->ip)
                pr_cont(" <%02x>", c);
            else
                pr_cont(" %02x", c);
        }
    }
    pr_cont("\n");
}

int is_valid_bugaddr(unsigned long ip)
{
    if (ip < __PAGE_OFFSET)
        return 0;
    u8 b0, b1;
    const u8 *p = reinterpret_cast<const u8 *>(ip);
    if (read_kernel_byte(p, &b0) || read_kernel_byte(p + 1, &b1))
        return 0;
    return b0 == 0x0f && b1 == 0x0b;
}

} // extern "C"
