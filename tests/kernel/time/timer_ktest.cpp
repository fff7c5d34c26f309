// The timer wheel on the running kernel: a due timer waits for the TIMER
// soft interrupt, the arming and deleting calls' answers, deleting a timer
// from its own callback, synchronous deletion of a timer that re-arms
// itself, the millisecond sleep's bounds in jiffies and a negative
// schedule_timeout.
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/x86/processor.h>

#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

struct probe {
    struct timer_list timer;
    volatile int runs;
    volatile u32 ran_at;
    volatile int rearm; // re-arm for the next jiffy while non-zero
    volatile int self_delete = 2;
};

void probe_fn(unsigned long data)
{
    auto *p = reinterpret_cast<probe *>(data);
    p->runs = p->runs + 1;
    p->ran_at = (u32)jiffies;
    if (p->rearm)
        mod_timer(&p->timer, jiffies + 1);
}

void arm_probe(probe *p, void (*fn)(unsigned long))
{
    setup_timer(&p->timer, fn, reinterpret_cast<unsigned long>(p));
}

void a_due_timer_runs_at_the_next_timer_softirq(ktest *t)
{
    // How late by the clock a timer runs is the emulator's to say: after a
    // host stall the tick catches up by several jiffies at once, and the
    // wheel then runs every timer those jiffies made due in one go.  What
    // the wheel promises is asserted: not from the arming call, never
    // before its jiffy, once, and soon.
    probe p{};
    arm_probe(&p, probe_fn);
    unsigned long flags;
    local_irq_save(flags);
    u32 armed = (u32)jiffies;
    mod_timer(&p.timer, armed); // already due
    KT_EXPECT(t, timer_pending(&p.timer));
    KT_EXPECT_EQ(t, p.runs, 0);
    local_irq_restore(flags);
    spin_jiffies(3);
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT(t, !timer_pending(&p.timer));
    KT_EXPECT(t, (s32)(p.ran_at - armed) >= 0);

    // One in the future waits for its own jiffy.
    probe q{};
    arm_probe(&q, probe_fn);
    u32 at = (u32)jiffies + 5;
    mod_timer(&q.timer, at);
    spin_jiffies(3);
    if ((s32)((u32)jiffies - at) < 0)
        KT_EXPECT_EQ(t, q.runs, 0);
    spin_jiffies(4);
    KT_EXPECT_EQ(t, q.runs, 1);
    KT_EXPECT(t, (s32)(q.ran_at - at) >= 0);
    // The probes live on this frame: none may stay queued past it.
    del_timer_sync(&p.timer);
    del_timer_sync(&q.timer);
}

void arming_and_deleting_answer_whether_the_timer_was_pending(ktest *t)
{
    probe p{};
    arm_probe(&p, probe_fn);
    u32 far = (u32)jiffies + 10000;
    struct {
        const char *what;
        int (*op)(timer_list *, unsigned long);
        unsigned long expires;
        int want;
        bool pending_after;
    } steps[] = {
        {"mod_timer_pending on an idle timer", mod_timer_pending, far, 0, false},
        {"mod_timer on an idle timer", mod_timer, far, 0, true},
        {"mod_timer again, same time", mod_timer, far, 1, true},
        {"mod_timer to a new time", mod_timer, far + 500, 1, true},
        {"mod_timer_pending on a pending timer", mod_timer_pending, far + 20, 1, true},
    };
    for (auto &s : steps) {
        int got = s.op(&p.timer, s.expires);
        if (got != s.want || timer_pending(&p.timer) != s.pending_after)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, pending %d", s.what, got, timer_pending(&p.timer));
    }
    KT_EXPECT_EQ(t, p.timer.expires, (u32)(far + 20));
    KT_EXPECT_EQ(t, del_timer(&p.timer), 1);
    KT_EXPECT(t, !timer_pending(&p.timer));
    KT_EXPECT_EQ(t, del_timer(&p.timer), 0);
    KT_EXPECT_EQ(t, try_to_del_timer_sync(&p.timer), 0);
    KT_EXPECT_EQ(t, p.runs, 0);
}

struct self_probe {
    probe p;
    volatile int while_running;
    volatile int del_running;
};

void delete_self_fn(unsigned long data)
{
    auto *s = reinterpret_cast<self_probe *>(data);
    s->p.runs = s->p.runs + 1;
    // Re-armed, then asked to go while this callback still runs.
    mod_timer(&s->p.timer, jiffies + 1000);
    s->while_running = try_to_del_timer_sync(&s->p.timer);
    s->del_running = del_timer(&s->p.timer);
}

void try_to_del_timer_sync_answers_minus_one_while_the_callback_runs(ktest *t)
{
    self_probe s{};
    setup_timer(&s.p.timer, delete_self_fn, reinterpret_cast<unsigned long>(&s));
    mod_timer(&s.p.timer, jiffies);
    spin_jiffies(3);
    KT_EXPECT_EQ(t, s.p.runs, 1);
    KT_EXPECT_EQ(t, s.while_running, -1);
    // del_timer does not wait: it removes the re-armed timer.
    KT_EXPECT_EQ(t, s.del_running, 1);
    KT_EXPECT(t, !timer_pending(&s.p.timer));
    KT_EXPECT_EQ(t, try_to_del_timer_sync(&s.p.timer), 0);
}

void del_timer_sync_stops_a_timer_that_rearms_itself(ktest *t)
{
    probe p{};
    arm_probe(&p, probe_fn);
    p.rearm = 1;
    mod_timer(&p.timer, jiffies + 1);
    // Each run re-arms for the next jiffy; a clock that jumps several
    // jiffies runs it once for all of them, so wait for the runs, not for
    // a number of jiffies.
    u32 start = (u32)jiffies;
    while (p.runs < 3 && (u32)jiffies - start < 1000)
        cpu_relax();
    int before = p.runs;
    KT_EXPECT(t, before >= 3);
    KT_EXPECT_EQ(t, del_timer_sync(&p.timer), 1);
    KT_EXPECT(t, !timer_pending(&p.timer));
    int after = p.runs;
    spin_jiffies(4);
    KT_EXPECT_EQ(t, p.runs, after);
    KT_EXPECT_EQ(t, del_timer_sync(&p.timer), 0);
}

void msleep_sleeps_its_jiffies_and_one_more(ktest *t)
{
    struct {
        unsigned int ms;
        u32 least;
    } cases[] = {{100, 26}, {0, 1}, {4, 2}};
    for (auto &c : cases) {
        u32 start = (u32)jiffies;
        msleep(c.ms);
        u32 slept = (u32)jiffies - start;
        if (slept < c.least || slept > c.least + 1)
            ktest_fail(t, __FILE__, __LINE__, "msleep(%u): %u jiffies, want %u or %u", c.ms, slept, c.least,
                       c.least + 1);
        KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    }
}

void a_negative_schedule_timeout_complains_and_returns_at_once(ktest *t)
{
    current->state = TASK_UNINTERRUPTIBLE;
    ktest_capture_begin();
    long left = schedule_timeout(-1);
    const char *out = ktest_capture_end();
    KT_EXPECT_EQ(t, left, 0);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT(t, strstr(out, "schedule_timeout: wrong timeout value ffffffff") != nullptr);
}

} // namespace

KTEST_SUITE(timers, KTEST_CASE(a_due_timer_runs_at_the_next_timer_softirq),
            KTEST_CASE(arming_and_deleting_answer_whether_the_timer_was_pending),
            KTEST_CASE(try_to_del_timer_sync_answers_minus_one_while_the_callback_runs),
            KTEST_CASE(del_timer_sync_stops_a_timer_that_rearms_itself),
            KTEST_CASE(msleep_sleeps_its_jiffies_and_one_more),
            KTEST_CASE(a_negative_schedule_timeout_complains_and_returns_at_once));
