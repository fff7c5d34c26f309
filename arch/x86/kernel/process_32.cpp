// The 32-bit task switch and the first frames of a new task: copy_thread
// builds them, __switch_to moves the processor's per-task state from one
// task to the next, and the wait-channel walk reads a switched-out task's
// stack.
//
// __switch_to runs with hardware interrupts off inside the scheduler's
// switch: it prints nothing, takes no lock and wakes nothing.
#include <tovix/binfmts.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/preempt.h>
#include <tovix/random.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/switch_to.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/tls.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/prctl.h>
#include <tovix/uaccess.h>

namespace {

// The clone flag that gives the child a TLS descriptor of its own.
constexpr unsigned long kCloneSetTls = 0x80000;
// The frame a new kernel thread starts from: interrupts on, bit 1 always set.
constexpr unsigned long kThreadEflags = 0x202;
// A new program starts with interrupts on and nothing else.
constexpr unsigned long kUserStartEflags = 0x200;
// The stack top moves down by up to this much under randomisation.
constexpr unsigned long kStackAlignRandom = 8192;
// The break starts somewhere in the 32 MiB above the program's data.
constexpr unsigned long kBrkRandomRange = 0x02000000;
// How many frames get_wchan follows before it gives up.
constexpr int kWchanMaxFrames = 17;


} // namespace

extern "C" {

int copy_thread(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p)
{
    pt_regs *childregs = task_pt_regs(p);
    p->thread.sp = (unsigned long)childregs;
    p->thread.sp0 = (unsigned long)(childregs + 1);

    if (p->flags & PF_KTHREAD) {
        memset(childregs, 0, sizeof(*childregs));
        p->thread.ip = (unsigned long)ret_from_kernel_thread;
        childregs->gs = __KERNEL_STACK_CANARY;
        childregs->ds = __USER_DS;
        childregs->es = __USER_DS;
        childregs->fs = __KERNEL_PERCPU;
        childregs->bx = sp; // the thread function
        childregs->bp = arg;
        childregs->orig_ax = -1ul;
        childregs->cs = __KERNEL_CS;
        childregs->flags = kThreadEflags;
        p->thread.fpu_counter = 0;
        p->thread.io_bitmap_ptr = nullptr;
        // A kernel thread never owns ports: its copy of the creator's flags
        // must not send a switch to a bitmap it does not have.
        clear_tsk_thread_flag(p, TIF_IO_BITMAP);
        memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));
        return 0;
    }

    const pt_regs *parent = current_pt_regs();
    *childregs = *parent;
    childregs->ax = 0;
    if (sp)
        childregs->sp = sp;
    p->thread.ip = (unsigned long)ret_from_fork;
    childregs->gs = parent->gs & 0xffff;
    p->thread.fpu_counter = 0;
    p->thread.io_bitmap_ptr = nullptr;
    // A tracer's breakpoints belong to the task it set them on: the child
    // starts with none, so its DR7 reads none either.
    memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));
    p->thread.ptrace_dr7 = 0;

    task_struct *tsk = current;
    if (test_tsk_thread_flag(tsk, TIF_IO_BITMAP)) {
        p->thread.io_bitmap_ptr = (unsigned long *)__kmalloc(IO_BITMAP_BYTES, GFP_KERNEL_CTX);
        if (!p->thread.io_bitmap_ptr) {
            p->thread.io_bitmap_max = 0;
            return -ENOMEM;
        }
        memcpy(p->thread.io_bitmap_ptr, tsk->thread.io_bitmap_ptr, IO_BITMAP_BYTES);
        set_tsk_thread_flag(p, TIF_IO_BITMAP);
    }

    // The child's own TLS descriptor, described at the address the clone
    // call passed in ESI; the index must be given (no free-slot search).
    if (clone_flags & kCloneSetTls) {
        int err = do_set_thread_area(p, -1, (struct user_desc __user *)childregs->si, 0);
        if (err) {
            if (p->thread.io_bitmap_ptr) {
                kfree(p->thread.io_bitmap_ptr);
                p->thread.io_bitmap_ptr = nullptr;
            }
            p->thread.io_bitmap_max = 0;
            return err;
        }
    }
    return 0;
}

__attribute__((regparm(3))) struct task_struct *__switch_to(struct task_struct *prev, struct task_struct *next)
{
    thread_struct *prev_t = &prev->thread, *next_t = &next->thread;
    tss_struct *tss = this_cpu_ptr(&init_tss);

    // Lazy FPU switching: the outgoing owner's registers go to its save
    // area and CR0.TS traps the next FPU instruction, whoever runs it.
    // Nothing is loaded for next here.
    if (prev_t->fpu.has_fpu) {
        __save_init_fpu(prev);
        prev_t->fpu.has_fpu = 0;
        stts();
    } else {
        prev_t->fpu_counter = 0;
        prev_t->fpu.last_cpu = ~0u;
    }

    load_sp0(tss, next_t);

    desc_struct *gdt = this_cpu_ptr(&gdt_page)->gdt;
    for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
        gdt[GDT_ENTRY_TLS_MIN + i] = next_t->tls_array[i];

    task_thread_info(prev)->saved_preempt_count = this_cpu_read(__preempt_count);
    this_cpu_write(__preempt_count, task_thread_info(next)->saved_preempt_count);

    if ((task_thread_info(prev)->flags & _TIF_WORK_CTXSW_PREV) ||
        (task_thread_info(next)->flags & _TIF_WORK_CTXSW_NEXT))
        __switch_to_xtra(prev, next, tss);

    this_cpu_write(current_task, next);
    this_cpu_write(kernel_stack, (unsigned long)next->stack + THREAD_SIZE - KERNEL_STACK_OFFSET);
    return prev;
}

unsigned long thread_saved_pc(struct task_struct *tsk)
{
    return ((unsigned long *)tsk->thread.sp)[3];
}

// Where a sleeping task waits: the first return address on its stack that
// lies outside the scheduler's own functions.  The task may wake and run
// while this reads its stack, so every pointer is checked against the
// stack's bounds before it is followed.
unsigned long get_wchan(struct task_struct *p)
{
    if (!p || p == current || p->state == TASK_RUNNING)
        return 0;
    unsigned long page = (unsigned long)p->stack;
    unsigned long sp = READ_ONCE(p->thread.sp);
    if (sp < page || sp > page + THREAD_SIZE - 4)
        return 0;
    unsigned long bp = *(unsigned long *)sp;
    for (int count = 0; count < kWchanMaxFrames; count++) {
        if (bp < page || bp > page + THREAD_SIZE - 8)
            return 0;
        unsigned long ip = *(unsigned long *)(bp + 4);
        if (!in_sched_functions(ip))
            return ip;
        bp = *(unsigned long *)bp;
    }
    return 0;
}

// The registers a new program starts from.  The slow return path reloads
// every segment from the frame, which the fast one would not.
void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
    regs->gs = 0;
    regs->fs = 0;
    set_user_segments(regs);
    regs->ip = new_ip;
    regs->sp = new_sp;
    regs->flags = kUserStartEflags;
    set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

unsigned long arch_align_stack(unsigned long sp)
{
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space)
        sp -= get_random_int() % kStackAlignRandom;
    return sp & ~0xfUL;
}

unsigned long arch_randomize_brk(struct mm_struct *mm)
{
    unsigned long range_end = mm->brk + kBrkRandomRange;
    unsigned long brk = randomize_range(mm->brk, range_end, 0);
    return brk ? brk : mm->brk;
}

// The time-stamp counter per task: TIF_NOTSC set means user reads of it
// fault (CR4.TSD), and __switch_to_xtra switches CR4 with the task.  The
// flag and this CPU's CR4 change together with preemption off.
static void set_tsc_disabled(bool off)
{
    preempt_disable();
    if (off) {
        set_tsk_thread_flag(current, TIF_NOTSC);
        write_cr4(read_cr4() | X86_CR4_TSD);
    } else {
        clear_tsk_thread_flag(current, TIF_NOTSC);
        write_cr4(read_cr4() & ~(unsigned long)X86_CR4_TSD);
    }
    preempt_enable();
}

void disable_TSC(void) { set_tsc_disabled(true); }

int get_tsc_mode(unsigned long adr)
{
    unsigned int val = test_tsk_thread_flag(current, TIF_NOTSC) ? PR_TSC_SIGSEGV : PR_TSC_ENABLE;
    return put_user(val, (unsigned int __user *)adr);
}

int set_tsc_mode(unsigned int val)
{
    if (val == PR_TSC_SIGSEGV)
        set_tsc_disabled(true);
    else if (val == PR_TSC_ENABLE)
        set_tsc_disabled(false);
    else
        return -EINVAL;
    return 0;
}

} // extern "C"
