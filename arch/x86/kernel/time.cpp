// The boot-time choice of the tick source and its IRQ 0 action: the HPET
// in legacy routing when the ACPI tables name one, else the PIT; the local
// APIC timer takes over per CPU once it is built.
#include <tovix/interrupt.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/time.h>
#include <tovix/x86/timer.h>
#include <tovix/x86/x86_init.h>

extern "C" {
// The TSC: calibration and its clock.
void tsc_init(void);
// The start-up hook run once interrupts are on.
extern void (*late_time_init)(void);

// The device whose interrupt IRQ 0 delivers: the PIT (or the HPET).
struct clock_event_device *global_clock_event;

irqreturn_t timer_interrupt(int, void *)
{
    global_clock_event->event_handler(global_clock_event);
    return IRQ_HANDLED;
}

struct irqaction irq0 = {
    .handler = timer_interrupt,
    .dev_id = nullptr,
    .percpu_dev_id = nullptr,
    .next = nullptr,
    .thread_fn = nullptr,
    .thread = nullptr,
    .irq = 0,
    // Timer, no suspend, no balancing, polled, never threaded.
    .flags = 0x15A00,
    .thread_flags = 0,
    .thread_mask = 0,
    .name = "timer",
    .dir = nullptr,
};

void setup_default_timer_irq(void) { setup_irq(0, &irq0); }

void hpet_time_init(void)
{
    if (!hpet_enable())
        setup_pit_timer();
    setup_default_timer_irq();
}

void x86_late_time_init(void)
{
    x86_init.timers.timer_init();
    tsc_init();
}

void time_init(void) { late_time_init = x86_late_time_init; }

// Ticks inside the lock functions are charged to their caller, found on
// the interrupted stack: a saved flags word never looks like a kernel
// address.
unsigned long profile_pc(struct pt_regs *regs)
{
    extern char __lock_text_start[], __lock_text_end[];
    unsigned long pc = regs->ip;
    if (!user_mode(regs) && !(regs->flags & 0x20000) && pc >= (unsigned long)__lock_text_start &&
        pc < (unsigned long)__lock_text_end) {
        unsigned long *sp = (unsigned long *)&regs->sp;
        if (sp[0] >> 22)
            return sp[0];
        if (sp[1] >> 22)
            return sp[1];
    }
    return pc;
}

// The raw counter, for tracing: no scaling, no filter.
u64 trace_clock_x86_tsc(void) { return rdtsc(); }

} // extern "C"
