// The pipeline timers' registry order and choice, and the conversion from
// the co-kernel's clock to a timer's ticks: the clock past 2^32 Hz that
// makes both sides count in kHz, the fraction rounded up, and delays past
// 32 bits whose product with the fraction overflows 64.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tovix/oflux_timer.h>

namespace {

struct registry {
    struct list_head timers;
    registry() { INIT_LIST_HEAD(&timers); }
    std::vector<const char *> names()
    {
        std::vector<const char *> v;
        for (struct list_head *p = timers.next; p != &timers; p = p->next)
            v.push_back(container_of(p, struct oflux_timer, link)->name);
        return v;
    }
};

struct cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
    struct cpumask m{};
    for (unsigned int c : cpus)
        cpumask_set_cpu(c, &m);
    return m;
}

TEST(OfluxTimerRegistry, HigherRatingFirstAndTheNewestFirstAmongEquals)
{
    registry r;
    struct oflux_timer t[5] = {};
    const struct {
        const char *name;
        unsigned int rating;
    } order[] = {{"a100", 100}, {"b200", 200}, {"c100", 100}, {"d300", 300}, {"e200", 200}};
    for (int i = 0; i < 5; i++) {
        t[i].name = order[i].name;
        t[i].rating = order[i].rating;
        __oflux_timer_insert(&r.timers, &t[i]);
    }
    std::vector<std::string> got;
    for (const char *n : r.names())
        got.push_back(n);
    EXPECT_EQ(got, (std::vector<std::string>{"d300", "e200", "b200", "c100", "a100"}));
}

// A CPU that comes back online registers its device again: the timer
// moves to the front of its rating, and the list stays a list.
TEST(OfluxTimerRegistry, RegisteredAgainMovesWithoutACycle)
{
    registry r;
    struct oflux_timer t[3] = {};
    const char *names[] = {"x200", "y200", "z100"};
    const unsigned int ratings[] = {200, 200, 100};
    for (int i = 0; i < 3; i++) {
        t[i].name = names[i];
        t[i].rating = ratings[i];
        __oflux_timer_insert(&r.timers, &t[i]);
    }
    for (int round = 0; round < 3; round++) {
        __oflux_timer_insert(&r.timers, &t[0]);
        std::vector<std::string> got;
        for (const char *n : r.names())
            got.push_back(n);
        ASSERT_EQ(got, (std::vector<std::string>{"x200", "y200", "z100"}));
        __oflux_timer_insert(&r.timers, &t[2]);
        __oflux_timer_insert(&r.timers, &t[1]);
        got.clear();
        for (const char *n : r.names())
            got.push_back(n);
        ASSERT_EQ(got, (std::vector<std::string>{"y200", "x200", "z100"}));
        __oflux_timer_insert(&r.timers, &t[0]);
    }
}

TEST(OfluxTimerRegistry, PickSkipsOtherCpusAndShutDownDevices)
{
    registry r;
    struct cpumask cpu0 = mask_of({0}), cpu1 = mask_of({1}), both = mask_of({0, 1});
    struct clock_event_device off{}, on{};
    off.mode = CLOCK_EVT_MODE_SHUTDOWN;
    on.mode = CLOCK_EVT_MODE_PERIODIC;
    struct oflux_timer best{}, down{}, other{}, bare{};
    best.name = "cpu1-only";
    best.rating = 400;
    best.cpumask = &cpu1;
    best.host_timer = &on;
    down.name = "shut-down";
    down.rating = 300;
    down.cpumask = &both;
    down.host_timer = &off;
    bare.name = "no-device";
    bare.rating = 100;
    bare.cpumask = &cpu0;
    other.name = "cpu1-low";
    other.rating = 50;
    other.cpumask = &cpu1;
    other.host_timer = &on;
    for (auto *t : {&best, &down, &bare, &other})
        __oflux_timer_insert(&r.timers, t);

    EXPECT_EQ(__oflux_timer_pick(&r.timers, 1), &best);
    // CPU 0: the better timer is shut down; one without a device serves.
    EXPECT_EQ(__oflux_timer_pick(&r.timers, 0), &bare);
    // CPU 2 has none; nor has CPU 0 once its only usable timer is gone.
    EXPECT_EQ(__oflux_timer_pick(&r.timers, 2), nullptr);
    list_del(&bare.link);
    EXPECT_EQ(__oflux_timer_pick(&r.timers, 0), nullptr);
    // Waking the device makes it serve again.
    off.mode = CLOCK_EVT_MODE_ONESHOT;
    EXPECT_EQ(__oflux_timer_pick(&r.timers, 0), &down);
}

TEST(OfluxTimerConversion, ClockToTimerFactors)
{
    const struct {
        u64 clock;
        unsigned long timer;
        u32 units;
        unsigned int integ, frac;
    } cases[] = {
        // 4.5 GHz does not fit in 32 bits: both sides in kHz,
        // ceil(100,000 × 2^32 / 4,500,000).
        {4500000000ull, 100000000, 4500000, 0, 95443718},
        // 2 GHz fits: Hz, ceil(10^8 × 2^32 / (2 × 10^9)).
        {2000000000ull, 100000000, 2000000000u, 0, 214748365},
        // The PIT under a 2 GHz clock.
        {2000000000ull, 1193182, 2000000000u, 0, 2562339},
        // A timer faster than the clock: integer part and half.
        {1000000000ull, 2500000000ul, 1000000000u, 2, 0x80000000u},
        // An exact ratio leaves no fraction.
        {1000000ull, 3000000, 1000000u, 3, 0},
        // Just past 32 bits.
        {0x100000000ull, 1000000, 4294967, 0, 1000001},
    };
    for (const auto &c : cases) {
        struct oflux_timer t{};
        t.freq = c.timer;
        __oflux_timer_set_c2t(&t, c.clock);
        EXPECT_EQ(__oflux_hrclock_units(c.clock), c.units) << c.clock;
        EXPECT_EQ(t.c2t_integ, c.integ) << c.clock << " " << c.timer;
        EXPECT_EQ(t.c2t_frac, c.frac) << c.clock << " " << c.timer;
    }
}

TEST(OfluxTimerConversion, DelaysInTimerTicks)
{
    const struct {
        unsigned int integ, frac;
        u64 cdelay, tdelay;
    } cases[] = {
        // 4.5 GHz clock, 100 MHz timer: 10 s of clock is 10 s of timer
        // (the rounded-up fraction gives 3 ticks more, never fewer).
        {0, 95443718, 45000000000ull, 1000000003ull},
        // A delay of 2^40 clock ticks: cdelay × frac overflows 64 bits.
        {0, 95443718, 1ull << 40, 24433591808ull},
        // 2 GHz clock, 100 MHz timer: one second.
        {0, 214748365, 2000000000ull, 100000000ull},
        // Same rate: the delay as it is.
        {1, 0, 123456789012ull, 123456789012ull},
        // Two and a half timer ticks per clock tick.
        {2, 0x80000000u, 1000, 2500},
        {3, 0, 7, 21},
    };
    for (const auto &c : cases) {
        struct oflux_timer t{};
        t.c2t_integ = c.integ;
        t.c2t_frac = c.frac;
        EXPECT_EQ(__oflux_timer_c2t(&t, c.cdelay), c.tdelay) << c.integ << " " << c.frac << " " << c.cdelay;
    }
}

} // namespace
