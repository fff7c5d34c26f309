// Balancing paths that only several CPUs show: the active balance that
// carries off a task the balancer could not pull because it kept running,
// the kick that makes an idle CPU balance for the tickless idle ones, the
// real-time runtime one CPU borrows from the others and gives back when it
// goes offline, and the push of a real-time task that a remote wake-up
// queued behind a more urgent one.  Each case returns at once on too few
// CPUs: the suite runs in one-CPU boots too.
#include "cpu_wait.h"
#include "ktask.h"

#include "../../../kernel/sched/sched.h"

#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/sched_task.h>
#include <tovix/stop_machine.h>
#include <tovix/tick.h>
#include <tovix/x86/processor.h>
#include <uapi/tovix/sched.h>

namespace {

using cpu_wait::kPatience;
using cpu_wait::nth_online;
using cpu_wait::only;
using cpu_wait::wait_for;

cpumask pair(unsigned int a, unsigned int b)
{
    cpumask m = only(a);
    cpumask_set_cpu(b, &m);
    return m;
}

// Spins (preemptible, or not, or with the root stage stalled: the caller
// decides) until cond holds or patience runs out.  The raw clock bounds
// the wait: with the root stage stalled even this CPU's tick may not come.
template <typename F> bool spin_for(F cond)
{
    unsigned long long end = sched_clock() + (unsigned long long)(kPatience / HZ) * NSEC_PER_SEC;
    while (!cond()) {
        if (sched_clock() > end)
            return cond();
        cpu_relax();
    }
    return true;
}

// Bound to one CPU, first-in-first-out at prio.
void become_fifo(unsigned int cpu, int prio)
{
    cpumask m = only(cpu);
    set_cpus_allowed_ptr(current, &m);
    struct sched_param sp = {prio};
    sched_setscheduler_nocheck(current, SCHED_FIFO, &sp);
}

bool tick_stopped(unsigned int cpu) { return READ_ONCE(cpu_rq((int)cpu)->nohz_flags) & 1ul; }

// ---- Active balance

struct active_case {
    unsigned int busy, idle;
    volatile int companion_ready, stop;
    volatile int on_busy, saw_active, first_cpu;
};

// Pinned to the busy CPU and always ready to run there.
int companion(void *arg)
{
    auto *c = static_cast<active_case *>(arg);
    cpumask m = only(c->busy);
    set_cpus_allowed_ptr(current, &m);
    c->companion_ready = 1;
    while (!READ_ONCE(c->stop))
        cpu_relax();
    return 0;
}

// Runs on the busy CPU without ever leaving it until an active balance
// is queued there: while it runs it cannot be pulled, and the companion
// may not leave.  Then it lets the stopper in and notes where it resumes.
int runner_never_yields(void *arg)
{
    auto *c = static_cast<active_case *>(arg);
    cpumask m = only(c->busy);
    set_cpus_allowed_ptr(current, &m);
    while (!READ_ONCE(c->companion_ready))
        yield();
    preempt_disable();
    c->on_busy = raw_smp_processor_id() == (int)c->busy;
    // Still here: widening the mask moves nothing.
    cpumask both = pair(c->busy, c->idle);
    set_cpus_allowed_ptr(current, &both);
    struct rq *rq = cpu_rq((int)c->busy);
    c->saw_active = spin_for([&] {
        task_struct *stopper = READ_ONCE(rq->stop);
        return READ_ONCE(rq->active_balance) && stopper && READ_ONCE(stopper->on_rq);
    });
    preempt_enable();
    c->first_cpu = raw_smp_processor_id();
    return 0;
}

// Two fair tasks on one CPU, one pinned there, the other allowed on one
// idle CPU too but never off the CPU: the idle CPU's balancing fails until
// it queues an active balance, whose stopper preempts the runner and
// carries it over.
void active_balance_moves_the_running_task(ktest *t)
{
    if (num_online_cpus() < 3)
        return;
    active_case c = {};
    c.busy = (unsigned)nth_online(1);
    c.idle = (unsigned)nth_online(2);
    task_struct *y = ktask_start(companion, &c, "kt-companion");
    task_struct *x = ktask_start(runner_never_yields, &c, "kt-active");
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(c.first_cpu) != 0 || READ_ONCE(x->exit_state); }));
    c.stop = 1;
    ktask_wait_dead(x);
    ktask_wait_dead(y);
    KT_EXPECT_EQ(t, c.on_busy, 1);
    KT_EXPECT_EQ(t, c.saw_active, 1);
    KT_EXPECT_EQ(t, c.first_cpu, (int)c.idle);
}

// ---- The kick for tickless idle CPUs

struct kick_case {
    unsigned int busy;
    volatile int started, stop;
    volatile int cpu[2];
};

struct kick_arg {
    kick_case *c;
    int i;
};

int spin_noting_cpu(void *arg)
{
    auto *a = static_cast<kick_arg *>(arg);
    cpumask m = only(a->c->busy);
    set_cpus_allowed_ptr(current, &m);
    __atomic_fetch_add(&a->c->started, 1, __ATOMIC_SEQ_CST);
    while (!READ_ONCE(a->c->stop))
        WRITE_ONCE(a->c->cpu[a->i], raw_smp_processor_id());
    return 0;
}

// A CPU whose tick is stopped balances only when another CPU's tick finds
// more than one task queued and kicks an idle CPU to balance for all the
// tickless ones.  With its new-idle balancing off, such a CPU gets the task
// queued behind a busy one only that way.
void tickless_cpu_pulls_through_the_kick(ktest *t)
{
    // Where ticks never stop ("nohz=off", or no one-shot tick device)
    // nobody is kicked: every idle CPU balances from its own tick.
    if (num_online_cpus() < 3 || !tick_nohz_active)
        return;
    kick_case c = {};
    c.busy = (unsigned)nth_online(1);
    unsigned int idle = (unsigned)nth_online(2);

    // Only the periodic balance may pull to the idle CPU.
    struct saved_flags {
        struct sched_domain *sd;
        int flags;
    } saved[8];
    int nsaved = 0;
    rcu_read_lock();
    for (struct sched_domain *sd = rcu_dereference(cpu_rq((int)idle)->sd); sd && nsaved < 8; sd = sd->parent) {
        saved[nsaved++] = {sd, sd->flags};
        sd->flags &= ~SD_BALANCE_NEWIDLE;
    }
    rcu_read_unlock();
    KT_EXPECT(t, nsaved > 0);

    KT_EXPECT(t, wait_for([&] { return tick_stopped(idle); }));
    kick_arg a0 = {&c, 0}, a1 = {&c, 1};
    c.cpu[0] = -1;
    c.cpu[1] = -1;
    task_struct *p0 = ktask_start(spin_noting_cpu, &a0, "kt-kick0");
    task_struct *p1 = ktask_start(spin_noting_cpu, &a1, "kt-kick1");
    KT_EXPECT(t, wait_for([&] {
        return READ_ONCE(c.started) == 2 && READ_ONCE(c.cpu[0]) == (int)c.busy && READ_ONCE(c.cpu[1]) == (int)c.busy;
    }));
    // Both queued on the busy CPU; one may go to the idle one now.
    cpumask both = pair(c.busy, idle);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(p1, &both), 0);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(c.cpu[1]) == (int)idle; }));
    KT_EXPECT_EQ(t, READ_ONCE(c.cpu[0]), (int)c.busy);
    c.stop = 1;
    ktask_wait_dead(p0);
    ktask_wait_dead(p1);

    rcu_read_lock();
    for (int i = 0; i < nsaved; i++)
        saved[i].sd->flags = saved[i].flags;
    rcu_read_unlock();
}

// ---- Real-time runtime borrowed and given back

u64 runtime_of(unsigned int cpu)
{
    struct rt_rq *rt = &cpu_rq((int)cpu)->rt;
    unsigned long flags;
    raw_spin_lock_irqsave(&rt->rt_runtime_lock, flags);
    u64 r = rt->rt_runtime;
    raw_spin_unlock_irqrestore(&rt->rt_runtime_lock, flags);
    return r;
}

u64 sum_online_runtime()
{
    u64 sum = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu) sum += runtime_of(cpu);
    return sum;
}

struct hog_case {
    unsigned int cpu;
    u64 own;
    volatile int borrowed, throttled;
};

// FIFO on one CPU, never sleeping, until that CPU's queue holds more
// runtime than its own share: borrowed from the others.
int rt_hog(void *arg)
{
    auto *h = static_cast<hog_case *>(arg);
    become_fifo(h->cpu, 50);
    h->borrowed = spin_for([&] { return runtime_of(h->cpu) > h->own; });
    return 0;
}

// The hog's run and what it leaves behind (see below).
void rt_hog_case(ktest *t)
{
    unsigned int n = num_online_cpus();
    hog_case h = {};
    h.cpu = (unsigned)nth_online(n - 1);
    h.own = def_rt_bandwidth.rt_runtime;
    u64 period = (u64)def_rt_bandwidth.rt_period;
    KT_EXPECT_EQ(t, runtime_of(h.cpu), h.own);
    KT_EXPECT_EQ(t, sum_online_runtime(), n * h.own);

    task_struct *p = ktask_start(rt_hog, &h, "kt-rthog");
    ktask_wait_dead(p);
    KT_EXPECT_EQ(t, h.borrowed, 1);
    u64 mine = runtime_of(h.cpu);
    KT_EXPECT(t, mine > h.own && mine <= period);
    KT_EXPECT_EQ(t, sum_online_runtime(), n * h.own);
    KT_EXPECT_EQ(t, READ_ONCE(cpu_rq((int)h.cpu)->rt.rt_throttled), 0);

    // Offline, the CPU gives its surplus back to the others.
    KT_EXPECT_EQ(t, cpu_down(h.cpu), 0);
    KT_EXPECT_EQ(t, sum_online_runtime(), (n - 1) * h.own);
    KT_EXPECT_EQ(t, cpu_up(h.cpu), 0);
    KT_EXPECT_EQ(t, runtime_of(h.cpu), h.own);
    KT_EXPECT_EQ(t, sum_online_runtime(), n * h.own);
}

// A CPU whose real-time tasks run past its share borrows spare runtime
// from the others (not past a whole period) instead of being throttled,
// the total staying the same; going offline it gives back what it holds
// beyond its share, and coming back it starts from its share again.
//
// The share is half the period here, not the usual 95 %: the hog's CPU
// borrows at the first update past its share and is throttled only past
// what it borrowed.  With 95 % that margin is the last 5 % of the period,
// 50 ms, and a guest stalled that long by a busy host at that moment runs
// past the whole period in one update: throttled, rightly, for the host's
// sake.  With half, on four CPUs, the stall would have to last some
// 375 ms.
void rt_runtime_borrowed_and_returned(ktest *t)
{
    if (num_online_cpus() < 2 || sysctl_sched_rt_runtime < 0 || !sched_feat(RT_RUNTIME_SHARE))
        return;
    int saved_runtime = sysctl_sched_rt_runtime;
    KT_EXPECT_EQ(t, sched_rt_set_runtime(sysctl_sched_rt_period / 2), 0);
    rt_hog_case(t);
    KT_EXPECT_EQ(t, sched_rt_set_runtime(saved_runtime), 0);
    KT_EXPECT_EQ(t, def_rt_bandwidth.rt_runtime, (u64)saved_runtime * NSEC_PER_USEC);
}

// ---- A remote wake-up that pushes a real-time task

struct push_case {
    unsigned int here, there; // the woken task's CPU, and where it goes
    task_struct *woken;
    volatile int asleep, blocker_up, stalled, woke, ran_on;
    volatile int depth_before, depth_after, saw_queued_remotely, saw_activated;
};

int depth() { return preempt_count() & (int)PREEMPT_MASK; }

// Sleeps on the first CPU, then notes where it runs once woken.
int pushed_sleeper(void *arg)
{
    auto *c = static_cast<push_case *>(arg);
    cpumask m = only(c->here);
    set_cpus_allowed_ptr(current, &m);
    set_current_state(TASK_UNINTERRUPTIBLE);
    c->asleep = 1;
    schedule();
    c->ran_on = raw_smp_processor_id();
    return 0;
}

// More urgent than the sleeper, on the other CPU until it has woken the
// sleeper: nothing there is less urgent, so the wake-up keeps the sleeper
// on its own CPU.  Then it drops to the fair class.
int push_blocker(void *arg)
{
    auto *c = static_cast<push_case *>(arg);
    become_fifo(c->there, 50);
    c->blocker_up = 1;
    if (spin_for([&] { return READ_ONCE(c->stalled) != 0; }))
        c->woke = wake_up_process(c->woken);
    struct sched_param sp = {0};
    sched_setscheduler_nocheck(current, SCHED_NORMAL, &sp);
    return 0;
}

// Runs on the sleeper's CPU, more urgent than the sleeper and bound there,
// and keeps the reschedule interrupt waiting (root stalled) until the
// sleeper sits on this CPU's wake list and the other CPU runs nothing
// urgent: the interrupt then queues the sleeper behind this task and
// pushes it over.  The interrupt returns to this task, whose preemption
// depth must be what it was.
int push_holder(void *arg)
{
    auto *c = static_cast<push_case *>(arg);
    become_fifo(c->here, 50);
    if (!spin_for([&] { return READ_ONCE(c->blocker_up) != 0; }))
        return 0;
    struct cpupri *cp = &cpu_rq((int)c->there)->rd->cpupri;
    task_struct *p = c->woken;
    local_irq_disable();
    c->depth_before = depth();
    c->stalled = 1;
    c->saw_queued_remotely = spin_for([&] {
        int there = READ_ONCE(cp->cpu_to_pri[c->there]);
        return READ_ONCE(c->woke) && there != CPUPRI_INVALID && there <= CPUPRI_NORMAL;
    }) && READ_ONCE(p->state) == TASK_WAKING && !READ_ONCE(p->on_rq);
    local_irq_enable();
    // Only this CPU's reschedule interrupt takes it off the wake list, and
    // it is never waking again: once it is not, the interrupt is over.
    c->saw_activated = spin_for([&] { return READ_ONCE(p->state) != TASK_WAKING; });
    c->depth_after = depth();
    // Put back what the interrupt left, so that the suite can go on.
    while (depth() > c->depth_before)
        sched_preempt_enable_no_resched();
    return 0;
}

// A real-time task woken from another CPU waits on its CPU's wake list;
// the reschedule interrupt queues it there behind a more urgent bound task
// and, with another CPU now running nothing urgent, pushes it over at
// once.  The push takes the second run queue's lock beside the first, the
// first one held by the interrupt: the preemption depth the interrupt
// returns with is the one it found.
void remote_wakeup_push_keeps_preempt_depth(ktest *t)
{
    if (num_online_cpus() < 3)
        return;
    push_case c = {};
    c.here = (unsigned)nth_online(1);
    c.there = (unsigned)nth_online(2);
    c.ran_on = -1;
    // The wake list serves only CPUs that share no cache.
    if (cpus_share_cache((int)c.here, (int)c.there))
        return;
    // No throttling while the two spin, however slowly the host runs them.
    int saved_runtime = sysctl_sched_rt_runtime;
    KT_EXPECT_EQ(t, sched_rt_set_runtime(-1), 0);

    c.woken = ktask_start(pushed_sleeper, &c, "kt-pushed");
    KT_EXPECT(t, wait_for([&] {
        return READ_ONCE(c.asleep) && !READ_ONCE(c.woken->on_rq) && !READ_ONCE(c.woken->on_cpu);
    }));
    KT_EXPECT_EQ(t, (int)task_cpu(c.woken), (int)c.here);
    struct sched_param sp = {10};
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(c.woken, SCHED_FIFO, &sp), 0);
    cpumask both = pair(c.here, c.there);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(c.woken, &both), 0);

    task_struct *blocker = ktask_start(push_blocker, &c, "kt-pushblock");
    task_struct *holder = ktask_start(push_holder, &c, "kt-pushhold");
    ktask_wait_dead(holder);
    ktask_wait_dead(blocker);
    // Not woken (the case failed already): it must still end.
    if (!c.woke)
        wake_up_process(c.woken);
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(c.ran_on) != -1; }));
    ktask_wait_dead(c.woken);
    KT_EXPECT_EQ(t, sched_rt_set_runtime(saved_runtime), 0);

    KT_EXPECT_EQ(t, c.woke, 1);
    KT_EXPECT_EQ(t, c.saw_queued_remotely, 1);
    KT_EXPECT_EQ(t, c.saw_activated, 1);
    KT_EXPECT_EQ(t, c.ran_on, (int)c.there);
    KT_EXPECT_EQ(t, c.depth_after, c.depth_before);
}

} // namespace

KTEST_SUITE(sched_smp, KTEST_CASE(active_balance_moves_the_running_task),
            KTEST_CASE(tickless_cpu_pulls_through_the_kick), KTEST_CASE(rt_runtime_borrowed_and_returned),
            KTEST_CASE(remote_wakeup_push_keeps_preempt_depth));
