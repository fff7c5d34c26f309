// One-shot tick broadcast while CPUs go offline and come back.  The boot
// ("ktest.deep_idle", a processor without an always-running APIC timer)
// gives every CPU an idle routine like a deep C-state's: the local timer
// stops around each halt and the broadcast device wakes the CPU for its
// next event.  The last CPUs then go down and up repeatedly: a dying CPU
// must leave the broadcast masks, and one that returns must be woken by
// the broadcast again, or its sleeps and ticks stop.  The idle tick is
// stopped (tickless idle): a CPU with nothing to do takes no tick until
// its next timer, seconds away perhaps, so each check gives the CPU
// timers of its own to wake for.
#include <tovix/clockchips.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/tick.h>
#include <tovix/timer.h>
#include <tovix/timekeeping.h>
#include <tovix/printk.h>
#include <tovix/workqueue.h>
#include <tovix/x86/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/x86/processor.h>

#include "smp_util.h"

namespace {

using namespace smp_ktest;

unsigned deep_idles[NR_CPUS];

// As a processor whose local timer stops in deep idle does it.
void deep_idle()
{
    int cpu = raw_smp_processor_id();
    if (clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_ENTER, &cpu) == 0)
        __atomic_add_fetch(&deep_idles[cpu], 1, __ATOMIC_RELAXED);
    default_idle();
    local_irq_disable();
    clockevents_notify(CLOCK_EVT_NOTIFY_BROADCAST_EXIT, &cpu);
    local_irq_enable();
}

// Sleeps on its CPU: only a timer wakes it.
long sleep_there(void *)
{
    for (int i = 0; i < 5; i++)
        schedule_timeout_uninterruptible(2);
    return raw_smp_processor_id();
}

// sleep_there run on a CPU without waiting for it for good: a CPU the
// broadcast forgot would never finish it.
struct timed_sleep {
    struct work_struct work;
    int cpu_seen;
    bool done;
};
timed_sleep sleeper;

void timed_sleep_fn(struct work_struct *work)
{
    timed_sleep *s = container_of(work, timed_sleep, work);
    s->cpu_seen = (int)sleep_there(nullptr);
    __atomic_store_n(&s->done, true, __ATOMIC_RELEASE);
}

unsigned idles_of(int cpu);

// What the tick of a CPU that stopped ticking looks like.
void dump_state(int cpu)
{
    struct tick_device *td = tick_get_device(cpu);
    struct clock_event_device *dev = td->evtdev;
    struct clock_event_device *bc = tick_get_broadcast_device()->evtdev;
    pr_info("ktest: CPU %d: tick mode %d, device %s mode %d next %lld, now %lld; oneshot mask %x, "
            "broadcast mask %x, broadcast %s mode %d next %lld, deep idles %u, ticks %u\n",
            cpu, td->mode, dev ? dev->name : "none", dev ? dev->mode : -1, dev ? dev->next_event : 0LL,
            ktime_get(), (unsigned)cpumask_bits(tick_get_broadcast_oneshot_mask())[0], (unsigned)cpumask_bits(tick_get_broadcast_mask())[0],
            bc ? bc->name : "none", bc ? bc->mode : -1, bc ? bc->next_event : 0LL, idles_of(cpu),
            per_cpu(irq_stat, cpu).apic_timer_irqs);
}

unsigned idles_of(int cpu) { return __atomic_load_n(&deep_idles[cpu], __ATOMIC_RELAXED); }

// sleep_there on cpu, given the time a loaded host may take; a CPU whose
// timers never fire fails with its tick's state (and the sleeper, still
// queued, is not used again).  The caller sleeps meanwhile, so that its
// own CPU idles (deeply) too when it is the one asked.
bool sleep_on(ktest *t, int cpu, const char *when)
{
    INIT_WORK(&sleeper.work, timed_sleep_fn);
    sleeper.done = false;
    sleeper.cpu_seen = -1;
    schedule_work_on(cpu, &sleeper.work);
    bool done = false;
    for (int i = 0; i < 2000 && !done; i++) {
        msleep(10);
        done = __atomic_load_n(&sleeper.done, __ATOMIC_ACQUIRE);
    }
    if (!done) {
        dump_state(cpu);
        ktest_fail(t, __FILE__, __LINE__, when);
        return false;
    }
    flush_work(&sleeper.work);
    KT_EXPECT_EQ(t, sleeper.cpu_seen, cpu);
    return true;
}

// Every online CPU sleeps deeply, wakes for its timers and takes ticks.
bool check_all(ktest *t, const char *when)
{
    unsigned int cpu;
    unsigned idles[NR_CPUS], ticks[NR_CPUS];
    for_each_online_cpu(cpu) {
        idles[cpu] = idles_of((int)cpu);
        ticks[cpu] = per_cpu(irq_stat, cpu).apic_timer_irqs;
    }
    for_each_online_cpu(cpu) {
        if (!sleep_on(t, (int)cpu, when))
            return false;
    }
    for_each_online_cpu(cpu) {
        unsigned c = cpu;
        if (!wait_until([&] { return idles_of((int)c) - idles[c] >= 3; }))
            ktest_fail(t, __FILE__, __LINE__, when);
        if (!wait_until([&] { return per_cpu(irq_stat, c).apic_timer_irqs - ticks[c] >= 3; }))
            ktest_fail(t, __FILE__, __LINE__, when);
    }
    return true;
}

void broadcast_through_hotplug(ktest *t)
{
    if (!ktest_cmdline_has("ktest.deep_idle"))
        return;
    struct tick_device *bc = tick_get_broadcast_device();
    KT_EXPECT(t, bc->evtdev != nullptr);
    KT_EXPECT_EQ(t, bc->mode, TICKDEV_MODE_ONESHOT);
    KT_EXPECT(t, num_online_cpus() >= 3);
    unsigned int cpu;
    for_each_online_cpu(cpu) KT_EXPECT(t, tick_get_device((int)cpu)->evtdev->features & CE_FEAT_C3STOP);
    if (!bc->evtdev || bc->mode != TICKDEV_MODE_ONESHOT || num_online_cpus() < 3)
        return;

    void (*saved)(void) = x86_idle;
    WRITE_ONCE(x86_idle, deep_idle);
    kick_all_cpus_sync();
    if (!check_all(t, "deep idle before hotplug"))
        return;

    int last = -1;
    for_each_online_cpu(cpu) last = (int)cpu;
    for (int round = 0; round < 30; round++) {
        int victim = last - round % 2;
        KT_EXPECT_EQ(t, cpu_down((unsigned)victim), 0);
        KT_EXPECT(t, !cpumask_test_cpu((unsigned)victim, tick_get_broadcast_oneshot_mask()));
        KT_EXPECT(t, !cpumask_test_cpu((unsigned)victim, tick_get_broadcast_mask()));
        // The others go on sleeping and waking without it.
        unsigned long j = jiffies;
        KT_EXPECT(t, wait_until([j] { return time_after(jiffies, j + 3); }));
        KT_EXPECT_EQ(t, cpu_up((unsigned)victim), 0);
        unsigned idles = idles_of(victim);
        unsigned ticks = per_cpu(irq_stat, victim).apic_timer_irqs;
        // Its timers fire again, in deep idle through the broadcast: five
        // short sleeps there, each ended by its local timer's interrupt.
        if (!sleep_on(t, victim, "a CPU back online sleeps for good"))
            return;
        KT_EXPECT(t, per_cpu(irq_stat, victim).apic_timer_irqs - ticks >= 3);
        KT_EXPECT(t, wait_until([&] { return idles_of(victim) != idles; }));
    }
    if (!check_all(t, "deep idle after hotplug"))
        return;

    WRITE_ONCE(x86_idle, saved);
    kick_all_cpus_sync();
    for_each_online_cpu(cpu) KT_EXPECT_EQ(t, work_on_cpu((int)cpu, sleep_there, nullptr), (long)cpu);
}

} // namespace

KTEST_SUITE(tick_broadcast_hotplug, KTEST_CASE(broadcast_through_hotplug));
