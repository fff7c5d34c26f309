// VMware: found by its CPUID signature, or, where the hypervisor bit is
// hidden, by the backdoor port once the firmware's serial number says
// VMware.  It supplies the TSC rate, which then replaces calibration.
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/dmi.h>
#include <tovix/printk.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hypervisor.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/tsc.h>
#include <tovix/x86/x86_init.h>

namespace {

struct backdoor_answer {
    u32 eax, ebx, ecx, edx;
};

// An IN from the backdoor port with the magic in EAX and the command in
// ECX; the hypervisor answers in all four registers.
backdoor_answer vmware_port(u32 cmd)
{
    backdoor_answer a;
    __asm__ __volatile__("inl (%%dx), %%eax"
                         : "=a"(a.eax), "=b"(a.ebx), "=c"(a.ecx), "=d"(a.edx)
                         : "0"(VMWARE_HYPERVISOR_MAGIC), "1"(~0u), "2"(cmd), "3"((u32)VMWARE_HYPERVISOR_PORT)
                         : "memory");
    return a;
}

unsigned long vmware_get_tsc_khz()
{
    const backdoor_answer a = vmware_port(VMWARE_PORT_CMD_GETHZ);
    const u64 khz = vmware_tsc_khz(a.eax, a.ebx);
    BUG_ON(khz >> 32);
    pr_info("TSC freq read from hypervisor : %lu.%03lu MHz\n", (unsigned long)khz / 1000,
            (unsigned long)khz % 1000);
    if (!preset_lpj)
        preset_lpj = (unsigned long)(khz * 1000 / 250);
    return (unsigned long)khz;
}

unsigned int vmware_detect()
{
    vmware_probe p{};
    p.hypervisor_bit = boot_cpu_has(X86_FEATURE_HYPERVISOR);
    if (p.hypervisor_bit) {
        cpuid(0x40000000, &p.leaf.eax, &p.leaf.ebx, &p.leaf.ecx, &p.leaf.edx);
    } else {
        p.dmi_serial_vmware = dmi_available && dmi_name_in_serial("VMware");
        if (p.dmi_serial_vmware) {
            const backdoor_answer a = vmware_port(VMWARE_PORT_CMD_GETVERSION);
            p.version_eax = a.eax;
            p.version_ebx = a.ebx;
        }
    }
    return vmware_priority(p);
}

void vmware_set_cpu_features(struct cpuinfo_x86 *c)
{
    set_cpu_cap(c, X86_FEATURE_CONSTANT_TSC);
    set_cpu_cap(c, X86_FEATURE_TSC_RELIABLE);
}

void vmware_platform_setup()
{
    const backdoor_answer a = vmware_port(VMWARE_PORT_CMD_GETHZ);
    if (!vmware_hz_known(a.eax, a.ebx))
        pr_warn("Failed to get TSC freq from the hypervisor\n");
    else
        x86_platform.calibrate_tsc = vmware_get_tsc_khz;
}

bool vmware_legacy_x2apic_available()
{
    return vmware_x2apic_from(vmware_port(VMWARE_PORT_CMD_GETVCPU_INFO).eax);
}

} // namespace

const struct hypervisor_x86 x86_hyper_vmware = {
    "VMware", vmware_detect, vmware_set_cpu_features, vmware_platform_setup, vmware_legacy_x2apic_available,
};
