// The pipeline's timers and clock data for a co-kernel.
//
// A co-kernel needs a one-shot timer per CPU that it programs itself, in
// its own clock's units, while this kernel goes on believing that it owns
// its clock event devices.  Drivers describe the devices that can serve by
// an `oflux_timer` hung on the device; registering the device registers
// the timer.  The co-kernel then selects one timer per CPU, takes the
// device over (its IRQ goes to the co-kernel's tick handler, and the
// device's programming routines are swapped for the co-kernel's
// emulation, which the tick layer keeps calling unawares: it never caches
// them), gives it back and releases it.
//
// The registry is kept under a hard spinlock; every swap of a device's
// routines and every request or release of the hardware happens inside a
// pipeline critical section, so no CPU runs the old routines meanwhile.
//
// Also here: the emulated 64-bit time-stamp counter that a processor
// without a TSC reads through the pipeline's clock source.  Its state is
// global; its readers run with hard interrupts off, one CPU at a time.
#pragma once

#include <tovix/types.h>

#include <tovix/clockchips.h>
#include <tovix/clocksource.h>
#include <tovix/list.h>
#include <tovix/seqlock.h>
#include <tovix/time.h>

struct timekeeper;

extern "C" {

struct oflux_timer {
    int irq;
    // Prepares the hardware for the head domain; steal: the device is in
    // use by this kernel.
    void (*request)(struct oflux_timer *timer, int steal);
    // Programs the next shot `delay` timer ticks ahead.
    int (*set)(unsigned long delay, void *timer_set);
    // Acknowledges the timer at its source (may be NULL).
    void (*ack)(void);
    void (*release)(struct oflux_timer *timer);
    const char *name;
    unsigned int rating; // the registry is sorted by it, highest first
    unsigned long freq;  // ticks per second
    unsigned int min_delay_ticks;
    const struct cpumask *cpumask;
    void *timer_set; // the argument of `set`
    struct clock_event_device *host_timer;
    struct list_head link;
    // Clock ticks to timer ticks: integer part and 32-bit binary fraction.
    unsigned int c2t_integ;
    unsigned int c2t_frac;
    // The device's own values while the co-kernel has it.
    u32 real_mult;
    u32 real_shift;
    void (*real_set_mode)(enum clock_event_mode mode, struct clock_event_device *dev);
    int (*real_set_next_event)(unsigned long delta, struct clock_event_device *dev);
};

// What kernel event 6 hands the co-kernel at every timekeeping update.
struct oflux_hostrt_data {
    short live;
    seqcount_t seqcount; // not filled
    time_t wall_time_sec;
    u32 wall_time_nsec;
    struct timespec wall_to_monotonic;
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct oflux_timer) == 80);
static_assert(offsetof(struct oflux_timer, link) == 48);
static_assert(offsetof(struct oflux_timer, c2t_integ) == 56);
static_assert(sizeof(struct oflux_hostrt_data) == 48);
static_assert(offsetof(struct oflux_hostrt_data, seqcount) == 4);
static_assert(offsetof(struct oflux_hostrt_data, wall_time_sec) == 8);
static_assert(offsetof(struct oflux_hostrt_data, wall_time_nsec) == 12);
static_assert(offsetof(struct oflux_hostrt_data, wall_to_monotonic) == 16);
static_assert(offsetof(struct oflux_hostrt_data, cycle_last) == 24);
static_assert(offsetof(struct oflux_hostrt_data, mask) == 32);
static_assert(offsetof(struct oflux_hostrt_data, mult) == 40);
static_assert(offsetof(struct oflux_hostrt_data, shift) == 44);
#endif

// The frequency of the first pipeline timer installed; 0: none.
extern unsigned long __oflux_hrtimer_freq;

// ---- The registry and the take-over.

// From every clock-event registration: completes the device's timer, if
// it has one, and registers it.
void oflux_host_timer_register(struct clock_event_device *evtdev);
void oflux_timer_register(struct oflux_timer *timer);
// Picks and installs a timer for every CPU of mask (and for the online
// CPUs sharing its IRQ), then requests the hardware.  0, or -19 (-ENODEV)
// when the clock does not run or a CPU has no usable timer: then no CPU of
// the mask keeps one.
int oflux_select_timers(const struct cpumask *mask);
// Takes CPU cpu's timer for the head domain: its IRQ to tick_handler, the
// device's programming to emumode and emutick (fed nanoseconds: mult 1,
// shift 0).  The device's mode (0 without a device), or a negative error.
int oflux_timer_start(void (*tick_handler)(unsigned int irq, void *cookie),
                      void (*emumode)(enum clock_event_mode mode, struct clock_event_device *cdev),
                      int (*emutick)(unsigned long evt, struct clock_event_device *cdev), unsigned int cpu);
// Gives CPU cpu's device and IRQ back.
void oflux_timer_stop(unsigned int cpu);
// Releases every CPU's timer: the hardware back to its recorded mode.
void oflux_timers_release(void);
// Programs this CPU's timer cdelay clock ticks ahead; the result of `set`.
int oflux_timer_set(u64 cdelay);
const char *oflux_timer_name(void);
// (ns × freq) / 10^9 in 64 bits; a timer without a frequency is a BUG.
u64 oflux_timer_ns2ticks(struct oflux_timer *timer, u64 ns);
// From every timekeeping update: kernel event 6 with the host's clock.
void oflux_update_hostrt(struct timekeeper *tk);

// ---- The registry's order and choice and the clock-to-timer arithmetic:
// no hardware, no lock (callers of the first two hold the registry's).

// Inserts t before the first timer of equal or lower rating: among equal
// ratings the newest comes first.
void __oflux_timer_insert(struct list_head *timers, struct oflux_timer *t);
// Whether t can serve cpu: the CPU is in its mask and its device, if it
// has one, is not shut down.
bool __oflux_timer_serves(const struct oflux_timer *t, unsigned int cpu);
// The first timer of the registry that serves cpu; NULL when none.
struct oflux_timer *__oflux_timer_pick(struct list_head *timers, unsigned int cpu);
// The clock frequency in the units the conversion uses: kHz when it does
// not fit in 32 bits, Hz otherwise.
u32 __oflux_hrclock_units(u64 clock_freq);
// Fills t's c2t_integ and c2t_frac for a clock of clock_freq Hz.
void __oflux_timer_set_c2t(struct oflux_timer *t, u64 clock_freq);
// cdelay clock ticks in t's ticks.
u64 __oflux_timer_c2t(const struct oflux_timer *t, u64 cdelay);

// ---- The emulated time-stamp counter.

// The pipeline's clock source (`__oflux_cs` and its read, mask, frequency,
// latency and last value) is published by the clock-source registry:
// <tovix/clocksource.h>.
// PIT channel 2's count at the last read of the 8253 emulation.
extern u16 __oflux_last_8253_counter2;

// The emulated counter over the pipeline's clock source, widened to 64
// bits across the source's wraps.
u64 __oflux_get_cs_tsc(void);
// A clock source's 64-bit read over PIT channel 2 counting down in
// PIT ticks (1,193,182 Hz), one wrap every 0xFFFF ticks.
u64 __oflux_get_8253_tsc(void);

} // extern "C"
