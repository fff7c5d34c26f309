// An IRQ's affinity moved between CPUs under physical destinations ("apic=
// bigsmp"), where a device vector lives on one CPU only: the change waits
// for the line's next arrival on the old CPU, which carries the move out;
// the first arrival on the new vector sends the old CPU the move clean-up
// vector (0x20), which frees the old vector there.  An interrupt logged on
// the old CPU while its root stage was stalled is replayed there, once,
// with the move made underneath it.
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/smp.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io_apic.h>

#include "edu_dev.h"

namespace {

int hits, hit_cpu;
irqreturn_t edu_handler(int, void *)
{
    if (!edu_serve())
        return IRQ_NONE;
    WRITE_ONCE(hit_cpu, raw_smp_processor_id());
    __atomic_add_fetch(&hits, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}
int nr_hits() { return __atomic_load_n(&hits, __ATOMIC_SEQ_CST); }

template <typename Cond> bool wait_for(Cond cond)
{
    unsigned long end = jiffies + 20 * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

unsigned long arrivals(unsigned int cpu, unsigned int irq)
{
    return READ_ONCE(per_cpu(oflux_percpu, cpu).root.irqall[irq]);
}

struct stalled_move {
    unsigned int to;
    bool logged;      // the interrupt reached the pipeline's log
    bool held;        // ... and no handler ran while stalled
    int hits_after;
};

// On the IRQ's current CPU: the root stage stalled, the affinity changed
// and the device raised; the interrupt is logged, not handled, until the
// stage is released.
long move_while_pending(void *arg)
{
    auto *m = static_cast<stalled_move *>(arg);
    unsigned int me = raw_smp_processor_id();
    int before = nr_hits();
    unsigned long seen = arrivals(me, edu.irq);
    local_irq_disable();
    irq_set_affinity(edu.irq, cpumask_of(m->to));
    edu_raise();
    for (int i = 0; i < 20000 && arrivals(me, edu.irq) == seen; i++)
        udelay(100); // hard interrupts stay on: only the root stage is stalled
    m->logged = arrivals(me, edu.irq) != seen;
    m->held = nr_hits() == before;
    local_irq_enable();
    m->hits_after = nr_hits() - before;
    return 0;
}

// Moves the line from its CPU to `to` and checks each step.
void move_and_check(ktest *t, unsigned int to)
{
    struct irq_cfg *cfg = irq_cfg(edu.irq);
    unsigned int from = cpumask_first(&cfg->domain);
    int old_vector = cfg->vector;
    KT_EXPECT_EQ(t, cpumask_weight(&cfg->domain), 1u);
    KT_EXPECT_EQ(t, per_cpu(vector_irq, from)[old_vector], (int)edu.irq);
    unsigned long cleanups = arrivals(from, IRQ_MOVE_CLEANUP_IRQ);

    stalled_move m = {.to = to, .logged = false, .held = false, .hits_after = 0};
    work_on_cpu((int)from, move_while_pending, &m);
    KT_EXPECT(t, m.logged);
    KT_EXPECT(t, m.held);
    KT_EXPECT_EQ(t, m.hits_after, 1); // replayed once, on the old CPU
    KT_EXPECT_EQ(t, READ_ONCE(hit_cpu), (int)from);
    // The replay carried the move out: a new vector on the new CPU.
    KT_EXPECT(t, cpumask_equal(&cfg->domain, cpumask_of(to)));
    KT_EXPECT(t, cpumask_equal(&irq_to_desc(edu.irq)->irq_data.affinity, cpumask_of(to)));

    // The first arrival on the new vector ends the move and cleans up.
    int before = nr_hits();
    edu_raise();
    KT_EXPECT(t, wait_for([&] { return nr_hits() == before + 1; }));
    KT_EXPECT_EQ(t, READ_ONCE(hit_cpu), (int)to);
    KT_EXPECT(t, wait_for([&] { return arrivals(from, IRQ_MOVE_CLEANUP_IRQ) > cleanups; }));
    KT_EXPECT(t, wait_for([&] { return READ_ONCE(per_cpu(vector_irq, from)[old_vector]) == VECTOR_UNDEFINED; }));
    KT_EXPECT(t, !cfg->move_in_progress);
    KT_EXPECT_EQ(t, per_cpu(vector_irq, to)[cfg->vector], (int)edu.irq);
    msleep(20);
    KT_EXPECT_EQ(t, nr_hits(), before + 1); // nothing arrives twice
}

void affinity_moves_the_line_with_its_pending_replay(ktest *t)
{
    if (num_online_cpus() < 2) {
        ktest_fail(t, __FILE__, __LINE__, "needs two CPUs");
        return;
    }
    if (!edu_find(t))
        return;
    KT_EXPECT_EQ(t, request_irq(edu.irq, edu_handler, 0, "handover-edu", &hits), 0);
    edu_raise();
    KT_EXPECT(t, wait_for([] { return nr_hits() == 1; }));

    struct irq_cfg *cfg = irq_cfg(edu.irq);
    unsigned int home = cpumask_first(&cfg->domain);
    unsigned int away = cpumask_next(home, cpu_online_mask);
    if (away >= nr_cpu_ids)
        away = cpumask_first(cpu_online_mask);
    move_and_check(t, away);
    move_and_check(t, home); // and back
    free_irq(edu.irq, &hits);
}

} // namespace

KTEST_SUITE(handover_edu, KTEST_CASE(affinity_moves_the_line_with_its_pending_replay));
