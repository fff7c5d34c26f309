// Delay loops on the target: the units each delay asks for, the counted
// loop's cost growing with its count, and the time-stamp-counter routine
// lasting at least its units.
//
// The counter's rate is unknown until the clock calibration exists, so
// nothing here converts ticks to microseconds.  What can be checked soundly
// is the delay in the units it counts: with the counter in use one unit is
// one counter tick, and a delay must span at least as many ticks as the
// units its duration converts to.
#include <initializer_list>

#include <tovix/delay.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

// The routines behind __delay (arch/x86/lib/delay.cpp).
extern "C" {
extern void (*delay_fn)(unsigned long loops);
void delay_loop(unsigned long loops);
void delay_tsc(unsigned long loops);
}

namespace {

// Puts the delay routine and the calibration back as the case found them.
class delay_state_guard {
public:
    delay_state_guard() : fn_(delay_fn), lpj_(loops_per_jiffy) {}
    ~delay_state_guard()
    {
        delay_fn = fn_;
        loops_per_jiffy = lpj_;
    }

private:
    void (*fn_)(unsigned long);
    unsigned long lpj_;
};

// Records what each __delay asked for instead of waiting.
unsigned long recorded[8];
unsigned int nrecorded;

void record_delay(unsigned long loops)
{
    if (nrecorded < ARRAY_SIZE(recorded))
        recorded[nrecorded] = loops;
    nrecorded++;
}

void units_of_each_duration(ktest *t)
{
    delay_state_guard g;
    delay_fn = record_delay;
    struct {
        unsigned long lpj;
        void (*fn)(unsigned long);
        unsigned long arg;
        unsigned long units;
    } cases[] = {
        // 250 million units a second: never less than asked, one unit over.
        {1000000, __udelay, 0, 1},
        {1000000, __udelay, 1, 251},
        {1000000, __udelay, 1000, 250002},
        {1000000, __udelay, 20000, 5000039},
        {1000000, __const_udelay, 0x10c7, 251},
        {1000000, __ndelay, 0, 1},
        {1000000, __ndelay, 1, 1},
        {1000000, __ndelay, 1000, 292},
        {1000000, __delay, 12345, 12345},
        {1000000, __delay, 0, 0},
        {16000000, __udelay, 1, 4001},
        {16000000, __udelay, 1000, 4000031},
        {16000000, __ndelay, 1000, 4657},
    };
    for (auto &c : cases) {
        loops_per_jiffy = c.lpj;
        nrecorded = 0;
        c.fn(c.arg);
        KT_EXPECT_EQ(t, nrecorded, 1);
        KT_EXPECT_EQ(t, recorded[0], c.units);
    }

    // The wrappers convert the same way; mdelay is one millisecond at a time.
    loops_per_jiffy = 1000000;
    nrecorded = 0;
    udelay(1000);
    ndelay(1000);
    KT_EXPECT_EQ(t, nrecorded, 2);
    KT_EXPECT_EQ(t, recorded[0], 250002);
    KT_EXPECT_EQ(t, recorded[1], 292);
    nrecorded = 0;
    mdelay(3);
    KT_EXPECT_EQ(t, nrecorded, 3);
    for (unsigned int i = 0; i < 3; i++)
        KT_EXPECT_EQ(t, recorded[i], 250002);
    nrecorded = 0;
    mdelay(0);
    KT_EXPECT_EQ(t, nrecorded, 0);
}

// The fewest counter ticks each count's loop took, the counts tried in
// turn for ten rounds and at least two seconds of the counter: a host may
// stop the emulator for hundreds of milliseconds at any instruction, and
// so lengthen any one try, never every try of a span longer than a stall.
// The counter is read whole: a stall of a second or two passes 2^32 ticks.
template <int N> void fewest_ticks(const u32 (&counts)[N], u64 (&best)[N])
{
    for (u64 &b : best)
        b = ~0ull;
    const u64 span = (u64)(tsc_khz ? tsc_khz : 3000000) * 2000;
    const u64 begin = rdtsc();
    for (int round = 0; round < 10 || rdtsc() - begin < span; round++)
        for (int i = 0; i < N; i++) {
            u64 start = rdtsc();
            delay_loop(counts[i]);
            u64 ticks = rdtsc() - start;
            if (ticks < best[i])
                best[i] = ticks;
        }
}

void loop_cost_grows_with_its_count(ktest *t)
{
    const u32 counts[] = {0, 1u << 20, 1u << 22};
    u64 best[3];
    fewest_ticks(counts, best);
    const u64 none = best[0], small = best[1], large = best[2];
    KT_EXPECT(t, none < small);
    // Four times the passes: at least twice the time, whatever the
    // emulator's speed.
    KT_EXPECT(t, large > 2 * small);
}

void tsc_delay_lasts_its_units(ktest *t)
{
    delay_state_guard g;
    int count = preempt_count_raw();

    delay_fn = delay_loop;
    unsigned long stamp = 0xdeadbeef;
    KT_EXPECT_EQ(t, read_current_timer(&stamp), -1);
    KT_EXPECT_EQ(t, stamp, 0xdeadbeef);

    use_tsc_delay();
    unsigned long first = 0, second = 0;
    KT_EXPECT_EQ(t, read_current_timer(&first), 0);
    __delay(1000);
    KT_EXPECT_EQ(t, read_current_timer(&second), 0);
    KT_EXPECT(t, (u32)(second - first) >= 1000);

    for (unsigned long units : {1ul, 1000ul, 100000ul, 2000000ul}) {
        u32 start = (u32)rdtsc();
        __delay(units);
        u32 ticks = (u32)rdtsc() - start;
        if (ticks < units)
            ktest_fail(t, __FILE__, __LINE__, "__delay(%lu) took %u ticks", units, ticks);
    }

    // 1000 microseconds are at least 250000 units with loops_per_jiffy 1000000.
    loops_per_jiffy = 1000000;
    u32 start = (u32)rdtsc();
    udelay(1000);
    u32 ticks = (u32)rdtsc() - start;
    if (ticks < 250000)
        ktest_fail(t, __FILE__, __LINE__, "udelay(1000) took %u ticks", ticks);
    start = (u32)rdtsc();
    mdelay(2);
    ticks = (u32)rdtsc() - start;
    if (ticks < 2 * 250000)
        ktest_fail(t, __FILE__, __LINE__, "mdelay(2) took %u ticks", ticks);

    // Preemption is allowed between counter reads and left as found.
    KT_EXPECT_EQ(t, preempt_count_raw(), count);
}

} // namespace

KTEST_SUITE(delay, KTEST_CASE(units_of_each_duration), KTEST_CASE(loop_cost_grows_with_its_count),
            KTEST_CASE(tsc_delay_lasts_its_units));
