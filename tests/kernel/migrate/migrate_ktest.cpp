// Moving tasks between CPUs and stopping CPUs: an affinity change carries
// a queued task over through the stopper of its CPU before the call
// returns, a sleeping one moves at its next wake-up; stop_two_cpus and
// stop_machine run their function with the other CPUs held in their
// stoppers, root stalled.  Cases that need more CPUs than are online
// return at once: the suite runs in one-CPU boots too.
#include "../sched/cpu_wait.h"
#include "../sched/ktask.h"

#include "../../../kernel/sched/sched.h"

#include <tovix/atomic.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/stop_machine.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/sched.h>

#include "../oflux/cokernel_tcok.h"

#include <tovix/clockchips.h>
#include <tovix/math64.h>
#include <tovix/cpu.h>
#include <tovix/mm.h>
#include <tovix/mmu_context.h>
#include <tovix/oflux_timer.h>
#include <tovix/tick.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/apic_timer.h>
#include <tovix/x86/tsc.h>

extern "C" void sched_exec(void);

namespace {

using cpu_wait::kPatience;
using cpu_wait::nth_online;
using cpu_wait::only;
using cpu_wait::wait_for;

int this_cpu()
{
    preempt_disable();
    int cpu = raw_smp_processor_id();
    preempt_enable();
    return cpu;
}

task_struct *stopper_of(unsigned int cpu) { return READ_ONCE(cpu_rq((int)cpu)->stop); }

// The boot that runs this suite on several CPUs checks this line.
void cpus_online(ktest *t)
{
    printk(KERN_INFO "migrate: %u CPUs online\n", num_online_cpus());
    if (!cpumask_equal(cpu_online_mask, cpu_active_mask))
        ktest_fail(t, __FILE__, __LINE__, "online %x, active %x", (unsigned)cpumask_bits(cpu_online_mask)[0],
                   (unsigned)cpumask_bits(cpu_active_mask)[0]);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        task_struct *k = stopper_of(cpu);
        char want[TASK_COMM_LEN];
        snprintf(want, sizeof(want), "migration/%u", cpu);
        KT_EXPECT(t, k != nullptr);
        if (k) {
            KT_EXPECT_STREQ(t, k->comm, want);
            KT_EXPECT(t, k->sched_class == &stop_sched_class);
            KT_EXPECT_EQ(t, (int)task_cpu(k), (int)cpu);
        }
    }
}

// ---- Affinity of the pipeline's notification: a new mask that still
// holds the task's CPU tells the co-kernel that CPU and moves nothing; the
// same mask again tells it nothing.

struct affinity_seen {
    int events;
    task_struct *task;
    int dest_cpu;
};
affinity_seen aff;

int affinity_hook(int event, void *data)
{
    if (event == OFLUX_KEVT_SETAFFINITY) {
        struct arg {
            task_struct *task;
            int dest_cpu;
        } *a = static_cast<arg *>(data);
        aff.events++;
        aff.task = a->task;
        aff.dest_cpu = a->dest_cpu;
    }
    return 0;
}

void affinity_event(ktest *t)
{
    task_struct *p = current;
    cpumask saved;
    cpumask_copy(&saved, &p->cpus_allowed);
    tcok::start();
    int (*hook)(int, void *) = vesk_kevent_hook;
    vesk_kevent_hook = affinity_hook;
    aff = {};
    task_thread_info(p)->oflux_flags |= 1u << TIP_NOTIFY;

    // Pinned where it runs, then widened by a CPU that is not there: each
    // event names this CPU, the task stays.
    preempt_disable();
    int cpu = raw_smp_processor_id();
    cpumask here = only((unsigned int)cpu);
    cpumask wider = here;
    cpumask_set_cpu(cpu == NR_CPUS - 1 ? 0 : NR_CPUS - 1, &wider);
    int events = cpumask_equal(&p->cpus_allowed, &here) ? 0 : 1;
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &here), 0);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &wider), 0);
    KT_EXPECT_EQ(t, raw_smp_processor_id(), cpu);
    preempt_enable();
    KT_EXPECT_EQ(t, aff.events, events + 1);
    KT_EXPECT(t, aff.task == p);
    KT_EXPECT_EQ(t, aff.dest_cpu, cpu);

    // The same mask again says nothing.
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &wider), 0);
    KT_EXPECT_EQ(t, aff.events, events + 1);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &here), 0);
    KT_EXPECT_EQ(t, aff.events, events + 2);
    aff.events = 1;

    // Refused: no event, mask unchanged.
    cpumask none;
    cpumask_clear(&none);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &none), -EINVAL);
    KT_EXPECT_EQ(t, aff.events, 1);
    KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, &here));

    // Elsewhere: the event names the lowest active CPU of the mask, and the
    // caller comes back on it.
    int other = -1;
    unsigned int c;
    for_each_online_cpu(c) {
        if ((int)c != cpu) {
            other = (int)c;
            break;
        }
    }
    if (other >= 0) {
        cpumask there = only((unsigned int)other);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &there), 0);
        KT_EXPECT_EQ(t, this_cpu(), other);
        KT_EXPECT_EQ(t, aff.events, 2);
        KT_EXPECT_EQ(t, aff.dest_cpu, other);
    }

    task_thread_info(p)->oflux_flags &= ~(1u << TIP_NOTIFY);
    vesk_kevent_hook = hook;
    tcok::stop();
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);
}

// ---- Moving tasks.

// The caller pinned to each online CPU in turn is back from the call on
// that CPU already.
void caller_moves_itself(ktest *t)
{
    task_struct *p = current;
    cpumask saved;
    cpumask_copy(&saved, &p->cpus_allowed);
    for (int round = 0; round < 3; round++) {
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            cpumask m = only(cpu);
            KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
            int now = this_cpu();
            if (now != (int)cpu)
                ktest_fail(t, __FILE__, __LINE__, "pinned to CPU %u, running on %d", cpu, now);
            KT_EXPECT_EQ(t, (int)task_cpu(p), (int)cpu);
        }
    }
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);
}

struct spinner {
    volatile bool stop;
    volatile int cpu;
};

int spin(void *arg)
{
    auto *s = static_cast<spinner *>(arg);
    while (!READ_ONCE(s->stop)) {
        WRITE_ONCE(s->cpu, raw_smp_processor_id());
        cpu_relax();
    }
    return 0;
}

// A task busy on another CPU: sched_setaffinity to one CPU has it queued
// there before the call returns (the stopper of its old CPU carried it
// over, counted as one migration), and it goes on running there.
void setaffinity_moves_a_running_task(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    spinner s = {false, -1};
    task_struct *p = ktask_start(spin, &s, "kt-spin");
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) >= 0; }));
    for (int round = 0; round < 2; round++) {
        unsigned int cpu;
        for_each_online_cpu(cpu) {
            cpumask m = only(cpu);
            int from = (int)task_cpu(p);
            u64 migrations = p->se.nr_migrations;
            task_struct *carrier = stopper_of((unsigned int)from);
            unsigned long carrier_runs = READ_ONCE(carrier->nvcsw);
            KT_EXPECT_EQ(t, sched_setaffinity(p->pid, &m), 0);
            KT_EXPECT_EQ(t, (int)task_cpu(p), (int)cpu);
            if (from != (int)cpu) {
                KT_EXPECT_EQ(t, p->se.nr_migrations, migrations + 1);
                // migration/<from> ran the move, and went back to sleep.
                KT_EXPECT(t, wait_for([&] { return READ_ONCE(carrier->nvcsw) != carrier_runs; }));
            }
            s.cpu = -1;
            if (!wait_for([&] { return READ_ONCE(s.cpu) == (int)cpu; }))
                ktest_fail(t, __FILE__, __LINE__, "pinned to CPU %u, last seen on %d", cpu, s.cpu);
            cpumask got;
            KT_EXPECT_EQ(t, sched_getaffinity(p->pid, &got), 0);
            KT_EXPECT(t, cpumask_equal(&got, &m));
        }
    }
    s.stop = true;
    ktask_wait_dead(p);
}

struct sleeper {
    struct completion go;
    volatile int woke_on;
};

int sleep_then_report(void *arg)
{
    auto *s = static_cast<sleeper *>(arg);
    wait_for_completion(&s->go);
    s->woke_on = raw_smp_processor_id();
    return 0;
}

// A sleeping task whose CPU leaves its mask stays where it is until it
// wakes, and wakes on an allowed CPU.
void sleeping_task_moves_at_wakeup(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    sleeper s;
    init_completion(&s.go);
    s.woke_on = -1;
    task_struct *p = ktask_start(sleep_then_report, &s, "kt-sleep");
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_rq); }));
    int from = (int)task_cpu(p);
    int to = nth_online(0) == from ? nth_online(1) : nth_online(0);
    cpumask m = only((unsigned int)to);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
    KT_EXPECT_EQ(t, (int)task_cpu(p), from);
    complete(&s.go);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.woke_on) >= 0; }));
    KT_EXPECT_EQ(t, s.woke_on, to);
    ktask_wait_dead(p);
}

// Exec's balancing point keeps the task on a CPU of its mask.
void sched_exec_stays_allowed(ktest *t)
{
    task_struct *p = current;
    cpumask saved;
    cpumask_copy(&saved, &p->cpus_allowed);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        cpumask m = only(cpu);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
        sched_exec();
        KT_EXPECT_EQ(t, this_cpu(), (int)cpu);
    }
    if (num_online_cpus() >= 4) {
        cpumask m;
        cpumask_clear(&m);
        cpumask_set_cpu((unsigned int)nth_online(1), &m);
        cpumask_set_cpu((unsigned int)nth_online(3), &m);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
        for (int i = 0; i < 20; i++) {
            sched_exec();
            KT_EXPECT(t, cpumask_test_cpu((unsigned int)this_cpu(), &m));
        }
    }
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);
}

// ---- Stopping CPUs.

struct stop_probe {
    atomic_t runs[NR_CPUS];
    atomic_t bad; // a run that found root unstalled or a CPU not held
    unsigned int hold_mask_cpus[NR_CPUS];
    int nhold;
    int fail_on; // the CPU whose run returns -7, or -1
};
stop_probe probe;

void probe_reset(int fail_on)
{
    memset(&probe, 0, sizeof(probe));
    probe.fail_on = fail_on;
}

// Every CPU that must be held is in its stopper.
int probe_run(void *)
{
    int cpu = raw_smp_processor_id();
    atomic_inc(&probe.runs[cpu]);
    if (!irqs_disabled() || current != stopper_of((unsigned int)cpu))
        atomic_inc(&probe.bad);
    for (int i = 0; i < probe.nhold; i++) {
        unsigned int other = probe.hold_mask_cpus[i];
        if (READ_ONCE(cpu_curr((int)other)) != stopper_of(other))
            atomic_inc(&probe.bad);
    }
    return cpu == probe.fail_on ? -7 : 0;
}

void stop_two_cpus_holds_both(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    unsigned int a, b;
    for_each_online_cpu(a) {
        for_each_online_cpu(b) {
            if (a == b)
                continue;
            probe_reset((int)a);
            probe.hold_mask_cpus[0] = b;
            probe.nhold = 1;
            int ret = stop_two_cpus(a, b, probe_run, nullptr);
            if (ret != -7 || atomic_read(&probe.runs[a]) != 1 || atomic_read(&probe.runs[b]) != 0 ||
                atomic_read(&probe.bad))
                ktest_fail(t, __FILE__, __LINE__, "stop_two_cpus(%u, %u): %d, runs %d/%d, bad %d", a, b, ret,
                           atomic_read(&probe.runs[a]), atomic_read(&probe.runs[b]), atomic_read(&probe.bad));
        }
    }
    // A CPU that is not active takes part in nothing.
    unsigned int absent = NR_CPUS;
    for (unsigned int c = 0; c < NR_CPUS; c++) {
        if (!cpu_active(c)) {
            absent = c;
            break;
        }
    }
    if (absent < NR_CPUS) {
        probe_reset(-1);
        KT_EXPECT_EQ(t, stop_two_cpus((unsigned int)nth_online(0), absent, probe_run, nullptr), -ENOENT);
        KT_EXPECT_EQ(t, atomic_read(&probe.runs[nth_online(0)]), 0);
    }
}

int count_run(void *arg)
{
    atomic_inc(static_cast<atomic_t *>(arg));
    return 0;
}

struct stopper_load {
    unsigned int a, b;
    int rounds;
    atomic_t *count;
};

int two_cpu_loop(void *arg)
{
    auto *l = static_cast<stopper_load *>(arg);
    for (int i = 0; i < l->rounds; i++) {
        if (i & 1)
            stop_two_cpus(l->b, l->a, count_run, l->count);
        else
            stop_two_cpus(l->a, l->b, count_run, l->count);
    }
    return 0;
}

int machine_loop(void *arg)
{
    auto *l = static_cast<stopper_load *>(arg);
    for (int i = 0; i < l->rounds; i++)
        stop_machine(count_run, l->count, nullptr);
    return 0;
}

// Two-CPU stops on overlapping pairs from several tasks, with whole-machine
// stops among them, all finish: every CPU sees them queued in the same
// order.  A deadlock would hang the suite.
void concurrent_stops_finish(ktest *t)
{
    unsigned int n = num_online_cpus();
    if (n < 3)
        return;
    atomic_t count;
    atomic_set(&count, 0);
    constexpr int kRounds = 60;
    stopper_load loads[4];
    task_struct *tasks[4];
    for (unsigned int i = 0; i < 3; i++) {
        loads[i] = {(unsigned int)nth_online(i), (unsigned int)nth_online((i + 1) % 3), kRounds, &count};
        tasks[i] = ktask_start(two_cpu_loop, &loads[i], "kt-stop2");
    }
    loads[3] = {0, 0, kRounds / 4, &count};
    tasks[3] = ktask_start(machine_loop, &loads[3], "kt-stopm");
    for (task_struct *p : tasks)
        ktask_wait_dead(p);
    KT_EXPECT_EQ(t, atomic_read(&count), 3 * kRounds + kRounds / 4);
}

// stop_machine over every online CPU: the function runs once on each of
// them, each in its stopper with root stalled while all the others are
// held; the result is the one nonzero answer.  With no mask it runs on the
// first online CPU alone.
void stop_machine_holds_every_cpu(ktest *t)
{
    unsigned int n = num_online_cpus();
    for (int round = 0; round < 10; round++) {
        int fail_on = nth_online((unsigned int)round % n);
        probe_reset(fail_on);
        unsigned int c;
        for_each_online_cpu(c) probe.hold_mask_cpus[probe.nhold++] = c;
        KT_EXPECT_EQ(t, stop_machine(probe_run, nullptr, cpu_online_mask), -7);
        for_each_online_cpu(c) KT_EXPECT_EQ(t, atomic_read(&probe.runs[c]), 1);
        KT_EXPECT_EQ(t, atomic_read(&probe.bad), 0);
    }
    probe_reset(-1);
    unsigned int c;
    for_each_online_cpu(c) probe.hold_mask_cpus[probe.nhold++] = c;
    KT_EXPECT_EQ(t, stop_machine(probe_run, nullptr, nullptr), 0);
    for_each_online_cpu(c) KT_EXPECT_EQ(t, atomic_read(&probe.runs[c]), c == cpumask_first(cpu_online_mask) ? 1 : 0);
    KT_EXPECT_EQ(t, atomic_read(&probe.bad), 0);
    KT_EXPECT(t, !irqs_disabled());
}

// ---- stop_machine under a co-kernel: the head domain keeps its own timer
// on every CPU, a shot each millisecond, and hands this kernel its tick
// when the tick is due.  While stop_machine holds the machine, every CPU
// takes head shots with its root stage stalled throughout: no root tick
// runs anywhere, so jiffies stand still.

struct head_tick {
    int shots;
    enum clock_event_mode mode;
    bool root_armed;
    u64 root_due; // TSC
    u64 root_period;
    u64 head_period;
    u64 hz;
};
head_tick heads[NR_CPUS];

u64 ns_to_tsc(u64 ns, u64 hz)
{
    u64 c = ns * hz;
    do_div(c, 1000000000u);
    return c;
}

void head_shot(unsigned int irq, void *)
{
    head_tick *h = &heads[raw_smp_processor_id()];
    h->shots++;
    u64 now = rdtsc();
    if (h->mode == CLOCK_EVT_MODE_PERIODIC) {
        if (now >= h->root_due) {
            h->root_due = now + h->root_period;
            __oflux_set_irq_pending(&oflux_root, irq);
        }
    } else if (h->root_armed && now >= h->root_due) {
        h->root_armed = false;
        __oflux_set_irq_pending(&oflux_root, irq);
    }
    oflux_timer_set(h->head_period);
}

void head_emumode(enum clock_event_mode mode, struct clock_event_device *)
{
    head_tick *h = &heads[raw_smp_processor_id()];
    h->mode = mode;
    h->root_armed = false;
    h->root_due = rdtsc() + h->root_period;
}

int head_emutick(unsigned long delta, struct clock_event_device *)
{
    head_tick *h = &heads[raw_smp_processor_id()];
    h->root_due = rdtsc() + ns_to_tsc(delta, h->hz);
    h->root_armed = true;
    return 0;
}

struct held_view {
    int shots;
    bool root_stalled_throughout;
    bool hard_on;
    unsigned long jiffies_moved;
    // What the CPU's timer and pipeline looked like at the end, to tell a
    // dead chain (count 0, LVT masked) from a blocked vector (in service
    // at the timer's priority, or pending) or a stalled head stage.
    u32 lvtt, tmict, tmcct, isr_e0, irr_e0;
    unsigned long head_status;
    bool head_pending;
};
held_view held[NR_CPUS];

int watch_head_shots(void *)
{
    int cpu = raw_smp_processor_id();
    head_tick *h = &heads[cpu];
    held_view *v = &held[cpu];
    unsigned long j0 = READ_ONCE(jiffies);
    int s0 = READ_ONCE(h->shots);
    v->root_stalled_throughout = true;
    v->hard_on = !hard_irqs_disabled();
    // Three shots, or five seconds of TSC time when none comes.
    u64 c0 = rdtsc();
    while (READ_ONCE(h->shots) - s0 < 3 && rdtsc() - c0 < (u64)tsc_khz * 5000) {
        if (!irqs_disabled())
            v->root_stalled_throughout = false;
        cpu_relax();
    }
    v->shots = READ_ONCE(h->shots) - s0;
    v->jiffies_moved = READ_ONCE(jiffies) - j0;
    v->lvtt = apic_read(APIC_LVTT);
    v->tmict = apic_read(APIC_TMICT);
    v->tmcct = apic_read(APIC_TMCCT);
    v->isr_e0 = apic_read(APIC_ISR + 0x70);
    v->irr_e0 = apic_read(APIC_IRR + 0x70);
    struct oflux_percpu_domain_data *hd = __oflux_this_cpu_head_context();
    v->head_status = hd->status;
    v->head_pending = oflux_log_pending(hd);
    return 0;
}

void stop_machine_under_head_timer(ktest *t)
{
    // The co-kernel's timer is each CPU's local APIC timer.
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        struct clock_event_device *dev = &per_cpu(lapic_events, cpu);
        if (per_cpu(tick_cpu_device, cpu).evtdev != dev || !dev->oflux_timer)
            return;
    }
    task_struct *p = current;
    cpumask saved;
    cpumask_copy(&saved, &p->cpus_allowed);
    oflux_sysinfo info{};
    oflux_get_sysinfo(&info);

    tcok::start();
    cpumask online;
    cpumask_copy(&online, cpu_online_mask);
    KT_EXPECT_EQ(t, oflux_select_timers(&online), 0);
    memset(heads, 0, sizeof(heads));
    memset(held, 0, sizeof(held));
    // Once the first CPU's start gives the head domain the timer IRQ, every
    // CPU's next shot reaches head_shot, before that CPU's own start too:
    // its periods must be set by then, or the shot stops its timer (count
    // 0) and drops this kernel's tick there.
    for_each_cpu(cpu, &online) {
        head_tick *h = &heads[cpu];
        h->hz = info.sys_hrclock_freq;
        h->root_period = h->hz / HZ;
        h->head_period = h->hz / 1000;
        h->mode = CLOCK_EVT_MODE_ONESHOT;
        h->root_armed = true;
        h->root_due = 0;
    }
    for_each_cpu(cpu, &online) {
        // Each CPU starts its own chain, from that CPU.
        cpumask m = only(cpu);
        KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
        head_tick *h = &heads[cpu];
        KT_EXPECT_EQ(t, raw_smp_processor_id(), (int)cpu);
        unsigned long flags = hard_local_irq_save();
        int mode = oflux_timer_start(head_shot, head_emumode, head_emutick, cpu);
        KT_EXPECT(t, mode >= 0);
        h->mode = (enum clock_event_mode)mode;
        // A one-shot device holds this kernel's last shot: due at once.
        h->root_armed = true;
        h->root_due = rdtsc();
        oflux_timer_set(h->head_period);
        hard_local_irq_restore(flags);
    }
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &saved), 0);

    for (int round = 0; round < 3; round++) {
        memset(held, 0, sizeof(held));
        KT_EXPECT_EQ(t, stop_machine(watch_head_shots, nullptr, cpu_online_mask), 0);
        for_each_cpu(cpu, &online) {
            const held_view &v = held[cpu];
            if (v.shots < 3 || !v.root_stalled_throughout || !v.hard_on || v.jiffies_moved)
                ktest_fail(t, __FILE__, __LINE__,
                           "CPU %u: %d head shots, root stalled %d, hard on %d, jiffies +%lu; "
                           "LVTT %#x count %u/%u ISR(e0-ff) %#x IRR(e0-ff) %#x head status %#lx pending %d",
                           cpu, v.shots, v.root_stalled_throughout, v.hard_on, v.jiffies_moved, v.lvtt, v.tmcct,
                           v.tmict, v.isr_e0, v.irr_e0, v.head_status, v.head_pending);
        }
    }

    printk(KERN_INFO "migrate: stop_machine held %u CPUs under the head timer\n", cpumask_weight(&online));
    for_each_cpu(cpu, &online) oflux_timer_stop(cpu);
    oflux_timers_release();
    tcok::stop();
    // This kernel's tick goes on.
    unsigned long j0 = jiffies;
    KT_EXPECT(t, wait_for([&] { return time_after(jiffies, j0 + 2); }));
}

} // namespace

KTEST_SUITE(migrate, KTEST_CASE(cpus_online), KTEST_CASE(affinity_event), KTEST_CASE(caller_moves_itself),
            KTEST_CASE(setaffinity_moves_a_running_task), KTEST_CASE(sleeping_task_moves_at_wakeup),
            KTEST_CASE(sched_exec_stays_allowed), KTEST_CASE(stop_two_cpus_holds_both),
            KTEST_CASE(concurrent_stops_finish), KTEST_CASE(stop_machine_holds_every_cpu),
            KTEST_CASE(stop_machine_under_head_timer));

namespace {

// ---- CPU hotplug: the tasks of a CPU going down move to CPUs they may
// run on and go on running; a task allowed nowhere else is allowed
// everywhere again, with a message when it is a process.  The highest
// online CPU comes and goes; the suite needs four CPUs.

struct hot_spinner {
    volatile bool stop;
    volatile int cpu;
    bool with_mm;
};

int hot_spin(void *arg)
{
    auto *s = static_cast<hot_spinner *>(arg);
    struct mm_struct *mm = nullptr;
    if (s->with_mm) {
        mm = mm_alloc();
        if (mm)
            use_mm(mm);
    }
    while (!READ_ONCE(s->stop)) {
        WRITE_ONCE(s->cpu, raw_smp_processor_id());
        cpu_relax();
    }
    if (mm) {
        unuse_mm(mm);
        mmput(mm);
    }
    return 0;
}

unsigned int victim_cpu() { return (unsigned int)nth_online(num_online_cpus() - 1); }

void tasks_leave_a_dying_cpu(ktest *t)
{
    if (num_online_cpus() < 4)
        return;
    unsigned int victim = victim_cpu();
    unsigned int other = (unsigned int)nth_online(1);
    cpumask pair = only(victim);
    cpumask_set_cpu(other, &pair);

    hot_spinner s = {false, -1, false};
    task_struct *p = ktask_start(hot_spin, &s, "kt-hot");
    cpumask m = only(victim);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
    // Seen running there before the mask widens: once it has, balancing
    // may take it to the other CPU of the pair at any time.
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) == (int)victim; }));
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &pair), 0);

    sleeper sl;
    init_completion(&sl.go);
    sl.woke_on = -1;
    task_struct *q = ktask_start(sleep_then_report, &sl, "kt-hot-sleep");
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(q, &m), 0);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(q->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(q->on_rq); }));
    KT_EXPECT_EQ(t, (int)task_cpu(q), (int)victim);

    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    KT_EXPECT(t, !cpu_online(victim) && !cpu_active(victim));
    KT_EXPECT_EQ(t, cpu_rq((int)victim)->nr_running, 0u);
    // The runner stays in its mask; the sleeper waits to be woken.
    KT_EXPECT_EQ(t, (int)task_cpu(p), (int)other);
    KT_EXPECT(t, cpumask_equal(&p->cpus_allowed, &pair));
    s.cpu = -1;
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) == (int)other; }));
    complete(&sl.go);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(sl.woke_on) >= 0; }));
    KT_EXPECT(t, cpu_online((unsigned int)sl.woke_on));

    KT_EXPECT_EQ(t, cpu_up(victim), 0);
    KT_EXPECT(t, cpu_online(victim) && cpu_active(victim));
    // Back on it when sent there.
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
    s.cpu = -1;
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) == (int)victim; }));
    s.stop = true;
    ktask_wait_dead(p);
    ktask_wait_dead(q);
}

void pinned_task_loses_affinity(ktest *t)
{
    if (num_online_cpus() < 4)
        return;
    unsigned int victim = victim_cpu();
    hot_spinner s = {false, -1, true};
    task_struct *p = ktask_start(hot_spin, &s, "kt-pinned");
    cpumask m = only(victim);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p, &m), 0);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) == (int)victim; }));
    printk(KERN_INFO "migrate: pinned task %d goes\n", p->pid);
    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    // Widened to its cpuset's CPUs (the root's, as the hotplug work last
    // left them: maybe still with the victim), never past what exists.
    KT_EXPECT(t, !cpumask_equal(&p->cpus_allowed, &m));
    KT_EXPECT(t, cpumask_subset(&p->cpus_allowed, cpu_possible_mask));
    KT_EXPECT(t, cpumask_intersects(&p->cpus_allowed, cpu_active_mask));
    KT_EXPECT(t, cpu_online(task_cpu(p)));
    s.cpu = -1;
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(s.cpu) >= 0; }));
    KT_EXPECT(t, s.cpu != (int)victim);
    KT_EXPECT_EQ(t, cpu_up(victim), 0);
    s.stop = true;
    ktask_wait_dead(p);
}

// Deadline tasks admitted beyond what the other CPUs can carry keep a CPU
// from going down: -EBUSY, and the CPU stays online and active.  Once they
// are gone it goes.
void deadline_bandwidth_keeps_a_cpu(ktest *t)
{
    if (num_online_cpus() < 4)
        return;
    unsigned int victim = victim_cpu();
    struct dl_bw *dl_b = &cpu_rq((int)victim)->rd->dl_bw;
    if (dl_b->bw == (u64)-1)
        return;
    unsigned int n = num_online_cpus();
    // Each task asks 7/8 of a CPU: n of them fit n CPUs, not n - 1.
    sched_attr a = {48, SCHED_DEADLINE, 0, 0, 0, 8750000, 10000000, 10000000};
    sleeper sl[NR_CPUS];
    task_struct *tasks[NR_CPUS];
    for (unsigned int i = 0; i < n; i++) {
        init_completion(&sl[i].go);
        sl[i].woke_on = -1;
        tasks[i] = ktask_start(sleep_then_report, &sl[i], "kt-dl");
    }
    for (unsigned int i = 0; i < n; i++) {
        task_struct *p = tasks[i];
        KT_EXPECT(t, wait_for([&] { return READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_rq); }));
        KT_EXPECT_EQ(t, __sched_setscheduler(p, &a, false), 0);
    }
    KT_EXPECT_EQ(t, cpu_down(victim), -EBUSY);
    KT_EXPECT(t, cpu_online(victim) && cpu_active(victim));
    for (unsigned int i = 0; i < n; i++)
        complete(&sl[i].go);
    for (unsigned int i = 0; i < n; i++)
        ktask_wait_dead(tasks[i]);
    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    KT_EXPECT_EQ(t, cpu_up(victim), 0);
}

// The admitted bandwidth outlives the root domain it was admitted in: a
// successful removal and return of a CPU rebuild the domains, yet the
// total still counts the sleeping task, and its death takes it out again.
u64 admitted_total()
{
    struct dl_bw *dl_b = &cpu_rq(nth_online(0))->rd->dl_bw;
    unsigned long flags;
    raw_spin_lock_irqsave(&dl_b->lock, flags);
    u64 total = dl_b->total_bw;
    raw_spin_unlock_irqrestore(&dl_b->lock, flags);
    return total;
}

void deadline_bandwidth_survives_domain_rebuilds(ktest *t)
{
    if (num_online_cpus() < 4)
        return;
    unsigned int victim = victim_cpu();
    if (cpu_rq((int)victim)->rd->dl_bw.bw == (u64)-1)
        return;
    u64 base = admitted_total();
    sched_attr a = {48, SCHED_DEADLINE, 0, 0, 0, 8750000, 10000000, 10000000};
    sleeper sl;
    init_completion(&sl.go);
    sl.woke_on = -1;
    task_struct *p = ktask_start(sleep_then_report, &sl, "kt-dl");
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(p->state) == TASK_UNINTERRUPTIBLE && !READ_ONCE(p->on_rq); }));
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &a, false), 0);
    u64 bw = p->dl.dl_bw;
    KT_EXPECT(t, bw != 0);
    KT_EXPECT_EQ(t, admitted_total(), base + bw);
    KT_EXPECT_EQ(t, cpu_down(victim), 0);
    KT_EXPECT_EQ(t, admitted_total(), base + bw);
    KT_EXPECT_EQ(t, cpu_up(victim), 0);
    KT_EXPECT_EQ(t, admitted_total(), base + bw);
    complete(&sl.go);
    ktask_wait_dead(p);
    KT_EXPECT(t, wait_for([&] { return admitted_total() == base; }));
    KT_EXPECT_EQ(t, admitted_total(), base);
}

// New parameters for a throttled deadline task put it back at once; its
// replenishment timer, still armed for the old instance, must then leave
// it alone rather than queue it a second time.
volatile bool dl_spin_stop;
int dl_spin(void *)
{
    while (!READ_ONCE(dl_spin_stop))
        cpu_relax();
    return 0;
}

void deadline_new_parameters_while_throttled(ktest *t)
{
    // 1 ms of every 100: throttled almost at once, for most of a period.
    sched_attr a = {48, SCHED_DEADLINE, 0, 0, 0, 1000000, 100000000, 100000000};
    dl_spin_stop = false;
    task_struct *p = ktask_start(dl_spin, nullptr, "kt-dlspin");
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &a, false), 0);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(p->dl.dl_throttled) != 0; }));
    // The new instance runs on past the old one's end, when the old
    // timer fires.
    a.sched_runtime = 150000000;
    a.sched_deadline = a.sched_period = 200000000;
    KT_EXPECT_EQ(t, __sched_setscheduler(p, &a, false), 0);
    msleep(300);
    WRITE_ONCE(dl_spin_stop, true);
    ktask_wait_dead(p);
}

// stop_machine and CPU removal exclude each other: while the function
// runs the set of online CPUs stays what it was when the stop began.
struct serial_state {
    volatile bool stop;
    atomic_t stops;
    atomic_t changed;
    atomic_t downs;
};
serial_state ser;

int check_online_steady(void *)
{
    cpumask before;
    cpumask_copy(&before, cpu_online_mask);
    u64 c0 = rdtsc();
    while (rdtsc() - c0 < (u64)tsc_khz * 2)
        cpu_relax();
    if (!cpumask_equal(&before, cpu_online_mask) || cpumask_weight(&before) != num_online_cpus())
        atomic_inc(&ser.changed);
    return 0;
}

int stop_loop(void *)
{
    while (!READ_ONCE(ser.stop)) {
        cpumask all;
        cpumask_setall(&all);
        stop_machine(check_online_steady, nullptr, &all);
        atomic_inc(&ser.stops);
    }
    return 0;
}

void offline_serialised_with_stop_machine(ktest *t)
{
    if (num_online_cpus() < 4)
        return;
    unsigned int victim = victim_cpu();
    memset(&ser, 0, sizeof(ser));
    task_struct *p = ktask_start(stop_loop, nullptr, "kt-stopper");
    for (int i = 0; i < 10; i++) {
        KT_EXPECT_EQ(t, cpu_down(victim), 0);
        KT_EXPECT_EQ(t, cpu_up(victim), 0);
    }
    int before = atomic_read(&ser.stops);
    KT_EXPECT(t, wait_for([&] { return atomic_read(&ser.stops) > before; }));
    ser.stop = true;
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, atomic_read(&ser.changed), 0);
    KT_EXPECT(t, cpu_online(victim));
}

} // namespace

KTEST_SUITE(migrate_hotplug, KTEST_CASE(tasks_leave_a_dying_cpu), KTEST_CASE(pinned_task_loses_affinity),
            KTEST_CASE(deadline_bandwidth_keeps_a_cpu), KTEST_CASE(deadline_bandwidth_survives_domain_rebuilds), KTEST_CASE(deadline_new_parameters_while_throttled),
            KTEST_CASE(offline_serialised_with_stop_machine));
