// The lockup detector, in guest time (the boots run under -icount with
// sleep off): a kernel task spinning with preemption disabled while the
// sampling hrtimer keeps firing from the timer interrupt; touches that
// keep it quiet; the threshold's bounds and the thread it starts and
// stops; the hard-lockup check called as the cycle counter's overflow
// would call it.
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/nmi.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>

#include "../capture.h"
#include "../sched/ktask.h"
#include "sysctl_file.h"

namespace {

// Seconds here are guest seconds: only the boots under -icount with sleep
// off name the option; the whole-suite boots pass over these cases.
bool guest_time() { return ktest_cmdline_has("ktest.lockup"); }

using ktest_util::capture;
using ktest_util::count_of;
using ktest_util::proc_sys;

constexpr const char kProc[] = "/ktest_lockup_proc";
constexpr const char kSoftReport[] = "BUG: soft lockup - CPU#0 stuck for ";
constexpr const char kHardReport[] = "Watchdog detected hard LOCKUP on cpu 0";
constexpr u64 kNsPerSec = 1000000000ull;

bool task_named(const char *name)
{
    bool found = false;
    rcu_read_lock();
    struct task_struct *g, *t;
    for_each_process(g) {
        for_each_thread(g->signal, t) {
            if (!strcmp(t->comm, name) && !t->exit_state && !(t->flags & PF_EXITING))
                found = true;
        }
    }
    rcu_read_unlock();
    return found;
}

struct spin_plan {
    u64 spin_ns;
    u64 touch_every_ns; // 0: never touch
};

// The detector compares stamps of local_clock() >> 30, units of u = 1.074 s.
// The stamp is the watchdog thread's last run before the spin or, when
// something touched the detector just before (a console write does), the
// first sampling run inside it: within one sampling period (0.4 s at
// threshold 1, plus a jiffy in low resolution) of the start.  Starting
// between 0.645 s and 0.665 s into a unit puts the stamp in that unit, and
// the run that sees the third boundary after it (at most 3u + 0.404 s =
// 3.625 s after the unit's start) comes before a 3-s spin ends.
bool in_start_window(u64 now)
{
    u64 into = now & ((1ull << 30) - 1);
    return into >= 645000000ull && into < 665000000ull;
}

int spin_fn(void *arg)
{
    auto *plan = static_cast<spin_plan *>(arg);
    while (!in_start_window(local_clock()))
        msleep(1);
    preempt_disable();
    u64 start = local_clock(), last_touch = start;
    for (;;) {
        u64 now = local_clock();
        if (now - start >= plan->spin_ns)
            break;
        if (plan->touch_every_ns && now - last_touch >= plan->touch_every_ns) {
            touch_softlockup_watchdog();
            last_touch = now;
        }
        cpu_relax();
    }
    preempt_enable();
    return 0;
}

// After the spin the watchdog thread may stay off the CPU for up to three
// seconds: the scheduler's clock stood still while preemption was
// disabled and charges the whole stretch to the real-time thread it woke,
// which throttles the real-time class.  Nothing samples the thread's
// progress meanwhile; keep the detector touched until it runs again.
void settle_after_spin()
{
    for (int i = 0; i < 16; i++) {
        touch_softlockup_watchdog();
        msleep(250);
    }
}

// A kernel task spinning 3 s with preemption disabled at threshold 1 is
// reported once (not at every sampling run of the episode); the same spin
// touching the detector every second is never reported.
void spin_with_preemption_disabled(ktest *t)
{
    if (!guest_time())
        return;
    proc_sys sys(kProc);
    KT_EXPECT(t, sys.ok());
    KT_EXPECT_EQ(t, sys.write("watchdog_thresh", "1"), 1);
    KT_EXPECT_EQ(t, sys.read_long("watchdog_thresh"), 1);
    // Let the thread stamp with the new period before the spins.
    msleep(1000);

    static const struct {
        const char *name;
        spin_plan plan;
        int reports;
    } cases[] = {
        {"lockspin", {3 * kNsPerSec, 0}, 1},
        {"touchspin", {3 * kNsPerSec, kNsPerSec}, 0},
    };
    for (const auto &c : cases) {
        spin_plan plan = c.plan;
        capture cap;
        task_struct *task = ktask_start(spin_fn, &plan, c.name);
        KT_EXPECT(t, task != nullptr);
        if (task)
            ktask_wait_dead(task);
        settle_after_spin();
        const char *log = cap.finish();
        if (count_of(log, kSoftReport) != c.reports)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d soft-lockup reports, want %d", c.name,
                       count_of(log, kSoftReport), c.reports);
        if (c.reports) {
            char who[32];
            snprintf(who, sizeof(who), "! [%s:", c.name);
            KT_EXPECT(t, strstr(log, who) != nullptr);
        }
    }
    KT_EXPECT_EQ(t, sys.write("watchdog_thresh", "10"), 2);
}

// The files that stop and start the detector: each stop ends watchdog/0,
// each start makes it again; out-of-range values are refused and change
// nothing.
void thresholds_and_switches(ktest *t)
{
    if (!guest_time())
        return;
    proc_sys sys(kProc);
    KT_EXPECT(t, sys.ok());
    static const struct {
        const char *file;
        const char *value;
        long result; // of the write
        long thresh_after;
        bool running_after;
    } steps[] = {
        {"watchdog_thresh", "61", -EINVAL, 10, true},
        {"watchdog_thresh", "-1", -EINVAL, 10, true},
        {"watchdog_thresh", "0", 1, 0, false},
        {"watchdog_thresh", "10", 2, 10, true},
        {"watchdog_thresh", "60", 2, 60, true},
        {"watchdog_thresh", "10", 2, 10, true},
        {"watchdog", "0", 1, 10, false},
        {"watchdog", "2", -EINVAL, 10, false},
        {"watchdog", "1", 1, 10, true},
        {"nmi_watchdog", "0", 1, 10, false},
        {"nmi_watchdog", "1", 1, 10, true},
    };
    for (const auto &s : steps) {
        long r = sys.write(s.file, s.value);
        bool running = task_named("watchdog/0");
        if (r != s.result || sys.read_long("watchdog_thresh") != s.thresh_after || running != s.running_after ||
            watchdog_running != (int)s.running_after)
            ktest_fail(t, __FILE__, __LINE__, "%s <- %s: result %ld (want %ld), thresh %ld (want %ld), thread %d (want %d)",
                       s.file, s.value, r, s.result, sys.read_long("watchdog_thresh"), s.thresh_after, running,
                       s.running_after);
    }
    // A restarted detector samples again: its thread runs.
    msleep(9000);
    KT_EXPECT(t, task_named("watchdog/0"));
    KT_EXPECT_EQ(t, sys.read_long("softlockup_panic"), 0);
    KT_EXPECT_EQ(t, sys.write("softlockup_panic", "2"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write("softlockup_all_cpu_backtrace", "2"), -EINVAL);
}

// The overflow check called twice with no sampling run between them finds
// a hard lockup, warned once for the whole episode; a sampling run ends
// the episode, so the next one is warned again.
void hard_lockup_check(ktest *t)
{
    if (!guest_time())
        return;
    for (int episode = 0; episode < 2; episode++) {
        capture cap;
        unsigned long flags;
        local_irq_save(flags);
        for (int i = 0; i < 4; i++)
            watchdog_overflow_callback(nullptr, nullptr, nullptr);
        local_irq_restore(flags);
        const char *log = cap.finish();
        if (count_of(log, kHardReport) != 1)
            ktest_fail(t, __FILE__, __LINE__, "episode %d: %d hard-lockup warnings, want 1", episode,
                       count_of(log, kHardReport));
        // Two sampling periods at threshold 10.
        msleep(8500);
        capture quiet;
        watchdog_overflow_callback(nullptr, nullptr, nullptr);
        KT_EXPECT_EQ(t, count_of(quiet.finish(), kHardReport), 0);
    }
}

// What the boot options set, read back through the sysctl files; each
// boot names a few of them (the whole-suite boots none: the defaults).
void boot_options(ktest *t)
{
    proc_sys sys(kProc);
    KT_EXPECT(t, sys.ok());
    bool off = ktest_cmdline_has("nowatchdog") || ktest_cmdline_has("nosoftlockup") ||
               ktest_cmdline_has("nmi_watchdog=0");
    static const struct {
        const char *option; // present: the file reads `set`, else `unset`
        const char *file;
        long set, unset;
    } rows[] = {
        {"softlockup_panic=3", "softlockup_panic", 3, 0},
        {"softlockup_all_cpu_backtrace=7", "softlockup_all_cpu_backtrace", 1, 0},
        {"hung_task_panic=1", "hung_task_panic", 1, 0},
    };
    for (const auto &r : rows) {
        long want = ktest_cmdline_has(r.option) ? r.set : r.unset;
        long got = sys.read_long(r.file);
        if (got != want)
            ktest_fail(t, __FILE__, __LINE__, "%s reads %ld, want %ld", r.file, got, want);
    }
    KT_EXPECT_EQ(t, sys.read_long("watchdog"), off ? 0 : 1);
    KT_EXPECT_EQ(t, sys.read_long("nmi_watchdog"), off ? 0 : 1);
    KT_EXPECT_EQ(t, task_named("watchdog/0"), !off);
    KT_EXPECT_EQ(t, watchdog_running, off ? 0 : 1);
    KT_EXPECT_EQ(t, hardlockup_panic, ktest_cmdline_has("nmi_watchdog=panic") ? 1 : 0);
    // Not restored: the detector started by hand runs like a booted one.
    if (off) {
        KT_EXPECT_EQ(t, sys.write("watchdog", "1"), 1);
        KT_EXPECT(t, task_named("watchdog/0"));
    }
}

} // namespace

KTEST_SUITE(lockup_options, KTEST_CASE(boot_options));

KTEST_SUITE(lockup, KTEST_CASE(spin_with_preemption_disabled), KTEST_CASE(thresholds_and_switches),
            KTEST_CASE(hard_lockup_check));
