// The pipeline's clock data for a co-kernel: the high-resolution timer's
// frequency, and the emulated 64-bit time-stamp counter that a processor
// without a TSC reads through the pipeline's clock source.
//
// The emulated counter's state is global; its readers run with hard
// interrupts off, one CPU at a time.
#pragma once

#include <tovix/types.h>

#include <tovix/clocksource.h>

extern "C" {

// The frequency of the first pipeline timer installed; 0: none.
extern unsigned long __oflux_hrtimer_freq;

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
