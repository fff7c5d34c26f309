// Cross-CPU calls around CPU hotplug: a request still queued for a CPU
// when it dies runs on its way out (without the offline warning), a dead
// CPU is sent no IPI and refuses calls, and one brought back takes them
// again.  Takes the last CPU down and up: a boot of its own.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/hardirq.h>

#include "../capture.h"
#include "smp_util.h"

namespace {

using ktest_util::capture;
using namespace smp_ktest;

int dying_cpu = -1;
bool queued_ran, queued_ran_offline;
call_single_data late = {};

void late_fn(void *)
{
    queued_ran = true;
    queued_ran_offline = !cpu_online((unsigned)raw_smp_processor_id());
}

// On the dying CPU, ahead of the call-function notifier: a request that
// reached its queue and whose IPI it will never take.
int queue_on_dying(struct notifier_block *, unsigned long action, void *hcpu)
{
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING && (int)(long)hcpu == dying_cpu &&
        raw_smp_processor_id() == dying_cpu) {
        late.func = late_fn;
        late.flags = CSD_FLAG_LOCK;
        llist_add(&late.llist, this_cpu_ptr(&call_single_queue));
    }
    return NOTIFY_OK;
}

struct notifier_block queue_nb = {queue_on_dying, nullptr, 10};

void note_cpu(void *info) { *(int *)info = raw_smp_processor_id(); }

void dying_queue_runs_and_dead_cpu_gets_no_ipi(ktest *t)
{
    preempt_disable();
    int self = raw_smp_processor_id();
    preempt_enable();
    int victim = -1;
    for (int cpu = (int)nr_cpu_ids - 1; cpu >= 0; cpu--)
        if (cpu != self && cpu != 0 && cpu_online((unsigned)cpu)) {
            victim = cpu;
            break;
        }
    if (victim < 0)
        return;
    dying_cpu = victim;
    queued_ran = queued_ran_offline = false;
    register_cpu_notifier(&queue_nb);
    {
        capture cap;
        KT_EXPECT_EQ(t, cpu_down((unsigned)victim), 0);
        const char *text = cap.finish();
        KT_EXPECT(t, queued_ran);
        KT_EXPECT(t, queued_ran_offline);
        KT_EXPECT_EQ(t, csd_flags_of(&late) & CSD_FLAG_LOCK, 0);
        KT_EXPECT(t, !strstr(text, "IPI on offline CPU"));
    }
    unregister_cpu_notifier(&queue_nb);
    KT_EXPECT(t, !cpu_online((unsigned)victim));

    // Dead: refused, and left out of every IPI.
    int where = -1;
    {
        ipi_counter count;
        KT_EXPECT_EQ(t, smp_call_function_single(victim, note_cpu, &where, 1), -ENXIO);
        struct cpumask just_it;
        cpumask_clear(&just_it);
        cpumask_set_cpu((unsigned)victim, &just_it);
        on_each_cpu_mask(&just_it, note_cpu, &where, true);
        KT_EXPECT_EQ(t, count.total(), 0);
        KT_EXPECT_EQ(t, where, -1);
        KT_EXPECT_EQ(t, count.single_to(victim), 0);
    }
    KT_EXPECT_EQ(t, on_each_cpu(note_cpu, &where, 1), 0);
    KT_EXPECT(t, where != victim);

    // Back online: calls reach it again.
    KT_EXPECT_EQ(t, cpu_up((unsigned)victim), 0);
    KT_EXPECT_EQ(t, smp_call_function_single(victim, note_cpu, &where, 1), 0);
    KT_EXPECT_EQ(t, where, victim);
    unsigned before = per_cpu(irq_stat, victim).irq_resched_count;
    smp_ops.smp_send_reschedule(victim);
    KT_EXPECT(t, wait_until([&] { return per_cpu(irq_stat, victim).irq_resched_count != before; }));
}

} // namespace

KTEST_SUITE(smp_hotplug_call, KTEST_CASE(dying_queue_runs_and_dead_cpu_gets_no_ipi));
