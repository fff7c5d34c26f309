// The boot processor offline and back.  Only "cpu0_hotplug" on an Intel
// processor gives it an online file; with the option the kernel may take
// it down, and it comes back not by INIT/STARTUP (the firmware would
// restart the whole machine) but by an NMI that sends it from its dead
// loop to its start-up code.  A boot of its own: timekeeping, the
// work queues and the tick all lose the CPU they started on.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/percpu-alloc.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>

#include "../capture.h"
#include "smp_util.h"

namespace {

using ktest_util::capture;
using namespace smp_ktest;

void note_cpu(void *info) { *(int *)info = raw_smp_processor_id(); }

long cpu_of_work(void *) { return raw_smp_processor_id(); }

void cpu0_online_file(ktest *t)
{
    bool intel = boot_cpu_data.x86_vendor == X86_VENDOR_INTEL;
    KT_EXPECT(t, get_cpu_device(0) != nullptr);
    // The I/O APIC routes every legacy interrupt here, so none pins CPU 0.
    KT_EXPECT_EQ(t, cpu_is_hotpluggable(0), ktest_cmdline_has("cpu0_hotplug") && intel);
    for (unsigned cpu = 1; cpu < nr_cpu_ids; cpu++)
        if (cpu_present(cpu))
            KT_EXPECT(t, cpu_is_hotpluggable(cpu));
}

void cpu0_down_and_back_by_nmi(ktest *t)
{
    if (!ktest_cmdline_has("cpu0_hotplug") || num_online_cpus() < 2)
        return;
    {
        capture cap;
        KT_EXPECT_EQ(t, cpu_down(0), 0);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "smpboot: CPU 0 is now offline") != nullptr);
    }
    KT_EXPECT(t, !cpu_online(0));
    KT_EXPECT(t, raw_smp_processor_id() != 0);
    // Time goes on without the CPU that kept it.
    unsigned long j = jiffies;
    KT_EXPECT(t, wait_until([j] { return time_after(jiffies, j + 2); }));
    int where = -1;
    KT_EXPECT_EQ(t, smp_call_function_single(0, note_cpu, &where, 1), -ENXIO);
    KT_EXPECT_EQ(t, where, -1);
    // A second down of the dead CPU is refused.
    KT_EXPECT_EQ(t, cpu_down(0), -EINVAL);

    // Whether the NMI counter survives the restart or starts again, the
    // woken CPU counts the NMI that woke it.
    unsigned nmis = per_cpu(irq_stat, 0).__nmi_count;
    {
        capture cap;
        KT_EXPECT_EQ(t, cpu_up(0), 0);
        const char *text = cap.finish();
        KT_EXPECT(t, strstr(text, "smpboot: Booting Node 0 Processor 0 APIC 0x0") != nullptr);
        KT_EXPECT(t, !strstr(text, "Not responding"));
    }
    KT_EXPECT(t, cpu_online(0));
    KT_EXPECT(t, per_cpu(irq_stat, 0).__nmi_count != nmis);
    KT_EXPECT_EQ(t, enable_start_cpu0, 0);
    // Back: it takes calls, IPIs, its own timer ticks and bound work.
    KT_EXPECT_EQ(t, smp_call_function_single(0, note_cpu, &where, 1), 0);
    KT_EXPECT_EQ(t, where, 0);
    unsigned resched = per_cpu(irq_stat, 0).irq_resched_count;
    smp_ops.smp_send_reschedule(0);
    KT_EXPECT(t, wait_until([resched] { return per_cpu(irq_stat, 0).irq_resched_count != resched; }));
    unsigned ticks = per_cpu(irq_stat, 0).apic_timer_irqs;
    KT_EXPECT(t, wait_until([ticks] { return per_cpu(irq_stat, 0).apic_timer_irqs - ticks >= 3; }));
    KT_EXPECT_EQ(t, work_on_cpu(0, cpu_of_work, nullptr), 0);
    // And it goes down and comes back a second time.
    KT_EXPECT_EQ(t, cpu_down(0), 0);
    KT_EXPECT_EQ(t, cpu_up(0), 0);
    KT_EXPECT_EQ(t, work_on_cpu(0, cpu_of_work, nullptr), 0);
    j = jiffies;
    KT_EXPECT(t, wait_until([j] { return time_after(jiffies, j + 2); }));
}

} // namespace

KTEST_SUITE(cpu0_hotplug, KTEST_CASE(cpu0_online_file), KTEST_CASE(cpu0_down_and_back_by_nmi));
