// The per-task FPU state: what the context switch, fork, exec, exit, the
// floating-point traps and the signal frames ask of the FPU code.
//
// Switching is lazy: a task's registers stay in the FPU only while it owns
// it (`has_fpu`, this CPU's `fpu_owner_task`, CR0.TS clear).  A switch-out
// saves them and sets CR0.TS; the task's next FPU instruction traps
// (device not available) and math_state_restore loads its image again.
// A task's save area holds a valid image once task flag PF_USED_MATH is
// set; before that the first FPU instruction gets the initial image.
//
// The save and restore steps below run with preemption off (the owner
// must not change under them); math_state_restore and __kernel_fpu_begin
// also keep hardware interrupts off, so the co-kernel cannot run between
// taking ownership and loading the registers.
#pragma once

#include <tovix/extable.h>
#include <tovix/percpu.h>
#include <tovix/sched.h>
#include <tovix/types.h>
#include <tovix/uaccess.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/i387.h>
#include <tovix/x86/xsave.h>

struct user_i387_struct;

#define X86_CR0_MP 0x00000002
#define X86_CR0_EM 0x00000004
#define X86_CR0_TS 0x00000008
#define X86_CR4_OSFXSR 0x00000200     // FXSAVE/FXRSTOR and SSE enabled
#define X86_CR4_OSXMMEXCPT 0x00000400 // unmasked SIMD exceptions raise #XF
#define X86_CR4_OSXSAVE 0x00040000    // XSAVE and XCR0 enabled

// The processors that do not save the last x87 instruction and operand
// pointers unless an exception is pending; vendor code sets it.
#ifndef X86_FEATURE_FXSAVE_LEAK
#define X86_FEATURE_FXSAVE_LEAK (3 * 32 + 10)
#endif

// The status word's error-summary bit: an unmasked exception is pending.
constexpr u16 X87_FSW_ES = 0x0080;

extern "C" {
extern unsigned int xstate_size;
extern u32 mxcsr_feature_mask;
extern struct kmem_cache *task_xstate_cachep;
DECLARE_PER_CPU(struct task_struct *, fpu_owner_task);

// Per-CPU detection and set-up.
void fpu_detect(struct cpuinfo_x86 *c);
void fpu_init(void);

// Writes the initial image into a save area.
void fpu_finit(struct fpu *fpu);
// Makes sure the task has a valid image: 0 or -ENOMEM.
int init_fpu(struct task_struct *tsk);
// The device-not-available trap: load the current task's image.
void math_state_restore(void);
// Writes the task's live registers back to its save area, freeing the FPU.
void unlazy_fpu(struct task_struct *tsk);
// The floating-point traps: save and give up the FPU, then read the words.
void save_init_fpu(struct task_struct *tsk);
unsigned short get_fpu_cwd(struct task_struct *tsk);
unsigned short get_fpu_swd(struct task_struct *tsk);
unsigned short get_fpu_mxcsr(struct task_struct *tsk);
// Forgets the task's FPU state (exec, exit, signal delivery, a bad image):
// the registers are abandoned and PF_USED_MATH cleared.
void drop_fpu(struct task_struct *tsk);
// The same where eager switching would load the initial image instead.
void drop_init_fpu(struct task_struct *tsk);

// Kernel use of the FPU.  The caller keeps preemption off from begin to end.
bool irq_fpu_usable(void);
void __kernel_fpu_begin(void);
void __kernel_fpu_end(void);

// The FPU part of a 32-bit signal frame.  buf is its start, buf_fx the
// start of the FXSAVE/XSAVE image (buf + 112 with FXSR, buf without),
// size the bytes reserved.  0, -1 on a fault, -EACCES for a range beyond
// the address limit.
int save_xstate_sig(void __user *buf, void __user *buf_fx, int size);
int __restore_xstate_sig(void __user *buf, void __user *buf_fx, int size);

// Between the task's FXSAVE image and the 108-byte FNSAVE-style view.
void convert_from_fxsr(struct user_i387_struct *env, struct task_struct *tsk);
void convert_to_fxsr(struct task_struct *tsk, const struct user_i387_struct *env);

// Task save areas (slab cache "task_xstate"); the cache and the release
// are declared with the other fork steps in processor.h.
void free_thread_xstate(struct task_struct *tsk);
// exec: the old program's TLS descriptors, breakpoints and FPU state go.
void flush_thread(void);
}

static inline bool tsk_used_math(const struct task_struct *tsk) { return tsk->flags & PF_USED_MATH; }
static inline bool used_math(void) { return tsk_used_math(current); }
static inline void set_used_math(struct task_struct *tsk) { tsk->flags |= PF_USED_MATH; }
static inline void clear_used_math(struct task_struct *tsk) { tsk->flags &= ~PF_USED_MATH; }

static inline bool use_xsave(void) { return boot_cpu_has(X86_FEATURE_XSAVE); }
static inline bool use_fxsr(void) { return boot_cpu_has(X86_FEATURE_FXSR); }
static inline bool use_eager_fpu(void) { return boot_cpu_has(X86_FEATURE_EAGERFPU); }

// ---- CR0.TS: set, every FPU instruction traps (device not available).

static inline void clts(void) { __asm__ __volatile__("clts" ::: "memory"); }
static inline void stts(void)
{
    unsigned long cr0;
    __asm__ __volatile__("mov %%cr0, %0" : "=r"(cr0));
    __asm__ __volatile__("mov %0, %%cr0" ::"r"(cr0 | X86_CR0_TS) : "memory");
}

// ---- The save and load instructions.

// All components the processor has enabled.
static inline void xsave_state(struct xsave_struct *fx, u64 mask)
{
    __asm__ __volatile__("xsave %0" : "+m"(*fx) : "a"((u32)mask), "d"((u32)(mask >> 32)) : "memory");
}

static inline void fpu_fxsave(struct i387_fxsave_struct *fx)
{
    __asm__ __volatile__("fxsave %0" : "=m"(*fx)::"memory");
}

// FNSAVE also reinitialises the FPU: the registers are not kept.
static inline void fpu_fnsave(struct i387_fsave_struct *fs)
{
    __asm__ __volatile__("fnsave %0; fwait" : "=m"(*fs)::"memory");
}

// The loads fault on a corrupt image (reserved MXCSR or header bits):
// -1 then, through the exception table, never an oops.  One fixup shape
// serves every load so that a new save format cannot forget it; the
// instruction text names its operands, the caller binds them and %[err].
#define FPU_INSN_OR_FAIL(insn)                                                                                    \
    "1: " insn "\n"                                                                                               \
    "2:\n"                                                                                                        \
    " .section .fixup, \"ax\"\n"                                                                                 \
    "3: movl $-1, %[err]\n"                                                                                       \
    " jmp 2b\n"                                                                                                   \
    " .previous\n" _ASM_EXTABLE(1b, 3b)

static inline int xrstor_checking(struct xsave_struct *fx, u64 mask)
{
    int err = 0;
    __asm__ __volatile__(FPU_INSN_OR_FAIL("xrstor %[fx]")
                         : [err] "+r"(err)
                         : [fx] "m"(*fx), "a"((u32)mask), "d"((u32)(mask >> 32))
                         : "memory");
    return err;
}

static inline int fxrstor_checking(struct i387_fxsave_struct *fx)
{
    int err = 0;
    __asm__ __volatile__(FPU_INSN_OR_FAIL("fxrstor %[fx]") : [err] "+r"(err) : [fx] "m"(*fx) : "memory");
    return err;
}

static inline int frstor_checking(struct i387_fsave_struct *fs)
{
    int err = 0;
    __asm__ __volatile__(FPU_INSN_OR_FAIL("frstor %[fs]") : [err] "+r"(err) : [fs] "m"(*fs) : "memory");
    return err;
}

// Saves the live registers into the task's area.  True when the registers
// still equal the image afterwards: not after FNSAVE (which resets them)
// nor after FNCLEX (which cleared a pending exception so that the kernel
// does not take it).
static inline bool fpu_save_init(struct fpu *fpu)
{
    union thread_xstate *st = fpu->state;
    if (use_xsave()) {
        xsave_state(&st->xsave, ~0ull);
        // No x87 state in the image: its status word means nothing.
        if (!(st->xsave.xsave_hdr.xstate_bv & XSTATE_FP))
            return true;
    } else if (use_fxsr()) {
        fpu_fxsave(&st->fxsave);
    } else {
        fpu_fnsave(&st->fsave);
        return false;
    }
    if (st->fxsave.swd & X87_FSW_ES) {
        __asm__ __volatile__("fnclex");
        return false;
    }
    return true;
}

static inline int fpu_restore_checking(struct fpu *fpu)
{
    if (use_xsave())
        return xrstor_checking(&fpu->state->xsave, ~0ull);
    if (use_fxsr())
        return fxrstor_checking(&fpu->state->fxsave);
    return frstor_checking(&fpu->state->fsave);
}

// ---- Ownership.  Preemption (or hardware interrupts) off.

static inline void __thread_fpu_end(struct task_struct *tsk)
{
    tsk->thread.fpu.has_fpu = 0;
    this_cpu_write(fpu_owner_task, (struct task_struct *)nullptr);
    if (!use_eager_fpu())
        stts();
}

static inline void __thread_fpu_begin(struct task_struct *tsk)
{
    if (!use_eager_fpu())
        clts();
    tsk->thread.fpu.has_fpu = 1;
    this_cpu_write(fpu_owner_task, tsk);
}

// Saves the owner's registers and keeps CR0.TS as it is.
static inline void __save_init_fpu(struct task_struct *tsk)
{
    if (fpu_save_init(&tsk->thread.fpu))
        tsk->thread.fpu.last_cpu = raw_smp_processor_id();
    else
        tsk->thread.fpu.last_cpu = ~0u;
}
