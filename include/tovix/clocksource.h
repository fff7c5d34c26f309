// Clock sources: free-running counters that timekeeping reads.  Drivers
// fill a `clocksource` and register it; the registry keeps them sorted by
// rating (equal ratings in registration order), picks the best once boot
// reaches initcall level 5, and switches timekeeping to it.  Registration
// also offers each counter to the Oflux pipeline, which publishes the
// fastest suitable one for the co-kernel.
//
// Registering and unregistering sleep (`clocksource_mutex`); reading a
// counter never does.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct clocksource;
struct module;
struct mutex;

// Held while the list or the choice changes, and by the watchdog thread
// while it demotes unstable counters.
extern struct mutex clocksource_mutex;

// How user mode reads a clock source: not at all, the TSC, the HPET.
#define VCLOCK_NONE 0
#define VCLOCK_TSC 1
#define VCLOCK_HPET 2

struct arch_clocksource_data {
    int vclock_mode; // VCLOCK_*
};

struct clocksource {
    u64 (*read)(struct clocksource *cs);
    u64 cycle_last;
    u64 mask;
    u32 mult;
    u32 shift;
    u64 max_idle_ns;
    u32 maxadj;
    struct arch_clocksource_data archdata;
    const char *name;
    struct list_head list;
    int rating;
    int (*enable)(struct clocksource *cs);
    void (*disable)(struct clocksource *cs);
    unsigned long flags;
    void (*suspend)(struct clocksource *cs);
    void (*resume)(struct clocksource *cs);
    struct list_head wd_list;
    u64 cs_last;
    u64 wd_last;
    struct module *owner;
    u64 (*oflux_read)(struct clocksource *cs);
};

#define CS_FLAG_CONTINUOUS 0x01
#define CS_FLAG_MUST_VERIFY 0x02
#define CS_FLAG_WATCHDOG 0x10
#define CS_FLAG_VALID_FOR_HRES 0x20
#define CS_FLAG_UNSTABLE 0x40
#define CS_FLAG_SUSPEND_NONSTOP 0x80
#define CS_FLAG_RESELECT 0x100

#define CLOCKSOURCE_MASK(bits) ((u64)((bits) < 64 ? ((1ULL << (bits)) - 1) : ~0ULL))

// Driver time stamps from a counter of their own.
struct cyclecounter {
    u64 (*read)(const struct cyclecounter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const struct cyclecounter *cc;
    u64 cycle_last;
    u64 nsec;
};

static inline s64 clocksource_cyc2ns(u64 cycles, u32 mult, u32 shift)
{
    return (s64)((cycles * mult) >> shift);
}

extern "C" {
extern struct clocksource clocksource_jiffies;
extern struct clocksource *curr_clocksource;

// Published to the pipeline for the co-kernel's clock (written with
// hardware interrupts off, never once `__oflux_cs_last_tsc` is nonzero).
extern struct clocksource *__oflux_cs;
extern u64 (*__oflux_cs_read)(struct clocksource *cs);
extern u64 __oflux_cs_mask;
extern u64 __oflux_cs_freq;
extern u32 __oflux_cs_lat;
extern u64 __oflux_cs_last_tsc;

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask);
void __clocksource_updatefreq_scale(struct clocksource *cs, u32 scale, u32 freq);
int __clocksource_register_scale(struct clocksource *cs, u32 scale, u32 freq);
int clocksource_register(struct clocksource *cs);
int clocksource_unregister(struct clocksource *cs);
void clocksource_change_rating(struct clocksource *cs, int rating);
void clocksource_mark_unstable(struct clocksource *cs);
void clocksource_touch_watchdog(void);
void clocksource_suspend(void);
void clocksource_resume(void);
struct clocksource *clocksource_default_clock(void);
// The clock source the watchdog trusts (it cannot be unregistered).
struct clocksource *clocksource_watchdog_reference(void);
int register_refined_jiffies(long cycles_per_second);

// Level-1 and level-5 start-up work, run by the initcall machinery.
int init_jiffies_clocksource(void);
int clocksource_done_booting(void);

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(struct timecounter *tc, u64 cycle_tstamp);
}

static inline int clocksource_register_hz(struct clocksource *cs, u32 hz)
{
    return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(struct clocksource *cs, u32 khz)
{
    return __clocksource_register_scale(cs, 1000, khz);
}
static inline void __clocksource_updatefreq_hz(struct clocksource *cs, u32 hz)
{
    __clocksource_updatefreq_scale(cs, 1, hz);
}
static inline void __clocksource_updatefreq_khz(struct clocksource *cs, u32 khz)
{
    __clocksource_updatefreq_scale(cs, 1000, khz);
}
