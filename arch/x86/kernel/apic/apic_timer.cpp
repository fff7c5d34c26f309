// The local APIC timer as each CPU's tick device ("lapic") and pipeline
// timer.
//
// The timer runs at the bus clock divided by 16, a rate no table gives,
// so the boot CPU measures it: the global tick (PIT or HPET) is pointed at
// a sampling handler for 25 ticks while the APIC timer counts down
// masked, and the ACPI PM timer read at the same ticks says whether those
// 25 ticks really took 100 ms.  With a TSC-deadline timer none of this is
// needed: one-shot events are TSC values, and the TSC's rate is known.
//
// Each CPU programs only its own timer, always with hardware interrupts
// off so that no head-domain interrupt lands between the LVT and count
// writes.  The template `lapic_clockevent` is written on the boot CPU
// before any other CPU registers its copy.
#include <tovix/x86/apic_timer.h>

#include <tovix/acpi_pmtmr.h>
#include <tovix/atomic.h>
#include <tovix/clockchips.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/apic_timer_calc.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

int disable_apic_timer;
int local_apic_timer_c2_ok;

DEFINE_PER_CPU(struct clock_event_device, lapic_events);
DEFINE_PER_CPU(struct oflux_timer, lapic_itimer);

namespace {

// An 82489DX counts the bus clock itself only with this LVT bit.
constexpr u32 LVTT_82489DX_BASE_DIV = 0x80000;
constexpr u32 MSR_IA32_TSC_DEADLINE = 0x6e0;
// TSC cycles per device count in TSC-deadline mode.
constexpr u32 TSC_DIVISOR = 32;

int lapic_next_event(unsigned long delta, struct clock_event_device *)
{
    // The mapped register page written in place, as the driver would: the
    // tick's restart at the end of every idle period comes here.
    if (likely(apic->write == native_apic_mem_write && lapic_mapped))
        *reinterpret_cast<volatile u32 *>(fix_to_virt(FIX_APIC_BASE) + APIC_TMICT) = (u32)delta;
    else
        apic_write(APIC_TMICT, (u32)delta);
    return 0;
}

int lapic_next_deadline(unsigned long delta, struct clock_event_device *)
{
    wrmsrl(MSR_IA32_TSC_DEADLINE, rdtsc() + (u64)delta * TSC_DIVISOR);
    return 0;
}

void lapic_timer_broadcast(const struct cpumask *mask) { apic->send_IPI_mask(mask, LOCAL_TIMER_VECTOR); }

bool lapic_is_integrated() { return APIC_INTEGRATED(GET_APIC_VERSION(apic_read(APIC_LVR))) != 0; }

bool tsc_deadline() { return boot_cpu_has(X86_FEATURE_TSC_DEADLINE_TIMER); }

// Programs this CPU's timer: periodic every `clocks` bus counts, or
// one-shot (counts, or TSC deadlines when the CPU has them) armed later
// by set_next_event.
void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
    u32 lvtt = LOCAL_TIMER_VECTOR;
    bool deadline = oneshot && tsc_deadline();
    if (!oneshot)
        lvtt |= APIC_LVT_TIMER_PERIODIC;
    else if (deadline)
        lvtt |= APIC_LVT_TIMER_TSCDEADLINE;
    if (!lapic_is_integrated())
        lvtt |= LVTT_82489DX_BASE_DIV;
    if (!irqen)
        lvtt |= APIC_LVT_MASKED;
    apic_write(APIC_LVTT, lvtt);

    if (deadline) {
        static bool told;
        if (!told) {
            told = true;
            printk(KERN_DEBUG "TSC deadline timer enabled\n");
        }
        return;
    }
    apic_write(APIC_TDCR, (apic_read(APIC_TDCR) & ~0xfu) | APIC_TDR_DIV_16);
    if (!oneshot)
        apic_write(APIC_TMICT, clocks / lapic_cal::APIC_DIVISOR);
}

void lapic_timer_setup(enum clock_event_mode mode, struct clock_event_device *dev)
{
    // A device that failed calibration, or a placeholder for broadcast,
    // must never touch the hardware.
    if (dev->features & CE_FEAT_DUMMY)
        return;
    unsigned long flags = hard_local_irq_save();
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
    case CLOCK_EVT_MODE_ONESHOT:
        __setup_APIC_LVTT(lapic_timer_frequency, mode != CLOCK_EVT_MODE_PERIODIC, 1);
        break;
    case CLOCK_EVT_MODE_UNUSED:
    case CLOCK_EVT_MODE_SHUTDOWN:
        apic_write(APIC_LVTT, apic_read(APIC_LVTT) | APIC_LVT_MASKED | LOCAL_TIMER_VECTOR);
        apic_write(APIC_TMICT, 0);
        break;
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
    hard_local_irq_restore(flags);
}

struct clock_event_device lapic_clockevent = {
    .event_handler = nullptr,
    .set_next_event = lapic_next_event,
    .set_next_ktime = nullptr,
    .next_event = 0,
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 32,
    .mode = CLOCK_EVT_MODE_UNUSED,
    .features = CE_FEAT_PERIODIC | CE_FEAT_ONESHOT | CE_FEAT_C3STOP | CE_FEAT_DUMMY,
    .retries = 0,
    .broadcast = lapic_timer_broadcast,
    .set_mode = lapic_timer_setup,
    .suspend = nullptr,
    .resume = nullptr,
    .min_delta_ticks = 0,
    .max_delta_ticks = 0,
    .name = "lapic",
    .rating = 100,
    .irq = -1,
    .bound_on = 0,
    .cpumask = nullptr,
    .list = {},
    .owner = nullptr,
    .oflux_timer = nullptr,
    .oflux_stolen = 0,
};

// Counts up to 0 to print the dummy device's refusal once for all CPUs.
atomic_t no_itimer_told = {-1};

// Registers this CPU's copy of the template.
void setup_APIC_timer()
{
    struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

    if (boot_cpu_has(X86_FEATURE_ARAT)) {
        lapic_clockevent.features &= ~CE_FEAT_C3STOP;
        lapic_clockevent.rating = 150;
    }
    memcpy(levt, &lapic_clockevent, sizeof(*levt));
    levt->cpumask = cpumask_of(raw_smp_processor_id());

    if (!(lapic_clockevent.features & CE_FEAT_DUMMY)) {
        // Registration completes the rest from the device.
        struct oflux_timer *itimer = this_cpu_ptr(&lapic_itimer);
        itimer->irq = OFLUX_APIC_TIMER_IRQ;
        itimer->ack = lapic_itimer_ack;
        levt->oflux_timer = itimer;
    } else if (atomic_add_return(1, &no_itimer_told) == 0) {
        pr_info("Oflux: cannot use LAPIC as a tick device\n");
    }

    if (tsc_deadline()) {
        levt->features &= ~(CE_FEAT_PERIODIC | CE_FEAT_DUMMY);
        levt->set_next_event = lapic_next_deadline;
        clockevents_config_and_register(levt, (tsc_khz / TSC_DIVISOR) * 1000, 0xF, ~0UL);
    } else {
        clockevents_register_device(levt);
    }
}

// ---------------------------------------------------------------- calibration

// Samples written by lapic_cal_handler on the boot CPU, read by the
// spinning code there.
u32 lapic_cal_t1, lapic_cal_t2;
u64 lapic_cal_tsc1, lapic_cal_tsc2;
u32 lapic_cal_pm1, lapic_cal_pm2;
unsigned long lapic_cal_j1, lapic_cal_j2;
volatile int lapic_cal_loops;

// One call per global tick (and, while verifying, per APIC timer tick).
void lapic_cal_handler(struct clock_event_device *)
{
    u32 tapic = apic_read(APIC_TMCCT);
    u32 pm = pmtmr_ioport ? (u32)acpi_pm_read_verified(&clocksource_acpi_pm) & ACPI_PM_MASK : 0;
    u64 tsc = boot_cpu_has(X86_FEATURE_TSC) ? rdtsc() : 0;

    int loop = lapic_cal_loops;
    lapic_cal_loops = loop + 1;
    switch (loop) {
    case 0:
        lapic_cal_t1 = tapic;
        lapic_cal_tsc1 = tsc;
        lapic_cal_pm1 = pm;
        lapic_cal_j1 = jiffies;
        break;
    case lapic_cal::LOOPS:
        lapic_cal_t2 = tapic;
        lapic_cal_tsc2 = tsc;
        lapic_cal_pm2 = lapic_cal::pm_unwrap(lapic_cal_pm1, pm);
        lapic_cal_j2 = jiffies;
        break;
    }
}

// Halts between the ticks rather than spinning: the samples are taken in
// the tick's handler, whatever the CPU does meanwhile, and under an
// instruction-counting emulator each PAUSE of a spin costs an exit (some
// 15 s of host time for the 100 ms of ticks).  Called with interrupts on;
// a tick arriving between the test and the halt still ends the halt.
void wait_for_cal_loops()
{
    for (;;) {
        local_irq_disable();
        if (lapic_cal_loops > lapic_cal::LOOPS)
            break;
        __oflux_halt_root(); // with interrupts on again
    }
    local_irq_enable();
}

// Calibrates the template; 0 when the timer is usable, -1 when not.
int calibrate_APIC_clock()
{
    struct clock_event_device *levt = this_cpu_ptr(&lapic_events);

    if (tsc_deadline())
        return 0;

    if (lapic_timer_frequency) {
        apic_printk(APIC_VERBOSE, "lapic timer already calibrated %d\n", lapic_timer_frequency);
        lapic_cal::config c = lapic_cal::from_frequency(lapic_timer_frequency);
        lapic_clockevent.mult = c.mult;
        lapic_clockevent.max_delta_ns = clockevent_delta2ns(c.max_counts, &lapic_clockevent);
        lapic_clockevent.min_delta_ns = clockevent_delta2ns(c.min_counts, &lapic_clockevent);
        lapic_clockevent.features &= ~CE_FEAT_DUMMY;
        return 0;
    }

    apic_printk(APIC_VERBOSE, "Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");

    local_irq_disable();
    void (*real_handler)(struct clock_event_device *) = global_clock_event->event_handler;
    global_clock_event->event_handler = lapic_cal_handler;
    // Counting down from 0x0FFFFFFF at bus clock / 16, masked.
    __setup_APIC_LVTT(0xffffffff, 0, 0);
    local_irq_enable();
    wait_for_cal_loops();
    local_irq_disable();
    global_clock_event->event_handler = real_handler;

    u32 delta = lapic_cal_t1 - lapic_cal_t2;
    apic_printk(APIC_VERBOSE, "... lapic delta = %ld\n", (long)delta);
    u32 deltatsc = (u32)(lapic_cal_tsc2 - lapic_cal_tsc1);

    long deltapm = (long)(lapic_cal_pm2 - lapic_cal_pm1);
    apic_printk(APIC_VERBOSE, "... PM-Timer delta = %ld\n", deltapm);
    lapic_cal::pm_check pm = lapic_cal::check_pm(deltapm, delta, deltatsc);
    if (pm.in_window) {
        apic_printk(APIC_VERBOSE, "... PM-Timer result ok\n");
    } else if (pm.reference) {
        pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n", (long)pm.ms);
        pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)pm.delta, (long)delta);
        if (deltatsc)
            apic_printk(APIC_VERBOSE, "TSC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)pm.deltatsc,
                        (long)deltatsc);
    }
    delta = pm.delta;
    deltatsc = pm.deltatsc;

    lapic_cal::config c = lapic_cal::from_window(delta);
    lapic_clockevent.mult = c.mult;
    lapic_clockevent.max_delta_ns = clockevent_delta2ns(c.max_counts, &lapic_clockevent);
    lapic_clockevent.min_delta_ns = clockevent_delta2ns(c.min_counts, &lapic_clockevent);
    lapic_timer_frequency = lapic_cal::frequency_of_window(delta);

    apic_printk(APIC_VERBOSE, "..... delta %ld\n", (long)delta);
    apic_printk(APIC_VERBOSE, "..... mult: %u\n", lapic_clockevent.mult);
    apic_printk(APIC_VERBOSE, "..... calibration result: %u\n", lapic_timer_frequency);
    if (boot_cpu_has(X86_FEATURE_TSC))
        apic_printk(APIC_VERBOSE, "..... CPU clock speed is %ld.%04ld MHz.\n", (long)(deltatsc / 100000),
                    (long)((deltatsc / lapic_cal::LOOPS) % 4000));
    apic_printk(APIC_VERBOSE, "..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_frequency / 4000,
                lapic_timer_frequency % 4000);

    if (lapic_cal::too_slow(lapic_timer_frequency)) {
        local_irq_enable();
        pr_warn("APIC frequency too slow, disabling apic timer\n");
        return -1;
    }

    levt->features &= ~CE_FEAT_DUMMY;

    if (pm.reference) {
        local_irq_enable();
        return 0;
    }

    // No PM timer: let the APIC timer tick on its own for 25 of its
    // periods and count the jiffies the global tick saw meanwhile.
    apic_printk(APIC_VERBOSE, "... verify APIC timer\n");
    levt->event_handler = lapic_cal_handler;
    lapic_timer_setup(CLOCK_EVT_MODE_PERIODIC, levt);
    lapic_cal_loops = -1;
    local_irq_enable();
    wait_for_cal_loops();
    lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, levt);

    unsigned long deltaj = lapic_cal_j2 - lapic_cal_j1;
    apic_printk(APIC_VERBOSE, "... jiffies delta = %lu\n", deltaj);
    if (lapic_cal::jiffies_ok(deltaj))
        apic_printk(APIC_VERBOSE, "... jiffies result ok\n");
    else
        levt->features |= CE_FEAT_DUMMY;

    if (levt->features & CE_FEAT_DUMMY)
        return -1;
    return 0;
}

int __init setup_disable_apic_timer(char *)
{
    disable_apic_timer = 1;
    return 0;
}
__setup_param("noapictimer", noapictimer, setup_disable_apic_timer, 1);
__setup_param("nolapic_timer", nolapic_timer, setup_disable_apic_timer, 1);

int __init parse_lapic_timer_c2_ok(char *)
{
    local_apic_timer_c2_ok = 1;
    return 0;
}
early_param("lapic_timer_c2_ok", parse_lapic_timer_c2_ok);

// The device of this CPU has no handler: the tick layer never took it (or
// gave it up) yet the timer fired.
void local_apic_timer_interrupt()
{
    int cpu = raw_smp_processor_id();
    struct clock_event_device *evt = &per_cpu(lapic_events, cpu);
    if (!evt->event_handler) {
        pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", cpu);
        if (!(evt->features & CE_FEAT_DUMMY))
            lapic_timer_setup(CLOCK_EVT_MODE_SHUTDOWN, evt);
        return;
    }
    inc_irq_stat(apic_timer_irqs);
    evt->event_handler(evt);
}

} // namespace

void setup_boot_APIC_clock(void)
{
    if (disable_apic_timer) {
        pr_info("Disabling APIC timer\n");
        // On SMP the dummy stands in for broadcast from another device.
        if (num_possible_cpus() > 1) {
            lapic_clockevent.mult = 1;
            setup_APIC_timer();
        }
        return;
    }

    if (calibrate_APIC_clock()) {
        pr_warn("APIC timer disabled due to verification failure\n");
        if (num_possible_cpus() > 1)
            setup_APIC_timer();
        return;
    }

    lapic_clockevent.features &= ~CE_FEAT_DUMMY;
    setup_APIC_timer();
}

void setup_secondary_APIC_clock(void) { setup_APIC_timer(); }

void lapic_itimer_ack(void) { apic->eoi_write(APIC_EOI, 0); }

// The pipeline acknowledged the vector before dispatch: no EOI here.
void smp_apic_timer_interrupt(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    local_apic_timer_interrupt();
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_trace_apic_timer_interrupt(struct pt_regs *regs) { smp_apic_timer_interrupt(regs); }
