// Per-task processor state that both halves of x86 share: the rare part of
// a task switch (I/O bitmap, TSC access, block stepping, user-return
// notifiers), the FPU halves of fork, exec and exit with the save-area
// cache, and the idle routines with the "idle=" option that picks one.
//
// __switch_to_xtra runs inside the switch with hardware interrupts off and
// changes only this CPU's TSS.  The idle routines return with the root
// stage unstalled and hardware interrupts on.
#include <tovix/bug.h>
#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/switch_to.h>
#include <tovix/x86/thread_info.h>
#include <tovix/x86/tsc.h>

extern "C" {
unsigned long boot_option_idle_override = IDLE_NO_OVERRIDE;
void (*x86_idle)(void);
bool amd_e400_c1e_detected;
struct kmem_cache *task_xstate_cachep;
// The generic idle loop's switch between halting and polling.
void cpu_idle_poll_ctrl(bool enable);
}

namespace {

// CPUs whose local timer was handed to the broadcast device for C1E.
struct cpumask amd_e400_c1e_mask;

void set_cr4_bits(unsigned long mask) { write_cr4(read_cr4() | mask); }
void clear_cr4_bits(unsigned long mask) { write_cr4(read_cr4() & ~mask); }

bool tif(task_struct *t, int flag) { return test_tsk_thread_flag(t, flag); }

// Whether this processor has the AMD erratum whose local APIC timer stops
// in C1E.  The answer needs the AMD model tables of the vendor code.
bool cpu_has_amd_e400(const struct cpuinfo_x86 *c)
{
    if (c->x86_vendor != X86_VENDOR_AMD)
        return false;
    NOT_BUILT("AMD erratum 400 check (vendor CPU descriptors)");
    return false;
}

int idle_setup(char *str)
{
    if (!str)
        return -EINVAL;
    if (!strcmp(str, "poll")) {
        pr_info("process: using polling idle threads\n");
        boot_option_idle_override = IDLE_POLL;
        cpu_idle_poll_ctrl(true);
    } else if (!strcmp(str, "halt")) {
        // Halting idle: the choice at identification would be the same
        // on most processors; the option makes it certain on all.
        x86_idle = default_idle;
        boot_option_idle_override = IDLE_HALT;
    } else if (!strcmp(str, "nomwait")) {
        boot_option_idle_override = IDLE_NOMWAIT;
    } else {
        return -1;
    }
    return 0;
}

} // namespace

early_param("idle", idle_setup);

extern "C" {

void __switch_to_xtra(struct task_struct *prev, struct task_struct *next, struct tss_struct *tss)
{
    thread_struct *prev_t = &prev->thread, *next_t = &next->thread;

    if (tif(prev, TIF_BLOCKSTEP) != tif(next, TIF_BLOCKSTEP)) {
        u64 debugctl = rdmsrl(MSR_IA32_DEBUGCTLMSR) & ~(u64)DEBUGCTLMSR_BTF;
        if (tif(next, TIF_BLOCKSTEP))
            debugctl |= DEBUGCTLMSR_BTF;
        wrmsrl(MSR_IA32_DEBUGCTLMSR, debugctl);
    }

    if (tif(prev, TIF_NOTSC) != tif(next, TIF_NOTSC)) {
        if (tif(next, TIF_NOTSC))
            set_cr4_bits(X86_CR4_TSD);
        else
            clear_cr4_bits(X86_CR4_TSD);
    }

    // The TSS bitmap holds the running task's permitted ports.  Only the
    // leading io_bitmap_max bytes of any bitmap are ever not all ones, so
    // that is all a switch has to rewrite.
    if (tif(next, TIF_IO_BITMAP)) {
        unsigned int len = prev_t->io_bitmap_max > next_t->io_bitmap_max ? prev_t->io_bitmap_max
                                                                          : next_t->io_bitmap_max;
        memcpy(tss->io_bitmap, next_t->io_bitmap_ptr, len);
    } else if (tif(prev, TIF_IO_BITMAP)) {
        memset(tss->io_bitmap, 0xff, prev_t->io_bitmap_max);
    }

    if (tif(prev, TIF_USER_RETURN_NOTIFY)) {
        clear_tsk_thread_flag(prev, TIF_USER_RETURN_NOTIFY);
        set_tsk_thread_flag(next, TIF_USER_RETURN_NOTIFY);
    }
}

void select_idle_routine(const struct cpuinfo_x86 *c)
{
    if (boot_option_idle_override == IDLE_POLL && smp_num_siblings > 1) {
        static bool warned;
        if (!warned) {
            warned = true;
            pr_warn("process: WARNING: polling idle and HT enabled, performance may degrade\n");
        }
    }
    if (x86_idle || boot_option_idle_override == IDLE_POLL)
        return;
    if (cpu_has_amd_e400(c)) {
        pr_info("process: using AMD E400 aware idle routine\n");
        x86_idle = amd_e400_idle;
    } else {
        x86_idle = default_idle;
    }
}

// Halts until an interrupt: the pipeline plays what the root domain has
// logged instead, so no interrupt that arrived while root was stalled is
// slept over.
void default_idle(void) { __oflux_halt_root(); }

// On processors whose local APIC timer stops in C1E, a CPU that may enter
// C1E hands its timer to the broadcast device around each halt.
void amd_e400_idle(void)
{
    if (!amd_e400_c1e_detected) {
        u64 v = rdmsrl(MSR_K8_INT_PENDING_MSG);
        if (v & K8_INTP_C1E_ACTIVE_MASK) {
            amd_e400_c1e_detected = true;
            if (!boot_cpu_has(X86_FEATURE_NONSTOP_TSC))
                mark_tsc_unstable("TSC halt in AMD C1E");
            pr_info("process: System has AMD C1E enabled\n");
            pr_info("process: Oflux: will not be able to use LAPIC as a tick device\n"
                    "Oflux: disable C1E power state in your BIOS\n");
        }
    }
    if (!amd_e400_c1e_detected) {
        default_idle();
        return;
    }

    int cpu = raw_smp_processor_id();
    if (!cpumask_test_cpu(cpu, &amd_e400_c1e_mask)) {
        cpumask_set_cpu(cpu, &amd_e400_c1e_mask);
        clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_FORCE, &cpu);
        pr_info("process: Switch to broadcast mode on CPU%d\n", cpu);
    }
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu);
    default_idle();
    // Leaving broadcast mode must not race with the tick on this CPU.
    local_irq_disable();
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
    local_irq_enable();
}

void amd_e400_remove_cpu(int cpu) { cpumask_clear_cpu(cpu, &amd_e400_c1e_mask); }

// The idle loop halts at one place: an NMI there is not the second half of
// a back-to-back pair just because the one before found the same EIP.
void arch_cpu_idle_enter(void) { local_touch_nmi(); }

void arch_cpu_idle_exit(void) {}

// Processor identification chooses the routine; until it runs at boot
// (check_bugs), the first idle entry makes the same choice.
void arch_cpu_idle(void)
{
    if (!x86_idle)
        select_idle_routine(&boot_cpu_data);
    if (!x86_idle) {
        // "idle=poll": the generic loop polls and should not be here; if
        // it is, poll once rather than halt.
        local_irq_enable();
        cpu_relax();
        return;
    }
    x86_idle();
}

void arch_cpu_idle_dead(void) { smp_ops.play_dead(); }

// The child starts as a byte copy of the parent's record, with a save
// area of its own holding the parent's FPU image as of the fork.
int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
    *dst = *src;
    if (!src->thread.fpu.state)
        return 0;
    memset(&dst->thread.fpu, 0, sizeof(dst->thread.fpu));
    dst->thread.fpu.state = static_cast<thread_xstate *>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL_CTX));
    if (!dst->thread.fpu.state)
        return -ENOMEM;
    WARN_ON_ONCE((unsigned long)dst->thread.fpu.state & 15);
    unlazy_fpu(src);
    memcpy(dst->thread.fpu.state, src->thread.fpu.state, xstate_size);
    return 0;
}

// The exiting task gives up its I/O ports: the bitmap goes, and this CPU's
// TSS copy is closed again before any other task can run on it.  Its FPU
// registers are abandoned, and so are a tracer's breakpoints on it (their
// events would outlive the task otherwise).
void exit_thread(void)
{
    task_struct *me = current;
    thread_struct *t = &me->thread;
    flush_ptrace_hw_breakpoint(me);
    unsigned long *bp = t->io_bitmap_ptr;
    if (bp) {
        preempt_disable();
        tss_struct *tss = this_cpu_ptr(&init_tss);
        t->io_bitmap_ptr = nullptr;
        clear_tsk_thread_flag(me, TIF_IO_BITMAP);
        memset(tss->io_bitmap, 0xff, t->io_bitmap_max);
        t->io_bitmap_max = 0;
        preempt_enable();
        kfree(bp);
    }
    drop_fpu(me);
}

// Exec: the new program starts without TLS descriptors, without the
// tracer's breakpoints (they watched the old image) and with a fresh FPU
// on its first FPU instruction.  The save area stays with the task.
void flush_thread(void)
{
    task_struct *tsk = current;
    flush_ptrace_hw_breakpoint(tsk);
    memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
    drop_init_fpu(tsk);
}

// Every task has a save area from its fork on: the boot task gets its own
// here, and fork copies it from then on.  The area size is known by now:
// the boot CPU's FPU set-up ran in trap_init.
void arch_task_cache_init(void)
{
    task_xstate_cachep = kmem_cache_create("task_xstate", xstate_size, 64, SLAB_PANIC_ON_FAILURE, nullptr);
    task_struct *me = current;
    memset(&me->thread.fpu, 0, sizeof(me->thread.fpu));
    me->thread.fpu.state = static_cast<thread_xstate *>(kmem_cache_alloc(task_xstate_cachep, GFP_KERNEL_CTX));
    WARN_ON_ONCE((unsigned long)me->thread.fpu.state & 15);
}

void free_thread_xstate(struct task_struct *tsk)
{
    if (tsk->thread.fpu.state) {
        kmem_cache_free(task_xstate_cachep, tsk->thread.fpu.state);
        tsk->thread.fpu.state = nullptr;
    }
}

void arch_release_task_struct(struct task_struct *tsk) { free_thread_xstate(tsk); }

// The last word on a dead task's processor state: the legacy IRQ lines it
// owned through vm86 go free.
void release_vm86_irqs(struct task_struct *task);
void release_thread(struct task_struct *dead_task)
{
    BUG_ON(dead_task->mm);
    release_vm86_irqs(dead_task);
}

} // extern "C"
