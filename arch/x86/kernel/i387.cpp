// The FPU of each task: detection and per-CPU set-up, the initial image,
// the lazy restore behind the device-not-available trap, saving and
// dropping a task's registers, and kernel use of the FPU.
//
// Ownership changes only on the CPU that owns the FPU, with preemption
// off; the restore runs with hardware interrupts off as well, so that the
// co-kernel never finds CR0.TS clear with a half-loaded image.  The kernel
// itself is built without x87 or SSE code: the registers are the tasks'.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/preempt.h>
#include <tovix/x86/regset.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/ptrace.h>
#include <uapi/tovix/signal.h>

extern "C" {
unsigned int xstate_size;
// Only MXCSR bits the processor supports may be loaded from a task image.
u32 mxcsr_feature_mask = 0xffffffffu;
DEFINE_PER_CPU(struct task_struct *, fpu_owner_task);
}

namespace {

// Where fpu_init reads the processor's MXCSR mask.
i387_fxsave_struct fx_scratch;

void set_cr4_features(unsigned long mask)
{
    mmu_cr4_features |= mask;
    write_cr4(read_cr4() | mask);
}

void write_cr0_bits(unsigned long set, unsigned long clear)
{
    unsigned long cr0 = (read_cr0() & ~clear) | set;
    __asm__ __volatile__("mov %0, %%cr0" ::"r"(cr0) : "memory");
}

void mxcsr_feature_mask_init()
{
    if (!use_fxsr())
        return;
    memset(&fx_scratch, 0, sizeof(fx_scratch));
    fpu_fxsave(&fx_scratch);
    u32 mask = fx_scratch.mxcsr_mask;
    if (!mask)
        mask = MXCSR_DEFAULT_MASK;
    mxcsr_feature_mask &= mask;
}

int fpu_alloc(struct fpu *fpu)
{
    if (fpu->state)
        return 0;
    // Before the cache exists no task can have asked for an image.
    if (!task_xstate_cachep)
        return -ENOMEM;
    fpu->state = static_cast<thread_xstate *>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL_CTX));
    if (!fpu->state)
        return -ENOMEM;
    WARN_ON_ONCE((unsigned long)fpu->state & 15);
    return 0;
}

// A pending x87 exception is taken here, not in the next owner: FWAIT with
// interrupts open, its #MF (if any) skipped through the exception table.
void fwait_ignoring_faults()
{
    __asm__ __volatile__("sti\n"
                         "1: fwait\n"
                         "2: cli\n"
                         " .section .fixup, \"ax\"\n"
                         "3: jmp 2b\n"
                         " .previous\n" _ASM_EXTABLE(1b, 3b)::
                             : "memory");
}

// Hardware interrupts off.
void __drop_fpu(struct task_struct *tsk)
{
    tsk->thread.fpu_counter = 0;
    if (tsk->thread.fpu.has_fpu) {
        fwait_ignoring_faults();
        __thread_fpu_end(tsk);
    }
    clear_used_math(tsk);
}

// A saved image completed where XSAVEOPT may have skipped components
// still in their initial state.
void sanitize_if_optimised(struct task_struct *tsk)
{
    if (boot_cpu_has(X86_FEATURE_XSAVEOPT))
        __sanitize_i387_state(tsk);
}

} // namespace

extern "C" {

// Identification may run again long after boot (a re-identification
// test does): the probe's FNINIT must not destroy live registers, and
// CR0 goes back as it was, so that a task that does not own the FPU
// still traps on its next FPU instruction.
void fpu_detect(struct cpuinfo_x86 *c)
{
    if (current->thread.fpu.has_fpu)
        unlazy_fpu(current);
    unsigned long cr0 = read_cr0();
    write_cr0_bits(0, X86_CR0_TS | X86_CR0_EM);
    u16 fsw = 0xffff, fcw = 0xffff;
    __asm__ __volatile__("fninit\n\t"
                         "fnstsw %0\n\t"
                         "fnstcw %1"
                         : "+m"(fsw), "+m"(fcw));
    write_cr0_bits(cr0 & (X86_CR0_TS | X86_CR0_EM), 0);
    if (fsw == 0 && (fcw & 0x103f) == 0x003f)
        set_cpu_cap(c, X86_FEATURE_FPU);
    else
        clear_cpu_cap(c, X86_FEATURE_FPU);
}

void fpu_init(void)
{
    unsigned long cr4_mask = 0;
    if (use_fxsr())
        cr4_mask |= X86_CR4_OSFXSR;
    if (boot_cpu_has(X86_FEATURE_SSE))
        cr4_mask |= X86_CR4_OSXMMEXCPT;
    if (cr4_mask)
        set_cr4_features(cr4_mask);

    write_cr0_bits(0, X86_CR0_TS | X86_CR0_EM);

    // The boot CPU: the plain image sizes.  XSAVE replaces them below.
    if (!xstate_size)
        xstate_size = use_fxsr() ? sizeof(i387_fxsave_struct) : sizeof(i387_fsave_struct);

    mxcsr_feature_mask_init();
    xsave_init();
    eager_fpu_init();
}

void fpu_finit(struct fpu *fpu)
{
    union thread_xstate *st = fpu->state;
    memset(st, 0, xstate_size);
    if (use_fxsr()) {
        st->fxsave.cwd = FPU_INIT_CWD;
        st->fxsave.mxcsr = MXCSR_DEFAULT;
    } else {
        st->fsave.cwd = 0xffff0000u | FPU_INIT_CWD;
        st->fsave.swd = 0xffff0000u;
        st->fsave.twd = 0xffffffffu;
        st->fsave.fos = 0xffff0000u;
    }
}

int init_fpu(struct task_struct *tsk)
{
    if (tsk_used_math(tsk)) {
        if (tsk == current)
            unlazy_fpu(tsk);
        tsk->thread.fpu.last_cpu = ~0u;
        return 0;
    }
    if (fpu_alloc(&tsk->thread.fpu))
        return -ENOMEM;
    fpu_finit(&tsk->thread.fpu);
    set_used_math(tsk);
    return 0;
}

void unlazy_fpu(struct task_struct *tsk)
{
    preempt_disable();
    if (tsk->thread.fpu.has_fpu) {
        __save_init_fpu(tsk);
        __thread_fpu_end(tsk);
    } else {
        tsk->thread.fpu_counter = 0;
    }
    preempt_enable();
}

void drop_fpu(struct task_struct *tsk)
{
    // A task that holds no registers, no image and no switch count has
    // nothing to drop (every sigreturn of a task that never touched the
    // FPU).  Of the three only has_fpu changes behind the task's back, and
    // only from 1 to 0 (a save by the switch or a kernel FPU user): seen
    // clear, they all stay clear until the task itself uses the FPU.
    if (!READ_ONCE(tsk->thread.fpu.has_fpu) && !tsk->thread.fpu_counter && !tsk_used_math(tsk))
        return;
    preempt_disable();
    unsigned long flags = hard_local_irq_save();
    __drop_fpu(tsk);
    hard_local_irq_restore(flags);
    preempt_enable();
}

// Eager switching is never in force here (see eager_fpu_init): the drop
// is all there is to do.
void drop_init_fpu(struct task_struct *tsk) { drop_fpu(tsk); }

void math_state_restore(void)
{
    struct task_struct *tsk = current;

    if (!tsk_used_math(tsk)) {
        // The first FPU instruction of this task: the allocation may sleep.
        local_irq_enable();
        if (init_fpu(tsk))
            do_group_exit(SIGKILL);
        local_irq_disable();
    }

    unsigned long flags = hard_local_irq_save();
    __thread_fpu_begin(tsk);

    // Leave the instruction and operand pointers defined on processors
    // whose FXRSTOR would keep the previous owner's.
    if (boot_cpu_has(X86_FEATURE_FXSAVE_LEAK))
        __asm__ __volatile__("fnclex\n\t"
                             "emms\n\t"
                             "fildl %0" ::"m"(tsk->thread.fpu.has_fpu));

    if (!fpu_restore_checking(&tsk->thread.fpu)) {
        tsk->thread.fpu_counter++;
        hard_local_irq_restore(flags);
        return;
    }

    // A corrupt image (written through a signal frame, say): the task
    // starts over from the initial state, and learns of it by SIGSEGV.
    __drop_fpu(tsk);
    hard_local_irq_enable();
    force_sig(SIGSEGV, tsk);
}

void save_init_fpu(struct task_struct *tsk)
{
    // The trap came from this task's own FPU instruction: it owns the FPU.
    // If it does not, its image is already in memory and the FPU holds
    // someone else's registers (or traps): nothing to save.
    if (WARN_ON_ONCE(!tsk->thread.fpu.has_fpu))
        return;
    preempt_disable();
    __save_init_fpu(tsk);
    __thread_fpu_end(tsk);
    preempt_enable();
}

unsigned short get_fpu_cwd(struct task_struct *tsk)
{
    const union thread_xstate *st = tsk->thread.fpu.state;
    if (!st)
        return FPU_INIT_CWD;
    return use_fxsr() ? st->fxsave.cwd : (unsigned short)st->fsave.cwd;
}

unsigned short get_fpu_swd(struct task_struct *tsk)
{
    const union thread_xstate *st = tsk->thread.fpu.state;
    if (!st)
        return 0;
    return use_fxsr() ? st->fxsave.swd : (unsigned short)st->fsave.swd;
}

unsigned short get_fpu_mxcsr(struct task_struct *tsk)
{
    const union thread_xstate *st = tsk->thread.fpu.state;
    if (!st || !boot_cpu_has(X86_FEATURE_SSE))
        return MXCSR_DEFAULT;
    return (unsigned short)st->fxsave.mxcsr;
}

// In an interrupt the FPU is free to borrow when the interrupted code was
// user code (its registers can be saved like at a switch) or when nobody's
// registers are live in it.
bool irq_fpu_usable(void)
{
    if (!in_interrupt())
        return true;
    struct pt_regs *regs = get_irq_regs();
    if (regs && user_mode_vm(regs))
        return true;
    if (use_eager_fpu())
        return current->thread.fpu.has_fpu;
    return !current->thread.fpu.has_fpu && (read_cr0() & X86_CR0_TS);
}

void __kernel_fpu_begin(void)
{
    struct task_struct *me = current;
    unsigned long flags = hard_local_irq_save();
    if (me->thread.fpu.has_fpu) {
        me->thread.fpu.has_fpu = 0;
        this_cpu_write(fpu_owner_task, (struct task_struct *)nullptr);
        __save_init_fpu(me);
        // CR0.TS stays clear: the kernel uses the FPU now.
    } else if (!use_eager_fpu()) {
        this_cpu_write(fpu_owner_task, (struct task_struct *)nullptr);
        clts();
    }
    hard_local_irq_restore(flags);
}

void __kernel_fpu_end(void)
{
    if (use_eager_fpu()) {
        if (used_math())
            math_state_restore();
    } else {
        stts();
    }
}

void convert_from_fxsr(struct user_i387_struct *env, struct task_struct *tsk)
{
    fxsave_to_user_i387(env, &tsk->thread.fpu.state->fxsave);
}

void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_struct *env)
{
    user_i387_to_fxsave(&tsk->thread.fpu.state->fxsave, env);
}

// ---- The FPU register sets (tracers and core files).  Each makes sure
// the target has an image first, so a task that never used the FPU shows
// the initial one; XSAVEOPT may have left components out of a saved
// image, which are filled in before anyone reads or patches it.

int fpregs_active(struct task_struct *target, const struct user_regset *regset)
{
    return tsk_used_math(target) ? (int)regset->n : 0;
}

int xfpregs_active(struct task_struct *target, const struct user_regset *regset)
{
    return (use_fxsr() && tsk_used_math(target)) ? (int)regset->n : 0;
}

int fpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
               void *kbuf, void __user *ubuf)
{
    int ret = init_fpu(target);
    if (ret)
        return ret;
    if (!use_fxsr())
        return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &target->thread.fpu.state->fsave, 0, -1);
    sanitize_if_optimised(target);
    if (kbuf && pos == 0 && count == sizeof(struct user_i387_struct)) {
        convert_from_fxsr(static_cast<struct user_i387_struct *>(kbuf), target);
        return 0;
    }
    struct user_i387_struct env;
    convert_from_fxsr(&env, target);
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &env, 0, -1);
}

int fpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
               const void *kbuf, const void __user *ubuf)
{
    int ret = init_fpu(target);
    if (ret)
        return ret;
    sanitize_if_optimised(target);
    if (!use_fxsr())
        return user_regset_copyin(&pos, &count, &kbuf, &ubuf, &target->thread.fpu.state->fsave, 0, -1);
    struct user_i387_struct env;
    // A write of the whole view replaces it: nothing of the old to keep.
    if (pos > 0 || count < sizeof(env))
        convert_from_fxsr(&env, target);
    ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &env, 0, -1);
    if (!ret)
        convert_to_fxsr(target, &env);
    // The x87 part of an XSAVE image is now the one to load.
    if (use_xsave())
        target->thread.fpu.state->xsave.xsave_hdr.xstate_bv |= XSTATE_FP;
    return ret;
}

int xfpregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                void *kbuf, void __user *ubuf)
{
    if (!use_fxsr())
        return -ENODEV;
    int ret = init_fpu(target);
    if (ret)
        return ret;
    sanitize_if_optimised(target);
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &target->thread.fpu.state->fxsave, 0, -1);
}

int xfpregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                const void *kbuf, const void __user *ubuf)
{
    if (!use_fxsr())
        return -ENODEV;
    int ret = init_fpu(target);
    if (ret)
        return ret;
    sanitize_if_optimised(target);
    union thread_xstate *st = target->thread.fpu.state;
    ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &st->fxsave, 0, -1);
    // Even a partial copy leaves nothing the processor would refuse.
    st->fxsave.mxcsr &= mxcsr_feature_mask;
    if (use_xsave())
        st->xsave.xsave_hdr.xstate_bv |= XSTATE_FPSSE;
    return ret;
}

int xstateregs_get(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                   void *kbuf, void __user *ubuf)
{
    if (!use_xsave())
        return -ENODEV;
    int ret = init_fpu(target);
    if (ret)
        return ret;
    union thread_xstate *st = target->thread.fpu.state;
    // The reader learns from the software bytes which components exist.
    memcpy(st->fxsave.sw_reserved, xstate_fx_sw_bytes, sizeof(xstate_fx_sw_bytes));
    return user_regset_copyout(&pos, &count, &kbuf, &ubuf, &st->xsave, 0, -1);
}

int xstateregs_set(struct task_struct *target, const struct user_regset *, unsigned int pos, unsigned int count,
                   const void *kbuf, const void __user *ubuf)
{
    if (!use_xsave())
        return -ENODEV;
    int ret = init_fpu(target);
    if (ret)
        return ret;
    union thread_xstate *st = target->thread.fpu.state;
    ret = user_regset_copyin(&pos, &count, &kbuf, &ubuf, &st->xsave, 0, -1);
    // Whatever came in, the image must load: no unsupported MXCSR bits,
    // no components beyond the enabled ones, no reserved header bits.
    st->fxsave.mxcsr &= mxcsr_feature_mask;
    st->xsave.xsave_hdr.xstate_bv &= pcntxt_mask;
    memset(st->xsave.xsave_hdr.reserved1, 0, sizeof(st->xsave.xsave_hdr.reserved1));
    return ret;
}

// The i387 view of the current task for a core file: 1 when it has used
// the FPU and the view was written.
int dump_fpu(struct pt_regs *, struct user_i387_struct *fpu)
{
    struct task_struct *tsk = current;
    if (!tsk_used_math(tsk))
        return 0;
    const struct user_regset_view *view = task_user_regset_view(tsk);
    return view->regsets[REGSET_FP].get(tsk, &view->regsets[REGSET_FP], 0, sizeof(*fpu), fpu, nullptr) == 0;
}

} // extern "C"
