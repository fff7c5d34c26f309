// The tick counter.  The tick code advances `jiffies_64` under the jiffies
// sequence lock; `jiffies` names its low word (the target is little-endian),
// so 32-bit readers need no lock.
#include <tovix/clocksource.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/ktime.h>

extern "C" {
__aligned(8) u64 jiffies_64 = INITIAL_JIFFIES;
extern volatile unsigned long jiffies __attribute__((alias("jiffies_64")));
EXPORT_SYMBOL(jiffies);

DEFINE_SEQLOCK(jiffies_lock);

u64 get_jiffies_64(void)
{
    unsigned int seq;
    u64 ret;
    do {
        seq = read_seqbegin(&jiffies_lock);
        ret = jiffies_64;
    } while (read_seqretry(&jiffies_lock, seq));
    return ret;
}
}

// ---- The jiffies clock source: the tick counter read as a 250 Hz
// counter, the clock of last resort and timekeeping's clock until the
// first switch.  "refined-jiffies" is the same counter with the tick
// length the real tick generator gives.
namespace {

// 4,000,000 ns per tick, shifted left by the shift.
constexpr u32 JIFFIES_SHIFT = 8;
constexpr u32 NSEC_PER_JIFFY = 4000000;

u64 jiffies_read(struct clocksource *) { return (u64)(u32)jiffies_64; }

struct clocksource refined_jiffies;

} // namespace

extern "C" {

struct clocksource clocksource_jiffies = {
    .read = jiffies_read,
    .cycle_last = 0,
    .mask = 0xffffffff,
    .mult = NSEC_PER_JIFFY << JIFFIES_SHIFT,
    .shift = JIFFIES_SHIFT,
    .max_idle_ns = 0,
    .maxadj = 0,
    .archdata = {0},
    .name = "jiffies",
    .list = {nullptr, nullptr},
    .rating = 1,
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

struct clocksource *clocksource_default_clock(void) { return &clocksource_jiffies; }

int init_jiffies_clocksource(void) { return clocksource_register(&clocksource_jiffies); }

// The tick generator's rate rounds to a whole number of its cycles per
// tick; the tick really lasts that many cycles, which is what this clock
// counts.
int register_refined_jiffies(long cycles_per_second)
{
    refined_jiffies = clocksource_jiffies;
    refined_jiffies.name = "refined-jiffies";
    refined_jiffies.rating++;

    u64 cycles_per_tick = ((u64)cycles_per_second + HZ / 2) / HZ;
    u64 shift_hz = (u64)cycles_per_second << 8;
    shift_hz += cycles_per_tick / 2;
    shift_hz /= cycles_per_tick;
    u64 nsec_per_tick = (u64)NSEC_PER_SEC << 8;
    nsec_per_tick += (u32)shift_hz / 2;
    nsec_per_tick /= (u32)shift_hz;

    refined_jiffies.mult = (u32)nsec_per_tick << JIFFIES_SHIFT;
    clocksource_register(&refined_jiffies);
    return 0;
}

} // extern "C"

core_initcall(init_jiffies_clocksource);
