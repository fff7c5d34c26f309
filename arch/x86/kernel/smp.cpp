// The architecture's SMP operations.  Only the boot CPU's preparation
// exists; bringing up, stopping and signalling other CPUs is not built,
// and until then each of those slots reports itself.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/x86/smp.h>

namespace {

// With one CPU online there is nobody to stop.
void stop_other_cpus_missing(int) { NOT_BUILT("native_stop_other_cpus (secondary CPUs and their IPIs)"); }
void send_reschedule_missing(int) { NOT_BUILT("native_smp_send_reschedule (secondary CPUs and their IPIs)"); }
void send_call_func_ipi_missing(const struct cpumask *)
{
    NOT_BUILT("native_send_call_func_ipi (secondary CPUs and their IPIs)");
}
void send_call_func_single_ipi_missing(int) { NOT_BUILT("native_send_call_func_single_ipi (secondary CPUs and their IPIs)"); }

} // namespace

extern "C" {

struct smp_ops smp_ops = {
    .smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
    .smp_prepare_cpus = native_smp_prepare_cpus,
    .smp_cpus_done = native_smp_cpus_done,
    .stop_other_cpus = stop_other_cpus_missing,
    .smp_send_reschedule = send_reschedule_missing,
    .cpu_up = native_cpu_up,
    .cpu_disable = native_cpu_disable,
    .cpu_die = native_cpu_die,
    .play_dead = native_play_dead,
    .send_call_func_ipi = send_call_func_ipi_missing,
    .send_call_func_single_ipi = send_call_func_single_ipi_missing,
};

} // extern "C"
