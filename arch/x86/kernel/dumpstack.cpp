// Stack traces and the oops report: the printing side of a stack walk,
// the serialisation of oops reports between CPUs, and die().
#include <tovix/kprobes.h>
#include <tovix/sched_task.h>
#include <tovix/bug.h>
#include <tovix/nmi.h>
#include <tovix/console.h>
#include <tovix/crash_core.h>
#include <tovix/irqflags.h>
#include <tovix/kallsyms.h>
#include <tovix/kdebug.h>
#include <tovix/extable.h>
#include <tovix/kstrtox.h>
#include <tovix/init.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/stacktrace.h>
#include <tovix/x86/thread_info.h>

extern "C" {
int kstack_depth_to_print = 3 * 8; // three lines of eight words
unsigned int code_bytes = 64;
}

namespace {

// The signal that ends the task of an oops (the signal numbers come with
// the signal code).
constexpr int kSigSegv = 11;



// A word inside the walked stack: inside [end - THREAD_SIZE, end) for an
// interrupt stack, else inside the task's stack above its thread_info.
bool valid_stack_ptr(thread_info *tinfo, void *p, unsigned int size, void *end)
{
    char *c = static_cast<char *>(p);
    if (end)
        return c < static_cast<char *>(end) && c >= static_cast<char *>(end) - THREAD_SIZE;
    char *t = reinterpret_cast<char *>(tinfo);
    return c > t && c < t + THREAD_SIZE - size;
}

void print_trace_address(void *data, unsigned long addr, int reliable)
{
    // Long dumps over a slow console must not look like a lockup.
    touch_nmi_watchdog();
    printk("%s [<%p>] %s%pB\n", static_cast<const char *>(data), (void *)addr, reliable ? "" : "? ",
           (void *)addr);
}

int print_trace_stack(void *data, const char *name)
{
    printk("%s <%s> ", static_cast<const char *>(data), name);
    return 0;
}

} // namespace

extern "C" {

const struct stacktrace_ops print_trace_ops = {
    .address = print_trace_address,
    .stack = print_trace_stack,
    .walk_stack = print_context_stack,
};

void printk_address(unsigned long address)
{
    pr_cont(" [<%p>] %pS\n", (void *)address, (void *)address);
}

unsigned long print_context_stack(thread_info *tinfo, unsigned long *stack, unsigned long bp,
                                  const stacktrace_ops *ops, void *data, unsigned long *end, int *)
{
    auto *frame = reinterpret_cast<stack_frame *>(bp);
    while (valid_stack_ptr(tinfo, stack, sizeof(*stack), end)) {
        unsigned long addr = *stack;
        if (__kernel_text_address(addr)) {
            // The word just above the current frame pointer is the frame's
            // return address: certain.  Any other text address is a guess.
            if ((unsigned long)stack == bp + sizeof(long)) {
                ops->address(data, addr, 1);
                frame = frame->next_frame;
                bp = (unsigned long)frame;
            } else {
                ops->address(data, addr, 0);
            }
        }
        stack++;
    }
    return bp;
}

unsigned long print_context_stack_bp(thread_info *tinfo, unsigned long *, unsigned long bp,
                                     const stacktrace_ops *ops, void *data, unsigned long *end, int *)
{
    auto *frame = reinterpret_cast<stack_frame *>(bp);
    unsigned long *ret_addr = &frame->return_address;
    while (valid_stack_ptr(tinfo, ret_addr, sizeof(*ret_addr), end)) {
        unsigned long addr = *ret_addr;
        if (!__kernel_text_address(addr))
            break;
        ops->address(data, addr, 1);
        frame = frame->next_frame;
        ret_addr = &frame->return_address;
    }
    return (unsigned long)frame;
}

void show_trace_log_lvl(task_struct *task, pt_regs *regs, unsigned long *stack, unsigned long bp,
                        const char *log_lvl)
{
    printk("%sCall Trace:\n", log_lvl);
    dump_trace(task, regs, stack, bp, &print_trace_ops, const_cast<char *>(log_lvl));
}

void show_trace(task_struct *task, pt_regs *regs, unsigned long *stack, unsigned long bp)
{
    show_trace_log_lvl(task, regs, stack, bp, "");
}

// Not inlined: the walk starts from this function's own frame.
noinline void show_stack(task_struct *task, unsigned long *sp)
{
    unsigned long bp = 0;
    unsigned long stack;

    if (!sp && (!task || task == current)) {
        sp = &stack;
        bp = current_frame_pointer();
    }
    show_stack_log_lvl(task, nullptr, sp, bp, "");
}

// ---- The oops report.

namespace {
arch_spinlock_t die_lock = __ARCH_SPIN_LOCK_UNLOCKED;
int die_owner = -1;
unsigned int die_nest_count;
int die_counter;
} // namespace

unsigned long oops_begin(void)
{
    oops_enter();

    unsigned long flags;
    local_irq_save(flags);
    int cpu = raw_smp_processor_id();
    if (!arch_spin_trylock(&die_lock)) {
        // An oops inside this CPU's own report goes on; another CPU's
        // waits for the report in progress.
        if (cpu != die_owner)
            arch_spin_lock(&die_lock);
    }
    die_nest_count++;
    die_owner = cpu;
    if (console_loglevel)
        console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
    bust_spinlocks(1);
    return flags;
}
NOKPROBE_SYMBOL(oops_begin);

void oops_end(unsigned long flags, pt_regs *regs, int signr)
{
    if (regs && kexec_should_crash(current))
        crash_kexec(regs);
    bust_spinlocks(0);
    die_owner = -1;
    add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
    die_nest_count--;
    if (!die_nest_count)
        arch_spin_unlock(&die_lock);
    local_irq_restore(flags);
    oops_exit();

    if (!signr)
        return;
    if (in_interrupt())
        panic("Fatal exception in interrupt");
    if (panic_on_oops)
        panic("Fatal exception");
    do_exit(signr);
}
NOKPROBE_SYMBOL(oops_end);

int __die(const char *str, pt_regs *regs, long err)
{
    printk(KERN_DEFAULT "%s: %04lx [#%d] ", str, err & 0xffff, ++die_counter);
    pr_cont("PREEMPT ");
    pr_cont("SMP ");
    pr_cont("\n");
    if (notify_die(DIE_OOPS, str, regs, err, (int)current->thread.trap_nr, kSigSegv) == NOTIFY_STOP)
        return 1;

    print_modules();
    show_regs(regs);

    unsigned long sp;
    unsigned short ss;
    if (user_mode_vm(regs)) {
        sp = regs->sp;
        ss = (unsigned short)(regs->ss & 0xffff);
    } else {
        sp = kernel_stack_pointer(regs);
        __asm__ __volatile__("movw %%ss, %0" : "=rm"(ss));
    }
    char sym[KSYM_SYMBOL_LEN];
    sprint_symbol(sym, regs->ip);
    printk(KERN_EMERG "EIP: [<%08lx>] %s SS:ESP %04x:%08lx\n", regs->ip, sym, ss, sp);
    return 0;
}
NOKPROBE_SYMBOL(__die);

void die(const char *str, pt_regs *regs, long err)
{
    unsigned long flags = oops_begin();
    int sig = kSigSegv;

    if (!user_mode_vm(regs))
        report_bug(regs->ip, regs);
    if (__die(str, regs, err))
        sig = 0;
    oops_end(flags, regs, sig);
}

} // extern "C"

// ---- Boot options.

namespace {

int kstack_setup(char *s)
{
    if (!s)
        return -EINVAL;
    unsigned long val;
    int ret = kstrtoul(s, 0, &val);
    if (ret)
        return ret;
    kstack_depth_to_print = (int)val;
    return 0;
}

int code_bytes_setup(char *s)
{
    if (!s)
        return -EINVAL;
    unsigned long val;
    if (kstrtoul(s, 0, &val))
        return -EINVAL;
    code_bytes = val > 8192 ? 8192 : (unsigned int)val;
    return 1;
}

} // namespace

early_param("kstack", kstack_setup);
__setup("code_bytes=", code_bytes_setup);
