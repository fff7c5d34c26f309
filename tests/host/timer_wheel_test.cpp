// The timer wheel's bookkeeping on a fake clock: where a timer is filed,
// that cascades deliver every timer at exactly its jiffy (also across the
// 2^32 wrap, against a plain model), the next-event search against a
// brute-force minimum, automatic slack and whole-second rounding.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "../../kernel/time/timer_wheel.h"

namespace {

struct Wheel {
    tvec_base base{};
    explicit Wheel(u32 now) { timer_wheel::init_base(&base, now); }
};

// Timers in stable storage, each tagged by its index through `data`.
struct Timers {
    std::vector<timer_list> t;
    explicit Timers(size_t n) : t(n)
    {
        for (size_t i = 0; i < n; i++) {
            t[i] = {};
            t[i].slack = -1;
            t[i].data = i;
        }
    }
    void arm(Wheel &w, size_t i, u32 expires, u32 now, bool deferrable = false)
    {
        t[i].base = reinterpret_cast<tvec_base *>(reinterpret_cast<uintptr_t>(&w.base) |
                                                  (deferrable ? TIMER_DEFERRABLE : 0));
        t[i].expires = expires;
        timer_wheel::add_timer(&w.base, &t[i], now);
    }
};

struct Slot {
    int level; // 1 to 5
    u32 index;
};

Slot where(tvec_base *b, const timer_list *t)
{
    // The list a pending timer sits in: follow its links to the head that
    // lies inside the base.
    const list_head *p = t->entry.next;
    auto inside = [&](const list_head *h, const list_head *vec, int n) { return h >= vec && h < vec + n; };
    while (true) {
        if (inside(p, b->tv1.vec, TVR_SIZE))
            return {1, (u32)(p - b->tv1.vec)};
        const tvec *levels[] = {&b->tv2, &b->tv3, &b->tv4, &b->tv5};
        for (int l = 0; l < 4; l++)
            if (inside(p, levels[l]->vec, TVN_SIZE))
                return {l + 2, (u32)(p - levels[l]->vec)};
        p = p->next;
    }
}

TEST(TimerWheelFiling, DistanceChoosesLevelAndSlot)
{
    const u32 now = 0x12345678;
    struct Case {
        s64 distance;
        int level;
        u32 index;
    } cases[] = {
        {0, 1, (now + 0) & 255},
        {255, 1, (now + 255) & 255},
        {256, 2, ((now + 256) >> 8) & 63},
        {16383, 2, ((now + 16383) >> 8) & 63},
        {16384, 3, ((now + 16384) >> 14) & 63},
        {(1 << 20) - 1, 3, ((now + (1u << 20) - 1) >> 14) & 63},
        {1 << 20, 4, ((now + (1u << 20)) >> 20) & 63},
        {(1 << 26) - 1, 4, ((now + (1u << 26) - 1) >> 20) & 63},
        {1 << 26, 5, (now + (1u << 26)) >> 26},
        {-1, 1, now & 255},      // already due: the next jiffy processed
        {-100000, 1, now & 255},
    };
    for (const Case &c : cases) {
        Wheel w(now);
        Timers ts(1);
        ts.arm(w, 0, now + (u32)c.distance, now);
        Slot s = where(&w.base, &ts.t[0]);
        EXPECT_EQ(s.level, c.level) << "distance " << c.distance;
        EXPECT_EQ(s.index, c.index) << "distance " << c.distance;
    }
}

// Runs the wheel one jiffy at a time and records when each timer fell due.
class Runner {
public:
    Runner(Wheel &w, Timers &ts) : w_(w), ts_(ts) {}
    // Processes every jiffy up to and including `now`.
    void run_to(u32 now)
    {
        list_head due;
        INIT_LIST_HEAD(&due);
        while (true) {
            u32 jiffy = w_.base.timer_jiffies;
            if (!timer_wheel::take_next_jiffy(&w_.base, now, &due))
                break;
            while (!list_empty(&due)) {
                timer_list *t = list_first_entry(&due, timer_list, entry);
                timer_wheel::detach_if_pending(t, &w_.base, true, now);
                fired.push_back({t->data, jiffy});
            }
        }
    }
    struct Fire {
        size_t id;
        u32 jiffy;
    };
    std::vector<Fire> fired;

private:
    Wheel &w_;
    Timers &ts_;
};

// The model: a timer falls due at its expiry, or at the next jiffy processed
// when that already passed.
TEST(TimerWheelRun, MatchesModelAcrossTheWrap)
{
    std::mt19937 rng(7);
    for (u32 start : {0xfff00000u, 0u, 0x7ff80000u}) {
        Wheel w(start);
        const size_t n = 3000;
        Timers ts(n);
        Runner r(w, ts);
        std::map<size_t, u32> expect; // id -> jiffy it must fall due at
        u32 now = start;
        const u32 span = 1u << 22;
        size_t next_id = 0;
        const s64 fixed[] = {0, 255, 256, 16383, 16384, 1 << 20, (1 << 20) + 1, 3 << 20, -5};
        for (s64 d : fixed) {
            ts.arm(w, next_id, now + (u32)d, now);
            expect[next_id] = d < 0 ? now : now + (u32)d;
            next_id++;
        }
        while (now - start < span) {
            u32 step = rng() % 5000;
            now += step;
            r.run_to(now);
            // Arm a few, from already due to far beyond the run, and delete one.
            for (int k = 0; k < 3 && next_id < n; k++) {
                s64 d = (s64)(rng() % (span / 2)) - 300;
                if (rng() % 8 == 0)
                    d = rng() % 300;
                u32 e = now + (u32)d;
                ts.arm(w, next_id, e, now);
                u32 next_jiffy = w.base.timer_jiffies;
                expect[next_id] = (s32)(e - next_jiffy) < 0 ? next_jiffy : e;
                next_id++;
            }
            if (next_id > 20 && rng() % 4 == 0) {
                size_t victim = rng() % next_id;
                bool pending = ts.t[victim].entry.next != nullptr;
                EXPECT_EQ(timer_wheel::detach_if_pending(&ts.t[victim], &w.base, true, now), pending ? 1 : 0);
                if (pending)
                    expect.erase(victim);
            }
        }
        now += span; // everything left falls due
        r.run_to(now);

        ASSERT_EQ(r.fired.size(), expect.size()) << "start " << start;
        for (size_t i = 0; i < r.fired.size(); i++) {
            auto &f = r.fired[i];
            ASSERT_TRUE(expect.count(f.id)) << "timer " << f.id << " fired though deleted";
            EXPECT_EQ(f.jiffy, expect[f.id]) << "timer " << f.id << " start " << start;
        }
        EXPECT_EQ(w.base.all_timers, 0u);
        EXPECT_EQ(w.base.active_timers, 0u);
    }
}

// One list runs in filing order, an already-due timer behind those filed
// for the same jiffy before it.
TEST(TimerWheelRun, OneListRunsInFilingOrder)
{
    Wheel w(500);
    Timers ts(4);
    Runner r(w, ts);
    ts.arm(w, 0, 510, 500);
    ts.arm(w, 1, 510, 500);
    r.run_to(505);
    ts.arm(w, 2, 400, 505); // due already: goes to the slot of jiffy 506
    ts.arm(w, 3, 506, 505);
    r.run_to(510);
    std::vector<size_t> ids;
    for (auto &f : r.fired)
        ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<size_t>{2, 3, 0, 1}));
    EXPECT_EQ(r.fired[0].jiffy, 506u);
    EXPECT_EQ(r.fired[2].jiffy, 510u);
}

TEST(TimerWheelNext, MatchesBruteForce)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 400; round++) {
        u32 start = rng();
        Wheel w(start);
        const size_t n = 1 + rng() % 40;
        Timers ts(n);
        u32 now = start;
        for (size_t i = 0; i < n; i++) {
            // Distances on every level, some deferrable, with the wheel moving
            // on between arms so that upper levels hold partly elapsed slots.
            static const u32 reach[] = {256, 1u << 14, 1u << 20, 1u << 26, 1u << 30};
            u32 d = rng() % reach[rng() % 5];
            ts.arm(w, i, now + d, now, rng() % 4 == 0);
            now += rng() % 600;
            list_head due;
            INIT_LIST_HEAD(&due);
            while (timer_wheel::take_next_jiffy(&w.base, now, &due)) {
                while (!list_empty(&due))
                    timer_wheel::detach_if_pending(list_first_entry(&due, timer_list, entry), &w.base, true, now);
            }
        }
        const u32 tj = w.base.timer_jiffies;
        u32 best = tj + NEXT_TIMER_MAX_DELTA;
        for (auto &t : ts.t)
            if (t.entry.next && !timer_wheel::is_deferrable(&t) && (s32)(t.expires - best) < 0)
                best = t.expires;
        ASSERT_EQ(timer_wheel::next_timer_interrupt(&w.base), best) << "round " << round;
    }
}

TEST(TimerWheelNext, OnlyDeferrableMeansNothing)
{
    Wheel w(1000);
    Timers ts(2);
    ts.arm(w, 0, 1005, 1000, true);
    ts.arm(w, 1, 900000, 1000, true);
    EXPECT_EQ(timer_wheel::next_timer_interrupt(&w.base), 1000 + NEXT_TIMER_MAX_DELTA);
}

TEST(TimerWheelSlack, AutomaticAndExplicit)
{
    struct Case {
        int slack;
        u32 now, expires, result;
    } cases[] = {
        {-1, 0, 1000, 1002},
        {-1, 0, 100000, 100352},
        {-1, 0, 255, 255},                    // under 256 jiffies away: exact
        {-1, 1000, 1255, 1255},
        {-1, 0xffffff00u, 0xffffff00u + 1000, (0xffffff00u + 1000 + 3) & ~1u},
        {0, 0, 100000, 100000},               // slack 0 keeps it exact
        {8, 0, 1000, 1008},
        {-1, 5000, 1000, 1000},               // already past
    };
    for (const Case &c : cases) {
        timer_list t{};
        t.slack = c.slack;
        EXPECT_EQ(timer_wheel::apply_slack(&t, c.expires, c.now), c.result)
            << "slack " << c.slack << " now " << c.now << " expires " << c.expires;
    }
}

TEST(TimerWheelRound, WholeSecondsWithSkew)
{
    struct Case {
        u32 j;
        int cpu;
        bool up;
        u32 now, result;
    } cases[] = {
        {1061, 0, false, 0, 1000},
        {1062, 0, false, 0, 1250},
        {1000, 2, false, 0, 994},
        {1061, 0, true, 0, 1250},   // never down
        {1250, 0, true, 0, 1500},   // a whole second already: up still moves
        {1010, 0, false, 1000, 1010}, // rounded value not in the future: kept
        {1010, 0, false, 999, 1000},
        {10, 0, false, 0xfffffff0u, 0}, // across the wrap 0 is still after now
    };
    for (const Case &c : cases)
        EXPECT_EQ(timer_wheel::round_jiffies_common(c.j, c.cpu, c.up, c.now), c.result)
            << "j " << c.j << " cpu " << c.cpu << " up " << c.up << " now " << c.now;
}

} // namespace
