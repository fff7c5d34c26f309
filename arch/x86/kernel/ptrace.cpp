// The architecture's half of process tracing: the registers as the tracer
// sees them (the old user area, the register block), single-stepping, the
// stops around system calls, and the signal a debug trap raises (a single
// step, a hardware breakpoint or a user's int1), whether a tracer asked
// for it or the program set TF itself.
#include <tovix/auditsc.h>
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/mm.h>
#include <tovix/hw_breakpoint.h>
#include <tovix/perf_event.h>
#include <tovix/ptrace.h>
#include <tovix/regset.h>
#include <tovix/x86/ldt.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/uaccess.h>
#include <tovix/signal.h>
#include <tovix/string.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/regset.h>
#include <tovix/x86/tls.h>
#include <tovix/x86/xsave.h>
#include <tovix/x86/traps.h>
#include <uapi/tovix/elfcore.h>
#include <uapi/tovix/ldt.h>
#include <uapi/tovix/signal.h>

extern "C" {

// Forced: a blocked or ignored SIGTRAP still reaches the task (and kills
// it unless it has a handler), as the trap would otherwise repeat at
// every instruction.  The address is where the task resumes, for a user
// frame; a trap in kernel mode (a step into a system call) gives none.
void send_sigtrap(struct task_struct *tsk, struct pt_regs *regs, long error_code, int si_code)
{
    tsk->thread.trap_nr = X86_TRAP_DB;
    tsk->thread.error_code = (unsigned long)error_code;

    struct siginfo info;
    memset(&info, 0, sizeof(info));
    info.si_signo = SIGTRAP;
    info.si_code = si_code;
    info.si_addr = user_mode_vm(regs) ? reinterpret_cast<void *>(regs->ip) : nullptr;
    force_sig_info(SIGTRAP, &info, tsk);
}

} // extern "C"

namespace {

constexpr unsigned long kFlagTF = 0x100;
// What a tracer may change in EFLAGS: CF, PF, AF, ZF, SF, TF, DF, OF, RF, AC.
constexpr unsigned long kFlagMask = 0x50DD5;
constexpr unsigned long kUserSize = sizeof(struct user);
constexpr unsigned long kRegsSize = sizeof(struct pt_regs);
constexpr unsigned long kDebugRegs = offsetof(struct user, u_debugreg);
// Calls numbered beyond the table belong to the co-kernel.
constexpr unsigned long kLastSyscall = 356;

// The general registers by the names kernel probes use.
struct reg_offset {
    const char *name;
    unsigned int offset;
};
constexpr reg_offset kRegOffsets[] = {
    {"bx", offsetof(pt_regs, bx)},   {"cx", offsetof(pt_regs, cx)},       {"dx", offsetof(pt_regs, dx)},
    {"si", offsetof(pt_regs, si)},   {"di", offsetof(pt_regs, di)},       {"bp", offsetof(pt_regs, bp)},
    {"ax", offsetof(pt_regs, ax)},   {"ds", offsetof(pt_regs, ds)},       {"es", offsetof(pt_regs, es)},
    {"fs", offsetof(pt_regs, fs)},   {"gs", offsetof(pt_regs, gs)},       {"orig_ax", offsetof(pt_regs, orig_ax)},
    {"ip", offsetof(pt_regs, ip)},   {"cs", offsetof(pt_regs, cs)},       {"flags", offsetof(pt_regs, flags)},
    {"sp", offsetof(pt_regs, sp)},   {"ss", offsetof(pt_regs, ss)},
};

bool is_segment(unsigned long offset)
{
    switch (offset) {
    case offsetof(pt_regs, ds):
    case offsetof(pt_regs, es):
    case offsetof(pt_regs, fs):
    case offsetof(pt_regs, gs):
    case offsetof(pt_regs, cs):
    case offsetof(pt_regs, ss):
        return true;
    default:
        return false;
    }
}

unsigned long *reg_slot(struct task_struct *task, unsigned long offset)
{
    return reinterpret_cast<unsigned long *>(reinterpret_cast<char *>(task_pt_regs(task)) + offset);
}

unsigned long getreg(struct task_struct *task, unsigned long offset)
{
    unsigned long v = *reg_slot(task, offset);
    if (is_segment(offset))
        return v & 0xffff;
    // The tracer's own step stays out of sight.
    if (offset == offsetof(pt_regs, flags) && test_tsk_thread_flag(task, TIF_FORCED_TF))
        v &= ~kFlagTF;
    return v;
}

int putreg(struct task_struct *child, unsigned long offset, unsigned long value)
{
    if (is_segment(offset)) {
        value &= 0xffff;
        // Only user selectors; the null one only where the processor takes
        // it on the way back (not for code or stack).
        if (value && (value & 3) != 3)
            return -EIO;
        if (!value && (offset == offsetof(pt_regs, cs) || offset == offsetof(pt_regs, ss)))
            return -EIO;
    } else if (offset == offsetof(pt_regs, flags)) {
        // TF from the tracer makes the step the program's; otherwise a
        // step the tracer started goes on.
        if (value & kFlagTF)
            clear_tsk_thread_flag(child, TIF_FORCED_TF);
        else if (test_tsk_thread_flag(child, TIF_FORCED_TF))
            value |= kFlagTF;
        struct pt_regs *regs = task_pt_regs(child);
        value = (regs->flags & ~kFlagMask) | (value & kFlagMask);
    }
    *reg_slot(child, offset) = value;
    return 0;
}

// ---- The debug registers, on breakpoint events of the tracee.
//
// DR0-DR3 become one breakpoint event each, made on first use and kept
// until exec; DR7 enables, disables and reshapes them.  The event layer
// does the checking (alignment, lengths, user addresses only), so a value
// the processor would refuse is refused here with its error.

// A hit on one of the tracee's breakpoints: the slot shows in the virtual
// DR6 and the debug trap handler sends the signal.
void ptrace_triggered(struct perf_event *bp, struct perf_sample_data *, struct pt_regs *)
{
    struct thread_struct *thread = &current->thread;
    int i;
    for (i = 0; i < HBP_NUM; i++) {
        if (thread->ptrace_bps[i] == bp)
            break;
    }
    thread->debugreg6 |= 1ul << i;
}

// The DR7 the current events stand for (enabled ones only).
unsigned long ptrace_get_dr7(struct perf_event *bp[])
{
    unsigned long dr7 = 0;
    for (int i = 0; i < HBP_NUM; i++) {
        if (bp[i] && !bp[i]->attr.disabled) {
            struct arch_hw_breakpoint *info = counter_arch_bp(bp[i]);
            dr7 |= encode_dr7(i, info->len, info->type);
        }
    }
    return dr7;
}

struct perf_event *ptrace_register_bp(struct task_struct *tsk, int len, int type, unsigned long addr, bool disabled)
{
    struct perf_event_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.type = PERF_TYPE_BREAKPOINT;
    attr.size = sizeof(attr);
    attr.pinned = 1;
    attr.sample_period = 1;
    // A tracer watches its tracee's user space only.
    attr.exclude_kernel = 1;
    attr.bp_addr = addr;
    int gen_len, gen_type;
    int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
    if (err)
        return static_cast<struct perf_event *>(ERR_PTR(err));
    attr.bp_len = (u64)gen_len;
    attr.bp_type = (u32)gen_type;
    attr.disabled = disabled ? 1 : 0;
    return register_user_hw_breakpoint(&attr, ptrace_triggered, nullptr, tsk);
}

int ptrace_modify_breakpoint(struct perf_event *bp, int len, int type, bool disabled)
{
    struct perf_event_attr attr = bp->attr;
    int gen_len, gen_type;
    int err = arch_bp_generic_fields(len, type, &gen_len, &gen_type);
    if (err)
        return err;
    attr.bp_len = (u64)gen_len;
    attr.bp_type = (u32)gen_type;
    attr.disabled = disabled ? 1 : 0;
    return modify_user_hw_breakpoint(bp, &attr);
}

// All or nothing: a DR7 the event layer refuses in any slot puts every
// slot back as the old DR7 had it.
int ptrace_write_dr7(struct task_struct *tsk, unsigned long data)
{
    struct thread_struct *thread = &tsk->thread;
    int rc = 0, orig_rc = 0;
    bool second_pass = false;

    data &= ~(unsigned long)DR7_RESERVED_BITS;
    unsigned long old_dr7 = ptrace_get_dr7(thread->ptrace_bps);
    for (;;) {
        rc = 0;
        for (int i = 0; i < HBP_NUM; i++) {
            unsigned int len, type;
            bool enabled = decode_dr7(data, i, &len, &type) != 0;
            struct perf_event *bp = thread->ptrace_bps[i];
            if (!bp) {
                if (!enabled)
                    continue;
                bp = ptrace_register_bp(tsk, (int)len, (int)type, 0, false);
                if (IS_ERR(bp)) {
                    rc = (int)PTR_ERR(bp);
                    break;
                }
                thread->ptrace_bps[i] = bp;
                continue;
            }
            rc = ptrace_modify_breakpoint(bp, (int)len, (int)type, !enabled);
            if (rc)
                break;
        }
        if (!rc) {
            if (!second_pass)
                thread->ptrace_dr7 = data;
            break;
        }
        if (second_pass) {
            WARN_ONCE(1, "ptrace: could not restore the debug registers");
            break;
        }
        orig_rc = rc;
        second_pass = true;
        data = old_dr7;
    }
    return orig_rc ? orig_rc : rc;
}

int ptrace_set_breakpoint_addr(struct task_struct *tsk, int nr, unsigned long addr)
{
    struct thread_struct *t = &tsk->thread;
    struct perf_event *bp = t->ptrace_bps[nr];
    if (!bp) {
        // A new slot starts as the processor's reset state would have
        // it: a disabled one-byte write watch.
        bp = ptrace_register_bp(tsk, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_WRITE, addr, true);
        if (IS_ERR(bp))
            return (int)PTR_ERR(bp);
        t->ptrace_bps[nr] = bp;
        return 0;
    }
    struct perf_event_attr attr = bp->attr;
    attr.bp_addr = addr;
    return modify_user_hw_breakpoint(bp, &attr);
}

unsigned long get_debugreg(struct task_struct *tsk, int n)
{
    struct thread_struct *thread = &tsk->thread;
    if (n < HBP_NUM) {
        struct perf_event *bp = thread->ptrace_bps[n];
        return bp ? (unsigned long)bp->attr.bp_addr : 0;
    }
    if (n == 6)
        return thread->debugreg6;
    if (n == 7)
        return thread->ptrace_dr7;
    return 0;
}

int set_debugreg(struct task_struct *tsk, int n, unsigned long val)
{
    struct thread_struct *thread = &tsk->thread;
    if (n < HBP_NUM)
        return ptrace_set_breakpoint_addr(tsk, n, val);
    if (n == 6) {
        thread->debugreg6 = val;
        return 0;
    }
    if (n == 7)
        return ptrace_write_dr7(tsk, val);
    return -EIO;
}

int peekusr(struct task_struct *child, unsigned long addr, unsigned long data)
{
    if ((addr & 3) || addr >= kUserSize)
        return -EIO;
    unsigned long tmp = 0;
    if (addr < kRegsSize)
        tmp = getreg(child, addr);
    else if (addr >= kDebugRegs)
        tmp = get_debugreg(child, (int)((addr - kDebugRegs) / 4));
    return put_user(tmp, reinterpret_cast<unsigned long __user *>(data));
}

int pokeusr(struct task_struct *child, unsigned long addr, unsigned long data)
{
    if ((addr & 3) || addr >= kUserSize)
        return -EIO;
    if (addr < kRegsSize)
        return putreg(child, addr, data);
    if (addr >= kDebugRegs)
        return set_debugreg(child, (int)((addr - kDebugRegs) / 4), data);
    return -EIO;
}

// ---- The general registers as a register set: pt_regs word by word.

int genregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                void *kbuf, void __user *ubuf)
{
    unsigned long regs[kRegsSize / 4];
    for (unsigned long i = 0; i < kRegsSize / 4; i++)
        regs[i] = getreg(target, i * 4);
    // Whole words only.
    count &= ~3u;
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, regs, 0, kRegsSize);
}

// Word by word: the first register the tracer may not set ends the write.
int genregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                const void *kbuf, const void __user *ubuf)
{
    while (count >= sizeof(unsigned long) && pos < kRegsSize) {
        unsigned long v;
        unsigned int at = pos;
        int ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &v, (int)at, (int)at + 4);
        if (!ret)
            ret = putreg(target, at, v);
        if (ret)
            return ret;
    }
    return 0;
}

// In the order of enum x86_regset.
struct user_regset x86_32_regsets[REGSET_COUNT] = {
    {genregs_get, genregs_set, nullptr, nullptr, kRegsSize / 4, 4, 4, 0, NT_PRSTATUS},
    {fpregs_get, fpregs_set, fpregs_active, nullptr, sizeof(struct user_i387_struct) / 4, 4, 4, 0,
                   NT_PRFPREG},
    {xfpregs_get, xfpregs_set, xfpregs_active, nullptr, sizeof(struct i387_fxsave_struct) / 4, 4, 4,
                    0, NT_PRXFPREG},
    // Its length is known once the boot CPU has enabled the components.
    {xstateregs_get, xstateregs_set, fpregs_active, nullptr, 0, 8, 8, 0, NT_X86_XSTATE},
    {regset_tls_get, regset_tls_set, regset_tls_active, nullptr, GDT_ENTRY_TLS_ENTRIES,
                    sizeof(struct user_desc), sizeof(struct user_desc), GDT_ENTRY_TLS_MIN, NT_386_TLS},
    {ioperm_get, nullptr, ioperm_active, nullptr, IO_BITMAP_BYTES / 4, 4, 4, 0, NT_386_IOPERM},
};

const struct user_regset_view user_x86_32_view = {"i386", x86_32_regsets, REGSET_COUNT, 0, EM_386, 0};

// The old block requests, sized as their records are.
long regset_xfer(struct task_struct *child, unsigned int set, unsigned int size, unsigned long data, bool write)
{
    const struct user_regset_view *view = &user_x86_32_view;
    if (write)
        return copy_regset_from_user(child, view, set, 0, size, reinterpret_cast<const void __user *>(data));
    return copy_regset_to_user(child, view, set, 0, size, reinterpret_cast<void __user *>(data));
}

// Whether the instruction at the child's ip sets TF itself (POPF, IRET):
// then the step must not claim TF for the tracer.
bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
    unsigned char opcode[15];
    unsigned long addr = user_ip_linear(child, regs);
    int copied = access_process_vm(child, addr, opcode, sizeof(opcode), 0);
    for (int i = 0; i < copied; i++) {
        switch (opcode[i]) {
        case 0x9d: // popf
        case 0xcf: // iret
            return true;
        case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65:
        case 0x66: case 0x67: case 0xf0: case 0xf2: case 0xf3:
            continue;
        default:
            return false;
        }
    }
    return false;
}

// The block-step state; the context switch loads the processor's branch
// trap bit for the task it switches to.
void set_task_blockstep(struct task_struct *task, bool on)
{
    if (on)
        set_tsk_thread_flag(task, TIF_BLOCKSTEP);
    else
        clear_tsk_thread_flag(task, TIF_BLOCKSTEP);
}

void enable_step(struct task_struct *child, bool block)
{
    struct pt_regs *regs = task_pt_regs(child);
    unsigned long oflags;
    if (test_tsk_thread_flag(child, TIF_SINGLESTEP))
        regs->flags |= kFlagTF;
    set_tsk_thread_flag(child, TIF_SINGLESTEP);
    oflags = regs->flags;
    regs->flags |= kFlagTF;

    bool allow_block = true;
    if (is_setting_trap_flag(child, regs)) {
        clear_tsk_thread_flag(child, TIF_FORCED_TF);
        allow_block = false;
    } else if (oflags & kFlagTF) {
        if (!test_tsk_thread_flag(child, TIF_FORCED_TF))
            allow_block = false;
    } else {
        set_tsk_thread_flag(child, TIF_FORCED_TF);
    }

    if (block && allow_block)
        set_task_blockstep(child, true);
    else if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
        set_task_blockstep(child, false);
}

// The tracer's stop at a system call's entry or exit, and the signal it
// may have left to deliver.
void tracehook_report_syscall(struct pt_regs *)
{
    struct task_struct *tsk = current;
    if (!tsk->ptrace)
        return;
    ptrace_notify(SIGTRAP | ((tsk->ptrace & PTF_TRACESYSGOOD) ? 0x80 : 0));
    if (tsk->exit_code) {
        send_sig(tsk->exit_code, tsk, 1);
        tsk->exit_code = 0;
    }
}

} // namespace

extern "C" {

void user_enable_single_step(struct task_struct *child) { enable_step(child, false); }
void user_enable_block_step(struct task_struct *child) { enable_step(child, true); }

void user_disable_single_step(struct task_struct *child)
{
    if (test_tsk_thread_flag(child, TIF_BLOCKSTEP))
        set_task_blockstep(child, false);
    clear_tsk_thread_flag(child, TIF_SINGLESTEP);
    if (test_tsk_thread_flag(child, TIF_FORCED_TF)) {
        clear_tsk_thread_flag(child, TIF_FORCED_TF);
        task_pt_regs(child)->flags &= ~kFlagTF;
    }
}

void ptrace_disable(struct task_struct *child)
{
    user_disable_single_step(child);
    clear_tsk_thread_flag(child, TIF_SYSCALL_EMU);
}

long arch_ptrace(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
    switch (request) {
    case PTRACE_PEEKUSR:
        return peekusr(child, addr, data);
    case PTRACE_POKEUSR:
        return pokeusr(child, addr, data);
    case PTRACE_GETREGS:
    case PTRACE_SETREGS:
        return regset_xfer(child, REGSET_GENERAL, kRegsSize, data, request == PTRACE_SETREGS);
    case PTRACE_GETFPREGS:
    case PTRACE_SETFPREGS:
        return regset_xfer(child, REGSET_FP, sizeof(struct user_i387_struct), data, request == PTRACE_SETFPREGS);
    case PTRACE_GETFPXREGS:
    case PTRACE_SETFPXREGS:
        // Every failure of these, a processor without FXSR included.
        return regset_xfer(child, REGSET_XFP, sizeof(struct i387_fxsave_struct), data,
                           request == PTRACE_SETFPXREGS)
                   ? -EIO
                   : 0;
    case PTRACE_GET_THREAD_AREA:
        if ((long)addr < 0)
            return -EIO;
        return do_get_thread_area(child, (int)addr, reinterpret_cast<struct user_desc __user *>(data));
    case PTRACE_SET_THREAD_AREA:
        if ((long)addr < 0)
            return -EIO;
        return do_set_thread_area(child, (int)addr, reinterpret_cast<struct user_desc __user *>(data), 0);
    default:
        return ptrace_request(child, request, addr, data);
    }
}

const struct user_regset_view *task_user_regset_view(struct task_struct *) { return &user_x86_32_view; }

void update_regset_xstate_info(unsigned int size, u64 xstate_mask)
{
    x86_32_regsets[REGSET_XSTATE].n = size / sizeof(u64);
    xstate_fx_sw_bytes[0] = xstate_mask;
}

// The I/O bitmap set: the leading words a task's ioperm calls reached.
int ioperm_active(struct task_struct *target, const struct user_regset *)
{
    return (int)(target->thread.io_bitmap_max / sizeof(unsigned long));
}

int ioperm_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
               void *kbuf, void __user *ubuf)
{
    if (!target->thread.io_bitmap_ptr)
        return -ENXIO;
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, target->thread.io_bitmap_ptr, 0, IO_BITMAP_BYTES);
}

int regs_query_register_offset(const char *name)
{
    for (const auto &r : kRegOffsets)
        if (!strcmp(name, r.name))
            return (int)r.offset;
    return -EINVAL;
}

const char *regs_query_register_name(unsigned int offset)
{
    for (const auto &r : kRegOffsets)
        if (r.offset == offset)
            return r.name;
    return nullptr;
}

long syscall_trace_enter(struct pt_regs *regs)
{
    struct task_struct *tsk = current;
    // A tracer's step into the call through SYSENTER lost TF on the way
    // in.  (A program that set TF itself gets it back from the vDSO's
    // return path, which restores its flags.)
    if (test_tsk_thread_flag(tsk, TIF_SINGLESTEP) && tsk->ptrace)
        regs->flags |= kFlagTF;
    long ret = test_tsk_thread_flag(tsk, TIF_SYSCALL_EMU) ? -1L : 0;
    if (ret == -1 || test_tsk_thread_flag(tsk, TIF_SYSCALL_TRACE)) {
        tracehook_report_syscall(regs);
        tsk->ptrace_syscall_entered = true;
        if (fatal_signal_pending(tsk))
            ret = -1;
    }
    // The audit entry sees the call as it will run (a tracer may have
    // rewritten it).
    if (test_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT))
        __audit_syscall_entry((int)AUDIT_ARCH_NATIVE, (int)regs->orig_ax, regs->bx, regs->cx, regs->dx,
                              regs->si);
    return ret ? ret : (long)regs->orig_ax;
}

void syscall_trace_leave(struct pt_regs *regs)
{
    struct task_struct *tsk = current;
    if (test_tsk_thread_flag(tsk, TIF_SYSCALL_AUDIT))
        __audit_syscall_exit((unsigned long)regs->ax < (unsigned long)-MAX_ERRNO, (long)regs->ax);
    // A call the co-kernel handled had no entry stop and gets no exit
    // stop; any call that had its entry stop (even one numbered beyond
    // the table, or cancelled with -1) gets its exit stop.
    bool entered = tsk->ptrace_syscall_entered;
    tsk->ptrace_syscall_entered = false;
    if (regs->orig_ax > kLastSyscall && !entered)
        return;
    // A tracer stepping the task hears of the step out of the call here.
    // A program that stepped itself into the call takes its own step
    // trap once the vDSO has restored its flags.
    bool step = test_tsk_thread_flag(tsk, TIF_SINGLESTEP) && !test_tsk_thread_flag(tsk, TIF_SYSCALL_EMU) &&
                tsk->ptrace;
    if (step) {
        send_sigtrap(tsk, regs, 0, TRAP_BRKPT);
        return;
    }
    if (test_tsk_thread_flag(tsk, TIF_SYSCALL_TRACE))
        tracehook_report_syscall(regs);
}

} // extern "C"
