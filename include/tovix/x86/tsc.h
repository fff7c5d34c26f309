// The time-stamp counter: its boot-time calibration, the per-CPU scale
// that turns counter ticks into nanoseconds for `sched_clock`, and the
// record of whether the counter can be trusted.
//
// The scale is changed only by the CPU that owns it with the root stage
// stalled; readers run with preemption disabled and never block.  Two
// copies let a writer fill the idle one while readers finish with the
// other: `head` is the copy new readers take, `tail` the one a writer must
// leave alone because a reader may still be inside it.
#pragma once

#include <tovix/types.h>

// ns = cyc2ns_offset + (cycles x cyc2ns_mul) >> cyc2ns_shift
struct cyc2ns_data {
    u32 cyc2ns_mul;
    u32 cyc2ns_shift;
    u64 cyc2ns_offset;
    u32 __count; // readers counted into this copy
};

struct cyc2ns {
    struct cyc2ns_data data[2];
    struct cyc2ns_data *head;
    struct cyc2ns_data *tail;
};

// The scale's fixed shift: 2^10 keeps the multiplier near 1000 / GHz.
constexpr u32 CYC2NS_SCALE_FACTOR = 10;

struct clocksource;

extern "C" {

// The counter as timekeeping's clock source ("tsc", rating 300); registered
// once the calibration has been refined.
extern struct clocksource clocksource_tsc;

// The calibrated counter and processor frequencies, kHz (equal here).
extern unsigned int cpu_khz;
extern unsigned int tsc_khz;
extern int tsc_unstable;
// Positive: "notsc" asked that the counter drive nothing.
extern int tsc_disabled;
extern int tsc_clocksource_reliable;
// The local APIC timer's rate found by the MSR calibration, per tick.
extern unsigned int lapic_timer_frequency;
// sched_clock's state saved across a system sleep.
extern u64 cyc2ns_suspend;

// Calibrates the counter at boot and, when it can, makes it drive
// sched_clock and the delays.  From the late time set-up.
void tsc_init(void);
// The counter's frequency in kHz from the MSRs, the PIT and the
// references, or 0.
unsigned long native_calibrate_tsc(void);
unsigned long try_msr_calibrate_tsc(void);

// Nanoseconds since boot: the counter scaled once calibrated, the tick
// count before.
unsigned long long native_sched_clock(void);

struct cyc2ns_data *cyc2ns_read_begin(void);
void cyc2ns_read_end(struct cyc2ns_data *data);
// Sets `cpu`'s scale for `khz` so that sched_clock continues without a
// jump.  Root stage stalled, on the CPU that owns the scale.
void set_cyc2ns_scale(unsigned long khz, int cpu);

void mark_tsc_unstable(const char *reason);
int check_tsc_unstable(void);
int check_tsc_disabled(void);
int unsynchronized_tsc(void);
int recalibrate_cpu_khz(void);
u64 native_read_tsc(void);
// loops_per_jiffy of a CPU of the caller's package, or 0.
unsigned long calibrate_delay_is_known(void);

void tsc_save_sched_clock_state(void);
void tsc_restore_sched_clock_state(void);

} // extern "C"
