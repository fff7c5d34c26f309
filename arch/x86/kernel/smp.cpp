// The architecture's SMP operations.  Only the boot CPU's preparation
// exists; bringing up, stopping and signalling other CPUs is not built,
// and until then each of those slots reports itself.
#include <tovix/errno.h>
#include <tovix/not_built.h>
#include <tovix/x86/smp.h>

namespace {

void smp_cpus_done_missing(unsigned) { NOT_BUILT("native_smp_cpus_done (secondary CPUs and their IPIs)"); }
// With one CPU online there is nobody to stop.
void stop_other_cpus_missing(int) { NOT_BUILT("native_stop_other_cpus (secondary CPUs and their IPIs)"); }
void send_reschedule_missing(int) { NOT_BUILT("native_smp_send_reschedule (secondary CPUs and their IPIs)"); }
int cpu_up_missing(unsigned, struct task_struct *)
{
    NOT_BUILT("native_cpu_up (secondary CPUs and their IPIs)");
    return -ENOSYS;
}
int cpu_disable_missing()
{
    NOT_BUILT("native_cpu_disable (needs CPU hotplug)");
    return -ENOSYS;
}
void cpu_die_missing(unsigned int) { NOT_BUILT("native_cpu_die (needs CPU hotplug)"); }
void play_dead_missing() { NOT_BUILT_HALT("native_play_dead (needs CPU hotplug)"); }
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
    .smp_cpus_done = smp_cpus_done_missing,
    .stop_other_cpus = stop_other_cpus_missing,
    .smp_send_reschedule = send_reschedule_missing,
    .cpu_up = cpu_up_missing,
    .cpu_disable = cpu_disable_missing,
    .cpu_die = cpu_die_missing,
    .play_dead = play_dead_missing,
    .send_call_func_ipi = send_call_func_ipi_missing,
    .send_call_func_single_ipi = send_call_func_single_ipi_missing,
};

} // extern "C"
