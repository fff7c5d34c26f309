// The 8253/8254 programmable interval timer.  Channel 0 (IRQ 0) is the
// "pit" clock event device and the "pit" clock source; channel 2, gated
// through port 0x61, serves calibration and, on processors without a TSC,
// the pipeline's emulated time-stamp counter.  The root domain's port
// sequences run under `i8253_lock`.
#pragma once

#include <tovix/clockchips.h>
#include <tovix/oflux.h>
#include <tovix/types.h>

#define PIT_TICK_RATE 1193182
// PIT ticks per jiffy.
#define PIT_LATCH ((PIT_TICK_RATE + 250 / 2) / 250)
static_assert(PIT_LATCH == 0x12a5);

#define PIT_MODE 0x43
#define PIT_CH0 0x40
#define PIT_CH2 0x42

struct clocksource;

extern "C" {

extern __oflux_spinlock_t i8253_lock;
extern struct clock_event_device i8253_clockevent;
extern struct clock_event_device *global_clock_event;

void clockevent_i8253_init(bool oneshot);
int clocksource_i8253_init(void);
u64 i8253_read(struct clocksource *cs);
void oflux_setup_8253_tsc(void);

void setup_pit_timer(void);
int init_pit_clocksource(void);

} // extern "C"
