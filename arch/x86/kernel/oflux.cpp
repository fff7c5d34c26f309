// The pipeline on x86: IRQ numbers from interrupt frames, the root domain's
// handler of hardware IRQs and its synthetic interrupt frame, the first
// step of every trap handler, the idle halt, software-raised IRQs, IPIs and
// the system information given to a co-kernel.
//
// Everything here runs on the calling CPU with hardware interrupts off,
// except the root handlers that __oflux_do_IRQ calls.
#include <tovix/oflux.h>
#include <tovix/oflux_dispatch.h>
#include <tovix/oflux_timer.h>
#include <tovix/x86/tsc.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/extable.h>
#include <tovix/init.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/fpu-internal.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/segment.h>
#include <tovix/x86/thread_info.h>

// The root domain's C handlers of the system vectors, each kept by the code
// of its own service.
extern "C" {
void smp_apic_timer_interrupt(struct pt_regs *regs);
void smp_spurious_interrupt(struct pt_regs *regs);
void smp_error_interrupt(struct pt_regs *regs);
void smp_thermal_interrupt(struct pt_regs *regs);
void smp_threshold_interrupt(struct pt_regs *regs);
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_reschedule_interrupt(struct pt_regs *regs);
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);
void smp_reboot_interrupt(struct pt_regs *regs);
}

// Calls fn(regs) on a frame that leaves through the common interrupt
// return (oflux_32.S).
extern "C" void __oflux_call_root_handler(void (*fn)(struct pt_regs *), struct pt_regs *regs);

DEFINE_PER_CPU(unsigned long, __oflux_cr2);

namespace {

__always_inline struct thread_info *stack_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct thread_info *>(sp & ~(unsigned long)(THREAD_SIZE - 1));
}

__always_inline bool root_stage_stalled() { return __oflux_this_cpu_root_context()->status & OFLUX_STALL_FLAG; }

// A vector that names no IRQ on this CPU.  One re-raised elsewhere while
// this CPU went offline is simply forgotten; any other is reported.  The
// interrupt is not dispatched, but a local APIC that delivered it still
// needs its end of interrupt.
noinline void bad_vector(int *entry, unsigned int vector)
{
    int irq = *entry;
    if (irq == VECTOR_RETRIGGERED) {
        *entry = VECTOR_UNDEFINED;
    } else {
        atomic_inc(&irq_err_count);
        // Printing must not unstall the root stage behind the entry's
        // back: that would turn hardware interrupts on in here.
        unsigned long stalled = oflux_test_and_stall_root();
        if (printk_ratelimit())
            printk(KERN_EMERG "%s: %d.%d No irq handler for vector (irq %d)\n", "do_IRQ", raw_smp_processor_id(),
                   vector, irq);
        __oflux_restore_root_nosync(stalled ? 0 : X86_EFLAGS_IF_BIT);
    }
    if (apic != &apic_noop)
        __oflux_ack_apic((unsigned int)irq, nullptr);
}

} // namespace

extern "C" {

int __oflux_handle_irq(struct pt_regs *regs)
{
    int flags = 0;
    unsigned int irq;

    if ((long)regs->orig_ax >= 0) {
        irq = (unsigned int)regs->orig_ax;
        flags = OFLUX_IRQF_NOACK;
    } else {
        unsigned int vector = ~regs->orig_ax & 0xff;
        int *entry = &(*this_cpu_ptr(&vector_irq))[vector];
        if (*entry < 0) {
            bad_vector(entry, vector);
            goto out;
        }
        irq = (unsigned int)*entry;
        // The vector as a root handler run straight from here sees it.
        __oflux_this_cpu_data()->tick_regs.orig_ax = regs->orig_ax;
    }

    {
        struct oflux_percpu_data *pd = __oflux_this_cpu_data();
        if (pd->hrtimer_irq == -1 || (int)irq == pd->hrtimer_irq) {
            pd->tick_regs.flags = regs->flags;
            pd->tick_regs.cs = regs->cs;
            pd->tick_regs.ip = regs->ip;
            pd->tick_regs.bp = regs->bp;
            // A tick over the head domain hit code that root sees as masked.
            if (!__oflux_root_p())
                pd->tick_regs.flags &= ~X86_EFLAGS_IF_BIT;
        }
    }

    // An IRQ that ran at once over kernel code (no vm86 either) leaves
    // nothing for the return path to look at but preemption.
    if (oflux::dispatch_irq<true>(irq, flags) && !user_mode_vm(regs))
        return 2;

    if (user_mode(regs) && (stack_thread_info()->oflux_flags & (1u << TIP_MAYDAY)))
        __oflux_call_mayday(regs);

out:
    return __oflux_root_p() && !root_stage_stalled();
}

void oflux_raise_irq(unsigned int irq)
{
    unsigned long flags = hard_local_irq_save();
    struct pt_regs regs = {};
    regs.orig_ax = irq;
    regs.flags = flags;
    regs.cs = __KERNEL_CS;
    __oflux_handle_irq(&regs);
    hard_local_irq_restore(flags);
}

// Preemption on the way out of a replayed virtual IRQ (or an interrupt
// return): the scheduler runs with the root stage stalled and hardware
// interrupts on; what was logged meanwhile is replayed before leaving.
// The task may come back on another CPU, whose root stage is then the one
// to replay and to give the task's stall bit back to; the stage it left
// belongs to whatever that CPU runs now.
void __oflux_preempt_schedule_irq(void)
{
    BUG_ON(!hard_irqs_disabled());
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();
    unsigned long s = p->status & OFLUX_STALL_FLAG;
    p->status |= OFLUX_STALL_FLAG;
    hard_local_irq_enable();
    preempt_schedule_irq();
    hard_local_irq_disable();
    p = __oflux_this_cpu_root_context();
    if (oflux_log_pending(p)) {
        preempt_count_add((int)PREEMPT_ACTIVE);
        p->status &= ~OFLUX_STALL_FLAG;
        __oflux_do_sync_stage();
        preempt_count_sub((int)PREEMPT_ACTIVE);
    }
    p->status = (p->status & ~OFLUX_STALL_FLAG) | s;
}

// The root domain's handler of every hardware IRQ: the C routine in cookie
// sees the vector in orig_ax of tick_regs, and the interrupted ip, cs and
// flags of the last tick.
void __oflux_do_IRQ(unsigned int irq, void *cookie)
{
    struct oflux_percpu_data *pd = __oflux_this_cpu_data();
    pd->tick_regs.orig_ax = ~(unsigned long)__oflux_get_ioapic_irq_vector((int)irq);
    __oflux_call_root_handler(reinterpret_cast<void (*)(struct pt_regs *)>(cookie), &pd->tick_regs);
}

// The entry has put the vector in tick_regs already.
void __oflux_do_IRQ_in_entry(unsigned int, void *cookie)
{
    reinterpret_cast<void (*)(struct pt_regs *)>(cookie)(&__oflux_this_cpu_data()->tick_regs);
}

// Every APIC interrupt ends here: the memory-mapped APIC's EOI is written
// in place rather than through the driver's call.
void __oflux_ack_apic(unsigned int, struct irq_desc *)
{
    void (*eoi_write)(u32, u32) = apic->eoi_write;
    if (likely(eoi_write == native_apic_mem_write && lapic_mapped))
        reinterpret_cast<volatile u32 *>(fix_to_virt(FIX_APIC_BASE))[APIC_EOI / 4] = APIC_EOI_ACK;
    else
        eoi_write(APIC_EOI, APIC_EOI_ACK);
}

void __oflux_noack_apic(unsigned int, struct irq_desc *) {}

} // extern "C"

namespace {

struct root_handler {
    unsigned int irq;
    void (*fn)(struct pt_regs *);
    oflux_irq_ackfn_t ack;
};

// In the order they are requested.  The pipeline's own reschedule and
// timer IRQs belong to the co-kernel; the root domain only counts them as
// spurious.  IRQ 32 is taken here first, so the external IRQs' request for
// it fails and leaves this one in place.
const root_handler root_apic_handlers[] = {
    {OFLUX_APIC_TIMER_IRQ, smp_apic_timer_interrupt, __oflux_ack_apic},
    {OFLUX_SPURIOUS_APIC_IRQ, smp_spurious_interrupt, __oflux_noack_apic},
    {OFLUX_ERROR_APIC_IRQ, smp_error_interrupt, __oflux_ack_apic},
    {OFLUX_THERMAL_IRQ, smp_thermal_interrupt, __oflux_ack_apic},
    {OFLUX_THRESHOLD_IRQ, smp_threshold_interrupt, __oflux_ack_apic},
    {OFLUX_PLATFORM_IPI, smp_x86_platform_ipi, __oflux_ack_apic},
    {OFLUX_HRTIMER_IPI, smp_spurious_interrupt, __oflux_ack_apic},
    {OFLUX_SERVICE_IPI0, smp_spurious_interrupt, __oflux_ack_apic},
    {OFLUX_IRQ_WORK_IRQ, smp_irq_work_interrupt, __oflux_ack_apic},
    {OFLUX_RESCHEDULE_IRQ, smp_reschedule_interrupt, __oflux_ack_apic},
    {OFLUX_CALL_FUNCTION_IRQ, smp_call_function_interrupt, __oflux_ack_apic},
    {OFLUX_CALL_FUNCTION_SINGLE_IRQ, smp_call_function_single_interrupt, __oflux_ack_apic},
    {IRQ_MOVE_CLEANUP_IRQ, smp_irq_move_cleanup_interrupt, __oflux_ack_apic},
    {OFLUX_REBOOT_IRQ, smp_reboot_interrupt, __oflux_ack_apic},
    // Hyper-V's callback vector, claimed only when its bus driver asks.
    {HYPERV_CALLBACK_PIPELINE_IRQ, hyperv_vector_handler, __oflux_ack_apic},
};

} // namespace

extern "C" {

// Root handlers for every hardware IRQ.  An external IRQ keeps the
// acknowledge routine its flow handler's binding gave it.
void __init __oflux_enable_pipeline(void)
{
    for (const root_handler &h : root_apic_handlers)
        oflux_request_irq(&oflux_root, h.irq, __oflux_do_IRQ, reinterpret_cast<void *>(h.fn), h.ack);
    for (unsigned int irq = 0; irq < OFLUX_NR_XIRQS; irq++)
        oflux_request_irq(&oflux_root, irq, __oflux_do_IRQ, reinterpret_cast<void *>(do_IRQ), nullptr);
}

} // extern "C"

namespace {

// A trap over the head domain: the co-kernel's hook sees it first, and
// one it leaves unhandled moves the CPU to the root domain.
noinline int trap_prologue_head(struct pt_regs *regs, int trapnr, unsigned long cr2)
{
    if (__oflux_notify_trap(trapnr, regs))
        return 1;

    if (__oflux_root_p()) {
        // The hook switched to the root domain itself.
        if ((regs->flags & X86_EFLAGS_IF) && !root_stage_stalled())
            regs->flags |= X86_EFLAGS_IF;
        else
            regs->flags &= ~(unsigned long)X86_EFLAGS_IF;
    } else {
        // The head domain left its own fault unhandled: the root domain
        // takes it over from here.
        hard_local_irq_disable();
        const char *name = __oflux_current_domain()->name;
        __oflux_set_current_context(__oflux_this_cpu_root_context());
        if (user_mode_vm(regs) || !search_exception_tables(regs->ip)) {
            // Reported with the root stage stalled: the report's own
            // preemption points would otherwise schedule from here, and
            // the entry would get its frame back with interrupts on.
            unsigned long stalled = oflux_test_and_stall_root();
            printk(KERN_ERR "BUG: Unhandled exception over domain %s at 0x%lx - switching to ROOT\n", name,
                   regs->ip);
            dump_stack();
            __oflux_restore_root_nosync(stalled ? 0 : X86_EFLAGS_IF_BIT);
        }
    }

    if (trapnr == 14)
        this_cpu_write(__oflux_cr2, cr2);
    return -1;
}

} // namespace

extern "C" {

// Over the root domain the prologue mirrors the processor's interrupt state
// into the root stage (the handler then tests the stall bit like any root
// code), and makes the frame's IF say what the root domain may see on
// return: set only when the trap hit code running with hardware interrupts
// on and the root stage unstalled.  A trap in code that ran hard-off thus
// never returns with interrupts on.
//
// That is every page fault's first step, so the root domain's case makes
// no call: the co-kernel's trap hook is never offered a trap over the root
// domain, so there is nothing to ask it.
int __oflux_trap_prologue(struct pt_regs *regs, int trapnr, unsigned long *flags)
{
    unsigned long cr2 = 0;

    // Anything below may fault again and overwrite it.
    if (trapnr == 14)
        cr2 = read_cr2();

    struct oflux_percpu_data *pd = __oflux_this_cpu_data();
    if (unlikely(pd->curr->domain != &oflux_root))
        return trap_prologue_head(regs, trapnr, cr2);

    unsigned long stalled = pd->root.status & OFLUX_STALL_FLAG;
    *flags = stalled ? 0 : X86_EFLAGS_IF_BIT;
    if (hard_irqs_disabled())
        pd->root.status |= OFLUX_STALL_FLAG;
    // A frame with IF keeps it only when the root stage was on; one
    // without never gains it.
    if (stalled)
        regs->flags &= ~(unsigned long)X86_EFLAGS_IF;

    if (trapnr == 14)
        this_cpu_write(__oflux_cr2, cr2);
    return 0;
}

// The idle loop's halt.  STI takes effect after the next instruction, so
// an interrupt arriving between the test of the log and HLT still ends the
// halt.
void __oflux_halt_root(void)
{
    hard_local_irq_disable();
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_root_context();
    p->status &= ~OFLUX_STALL_FLAG;
    if (oflux_log_pending(p)) {
        __oflux_do_sync_stage();
        hard_local_irq_enable();
        return;
    }
    __asm__ __volatile__("sti; hlt" : : : "memory");
}

// An APIC IRQ as an IPI to the CPUs of the mask, never to the caller.
void oflux_send_ipi(unsigned int ipi, const struct cpumask *cpumask)
{
    unsigned long flags = hard_local_irq_save();
    struct cpumask others;
    cpumask_copy(&others, cpumask);
    cpumask_clear_cpu(raw_smp_processor_id(), &others);
    if (others.bits[0] & 0xff)
        apic->send_IPI_mask(&others, (int)oflux_apic_irq_vector(ipi));
    hard_local_irq_restore(flags);
}

void oflux_set_irq_affinity(unsigned int irq, const struct cpumask *cpumask)
{
    struct irq_desc *desc = irq_to_desc(irq);
    struct irq_chip *chip = desc ? irq_desc_get_chip(desc) : nullptr;
    if (!chip || !chip->irq_set_affinity) {
        WARN_ONCE(1, "oflux_set_irq_affinity: IRQ%u has no affinity handler\n", irq);
        return;
    }
    struct cpumask online;
    if (!cpumask_and(&online, cpumask, cpu_online_mask)) {
        WARN_ONCE(1, "oflux_set_irq_affinity: no online CPU in the mask for IRQ%u\n", irq);
        return;
    }
    chip->irq_set_affinity(irq_desc_get_irq_data(desc), &online, true);
}

int oflux_get_sysinfo(struct oflux_sysinfo *info)
{
    info->sys_nr_cpus = __builtin_popcount(cpu_online_mask->bits[0] & 0xff);
    info->sys_cpu_freq = (u64)cpu_khz * 1000;
    info->sys_hrtimer_irq = per_cpu(oflux_percpu, 0).hrtimer_irq;
    info->sys_hrtimer_freq = __oflux_hrtimer_freq;
    // Without a TSC the co-kernel's clock is the emulated counter.
    info->sys_hrclock_freq = boot_cpu_has(X86_FEATURE_TSC) ? info->sys_cpu_freq : __oflux_cs_freq;
    return 0;
}

// A kernel thread the co-kernel shares starts its FPU use from the
// initial extended state, whatever its creator left in the copied image.
void __oflux_arch_share_current(int)
{
    struct task_struct *me = current;
    if (!me->mm && boot_cpu_has(X86_FEATURE_XSAVE) && me->thread.fpu.state)
        memcpy(me->thread.fpu.state, init_xstate_buf, xstate_size);
}

} // extern "C"
