// The pipeline across CPUs: marks written into another CPU's root log from
// many CPUs at once, each replayed by its owner, none lost; and the per-CPU
// root stages, one stalled while the others go on taking their interrupts.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/sched.h>
#include <tovix/string.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/smp.h>

#include "smp_util.h"

namespace {

using namespace smp_ktest;

// ---- remote marks
//
// Source CPU s raising on target c adds one to pending[c][s], then marks
// s's virtual IRQ in c's root log.  c's handler for that IRQ takes the
// whole count with an exchange.  A mark that the log loses leaves a count
// nobody takes; a replay without a mark behind it finds nothing to take.

constexpr long kRaisesPerCpu = 100000;

unsigned int virq_of[NR_CPUS];
long pending[NR_CPUS][NR_CPUS];
long taken[NR_CPUS][NR_CPUS];
long raised[NR_CPUS][NR_CPUS];
long empty_replays[NR_CPUS];
struct completion raisers_done;
int raisers_left;
int raisers_running;

void on_virq(unsigned int, void *cookie)
{
    int s = (int)(long)cookie;
    int c = raw_smp_processor_id();
    long n = __atomic_exchange_n(&pending[c][s], 0L, __ATOMIC_SEQ_CST);
    if (n)
        taken[c][s] += n;
    else
        empty_replays[c]++;
}

int raiser(void *)
{
    int s = raw_smp_processor_id();
    __atomic_fetch_add(&raisers_running, 1, __ATOMIC_SEQ_CST);
    // Every raiser starts together, so the marks really meet.
    for (long spins = 0; spins < 100000000L &&
                         __atomic_load_n(&raisers_running, __ATOMIC_SEQ_CST) < (int)num_online_cpus();
         spins++)
        cpu_relax();
    int c = s;
    for (long i = 0; i < kRaisesPerCpu; i++) {
        do
            c = (c + 1) % (int)nr_cpu_ids;
        while (c == s || !cpu_online((unsigned)c));
        __atomic_fetch_add(&pending[c][s], 1L, __ATOMIC_SEQ_CST);
        raised[c][s]++;
        oflux_log_mark(&per_cpu(oflux_percpu, c).root, virq_of[s]);
        // Open this CPU's own stage now and then: what the others marked
        // here gets replayed.
        if ((i & 15) == 0) {
            local_irq_disable();
            local_irq_enable();
        }
        if ((i & 1023) == 0)
            cond_resched();
    }
    if (__atomic_sub_fetch(&raisers_left, 1, __ATOMIC_SEQ_CST) == 0)
        complete(&raisers_done);
    return 0;
}

bool all_taken()
{
    for (int c = 0; c < NR_CPUS; c++)
        for (int s = 0; s < NR_CPUS; s++)
            if (__atomic_load_n(&taken[c][s], __ATOMIC_SEQ_CST) != raised[c][s])
                return false;
    return true;
}

void kick_others(void *) {}

void remote_marks_are_never_lost(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    memset(pending, 0, sizeof(pending));
    memset(taken, 0, sizeof(taken));
    memset(raised, 0, sizeof(raised));
    memset(empty_replays, 0, sizeof(empty_replays));
    init_completion(&raisers_done);
    raisers_running = 0;
    raisers_left = (int)num_online_cpus();

    unsigned cpu;
    for_each_online_cpu(cpu) {
        virq_of[cpu] = oflux_alloc_virq();
        KT_EXPECT(t, virq_of[cpu] != 0);
        KT_EXPECT_EQ(t, oflux_request_irq(&oflux_root, virq_of[cpu], on_virq, (void *)(long)cpu, nullptr), 0);
    }
    struct task_struct *threads[NR_CPUS] = {};
    for_each_online_cpu(cpu) {
        threads[cpu] = kthread_create(raiser, nullptr, "ktest_raise/%u", cpu);
        KT_EXPECT(t, !IS_ERR(threads[cpu]));
        if (!IS_ERR(threads[cpu]))
            kthread_bind(threads[cpu], cpu);
    }
    for_each_online_cpu(cpu)
        if (!IS_ERR(threads[cpu]))
            wake_up_process(threads[cpu]);
    KT_EXPECT(t, wait_for_completion_timeout(&raisers_done, 120 * HZ) != 0);

    // Whatever is still logged goes on the next opening of each stage; an
    // empty call makes every CPU take an interrupt.
    KT_EXPECT(t, wait_until([] {
        on_each_cpu(kick_others, nullptr, 1);
        return all_taken();
    }));
    long total = 0;
    for (int c = 0; c < NR_CPUS; c++)
        for (int s = 0; s < NR_CPUS; s++) {
            KT_EXPECT_EQ(t, taken[c][s], raised[c][s]);
            total += raised[c][s];
        }
    KT_EXPECT_EQ(t, total, kRaisesPerCpu * (long)num_online_cpus());
    for_each_online_cpu(cpu) {
        // A replay per mark at most: marks may share one, never the other
        // way round.
        long marks_here = 0;
        for (int s = 0; s < NR_CPUS; s++)
            marks_here += raised[cpu][s];
        KT_EXPECT(t, empty_replays[cpu] <= marks_here);
        oflux_free_irq(&oflux_root, virq_of[cpu]);
        oflux_free_virq(virq_of[cpu]);
    }
}

// ---- stages stall independently

void root_stages_stall_independently(ktest *t)
{
    int other = other_online_cpu(0);
    if (other < 0)
        return;
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    spinner hold;
    KT_EXPECT(t, hold.start(other));
    struct oflux_percpu_domain_data *held = &per_cpu(oflux_percpu, other).root;
    KT_EXPECT(t, held->status & OFLUX_STALL_FLAG);
    // An IPI to the held CPU waits (its handlers run with the processor's
    // interrupts off while no co-kernel is there, so it waits in the local
    // APIC rather than in the log); this CPU takes its own meanwhile.
    unsigned other_resched = per_cpu(irq_stat, other).irq_resched_count;
    unsigned self_resched = per_cpu(irq_stat, self).irq_resched_count;
    smp_ops.smp_send_reschedule(other);
    // This CPU goes on taking its own meanwhile.
    smp_ops.smp_send_reschedule(self);
    KT_EXPECT(t, wait_until([&] { return per_cpu(irq_stat, self).irq_resched_count != self_resched; }));
    KT_EXPECT_EQ(t, per_cpu(irq_stat, other).irq_resched_count, other_resched);
    hold.release();
    KT_EXPECT(t, wait_until([&] { return per_cpu(irq_stat, other).irq_resched_count != other_resched; }));
}

// ---- the critical section: one CPU runs, the others wait

long busy_count[NR_CPUS];
int synced[NR_CPUS];
bool busy_stop;

int busy(void *)
{
    int cpu = raw_smp_processor_id();
    // Bounded: a failing case must not leave threads behind for good.
    for (long i = 0; i < 2000000000L && !__atomic_load_n(&busy_stop, __ATOMIC_SEQ_CST); i++) {
        __atomic_fetch_add(&busy_count[cpu], 1L, __ATOMIC_SEQ_CST);
        if ((i & 255) == 0)
            cond_resched();
    }
    return 0;
}

void note_sync() { __atomic_fetch_add(&synced[raw_smp_processor_id()], 1, __ATOMIC_SEQ_CST); }

void critical_section_holds_every_other_cpu(ktest *t)
{
    if (num_online_cpus() < 2)
        return;
    memset(busy_count, 0, sizeof(busy_count));
    memset(synced, 0, sizeof(synced));
    busy_stop = false;
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    unsigned cpu;
    for_each_online_cpu(cpu) {
        if ((int)cpu == self)
            continue;
        struct task_struct *p = kthread_create(busy, nullptr, "ktest_busy/%u", cpu);
        KT_EXPECT(t, !IS_ERR(p));
        if (!IS_ERR(p)) {
            kthread_bind(p, cpu);
            wake_up_process(p);
        }
    }
    // Every other CPU counting.
    KT_EXPECT(t, wait_until([self] {
        unsigned c;
        for_each_online_cpu(c)
            if ((int)c != self && __atomic_load_n(&busy_count[c], __ATOMIC_SEQ_CST) == 0)
                return false;
        return true;
    }));

    preempt_disable();
    unsigned long flags = oflux_critical_enter(note_sync);
    long before[NR_CPUS], after[NR_CPUS];
    for (int c = 0; c < NR_CPUS; c++)
        before[c] = __atomic_load_n(&busy_count[c], __ATOMIC_SEQ_CST);
    mdelay(20);
    for (int c = 0; c < NR_CPUS; c++)
        after[c] = __atomic_load_n(&busy_count[c], __ATOMIC_SEQ_CST);
    oflux_critical_exit(flags);
    preempt_enable();

    for (int c = 0; c < NR_CPUS; c++)
        KT_EXPECT_EQ(t, after[c], before[c]);
    for_each_online_cpu(cpu) {
        if ((int)cpu == self)
            continue;
        // Released, each ran the section's routine on its way out, and
        // counts again.
        KT_EXPECT(t, synced[cpu] >= 1);
        long at_exit = after[cpu];
        KT_EXPECT(t, wait_until([cpu, at_exit] { return __atomic_load_n(&busy_count[cpu], __ATOMIC_SEQ_CST) > at_exit; }));
    }
    __atomic_store_n(&busy_stop, true, __ATOMIC_SEQ_CST);
}

} // namespace

KTEST_SUITE(smp_oflux, KTEST_CASE(remote_marks_are_never_lost), KTEST_CASE(root_stages_stall_independently),
            KTEST_CASE(critical_section_holds_every_other_cpu));
