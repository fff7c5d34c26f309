// What a CPU that leaves hands to the others, in the pieces that can be
// checked honestly without taking a CPU down: RCU's clean-up of a CPU
// whose bring-up was cancelled (its callbacks, in every segment, move to
// the calling CPU and all run once, in order), and the check that refuses
// to offline a CPU whose device vectors have nowhere to go.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/rcutree.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/hw_irq.h>

#include "../../../kernel/rcu/tree.h"
#include "../capture.h"

namespace {

// ---- RCU

constexpr int NR_CBS = 6;
struct handed_cb {
    callback_head head;
    int flavour;
    int id;
    int ran;
};
handed_cb cbs[3][NR_CBS];
int seen[3][NR_CBS];
int nseen[3];

void record(callback_head *h)
{
    handed_cb *c = container_of(h, handed_cb, head);
    c->ran++;
    seen[c->flavour][nseen[c->flavour]++] = c->id;
}

// A list as a CPU that went away would leave it: two ready, one waiting
// for the current grace period, one for the next, two not yet assigned.
void fill_segments(struct rcu_data *rdp, handed_cb *c)
{
    for (int i = 0; i < NR_CBS - 1; i++)
        c[i].head.next = &c[i + 1].head;
    c[NR_CBS - 1].head.next = nullptr;
    rdp->nxtlist = &c[0].head;
    rdp->nxttail[RCU_DONE_TAIL] = &c[1].head.next;
    rdp->nxttail[RCU_WAIT_TAIL] = &c[2].head.next;
    rdp->nxttail[RCU_NEXT_READY_TAIL] = &c[3].head.next;
    rdp->nxttail[RCU_NEXT_TAIL] = &c[5].head.next;
    rdp->nxtcompleted[RCU_WAIT_TAIL] = rdp->completed + 1;
    rdp->nxtcompleted[RCU_NEXT_READY_TAIL] = rdp->completed + 2;
    rdp->qlen = NR_CBS;
    rdp->qlen_lazy = 0;
}

unsigned long adopted_on_online_cpus(struct rcu_state *rsp)
{
    unsigned long sum = 0;
    unsigned int cpu;
    for_each_online_cpu(cpu)
        sum += rcu_cpu_data(rsp, (int)cpu)->n_cbs_adopted;
    return sum;
}

int offline_possible_cpu()
{
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        if (!cpu_online(cpu))
            return (int)cpu;
    return -1;
}

void cancelled_bringup_hands_callbacks_over(ktest *t)
{
    cpu_maps_update_begin(); // no real bring-up meanwhile
    int cpu = offline_possible_cpu();
    if (cpu < 0) {
        cpu_maps_update_done();
        ktest_fail(t, __FILE__, __LINE__, "needs a possible CPU that is offline (boot with -smp 4 maxcpus=2)");
        return;
    }
    struct rcu_state *flavours[3] = {&rcu_preempt_state, &rcu_sched_state, &rcu_bh_state};
    unsigned long adopted[3], orphaned[3];

    rcu_cpu_notify(nullptr, CPU_UP_PREPARE, (void *)(long)cpu);
    for (int f = 0; f < 3; f++) {
        struct rcu_data *rdp = rcu_cpu_data(flavours[f], cpu);
        KT_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] != nullptr); // takes callbacks again
        KT_EXPECT(t, rcu_get_root(flavours[f])->qsmaskinit & rdp->grpmask);
        nseen[f] = 0;
        for (int i = 0; i < NR_CBS; i++) {
            cbs[f][i] = {};
            cbs[f][i].flavour = f;
            cbs[f][i].id = i;
            cbs[f][i].head.func = record;
        }
        adopted[f] = adopted_on_online_cpus(flavours[f]);
        orphaned[f] = rdp->n_cbs_orphaned;
        unsigned long flags;
        local_irq_save(flags);
        fill_segments(rdp, cbs[f]);
        local_irq_restore(flags);
    }

    ktest_util::capture cap;
    rcu_cpu_notify(nullptr, CPU_UP_CANCELED, (void *)(long)cpu);
    const char *said = cap.finish();
    KT_EXPECT(t, !strstr(said, "Callbacks on offline CPU"));
    KT_EXPECT(t, !strstr(said, "Last CPU thought to be offlined?"));

    for (int f = 0; f < 3; f++) {
        struct rcu_state *rsp = flavours[f];
        struct rcu_data *rdp = rcu_cpu_data(rsp, cpu);
        KT_EXPECT(t, rdp->nxtlist == nullptr);
        KT_EXPECT_EQ(t, rdp->qlen, 0);
        KT_EXPECT(t, rdp->nxttail[RCU_NEXT_TAIL] == nullptr); // takes no more
        KT_EXPECT_EQ(t, rdp->n_cbs_orphaned - orphaned[f], (unsigned long)NR_CBS);
        KT_EXPECT_EQ(t, adopted_on_online_cpus(rsp) - adopted[f], (unsigned long)NR_CBS);
        KT_EXPECT_EQ(t, rcu_get_root(rsp)->qsmaskinit & rdp->grpmask, 0ul);
        KT_EXPECT(t, rsp->orphan_nxtlist == nullptr && rsp->orphan_donelist == nullptr);
        KT_EXPECT(t, rsp->orphan_nxttail == &rsp->orphan_nxtlist);
        KT_EXPECT(t, rsp->orphan_donetail == &rsp->orphan_donelist);
        KT_EXPECT_EQ(t, rsp->qlen, 0);
    }
    cpu_maps_update_done();

    // The barriers queue behind the adopted callbacks on the CPU that
    // holds them: when they return, every one ran.
    rcu_barrier();
    rcu_barrier_sched();
    rcu_barrier_bh();
    for (int f = 0; f < 3; f++) {
        KT_EXPECT_EQ(t, nseen[f], NR_CBS);
        for (int i = 0; i < NR_CBS; i++) {
            KT_EXPECT_EQ(t, cbs[f][i].ran, 1);
            KT_EXPECT_EQ(t, seen[f][i], i); // ready ones first, then the rest in their order
        }
    }
    // Nothing is left on the orphan lists to run twice later.
    synchronize_rcu();
    synchronize_sched();
    for (int f = 0; f < 3; f++)
        for (int i = 0; i < NR_CBS; i++)
            KT_EXPECT_EQ(t, cbs[f][i].ran, 1);
}

// ---- Device vectors

// Device IRQs with a handler installed on this CPU's vectors.
unsigned int movable_irqs_here()
{
    unsigned int n = 0;
    for (unsigned int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        if (test_bit(vector, used_vectors))
            continue;
        int irq = this_cpu_read(vector_irq[vector]);
        if (irq < 0 || irq >= OFLUX_NR_XIRQS)
            continue;
        struct irq_desc *desc = irq_to_desc((unsigned int)irq);
        if (desc && desc->action && !irqd_is_per_cpu(&desc->irq_data))
            n++;
    }
    return n;
}

void vector_check_counts_room_elsewhere(ktest *t)
{
    ktest_util::capture cap;
    unsigned long flags;
    local_irq_save(flags);
    unsigned int here = movable_irqs_here();
    bool alone = num_online_cpus() == 1;
    int ret = check_irq_vectors_for_cpu_disable();
    local_irq_restore(flags);
    const char *said = cap.finish();

    // The timer and the console at least have handlers here.
    KT_EXPECT(t, here > 0);
    if (alone) {
        // No other CPU has a vector to offer.
        KT_EXPECT_EQ(t, ret, -ERANGE);
        char want[128];
        snprintf(want, sizeof(want), "CPU %d disable failed: CPU has %u vectors assigned and there are only 0 available.",
                 raw_smp_processor_id(), here);
        KT_EXPECT(t, strstr(said, want) != nullptr);
    } else {
        // Each other CPU has well over a hundred free device vectors.
        KT_EXPECT_EQ(t, ret, 0);
        KT_EXPECT(t, !strstr(said, "disable failed"));
    }
}

} // namespace

KTEST_SUITE(handover, KTEST_CASE(cancelled_bringup_hands_callbacks_over), KTEST_CASE(vector_check_counts_room_elsewhere));
