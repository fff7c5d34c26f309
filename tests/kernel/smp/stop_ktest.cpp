// Stopping the other CPUs, as reboot and panic do.  It ends every other
// CPU for the rest of the boot, so it runs only with "ktest.smp_stop", and
// each variant has a boot of its own:
//   "ktest.smp_stop_hardoff"  one CPU spins with interrupts off in the
//                             processor and never takes the stop IPI;
//   "nonmi_ipi"               the NMI fallback is not used;
//   "ktest.smp_stop_panic"    the stop comes from a real panic, and a panic
//                             notifier (which runs after the stop) reports
//                             how many CPUs are still online.
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/tsc.h>

#include "../capture.h"
#include "smp_util.h"

namespace {

using ktest_util::capture;
using namespace smp_ktest;

bool hardoff_started;

void spin_hard_off(void *)
{
    hard_local_irq_disable();
    __atomic_store_n(&hardoff_started, true, __ATOMIC_SEQ_CST);
    for (;;)
        cpu_relax();
}

call_single_data hardoff_csd = {{nullptr}, spin_hard_off, nullptr, 0};

u64 panic_tsc;
bool panic_hardoff;

int report_online(notifier_block *, unsigned long, void *)
{
    u64 cycles = rdtsc() - panic_tsc;
    // The NMI's effect is waited for only 10 ms, and a busy host may hold
    // the stopped vCPU longer: give it time to go offline.
    if (panic_hardoff && !smp_no_nmi_ipi)
        wait_until([] { return num_online_cpus() == 1; });
    pr_emerg("ktest: %u CPUs online after the stop\n", num_online_cpus());
    // A CPU that ignores the stop IPI gets its second before the NMI, or
    // before it is given up.
    if (panic_hardoff)
        pr_emerg("ktest: the stop waited %s half a second\n",
                 cycles >= (u64)tsc_khz * 500 ? "at least" : "less than");
    return NOTIFY_DONE;
}

// Ahead of the test build's exit notifier.
notifier_block report_nb = {report_online, nullptr, 100};

void stop_other_cpus_case(ktest *t)
{
    if (!ktest_cmdline_has("ktest.smp_stop"))
        return;
    bool hardoff = ktest_cmdline_has("ktest.smp_stop_hardoff");
    bool use_nmi = !smp_no_nmi_ipi;
    int victim = -1;
    KT_EXPECT(t, num_online_cpus() > 1);
    for (int cpu = (int)nr_cpu_ids - 1; cpu >= 0 && hardoff; cpu--)
        if (cpu != raw_smp_processor_id() && cpu_online((unsigned)cpu)) {
            victim = cpu;
            break;
        }
    if (hardoff) {
        KT_EXPECT(t, victim >= 0);
        KT_EXPECT_EQ(t, smp_call_function_single_async(victim, &hardoff_csd), 0);
        KT_EXPECT(t, wait_until([] { return __atomic_load_n(&hardoff_started, __ATOMIC_SEQ_CST); }));
    }

    if (ktest_cmdline_has("ktest.smp_stop_panic")) {
        atomic_notifier_chain_register(&panic_notifier_list, &report_nb);
        panic_hardoff = hardoff;
        panic_tsc = rdtsc();
        panic("ktest: stopping the other CPUs");
    }

    capture cap;
    u64 t0 = rdtsc();
    smp_send_stop();
    u64 cycles = rdtsc() - t0;
    const char *text = cap.finish();

    bool left = hardoff && !use_nmi;
    // The NMI's effect is waited for only 10 ms, and a busy host may hold
    // a vCPU longer: the stopped CPUs go offline soon, if not at once.
    if (!left)
        KT_EXPECT(t, wait_until([] { return num_online_cpus() == 1; }));
    else
        KT_EXPECT_EQ(t, num_online_cpus(), 2u);
    if (left)
        KT_EXPECT(t, cpu_online((unsigned)victim));
    KT_EXPECT_EQ(t, strstr(text, "Shutting down cpus with NMI") != nullptr, hardoff && use_nmi);
    // The stop IPI gets its second before the NMI, or before giving up.
    if (hardoff)
        KT_EXPECT(t, cycles >= (u64)tsc_khz * 500);
}

} // namespace

KTEST_SUITE(smp_stop, KTEST_CASE(stop_other_cpus_case));
