// Weak stand-ins for what the x86 pipeline layer calls in the interrupt
// pieces built alongside it (the entry code and the co-kernel interface), so that this layer links and its
// tests run on their own.  The real definitions replace them by being
// linked in; each stand-in reports itself once and gives the answer its
// interface allows when nothing is configured.
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/x86/irq_vectors.h>

extern "C" {

// No co-kernel: nobody takes a trap.
__weak int __oflux_notify_trap(int, struct pt_regs *)
{
    NOT_BUILT("__oflux_notify_trap (co-kernel trap hook)");
    return 0;
}

__weak void __oflux_call_mayday(struct pt_regs *) { NOT_BUILT("__oflux_call_mayday"); }

__weak void set_intr_gate(unsigned int, const void *) { NOT_BUILT("set_intr_gate (interrupt gates)"); }

void pipe_standin_ret_from_intr(void) { NOT_BUILT("ret_from_intr (exit work on interrupt return)"); }

} // extern "C"

static_assert(NR_EXTERNAL_VECTORS == 224);

// The entry code's stubs are only ever installed by its own set_intr_gate;
// until then they stand for nothing and stop the machine if reached.  The
// interrupt return restores the frame and returns, running no exit work.
__asm__(".pushsection .text\n"
        "pipe_standin_stub:\n"
        "    ud2\n"
        ".weak reschedule_interrupt, call_function_interrupt, call_function_single_interrupt\n"
        ".weak irq_move_cleanup_interrupt, reboot_interrupt, oflux_reschedule_interrupt\n"
        ".weak oflux_critical_interrupt, thermal_interrupt, threshold_interrupt, apic_timer_interrupt\n"
        ".weak x86_platform_ipi, hvq_posted_intr_ipi, spurious_interrupt, error_interrupt\n"
        ".weak oflux_hrtimer_interrupt, irq_work_interrupt\n"
        ".set reschedule_interrupt, pipe_standin_stub\n"
        ".set call_function_interrupt, pipe_standin_stub\n"
        ".set call_function_single_interrupt, pipe_standin_stub\n"
        ".set irq_move_cleanup_interrupt, pipe_standin_stub\n"
        ".set reboot_interrupt, pipe_standin_stub\n"
        ".set oflux_reschedule_interrupt, pipe_standin_stub\n"
        ".set oflux_critical_interrupt, pipe_standin_stub\n"
        ".set thermal_interrupt, pipe_standin_stub\n"
        ".set threshold_interrupt, pipe_standin_stub\n"
        ".set apic_timer_interrupt, pipe_standin_stub\n"
        ".set x86_platform_ipi, pipe_standin_stub\n"
        ".set hvq_posted_intr_ipi, pipe_standin_stub\n"
        ".set spurious_interrupt, pipe_standin_stub\n"
        ".set error_interrupt, pipe_standin_stub\n"
        ".set oflux_hrtimer_interrupt, pipe_standin_stub\n"
        ".set irq_work_interrupt, pipe_standin_stub\n"
        ".weak ret_from_intr\n"
        "ret_from_intr:\n"
        "    call pipe_standin_ret_from_intr\n"
        "    popl %ebx\n"
        "    popl %ecx\n"
        "    popl %edx\n"
        "    popl %esi\n"
        "    popl %edi\n"
        "    popl %ebp\n"
        "    popl %eax\n"
        "    popl %ds\n"
        "    popl %es\n"
        "    popl %fs\n"
        "    popl %gs\n"
        "    addl $4, %esp\n"
        "    iret\n"
        ".popsection\n"
        ".pushsection .rodata\n"
        ".balign 4\n"
        ".weak interrupt\n"
        "interrupt:\n"
        "    .rept 224\n"
        "    .long pipe_standin_stub\n"
        "    .endr\n"
        ".popsection");
