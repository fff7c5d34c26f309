// A co-kernel that takes one CPU's local APIC timer and leaves the others
// to this kernel: the head domain's shots come on that CPU alone, a shot a
// millisecond, and hand this kernel its tick there when the tick is due;
// the boot CPU, running ordinary root work, keeps its own device and its
// own tick untouched.  Needs two CPUs and the APIC timers as tick devices;
// returns at once otherwise.
#include <initializer_list>

#include "cokernel_tcok.h"
#include "../sched/ktask.h"

#include <tovix/clockchips.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/math64.h>
#include <tovix/oflux.h>
#include <tovix/oflux_timer.h>
#include <tovix/percpu-alloc.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/tick.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>

namespace {

constexpr unsigned int kHeadCpu = 1;

cpumask only(unsigned int cpu)
{
    cpumask m;
    cpumask_clear(&m);
    cpumask_set_cpu(cpu, &m);
    return m;
}

u64 ns_to_tsc(u64 ns, u64 hz)
{
    u64 c = ns * hz;
    do_div(c, 1000000000u);
    return c;
}

// The head domain's view of the one CPU it drives: its emulation of this
// kernel's tick device there, and where its shots land.
struct head_cpu {
    volatile int shots;          // on kHeadCpu
    volatile int shots_elsewhere; // the shared line on another CPU
    enum clock_event_mode mode;
    bool root_armed;
    u64 root_due; // TSC
    u64 root_period;
    u64 head_period;
    u64 hz;
} head;

void head_shot(unsigned int irq, void *)
{
    if (raw_smp_processor_id() != (int)kHeadCpu) {
        // The vector is the same on every CPU: there it is this kernel's
        // own tick, passed on as it came.
        head.shots_elsewhere = head.shots_elsewhere + 1;
        __oflux_set_irq_pending(&oflux_root, irq);
        return;
    }
    head.shots = head.shots + 1;
    u64 now = rdtsc();
    if (head.mode == CLOCK_EVT_MODE_PERIODIC) {
        if (now >= head.root_due) {
            head.root_due = now + head.root_period;
            __oflux_set_irq_pending(&oflux_root, irq);
        }
    } else if (head.root_armed && now >= head.root_due) {
        head.root_armed = false;
        __oflux_set_irq_pending(&oflux_root, irq);
    }
    oflux_timer_set(head.head_period);
}

void head_emumode(enum clock_event_mode mode, struct clock_event_device *)
{
    head.mode = mode;
    head.root_armed = false;
    head.root_due = rdtsc() + head.root_period;
}

int head_emutick(unsigned long delta, struct clock_event_device *)
{
    head.root_due = rdtsc() + ns_to_tsc(delta, head.hz);
    head.root_armed = true;
    return 0;
}

unsigned int loc(unsigned int cpu) { return READ_ONCE(per_cpu(irq_stat, cpu).apic_timer_irqs); }

// Keeps the head CPU busy with root work, so that its tick runs.
int spin_until(void *arg)
{
    auto *stop = static_cast<volatile int *>(arg);
    while (!*stop)
        cpu_relax();
    return 0;
}

// Spins on this CPU with interrupts on until cond holds or thirty seconds
// of time-stamp counter pass (the tick itself is under test).
template <typename F> bool spin_for(F cond)
{
    u64 c0 = rdtsc(), limit = (u64)tsc_khz * 30000;
    while (!cond()) {
        if (rdtsc() - c0 > limit)
            return cond();
        cpu_relax();
    }
    return true;
}

void head_timer_on_cpu1_root_tick_on_cpu0(ktest *t)
{
    if (num_online_cpus() < 2 || !cpu_online(kHeadCpu))
        return;
    for (unsigned int cpu : {0u, kHeadCpu}) {
        struct clock_event_device *dev = &per_cpu(lapic_events, cpu);
        if (per_cpu(tick_cpu_device, cpu).evtdev != dev || !dev->oflux_timer)
            return;
    }
    task_struct *me = current;
    cpumask saved;
    cpumask_copy(&saved, &me->cpus_allowed);
    struct clock_event_device *dev0 = &per_cpu(lapic_events, 0);
    auto *set_next0 = dev0->set_next_event;
    u32 mult0 = dev0->mult;

    oflux_sysinfo info{};
    oflux_get_sysinfo(&info);
    tcok::start();
    cpumask one = only(kHeadCpu);
    KT_EXPECT_EQ(t, oflux_select_timers(&one), 0);
    memset(&head, 0, sizeof(head));
    head.hz = info.sys_hrclock_freq;
    head.root_period = head.hz / HZ;
    head.head_period = head.hz / 1000;

    // The chain starts on the head CPU, from that CPU.
    cpumask m = only(kHeadCpu);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(me, &m), 0);
    unsigned long flags = hard_local_irq_save();
    int mode = oflux_timer_start(head_shot, head_emumode, head_emutick, kHeadCpu);
    KT_EXPECT(t, mode >= 0);
    head.mode = (enum clock_event_mode)mode;
    // A one-shot device holds this kernel's last shot: due at once.
    head.root_armed = true;
    head.root_due = rdtsc();
    oflux_timer_set(head.head_period);
    hard_local_irq_restore(flags);

    volatile int stop = 0;
    task_struct *busy = ktask_start(spin_until, (void *)&stop, "kt-headcpu");
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(busy, &m), 0);
    m = only(0);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(me, &m), 0);

    // Root work here on CPU 0, interrupts on, for as long as it takes.
    int s0 = head.shots;
    unsigned int loc0 = loc(0), loc1 = loc(kHeadCpu);
    unsigned long j0 = jiffies;
    bool went_on = spin_for([&] {
        return head.shots - s0 >= 100 && loc(0) - loc0 >= 25 && loc(kHeadCpu) - loc1 >= 25 &&
               time_after(jiffies, j0 + 25);
    });
    KT_EXPECT(t, went_on);
    if (!went_on)
        ktest_fail(t, __FILE__, __LINE__, "head shots +%d, CPU 0 ticks +%u, CPU %u ticks +%u, jiffies +%lu",
                   head.shots - s0, loc(0) - loc0, kHeadCpu, loc(kHeadCpu) - loc1, jiffies - j0);
    KT_EXPECT_EQ(t, raw_smp_processor_id(), 0);
    // CPU 0's device stayed this kernel's; its shots, if the line is
    // shared, went on to this kernel's tick.
    KT_EXPECT_EQ(t, (int)dev0->oflux_stolen, 0);
    KT_EXPECT(t, dev0->set_next_event == set_next0 && dev0->mult == mult0);
    KT_EXPECT(t, per_cpu(lapic_events, kHeadCpu).oflux_stolen);

    stop = 1;
    ktask_wait_dead(busy);
    oflux_timer_stop(kHeadCpu);
    oflux_timers_release();
    tcok::stop();
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(me, &saved), 0);
    KT_EXPECT(t, !per_cpu(lapic_events, kHeadCpu).oflux_stolen);

    // Both ticks go on without the co-kernel.
    loc1 = loc(kHeadCpu);
    j0 = jiffies;
    stop = 0;
    task_struct *again = ktask_start(spin_until, (void *)&stop, "kt-headcpu");
    m = only(kHeadCpu);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(again, &m), 0);
    KT_EXPECT(t, spin_for([&] { return loc(kHeadCpu) - loc1 >= 5 && time_after(jiffies, j0 + 5); }));
    stop = 1;
    ktask_wait_dead(again);
}

} // namespace

KTEST_SUITE(cokernel_cpu_timer, KTEST_CASE(head_timer_on_cpu1_root_tick_on_cpu0));
