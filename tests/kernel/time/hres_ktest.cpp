// The switch to one-shot mode and what follows it, on the boot CPU as the
// boot options left it: the HPET (or, without one, the PM timer) is a
// continuous clock source that lets the watchdog trust the TSC, and the
// CPU then runs high-resolution timers with a tick that stops in idle
// ("highres=off": low-resolution tickless; "nohz=off": high resolution
// with a tick that never stops; both: the periodic tick).  The counts of
// interrupts and idle ticks are exact only under the counted instruction
// clock ("ktest.icount" says the boot runs under it); elsewhere only their
// bounds that dropped timer interrupts cannot break are checked.
#include <tovix/clockchips.h>
#include <tovix/clocksource.h>
#include <tovix/hrtimer.h>
#include <tovix/init.h>
#include <tovix/irqdesc.h>
#include <tovix/jiffies.h>
#include <tovix/kernel_stat.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/tsc.h>

#include "../capture.h"
#include "../sched/ktask.h"
#include "time_ktest_util.h"

using namespace time_ktest;

namespace {

// What the boot options make of the boot CPU.
struct expected_mode {
    int hres_active;
    enum tick_nohz_mode nohz_mode;
    int nohz_active;
};

expected_mode boot_mode()
{
    bool highres_off = ktest_cmdline_has("highres=off"), nohz_off = ktest_cmdline_has("nohz=off");
    if (highres_off && nohz_off)
        return {0, NOHZ_MODE_INACTIVE, 0};
    if (highres_off)
        return {0, NOHZ_MODE_LOWRES, 1};
    if (nohz_off)
        return {1, NOHZ_MODE_INACTIVE, 0};
    return {1, NOHZ_MODE_HIGHRES, 1};
}

bool counted_clock() { return ktest_cmdline_has("ktest.icount"); }

hrtimer_cpu_base *boot_cpu_base()
{
    // The base of the timers this CPU starts.
    struct hrtimer probe;
    hrtimer_init(&probe, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    return probe.base->cpu_base;
}

// The switch comes with the first watchdog pass after the reference
// (half a second) and the next TIMER soft interrupt: waits, bounded, until
// the boot CPU reaches its mode, then a while longer so that a switch that
// should not happen would show.
void settle_mode()
{
    static bool settled;
    if (settled)
        return;
    settled = true;
    expected_mode want = boot_mode();
    struct tick_sched *ts = tick_get_tick_sched(0);
    for (int i = 0; i < 100; i++) {
        if (boot_cpu_base()->hres_active == want.hres_active && ts->nohz_mode == want.nohz_mode &&
            tick_oneshot_mode_active() == (want.hres_active || want.nohz_mode != NOHZ_MODE_INACTIVE))
            break;
        msleep(100);
    }
    msleep(1500);
    // A periodic tick takes the TSC once it is refined, before the
    // watchdog has compared it with the reference.
    for (int i = 0; i < 50 && !timekeeping_valid_for_hres(); i++)
        msleep(100);
}

void boot_options_choose_the_mode(ktest *t)
{
    settle_mode();
    expected_mode want = boot_mode();
    struct tick_sched *ts = tick_get_tick_sched(0);
    struct tick_device *td = tick_get_device(0);
    hrtimer_cpu_base *cpu_base = boot_cpu_base();
    bool oneshot = want.hres_active || want.nohz_mode != NOHZ_MODE_INACTIVE;

    KT_EXPECT_EQ(t, cpu_base->hres_active, want.hres_active);
    KT_EXPECT_EQ(t, ts->nohz_mode, want.nohz_mode);
    KT_EXPECT_EQ(t, tick_nohz_active, want.nohz_active);
    KT_EXPECT_EQ(t, td->mode, oneshot ? TICKDEV_MODE_ONESHOT : TICKDEV_MODE_PERIODIC);
    // A placeholder (other CPUs running, no local timer) never ticks
    // itself: the broadcast device runs in the mode instead.
    struct clock_event_device *ticker = td->evtdev;
    if (ticker->features & CE_FEAT_DUMMY) {
        KT_EXPECT(t, num_possible_cpus() > 1);
        ticker = tick_get_broadcast_device()->evtdev;
        KT_EXPECT(t, ticker != nullptr);
        if (!ticker)
            return;
    }
    KT_EXPECT_EQ(t, ticker->mode, oneshot ? CLOCK_EVT_MODE_ONESHOT : CLOCK_EVT_MODE_PERIODIC);
    if (want.hres_active)
        KT_EXPECT(t, td->evtdev->event_handler == hrtimer_interrupt);
    else if (oneshot)
        KT_EXPECT(t, td->evtdev->event_handler != tick_handle_periodic &&
                         td->evtdev->event_handler != hrtimer_interrupt);
    else
        KT_EXPECT(t, td->evtdev->event_handler == tick_handle_periodic);
    // Whatever the mode, the clock could serve high resolution, unless a
    // host stall made the watchdog drop the TSC and the clock fell back
    // to one that cannot.
    KT_EXPECT(t, timekeeping_valid_for_hres() != 0 || check_tsc_unstable());
    // The scheduling tick of high resolution is an hrtimer; the jiffies go on.
    if (want.hres_active)
        KT_EXPECT(t, hrtimer_active(&ts->sched_timer));
    unsigned long j = jiffies;
    msleep(100);
    KT_EXPECT(t, jiffies - j >= 25);

    // The resolution every clock reports.
    static const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI};
    for (clockid_t c : clocks) {
        struct timespec res = {-1, -1};
        KT_EXPECT_EQ(t, hrtimer_get_res(c, &res), 0);
        KT_EXPECT_EQ(t, res.tv_sec, 0);
        KT_EXPECT_EQ(t, res.tv_nsec, want.hres_active ? 1L : 4000000L);
    }
}

// Idle and I/O-wait time exist only while some tick can stop.
void idle_time_reads_follow_the_mode(ktest *t)
{
    settle_mode();
    expected_mode want = boot_mode();
    if (!want.nohz_active) {
        KT_EXPECT_EQ(t, get_cpu_idle_time_us(0, nullptr), (u64)-1);
        KT_EXPECT_EQ(t, get_cpu_iowait_time_us(0, nullptr), (u64)-1);
        u64 stamp = 77;
        KT_EXPECT_EQ(t, get_cpu_idle_time_us(0, &stamp), (u64)-1);
        KT_EXPECT_EQ(t, stamp, 77ull);
        return;
    }
    u64 stamp0 = 0, stamp1 = 0;
    u64 idle0 = get_cpu_idle_time_us(0, &stamp0);
    u64 iowait0 = get_cpu_iowait_time_us(0, nullptr);
    msleep(1000);
    u64 idle1 = get_cpu_idle_time_us(0, &stamp1);
    u64 iowait1 = get_cpu_iowait_time_us(0, nullptr);
    KT_EXPECT(t, stamp1 - stamp0 >= 1000000);
    KT_EXPECT(t, idle1 > idle0);
    KT_EXPECT(t, idle1 - idle0 <= stamp1 - stamp0);
    if (counted_clock())
        KT_EXPECT(t, idle1 - idle0 >= 950000);
    // Nothing here waited for I/O.
    KT_EXPECT_EQ(t, iowait1, iowait0);
    // Without an out-parameter the running interval still counts.
    KT_EXPECT(t, get_cpu_idle_time_us(0, nullptr) >= idle1);
}

// Interrupts of the boot CPU's tick device: the local APIC timer's vector
// once it is the tick device, else IRQ 0 (PIT or HPET).
unsigned int tick_interrupts()
{
    struct clock_event_device *dev = tick_get_device(0)->evtdev;
    if (dev && dev->irq < 0)
        return per_cpu(irq_stat, 0).apic_timer_irqs;
    return kstat_irqs(0);
}

// A tickless idle CPU wakes for its device's one-shot reach (27.46 ms on
// the PIT, 21 s on the HPET), the clock-source watchdog and little else.
void idle_second_takes_fewer_timer_interrupts(ktest *t)
{
    settle_mode();
    expected_mode want = boot_mode();
    struct tick_sched *ts = tick_get_tick_sched(0);
    unsigned long sleeps = ts->idle_sleeps;
    unsigned int before = tick_interrupts();
    msleep(1000);
    unsigned int n = tick_interrupts() - before;
    // Each stop of the tick in idle counts; a tick that cannot stop never does.
    if (want.nohz_active)
        KT_EXPECT(t, ts->idle_sleeps > sleeps);
    else
        KT_EXPECT_EQ(t, ts->idle_sleeps, sleeps);
    printk(KERN_INFO "ktest: tick interrupts over an idle second: %u\n", n);
    if (want.nohz_active) {
        u64 reach = tick_get_device(0)->evtdev->max_delta_ns;
        unsigned int reach_wakeups = (unsigned int)(NSEC_PER_SEC / reach);
        KT_EXPECT(t, n <= 45);
        KT_EXPECT(t, n >= reach_wakeups * 5 / 6 || !counted_clock());
    } else {
        KT_EXPECT(t, n <= 260);
        if (counted_clock())
            KT_EXPECT(t, n >= 245);
    }
}

// However the tick runs, three idle seconds are 750 idle ticks.
void idle_period_is_charged_as_idle_ticks(ktest *t)
{
    settle_mode();
    u64 *idle = &per_cpu(kernel_cpustat, 0).cpustat[CPUTIME_IDLE];
    u64 before = READ_ONCE(*idle);
    msleep(3000);
    u64 n = READ_ONCE(*idle) - before;
    printk(KERN_INFO "ktest: idle ticks over 3 s: %llu\n", (unsigned long long)n);
    // A stalled emulator may let jiffies jump past the sleep: only the
    // counted clock bounds the count from above.
    if (counted_clock())
        KT_EXPECT(t, n >= 745 && n <= 752);
    else
        KT_EXPECT(t, n > 0);
}

// The boot CPU's tick right after it left idle, sampled from the task that
// idle made way for, interrupts off.
struct tick_after_idle {
    int cpu, stopped;
    bool queued, real_device;
    ktime_t last, exit, expires, device_next;
};

tick_after_idle sample_tick_after_idle(struct tick_sched *ts)
{
    tick_after_idle s;
    unsigned long flags;
    local_irq_save(flags);
    s.cpu = raw_smp_processor_id();
    s.stopped = ts->tick_stopped;
    s.last = ts->last_tick;
    s.exit = ts->idle_exittime;
    // Low resolution keeps the tick's time in the timer's expiry too.
    s.expires = hrtimer_get_expires(&ts->sched_timer);
    s.queued = hrtimer_active(&ts->sched_timer);
    struct clock_event_device *dev = tick_get_device(0)->evtdev;
    s.real_device = dev && !(dev->features & CE_FEAT_DUMMY);
    s.device_next = s.real_device ? dev->next_event : 0;
    local_irq_restore(flags);
    return s;
}

// Ticks that ran since the restart only move the tick on by whole periods.
void expect_tick_on_its_grid(ktest *t, const tick_after_idle &s, bool hres, const char *how)
{
    if (s.cpu != 0 || s.stopped || (hres && !s.queued) || s.expires <= s.exit || s.expires < s.last ||
        (s.expires - s.last) % tick_period != 0 || (s.real_device && s.device_next > s.expires))
        ktest_fail(t, __FILE__, __LINE__,
                   "%s: cpu %d, stopped %d, queued %d, stopped tick %lld, exit %lld, expiry %lld, device %lld", how,
                   s.cpu, s.stopped, (int)s.queued, (long long)s.last, (long long)s.exit, (long long)s.expires,
                   (long long)s.device_next);
}

struct early_waker {
    task_struct *sleeper;
    volatile int armed, stop;
};

// From another CPU: a wake-up a millisecond after the sleeper went to
// sleep, well inside the period its stopped tick left.
int wake_early(void *arg)
{
    auto *w = static_cast<early_waker *>(arg);
    for (;;) {
        while (!READ_ONCE(w->armed) && !READ_ONCE(w->stop))
            msleep(1);
        if (READ_ONCE(w->stop))
            return 0;
        usleep_range(1000, 1000);
        WRITE_ONCE(w->armed, 0);
        wake_up_process(w->sleeper);
    }
}

// Leaving tickless idle starts the tick again on its own grid (the stopped
// tick's time plus whole periods), after the exit, and the CPU then keeps
// ticking while busy: after idle periods of many ticks, and (with another
// CPU to wake it) after one shorter than a tick.  On the boot CPU, the
// test pinned to it.
void tick_restarts_on_its_grid_after_idle(ktest *t)
{
    settle_mode();
    expected_mode want = boot_mode();
    if (!want.nohz_active)
        return;
    struct cpumask saved = current->cpus_allowed, boot;
    cpumask_clear(&boot);
    cpumask_set_cpu(0, &boot);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(current, &boot), 0);
    struct tick_sched *ts = tick_get_tick_sched(0);

    for (int round = 0; round < 5 && !t->failures; round++) {
        ktime_t exit_before = ts->idle_exittime;
        unsigned long sleeps = ts->idle_sleeps;
        // Idle long enough for the tick to stop; a sleep where something
        // kept it running proves nothing and is taken again.
        int tries = 0;
        do {
            msleep(30);
        } while ((ts->idle_exittime == exit_before || ts->idle_sleeps == sleeps) && ++tries < 20);
        if (ts->idle_exittime == exit_before) {
            ktest_fail(t, __FILE__, __LINE__, "round %d: the tick never stopped and restarted in idle", round);
            break;
        }
        expect_tick_on_its_grid(t, sample_tick_after_idle(ts), want.hres_active, "long idle");

        // Busy on this CPU, the restarted tick keeps coming.
        unsigned int before = tick_interrupts();
        ktime_t end = ktime_get() + 5 * tick_period;
        while (ktime_get() < end && tick_interrupts() == before)
            cpu_relax();
        KT_EXPECT(t, tick_interrupts() != before);
    }

    int other = -1;
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (cpu != 0) {
            other = (int)cpu;
            break;
        }
    }
    if (other >= 0 && !t->failures) {
        early_waker w = {current, 0, 0};
        task_struct *waker = ktask_start(wake_early, &w, "kt-early-waker");
        struct cpumask there;
        cpumask_clear(&there);
        cpumask_set_cpu((unsigned int)other, &there);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(waker, &there), 0);
        int restarts = 0;
        for (int round = 0; round < 20 && !t->failures; round++) {
            ktime_t exit_before = ts->idle_exittime;
            set_current_state(TASK_UNINTERRUPTIBLE);
            WRITE_ONCE(w.armed, 1);
            while (READ_ONCE(w.armed)) {
                schedule();
                set_current_state(TASK_UNINTERRUPTIBLE);
            }
            __set_current_state(TASK_RUNNING);
            if (ts->idle_exittime == exit_before)
                continue;
            restarts++;
            expect_tick_on_its_grid(t, sample_tick_after_idle(ts), want.hres_active, "short idle");
        }
        WRITE_ONCE(w.stop, 1);
        ktask_wait_dead(waker);
        printk(KERN_INFO "ktest: tick restarts after an early wake-up: %d of 20\n", restarts);
    }
    set_cpus_allowed_ptr(current, &saved);
}

// A callback that keeps re-arming itself a little ahead of the clock and
// then runs past that time: each interrupt finds its next expiry gone
// three times over and gives up.
struct runaway {
    struct hrtimer timer;
    volatile int runs;
    int limit;
};

enum hrtimer_restart runaway_fn(struct hrtimer *timer)
{
    runaway *r = container_of(timer, runaway, timer);
    r->runs = r->runs + 1;
    if (r->runs >= r->limit)
        return HRTIMER_NORESTART;
    ktime_t now = ktime_get();
    hrtimer_set_expires(timer, now + 10 * NSEC_PER_USEC);
    while (ktime_get() < now + 50 * NSEC_PER_USEC)
        cpu_relax();
    return HRTIMER_RESTART;
}

struct one_shot {
    struct hrtimer timer;
    volatile int runs;
};

enum hrtimer_restart one_shot_fn(struct hrtimer *timer)
{
    one_shot *o = container_of(timer, one_shot, timer);
    o->runs = o->runs + 1;
    return HRTIMER_NORESTART;
}

int count_lines(const char *text, const char *what)
{
    int n = 0;
    for (const char *p = text; (p = strstr(p, what)); p += strlen(what))
        n++;
    return n;
}

// Runs one runaway episode to its end; false when it did not end.
bool run_runaway(int limit)
{
    static runaway r;
    r.runs = 0;
    r.limit = limit;
    hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
    r.timer.function = runaway_fn;
    hrtimer_start(&r.timer, ktime_get() + NSEC_PER_MSEC, HRTIMER_MODE_ABS_PINNED);
    for (int i = 0; i < 500 && (r.runs < limit || hrtimer_active(&r.timer)); i++)
        msleep(10);
    return r.runs >= limit && !hrtimer_active(&r.timer);
}

void interrupt_hang_is_reported_once(ktest *t)
{
    settle_mode();
    hrtimer_cpu_base *cpu_base = boot_cpu_base();
    if (!cpu_base->hres_active) {
        // Low resolution: the tick runs the timers, nothing can hang.
        KT_EXPECT(t, run_runaway(12));
        KT_EXPECT_EQ(t, cpu_base->nr_hangs, 0ul);
        return;
    }
    unsigned long hangs = cpu_base->nr_hangs;
    ktest_util::capture cap;
    KT_EXPECT(t, run_runaway(12));
    KT_EXPECT(t, run_runaway(12));
    const char *log = cap.finish();
    KT_EXPECT(t, cpu_base->nr_hangs - hangs >= 2);
    KT_EXPECT(t, cpu_base->max_hang_time > 0);
    KT_EXPECT_EQ(t, count_lines(log, "hrtimer: interrupt took "), 1);
    KT_EXPECT_EQ(t, cpu_base->hang_detected, 0);

    // Timers keep running, at their time.
    static one_shot o;
    o.runs = 0;
    hrtimer_init(&o.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    o.timer.function = one_shot_fn;
    hrtimer_start(&o.timer, 2 * NSEC_PER_MSEC, HRTIMER_MODE_REL_PINNED);
    for (int i = 0; i < 100 && !o.runs; i++)
        msleep(10);
    KT_EXPECT_EQ(t, o.runs, 1);
    unsigned long j = jiffies;
    msleep(40);
    KT_EXPECT(t, jiffies - j >= 10);
}

// A wall clock set past an absolute realtime timer's expiry runs it at
// once: in high resolution the device must follow the new offset.
void setting_the_clock_runs_a_passed_realtime_timer(ktest *t)
{
    settle_mode();
    static one_shot o;
    o.runs = 0;
    hrtimer_init(&o.timer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
    o.timer.function = one_shot_fn;
    hrtimer_start(&o.timer, ktime_get_real() + 10LL * NSEC_PER_SEC, HRTIMER_MODE_ABS_PINNED);
    msleep(20);
    KT_EXPECT_EQ(t, o.runs, 0);

    struct timespec ts = ktime_to_timespec(ktime_get_real() + 20LL * NSEC_PER_SEC);
    KT_EXPECT_EQ(t, do_settimeofday(&ts), 0);
    // In high resolution the device is reprogrammed at once, not at the
    // next tick; the emulator only keeps that promise on the counted clock.
    if (boot_cpu_base()->hres_active && counted_clock()) {
        ktime_t end = ktime_get() + 200 * NSEC_PER_USEC;
        while (!o.runs && ktime_get() < end)
            cpu_relax();
        KT_EXPECT_EQ(t, o.runs, 1);
    }
    for (int i = 0; i < 50 && !o.runs; i++)
        msleep(10);
    KT_EXPECT_EQ(t, o.runs, 1);
    hrtimer_cancel(&o.timer);
    ts = ktime_to_timespec(ktime_get_real() - 20LL * NSEC_PER_SEC);
    KT_EXPECT_EQ(t, do_settimeofday(&ts), 0);
}

} // namespace

KTEST_SUITE(tick_sched, KTEST_CASE(boot_options_choose_the_mode), KTEST_CASE(idle_time_reads_follow_the_mode),
            KTEST_CASE(idle_second_takes_fewer_timer_interrupts), KTEST_CASE(idle_period_is_charged_as_idle_ticks),
            KTEST_CASE(tick_restarts_on_its_grid_after_idle),
            KTEST_CASE(interrupt_hang_is_reported_once), KTEST_CASE(setting_the_clock_runs_a_passed_realtime_timer));
