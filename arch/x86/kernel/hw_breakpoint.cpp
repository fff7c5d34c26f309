// The four debug address registers of each CPU under breakpoint events:
// which event owns which register now, this CPU's images of DR0-DR3 and
// DR7, and the debug exception's breakpoint path.
//
// Install and uninstall run on the CPU concerned with interrupts disabled
// (the event core schedules breakpoint events in and out there); the
// exception handler reads the owners under RCU, as an event being freed
// may still own its register for a moment.  Nothing here allocates or
// sleeps.
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>
#include <tovix/kdebug.h>
#include <tovix/percpu.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/traps.h>

namespace {

// The event that owns each debug register of this CPU.
DEFINE_PER_CPU(struct perf_event *[HBP_NUM], bp_per_reg);
// The addresses last written to DR0-DR3, and this CPU's DR7.
DEFINE_PER_CPU(unsigned long[HBP_NUM], cpu_debugreg);
DEFINE_PER_CPU(unsigned long, cpu_dr7);

constexpr unsigned long kEflagsRF = 0x10000;

void set_debugreg(unsigned long value, int regno)
{
    switch (regno) {
    case 0:
        __asm__ __volatile__("movl %0, %%db0" ::"r"(value));
        break;
    case 1:
        __asm__ __volatile__("movl %0, %%db1" ::"r"(value));
        break;
    case 2:
        __asm__ __volatile__("movl %0, %%db2" ::"r"(value));
        break;
    case 3:
        __asm__ __volatile__("movl %0, %%db3" ::"r"(value));
        break;
    case 6:
        __asm__ __volatile__("movl %0, %%db6" ::"r"(value));
        break;
    case 7:
        __asm__ __volatile__("movl %0, %%db7" ::"r"(value));
        break;
    default:
        break;
    }
}

unsigned long get_dr7()
{
    unsigned long v;
    __asm__ __volatile__("movl %%db7, %0" : "=r"(v));
    return v;
}

} // namespace

extern "C" {

int arch_install_hw_breakpoint(struct perf_event *bp)
{
    struct arch_hw_breakpoint *info = counter_arch_bp(bp);
    struct perf_event **slots = *this_cpu_ptr(&bp_per_reg);
    int i;
    for (i = 0; i < HBP_NUM; i++) {
        if (!slots[i]) {
            slots[i] = bp;
            break;
        }
    }
    if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
        return -EBUSY;

    set_debugreg(info->address, i);
    (*this_cpu_ptr(&cpu_debugreg))[i] = info->address;
    unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
    *dr7 |= encode_dr7(i, info->len, info->type);
    set_debugreg(*dr7, 7);
    return 0;
}

void arch_uninstall_hw_breakpoint(struct perf_event *bp)
{
    struct perf_event **slots = *this_cpu_ptr(&bp_per_reg);
    int i;
    for (i = 0; i < HBP_NUM; i++) {
        if (slots[i] == bp) {
            slots[i] = nullptr;
            break;
        }
    }
    if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
        return;

    unsigned long *dr7 = this_cpu_ptr(&cpu_dr7);
    *dr7 &= ~((0xful << (DR_CONTROL_SHIFT + i * DR_CONTROL_SIZE)) | (0x3ul << (i * DR_ENABLE_SIZE)));
    set_debugreg(*dr7, 7);
}

int arch_check_bp_in_kernelspace(struct perf_event *bp)
{
    return hw_breakpoint_in_kernelspace(counter_arch_bp(bp));
}

int arch_validate_hwbkpt_settings(struct perf_event *bp)
{
    return hw_breakpoint_x86_form(bp->attr.bp_type, bp->attr.bp_addr, bp->attr.bp_len, counter_arch_bp(bp));
}

void hw_breakpoint_restore(void)
{
    unsigned long *regs = *this_cpu_ptr(&cpu_debugreg);
    for (int i = 0; i < HBP_NUM; i++)
        set_debugreg(regs[i], i);
    set_debugreg(current->thread.debugreg6, 6);
    set_debugreg(*this_cpu_ptr(&cpu_dr7), 7);
}

void flush_ptrace_hw_breakpoint(struct task_struct *tsk)
{
    struct thread_struct *t = &tsk->thread;
    for (int i = 0; i < HBP_NUM; i++) {
        unregister_hw_breakpoint(t->ptrace_bps[i]);
        t->ptrace_bps[i] = nullptr;
    }
    t->debugreg6 = 0;
    t->ptrace_dr7 = 0;
}

void aout_dump_debugregs(unsigned long *u_debugreg)
{
    struct thread_struct *thread = &current->thread;
    unsigned long dr7 = 0;
    for (int i = 0; i < HBP_NUM; i++) {
        u_debugreg[i] = 0;
        struct perf_event *bp = thread->ptrace_bps[i];
        if (bp && !bp->attr.disabled) {
            struct arch_hw_breakpoint *info = counter_arch_bp(bp);
            u_debugreg[i] = bp->attr.bp_addr;
            dr7 |= encode_dr7(i, info->len, info->type);
        }
    }
    u_debugreg[4] = 0;
    u_debugreg[5] = 0;
    u_debugreg[6] = thread->debugreg6;
    u_debugreg[7] = dr7;
}

int hw_breakpoint_exceptions_notify(struct notifier_block *, unsigned long val, void *data)
{
    if (val != DIE_DEBUG)
        return NOTIFY_DONE;

    auto *args = static_cast<struct die_args *>(data);
    unsigned long *dr6_p = reinterpret_cast<unsigned long *>(args->err);
    unsigned long dr6 = *dr6_p;
    // A single step, or a trap no breakpoint register raised, belongs to
    // the trap handler alone.
    if ((dr6 & DR_STEP) || !(dr6 & DR_TRAP_BITS))
        return NOTIFY_DONE;

    // No breakpoint may fire while the hits are reported.
    unsigned long dr7 = get_dr7();
    set_debugreg(0ul, 7);

    // What remains in the task's copy after this loop was set by a
    // tracer's callback and asks for a signal.
    current->thread.debugreg6 &= ~(unsigned long)DR_TRAP_BITS;
    int rc = NOTIFY_STOP;
    for (int i = 0; i < HBP_NUM; i++) {
        if (!(dr6 & (1ul << i)))
            continue;

        rcu_read_lock();
        struct perf_event *bp = rcu_dereference((*this_cpu_ptr(&bp_per_reg))[i]);
        if (!bp) {
            // A register no event owns was set by someone else (a
            // debugger, a test): its hit is theirs, so it stays in the
            // status for the rest of the chain and the trap handler.
            rcu_read_unlock();
            current->thread.debugreg6 |= 1ul << i;
            continue;
        }
        *dr6_p &= ~(1ul << i);
        perf_bp_event(bp, args->regs);
        // Resuming an execute breakpoint's instruction must not trap on
        // it again.
        if (counter_arch_bp(bp)->type == X86_BREAKPOINT_EXECUTE)
            args->regs->flags |= kEflagsRF;
        rcu_read_unlock();
    }
    if ((current->thread.debugreg6 & DR_TRAP_BITS) || (dr6 & ~(unsigned long)DR_TRAP_BITS))
        rc = NOTIFY_DONE;

    set_debugreg(dr7, 7);
    return rc;
}

} // extern "C"
