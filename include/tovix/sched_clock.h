// The scheduler clock: a per-CPU nanosecond clock that never goes back on
// a CPU and stays within one tick of the global time of the last tick,
// whatever the raw sched_clock does between ticks.  Once the raw clock is
// declared stable on every CPU it is used directly.
//
// Readers disable preemption, never interrupts; each CPU's state is
// written by its own tick and, through compare-and-exchange only, by
// remote readers.
#pragma once

#include <tovix/types.h>

struct sched_clock_data {
    u64 tick_raw;  // sched_clock() at the last tick
    u64 tick_gtod; // ktime_get() at the last tick
    u64 clock;     // the filtered value last handed out
};

// One tick in nanoseconds (HZ 250).
constexpr u64 SCHED_CLOCK_TICK_NSEC = 4000000;

extern "C" {

extern int sched_clock_running;
extern int __sched_clock_stable_early;
// Enabled: the raw clock is trusted on every CPU (a count until jumps can
// be patched).
extern int __sched_clock_stable;

// The raw clock: nanoseconds since boot on this CPU (the scaled TSC).
unsigned long long sched_clock(void);
// The same for a caller already pinned to its CPU (preemption or
// interrupts disabled): no preemption pair of its own.
unsigned long long sched_clock_nopreempt(void);

void sched_clock_init(void);
u64 sched_clock_cpu(int cpu);
// The same with preemption already disabled by the caller.
u64 sched_clock_cpu_nopreempt(int cpu);
u64 cpu_clock(int cpu);
u64 local_clock(void);
// From the timer tick, root stage stalled.
void sched_clock_tick(void);
// sched_clock_tick with the global time (ktime_get) the caller just read.
void sched_clock_tick_at(u64 now_gtod);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(u64 delta_ns);
// The wake-up event with the global time the caller just read.
void sched_clock_idle_wakeup_event_at(u64 now_gtod);
int sched_clock_stable(void);
void set_sched_clock_stable(void);
void clear_sched_clock_stable(void);

} // extern "C"

// The filter's one step, kept pure so that its arithmetic can be checked
// with any raw clock: the raw clock's progress since the last tick added to
// that tick's global time, but never below the last value handed out or
// the tick's time, and never more than one tick past the tick's time
// (unless the last value already was).  Comparisons are by signed
// difference so that a wrap of the 64-bit values works.
//
// The common read lands inside the tick with the clock moving forward:
// the raw progress is under one tick and the last value lies between the
// tick's time and the new one.  Then no clamp can bite, and the answer is
// the tick's time plus the progress; two unsigned compares decide it.  Any
// other case (a step back, a jump, a wrap) takes the full clamp below.
static inline u64 sched_clock_filter_slow(u64 now, u64 tick_raw, u64 tick_gtod, u64 old_clock)
{
    s64 delta = (s64)(now - tick_raw);
    if (delta < 0)
        delta = 0;
    u64 clock = tick_gtod + (u64)delta;
    u64 min_clock = (s64)(tick_gtod - old_clock) > 0 ? tick_gtod : old_clock;
    u64 max_clock = (s64)(old_clock - (tick_gtod + SCHED_CLOCK_TICK_NSEC)) > 0 ? old_clock
                                                                                : tick_gtod + SCHED_CLOCK_TICK_NSEC;
    if ((s64)(clock - min_clock) < 0)
        clock = min_clock;
    if ((s64)(clock - max_clock) > 0)
        clock = max_clock;
    return clock;
}

static inline u64 sched_clock_filter(u64 now, u64 tick_raw, u64 tick_gtod, u64 old_clock)
{
    u64 progress = now - tick_raw;
    u64 handed_out = old_clock - tick_gtod;
    // Both under one tick means both high words are zero: the tests are
    // then on the low words, which keeps a 32-bit target off 64-bit work.
    static_assert(SCHED_CLOCK_TICK_NSEC < (1ull << 32));
    if (__builtin_expect(((progress | handed_out) >> 32) == 0, 1)) {
        u32 p = (u32)progress, h = (u32)handed_out;
        if (__builtin_expect(p < (u32)SCHED_CLOCK_TICK_NSEC && h <= p, 1))
            return tick_gtod + p;
    }
    return sched_clock_filter_slow(now, tick_raw, tick_gtod, old_clock);
}
