// High-resolution timers in low-resolution mode on the running kernel:
// the clock base a timer lands on and when the tick runs it, the
// schedule_hrtimeout forms with no expiry and a zero one, and nanosleep's
// answers: at once, invalid, interrupted by a signal in relative mode
// (remainder and restart block) and in absolute mode.
#include <tovix/errno.h>
#include <tovix/hrtimer.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/x86/processor.h>

#include "../sched/ktask.h"
#include "time_ktest_util.h"
#include "../../../kernel/locking/sched_calls.h"

using namespace time_ktest;

namespace {

constexpr ktime_t kJiffyNs = 4000000;
constexpr ktime_t kTenSec = 10000000000LL;

struct fired {
    struct hrtimer timer;
    volatile int runs;
    volatile ktime_t at; // monotonic time of the run
};

enum hrtimer_restart fired_fn(struct hrtimer *timer)
{
    fired *f = container_of(timer, fired, timer);
    f->runs = f->runs + 1;
    f->at = ktime_get();
    return HRTIMER_NORESTART;
}

void a_relative_realtime_timer_runs_on_the_monotonic_clock(ktest *t)
{
    fired f{};
    hrtimer_init(&f.timer, CLOCK_REALTIME, HRTIMER_MODE_REL);
    KT_EXPECT_EQ(t, f.timer.base->clockid, CLOCK_MONOTONIC);
    KT_EXPECT_EQ(t, f.timer.base->index, HRTIMER_BASE_MONOTONIC);
    KT_EXPECT_EQ(t, f.timer.start_pid, -1);
    f.timer.function = fired_fn;
    // With interrupts off no tick can run the timer before it is seen
    // queued: a host that stops the emulator past the expiry would.
    unsigned long flags;
    local_irq_save(flags);
    ktime_t before = ktime_get();
    int started = hrtimer_start(&f.timer, 5 * kJiffyNs, HRTIMER_MODE_REL);
    ktime_t after = ktime_get();
    bool queued = hrtimer_is_queued(&f.timer);
    local_irq_restore(flags);
    KT_EXPECT_EQ(t, started, 0);
    // The expiry is on the monotonic line, not the wall clock's.
    KT_EXPECT(t, hrtimer_get_expires(&f.timer) >= before + 5 * kJiffyNs);
    KT_EXPECT(t, hrtimer_get_expires(&f.timer) <= after + 5 * kJiffyNs);
    KT_EXPECT(t, queued);
    spin_jiffies(8);
    KT_EXPECT_EQ(t, f.runs, 1);
    KT_EXPECT(t, !hrtimer_active(&f.timer));
    // Run by a tick at or after the expiry.  How late that tick comes is
    // the emulator's to say when the host stalls it, so lateness is left
    // to the precision cases that run under a counted instruction clock.
    KT_EXPECT(t, f.at >= hrtimer_get_expires(&f.timer));

    // An absolute realtime timer stays on the wall clock.
    fired g{};
    hrtimer_init(&g.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    KT_EXPECT_EQ(t, g.timer.base->clockid, CLOCK_REALTIME);
    KT_EXPECT_EQ(t, g.timer.base->index, HRTIMER_BASE_REALTIME);
}

void starting_and_cancelling_answer_whether_the_timer_was_queued(ktest *t)
{
    fired f{};
    hrtimer_init(&f.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    f.timer.function = fired_fn;
    KT_EXPECT_EQ(t, hrtimer_try_to_cancel(&f.timer), 0);
    // On this CPU throughout: the next-event answer is the local base's.
    unsigned long flags;
    local_irq_save(flags);
    KT_EXPECT_EQ(t, hrtimer_start(&f.timer, NSEC_PER_SEC, HRTIMER_MODE_REL), 0);
    KT_EXPECT_EQ(t, hrtimer_start(&f.timer, NSEC_PER_SEC, HRTIMER_MODE_REL), 1);
    ktime_t rem = hrtimer_get_remaining(&f.timer);
    ktime_t next = hrtimer_get_next_event();
    bool hres = this_cpu_ptr(&hrtimer_bases)->hres_active;
    local_irq_restore(flags);
    KT_EXPECT(t, rem > NSEC_PER_SEC - 10 * kJiffyNs && rem <= NSEC_PER_SEC);
    // Once in high-resolution mode the event device is programmed for each
    // timer and there is no next tick to ask about; a slow boot gets there
    // before this case runs.
    if (hres)
        KT_EXPECT_EQ(t, next, KTIME_MAX);
    else
        KT_EXPECT(t, next <= NSEC_PER_SEC);
    KT_EXPECT_EQ(t, hrtimer_cancel(&f.timer), 1);
    KT_EXPECT_EQ(t, hrtimer_cancel(&f.timer), 0);
    spin_jiffies(2);
    KT_EXPECT_EQ(t, f.runs, 0);
}

struct sleeper_result {
    volatile int done;
    int ret;
    long state_after;
};

int sleep_without_expiry(void *arg)
{
    auto *r = static_cast<sleeper_result *>(arg);
    set_current_state(TASK_INTERRUPTIBLE);
    r->ret = schedule_hrtimeout(nullptr, HRTIMER_MODE_REL);
    r->state_after = current->state;
    r->done = 1;
    return 0;
}

// Waits until the task sleeps interruptibly.
bool wait_until_asleep(task_struct *task)
{
    for (int i = 0; i < 100; i++) {
        if (READ_ONCE(task->state) == TASK_INTERRUPTIBLE)
            return true;
        msleep(1);
    }
    return false;
}

void schedule_hrtimeout_with_zero_and_without_an_expiry(ktest *t)
{
    // A zero one returns at once: it never sleeps (no voluntary switch;
    // a tick that catches up on a stalled emulator may move jiffies).
    ktime_t zero = 0;
    unsigned long switches = current->nvcsw;
    set_current_state(TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, schedule_hrtimeout(&zero, HRTIMER_MODE_REL), 0);
    KT_EXPECT_EQ(t, current->state, TASK_RUNNING);
    KT_EXPECT_EQ(t, current->nvcsw, switches);

    // A finite one sleeps past its time and answers 0.
    ktime_t ten = 10 * kJiffyNs;
    ktime_t before = ktime_get();
    set_current_state(TASK_UNINTERRUPTIBLE);
    KT_EXPECT_EQ(t, schedule_hrtimeout(&ten, HRTIMER_MODE_REL), 0);
    ktime_t slept = ktime_get() - before;
    // Not before its time; after it by no more than a stalled emulator
    // might add, far less than an expiry read in the wrong unit or base.
    KT_EXPECT(t, slept >= 10 * kJiffyNs && slept <= NSEC_PER_SEC);

    // Without an expiry only a wake-up ends it.
    sleeper_result r{};
    task_struct *task = ktask_start(sleep_without_expiry, &r, "hrt-nul");
    KT_EXPECT(t, wait_until_asleep(task));
    msleep(20);
    KT_EXPECT_EQ(t, r.done, 0);
    wake_up_process(task);
    ktask_wait_dead(task);
    KT_EXPECT_EQ(t, r.done, 1);
    KT_EXPECT_EQ(t, r.ret, -EINTR);
    KT_EXPECT_EQ(t, r.state_after, TASK_RUNNING);
}

void nanosleep_at_once_and_invalid(ktest *t)
{
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    struct {
        long sec, nsec;
        long want;
    } cases[] = {
        {0, 0, 0},
        {0, 1000000000, -EINVAL},
        {-1, 0, -EINVAL},
        {0, -1, -EINVAL},
        {0, 1, 0},
    };
    for (auto &c : cases) {
        struct timespec rq = {c.sec, c.nsec};
        struct timespec rm = {77, 77};
        u32 start = (u32)jiffies;
        long ret = sys_nanosleep(&rq, &rm);
        u32 slept = (u32)jiffies - start;
        // An emulator stalled by a loaded host loses a few ticks; a wrong
        // sleep takes far longer.
        if (ret != c.want || slept > 25)
            ktest_fail(t, __FILE__, __LINE__, "{%ld, %ld}: %ld after %u jiffies, want %ld", c.sec, c.nsec, ret,
                       slept, c.want);
        KT_EXPECT(t, rm.tv_sec == 77 && rm.tv_nsec == 77);
    }
    set_fs(fs);
}

struct nap {
    bool absolute;
    struct timespec rq;
    struct timespec rm;
    long ret;
    restart_block restart;
    ktime_t woke_at;
};

int nap_fn(void *arg)
{
    auto *n = static_cast<nap *>(arg);
    set_fs(KERNEL_DS);
    current_thread_info()->restart_block.fn = nullptr;
    if (n->absolute)
        n->ret = hrtimer_nanosleep(&n->rq, &n->rm, HRTIMER_MODE_ABS, CLOCK_MONOTONIC);
    else
        n->ret = sys_nanosleep(&n->rq, &n->rm);
    n->woke_at = ktime_get();
    n->restart = current_thread_info()->restart_block;
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    return 0;
}

// Starts the nap, lets it sleep `ms`, then makes a signal pending and wakes it.
// Answers the time just before the signal, so that the checks can bracket the
// moment the nap measured its remainder between two clock readings rather
// than trust a host that may stall the guest between any two instructions.
ktime_t interrupt_nap(ktest *t, nap *n, unsigned int ms)
{
    task_struct *task = ktask_start(nap_fn, n, "hrt-nap");
    KT_EXPECT(t, wait_until_asleep(task));
    msleep(ms);
    ktime_t signalled_at = ktime_get();
    set_tsk_thread_flag(task, TIF_SIGPENDING);
    wake_up_process(task);
    ktask_wait_dead(task);
    return signalled_at;
}

void nanosleep_interrupted_by_a_signal(ktest *t)
{
    // Relative: the time left and a restart at the absolute expiry.
    nap rel{};
    rel.rq = {10, 0};
    rel.rm = {-1, -1};
    ktime_t start = ktime_get();
    ktime_t signalled_at = interrupt_nap(t, &rel, 40);
    KT_EXPECT_EQ(t, rel.ret, -ERESTART_RESTARTBLOCK);
    ktime_t left = timespec_to_ktime(rel.rm);
    KT_EXPECT(t, left > 0 && left < kTenSec);
    KT_EXPECT(t, rel.restart.fn == hrtimer_nanosleep_restart);
    KT_EXPECT_EQ(t, rel.restart.nanosleep.clockid, CLOCK_MONOTONIC);
    KT_EXPECT(t, rel.restart.nanosleep.rmtp == &rel.rm);
    // The restart aims at the absolute expiry the first call set: the
    // request counted from some moment between the start and the signal.
    ktime_t expiry = (ktime_t)rel.restart.nanosleep.expires;
    KT_EXPECT(t, expiry >= start + kTenSec && expiry <= signalled_at + kTenSec);
    // The remainder was measured against that same expiry, after the signal
    // and before the nap read the clock on its way out, give or take a tick.
    ktime_t measured_at = expiry - left;
    KT_EXPECT(t, measured_at >= signalled_at - kJiffyNs && measured_at <= rel.woke_at + kJiffyNs);

    // Absolute: asked again with the same time, nothing written.
    nap abs{};
    abs.absolute = true;
    abs.rq = ktime_to_timespec(ktime_get() + kTenSec);
    abs.rm = {-1, -1};
    interrupt_nap(t, &abs, 20);
    KT_EXPECT_EQ(t, abs.ret, -ERESTARTNOHAND);
    KT_EXPECT(t, abs.rm.tv_sec == -1 && abs.rm.tv_nsec == -1);
    KT_EXPECT(t, abs.restart.fn == nullptr);
}

} // namespace

KTEST_SUITE(hrtimers, KTEST_CASE(a_relative_realtime_timer_runs_on_the_monotonic_clock),
            KTEST_CASE(starting_and_cancelling_answer_whether_the_timer_was_queued),
            KTEST_CASE(schedule_hrtimeout_with_zero_and_without_an_expiry),
            KTEST_CASE(nanosleep_at_once_and_invalid), KTEST_CASE(nanosleep_interrupted_by_a_signal));
