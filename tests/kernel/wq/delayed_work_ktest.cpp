// Delayed work: an item runs no sooner than its delay after queueing (at
// once for 0), on the CPU asked for; mod_delayed_work_on and the cancels
// report whether the item was pending; flush_delayed_work turns a waiting
// timer into an immediate run.
#include <tovix/completion.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

namespace {

struct dprobe {
    struct delayed_work dwork;
    struct completion done;
    unsigned long ran_at;
    char comm[16];
    int runs;
};

void dprobe_fn(struct work_struct *work)
{
    dprobe *p = container_of(to_delayed_work(work), dprobe, dwork);
    p->ran_at = jiffies;
    memcpy(p->comm, current->comm, sizeof(p->comm));
    p->runs++;
    complete(&p->done);
}

void dprobe_init(dprobe *p)
{
    p->ran_at = 0;
    p->runs = 0;
    p->comm[0] = '\0';
    INIT_DELAYED_WORK(&p->dwork, dprobe_fn);
    init_completion(&p->done);
}

// Delays of 0, 1 and 10 jiffies, unbound and on CPU 0: the item runs once,
// in a kworker, no sooner than its delay, and a short delay gets no slack:
// its timer is due exactly the delay after a tick seen while queueing.
// When the kworker then gets to run is the host's business, not bounded.
void delayed_work_runs_after_its_delay(ktest *t)
{
    struct row {
        int cpu;
        unsigned long delay;
    } rows[] = {{WORK_CPU_UNBOUND, 0}, {WORK_CPU_UNBOUND, 1}, {WORK_CPU_UNBOUND, 10}, {0, 10}};

    for (auto &r : rows) {
        dprobe p;
        dprobe_init(&p);
        // With interrupts off neither the tick nor a kworker can take the
        // item between the two queueings.
        unsigned long flags;
        local_irq_save(flags);
        // Another CPU keeps the tick, so jiffies may still move.
        unsigned long queued_at = jiffies;
        bool first = queue_delayed_work_on(r.cpu, system_wq, &p.dwork, r.delay);
        unsigned long queued_by = jiffies;
        bool armed = timer_pending(&p.dwork.timer);
        unsigned long due = p.dwork.timer.expires;
        bool second = queue_delayed_work_on(r.cpu, system_wq, &p.dwork, r.delay);
        local_irq_restore(flags);
        KT_EXPECT(t, first);
        KT_EXPECT_EQ(t, armed, r.delay != 0);
        KT_EXPECT(t, !second);
        wait_for_completion(&p.done);
        flush_delayed_work(&p.dwork);

        KT_EXPECT_EQ(t, p.runs, 1);
        if (r.delay) {
            KT_EXPECT(t, time_after_eq(due, queued_at + r.delay));
            KT_EXPECT(t, time_before_eq(due, queued_by + r.delay));
        }
        KT_EXPECT(t, time_after_eq(p.ran_at, queued_at + r.delay));
        KT_EXPECT(t, strncmp(p.comm, "kworker/0:", 10) == 0);
    }
}

// mod_delayed_work_on: false on an idle item (and arms it), true on a
// pending one (and re-arms it); the cancels say whether they took a
// pending item and leave it neither pending nor armed.
void mod_and_cancel_results(ktest *t)
{
    dprobe p;
    dprobe_init(&p);

    unsigned long armed_at = jiffies;
    KT_EXPECT(t, !mod_delayed_work_on(0, system_wq, &p.dwork, 1000));
    KT_EXPECT(t, timer_pending(&p.dwork.timer));
    KT_EXPECT(t, delayed_work_pending(&p.dwork));
    KT_EXPECT(t, time_after_eq(p.dwork.timer.expires, armed_at + 1000));

    armed_at = jiffies;
    KT_EXPECT(t, mod_delayed_work_on(0, system_wq, &p.dwork, 2000));
    KT_EXPECT(t, time_after_eq(p.dwork.timer.expires, armed_at + 2000));

    KT_EXPECT(t, cancel_delayed_work(&p.dwork));
    KT_EXPECT(t, !timer_pending(&p.dwork.timer));
    KT_EXPECT(t, !delayed_work_pending(&p.dwork));
    KT_EXPECT(t, !cancel_delayed_work(&p.dwork));

    KT_EXPECT(t, !mod_delayed_work_on(0, system_wq, &p.dwork, 1000));
    KT_EXPECT(t, cancel_delayed_work_sync(&p.dwork));
    KT_EXPECT(t, !cancel_delayed_work_sync(&p.dwork));
    KT_EXPECT_EQ(t, work_busy(&p.dwork.work), 0);

    // Re-armed from a long delay to a short one, it is due at the short one
    // and runs long before the long one would have come.
    unsigned long queued_at = jiffies;
    KT_EXPECT(t, !mod_delayed_work_on(0, system_wq, &p.dwork, 100000));
    unsigned long flags;
    local_irq_save(flags);
    unsigned long rearmed_at = jiffies;
    KT_EXPECT(t, mod_delayed_work_on(0, system_wq, &p.dwork, 2));
    unsigned long rearmed_by = jiffies;
    unsigned long due = p.dwork.timer.expires;
    local_irq_restore(flags);
    KT_EXPECT(t, time_after_eq(due, rearmed_at + 2) && time_before_eq(due, rearmed_by + 2));
    wait_for_completion(&p.done);
    KT_EXPECT(t, time_after_eq(p.ran_at, rearmed_at + 2));
    KT_EXPECT(t, time_before(p.ran_at, queued_at + 100000));
    KT_EXPECT_EQ(t, p.runs, 1);
    flush_work(&p.dwork.work);
}

// A far timer is taken back and the item queued at once.
void flush_delayed_work_runs_it_now(ktest *t)
{
    dprobe p;
    dprobe_init(&p);
    unsigned long queued_at = jiffies;
    KT_EXPECT(t, queue_delayed_work(system_wq, &p.dwork, 100000));
    // What it returns depends on whether a worker had taken the item
    // before the flush looked; that it ran, once, does not.
    flush_delayed_work(&p.dwork);
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT(t, time_before(p.ran_at, queued_at + 100000));
    KT_EXPECT(t, !timer_pending(&p.dwork.timer));
    KT_EXPECT(t, !flush_delayed_work(&p.dwork));
}

} // namespace

KTEST_SUITE(delayed_work, KTEST_CASE(delayed_work_runs_after_its_delay), KTEST_CASE(mod_and_cancel_results),
            KTEST_CASE(flush_delayed_work_runs_it_now));
