// The scheduler's points of contact with the pipeline, driven by tcok, the
// test co-kernel: kernel event 0 in the middle of a switch with the
// run-queue lock's owner recorded, preempt_schedule refusing the head stage
// and a stalled root, and the idle halt replaying what the root domain has
// logged instead of sleeping over it.  Every case leaves the run queue's
// counts where it found them.
#include "ktask.h"
#include "rq_counts.h"

#include "../../../kernel/sched/sched.h"
#include "../oflux/cokernel_tcok.h"

#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/thread_info.h>

using namespace sched_ktest;

namespace {

int return_zero(void *) { return 0; }

// Starts a test task that asks for pipeline notifications (or not) before
// it can run, and lets it run to its end.
task_struct *run_task(bool notify, const char *name)
{
    preempt_disable();
    task_struct *p = ktask_start(return_zero, nullptr, name);
    if (notify)
        __atomic_fetch_or(&task_thread_info(p)->oflux_flags, 1u << TIP_NOTIFY, __ATOMIC_SEQ_CST);
    preempt_enable();
    ktask_wait_dead(p);
    return p; // freed: good for comparing only
}

// Every switch into or out of a notifying task tells the co-kernel which
// task comes next, while the CPU's record names the outgoing one as the
// owner of the run-queue lock (it is the one the co-kernel hands back
// through __oflux_reenter_root).  Switches between tasks that asked for
// nothing stay silent.
void switch_sends_schedule_event(ktest *t)
{
    rq_counts before = settled_counts();
    struct task_struct *owner = this_cpu_read(oflux_percpu.rqlock_owner);
    tcok::start();

    run_task(false, "kt-quiet");
    KT_EXPECT_EQ(t, tcok::seen.nschedules, 0);

    struct task_struct *runner = current;
    struct task_struct *p = run_task(true, "kt-notify");
    int n = tcok::seen.nschedules;
    KT_EXPECT(t, n >= 2);
    KT_EXPECT(t, n <= (int)(sizeof(tcok::seen.schedules) / sizeof(tcok::seen.schedules[0])));
    int into = 0, out_of = 0;
    for (int i = 0; i < n && i < 8; i++) {
        const tcok::schedule_event &e = tcok::seen.schedules[i];
        KT_EXPECT(t, e.rqlock_owner == e.prev);
        KT_EXPECT(t, e.root_stalled);
        KT_EXPECT(t, e.next != e.prev);
        if (e.next == p) {
            into++;
        } else {
            // Out of it, to whoever runs next: the runner it woke, idle, or
            // a kernel thread that woke meanwhile (RCU, a worker).
            KT_EXPECT(t, e.prev == p);
            KT_EXPECT(t, e.next == runner || e.next == idle_task(0) || (e.next->flags & PF_KTHREAD));
            out_of++;
            if (i == n - 1) {
                // Its last switch, as it ended: a voluntary one, counted
                // before the co-kernel hears of it.
                KT_EXPECT_EQ(t, e.nvcsw, 1ul);
            }
        }
    }
    KT_EXPECT(t, into >= 1);
    KT_EXPECT(t, out_of >= 1);
    KT_EXPECT_EQ(t, into, out_of);
    KT_EXPECT(t, tcok::seen.last_kevent_data != nullptr);

    tcok::stop();
    this_cpu_write(oflux_percpu.rqlock_owner, owner);
    expect_counts(t, before);
}

// What preempt_schedule saw and left, from inside one call.
struct preempt_probe {
    int count_before;
    int count_after;
    bool need_resched_after;
    bool root_stalled_after;
    struct oflux_domain *domain_after;
    unsigned long long switches;
};
preempt_probe probe;

// A reschedule pending with preemption enabled: the whole count word is 0,
// the one state in which every preemption point calls preempt_schedule.
void request_resched_and_preempt()
{
    set_tsk_need_resched(current);
    this_cpu_write(__preempt_count, (int)((unsigned int)preempt_count_raw() & ~PREEMPT_NEED_RESCHED));
    unsigned long long switches = this_rq()->nr_switches;
    probe.count_before = preempt_count_raw();
    preempt_schedule();
    probe.count_after = preempt_count_raw();
    probe.need_resched_after = need_resched();
    probe.root_stalled_after = oflux_test_root() != 0;
    probe.domain_after = __oflux_current_domain();
    probe.switches = this_rq()->nr_switches - switches;
}

void drop_resched()
{
    clear_tsk_need_resched(current);
    this_cpu_write(__preempt_count, (int)((unsigned int)preempt_count_raw() | PREEMPT_NEED_RESCHED));
}

// Over the head domain the root scheduler must not run at all (it would
// take the run-queue lock there), nor with the root stage stalled: the
// call returns at once and leaves the reschedule pending for the next
// root preemption point.
void preempt_schedule_refused_over_head_or_stalled(ktest *t)
{
    rq_counts before = settled_counts();
    tcok::start();
    KT_EXPECT_EQ(t, preempt_count(), 0);
    struct row {
        bool over_head;
        bool stall_root;
    };
    static const row rows[] = {{true, false}, {true, true}, {false, true}};
    for (const row &r : rows) {
        probe = {};
        if (r.stall_root)
            local_irq_disable();
        if (r.over_head)
            tcok::run_over_head(request_resched_and_preempt);
        else
            request_resched_and_preempt();
        KT_EXPECT_EQ(t, probe.count_before, 0);
        KT_EXPECT_EQ(t, probe.count_after, 0); // no preempt-active bit left behind
        KT_EXPECT(t, probe.need_resched_after);
        KT_EXPECT_EQ(t, probe.root_stalled_after, r.stall_root);
        KT_EXPECT(t, probe.domain_after == (r.over_head ? &tcok::domain : &oflux_root));
        KT_EXPECT_EQ(t, probe.switches, 0ull);
        drop_resched();
        if (r.stall_root)
            local_irq_enable();
    }
    // In root, unstalled, the same call does reschedule.
    request_resched_and_preempt();
    KT_EXPECT(t, !probe.need_resched_after);
    KT_EXPECT_EQ(t, probe.count_after, (int)PREEMPT_NEED_RESCHED);
    tcok::stop();
    expect_counts(t, before);
}

void post_one_work() { tcok::post_work(1); }

// The idle halt with something logged for the root domain plays it and
// returns with interrupts on instead of sleeping until the next tick.  The
// halt starts right after a tick, so a halt that slept would see jiffies
// move before the work ran; a try that a late tick spoiled is repeated.
void halt_replays_root_log(ktest *t)
{
    tcok::start();
    bool before_next_tick = false;
    for (int attempt = 0; attempt < 5 && !before_next_tick; attempt++) {
        int runs = tcok::work_runs;
        unsigned long j = READ_ONCE(jiffies);
        for (unsigned long spins = 0; READ_ONCE(jiffies) == j && spins < 2000000000ul; spins++)
            cpu_relax();
        j = READ_ONCE(jiffies);
        local_irq_disable();
        tcok::run_over_head(post_one_work);
        KT_EXPECT_EQ(t, tcok::work_runs, runs); // logged only: root is stalled
        __oflux_halt_root();
        unsigned long after = READ_ONCE(jiffies);
        KT_EXPECT_EQ(t, tcok::work_runs, runs + 1);
        KT_EXPECT(t, !irqs_disabled());
        KT_EXPECT(t, !hard_irqs_disabled());
        before_next_tick = after == j;
    }
    KT_EXPECT(t, before_next_tick);
    tcok::stop();
}

// A reschedule that picks the outgoing task again switches nothing and
// counts nothing, voluntary or not.
void reschedule_to_self_counts_nothing(ktest *t)
{
    // The runner alone: background work that a stalled emulator's clock
    // woke meanwhile gets its turn first.
    rq_counts before = settled_counts();
    for (int i = 0; i < 100 && READ_ONCE(this_rq()->nr_running) != 1; i++)
        before = settled_counts();
    KT_EXPECT_EQ(t, this_rq()->nr_running, 1u);
    unsigned long nv = current->nvcsw, niv = current->nivcsw;
    // This CPU's count: the other CPUs switch as they please meanwhile.
    struct rq *mine = this_rq();
    unsigned long long switches = READ_ONCE(mine->nr_switches);
    // schedule() with state 0, then the preemption path.
    set_tsk_need_resched(current);
    schedule();
    preempt_disable();
    unsigned long flags;
    struct rq *rq = task_rq_lock(current, &flags);
    resched_task(current);
    task_rq_unlock(rq, current, &flags);
    preempt_enable();
    KT_EXPECT(t, !need_resched());
    KT_EXPECT_EQ(t, current->nvcsw, nv);
    KT_EXPECT_EQ(t, current->nivcsw, niv);
    KT_EXPECT_EQ(t, READ_ONCE(mine->nr_switches), switches);
    expect_counts(t, before);
}

} // namespace

KTEST_SUITE(sched_oflux,
            KTEST_CASE(switch_sends_schedule_event),
            KTEST_CASE(preempt_schedule_refused_over_head_or_stalled),
            KTEST_CASE(halt_replays_root_log),
            KTEST_CASE(reschedule_to_self_counts_nothing));
