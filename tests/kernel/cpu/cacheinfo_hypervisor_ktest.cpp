// Under QEMU's VMware backdoor (the hypervisor bit hidden, the firmware's
// serial naming VMware): VMware is the chosen hypervisor, every processor
// got its TSC bits, the backdoor denies x2APIC (GETVCPU_INFO answers 0),
// and with the TSC rate unknown the platform's own calibration stays.
#include <tovix/ktest.h>
#include <tovix/cpumask.h>
#include <tovix/percpu-alloc.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#include <tovix/x86/x86_init.h>

namespace {

void vmware_is_chosen(ktest *t)
{
    KT_EXPECT(t, x86_hyper == &x86_hyper_vmware);
    KT_EXPECT(t, !boot_cpu_has(X86_FEATURE_HYPERVISOR));
    KT_EXPECT(t, !hypervisor_x2apic_available());
    KT_EXPECT(t, x86_platform.calibrate_tsc == native_calibrate_tsc);
}

void every_cpu_has_the_tsc_bits(ktest *t)
{
    KT_EXPECT(t, num_online_cpus() >= 2);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        const cpuinfo_x86 *c = &per_cpu(cpu_info, cpu);
        KT_EXPECT(t, cpu_has(c, X86_FEATURE_CONSTANT_TSC));
        KT_EXPECT(t, cpu_has(c, X86_FEATURE_TSC_RELIABLE));
    }
}

} // namespace

KTEST_SUITE(xcpu_vmware, KTEST_CASE(vmware_is_chosen), KTEST_CASE(every_cpu_has_the_tsc_bits));
