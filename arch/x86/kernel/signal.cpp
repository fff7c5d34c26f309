// Signal delivery on the way back to user mode: the work the exit paths
// hand over (do_notify_resume), the i386 signal frames built on the user
// stack, the restart of interrupted system calls, and sigreturn, which
// rebuilds the registers from a frame the program may have changed.
//
// Everything read back from a frame is untrusted: the restored context
// always runs at privilege 3, only the arithmetic, trap, direction, resume
// and alignment flags come from it, and a frame that cannot be read kills
// the task with SIGSEGV instead of being half believed.
#include <tovix/errno.h>
#include <tovix/mm_types.h>
#include <tovix/printk.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/task_work.h>
#include <tovix/uaccess.h>
#include <tovix/mm.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/sigframe.h>
#include <tovix/x86/signal.h>
#include <tovix/x86/mce.h>
#include <tovix/user-return-notifier.h>
#include <tovix/x86/traps.h>
#include <tovix/x86/vdso.h>
#include <uapi/tovix/unistd.h>

namespace {

// EFLAGS bits the delivery touches.
constexpr unsigned long kFlagTF = 0x00000100; // trap (single-step)
constexpr unsigned long kFlagDF = 0x00000400; // direction
constexpr unsigned long kFlagRF = 0x00010000; // resume
// The flags a frame may change: carry, parity, adjust, zero, sign, trap,
// direction, overflow, resume and alignment check.
constexpr unsigned long FIX_EFLAGS = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | kFlagTF | kFlagDF | 0x800 | kFlagRF | 0x40000;
static_assert(FIX_EFLAGS == 0x50DD5);

// The i387 view that precedes the FXSAVE/XSAVE image in the FPU part.
constexpr unsigned long kFsaveHeaderBytes = 112;

// pop %eax; mov $__NR_sigreturn, %eax; int $0x80
constexpr unsigned char kSigreturnCode[8] = {0x58, 0xb8, __NR_sigreturn & 0xff, 0, 0, 0, 0xcd, 0x80};
// mov $__NR_rt_sigreturn, %eax; int $0x80; and a pad byte
constexpr unsigned char kRtSigreturnCode[8] = {0xb8, __NR_rt_sigreturn & 0xff, 0, 0, 0, 0xcd, 0x80, 0};
static_assert(__NR_sigreturn == 119 && __NR_rt_sigreturn == 173);

// Four bytes of a return code as one little-endian store.
constexpr u32 code_word(const unsigned char (&code)[8], unsigned int at)
{
    return (u32)code[at] | (u32)code[at + 1] << 8 | (u32)code[at + 2] << 16 | (u32)code[at + 3] << 24;
}

// A 16-bit selector as the frame stores it: zero-extended.
u32 selector(unsigned long v) { return (u32)(v & 0xffff); }

// The size of the FPU part of a frame and where its image starts.
void fpu_part_geometry(unsigned long *size, unsigned long *header)
{
    *size = xstate_size + (boot_cpu_has(X86_FEATURE_XSAVE) ? FP_XSTATE_MAGIC2_SIZE : 0);
    *header = boot_cpu_has(X86_FEATURE_FXSR) ? kFsaveHeaderBytes : 0;
}

// Reserves the FPU part below sp: the image 64-byte aligned, the i387 view
// right below it.  Returns the FPU part's start.
unsigned long alloc_mathframe(unsigned long sp, unsigned long *buf_fx, unsigned long *size)
{
    unsigned long header;
    fpu_part_geometry(size, &header);
    *buf_fx = (sp - *size) & ~63ul;
    *size += header;
    return *buf_fx - header;
}

// Where the frame goes: the alternate stack when the handler asked for it
// and the task is not on it already, else below the interrupted stack;
// the FPU part below that; the frame aligned so that the handler finds
// (sp + 4) 16-byte aligned at its first instruction, as a call leaves it.
void __user *get_sigframe(struct k_sigaction *ka, struct pt_regs *regs, unsigned long frame_size,
                          void __user **fpstate)
{
    unsigned long sp = regs->sp;
    bool onsigstack = on_sig_stack(sp);

    if (!onsigstack) {
        if ((ka->sa.sa_flags & SA_ONSTACK) && current->sas_ss_size)
            sp = current->sas_ss_sp + current->sas_ss_size;
        else if ((regs->ss & 0xffff) != __USER_DS && !(ka->sa.sa_flags & SA_RESTORER) && ka->sa.sa_restorer)
            sp = (unsigned long)ka->sa.sa_restorer; // the old way of switching stacks
    }

    unsigned long buf_fx = 0, math_size = 0;
    if (used_math()) {
        sp = alloc_mathframe(sp, &buf_fx, &math_size);
        *fpstate = (void __user *)sp;
    }

    sp = ((sp - frame_size + 4) & ~15ul) - 4;

    // Running off the bottom of the alternate stack would overwrite
    // whatever lies below it.
    if (onsigstack && !on_sig_stack(sp))
        return (void __user *)-1l;
    if (used_math() && save_xstate_sig(*fpstate, (void __user *)buf_fx, (int)math_size) < 0)
        return (void __user *)-1l;
    return (void __user *)sp;
}


// Single accesses to a frame whose whole range the caller has checked once.
// One error word is shared by a run of them (a fault sets it to -EFAULT and
// the run goes on), so a context costs one load and one store per field
// instead of a separate test and merge for each.
#define frame_put(err, val, uptr)                                                              \
    __asm__ __volatile__("1: movl %[v], %[m]\n"                                                \
                         "2:\n"                                                                \
                         " .section .fixup, \"ax\"\n"                                          \
                         "3: movl %[efault], %[e]\n"                                           \
                         " jmp 2b\n"                                                           \
                         " .previous\n" _ASM_EXTABLE(1b, 3b)                                   \
                         : [e] "+r"(err), [m] "=m"(*(u32 __user *)(uptr))                      \
                         : [v] "ri"((u32)(val)), [efault] "i"(-EFAULT))

// One load of a field into a 32-bit register by insn; a fault sets err to
// -EFAULT and leaves the value 0.
#define frame_load(insn, err, v, field)                                                        \
    __asm__ __volatile__("1: " insn " %[m], %[v]\n"                                            \
                         "2:\n"                                                                \
                         " .section .fixup, \"ax\"\n"                                          \
                         "3: movl %[efault], %[e]\n"                                           \
                         " xorl %[v], %[v]\n"                                                  \
                         " jmp 2b\n"                                                           \
                         " .previous\n" _ASM_EXTABLE(1b, 3b)                                   \
                         : [e] "+r"(err), [v] "=r"(v)                                          \
                         : [m] "m"(field), [efault] "i"(-EFAULT))

// A 32-bit field.
static __always_inline u32 frame_get_4(int &err, const void __user *uptr)
{
    u32 v;
    frame_load("movl", err, v, *(const u32 __user *)uptr);
    return v;
}

// A 16-bit selector field, zero-extended.
static __always_inline u32 frame_get_2(int &err, const void __user *uptr)
{
    u32 v;
    frame_load("movzwl", err, v, *(const u16 __user *)uptr);
    return v;
}
#define frame_get(err, uptr) frame_get_4((err), (uptr))
#define frame_get_seg(err, uptr) frame_get_2((err), (uptr))

} // namespace

extern "C" {

int setup_sigcontext(struct sigcontext __user *sc, void __user *fpstate, struct pt_regs *regs, unsigned long mask)
{
    struct task_struct *tsk = current;
    int err = 0;
    frame_put(err, selector(regs->gs), &sc->gs);
    frame_put(err, selector(regs->fs), &sc->fs);
    frame_put(err, selector(regs->es), &sc->es);
    frame_put(err, selector(regs->ds), &sc->ds);
    frame_put(err, regs->di, &sc->di);
    frame_put(err, regs->si, &sc->si);
    frame_put(err, regs->bp, &sc->bp);
    frame_put(err, regs->sp, &sc->sp);
    frame_put(err, regs->bx, &sc->bx);
    frame_put(err, regs->dx, &sc->dx);
    frame_put(err, regs->cx, &sc->cx);
    frame_put(err, regs->ax, &sc->ax);
    frame_put(err, tsk->thread.trap_nr, &sc->trapno);
    frame_put(err, tsk->thread.error_code, &sc->err);
    frame_put(err, regs->ip, &sc->ip);
    frame_put(err, selector(regs->cs), &sc->cs);
    frame_put(err, regs->flags, &sc->flags);
    frame_put(err, regs->sp, &sc->sp_at_signal);
    frame_put(err, selector(regs->ss), &sc->ss);
    frame_put(err, (unsigned long)fpstate, &sc->fpstate);
    frame_put(err, mask, &sc->oldmask);
    frame_put(err, tsk->thread.cr2, &sc->cr2);
    return err;
}

} // extern "C"

namespace {

// The FPU part named by a frame back into the task (NULL: a fresh state).
int restore_xstate_sig(void __user *buf)
{
    unsigned long size, header;
    fpu_part_geometry(&size, &header);
    void __user *buf_fx = buf ? (void __user *)((unsigned long)buf + header) : nullptr;
    return __restore_xstate_sig(buf, buf_fx, (int)(size + header));
}

} // namespace

extern "C" {

int restore_sigcontext(struct pt_regs *regs, struct sigcontext __user *sc, unsigned long *pax)
{
    // A restart through the restart block would resume a call the frame
    // knows nothing of.
    task_thread_info(current)->restart_block.fn = do_no_restart_syscall;

    int err = 0;
    regs->gs = frame_get_seg(err, &sc->gs);
    regs->fs = frame_get_seg(err, &sc->fs);
    regs->es = frame_get_seg(err, &sc->es);
    regs->ds = frame_get_seg(err, &sc->ds);
    regs->di = frame_get(err, &sc->di);
    regs->si = frame_get(err, &sc->si);
    regs->bp = frame_get(err, &sc->bp);
    regs->sp = frame_get(err, &sc->sp);
    regs->bx = frame_get(err, &sc->bx);
    regs->dx = frame_get(err, &sc->dx);
    regs->cx = frame_get(err, &sc->cx);
    regs->ip = frame_get(err, &sc->ip);
    // Whatever the frame says, the context returns to privilege 3.
    regs->cs = frame_get_seg(err, &sc->cs) | 3;
    regs->ss = frame_get_seg(err, &sc->ss) | 3;
    u32 v = frame_get(err, &sc->flags);
    regs->flags = (regs->flags & ~FIX_EFLAGS) | (v & FIX_EFLAGS);
    // No restart checks on this return: AX is the interrupted context's.
    regs->orig_ax = -1ul;

    u32 fpstate = frame_get(err, &sc->fpstate);
    *pax = frame_get(err, &sc->ax);
    // Either failure makes the frame bad.
    return err | restore_xstate_sig((void __user *)(unsigned long)fpstate);
}

} // extern "C"

namespace {

// The user address of one of the vDSO's return entries (an offset in the
// selected image), or null when this process has no vDSO: then the frame's
// own code returns, though only where the stack can execute it.
void __user *vdso_sigreturn_entry(unsigned long vdso_image::*entry)
{
    void *base = current->mm->context.vdso;
    if (!base || !selected_vdso32 || !(selected_vdso32->*entry))
        return nullptr;
    return (void __user *)((unsigned long)base + selected_vdso32->*entry);
}

int setup_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
    void __user *fpstate = nullptr;
    struct sigframe __user *frame =
        (struct sigframe __user *)get_sigframe(&ksig->ka, regs, sizeof(struct sigframe), &fpstate);

    if (!access_ok(frame, sizeof(*frame)))
        return -EFAULT;
    if (__put_user(ksig->sig, &frame->sig))
        return -EFAULT;
    if (setup_sigcontext(&frame->sc, fpstate, regs, set->sig[0]))
        return -EFAULT;
    if (__put_user((unsigned long)set->sig[1], &frame->extramask[0]))
        return -EFAULT;

    void __user *restorer = vdso_sigreturn_entry(&vdso_image::sym___kernel_sigreturn);
    if (!restorer)
        restorer = frame->retcode;
    if (ksig->ka.sa.sa_flags & SA_RESTORER)
        restorer = (void __user *)ksig->ka.sa.sa_restorer;

    int err = __put_user((u32)(unsigned long)restorer, &frame->pretcode);
    // Debuggers recognise a signal frame by this code, so it is written
    // even when the return goes elsewhere.
    err |= __copy_to_user(frame->retcode, kSigreturnCode, sizeof(kSigreturnCode)) ? -EFAULT : 0;
    if (err)
        return -EFAULT;

    regs->sp = (unsigned long)frame;
    regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
    regs->ax = (unsigned long)ksig->sig;
    regs->dx = 0;
    regs->cx = 0;
    set_user_segments(regs);
    return 0;
}

int setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
    void __user *fpstate = nullptr;
    struct rt_sigframe __user *frame =
        (struct rt_sigframe __user *)get_sigframe(&ksig->ka, regs, sizeof(struct rt_sigframe), &fpstate);

    if (!access_ok(frame, sizeof(*frame)))
        return -EFAULT;

    int err = 0;
    frame_put(err, ksig->sig, &frame->sig);
    frame_put(err, &frame->info, &frame->pinfo);
    frame_put(err, &frame->uc, &frame->puc);
    // The extended FPU description is there whenever the processor can
    // save extended state, whether or not this task used the FPU.
    frame_put(err, boot_cpu_has(X86_FEATURE_XSAVE) ? UC_FP_XSTATE : 0, &frame->uc.uc_flags);
    frame_put(err, 0, &frame->uc.uc_link);
    // The settings of the alternate stack as the handler starts.
    struct task_struct *tsk = current;
    frame_put(err, tsk->sas_ss_sp, &frame->uc.uc_stack.ss_sp);
    frame_put(err, sas_ss_flags(regs->sp), &frame->uc.uc_stack.ss_flags);
    frame_put(err, tsk->sas_ss_size, &frame->uc.uc_stack.ss_size);

    // Without a vDSO and without the handler's own restorer, the frame's
    // code returns: a return through a vDSO offset on a zero base would
    // jump into nothing.
    void __user *restorer = vdso_sigreturn_entry(&vdso_image::sym___kernel_rt_sigreturn);
    if (!restorer)
        restorer = frame->retcode;
    if (ksig->ka.sa.sa_flags & SA_RESTORER)
        restorer = (void __user *)ksig->ka.sa.sa_restorer;
    frame_put(err, restorer, &frame->pretcode);
    frame_put(err, code_word(kRtSigreturnCode, 0), &frame->retcode[0]);
    frame_put(err, code_word(kRtSigreturnCode, 4), &frame->retcode[4]);
    static_assert(sizeof(frame->uc.uc_sigmask) == 8);
    frame_put(err, set->sig[0], &frame->uc.uc_sigmask.sig[0]);
    frame_put(err, set->sig[1], &frame->uc.uc_sigmask.sig[1]);
    if (err)
        return -EFAULT;

    if (copy_siginfo_to_user(&frame->info, &ksig->info))
        return -EFAULT;
    if (setup_sigcontext(&frame->uc.uc_mcontext, fpstate, regs, set->sig[0]))
        return -EFAULT;

    regs->sp = (unsigned long)frame;
    regs->ip = (unsigned long)ksig->ka.sa.sa_handler;
    regs->ax = (unsigned long)ksig->sig;
    regs->dx = (unsigned long)&frame->info;
    regs->cx = (unsigned long)&frame->uc;
    set_user_segments(regs);
    return 0;
}

// The number of the interrupted system call, or -1 when the frame is not
// one (an interrupt or an exception).
long frame_syscall_nr(const struct pt_regs *regs) { return (long)regs->orig_ax; }

void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
    // An interrupted system call: end it with -EINTR, or make the return
    // execute it again (IP back over the two-byte int 0x80 or the
    // SYSENTER return point's jump).
    if (frame_syscall_nr(regs) >= 0) {
        switch ((long)regs->ax) {
        case -ERESTART_RESTARTBLOCK:
        case -ERESTARTNOHAND:
            regs->ax = (unsigned long)-EINTR;
            break;
        case -ERESTARTSYS:
            if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
                regs->ax = (unsigned long)-EINTR;
                break;
            }
            [[fallthrough]];
        case -ERESTARTNOINTR:
            regs->ax = regs->orig_ax;
            regs->ip -= 2;
            break;
        }
    }

    // A trap flag the tracer set is not the program's: the context saved
    // for the handler shows the program's own flags.
    if ((regs->flags & kFlagTF) && test_tsk_thread_flag(current, TIF_FORCED_TF)) {
        clear_tsk_thread_flag(current, TIF_FORCED_TF);
        regs->flags &= ~kFlagTF;
    }

    // No execution domain here maps signal numbers: the handler gets the
    // signal's own number.
    sigset_t *set = sigmask_to_save();
    int failed = (ksig->ka.sa.sa_flags & SA_SIGINFO) ? setup_rt_frame(ksig, set, regs) < 0
                                                     : setup_frame(ksig, set, regs) < 0;
    // The handler starts with a clean direction flag and no single-step.
    if (!failed)
        regs->flags &= ~(kFlagDF | kFlagRF | kFlagTF);
    signal_setup_done(failed, ksig, test_tsk_thread_flag(current, TIF_SINGLESTEP));
}

} // namespace

extern "C" {

void do_signal(struct pt_regs *regs)
{
    struct ksignal ksig;
    ksig.sig = get_signal_to_deliver(&ksig.info, &ksig.ka, regs, nullptr);
    if (ksig.sig > 0) {
        handle_signal(&ksig, regs);
        return;
    }

    // Nothing to handle: an interrupted call that may restart does.
    if (frame_syscall_nr(regs) >= 0) {
        switch ((long)regs->ax) {
        case -ERESTARTNOHAND:
        case -ERESTARTSYS:
        case -ERESTARTNOINTR:
            regs->ax = regs->orig_ax;
            regs->ip -= 2;
            break;
        case -ERESTART_RESTARTBLOCK:
            regs->ax = __NR_restart_syscall;
            regs->ip -= 2;
            break;
        }
    }
    // No handler frame took the mask a wait widened: it comes back now.
    restore_saved_sigmask();
}

void do_notify_resume(struct pt_regs *regs, void *, u32 thread_info_flags)
{
    // A machine check consumed poisoned memory in this task: memory
    // failure acts on the page before the task runs on.
    if (thread_info_flags & (1u << TIF_MCE_NOTIFY))
        mce_notify_process();
    if (thread_info_flags & (1u << TIF_SIGPENDING))
        do_signal(regs);
    if (thread_info_flags & (1u << TIF_NOTIFY_RESUME)) {
        // Cleared first: a work that queues another sets it again.
        clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
        if (current->task_works)
            task_work_run();
    }
    if (thread_info_flags & (1u << TIF_USER_RETURN_NOTIFY))
        fire_user_return_notifiers();
}

void signal_fault(struct pt_regs *regs, void __user *frame, const char *where)
{
    struct task_struct *me = current;
    if (show_unhandled_signals && printk_ratelimit()) {
        printk("%s%s[%d] bad frame in %s frame:%p ip:%lx sp:%lx orax:%lx", me->pid > 1 ? KERN_INFO : KERN_EMERG,
               me->comm, me->pid, where, frame, regs->ip, regs->sp, regs->orig_ax);
        print_vma_addr(" in ", regs->ip);
        pr_cont("\n");
    }
    force_sig(SIGSEGV, me);
}

long sys_sigreturn(void)
{
    struct pt_regs *regs = current_pt_regs();
    // The handler's return popped pretcode and the return code popped sig.
    struct sigframe __user *frame = (struct sigframe __user *)(regs->sp - 8);
    sigset_t set;
    unsigned long ax;

    if (!access_ok(frame, sizeof(*frame)))
        goto badframe;
    if (__get_user(set.sig[0], &frame->sc.oldmask) || __get_user(set.sig[1], &frame->extramask[0]))
        goto badframe;
    set_current_blocked(&set);
    if (restore_sigcontext(regs, &frame->sc, &ax))
        goto badframe;
    return (long)ax;

badframe:
    signal_fault(regs, frame, "sigreturn");
    return 0;
}

long sys_rt_sigreturn(void)
{
    struct pt_regs *regs = current_pt_regs();
    // The handler's return popped pretcode.
    struct rt_sigframe __user *frame = (struct rt_sigframe __user *)(regs->sp - 4);
    sigset_t set;
    unsigned long ax;

    if (!access_ok(frame, sizeof(*frame)))
        goto badframe;
    {
        int err = 0;
        set.sig[0] = frame_get(err, &frame->uc.uc_sigmask.sig[0]);
        set.sig[1] = frame_get(err, &frame->uc.uc_sigmask.sig[1]);
        if (err)
            goto badframe;
    }
    set_current_blocked(&set);
    if (restore_sigcontext(regs, &frame->uc.uc_mcontext, &ax))
        goto badframe;
    if (restore_altstack(&frame->uc.uc_stack))
        goto badframe;
    return (long)ax;

badframe:
    signal_fault(regs, frame, "rt_sigreturn");
    return 0;
}

} // extern "C"
