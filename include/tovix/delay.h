// Busy-wait delays that never sleep, usable in any context (interrupts
// disabled included).
//
// A duration is turned into delay units through `loops_per_jiffy`, the
// number of units one tick (1/HZ s) takes: a unit is one pass of a counted
// loop, or one time-stamp-counter tick once the boot code has declared the
// counter usable (use_tsc_delay).  The conversion uses the exact rate and
// rounds up, so a delay is never shorter than asked when `loops_per_jiffy`
// is exact.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>

extern "C" {

// Delay units per tick, measured by the boot-time calibration.
extern unsigned long loops_per_jiffy;
// The value "lpj=" gave, which calibration takes without measuring; 0: none.
extern unsigned long preset_lpj;
// Delay units per tick known from the TSC's calibrated frequency; 0: none.
extern unsigned long lpj_fine;

// Sets loops_per_jiffy for the calling CPU (and remembers it per CPU).
void calibrate_delay(void);

// Spends `loops` delay units.
void __delay(unsigned long loops);
// xloops is the duration in seconds times 2^32: one microsecond is 0x10c7,
// one nanosecond 5.  Spends at least one unit.
void __const_udelay(unsigned long xloops);
// At most 20000 microseconds per call; longer waits use mdelay.
void __udelay(unsigned long usecs);
void __ndelay(unsigned long nsecs);

// Counts delay units in time-stamp-counter ticks from now on.
void use_tsc_delay(void);
// With the counter in use, stores its low 32 bits and answers 0; otherwise
// answers -1 and leaves *timer_val alone.
int read_current_timer(unsigned long *timer_val);

} // extern "C"

// Each CPU's own calibration result.
DECLARE_PER_CPU(unsigned long, cpu_loops_per_jiffy);

static __always_inline void udelay(unsigned long usecs) { __udelay(usecs); }
static __always_inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

static __always_inline void mdelay(unsigned long msecs)
{
    while (msecs--)
        __udelay(1000);
}
