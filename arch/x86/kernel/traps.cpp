// The trap table and the processor-exception handlers.
//
// Every handler starts with the pipeline's trap prologue, so the co-kernel
// sees the trap before any root-domain state is touched, and ends by
// giving the root stage back the stall bit it had (unless the trap came
// over the head domain, which the prologue has already switched away
// from).  In between the handler runs with the root stage stalled; it
// unstalls only when the interrupted code had root interrupts on.
//
// Nothing here allocates; the signal, vm86, kprobe and FPU services the
// handlers hand over to are reached by name and are markers until built.
#include <tovix/bug.h>
#include <tovix/extable.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/kprobes.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/oflux.h>
#include <tovix/x86/x86_init.h>
#include <uapi/tovix/signal.h>

extern "C" {
// Services the handlers pass traps to.
int force_sig_info(int sig, struct siginfo *info, struct task_struct *t);
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, long error_code, int si_code);
int handle_vm86_trap(struct pt_regs *regs, long error_code, int trapnr);
void handle_vm86_fault(struct pt_regs *regs, long error_code);
void math_state_restore(void);
int poke_int3_handler(struct pt_regs *regs);
int kprobe_int3_handler(struct pt_regs *regs);
int kprobe_debug_handler(struct pt_regs *regs);
int unhandled_signal(struct task_struct *tsk, int sig);
void print_vma_addr(const char *prefix, unsigned long ip);
// The FPU code: save the task's registers to its state area (giving up
// the FPU under lazy switching), and the words the trap reads from there.
void save_init_fpu(struct task_struct *tsk);
unsigned short get_fpu_cwd(struct task_struct *tsk);
unsigned short get_fpu_swd(struct task_struct *tsk);
unsigned short get_fpu_mxcsr(struct task_struct *tsk);
void die(const char *str, struct pt_regs *regs, long err);
// The int 0x80 system-call entry (entry_32.S).
void system_call(void);
}

namespace {

constexpr unsigned int kSyscallVector = 0x80;

// The kernel-private sender marker: a signal the kernel itself sends.
struct siginfo *const SEND_SIG_PRIV = reinterpret_cast<struct siginfo *>(1);

thread_info *current_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<thread_info *>(sp & ~(THREAD_SIZE - 1ul));
}

// "Re-enable interrupts if the interrupted context had them enabled."
void conditional_sti(pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_IF)
        oflux_unstall_root();
}

void conditional_cli(pt_regs *regs)
{
    if (regs->flags & X86_EFLAGS_IF)
        local_irq_disable();
}

void preempt_conditional_sti(pt_regs *regs)
{
    preempt_count_inc();
    conditional_sti(regs);
}

void preempt_conditional_cli(pt_regs *regs)
{
    conditional_cli(regs);
    preempt_count_dec();
}

// The pipeline's verdict on a trap, and the root stall bit to give back.
struct trap_entry {
    int verdict; // >0 consumed by the co-kernel, 0 over root, <0 over the head domain
    unsigned long flags;
};

// The prologue mirrors the root stage into the frame's IF.  A trap taken
// with hardware interrupts off must still return with them off, whatever
// the root stage said: only a frame that had IF may get it back.
trap_entry trap_prologue(pt_regs *regs, int trapnr)
{
    trap_entry e{0, 0};
    unsigned long hw_if = regs->flags & X86_EFLAGS_IF;
    e.verdict = __oflux_trap_prologue(regs, trapnr, &e.flags);
    if (e.verdict <= 0 && !hw_if)
        regs->flags &= ~X86_EFLAGS_IF;
    return e;
}

void trap_epilogue(const trap_entry &e)
{
    if (e.verdict != 0)
        return;
    unsigned long hw = hard_local_irq_save();
    __oflux_restore_root_nosync(e.flags);
    hard_local_irq_restore(hw);
}

// One handler: the prologue, the body unless the co-kernel took the trap,
// the stall bit given back.
template <typename Body>
int run_trap(pt_regs *regs, int trapnr, Body body)
{
    trap_entry e = trap_prologue(regs, trapnr);
    if (e.verdict > 0)
        return 1;
    body();
    trap_epilogue(e);
    return 0;
}

void record_trap(long error_code, int trapnr)
{
    current->thread.error_code = (unsigned long)error_code;
    current->thread.trap_nr = (unsigned long)trapnr;
}

void set_info(struct siginfo *info, int signr, int code, unsigned long addr)
{
    memset(info, 0, sizeof(*info));
    info->si_signo = signr;
    info->si_errno = 0;
    info->si_code = code;
    info->si_addr = reinterpret_cast<void *>(addr);
}

bool kernel_frame(const pt_regs *regs) { return !user_mode_vm(regs); }

} // namespace

bool fill_trap_info(int trapnr, int signr, const struct pt_regs *regs, struct siginfo *info)
{
    switch (trapnr) {
    case X86_TRAP_DE:
        set_info(info, signr, FPE_INTDIV, regs->ip);
        return true;
    case X86_TRAP_UD:
        set_info(info, signr, ILL_ILLOPN, regs->ip);
        return true;
    case X86_TRAP_AC:
        set_info(info, signr, BUS_ADRALN, 0);
        return true;
    default:
        return false;
    }
}

extern "C" {

// ---- The shared steps.

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code, struct siginfo *info)
{
    if (regs->flags & X86_EFLAGS_VM) {
        // A vm86 program's own traps go back to it when they can.
        if (trapnr < X86_TRAP_UD && !handle_vm86_trap(regs, error_code, trapnr))
            return;
    } else if (!user_mode(regs)) {
        if (fixup_exception(regs))
            return;
        record_trap(error_code, trapnr);
        die(str, regs, error_code);
        return;
    }
    record_trap(error_code, trapnr);
    force_sig_info(signr, info ? info : SEND_SIG_PRIV, current);
}
NOKPROBE_SYMBOL(do_trap);

void do_error_trap(struct pt_regs *regs, long error_code, const char *str, unsigned long trapnr, int signr)
{
    if (notify_die(DIE_TRAP, str, regs, error_code, (int)trapnr, signr) == NOTIFY_STOP)
        return;
    conditional_sti(regs);
    struct siginfo info;
    bool has_info = fill_trap_info((int)trapnr, signr, regs, &info);
    do_trap((int)trapnr, signr, str, regs, error_code, has_info ? &info : nullptr);
}

void math_error(struct pt_regs *regs, long error_code, int trapnr)
{
    const char *str = trapnr == X86_TRAP_MF ? "fpu exception" : "simd exception";
    if (notify_die(DIE_TRAP, str, regs, error_code, trapnr, SIGFPE) == NOTIFY_STOP)
        return;

    if (kernel_frame(regs)) {
        conditional_sti(regs);
        if (!fixup_exception(regs)) {
            record_trap(error_code, trapnr);
            die(str, regs, error_code);
        }
        return;
    }

    // The task's registers go to its save area first: the status words
    // are read from there.  The trap came from its own FPU instruction, so
    // it owns the FPU until it is switched out; preemption stays off from
    // the moment interrupts come back until the save, or a switch in
    // between would have saved and released them already and the save
    // would find the FPU gone on a sound path.
    task_struct *task = current;
    preempt_conditional_sti(regs);
    save_init_fpu(task);
    preempt_enable();
    record_trap(error_code, trapnr);

    int code = fpu_exception_code(trapnr, get_fpu_cwd(task), get_fpu_swd(task), get_fpu_mxcsr(task));
    if (!code)
        return; // nothing unmasked is set: spurious
    struct siginfo info;
    set_info(&info, SIGFPE, code, regs->ip);
    force_sig_info(SIGFPE, &info, current);
}

// ---- The handlers.

#define DO_ERROR(trapnr, signr, str, name)                                                         \
    int do_##name(struct pt_regs *regs, long error_code)                                           \
    {                                                                                              \
        return run_trap(regs, trapnr, [&] { do_error_trap(regs, error_code, str, trapnr, signr); }); \
    }

DO_ERROR(X86_TRAP_DE, SIGFPE, "divide error", divide_error)
DO_ERROR(X86_TRAP_OF, SIGSEGV, "overflow", overflow)
DO_ERROR(X86_TRAP_BR, SIGSEGV, "bounds", bounds)
DO_ERROR(X86_TRAP_UD, SIGILL, "invalid opcode", invalid_op)
DO_ERROR(X86_TRAP_OLD_MF, SIGFPE, "coprocessor segment overrun", coprocessor_segment_overrun)
DO_ERROR(X86_TRAP_TS, SIGSEGV, "invalid TSS", invalid_TSS)
DO_ERROR(X86_TRAP_NP, SIGBUS, "segment not present", segment_not_present)
DO_ERROR(X86_TRAP_SS, SIGBUS, "stack segment", stack_segment)
DO_ERROR(X86_TRAP_AC, SIGBUS, "alignment check", alignment_check)

#undef DO_ERROR

int do_general_protection(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_GP, [&] {
        conditional_sti(regs);

        if (regs->flags & X86_EFLAGS_VM) {
            oflux_unstall_root();
            handle_vm86_fault(regs, error_code);
            return;
        }

        if (!user_mode(regs)) {
            if (fixup_exception(regs))
                return;
            record_trap(error_code, X86_TRAP_GP);
            if (notify_die(DIE_GPF, "general protection fault", regs, error_code, X86_TRAP_GP, SIGSEGV) !=
                NOTIFY_STOP)
                die("general protection fault", regs, error_code);
            return;
        }

        record_trap(error_code, X86_TRAP_GP);
        static DEFINE_RATELIMIT_STATE(gp_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
        if (show_unhandled_signals && unhandled_signal(current, SIGSEGV) &&
            ___ratelimit(&gp_rs, "__do_general_protection")) {
            pr_info("traps: %s[%d] general protection ip:%lx sp:%lx error:%lx", current->comm, current->pid,
                    regs->ip, regs->sp, (unsigned long)error_code);
            print_vma_addr(" in ", regs->ip);
            pr_cont("\n");
        }
        force_sig_info(SIGSEGV, SEND_SIG_PRIV, current);
    });
}
NOKPROBE_SYMBOL(do_general_protection);

int do_int3(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_BP, [&] {
        if (poke_int3_handler(regs))
            return;
        if (kprobe_int3_handler(regs))
            return;
        if (notify_die(DIE_INT3, "int3", regs, error_code, X86_TRAP_BP, SIGTRAP) == NOTIFY_STOP)
            return;
        preempt_conditional_sti(regs);
        do_trap(X86_TRAP_BP, SIGTRAP, "int3", regs, error_code, nullptr);
        preempt_conditional_cli(regs);
    });
}
NOKPROBE_SYMBOL(do_int3);

int do_debug(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_DB, [&] {
        task_struct *tsk = current;
        unsigned long dr6;
        __asm__ __volatile__("movl %%db6, %0" : "=r"(dr6));
        dr6 &= DR6_KEPT_BITS;
        // An int1 from user mode sets no status bit.
        bool user_icebp = !dr6 && user_mode_vm(regs);

        __asm__ __volatile__("movl %0, %%db6" ::"r"(0ul));
        current_thread_info()->flags &= ~(1u << TIF_BLOCKSTEP);
        tsk->thread.debugreg6 = dr6;

        if (kprobe_debug_handler(regs))
            return;
        // Notifiers (hardware breakpoints) clear the bits they consumed
        // in the copy.
        if (notify_die(DIE_DEBUG, "debug", regs, (long)&dr6, error_code, SIGTRAP) == NOTIFY_STOP)
            return;

        preempt_conditional_sti(regs);
        if (regs->flags & X86_EFLAGS_VM) {
            handle_vm86_trap(regs, error_code, X86_TRAP_DB);
            preempt_conditional_cli(regs);
            return;
        }
        // A single step into kernel code (a system call's entry): stop
        // stepping here and let the way out restore the flag.
        if ((dr6 & DR_STEP) && kernel_frame(regs)) {
            tsk->thread.debugreg6 &= ~DR_STEP;
            current_thread_info()->flags |= 1u << TIF_SINGLESTEP;
            regs->flags &= ~0x100ul;
        }
        int si_code = debug_trap_code(tsk->thread.debugreg6);
        if ((tsk->thread.debugreg6 & (DR_STEP | DR_TRAP_BITS)) || user_icebp)
            send_sigtrap(tsk, regs, error_code, si_code);
        preempt_conditional_cli(regs);
    });
}
NOKPROBE_SYMBOL(do_debug);

int do_device_not_available(struct pt_regs *regs, long error_code)
{
    (void)error_code;
    return run_trap(regs, X86_TRAP_NM, [&] {
        // Switching is always lazy here: the task's first FPU instruction
        // since it last lost the FPU lands here to load its registers.
        // Eager switching never sets CR0.TS, so it cannot get here.
        BUG_ON(boot_cpu_has(X86_FEATURE_EAGERFPU));
        math_state_restore();
        conditional_sti(regs);
    });
}
NOKPROBE_SYMBOL(do_device_not_available);

int do_spurious_interrupt_bug(struct pt_regs *regs, long)
{
    return run_trap(regs, X86_TRAP_SPURIOUS, [&] { conditional_sti(regs); });
}

int do_coprocessor_error(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_MF, [&] { math_error(regs, error_code, X86_TRAP_MF); });
}

int do_simd_coprocessor_error(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_XF, [&] { math_error(regs, error_code, X86_TRAP_XF); });
}

// A fault of the iret back to user mode: its own trap number, on the frame
// the iret tried to return to.
int do_iret_error(struct pt_regs *regs, long error_code)
{
    return run_trap(regs, X86_TRAP_IRET, [&] {
        oflux_unstall_root();
        if (notify_die(DIE_TRAP, "iret exception", regs, error_code, X86_TRAP_IRET, SIGILL) == NOTIFY_STOP)
            return;
        struct siginfo info;
        set_info(&info, SIGILL, ILL_BADSTK, 0);
        do_trap(X86_TRAP_IRET, SIGILL, "iret exception", regs, error_code, &info);
    });
}

// ---- Gates.

namespace {
void write_gate(unsigned int n, gate_desc g)
{
    BUG_ON(n >= IDT_ENTRIES);
    idt_table[n] = g;
}
} // namespace

void set_intr_gate(unsigned int n, const void *addr)
{
    write_gate(n, pack_gate((unsigned long)addr, GATE_INTERRUPT, __KERNEL_CS));
}

void alloc_intr_gate(unsigned int n, const void *addr)
{
    BUG_ON(n >= IDT_ENTRIES);
    BUG_ON(test_and_set_bit(n, used_vectors));
    set_intr_gate(n, addr);
}

void set_system_intr_gate(unsigned int n, const void *addr)
{
    write_gate(n, pack_gate((unsigned long)addr, GATE_INTERRUPT_USER, __KERNEL_CS));
}

void set_system_trap_gate(unsigned int n, const void *addr)
{
    write_gate(n, pack_gate((unsigned long)addr, GATE_TRAP_USER, __KERNEL_CS));
}

void set_task_gate(unsigned int n, unsigned int gdt_entry)
{
    write_gate(n, pack_gate(0, GATE_TASK, (u16)(gdt_entry * 8)));
}

// ---- The table.

void early_trap_init(void)
{
    set_intr_gate(X86_TRAP_DB, (const void *)debug);
    set_system_intr_gate(X86_TRAP_BP, (const void *)int3);
    set_intr_gate(X86_TRAP_PF, (const void *)page_fault);
    load_idt(&idt_descr);
}

// Page faults need no gate of their own this early on a 32-bit kernel.
void early_trap_pf_init(void) {}

namespace {
// The machine-check code's handler until it exists.
int unexpected_machine_check(struct pt_regs *regs, long error_code)
{
    pr_err("CPU#%d: Unexpected int18 (Machine Check) at %08lx, error %lx\n", raw_smp_processor_id(), regs->ip,
           (unsigned long)error_code);
    return 0;
}
} // namespace

int (*machine_check_vector)(struct pt_regs *regs, long error_code) = unexpected_machine_check;

void trap_init(void)
{
    set_intr_gate(X86_TRAP_DE, (const void *)divide_error);
    set_intr_gate(X86_TRAP_NMI, (const void *)nmi);
    set_system_intr_gate(X86_TRAP_OF, (const void *)overflow);
    set_intr_gate(X86_TRAP_BR, (const void *)bounds);
    set_intr_gate(X86_TRAP_UD, (const void *)invalid_op);
    set_intr_gate(X86_TRAP_NM, (const void *)device_not_available);
    set_task_gate(X86_TRAP_DF, GDT_ENTRY_DOUBLEFAULT_TSS);
    set_intr_gate(X86_TRAP_OLD_MF, (const void *)coprocessor_segment_overrun);
    set_intr_gate(X86_TRAP_TS, (const void *)invalid_TSS);
    set_intr_gate(X86_TRAP_NP, (const void *)segment_not_present);
    set_intr_gate(X86_TRAP_SS, (const void *)stack_segment);
    set_intr_gate(X86_TRAP_GP, (const void *)general_protection);
    set_intr_gate(X86_TRAP_SPURIOUS, (const void *)spurious_interrupt_bug);
    set_intr_gate(X86_TRAP_MF, (const void *)coprocessor_error);
    set_intr_gate(X86_TRAP_AC, (const void *)alignment_check);
    set_intr_gate(X86_TRAP_MC, (const void *)machine_check);
    set_intr_gate(X86_TRAP_XF, (const void *)simd_coprocessor_error);

    // Every processor exception, used or reserved, stays out of reach of
    // the interrupt vector allocation.
    for (unsigned int i = 0; i < NUM_EXCEPTION_VECTORS; i++)
        set_bit(i, used_vectors);

    // A trap gate: the call runs with interrupts as the caller had them.
    set_system_trap_gate(kSyscallVector, (const void *)system_call);
    set_bit(kSyscallVector, used_vectors);

    // From now on the processor reads the table through a read-only
    // alias: a stray write through idt_table cannot redirect a trap the
    // processor takes (later gates are written through idt_table, and the
    // alias sees them).
    native_set_fixmap(FIX_RO_IDT, __pa(idt_table), PAGE_KERNEL_RO);
    idt_descr.address = fix_to_virt(FIX_RO_IDT);

    cpu_init();
    x86_init.irqs.trap_init();
}

} // extern "C"
