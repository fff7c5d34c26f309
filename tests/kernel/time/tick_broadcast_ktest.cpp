// One-shot broadcast with test clock event devices: a test device,
// registered through the ordinary path, becomes the broadcast device; a
// per-CPU test device that stops in deep idle stands in as CPU 0's tick
// device for each deep-idle entry, exit and broadcast interrupt, which the
// cases drive by hand (one CPU, no idle driver).  The PIT stays the tick in
// between, so time runs on whatever the clock source.  Each case puts the
// broadcast layer back as it found it.  Last, the software broadcast
// device on a high-resolution timer.
//
// With several CPUs and no local timers, the PIT is the live periodic
// broadcast device that every CPU's tick hangs on: the hand-driven cases
// would have to take its place and stop the other CPUs' ticks, so there
// they give way to a check of that live broadcast itself, and run in the
// one-CPU boot.
#include <tovix/clockchips.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kernel.h>
#include <tovix/ktest.h>
#include <tovix/cpumask.h>
#include <tovix/percpu.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/x86/tsc.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/timekeeping.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/timer.h>

extern "C" {
extern raw_spinlock_t clockevents_lock;
}

namespace {

constexpr cpumask kCpu0 = {{1u << 0}};
constexpr s64 kMs = 1000000;

// What a device saw.
struct dev_log {
    unsigned int programmed; // set_next_event calls
    unsigned int broadcasts; // broadcast operation calls
    unsigned int handled;    // event handler calls
    ktime_t handled_at[4];
    // The next event the handler sets at each call, like the timer
    // interrupt it stands for; KTIME_MAX: nothing more.
    ktime_t plan[4];
};

struct clock_event_device local_dev, bc_dev;
dev_log local_log, bc_log;

dev_log *log_of(struct clock_event_device *dev) { return dev == &local_dev ? &local_log : &bc_log; }

int log_next_event(unsigned long, struct clock_event_device *dev)
{
    log_of(dev)->programmed++;
    return 0;
}

void log_set_mode(enum clock_event_mode, struct clock_event_device *) {}

void local_broadcast(const struct cpumask *) { local_log.broadcasts++; }

void local_handler(struct clock_event_device *dev)
{
    unsigned int n = local_log.handled++;
    if (n < ARRAY_SIZE(local_log.handled_at)) {
        local_log.handled_at[n] = ktime_get();
        // Asleep, the device only records the event.
        clockevents_program_event(dev, local_log.plan[n], false);
    }
}

void make_dev(struct clock_event_device *dev, const char *name, unsigned int features, int rating)
{
    memset(dev, 0, sizeof(*dev));
    dev->name = name;
    dev->features = features;
    dev->rating = rating;
    dev->cpumask = &kCpu0;
    dev->irq = -1;
    dev->set_next_event = log_next_event;
    dev->set_mode = log_set_mode;
    dev->mult = 1;
    dev->shift = 0;
    dev->min_delta_ns = 1000;
    dev->max_delta_ns = 1000000000;
    dev->min_delta_ticks = 1000;
    dev->max_delta_ticks = 1000000000;
}

// CPU 0's tick stays the periodic PIT, so time and the system run on
// between the steps; each step runs with interrupts off and the test
// device standing in as CPU 0's tick device, as in the idle path.
struct tick_device saved_td;

struct as_local {
    unsigned long flags;
    as_local()
    {
        flags = arch_local_irq_save();
        struct tick_device *td = tick_get_device(0);
        saved_td = *td;
        td->evtdev = &local_dev;
        td->mode = TICKDEV_MODE_ONESHOT;
    }
    ~as_local()
    {
        *tick_get_device(0) = saved_td;
        arch_local_irq_restore(flags);
    }
};

// Waits (interrupts on) until ktime reaches `when`.
bool wait_until(ktime_t when)
{
    for (unsigned long j0 = jiffies; jiffies - j0 < 10 * HZ;) {
        if (ktime_get() >= when)
            return true;
        cpu_relax();
    }
    return false;
}

int idle(unsigned long reason)
{
    as_local l;
    int cpu = 0;
    return clockevents_notify(reason, &cpu);
}

// The broadcast device's interrupt, on CPU 0.
void fire(struct clock_event_device *bc)
{
    as_local l;
    bc->event_handler(bc);
}

// The PIT broadcasts the periodic tick to CPUs whose own devices are the
// stand-ins that cannot run alone.
bool live_pit_broadcast()
{
    struct tick_device *bc = tick_get_broadcast_device();
    return bc->evtdev == &i8253_clockevent && tick_get_device(0)->evtdev != &i8253_clockevent;
}

unsigned int live_ticks[NR_CPUS];
void (*live_handler)(struct clock_event_device *);

void counting_handler(struct clock_event_device *dev)
{
    live_ticks[raw_smp_processor_id()]++;
    live_handler(dev);
}

// Every online CPU's tick device is the stand-in in periodic mode, in the
// broadcast mask, and the broadcast delivers each of them its ticks: the
// PIT's own CPU through the handler directly, the others through the
// device's broadcast interrupt.
void live_broadcast_ticks_every_cpu(ktest *t)
{
    if (!live_pit_broadcast())
        return;
    struct tick_device *bc = tick_get_broadcast_device();
    KT_EXPECT_EQ(t, bc->mode, TICKDEV_MODE_PERIODIC);
    KT_EXPECT_EQ(t, i8253_clockevent.mode, CLOCK_EVT_MODE_PERIODIC);
    KT_EXPECT(t, !tick_broadcast_oneshot_active());
    KT_EXPECT(t, cpumask_subset(cpu_online_mask, tick_get_broadcast_mask()));
    live_handler = tick_get_device(0)->evtdev->event_handler;
    unsigned int cpu;
    bool same = live_handler != nullptr;
    for_each_online_cpu(cpu) {
        struct tick_device *td = tick_get_device((int)cpu);
        KT_EXPECT(t, td->evtdev != nullptr);
        if (!td->evtdev) {
            same = false;
            continue;
        }
        KT_EXPECT(t, td->evtdev->features & CE_FEAT_DUMMY);
        KT_EXPECT_EQ(t, td->mode, TICKDEV_MODE_PERIODIC);
        KT_EXPECT(t, td->evtdev->broadcast != nullptr);
        if (td->evtdev->event_handler != live_handler)
            same = false;
    }
    KT_EXPECT(t, same);
    if (!same)
        return;
    memset(live_ticks, 0, sizeof(live_ticks));
    // The handler is one word, read by each tick on its own CPU.
    for_each_online_cpu(cpu) WRITE_ONCE(tick_get_device((int)cpu)->evtdev->event_handler, counting_handler);
    constexpr unsigned int kTicks = 5;
    auto all_ticked = [] {
        unsigned int c;
        for_each_online_cpu(c) if (READ_ONCE(live_ticks[c]) < kTicks) return false;
        return true;
    };
    // Generous: a busy host may hold a virtual CPU back for a long time.
    u64 c0 = rdtsc();
    while (!all_ticked() && rdtsc() - c0 < (u64)tsc_khz * 30000)
        schedule_timeout_uninterruptible(1);
    for_each_online_cpu(cpu) WRITE_ONCE(tick_get_device((int)cpu)->evtdev->event_handler, live_handler);
    for_each_online_cpu(cpu) {
        if (READ_ONCE(live_ticks[cpu]) < kTicks)
            ktest_fail(t, __FILE__, __LINE__, "an online CPU had fewer than five ticks from the broadcast");
    }
}

struct fixture {
    struct tick_device saved_bc;
    struct clock_event_device *bc;
};

// The test per-CPU device ready in one-shot mode, `bc` the broadcast
// device (registered here unless it is one already) in one-shot mode.
bool setup(ktest *t, fixture *fx, struct clock_event_device *bc, bool register_bc)
{
    struct tick_device *td = tick_get_device(0);
    fx->saved_bc = *tick_get_broadcast_device();
    if (td->evtdev != &i8253_clockevent || td->mode != TICKDEV_MODE_PERIODIC ||
        tick_broadcast_oneshot_active() || (register_bc && fx->saved_bc.evtdev)) {
        ktest_fail(t, __FILE__, __LINE__, "the tick is not the periodic PIT alone");
        return false;
    }
    memset(&local_log, 0, sizeof(local_log));
    memset(&bc_log, 0, sizeof(bc_log));
    fx->bc = bc;
    // Rated as the PIT: the tick keeps the PIT, the broadcast takes it.
    if (register_bc)
        clockevents_register_device(bc);
    KT_EXPECT(t, td->evtdev == &i8253_clockevent);
    KT_EXPECT(t, tick_is_broadcast_device(bc));
    make_dev(&local_dev, "ktest-local", CE_FEAT_ONESHOT | CE_FEAT_C3STOP, 100);
    local_dev.broadcast = local_broadcast;
    local_dev.event_handler = local_handler;
    // Taken for the tick, the device would keep its tick to itself.
    KT_EXPECT_EQ(t, tick_device_uses_broadcast(&local_dev, 0), 0);
    clockevents_set_mode(&local_dev, CLOCK_EVT_MODE_ONESHOT);

    // Deep idle in periodic broadcast mode is a no-op.
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    KT_EXPECT(t, cpumask_empty(tick_get_broadcast_oneshot_mask()));
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);

    // What the one-shot switch of CPU 0's tick does.
    {
        as_local l;
        tick_broadcast_switch_to_oneshot();
    }
    KT_EXPECT(t, tick_broadcast_oneshot_active());
    KT_EXPECT_EQ(t, bc->next_event, KTIME_MAX);
    return true;
}

void teardown(ktest *t, fixture *fx)
{
    if (cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()))
        idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT);
    unsigned long flags;
    raw_spin_lock_irqsave(&clockevents_lock, flags);
    clockevents_shutdown(fx->bc);
    // Exchanged out, the device waits on the released list: take it off,
    // or the next registration would offer it again.
    clockevents_exchange_device(fx->bc, nullptr);
    list_del(&fx->bc->list);
    *tick_get_broadcast_device() = fx->saved_bc;
    raw_spin_unlock_irqrestore(&clockevents_lock, flags);

    struct tick_device *td = tick_get_device(0);
    KT_EXPECT(t, td->evtdev == &i8253_clockevent);
    KT_EXPECT_EQ(t, td->mode, TICKDEV_MODE_PERIODIC);
    KT_EXPECT(t, !tick_broadcast_oneshot_active());
    KT_EXPECT(t, cpumask_empty(tick_get_broadcast_oneshot_mask()));
    KT_EXPECT(t, !tick_check_broadcast_expired());
}

// Events 1 ms and 3 ms away: the broadcast fires at 1 ms and delivers the
// first, which wakes the CPU; back in idle, the broadcast is programmed for
// 3 ms and delivers the second.  A broadcast before an event delivers
// nothing.  The local device never runs while the CPU sleeps.
//
// Guest time follows the host's: a host that stalls the emulator past 1 ms
// between the first steps spoils the attempt, which is made again.
bool first_event_attempt(ktest *t, ktime_t *t0p)
{
    memset(&local_log, 0, sizeof(local_log));
    memset(&bc_log, 0, sizeof(bc_log));
    ktime_t t0 = ktime_get();
    *t0p = t0;
    local_log.plan[0] = t0 + 3 * kMs;
    local_log.plan[1] = KTIME_MAX;
    clockevents_program_event(&local_dev, t0 + kMs, false);

    int entered = idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER);
    bool in_mask = cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask());
    enum clock_event_mode local_mode = local_dev.mode, bc_mode = bc_dev.mode;
    ktime_t local_next = local_dev.next_event, bc_next = bc_dev.next_event;
    unsigned int bc_programmed = bc_log.programmed;
    // Entering again changes nothing.
    int again = idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER);
    unsigned int bc_programmed_again = bc_log.programmed;
    fire(&bc_dev);
    unsigned int handled_early = local_log.handled;
    ktime_t bc_next_early = bc_dev.next_event;
    if (ktime_get() >= t0 + kMs) {
        idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT);
        if (tick_check_broadcast_expired())
            fire(&bc_dev);
        return false;
    }
    KT_EXPECT_EQ(t, entered, 0);
    KT_EXPECT(t, in_mask);
    KT_EXPECT_EQ(t, local_mode, CLOCK_EVT_MODE_SHUTDOWN);
    KT_EXPECT_EQ(t, local_next, t0 + kMs);
    KT_EXPECT_EQ(t, bc_mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, bc_next, t0 + kMs);
    KT_EXPECT_EQ(t, bc_programmed, 1u);
    KT_EXPECT_EQ(t, again, 0);
    KT_EXPECT_EQ(t, bc_programmed_again, 1u);
    KT_EXPECT_EQ(t, handled_early, 0u);
    KT_EXPECT_EQ(t, bc_next_early, t0 + kMs);
    return true;
}

void idle_events_come_from_the_broadcast(ktest *t)
{
    if (live_pit_broadcast())
        return;
    fixture fx;
    make_dev(&bc_dev, "ktest-bc", CE_FEAT_ONESHOT, 0);
    if (!setup(t, &fx, &bc_dev, true))
        return;
    ktime_t t0 = 0;
    bool ran = false;
    for (int i = 0; i < 5 && !ran; i++)
        ran = first_event_attempt(t, &t0);
    if (!ran) {
        ktest_fail(t, __FILE__, __LINE__, "five attempts stalled past 1 ms");
        teardown(t, &fx);
        return;
    }
    unsigned int local_programmed = local_log.programmed;

    KT_EXPECT(t, wait_until(t0 + kMs));
    fire(&bc_dev);
    KT_EXPECT_EQ(t, local_log.handled, 1u);
    KT_EXPECT(t, local_log.handled_at[0] >= t0 + kMs);
    // This CPU ran its event itself, not through an inter-processor
    // broadcast, and its sleeping device was never programmed.
    KT_EXPECT_EQ(t, local_log.broadcasts, 0u);
    KT_EXPECT_EQ(t, local_log.programmed, local_programmed);
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KT_EXPECT_EQ(t, local_dev.next_event, t0 + 3 * kMs);
    KT_EXPECT_EQ(t, bc_dev.next_event, KTIME_MAX);

    // Woken: the local device takes the 3-ms event, unless that passed
    // too meanwhile and the broadcast owes it.
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT(t, !cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    bool owed = tick_check_broadcast_expired();
    if (owed)
        KT_EXPECT(t, ktime_get() >= t0 + 3 * kMs);
    else
        KT_EXPECT_EQ(t, local_log.programmed, local_programmed + 1);

    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    // (Past the event, the forced programming moves it to the device's
    // minimum delta from now.)
    if (!owed && ktime_get() < t0 + 3 * kMs)
        KT_EXPECT_EQ(t, bc_dev.next_event, t0 + 3 * kMs);
    KT_EXPECT(t, wait_until(t0 + 3 * kMs));
    fire(&bc_dev);
    KT_EXPECT_EQ(t, local_log.handled, 2u);
    KT_EXPECT(t, local_log.handled_at[1] >= t0 + 3 * kMs);
    KT_EXPECT_EQ(t, bc_dev.next_event, KTIME_MAX);

    // Nothing left: leaving programs nothing.
    local_programmed = local_log.programmed;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, local_log.programmed, local_programmed);
    teardown(t, &fx);
}

// Leaving idle after the event passed: the local device is not
// programmed in the past; the CPU is marked, the idle loop must not sleep
// deeply, and the next broadcast runs the event.  Leaving before the
// event reprograms the local device.
void late_idle_exit_is_woken_by_the_next_broadcast(ktest *t)
{
    if (live_pit_broadcast())
        return;
    fixture fx;
    make_dev(&bc_dev, "ktest-bc", CE_FEAT_ONESHOT, 0);
    if (!setup(t, &fx, &bc_dev, true))
        return;
    ktime_t t0 = ktime_get();
    local_log.plan[0] = KTIME_MAX;
    clockevents_program_event(&local_dev, t0 + kMs, false);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);

    // Woken by something else; the event passes before the exit.
    KT_EXPECT(t, wait_until(t0 + kMs));
    {
        as_local l;
        tick_check_oneshot_broadcast_this_cpu();
    }
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    unsigned int programmed = local_log.programmed;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT_EQ(t, local_log.programmed, programmed);
    KT_EXPECT(t, tick_check_broadcast_expired());
    KT_EXPECT_EQ(t, local_log.handled, 0u);

    // Back to idle at once: the event is already owed by the broadcast,
    // which is not programmed again for it.
    unsigned int bc_programmed = bc_log.programmed;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    KT_EXPECT_EQ(t, bc_log.programmed, bc_programmed);

    fire(&bc_dev);
    KT_EXPECT_EQ(t, local_log.handled, 1u);
    KT_EXPECT(t, !tick_check_broadcast_expired());
    KT_EXPECT_EQ(t, bc_dev.next_event, KTIME_MAX);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);

    // Leaving well before the event: the local device takes it again.
    // (A host stalling the emulator for half a second proves nothing.)
    ktime_t t1 = ktime_get() + 500 * kMs;
    clockevents_program_event(&local_dev, t1, false);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    ktime_t bc_next = bc_dev.next_event;
    programmed = local_log.programmed;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    if (ktime_get() < t1) {
        KT_EXPECT_EQ(t, bc_next, t1);
        KT_EXPECT_EQ(t, local_log.programmed, programmed + 1);
        KT_EXPECT_EQ(t, local_dev.next_event, t1);
        KT_EXPECT(t, !tick_check_broadcast_expired());
    } else if (tick_check_broadcast_expired()) {
        fire(&bc_dev);
    }
    teardown(t, &fx);
}

// Around system suspend the one-shot broadcast stops and comes back
// one-shot (the CPU's tick stays its own); a CPU that dies leaves every
// one-shot mask, so no broadcast is owed to it.
void suspend_resume_and_cpu_death(ktest *t)
{
    if (live_pit_broadcast())
        return;
    fixture fx;
    make_dev(&bc_dev, "ktest-bc", CE_FEAT_ONESHOT, 0);
    if (!setup(t, &fx, &bc_dev, true))
        return;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ON), 0);
    KT_EXPECT(t, cpumask_test_cpu(0, tick_get_broadcast_mask()));
    // One-shot broadcast: the local device keeps the periodic work.
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);

    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_SUSPEND), 0);
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    KT_EXPECT_EQ(t, bc_dev.mode, CLOCK_EVT_MODE_SHUTDOWN);
    {
        as_local l;
        KT_EXPECT_EQ(t, tick_resume_broadcast(), 0);
    }
    KT_EXPECT_EQ(t, bc_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_OFF), 0);
    KT_EXPECT(t, !cpumask_test_cpu(0, tick_get_broadcast_mask()));
    KT_EXPECT_EQ(t, bc_dev.mode, CLOCK_EVT_MODE_SHUTDOWN);

    // In idle with an event that passed on the way out: owed a broadcast.
    clockevents_set_mode(&local_dev, CLOCK_EVT_MODE_ONESHOT);
    local_dev.next_event = ktime_get() - kMs;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT(t, tick_check_broadcast_expired());
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    unsigned int dead = 0;
    tick_shutdown_broadcast_oneshot(&dead);
    KT_EXPECT(t, cpumask_empty(tick_get_broadcast_oneshot_mask()));
    KT_EXPECT(t, !tick_check_broadcast_expired());
    fire(&bc_dev);
    KT_EXPECT_EQ(t, local_log.handled, 0u);
    teardown(t, &fx);
}

// A new per-CPU device voids what the broadcast owed the CPU: it is
// neither in deep idle nor waiting for a broadcast any more.
void new_local_device_leaves_the_one_shot_masks(ktest *t)
{
    if (live_pit_broadcast())
        return;
    fixture fx;
    make_dev(&bc_dev, "ktest-bc", CE_FEAT_ONESHOT, 0);
    if (!setup(t, &fx, &bc_dev, true))
        return;
    clockevents_program_event(&local_dev, ktime_get() + 500 * kMs, false);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), 0);
    KT_EXPECT(t, cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
    KT_EXPECT_EQ(t, tick_device_uses_broadcast(&local_dev, 0), 0);
    KT_EXPECT(t, cpumask_empty(tick_get_broadcast_oneshot_mask()));
    // Leaving finds nothing to undo.
    unsigned int programmed = local_log.programmed;
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_EXIT), 0);
    KT_EXPECT_EQ(t, local_log.programmed, programmed);
    teardown(t, &fx);
}

unsigned int hb_calls;
ktime_t hb_at[3];
ktime_t hb_again;

void hb_handler(struct clock_event_device *dev)
{
    if (hb_calls < ARRAY_SIZE(hb_at))
        hb_at[hb_calls] = ktime_get();
    dev->next_event = KTIME_MAX;
    // The first call asks for one more event, from inside the timer.
    if (hb_calls++ == 0)
        clockevents_program_event(dev, hb_again, false);
}

// The software broadcast device: its timer fires, restarts from inside
// its own callback, and stops on shut-down; the CPU it is pinned to may
// not go deep while it is pending, so its local device keeps running.
void hrtimer_broadcast_device(ktest *t)
{
    if (live_pit_broadcast())
        return;
    static bool registered;
    if (registered || tick_get_broadcast_device()->evtdev) {
        ktest_fail(t, __FILE__, __LINE__, "a broadcast device is already installed");
        return;
    }
    registered = true;
    struct tick_device saved = *tick_get_broadcast_device();
    tick_setup_hrtimer_broadcast();
    struct clock_event_device *hb = tick_get_broadcast_device()->evtdev;
    KT_EXPECT(t, hb != nullptr);
    if (!hb)
        return;
    KT_EXPECT_EQ(t, hb->features, (unsigned)(CE_FEAT_ONESHOT | CE_FEAT_KTIME | CE_FEAT_HRTIMER));
    KT_EXPECT_EQ(t, hb->rating, 0);
    KT_EXPECT_EQ(t, hb->bound_on, -1);
    KT_EXPECT(t, tick_get_device(0)->evtdev == &i8253_clockevent);

    unsigned long flags = arch_local_irq_save();
    hb->event_handler = hb_handler;
    clockevents_set_mode(hb, CLOCK_EVT_MODE_ONESHOT);
    ktime_t t0 = ktime_get();
    hb_again = t0 + 6 * kMs;
    clockevents_program_event(hb, t0 + kMs, false);
    KT_EXPECT_EQ(t, hb->bound_on, 0);
    local_irq_enable();
    while (hb_calls < 2 && ktime_get() < t0 + 2000 * kMs)
        cpu_relax();
    KT_EXPECT_EQ(t, hb_calls, 2u);
    KT_EXPECT(t, hb_at[0] >= t0 + kMs);
    KT_EXPECT(t, hb_at[1] >= t0 + 6 * kMs);

    // Shut down with an event pending: it never comes.
    local_irq_disable();
    ktime_t t1 = ktime_get();
    clockevents_program_event(hb, t1 + 10 * kMs, false);
    clockevents_shutdown(hb);
    local_irq_enable();
    while (ktime_get() < t1 + 30 * kMs)
        cpu_relax();
    KT_EXPECT_EQ(t, hb_calls, 2u);
    arch_local_irq_restore(flags);

    fixture fx;
    hb->event_handler = nullptr;
    if (!setup(t, &fx, hb, false)) {
        *tick_get_broadcast_device() = saved;
        return;
    }
    fx.saved_bc = saved;
    // Far enough ahead that a slow host cannot let the event pass (and
    // the device forget it) before it is looked at.
    ktime_t t2 = ktime_get();
    clockevents_program_event(&local_dev, t2 + 1000 * kMs, false);
    KT_EXPECT_EQ(t, idle(CLOCK_EVT_NOTIFY_BROADCAST_ENTER), -EBUSY);
    KT_EXPECT(t, !cpumask_test_cpu(0, tick_get_broadcast_oneshot_mask()));
    KT_EXPECT_EQ(t, local_dev.mode, CLOCK_EVT_MODE_ONESHOT);
    KT_EXPECT_EQ(t, hb->next_event, t2 + 1000 * kMs);
    KT_EXPECT_EQ(t, hb->bound_on, 0);
    teardown(t, &fx);
}

} // namespace

KTEST_SUITE(tick_broadcast, KTEST_CASE(live_broadcast_ticks_every_cpu), KTEST_CASE(idle_events_come_from_the_broadcast),
            KTEST_CASE(late_idle_exit_is_woken_by_the_next_broadcast), KTEST_CASE(suspend_resume_and_cpu_death),
            KTEST_CASE(new_local_device_leaves_the_one_shot_masks), KTEST_CASE(hrtimer_broadcast_device));
