// The 8253/8254 PIT: channel 0 as the "pit" clock event device and as the
// "pit" clock source, and channel 2 as the free-running counter behind
// the pipeline's emulated time-stamp counter on processors without one.
// The root domain's port sequences hold `i8253_lock`, a hard lock: the
// co-kernel may read channel 2 at any time, and a half-written channel 0
// sequence must never be interleaved with another.
#include <tovix/clockchips.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/not_built.h>
#include <tovix/errno.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>
#include <tovix/x86/timer.h>
#include <tovix/oflux_timer.h>

#include <tovix/clocksource.h>

extern "C" {
DEFINE_OFLUX_SPINLOCK(i8253_lock);
}

namespace {

// Channel 0 runs as a rate generator: only then does its count say where
// in the current jiffy we are.
int periodic_pit_ch0;
// The last count and jiffies the clock source returned.
int old_count;
u32 old_jifs;

// The clock event operations run with interrupts disabled already.
void pit_lock(void) { arch_spin_lock(&i8253_lock.arch_lock); }
void pit_unlock(void) { arch_spin_unlock(&i8253_lock.arch_lock); }

void outb_pit(u8 v, u16 port)
{
    outb(v, port);
    native_io_delay();
}

void init_pit_timer(enum clock_event_mode mode, struct clock_event_device *evt)
{
    pit_lock();
    periodic_pit_ch0 = 0;
    switch (mode) {
    case CLOCK_EVT_MODE_PERIODIC:
        periodic_pit_ch0 = 1;
        outb_pit(0x34, PIT_MODE);
        outb_pit(PIT_LATCH & 0xff, PIT_CH0);
        outb_pit(PIT_LATCH >> 8, PIT_CH0);
        break;
    case CLOCK_EVT_MODE_SHUTDOWN:
    case CLOCK_EVT_MODE_UNUSED:
        if (evt->mode == CLOCK_EVT_MODE_PERIODIC || evt->mode == CLOCK_EVT_MODE_ONESHOT) {
            // Mode 0 with a zero count: the counter stops.
            outb_pit(0x30, PIT_MODE);
            outb_pit(0, PIT_CH0);
            outb_pit(0, PIT_CH0);
        }
        break;
    case CLOCK_EVT_MODE_ONESHOT:
        // Software strobe: each count loaded fires once.
        outb_pit(0x38, PIT_MODE);
        break;
    case CLOCK_EVT_MODE_RESUME:
        break;
    }
    pit_unlock();
}

int pit_next_event(unsigned long delta, struct clock_event_device *)
{
    pit_lock();
    outb(delta & 0xff, PIT_CH0);
    outb((delta >> 8) & 0xff, PIT_CH0);
    pit_unlock();
    return 0;
}

// The PIT as a pipeline timer: everything but its shortest delay is
// taken from the device when it registers.
struct oflux_timer i8253_itimer = {
    .irq = 0,
    .request = nullptr,
    .set = nullptr,
    .ack = nullptr,
    .release = nullptr,
    .name = nullptr,
    .rating = 0,
    .freq = 0,
    .min_delay_ticks = 1,
    .cpumask = nullptr,
    .timer_set = nullptr,
    .host_timer = nullptr,
    .link = {},
    .c2t_integ = 0,
    .c2t_frac = 0,
    .real_mult = 0,
    .real_shift = 0,
    .real_set_mode = nullptr,
    .real_set_next_event = nullptr,
};

} // namespace

extern "C" {

struct clock_event_device i8253_clockevent = {
    .event_handler = nullptr,
    .set_next_event = pit_next_event,
    .set_next_ktime = nullptr,
    .next_event = 0,
    .max_delta_ns = 0,
    .min_delta_ns = 0,
    .mult = 0,
    .shift = 0,
    .mode = CLOCK_EVT_MODE_UNUSED,
    .features = CE_FEAT_PERIODIC,
    .retries = 0,
    .broadcast = nullptr,
    .set_mode = init_pit_timer,
    .suspend = nullptr,
    .resume = nullptr,
    .min_delta_ticks = 0,
    .max_delta_ticks = 0,
    .name = "pit",
    .rating = 0,
    .irq = 0,
    .bound_on = 0,
    .cpumask = nullptr,
    .list = {},
    .owner = nullptr,
    .oflux_timer = &i8253_itimer,
    .oflux_stolen = 0,
};

void clockevent_i8253_init(bool oneshot)
{
    if (oneshot)
        i8253_clockevent.features |= CE_FEAT_ONESHOT;
    // The boot CPU alone takes the PIT's interrupt.
    i8253_clockevent.cpumask = cpumask_of(raw_smp_processor_id());
    clockevents_config_and_register(&i8253_clockevent, PIT_TICK_RATE, 0xF, 0x7FFF);
}

u64 i8253_read(struct clocksource *)
{
    // Outside periodic mode the count means nothing: jiffies alone.
    if (!periodic_pit_ch0)
        return (u64)jiffies * PIT_LATCH + (PIT_LATCH - 1 - old_count);

    unsigned long flags = __oflux_spin_lock_irqsave(&i8253_lock);
    u32 jifs = jiffies;
    outb_pit(0x00, PIT_MODE); // latch channel 0
    int count = inb(PIT_CH0);
    count |= inb(PIT_CH0) << 8;
    if (count > PIT_LATCH) {
        // The PIT lost its programming: give it back.
        outb_pit(0x34, PIT_MODE);
        outb_pit(PIT_LATCH & 0xff, PIT_CH0);
        outb(PIT_LATCH >> 8, PIT_CH0);
        count = PIT_LATCH - 1;
    }
    // The counter reloaded but the tick that goes with it is not counted
    // yet: stay where we were rather than go back a whole jiffy.
    if (count > old_count && jifs == old_jifs)
        count = old_count;
    old_count = count;
    old_jifs = jifs;
    __oflux_spin_unlock_irqrestore(&i8253_lock, flags);
    return (u64)jifs * PIT_LATCH + (PIT_LATCH - 1 - count);
}

u64 __oflux_get_8253_tsc(void);

// What the co-kernel reads: the 8253 emulation of a time-stamp counter.
static u64 i8253_oflux_read(struct clocksource *) { return __oflux_get_8253_tsc(); }

struct clocksource i8253_cs = {
    .read = i8253_read,
    .cycle_last = 0,
    .mask = 0xffffffffULL,
    .mult = 0,
    .shift = 0,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {},
    .name = "pit",
    .list = {nullptr, nullptr},
    .rating = 110,
    .enable = nullptr,
    .disable = nullptr,
    .flags = 0,
    .suspend = nullptr,
    .resume = nullptr,
    .wd_list = {nullptr, nullptr},
    .cs_last = 0,
    .wd_last = 0,
    .owner = nullptr,
    .oflux_read = nullptr,
};

void oflux_setup_8253_tsc(void)
{
    unsigned long flags = __oflux_spin_lock_irqsave(&i8253_lock);
    // Channel 2: rate generator from 0xfffe, gate on, speaker off.
    outb_pit(0xb4, PIT_MODE);
    outb_pit(0xfe, PIT_CH2);
    outb_pit(0xff, PIT_CH2);
    outb_pit((inb(0x61) & ~0x03) | 0x01, 0x61);
    __oflux_spin_unlock_irqrestore(&i8253_lock, flags);
    i8253_cs.oflux_read = i8253_oflux_read;
}

int clocksource_i8253_init(void)
{
    if (!boot_cpu_has(X86_FEATURE_TSC))
        oflux_setup_8253_tsc();
    return __clocksource_register_scale(&i8253_cs, 1, PIT_TICK_RATE);
}

} // extern "C"
