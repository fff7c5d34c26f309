// Which known hypervisor, if any, runs this machine.  Detection runs once
// on the boot processor during single-threaded start-up; every processor
// then lets the chosen one adjust its capability bits.
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/processor.h>

namespace {

// Tried in this order; a tie keeps the earlier one.
const hypervisor_x86 *const hypervisors[] = {
    &x86_hyper_vmware,
    &x86_hyper_ms_hyperv,
};

} // namespace

const struct hypervisor_x86 *x86_hyper;
EXPORT_SYMBOL(x86_hyper);

void init_hypervisor(struct cpuinfo_x86 *c)
{
    if (x86_hyper && x86_hyper->set_cpu_features)
        x86_hyper->set_cpu_features(c);
}

void __init init_hypervisor_platform(void)
{
    constexpr int n = (int)(sizeof(hypervisors) / sizeof(hypervisors[0]));
    unsigned int prio[n];
    for (int i = 0; i < n; i++)
        prio[i] = hypervisors[i]->detect();
    const int chosen = hypervisor_choose(prio, n);
    if (chosen < 0)
        return;
    x86_hyper = hypervisors[chosen];
    pr_info("Hypervisor detected: %s\n", x86_hyper->name);
    init_hypervisor(&boot_cpu_data);
    if (x86_hyper->init_platform)
        x86_hyper->init_platform();
}

bool hypervisor_x2apic_available(void)
{
    return x86_hyper && x86_hyper->x2apic_available && x86_hyper->x2apic_available();
}
